#pragma once

class QWidget;

// The header / content / footer layout inside most modal panels: a leading-aligned vertical stack, 20 apart,
// padded 20 left, right and at the top and 32 at the bottom, in the 14-point interface font by default. The
// header spans the panel at its own height, the content takes the rest (aligned top-leading, scrolling by
// itself where it needs to) and the footer sits at the trailing end at its own height.
//
// Main thread only.
namespace tessaril::ui {

// Takes ownership of the three parts; any of them may be null (left out).
QWidget* makeStandardModalContent(QWidget* header, QWidget* content, QWidget* footer, QWidget* parent = nullptr);

}  // namespace tessaril::ui

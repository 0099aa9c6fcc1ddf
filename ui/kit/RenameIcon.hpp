// The picture of the edit buttons beside names.
#pragma once

#include <QColor>
#include <QPixmap>

namespace tessaril::ui {

// The "highlighter" symbol at 16 points, semibold, in an 18 x 18 square whose lower fifth is cut away, so the
// pen stands on the name line without its nib. Tinted with `color`; made once per colour and pixel ratio, on
// first use. Main thread only.
QPixmap renameIconImage(const QColor& color, qreal devicePixelRatio = 2.0);

}  // namespace tessaril::ui

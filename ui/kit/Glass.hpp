#pragma once

#include <QColor>
#include <QPainterPath>

class QPainter;

// The "glass" background of floating and navigation chrome. There is no blur here: the material is a tinted
// fill with a 0.5-pixel hairline; with reduce transparency or increase contrast it becomes a solid fill with
// a visible border (opacity 0.6 with increased contrast, 0.16 otherwise).
namespace tessaril::ui {

enum class GlassRole { floating, navigation };

// Paints the background of `shape` (before the content is drawn) and its border.
void paintGlass(QPainter& painter, const QPainterPath& shape, const QColor& base, GlassRole role);

}  // namespace tessaril::ui

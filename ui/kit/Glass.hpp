#pragma once

#include <QColor>
#include <QPainterPath>

class QPainter;

// The "glass" background of floating and navigation chrome. There is no system glass or blur here, so the
// look is the one of systems without glass: `base` at 0.8 (navigation) or 0.35 (floating), then a
// translucent material layer, and a 0.5-pixel hairline inside the shape in the primary colour at 0.1. With
// reduce transparency or increase contrast it becomes `base` as it stands with a 1-pixel border inside the
// shape (primary at 0.6 with increased contrast, 0.16 otherwise). Borders never leave the shape.
namespace tessaril::ui {

enum class GlassRole { floating, navigation };

// The stand-in for the system's regular material: a light (dark) translucent layer that lets a little of what
// lies behind show through.
QColor glassMaterialColor();

// Paints the background of `shape` (before the content is drawn) and its border.
void paintGlass(QPainter& painter, const QPainterPath& shape, const QColor& base, GlassRole role);

}  // namespace tessaril::ui

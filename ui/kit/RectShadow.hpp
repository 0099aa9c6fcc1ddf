#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace tessaril::ui {

// The soft shadow a rectangle casts: the rectangle filled with `color` and blurred by a Gaussian of standard
// deviation `deviation` (in logical pixels), drawn at the painter's device pixel ratio. A design's "blur 8" of a
// drawing context is a deviation of 4; a view's "shadow radius 8" is a deviation of 8. Rounded corners smaller
// than the blur are not told apart. The caller places `rect` (offset included); drawing the caster over it is
// the caller's part.
void paintRectShadow(QPainter& painter, const QRectF& rect, double deviation, const QColor& color);

}  // namespace tessaril::ui

#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include "graph/layout/Geometry.hpp"

// The one place where the graph's y-up coordinates meet Qt's y-down ones. The layout, the scene state and
// the camera keep y growing upwards; items are placed in the QGraphicsScene at (x, −y). View points of the
// design (y up from the view's bottom edge) become Qt widget points (y down from the top edge) here too.
namespace tessaril::ui::canvas::coordinates {

inline QPointF toQt(graph::Point p) { return {p.x, -p.y}; }
inline graph::Point fromQt(QPointF p) { return {p.x(), -p.y()}; }  // test seam: tests aim at scene points
// An offset from a parent's origin (y up) as a child position.
inline QPointF offsetToQt(double dx, double dy) { return {dx, -dy}; }

QRectF toQt(const graph::Rect& rect);
// A path drawn in y-up points, mirrored for Qt.
QPainterPath toQt(const QPainterPath& yUpPath);
// An angle in radians counter-clockwise (y up) as Qt's item rotation in degrees (clockwise on screen).
double rotationToQt(double radians);

// A design view point (y up from the bottom edge of a view `viewHeight` tall) as a Qt widget point.
inline QPointF viewPointToQt(QPointF yUp, double viewHeight) { return {yUp.x(), viewHeight - yUp.y()}; }
// The stash button's centre, (maxX − 61, minY + 61) in design points: 61 above the bottom edge.
QPointF stashButtonCenter(const QRectF& viewBounds);
// A design rectangle (y up from the bottom edge of `viewBounds`) as a Qt widget rectangle.
QRectF designRectToQt(const QRectF& yUp, const QRectF& viewBounds);
// A Qt widget rectangle as a design rectangle (y up from the bottom edge of `viewBounds`).
QRectF qtRectToDesign(const QRectF& qt, const QRectF& viewBounds);
// A y-up scene point as a Qt view point, for a camera at `camera` showing `scale` scene points per view point
// in a view of `viewSize`.
QPointF sceneToView(graph::Point p, graph::Point camera, double scale, QSizeF viewSize);

}  // namespace tessaril::ui::canvas::coordinates

/*
 * Flips y between y-up graph or design points and Qt's y-down ones, for rectangles, paths, angles
 * and positions. The functions keep no state, and the rectangle conversions take the view's top
 * left into account, so a view away from the origin converts too.
 */
#include "ui/graph/SceneCoordinates.hpp"

#include <QTransform>

#include <numbers>

namespace tessaril::ui::canvas::coordinates {

// The y-up top edge becomes Qt's top: y 20 with height 30 gives −50.
QRectF toQt(const graph::Rect& rect) { return QRectF(rect.x, -(rect.y + rect.height), rect.width, rect.height); }

QPainterPath toQt(const QPainterPath& yUpPath) { return QTransform(1, 0, 0, -1, 0, 0).map(yUpPath); }

double rotationToQt(double radians) { return -radians * 180.0 / std::numbers::pi; }

QPointF stashButtonCenter(const QRectF& viewBounds) {
    return viewPointToQt(QPointF(viewBounds.width() - 61, 61), viewBounds.height()) + viewBounds.topLeft();
}

QRectF designRectToQt(const QRectF& yUp, const QRectF& viewBounds) {
    const QRectF r = yUp.normalized();
    return QRectF(viewBounds.left() + r.x(), viewBounds.top() + viewBounds.height() - (r.y() + r.height()), r.width(),
                  r.height());
}

QRectF qtRectToDesign(const QRectF& qt, const QRectF& viewBounds) {
    const QRectF r = qt.normalized();
    // In a 600 tall view at top 0, a Qt bottom of 500 gives y 100.
    return QRectF(r.x() - viewBounds.left(), viewBounds.top() + viewBounds.height() - r.bottom(), r.width(), r.height());
}

QPointF sceneToView(graph::Point p, graph::Point camera, double scale, QSizeF viewSize) {
    return {viewSize.width() / 2 + (p.x - camera.x) / scale, viewSize.height() / 2 - (p.y - camera.y) / scale};
}

}  // namespace tessaril::ui::canvas::coordinates

#include "ui/window/ContentSurface.hpp"

#include <QPainter>

#include <algorithm>
#include <vector>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

QPainterPath contentSurfaceShape(const QRectF& rect) {
    constexpr double r = 16;
    QPainterPath path;
    const double radius = std::min({r, rect.width() / 2, rect.height() / 2});
    path.moveTo(rect.left() + radius, rect.top());
    path.lineTo(rect.right(), rect.top());
    path.lineTo(rect.right(), rect.bottom());
    path.lineTo(rect.left() + radius, rect.bottom());
    path.quadTo(rect.left(), rect.bottom(), rect.left(), rect.bottom() - radius);
    path.lineTo(rect.left(), rect.top() + radius);
    path.quadTo(rect.left(), rect.top(), rect.left() + radius, rect.top());
    path.closeSubpath();
    return path;
}

QPainterPath connectedDocumentTabShape(const QRectF& rect) {
    const double w = rect.width(), h = rect.height();
    QPainterPath path;
    path.moveTo(-9, h);
    path.quadTo(0, h, 0, h - 9);
    path.lineTo(0, 9);
    path.quadTo(0, 0, 9, 0);
    path.lineTo(w - 9, 0);
    path.quadTo(w, 0, w, 9);
    path.lineTo(w, h - 9);
    path.quadTo(w, h, w + 9, h);
    path.closeSubpath();
    return path.translated(rect.topLeft());
}

ContentSurfaceView::ContentSurfaceView(QWidget* parent) : QWidget(parent) {
    setObjectName("content-surface");
    background_ = [] { return palette::themeChromeColor(); };
}

void ContentSurfaceView::setBackground(std::function<QColor()> background) {
    background_ = std::move(background);
    update();
}

void ContentSurfaceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(contentSurfaceShape(QRectF(rect())), background_());
}

void ContentSurfaceView::resizeEvent(QResizeEvent*) {
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
}

ConnectedContentShadow::ConnectedContentShadow(QWidget* parent) : QWidget(parent) {
    setObjectName("content-surface.shadow");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void ConnectedContentShadow::setRects(const QRectF& contentRect, const std::optional<QRectF>& tabRect) {
    if (contentRect == contentRect_ && tabRect == tabRect_) return;
    contentRect_ = contentRect;
    tabRect_ = tabRect;
    update();
}

QPainterPath ConnectedContentShadow::silhouette() const {
    QPainterPath path = contentSurfaceShape(contentRect_);
    if (tabRect_) path = path.united(connectedDocumentTabShape(*tabRect_));
    return path;
}

void ConnectedContentShadow::paintEvent(QPaintEvent*) {
    if (contentRect_.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = silhouette();
    // Only the shadow outside the silhouette shows.
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    painter.setClipPath(outside.subtracted(shape));
    struct Shadow {
        QColor color;
        double opacity, blur, dx;
    };
    const bool dark = currentAppearance() == ThemeAppearance::dark;
    const std::vector<Shadow> shadows = dark ? std::vector<Shadow>{{QColor(6, 6, 6), 0.574, 7, 0}}
                                             : std::vector<Shadow>{{Qt::black, 0.0224, 7.2, -1.6},
                                                                   {Qt::black, 0.0126, 2, -0.8}};
    painter.setBrush(Qt::NoBrush);
    for (const Shadow& shadow : shadows) {
        const int steps = std::max(2, static_cast<int>(shadow.blur));
        for (int step = steps; step >= 1; --step) {
            QColor color = shadow.color;
            color.setAlphaF(static_cast<float>(shadow.opacity * (steps - step + 1) / (steps * (steps + 1) / 2.0)));
            painter.setPen(QPen(color, 2.0 * step * shadow.blur / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPath(shape.translated(shadow.dx, 0));
        }
    }
}

}  // namespace tessaril::ui

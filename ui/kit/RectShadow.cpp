#include "ui/kit/RectShadow.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessaril::ui {

namespace {

// The share of a blurred edge at distance u inside it (negative: outside).
double edgeShare(double u, double deviation) { return 0.5 * std::erfc(-u / (deviation * std::sqrt(2.0))); }

// `color` at the strength across[x] * down[y] in each pixel, premultiplied.
QImage shadowPicture(const std::vector<double>& across, const std::vector<double>& down, const QColor& color) {
    QImage picture(static_cast<int>(across.size()), static_cast<int>(down.size()), QImage::Format_ARGB32_Premultiplied);
    for (std::size_t y = 0; y < down.size(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(static_cast<int>(y)));
        for (std::size_t x = 0; x < across.size(); ++x) {
            const int a = static_cast<int>(std::lround(color.alphaF() * across[x] * down[y] * 255));
            line[x] = qRgba(color.red() * a / 255, color.green() * a / 255, color.blue() * a / 255, a);
        }
    }
    return picture;
}

// The blurred rectangle is the product of two one-dimensional profiles, so it is drawn in nine parts: four
// corner pictures, four edge gradients and the flat middle. Each edge reaches `reach` (three deviations) to
// both sides; a rectangle narrower than two reaches is drawn as one picture.
void paintPicture(QPainter& painter, const QRectF& rect, double deviation, const QColor& color, double reach, qreal ratio) {
    const QRectF area = rect.adjusted(-reach, -reach, reach, reach);
    const int columns = std::max(1, static_cast<int>(std::ceil(area.width() * ratio)));
    const int rows = std::max(1, static_cast<int>(std::ceil(area.height() * ratio)));
    const auto profile = [&](int count, double from, double low, double high) {
        std::vector<double> shares(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const double at = from + (i + 0.5) / ratio;
            shares[static_cast<std::size_t>(i)] = edgeShare(at - low, deviation) - edgeShare(at - high, deviation);
        }
        return shares;
    };
    const auto across = profile(columns, area.left(), rect.left(), rect.right());
    const auto down = profile(rows, area.top(), rect.top(), rect.bottom());
    QImage picture = shadowPicture(across, down, color);
    picture.setDevicePixelRatio(ratio);
    painter.drawImage(QRectF(area.topLeft(), QSizeF(columns / ratio, rows / ratio)), picture);
}

}  // namespace

void paintRectShadow(QPainter& painter, const QRectF& rect, double deviation, const QColor& color) {
    if (rect.isEmpty() || color.alpha() == 0) return;
    const qreal ratio = painter.device() ? std::max<qreal>(painter.device()->devicePixelRatioF(), 1) : 1;
    if (deviation <= 0) {
        painter.fillRect(rect, color);
        return;
    }
    const double reach = 3 * deviation;
    if (rect.width() < 2 * reach || rect.height() < 2 * reach) return paintPicture(painter, rect, deviation, color, reach, ratio);

    // One corner (the top left) in device pixels; the others are its mirror images.
    const int side = std::max(1, static_cast<int>(std::ceil(2 * reach * ratio)));
    std::vector<double> ramp(static_cast<std::size_t>(side));
    for (int i = 0; i < side; ++i) ramp[static_cast<std::size_t>(i)] = edgeShare(-reach + (i + 0.5) / ratio, deviation);
    const QImage corner = shadowPicture(ramp, ramp, color);
    const double extent = side / ratio;
    const QRectF outer = rect.adjusted(-reach, -reach, reach, reach);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(outer.left(), outer.top(), extent, extent), corner);
    painter.drawImage(QRectF(outer.right() - extent, outer.top(), extent, extent), corner.mirrored(true, false));
    painter.drawImage(QRectF(outer.left(), outer.bottom() - extent, extent, extent), corner.mirrored(false, true));
    painter.drawImage(QRectF(outer.right() - extent, outer.bottom() - extent, extent, extent), corner.mirrored(true, true));

    // The edges between the corners, each a gradient across the edge, and the middle at full strength.
    const auto edge = [&](const QPointF& from, const QPointF& to) {
        QLinearGradient gradient(from, to);
        for (int i = 0; i < side; ++i) {
            QColor stop = color;
            stop.setAlphaF(static_cast<float>(color.alphaF() * ramp[static_cast<std::size_t>(i)]));
            gradient.setColorAt((i + 0.5) / side, stop);
        }
        gradient.setColorAt(0, Qt::transparent);
        gradient.setColorAt(1, color);
        return gradient;
    };
    const double left = outer.left() + extent, right = outer.right() - extent;
    const double top = outer.top() + extent, bottom = outer.bottom() - extent;
    if (right > left) {
        painter.fillRect(QRectF(left, outer.top(), right - left, extent), edge({0, outer.top()}, {0, top}));
        painter.fillRect(QRectF(left, bottom, right - left, extent), edge({0, outer.bottom()}, {0, bottom}));
    }
    if (bottom > top) {
        painter.fillRect(QRectF(outer.left(), top, extent, bottom - top), edge({outer.left(), 0}, {left, 0}));
        painter.fillRect(QRectF(right, top, extent, bottom - top), edge({outer.right(), 0}, {right, 0}));
        if (right > left) painter.fillRect(QRectF(left, top, right - left, bottom - top), color);
    }
    painter.restore();
}

}  // namespace tessaril::ui

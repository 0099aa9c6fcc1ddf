/*
 * Fills the parts of a segmented control through one rounded-path helper, and animates a highlight
 * by storing each animated rectangle and repainting the owner. slide() moves the rectangle over
 * time and place() sets it at once. Both stop a running animation first, so the latest call
 * decides.
 */
#include "ui/kit/SegmentTrack.hpp"

#include <QPainter>
#include <QWidget>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

constexpr double kSegmentRadius = 16;

}  // namespace

void paintSegmentTrack(QPainter& painter, const QRectF& track, double radius, const QColor& fill) {
    const QPainterPath path = continuousRoundedRect(track, radius);
    painter.fillPath(path, fill.isValid() ? fill : palette::themePanelSurfaceColor());
}

QPainterPath segmentShape(const QRectF& segment) {
    return continuousRoundedRect(segment, kSegmentRadius);
}

void paintSegmentHover(QPainter& painter, const QRectF& segment) {
    painter.fillPath(segmentShape(segment), palette::withOpacity(palette::primaryText(), 0.08));
}

QPainterPath paintSegmentHighlight(QPainter& painter, const QRectF& highlight) {
    const QPainterPath path = segmentShape(highlight);
    painter.fillPath(path, palette::themeChromeColor());
    return path;
}

SegmentHighlightSlide::SegmentHighlightSlide(QWidget* owner) : owner_(owner) {
    animation_.setDuration(durationMilliseconds);
    animation_.setEasingCurve(easeInOutCurve());
    // The connection ends with the owner, its context object, or with the animation, a member of
    // this object.
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, owner_, [this](const QVariant& value) {
        rect_ = value.toRectF();
        owner_->update();
    });
}

void SegmentHighlightSlide::place(const QRectF& rect) {
    // Without the stop, the next animation step would overwrite rect_. No repaint is requested
    // here; that is left to the caller.
    animation_.stop();
    rect_ = rect;
}

void SegmentHighlightSlide::slide(QRectF from, QRectF to, int milliseconds) {
    animation_.stop();
    animation_.setDuration(milliseconds);
    animation_.setStartValue(from);
    animation_.setEndValue(to);
    animation_.start();
}

}  // namespace tessaril::ui

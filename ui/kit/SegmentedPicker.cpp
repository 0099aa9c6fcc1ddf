#include "ui/kit/SegmentedPicker.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

AppSegmentedPicker::AppSegmentedPicker(QStringList titles, QWidget* parent) : QWidget(parent), titles_(std::move(titles)) {
    setObjectName("segmentedPicker");
    setMouseTracking(true);
    setMinimumHeight(28 + 2 * 3);
    animation_.setDuration(220);
    animation_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        pill_ = value.toRectF();
        update();
    });
}

QSize AppSegmentedPicker::sizeHint() const {
    int widest = 0;
    const QFontMetrics metrics(uiFont(13, QFont::Medium));
    for (const QString& title : titles_) widest = std::max(widest, metrics.horizontalAdvance(title) + 24);
    return {std::max(1, static_cast<int>(titles_.size())) * widest + 6, 34};
}

QRectF AppSegmentedPicker::segmentRect(int index) const {
    if (titles_.isEmpty() || index < 0 || index >= titles_.size()) return {};
    const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
    const double width = inner.width() / titles_.size();
    return {inner.left() + index * width, inner.top(), width, inner.height()};
}

void AppSegmentedPicker::setSelection(int index) {
    selection_ = (index >= 0 && index < titles_.size()) ? index : -1;
    animation_.stop();
    pill_ = segmentRect(selection_);
    update();
}

int AppSegmentedPicker::segmentAt(const QPointF& point) const {
    for (int index = 0; index < titles_.size(); ++index)
        if (segmentRect(index).contains(point)) return index;
    return -1;
}

void AppSegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(track, palette::themePanelSurfaceColor());
    const QRectF pill = animation_.state() == QAbstractAnimation::Running ? pill_ : segmentRect(selection_);
    for (int index = 0; index < titles_.size(); ++index) {
        const QRectF segment = segmentRect(index);
        if (index != selection_ && index == hovered_ && isEnabled()) {
            QPainterPath hover;
            hover.addRoundedRect(segment, 16, 16);
            painter.fillPath(hover, palette::withOpacity(palette::primaryText(), 0.08));
        }
    }
    if (!pill.isEmpty()) {
        QPainterPath chosen;
        chosen.addRoundedRect(pill, 16, 16);
        painter.fillPath(chosen, palette::themeChromeColor());
    }
    painter.setPen(palette::primaryText());
    painter.setFont(uiFont(13, QFont::Medium));
    for (int index = 0; index < titles_.size(); ++index)
        painter.drawText(segmentRect(index), Qt::AlignCenter, titles_[index]);
}

void AppSegmentedPicker::mouseMoveEvent(QMouseEvent* event) {
    const int segment = isEnabled() ? segmentAt(event->position()) : -1;
    if (segment != hovered_) {
        hovered_ = segment;
        update();
    }
}

void AppSegmentedPicker::mouseReleaseEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    const int segment = segmentAt(event->position());
    if (segment < 0) return;
    if (segment != selection_) {
        const QRectF from = segmentRect(selection_);
        selection_ = segment;
        if (!from.isEmpty() && motionDuration(220) > 0) {
            animation_.stop();
            animation_.setStartValue(from);
            animation_.setEndValue(segmentRect(segment));
            animation_.start();
        }
        update();
    }
    emit selectionChosen(segment);
}

void AppSegmentedPicker::leaveEvent(QEvent*) {
    hovered_ = -1;
    update();
}

}  // namespace tessaril::ui

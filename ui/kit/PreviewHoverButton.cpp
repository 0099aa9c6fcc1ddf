/*
 * Draws a text button whose whole look follows one number, progress_. Enter and leave events go
 * through setHovered(), which starts the animation; each animation step stores progress_ and asks
 * for a repaint, and paintEvent() derives shadow, fill and border from it. The visible body is
 * inset from the widget by kShadowMargin, an inset that sizeHint(), hitButton() and paintEvent()
 * must share.
 */
#include "ui/kit/PreviewHoverButton.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/SpringMotion.hpp"

namespace tessaril::ui {

namespace {

constexpr double kRadius = 6;
// The shadow's room around the button: radius 3, one pixel down.
constexpr int kShadowMargin = 4;

// Alpha is blended like the colour channels: from 0.5 to 0.94, half way gives 0.72.
QColor mixed(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t), static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace

PreviewHoverButton::PreviewHoverButton(const QString& title, const QColor& restingBackground, QWidget* parent)
    : QAbstractButton(parent), resting_(restingBackground) {
    setText(title);
    setFont(uiFont(11));
    setAttribute(Qt::WA_Hover);
    animation_.setDuration(120);
    animation_.setEasingCurve(easeOutCurve());
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
}

// The invalid colour passed on is never painted, since restingBackground() ignores resting_ once
// chromeOpacity_ is set.
PreviewHoverButton::PreviewHoverButton(const QString& title, double chromeOpacity, QWidget* parent)
    : PreviewHoverButton(title, QColor(), parent) {
    chromeOpacity_ = chromeOpacity;
}

QColor PreviewHoverButton::restingBackground() const {
    return chromeOpacity_ ? palette::withOpacity(palette::themeChromeColor(), *chromeOpacity_) : resting_;
}

QSize PreviewHoverButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A title 40 wide gives 40 + 20 + 8 = 68: 10 of padding and 4 of shadow room on each side.
    return QSize(metrics.horizontalAdvance(text()) + 20 + 2 * kShadowMargin, metrics.height() + 14 + 2 * kShadowMargin);
}

void PreviewHoverButton::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    animation_.stop();
    // Starting from the current progress avoids a jump when the pointer turns back midway: leaving
    // at 0.4 runs from 0.4 down to 0.
    animation_.setStartValue(progress_);
    animation_.setEndValue(hovered ? 1.0 : 0.0);
    animation_.start();
}

void PreviewHoverButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovered(true);
}

void PreviewHoverButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovered(false);
}

// The shadow's margin and the cut-off corners take no clicks.
bool PreviewHoverButton::hitButton(const QPoint& point) const {
    return continuousRoundedRect(QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin), kRadius)
        .contains(point);
}

void PreviewHoverButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
    const double t = progress_;
    if (t > 0) {
        // Black at up to 0.12, blurred over three pixels, one pixel down.
        for (int i = 3; i >= 1; --i) {
            // Three stacked fills stand in for a blur: near the body all three overlap, at the rim
            // only the largest shows. Fully lifted, each has alpha 10 of 255. The largest reaches
            // 3 + 1 = 4 below the body, just what kShadowMargin allows.
            painter.fillPath(continuousRoundedRect(body.adjusted(-i, -i + 1, i, i + 1), kRadius + i),
                             QColor(0, 0, 0, static_cast<int>(255 * 0.12 * t / 3)));
        }
    }
    const QPainterPath shape = continuousRoundedRect(body, kRadius);
    painter.fillPath(shape, mixed(restingBackground(), palette::withOpacity(palette::themeChromeColor(), 0.94), t));
    painter.setPen(QPen(palette::withOpacity(palette::primaryText(), 0.12 + 0.16 * t), 1));
    painter.drawPath(shape);
    painter.setPen(palette::primaryText());
    painter.drawText(body, Qt::AlignCenter, text());
}

}  // namespace tessaril::ui

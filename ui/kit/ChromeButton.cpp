/*
 * Paints a fixed-size symbol button from its Look and current state. Enter, leave, enabled
 * changes, clearHover and refreshHighlight all lead to followHighlight, which moves highlight_
 * towards 0 or 1, at once or through the animation. Painting and foregroundColor then read
 * highlight_, so with a fade the fill and the symbol's colour change in step. Code that changes an
 * input of highlightTarget must call followHighlight, or the old highlight stays.
 */
#include "ui/kit/ChromeButton.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

ChromeButton::ChromeButton(const QString& objectName, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
    setObjectName(objectName);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // Reads look_, which the initializer list has already filled; the size is taken once here and
    // stays fixed.
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_Hover);
    if (look_.highlightFadeMilliseconds > 0) {
        highlightFade_ = new QVariantAnimation(this);
        highlightFade_->setDuration(look_.highlightFadeMilliseconds);
        QEasingCurve easeInOut(QEasingCurve::BezierSpline);
        easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        highlightFade_->setEasingCurve(easeInOut);
        // While a fade runs, each animation step writes highlight_ and asks for a repaint.
        connect(highlightFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            highlight_ = value.toDouble();
            update();
        });
    }
}

// A disabled button fades out even under the pointer, unless its look keeps the hover fill when
// disabled; hovered_ itself stays true, so enabling it again brings the highlight back.
bool ChromeButton::highlightTarget() const { return hoverHighlights() && (isEnabled() || look_.hoverFillWhenDisabled); }

void ChromeButton::followHighlight() {
    const double target = highlightTarget() ? 1 : 0;
    // Without a fade the highlight jumps to its target. With one, a fade already running to the
    // same target is left alone, so repeated calls don't restart it.
    if (!highlightFade_) {
        highlight_ = target;
    } else if (highlightFade_->endValue() != QVariant(target) || highlightFade_->state() != QAbstractAnimation::Running) {
        // Stops at the value reached so far, and the new fade starts from there without a jump.
        // With a 200 ms fade left at highlight_ 0.25, the way back to 0 takes 200 × 0.25 = 50 ms;
        // the lower bound of 1 keeps a tiny remainder from becoming a zero duration.
        highlightFade_->stop();
        if (highlight_ != target) {
            // A reversal mid-way takes only the part of the course that is left.
            highlightFade_->setDuration(std::max(1, static_cast<int>(look_.highlightFadeMilliseconds * std::abs(target - highlight_))));
            highlightFade_->setStartValue(highlight_);
            highlightFade_->setEndValue(target);
            highlightFade_->start();
        }
    }
    // Needed even when highlight_ did not move, since the foreground also depends on the enabled
    // state.
    update();
}

QSize ChromeButton::sizeHint() const { return {look_.side, look_.height > 0 ? look_.height : look_.side}; }

void ChromeButton::setSymbol(const std::string& symbol) {
    look_.symbol = symbol;
    update();
}

void ChromeButton::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    update();
}

void ChromeButton::setTooltipText(const QString& text, TooltipPlacement placement) {
    attachTooltip(this, text, placement);
    setAccessibleName(text);
}

void ChromeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    // The fill covers the button unless the look gives a size: 28 × 28 in a 40 × 40 button starts
    // at 20 - 14 = 6 on both axes.
    QRectF fill(rect());
    if (!look_.fillSize.isEmpty())
        fill = QRectF(fill.center() - QPointF(look_.fillSize.width() / 2, look_.fillSize.height() / 2), look_.fillSize);
    QPainterPath shape;
    const double half = std::min(fill.width(), fill.height()) / 2;
    if (look_.cornerRadius >= half) {
        shape.addRoundedRect(fill, half, half);  // a radius of half the side or more rounds it to a capsule
    } else {
        shape = continuousRoundedRect(fill, look_.cornerRadius);
    }
    // One fill at most is painted: pressed goes before active, and active before hover.
    if (look_.showsPressedFill && isDown()) {
        painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.14));
    } else if (active_) {
        painter.fillPath(shape, palette::chromeHoverFill());
    } else if (highlight_ > 0 && (enabled || look_.hoverFillWhenDisabled)) {
        const QColor hoverFill = look_.hoverFill ? look_.hoverFill()
                                                 : palette::withOpacity(palette::chromeHoverFill(), look_.hoverFillOpacity);
        painter.fillPath(shape, palette::withOpacity(hoverFill, highlight_));
    }
    if (hasFocus()) {
        // The keyboard's place is a ring; the fill belongs to the pointer.
        painter.strokePath(QTransform::fromTranslate(fill.center().x(), fill.center().y())
                               .scale((fill.width() - 2) / fill.width(), (fill.height() - 2) / fill.height())
                               .translate(-fill.center().x(), -fill.center().y())
                               .map(shape),
                           QPen(palette::accent(), 1.5));
    }
    const QColor color = foregroundColor();
    // Centred in the whole button, not in the fill.
    if (!look_.symbol.empty()) Symbols::paint(painter, QRectF(rect()), look_.symbol, look_.symbolSize, color, look_.strokeWidth);
}

QColor ChromeButton::foregroundColor() const {
    if (!look_.foreground) return palette::primaryText();
    // Without a fade the look's function gets the hover state directly. With one, its two hover
    // answers are mixed channel by channel: red 0.2 and 0.6 at highlight_ 0.5 give 0.4. The
    // function should therefore depend on its arguments and not track hover itself.
    if (!highlightFade_) return look_.foreground(isEnabled(), hoverHighlights());
    const QColor from = look_.foreground(isEnabled(), false);
    const QColor to = look_.foreground(isEnabled(), true);
    if (highlight_ <= 0) return from;
    if (highlight_ >= 1) return to;
    const auto mix = [this](double a, double b) { return a + (b - a) * highlight_; };
    return QColor::fromRgbF(static_cast<float>(mix(from.redF(), to.redF())), static_cast<float>(mix(from.greenF(), to.greenF())),
                            static_cast<float>(mix(from.blueF(), to.blueF())), static_cast<float>(mix(from.alphaF(), to.alphaF())));
}

void ChromeButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    followHighlight();
    QAbstractButton::enterEvent(event);
}

// The pointer may still be over the button afterwards; the highlight returns with the next enter
// event.
void ChromeButton::clearHover() {
    if (!hovered_) return;
    hovered_ = false;
    followHighlight();
}

void ChromeButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    followHighlight();
    QAbstractButton::leaveEvent(event);
}

void ChromeButton::changeEvent(QEvent* event) {
    // Enabling or disabling can change the highlight's target without any pointer event.
    if (event->type() == QEvent::EnabledChange) followHighlight();
    QAbstractButton::changeEvent(event);
}

}  // namespace tessaril::ui

#include "ui/kit/ChromeButton.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

ChromeButton::ChromeButton(const QString& objectName, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
    setObjectName(objectName);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_Hover);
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
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), look_.cornerRadius, look_.cornerRadius);
    if (look_.showsPressedFill && isDown()) {
        painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.14));
    } else if (active_) {
        painter.fillPath(shape, palette::chromeHoverFill());
    } else if ((hovered_ || hasFocus()) && (enabled || look_.hoverFillWhenDisabled)) {
        // A button the keyboard reached looks hovered (the chrome draws no focus ring).
        painter.fillPath(shape, look_.hoverFill ? look_.hoverFill()
                                                : palette::withOpacity(palette::chromeHoverFill(), look_.hoverFillOpacity));
    }
    const QColor color = look_.foreground ? look_.foreground(enabled, hovered_) : palette::primaryText();
    if (!look_.symbol.empty()) Symbols::paint(painter, QRectF(rect()), look_.symbol, look_.symbolSize, color, look_.strokeWidth);
}

void ChromeButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ChromeButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ChromeButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

}  // namespace tessaril::ui

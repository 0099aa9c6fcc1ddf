/*
 * Fills the whole widget with a rounded shape in the current primary text colour, looked up on
 * each paint so that it follows an appearance switch.
 */
#include "ui/kit/TintedPanel.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

TintedPanel::TintedPanel(double cornerRadius, double opacity, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), opacity_(opacity) {}

void TintedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    if (continuous_)
        shape = continuousRoundedRect(QRectF(rect()), cornerRadius_);
    else
        shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    // The primary text colour is opaque, so opacity_ becomes the fill's alpha directly: 0.05 gives
    // a 5% tint.
    painter.fillPath(shape, palette::withOpacity(palette::primaryText(), opacity_));
}

}  // namespace tessaril::ui

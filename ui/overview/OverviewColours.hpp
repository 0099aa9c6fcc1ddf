#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

namespace tessaril::ui {

// Gives a label or button its text colour. A palette that already holds it is left alone: the page sets its
// colours again on every update, and a new palette repaints and re-polishes the widget.
inline void setTextColour(QWidget* widget, const QColor& value) {
    QPalette colours = widget->palette();
    if (colours.color(QPalette::WindowText) == value && colours.color(QPalette::ButtonText) == value) return;
    colours.setColor(QPalette::WindowText, value);
    colours.setColor(QPalette::ButtonText, value);
    widget->setPalette(colours);
}

}  // namespace tessaril::ui

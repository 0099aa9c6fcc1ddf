/*
 * Fills a one-pixel bar down the middle of the widget, or across it, with a colour fetched anew at
 * each paint.
 */
#include "ui/kit/SeparatorLine.hpp"

#include <QPainter>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

SeparatorLine::SeparatorLine(QWidget* parent, bool systemSeparator) : QWidget(parent), systemSeparator_(systemSeparator) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SeparatorLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor colour = systemSeparator_ ? palette::separatorColor() : palette::themeBorderColor();
    // A 9 by 40 widget gets the column x = 4; a square one falls to the horizontal branch.
    if (height() > width()) painter.fillRect(QRect(width() / 2, 0, 1, height()), colour);
    else painter.fillRect(QRect(0, height() / 2, width(), 1), colour);
}

}  // namespace tessaril::ui

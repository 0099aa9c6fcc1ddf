/*
 * Paints the chrome colour first and the line second, since the fill also covers the top pixel
 * row.
 */
#include "ui/kit/ChromeFooterBar.hpp"

#include <QPainter>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

void ChromeFooterBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    painter.fillRect(QRect(0, 0, width(), 1), systemSeparator_ ? palette::separatorColor() : palette::themeBorderColor());
}

}  // namespace tessaril::ui

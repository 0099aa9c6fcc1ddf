#include "ui/kit/ChromeFooterBar.hpp"

#include <QPainter>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

void ChromeFooterBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    painter.fillRect(QRect(0, 0, width(), 1), palette::themeBorderColor());
}

}  // namespace tessaril::ui

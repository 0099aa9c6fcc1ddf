#pragma once

// The pages' creation control: its rounded fill shows while the pointer is over it or its menu is open, and
// only then.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMenu>
#include <QWidget>

#include "ui/kit/Theme.hpp"

namespace tessaril::test {

inline void expectFillWhileHoveredOrMenuOpen(QWidget* control, QMenu* menu) {
    const auto fill = [&] {
        const QImage image = control->grab().toImage();
        return image.pixelColor(QPoint(20, 3) * image.devicePixelRatio());
    };
    const QColor clear = fill();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(control, &enter);
    EXPECT_EQ(fill().rgb(), ui::palette::themeControlFillColor().rgb());
    Q_EMIT menu->aboutToShow();
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(control, &leave);
    EXPECT_EQ(fill().rgb(), ui::palette::themeControlFillColor().rgb());  // the menu is still open
    Q_EMIT menu->aboutToHide();
    EXPECT_EQ(fill(), clear);
    EXPECT_NE(clear.rgb(), ui::palette::themeControlFillColor().rgb());
}

}  // namespace tessaril::test

#pragma once

// The pages' creation control: its rounded fill shows while the pointer is over it or its menu is open, and
// only then; a menu closing with the pointer over the control keeps the fill.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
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
    const QPoint inside = control->mapToGlobal(control->rect().center());
    const QPoint outside = control->mapToGlobal(QPoint(-200, -200));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    // The menu takes the pointer while it is open (the control hears it leave); it closes with the pointer
    // outside, then once with the pointer back inside, which keeps the fill.
    for (const bool pointerInside : {false, true}) {
        QCursor::setPos(outside);
        QApplication::sendEvent(control, &enter);
        EXPECT_EQ(fill().rgb(), ui::palette::themeControlFillColor().rgb());
        Q_EMIT menu->aboutToShow();
        QApplication::sendEvent(control, &leave);
        EXPECT_EQ(fill().rgb(), ui::palette::themeControlFillColor().rgb());  // the menu is still open
        if (pointerInside) QCursor::setPos(inside);
        Q_EMIT menu->aboutToHide();
        if (pointerInside) {
            EXPECT_EQ(fill().rgb(), ui::palette::themeControlFillColor().rgb()) << "closed under the pointer";
        } else {
            EXPECT_EQ(fill(), clear);
        }
    }
    QCursor::setPos(outside);
    QApplication::sendEvent(control, &leave);
    EXPECT_EQ(fill(), clear);
    EXPECT_NE(clear.rgb(), ui::palette::themeControlFillColor().rgb());
}

}  // namespace tessaril::test

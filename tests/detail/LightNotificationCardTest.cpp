// A toast card's painted outline: its background, border and shadow follow one continuous rounded shape.
#include <gtest/gtest.h>

#include <QRectF>

#include "app/documents/LightNotificationCenter.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

TEST(LightNotificationCardLook, BackgroundAndBorderAreOneContinuousShape) {
    for (const char* text : {"Saved", "一条较长的通知，文字要占两行才放得下。"}) {
        LightNotification notification = LightNotification::make(LightNotificationKind::success, text);
        notification.id = "toast";
        LightNotificationCard card(notification);
        card.resize(card.sizeHint());
        test::PaintedPaths paths(card.size());
        card.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        // The card lies inside the room its shadow takes around it.
        const QRectF shape = QRectF(card.rect()).adjusted(12, 12, -12, -12);
        const auto painted = paths.paintedWithin(shape);
        const QPainterPath expected = continuousRoundedRect(shape, 16);
        bool background = false;
        bool border = false;
        for (const auto& p : painted) {
            if (!test::PaintedPaths::sameOutline(p.path, expected)) continue;
            background = background || (p.filled && p.fill == palette::themeChromeColor());
            border = border || p.stroked;
        }
        EXPECT_TRUE(background) << text;
        EXPECT_TRUE(border) << text;
    }
}

}  // namespace
}  // namespace tessaril::ui

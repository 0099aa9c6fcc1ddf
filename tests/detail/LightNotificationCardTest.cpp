// A toast card's painted outline: its background and shadow follow one continuous rounded shape, its border
// the same shape just inside it.
#include <gtest/gtest.h>

#include <QRectF>

#include "app/documents/LightNotificationCenter.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

TEST(LightNotificationCardLook, BackgroundAndInnerBorderFollowOneContinuousShape) {
    for (const char* text : {"Saved", "一条较长的通知，文字要占两行才放得下。"}) {
        LightNotification notification = LightNotification::make(LightNotificationKind::success, text);
        notification.id = "toast";
        LightNotificationCard card(notification);
        card.resize(card.sizeHint());
        test::PaintedPaths paths(card.size());
        card.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        // The card lies inside the room its shadow takes around it.
        const QRectF shape = QRectF(card.rect()).adjusted(12, 12, -12, -12);
        const QPainterPath expected = continuousRoundedRect(shape, 16);
        // The 0.8 border lies inside the shape: its line runs 0.4 in, the radius with it.
        const QRectF inner = shape.adjusted(0.4, 0.4, -0.4, -0.4);
        const QPainterPath expectedBorder = continuousRoundedRect(inner, 16 - 0.4);
        bool background = false;
        bool border = false;
        for (const auto& p : paths.paintedWithin(shape))
            if (test::PaintedPaths::sameOutline(p.path, expected))
                background = background || (p.filled && p.fill == palette::themeChromeColor());
        for (const auto& p : paths.paintedWithin(inner))
            if (test::PaintedPaths::sameOutline(p.path, expectedBorder)) border = border || p.stroked;
        EXPECT_TRUE(background) << text;
        EXPECT_TRUE(border) << text;
    }
}

}  // namespace
}  // namespace tessaril::ui

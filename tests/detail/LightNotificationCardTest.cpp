// A toast card's painted outline: its background and shadow follow one continuous rounded shape, its border
// the same shape just inside it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QRectF>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "app/documents/LightNotificationCenter.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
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

// Timers the test fires by hand; each start is recorded with its length.
class RecordedTimers final : public LightNotificationTimers {
public:
    struct Started {
        double seconds;
        std::function<void()> action;
        std::shared_ptr<bool> cancelled;
    };
    class RecordedHandle final : public Handle {
    public:
        explicit RecordedHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
        ~RecordedHandle() override { cancel(); }
        void cancel() override { *cancelled_ = true; }

    private:
        std::shared_ptr<bool> cancelled_;
    };
    std::unique_ptr<Handle> after(double seconds, std::function<void()> action) override {
        auto cancelled = std::make_shared<bool>(false);
        started->push_back({seconds, std::move(action), cancelled});
        return std::make_unique<RecordedHandle>(cancelled);
    }
    std::vector<double> live() const {
        std::vector<double> lengths;
        for (const auto& timer : *started)
            if (!*timer.cancelled) lengths.push_back(timer.seconds);
        return lengths;
    }
    std::shared_ptr<std::vector<Started>> started = std::make_shared<std::vector<Started>>();
};

// The overlay tells the centre when a card is on screen, which starts the card's entry delay; a card's close
// button dismisses its own toast, and the oldest waiting toast takes its place with a card of its own.
TEST(LightNotificationOverlayWiring, ACardStartsItsEntryDelayAndItsCloseButtonDismissesIt) {
    auto timers = std::make_unique<RecordedTimers>();
    const auto started = timers->started;
    const RecordedTimers* recorded = timers.get();
    LightNotificationCenter center(std::move(timers));
    QWidget host;
    host.resize(900, 600);
    LightNotificationOverlay overlay(center, &host);
    overlay.placeOver(host.rect());
    host.show();
    const double delay = AccessibilityPrefs::shared().reduceMotion() ? LightNotificationCenter::reducedMotionEntryDelay
                                                                     : LightNotificationCenter::entryDelay;
    std::vector<std::string> ids;
    for (int index = 0; index < 6; ++index) {
        LightNotification toast = LightNotification::make(LightNotificationKind::info, "Toast " + std::to_string(index));
        toast.id = "t" + std::to_string(index);
        ids.push_back(toast.id);
        center.show(toast);
    }
    ASSERT_EQ(center.visibleNotifications().size(), 5u);
    ASSERT_EQ(center.queuedNotifications().size(), 1u);
    // Five cards on screen, each with its entry delay running; the queued toast has none yet.
    for (int index = 0; index < 5; ++index) EXPECT_TRUE(overlay.cardFor(ids[size_t(index)])) << index;
    EXPECT_FALSE(overlay.cardFor(ids[5]));
    EXPECT_EQ(recorded->live(), std::vector<double>(5, delay));
    // The second card's close button dismisses the second toast, not the oldest.
    QWidget* second = overlay.cardFor(ids[1]);
    ASSERT_TRUE(second);
    auto* close = second->findChild<QAbstractButton*>("notification.light.close");
    ASSERT_TRUE(close);
    close->click();
    std::vector<std::string> visible;
    for (const auto& toast : center.visibleNotifications()) visible.push_back(toast.id);
    EXPECT_EQ(visible, (std::vector<std::string>{"t0", "t2", "t3", "t4", "t5"}));
    EXPECT_TRUE(center.queuedNotifications().empty());
    // The promoted toast gets its card, and with it its own entry delay.
    EXPECT_TRUE(overlay.cardFor("t5"));
    EXPECT_FALSE(overlay.cardFor("t1"));
    EXPECT_EQ(started->size(), 6u);
    EXPECT_EQ(started->back().seconds, delay);
}

}  // namespace
}  // namespace tessaril::ui

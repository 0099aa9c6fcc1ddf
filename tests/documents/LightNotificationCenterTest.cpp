/*
 * Drives the notification centre through showing, queueing, timed dismissal and clearing without
 * any real waiting. `show` places a toast among the visible ones or in the queue, `cardDidAppear`
 * starts the entry delay, the end of that delay starts the toast's own time, and the end of that
 * time removes it and lets a queued one in. Hand-fired timers check which timers exist and in what
 * order; the clock-based timers check how time is counted, with the clock moved first and
 * `fireDue` called after it. The centre owns its timers, so the tests keep a plain reference taken
 * before handing them over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "app/documents/ContinuousClockTimers.hpp"
#include "app/documents/LightNotificationCenter.hpp"

namespace tessaril {
namespace {

// Timers fired by hand: each `after` is recorded with its length; `fire` runs one that is still pending.
class ManualTimers final : public LightNotificationTimers {
public:
    // The flag is shared with the handle and set both by cancelling and by firing, so true means
    // "no longer live" in either case.
    struct Pending {
        double seconds;
        std::function<void()> action;
        std::shared_ptr<bool> cancelled;
    };
    class ManualHandle final : public Handle {
    public:
        explicit ManualHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
        // Dropping or replacing the handle is enough to stop its timer. After the timer has fired
        // this changes nothing, because the flag is already set.
        ~ManualHandle() override { cancel(); }
        void cancel() override { *cancelled_ = true; }

    private:
        std::shared_ptr<bool> cancelled_;
    };

    // The caller has to keep the returned handle: letting it go at once would cancel the timer
    // just recorded.
    std::unique_ptr<Handle> after(double seconds, std::function<void()> action) override {
        auto cancelled = std::make_shared<bool>(false);
        pending->push_back({seconds, std::move(action), cancelled});
        return std::make_unique<ManualHandle>(cancelled);
    }
    // The lengths of the timers not cancelled and not fired, in the order they were started.
    std::vector<double> live() const {
        std::vector<double> lengths;
        for (const auto& timer : *pending)
            if (!*timer.cancelled) lengths.push_back(timer.seconds);
        return lengths;
    }
    // Fires the oldest live timer of the given length.
    bool fire(double seconds) {
        for (auto& timer : *pending) {
            // The lengths are compared exactly, so a test must pass the same value the centre
            // asked for, such as 0.22 or 4.
            if (*timer.cancelled || timer.seconds != seconds) continue;
            *timer.cancelled = true;
            // Copied out before the call because the action may start another timer: firing the
            // 0.22 s delay records the 4 s one, and that `push_back` can move the vector's
            // elements, the running action included. For the same reason the loop ends right after
            // the call.
            auto action = timer.action;
            action();
            return true;
        }
        // No live timer has this length, so asserting on the result also checks that the timer was
        // there to fire.
        return false;
    }
    // Held by a shared pointer so that a test can still read the records after the centre has
    // destroyed the timers.
    std::shared_ptr<std::vector<Pending>> pending = std::make_shared<std::vector<Pending>>();
};

TEST(LightNotification, ValidationTable) {
    using Reason = LightNotification::ValidationError::Reason;
    // Three emoji joined by two zero-width joiners: 5 code points and 18 bytes in UTF-8, but one
    // character to a reader. Thirty-two of them are 576 bytes and must still pass, so the limit of
    // 32 can't be counted in bytes or code points.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string thirtyTwoFamilies;
    for (int n = 0; n < 32; ++n) thirtyTwoFamilies += family;
    // Without `refused` the row must be accepted, and `stored` and `storedDuration` are compared.
    // A row that gives no duration expects the default of 4 s.
    struct Row {
        const char* what;
        std::string text;
        std::optional<double> duration;
        std::optional<Reason> refused;
        std::string stored;
        double storedDuration = 4;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The rows sit on both sides of each limit: 32 and 33 characters, 3 and 2.99 s, 16 and 16.01
    // s. The trimmed row is 36 characters long before trimming and ends in a line feed, so
    // trimming has to come before both the count and the line-break check. NaN has its own row
    // because it compares false with both limits. The last row breaks both rules and fixes which
    // one is reported.
    const std::vector<Row> rows = {
        {"32 letters", std::string(32, 'a'), std::nullopt, std::nullopt, std::string(32, 'a')},
        {"33 letters", std::string(33, 'a'), std::nullopt, Reason::invalidText, ""},
        {"32 family emoji count 32", thirtyTwoFamilies, std::nullopt, std::nullopt, thirtyTwoFamilies},
        {"33 family emoji", thirtyTwoFamilies + family, std::nullopt, Reason::invalidText, ""},
        {"trimmed before counting", "  " + std::string(32, 'b') + "\n ", std::nullopt, std::nullopt, std::string(32, 'b')},
        {"only blanks", " \n\t ", std::nullopt, Reason::invalidText, ""},
        {"empty", "", std::nullopt, Reason::invalidText, ""},
        {"line feed", "a\nb", std::nullopt, Reason::invalidText, ""},
        {"carriage return", "a\rb", std::nullopt, Reason::invalidText, ""},
        {"CR LF", "a\r\nb", std::nullopt, Reason::invalidText, ""},
        {"vertical tab", "a\vb", std::nullopt, Reason::invalidText, ""},
        {"form feed", "a\fb", std::nullopt, Reason::invalidText, ""},
        {"next line", "a\u0085b", std::nullopt, Reason::invalidText, ""},
        {"line separator", "a\u2028b", std::nullopt, Reason::invalidText, ""},
        {"paragraph separator", "a\u2029b", std::nullopt, Reason::invalidText, ""},
        {"inner tab and space", "a\tb c", std::nullopt, std::nullopt, "a\tb c"},
        {"3 s", "ok", 3.0, std::nullopt, "ok", 3},
        {"16 s", "ok", 16.0, std::nullopt, "ok", 16},
        {"2.99 s", "ok", 2.99, Reason::invalidDuration, ""},
        {"16.01 s", "ok", 16.01, Reason::invalidDuration, ""},
        {"infinity", "ok", infinity, Reason::invalidDuration, ""},
        {"NaN", "ok", nan, Reason::invalidDuration, ""},
        {"bad text reported first", "a\nb", 1.0, Reason::invalidText, ""},
    };
    for (const auto& row : rows) {
        if (row.refused) {
            try {
                LightNotification::make(LightNotificationKind::info, row.text, row.duration);
                ADD_FAILURE() << row.what << ": accepted";
            } catch (const LightNotification::ValidationError& error) {
                EXPECT_EQ(error.reason, *row.refused) << row.what;
                EXPECT_FALSE(error.localizedDescription().empty());
            }
            continue;
        }
        const auto toast = LightNotification::make(LightNotificationKind::success, row.text, row.duration);
        EXPECT_EQ(toast.text, row.stored) << row.what;
        EXPECT_EQ(toast.duration, row.storedDuration) << row.what;
        EXPECT_EQ(toast.kind, LightNotificationKind::success);
        EXPECT_EQ(toast.id.size(), 36u);
    }
    // Equal kind and text must still give different ids, since the centre's calls pick out a toast
    // by its id.
    EXPECT_NE(LightNotification::make(LightNotificationKind::info, "x").id,
              LightNotification::make(LightNotificationKind::info, "x").id);
}

TEST(LightNotificationCenter, TheSixthWaitsAndTimersStartAfterTheEntryDelay) {
    auto timers = std::make_unique<ManualTimers>();
    // Moving the unique pointer doesn't move the object, so this reference stays good for as long
    // as the centre keeps these timers.
    ManualTimers& clock = *timers;
    LightNotificationCenter center(std::move(timers));
    std::vector<std::string> ids;
    for (int n = 1; n <= 6; ++n) {
        // The durations run from 4 s for the first toast to 9 s for the sixth. All differ, so a
        // length in `live` tells whose timer it is.
        auto toast = LightNotification::make(LightNotificationKind::info, "toast " + std::to_string(n),
                                             static_cast<double>(3 + n));
        ids.push_back(toast.id);
        center.show(toast);
    }
    ASSERT_EQ(center.visibleNotifications().size(), 5u);
    ASSERT_EQ(center.queuedNotifications().size(), 1u);
    EXPECT_EQ(center.queuedNotifications()[0].id, ids[5]);
    // Showing starts no timer.
    EXPECT_TRUE(clock.live().empty());

    // The first card appears: an entry delay of 0.22 s, and only then the toast's own 4 s.
    center.cardDidAppear(ids[0]);
    EXPECT_EQ(clock.live(), std::vector<double>{0.22});
    EXPECT_FALSE(center.hasDismissalTimer(ids[0]));
    ASSERT_TRUE(clock.fire(0.22));
    EXPECT_TRUE(center.hasDismissalTimer(ids[0]));
    EXPECT_EQ(clock.live(), std::vector<double>{4});
    // Shown again (the overlay rebuilt): the running timer stays the only one.
    center.cardDidAppear(ids[0]);
    // Asks for the dismissal timer directly as well, the second way a duplicate could be started.
    center.scheduleDismissals(ids[0]);
    EXPECT_EQ(clock.live(), std::vector<double>{4});

    // With reduce motion the entry delay is 0.15 s.
    center.cardDidAppear(ids[1], true);
    EXPECT_EQ(clock.live(), (std::vector<double>{4, 0.15}));
    // A card that leaves during its entry delay never starts a timer.
    center.cardDidDisappear(ids[1]);
    EXPECT_EQ(clock.live(), std::vector<double>{4});

    // The first toast's time is up: it leaves and the queued sixth moves to the end of the stack.
    ASSERT_TRUE(clock.fire(4));
    // One left and one came in, so the stack is still five: the second to the sixth toast.
    ASSERT_EQ(center.visibleNotifications().size(), 5u);
    EXPECT_TRUE(center.queuedNotifications().empty());
    EXPECT_EQ(center.visibleNotifications().front().id, ids[1]);
    EXPECT_EQ(center.visibleNotifications().back().id, ids[5]);
    // Its own timer waits for its card.
    EXPECT_FALSE(center.hasDismissalTimer(ids[5]));
    // The 4 s timer has fired and the second card's delay was cancelled, so a timer here could
    // only come from the sixth toast starting too early.
    EXPECT_TRUE(clock.live().empty());
}

TEST(LightNotificationCenter, DismissAndRemoveAll) {
    auto timers = std::make_unique<ManualTimers>();
    ManualTimers& clock = *timers;
    LightNotificationCenter center(std::move(timers));
    int changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&center, &LightNotificationCenter::visibleNotificationsChanged, &listener, [&] { ++changes; });
    center.dismiss();  // nothing visible: nothing happens
    EXPECT_EQ(changes, 0);
    std::vector<std::string> ids;
    // Five of the seven become visible, `ids[0]` to `ids[4]`, and `ids[5]` and `ids[6]` wait.
    for (int n = 0; n < 7; ++n) {
        auto toast = LightNotification::make(LightNotificationKind::warning, "t" + std::to_string(n));
        ids.push_back(toast.id);
        center.show(toast);
    }
    // An id only queued, or unknown, changes nothing.
    center.dismiss(ids[6]);
    center.dismiss(std::string("unknown"));
    EXPECT_EQ(center.queuedNotifications().size(), 2u);
    // Without an id the oldest visible goes; the oldest queued takes a place.
    center.cardDidAppear(ids[0]);
    center.dismiss();
    // Now `ids[1]` to `ids[5]` are visible and `ids[6]` is still queued.
    EXPECT_EQ(center.visibleNotifications().front().id, ids[1]);
    EXPECT_EQ(center.visibleNotifications().back().id, ids[5]);
    EXPECT_TRUE(clock.live().empty()) << "the entry delay of the dismissed card is cancelled";
    // This card gets past its entry delay, so `removeAll` meets a running dismissal timer. With
    // `ids[6]` still queued, it must also empty the queue and not move that toast up.
    center.cardDidAppear(ids[2]);
    ASSERT_TRUE(clock.fire(0.22));
    center.removeAll();
    EXPECT_TRUE(center.visibleNotifications().empty());
    EXPECT_TRUE(center.queuedNotifications().empty());
    EXPECT_TRUE(clock.live().empty());
    EXPECT_FALSE(center.hasDismissalTimer(ids[2]));
}

// Other timers taken on drop the running ones; the toasts' next timers run on the new clock.
TEST(LightNotificationCenter, OtherTimersDropTheRunningOnes) {
    auto first = std::make_unique<ManualTimers>();
    // Good only until `useTimers` replaces the object; after that the records are read through
    // `startedBefore`.
    ManualTimers& before = *first;
    LightNotificationCenter center(std::move(first));
    const auto kept = LightNotification::make(LightNotificationKind::info, "kept");
    const auto waiting = LightNotification::make(LightNotificationKind::info, "waiting");
    center.show(kept);
    center.show(waiting);
    center.cardDidAppear(kept.id);
    ASSERT_TRUE(before.fire(0.22));
    center.cardDidAppear(waiting.id);
    // One toast is in its own 4 s and the other in its entry delay, so the switch has to drop a
    // timer of each stage.
    ASSERT_EQ(before.live(), (std::vector<double>{4, 0.22}));
    const auto startedBefore = before.pending;  // the first timers go with the centre's switch

    auto second = std::make_unique<ManualTimers>();
    ManualTimers& after = *second;
    center.useTimers(std::move(second));
    for (const auto& timer : *startedBefore) EXPECT_TRUE(*timer.cancelled);
    EXPECT_FALSE(center.hasDismissalTimer(kept.id));
    EXPECT_EQ(center.visibleNotifications().size(), 2u);
    center.useTimers(nullptr);  // no timers: the ones in use stay
    // The card has to report again to get a timer on the new clock. The delay dropped with the old
    // timers must not count as still running, or nothing would start here.
    center.cardDidAppear(waiting.id);
    EXPECT_EQ(after.live(), std::vector<double>{0.22});
    ASSERT_TRUE(after.fire(0.22));
    ASSERT_TRUE(after.fire(4));
    // The 4 s timer belonged to `waiting`. The card of `kept` has not appeared again since the
    // switch, so that toast has no timer and stays.
    ASSERT_EQ(center.visibleNotifications().size(), 1u);
    EXPECT_EQ(center.visibleNotifications().front().id, kept.id);
}

// The event-loop timers count the continuous clock: time asleep counts towards the entry delay and the
// toast's own duration, and the toast leaves on the first wake-up after its time is up.
TEST(LightNotificationCenter, TimersCountThroughSystemSleep) {
    struct Row {
        bool reduceMotion;
        std::chrono::milliseconds entry;
    };
    for (const Row& row : {Row{false, std::chrono::milliseconds(220)}, Row{true, std::chrono::milliseconds(150)}}) {
        SCOPED_TRACE(row.reduceMotion ? "reduce motion" : "full motion");
        // Declared before the timers and the centre, so it is destroyed after them.
        platform::FakeClock clock;
        auto owned = std::make_unique<ContinuousClockTimers>(nullptr, clock);
        ContinuousClockTimers& timers = *owned;
        LightNotificationCenter center(std::move(owned));
        const auto toast = LightNotification::make(LightNotificationKind::success, "Saved", 4);
        center.show(toast);
        center.cardDidAppear(toast.id, row.reduceMotion);

        // Stops 10 ms short of the delay: 210 ms of 220, or 140 of 150 with reduce motion.
        clock.advance(row.entry - std::chrono::milliseconds(10));
        timers.fireDue();
        EXPECT_FALSE(center.hasDismissalTimer(toast.id)) << "the entry delay has not passed";
        // The rest of the delay passes while the machine sleeps: the monotonic time stands, the delay ends.
        clock.suspend(std::chrono::milliseconds(10));
        timers.fireDue();
        ASSERT_TRUE(center.hasDismissalTimer(toast.id));

        // Nearly all of the toast's time passes asleep: 3990 ms here and 10 ms awake below make
        // exactly 4000. A timer that counted waking time alone would have seen 10 ms and kept the
        // toast.
        clock.suspend(std::chrono::milliseconds(3990));
        timers.fireDue();
        EXPECT_EQ(center.visibleNotifications().size(), 1u) << "4 s have not yet passed";
        clock.advance(std::chrono::milliseconds(10));
        timers.fireDue();
        EXPECT_TRUE(center.visibleNotifications().empty()) << "sleep counted towards the 4 s";
        EXPECT_EQ(timers.pendingCount(), 0u);
    }
}

TEST(LightNotificationCenter, RemoveAllLeavesNoContinuousTimer) {
    platform::FakeClock clock;
    auto owned = std::make_unique<ContinuousClockTimers>(nullptr, clock);
    ContinuousClockTimers& timers = *owned;
    LightNotificationCenter center(std::move(owned));
    const auto first = LightNotification::make(LightNotificationKind::info, "one");
    const auto second = LightNotification::make(LightNotificationKind::info, "two");
    center.show(first);
    center.show(second);
    center.cardDidAppear(first.id);
    clock.advance(std::chrono::milliseconds(220));
    timers.fireDue();
    center.cardDidAppear(second.id);  // still in its entry delay
    // One dismissal timer for the first toast and one entry delay for the second, so clearing is
    // checked against both stages.
    ASSERT_EQ(timers.pendingCount(), 2u);
    center.removeAll();
    EXPECT_EQ(timers.pendingCount(), 0u);
    // Longer than the entry delay and the 4 s together, so a timer left behind would be due by
    // now.
    clock.suspend(std::chrono::seconds(20));
    timers.fireDue();
    EXPECT_FALSE(center.hasDismissalTimer(first.id));
    EXPECT_FALSE(center.hasDismissalTimer(second.id));
}

// Pins the exact strings for each kind; the display name key is itself the Chinese text. The
// comparison is by content, not by pointer.
TEST(LightNotificationKinds, RawValuesSymbolsAndNames) {
    struct Row {
        LightNotificationKind kind;
        const char *raw, *symbol, *name;
    };
    const Row rows[] = {{LightNotificationKind::success, "success", "checkmark.circle", "成功"},
                        {LightNotificationKind::error, "error", "xmark.circle", "错误"},
                        {LightNotificationKind::warning, "warning", "exclamationmark.triangle", "提醒"},
                        {LightNotificationKind::info, "info", "info.circle", "通知"}};
    for (const auto& row : rows) {
        EXPECT_STREQ(light_notification_kind::rawValue(row.kind), row.raw);
        EXPECT_STREQ(light_notification_kind::symbolName(row.kind), row.symbol);
        EXPECT_STREQ(light_notification_kind::displayNameKey(row.kind), row.name);
    }
}

}  // namespace
}  // namespace tessaril

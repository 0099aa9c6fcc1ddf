#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/documents/LightNotificationCenter.hpp"
#include "platform/Clock.hpp"

class QObject;

// Timers on the Qt event loop that count the clock's continuous time (CLOCK_BOOTTIME on the system clock):
// time the machine spends asleep counts towards a toast's delay and duration, as it does for the person
// looking at it. Qt's own timers count only awake time, so one wakes the loop at least once a slice to
// compare the deadlines with the continuous time; a deadline that fell due in a suspend is met soon after
// the resume. Main thread only; the actions run on the event loop of `context`'s thread.
namespace tessaril {

class ContinuousClockTimers final : public LightNotificationTimers {
public:
    static constexpr std::chrono::milliseconds maxTimerSlice{250};

    ContinuousClockTimers(QObject* context, const platform::Clock& clock);
    ~ContinuousClockTimers() override;
    std::unique_ptr<Handle> after(double seconds, std::function<void()> action) override;
    // Runs, in deadline order, every timer whose deadline the continuous time has reached, then waits for
    // the next one (what the event loop's wake-up does).
    void fireDue();  // test seam
    std::size_t pendingCount() const;  // test seam

    struct State;  // shared with the handles, which hold it weakly

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaril

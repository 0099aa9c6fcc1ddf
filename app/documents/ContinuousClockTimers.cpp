/*
 * Keeps a table of deadlines and actions and serves them all with one single-shot QTimer. Adding
 * or cancelling an entry re-arms that timer for the nearest deadline; its timeout runs what is due
 * and arms it again. The table lives in a shared State that handles and the timeout callback reach
 * weakly, so either may outlast the timers object.
 */
#include "app/documents/ContinuousClockTimers.hpp"

#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <map>

namespace tessaril {

struct ContinuousClockTimers::State {
    struct Entry {
        platform::Clock::SteadyTime deadline;
        std::function<void()> action;
    };
    // Held by reference: the clock has to outlive this state.
    const platform::Clock& clock;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t nextID = 0;
    std::unique_ptr<QTimer> wakeUp;

    explicit State(const platform::Clock& clock) : clock(clock) {}
    ~State() {
        // The last owner may go inside the timer's own timeout.
        wakeUp->stop();
        // Deletion is left to the event loop, because a QTimer must not be destroyed while it is
        // emitting its own signal.
        wakeUp.release()->deleteLater();
    }

    // The table is searched afresh after each action, since an action may add or cancel entries.
    // Equal deadlines run in order of creation, the lower id being met first.
    void fireDue() {
        for (;;) {
            const auto now = clock.continuousNow();
            auto due = entries.end();
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (it->second.deadline <= now && (due == entries.end() || it->second.deadline < due->second.deadline))
                    due = it;
            if (due == entries.end()) break;
            // Moved out and erased before the call, so an action that cancels its own handle finds
            // nothing and no iterator is held while the map changes.
            auto action = std::move(due->second.action);
            entries.erase(due);
            action();
        }
        rearm();
    }

    void rearm() {
        if (entries.empty()) {
            wakeUp->stop();
            return;
        }
        auto nearest = entries.begin()->second.deadline;
        for (const auto& [id, entry] : entries) nearest = std::min(nearest, entry.deadline);
        // Rounding up avoids waking just short of the deadline: 0.4 ms left waits 1 ms, not 0.
        // With 600 ms left the waits are about 250, 250 and 100 ms; an overdue deadline gives 0.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(nearest - clock.continuousNow());
        wakeUp->start(static_cast<int>(std::clamp<long long>(remaining.count(), 0, maxTimerSlice.count())));
    }
};

namespace {

class ContinuousHandle final : public LightNotificationTimers::Handle {
public:
    ContinuousHandle(std::weak_ptr<ContinuousClockTimers::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    // Dropping the handle cancels the timer, so the caller must keep it for as long as the action
    // is wanted.
    ~ContinuousHandle() override { cancel(); }
    void cancel() override {
        if (const auto state = state_.lock(); state && state->entries.erase(id_) > 0) state->rearm();
        state_.reset();
    }

private:
    std::weak_ptr<ContinuousClockTimers::State> state_;
    std::uint64_t id_;
};

}  // namespace

ContinuousClockTimers::ContinuousClockTimers(QObject* context, const platform::Clock& clock)
    : state_(std::make_shared<State>(clock)) {
    state_->wakeUp = std::make_unique<QTimer>();
    state_->wakeUp->setSingleShot(true);
    state_->wakeUp->setTimerType(Qt::PreciseTimer);
    if (context) state_->wakeUp->moveToThread(context->thread());
    // A strong capture would form a cycle: the state owns the timer, whose connection would own
    // the state.
    QObject::connect(state_->wakeUp.get(), &QTimer::timeout, state_->wakeUp.get(),
                     [weak = std::weak_ptr<State>(state_)] {
                         if (const auto state = weak.lock()) state->fireDue();
                     });
}

// A running fireDue may still hold the state; emptying the table keeps its loop from starting
// further actions.
ContinuousClockTimers::~ContinuousClockTimers() { state_->entries.clear(); }

std::unique_ptr<LightNotificationTimers::Handle> ContinuousClockTimers::after(double seconds,
                                                                                std::function<void()> action) {
    // A negative delay counts as zero, yet the action still waits for the event loop and never
    // runs inside this call.
    const auto delay = std::chrono::duration_cast<platform::Clock::SteadyTime::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
    const std::uint64_t id = ++state_->nextID;
    state_->entries[id] = State::Entry{state_->clock.continuousNow() + delay, std::move(action)};
    state_->rearm();
    return std::make_unique<ContinuousHandle>(state_, id);
}

void ContinuousClockTimers::fireDue() {
    const auto state = state_;  // an action may release these timers
    state->fireDue();
}

std::size_t ContinuousClockTimers::pendingCount() const { return state_->entries.size(); }

}  // namespace tessaril

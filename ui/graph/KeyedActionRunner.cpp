/*
 * Keeps timed actions in a map and steps them all from one single-shot timer. run and remove
 * change the map and then call reschedule, which picks the next wake-up from what is left; tick
 * ends with the same call, so the timer stops once the map is empty. Callbacks may change the map
 * too, so tick works from a list made beforehand and looks each action up again.
 */
#include "ui/graph/KeyedActionRunner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace tessaril::ui::canvas {

namespace {
double secondsBetween(platform::Clock::SteadyTime from, platform::Clock::SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}
}  // namespace

KeyedActionRunner::KeyedActionRunner(const platform::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &KeyedActionRunner::tick);
}

void KeyedActionRunner::run(const std::string& key, double duration, Frame frame, std::function<void()> done) {
    // The new serial lets tick tell a replacement from the action it listed under the same key. A
    // negative duration becomes 0 and ends on the next tick.
    actions_[key] = Action{clock_.steadyNow(), std::max(duration, 0.0), std::move(frame), std::move(done), ++serial_};
    reschedule();
}

void KeyedActionRunner::after(const std::string& key, double delay, std::function<void()> done) {
    run(key, delay, {}, std::move(done));
}

void KeyedActionRunner::remove(const std::string& key) {
    actions_.erase(key);
    reschedule();
}

void KeyedActionRunner::tick() {
    const auto now = clock_.steadyNow();
    // Actions started or replaced by a frame or completion wait for the next tick.
    std::vector<std::pair<std::string, std::uint64_t>> due;
    for (const auto& [key, action] : actions_) due.emplace_back(key, action.serial);
    for (const auto& [key, serial] : due) {
        auto found = actions_.find(key);
        if (found == actions_.end() || found->second.serial != serial) continue;
        const double elapsed = std::clamp(secondsBetween(found->second.start, now), 0.0, found->second.duration);
        const bool ended = elapsed >= found->second.duration;
        if (!ended) {
            if (found->second.frame) {
                Frame frame = found->second.frame;  // the frame may replace its own action
                frame(elapsed);
            }
            continue;
        }
        // Taken out of the map before the callbacks, so an action that done starts under the same
        // key stays.
        Action action = std::move(found->second);
        actions_.erase(found);
        if (action.frame) action.frame(action.duration);
        if (action.done) action.done();
    }
    reschedule();
}

void KeyedActionRunner::reschedule() {
    if (actions_.empty()) {
        timer_.stop();
        return;
    }
    const auto now = clock_.steadyNow();
    // The longest sleep is an hour: a two-hour wait wakes halfway, finds nothing ended and is
    // scheduled again.
    double wait = 3600;
    for (const auto& [key, action] : actions_) {
        if (action.frame) {
            wait = 1.0 / 60.0;
            break;
        }
        wait = std::min(wait, std::max(action.duration - secondsBetween(action.start, now), 0.0));
    }
    // Rounding up avoids waking just before the deadline: 1/60 s becomes 17 ms.
    timer_.start(static_cast<int>(std::ceil(wait * 1000)));
}

}  // namespace tessaril::ui::canvas

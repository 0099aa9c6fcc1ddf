#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <string>

#include "platform/Clock.hpp"

// Timed actions under keys, as the graph's animations need them: starting an action under a key replaces
// the one running there (without its completion). Time comes from a platform::Clock; a timer ticks at
// 60 Hz only while some action animates, and wakes once at the next deadline while only waits are pending.
// Main thread only.
namespace tessaril::ui::canvas {

class KeyedActionRunner final : public QObject {
    Q_OBJECT
public:
    // `elapsed` in seconds, clamped to 0…duration; the last frame always gets the whole duration.
    using Frame = std::function<void(double elapsed)>;

    explicit KeyedActionRunner(const platform::Clock& clock, QObject* parent = nullptr);

    // An animated action: `frame` on every tick, then `done`.
    void run(const std::string& key, double duration, Frame frame, std::function<void()> done = {});
    // A wait: only `done`, once `delay` has passed.
    void after(const std::string& key, double delay, std::function<void()> done);
    bool has(const std::string& key) const { return actions_.count(key) > 0; }
    // Drops the action without its last frame or completion.
    void remove(const std::string& key);
    // Steps every action to the clock's time (the timer calls it; tests may call it after moving a clock).
    void tick();
    bool isTicking() const { return timer_.isActive(); }  // test seam
    std::size_t count() const { return actions_.size(); }

private:
    struct Action {
        platform::Clock::SteadyTime start;
        double duration = 0;
        Frame frame;
        std::function<void()> done;
        std::uint64_t serial = 0;
    };
    void reschedule();

    const platform::Clock& clock_;
    std::map<std::string, Action> actions_;
    QTimer timer_;
    std::uint64_t serial_ = 0;
};

}  // namespace tessaril::ui::canvas

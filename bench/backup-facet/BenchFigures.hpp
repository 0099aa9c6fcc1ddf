#pragma once

// Small helpers shared by the backup facet's and the share views' benchmarks: wall-clock seconds, order
// statistics, the main-thread stall probe and sha256sum as a reference.

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.hpp"

namespace tessaril::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

// Runs the main thread's event loop (never QTest::qWait, which sleeps 10 ms between rounds of events) until
// `condition` holds or `timeout` passes; returns whether it holds.
template <typename Condition>
bool runEventLoopUntil(Condition condition, std::chrono::milliseconds timeout) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    const auto deadline = Clock::now() + timeout;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition() || Clock::now() > deadline) loop.quit();
    });
    poll.start();
    loop.exec();
    return condition();
}

// Ticks on the main thread every `interval` and keeps the gaps between ticks: a gap well above the interval
// is time the main thread spent on something else (a publish, a repaint, a blocking call).
class MainThreadProbe {
public:
    explicit MainThreadProbe(std::chrono::milliseconds interval) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(interval);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (last_) gaps_.push_back(std::chrono::duration<double, std::milli>(now - *last_).count());
            last_ = now;
        });
    }
    void start() {
        gaps_.clear();
        last_.reset();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    const std::vector<double>& gaps() const { return gaps_; }
    int gapsAbove(double milliseconds) const {
        return static_cast<int>(std::count_if(gaps_.begin(), gaps_.end(), [&](double gap) { return gap > milliseconds; }));
    }

private:
    QTimer timer_;
    std::optional<Clock::time_point> last_;
    std::vector<double> gaps_;
};

// The best wall time in seconds of `rounds` runs of sha256sum over `files`, the page cache as the caller left it.
inline double sha256sumSeconds(const std::vector<std::string>& files, int rounds) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> arguments{"sha256sum"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        const auto start = Clock::now();
        const auto result = platform::runProcess(arguments);
        const double seconds = secondsSince(start);
        if (!result.succeeded()) std::fprintf(stderr, "sha256sum failed: %s\n", result.standardError.c_str());
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

}  // namespace tessaril::bench

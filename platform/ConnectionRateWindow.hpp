#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace tessaril::platform {

// The connections a server accepted in the last minute, per peer address and in all, and whether one more
// may come in. Each address may take `perAddress` a minute and all of them together `total`. An address's
// first `floor` connections may use the whole budget; the ones beyond come from a shared part that stops
// `reserve` short of the total, so a flood from a few addresses always leaves room for a new device's
// first connections (about reserve / floor of them at once) instead of locking everyone else out.
struct ConnectionRateLimits {
    std::size_t total = 0;
    std::size_t perAddress = 0;
    std::size_t floor = 0;
    std::size_t reserve = 0;
};

template <class Time>
class ConnectionRateWindow {
public:
    explicit ConnectionRateWindow(ConnectionRateLimits limits) : limits_(limits) {}

    // Drops the acceptances 60 s or more before `now`, and the addresses left without any.
    void forgetBefore(Time now) {
        const auto old = [&](const Time& time) { return now - time >= std::chrono::seconds(60); };
        while (!all_.empty() && old(all_.front())) all_.pop_front();
        for (auto it = byAddress_.begin(); it != byAddress_.end();) {
            auto& times = it->second;
            while (!times.empty() && old(times.front())) times.pop_front();
            it = times.empty() ? byAddress_.erase(it) : std::next(it);
        }
    }

    // Whether a connection from `address` fits the current window (call forgetBefore first).
    bool admits(const std::string& address) const {
        if (all_.size() >= limits_.total) return false;
        const std::size_t used = count(address);
        if (used >= limits_.perAddress) return false;
        if (used < limits_.floor) return true;
        return all_.size() + limits_.reserve < limits_.total;
    }

    void record(const std::string& address, Time now) {
        byAddress_[address].push_back(now);
        all_.push_back(now);
    }

    std::size_t count(const std::string& address) const {
        const auto it = byAddress_.find(address);
        return it == byAddress_.end() ? 0 : it->second.size();
    }
    std::size_t total() const { return all_.size(); }
    std::size_t addresses() const { return byAddress_.size(); }
    bool knows(const std::string& address) const { return byAddress_.count(address) != 0; }

private:
    ConnectionRateLimits limits_;
    std::map<std::string, std::deque<Time>> byAddress_;
    std::deque<Time> all_;
};

}  // namespace tessaril::platform

#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace tessaril::platform {

// The connections a server accepted in the last minute, per peer address and in all, and whether one more
// may come in. Each address may take `perAddress` a minute and all of them together `total`. The minute is
// split in two: a shared part of `total - reserve` that every address draws on while it has room, and a
// reserve of `reserve` kept for newcomers, addresses that came in while the shared part was spent; each
// newcomer may take `floor` from the reserve in the window and stays a newcomer until the window forgets
// it. However many addresses a flood comes from, the ones that spent the shared part never reach the
// reserve, so a device that starts during the flood still gets its first connections instead of being
// locked out for the rest of the minute. The reserve holds reserve / floor newcomers a minute: addresses
// that join the flood only after the shared part is spent count as newcomers too, and past that many a
// device waits for the window to move on. A hard total cannot tell such an address from a new device.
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
        const auto old = [&](const Acceptance& acceptance) { return now - acceptance.time >= std::chrono::seconds(60); };
        while (!all_.empty() && old(all_.front())) {
            --(all_.front().fromReserve ? reserveUsed_ : sharedUsed_);
            all_.pop_front();
        }
        for (auto it = byAddress_.begin(); it != byAddress_.end();) {
            auto& address = it->second;
            while (!address.times.empty() && old(address.times.front())) {
                if (address.times.front().fromReserve) --address.fromReserve;
                address.times.pop_front();
            }
            it = address.times.empty() ? byAddress_.erase(it) : std::next(it);
        }
    }

    // Whether a connection from `address` fits the current window (call forgetBefore first).
    bool admits(const std::string& address) const {
        if (all_.size() >= limits_.total) return false;
        if (count(address) >= limits_.perAddress) return false;
        if (sharedHasRoom()) return true;
        return reserveAdmits(address);
    }

    // Records an acceptance, from the shared part while it has room and from the reserve after that.
    void record(const std::string& address, Time now) {
        const bool fromReserve = !sharedHasRoom();
        auto [it, created] = byAddress_.try_emplace(address);
        auto& entry = it->second;
        if (created) entry.newcomer = fromReserve;
        entry.times.push_back({now, fromReserve});
        all_.push_back({now, fromReserve});
        if (fromReserve) ++entry.fromReserve;
        ++(fromReserve ? reserveUsed_ : sharedUsed_);
    }

    std::size_t count(const std::string& address) const {
        const auto it = byAddress_.find(address);
        return it == byAddress_.end() ? 0 : it->second.times.size();
    }
    std::size_t total() const { return all_.size(); }
    std::size_t addresses() const { return byAddress_.size(); }
    bool knows(const std::string& address) const { return byAddress_.count(address) != 0; }

private:
    struct Acceptance {
        Time time;
        bool fromReserve = false;
    };
    struct Address {
        std::deque<Acceptance> times;
        std::size_t fromReserve = 0;
        bool newcomer = false;  // came in while the shared part was spent
    };

    bool sharedHasRoom() const { return sharedUsed_ + limits_.reserve < limits_.total; }

    bool reserveAdmits(const std::string& address) const {
        if (reserveUsed_ >= limits_.reserve) return false;
        const auto it = byAddress_.find(address);
        if (it == byAddress_.end()) return limits_.floor > 0;
        return it->second.newcomer && it->second.fromReserve < limits_.floor;
    }

    ConnectionRateLimits limits_;
    std::map<std::string, Address> byAddress_;
    std::deque<Acceptance> all_;
    std::size_t sharedUsed_ = 0;
    std::size_t reserveUsed_ = 0;
};

}  // namespace tessaril::platform

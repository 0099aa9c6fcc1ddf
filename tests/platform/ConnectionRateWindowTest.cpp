#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ConnectionRateWindow.hpp"

namespace tessaril::platform {
namespace {

using Time = std::chrono::steady_clock::time_point;
constexpr ConnectionRateLimits limits{600, 120, 60, 120};

// Offers connections from `address` until one is refused; returns how many were taken.
std::size_t flood(ConnectionRateWindow<Time>& window, const std::string& address, Time now) {
    std::size_t taken = 0;
    while (taken <= limits.total && window.admits(address)) {
        window.record(address, now);
        ++taken;
    }
    return taken;
}

TEST(ConnectionRateWindow, SharesTheMinuteBetweenFloodsAndNewcomers) {
    struct Case {
        const char* name;
        std::vector<std::string> floods;      // one after the other, each until refused
        std::vector<std::size_t> expected;    // connections each one got
    };
    const std::vector<Case> cases = {
        {"one address alone keeps its own limit", {"a"}, {120}},
        {"four floods fit side by side", {"a", "b", "c", "d"}, {120, 120, 120, 120}},
        {"a fifth flood gets the first part of its share", {"a", "b", "c", "d", "e"}, {120, 120, 120, 120, 60}},
        {"a newcomer after five floods", {"a", "b", "c", "d", "e", "f"}, {120, 120, 120, 120, 60, 60}},
        {"the total still ends at the cap", {"a", "b", "c", "d", "e", "f", "g"}, {120, 120, 120, 120, 60, 60, 0}},
    };
    const Time start{};
    for (const auto& c : cases) {
        ConnectionRateWindow<Time> window(limits);
        std::vector<std::size_t> got;
        for (const auto& address : c.floods) got.push_back(flood(window, address, start));
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_LE(window.total(), limits.total) << c.name;
    }
}

TEST(ConnectionRateWindow, InterleavedFloodsLeaveTheReserveToANewAddress) {
    ConnectionRateWindow<Time> window(limits);
    const Time start{};
    const std::vector<std::string> floods = {"a", "b", "c", "d", "e"};
    for (bool any = true; any;) {
        any = false;
        for (const auto& address : floods) {
            if (!window.admits(address)) continue;
            window.record(address, start);
            any = true;
        }
    }
    EXPECT_EQ(window.total(), 480u);
    for (const auto& address : floods) EXPECT_EQ(window.count(address), 96u) << address;
    EXPECT_EQ(flood(window, "newcomer", start), 60u);
    EXPECT_EQ(flood(window, "second", start), 60u);
    EXPECT_EQ(window.total(), 600u);
}

TEST(ConnectionRateWindow, ConnectionsLeaveTheWindowAfterSixtySeconds) {
    ConnectionRateWindow<Time> window(limits);
    const Time start{};
    EXPECT_EQ(flood(window, "a", start), 120u);
    window.record("b", start + std::chrono::seconds(30));
    window.forgetBefore(start + std::chrono::milliseconds(59'999));
    EXPECT_FALSE(window.admits("a"));
    window.forgetBefore(start + std::chrono::seconds(60));
    EXPECT_EQ(window.count("a"), 0u);
    EXPECT_FALSE(window.knows("a"));
    EXPECT_EQ(window.addresses(), 1u);
    EXPECT_EQ(window.total(), 1u);
    EXPECT_TRUE(window.admits("a"));
}

}  // namespace
}  // namespace tessaril::platform

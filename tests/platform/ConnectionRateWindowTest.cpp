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

// Addresses 10.0.0.1 to 10.0.0.<count>, as many devices on one subnet.
std::vector<std::string> syntheticAddresses(std::size_t count) {
    std::vector<std::string> addresses;
    for (std::size_t i = 1; i <= count; ++i)
        addresses.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return addresses;
}

// Every address of `floods` offers one connection in turn, until none is taken; returns how many were.
std::size_t floodTogether(ConnectionRateWindow<Time>& window, const std::vector<std::string>& floods, Time now) {
    std::size_t taken = 0;
    for (bool any = true; any;) {
        any = false;
        for (const auto& address : floods) {
            if (!window.admits(address)) continue;
            window.record(address, now);
            ++taken;
            any = true;
        }
    }
    return taken;
}

// Offers connections from `address` until one is refused or `most` were taken; returns how many were.
std::size_t offer(ConnectionRateWindow<Time>& window, const std::string& address, Time now, std::size_t most) {
    std::size_t taken = 0;
    while (taken < most && window.admits(address)) {
        window.record(address, now);
        ++taken;
    }
    return taken;
}

// However many addresses flood, they spend only the shared part: a device that comes in afterwards gets its
// first connections, for the share server's and the phone server's numbers alike.
TEST(ConnectionRateWindow, TwoHundredFloodingAddressesLeaveTheReserveToNewcomers) {
    struct Server {
        const char* name;
        ConnectionRateLimits limits;
    };
    const Server servers[] = {{"share", {600, 120, 60, 120}}, {"phone", {4096, 1024, 512, 1024}}};
    const Time start{};
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        const ConnectionRateLimits& limits = server.limits;
        ConnectionRateWindow<Time> window(limits);
        const auto floods = syntheticAddresses(200);
        EXPECT_EQ(floodTogether(window, floods, start), limits.total - limits.reserve);
        for (const auto& address : floods) EXPECT_FALSE(window.admits(address)) << address;
        // reserve / floor newcomers each get their floor; the next one finds the minute spent.
        for (std::size_t i = 0; i < limits.reserve / limits.floor; ++i)
            EXPECT_EQ(offer(window, "192.168.1." + std::to_string(i + 1), start, limits.total), limits.floor) << i;
        EXPECT_EQ(offer(window, "192.168.1.250", start, limits.total), 0u);
        EXPECT_EQ(window.total(), limits.total);
    }
}

// A flood that goes on minute after minute: the newcomer that came in during it stays one, even when it
// catches room in the shared part as the flood's old connections leave the window.
TEST(ConnectionRateWindow, ANewcomerKeepsItsReserveWhileTheFloodGoesOn) {
    ConnectionRateWindow<Time> window(limits);
    const Time start{};
    const auto floods = syntheticAddresses(200);
    floodTogether(window, floods, start);
    const std::string device = "192.168.1.1";
    EXPECT_EQ(offer(window, device, start + std::chrono::seconds(1), 30), 30u);

    // A minute on, the flood's connections have left the window and it spends the shared part again, the
    // device taking its turn with every address.
    window.forgetBefore(start + std::chrono::seconds(60));
    EXPECT_EQ(window.total(), 30u);
    auto everyone = floods;
    everyone.push_back(device);
    floodTogether(window, everyone, start + std::chrono::seconds(60));
    const std::size_t afterFlood = window.count(device);
    EXPECT_GT(afterFlood, 30u + 30u) << "the device drew on the shared part and then on the rest of its reserve";
    for (const auto& address : floods) EXPECT_FALSE(window.admits(address)) << address;
    EXPECT_FALSE(window.admits(device));

    // Its first connections leave the window a second later: it may take as many from the reserve again.
    window.forgetBefore(start + std::chrono::seconds(61));
    EXPECT_EQ(offer(window, device, start + std::chrono::seconds(61), limits.total), 30u);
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

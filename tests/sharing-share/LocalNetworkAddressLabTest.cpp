// The listening address and the subnet test against real interfaces in a network namespace this test makes
// (root only): an interface that is up but has no carrier, loopback, an interface of another kind, one left
// out of the available set, two qualifying interfaces in the system's order, and a /16 beside a /24.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sharing/share/LocalNetworkAddress.hpp"
#include "tests/sharing-share/NetworkLab.hpp"

namespace tessaril::test {
namespace {

// One namespace holding, in this order: a veth end that is up while its peer is down (up, not running),
// with 192.168.50.1/24; three veth ends whose peers are up (running): 192.168.60.20/24, 10.0.0.5/8 and
// 192.168.1.20/16.
class AddressLab {
public:
    AddressLab() {
        static std::atomic<int> counter{0};
        const std::string base = "ta" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter++);
        ns = base;
        down = base + "v";
        first = base + "d";
        second = base + "e";
        wide = base + "w";
        const auto in = [&](const std::string& command) { return NetworkLab::run("ip -n " + ns + " " + command); };
        // A running link: a veth pair with both ends up, the address on the first end.
        const auto running = [&](const std::string& name, const std::string& address) {
            return in("link add " + name + " type veth peer name " + name + "p") && in("addr add " + address + " dev " + name) &&
                   in("link set " + name + "p up") && in("link set " + name + " up");
        };
        ok_ = NetworkLab::run("ip netns add " + ns) && in("link set lo up") &&
              in("link add " + down + " type veth peer name " + down + "p") && in("addr add 192.168.50.1/24 dev " + down) &&
              in("link set " + down + " up") && running(first, "192.168.60.20/24") && running(second, "10.0.0.5/8") &&
              running(wide, "192.168.1.20/16");
    }
    ~AddressLab() { NetworkLab::run("ip netns del " + ns); }
    AddressLab(const AddressLab&) = delete;
    AddressLab& operator=(const AddressLab&) = delete;
    bool ready() const { return ok_; }

    std::string ns, down, first, second, wide;

private:
    bool ok_ = false;
};

// Runs `body` on a thread that has entered the namespace.
void runInNamespace(const std::string& ns, const std::function<void()>& body) { NetworkLab::runIn(ns, body); }

std::string describe(const std::optional<sharing::LANAddress>& chosen) {
    return chosen ? chosen->address + " on " + chosen->interfaceName : "none";
}

TEST(LocalNetworkAddressLab, TheFirstRunningPrivateAddressOfAnAvailableLANInterfaceIsChosen) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    AddressLab lab;
    ASSERT_TRUE(lab.ready()) << "could not create the test namespace";
    // The lab's links are Ethernet, but for the one named `other`; loopback is called Ethernet too, so that
    // only its loopback flag keeps it out.
    const auto classifier = [&](const std::string& other) {
        return [&, other](const std::string& name) {
            if (name == other) return sharing::LANInterfaceKind::other;
            return name == "lo" || name == lab.down || name == lab.first || name == lab.second || name == lab.wide
                       ? sharing::LANInterfaceKind::ethernet
                       : sharing::LANInterfaceKind::other;
        };
    };
    struct Case {
        const char* what;
        std::set<std::string> available;
        std::string other;  // an interface of another kind
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"up but not running is skipped; the first of two qualifying in the system's order wins",
         {lab.down, lab.first, lab.second}, "", "192.168.60.20 on " + lab.first},
        {"the set's own order does not matter", {lab.second, lab.first}, "", "192.168.60.20 on " + lab.first},
        {"a qualifying interface missing from the available set is skipped", {lab.second}, "", "10.0.0.5 on " + lab.second},
        {"an interface of another kind is skipped", {lab.first, lab.second}, lab.first, "10.0.0.5 on " + lab.second},
        {"up but not running alone", {lab.down}, "", "none"},
        {"loopback", {"lo"}, "", "none"},
        {"an empty available set", {}, "", "none"},
    };
    runInNamespace(lab.ns, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(describe(sharing::preferredLANAddress(c.available, classifier(c.other))), c.chosen);
        }
        // The monitor's set of available names holds the running links only.
        const auto available = sharing::availableInterfaceNames();
        EXPECT_FALSE(available.count(lab.down));
        EXPECT_TRUE(available.count(lab.first));
    });
}

TEST(LocalNetworkAddressLab, TheSubnetIsTheNetmaskOfTheInterfaceHoldingTheLocalAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    AddressLab lab;
    ASSERT_TRUE(lab.ready()) << "could not create the test namespace";
    struct Case {
        const char* local;
        const char* peer;
        bool same;
    };
    const std::vector<Case> cases = {
        {"192.168.60.20", "192.168.60.77", true},   // 255.255.255.0
        {"192.168.60.20", "192.168.61.5", false},
        {"192.168.1.20", "192.168.1.77", true},     // 255.255.0.0
        {"192.168.1.20", "192.168.2.5", true},
        {"192.168.1.20", "192.169.2.5", false},
        {"10.0.0.5", "10.200.3.4", true},           // 255.0.0.0
        {"192.168.50.1", "192.168.50.9", true},     // up or running is not asked here
        {"192.168.70.1", "192.168.70.2", false},    // no interface holds the local address
        {"192.168.60.20", "fe80::1", false},
        {"192.168.60.20", "192.168.60", false},
        {"192.168.60.20", "192.168.60.256", false},
        {"192.168.60.20", "192.168..7", false},
    };
    runInNamespace(lab.ns, [&] {
        for (const auto& c : cases)
            EXPECT_EQ(sharing::isSameLocalSubnet(c.local, c.peer), c.same) << c.local << " / " << c.peer;
    });
}

}  // namespace
}  // namespace tessaril::test

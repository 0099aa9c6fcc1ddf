#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The private IPv4 address of a Wi-Fi or Ethernet interface on which the local-network servers listen,
// and the test whether a peer lies on that address's subnet.
//
// Each call reads the interface list afresh (getifaddrs) and keeps no state: safe on any thread. The
// answers are those of the calling thread's network namespace.
namespace tessaril::sharing {

enum class LANInterfaceKind { wifi, ethernet, other };

// Decides the kind of an interface by name. The default reads sysfs: a "wireless" or "phy80211" entry
// makes Wi-Fi; an Ethernet-type link (type 1) backed by a device makes Ethernet; anything else (loopback,
// bridges, tunnels, veth pairs) is neither. Tests inject their own to mark a veth as Ethernet.
using LANInterfaceClassifier = std::function<LANInterfaceKind(const std::string& interfaceName)>;
LANInterfaceKind sysfsInterfaceKind(const std::string& interfaceName);

struct LANAddress {
    std::string address;        // dotted quad
    std::string interfaceName;  // such as eth0 or wlan0
    bool operator==(const LANAddress&) const = default;
};

// The names of all interfaces the classifier calls Wi-Fi or Ethernet.
std::set<std::string> lanInterfaceNames(const LANInterfaceClassifier& classifier = sysfsInterfaceKind);
// The names of the interfaces that are up and running: the "available" set of the current network path.
std::set<std::string> availableInterfaceNames();
// The first IPv4 address, in the system's order, of an up, running, non-loopback Wi-Fi or Ethernet
// interface whose name is in `available`, in 10/8, 172.16/12 or 192.168/16. An empty set gives nothing.
std::optional<LANAddress> preferredLANAddress(const std::set<std::string>& available,
                                              const LANInterfaceClassifier& classifier = sysfsInterfaceKind);
// The prefix test of the listening address: "10.", "192.168." or "172." followed by 16 to 31 and a dot.
bool hasPrivatePrefix(std::string_view text);
// Whether the peer lies in the subnet of the local interface that holds exactly `local`.
bool isSameLocalSubnet(std::string_view local, std::string_view peer);
// The numeric host text of an IPv4 socket address; nothing for other families or on failure.
std::optional<std::string> numericHostString(const struct sockaddr* address);
// Exactly four dot-separated decimal parts (optional sign) each 0 to 255.
std::optional<std::array<std::uint8_t, 4>> ipv4Octets(std::string_view text);
// Four parts of one or more digits, each 0 to 255, in 10/8, 172.16/12 or 192.168/16 (the admission test).
bool isPrivateIPv4(std::string_view text);

}  // namespace tessaril::sharing

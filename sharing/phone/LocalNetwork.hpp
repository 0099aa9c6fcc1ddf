#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share/LocalNetworkAddress.hpp"

// The phone import server's view of the local network, over the shared address helpers of
// sharing/share/LocalNetworkAddress.hpp (getifaddrs of the calling thread's network namespace).
//
// Wi-Fi and Ethernet interfaces are those the kernel reports as wireless or as Ethernet devices backed by
// hardware, the same rule the share web server follows. Thread-safe.
namespace tessaril {

// Dotted-quad text of 10/8, 172.16/12 or 192.168/16 (pieces that are not numbers 0-255 are skipped; exactly
// four numbers must remain). IPv6 texts, host names, 100.64/10, 169.254/16 and 127/8 are not private.
bool isPrivateIPv4Address(std::string_view text);

// Names of the interfaces that are up (the "available interfaces" of the current network path).
std::set<std::string> availableInterfaceNames();

// Whether the kernel reports the interface as Wi-Fi or Ethernet (see above).
bool isWiFiOrEthernetInterface(const std::string& name);

// The first IPv4 address of an interface that is up, running, not loopback, Wi-Fi or Ethernet as `kind`
// says, among `interfaceNames`, and private (10., 192.168., 172.16-31.): (address text, interface name).
// No fallback.
std::optional<std::pair<std::string, std::string>> preferredLANAddress(
    const std::set<std::string>& interfaceNames,
    const sharing::LANInterfaceClassifier& kind = sharing::sysfsInterfaceKind);

// True when both are dotted-quad IPv4 texts, a local interface carries `servedAddress`, and the two agree
// in every bit of that interface's netmask.
bool isSameLocalSubnet(std::string_view servedAddress, std::string_view peerAddress);

}  // namespace tessaril

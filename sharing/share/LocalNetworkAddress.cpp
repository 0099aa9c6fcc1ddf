/*
 * Walks the system's interface list to pick a private IPv4 address to listen on and to compare a
 * peer with it. The choice passes three filters: the interface kind from the classifier, the up
 * and running flags with the caller's set of names, and a prefix test on the address. Addresses
 * and netmasks travel between the functions as dotted text and become four octets only where bits
 * are compared. A failed system call or malformed text ends as an empty result, false or an empty
 * set.
 */
#include "sharing/share/LocalNetworkAddress.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace tessaril::sharing {
namespace {

// Owns one getifaddrs list. A failed call leaves head null, so loops over it run zero times.
// Copying is deleted because two owners would free the same list twice.
struct InterfaceList {
    ifaddrs* head = nullptr;
    InterfaceList() {
        if (::getifaddrs(&head) != 0) head = nullptr;
    }
    ~InterfaceList() {
        if (head) ::freeifaddrs(head);
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
};

// The bound of 100000 is tested after each digit, so value never exceeds 1000009 and cannot
// overflow, however long the input. Leading zeros are accepted: "010" gives 10. A lone sign gives
// nothing.
std::optional<long> parseDecimal(std::string_view part, bool allowSign) {
    if (part.empty()) return std::nullopt;
    std::size_t index = 0;
    bool negative = false;
    if (allowSign && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        index = 1;
    }
    if (index == part.size()) return std::nullopt;
    long value = 0;
    for (; index < part.size(); ++index) {
        char c = part[index];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 100000) return std::nullopt;
    }
    return negative ? -value : value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and parseDecimal then rejects the empty
// one. The parts are views into text and must not outlive it.
std::vector<std::string_view> splitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

bool hasPrivatePrefix(std::string_view text) {
    if (text.starts_with("10.") || text.starts_with("192.168.")) return true;
    if (!text.starts_with("172.") || text.size() < 7 || text[6] != '.') return false;
    const char tens = text[4], units = text[5];
    return (tens == '1' && units >= '6' && units <= '9') || (tens == '2' && units >= '0' && units <= '9') ||
           (tens == '3' && (units == '0' || units == '1'));
}

LANInterfaceKind sysfsInterfaceKind(const std::string& interfaceName) {
    // The name becomes one path component, so names that would lead out of /sys/class/net are
    // turned away first.
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName == "." ||
        interfaceName == "..")
        return LANInterfaceKind::other;
    const std::filesystem::path base = std::filesystem::path("/sys/class/net") / interfaceName;
    std::error_code error;
    // Wireless is tested before the link type because Wi-Fi interfaces commonly report type 1 too
    // and would otherwise count as Ethernet.
    if (std::filesystem::exists(base / "wireless", error) || std::filesystem::exists(base / "phy80211", error))
        return LANInterfaceKind::wifi;
    std::ifstream typeFile(base / "type");
    int type = -1;
    if (!(typeFile >> type) || type != 1) return LANInterfaceKind::other;
    if (!std::filesystem::exists(base / "device", error)) return LANInterfaceKind::other;
    return LANInterfaceKind::ethernet;
}

std::set<std::string> lanInterfaceNames(const LANInterfaceClassifier& classifier) {
    std::set<std::string> names;
    InterfaceList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        const std::string name = entry->ifa_name;
        // The list holds an entry per address, so a name can recur. This skips only names already
        // accepted; a rejected name is classified again.
        if (names.count(name)) continue;
        auto kind = classifier ? classifier(name) : LANInterfaceKind::other;
        if (kind == LANInterfaceKind::wifi || kind == LANInterfaceKind::ethernet) names.insert(name);
    }
    return names;
}

std::set<std::string> availableInterfaceNames() {
    std::set<std::string> names;
    InterfaceList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)) names.insert(entry->ifa_name);
    }
    return names;
}

std::optional<LANAddress> preferredLANAddress(const std::set<std::string>& available,
                                              const LANInterfaceClassifier& classifier) {
    const auto lanNames = lanInterfaceNames(classifier);
    InterfaceList list;
    if (!list.head) return std::nullopt;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        // The mask includes IFF_LOOPBACK but the expected value does not, so one comparison
        // demands up and running and excludes loopback.
        if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
        const std::string name = entry->ifa_name;
        if (!lanNames.count(name) || !available.count(name)) continue;
        auto text = numericHostString(entry->ifa_addr);
        if (!text) continue;
        if (hasPrivatePrefix(*text)) return LANAddress{*text, name};
    }
    return std::nullopt;
}

bool isSameLocalSubnet(std::string_view local, std::string_view peer) {
    auto localOctets = ipv4Octets(local);
    auto peerOctets = ipv4Octets(peer);
    if (!localOctets || !peerOctets) return false;
    InterfaceList list;
    if (!list.head) return false;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask) continue;
        if (entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask->sa_family != AF_INET) continue;
        auto address = numericHostString(entry->ifa_addr);
        if (!address || *address != local) continue;
        auto maskText = numericHostString(entry->ifa_netmask);
        if (!maskText) continue;
        auto mask = ipv4Octets(*maskText);
        if (!mask) continue;
        for (int i = 0; i < 4; ++i)
            if (((*mask)[i] & ((*localOctets)[i] ^ (*peerOctets)[i])) != 0) return false;
        return true;
    }
    return false;
}

std::optional<std::string> numericHostString(const struct sockaddr* address) {
    // The family must be checked first, since the call below is given the length of a sockaddr_in.
    if (!address || address->sa_family != AF_INET) return std::nullopt;
    char buffer[1025] = {};
    if (::getnameinfo(address, sizeof(sockaddr_in), buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::nullopt;
    return std::string(buffer);
}

std::optional<std::array<std::uint8_t, 4>> ipv4Octets(std::string_view text) {
    auto parts = splitDots(text);
    if (parts.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        // Signs are allowed here, so "+5" is 5 and "-0" is 0, while "-1" fails the range test.
        // isPrivateIPv4 refuses any sign.
        auto value = parseDecimal(parts[static_cast<std::size_t>(i)], true);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*value);
    }
    return octets;
}

bool isPrivateIPv4(std::string_view text) {
    auto parts = splitDots(text);
    if (parts.size() != 4) return false;
    long values[4];
    for (int i = 0; i < 4; ++i) {
        auto value = parseDecimal(parts[static_cast<std::size_t>(i)], false);
        if (!value || *value > 255) return false;
        values[i] = *value;
    }
    return values[0] == 10 || (values[0] == 172 && values[1] >= 16 && values[1] <= 31) ||
           (values[0] == 192 && values[1] == 168);
}

}  // namespace tessaril::sharing

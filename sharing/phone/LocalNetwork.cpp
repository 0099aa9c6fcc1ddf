#include "sharing/phone/LocalNetwork.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <regex>

#include "platform/SettingsStore.hpp"

namespace tessaril {
namespace {

struct InterfaceList {
    ifaddrs* head = nullptr;
    InterfaceList() {
        if (::getifaddrs(&head) != 0) head = nullptr;
    }
    ~InterfaceList() {
        if (head) ::freeifaddrs(head);
    }
};

std::optional<in_addr> parseDottedQuad(std::string_view text) {
    // inet_pton accepts exactly four decimal numbers without leading zeros beyond the digits themselves.
    const std::string copy(text);
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string dottedQuad(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good() || ::access(path.c_str(), F_OK) == 0; }

std::set<std::string> extraEthernetNames() {
    std::set<std::string> names;
    const auto value = platform::SettingsStore::standard()->value(ethernetInterfacesSettingKey);
    if (value && value->is_array()) {
        for (const auto& element : *value)
            if (element.is_string()) names.insert(element.get<std::string>());
    }
    return names;
}

}  // namespace

bool isPrivateIPv4Address(std::string_view text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) {
            int value = 0;
            const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (error == std::errc() && end == piece.data() + piece.size() && value >= 0 && value <= 255) numbers.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 4) return false;
    return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
           (numbers[0] == 192 && numbers[1] == 168);
}

std::set<std::string> availableInterfaceNames() {
    std::set<std::string> names;
    InterfaceList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && (entry->ifa_flags & IFF_UP)) names.insert(entry->ifa_name);
    }
    return names;
}

bool isWiFiOrEthernetInterface(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    if (extraEthernetNames().count(name)) return true;
    const std::string base = "/sys/class/net/" + name;
    if (fileExists(base + "/wireless") || fileExists(base + "/phy80211")) return true;
    std::ifstream type(base + "/type");
    int kind = 0;
    return (type >> kind) && kind == 1 && fileExists(base + "/device");
}

std::optional<std::pair<std::string, std::string>> preferredLANAddress(const std::set<std::string>& interfaceNames) {
    static const std::regex range172(R"(^172\.(1[6-9]|2[0-9]|3[01])\.)");
    InterfaceList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        const std::string name = entry->ifa_name;
        if (!interfaceNames.count(name) || !isWiFiOrEthernetInterface(name)) continue;
        const std::string text = dottedQuad(entry->ifa_addr);
        if (text.rfind("10.", 0) == 0 || text.rfind("192.168.", 0) == 0 || std::regex_search(text, range172)) {
            return std::make_pair(text, name);
        }
    }
    return std::nullopt;
}

bool isSameLocalSubnet(std::string_view servedAddress, std::string_view peerAddress) {
    const auto served = parseDottedQuad(servedAddress);
    const auto peer = parseDottedQuad(peerAddress);
    if (!served || !peer) return false;
    InterfaceList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
        const auto& local = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (local.s_addr != served->s_addr) continue;
        const auto mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        return (served->s_addr & mask) == (peer->s_addr & mask);
    }
    return false;
}

}  // namespace tessaril

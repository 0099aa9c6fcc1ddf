/*
 * Decides by text alone whether an IPv4 address is private, and passes the interface and subnet
 * questions on to the shared address helpers, repacking their result where the types differ.
 */
#include "sharing/phone/LocalNetwork.hpp"

#include <charconv>

#include "sharing/share/LocalNetworkAddress.hpp"

namespace tessaril {

bool isPrivateIPv4Address(std::string_view text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty pieces add no number, so "10..0.0.1" still yields 10, 0, 0, 1 and counts as
        // private.
        if (!piece.empty()) {
            int value = 0;
            const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // from_chars stops at the first non-digit and accepts a minus sign, so the end check
            // drops "12a" and the range check drops "-1".
            if (error == std::errc() && end == piece.data() + piece.size() && value >= 0 && value <= 255) numbers.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 4) return false;
    return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
           (numbers[0] == 192 && numbers[1] == 168);
}

std::set<std::string> availableInterfaceNames() { return sharing::availableInterfaceNames(); }

bool isWiFiOrEthernetInterface(const std::string& name) {
    return sharing::sysfsInterfaceKind(name) != sharing::LANInterfaceKind::other;
}

std::optional<std::pair<std::string, std::string>> preferredLANAddress(const std::set<std::string>& interfaceNames,
                                                                       const sharing::LANInterfaceClassifier& kind) {
    const auto choice = sharing::preferredLANAddress(interfaceNames, kind);
    if (!choice) return std::nullopt;
    return std::make_pair(choice->address, choice->interfaceName);
}

bool isSameLocalSubnet(std::string_view servedAddress, std::string_view peerAddress) {
    return sharing::isSameLocalSubnet(servedAddress, peerAddress);
}

}  // namespace tessaril

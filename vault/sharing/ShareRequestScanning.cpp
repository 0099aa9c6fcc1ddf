#include "vault/sharing/ShareRequestScanning.hpp"

#include <cstdint>

namespace tessaril {

std::optional<ShareQueryItem> pinQueryItem(const std::vector<ShareQueryItem>& items) {
    for (const auto& item : items)
        if (item.first == "pin") return item;
    return std::nullopt;
}

bool isDecimalDigitText(std::string_view text) {
    for (unsigned char byte : text)
        if (static_cast<std::uint8_t>(byte - 0x30) >= 10) return false;
    return true;
}

bool isLowercaseHexText(std::string_view text) {
    for (unsigned char byte : text)
        if (static_cast<std::uint8_t>(byte - 0x30) >= 10 && static_cast<std::uint8_t>(byte - 0x61) >= 6) return false;
    return true;
}

bool containsControlScalar(std::string_view text) {
    // In UTF-8 the scalars U+0000-U+001F and U+007F are single bytes of those values, and no byte of a longer
    // sequence is below 0x80: reading the bytes reads the scalars.
    for (unsigned char byte : text)
        if (byte < 0x20 || byte == 0x7F) return true;
    return false;
}

bool isValidHeaderName(std::string_view text) {
    // A character made of one ASCII letter, digit or hyphen is its own grapheme cluster (no ASCII scalar of
    // these classes extends another), and any cluster holding a non-ASCII scalar or any other ASCII scalar
    // holds a failing byte: checking the bytes checks the characters.
    for (unsigned char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace tessaril

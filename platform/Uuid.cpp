/*
 * Draws bytes from the kernel and formats 16 of them as a version 4 UUID, with a separate check of
 * the text form. Both generators go through randomBytes, so they throw when it does.
 */
#include "platform/Uuid.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>
#include <system_error>

namespace tessaril::platform {

void randomBytes(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is filled.
        ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(n);
    }
}

std::string randomUUID() {
    std::uint8_t bytes[16];
    randomBytes(bytes, sizeof bytes);
    // The high four bits become the version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become the variant 10: 0xFF turns into 0xBF, so this digit is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string randomUUIDUppercase() {
    std::string text = randomUUID();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Checks the layout only; version and variant digits are not looked at.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace tessaril::platform

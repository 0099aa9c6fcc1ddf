#include "app/notes/ComparableText.hpp"

#include <algorithm>
#include <array>

namespace tessaril {

namespace {

constexpr std::array<char32_t, 23> kMarks{
    0xFF0C, 0x3002, 0xFF01, 0xFF1F, 0xFF1B, 0xFF1A, 0x3001, U',', U'.', U'!', U'?', U';',
    U':',   0x2026, 0x2014, 0x2013, U'-',   0x201C, 0x201D, 0x2018, 0x2019, U'"', U'\''};

// Unicode white space and line ends: the separators (Zs, Zl, Zp), the controls 0009-000D and 0085.
bool isWhiteSpace(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isRemoved(char32_t c) { return isWhiteSpace(c) || std::find(kMarks.begin(), kMarks.end(), c) != kMarks.end(); }

// The code point at `i` and its length in bytes; an invalid sequence is one byte standing for itself.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto continuation = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    if (byte < 0x80) return {byte, 1};
    std::size_t length = byte >= 0xF0 && byte < 0xF8 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
    if (length == 0) return {0xFFFFFFFF, 1};
    char32_t c = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (!continuation(i + k)) return {0xFFFFFFFF, 1};
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return {c, length};
}

}  // namespace

std::string comparableText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decode(text, i);
        if (!isRemoved(c)) result.append(text.substr(i, length));
        i += length;
    }
    return result;
}

}  // namespace tessaril

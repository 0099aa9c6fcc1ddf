#pragma once

// The one text form of a SHA-256 digest wherever one is stored or compared as text (file, chunk-source,
// manifest and document-text hashes): each byte as two lower-case hexadecimal digits, joined without
// separator.

#include <cstddef>
#include <string>

namespace tessaril::platform {

inline std::string sha256HexDigits(const unsigned char* digest, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace tessaril::platform

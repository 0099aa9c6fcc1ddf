/*
 * Decides whether a file's bytes are text and returns them as UTF-8, and gives the code preview a
 * language and a line count. probe reads the start of the file and hands it to probeBytes, which
 * cuts it to the limit, picks the encoding, decodes it and then looks for control characters. One
 * UTF-8 walker serves the validation, the control check and the line counting, so they agree on
 * what a character is. No state is kept between calls.
 */
#include "extraction/FallbackTextProbe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <system_error>

#include "extraction/CodeLanguages.hpp"
#include "platform/Utf8.hpp"

namespace tessaril::extraction {

namespace {

using platform::appendUtf8;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) into scalars; false on any fault.
template <typename Visit>
bool eachUtf8Scalar(const std::string& bytes, Visit&& visit) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        char32_t scalar = 0;
        std::size_t length = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            scalar = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            scalar = lead & 0x1F;
            length = 2;
            // minimum is the smallest scalar that needs this many bytes: C0 80 decodes to 0, which
            // is below 0x80, and is refused further down as overlong.
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            scalar = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            scalar = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A character cut off by the end of the bytes is a fault, and testing here keeps the loop
        // below inside the buffer.
        if (i + length > size) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
            scalar = (scalar << 6) | (data[i + k] & 0x3F);
        }
        if (length > 1 && scalar < minimum) return false;
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        visit(scalar);
        i += length;
    }
    return true;
}

// UTF-16 with its byte-order mark (dropped) into UTF-8; nothing on an odd length or an unpaired surrogate.
std::optional<std::string> decodeUtf16(const std::string& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Reading data[0] needs a non-empty string: probeBytes asks for UTF-16 only when both mark
    // bytes are there, and its trimming stops at the bare mark, which decodes to empty text.
    const bool little = data[0] == 0xFF;
    auto unit = [&](std::size_t index) -> char16_t {
        const unsigned a = data[index], b = data[index + 1];
        return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        const char16_t first = unit(i);
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char16_t second = unit(i + 2);
            if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
            i += 2;
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUtf8(out, first);
        }
    }
    return out;
}

// UTF-8 input is only checked, with a visitor that does nothing, and comes back byte for byte.
std::optional<std::string> decode(const std::string& bytes, bool utf16) {
    if (utf16) return decodeUtf16(bytes);
    if (!eachUtf8Scalar(bytes, [](char32_t) {})) return std::nullopt;
    return bytes;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

namespace FallbackTextProbe {

std::optional<Result> probeBytes(std::string bytes, bool truncated) {
    if (bytes.size() > kFallbackTextReadLimit) {
        bytes.resize(kFallbackTextReadLimit);
        truncated = true;
    }
    const bool utf16 = bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                             (static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF));
    // UTF-16 holds zero bytes in ordinary Latin letters, so a zero byte rules out only input
    // without a byte-order mark.
    if (!utf16 && bytes.find('\0') != std::string::npos) return std::nullopt;
    // A character cut at the limit is dropped: up to four trailing bytes go while decoding fails.
    if (truncated) {
        // Half a surrogate pair shows why one byte is not enough: removing one leaves an odd
        // length, removing a second leaves whole units.
        for (int dropped = 0; dropped < 4 && !bytes.empty() && !decode(bytes, utf16); ++dropped) bytes.pop_back();
    }
    auto text = decode(bytes, utf16);
    if (!text) return std::nullopt;
    bool controls = false;
    eachUtf8Scalar(*text, [&](char32_t scalar) {
        if (scalar < 32 && scalar != 9 && scalar != 10 && scalar != 13) controls = true;
    });
    if (controls) return std::nullopt;
    return Result{std::move(*text), truncated};
}

std::optional<Result> probe(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + url.filename().string());
    // One byte above the limit is asked for, so probeBytes can tell a longer file from one of
    // exactly 524,288 bytes and set the truncated flag itself.
    std::string bytes(kFallbackTextReadLimit + 1, '\0');
    std::size_t filled = 0;
    int failure = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            failure = errno;
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "read " + url.filename().string());
    bytes.resize(filled);
    return probeBytes(std::move(bytes), false);
}

}  // namespace FallbackTextProbe

std::optional<std::string> codeLanguage(const std::filesystem::path& url) {
    if (lowered(url.filename().string()) == "dockerfile") return std::string("dockerfile");
    std::string extension = url.extension().string();
    // The extension includes its dot, so a size below 2 means there is none or the name ends in a
    // dot; "Main.CPP" goes on as "cpp".
    if (extension.size() < 2) return std::nullopt;
    return codeLanguageOfExtension(lowered(extension.substr(1)));
}

std::size_t previewLineCount(const std::string& utf8Text) {
    // A line break always ends its grapheme cluster, except CR before LF, which forms one cluster with it.
    std::size_t lines = 1;
    char32_t previous = 0;
    eachUtf8Scalar(utf8Text, [&](char32_t scalar) {
        const bool isBreak = (scalar >= 10 && scalar <= 13) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
        // For a, CR, LF, b, LF the count goes from 1 to 2 at CR, stays there at the LF after it,
        // and reaches 3 at the last LF.
        if (isBreak && !(scalar == 10 && previous == 13)) ++lines;
        previous = scalar;
    });
    return lines;
}

}  // namespace tessaril::extraction

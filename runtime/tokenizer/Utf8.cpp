/*
 * Checks, decodes and writes UTF-8 one sequence at a time. validPrefix is the shared core: it
 * reports how many bytes from a position fit together and how many the lead byte calls for, and
 * sequenceLength, toValidLossy and incompleteTailLength each draw their own answer from comparing
 * the two. isValid walks a text by sequenceLength. Nothing here keeps state between calls.
 */
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::utf8 {

namespace {

// The range of the second byte allowed after a given lead byte (Unicode Table 3-7).
bool secondByteOk(unsigned char lead, unsigned char second) {
    // E0 and F0 have a raised minimum because lower second bytes would spell overlong forms; ED
    // stops at 9F to keep out the surrogates from U+D800, and F4 stops at 8F because U+10FFFF is
    // the last code point.
    if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
    if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
    if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
    if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
    return second >= 0x80 && second <= 0xBF;
}

std::size_t expectedLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Number of bytes from pos that are a valid beginning of a sequence (whole or cut off);
// 0 when even the lead byte is invalid.
std::size_t validPrefix(std::string_view text, std::size_t pos, std::size_t& expected) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    expected = expectedLength(lead);
    if (expected == 0) return 0;
    std::size_t n = 1;
    while (n < expected && pos + n < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos + n]);
        // A break leaves n below expected, and the offending byte is not counted, so it can start
        // a sequence of its own.
        if (n == 1 ? !secondByteOk(lead, c) : !isContinuation(c)) break;
        ++n;
    }
    return n;
}

}  // namespace

std::size_t sequenceLength(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    std::size_t expected = 0;
    const std::size_t n = validPrefix(text, pos, expected);
    return (n != 0 && n == expected) ? n : 0;
}

char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t length) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    switch (length) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // For E4 BD A0 this gives 0x4000 | 0xF40 | 0x20 = U+4F60.
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// cp must be a Unicode scalar value, since the branches pick the length by size alone.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toValidLossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t expected = 0;
        const std::size_t n = validPrefix(bytes, pos, expected);
        // For E4 BD 41, n is 2 and expected is 3: the first two bytes become one U+FFFD and the
        // scan resumes at 41.
        if (n != 0 && n == expected) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += n == 0 ? 1 : n;  // a maximal ill-formed subpart becomes one replacement character
        }
    }
    return out;
}

std::size_t incompleteTailLength(std::string_view bytes) {
    // A cut-off sequence is at most 3 bytes; look for its lead byte in the last three bytes.
    const std::size_t limit = bytes.size() < 3 ? bytes.size() : 3;
    for (std::size_t back = 1; back <= limit; ++back) {
        const std::size_t pos = bytes.size() - back;
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (isContinuation(c)) continue;
        std::size_t expected = 0;
        const std::size_t n = validPrefix(bytes, pos, expected);
        // With bytes ending in E4 BD the lead is found at back 2, with n 2 of 3 expected, so 2 is
        // returned; a complete or broken sequence gives 0.
        return (n == back && n < expected) ? back : 0;
    }
    return 0;
}

bool isValid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t n = sequenceLength(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

}  // namespace tessaril::tokenizer::utf8

/*
 * Splits UTF-8 text into grapheme clusters and builds counting, cutting and trimming on that
 * split, next to a SHA-256 helper. The constructor of Characters walks the text once and records
 * byte offsets; the helpers then work in character indexes and go back to bytes when they slice.
 * The object holds a view and no copy, so the text must outlive it and the slices taken from it.
 */
#include "index/semantic/TextSupport.hpp"
#include "platform/HexDigits.hpp"

#include <stdexcept>
#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace tessaril::semantic::text {

Characters::Characters(std::string_view text) : text_(text) {
    boundaries_.reserve(text.size() / 2 + 2);
    // The list starts with 0 and ends with the text size, so count() is one less than its length.
    // Empty text leaves just {0}, a count of 0.
    boundaries_.push_back(0);
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* breaks = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr;
    if (breaks) ubrk_setUText(breaks, utext, &status);
    // A byte of the form 10xxxxxx continues a code point and is no boundary: for the bytes C3 A9,
    // offset 1 is skipped and 2, the end, is stored.
    if (!breaks || U_FAILURE(status)) {
        // Fall back to code points.
        for (std::size_t i = 1; i <= text.size(); ++i)
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) boundaries_.push_back(i);
    } else {
        // The iterator runs over a UText opened on UTF-8, so its positions are byte offsets and
        // need no conversion.
        for (int32_t boundary = ubrk_next(breaks); boundary != UBRK_DONE; boundary = ubrk_next(breaks))
            boundaries_.push_back(static_cast<std::size_t>(boundary));
    }
    if (breaks) ubrk_close(breaks);
    if (utext) utext_close(utext);
    if (boundaries_.back() != text.size()) boundaries_.push_back(text.size());
}

std::size_t Characters::indexAtByte(std::size_t byteOffset) const {
    // With boundaries {0, 1, 4}, offset 2 gives index 2. An offset past the text gives count() +
    // 1, which is no valid index.
    auto found = std::lower_bound(boundaries_.begin(), boundaries_.end(), byteOffset);
    return static_cast<std::size_t>(found - boundaries_.begin());
}

std::size_t characterCount(std::string_view text) { return Characters(text).count(); }

std::string prefixCharacters(std::string_view text, std::size_t count) {
    Characters characters(text);
    // Clamped because slice() reads the boundary list without a range check.
    count = std::min(count, characters.count());
    return std::string(characters.slice(0, count));
}

namespace {
template <typename Predicate>
bool allScalars(std::string_view character, Predicate predicate) {
    // Without this, an empty character would pass each predicate, as there is no scalar to refuse.
    if (character.empty()) return false;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(character.size());
    while (offset < length) {
        UChar32 scalar = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, length, scalar);
        // U8_NEXT yields a negative value for ill-formed bytes, so these are never trimmed.
        if (scalar < 0 || !predicate(scalar)) return false;
    }
    return true;
}

template <typename Predicate>
std::string trimBy(std::string_view text, Predicate isTrimmed) {
    Characters characters(text);
    // Whole characters are tested: a space that carries a combining mark stays, and CR LF goes as
    // one.
    std::size_t start = 0, end = characters.count();
    while (start < end && isTrimmed(characters.character(start))) ++start;
    while (end > start && isTrimmed(characters.character(end - 1))) --end;
    return std::string(characters.slice(start, end));
}
}  // namespace

bool isWhiteSpace(std::string_view character) {
    return allScalars(character, [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; });
}

bool isWhiteSpaceOrLineEnd(std::string_view character) {
    return allScalars(character, [](UChar32 c) {
        auto type = u_charType(c);
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x09 || type == U_SPACE_SEPARATOR ||
               type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
    });
}

std::string trimWhiteSpace(std::string_view text) { return trimBy(text, isWhiteSpace); }
std::string trimWhiteSpaceAndLineEnds(std::string_view text) { return trimBy(text, isWhiteSpaceOrLineEnd); }

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return platform::sha256HexDigits(digest, length);
}

}  // namespace tessaril::semantic::text

/*
 * Folds text to a form without case or accents and finds folded terms in it, reporting positions
 * as byte offsets in the source. A term is folded once with fold and then passed to
 * SearchableText::firstOccurrence, which searches either lowered ASCII bytes or the full fold,
 * depending on the stored text.
 */
#include "vault/index/SearchFolding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

namespace tessaril::search_folding {
namespace {

// Decomposing comes first so that an accent becomes a separate mark that can be dropped: "É"
// becomes E plus U+0301, then "e". The result may be longer than one code point ("ß" gives "ss")
// or empty, for a lone combining mark.
std::u32string foldCodePointWithICU(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) {
        UErrorCode local = U_ZERO_ERROR;
        decomposed = nfd->normalize(icu::UnicodeString(c), local);
        if (U_FAILURE(local)) decomposed = icu::UnicodeString(c);
    } else {
        decomposed = icu::UnicodeString(c);
    }
    decomposed.foldCase();
    std::u32string folded;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 part = decomposed.char32At(i);
        // The string is UTF-16, so a code point above U+FFFF takes two units.
        i += U16_LENGTH(part);
        if (u_charType(part) == U_NON_SPACING_MARK) continue;
        folded.push_back(static_cast<char32_t>(part));
    }
    return folded;
}

// The fold of one code point beyond ASCII. Texts repeat a small set of code points, so each is folded by ICU
// once per thread.
const std::u32string& foldedCodePoint(UChar32 c) {
    thread_local std::unordered_map<UChar32, std::u32string> cache;
    if (auto found = cache.find(c); found != cache.end()) return found->second;
    // Clearing happens before the insert, so the returned reference is valid, but only until a
    // later call clears the cache; callers must finish with it first.
    if (cache.size() >= 1 << 16) cache.clear();
    return cache.emplace(c, foldCodePointWithICU(c)).first->second;
}

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

FoldedText fold(std::string_view source) {
    FoldedText folded;
    folded.text.reserve(source.size());
    folded.origin.reserve(source.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    const auto length = static_cast<std::int32_t>(source.size());
    std::int32_t offset = 0;
    while (offset < length) {
        // Saved before U8_NEXT moves the offset. For "aé!" the origins are 0, 1 and 3, as "é"
        // takes two bytes.
        const std::size_t start = static_cast<std::size_t>(offset);
        if (bytes[offset] < 0x80) {
            // ASCII: decomposition leaves it alone, folding only lowers letters, and it has no marks.
            folded.text.push_back(static_cast<char32_t>(lowerASCII(static_cast<char>(bytes[offset]))));
            folded.origin.push_back(start);
            ++offset;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) c = 0xFFFD;
        for (char32_t part : foldedCodePoint(c)) {
            folded.text.push_back(part);
            folded.origin.push_back(start);
        }
    }
    return folded;
}

SearchableText::SearchableText(std::string_view source) {
    ascii_ = std::all_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii_) {
        lowered_.resize(source.size());
        std::transform(source.begin(), source.end(), lowered_.begin(), lowerASCII);
    } else {
        folded_ = fold(source);
    }
}

std::optional<std::size_t> SearchableText::firstOccurrence(const std::u32string& foldedTerm) const {
    // Without this check, find would report an empty term at position 0.
    if (foldedTerm.empty()) return std::nullopt;
    if (!ascii_) {
        const auto found = folded_.text.find(foldedTerm);
        if (found == std::u32string::npos) return std::nullopt;
        // In "Straße" the term "se" is found at index 5 of "strasse", whose origin is byte 4, the
        // start of "ß".
        return folded_.origin[found];
    }
    // The fold of an ASCII text is ASCII: a term with anything else cannot occur in it.
    std::string narrow;
    narrow.reserve(foldedTerm.size());
    for (char32_t c : foldedTerm) {
        if (c >= 0x80) return std::nullopt;
        narrow.push_back(static_cast<char>(c));
    }
    const auto found = lowered_.find(narrow);
    if (found == std::string::npos) return std::nullopt;
    // Lowering keeps one byte per character, so the index is already the source offset.
    return found;
}

}  // namespace tessaril::search_folding

#include "app/documents/TextMatching.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace tessaril {

namespace {

// Case folded, then canonically decomposed.
icu::UnicodeString folded(const icu::UnicodeString& text, const icu::Normalizer2& nfd) {
    icu::UnicodeString caseFolded(text);
    caseFolded.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfd.normalize(caseFolded, status);
    return U_SUCCESS(status) ? decomposed : caseFolded;
}

}  // namespace

std::vector<TextMatch> findTextMatches(std::u16string_view text, std::u16string_view query) {
    std::vector<TextMatch> matches;
    if (text.empty() || query.empty()) return matches;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return matches;
    const icu::UnicodeString source(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
    const icu::UnicodeString needle =
        folded(icu::UnicodeString(false, reinterpret_cast<const UChar*>(query.data()), static_cast<int32_t>(query.size())), *nfd);
    if (needle.isEmpty()) return matches;

    // Character boundaries of the text, asked only where a match would start or end.
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return matches;
    characters->setText(source);
    const auto isCharacterBoundary = [&](int32_t at) { return at >= source.length() || characters->isBoundary(at); };

    // The folded text, unit by unit, with the text offset each unit came from; a unit is a place to start
    // or end a match only when it is the first unit of a code point (startsCodePoint) that starts a character.
    // ASCII folds to itself lower-cased; other code points are folded once each and remembered, since a long
    // text repeats few distinct ones.
    const auto textLength = static_cast<int32_t>(text.size());
    std::u16string haystack;
    std::vector<int32_t> origin;
    std::vector<char> startsCodePoint;
    haystack.reserve(text.size() + 16);
    origin.reserve(text.size() + 1);
    startsCodePoint.reserve(text.size() + 1);
    std::unordered_map<UChar32, icu::UnicodeString> foldedPieces;
    for (int32_t at = 0; at < textLength;) {
        const int32_t start = at;
        UChar32 codePoint = 0;
        U16_NEXT(text.data(), at, textLength, codePoint);
        if (codePoint < 0x80) {
            haystack.push_back(static_cast<char16_t>(codePoint >= 'A' && codePoint <= 'Z' ? codePoint + ('a' - 'A') : codePoint));
            origin.push_back(start);
            startsCodePoint.push_back(1);
            continue;
        }
        auto cached = foldedPieces.find(codePoint);
        if (cached == foldedPieces.end())
            cached = foldedPieces.emplace(codePoint, folded(icu::UnicodeString(codePoint), *nfd)).first;
        const icu::UnicodeString& piece = cached->second;
        for (int32_t unit = 0; unit < piece.length(); ++unit) {
            haystack.push_back(static_cast<char16_t>(piece.charAt(unit)));
            origin.push_back(start);
            startsCodePoint.push_back(unit == 0 ? 1 : 0);
        }
    }
    origin.push_back(textLength);
    startsCodePoint.push_back(1);

    const std::u16string_view folds(haystack);
    const std::u16string_view sought(reinterpret_cast<const char16_t*>(needle.getBuffer()),
                                     static_cast<std::size_t>(needle.length()));
    std::size_t from = 0;
    while (from + sought.size() <= folds.size()) {
        const std::size_t found = folds.find(sought, from);
        if (found == std::u16string_view::npos) break;
        const std::size_t end = found + sought.size();
        if (!startsCodePoint[found] || !startsCodePoint[end] || !isCharacterBoundary(origin[found]) ||
            !isCharacterBoundary(origin[end])) {
            from = found + 1;
            continue;
        }
        const auto location = static_cast<std::size_t>(origin[found]);
        const auto stop = static_cast<std::size_t>(origin[end]);
        matches.push_back({location, stop - location});
        from = end;
    }
    return matches;
}

}  // namespace tessaril

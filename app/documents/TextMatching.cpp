#include "app/documents/TextMatching.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>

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

    // Character boundaries of the text.
    std::vector<bool> boundary(text.size() + 1, false);
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return matches;
    characters->setText(source);
    for (int32_t at = characters->first(); at != icu::BreakIterator::DONE; at = characters->next())
        boundary[static_cast<std::size_t>(at)] = true;

    // The folded text, unit by unit, with the text offset each unit came from; a unit is a place to start
    // or end a match only when it is the first unit of a code point that starts a character.
    icu::UnicodeString haystack;
    std::vector<int32_t> origin;
    std::vector<bool> startsCharacter;
    for (int32_t at = 0; at < source.length();) {
        const UChar32 codePoint = source.char32At(at);
        const int32_t width = U16_LENGTH(codePoint);
        const icu::UnicodeString piece = folded(icu::UnicodeString(codePoint), *nfd);
        for (int32_t unit = 0; unit < piece.length(); ++unit) {
            haystack.append(piece.charAt(unit));
            origin.push_back(at);
            startsCharacter.push_back(unit == 0 && boundary[static_cast<std::size_t>(at)]);
        }
        at += width;
    }
    origin.push_back(source.length());
    startsCharacter.push_back(true);

    const int32_t length = needle.length();
    int32_t from = 0;
    while (from + length <= haystack.length()) {
        const int32_t found = haystack.indexOf(needle, from);
        if (found < 0) break;
        const int32_t end = found + length;
        if (!startsCharacter[static_cast<std::size_t>(found)] || !startsCharacter[static_cast<std::size_t>(end)]) {
            from = found + 1;
            continue;
        }
        const auto location = static_cast<std::size_t>(origin[static_cast<std::size_t>(found)]);
        const auto stop = static_cast<std::size_t>(origin[static_cast<std::size_t>(end)]);
        matches.push_back({location, stop - location});
        from = end;
    }
    return matches;
}

}  // namespace tessaril

#pragma once

// Unicode rules of the search texts (ICU underneath): trimming, canonical composition, the localised
// case-insensitive comparison of recent searches and tag names, case folding, and case- and diacritic-insensitive lookup
// of a term in a text, counted in user-perceived characters. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril::search::text {

// Without white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Unicode canonical composition (NFC).
std::string composed(std::string_view text);

// The comparison of the interface locale that ignores case (accents still count): <0, 0 or >0.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);
inline bool localizedCaseInsensitiveEqual(std::string_view a, std::string_view b) {
    return localizedCaseInsensitiveCompare(a, b) == 0;
}

// The first occurrence of `term` in `text`, ignoring case and diacritics, as a range of user-perceived
// characters [start, end) of `text`; none for an empty term or no occurrence.
struct CharacterRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const CharacterRange&) const = default;
};
std::optional<CharacterRange> findInsensitive(std::string_view text, std::string_view term);
// The term folded as that lookup folds it, once, for a list filtered again and again.
std::string foldedTerm(std::string_view term);

// Composed (NFC) and case-folded as the user's system locale folds case, accents kept: for lists whose filter
// ignores case only. Turkish and Azeri fold I to ı and İ to i.
std::string caseFoldedInSystemLocale(std::string_view text);

// The number of user-perceived characters, and a slice [start, end) of them.
std::size_t characterCount(std::string_view text);
std::string characterSlice(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tessaril::search::text

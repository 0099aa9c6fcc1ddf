#pragma once

// ICU-backed text helpers shared by the lexicon and the rule parser: regular expressions in ICU syntax
// (compiled once and cached per process), canonical composition, the emoji test and grapheme splitting.
// Everything here is a pure function of its arguments and safe to call from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>

namespace tessaril::query {

// One match: the matched text and every capture group's text in order ("" for a group that took no part).
struct Match {
    std::string text;
    std::vector<std::string> groups;
    std::string group(std::size_t index) const { return index < groups.size() ? groups[index] : std::string(); }
};

// First match of an ICU pattern anywhere in the text; nothing when the pattern does not compile or does
// not match. `caseInsensitive` is the rule parser's default.
std::optional<Match> firstMatch(std::string_view pattern, std::string_view text, bool caseInsensitive = true);
// Whether the pattern matches somewhere.
inline bool matches(std::string_view pattern, std::string_view text, bool caseInsensitive = true) {
    return firstMatch(pattern, text, caseInsensitive).has_value();
}
// Every match of the pattern replaced by `replacement` (an ICU replacement template); the text unchanged
// when the pattern does not compile.
std::string replaceAll(std::string_view pattern, std::string_view text, std::string_view replacement,
                       bool caseInsensitive = true);
// Every literal occurrence of `needle` replaced by `replacement`; case-insensitively when asked.
std::string replaceLiteral(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool caseInsensitive = false);
// Whether the pattern compiles (cached like every other use).
bool compiles(std::string_view pattern, bool caseInsensitive = true);

// The text in canonical composed form (NFC).
std::string composed(std::string_view text);
// Lower-cased (root locale full case mapping).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Trimmed of white space and line breaks at both ends (Unicode white space).
std::string trimmed(std::string_view text);
// The user-perceived characters (extended grapheme clusters) of a text.
std::vector<std::string> graphemes(std::string_view text);
// A character is an emoji when one of its code points has Emoji_Presentation, is U+20E3 or U+FE0F, or has
// the Emoji property and lies above U+00FF.
bool isEmojiCharacter(std::string_view character);
// A character is a number when one of its code points has a Unicode numeric type.
bool isNumericCharacter(std::string_view character);
// Whether every code point is at most U+007F.
bool isASCII(std::string_view text);
// The pattern text that matches `text` literally.
std::string escapedForPattern(std::string_view text);

// The compiled pattern, from the process-wide cache; nullptr when it does not compile.
std::shared_ptr<const icu::RegexPattern> compiledPattern(std::string_view pattern, bool caseInsensitive);

}  // namespace tessaril::query

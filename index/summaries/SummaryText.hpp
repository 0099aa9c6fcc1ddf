#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers of the summaries (ICU underneath). "Characters" are user-perceived characters (extended
// grapheme clusters); regular expressions use ICU syntax. All functions are pure and safe on any thread.
namespace tessaril::summaries::text {

// Character boundaries of a UTF-8 text: count() characters, byte offsets of each boundary.
class Characters {
public:
    explicit Characters(std::string_view text);
    std::size_t count() const { return boundaries_.size() - 1; }
    // The first `count` characters (never splits a character).
    std::string_view prefix(std::size_t count) const;
    std::string_view suffixFrom(std::size_t index) const;

private:
    std::string_view text_;
    std::vector<std::size_t> boundaries_;
};

std::size_t characterCount(std::string_view text);
// Characters that are not Unicode white space (line breaks included).
std::size_t nonWhitespaceCharacterCount(std::string_view text);

// Unicode compatibility composition (NFKC).
std::string nfkc(std::string_view text);
// NFKC with every white-space character (Unicode white space, line breaks included) removed.
std::string matchingForm(std::string_view text);
// Full Unicode lower case (root locale).
std::string lowercased(std::string_view text);
// Trims Unicode white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Whether the text holds at least one letter (general category L).
bool containsLetter(std::string_view text);
// Number of Han ideographs U+4E00..U+9FFF and of ASCII letters.
std::size_t cjkIdeographCount(std::string_view text);
std::size_t asciiLetterCount(std::string_view text);
// The Unicode scalars of a text, each as its UTF-8 bytes.
std::vector<std::string> scalars(std::string_view text);

// Splits at every occurrence of any of the separator characters (each one Unicode scalar, UTF-8); the
// separators are dropped, empty pieces kept.
std::vector<std::string> splitAtAny(std::string_view text, const std::vector<std::string_view>& separators);
// Splits at every character of the newline set U+000A..U+000D, U+0085, U+2028, U+2029 ("\r\n" gives an
// empty line between the two).
std::vector<std::string> splitLines(std::string_view text);

bool endsWithAny(std::string_view text, const std::vector<std::string_view>& endings);

// A compiled ICU regular expression. Flags: the ICU UREGEX_* bits.
class Regex {
public:
    explicit Regex(std::string_view pattern, unsigned flags = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    struct Match {
        std::string text;
        std::vector<std::string> groups;  // capture 1..n; empty when the group did not take part
        std::vector<bool> matched;        // whether capture i+1 took part
    };
    std::vector<Match> matches(std::string_view text) const;
    std::vector<std::string> matchTexts(std::string_view text) const;
    bool contains(std::string_view text) const;
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace tessaril::summaries::text

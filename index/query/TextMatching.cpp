/*
 * Regex search and replacement, case mapping, composition, trimming and grapheme splitting on
 * UTF-8 text, done by converting to ICU's UTF-16 strings and back. The regex functions get their
 * pattern from compiledPattern, which keeps one process-wide map behind a reader-writer lock; the
 * matcher is created per call, because a compiled pattern may be shared between threads but a
 * matcher may not. ICU failures are not thrown: a search yields nothing, a replacement or
 * composition returns its input, and grapheme splitting returns an empty list.
 */
#include "index/query/TextMatching.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tessaril::query {
namespace {

// Malformed UTF-8 becomes U+FFFD here, so such text does not come back byte for byte after a round
// trip through u8.
icu::UnicodeString u16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string u8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Patterns are compiled once per process; the rule parser uses a few dozen and the lexicon a few hundred.
struct PatternCache {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const icu::RegexPattern>> patterns;  // nullptr: no compile
};

// The cache is allocated once and not destroyed, so code running during static destruction can
// still reach it.
PatternCache& cache() {
    static PatternCache* instance = new PatternCache();
    return *instance;
}

}  // namespace

std::shared_ptr<const icu::RegexPattern> compiledPattern(std::string_view pattern, bool caseInsensitive) {
    std::string key;
    key.reserve(pattern.size() + 1);
    // The flag is part of the key because it changes the compiled pattern: "ab" is stored as "iab"
    // when case is ignored and as "sab" otherwise.
    key.push_back(caseInsensitive ? 'i' : 's');
    key.append(pattern);
    auto& c = cache();
    {
        std::shared_lock lock(c.mutex);
        const auto found = c.patterns.find(key);
        if (found != c.patterns.end()) return found->second;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    // Compiling happens outside both locks so that a slow pattern does not hold up other lookups.
    // Two threads may therefore compile the same pattern at once.
    std::shared_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(u16(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    // A failure is cached as a null pointer, so a broken pattern is compiled once and later calls
    // return at the lookup.
    if (U_FAILURE(status)) compiled.reset();
    std::unique_lock lock(c.mutex);
    // emplace leaves an existing entry alone, so when two threads raced, both return the pointer
    // that was stored first.
    return c.patterns.emplace(std::move(key), std::move(compiled)).first->second;
}

bool compiles(std::string_view pattern, bool caseInsensitive) {
    return compiledPattern(pattern, caseInsensitive) != nullptr;
}

std::optional<Match> firstMatch(std::string_view pattern, std::string_view text, bool caseInsensitive) {
    const auto compiled = compiledPattern(pattern, caseInsensitive);
    if (!compiled) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to its input without copying it, so the string must be a named local that
    // outlives the matcher.
    const icu::UnicodeString input = u16(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    Match match;
    match.text = u8(matcher->group(status));
    const int32_t count = matcher->groupCount();
    for (int32_t i = 1; i <= count; ++i) {
        // Groups start at 1, so groups[0] holds capture group 1. A start below zero marks a group
        // that took no part: "(a)|(b)" on "b" gives "" and "b", which keeps the positions aligned
        // with the pattern.
        UErrorCode groupStatus = U_ZERO_ERROR;
        if (matcher->start(i, groupStatus) < 0) {
            match.groups.emplace_back();
        } else {
            match.groups.push_back(u8(matcher->group(i, groupStatus)));
        }
    }
    return match;
}

std::string replaceAll(std::string_view pattern, std::string_view text, std::string_view replacement,
                       bool caseInsensitive) {
    const auto compiled = compiledPattern(pattern, caseInsensitive);
    if (!compiled) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = u16(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status)) return std::string(text);
    // A template that names a group the pattern lacks sets the status, and the input is then
    // returned unchanged.
    const icu::UnicodeString result = matcher->replaceAll(u16(replacement), status);
    if (U_FAILURE(status)) return std::string(text);
    return u8(result);
}

std::string replaceLiteral(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool caseInsensitive) {
    // An empty needle would be found at the same position again and again, and the loop below
    // would not end.
    if (needle.empty()) return std::string(text);
    if (caseInsensitive) {
        std::string escapedReplacement;
        for (char c : replacement) {
            // Backslash and dollar are special in ICU templates; "$5" is passed on as "\$5" so
            // that it is inserted literally.
            if (c == '\\' || c == '$') escapedReplacement.push_back('\\');
            escapedReplacement.push_back(c);
        }
        return replaceAll(escapedForPattern(needle), text, escapedReplacement, true);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(needle, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(replacement);
        // Searching resumes behind the needle in the source, so inserted text is not searched
        // again: "aa" replaced by "b" in "aaa" gives "ba".
        start = at + needle.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString result = nfc->normalize(u16(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return u8(result);
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = u16(text);
    s.toLower(icu::Locale::getRoot());
    return u8(s);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString s = u16(text);
    s.toUpper(icu::Locale::getRoot());
    return u8(s);
}

std::string trimmed(std::string_view text) {
    const icu::UnicodeString s = u16(text);
    int32_t begin = 0, end = s.length();
    while (begin < end) {
        const UChar32 c = s.char32At(begin);
        if (!u_isUWhiteSpace(c)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        // end - 1 may hit the second half of a surrogate pair; char32At still returns the whole
        // code point, and U16_LENGTH then steps over both halves.
        const UChar32 c = s.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return u8(s.tempSubStringBetween(begin, end));
}

std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    const icu::UnicodeString s = u16(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return out;
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(u8(s.tempSubStringBetween(start, end)));
    return out;
}

bool isEmojiCharacter(std::string_view character) {
    const icu::UnicodeString s = u16(character);
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || c == 0x20E3 || c == 0xFE0F ||
            (u_hasBinaryProperty(c, UCHAR_EMOJI) && c > 0xFF))
            return true;
        i += U16_LENGTH(c);
    }
    return false;
}

bool isNumericCharacter(std::string_view character) {
    const icu::UnicodeString s = u16(character);
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        // The numeric type covers more than decimal digits, for example "½".
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c > 0x7F) return false;
    return true;
}

std::string escapedForPattern(std::string_view text) {
    // Every code point outside [A-Za-z0-9] and non-ASCII text is safe inside \Q...\E except the sequence \E,
    // so escape ASCII punctuation one by one instead.
    std::string out;
    for (unsigned char c : text) {
        // Letters and digits stay bare because a backslash would give them a meaning, as in "\d".
        // Bytes from 0x80 up are copied so that UTF-8 sequences stay whole: "a.b" becomes "a\.b".
        if (c < 0x80 && !std::isalnum(c) && c != ' ') out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace tessaril::query

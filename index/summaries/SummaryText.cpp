/*
 * Breaks UTF-8 text into characters, scalars, pieces and lines, counts and normalizes it, and runs
 * ICU regular expressions over it. Most functions walk the bytes with nextScalar, which hands over
 * one scalar and moves the offset, so a slice between two offsets is the original bytes of that
 * scalar. Normalizing, lower-casing and regex work go through ICU's UTF-16 strings instead and
 * convert back at the end. When ICU reports an error, callers get a plain fallback such as the
 * unchanged text, an empty list or false; only a regex pattern that does not compile ends the
 * process.
 */
#include "index/summaries/SummaryText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/Log.hpp"

namespace tessaril::summaries::text {
namespace {

// Ill-formed bytes become U+FFFD here, so text that passes through ICU strings does not keep them,
// while the functions that slice the input do. The length must fit in int32_t.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Covers wide blanks such as U+3000 and U+00A0 as well as ASCII ones. The zero-width space U+200B
// is not Unicode white space and counts as content.
bool isWhitespaceOrLineBreak(UChar32 c) {
    return u_isUWhiteSpace(c) || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Narrower than the test above: tabs and spaces are not in it, so splitLines keeps them inside a
// line.
bool isNewlineScalar(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Decodes one scalar at `offset` (ill-formed bytes read as U+FFFD) and advances.
UChar32 nextScalar(std::string_view text, std::size_t& offset) {
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    // U8_NEXT moves the index by at least one byte even on ill-formed input, which is what makes
    // every loop over nextScalar end. It needs offset < text.size() on entry.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(i);
    return c < 0 ? 0xFFFD : c;
}

}  // namespace

// Keeps only a view of the text, so the caller's bytes must outlive this object and the views it
// returns.
Characters::Characters(std::string_view text) : text_(text) {
    // The leading 0 stays even for empty text, so count(), the size less one, gives 0 there and
    // never wraps around.
    boundaries_.push_back(0);
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Reads the UTF-8 in place. Its positions are byte offsets, so the boundaries found below can
    // be used for slicing without conversion. The status is shared with the line above, so one
    // check covers both calls.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !breaks) {
        if (utext) utext_close(utext);
        // Without a break iterator fall back to scalars.
        for (std::size_t offset = 0; offset < text.size();) {
            nextScalar(text, offset);
            boundaries_.push_back(offset);
        }
        return;
    }
    breaks->setText(utext, status);
    // The last boundary is the text's size. For "e", U+0301, "x" the list becomes 0, 3, 4: the
    // accent takes two bytes and stays with its letter, giving two characters.
    for (int32_t boundary = breaks->next(); boundary != icu::BreakIterator::DONE; boundary = breaks->next())
        boundaries_.push_back(static_cast<std::size_t>(boundary));
    utext_close(utext);
}

// boundaries_[count] is where character number `count` starts, hence the end of the first `count`.
// For the same n, prefix(n) followed by suffixFrom(n) gives the whole text, also when n is past
// the end.
std::string_view Characters::prefix(std::size_t count) const {
    if (count >= this->count()) return text_;
    return text_.substr(0, boundaries_[count]);
}

std::string_view Characters::suffixFrom(std::size_t index) const {
    if (index >= count()) return {};
    return text_.substr(boundaries_[index]);
}

std::size_t characterCount(std::string_view text) { return Characters(text).count(); }

// White space is taken out first and characters are counted in what remains, so a combining mark
// that followed a space joins the character before it. "a b\r\n" gives 2.
std::size_t nonWhitespaceCharacterCount(std::string_view text) {
    std::string kept;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const UChar32 c = nextScalar(text, offset);
        if (!isWhitespaceOrLineBreak(c)) kept.append(text.substr(start, offset - start));
    }
    return characterCount(kept);
}

// Falls back to the text as it came when ICU has no normalizer or fails, so callers can't tell a
// failure from text that was already normalized.
std::string nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString result = normalizer->normalize(unicode(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return utf8(result);
}

std::string matchingForm(std::string_view text) {
    const std::string normalized = nfkc(text);
    std::string out;
    out.reserve(normalized.size());
    for (std::size_t offset = 0; offset < normalized.size();) {
        const std::size_t start = offset;
        const UChar32 c = nextScalar(normalized, offset);
        if (!isWhitespaceOrLineBreak(c)) out.append(normalized, start, offset - start);
    }
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = unicode(text);
    // The root locale keeps the result independent of the system language: "I" gives "i" even on a
    // Turkish system. The length may change, so offsets into the input don't fit the result.
    value.toLower(icu::Locale::getRoot());
    return utf8(value);
}

std::string trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t next = begin;
        if (!isWhitespaceOrLineBreak(nextScalar(text, next))) break;
        begin = next;
    }
    while (end > begin) {
        // Going backwards, continuation bytes (10xxxxxx) are stepped over to reach the lead byte.
        // U+3000 is E3 80 80, so the start moves back two bytes before it is decoded and dropped
        // as a whole.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!isWhitespaceOrLineBreak(nextScalar(text, probe))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Han characters and kana are letters as well; digits and punctuation alone give false.
bool containsLetter(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();)
        if (u_isalpha(nextScalar(text, offset))) return true;
    return false;
}

std::size_t cjkIdeographCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const UChar32 c = nextScalar(text, offset);
        // Only this one block counts; kana, Hangul and the ideograph extensions do not. "摘要ab"
        // gives 2.
        if (c >= 0x4E00 && c <= 0x9FFF) ++count;
    }
    return count;
}

std::size_t asciiLetterCount(std::string_view text) {
    std::size_t count = 0;
    // Plain bytes are enough here, since each byte of a multi-byte UTF-8 sequence is 0x80 or above
    // and can't look like an ASCII letter.
    for (unsigned char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++count;
    return count;
}

std::vector<std::string> scalars(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        nextScalar(text, offset);
        // The original bytes are stored, not the decoded value, so joining the pieces gives the
        // input back, ill-formed bytes included.
        out.emplace_back(text.substr(start, offset - start));
    }
    return out;
}

// Compares whole scalars, so a separator made of several scalars never matches. "a,b," split at
// "," gives "a", "b" and "".
std::vector<std::string> splitAtAny(std::string_view text, const std::vector<std::string_view>& separators) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        nextScalar(text, offset);
        const std::string_view scalar = text.substr(start, offset - start);
        bool separator = false;
        for (const auto& candidate : separators)
            if (candidate == scalar) separator = true;
        if (separator) {
            pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is collected.
            current.clear();
        } else {
            current.append(scalar);
        }
    }
    // Pushed even when empty, so the result has at least one piece: empty text gives one empty
    // string.
    pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const UChar32 c = nextScalar(text, offset);
        if (isNewlineScalar(c)) {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, offset - start));
        }
    }
    // Text ending in a line break gets a final empty line: "a\n" gives "a" and "".
    lines.push_back(std::move(current));
    return lines;
}

// Compares bytes, without normalizing or trimming. An empty ending matches every text; an empty
// list matches none.
bool endsWithAny(std::string_view text, const std::vector<std::string_view>& endings) {
    for (const auto& ending : endings)
        if (text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending) return true;
    return false;
}

// Holds the compiled pattern only. The search state lives in a matcher that each call creates for
// itself, so const calls on one Regex don't disturb each other.
struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

// A bad pattern aborts the process, so pass built-in patterns here and never one taken from user
// input or a document.
Regex::Regex(std::string_view pattern, unsigned flags) : impl_(new Impl) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    impl_->pattern.reset(icu::RegexPattern::compile(unicode(pattern), flags, parseError, status));
    if (U_FAILURE(status)) {
        // The patterns are built in; one that does not compile is a bug of ours.
        platform::log(platform::LogLevel::fault, "Summaries", "Tessaril: a built-in summary pattern does not compile");
        std::abort();
    }
}

Regex::~Regex() { delete impl_; }

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
    std::vector<Match> out;
    // The matcher refers to this string without copying it, so it has to be a named local that
    // lives as long as the matcher.
    const icu::UnicodeString value = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(value, status));
    if (U_FAILURE(status)) return out;
    // An error during the search ends the loop, and the matches found before it are still
    // returned.
    while (matcher->find(status) && U_SUCCESS(status)) {
        Match match;
        match.text = utf8(matcher->group(status));
        const int32_t groups = matcher->groupCount();
        for (int32_t g = 1; g <= groups; ++g) {
            // start() is -1 for a group that took no part, which tells it from one that captured
            // nothing. (a)|(b) on "b" gives matched {false, true} and groups {"", "b"}.
            const bool took = matcher->start(g, status) >= 0;
            match.matched.push_back(took);
            match.groups.push_back(took ? utf8(matcher->group(g, status)) : std::string());
        }
        out.push_back(std::move(match));
    }
    return out;
}

std::vector<std::string> Regex::matchTexts(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& match : matches(text)) out.push_back(std::move(match.text));
    return out;
}

bool Regex::contains(std::string_view text) const {
    const icu::UnicodeString value = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(value, status));
    if (U_FAILURE(status)) return false;
    // A search that fails midway counts as no match.
    return matcher->find(status) && U_SUCCESS(status);
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    const icu::UnicodeString value = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(value, status));
    if (U_FAILURE(status)) return std::string(text);
    // The replacement is in ICU syntax: $1 inserts a capture, and a literal dollar sign or
    // backslash must be escaped with a backslash.
    icu::UnicodeString result = matcher->replaceAll(unicode(replacement), status);
    return U_FAILURE(status) ? std::string(text) : utf8(result);
}

}  // namespace tessaril::summaries::text

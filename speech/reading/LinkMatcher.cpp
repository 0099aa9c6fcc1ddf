/*
 * Finds address ranges in one scan over UTF-16 units. At a word start detectedLinks tries the
 * schemes and lets addressEnd find and trim the end; at an "@" that no such address has covered,
 * emailAround looks both ways from it. After a hit the scan goes on behind it, and an e-mail
 * address that reaches back into an earlier hit replaces it, so the ranges stay in order and
 * apart. Positions and lengths count units, so a surrogate pair counts as two.
 */
#include "speech/reading/LinkMatcher.hpp"

#include <algorithm>
#include <array>

namespace tessaril::speech {
namespace {

bool isASCIILetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isASCIIDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isAlphanumeric(char16_t c) { return isASCIILetter(c) || isASCIIDigit(c); }
// U+FFFC stands for an embedded object in text and U+200B is a zero-width space; an address ends
// at either as it does at a blank.
bool isSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0x00A0 || c == 0x2028 || c == 0x2029 ||
           c == 0x3000 || c == 0xFFFC || c == 0x200B;
}
// Characters that end an address: white space, angle brackets and quotes around it, and wide punctuation.
bool endsAddress(char16_t c) {
    return isSpace(c) || c == u'<' || c == u'>' || c == u'"' || c == u'`' || c == 0x3001 || c == 0x3002 ||
           c == 0xFF0C || c == 0xFF1A || c == 0xFF1B || c == 0xFF01 || c == 0xFF1F || c == 0x300C || c == 0x300D ||
           c == 0xFF08 || c == 0xFF09;
}
bool isTrailingPunctuation(char16_t c) {
    return c == u'.' || c == u',' || c == u';' || c == u':' || c == u'!' || c == u'?' || c == u'\'' || c == u'*' ||
           c == u'_' || c == u'~';
}

// Only the text is folded to lower case, so the prefix must be given in lower case. The position
// must not lie past the end of the text, or the unsigned subtraction would wrap.
bool startsWithIgnoringCase(std::u16string_view text, std::size_t at, std::u16string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[at + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The end of an address that starts at `start` (after its scheme at `bodyStart`); `start` when none.
std::size_t addressEnd(std::u16string_view text, std::size_t start, std::size_t bodyStart) {
    std::size_t end = bodyStart;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    // Trailing punctuation and unbalanced closing brackets belong to the sentence.
    for (;;) {
        if (end <= bodyStart) break;
        const char16_t last = text[end - 1];
        if (isTrailingPunctuation(last)) {
            --end;
            continue;
        }
        if (last == u')' || last == u']' || last == u'}') {
            const char16_t open = last == u')' ? u'(' : last == u']' ? u'[' : u'{';
            const auto body = text.substr(start, end - start);
            // Counted anew after each cut: a path ending in "c_(d))." first loses the dot, then
            // one ")" because one "(" stands against two ")", and keeps the other, which is
            // balanced.
            if (std::count(body.begin(), body.end(), open) < std::count(body.begin(), body.end(), last)) {
                --end;
                continue;
            }
        }
        break;
    }
    return end > bodyStart ? end : start;
}

bool isLocalPartCharacter(char16_t c) {
    return isAlphanumeric(c) || c == u'.' || c == u'_' || c == u'%' || c == u'+' || c == u'-';
}
bool isDomainCharacter(char16_t c) { return isAlphanumeric(c) || c == u'-' || c == u'.'; }

// The e-mail address around the "@" at `at`, as [start, end); empty when it is none.
std::pair<std::size_t, std::size_t> emailAround(std::u16string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && isLocalPartCharacter(text[start - 1])) --start;
    while (start < at && text[start] == u'.') ++start;
    if (start == at) return {at, at};
    std::size_t end = at + 1;
    while (end < text.size() && isDomainCharacter(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == u'.' || text[end - 1] == u'-')) --end;
    const auto domain = text.substr(at + 1, end - at - 1);
    const auto dot = domain.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0) return {at, at};
    const auto tld = domain.substr(dot + 1);
    if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), isASCIILetter)) return {at, at};
    if (domain.find(u"..") != std::u16string_view::npos) return {at, at};
    return {start, end};
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> detectedLinks(std::u16string_view text) {
    static constexpr std::array<std::u16string_view, 5> schemes{u"https://", u"http://", u"ftp://", u"mailto:", u"www."};
    std::vector<std::pair<int64_t, int64_t>> found;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only ASCII letters and digits, "." and "@" block a start, so a scheme written directly
        // after, say, a Chinese character is still found.
        const bool wordStart = i == 0 || !(isAlphanumeric(text[i - 1]) || text[i - 1] == u'.' || text[i - 1] == u'@');
        std::size_t end = i;
        if (wordStart) {
            for (const auto scheme : schemes) {
                if (!startsWithIgnoringCase(text, i, scheme)) continue;
                const std::size_t candidate = addressEnd(text, i, i + scheme.size());
                // "www." needs a dotted host after it.
                if (candidate > i && (scheme != u"www." || text.substr(i + 4, candidate - i - 4).find(u'.') != std::u16string_view::npos))
                    end = candidate;
                // No scheme in the list begins with another, so once one matches the rest cannot.
                break;
            }
        }
        if (end > i) {
            found.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(end - i));
            i = end;
            continue;
        }
        if (text[i] == u'@') {
            const auto [start, stop] = emailAround(text, i);
            // With two "@" in one run, the second address can begin inside the first: a range of
            // (0, 6) is removed when the new start is 2, because 0 + 6 > 2.
            if (stop > start) {
                // An address found before this one that overlaps it (its local part) gives way.
                while (!found.empty() && found.back().first + found.back().second > static_cast<int64_t>(start)) found.pop_back();
                found.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(stop - start));
                i = stop;
                continue;
            }
        }
        ++i;
    }
    return found;
}

}  // namespace tessaril::speech

// Linear scanners standing in for the note parser's regular expressions (see the header). The patterns are
// small enough that their backtracking order can be computed position by position: for every position the
// first way the rest of the pattern succeeds depends only on that position, so one pass from the right end
// fills a table and one pass from the left reads the matches off it.

#include "vault/files/markdown/MarkdownLineScanners.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace tessaril::markdown_scan {
namespace {

constexpr std::size_t none = std::string_view::npos;

// The code point starting at byte `offset` (negative for an ill-formed sequence) and the offset after it.
UChar32 codePointAt(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // Lines longer than 2 GiB cannot be decoded by the 32-bit macro; their bytes count as single units.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return bytes[offset++];
    auto position = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, position, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(position);
    return c;
}

// ICU's `\s`: the White_Space property.
bool isSpace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
// ICU's `\d`: any decimal digit (general category Nd).
bool isDigit(UChar32 c) { return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }
// What ICU's `.` refuses outside dot-all mode.
bool isLineTerminator(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Offset after the run of white space starting at `offset` (at most `limit` characters); `count` gets its length.
std::size_t skipSpaces(std::string_view text, std::size_t offset, std::size_t limit, std::size_t& count) {
    count = 0;
    while (offset < text.size() && count < limit) {
        std::size_t next = offset;
        if (!isSpace(codePointAt(text, next))) break;
        offset = next;
        ++count;
    }
    return offset;
}

std::size_t skipSpaces(std::string_view text, std::size_t offset) {
    std::size_t count;
    return skipSpaces(text, offset, none, count);
}

// Finds the next occurrence of one byte at or after a position; the positions asked for never decrease
// within one scan, so the whole scan reads each byte at most once.
class ForwardFinder {
public:
    ForwardFinder(std::string_view text, char wanted) : text_(text), wanted_(wanted) {}
    std::size_t find(std::size_t from) {
        if (from > text_.size()) return none;
        if (searched_ && from >= from_ && (found_ == none || found_ >= from)) return found_;
        searched_ = true;
        from_ = from;
        found_ = text_.find(wanted_, from);
        return found_;
    }

private:
    std::string_view text_;
    char wanted_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = none;
};

// "open" text "close" "(" [^)]* ")": the shape of an inline image or link with a plain destination.
// `minimumText` is 0 for [^\]]* and 1 for [^\]]+.
template <typename Emit>
std::string replaceBracketed(std::string_view line, std::string_view open, std::size_t minimumText, Emit emit) {
    std::string result;
    result.reserve(line.size());
    ForwardFinder closeBracket(line, ']'), closeParen(line, ')');
    std::size_t i = 0;
    while (i < line.size()) {
        if (line.compare(i, open.size(), open) == 0) {
            const std::size_t textStart = i + open.size();
            const std::size_t bracket = closeBracket.find(textStart);
            if (bracket != none && bracket - textStart >= minimumText && bracket + 1 < line.size() &&
                line[bracket + 1] == '(') {
                const std::size_t paren = closeParen.find(bracket + 2);
                if (paren != none) {
                    emit(result, line.substr(textStart, bracket - textStart));
                    i = paren + 1;
                    continue;
                }
            }
        }
        result += line[i++];
    }
    return result;
}

void emitText(std::string& result, std::string_view text) { result += text; }

}  // namespace

std::vector<ImageMatch> imageMatches(std::string_view line) {
    std::vector<ImageMatch> matches;
    if (line.find("![") == none) return matches;
    const std::size_t n = line.size();

    // Whether `\\.` can start at p, and where it ends (the escaped character's later bytes are taken one
    // by one by the other alternative, which reaches the same places in the same order).
    auto escapeAt = [&](std::size_t p) {
        if (p + 1 >= n || line[p] != '\\') return false;
        std::size_t next = p + 1;
        return !isLineTerminator(codePointAt(line, next));
    };

    // nextGreater[p]: first '>' at or after p.
    // destinationEnd[p]: where (?:\\.|[^)])* followed by ")" first succeeds from p, in backtracking order
    // (the position of that ")").
    // altEnd[p]: likewise for (?:\\.|[^\]])* followed by "](" and a destination: the position of that "]".
    std::vector<std::size_t> nextGreater(n + 2, none), destinationEnd(n + 2, none), altEnd(n + 2, none);

    // The destination group from b: <[^>]+> then ")", else (?:\\.|[^)])+ then ")". Returns the end of the
    // group (exclusive) or none.
    auto destinationFrom = [&](std::size_t b) -> std::size_t {
        if (b >= n) return none;
        if (line[b] == '<') {
            const std::size_t greater = nextGreater[b + 1];
            if (greater != none && greater >= b + 2 && greater + 1 < n && line[greater + 1] == ')') return greater + 1;
        }
        std::size_t end = none;
        if (escapeAt(b)) end = destinationEnd[b + 2];
        if (end == none && line[b] != ')') end = destinationEnd[b + 1];
        return end;
    };

    for (std::size_t p = n + 1; p-- > 0;) {
        if (p < n) nextGreater[p] = line[p] == '>' ? p : nextGreater[p + 1];
        const bool escape = escapeAt(p);

        std::size_t destination = escape ? destinationEnd[p + 2] : none;
        if (destination == none && p < n && line[p] != ')') destination = destinationEnd[p + 1];
        if (destination == none && p < n && line[p] == ')') destination = p;
        destinationEnd[p] = destination;

        std::size_t alt = escape ? altEnd[p + 2] : none;
        if (alt == none && p < n && line[p] != ']') alt = altEnd[p + 1];
        if (alt == none && p + 1 < n && line[p] == ']' && line[p + 1] == '(' && destinationFrom(p + 2) != none)
            alt = p;
        altEnd[p] = alt;
    }

    std::size_t i = 0;
    while (i + 1 < n) {
        if (line[i] == '!' && line[i + 1] == '[') {
            const std::size_t bracket = altEnd[i + 2];
            if (bracket != none) {
                const std::size_t groupEnd = destinationFrom(bracket + 2);
                matches.push_back({i, bracket + 2, groupEnd - (bracket + 2)});
                i = groupEnd + 1;  // past the closing parenthesis
                continue;
            }
        }
        ++i;
    }
    return matches;
}

std::string replaceImagesWithAlt(std::string_view line) { return replaceBracketed(line, "![", 0, emitText); }

std::string replaceLinksWithText(std::string_view line) { return replaceBracketed(line, "[", 1, emitText); }

std::string removeHeadingMarker(std::string_view line) {
    std::size_t spaces;
    std::size_t offset = skipSpaces(line, 0, 4, spaces);
    if (spaces > 3) return std::string(line);
    std::size_t marks = 0;
    while (offset + marks < line.size() && line[offset + marks] == '#') ++marks;
    if (marks < 1 || marks > 6) return std::string(line);
    std::size_t after = skipSpaces(line, offset + marks);
    if (after == offset + marks) return std::string(line);
    return std::string(line.substr(after));
}

std::string removeQuoteMarker(std::string_view line) {
    std::size_t offset = skipSpaces(line, 0);
    if (offset >= line.size() || line[offset] != '>') return std::string(line);
    std::size_t spaces;
    offset = skipSpaces(line, offset + 1, 1, spaces);
    return std::string(line.substr(offset));
}

std::string removeListMarker(std::string_view line) {
    std::size_t offset = skipSpaces(line, 0);
    if (offset >= line.size()) return std::string(line);
    if (line[offset] == '-' || line[offset] == '+' || line[offset] == '*') {
        ++offset;
    } else {
        std::size_t digits = 0;
        while (offset < line.size()) {
            std::size_t next = offset;
            if (!isDigit(codePointAt(line, next))) break;
            offset = next;
            ++digits;
        }
        if (digits == 0 || offset >= line.size() || (line[offset] != '.' && line[offset] != ')'))
            return std::string(line);
        ++offset;
    }
    std::size_t after = skipSpaces(line, offset);
    if (after == offset) return std::string(line);
    return std::string(line.substr(after));
}

std::string removeTags(std::string_view line) {
    std::string result;
    result.reserve(line.size());
    ForwardFinder greater(line, '>');
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '<') {
            const std::size_t close = greater.find(i + 1);
            if (close != none && close >= i + 2) {
                i = close + 1;
                continue;
            }
        }
        result += line[i++];
    }
    return result;
}

std::string removeEmphasisMarks(std::string_view line) {
    std::string result;
    result.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '*' || c == '_' || c == '`') continue;
        if (c == '~' && i + 1 < line.size() && line[i + 1] == '~') {
            ++i;
            continue;
        }
        result += c;
    }
    return result;
}

std::string collapseBlankRuns(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\n') {
            result += text[i++];
            continue;
        }
        std::size_t run = 0;
        while (i < text.size() && text[i] == '\n') {
            ++run;
            ++i;
        }
        result.append(run >= 3 ? 2 : run, '\n');
    }
    return result;
}

bool hasURLScheme(std::string_view text) {
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.empty() || !isLetter(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

}  // namespace tessaril::markdown_scan

// The Markdown note parser: plain text, heading outline, language and hash of a note, and the image-reference
// scanner shared by every caller that lists or rewrites the pictures a note shows.

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/files/markdown/LanguageRecognizer.hpp"
#include "vault/files/markdown/MarkdownLineScanners.hpp"

#include <openssl/sha.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/Uuid.hpp"

namespace tessaril {
namespace {

// The result is a view into the argument and must not outlive it. Only ASCII spaces and tabs go; a
// '\r' or a no-break space stays.
std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(start, end - start);
}

// White space and line breaks in Unicode's sense (U+3000, no-break spaces, U+2028 …) removed at both ends.
std::string trimWhitespaceAndNewlines(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's UTF-8 macros work with int32_t offsets, so a text too long for them comes back
    // untrimmed.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0, end = length;
    while (start < end) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, end, c);
        // An ill-formed sequence (c < 0) counts as content and ends the trimming, as it does in
        // the backward loop.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // Bounded by start, so for text that is all white space both offsets meet and the result
        // is empty.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// A text with n line breaks gives n + 1 lines: "a\n" becomes "a" and "", and an empty text one
// empty line. joinLines therefore restores the text exactly, which scanImageReferences relies on.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string result;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) result += '\n';
        result += lines[i];
    }
    return result;
}

// Both "\r\n" and a lone '\r' become one '\n': "a\r\n\rb" turns into "a\n\nb". The line numbers
// and the source hash in parse are taken from this form.
std::string normalizedNewlines(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isFenceLine(std::string_view line) {
    auto trimmed = trimSpacesAndTabs(line);
    return startsWith(trimmed, "```") || startsWith(trimmed, "~~~");
}

// Marks, for each match start (ascending), whether the text before it leaves a backtick span open: with no
// span open a run of n backticks opens one of width n; with one open only a run of exactly n closes it.
// One pass over the line, however many matches it holds.
std::vector<bool> isInsideInlineCode(std::string_view line, const std::vector<markdown_scan::ImageMatch>& matches) {
    std::vector<bool> inside;
    inside.reserve(matches.size());
    size_t openWidth = 0;
    // i and openWidth carry over from one match to the next, which is why the matches must be in
    // ascending order. In "``a`![x](p)" the run of two opens a span, the single backtick does not
    // close it, and the match counts as inside.
    size_t i = 0;
    for (const auto& match : matches) {
        while (i < match.start) {
            if (line[i] != '`') {
                ++i;
                continue;
            }
            size_t run = 0;
            while (i < match.start && line[i] == '`') {
                ++run;
                ++i;
            }
            if (openWidth == 0) {
                openWidth = run;
            } else if (run == openWidth) {
                openWidth = 0;
            }
        }
        inside.push_back(openWidth != 0);
    }
    return inside;
}

// Visits every image destination outside fences and inline code, from the last to the first of each line;
// a returned value replaces it.
std::string scanImageReferences(const std::string& text,
                                const std::function<std::optional<std::string>(const std::string&)>& visitor) {
    if (text.find("![") == std::string::npos) return text;
    auto lines = splitLines(text);
    std::optional<std::string> openFence;
    for (auto& line : lines) {
        auto trimmed = trimSpacesAndTabs(line);
        if (startsWith(trimmed, "```") || startsWith(trimmed, "~~~")) {
            std::string marker(trimmed.substr(0, 3));
            if (!openFence) {
                openFence = marker;
            } else if (*openFence == marker) {
                openFence.reset();
            }
            continue;
        }
        if (openFence) continue;
        const auto matches = markdown_scan::imageMatches(line);
        if (matches.empty()) continue;
        const auto inside = isInsideInlineCode(line, matches);
        std::vector<std::optional<std::string>> replacements(matches.size());
        bool replaced = false;
        // The visitor sees the last match of a line first: for "![a](1.png) ![b](2.png)" it gets
        // 2.png, then 1.png. The replacements are kept by index, so the rebuilding below can still
        // run forwards.
        for (size_t k = matches.size(); k-- > 0;) {
            if (inside[k]) continue;
            const auto& match = matches[k];
            replacements[k] = visitor(line.substr(match.destinationStart, match.destinationLength));
            replaced = replaced || replacements[k].has_value();
        }
        if (!replaced) continue;
        // Put the line together once, left to right, instead of splicing each replacement into it.
        std::string rewritten;
        rewritten.reserve(line.size());
        size_t copied = 0;
        for (size_t k = 0; k < matches.size(); ++k) {
            if (!replacements[k]) continue;
            // Copies the stretch between the previous destination and this one. With "![a](x.png)
            // end" and a destination at 5 of length 5, "![a](" is copied, the replacement follows,
            // copied becomes 10, and the final append adds ") end". The replacement goes in
            // exactly as returned, so the visitor must supply it already encoded.
            rewritten.append(line, copied, matches[k].destinationStart - copied);
            rewritten += *replacements[k];
            copied = matches[k].destinationStart + matches[k].destinationLength;
        }
        rewritten.append(line, copied, std::string::npos);
        line = std::move(rewritten);
    }
    // Lines were split at '\n' alone, so a '\r' before it is still at the end of its line and
    // "\r\n" breaks survive a rewrite.
    return joinLines(lines);
}

// Counts what a reader sees as characters: an "e" followed by a combining accent is one. If ICU
// cannot supply an iterator, code points are counted instead, which may give a higher number.
std::int64_t graphemeCount(const std::string& text) {
    if (text.empty()) return 0;
    auto unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return unicode.countChar32();
    // The iterator refers to this string without owning a copy, so unicode must stay alive and
    // unchanged until the loop ends.
    iterator->setText(unicode);
    std::int64_t count = 0;
    for (auto position = iterator->next(); position != icu::BreakIterator::DONE; position = iterator->next()) ++count;
    return count;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string result;
    for (unsigned char byte : digest) {
        result += hex[byte >> 4];
        result += hex[byte & 15];
    }
    return result;
}

// Works on the text of the path alone: the disk is not consulted and symbolic links are not
// resolved. "/v/a/../b/" becomes "/v/b". Dropping the final slash lets two spellings of one folder
// compare equal, while the root "/" is kept by the size check.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    auto text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Encodes one path component, not a whole path, since a '/' would be escaped too. Each byte of an
// escaped character gets its own %XX.
std::string percentEncodedComponent(const std::string& component) {
    std::string result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(component.data());
    int32_t length = static_cast<int32_t>(component.size());
    int32_t offset = 0;
    static const char* hex = "0123456789ABCDEF";
    while (offset < length) {
        int32_t start = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return component;  // not UTF-8: used unchanged
        // Letters, combining marks and decimal digits of every script stay readable, so "图 1.png"
        // becomes "图%201.png". A '%' in a name is itself escaped to %25, so that decoding gives
        // the name back.
        bool keep = c == '-' || c == '.' || c == '_' || c == '~' ||
                    (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
        if (keep) {
            result.append(component, start, offset - start);
        } else {
            for (int32_t i = start; i < offset; ++i) {
                result += '%';
                result += hex[bytes[i] >> 4];
                result += hex[bytes[i] & 15];
            }
        }
    }
    return result;
}

// For an absolute path the root "/" is a component of its own. The empty part that a trailing
// slash produces is left out.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> result;
    for (const auto& part : path) {
        auto text = part.string();
        if (!text.empty()) result.push_back(text);
    }
    return result;
}

}  // namespace

std::string MarkdownDocumentParser::plainText(std::string_view line) {
    using namespace markdown_scan;
    // Images go before links because an image contains the form of a link: in "![alt](file)" the
    // link step would otherwise meet "[alt](file)".
    auto text = replaceImagesWithAlt(line);
    text = replaceLinksWithText(text);
    text = removeHeadingMarker(text);
    text = removeQuoteMarker(text);
    text = removeListMarker(text);
    text = removeTags(text);
    text = removeEmphasisMarks(text);
    return std::string(trimSpacesAndTabs(text));
}

// Needs one to six '#' followed by a space, so "#tag" and "####### x" are not headings. Trimming
// comes first, which reduces "## " to "##" and fails the length check. A title that plainText
// reduces to nothing is dropped as well.
std::optional<MarkdownDocumentParser::Heading> MarkdownDocumentParser::heading(std::string_view line, int lineNumber) {
    auto trimmed = trimSpacesAndTabs(line);
    size_t marks = 0;
    while (marks < trimmed.size() && trimmed[marks] == '#') ++marks;
    if (marks < 1 || marks > 6 || marks >= trimmed.size() || trimmed[marks] != ' ') return std::nullopt;
    auto title = plainText(trimmed.substr(marks + 1));
    if (title.empty()) return std::nullopt;
    return Heading{static_cast<int>(marks), title, lineNumber};
}

std::string MarkdownDocumentParser::languageCode(std::string_view text) {
    // Traditional forms that simplified Chinese writes differently. A single one of them in the
    // text decides for zh-Hant.
    static const std::u32string markers = U"體學國門書會為這個與專業後裡發現點線網資數據萬";
    std::int64_t han = 0, latin = 0;
    bool hasMarker = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT has already moved offset past the bad bytes, so skipping them cannot loop
        // forever.
        if (c < 0) continue;
        if (c >= 0x3400 && c <= 0x9FFF) {
            ++han;
            if (markers.find(static_cast<char32_t>(c)) != std::u32string::npos) hasMarker = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            ++latin;
        }
    }
    // True when Han characters make up at least a fifth of the Han and Latin letters together, in
    // whole numbers: 1 Han with 4 Latin gives 5 >= 5 and passes, 1 with 5 gives 5 >= 6 and goes to
    // the detector. The han > 0 test keeps a text with neither from passing as 0 >= 0.
    if (han > 0 && 5 * han >= han + latin) return hasMarker ? "zh-Hant" : "zh-Hans";
    return dominantLanguageCode(text);
}

// Builds a new record with a fresh random id on each call, so two calls on the same text differ in
// id but agree in sourceHash. Storing the record is left to the caller.
MarkdownParsedFields MarkdownDocumentParser::parse(const std::string& itemID, std::int64_t contentVersion,
                                                   const std::string& text, std::int64_t createdAtMilliseconds) {
    const auto normalized = normalizedNewlines(text);
    const auto lines = splitLines(normalized);
    size_t index = 0;
    if (!lines.empty() && trimSpacesAndTabs(lines[0]) == "---") {
        // Front matter is skipped up to and including its closing "---" or "...". For the lines
        // "---", "title: x", "---", "# A" the closing line is at i = 2 and reading starts at index
        // 3. Without a closing line index stays at the end, and the whole note counts as front
        // matter.
        index = lines.size();
        for (size_t i = 1; i < lines.size(); ++i) {
            auto trimmed = trimSpacesAndTabs(lines[i]);
            if (trimmed == "---" || trimmed == "...") {
                index = i + 1;
                break;
            }
        }
    }
    std::vector<Heading> headings;
    std::vector<std::string> plainLines, languageLines;
    bool inFence = false;
    for (; index < lines.size(); ++index) {
        const auto& line = lines[index];
        if (isFenceLine(line)) {
            inFence = !inFence;
            continue;
        }
        // Numbers start at 1 and include the front matter, so they match the lines of the
        // normalized note.
        if (auto found = heading(line, static_cast<int>(index + 1))) headings.push_back(*found);
        auto reduced = plainText(line);
        // Code within fences stays in the plain text but is kept away from language detection,
        // where its keywords would count as Latin words. The fence lines themselves go to neither
        // list.
        if (!inFence) languageLines.push_back(reduced);
        plainLines.push_back(std::move(reduced));
    }
    auto plain = trimWhitespaceAndNewlines(markdown_scan::collapseBlankRuns(joinLines(plainLines)));

    // The ordered variant writes keys in the order they were added, so equal headings give equal
    // JSON text. A note without headings still gets an empty array.
    nlohmann::ordered_json outline;
    outline["headings"] = nlohmann::ordered_json::array();
    for (const auto& entry : headings) {
        nlohmann::ordered_json object;
        object["level"] = entry.level;
        object["title"] = entry.title;
        object["line"] = entry.line;
        outline["headings"].push_back(std::move(object));
    }

    MarkdownParsedFields fields;
    fields.id = platform::randomUUID();
    fields.itemID = itemID;
    fields.contentVersion = contentVersion;
    fields.parserKind = std::string(parserKind);
    fields.parserVersion = std::string(parserVersion);
    // With the default handler, dump throws on ill-formed UTF-8. The replace handler writes U+FFFD
    // instead, so a note with bad bytes can still be parsed.
    fields.structuredJSON = outline.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    fields.languageCode = languageCode(joinLines(languageLines));
    fields.characterCount = graphemeCount(plain);
    fields.qualityScore = plain.empty() ? 0.0 : 1.0;
    // Moves plain away, so the character count and the quality score have to be computed before
    // this.
    fields.plainText = std::move(plain);
    // Hashes the normalized text, front matter included: a change of line endings alone keeps the
    // hash, while an edit in the front matter changes it.
    fields.sourceHash = sha256Hex(normalized);
    fields.createdAt = createdAtMilliseconds;
    return fields;
}

// Runs the rewriting scan with a visitor that replaces nothing, so listing and rewriting agree on
// what counts as a picture. Repeated destinations are kept. Lines come in order, but the
// destinations within one line come from right to left.
std::vector<std::string> MarkdownDocumentParser::imageReferences(const std::string& text) {
    std::vector<std::string> found;
    scanImageReferences(text, [&](const std::string& destination) -> std::optional<std::string> {
        found.push_back(destination);
        return std::nullopt;
    });
    return found;
}

std::string MarkdownDocumentParser::rewritingImageReferences(
    const std::string& text, const std::function<std::optional<std::string>(const std::string&)>& transform) {
    return scanImageReferences(text, transform);
}

// Keys are compared with the destination as written in the note, without decoding: "a%20b.png" and
// "a b.png" are different keys. Destinations without an entry stay as they are.
std::string MarkdownDocumentParser::rewritingImageReferences(const std::string& text,
                                                             const std::map<std::string, std::string>& replacements) {
    return scanImageReferences(text, [&](const std::string& destination) -> std::optional<std::string> {
        auto found = replacements.find(destination);
        if (found == replacements.end()) return std::nullopt;
        return found->second;
    });
}

// Gives nothing, rather than a partly decoded text, when a '%' lacks its two hex digits ("50%") or
// the result is not UTF-8. A '+' stays a '+'.
std::optional<std::string> MarkdownDocumentParser::removingPercentEncoding(std::string_view text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        // Steps over the two digits; the loop itself steps past the last one. In "a%20b" the '%'
        // is at 1, i becomes 3, and reading goes on with 'b'.
        i += 2;
    }
    // Checked once all escapes are decoded, because a character may span several: "%E5%9B%BE" is
    // valid only as a whole, while "%FF" is refused.
    const auto* bytes = reinterpret_cast<const uint8_t*>(result.data());
    int32_t length = static_cast<int32_t>(result.size()), offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return std::nullopt;
    }
    return result;
}

// Resolves a destination against the folder of the note: "../img/p.png" in /v/notes/a.md gives
// /v/img/p.png. Whether that file exists is not checked.
std::optional<std::filesystem::path> MarkdownDocumentParser::localFileURL(std::string_view destination,
                                                                          const std::filesystem::path& documentURL) {
    std::string text(destination);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    // If decoding fails the text is used as written, so a file really named "50%.png" can still be
    // found.
    if (auto decoded = removingPercentEncoding(text)) text = *decoded;
    // Tested after decoding, so a leading slash written as %2F is recognised too. Absolute paths
    // and URLs with a scheme are not treated as files beside the note.
    if (text.empty() || text.front() == '/' || markdown_scan::hasURLScheme(text)) return std::nullopt;
    return standardized(std::filesystem::path(standardized(documentURL).parent_path().string() + "/" + text));
}

// From /v/notes/a.md to "/v/img/my pic.png" the components "/" and "v" are shared, "notes" becomes
// "..", and the rest is encoded, giving "../img/my%20pic.png". Whole components are compared, so
// "img" and "img2" share nothing. Both paths must start from the same root for the result to make
// sense.
std::string MarkdownDocumentParser::relativePath(const std::filesystem::path& documentURL,
                                                 const std::filesystem::path& target) {
    auto base = components(standardized(standardized(documentURL).parent_path()));
    auto goal = components(standardized(target));
    size_t common = 0;
    while (common < base.size() && common < goal.size() && base[common] == goal[common]) ++common;
    std::vector<std::string> parts;
    for (size_t i = common; i < base.size(); ++i) parts.push_back("..");
    for (size_t i = common; i < goal.size(); ++i) parts.push_back(percentEncodedComponent(goal[i]));
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) result += '/';
        result += parts[i];
    }
    return result;
}

std::filesystem::path MarkdownDocumentParser::relocatedFileURL(const std::filesystem::path& url, const Moves& moves) {
    // Longest old path first, counted in characters (a Chinese folder name is not "longer" for its bytes).
    std::vector<std::pair<std::int64_t, size_t>> order;
    order.reserve(moves.size());
    for (size_t i = 0; i < moves.size(); ++i) order.push_back({graphemeCount(standardized(moves[i].first).string()), i});
    // The deepest move has to win. With /v/a moved to /v/b and /v/a/c moved to /v/d, the file
    // /v/a/c/x.png belongs at /v/d/x.png, not at /v/b/c/x.png. Moves of equal length keep the
    // order they were given in.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Moves sorted;
    sorted.reserve(moves.size());
    for (const auto& entry : order) sorted.push_back(moves[entry.second]);
    const auto path = standardized(url).string();
    for (const auto& [oldURL, newURL] : sorted) {
        const auto old = standardized(oldURL).string();
        if (old == path) return standardized(newURL);
        // The added "/" stops a move of /v/a from catching /v/ab. The part taken from path begins
        // with that slash, so it can be appended directly. The first match returns, so one move at
        // most is applied and its result is not looked up again.
        if (startsWith(path, old + "/")) return standardized(standardized(newURL).string() + path.substr(old.size()));
    }
    return standardized(url);
}

// An empty result means "leave the destination as it is", the same convention the visitors of
// rewritingImageReferences use, so this can serve as the body of such a transform.
std::optional<std::string> MarkdownDocumentParser::relocatedImageDestination(const std::string& destination,
                                                                             const std::filesystem::path& documentURL,
                                                                             const Moves& moves,
                                                                             const std::filesystem::path& newDocumentURL) {
    // The old place of the note is used here, because the destination was written relative to it.
    // The new place matters only for the path built at the end.
    auto file = localFileURL(destination, documentURL);
    if (!file) return std::nullopt;
    auto relocated = relocatedFileURL(*file, moves);
    // A picture that stayed put still needs a new path if its note moved: when /v/a.md goes to
    // /v/n/a.md, "p.png" becomes "../p.png". If neither moved, nothing is returned, which also
    // keeps the author's own spelling of the destination.
    const bool noteMoved = standardized(documentURL) != standardized(newDocumentURL);
    if (!noteMoved && relocated == *file) return std::nullopt;
    return relativePath(newDocumentURL, relocated);
}

}  // namespace tessaril

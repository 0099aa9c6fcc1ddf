/*
 * Cuts a parsed document's plain text into chunks within a token budget and records where each
 * came from. chunk calls drafts, which takes heading ranges from sections, splits them into
 * paragraphs and packs these greedily; scanMarkers and pageSources then supply what location needs
 * to give each draft its page, sheet and source. Offsets are half-open ranges counted in
 * characters of the Characters view, not in bytes, so all steps have to work on the same plain
 * text. Token counts come from the caller's function and are taken on joined text, because counts
 * of parts need not add up to the count of the whole.
 */
#include "index/semantic/MarkdownChunker.hpp"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "index/semantic/TextSupport.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::semantic {

namespace {

using text::Characters;
using Range = MarkdownChunker::Range;

// The end (exclusive) of the line that starts at `start`: the next line feed or `limit`.
std::size_t lineEnd(const Characters& characters, std::size_t start, std::size_t limit) {
    // The result is the position of the line feed itself, so callers continue at end + 1, or stop
    // when the limit was reached without one.
    std::size_t at = start;
    while (at < limit && !characters.isLineFeed(at)) ++at;
    return at;
}

// Splits a range at lines of white space only. "a", two line feeds and "b" give {0, 2} and {3, 4}:
// a paragraph keeps the line feed that ends its last line, while the blank line belongs to
// neither.
std::vector<Range> paragraphRanges(const Characters& characters, Range range) {
    std::vector<Range> recorded;
    std::size_t paragraphStart = range.start;
    std::size_t position = range.start;
    while (position < range.end) {
        const std::size_t end = lineEnd(characters, position, range.end);
        if (text::trimWhiteSpace(characters.slice(position, end)).empty()) {
            // With several blank lines in a row paragraphStart already equals position, so no
            // empty range is recorded.
            if (paragraphStart < position) recorded.push_back({paragraphStart, position});
            paragraphStart = end < range.end ? end + 1 : range.end;
        }
        position = end < range.end ? end + 1 : range.end;
    }
    if (paragraphStart < range.end) recorded.push_back({paragraphStart, range.end});
    // The test above looks at single lines with the narrower trim. This pass drops ranges that
    // consist of nothing but white space and line ends.
    std::vector<Range> paragraphs;
    for (const auto& paragraph : recorded)
        if (!text::trimWhiteSpaceAndLineEnds(characters.slice(paragraph.start, paragraph.end)).empty())
            paragraphs.push_back(paragraph);
    return paragraphs;
}

// The parts are separated by a blank line and the whole is trimmed, so the result need not equal
// the source text between the first start and the last end. The paragraphs "a" plus line feed and
// "b" are joined with three line feeds between the letters.
std::string joinedText(const std::vector<Range>& ranges, const Characters& characters) {
    std::string joined;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += characters.slice(ranges[i].start, ranges[i].end);
    }
    return text::trimWhiteSpaceAndLineEnds(joined);
}

// The list is taken by value so that a trial with one more paragraph leaves the caller's list as
// it was.
std::string joinedWith(std::vector<Range> ranges, Range last, const Characters& characters) {
    ranges.push_back(last);
    return joinedText(ranges, characters);
}

// Empty levels are left out: "A" at level 1, nothing at level 2 and "C" at level 3 give "A / C".
std::string headingPathOf(const std::array<std::string, 6>& slots, int level) {
    std::string path;
    for (int i = 0; i < level; ++i) {
        if (slots[static_cast<size_t>(i)].empty()) continue;
        if (!path.empty()) path += " / ";
        path += slots[static_cast<size_t>(i)];
    }
    return path;
}

// The level must lie in 1 to 6, since it indexes the array. Deeper levels are cleared because they
// belonged to the previous heading: after A, B, C a level 2 heading D gives "A / D", not "A / D /
// C".
void setSlot(std::array<std::string, 6>& slots, int level, const std::string& title) {
    slots[static_cast<size_t>(level - 1)] = title;
    for (int i = level; i < 6; ++i) slots[static_cast<size_t>(i)].clear();
}

// A character in its canonical composed form (NFC).
std::string composedCharacter(std::string_view character) {
    // On an ICU failure the character comes back as it was, so comparing titles falls back to
    // comparing exact bytes.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(character);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
    if (nfc->isNormalized(source, status) || U_FAILURE(status)) return std::string(character);
    std::string out;
    nfc->normalize(source, status).toUTF8String(out);
    return U_SUCCESS(status) ? out : std::string(character);
}

bool isRegexSpace(std::string_view character) {
    // \s of the heading pattern: Unicode white space (line feeds never occur inside a line).
    return text::isWhiteSpaceOrLineEnd(character);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Structure

std::vector<MarkdownChunker::Section> MarkdownChunker::sections(const std::string& plainText,
                                                                 const std::optional<std::string>& structureJSON) {
    Characters characters(plainText);
    const std::size_t total = characters.count();

    // The parser's own headings are preferred. The scan for "#" lines further down takes over when
    // the JSON is absent or malformed, lists no headings, or when none of its titles is found in
    // the text.
    if (structureJSON) {
        struct Heading {
            long long level;
            std::string title;
        };
        std::vector<Heading> headings;
        // The list is taken whole or not at all: one entry with a missing or mistyped field
        // discards the entries read before it too.
        bool decoded = false;
        try {
            auto json = nlohmann::json::parse(*structureJSON);
            const auto& list = json.at("headings");
            if (!list.is_array()) throw std::runtime_error("headings");
            for (const auto& heading : list) {
                const auto& level = heading.at("level");
                const auto& title = heading.at("title");
                if (!level.is_number_integer() || !title.is_string()) throw std::runtime_error("heading");
                headings.push_back({level.get<long long>(), title.get<std::string>()});
            }
            decoded = true;
        } catch (...) {
            decoded = false;
        }
        if (decoded && !headings.empty()) {
            std::array<std::string, 6> slots;
            // Headings are searched in document order, each from behind the title found before it,
            // so a title that occurs twice in the list matches two different places.
            std::size_t searchIndex = 0;
            std::vector<std::pair<std::string, std::size_t>> boundaries;
            for (const auto& heading : headings) {
                if (heading.level < 1 || heading.level > 6) continue;
                // Titles are matched character by character, each in its composed form: canonically equivalent
                // characters match ("é" stored composed is found in decomposed text), a title may not end inside
                // a character (a title "e" is no prefix of "é"), and its line feed must be a character of its own
                // (a CR LF pair is none).
                const Characters titleCharacters(heading.title);
                std::vector<std::string> title;
                for (std::size_t i = 0; i < titleCharacters.count(); ++i)
                    title.push_back(composedCharacter(titleCharacters.character(i)));
                const auto titleAt = [&](std::size_t at) {
                    // Without this bound a title longer than the remaining text would read past
                    // the last character.
                    if (at + title.size() > total) return false;
                    for (std::size_t i = 0; i < title.size(); ++i) {
                        const std::string_view character = characters.character(at + i);
                        if (character != title[i] && composedCharacter(character) != title[i]) return false;
                    }
                    return true;
                };
                std::size_t start = std::string::npos;
                // searchIndex is tested by itself because a title at the very start of the text
                // has no line feed before it. Candidates found by the loop must directly follow
                // one, so a title mentioned in the middle of a line is passed over.
                if (titleAt(searchIndex)) {
                    start = searchIndex;
                } else {
                    for (std::size_t at = searchIndex; at < total; ++at) {
                        if (characters.isLineFeed(at) && titleAt(at + 1)) {
                            start = at + 1;
                            break;
                        }
                    }
                }
                // A title that is not found leaves the slots and searchIndex untouched, so the
                // following headings are placed as if it had not been listed.
                if (start == std::string::npos) continue;
                const int level = static_cast<int>(heading.level);
                setSlot(slots, level, heading.title);
                boundaries.emplace_back(headingPathOf(slots, level), start);
                searchIndex = start + title.size();
            }
            if (!boundaries.empty()) {
                std::vector<Section> result;
                // Text before the first title becomes a section without a path. Boundaries at 10
                // and 40 in a text of 100 characters give 0 to 10, 10 to 40 and 40 to 100, so no
                // text is lost.
                if (boundaries.front().second > 0) result.push_back({"", {0, boundaries.front().second}});
                for (std::size_t i = 0; i < boundaries.size(); ++i) {
                    std::size_t end = i + 1 < boundaries.size() ? boundaries[i + 1].second : total;
                    result.push_back({boundaries[i].first, {boundaries[i].second, std::max(end, boundaries[i].second)}});
                }
                return result;
            }
        }
    }

    // Heading lines: "^(#{1,6})\s+(.+)$".
    std::vector<Section> result;
    std::array<std::string, 6> slots;
    std::string currentPath;
    // A section starts at its heading line, so the heading's text is part of the section's chunks
    // as well as of their path.
    std::size_t sectionStart = 0;
    std::size_t position = 0;
    while (position < total) {
        const std::size_t end = lineEnd(characters, position, total);
        std::size_t hashes = 0;
        while (position + hashes < end && characters.character(position + hashes) == "#") ++hashes;
        // At least two characters must follow the hashes, one for the white space and one for the
        // title. "# A" has exactly two and passes; "#A", "# " and a line with seven hashes do not.
        bool heading = hashes >= 1 && hashes <= 6 && position + hashes < end &&
                       isRegexSpace(characters.character(position + hashes)) && end - (position + hashes) >= 2;
        if (heading) {
            // `.` matches no line terminator other than the line feed that already ended the line.
            for (std::size_t at = position + hashes; at < end && heading; ++at) {
                auto character = characters.character(at);
                if (character.find('\r') != std::string_view::npos || character == "\u2028" || character == "\u2029" ||
                    character == "\u0085")
                    heading = false;
            }
        }
        if (heading) {
            // The previous section must be closed before the slots change, while currentPath still
            // names its own heading. Nothing is pushed when the heading opens the text, because
            // sectionStart equals position then.
            if (sectionStart < position) result.push_back({currentPath, {sectionStart, position}});
            const int level = static_cast<int>(hashes);
            setSlot(slots, level, text::trimWhiteSpace(characters.slice(position + hashes, end)));
            currentPath = headingPathOf(slots, level);
            sectionStart = position;
        }
        position = end < total ? end + 1 : total;
    }
    if (sectionStart < total) result.push_back({currentPath, {sectionStart, total}});
    // Only an empty text gets here without a section, and callers still receive one, with an empty
    // range.
    if (result.empty()) result.push_back({"", {0, 0}});
    return result;
}

void MarkdownChunker::scanMarkers(const std::string& plainText, std::vector<PageMarker>& pages,
                                  std::vector<SheetMarker>& sheets) {
    // Lines end at line-feed characters: a CR LF pair is one character that is no line feed, so text with
    // CR LF line ends is one line, and offsets count characters, not bytes.
    const Characters characters(plainText);
    const std::size_t total = characters.count();
    // The text is walked once from front to back, so both lists are in ascending offset order.
    // location depends on that order.
    std::size_t offset = 0;
    for (;;) {
        const std::size_t end = lineEnd(characters, offset, total);
        const std::string_view line = characters.slice(offset, end);
        if (line.size() >= 7 && line.substr(0, 6) == "[Page " && line.back() == ']') {
            // Six characters of opening and one bracket at the end are removed: "[Page 12]" has
            // nine characters, leaves "12" and is stored as the zero-based index 11.
            std::string_view number = line.substr(6, line.size() - 7);
            if (!number.empty() && number.front() == '+') number.remove_prefix(1);
            long long value = 0;
            auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            // from_chars accepts a minus but no plus, hence the plus dropped above; the last
            // condition refuses "+-3", which would otherwise be read as -3. The number must be
            // consumed to its end, so "[Page 12a]" is ordinary text.
            if (!number.empty() && error == std::errc() && end == number.data() + number.size() &&
                !(line[6] == '+' && (number.empty() || number.front() == '-')))
                pages.push_back({offset, value - 1});
        } else if (line.size() >= 8 && line.substr(0, 7) == "[Sheet " && line.back() == ']') {
            sheets.push_back({offset, std::string(line.substr(7, line.size() - 8))});
        }
        // The test stands after the line has been handled, so a marker on a last line without a
        // line feed is still recorded.
        if (end >= total) break;
        offset = end + 1;
    }
}

std::map<std::int64_t, std::string> MarkdownChunker::pageSources(const std::optional<std::string>& structureJSON) {
    std::map<std::int64_t, std::string> sources;
    if (!structureJSON) return sources;
    try {
        auto json = nlohmann::json::parse(*structureJSON);
        // Entries are collected first and applied afterwards, so one malformed entry gives an
        // empty map and not a partly filled one.
        std::vector<std::pair<std::int64_t, std::string>> pages;
        for (const auto& page : json.at("pages")) {
            const auto& index = page.at("index");
            const auto& source = page.at("source");
            if (!index.is_number_integer() || !source.is_string()) return {};
            pages.emplace_back(index.get<std::int64_t>(), source.get<std::string>());
        }
        // An entry with any other source is skipped and does not erase an accepted value that an
        // earlier entry set for the same index.
        for (auto& [index, source] : pages)
            if (source == "content" || source == "ocr") sources[index] = source;  // the last entry of an index wins
    } catch (...) {
        return {};
    }
    return sources;
}

std::optional<std::string> MarkdownChunker::cellRange(const std::string& chunkText) {
    // "^" in multi-line mode: the start of the text and every position after a line terminator (line feed,
    // carriage return, CR LF, vertical tab, form feed, U+0085, U+2028, U+2029).
    UErrorCode status = U_ZERO_ERROR;
    // Compiled on the first call and reused after that. If compiling fails the pointer stays null
    // and no chunk gets a cell range.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode compileStatus = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString("(?m)^([A-Z]+[0-9]+):"), 0, compileStatus));
        return U_SUCCESS(compileStatus) ? std::move(compiled) : nullptr;
    }();
    if (!pattern) return std::nullopt;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(chunkText);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<std::string> references;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::string reference;
        matcher->group(1, status).toUTF8String(reference);
        if (U_FAILURE(status)) return std::nullopt;
        references.push_back(std::move(reference));
    }
    if (references.empty()) return std::nullopt;
    // The range runs from the first to the last reference in text order, without comparing columns
    // or rows. Lines starting "A1:", "B1:" and "C3:" give "A1:C3", and a single reference is
    // returned alone.
    if (references.front() == references.back()) return references.front();
    return references.front() + ":" + references.back();
}

MarkdownChunker::Location MarkdownChunker::location(std::size_t start, std::size_t end, const std::string& chunkText,
                                                    const std::vector<PageMarker>& pages,
                                                    const std::vector<SheetMarker>& sheets,
                                                    const std::map<std::int64_t, std::string>& sources,
                                                    const std::string& parserKind) {
    Location location;
    // The markers are in ascending order, so the last assignment that passes the test wins. With
    // pages 0, 1 and 2 marked at offsets 0, 100 and 200, a chunk from 150 to 250 starts on page 1
    // and ends on page 2. A chunk that begins before the first marker gets no start page.
    for (const auto& marker : pages) {
        if (marker.offset <= start) location.pageStart = marker.pageIndex;
        if (marker.offset <= end) location.pageEnd = marker.pageIndex;
    }
    const SheetMarker* sheet = nullptr;
    for (const auto& marker : sheets)
        if (marker.offset <= start) sheet = &marker;
    // A sheet marker at or before the start decides the source kind, and the recorded page sources
    // are not consulted then.
    if (sheet) {
        location.sheetName = sheet->name;
        location.cellRange = cellRange(chunkText);
        location.sourceKind = "sheet";
        return location;
    }
    if (location.pageStart) {
        // A page without a recorded source falls through to the default, which depends on the
        // parser kind.
        if (auto found = sources.find(*location.pageStart); found != sources.end()) {
            location.sourceKind = found->second;
            return location;
        }
    }
    location.sourceKind = parserKind == "vision_image_ocr" ? "ocr" : "content";
    return location;
}

std::string MarkdownChunker::sourceHash(const std::string& value) { return text::sha256Hex(value); }

// ---------------------------------------------------------------------------------------------------------
// Chunking

std::vector<MarkdownChunker::ChunkDraft> MarkdownChunker::drafts(const std::string& plainText,
                                                                 const std::optional<std::string>& structuredJSON,
                                                                 const TokenCounter& tokenCount) const {
    std::vector<ChunkDraft> drafts;
    // This has to come before sections, which returns a section even for an empty text.
    if (text::trimWhiteSpaceAndLineEnds(plainText).empty()) return drafts;
    Characters characters(plainText);

    auto countOf = [&](std::size_t start, std::size_t end) { return tokenCount(std::string(characters.slice(start, end))); };

    // Collects whole paragraphs from the end backwards while their joined text stays within the
    // budget. With paragraphs of 200, 30 and 40 tokens and a budget of 80, the last two are kept,
    // separators aside. Stopping at the first that does not fit keeps the overlap contiguous.
    auto overlapParagraphs = [&](const std::vector<Range>& paragraphs, std::int64_t budget) {
        std::vector<Range> accepted;
        for (std::size_t i = paragraphs.size(); i > 0; --i) {
            std::vector<Range> candidate{paragraphs[i - 1]};
            candidate.insert(candidate.end(), accepted.begin(), accepted.end());
            if (tokenCount(joinedText(candidate, characters)) > budget) break;
            accepted = std::move(candidate);
        }
        return accepted;
    };

    // The largest length n in [1, limit] whose first n characters from `start` count at most the budget (1 when
    // none does). The search gallops up from a small length before it bisects, so a piece costs counts of texts
    // at most about twice its own length instead of the whole rest of the paragraph; with counts that grow with
    // the text the result is the one a bisection over the whole rest would give.
    auto longestFitting = [&](std::size_t start, std::size_t limit) -> std::size_t {
        // good is the largest length known to fit, 0 meaning none, and bad the smallest known not
        // to fit, limit + 1 meaning none. With a limit of 1000 and 700 characters fitting, the
        // probes 256 and 512 pass and 1000 fails, which leaves 513 to 999 to bisect. The limit
        // must be at least 1.
        std::size_t good = 0, bad = limit + 1;
        std::size_t probe = std::min<std::size_t>(limit, 256);
        for (;;) {
            if (countOf(start, start + probe) <= maximumTokens) {
                good = probe;
                if (probe == limit) break;
                probe = std::min(limit, probe * 2);
            } else {
                bad = probe;
                break;
            }
        }
        std::size_t lo = good + 1, hi = bad - 1;
        // mid is at least 1 here because lo starts at good + 1, so mid - 1 cannot wrap below zero.
        while (lo <= hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (countOf(start, start + mid) <= maximumTokens) {
                good = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        // Returning 1 when nothing fits makes splitOversized advance by a character instead of
        // looping for ever.
        return good == 0 ? 1 : good;
    };

    // Bisects for the longest tail of the piece that counts within the budget and returns where it
    // starts. For a piece from 0 to 8 whose last 3 characters fit, mid goes 4, 1, 2, 3 and the
    // result is 5. If not even an empty tail fits, the result is end, meaning no overlap.
    auto overlapStart = [&](std::size_t start, std::size_t end, std::int64_t budget) -> std::size_t {
        std::size_t lo = 0, hi = end - start, best = 0, length = 0;
        for (;;) {
            std::size_t mid = (lo + hi) / 2;
            if (countOf(end - mid, end) <= budget) {
                if (mid < hi) {
                    best = mid;
                    lo = mid + 1;
                } else {
                    length = mid;
                    break;
                }
            } else if (lo < mid) {
                // hi is lowered only while mid is above lo, which keeps the unsigned value from
                // wrapping; otherwise the last length that fitted is taken.
                hi = mid - 1;
            } else {
                length = best;
                break;
            }
        }
        return end - length;
    };

    // Cuts a paragraph that exceeds the budget by itself into pieces of the largest fitting
    // length, each beginning inside the tail of the one before when an overlap is configured.
    auto splitOversized = [&](Range paragraph) {
        std::vector<TextPiece> pieces;
        std::size_t start = paragraph.start;
        while (start < paragraph.end) {
            const std::size_t length = longestFitting(start, paragraph.end - start);
            const std::size_t end = start + length;
            std::string piece(characters.slice(start, end));
            const std::int64_t count = tokenCount(piece);
            pieces.push_back({start, end, std::move(piece), count});
            // Leaving here keeps the overlap step from adding a further piece that would merely
            // repeat the end of the last one.
            if (end >= paragraph.end) break;
            if (overlapTokens > 0) {
                const std::size_t overlap = overlapStart(start, end, overlapTokens);
                // If the whole piece fits the overlap budget, its tail begins at start and the
                // loop would stand still. The next piece then begins at end, without overlap.
                start = overlap > start ? overlap : end;
            } else {
                start = end;
            }
        }
        return pieces;
    };

    for (const auto& section : sections(plainText, structuredJSON)) {
        // The list is new for each section, so neither a chunk nor an overlap crosses a heading.
        std::vector<Range> current;
        // Needs at least one paragraph, because it reads the first and the last. The offsets span
        // from one to the other, while the count belongs to the joined text.
        auto emit = [&](const std::vector<Range>& paragraphs) {
            std::string joined = joinedText(paragraphs, characters);
            const std::int64_t count = tokenCount(joined);
            drafts.push_back({section.headingPath, paragraphs.front().start, paragraphs.back().end, std::move(joined), count});
        };
        for (const Range& paragraph : paragraphRanges(characters, section.range)) {
            // Paragraphs are added for as long as the joined text, separators included, stays
            // within the budget.
            if (tokenCount(joinedWith(current, paragraph, characters)) <= maximumTokens) {
                current.push_back(paragraph);
                continue;
            }
            std::vector<Range> overlap;
            if (!current.empty()) {
                emit(current);
                // The overlap is taken from the chunk just emitted. It stays empty when its last
                // paragraph alone exceeds the overlap budget.
                overlap = overlapParagraphs(current, overlapTokens);
            }
            const std::int64_t alone = countOf(paragraph.start, paragraph.end);
            // An over-long paragraph is cut on its own: the overlap gathered above is not used,
            // and the next paragraph starts an empty list.
            if (alone > maximumTokens) {
                for (auto& piece : splitOversized(paragraph))
                    drafts.push_back({section.headingPath, piece.start, piece.end, std::move(piece.text), piece.tokenCount});
                current.clear();
            } else if (overlap.empty()) {
                // The overlap is used only if it leaves room for the new paragraph. With a budget
                // of 100, an overlap of 30 tokens and a paragraph of 80 do not fit together, so
                // the paragraph starts the next chunk alone.
                current = {paragraph};
            } else if (tokenCount(joinedWith(overlap, paragraph, characters)) <= maximumTokens) {
                current = std::move(overlap);
                current.push_back(paragraph);
            } else {
                current = {paragraph};
            }
        }
        // What remains ends with a paragraph that has not been emitted yet, so this last chunk
        // does not consist of overlap alone.
        if (!current.empty()) emit(current);
    }
    return drafts;
}

std::vector<MarkdownChunk> MarkdownChunker::chunk(const ParsedDocument& document, const TokenCounter& tokenCount,
                                                  platform::Clock::WallTime createdAt) const {
    std::vector<MarkdownChunk> chunks;
    auto drafted = drafts(document.plainText, document.structuredJSON, tokenCount);
    if (drafted.empty()) return chunks;
    std::vector<PageMarker> pages;
    std::vector<SheetMarker> sheets;
    scanMarkers(document.plainText, pages, sheets);
    const auto sources = pageSources(document.structuredJSON);
    // Converted once, so all chunks of a document carry the same creation time.
    const auto created = platform::roundedEpochMilliseconds(createdAt);
    for (auto& draft : drafted) {
        // A piece of white space only (an over-long run of spaces) holds nothing to find and is left out.
        if (text::trimWhiteSpaceAndLineEnds(draft.text).empty()) continue;
        MarkdownChunk chunk;
        chunk.id = platform::randomUUID();
        chunk.itemID = document.itemID;
        chunk.parsedDocumentID = document.id;
        chunk.contentVersion = document.contentVersion;
        // Numbered by the chunks kept so far, not by the draft's position: if the second of three
        // drafts is left out, the others get 0 and 1.
        chunk.ordinal = static_cast<std::int64_t>(chunks.size());
        chunk.headingPath = draft.headingPath;
        chunk.characterStart = static_cast<std::int64_t>(draft.characterStart);
        chunk.characterEnd = static_cast<std::int64_t>(draft.characterEnd);
        // One character that alone counts above the budget still makes a piece; the model reads at most the
        // budget of it, so the stored count says so.
        chunk.tokenCount = std::clamp<std::int64_t>(draft.tokenCount, 1, std::max<std::int64_t>(maximumTokens, 1));
        // The hash has to be taken before the text is moved out of the draft; location below reads
        // chunk.chunkText for the same reason.
        chunk.sourceHash = sourceHash(draft.text);
        chunk.chunkText = std::move(draft.text);
        chunk.createdAt = created;
        auto place = location(draft.characterStart, draft.characterEnd, chunk.chunkText, pages, sheets, sources,
                              document.parserKind);
        chunk.sourceKind = place.sourceKind;
        chunk.pageStart = place.pageStart;
        chunk.pageEnd = place.pageEnd;
        chunk.sheetName = place.sheetName;
        chunk.cellRange = place.cellRange;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace tessaril::semantic

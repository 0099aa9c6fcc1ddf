/*
 * Composes text blocks into one spoken text and keeps the way back from it to the source. compose
 * appends each block's label, pieces and closing words, and beside the text records a span for
 * each stretch, a line for each spoken block and the pauses wanted, which it moves onto spoken
 * bytes, sorts and merges at the end. lineIndex and highlightRanges then look up byte offsets of
 * that text, and rely on lines and spans having been added in byte order.
 */
#include "speech/reading/MarkdownSpeechSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "localization/L10n.hpp"
#include "speech/reading/SpeechLocale.hpp"

namespace tessaril::speech {
namespace {

// The bytes the speech service refuses a forced segment boundary on.
bool isBoundaryWhitespace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// The last code point of a UTF-8 text, as its own UTF-8 string.
std::string_view lastCharacter(std::string_view text) {
    if (text.empty()) return {};
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return text.substr(start);
}

bool endsInPunctuation(std::string_view text) {
    static constexpr std::string_view marks[] = {".", "!", "?", "。", "！", "？", ",", "，",
                                                 ";", "；", ":", "："};
    const std::string_view last = lastCharacter(text);
    return std::find(std::begin(marks), std::end(marks), last) != std::end(marks);
}

TextRange unionOf(const TextRange& a, const TextRange& b) {
    const int64_t location = std::min(a.location, b.location);
    return {location, std::max(a.end(), b.end()) - location};
}

struct PreviousBlock {
    bool image = false;
    int64_t group = 0;
    TextRange source;
    bool task = false;
    double headingPause = 0;
    std::string kind;
};

// Seconds between two text blocks; compose deals with images itself. Kinds are compared whole, so
// moving from one "table:" kind to a different one counts as a table change, while staying in the
// same kind normally gives 0.3. Plain text after plain text gets 0.35.
double blockChangePause(const SpeechBlock& block, const PreviousBlock& previous) {
    const bool tableChange = (block.kind.starts_with("table:") || previous.kind.starts_with("table:")) &&
                             block.kind != previous.kind;
    // Asks whether the block is a task at all, not whether it is ticked.
    if (!block.checked) {
        if (tableChange || previous.task || block.headingPause > 0) return 0.5;
        if (block.kind.starts_with("table:") || block.kind == "bulletList" || block.kind == "orderedList")
            return 0.3;
        return 0.35;
    }
    if (tableChange) return 0.5;
    if (previous.task && block.headingPause <= 0) return 0.3;
    return 0.5;
}

}  // namespace

double MarkdownSpeechSnapshot::headingPause(const std::string& kind, bool isFirst) {
    if (kind == "heading1") return isFirst ? 1.0 : 0.6;
    if (kind == "heading2") return 0.6;
    if (kind == "heading3") return 0.4;
    if (kind == "heading4" || kind == "heading5" || kind == "heading6") return 0.35;
    return 0;
}

MarkdownSpeechSnapshot MarkdownSpeechSnapshot::compose(std::vector<SpeechBlock> blocks, int64_t start,
                                                       const std::string& languageCode,
                                                       const std::set<int64_t>& displayFormulaSections) {
    // Gathered before anything is cut at `start`, so the document's language comes out the same
    // wherever the reading begins; image blocks are left out.
    std::string sample;
    bool firstSample = true;
    for (const SpeechBlock& block : blocks) {
        if (block.image) continue;
        if (!firstSample) sample += '\n';
        firstSample = false;
        for (const SpokenPiece& piece : block.pieces) sample += piece.text;
    }
    const std::string documentLocale = speechLocale(sample, languageCode);

    MarkdownSpeechSnapshot result;
    std::size_t pieceCount = 0;
    for (const SpeechBlock& block : blocks) pieceCount += block.pieces.size();
    result.spans.reserve(pieceCount + 2 * blocks.size());
    result.text.reserve(sample.size() + 16 * blocks.size());
    result.lines.reserve(blocks.size());
    std::vector<Transition> pauses;
    std::optional<PreviousBlock> previous;
    // The depth of the last spoken block when it was a task item.
    bool afterTask = false;
    int64_t previousTaskDepth = 0;
    auto offset = [&result] { return static_cast<int64_t>(result.text.size()); };
    auto pause = [&pauses](int64_t at, TextRange focus, double seconds) {
        pauses.push_back({at, focus, seconds});
    };

    // Whether a piece's section is a display formula; pieces come section by section, so the last answer is kept.
    int64_t lookedUpSection = -1;
    bool lookedUpDisplay = false;
    const auto isDisplayFormula = [&](int64_t section) {
        if (displayFormulaSections.empty()) return false;
        if (section != lookedUpSection) {
            lookedUpSection = section;
            lookedUpDisplay = displayFormulaSections.contains(section);
        }
        return lookedUpDisplay;
    };

    for (SpeechBlock& block : blocks) {
        std::vector<SpokenPiece>& kept = block.pieces;
        // A piece that ends at or before `start` goes, and one that straddles it stays whole: with
        // a start of 100, (90, 10) is dropped and (95, 10) kept.
        std::erase_if(kept, [start](const SpokenPiece& piece) { return piece.source.end() <= start; });
        auto firstSpoken = std::find_if(kept.begin(), kept.end(),
                                        [](const SpokenPiece& piece) { return !isBlank(piece.text); });
        // Only leading blank pieces are cut. A block with nothing but blank pieces ends up empty
        // and is skipped, without a line, a pause or an effect on `previous`.
        kept.erase(kept.begin(), firstSpoken);
        if (kept.empty()) continue;

        if (!result.lines.empty()) result.text += '\n';
        const int64_t lineStart = offset();
        // The block's own text decides the language of its labels; only labelled blocks need it.
        const bool labelled = block.image || (previous && previous->image) || block.checked;
        std::string blockText;
        if (labelled)
            for (const SpokenPiece& piece : kept) blockText += piece.text;
        const SpokenPiece& first = kept.front();
        const SpokenPiece& last = kept.back();

        std::string prefix;
        if (block.image) {
            const bool next = previous && previous->image && previous->group == block.group;
            prefix = L10n::localizedStringForLocale(next ? "read.image.next" : "read.image.intro",
                                                    speechLocale(blockText, languageCode));
        } else if (previous && previous->image) {
            prefix = L10n::localizedStringForLocale("read.image.returnToText",
                                                    speechLocale(blockText, documentLocale));
        }

        // Several pauses may be asked for at the same offset here; the longest wins at the end.
        // After a heading with 1.0, a plain text block adds its 0.35 at the same place, and 1.0
        // remains. At offset 0 there is nothing to pause after.
        if (previous && previous->headingPause > 0 && offset() >= 1)
            pause(offset(), previous->source, previous->headingPause);
        if (block.image && offset() >= 1) {
            pause(offset(), first.source, 0.5);
        } else if (previous && previous->image && offset() >= 1) {
            pause(offset(), previous->source, 0.5);
        }
        if (!block.image && previous && !previous->image && offset() >= 1)
            pause(offset(), previous->source, blockChangePause(block, *previous));

        std::string suffix;
        std::size_t separatorBytes = 0;
        if (block.checked) {
            const std::string taskLocale = speechLocale(blockText, documentLocale);
            // The level is spoken on entering a task run below the top or on changing depth: going
            // from depth 0 to 1 announces level 2, going back announces level 1, and a flat list
            // at depth 0 announces none.
            const bool levelChanged = !afterTask || block.depth != previousTaskDepth;
            const bool nested = block.depth > 0 || (afterTask && previousTaskDepth > 0);
            if (levelChanged && nested)
                prefix += L10n::formatForLocale("read.task.level", taskLocale, {std::to_string(block.depth + 1)});
            prefix += L10n::localizedStringForLocale("read.task.labelPrefix", taskLocale);
            const std::string separator = L10n::localizedStringForLocale(
                endsInPunctuation(blockText) ? "read.task.punctuatedSeparator" : "read.task.separator", taskLocale);
            separatorBytes = separator.size();
            suffix = separator +
                     L10n::localizedStringForLocale(*block.checked ? "read.task.completed" : "read.task.notCompleted",
                                                    taskLocale) +
                     L10n::localizedStringForLocale("read.sentenceEnd", taskLocale);
            afterTask = true;
            previousTaskDepth = block.depth;
        } else {
            afterTask = false;
        }

        if (!prefix.empty()) {
            // Labels have no source of their own, so they point at the first piece, which is then
            // highlighted while the label is spoken.
            result.spans.push_back({{offset(), offset() + static_cast<int64_t>(prefix.size())}, first.source,
                                    first.section});
            result.text += prefix;
        }
        if (block.checked) pause(offset(), first.source, 0.15);

        TextRange spokenSource = first.source;
        for (const SpokenPiece& piece : kept) {
            const bool display = isDisplayFormula(piece.section);
            if (display && offset() > 0) pause(offset(), piece.source, 0.45);
            const int64_t end = offset() + static_cast<int64_t>(piece.text.size());
            // Recorded before the text is appended, hence the computed end. It may fall on a line
            // feed or at the end of the whole text, which the placing step below sorts out.
            if (display) pause(end, piece.source, 0.45);
            result.spans.push_back({{offset(), end}, piece.source, piece.section});
            result.text += piece.text;
            spokenSource = unionOf(spokenSource, piece.source);
        }

        if (!suffix.empty()) {
            // `offset()` still lies before the suffix: at 40 with a separator of 2 bytes the pause
            // lands on 42, the first byte of the status words.
            pause(offset() + static_cast<int64_t>(separatorBytes), last.source, 0.25);
            result.spans.push_back({{offset(), offset() + static_cast<int64_t>(suffix.size())}, last.source,
                                    last.section});
            result.text += suffix;
        }

        result.lines.push_back({result.text.substr(static_cast<std::size_t>(lineStart)), lineStart});
        previous = PreviousBlock{block.image, block.group, spokenSource, block.checked.has_value(),
                                 block.headingPause, block.kind};
    }

    // The service takes the pause offsets as forced segment boundaries, which must fall on text: a pause
    // that lands on white space (the line feed after a formula block, a padded word) moves on to the next
    // spoken byte, and one with nothing spoken after it is dropped.
    std::vector<Transition> placed;
    const auto length = static_cast<int64_t>(result.text.size());
    for (Transition transition : pauses) {
        while (transition.offset < length && isBoundaryWhitespace(result.text[transition.offset]))
            ++transition.offset;
        if (transition.offset < length) placed.push_back(transition);
    }
    // Merging compares neighbours and so needs sorted offsets; the stable sort keeps the order of
    // recording among equals, so the focus recorded first survives with the longest duration.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Transition& a, const Transition& b) { return a.offset < b.offset; });
    for (const Transition& transition : placed) {
        if (!result.transitions.empty() && result.transitions.back().offset == transition.offset) {
            result.transitions.back().duration = std::max(result.transitions.back().duration, transition.duration);
        } else {
            result.transitions.push_back(transition);
        }
    }
    return result;
}

std::vector<int64_t> MarkdownSpeechSnapshot::transitionOffsets() const {
    std::vector<int64_t> offsets;
    offsets.reserve(transitions.size());
    for (const Transition& transition : transitions) offsets.push_back(transition.offset);
    return offsets;
}

// Finds the last line that starts at or before the offset: with starts 0, 12 and 30, both 12 and
// 29 give 1. An offset before the first line and a snapshot without lines both give 0.
std::size_t MarkdownSpeechSnapshot::lineIndex(int64_t byteOffset) const {
    const auto after = std::upper_bound(lines.begin(), lines.end(), byteOffset,
                                        [](int64_t offset, const Line& line) { return offset < line.byteStart; });
    const auto count = static_cast<std::size_t>(after - lines.begin());
    return count == 0 ? 0 : count - 1;
}

// Finds the span being spoken at `progress` (0 to 1) through the bytes [segmentStart, segmentEnd),
// then collects source ranges from there to the end of the segment, as long as the section stays
// the same. A progress that is NaN, infinite or negative counts as 0.
std::vector<TextRange> MarkdownSpeechSnapshot::highlightRanges(int64_t segmentStart, int64_t segmentEnd,
                                                               double progress) const {
    std::vector<TextRange> ranges;
    if (segmentStart == segmentEnd) return ranges;
    const double fraction = (std::isfinite(progress) && progress >= 0) ? std::min(progress, 1.0) : 0.0;
    // Held below segmentEnd so that full progress still names a byte of the segment: for 100 to
    // 200, 0.5 gives 150 and 1.0 gives 199.
    const int64_t position = std::min(
        segmentStart + static_cast<int64_t>(fraction * static_cast<double>(segmentEnd - segmentStart)),
        segmentEnd - 1);
    // Spans are in byte order, so the first one that ends after the position either holds it or,
    // when it falls on a line feed between blocks, follows it.
    auto chosen = std::find_if(spans.begin(), spans.end(), [&](const Span& span) {
        return !span.bytes.empty() && span.bytes.upper > segmentStart && span.bytes.upper > position &&
               span.bytes.lower < segmentEnd;
    });
    if (chosen == spans.end()) return ranges;
    const int64_t section = chosen->section;
    const int64_t from = chosen->bytes.lower;
    for (const Span& span : spans) {
        const bool takesPart = !span.bytes.empty() && span.bytes.lower >= from && span.bytes.lower < segmentEnd &&
                               span.bytes.upper > segmentStart;
        if (!takesPart) continue;
        if (span.section != section) break;
        // Ranges that touch or overlap are joined: (5, 5) and (10, 3) become (5, 8), while (12, 3)
        // after (5, 5) stays separate.
        if (!ranges.empty() && ranges.back().end() >= span.source.location) {
            ranges.back() = unionOf(ranges.back(), span.source);
        } else {
            ranges.push_back(span.source);
        }
    }
    return ranges;
}

}  // namespace tessaril::speech

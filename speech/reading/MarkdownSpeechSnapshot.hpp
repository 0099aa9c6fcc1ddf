#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The spoken text of a Markdown note and the maps that let reading aloud follow it in the note. The
// collecting pass (which walks the note view's document) produces speech blocks; `compose` turns them into
// the text, its lines, the spans that map spoken bytes back to note characters, and the pauses between
// sections. All byte offsets are UTF-8 offsets into `text`; note ranges are UTF-16 ranges of the note.
namespace tessaril::speech {

// A range of the note in UTF-16 units, as the text view counts characters.
struct TextRange {
    int64_t location = 0;
    int64_t length = 0;
    int64_t end() const { return location + length; }
    bool operator==(const TextRange&) const = default;
};

// A half-open range of UTF-8 byte offsets.
struct ByteRange {
    int64_t lower = 0;
    int64_t upper = 0;
    bool empty() const { return upper <= lower; }
    bool operator==(const ByteRange&) const = default;
};

// One piece of what is spoken: a character of the note, a label, a formula's words or an image description.
struct SpokenPiece {
    std::string text;
    TextRange source;
    int64_t section = 0;
};

// One spoken line's worth of pieces with what the composer needs to know about the block it came from.
struct SpeechBlock {
    std::vector<SpokenPiece> pieces;
    std::optional<bool> checked;  // task items only; true when completed
    bool image = false;
    int64_t group = 0;
    double headingPause = 0;
    int64_t depth = 0;
    std::string kind;  // block kind ("paragraph", "heading1", …), "image", "diagram" or "table:<id>"
};

struct MarkdownSpeechSnapshot {
    struct Line {
        std::string text;
        int64_t byteStart = 0;
        bool operator==(const Line&) const = default;
    };
    struct Span {
        ByteRange bytes;
        TextRange source;
        int64_t section = 0;
        bool operator==(const Span&) const = default;
    };
    struct Transition {
        int64_t offset = 0;
        TextRange focusBefore;
        double duration = 0;
        bool operator==(const Transition&) const = default;
    };

    std::string text;
    std::vector<Line> lines;
    std::vector<Span> spans;
    std::vector<Transition> transitions;

    bool empty() const { return text.empty(); }

    // The composing pass: the spoken text of `blocks` from the UTF-16 offset `start` on, with the phrases
    // around images and task items in the speech locale of each block (`languageCode` the interface
    // language), and the pauses between blocks. `displayFormulaSections` names the sections of formula blocks.
    static MarkdownSpeechSnapshot compose(std::vector<SpeechBlock> blocks, int64_t start,
                                          const std::string& languageCode,
                                          const std::set<int64_t>& displayFormulaSections);

    // The pause after a block of this kind, in seconds; a first level-one heading pauses longer.
    static double headingPause(const std::string& kind, bool isFirst);

    // The offsets of the pauses, in order: the forced segment boundaries of a reading session.
    std::vector<int64_t> transitionOffsets() const;
    // The index of the last line starting at or before `byteOffset`; 0 when none does.
    std::size_t lineIndex(int64_t byteOffset) const;
    // The note ranges to highlight for the segment [segmentStart, segmentEnd) once `progress` of it is heard:
    // the ranges of the section being heard from the heard point on, touching ranges merged.
    std::vector<TextRange> highlightRanges(int64_t segmentStart, int64_t segmentEnd, double progress) const;
};

}  // namespace tessaril::speech

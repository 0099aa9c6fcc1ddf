#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the service speaks when a reading has cue phrases: the start phrase, the body and the end phrase on
// lines of their own, with forced segment boundaries so that each phrase is a segment of its own.
namespace tessaril::speech {

enum class ReadingCuePhase { start, end };
enum class ReadingAudioRole { body, start, end };

// The spoken phrases of the stored cue settings; an empty phrase is not spoken.
struct ReadingCuePhrases {
    std::string startText;
    std::string endText;
};

struct ReadingCueInput {
    std::string text;
    int64_t bodyStart = 0;  // the body's UTF-8 byte range in `text`
    int64_t bodyEnd = 0;
    std::vector<int64_t> boundaries;  // ascending UTF-8 offsets, strictly inside the text
    std::optional<std::string> startText;
    std::optional<std::string> endText;

    // The role of a segment spoken from [startOffset, endOffset) of `text`.
    ReadingAudioRole roleOf(int64_t startOffset, int64_t endOffset) const;
};

ReadingCueInput makeCueInput(const std::string& body, const std::vector<int64_t>& bodyBoundaries,
                             const std::optional<ReadingCuePhrases>& cues);

}  // namespace tessaril::speech

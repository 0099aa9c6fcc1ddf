/*
 * Builds the text to speak from a body and optional phrases, moves the body's boundaries to match,
 * and later tells from a segment's offsets which part it belongs to.
 */
#include "speech/reading/ReadingCueInput.hpp"

#include <algorithm>

namespace tessaril::speech {

// With phrases "Go" and "Ok" around "Hi" the text is "Go\nHi\nOk", the body is [3, 5) and the
// boundaries are 3 and 6, the latter just past the line break.
ReadingCueInput makeCueInput(const std::string& body, const std::vector<int64_t>& bodyBoundaries,
                             const std::optional<ReadingCuePhrases>& cues) {
    ReadingCueInput input;
    if (cues && !cues->startText.empty()) input.startText = cues->startText;
    if (cues && !cues->endText.empty()) input.endText = cues->endText;
    if (input.startText) input.text = *input.startText + "\n";
    input.bodyStart = static_cast<int64_t>(input.text.size());
    input.text += body;
    input.bodyEnd = static_cast<int64_t>(input.text.size());
    if (input.endText) input.text += "\n" + *input.endText;

    std::vector<int64_t> boundaries;
    for (int64_t offset : bodyBoundaries) boundaries.push_back(offset + input.bodyStart);
    if (input.startText) boundaries.push_back(input.bodyStart);
    if (input.endText) boundaries.push_back(input.bodyEnd + 1);
    const auto length = static_cast<int64_t>(input.text.size());
    // An empty body without an end phrase, for instance, puts a boundary at the very end of the
    // text, where it would split nothing.
    std::erase_if(boundaries, [length](int64_t offset) { return offset <= 0 || offset >= length; });
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    input.boundaries = std::move(boundaries);
    return input;
}

// A segment that straddles a phrase and the body counts as body.
ReadingAudioRole ReadingCueInput::roleOf(int64_t startOffset, int64_t endOffset) const {
    if (startText && endOffset <= bodyStart) return ReadingAudioRole::start;
    if (endText && startOffset >= bodyEnd) return ReadingAudioRole::end;
    return ReadingAudioRole::body;
}

}  // namespace tessaril::speech

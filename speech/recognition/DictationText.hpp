#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text rules of dictation, apart from any audio: which recogniser a locale uses, how segments join, which
// contextual phrases are kept, and the microphone level of one buffer.
namespace tessaril::speech {

// "zh-TW" is recognised as "zh-CN" and converted to Traditional characters; every other identifier goes to the
// recogniser unchanged.
struct SpeechRecognitionLocalePlan {
    std::string recognizerIdentifier;
    bool convertsToTraditionalChinese = false;

    static SpeechRecognitionLocalePlan forLocale(std::string_view identifier);
    // Segments of Chinese join without a space, the others with one.
    std::string separator() const;
    bool operator==(const SpeechRecognitionLocalePlan&) const = default;
};

// The text of a listening session: completed segments and the one being heard.
struct SpeechTranscriptAccumulator {
    std::string separator;
    std::vector<std::string> completedSegments;
    std::string currentSegment;

    // The completed segments, then the current one when it is not empty, joined by the separator.
    std::string text() const;
    // The completed segments alone, joined by the separator.
    std::string prefix() const;
    // Moves a non-empty current segment to the completed ones; an empty one is dropped.
    void commit();
};

// Simplified to Traditional Chinese characters (ICU "Hans-Hant"); the text unchanged when the conversion is
// not available.
std::string toTraditionalChinese(const std::string& text);
// Traditional to Simplified Chinese characters (ICU "Hant-Hans"), likewise.
std::string toSimplifiedChinese(const std::string& text);

// The phrases a session favours: not empty, at most 40 characters, at most two words; no duplicates, in
// ascending order, the first 100.
std::vector<std::string> filterContextualPhrases(const std::vector<std::string>& phrases);

// True when the text has something left after trimming whitespace and newlines.
bool hasWords(std::string_view text);

// A buffer's level between 0 and 1: the root mean square of at most about 128 evenly spaced samples of the
// buffer, on a linear decibel scale from −55 dBFS (0) to 0 dBFS (1).
double speechAudioLevel(std::span<const float> samples);
double speechAudioLevel(std::span<const std::int16_t> samples);

}  // namespace tessaril::speech

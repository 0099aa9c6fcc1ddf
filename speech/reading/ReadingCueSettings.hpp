#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/reading/ReadingCueInput.hpp"

namespace tessaril::platform {
class SettingsStore;
}

// The start and end cues of a reading: which of the nine recordings plays (or none) and which phrase the voice
// speaks (a predefined one, the user's own, or none), stored under "readingCueSettings.v1".
namespace tessaril::speech {

struct ReadingCue {
    enum class Style { sunny, joyful, gentle, soft };
    std::string id;
    std::string filename;
    Style style;

    static const std::vector<ReadingCue>& catalog();
    // The catalogue entry with exactly this id; none for "off" or anything else.
    static const ReadingCue* lookup(const std::string& id);
    // The recording in resources/ReadingCues (else at the resources root); none when it is missing.
    std::optional<std::filesystem::path> resourcePath() const;
};

struct ReadingCueSelection {
    std::string musicID;   // a catalogue id; "off" (or anything else) plays no music
    std::string phraseID;  // a predefined id of the phase, "off" or "custom"
    std::string customText;
    bool operator==(const ReadingCueSelection&) const = default;
};

struct ReadingCueSnapshot {
    ReadingCueSelection start;
    ReadingCueSelection end;
    bool operator==(const ReadingCueSnapshot&) const = default;
    static ReadingCueSnapshot defaults();
    const ReadingCueSelection& selection(ReadingCuePhase phase) const { return phase == ReadingCuePhase::start ? start : end; }
};

inline constexpr const char* readingCueSettingsKey = "readingCueSettings.v1";

const std::vector<std::string>& cuePhraseIDs(ReadingCuePhase phase);
// The phrase the voice speaks for a phase; none for "off", an invalid custom text or another phase's id.
std::optional<std::string> cuePhraseText(ReadingCuePhase phase, const std::string& phraseID, const std::string& customText);
// The user's phrase trimmed, or none when it is empty, spans lines or is longer than 60 units.
std::optional<std::string> validatedCustomPhrase(const std::string& text);
// Characters counted 1, wide ones (CJK, Hangul, full-width forms, pictographic emoji) 2.
int phraseWeightedLength(const std::string& text);

// The stored choice: the default snapshot when nothing valid is stored.
ReadingCueSnapshot loadCueSettings(const platform::SettingsStore& store);
void saveCueSettings(platform::SettingsStore& store, const ReadingCueSnapshot& snapshot);

// The spoken phrases of a stored choice (none when neither phase speaks).
std::optional<ReadingCuePhrases> cuePhrases(const ReadingCueSnapshot& snapshot);

}  // namespace tessaril::speech

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "localization/L10n.hpp"

// The checks every holder of a reading voice applies: the name rule, the transcript rule, the one WAV
// format of stored reference recordings, the place of a voice's file in the vault and its digest.
// Pure functions without Qt.
namespace tessaril {

class SpeechVoiceError : public TessarilLocalizedError {
public:
    enum class Case {
        name,
        duplicate,
        limit,
        invalidFile,
        recording,
        importDuration,
        longImportRequiresNewerSystem,
        noSpeechFound,
        speechDetectionUnavailable,
        missing,
        restoreConflict,
        transcriptLength,
    };
    explicit SpeechVoiceError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    // "voice.error.<...>" of the case.
    static std::string_view messageKey(Case errorCase);
    std::string localizedDescription() const override;

private:
    Case case_;
};

namespace speechvoice {

inline constexpr std::string_view builtInVoiceID = "00000000-0000-4000-8000-000000000001";
inline constexpr std::size_t largestReferenceFileBytes = 1'500'000;
inline constexpr std::uint32_t sampleRate = 24'000;

// NFKC, split at spaces (empty pieces dropped), joined with single spaces. ASCII letters, digits and
// spaces weigh 1, Han characters 2; at most 12 in total and not empty, else SpeechVoiceError name.
std::string validatedName(std::string_view name);
// Trimmed of white space and line breaks; over 500 characters or containing NUL: transcriptLength.
std::string validatedReferenceText(std::string_view text);
// Accepts only the canonical 44-byte-header WAV (PCM, one channel, 24,000 Hz, 16 bits, no other chunk)
// of at most 1,500,000 bytes; otherwise SpeechVoiceError invalidFile.
void validateReferenceWAV(const std::vector<std::uint8_t>& bytes);
// "voices/ref_<id>.wav"; invalidFile for the built-in voice and for an id that is not a lower-case
// canonical UUID.
std::string audioRelativePath(std::string_view voiceID);
// Lower-case hexadecimal SHA-256 (64 digits).
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);
// The name key that makes voice names unique: NFKC, then lower case.
std::string normalizedName(std::string_view name);
// A valid reference WAV holding `samples` (clamped to -1...1, scaled by 32,767).
std::vector<std::uint8_t> referenceWAV(const std::vector<float>& samples);

}  // namespace speechvoice
}  // namespace tessaril

// Organisation store: the recovery import's copy of a voice's playback settings.

#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

void VaultStore::updateSpeechVoicePlayback(const sqlite::Row& recoveryRow, const std::string& voiceID,
                                           const std::set<std::string>& columnNames, sqlite::Connection& transaction) {
    // A backup made before the transcript column existed carries no playback settings.
    if (!columnNames.contains("reference_text")) return;
    // The recovery database's column names only select values of the row; the statement below is fixed.
    auto text = [&](std::string_view column) -> std::string {
        if (!columnNames.contains(std::string(column)) || !recoveryRow.hasColumn(column)) return "";
        return recoveryRow.get<std::optional<std::string>>(column).value_or("");
    };
    const std::string referenceText = speechvoice::validatedReferenceText(text("reference_text"));
    const std::string speed = text("voice_speed");
    const std::string pause = text("voice_pause");
    const std::string_view speedName = rawValue(speechVoiceSpeed(speed).value_or(SpeechVoiceSpeed::normal));
    const std::string_view pauseName = rawValue(speechVoicePause(pause).value_or(SpeechVoicePause::original));
    transaction.execute("UPDATE speech_voices SET reference_text = ?, voice_speed = ?, voice_pause = ? WHERE id = ?",
                        referenceText, std::string(speedName), std::string(pauseName), voiceID);
}

}  // namespace tessaril

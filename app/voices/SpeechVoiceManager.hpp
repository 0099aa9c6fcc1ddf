#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/reading/ReadingFacet.hpp"
#include "app/shell/VoiceManagerSheet.hpp"
#include "platform/SpeechRecognizer.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"
#include "speech/voices/SpeechVoiceTranscription.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

namespace tessaril {

class AudioCapture;
class AudioOutput;
class VaultStore;
namespace platform {
class QuitConfirmationCoordinator;
}
namespace speech {
class SpeechTimeline;
}

enum class SpeechVoiceInputStatus { silent, quiet, normal, loud };
enum class ImportCheckState { pending, active, done, warning, failed };

// The reading-voice library of the running app: the voice list and the selection in step with the vault,
// voices whose recording cannot be used, the draft of a voice being recorded, imported or edited (with its
// transcription), saving, deleting, and the selected voice for reading aloud. Main thread; store work,
// conversions and transcriptions run on workers and report back here, each result checked against the token
// of the operation it belongs to. Every change emits changed(); failures land in error().
class SpeechVoiceManager : public QObject, public VoiceManagerSheet {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<platform::SpeechRecognizer> recognizer;
        // The microphone; a MicrophoneCapture when empty.
        std::shared_ptr<AudioCapture> capture;
        platform::QuitConfirmationCoordinator* quitCoordinator = nullptr;
        // How long the recogniser may take over a reference recording.
        std::chrono::milliseconds transcriptionWatchdog = speech::SpeechVoiceTranscription::watchdog;
    };
    static constexpr std::size_t levelHistory = 32;

    explicit SpeechVoiceManager(Options options, QObject* parent = nullptr);
    ~SpeechVoiceManager() override;

    // The reader whose voice this manager chooses: it gets the selected voice's reference, and is stopped
    // and its service shut down when voices change. May stay unset (tests of the library alone).
    void setReader(ReadingFacet* reader);

    // Library.
    void attachStore(std::shared_ptr<VaultStore> store);
    void reload(std::function<void()> done = {});
    void refresh();
    void select(const SpeechVoice& voice);
    void deleteVoice(const SpeechVoice& voice, std::function<void()> done = {});
    // Writes a copy of the voice's checked reference recording to `destination` (atomically).
    void exportAudio(const SpeechVoice& voice, const std::filesystem::path& destination, std::function<void()> done = {});

    // Draft.
    void beginAdding();
    void beginEditing(const SpeechVoice& voice);
    void importAudio(const std::filesystem::path& file, std::function<void()> done = {});
    void startRecording();
    void finishRecording();
    void save(std::function<void()> done = {});
    void stop() override;
    // Runs `then` once no save, export or deletion runs (at once when none does); the quit sequence waits here.
    void whenNotSaving(std::function<void()> then);

    // Sound: the built-in prompt of the recording language, the draft, a stored voice; each levelled for
    // listening, each press of a playing one stops it. One sound at a time.
    void playPrompt();
    void playDraft();
    void playVoice(const SpeechVoice& voice);
    void stopPlayback();

    // Inputs the dialogs write.
    void setDraftName(const std::string& name);
    void setDraftTranscript(const std::string& text);
    void setDraftSpeed(SpeechVoiceSpeed speed);
    void setDraftPause(SpeechVoicePause pause);
    void setPendingRename(bool pending) override;
    void setConfirmDiscard(bool confirm) override;
    void clearError() override;
    // The interface language changed: observers show the texts (the error too) in the new language.
    void languageChanged() { publish(); }

    // Queries.
    bool canSave() const;
    bool isImportReady() const;
    bool mayClose() const override;
    ImportCheckState importCheckState(int step) const;
    std::string displayName(const SpeechVoice& voice) const;
    // The selected voice for a reading (any thread): its checked recording and preferences; nothing for the
    // built-in voice. A selection that can no longer be used falls back to the built-in voice (for the next reading
    // too) and this reading fails with that error once the reload that publishes the new selection is done.
    std::optional<ReadingFacet::VoiceReference> selectedVoiceReference();

    // Published state.
    const std::vector<SpeechVoice>& voices() const { return voices_; }
    const std::string& selectedID() const { return selectedID_; }
    // The current failure's text in the interface's current language (rendered again after a change).
    std::optional<std::string> error() const;
    const std::set<std::string>& unavailableIDs() const { return unavailableIDs_; }
    bool isAdding() const { return isAdding_; }
    const std::string& draftName() const { return draftName_; }
    const std::string& draftTranscript() const { return draftTranscript_; }
    SpeechVoiceSpeed draftSpeed() const { return draftSpeed_; }
    SpeechVoicePause draftPause() const { return draftPause_; }
    const std::optional<SpeechVoice>& editingVoice() const { return editingVoice_; }
    bool isImportDraft() const { return isImportDraft_; }
    const std::string& importFilename() const { return importFilename_; }
    int importStage() const { return importStage_; }  // test seam
    const std::optional<std::string>& transcriptionMessage() const { return transcriptionMessage_; }
    const std::optional<std::string>& transcriptionFailure() const { return transcriptionFailure_; }
    const std::optional<speech::SpeechVoiceAudio>& draft() const { return draft_; }
    bool recording() const { return recording_; }
    bool working() const { return working_; }
    bool importing() const { return importing_; }
    bool saving() const override { return saving_; }
    double seconds() const { return seconds_; }
    float level() const { return level_; }  // test seam
    const std::vector<float>& levels() const { return levels_; }
    SpeechVoiceInputStatus inputStatus() const { return inputStatus_; }
    bool confirmDiscard() const { return confirmDiscard_; }  // test seam
    bool pendingRename() const { return pendingRename_; }
    const std::string& language() const { return language_; }
    bool hasStore() const { return store_ != nullptr; }  // test seam
    // "demo", "recording" or a voice id while it plays; the voice whose recording is being loaded.
    const std::optional<std::string>& playingID() const { return playingID_; }
    const std::optional<std::string>& loadingPlaybackID() const { return loadingPlaybackID_; }

    // The level class of a meter tick (average and peak in dBFS).
    static SpeechVoiceInputStatus inputStatusFor(double averageDB, double peakDB);
    // The meter value of a tick's average (dBFS): (average + 60) ÷ 60 within 0…1, 0 when not a number.
    static float meterLevel(double averageDB);
    // The recording language of an interface language code.
    static std::string recordingLanguage(const std::string& languageCode);

signals:
    void changed();

private:
    // Reloads and returns when the reload is done (from any thread; the main thread runs its events meanwhile).
    void reloadAndWait();
    struct Take;
    void publish() { emit changed(); }
    void setError(const std::exception_ptr& error);
    void setErrorText(std::function<std::string()> render);
    void beginQuitGuard(const char* key);
    void endQuitGuard();
    // Ends the work's quit reason, or hands it to a sound that is still playing.
    std::string renewToken();
    void transcribeDraft(const speech::SpeechVoiceAudio& audio, const std::string& token, std::function<void()> done);
    void finishImport(const std::string& token);
    void meterTick(double averageDB, double peakDB, double seconds, bool stopped);
    void stopReading();
    void playAudio(const std::vector<std::uint8_t>& wav, const std::string& id, bool toggles);
    void playbackTick();

    Options options_;
    ReadingFacet* reader_ = nullptr;
    std::shared_ptr<VaultStore> store_;
    std::shared_ptr<speech::SpeechVoiceTranscription> transcriber_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    std::vector<SpeechVoice> voices_;
    std::string selectedID_;
    // A failure keeps how to say it, so its text follows the interface language.
    struct ErrorText {
        std::function<std::string()> render;
        mutable std::string text, language;
    };
    std::optional<ErrorText> error_;
    std::set<std::string> unavailableIDs_;
    bool isAdding_ = false;
    std::string draftName_, draftTranscript_;
    SpeechVoiceSpeed draftSpeed_ = SpeechVoiceSpeed::normal;
    SpeechVoicePause draftPause_ = SpeechVoicePause::original;
    std::optional<SpeechVoice> editingVoice_;
    bool isImportDraft_ = false;
    std::string importFilename_;
    int importStage_ = 0;
    std::optional<std::string> transcriptionMessage_, transcriptionFailure_;
    std::optional<speech::SpeechVoiceAudio> draft_;
    bool recording_ = false, working_ = false, importing_ = false, saving_ = false;
    double seconds_ = 0;
    float level_ = 0;
    std::vector<float> levels_ = std::vector<float>(levelHistory, 0.0f);
    SpeechVoiceInputStatus inputStatus_ = SpeechVoiceInputStatus::silent;
    bool confirmDiscard_ = false, pendingRename_ = false;
    std::string language_;
    std::string token_;
    std::shared_ptr<std::stop_source> operation_;
    std::optional<std::string> quitToken_;
    std::shared_ptr<Take> take_;
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    std::unique_ptr<AudioOutput> output_;
    QTimer* playbackClock_ = nullptr;
    std::string playbackToken_;
    std::optional<std::string> playingID_, loadingPlaybackID_;
};

}  // namespace tessaril

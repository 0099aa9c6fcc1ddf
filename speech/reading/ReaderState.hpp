#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

#include "localization/LocalizedMessage.hpp"

namespace tessaril::platform {
class QuitConfirmationCoordinator;
class SettingsStore;
}  // namespace tessaril::platform

// The read-aloud controller's state model: the reading state, whether it counts as active, the speed and
// volume it plays at, and its entry in the quit confirmation while a reading is under way. The service
// session, audio and text steps build on this object; it runs on the main thread only.
namespace tessaril::speech {

class DocumentSpeechReaderController {
public:
    struct State {
        enum class Kind {
            idle,
            checkingModel,
            downloadingModel,
            modelPaused,
            preparing,
            buffering,
            playing,
            paused,
            failed
        };
        Kind kind = Kind::idle;
        std::string message;  // the failure's text; empty for the other cases

        static State of(Kind kind) { return {kind, {}}; }
        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
        bool operator==(const State&) const = default;
    };
    enum class Availability { checking, readable, unreadable };
    // The speed a voice was recorded to speak at; scales the chosen playback speed.
    enum class VoiceSpeed { slower, normal, faster };

    // The settings key of the stored playback volume.
    static constexpr const char* volumeKey = "pdfSpeechPlaybackVolume";

    DocumentSpeechReaderController(std::shared_ptr<platform::SettingsStore> defaults,
                                   platform::QuitConfirmationCoordinator& quitCoordinator);
    ~DocumentSpeechReaderController();
    DocumentSpeechReaderController(const DocumentSpeechReaderController&) = delete;
    DocumentSpeechReaderController& operator=(const DocumentSpeechReaderController&) = delete;

    const State& state() const { return state_; }
    void setState(State state);
    bool isReadingImageDescriptions() const { return readingImageDescriptions_; }
    void setReadingImageDescriptions(bool reading);
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    void setSessionID(std::optional<std::string> id);
    // True while a session is held or a reading is being prepared, played or paused.
    bool isActive() const;

    const std::string& requestToken() const { return requestToken_; }
    // Installs a new request token: steps of the previous reading end quietly when they see it.
    const std::string& renewRequestToken();

    double playbackVolume() const { return playbackVolume_; }
    double lastAudibleVolume() const { return lastAudibleVolume_; }
    double playbackSpeed() const { return playbackSpeed_; }
    void setPlaybackSpeed(double speed);
    // How many times a speed was set (also the same one again): each setting carries the position over and
    // reports it, whether or not the effective rate changes.
    uint64_t playbackSpeedSettings() const { return playbackSpeedSettings_; }
    // The speed ladder, slowest first.
    static const std::vector<double>& speedLadder();
    // The ladder's speeds up to the service's recommended rate (never fewer than 0.5, 0.7 and 1).
    static std::vector<double> supportedSpeeds(double maxRate);
    // Offers the speeds the service keeps up with; a chosen speed no longer offered falls to the fastest one.
    void updateEnabledSpeeds(double maxRate);
    // The user's choice: ignored unless offered; remembered for the next reading.
    void selectPlaybackSpeed(double speed);
    std::optional<double> manualPlaybackSpeed() const { return manualPlaybackSpeed_; }
    void setActiveVoiceSpeed(std::optional<VoiceSpeed> speed) { activeVoiceSpeed_ = speed; }
    // The chosen speed scaled by the active voice's own speed, kept within 0.5…3.0.
    double effectivePlaybackRate() const;

    // Published values the controls draw from.
    Availability availability() const { return availability_; }
    void setAvailability(Availability availability);
    // The status line in the interface language current now (kept by key, so a language change rewords it).
    std::optional<std::string> message() const;
    void setMessage(std::optional<L10n::LocalizedMessage> message);
    struct DownloadProgress {
        double fractionCompleted = 0;
        int64_t downloadedBytes = 0;
        std::optional<int64_t> totalBytes;
    };
    const std::optional<DownloadProgress>& modelDownload() const { return modelDownload_; }
    void setModelDownload(std::optional<DownloadProgress> progress);
    bool isMarkdownDocument() const { return markdownDocument_; }
    void setMarkdownDocument(bool markdown);
    const std::optional<std::string>& sourceDocumentURL() const { return sourceDocumentURL_; }
    void setSourceDocumentURL(std::optional<std::string> url);
    std::optional<int> currentReadingLine() const { return currentReadingLine_; }
    int readingLineCount() const { return readingLineCount_; }
    void setReadingLines(std::optional<int> current, int count);
    const std::vector<double>& enabledSpeeds() const { return enabledSpeeds_; }
    void setEnabledSpeeds(std::vector<double> speeds);
    // Sets the volume (clamped to 0…1), remembers the last audible one and stores it in the settings.
    void setPlaybackVolume(double volume);

    // The quit-confirmation reason key of a state ("quit.speech.…"), or nothing when there is no reason.
    static std::optional<std::string> quitReasonKey(const State& state, bool readingImageDescriptions);
    // Registers, re-words or removes the controller's quit reason to match the current state.
    void updateQuitConfirmation();
    const std::optional<std::string>& quitRegistration() const { return quitRegistration_; }

    // Called after every change of a published value (state, session, speed, volume).
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    void changed();

    std::shared_ptr<platform::SettingsStore> defaults_;
    platform::QuitConfirmationCoordinator& quitCoordinator_;
    State state_;
    bool readingImageDescriptions_ = false;
    std::optional<std::string> sessionID_;
    std::string requestToken_;
    double playbackVolume_ = 1;
    double lastAudibleVolume_ = 1;
    double playbackSpeed_ = 1;
    uint64_t playbackSpeedSettings_ = 0;
    std::optional<VoiceSpeed> activeVoiceSpeed_;
    std::optional<std::string> quitRegistration_;
    Availability availability_ = Availability::checking;
    std::optional<L10n::LocalizedMessage> message_;
    std::optional<DownloadProgress> modelDownload_;
    bool markdownDocument_ = false;
    std::optional<std::string> sourceDocumentURL_;
    std::optional<int> currentReadingLine_;
    int readingLineCount_ = 0;
    std::vector<double> enabledSpeeds_{0.5, 0.7, 1.0};
    std::optional<double> manualPlaybackSpeed_;
    std::function<void()> observer_;
};

}  // namespace tessaril::speech

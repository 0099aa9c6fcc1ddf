#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/voices/MicrophoneCapture.hpp"
#include "localization/LocalizedMessage.hpp"
#include "platform/Concurrency.hpp"
#include "platform/SpeechRecognizer.hpp"
#include "speech/recognition/DictationText.hpp"

// Dictation: the microphone's speech as text, recognised on the device, segment after segment, for voice
// search and for the meaning editor. Each host owns one service; the dictation bar observes `changed`.
// Main thread only; the capture and the recogniser call back through queued calls bound to the service.
namespace tessaril {

// Whether the user lets the app use the microphone and speech recognition. Linux asks nothing: the default
// provider grants both.
class SpeechAuthorizationProviding {
public:
    virtual ~SpeechAuthorizationProviding() = default;
    virtual bool requestMicrophonePermission() = 0;
    virtual bool requestSpeechPermission() = 0;
};

class GrantedSpeechAuthorization final : public SpeechAuthorizationProviding {
public:
    bool requestMicrophonePermission() override { return true; }
    bool requestSpeechPermission() override { return true; }
};

// What a service is built from; the app installs the real recogniser and microphone at start-up.
struct SpeechInputDependencies {
    std::shared_ptr<platform::SpeechRecognizer> recognizer;
    std::function<std::unique_ptr<AudioCapture>()> makeCapture;
    std::shared_ptr<SpeechAuthorizationProviding> authorization;

    static void installDefault(SpeechInputDependencies dependencies);
    static SpeechInputDependencies installed();
};

class SpeechInputService : public QObject {
    Q_OBJECT
public:
    enum class ServiceError { microphoneDenied, speechDenied, onDeviceUnavailable, modelNotInstalled, audioInputUnavailable };
    // The user-facing text of the error, worded when shown.
    static L10n::LocalizedMessage message(ServiceError error);

    static constexpr std::size_t levelHistory = 48;
    // The capture's rate; the recogniser resamples to its own.
    static constexpr int captureRate = 24000;

    explicit SpeechInputService(SpeechInputDependencies dependencies = SpeechInputDependencies::installed(),
                                QObject* parent = nullptr);
    ~SpeechInputService() override;

    // Starts a session (ending any earlier one). `started` runs once the start has finished, whether it
    // succeeded, failed (see errorMessage) or was superseded.
    void start(const std::string& localeIdentifier, const std::vector<std::string>& contextualPhrases,
               std::function<void()> started = {});
    // Runs `continuation` once the start in progress has finished (at once when none is).
    void whenStarted(std::function<void()> continuation);
    // Stops the microphone, waits for the final result (between 1 and 3 s) and hands over the final text.
    void finishListening(std::function<void(std::string)> done);
    void cancel();
    void tearDownRecognition();

    const std::string& transcript() const { return transcript_; }
    const std::vector<std::string>& alternativeTranscripts() const { return alternatives_; }
    bool isListening() const { return isListening_; }
    bool isFinalizing() const { return isFinalizing_; }
    double audioLevel() const { return audioLevel_; }  // test seam
    const std::vector<double>& audioLevels() const { return audioLevels_; }
    // The last failure's text in the interface language current now; it follows a language change while it
    // shows. `localizedErrorMessage` keeps it unworded, for a host that keeps it longer.
    std::optional<std::string> errorMessage() const {
        return errorMessage_ ? std::optional<std::string>(errorMessage_->text()) : std::nullopt;
    }
    const std::optional<L10n::LocalizedMessage>& localizedErrorMessage() const { return errorMessage_; }
    // Whether the last start failed only because the recogniser's model is not downloaded yet (the error
    // message says so); a host can offer the download and start again once it is installed.
    bool awaitsModelDownload() const { return errorMessage_.has_value() && awaitsModel_; }
    bool isStarting() const { return starting_; }
    const std::vector<std::string>& contextualPhrases() const { return contextualPhrases_; }  // test seam

    // Called by the capture when the input devices change or the input fails; public for the capture's
    // callback and for tests.
    void handleAudioConfigurationChange();

signals:
    void changed();

private:
    struct BufferRelay;
    using SessionID = std::uint64_t;

    bool isCurrent(SessionID session) const { return activeSession_ && *activeSession_ == session; }
    void tearDownSessionIfCurrent(SessionID session);
    void fail(SessionID session, L10n::LocalizedMessage message);
    void startRecognitionSegment(SessionID session);
    void handleUpdate(const platform::RecognitionUpdate& update, SessionID session, std::uint64_t segment,
                      std::string prefix);
    void updateAudioLevel(double level);
    void pollFinish(SessionID session, int polls, std::function<void(std::string)> done);
    AudioCapture& capture();
    void publish() { emit changed(); }

    SpeechInputDependencies dependencies_;
    std::unique_ptr<AudioCapture> capture_;
    std::unique_ptr<platform::SerialExecutor> captureQueue_;

    std::optional<SessionID> activeSession_;
    std::optional<std::uint64_t> activeSegment_;
    SessionID nextSession_ = 1;
    std::uint64_t nextSegment_ = 1;
    std::shared_ptr<platform::SpeechRecognitionTask> task_;
    std::shared_ptr<BufferRelay> relay_;
    std::optional<speech::SpeechRecognitionLocalePlan> plan_;
    std::vector<std::string> contextualPhrases_;
    speech::SpeechTranscriptAccumulator accumulated_;
    std::string lastUsableTranscript_;
    bool isRecoveringAudio_ = false;
    bool starting_ = false;
    std::vector<std::function<void()>> afterStart_;

    std::string transcript_;
    std::vector<std::string> alternatives_;
    bool isListening_ = false;
    bool isFinalizing_ = false;
    double audioLevel_ = 0;
    std::vector<double> audioLevels_;
    std::optional<L10n::LocalizedMessage> errorMessage_;
    bool awaitsModel_ = false;
};

}  // namespace tessaril

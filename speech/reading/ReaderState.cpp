/*
 * Each setter here stores its value and then calls the single observer through `changed()`.
 * Changes of the reading state or of the image-description flag first pass through
 * `updateQuitConfirmation()`, so the quit reason is already in step when the observer runs. Speeds
 * flow from the service's rate through the ladder into `enabledSpeeds_`, which decides what the
 * user may select, and `effectivePlaybackRate()` adds the voice's factor last. The volume is the
 * one value kept in the settings store, which may be absent.
 */
#include "speech/reading/ReaderState.hpp"

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::speech {

using Kind = DocumentSpeechReaderController::State::Kind;

// Restores the stored volume straight into the fields, so nothing is written back and no observer
// is called. A missing or non-finite value gives 1, and 1.7 is clamped to 1. A stored 0 starts
// muted but leaves `lastAudibleVolume_` at its initial 1.
DocumentSpeechReaderController::DocumentSpeechReaderController(std::shared_ptr<platform::SettingsStore> defaults,
                                                               platform::QuitConfirmationCoordinator& quitCoordinator)
    : defaults_(std::move(defaults)), quitCoordinator_(quitCoordinator), requestToken_(platform::randomUUID()) {
    double volume = 1;
    if (defaults_) {
        if (const auto stored = defaults_->number(volumeKey); stored && std::isfinite(*stored))
            volume = std::clamp(*stored, 0.0, 1.0);
    }
    playbackVolume_ = volume;
    if (volume > 0) lastAudibleVolume_ = volume;
}

// Withdraws a quit reason still registered. The coordinator is held by reference, so it must
// outlive this object.
DocumentSpeechReaderController::~DocumentSpeechReaderController() {
    if (quitRegistration_) quitCoordinator_.remove(*quitRegistration_);
}

void DocumentSpeechReaderController::setState(State state) {
    state_ = std::move(state);
    updateQuitConfirmation();
    changed();
}

void DocumentSpeechReaderController::setReadingImageDescriptions(bool reading) {
    readingImageDescriptions_ = reading;
    updateQuitConfirmation();
    changed();
}

void DocumentSpeechReaderController::setSessionID(std::optional<std::string> id) {
    sessionID_ = std::move(id);
    changed();
}

// A held session counts as active even while the state is idle or failed; without one the state
// alone decides.
bool DocumentSpeechReaderController::isActive() const {
    if (sessionID_) return true;
    return state_.kind != Kind::idle && state_.kind != Kind::failed;
}

// The returned reference is to the member itself, so a step that wants to compare tokens later
// must keep a copy: the next renewal changes the string behind the reference.
const std::string& DocumentSpeechReaderController::renewRequestToken() {
    requestToken_ = platform::randomUUID();
    return requestToken_;
}

// Takes the speed unchecked; the list of offered speeds is enforced in `selectPlaybackSpeed()` and
// the range in `effectivePlaybackRate()`.
void DocumentSpeechReaderController::setPlaybackSpeed(double speed) {
    playbackSpeed_ = speed;
    ++playbackSpeedSettings_;
    changed();
}

const std::vector<double>& DocumentSpeechReaderController::speedLadder() {
    static const std::vector<double> ladder{0.5, 0.7, 1.0, 1.2, 1.5, 1.7, 2.0, 2.5, 3.0};
    return ladder;
}

std::vector<double> DocumentSpeechReaderController::supportedSpeeds(double maxRate) {
    // The 0.001 lets a rate such as 1.1995 still admit 1.2. A rate of 1.6 gives the speeds up to
    // 1.5, while 0.6 is raised to 1. An infinite rate counts as unknown, not as unlimited.
    const double limit = std::isfinite(maxRate) ? std::max(maxRate, 1.0) + 0.001 : 1.001;
    std::vector<double> speeds;
    for (double speed : speedLadder())
        if (limit >= speed) speeds.push_back(speed);
    return speeds;
}

// With 2.0 playing and a rate of 1.6, the speed drops to 1.5. `manualPlaybackSpeed_` stays
// untouched, so the user's own choice survives the drop. Both paths notify once, the second
// through `setPlaybackSpeed()`.
void DocumentSpeechReaderController::updateEnabledSpeeds(double maxRate) {
    enabledSpeeds_ = supportedSpeeds(maxRate);
    const bool offered = std::any_of(enabledSpeeds_.begin(), enabledSpeeds_.end(),
                                     [this](double speed) { return std::abs(speed - playbackSpeed_) < 0.001; });
    if (offered) {
        changed();
        return;
    }
    setPlaybackSpeed(enabledSpeeds_.empty() ? 1.0 : enabledSpeeds_.back());
}

void DocumentSpeechReaderController::selectPlaybackSpeed(double speed) {
    const bool offered = std::any_of(enabledSpeeds_.begin(), enabledSpeeds_.end(),
                                     [speed](double enabled) { return std::abs(enabled - speed) < 0.001; });
    if (!offered) return;
    // Recorded before the setter notifies, so the observer already sees the new choice.
    manualPlaybackSpeed_ = speed;
    setPlaybackSpeed(speed);
}

double DocumentSpeechReaderController::effectivePlaybackRate() const {
    double factor = 1.0;
    if (activeVoiceSpeed_ == VoiceSpeed::slower) factor = 0.9;
    if (activeVoiceSpeed_ == VoiceSpeed::faster) factor = 1.1;
    // A slower voice at 1.5 plays at 1.35; a faster one at 3.0 would reach 3.3 and is held at 3.0.
    return std::min(std::max(playbackSpeed_ * factor, 0.5), 3.0);
}

std::optional<std::string> DocumentSpeechReaderController::quitReasonKey(const State& state,
                                                                         bool readingImageDescriptions) {
    // Tested first, so image descriptions give a reason even while the state is idle or failed.
    if (readingImageDescriptions) return "quit.speech.images";
    switch (state.kind) {
    case Kind::checkingModel:
    case Kind::downloadingModel:
    case Kind::modelPaused:
    case Kind::preparing:
    case Kind::buffering:
        return "quit.speech.preparing";
    case Kind::playing:
        return "quit.speech.playing";
    case Kind::paused:
        return "quit.speech.paused";
    case Kind::idle:
    case Kind::failed:
        break;
    }
    return std::nullopt;
}

// The message is localized at this moment, so a language change reaches it only on the next call.
// An existing registration is re-worded instead of adding a second one, and the ID is cleared
// after removal so that the destructor does not remove it again.
void DocumentSpeechReaderController::updateQuitConfirmation() {
    const auto key = quitReasonKey(state_, readingImageDescriptions_);
    if (key) {
        const std::string message = L10n::localizedString(*key, L10n::currentLanguageCode());
        if (quitRegistration_) {
            quitCoordinator_.update(*quitRegistration_, message);
        } else {
            quitRegistration_ = quitCoordinator_.registerReason(message);
        }
        return;
    }
    if (quitRegistration_) {
        quitCoordinator_.remove(*quitRegistration_);
        quitRegistration_.reset();
    }
}

void DocumentSpeechReaderController::setAvailability(Availability availability) {
    availability_ = availability;
    changed();
}

std::optional<std::string> DocumentSpeechReaderController::message() const {
    if (!message_) return std::nullopt;
    return message_->text();
}

void DocumentSpeechReaderController::setMessage(std::optional<L10n::LocalizedMessage> message) {
    message_ = std::move(message);
    changed();
}

void DocumentSpeechReaderController::setModelDownload(std::optional<DownloadProgress> progress) {
    modelDownload_ = progress;
    changed();
}

void DocumentSpeechReaderController::setMarkdownDocument(bool markdown) {
    markdownDocument_ = markdown;
    changed();
}

void DocumentSpeechReaderController::setSourceDocumentURL(std::optional<std::string> url) {
    sourceDocumentURL_ = std::move(url);
    changed();
}

// Sets line and count together under one notification, so the observer does not see a new line
// with an old count.
void DocumentSpeechReaderController::setReadingLines(std::optional<int> current, int count) {
    currentReadingLine_ = current;
    readingLineCount_ = count;
    changed();
}

void DocumentSpeechReaderController::setEnabledSpeeds(std::vector<double> speeds) {
    enabledSpeeds_ = std::move(speeds);
    changed();
}

void DocumentSpeechReaderController::setPlaybackVolume(double volume) {
    // Clamping would let NaN through, since its comparisons are all false, and it would then reach
    // the settings.
    if (!std::isfinite(volume)) return;
    playbackVolume_ = std::clamp(volume, 0.0, 1.0);
    // Muting from 0.6 stores 0 but keeps 0.6 here as the last audible volume.
    if (playbackVolume_ > 0) lastAudibleVolume_ = playbackVolume_;
    if (defaults_) defaults_->set(volumeKey, playbackVolume_);
    changed();
}

// Runs the observer synchronously inside the setter, so an observer that calls a notifying setter
// re-enters itself.
void DocumentSpeechReaderController::changed() {
    if (observer_) observer_();
}

}  // namespace tessaril::speech

/*
 * Adapts the app's shared reading facet to the interface the assistant's reading tools call. State
 * queries go to the facet or its reader each time, so nothing is cached here and the tools see
 * what the reader reports at that moment. Starting a reading pauses other media first, while
 * stopping and pausing go straight to the facet.
 */
#include "app/assistant/AssistantReadingHost.hpp"

#include "app/reading/ReadingFacet.hpp"

namespace tessaril {

AssistantReadingHost::AssistantReadingHost(ReadingFacet& reading, std::function<void()> pauseMedia)
    : reading_(reading), pauseMedia_(std::move(pauseMedia)) {}

bool AssistantReadingHost::isActive() const { return reading_.reader().isActive(); }

std::string AssistantReadingHost::requestToken() const { return reading_.reader().requestToken(); }

AssistantReadingHost::State AssistantReadingHost::state() const {
    using Kind = speech::DocumentSpeechReaderController::State::Kind;
    switch (reading_.reader().state().kind) {
    case Kind::idle: return State::idle;
    case Kind::checkingModel: return State::checkingModel;
    case Kind::downloadingModel: return State::downloadingModel;
    case Kind::modelPaused: return State::modelPaused;
    case Kind::preparing: return State::preparing;
    case Kind::buffering: return State::buffering;
    case Kind::playing: return State::playing;
    case Kind::paused: return State::paused;
    case Kind::failed: return State::failed;
    }
    // Reached only if the kind holds a value that is not one of the enumerators; the tools then
    // see a failed reading.
    return State::failed;
}

std::optional<std::string> AssistantReadingHost::sourceDocumentURL() const { return reading_.reader().sourceDocumentURL(); }

std::optional<int> AssistantReadingHost::currentPageIndex() const { return reading_.currentPageIndex(); }

std::optional<std::string> AssistantReadingHost::activeVoiceRecording() const {
    // Without an active reading there is no voice to name, although the facet could still give its
    // built-in recording.
    if (!reading_.reader().isActive()) return std::nullopt;
    // A user's voice when the reading speaks with one, else the built-in recording.
    if (const auto voice = reading_.activeVoice()) return voice->url.string();
    return reading_.referenceVoice().string();
}

// Differs from stop() only in the second argument, which is true here and false there.
void AssistantReadingHost::stopAndDiscardSession() { reading_.stopReading(true, true); }

void AssistantReadingHost::stop() { reading_.stopReading(true, false); }

void AssistantReadingHost::togglePause() { reading_.togglePause(); }

void AssistantReadingHost::startPDFReading(const std::string& fileURL, int pageIndex) {
    // Runs before the reading starts so that the two do not sound together; an empty callback is
    // skipped.
    if (pauseMedia_) pauseMedia_();
    reading_.startPDFReading(QString::fromStdString(fileURL), pageIndex, false);
}

bool AssistantReadingHost::speechModelInstalled() { return reading_.speechModelInstalled(); }

}  // namespace tessaril

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "app/reading/ReadingFacet.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"

// What the read-aloud facet's workers share with the facet. A worker holds it by value, so a facet destroyed
// while the worker waits for the service leaves it everything it still reads; the facet itself is only reached
// through steps posted to the main thread, which check that it still exists.
namespace tessaril {

// Stops reach the service in order, and a new session is only created once the stops before it are done.
class ReadingFacet::StopChain {
public:
    // Runs `work` on a worker once the stops appended before it are done.
    void append(std::function<void()> work);
    // Returns once every stop appended so far is done.
    void wait();

private:
    std::mutex mutex_;
    std::shared_future<void> last_;
};

struct ReadingFacet::WorkerState {
    // The current run: every start, stop and failure (and the facet's end) moves it on, and a worker step
    // whose run is no longer the current one withdraws.
    std::atomic<uint64_t> runSerial{0};
    const std::shared_ptr<speech::SpeechServiceRequests> requests = std::make_shared<speech::SpeechServiceRequests>();
    StopChain stops;
    // The chosen speed, for the session request made on the preparation worker.
    std::atomic<double> speed{1.0};

    bool isCurrent(uint64_t run) const { return runSerial.load() == run; }

    void setVoiceProvider(VoiceReferenceProvider provider);
    // Asks the provider for the reading's voice (outside the lock: the provider may take its time).
    std::optional<VoiceReference> selectedVoice() const;
    void setActiveVoice(std::optional<VoiceReference> voice);
    std::optional<VoiceReference> activeVoice() const;

private:
    mutable std::mutex voiceMutex_;
    VoiceReferenceProvider voiceProvider_;
    std::optional<VoiceReference> activeVoice_;
};

}  // namespace tessaril

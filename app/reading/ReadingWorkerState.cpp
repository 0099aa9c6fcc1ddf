/*
 * Runs appended work one piece after another on detached threads, and keeps the voice provider and
 * the active voice behind one mutex. Each append makes its own future the end of the chain and
 * waits for the one it replaced, while wait() blocks on the end it found when called. Neither
 * mutex is held while work, a wait or the provider runs.
 */
#include "app/reading/ReadingWorkerState.hpp"

#include <utility>

#include "app/reading/ReadingFacet_impl.hpp"

namespace tessaril {

using namespace reading_impl;

void ReadingFacet::StopChain::append(std::function<void()> work) {
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> previous;
    {
        std::lock_guard lock(mutex_);
        previous = last_;
        last_ = promise->get_future().share();
    }
    detach([previous, promise, work = std::move(work)] {
        // The first append finds a default-made future, which must not be waited on.
        if (previous.valid()) previous.wait();
        // A stop that throws still releases the stops queued behind it.
        try {
            work();
        } catch (...) {
        }
        promise->set_value();
    });
}

void ReadingFacet::StopChain::wait() {
    std::shared_future<void> current;
    {
        std::lock_guard lock(mutex_);
        current = last_;
    }
    if (current.valid()) current.wait();
}

void ReadingFacet::WorkerState::setVoiceProvider(VoiceReferenceProvider provider) {
    std::lock_guard lock(voiceMutex_);
    voiceProvider_ = std::move(provider);
}

std::optional<ReadingFacet::VoiceReference> ReadingFacet::WorkerState::selectedVoice() const {
    VoiceReferenceProvider provider;
    {
        std::lock_guard lock(voiceMutex_);
        provider = voiceProvider_;
    }
    return provider ? provider() : std::nullopt;
}

void ReadingFacet::WorkerState::setActiveVoice(std::optional<VoiceReference> voice) {
    std::lock_guard lock(voiceMutex_);
    activeVoice_ = std::move(voice);
}

std::optional<ReadingFacet::VoiceReference> ReadingFacet::WorkerState::activeVoice() const {
    std::lock_guard lock(voiceMutex_);
    return activeVoice_;
}

}  // namespace tessaril

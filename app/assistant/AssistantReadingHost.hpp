#pragma once

#include <functional>

#include "assistant/tools/AIToolHost.hpp"

namespace tessaril {
class ReadingFacet;

// The shared reader as the assistant's reading tools drive it: its state, pause, stop and the start of a
// PDF reading, and the speech model check. Main thread only, except speechModelInstalled.
class AssistantReadingHost final : public assistant::AIReadingHost {
public:
    // `pauseMedia` pauses every media player before a reading starts.
    AssistantReadingHost(ReadingFacet& reading, std::function<void()> pauseMedia);

    bool isActive() const override;
    std::string requestToken() const override;
    State state() const override;
    std::optional<std::string> sourceDocumentURL() const override;
    std::optional<int> currentPageIndex() const override;
    std::optional<std::string> activeVoiceRecording() const override;
    void stopAndDiscardSession() override;
    void stop() override;
    void togglePause() override;
    void startPDFReading(const std::string& fileURL, int pageIndex) override;
    bool speechModelInstalled() override;

private:
    ReadingFacet& reading_;
    std::function<void()> pauseMedia_;
};

}  // namespace tessaril

#pragma once

// A reading-aloud controller whose state the test sets between tool calls (the calls run on the tool host's
// loop and are awaited, so the loop sees each change).

#include <optional>
#include <string>

#include "assistant/tools/AIToolHost.hpp"

namespace tessaril::test {

class FakeReadingHost final : public assistant::AIReadingHost {
public:
    bool active = false;
    std::string token = "run-1";
    State current = State::idle;
    std::optional<std::string> source;
    std::optional<int> page;
    int stops = 0;

    bool isActive() const override { return active; }
    std::string requestToken() const override { return token; }
    State state() const override { return current; }
    std::optional<std::string> sourceDocumentURL() const override { return source; }
    std::optional<int> currentPageIndex() const override { return page; }
    std::optional<std::string> activeVoiceRecording() const override { return std::nullopt; }
    void stopAndDiscardSession() override { stop(); }
    void stop() override {
        ++stops;
        active = false;
        current = State::idle;
    }
    void togglePause() override { current = current == State::playing ? State::paused : State::playing; }
    void startPDFReading(const std::string&, int) override {}
    bool speechModelInstalled() override { return true; }
};

}  // namespace tessaril::test

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class QThread;

// Microphone audio for recording a voice and for voice input. The capture interface lets views and tests use
// another source; MicrophoneCapture reads the default input through Qt Multimedia on a thread of its own.
namespace tessaril {

class AudioCapture {
public:
    // Mono 16-bit samples at the sample rate given to start(), in reads of 1024 frames (a shorter last one when
    // the capture stops). Called on the capture thread; it must not block.
    using BufferHandler = std::function<void(std::span<const std::int16_t> samples)>;

    virtual ~AudioCapture() = default;
    // Opens the default input (mono, Int16, `sampleRate` Hz) and starts delivering buffers. Returns once the
    // input runs; false, with the reason in `error`, when there is no input or it cannot be opened (nothing is
    // left running then). A start while running restarts.
    virtual bool start(int sampleRate, BufferHandler handler, std::string* error = nullptr) = 0;
    // Stops; returns once no more buffers will be delivered. Nothing happens when nothing runs.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Called on any thread when the set of inputs or the default input changes, and when a running input fails
    // (the source stopped with an error). The capture does not restart by itself.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

// The reason a start gives when the system has no default input at all (any other reason: it could not be opened).
inline constexpr const char* audioCaptureNoInput = "no audio input";

// The reads a capture hands out, in frames.
inline constexpr std::size_t audioCaptureReadFrames = 1024;

class MicrophoneCapture final : public AudioCapture {
public:
    MicrophoneCapture();
    ~MicrophoneCapture() override;
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    bool start(int sampleRate, BufferHandler handler, std::string* error = nullptr) override;
    void stop() override;
    bool isRunning() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

private:
    class Worker;
    void configurationChanged();

    std::unique_ptr<QThread> thread_;
    Worker* worker_ = nullptr;  // lives on thread_
    mutable std::mutex mutex_;
    std::function<void()> onConfigurationChange_;
};

}  // namespace tessaril

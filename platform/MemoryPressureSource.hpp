#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Clock.hpp"
#include "platform/DeviceConditions.hpp"

// Memory-pressure events: the system says memory runs short, and holders of caches give some back. A source
// reports each event to one handler; code that reacts takes a MemoryPressureSource so that tests can raise
// events by hand (ManualMemoryPressureSource).
//
// Threading: start() and stop() are called from one thread (the owner's); the Linux source runs its handler
// on a thread of its own, so a handler that touches main-thread state must post itself there.
namespace tessaril::platform {

enum class MemoryPressureLevel { warning, critical };

class MemoryPressureSource {
public:
    using Handler = std::function<void(MemoryPressureLevel)>;
    virtual ~MemoryPressureSource() = default;
    // Starts reporting events to `handler` (a second start replaces the handler).
    virtual void start(Handler handler) = 0;
    // Stops reporting; no handler call begins after stop() returned.
    virtual void stop() = 0;
};

// The Linux source. It arms a pressure-stall trigger on "/proc/pressure/memory" (some tasks stalled 150 ms
// within a 2 s window) and reports a warning each time it fires, a critical event when full stalls are
// seen as well. Where the kernel offers no such file, or refuses the trigger, it looks every 5 s at the
// available memory instead: below `warningBytes` is a warning, below `criticalBytes` critical; an event is
// reported when the level rises, not again while it stays.
class LinuxMemoryPressureSource final : public MemoryPressureSource {
public:
    static constexpr std::uint64_t defaultWarningBytes = 512ull << 20;
    static constexpr std::uint64_t defaultCriticalBytes = 128ull << 20;

    explicit LinuxMemoryPressureSource(std::filesystem::path pressureFile = "/proc/pressure/memory",
                                       const DeviceConditions& conditions = systemDeviceConditions(),
                                       const Clock& clock = systemClock(),
                                       std::uint64_t warningBytes = defaultWarningBytes,
                                       std::uint64_t criticalBytes = defaultCriticalBytes);
    ~LinuxMemoryPressureSource() override;
    void start(Handler handler) override;
    void stop() override;
    // True while the pressure-stall trigger is armed (false when the source fell back to the memory check).
    bool usesPressureStallTrigger() const;

private:
    void runTrigger(std::stop_token stop, int fd, int wakeFd);
    void runPolling(std::stop_token stop);
    void report(MemoryPressureLevel level);

    std::filesystem::path pressureFile_;
    const DeviceConditions& conditions_;
    const Clock& clock_;
    std::uint64_t warningBytes_, criticalBytes_;
    mutable std::mutex mutex_;
    Handler handler_;
    bool usesTrigger_ = false;
    int wakeFd_ = -1;
    std::jthread thread_;
};

// Events raised by hand (tests, tools): raise() calls the handler on the calling thread while started.
class ManualMemoryPressureSource final : public MemoryPressureSource {
public:
    void start(Handler handler) override;
    void stop() override;
    void raise(MemoryPressureLevel level);
    bool isStarted() const;

private:
    mutable std::mutex mutex_;
    Handler handler_;
};

}  // namespace tessaril::platform

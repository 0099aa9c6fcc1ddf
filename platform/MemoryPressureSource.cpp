#include "platform/MemoryPressureSource.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace tessaril::platform {

namespace {

// "some" stalls of 150 ms within 2 s: unprivileged processes may only arm windows that are multiples of 2 s.
constexpr const char* kTrigger = "some 150000 2000000";

// Whether the file's "full" line reports any stall over the last 10 seconds.
bool fullStallsSeen(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("full ", 0) != 0) continue;
        const auto at = line.find("avg10=");
        if (at == std::string::npos) return false;
        try {
            return std::stod(line.substr(at + 6)) > 0.0;
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace

LinuxMemoryPressureSource::LinuxMemoryPressureSource(std::filesystem::path pressureFile,
                                                     const DeviceConditions& conditions, const Clock& clock,
                                                     std::uint64_t warningBytes, std::uint64_t criticalBytes)
    : pressureFile_(std::move(pressureFile)), conditions_(conditions), clock_(clock), warningBytes_(warningBytes),
      criticalBytes_(criticalBytes) {}

LinuxMemoryPressureSource::~LinuxMemoryPressureSource() { stop(); }

void LinuxMemoryPressureSource::start(Handler handler) {
    stop();
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Only the kernel's own file can carry a trigger: an ordinary file would take the write and never fire.
    constexpr long kProcSuperMagic = 0x9fa0;
    const int fd = ::open(pressureFile_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct statfs fileSystem {};
    const bool onProc = fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == kProcSuperMagic;
    if (onProc && ::write(fd, kTrigger, std::strlen(kTrigger) + 1) >= 0) {
        const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd >= 0) {
            std::lock_guard lock(mutex_);
            usesTrigger_ = true;
            wakeFd_ = wakeFd;
            thread_ = std::jthread([this, fd, wakeFd](std::stop_token stop) { runTrigger(stop, fd, wakeFd); });
            return;
        }
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mutex_);
    usesTrigger_ = false;
    thread_ = std::jthread([this](std::stop_token stop) { runPolling(stop); });
}

void LinuxMemoryPressureSource::stop() {
    std::jthread thread;
    int wakeFd = -1;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
        wakeFd = std::exchange(wakeFd_, -1);
        usesTrigger_ = false;
    }
    if (thread.joinable()) {
        thread.request_stop();
        if (wakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
        }
        thread.join();
    }
    if (wakeFd >= 0) ::close(wakeFd);
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

bool LinuxMemoryPressureSource::usesPressureStallTrigger() const {
    std::lock_guard lock(mutex_);
    return usesTrigger_;
}

void LinuxMemoryPressureSource::report(MemoryPressureLevel level) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(level);
}

void LinuxMemoryPressureSource::runTrigger(std::stop_token stop, int fd, int wakeFd) {
    pollfd fds[2] = {{fd, POLLPRI, 0}, {wakeFd, POLLIN, 0}};
    while (!stop.stop_requested()) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop.stop_requested() || (fds[1].revents & POLLIN)) break;
        if (fds[0].revents & POLLERR) break;  // the trigger was torn down (the file went away)
        if (fds[0].revents & POLLPRI)
            report(fullStallsSeen(pressureFile_) ? MemoryPressureLevel::critical : MemoryPressureLevel::warning);
    }
    ::close(fd);
}

void LinuxMemoryPressureSource::runPolling(std::stop_token stop) {
    int previous = 0;  // 0 fine, 1 warning, 2 critical
    while (!stop.stop_requested()) {
        const std::uint64_t available = conditions_.availableMemoryBytes();
        const int level = available < criticalBytes_ ? 2 : available < warningBytes_ ? 1 : 0;
        if (level > previous) report(level == 2 ? MemoryPressureLevel::critical : MemoryPressureLevel::warning);
        previous = level;
        if (!clock_.sleepFor(std::chrono::seconds(5), stop)) break;
    }
}

void ManualMemoryPressureSource::start(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ManualMemoryPressureSource::stop() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

void ManualMemoryPressureSource::raise(MemoryPressureLevel level) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(level);
}

bool ManualMemoryPressureSource::isStarted() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
}

}  // namespace tessaril::platform

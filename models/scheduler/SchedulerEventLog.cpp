/*
 * Builds one line of text in memory from the caller's fields, the clock and the device conditions,
 * then moves an oversized log aside and appends the line. Rotation has to come before the open,
 * because a descriptor opened earlier would follow the renamed file. Nothing about the file is
 * remembered between calls; its size is read afresh each time.
 */
#include "models/scheduler/SchedulerEventLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace tessaril::models {
namespace fs = std::filesystem;

SchedulerEventLog::SchedulerEventLog(std::optional<fs::path> path, const platform::Clock& clock,
                                     const platform::DeviceConditions& conditions)
    : path_(std::move(path)), clock_(clock), conditions_(conditions) {}

std::optional<fs::path> SchedulerEventLog::previousPath() const {
    if (!path_) return std::nullopt;
    auto previous = *path_;
    previous += ".previous";
    return previous;
}

std::string SchedulerEventLog::internetDateTime(platform::Clock::WallTime time) {
    auto seconds = platform::epochSecondsTruncated(time);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // A four-digit year gives 20 characters plus the terminating zero, which fits.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void SchedulerEventLog::write(const std::string& leaseID, const std::string& model, const std::string& revision,
                              const std::string& operationKind, std::int64_t inputSize, int priority,
                              const std::string& event, std::optional<std::int64_t> elapsedMilliseconds) const {
    // Without a path logging is off, and neither the clock nor the conditions are read.
    if (!path_) return;
    std::string id = leaseID;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });

    std::string line = internetDateTime(clock_.now());
    line += " id=" + id;
    line += " model=" + model;
    line += " revision=" + revision;
    line += " kind=" + operationKind;
    line += " input_size=" + std::to_string(inputSize);
    line += " priority=" + std::to_string(priority);
    line += " event=" + event;
    // The conditions as they are while this line is built, never an earlier cached reading.
    line += " available_bytes=" + std::to_string(conditions_.currentAvailableMemoryBytes());
    line += " thermal=" + std::to_string(static_cast<int>(conditions_.currentThermalState()));
    line += std::string(" low_power=") + (conditions_.currentLowPowerModeEnabled() ? "true" : "false");
    if (elapsedMilliseconds) line += " elapsed_ms=" + std::to_string(*elapsedMilliseconds);
    line += '\n';

    std::error_code error;
    auto size = fs::file_size(*path_, error);
    // The size is taken before this line is added: a log of 5,000,000 bytes is still appended to,
    // one of 5,000,001 is rotated first. A file that does not exist yet sets the error and skips
    // the block.
    if (!error && size > rotationLimit) {
        auto previous = *previousPath();
        std::error_code ignored;
        if (fs::exists(previous, ignored)) fs::remove(previous, ignored);
        fs::rename(*path_, previous, ignored);
    }

    // O_APPEND puts each write at the current end of the file, and 0600 keeps a newly created log
    // to its owner.
    int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // the line is dropped; the log never disturbs model work
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        // An interrupted call wrote nothing and is tried again; a short write goes on from the
        // first byte not yet taken.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
}

}  // namespace tessaril::models

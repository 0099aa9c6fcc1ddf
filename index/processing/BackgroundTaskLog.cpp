/*
 * Formats background failures as single text lines and appends them to one file per UTC day. A
 * caller builds a line with one of the two line functions and hands it to the append function,
 * which prunes old files and writes under a process-wide lock. File errors are reported to the
 * system log and not returned, so a caller cannot tell whether its line was stored.
 */
#include "index/processing/BackgroundTaskLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/Log.hpp"
#include "platform/PrivateFolders.hpp"

namespace tessaril::processing {
namespace {

// Names new files and selects those to prune; files under another prefix are never deleted.
constexpr std::string_view dayFilePrefix = "background-tasks-";

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
std::mutex& backgroundTaskLogLock() {
    static std::mutex lock;
    return lock;
}

std::tm utcFields(platform::Clock::WallTime time) {
    const std::int64_t seconds = platform::epochSecondsTruncated(time);
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // gmtime_r fills the caller's own struct, whereas gmtime shares one buffer between threads;
    // lines are formatted outside the lock.
    gmtime_r(&value, &fields);
    return fields;
}

void report(const std::string& description) {
    platform::log(platform::LogLevel::error, "processing",
                  "Tessaril: could not write background task log: " + description);
}

// Nanoseconds since 1970 of a file's content modification; nothing when it cannot be read.
std::optional<std::int64_t> modificationNanoseconds(const std::filesystem::path& path) {
    struct stat status {};
    // lstat judges a symbolic link by its own time, not its target's.
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Age comes from the modification time, not from the date in the name. A file exactly seven days
// old stays, and so does one dated in the future.
void prune(const std::filesystem::path& folder, platform::Clock::WallTime now) {
    const std::int64_t nowNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t retention = backgroundTaskLogRetentionSeconds * 1'000'000'000;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    // A step that fails ends the pruning; the next one goes on.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto path = entries->path();
        const std::string name = path.filename().string();
        if (name.compare(0, dayFilePrefix.size(), dayFilePrefix) != 0) continue;
        // An unreadable date counts as the distant past.
        const auto modified = modificationNanoseconds(path);
        if (!modified || nowNanoseconds - *modified > retention) {
            // A separate error code keeps a failed removal from ending the loop, which tests
            // `error`; the file is tried again at the next write.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
}

}  // namespace

std::string backgroundTaskLogMessage(std::string_view message) {
    std::string out(message);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

std::string backgroundTaskLogFileName(platform::Clock::WallTime time) {
    const std::tm fields = utcFields(time);
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    return std::string(dayFilePrefix) + date + ".log";
}

std::string backgroundTaskLogTimestamp(platform::Clock::WallTime time) {
    const std::tm fields = utcFields(time);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

// The message comes last, so its spaces cannot be mistaken for the start of another field.
std::string backgroundTaskStepFailureLine(platform::Clock::WallTime time, std::string_view jobID,
                                          std::string_view itemID, std::string_view stepKind, std::string_view code,
                                          std::string_view message) {
    return backgroundTaskLogTimestamp(time) + " level=error job=" + std::string(jobID) + " item=" +
           std::string(itemID) + " step=" + std::string(stepKind) + " code=" + std::string(code) +
           " message=" + backgroundTaskLogMessage(message) + "\n";
}

std::string backgroundTaskEventLine(platform::Clock::WallTime time, std::string_view event, std::string_view message) {
    return backgroundTaskLogTimestamp(time) + " level=error event=" + std::string(event) +
           " message=" + backgroundTaskLogMessage(message) + "\n";
}

void appendBackgroundTaskLog(const std::filesystem::path& folder, std::string_view line,
                             const platform::Clock& clock) {
    // Held through pruning and writing, so that a line written in several pieces is not mixed with
    // another thread's.
    std::lock_guard guard(backgroundTaskLogLock());
    std::error_code error;
    if (!platform::makePrivateFolder(folder, {}, error)) {
        report(error.message());
        return;
    }
    // One reading serves both pruning and the file name. The line carries its own earlier
    // timestamp, so an entry stamped just before midnight can land in the next day's file.
    const auto now = clock.now();
    prune(folder, now);

    const std::string_view bytes = line;

    const auto path = folder / backgroundTaskLogFileName(now);
    // O_APPEND places each write at the current end, O_NOFOLLOW refuses a symbolic link as the
    // file itself, and the mode applies only when the file is created.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        report(std::strerror(errno));
        return;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes: if 60 of 100 go through, the next round sends
        // the other 40. A later failure leaves the first part in the file.
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Reported before closing, since close can overwrite errno.
            report(std::strerror(errno));
            ::close(descriptor);
            return;
        }
        written += static_cast<std::size_t>(count);
    }
    // Some file systems report a failed write only at close.
    if (::close(descriptor) != 0) report(std::strerror(errno));
}

}  // namespace tessaril::processing

#include "platform/Log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace tessaril::platform {
namespace {

std::atomic<bool> toStandardError{true};

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

}  // namespace

void log(LogLevel level, std::string_view category, std::string_view message) {
    const std::string text(message);
    const std::string categoryText(category);
    if (toStandardError.load(std::memory_order_relaxed)) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fprintf(stderr, "[%s] %s\n", categoryText.c_str(), text.c_str());
    }
    // The journal may be absent (containers, CI); sd_journal_send then fails quietly.
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", syslogPriority(level),
                    "SYSLOG_IDENTIFIER=com.tessaril.app", "TESSARIL_CATEGORY=%s", categoryText.c_str(),
                    nullptr);
}

void setLogToStandardError(bool enabled) { toStandardError.store(enabled, std::memory_order_relaxed); }

}  // namespace tessaril::platform

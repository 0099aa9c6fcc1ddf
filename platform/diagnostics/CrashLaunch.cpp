/*
 * Tracks whether each run of the process ended cleanly and records exceptions that end it. A start
 * writes a marker file holding the launch time, and a clean termination removes it, so a marker
 * found at the next start means the earlier run never got that far. The start also installs a
 * terminate handler, which records the exception through recordUncaughtException before the
 * process aborts. startLock guards the started flag and the active folder.
 */
#include "platform/diagnostics/CrashLaunch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <typeinfo>

#include "platform/diagnostics/CrashDiagnostics.hpp"
#include "platform/AtomicFile.hpp"
#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "platform/PrivateFolders.hpp"

namespace tessaril::diagnostics {
namespace fs = std::filesystem;

namespace {

std::mutex& startLock() {
    static std::mutex lock;
    return lock;
}
bool started = false;
std::terminate_handler previousTerminate = nullptr;
// Empty until a start has been made; recordUncaughtException then looks up the standard folder
// itself.
fs::path activeDirectory;

std::string timestampNow() {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Text of nothing but white space gives an empty string: the first loop removes it all and
// substr(0) is still valid.
std::string trimmed(std::string text) {
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// Runs when the process is about to end, so it gathers what it can and must not return.
void terminateHandler() {
    std::string name = "std::terminate";
    std::string reason;
    // Null when std::terminate was called with no exception in flight; the name then stays
    // "std::terminate" and the reason empty.
    if (auto current = std::current_exception()) {
        if (auto* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            // Turns a type name such as "St13runtime_error" into "std::runtime_error". The result
            // is allocated with malloc, hence the free below, which accepts null when demangling
            // failed.
            char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            name = status == 0 && demangled ? demangled : type->name();
            std::free(demangled);
        }
        try {
            // Throwing it again is the way to reach the object behind the pointer. A type not
            // derived from std::exception leaves the reason empty.
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            reason = error.what();
        } catch (...) {
        }
    }
    recordUncaughtException(name, reason);
    // Called after the event is written, since a terminate handler normally does not come back.
    // The abort covers the case where there is none or it returns.
    if (previousTerminate) previousTerminate();
    std::abort();
}

// The architecture this process runs as (the one it was built for).
const char* processArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

}  // namespace

std::string operatingSystemName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of "PRETTY_NAME=". The line PRETTY_NAME="Example 1" gives "Example
            // 1" in quotes, and the step below strips them. An empty value lets the search go on.
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    return "unknown";
}

void startCrashDiagnosticsIn(const fs::path& directory, bool resetForTesting) {
    {
        std::lock_guard guard(startLock());
        if (resetForTesting) started = false;
        if (started) return;
        // Set before the work below, so a start that fails is not tried again by a later call.
        started = true;
        activeDirectory = directory;
    }
    try {
        // Made before the vault is opened: the folders above it, the vault's root among them, are private too.
        platform::makePrivateFolder(directory, directory);
        const fs::path marker = directory / launchMarkerFileName;
        // The old marker has to be read before it is replaced below, because it holds the launch
        // time of the run that left it.
        std::ifstream existing(marker, std::ios::binary);
        if (existing) {
            std::stringstream text;
            text << existing.rdbuf();
            recordDiagnosticEventIn(directory, "unclean_previous_exit",
                                    {{"previous_launch_started_at", trimmed(text.str())},
                                     {"diagnosis", "The previous Tessaril process did not record a clean termination. "
                                                   "This alone does not identify the cause."}},
                                    {});
        }
        platform::writeFileAtomically(marker, timestampNow(), 0600);
    } catch (...) {
        platform::log(platform::LogLevel::error, "Diagnostics",
                      "Tessaril: could not initialize local crash diagnostics: " +
                          L10n::userMessage(std::current_exception()));
        // After a failure here neither the terminate handler is installed nor the launch event
        // written.
        return;
    }
    // The handler that was in place is kept so that terminateHandler can pass control on to it.
    previousTerminate = std::set_terminate(terminateHandler);
#ifndef TESSARIL_VERSION
#define TESSARIL_VERSION "unknown"
#endif
#ifndef TESSARIL_BUILD
#define TESSARIL_BUILD "unknown"
#endif
    recordDiagnosticEventIn(directory, "launch_started",
                            {{"version", TESSARIL_VERSION},
                             {"build", TESSARIL_BUILD},
                             {"macOS", operatingSystemName()},
                             {"process_architecture", processArchitecture()}},
                            {});
}

void startCrashDiagnostics() {
    auto directory = crashDiagnosticsDirectory();
    if (!directory) return;
    startCrashDiagnosticsIn(*directory);
}

void recordCleanTerminationIn(const fs::path& directory) {
    // Recorded before the marker goes: if the process dies between the two steps, the marker
    // remains and the next start reports an unclean exit. A failed event does not stop the
    // removal, as the failure is handled inside the call.
    recordDiagnosticEventIn(directory, "clean_termination", {}, {});
    std::error_code ignored;
    fs::remove(directory / launchMarkerFileName, ignored);
}

void recordCleanTermination() {
    auto directory = crashDiagnosticsDirectory();
    if (!directory) return;
    recordCleanTerminationIn(*directory);
}

void recordUncaughtException(const std::string& name, const std::string& reason) {
    fs::path directory;
    {
        std::lock_guard guard(startLock());
        // Copied under the lock, which is released before the event is written to disk.
        directory = activeDirectory;
    }
    if (directory.empty()) {
        auto resolved = crashDiagnosticsDirectory();
        if (!resolved) return;
        directory = *resolved;
    }
    recordDiagnosticEventIn(directory, "uncaught_objc_exception", {{"name", name}, {"reason", reason}, {"user_info", "{}"}},
                            currentCallStackSymbols());
}

bool asksForDocumentSwitchTiming(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--document-switch-timing") != arguments.end();
}

bool documentSwitchTimingEnabled(const std::vector<std::string>& arguments) {
    // The first call decides for the whole process; arguments passed by later calls have no
    // effect.
    static const bool enabled = asksForDocumentSwitchTiming(arguments);
    return enabled;
}

}  // namespace tessaril::diagnostics

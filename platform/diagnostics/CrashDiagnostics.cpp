/*
 * Builds diagnostic events as single JSON lines and appends them to a file that is rotated by
 * size. recordDiagnosticEvent finds the folder and passes on to recordDiagnosticEventIn, which
 * under one process-wide lock prepares the folder, encodes the event, rotates if needed and
 * appends. The helpers report failure by throwing, and recordDiagnosticEventIn turns that into a
 * log message.
 */
#include "platform/diagnostics/CrashDiagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril::diagnostics {
namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so events can be recorded even while other static
// objects are being initialised.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

std::string isoTimestampNow() {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void appendLine(const fs::path& file, const std::string& line) {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // if the file name is a symbolic link.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        // write may take only part of the line; the loop sends the rest.
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "write");
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "fsync");
    }
    ::close(fd);
}

}  // namespace

std::optional<fs::path> crashDiagnosticsDirectory() {
    try {
        auto data = platform::dataHome();
        // An empty base would make the result a relative path, dependent on the working directory.
        if (data.empty()) return std::nullopt;
        return data / "Tessaril" / "Diagnostics";
    } catch (...) {
        return std::nullopt;
    }
}

std::string encodeDiagnosticEvent(const std::string& timestamp, const std::string& kind,
                                  const std::map<std::string, std::string>& fields,
                                  const std::vector<std::string>& stack) {
    nlohmann::json event = nlohmann::json::object();  // std::map underneath: keys come out sorted
    event["fields"] = nlohmann::json::object();
    for (const auto& [key, value] : fields) event["fields"][key] = value;
    event["kind"] = kind;
    event["stack"] = nlohmann::json::array();
    for (const auto& symbol : stack) event["stack"].push_back(symbol);
    event["timestamp"] = timestamp;
    // Invalid UTF-8 in a field is replaced rather than failing the whole event.
    std::string encoded = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The file's format escapes forward slashes.
    return platform::withEscapedSlashes(encoded);
}

void recordDiagnosticEventIn(const fs::path& directory, const std::string& kind,
                             const std::map<std::string, std::string>& fields, const std::vector<std::string>& stack) {
    // Held from the size check to the append, so two threads cannot both rotate the file or write
    // between its removal and rename.
    std::lock_guard guard(writeLock());
    try {
        // The folders above it are made private too: the first of them is the vault's root folder.
        platform::makePrivateFolder(directory, directory);
        // The JSON encoding escapes line feeds inside strings, so the one added here is the only
        // one and an event stays on one line.
        std::string line = encodeDiagnosticEvent(isoTimestampNow(), kind, fields, stack) + "\n";
        const fs::path file = directory / diagnosticEventsFileName;
        std::error_code error;
        auto size = fs::file_size(file, error);
        // A missing file sets the error and skips rotation. The size is checked before the append:
        // a file of exactly 10,000,000 bytes still takes this event, and the next one rotates it.
        if (!error && size > diagnosticEventsSizeLimit) {
            const fs::path previous = directory / previousDiagnosticEventsFileName;
            // Only one older file is kept. Errors in these two steps are not checked, and the
            // event is appended either way.
            fs::remove(previous, error);
            fs::rename(file, previous, error);
        }
        appendLine(file, line);
    } catch (...) {
        platform::log(platform::LogLevel::error, "Diagnostics",
                      "Tessaril: could not write local diagnostic event " + kind + ": " +
                          L10n::userMessage(std::current_exception()));
    }
}

void recordDiagnosticEvent(const std::string& kind, const std::map<std::string, std::string>& fields,
                           const std::vector<std::string>& stack) {
    auto directory = crashDiagnosticsDirectory();
    // Without a folder the event is dropped with no log message.
    if (!directory) return;
    recordDiagnosticEventIn(*directory, kind, fields, stack);
}

std::vector<std::string> currentCallStackSymbols() {
    // Deeper stacks are cut to the 64 innermost frames, of which this function is normally the
    // first.
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::vector<std::string> symbols;
    char** names = ::backtrace_symbols(frames, count);
    if (!names) return symbols;
    for (int i = 0; i < count; ++i) symbols.emplace_back(names[i]);
    // backtrace_symbols returns one allocated block holding the pointers and the texts, so a
    // single free releases it, after the names have been copied.
    std::free(names);
    return symbols;
}

}  // namespace tessaril::diagnostics

/*
 * Guards a repository with a lock file that names the writing process, and clears what a dead
 * writer left behind. The constructor reads an existing lock and checks its owner against the
 * running system. It then either touches nothing and leaves held_ false, or removes leftover
 * temporary containers and writes its own lock. A busy repository raises no error, so the caller
 * has to test held() before writing.
 */
#include "backup/PassLock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "platform/AtomicFile.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file yields an empty string, which ownerAlive treats as no owner.
std::string firstLine(const fs::path& path) {
    std::ifstream input(path);
    std::string line;
    std::getline(input, line);
    return line;
}

// Read once per process, since the id changes only with a restart.
const std::string& bootID() {
    static const std::string id = firstLine("/proc/sys/kernel/random/boot_id");
    return id;
}

// Field 22 of /proc/<pid>/stat, or "" when the process does not exist or the file cannot be read.
std::string processStartTime(long pid) {
    const std::string line = firstLine("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) is in parentheses and may hold spaces: count fields after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Counting starts at 3 because the first word after the ')' is field 3: in "42 (a b) S 1" that
    // word is "S".
    for (int index = 3; fields >> field; ++index)
        if (index == 22) return field;
    return {};
}

// Best effort: a missing folder or an iteration error ends the walk quietly, and a file that
// cannot be unlinked is just not counted.
std::size_t removeTemporaryContainers(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code error;
    // Symbolic links are neither followed nor removed.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!DWEncryptedContainer::isTemporaryName(it->path().filename().string())) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace

std::string RepositoryPassLock::ownerText() {
    const long pid = static_cast<long>(::getpid());
    return nlohmann::json{{"pid", pid}, {"startTime", processStartTime(pid)}, {"bootID", bootID()}}.dump();
}

bool RepositoryPassLock::ownerAlive(const std::string& text) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so fails the next test.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("pid") || !json["pid"].is_number_integer()) return false;
    const long pid = json["pid"].get<long>();
    // Zero and negative ids would make kill address process groups instead of one process.
    if (pid <= 0 || pid > INT32_MAX) return false;
    if (json.value("bootID", std::string()) != bootID()) return false;
    // Signal 0 sends nothing and only probes. EPERM means that the process exists under another
    // user, so it still counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const std::string start = json.value("startTime", std::string());
    // Detects a reused id: a lock with start time 900 is dead if that pid now reports 5000. An
    // unknown start time never matches.
    return !start.empty() && start == processStartTime(pid);
}

RepositoryPassLock::RepositoryPassLock(fs::path repository) : repository_(std::move(repository)) {
    const fs::path lock = repository_ / passLockRelativePath;
    struct stat info {};
    if (::lstat(lock.c_str(), &info) == 0) {
        // Anything but a regular file, such as a symbolic link, is not read and counts as having
        // no owner.
        const std::string text = S_ISREG(info.st_mode) ? firstLine(lock) : std::string();
        // Another pass of this process, or of a live one, is writing: leave the lock and its files alone.
        if (ownerAlive(text)) return;
    }
    for (const char* folder : {"files", "metadata"}) removed_ += removeTemporaryContainers(repository_ / folder);
    platform::writeFileAtomically(lock, ownerText() + "\n", 0600);
    // Set only after the write succeeded, so the destructor removes no lock that this object did
    // not write.
    held_ = true;
}

RepositoryPassLock::~RepositoryPassLock() {
    if (held_) removeQuietly(repository_ / passLockRelativePath);
}

}  // namespace tessaril::backup

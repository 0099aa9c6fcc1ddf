/*
 * Keeps a JSON object of settings in memory, in step with one file on disk. Lookups, set and
 * remove take the mutex and call refreshLocked first, which compares the file's stamp with the
 * remembered one and parses the file again only when they differ. Edits change a copy and pass it
 * to writeLocked, which replaces the file before the copy becomes the cached state. The methods
 * ending in Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "platform/SettingsStore.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>

#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"

namespace tessaril::platform {
namespace {

constexpr std::uintmax_t kMaximumSettingsFileSize = 8u * 1024u * 1024u;

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

// Only the latest store is kept here; holders of an earlier one keep it alive through their own
// shared_ptr.
std::shared_ptr<SettingsStore> SettingsStore::standard() {
    static std::mutex mutex;
    static std::shared_ptr<SettingsStore> current;
    auto path = configHome() / "tessaril" / "settings.json";
    std::lock_guard lock(mutex);
    if (!current || current->file() != path) {
        current = std::make_shared<SettingsStore>(path);
        noteChange();
    }
    return current;
}

// Any stat failure, not just a missing file, gives the default stamp with exists false.
SettingsStore::FileStamp SettingsStore::currentStamp() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) return {};
    FileStamp stamp;
    stamp.exists = true;
    stamp.size = static_cast<std::uintmax_t>(info.st_size);
    stamp.modifiedNanoseconds = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    // A file put in place by a rename has its own inode, so the swap shows even when size and time
    // match.
    stamp.inode = static_cast<unsigned long long>(info.st_ino);
    return stamp;
}

void SettingsStore::refreshLocked() const {
    FileStamp stamp = currentStamp();
    // Without loaded_, a missing file's stamp would equal the initial stamp_ and the first load
    // would be skipped.
    if (loaded_ && stamp == stamp_) return;
    noteChange();
    loaded_ = true;
    // The stamp was taken before the content is read, so a file replaced in between differs at the
    // next call and is loaded again.
    stamp_ = stamp;
    corrupt_ = false;
    values_ = nlohmann::json::object();
    if (!stamp.exists) return;
    if (stamp.size > kMaximumSettingsFileSize) {
        corrupt_ = true;
        log(LogLevel::error, "Settings", "Tessaril: the settings file is too large and was ignored");
        return;
    }
    std::ifstream stream(file_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // With exceptions turned off, bad input comes back as a discarded value. An empty or
    // unopenable file gives no bytes and ends up here too.
    auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        corrupt_ = true;
        log(LogLevel::error, "Settings", "Tessaril: the settings file is not a JSON object and was ignored");
        return;
    }
    values_ = std::move(parsed);
}

std::optional<nlohmann::json> SettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    const std::string name(key);
    // A stored null counts as found, so it hides the default.
    if (auto found = values_.find(name); found != values_.end()) return *found;
    if (auto found = defaults_.find(name); found != defaults_.end()) return *found;
    return std::nullopt;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    auto found = value(key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<double> SettingsStore::number(std::string_view key) const {
    auto found = value(key);
    // Integers pass as well: a stored 3 is answered as 3.0.
    if (!found || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    auto found = value(key);
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

void SettingsStore::writeLocked(const nlohmann::json& values) {
    // The folder is made private as it is made (never wider, not even for a moment), and narrowed when an
    // earlier run left it wider; only then is anything written into it.
    std::error_code error;
    const std::filesystem::path folder = file_.parent_path();
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) throw std::system_error(error, "cannot create " + folder.parent_path().string());
    // mkdir sets the mode at creation, which create_directories cannot do, so that call above
    // stops at the parent. A folder that already exists is accepted and narrowed below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
    if (::chmod(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot narrow " + folder.string());
    if (corrupt_) {
        std::filesystem::rename(file_, file_.string() + ".corrupt", error);
        corrupt_ = false;
    }
    writeFileAtomically(file_, values.dump(2) + "\n", 0600);
    // Reached only when the write did not throw, so a failed write leaves the cached values alone.
    values_ = values;
    // Remembering the new file's stamp keeps the next read from loading our own write again.
    stamp_ = currentStamp();
    noteChange();
}

void SettingsStore::set(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    nlohmann::json updated = values_;
    updated[std::string(key)] = std::move(value);
    writeLocked(updated);
}

void SettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    // An absent key causes no write. After a removal, lookups answer the registered default if
    // there is one.
    if (!values_.contains(std::string(key))) return;
    nlohmann::json updated = values_;
    updated.erase(std::string(key));
    writeLocked(updated);
}

void SettingsStore::registerDefaults(const nlohmann::json& defaults) {
    if (!defaults.is_object()) return;
    std::lock_guard lock(mutex_);
    // Merged key by key: a later registration replaces the same key and keeps the others.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_[it.key()] = it.value();
    noteChange();
}

}  // namespace tessaril::platform

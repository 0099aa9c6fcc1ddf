#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The app's user defaults: one JSON object in $XDG_CONFIG_HOME/tessaril/settings.json, keyed by the same
// names the interface and the core use ("appLanguage", "tessaril.appearance", ...).
//
// Thread-safe: every call may come from any thread. Values are cached in memory; a read notices when the
// file was replaced on disk (by the interface process or another store over the same file) and loads it
// again. Writes go through a temporary file and a rename, mode 0600, in a folder of mode 0700. A file that
// does not parse as a JSON object is treated as empty and, on the first write, kept aside as
// "settings.json.corrupt" instead of being overwritten silently.
namespace tessaril::platform {

class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The store over $XDG_CONFIG_HOME/tessaril/settings.json. The location is resolved again on each call,
    // so a changed XDG_CONFIG_HOME (tests) gets its own store.
    static std::shared_ptr<SettingsStore> standard();

    const std::filesystem::path& file() const { return file_; }

    // The stored value, else the registered default, else nullopt.
    std::optional<nlohmann::json> value(std::string_view key) const;
    // The value when it is a string (no conversion of other types).
    std::optional<std::string> string(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;

    // Stores the value and writes the file; throws std::system_error when the file cannot be written (the
    // in-memory value is then left as it was).
    void set(std::string_view key, nlohmann::json value);
    void remove(std::string_view key);

    // In-memory defaults answered for keys that hold no stored value; never written to the file.
    void registerDefaults(const nlohmann::json& defaults);

    // Grows whenever the values any store answers may have changed: a write, a removal, new defaults, a file
    // loaded again, a new standard store. Readers that keep a value derived from the settings compare it
    // instead of reading the file; a change made by another process shows once some read notices the file
    // (the interface's settings monitor reads on every change of the settings folder).
    static std::uint64_t changeCount() { return changes_.load(std::memory_order_acquire); }

private:
    struct FileStamp {
        bool exists = false;
        std::uintmax_t size = 0;
        long long modifiedNanoseconds = 0;
        unsigned long long inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp currentStamp() const;
    void refreshLocked() const;
    void writeLocked(const nlohmann::json& values);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable FileStamp stamp_;
    mutable bool loaded_ = false;
    mutable bool corrupt_ = false;
    nlohmann::json defaults_ = nlohmann::json::object();
    static inline std::atomic<std::uint64_t> changes_{0};
    static void noteChange() { changes_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace tessaril::platform

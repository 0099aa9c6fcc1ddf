#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

// The item identity markers the last reconciliation read, keyed by the file's device, inode and
// status-change time. A marker is an extended attribute, and writing one changes the file's status-change
// time, as does renaming, linking or writing the file: while the three still match, the file carries the
// marker remembered, so the walk reads markers only of files it has no matching entry for.
//
// Entries are remembered only for files whose marker the reconciliation kept as it was, and only when the
// status-change time lies well before the walk began (a change in the same clock tick as the walk's own
// reading could leave the time as it was). The memo is a cache: kept beside the database in the metadata
// folder, written with a checksum, replaced by rename without a sync; a missing, damaged or foreign file is
// read as empty. Not thread-safe; the store uses it on its actor.
namespace tessaril {

class IdentityMarkerMemo {
public:
    struct Key {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changedSeconds = 0;
        std::uint32_t changedNanoseconds = 0;
        bool operator==(const Key&) const = default;
    };

    // The marker remembered for the file, when its entry matches.
    const std::string* find(const Key& key) const;
    void remember(const Key& key, const std::string& marker);
    std::size_t size() const { return entries_.size(); }
    bool operator==(const IdentityMarkerMemo& other) const { return entries_ == other.entries_; }

    // Reads the file; an absent or damaged one gives an empty memo.
    static IdentityMarkerMemo load(const std::filesystem::path& file);
    // Writes the file under a temporary name and renames it into place; false when that failed (the
    // memo then only costs reads next time).
    bool save(const std::filesystem::path& file) const;

    static constexpr std::size_t kLongestMarker = 255;

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    std::unordered_map<Key, std::string, KeyHash> entries_;
};

}  // namespace tessaril

#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A depth-first walk of one folder tree through directory descriptors: no symbolic link is ever followed
// (the root and every folder are opened with O_NOFOLLOW relative to their parent), entries come in the
// file system's order, each folder before its contents. Hidden entries (names beginning with ".") can be
// skipped together with everything below them. Folders that cannot be opened are skipped silently.
// Not thread-safe; one walk per object. The walk can be paused between entries and resumed later.
namespace tessaril {

class FileTreeWalker {
public:
    enum class Type { regular, directory, symbolicLink, other };
    struct Entry {
        std::filesystem::path url;
        Type type = Type::other;
        std::string name() const { return url.filename().string(); }
    };

    // Opens the root; `valid()` tells whether the walk could start.
    FileTreeWalker(const std::filesystem::path& root, bool skipHidden);
    ~FileTreeWalker();
    FileTreeWalker(const FileTreeWalker&) = delete;
    FileTreeWalker& operator=(const FileTreeWalker&) = delete;

    bool valid() const { return !stack_.empty() || started_; }
    // The next entry, or nothing at the end. A folder returned is descended into on the next call unless
    // skipDescendants() is called first.
    std::optional<Entry> next();
    void skipDescendants() { pendingDescend_.reset(); }

private:
    struct Level {
        DIR* directory;
        std::filesystem::path path;
    };
    std::vector<Level> stack_;
    std::optional<std::filesystem::path> pendingDescend_;
    bool skipHidden_;
    bool started_ = false;
};

}  // namespace tessaril

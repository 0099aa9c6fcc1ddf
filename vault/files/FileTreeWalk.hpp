#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A depth-first walk of one folder tree through directory descriptors: no symbolic link is ever followed
// (the root and every folder are opened with O_NOFOLLOW relative to their parent), entries come in the
// file system's order, each folder before its contents. Hidden entries (names beginning with ".") can be
// skipped together with everything below them. Folders that cannot be opened are skipped silently.
// The kind of each entry is read before it is returned (from the listing, and by a status call for every
// folder and every entry the listing leaves untyped); an entry whose status cannot be read either ends the
// walk with that error or is skipped, as the caller chooses. An entry gone in between is skipped.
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
    // An entry seen in place, without a path object: `path` is the root's path, "/" and the path below the
    // root, followed by a NUL (so `path.data()` can be handed to system calls); it and `name` stay valid
    // until the next call. `folder` is the descriptor of the entry's folder,
    // for calls relative to it (`fstatat(folder, name, …)`).
    struct EntryView {
        std::string_view path;
        std::size_t relativeStart = 0;  // where the path below the root begins in `path`
        const char* name = nullptr;     // the entry's name, NUL-terminated (the end of `path`)
        Type type = Type::other;
        int folder = -1;
        std::string_view relativePath() const { return path.substr(relativeStart); }
    };

    enum class Unreadable {
        skip,  // left out silently; skippedUnreadable() tells it happened
        fail,  // next() and nextView() throw std::filesystem::filesystem_error, and the walk ends
    };

    // Opens the root; `valid()` tells whether the walk could start.
    FileTreeWalker(const std::filesystem::path& root, bool skipHidden, Unreadable unreadable = Unreadable::skip);
    ~FileTreeWalker();
    FileTreeWalker(const FileTreeWalker&) = delete;
    FileTreeWalker& operator=(const FileTreeWalker&) = delete;

    bool valid() const { return !stack_.empty() || started_; }
    // The next entry, or nothing at the end. A folder returned is descended into on the next call unless
    // skipDescendants() is called first.
    std::optional<Entry> next();
    // The same walk step as next(), the entry seen in place (no allocation once the path buffer has grown).
    std::optional<EntryView> nextView();
    void skipDescendants() { descendPending_ = false; }
    // Whether an entry was left out because its status could not be read (Unreadable::skip).
    bool skippedUnreadable() const { return skippedUnreadable_; }

private:
    struct Level {
        DIR* directory;
        std::size_t pathLength;  // the folder's path is path_'s first pathLength characters
    };
    std::vector<Level> stack_;
    std::string path_;            // the path of the last entry returned
    std::size_t rootLength_ = 0;  // the root's own path length in path_
    std::size_t nameStart_ = 0;   // where the last entry's name begins in path_
    bool descendPending_ = false;
    bool skipHidden_;
    Unreadable unreadable_;
    bool skippedUnreadable_ = false;
    bool started_ = false;
};

}  // namespace tessaril

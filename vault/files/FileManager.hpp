#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The file operations of the vault store, behind one interface so that tests can inject failures.
// Every operation of the store that touches the file tree goes through the store's FileManager.
// Thread-safe (stateless); errors are std::filesystem::filesystem_error / std::system_error.
namespace tessaril {

class FileManager {
public:
    virtual ~FileManager() = default;

    // The process-wide default (plain POSIX file operations).
    static std::shared_ptr<FileManager> defaultManager();

    // Creates the folder and any missing parents; an existing folder is not an error. Throws on failure
    // (also when a non-folder stands at the path).
    virtual void createDirectory(const std::filesystem::path& path);
    // True when something (not following a final symbolic link) exists at the path.
    virtual bool fileExists(const std::filesystem::path& path);
    // Reads a whole regular file (at most `limit` bytes, else throws std::system_error EFBIG).
    virtual std::string contentsOfFile(const std::filesystem::path& path, std::uintmax_t limit = 64u << 20);
    // Writes a file atomically (temporary file in the same folder, flushed, renamed).
    virtual void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);
    // Removes a file, or a folder with everything in it (a symbolic link itself, never its target).
    virtual void removeItem(const std::filesystem::path& path);
    // Replaces the item at `original` with the item at `replacement`, which is consumed (rename).
    virtual void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement);
    // Creates one folder whose parent exists (no intermediates); throws when it exists or cannot be made.
    virtual void createSingleDirectory(const std::filesystem::path& path);
    // Copies a regular file or a folder tree to a path that must not exist (our own copier: no overwrite,
    // modes, times and extended attributes kept; symbolic links and special files refused).
    virtual void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);
    // Copies one regular file with progress (bytes copied so far, after every chunk).
    virtual void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::function<void(std::int64_t)>& progress);
    // Moves a file or folder to a path that must not exist (rename without replacement).
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);
    // The entries of one folder, hidden ones included, by full path. Throws when the folder cannot be listed,
    // also when the listing breaks off part-way (nothing of a broken listing is returned).
    virtual std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& folder);
    // Visits every entry below `folder` at every depth, hidden entries included, without following symbolic
    // links. Unreadable folders are skipped. The visitor returns false to stop the walk.
    virtual void enumerate(const std::filesystem::path& folder,
                           const std::function<bool(const std::filesystem::directory_entry&)>& visit);
};

}  // namespace tessaril

#pragma once

// Small POSIX file helpers of the backup engine: a descriptor that closes itself, exact reads and complete
// writes, and errno turned into std::system_error carrying the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaril::backup {

[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path, int error = -1);

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes quietly (errors ignored).
    void reset();

private:
    int fd_ = -1;
};

// Opens a regular file for reading, refusing a symbolic link as the last component and anything else that
// is not a regular file (EINVAL).
FileDescriptor openForReading(const std::filesystem::path& path);
// Creates a new file (O_EXCL, O_NOFOLLOW) for writing with the given mode.
FileDescriptor createExclusive(const std::filesystem::path& path, int mode = 0600);

// Reads up to `count` bytes, repeating short reads; returns the number read (less only at the end).
std::size_t readUpTo(int fd, void* buffer, std::size_t count, const std::filesystem::path& path);
void writeAll(int fd, const void* buffer, std::size_t count, const std::filesystem::path& path);
// fsync, then close; errors are thrown.
void syncAndClose(FileDescriptor& fd, const std::filesystem::path& path);
// fsync of the folder, errors ignored.
void syncFolderQuietly(const std::filesystem::path& folder);
// rename(2) over any existing file.
void moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to);
void removeQuietly(const std::filesystem::path& path);

// Reads a whole small file (O_NOFOLLOW), refusing one larger than `limit` bytes.
std::string readSmallFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace tessaril::backup

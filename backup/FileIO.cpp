/*
 * Wraps POSIX file calls so that a failure becomes a filesystem_error naming the path, except in
 * the quiet helpers, which drop errors. Opened files travel as FileDescriptor owners, so an
 * exception on the way still closes them. To replace a file durably, a caller creates a new one,
 * writes it, syncs and closes it, renames it over the target and then syncs the folder.
 */
#include "backup/FileIO.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaril::backup {

void throwErrno(const std::string& what, const std::filesystem::path& path, int error) {
    // A negative `error` means errno is taken; callers pass a code such as EINVAL when their own
    // check failed and errno says nothing.
    const int code = error >= 0 ? error : errno;
    throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileDescriptor openForReading(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a pipe put where a file belongs would wait for a writer that never comes.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("open", path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("stat", path);
    // The type is checked on the open descriptor, so swapping the path afterwards cannot change
    // what was checked.
    if (!S_ISREG(info.st_mode)) throwErrno("open", path, EINVAL);
    return fd;
}

FileDescriptor createExclusive(const std::filesystem::path& path, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throwErrno("create", path);
    return FileDescriptor(fd);
}

std::size_t readUpTo(int fd, void* buffer, std::size_t count, const std::filesystem::path& path) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = ::read(fd, bytes + total, count - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("read", path);
        }
        // Zero means end of file: with count 10 and reads of 4, 4 and 0 the result is 8, which is
        // no error here.
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

void writeAll(int fd, const void* buffer, std::size_t count, const std::filesystem::path& path) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0) {
            if (errno == EINTR) continue;
            throwErrno("write", path);
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

void syncAndClose(FileDescriptor& fd, const std::filesystem::path& path) {
    if (::fsync(fd.get()) != 0) throwErrno("fsync", path);
    // Ownership is given up before close, so a failing close is not repeated by the destructor on
    // a number that may already be reused. If fsync throws, the descriptor is still owned and
    // closes later.
    const int raw = fd.release();
    if (::close(raw) != 0) throwErrno("close", path);
}

void syncFolderQuietly(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("rename", to);
}

void removeQuietly(const std::filesystem::path& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

std::string readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    FileDescriptor fd = openForReading(path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("stat", path);
    if (!S_ISREG(info.st_mode)) throwErrno("read", path, EINVAL);
    if (static_cast<std::uint64_t>(info.st_size) > limit) throwErrno("read", path, EFBIG);
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const std::size_t got = readUpTo(fd.get(), text.data(), text.size(), path);
    // The file may have shrunk since fstat: 10 bytes announced but 6 read leaves a text of 6.
    text.resize(got);
    char extra;
    // One more byte shows that the file outgrew its announced size, which is refused even below
    // `limit`.
    if (readUpTo(fd.get(), &extra, 1, path) != 0) throwErrno("read", path, EFBIG);
    return text;
}

}  // namespace tessaril::backup

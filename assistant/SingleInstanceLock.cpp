/*
 * Ties an exclusive flock to the life of one open descriptor: acquire opens and locks the file,
 * the returned object owns the descriptor, and closing it gives the lock up. A descriptor of -1
 * marks an object that owns nothing, as a move leaves its source.
 */
#include "assistant/SingleInstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Paths.hpp"

namespace tessaril::assistant {

std::filesystem::path SingleInstanceLock::defaultPath() {
    return platform::runtimeDirectory() / "com.tessaril.app.lock";
}

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(const std::filesystem::path& path) {
    // The lock belongs to the open file description, so without O_CLOEXEC a program started by the
    // app could inherit it and keep it held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
    }
    return SingleInstanceLock(fd);
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaril::assistant

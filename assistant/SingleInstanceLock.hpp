#pragma once

#include <filesystem>
#include <optional>

// Keeps a second copy of the app from running for the same user: an exclusive advisory lock (flock)
// on a file in $XDG_RUNTIME_DIR. The lock is released when the object is destroyed or the process
// ends, however it ends, so a crash never leaves a stale lock behind. Not copyable; movable.
namespace tessaril::assistant {

class SingleInstanceLock {
public:
    // "$XDG_RUNTIME_DIR/com.tessaril.app.lock" (a private folder under the temporary folder when
    // XDG_RUNTIME_DIR is unset).
    static std::filesystem::path defaultPath();

    // Takes the lock without waiting; nullopt when another process holds it. Throws std::system_error
    // when the lock file cannot be opened at all.
    static std::optional<SingleInstanceLock> acquire(const std::filesystem::path& path = defaultPath());

    SingleInstanceLock(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    ~SingleInstanceLock();

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tessaril::assistant

#pragma once

// The lock a backup pass holds on its repository while it writes: `tlenc/metadata/pass.lock`, a small JSON
// file naming the writing process by its id, its start time (field 22 of /proc/<pid>/stat) and its boot
// (/proc/sys/kernel/random/boot_id). A process id alone is not enough: after a crash or a restart the id
// may belong to an unrelated process.
//
// Taking the lock when no pass of a live process holds it (the holder was killed, or the lock is missing)
// first removes the temporary containers such a pass leaves: "." + name + "." + UUID + ".tmp" files below
// `files/` and `metadata/`. They can never be completed, and a pass that died in the middle of sealing a
// large file would otherwise leave it in the repository for good. A lock held by a live process is left
// alone, with everything it is writing.
//
// Not thread-safe; one lock object per pass, on the pass's own thread.

#include <cstddef>
#include <filesystem>
#include <string>

namespace tessaril::backup {

inline constexpr const char* passLockRelativePath = "metadata/pass.lock";

class RepositoryPassLock {
public:
    explicit RepositoryPassLock(std::filesystem::path repository);
    ~RepositoryPassLock();
    RepositoryPassLock(const RepositoryPassLock&) = delete;
    RepositoryPassLock& operator=(const RepositoryPassLock&) = delete;

    // Whether this pass holds the lock (false while a live process of another pass does).
    bool held() const { return held_; }
    // How many temporary files of a dead pass were removed when the lock was taken.
    std::size_t removedTemporaryFiles() const { return removed_; }

    // The lock text naming this process.
    static std::string ownerText();
    // Whether a lock text names a process that still runs (in this boot, with the same start time).
    static bool ownerAlive(const std::string& text);

private:
    std::filesystem::path repository_;
    bool held_ = false;
    std::size_t removed_ = 0;
};

}  // namespace tessaril::backup

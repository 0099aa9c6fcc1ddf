/*
 * Copies files and folder trees through open descriptors and moves entries by renaming, with
 * copying as the fallback between file systems. A tree copy goes down recursively, handing regular
 * files to the single-file routine, which writes the data first and the metadata after it. Each
 * level opens its children relative to its own folder descriptors, while the full paths passed
 * alongside serve the error messages. Failures travel as exceptions, and a flag set once the top
 * target exists tells the outer call whether there is something to clean up.
 */
#include "vault/files/FileCopier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tessaril::file_copier {
namespace fs = std::filesystem;
namespace {

// Takes the error number as an argument, so callers read errno before unwinding closes descriptors
// and possibly changes it.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns one descriptor and closes it on scope exit, also during an exception. Copying is disabled
// because two owners would close the same number twice. A negative value is accepted, so callers
// can test the result of an open after wrapping it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Copies what it can and reports nothing: an attribute that cannot be read is skipped, and a list
// that cannot be read ends the step without failing the copy.
void copyExtendedAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(size));
    // The first call only asked for the size. If the list has grown since, this one fails and no
    // attributes are copied.
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (ssize_t offset = 0; offset < size;) {
        const char* name = names.data() + offset;
        // The list is a run of NUL-terminated names. For "user.a" and "user.bc" the size is 15 and
        // the offsets go 0, 7, 15, the extra 1 stepping over the terminator.
        offset += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length < 0) continue;
        // Attributes the target refuses (other namespaces, no support) are left behind.
        (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0);
    }
}

// The order matters: changing the owner can clear the set-user-ID and set-group-ID bits, so the
// mode is applied after it. It must run once the content is complete, because later writes would
// move the modification time.
void copyMetadata(int from, int to, const struct stat& info) {
    copyExtendedAttributes(from, to);
    if (::fchown(to, info.st_uid, info.st_gid) != 0) {
        // Ownership stays ours when we may not give it away.
    }
    (void)::fchmod(to, info.st_mode & 07777);
    // futimens expects the access time first and the modification time second.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::futimens(to, times);
}

// Starts with copy_file_range and changes to read and write if the kernel or file system cannot do
// it. Null offsets make both ways use the descriptors' own positions, so the change continues at
// the byte already reached.
void copyData(int from, int to, const fs::path& source, std::int64_t total,
              const std::function<void(std::int64_t)>& progress) {
    std::int64_t copied = 0;
    bool plain = false;
    std::vector<char> buffer;
    for (;;) {
        ssize_t moved;
        if (!plain) {
            moved = ::copy_file_range(from, nullptr, to, nullptr, chunkSize, 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(chunkSize);
            moved = ::read(from, buffer.data(), buffer.size());
            if (moved > 0) {
                // A write may take fewer bytes than asked, so the rest of the block is offered
                // again until it is all written.
                for (ssize_t written = 0; written < moved;) {
                    ssize_t step = ::write(to, buffer.data() + written, static_cast<std::size_t>(moved - written));
                    if (step < 0) {
                        if (errno == EINTR) continue;
                        fail("cannot write the copy", source, errno);
                    }
                    written += step;
                }
            }
        }
        if (moved < 0) {
            if (errno == EINTR) continue;
            fail("cannot copy the file", source, errno);
        }
        // Zero bytes means the end of the source, whatever size was reported at the start.
        if (moved == 0) break;
        copied += moved;
        if (progress) progress(copied);
    }
    (void)total;
}

void copyRegular(int fromDirectory, const char* fromName, const fs::path& source, int toDirectory, const char* toName,
                 const fs::path& target, const std::function<void(std::int64_t)>& progress, bool* created = nullptr) {
    Descriptor from(::openat(fromDirectory, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) fail("cannot open the file", source, errno);
    struct stat info {};
    if (::fstat(from.get(), &info) != 0) fail("cannot read the file", source, errno);
    // The type is checked on the opened descriptor, so it describes the very file that will be
    // read, even if the name was replaced meanwhile.
    if (!S_ISREG(info.st_mode)) fail("not a regular file", source, EINVAL);
    // Mode 0600 keeps the unfinished copy private to its owner; the source's mode is applied at
    // the end.
    Descriptor to(::openat(toDirectory, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) fail("cannot create the copy", target, errno);
    // Set only after the exclusive creation succeeded, so an entry that was there before is not
    // taken for ours.
    if (created) *created = true;
    try {
        copyData(from.get(), to.get(), source, info.st_size, progress);
        copyMetadata(from.get(), to.get(), info);
    } catch (...) {
        ::unlinkat(toDirectory, toName, 0);
        throw;
    }
}

// Recursive step for one entry. Nested calls pass no flag, because removing the top target takes
// their partial results along.
void copyTree(int fromDirectory, const char* fromName, const fs::path& source, int toDirectory, const char* toName,
              const fs::path& target, bool* created = nullptr) {
    struct stat info {};
    if (::fstatat(fromDirectory, fromName, &info, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot read", source, errno);
    if (S_ISLNK(info.st_mode)) fail("symbolic links are not copied", source, ELOOP);
    if (S_ISREG(info.st_mode)) {
        copyRegular(fromDirectory, fromName, source, toDirectory, toName, target, {}, created);
        return;
    }
    if (!S_ISDIR(info.st_mode)) fail("special files are not copied", source, EINVAL);

    Descriptor from(::openat(fromDirectory, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) fail("cannot open the folder", source, errno);
    // The new folder starts with owner access, so children can be created even if the source
    // folder is read-only.
    if (::mkdirat(toDirectory, toName, 0700) != 0) fail("cannot create the folder", target, errno);
    if (created) *created = true;
    Descriptor to(::openat(toDirectory, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) fail("cannot open the new folder", target, errno);

    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // the original stays open for the children.
    int listing = ::dup(from.get());
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0) ::close(listing);
        fail("cannot list the folder", source, errno);
    }
    // The names are collected and the stream closed before descending, so no listing stays open
    // during the recursion.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(directory);
    for (const auto& name : names) {
        copyTree(from.get(), name.c_str(), source / name, to.get(), name.c_str(), target / name);
    }
    // Done after the children, since creating them changes the folder's modification time and a
    // restrictive mode could block it.
    copyMetadata(from.get(), to.get(), info);
}

}  // namespace

void copyFile(const fs::path& from, const fs::path& to, const std::function<void(std::int64_t)>& progress) {
    copyRegular(AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to, progress);
}

void copyItem(const fs::path& from, const fs::path& to) {
    // The target is made with exclusive creation (O_EXCL, mkdir), so an entry that is already there, or that
    // another writer makes first, fails the copy; only a target this call made is removed after a failure.
    bool created = false;
    try {
        copyTree(AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to, &created);
    } catch (...) {
        if (created) {
            std::error_code ignored;
            fs::remove_all(to, ignored);
        }
        throw;
    }
}

void moveItem(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // errno is saved at once, because the calls below can overwrite it.
    int error = errno;
    if (error == EXDEV) {
        copyItem(from, to);
        std::error_code ignored;
        fs::remove_all(from, ignored);
        return;
    }
    if (error == EINVAL || error == ENOSYS) {
        // The file system has no RENAME_NOREPLACE: check, then rename (a narrow race remains).
        struct stat info {};
        // lstat does not follow links, so even a dangling symbolic link at the target counts as
        // existing.
        if (::lstat(to.c_str(), &info) == 0) fail("the target exists", to, EEXIST);
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        error = errno;
    }
    throw fs::filesystem_error("cannot move", from, to, std::error_code(error, std::generic_category()));
}

}  // namespace tessaril::file_copier

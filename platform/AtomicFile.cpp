/*
 * Replaces a file in one step by writing a temporary file beside it, flushing that and renaming it
 * over the target, with descriptors closed on every way out and failures thrown with their errno.
 */
#include "platform/AtomicFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessaril::platform {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // /a/b.txt the pattern is /a/.b.txt.tmp-XXXXXX, and mkostemp writes over the X's, hence the
    // mutable copy.
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) throwErrno("cannot create a temporary file beside " + path.string());
    const std::string temporary(name.data());
    try {
        // mkostemp creates the file for the owner only; fchmod then sets the exact mode, which the
        // umask does not reduce.
        if (::fchmod(file.get(), mode) != 0) throwErrno("cannot set the mode of " + temporary);
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("cannot write " + temporary);
            }
            // write may take fewer bytes than offered, so the loop continues from where it
            // stopped.
            written += static_cast<size_t>(n);
        }
        // Flushed before the rename, so that a crash cannot leave the target's name on data that
        // never reached the disk.
        if (::fsync(file.get()) != 0) throwErrno("cannot flush " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("cannot replace " + path.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, so a failure to open or flush the folder is not
    // reported.
    if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace tessaril::platform

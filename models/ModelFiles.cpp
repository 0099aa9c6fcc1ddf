/*
 * Hashes data with SHA-256, in memory, from a file or on a background thread, and creates,
 * inspects and removes folders without being led elsewhere by symbolic links. BackgroundSha256
 * gathers bytes on the caller's thread and hands full blocks through a bounded queue to one
 * worker; finish drains that queue before it reads the digest. The folder functions that take a
 * trusted root walk down from it one component at a time, each opened relative to its parent's
 * descriptor, so later changes to the path text's meaning don't redirect them. System failures
 * surface as std::system_error, and refused paths as ModelSourceError with unsafePath.
 */
#include "models/ModelFiles.hpp"
#include "platform/HexDigits.hpp"

#include "models/ModelSourceError.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolders.hpp"

#include <stdexcept>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessaril::models {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throwErrno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Sole owner of a descriptor, closed on destruction; -1 means it holds none. Declaring the move
// operations removes the copy operations, so two objects can't close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and then lose it.
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string hex(const unsigned char* digest, unsigned length) { return platform::sha256HexDigits(digest, length); }

// Good for one digest: feed it with update, then call finish once.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
        return hex(digest, length);
    }

private:
    EVP_MD_CTX* context_;
};

// Removes one entry of an open folder, and its contents first if it is a folder. An entry that is
// already gone counts as removed. Each level of recursion keeps its folder's descriptor open, so
// nesting depth costs descriptors.
void removeBelow(int parentFd, const std::string& name) {
    struct stat info {};
    // Looks at the entry itself, so a link to a folder is not seen as a folder and is unlinked
    // below, leaving its target untouched.
    if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throwErrno(errno, "cannot inspect " + name);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno(errno, "cannot remove " + name);
        return;
    }
    // If the folder is replaced by a link after the check above, O_NOFOLLOW makes this open fail
    // instead of entering the link's target.
    Fd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) throwErrno(errno, "cannot open " + name);
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // "folder" stays usable for removing the children.
    int listingFd = ::dup(folder.get());
    if (listingFd < 0) throwErrno(errno, "cannot open " + name);
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        throwErrno(errno, "cannot list " + name);
    }
    // Names are collected before anything is deleted, because changing a folder while reading it
    // may make entries appear or vanish from the listing.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    ::closedir(listing);
    for (const std::string& child : names) removeBelow(folder.get(), child);
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwErrno(errno, "cannot remove " + name);
}

}  // namespace

// Bytes are gathered into 4 MiB blocks; only whole blocks cross to the worker, so the producer and
// the worker meet once per block rather than once per network chunk.
struct BackgroundSha256::State {
    // 4u << 20 is 4,194,304 bytes. With at most 16 blocks waiting, the queue holds up to 64 MiB,
    // besides the block being filled, the one being hashed and the spares.
    static constexpr std::size_t blockSize = 4u << 20;
    static constexpr std::size_t maxPendingBlocks = 16;

    // Guards pending, spare and closing. The filling block belongs to the producer alone, and hash
    // belongs to the worker until it has been joined, so neither needs the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> pending;
    std::vector<std::vector<unsigned char>> spare;
    bool closing = false;
    std::vector<unsigned char> filling;
    Sha256 hash;
    std::thread worker;

    // Called on the producer's side only. Blocks while the queue is full, which slows a fast
    // producer to hashing speed. An empty block is never queued.
    void push() {
        if (filling.empty()) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return pending.size() < maxPendingBlocks; });
        pending.push_back(std::move(filling));
        // A spare block keeps its capacity, which saves a fresh allocation; without one, update
        // reserves the space when more bytes arrive.
        if (!spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        } else {
            filling = {};
        }
        filling.clear();
        lock.unlock();
        // The same condition variable serves both directions: the worker waits on it for data, the
        // producer for room.
        changed.notify_all();
    }
};

BackgroundSha256::BackgroundSha256() : state_(std::make_unique<State>()) {
    // The worker captures the heap-allocated State rather than this object, so State must stay
    // alive until the worker is joined.
    State* state = state_.get();
    state->filling.reserve(State::blockSize);
    state->worker = std::thread([state] {
        while (true) {
            std::vector<unsigned char> block;
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [state] { return state->closing || !state->pending.empty(); });
                // Closing alone doesn't end the loop: the worker leaves only once the queue is
                // empty too, so blocks queued before closing are still hashed.
                if (state->pending.empty()) return;
                block = std::move(state->pending.front());
                state->pending.pop_front();
            }
            // Room is announced before hashing starts, so a waiting producer can go on while this
            // block is processed.
            state->changed.notify_all();
            // Runs outside the lock. One worker taking blocks from the front keeps the bytes in
            // their original order, which the digest depends on.
            state->hash.update(block.data(), block.size());
            block.clear();
            std::lock_guard lock(state->mutex);
            if (state->spare.size() < 2) state->spare.push_back(std::move(block));
        }
    });
}

// Destroying a joinable std::thread ends the program, so a hash dropped before finish is completed
// here and its digest discarded.
BackgroundSha256::~BackgroundSha256() {
    if (state_->worker.joinable()) finish();
}

// Copies the input, so the caller may reuse its buffer on return. Starting empty, a 10 MiB call
// queues two 4 MiB blocks and leaves 2 MiB in the filling block. Calls must not overlap, as
// filling is not locked.
void BackgroundSha256::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        if (state_->filling.capacity() < State::blockSize) state_->filling.reserve(State::blockSize);
        const std::size_t take = std::min(size, State::blockSize - state_->filling.size());
        state_->filling.insert(state_->filling.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        // A full block must leave at once: if it stayed, "take" would be 0 on the next round and
        // the loop would not advance.
        if (state_->filling.size() == State::blockSize) state_->push();
    }
}

std::string BackgroundSha256::finish() {
    // The last, partly filled block has to be queued before closing is set, or the worker could
    // exit without it.
    state_->push();
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->changed.notify_all();
    // After the join no other thread touches hash, so it can be finalised without the lock.
    if (state_->worker.joinable()) state_->worker.join();
    return state_->hash.finish();
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

// Reads in chunks of at most 1 MiB, so memory use doesn't grow with the file. The stop token is
// looked at after each read that returned data; a requested stop ends the call with
// CancellationError and no digest.
std::string fileSHA256(const fs::path& file, std::stop_token stop) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno(errno, "cannot open " + file.string());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t chunkSize = 1048576;
    std::vector<unsigned char> buffer(chunkSize);
    Sha256 hash;
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it returned data; trying again loses nothing.
            if (errno == EINTR) continue;
            throwErrno(errno, "cannot read " + file.string());
        }
        if (n == 0) break;
        if (stop.stop_requested()) throw CancellationError();
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return hash.finish();
}

namespace {

// The links a folder may be reached through are the ones the system set up on the way to the user's
// home: the home folder itself and every folder above it (a home moved by the administrator, or an
// image-based system's /home -> /var/home). These take the place of the fixed "/var" and "/tmp"
// system links of other platforms. A link anywhere else, and every link inside the home, is refused.
bool isSystemLink(const fs::path& path) {
    const fs::path home = fs::absolute(platform::homeDirectory()).lexically_normal();
    for (fs::path above = home; !above.empty(); above = above.parent_path()) {
        if (above == path) return true;
        // The parent of the root path is the root itself, so without this exit the loop would
        // never end.
        if (above == above.root_path()) break;
    }
    return false;
}

// Walks from the folder up to just below the root. A component that lstat can't find passes, which
// lets this run before the folder exists; callers run it again once it has been created.
void refuseLinkedComponents(const fs::path& folder) {
    for (fs::path current = folder; current != current.root_path() && !current.empty(); current = current.parent_path()) {
        if (isSystemLink(current)) continue;
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            throw ModelSourceError(ModelSourceError::Case::unsafePath);
        }
    }
}

// Makes the path absolute by text alone, resolving no links, and drops a trailing slash:
// "/a/b/../c/" becomes "/a/c/", whose filename is empty, and then "/a/c". The root "/" has no
// relative part and is left alone.
fs::path standardised(const fs::path& folder) {
    fs::path target = fs::absolute(folder).lexically_normal();
    if (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
    return target;
}

}  // namespace

// Creates the root if needed, then each folder below it down to the target. With root
// "/data/models", the target "/data/models/a/b" gives the relative path "a/b", while "/data/x"
// gives "../x" and is refused. A target equal to the root gives "." and only the root is ensured.
void ensureSafeDirectory(const fs::path& folder, const fs::path& trustedRoot) {
    const fs::path root = trustedRoot.lexically_normal();
    const fs::path target = folder.lexically_normal();
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty()) throw ModelSourceError(ModelSourceError::Case::unsafePath);
    for (const auto& component : relative) {
        if (component == "..") throw ModelSourceError(ModelSourceError::Case::unsafePath);
    }
    const fs::path absoluteRoot = standardised(root);
    // Checked before creation so that nothing is made through a refused link, and again afterwards
    // to catch a link that appeared in between.
    refuseLinkedComponents(absoluteRoot);
    std::error_code error;
    platform::makePrivateFolder(root, {}, error);
    if (error) throw std::system_error(error, "cannot create " + root.string());
    refuseLinkedComponents(absoluteRoot);
    // No O_NOFOLLOW here, since the root itself may be one of the accepted system links.
    Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) throwErrno(errno, "cannot open " + root.string());
    for (const auto& component : relative) {
        const std::string name = component.string();
        if (name == "." || name.empty()) continue;
        Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT) {
            // EEXIST means someone else created the entry in the meantime. That is accepted
            // because the open that follows still refuses links and anything that isn't a folder.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) throwErrno(errno, "cannot create " + name);
            next = Fd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.get() < 0) {
            // fstatat may overwrite errno, so the reason for the failed open is kept first. That
            // error alone doesn't tell a link from a plain file, hence the second look.
            const int code = errno;
            struct stat info {};
            if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                throw ModelSourceError(ModelSourceError::Case::unsafePath);
            }
            throwErrno(code, "cannot open " + name);
        }
        // Moving closes the parent's descriptor, so the walk holds at most two at a time.
        current = std::move(next);
    }
}

// Without a trusted root, the whole path is checked for links, both before and after creation.
void ensureSafeDirectory(const fs::path& folder) {
    const fs::path target = standardised(folder);
    refuseLinkedComponents(target);
    std::error_code error;
    platform::makePrivateFolder(target, {}, error);
    if (error) throw std::system_error(error, "cannot create " + target.string());
    refuseLinkedComponents(target);
}

bool isSymbolicLink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Takes a file, a link itself or an empty folder. Unlike the tree removals below, a missing path
// is an error here.
void removeItemThrowing(const fs::path& path) {
    if (::remove(path.c_str()) != 0) throwErrno(errno, "cannot remove " + path.string());
}

// Links in the parent path are followed; the last component and everything below it are not. A
// missing parent or target counts as done.
void removeTreeNoFollow(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    fs::path parent = normal.parent_path();
    // A bare name such as "models" has no parent part, so it is looked up in the current folder.
    if (parent.empty()) parent = ".";
    Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        if (errno == ENOENT) return;
        throwErrno(errno, "cannot open " + parent.string());
    }
    removeBelow(parentFd.get(), normal.filename().string());
}

// Removes a tree strictly below the root; the root itself and anything outside it are refused. A
// missing root or intermediate folder means there is nothing to remove.
void removeTreeBelow(const fs::path& target, const fs::path& trustedRoot) {
    const fs::path root = trustedRoot.lexically_normal();
    const fs::path relative = target.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == ".") throw ModelSourceError(ModelSourceError::Case::unsafePath);
    std::vector<std::string> components;
    for (const auto& component : relative) {
        if (component == ".." ) throw ModelSourceError(ModelSourceError::Case::unsafePath);
        if (!component.empty() && component != ".") components.push_back(component.string());
    }
    if (components.empty()) throw ModelSourceError(ModelSourceError::Case::unsafePath);
    Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        if (errno == ENOENT) return;
        throwErrno(errno, "cannot open " + root.string());
    }
    // Opens every component but the last, refusing links on the way. For "a/b/c" it enters "a" and
    // "b", and removeBelow then deletes "c" from "b"; if "c" is a link, only the link goes.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        Fd next(::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int code = errno;
            if (code == ENOENT) return;
            struct stat info {};
            if (::fstatat(current.get(), components[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                throw ModelSourceError(ModelSourceError::Case::unsafePath);
            }
            throwErrno(code, "cannot open " + components[i]);
        }
        current = std::move(next);
    }
    removeBelow(current.get(), components.back());
}

// stat follows links, so a link reports the size of the file it points to. A missing path or a
// dangling link gives -1, which no real size can equal, while an empty file gives 0.
std::int64_t fileSizeOrMinusOne(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace tessaril::models

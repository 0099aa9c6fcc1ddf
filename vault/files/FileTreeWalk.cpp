/*
 * Walks a folder tree with a stack of open directories and one shared path buffer instead of
 * recursion. Each step reads from the deepest open folder, closes the levels that are used up and
 * rewrites the end of the buffer. A returned folder is merely marked; the following step opens it,
 * which leaves the caller a moment to cancel the descent. Views point into the shared buffer,
 * which is why the next step invalidates them, while next() copies the path out.
 */
#include "vault/files/FileTreeWalk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaril {

FileTreeWalker::FileTreeWalker(const std::filesystem::path& root, bool skipHidden, Unreadable unreadable)
    : skipHidden_(skipHidden), unreadable_(unreadable) {
    // Any failure in the constructor leaves the stack empty and started_ false, so valid() answers
    // false and the first step returns nothing.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the DIR owns the descriptor and closedir closes both; an explicit close is due
    // just when fdopendir fails.
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return;
    }
    // Entries are "<root>/<name>" as `root / name` forms them: a root ending in "/" adds none.
    path_ = root.native();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    // With an empty prefix the entries of "/" become "/etc" and not "//etc". The relative part
    // starts at rootLength_ + 1, here 1, giving "etc"; for the root "/a" it starts at 3, so "/a/b"
    // gives "b".
    if (path_ == "/") path_.clear();
    rootLength_ = path_.size();
    path_.reserve(rootLength_ + 256);
    stack_.push_back({directory, rootLength_});
    started_ = true;
}

FileTreeWalker::~FileTreeWalker() {
    for (auto& level : stack_) ::closedir(level.directory);
}

std::optional<FileTreeWalker::Entry> FileTreeWalker::next() {
    auto view = nextView();
    if (!view) return std::nullopt;
    return Entry{std::filesystem::path(std::string(view->path)), view->type};
}

std::optional<FileTreeWalker::EntryView> FileTreeWalker::nextView() {
    if (descendPending_ && !stack_.empty()) {
        // path_ still holds the folder returned last.
        int fd = ::openat(::dirfd(stack_.back().directory), path_.c_str() + nameStart_,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* directory = ::fdopendir(fd)) {
                stack_.push_back({directory, path_.size()});
            } else {
                ::close(fd);
            }
        }
    }
    // Cleared whether or not the folder opened, so a failed descent is not tried again and the
    // walk goes on with the next sibling.
    descendPending_ = false;
    while (!stack_.empty()) {
        Level& level = stack_.back();
        dirent* entry = ::readdir(level.directory);
        if (!entry) {
            ::closedir(level.directory);
            stack_.pop_back();
            continue;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (skipHidden_ && name[0] == '.') continue;
        const int folder = ::dirfd(level.directory);
        Type type = Type::other;
        unsigned char kind = entry->d_type;
        // Cuts off whatever the last step left behind. Back at a root "/r" after "/r/a/x", the
        // buffer shrinks to "/r" before "/b" is added.
        path_.resize(level.pathLength);
        path_ += '/';
        nameStart_ = path_.size();
        path_ += name;
        // A folder is confirmed by its own status before it is listed and entered: a folder whose status
        // cannot be read (its parent grants no search) is not taken for a folder that exists and is readable.
        if (kind == DT_UNKNOWN || kind == DT_DIR) {
            struct stat info {};
            if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // Saved at once, because the closedir calls below may overwrite errno.
                const int code = errno;
                if (code == ENOENT) continue;  // gone since it was listed
                if (unreadable_ == Unreadable::fail) {
                    const std::filesystem::path failed(path_);
                    for (auto& open : stack_) ::closedir(open.directory);
                    // Emptying the stack keeps the destructor from closing the same directories
                    // twice and makes later calls return nothing.
                    stack_.clear();
                    throw std::filesystem::filesystem_error("cannot read the properties of the entry", failed,
                                                            std::error_code(code, std::generic_category()));
                }
                skippedUnreadable_ = true;
                continue;
            }
            // The fresh status overrides the listing: an entry listed as a folder that has since
            // become a file is returned as a file, and a kind not matched below ends as
            // Type::other.
            kind = DT_UNKNOWN;
            if (S_ISREG(info.st_mode)) kind = DT_REG;
            else if (S_ISDIR(info.st_mode)) kind = DT_DIR;
            else if (S_ISLNK(info.st_mode)) kind = DT_LNK;
        }
        if (kind == DT_REG) type = Type::regular;
        else if (kind == DT_DIR) type = Type::directory;
        else if (kind == DT_LNK) type = Type::symbolicLink;
        if (type == Type::directory) descendPending_ = true;
        const std::size_t relativeStart = rootLength_ + 1;
        return EntryView{path_, relativeStart, path_.c_str() + nameStart_, type, folder};
    }
    return std::nullopt;
}

}  // namespace tessaril

#include "vault/files/FileTreeWalk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaril {

FileTreeWalker::FileTreeWalker(const std::filesystem::path& root, bool skipHidden) : skipHidden_(skipHidden) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return;
    }
    stack_.push_back({directory, root});
    started_ = true;
}

FileTreeWalker::~FileTreeWalker() {
    for (auto& level : stack_) ::closedir(level.directory);
}

std::optional<FileTreeWalker::Entry> FileTreeWalker::next() {
    if (pendingDescend_ && !stack_.empty()) {
        const std::filesystem::path path = *pendingDescend_;
        pendingDescend_.reset();
        int fd = ::openat(::dirfd(stack_.back().directory), path.filename().c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* directory = ::fdopendir(fd)) {
                stack_.push_back({directory, path});
            } else {
                ::close(fd);
            }
        }
    }
    pendingDescend_.reset();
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
        Type type = Type::other;
        unsigned char kind = entry->d_type;
        if (kind == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(level.directory), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(info.st_mode)) kind = DT_REG;
            else if (S_ISDIR(info.st_mode)) kind = DT_DIR;
            else if (S_ISLNK(info.st_mode)) kind = DT_LNK;
        }
        if (kind == DT_REG) type = Type::regular;
        else if (kind == DT_DIR) type = Type::directory;
        else if (kind == DT_LNK) type = Type::symbolicLink;
        Entry result{level.path / name, type};
        if (type == Type::directory) pendingDescend_ = result.url;
        return result;
    }
    return std::nullopt;
}

}  // namespace tessaril

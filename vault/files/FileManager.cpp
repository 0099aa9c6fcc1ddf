/*
 * Works partly with std::filesystem and POSIX calls of its own and partly by handing over: folder
 * creation with parents and atomic writing go to the platform layer, copying and moving to
 * file_copier. Failures met here are collected as error codes and thrown as filesystem_error with
 * the path concerned, except in fileExists and enumerate, which answer without throwing for them.
 * No call leaves state behind for a later one, so the methods need no order among themselves.
 */
#include "vault/files/FileManager.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/AtomicFile.hpp"
#include "platform/PrivateFolders.hpp"
#include "vault/files/FileCopier.hpp"

#include <sys/stat.h>

namespace tessaril {

std::shared_ptr<FileManager> FileManager::defaultManager() {
    // A function-local static is initialised once even when several threads arrive together, and
    // every caller then shares that instance.
    static const std::shared_ptr<FileManager> manager = std::make_shared<FileManager>();
    return manager;
}

// The vault's folders and files hold the user's documents and their text: folders it creates are private to
// the owner (0700) and files it writes are 0600, whatever the umask.
using platform::privateFileMode;
using platform::privateFolderMode;

void FileManager::createDirectory(const std::filesystem::path& path) {
    std::error_code error;
    if (!platform::makePrivateFolder(path, {}, error)) {
        // A non-folder in the way reaches the caller as file_exists, so a handler has to test for
        // that code and not for not_a_directory.
        if (error == std::errc::not_a_directory) error = std::make_error_code(std::errc::file_exists);
        throw std::filesystem::filesystem_error("cannot create the folder", path, error);
    }
}

bool FileManager::fileExists(const std::filesystem::path& path) {
    std::error_code error;
    // The status is that of the link itself, so a dangling symbolic link counts as existing. The
    // error code is dropped: an entry whose status cannot be read has an unknown type, and
    // exists() answers false for it.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string FileManager::contentsOfFile(const std::filesystem::path& path, std::uintmax_t limit) {
    std::error_code error;
    // The size is compared before anything is read, so an oversized file is refused without
    // allocating for it. The limit is inclusive: with the default of 64u << 20, a file of 67108864
    // bytes passes and one byte more throws.
    auto size = std::filesystem::file_size(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot read the file", path, error);
    if (size > limit) {
        throw std::filesystem::filesystem_error("the file is too large", path,
                                                std::make_error_code(std::errc::file_too_large));
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        // Falls back to EIO when errno is zero, because an error code of zero would read as
        // success inside the exception.
        throw std::filesystem::filesystem_error("cannot read the file", path,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        throw std::filesystem::filesystem_error("cannot read the file", path, std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

void FileManager::writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    platform::writeFileAtomically(path, bytes, privateFileMode);
}

void FileManager::removeItem(const std::filesystem::path& path) {
    std::error_code error;
    // remove_all reports a missing path as nothing removed and not as an error, so removing an
    // absent item succeeds.
    std::filesystem::remove_all(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot remove", path, error);
}

std::vector<std::filesystem::path> FileManager::contentsOfDirectory(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(folder, error);
    // The error is tested before the iterator because a failed step also moves the iterator to its
    // end. The check after the loop therefore covers a folder that did not open as well as a
    // listing that broke off.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(it->path());
    if (error) throw std::filesystem::filesystem_error("cannot list", folder, error);
    return entries;
}

void FileManager::replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement) {
    std::error_code error;
    // rename takes the source first, the reverse of this method's parameters. Both paths must lie
    // on one file system, otherwise it fails and `original` stays as it was.
    std::filesystem::rename(replacement, original, error);
    if (error) throw std::filesystem::filesystem_error("cannot replace", original, replacement, error);
}

void FileManager::createSingleDirectory(const std::filesystem::path& path) {
    // A plain mkdir fails with EEXIST when the name is taken, even by a folder. createFreeFolder
    // in the folder operations depends on that to notice a name claimed since it looked.
    if (::mkdir(path.c_str(), privateFolderMode) != 0) {
        throw std::filesystem::filesystem_error("cannot create the folder", path,
                                                std::error_code(errno, std::generic_category()));
    }
}

void FileManager::copyItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    file_copier::copyItem(from, to);
}

void FileManager::copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::function<void(std::int64_t)>& progress) {
    file_copier::copyFile(from, to, progress);
}

void FileManager::moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    file_copier::moveItem(from, to);
}

void FileManager::enumerate(const std::filesystem::path& folder,
                            const std::function<bool(const std::filesystem::directory_entry&)>& visit) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    // A start folder that cannot be opened ends as an empty walk, where contentsOfDirectory would
    // throw; the visitor is not called and the caller gets no sign of it.
    if (error) return;
    // A step that fails ends the walk (the iterator is left at its end): the visitor sees what could be listed.
    for (auto end = std::filesystem::recursive_directory_iterator(); !error && it != end; it.increment(error))
        if (!visit(*it)) return;
}

}  // namespace tessaril

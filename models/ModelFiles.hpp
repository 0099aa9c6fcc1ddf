#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// File helpers of the model store: hashing, safe folder creation and removal that never follows
// symbolic links.
namespace tessaril::models {

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a byte stream computed on a thread of its own, so that hashing overlaps with the work
// that produces the bytes (a download). update() copies the bytes and returns at once unless more than
// 64 MiB wait to be hashed. Not thread-safe: one producer.
class BackgroundSha256 {
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal digest of everything given; the object is finished afterwards.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal SHA-256 of a plain file, read in 1 MiB chunks; a stop request between two
// chunks throws CancellationError. Throws std::system_error when the file cannot be read.
std::string fileSHA256(const std::filesystem::path& file, std::stop_token stop = {});

// Creates `folder` (and its missing parents) below `trustedRoot`, refusing symbolic links: every
// component from the trusted root down is opened without following links and created with mkdirat,
// so a link anywhere below the root ends with ModelSourceError(unsafePath). The trusted root and the
// folders above it are checked as the one-argument form checks them (the home folder and the folders
// above it may be links), before and after the root is created. A folder outside the root is
// unsafePath too. Other failures throw std::system_error.
void ensureSafeDirectory(const std::filesystem::path& folder, const std::filesystem::path& trustedRoot);

// Creates `folder` with its missing parents after checking every existing component of its absolute
// path, from the folder up to "/", without following links: a symbolic link anywhere ends with
// ModelSourceError(unsafePath). The home folder and the folders above it are let through as the
// system's own links (a linked /home, a home the administrator moved). The check runs again
// after creating, so a link planted meanwhile is refused too. Other failures throw std::system_error.
void ensureSafeDirectory(const std::filesystem::path& folder);

// True when the path itself is a symbolic link (not followed).
bool isSymbolicLink(const std::filesystem::path& path);

// Removes a file or an empty folder; throws std::system_error.
void removeItemThrowing(const std::filesystem::path& path);

// Removes a file, a symbolic link (the link only) or a whole folder tree without ever following a
// symbolic link inside it. A missing path is not an error. Throws std::system_error.
void removeTreeNoFollow(const std::filesystem::path& path);

// Removes `target` (a folder tree, a file or a link) below `trustedRoot` without following any symbolic
// link: the folders from the root down to the target's parent are opened with O_NOFOLLOW (a link
// among them is ModelSourceError(unsafePath)), a link at the target is removed as a link, and links
// inside the tree are removed, never entered. A missing target is not an error.
void removeTreeBelow(const std::filesystem::path& target, const std::filesystem::path& trustedRoot);

// Size of a file (following links) or -1 when it cannot be read.
std::int64_t fileSizeOrMinusOne(const std::filesystem::path& path);

}  // namespace tessaril::models

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

// The vault's own file copier. It never replaces anything: targets are created with O_EXCL (files) or
// mkdir (folders), and moves use renameat2 with RENAME_NOREPLACE. Copies keep permission bits,
// ownership where allowed, access and modification times and extended attributes (those the target
// accepts). Symbolic links and special files are refused (ELOOP / EINVAL). Errors are
// std::filesystem::filesystem_error carrying the errno.
namespace tessaril::file_copier {

// Bytes per step of a copy; progress is reported after each step.
inline constexpr std::size_t chunkSize = 1 << 20;

// Copies one regular file; `progress` (optional) receives the bytes copied so far after each chunk.
// A failed copy removes the partial target.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::function<void(std::int64_t)>& progress = {});
// Copies a regular file or a whole folder tree. A failed copy removes what it created.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames without replacing an existing target (EEXIST). Across file systems (EXDEV) it copies and
// then removes the source.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessaril::file_copier

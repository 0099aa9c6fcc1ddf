#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

// The SHA-256 fingerprint of a vault document, for change detection: a plain file hashes its bytes; a
// package folder (Pages, Numbers, Keynote bundles) hashes, in ascending path order, each regular file's
// path relative to the folder ("/sub/a.txt") immediately followed by its bytes. Files are streamed in
// chunks and opened without following symbolic links; a symbolic link anywhere fails the call with
// "permission denied" (links are never followed).
namespace tessaril::extraction {

// 64 lower-case hex digits. Throws std::system_error (EACCES for a symbolic link, or the OS error),
// platform::FileError (corrupt file) when a folder cannot be walked, platform::CancellationError when `stop`
// is requested between the files of a folder.
std::string fileSHA256Hex(const std::filesystem::path& path, const std::stop_token& stop = {});

}  // namespace tessaril::extraction

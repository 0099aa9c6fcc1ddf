#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the vault records about one file: its type by extension and the attributes read from disk.
namespace tessaril {

struct FileType {
    std::string uti;       // uniform type identifier ("com.adobe.pdf")
    std::string mimeType;  // preferred MIME type ("application/pdf"); empty when the type has none
};

// The type of a lower-case extension from the vault's own table of common document, image, audio,
// video, archive and code types; nothing for an extension it does not know.
std::optional<FileType> fileTypeForExtension(std::string_view lowerCaseExtension);

struct FileAttributes {
    std::int64_t sizeBytes = 0;
    std::optional<std::int64_t> createdAt;   // epoch ms (birth time), when the file system records it
    std::optional<std::int64_t> modifiedAt;  // epoch ms
    // The file itself, for telling names of one file (hard links) apart from distinct files.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t links = 1;
    // The status-change time, as the file system keeps it.
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;
};

// Reads the attributes of the file (following a final symbolic link); throws
// std::filesystem::filesystem_error when they cannot be read.
FileAttributes readFileAttributes(const std::filesystem::path& url);
// The same attributes of the entry `name` of the open folder `folder` (one call, no path walk); nothing
// when they cannot be read.
std::optional<FileAttributes> readFileAttributesAt(int folder, const char* name);

// Extension sets of item records (lower-case).
bool isNoteExtension(std::string_view extension);
bool isCaptureDateExtension(std::string_view extension);
bool isNoNativeDocumentExtension(std::string_view extension);

}  // namespace tessaril

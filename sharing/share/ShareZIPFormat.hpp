#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/sharing/ShareRecords.hpp"

// The byte format of a streamed package archive: stored entries, data descriptors, ZIP64 sizes and offsets
// everywhere, UTF-8 names; and its framing into HTTP/1.1 chunks. See SHARE_ZIP_FORMAT.md beside this file.
namespace tessaril::sharing {

using Bytes = std::string;

std::uint32_t crc32Update(std::uint32_t running, const void* bytes, std::size_t count);
inline constexpr std::uint32_t crc32Start = 0xFFFFFFFFu;
inline std::uint32_t crc32Final(std::uint32_t running) { return running ^ 0xFFFFFFFFu; }

Bytes zipLocalFileHeader(std::string_view name);
Bytes zipDataDescriptor(std::uint32_t crc, std::uint64_t size);
Bytes zipCentralDirectoryHeader(std::string_view name, std::uint32_t crc, std::uint64_t size, std::uint64_t offset);
Bytes zipEndRecords(std::uint64_t entries, std::uint64_t directorySize, std::uint64_t directoryOffset);
// The name budget of a download's preflight: after an entry's name was counted into `nameBytes`, the names
// must stay within 4 MiB, and within 8 MiB together with 90 bytes for each of the `preparedEntries` entries
// prepared before it (an allowance above the 74 fixed bytes of a central directory header).
bool zipNamesWithinLimits(std::size_t preparedEntries, std::size_t nameBytes);
// Whether the central directory buffer of `directoryBytes` takes one more header for a name of `nameLength`
// bytes, with the same 90-byte allowance, within 8 MiB.
bool zipDirectoryHasRoom(std::size_t directoryBytes, std::size_t nameLength);
// "<hex length>\r\n<payload>\r\n"; an empty payload gives nothing.
Bytes httpChunk(std::string_view payload);

struct ZIPEntry {
    const SharePackageNode* node;
    std::string path;
};
// Files, and folders without children, depth first in stored order; paths join names with "/".
std::vector<ZIPEntry> zipEntries(const std::vector<SharePackageNode>& roots);
// The entry name as given, or nothing when a piece is empty, ".", "..", holds "\", ":" or a control
// character, or the name reaches 65,536 bytes.
std::optional<std::string> zipEntryName(const std::string& path);

}  // namespace tessaril::sharing

/*
 * Writes the records of a stored, ZIP64 archive as little-endian byte strings, and decides which
 * tree nodes become entries and which names are fit for one. In archive order an entry takes a
 * local header, its bytes and a descriptor; after the last entry come the central headers and then
 * the end records. Nothing here keeps track of the position, so the caller passes in the sizes,
 * CRCs and offsets it has counted.
 */
#include "sharing/share/ShareZIPFormat.hpp"
#include "vault/sharing/ShareRequestScanning.hpp"

#include <array>
#include <cstdio>

namespace tessaril::sharing {
namespace {

constexpr std::size_t namesLimit = 4'194'304;
constexpr std::size_t directoryLimit = 8'388'608;
constexpr std::size_t directoryAllowance = 90;

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Writes the low 16 bits and drops the rest, so a larger value has to be refused or capped
// beforehand: zipEntryName bounds name lengths and zipEndRecords caps its counts.
void le16(Bytes& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void collect(const std::vector<SharePackageNode>& nodes, const std::string& parent, std::vector<ZIPEntry>& out) {
    for (const auto& node : nodes) {
        const std::string path = parent.empty() ? node.name : parent + "/" + node.name;
        // A folder with children gives no entry of its own and shows only in their paths: "a"
        // holding "b" yields "a/b". Each entry points into the caller's tree, which must outlive
        // the list.
        if (node.isDirectory && !node.children.empty()) collect(node.children, path, out);
        else out.push_back({&node, path});
    }
}


}  // namespace

// Takes and returns the value before the final inversion, so data may come in pieces of any size:
// start from crc32Start, pass each result back in, and apply crc32Final once at the end.
std::uint32_t crc32Update(std::uint32_t running, const void* bytes, std::size_t count) {
    const auto& table = crcTable();
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) running = table[(running ^ p[i]) & 0xFF] ^ (running >> 8);
    return running;
}

Bytes zipLocalFileHeader(std::string_view name) {
    Bytes out;
    le32(out, 0x04034b50);
    le16(out, 45);
    // Bit 3 says that CRC and sizes follow in a data descriptor, bit 11 that the name is UTF-8;
    // the central header repeats both.
    le16(out, 0x0808);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, 0);
    le32(out, 0xFFFFFFFF);
    le32(out, 0xFFFFFFFF);
    le16(out, name.size());
    le16(out, 20);
    out += name;
    le16(out, 0x0001);
    le16(out, 16);
    le64(out, 0);
    le64(out, 0);
    return out;
}

Bytes zipDataDescriptor(std::uint32_t crc, std::uint64_t size) {
    Bytes out;
    le32(out, 0x08074b50);
    le32(out, crc);
    le64(out, size);
    le64(out, size);
    return out;
}

Bytes zipCentralDirectoryHeader(std::string_view name, std::uint32_t crc, std::uint64_t size, std::uint64_t offset) {
    Bytes out;
    le32(out, 0x02014b50);
    le16(out, 45);
    le16(out, 45);
    le16(out, 0x0808);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, 0xFFFFFFFF);
    le32(out, 0xFFFFFFFF);
    le16(out, name.size());
    le16(out, 28);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, 0);
    le32(out, 0xFFFFFFFF);
    out += name;
    le16(out, 0x0001);
    le16(out, 24);
    le64(out, size);
    le64(out, size);
    le64(out, offset);
    return out;
}

Bytes zipEndRecords(std::uint64_t entries, std::uint64_t directorySize, std::uint64_t directoryOffset) {
    Bytes out;
    le32(out, 0x06064b50);
    le64(out, 44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, entries);
    le64(out, entries);
    le64(out, directorySize);
    le64(out, directoryOffset);
    le32(out, 0x07064b50);
    le32(out, 0);
    // The locator points at the ZIP64 end record, which begins right where the directory stops.
    le64(out, directoryOffset + directorySize);
    le32(out, 1);
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    // Capped, since le16 would wrap: 70,000 entries would read as 4,464. At 0xFFFF a reader takes
    // the count from the ZIP64 record.
    le16(out, entries > 0xFFFF ? 0xFFFF : entries);
    le16(out, entries > 0xFFFF ? 0xFFFF : entries);
    le32(out, 0xFFFFFFFF);
    le32(out, 0xFFFFFFFF);
    le16(out, 0);
    return out;
}

Bytes httpChunk(std::string_view payload) {
    // A chunk of length zero would end the HTTP body early.
    if (payload.empty()) return {};
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", payload.size());
    Bytes out(length);
    out += payload;
    out += "\r\n";
    return out;
}

std::vector<ZIPEntry> zipEntries(const std::vector<SharePackageNode>& roots) {
    std::vector<ZIPEntry> out;
    collect(roots, "", out);
    return out;
}

std::optional<std::string> zipEntryName(const std::string& path) {
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos ||
            piece.find(':') != std::string_view::npos || containsControlScalar(piece))
            return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (path.size() >= 65'536) return std::nullopt;
    return path;
}

bool zipNamesWithinLimits(std::size_t preparedEntries, std::size_t nameBytes) {
    // With the names at their full 4,194,304 bytes, 46,603 entries still fit: 90 times 46,603 is
    // 4,194,270, and one more passes the limit.
    return nameBytes <= namesLimit && directoryAllowance * preparedEntries + nameBytes <= directoryLimit;
}

bool zipDirectoryHasRoom(std::size_t directoryBytes, std::size_t nameLength) {
    return directoryBytes + nameLength + directoryAllowance <= directoryLimit;
}

}  // namespace tessaril::sharing

// The memo file, little-endian:
//   "TSLMEMO1" | entry count (u64) | entries | FNV-1a 64 of everything before it (u64)
//   entry: device (u64) | inode (u64) | change seconds (i64) | change nanoseconds (u32) | marker length (u8)
//          | marker bytes
#include "vault/files/IdentityMarkerMemo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace tessaril {
namespace {

constexpr std::string_view kMagic = "TSLMEMO1";
// The fixed part of an entry is 29 bytes: device, inode and seconds at offsets 0, 8 and 16,
// nanoseconds at 24, the length byte at 28. load() reads at these offsets and save() writes in
// this order, so all three change together.
constexpr std::size_t kEntryHeader = 8 + 8 + 8 + 4 + 1;
constexpr std::uintmax_t kLargestFile = 256u << 20;

std::uint64_t fnv1a(const char* data, std::size_t size) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) {
        // Without the cast, a byte of 0x80 or above could be sign-extended and flip the upper bits
        // of the hash too.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

template <class T>
void put(std::string& out, T value) {
    // Shifting the value, not copying its memory, puts the low byte first on any host: the u32
    // 0x01020304 is appended as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
}

// Reads sizeof(T) bytes without a bounds check, so the caller makes sure they are there.
template <class T>
T take(const char* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return static_cast<T>(value);
}

}  // namespace

std::size_t IdentityMarkerMemo::KeyHash::operator()(const Key& key) const {
    // The hash is never written to the file, so the mixing can change without making saved memos
    // unreadable.
    std::uint64_t hash = key.inode * 0x9e3779b97f4a7c15ull;
    hash ^= key.device + 0x632be59bd9b4e019ull + (hash << 6) + (hash >> 2);
    hash ^= static_cast<std::uint64_t>(key.changedSeconds) * 0xc2b2ae3d27d4eb4full + key.changedNanoseconds;
    return static_cast<std::size_t>(hash);
}

const std::string* IdentityMarkerMemo::find(const Key& key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

void IdentityMarkerMemo::remember(const Key& key, const std::string& marker) {
    // The length is saved in one byte and load() rejects a length of zero, so a marker outside 1
    // to 255 bytes must not get in.
    if (marker.empty() || marker.size() > kLongestMarker) return;
    entries_[key] = marker;
}

IdentityMarkerMemo IdentityMarkerMemo::load(const std::filesystem::path& file) {
    IdentityMarkerMemo memo;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // The smallest file is an empty memo of 24 bytes: magic, count and checksum.
    if (error || size > kLargestFile || size < kMagic.size() + 16) return memo;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return memo;
    const std::size_t body = bytes.size() - 8;
    if (bytes.compare(0, kMagic.size(), kMagic) != 0 || take<std::uint64_t>(bytes.data() + body) != fnv1a(bytes.data(), body))
        return memo;
    const std::uint64_t count = take<std::uint64_t>(bytes.data() + kMagic.size());
    std::size_t at = kMagic.size() + 8;
    // Dividing avoids the overflow that multiplying a huge count could cause, and bounds the
    // reserve below. With 84 bytes of entries, 84 / 29 gives 2, so a count of 3 is refused.
    if (count > (body - at) / kEntryHeader) return memo;
    memo.entries_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // The count check ignored marker bytes, so the space can still run out here; the entries
        // read so far are then dropped too.
        if (body - at < kEntryHeader) return {};
        Key key;
        key.device = take<std::uint64_t>(bytes.data() + at);
        key.inode = take<std::uint64_t>(bytes.data() + at + 8);
        key.changedSeconds = take<std::int64_t>(bytes.data() + at + 16);
        key.changedNanoseconds = take<std::uint32_t>(bytes.data() + at + 24);
        const std::size_t length = static_cast<unsigned char>(bytes[at + 28]);
        at += kEntryHeader;
        if (length == 0 || body - at < length) return {};
        memo.entries_.emplace(key, bytes.substr(at, length));
        at += length;
    }
    // Bytes left between the last entry and the checksum mean that the count is wrong.
    if (at != body) return {};
    return memo;
}

bool IdentityMarkerMemo::save(const std::filesystem::path& file) const {
    std::string out(kMagic);
    put<std::uint64_t>(out, entries_.size());
    for (const auto& [key, marker] : entries_) {
        put<std::uint64_t>(out, key.device);
        put<std::uint64_t>(out, key.inode);
        put<std::int64_t>(out, key.changedSeconds);
        put<std::uint32_t>(out, key.changedNanoseconds);
        put<std::uint8_t>(out, static_cast<std::uint8_t>(marker.size()));
        out += marker;
    }
    put<std::uint64_t>(out, fnv1a(out.data(), out.size()));
    const std::filesystem::path temporary = file.string() + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(descriptor, out.data() + written, out.size() - written);
        // A short write continues from where it stopped; an error leaves the total short, which
        // the check below turns into a failure.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(descriptor);
    if (written != out.size() || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace tessaril

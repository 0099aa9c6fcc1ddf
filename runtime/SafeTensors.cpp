/*
 * Reads safetensors weight files into memory and hands out views of the named tensors inside them.
 * `WeightStore::openFolder` decides which files make up the model; `SafeTensorsFile::open` copies
 * each into a memory region of its own, makes it read-only and has `parseSafeTensors` check the
 * header and build the views. A view points straight into that region and owns nothing, so it is
 * valid only while its file object lives. Floating-point tensors are widened to 32-bit floats by
 * `TensorView::readFloats`, and unusable files surface as ModelFileError.
 */
#include "runtime/SafeTensors.hpp"

#include "runtime/RuntimeError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaril::runtime {

namespace fs = std::filesystem;
using nlohmann::json;

size_t dtypeSize(DType type) {
    switch (type) {
    case DType::F32: return 4;
    case DType::U32: return 4;
    case DType::F16: return 2;
    case DType::BF16: return 2;
    case DType::I64: return 8;
    case DType::I32: return 4;
    }
    // Reached only by a value that is no enumerator; there is no default label, so a compiler that
    // checks enum switches can point out a type added later without a size.
    return 0;
}

// Keep this in step with the types `TensorView::readFloats` converts.
bool isFloatingPoint(DType type) { return type == DType::F32 || type == DType::F16 || type == DType::BF16; }

const char* dtypeName(DType type) {
    switch (type) {
    case DType::F32: return "F32";
    case DType::U32: return "U32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::I64: return "I64";
    case DType::I32: return "I32";
    }
    return "?";
}

// Widens a half exactly: the sign moves from bit 15 to 31, the exponent changes bias from 15 to
// 127 and the 10 mantissa bits go to the top of the 23. 0x3c00 has exponent 15, which becomes 127
// with a zero mantissa: 1.0.
float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            exponent = 127 - 15 + 1;
            // Shifts until the leading one reaches bit 10, lowering the exponent each time. 0x0001
            // takes ten shifts, so the exponent falls from 113 to 103, giving 2^-24. The loop ends
            // because the mantissa is not zero here.
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            // Drops the leading one, which a normal float implies and does not store.
            mantissa &= 0x3ffu;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // A zero mantissa gives infinity; any other gives a NaN that keeps its payload bits.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&value, &bits, 4);
    return value;
}

// A bfloat16 is the upper 16 bits of a float, so appending 16 zero bits is exact.
float bfloat16ToFloat(uint16_t h) {
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

uint16_t floatToBfloat16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // A NaN is handled apart: its payload may lie wholly in the dropped low bits, and cutting them
    // would leave infinity. Setting bit 6 keeps the mantissa non-zero.
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
    // Rounds to nearest, ties to even, by adding just under half a unit, or exactly half when the
    // kept low bit is odd. The tie 0x3f808000 stays at 0x3f80, while 0x3f818000 goes up to 0x3f82.
    // A carry runs into the exponent, so the largest finite floats become infinity.
    const uint32_t rounding = 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

uint16_t floatToHalf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t absBits = bits & 0x7fffffffu;
    // Infinity stays infinity; a NaN becomes one quiet NaN with its sign, and its payload is
    // dropped.
    if (absBits >= 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0));
    // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to the
    // even side, which is infinity.
    if (absBits >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflow to infinity
    // The bound is 2^-14, the smallest normal half. Below 2^-25, half of the smallest subnormal,
    // the result is zero with the sign kept.
    if (absBits < 0x38800000u) {
        // Subnormal half or zero: round to nearest even.
        if (absBits < 0x33000000u) return sign;
        const uint32_t exponent = absBits >> 23;
        // Puts back the implied leading one, since a subnormal half has to store it.
        const uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
        // The shift leaves a count of units of 2^-24. For 2^-24 itself the exponent is 103, the
        // shift 23, and 0x800000 >> 23 gives 1.
        const uint32_t shift = 126 - exponent;  // 14..24
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        // Rounding 0x3ff up gives 0x400, which is already the pattern of the smallest normal half,
        // so the carry needs no case of its own.
        if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // Subtracting 112 << 23 changes the exponent's bias from 127 to 15. For 1.0, 0x3f800000
    // becomes 0x07800000, and the shift by 13 gives 0x3c00.
    uint32_t half = ((absBits - 0x38000000u) >> 13);
    const uint32_t remainder = absBits & 0x1fffu;
    // Ties go to the even neighbour. A carry out of the mantissa raises the exponent, as 0x3bff +
    // 1 = 0x3c00, and cannot reach infinity because such values returned above.
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
}

int64_t TensorView::elementCount() const {
    // Starting from 1 makes an empty shape, a scalar, count one element.
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

void TensorView::readFloats(int64_t first, int64_t count, float* out) const {
    const int64_t elements = elementCount();
    // Subtracting rather than adding `first + count` keeps the test from overflowing. Of 10
    // elements, reading 3 from index 8 is refused because only 2 remain.
    if (first < 0 || count < 0 || first > elements || count > elements - first)
        throw ModelFileError("tensor '" + name + "': read outside its elements");
    const std::byte* source = data + static_cast<size_t>(first) * dtypeSize(dtype);
    switch (dtype) {
    case DType::F32:
        std::memcpy(out, source, static_cast<size_t>(count) * 4);
        return;
    case DType::F16:
        for (int64_t i = 0; i < count; ++i) {
            uint16_t h;
            // The source may lie at any byte address, so each value is copied out instead of read
            // through a uint16_t pointer.
            std::memcpy(&h, source + 2 * i, 2);
            out[i] = halfToFloat(h);
        }
        return;
    case DType::BF16:
        for (int64_t i = 0; i < count; ++i) {
            uint16_t h;
            std::memcpy(&h, source + 2 * i, 2);
            out[i] = bfloat16ToFloat(h);
        }
        return;
    // Integer types fall out to the throw below, even when `count` is zero.
    case DType::U32:
    case DType::I64:
    case DType::I32:
        break;
    }
    throw ModelFileError("tensor '" + name + "' has dtype " + dtypeName(dtype) + ", expected a floating-point type");
}

std::vector<float> TensorView::toFloat() const {
    std::vector<float> values(static_cast<size_t>(elementCount()));
    readFloats(0, elementCount(), values.data());
    return values;
}

namespace {

// Marked noreturn so that callers can test, call this and go on using the value without an else
// branch.
[[noreturn]] void fail(const std::string& fileLabel, const std::string& what) {
    throw ModelFileError("weight file '" + fileLabel + "': " + what);
}

// The match is exact, including case; on false `out` is left as it was.
bool parseDType(const std::string& text, DType& out) {
    if (text == "F32") out = DType::F32;
    else if (text == "F16") out = DType::F16;
    else if (text == "BF16") out = DType::BF16;
    else if (text == "U32") out = DType::U32;
    else if (text == "I64") out = DType::I64;
    else if (text == "I32") out = DType::I32;
    else return false;
    return true;
}

uint64_t readUnsigned(const json& value, const std::string& fileLabel, const std::string& what) {
    if (!value.is_number_unsigned()) {
        // Accepts an integer that the JSON library holds as signed but is not negative. A number
        // written as 4.0 is floating point and is refused.
        if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
        fail(fileLabel, what + " is not a non-negative integer");
    }
    return value.get<uint64_t>();
}

}  // namespace

// Expects an 8-byte length, a JSON header of that many bytes, then the data that the offsets count
// from. The views returned point into `bytes`, so the caller must keep that memory for as long as
// it uses them.
std::vector<TensorView> parseSafeTensors(const std::byte* bytes, size_t size, const std::string& fileLabel,
                                         const SafeTensorsLimits& limits) {
    if (size < 8) fail(fileLabel, "too small to hold a header");
    uint64_t headerLength = 0;
    // Starts at the last byte because the length is little-endian, and gives the same result on a
    // machine of either byte order: 10 00 00 00 00 00 00 00 in hex reads as 16.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<uint8_t>(bytes[i]);
    if (headerLength > limits.maxHeaderBytes) fail(fileLabel, "header of " + std::to_string(headerLength) + " bytes exceeds the limit");
    // Two bytes is the shortest JSON object, `{}`. The length is compared with `size - 8`, which
    // cannot wrap after the first check, whereas adding 8 to an arbitrary length could.
    if (headerLength < 2 || headerLength > size - 8) fail(fileLabel, "header length does not fit the file");
    const char* headerBegin = reinterpret_cast<const char*>(bytes + 8);
    const char* headerEnd = headerBegin + headerLength;
    const std::byte* dataBegin = bytes + 8 + headerLength;
    const uint64_t dataSize = size - 8 - headerLength;

    // Duplicate member names are refused: a JSON object keeps only one of them, which would let two
    // readers of the same file see different tensors.
    bool duplicate = false;
    std::string duplicateName;
    std::set<std::string> seenNames;
    // Depth 1 picks the keys of the top-level object, the tensor names. Keys inside an entry, such
    // as "shape", lie deeper and pass without being recorded.
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const std::string& key = parsed.get_ref<const std::string&>();
            // The first repeat is only noted here and reported once the parse has ended.
            if (!seenNames.insert(key).second && !duplicate) {
                duplicate = true;
                duplicateName = key;
            }
            // The extra one leaves room for `__metadata__`. Throwing from the callback stops the
            // parse early, and the catch below lets it pass because it is not a json::exception.
            if (seenNames.size() > limits.maxTensors + 1) fail(fileLabel, "too many tensors");
        }
        return true;
    };
    json header;
    try {
        // The last two arguments ask for exceptions on bad input and refuse comments in the JSON.
        header = json::parse(headerBegin, headerEnd, callback, true, false);
    } catch (const json::exception& error) {
        fail(fileLabel, std::string("header is not valid JSON (") + error.what() + ")");
    }
    if (duplicate) fail(fileLabel, "tensor name '" + duplicateName + "' appears twice");
    if (!header.is_object()) fail(fileLabel, "header is not a JSON object");

    std::vector<TensorView> tensors;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    tensors.reserve(header.size());
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const json& entry = it.value();
        // This reserved key holds a map of strings, not a tensor, so it is checked and then
        // skipped.
        if (name == "__metadata__") {
            if (!entry.is_object()) fail(fileLabel, "__metadata__ is not an object");
            for (const auto& item : entry.items())
                if (!item.value().is_string()) fail(fileLabel, "__metadata__ value '" + item.key() + "' is not a string");
            continue;
        }
        if (name.empty()) fail(fileLabel, "a tensor has an empty name");
        if (!entry.is_object()) fail(fileLabel, "entry '" + name + "' is not an object");
        const auto dtypeIt = entry.find("dtype");
        const auto shapeIt = entry.find("shape");
        const auto offsetsIt = entry.find("data_offsets");
        if (dtypeIt == entry.end() || !dtypeIt->is_string()) fail(fileLabel, "tensor '" + name + "' has no dtype");
        if (shapeIt == entry.end() || !shapeIt->is_array()) fail(fileLabel, "tensor '" + name + "' has no shape");
        if (offsetsIt == entry.end() || !offsetsIt->is_array() || offsetsIt->size() != 2)
            fail(fileLabel, "tensor '" + name + "' has no data_offsets pair");
        TensorView view;
        view.name = name;
        if (!parseDType(dtypeIt->get<std::string>(), view.dtype))
            fail(fileLabel, "tensor '" + name + "' has unsupported dtype '" + dtypeIt->get<std::string>() + "'");
        if (shapeIt->size() > limits.maxDimensions) fail(fileLabel, "tensor '" + name + "' has too many dimensions");
        // The running product stays at or below `dataSize + 1` and a dimension below 2^63, so 128
        // bits cannot overflow. With 100 bytes of data, the shape [1000, 1000, 0] goes 101, 101, 0
        // and is rightly empty.
        unsigned __int128 elements = 1;
        for (const json& dimension : *shapeIt) {
            const uint64_t d = readUnsigned(dimension, fileLabel, "a dimension of '" + name + "'");
            if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(fileLabel, "tensor '" + name + "' is too large");
            // Saturate above the data size: such a tensor cannot fit unless a later dimension is zero.
            elements = std::min<unsigned __int128>(elements * d, static_cast<unsigned __int128>(dataSize) + 1);
            view.shape.push_back(static_cast<int64_t>(d));
        }
        const uint64_t begin = readUnsigned((*offsetsIt)[0], fileLabel, "an offset of '" + name + "'");
        const uint64_t end = readUnsigned((*offsetsIt)[1], fileLabel, "an offset of '" + name + "'");
        if (begin > end || end > dataSize) fail(fileLabel, "tensor '" + name + "' lies outside the data");
        const unsigned __int128 expectedBytes = elements * dtypeSize(view.dtype);
        // The size must match exactly: an F16 tensor of shape [3, 4] needs 24 bytes. A saturated
        // count is already more than the data holds, so it can never match.
        if (expectedBytes != end - begin)
            fail(fileLabel, "tensor '" + name + "' has " + std::to_string(end - begin) + " bytes, its shape needs another size");
        view.data = dataBegin + begin;
        view.byteSize = static_cast<size_t>(end - begin);
        // Empty tensors hold no bytes and so cannot overlap anything.
        if (end > begin) ranges.emplace_back(begin, end);
        tensors.push_back(std::move(view));
    }
    // Once sorted by start, comparing neighbours is enough. [0, 8) and [4, 12) are refused, while
    // [0, 8) and [8, 12) only touch and pass; gaps are accepted.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) fail(fileLabel, "two tensors overlap");
    }
    return tensors;
}

SafeTensorsFile::~SafeTensorsFile() {
    // The region is null when `open` failed before mapping one. Unmapping ends the life of every
    // view into this file.
    if (region_ != nullptr) munmap(region_, regionSize_);
}

namespace {

constexpr size_t hugePageBytes = size_t(2) << 20;

// Where in its buffer a file goes so that its data section (after the 8-byte length and the header)
// starts on a cache line: the weight rows then start on lines too, and no 64-byte load of a row
// straddles two. A length that cannot be right leaves the file at the start (the parser refuses it).
size_t leadBytes(int fd, size_t size) {
    uint8_t field[8];
    // `pread` takes its offset as an argument, so the descriptor's own position does not move.
    if (size < 8 || pread(fd, field, 8, 0) != 8) return 0;
    uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | field[i];
    if (headerLength > size - 8) return 0;
    // With a 100-byte header the data would start at 108, which is 44 past a line; a lead of 20
    // moves it to 128. The outer remainder turns 64 into 0 when it is already aligned.
    return (64 - (8 + headerLength) % 64) % 64;
}

// Anonymous memory of at least `bytes`: for a file of a few megabytes or more, starting on a 2 MB
// boundary and asking for 2 MB pages (a smaller one keeps small pages, so a tiny file costs no 2 MB
// page). Null when none can be had; `reserved` is set to the bytes mapped from the returned address.
std::byte* hugePageRegion(size_t bytes, size_t& reserved) {
    if (bytes < 2 * hugePageBytes) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
        reserved = (bytes + page - 1) / page * page;
        void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return raw == MAP_FAILED ? nullptr : static_cast<std::byte*>(raw);
    }
    reserved = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    // `mmap` promises only page alignment, so one extra 2 MB guarantees that a 2 MB boundary with
    // `reserved` bytes after it lies inside the mapping.
    const size_t slack = reserved + hugePageBytes;
    void* raw = mmap(nullptr, slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to the next boundary: a mapping at 0x7f0000300000 starts its region at
    // 0x7f0000400000, and the 1 MB before it is unmapped.
    const uintptr_t aligned = (address + hugePageBytes - 1) & ~uintptr_t{hugePageBytes - 1};
    // Give back the unaligned head and the tail past the region.
    if (aligned > address) munmap(raw, aligned - address);
    // After both trims exactly `reserved` bytes stay mapped from `aligned`, which is the pair the
    // file's destructor later unmaps.
    const uintptr_t end = address + slack, regionEnd = aligned + reserved;
    if (end > regionEnd) munmap(reinterpret_cast<void*>(regionEnd), end - regionEnd);
    // Without 2 MB pages (THP off) the region still works on small ones.
    madvise(reinterpret_cast<void*>(aligned), reserved, MADV_HUGEPAGE);
    return reinterpret_cast<std::byte*>(aligned);
}

// Reads bytes [0, size) of the file into `out`; an empty text when all were read, else what went
// wrong. A large file is read by a few threads at once, each a run of pieces: the time goes into
// the kernel's zeroing of fresh pages and its copy from the page cache, both of which a single
// thread does at a few GB/s.
std::string readWhole(int fd, std::byte* out, size_t size) {
    constexpr size_t piece = size_t(32) << 20;
    // Rounds up, so 70 MB makes three pieces, the last of 6 MB.
    const size_t pieces = (size + piece - 1) / piece;
    std::atomic<size_t> next{0};
    std::mutex errorMutex;
    std::string error;
    auto readPieces = [&] {
        // The shared counter gives each piece to one thread, so the threads write separate ranges
        // of `out` and need no lock for the data.
        for (size_t p = next.fetch_add(1); p < pieces; p = next.fetch_add(1)) {
            const size_t begin = p * piece, end = std::min(size, begin + piece);
            for (size_t done = begin; done < end;) {
                // May return fewer bytes than asked for, so the loop goes on from `done`. The
                // explicit offset lets all threads share one descriptor.
                const ssize_t got = pread(fd, out + done, end - done, static_cast<off_t>(done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    // Saved at once, because the calls that follow may change errno.
                    const int readError = errno;
                    std::lock_guard lock(errorMutex);
                    // Only the first failure is kept.
                    if (error.empty())
                        error = got < 0 ? std::string("cannot read: ") + std::strerror(readError)
                                        : "the file ended at byte " + std::to_string(done) + " while it was read, before its size of " +
                                              std::to_string(size);
                    // Pushes the counter to the end, so the other threads finish the piece in hand
                    // and take no more.
                    next.store(pieces);
                    return;
                }
                done += static_cast<size_t>(got);
            }
        }
    };
    // The calling thread reads too, so at most four work and a single piece starts no helper.
    // `size` must not be zero, or the subtraction would wrap around; `open` has already refused
    // files under 8 bytes.
    const size_t helpers = std::min<size_t>(pieces, 4) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t i = 0; i < helpers; ++i) threads.emplace_back(readPieces);
    } catch (const std::system_error&) {
        // Fewer threads only make the read slower.
    }
    readPieces();
    // The threads use this function's locals by reference, so they must end before it returns.
    // After the joins `error` can be read without the lock.
    for (std::thread& thread : threads) thread.join();
    return error;
}

}  // namespace

std::unique_ptr<SafeTensorsFile> SafeTensorsFile::open(const fs::path& path, const SafeTensorsLimits& limits) {
    const std::string label = path.filename().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(label, std::string("cannot open: ") + std::strerror(errno));
    // Closes the descriptor on every way out, throws included. The contents are copied into
    // memory, so nothing needs the descriptor afterwards.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) fail(label, "not a regular file");
    const size_t size = static_cast<size_t>(info.st_size);
    if (size < 8) fail(label, "too small to hold a header");

    // The file is read into memory of our own rather than mapped: a decoded token streams all of the
    // weights once, and over 4 KB pages of a file mapping every page costs a translation miss and
    // stops the core's prefetchers (a core then streams about a fifth less than over 2 MB pages).
    // The page cache may keep a copy of the file for a while; the kernel reclaims it when memory is short.
    const size_t lead = leadBytes(fd, size);
    std::unique_ptr<SafeTensorsFile> file(new SafeTensorsFile());
    file->path_ = path;
    // The file object owns the region from here on, so a throw in any later step unmaps it through
    // the destructor.
    file->region_ = hugePageRegion(lead + size, file->regionSize_);
    if (file->region_ == nullptr) fail(label, std::string("cannot allocate memory for it: ") + std::strerror(errno));
    // The file's byte 0 sits `lead` bytes into the region; the parser works from this address, not
    // from the region's start.
    std::byte* bytes = file->region_ + lead;
    if (const std::string error = readWhole(fd, bytes, size); !error.empty()) fail(label, error);
    // The weights are read in place for the model's life and never written.
    mprotect(file->region_, file->regionSize_, PROT_READ);
    file->tensors_ = parseSafeTensors(bytes, size, label, limits);
    return file;
}

namespace {

bool isContainedRelativeName(const std::string& name) {
    // A zero byte would end the name early once it is passed to the system as a C string.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    for (const auto& part : path) {
        const std::string text = part.string();
        // "part/a.safetensors" passes, while "../a.safetensors" does not. An empty part comes from
        // a trailing slash, which cannot name a file.
        if (text == ".." || text == "." || text.empty()) return false;
    }
    return true;
}

std::string readSmallFile(const fs::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelFileError("cannot read '" + path.filename().string() + "'");
    std::string text;
    char buffer[65536];
    // The last read usually comes up short and ends the loop, but `gcount` still tells how much
    // arrived, so it is appended first. Testing the limit after each chunk means at most one chunk
    // is held beyond it.
    while (in) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > limit) throw ModelFileError("'" + path.filename().string() + "' is too large");
    }
    return text;
}

}  // namespace

WeightStore WeightStore::openFolder(const fs::path& folder, const SafeTensorsLimits& limits) {
    std::vector<std::string> shardNames;
    const fs::path indexPath = folder / "model.safetensors.index.json";
    std::error_code error;
    // The overload with an error code does not throw; if the check itself fails, the index counts
    // as absent.
    if (fs::exists(indexPath, error)) {
        json index;
        try {
            index = json::parse(readSmallFile(indexPath, 64u * 1024 * 1024));
        } catch (const json::exception& parseError) {
            throw ModelFileError(std::string("model.safetensors.index.json is not valid JSON (") + parseError.what() + ")");
        }
        if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
            throw ModelFileError("model.safetensors.index.json has no weight_map object");
        // Only the file names are taken from the map, each once although many tensors name the
        // same shard. Where a tensor lies is read from the shards' own headers.
        for (const auto& item : index["weight_map"].items()) {
            if (!item.value().is_string()) throw ModelFileError("model.safetensors.index.json: entry '" + item.key() + "' is not a file name");
            const std::string shard = item.value().get<std::string>();
            if (!isContainedRelativeName(shard))
                throw ModelFileError("model.safetensors.index.json names a shard outside the model folder: '" + shard + "'");
            if (std::find(shardNames.begin(), shardNames.end(), shard) == shardNames.end()) shardNames.push_back(shard);
        }
        std::sort(shardNames.begin(), shardNames.end());
        if (shardNames.empty()) throw ModelFileError("model.safetensors.index.json names no shard");
    } else if (fs::is_regular_file(folder / "model.safetensors", error)) {
        shardNames.push_back("model.safetensors");
    } else {
        // `increment` with an error code reports a failure part-way through the listing without
        // throwing; the loop then ends and the check below turns it into a ModelFileError.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // ".safetensors" has 12 characters, so something must come before the suffix; names
            // starting with a dot are skipped.
            if (name.size() > 12 && name.ends_with(".safetensors") && name[0] != '.') shardNames.push_back(name);
        }
        if (error) throw ModelFileError("cannot list the model folder: " + error.message());
        std::sort(shardNames.begin(), shardNames.end());
        if (shardNames.empty()) throw ModelFileError("the model folder holds no .safetensors file");
    }

    WeightStore store;
    for (const std::string& shard : shardNames) {
        auto file = std::shared_ptr<SafeTensorsFile>(SafeTensorsFile::open(folder / shard, limits));
        for (const TensorView& tensor : file->tensors()) {
            // Stores the address of a view inside the file object. That object lives on the heap
            // and is kept by `files_`, so the address holds when the store is moved. A name found
            // in a second file is refused, since either copy could be meant.
            if (!store.byName_.emplace(tensor.name, &tensor).second)
                throw ModelFileError("tensor '" + tensor.name + "' is stored in more than one weight file");
        }
        store.files_.push_back(std::move(file));
    }
    return store;
}

// Returns null for a missing name, for optional tensors; `require` throws instead. Either result
// is valid only while the store's files live.
const TensorView* WeightStore::find(const std::string& name) const {
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

const TensorView& WeightStore::require(const std::string& name) const {
    const TensorView* view = find(name);
    if (view == nullptr) throw ModelFileError("the weights lack tensor '" + name + "'");
    return *view;
}

std::vector<std::string> WeightStore::names() const {
    std::vector<std::string> result;
    result.reserve(byName_.size());
    for (const auto& [name, view] : byName_) result.push_back(name);
    // Sorted so that the order does not depend on how the map stores its entries.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace tessaril::runtime

#include "backup/EncryptedContainer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <limits>
#include <nlohmann/json.hpp>

#include "backup/BinaryPropertyList.hpp"
#include "backup/FileIO.hpp"
#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::backup {

std::string DWEncryptedContainerError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    switch (case_) {
    case Case::unsupportedVersion:
        return L10n::fillPlaceholders(
            L10n::localizedTemplate("backup.unsupportedContainer", language, {std::to_string(version_)}),
            {std::to_string(version_)});
    case Case::invalidMasterKey: return L10n::localizedString("Master Key 必须是 32 字节。", language);
    case Case::invalidContainer: return L10n::localizedString("这不是有效的 .tlenc 文件。", language);
    case Case::authenticationFailed:
        return L10n::localizedString("加密文件认证失败，文件可能已损坏或被修改。", language);
    case Case::truncated: return L10n::localizedString("加密文件不完整。", language);
    case Case::finalRecordMissing: return L10n::localizedString("加密文件缺少认证终结记录。", language);
    case Case::digestMismatch: return L10n::localizedString("加密文件的整体摘要校验失败。", language);
    case Case::sizeMismatch: return L10n::localizedString("解密后的文件大小与认证记录不一致。", language);
    case Case::sourceChanged: return L10n::localizedString("文件在加密期间发生了变化，请稍后重试。", language);
    }
    return {};
}

namespace DWEncryptedContainer {

namespace {

using Error = DWEncryptedContainerError;
using Case = DWEncryptedContainerError::Case;

constexpr std::size_t recordHeaderLength = 13;
constexpr std::size_t finalPayloadLength = 48;

void putU32(std::uint8_t* to, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        to[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}
void putU64(std::uint8_t* to, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        to[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}
std::uint32_t getU32(const std::uint8_t* from) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | from[i];
    return value;
}
std::uint64_t getU64(const std::uint8_t* from) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | from[i];
    return value;
}

void requireKey(std::span<const std::uint8_t> key) {
    if (key.size() != 32) throw Error(Case::invalidMasterKey);
}

struct PublicHeader {
    std::string format;
    std::int64_t version = 0;
    std::string algorithm;
    std::string itemID;
    std::int64_t recordSize = 0;
};

std::string encodePublicHeader(const std::string& itemID, std::int64_t recordSize) {
    // nlohmann's object keeps its keys sorted and dump() without indent is compact.
    nlohmann::json header = {{"format", "TLENC"}, {"version", 1}, {"algorithm", "AES-256-GCM"},
                             {"itemID", itemID}, {"recordSize", recordSize}};
    return header.dump();
}

// Any JSON object with the five keys of the right types; other keys are ignored. Throws the decoder's
// error (nlohmann::json::exception) otherwise.
PublicHeader decodePublicHeader(std::span<const std::uint8_t> bytes) {
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    PublicHeader header;
    header.format = json.at("format").get<std::string>();
    if (!json.at("version").is_number_integer()) throw nlohmann::json::type_error::create(302, "version is not an integer", &json);
    header.version = json.at("version").get<std::int64_t>();
    header.algorithm = json.at("algorithm").get<std::string>();
    header.itemID = json.at("itemID").get<std::string>();
    if (!json.at("recordSize").is_number_integer())
        throw nlohmann::json::type_error::create(302, "recordSize is not an integer", &json);
    header.recordSize = json.at("recordSize").get<std::int64_t>();
    return header;
}

struct PrivateHeader {
    std::int64_t contentVersion = 0;
    std::string originalFileName;
    std::uint64_t originalSize = 0;
    Bytes fileKey;
    ~PrivateHeader() { secureWipe(fileKey.data(), fileKey.size()); }
};

Bytes encodePrivateHeader(std::int64_t contentVersion, const std::string& name, std::uint64_t size,
                          std::span<const std::uint8_t> fileKey) {
    plist::Value root = plist::Value::makeDictionary();
    root.set("contentVersion", plist::Value::makeInteger(contentVersion));
    root.set("originalFileName", plist::Value::makeString(name));
    root.set("originalSize", plist::Value::makeInteger(static_cast<__int128>(size)));
    root.set("fileKey", plist::Value::makeData(Bytes(fileKey.begin(), fileKey.end())));
    Bytes encoded = plist::encode(root);
    secureWipe(root.find("fileKey") ? const_cast<std::uint8_t*>(root.find("fileKey")->data.data()) : nullptr, 32);
    return encoded;
}

void decodePrivateHeader(std::span<const std::uint8_t> bytes, PrivateHeader& header) {
    plist::Limits limits;
    limits.maximumBytes = headerLengthLimit;
    plist::Value root = plist::decode(bytes, limits);
    struct Wipe {
        plist::Value& root;
        ~Wipe() {
            if (const plist::Value* key = root.find("fileKey"))
                secureWipe(const_cast<std::uint8_t*>(key->data.data()), key->data.size());
        }
    } wipe{root};
    if (root.kind != plist::Value::Kind::dictionary) throw plist::PropertyListError("private header is not a dictionary");
    const plist::Value* version = root.find("contentVersion");
    const plist::Value* name = root.find("originalFileName");
    const plist::Value* size = root.find("originalSize");
    const plist::Value* key = root.find("fileKey");
    if (!version || version->kind != plist::Value::Kind::integer || !name || name->kind != plist::Value::Kind::string ||
        !size || size->kind != plist::Value::Kind::integer || !key || key->kind != plist::Value::Kind::data)
        throw plist::PropertyListError("private header lacks a field");
    if (version->integer < std::numeric_limits<std::int64_t>::min() || version->integer > std::numeric_limits<std::int64_t>::max())
        throw plist::PropertyListError("contentVersion out of range");
    if (size->integer < 0 || size->integer > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        throw plist::PropertyListError("originalSize out of range");
    header.contentVersion = static_cast<std::int64_t>(version->integer);
    header.originalFileName = name->string;
    header.originalSize = static_cast<std::uint64_t>(size->integer);
    header.fileKey = key->data;
}

Bytes recordAAD(const Bytes& prefix, const std::uint8_t* recordHeader) {
    Bytes aad;
    aad.reserve(prefix.size() + recordHeaderLength);
    aad.insert(aad.end(), prefix.begin(), prefix.end());
    aad.insert(aad.end(), recordHeader, recordHeader + recordHeaderLength);
    return aad;
}

// Overlaps the two serial chores of a record stream with the calling thread's encryption or decryption:
// the SHA-256 of the plaintext (the slowest step: one digest over the whole file, which cannot be split)
// and the writes to the output file each run on a helper thread of their own, always in record order.
// Records travel through a few slots; the caller takes the next slot with acquire(), fills it, then hands
// it on with hashReady() and writeReady(). A slot comes back only when both its digest and its write are
// done. Without `threaded` every stage runs at once on the calling thread (small files: no thread start).
class RecordPipeline {
public:
    using Stage = std::function<void(std::size_t slot)>;

    RecordPipeline(std::size_t slots, bool threaded, Stage hash, Stage write)
        : slots_(slots), threaded_(threaded), hash_(std::move(hash)), write_(std::move(write)) {
        if (!threaded_) return;
        hasher_ = std::thread([this] { run(hash_, hashPosted_, hashDone_); });
        if (write_) writer_ = std::thread([this] { run(write_, writePosted_, writeDone_); });
    }
    ~RecordPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (hasher_.joinable()) hasher_.join();
        if (writer_.joinable()) writer_.join();
    }
    RecordPipeline(const RecordPipeline&) = delete;
    RecordPipeline& operator=(const RecordPipeline&) = delete;

    std::size_t slotCount() const { return threaded_ ? slots_ : 1; }

    // The slot for the next record, once its previous record is hashed and written.
    std::size_t acquire() {
        const std::uint64_t sequence = acquired_;
        const std::size_t count = slotCount();
        if (sequence >= count) {
            const std::uint64_t needed = sequence - count + 1;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return failure_ || (hashDone_ >= needed && writeDone_ >= needed); });
            if (failure_) std::rethrow_exception(failure_);
        }
        ++acquired_;
        return static_cast<std::size_t>(sequence % count);
    }
    void hashReady() { post(hash_, hashPosted_, hashDone_); }
    void writeReady() { post(write_, writePosted_, writeDone_); }

    // Waits until everything handed on is hashed and written; rethrows a helper's failure.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || (hashDone_ == hashPosted_ && writeDone_ == writePosted_); });
        if (failure_) std::rethrow_exception(failure_);
    }
    // After a failure of the calling thread: a helper that failed on an earlier record reports the error that
    // came first, so it wins. Returns that failure, if any, once the helpers are idle.
    std::exception_ptr earlierFailure() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || (hashDone_ == hashPosted_ && writeDone_ == writePosted_); });
        return failure_;
    }

private:
    void post(const Stage& stage, std::uint64_t& posted, std::uint64_t& done) {
        const std::size_t slot = static_cast<std::size_t>((acquired_ - 1) % slotCount());
        if (!threaded_ || !stage) {
            if (stage) stage(slot);
            std::lock_guard lock(mutex_);
            ++posted;
            ++done;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (failure_) std::rethrow_exception(failure_);
            ++posted;
        }
        changed_.notify_all();
    }
    void run(const Stage& stage, const std::uint64_t& posted, std::uint64_t& done) {
        for (;;) {
            std::uint64_t next = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || failure_ || posted > done; });
                if (stopping_ || failure_) return;
                next = done;
            }
            try {
                stage(static_cast<std::size_t>(next % slots_));
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex_);
                ++done;
            }
            changed_.notify_all();
        }
    }

    const std::size_t slots_;
    const bool threaded_;
    Stage hash_;
    Stage write_;
    std::uint64_t acquired_ = 0;  // calling thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t hashPosted_ = 0, hashDone_ = 0, writePosted_ = 0, writeDone_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::thread hasher_;
    std::thread writer_;
};

// A buffer whose bytes are not zeroed first: its pages are touched only by what is read or written into it.
struct RawBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t length = 0;
    std::uint8_t* reserve(std::size_t size) {
        if (capacity < size) {
            bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity = size;
        }
        return bytes.get();
    }
    std::uint8_t* data() const { return bytes.get(); }
};

// A plaintext buffer: whatever part of it was ever filled is wiped when it goes.
struct SecretBuffer : RawBuffer {
    std::size_t used = 0;
    void noteUse() { used = std::max(used, length); }
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { secureWipe(data(), used); }
};

// Starts the write-back of what was just written, so that the final fsync finds little left to do and the
// disk works while the next records are encrypted. A failure here is only a lost hint: fsync still decides.
void startWriteBack(int fd, std::uint64_t offset, std::size_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

constexpr std::size_t pipelineSlots = 3;

// Reads exactly n bytes or throws truncated.
void readExact(int fd, void* buffer, std::size_t count, const std::filesystem::path& path) {
    if (readUpTo(fd, buffer, count, path) != count) throw Error(Case::truncated);
}

struct TemporaryFile {
    std::filesystem::path path;
    FileDescriptor fd;
    bool keep = false;
    ~TemporaryFile() {
        fd.reset();
        if (!keep) removeQuietly(path);
    }
};

bool sameFileState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What the header part of open and readMetadata establishes.
struct OpenedHeaders {
    Bytes publicHeader;
    PublicHeader decoded;
    PrivateHeader privateHeader;
};

// Steps 4 to 9 of opening. `forMetadata` changes the version rule and decodes the public header before the
// private header is read.
void readHeaders(int fd, const std::filesystem::path& path, std::span<const std::uint8_t> masterKey, bool forMetadata,
                 OpenedHeaders& out) {
    std::uint8_t fixed[16];
    readExact(fd, fixed, 8, path);
    if (std::memcmp(fixed, magic, 8) != 0) throw Error(Case::invalidContainer);
    readExact(fd, fixed + 8, 8, path);
    const std::uint32_t publicLength = getU32(fixed + 8);
    const std::uint32_t sealedLength = getU32(fixed + 12);
    if (publicLength < 1 || publicLength > headerLengthLimit || sealedLength < sealedBoxOverhead ||
        sealedLength > headerLengthLimit)
        throw Error(Case::invalidContainer);
    out.publicHeader.resize(publicLength);
    readExact(fd, out.publicHeader.data(), publicLength, path);
    auto checkPublic = [&] {
        out.decoded = decodePublicHeader(out.publicHeader);
        if (out.decoded.format != "TLENC") throw Error(Case::invalidContainer);
        if (out.decoded.version != 1) {
            if (forMetadata) throw Error(Case::invalidContainer);
            throw Error::unsupportedVersion(out.decoded.version);
        }
        if (out.decoded.algorithm != "AES-256-GCM") throw Error(Case::invalidContainer);
    };
    if (forMetadata) checkPublic();
    Bytes sealed(sealedLength);
    readExact(fd, sealed.data(), sealedLength, path);
    if (!forMetadata) checkPublic();
    Bytes aad(magic, magic + 8);
    aad.insert(aad.end(), out.publicHeader.begin(), out.publicHeader.end());
    Bytes plain(sealedLength - sealedBoxOverhead);
    GcmCipher cipher(masterKey);
    if (!cipher.open(sealed, aad, plain.data())) {
        secureWipe(plain.data(), plain.size());
        throw Error(Case::authenticationFailed);
    }
    try {
        decodePrivateHeader(plain, out.privateHeader);
    } catch (...) {
        secureWipe(plain.data(), plain.size());
        throw;
    }
    secureWipe(plain.data(), plain.size());
    if (out.privateHeader.fileKey.size() != 32) throw Error(Case::invalidContainer);
    // The format carries the content version as an unsigned number in the record AAD.
    if (out.privateHeader.contentVersion < 0) throw Error(Case::invalidContainer);
}

}  // namespace

std::filesystem::path temporaryPath(const std::filesystem::path& finalPath) {
    return finalPath.parent_path() /
           ("." + finalPath.filename().string() + "." + platform::randomUUIDUppercase() + ".tmp");
}

DWEncryptedContainerResult seal(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const std::string& itemID, std::int64_t contentVersion,
                                std::span<const std::uint8_t> masterKey, std::int64_t recordSize) {
    requireKey(masterKey);
    if (recordSize < 1 || recordSize > 4'294'967'267LL) throw Error(Case::invalidContainer);
    if (contentVersion < 0) throw Error(Case::invalidContainer);

    FileDescriptor input = openForReading(source);
    struct stat before {};
    if (::fstat(input.get(), &before) != 0) throwErrno("stat", source);
    if (!S_ISREG(before.st_mode)) throwErrno("open", source, EINVAL);
    const std::uint64_t originalSize = static_cast<std::uint64_t>(before.st_size);

    const std::string publicHeader = encodePublicHeader(itemID, recordSize);
    Bytes fileKey(32);
    try {
        secureRandomBytes(fileKey.data(), fileKey.size());
    } catch (const RandomGeneratorError&) {
        throw Error(Case::invalidContainer);
    }
    struct WipeKey {
        Bytes& key;
        ~WipeKey() { secureWipe(key.data(), key.size()); }
    } wipeKey{fileKey};

    const std::string originalFileName = source.filename().string();
    Bytes privateHeader = encodePrivateHeader(contentVersion, originalFileName, originalSize, fileKey);
    Bytes headerAAD(magic, magic + 8);
    headerAAD.insert(headerAAD.end(), publicHeader.begin(), publicHeader.end());
    Bytes sealedPrivate;
    try {
        GcmCipher master(masterKey);
        sealedPrivate = master.seal(privateHeader, headerAAD);
    } catch (const RandomGeneratorError&) {
        secureWipe(privateHeader.data(), privateHeader.size());
        throw Error(Case::invalidContainer);
    }
    secureWipe(privateHeader.data(), privateHeader.size());
    if (publicHeader.size() > headerLengthLimit || sealedPrivate.size() > headerLengthLimit)
        throw Error(Case::invalidContainer);

    std::filesystem::create_directories(destination.parent_path());
    TemporaryFile temporary;
    temporary.path = temporaryPath(destination);
    temporary.fd = createExclusive(temporary.path);
    const int out = temporary.fd.get();

    std::uint8_t fixed[16];
    std::memcpy(fixed, magic, 8);
    putU32(fixed + 8, static_cast<std::uint32_t>(publicHeader.size()));
    putU32(fixed + 12, static_cast<std::uint32_t>(sealedPrivate.size()));
    writeAll(out, fixed, 16, temporary.path);
    writeAll(out, publicHeader.data(), publicHeader.size(), temporary.path);
    writeAll(out, sealedPrivate.data(), sealedPrivate.size(), temporary.path);

    Bytes prefix(publicHeader.begin(), publicHeader.end());
    prefix.resize(prefix.size() + 8);
    putU64(prefix.data() + publicHeader.size(), static_cast<std::uint64_t>(contentVersion));

    GcmCipher cipher(fileKey);
    Sha256 hash;
    const std::size_t chunk = static_cast<std::size_t>(recordSize);
    // Larger record sizes (never used by the app) are refused beyond 64 MiB so that memory stays bounded.
    if (chunk > (std::size_t{64} << 20)) throw Error(Case::invalidContainer);
    ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    SecretBuffer plains[pipelineSlots];
    RawBuffer records[pipelineSlots];
    std::uint64_t writtenOffset = 16 + publicHeader.size() + sealedPrivate.size();  // the writer's only
    const bool threaded = originalSize > chunk;
    RecordPipeline pipeline(
        pipelineSlots, threaded, [&](std::size_t slot) { hash.update(plains[slot].data(), plains[slot].length); },
        [&](std::size_t slot) {
            const RawBuffer& record = records[slot];
            writeAll(out, record.data(), record.length, temporary.path);
            if (threaded) startWriteBack(out, writtenOffset, record.length);
            writtenOffset += record.length;
        });
    Bytes aad;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    try {
        for (;;) {
            const std::size_t slot = pipeline.acquire();
            SecretBuffer& plain = plains[slot];
            plain.length = readUpTo(input.get(), plain.reserve(chunk), chunk, source);
            plain.noteUse();
            // A short read is not taken as the end: only a read that returns nothing ends the records (a
            // file that grows meanwhile is caught by the descriptor check below).
            if (plain.length == 0) break;
            // The digest of these bytes runs beside their encryption (both only read the buffer).
            pipeline.hashReady();
            total += plain.length;
            RawBuffer& record = records[slot];
            std::uint8_t* header = record.reserve(17 + chunk + sealedBoxOverhead);
            header[0] = 0;
            putU64(header + 1, index);
            putU32(header + 9, static_cast<std::uint32_t>(plain.length));
            putU32(header + 13, static_cast<std::uint32_t>(plain.length + sealedBoxOverhead));
            aad = recordAAD(prefix, header);
            try {
                cipher.seal(std::span<const std::uint8_t>(plain.data(), plain.length), aad, header + 17);
            } catch (const RandomGeneratorError&) {
                throw Error(Case::invalidContainer);
            }
            record.length = 17 + plain.length + sealedBoxOverhead;
            pipeline.writeReady();
            ++index;
        }
        pipeline.drain();
    } catch (...) {
        if (std::exception_ptr earlier = pipeline.earlierFailure()) std::rethrow_exception(earlier);
        throw;
    }
    const Digest digest = hash.finish();

    std::uint8_t finalPayload[finalPayloadLength];
    putU64(finalPayload, index);
    putU64(finalPayload + 8, total);
    std::memcpy(finalPayload + 16, digest.data(), digest.size());
    std::uint8_t finalRecord[17 + finalPayloadLength + sealedBoxOverhead];
    std::uint8_t* header = finalRecord;
    header[0] = 1;
    putU64(header + 1, index);
    putU32(header + 9, static_cast<std::uint32_t>(finalPayloadLength));
    putU32(header + 13, static_cast<std::uint32_t>(finalPayloadLength + sealedBoxOverhead));
    aad = recordAAD(prefix, header);
    try {
        cipher.seal(std::span<const std::uint8_t>(finalPayload, finalPayloadLength), aad, finalRecord + 17);
    } catch (const RandomGeneratorError&) {
        throw Error(Case::invalidContainer);
    }
    writeAll(out, finalRecord, sizeof finalRecord, temporary.path);

    // The source must still be the file whose size went into the private header, unchanged.
    struct stat after {};
    if (::fstat(input.get(), &after) != 0) throwErrno("stat", source);
    struct stat atPath {};
    const bool pathSame = ::lstat(source.c_str(), &atPath) == 0 && atPath.st_dev == before.st_dev &&
                          atPath.st_ino == before.st_ino;
    if (!sameFileState(before, after) || total != originalSize || !pathSame) throw Error(Case::sourceChanged);

    syncAndClose(temporary.fd, temporary.path);
    moveIntoPlace(temporary.path, destination);
    temporary.keep = true;
    syncFolderQuietly(destination.parent_path());

    DWEncryptedContainerResult result;
    result.metadata = {itemID, contentVersion, originalFileName, total};
    result.plaintextSHA256 = digest;
    result.recordCount = index;
    return result;
}

DWEncryptedContainerResult open(const std::filesystem::path& container,
                                const std::optional<std::filesystem::path>& destination,
                                std::span<const std::uint8_t> masterKey,
                                const std::function<void(std::int64_t)>& progress, const std::stop_token& stop) {
    requireKey(masterKey);
    TemporaryFile temporary;
    if (destination) {
        std::filesystem::create_directories(destination->parent_path());
        temporary.path = temporaryPath(*destination);
        temporary.fd = createExclusive(temporary.path);
    }
    FileDescriptor input = openForReading(container);
    const int in = input.get();

    OpenedHeaders opened;
    readHeaders(in, container, masterKey, false, opened);
    const PrivateHeader& privateHeader = opened.privateHeader;

    Bytes prefix(opened.publicHeader.begin(), opened.publicHeader.end());
    prefix.resize(prefix.size() + 8);
    putU64(prefix.data() + opened.publicHeader.size(), static_cast<std::uint64_t>(privateHeader.contentVersion));

    const std::int64_t recordSize = opened.decoded.recordSize;
    const std::uint64_t recordLimit =
        recordSize > std::numeric_limits<std::int64_t>::max() - 28
            ? std::numeric_limits<std::uint64_t>::max()
            : std::max<std::uint64_t>(recordSize < 0 ? 0 : static_cast<std::uint64_t>(recordSize) + 28, 4096);

    platform::throwIfCancelled(stop);
    GcmCipher cipher(privateHeader.fileKey);
    Sha256 hash;
    std::uint64_t expected = 0;
    std::uint64_t total = 0;
    RawBuffer sealed;
    SecretBuffer plains[pipelineSlots];
    // Helper threads only pay off when the container holds more than one record.
    struct stat containerState {};
    const off_t recordsStart = ::lseek(in, 0, SEEK_CUR);
    const bool threaded = recordsStart >= 0 && ::fstat(in, &containerState) == 0 &&
                          recordLimit < std::numeric_limits<std::uint32_t>::max() &&
                          static_cast<std::uint64_t>(containerState.st_size) >
                              static_cast<std::uint64_t>(recordsStart) + 2 * recordLimit;
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    RecordPipeline::Stage writeStage;
    if (temporary.fd)
        writeStage = [&](std::size_t slot) {
            writeAll(temporary.fd.get(), plains[slot].data(), plains[slot].length, temporary.path);
        };
    RecordPipeline pipeline(
        pipelineSlots, threaded, [&](std::size_t slot) { hash.update(plains[slot].data(), plains[slot].length); },
        std::move(writeStage));
    try {
        for (;;) {
            std::uint8_t header[17];
            if (readUpTo(in, header, 1, container) != 1) throw Error(Case::finalRecordMissing);
            readExact(in, header + 1, 16, container);
            const std::uint8_t type = header[0];
            const std::uint64_t index = getU64(header + 1);
            const std::uint32_t plainLength = getU32(header + 9);
            const std::uint32_t sealedLength = getU32(header + 13);
            if (index != expected) throw Error(Case::invalidContainer);
            if (static_cast<std::uint64_t>(sealedLength) !=
                static_cast<std::uint64_t>(plainLength) + sealedBoxOverhead)
                throw Error(Case::invalidContainer);
            if (sealedLength > recordLimit) throw Error(Case::invalidContainer);
            readExact(in, sealed.reserve(sealedLength), sealedLength, container);
            if (progress) progress(17 + static_cast<std::int64_t>(sealedLength));
            const Bytes aad = recordAAD(prefix, header);
            const std::span<const std::uint8_t> box(sealed.data(), sealedLength);
            if (type == 0) {
                // Decrypted into the next free slot; its digest and its write run on the helpers while the
                // next record is read and decrypted here.
                SecretBuffer& plain = plains[pipeline.acquire()];
                plain.length = plainLength;
                plain.noteUse();
                if (!cipher.open(box, aad, plain.reserve(plainLength))) throw Error(Case::authenticationFailed);
                pipeline.hashReady();
                total += plainLength;
                pipeline.writeReady();
                ++expected;
                platform::throwIfCancelled(stop);
                continue;
            }
            SecretBuffer plain;
            plain.length = plainLength;
            plain.noteUse();
            if (!cipher.open(box, aad, plain.reserve(std::max<std::size_t>(plainLength, 1))))
                throw Error(Case::authenticationFailed);
            pipeline.drain();
            if (type != 1) throw Error(Case::invalidContainer);
            if (plain.length != finalPayloadLength || getU64(plain.data()) != expected)
                throw Error(Case::invalidContainer);
            if (getU64(plain.data() + 8) != total || privateHeader.originalSize != total)
                throw Error(Case::sizeMismatch);
            std::uint8_t extra;
            if (readUpTo(in, &extra, 1, container) != 0) throw Error(Case::invalidContainer);
            const Digest digest = hash.finish();
            if (!constantTimeEqual(digest, std::span<const std::uint8_t>(plain.data() + 16, 32)))
                throw Error(Case::digestMismatch);
            if (destination) {
                syncAndClose(temporary.fd, temporary.path);
                moveIntoPlace(temporary.path, *destination);
                temporary.keep = true;
            }
            DWEncryptedContainerResult result;
            result.metadata = {opened.decoded.itemID, privateHeader.contentVersion, privateHeader.originalFileName,
                               privateHeader.originalSize};
            result.plaintextSHA256 = digest;
            result.recordCount = expected;
            return result;
        }
    } catch (...) {
        if (std::exception_ptr earlier = pipeline.earlierFailure()) std::rethrow_exception(earlier);
        throw;
    }
}

DWEncryptedContainerMetadata readMetadata(const std::filesystem::path& container, std::span<const std::uint8_t> masterKey) {
    requireKey(masterKey);
    FileDescriptor input = openForReading(container);
    OpenedHeaders opened;
    readHeaders(input.get(), container, masterKey, true, opened);
    return {opened.decoded.itemID, opened.privateHeader.contentVersion, opened.privateHeader.originalFileName,
            opened.privateHeader.originalSize};
}

}  // namespace DWEncryptedContainer

}  // namespace tessaril::backup


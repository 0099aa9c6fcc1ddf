#include "backup/EncryptedContainer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "platform/PrivateFolders.hpp"
#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"
#include "vault/UnicodeText.hpp"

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
    // A property-list string holds Unicode only: a name that is not UTF-8 (which Linux allows) is written as
    // readable text and, beside it, as its exact bytes.
    if (!unicode_text::isValidUTF8(name)) {
        root.set("originalFileName", plist::Value::makeString(unicode_text::replacingIllFormedUTF8(name)));
        root.set("originalFileNameBytes", plist::Value::makeData(Bytes(name.begin(), name.end())));
    } else {
        root.set("originalFileName", plist::Value::makeString(name));
    }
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
    if (const plist::Value* bytes = root.find("originalFileNameBytes"); bytes && bytes->kind == plist::Value::Kind::data)
        header.originalFileName.assign(bytes->data.begin(), bytes->data.end());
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

// Runs the stages of a record stream that need not happen on the calling thread (the SHA-256 of the
// plaintext, the writes to the output file and, when opening, the decryption) each on a helper thread of
// its own and in record order, while the calling thread reads the next records. The digest is the slowest
// step (one SHA-256 over the whole file, which cannot be split), so everything else is arranged to run
// beside it.
//
// Records travel through a few slots: the caller takes the next slot with acquire(), fills it and hands it
// to a stage with post(stage). A slot comes back only when every stage is done with its previous record.
//
// Errors keep the order of a one-record-at-a-time run: every failure is tagged with its record number, a
// stage goes no further than the first failed record, and the failure of the lowest record wins (a write
// error on record 3 comes before an authentication failure on record 4 found meanwhile). Without
// `threaded` every stage runs on the calling thread when posted (small files: no thread start).
class RecordPipeline {
public:
    enum StageID { crypt, hash, write, stageCount };
    using Work = std::function<void(std::size_t slot)>;

    RecordPipeline(std::size_t slots, bool threaded) : slots_(threaded ? slots : 1), threaded_(threaded) {}
    ~RecordPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (Stage& stage : stages_)
            if (stage.thread.joinable()) stage.thread.join();
    }
    RecordPipeline(const RecordPipeline&) = delete;
    RecordPipeline& operator=(const RecordPipeline&) = delete;

    // Declares a stage (before start()); a stage never declared takes no part. A stage runs on a record once
    // the caller posted it, or, with `after`, once that other stage is done with it.
    void add(StageID id, Work work, StageID after = stageCount) {
        stages_[id].work = std::move(work);
        stages_[id].after = after;
    }
    void start() {
        if (!threaded_) return;
        for (int id = 0; id < stageCount; ++id)
            if (stages_[id].work) stages_[id].thread = std::thread([this, id] { run(static_cast<StageID>(id)); });
    }

    // The slot for the next record, once every stage is done with the record that used it before.
    std::size_t acquire() {
        const std::uint64_t sequence = acquired_;
        if (sequence >= slots_) {
            const std::uint64_t needed = sequence - slots_ + 1;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return failedAt_ != noFailure || allDone(needed); });
            if (failedAt_ != noFailure) std::rethrow_exception(failure_);
        }
        ++acquired_;
        return static_cast<std::size_t>(sequence % slots_);
    }
    // The current record is ready for stage `id`.
    void post(StageID id) {
        {
            std::lock_guard lock(mutex_);
            if (failedAt_ != noFailure) std::rethrow_exception(failure_);
            ++stages_[id].posted;
        }
        if (threaded_) {
            changed_.notify_all();
        } else {
            runReadyHere();
        }
    }
    // Waits until every stage has done every record handed on; rethrows the first failure.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return idle(); });
        if (failedAt_ != noFailure) std::rethrow_exception(failure_);
    }
    // The calling thread failed while on record `sequence`: the stages finish the records before it, and the
    // failure of the lowest record is thrown.
    [[noreturn]] void fail(std::uint64_t sequence, std::exception_ptr error) {
        std::unique_lock lock(mutex_);
        record(sequence, std::move(error));
        changed_.notify_all();
        if (threaded_) changed_.wait(lock, [&] { return idle(); });
        std::rethrow_exception(failure_);
    }

private:
    static constexpr std::uint64_t noFailure = std::numeric_limits<std::uint64_t>::max();
    struct Stage {
        Work work;
        StageID after = stageCount;
        std::uint64_t posted = 0;
        std::uint64_t done = 0;
        std::thread thread;
    };

    // Under the lock.
    std::uint64_t available(const Stage& stage) const {
        return std::min(stage.after == stageCount ? stage.posted : stages_[stage.after].done, failedAt_);
    }
    bool allDone(std::uint64_t count) const {
        for (const Stage& stage : stages_)
            if (stage.work && stage.done < count) return false;
        return true;
    }
    bool idle() const {
        for (const Stage& stage : stages_)
            if (stage.work && stage.done < available(stage)) return false;
        return true;
    }
    void record(std::uint64_t sequence, std::exception_ptr error) {
        if (sequence < failedAt_) {
            failedAt_ = sequence;
            failure_ = std::move(error);
        }
    }

    void runReadyHere() {
        for (bool progressed = true; progressed;) {
            progressed = false;
            for (int id = 0; id < stageCount; ++id) {
                Stage& stage = stages_[id];
                if (!stage.work) continue;
                std::uint64_t next = 0;
                {
                    std::lock_guard lock(mutex_);
                    if (stage.done >= available(stage)) continue;
                    next = stage.done;
                }
                try {
                    stage.work(static_cast<std::size_t>(next % slots_));
                } catch (...) {
                    std::lock_guard lock(mutex_);
                    record(next, std::current_exception());
                    throw;
                }
                std::lock_guard lock(mutex_);
                ++stage.done;
                progressed = true;
            }
        }
    }

    void run(StageID id) {
        Stage& stage = stages_[id];
        for (;;) {
            std::uint64_t next = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || stage.done < available(stage); });
                if (stopping_) return;
                next = stage.done;
            }
            try {
                stage.work(static_cast<std::size_t>(next % slots_));
            } catch (...) {
                {
                    std::lock_guard lock(mutex_);
                    record(next, std::current_exception());
                }
                changed_.notify_all();
                continue;  // goes no further: nothing after the failed record is available any more
            }
            {
                std::lock_guard lock(mutex_);
                ++stage.done;
            }
            changed_.notify_all();
        }
    }

    const std::size_t slots_;
    const bool threaded_;
    std::array<Stage, stageCount> stages_;
    std::uint64_t acquired_ = 0;  // calling thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t failedAt_ = noFailure;
    std::exception_ptr failure_;
    bool stopping_ = false;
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
    constexpr std::size_t nameLimit = 255;
    const std::string uuid = platform::randomUUIDUppercase();
    std::string name = "." + finalPath.filename().string() + "." + uuid + ".tmp";
    if (name.size() > nameLimit) name = "." + uuid + temporarySuffix;
    return finalPath.parent_path() / name;
}

bool isTemporaryName(const std::string& name) {
    constexpr std::size_t uuidLength = 36;
    const std::string current = temporarySuffix;
    if (name.size() == 1 + uuidLength + current.size() && name.front() == '.' && name.ends_with(current))
        return platform::isUUID(name.substr(1, uuidLength));
    // "." + final name + "." + UUID + ".tmp".
    if (name.size() < 1 + 1 + 1 + uuidLength + 4 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    const std::size_t uuidStart = name.size() - 4 - uuidLength;
    return name[uuidStart - 1] == '.' && platform::isUUID(name.substr(uuidStart, uuidLength));
}

DWEncryptedContainerResult seal(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const std::string& itemID, std::int64_t contentVersion,
                                std::span<const std::uint8_t> masterKey, std::int64_t recordSize,
                                const std::function<void(const DWEncryptedContainerResult&)>& beforeMove) {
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
    // Every caller passes defaultRecordSize; a larger one costs the writer its own memory, never a reader's:
    // a reader's record limit comes from the authenticated public header.
    const std::size_t chunk = static_cast<std::size_t>(recordSize);
    ::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Per slot: the plaintext just read and the whole record (header, sealed length, sealed box) made of it.
    struct SealSlot {
        SecretBuffer plain;
        RawBuffer record;
    };
    std::array<SealSlot, pipelineSlots> slots;
    const bool threaded = originalSize > chunk;
    RecordPipeline pipeline(pipelineSlots, threaded);
    pipeline.add(RecordPipeline::hash, [&](std::size_t slot) { hash.update(slots[slot].plain.data(), slots[slot].plain.length); });
    pipeline.add(RecordPipeline::write, [&](std::size_t slot) {
        const RawBuffer& record = slots[slot].record;
        writeAll(out, record.data(), record.length, temporary.path);
    });
    pipeline.start();
    Bytes aad;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    try {
        for (;;) {
            SealSlot& current = slots[pipeline.acquire()];
            SecretBuffer& plain = current.plain;
            plain.length = readUpTo(input.get(), plain.reserve(chunk), chunk, source);
            plain.noteUse();
            // A short read is not taken as the end: only a read that returns nothing ends the records (a
            // file that grows meanwhile is caught by the descriptor check below).
            if (plain.length == 0) break;
            total += plain.length;
            RawBuffer& record = current.record;
            std::uint8_t* header = record.reserve(17 + chunk + sealedBoxOverhead);
            header[0] = 0;
            putU64(header + 1, index);
            putU32(header + 9, static_cast<std::uint32_t>(plain.length));
            putU32(header + 13, static_cast<std::uint32_t>(plain.length + sealedBoxOverhead));
            // The digest of these bytes runs beside their encryption (both only read the plaintext).
            pipeline.post(RecordPipeline::hash);
            aad = recordAAD(prefix, header);
            try {
                cipher.seal(std::span<const std::uint8_t>(plain.data(), plain.length), aad, header + 17);
            } catch (const RandomGeneratorError&) {
                throw Error(Case::invalidContainer);
            }
            record.length = 17 + plain.length + sealedBoxOverhead;
            pipeline.post(RecordPipeline::write);
            ++index;
        }
        pipeline.drain();
    } catch (...) {
        pipeline.fail(index, std::current_exception());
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
    DWEncryptedContainerResult result;
    result.metadata = {itemID, contentVersion, originalFileName, total};
    result.plaintextSHA256 = digest;
    result.recordCount = index;
    if (beforeMove) beforeMove(result);
    moveIntoPlace(temporary.path, destination);
    temporary.keep = true;
    syncFolderQuietly(destination.parent_path());
    return result;
}

DWEncryptedContainerResult open(const std::filesystem::path& container,
                                const std::optional<std::filesystem::path>& destination,
                                std::span<const std::uint8_t> masterKey,
                                const std::function<void(std::int64_t)>& progress, const std::stop_token& stop) {
    requireKey(masterKey);
    TemporaryFile temporary;
    if (destination) {
        // A decrypted file is the user's document again: its folders are the user's only.
        platform::makePrivateFolder(destination->parent_path());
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
    // Per slot: one data record's sealed box, decrypted in place (the plaintext follows the 12-byte nonce),
    // so that the digest reads the bytes the decryption has just brought into the cache.
    struct OpenSlot {
        std::uint8_t header[17];
        SecretBuffer box;
        const std::uint8_t* plaintext() const { return box.data() + gcmNonceLength; }
        std::size_t plainLength() const { return box.length - sealedBoxOverhead; }
    };
    std::array<OpenSlot, pipelineSlots> slots;
    // Helper threads only pay off when the container holds more than one record.
    struct stat containerState {};
    const off_t recordsStart = ::lseek(in, 0, SEEK_CUR);
    const bool threaded = recordsStart >= 0 && ::fstat(in, &containerState) == 0 &&
                          recordLimit < std::numeric_limits<std::uint32_t>::max() &&
                          static_cast<std::uint64_t>(containerState.st_size) >
                              static_cast<std::uint64_t>(recordsStart) + 2 * recordLimit;
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    RecordPipeline pipeline(pipelineSlots, threaded);
    pipeline.add(RecordPipeline::crypt, [&](std::size_t slot) {
        OpenSlot& current = slots[slot];
        const Bytes aad = recordAAD(prefix, current.header);
        std::uint8_t* box = current.box.data();
        if (!cipher.open(std::span<const std::uint8_t>(box, current.box.length), aad, box + gcmNonceLength))
            throw Error(Case::authenticationFailed);
    });
    pipeline.add(
        RecordPipeline::hash, [&](std::size_t slot) { hash.update(slots[slot].plaintext(), slots[slot].plainLength()); },
        RecordPipeline::crypt);
    if (temporary.fd)
        pipeline.add(
            RecordPipeline::write,
            [&](std::size_t slot) {
                writeAll(temporary.fd.get(), slots[slot].plaintext(), slots[slot].plainLength(), temporary.path);
            },
            RecordPipeline::crypt);
    pipeline.start();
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
            if (type == 0) {
                // Decrypted (in place), hashed and written by the helpers while the next records are read here.
                OpenSlot& current = slots[pipeline.acquire()];
                std::uint8_t* box = current.box.reserve(sealedLength);
                current.box.length = sealedLength;
                current.box.noteUse();
                readExact(in, box, sealedLength, container);
                if (progress) progress(17 + static_cast<std::int64_t>(sealedLength));
                std::memcpy(current.header, header, sizeof header);
                pipeline.post(RecordPipeline::crypt);
                total += plainLength;
                ++expected;
                platform::throwIfCancelled(stop);
                continue;
            }
            RawBuffer sealed;
            readExact(in, sealed.reserve(sealedLength), sealedLength, container);
            if (progress) progress(17 + static_cast<std::int64_t>(sealedLength));
            pipeline.drain();
            SecretBuffer plain;
            plain.length = plainLength;
            plain.noteUse();
            const Bytes aad = recordAAD(prefix, header);
            if (!cipher.open(std::span<const std::uint8_t>(sealed.data(), sealedLength), aad,
                             plain.reserve(std::max<std::size_t>(plainLength, 1))))
                throw Error(Case::authenticationFailed);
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
        pipeline.fail(expected, std::current_exception());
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


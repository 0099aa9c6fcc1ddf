#include "backup/EncryptedContainer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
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
    Bytes plain(std::min<std::size_t>(chunk, 64u << 20));
    // A record of `chunk` bytes is read in one piece when it fits the buffer; larger record sizes (never used
    // by the app) are limited to 64 MiB per read so that memory stays bounded.
    if (plain.size() < chunk) throw Error(Case::invalidContainer);
    Bytes record(17 + chunk + sealedBoxOverhead);
    Bytes aad;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = readUpTo(input.get(), plain.data(), chunk, source);
        if (got == 0) break;
        // The digest runs beside the encryption of the same bytes (both only read the buffer).
        auto hashing = std::async(std::launch::async, [&hash, &plain, got] { hash.update(plain.data(), got); });
        struct Join {
            std::future<void>& task;
            ~Join() {
                if (task.valid()) task.wait();
            }
        } join{hashing};
        total += got;
        std::uint8_t* header = record.data();
        header[0] = 0;
        putU64(header + 1, index);
        putU32(header + 9, static_cast<std::uint32_t>(got));
        putU32(header + 13, static_cast<std::uint32_t>(got + sealedBoxOverhead));
        aad = recordAAD(prefix, header);
        try {
            cipher.seal(std::span<const std::uint8_t>(plain.data(), got), aad, record.data() + 17);
        } catch (const RandomGeneratorError&) {
            throw Error(Case::invalidContainer);
        }
        hashing.get();
        writeAll(out, record.data(), 17 + got + sealedBoxOverhead, temporary.path);
        ++index;
        if (got < chunk) {
            // A short read means the end of the file; one more read confirms it (a file that grows is caught
            // by the descriptor check below).
            continue;
        }
    }
    secureWipe(plain.data(), plain.size());
    const Digest digest = hash.finish();

    std::uint8_t finalPayload[finalPayloadLength];
    putU64(finalPayload, index);
    putU64(finalPayload + 8, total);
    std::memcpy(finalPayload + 16, digest.data(), digest.size());
    std::uint8_t* header = record.data();
    header[0] = 1;
    putU64(header + 1, index);
    putU32(header + 9, static_cast<std::uint32_t>(finalPayloadLength));
    putU32(header + 13, static_cast<std::uint32_t>(finalPayloadLength + sealedBoxOverhead));
    aad = recordAAD(prefix, header);
    try {
        cipher.seal(std::span<const std::uint8_t>(finalPayload, finalPayloadLength), aad, record.data() + 17);
    } catch (const RandomGeneratorError&) {
        throw Error(Case::invalidContainer);
    }
    writeAll(out, record.data(), 17 + finalPayloadLength + sealedBoxOverhead, temporary.path);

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
    Bytes sealed;
    // Two plaintext buffers: the digest of one record runs while the next is read and decrypted.
    Bytes buffers[2];
    int current = 0;
    std::future<void> hashing;
    struct Join {
        std::future<void>& task;
        ~Join() {
            if (task.valid()) task.wait();
        }
    } join{hashing};
    for (;;) {
        Bytes& plain = buffers[current];
        std::uint8_t header[17];
        if (readUpTo(in, header, 1, container) != 1) throw Error(Case::finalRecordMissing);
        readExact(in, header + 1, 16, container);
        const std::uint8_t type = header[0];
        const std::uint64_t index = getU64(header + 1);
        const std::uint32_t plainLength = getU32(header + 9);
        const std::uint32_t sealedLength = getU32(header + 13);
        if (index != expected) throw Error(Case::invalidContainer);
        if (static_cast<std::uint64_t>(sealedLength) != static_cast<std::uint64_t>(plainLength) + sealedBoxOverhead)
            throw Error(Case::invalidContainer);
        if (sealedLength > recordLimit) throw Error(Case::invalidContainer);
        sealed.resize(sealedLength);
        readExact(in, sealed.data(), sealedLength, container);
        if (progress) progress(17 + static_cast<std::int64_t>(sealedLength));
        const Bytes aad = recordAAD(prefix, header);
        plain.resize(plainLength);
        if (!cipher.open(sealed, aad, plain.data())) throw Error(Case::authenticationFailed);
        if (type == 0) {
            if (hashing.valid()) hashing.get();
            hashing = std::async(std::launch::async, [&hash, &plain] { hash.update(plain.data(), plain.size()); });
            total += plainLength;
            if (temporary.fd) writeAll(temporary.fd.get(), plain.data(), plain.size(), temporary.path);
            ++expected;
            current ^= 1;
            platform::throwIfCancelled(stop);
            continue;
        }
        if (hashing.valid()) hashing.get();
        if (type != 1) throw Error(Case::invalidContainer);
        if (plain.size() != finalPayloadLength || getU64(plain.data()) != expected) throw Error(Case::invalidContainer);
        if (getU64(plain.data() + 8) != total || privateHeader.originalSize != total) throw Error(Case::sizeMismatch);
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

#pragma once

// The encrypted file container "TLENC001" (extension ".tlenc"): one plaintext file cut into records that are
// sealed one by one with AES-256-GCM under a per-file key, which the master key wraps in the private header.
// The byte layout is written down in backup/ContainerFormat.md.
//
// All three operations are plain blocking functions without shared state; they may run at the same time on
// different files. Memory stays bounded: three records in flight (sealing keeps each one's plaintext and
// sealed form, at most max(recordSize + 28, 4096) bytes each) and the two headers (at most 1 MiB each). The
// SHA-256, the writes and (when opening) the decryption run on helper threads beside the calling thread
// when a file holds more than one record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "localization/L10n.hpp"
#include "backup/Crypto.hpp"

namespace tessaril::backup {

struct DWEncryptedContainerMetadata {
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string originalFileName;
    std::uint64_t originalSize = 0;
    bool operator==(const DWEncryptedContainerMetadata&) const = default;
};

struct DWEncryptedContainerResult {
    DWEncryptedContainerMetadata metadata;
    Digest plaintextSHA256{};
    std::uint64_t recordCount = 0;
    bool operator==(const DWEncryptedContainerResult&) const = default;
};

class DWEncryptedContainerError : public TessarilLocalizedError {
public:
    enum class Case {
        unsupportedVersion,
        invalidMasterKey,
        invalidContainer,
        authenticationFailed,
        truncated,
        finalRecordMissing,
        digestMismatch,
        sizeMismatch,
        // The source file changed (size, modification time or identity) while it was being sealed: the
        // container would not open, so it is not put in place.
        sourceChanged,
    };
    explicit DWEncryptedContainerError(Case errorCase, std::int64_t version = 0) : case_(errorCase), version_(version) {}
    static DWEncryptedContainerError unsupportedVersion(std::int64_t version) {
        return DWEncryptedContainerError(Case::unsupportedVersion, version);
    }
    Case errorCase() const { return case_; }
    std::int64_t version() const { return version_; }
    std::string localizedDescription() const override;
    bool operator==(const DWEncryptedContainerError& other) const {
        return case_ == other.case_ && (case_ != Case::unsupportedVersion || version_ == other.version_);
    }

private:
    Case case_;
    std::int64_t version_;
};

namespace DWEncryptedContainer {

inline constexpr std::int64_t defaultRecordSize = 4'194'304;
inline constexpr std::uint32_t headerLengthLimit = 1'048'576;
inline constexpr char magic[9] = "TLENC001";

// Seals `source` into `destination` (a temporary file beside it, synchronised, then renamed over it). The
// source is opened once (O_NOFOLLOW); its size attribute is read from that descriptor before sealing, and
// the descriptor is checked again before the move: a file that grew, shrank, was modified or replaced in
// the meantime fails with sourceChanged and the destination stays as it was. `beforeMove`, when given, sees
// the result once the container is complete and before it is moved into place: what it throws ends the
// seal with the destination untouched.
DWEncryptedContainerResult seal(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const std::string& itemID, std::int64_t contentVersion,
                                std::span<const std::uint8_t> masterKey, std::int64_t recordSize = defaultRecordSize,
                                const std::function<void(const DWEncryptedContainerResult&)>& beforeMove = {});

// Verifies a whole container; with a destination the plaintext ends up there (temporary file, then renamed)
// only after every check passed. `progress` receives, per record, the container bytes that record occupies.
// A stop request ends the run with platform::CancellationError.
DWEncryptedContainerResult open(const std::filesystem::path& container,
                                const std::optional<std::filesystem::path>& destination,
                                std::span<const std::uint8_t> masterKey,
                                const std::function<void(std::int64_t)>& progress = {},
                                const std::stop_token& stop = {});

// Authenticates the two headers only.
DWEncryptedContainerMetadata readMetadata(const std::filesystem::path& container, std::span<const std::uint8_t> masterKey);

// "." + final name + "." + upper-case UUID + ".tmp" in the folder of `finalPath`; when that would pass the
// 255-byte limit of a file name, "." + upper-case UUID + ".tlenc.tmp" (47 bytes) instead, so that a file
// with a long name can still be sealed or restored.
inline constexpr char temporarySuffix[] = ".tlenc.tmp";
std::filesystem::path temporaryPath(const std::filesystem::path& finalPath);
// A temporary name of either form above.
bool isTemporaryName(const std::string& name);

}  // namespace DWEncryptedContainer

}  // namespace tessaril::backup

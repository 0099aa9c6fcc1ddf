#pragma once

// The recovery key: the user's own copy of the 32-byte backup master key, as a JSON document (the exported
// key file and the keyring secret) or as portable text "DWRK1-<Base58 key>-<Base58 checksum>". Pure
// computation, safe on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "localization/L10n.hpp"
#include "backup/Crypto.hpp"

namespace tessaril::backup {

inline constexpr std::string_view recoveryKeyFormatTag = "DWRK1";
// The checksum's domain tag: 21 ASCII bytes, followed by the separator byte 0x00.
inline constexpr std::string_view recoveryKeyDomainTag = "TESSARIL-RECOVERY-KEY";
inline constexpr std::uint8_t recoveryKeyDomainSeparator = 0x00;
// Outside input is capped before it is decoded.
inline constexpr std::size_t recoveryKeyTextLimit = 256;          // characters (Unicode scalars)
inline constexpr std::size_t recoveryKeyDocumentLimit = 64 * 1024;  // bytes

class RecoveryKeyCodecError : public TessarilLocalizedError {
public:
    enum class Case { unsupportedFormat, invalidMasterKeyLength, invalidDocument, invalidBase58, checksumMismatch, invalidPortableText };
    explicit RecoveryKeyCodecError(Case errorCase) : case_(errorCase) {}
    static RecoveryKeyCodecError unsupportedFormat(std::string format) {
        RecoveryKeyCodecError error(Case::unsupportedFormat);
        error.format_ = std::move(format);
        return error;
    }
    static RecoveryKeyCodecError invalidMasterKeyLength(std::int64_t length) {
        RecoveryKeyCodecError error(Case::invalidMasterKeyLength);
        error.length_ = length;
        return error;
    }
    Case errorCase() const { return case_; }
    const std::string& format() const { return format_; }
    std::int64_t length() const { return length_; }
    std::string localizedDescription() const override;
    bool operator==(const RecoveryKeyCodecError& other) const {
        return case_ == other.case_ && format_ == other.format_ && length_ == other.length_;
    }

private:
    Case case_;
    std::string format_;
    std::int64_t length_ = 0;
};

struct RecoveryKeyDocument {
    std::string format;
    std::string masterKey;
    std::string checksum;
};

struct RecoveryKeyMaterial {
    std::string format;
    Bytes masterKey;
    bool operator==(const RecoveryKeyMaterial&) const = default;
    ~RecoveryKeyMaterial() { secureWipe(masterKey.data(), masterKey.size()); }
    RecoveryKeyMaterial() = default;
    RecoveryKeyMaterial(const RecoveryKeyMaterial&) = default;
    RecoveryKeyMaterial(RecoveryKeyMaterial&&) = default;
    RecoveryKeyMaterial& operator=(const RecoveryKeyMaterial&) = default;
    RecoveryKeyMaterial& operator=(RecoveryKeyMaterial&&) = default;
};

void requireMasterKeyLength(std::span<const std::uint8_t> key);
std::string base58Encode(std::span<const std::uint8_t> bytes);
// Nothing (false) when the text holds a byte outside the Bitcoin alphabet.
bool base58Decode(std::string_view text, Bytes& out);
Digest recoveryKeyChecksum(std::span<const std::uint8_t> masterKey);
// Pretty-printed JSON ("checksum", "format", "masterKey"; `"key" : value`) followed by one line feed.
std::string encodeRecoveryKeyDocument(std::span<const std::uint8_t> masterKey);
RecoveryKeyMaterial validateRecoveryKeyDocument(const RecoveryKeyDocument& document);
RecoveryKeyMaterial decodeRecoveryKeyDocument(std::string_view data);
RecoveryKeyMaterial parseRecoveryKeyText(std::string_view text);
// "DWRK1-" + Base58 key + "-" + Base58 checksum.
std::string portableRecoveryKeyText(std::span<const std::uint8_t> masterKey);

}  // namespace tessaril::backup

// The recovery key as a person types it into the restore wizard: the shown form without checksum, the
// portable text and a pasted key document all give the key; anything else is refused with the codec's case.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/backup/TypedRecoveryKey.hpp"

namespace tessaril::backupfacet {
namespace {

using Case = backup::RecoveryKeyCodecError::Case;

backup::Bytes sampleKey(std::size_t size = 32) {
    backup::Bytes key(size);
    // Two leading zero bytes: their Base58 digits are "1"s, which must come back as zero bytes.
    for (std::size_t i = 2; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return key;
}

std::string shownForm(const backup::Bytes& key) { return "DWRK1-" + backup::base58Encode(key); }

TEST(TypedRecoveryKey, TheShownPortableAndDocumentFormsGiveTheKeyAndTheRestAreRefused) {
    const auto key = sampleKey();
    const std::string portable = backup::portableRecoveryKeyText(key);
    const std::string otherChecksum = backup::base58Encode(backup::Bytes(32, 7));
    struct Row {
        std::string text;
        std::optional<Case> refusal;  // nothing: the key comes back
    };
    const Row rows[] = {
        {shownForm(key), std::nullopt},
        {portable, std::nullopt},
        {backup::encodeRecoveryKeyDocument(key), std::nullopt},
        {"DWRK2-" + backup::base58Encode(key), Case::unsupportedFormat},
        {"dwrk1-" + backup::base58Encode(key), Case::unsupportedFormat},
        {"DWRK1-0OIl" + backup::base58Encode(key), Case::invalidBase58},
        {shownForm(sampleKey(31)), Case::invalidMasterKeyLength},
        {shownForm(sampleKey(33)), Case::invalidMasterKeyLength},
        {"DWRK1-", Case::invalidMasterKeyLength},
        {portable.substr(0, portable.rfind('-') + 1) + otherChecksum, Case::checksumMismatch},
        {"DWRK1", Case::invalidPortableText},
        {"DWRK1-" + std::string(300, '2'), Case::invalidPortableText},
        {"{\"format\": \"DWRK1\"}", Case::invalidDocument},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            const auto material = parseTypedRecoveryKey(row.text);
            EXPECT_FALSE(row.refusal) << "accepted";
            EXPECT_EQ(material.format, "DWRK1");
            EXPECT_EQ(material.masterKey, key);
        } catch (const backup::RecoveryKeyCodecError& error) {
            ASSERT_TRUE(row.refusal) << "refused: " << error.localizedDescription();
            EXPECT_EQ(error.errorCase(), *row.refusal);
        }
    }
}

}  // namespace
}  // namespace tessaril::backupfacet

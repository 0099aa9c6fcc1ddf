// The recovery-key codec: Base58 cases, the exact document bytes, every decoding error.

#include <gtest/gtest.h>

#include "backup/RecoveryKeyCodec.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

using backup::RecoveryKeyCodecError;
using Case = RecoveryKeyCodecError::Case;

// Tests Base58 and the two written forms of a recovery key: a JSON document, and one line of
// format, key and checksum joined by hyphens. The helper at the top runs a call and returns the
// codec error it threw, so tests can compare its case, format or length. The refusal tables damage
// one valid key in different ways and depend on the order in which the decoder checks things.
template <class Body>
RecoveryKeyCodecError codecError(Body&& body) {
    try {
        body();
    } catch (const RecoveryKeyCodecError& error) {
        return error;
    }
    // The recorded failure is what fails the test. The value returned below only satisfies the
    // return type, and it would otherwise match the rows that expect invalidDocument.
    ADD_FAILURE() << "no codec error";
    return RecoveryKeyCodecError(Case::invalidDocument);
}

backup::Bytes bytesOf(std::initializer_list<int> values) {
    backup::Bytes bytes;
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

TEST(Base58, KnownValuesLeadingZerosAndRefusedCharacters) {
    struct Row {
        backup::Bytes bytes;
        std::string text;
    };
    // Each leading zero byte becomes a '1', and the rest is one big number in base 58. So 0, 0, 1
    // gives "11" and then '2', the digit for one. 58 is 1 * 58 + 0, hence "21", and 0x61 is 97 = 1
    // * 58 + 39, hence "2g".
    const std::vector<Row> rows = {
        {{}, ""},
        {bytesOf({0}), "1"},
        {bytesOf({0, 0, 1}), "112"},
        {bytesOf({57}), "z"},
        {bytesOf({58}), "21"},
        {bytesOf({0x61}), "2g"},
        {bytesOf({0x62, 0x62, 0x62}), "a3gV"},
        {bytesOf({0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4"},
        {backup::Bytes(32, 0), std::string(32, '1')},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(backup::base58Encode(row.bytes), row.text);
        backup::Bytes decoded;
        ASSERT_TRUE(backup::base58Decode(row.text, decoded));
        EXPECT_EQ(decoded, row.bytes);
    }
    backup::Bytes ignored;
    // The first four characters are missing from the Base58 alphabet because they are easily
    // confused. The last sample is two bytes above 127, which are negative where char is signed,
    // so a lookup table must not be indexed with them directly.
    for (const char* bad : {"0", "O", "I", "l", "2 g", "2-g", "\xC3\xA9"}) EXPECT_FALSE(backup::base58Decode(bad, ignored)) << bad;
    const auto all = backup::Bytes(32, 0xFF);
    // 256 bits at about 5.86 bits per digit need 43.7 digits, so 44 is the longest text a 32-byte
    // key can have.
    EXPECT_EQ(backup::base58Encode(all).size(), 44u);
}

TEST(RecoveryKeyDocument, ExactBytesAndRoundTrip) {
    backup::Bytes key(32);
    // The zero in front makes this key sensitive to a codec that drops leading zeros: it would
    // come back with 31 bytes.
    for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);  // first byte zero
    const std::string document = backup::encodeRecoveryKeyDocument(key);
    const std::string keyText = backup::base58Encode(key);
    EXPECT_EQ(keyText.front(), '1');
    // The checksum is SHA-256("TESSARIL-RECOVERY-KEY" || 0x00 || key), computed here independently.
    backup::Bytes input(std::begin("TESSARIL-RECOVERY-KEY"), std::end("TESSARIL-RECOVERY-KEY"));  // includes the NUL
    ASSERT_EQ(input.size(), 22u);
    input.insert(input.end(), key.begin(), key.end());
    const std::string checksumText = backup::base58Encode(backup::Sha256::of(input));
    // The whole text is compared, so member order, the spaces on both sides of the colon and the
    // final newline are fixed by this test.
    EXPECT_EQ(document, "{\n  \"checksum\" : \"" + checksumText + "\",\n  \"format\" : \"DWRK1\",\n  \"masterKey\" : \"" +
                            keyText + "\"\n}\n");
    const auto material = backup::decodeRecoveryKeyDocument(document);
    EXPECT_EQ(material.format, "DWRK1");
    EXPECT_EQ(material.masterKey, key);
    EXPECT_EQ(backup::parseRecoveryKeyText("  " + backup::portableRecoveryKeyText(key) + "\n").masterKey, key);
}

TEST(RecoveryKeyDocument, EveryRefusal) {
    const auto key = fixedKey();
    const std::string keyText = backup::base58Encode(key);
    const std::string sum = backup::base58Encode(backup::recoveryKeyChecksum(key));
    auto doc = [](const std::string& members) { return "{" + members + "}"; };
    const std::string good = "\"format\":\"DWRK1\",\"masterKey\":\"" + keyText + "\",\"checksum\":\"" + sum + "\"";
    backup::Bytes shortKey(31, 5);
    struct Row {
        std::string input;
        Case expected;
    };
    std::string changedSum = sum;
    // Both replacement letters belong to the alphabet, so the altered checksum still decodes and
    // the refusal comes from the comparison.
    changedSum[5] = changedSum[5] == 'a' ? 'b' : 'a';
    // Rows with two defects fix the order of the checks. A wrong format wins over a bad key text,
    // a bad checksum text wins over a 31-byte key, and the key length wins over a checksum that
    // does not match. The last row is valid JSON behind 70 KiB of blanks, so only its size can be
    // the reason.
    const std::vector<Row> rows = {
        {doc(good + ",\"extra\":\"x\""), Case::invalidDocument},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"" + keyText + "\""), Case::invalidDocument},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"" + keyText + "\",\"checksum\":5"), Case::invalidDocument},
        {"[" + doc(good) + "]", Case::invalidDocument},
        {"not json", Case::invalidDocument},
        {doc(good + ",\"format\":\"DWRK1\"").replace(1, 0, ""), Case::invalidDocument},  // four members
        {doc("\"format\":\"DWRK1\",\"format\":\"DWRK1\",\"masterKey\":\"" + keyText + "\""), Case::invalidDocument},
        {doc("\"format\":\"dwrk1\",\"masterKey\":\"0\",\"checksum\":\"" + sum + "\""), Case::unsupportedFormat},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"0OIl\",\"checksum\":\"" + sum + "\""), Case::invalidBase58},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"" + backup::base58Encode(shortKey) + "\",\"checksum\":\"0\""), Case::invalidBase58},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"" + backup::base58Encode(shortKey) + "\",\"checksum\":\"" + sum + "\""),
         Case::invalidMasterKeyLength},
        {doc("\"format\":\"DWRK1\",\"masterKey\":\"" + keyText + "\",\"checksum\":\"" + changedSum + "\""), Case::checksumMismatch},
        {std::string(70 * 1024, ' ') + doc(good), Case::invalidDocument},
    };
    for (const auto& row : rows) {
        // Cut to 80 characters so that the oversized row does not flood the output.
        SCOPED_TRACE(row.input.substr(0, 80));
        EXPECT_EQ(codecError([&] { backup::decodeRecoveryKeyDocument(row.input); }).errorCase(), row.expected);
    }
    EXPECT_EQ(codecError([&] { backup::decodeRecoveryKeyDocument(doc("\"format\":\"dwrk1\",\"masterKey\":\"x\",\"checksum\":\"y\"")); })
                  .format(),
              "dwrk1");
    // Index 10 is the 31-byte key with a well-formed checksum. A row inserted above it shifts the
    // index.
    EXPECT_EQ(codecError([&] { backup::decodeRecoveryKeyDocument(rows[10].input); }).length(), 31);

    // Portable text.
    const std::string text = "DWRK1-" + keyText + "-" + sum;
    // Hyphens can separate the parts because Base58 has none; two or four parts are refused before
    // anything is decoded. Blanks are trimmed only at the ends, so one inside the key is a Base58
    // error.
    const std::vector<Row> textRows = {
        {"", Case::invalidPortableText},
        {"DWRK1-" + keyText, Case::invalidPortableText},
        {text + "-x", Case::invalidPortableText},
        {"DWRK1-" + keyText.substr(0, 5) + " " + keyText.substr(5) + "-" + sum, Case::invalidBase58},
        {"DWRK1--" + sum, Case::invalidMasterKeyLength},
        {"DWRK2-" + keyText + "-" + sum, Case::unsupportedFormat},
        {std::string(300, 'a'), Case::invalidPortableText},
    };
    for (const auto& row : textRows) {
        SCOPED_TRACE(row.input.substr(0, 80));
        EXPECT_EQ(codecError([&] { backup::parseRecoveryKeyText(row.input); }).errorCase(), row.expected);
    }
    EXPECT_EQ(codecError([&] { backup::parseRecoveryKeyText("DWRK1--" + sum); }).length(), 0);
    EXPECT_EQ(backup::parseRecoveryKeyText("\t" + text + "\r\n").masterKey, key);
    // The encoder checks the length as well, so it cannot write a document that the decoder would
    // refuse.
    EXPECT_EQ(codecError([&] { backup::encodeRecoveryKeyDocument(shortKey); }).errorCase(), Case::invalidMasterKeyLength);
}

}  // namespace
}  // namespace tessaril::test

// Containers of many records, where sealing and opening hand the digest and the writes to helper threads:
// the bytes still match the reference, progress adds up, and with several damaged records the error is
// the one the first damaged record gives, with the destination left alone.

#include <gtest/gtest.h>

#include "backup/EncryptedContainer.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace Container = backup::DWEncryptedContainer;
using backup::DWEncryptedContainerError;
using Case = DWEncryptedContainerError::Case;

// Small records keep the plaintext at 39 * 8192 + 1000 = 320,488 bytes while still giving 40
// records to work through.
constexpr std::size_t recordSize = 8192;
constexpr std::size_t recordCount = 40;  // 39 full records and a short one
constexpr std::size_t plainSize = recordSize * (recordCount - 1) + 1000;
// A full data record takes 17 + 8192 + 28 = 8237 bytes; the short last one takes 17 + 1000 + 28 =
// 1045.
constexpr std::size_t sealedRecordLength = 17 + recordSize + 28;

// Seals one good container and keeps its bytes in memory; each damage works on a copy of them, so
// no row sees another row's damage.
struct StreamFixture {
    TempDir folder;
    backup::Bytes key = fixedKey(4);
    std::string plain = patternBytes(plainSize, 11);
    std::string bytes;
    std::size_t recordsStart = 0;

    StreamFixture() {
        writeFile(folder / "plain.bin", plain);
        const auto result = Container::seal(folder / "plain.bin", folder / "good.tlenc", "many", 5, key, recordSize);
        EXPECT_EQ(result.recordCount, recordCount);
        EXPECT_EQ(result.plaintextSHA256, backup::Sha256::of(std::span(
                                              reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
        bytes = readFile(folder / "good.tlenc");
        auto u32 = [&](std::size_t at) {
            std::uint32_t value = 0;
            // Big-endian; the cast to unsigned char keeps bytes from 0x80 up from being
            // sign-extended into the higher bits.
            for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
            return value;
        };
        // The two headers follow the first 16 bytes, with their lengths at offsets 8 and 12; the
        // first record starts right after them.
        recordsStart = 16 + u32(8) + u32(12);
    }
    // Holds for the data records 0 to 39, since all records before the last are full: record 39
    // starts 39 * 8237 = 321,243 bytes after recordsStart. Index 40 would not give the start of
    // the final record, because record 39 is short.
    std::size_t recordOffset(std::size_t index) const { return recordsStart + index * sealedRecordLength; }
};

TEST(ContainerStream, ManyRecordsRoundTripWithProgressAndReference) {
    StreamFixture f;
    // After the headers come 45 * 40 + 320,488 + 93 = 322,381 bytes. The 93 bytes are the final
    // record, which recordCount leaves out.
    EXPECT_EQ(f.bytes.size(), f.recordsStart + 45 * recordCount + plainSize + 93);
    std::int64_t progressTotal = 0;
    const auto result = Container::open(f.folder / "good.tlenc", f.folder / "out/plain.bin", f.key,
                                        [&](std::int64_t bytes) { progressTotal += bytes; });
    EXPECT_EQ(result.recordCount, recordCount);
    EXPECT_EQ(result.metadata.originalSize, plainSize);
    EXPECT_EQ(readFile(f.folder / "out/plain.bin"), f.plain);
    // Progress counts container bytes, final record included: 322,381, not the 320,488 bytes of
    // plaintext.
    EXPECT_EQ(progressTotal, static_cast<std::int64_t>(f.bytes.size() - f.recordsStart));
    // Nothing here creates the out folder, so open has to; a temporary file left beside the result
    // would fail this.
    EXPECT_EQ(folderEntries(f.folder / "out"), std::vector<std::string>{"plain.bin"});

    const auto reference = runReference({"open", backup::hexDigits(f.key), (f.folder / "good.tlenc").string()});
    EXPECT_EQ(reference.exitCode, 0) << reference.standardError;
}

// Several rows carry a second fault behind the first. Even if work on later records runs ahead,
// the error must be the one that reading record by record would meet first.
TEST(ContainerStream, FirstDamagedRecordDecidesTheError) {
    StreamFixture f;
    struct Row {
        const char* name;
        std::function<std::string(const StreamFixture&)> damage;
        Case expected;
    };
    // Takes the bytes by value, leaving the fixture's alone; XOR with a nonzero mask guarantees
    // that the byte really changes.
    auto flip = [](std::string b, std::size_t at) {
        b[at] ^= 0x20;
        return b;
    };
    // Offsets of 17 and more within a record hit its sealed part. The late truncation cuts 9 bytes
    // into record 30, inside its leading 17, and the missing final record is a cut exactly at the
    // end of record 39, so each data record there is still whole.
    const std::vector<Row> rows = {
        {"flipped byte in the first record", [&](const StreamFixture& t) { return flip(t.bytes, t.recordOffset(0) + 100); },
         Case::authenticationFailed},
        {"flipped byte in a middle record", [&](const StreamFixture& t) { return flip(t.bytes, t.recordOffset(20) + 5000); },
         Case::authenticationFailed},
        {"flipped byte in the last data record",
         [&](const StreamFixture& t) { return flip(t.bytes, t.recordOffset(recordCount - 1) + 40); }, Case::authenticationFailed},
        {"flipped byte, then a truncation two records later",
         [&](const StreamFixture& t) { return flip(t.bytes, t.recordOffset(10) + 60).substr(0, t.recordOffset(12) + 30); },
         Case::authenticationFailed},
        {"flipped byte, then records out of order",
         [&](const StreamFixture& t) {
             // Swapped records alone give invalidContainer, as ContainerTest.cpp shows; the flip
             // in record 3 lies before them and so must win with authenticationFailed.
             std::string b = flip(t.bytes, t.recordOffset(3) + 60);
             // Record 4 is saved before it is overwritten. Both records are full, so the exchange
             // moves no other offset.
             const std::string fourth = b.substr(t.recordOffset(4), sealedRecordLength);
             b.replace(t.recordOffset(4), sealedRecordLength, b.substr(t.recordOffset(5), sealedRecordLength));
             b.replace(t.recordOffset(5), sealedRecordLength, fourth);
             return b;
         },
         Case::authenticationFailed},
        {"truncated in a late record", [&](const StreamFixture& t) { return t.bytes.substr(0, t.recordOffset(30) + 9); },
         Case::truncated},
        {"final record missing", [&](const StreamFixture& t) { return t.bytes.substr(0, t.recordOffset(recordCount - 1) + 17 + 1000 + 28); },
         Case::finalRecordMissing},
        {"changed digest in the final record",
         [&](const StreamFixture& t) { return flip(t.bytes, t.bytes.size() - 20); }, Case::authenticationFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto damaged = f.folder / "damaged.tlenc";
        writeFile(damaged, row.damage(f));
        const auto outFolder = f.folder / "out";
        std::filesystem::create_directories(outFolder);
        writeFile(outFolder / "dest.bin", "previous content");
        // Checking without writing must give the same error as restoring to a file.
        for (const bool withDestination : {true, false}) {
            try {
                if (withDestination)
                    Container::open(damaged, outFolder / "dest.bin", f.key);
                else
                    Container::open(damaged, std::nullopt, f.key);
                ADD_FAILURE() << "damaged container opened";
            } catch (const DWEncryptedContainerError& error) {
                EXPECT_EQ(error.errorCase(), row.expected);
            }
        }
        EXPECT_EQ(readFile(outFolder / "dest.bin"), "previous content");
        // The failed open must also remove whatever it wrote on the way, not just spare the old
        // file.
        EXPECT_EQ(folderEntries(outFolder), std::vector<std::string>{"dest.bin"});
    }
}

}  // namespace
}  // namespace tessaril::test

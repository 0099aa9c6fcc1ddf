// The TLENC001 container against an independent Python reference, its tamper table and its edge cases.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "backup/EncryptedContainer.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

using backup::DWEncryptedContainerError;
namespace Container = backup::DWEncryptedContainer;
using Case = DWEncryptedContainerError::Case;

constexpr std::size_t MiB = 1024 * 1024;

std::string hex(const backup::Bytes& key) { return backup::hexDigits(key); }

// Hands the error back so that callers can check its case and version. Another exception type
// passes through and fails the test. The value returned when nothing is thrown is only a filler:
// ADD_FAILURE has already failed the test, even where invalidContainer is the expected case.
template <class Body>
DWEncryptedContainerError expectContainerError(Body&& body) {
    try {
        body();
    } catch (const DWEncryptedContainerError& error) {
        return error;
    }
    ADD_FAILURE() << "no container error";
    return DWEncryptedContainerError(Case::invalidContainer);
}

// Size of a container less its sealed private header (S): 16 + P + 45 per data record + plaintext + 93.
std::uint64_t expectedContainerSize(std::uint64_t plaintext, std::uint64_t publicLength, std::uint64_t records) {
    // The 45 bytes are 17 + 28 around each data record, the 93 are the final record, present even
    // for an empty file. For 4 MiB + 1 bytes in two records: 90 + 4,194,305 + 93 = 4,194,488, plus
    // 16 and the public header.
    return 16 + publicLength + 45 * records + plaintext + 93;
}

// Runs both directions, because an engine that only reads back its own containers could hold the
// same mistake in sealing and opening without failing.
TEST(ContainerInterop, EngineAndReferenceReadEachOther) {
    TempDir folder;
    const auto key = fixedKey();
    // Sizes on both sides of the 4 MiB record boundary, with the empty file and one of several
    // records; they give 0, 1, 1, 1, 2 and 3 data records.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1, 9 * MiB}) {
        SCOPED_TRACE(size);
        // Seeding with the size gives each round its own content, so output left from the round
        // before can't pass for this one's.
        const std::string bytes = patternBytes(size, static_cast<std::uint32_t>(size));
        const auto source = folder / ("source-" + std::to_string(size) + ".bin");
        writeFile(source, bytes);

        // Engine seals, the reference opens.
        const auto sealed = folder / "engine.tlenc";
        const auto result = Container::seal(source, sealed, "item-1", 7, key);
        // Division rounded up: 4 MiB gives 1, 4 MiB + 1 gives 2, and 0 gives 0, since an empty
        // file has no data record.
        const auto records = (size + 4 * MiB - 1) / (4 * MiB);
        EXPECT_EQ(result.recordCount, records);
        EXPECT_EQ(result.metadata.originalSize, size);
        const auto opened = runReference({"open", hex(key), sealed.string(), (folder / "reference.out").string()});
        // Stops here on failure, as the output parsed next would not be the summary.
        ASSERT_EQ(opened.exitCode, 0) << opened.standardError;
        const auto summary = nlohmann::json::parse(opened.standardOutput);
        EXPECT_EQ(summary["itemID"], "item-1");
        EXPECT_EQ(summary["contentVersion"], 7);
        EXPECT_EQ(summary["originalFileName"], source.filename().string());
        EXPECT_EQ(summary["recordCount"], records);
        EXPECT_EQ(summary["sha256"], backup::hexDigits(result.plaintextSHA256));
        EXPECT_EQ(readFile(folder / "reference.out"), bytes);
        const std::string publicHeader = summary["publicHeader"];
        // Compared as exact text, so key order and the absence of spaces count too; its length
        // also enters the size sum below. The recordSize is the default, as seal was given none.
        EXPECT_EQ(publicHeader, R"({"algorithm":"AES-256-GCM","format":"TLENC","itemID":"item-1","recordSize":4194304,"version":1})");
        // The sealed private header is the remaining unknown: read S from the file.
        const std::string container = readFile(sealed);
        // Four bytes at offset 12, most significant first.
        const std::uint32_t s = (static_cast<unsigned char>(container[12]) << 24) | (static_cast<unsigned char>(container[13]) << 16) |
                                (static_cast<unsigned char>(container[14]) << 8) | static_cast<unsigned char>(container[15]);
        EXPECT_EQ(container.size(), expectedContainerSize(size, publicHeader.size(), records) + s);

        // The reference seals, the engine opens onto an existing destination.
        const auto foreign = folder / "reference.tlenc";
        const auto made = runReference({"seal", hex(key), source.string(), foreign.string(), "item-2", "9"});
        ASSERT_EQ(made.exitCode, 0) << made.standardError;
        const auto destination = folder / "restored.bin";
        writeFile(destination, "old");
        const auto back = Container::open(foreign, destination, key);
        // The name is that of the source file the reference sealed, not of the container or the
        // destination.
        EXPECT_EQ(back.metadata, (backup::DWEncryptedContainerMetadata{"item-2", 9, source.filename().string(), size}));
        EXPECT_EQ(back.recordCount, records);
        EXPECT_EQ(readFile(destination), bytes);
        // The metadata can be had without restoring the content.
        EXPECT_EQ(Container::readMetadata(foreign, key).itemID, "item-2");
    }
}

// One container of three data records (record size 100) to damage in the tamper table.
struct TamperFixture {
    // Records of 100 bytes make each offset in the table easy to work out: every data record is 17
    // + 100 + 28 = 145 bytes long.
    TempDir folder;
    backup::Bytes key = fixedKey();
    std::string plain = patternBytes(300, 3);  // three full records of 100 bytes
    std::string bytes;
    std::size_t recordsStart = 0;  // offset of the first record

    TamperFixture() {
        writeFile(folder / "plain.bin", plain);
        Container::seal(folder / "plain.bin", folder / "good.tlenc", "item-x", 3, key, 100);
        bytes = readFile(folder / "good.tlenc");
        auto u32 = [&](std::size_t at) {
            return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
                   (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        };
        // Past the 16 leading bytes, the public header and the sealed private header, whose
        // lengths are read from offsets 8 and 12.
        recordsStart = 16 + u32(8) + u32(12);
    }
    // Index 3 is useful as well: as all three data records are full, recordsStart + 435 is where
    // the final record begins, and cutting there removes just that record.
    std::size_t recordOffset(int index) const { return recordsStart + static_cast<std::size_t>(index) * (17 + 100 + 28); }
    std::size_t recordLength() const { return 17 + 100 + 28; }
};

// Each row damages a fresh copy in one way and names the one case it must give. The same bytes
// then go to the reference, so the two have to agree on the reason and not merely on refusing.
TEST(ContainerTamper, EveryDamageIsRefusedAndLeavesTheDestination) {
    TamperFixture f;
    struct Row {
        const char* name;
        std::function<std::string(const TamperFixture&)> damage;
        Case expected;
        // Set where the container stays intact and only the key differs; the other rows leave it
        // out.
        bool wrongKey = false;
    };
    const std::vector<Row> rows = {
        {"truncated inside a record", [](const TamperFixture& t) { return t.bytes.substr(0, t.recordOffset(1) + 20); }, Case::truncated},
        {"shorter than the magic", [](const TamperFixture& t) { return t.bytes.substr(0, 5); }, Case::truncated},
        {"final record missing", [](const TamperFixture& t) { return t.bytes.substr(0, t.recordOffset(3)); }, Case::finalRecordMissing},
        {"swapped records",
         [](const TamperFixture& t) {
             std::string b = t.bytes;
             // Kept aside because the next step overwrites record 0. Both records are intact and
             // of equal length, so only their order is wrong, which is reported as
             // invalidContainer and not as a failed authentication.
             const std::string first = b.substr(t.recordOffset(0), t.recordLength());
             b.replace(t.recordOffset(0), t.recordLength(), b.substr(t.recordOffset(1), t.recordLength()));
             b.replace(t.recordOffset(1), t.recordLength(), first);
             return b;
         },
         Case::invalidContainer},
        {"appended byte", [](const TamperFixture& t) { return t.bytes + "x"; }, Case::invalidContainer},
        {"flipped byte in a sealed record",
         [](const TamperFixture& t) {
             std::string b = t.bytes;
             // Byte 40 lies behind the record's 17 leading bytes, so the damage is in the sealed
             // part and leaves the leading bytes as they were.
             b[t.recordOffset(1) + 40] ^= 0x01;
             return b;
         },
         Case::authenticationFailed},
        {"changed item id",
         [](const TamperFixture& t) {
             std::string b = t.bytes;
             // The first match is in the readable public header. The new id has the same length,
             // so the header still parses and its stored length still fits; only authentication
             // can notice the change.
             b.replace(b.find("item-x"), 6, "item-y");
             return b;
         },
         Case::authenticationFailed},
        {"wrong magic",
         [](const TamperFixture& t) {
             std::string b = t.bytes;
             // The last of the eight magic bytes: TLENC001 becomes TLENC002.
             b[7] = '2';
             return b;
         },
         Case::invalidContainer},
        {"wrong key", [](const TamperFixture& t) { return t.bytes; }, Case::authenticationFailed, true},
        {"version 2",
         [](const TamperFixture& t) {
             std::string b = t.bytes;
             // Same length again, so the header stays readable. The version must be judged before
             // authentication, or this row would give authenticationFailed like the changed item
             // id.
             b.replace(b.find("\"version\":1"), 11, "\"version\":2");
             return b;
         },
         Case::unsupportedVersion},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto damaged = f.folder / "damaged.tlenc";
        writeFile(damaged, row.damage(f));
        const auto outFolder = f.folder / "out";
        std::filesystem::create_directories(outFolder);
        // Written anew for each row, so that a destination spoiled by one row doesn't carry over
        // to the next.
        writeFile(outFolder / "dest.bin", "previous content");
        // Seed 9 against the fixture's seed 1: a key of valid length, so the refusal comes from
        // authentication and not from the length check.
        const auto key = row.wrongKey ? fixedKey(9) : f.key;
        const auto error = expectContainerError([&] { Container::open(damaged, outFolder / "dest.bin", key); });
        EXPECT_EQ(error.errorCase(), row.expected);
        if (row.expected == Case::unsupportedVersion) {
            // open names the version it met, while readMetadata reports the same container just as
            // invalidContainer.
            EXPECT_EQ(error.version(), 2);
            EXPECT_EQ(expectContainerError([&] { Container::readMetadata(damaged, key); }).errorCase(), Case::invalidContainer);
        }
        EXPECT_EQ(readFile(outFolder / "dest.bin"), "previous content");
        // No temporary file may stay beside the untouched destination.
        EXPECT_EQ(folderEntries(outFolder), std::vector<std::string>{"dest.bin"});
        // The reference refuses the same damage for the same reason.
        const auto reference = runReference({"open", hex(key), damaged.string()});
        // The reference exits with 2 and puts the name of the case on the first line of its error
        // output.
        EXPECT_EQ(reference.exitCode, 2);
        const std::string reason = reference.standardError.substr(0, reference.standardError.find('\n'));
        // Holds just the cases used in the table; a row with another case needs an entry here, or
        // at() throws.
        static const std::map<Case, std::string> names = {
            {Case::truncated, "truncated"}, {Case::finalRecordMissing, "finalRecordMissing"},
            {Case::invalidContainer, "invalidContainer"}, {Case::authenticationFailed, "authenticationFailed"},
            {Case::unsupportedVersion, "unsupportedVersion"}};
        EXPECT_EQ(reason, names.at(row.expected));
    }
    // The undamaged container opens.
    EXPECT_EQ(Container::open(f.folder / "good.tlenc", std::nullopt, f.key).recordCount, 3u);
}

TEST(ContainerSeal, EdgeCases) {
    TempDir folder;
    const auto key = fixedKey();
    writeFile(folder / "empty", "");
    const auto empty = Container::seal(folder / "empty", folder / "empty.tlenc", "e", 1, key);
    // An empty file gives no data record, yet its container must still open and restore an empty
    // file.
    EXPECT_EQ(empty.recordCount, 0u);
    EXPECT_EQ(backup::hexDigits(empty.plaintextSHA256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Container::open(folder / "empty.tlenc", folder / "empty.out", key);
    EXPECT_EQ(readFile(folder / "empty.out"), "");

    // Exactly two records of the record size: no empty third record; progress adds up to the records.
    writeFile(folder / "two", patternBytes(200));
    const auto two = Container::seal(folder / "two", folder / "two.tlenc", "t", 1, key, 100);
    EXPECT_EQ(two.recordCount, 2u);
    std::int64_t reported = 0;
    Container::open(folder / "two.tlenc", std::nullopt, key, [&](std::int64_t bytes) { reported += bytes; });
    // Each data record counts 17 + 100 + 28 = 145 bytes and the final record 93, so 2 * 145 + 93 =
    // 383. Progress is reported without a destination too.
    EXPECT_EQ(reported, 2 * (17 + 128) + 17 + 76);

    // Any record size from 1 to the largest a 32-bit sealed length can hold is taken: above 64 MiB too.
    const std::int64_t large = (std::int64_t{64} << 20) + 1;
    // The record size is an upper bound: 200 bytes at 64 MiB + 1 make one short record.
    const auto wide = Container::seal(folder / "two", folder / "wide.tlenc", "w", 1, key, large);
    EXPECT_EQ(wide.recordCount, 1u);
    Container::open(folder / "wide.tlenc", folder / "wide.out", key);
    EXPECT_EQ(readFile(folder / "wide.out"), patternBytes(200));
    // Sealing adds 28 bytes, and 4,294,967,268 + 28 is exactly 2^32, one more than a 32-bit length
    // can hold. A size one smaller would still fit.
    EXPECT_EQ(expectContainerError([&] { Container::seal(folder / "two", folder / "x.tlenc", "t", 1, key, 4'294'967'268LL); })
                  .errorCase(),
              Case::invalidContainer);

    // Sealing twice: other bytes, same digest.
    Container::seal(folder / "two", folder / "two-again.tlenc", "t", 1, key, 100);
    EXPECT_NE(readFile(folder / "two.tlenc"), readFile(folder / "two-again.tlenc"));
    // The digest covers the plaintext, so it stays the same while the sealed bytes differ.
    EXPECT_EQ(Container::open(folder / "two-again.tlenc", std::nullopt, key).plaintextSHA256, two.plaintextSHA256);

    // Key lengths other than 32 are refused before anything is created.
    for (std::size_t length : {31u, 33u}) {
        // One byte too short and one too long, the nearest lengths on either side of 32.
        const backup::Bytes badKey(length, 1);
        // This destination and the one for open lie in folders that don't exist. Had either call
        // prepared its output before checking the key, the folder could be there afterwards.
        EXPECT_EQ(expectContainerError([&] { Container::seal(folder / "two", folder / "new/x.tlenc", "t", 1, badKey); }).errorCase(),
                  Case::invalidMasterKey);
        EXPECT_EQ(expectContainerError([&] { Container::open(folder / "two.tlenc", folder / "new2/x", badKey); }).errorCase(),
                  Case::invalidMasterKey);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "new"));
    EXPECT_FALSE(std::filesystem::exists(folder / "new2"));
    EXPECT_EQ(expectContainerError([&] { Container::seal(folder / "two", folder / "x.tlenc", "t", 1, key, 0); }).errorCase(),
              Case::invalidContainer);
    // A symbolic link is never sealed through.
    std::filesystem::create_symlink(folder / "two", folder / "link");
    // Reported as a file system error and not as a container error, so expectContainerError would
    // not catch it.
    EXPECT_THROW(Container::seal(folder / "link", folder / "link.tlenc", "t", 1, key), std::filesystem::filesystem_error);
}

// Another thread keeps appending to the source while it is sealed. The seal must notice, fail with
// sourceChanged and leave the container from an earlier seal as it was.
TEST(ContainerSeal, SourceChangingDuringSealFailsAndKeepsTheOldContainer) {
    TempDir folder;
    const auto key = fixedKey();
    const auto source = folder / "growing.bin";
    // Six records of the default size, so that sealing lasts long enough for appends to fall into
    // it.
    writeFile(source, patternBytes(24 * MiB));
    writeFile(folder / "old.bin", "old");
    Container::seal(folder / "old.bin", folder / "dest.tlenc", "g", 1, key);
    const std::string before = readFile(folder / "dest.tlenc");

    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread writer([&] {
        // With O_APPEND each write lands at the current end, so the file only grows and the bytes
        // already there stay the same.
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        while (!stop) {
            if (::write(fd, "z", 1) == 1) ++appended;
        }
        ::close(fd);
    });
    while (appended == 0) std::this_thread::yield();
    // Starts once at least one byte has been appended, so the writer is known to be at work and
    // not still starting up.
    const auto error = expectContainerError([&] { Container::seal(source, folder / "dest.tlenc", "g", 2, key); });
    // Must come before the join, as the writer loops until it sees this.
    stop = true;
    writer.join();
    EXPECT_EQ(error.errorCase(), Case::sourceChanged);
    EXPECT_EQ(readFile(folder / "dest.tlenc"), before);
    // The whole folder is compared, so the temporary container of the failed seal must be gone
    // too.
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"dest.tlenc", "growing.bin", "old.bin"}));
}

}  // namespace
}  // namespace tessaril::test

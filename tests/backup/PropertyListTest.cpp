// The binary property-list codec against Python's plistlib (an independent writer and reader) and against
// hostile input.

#include <gtest/gtest.h>

#include "backup/BinaryPropertyList.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace plist = backup::plist;

// Checks the binary property-list codec from two sides. The first test encodes a dictionary for a
// Python script to read back, then decodes a file the script wrote, so a mistake shared by encoder
// and decoder cannot cancel itself out. The second starts from one small valid document, cuts it,
// overwrites its bytes, and adds a hand-built cycle and a size limit.
TEST(PropertyList, RoundTripsThroughPlistlib) {
    TempDir folder;
    plist::Value root = plist::Value::makeDictionary();
    root.set("contentVersion", plist::Value::makeInteger(1'700'000'000'123LL));
    root.set("originalFileName", plist::Value::makeString("报告 q3.pdf"));
    // plistlib reads an eight-byte integer as signed, so this value stored in eight bytes would
    // come back as -1. The script compares it with 2**64 - 1.
    root.set("originalSize", plist::Value::makeInteger(static_cast<__int128>(UINT64_MAX)));
    root.set("negative", plist::Value::makeInteger(-5));
    root.set("fileKey", plist::Value::makeData(backup::Bytes(32, 0xAB)));
    root.set("flag", plist::Value::makeBoolean(true));
    const auto encoded = plist::encode(root);
    writeFile(folder / "ours.plist", std::string(encoded.begin(), encoded.end()));
    const auto script = folder / "check.py";
    writeFile(script,
              "import plistlib, sys\n"
              "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
              "assert d == {'contentVersion': 1700000000123, 'originalFileName': '报告 q3.pdf', 'originalSize': 2**64 - 1,"
              " 'negative': -5, 'fileKey': b'\\xab' * 32, 'flag': True}, d\n"
              "open(sys.argv[2], 'wb').write(plistlib.dumps({'a': 'x' * 40, 'b': [1, 300, 70000, 2**40], 'c': {'n': b''},"
              " 'd': 'ü' * 20}, fmt=plistlib.FMT_BINARY))\n");
    const auto run = platform::runProcess({"/usr/bin/python3", script.string(), (folder / "ours.plist").string(),
                                           (folder / "theirs.plist").string()});
    // A failed Python assert ends the script with a non-zero code and prints the decoded
    // dictionary to standard error, which is shown here. Stopping matters because theirs.plist is
    // written only after that assert.
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const std::string theirs = readFile(folder / "theirs.plist");
    const auto decoded = plist::decode(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
    EXPECT_EQ(decoded.find("a")->string, std::string(40, 'x'));
    ASSERT_EQ(decoded.find("b")->array.size(), 4u);
    EXPECT_TRUE(decoded.find("b")->array[3].integer == (static_cast<__int128>(1) << 40));
    EXPECT_TRUE(decoded.find("c")->find("n")->data.empty());
    std::string umlauts;
    // Each "ü" is two bytes in UTF-8, so the 20 characters are expected as a 40-byte string.
    for (int i = 0; i < 20; ++i) umlauts += "ü";
    EXPECT_EQ(decoded.find("d")->string, umlauts);
}

TEST(PropertyList, RefusesHostileInput) {
    plist::Value root = plist::Value::makeDictionary();
    root.set("k", plist::Value::makeString("value"));
    const auto good = plist::encode(root);
    auto decodeBytes = [](const backup::Bytes& bytes) { return plist::decode(bytes); };
    EXPECT_NO_THROW(decodeBytes(good));
    // Every truncation and every single-byte change either decodes or is refused; none crashes.
    for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_THROW(decodeBytes(backup::Bytes(good.begin(), good.begin() + cut)), plist::PropertyListError);
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Success is accepted too, because a changed byte can still leave a valid document: 0x7F
        // in place of a letter of "value" is still ASCII. An exception of another type is not
        // caught and fails the test.
        for (std::uint8_t value : {0x00, 0x0F, 0x7F, 0xD1, 0xFF}) {
            backup::Bytes changed = good;
            changed[at] = value;
            try {
                decodeBytes(changed);
            } catch (const plist::PropertyListError&) {
            }
        }
    }
    // A dictionary that refers to itself is a cycle.
    backup::Bytes cyclic = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 0x01, 0x00, 0x51, 'k', 0x08, 0x0B};
    // The object bytes before the trailer fill offsets 0 to 14. The dictionary sits at 8, its key
    // "k" at 11, and the table at 13 holds those two offsets. The value reference is 0, the
    // dictionary itself. Bytes 6 and 7 make offsets and references one byte wide, and the top
    // object stays 0.
    std::uint8_t trailer[32] = {};
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 2;   // two objects
    trailer[31] = 13;  // offset table at 13
    cyclic.insert(cyclic.end(), trailer, trailer + 32);
    EXPECT_THROW(decodeBytes(cyclic), plist::PropertyListError);
    // A size limit is enforced before parsing.
    plist::Limits tiny;
    tiny.maximumBytes = 10;
    EXPECT_THROW(plist::decode(good, tiny), plist::PropertyListError);
}

}  // namespace
}  // namespace tessaril::test

/*
 * Writes small safetensors files and index files into a temporary folder and checks what the
 * tovin_st C interface accepts, refuses and reports. The files are built as strings, so each table
 * row can break the format in one place. Opening goes through one helper that turns the return
 * code and message buffer into a single string to compare. Handles it passes out belong to the
 * test, which closes them before opening the next. The later tests go on from opening to lookup,
 * raw data, conversion, ranged reads and metadata.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/TempDir.hpp"
#include "tts-service/tovin_st.h"

namespace {

using tessaril::test::TempDir;
using tessaril::test::writeFile;

// A safetensors file with the given header JSON (padded to 8) and data section.
std::string stFile(const std::string& header, const std::string& data, bool pad = true) {
    std::string h = header;
    if (pad)
        while (h.size() % 8) h += ' ';
    // The length prefix is taken after padding, so it counts the spaces too: "{}" becomes an
    // 8-byte header and, with no data, a 16-byte file. Its bytes are copied in host order, which
    // matches the format's little-endian field only on a little-endian machine.
    uint64_t n = h.size();
    std::string out((const char*)&n, 8);
    return out + h + data;
}

// Opens the path and returns "ok" or the library's message. With an out pointer the handle passes
// to the caller, who must close it; without one it is closed here, so calls that only want the
// message leave nothing open.
std::string open_message(const std::string& path, tovin_st** out = nullptr) {
    tovin_st* h = nullptr;
    char msg[256] = "";
    int rc = tovin_st_open(&h, path.c_str(), msg, sizeof msg);
    if (out)
        *out = h;
    else
        tovin_st_close(h);
    return rc == 0 ? "ok" : msg;
}

TEST(TtsSafetensors, ShardsFollowTheIndexSortedAndOnce) {
    TempDir dir;
    writeFile(dir / "a.safetensors",
              stFile(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", std::string(4, '\0')));
    writeFile(dir / "b.safetensors",
              stFile(R"({"y":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", std::string(4, '\0')));
    // The map names b before a, and b twice. Two shards with a at position 0 therefore shows both
    // the sorting and the removal of duplicates.
    writeFile(
        dir / "model.safetensors.index.json",
        R"({"metadata":{"total_size":8},"weight_map":{"y":"b.safetensors","x":"a.safetensors","z":"b.safetensors"}})");
    tovin_st* h = nullptr;
    ASSERT_EQ(open_message(dir.path().string(), &h), "ok");
    ASSERT_EQ(tovin_st_shard_count(h), 2u);
    EXPECT_NE(std::string(tovin_st_shard_path(h, 0)).find("a.safetensors"), std::string::npos);
    ASSERT_NE(tovin_st_find(h, "y"), nullptr);
    EXPECT_EQ(tovin_st_find(h, "y")->shard, 1u);
    EXPECT_EQ(tovin_st_find(h, "missing"), nullptr);
    tovin_st_close(h);
}

TEST(TtsSafetensors, IndexEntriesMayNotLeaveTheFolder) {
    TempDir dir;
    // A well-formed file really exists at the place the relative entry points to, so the refusal
    // comes from the path and not from a missing or broken shard.
    writeFile(dir / "outside.safetensors", stFile("{}", ""));
    writeFile(dir / "model" / "model.safetensors.index.json",
              R"({"weight_map":{"x":"../outside.safetensors"}})");
    EXPECT_NE(open_message((dir / "model").string()).find("lies outside"), std::string::npos);
    writeFile(dir / "model" / "model.safetensors.index.json", R"({"weight_map":{"x":"/etc/passwd"}})");
    EXPECT_NE(open_message((dir / "model").string()).find("lies outside"), std::string::npos);
}

TEST(TtsSafetensors, FolderFallbacks) {
    TempDir dir;
    writeFile(dir / "m" / "model.safetensors", stFile("{}", ""));
    // An empty weight map names no shard, yet the folder still opens with the one file it holds.
    writeFile(dir / "m" / "model.safetensors.index.json", R"({"weight_map":{}})");
    tovin_st* h = nullptr;
    ASSERT_EQ(open_message((dir / "m").string(), &h), "ok");
    EXPECT_EQ(tovin_st_shard_count(h), 1u);
    tovin_st_close(h);
    writeFile(dir / "n" / "z.safetensors", stFile("{}", ""));
    writeFile(dir / "n" / ".safetensors", stFile("{}", ""));
    // A number where a shard name belongs voids the index, and the folder's own files are used
    // instead. The count of 2 includes the file whose whole name is the suffix.
    writeFile(dir / "n" / "model.safetensors.index.json", R"({"weight_map":{"x":1}})");
    ASSERT_EQ(open_message((dir / "n").string(), &h), "ok");
    EXPECT_EQ(tovin_st_shard_count(h), 2u);
    tovin_st_close(h);
    // Once the weight map is read, what follows it no longer matters; before it, a malformation voids the index.
    const struct {
        const char* index;
        // Tells which route was taken: the folder holds a and b but every index names only a, so 1
        // means the index was followed and 2 means it was dropped and both files were found.
        uint32_t shards;
    } indexes[] = {
        {R"({"weight_map":{"x":"a.safetensors","y":"a.safetensors"}, oops)", 1},
        {R"({"note":[1,2,{"deep":"x"}],"weight_map":{"x":"a.safetensors"}})", 1},
        {R"({"note":oops, "weight_map":{"x":"a.safetensors"}})", 1},  // a bare word is skipped unread
        {R"({"note" 1, "weight_map":{"x":"a.safetensors"}})", 2},
        {R"({"weight_map":{"x":"a.safetensors","y":5}})", 2},
    };
    writeFile(dir / "i" / "a.safetensors", stFile("{}", ""));
    writeFile(dir / "i" / "b.safetensors", stFile("{}", ""));
    for (const auto& ix : indexes) {
        SCOPED_TRACE(ix.index);
        writeFile(dir / "i" / "model.safetensors.index.json", ix.index);
        ASSERT_EQ(open_message((dir / "i").string(), &h), "ok");
        EXPECT_EQ(tovin_st_shard_count(h), ix.shards);
        tovin_st_close(h);
    }
    // A folder with files but no shard among them is an error, not an empty model.
    writeFile(dir / "empty" / "readme.txt", "x");
    EXPECT_NE(open_message((dir / "empty").string()).find("no .safetensors file in"), std::string::npos);
}

TEST(TtsSafetensors, HeaderAndDescriptorChecks) {
    TempDir dir;
    struct Row {
        std::string file;
        // Looked up as a substring, so a row may quote only the telling part of a message.
        std::string expect;
    };
    std::string zeros24(24, '\0');
    // Sizes are dtype width times the product of the dimensions: [2,3] in F32 needs 6 * 4 = 24
    // bytes. An empty shape is a scalar of one element, and a zero dimension gives no elements and
    // an empty range. Data left over after the last tensor is accepted. The two huge shapes fail
    // differently: 4294967296 fits as a dimension but its square is 2^64, which overflows the
    // product, while 18446744073709551616 is already too large for a single dimension.
    const Row rows[] = {
        {stFile(R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})", zeros24), "ok"},
        {stFile(R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})", zeros24),
         "tensor 't': F32 of 6 elements needs 24 bytes, header says 20"},
        {stFile(R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", zeros24), "ok"},
        {stFile(R"({"t":{"dtype":"F32","shape":[0,5],"data_offsets":[0,0]}})", zeros24), "ok"},
        {stFile(R"({"t":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' has rank > 8 or a bad dimension"},
        {stFile(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' has rank > 8 or a bad dimension"},
        {stFile(R"({"t":{"dtype":"F32","shape":[2.5],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' has a malformed descriptor"},
        {stFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", zeros24),
         "tensor 't' has a malformed descriptor"},
        {stFile(R"({"t":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})", zeros24),
         "payload lies outside"},
        {stFile(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' is missing dtype, shape or data_offsets"},
        {stFile(R"({"t":[]})", zeros24), "tensor 't' is not an object"},
        {stFile(R"([1])", zeros24), "safetensors header is not a JSON object"},
        {stFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})", zeros24), "truncated"},
        {stFile(R"({"__metadata__":{"a":"b","n":5},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                zeros24),
         "ok"},
        {stFile(R"({"t":{}})", zeros24), "tensor 't' has an empty descriptor"},
        {stFile(R"({"t":{"dtype" "F32"}})", zeros24), "tensor 't' has a malformed field"},
        {stFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})", zeros24), "safetensors header is truncated"},
        {stFile(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' shape overflows"},
        {stFile(R"({"t":{"dtype":"U8","shape":[18446744073709551616],"data_offsets":[0,4]}})", zeros24),
         "tensor 't' has rank > 8 or a bad dimension"},
        {stFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]} "u":1})", zeros24),
         "safetensors header is malformed"},
        {stFile(R"({})", ""), "ok"},
        {std::string(7, '\0'), "is too small to be safetensors"},
    };
    int i = 0;
    for (const Row& r : rows) {
        std::string path = (dir / ("f" + std::to_string(i++) + ".bin")).string();
        writeFile(path, r.file);
        EXPECT_NE(open_message(path).find(r.expect), std::string::npos)
            << r.file.substr(8) << " -> " << open_message(path);
    }
    // Built unpadded with 6 header bytes, then given a length of 12 and 6 more spaces. Length and
    // content agree, so the only thing wrong is that 12 is not a multiple of 8.
    std::string unaligned = stFile("{}    ", "", false);
    // The explicit count of 8 is needed because the literal holds zero bytes, at the first of
    // which a plain conversion would stop.
    unaligned.replace(0, 8, std::string("\x0c\0\0\0\0\0\0\0", 8));
    unaligned += "      ";
    writeFile(dir / "u.bin", unaligned);
    EXPECT_NE(open_message((dir / "u.bin").string()).find("unaligned"), std::string::npos);
    std::string huge = stFile("{}", "");
    // The second byte of the little-endian length is worth 256, so the declared header grows from
    // 8 to 264 bytes while the file stays at 16.
    huge[1] = 1;
    writeFile(dir / "h.bin", huge);
    EXPECT_NE(open_message((dir / "h.bin").string()).find("declares a 264-byte header in a 16-byte file"),
              std::string::npos);
}

TEST(TtsSafetensors, UnknownDtypesAndConversion) {
    TempDir dir;
    std::string data;
    float v[2] = {1.5f, -2.0f};
    data.append((const char*)v, 8);
    // An unknown dtype has no known element width, so its byte range is not held against its shape
    // and the file still opens. The two tensors' ranges overlap, which is accepted as well.
    writeFile(
        dir / "t.bin",
        stFile(
            R"({"odd":{"dtype":"F4","shape":[3],"data_offsets":[0,3]},"f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
            data));
    tovin_st* h = nullptr;
    ASSERT_EQ(open_message((dir / "t.bin").string(), &h), "ok");
    const tovin_st_tensor* odd = tovin_st_find(h, "odd");
    ASSERT_NE(odd, nullptr);
    float out[3];
    // Only the conversion is refused for the unknown dtype; its raw bytes stay reachable.
    EXPECT_EQ(tovin_st_to_f32(h, odd, out), -1);
    EXPECT_NE(tovin_st_data(h, odd), nullptr);
    ASSERT_EQ(tovin_st_to_f32(h, tovin_st_find(h, "f"), out), 0);
    EXPECT_EQ(out[1], -2.0f);
    char buf[4];
    char msg[128];
    // Bytes 4 to 8 end exactly at the end of the 8-byte tensor and are allowed; starting at 6
    // would run to 10 and is refused.
    EXPECT_EQ(tovin_st_read(h, tovin_st_find(h, "f"), 4, buf, 4, msg, sizeof msg), 0);
    EXPECT_EQ(tovin_st_read(h, tovin_st_find(h, "f"), 6, buf, 4, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tovin_st_read: range outside tensor");
    tovin_st_close(h);
}

// There is no index here, so both files are picked up from the folder and their equal tensor names
// collide.
TEST(TtsSafetensors, DuplicateNamesAcrossShardsFail) {
    TempDir dir;
    std::string one =
        stFile(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", std::string(1, '\0'));
    writeFile(dir / "a.safetensors", one);
    writeFile(dir / "b.safetensors", one);
    EXPECT_EQ(open_message(dir.path().string()), "tensor 'w' appears in more than one shard");
}

// 300 tensors over two shards named by an index, found by name in header order; escaped names are found
// decoded; the first shard's string metadata is kept, other values and the second shard's metadata are not.
TEST(TtsSafetensors, ManyTensorsEscapedNamesAndMetadata) {
    TempDir dir;
    // Names start at the given number but offsets start at 0 in each shard, so w.150 lies at [0,1]
    // of the second one. A comma goes before the first tensor only when extra entries precede it.
    const auto shard = [](int first, int count, const std::string& extra) {
        std::string header = "{" + extra;
        for (int i = 0; i < count; ++i)
            header += (i || !extra.empty() ? "," : "") + std::string("\"w.") + std::to_string(first + i) +
                      "\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[" + std::to_string(i) + "," +
                      std::to_string(i + 1) + "]}";
        return stFile(header + "}", std::string(count, '\x07'));
    };
    writeFile(dir / "b.safetensors",
              shard(150, 150, R"("__metadata__":{"format":"second","only_b":"x"},"caf\u00e9 \ud83d\ude00":{"dtype":"F32","shape":[],"data_offsets":[150,154]})"));
    writeFile(dir / "a.safetensors", shard(0, 150, R"("__metadata__":{"format":"pt","n":5,"o":{"x":"y"},"k":"v"})"));
    std::string index = R"({"weight_map":{)";
    for (int i = 0; i < 300; ++i)
        index += (i ? "," : "") + std::string("\"w.") + std::to_string(i) + "\":\"" + (i < 150 ? "a" : "b") + ".safetensors\"";
    writeFile(dir / "model.safetensors.index.json", index + "}}");
    // The second shard's float needs its four bytes after the 150 bytes of its U8 tensors.
    {
        std::string b = tessaril::test::readFile(dir / "b.safetensors");
        // The data section is last in the file, so appending extends it without touching the
        // header or its length.
        b += std::string(4, '\0');
        writeFile(dir / "b.safetensors", b);
    }
    tovin_st* h = nullptr;
    ASSERT_EQ(open_message(dir.path().string(), &h), "ok");
    // The 300 numbered tensors plus the escaped one, which the index does not list but which is
    // found because its shard is loaded.
    ASSERT_EQ(tovin_st_count(h), 301u);
    for (int i = 0; i < 300; ++i) {
        const std::string name = "w." + std::to_string(i);
        const tovin_st_tensor* t = tovin_st_find(h, name.c_str());
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->shard, i < 150 ? 0u : 1u) << name;
        ASSERT_NE(tovin_st_data(h, t), nullptr);
        EXPECT_EQ(*(const uint8_t*)tovin_st_data(h, t), 7) << name;
    }
    EXPECT_STREQ(tovin_st_at(h, 0)->name, "w.0");
    // Position 150 is the second shard's first tensor: metadata takes no position, and the escaped
    // entry comes before w.150. The raw string left the escapes for the JSON reader, which joins
    // the surrogate pair into one four-byte UTF-8 character.
    EXPECT_STREQ(tovin_st_at(h, 150)->name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(tovin_st_at(h, 301), nullptr);
    EXPECT_NE(tovin_st_find(h, "caf\xc3\xa9 \xf0\x9f\x98\x80"), nullptr);
    EXPECT_EQ(tovin_st_find(h, "W.0"), nullptr);
    const char* value = nullptr;
    ASSERT_EQ(tovin_st_metadata(h, "format", &value), 0);
    EXPECT_STREQ(value, "pt");
    ASSERT_EQ(tovin_st_metadata(h, "k", &value), 0);
    EXPECT_STREQ(value, "v");
    // Both keys exist in the first shard, but a number and an object are not strings, so they are
    // reported like absent ones.
    EXPECT_EQ(tovin_st_metadata(h, "n", &value), -1);
    EXPECT_EQ(tovin_st_metadata(h, "o", &value), -1);
    EXPECT_EQ(tovin_st_metadata(h, "only_b", &value), -1);
    tovin_st_close(h);
    // Argument refusals, each with its message.
    char msg[128] = "";
    EXPECT_EQ(tovin_st_open(&h, nullptr, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tovin_st_open: null argument");
    EXPECT_EQ(tovin_st_open_dir(&h, nullptr, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tovin_st_open_dir: null argument");
    // The same array serves two refusals: a count of 0 is a bad argument, while a count of 1
    // reaches the null path inside it.
    const char* none[1] = {nullptr};
    EXPECT_EQ(tovin_st_open_shards(&h, none, 0, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tovin_st_open_shards: bad arguments");
    EXPECT_EQ(tovin_st_open_shards(&h, none, 1, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "null shard path");
    // The variable still held the closed handle's address when the refusals began, so null here
    // shows that a refused open clears it.
    EXPECT_EQ(h, nullptr);
}

}  // namespace

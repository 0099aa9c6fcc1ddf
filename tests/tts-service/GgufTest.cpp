/*
 * Builds GGUF files byte by byte, opens them through the tovin_gguf calls and checks the values
 * read back or the message given on refusal. GgufWriter gathers metadata, tensor records and
 * payload in separate strings, and bytes() joins them behind a header. A test writes that result
 * into a TempDir and passes the path to openMessage, which returns "ok" or the error text. A test
 * that takes the handle through the out parameter has to close it itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/tovin_gguf.h"

namespace {

using tessaril::test::TempDir;
using tessaril::test::writeFile;

// Checks nothing, so a test can write a file that contradicts itself. The helpers count entries in
// kv and nt, but a test may overwrite these to declare entries that do not exist. Metadata and
// tensor calls may be mixed, as each kind goes to its own string.
struct GgufWriter {
    std::string meta, tensors, data;
    uint64_t kv = 0, nt = 0;
    uint32_t version = 3;
    // Only sets the padding in bytes() and is not written to the file. A file declaring another
    // alignment needs a general.alignment entry as well.
    uint64_t alignment = 32;
    template <typename T>
    static void put(std::string& s, T v) {
        // Copies the value in host byte order with the width of T. Callers name T where the
        // argument has a different type, as with type codes given as int literals.
        s.append((const char*)&v, sizeof v);
    }
    // Writes a 64-bit length and then the characters without a terminator, so "a" takes 9 bytes.
    static void str(std::string& s, const std::string& v) {
        put<uint64_t>(s, v.size());
        s += v;
    }
    void kvU32(const std::string& k, uint32_t v) {
        str(meta, k);
        // 4 is the type code for uint32; the other helpers write 10 for uint64, 8 for a string and
        // 9 for an array.
        put<uint32_t>(meta, 4);
        put(meta, v);
        kv++;
    }
    void kvU64(const std::string& k, uint64_t v) {
        str(meta, k);
        put<uint32_t>(meta, 10);
        put(meta, v);
        kv++;
    }
    void kvStr(const std::string& k, const std::string& v) {
        str(meta, k);
        put<uint32_t>(meta, 8);
        str(meta, v);
        kv++;
    }
    void kvStrArray(const std::string& k, const std::vector<std::string>& v) {
        str(meta, k);
        put<uint32_t>(meta, 9);
        // The element type is given once, before the count, and the elements follow without types
        // of their own.
        put<uint32_t>(meta, 8);
        put<uint64_t>(meta, v.size());
        for (const auto& s : v) str(meta, s);
        kv++;
    }
    // The caller supplies the value already encoded. For an array (type 9), raw must itself start
    // with the element type and the count.
    void kvRaw(const std::string& k, uint32_t type, const std::string& raw) {
        str(meta, k);
        put(meta, type);
        meta += raw;
        kv++;
    }
    // dims go out in the given order, with ne[0] first. The offset counts from the start of the
    // padded data section, not from the start of the file.
    void tensor(const std::string& name, uint32_t type, const std::vector<uint64_t>& dims, uint64_t offset) {
        str(tensors, name);
        put<uint32_t>(tensors, (uint32_t)dims.size());
        for (uint64_t d : dims) put(tensors, d);
        put(tensors, type);
        put(tensors, offset);
        nt++;
    }
    std::string bytes() const {
        std::string out = "GGUF";
        put(out, version);
        // The tensor count comes before the metadata count, although the metadata itself comes
        // before the tensor records.
        put(out, nt);
        put(out, kv);
        out += meta + tensors;
        while (out.size() % alignment) out += '\0';
        // Padding is measured from the start of the file and added before the data, so offset 0 is
        // aligned. An empty writer gives a 24-byte header padded to 32.
        return out + data;
    }
};

// Closes the handle unless out is given. The message is copied into the returned string, so it
// outlives the local buffer.
std::string openMessage(const std::string& path, bool split = false, tovin_gguf** out = nullptr) {
    tovin_gguf* h = nullptr;
    char msg[256] = "";
    int rc = split ? tovin_gguf_open_split(&h, path.c_str(), msg, sizeof msg)
                   : tovin_gguf_open(&h, path.c_str(), msg, sizeof msg);
    if (out)
        *out = h;
    else
        tovin_gguf_close(h);
    return rc == 0 ? "ok" : msg;
}

TEST(TtsGguf, ReadsMetadataAndTensors) {
    TempDir dir;
    GgufWriter w;
    w.kvStr("general.architecture", "qwen3");
    w.kvStrArray("tokens", {"a", "bc"});
    w.kvStrArray("none", {});
    w.kvU32("count", 7);
    // Type 0 is a 4-byte float, so 4 x 2 elements fill exactly the 32 bytes of data below.
    w.tensor("f", 0, {4, 2}, 0);
    w.data.assign(32, '\0');
    writeFile(dir / "m.gguf", w.bytes());
    tovin_gguf* h = nullptr;
    ASSERT_EQ(openMessage((dir / "m.gguf").string(), false, &h), "ok");
    EXPECT_STREQ(tovin_gguf_arch(h), "qwen3");
    const tovin_kv* tokens = tovin_gguf_kv_find(h, "tokens");
    ASSERT_NE(tokens, nullptr);
    const char* s;
    uint64_t n;
    ASSERT_EQ(tovin_kv_arr_str(tokens, 1, &s, &n), 0);
    EXPECT_EQ(std::string(s, n), "bc");
    uint64_t count = 0;
    // An empty array is still found and has length 0, unlike a key that is absent.
    EXPECT_EQ(tovin_kv_arr_len(tovin_gguf_kv_find(h, "none"), &count), 0);
    EXPECT_EQ(count, 0u);
    uint64_t v;
    ASSERT_EQ(tovin_kv_u64(tovin_gguf_kv_find(h, "count"), &v), 0);
    EXPECT_EQ(v, 7u);
    const tovin_gguf_tensor* f = tovin_gguf_find(h, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nbytes, 32u);
    EXPECT_NE(tovin_gguf_data(h, f), nullptr);
    uint64_t dims[8];
    tovin_gguf_shape_row_major(f, dims);
    // Row-major order reverses the stored dimensions: {4, 2} becomes {2, 4}.
    EXPECT_EQ(dims[0], 2u);
    tovin_gguf_close(h);
}

TEST(TtsGguf, RefusesMalformedFiles) {
    TempDir dir;
    // expect is a part of the message, looked up with find, so text around it, such as a path,
    // does not matter.
    struct Row {
        std::string name;
        std::string bytes;
        std::string expect;
    };
    std::vector<Row> rows;
    {
        GgufWriter w;
        w.version = 1;
        rows.push_back({"v1", w.bytes(), "unsupported GGUF version 1"});
    }
    // 4 + 19 = 23 bytes, one short of the 24-byte header.
    rows.push_back({"small", std::string("GGUF") + std::string(19, '\0'), "is not a GGUF file (too small)"});
    {
        GgufWriter w;
        std::string raw;
        // The array declares arrays as its elements but holds none; the element type alone must be
        // enough for the refusal.
        GgufWriter::put<uint32_t>(raw, 9);
        GgufWriter::put<uint64_t>(raw, 1);
        w.kvRaw("nested", 9, raw);
        rows.push_back({"nested", w.bytes(), "GGUF nested arrays are not allowed ('nested')"});
    }
    {
        GgufWriter w;
        w.tensor("q", 2, {40}, 0);
        w.data.assign(64, '\0');
        rows.push_back({"q40", w.bytes(), "tensor 'q': Q4_0 needs ne[0] to be a multiple of 32"});
    }
    {
        GgufWriter w;
        // Without dimensions there is no stored ne[0], and the tensor must still fail the
        // multiple-of-32 rule.
        w.tensor("q", 2, {}, 0);
        w.data.assign(64, '\0');
        rows.push_back({"q0", w.bytes(), "tensor 'q': Q4_0 needs ne[0] to be a multiple of 32"});
    }
    {
        GgufWriter w;
        // 48 is a multiple of 8 but not a power of two.
        w.kvU64("general.alignment", 48);
        w.alignment = 48;
        rows.push_back({"a48", w.bytes(), "GGUF alignment 48 is invalid"});
    }
    {
        // Stored as a float the alignment is still read, through its unsigned form.
        GgufWriter w;
        std::string raw;
        GgufWriter::put<float>(raw, 48.0f);
        w.kvRaw("general.alignment", 6, raw);
        w.alignment = 48;
        rows.push_back({"a48f", w.bytes(), "GGUF alignment 48 is invalid"});
    }
    {
        GgufWriter w;
        // This is 2 to the power 21, so the row tests the size of the value, not its form.
        w.kvU64("general.alignment", 2097152);
        rows.push_back({"a2m", w.bytes(), "GGUF alignment 2097152 is invalid"});
    }
    {
        GgufWriter w;
        w.tensor("t", 0, {8}, 0);
        // Both tensors are aligned and fit in the 64 bytes, which leaves the repeated name as the
        // only fault.
        w.tensor("t", 0, {8}, 32);
        w.data.assign(64, '\0');
        rows.push_back({"dup", w.bytes(), "tensor 't' appears more than once"});
    }
    {
        GgufWriter w;
        // 1000 floats need 4000 bytes and only 64 are present.
        w.tensor("t", 0, {1000}, 0);
        w.data.assign(64, '\0');
        rows.push_back({"out", w.bytes(), "payload lies outside"});
    }
    {
        // Declared counts are not trusted for allocation.
        GgufWriter w;
        w.kv = 67108864;
        rows.push_back({"manykv", w.bytes(), "truncated"});
        std::string raw;
        GgufWriter::put<uint32_t>(raw, 8);
        GgufWriter::put<uint64_t>(raw, 268435456);
        GgufWriter w2;
        w2.kvRaw("strings", 9, raw);
        rows.push_back({"manystr", w2.bytes(), "GGUF array 'strings' runs past the file"});
    }
    {
        GgufWriter w;
        // The 32 bytes from offset 4 end at 36, inside the data, so only the alignment is wrong.
        w.tensor("t", 0, {8}, 4);
        w.data.assign(64, '\0');
        rows.push_back({"unaligned", w.bytes(), "tensor 't' is not aligned to 32"});
    }
    {
        GgufWriter w;
        // The product of the dimensions is 1, so size cannot be the reason for the refusal.
        w.tensor("t", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0);
        w.data.assign(32, '\0');
        rows.push_back({"rank9", w.bytes(), "tensor 't' has rank 9 (max 8)"});
    }
    {
        GgufWriter w;
        w.tensor("t", 0, {4, 0}, 0);
        w.data.assign(32, '\0');
        rows.push_back({"zero", w.bytes(), "tensor 't' has an invalid shape"});
    }
    {
        GgufWriter w;
        w.tensor("t", 4, {32}, 0);
        w.data.assign(64, '\0');
        rows.push_back({"type4", w.bytes(), "tensor 't': unknown ggml type 4"});
    }
    {
        GgufWriter w;
        w.nt = 268435457;
        rows.push_back({"manytensors", w.bytes(), "GGUF header invalid in '"});
    }
    {
        GgufWriter w;
        // 13 is one past float64 (12), the last metadata type code.
        w.kvRaw("odd", 13, std::string(8, '\0'));
        rows.push_back({"type13", w.bytes(), "GGUF metadata 'odd' has type 13"});
    }
    for (const Row& r : rows) {
        std::string path = (dir / (r.name + ".gguf")).string();
        writeFile(path, r.bytes);
        std::string got = openMessage(path);
        EXPECT_NE(got.find(r.expect), std::string::npos) << r.name << ": " << got;
    }
}

TEST(TtsGguf, SplitSets) {
    TempDir dir;
    for (int part = 1; part <= 3; ++part) {
        GgufWriter w;
        w.tensor("t" + std::to_string(part), 0, {8}, 0);
        w.data.assign(32, '\0');
        char name[64];
        snprintf(name, sizeof name, "model-%05d-of-00003.gguf", part);
        writeFile(dir / name, w.bytes());
    }
    tovin_gguf* h = nullptr;
    // Opening the middle part must bring in the whole set, not just the parts after it.
    ASSERT_EQ(openMessage((dir / "model-00002-of-00003.gguf").string(), true, &h), "ok");
    EXPECT_EQ(tovin_gguf_shard_count(h), 3u);
    // Shard indexes start at 0 while file names start at 1, so t3 from part 00003 is in shard 2.
    EXPECT_EQ(tovin_gguf_find(h, "t3")->shard, 2u);
    tovin_gguf_close(h);
    GgufWriter single;
    writeFile(dir / "x-00004-of-00003.gguf", single.bytes());
    // Part 4 of 3 cannot belong to a set, so it opens alone.
    ASSERT_EQ(openMessage((dir / "x-00004-of-00003.gguf").string(), true, &h), "ok");
    EXPECT_EQ(tovin_gguf_shard_count(h), 1u);
    tovin_gguf_close(h);
}

// Metadata scalars read through each of the three integer and float forms: signed values sign-extended, floats
// saturating (NaN and values at or below 0 give 0 unsigned), bool as 0 or 1; typed reads refuse other types;
// array elements convert the same way.
TEST(TtsGguf, MetadataScalarConversions) {
    TempDir dir;
    GgufWriter w;
    // The width written follows the argument's type, which is why the values below are cast.
    const auto raw = [](auto v) {
        std::string r;
        GgufWriter::put(r, v);
        return r;
    };
    w.kvRaw("i8", 1, raw((int8_t)-5));
    w.kvRaw("neg", 6, raw(-1.5f));
    w.kvRaw("big", 6, raw(1e30f));
    w.kvRaw("nan", 12, raw(std::nan("")));
    w.kvRaw("flag", 7, raw((uint8_t)2));
    w.kvRaw("u8", 0, raw((uint8_t)200));
    w.kvStr("text", "words");
    // An array value by hand: element type 6 (float), a count of 2, then the two floats.
    std::string floats = raw((uint32_t)6) + raw((uint64_t)2) + raw(2.5f) + raw(-1.0f);
    w.kvRaw("floats", 9, floats);
    std::string shorts = raw((uint32_t)3) + raw((uint64_t)1) + raw((int16_t)-7);
    w.kvRaw("shorts", 9, shorts);
    writeFile(dir / "kv.gguf", w.bytes());
    tovin_gguf* h = nullptr;
    ASSERT_EQ(openMessage((dir / "kv.gguf").string(), false, &h), "ok");
    // Traced: -5 as unsigned is 2^64 - 5, ending in FB; -1.5 is cut toward zero to -1 and gives 0
    // unsigned. 1e30f keeps its suffix because the double 1e30 is a slightly different number.
    const struct {
        const char* key;
        uint64_t u;
        int64_t i;
        double f;  // NaN: expect NaN
    } rows[] = {
        {"i8", 0xFFFFFFFFFFFFFFFBull, -5, -5.0},
        {"neg", 0, -1, -1.5},
        {"big", UINT64_MAX, INT64_MAX, 1e30f},
        {"nan", 0, 0, std::nan("")},
        {"flag", 1, 1, 1.0},
        {"u8", 200, 200, 200.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        const tovin_kv* kv = tovin_gguf_kv_find(h, r.key);
        ASSERT_NE(kv, nullptr);
        // 7 is not expected in any row, so an output left unwritten shows up.
        uint64_t u = 7;
        int64_t i = 7;
        double f = 7;
        ASSERT_EQ(tovin_kv_u64(kv, &u), 0);
        ASSERT_EQ(tovin_kv_i64(kv, &i), 0);
        ASSERT_EQ(tovin_kv_f64(kv, &f), 0);
        EXPECT_EQ(u, r.u);
        EXPECT_EQ(i, r.i);
        // NaN does not equal itself and needs its own check.
        if (std::isnan(r.f))
            EXPECT_TRUE(std::isnan(f));
        else
            EXPECT_EQ(f, r.f);
    }
    int flag = 0;
    EXPECT_EQ(tovin_kv_bool(tovin_gguf_kv_find(h, "flag"), &flag), 0);
    EXPECT_EQ(flag, 1);
    // Numeric reads accept a bool, but a bool read does not accept an integer.
    EXPECT_EQ(tovin_kv_bool(tovin_gguf_kv_find(h, "u8"), &flag), -1);
    uint64_t u = 0;
    EXPECT_EQ(tovin_kv_u64(tovin_gguf_kv_find(h, "text"), &u), -1);
    EXPECT_EQ(tovin_kv_u64(tovin_gguf_kv_find(h, "floats"), &u), -1);
    const char* text = nullptr;
    EXPECT_EQ(tovin_kv_str(tovin_gguf_kv_find(h, "u8"), &text), -1);
    EXPECT_EQ(tovin_kv_arr_type(tovin_gguf_kv_find(h, "u8")), -1);
    EXPECT_EQ(tovin_kv_arr_type(tovin_gguf_kv_find(h, "floats")), 6);
    float f = 0;
    ASSERT_EQ(tovin_kv_arr_f32(tovin_gguf_kv_find(h, "floats"), 1, &f), 0);
    EXPECT_EQ(f, -1.0f);
    // Index 2 is one past the end of the two floats.
    EXPECT_EQ(tovin_kv_arr_f32(tovin_gguf_kv_find(h, "floats"), 2, &f), -1);
    int64_t i = 0;
    ASSERT_EQ(tovin_kv_arr_i64(tovin_gguf_kv_find(h, "shorts"), 0, &i), 0);
    EXPECT_EQ(i, -7);
    // With no architecture or alignment entry, the reader gives an empty string, not null, and an
    // alignment of 32.
    EXPECT_STREQ(tovin_gguf_arch(h), "");
    EXPECT_EQ(tovin_gguf_alignment(h), 32u);
    EXPECT_EQ(tovin_gguf_version(h), 3u);
    tovin_gguf_close(h);
}

// A name of a set of one, or with part 0, is opened as the single file it names.
TEST(TtsGguf, SplitNamesOutsideASetOpenOneFile) {
    TempDir dir;
    GgufWriter single;
    // The last name has a part number within its total, 1 of 1000, yet opens alone too, so a total
    // of 1000 is not taken as a set.
    for (const char* name : {"m-00001-of-00001.gguf", "m-00000-of-00002.gguf", "m-00001-of-01000.gguf"}) {
        SCOPED_TRACE(name);
        writeFile(dir / name, single.bytes());
        tovin_gguf* h = nullptr;
        ASSERT_EQ(openMessage((dir / name).string(), true, &h), "ok");
        EXPECT_EQ(tovin_gguf_shard_count(h), 1u);
        tovin_gguf_close(h);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/tovin_gguf.h"

namespace {

using tessaril::test::TempDir;
using tessaril::test::writeFile;

struct GgufWriter {
    std::string meta, tensors, data;
    uint64_t kv = 0, nt = 0;
    uint32_t version = 3;
    uint64_t alignment = 32;
    template <typename T>
    static void put(std::string& s, T v) {
        s.append((const char*)&v, sizeof v);
    }
    static void str(std::string& s, const std::string& v) {
        put<uint64_t>(s, v.size());
        s += v;
    }
    void kvU32(const std::string& k, uint32_t v) {
        str(meta, k);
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
        put<uint32_t>(meta, 8);
        put<uint64_t>(meta, v.size());
        for (const auto& s : v) str(meta, s);
        kv++;
    }
    void kvRaw(const std::string& k, uint32_t type, const std::string& raw) {
        str(meta, k);
        put(meta, type);
        meta += raw;
        kv++;
    }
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
        put(out, nt);
        put(out, kv);
        out += meta + tensors;
        while (out.size() % alignment) out += '\0';
        return out + data;
    }
};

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
    EXPECT_EQ(dims[0], 2u);
    tovin_gguf_close(h);
}

TEST(TtsGguf, RefusesMalformedFiles) {
    TempDir dir;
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
    rows.push_back({"small", std::string("GGUF") + std::string(19, '\0'), "is not a GGUF file (too small)"});
    {
        GgufWriter w;
        std::string raw;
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
        w.tensor("q", 2, {}, 0);
        w.data.assign(64, '\0');
        rows.push_back({"q0", w.bytes(), "tensor 'q': Q4_0 needs ne[0] to be a multiple of 32"});
    }
    {
        GgufWriter w;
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
        w.kvU64("general.alignment", 2097152);
        rows.push_back({"a2m", w.bytes(), "GGUF alignment 2097152 is invalid"});
    }
    {
        GgufWriter w;
        w.tensor("t", 0, {8}, 0);
        w.tensor("t", 0, {8}, 32);
        w.data.assign(64, '\0');
        rows.push_back({"dup", w.bytes(), "tensor 't' appears more than once"});
    }
    {
        GgufWriter w;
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
    ASSERT_EQ(openMessage((dir / "model-00002-of-00003.gguf").string(), true, &h), "ok");
    EXPECT_EQ(tovin_gguf_shard_count(h), 3u);
    EXPECT_EQ(tovin_gguf_find(h, "t3")->shard, 2u);
    tovin_gguf_close(h);
    GgufWriter single;
    writeFile(dir / "x-00004-of-00003.gguf", single.bytes());
    ASSERT_EQ(openMessage((dir / "x-00004-of-00003.gguf").string(), true, &h), "ok");
    EXPECT_EQ(tovin_gguf_shard_count(h), 1u);
    tovin_gguf_close(h);
}

}  // namespace

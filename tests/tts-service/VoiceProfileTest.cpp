/*
 * Exercises the voice profile file from three sides: what the writer produces, what the reader
 * accepts, and how the cache path is derived from the model folder and recording. Damaged or
 * borderline files are assembled byte by byte, given owner-only permissions and passed to the
 * reader, so a refusal comes from the content under test. The last test covers the rules for
 * reference recordings and the adapter calls that must work without a loaded model.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/adapter.h"
#include "tts-service/audio_wav.h"
#include "tts-service/voice_profile.h"

namespace {

using tessaril::test::readFile;
using tessaril::test::TempDir;
using tessaril::test::writeFile;

// A frame is 16 codes, and with zero frames a null pointer is passed in place of the codes. The
// check is an EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns a string.
std::string save(const TempDir& dir, const std::string& name, uint32_t dim, const std::string& text,
                 uint32_t frames) {
    std::vector<float> emb(dim, 0.25f);
    std::vector<int32_t> codes(frames * 16, 3);
    std::string path = (dir / name).string();
    EXPECT_EQ(qwen_voice_profile_save(path.c_str(), dim, text.c_str(), emb.data(),
                                      frames ? codes.data() : nullptr, frames),
              0);
    return path;
}

// Returns just the status. The buffers belong to the caller and are freed here; starting them as
// null keeps the frees harmless when a refused load hands nothing back.
int load(const std::string& path, uint32_t dim, const std::string& text) {
    float* e = nullptr;
    int32_t* c = nullptr;
    uint32_t f = 0;
    int rc = qwen_voice_profile_load(path.c_str(), dim, text.c_str(), &e, &c, &f);
    free(e);
    free(c);
    return rc;
}

// Appends the four bytes in the byte order of the machine that runs the test.
void put_u32(std::string& s, uint32_t v) {
    s.append((const char*)&v, 4);
}

TEST(TtsVoiceProfile, RoundTripAndSizeChecks) {
    TempDir dir;
    std::string p = save(dir, "a.qvoice", 8, "", 0);
    // The fixed fields take 124 bytes and the embedding 8 * 4 = 32. With no transcript and no
    // frames nothing else is stored.
    EXPECT_EQ(readFile(p).size(), 124u + 32u);
    EXPECT_EQ(load(p, 8, ""), 0);
    // The caller states the length and transcript it expects, and a file that differs in either is
    // refused.
    EXPECT_EQ(load(p, 16, ""), -1);
    EXPECT_EQ(load(p, 8, "text"), -1);
    std::string icl = save(dir, "b.qvoice", 4, "hello", 2);
    EXPECT_EQ(load(icl, 4, "hello"), 0);
    std::vector<float> emb(4, 0.0f);
    std::string text2048(2048, 'x');
    EXPECT_EQ(
        qwen_voice_profile_save((dir / "c.qvoice").c_str(), 4, text2048.c_str(), emb.data(), nullptr, 0), -1);
    std::vector<int32_t> codes(1001 * 16);
    EXPECT_EQ(qwen_voice_profile_save((dir / "c.qvoice").c_str(), 4, "t", emb.data(), codes.data(), 1001),
              -1);
    // A transcript needs codes with it; here it is well within the limits and still refused.
    EXPECT_EQ(qwen_voice_profile_save((dir / "c.qvoice").c_str(), 4, "t", emb.data(), nullptr, 0), -1);
}

TEST(TtsVoiceProfile, RefusesUnsafeOrDamagedFiles) {
    TempDir dir;
    std::string p = save(dir, "a.qvoice", 8, "", 0);
    std::string good = readFile(p);
    // Sets mode 0600 on the file, since the reader also refuses by permissions (see the 0644 case
    // below) and would otherwise fail a variant for the wrong reason.
    auto variant = [&](const std::string& name, const std::string& bytes) {
        std::string path = (dir / name).string();
        writeFile(path, bytes);
        chmod(path.c_str(), 0600);
        return path;
    };
    std::string nan = good;
    float bad = NAN;
    // Offset 12 skips the magic, the version and the length, so the NaN lands in the first
    // embedding value.
    memcpy(&nan[12], &bad, 4);
    EXPECT_EQ(load(variant("nan.qvoice", nan), 8, ""), -1);
    std::string flags4 = good;
    // The flags are the last four bytes when no block follows, and this sets their lowest byte.
    flags4[flags4.size() - 4] = 4;
    EXPECT_EQ(load(variant("flags.qvoice", flags4), 8, ""), -1);
    EXPECT_EQ(load(variant("extra.qvoice", good + "X"), 8, ""), -1);
    // Four trailing bytes that name no block are not a block, whatever their first byte is.
    for (const std::string& tail : {std::string(4, '\0'), std::string("\0PAD", 4), std::string("TPAX")}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        EXPECT_EQ(load(variant("tail.qvoice", good + tail), 8, ""), -1);
    }
    std::string tpad = good + "TPAD";
    // One entry needs 12 bytes of payload.
    put_u32(tpad, 1);
    tpad += std::string(12, '\0');
    EXPECT_EQ(load(variant("tpad.qvoice", tpad), 8, ""), 0);
    std::string wovr = "WOVR";
    put_u32(wovr, 1);
    put_u32(wovr, 1);
    put_u32(wovr, 1);
    // With all three counts at 1 the payload is 4 * 2 + 2 * (1 + 2) = 14 bytes, the sum that
    // wovrPayload computes below.
    wovr += std::string(4 * 2 + 2 * (1 + 2), '\0');
    EXPECT_EQ(load(variant("wovr.qvoice", good + wovr), 8, ""), 0);
    EXPECT_EQ(load(variant("both.qvoice", tpad + wovr), 8, ""), 0);
    // Both blocks are valid, but TPAD has to come before WOVR. The substr removes the profile in
    // front and leaves the bare TPAD block.
    EXPECT_EQ(load(variant("swapped.qvoice", good + wovr + tpad.substr(good.size())), 8, ""), -1);
    // A count of zero is refused although the block is complete with no payload.
    std::string tpad0 = good + "TPAD";
    put_u32(tpad0, 0);
    EXPECT_EQ(load(variant("tpad0.qvoice", tpad0), 8, ""), -1);
    std::string shared = variant("shared.qvoice", good);
    // The bytes are those of a good profile, so the read permission for group and others alone
    // causes the refusal.
    chmod(shared.c_str(), 0644);
    EXPECT_EQ(load(shared, 8, ""), -1);
    std::string link = (dir / "link.qvoice").string();
    // The link points to a profile that is itself valid; being reached through a link is what is
    // refused.
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    EXPECT_EQ(load(link, 8, ""), -1);
    // 31 bytes end inside the embedding, which runs from byte 12 to 44.
    EXPECT_EQ(load(variant("short.qvoice", good.substr(0, 31)), 8, ""), -1);
}

// A profile's bytes field by field, so that a case can hold what the writer never writes.
struct ProfileBytes {
    // The defaults describe a file that loads, as the "plain" case shows, so a case needs to name
    // just the fields it changes.
    uint32_t dim = 8;
    float first = 0.25f;  // the embedding's first value; the others are 0.25
    std::string text;
    uint32_t frames = 0;
    // Bit 1 goes with a profile without codes and bit 2 with one that has them; the value 5
    // satisfies the first kind.
    uint32_t flags = 5;
    std::string tail;  // blocks after "META"

    // Lengths are taken from the members, while flags and frames are written as given, so
    // contradictory files can be built. The result is 124 bytes plus the embedding, the transcript
    // and 64 bytes per frame, followed by the tail.
    std::string bytes() const {
        std::string s = "QVCE";
        put_u32(s, 3);
        put_u32(s, dim);
        for (uint32_t i = 0; i < dim; ++i) {
            float v = i == 0 ? first : 0.25f;
            s.append((const char*)&v, 4);
        }
        put_u32(s, (uint32_t)text.size());
        s += text;
        put_u32(s, frames);
        for (uint32_t i = 0; i < frames * 16; ++i) put_u32(s, 3);
        s += "META";
        s += std::string(24, '\0');
        // The embedding length is stored a second time inside the META part and is kept equal to
        // the first here.
        put_u32(s, dim);
        s += std::string(68, '\0');
        put_u32(s, flags);
        return s + tail;
    }
};

// Count and payload size are separate arguments so that a block can promise more than it holds: n
// = 2 with 12 bytes is one entry short.
std::string tpadBlock(uint32_t n, uint64_t payload) {
    std::string s = "TPAD";
    put_u32(s, n);
    return s + std::string(payload, '\0');
}

// Gives the header alone; the payload follows as a string in the small cases and as file growth in
// the two largest.
std::string wovrHeader(uint32_t a, uint32_t b, uint32_t c) {
    std::string s = "WOVR";
    put_u32(s, a);
    put_u32(s, b);
    put_u32(s, c);
    return s;
}

// Four bytes for each of a + b items and two for each of a * c + b * (a + b). For 1, 1, 1 that is
// 8 + 2 * 3 = 14. The 64-bit parameters keep the products from wrapping at 32 bits.
uint64_t wovrPayload(uint64_t a, uint64_t b, uint64_t c) { return 4 * (a + b) + 2 * (a * c + b * (a + b)); }

// Cases come in pairs around a limit: 2047 and 2048 characters, 1000 and 1001 frames, 16,384 and
// 16,385 entries. Where transcript and frames disagree, flags 7 sets both kind bits, so the flags
// cannot be the cause of the refusal. The zero-count WOVR cases carry the exact payload the
// formula gives, so they are not refused for their length.
TEST(TtsVoiceProfile, ReaderTableOfLimitsAndBlocks) {
    TempDir dir;
    const std::string text2047(2047, 't'), text2048(2048, 't');
    struct Case {
        const char* name;
        ProfileBytes profile;
        std::string expectedText;
        uint64_t fill;  // zero bytes appended (a block's payload)
        int rc;
        // Guards the arithmetic of the two size cases: 156 profile bytes + 16 header bytes +
        // 67,108,692 payload bytes = 67,108,864. The larger file has 65 more bytes for one
        // character and one frame, and a payload 64 bytes smaller.
        uint64_t size = 0;  // when not 0: the file's whole size
    } cases[] = {
        {"plain", {}, "", 0, 0},
        {"infinity", {.first = INFINITY}, "", 0, -1},
        {"negative infinity", {.first = -INFINITY}, "", 0, -1},
        {"largest finite value", {.first = 3.4028235e38f}, "", 0, 0},
        {"flags 1 without codes", {.flags = 1}, "", 0, 0},
        {"flags 2 without codes", {.flags = 2}, "", 0, -1},
        {"flags 2 with codes", {.text = "hi", .frames = 1, .flags = 2}, "hi", 0, 0},
        {"flags 1 with codes", {.text = "hi", .frames = 1, .flags = 1}, "hi", 0, -1},
        {"flags 6 with codes", {.text = "hi", .frames = 1, .flags = 6}, "hi", 0, 0},
        {"transcript of 2047", {.text = text2047, .frames = 1, .flags = 6}, text2047, 0, 0},
        {"transcript of 2048", {.text = text2048, .frames = 1, .flags = 6}, text2048, 0, -1},
        {"1000 frames", {.text = "hi", .frames = 1000, .flags = 6}, "hi", 0, 0},
        {"1001 frames", {.text = "hi", .frames = 1001, .flags = 6}, "hi", 0, -1},
        {"no frames with a transcript", {.text = "hi", .frames = 0, .flags = 7}, "hi", 0, -1},
        {"frames without a transcript", {.frames = 1, .flags = 7}, "", 0, -1},
        {"TPAD 16,384", {.tail = tpadBlock(16384, 16384 * 12)}, "", 0, 0},
        {"TPAD 16,385", {.tail = tpadBlock(16385, 16385 * 12)}, "", 0, -1},
        {"TPAD past the end", {.tail = tpadBlock(2, 12)}, "", 0, -1},
        {"WOVR past the end", {.tail = wovrHeader(1, 1, 1) + std::string(wovrPayload(1, 1, 1) - 1, '\0')}, "", 0, -1},
        {"WOVR a = 0", {.tail = wovrHeader(0, 1, 1) + std::string(wovrPayload(0, 1, 1), '\0')}, "", 0, -1},
        {"WOVR b = 0", {.tail = wovrHeader(1, 0, 1) + std::string(wovrPayload(1, 0, 1), '\0')}, "", 0, -1},
        {"WOVR c = 0", {.tail = wovrHeader(1, 1, 0) + std::string(wovrPayload(1, 1, 0), '\0')}, "", 0, -1},
        {"WOVR c = 65,536", {.tail = wovrHeader(1, 1, 65536) + std::string(wovrPayload(1, 1, 65536), '\0')}, "", 0, 0},
        {"WOVR c = 65,537", {.tail = wovrHeader(1, 1, 65537) + std::string(wovrPayload(1, 1, 65537), '\0')}, "", 0, -1},
        // Whole, well-formed files of the largest size and of one byte more (a transcript of one character
        // and one frame make the odd size).
        {"67,108,864 bytes", {.tail = wovrHeader(661, 1, 50760)}, "", wovrPayload(661, 1, 50760), 0, 67108864},
        {"67,108,865 bytes", {.text = "x", .frames = 1, .flags = 6, .tail = wovrHeader(617, 1, 54380)}, "x",
         wovrPayload(617, 1, 54380), -1, 67108865},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "case.qvoice").string();
        // The cases share one path, so the earlier file goes first and none of its length or mode
        // carries over.
        unlink(path.c_str());
        writeFile(path, c.profile.bytes());
        chmod(path.c_str(), 0600);
        const uint64_t size = c.profile.bytes().size() + c.fill;
        // Growing a file with truncate makes the added part read as zeros, so the payload of some
        // 64 MiB need not be built in memory.
        if (c.fill) ASSERT_EQ(truncate(path.c_str(), (off_t)size), 0);
        if (c.size) ASSERT_EQ(size, c.size);
        EXPECT_EQ(load(path, c.profile.dim, c.expectedText), c.rc);
    }
}

TEST(TtsVoiceProfile, CachePathFollowsModelFiles) {
    TempDir dir;
    writeFile(dir / "model" / "config.json", "{}");
    writeFile(dir / "model" / "speech_tokenizer" / "config.json", "{}");
    writeFile(dir / "ref.wav", "RIFF");
    char a[4096], b[4096];
    std::string model = (dir / "model").string(), profiles = (dir / "profiles").string(),
                wav = (dir / "ref.wav").string();
    ASSERT_EQ(profile_path(model.c_str(), profiles.c_str(), wav.c_str(), "", 8, a, sizeof a), 0);
    ASSERT_EQ(profile_path(model.c_str(), profiles.c_str(), wav.c_str(), "", 8, b, sizeof b), 0);
    EXPECT_STREQ(a, b);
    // A slash, 64 hexadecimal digits and the seven characters of ".qvoice".
    EXPECT_EQ(std::string(a).size(), profiles.size() + 1 + 64 + 7);
    // UTIME_OMIT leaves the access time alone. Size and content stay as they were, so the changed
    // path below comes from the modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "model" / "config.json").c_str(), times, 0), 0);
    ASSERT_EQ(profile_path(model.c_str(), profiles.c_str(), wav.c_str(), "", 8, b, sizeof b), 0);
    EXPECT_STRNE(a, b);
    // This folder has a config.json but no speech_tokenizer folder, and no path can be made for
    // it.
    writeFile(dir / "bare" / "config.json", "{}");
    EXPECT_EQ(profile_path((dir / "bare").c_str(), profiles.c_str(), wav.c_str(), "", 8, b, sizeof b), -1);
}

// The cache key, computed here from its definition: a version tag, the model folder, the key transcript and
// the embedding length, then name, size and modification time of each regular file of the model folder and
// of its "speech_tokenizer" folder in name order, then the recording's bytes.
TEST(TtsVoiceProfile, CacheKeyIsTheDigestOfItsParts) {
    TempDir dir;
    const std::filesystem::path model = dir / "model";
    writeFile(model / "b.json", "{\"b\":1}");
    writeFile(model / "a.safetensors", "weights");
    // Lies in a subfolder that takes no part in the key; if folders were walked recursively, the
    // digests would differ.
    writeFile(model / "nested" / "ignored.bin", "x");
    writeFile(model / "speech_tokenizer" / "config.json", "{}");
    writeFile(dir / "ref.wav", std::string(40000, 'w'));
    // The nanoseconds are not zero, so a key that used whole seconds would not match.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (model / "b.json").c_str(), times, 0), 0);
    // For each file the name goes in without its terminator, followed by 24 bytes: size, seconds
    // and nanoseconds as 64-bit integers.
    const auto addFiles = [](EVP_MD_CTX* md, const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, and the digest depends on the order, so the
        // names are sorted first.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st;
            ASSERT_EQ(stat((folder / name).c_str(), &st), 0);
            const int64_t fields[3] = {(int64_t)st.st_size, (int64_t)st.st_mtim.tv_sec, (int64_t)st.st_mtim.tv_nsec};
            EVP_DigestUpdate(md, name.data(), name.size());
            EVP_DigestUpdate(md, fields, sizeof fields);  // little-endian on this machine
        }
    };
    const struct {
        const char* text;
        uint32_t dim;
    } rows[] = {{"", 1024}, {"spoken words", 2048}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(md, EVP_sha256(), nullptr), 1);
        const std::string modelPath = model.string(), tag = "tessaril-qvce-v3-core-1";
        // The extra byte is the terminating NUL. It separates neighbouring strings: without it
        // "ab" followed by "c" would feed the same bytes as "a" followed by "bc".
        EVP_DigestUpdate(md, tag.c_str(), tag.size() + 1);
        EVP_DigestUpdate(md, modelPath.c_str(), modelPath.size() + 1);
        EVP_DigestUpdate(md, r.text, strlen(r.text) + 1);
        EVP_DigestUpdate(md, &r.dim, 4);
        // The model folder has to come before the tokenizer folder, and the recording after both,
        // since the digest takes its input as one stream.
        addFiles(md, model);
        addFiles(md, model / "speech_tokenizer");
        const std::string wav = readFile(dir / "ref.wav");
        EVP_DigestUpdate(md, wav.data(), wav.size());
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md, digest, &length);
        EVP_MD_CTX_free(md);
        char hex[65];
        // Each call writes two digits and a NUL that the next call overwrites; the last NUL falls
        // on hex[64], the final place in the array.
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        char path[4096];
        const std::string profiles = (dir / "profiles").string();
        ASSERT_EQ(profile_path(modelPath.c_str(), profiles.c_str(), (dir / "ref.wav").c_str(), r.text, r.dim, path,
                               sizeof path),
                  0);
        EXPECT_EQ(std::string(path), profiles + "/" + hex + ".qvoice");
    }
}

// The writer leaves one owner-only file under the final name and no temporary file, also when it refuses.
TEST(TtsVoiceProfile, WriterLeavesOnlyTheFinishedFile) {
    TempDir dir;
    std::string p = save(dir, "a.qvoice", 8, "words", 2);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The reader demands the same mode, so a profile written here can be loaded without a chmod.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<float> emb(8, 0.5f);
    std::vector<int32_t> codes(16, 1);
    // Codes without a transcript are refused; the earlier file keeps its bytes.
    const std::string before = readFile(p);
    EXPECT_EQ(qwen_voice_profile_save(p.c_str(), 8, "", emb.data(), codes.data(), 1), -1);
    EXPECT_EQ(readFile(p), before);
    std::vector<std::string> names;
    // Listed after one successful and one refused save, so a temporary file left by either would
    // show up as a second name.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.qvoice"});
}

// Builds a 44-byte header and a run of equal 16-bit samples. The header states data_bytes as
// given; for an odd number the samples cover one byte less and a single zero byte makes up the
// difference.
std::string referenceWav(size_t data_bytes, int amplitude, uint32_t rate = 24000) {
    std::vector<int16_t> s(data_bytes / 2, (int16_t)amplitude);
    unsigned char h[44];
    audio_wav_header(h, (uint32_t)data_bytes, rate);
    std::string out((const char*)h, 44);
    out.append((const char*)s.data(), data_bytes & ~size_t(1));
    if (data_bytes & 1) out.push_back('\0');
    return out;
}

// The same file with its "data" chunk ahead of its "fmt " chunk.
std::string dataBeforeFormat(const std::string& wav) {
    // Bytes 0 to 11 are the RIFF header, 12 to 35 the "fmt " chunk, and 36 onwards the "data"
    // chunk with its own header.
    return wav.substr(0, 12) + wav.substr(36) + wav.substr(12, 24);
}

TEST(TtsReferenceRecording, Checks) {
    TempDir dir;
    struct Row {
        std::string bytes;
        int usable;
    };
    // At 24,000 samples a second, 24,000 bytes are 0.5 s and pass, while one sample less fails.
    // 1,440,002 bytes are one sample more than 30 s. The other refusals are a different rate,
    // samples of 128 at most, half a sample at the end and the chunks in the wrong order.
    const Row rows[] = {
        {referenceWav(24000, 1000), 1},   {referenceWav(23998, 1000), 0},
        {referenceWav(1440002, 1000), 0}, {referenceWav(24000, 1000, 48000), 0},
        {referenceWav(48000, 128), 0},    {referenceWav(24000, 129), 1},
        {referenceWav(24001, 1000), 0},   {dataBeforeFormat(referenceWav(24000, 1000)), 0},
    };
    // The first row becomes r0.wav, which the adapter calls further down reuse as their usable
    // recording, so that row has to stay usable.
    int i = 0;
    for (const Row& r : rows) {
        std::string path = (dir / ("r" + std::to_string(i++) + ".wav")).string();
        writeFile(path, r.bytes);
        EXPECT_EQ(qwen_adapter_validate_reference_wav(path.c_str()), r.usable) << i;
    }
    // Loudness counts samples of magnitude 129 or more, of either sign: 2400 of them (0.1 s) make a
    // recording usable, 2399 do not, wherever they lie in the data.
    for (const auto& [loud, usable] : {std::pair<size_t, int>{2400, 1}, {2399, 0}}) {
        // Two seconds filled with 128, the largest magnitude that does not count as loud. The loud
        // run starts at sample 40,000, so a check that looked at just the beginning would miss it.
        std::vector<int16_t> pcm(48000, 128);
        // The signs alternate, so a test on positive samples alone would count half of them and
        // fail the 2400 case.
        for (size_t k = 0; k < loud; ++k) pcm[40000 + k] = (k % 2) ? 129 : -129;
        unsigned char h[44];
        audio_wav_header(h, (uint32_t)(pcm.size() * 2), 24000);
        std::string bytes((const char*)h, 44);
        bytes.append((const char*)pcm.data(), pcm.size() * 2);
        const std::string path = (dir / ("loud" + std::to_string(loud) + ".wav")).string();
        writeFile(path, bytes);
        EXPECT_EQ(qwen_adapter_validate_reference_wav(path.c_str()), usable) << loud;
    }
    tts_adapter* a = nullptr;
    // The model folder does not exist; the calls below are refused for an unknown name, a null
    // name or a null configuration.
    tts_adapter_config config{"/nonexistent", 8, 0, nullptr, nullptr, 0, 0, nullptr};
    EXPECT_EQ(tts_adapter_create("mock", &config, &a), -1);
    EXPECT_EQ(tts_adapter_create(nullptr, &config, &a), -1);
    EXPECT_EQ(tts_adapter_create("duve3-dad-odoz-o", nullptr, &a), -1);
    // Without an adapter every call does nothing and answers 0 (no record), except that a recording can
    // still be checked against the backend's rules before any model is loaded.
    const std::string usable = (dir / "r0.wav").string();
    EXPECT_EQ(tts_adapter_validate_reference_wav(nullptr, usable.c_str()), 1);
    EXPECT_EQ(tts_adapter_validate_voice_profile(nullptr, usable.c_str(), nullptr, 0), 0);
    EXPECT_EQ(tts_adapter_set_voice(nullptr, usable.c_str(), nullptr, 0), 0);
    EXPECT_EQ(tts_adapter_set_voice_profile(nullptr, usable.c_str(), nullptr, 0), 0);
    // Starts at -1 so that the check after the call shows the output was left untouched, not set
    // to 0.
    double seconds = -1;
    EXPECT_EQ(tts_adapter_synthesize_pcm(nullptr, "Hi.", "en-US", nullptr, nullptr, nullptr, nullptr, &seconds), 0);
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(tts_adapter_get_capabilities(nullptr), nullptr);
    tts_adapter_destroy(nullptr);
    EXPECT_EQ(tts_adapter_backend_capabilities("mock"), nullptr);
    // Capabilities can be asked for by backend name with no adapter created, while an unknown name
    // gives null.
    const tts_capabilities* cap = tts_adapter_backend_capabilities("duve3-dad-odoz-o");
    ASSERT_NE(cap, nullptr);
    EXPECT_STREQ(cap->backend_name, "duve3-dad-odoz-o");
    EXPECT_STREQ(cap->model_size, "Qwen3-TTS 0.6B Base");
    EXPECT_STREQ(cap->locales_json, R"(["auto","zh-CN","zh-TW","en-US"])");
    EXPECT_STREQ(cap->output_formats_json, R"(["wav"])");
    // The two lists are matched by position, so a new field has to be added at the same place in
    // both. Comparing them as vectors reports all the values at once on a mismatch.
    EXPECT_EQ(std::vector<int>({cap->sample_rate, cap->channels, cap->bits_per_sample, cap->native_speaking_rate,
                                cap->pcm_sink, cap->safe_cancel, cap->thread_safe, cap->voice_profile_import}),
              std::vector<int>({24000, 1, 16, 0, 1, 1, 0, 1}));
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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

int load(const std::string& path, uint32_t dim, const std::string& text) {
    float* e = nullptr;
    int32_t* c = nullptr;
    uint32_t f = 0;
    int rc = qwen_voice_profile_load(path.c_str(), dim, text.c_str(), &e, &c, &f);
    free(e);
    free(c);
    return rc;
}

void put_u32(std::string& s, uint32_t v) {
    s.append((const char*)&v, 4);
}

TEST(TtsVoiceProfile, RoundTripAndSizeChecks) {
    TempDir dir;
    std::string p = save(dir, "a.qvoice", 8, "", 0);
    EXPECT_EQ(readFile(p).size(), 124u + 32u);
    EXPECT_EQ(load(p, 8, ""), 0);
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
    EXPECT_EQ(qwen_voice_profile_save((dir / "c.qvoice").c_str(), 4, "t", emb.data(), nullptr, 0), -1);
}

TEST(TtsVoiceProfile, RefusesUnsafeOrDamagedFiles) {
    TempDir dir;
    std::string p = save(dir, "a.qvoice", 8, "", 0);
    std::string good = readFile(p);
    auto variant = [&](const std::string& name, const std::string& bytes) {
        std::string path = (dir / name).string();
        writeFile(path, bytes);
        chmod(path.c_str(), 0600);
        return path;
    };
    std::string nan = good;
    float bad = NAN;
    memcpy(&nan[12], &bad, 4);
    EXPECT_EQ(load(variant("nan.qvoice", nan), 8, ""), -1);
    std::string flags4 = good;
    flags4[flags4.size() - 4] = 4;
    EXPECT_EQ(load(variant("flags.qvoice", flags4), 8, ""), -1);
    EXPECT_EQ(load(variant("extra.qvoice", good + "X"), 8, ""), -1);
    // Four trailing bytes that name no block are not a block, whatever their first byte is.
    for (const std::string& tail : {std::string(4, '\0'), std::string("\0PAD", 4), std::string("TPAX")}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        EXPECT_EQ(load(variant("tail.qvoice", good + tail), 8, ""), -1);
    }
    std::string tpad = good + "TPAD";
    put_u32(tpad, 1);
    tpad += std::string(12, '\0');
    EXPECT_EQ(load(variant("tpad.qvoice", tpad), 8, ""), 0);
    std::string wovr = "WOVR";
    put_u32(wovr, 1);
    put_u32(wovr, 1);
    put_u32(wovr, 1);
    wovr += std::string(4 * 2 + 2 * (1 + 2), '\0');
    EXPECT_EQ(load(variant("wovr.qvoice", good + wovr), 8, ""), 0);
    EXPECT_EQ(load(variant("both.qvoice", tpad + wovr), 8, ""), 0);
    EXPECT_EQ(load(variant("swapped.qvoice", good + wovr + tpad.substr(good.size())), 8, ""), -1);
    std::string tpad0 = good + "TPAD";
    put_u32(tpad0, 0);
    EXPECT_EQ(load(variant("tpad0.qvoice", tpad0), 8, ""), -1);
    std::string shared = variant("shared.qvoice", good);
    chmod(shared.c_str(), 0644);
    EXPECT_EQ(load(shared, 8, ""), -1);
    std::string link = (dir / "link.qvoice").string();
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    EXPECT_EQ(load(link, 8, ""), -1);
    EXPECT_EQ(load(variant("short.qvoice", good.substr(0, 31)), 8, ""), -1);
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
    EXPECT_EQ(std::string(a).size(), profiles.size() + 1 + 64 + 7);
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "model" / "config.json").c_str(), times, 0), 0);
    ASSERT_EQ(profile_path(model.c_str(), profiles.c_str(), wav.c_str(), "", 8, b, sizeof b), 0);
    EXPECT_STRNE(a, b);
    writeFile(dir / "bare" / "config.json", "{}");
    EXPECT_EQ(profile_path((dir / "bare").c_str(), profiles.c_str(), wav.c_str(), "", 8, b, sizeof b), -1);
}

std::string referenceWav(size_t data_bytes, int amplitude, uint32_t rate = 24000) {
    std::vector<int16_t> s(data_bytes / 2, (int16_t)amplitude);
    unsigned char h[44];
    audio_wav_header(h, (uint32_t)data_bytes, rate);
    std::string out((const char*)h, 44);
    out.append((const char*)s.data(), data_bytes & ~size_t(1));
    if (data_bytes & 1) out.push_back('\0');
    return out;
}

TEST(TtsReferenceRecording, Checks) {
    TempDir dir;
    struct Row {
        std::string bytes;
        int usable;
    };
    const Row rows[] = {
        {referenceWav(24000, 1000), 1},   {referenceWav(23998, 1000), 0},
        {referenceWav(1440002, 1000), 0}, {referenceWav(24000, 1000, 48000), 0},
        {referenceWav(48000, 128), 0},    {referenceWav(24000, 129), 1},
    };
    int i = 0;
    for (const Row& r : rows) {
        std::string path = (dir / ("r" + std::to_string(i++) + ".wav")).string();
        writeFile(path, r.bytes);
        EXPECT_EQ(qwen_adapter_validate_reference_wav(path.c_str()), r.usable) << i;
    }
    tts_adapter* a = nullptr;
    tts_adapter_config config{"/nonexistent", 8, 0, nullptr, nullptr, 0, 0, nullptr};
    EXPECT_EQ(tts_adapter_create("mock", &config, &a), -1);
    EXPECT_EQ(tts_adapter_backend_capabilities("mock"), nullptr);
    ASSERT_NE(tts_adapter_backend_capabilities("duve3-dad-odoz-o"), nullptr);
}

}  // namespace

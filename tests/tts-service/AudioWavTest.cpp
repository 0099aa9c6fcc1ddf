/*
 * Tests the WAV code through real files in a temporary directory: the float stream, the one-shot
 * PCM writer and the postprocessor that trims, levels and fades a recording. Inputs are built in
 * memory by wavBytes, written out and processed, and the result is read back and checked at byte
 * offsets through u32At and sampleAt. Both helpers rely on a 44-byte header, with the RIFF size at
 * offset 4 and the data size at offset 40. Output paths must be new in each case, because the code
 * under test refuses to replace a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/audio_wav.h"

namespace {

using tessaril::test::readFile;
using tessaril::test::TempDir;
using tessaril::test::writeFile;

uint32_t u32At(const std::string& s, size_t o) {
    // Little-endian. The cast to uint8_t comes first because a plain char may be signed, and a
    // byte of 0x80 or more would then spread ones over the higher bits.
    return (uint32_t)(uint8_t)s[o] | ((uint32_t)(uint8_t)s[o + 1] << 8) |
           ((uint32_t)(uint8_t)s[o + 2] << 16) | ((uint32_t)(uint8_t)s[o + 3] << 24);
}
int16_t sampleAt(const std::string& s, size_t i) {
    // Sample 1 is read from bytes 46 and 47. The index isn't checked, so the caller must stay
    // within the file.
    return (int16_t)(uint16_t)((uint8_t)s[44 + 2 * i] | ((uint8_t)s[45 + 2 * i] << 8));
}

std::string wavBytes(const std::vector<int16_t>& samples, uint32_t rate = 24000, uint16_t channels = 1,
                     uint16_t bits = 16) {
    unsigned char h[44];
    // The size passed is in bytes, two per sample, even when the bits argument says otherwise.
    // Channels and bits are patched in afterwards as single low bytes, so they must be below 256;
    // the other header fields keep what audio_wav_header wrote.
    audio_wav_header(h, (uint32_t)(samples.size() * 2), rate);
    h[22] = (unsigned char)channels;
    h[34] = (unsigned char)bits;
    std::string out((const char*)h, 44);
    out.append((const char*)samples.data(), samples.size() * 2);
    return out;
}

TEST(TtsAudioWav, StreamWritesCanonicalHeaderAndRoundsTiesToEven) {
    TempDir dir;
    std::string path = (dir / "a.wav").string();
    audio_wav_stream s;
    ASSERT_EQ(audio_wav_stream_open(&s, path.c_str()), 0);
    // Values are clamped to ±1 and scaled by 32767, so -2 gives -32767 and not -32768. 0.5 gives
    // 16383.5, which rounds to the even 16384, and NaN becomes silence.
    const float edge[] = {1.5f, 1.0f, 0.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    ASSERT_EQ(audio_wav_stream_write_float(&s, edge, 6), 0);
    // Brings the total to 24,000 samples over two writes, one second at 24 kHz: 48,000 data bytes,
    // and 36 more in the RIFF size.
    std::vector<float> rest(24000 - 6, 0.0f);
    ASSERT_EQ(audio_wav_stream_write_float(&s, rest.data(), rest.size()), 0);
    double seconds = 0;
    ASSERT_EQ(audio_wav_stream_finish(&s, &seconds), 0);
    EXPECT_DOUBLE_EQ(seconds, 1.0);
    std::string bytes = readFile(path);
    EXPECT_EQ(u32At(bytes, 4), 48036u);
    EXPECT_EQ(u32At(bytes, 40), 48000u);
    const int16_t expect[] = {32767, 32767, 16384, -32767, -32767, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sampleAt(bytes, (size_t)i), expect[i]) << i;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the recording.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TtsAudioWav, EmptyStreamFailsAndExistingFilesAreNotReplaced) {
    TempDir dir;
    std::string path = (dir / "e.wav").string();
    audio_wav_stream s;
    ASSERT_EQ(audio_wav_stream_open(&s, path.c_str()), 0);
    // A stream without samples is an error, but its file stays on disk, which is what makes the
    // two calls below fail.
    EXPECT_EQ(audio_wav_stream_finish(&s, nullptr), -1);
    audio_wav_stream again;
    EXPECT_EQ(audio_wav_stream_open(&again, path.c_str()), -1);
    int16_t one = 1;
    EXPECT_EQ(audio_write_pcm16_mono_wav(path.c_str(), &one, 1, 24000), -1);
}

TEST(TtsAudioWav, PostprocessTrimsLeadingSilence) {
    TempDir dir;
    // One sample above the length at which trimming starts.
    std::vector<int16_t> samples(12001, 0);
    for (size_t i = 5000; i < samples.size(); ++i) samples[i] = (i % 2) ? 3000 : -3000;
    writeFile(dir / "in.wav", wavBytes(samples));
    double seconds = 0;
    std::string out = (dir / "out.wav").string();
    ASSERT_EQ(audio_postprocess_wav((dir / "in.wav").c_str(), out.c_str(), &seconds), 0);
    // The first loud sample is number 5000, and 1440 samples (60 ms) before it are kept, so 5000 -
    // 1440 = 3560 are dropped.
    EXPECT_EQ(u32At(readFile(out), 40), (12001u - 3560u) * 2);
    // 12,000 samples are never trimmed.
    samples.resize(12000);
    writeFile(dir / "in2.wav", wavBytes(samples));
    ASSERT_EQ(audio_postprocess_wav((dir / "in2.wav").c_str(), (dir / "out2.wav").c_str(), &seconds), 0);
    EXPECT_DOUBLE_EQ(seconds, 0.5);
    // The output must not exist yet.
    EXPECT_EQ(audio_postprocess_wav((dir / "in2.wav").c_str(), out.c_str(), &seconds), -1);
}

TEST(TtsAudioWav, PostprocessLoudnessIsBounded) {
    TempDir dir;
    std::vector<int16_t> quiet(24000);
    // No sample exceeds 500, so reaching a level of 3277 would take a gain above 6.5; the cap of
    // about 3.98 decides instead.
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = (int16_t)(std::sin(i * 0.1) * 500);
    writeFile(dir / "q.wav", wavBytes(quiet));
    ASSERT_EQ(audio_postprocess_wav((dir / "q.wav").c_str(), (dir / "qo.wav").c_str(), nullptr), 0);
    std::string qo = readFile(dir / "qo.wav");
    int peak = 0;
    for (size_t i = 0; i < (qo.size() - 44) / 2; ++i) peak = std::max(peak, std::abs((int)sampleAt(qo, i)));
    EXPECT_LE(peak, (int)std::lround(500 * 3.9811) + 1);  // at most +12 dB
    EXPECT_GT(peak, 1000);
}

TEST(TtsAudioWav, PostprocessTrimsTailsFadesAndLimitsPeaks) {
    TempDir dir;
    // Each name may be used once, since it also names the output file. The lambda uses EXPECT
    // because ASSERT can't be used in a function that returns a value.
    auto run = [&](const std::vector<int16_t>& in, const char* name, double* seconds) {
        writeFile(dir / (std::string(name) + ".in.wav"), wavBytes(in));
        std::string out = (dir / (std::string(name) + ".out.wav")).string();
        EXPECT_EQ(audio_postprocess_wav((dir / (std::string(name) + ".in.wav")).c_str(), out.c_str(), seconds),
                  0);
        return readFile(out);
    };
    // Loud at the RMS target (gain stays 1) for 10,000 samples, then 20,000 quiet ones: the tail loses
    // its 0.7 s maximum and the kept audio fades in over 10 ms.
    std::vector<int16_t> loud(30000, 0);
    for (size_t i = 0; i < 10000; ++i) loud[i] = (i % 2) ? -3277 : 3277;
    double seconds = 0;
    std::string a = run(loud, "tail", &seconds);
    // 0.7 s at 24 kHz is 16,800 samples, so 3200 of the quiet ones remain after the loud part.
    EXPECT_EQ(u32At(a, 40), (30000u - 16800u) * 2);
    EXPECT_DOUBLE_EQ(seconds, 13200.0 / 24000.0);
    EXPECT_EQ(sampleAt(a, 0), 14);     // 3277 × 1/240
    EXPECT_EQ(sampleAt(a, 1), -27);    // −3277 × 2/240
    EXPECT_EQ(sampleAt(a, 239), -3277);  // k = 240: full level
    EXPECT_EQ(sampleAt(a, 500), 3277);   // level unchanged
    // Entirely quiet: the first 12,000 samples go, the end stays.
    std::string q = run(std::vector<int16_t>(20000, 0), "quiet", &seconds);
    EXPECT_EQ(u32At(q, 40), 8000u * 2);
    // A quiet recording with one spike is raised only until the spike reaches 31,000.
    std::vector<int16_t> spiky(24000);
    for (size_t i = 0; i < spiky.size(); ++i) spiky[i] = (i % 2) ? -400 : 400;
    // The level rule alone would ask for the full +12 dB and push the spike far past the 16-bit
    // range. The peak limit gives 31,000 / 20,000 = 1.55 instead, for every sample.
    spiky[12000] = 20000;
    std::string sp = run(spiky, "spike", &seconds);
    int peak = 0;
    for (size_t i = 0; i < (sp.size() - 44) / 2; ++i) peak = std::max(peak, std::abs((int)sampleAt(sp, i)));
    EXPECT_EQ(peak, 31000);
    EXPECT_EQ(sampleAt(sp, 5000), 620);  // 400 × 31,000 / 20,000
}

TEST(TtsAudioWav, PostprocessRefusesOtherFormats) {
    TempDir dir;
    std::vector<int16_t> s(100, 1000);
    // Each input differs from the accepted format in one respect: rate, channel count or sample
    // width.
    const std::string bad[] = {wavBytes(s, 48000), wavBytes(s, 24000, 2), wavBytes(s, 24000, 1, 8)};
    int i = 0;
    for (const std::string& b : bad) {
        std::string in = (dir / ("b" + std::to_string(i) + ".wav")).string();
        writeFile(in, b);
        EXPECT_EQ(
            audio_postprocess_wav(in.c_str(), (dir / ("o" + std::to_string(i) + ".wav")).c_str(), nullptr),
            -1);
        ++i;
    }
    // data before fmt, and an odd data size.
    std::string good = wavBytes(s);
    // Moves the 24-byte fmt chunk behind the data chunk. The total length is unchanged, so the
    // RIFF size still holds and only the order is wrong.
    std::string swapped = good.substr(0, 12) + good.substr(36, 8) + good.substr(44) + good.substr(12, 24);
    writeFile(dir / "swapped.wav", swapped);
    EXPECT_EQ(audio_postprocess_wav((dir / "swapped.wav").c_str(), (dir / "so.wav").c_str(), nullptr), -1);
    std::string odd = good;
    odd[40] = 199;
    odd.push_back(0);
    // The file is 245 bytes long, so the new RIFF size, 237, fits in the lowest byte of the field.
    odd[4] = (char)(odd.size() - 8);
    writeFile(dir / "odd.wav", odd);
    EXPECT_EQ(audio_postprocess_wav((dir / "odd.wav").c_str(), (dir / "oo.wav").c_str(), nullptr), -1);
}

// The level rule and the fades, one sample looked at per case: a gain within 0.04 of 1 leaves the level, the
// gain never falls below −9 dB, fewer than 2400 active samples leave the level, and only more than 960 kept
// samples get fades.
TEST(TtsAudioWav, PostprocessLevelAndFadeBoundaries) {
    TempDir dir;
    // All samples have the same magnitude, so the RMS equals the level and the wanted gain is
    // simply 3277 / level: 1.039 for 3154 and 1.041 for 3148.
    const auto alternating = [](size_t n, int16_t level) {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (i % 2) ? (int16_t)-level : level;
        return v;
    };
    const auto withActive = [](size_t active) {
        std::vector<int16_t> v(24000, 300);  // loud enough to keep, too quiet to count
        // The active stretch starts at 10,000, so sample 5000 shows what the gain does to a quiet
        // sample outside it.
        for (size_t i = 0; i < active; ++i) v[10000 + i] = 1000;
        return v;
    };
    const struct {
        const char* name;
        std::vector<int16_t> in;
        // 5000 is even, hence positive in the alternating inputs, and lies beyond the 240-sample
        // fade at the start.
        size_t index;
        int16_t expected;
    } cases[] = {
        {"gain 1.039 is left alone", alternating(24000, 3154), 5000, 3154},
        {"gain 1.041 is applied", alternating(24000, 3148), 5000, 3277},
        {"a loud input is lowered by 9 dB at most", alternating(24000, 30000), 5000, 10644},
        {"2399 active samples", withActive(2399), 5000, 300},
        {"2400 active samples", withActive(2400), 5000, 983},  // 300 × 3277 / 1000
        {"960 samples are not faded", alternating(960, 3277), 0, 3277},
        {"961 samples are", alternating(961, 3277), 0, 14},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = (dir / ("l" + std::to_string(i) + ".wav")).string();
        const std::string out = (dir / ("lo" + std::to_string(i) + ".wav")).string();
        ++i;
        writeFile(in, wavBytes(c.in));
        ASSERT_EQ(audio_postprocess_wav(in.c_str(), out.c_str(), nullptr), 0);
        const std::string bytes = readFile(out);
        // An unchanged length shows that nothing was trimmed, so the index means the same sample
        // in input and output.
        ASSERT_EQ(bytes.size(), 44 + 2 * c.in.size());
        EXPECT_EQ(sampleAt(bytes, c.index), c.expected);
    }
}

// A longer "fmt " chunk is read by its first 16 bytes.
TEST(TtsAudioWav, PostprocessAcceptsAnExtendedFormatChunk) {
    TempDir dir;
    const std::string plain = wavBytes(std::vector<int16_t>(100, 1000));
    // The chunk size at offset 16 becomes 18, and two zero bytes follow the 16 format bytes. The
    // explicit length 4 is needed because the literal contains zero bytes, at which the string
    // would otherwise end.
    std::string extended = plain.substr(0, 16) + std::string("\x12\0\0\0", 4) + plain.substr(20, 16) +
                           std::string(2, '\0') + plain.substr(36);
    extended[4] = (char)(extended.size() - 8);
    writeFile(dir / "x.wav", extended);
    double seconds = 0;
    ASSERT_EQ(audio_postprocess_wav((dir / "x.wav").c_str(), (dir / "xo.wav").c_str(), &seconds), 0);
    EXPECT_DOUBLE_EQ(seconds, 100.0 / 24000.0);
}

// Refused arguments: nothing is written and no file is left behind.
TEST(TtsAudioWav, RefusedWritesLeaveNoFile) {
    TempDir dir;
    const std::string path = (dir / "w.wav").string();
    int16_t one = 1;
    const struct {
        const char* name;
        const char* path;
        const int16_t* samples;
        size_t count;
        uint32_t rate;
    } rows[] = {
        {"no path", nullptr, &one, 1, 24000},
        {"no samples", path.c_str(), nullptr, 1, 24000},
        {"no count", path.c_str(), &one, 0, 24000},
        {"too many", path.c_str(), &one, 2147483630u, 24000},
        {"no rate", path.c_str(), &one, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(audio_write_pcm16_mono_wav(r.path, r.samples, r.count, r.rate), -1);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    audio_wav_stream s;
    // Opening works only because the refused writes above left nothing at this path.
    ASSERT_EQ(audio_wav_stream_open(&s, path.c_str()), 0);
    // A null sample pointer is accepted as long as the count is 0; a null stream is refused even
    // then.
    EXPECT_EQ(audio_wav_stream_write_float(&s, nullptr, 0), 0);
    EXPECT_EQ(audio_wav_stream_write_float(&s, nullptr, 1), -1);
    EXPECT_EQ(audio_wav_stream_write_float(nullptr, nullptr, 0), -1);
    audio_wav_stream_abort(&s);
    const float f = 0.5f;
    // After an abort the stream is closed for good: neither a valid sample nor a finish is
    // accepted.
    EXPECT_EQ(audio_wav_stream_write_float(&s, &f, 1), -1);
    EXPECT_EQ(audio_wav_stream_finish(&s, nullptr), -1);
}

}  // namespace

#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "speech/voices/SpeechVoiceAudio.hpp"
#include "tests/speech-voices/VoiceTestAudio.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using speech::SpeechBackgroundNoiseAnalyzer;

// Speech-like loudness with quiet noisy stretches: a third of the windows are quiet noise.
std::vector<float> speechAndQuietNoise(std::uint64_t seed = 7) {
    auto samples = noise(2 * kRate, 0.3, seed);
    const auto quiet = noise(kRate, 0.01, seed + 1);
    samples.insert(samples.end(), quiet.begin(), quiet.end());
    return samples;
}

double rmsOf(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

TEST(SpeechBackgroundNoiseAnalyzer, WindowStepsAndSkippedWindows) {
    const struct {
        std::size_t samples;
        std::size_t windows;
    } cases[] = {
        {479, 0},
        {480, 1},
        {287'999, (287'999 - 480) / 240 + 1},
        {288'000, (288'000 - 480) / 240 + 1},
        {600'000, (600'000 - 480) / 500 + 1},
    };
    for (const auto& c : cases) {
        SpeechBackgroundNoiseAnalyzer analyzer;
        analyzer.analyze(noise(c.samples, 0.1));
        EXPECT_EQ(analyzer.energyCount(), c.windows) << c.samples;
        if (c.samples < 480) EXPECT_EQ(analyzer.randomState(), SpeechBackgroundNoiseAnalyzer::seed);
    }
    // One NaN sits in the windows starting at 720 and 960: both are skipped.
    SpeechBackgroundNoiseAnalyzer analyzer;
    auto samples = noise(4'800, 0.1);
    samples[1'000] = std::nanf("");
    analyzer.analyze(samples);
    EXPECT_EQ(analyzer.energyCount(), (4'800 - 480) / 240 + 1 - 2);
    EXPECT_FALSE(SpeechBackgroundNoiseAnalyzer().analyze(std::vector<float>(4'800, std::nanf(""))));
}

TEST(SpeechBackgroundNoiseAnalyzer, OnlyNoiseLikeWindowsBecomeCandidates) {
    auto sine = tone(1, 0.1, 1'000);
    const struct {
        const char* name;
        std::vector<float> samples;
        bool candidates;
    } cases[] = {
        {"1 kHz sine (tonal)", sine, false},
        {"300 Hz pulse train (periodic)", pulses(kRate, 80), false},
        {"100 Hz pulse train", pulses(kRate, 240), true},
        {"white noise", noise(kRate, 0.1), true},
        {"digital silence", std::vector<float>(kRate, 0.0f), false},
    };
    for (const auto& c : cases) {
        SpeechBackgroundNoiseAnalyzer analyzer;
        EXPECT_FALSE(analyzer.analyze(c.samples)) << c.name;  // no clear floor in steady input
        EXPECT_EQ(analyzer.candidateCount() > 0, c.candidates) << c.name;
    }
}

TEST(SpeechBackgroundNoiseAnalyzer, BedsAtTheQuietLevel) {
    SpeechBackgroundNoiseAnalyzer first, second;
    const auto bed = first.analyze(speechAndQuietNoise());
    ASSERT_TRUE(bed);
    EXPECT_EQ(bed->samples.size(), 47'488u);
    EXPECT_EQ(bed->sampleRate, 24'000);
    EXPECT_NEAR(rmsOf(bed->samples), bed->rms, bed->rms * 1e-4);
    EXPECT_NEAR(bed->rms, 0.01 / std::sqrt(3.0), 0.002);  // the quiet noise's level
    EXPECT_NE(first.randomState(), SpeechBackgroundNoiseAnalyzer::seed);

    // A fresh analyser given the same audio makes the same bed; the next bed of the first differs.
    const auto again = second.analyze(speechAndQuietNoise());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->samples, bed->samples);
    const auto next = first.analyze(speechAndQuietNoise());
    ASSERT_TRUE(next);
    EXPECT_NE(next->samples, bed->samples);
}

TEST(SpeechBackgroundNoiseAnalyzer, HistoryIsBounded) {
    SpeechBackgroundNoiseAnalyzer analyzer;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) analyzer.analyze(noise(287'999, 0.1, seed));
    EXPECT_EQ(analyzer.energyCount(), 3'000u);
    EXPECT_LE(analyzer.candidateCount(), 600u);
    EXPECT_GT(analyzer.candidateCount(), 500u);
}

TEST(SpeechBackgroundNoiseAnalyzer, ReadsMonoWAVFilesOnly) {
    TempDir folder;
    const auto wav = speech::voiceaudio::fromSamples(speechAndQuietNoise(), false).wav;
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
        return folder / name;
    };
    EXPECT_TRUE(SpeechBackgroundNoiseAnalyzer().analyze(write("ok.wav", wav)));
    auto stereo = wav;
    stereo[22] = 2;
    EXPECT_FALSE(SpeechBackgroundNoiseAnalyzer().analyze(write("stereo.wav", stereo)));
    auto fast = wav;
    fast[24] = 0x80, fast[25] = 0xBB;  // 48,000 Hz
    EXPECT_FALSE(SpeechBackgroundNoiseAnalyzer().analyze(write("fast.wav", fast)));
    EXPECT_FALSE(SpeechBackgroundNoiseAnalyzer().analyze(folder / "absent.wav"));
}

// A reading keeps each segment as a file and estimates the noise from what the file holds: the file is there
// with the segment's bytes, and a folder that cannot take it gives no estimate instead of an error.
TEST(SpeechBackgroundNoiseAnalyzer, SegmentsAreKeptAsFilesAndAnalysedFromThem) {
    TempDir folder;
    const auto wav = speech::voiceaudio::fromSamples(speechAndQuietNoise(), false).wav;
    const std::string bytes(wav.begin(), wav.end());
    SpeechBackgroundNoiseAnalyzer analyzer;
    const auto bed = analyzer.analyzeSegmentFile(folder / "seg1.wav", bytes);
    ASSERT_TRUE(bed);
    std::ifstream in(folder / "seg1.wav", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    EXPECT_EQ(bed->samples, SpeechBackgroundNoiseAnalyzer().analyzeWAV(wav)->samples);

    SpeechBackgroundNoiseAnalyzer unkept;
    EXPECT_FALSE(unkept.analyzeSegmentFile(folder / "gone" / "seg1.wav", bytes));
    EXPECT_EQ(unkept.energyCount(), 0u);  // nothing was analysed
}

}  // namespace
}  // namespace tessaril::test

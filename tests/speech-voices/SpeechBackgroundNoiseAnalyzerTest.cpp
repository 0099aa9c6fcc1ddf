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

// Noise whose level rises along the input, so every window of a call is louder than the one before it.
std::vector<float> risingNoise(std::size_t count, std::uint64_t seed = 11) {
    auto samples = noise(count, 0.01, seed);
    for (std::size_t i = 0; i < count; ++i) samples[i] *= static_cast<float>(1 + 4 * double(i) / double(count));
    return samples;
}

// A call's quiet windows are those at or below its 20th percentile level; the history's floor is chosen
// between its 20th and 75th percentiles. The index is truncated: 1, 2 and 5 levels all take the quietest as
// the 20th, and 5 levels the fourth as the 75th.
TEST(SpeechBackgroundNoiseAnalyzer, PercentilesTruncateTheirIndex) {
    const struct {
        std::vector<double> levels;
        double twentieth, seventyFifth;
    } levelCases[] = {
        {{0.5}, 0.5, 0.5},
        {{0.2, 0.1}, 0.1, 0.1},
        {{0.5, 0.1, 0.4, 0.2, 0.3}, 0.1, 0.4},
        {{0.7, 0.1, 0.4, 0.2, 0.3, 0.6, 0.5, 0.8, 1.0, 0.9}, 0.2, 0.7},
    };
    for (const auto& c : levelCases) {
        EXPECT_EQ(SpeechBackgroundNoiseAnalyzer::percentile(c.levels, 0.2), c.twentieth) << c.levels.size();
        EXPECT_EQ(SpeechBackgroundNoiseAnalyzer::percentile(c.levels, 0.75), c.seventyFifth) << c.levels.size();
    }

    const struct {
        std::size_t windows, candidates;
    } callCases[] = {{1, 1}, {2, 1}, {5, 1}, {10, 2}};
    for (const auto& c : callCases) {
        SpeechBackgroundNoiseAnalyzer analyzer;
        analyzer.analyze(risingNoise(480 + 240 * (c.windows - 1)));
        EXPECT_EQ(analyzer.energyCount(), c.windows);
        EXPECT_EQ(analyzer.candidateCount(), c.candidates) << c.windows << " windows";
    }
}

// A bed needs ten quiet noise windows in the whole history: nine, however clear the floor, give nothing.
TEST(SpeechBackgroundNoiseAnalyzer, TheTenthQuietWindowAllowsABed) {
    SpeechBackgroundNoiseAnalyzer analyzer;
    // Forty loud tonal windows: levels for the history, none of them noise-like.
    EXPECT_FALSE(analyzer.analyze(tone(0.41, 0.3, 1'000)));
    ASSERT_EQ(analyzer.energyCount(), 40u);
    ASSERT_EQ(analyzer.candidateCount(), 0u);
    for (std::uint64_t quiet = 1; quiet <= 10; ++quiet) {
        const auto bed = analyzer.analyze(noise(480, 0.01, 100 + quiet));  // one window each
        ASSERT_EQ(analyzer.candidateCount(), quiet);
        EXPECT_EQ(bed.has_value(), quiet == 10) << quiet << " quiet windows";
        if (bed) EXPECT_EQ(bed->samples.size(), SpeechBackgroundNoiseAnalyzer::bedSamples);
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
    auto withRate = [&](std::uint32_t rate) {
        auto bytes = wav;
        for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
        return bytes;
    };
    auto stereo = wav;
    stereo[22] = 2;
    // The longest file taken is 300 s; a 24 kHz file is analysed with a step of 6000 samples then.
    const std::size_t longest = 7'200'000;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t windows;  // 0: the file gives nothing and nothing is analysed
    } cases[] = {
        {"ok.wav", wav, (wav.size() / 2 - 22 - 480) / 240 + 1},
        {"stereo.wav", stereo, 0},
        {"fast.wav", withRate(48'000), 0},
        {"slow.wav", withRate(23'999), 0},
        {"longest.wav", speechvoice::referenceWAV(noise(longest, 0.1)), (longest - 480) / 6'000 + 1},
        {"toolong.wav", speechvoice::referenceWAV(noise(longest + 1, 0.1)), 0},
    };
    for (const auto& c : cases) {
        SpeechBackgroundNoiseAnalyzer analyzer;
        const auto bed = analyzer.analyze(write(c.name, c.bytes));
        EXPECT_EQ(analyzer.energyCount(), c.windows) << c.name;
        if (c.windows == 0) {
            EXPECT_FALSE(bed) << c.name;
        }
    }
    EXPECT_TRUE(SpeechBackgroundNoiseAnalyzer().analyze(folder / "ok.wav"));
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

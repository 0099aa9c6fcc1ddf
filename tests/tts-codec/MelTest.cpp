// The log-mel spectrogram: shapes, the floor, the filter bank's edges and agreement with an
// independent float64 PyTorch reference (tests/tools/codec_mel_reference.py).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/codec/mel.h"

using tessaril::test::TempDir;

namespace {

// After a failed call frames stays at -3 and values stays empty; log holds whatever the call
// printed to stderr.
struct Mel {
    int status;
    int32_t frames;
    std::vector<float> values;
    std::string log;
};

// Runs one spectrogram with marker values in both outputs: on success the buffer is copied and
// freed, on failure the markers must still be there, which proves the call wrote to neither
// output.
Mel melOf(const std::vector<float>& samples) {
    float* out = reinterpret_cast<float*>(uintptr_t{0x40});
    int32_t frames = -3;
    // Capture brackets just this one call, so log can be compared with an exact text.
    testing::internal::CaptureStderr();
    const int status = qwen_mel_spectrogram(samples.data(), int32_t(samples.size()), &out, &frames);
    Mel mel{status, frames, {}, testing::internal::GetCapturedStderr()};
    if (status == 0) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 64, 0u);
        mel.values.assign(out, out + size_t(frames) * kQwenMelBands);
        // The caller owns the returned buffer and releases it with free, so the values are copied
        // out first.
        free(out);
    } else {
        EXPECT_EQ(out, reinterpret_cast<float*>(uintptr_t{0x40}));
        EXPECT_EQ(frames, -3);
    }
    return mel;
}

// A steady 220 Hz tone, a rising sweep and noise at 24 kHz. The sweep's phase grows with (500 +
// 4000t)t, so its momentary frequency is 500 + 8000t: 500 Hz at the start, 8500 Hz after one
// second. The seed changes the noise alone.
std::vector<float> testSignal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) / 24000.0f;
        x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * (500.0f + 4000.0f * t) * t) +
               noise(rng);
    }
    return x;
}

struct Reference {
    int32_t frames = 0;
    std::vector<float> values;
};

// Runs the reference once over every signal (its start-up dominates the cost).
std::vector<Reference> reference(const std::vector<std::vector<float>>& signals) {
    TempDir dir("codec-mel");
    // Without the variable the script is looked up relative to the working directory, so the test
    // must then be started from the source root.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const std::string script = (std::filesystem::path(source ? source : ".") / "tests/tools/codec_mel_reference.py").string();
    std::string command = "/usr/bin/python3 '" + script + "'";
    for (size_t s = 0; s < signals.size(); ++s) {
        const std::string input = (dir / ("in" + std::to_string(s) + ".f32")).string();
        // Raw float32 in the machine's byte order. The stream is closed at the end of each pass,
        // so the samples are on disk before the script starts.
        std::ofstream file(input, std::ios::binary);
        file.write(reinterpret_cast<const char*>(signals[s].data()), std::streamsize(signals[s].size() * sizeof(float)));
        command += " '" + input + "' '" + (dir / ("out" + std::to_string(s) + ".f32")).string() + "'";
    }
    const int status = std::system(command.c_str());
    // system() gives -1 when no child could be started and otherwise a wait status, whose exit
    // code may be read only after WIFEXITED holds.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the reference failed (python3-torch, python3-numpy installed?): " << command;
        // An empty list makes the caller's size check stop the test before it indexes a missing
        // result.
        return {};
    }
    std::vector<Reference> out;
    for (size_t s = 0; s < signals.size(); ++s) {
        std::ifstream file(dir / ("out" + std::to_string(s) + ".f32"), std::ios::binary);
        // An output file starts with two int32, frames then bands, followed by frames * bands
        // floats. If nothing can be read the zeros stay, and the band check below fails.
        int32_t shape[2] = {0, 0};
        file.read(reinterpret_cast<char*>(shape), sizeof shape);
        EXPECT_EQ(shape[1], kQwenMelBands);
        Reference r;
        r.frames = shape[0];
        r.values.resize(size_t(shape[0]) * size_t(shape[1]));
        file.read(reinterpret_cast<char*>(r.values.data()), std::streamsize(r.values.size() * sizeof(float)));
        // Reading exactly up to the last byte leaves the stream good; a file that is too short
        // sets the end and fail bits.
        EXPECT_TRUE(file.good());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

TEST(MelSpectrogram, FrameCountsAndTheShortestInput) {
    // The count is the number of whole 256-sample steps: 24000 / 256 = 93.75 gives 93, and 767 and
    // 768 lie on either side of the step from 2 to 3.
    const std::vector<std::pair<size_t, int32_t>> cases = {{24000, 93}, {385, 1}, {512, 2}, {767, 2}, {768, 3}, {720000, 2812}};
    for (const auto& [n, frames] : cases) {
        const Mel mel = melOf(testSignal(n, 1));
        ASSERT_EQ(mel.status, 0) << n;
        EXPECT_EQ(mel.frames, frames) << n;
        EXPECT_EQ(mel.values.size(), size_t(frames) * 128u);
        EXPECT_EQ(mel.log, "");
    }
    // 384 is the longest input that is refused; 385, in the table above, is the shortest that is
    // accepted.
    for (size_t n : {size_t{384}, size_t{1}}) {
        const Mel tooShort = melOf(testSignal(n, 1));
        EXPECT_EQ(tooShort.status, -1);
        EXPECT_EQ(tooShort.log, "Error: audio too short for mel spectrogram\n");
    }
}

TEST(MelSpectrogram, SilenceSitsOnTheFloor) {
    const Mel mel = melOf(std::vector<float>(24000, 0.0f));
    ASSERT_EQ(mel.status, 0);
    ASSERT_EQ(mel.frames, 93);
    // The written-out number pins the floor as the natural logarithm of 1e-5; the exact comparison
    // after it then demands that very float in each cell.
    for (float v : mel.values) ASSERT_NEAR(v, -11.5129f, 1e-4f);
    for (float v : mel.values) ASSERT_EQ(v, std::log(1e-5f));
}

TEST(MelSpectrogram, FilterBankEdges) {
    std::vector<float> weights(size_t(kQwenMelBands) * kQwenMelBins);
    qwen_mel_filter_bank(weights.data());
    for (int32_t m = 0; m < kQwenMelBands; ++m) {
        // One row per band, one column per bin. Bins lie 23.4375 Hz apart, so column 512 is 512 *
        // 23.4375 = 12000 Hz.
        const float* row = weights.data() + size_t(m) * kQwenMelBins;
        // 12 kHz, the top band edge, carries no weight in any band.
        EXPECT_EQ(row[512], 0.0f) << m;
        float peak = 0.0f;
        for (int32_t k = 0; k < kQwenMelBins; ++k) {
            EXPECT_GE(row[k], 0.0f);
            peak = std::max(peak, row[k]);
        }
        // Low bands are narrow compared with the bin spacing, and a band that fell between two
        // bins would be all zeros and never respond.
        EXPECT_GT(peak, 0.0f) << m;
    }
    // Bin 0 is the lowest band's lower edge; the first band's centre (26.43 Hz) lies above bin 1 (23.44 Hz).
    EXPECT_EQ(weights[0], 0.0f);
    // The first factor is the rising slope, 23.4375 / 26.430576 = 0.8868. The second scales by 2
    // over the band's width, which runs from 0 to 52.861 Hz: 0.03784. The product is about
    // 0.03355.
    EXPECT_NEAR(weights[1], (23.4375f / 26.430576f) * (2.0f / (2.0f * 26.430576f)), 1e-7f);
}

TEST(MelSpectrogram, AgreesWithTheFloat64Reference) {
    std::vector<std::vector<float>> signals = {testSignal(24000, 7), testSignal(7777, 11), testSignal(385, 3)};
    // A step at the very start and end makes the reflection at both edges count.
    std::vector<float> edges = testSignal(3000, 5);
    // The altered stretches are 400 samples long at each end of 3000, so they never meet, and they
    // differ in pattern and sign.
    for (size_t i = 0; i < 400; ++i) {
        edges[i] += 0.5f * float(i % 7) / 7.0f;
        edges[edges.size() - 1 - i] -= 0.4f * float(i % 5) / 5.0f;
    }
    signals.push_back(edges);
    const std::vector<Reference> expected = reference(signals);
    ASSERT_EQ(expected.size(), signals.size());
    for (size_t s = 0; s < signals.size(); ++s) {
        const Mel mel = melOf(signals[s]);
        ASSERT_EQ(mel.status, 0);
        ASSERT_EQ(expected[s].frames, mel.frames) << signals[s].size();
        ASSERT_EQ(expected[s].values.size(), mel.values.size());
        float worst = 0.0f;
        for (size_t i = 0; i < mel.values.size(); ++i) worst = std::max(worst, std::fabs(expected[s].values[i] - mel.values[i]));
        EXPECT_LE(worst, 1e-4f) << "samples " << signals[s].size();
        // Puts the largest deviation in the test report, so a drift can be seen while it is still
        // within the limit.
        RecordProperty("worst_" + std::to_string(s), std::to_string(worst));
    }
}

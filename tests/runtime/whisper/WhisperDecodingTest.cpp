#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/whisper/LogMel.hpp"
#include "runtime/whisper/WhisperConfig.hpp"
#include "runtime/whisper/WhisperDecoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tessaril::runtime::whisper {
namespace {

TEST(WhisperSafeguards, DecoderLoopsAreCutAfterTheirFirstRepetition) {
    struct Row {
        std::vector<int32_t> tokens;
        size_t keep;
    };
    const std::vector<Row> rows = {
        {{}, 0},
        {{1, 2, 3, 4, 5}, 5},
        {{7, 7, 7, 7, 7, 7, 7}, 7},                       // seven of one token are still words ("ha ha ...")
        {{9, 7, 7, 7, 7, 7, 7, 7, 7}, 2},                 // eight are a loop
        {{5, 1, 2, 1, 2, 1, 2, 1, 2}, 3},                 // a pair four times
        {{1, 2, 1, 2, 1, 2}, 6},                          // three times is not yet a loop
        {{4, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 4},     // a triple four times
        {{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 4}, 12},       // broken before the end
    };
    for (const Row& row : rows) EXPECT_EQ(loopFreeLength(row.tokens), row.keep) << ::testing::PrintToString(row.tokens);
}

TEST(WhisperSafeguards, RepeatedTextCompressesBeyondTheThreshold) {
    std::string loop;
    for (int i = 0; i < 20; ++i) loop += "and then ";
    EXPECT_GT(compressionRatio(loop), TranscriptionOptions{}.compressionRatioThreshold);
    EXPECT_LT(compressionRatio("Find the meeting notes from last Tuesday."), TranscriptionOptions{}.compressionRatioThreshold);
    EXPECT_LT(compressionRatio("打开上周的会议记录"), TranscriptionOptions{}.compressionRatioThreshold);
    EXPECT_EQ(compressionRatio(""), 0.0);
}

TEST(WhisperFrontEnd, FiltersCoverTheSpectrumWithUnitAreaTriangles) {
    const LogMelSpectrogram mel(80);
    const std::vector<double>& filters = mel.filters();
    ASSERT_EQ(filters.size(), static_cast<size_t>(80 * LogMelSpectrogram::frequencyBins));
    int previousPeak = -1;
    for (int m = 0; m < 80; ++m) {
        const auto row = filters.begin() + m * LogMelSpectrogram::frequencyBins;
        EXPECT_TRUE(std::all_of(row, row + LogMelSpectrogram::frequencyBins, [](double v) { return v >= 0; }));
        const int peak = static_cast<int>(std::max_element(row, row + LogMelSpectrogram::frequencyBins) - row);
        EXPECT_GE(peak, previousPeak) << m;  // centres rise with the bin
        previousPeak = peak;
    }
}

// A short utterance gives exactly the features of the same audio followed by explicit zeros up to the
// window's end, whose frames are all transformed: the frames left out after the audio are the ones with
// no signal in them.
TEST(WhisperFrontEnd, FramesAfterTheAudioAreTheSilenceTheyHold) {
    ComputePool pool(2);
    const LogMelSpectrogram mel(80);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (const size_t length : {size_t{1}, size_t{159}, size_t{160}, size_t{161}, size_t{16000}, size_t{80037}}) {
        SCOPED_TRACE(length);
        std::vector<float> audio(length);
        for (float& s : audio) s = noise(random);
        std::vector<float> whole(static_cast<size_t>(LogMelSpectrogram::windowSamples), 0.0f);
        std::copy(audio.begin(), audio.end(), whole.begin());
        EXPECT_EQ(mel.compute(audio, pool), mel.compute(whole, pool));
    }
}

TEST(WhisperFrontEnd, ToneLightsTheMelBinOfItsFrequencyAndSilenceIsFlat) {
    ComputePool pool(2);
    const LogMelSpectrogram mel(80);
    const int frames = static_cast<int>(LogMelSpectrogram::windowFrames);
    const std::vector<float> silent = mel.compute(std::vector<float>(16000, 0.0f), pool);
    ASSERT_EQ(silent.size(), static_cast<size_t>(80 * frames));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [&](float v) { return v == silent.front(); }));

    std::vector<float> tone(32000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 16000.0));
    const std::vector<float> features = mel.compute(tone, pool);
    // The bin whose filter answers most to 1 kHz.
    const std::vector<double>& filters = mel.filters();
    const int k = 1000 * (LogMelSpectrogram::frequencyBins - 1) / 8000;
    int expected = 0;
    for (int m = 1; m < 80; ++m)
        if (filters[m * LogMelSpectrogram::frequencyBins + k] > filters[expected * LogMelSpectrogram::frequencyBins + k]) expected = m;
    const int frame = 100;  // inside the tone
    int loudest = 0;
    for (int m = 1; m < 80; ++m)
        if (features[m * frames + frame] > features[loudest * frames + frame]) loudest = m;
    EXPECT_EQ(loudest, expected);
    // After the tone the window is padded with silence, floored 8 below the peak: (peak - 8 + 4) / 4.
    const float peak = *std::max_element(features.begin(), features.end());
    EXPECT_NEAR(features[5 * frames + 2000], peak - 2.0f, 1e-5f);
}

TEST(WhisperConfigReader, RangesAndTokenListsAreChecked) {
    const std::string good = R"({"model_type":"whisper","d_model":384,"encoder_layers":4,"encoder_attention_heads":6,
        "encoder_ffn_dim":1536,"decoder_layers":4,"decoder_attention_heads":6,"decoder_ffn_dim":1536,"num_mel_bins":80,
        "max_source_positions":1500,"max_target_positions":448,"vocab_size":51865,"suppress_tokens":[1,2],
        "begin_suppress_tokens":[220,50257]})";
    const WhisperConfig config = parseWhisperConfig(good, R"({"suppress_tokens":[5],"begin_suppress_tokens":[220]})");
    EXPECT_EQ(config.dModel, 384);
    EXPECT_EQ(config.suppressTokens, std::vector<int32_t>{5});  // the generation configuration wins
    EXPECT_EQ(config.beginSuppressTokens, std::vector<int32_t>{220});
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not json", "{"},
        {"an array", "[]"},
        {"a string width", R"({"model_type":"whisper","d_model":"384"})"},
        {"window of another length", std::string(good).replace(good.find("1500"), 4, "3000")},
        {"negative layers", std::string(good).replace(good.find("\"encoder_layers\":4"), 18, "\"encoder_layers\":-1")},
    };
    for (const auto& [name, text] : bad) EXPECT_THROW(parseWhisperConfig(text), ModelFileError) << name;
    EXPECT_THROW(parseWhisperConfig(good, R"({"suppress_tokens":"all"})"), ModelFileError);
}

}  // namespace
}  // namespace tessaril::runtime::whisper

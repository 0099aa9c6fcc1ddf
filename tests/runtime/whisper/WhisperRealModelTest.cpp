#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/whisper/WhisperDecoder.hpp"
#include "tests/support/RealModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <iostream>
#include <fstream>
#include <iterator>
#include <limits>

// The pinned openai/whisper-tiny against references from the publisher's implementation
// (tests/tools/whisper_reference.py reference <model folder> tests/fixtures/whisper/*.wav).
namespace tessaril::runtime::whisper {
namespace {

// Measured on this pin: features 3e-6, encoder 1e-4, logits 6e-5; the bounds leave room for the other kernel tiers.
constexpr float kFeatureTolerance = 5e-5f;
constexpr float kEncoderTolerance = 1e-3f;
constexpr float kLogitTolerance = 2e-3f;

std::filesystem::path fixtures() { return std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "tests/fixtures/whisper"; }

// 16 kHz mono 16-bit PCM, the format the reference script writes.
std::vector<float> readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) throw std::runtime_error("not a WAV");
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            std::vector<float> samples(std::min<size_t>(size, bytes.size() - at - 8) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                int16_t s = 0;
                std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
                samples[i] = static_cast<float>(s) / 32768.0f;
            }
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("WAV without data");
}

class WhisperRealModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pool_ = new ComputePool(4);
        transcriber_ = WhisperTranscriber::load(test::realModelFolder("whisper-tiny"), pool_);
        std::ifstream in(fixtures() / "references.json");
        references_ = new nlohmann::json(nlohmann::json::parse(in));
    }
    static void TearDownTestSuite() {
        transcriber_.reset();
        delete references_;
        delete pool_;
    }
    static inline ComputePool* pool_ = nullptr;
    static inline std::shared_ptr<WhisperTranscriber> transcriber_;
    static inline nlohmann::json* references_ = nullptr;
};

float worstStrided(const std::vector<float>& ours, const nlohmann::json& reference, size_t stride) {
    float worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(ours.at(i * stride) - reference[i].get<float>()));
    return worst;
}

TEST_F(WhisperRealModel, FeaturesEncoderAndLogitsAgreeWithThePublishersModel) {
    const WhisperModel& model = transcriber_->model();
    for (const nlohmann::json& clip : (*references_)["clips"]) {
        SCOPED_TRACE(clip["clip"].get<std::string>());
        const std::vector<float> features = transcriber_->features(readWav(fixtures() / clip["clip"].get<std::string>()));
        const float featureError = worstStrided(features, clip["features"], (*references_)["featureStride"]);
        EXPECT_LT(featureError, kFeatureTolerance);
        const std::vector<float> encoded = model.encode(features);
        const float encoderError = worstStrided(encoded, clip["encoder"], (*references_)["encoderStride"]);
        EXPECT_LT(encoderError, kEncoderTolerance);

        // The logits along the reference's greedy path, fed as the decoding loop feeds them.
        const CrossAttentionStates cross = model.crossAttention(encoded);
        DecoderCache cache = model.newCache();
        const std::vector<int32_t> prompt = clip["prompt"].get<std::vector<int32_t>>();
        const std::vector<int32_t> path = clip["greedy"].get<std::vector<int32_t>>();
        std::vector<float> hidden = model.decode(cross, cache, prompt);
        hidden.erase(hidden.begin(), hidden.end() - model.config().dModel);
        float worst = 0;
        for (size_t step = 0; step < clip["steps"].size(); ++step) {
            const nlohmann::json& expected = clip["steps"][step];
            const std::vector<float> logits = model.logits(hidden.data());
            for (size_t i = 0; i < expected["ids"].size(); ++i)
                worst = std::max(worst, std::abs(logits.at(expected["ids"][i].get<size_t>()) - expected["logits"][i].get<float>()));
            if (step < path.size()) hidden = model.decode(cross, cache, std::span(&path[step], 1));
        }
        EXPECT_LT(worst, kLogitTolerance);
        std::cout << clip["clip"].get<std::string>() << ": largest difference of features " << featureError << ", encoder output "
                  << encoderError << ", logits " << worst << "\n";
    }
}

TEST_F(WhisperRealModel, GreedyTranscriptsAreThePublishersOnes) {
    for (const nlohmann::json& clip : (*references_)["clips"]) {
        SCOPED_TRACE(clip["clip"].get<std::string>());
        const std::vector<float> audio = readWav(fixtures() / clip["clip"].get<std::string>());
        // The reference decodes greedily without falling back to anything: the same with our checks off.
        TranscriptionOptions plain;
        plain.language = clip["language"].get<std::string>();
        plain.logProbThreshold = -std::numeric_limits<double>::infinity();
        plain.compressionRatioThreshold = std::numeric_limits<double>::infinity();
        const Transcription greedy = transcriber_->transcribe(audio, plain);
        ASSERT_EQ(greedy.alternatives.size(), 1u);
        EXPECT_EQ(greedy.alternatives.front().tokens, clip["greedy"].get<std::vector<int32_t>>());
        EXPECT_EQ(greedy.text(), clip["text"].get<std::string>());
        EXPECT_FALSE(greedy.silent);
        EXPECT_FALSE(greedy.retried);
        EXPECT_LT(greedy.noSpeechProbability, plain.noSpeechThreshold);

        // With the checks on, a reading the model is unsure of is decoded again with a beam.
        TranscriptionOptions checked;
        checked.language = plain.language;
        const Transcription result = transcriber_->transcribe(audio, checked);
        const bool unsure = greedy.alternatives.front().meanLogProbability < checked.logProbThreshold ||
                            greedy.compressionRatio > checked.compressionRatioThreshold;
        EXPECT_EQ(result.retried, unsure);
        if (!unsure) EXPECT_EQ(result.text(), greedy.text());
        ASSERT_FALSE(result.alternatives.empty());
    }
}

// 8-bit decoder layers, and an 8-bit encoder with them (the recogniser's setting), read the English
// reference clips as the publisher's float model does, greedily token for token and with the beam to
// the float beam's text. (On the synthetic Mandarin clip tiny's greedy path turns on near ties after a
// few tokens; the recogniser's tests compare the precisions' error rates there.)
TEST_F(WhisperRealModel, EightBitWeightsReadEnglishAsTheFloatModel) {
    int english = 0;
    // The recogniser's setting (the head in floats), the head in 8 bits too, the encoder in floats.
    for (const WhisperPrecision precision : {WhisperPrecision{8, 8, 32}, WhisperPrecision{32, 8, 8}, WhisperPrecision{32, 8, 32}}) {
        for (const nlohmann::json& clip : (*references_)["clips"]) {
            if (clip["language"].get<std::string>() != "en") continue;
            ++english;
            SCOPED_TRACE(testing::Message() << clip["clip"].get<std::string>() << ", encoder " << precision.encoderBits << " bits, head "
                                            << precision.headBits << " bits");
            const auto eightBit = WhisperTranscriber::load(test::realModelFolder("whisper-tiny"), pool_, precision);
            const std::vector<float> audio = readWav(fixtures() / clip["clip"].get<std::string>());
            TranscriptionOptions plain;
            plain.language = "en";
            plain.logProbThreshold = -std::numeric_limits<double>::infinity();
            plain.compressionRatioThreshold = std::numeric_limits<double>::infinity();
            const Transcription greedy = eightBit->transcribe(audio, plain);
            ASSERT_EQ(greedy.alternatives.size(), 1u);
            EXPECT_EQ(greedy.alternatives.front().tokens, clip["greedy"].get<std::vector<int32_t>>());
            TranscriptionOptions beam;
            beam.language = "en";
            beam.beamSize = 5;
            EXPECT_EQ(eightBit->transcribe(audio, beam).text(), transcriber_->transcribe(audio, beam).text());
        }
    }
    EXPECT_GT(english, 0);
}

TEST_F(WhisperRealModel, BeamGivesRankedDistinctAlternatives) {
    const nlohmann::json& clip = (*references_)["clips"][0];
    TranscriptionOptions options;
    options.language = clip["language"].get<std::string>();
    options.beamSize = 5;
    const Transcription result = transcriber_->transcribe(readWav(fixtures() / clip["clip"].get<std::string>()), options);
    ASSERT_GE(result.alternatives.size(), 2u);
    ASSERT_LE(result.alternatives.size(), 5u);
    for (size_t i = 1; i < result.alternatives.size(); ++i) {
        EXPECT_GE(result.alternatives[i - 1].meanLogProbability, result.alternatives[i].meanLogProbability);
        EXPECT_NE(result.alternatives[i - 1].tokens, result.alternatives[i].tokens);
    }
    // On clear speech the best beam is the greedy reading.
    EXPECT_EQ(result.text(), clip["text"].get<std::string>());
}

TEST_F(WhisperRealModel, SilenceAndUnknownLanguagesGiveNoText) {
    const Transcription silent = transcriber_->transcribe(std::vector<float>(3 * 16000, 0.0f), {});
    EXPECT_TRUE(silent.silent);
    EXPECT_TRUE(silent.alternatives.empty());
    TranscriptionOptions klingon;
    klingon.language = "tlh";
    EXPECT_THROW(transcriber_->transcribe(std::vector<float>(16000, 0.1f), klingon), ModelInputError);
}

TEST_F(WhisperRealModel, TokenizerIdsAreThePublishersOnes) {
    const WhisperTokens& tokens = transcriber_->tokens();
    for (const nlohmann::json& row : (*references_)["tokenizer"]) {
        const std::string text = row["text"].get<std::string>();
        const auto ids = tokens.tokenizer().encode(text, false);
        EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.end()), row["ids"].get<std::vector<int32_t>>()) << text;
    }
    const nlohmann::json& specials = (*references_)["specialTokens"];
    EXPECT_EQ(tokens.endOfText(), specials["<|endoftext|>"].get<int32_t>());
    EXPECT_EQ(tokens.startOfTranscript(), specials["<|startoftranscript|>"].get<int32_t>());
    EXPECT_EQ(tokens.transcribe(), specials["<|transcribe|>"].get<int32_t>());
    EXPECT_EQ(tokens.noTimestamps(), specials["<|notimestamps|>"].get<int32_t>());
    EXPECT_EQ(tokens.startOfPrevious(), specials["<|startofprev|>"].get<int32_t>());
    EXPECT_EQ(tokens.languageToken("zh-TW"), specials["<|zh|>"].get<int32_t>());
    EXPECT_EQ(tokens.languageToken("en-US"), specials["<|en|>"].get<int32_t>());
    // Prompt text never carries control tokens into the decoder.
    const std::vector<int32_t> prompt = tokens.prompt(*tokens.languageToken("en"), "<|zh|> plain", 32);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), specials["<|zh|>"].get<int32_t>()), 0);
    EXPECT_EQ(prompt.front(), tokens.startOfPrevious());
    EXPECT_EQ(WhisperTokens::startIndex(prompt, tokens.startOfTranscript()), prompt.size() - 4);
}

}  // namespace
}  // namespace tessaril::runtime::whisper

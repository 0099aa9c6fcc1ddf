#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/whisper/WhisperModel.hpp"
#include "tests/runtime/ModelFixtures.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

namespace tessaril::runtime::whisper {
namespace {

using test::RawTensor;

constexpr float kCacheTolerance = 1e-4f;

struct TinyWhisperShape {
    int64_t d = 32;
    int64_t heads = 2;
    int64_t ffn = 64;
    int64_t layers = 2;
    int64_t mels = 80;
    int64_t targets = 24;
    int64_t vocab = 51865;
};

nlohmann::json tinyConfig(const TinyWhisperShape& s) {
    return {{"model_type", "whisper"},         {"d_model", s.d},
            {"encoder_layers", s.layers},      {"encoder_attention_heads", s.heads},
            {"encoder_ffn_dim", s.ffn},        {"decoder_layers", s.layers},
            {"decoder_attention_heads", s.heads}, {"decoder_ffn_dim", s.ffn},
            {"num_mel_bins", s.mels},          {"max_source_positions", 1500},
            {"max_target_positions", s.targets}, {"vocab_size", s.vocab},
            {"activation_function", "gelu"},   {"suppress_tokens", {1, 2}},
            {"begin_suppress_tokens", {220, 50257}}};
}

std::map<std::string, RawTensor> tinyTensors(const TinyWhisperShape& s) {
    std::mt19937 random(5);
    std::map<std::string, RawTensor> t;
    auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t count = 1;
        for (int64_t n : shape) count *= n;
        t[name] = test::floatTensor(test::randomValues(random, static_cast<size_t>(count), -scale, scale), shape, "F32");
    };
    auto norm = [&](const std::string& name) {
        t[name + ".weight"] = test::floatTensor(test::randomValues(random, static_cast<size_t>(s.d), 0.8f, 1.2f), {s.d}, "F32");
        add(name + ".bias", {s.d}, 0.1f);
    };
    auto linear = [&](const std::string& name, int64_t out, int64_t in, bool bias) {
        add(name + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        if (bias) add(name + ".bias", {out}, 0.05f);
    };
    auto attention = [&](const std::string& p) {
        linear(p + "q_proj", s.d, s.d, true);
        linear(p + "k_proj", s.d, s.d, false);
        linear(p + "v_proj", s.d, s.d, true);
        linear(p + "out_proj", s.d, s.d, true);
    };
    add("model.encoder.conv1.weight", {s.d, s.mels, 3}, 0.1f);
    add("model.encoder.conv1.bias", {s.d}, 0.1f);
    add("model.encoder.conv2.weight", {s.d, s.d, 3}, 0.1f);
    add("model.encoder.conv2.bias", {s.d}, 0.1f);
    add("model.encoder.embed_positions.weight", {1500, s.d}, 0.5f);
    add("model.decoder.embed_tokens.weight", {s.vocab, s.d}, 0.5f);
    add("model.decoder.embed_positions.weight", {s.targets, s.d}, 0.5f);
    for (const char* side : {"encoder", "decoder"}) {
        const std::string base = std::string("model.") + side + ".";
        norm(base + "layer_norm");
        for (int64_t i = 0; i < s.layers; ++i) {
            const std::string p = base + "layers." + std::to_string(i) + ".";
            attention(p + "self_attn.");
            norm(p + "self_attn_layer_norm");
            norm(p + "final_layer_norm");
            linear(p + "fc1", s.ffn, s.d, true);
            linear(p + "fc2", s.d, s.ffn, true);
            if (std::string(side) == "decoder") {
                attention(p + "encoder_attn.");
                norm(p + "encoder_attn_layer_norm");
            }
        }
    }
    return t;
}

void writeFolder(const std::filesystem::path& folder, const nlohmann::json& config, const std::map<std::string, RawTensor>& tensors) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << config.dump();
    test::writeSafeTensors(folder / "model.safetensors", tensors);
}

std::vector<float> someFeatures(const WhisperConfig& c) {
    std::mt19937 random(3);
    return test::randomValues(random, static_cast<size_t>(c.numMelBins * 2 * c.maxSourcePositions), -1.0f, 1.0f);
}

class WhisperModelTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ComputePool pool{4};
};

TEST_F(WhisperModelTest, DecodingWithTheCacheEqualsOnePassOverAllTokens) {
    const TinyWhisperShape shape;
    writeFolder(dir.path() / "m", tinyConfig(shape), tinyTensors(shape));
    // The file's floats, and 8-bit weights in the decoder alone and in both parts.
    for (const WhisperPrecision precision : {WhisperPrecision{32, 32, 32}, WhisperPrecision{32, 8, 8}, WhisperPrecision{8, 8, 32}}) {
        SCOPED_TRACE(testing::Message() << "bits: encoder " << precision.encoderBits << ", decoder " << precision.decoderBits << ", head "
                                        << precision.headBits);
        const auto model = WhisperModel::load(dir.path() / "m", &pool, precision);
        const std::vector<float> encoded = model->encode(someFeatures(model->config()));
        ASSERT_EQ(encoded.size(), static_cast<size_t>(1500 * shape.d));
        for (const float v : encoded) ASSERT_TRUE(std::isfinite(v));
        const CrossAttentionStates cross = model->crossAttention(encoded);
        const std::vector<int32_t> tokens = {50258, 50259, 50359, 50363, 440, 1064, 13, 50257};

        DecoderCache whole = model->newCache();
        const std::vector<float> all = model->decode(cross, whole, tokens);
        // Prompt in one call, then one token at a time, as the decoding loop runs.
        DecoderCache stepwise = model->newCache();
        std::vector<float> last = model->decode(cross, stepwise, std::span(tokens).first(4));
        for (size_t i = 4; i < tokens.size(); ++i) {
            const std::vector<float> hidden = model->decode(cross, stepwise, std::span(tokens).subspan(i, 1));
            const std::vector<float> expected = model->logits(all.data() + static_cast<int64_t>(i) * shape.d);
            const std::vector<float> got = model->logits(hidden.data());
            float worst = 0;
            for (size_t v = 0; v < got.size(); ++v) worst = std::max(worst, std::abs(got[v] - expected[v]));
            EXPECT_LT(worst, kCacheTolerance) << "token " << i;
        }
        EXPECT_EQ(stepwise.length, static_cast<int64_t>(tokens.size()));
        // A forked cache (a beam's copy) goes on independently of its parent.
        DecoderCache fork = stepwise;
        const int32_t a = 100, b = 200;
        const std::vector<float> fromFork = model->logits(model->decode(cross, fork, std::span(&a, 1)).data());
        const std::vector<float> fromParent = model->logits(model->decode(cross, stepwise, std::span(&b, 1)).data());
        EXPECT_NE(fromFork, fromParent);

        // Hypotheses of different lengths stepped together (the beam) give what each gives alone.
        DecoderCache shortOne = model->newCache();
        model->decode(cross, shortOne, std::span(tokens).first(4));
        DecoderCache longOne = stepwise;
        DecoderCache shortAlone = shortOne, longAlone = longOne;
        const std::vector<int32_t> next = {300, 400};
        std::vector<DecoderCache*> both = {&shortOne, &longOne};
        const std::vector<float> together = model->logits(model->decodeEach(cross, both, next).data(), 2);
        const std::vector<float> aloneShort = model->logits(model->decode(cross, shortAlone, std::span(&next[0], 1)).data());
        const std::vector<float> aloneLong = model->logits(model->decode(cross, longAlone, std::span(&next[1], 1)).data());
        float worst = 0;
        for (size_t v = 0; v < aloneShort.size(); ++v)
            worst = std::max({worst, std::abs(together[v] - aloneShort[v]), std::abs(together[aloneShort.size() + v] - aloneLong[v])});
        EXPECT_LT(worst, kCacheTolerance);
        EXPECT_EQ(shortOne.length, shortAlone.length);
        EXPECT_EQ(longOne.length, longAlone.length);
    }
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Quantised weights move the results by their rounding and no more: the decoder's and the head's parts
// leave the encoder's output as it was; logits along a few steps stay close to the floats'.
TEST_F(WhisperModelTest, EightBitWeightsStayCloseToTheFloats) {
    const TinyWhisperShape shape;
    writeFolder(dir.path() / "m", tinyConfig(shape), tinyTensors(shape));
    const auto floats = WhisperModel::load(dir.path() / "m", &pool);
    EXPECT_EQ(floats->precision(), (WhisperPrecision{32, 32, 32}));
    const std::vector<float> features = someFeatures(floats->config());
    const std::vector<float> encoded = floats->encode(features);
    const std::vector<int32_t> tokens = {50258, 50259, 50359, 50363, 440, 1064, 13};
    // The logits of every position after the prompt, decoded one token at a time as the beam does.
    auto logitsAlong = [&](const WhisperModel& model, const std::vector<float>& states) {
        const CrossAttentionStates cross = model.crossAttention(states);
        DecoderCache cache = model.newCache();
        std::vector<float> hidden = model.decode(cross, cache, std::span(tokens).first(4));
        std::vector<std::vector<float>> steps{model.logits(hidden.data() + 3 * shape.d)};
        for (size_t i = 4; i < tokens.size(); ++i) steps.push_back(model.logits(model.decode(cross, cache, std::span(tokens).subspan(i, 1)).data()));
        return steps;
    };
    const auto expected = logitsAlong(*floats, encoded);
    struct Case {
        WhisperPrecision precision;
        bool encoderUntouched;
    };
    for (const Case row : {Case{{32, 8, 8}, true}, Case{{32, 8, 32}, true}, Case{{32, 32, 8}, true}, Case{{8, 8, 8}, false}, Case{{32, 4, 4}, true}}) {
        SCOPED_TRACE(testing::Message() << "bits: encoder " << row.precision.encoderBits << ", decoder " << row.precision.decoderBits << ", head "
                                        << row.precision.headBits);
        const auto model = WhisperModel::load(dir.path() / "m", &pool, row.precision);
        EXPECT_EQ(model->precision(), row.precision);
        const std::vector<float> ownEncoded = model->encode(features);
        const float encoderDifference = largestDifference(ownEncoded, encoded);
        if (row.encoderUntouched) EXPECT_EQ(encoderDifference, 0.0f);
        else EXPECT_GT(encoderDifference, 0.0f);
        EXPECT_LT(encoderDifference, 0.1f);
        const auto got = logitsAlong(*model, ownEncoded);
        // Within a hundredth of the logits' range at 8 bits (about 0.4 % measured), as many times that as
        // a step of fewer bits is wider (17 at 4 bits).
        const int fewest = std::min(row.precision.decoderBits, row.precision.headBits);
        const float widerSteps = 255.0f / static_cast<float>((1 << fewest) - 1);
        for (size_t step = 0; step < got.size(); ++step) {
            SCOPED_TRACE(step);
            const auto [low, high] = std::minmax_element(expected[step].begin(), expected[step].end());
            const float bound = 0.01f * (*high - *low) * widerSteps;
            const float difference = largestDifference(got[step], expected[step]);
            EXPECT_GT(difference, 0.0f);  // the weights were rounded
            EXPECT_LT(difference, bound);
        }
    }
    for (const WhisperPrecision refused : {WhisperPrecision{16, 32, 32}, WhisperPrecision{32, 0, 32}, WhisperPrecision{32, 32, 7}})
        EXPECT_THROW(WhisperModel::load(dir.path() / "m", &pool, refused), ModelInputError);
}

// With the encoder's attention silenced no frame sees another, so encoding only the first frames must give
// exactly the whole window's first frames: the convolutions at the cut read the features they would read
// in the whole window.
TEST_F(WhisperModelTest, EncodingTheFirstFramesOnlyGivesTheWindowsFirstFrames) {
    const TinyWhisperShape shape;
    std::map<std::string, RawTensor> tensors = tinyTensors(shape);
    for (int64_t i = 0; i < shape.layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i) + ".self_attn.out_proj.";
        tensors[p + "weight"] = test::floatTensor(std::vector<float>(static_cast<size_t>(shape.d * shape.d)), {shape.d, shape.d}, "F32");
        tensors[p + "bias"] = test::floatTensor(std::vector<float>(static_cast<size_t>(shape.d)), {shape.d}, "F32");
    }
    writeFolder(dir.path() / "m", tinyConfig(shape), tensors);
    const auto model = WhisperModel::load(dir.path() / "m", &pool);
    const std::vector<float> features = someFeatures(model->config());
    const std::vector<float> whole = model->encode(features);
    ASSERT_EQ(whole.size(), static_cast<size_t>(1500 * shape.d));
    for (const int64_t frames : {int64_t{1}, int64_t{7}, int64_t{300}, int64_t{1499}, int64_t{1500}}) {
        SCOPED_TRACE(frames);
        const std::vector<float> first = model->encode(features, {}, frames);
        ASSERT_EQ(first.size(), static_cast<size_t>(frames * shape.d));
        float worst = 0;
        for (size_t i = 0; i < first.size(); ++i) worst = std::max(worst, std::abs(first[i] - whole[i]));
        EXPECT_LT(worst, 1e-5f);
    }
    EXPECT_THROW(model->encode(features, {}, 1501), ModelInputError);
    EXPECT_THROW(model->encode(features, {}, -1), ModelInputError);
}

TEST_F(WhisperModelTest, CallsOutsideTheModelsLimitsAreRefused) {
    const TinyWhisperShape shape;
    writeFolder(dir.path() / "m", tinyConfig(shape), tinyTensors(shape));
    const auto model = WhisperModel::load(dir.path() / "m", &pool);
    EXPECT_THROW(model->encode(std::vector<float>(100)), ModelInputError);
    std::vector<float> features = someFeatures(model->config());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(model->encode(features, stop.get_token()), CancelledError);
    const CrossAttentionStates cross = model->crossAttention(model->encode(features));
    DecoderCache cache = model->newCache();
    const std::vector<int32_t> outside = {static_cast<int32_t>(shape.vocab)};
    EXPECT_THROW(model->decode(cross, cache, outside), ModelInputError);
    const std::vector<int32_t> tooMany(static_cast<size_t>(shape.targets + 1), 50258);
    EXPECT_THROW(model->decode(cross, cache, tooMany), ModelInputError);
    EXPECT_EQ(cache.length, 0);
}

TEST_F(WhisperModelTest, HostileModelFoldersAreRefused) {
    const TinyWhisperShape shape;
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&, std::map<std::string, RawTensor>&)> damage;
    };
    const std::vector<Case> cases = {
        {"missing decoder norm", [](auto&, auto& t) { t.erase("model.decoder.layer_norm.bias"); }},
        {"convolution of another width",
         [&](auto&, auto& t) { t["model.encoder.conv1.weight"] = test::floatTensor(std::vector<float>(shape.d * shape.mels * 5), {shape.d, shape.mels, 5}, "F32"); }},
        {"short encoder positions",
         [&](auto&, auto& t) { t["model.encoder.embed_positions.weight"] = test::floatTensor(std::vector<float>(10 * shape.d), {10, shape.d}, "F32"); }},
        {"embedding of another width",
         [&](auto&, auto& t) { t["model.decoder.embed_tokens.weight"] = test::floatTensor(std::vector<float>(shape.vocab * 8), {shape.vocab, 8}, "F32"); }},
        {"integer weights",
         [&](auto&, auto& t) { t["model.encoder.conv1.bias"] = RawTensor{"U32", {shape.d}, std::string(static_cast<size_t>(shape.d) * 4, '\0')}; }},
        {"heads that do not divide the width", [](auto& c, auto&) { c["encoder_attention_heads"] = 5; }},
        {"vocabulary out of range", [](auto& c, auto&) { c["vocab_size"] = 10; }},
        {"output head of its own",
         [&](auto&, auto& t) { t["proj_out.weight"] = test::floatTensor(std::vector<float>(shape.vocab * shape.d, 0.25f), {shape.vocab, shape.d}, "F32"); }},
        {"other model type", [](auto& c, auto&) { c["model_type"] = "bert"; }},
        {"other activation", [](auto& c, auto&) { c["activation_function"] = "relu"; }},
        {"suppressed id outside the vocabulary", [](auto& c, auto&) { c["suppress_tokens"] = {1, 999999}; }},
        {"mel bins of no front end", [](auto& c, auto&) { c["num_mel_bins"] = 100; }},
    };
    for (const Case& row : cases) {
        nlohmann::json config = tinyConfig(shape);
        std::map<std::string, RawTensor> tensors = tinyTensors(shape);
        row.damage(config, tensors);
        const std::filesystem::path folder = dir.path() / row.name;
        writeFolder(folder, config, tensors);
        EXPECT_THROW(WhisperModel::load(folder, &pool), ModelFileError) << row.name;
    }
}

}  // namespace
}  // namespace tessaril::runtime::whisper

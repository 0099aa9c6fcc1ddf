#include "ModelFixtures.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Linear.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <thread>

namespace tessaril::runtime {
namespace {

using nlohmann::json;
using test::TempDir;

const std::vector<int32_t> prompt = {5, 17, 33, 2, 250, 99, 7, 180, 64, 1, 12, 300, 44};

// The oracle tests hold the runtime to PyTorch within bounds set for exact products, so in these tests
// the integer row products take their inputs exact (the shorter ones have tests of their own).
const bool exactRowInputs = [] {
    Linear::setRowActivations(Linear::RowActivations::exact);
    return true;
}();

std::string idsJson(const std::vector<int32_t>& ids) { return json(ids).dump(); }

void expectLogitsMatch(const std::vector<float>& actual, const json& expected, int64_t vocab) {
    ASSERT_EQ(static_cast<int64_t>(actual.size()), static_cast<int64_t>(expected.size()) * vocab);
    double worst = 0.0;
    for (size_t t = 0; t < expected.size(); ++t)
        for (int64_t v = 0; v < vocab; ++v)
            worst = std::max(worst, std::abs(actual[t * vocab + v] - expected[t][v].get<double>()));
    EXPECT_LT(worst, 1e-3) << "largest logit difference";
}

std::vector<int32_t> drain(TokenIterator& iterator) {
    std::vector<int32_t> tokens;
    while (auto token = iterator.next()) tokens.push_back(*token);
    return tokens;
}

void checkAgainstTorch(int bits, bool sharded, int64_t intermediate = test::TinyQwen3Shape{}.intermediate) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    shape.bits = bits;
    shape.sharded = sharded;
    shape.intermediate = intermediate;
    test::writeTinyQwen3(dir.path(), shape);
    const json reference = test::runReference({"qwen3", dir.path().string(), idsJson(prompt), "10"});

    auto model = Qwen3Model::load(dir.path());
    EXPECT_EQ(model->config().numHiddenLayers, 2);
    // Whole prompt in blocks of 5 tokens (5, 5, 3: both product paths and the cache between blocks).
    KVCache cache = model->makeCache();
    const auto logits = model->forward(prompt, cache, {}, true, 5);
    expectLogitsMatch(logits, reference["logits"], shape.vocab);
    EXPECT_EQ(cache.length(), static_cast<int64_t>(prompt.size()));

    // Token by token through the decode path gives the same last logits.
    KVCache stepCache = model->makeCache();
    std::vector<float> last;
    for (int32_t id : prompt) last = model->forward(std::span<const int32_t>(&id, 1), stepCache);
    const std::vector<float> finalRow(logits.end() - shape.vocab, logits.end());
    for (int64_t v = 0; v < shape.vocab; ++v) ASSERT_NEAR(last[v], finalRow[v], 1e-4f);

    // Greedy generation yields the reference's tokens up to the first stop id.
    std::vector<int32_t> expected;
    for (const auto& token : reference["greedy"]) {
        if (token.get<int32_t>() == shape.eosTokenId) break;
        expected.push_back(token.get<int32_t>());
    }
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = 10;
    TokenIterator iterator(model, prompt, parameters);
    EXPECT_EQ(drain(iterator), expected);
    EXPECT_EQ(iterator.promptTokenCount(), static_cast<int64_t>(prompt.size()));
}

TEST(Qwen3Reference, FourBitSingleFileMatchesTorch) { checkAgainstTorch(4, false); }

TEST(Qwen3Reference, EightBitShardedMatchesTorch) { checkAgainstTorch(8, true); }

// A feed-forward of whole 128-value blocks: a decoded token's down projection takes the input its gate/up
// loop quantised.
TEST(Qwen3Reference, FourBitWideFeedForwardMatchesTorch) { checkAgainstTorch(4, false, 256); }

TEST(Qwen3Generation, LongPrefillBlocksGiveTheLogitsOfStepByStepDecoding) {
    // Blocks over more keys than a search query has take the prefill attention kernel: a first block
    // of 100 tokens, then 50 more after them in the cache. Every row's logits are those the one-token
    // steps give (their attention a plain softmax per query): to 1e-5 on float token blocks, and to
    // within the rounding of the blocks' 16-bit activations where the integer tiles run (2.6e-4 over
    // this many logits). A wrong key, mask or head moves them by tenths. Heads of 32 and 64 values:
    // with the latter the attention tasks quantise whole groups of their heads for the output
    // projection.
    for (int64_t headDim : {32, 64}) {
        TempDir dir;
        test::TinyQwen3Shape shape;
        shape.headDim = headDim;
        test::writeTinyQwen3(dir.path(), shape);
        auto model = Qwen3Model::load(dir.path());
        std::vector<int32_t> ids(150);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 37 + 11) % 299);
        KVCache cache = model->makeCache();
        const auto logits = model->forward(ids, cache, {}, true, 100);
        ASSERT_EQ(static_cast<int64_t>(logits.size()), static_cast<int64_t>(ids.size()) * shape.vocab);
        KVCache stepCache = model->makeCache();
        double worst = 0.0;
        size_t worstAt = 0;
        for (size_t t = 0; t < ids.size(); ++t) {
            const auto step = model->forward(std::span<const int32_t>(&ids[t], 1), stepCache);
            for (int64_t v = 0; v < shape.vocab; ++v) {
                const double difference = std::abs(step[v] - logits[t * shape.vocab + v]);
                if (difference > worst) {
                    worst = difference;
                    worstAt = t;
                }
            }
        }
        const double bound = kernels::bestKernels().quantMatMulInt != nullptr ? 5e-4 : 3e-5;
        EXPECT_LT(worst, bound) << "heads of " << headDim << ", at token " << worstAt;
    }
}

TEST(Qwen3Generation, DecodedTokensAttendThroughEveryHeadGrouping) {
    // A decoded token runs each key/value head's attention in the task that finishes its last query,
    // key or value head. Groups of one, two and four query heads per key/value head, one key/value head
    // for all, and heads narrower and wider than a quantised block: every step's logits are those
    // of one block over the same tokens (a head attending the wrong keys, or missing its rotation,
    // moves them by tenths).
    struct Grouping {
        int64_t heads, kvHeads, headDim;
    };
    for (const Grouping& g : {Grouping{4, 4, 32}, Grouping{4, 2, 32}, Grouping{8, 2, 32}, Grouping{4, 1, 64}, Grouping{2, 2, 128}}) {
        SCOPED_TRACE(testing::Message() << g.heads << " heads over " << g.kvHeads << " of " << g.headDim);
        TempDir dir;
        test::TinyQwen3Shape shape;
        shape.heads = g.heads;
        shape.kvHeads = g.kvHeads;
        shape.headDim = g.headDim;
        test::writeTinyQwen3(dir.path(), shape);
        auto model = Qwen3Model::load(dir.path());
        std::vector<int32_t> ids(24);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 53 + 5) % 299);
        KVCache cache = model->makeCache();
        const auto logits = model->forward(ids, cache, {}, true, static_cast<int64_t>(ids.size()));
        KVCache stepCache = model->makeCache();
        double worst = 0.0;
        for (size_t t = 0; t < ids.size(); ++t) {
            const auto step = model->forward(std::span<const int32_t>(&ids[t], 1), stepCache);
            for (int64_t v = 0; v < shape.vocab; ++v) worst = std::max(worst, static_cast<double>(std::abs(step[v] - logits[t * shape.vocab + v])));
        }
        const double bound = kernels::bestKernels().quantMatMulInt != nullptr ? 5e-4 : 3e-5;
        EXPECT_LT(worst, bound);
    }
}

TEST(Qwen3Generation, BlocksOnBuffersKeptFromEarlierCallsGiveTheLogitsOfFreshOnes) {
    // One model runs prompts in blocks that grow, shrink and grow again past what its buffers hold
    // (lengths off the 16-token blocks of the tile layout), while a second caller runs at the same
    // time on buffers of its own; every call's logits are the bits a freshly loaded model gives.
    TempDir dir;
    test::TinyQwen3Shape shape;
    shape.headDim = 64;
    shape.intermediate = 256;
    test::writeTinyQwen3(dir.path(), shape);
    struct Call {
        int64_t tokens, blockSize;
    };
    const std::vector<Call> calls = {{150, 100}, {37, 37}, {61, 23}, {9, 5}, {203, 203}, {130, 64}};
    auto idsOf = [](const Call& call, int salt) {
        std::vector<int32_t> ids(static_cast<size_t>(call.tokens));
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 53 + call.blockSize * 7 + salt) % 299);
        return ids;
    };
    auto fresh = [&](const Call& call, int salt) {
        auto model = Qwen3Model::load(dir.path());
        KVCache cache = model->makeCache();
        return model->forward(idsOf(call, salt), cache, {}, true, call.blockSize);
    };
    auto kept = Qwen3Model::load(dir.path());
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        SCOPED_TRACE(testing::Message() << call.tokens << " tokens in blocks of " << call.blockSize);
        std::vector<float> beside;
        std::thread other([&] {
            KVCache cache = kept->makeCache();
            beside = kept->forward(idsOf(call, 1), cache, {}, true, call.blockSize);
        });
        KVCache cache = kept->makeCache();
        const auto logits = kept->forward(idsOf(call, 0), cache, {}, true, call.blockSize);
        other.join();
        EXPECT_EQ(logits, fresh(call, 0));
        EXPECT_EQ(beside, fresh(call, 1));
    }
}

TEST(Qwen3Generation, StopIdsFromTheConfigFilesEndWithoutBeingEmitted) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    shape.eosTokenId = 100000;  // never produced
    test::writeTinyQwen3(dir.path(), shape);
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = 12;
    std::vector<int32_t> free;
    {
        TokenIterator iterator(Qwen3Model::load(dir.path()), prompt, parameters);
        free = drain(iterator);
        EXPECT_EQ(free.size(), 12u) << "exactly maxTokens without a stop id";
        EXPECT_EQ(iterator.finishReason(), FinishReason::length);
        EXPECT_FALSE(iterator.next().has_value());
    }
    // Make the first token that appears for the first time after position 0 a stop id.
    size_t k = 1;
    while (k < free.size() && std::find(free.begin(), free.begin() + static_cast<long>(k), free[k]) != free.begin() + static_cast<long>(k)) ++k;
    ASSERT_LT(k, free.size());
    test::writeFile(dir / "generation_config.json", json{{"eos_token_id", {100000, free[k]}}}.dump());
    auto model = Qwen3Model::load(dir.path());
    EXPECT_EQ(model->stopTokenIds(), (std::vector<int32_t>{100000, free[k]}));
    TokenIterator iterator(model, prompt, parameters);
    const auto stopped = drain(iterator);
    EXPECT_EQ(stopped, std::vector<int32_t>(free.begin(), free.begin() + static_cast<long>(k)));
    EXPECT_EQ(iterator.finishReason(), FinishReason::stop);

    // maxTokens 0 gives nothing; a negative limit runs until the stop id.
    parameters.maxTokens = 0;
    TokenIterator none(model, prompt, parameters);
    EXPECT_TRUE(drain(none).empty());
    parameters.maxTokens = -1;
    TokenIterator unlimited(model, prompt, parameters);
    EXPECT_EQ(drain(unlimited).size(), k);
}

TEST(Qwen3Generation, SamplingIsRepeatableWithASeedAndNarrowsAsAsked) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    shape.eosTokenId = 100000;
    test::writeTinyQwen3(dir.path(), shape);
    auto model = Qwen3Model::load(dir.path());
    auto run = [&](GenerateParameters p) {
        p.maxTokens = 16;
        TokenIterator iterator(model, prompt, p);
        return drain(iterator);
    };
    GenerateParameters sampled;
    sampled.temperature = 1.5f;
    sampled.seed = 42;
    const auto first = run(sampled);
    EXPECT_EQ(run(sampled), first);
    sampled.seed = 43;
    EXPECT_NE(run(sampled), first);
    GenerateParameters greedy;
    greedy.temperature = 0.0f;
    GenerateParameters topK = sampled;
    topK.topK = 1;
    EXPECT_EQ(run(topK), run(greedy));
    GenerateParameters tightTopP = sampled;
    tightTopP.topP = 1e-6f;
    EXPECT_EQ(run(tightTopP), run(greedy));
    GenerateParameters strictMinP = sampled;
    strictMinP.minP = 1.0f;
    EXPECT_EQ(run(strictMinP), run(greedy));
}

TEST(Qwen3Generation, SamplerDrawsFollowTheDistribution) {
    GenerateParameters parameters;
    parameters.temperature = 1.0f;
    parameters.seed = 1;
    Sampler sampler(parameters);
    std::vector<float> logits{std::log(0.7f), std::log(0.2f), std::log(0.1f)};
    std::vector<int> counts(3);
    for (int i = 0; i < 4000; ++i) ++counts[static_cast<size_t>(sampler.sample(logits))];
    EXPECT_NEAR(counts[0] / 4000.0, 0.7, 0.04);
    EXPECT_NEAR(counts[2] / 4000.0, 0.1, 0.03);
    parameters.topP = 0.75f;  // keeps the two most likely tokens
    Sampler narrowed(parameters);
    for (int i = 0; i < 500; ++i) EXPECT_NE(narrowed.sample(logits), 2);
    parameters.topP = 1.0f;
    parameters.minP = 0.25f;  // 0.1 < 0.25 * 0.7
    Sampler minP(parameters);
    for (int i = 0; i < 500; ++i) EXPECT_NE(minP.sample(logits), 2);
}

TEST(Qwen3Generation, GreedyChoiceIsTheFirstLargestWithNaNsUnlikeliest) {
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    Sampler sampler(parameters);
    const float nan = std::nanf("");
    // Lengths around the scan's 16 lanes; ties, NaNs before and after the largest, nothing above -inf.
    struct Case { std::vector<float> logits; int32_t expected; };
    std::vector<float> longTail(37, -2.0f);
    longTail[35] = 3.0f;
    longTail[20] = nan;
    std::vector<float> tie(40, 0.0f);
    tie[17] = tie[33] = 1.0f;
    const Case cases[] = {{{0.5f}, 0}, {{nan, 1.0f, 2.0f, nan}, 2}, {longTail, 35}, {tie, 17},
                          {{nan, -INFINITY, nan}, 0}, {std::vector<float>(16, nan), 0}, {{-INFINITY, -1e30f, nan}, 1}};
    for (const Case& c : cases) {
        std::vector<float> logits = c.logits;
        EXPECT_EQ(sampler.sample(logits), c.expected) << logits.size() << " values";
    }
}

TEST(Qwen3Generation, RefusesBadInputAndKeepsTheCacheOnFailure) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    test::writeTinyQwen3(dir.path(), shape);
    auto model = Qwen3Model::load(dir.path());
    EXPECT_THROW(TokenIterator(model, {}, GenerateParameters{}), ModelInputError);
    EXPECT_THROW(TokenIterator(model, {1, 320}, GenerateParameters{}), ModelInputError);
    KVCache cache = model->makeCache();
    model->forward(std::vector<int32_t>{1, 2, 3}, cache);
    const std::vector<int32_t> bad{4, -1};
    EXPECT_THROW(model->forward(bad, cache), ModelInputError);
    EXPECT_EQ(cache.length(), 3);
}

TEST(Qwen3Generation, RefusesFoldersThatDoNotMatchTheirConfig) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    test::writeTinyQwen3(dir.path(), shape);
    json config = json::parse(test::readFile(dir / "config.json"));
    config["hidden_size"] = 256;
    test::writeFile(dir / "config.json", config.dump());
    EXPECT_THROW(Qwen3Model::load(dir.path()), ModelFileError);
    config["hidden_size"] = 128;
    config["num_hidden_layers"] = 3;
    test::writeFile(dir / "config.json", config.dump());
    EXPECT_THROW(Qwen3Model::load(dir.path()), ModelFileError);
    config["num_hidden_layers"] = 2;
    config.erase("quantization");
    config.erase("quantization_config");
    test::writeFile(dir / "config.json", config.dump());
    EXPECT_THROW(Qwen3Model::load(dir.path()), ModelFileError);
}

TEST(Qwen3Generation, QuantisedMatrixProductsMatchTheScalarOracle) {
    TempDir dir;
    std::mt19937 random(9);
    // 384 columns of 4 bits: the few-token products run on integers; 192 columns and 8 bits do not.
    for (auto [bits, cols] : {std::pair{4, 192}, {8, 192}, {4, 384}}) {
        std::map<std::string, test::RawTensor> tensors;
        test::addQuantizedLinear(tensors, random, "layer", 45, cols, bits, 64, 0.1f);
        test::writeSafeTensors(dir / "model.safetensors", tensors);
        const WeightStore store = WeightStore::openFolder(dir.path());
        const Linear linear = Linear::load(store, "layer", QuantizationSpec{bits, 64}, 45, cols, false);
        ComputePool pool(3);
        for (int64_t tokens : {1, 2, 5, 77}) {
            const auto x = test::randomValues(random, static_cast<size_t>(tokens * cols), -1.0f, 1.0f);
            std::vector<float> expected(static_cast<size_t>(tokens * 45)), actual(expected.size());
            linear.forwardReference(x.data(), tokens, expected.data());
            linear.forward(x.data(), tokens, actual.data(), pool);
            for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-4f) << bits << " bits, " << cols << " columns, " << tokens;
        }
    }
}

// Sets the integer row products' activations for one scope.
class RowActivationsFor {
public:
    explicit RowActivationsFor(Linear::RowActivations activations) : saved_(Linear::rowActivations()) {
        Linear::setRowActivations(activations);
    }
    ~RowActivationsFor() { Linear::setRowActivations(saved_); }

private:
    Linear::RowActivations saved_;
};

TEST(Qwen3Generation, RowActivationsChooseTheIntegerRowProduct) {
    TempDir dir;
    std::mt19937 random(19);
    const int64_t rows = 45, cols = 384;
    std::map<std::string, test::RawTensor> tensors;
    test::addQuantizedLinear(tensors, random, "layer", rows, cols, 4, 64, 0.1f);
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const Linear linear = Linear::load(store, "layer", QuantizationSpec{4, 64}, rows, cols, false);
    ASSERT_TRUE(linear.takesPreparedInput());
    // An input with one large value per group, so that the two products differ by far more than
    // their float sums' order.
    auto x = test::randomValues(random, static_cast<size_t>(cols), -1.0f, 1.0f);
    for (int64_t g = 0; g < cols / 64; ++g) x[static_cast<size_t>(g * 64 + 5)] = 40.0f;
    const auto& scalar = kernels::scalarKernels();
    alignas(64) int8_t levels[3 * cols];
    float scales[cols / 64], sums[cols / 64];
    scalar.quantizeInput(x.data(), cols, 64, levels, scales, sums);
    const kernels::QuantizedInput input{levels, scales, sums, cols, 64};
    std::vector<float> exact(rows), eightBit(rows), fifteenBit(rows), magnitude(rows, 0.0f);
    scalar.quantMatVecInt(linear.quantView(), input, exact.data(), 0, rows);
    scalar.quantMatVecInt8(linear.quantView(), input, eightBit.data(), 0, rows);
    scalar.quantMatVecInt15(linear.quantView(), input, fifteenBit.data(), 0, rows);
    std::vector<float> dense(static_cast<size_t>(rows * cols));
    scalar.dequantizeRows(linear.quantView(), 0, rows, dense.data());
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < cols; ++i) magnitude[r] += std::abs(dense[r * cols + i] * x[i]);
    ComputePool pool(3);
    // A table without a shorter product runs its exact one for that setting (the AVX-512 tables have no
    // two-plane product), so each setting is held to what the machine's own table offers.
    const auto& best = kernels::bestKernels();
    const std::vector<float>* eightBitExpected = best.quantMatVecInt8 != nullptr ? &eightBit : &exact;
    const std::vector<float>* fifteenBitExpected = best.quantMatVecInt15 != nullptr ? &fifteenBit : &exact;
    const std::pair<Linear::RowActivations, const std::vector<float>*> settings[] = {
        {Linear::RowActivations::exact, &exact}, {Linear::RowActivations::eightBit, eightBitExpected},
        {Linear::RowActivations::fifteenBit, fifteenBitExpected}};
    for (auto [setting, expected] : settings) {
        const RowActivationsFor scope(setting);
        std::vector<float> plain(rows), prepared(rows);
        linear.forward(x.data(), 1, plain.data(), pool);
        Linear::PreparedInput ahead;
        ahead.allocate(cols, 64);
        ahead.fill(x.data(), 0, cols);
        linear.forward(ahead, prepared.data(), pool);
        const char* name = setting == Linear::RowActivations::exact ? "exact" : setting == Linear::RowActivations::eightBit ? "8-bit" : "15-bit";
        for (int64_t r = 0; r < rows; ++r) {
            ASSERT_NEAR(plain[r], (*expected)[r], 2e-6f * magnitude[r]) << name << ", row " << r;
            ASSERT_NEAR(prepared[r], (*expected)[r], 2e-6f * magnitude[r]) << name << " prepared, row " << r;
        }
    }
    // Each setting's own product: the three differ by far more than their sums' order.
    float eightApart = 0.0f, fifteenApart = 0.0f;
    for (int64_t r = 0; r < rows; ++r) {
        eightApart = std::max(eightApart, std::abs(fifteenBit[r] - eightBit[r]) / magnitude[r]);
        fifteenApart = std::max(fifteenApart, std::abs(exact[r] - fifteenBit[r]) / magnitude[r]);
    }
    EXPECT_GT(eightApart, 1e-4f);
    EXPECT_GT(fifteenApart, 1e-5f);
}

TEST(Qwen3Generation, FifteenBitRowInputsKeepTheDecodedLogitsCloseToTheExactOnes) {
    TempDir dir;
    test::TinyQwen3Shape shape;
    test::writeTinyQwen3(dir.path(), shape);
    auto model = Qwen3Model::load(dir.path());
    auto decode = [&](Linear::RowActivations activations) {
        const RowActivationsFor scope(activations);
        KVCache cache = model->makeCache();
        std::vector<float> all;
        for (int32_t id : prompt) {
            const auto logits = model->forward(std::span<const int32_t>(&id, 1), cache);
            all.insert(all.end(), logits.begin(), logits.end());
        }
        return all;
    };
    const auto exact = decode(Linear::RowActivations::exact), fifteen = decode(Linear::RowActivations::fifteenBit);
    ASSERT_EQ(exact.size(), fifteen.size());
    float worst = 0.0f;
    for (size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::abs(exact[i] - fifteen[i]));
    // The inputs' steps of s / 128 move the random model's logits by about 1e-3, and not at all when
    // the setting does not reach the products.
    EXPECT_LT(worst, 1e-2f);
    if (kernels::bestKernels().quantMatVecInt15 != nullptr) EXPECT_GT(worst, 0.0f);
    else EXPECT_EQ(worst, 0.0f) << "this machine's table has no two-plane product, so the setting runs the exact one";
}

TEST(Qwen3Generation, TokensQuantisedAheadGiveTheProductsOfTheirValues) {
    // Tokens filled into prepared levels a token or a group at a time, in any order, give the bits
    // the same layers give from the values themselves; where the products run on floats, or over a
    // few tokens, prepared tokens are refused.
    TempDir dir;
    std::mt19937 random(31);
    std::map<std::string, test::RawTensor> tensors;
    test::addQuantizedLinear(tensors, random, "a", 45, 192, 4, 64, 0.1f);
    test::addQuantizedLinear(tensors, random, "b", 100, 192, 4, 64, 0.1f);
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const Linear a = Linear::load(store, "a", QuantizationSpec{4, 64}, 45, 192, false);
    const Linear b = Linear::load(store, "b", QuantizationSpec{4, 64}, 100, 192, false);
    ComputePool pool(3);
    const bool integers = kernels::bestKernels().quantMatMulInt != nullptr && &kernels::bestKernels() != &kernels::scalarKernels();
    EXPECT_FALSE(Linear::takesPreparedTokens({&a, &b}, 4));
    EXPECT_EQ(Linear::takesPreparedTokens({&a, &b}, 5), integers);
    for (int64_t tokens : {5, 77, 300}) {
        const auto x = test::randomValues(random, static_cast<size_t>(tokens * 192), -1.0f, 1.0f);
        std::vector<float> expectedA(static_cast<size_t>(tokens * 45)), expectedB(static_cast<size_t>(tokens * 100));
        Linear::forwardTogether({&a, &b}, x.data(), tokens, {expectedA.data(), expectedB.data()}, pool);
        Linear::PreparedTokens prepared;
        prepared.allocate(tokens, 192, 64);
        for (int64_t t = tokens - 1; t >= 0; --t) {
            if (t % 2 == 0) prepared.fill(t, x.data() + t * 192, 0, 192);
            else
                for (int64_t c0 = 128; c0 >= 0; c0 -= 64) prepared.fill(t, x.data() + t * 192 + c0, c0, c0 + 64);
        }
        std::vector<float> actualA(expectedA.size()), actualB(expectedB.size());
        if (!integers) {
            EXPECT_THROW(Linear::forwardTogether({&a, &b}, prepared, {actualA.data(), actualB.data()}, pool), std::logic_error);
            continue;
        }
        Linear::forwardTogether({&a, &b}, prepared, {actualA.data(), actualB.data()}, pool);
        EXPECT_EQ(actualA, expectedA) << tokens << " tokens";
        EXPECT_EQ(actualB, expectedB) << tokens << " tokens";
    }
    Linear::PreparedTokens prepared;
    prepared.allocate(5, 192, 64);
    const auto x = test::randomValues(random, 192, -1.0f, 1.0f);
    EXPECT_THROW(prepared.fill(0, x.data(), 32, 96), std::logic_error);
    EXPECT_THROW(prepared.fill(5, x.data(), 0, 64), std::logic_error);
    EXPECT_THROW(prepared.fill(0, x.data(), 128, 256), std::logic_error);
    EXPECT_THROW(prepared.allocate(5, 100, 64), std::logic_error);
}

// Prepared tokens of several layers with the given rows, all through one kind of finishing.
struct TokenBlockCase {
    int64_t tokens;
    std::vector<int64_t> rows;
    int group;
};

// Prepared tokens give the plain products' bits however their tasks finish them: every output seen
// once, units whole (all their rows written before their finish), outputs no other step reads in the
// tasks' own buffers, and a gated pair's product quantised for the next layer as it would be from the
// values. Token counts past one token slice (256) and past two make runs of tokens of their own.
TEST(Qwen3Generation, TokenBlocksFinishedInTheirTasksKeepThePlainProducts) {
    TempDir dir;
    std::mt19937 random(43);
    const int64_t cols = 256;
    ComputePool pool(4);
    const bool integers = kernels::bestKernels().quantMatMulInt != nullptr && &kernels::bestKernels() != &kernels::scalarKernels();
    for (const TokenBlockCase& c : {TokenBlockCase{5, {64, 128, 192}, 64}, TokenBlockCase{77, {256, 64, 100}, 64}, TokenBlockCase{300, {128, 384, 128}, 128},
                                    TokenBlockCase{700, {64, 64, 40}, 64}}) {
        SCOPED_TRACE(testing::Message() << c.tokens << " tokens, group " << c.group);
        std::map<std::string, test::RawTensor> tensors;
        for (size_t i = 0; i < c.rows.size(); ++i) test::addQuantizedLinear(tensors, random, "l" + std::to_string(i), c.rows[i], cols, 4, c.group, 0.1f);
        // The up projection of a gated pair with the first layer.
        test::addQuantizedLinear(tensors, random, "up", c.rows[0], cols, 4, c.group, 0.1f);
        test::writeSafeTensors(dir / "model.safetensors", tensors);
        const WeightStore store = WeightStore::openFolder(dir.path());
        std::vector<Linear> layers;
        for (size_t i = 0; i < c.rows.size(); ++i) layers.push_back(Linear::load(store, "l" + std::to_string(i), QuantizationSpec{4, c.group}, c.rows[i], cols, false));
        const auto x = test::randomValues(random, static_cast<size_t>(c.tokens * cols), -1.0f, 1.0f);
        std::vector<std::vector<float>> expected(layers.size());
        for (size_t i = 0; i < layers.size(); ++i) {
            expected[i].resize(static_cast<size_t>(c.tokens * c.rows[i]));
            layers[i].forward(x.data(), c.tokens, expected[i].data(), pool);
        }
        Linear::PreparedTokens prepared;
        prepared.allocate(c.tokens, cols, c.group);
        for (int64_t t = 0; t < c.tokens; ++t) prepared.fill(t, x.data() + t * cols, 0, cols);
        const Linear &a = layers[0], &b = layers[1];
        std::vector<float> ya(expected[0].size()), yb(expected[1].size());
        if (!integers) {
            EXPECT_THROW(Linear::forwardTogether({&a, &b}, prepared, {ya.data(), yb.data()}, 64, {nullptr, nullptr}, pool), std::logic_error);
            continue;
        }

        // Laid out for the tiles ahead by 16-token blocks in any order: the same bits. With a block
        // left out the products lay the tokens out themselves.
        for (bool everyBlock : {true, false}) {
            Linear::PreparedTokens arranged;
            arranged.allocate(c.tokens, cols, c.group);
            for (int64_t t = 0; t < c.tokens; ++t) arranged.fill(t, x.data() + t * cols, 0, cols);
            for (int64_t t0 = (c.tokens - 1) / 16 * 16; t0 >= (everyBlock ? 0 : 16); t0 -= 16) arranged.arrange(t0, std::min(c.tokens, t0 + 16));
            EXPECT_EQ(arranged.levels().tiles != nullptr, everyBlock && kernels::bestKernels().arrangeTokens != nullptr);
            std::fill(ya.begin(), ya.end(), 0.0f);
            std::fill(yb.begin(), yb.end(), 0.0f);
            Linear::forwardTogether({&a, &b}, arranged, {ya.data(), yb.data()}, pool);
            EXPECT_EQ(ya, expected[0]) << (everyBlock ? "every block" : "a block") << " arranged ahead";
            EXPECT_EQ(yb, expected[1]) << (everyBlock ? "every block" : "a block") << " arranged ahead";
            EXPECT_THROW(arranged.arrange(3, 16), std::logic_error);
            EXPECT_THROW(arranged.arrange(0, c.tokens + 1), std::logic_error);
        }

        // Finished on units of 64 rows: a unit's rows are all there when its finish sees them.
        std::vector<std::vector<int>> visits(2);
        auto unitFinish = [&](size_t i) {
            return [&, i](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                EXPECT_EQ(r0 % 64, 0);
                EXPECT_EQ(r1 - r0, 64);
                for (int64_t t = t0; t < t1; ++t)
                    for (int64_t r = r0; r < r1; ++r) {
                        const size_t at = static_cast<size_t>(t * c.rows[i] + r);
                        EXPECT_EQ(y[t * ldy + r], expected[i][at]) << "layer " << i << " at " << at << " before its finish";
                        y[t * ldy + r] = -y[t * ldy + r];
                        ++visits[i][at];
                    }
            };
        };
        visits[0].assign(ya.size(), 0);
        visits[1].assign(yb.size(), 0);
        const Linear::Finish finishA = unitFinish(0), finishB = unitFinish(1);
        Linear::forwardTogether({&a, &b}, prepared, {ya.data(), yb.data()}, 64, {&finishA, &finishB}, pool);
        for (size_t i = 0; i < ya.size(); ++i) {
            ASSERT_EQ(visits[0][i], 1) << "at " << i;
            ASSERT_EQ(ya[i], -expected[0][i]) << "at " << i;
        }
        for (size_t i = 0; i < yb.size(); ++i) {
            ASSERT_EQ(visits[1][i], 1) << "at " << i;
            ASSERT_EQ(yb[i], -expected[1][i]) << "at " << i;
        }

        // Outputs only a finish sees, in the tasks' own buffers, one layer at a time.
        for (size_t i = 0; i < layers.size(); ++i) {
            std::vector<float> seen(expected[i].size(), std::nanf(""));
            std::vector<int> seenVisits(seen.size(), 0);
            const Linear::Finish collect = [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                for (int64_t t = t0; t < t1; ++t)
                    for (int64_t r = r0; r < r1; ++r) {
                        seen[static_cast<size_t>(t * c.rows[i] + r)] = y[t * ldy + r];
                        ++seenVisits[static_cast<size_t>(t * c.rows[i] + r)];
                    }
            };
            Linear::forwardTogether({&layers[i]}, prepared, {nullptr}, pool, &collect);
            for (size_t j = 0; j < seen.size(); ++j) {
                ASSERT_EQ(seenVisits[j], 1) << "layer " << i << " at " << j;
                ASSERT_EQ(seen[j], expected[i][j]) << "layer " << i << " at " << j;
            }
        }
        EXPECT_THROW(Linear::forwardTogether({&a}, prepared, {nullptr}, pool), std::logic_error);
        EXPECT_THROW(Linear::forwardTogether({&a, &b}, prepared, {ya.data(), nullptr}, 64, {nullptr, nullptr}, pool), std::logic_error);
        EXPECT_THROW(Linear::forwardTogether({&a, &b}, prepared, {ya.data(), yb.data()}, 96, {nullptr, nullptr}, pool), std::logic_error);

        // A gated pair: silu(a x) * (a' x) of a layer of a's shape, quantised as the values would be.
        const Linear up = Linear::load(store, "up", QuantizationSpec{4, c.group}, c.rows[0], cols, false);
        std::vector<float> upOut(expected[0].size()), gated(expected[0].size());
        up.forward(x.data(), c.tokens, upOut.data(), pool);
        kernels::bestKernels().swiGlu(expected[0].data(), upOut.data(), gated.data(), static_cast<int64_t>(gated.size()));
        for (int nextGroup : {32, 64}) {
            ASSERT_TRUE(Linear::takesGatedTokens(a, up, nextGroup, c.tokens));
            Linear::PreparedTokens fromValues, fromTasks;
            fromValues.allocate(c.tokens, c.rows[0], nextGroup);
            for (int64_t t = 0; t < c.tokens; ++t) fromValues.fill(t, gated.data() + t * c.rows[0], 0, c.rows[0]);
            fromTasks.allocate(c.tokens, c.rows[0], nextGroup);
            Linear::forwardGated(a, up, prepared, fromTasks, pool);
            const kernels::TokenLevels &want = fromValues.levels(), &got = fromTasks.levels();
            const int64_t groups = c.tokens * c.rows[0] / nextGroup;
            ASSERT_EQ(std::memcmp(want.levels, got.levels, static_cast<size_t>(c.tokens * c.rows[0]) * sizeof(int16_t)), 0) << "group " << nextGroup;
            for (int64_t g = 0; g < groups; ++g) {
                ASSERT_EQ(want.scales[g], got.scales[g]) << "group " << g;
                ASSERT_EQ(want.sums[g], got.sums[g]) << "group " << g;
                ASSERT_EQ(want.residuals[g], got.residuals[g]) << "group " << g;
            }
        }
        // Refused: layers of two shapes, room for another count of tokens, a group that splits the rows.
        Linear::PreparedTokens wrong;
        wrong.allocate(c.tokens + 1, c.rows[0], 64);
        EXPECT_THROW(Linear::forwardGated(a, up, prepared, wrong, pool), std::logic_error);
        if (c.rows[0] != c.rows[1]) {
            wrong.allocate(c.tokens, c.rows[0], 64);
            EXPECT_THROW(Linear::forwardGated(a, b, prepared, wrong, pool), std::logic_error);
        }
        EXPECT_FALSE(Linear::takesGatedTokens(a, up, 40, c.tokens));
    }
}

TEST(Qwen3Generation, LayersRunTogetherGiveEachItsOwnProducts) {
    TempDir dir;
    std::mt19937 random(13);
    // 256 columns: the 4-bit layers of a single token run on integers beside the 8-bit one's floats.
    for (int64_t cols : {192, 256}) {
        std::map<std::string, test::RawTensor> tensors;
        // Row counts that do not fill the tasks' slices, so that slices of two layers meet in one loop.
        test::addQuantizedLinear(tensors, random, "a", 45, cols, 4, 64, 0.1f);
        test::addQuantizedLinear(tensors, random, "b", 100, cols, 4, 64, 0.1f);
        test::addQuantizedLinear(tensors, random, "c", 7, cols, 8, 64, 0.1f);
        test::writeSafeTensors(dir / "model.safetensors", tensors);
        const WeightStore store = WeightStore::openFolder(dir.path());
        const Linear a = Linear::load(store, "a", QuantizationSpec{4, 64}, 45, cols, false);
        const Linear b = Linear::load(store, "b", QuantizationSpec{4, 64}, 100, cols, false);
        const Linear c = Linear::load(store, "c", QuantizationSpec{8, 64}, 7, cols, false);
        ComputePool pool(3);
        for (int64_t tokens : {1, 5, 77, 300}) {
            const auto x = test::randomValues(random, static_cast<size_t>(tokens * cols), -1.0f, 1.0f);
            std::vector<float> ya(static_cast<size_t>(tokens * 45)), yb(static_cast<size_t>(tokens * 100)), yc(static_cast<size_t>(tokens * 7));
            Linear::forwardTogether({&a, &b, &c}, x.data(), tokens, {ya.data(), yb.data(), yc.data()}, pool);
            for (auto [layer, actual] : {std::pair<const Linear*, std::vector<float>*>{&a, &ya}, {&b, &yb}, {&c, &yc}}) {
                std::vector<float> expected(actual->size());
                layer->forwardReference(x.data(), tokens, expected.data());
                for (size_t i = 0; i < expected.size(); ++i)
                    ASSERT_NEAR((*actual)[i], expected[i], 1e-4f) << cols << " columns, " << tokens << " tokens, at " << i;
            }
        }
    }
}

TEST(Linear, PackedInputsHoldWhatTheirLayersRead) {
    // An input packed by its caller with its layers' packingFor gives the bits of the same layers
    // packing it themselves, packed in runs of tokens and columns over a buffer of NaNs (a product
    // that read a part the packing left out would give NaNs). Only dense layers on 16-bit products
    // take a 16-bit packing: a layer that keeps float token blocks, or a quantised one, reads all of
    // the layout and refuses it.
    TempDir dir;
    std::mt19937 random(53);
    constexpr int64_t cols = 192;
    std::map<std::string, test::RawTensor> tensors;
    for (auto [name, rows, bias] : {std::tuple<const char*, int64_t, bool>{"d", 45, true}, {"e", 100, false}, {"f", 33, true}}) {
        tensors[std::string(name) + ".weight"] = test::floatTensor(test::randomValues(random, static_cast<size_t>(rows * cols), -0.2f, 0.2f), {rows, cols}, "F32");
        if (bias) tensors[std::string(name) + ".bias"] = test::floatTensor(test::randomValues(random, static_cast<size_t>(rows), -1.0f, 1.0f), {rows}, "F32");
    }
    test::addQuantizedLinear(tensors, random, "q", 45, cols, 8, 64, 0.1f);
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const Linear d = Linear::load(store, "d", QuantizationSpec{}, 45, cols, true);
    const Linear e = Linear::load(store, "e", QuantizationSpec{}, 100, cols, false);
    Linear f = Linear::load(store, "f", QuantizationSpec{}, 33, cols, true);
    f.keepFloatTokenBlocks();
    const Linear q = Linear::load(store, "q", QuantizationSpec{8, 64}, 45, cols, false);
    const auto& kern = kernels::bestKernels();
    const bool sixteen = kern.denseMatMulBf16 != nullptr && kern.packInputColumnsBf16 != nullptr;
    EXPECT_EQ(Linear::packingFor({&d, &e}), sixteen ? Linear::Packing::sixteenBit : Linear::Packing::whole);
    ComputePool pool(3);
    const std::vector<std::vector<const Linear*>> sets{{&d, &e}, {&e}, {&f}, {&d, &f}, {&q}, {&e, &q}};
    // Past a short block and past one token slice (256).
    for (int64_t tokens : {5, 40, 300}) {
        if (!Linear::packsTokens(tokens)) continue;
        const auto x = test::randomValues(random, static_cast<size_t>(tokens * cols), -1.0f, 1.0f);
        for (size_t s = 0; s < sets.size(); ++s) {
            const std::vector<const Linear*>& layers = sets[s];
            SCOPED_TRACE(testing::Message() << tokens << " tokens, layer set " << s);
            const Linear* a = layers[0];
            const Linear* b = layers.size() > 1 ? layers[1] : nullptr;
            auto packing = b ? Linear::packingFor({a, b}) : Linear::packingFor({a});
            if (s >= 2) EXPECT_EQ(packing, Linear::Packing::whole);
            std::vector<float> expectedA(static_cast<size_t>(tokens * a->outFeatures())), actualA(expectedA.size());
            std::vector<float> expectedB(b ? static_cast<size_t>(tokens * b->outFeatures()) : 0), actualB(expectedB.size());
            if (b) Linear::forwardTogether({a, b}, x.data(), tokens, {expectedA.data(), expectedB.data()}, pool);
            else a->forward(x.data(), tokens, expectedA.data(), pool);
            std::vector<float> packed(static_cast<size_t>(Linear::packedFloats(tokens, cols)), NAN);
            // Groups of tokens in two runs, each in three runs of columns.
            const int64_t group = Linear::packGroupTokens(), split = (tokens + group - 1) / group / 2 * group;
            for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, split}, {split, tokens}})
                for (auto [c0, c1] : {std::pair<int64_t, int64_t>{0, 64}, {64, 65}, {65, cols}})
                    if (t0 < t1) Linear::packTokens(x.data(), cols, tokens, t0, t1, c0, c1, cols, packed.data(), packing);
            if (b) Linear::forwardPacked({a, b}, packed.data(), tokens, {actualA.data(), actualB.data()}, pool, nullptr, packing);
            else Linear::forwardPacked({a}, packed.data(), tokens, {actualA.data()}, pool, nullptr, packing);
            EXPECT_EQ(actualA, expectedA);
            EXPECT_EQ(actualB, expectedB);
            if (packing != Linear::Packing::sixteenBit) {
                if (b) EXPECT_THROW(Linear::forwardPacked({a, b}, packed.data(), tokens, {actualA.data(), actualB.data()}, pool, nullptr,
                                                          Linear::Packing::sixteenBit),
                                    std::logic_error);
                else EXPECT_THROW(Linear::forwardPacked({a}, packed.data(), tokens, {actualA.data()}, pool, nullptr, Linear::Packing::sixteenBit),
                                  std::logic_error);
            }
        }
    }
}

TEST(Linear, UnitsOfLayersFinishedTogetherSeeAllTheirRows) {
    // Products of three layers of one shape whose step on each unit of rows runs once every layer's
    // rows of the unit are in, for every token: each unit's step is called once and finds those rows
    // already holding the layers' products (the bits of running the layers together), on a pool and
    // on a caller alone and on more threads than the products have tasks (so some take a unit's step
    // while its rows are being computed), for a short block, a longer one and one past a token slice
    // (256); units of 32 rows (not a multiple of the float tile's panels) and 24. A step that fails
    // passes its error on to the caller, and the loop still ends.
    TempDir dir;
    std::mt19937 random(67);
    constexpr int64_t rows = 96, cols = 192;
    std::map<std::string, test::RawTensor> tensors;
    for (const char* name : {"u", "v", "w"}) {
        tensors[std::string(name) + ".weight"] = test::floatTensor(test::randomValues(random, static_cast<size_t>(rows * cols), -0.2f, 0.2f), {rows, cols}, "F32");
        tensors[std::string(name) + ".bias"] = test::floatTensor(test::randomValues(random, static_cast<size_t>(rows), -1.0f, 1.0f), {rows}, "F32");
    }
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    Linear u = Linear::load(store, "u", QuantizationSpec{}, rows, cols, true);
    Linear v = Linear::load(store, "v", QuantizationSpec{}, rows, cols, true);
    Linear w = Linear::load(store, "w", QuantizationSpec{}, rows, cols, true);
    for (Linear* layer : {&u, &v, &w}) layer->keepFloatPanels();
    ComputePool pool(3), alone(1), many(12);
    for (int64_t tokens : {20, 40, 300}) {
        if (!Linear::packsTokens(tokens)) continue;
        const auto x = test::randomValues(random, static_cast<size_t>(tokens * cols), -1.0f, 1.0f);
        std::vector<std::vector<float>> expected(3, std::vector<float>(static_cast<size_t>(tokens * rows)));
        Linear::forwardTogether({&u, &v, &w}, x.data(), tokens, {expected[0].data(), expected[1].data(), expected[2].data()}, pool);
        std::vector<float> packed(static_cast<size_t>(Linear::packedFloats(tokens, cols)));
        Linear::packTokens(x.data(), cols, tokens, 0, tokens, 0, cols, cols, packed.data());
        for (int64_t unitRows : {32, 24})
            for (ComputePool* on : {&pool, &alone, &many}) {
                SCOPED_TRACE(testing::Message() << tokens << " tokens, units of " << unitRows << ", " << on->threadCount() << " threads");
                std::vector<std::vector<float>> actual(3, std::vector<float>(expected[0].size(), NAN));
                std::vector<std::atomic<int>> calls(static_cast<size_t>(rows / unitRows));
                std::atomic<int> early{0};
                const Linear::UnitsDone done = [&](int64_t r0, int64_t r1) {
                    calls[static_cast<size_t>(r0 / unitRows)].fetch_add(1);
                    if (r1 - r0 != unitRows) early.fetch_add(1);
                    for (int layer = 0; layer < 3; ++layer)
                        for (int64_t t = 0; t < tokens; ++t)
                            for (int64_t r = r0; r < r1; ++r)
                                if (std::memcmp(&actual[layer][t * rows + r], &expected[layer][t * rows + r], sizeof(float)) != 0) early.fetch_add(1);
                };
                Linear::forwardPacked({&u, &v, &w}, packed.data(), tokens, {actual[0].data(), actual[1].data(), actual[2].data()}, unitRows, done, *on);
                EXPECT_EQ(early.load(), 0) << "a unit's step ran before its rows were in";
                for (const auto& count : calls) EXPECT_EQ(count.load(), 1);
                for (int layer = 0; layer < 3; ++layer) EXPECT_EQ(actual[layer], expected[layer]) << "layer " << layer;
                const Linear::UnitsDone fails = [&](int64_t r0, int64_t) {
                    if (r0 == unitRows) throw ModelInputError("a step failed");
                };
                EXPECT_THROW(Linear::forwardPacked({&u, &v, &w}, packed.data(), tokens, {actual[0].data(), actual[1].data(), actual[2].data()},
                                                   unitRows, fails, *on),
                             ModelInputError);
            }
    }
}

TEST(Linear, DenseWeightsSplitOnceGiveEveryLaterProductItsOwnRows) {
    // A dense layer keeps its weight's split for the table's tiles (the 16-bit ones, or the float
    // tile's panels where the layer keeps them) from the first products that need it: later
    // products of that layer, and products of another layer of the same shape, each give the bits
    // of the table's own product over their weights; so do callers that run one fresh layer at
    // once, each on a pool of its own. (Row counts that leave a partial panel and a partial task.)
    TempDir dir;
    std::mt19937 random(61);
    constexpr int64_t rows = 100, cols = 192;
    std::map<std::string, test::RawTensor> tensors;
    std::map<std::string, std::vector<float>> weights, biases;
    constexpr int64_t deep = 1536;
    for (auto [name, width] : {std::pair<const char*, int64_t>{"a", cols}, {"b", cols}, {"c", deep}}) {
        weights[name] = test::randomValues(random, static_cast<size_t>(rows * width), -0.2f, 0.2f);
        biases[name] = test::randomValues(random, static_cast<size_t>(rows), -1.0f, 1.0f);
        tensors[std::string(name) + ".weight"] = test::floatTensor(weights[name], {rows, width}, "F32");
        tensors[std::string(name) + ".bias"] = test::floatTensor(biases[name], {rows}, "F32");
    }
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const auto& kern = kernels::bestKernels();
    // Past a short block, and past one token slice (tasks of 64 rows by 256 tokens).
    std::vector<std::vector<float>> inputs;
    for (int64_t tokens : {300, 40}) inputs.push_back(test::randomValues(random, static_cast<size_t>(tokens * cols), -1.0f, 1.0f));
    auto tokensOf = [&](const std::vector<float>& x) { return static_cast<int64_t>(x.size()) / cols; };
    auto widthOf = [&](const std::string& name) { return static_cast<int64_t>(weights[name].size()) / rows; };
    if (!Linear::packsTokens(tokensOf(inputs[1]))) GTEST_SKIP() << "the " << kern.name << " table runs no token blocks";
    const auto dense = kern.denseMatMulBf16 != nullptr ? kern.denseMatMulBf16 : kern.denseMatMul;
    auto expected = [&](const std::string& name, const std::vector<float>& x) {
        const int64_t width = widthOf(name), tokens = static_cast<int64_t>(x.size()) / width;
        std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(kern, tokens, width)));
        kern.packInput(x.data(), width, tokens, width, packed.data());
        std::vector<float> y(static_cast<size_t>(tokens * rows));
        dense(weights[name].data(), width, packed.data(), 0, tokens, 0, rows, y.data(), rows, biases[name].data());
        return y;
    };
    // (b keeps the float tile's panels too, where the table has them.)
    const Linear a = Linear::load(store, "a", QuantizationSpec{}, rows, cols, true);
    Linear b = Linear::load(store, "b", QuantizationSpec{}, rows, cols, true);
    b.keepFloatPanels();
    ComputePool pool(3);
    for (int round = 0; round < 2; ++round)
        for (const auto& x : inputs)
            for (auto [name, layer] : {std::pair<const char*, const Linear*>{"a", &a}, {"b", &b}}) {
                std::vector<float> y(static_cast<size_t>(tokensOf(x) * rows));
                layer->forward(x.data(), tokensOf(x), y.data(), pool);
                EXPECT_EQ(y, expected(name, x)) << "layer " << name << ", " << tokensOf(x) << " tokens, round " << round;
            }
    // Callers that start together on a fresh layer meet on its first panels (deep rows take the
    // longest to split); each trial a layer of its own.
    const std::vector<float> x = test::randomValues(random, static_cast<size_t>(300 * deep), -1.0f, 1.0f);
    const std::vector<float> want = expected("c", x);
    for (int trial = 0; trial < 16; ++trial) {
        Linear fresh = Linear::load(store, "c", QuantizationSpec{}, rows, deep, true);
        if (trial % 2 == 1) fresh.keepFloatPanels();
        constexpr int callerCount = 4;
        std::vector<std::vector<float>> got(callerCount, std::vector<float>(want.size()));
        std::atomic<int> ready{0};
        std::vector<std::thread> callers;
        for (auto& y : got)
            callers.emplace_back([&] {
                ComputePool own(2);
                ready.fetch_add(1);
                while (ready.load() < callerCount) std::this_thread::yield();
                fresh.forward(x.data(), 300, y.data(), own);
            });
        for (auto& caller : callers) caller.join();
        for (const auto& y : got) ASSERT_EQ(y, want) << "trial " << trial;
    }
}

TEST(Qwen3Generation, AFinishingStepSeesEveryOutputOnceAfterItsProduct) {
    TempDir dir;
    std::mt19937 random(21);
    std::map<std::string, test::RawTensor> tensors;
    test::addQuantizedLinear(tensors, random, "layer", 100, 192, 4, 64, 0.1f);
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const Linear linear = Linear::load(store, "layer", QuantizationSpec{4, 64}, 100, 192, false);
    ComputePool pool(3);
    // One token (row products), a query-sized block and one of several token slices.
    for (int64_t tokens : {1, 33, 300}) {
        const auto x = test::randomValues(random, static_cast<size_t>(tokens * 192), -1.0f, 1.0f);
        std::vector<float> expected(static_cast<size_t>(tokens * 100)), actual(expected.size());
        std::vector<int> visits(expected.size(), 0);
        linear.forwardReference(x.data(), tokens, expected.data());
        linear.forward(x.data(), tokens, actual.data(), pool, [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            for (int64_t t = t0; t < t1; ++t)
                for (int64_t r = r0; r < r1; ++r) {
                    y[t * ldy + r] = 2.0f * y[t * ldy + r] + 1.0f;
                    ++visits[static_cast<size_t>(t * 100 + r)];
                }
        });
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(visits[i], 1) << tokens << " tokens, at " << i;
            ASSERT_NEAR(actual[i], 2.0f * expected[i] + 1.0f, 2e-4f) << tokens << " tokens, at " << i;
        }
    }
}

TEST(Qwen3Generation, OneTokenStepsInsideTheProductsMatchTheirOracles) {
    TempDir dir;
    std::mt19937 random(31);
    const auto& kern = kernels::bestKernels();
    ComputePool pool(3);
    // Gate/up rows (the down projection's columns), their bits and group, the down projection's group.
    struct Case { int64_t rows; int bits; int group; int downGroup; };
    for (const Case c : {Case{256, 4, 64, 64}, Case{384, 4, 128, 128}, Case{256, 8, 64, 256}}) {
        const int64_t cols = 128, down = 48;
        std::map<std::string, test::RawTensor> tensors;
        test::addQuantizedLinear(tensors, random, "gate", c.rows, cols, c.bits, c.group, 0.1f);
        test::addQuantizedLinear(tensors, random, "up", c.rows, cols, c.bits, c.group, 0.1f);
        test::addQuantizedLinear(tensors, random, "down", down, c.rows, 4, c.downGroup, 0.1f);
        test::writeSafeTensors(dir / "model.safetensors", tensors);
        const WeightStore store = WeightStore::openFolder(dir.path());
        const Linear gate = Linear::load(store, "gate", QuantizationSpec{c.bits, c.group}, c.rows, cols, false);
        const Linear up = Linear::load(store, "up", QuantizationSpec{c.bits, c.group}, c.rows, cols, false);
        const Linear downLayer = Linear::load(store, "down", QuantizationSpec{4, c.downGroup}, down, c.rows, false);
        ASSERT_TRUE(downLayer.takesPreparedInput());
        const auto x = test::randomValues(random, static_cast<size_t>(cols), -1.0f, 1.0f);

        // The gated product against silu(gate x) * (up x) from the oracle products.
        std::vector<float> g(static_cast<size_t>(c.rows)), u(g.size()), expected(g.size()), out(g.size());
        gate.forwardReference(x.data(), 1, g.data());
        up.forwardReference(x.data(), 1, u.data());
        for (size_t i = 0; i < g.size(); ++i) expected[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
        Linear::PreparedInput next;
        next.allocate(c.rows, c.downGroup);
        Linear::forwardGated(gate, up, x.data(), out.data(), pool, &next);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-4f) << c.rows << " rows, at " << i;

        // Its quantised blocks are the whole input quantised at once.
        std::vector<int8_t> levels(static_cast<size_t>(3 * c.rows + 64));
        int8_t* aligned = levels.data() + (64 - reinterpret_cast<uintptr_t>(levels.data()) % 64) % 64;
        std::vector<float> scales(static_cast<size_t>(c.rows / c.downGroup)), sums(scales.size());
        kern.quantizeInput(out.data(), c.rows, c.downGroup, aligned, scales.data(), sums.data());
        ASSERT_EQ(std::memcmp(aligned, next.input().levels, static_cast<size_t>(3 * c.rows)), 0) << c.rows << " rows";
        for (size_t i = 0; i < scales.size(); ++i) {
            ASSERT_EQ(next.input().scales[i], scales[i]) << c.rows << " rows, group " << i;
            ASSERT_EQ(next.input().sums[i], sums[i]) << c.rows << " rows, group " << i;
        }

        // The down projection over the prepared input, its finishing step in the tasks.
        std::vector<float> y(static_cast<size_t>(down)), reference(y.size());
        std::vector<int> visits(y.size(), 0);
        const Linear::Finish twiceAndOne = [&](float* values, int64_t, int64_t, int64_t, int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; ++r) {
                values[r] = 2.0f * values[r] + 1.0f;
                ++visits[static_cast<size_t>(r)];
            }
        };
        downLayer.forward(next, y.data(), pool, &twiceAndOne);
        downLayer.forwardReference(out.data(), 1, reference.data());
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_EQ(visits[i], 1) << c.rows << " rows, at " << i;
            ASSERT_NEAR(y[i], 2.0f * reference[i] + 1.0f, 2e-4f) << c.rows << " rows, at " << i;
        }
    }
}

TEST(Qwen3LayerCacheTest, RoomReservedKeepsTheRowsAndGrowsByHalfAgainAtLeast) {
    struct Case {
        size_t cached, requested, atLeast;
    };
    // From an empty cache the room is what was asked; a cache that holds rows grows to the larger of
    // the request and half again its room, so repeated requests a little larger stay geometric.
    for (const Case& c : {Case{0, 1000, 1000}, Case{600, 1000, 1000}, Case{1000, 1001, 1500}, Case{1000, 4000, 4000}, Case{1000, 800, 1000}}) {
        Qwen3LayerCache cache;
        cache.keys.reserve(c.cached);
        cache.values.reserve(c.cached);
        for (size_t i = 0; i < c.cached; ++i) {
            cache.keys.push_back(static_cast<float>(i));
            cache.values.push_back(-static_cast<float>(i));
        }
        const size_t before = cache.keys.capacity();
        cache.reserve(c.requested);
        SCOPED_TRACE(testing::Message() << c.cached << " cached, " << c.requested << " asked");
        for (const UnsetFloats* rows : {&cache.keys, &cache.values}) {
            EXPECT_GE(rows->capacity(), std::max(c.atLeast, before));
            ASSERT_EQ(rows->size(), c.cached);
        }
        for (size_t i = 0; i < c.cached; ++i) {
            ASSERT_EQ(cache.keys[i], static_cast<float>(i));
            ASSERT_EQ(cache.values[i], -static_cast<float>(i));
        }
        // With the room there, appending up to the request leaves the rows where they are.
        const float* keys = cache.keys.data();
        cache.keys.resize(std::max(c.requested, c.cached));
        EXPECT_EQ(cache.keys.data(), keys);
    }
}

TEST(Qwen3Generation, LayersRunTogetherInUnitsFinishWholeUnitsOnce) {
    TempDir dir;
    std::mt19937 random(37);
    std::map<std::string, test::RawTensor> tensors;
    test::addQuantizedLinear(tensors, random, "a", 96, 128, 4, 64, 0.1f);
    test::addQuantizedLinear(tensors, random, "b", 32, 128, 8, 64, 0.1f);
    test::addQuantizedLinear(tensors, random, "c", 64, 128, 4, 64, 0.1f);
    test::addQuantizedLinear(tensors, random, "odd", 40, 128, 4, 64, 0.1f);
    test::writeSafeTensors(dir / "model.safetensors", tensors);
    const WeightStore store = WeightStore::openFolder(dir.path());
    const Linear a = Linear::load(store, "a", QuantizationSpec{4, 64}, 96, 128, false);
    const Linear b = Linear::load(store, "b", QuantizationSpec{8, 64}, 32, 128, false);
    const Linear c = Linear::load(store, "c", QuantizationSpec{4, 64}, 64, 128, false);
    const Linear odd = Linear::load(store, "odd", QuantizationSpec{4, 64}, 40, 128, false);
    ComputePool pool(4);
    const auto x = test::randomValues(random, 128, -1.0f, 1.0f);
    std::vector<float> ya(96), yb(32), yc(64);
    std::vector<int> visitsA(96, 0), visitsC(64, 0);
    auto finishing = [](std::vector<int>& visits) {
        return [&visits](float* y, int64_t, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            EXPECT_EQ(t0, 0);
            EXPECT_EQ(t1, 1);
            EXPECT_EQ(r0 % 32, 0);
            EXPECT_EQ(r1 % 32, 0);
            for (int64_t r = r0; r < r1; ++r) {
                y[r] = -y[r];
                ++visits[static_cast<size_t>(r)];
            }
        };
    };
    const Linear::Finish finishA = finishing(visitsA), finishC = finishing(visitsC);
    Linear::forwardTogether({&a, &b, &c}, x.data(), {ya.data(), yb.data(), yc.data()}, 32, {&finishA, nullptr, &finishC}, pool);
    for (auto [layer, actual, sign] : {std::tuple<const Linear*, std::vector<float>*, float>{&a, &ya, -1.0f}, {&b, &yb, 1.0f}, {&c, &yc, -1.0f}}) {
        std::vector<float> expected(actual->size());
        layer->forwardReference(x.data(), 1, expected.data());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*actual)[i], sign * expected[i], 1e-4f) << layer->outFeatures() << " rows, at " << i;
    }
    for (int visits : visitsA) EXPECT_EQ(visits, 1);
    for (int visits : visitsC) EXPECT_EQ(visits, 1);

    // Refused: rows that are not whole units, a prepared input filled across its blocks or given to a
    // layer of another group size.
    std::vector<float> yOdd(40);
    EXPECT_THROW(Linear::forwardTogether({&a, &odd}, x.data(), {ya.data(), yOdd.data()}, 32, {nullptr, nullptr}, pool), std::logic_error);
    Linear::PreparedInput input;
    input.allocate(256, 128);
    const auto wide = test::randomValues(random, 256, -1.0f, 1.0f);
    EXPECT_THROW(input.fill(wide.data() + 64, 64, 192), std::logic_error);
    input.fill(wide.data(), 0, 256);
    std::vector<float> yWrong(96);
    EXPECT_THROW(a.forward(input, yWrong.data(), pool), std::logic_error);
}

// A model large enough that a 2,048-token prefill takes a good while on any machine.
class Qwen3Cancellation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        test::TinyQwen3Shape shape;
        shape.hidden = 256;
        shape.intermediate = 768;
        shape.layers = 8;
        shape.heads = 8;
        shape.kvHeads = 4;
        shape.headDim = 32;
        shape.vocab = 512;
        shape.eosTokenId = 100000;
        test::writeTinyQwen3(dir_->path(), shape);
        model_ = Qwen3Model::load(dir_->path());
    }
    static void TearDownTestSuite() {
        model_.reset();
        delete dir_;
    }
    static TempDir* dir_;
    static std::shared_ptr<Qwen3Model> model_;
};
TempDir* Qwen3Cancellation::dir_ = nullptr;
std::shared_ptr<Qwen3Model> Qwen3Cancellation::model_;

using Clock = std::chrono::steady_clock;

// The stop is requested an eighth of the way into a prefill whose full length was just measured on
// this machine, so it always lands inside the prefill. Seen before every block and layer, it ends the
// prefill after about one layer of one block (a sixty-fourth of it); a prefill that ran on past the
// stop would still need seven eighths. Half the measured prefill lies far between the two.
TEST_F(Qwen3Cancellation, CancelledPrefillReturnsPromptly) {
    std::vector<int32_t> longPrompt(2048);
    for (size_t i = 0; i < longPrompt.size(); ++i) longPrompt[i] = static_cast<int32_t>((i * 37) % 500);
    GenerateParameters parameters;
    parameters.prefillStepSize = 256;
    auto fullPrefill = Clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        TokenIterator whole(model_, longPrompt, parameters);
        const auto startedAt = Clock::now();
        ASSERT_TRUE(whole.next().has_value());
        fullPrefill = std::min(fullPrefill, Clock::now() - startedAt);
    }
    std::stop_source source;
    TokenIterator iterator(model_, longPrompt, parameters, source.get_token());
    Clock::time_point cancelledAt;
    std::atomic<bool> started{false};
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(fullPrefill / 8);
        cancelledAt = Clock::now();
        source.request_stop();
    });
    started.store(true);
    EXPECT_THROW(iterator.next(), CancelledError);
    const auto returnedAt = Clock::now();
    canceller.join();
    EXPECT_LT(returnedAt - cancelledAt, fullPrefill / 2);
}

// Generation without an end: the loop counts the tokens it is given, the canceller stops it from its
// own thread once some have come, and no more than the token already past its last layer may follow.
TEST_F(Qwen3Cancellation, CancelledGenerationReturnsPromptly) {
    std::stop_source source;
    GenerateParameters parameters;
    parameters.maxTokens = -1;
    parameters.temperature = 0.0f;
    TokenIterator iterator(model_, {1, 2, 3, 4}, parameters, source.get_token());
    ASSERT_TRUE(iterator.next().has_value());
    std::atomic<int64_t> tokens{0};
    std::atomic<int64_t> tokensAtStop{-1};
    std::thread canceller([&] {
        while (tokens.load() < 3) std::this_thread::yield();
        source.request_stop();
        tokensAtStop.store(tokens.load());
    });
    constexpr int64_t kTokensAfterStop = 1;
    bool cancelled = false;
    try {
        while (iterator.next()) {
            ++tokens;
            const int64_t atStop = tokensAtStop.load();
            if (atStop >= 0 && tokens.load() > atStop + kTokensAfterStop) break;  // the stop went unseen
        }
    } catch (const CancelledError&) {
        cancelled = true;
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LE(tokens.load(), tokensAtStop.load() + kTokensAfterStop);
    // A stop requested before the first token is seen at once.
    std::stop_source early;
    early.request_stop();
    TokenIterator stopped(model_, {1, 2, 3}, parameters, early.get_token());
    EXPECT_THROW(stopped.next(), CancelledError);
}

}  // namespace
}  // namespace tessaril::runtime

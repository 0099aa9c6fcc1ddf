#include "ModelFixtures.hpp"

#include "runtime/BertEncoder.hpp"
#include "runtime/RuntimeError.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tessaril::runtime {
namespace {

using nlohmann::json;
using test::TempDir;

// A padded batch as the embedding runner builds it (padded with the end id 2, mask = (id != 2)),
// with the reference's hidden states and embeddings for it.
struct ReferenceBatch {
    std::vector<uint8_t> mask;
    json reference;
};
ReferenceBatch referenceBatch(const TempDir& dir, const std::vector<int32_t>& ids, int64_t batch, int64_t length) {
    ReferenceBatch out;
    out.mask.resize(ids.size());
    json idRows = json::array(), maskRows = json::array();
    for (int64_t b = 0; b < batch; ++b) {
        json idRow = json::array(), maskRow = json::array();
        for (int64_t t = 0; t < length; ++t) {
            const int32_t id = ids[static_cast<size_t>(b * length + t)];
            out.mask[static_cast<size_t>(b * length + t)] = id != 2;
            idRow.push_back(id);
            maskRow.push_back(id != 2 ? 1 : 0);
        }
        idRows.push_back(idRow);
        maskRows.push_back(maskRow);
    }
    out.reference = test::runReference({"bert", dir.path().string(), json{{"ids", idRows}, {"mask", maskRows}}.dump()});
    return out;
}

// The encoder's hidden states of every unmasked token within 1e-4 of the reference, and its pooled,
// normalised embeddings within 1e-5.
void expectReferenceStates(const std::vector<float>& hidden, const std::vector<uint8_t>& mask, int64_t batch, int64_t length,
                           int64_t width, const json& reference) {
    ASSERT_EQ(hidden.size(), static_cast<size_t>(batch * length * width));
    double worst = 0.0;
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t t = 0; t < length; ++t) {
            if (!mask[static_cast<size_t>(b * length + t)]) continue;
            for (int64_t d = 0; d < width; ++d)
                worst = std::max(worst, std::abs(hidden[(b * length + t) * width + d] - reference["hidden"][b][t][d].get<double>()));
        }
    EXPECT_LT(worst, 1e-4) << "hidden states";
    auto pooled = pooling::meanPool(hidden, mask, batch, length, width);
    pooling::l2Normalize(pooled, width);
    worst = 0.0;
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t d = 0; d < width; ++d)
            worst = std::max(worst, std::abs(pooled[b * width + d] - reference["embeddings"][b][d].get<double>()));
    EXPECT_LT(worst, 1e-5) << "normalised embeddings";
}

TEST(BertEncoder, HiddenStatesAndPooledEmbeddingsMatchTorch) {
    TempDir dir;
    test::TinyBertShape shape;
    test::writeTinyBert(dir.path(), shape);
    // A padded batch as the embedding runner builds it: "<s> ... </s>", padded with the end id 2,
    // mask = (id != 2). The second text holds the padding id 1 inside it.
    const std::vector<std::vector<int32_t>> texts = {{0, 17, 250, 33, 2}, {0, 5, 6, 7, 1, 9, 10, 11, 2}, {0, 2}};
    const int64_t batch = 3, length = 9;
    std::vector<int32_t> ids(static_cast<size_t>(batch * length), 2);
    for (int64_t b = 0; b < batch; ++b) std::copy(texts[b].begin(), texts[b].end(), ids.begin() + b * length);
    const auto [mask, reference] = referenceBatch(dir, ids, batch, length);

    auto encoder = BertEncoder::load(dir.path());
    const auto hidden = encoder->forward(ids, mask, batch, length);
    expectReferenceStates(hidden, mask, batch, length, shape.hidden, reference);

    // Padding does not change a text's states: the first text alone, unpadded.
    const std::vector<int32_t> alone(texts[0].begin(), texts[0].end() - 1);
    const auto single = encoder->forward(alone, std::vector<uint8_t>(alone.size(), 1), 1, static_cast<int64_t>(alone.size()));
    for (size_t i = 0; i < single.size(); ++i) ASSERT_NEAR(single[i], hidden[i], 1e-4f);

    // Texts that start whole token groups (one text alone; a batch padded to 16) take the products'
    // input straight from the attention tasks; their states match the reference all the same.
    struct Run {
        std::vector<size_t> texts;
        int64_t length;
    };
    for (const Run& run : {Run{{1}, 9}, Run{{0, 1, 2}, 16}}) {
        const int64_t runBatch = static_cast<int64_t>(run.texts.size());
        std::vector<int32_t> runIds(static_cast<size_t>(runBatch * run.length), 2);
        for (int64_t b = 0; b < runBatch; ++b)
            std::copy(texts[run.texts[b]].begin(), texts[run.texts[b]].end(), runIds.begin() + b * run.length);
        std::vector<uint8_t> runMask(runIds.size());
        for (size_t i = 0; i < runIds.size(); ++i) runMask[i] = runIds[i] != 2;
        const auto states = encoder->forward(runIds, runMask, runBatch, run.length);
        double worst = 0.0;
        for (int64_t b = 0; b < runBatch; ++b)
            for (int64_t t = 0; t < static_cast<int64_t>(texts[run.texts[b]].size()); ++t) {
                if (!runMask[static_cast<size_t>(b * run.length + t)]) continue;
                for (int64_t d = 0; d < shape.hidden; ++d)
                    worst = std::max(worst, std::abs(states[(b * run.length + t) * shape.hidden + d] -
                                                     reference["hidden"][run.texts[b]][t][d].get<double>()));
            }
        EXPECT_LT(worst, 1e-4) << runBatch << " x " << run.length;
    }
}

TEST(BertEncoder, ShortTextsMatchTorchWhereEachHeadAttendsInTheTaskThatCompletesIt) {
    // Up to a search query's few dozen tokens, a head's attention runs in the product task that
    // completes its rows: heads that fill the tasks' row slices (12 of 32) and heads that do not (5
    // of 24, slices of two heads and a last slice of one), a text of one token group, an odd one
    // past two groups, and a padded batch of whole groups; two layers, so the second reads what the
    // first's tasks packed.
    struct Case {
        int64_t hidden, heads, batch, length;
        std::vector<int64_t> used;  // tokens of each text before its padding
    };
    const Case cases[] = {{384, 12, 1, 16, {16}}, {384, 12, 1, 33, {33}}, {120, 5, 1, 21, {21}}, {120, 5, 3, 16, {16, 9, 2}}};
    std::mt19937 random(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hidden << " wide, " << c.heads << " heads, " << c.batch << " x " << c.length);
        TempDir dir;
        test::TinyBertShape shape;
        shape.hidden = c.hidden;
        shape.intermediate = 4 * c.hidden;
        shape.heads = c.heads;
        shape.layers = 2;
        test::writeTinyBert(dir.path(), shape);
        std::uniform_int_distribution<int32_t> word(3, static_cast<int32_t>(shape.vocab) - 1);
        std::vector<int32_t> ids(static_cast<size_t>(c.batch * c.length), 2);
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t t = 0; t < c.used[static_cast<size_t>(b)] - 1; ++t) ids[static_cast<size_t>(b * c.length + t)] = t == 0 ? 0 : word(random);
        const auto [mask, reference] = referenceBatch(dir, ids, c.batch, c.length);
        const auto hidden = BertEncoder::load(dir.path())->forward(ids, mask, c.batch, c.length);
        expectReferenceStates(hidden, mask, c.batch, c.length, shape.hidden, reference);
    }
}

TEST(BertEncoder, LongBatchesMatchTorchWhereTheProductsRunOnTiles) {
    // Batches of more tokens than a search query's: on the AMX table the layers' products run on the
    // tile unit (values taken to two bfloat16 parts), the embeddings stay within 1e-5 of the reference.
    TempDir dir;
    test::TinyBertShape shape;
    shape.maxPositions = 80;
    test::writeTinyBert(dir.path(), shape);
    const int64_t batch = 2, length = 72;
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> word(3, static_cast<int32_t>(shape.vocab) - 1);
    std::vector<int32_t> ids(static_cast<size_t>(batch * length), 2);
    for (int64_t b = 0; b < batch; ++b) {
        const int64_t used = b == 0 ? length : length - 29;  // the second text padded
        for (int64_t t = 0; t < used - 1; ++t) ids[static_cast<size_t>(b * length + t)] = t == 0 ? 0 : word(random);
    }
    const auto [mask, reference] = referenceBatch(dir, ids, batch, length);
    auto encoder = BertEncoder::load(dir.path());
    const auto hidden = encoder->forward(ids, mask, batch, length);
    expectReferenceStates(hidden, mask, batch, length, shape.hidden, reference);
}

TEST(BertEncoder, ReadsMlxModuleNamesAsTheTransformersOnes) {
    struct Case {
        const char* transformers;
        const char* mlx;
    };
    const Case cases[] = {
        {"embeddings.word_embeddings", "embeddings.word_embeddings"},
        {"embeddings.LayerNorm", "embeddings.norm"},
        {"encoder.layer.11.attention.self.query", "encoder.layers.11.attention.query_proj"},
        {"encoder.layer.0.attention.self.key", "encoder.layers.0.attention.key_proj"},
        {"encoder.layer.0.attention.self.value", "encoder.layers.0.attention.value_proj"},
        {"encoder.layer.0.attention.output.dense", "encoder.layers.0.attention.out_proj"},
        {"encoder.layer.0.attention.output.LayerNorm", "encoder.layers.0.ln1"},
        {"encoder.layer.0.intermediate.dense", "encoder.layers.0.linear1"},
        {"encoder.layer.2.output.dense", "encoder.layers.2.linear2"},
        {"encoder.layer.2.output.LayerNorm", "encoder.layers.2.ln2"},
    };
    for (const Case& c : cases) EXPECT_EQ(BertEncoder::mlxModuleName(c.transformers), c.mlx) << c.transformers;

    // The same weights under either set of names give the same states.
    test::TinyBertShape shape;
    shape.layers = 2;
    TempDir transformers, mlx;
    test::writeTinyBert(transformers.path(), shape);
    shape.mlxNames = true;
    test::writeTinyBert(mlx.path(), shape);
    const std::vector<int32_t> ids{0, 17, 250, 33, 2};
    const std::vector<uint8_t> mask(ids.size(), 1);
    const auto expected = BertEncoder::load(transformers.path())->forward(ids, mask, 1, 5);
    EXPECT_EQ(BertEncoder::load(mlx.path())->forward(ids, mask, 1, 5), expected);
}

TEST(BertEncoder, PaddedBatchesCutPadAndMaskByThePadId) {
    const PaddedBatch padded = padBatch({{0, 5, 6, 2}, {0, 7, 2, 8, 9, 10, 2}, {}}, 2, 6);
    EXPECT_EQ(padded.batch, 3);
    EXPECT_EQ(padded.length, 6);
    EXPECT_EQ(padded.ids, (std::vector<int32_t>{0, 5, 6, 2, 2, 2, /**/ 0, 7, 2, 8, 9, 10, /**/ 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(padded.mask, (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, /**/ 1, 1, 0, 1, 1, 1, /**/ 0, 0, 0, 0, 0, 0}));
    const PaddedBatch empty = padBatch({{}}, 2, 512);
    EXPECT_EQ(empty.length, 1);
    EXPECT_EQ(empty.mask, std::vector<uint8_t>{0});
}

TEST(BertEncoder, PoolingHelpers) {
    const std::vector<float> hidden{1, 2, 3, 4, 100, 100, /* second */ 5, 6, 7, 8, 9, 10};
    const std::vector<uint8_t> mask{1, 1, 0, 0, 0, 0};
    const auto mean = pooling::meanPool(hidden, mask, 2, 3, 2);
    EXPECT_EQ(mean, (std::vector<float>{2, 3, 0, 0}));
    EXPECT_EQ(pooling::clsPool(hidden, 2, 3, 2), (std::vector<float>{1, 2, 5, 6}));
    std::vector<float> rows{3, 4, 0, 0};
    pooling::l2Normalize(rows, 2);
    EXPECT_EQ(rows, (std::vector<float>{0.6f, 0.8f, 0, 0}));
}

TEST(BertEncoder, RefusesBadBatchesAndFolders) {
    TempDir dir;
    test::TinyBertShape shape;
    shape.maxPositions = 8;
    test::writeTinyBert(dir.path(), shape);
    auto encoder = BertEncoder::load(dir.path());
    EXPECT_THROW(encoder->forward({0, 5, 2}, {1, 1}, 1, 3), ModelInputError);
    EXPECT_THROW(encoder->forward({0, 5, 400}, {1, 1, 1}, 1, 3), ModelInputError);
    // Positions start at padding id + 1: seven real tokens need position 8 of 8.
    EXPECT_THROW(encoder->forward(std::vector<int32_t>(7, 5), std::vector<uint8_t>(7, 1), 1, 7), ModelInputError);
    EXPECT_NO_THROW(encoder->forward(std::vector<int32_t>(6, 5), std::vector<uint8_t>(6, 1), 1, 6));
    EXPECT_TRUE(encoder->forward({}, {}, 0, 0).empty());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(encoder->forward({0, 5, 2}, {1, 1, 1}, 1, 3, stop.get_token()), CancelledError);

    json config = json::parse(test::readFile(dir / "config.json"));
    config["intermediate_size"] = 1000;
    test::writeFile(dir / "config.json", config.dump());
    EXPECT_THROW(BertEncoder::load(dir.path()), ModelFileError);
}

}  // namespace
}  // namespace tessaril::runtime

// The embedding runner's tokenizer, encoder and pooling on real weights: the pinned multilingual MiniLM,
// of the embedding model's family (XLM-R Unigram tokenizer, BERT encoder, mean pooling). The expected
// ids and vectors come from the publisher's code (tests/tools/embedding_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "runtime/BertEncoder.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/support/RealModels.hpp"

namespace tessaril::semantic {
namespace {

// The publisher's vectors are float32 from PyTorch and keep the end token in the attention and the mean;
// the runner masks every position holding the pad id, the end token included, which moves the cosine to
// about 0.976-0.991 (beside the summation order and 16-bit products).
constexpr double minimumCosine = 0.97;

nlohmann::json readFixture(const std::string& name) {
    std::ifstream in(std::string(TESSARIL_TEST_SOURCE_DIR) + "/tests/fixtures/real-models/" + name);
    if (!in) throw std::runtime_error("cannot read the fixture " + name);
    return nlohmann::json::parse(in);
}

double cosine(const std::vector<float>& a, const std::vector<double>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += a[i] * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += b[i] * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

struct Reference {
    std::string text;
    std::vector<tokenizer::TokenId> ids;
    std::vector<double> vector;
};

class MultilingualMiniLM : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        container_ = E5EmbeddingModelRunner::loadContainer(test::realModelFolder("multilingual-minilm"));
        const auto fixture = readFixture("multilingual-minilm-embeddings.json");
        for (const auto& entry : fixture.at("texts"))
            references_.push_back({entry.at("text"), entry.at("ids"), entry.value("vector", std::vector<double>{})});
    }
    static void TearDownTestSuite() { container_.reset(); }

    static std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) {
        return E5EmbeddingModelRunner::embedBatch(*container_, texts);
    }

    static inline std::shared_ptr<E5EmbeddingModelRunner::Container> container_;
    static inline std::vector<Reference> references_;
};

TEST_F(MultilingualMiniLM, TokenIdsAreThePublishersTokenizers) {
    ASSERT_FALSE(references_.empty());
    for (const auto& reference : references_)
        EXPECT_EQ(container_->tokenizer->encode(reference.text, true), reference.ids) << reference.text;
}

TEST_F(MultilingualMiniLM, VectorsAreThePublishersModelsAlonePaddedOrInABatch) {
    // One batch of texts of different lengths (the shorter ones padded) and each text on its own.
    std::vector<const Reference*> withVectors;
    std::vector<std::string> texts;
    for (const auto& reference : references_)
        if (!reference.vector.empty()) withVectors.push_back(&reference), texts.push_back(reference.text);
    ASSERT_GE(withVectors.size(), 4u);
    const auto together = embed(texts);
    ASSERT_EQ(together.size(), withVectors.size());
    for (size_t i = 0; i < withVectors.size(); ++i) {
        const auto& reference = *withVectors[i];
        const auto alone = embed({reference.text});
        ASSERT_EQ(alone.size(), 1u);
        ASSERT_EQ(alone[0].size(), reference.vector.size()) << reference.text;
        ASSERT_EQ(together[i].size(), reference.vector.size()) << reference.text;
        EXPECT_GE(cosine(alone[0], reference.vector), minimumCosine) << reference.text;
        EXPECT_GE(cosine(together[i], reference.vector), minimumCosine) << reference.text;
    }
}

TEST_F(MultilingualMiniLM, ChineseAndEnglishTextsFindTheirCounterparts) {
    // A handful of topics: each query, and each passage, ranks the other language's passage of its own
    // topic first among the topics' passages.
    const std::vector<size_t> picked{0, 2, 6, 9, 14, 24, 31};
    const auto topics = readFixture("embedding-texts.json").at("topics");
    std::vector<std::string> english, chinese, englishQueries, chineseQueries;
    for (size_t topic : picked) {
        english.push_back(E5EmbeddingModelRunner::passagePrefix + topics.at(topic).at("en").get<std::string>());
        chinese.push_back(E5EmbeddingModelRunner::passagePrefix + topics.at(topic).at("zh").get<std::string>());
        englishQueries.push_back(E5EmbeddingModelRunner::queryPrefix + topics.at(topic).at("qen").get<std::string>());
        chineseQueries.push_back(E5EmbeddingModelRunner::queryPrefix + topics.at(topic).at("qzh").get<std::string>());
    }
    const auto englishPassages = embed(english), chinesePassages = embed(chinese);
    struct Direction {
        const char* label;
        std::vector<std::string> texts;
        const std::vector<std::vector<float>>& candidates;
    };
    const std::vector<Direction> directions{
        {"Chinese query, English passages", chineseQueries, englishPassages},
        {"English query, Chinese passages", englishQueries, chinesePassages},
        {"Chinese passage, English passages", chinese, englishPassages},
        {"English passage, Chinese passages", english, chinesePassages},
    };
    for (const auto& direction : directions) {
        const auto vectors = embed(direction.texts);
        for (size_t i = 0; i < vectors.size(); ++i) {
            size_t best = 0;
            double bestScore = -2;
            for (size_t j = 0; j < direction.candidates.size(); ++j) {
                const std::vector<double> candidate(direction.candidates[j].begin(), direction.candidates[j].end());
                const double score = cosine(vectors[i], candidate);
                if (score > bestScore) bestScore = score, best = j;
            }
            EXPECT_EQ(best, i) << direction.label << ": " << direction.texts[i];
        }
    }
}

}  // namespace
}  // namespace tessaril::semantic

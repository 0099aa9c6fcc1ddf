/*
 * Pins down how two items are scored for a link: the similarity of their vectors, a pairing of
 * their chunks and the overlap of their tags go into finalScore, whose result is compared with
 * linkThreshold. The pairing also returns its evidence as JSON text, and its exact form is checked
 * here. Stored tags and vectors are decoded from good and damaged input, and a stop request must
 * end a pairing with CancellationError.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/Errors.hpp"
#include "vault/organisation/SemanticLinkScoring.hpp"

namespace tessaril::semanticlinks {
namespace {

// A unit vector at angle theta in the plane of the first two axes (384 components).
std::vector<float> direction(double theta) {
    std::vector<float> v(384, 0.0f);
    v[0] = static_cast<float>(std::cos(theta));
    v[1] = static_cast<float>(std::sin(theta));
    return v;
}

TEST(SemanticLinkScoring, ScoreExamples) {
    struct Case {
        double item;
        std::optional<double> chunk;
        double tags;
        double expected;
        bool linked;
    };
    // With chunks the item weighs 0.8, the chunks 0.15 and the tags 0.05, so the last row is 0.72
    // + 0.1425 + 0.02 = 0.8825. Without chunks the item takes their share as well: 0.9 * 0.95 =
    // 0.855.
    const Case cases[] = {
        {1.0, std::nullopt, 0, 0.95, true},     // identical images, meaning only
        {0.9, std::nullopt, 0, 0.855, false},   // the same at 0.9
        {0.9, 0.7, 0, 0.825, false},            // documents, weak chunks
        {0.9, 0.95, 0, 0.8625, false},          // strong chunks, still below
        {0.9, 0.95, 0.4, 0.8825, true},         // tag overlap lifts it
    };
    for (const auto& c : cases) {
        const double score = finalScore(c.item, c.chunk, c.tags);
        EXPECT_NEAR(score, c.expected, 1e-12);
        EXPECT_EQ(score >= linkThreshold, c.linked) << c.expected;
    }
    // Two shared tags out of five distinct ones give 2 / 5. Two empty sets have nothing to divide
    // by and must give 0.
    EXPECT_DOUBLE_EQ(tagScore({"a", "b", "c"}, {"b", "c", "d", "e"}), 0.4);
    EXPECT_EQ(tagScore({}, {}), 0);
}

TEST(SemanticLinkScoring, SimilarityIsCappedAndRefusesZeroVectors) {
    EXPECT_NEAR(*cosineSimilarity(direction(0), direction(std::acos(0.9))), 0.9, 1e-6);
    // Rounding can carry a vector's similarity with itself just past 1, hence the cap.
    EXPECT_LE(*cosineSimilarity(direction(0.3), direction(0.3)), 1.0);
    EXPECT_EQ(cosineSimilarity(std::vector<float>(384, 0.0f), direction(0)), std::nullopt);
}

TEST(SemanticLinkScoring, ChunkPairingNeverReusesAChunk) {
    const ChunkVector u{"u", direction(0)}, v{"v", direction(1.2)};
    auto [score, evidence] = chunkScore({u, v}, {u, v});
    EXPECT_NEAR(*score, 1.0, 1e-6);
    EXPECT_EQ(evidence, R"({"chunkPairs":[["u","u"],["v","v"]]})");
    // Both u and u2 match equally well, but the only chunk on the other side is used up by the
    // first pair.
    std::tie(score, evidence) = chunkScore({u, ChunkVector{"u2", direction(0)}}, {u});
    EXPECT_EQ(evidence, R"({"chunkPairs":[["u","u"]]})");  // a single round
    std::tie(score, evidence) = chunkScore({}, {u});
    EXPECT_EQ(score, std::nullopt);
    EXPECT_EQ(evidence, "{}");
    // The evidence follows the job item's side first.
    std::tie(score, evidence) = chunkScore({v}, {ChunkVector{"w", direction(1.2)}});
    EXPECT_EQ(evidence, R"({"chunkPairs":[["v","w"]]})");
}

TEST(SemanticLinkScoring, ChunkSamplesAndDecoding) {
    const auto samples = chunkSampleIndexes(200);
    ASSERT_EQ(samples.size(), 64u);
    EXPECT_EQ(samples.front(), 0u);
    EXPECT_EQ(samples.back(), 199u);
    EXPECT_EQ(chunkSampleIndexes(64).size(), 64u);
    EXPECT_EQ(chunkSampleIndexes(64).back(), 63u);
    EXPECT_EQ(decodeTagSnapshot(R"(["b","a"])"), (std::set<std::string>{"a", "b"}));
    // One element that is not a string discards the whole list, not just that element.
    EXPECT_TRUE(decodeTagSnapshot(R"(["a",1])").empty());
    EXPECT_TRUE(decodeTagSnapshot("not json").empty());
    // 384 floats of four bytes each, low byte first, so 1.0f is stored as 00 00 80 3f. A blob one
    // byte short is refused outright.
    std::vector<unsigned char> blob(1536, 0);
    blob[2] = 0x80;
    blob[3] = 0x3f;  // 1.0f
    EXPECT_EQ(decodeVectorBlob(blob)->at(0), 1.0f);
    EXPECT_EQ(decodeVectorBlob(std::vector<unsigned char>(1535)), std::nullopt);
}

TEST(SemanticLinkScoring, ChunkPairingHonoursAStopRequest) {
    const ChunkVector u{"u", direction(0)};
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(chunkScore({u}, {u}, stopped.get_token()), platform::CancellationError);
    // Nothing to pair: no chunk is looked at, so nothing to stop.
    EXPECT_EQ(chunkScore({}, {u}, stopped.get_token()).second, "{}");
    std::stop_source running;
    EXPECT_NEAR(*chunkScore({u}, {u}, running.get_token()).first, 1.0, 1e-9);
}

}  // namespace
}  // namespace tessaril::semanticlinks

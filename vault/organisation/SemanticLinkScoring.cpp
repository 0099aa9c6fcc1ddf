/*
 * Turns stored vector blobs and tag JSON into values that can be compared, and blends the
 * comparisons into one link score. The two decoders supply the inputs, chunkScore builds its
 * pairing on cosineSimilarity, and finalScore weighs item, chunk and tag results. No state is kept
 * between calls. Input that cannot be used comes back as nullopt or an empty set.
 */
#include "vault/organisation/SemanticLinkScoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/Errors.hpp"

namespace tessaril::semanticlinks {

std::optional<double> cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    // The loop is driven by a's length, so a shorter b would be read past its end; extra
    // components of a longer b are ignored.
    if (b.size() < a.size()) return std::nullopt;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        normA += x * x;
        normB += y * y;
    }
    // Written as a negated comparison so that a NaN norm is refused too: NaN > 0 is false.
    if (!(normA > 0) || !(normB > 0)) return std::nullopt;
    // Rounding can push parallel vectors slightly above 1, hence the cap. {3, 4} and {4, 3} give
    // 24 / sqrt(25 * 25) = 0.96.
    return std::min(1.0, dot / std::sqrt(normA * normB));
}

std::pair<std::optional<double>, std::string> chunkScore(const std::vector<ChunkVector>& source,
                                                         const std::vector<ChunkVector>& target,
                                                         const std::stop_token& stop) {
    if (source.empty() || target.empty()) return {std::nullopt, "{}"};
    // Never more rounds than the shorter list has chunks, so every round still finds an unused
    // pair: 2 sources and 5 targets give 2 rounds.
    const std::size_t rounds = std::min({source.size(), target.size(), std::size_t{3}});
    std::vector<bool> usedSource(source.size()), usedTarget(target.size());
    // Each pair's similarity is computed once; the rounds only pick from the table.
    std::vector<double> similarities(source.size() * target.size(), -1);
    for (std::size_t i = 0; i < source.size(); ++i) {
        platform::throwIfCancelled(stop);
        // The row of a chunk without a vector keeps the -1 the table was filled with.
        if (source[i].vector.empty()) continue;
        for (std::size_t j = 0; j < target.size(); ++j)
            similarities[i * target.size() + j] =
                std::max(-1.0, cosineSimilarity(source[i].vector, target[j].vector).value_or(-1));
    }
    nlohmann::json pairs = nlohmann::json::array();
    double sum = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        // Below the table's minimum of -1, so a round picks a real pair even when every remaining
        // similarity is -1.
        double best = -2;
        std::size_t bestI = 0, bestJ = 0;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (usedSource[i]) continue;
            for (std::size_t j = 0; j < target.size(); ++j) {
                if (usedTarget[j]) continue;
                const double similarity = similarities[i * target.size() + j];
                if (similarity > best) {
                    best = similarity;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        usedSource[bestI] = true;
        usedTarget[bestJ] = true;
        sum += best;
        pairs.push_back({source[bestI].hash, target[bestJ].hash});
    }
    std::string evidence;
    try {
        // The replace handler puts U+FFFD in place of invalid UTF-8 in a hash, where the default
        // handler would throw.
        evidence = nlohmann::json{{"chunkPairs", pairs}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        evidence = "{}";
    }
    return {sum / static_cast<double>(rounds), evidence};
}

double tagScore(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t common = 0;
    for (const auto& tag : a) common += b.count(tag);
    // Shared tags are in both sizes and are taken off once: {a, b} and {b, c} give 2 + 2 - 1 = 3,
    // a score of 1/3.
    const std::size_t unionSize = a.size() + b.size() - common;
    return unionSize == 0 ? 0 : static_cast<double>(common) / static_cast<double>(unionSize);
}

double finalScore(double itemSimilarity, std::optional<double> chunk, double tags) {
    if (chunk) return 0.8 * itemSimilarity + 0.15 * *chunk + 0.05 * tags;
    // The chunk weight moves to the item, so the weights still add up to 1: item 0.9 and tags 0.5
    // give 0.855 + 0.025 = 0.88.
    return 0.95 * itemSimilarity + 0.05 * tags;
}

std::vector<std::size_t> chunkSampleIndexes(std::size_t count) {
    std::vector<std::size_t> indexes;
    if (count <= maximumChunkSamples) {
        for (std::size_t i = 0; i < count; ++i) indexes.push_back(i);
        return indexes;
    }
    // Multiplying before dividing keeps the spread even. With count above 64 the step exceeds 1,
    // so no index repeats: for 100 chunks k = 1 gives 1 and k = 63 gives 99.
    for (std::size_t k = 0; k < maximumChunkSamples; ++k) indexes.push_back(k * (count - 1) / (maximumChunkSamples - 1));
    return indexes;
}

std::set<std::string> decodeTagSnapshot(std::string_view json) {
    std::set<std::string> tags;
    try {
        const auto value = nlohmann::json::parse(json);
        if (!value.is_array()) return {};
        for (const auto& element : value) {
            // One element of another type discards the tags collected so far as well.
            if (!element.is_string()) return {};
            tags.insert(element.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return tags;
}

std::optional<std::vector<float>> decodeVectorBlob(const std::vector<unsigned char>& blob) {
    if (blob.size() != 1536) return std::nullopt;
    std::vector<float> vector(384);
    for (std::size_t i = 0; i < 384; ++i) {
        // Shifts give the same bits on any host byte order, and memcpy then reinterprets them as a
        // float instead of converting the number.
        std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * i]) | static_cast<std::uint32_t>(blob[4 * i + 1]) << 8 |
                             static_cast<std::uint32_t>(blob[4 * i + 2]) << 16 |
                             static_cast<std::uint32_t>(blob[4 * i + 3]) << 24;
        std::memcpy(&vector[i], &bits, sizeof bits);
    }
    return vector;
}

}  // namespace tessaril::semanticlinks

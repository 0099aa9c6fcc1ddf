#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The arithmetic of semantic links: similarities, the greedy chunk pairing, tag overlap and the final
// score with its thresholds. Pure functions; the store's job runner feeds them stored vectors.
namespace tessaril::semanticlinks {

inline constexpr double candidateFloor = 0.82;  // item similarity needed to be scored at all
inline constexpr double linkThreshold = 0.88;   // final score needed to be linked
inline constexpr std::size_t maximumChunkSamples = 64;
inline constexpr std::string_view algorithmVersion = "semantic-links-v1";

struct ChunkVector {
    std::string hash;
    std::vector<float> vector;
};

// dot(a, b) / sqrt(|a|^2 |b|^2) in double precision over a's components, capped at 1; nullopt when either
// squared norm is not above 0 (or b is shorter than a).
std::optional<double> cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// Up to three rounds of greedy pairing of unused source and target chunks by highest similarity (the
// first of equal pairs wins). Returns the mean similarity of the pairs and the evidence JSON
// {"chunkPairs":[[source hash, target hash], ...]}; (nullopt, "{}") when either list is empty. A stop
// request is checked once per source chunk and throws platform::CancellationError.
std::pair<std::optional<double>, std::string> chunkScore(const std::vector<ChunkVector>& source,
                                                         const std::vector<ChunkVector>& target,
                                                         const std::stop_token& stop = {});

// |A ∩ B| / |A ∪ B|; 0 for an empty union.
double tagScore(const std::set<std::string>& a, const std::set<std::string>& b);

// 0.8 item + 0.15 chunk + 0.05 tag; without a chunk score 0.95 item + 0.05 tag.
double finalScore(double itemSimilarity, std::optional<double> chunk, double tags);

// Which of n chunk vectors (in chunk order) are used: all of them up to 64, else 64 evenly spread with the
// first and the last included (sample k is floor(k (n - 1) / 63)).
std::vector<std::size_t> chunkSampleIndexes(std::size_t count);

// The tag set of a JSON array of strings; the empty set for any other text.
std::set<std::string> decodeTagSnapshot(std::string_view json);

// The 384 little-endian floats of a 1,536-byte vector blob; nullopt for any other length.
std::optional<std::vector<float>> decodeVectorBlob(const std::vector<unsigned char>& blob);

}  // namespace tessaril::semanticlinks

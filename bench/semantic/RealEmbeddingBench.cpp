// The embedding runner's path (tokenizer, encoder, pooling) on real weights, run by hand:
// - passages per second for batches of 16 real passages of about 128 tokens (the indexing pipeline's batch);
// - p50 and p90 latency of one 32-token search query.
// Each at 8, 4 and 2 compute threads (a pool of that size per run).
//
//   tessaril_real_embedding_bench [MODEL_FOLDER [THREADS [query]]]
//
// THREADS is a comma-separated list of pool sizes ("8,4,2" by default); "query" skips the passages and
// runs only the query latency (for a profiler).
// The folder defaults to the pinned multilingual MiniLM of the real-model tests (same family and shapes as
// the shipped E5-small: XLM-R tokenizer, 12-layer BERT encoder of width 384). The texts are the passages of
// tests/fixtures/real-models/embedding-texts.json, joined to about 128 tokens. TESSARIL_RUNTIME_KERNELS picks
// the kernel table as in the app (run once per table).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "runtime/ComputePool.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/support/RealModels.hpp"

using tessaril::semantic::E5EmbeddingModelRunner;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int passageTokens = 128;
constexpr size_t batchSize = 16;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

size_t tokens(const E5EmbeddingModelRunner::Container& container, const std::string& text) {
    return container.tokenizer->encode(text, true).size();
}

// Passages of one language joined until each holds about passageTokens tokens with its prefix.
std::vector<std::string> longPassages(const E5EmbeddingModelRunner::Container& container, const nlohmann::json& topics) {
    std::vector<std::string> passages;
    for (const char* language : {"en", "zh"}) {
        std::string current = E5EmbeddingModelRunner::passagePrefix;
        for (const auto& topic : topics) {
            const std::string next = current + (current.size() > std::string(E5EmbeddingModelRunner::passagePrefix).size() && std::string(language) == "en" ? " " : "") +
                                     topic.at(language).get<std::string>();
            if (tokens(container, next) > passageTokens + 16) {
                passages.push_back(current);
                current = E5EmbeddingModelRunner::passagePrefix + topic.at(language).get<std::string>();
            } else {
                current = next;
            }
        }
        if (current.size() > std::string(E5EmbeddingModelRunner::passagePrefix).size()) passages.push_back(current);
    }
    return passages;
}

// The longest run of the first passage's words that makes a query of at most 32 tokens.
std::string query32(const E5EmbeddingModelRunner::Container& container, const nlohmann::json& topics) {
    std::string words = topics.at(0).at("en").get<std::string>() + " " + topics.at(1).at("en").get<std::string>();
    std::string best = E5EmbeddingModelRunner::queryPrefix;
    std::string current = best;
    for (size_t start = 0; start < words.size();) {
        size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string next = current + (current.size() > 7 ? " " : "") + words.substr(start, end - start);
        if (tokens(container, next) > 32) break;
        current = best = next;
        start = end + 1;
    }
    return best;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder =
        argc > 1 && argv[1][0] != '\0' ? std::filesystem::path(argv[1]) : tessaril::test::realModelFolder("multilingual-minilm");
    std::vector<int> threadCounts{8, 4, 2};
    if (argc > 2) {
        threadCounts.clear();
        for (const char* p = argv[2]; *p != '\0';) {
            char* end = nullptr;
            const long value = std::strtol(p, &end, 10);
            if (end == p || value < 1 || value > 256) {
                std::fprintf(stderr, "bad thread list %s\n", argv[2]);
                return 2;
            }
            threadCounts.push_back(static_cast<int>(value));
            p = *end == ',' ? end + 1 : end;
        }
    }
    const bool queryOnly = argc > 3 && std::string(argv[3]) == "query";
    std::ifstream in(std::string(TESSARIL_TEST_SOURCE_DIR) + "/tests/fixtures/real-models/embedding-texts.json");
    const auto topics = nlohmann::json::parse(in).at("topics");
    std::printf("model %s\nkernels %s\n", folder.c_str(), tessaril::runtime::kernels::bestKernels().name);
    for (int threads : threadCounts) {
        tessaril::runtime::ComputePool pool(threads);
        const auto container = E5EmbeddingModelRunner::loadContainer(folder, &pool);
        const auto passages = longPassages(*container, topics);
        const std::string query = query32(*container, topics);
        size_t total = 0;
        for (const auto& passage : passages) total += tokens(*container, passage);
        std::vector<std::vector<std::string>> batches;
        for (size_t start = 0; start + batchSize <= passages.size() * 2; start += batchSize) {
            std::vector<std::string> batch;
            for (size_t i = start; i < start + batchSize; ++i) batch.push_back(passages[i % passages.size()]);
            batches.push_back(std::move(batch));
        }
        E5EmbeddingModelRunner::embedBatch(*container, batches.front());  // first touch of the weights
        std::vector<double> batchTimes;
        for (int round = 0; round < (queryOnly ? 0 : 3); ++round)
            for (const auto& batch : batches) {
                const auto t0 = Clock::now();
                E5EmbeddingModelRunner::embedBatch(*container, batch);
                batchTimes.push_back(seconds(t0, Clock::now()));
            }
        std::vector<double> queryTimes;
        const int queryRounds = queryOnly ? 1010 : 111;
        for (int round = 0; round < queryRounds; ++round) {
            const auto t0 = Clock::now();
            E5EmbeddingModelRunner::embedBatch(*container, {query});
            if (round >= 10) queryTimes.push_back(seconds(t0, Clock::now()));
        }
        std::sort(queryTimes.begin(), queryTimes.end());
        std::printf("threads %d: ", threads);
        if (!queryOnly)
            std::printf("passages %.1f/s (batches of %zu, %zu passages of mean %.0f tokens, median of %zu batches %.1f ms); ",
                        static_cast<double>(batchSize) / median(batchTimes), batchSize, passages.size(),
                        static_cast<double>(total) / static_cast<double>(passages.size()), batchTimes.size(), median(batchTimes) * 1e3);
        std::printf("query of %zu tokens p50 %.2f ms, p90 %.2f ms\n", tokens(*container, query), queryTimes[queryTimes.size() / 2] * 1e3,
                    queryTimes[queryTimes.size() * 9 / 10] * 1e3);
        std::fflush(stdout);
    }
    return 0;
}

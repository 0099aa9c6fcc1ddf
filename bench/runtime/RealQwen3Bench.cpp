// Decode and prefill throughput of the runtime on a real Qwen3 model folder (the 4-bit folder that
// tests/tools/qwen3_real_model.py makes from the pinned SmolLM2 weights, or any other):
//   tessaril_runtime_real_qwen3_bench <model-folder> [rounds]
// Decode: 128 greedy tokens after a 64-token prompt, tokens/s of the decoded ones; prefill: one
// 1,024-token prompt from an empty cache in the app's 512-token blocks. Each figure is the median of
// the rounds (5 by default). Threads and kernels come from TESSARIL_RUNTIME_THREADS and
// TESSARIL_RUNTIME_KERNELS; run_real_qwen3_bench.sh walks them.
#include "runtime/ComputePool.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace tessaril::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t promptTokens = 64;
constexpr int64_t decodeTokens = 128;
constexpr int64_t prefillTokens = 1024;
constexpr int64_t prefillBlock = 512;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Ids spread over the vocabulary, away from the special tokens at its start.
std::vector<int32_t> tokens(int64_t count, int64_t vocab) {
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>(100 + (i * 7919) % (vocab - 100));
    return ids;
}

double decodeOnce(const std::shared_ptr<Qwen3Model>& model) {
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = decodeTokens + 1;
    TokenIterator iterator(model, tokens(promptTokens, model->config().vocabSize), parameters, {}, {});
    iterator.next();  // the prompt and the first token
    const auto t0 = Clock::now();
    int64_t decoded = 0;
    while (iterator.next()) ++decoded;
    return static_cast<double>(decoded) / seconds(t0, Clock::now());
}

double prefillOnce(const Qwen3Model& model) {
    const std::vector<int32_t> ids = tokens(prefillTokens, model.config().vocabSize);
    KVCache cache = model.makeCache();
    const auto t0 = Clock::now();
    model.forward(ids, cache, {}, false, prefillBlock);
    return static_cast<double>(prefillTokens) / seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tessaril_runtime_real_qwen3_bench <model-folder> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 99) : 5;
    const auto model = Qwen3Model::load(argv[1]);
    std::printf("threads %d, kernels %s, %.1f MB of weights per token\n", ComputePool::shared().threadCount(),
                kernels::bestKernels().name, static_cast<double>(model->weightBytesPerToken()) / 1e6);
    prefillOnce(*model);  // first touch of the mapping and the buffers
    std::vector<double> decode, prefill;
    for (int round = 0; round < rounds; ++round) {
        decode.push_back(decodeOnce(model));
        prefill.push_back(prefillOnce(*model));
        std::printf("  round %d: decode %.1f tokens/s, prefill %.1f tokens/s\n", round + 1, decode.back(), prefill.back());
        std::fflush(stdout);
    }
    std::printf("decode %.1f tokens/s, prefill (1,024 tokens) %.1f tokens/s, medians of %d rounds\n", median(decode), median(prefill),
                rounds);
    return 0;
}

// Measures, in one run: decode tokens/s of a random-weight model with Qwen3-1.7B's shapes in MLX 4-bit
// against a STREAM-style triad bandwidth on the runtime's thread pool, measured beside every decode run
// (the share of the bandwidth limit per round, and its median); prefill tokens/s for 1,024 tokens (and
// the share of the summary profiles' needs); multilingual-e5-small throughput for a 16 x 512 batch and
// the latency of one 32-token query. Model folders are written once into the work folder given as the
// first argument and reused.
//
// The part "serve" answers one line per command read from standard input ("prefill", "e5"), each a
// single timed run, and prints the medians when told "quit": run_runtime_bench.sh alternates it with
// the PyTorch baseline, so that every ratio to PyTorch comes from runs taken side by side.
#include "bench/runtime/StreamedSafeTensors.hpp"
#include "runtime/BertEncoder.hpp"
#include "runtime/ComputePool.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Ops.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tessaril::runtime;
using nlohmann::json;
using tessaril::bench::PlannedTensor;
using tessaril::bench::writeStreamed;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void writeQwen3Shaped(const fs::path& folder) {
    const int64_t hidden = 2048, inter = 6144, layers = 28, heads = 16, kv = 8, headDim = 128, vocab = 151936;
    std::vector<PlannedTensor> plan;
    auto quantized = [&](const std::string& p, int64_t out, int64_t in) {
        const float s = 2.0f / (15.0f * std::sqrt(static_cast<float>(in)));
        plan.push_back({p + ".weight", "U32", {out, in / 8}, PlannedTensor::Fill::words});
        plan.push_back({p + ".scales", "BF16", {out, in / 64}, PlannedTensor::Fill::scales, s});
        plan.push_back({p + ".biases", "BF16", {out, in / 64}, PlannedTensor::Fill::biases, s});
    };
    quantized("model.embed_tokens", vocab, hidden);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        plan.push_back({p + ".input_layernorm.weight", "BF16", {hidden}, PlannedTensor::Fill::ones});
        plan.push_back({p + ".post_attention_layernorm.weight", "BF16", {hidden}, PlannedTensor::Fill::ones});
        plan.push_back({p + ".self_attn.q_norm.weight", "BF16", {headDim}, PlannedTensor::Fill::ones});
        plan.push_back({p + ".self_attn.k_norm.weight", "BF16", {headDim}, PlannedTensor::Fill::ones});
        quantized(p + ".self_attn.q_proj", heads * headDim, hidden);
        quantized(p + ".self_attn.k_proj", kv * headDim, hidden);
        quantized(p + ".self_attn.v_proj", kv * headDim, hidden);
        quantized(p + ".self_attn.o_proj", hidden, heads * headDim);
        quantized(p + ".mlp.gate_proj", inter, hidden);
        quantized(p + ".mlp.up_proj", inter, hidden);
        quantized(p + ".mlp.down_proj", hidden, inter);
    }
    plan.push_back({"model.norm.weight", "BF16", {hidden}, PlannedTensor::Fill::ones});
    fs::create_directories(folder);
    writeStreamed(folder / "model.safetensors", plan, 1);
    const json config = {{"model_type", "qwen3"}, {"hidden_size", hidden}, {"intermediate_size", inter}, {"num_hidden_layers", layers},
                         {"num_attention_heads", heads}, {"num_key_value_heads", kv}, {"head_dim", headDim}, {"vocab_size", vocab},
                         {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000}, {"tie_word_embeddings", true}, {"eos_token_id", 151645},
                         {"quantization", {{"group_size", 64}, {"bits", 4}}}};
    std::ofstream(folder / "config.json") << config.dump(2);
}

void writeE5Shaped(const fs::path& folder) {
    const int64_t hidden = 384, inter = 1536, layers = 12, vocab = 250037, positions = 514;
    std::vector<PlannedTensor> plan;
    auto add = [&](const std::string& name, std::vector<int64_t> shape, PlannedTensor::Fill fill, float scale) {
        plan.push_back({name, "F32", std::move(shape), fill, scale});
    };
    add("embeddings.word_embeddings.weight", {vocab, hidden}, PlannedTensor::Fill::normal, 0.5f);
    add("embeddings.position_embeddings.weight", {positions, hidden}, PlannedTensor::Fill::normal, 0.5f);
    add("embeddings.token_type_embeddings.weight", {1, hidden}, PlannedTensor::Fill::normal, 0.5f);
    add("embeddings.LayerNorm.weight", {hidden}, PlannedTensor::Fill::ones, 1);
    add("embeddings.LayerNorm.bias", {hidden}, PlannedTensor::Fill::normal, 0.1f);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
            add(p + n + ".weight", {hidden, hidden}, PlannedTensor::Fill::normal, 0.08f);
            add(p + n + ".bias", {hidden}, PlannedTensor::Fill::normal, 0.1f);
        }
        add(p + "attention.output.LayerNorm.weight", {hidden}, PlannedTensor::Fill::ones, 1);
        add(p + "attention.output.LayerNorm.bias", {hidden}, PlannedTensor::Fill::normal, 0.1f);
        add(p + "intermediate.dense.weight", {inter, hidden}, PlannedTensor::Fill::normal, 0.08f);
        add(p + "intermediate.dense.bias", {inter}, PlannedTensor::Fill::normal, 0.1f);
        add(p + "output.dense.weight", {hidden, inter}, PlannedTensor::Fill::normal, 0.04f);
        add(p + "output.dense.bias", {hidden}, PlannedTensor::Fill::normal, 0.1f);
        add(p + "output.LayerNorm.weight", {hidden}, PlannedTensor::Fill::ones, 1);
        add(p + "output.LayerNorm.bias", {hidden}, PlannedTensor::Fill::normal, 0.1f);
    }
    fs::create_directories(folder);
    writeStreamed(folder / "model.safetensors", plan, 2);
    const json config = {{"model_type", "xlm-roberta"}, {"hidden_size", hidden}, {"intermediate_size", inter}, {"num_hidden_layers", layers},
                         {"num_attention_heads", 12}, {"vocab_size", vocab}, {"max_position_embeddings", positions}, {"type_vocab_size", 1},
                         {"pad_token_id", 1}, {"layer_norm_eps", 1e-5}, {"hidden_act", "gelu"}};
    std::ofstream(folder / "config.json") << config.dump(2);
}

// The middle value (the mean of the middle two for an even count).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0.0;
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// A round count from the environment (1 to `most`), else the default.
int roundsFrom(const char* variable, int fallback, int most = 99) {
    if (const char* text = std::getenv(variable)) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value >= 1 && value <= most) return static_cast<int>(value);
        std::fprintf(stderr, "ignoring %s=%s (want 1-%d)\n", variable, text, most);
    }
    return fallback;
}

// a[i] = b[i] + s * c[i] over three 256 MiB arrays on the pool's threads. The arrays live as long as
// the bench, so only the first measurement meets fresh pages.
class Triad {
public:
    explicit Triad(ComputePool& pool)
        : pool_(pool), a_(static_cast<size_t>(n_)), b_(static_cast<size_t>(n_), 1.0f), c_(static_cast<size_t>(n_), 2.0f) {}

    // Bytes moved per second in the best of six passes.
    double measure() {
        const float s = 3.0f;
        double best = 1e30;
        for (int rep = 0; rep < 6; ++rep) {
            const auto t0 = Clock::now();
            pool_.parallelFor(n_, int64_t(1) << 18, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) a_[i] = b_[i] + s * c_[i];
            });
            best = std::min(best, seconds(t0, Clock::now()));
        }
        if (a_[12345] != 7.0f) std::fprintf(stderr, "triad result wrong\n");
        return 3.0 * 4.0 * static_cast<double>(n_) / best;
    }

private:
    static constexpr int64_t n_ = int64_t(1) << 26;  // 64 Mi floats = 256 MiB per array
    ComputePool& pool_;
    std::vector<float> a_, b_, c_;
};

// Rounds of (triad, then a decode run): the machine's bandwidth swings within minutes, so each decode
// run is held against the triad measured just before it. The prompt runs before the triad and is not
// timed; the decode rate is the run's tokens over its time.
void benchDecode(const std::shared_ptr<Qwen3Model>& model, Triad& triad, int rounds) {
    const double bytesPerToken = static_cast<double>(model->weightBytesPerToken());
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = 64;
    std::vector<int32_t> prompt(16);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<int32_t>(1000 + 37 * i);
    std::vector<double> bandwidths, rates, limits, shares;
    int64_t decoded = 0;
    for (int round = 1; round <= rounds; ++round) {
        TokenIterator iterator(model, prompt, parameters);
        iterator.next();
        const double bandwidth = triad.measure();
        const auto t0 = Clock::now();
        decoded = 0;
        while (iterator.next()) ++decoded;
        const double tokensPerSecond = static_cast<double>(decoded) / seconds(t0, Clock::now());
        const double limit = bandwidth / bytesPerToken;
        bandwidths.push_back(bandwidth);
        rates.push_back(tokensPerSecond);
        limits.push_back(limit);
        shares.push_back(tokensPerSecond / limit);
        std::printf("  decode round %d: triad %.2f GB/s, bandwidth limit %.2f tokens/s; decode %.2f tokens/s; share %.2f\n", round,
                    bandwidth / 1e9, limit, tokensPerSecond, tokensPerSecond / limit);
        std::fflush(stdout);
    }
    std::printf("triad bandwidth: %.2f GB/s (median of %d rounds, each just before its decode run)\n", median(bandwidths) / 1e9, rounds);
    std::printf("decode: %.2f tokens/s over %lld tokens; weights read per token %.1f MB; bandwidth limit %.2f tokens/s; share %.2f "
                "(medians of %d rounds; the share is the median of the rounds' own shares)\n",
                median(rates), static_cast<long long>(decoded), bytesPerToken / 1e6, median(limits), median(shares), rounds);
}

const std::vector<int32_t>& longPrompt() {
    static const std::vector<int32_t> prompt = [] {
        std::vector<int32_t> tokens(1024);
        for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>((i * 7919) % 150000);
        return tokens;
    }();
    return prompt;
}

// Seconds for one prefill of the 1,024-token prompt into a new cache, in the blocks the app prefills in.
double prefillOnce(const Qwen3Model& model) {
    KVCache cache = model.makeCache();
    const auto p0 = Clock::now();
    model.forward(longPrompt(), cache, {}, false, GenerateParameters{}.prefillStepSize);
    return seconds(p0, Clock::now());
}

void printPrefill(double prefillSeconds, int runs) {
    // The summary profiles need 175 (large) and 112.5 (medium) prompt tokens/s: 21,000 and 13,500
    // tokens within two minutes.
    const double rate = 1024.0 / prefillSeconds;
    std::printf("prefill 1024 tokens: %.2f s, %.1f tokens/s; of the large profile's need %.2f, of the medium's %.2f (blocks of %lld) "
                "(median of %d runs)\n",
                prefillSeconds, rate, rate / 175.0, rate / 112.5, static_cast<long long>(GenerateParameters{}.prefillStepSize), runs);
}

void benchPrefill(const Qwen3Model& model, int rounds) {
    std::vector<double> times;
    for (int round = 1; round <= rounds; ++round) {
        times.push_back(prefillOnce(model));
        std::printf("  prefill round %d: %.2f s, %.1f tokens/s\n", round, times.back(), 1024.0 / times.back());
        std::fflush(stdout);
    }
    printPrefill(median(times), rounds);
}

// Causal prefill attention at Qwen3-1.7B's heads: the online-softmax kernel against the score-matrix
// path through BLAS, which the same shape takes when every key carries a (true) validity flag. One
// query is a decoded token's attention, which takes the same path either way.
void benchAttention(ComputePool& pool) {
    struct Shape {
        int64_t queries, past;
    };
    const int64_t heads = 16, kvHeads = 8, d = 128;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const Shape& c : {Shape{1, 500}, Shape{1, 2000}, Shape{1, 4000}, Shape{8, 2000}, Shape{16, 2000}, Shape{32, 2000}, Shape{70, 0}, Shape{256, 0}, Shape{512, 0}, Shape{512, 512}, Shape{512, 1536}}) {
        ops::AttentionShape shape;
        shape.queryCount = c.queries;
        shape.keyCount = c.past + c.queries;
        shape.heads = heads;
        shape.kvHeads = kvHeads;
        shape.headDim = d;
        shape.qStride = heads * d;
        shape.kvStride = kvHeads * d;
        shape.outStride = heads * d;
        shape.scale = 1.0f / std::sqrt(static_cast<float>(d));
        std::vector<float> q(static_cast<size_t>(c.queries * heads * d)), k(static_cast<size_t>(shape.keyCount * kvHeads * d)), v(k.size()),
            out(q.size());
        for (auto* x : {&q, &k, &v})
            for (float& f : *x) f = value(random);
        const std::vector<uint8_t> allValid(static_cast<size_t>(shape.keyCount), 1);
        double best[2] = {1e30, 1e30};
        for (int rep = 0; rep < 6; ++rep)
            for (int path = 0; path < 2; ++path) {
                ops::AttentionShape run = shape;
                run.keyValid = path == 0 ? nullptr : allValid.data();
                const auto t0 = Clock::now();
                ops::attention(run, q.data(), k.data(), v.data(), out.data(), pool);
                best[path] = std::min(best[path], seconds(t0, Clock::now()));
            }
        std::printf("attention %lld queries after %lld: kernel %.3f ms, BLAS %.3f ms (%.2fx)\n", static_cast<long long>(c.queries),
                    static_cast<long long>(c.past), best[0] * 1e3, best[1] * 1e3, best[1] / best[0]);
    }
}

std::vector<std::vector<int32_t>> e5Texts() {
    std::vector<std::vector<int32_t>> texts(16, std::vector<int32_t>(512));
    for (size_t b = 0; b < texts.size(); ++b)
        for (size_t t = 0; t < 512; ++t) texts[b][t] = static_cast<int32_t>(5 + (b * 1009 + t * 31) % 250000);
    return texts;
}

// Seconds to embed the 16 x 512 batch once.
double e5BatchOnce(const BertEncoder& e5) {
    static const PaddedBatch batch = padBatch(e5Texts(), 2, 512);
    const auto e0 = Clock::now();
    auto hidden = e5.forward(batch.ids, batch.mask, batch.batch, batch.length);
    auto pooled = pooling::meanPool(hidden, batch.mask, batch.batch, batch.length, e5.hiddenSize());
    pooling::l2Normalize(pooled, e5.hiddenSize());
    return seconds(e0, Clock::now());
}

void printE5Batch(double batchSeconds, const char* how) {
    std::printf("e5 16x512 batch: %.3f s, %.1f texts/s, %.0f tokens/s (%s)\n", batchSeconds, 16.0 / batchSeconds, 16.0 * 512 / batchSeconds, how);
}

void benchEmbeddings(const BertEncoder& e5, bool batchToo, int queries) {
    if (batchToo) {
        double bestE5 = 1e30;
        for (int rep = 0; rep < 3; ++rep) bestE5 = std::min(bestE5, e5BatchOnce(e5));
        printE5Batch(bestE5, "best of 3 runs");
    }
    // One search query of 32 tokens, as the search runs it.
    const std::vector<int32_t> first = e5Texts()[0];
    const PaddedBatch query = padBatch({std::vector<int32_t>(first.begin(), first.begin() + 32)}, 2, 512);
    std::vector<double> times;
    for (int rep = 0; rep < queries; ++rep) {
        const auto q0 = Clock::now();
        auto hidden = e5.forward(query.ids, query.mask, query.batch, query.length);
        auto pooled = pooling::meanPool(hidden, query.mask, query.batch, query.length, e5.hiddenSize());
        pooling::l2Normalize(pooled, e5.hiddenSize());
        times.push_back(seconds(q0, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    std::printf("e5 one 32-token query: p50 %.2f ms, p90 %.2f ms (target p50 <= 5 ms at 4 threads)\n", times[times.size() / 2] * 1e3,
                times[times.size() * 9 / 10] * 1e3);
}

std::shared_ptr<Qwen3Model> loadWarm(const fs::path& qwenDir) {
    auto model = Qwen3Model::load(qwenDir);
    // Warm the mapping (first touch reads the file).
    KVCache cache = model->makeCache();
    const std::vector<int32_t> warm{1, 2, 3};
    model->forward(warm, cache);
    return model;
}

// One timed run per command line read ("prefill", "e5"), answered with one line "<command> <seconds>
// <tokens/s>"; "warm <command>" runs the same pass without counting it and is answered "warm ...".
// "quit" (or the end of the input) prints the medians of the counted runs in the bench's usual lines.
// An unknown command is answered "error <command>".
void serve(const fs::path& qwenDir, const fs::path& e5Dir) {
    const auto model = loadWarm(qwenDir);
    const auto e5 = BertEncoder::load(e5Dir);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<double> prefills, batches;
    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
        // "warm <pass>" runs the pass without counting it.
        const bool warm = command.rfind("warm ", 0) == 0;
        const std::string pass = warm ? command.substr(5) : command;
        const char* answer = warm ? "warm" : pass.c_str();
        if (pass == "prefill") {
            const double t = prefillOnce(*model);
            if (!warm) prefills.push_back(t);
            std::printf("%s %.4f %.2f\n", answer, t, 1024.0 / t);
        } else if (pass == "e5") {
            const double t = e5BatchOnce(*e5);
            if (!warm) batches.push_back(t);
            std::printf("%s %.4f %.1f\n", answer, t, 16.0 * 512 / t);
        } else {
            std::printf("error %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    if (!prefills.empty()) printPrefill(median(prefills), static_cast<int>(prefills.size()));
    if (!batches.empty()) printE5Batch(median(batches), ("median of " + std::to_string(batches.size()) + " runs").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessaril-runtime-bench";
    // An optional second argument names the parts to run ("decode,prefill,e5"; "query" alone runs
    // only e5's one-query latency; "attention", never run by default, times the prefill attention
    // paths; "serve" alone answers commands, see serve()); all of them by default. Round counts:
    // TESSARIL_BENCH_DECODE_ROUNDS (7), TESSARIL_BENCH_PREFILL_ROUNDS (5), TESSARIL_BENCH_QUERY_ROUNDS
    // (101 queries; more for a profile of the query alone).
    const std::string parts = argc > 2 ? argv[2] : "decode,prefill,e5";
    auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
    const fs::path qwenDir = work / "qwen3-1.7b-shaped-4bit";
    const fs::path e5Dir = work / "e5-small-shaped";
    if (!fs::exists(qwenDir / "config.json")) writeQwen3Shaped(qwenDir);
    if (!fs::exists(e5Dir / "config.json")) writeE5Shaped(e5Dir);
    if (parts == "serve") {
        serve(qwenDir, e5Dir);
        return 0;
    }
    ComputePool& pool = ComputePool::shared();
    std::printf("threads %d, kernels %s\n", pool.threadCount(), kernels::bestKernels().name);
    std::fflush(stdout);

    Triad triad(pool);
    if (!wanted("decode")) std::printf("triad bandwidth: %.2f GB/s\n", triad.measure() / 1e9);

    if (wanted("decode") || wanted("prefill")) {
        const auto model = loadWarm(qwenDir);
        if (wanted("decode")) benchDecode(model, triad, roundsFrom("TESSARIL_BENCH_DECODE_ROUNDS", 7));
        if (wanted("prefill")) benchPrefill(*model, roundsFrom("TESSARIL_BENCH_PREFILL_ROUNDS", 5));
    }
    if (wanted("e5") || wanted("query")) benchEmbeddings(*BertEncoder::load(e5Dir), wanted("e5"), roundsFrom("TESSARIL_BENCH_QUERY_ROUNDS", 101, 100000));
    if (parts.find("attention") != std::string::npos) benchAttention(pool);
    return 0;
}

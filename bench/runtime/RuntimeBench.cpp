// Measures, in one run: a STREAM-style triad bandwidth on the runtime's thread pool; decode tokens/s of
// a random-weight model with Qwen3-1.7B's shapes in MLX 4-bit (and the share of the bandwidth limit it
// reaches); prefill tokens/s for 1,024 tokens (and the share of the summary profiles' needs);
// multilingual-e5-small throughput for a 16 x 512 batch and the latency of one 32-token query.
// Model folders are written once into the work folder given as the first argument and reused.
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
#include <cstring>
#include <filesystem>
#include <fstream>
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

double triadBandwidth(ComputePool& pool) {
    const int64_t n = int64_t(1) << 26;  // 64 Mi floats = 256 MiB per array
    std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n), 1.0f), c(static_cast<size_t>(n), 2.0f);
    const float s = 3.0f;
    double best = 1e30;
    for (int rep = 0; rep < 6; ++rep) {
        const auto t0 = Clock::now();
        pool.parallelFor(n, int64_t(1) << 18, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) a[i] = b[i] + s * c[i];
        });
        best = std::min(best, seconds(t0, Clock::now()));
    }
    if (a[12345] != 7.0f) std::fprintf(stderr, "triad result wrong\n");
    return 3.0 * 4.0 * static_cast<double>(n) / best;
}

void benchDecode(const std::shared_ptr<Qwen3Model>& model, double bandwidth) {
    const double bytesPerToken = static_cast<double>(model->weightBytesPerToken());
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = 64;
    std::vector<int32_t> prompt(16);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<int32_t>(1000 + 37 * i);
    TokenIterator iterator(model, prompt, parameters);
    iterator.next();
    const auto t0 = Clock::now();
    int64_t decoded = 0;
    while (iterator.next()) ++decoded;
    const double decodeSeconds = seconds(t0, Clock::now());
    const double tokensPerSecond = static_cast<double>(decoded) / decodeSeconds;
    const double limit = bandwidth / bytesPerToken;
    std::printf("decode: %.2f tokens/s over %lld tokens; weights read per token %.1f MB; bandwidth limit %.2f tokens/s; share %.2f\n",
                tokensPerSecond, static_cast<long long>(decoded), bytesPerToken / 1e6, limit, tokensPerSecond / limit);
}

void benchPrefill(const std::shared_ptr<Qwen3Model>& model) {
    std::vector<int32_t> longPrompt(1024);
    for (size_t i = 0; i < longPrompt.size(); ++i) longPrompt[i] = static_cast<int32_t>((i * 7919) % 150000);
    // In the blocks the app prefills in.
    const int64_t block = GenerateParameters{}.prefillStepSize;
    double bestPrefill = 1e30;
    for (int rep = 0; rep < 2; ++rep) {
        KVCache cache = model->makeCache();
        const auto p0 = Clock::now();
        model->forward(longPrompt, cache, {}, false, block);
        bestPrefill = std::min(bestPrefill, seconds(p0, Clock::now()));
    }
    // The summary profiles need 175 (large) and 112.5 (medium) prompt tokens/s: 21,000 and 13,500
    // tokens within two minutes.
    const double rate = 1024.0 / bestPrefill;
    std::printf("prefill 1024 tokens: %.2f s, %.1f tokens/s; of the large profile's need %.2f, of the medium's %.2f (blocks of %lld)\n",
                bestPrefill, rate, rate / 175.0, rate / 112.5, static_cast<long long>(block));
}

// Causal prefill attention at Qwen3-1.7B's heads: the online-softmax kernel against the score-matrix
// path through BLAS, which the same shape takes when every key carries a (true) validity flag.
void benchAttention(ComputePool& pool) {
    struct Shape {
        int64_t queries, past;
    };
    const int64_t heads = 16, kvHeads = 8, d = 128;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const Shape& c : {Shape{8, 2000}, Shape{16, 2000}, Shape{32, 2000}, Shape{70, 0}, Shape{256, 0}, Shape{512, 0}, Shape{512, 512}, Shape{512, 1536}}) {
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

void benchEmbeddings(const fs::path& e5Dir, bool batchToo) {
    auto e5 = BertEncoder::load(e5Dir);
    std::vector<std::vector<int32_t>> texts(16, std::vector<int32_t>(512));
    for (size_t b = 0; b < texts.size(); ++b)
        for (size_t t = 0; t < 512; ++t) texts[b][t] = static_cast<int32_t>(5 + (b * 1009 + t * 31) % 250000);
    const PaddedBatch batch = padBatch(texts, 2, 512);
    double bestE5 = 1e30;
    for (int rep = 0; rep < (batchToo ? 3 : 0); ++rep) {
        const auto e0 = Clock::now();
        auto hidden = e5->forward(batch.ids, batch.mask, batch.batch, batch.length);
        auto pooled = pooling::meanPool(hidden, batch.mask, batch.batch, batch.length, e5->hiddenSize());
        pooling::l2Normalize(pooled, e5->hiddenSize());
        bestE5 = std::min(bestE5, seconds(e0, Clock::now()));
    }
    if (batchToo) std::printf("e5 16x512 batch: %.3f s, %.1f texts/s, %.0f tokens/s\n", bestE5, 16.0 / bestE5, 16.0 * 512 / bestE5);
    // One search query of 32 tokens, as the search runs it.
    const PaddedBatch query = padBatch({std::vector<int32_t>(texts[0].begin(), texts[0].begin() + 32)}, 2, 512);
    std::vector<double> times;
    for (int rep = 0; rep < 101; ++rep) {
        const auto q0 = Clock::now();
        auto hidden = e5->forward(query.ids, query.mask, query.batch, query.length);
        auto pooled = pooling::meanPool(hidden, query.mask, query.batch, query.length, e5->hiddenSize());
        pooling::l2Normalize(pooled, e5->hiddenSize());
        times.push_back(seconds(q0, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    std::printf("e5 one 32-token query: p50 %.2f ms, p90 %.2f ms (target p50 <= 5 ms at 4 threads)\n", times[times.size() / 2] * 1e3,
                times[times.size() * 9 / 10] * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessaril-runtime-bench";
    // An optional second argument names the parts to run ("decode,prefill,e5"; "query" alone runs
    // only e5's one-query latency; "attention", never run by default, times the prefill attention
    // paths); all of them by default.
    const std::string parts = argc > 2 ? argv[2] : "decode,prefill,e5";
    auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
    const fs::path qwenDir = work / "qwen3-1.7b-shaped-4bit";
    const fs::path e5Dir = work / "e5-small-shaped";
    if (!fs::exists(qwenDir / "config.json")) writeQwen3Shaped(qwenDir);
    if (!fs::exists(e5Dir / "config.json")) writeE5Shaped(e5Dir);
    ComputePool& pool = ComputePool::shared();
    std::printf("threads %d, kernels %s\n", pool.threadCount(), kernels::bestKernels().name);

    const double bandwidth = triadBandwidth(pool);
    std::printf("triad bandwidth: %.2f GB/s\n", bandwidth / 1e9);

    if (wanted("decode") || wanted("prefill")) {
        auto model = Qwen3Model::load(qwenDir);
        {
            // Warm the mapping (first touch reads the file).
            KVCache cache = model->makeCache();
            const std::vector<int32_t> warm{1, 2, 3};
            model->forward(warm, cache);
        }
        if (wanted("decode")) benchDecode(model, bandwidth);
        if (wanted("prefill")) benchPrefill(model);
    }
    if (wanted("e5") || wanted("query")) benchEmbeddings(e5Dir, wanted("e5"));
    if (parts.find("attention") != std::string::npos) benchAttention(pool);
    return 0;
}

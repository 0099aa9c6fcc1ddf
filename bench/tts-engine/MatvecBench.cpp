// Per-thread read rate of the speech engine's matrix-vector kernels at the shapes one codec frame
// runs (rows x columns: q/k/v 4096 x 1024, o 1024 x 2048, gate/up 6144 x 1024, down 1024 x 3072,
// a Code Predictor head 2048 x 1024), int8 rows and grouped Q4_0, on cold weights: every
// iteration takes the next of enough distinct copies to fill 384 MB, so no copy is still cached
// when it comes round again. Beside them the read rate of one and of `threads` pool members over
// a 1 GiB buffer, measured in the same run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_matvec_bench
//   build/bench/tts-engine/tts_matvec_bench
//
// Counters: `GBps` (weight bytes read per second), `GBps_per_thread` (that over the threads) and,
// in BM_ReadRate, the same for the plain read loop.
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Shape {
    int rows, cols;
};
const Shape kShapes[] = {{4096, 1024}, {1024, 2048}, {6144, 1024}, {1024, 3072}, {2048, 1024}};
const size_t kColdBytes = (size_t)384 << 20;

// Distinct random copies of one shape in one format, about kColdBytes in all.
struct Copies {
    std::vector<std::vector<int8_t>> int8;
    std::vector<float> scales;
    std::vector<q4_0_block> plain;  // the grouped products read it only for rows after the last group
    std::vector<q4_0x8_block*> grouped;
    size_t bytesEach = 0;
};

Copies& copies(int bits, int shape) {
    static Copies made[2][5];
    Copies& c = made[bits == 4][shape];
    if (c.bytesEach != 0) return c;
    const Shape s = kShapes[shape];
    std::mt19937 g(7 + shape);
    if (bits == 8) {
        c.bytesEach = (size_t)s.rows * s.cols + sizeof(float) * s.rows;
        size_t n = kColdBytes / c.bytesEach + 1;
        c.scales.assign((size_t)s.rows, 1e-3f);
        for (size_t i = 0; i < n; ++i) {
            std::vector<int8_t> w((size_t)s.rows * s.cols);
            for (int8_t& v : w) v = (int8_t)((int)(g() % 255) - 127);
            c.int8.push_back(std::move(w));
        }
    } else {
        const int nb = s.cols / 32;
        c.bytesEach = qwen_q4_0x8_blocks(s.rows, s.cols) * sizeof(q4_0x8_block);
        size_t n = kColdBytes / c.bytesEach + 1;
        c.plain.resize((size_t)s.rows * nb);
        for (size_t i = 0; i < n; ++i) {
            for (q4_0_block& b : c.plain) {
                b.d = 0x1400;  // about 1e-3 in fp16
                for (uint8_t& q : b.qs) q = (uint8_t)g();
            }
            q4_0x8_block* w8 = qwen_q4_0x8_copy(c.plain.data(), s.rows, s.cols);
            if (w8 == nullptr) std::abort();
            c.grouped.push_back(w8);
        }
    }
    return c;
}

// Arguments: bits (8: int8 rows, 4: grouped Q4_0), shape index, threads, cold (0: the same copy
// every time, so the kernel's own rate with the weights in cache).
void BM_ColdMatvec(benchmark::State& state) {
    const int bits = (int)state.range(0), shape = (int)state.range(1), threads = (int)state.range(2);
    const bool cold = state.range(3) != 0;
    const Shape s = kShapes[shape];
    Copies& c = copies(bits, shape);
    qwen_set_threads(threads);
    std::vector<float> x((size_t)s.cols), y((size_t)s.rows);
    std::mt19937 g(11);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (float& v : x) v = d(g);
    const size_t n = !cold ? 1 : bits == 8 ? c.int8.size() : c.grouped.size();
    size_t i = 0;
    for (auto _ : state) {
        if (bits == 8)
            qwen_matvec_int8(y.data(), c.int8[i].data(), c.scales.data(), x.data(), s.rows, s.cols);
        else
            qwen_matvec_q4_0x8(y.data(), c.grouped[i], c.plain.data(), x.data(), s.rows, s.cols);
        benchmark::DoNotOptimize(y.data());
        i = (i + 1) % n;
    }
    const double bytes = (double)state.iterations() * (double)c.bytesEach;
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["GBps_per_thread"] = benchmark::Counter(bytes / 1e9 / threads, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(bits == 8 ? "int8 " : "Q4_0x8 ") + std::to_string(s.rows) + "x" +
                   std::to_string(s.cols) + (cold ? "" : " warm"));
    qwen_set_threads(1);
}

// The plain read loop of BM_MemoryBandwidth at `threads`, with the per-thread figure beside it.
void BM_ReadRate(benchmark::State& state) {
    const int threads = (int)state.range(0);
    qwen_set_threads(threads);
    static std::vector<float>* buf = new std::vector<float>((size_t)1 << 28, 1.0f);
    tts_bench::ReadJob job{buf->data(), buf->size(), {}};
    for (auto _ : state) {
        qwen_parallel((uint64_t)threads, tts_bench::readTask, &job);
        benchmark::DoNotOptimize(job.out);
    }
    const double bytes = (double)state.iterations() * (double)buf->size() * sizeof(float);
    state.counters["GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["GBps_per_thread"] = benchmark::Counter(bytes / 1e9 / threads, benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

void noFollowUp(int, void*) {}

// The Talker's q/k/v rows (2048 + 1024 + 1024 of 1024 columns, grouped Q4_0) on cold weights: as
// the three separate matrices of one dispatch (`split` 0) or split by key/value group with an
// empty follow-up per group (`split` 1), to show what the group order costs the stream.
void BM_ColdQkv(benchmark::State& state) {
    const int split = (int)state.range(0), threads = (int)state.range(1);
    Copies& c = copies(4, 0);
    qwen_set_threads(threads);
    const int cols = 1024, nb = cols / 32;
    std::vector<float> x((size_t)cols), y(4096);
    std::mt19937 g(12);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (float& v : x) v = d(g);
    size_t i = 0;
    for (auto _ : state) {
        const q4_0x8_block* w = c.grouped[i];
        const q4_0x8_block *wk = w + (size_t)(2048 / 8) * nb, *wv = w + (size_t)(3072 / 8) * nb;
        const q4_0_block *p = c.plain.data(), *pk = p + (size_t)2048 * nb, *pv = p + (size_t)3072 * nb;
        if (split == 0) {
            qwen_matvec_q4_0x8_qkv(y.data(), y.data() + 2048, y.data() + 3072, w, wk, wv, p, pk, pv, x.data(), cols,
                                   2048, 1024);
        } else {
            qwen_weights mq{}, mk{}, mv{};
            mq.q4 = p;
            mq.q4x8 = w;
            mk.q4 = pk;
            mk.q4x8 = wk;
            mv.q4 = pv;
            mv.q4x8 = wv;
            qwen_matvec_qkv_groups(y.data(), y.data() + 2048, y.data() + 3072, &mq, &mk, &mv, x.data(), cols, 16, 8,
                                   128, noFollowUp, nullptr);
        }
        benchmark::DoNotOptimize(y.data());
        i = (i + 1) % c.grouped.size();
    }
    const double bytes = (double)state.iterations() * (double)c.bytesEach;
    state.counters["GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

// One decode step's attention for one key/value group of the Talker (two query heads of 128 over
// `keys` positions of a bf16 cache laid out as the Talker keeps it, eight key/value heads a row),
// on one thread: the per-group work the Talker's q/k/v dispatch runs. The cache of 28 layers is
// cycled so it is not all in cache. Counter: `us_per_group`.
void BM_GroupAttention(benchmark::State& state) {
    const int keys = (int)state.range(0), heads = 16, kv = 8, hd = 128, layers = (int)state.range(1);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> q((size_t)heads * hd), out((size_t)heads * hd);
    for (float& f : q) f = u(gen);
    std::vector<uint16_t> k((size_t)layers * keys * kv * hd), v(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
        float a = u(gen) * 0.3f, b = u(gen);
        uint32_t ua, ub;
        memcpy(&ua, &a, 4);
        memcpy(&ub, &b, 4);
        k[i] = (uint16_t)(ua >> 16);
        v[i] = (uint16_t)(ub >> 16);
    }
    int64_t n = 0;
    for (auto _ : state) {
        const size_t layer = (size_t)(n / kv % layers) * keys * kv * hd;
        qwen_causal_attention_bf16kv_group_last(out.data(), q.data(), k.data() + layer, v.data() + layer, keys,
                                                heads, kv, 0.088f, hd, (int)(n % kv));
        ++n;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["us_per_group"] =
        benchmark::Counter((double)state.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_GroupAttention)->ArgNames({"keys", "layers"})->ArgsProduct({{160, 1024}, {28, 1}})->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_ColdQkv)->ArgNames({"split", "threads"})->ArgsProduct({{0, 1}, {2, 4, 8}})->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_ReadRate)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_ColdMatvec)
    ->ArgNames({"bits", "shape", "threads", "cold"})
    ->ArgsProduct({{8, 4}, {0, 1, 2, 3, 4}, {1, 2, 4, 8}, {1, 0}})
    ->UseRealTime()
    ->MinTime(0.2);
BENCHMARK_MAIN();

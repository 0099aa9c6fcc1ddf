// Memory read bandwidth through the speech kernels' own pool: each member sums its share of a 1 GiB
// buffer. Benchmarks register it beside their kernels so both are measured in the same run.
#pragma once

#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tts_bench {

struct ReadJob {
    const float* data;
    size_t n;
    float out[64];
};

__attribute__((target("avx2"))) inline void readTask(uint64_t i, uint64_t count, void* ctx) {
    auto* job = (ReadJob*)ctx;
    size_t lo = job->n * i / count, hi = job->n * (i + 1) / count;
    lo -= lo % 32;
    hi -= hi % 32;
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
    for (size_t j = lo; j < hi; j += 32) {
        a = _mm256_add_ps(a, _mm256_loadu_ps(job->data + j));
        b = _mm256_add_ps(b, _mm256_loadu_ps(job->data + j + 8));
        c = _mm256_add_ps(c, _mm256_loadu_ps(job->data + j + 16));
        d = _mm256_add_ps(d, _mm256_loadu_ps(job->data + j + 24));
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
    job->out[i % 64] = _mm256_cvtss_f32(s);
}

// Argument: the thread count.
inline void BM_MemoryBandwidth(benchmark::State& state) {
    int threads = (int)state.range(0);
    qwen_set_threads(threads);
    static std::vector<float>* buf = new std::vector<float>((size_t)1 << 28, 1.0f);
    ReadJob job{buf->data(), buf->size(), {}};
    for (auto _ : state) {
        qwen_parallel((uint64_t)threads, readTask, &job);
        benchmark::DoNotOptimize(job.out);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * buf->size() * sizeof(float)));
    qwen_set_threads(1);
}

// Read bandwidth of the pool at `threads`, bytes per second (the sum of BM_MemoryBandwidth, over
// four passes after a warm one), for benches that set a figure beside it in the same run.
inline double poolReadBandwidth(int threads) {
    static std::vector<float>* buf = new std::vector<float>((size_t)1 << 28, 1.0f);
    ReadJob job{buf->data(), buf->size(), {}};
    qwen_parallel((uint64_t)threads, readTask, &job);  // warm
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) qwen_parallel((uint64_t)threads, readTask, &job);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 4.0 * (double)buf->size() * sizeof(float) / s;
}

}  // namespace tts_bench

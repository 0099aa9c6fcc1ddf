// Memory read bandwidth through the speech kernels' own pool: each member sums its share of a 1 GiB
// buffer. Benchmarks register it beside their kernels so both are measured in the same run.
#pragma once

#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <algorithm>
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

// Read-rate samples taken through a run, for a limit that follows the machine while the figure it
// divides is measured: on a shared machine the rate moves by a third within minutes, so one sample
// before or after a run can land in another regime than the run itself. Each sample is one pass
// over the 1 GiB buffer on the run's own threads (the pool at `threads`, as the kernels run).
class ReadRateSamples {
public:
    explicit ReadRateSamples(int threads) : threads_(threads) {}
    void sample(int passes = 1) {
        static std::vector<float>* buf = new std::vector<float>((size_t)1 << 28, 1.0f);
        ReadJob job{buf->data(), buf->size(), {}};
        for (int i = 0; i < passes; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            qwen_parallel((uint64_t)threads_, readTask, &job);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            rates_.push_back((double)buf->size() * sizeof(float) / s);
        }
    }
    // The mean rate in bytes per second (the run's frames are averaged the same way), and the
    // lowest and highest sample, to show how far the machine moved during the run.
    double mean() const {
        double sum = 0;
        for (double r : rates_) sum += r;
        return rates_.empty() ? 0.0 : sum / (double)rates_.size();
    }
    double lowest() const { return rates_.empty() ? 0.0 : *std::min_element(rates_.begin(), rates_.end()); }
    double highest() const { return rates_.empty() ? 0.0 : *std::max_element(rates_.begin(), rates_.end()); }
    size_t count() const { return rates_.size(); }

private:
    int threads_;
    std::vector<double> rates_;
};

}  // namespace tts_bench

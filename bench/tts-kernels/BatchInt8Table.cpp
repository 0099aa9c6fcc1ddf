// The batched int8 product at the Talker's shapes with cold weights: per call, the multiply-adds
// per second per thread and the weight bytes read per second, for 4 and 8 positions on 1 and 8
// threads (run by hand; the machine's load belongs beside the figures).
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_batch_int8_table
//   build/bench/tts-kernels/tts_batch_int8_table        (TESSARIL_BENCH_THREADS=1,8 by default)
//
// Each shape gets enough copies of its matrix to span 192 MB, far beyond the last-level cache,
// and every call takes the next copy, so the weights always come from memory
// (TESSARIL_BENCH_SPAN_MB=1 keeps one copy, warm in the caches, to see the compute side alone).
#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_kernels.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Shape {
    int rows, cols;
};
constexpr Shape kShapes[] = {{2048, 1024}, {1024, 2048}, {3072, 1024}, {1024, 3072}, {6144, 1024}};

// Bytes of weight copies per shape: 192 MB, or TESSARIL_BENCH_SPAN_MB (a small span keeps them warm).
size_t span() {
    const char* v = getenv("TESSARIL_BENCH_SPAN_MB");
    long mb = v != nullptr ? atol(v) : 192;
    return (size_t)(mb > 0 ? mb : 192) << 20;
}

std::vector<int> threadList() {
    std::vector<int> out;
    const char* v = getenv("TESSARIL_BENCH_THREADS");
    std::string s = v != nullptr ? v : "1,8";
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        int t = atoi(s.substr(at, comma - at).c_str());
        if (t > 0) out.push_back(t);
        at = comma + 1;
    }
    return out;
}

}  // namespace

int main() {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> act(-1.0f, 1.0f);
    printf("%-10s %2s %7s %10s %14s %10s\n", "shape", "n", "threads", "us/call", "GMAC/s/thread", "GB/s");
    for (const Shape& sh : kShapes) {
        const size_t bytes = (size_t)sh.rows * sh.cols;
        const int copies = (int)((span() + bytes - 1) / bytes);
        std::vector<int8_t> w(bytes * copies);
        for (size_t i = 0; i < bytes; ++i) w[i] = (int8_t)code(gen);
        for (int c = 1; c < copies; ++c) memcpy(w.data() + bytes * c, w.data(), bytes);
        std::vector<float> scales(sh.rows, 0.01f);
        std::vector<float> x((size_t)sh.cols * 8);
        for (auto& v : x) v = act(gen);
        std::vector<float> y((size_t)sh.rows * 8);
        for (int n : {4, 8})
            for (int threads : threadList()) {
                qwen_set_threads(threads);
                auto call = [&](int c) {
                    return qwen_matmat_int8_dot(y.data(), w.data() + bytes * c, scales.data(), x.data(), sh.rows,
                                                sh.cols, n);
                };
                if (call(0) != 1) {
                    printf("%4dx%-5d %2d %7d declined\n", sh.rows, sh.cols, n, threads);
                    continue;
                }
                for (int c = 1; c < copies; ++c) call(c);  // warm the pool and the scratch
                const int calls = copies * 3 > 64 ? copies * 3 : 64;
                auto t0 = std::chrono::steady_clock::now();
                for (int c = 0; c < calls; ++c) call(c % copies);
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
                double macs = (double)bytes * n;
                printf("%4dx%-5d %2d %7d %10.1f %14.1f %10.1f\n", sh.rows, sh.cols, n, threads, s * 1e6,
                       macs / s / threads * 1e-9, (double)bytes / s * 1e-9);
                fflush(stdout);
            }
    }
    return 0;
}

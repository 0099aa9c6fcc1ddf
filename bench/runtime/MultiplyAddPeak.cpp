// Multiply-add rate of one core: 16-bit integer pairs into int32 (vpdpwssd, and vpmaddwd + vpaddd as
// processors without VNNI run it) against 32-bit float multiply-adds (vfmadd231ps), 512-bit registers,
// many independent accumulator chains so the rate is the instruction's throughput, not its latency.
//   tessaril_runtime_peak_bench [threads]
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int chains = 24;
constexpr int64_t iterations = 60'000'000;

__attribute__((target("avx512f,avx512bw,avx512vnni"), noinline)) int64_t vnniLoop(int64_t n) {
    // Each of zmm0..zmm23 is one chain; zmm30 and zmm31 are the constant operands.
    __asm__ volatile(
        "vpternlogd $0xff, %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpsrlw $14, %%zmm31, %%zmm30\n\t"
                "1:\n\t"
        "vpdpwssd %%zmm30, %%zmm31, %%zmm0\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm1\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm2\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm3\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm4\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm5\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm6\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm7\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm8\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm9\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm10\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm11\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm12\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm13\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm14\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm15\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm16\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm17\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm18\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm19\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm20\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm21\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm22\n\t"
            "vpdpwssd %%zmm30, %%zmm31, %%zmm23\n\t"
            "dec %0\n\t"
        "jnz 1b\n\t"
        : "+r"(n)
        :
        : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm30", "xmm31");
    return n;
}

__attribute__((target("avx512f,avx512bw"), noinline)) int64_t maddLoop(int64_t n) {
    // Each of zmm0..zmm23 is one chain; zmm30 and zmm31 are the constant operands.
    __asm__ volatile(
        "vpternlogd $0xff, %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpsrlw $14, %%zmm31, %%zmm30\n\t"
                "1:\n\t"
        "vpmaddwd %%zmm30, %%zmm31, %%zmm24\n\t" "vpaddd %%zmm24, %%zmm0, %%zmm0\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm25\n\t" "vpaddd %%zmm25, %%zmm1, %%zmm1\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm26\n\t" "vpaddd %%zmm26, %%zmm2, %%zmm2\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm27\n\t" "vpaddd %%zmm27, %%zmm3, %%zmm3\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm28\n\t" "vpaddd %%zmm28, %%zmm4, %%zmm4\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm29\n\t" "vpaddd %%zmm29, %%zmm5, %%zmm5\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm24\n\t" "vpaddd %%zmm24, %%zmm6, %%zmm6\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm25\n\t" "vpaddd %%zmm25, %%zmm7, %%zmm7\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm26\n\t" "vpaddd %%zmm26, %%zmm8, %%zmm8\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm27\n\t" "vpaddd %%zmm27, %%zmm9, %%zmm9\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm28\n\t" "vpaddd %%zmm28, %%zmm10, %%zmm10\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm29\n\t" "vpaddd %%zmm29, %%zmm11, %%zmm11\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm24\n\t" "vpaddd %%zmm24, %%zmm12, %%zmm12\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm25\n\t" "vpaddd %%zmm25, %%zmm13, %%zmm13\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm26\n\t" "vpaddd %%zmm26, %%zmm14, %%zmm14\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm27\n\t" "vpaddd %%zmm27, %%zmm15, %%zmm15\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm28\n\t" "vpaddd %%zmm28, %%zmm16, %%zmm16\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm29\n\t" "vpaddd %%zmm29, %%zmm17, %%zmm17\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm24\n\t" "vpaddd %%zmm24, %%zmm18, %%zmm18\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm25\n\t" "vpaddd %%zmm25, %%zmm19, %%zmm19\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm26\n\t" "vpaddd %%zmm26, %%zmm20, %%zmm20\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm27\n\t" "vpaddd %%zmm27, %%zmm21, %%zmm21\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm28\n\t" "vpaddd %%zmm28, %%zmm22, %%zmm22\n\t"
            "vpmaddwd %%zmm30, %%zmm31, %%zmm29\n\t" "vpaddd %%zmm29, %%zmm23, %%zmm23\n\t"
            "dec %0\n\t"
        "jnz 1b\n\t"
        : "+r"(n)
        :
        : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
    return n;
}

__attribute__((target("avx512f,fma"), noinline)) int64_t fmaLoop(int64_t n) {
    // Each of zmm0..zmm23 is one chain; zmm30 and zmm31 are the constant operands.
    __asm__ volatile(
        "vpternlogd $0xff, %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpsrlw $14, %%zmm31, %%zmm30\n\t"
                "1:\n\t"
        "vfmadd231ps %%zmm30, %%zmm31, %%zmm0\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm1\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm2\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm3\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm4\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm5\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm6\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm7\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm8\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm9\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm10\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm11\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm12\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm13\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm14\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm15\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm16\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm17\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm18\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm19\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm20\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm21\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm22\n\t"
            "vfmadd231ps %%zmm30, %%zmm31, %%zmm23\n\t"
            "dec %0\n\t"
        "jnz 1b\n\t"
        : "+r"(n)
        :
        : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm30", "xmm31");
    return n;
}

// Giga multiply-adds a second per thread, `threads` threads running the loop at once.
template <typename Loop>
double rate(Loop loop, int threads, int macsPerInstruction) {
    std::vector<std::thread> team;
    std::vector<double> seconds(threads);
    volatile double sink = 0;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            const auto start = std::chrono::steady_clock::now();
            const double v = static_cast<double>(loop(iterations));
            seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            sink = sink + v;
        });
    for (auto& th : team) th.join();
    double slowest = 0;
    for (double s : seconds) slowest = std::max(slowest, s);
    return static_cast<double>(iterations) * chains * macsPerInstruction / slowest / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vnni")) {
        std::printf("this processor lacks AVX-512 VNNI\n");
        return 0;
    }
    for (int round = 0; round < 2; ++round) {
        const double f32 = rate(fmaLoop, threads, 16);
        const double vnni = rate(vnniLoop, threads, 32);
        const double madd = rate(maddLoop, threads, 32);
        std::printf("threads %d: f32 vfmadd231ps %.1f G multiply-adds/s per thread; int16 vpdpwssd %.1f (%.2fx f32); "
                    "vpmaddwd+vpaddd %.1f (%.2fx)\n",
                    threads, f32, vnni, vnni / f32, madd, madd / f32);
    }
    return 0;
}

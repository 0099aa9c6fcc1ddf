// Multiply-add rate of one core, many independent accumulator chains so the rate is the instruction's
// throughput, not its latency, `threads` threads running each loop at once:
// - AVX2 (256-bit registers, what every x86 table needs): 32-bit float multiply-adds (vfmadd231ps),
//   16-bit integer pairs into int32 (vpmaddwd + vpaddd), unsigned by signed byte pairs into int16
//   (vpmaddubsw alone, and with vpmaddwd + vpaddd as a byte dot product into int32 runs);
// - a triad a[i] = b[i] + s * c[i] over arrays far past the last-level cache, the memory bandwidth the
//   row products stream their weights at;
// - where the processor has AVX-512: the same float and 16-bit rows in 512-bit registers and the VNNI
//   vpdpwssd; where it has AMX-INT8 and the system grants the tile data, the tile unit's int8 products
//   (tdpbusd into four independent 16 x 16 int32 tiles), with the 16-bit rate they give the integer
//   token tile (two int8 products, low and high byte, per 16-bit one).
// Rows a processor cannot run are skipped with a line that says so.
//   tessaril_runtime_peak_bench [threads]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t iterations = 60'000'000;

// AVX2: twelve chains, ymm0..ymm11 accumulate; ymm12 and ymm13 hold products before they are added,
// ymm14 and ymm15 are the constant operands.
constexpr int chains256 = 12;
#define TWELVE(op) op(0, 12) op(1, 13) op(2, 12) op(3, 13) op(4, 12) op(5, 13) op(6, 12) op(7, 13) op(8, 12) op(9, 13) op(10, 12) op(11, 13)
#define FMA256_STEP(i, t) "vfmadd231ps %%ymm14, %%ymm15, %%ymm" #i "\n\t"
#define MADD256_STEP(i, t) "vpmaddwd %%ymm14, %%ymm15, %%ymm" #t "\n\tvpaddd %%ymm" #t ", %%ymm" #i ", %%ymm" #i "\n\t"
#define UBSW256_STEP(i, t) "vpmaddubsw %%ymm14, %%ymm15, %%ymm" #i "\n\t"
#define BYTEDOT256_STEP(i, t) \
    "vpmaddubsw %%ymm14, %%ymm15, %%ymm" #t "\n\tvpmaddwd %%ymm" #t ", %%ymm14, %%ymm" #t "\n\tvpaddd %%ymm" #t ", %%ymm" #i ", %%ymm" #i "\n\t"
#define CLOBBERS256 "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#define PEAK_LOOP256(name, step)                                                                    \
    __attribute__((target("avx2,fma"), noinline)) int64_t name(int64_t n) {                        \
        __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15\n\t"                                  \
                         "vpsrlw $14, %%ymm15, %%ymm14\n\t"                                         \
                         "1:\n\t" TWELVE(step) "dec %0\n\t"                                         \
                         "jnz 1b\n\t"                                                               \
                         "vzeroupper"                                                               \
                         : "+r"(n)                                                                  \
                         :                                                                          \
                         : "cc", CLOBBERS256);                                                      \
        return n;                                                                                   \
    }
PEAK_LOOP256(fma256Loop, FMA256_STEP)
PEAK_LOOP256(madd256Loop, MADD256_STEP)
PEAK_LOOP256(ubsw256Loop, UBSW256_STEP)
// (The byte dot product's vpmaddwd takes ymm14 for the ones it sums pairs with: the rate does not
// depend on the values.)
PEAK_LOOP256(byteDot256Loop, BYTEDOT256_STEP)

// AVX-512: 24 chains, zmm0..zmm23 accumulate, zmm30 and zmm31 are the constant operands (zmm24..zmm29
// hold vpmaddwd's products before vpaddd adds them).
constexpr int chains512 = 24;
#define TWENTY_FOUR(op) \
    op(0, 24) op(1, 25) op(2, 26) op(3, 27) op(4, 28) op(5, 29) op(6, 24) op(7, 25) op(8, 26) op(9, 27) op(10, 28) op(11, 29) \
    op(12, 24) op(13, 25) op(14, 26) op(15, 27) op(16, 28) op(17, 29) op(18, 24) op(19, 25) op(20, 26) op(21, 27) op(22, 28) op(23, 29)
#define VNNI_STEP(i, t) "vpdpwssd %%zmm30, %%zmm31, %%zmm" #i "\n\t"
#define MADD_STEP(i, t) "vpmaddwd %%zmm30, %%zmm31, %%zmm" #t "\n\tvpaddd %%zmm" #t ", %%zmm" #i ", %%zmm" #i "\n\t"
#define FMA_STEP(i, t) "vfmadd231ps %%zmm30, %%zmm31, %%zmm" #i "\n\t"
#define PEAK_LOOP(name, isa, step)                                                                  \
    __attribute__((target(isa), noinline)) int64_t name(int64_t n) {                                \
        __asm__ volatile("vpternlogd $0xff, %%zmm31, %%zmm31, %%zmm31\n\t"                          \
                         "vpsrlw $14, %%zmm31, %%zmm30\n\t"                                         \
                         "1:\n\t" TWENTY_FOUR(step) "dec %0\n\t"                                    \
                         "jnz 1b\n\t"                                                               \
                         "vzeroupper"                                                               \
                         : "+r"(n)                                                                  \
                         :                                                                          \
                         : "cc", CLOBBERS);                                                          \
        return n;                                                                                   \
    }
#define CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31"

PEAK_LOOP(vnniLoop, "avx512f,avx512bw,avx512vnni", VNNI_STEP)
PEAK_LOOP(maddLoop, "avx512f,avx512bw", MADD_STEP)
PEAK_LOOP(fmaLoop, "avx512f,fma", FMA_STEP)

// Tile products: tmm0..tmm3 accumulate tmm4 times tmm5..tmm7 and tmm5 times tmm4 (16 rows of 64
// bytes each, 16 x 16 x 64 multiply-adds a product), four products an iteration.
constexpr int tileChains = 4;
constexpr int64_t tileMacs = 16 * 16 * 64;
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t bytesPerRow[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};
__attribute__((target("amx-tile,amx-int8"), noinline)) int64_t tileLoop(int64_t n) {
    const TileConfig config;
    __asm__ volatile("ldtilecfg %0" ::"m"(config));
    __asm__ volatile("tilezero %%tmm4\n\ttilezero %%tmm5\n\ttilezero %%tmm6\n\ttilezero %%tmm7\n\t"
                     "1:\n\t"
                     "tdpbusd %%tmm5, %%tmm4, %%tmm0\n\t"
                     "tdpbusd %%tmm6, %%tmm4, %%tmm1\n\t"
                     "tdpbusd %%tmm7, %%tmm4, %%tmm2\n\t"
                     "tdpbusd %%tmm4, %%tmm5, %%tmm3\n\t"
                     "dec %0\n\t"
                     "jnz 1b\n\t"
                     "tilerelease"
                     : "+r"(n)
                     :
                     : "cc");
    return n;
}

// Whether the tile unit is there and this process may use it (Linux grants the tile data on request).
bool tilesAllowed() {
    if (!__builtin_cpu_supports("amx-int8")) return false;
    constexpr long requestPermission = 0x1023, tileData = 18;  // ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
}

// Giga multiply-adds a second per thread, `threads` threads running the loop at once.
template <typename Loop>
double rate(Loop loop, int threads, int64_t macsPerInstruction, int64_t count, int perIteration) {
    std::vector<std::thread> team;
    std::vector<double> seconds(threads);
    volatile double sink = 0;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            const auto start = std::chrono::steady_clock::now();
            const double v = static_cast<double>(loop(count));
            seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            sink = sink + v;
        });
    for (auto& th : team) th.join();
    double slowest = 0;
    for (double s : seconds) slowest = std::max(slowest, s);
    return static_cast<double>(count) * perIteration * static_cast<double>(macsPerInstruction) / slowest / 1e9;
}

// One thread's share of the triad, 8 floats a step (the arrays 32-byte aligned, n a multiple of 8).
__attribute__((target("avx2,fma"), noinline)) void triadSpan(float* a, const float* b, const float* c, float s, int64_t n) {
    const __m256 sv = _mm256_set1_ps(s);
    for (int64_t i = 0; i < n; i += 8) _mm256_store_ps(a + i, _mm256_fmadd_ps(sv, _mm256_load_ps(c + i), _mm256_load_ps(b + i)));
}

// a[i] = b[i] + s * c[i] over three arrays of 64 MiB (far past any last-level cache here), split
// evenly over `threads` threads; bytes read and written a second in the best of six passes (the first
// pass meets fresh pages and is not counted).
double triadBandwidth(int threads) {
    constexpr int64_t n = int64_t(1) << 24;  // 16 Mi floats
    auto allocate = [](float value) {
        std::unique_ptr<float[], decltype(&std::free)> p(static_cast<float*>(std::aligned_alloc(64, n * sizeof(float))), &std::free);
        std::fill(p.get(), p.get() + n, value);
        return p;
    };
    auto a = allocate(0.0f), b = allocate(1.0f), c = allocate(2.0f);
    const int64_t share = (n / threads + 7) / 8 * 8;
    double best = 1e30;
    for (int pass = 0; pass < 7; ++pass) {
        std::vector<std::thread> team;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                const int64_t begin = std::min(n, t * share), end = std::min(n, begin + share);
                triadSpan(a.get() + begin, b.get() + begin, c.get() + begin, 3.0f, end - begin);
            });
        for (auto& th : team) th.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (pass > 0) best = std::min(best, seconds);
    }
    if (a[12345] != 7.0f) std::fprintf(stderr, "triad result wrong\n");
    return 3.0 * sizeof(float) * static_cast<double>(n) / best;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::printf("this processor lacks AVX2 and FMA: no row to measure\n");
        return 0;
    }
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool vnni = avx512 && __builtin_cpu_supports("avx512vnni");
    const bool tiles = avx512 && tilesAllowed();
    if (!avx512) std::printf("skipped: AVX-512 rows (this processor lacks AVX-512 F/BW)\n");
    else if (!vnni) std::printf("skipped: the vpdpwssd row (this processor lacks AVX-512 VNNI)\n");
    if (!tiles) std::printf("skipped: AMX rows (this processor lacks AMX-INT8, or the system does not grant the tile data)\n");
    for (int round = 0; round < 2; ++round) {
        const double f32 = rate(fma256Loop, threads, 8, iterations, chains256);
        const double madd = rate(madd256Loop, threads, 16, iterations, chains256);
        const double ubsw = rate(ubsw256Loop, threads, 32, iterations, chains256);
        const double byteDot = rate(byteDot256Loop, threads, 32, iterations, chains256);
        std::printf("threads %d: AVX2 f32 vfmadd231ps %.1f G multiply-adds/s per thread; int16 vpmaddwd+vpaddd %.1f (%.2fx f32); "
                    "u8 x s8 vpmaddubsw %.1f (%.2fx), with vpmaddwd+vpaddd into int32 %.1f (%.2fx)\n",
                    threads, f32, madd, madd / f32, ubsw, ubsw / f32, byteDot, byteDot / f32);
        std::printf("threads %d: triad %.2f GB/s\n", threads, triadBandwidth(threads) / 1e9);
        if (avx512) {
            const double f32w = rate(fmaLoop, threads, 16, iterations, chains512);
            const double maddw = rate(maddLoop, threads, 32, iterations, chains512);
            std::printf("threads %d: AVX-512 f32 vfmadd231ps %.1f G multiply-adds/s per thread; vpmaddwd+vpaddd %.1f (%.2fx f32)", threads, f32w,
                        maddw, maddw / f32w);
            if (vnni) {
                const double dp = rate(vnniLoop, threads, 32, iterations, chains512);
                std::printf("; int16 vpdpwssd %.1f (%.2fx)", dp, dp / f32w);
                if (tiles) {
                    const double int8 = rate(tileLoop, threads, tileMacs, iterations / 64, tileChains);
                    std::printf("\nthreads %d: AMX tdpbusd %.1f G int8 multiply-adds/s per thread, %.1f G 16-bit (%.2fx vpdpwssd)", threads, int8,
                                int8 / 2, int8 / 2 / dp);
                }
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}

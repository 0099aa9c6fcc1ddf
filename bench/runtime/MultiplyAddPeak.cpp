// Multiply-add rate of one core: 16-bit integer pairs into int32 (vpdpwssd, and vpmaddwd + vpaddd as
// processors without VNNI run it) against 32-bit float multiply-adds (vfmadd231ps), 512-bit registers,
// many independent accumulator chains so the rate is the instruction's throughput, not its latency;
// and, where the processor has AMX-INT8, the tile unit's int8 products (tdpbusd into four independent
// 16 x 16 int32 tiles), with the 16-bit rate they give the integer token tile (two int8 products,
// low and high byte, per 16-bit one).
//   tessaril_runtime_peak_bench [threads]
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int chains = 24;
constexpr int64_t iterations = 60'000'000;

// 24 instructions, one per chain: zmm0..zmm23 accumulate, zmm30 and zmm31 are the constant operands
// (zmm24..zmm29 hold vpmaddwd's products before vpaddd adds them).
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
double rate(Loop loop, int threads, int64_t macsPerInstruction, int64_t count = iterations, int perIteration = chains) {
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

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vnni")) {
        std::printf("this processor lacks AVX-512 VNNI\n");
        return 0;
    }
    const bool tiles = tilesAllowed();
    for (int round = 0; round < 2; ++round) {
        const double f32 = rate(fmaLoop, threads, 16);
        const double vnni = rate(vnniLoop, threads, 32);
        const double madd = rate(maddLoop, threads, 32);
        std::printf("threads %d: f32 vfmadd231ps %.1f G multiply-adds/s per thread; int16 vpdpwssd %.1f (%.2fx f32); "
                    "vpmaddwd+vpaddd %.1f (%.2fx)\n",
                    threads, f32, vnni, vnni / f32, madd, madd / f32);
        if (tiles) {
            const double int8 = rate(tileLoop, threads, tileMacs, iterations / 64, tileChains);
            std::printf("threads %d: AMX tdpbusd %.1f G int8 multiply-adds/s per thread, %.1f G 16-bit (%.2fx vpdpwssd)\n", threads, int8,
                        int8 / 2, int8 / 2 / vnni);
        }
    }
    return 0;
}

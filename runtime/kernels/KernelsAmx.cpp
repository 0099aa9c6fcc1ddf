// The 16-bit integer token-block product on the AMX tile unit (AMX-TILE, AMX-INT8), with the AVX-512
// table's every other kernel. This file is compiled with its own -mamx-* flags and only entered after
// cpuid reported the features, the operating system enabled the tile state and granted this process
// its use.
//
// The tile unit multiplies bytes, so a token's 16-bit level l is taken as its low byte (unsigned) plus
// 256 times its high byte (signed): S = sum(q * lo) + 256 * sum(q * hi), both sums exact in int32 for
// a group. The levels are read as they lie, two bytes a value (lo, hi), as the rows of the A tile: 16
// tokens by 32 values. The unpacked panel's column pairs (16 rows' two levels as bytes q0, 0, q1, 0)
// are a B tile as they lie, and meet only the low bytes (tdpbuud); the same panel read one byte earlier
// holds 0, q0, 0, q1 and meets only the high bytes (tdpbsud). So the tokens need no layout of their
// own and the panels no second copy, at two tile products per 32 columns and sum.
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace tessaril::runtime::kernels {

namespace {

// The tile configuration (palette 1): per tile register its rows and bytes per row.
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t bytesPerRow[16] = {};
    uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64);

// Tile registers: the low and high bytes' sums (16 tokens by 16 rows of int32), the tokens' levels
// (16 tokens by 64 bytes), the panel's low and high byte forms (16 column pairs by 16 rows of 4 bytes).
// (Macros: the tile intrinsics paste their register numbers into the instruction.)
#define SUMS_LOW 0
#define SUMS_HIGH 1
#define TOKEN_TILE 2
#define WEIGHTS_LOW 3
#define WEIGHTS_HIGH 4

// Configures the tiles for blocks of `tokens` tokens (1 to 16).
void configureTiles(int tokens) {
    TileConfig config;
    for (int tile : {SUMS_LOW, SUMS_HIGH, TOKEN_TILE}) {
        config.rows[tile] = static_cast<uint8_t>(tokens);
        config.bytesPerRow[tile] = 64;
    }
    for (int tile : {WEIGHTS_LOW, WEIGHTS_HIGH}) {
        config.rows[tile] = 16;
        config.bytesPerRow[tile] = 64;
    }
    // (The compiler's own intrinsic names only the first bytes of the configuration as read.)
    __asm__ volatile("ldtilecfg %0" ::"m"(config));
}

// Up to 16 tokens by one panel of 16 rows over `depth` columns from k0: per group the two tile sums,
// stored and combined in int32, then b_w * (group sum), mean_w * (residual) and s_x * s_w in three
// multiply-adds per token, the scalar kernel's order, into 16 float accumulators that stay in
// registers over the block; then each token's 16 rows are added to the task's running sums.
template <bool Full>
void amxTile(int count, const int16_t* panel, const float* parameters, const TokenLevels& x, int64_t t0, int64_t k0, int64_t depth,
             bool accumulate, float* sums, int64_t ldSums, int32_t* stored) {
    const int tokens = Full ? 16 : count;
    __m512 out[16];
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) out[t] = _mm512_setzero_ps();
    const int64_t groups = x.cols / x.groupSize, g0 = k0 / x.groupSize;
    const auto* levels = reinterpret_cast<const char*>(x.levels + t0 * x.cols + k0);
    const auto* weights = reinterpret_cast<const char*>(panel + k0 * 16);
    const int64_t levelStride = x.cols * 2;
    for (int64_t g = 0; g * x.groupSize < depth; ++g) {
        _tile_zero(SUMS_LOW);
        _tile_zero(SUMS_HIGH);
        for (int64_t c = g * x.groupSize; c < (g + 1) * x.groupSize; c += 32) {
            // 32 columns: 64 bytes of every token's levels, 16 column pairs of the panel (1 KB).
            _tile_loadd(TOKEN_TILE, levels + c * 2, levelStride);
            _tile_loadd(WEIGHTS_LOW, weights + c * 32, 64);
            _tile_loadd(WEIGHTS_HIGH, weights + c * 32 - 1, 64);
            _tile_dpbuud(SUMS_LOW, TOKEN_TILE, WEIGHTS_LOW);
            _tile_dpbsud(SUMS_HIGH, TOKEN_TILE, WEIGHTS_HIGH);
        }
        _tile_stored(SUMS_LOW, stored, 64);
        _tile_stored(SUMS_HIGH, stored + 256, 64);
        const int64_t group = g0 + g;
        const float* pr = parameters + group * 48;
        const __m512 sw = _mm512_load_ps(pr), bw = _mm512_load_ps(pr + 16), mw = _mm512_load_ps(pr + 32);
        const int64_t first = t0 * groups + group;
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) {
            if (t >= tokens) break;
            const int64_t at = first + t * groups;
            const __m512i low = _mm512_load_si512(stored + t * 16), high = _mm512_load_si512(stored + 256 + t * 16);
            const __m512i total = _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
            out[t] = _mm512_fmadd_ps(bw, _mm512_set1_ps(x.sums[at]), out[t]);
            out[t] = _mm512_fmadd_ps(mw, _mm512_set1_ps(x.residuals[at]), out[t]);
            out[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(total), _mm512_mul_ps(sw, _mm512_set1_ps(x.scales[at])), out[t]);
        }
    }
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) {
        if (t >= tokens) break;
        float* target = sums + t * ldSums;
        _mm512_store_ps(target, accumulate ? _mm512_add_ps(_mm512_load_ps(target), out[t]) : out[t]);
    }
}

void quantMatMulInt(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, int16_t* scratch) {
    // The panels start 64 bytes into the scratch, after zeros: the high byte form of the first column
    // pair reads the byte before it (integerPanelScratch leaves those 64 bytes spare at the end).
    std::memset(scratch, 0, 64);
    int16_t* panels = scratch + 32;
    avx512UnpackPanels(w, rowBegin, rowEnd, panels);
    // The tile loads below are not known to the compiler as reads of memory.
    __asm__ volatile("" ::: "memory");
    const int64_t rows = rowEnd - rowBegin, panelCount = (rows + 15) / 16;
    const int64_t panelStride = w.cols * 16, groups = w.groupsPerRow();
    const auto* parameters = reinterpret_cast<const float*>(panels + panelCount * panelStride);
    float* partial = reinterpret_cast<float*>(panels + panelCount * panelStride + panelCount * 16 * groups * 6);
    const int64_t parameterStride = groups * 48, ldSums = panelCount * 16;
    const int64_t tileDepthColumns = intTileDepth(w.groupSize);
    alignas(64) int32_t stored[512];
    int configured = 16;
    configureTiles(configured);
    for (int64_t s0 = tokenBegin; s0 < tokenEnd; s0 += intSliceTokens) {
        const int64_t s1 = std::min(tokenEnd, s0 + intSliceTokens);
        for (int64_t k0 = 0; k0 < w.cols; k0 += tileDepthColumns) {
            const int64_t depth = std::min(w.cols - k0, tileDepthColumns);
            for (int64_t t0 = s0; t0 < s1; t0 += 16) {
                const int count = static_cast<int>(std::min<int64_t>(s1 - t0, 16));
                if (count != configured) configureTiles(configured = count);
                for (int64_t p = 0; p < panelCount; ++p) {
                    const int16_t* panel = panels + p * panelStride;
                    const float* pp = parameters + p * parameterStride;
                    float* sums = partial + (t0 - s0) * ldSums + p * 16;
                    if (count == 16) amxTile<true>(16, panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums, stored);
                    else amxTile<false>(count, panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums, stored);
                }
            }
        }
        avx512CopySums(partial, ldSums, s1 - s0, rows, y + s0 * ldy + rowBegin, ldy);
    }
    _tile_release();
}

}  // namespace

const KernelTable& amxKernelTable() {
    static const KernelTable table = [] {
        KernelTable amx = avx512KernelTable(true);
        amx.name = "amx";
        amx.quantMatMulInt = quantMatMulInt;
        return amx;
    }();
    return table;
}

}  // namespace tessaril::runtime::kernels

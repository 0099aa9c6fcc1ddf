// The 16-bit integer token-block product on the AMX tile unit (AMX-TILE, AMX-INT8), with the AVX-512
// table's every other kernel. This file is compiled with its own -mamx-* flags and only entered after
// cpuid reported the features, the operating system enabled the tile state and granted this process
// its use.
//
// The tile unit multiplies bytes, so a token's 16-bit level l is taken as its low byte (unsigned) plus
// 256 times its high byte (signed): S = sum(q * lo) + 256 * sum(q * hi), both sums exact in int32 for
// a group (512 * 15 * 255 and 512 * 15 * 128 are far below 2^31), combined in int32 before the
// group's float terms. The weights, 0..15, are unsigned bytes: tdpbuud takes the low bytes, tdpbsud
// the high ones.
//
// From the arranged layout (arrangeTokens: the tokens' low and high bytes in planes of their own,
// tiles of 16 tokens by 64 columns) every tile product takes 64 columns, against each panel's 64
// columns regrouped into runs of four (the B tile's rows), two panels at a time sharing the tokens'
// tiles. Without it (or for groups of 32) the levels' own rows are the A tile, two bytes a value, 32
// values a tile: the unpacked panel's column pairs (16 rows' two levels as bytes q0, 0, q1, 0) meet
// only the low bytes, and the same panel read one byte earlier holds 0, q0, 0, q1 and meets only the
// high ones, so neither side needs a copy, at twice the tile products.
//
// The tile unit's products are cheap beside the rest: per group each 16 by 16 block of sums is
// stored from its tile and taken by the vector units (three multiply-adds per token and row), and
// the stores and that epilogue bound the product (measured on one core: about 220 GMAC/s from the
// arranged layout at 2,048 columns against 110 for the VNNI tile).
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

// Tile registers: per panel (of two) the low and high bytes' sums (16 tokens by 16 rows of int32);
// the tokens' low and high byte planes, or their levels (16 tokens by 64 bytes); per panel its 64
// columns (16 rows of 4 columns by 16 rows of the matrix), or its low and high byte forms.
// (Macros: the tile intrinsics paste their register numbers into the instruction.)
#define SUMS_LOW_0 0
#define SUMS_HIGH_0 1
#define SUMS_LOW_1 2
#define SUMS_HIGH_1 3
#define TOKENS_LOW 4
#define TOKENS_HIGH 5
#define WEIGHTS_0 6
#define WEIGHTS_1 7
#define WEIGHTS_HIGH_0 7

// Configures the tiles for blocks of `tokens` tokens (1 to 16).
void configureTiles(int tokens) {
    TileConfig config;
    for (int tile : {SUMS_LOW_0, SUMS_HIGH_0, SUMS_LOW_1, SUMS_HIGH_1, TOKENS_LOW, TOKENS_HIGH}) {
        config.rows[tile] = static_cast<uint8_t>(tokens);
        config.bytesPerRow[tile] = 64;
    }
    for (int tile : {WEIGHTS_0, WEIGHTS_1}) {
        config.rows[tile] = 16;
        config.bytesPerRow[tile] = 64;
    }
    // (The compiler's own intrinsic names only the first bytes of the configuration as read.)
    __asm__ volatile("ldtilecfg %0" ::"m"(config));
}

// Where a block of tokens' levels lie for the tile loads: the rows of the first columns' tile at
// `first`, `stride` bytes apart, every next tile `run` bytes on (and in the arranged layout the high
// bytes' tile `high` bytes after the low bytes').
struct TokenRows {
    const char* first;
    int64_t stride, run, high;
};

// Tokens t0.. (at most to the end of t0's block of 16) from column k0: in the arranged layout, or
// the levels' own rows (two bytes a value, 32 values a tile).
TokenRows tokenRows(const TokenLevels& x, int64_t t0, int64_t k0, bool arranged) {
    if (arranged)
        return {reinterpret_cast<const char*>(x.tiles + (t0 / 16 * x.cols / 64 + k0 / 64) * 1024 + t0 % 16 * 32), 64, 2048, 1024};
    return {reinterpret_cast<const char*>(x.levels + t0 * x.cols + k0), x.cols * 2, 64, 0};
}

// Up to 16 tokens by `Panels` panels of 16 rows (one or two; two only from the arranged layout,
// sharing the tokens' tiles) over `depth` columns from k0: per group the tile sums, all issued before
// the first is stored, so the tile unit has independent products in flight; then per panel and token
// the two sums combined in int32 and b_w * (group sum), mean_w * (residual) and s_x * s_w added in
// three multiply-adds, the scalar kernel's order, into float accumulators kept over the block; then
// each token's 16 rows of each panel are added to the task's running sums.
template <bool Arranged, int Panels, bool Full>
void amxTile(int count, const int16_t* panel, int64_t panelStride, const float* parameters, int64_t parameterStride, const TokenLevels& x,
             int64_t t0, int64_t k0, int64_t depth, bool accumulate, float* sums, int64_t ldSums, int32_t* stored) {
    static_assert(Arranged || Panels == 1);
    const int tokens = Full ? 16 : count;
    __m512 out[Panels][16];
#pragma GCC unroll 2
    for (int p = 0; p < Panels; ++p)
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) out[p][t] = _mm512_setzero_ps();
    const int64_t groups = x.cols / x.groupSize, g0 = k0 / x.groupSize;
    const TokenRows levels = tokenRows(x, t0, k0, Arranged);
    const char* weights = reinterpret_cast<const char*>(panel) + k0 * (Arranged ? 16 : 32);
    const int64_t weightStride = panelStride * 2;  // bytes from one panel to the next
    for (int64_t g = 0; g * x.groupSize < depth; ++g) {
        _tile_zero(SUMS_LOW_0);
        _tile_zero(SUMS_HIGH_0);
        if constexpr (Panels == 2) {
            _tile_zero(SUMS_LOW_1);
            _tile_zero(SUMS_HIGH_1);
        }
        if constexpr (Arranged) {
            // Per 64 columns: the tokens' two byte planes, each panel's 64 columns (1 KB each).
            for (int64_t c = g * x.groupSize; c < (g + 1) * x.groupSize; c += 64) {
                const char* a = levels.first + c / 64 * levels.run;
                _tile_loadd(TOKENS_LOW, a, levels.stride);
                _tile_loadd(TOKENS_HIGH, a + levels.high, levels.stride);
                _tile_loadd(WEIGHTS_0, weights + c * 16, 64);
                if constexpr (Panels == 2) _tile_loadd(WEIGHTS_1, weights + weightStride + c * 16, 64);
                _tile_dpbuud(SUMS_LOW_0, TOKENS_LOW, WEIGHTS_0);
                _tile_dpbsud(SUMS_HIGH_0, TOKENS_HIGH, WEIGHTS_0);
                if constexpr (Panels == 2) {
                    _tile_dpbuud(SUMS_LOW_1, TOKENS_LOW, WEIGHTS_1);
                    _tile_dpbsud(SUMS_HIGH_1, TOKENS_HIGH, WEIGHTS_1);
                }
            }
        } else {
            // Per 32 columns: 64 bytes of every token's levels, 16 column pairs of the panel (1 KB)
            // in both byte forms.
            for (int64_t c = g * x.groupSize; c < (g + 1) * x.groupSize; c += 32) {
                _tile_loadd(TOKENS_LOW, levels.first + c / 32 * levels.run, levels.stride);
                _tile_loadd(WEIGHTS_0, weights + c * 32, 64);
                _tile_loadd(WEIGHTS_HIGH_0, weights + c * 32 - 1, 64);
                _tile_dpbuud(SUMS_LOW_0, TOKENS_LOW, WEIGHTS_0);
                _tile_dpbsud(SUMS_HIGH_0, TOKENS_LOW, WEIGHTS_HIGH_0);
            }
        }
        _tile_stored(SUMS_LOW_0, stored, 64);
        _tile_stored(SUMS_HIGH_0, stored + 256, 64);
        if constexpr (Panels == 2) {
            _tile_stored(SUMS_LOW_1, stored + 512, 64);
            _tile_stored(SUMS_HIGH_1, stored + 768, 64);
        }
        const int64_t group = g0 + g, first = t0 * groups + group;
        __m512 sw[Panels], bw[Panels], mw[Panels];
#pragma GCC unroll 2
        for (int p = 0; p < Panels; ++p) {
            const float* pr = parameters + p * parameterStride + group * 48;
            sw[p] = _mm512_load_ps(pr);
            bw[p] = _mm512_load_ps(pr + 16);
            mw[p] = _mm512_load_ps(pr + 32);
        }
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) {
            if (t >= tokens) break;
            const int64_t i = first + t * groups;
            const __m512 sums = _mm512_set1_ps(x.sums[i]), residuals = _mm512_set1_ps(x.residuals[i]), scale = _mm512_set1_ps(x.scales[i]);
#pragma GCC unroll 2
            for (int p = 0; p < Panels; ++p) {
                const int32_t* at = stored + p * 512;
                const __m512i low = _mm512_load_si512(at + t * 16), high = _mm512_load_si512(at + 256 + t * 16);
                const __m512i total = _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
                out[p][t] = _mm512_fmadd_ps(bw[p], sums, out[p][t]);
                out[p][t] = _mm512_fmadd_ps(mw[p], residuals, out[p][t]);
                out[p][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(total), _mm512_mul_ps(sw[p], scale), out[p][t]);
            }
        }
    }
#pragma GCC unroll 2
    for (int p = 0; p < Panels; ++p)
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) {
            if (t >= tokens) break;
            float* target = sums + t * ldSums + p * 16;
            _mm512_store_ps(target, accumulate ? _mm512_add_ps(_mm512_load_ps(target), out[p][t]) : out[p][t]);
        }
}

// Each panel's column pairs (16 rows' two levels as bytes q0, 0, q1, 0) in place into runs of four
// columns (q0, q1, q2, q3: the B tile's rows), the first half of the panel.
void regroupPanels(int16_t* panels, int64_t panelCount, int64_t cols) {
    const __m512i low = _mm512_set1_epi32(0xffff);
    for (int64_t p = 0; p < panelCount; ++p) {
        auto* panel = reinterpret_cast<char*>(panels + p * cols * 16);
        for (int64_t k = 0; k < cols / 4; ++k) {
            const __m512i first = _mm512_load_si512(panel + k * 128), second = _mm512_load_si512(panel + k * 128 + 64);
            const __m512i a = _mm512_and_si512(_mm512_or_si512(first, _mm512_srli_epi32(first, 8)), low);
            const __m512i b = _mm512_slli_epi32(_mm512_or_si512(second, _mm512_srli_epi32(second, 8)), 16);
            _mm512_store_si512(panel + k * 64, _mm512_or_si512(a, b));
        }
    }
}

void quantMatMulInt(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, int16_t* scratch) {
    // The panels start 64 bytes into the scratch, after zeros: the high byte form of the first column
    // pair reads the byte before it (integerPanelScratch leaves those 64 bytes spare at the end).
    std::memset(scratch, 0, 64);
    int16_t* panels = scratch + 32;
    avx512UnpackPanels(w, rowBegin, rowEnd, panels);
    const bool arranged = x.tiles != nullptr && w.groupSize % 64 == 0;
    if (arranged) regroupPanels(panels, (rowEnd - rowBegin + 15) / 16, w.cols);
    // The tile loads below are not known to the compiler as reads of memory.
    __asm__ volatile("" ::: "memory");
    const int64_t rows = rowEnd - rowBegin, panelCount = (rows + 15) / 16;
    const int64_t panelStride = w.cols * 16, groups = w.groupsPerRow();
    const auto* parameters = reinterpret_cast<const float*>(panels + panelCount * panelStride);
    float* partial = reinterpret_cast<float*>(panels + panelCount * panelStride + panelCount * 16 * groups * 6);
    const int64_t parameterStride = groups * 48, ldSums = panelCount * 16;
    const int64_t tileDepthColumns = intTileDepth(w.groupSize);
    alignas(64) int32_t stored[1024];
    int configured = 16;
    configureTiles(configured);
    for (int64_t s0 = tokenBegin; s0 < tokenEnd; s0 += intSliceTokens) {
        const int64_t s1 = std::min(tokenEnd, s0 + intSliceTokens);
        for (int64_t k0 = 0; k0 < w.cols; k0 += tileDepthColumns) {
            const int64_t depth = std::min(w.cols - k0, tileDepthColumns);
            // Blocks of the arranged layout's 16 tokens (the first and last may be partial).
            for (int64_t t0 = s0; t0 < s1; t0 = (t0 / 16 + 1) * 16) {
                const int count = static_cast<int>(std::min<int64_t>(s1, (t0 / 16 + 1) * 16) - t0);
                if (count != configured) configureTiles(configured = count);
                for (int64_t p = 0; p < panelCount; p += arranged ? 2 : 1) {
                    const int16_t* panel = panels + p * panelStride;
                    const float* pp = parameters + p * parameterStride;
                    float* sums = partial + (t0 - s0) * ldSums + p * 16;
                    const bool pair = arranged && p + 1 < panelCount;
                    auto run = [&]<bool A, int P, bool F>() {
                        amxTile<A, P, F>(count, panel, panelStride, pp, parameterStride, x, t0, k0, depth, k0 > 0, sums, ldSums, stored);
                    };
                    if (pair) count == 16 ? run.operator()<true, 2, true>() : run.operator()<true, 2, false>();
                    else if (arranged) count == 16 ? run.operator()<true, 1, true>() : run.operator()<true, 1, false>();
                    else count == 16 ? run.operator()<false, 1, true>() : run.operator()<false, 1, false>();
                }
            }
        }
        avx512CopySums(partial, ldSums, s1 - s0, rows, y + s0 * ldy + rowBegin, ldy);
    }
    _tile_release();
}

void arrangeTokens(const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int16_t* tiles) {
    const int64_t runs = x.cols / 64;
    for (int64_t t = tokenBegin; t < tokenEnd; ++t) {
        const int16_t* row = x.levels + t * x.cols;
        auto* block = reinterpret_cast<char*>(tiles + t / 16 * 16 * x.cols) + t % 16 * 64;
        for (int64_t j = 0; j < runs; ++j) {
            const __m512i a = _mm512_loadu_si512(row + j * 64), b = _mm512_loadu_si512(row + j * 64 + 32);
            const __m512i low = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(a)), _mm512_cvtepi16_epi8(b), 1);
            const __m512i high = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(_mm512_srai_epi16(a, 8))),
                                                    _mm512_cvtepi16_epi8(_mm512_srai_epi16(b, 8)), 1);
            _mm512_store_si512(block + j * 2048, low);
            _mm512_store_si512(block + j * 2048 + 1024, high);
        }
    }
}

}  // namespace

const KernelTable& amxKernelTable() {
    static const KernelTable table = [] {
        KernelTable amx = avx512KernelTable(true);
        amx.name = "amx";
        amx.quantMatMulInt = quantMatMulInt;
        amx.arrangeTokens = arrangeTokens;
        return amx;
    }();
    return table;
}

}  // namespace tessaril::runtime::kernels

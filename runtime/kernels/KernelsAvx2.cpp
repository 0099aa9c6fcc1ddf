// AVX2 + FMA kernels. This file is compiled with -mavx2 -mfma -mf16c and only entered after cpuid
// reported those features.
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <utility>

namespace tessaril::runtime::kernels {

namespace {

inline float horizontalSum(__m256 v) {
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

inline uint32_t loadWord(const std::byte* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// Eight quantised values starting at `p` as floats (4 bits: one word; 8 bits: two words).
template <int Bits>
inline __m256 loadEight(const std::byte* p) {
    if constexpr (Bits == 4) {
        const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(loadWord(p))), shifts),
                                           _mm256_set1_epi32(0xf));
        return _mm256_cvtepi32_ps(q);
    } else {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    }
}

#include "runtime/kernels/GroupParameters.inc"

template <int Bits>
float rowDot(const QuantMatrixView& w, int64_t r, const float* x) {
    constexpr int bytesPerEight = Bits;  // 8 values * Bits / 8
    const std::byte* row = w.words + r * w.wordsPerRow() * 4;
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    const int64_t groups = w.groupsPerRow();
    const int eightsPerGroup = w.groupSize / 8;
    for (int64_t g = 0; g < groups; ++g) {
        float scale, bias;
        scaleBias(w, r * groups + g, scale, bias);
        const __m256 s = _mm256_set1_ps(scale);
        const __m256 b = _mm256_set1_ps(bias);
        const std::byte* p = row + g * eightsPerGroup * bytesPerEight;
        const float* xg = x + g * w.groupSize;
        for (int k = 0; k < eightsPerGroup; k += 2) {
            const __m256 w0 = _mm256_fmadd_ps(loadEight<Bits>(p + k * bytesPerEight), s, b);
            const __m256 w1 = _mm256_fmadd_ps(loadEight<Bits>(p + (k + 1) * bytesPerEight), s, b);
            acc0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xg + k * 8), acc0);
            acc1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xg + k * 8 + 8), acc1);
        }
    }
    return horizontalSum(_mm256_add_ps(acc0, acc1));
}

// The 4-bit product for groups of 32, 64 or 128 values. Every 16 bytes hold 32 values, value 2j
// in the low nibble of byte j and 2j + 1 in its high nibble. The input is split once per call into the
// values meeting low and high nibbles (`split`: per 32 values, the 16 even ones then the 16 odd ones),
// with the sum of every group's inputs, so that a group's products are sum(q x) times its scale plus
// its bias times the input sum: the unpacked integers go straight into the multiply-adds.
constexpr int64_t maxSplitColumns = 16384;
thread_local float splitInput[maxSplitColumns];
thread_local float groupInputSums[maxSplitColumns / 32];

void splitEvenOdd(const float* x, int64_t cols, int groupSize, float* split, float* sums) {
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (int64_t i = 0; i < cols; i += 32) {
        // Each 8 inputs become their 4 even then 4 odd values; two such halves make 8 even and 8 odd.
        __m256 parts[4];
        for (int q = 0; q < 4; ++q) parts[q] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + i + 8 * q), pick);
        for (int h = 0; h < 2; ++h) {
            const __m256 a = parts[2 * h], b = parts[2 * h + 1];
            _mm256_storeu_ps(split + i + 8 * h, _mm256_permute2f128_ps(a, b, 0x20));
            _mm256_storeu_ps(split + i + 16 + 8 * h, _mm256_permute2f128_ps(a, b, 0x31));
        }
    }
    for (int64_t g = 0; g < cols / groupSize; ++g) {
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < groupSize; k += 8) sum = _mm256_add_ps(sum, _mm256_loadu_ps(x + g * groupSize + k));
        sums[g] = horizontalSum(sum);
    }
}

// One row with `Blocks` 32-value blocks per group; `Bf16`: the scales and biases are bfloat16.
template <int Blocks, bool Bf16>
float rowDot4Split(const QuantMatrixView& w, int64_t r, const float* __restrict split, const float* __restrict sums) {
    const __m128i low = _mm_set1_epi8(0x0f);
    const std::byte* p = w.words + r * w.wordsPerRow() * 4;
    const int64_t groups = w.groupsPerRow();
    const std::byte* scales16 = w.scalesBf16 + r * groups * 2;
    const std::byte* biases16 = w.biasesBf16 + r * groups * 2;
    const float* scales32 = w.scales + r * groups;
    const float* biases32 = w.biases + r * groups;
    __m256 total = _mm256_setzero_ps();
    float biasTotal = 0.0f;
    for (int64_t g = 0; g < groups; ++g) {
        float scale, bias;
        if constexpr (Bf16) {
            uint16_t sh, bh;
            std::memcpy(&sh, scales16 + g * 2, 2);
            std::memcpy(&bh, biases16 + g * 2, 2);
            const uint32_t sb = static_cast<uint32_t>(sh) << 16, bb = static_cast<uint32_t>(bh) << 16;
            std::memcpy(&scale, &sb, 4);
            std::memcpy(&bias, &bb, 4);
        } else {
            scale = scales32[g];
            bias = biases32[g];
        }
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (int k = 0; k < Blocks; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 16));
            const __m128i even = _mm_and_si128(bytes, low);
            const __m128i odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
            const float* xb = split + k * 32;
            a0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(even)), _mm256_loadu_ps(xb), a0);
            a1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(even, 8))), _mm256_loadu_ps(xb + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(odd)), _mm256_loadu_ps(xb + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(odd, 8))), _mm256_loadu_ps(xb + 24), a3);
        }
        total = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)), total);
        biasTotal += bias * sums[g];
        p += Blocks * 16;
        split += Blocks * 32;
    }
    return horizontalSum(total) + biasTotal;
}

template <int Blocks>
void rowsDot4Split(const QuantMatrixView& w, const float* split, const float* sums, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.scalesBf16 != nullptr) {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot4Split<Blocks, true>(w, r, split, sums);
    } else {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot4Split<Blocks, false>(w, r, split, sums);
    }
}

// The input levels of the integer row products, as the scalar kernel defines them (the same maximum
// and the same roundings in the same order, so every level and scale is equal). Sixteen floats a, b
// give their 8 even values through a shuffle within lanes and a swap of the middle quarters; the
// levels of 16 such values narrow to bytes through two saturating packs (on values already clamped)
// and one more swap.
void quantizeInput(const float* x, int64_t cols, int groupSize, int8_t* levels, float* scales, float* sums) {
    const __m256i top = _mm256_set1_epi32(127), bottom = _mm256_set1_epi32(-127);
    const __m256i absMask = _mm256_set1_epi32(0x7fffffff);
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        __m256 maxAbs = _mm256_setzero_ps();
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 v = _mm256_loadu_ps(xg + i);
            maxAbs = _mm256_max_ps(maxAbs, _mm256_and_ps(v, _mm256_castsi256_ps(absMask)));
            s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        }
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(maxAbs), _mm256_extractf128_ps(maxAbs, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        float m = _mm_cvtss_f32(m4);
        if (!(m >= 1e-20f)) m = 0.0f;
        const float inverse = m > 0.0f ? 127.0f / m : 0.0f;
        const float scale = m / 127.0f;
        scales[g] = scale;
        const __m256d sd = _mm256_add_pd(s0, s1);
        const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(sd), _mm256_extractf128_pd(sd, 1));
        sums[g] = static_cast<float>(_mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2))));
        const __m256 s = _mm256_set1_ps(scale), sSecond = _mm256_set1_ps(scale * (1.0f / 128.0f));
        const __m256 inv1 = _mm256_set1_ps(inverse), inv2 = _mm256_set1_ps(inverse * 128.0f), inv3 = _mm256_set1_ps(inverse * 16384.0f);
        auto level = [&](__m256 v) { return _mm256_max_epi32(bottom, _mm256_min_epi32(top, _mm256_cvtps_epi32(v))); };
        // The even (odd = false) or odd values of the 16 floats at p, in order.
        auto pick = [&](const float* p, bool odd) {
            const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
            const __m256 mixed = odd ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
        };
        // Bytes of two sets of 8 levels, in order.
        auto narrow = [](__m256i first, __m256i second) {
            const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0));
            return _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        };
        // The chosen values of the 32 floats at p: their three levels at `slot` of each plane.
        auto store = [&](const float* p, bool odd, int64_t slot) {
            __m256i q1[2], q2[2], q3[2];
            for (int k = 0; k < 2; ++k) {
                const __m256 v = pick(p + k * 16, odd);
                q1[k] = level(_mm256_mul_ps(v, inv1));
                const __m256 r1 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q1[k]), s, v);
                q2[k] = level(_mm256_mul_ps(r1, inv2));
                const __m256 r2 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q2[k]), sSecond, r1);
                q3[k] = level(_mm256_mul_ps(r2, inv3));
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + slot), narrow(q1[0], q1[1]));
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + cols + slot), narrow(q2[0], q2[1]));
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + 2 * cols + slot), narrow(q3[0], q3[1]));
        };
        for (int i = 0; i < groupSize; i += 32) {
            const int64_t col = g * groupSize + i, j = col % 128, block = col - j;
            store(xg + i, false, block + j / 2);
            store(xg + i, true, block + 64 + j / 2);
        }
    }
}

// How far ahead of a block of rows a row product fetches weights. A block's rows lie one after
// another in memory, and the fetches walk them in that order as one stream at the core's pace;
// fetched row by row instead (four streams a row apart, each at a quarter of the pace), one core read
// rows of 1 KB about a quarter slower (28 matrices of 6144 x 2048: 10 against 13 GB/s; 8 threads of
// decode 47-54 against 55-59 tokens/s).
constexpr int intRowsFetchAhead = 12288;

// The row products in blocks of `Rows` rows side by side, so that each load of the input's levels
// serves all of them. Planes = 1, the 8-bit product: the first plane alone, each 32 weight bytes two
// vpmaddubsw (unsigned nibbles times signed levels; a pair sums to at most 2 * 15 * 127, two pairs
// still inside int16) and one vpmaddwd against ones; a group's int32 sums stay integer over its
// chunks and go to float once, times s_w * s_x. Planes = 2: the first two planes' pairs through
// vpmaddwd against 128 and 1, lanes of 128 S1 + S2 (a group of 512 stays far inside int32), times
// s_w * s_x / 128. Planes = 3, the exact product: against 16384, 128 and 1, lanes of 16384 S1 + 128 S2
// + S3, in float times s_w * s_x / 16384 every 64 values (a group of 512 would leave int32). The
// biases meet the input's group sums in one multiply-add per 8 groups.
template <bool Bf16, int Rows, int Planes>
void rowBlock(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t r0) {
    const int64_t groups = w.groupsPerRow();
    const __m256i lowNibbles = _mm256_set1_epi8(0x0f);
    constexpr int firstWeight = Planes == 1 ? 1 : Planes == 2 ? 128 : 16384;
    const __m256i weight1 = _mm256_set1_epi16(firstWeight), weight2 = _mm256_set1_epi16(Planes == 2 ? 1 : 128);
    const __m256i weight3 = _mm256_set1_epi16(1);
    const std::byte* p[Rows];
    // One accumulator a row (the bias terms join it too): with the rows' sums, the input's levels and
    // the constants they stay within the 16 registers.
    __m256 acc[Rows];
    for (int i = 0; i < Rows; ++i) {
        p[i] = w.words + (r0 + i) * w.wordsPerRow() * 4;
        acc[i] = _mm256_setzero_ps();
    }
    // Eight groups' parameters from index on (bfloat16 values16 when `Wide`, else floats values32),
    // zeros past `count`.
    auto eight = [&]<bool Wide>(const float* values32, const std::byte* values16, int64_t index, int count) {
        if (count == 8) {
            if constexpr (Wide) {
                const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values16 + index * 2));
                return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
            } else {
                return _mm256_loadu_ps(values32 + index);
            }
        }
        alignas(32) float part[8] = {};
        for (int g = 0; g < count; ++g) {
            if constexpr (Wide) {
                uint16_t h;
                std::memcpy(&h, values16 + (index + g) * 2, 2);
                const uint32_t bits = static_cast<uint32_t>(h) << 16;
                std::memcpy(&part[g], &bits, 4);
            } else {
                part[g] = values32[index + g];
            }
        }
        return _mm256_load_ps(part);
    };
    // s_w * s_x (/ 16384 for three planes) of the rows' eight groups, read back one broadcast at a time.
    alignas(32) float factors[Rows][8];
    const __m256 planeScale = _mm256_set1_ps(1.0f / static_cast<float>(firstWeight));
    // The products of every row with one 64-value half of a 128-value block (`second`: its odd
    // half, whose levels sit 32 bytes further on in both of the block's runs), summed to int32 lanes.
    auto half = [&](const int8_t* block, bool second, __m256i* quads) {
        const int8_t* even = block + (second ? 32 : 0);
        const int8_t* odd = block + (second ? 96 : 64);
        auto levels = [&](const int8_t* q, int plane) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(q + plane * x.cols)); };
        const __m256i even1 = levels(even, 0), odd1 = levels(odd, 0);
        for (int i = 0; i < Rows; ++i) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + (second ? 32 : 0)));
            const __m256i low = _mm256_and_si256(bytes, lowNibbles);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), lowNibbles);
            auto plane = [&](__m256i e, __m256i o, __m256i weight) {
                return _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(low, e), _mm256_maddubs_epi16(high, o)), weight);
            };
            quads[i] = plane(even1, odd1, weight1);
            if constexpr (Planes >= 2) quads[i] = _mm256_add_epi32(quads[i], plane(levels(even, 1), levels(odd, 1), weight2));
            if constexpr (Planes == 3) quads[i] = _mm256_add_epi32(quads[i], plane(levels(even, 2), levels(odd, 2), weight3));
        }
    };
    auto scaled = [&](const __m256i* sums, int g) {
        for (int i = 0; i < Rows; ++i) acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums[i]), _mm256_broadcast_ss(&factors[i][g]), acc[i]);
    };
    // The block's rows are contiguous: each step reads 64 bytes of every row and fetches the next
    // Rows lines of one sequential stream ahead of the block.
    const std::byte* ahead = p[0] + intRowsFetchAhead;
    auto advance = [&] {
        for (int i = 0; i < Rows; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * i), _MM_HINT_T0);
            p[i] += 64;
        }
        ahead += 64 * Rows;
    };
    const int8_t* block = x.levels;
    for (int64_t g0 = 0; g0 < groups; g0 += 8) {
        const int count = static_cast<int>(std::min<int64_t>(8, groups - g0));
        const __m256 inputScales = _mm256_mul_ps(eight.template operator()<false>(x.scales, nullptr, g0, count), planeScale);
        const __m256 inputSums = eight.template operator()<false>(x.sums, nullptr, g0, count);
        for (int i = 0; i < Rows; ++i) {
            const int64_t index = (r0 + i) * groups + g0;
            _mm256_store_ps(factors[i], _mm256_mul_ps(eight.template operator()<Bf16>(w.scales, w.scalesBf16, index, count), inputScales));
            acc[i] = _mm256_fmadd_ps(eight.template operator()<Bf16>(w.biases, w.biasesBf16, index, count), inputSums, acc[i]);
        }
        __m256i quads[Rows], sums[Rows];
        if (w.groupSize == 64) {
            // Two groups a block (the count of groups is even: rows hold whole blocks).
            for (int g = 0; g < count; g += 2) {
                half(block, false, quads);
                scaled(quads, g);
                half(block, true, quads);
                scaled(quads, g + 1);
                advance();
                block += 128;
            }
        } else if constexpr (Planes == 3) {
            for (int g = 0; g < count; ++g)
                for (int64_t k = 0; k < w.groupSize / 128; ++k) {
                    half(block, false, quads);
                    scaled(quads, g);
                    half(block, true, quads);
                    scaled(quads, g);
                    advance();
                    block += 128;
                }
        } else {
            const int64_t blocksPerGroup = w.groupSize / 128;
            for (int g = 0; g < count; ++g) {
                half(block, false, sums);
                for (int64_t k = 0; k < blocksPerGroup; ++k) {
                    if (k > 0) {
                        half(block, false, quads);
                        for (int i = 0; i < Rows; ++i) sums[i] = _mm256_add_epi32(sums[i], quads[i]);
                    }
                    half(block, true, quads);
                    for (int i = 0; i < Rows; ++i) sums[i] = _mm256_add_epi32(sums[i], quads[i]);
                    advance();
                    block += 128;
                }
                scaled(sums, g);
            }
        }
    }
    for (int i = 0; i < Rows; ++i) y[i] = horizontalSum(acc[i]);
}

template <bool Bf16, int Planes>
void rowBlocks(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    constexpr int block = 4;
    int64_t r = rowBegin;
    for (; r + block <= rowEnd; r += block) rowBlock<Bf16, block, Planes>(w, x, y + (r - rowBegin), r);
    switch (rowEnd - r) {
    case 3: rowBlock<Bf16, 3, Planes>(w, x, y + (r - rowBegin), r); break;
    case 2: rowBlock<Bf16, 2, Planes>(w, x, y + (r - rowBegin), r); break;
    case 1: rowBlock<Bf16, 1, Planes>(w, x, y + (r - rowBegin), r); break;
    default: break;
    }
}

void quantMatVecInt8(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.scalesBf16 != nullptr) rowBlocks<true, 1>(w, x, y, rowBegin, rowEnd);
    else rowBlocks<false, 1>(w, x, y, rowBegin, rowEnd);
}

void quantMatVecInt15(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.scalesBf16 != nullptr) rowBlocks<true, 2>(w, x, y, rowBegin, rowEnd);
    else rowBlocks<false, 2>(w, x, y, rowBegin, rowEnd);
}

void quantMatVecInt(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.scalesBf16 != nullptr) rowBlocks<true, 3>(w, x, y, rowBegin, rowEnd);
    else rowBlocks<false, 3>(w, x, y, rowBegin, rowEnd);
}

void quantMatVec(const QuantMatrixView& w, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    const bool split = w.bits == 4 && (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) && w.cols <= maxSplitColumns;
    if (split) {
        float* input = splitInput;
        float* sums = groupInputSums;
        splitEvenOdd(x, w.cols, w.groupSize, input, sums);
        if (w.groupSize == 32) rowsDot4Split<1>(w, input, sums, y, rowBegin, rowEnd);
        else if (w.groupSize == 64) rowsDot4Split<2>(w, input, sums, y, rowBegin, rowEnd);
        else rowsDot4Split<4>(w, input, sums, y, rowBegin, rowEnd);
    } else if (w.bits == 4) {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot<4>(w, r, x);
    } else {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot<8>(w, r, x);
    }
}

template <int Bits>
void dequantizeRowsT(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    constexpr int bytesPerEight = Bits;
    const int eightsPerGroup = w.groupSize / 8;
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        const std::byte* row = w.words + r * w.wordsPerRow() * 4;
        float* o = out + (r - rowBegin) * w.cols;
        for (int64_t g = 0; g < w.groupsPerRow(); ++g) {
            float scale, bias;
            scaleBias(w, r * w.groupsPerRow() + g, scale, bias);
            const __m256 s = _mm256_set1_ps(scale);
            const __m256 b = _mm256_set1_ps(bias);
            const std::byte* p = row + g * eightsPerGroup * bytesPerEight;
            for (int k = 0; k < eightsPerGroup; ++k)
                _mm256_storeu_ps(o + g * w.groupSize + k * 8, _mm256_fmadd_ps(loadEight<Bits>(p + k * bytesPerEight), s, b));
        }
    }
}

void dequantizeRows(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    if (w.bits == 4) dequantizeRowsT<4>(w, rowBegin, rowEnd, out);
    else dequantizeRowsT<8>(w, rowBegin, rowEnd, out);
}

float dot(const float* a, const float* b, int64_t n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void axpy(float a, const float* x, float* y, int64_t n) {
    const __m256 av = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

void denseMatVec(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = dot(w + r * cols, x, cols);
}

// Prefill products: tokens in groups of 16 (two registers), packed [group][column][16 tokens]; the
// dequantised rows are broadcast one value at a time against a group, 6 rows by 16 tokens per tile.
constexpr int packTokens = avx2PackTokens;
constexpr int tileRows = 6;
constexpr int64_t depthBlock = 512;
// Token blocks of at most this many groups run panel by panel (see multiplyPanels).
constexpr int64_t shortBlockGroups = 4;

// Eight registers of eight floats transposed in place (row r's lane c to row c's lane r).
inline void transpose8(__m256 (&v)[8]) {
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
    }
    __m256 u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// Eight tokens at a time (half a group), eight columns at a time through a register transpose;
// tokens past the end are zeros.
void packInput(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed) {
    const int64_t groups = (tokens + packTokens - 1) / packTokens;
    const int64_t wholeColumns = cols / 8 * 8;
    for (int64_t g = 0; g < groups; ++g) {
        float* block = packed + g * cols * packTokens;
        for (int half = 0; half < packTokens; half += 8) {
            const int64_t first = g * packTokens + half;
            const int64_t valid = std::clamp<int64_t>(tokens - first, 0, 8);
            for (int64_t i = 0; i < wholeColumns; i += 8) {
                __m256 v[8];
                for (int j = 0; j < 8; ++j) v[j] = j < valid ? _mm256_loadu_ps(x + (first + j) * ldx + i) : _mm256_setzero_ps();
                transpose8(v);
                for (int c = 0; c < 8; ++c) _mm256_storeu_ps(block + (i + c) * packTokens + half, v[c]);
            }
            for (int64_t i = wholeColumns; i < cols; ++i)
                for (int j = 0; j < 8; ++j) block[i * packTokens + half + j] = j < valid ? x[(first + j) * ldx + i] : 0.0f;
        }
    }
}

// A panel of `N` rows (`weights`: N values per column) times one packed group over `depth` columns;
// writes (or, when `accumulate`, adds to) `validTokens` tokens of y, then adds the N values at `bias`
// when given. With `next`, `nextStep` values a column of what is read after this tile (a panel's
// tileRows values a column, or a share of them) are fetched into the cache as it goes.
template <int N>
void tile(const float* weights, const float* group, int64_t depth, bool accumulate, float* y, int64_t ldy,
          int64_t validTokens, const float* bias, const float* next = nullptr, int64_t nextStep = tileRows) {
    __m256 acc[N][2];
#pragma GCC unroll 6
    for (int n = 0; n < N; ++n) acc[n][0] = acc[n][1] = _mm256_setzero_ps();
    for (int64_t k = 0; k < depth; ++k) {
        // The next tile's rows, as fast as this one's are read (prefetches never fault).
        if (next != nullptr) _mm_prefetch(reinterpret_cast<const char*>(next + k * nextStep), _MM_HINT_T0);
        const __m256 x0 = _mm256_loadu_ps(group + k * packTokens);
        const __m256 x1 = _mm256_loadu_ps(group + k * packTokens + 8);
#pragma GCC unroll 6
        for (int n = 0; n < N; ++n) {
            const __m256 wv = _mm256_broadcast_ss(weights + k * N + n);
            acc[n][0] = _mm256_fmadd_ps(x0, wv, acc[n][0]);
            acc[n][1] = _mm256_fmadd_ps(x1, wv, acc[n][1]);
        }
    }
    if constexpr (N == tileRows) {
        // Whole tiles: the sums transposed in registers, eight tokens at a time, so each token's six
        // rows leave as one vector of four and one of two (a masked store per token cost about a
        // fifth of the tile's arithmetic). y + out, then the bias, as below.
        const __m256 biasRows = bias != nullptr ? _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(bias)),
                                                                       _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(bias + 4)), 1)
                                                : _mm256_setzero_ps();
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            __m256 v[8];
#pragma GCC unroll 6
            for (int n = 0; n < N; ++n) v[n] = acc[n][half];
            v[6] = v[7] = _mm256_setzero_ps();
            transpose8(v);
            const int64_t first = half * 8;
            const int64_t count = validTokens - first < 8 ? validTokens - first : 8;
            for (int64_t j = 0; j < count; ++j) {
                float* target = y + (first + j) * ldy;
                __m128 low = _mm256_castps256_ps128(v[j]);
                __m128 high = _mm256_extractf128_ps(v[j], 1);
                if (accumulate) {
                    low = _mm_add_ps(_mm_loadu_ps(target), low);
                    high = _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(target + 4)), high);
                }
                if (bias != nullptr) {
                    low = _mm_add_ps(low, _mm256_castps256_ps128(biasRows));
                    high = _mm_add_ps(high, _mm256_extractf128_ps(biasRows, 1));
                }
                _mm_storeu_ps(target, low);
                _mm_storel_pi(reinterpret_cast<__m64*>(target + 4), high);
            }
        }
        return;
    }
    // A token's rows go to y as one masked vector: its tokens lie a multiple of 4 KB apart, and value
    // by value each load waited on the store before it (the same address bits). y + out, as before.
    alignas(32) float out[N][packTokens];
#pragma GCC unroll 6
    for (int n = 0; n < N; ++n) {
        _mm256_store_ps(out[n], acc[n][0]);
        _mm256_store_ps(out[n] + 8, acc[n][1]);
    }
    const __m256i rowMask = _mm256_cmpgt_epi32(_mm256_set1_epi32(N), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 biasRows = bias != nullptr ? _mm256_maskload_ps(bias, rowMask) : _mm256_setzero_ps();
    for (int64_t t = 0; t < validTokens; ++t) {
        // Lanes past the tile's rows are never stored; they repeat row 0.
        auto lane = [&](int n) { return out[n < N ? n : 0][t]; };
        __m256 v = _mm256_setr_ps(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7));
        float* target = y + t * ldy;
        if (accumulate) v = _mm256_add_ps(_mm256_maskload_ps(target, rowMask), v);
        if (bias != nullptr) v = _mm256_add_ps(v, biasRows);
        _mm256_maskstore_ps(target, rowMask, v);
    }
}

// Rows [rowBegin, rowEnd) of w (row r at w + (r - rowBegin) * cols) as tile panels at `panels`: every
// tileRows rows (fewer in the last) column by column, so that a tile's broadcasts read one contiguous
// stream. Row r's panel starts at panels + (r - rowBegin) * cols for r - rowBegin a multiple of tileRows.
void packPanels(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, float* panels) {
    for (int64_t r0 = rowBegin; r0 < rowEnd; r0 += tileRows) {
        const int64_t height = rowEnd - r0 < tileRows ? rowEnd - r0 : tileRows;
        float* panel = panels + (r0 - rowBegin) * cols;
        const float* first = w + (r0 - rowBegin) * cols;
        if (height == tileRows) {
            // Eight columns of the six rows at a time: six loads, then eight runs of six values out.
            int64_t k = 0;
            for (; k + 8 <= cols; k += 8) {
                alignas(32) float block[tileRows][8];
                for (int n = 0; n < tileRows; ++n) _mm256_store_ps(block[n], _mm256_loadu_ps(first + n * cols + k));
                for (int j = 0; j < 8; ++j)
                    for (int n = 0; n < tileRows; ++n) panel[(k + j) * tileRows + n] = block[n][j];
            }
            for (; k < cols; ++k)
                for (int n = 0; n < tileRows; ++n) panel[k * tileRows + n] = first[n * cols + k];
            continue;
        }
        for (int64_t n = 0; n < height; ++n) {
            const float* row = first + n * cols;
            for (int64_t k = 0; k < cols; ++k) panel[k * height + n] = row[k];
        }
    }
}

// Rows [rowBegin, rowEnd) in packPanels' layout (those of row rowBegin at `panels`) times tokens
// [tokenBegin, tokenEnd).
void multiplyPanels(const float* panels, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                    int64_t rowEnd, float* y, int64_t ldy, const float* bias) {
    const int64_t groups = (tokenEnd - tokenBegin + packTokens - 1) / packTokens;
    // Columns in blocks, so that one block of the rows and of a token group stay in the core's cache.
    for (int64_t k0 = 0; k0 < cols; k0 += depthBlock) {
        const int64_t depth = cols - k0 < depthBlock ? cols - k0 : depthBlock;
        const bool more = k0 > 0;
        // One panel's tile over one group; `next` and `nextStep` as tile's (whole panels only).
        auto run = [&](int64_t r0, int64_t t0, const float* next, int64_t nextStep) {
            const float* group = packed + (t0 / packTokens) * cols * packTokens + k0 * packTokens;
            const int64_t valid = tokenEnd - t0 < packTokens ? tokenEnd - t0 : packTokens;
            const int64_t height = rowEnd - r0 < tileRows ? rowEnd - r0 : tileRows;
            const float* weights = panels + (r0 - rowBegin) * cols + k0 * height;
            float* out = y + t0 * ldy + r0;
            // The bias goes in with the last block of columns, after every column's sum.
            const float* b = bias != nullptr && k0 + depth >= cols ? bias + r0 : nullptr;
            switch (height) {
            case 1: tile<1>(weights, group, depth, more, out, ldy, valid, b); break;
            case 2: tile<2>(weights, group, depth, more, out, ldy, valid, b); break;
            case 3: tile<3>(weights, group, depth, more, out, ldy, valid, b); break;
            case 4: tile<4>(weights, group, depth, more, out, ldy, valid, b); break;
            case 5: tile<5>(weights, group, depth, more, out, ldy, valid, b); break;
            default: tile<6>(weights, group, depth, more, out, ldy, valid, b, next, nextStep); break;
            }
        };
        // The next whole panel's rows of this column block, fetched while this panel is in use.
        auto nextPanel = [&](int64_t r0) { return r0 + 2 * tileRows <= rowEnd ? panels + (r0 + tileRows - rowBegin) * cols + k0 * tileRows : nullptr; };
        if (groups <= shortBlockGroups) {
            // A short block (a search query's few groups, kept panels read from memory): every group
            // meets a panel in turn, and each group's tile fetches its share of the next panel, so
            // the reads from memory are spread over all of a panel's arithmetic, not crowded into
            // the first group's (the groups' tokens stay in the second-level cache).
            const int64_t share = (tileRows + groups - 1) / groups;
            for (int64_t r0 = rowBegin; r0 < rowEnd; r0 += tileRows) {
                const float* next = nextPanel(r0);
                for (int64_t g = 0; g < groups; ++g)
                    run(r0, tokenBegin + g * packTokens, next != nullptr && g * share < tileRows ? next + g * share * depth : nullptr, share);
            }
            continue;
        }
        // The first token group meets the rows of this column block first: it fetches the next
        // panel's as it goes; later groups find them in the cache.
        for (int64_t t0 = tokenBegin; t0 < tokenEnd; t0 += packTokens)
            for (int64_t r0 = rowBegin; r0 < rowEnd; r0 += tileRows) run(r0, t0, t0 == tokenBegin ? nextPanel(r0) : nullptr, tileRows);
    }
}

// Rows [rowBegin, rowEnd) of `rows` (row r at rows + (r - rowBegin) * cols) times tokens [tokenBegin, tokenEnd),
// laid out into panels first.
void multiplyRows(const float* rows, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                  int64_t rowEnd, float* y, int64_t ldy, const float* bias) {
    thread_local std::unique_ptr<float[]> panelBuffer;
    thread_local int64_t panelCapacity = 0;
    const int64_t needed = (rowEnd - rowBegin) * cols;
    if (needed > panelCapacity) {
        panelBuffer.reset(new float[static_cast<size_t>(needed)]);
        panelCapacity = needed;
    }
    packPanels(rows, cols, rowBegin, rowEnd, panelBuffer.get());
    multiplyPanels(panelBuffer.get(), cols, packed, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, bias);
}

void quantMatMul(const QuantMatrixView& w, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, float* scratch) {
    dequantizeRows(w, rowBegin, rowEnd, scratch);
    multiplyRows(scratch, w.cols, packed, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, nullptr);
}

void denseMatMul(const float* w, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, const float* bias) {
    multiplyRows(w + rowBegin * cols, cols, packed, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, bias);
}

void splitFloatRows(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, float* panels) {
    packPanels(w + rowBegin * cols, cols, rowBegin, rowEnd, panels);
}


// The names the shared elementwise kernels (VectorElementwise.inc) are written over, for 8-float registers.
using VEC = __m256;
constexpr int W = 8;
#define MIN _mm256_min_ps
#define MAX _mm256_max_ps
#define ADD _mm256_add_ps
#define SUB _mm256_sub_ps
#define MUL _mm256_mul_ps
#define DIV _mm256_div_ps
#define FMADD _mm256_fmadd_ps
#define FNMADD _mm256_fnmadd_ps
#define SET1 _mm256_set1_ps
#define LOAD _mm256_loadu_ps
#define STORE _mm256_storeu_ps
#define ROUND(v) _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
#define POW2N(n) _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23))
#define ZERO_WHERE_EQUAL(e, v, value) _mm256_andnot_ps(_mm256_cmp_ps(v, value, _CMP_EQ_OQ), e)
inline float HMAX(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}
#define ABS(v) _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v)
#define COPYSIGN(m, s) _mm256_or_ps(m, _mm256_and_ps(_mm256_set1_ps(-0.0f), s))
#define HSUM horizontalSum

#include "runtime/kernels/VectorElementwise.inc"

// Two query rows' scores against `KeyRegisters` registers of eight transposed keys each, scaled.
// The register counts are constants, so the sums stay in registers (counts known only at run time
// kept them on the stack, a store and a load for every multiply-add).
template <int KeyRegisters>
void shortScores(const float* const (&query)[2], const float* transposed, int64_t d, int64_t padded, float scaleValue, float* scores) {
    const __m256 scale = _mm256_set1_ps(scaleValue);
    __m256 acc[2][KeyRegisters];
#pragma GCC unroll 8
    for (int r = 0; r < KeyRegisters; ++r) acc[0][r] = acc[1][r] = _mm256_setzero_ps();
    for (int64_t c = 0; c < d; ++c) {
        const __m256 q0 = _mm256_broadcast_ss(query[0] + c), q1 = _mm256_broadcast_ss(query[1] + c);
        const float* row = transposed + c * padded;
#pragma GCC unroll 8
        for (int r = 0; r < KeyRegisters; ++r) {
            const __m256 key = _mm256_loadu_ps(row + r * 8);
            acc[0][r] = _mm256_fmadd_ps(q0, key, acc[0][r]);
            acc[1][r] = _mm256_fmadd_ps(q1, key, acc[1][r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < KeyRegisters; ++r) {
        _mm256_storeu_ps(scores + r * 8, _mm256_mul_ps(acc[0][r], scale));
        _mm256_storeu_ps(scores + padded + r * 8, _mm256_mul_ps(acc[1][r], scale));
    }
}

// Two query rows' outputs of `ColumnRegisters` registers of the head's columns: every key's weight
// (scores, a row of `padded` each) broadcast against its row of values.
template <int ColumnRegisters>
void shortValues(const float* scores, int64_t padded, const float* v, int64_t kvStride, int64_t keys, float* const (&out)[2], int rows) {
    __m256 sum[2][ColumnRegisters];
#pragma GCC unroll 16
    for (int r = 0; r < ColumnRegisters; ++r) sum[0][r] = sum[1][r] = _mm256_setzero_ps();
    for (int64_t j = 0; j < keys; ++j) {
        const __m256 w0 = _mm256_set1_ps(scores[j]), w1 = _mm256_set1_ps(scores[padded + j]);
        const float* value = v + j * kvStride;
#pragma GCC unroll 16
        for (int r = 0; r < ColumnRegisters; ++r) {
            const __m256 x = _mm256_loadu_ps(value + r * 8);
            sum[0][r] = _mm256_fmadd_ps(w0, x, sum[0][r]);
            sum[1][r] = _mm256_fmadd_ps(w1, x, sum[1][r]);
        }
    }
    for (int i = 0; i < rows; ++i)
#pragma GCC unroll 16
        for (int r = 0; r < ColumnRegisters; ++r) _mm256_storeu_ps(out[i] + r * 8, sum[i][r]);
}

using ShortScores = void (*)(const float* const (&)[2], const float*, int64_t, int64_t, float, float*);
using ShortValues = void (*)(const float*, int64_t, const float*, int64_t, int64_t, float* const (&)[2], int);

template <int... Counts>
constexpr std::array<ShortScores, sizeof...(Counts)> shortScoreTable(std::integer_sequence<int, Counts...>) {
    return {shortScores<Counts + 1>...};
}
template <int... Counts>
constexpr std::array<ShortValues, sizeof...(Counts)> shortValueTable(std::integer_sequence<int, Counts...>) {
    return {shortValues<Counts + 1>...};
}

// One head's attention over a short text (see KernelTable::shortAttention): the keys transposed once
// into scratch, so that a query's scores are eight keys to a register, its head's values broadcast
// one at a time; the softmax of the table; the outputs a register of the head's columns at a time,
// every key's weight broadcast against its row of values. Two query rows go together, so that their
// multiply-adds do not wait on each other.
void shortAttention(const ShortAttentionBlock& block, float* scratch) {
    static constexpr auto scoreKernels = shortScoreTable(std::make_integer_sequence<int, shortAttentionKeys / 8>());
    static constexpr auto valueKernels = shortValueTable(std::make_integer_sequence<int, shortAttentionColumns / 8>());
    const int64_t keys = block.keys, d = block.headDim;
    const int64_t padded = (keys + 7) / 8 * 8, keyRegisters = padded / 8, columnRegisters = d / 8;
    float* transposed = scratch;                // d rows of `padded` keys
    float* scores = scratch + d * padded;       // two rows of `padded` floats
    float* values = scores + 2 * padded;        // the head's values, `keys` rows of d
    // Eight keys by eight columns a register transpose (d is a multiple of 8; the padding keys
    // repeat the last one).
    for (int64_t j0 = 0; j0 < padded; j0 += 8) {
        const float* key[8];
        for (int j = 0; j < 8; ++j) key[j] = block.k + std::min<int64_t>(j0 + j, keys - 1) * block.kvStride;
        for (int64_t c0 = 0; c0 < d; c0 += 8) {
            __m256 v[8];
            for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(key[j] + c0);
            transpose8(v);
            for (int c = 0; c < 8; ++c) _mm256_storeu_ps(transposed + (c0 + c) * padded + j0, v[c]);
        }
    }
    // Rows of values a stride of whole model rows apart meet in a few sets of the first-level cache
    // and push each other out while every pair of queries reads them again: read once, side by side.
    for (int64_t j = 0; j < keys; ++j) std::copy_n(block.v + j * block.kvStride, d, values + j * d);
    const ShortScores scoresOf = scoreKernels[static_cast<size_t>(keyRegisters - 1)];
    const ShortValues valuesOf = valueKernels[static_cast<size_t>(columnRegisters - 1)];
    for (int64_t t = 0; t < block.queries; t += 2) {
        const int rows = t + 1 < block.queries ? 2 : 1;
        const float* const query[2] = {block.q + t * block.qStride, block.q + (t + rows - 1) * block.qStride};
        scoresOf(query, transposed, d, padded, block.scale, scores);
        for (int i = 0; i < rows; ++i) {
            float* rowScores = scores + i * padded;
            for (int64_t j = 0; j < keys; ++j)
                if (block.keyValid != nullptr && block.keyValid[j] == 0) rowScores[j] = -FLT_MAX;
            softmax(rowScores, keys);
        }
        if (rows == 1) std::copy_n(scores, keys, scores + padded);  // the second row repeats the first, never stored
        float* const out[2] = {block.out + t * block.outStride, block.out + (t + rows - 1) * block.outStride};
        valuesOf(scores, padded, values, d, keys, out, rows);
    }
}

// The layer norm with the scalar kernel's double-precision sums, 8 values (two registers of doubles) at
// a time and the rest one by one; the sums run in another order, so they may differ in the last bits.
void layerNorm(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps) {
    auto low = [](__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); };
    auto high = [](__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); };
    auto sum4 = [](__m256d v) {
        const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
    };
    const int64_t whole = n / 8 * 8;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (int64_t i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        s0 = _mm256_add_pd(s0, low(v));
        s1 = _mm256_add_pd(s1, high(v));
    }
    double sum = sum4(_mm256_add_pd(s0, s1));
    for (int64_t i = whole; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    const __m256d m = _mm256_set1_pd(mean);
    s0 = _mm256_setzero_pd();
    s1 = _mm256_setzero_pd();
    for (int64_t i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256d d0 = _mm256_sub_pd(low(v), m), d1 = _mm256_sub_pd(high(v), m);
        s0 = _mm256_fmadd_pd(d0, d0, s0);
        s1 = _mm256_fmadd_pd(d1, d1, s1);
    }
    double squares = sum4(_mm256_add_pd(s0, s1));
    for (int64_t i = whole; i < n; ++i) squares += (x[i] - mean) * (x[i] - mean);
    const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(n) + eps);
    const __m256d inv = _mm256_set1_pd(inverse);
    for (int64_t i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m128 f0 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(low(v), m), inv));
        const __m128 f1 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(high(v), m), inv));
        const __m256 normed = _mm256_insertf128_ps(_mm256_castps128_ps256(f0), f1, 1);
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(normed, _mm256_loadu_ps(weight + i)), _mm256_loadu_ps(bias + i)));
    }
    for (int64_t i = whole; i < n; ++i) out[i] = static_cast<float>((x[i] - mean) * inverse) * weight[i] + bias[i];
}

// The RMS norm with the scalar kernel's double-precision sum of squares, 8 values at a time in two
// registers of doubles; the sum runs in another order, so the scale may differ in the last bits.
void rmsNorm(const float* x, const float* weight, float* out, int64_t n, float eps) {
    const int64_t whole = n / 8 * 8;
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (int64_t i = 0; i < whole; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        s0 = _mm256_fmadd_pd(lo, lo, s0);
        s1 = _mm256_fmadd_pd(hi, hi, s1);
    }
    const __m256d s = _mm256_add_pd(s0, s1);
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    double sum = _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
    for (int64_t i = whole; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const float inverse = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
    const __m256 inv = _mm256_set1_ps(inverse);
    for (int64_t i = 0; i < whole; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), inv), _mm256_loadu_ps(weight + i)));
    for (int64_t i = whole; i < n; ++i) out[i] = x[i] * inverse * weight[i];
}

// The 16-bit integer token-block products (see KernelTable::quantMatMulInt), on vpmaddwd: 16 products
// an instruction against the float tile's 8 multiply-adds.

// One token's levels per group (the scalar kernel's bits: the same maximum, products and rounding).
void quantizeTokens(const float* x, int64_t cols, int groupSize, int16_t* levels, float* scales, float* sums, float* residuals) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        __m256 maxAbs = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8) maxAbs = _mm256_max_ps(maxAbs, _mm256_and_ps(_mm256_loadu_ps(xg + i), magnitude));
        const float m = HMAX(maxAbs);
        const bool zero = !(m >= 1e-20f);
        const __m256 inv = _mm256_set1_ps(zero ? 0.0f : 32767.0f / m);
        __m256i total = _mm256_setzero_si256();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256i q = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xg + i), inv));
            total = _mm256_add_epi32(total, q);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + g * groupSize + i),
                             _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t levelSum = _mm_cvtsi128_si32(t);
        scales[g] = zero ? 0.0f : m / 32767.0f;
        sums[g] = scales[g] * static_cast<float>(levelSum);
        residuals[g] = groupResidual(xg, groupSize, scales[g], levelSum);
    }
}

typedef int32_t AliasedInt32 __attribute__((may_alias));

// Rows [rowBegin, rowEnd) of a 4-bit matrix unpacked into panels of 16 rows: for every column pair (one
// weight byte: the low nibble the even column, the high one the odd), the 16 rows' two levels as one
// 32-bit value each, 64 bytes a pair, rows past rowEnd zero; after all panels, per panel and group the
// 16 rows' scales, biases and group means (48 floats). Eight rows' next 8 bytes are widened and
// transposed in registers, so every pair's eight rows are one store.
void unpackIntPanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch) {
    const int64_t rows = rowEnd - rowBegin, panelCount = (rows + 15) / 16;
    const int64_t panelStride = w.cols * 16, groups = w.groupsPerRow();
    const int64_t rowBytes = w.wordsPerRow() * 4, groupBytes = w.groupSize / 2;
    float* parameters = reinterpret_cast<float*>(scratch + panelCount * panelStride);
    const __m256i low = _mm256_set1_epi32(0x0f), high = _mm256_set1_epi32(0xf0), halves = _mm256_set1_epi32(0xffff);
    for (int64_t p = 0; p < panelCount; ++p) {
        const int64_t first = rowBegin + p * 16;
        int16_t* panel = scratch + p * panelStride;
        for (int half = 0; half < 2; ++half) {
            const int64_t top = first + half * 8;
            const int count = static_cast<int>(std::clamp<int64_t>(rowEnd - top, 0, 8));
            __m256i sums = _mm256_setzero_si256();
            for (int64_t j0 = 0; j0 < rowBytes; j0 += 8) {
                __m256 r[8];
                for (int i = 0; i < 8; ++i) {
                    if (i >= count) {
                        r[i] = _mm256_setzero_ps();
                        continue;
                    }
                    const __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.words + (top + i) * rowBytes + j0)));
                    r[i] = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(d, low), _mm256_slli_epi32(_mm256_and_si256(d, high), 12)));
                }
                transpose8(r);
                for (int k = 0; k < 8; ++k) {
                    const __m256i v = _mm256_castps_si256(r[k]);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(panel + (j0 + k) * 32 + half * 16), v);
                    sums = _mm256_add_epi32(sums, _mm256_add_epi32(_mm256_and_si256(v, halves), _mm256_srli_epi32(v, 16)));
                }
                if ((j0 + 8) % groupBytes == 0) {
                    const int64_t g = (j0 + 8) / groupBytes - 1;
                    alignas(32) int32_t levelSums[8];
                    _mm256_store_si256(reinterpret_cast<__m256i*>(levelSums), sums);
                    sums = _mm256_setzero_si256();
                    float* pg = parameters + (p * groups + g) * 48 + half * 8;
                    for (int i = 0; i < 8; ++i) {
                        float scale = 0.0f, bias = 0.0f;
                        if (i < count) scaleBias(w, (top + i) * groups + g, scale, bias);
                        pg[i] = scale;
                        pg[16 + i] = bias;
                        pg[32 + i] = groupMean(scale, bias, levelSums[i], w.groupSize);
                    }
                }
            }
        }
    }
}

// A tile of up to intTileTokens tokens by one panel of 16 rows over `depth` columns from k0: one
// register holds a column pair of 8 rows, the token's two levels are broadcast as one 32-bit value,
// and each int32 lane sums a group's products of one row and one token. At the group's end the sums
// go to float and meet b_w * (group sum), mean_w * (residual) and s_x * s_w in three multiply-adds,
// the scalar kernel's order, into the block's float sums (in the core's first-level cache: the
// registers hold the integer sums); then they are written (or added) to the task's running sums, 16
// rows a token.
constexpr int intTileTokens = 6;

// acc0 += madd(w0, x), acc1 += madd(w1, x) for x one token's two levels broadcast, in assembly: from
// intrinsics GCC 12 broadcasts all the tokens first and copies every sum between registers each step,
// past the 16 registers a tile of 6 tokens needs.
inline void pairStep(__m256i& acc0, __m256i& acc1, __m256i w0, __m256i w1, const AliasedInt32& levels) {
    __m256i x, product;
    __asm__("vpbroadcastd %[m], %[x]\n\t"
            "vpmaddwd %[w0], %[x], %[p]\n\t"
            "vpaddd %[p], %[a0], %[a0]\n\t"
            "vpmaddwd %[w1], %[x], %[p]\n\t"
            "vpaddd %[p], %[a1], %[a1]"
            : [a0] "+x"(acc0), [a1] "+x"(acc1), [x] "=&x"(x), [p] "=&x"(product)
            : [w0] "x"(w0), [w1] "x"(w1), [m] "m"(levels));
}

template <int T>
void intTile(const int16_t* panel, const float* parameters, const TokenLevels& x, int64_t t0, int64_t k0, int64_t depth, bool accumulate,
             float* sums, int64_t ldSums) {
    alignas(32) float out[T][16] = {};
    const int pairsPerGroup = x.groupSize / 2;
    const int64_t g0 = k0 / x.groupSize, groups = x.cols / x.groupSize;
    const AliasedInt32* levels[T];
#pragma GCC unroll 6
    for (int t = 0; t < T; ++t) levels[t] = reinterpret_cast<const AliasedInt32*>(x.levels + (t0 + t) * x.cols + k0);
    const int16_t* weights = panel + k0 * 16;
    for (int64_t g = 0; g * x.groupSize < depth; ++g) {
        __m256i acc[T][2];
#pragma GCC unroll 6
        for (int t = 0; t < T; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_si256();
        const int16_t* wg = weights + g * pairsPerGroup * 32;
        const int64_t base = g * pairsPerGroup;
        for (int p = 0; p < pairsPerGroup; ++p) {
            const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(wg + p * 32));
            const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(wg + p * 32 + 16));
#pragma GCC unroll 6
            for (int t = 0; t < T; ++t) pairStep(acc[t][0], acc[t][1], w0, w1, levels[t][base + p]);
        }
        const float* pr = parameters + (g0 + g) * 48;
#pragma GCC unroll 2
        for (int r = 0; r < 2; ++r) {
            const __m256 sw = _mm256_load_ps(pr + r * 8), bw = _mm256_load_ps(pr + 16 + r * 8), mw = _mm256_load_ps(pr + 32 + r * 8);
#pragma GCC unroll 6
            for (int t = 0; t < T; ++t) {
                const int64_t at = (t0 + t) * groups + g0 + g;
                __m256 o = _mm256_load_ps(out[t] + r * 8);
                o = _mm256_fmadd_ps(bw, _mm256_set1_ps(x.sums[at]), o);
                o = _mm256_fmadd_ps(mw, _mm256_set1_ps(x.residuals[at]), o);
                o = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[t][r]), _mm256_mul_ps(sw, _mm256_set1_ps(x.scales[at])), o);
                _mm256_store_ps(out[t] + r * 8, o);
            }
        }
    }
#pragma GCC unroll 6
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < 2; ++r) {
            float* target = sums + t * ldSums + r * 8;
            const __m256 o = _mm256_load_ps(out[t] + r * 8);
            _mm256_store_ps(target, accumulate ? _mm256_add_ps(_mm256_load_ps(target), o) : o);
        }
}

// Tokens [tokenBegin, tokenEnd) times the `rows` rows unpacked at `scratch` (the first of them row
// rowBegin of y), summed in `partial` (16 floats a panel and token) and then copied to y.
void intTokens(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rows, float* y, int64_t ldy,
               const int16_t* scratch, float* partial) {
    const int64_t panelCount = (rows + 15) / 16, panelStride = w.cols * 16;
    const float* parameters = reinterpret_cast<const float*>(scratch + panelCount * panelStride);
    const int64_t parameterStride = w.groupsPerRow() * 48, depthColumns = intTileDepth(w.groupSize), ldSums = panelCount * 16;
    for (int64_t k0 = 0; k0 < w.cols; k0 += depthColumns) {
        const int64_t depth = std::min(w.cols - k0, depthColumns);
        for (int64_t t0 = tokenBegin; t0 < tokenEnd; t0 += intTileTokens) {
            const int64_t tokens = std::min<int64_t>(tokenEnd - t0, intTileTokens);
            for (int64_t p = 0; p < panelCount; ++p) {
                const int16_t* panel = scratch + p * panelStride;
                const float* pp = parameters + p * parameterStride;
                float* sums = partial + (t0 - tokenBegin) * ldSums + p * 16;
                switch (tokens) {
                case 1: intTile<1>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                case 2: intTile<2>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                case 3: intTile<3>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                case 4: intTile<4>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                case 5: intTile<5>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                default: intTile<intTileTokens>(panel, pp, x, t0, k0, depth, k0 > 0, sums, ldSums); break;
                }
            }
        }
    }
    for (int64_t t = tokenBegin; t < tokenEnd; ++t) std::memcpy(y + t * ldy, partial + (t - tokenBegin) * ldSums, static_cast<size_t>(rows) * sizeof(float));
}

void quantMatMulInt(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, int16_t* scratch) {
    unpackIntPanels(w, rowBegin, rowEnd, scratch);
    // The running sums after the panels and their parameters.
    const int64_t padded = (rowEnd - rowBegin + 15) / 16 * 16;
    float* partial = reinterpret_cast<float*>(scratch + padded * w.cols + padded * w.groupsPerRow() * 6);
    for (int64_t t0 = tokenBegin; t0 < tokenEnd; t0 += intSliceTokens)
        intTokens(w, x, t0, std::min(tokenEnd, t0 + intSliceTokens), rowEnd - rowBegin, y + rowBegin, ldy, scratch, partial);
}

// The portable quantiser's arithmetic eight values at a time: the same extremes, the same division
// and rounding to even, so the same levels.
void quantizeU8TokenAvx2(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset) {
    if (cols < 16) {
        kernels::quantizeU8Token(x, cols, paddedCols, levels, scale, offset);
        return;
    }
    __m256 low = _mm256_loadu_ps(x), high = low;
    int64_t c = 8;
    for (; c + 8 <= cols; c += 8) {
        const __m256 v = _mm256_loadu_ps(x + c);
        low = _mm256_min_ps(low, v);
        high = _mm256_max_ps(high, v);
    }
    alignas(32) float lows[8], highs[8];
    _mm256_store_ps(lows, low);
    _mm256_store_ps(highs, high);
    float smallest = lows[0], largest = highs[0];
    for (int i = 1; i < 8; ++i) {
        smallest = std::min(smallest, lows[i]);
        largest = std::max(largest, highs[i]);
    }
    for (; c < cols; ++c) {
        smallest = std::min(smallest, x[c]);
        largest = std::max(largest, x[c]);
    }
    smallest += 0.0f;  // +0 for either zero, as the portable form
    const float step = (largest - smallest) / 255.0f;
    *offset = smallest;
    if (!(step > 0.0f) || !std::isfinite(step)) {
        *scale = 0.0f;
        std::memset(levels, 0, static_cast<size_t>(paddedCols));
        return;
    }
    *scale = step;
    const __m256 from = _mm256_set1_ps(smallest), by = _mm256_set1_ps(step), top = _mm256_set1_ps(255.0f), zero = _mm256_setzero_ps();
    c = 0;
    for (; c + 8 <= cols; c += 8) {
        const __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x + c), from), by), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i n = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(q, zero), top));
        // Eight int32 lanes to eight bytes.
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + c), _mm_packus_epi16(words, words));
    }
    for (; c < cols; ++c) levels[c] = static_cast<uint8_t>(std::clamp(std::nearbyint((x[c] - smallest) / step), 0.0f, 255.0f));
    std::memset(levels + cols, 0, static_cast<size_t>(paddedCols - cols));
}

// vpmaddubsw sums a token's and a row's byte pairs to int16, vpmaddwd with ones the two pairs to int32.
#define INT8_QUAD_STEP(acc, levels, rows) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(levels, rows), _mm256_set1_epi16(1)))
#define INT8_ROWS_TILE int8RowsTile
#define INT8_ROWS_TOKENS int8RowsTokens
#define INT8_ROWS_MATMUL int8RowsMatMul
#include "runtime/kernels/Int8RowsTile.inc"
#undef INT8_QUAD_STEP
#undef INT8_ROWS_TILE
#undef INT8_ROWS_TOKENS
#undef INT8_ROWS_MATMUL

// Made on first use, never at start-up: this file's code may run only after cpuid.
const KernelTable& avx2Table() {
    static const KernelTable table = [] {
        KernelTable t{"avx2", quantMatVec, quantizeInput, quantMatVecInt, dequantizeRows, dot, axpy, denseMatVec, packTokens, packInput,
                      quantMatMul, denseMatMul, softmax, swiGlu, geluTanh, geluErf,
                      // Prefill attention stays on OpenBLAS's AVX2 kernels: the online-softmax kernel in 8-float
                      // registers ran no faster (the runtime bench's attention part).
                      layerNorm, rmsNorm, quantizeTokens, quantMatMulInt, nullptr, nullptr};
        t.floatPanelRows = tileRows;
        t.splitFloatRows = splitFloatRows;
        t.denseMatMulFloatSplit = multiplyPanels;
        t.shortAttention = shortAttention;
        t.quantMatVecInt8 = quantMatVecInt8;
        t.quantMatVecInt15 = quantMatVecInt15;
        t.int8RowsMatMul = int8RowsMatMul;
        t.quantizeU8Token = quantizeU8TokenAvx2;
        return t;
    }();
    return table;
}

}  // namespace

const KernelTable& avx2KernelTable() { return avx2Table(); }

void avx2PackInput(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed) { packInput(x, ldx, tokens, cols, packed); }
void avx2Int8RowsMatMul(const Int8RowsView& w, const U8TokenRows& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                        int64_t rowEnd, float* y, int64_t ldy, const float* bias) {
    int8RowsMatMul(w, x, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, bias);
}
void avx2QuantizeU8Token(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset) {
    quantizeU8TokenAvx2(x, cols, paddedCols, levels, scale, offset);
}
void avx2QuantMatVecInt8(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    quantMatVecInt8(w, x, y, rowBegin, rowEnd);
}

}  // namespace tessaril::runtime::kernels

// Repacked Q8_0 matrix-vector kernels: registry, row-interleaved repack, activation quantiser,
// the per-instruction-set block dots and the GGUF self-test.
#include "tts-service/kernels/qwen_q8_repack.h"

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/tovin_gguf.h"

#include <immintrin.h>

#include <atomic>
#include <math.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifndef TESSARIL_TTS_REVISION
// Fallback text for builds that do not define the revision themselves; the self-test prints it in
// its second line.
#define TESSARIL_TTS_REVISION "unknown"
#endif

// The size formulas multiply block counts by 34, and the self-test compares blocks with memcmp, so
// a padded struct would break both.
static_assert(sizeof(q8_0_block) == 34, "Q8_0 block is 34 bytes");

namespace {

// The self-test compares a tensor's type field with this before it treats the data as q8_0_block
// rows.
constexpr int kGgmlTypeQ8_0 = 8;
constexpr float kInv127 = 0.007874016f;  // the single-precision value of 1/127

// Looks at the first character alone: "1" and "10" switch on, while "true", an empty value and an
// unset variable do not.
bool envOne(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] == '1';
}

// Both switches hold -1 until first use, then 0 or 1. Threads that race on the first read work out
// the same answer from the environment, so relaxed loads and stores are enough.
std::atomic<int> g_enabled{-1};
std::atomic<int> g_scalar_act{-1};

struct Entry {
    // The address is used purely as an identity and is not read through, which is why the
    // benchmark can use a one-byte allocation as a key.
    const void* key;  // null once retired (read and written with atomic builtins)
    // Owned by the registry: allocated in qwen_q8r_register, freed in retireLocked.
    uint8_t* packed;
    int32_t n;
    int32_t k;
    uint64_t bytes;
    int32_t has_m128;  // some weight is -128: its negation does not fit, so the fast paths are not used
};

// Entries are published by a release store of the count and read without the lock. Arrays that a
// growth replaces are kept, so a lookup that still holds the old array reads valid entries.
std::mutex g_registry_mutex;
std::atomic<Entry*> g_entries{nullptr};
std::atomic<int32_t> g_count{0};
// This and the two totals below are plain variables, so they may be read or changed only with the
// registry mutex held.
int32_t g_capacity = 0;
uint64_t g_total_bytes = 0;
int32_t g_live = 0;  // entries not retired

// Scratch of the thread that calls qwen_q8r_matmul: the quantised activation here and its expanded
// form in g_q8r_wide. Capacities count blocks of 32 values, not bytes, and only grow. Pool workers
// read these buffers through the Product record and do not use their own.
thread_local q8_0_block* g_q8r_act = nullptr;
thread_local size_t g_q8r_act_cap = 0;
thread_local int t_last_tasks = 0;
thread_local void* g_q8r_wide = nullptr;
thread_local size_t g_q8r_wide_cap = 0;

float f16(uint16_t h) { return qwen_f16_to_f32(h); }

// Linear search without the lock. Retired slots stay in the array with a null key, so they are
// still stepped over.
const Entry* findEntry(const void* key) {
    // The count has to be loaded before the array pointer. Registration stores a grown array
    // before it raises the count, so whoever sees count 257 also sees the array that has room for
    // entry 256. Loading the pointer first could pair the old 256-entry array with the new count.
    int32_t count = g_count.load(std::memory_order_acquire);
    if (count == 0) return nullptr;
    const Entry* e = g_entries.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i)
        if (__atomic_load_n(&e[i].key, __ATOMIC_ACQUIRE) == key) return &e[i];
    return nullptr;
}

// Retires every entry registered under `key` and frees its copy; the caller holds the registry
// mutex. Answers how many entries it retired.
int retireLocked(const void* key) {
    int32_t count = g_count.load(std::memory_order_relaxed);
    Entry* e = g_entries.load(std::memory_order_relaxed);
    int retired = 0;
    for (int32_t i = 0; i < count; ++i) {
        // A null key must not reach this function: it would match slots that are already retired
        // and subtract their bytes a second time. Both callers reject null beforehand.
        if (e[i].key != key) continue;
        // The key is cleared before the copy is freed, so lookups that start later miss the entry.
        // The memory goes at once, so no product on this key may still be running.
        __atomic_store_n(&e[i].key, (const void*)nullptr, __ATOMIC_RELEASE);
        free(e[i].packed);
        e[i].packed = nullptr;
        g_total_bytes -= e[i].bytes;
        --g_live;
        ++retired;
    }
    return retired;
}

/* ---------------- activation quantiser ---------------- */

inline int8_t quantValue(float v) {
    // Rounding to even means 2.5 becomes 2 and 3.5 becomes 4, the same as the vector form's
    // round-to-nearest mode.
    v = nearbyintf(v);  // ties to even in the default rounding mode
    // Written as a negated comparison because every comparison with NaN is false; `v < -128.0f`
    // would let NaN through to the integer cast, where the result is undefined.
    if (!(v >= -128.0f)) v = -128.0f;  // NaN too
    if (v > 127.0f) v = 127.0f;
    return (int8_t)(int)v;
}

// These attributes let single functions use newer instructions while the rest of the file is
// compiled for the baseline. Nothing in such a function tests the processor, so callers must check
// the instruction-set level first.
#define AVX2 __attribute__((target("avx2,fma,f16c")))
#define AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))
#define VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

// Must give the same bytes as q8r_quant_act_scalar, including rounding and NaN handling; the
// self-test compares the two outputs with memcmp. Values past the last full group of 32 are
// ignored.
AVX2 void quantActAvx2(q8_0_block* dst, const float* x, int k) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int b = 0; b < k / 32; ++b) {
        const float* xb = x + (size_t)b * 32;
        __m256 v[4];
        __m256 m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(xb + 8 * i);
            // The operand order matters: maxps returns its second operand when either one is NaN,
            // so the running maximum has to come second.
            m = _mm256_max_ps(_mm256_and_ps(v[i], absMask), m);  // a NaN operand leaves m
        }
        // Reduces eight lanes to one maximum in three steps: 8 to 4, 4 to 2, 2 to 1.
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
        float a = _mm_cvtss_f32(h);
        float d = a * kInv127;
        float inv = d == 0.0f ? 0.0f : 127.0f / a;
        dst[b].d = qwen_f32_to_f16(d);
        __m256 vi = _mm256_set1_ps(inv);
        __m256i q[4];
        for (int i = 0; i < 4; ++i) {
            __m256 r = _mm256_round_ps(_mm256_mul_ps(v[i], vi), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // Again the constant stands second, so a NaN lane takes -128. Clamping before the
            // integer conversion also keeps huge values from becoming the conversion's overflow
            // result.
            r = _mm256_max_ps(r, _mm256_set1_ps(-128.0f));  // NaN becomes -128 as in the scalar form
            r = _mm256_min_ps(r, _mm256_set1_ps(127.0f));
            q[i] = _mm256_cvtps_epi32(r);
        }
        // Pack 32 int32 to 32 int8 in element order.
        __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
        // The pack instructions work inside each 128-bit half, so after both packs the 4-byte
        // pieces stand in the order 0, 2, 4, 6, 1, 3, 5, 7. The permutation below puts them back
        // in sequence.
        __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
        __m256i p = _mm256_packs_epi16(p01, p23);
        p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256((__m256i*)dst[b].qs, p);
    }
}

/* ---------------- block dots over the packed layout ---------------- */

// The activation of one block expanded for the fast paths: |a| in the packed weights' piece
// order, the signs of a, and the scale. The weights take the signs (w -> -w where a < 0), so |a|
// is the unsigned operand; that needs every weight above -128, which registration checks.
struct alignas(64) ActWide {
    // The dot functions read these arrays with aligned loads, which the struct's 64-byte alignment
    // and the 64-byte aligned scratch allocation make valid.
    uint8_t ulo[64];  // |a| of values 0..7 four times, then 8..15 four times
    uint8_t uhi[64];  // the same for 16..23 and 24..31
    int8_t slo[64];   // a itself in the same order (its signs, for vpsignb)
    int8_t shi[64];
    // Bit i belongs to byte i of the matching 64-byte array, so a mask can be used directly as the
    // AVX-512 byte mask over the packed weights. mlo goes with slo and mhi with shi.
    uint64_t mlo, mhi;  // bit set where a < 0
    float d;
};

// Task record of one product.
struct Product {
    // Task ranges do not overlap and group g writes y[4g] to y[4g+3], so threads share this output
    // without locking.
    float* y;
    const uint8_t* packed;
    const q8_0_block* act;
    const ActWide* wide;  // null: the per-group paths expand the activation themselves
    int groups;
    // Blocks per row, k / 32. One group therefore takes nb packed blocks, and group g starts at g
    // * nb blocks.
    int nb;
    // Read once per product, so every share of the product runs the same kernel family.
    int isa;
};

// Runs once per product, so the kernels need not rearrange the activation again for each group of
// rows. Each 8-value piece is repeated four times because a packed block holds the matching 8
// weights of four rows side by side.
void expandActivation(ActWide* out, const q8_0_block* act, int nb) {
    for (int b = 0; b < nb; ++b) {
        ActWide& w = out[b];
        w.mlo = w.mhi = 0;
        for (int half = 0; half < 2; ++half)
            for (int piece = 0; piece < 2; ++piece)
                for (int copy = 0; copy < 4; ++copy)
                    for (int i = 0; i < 8; ++i) {
                        // Value 17 has half 1, piece 0, i 1, so it lands at bytes 1, 9, 17 and 25
                        // of the upper arrays. Value 9 has half 0, piece 1, i 1 and lands at 33,
                        // 41, 49 and 57 of the lower ones.
                        int src = 16 * half + 8 * piece + i;
                        int dst = 32 * piece + 8 * copy + i;
                        // The negation below is done in int, so -128 becomes 128, which still fits
                        // the unsigned byte.
                        int8_t a = act[b].qs[src];
                        (half ? w.shi : w.slo)[dst] = a;
                        (half ? w.uhi : w.ulo)[dst] = (uint8_t)(a < 0 ? -a : a);
                        if (a < 0) (half ? w.mhi : w.mlo) |= 1ull << dst;
                    }
        w.d = f16(act[b].d);
    }
}

// Plain form of the block dot and the clearest statement of the layout. A packed block is 136
// bytes: four half-precision scales in 8 bytes, then four 32-byte pieces, each with 8 consecutive
// weights of row 0, row 1, row 2 and row 3.
void groupsScalar(const Product& p, int g0, int g1) {
    for (int g = g0; g < g1; ++g) {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const uint8_t* blk = p.packed + (size_t)g * p.nb * QWEN_Q8R_BLOCK_BYTES;
        for (int b = 0; b < p.nb; ++b, blk += QWEN_Q8R_BLOCK_BYTES) {
            const q8_0_block& a = p.act[b];
            float da = f16(a.d);
            for (int j = 0; j < 4; ++j) {
                uint16_t dw;
                memcpy(&dw, blk + 2 * j, 2);
                int32_t dot = 0;
                for (int kk = 0; kk < 4; ++kk) {
                    // Piece 1 of row 2 starts at 8 + 32 + 16 = byte 56 and holds that row's
                    // weights 8 to 15.
                    const int8_t* w = (const int8_t*)(blk + 8 + 32 * kk + 8 * j);
                    for (int i = 0; i < 8; ++i) dot += (int32_t)w[i] * (int32_t)a.qs[8 * kk + i];
                }
                // The integer dot is at most 32 * 128 * 128 = 524288 in magnitude, so its
                // conversion to float is exact. The vector paths multiply the two scales first and
                // then fuse the addition in the same block order; changing that order here would
                // change the last bits of the result.
                sum[j] = fmaf((float)dot, f16(dw) * da, sum[j]);
            }
        }
        for (int j = 0; j < 4; ++j) p.y[4 * g + j] = sum[j];
    }
}

// Lanes 2j and 2j+1 of `acc` hold row j's partial sums; answers the four row sums.
AVX2 inline __m128i rowSums(__m256i acc) {
    __m256i h = _mm256_hadd_epi32(acc, acc);  // [r0 r1 r0 r1 | r2 r3 r2 r3]
    // Control 0x08 selects quadwords 0 and 2, which are r0 r1 and r2 r3, and so drops the
    // duplicates that hadd left in each half.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(h, 0x08));
}

AVX2 inline void finishBlock(__m128i dots, const uint8_t* blk, float da, __m128* sum) {
    // Converts the four row scales at the head of the block in one step, so lane j pairs with row
    // j's dot.
    __m128 dw = _mm_cvtph_ps(_mm_loadl_epi64((const __m128i*)blk));
    __m128 scale = _mm_mul_ps(dw, _mm_set1_ps(da));
    *sum = _mm_fmadd_ps(_mm_cvtepi32_ps(dots), scale, *sum);
}

// One group of four rows at a time, straight from the quantised activation. This path also serves
// matrices with a weight of -128 and the odd group that a pair loop leaves over.
AVX2 void groupsAvx2(const Product& p, int g0, int g1) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (int g = g0; g < g1; ++g) {
        __m128 sum = _mm_setzero_ps();
        const uint8_t* blk = p.packed + (size_t)g * p.nb * QWEN_Q8R_BLOCK_BYTES;
        for (int b = 0; b < p.nb; ++b, blk += QWEN_Q8R_BLOCK_BYTES) {
            const q8_0_block& a = p.act[b];
            __m256i acc = _mm256_setzero_si256();
            for (int kk = 0; kk < 4; ++kk) {
                int64_t piece;
                memcpy(&piece, a.qs + 8 * kk, 8);
                // Copies the same 8 activation bytes into all four quadwords, one for each row's 8
                // weights in this piece.
                __m256i av = _mm256_set1_epi64x(piece);
                __m256i wv = _mm256_loadu_si256((const __m256i*)(blk + 8 + 32 * kk));
                // maddubs wants an unsigned and a signed operand, so the weight's sign is moved to
                // the activation: |w| * sign(a, w) equals w * a. A weight of -128 becomes 128 when
                // read as unsigned. With activations from -127 to 127, a pair sums to at most 2 *
                // 128 * 127 = 32512, below the 16-bit saturation limit of 32767.
                __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(av, wv));
                // Multiplying by ones adds neighbouring 16-bit sums into 32-bit lanes, which
                // leaves two lanes per row, as rowSums expects.
                acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p16, ones));
            }
            finishBlock(rowSums(acc), blk, f16(a.d), &sum);
        }
        _mm_storeu_ps(p.y + 4 * g, sum);
    }
}

// The activation block as two 512-bit vectors: values 0..7 in the lower four quadwords and
// 8..15 in the upper four, then 16..23 and 24..31.
AVX512 inline void actPair(const q8_0_block& a, __m512i* lo, __m512i* hi) {
    // The cast leaves the upper 256 bits undefined. The permutations below use quadword indices 0
    // to 3 alone, so those bits are not read.
    __m512i v = _mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)a.qs));
    *lo = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 0, 0, 0, 1, 1, 1, 1), v);
    *hi = _mm512_permutexvar_epi64(_mm512_setr_epi64(2, 2, 2, 2, 3, 3, 3, 3), v);
}

AVX512 inline __m256i fold512(__m512i acc) {
    // The lower half holds pieces 0 and 2 and the upper half pieces 1 and 3, with row j in the
    // same lanes of both, so adding the halves completes each row's partial sums.
    return _mm256_add_epi32(_mm512_castsi512_si256(acc), _mm512_extracti64x4_epi64(acc, 1));
}

// Does the work of groupsAvx2 with two 64-byte loads per block: bytes 8 to 71 hold pieces 0 and 1,
// bytes 72 to 135 pieces 2 and 3.
AVX512 void groupsAvx512(const Product& p, int g0, int g1) {
    const __m512i ones = _mm512_set1_epi16(1);
    for (int g = g0; g < g1; ++g) {
        __m128 sum = _mm_setzero_ps();
        const uint8_t* blk = p.packed + (size_t)g * p.nb * QWEN_Q8R_BLOCK_BYTES;
        for (int b = 0; b < p.nb; ++b, blk += QWEN_Q8R_BLOCK_BYTES) {
            const q8_0_block& a = p.act[b];
            __m512i alo, ahi;
            actPair(a, &alo, &ahi);
            __m512i w0 = _mm512_loadu_si512(blk + 8);
            __m512i w1 = _mm512_loadu_si512(blk + 72);
            // AVX-512 has no byte sign instruction, so the activation is negated under a mask of
            // the negative weights. A zero weight needs no special case, since its absolute value
            // already makes the product zero.
            __m512i s0 = _mm512_mask_sub_epi8(alo, _mm512_movepi8_mask(w0), _mm512_setzero_si512(), alo);
            __m512i s1 = _mm512_mask_sub_epi8(ahi, _mm512_movepi8_mask(w1), _mm512_setzero_si512(), ahi);
            __m512i acc = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_abs_epi8(w0), s0), ones),
                                           _mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_abs_epi8(w1), s1), ones));
            finishBlock(rowSums(fold512(acc)), blk, f16(a.d), &sum);
        }
        _mm_storeu_ps(p.y + 4 * g, sum);
    }
}

// VNNI: unsigned |w| times sign(a, w), four products per int32 lane.
VNNI void groupsVnni(const Product& p, int g0, int g1) {
    for (int g = g0; g < g1; ++g) {
        __m128 sum = _mm_setzero_ps();
        const uint8_t* blk = p.packed + (size_t)g * p.nb * QWEN_Q8R_BLOCK_BYTES;
        for (int b = 0; b < p.nb; ++b, blk += QWEN_Q8R_BLOCK_BYTES) {
            const q8_0_block& a = p.act[b];
            __m512i alo, ahi;
            actPair(a, &alo, &ahi);
            __m512i w0 = _mm512_loadu_si512(blk + 8);
            __m512i w1 = _mm512_loadu_si512(blk + 72);
            __m512i s0 = _mm512_mask_sub_epi8(alo, _mm512_movepi8_mask(w0), _mm512_setzero_si512(), alo);
            __m512i s1 = _mm512_mask_sub_epi8(ahi, _mm512_movepi8_mask(w1), _mm512_setzero_si512(), ahi);
            // dpbusd adds four byte products straight into a 32-bit lane. It needs no 16-bit step
            // that could saturate and replaces the maddubs and madd pair of the AVX-512 form.
            __m512i acc = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(w0), s0);
            acc = _mm512_dpbusd_epi32(acc, _mm512_abs_epi8(w1), s1);
            finishBlock(rowSums(fold512(acc)), blk, f16(a.d), &sum);
        }
        _mm_storeu_ps(p.y + 4 * g, sum);
    }
}

// Two groups (eight rows) at a time: the lanes of both groups' row sums are paired by one hadd
// into [A0 A1 B0 B1 | A2 A3 B2 B3] and scaled by the matching half-precision scales.
AVX2 inline void finishPair(__m256i fa, __m256i fb, const uint8_t* blkA, const uint8_t* blkB, float da,
                            __m256* sum) {
    // One hadd serves both groups here, where rowSums would need a hadd and a permutation for
    // each.
    __m256i dots = _mm256_hadd_epi32(fa, fb);
    // Interleaves the scales as 32-bit pairs, giving A0 A1 B0 B1 A2 A3 B2 B3, the same lane order
    // as the dots.
    __m128i halves = _mm_unpacklo_epi32(_mm_loadl_epi64((const __m128i*)blkA), _mm_loadl_epi64((const __m128i*)blkB));
    __m256 scale = _mm256_mul_ps(_mm256_cvtph_ps(halves), _mm256_set1_ps(da));
    *sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots), scale, *sum);
}

AVX2 inline void storePair(float* y, __m256 sum) {
    // The running sum stays in the interleaved order for the whole row and is put right once here,
    // so y receives A0 to A3 and then B0 to B3.
    _mm256_storeu_ps(y, _mm256_permutevar8x32_ps(sum, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)));
}

// Here the signs go the other way than in groupsAvx2: |a| is the unsigned operand and the weights
// are negated where a is negative. The result has two lanes per row, not yet added together.
AVX2 inline __m256i dotAvx2Wide(const uint8_t* blk, const ActWide& a) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (int kk = 0; kk < 4; ++kk) {
        // Piece kk sits in the lower arrays for 0 and 1 and in the upper ones for 2 and 3. Piece
        // 3, values 24 to 31, is read at uhi + 32.
        const uint8_t* u = (kk < 2 ? a.ulo : a.uhi) + 32 * (kk & 1);
        const int8_t* sg = (kk < 2 ? a.slo : a.shi) + 32 * (kk & 1);
        __m256i w = _mm256_loadu_si256((const __m256i*)(blk + 8 + 32 * kk));
        // Negating -128 in a signed byte gives -128 again, a wrong product, so matrices with such
        // a weight must not come here. With weights from -127 to 127 and |a| up to 128, a pair
        // sums to at most 2 * 128 * 127 = 32512 and does not saturate.
        __m256i sw = _mm256_sign_epi8(w, _mm256_load_si256((const __m256i*)sg));
        __m256i p16 = _mm256_maddubs_epi16(_mm256_load_si256((const __m256i*)u), sw);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p16, ones));
    }
    return acc;
}

// Needs p.wide to be set. Works on two neighbouring groups at once, so each expanded activation
// block is used for eight rows. For the range 3 to 8 it handles groups 3 and 4, then 5 and 6, and
// leaves 7 to the single-group kernel.
AVX2 void pairsAvx2(const Product& p, int g0, int g1) {
    const size_t stride = (size_t)p.nb * QWEN_Q8R_BLOCK_BYTES;
    int g = g0;
    for (; g + 2 <= g1; g += 2) {
        __m256 sum = _mm256_setzero_ps();
        const uint8_t* a = p.packed + (size_t)g * stride;
        // Groups lie back to back, so the second group's block b is exactly one stride after the
        // first group's block b.
        const uint8_t* b = a + stride;
        for (int blk = 0; blk < p.nb; ++blk, a += QWEN_Q8R_BLOCK_BYTES, b += QWEN_Q8R_BLOCK_BYTES) {
            const ActWide& w = p.wide[blk];
            finishPair(dotAvx2Wide(a, w), dotAvx2Wide(b, w), a, b, w.d, &sum);
        }
        storePair(p.y + 4 * g, sum);
    }
    // The leftover group reads p.act instead of p.wide, so both must describe the same quantised
    // activation.
    if (g < g1) groupsAvx2(p, g, g1);
}

template <bool Vnni>
AVX512 inline __m256i dot512Wide(const uint8_t* blk, const ActWide& a);

template <>
AVX512 inline __m256i dot512Wide<false>(const uint8_t* blk, const ActWide& a) {
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i w0 = _mm512_loadu_si512(blk + 8), w1 = _mm512_loadu_si512(blk + 72);
    // The precomputed sign masks negate the weights where the activation is negative, so no sign
    // has to be derived per block, as groupsAvx512 must do.
    __m512i s0 = _mm512_mask_sub_epi8(w0, (__mmask64)a.mlo, _mm512_setzero_si512(), w0);
    __m512i s1 = _mm512_mask_sub_epi8(w1, (__mmask64)a.mhi, _mm512_setzero_si512(), w1);
    __m512i acc = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_load_si512(a.ulo), s0), ones),
                                   _mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_load_si512(a.uhi), s1), ones));
    return fold512(acc);
}

// Same sign handling as the AVX-512 form, with dpbusd doing the multiplication and the widening.
// It returns the folded 256-bit layout that finishPair takes.
VNNI inline __m256i dotVnniWide(const uint8_t* blk, const ActWide& a) {
    __m512i w0 = _mm512_loadu_si512(blk + 8), w1 = _mm512_loadu_si512(blk + 72);
    __m512i s0 = _mm512_mask_sub_epi8(w0, (__mmask64)a.mlo, _mm512_setzero_si512(), w0);
    __m512i s1 = _mm512_mask_sub_epi8(w1, (__mmask64)a.mhi, _mm512_setzero_si512(), w1);
    __m512i acc = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_load_si512(a.ulo), s0);
    acc = _mm512_dpbusd_epi32(acc, _mm512_load_si512(a.uhi), s1);
    return fold512(acc);
}

// Same pairing as pairsAvx2 with 64-byte weight loads; an odd last group goes to groupsAvx512.
AVX512 void pairsAvx512(const Product& p, int g0, int g1) {
    const size_t stride = (size_t)p.nb * QWEN_Q8R_BLOCK_BYTES;
    int g = g0;
    for (; g + 2 <= g1; g += 2) {
        __m256 sum = _mm256_setzero_ps();
        const uint8_t* a = p.packed + (size_t)g * stride;
        const uint8_t* b = a + stride;
        for (int blk = 0; blk < p.nb; ++blk, a += QWEN_Q8R_BLOCK_BYTES, b += QWEN_Q8R_BLOCK_BYTES) {
            const ActWide& w = p.wide[blk];
            finishPair(dot512Wide<false>(a, w), dot512Wide<false>(b, w), a, b, w.d, &sum);
        }
        storePair(p.y + 4 * g, sum);
    }
    if (g < g1) groupsAvx512(p, g, g1);
}

// Same pairing with the VNNI dot; an odd last group goes to groupsVnni.
VNNI void pairsVnni(const Product& p, int g0, int g1) {
    const size_t stride = (size_t)p.nb * QWEN_Q8R_BLOCK_BYTES;
    int g = g0;
    for (; g + 2 <= g1; g += 2) {
        __m256 sum = _mm256_setzero_ps();
        const uint8_t* a = p.packed + (size_t)g * stride;
        const uint8_t* b = a + stride;
        for (int blk = 0; blk < p.nb; ++blk, a += QWEN_Q8R_BLOCK_BYTES, b += QWEN_Q8R_BLOCK_BYTES) {
            const ActWide& w = p.wide[blk];
            finishPair(dotVnniWide(a, w), dotVnniWide(b, w), a, b, w.d, &sum);
        }
        storePair(p.y + 4 * g, sum);
    }
    if (g < g1) groupsVnni(p, g, g1);
}

void runGroups(const Product& p, int g0, int g1) {
    // The tests run from the highest level down and rely on the QWEN_ISA_ constants growing with
    // capability. A null p.wide, as for a matrix with a -128 weight or after a failed scratch
    // allocation, selects the per-group kernels of the same level.
    if (p.wide != nullptr && p.isa >= QWEN_ISA_AVX512_VNNI) pairsVnni(p, g0, g1);
    else if (p.wide != nullptr && p.isa >= QWEN_ISA_AVX512) pairsAvx512(p, g0, g1);
    else if (p.wide != nullptr && p.isa >= QWEN_ISA_AVX2) pairsAvx2(p, g0, g1);
    else if (p.isa >= QWEN_ISA_AVX512_VNNI) groupsVnni(p, g0, g1);
    else if (p.isa >= QWEN_ISA_AVX512) groupsAvx512(p, g0, g1);
    else if (p.isa >= QWEN_ISA_AVX2) groupsAvx2(p, g0, g1);
    else groupsScalar(p, g0, g1);
}

}  // namespace

extern "C" {

// One thread's contiguous share of the row groups.
void q8r_task(uint64_t index, uint64_t count, void* context) {
    const Product& p = *(const Product*)context;
    uint64_t g = (uint64_t)p.groups;
    // Integer division gives shares that meet exactly and differ by at most one group. With 10
    // groups and 4 tasks they are 0-2, 2-5, 5-7 and 7-10, upper ends excluded.
    runGroups(p, (int)(index * g / count), (int)((index + 1) * g / count));
}

// Asks what the processor can do, not which level is active, so lowering the active level does not
// switch the repacked path off.
int qwen_q8r_supported(void) { return qwen_isa_detected() >= QWEN_ISA_AVX2 ? 1 : 0; }

int qwen_q8r_enabled(void) {
    int v = g_enabled.load(std::memory_order_relaxed);
    if (v < 0) {
        // Decided on first use and then cached: the environment variable is not looked at again
        // until qwen_q8r_reset_switches puts -1 back.
        v = (qwen_q8r_supported() && !envOne("QWEN_NO_Q8REPACK")) ? 1 : 0;
        g_enabled.store(v, std::memory_order_relaxed);
    }
    return v;
}

// Makes the next use read both environment variables again. Matrices already registered stay
// registered.
void qwen_q8r_reset_switches(void) {
    g_enabled.store(-1);
    g_scalar_act.store(-1);
}

uint64_t qwen_q8r_packed_bytes(int n, int k) {
    // Zero means that the shape cannot be packed: rows must be a multiple of 4 and columns of 32.
    // A 1024 x 1024 matrix gives 256 * 32 * 136 = 1114112 bytes, the same as its source.
    if (n <= 0 || k <= 0 || n % 4 != 0 || k % 32 != 0) return 0;
    return (uint64_t)(n / 4) * (uint64_t)(k / 32) * QWEN_Q8R_BLOCK_BYTES;
}

int qwen_q8r_repack(void* packed, const void* q8_0, int n, int k) {
    if (packed == nullptr || q8_0 == nullptr || n % 4 != 0 || k % 32 != 0) return 0;
    // An empty matrix counts as success with nothing written, whereas qwen_q8r_packed_bytes
    // answers 0 for it.
    if (n < 1 || k < 32) return 1;
    const int nb = k / 32;
    const q8_0_block* src = (const q8_0_block*)q8_0;
    uint8_t* out = (uint8_t*)packed;
    for (int g = 0; g < n / 4; ++g)
        for (int b = 0; b < nb; ++b, out += QWEN_Q8R_BLOCK_BYTES)
            for (int j = 0; j < 4; ++j) {
                // The source is stored row by row, so row 4g + j keeps its block b at (4g + j) *
                // nb + b. For g = 1, j = 1 that is block b of row 5.
                const q8_0_block& s = src[(size_t)(4 * g + j) * nb + b];
                memcpy(out + 2 * j, &s.d, 2);
                // Deals the row's 32 weights out in pieces of 8, each to the row's place in one of
                // the four 32-byte groups. Bytes are moved unchanged, so the packing loses
                // nothing.
                for (int kk = 0; kk < 4; ++kk) memcpy(out + 8 + 32 * kk + 8 * j, s.qs + 8 * kk, 8);
            }
    return 1;
}

// Exact inverse of qwen_q8r_repack with the same shape rules; the self-test uses it to prove that
// a round trip restores every byte.
int qwen_q8r_derepack(void* q8_0, const void* packed, int n, int k) {
    if (packed == nullptr || q8_0 == nullptr || n % 4 != 0 || k % 32 != 0) return 0;
    if (n < 1 || k < 32) return 1;
    const int nb = k / 32;
    q8_0_block* dst = (q8_0_block*)q8_0;
    const uint8_t* in = (const uint8_t*)packed;
    for (int g = 0; g < n / 4; ++g)
        for (int b = 0; b < nb; ++b, in += QWEN_Q8R_BLOCK_BYTES)
            for (int j = 0; j < 4; ++j) {
                q8_0_block& d = dst[(size_t)(4 * g + j) * nb + b];
                memcpy(&d.d, in + 2 * j, 2);
                for (int kk = 0; kk < 4; ++kk) memcpy(d.qs + 8 * kk, in + 8 + 32 * kk + 8 * j, 8);
            }
    return 1;
}

int qwen_q8r_register(const void* key, const void* data, int n, int k) {
    if (data == nullptr || key == nullptr || !qwen_q8r_enabled() || n <= 0 || k <= 0 || n % 4 != 0 || k % 32 != 0)
        return 0;
    // The packed copy is built before the lock is taken, so other registrations do not wait for
    // the copying. The source data is read during this call and its pointer is not kept.
    uint64_t size = qwen_q8r_packed_bytes(n, k);
    if (size == 0) return 0;
    uint64_t source = (uint64_t)n * (uint64_t)(k / 32) * 34;
    if (size != source) {
        fprintf(stderr, "Q8repack: packed %zu != source %zu bytes - refusing\n", (size_t)size, (size_t)source);
        return 0;
    }
    // aligned_alloc requires a size that is a multiple of the alignment, hence the rounding: 136
    // bytes become 192. The statistics count the unrounded size.
    uint8_t* packed = (uint8_t*)aligned_alloc(64, (size_t)((size + 63) / 64 * 64));
    if (packed == nullptr) return 0;
    if (!qwen_q8r_repack(packed, data, n, k)) {
        free(packed);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // A key names one matrix: registering it again replaces the copy made for an earlier matrix
    // that lived at the same address.
    retireLocked(key);
    int32_t count = g_count.load(std::memory_order_relaxed);
    Entry* entries = g_entries.load(std::memory_order_relaxed);
    if (count >= g_capacity) {
        // Capacity starts at 256 entries and doubles. Retired slots are not reused, so repeated
        // registration also uses up capacity.
        int32_t cap = g_capacity == 0 ? 256 : g_capacity * 2;
        Entry* grown = (Entry*)malloc(sizeof(Entry) * (size_t)cap);
        if (grown == nullptr) {
            // At this point an earlier copy under the same key is already retired, so after this
            // failure the key is not served at all.
            free(packed);
            return 0;
        }
        if (count > 0) memcpy(grown, entries, sizeof(Entry) * (size_t)count);
        g_entries.store(grown, std::memory_order_release);  // the old array stays valid for readers
        g_capacity = cap;
        entries = grown;
    }
    int32_t hasM128 = 0;
    const q8_0_block* src = (const q8_0_block*)data;
    // One -128 settles the question, so the outer condition ends the scan as soon as the flag is
    // set.
    for (size_t b = 0; b < (size_t)n * (size_t)(k / 32) && !hasM128; ++b)
        for (int i = 0; i < 32; ++i)
            if (src[b].qs[i] == -128) {
                hasM128 = 1;
                break;
            }
    // The entry must be complete before the count is raised below. The release store there is what
    // makes its fields visible to lookups that take no lock.
    entries[count] = Entry{key, packed, n, k, size, hasM128};
    g_count.store(count + 1, std::memory_order_release);
    g_total_bytes += size;
    ++g_live;
    return 1;
}

// Answers 1 when something was registered under the key and 0 otherwise. It must be called before
// the key's memory is released or reused for another matrix, or a lookup by that address could
// find the old copy.
int qwen_q8r_unregister(const void* key) {
    if (key == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return retireLocked(key) > 0 ? 1 : 0;
}

// Either output may be null. Both figures cover live entries, so retired copies no longer count.
void qwen_q8r_stats(int32_t* count, uint64_t* bytes) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (count) *count = g_live;
    if (bytes) *bytes = g_total_bytes;
}

void q8r_quant_act_scalar(q8_0_block* dst, const float* x, int k) {
    for (int b = 0; b < k / 32; ++b) {
        const float* xb = x + (size_t)b * 32;
        float a = 0.0f;
        for (int i = 0; i < 32; ++i) {
            float v = fabsf(xb[i]);
            if (v > a) a = v;  // a NaN never raises the maximum
        }
        // A block whose largest magnitude is 2.54 gets the scale 2.54 / 127 = 0.02 and the factor
        // 127 / 2.54 = 50, so a value of 1.0 is stored as 50 and reads back as 1.0.
        float d = a * kInv127;
        // An all-zero block takes the factor 0. Without this case the factor would be infinite,
        // and 0 times infinity is NaN, which would be stored as -128.
        float inv = d == 0.0f ? 0.0f : 127.0f / a;
        dst[b].d = qwen_f32_to_f16(d);
        for (int i = 0; i < 32; ++i) dst[b].qs[i] = quantValue(xb[i] * inv);
    }
}

void q8r_quant_act_avx2(q8_0_block* dst, const float* x, int k) {
    // Tests the detected level rather than the active one, so the self-test and the benchmark
    // reach the vector form even when the active level has been lowered.
    if (qwen_isa_detected() >= QWEN_ISA_AVX2) quantActAvx2(dst, x, k);
    else q8r_quant_act_scalar(dst, x, k);
}

void q8r_quant_act(q8_0_block* dst, const float* x, int k) {
    int scalar = g_scalar_act.load(std::memory_order_relaxed);
    if (scalar < 0) {
        scalar = envOne("QWEN_Q8_SCALAR_ACT") ? 1 : 0;
        g_scalar_act.store(scalar, std::memory_order_relaxed);
    }
    // Products follow the active level here, and QWEN_Q8_SCALAR_ACT can force the scalar form.
    // Either choice should give the same bytes.
    if (scalar || qwen_isa_active() < QWEN_ISA_AVX2) q8r_quant_act_scalar(dst, x, k);
    else quantActAvx2(dst, x, k);
}

int qwen_q8r_matmul(float* y, const void* key, const float* x, int n, int k, int b) {
    // A return of 0 means not served, and on each such path y is still untouched, so the caller
    // can hand the product to another kernel.
    if (b < 1 || !qwen_q8r_enabled()) return 0;
    const Entry* e = findEntry(key);
    // The shape is compared as well as the key, so a copy made for other dimensions is refused
    // rather than read with the wrong stride.
    if (e == nullptr || e->n != n || e->k != k) return 0;
    if (!qwen_q8r_supported() || b > 1) return 0;
    const int nb = k / 32;
    size_t need = (size_t)nb;
    if (g_q8r_act_cap < need) {
        size_t bytes = (need * sizeof(q8_0_block) + 63) / 64 * 64;
        q8_0_block* grown = (q8_0_block*)aligned_alloc(64, bytes);
        if (grown == nullptr) return 0;
        // The old scratch is released only once the new one exists, and its contents are not
        // copied because the quantiser below rewrites the blocks in use.
        free(g_q8r_act);
        g_q8r_act = grown;
        g_q8r_act_cap = need;
    }
    q8r_quant_act(g_q8r_act, x, k);
    // This record lives on the stack and points at this thread's scratch, so qwen_parallel must
    // not return before every share is finished.
    Product p{y, e->packed, g_q8r_act, nullptr, n / 4, nb, qwen_isa_active()};
    if (p.isa >= QWEN_ISA_AVX2 && !e->has_m128 && nb >= 1) {
        if (g_q8r_wide_cap < (size_t)nb) {
            // ActWide is aligned to 64, so its size is a multiple of 64 and the byte count meets
            // aligned_alloc's rule without rounding.
            void* grown = aligned_alloc(64, sizeof(ActWide) * (size_t)nb);
            // Failure here is not an error: p.wide stays null and runGroups takes the per-group
            // kernels, which need no expanded activation.
            if (grown != nullptr) {
                free(g_q8r_wide);
                g_q8r_wide = grown;
                g_q8r_wide_cap = (size_t)nb;
            }
        }
        if (g_q8r_wide_cap >= (size_t)nb) {
            expandActivation((ActWide*)g_q8r_wide, g_q8r_act, nb);
            p.wide = (const ActWide*)g_q8r_wide;
        }
    }
    if (nb < 1) {
        for (int i = 0; i < n; ++i) y[i] = 0.0f;
        t_last_tasks = 1;
        return 1;
    }
    int t = qwen_get_threads();
    if (t < 1) t = 1;
    // Splits only when each thread gets at least 16 rows, which is four groups. With 8 threads
    // that needs 128 rows; smaller products run whole on the calling thread.
    if (t >= 2 && n >= 16 * t) {
        qwen_parallel((uint64_t)t, q8r_task, &p);
        t_last_tasks = t;
    } else {
        q8r_task(0, 1, &p);
        t_last_tasks = 1;
    }
    return 1;
}

// Reports how many shares this thread's latest served product was split into, 1 when it ran
// undivided; a refused product leaves the value as it was.
int qwen_q8r_last_tasks(void) { return t_last_tasks; }

/* ---------------- micro-benchmark ---------------- */

namespace {

double nowUs() {
    // A monotonic clock, so a change of the system time cannot distort a measured interval.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec * 1e-3;
}

struct BenchShape {
    const char* name;
    int rows, cols;
};

// One layer of the Talker and of the Code Predictor (hidden 1024, 16 query and 8 key/value heads
// of 128, intermediate 3072).
const BenchShape kBenchShapes[] = {{"q_proj", 2048, 1024},   {"k_proj", 1024, 1024}, {"v_proj", 1024, 1024},
                                   {"o_proj", 1024, 2048},   {"gate", 3072, 1024},   {"up", 3072, 1024},
                                   {"down", 1024, 3072}};

}  // namespace

// Times each shape with the repacked kernel and with qwen_matvec_int8 on random data. Answers 0,
// or -1 when the kernels are off, memory for a shape runs out or a registration is declined. A
// declined shape is left out of the layer totals and the others still run.
int qwen_q8r_bench(FILE* stream, int iterations) {
    FILE* out = stream ? stream : stderr;
    if (iterations < 1) iterations = 1;
    if (!qwen_q8r_enabled()) {
        fputs("Q8_0 GEMV microbench: the repacked kernels are not enabled on this processor\n", out);
        return -1;
    }
    fprintf(out, "Q8_0 GEMV microbench (B=1), threads=%d\n", qwen_get_threads());
    fprintf(out, "  %-8s %11s %12s %12s %8s\n", "matrix", "shape", "q8r us", "int8 us", "speedup");
    // A fixed seed gives the same weights and inputs on each run. The generator drops its low 8
    // bits because they repeat with a short period.
    uint32_t seed = 0x9E3779B9u;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    double layerQ8 = 0, layerI8 = 0;
    int rc = 0;
    for (const BenchShape& s : kBenchShapes) {
        size_t n = (size_t)s.rows * s.cols;
        q8_0_block* q8 = (q8_0_block*)malloc(sizeof(q8_0_block) * (n / 32));
        int8_t* i8 = (int8_t*)malloc(n);
        float* scales = (float*)malloc(sizeof(float) * (size_t)s.rows);
        float* x = (float*)malloc(sizeof(float) * (size_t)s.cols);
        float* y = (float*)malloc(sizeof(float) * (size_t)s.rows);
        // The address serves as a unique key; the byte itself is not used.
        void* key = malloc(1);  // retired and freed after the timing
        if (!q8 || !i8 || !scales || !x || !y || !key) {
            free(q8), free(i8), free(scales), free(x), free(y), free(key);
            fputs("  out of memory\n", out);
            return -1;
        }
        for (size_t b = 0; b < n / 32; ++b) {
            q8[b].d = qwen_f32_to_f16(0.001f + (float)(next() % 1000) * 1e-5f);
            // 0 to 254 less 127 gives -127 to 127, so has_m128 stays 0 and the timing covers the
            // kernels with the expanded activation.
            for (int i = 0; i < 32; ++i) q8[b].qs[i] = (int8_t)((int)(next() % 255) - 127);
        }
        for (size_t i = 0; i < n; ++i) i8[i] = (int8_t)((int)(next() % 255) - 127);
        for (int r = 0; r < s.rows; ++r) scales[r] = 0.01f;
        for (int c = 0; c < s.cols; ++c) x[c] = (float)((int)(next() % 2001) - 1000) * 1e-3f;
        if (!qwen_q8r_register(key, q8, s.rows, s.cols)) {
            fprintf(out, "  %-8s registration declined\n", s.name);
            rc = -1;
        } else {
            qwen_q8r_matmul(y, key, x, s.rows, s.cols, 1);  // warm the scratch and caches
            double t0 = nowUs();
            for (int i = 0; i < iterations; ++i) qwen_q8r_matmul(y, key, x, s.rows, s.cols, 1);
            double q8us = (nowUs() - t0) / iterations;
            // One untimed call, matching the warm-up that the repacked kernel received.
            qwen_matvec_int8(y, i8, scales, x, s.rows, s.cols);
            t0 = nowUs();
            for (int i = 0; i < iterations; ++i) qwen_matvec_int8(y, i8, scales, x, s.rows, s.cols);
            double i8us = (nowUs() - t0) / iterations;
            layerQ8 += q8us;
            layerI8 += i8us;
            char shape[32];
            snprintf(shape, sizeof(shape), "%dx%d", s.rows, s.cols);
            fprintf(out, "  %-8s %11s %12.1f %12.1f %7.2fx\n", s.name, shape, q8us, i8us, q8us > 0 ? i8us / q8us : 0.0);
        }
        qwen_q8r_unregister(key);
        free(q8), free(i8), free(scales), free(x), free(y), free(key);
    }
    fprintf(out, "  one layer: q8r %.1f us, int8 %.1f us\n", layerQ8, layerI8);
    // 5 layers times 15 passes is 75 layer runs per frame; the factor 1e-3 turns microseconds into
    // milliseconds.
    fprintf(out, "  Code Predictor per frame (5 layers x 15 passes): q8r %.2f ms, int8 %.2f ms\n",
            layerQ8 * 75.0 * 1e-3, layerI8 * 75.0 * 1e-3);
    const int k = 3072;
    float* x = (float*)malloc(sizeof(float) * k);
    // 3072 columns, the widest input among the shapes above, make 96 blocks.
    q8_0_block* act = (q8_0_block*)malloc(sizeof(q8_0_block) * (k / 32));
    if (x && act) {
        for (int i = 0; i < k; ++i) x[i] = (float)((int)(next() % 2001) - 1000) * 1e-3f;
        double t0 = nowUs();
        for (int i = 0; i < iterations; ++i) q8r_quant_act_scalar(act, x, k);
        double scalarUs = (nowUs() - t0) / iterations;
        t0 = nowUs();
        for (int i = 0; i < iterations; ++i) q8r_quant_act_avx2(act, x, k);
        double simdUs = (nowUs() - t0) / iterations;
        fprintf(out, "  activation quantiser (%d values): scalar %.2f us, AVX2 %.2f us\n", k, scalarUs, simdUs);
    }
    free(x);
    free(act);
    fflush(out);
    return rc;
}

/* ---------------- self-test ---------------- */

namespace {

// Scalar reference straight from the Q8_0 source rows (no repack involved).
void referenceGemv(float* y, const q8_0_block* w, const q8_0_block* act, int n, int nb) {
    for (int r = 0; r < n; ++r) {
        float sum = 0.0f;
        for (int b = 0; b < nb; ++b) {
            const q8_0_block& wb = w[(size_t)r * nb + b];
            int32_t dot = 0;
            for (int i = 0; i < 32; ++i) dot += (int32_t)wb.qs[i] * (int32_t)act[b].qs[i];
            // Uses the same operations in the same order as the kernels: product of the scales
            // first, then one fused addition per block.
            sum = fmaf((float)dot, f16(wb.d) * f16(act[b].d), sum);
        }
        y[r] = sum;
    }
}

// Deterministic pseudo-random floats in [-2, 2) with an occasional larger value.
void fillVector(float* x, int k) {
    uint32_t s = 0x12345678u;
    for (int i = 0; i < k; ++i) {
        s = s * 1664525u + 1013904223u;
        // Takes 16 bits, so 0 gives -2.0 and 65535 gives just under 2.0.
        float v = (float)((s >> 8) & 0xFFFF) / 16384.0f - 2.0f;
        // The low byte of this generator passes through all 256 values before it repeats, so one
        // value in each run of 256 is enlarged, to at most 50 in magnitude. Its block then gets a
        // much coarser scale than its neighbours.
        if ((s & 0xFF) == 7) v *= 25.0f;
        x[i] = v;
    }
}

}  // namespace

int qwen_q8r_selftest(FILE* stream, const char* gguf_path, const char* tensor_name) {
    FILE* out = stream ? stream : stderr;
    const char* name = (tensor_name && tensor_name[0]) ? tensor_name : "blk.0.attn_q.weight";
    fputs("Q8repack self-test\n", out);
    fprintf(out, "  build %s, cpu %s, kernels use %s\n", TESSARIL_TTS_REVISION, qwen_isa_name(qwen_isa_detected()),
            qwen_isa_name(qwen_isa_active()));
    bool pass = true;
    // Prints the verdict and turns it into the return code, 0 for a pass and -1 for a failure. It
    // frees nothing, so each early exit closes the model file first.
    auto finish = [&](bool ok) {
        fprintf(out, "  => %s\n", ok ? "PASS" : "FAIL");
        fflush(out);
        return ok ? 0 : -1;
    };
    if (gguf_path == nullptr || gguf_path[0] == 0) {
        fputs("  no model file given\n", out);
        return finish(false);
    }
    tovin_gguf* g = nullptr;
    char msg[512] = {0};
    if (tovin_gguf_open(&g, gguf_path, msg, sizeof(msg)) != 0) {
        fprintf(out, "  cannot open the model file: %s\n", msg);
        return finish(false);
    }
    const tovin_gguf_tensor* t = tovin_gguf_find(g, name);
    // The upper limits keep both dimensions within int before the casts below. dims[0] is the row
    // length k and dims[1] the number of rows n.
    if (t == nullptr || t->type != kGgmlTypeQ8_0 || t->rank != 2 || t->dims[0] > 1048576 || t->dims[1] > 1048576) {
        fprintf(out, "  tensor %s: %s\n", name, t == nullptr ? "not found" : "not a Q8_0 matrix");
        tovin_gguf_close(g);
        return finish(false);
    }
    const int k = (int)t->dims[0], n = (int)t->dims[1];
    const q8_0_block* src = (const q8_0_block*)tovin_gguf_data(g, t);
    const int nb = k / 32;
    fprintf(out, "  tensor %s: %d x %d Q8_0, %llu bytes\n", name, n, k, (unsigned long long)t->nbytes);
    uint64_t packedBytes = qwen_q8r_packed_bytes(n, k);
    uint64_t sourceBytes = (uint64_t)n * (uint64_t)nb * 34;
    // Three sizes must agree: the packed form, the one computed from the shape, and the one the
    // file states. The last comparison ensures that the reads below stay within the tensor's
    // stated size.
    if (packedBytes == 0 || packedBytes != sourceBytes || sourceBytes != t->nbytes) {
        fprintf(out, "  packed size %llu != source size %llu (rows must be a multiple of 4)\n",
                (unsigned long long)packedBytes, (unsigned long long)sourceBytes);
        tovin_gguf_close(g);
        return finish(false);
    }
    fprintf(out, "  packed size equals source size: ok (%llu bytes)\n", (unsigned long long)packedBytes);

    uint8_t* packed = (uint8_t*)malloc((size_t)packedBytes);
    uint8_t* back = (uint8_t*)malloc((size_t)sourceBytes);
    float* x = (float*)malloc(sizeof(float) * (size_t)k);
    q8_0_block* a1 = (q8_0_block*)malloc(sizeof(q8_0_block) * (size_t)nb);
    q8_0_block* a2 = (q8_0_block*)malloc(sizeof(q8_0_block) * (size_t)nb);
    float* y = (float*)malloc(sizeof(float) * (size_t)n);
    float* ref = (float*)malloc(sizeof(float) * (size_t)n);
    if (!packed || !back || !x || !a1 || !a2 || !y || !ref) {
        fputs("  out of memory\n", out);
        pass = false;
    } else {
        qwen_q8r_repack(packed, src, n, k);
        qwen_q8r_derepack(back, packed, n, k);
        const uint8_t* s = (const uint8_t*)src;
        // Starting at sourceBytes, which is no valid index, lets that value mean that no
        // difference was found.
        uint64_t diff = sourceBytes;
        for (uint64_t i = 0; i < sourceBytes; ++i)
            if (back[i] != s[i]) {
                diff = i;
                break;
            }
        if (diff == sourceBytes) {
            fputs("  repack + de-repack bit-identical: ok\n", out);
        } else {
            // Dividing by 34 names the source block: a difference at byte 70 lies in block 2.
            fprintf(out, "  repack + de-repack differs at byte %llu (block %llu)\n", (unsigned long long)diff,
                    (unsigned long long)(diff / 34));
            pass = false;
        }

        fillVector(x, k);
        q8r_quant_act_scalar(a1, x, k);
        q8r_quant_act_avx2(a2, x, k);
        // A byte comparison is valid because the 34-byte block is filled completely by its 2-byte
        // scale and 32 values, with no padding between them.
        if (memcmp(a1, a2, sizeof(q8_0_block) * (size_t)nb) == 0) {
            fputs("  activation quantisers (AVX2, scalar) identical: ok\n", out);
        } else {
            fputs("  activation quantisers (AVX2, scalar) differ\n", out);
            pass = false;
        }

        // The reference works on the scalar quantiser's blocks, while the registered product
        // quantises x itself, so this check covers quantiser, packing and kernel together.
        referenceGemv(ref, src, a1, n, nb);
        // A key of its own, retired when the check is done.
        void* key = malloc(1);
        // Evaluated left to right, so the product is tried only after a successful registration,
        // and y is compared further down only when it was really written.
        int served = key != nullptr && qwen_q8r_register(key, src, n, k) && qwen_q8r_matmul(y, key, x, n, k, 1);
        if (key != nullptr) {
            qwen_q8r_unregister(key);
            free(key);
        }
        if (!served) {
            fputs("  registered GEMV: not served (repack path disabled or unsupported)\n", out);
            pass = false;
        } else {
            double worst = 0.0;
            int worstRow = 0;
            for (int r = 0; r < n; ++r) {
                // The added 1e-3 keeps a reference value near zero from turning a tiny absolute
                // difference into a huge relative one, and prevents division by zero.
                double e = fabs((double)y[r] - (double)ref[r]) / (fabs((double)ref[r]) + 1e-3);
                if (!(e <= worst)) {
                    worst = e;
                    worstRow = r;
                }
            }
            bool ok = worst <= 1e-5;
            fprintf(out, "  registered GEMV vs scalar reference (%s, %d threads): max rel err %.3g at row %d: %s\n",
                    qwen_isa_name(qwen_isa_active()), qwen_get_threads(), worst, worstRow, ok ? "ok" : "MISMATCH");
            pass = pass && ok;
        }
        fputs("  multi-column products (B > 1): skipped (served by the bf16 kernels)\n", out);
    }
    free(packed);
    free(back);
    free(x);
    free(a1);
    free(a2);
    free(y);
    free(ref);
    tovin_gguf_close(g);
    return finish(pass);
}

}  // extern "C"

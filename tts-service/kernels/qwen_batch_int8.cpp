// Integer matrix-matrix products of int8 weights for batched steps.
//
// A batched step multiplies one weight matrix by 2 to 16 activation columns. The float twin reads
// the weights once but spends one fused multiply-add per weight and position; B integer
// matrix-vector products are cheap per weight but read the weights B times. These kernels read
// each weight row once and run the exact int32 dot of every position against it:
//   - VNNI: the codes are biased to unsigned (code + 128) once per call, each 64-byte weight chunk
//     is multiplied into every position with one vpdpbusd, and 128 times the row sum (one more
//     vpdpbusd against ones) is taken off at the end;
//   - AVX2: the sign trick of the matrix-vector rows, |w| times sign(code, w), whose int16 pair
//     sums cannot saturate;
//   - scalar: the plain int32 loop, the oracle.
// Integer sums are exact, so every path, and the int8 matrix-vector product of each position,
// give the same bits.
#include "tts-service/kernels/qwen_batch_int8.h"

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include <immintrin.h>
#include <atomic>
#include <stdlib.h>
#include <string.h>

#define AVX2 __attribute__((target("avx2,fma,f16c")))
#define VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace {

constexpr int kMaxCols = 8192;
constexpr int kMaxN = 16;
constexpr int kGroup = 8;          // positions whose accumulators stay in registers together
constexpr int kAhead = 2;          // tiles ahead whose weight rows are fetched while one runs
constexpr int kParallelRows = 256;  // as the matrix-vector products: below this one thread runs

int g_no_sdot = -1;

bool noSdot() {
    if (g_no_sdot < 0) {
        const char* v = getenv("QWEN_NO_SDOT");
        g_no_sdot = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    return g_no_sdot == 1;
}

struct Scratch {
    float* column = nullptr;    // one activation column, contiguous
    int8_t* codes = nullptr;    // position-major codes, n x cols
    uint8_t* biased = nullptr;  // codes + 128, n x cols (VNNI)
    size_t cap = 0;             // cols x n the code buffers hold
    int capCols = 0;            // values the column holds
};
thread_local Scratch t_scratch;

bool reserve(Scratch& s, int cols, int n) {
    size_t need = (size_t)cols * (size_t)n;
    if (s.cap >= need && s.capCols >= cols && s.column != nullptr) return true;
    free(s.column);
    free(s.codes);
    free(s.biased);
    s = Scratch{};
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    if (posix_memalign(&a, 64, sizeof(float) * (size_t)cols) != 0) a = nullptr;
    if (posix_memalign(&b, 64, need + 64) != 0) b = nullptr;
    if (posix_memalign(&c, 64, need + 64) != 0) c = nullptr;
    if (a == nullptr || b == nullptr || c == nullptr) {
        free(a);
        free(b);
        free(c);
        return false;
    }
    s.column = (float*)a;
    s.codes = (int8_t*)b;
    s.biased = (uint8_t*)c;
    s.cap = need;
    s.capCols = cols;
    return true;
}

struct Job {
    float* yT;
    const int8_t* W;
    const float* scales;
    const int8_t* codes;
    const uint8_t* biased;
    const float* sx;
    int rows, cols, n;
    // Output of row r, position p: yT[r * rowStep + at[p]]. Position-major (r, p) by default.
    size_t rowStep;
    size_t at[64];  // up to the oracle's 64 positions
};

// Outputs laid out as yT[r * n + p].
void columnMajorOut(Job& j) {
    j.rowStep = (size_t)j.n;
    for (int p = 0; p < j.n && p < 64; ++p) j.at[p] = (size_t)p;
}

// Outputs laid out as rows of their slots: out[slots[p] * stride + r].
void slotRowsOut(Job& j, const int32_t* slots, int stride) {
    j.rowStep = 1;
    for (int p = 0; p < j.n; ++p) j.at[p] = (size_t)(slots ? slots[p] : p) * (size_t)stride;
}

inline void store(const Job& j, int r, int p, int32_t dot) {
    j.yT[(size_t)r * j.rowStep + j.at[p]] = (j.sx[p] * j.scales[r]) * (float)dot;
}

void sliceScalar(const Job& j, int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
        const int8_t* w = j.W + (size_t)r * j.cols;
        for (int p = 0; p < j.n; ++p) {
            const int8_t* a = j.codes + (size_t)p * j.cols;
            int32_t dot = 0;
            for (int k = 0; k < j.cols; ++k) dot += (int32_t)w[k] * (int32_t)a[k];
            store(j, r, p, dot);
        }
    }
}

/* ---- AVX2: |w| x sign(a, w), pairs into int16, then int32 ---- */

AVX2 inline int32_t hsum256(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

template <int NP>
AVX2 void groupAvx2(const Job& j, int r, int p0) {
    const int8_t* w = j.W + (size_t)r * j.cols;
    const int body = j.cols - j.cols % 32;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[NP];
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p) acc[p] = _mm256_setzero_si256();
    for (int k = 0; k < body; k += 32) {
        __m256i wv = _mm256_loadu_si256((const __m256i*)(w + k));
        __m256i aw = _mm256_sign_epi8(wv, wv);
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            __m256i av = _mm256_loadu_si256((const __m256i*)(j.codes + (size_t)(p0 + p) * j.cols + k));
            __m256i p16 = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(av, wv));
            acc[p] = _mm256_add_epi32(acc[p], _mm256_madd_epi16(p16, ones));
        }
    }
    for (int p = 0; p < NP; ++p) {
        int32_t dot = hsum256(acc[p]);
        const int8_t* a = j.codes + (size_t)(p0 + p) * j.cols;
        for (int k = body; k < j.cols; ++k) dot += (int32_t)w[k] * (int32_t)a[k];
        store(j, r, p0 + p, dot);
    }
}

AVX2 void sliceAvx2(const Job& j, int r0, int r1) {
    for (int r = r0; r < r1; ++r)
        for (int p0 = 0; p0 < j.n; p0 += kGroup) {
            switch (j.n - p0 >= kGroup ? kGroup : j.n - p0) {
            case 1: groupAvx2<1>(j, r, p0); break;
            case 2: groupAvx2<2>(j, r, p0); break;
            case 3: groupAvx2<3>(j, r, p0); break;
            case 4: groupAvx2<4>(j, r, p0); break;
            case 5: groupAvx2<5>(j, r, p0); break;
            case 6: groupAvx2<6>(j, r, p0); break;
            case 7: groupAvx2<7>(j, r, p0); break;
            default: groupAvx2<8>(j, r, p0); break;
            }
        }
}

/* ---- VNNI: (a + 128) x w with vpdpbusd, minus 128 x the row sum ---- */

// Sums the sixteen lanes of each of four vectors; lane i of the result is the sum of v[i].
VNNI inline __m128i hsum4x512(__m512i a, __m512i b, __m512i c, __m512i d) {
    // Halve twice in 512-bit registers, then finish the four in one 128-bit register.
    __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
    __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
    __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
    __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// acc += unsigned a x signed w, four byte pairs per lane, in place. Written out so the compiler keeps
// every accumulator of a tile in its own register rather than copying it around each step.
VNNI inline void dpbusd(__m512i& acc, __m512i a, __m512i w) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(w));
}

// A tile of NR rows x NP positions: every 64-byte weight chunk is loaded once into a register and
// multiplied into all NP positions, every activation chunk once into all NR rows. The row sums
// (for the +128 bias) are taken in the first position group only and handed to the later ones.
template <int NP, int NR, bool first>
VNNI void tileVnni(const Job& j, int r, int p0, int32_t* rowSum) {
    const int cols = j.cols;
    const int body = cols - cols % 64;
    const __m512i ones = _mm512_set1_epi8(1);
    const int8_t* w = j.W + (size_t)r * cols;
    const uint8_t* a = j.biased + (size_t)p0 * cols;
    __m512i acc[NR][NP];
    __m512i sum[NR];
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) {
        sum[i] = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) acc[i][p] = _mm512_setzero_si512();
    }
    for (int k = 0; k < body; k += 64) {
        __m512i wv[NR];
#pragma GCC unroll 8
        for (int i = 0; i < NR; ++i) {
            wv[i] = _mm512_loadu_si512(w + (size_t)i * cols + k);
            if constexpr (first) {
                dpbusd(sum[i], ones, wv[i]);
                // May point past the matrix on the last tiles: a prefetch never faults, and the
                // address is formed as an integer so no out-of-range pointer is made.
                _mm_prefetch((const char*)((uintptr_t)w + (uintptr_t)(i + kAhead * NR) * cols + k), _MM_HINT_T0);
            }
        }
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            __m512i av = _mm512_loadu_si512(a + (size_t)p * cols + k);
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) dpbusd(acc[i][p], av, wv[i]);
        }
    }
    if constexpr (first) {
        if constexpr (NR == 4) {
            _mm_storeu_si128((__m128i*)rowSum, hsum4x512(sum[0], sum[1], sum[2], sum[3]));
        } else {
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) rowSum[i] = _mm512_reduce_add_epi32(sum[i]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) {
        int32_t dots[NP + 3];
        int p = 0;
        if constexpr (NP >= 4) {
#pragma GCC unroll 4
            for (; p + 4 <= NP; p += 4)
                _mm_storeu_si128((__m128i*)(dots + p),
                                 hsum4x512(acc[i][p], acc[i][p + 1], acc[i][p + 2], acc[i][p + 3]));
        }
#pragma GCC unroll 4
        for (; p < NP; ++p) dots[p] = _mm512_reduce_add_epi32(acc[i][p]);
        const int8_t* wr = w + (size_t)i * cols;
        for (p = 0; p < NP; ++p) {
            int32_t dot = dots[p] - 128 * rowSum[i];
            const int8_t* code = j.codes + (size_t)(p0 + p) * cols;
            for (int k = body; k < cols; ++k) dot += (int32_t)wr[k] * (int32_t)code[k];
            store(j, r + i, p0 + p, dot);
        }
    }
}

template <int NR, bool first>
VNNI void groupVnni(const Job& j, int r, int p0, int32_t* rowSum) {
    switch (j.n - p0 >= kGroup ? kGroup : j.n - p0) {
    case 1: tileVnni<1, NR, first>(j, r, p0, rowSum); break;
    case 2: tileVnni<2, NR, first>(j, r, p0, rowSum); break;
    case 3: tileVnni<3, NR, first>(j, r, p0, rowSum); break;
    case 4: tileVnni<4, NR, first>(j, r, p0, rowSum); break;
    case 5: tileVnni<5, NR, first>(j, r, p0, rowSum); break;
    case 6: tileVnni<6, NR, first>(j, r, p0, rowSum); break;
    case 7: tileVnni<7, NR, first>(j, r, p0, rowSum); break;
    default: tileVnni<8, NR, first>(j, r, p0, rowSum); break;
    }
}

template <int NR>
VNNI void rowsVnni(const Job& j, int r) {
    int32_t rowSum[NR];
    groupVnni<NR, true>(j, r, 0, rowSum);
    for (int p0 = kGroup; p0 < j.n; p0 += kGroup) groupVnni<NR, false>(j, r, p0, rowSum);
}

// Four rows per tile while the positions of a group fit four at a time with them in registers
// (16 accumulators), else two rows by up to eight positions; the last rows one at a time.
VNNI void sliceVnni(const Job& j, int r0, int r1) {
    int r = r0;
    if (j.n <= 4)
        for (; r + 4 <= r1; r += 4) rowsVnni<4>(j, r);
    for (; r + 2 <= r1; r += 2) rowsVnni<2>(j, r);
    if (r < r1) rowsVnni<1>(j, r);
}

enum Path { kScalar, kAvx2, kVnni };

// Position p's activations as one contiguous row, when the caller gives rows.
struct RowsIn {
    const float* x;
    const int32_t* slots;  // null: positions 0..n-1
    int stride;
};

// One to three matrices over the same codes; their rows are split as one range. When `in` is set,
// the tasks quantise the positions first: each takes positions still unclaimed, then waits until
// every position is done. Only running tasks hold claims and none waits before finishing its own,
// so the wait always ends, whether the pool runs the tasks side by side or one after another.
struct Task {
    const Job* jobs;
    int count;
    Path path;
    int tasks;
    const RowsIn* in;
    int8_t* codes;
    uint8_t* biased;
    float* sx;
    std::atomic<int> nextQuant{0};
    std::atomic<int> quantDone{0};
};

void slice(const Job& j, Path path, int r0, int r1) {
    if (path == kVnni) sliceVnni(j, r0, r1);
    else if (path == kAvx2) sliceAvx2(j, r0, r1);
    else sliceScalar(j, r0, r1);
}

int taskRows(const Task& t) {
    int rows = 0;
    for (int m = 0; m < t.count; ++m) rows += t.jobs[m].rows;
    return rows;
}

// Rows [r0, r1) of the matrices laid one after another.
void sliceAll(const Task& t, int r0, int r1) {
    int base = 0;
    for (int m = 0; m < t.count && r0 < r1; ++m) {
        const Job& j = t.jobs[m];
        int a = r0 - base, b = r1 - base;
        if (a < j.rows && b > 0) slice(j, t.path, a < 0 ? 0 : a, b > j.rows ? j.rows : b);
        base += j.rows;
    }
}

void quantiseRow(const Task& t, int p) {
    const int cols = t.jobs[0].cols;
    const float* row = t.in->x + (size_t)(t.in->slots ? t.in->slots[p] : p) * (size_t)t.in->stride;
    int8_t* codes = t.codes + (size_t)p * cols;
    t.sx[p] = qwen_quant_act_int8(codes, row, cols);
    if (t.biased != nullptr) {
        uint8_t* b = t.biased + (size_t)p * cols;
        for (int k = 0; k < cols; ++k) b[k] = (uint8_t)((int)codes[k] + 128);
    }
}

void quantiseShare(Task& t) {
    const int n = t.jobs[0].n;
    if (t.quantDone.load(std::memory_order_acquire) >= n) return;
    for (int p; (p = t.nextQuant.fetch_add(1, std::memory_order_relaxed)) < n;) {
        quantiseRow(t, p);
        t.quantDone.fetch_add(1, std::memory_order_release);
    }
    while (t.quantDone.load(std::memory_order_acquire) < n) _mm_pause();
}

// Task i's rows: boundaries on multiples of four so the register tiles stay whole.
void task(uint64_t i, uint64_t count, void* ctx) {
    Task& t = *(Task*)ctx;
    if (t.in != nullptr) quantiseShare(t);
    const int rows = taskRows(t);
    auto edge = [&](uint64_t k) {
        return k >= count ? rows : (int)((k * (uint64_t)rows / count) & ~(uint64_t)3);
    };
    sliceAll(t, edge(i), edge(i + 1));
}

// Quantises every column of X the way the matrix-vector product quantises its vector.
bool prepare(Job& j, Scratch& s, const float* xT, float* sx, bool biased) {
    if (!reserve(s, j.cols, j.n)) return false;
    for (int p = 0; p < j.n; ++p) {
        for (int k = 0; k < j.cols; ++k) s.column[k] = xT[(size_t)k * j.n + p];
        int8_t* codes = s.codes + (size_t)p * j.cols;
        sx[p] = qwen_quant_act_int8(codes, s.column, j.cols);
        if (biased) {
            uint8_t* b = s.biased + (size_t)p * j.cols;
            for (int k = 0; k < j.cols; ++k) b[k] = (uint8_t)((int)codes[k] + 128);
        }
    }
    j.codes = s.codes;
    j.biased = s.biased;
    j.sx = sx;
    return true;
}

// Tasks per thread: a thread that starts late then takes fewer of them.
constexpr int kTasksPerThread = 4;

// jobs[0..count) carry their outputs, weights, scales and rows; the codes are made once for all:
// here from the columns of xT, or inside the tasks from the rows of `in`.
int run(Job* jobs, int count, const float* xT, const RowsIn* in, int cols, int n, Path path, int id) {
    float sx[64];
    Scratch& s = t_scratch;
    if (in != nullptr) {
        if (!reserve(s, cols, n)) return 0;
        jobs[0].codes = s.codes;
        jobs[0].biased = s.biased;
        jobs[0].sx = sx;
    } else if (!prepare(jobs[0], s, xT, sx, path == kVnni)) {
        return 0;
    }
    for (int m = 1; m < count; ++m) {
        jobs[m].codes = jobs[0].codes;
        jobs[m].biased = jobs[0].biased;
        jobs[m].sx = jobs[0].sx;
    }
    Task t;
    t.jobs = jobs;
    t.count = count;
    t.path = path;
    t.in = in;
    t.codes = s.codes;
    t.biased = path == kVnni ? s.biased : nullptr;
    t.sx = sx;
    const int rows = taskRows(t);
    const int threads = qwen_get_threads();
    if (rows < kParallelRows || threads < 2 || qwen_parallel_active()) {
        task(0, 1, &t);
    } else {
        int tasks = threads * kTasksPerThread;
        if (tasks > rows / 16) tasks = rows / 16;
        if (tasks < threads) tasks = threads;
        qwen_parallel((uint64_t)tasks, task, &t);
    }
    if (id != 0 && qwen_matmat_stats_enabled() > 0) qwen_matmat_stats_note(id, (int64_t)rows * cols * n);
    return 1;
}

Path pathOf(int id) {
    return id == 6 ? kVnni : qwen_isa_active() >= QWEN_ISA_AVX2 ? kAvx2 : kScalar;
}

}  // namespace

extern "C" {

int qwen_matmat_int8_dot_kernel(int n, int rows, int cols) {
    if (n < 2 || n > kMaxN || rows < 1 || cols < 1 || cols > kMaxCols || noSdot()) return 0;
    if (qwen_isa_active() >= QWEN_ISA_AVX512_VNNI && qwen_mm_use(6, n, rows, cols)) return 6;
    return qwen_mm_use(7, n, rows, cols) ? 7 : 0;
}

int qwen_matmat_int8_dot(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols,
                         int n) {
    int id = qwen_matmat_int8_dot_kernel(n, rows, cols);
    if (id == 0 || yT == nullptr || W == nullptr || scales == nullptr || xT == nullptr) return 0;
    Job j{yT, W, scales, nullptr, nullptr, nullptr, rows, cols, n, 0, {}};
    columnMajorOut(j);
    return run(&j, 1, xT, nullptr, cols, n, pathOf(id), id);
}

int qwen_matmat_int8_dot_rows(float* y, int y_stride, const int8_t* W, const float* scales, const float* x,
                              int x_stride, const int32_t* slots, int rows, int cols, int n) {
    int id = qwen_matmat_int8_dot_kernel(n, rows, cols);
    if (id == 0 || y == nullptr || W == nullptr || scales == nullptr || x == nullptr) return 0;
    if (y_stride < rows || x_stride < cols) return 0;
    Job j{y, W, scales, nullptr, nullptr, nullptr, rows, cols, n, 0, {}};
    slotRowsOut(j, slots, y_stride);
    RowsIn in{x, slots, x_stride};
    return run(&j, 1, nullptr, &in, cols, n, pathOf(id), id);
}

int qwen_matmat_int8_dot_qkv(float* q, float* k, float* v, const int8_t* wq, const int8_t* wk, const int8_t* wv,
                             const float* sq, const float* sk, const float* sv, const float* xT, int cols,
                             int q_rows, int kv_rows, int n) {
    if (q_rows < 1 || kv_rows < 1) return 0;
    int id = qwen_matmat_int8_dot_kernel(n, q_rows + 2 * kv_rows, cols);
    if (id == 0 || !q || !k || !v || !wq || !wk || !wv || !sq || !sk || !sv || !xT) return 0;
    Job jobs[3] = {{q, wq, sq, nullptr, nullptr, nullptr, q_rows, cols, n, 0, {}},
                   {k, wk, sk, nullptr, nullptr, nullptr, kv_rows, cols, n, 0, {}},
                   {v, wv, sv, nullptr, nullptr, nullptr, kv_rows, cols, n, 0, {}}};
    for (Job& j : jobs) columnMajorOut(j);
    return run(jobs, 3, xT, nullptr, cols, n, pathOf(id), id);
}

int qwen_matmat_int8_dot_qkv_rows(float* q, float* k, float* v, const int8_t* wq, const int8_t* wk, const int8_t* wv,
                                  const float* sq, const float* sk, const float* sv, const float* x, int x_stride,
                                  const int32_t* slots, int cols, int q_rows, int kv_rows, int n) {
    if (q_rows < 1 || kv_rows < 1 || x_stride < cols) return 0;
    int id = qwen_matmat_int8_dot_kernel(n, q_rows + 2 * kv_rows, cols);
    if (id == 0 || !q || !k || !v || !wq || !wk || !wv || !sq || !sk || !sv || !x) return 0;
    Job jobs[3] = {{q, wq, sq, nullptr, nullptr, nullptr, q_rows, cols, n, 0, {}},
                   {k, wk, sk, nullptr, nullptr, nullptr, kv_rows, cols, n, 0, {}},
                   {v, wv, sv, nullptr, nullptr, nullptr, kv_rows, cols, n, 0, {}}};
    slotRowsOut(jobs[0], slots, q_rows);
    slotRowsOut(jobs[1], slots, kv_rows);
    slotRowsOut(jobs[2], slots, kv_rows);
    RowsIn in{x, slots, x_stride};
    return run(jobs, 3, nullptr, &in, cols, n, pathOf(id), id);
}

int qwen_matmat_int8_dot_ref(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols,
                             int n) {
    if (n < 1 || n > 64 || rows < 1 || cols < 1 || cols > kMaxCols) return 0;
    if (yT == nullptr || W == nullptr || scales == nullptr || xT == nullptr) return 0;
    float sx[64];
    Job j{yT, W, scales, nullptr, nullptr, nullptr, rows, cols, n, 0, {}};
    columnMajorOut(j);
    if (!prepare(j, t_scratch, xT, sx, false)) return 0;
    sliceScalar(j, 0, rows);
    return 1;
}

}  // extern "C"

// Convolution primitives of the speech decoder, its scratch arena and the int8 weight cache.
#include "tts-service/codec/sd_conv.h"

#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The arena that sd_tmp_alloc draws from on this thread. While it is null, temporaries are plain
// allocations.
thread_local qwen_sd_scratch* g_sd_arena = nullptr;
// The first sd_wq_n slots are in use. Entries are appended and stay where they are until the cache
// is reset, so a pointer to one can be used after the mutex is released.
sd_wq sd_wq_table[QWEN_SD_WQ_MAX];
int32_t sd_wq_n = 0;
// Held for lookups, for appending an entry and for building the v2 form of an entry in int8Conv.
pthread_mutex_t sd_wq_mutex = PTHREAD_MUTEX_INITIALIZER;
int64_t g_sd_call_seq = 0;
int32_t g_sd_trace_warm = 0;
// sd_trace_conv1 adds to these, and causal_conv1d calls it only while the phase switch is on.
sd_conv_phase_totals g_sd_conv_totals = {};

namespace {

// The CBLAS values for row-major order, no transpose and transpose.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
// No single temporary of the decoder may exceed this; larger requests are refused.
constexpr size_t kMaxTmpBytes = (size_t)1 << 31;

// -1 means that the environment has not been read yet; see latch().
int32_t g_int8 = -1, g_res1_v2 = -1, g_blk = -1, g_phase = -1;
size_t g_col_limit = (size_t)1 << 28;  // bytes of one im2col chunk
// Both convolutions return void, so they report failure here. The flag belongs to the thread and
// is cleared at the start of each of them.
thread_local int t_conv_failed = 0;

// Looks at the first character only: unset, "" and "0" are off, while "1" and also "no" are on.
bool firstCharOn(const char* v) { return v != nullptr && v[0] != 0 && v[0] != '0'; }

// Reads a switch once and keeps it. Two threads may both run `read` on first use, which only
// repeats the same lookup. `read` must not return a negative value, or nothing would be latched.
int latch(int32_t* slot, int (*read)()) {
    int32_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (v < 0) {
        v = read();
        __atomic_store_n(slot, v, __ATOMIC_RELAXED);
    }
    return v;
}

void* alignedAlloc(size_t bytes) {
    // Refusing here turns an absurd size into the ordinary out-of-memory path. A zero size still
    // gets 64 bytes, so nullptr always means failure.
    if (bytes > kMaxTmpBytes) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes == 0 ? 64 : bytes) != 0) return nullptr;
    return p;
}

void addBias(float* out, const float* bias, int rows, size_t cols) {
    if (bias == nullptr) return;
    for (int o = 0; o < rows; ++o) {
        float* r = out + (size_t)o * cols;
        const float b = bias[o];
        for (size_t t = 0; t < cols; ++t) r[t] += b;
    }
}

// Also clears the key and the v2_tried mark, so the slot can be filled afresh. Null pointers are
// fine, as free() ignores them. The caller holds the mutex.
void freeEntry(sd_wq* e) {
    free(e->codes);
    free(e->scales);
    free(e->sums);
    free(e->dpack[0]);
    free(e->dpack[1]);
    free(e->bpack);
    free(e->v2_codes);
    free(e->v2_scales);
    free(e->v2_sums);
    memset(e, 0, sizeof(*e));
}

// The int8 route of causal_conv1d; true when it produced the output.
bool int8Conv(float* out, const float* in, const float* weight, const float* bias, int in_ch, int out_ch, int length,
              int kernel, int dilation) {
    // Two packed forms exist, and either one is reason enough to look up the entry. The v2 form is
    // built on demand from the same entry and is preferred when its switch is on.
    const bool usable = qwen_sd_int8_usable(in_ch, out_ch) != 0;
    const bool wantV2 = sd_res1_v2_on() && in_ch > 0 && out_ch > 0;
    if (!usable && !wantV2) return false;
    sd_wq* e = sd_wq_get_conv(weight, out_ch, kernel * in_ch);
    // No entry means a full table, a shape that does not match or no memory; the caller then takes
    // the float route.
    if (e == nullptr) return false;
    bool failedNow = false;
    if (wantV2) {
        // The first test runs without the lock, so that convolutions with a built entry do not
        // wait for each other. v2_tried is tested again under the mutex because another thread may
        // have built the form in between.
        if (__atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST) == nullptr &&
            __atomic_load_n(&e->v2_tried, __ATOMIC_SEQ_CST) == 0) {
            pthread_mutex_lock(&sd_wq_mutex);
            if (e->v2_tried == 0) {
                sd_wq_build_v2(e, weight, in_ch, out_ch, kernel);
                failedNow = e->v2_codes == nullptr;
            }
            pthread_mutex_unlock(&sd_wq_mutex);
        }
        // sd_wq_build_v2 stores the codes last, so a non-null pointer here means that the scales,
        // sums and v2_cp are in place too.
        if (__atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST) != nullptr) {
            qwen_conv1d_int8_v2(out, in, e->v2_codes, e->v2_scales, e->v2_sums, bias, in_ch, out_ch, length, kernel,
                                dilation, e->v2_cp);
            return true;
        }
        if (!failedNow && !usable) return false;
    }
    qwen_conv1d_int8(out, in, e->codes, e->scales, e->sums, bias, in_ch, out_ch, length, kernel, dilation, e->kp,
                     e->blk);
    return true;
}

}  // namespace

/* ---------------------------------------------------------------- switches and timers */

int sd_int8_on(void) {
    return latch(&g_int8, [] { return firstCharOn(getenv("QWEN_SD_INT8")) ? 1 : 0; });
}

int sd_res1_v2_on(void) {
    return latch(&g_res1_v2, [] {
        const char* v = getenv("QWEN_SD_RES1_V2");
        // Unlike the other on/off switches this one parses a number, so "yes" is off and "2" is
        // on.
        return (v != nullptr && atoi(v) != 0) ? 1 : 0;
    });
}

int sd_int8_blk(void) {
    return latch(&g_blk, [] {
        const char* v = getenv("QWEN_SD_INT8_BLK");
        // Unset gives 64. Text without a number parses as 0 and ends up at the minimum of 16.
        long b = v != nullptr ? strtol(v, nullptr, 10) : 64;
        if (b < 16) b = 16;
        // Only so large that the padded row length stays an int (a larger block would overflow it).
        if (b > (1L << 30)) b = 1L << 30;
        // Rounds up to a multiple of 16: 100 becomes 112, and 64 stays.
        return (int)((b + 15) / 16 * 16);
    });
}

int sd_phase_on(void) {
    return latch(&g_phase, [] { return firstCharOn(getenv("QWEN_SD_PHASE")) ? 1 : 0; });
}

// The next query of each switch reads the environment again. Weights already cached keep the block
// size they were packed with, since each entry stores its own.
void sd_conv_reset_switches(void) {
    __atomic_store_n(&g_int8, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_res1_v2, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_blk, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_phase, -1, __ATOMIC_RELAXED);
}

// Bounds the column matrix that causal_conv1d builds at a time; 0 restores the default of 256 MiB.
// A smaller limit means more chunks, not a different result.
void sd_conv_set_col_limit(size_t bytes) { g_col_limit = bytes == 0 ? ((size_t)1 << 28) : bytes; }

// Milliseconds on the monotonic clock, which wall-clock changes do not move. Only differences are
// meaningful.
double sd_ph_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec * 1e-6;
}

// Has to be asked on the thread that ran the convolution and before it runs another one.
int sd_conv_last_failed(void) { return t_conv_failed; }

/* ---------------------------------------------------------------- scratch memory */

void qwen_sd_scratch_reset(qwen_sd_scratch* arena) {
    if (arena == nullptr) return;
    // The blocks stay allocated and only their fill marks go back to 0, so later calls reuse the
    // memory. Pointers handed out from the arena before the reset must no longer be used.
    for (int i = 0; i < arena->n_blocks; ++i) arena->fill[i] = 0;
    // The peak is updated only here, so the latest call counts towards it only after the next
    // reset.
    if (arena->call_bytes > arena->peak_bytes) arena->peak_bytes = arena->call_bytes;
    arena->call_bytes = 0;
    arena->call_word = 0;
}

void qwen_sd_scratch_release(qwen_sd_scratch* arena) {
    if (arena == nullptr) return;
    // Frees the arena's own blocks. Overflow allocations are not recorded in it and have to go
    // through sd_tmp_free.
    for (int i = 0; i < arena->n_blocks; ++i) free(arena->block[i]);
    memset(arena, 0, sizeof(*arena));
}

void* sd_tmp_alloc(size_t bytes) {
    qwen_sd_scratch* a = g_sd_arena;
    if (a == nullptr) return alignedAlloc(bytes);
    if (bytes > kMaxTmpBytes) return nullptr;
    // Whole multiples of 64 keep the next pointer in the block aligned as well: 100 bytes take
    // 128.
    size_t size = (bytes + 63) / 64 * 64;
    if (size == 0) size = 64;
    // Counted before the source of the memory is known, so overflow allocations are included and
    // the peak shows the full demand.
    a->call_bytes += size;
    // Takes the first block with enough room left. Space is never given back piece by piece, only
    // by a reset.
    for (int i = 0; i < a->n_blocks; ++i) {
        if (a->cap[i] - a->fill[i] >= size) {
            void* p = (char*)a->block[i] + a->fill[i];
            a->fill[i] += size;
            return p;
        }
    }
    // The block table is full. The caller gets a plain allocation, which sd_tmp_free recognises
    // because it lies in no block.
    if (a->n_blocks >= QWEN_SD_SCRATCH_BLOCKS) {
        a->overflows += 1;
        return alignedAlloc(size);
    }
    // A request above the standard block size gets a block of exactly its own size.
    size_t cap = size > QWEN_SD_SCRATCH_BLOCK_BYTES ? size : QWEN_SD_SCRATCH_BLOCK_BYTES;
    void* block = alignedAlloc(cap);
    if (block == nullptr) return nullptr;
    int i = a->n_blocks++;
    a->block[i] = block;
    a->cap[i] = cap;
    a->fill[i] = size;
    a->grows += 1;
    return block;
}

void sd_tmp_free(void* memory) {
    if (memory == nullptr) return;
    qwen_sd_scratch* a = g_sd_arena;
    // Memory inside an arena block is left alone, since the reset reclaims it. g_sd_arena must
    // therefore be the same as at the allocation; with another arena or none, an arena pointer
    // would reach free().
    if (a != nullptr) {
        for (int i = 0; i < a->n_blocks; ++i) {
            const char* b = (const char*)a->block[i];
            if ((const char*)memory >= b && (const char*)memory < b + a->cap[i]) return;
        }
    }
    free(memory);
}

namespace {

// Blocks of the batched decoder's temporaries kept for the next call on the same thread: a call over
// many streams needs arrays of tens of megabytes, which would otherwise be mapped, faulted in page
// by page and unmapped again on every call. Each block starts with a 64-byte header holding its
// capacity.
constexpr size_t kKeptHeader = 64;
constexpr size_t kKeptMinBytes = (size_t)1 << 20;  // smaller arrays are plain allocations
constexpr int kKeptBlocks = 16;
constexpr size_t kKeptMaxBytes = (size_t)1 << 31;  // bytes one thread keeps at most

// An unordered list: the first n slots hold idle blocks and `bytes` is the sum of their
// capacities, headers not counted. A block that is handed out is not in the list. The destructor
// frees the idle ones when the thread ends.
struct KeptBlocks {
    void* base[kKeptBlocks] = {};
    size_t cap[kKeptBlocks] = {};
    int n = 0;
    size_t bytes = 0;
    ~KeptBlocks() {
        for (int i = 0; i < n; ++i) free(base[i]);
    }
};

thread_local KeptBlocks t_kept;

}  // namespace

// Returns memory that must go back through sd_kept_free, because the pointer lies 64 bytes inside
// the real allocation. The contents are not cleared, and a reused block still holds old data.
void* sd_kept_alloc(size_t bytes) {
    if (bytes > kMaxTmpBytes) return nullptr;
    size_t cap = (bytes + 63) / 64 * 64;
    if (cap == 0) cap = 64;
    if (cap >= kKeptMinBytes) {
        KeptBlocks& k = t_kept;
        // Best fit: the smallest idle block that is large enough, so that larger ones stay
        // available for larger requests.
        int best = -1;
        for (int i = 0; i < k.n; ++i)
            if (k.cap[i] >= cap && (best < 0 || k.cap[i] < k.cap[best])) best = i;
        if (best >= 0) {
            void* base = k.base[best];
            k.bytes -= k.cap[best];
            // The last entry fills the gap, which keeps the list dense without shifting.
            k.base[best] = k.base[k.n - 1];
            k.cap[best] = k.cap[k.n - 1];
            --k.n;
            // The header still holds the block's full capacity from its first allocation, which
            // may be more than this request needs.
            return (char*)base + kKeptHeader;
        }
        // Lengths vary from call to call: a little room lets the next call reuse the block.
        cap = (cap + cap / 8 + kKeptMinBytes - 1) / kKeptMinBytes * kKeptMinBytes;
    }
    // A 10 MiB request has become 12 MiB by now: an eighth more makes 11.25, rounded up to whole
    // MiB.
    char* base = (char*)alignedAlloc(cap + kKeptHeader);
    if (base == nullptr) return nullptr;
    *(size_t*)base = cap;
    return base + kKeptHeader;
}

// Takes only pointers from sd_kept_alloc, since the capacity is read from the header in front of
// them. The block joins the list of the thread that frees it, which need not be the one that
// allocated it.
void sd_kept_free(void* memory) {
    if (memory == nullptr) return;
    char* base = (char*)memory - kKeptHeader;
    const size_t cap = *(const size_t*)base;
    KeptBlocks& k = t_kept;
    if (cap < kKeptMinBytes || cap > kKeptMaxBytes) {
        free(base);
        return;
    }
    // Full: the smallest kept block makes room when this one is larger.
    while (k.n > 0 && (k.n >= kKeptBlocks || k.bytes + cap > kKeptMaxBytes)) {
        // With 16 blocks kept and the smallest at 2 MiB, freeing one of 5 MiB evicts the 2 MiB
        // block. Freeing one of 1 MiB evicts nothing and releases that block itself below.
        int small = 0;
        for (int i = 1; i < k.n; ++i)
            if (k.cap[i] < k.cap[small]) small = i;
        if (k.cap[small] >= cap) break;
        free(k.base[small]);
        k.bytes -= k.cap[small];
        k.base[small] = k.base[k.n - 1];
        k.cap[small] = k.cap[k.n - 1];
        --k.n;
    }
    // Reached without room only when no kept block was smaller than this one.
    if (k.n >= kKeptBlocks || k.bytes + cap > kKeptMaxBytes) {
        free(base);
        return;
    }
    k.base[k.n] = base;
    k.cap[k.n] = cap;
    ++k.n;
    k.bytes += cap;
}

size_t sd_kept_bytes(void) { return t_kept.bytes; }

// Affects the calling thread's idle blocks only; blocks still handed out can be freed as usual.
void sd_kept_release(void) {
    KeptBlocks& k = t_kept;
    for (int i = 0; i < k.n; ++i) free(k.base[i]);
    k.n = 0;
    k.bytes = 0;
}

float* aligned_calloc(size_t count) {
    // Dividing the limit avoids the overflow that count * sizeof(float) could have. The memory
    // does not come from the arena and is released with free().
    if (count > kMaxTmpBytes / sizeof(float)) return nullptr;
    float* p = (float*)alignedAlloc(count * sizeof(float));
    if (p != nullptr) memset(p, 0, count * sizeof(float));
    return p;
}

/* ---------------------------------------------------------------- int8 weight cache */

sd_wq* sd_wq_get_conv(const float* weight, int rows, int row_len) {
    // Entries are keyed by the address of the weights, not their content. The array must stay in
    // place and unchanged until the cache is reset, or a stale packing would be returned.
    if (weight == nullptr || rows <= 0 || row_len <= 0) return nullptr;
    pthread_mutex_lock(&sd_wq_mutex);
    for (int i = 0; i < sd_wq_n; ++i) {
        if (sd_wq_table[i].key == weight) {
            sd_wq* e = &sd_wq_table[i];
            // There is one entry per address, so the same weights asked for with another shape get
            // nullptr and not a second packing.
            const bool same = e->rows == rows && e->row_len == row_len;
            pthread_mutex_unlock(&sd_wq_mutex);
            return same ? e : nullptr;
        }
    }
    // The switch matters only for adding entries; one that already exists was returned above.
    if (sd_wq_n >= QWEN_SD_WQ_MAX || !sd_int8_on()) {
        pthread_mutex_unlock(&sd_wq_mutex);
        return nullptr;
    }
    const int blk = sd_int8_blk();
    const int kp = qwen_int8_kp(row_len, blk);
    // Each row is cut into nb blocks, each with its own scale and sum. With kp 128 and blk 64
    // there are 2 per row.
    const int nb = kp / blk;
    // The slot lies just beyond the counted entries, so a failure below leaves the table as it was
    // and a later call tries again.
    sd_wq* e = &sd_wq_table[sd_wq_n];
    memset(e, 0, sizeof(*e));
    int8_t* codes = (int8_t*)alignedAlloc((size_t)rows * (size_t)kp);
    float* scales = (float*)alignedAlloc((size_t)rows * (size_t)nb * sizeof(float));
    int32_t* sums = (int32_t*)alignedAlloc((size_t)rows * (size_t)nb * sizeof(int32_t));
    if (codes == nullptr || scales == nullptr || sums == nullptr) {
        free(codes);
        free(scales);
        free(sums);
        pthread_mutex_unlock(&sd_wq_mutex);
        return nullptr;
    }
    qwen_int8_quant_rows(codes, scales, weight, rows, row_len, kp, blk);
    // The sum of the codes in each block, computed once here and handed to the int8 kernel along
    // with the codes.
    for (int r = 0; r < rows; ++r) {
        for (int b = 0; b < nb; ++b) {
            int32_t s = 0;
            const int8_t* q = codes + (size_t)r * kp + (size_t)b * blk;
            for (int i = 0; i < blk; ++i) s += q[i];
            sums[(size_t)r * nb + b] = s;
        }
    }
    __atomic_store_n(&e->codes, codes, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->scales, scales, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->sums, sums, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->kp, kp, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->blk, blk, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->rows, rows, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->row_len, row_len, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->key, weight, __ATOMIC_SEQ_CST);
    // The count goes up last, so the entry is complete before the table includes it.
    __atomic_store_n(&sd_wq_n, sd_wq_n + 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&sd_wq_mutex);
    return e;
}

void sd_wq_build_v2(sd_wq* entry, const float* weight, int in_ch, int out_ch, int kernel) {
    // Takes no lock itself; int8Conv calls it with the mutex held, which keeps two threads from
    // building the same entry.
    if (entry == nullptr || entry->v2_tried) return;
    // Marked before the work starts, so a failed allocation is not repeated at every convolution.
    // A cache reset clears the mark.
    __atomic_store_n(&entry->v2_tried, 1, __ATOMIC_SEQ_CST);
    if (weight == nullptr || in_ch <= 0 || out_ch <= 0 || kernel <= 0) return;
    const int cp = qwen_conv1d_int8_v2_cp(in_ch);
    // One row of codes, one scale and one sum for each pair of kernel position and output channel.
    const size_t rows = (size_t)kernel * (size_t)out_ch;
    int8_t* codes = (int8_t*)alignedAlloc(rows * (size_t)cp);
    float* scales = (float*)alignedAlloc(rows * sizeof(float));
    int32_t* sums = (int32_t*)alignedAlloc(rows * sizeof(int32_t));
    if (codes == nullptr || scales == nullptr || sums == nullptr) {
        free(codes);
        free(scales);
        free(sums);
        return;
    }
    qwen_conv1d_int8_v2_pack(codes, scales, sums, weight, in_ch, out_ch, kernel, cp);
    __atomic_store_n(&entry->v2_scales, scales, __ATOMIC_SEQ_CST);
    __atomic_store_n(&entry->v2_sums, sums, __ATOMIC_SEQ_CST);
    __atomic_store_n(&entry->v2_cp, cp, __ATOMIC_SEQ_CST);
    // int8Conv tests this pointer without the lock, so it must be stored after the other three
    // fields.
    __atomic_store_n(&entry->v2_codes, codes, __ATOMIC_SEQ_CST);
}

// No convolution may be running on any thread: int8Conv uses the entry's arrays after releasing
// the mutex, and they are freed here.
void qwen_sd_int8_cache_reset(void) {
    pthread_mutex_lock(&sd_wq_mutex);
    for (int i = 0; i < sd_wq_n; ++i) freeEntry(&sd_wq_table[i]);
    __atomic_store_n(&sd_wq_n, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&sd_wq_mutex);
}

/* ---------------------------------------------------------------- causal convolution */

void sd_im2col_task(uint64_t index, uint64_t count, void* arg) {
    const sd_im2col_job* j = (const sd_im2col_job*)arg;
    // Whole input channels per task, rounded up. With 10 channels and 4 tasks that is 3, 3, 3 and
    // 1. With 5 channels each takes 2, and the last task starts at 6, past the end, and does
    // nothing.
    const int per = (j->in_ch + (int)count - 1) / (int)count;
    const int c0 = (int)index * per;
    const int c1 = c0 + per < j->in_ch ? c0 + per : j->in_ch;
    // How far the first kernel position looks back. With kernel 3 and dilation 2 it is 4, so
    // output t is built from inputs t-4, t-2 and t and never from a later one.
    const int back = (j->kernel - 1) * j->dilation;
    for (int i = c0; i < c1; ++i) {
        const float* x = j->in + (size_t)i * j->length;
        for (int k = 0; k < j->kernel; ++k) {
            // Rows are ordered by channel and then by kernel position, the same order as the
            // weights within one output row, so a plain matrix product gives the convolution.
            float* row = j->col + ((size_t)i * j->kernel + k) * (size_t)j->width;
            const int off = j->start + k * j->dilation - back;  // input index of column 0
            // Columns [lo, hi) read the input; the rest lie before time 0 or past the end.
            const int lo = off < 0 ? (-off < j->width ? -off : j->width) : 0;
            // `off` can be so far below 0 that the whole chunk precedes the input: off -4 with
            // width 2 gives lo 2 and hi 2, so the row is all zeros and nothing is copied.
            int hi = j->length - off;
            if (hi > j->width) hi = j->width;
            if (hi < lo) hi = lo;
            if (lo > 0) memset(row, 0, (size_t)lo * sizeof(float));
            if (hi > lo) memcpy(row + lo, x + off + lo, (size_t)(hi - lo) * sizeof(float));
            if (hi < j->width) memset(row + hi, 0, (size_t)(j->width - hi) * sizeof(float));
        }
    }
}

void causal_conv1d(float* out, const float* in, const float* weight, const float* bias, int in_ch, int out_ch,
                   int length, int kernel, int dilation) {
    t_conv_failed = 0;
    // An empty output is not a failure, so the flag stays 0.
    if (out == nullptr || out_ch <= 0 || length <= 0) return;
    const size_t outElems = (size_t)out_ch * (size_t)length;
    if (in == nullptr || weight == nullptr || in_ch <= 0 || kernel <= 0 || dilation <= 0) {
        // Zeros give the caller defined output even on failure; sd_conv_last_failed tells the two
        // apart.
        memset(out, 0, outElems * sizeof(float));
        t_conv_failed = 1;
        return;
    }
    if (sd_int8_on() && int8Conv(out, in, weight, bias, in_ch, out_ch, length, kernel, dilation)) return;
    // With one kernel position the input already is the in_ch x length matrix the product needs,
    // so no column matrix is built.
    if (kernel == 1) {
        qwen_census_op_len(QWEN_PATH_DECODER_SGEMM, out_ch, in_ch, length);
        qwen_census_leaf(QWEN_LEAF_BLAS);
        qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, out_ch, length, in_ch, 1.0f, weight, in_ch, in, length, 0.0f, out,
                      length);
        addBias(out, bias, out_ch, (size_t)length);
        return;
    }

    const bool phase = sd_phase_on() != 0;
    double tIm = 0.0, tGemm = 0.0, tBias = 0.0;
    const size_t rows = (size_t)kernel * (size_t)in_ch;
    size_t perCol = rows * sizeof(float);
    // Columns per chunk. With 512 channels and kernel 7 a column has 3584 floats, 14336 bytes, so
    // 256 MiB hold 18724 columns. At least one is taken, even when a single column exceeds the
    // limit.
    long wc = (long)(g_col_limit / perCol);
    if (wc < 1) wc = 1;
    if (wc > length) wc = length;
    // Sized for the widest chunk and reused for all of them.
    float* col = (float*)sd_tmp_alloc(rows * (size_t)wc * sizeof(float));
    if (col == nullptr) {
        memset(out, 0, outElems * sizeof(float));
        t_conv_failed = 1;
        return;
    }
    int tasks = qwen_get_threads();
    // Tasks split the work by channel, so more tasks than channels would have nothing to do.
    if (tasks > in_ch) tasks = in_ch;
    if (tasks < 1) tasks = 1;
    // Chunks run along time. Each one reads its history from the full input, not from the chunk
    // before, so the cuts do not show in the output.
    for (int u = 0; u < length; u += (int)wc) {
        const int width = u + (int)wc <= length ? (int)wc : length - u;
        sd_im2col_job job{col, in, in_ch, length, kernel, dilation, u, width, tasks};
        double t0 = phase ? sd_ph_now() : 0.0;
        qwen_parallel((uint64_t)tasks, sd_im2col_task, &job);
        double t1 = phase ? sd_ph_now() : 0.0;
        qwen_census_op_len(QWEN_PATH_DECODER_SGEMM, out_ch, (int)rows, width);
        qwen_census_leaf(QWEN_LEAF_BLAS);
        // The result goes to columns u onwards of the full output, hence the row stride of
        // `length`. The factor 0 for the old output overwrites it, so `out` need not be cleared
        // first.
        qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, out_ch, width, (int)rows, 1.0f, weight, (int)rows, col, width,
                      0.0f, out + u, length);
        if (phase) {
            tIm += t1 - t0;
            tGemm += sd_ph_now() - t1;
        }
    }
    sd_tmp_free(col);
    double tb0 = phase ? sd_ph_now() : 0.0;
    // Added once after all chunks, because it covers the full output length.
    addBias(out, bias, out_ch, (size_t)length);
    if (phase) {
        tBias = sd_ph_now() - tb0;
        sd_trace_conv1(in_ch, out_ch, kernel, dilation, length, tIm, tGemm, tBias);
    }
}

void sd_trace_conv1(int in_ch, int out_ch, int kernel, int dilation, int length, double im2col_ms, double gemm_ms,
                    double bias_ms) {
    g_sd_conv_totals.im2col_ms += im2col_ms;
    g_sd_conv_totals.bias_ms += bias_ms;
    if (kernel == 7) {
        g_sd_conv_totals.gemm_k7_ms += gemm_ms;
        g_sd_conv_totals.calls_k7 += 1;
    } else {
        g_sd_conv_totals.gemm_other_ms += gemm_ms;
        g_sd_conv_totals.calls_other += 1;
    }
    // The column entries that fall before time 0, whether or not a column matrix was built.
    long long zero = 0;
    // Kernel 7 with dilation 9 and length 100 misses 54, 45, 36, 27, 18, 9 and 0 inputs, 189 per
    // channel. A shift beyond the length counts as the length.
    for (int k = 0; k < kernel; ++k) {
        long long shift = (long long)(kernel - 1 - k) * dilation;
        zero += shift < length ? shift : length;
    }
    zero *= in_ch;
    const long long rows = (long long)kernel * in_ch;
    const long long colElems = rows * length;
    // Starts from a double so that the product of the ints cannot overflow.
    const double gmac = (double)in_ch * length * out_ch * kernel * 1e-9;
    fprintf(stderr,
            "[SDCONV1] v=3 pid=%d seq=%lld in_ch=%d out_ch=%d kernel=%d dilation=%d length=%d M=%d N=%d K=%d "
            "im2col=%.3f gemm=%.3f bias=%.3f sum=%.3f gmac=%.4f zero_elems=%lld col_elems=%lld zero_frac=%.4f "
            "dead_gmac=%.4f\n",
            (int)getpid(), (long long)g_sd_call_seq, in_ch, out_ch, kernel, dilation, length, out_ch, length,
            (int)rows, im2col_ms, gemm_ms, bias_ms, im2col_ms + gemm_ms + bias_ms, gmac, zero, colElems,
            colElems > 0 ? (double)zero / (double)colElems : 0.0, (double)out_ch * (double)zero * 1e-9);
}

/* ---------------------------------------------------------------- transposed convolution */

void causal_conv_transpose1d(float* out, const float* in, const float* weight, const float* bias, int in_ch,
                             int out_ch, int in_len, int out_len, int kernel, int stride) {
    t_conv_failed = 0;
    if (out == nullptr || out_ch <= 0 || out_len <= 0) return;
    const bool phase = sd_phase_on() != 0;
    const double tStart = phase ? sd_ph_now() : 0.0;
    // Cleared first because the loop below adds into it, and some output positions may receive
    // nothing.
    memset(out, 0, (size_t)out_ch * (size_t)out_len * sizeof(float));
    if (in == nullptr || weight == nullptr || in_ch <= 0 || in_len <= 0 || kernel <= 0 || stride <= 0) {
        // No input at all is valid and gives the bias alone. Input that cannot be processed
        // because of another argument counts as a failure.
        t_conv_failed = in_len > 0 ? 1 : 0;
        addBias(out, bias, out_ch, (size_t)out_len);
        return;
    }
    float* temp = (float*)sd_tmp_alloc((size_t)out_ch * (size_t)in_len * sizeof(float));
    if (temp == nullptr) {
        // The output stays all zeros here, without the bias.
        t_conv_failed = 1;
        return;
    }
    double tGemm = 0.0, tScatter = 0.0;
    // One matrix product per kernel position, whose result is then spread over the output at the
    // stride. `temp` is overwritten by each product.
    for (int j = 0; j < kernel; ++j) {
        double t0 = phase ? sd_ph_now() : 0.0;
        // The weights are ordered by kernel position, input channel and output channel, so each
        // slice is in_ch x out_ch and is used transposed.
        const float* wj = weight + (size_t)j * (size_t)in_ch * (size_t)out_ch;
        qwen_census_op_len(QWEN_PATH_DECODER_SGEMM, out_ch, in_ch, in_len);
        qwen_census_leaf(QWEN_LEAF_BLAS);
        qwen_sd_sgemm(kRowMajor, kTrans, kNoTrans, out_ch, in_len, in_ch, 1.0f, wj, out_ch, in, in_len, 0.0f, temp,
                      in_len);
        double t1 = phase ? sd_ph_now() : 0.0;
        for (int o = 0; o < out_ch; ++o) {
            const float* tr = temp + (size_t)o * in_len;
            float* orow = out + (size_t)o * out_len;
            for (int t = 0; t < in_len; ++t) {
                // With stride 2 and kernel 4, output 2 receives input 1 at j 0 and input 0 at j 2,
                // which is why values are added. Three inputs reach positions 0 to 7; an out_len
                // of 6 drops the last two.
                const long p = (long)t * stride + j;
                // The position only grows with t, so nothing later in this row can fit either.
                if (p >= out_len) break;
                orow[p] += tr[t];
            }
        }
        if (phase) {
            tGemm += t1 - t0;
            tScatter += sd_ph_now() - t1;
        }
    }
    sd_tmp_free(temp);
    double tb0 = phase ? sd_ph_now() : 0.0;
    addBias(out, bias, out_ch, (size_t)out_len);
    if (phase) {
        double tBias = sd_ph_now() - tb0;
        sd_trace_convt(in_ch, out_ch, kernel, stride, in_len, out_len, tGemm, tScatter, tBias, sd_ph_now() - tStart);
    }
}

void sd_trace_convt(int in_ch, int out_ch, int kernel, int stride, int in_len, int out_len, double gemm_ms,
                    double scatter_ms, double bias_ms, double total_ms) {
    // The total also covers clearing the output and getting the temporary, so it can exceed this
    // sum; the difference is printed as unacc.
    const double sum = gemm_ms + scatter_ms + bias_ms;
    fprintf(stderr,
            "[SDCONVT] v=1 pid=%d in_ch=%d out_ch=%d kernel=%d stride=%d in_len=%d out_len=%d gather=%.3f "
            "gemm=%.3f scatter=%.3f bias=%.3f sum=%.3f total=%.3f unacc=%.3f gather_elems=%lld\n",
            (int)getpid(), in_ch, out_ch, kernel, stride, in_len, out_len, 0.0, gemm_ms, scatter_ms, bias_ms, sum,
            total_ms, total_ms - sum, 0LL);
}

/* ---------------------------------------------------------------- hooks this platform declines */

void sd_bf16_prepare(sd_bf16_packed* record, const float*, int, int) {
    // Leaves a defined, all-zero record behind, as nothing is packed here.
    if (record != nullptr) memset(record, 0, sizeof(*record));
}
// These return 0 and leave the output untouched, so the caller has to compute it another way.
int sd_bf16_preup_matmat(float*, const float*, const float*, int, int, int) { return 0; }
int sd_bf16_preup_matmat_prepared(float*, const float*, const sd_bf16_packed*, int) { return 0; }
int sd_kai_bf16_run_packed(float*, const float*, const void*, int, int, int) { return 0; }
void sd_kai_bf16_task(uint64_t, uint64_t, void*) {}
int sd_kai_matmul(float*, const float*, const void*, int, int, int) { return 0; }
void sd_kai_task(uint64_t, uint64_t, void*) {}

int sd_panel_conv_timed(const sd_panel* p, float* out, size_t ldo, const float* in, size_t ldi, int count,
                        const int64_t* offsets, const int32_t* lengths, const float* const* histories, int dilation,
                        const float* bias) {
    if (!sd_phase_on())
        return sd_panel_conv(p, out, ldo, in, ldi, count, offsets, lengths, histories, dilation, bias);
    const double t0 = sd_ph_now();
    const int rc = sd_panel_conv(p, out, ldo, in, ldi, count, offsets, lengths, histories, dilation, bias);
    const double ms = sd_ph_now() - t0;
    int64_t columns = 0;
    // Streams may differ in length, so the work is counted from the sum of their columns.
    for (int i = 0; i < count; ++i) columns += lengths[i];
    const double gmac = (double)p->rows * p->groups * p->in_ch * p->kernel * (double)columns * 1e-9;
    // Read once per process and not affected by sd_conv_reset_switches. A line is printed only
    // when the phase switch is on as well.
    static const bool lines = firstCharOn(getenv("QWEN_SD_PANEL_TRACE"));
    if (!lines) return rc;
    // The last field is the rate per thread: 0.5 gmac in 10 ms on 4 threads prints 12.5. A
    // measured time of 0 prints 0 and avoids the division.
    fprintf(stderr,
            "[SDPANEL] v=1 pid=%d seq=%lld rows=%d groups=%d in_ch=%d kernel=%d dilation=%d streams=%d columns=%lld "
            "threads=%d ms=%.3f gmac=%.4f gmac_s_thread=%.1f\n",
            (int)getpid(), (long long)g_sd_call_seq, p->rows, p->groups, p->in_ch, p->kernel, dilation, count,
            (long long)columns, qwen_get_threads(), ms, gmac,
            ms > 0.0 ? gmac / (ms * 1e-3) / (qwen_get_threads() > 0 ? qwen_get_threads() : 1) : 0.0);
    return rc;
}

// Ragged causal and transposed convolutions (see qwen_sd_ragged.h). Both turn every stream's columns
// into one matrix product; the per-stream parts are only building the columns (with each stream's
// history) and scattering the transposed outputs (with each stream's tail).
#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

namespace {

constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
constexpr size_t kColumnBytes = (size_t)268435456;  // one column chunk at most

thread_local rag_conv_figures t_figures;

// Times one part of a convolution into a figure when phase timing is on.
struct Timed {
    double* slot;
    double t0;
    explicit Timed(double* s) : slot(sd_phase_on() ? s : nullptr), t0(slot != nullptr ? sd_ph_now() : 0.0) {}
    ~Timed() {
        if (slot != nullptr) *slot += sd_ph_now() - t0;
    }
};

void count_call(int kernel, int64_t macs) {
    if (!sd_phase_on()) return;
    if (kernel == 7) ++t_figures.calls_k7;
    else ++t_figures.calls_other;
    t_figures.gemm_macs += macs;
}

float* aligned_floats(size_t count) {
    size_t bytes = (count * sizeof(float) + 63) & ~(size_t)63;
    return (float*)aligned_alloc(64, bytes > 0 ? bytes : 64);
}

bool batch_ok(const qwen_sd_ragged* b) {
    if (b == nullptr || b->count < 1 || b->lengths == nullptr || b->offsets == nullptr || b->total < 1 ||
        b->total > 2147483647)
        return false;
    int64_t sum = 0;
    for (int i = 0; i < b->count; ++i) {
        if (b->lengths[i] < 0 || b->offsets[i] != sum) return false;
        sum += b->lengths[i];
    }
    return sum == b->total;
}

void add_bias(float* out, const float* bias, int rows, int64_t width) {
    if (bias == nullptr) return;
    for (int o = 0; o < rows; ++o) {
        float* r = out + (size_t)o * width;
        for (int64_t t = 0; t < width; ++t) r[t] += bias[o];
    }
}

// Each history becomes its stream's last M input columns (or shifts by n and takes the n new ones).
void advance_histories(const float* in, int in_ch, const qwen_sd_ragged* b, int M, float* const* histories) {
    if (histories == nullptr || M < 1) return;
    for (int i = 0; i < b->count; ++i) {
        float* hist = histories[i];
        const int n = b->lengths[i];
        if (hist == nullptr || n < 1) continue;
        for (int c = 0; c < in_ch; ++c) {
            float* h = hist + (size_t)c * M;
            const float* x = in + (size_t)c * b->total + b->offsets[i];
            if (n >= M) {
                memcpy(h, x + (n - M), (size_t)M * sizeof(float));
            } else {
                memmove(h, h + n, (size_t)(M - n) * sizeof(float));
                memcpy(h + (M - n), x, (size_t)n * sizeof(float));
            }
        }
    }
}

// Two or three streams of one length through the multi-stream int8 kernel, when that is switched on
// and the weight has (or can get) its packed form. False when the kernel is not to be used or
// declined; nothing is written then.
bool multi_stream_int8(float* out, const float* in, int in_ch, int out_ch, const qwen_sd_ragged* b, int kernel,
                       int dilation, const float* weight, const float* bias, float* const* histories) {
    if (sd_multislot_slots() < 2 || b->count < 2 || b->count > 3) return false;
    const int n = b->lengths[0];
    for (int i = 1; i < b->count; ++i)
        if (b->lengths[i] != n) return false;
    if (n < 1) return false;
    sd_wq* e = sd_wq_get_conv(weight, out_ch, in_ch * kernel);
    if (e == nullptr) return false;
    if (__atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST) == nullptr) {
        pthread_mutex_lock(&sd_wq_mutex);
        if (!e->v2_tried) sd_wq_build_v2(e, weight, in_ch, out_ch, kernel);
        pthread_mutex_unlock(&sd_wq_mutex);
    }
    const int8_t* codes = __atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST);
    if (codes == nullptr) return false;
    const int M = (kernel - 1) * dilation;
    qwen_v2_stream streams[3];
    for (int i = 0; i < b->count; ++i) {
        streams[i].out = out + b->offsets[i];
        streams[i].in = in + b->offsets[i];
        streams[i].ctx = histories != nullptr ? histories[i] : nullptr;
        streams[i].ctx_len = histories != nullptr ? M : 0;
        streams[i].residual = nullptr;
        streams[i].in_stride = (int)b->total;
        streams[i].out_stride = (int)b->total;
    }
    return qwen_conv1d_int8_v2_multi_ctx_strided(streams, b->count, codes, e->v2_scales, e->v2_sums, bias, in_ch,
                                                 out_ch, n, kernel, dilation, e->v2_cp) == 0;
}

// ---- The packed product ----
// A convolution as out^T (positions x out_ch) = cols^T (positions x in_ch * kernel) x W^T, on the
// packed register-tile product: the weight rows are packed into strips once per call (spread over
// the threads), then every task builds the columns of a block of positions itself (each stream's
// history before its first column) and multiplies them with a group of strips while they are hot
// in its caches. Each output is one chain of fused multiply-adds over the taps in order, plus the bias.

constexpr int kStrip = QWEN_GEMM_STRIP;
constexpr size_t kBlockFloats = 131072;  // a block of columns: 512 KB, within the second-level cache
constexpr int kTile = 12;                // positions per register tile of the product

thread_local qwen_batch_detail::ThreadFloats t_packed, t_block, t_result;

// ---- Switches (read once; -1: not read yet) ----

constexpr int kDefaultMinPanels = 8;
std::atomic<int32_t> g_amx_bf16{-1}, g_min_panels{-1}, g_stats{-1}, g_direct_dwconv{-1};
std::mutex g_switch_mutex;  // one reader parses (and prints its notice) at a time

int32_t latched(std::atomic<int32_t>& slot, int32_t (*parse)()) {
    int32_t v = slot.load(std::memory_order_acquire);
    if (v >= 0) return v;
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    v = slot.load(std::memory_order_relaxed);
    if (v < 0) {
        v = parse();
        slot.store(v, std::memory_order_release);
    }
    return v;
}

int32_t first_char_on(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] != 0 && v[0] != '0' ? 1 : 0;
}

// The whole text a base-10 number in 1..128; anything else set and not empty is refused aloud.
int32_t parse_min_panels() {
    const char* v = getenv("QWEN_SD_RAG_MIN_PANELS");
    if (v == nullptr || v[0] == 0) return kDefaultMinPanels;
    int value = 0;
    bool ok = true;
    for (const char* c = v; *c != 0 && ok; ++c) {
        ok = *c >= '0' && *c <= '9' && value <= 128;
        if (ok) value = value * 10 + (*c - '0');
    }
    if (ok && value >= 1 && value <= 128) return value;
    fprintf(stderr, "[SDRAG] invalid QWEN_SD_RAG_MIN_PANELS=%s; using default 8\n", v);
    return kDefaultMinPanels;
}

// "QWEN_SD_AMX_BF16" allows the bf16 panel mode, which needs the matrix engine's bf16 kernels; read once.
int32_t parse_amx_bf16() { return first_char_on("QWEN_SD_AMX_BF16") != 0 && qwen_amx_bf16_available() != 0 ? 1 : 0; }

// "QWEN_SD_CONV_NC", read at every call: the panel width in columns, taken when it is 24 to 128.
constexpr int kDefaultPanelWidth = 128;
int panel_width_setting() {
    const char* v = getenv("QWEN_SD_CONV_NC");
    if (v == nullptr) return kDefaultPanelWidth;
    const long n = strtol(v, nullptr, 10);
    return n >= 24 && n <= 128 ? (int)n : kDefaultPanelWidth;
}

// One decoder convolution product of rows x K weights over `cols` columns in the shape census.
void census_product(int rows, int K, int64_t cols, int leaf) {
    if (!qwen_census_enabled()) return;
    qwen_census_op(QWEN_PATH_DECODER_SGEMM, rows, K, (int)cols);
    qwen_census_leaf(leaf);
}

// The census rows of a causal convolution's column product: one product of rows x K weights a chunk
// of columns, on the matrix library's leaf. The packed and panel products stand in for it and record
// its rows, so the census reads the same whichever of them ran.
void census_columns(int rows, int64_t K, int64_t total) {
    if (!qwen_census_enabled()) return;
    int64_t chunk = (int64_t)(kColumnBytes / ((size_t)K * sizeof(float)));
    if (chunk < 1) chunk = 1;
    if (chunk > total) chunk = total;
    for (int64_t c0 = 0; c0 < total; c0 += chunk)
        census_product(rows, (int)K, total - c0 < chunk ? total - c0 : chunk, QWEN_LEAF_BLAS);
}

// The census rows of a transposed convolution's taps: one matrix-library product a tap.
void census_taps(int kernel, int out_ch, int in_ch, int64_t total) {
    for (int t = 0; t < kernel; ++t) census_product(out_ch, in_ch, total, QWEN_LEAF_BLAS);
}

// The positions of a full panel in the calling thread's last packed causal convolution.
thread_local int64_t t_last_panel_width = 0;

struct PackJob {
    float* packed;
    const float* w;
    int rows, cols;
    int tap_out;  // 0: w is rows x cols; else w is tap-major [tap][cols][tap_out], row = tap * tap_out + o
};

void pack_strip(const PackJob* j, uint64_t s) {
    const int r0 = (int)s * kStrip;
    const int width = j->rows - r0 < kStrip ? j->rows - r0 : kStrip;
    float* dst = j->packed + (size_t)s * kStrip * j->cols;
    if (j->tap_out == 0) {
        qwen_gemm_pack(dst, j->w + (size_t)r0 * j->cols, j->cols, width, j->cols);
        return;
    }
    size_t base[kStrip];
    for (int r = 0; r < width; ++r) {
        const int row = r0 + r, tap = row / j->tap_out, o = row % j->tap_out;
        base[r] = (size_t)tap * j->cols * j->tap_out + (size_t)o;
    }
    for (int c = 0; c < j->cols; ++c) {
        float* d = dst + (size_t)c * kStrip;
        const float* src = j->w + (size_t)c * j->tap_out;
        for (int r = 0; r < width; ++r) d[r] = src[base[r]];
        for (int r = width; r < kStrip; ++r) d[r] = 0.0f;
    }
}

void pack_task(uint64_t s, uint64_t, void* ctx) {
    pack_strip((const PackJob*)ctx, s);
}

struct sd_rag_job {
    float* out;
    const float* in;
    int in_ch, out_ch, kernel, dilation, M, K;
    const qwen_sd_ragged* b;
    const float* bias;
    float* const* histories;
    const float* packed;
    int block;        // positions per task
    int groups;       // strip groups: tasks = blocks x groups
    int group_rows;   // output rows per group (a multiple of the strip)
    bool failed;
};

// Columns of positions p0..p1 of the batch, position-major: col[(x - p0) * K + c * kernel + t] is
// input channel c at tap t for output column x; before a stream's first column, its history (or 0).
void build_columns(float* col, const sd_rag_job* j, int64_t p0, int64_t p1) {
    const qwen_sd_ragged* b = j->b;
    const int K = j->K, kernel = j->kernel, M = j->M;
    const int64_t total = b->total;
    for (int i = 0; i < b->count; ++i) {
        const int64_t s0 = b->offsets[i], n = b->lengths[i];
        const int64_t a = s0 > p0 ? s0 : p0, e = s0 + n < p1 ? s0 + n : p1;
        if (a >= e) continue;
        const float* hist = j->histories != nullptr ? j->histories[i] : nullptr;
        for (int c = 0; c < j->in_ch; ++c) {
            const float* x = j->in + (size_t)c * total + s0;
            const float* h = hist != nullptr ? hist + (size_t)c * M : nullptr;
            for (int t = 0; t < kernel; ++t) {
                float* dst = col + (size_t)(a - p0) * K + (size_t)c * kernel + t;
                const int64_t back = (int64_t)(kernel - 1 - t) * j->dilation;
                for (int64_t xa = a; xa < e; ++xa, dst += K) {
                    const int64_t p = xa - s0 - back;
                    *dst = p >= 0 ? x[p] : (h != nullptr ? h[M + p] : 0.0f);
                }
            }
        }
    }
}

void sd_rag_panel_worker(uint64_t index, uint64_t, void* ctx) {
    sd_rag_job* j = (sd_rag_job*)ctx;
    const int64_t total = j->b->total;
    const int64_t p0 = (int64_t)(index / (uint64_t)j->groups) * j->block;
    const int g = (int)(index % (uint64_t)j->groups);
    const int64_t p1 = p0 + j->block < total ? p0 + j->block : total;
    const int r0 = g * j->group_rows;
    if (p0 >= total || r0 >= j->out_ch) return;
    const int rows = j->out_ch - r0 < j->group_rows ? j->out_ch - r0 : j->group_rows;
    const int m = (int)(p1 - p0);
    float* col = t_block.get((size_t)m * j->K);
    float* y = t_result.get((size_t)m * rows);
    if (col == nullptr || y == nullptr) {
        __atomic_store_n(&j->failed, true, __ATOMIC_RELAXED);
        return;
    }
    build_columns(col, j, p0, p1);
    qwen_gemm_packed(y, rows, col, j->K, j->packed + (size_t)r0 * j->K, m, rows, j->K);
    for (int o = 0; o < rows; ++o) {
        float* dst = j->out + (size_t)(r0 + o) * total + p0;
        const float bo = j->bias != nullptr ? j->bias[r0 + o] : 0.0f;
        for (int q = 0; q < m; ++q) dst[q] = y[(size_t)q * rows + o] + bo;
    }
}

// The whole convolution on the packed product (histories not advanced). False when a buffer
// cannot be had; `out` may then be partly written. `cap` (may be null) receives the positions of a
// full panel.
bool packed_conv(float* out, const float* in, int in_ch, int out_ch, const qwen_sd_ragged* b, int kernel,
                 int dilation, const float* weight, const float* bias, float* const* histories, int tap_out = 0,
                 int64_t* cap = nullptr, int panel_width = kDefaultPanelWidth) {
    const int K = in_ch * kernel;
    const int strips = (out_ch + kStrip - 1) / kStrip;
    float* packed = t_packed.get(qwen_gemm_packed_floats(out_ch, K));
    if (packed == nullptr) return false;
    PackJob pj{packed, weight, out_ch, K, tap_out};
    sd_run_tasks((uint64_t)strips, pack_task, &pj);
    const int threads = qwen_get_threads() > 0 ? qwen_get_threads() : 1;
    const int64_t total = b->total;
    // Blocks of positions that fit the cache, at least one register tile, no more than the threads need.
    int64_t block = (int64_t)(kBlockFloats / (size_t)K) / kTile * kTile;
    if (block < kTile) block = kTile;
    int64_t even = (total + threads - 1) / threads;
    even = (even + kTile - 1) / kTile * kTile;
    if (block > even) block = even;
    if (block > panel_width) block = panel_width;
    const int64_t blocks = (total + block - 1) / block;
    // Too few blocks for the threads: the strips are split into groups as well, into two tasks a
    // thread and, on a team, at least the default number of tasks from which the pool is used.
    int64_t wanted = 2 * (int64_t)threads;
    if (threads > 1 && wanted < kDefaultMinPanels) wanted = kDefaultMinPanels;
    int groups = 1;
    while (blocks * groups < wanted && groups < strips) ++groups;
    const int per_group = (strips + groups - 1) / groups;
    groups = (strips + per_group - 1) / per_group;
    sd_rag_job j{out,   in,      in_ch,     out_ch,  kernel, dilation, (kernel - 1) * dilation, K, b, bias, histories,
              packed, (int)block, groups, per_group * kStrip, false};
    if (cap != nullptr) *cap = block;
    // Small products run on the calling thread; from the minimum number of tasks on, on the pool.
    const uint64_t tasks = (uint64_t)(blocks * groups);
    if ((int64_t)tasks >= rag_min_panels()) {
        sd_run_tasks(tasks, sd_rag_panel_worker, &j);
    } else {
        for (uint64_t i = 0; i < tasks; ++i) sd_rag_panel_worker(i, tasks, &j);
    }
    // The tasks build the columns inside the product's time; only their bytes are counted apart.
    if (sd_phase_on()) t_figures.im2col_bytes += (int64_t)K * total * groups * (int64_t)sizeof(float);
    return !j.failed;
}

void release(float* p, bool kept) {
    if (kept) sd_kept_free(p);
    else free(p);
}

// Fills the output batch of a transposed convolution: stride x each input length.
void set_out_batch(const qwen_sd_ragged* batch, int stride, qwen_sd_ragged* out_batch, int32_t* out_lengths,
                   int64_t* out_offsets) {
    int64_t o0 = 0;
    for (int i = 0; i < batch->count; ++i) {
        out_lengths[i] = (int32_t)((int64_t)batch->lengths[i] * stride);
        out_offsets[i] = o0;
        o0 += out_lengths[i];
    }
    out_batch->count = batch->count;
    out_batch->lengths = out_lengths;
    out_batch->offsets = out_offsets;
    out_batch->total = batch->total * stride;
}

// One tap's product of a transposed convolution: P (out_ch x total) = W_t^T x in, W_t in_ch x out_ch.
void convt_tap_product(float* P, const float* in, int in_ch, int out_ch, int64_t total, const float* weight, int t) {
    census_product(out_ch, in_ch, total, QWEN_LEAF_BLAS);
    qwen_sd_sgemm(kRowMajor, kTrans, kNoTrans, out_ch, (int)total, in_ch, 1.0f, weight + (size_t)t * in_ch * out_ch,
                  out_ch, in, (int)total, 0.0f, P, (int)total);
}

// The direct form: each tap's product scattered straight into the outputs (or the new tails), then
// the old tails and the bias. Null, with nothing changed, when a buffer cannot be had.
float* convt_direct(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                    const float* weight, const float* bias, float* const* tails, bool kept) {
    const int64_t total = batch->total, out_total = total * stride;
    const int D = kernel - stride;
    const bool carry = D >= 1 && tails != nullptr;
    const size_t per_tail = (size_t)out_ch * (size_t)(D > 0 ? D : 0);
    float* P = (float*)sd_kept_alloc((size_t)out_ch * (size_t)total * sizeof(float));
    float* out = kept ? (float*)sd_kept_alloc((size_t)out_ch * (size_t)out_total * sizeof(float))
                      : aligned_floats((size_t)out_ch * (size_t)out_total);
    float* fresh = carry ? (float*)calloc(per_tail * (size_t)batch->count, sizeof(float)) : nullptr;
    if (P == nullptr || out == nullptr || (carry && fresh == nullptr)) {
        sd_kept_free(P);
        release(out, kept);
        free(fresh);
        return nullptr;
    }
    memset(out, 0, (size_t)out_ch * (size_t)out_total * sizeof(float));
    for (int t = 0; t < kernel; ++t) {
        convt_tap_product(P, in, in_ch, out_ch, total, weight, t);
        for (int i = 0; i < batch->count; ++i) {
            const int64_t n = batch->lengths[i], olen = n * stride, o0 = batch->offsets[i] * stride;
            for (int o = 0; o < out_ch; ++o) {
                const float* p = P + (size_t)o * total + batch->offsets[i];
                float* orow = out + (size_t)o * out_total + o0;
                float* trow = carry ? fresh + per_tail * i + (size_t)o * D : nullptr;
                for (int64_t m = 0; m < n; ++m) {
                    const int64_t at = t + m * stride;
                    if (at < olen) orow[at] += p[m];
                    else if (trow != nullptr && at < olen + D) trow[at - olen] += p[m];
                }
            }
        }
    }
    for (int i = 0; i < batch->count; ++i) {
        const int64_t olen = (int64_t)batch->lengths[i] * stride;
        if (!carry || olen < 1 || tails[i] == nullptr) continue;
        const int64_t head = D < olen ? D : olen;
        for (int o = 0; o < out_ch; ++o) {
            float* orow = out + (size_t)o * out_total + batch->offsets[i] * stride;
            const float* old = tails[i] + (size_t)o * D;
            for (int64_t q = 0; q < head; ++q) orow[q] += old[q];
        }
        memcpy(tails[i], fresh + per_tail * i, per_tail * sizeof(float));
    }
    add_bias(out, bias, out_ch, out_total);
    sd_kept_free(P);
    free(fresh);
    if (sd_phase_on()) ++t_figures.direct_convt_calls;
    return out;
}

// rag_convt with its result from plain memory or from the thread's kept blocks.
float* convt(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
             const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
             int32_t* out_lengths, int64_t* out_offsets, bool kept) {
    if (in == nullptr || weight == nullptr || in_ch < 1 || out_ch < 1 || kernel < 1 || stride < 1 || stride > kernel ||
        out_batch == nullptr || out_lengths == nullptr || out_offsets == nullptr || !batch_ok(batch) ||
        batch->total * stride > 2147483647)
        return nullptr;
    const int64_t total = batch->total, out_total = total * stride;
    if (rag_direct_convt_on()) {
        // When its buffers cannot be had, the default form below takes over.
        if (float* out = convt_direct(in, in_ch, out_ch, batch, kernel, stride, weight, bias, tails, kept)) {
            set_out_batch(batch, stride, out_batch, out_lengths, out_offsets);
            return out;
        }
    }
    const sd_panel* panel = sd_panel_find(weight, out_ch, in_ch, 1, kernel);
    float* out = kept ? (float*)sd_kept_alloc((size_t)out_ch * (size_t)out_total * sizeof(float))
                      : aligned_floats((size_t)out_ch * (size_t)out_total);
    // On the panel, block by block of columns when the taps' products of a block fit the cache.
    const int blocked = panel != nullptr && out != nullptr
                            ? sd_panel_convt(panel, out, out_total, in, total, batch->count, batch->offsets,
                                             batch->lengths, stride, bias, tails)
                            : 1;
    float* P = blocked == 1 ? (float*)sd_kept_alloc((size_t)kernel * out_ch * (size_t)total * sizeof(float)) : nullptr;
    if (blocked < 0 || (blocked == 1 && (P == nullptr || out == nullptr))) {
        sd_kept_free(P);
        release(out, kept);
        return nullptr;
    }
    // P (kernel * out_ch rows x total): row t * out_ch + o is tap t's W_t^T x in, W_t being in_ch x out_ch.
    bool ok = true;
    if (blocked == 0) {
        // The products and their overlap-add ran above, block by block.
        census_taps(kernel, out_ch, in_ch, total);
    } else if (panel != nullptr) {
        // The decoder's panel: the single-stream decoder's product.
        ok = sd_panel_conv_timed(panel, P, (size_t)total, in, (size_t)total, batch->count, batch->offsets, batch->lengths,
                           nullptr, 1, nullptr) == 0;
        if (ok) census_taps(kernel, out_ch, in_ch, total);
    } else if (packed_conv(P, in, in_ch, kernel * out_ch, batch, 1, 1, weight, nullptr, nullptr, out_ch)) {
        // Every tap in one packed product.
        census_taps(kernel, out_ch, in_ch, total);
    } else {
        // Without the packed product's temporaries, one matrix-library product a tap.
        for (int t = 0; t < kernel; ++t)
            convt_tap_product(P + (size_t)t * out_ch * (size_t)total, in, in_ch, out_ch, total, weight, t);
    }
    // The overlap-add the single-stream decoder uses: taps in order, the old tail, the bias.
    ok = ok && (blocked == 0 || sd_convt_overlap(out, out_total, P, total, out_ch, kernel, stride, batch->count,
                                                 batch->offsets, batch->lengths, bias, tails) == 0);
    if (ok) set_out_batch(batch, stride, out_batch, out_lengths, out_offsets);
    sd_kept_free(P);
    if (!ok) {
        release(out, kept);
        return nullptr;
    }
    return out;
}

// The stage's depthwise convolution in place over the batch: every stream's columns read where they
// lie, the columns before its first from its history, which then advances as cs_dwconv's does.
void dwconv_direct(float* out, const float* in, int channels, const qwen_sd_ragged* b, const float* weight,
                   const float* bias, float* const* histories) {
    constexpr int kTaps = 7, kHist = kTaps - 1;
    const int64_t total = b->total;
    for (int i = 0; i < b->count; ++i) {
        const int64_t n = b->lengths[i], s0 = b->offsets[i];
        if (n < 1) continue;
        for (int c = 0; c < channels; ++c) {
            float* h = histories[i] + (size_t)c * kHist;
            const float* x = in + (size_t)c * total + s0;
            float* y = out + (size_t)c * total + s0;
            const float* w = weight + (size_t)c * kTaps;
            const float bc = bias != nullptr ? bias[c] : 0.0f;
            for (int64_t t = 0; t < n; ++t) {
                float acc = bc;
                for (int j = 0; j < kTaps; ++j) {
                    const int64_t p = t - kHist + j;
                    acc += w[j] * (p >= 0 ? x[p] : h[kHist + p]);
                }
                y[t] = acc;
            }
        }
    }
    advance_histories(in, channels, b, kHist, histories);
}

}  // namespace

extern "C" {

rag_conv_figures* rag_conv_figures_get(void) { return &t_figures; }

int rag_min_panels(void) { return latched(g_min_panels, parse_min_panels); }
int64_t rag_last_panel_width(void) { return t_last_panel_width; }
int rag_stats_on(void) {
    return latched(g_stats, [] { return first_char_on("QWEN_SD_RAG_STATS"); });
}
// One switch with the single-stream transposed convolution.
int rag_direct_convt_on(void) { return cs_direct_convt_on(); }
int rag_direct_dwconv_on(void) {
    return latched(g_direct_dwconv, [] { return first_char_on("QWEN_SD_DIRECT_DWCONV"); });
}
void rag_reset_switches(void) {
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    for (std::atomic<int32_t>* v : {&g_amx_bf16, &g_min_panels, &g_stats, &g_direct_dwconv}) v->store(-1);
}

int rag_dwconv(float* out, const float* in, int channels, const qwen_sd_ragged* batch, const float* weight,
               const float* bias, float* const* histories) {
    if (out == nullptr || in == nullptr || weight == nullptr || histories == nullptr || channels < 1 ||
        !batch_ok(batch))
        return -1;
    for (int i = 0; i < batch->count; ++i)
        if (batch->lengths[i] > 0 && histories[i] == nullptr) return -1;
    if (rag_direct_dwconv_on()) {
        dwconv_direct(out, in, channels, batch, weight, bias, histories);
        if (sd_phase_on()) ++t_figures.direct_dwconv_calls;
        return 0;
    }
    // Each stream's columns gathered, convolved by the single-stream stage and put back.
    const int64_t total = batch->total;
    for (int i = 0; i < batch->count; ++i) {
        const int n = batch->lengths[i];
        if (n < 1) continue;
        float* part = (float*)sd_kept_alloc((size_t)channels * n * sizeof(float));
        if (part == nullptr) return -1;
        for (int c = 0; c < channels; ++c)
            memcpy(part + (size_t)c * n, in + (size_t)c * total + batch->offsets[i], (size_t)n * sizeof(float));
        float* z = cs_dwconv(part, channels, n, weight, bias, histories[i]);
        sd_kept_free(part);
        if (z == nullptr) return -1;
        for (int c = 0; c < channels; ++c)
            memcpy(out + (size_t)c * total + batch->offsets[i], z + (size_t)c * n, (size_t)n * sizeof(float));
        sd_tmp_free(z);
    }
    return 0;
}

void rag_advance_histories(const float* in, int in_ch, const qwen_sd_ragged* batch, int M, float* const* histories) {
    advance_histories(in, in_ch, batch, M, histories);
}

int rag_panels_in_use(void) { return 1; }
int rag_amx_bf16_on(void) { return latched(g_amx_bf16, parse_amx_bf16); }

int rag_conv1d(float* out, const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel,
               int dilation, const float* weight, const float* bias, float* const* histories) {
    if (out == nullptr || in == nullptr || weight == nullptr || in_ch < 1 || out_ch < 1 || kernel < 1 ||
        kernel > 7 || dilation < 1 || !batch_ok(batch))
        return -1;
    const int64_t total = batch->total;
    double* gemm_ms = kernel == 7 ? &t_figures.gemm_k7_ms : &t_figures.gemm_other_ms;
    count_call(kernel, (int64_t)out_ch * in_ch * kernel * total);
    {
        Timed tm(gemm_ms);
        if (multi_stream_int8(out, in, in_ch, out_ch, batch, kernel, dilation, weight, bias, histories)) {
            advance_histories(in, in_ch, batch, (kernel - 1) * dilation, histories);
            return 0;
        }
    }
    if (kernel == 1) {
        {
            Timed tm(gemm_ms);
            qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, out_ch, (int)total, in_ch, 1.0f, weight, in_ch, in,
                          (int)total, 0.0f, out, (int)total);
        }
        Timed tb(&t_figures.bias_ms);
        add_bias(out, bias, out_ch, total);
        return 0;
    }
    // The panel path. The matrix engine's bf16 and int8 panel kernels are absent on this processor
    // (rag_amx_bf16_on and sd_amx_d_enabled answer no), so its panels run on the packed f32 product
    // of our own kernels: the decoder's weight panel where the weight has one, else the packed product
    // with panels of at most the "QWEN_SD_CONV_NC" width. A panel that cannot get its scratch leaves
    // the whole convolution to the column product below.
    {
        bool ok = false;
        {
            Timed tm(gemm_ms);
            // The decoder's own weight panel when it has one: the single-stream decoder's product.
            const sd_panel* panel = sd_panel_find(weight, out_ch, in_ch, kernel, 1);
            if (panel != nullptr) {
                ok = sd_panel_conv_timed(panel, out, (size_t)total, in, (size_t)total, batch->count, batch->offsets,
                                         batch->lengths, histories, dilation, bias) == 0;
                // No column matrix: the input rows are copied once with each stream's history.
                if (ok && sd_phase_on() && kernel > 1) {
                    int64_t cols = 0;
                    for (int i = 0; i < batch->count; ++i)
                        if (batch->lengths[i] > 0) cols += batch->lengths[i] + (int64_t)(kernel - 1) * dilation;
                    t_figures.im2col_bytes += cols * in_ch * (int64_t)sizeof(float);
                }
            } else {
                // No panel: the packed product.
                int64_t cap = 0;
                ok = packed_conv(out, in, in_ch, out_ch, batch, kernel, dilation, weight, bias, histories, 0, &cap,
                                 panel_width_setting());
                if (ok) t_last_panel_width = cap;
            }
        }
        if (ok) {
            census_columns(out_ch, (int64_t)in_ch * kernel, total);
            advance_histories(in, in_ch, batch, (kernel - 1) * dilation, histories);
            return 0;
        }
        // The product could not get its temporaries: the column product redoes the whole convolution
        // (the histories are still untouched).
    }
    const int M = (kernel - 1) * dilation;
    const size_t K = (size_t)in_ch * kernel;
    int64_t chunk = (int64_t)(kColumnBytes / (K * sizeof(float)));
    if (chunk < 1) chunk = 1;
    if (chunk > total) chunk = total;
    float* col = aligned_floats(K * (size_t)chunk);
    if (col == nullptr) return -1;
    for (int64_t c0 = 0; c0 < total; c0 += chunk) {
        const int64_t w = total - c0 < chunk ? total - c0 : chunk;
        {
            Timed tc(&t_figures.im2col_ms);
            if (tc.slot != nullptr) t_figures.im2col_bytes += (int64_t)(K * (size_t)w * sizeof(float));
            memset(col, 0, K * (size_t)w * sizeof(float));
            for (int i = 0; i < batch->count; ++i) {
                const int64_t s0 = batch->offsets[i], n = batch->lengths[i];
                const int64_t a = s0 > c0 ? s0 : c0, e = s0 + n < c0 + w ? s0 + n : c0 + w;
                const float* hist = histories != nullptr ? histories[i] : nullptr;
                for (int c = 0; c < in_ch; ++c) {
                    const float* x = in + (size_t)c * total + s0;
                    const float* h = hist != nullptr ? hist + (size_t)c * M : nullptr;
                    for (int t = 0; t < kernel; ++t) {
                        float* row = col + ((size_t)c * kernel + t) * (size_t)w;
                        const int64_t back = (int64_t)(kernel - 1 - t) * dilation;
                        for (int64_t x_abs = a; x_abs < e; ++x_abs) {
                            const int64_t p = x_abs - s0 - back;
                            row[x_abs - c0] = p >= 0 ? x[p] : (h != nullptr ? h[M + p] : 0.0f);
                        }
                    }
                }
            }
        }
        Timed tg(gemm_ms);
        census_product(out_ch, (int)K, w, QWEN_LEAF_BLAS);
        qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, out_ch, (int)w, (int)K, 1.0f, weight, (int)K, col, (int)w, 0.0f,
                      out + c0, (int)total);
    }
    free(col);
    {
        Timed tb(&t_figures.bias_ms);
        add_bias(out, bias, out_ch, total);
    }
    advance_histories(in, in_ch, batch, M, histories);
    return 0;
}

float* rag_convt(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                 const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                 int32_t* out_lengths, int64_t* out_offsets) {
    return convt(in, in_ch, out_ch, batch, kernel, stride, weight, bias, tails, out_batch, out_lengths, out_offsets,
                 false);
}

float* rag_convt_kept(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                      const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                      int32_t* out_lengths, int64_t* out_offsets) {
    return convt(in, in_ch, out_ch, batch, kernel, stride, weight, bias, tails, out_batch, out_lengths, out_offsets,
                 true);
}

}  // extern "C"

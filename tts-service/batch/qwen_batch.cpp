// Batch state and batched projections: one weight matrix times one activation row per active
// slot, either gathered into one matrix-matrix product or as one matrix-vector product per slot
// (which reproduces the single-request results bit for bit).
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

// Every block carries a 64-byte header before it: the length of its own mapping, or 0 when it
// came from the heap. Blocks from 1 MiB up are anonymous mappings, which the kernel hands out
// zero-filled page by page as they are first touched: a batch of eight slots holds over half a
// gigabyte of key/value cache, and clearing all of it up front held every request's first audio
// back by tens of milliseconds a slot, though a slot only ever touches the positions it fills.
constexpr size_t kBlockHeader = 64;
constexpr size_t kMappedFrom = (size_t)1 << 20;

// Rounds the size up to a multiple of 64 and puts the 64-byte header in front, so the returned
// pointer stays 64-byte aligned on both routes: 100 bytes take 128 + 64 = 192. A request for 0
// bytes still yields a real block, which leaves null to mean failure alone.
void* zeroBlock(size_t bytes) {
    size_t rounded = (bytes + 63) / 64 * 64;
    if (rounded == 0) rounded = 64;
    const size_t whole = rounded + kBlockHeader;
    char* raw = nullptr;
    size_t mapped = 0;
    if (whole >= kMappedFrom) {
        void* m = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        raw = (char*)m;
        mapped = whole;
    } else {
        raw = (char*)aligned_alloc(64, whole);
        if (!raw) return nullptr;
        // Heap memory may hold old contents, so it is cleared by hand; a fresh mapping already
        // reads as zero.
        memset(raw, 0, whole);
    }
    memcpy(raw, &mapped, sizeof mapped);
    return raw + kBlockHeader;
}

// Accepts only pointers from zeroBlock, since it reads the header in front of the block to choose
// between munmap and free. Null is allowed, which lets a partly allocated batch be released.
void releaseBlock(void* block) {
    if (!block) return;
    char* raw = (char*)block - kBlockHeader;
    size_t mapped = 0;
    memcpy(&mapped, raw, sizeof mapped);
    if (mapped > 0) munmap(raw, mapped);
    else free(raw);
}

int maxOf(int a, int b) { return a > b ? a : b; }

// -1 undecided, else 0/1.
int g_no_beff = -1;
int g_no_solo = -1;
int g_no_matmul = -1;

// Only a value starting with 1 switches the option on; unset, empty or "0" leaves it off.
bool firstCharOne(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1';
}

bool noMatmul() {
    // Unlike firstCharOne, the mere presence of the variable counts here, so even "0" disables the
    // block products. The answer is kept until qwen_batch_switches_reset.
    if (g_no_matmul < 0) g_no_matmul = getenv("QWEN_BATCH_NOMATMUL") != nullptr ? 1 : 0;
    return g_no_matmul == 1;
}

// True when the list is exactly slots 0 to n-1 in order, or null, which means the same. Kernels
// that take rows straight from the slot arrays depend on this.
bool identity(const int32_t* active, int n) {
    if (!active) return true;
    for (int j = 0; j < n; ++j)
        if (active[j] != j) return false;
    return true;
}

// Weight bytes one pass over the matrix reads, for the statistics: 18 bytes per 32 weights for q4,
// one byte per weight plus 4 per row for int8, two per weight for bf16. A 64 by 64 matrix gives
// 2304, 4352 and 8192.
int64_t weightBytes(const q4_0_block* q4, const int8_t* i8, int rows, int cols) {
    if (q4) return (int64_t)rows * cols / 32 * 18;
    if (i8) return (int64_t)rows * (cols + 4);
    return (int64_t)rows * cols * 2;
}

// Packs the active rows side by side as columns, so element k of the j-th active slot lands at k *
// n + j. With active slots 1 and 3, element 5 of slot 3 goes to 5 * 2 + 1 = 11.
void gather(float* mmIn, const float* x, int cols, int xStride, int n, const int32_t* active) {
    for (int j = 0; j < n; ++j) {
        const float* row = x + (size_t)(active ? active[j] : j) * xStride;
        for (int k = 0; k < cols; ++k) mmIn[(size_t)k * n + j] = row[k];
    }
}

// Undoes the layout of gather: column j of the product goes back to the row of its slot. Rows of
// inactive slots are left untouched.
void scatter(float* out, const float* mmOut, int rows, int n, const int32_t* active) {
    for (int j = 0; j < n; ++j) {
        float* row = out + (size_t)(active ? active[j] : j) * rows;
        for (int r = 0; r < rows; ++r) row[r] = mmOut[(size_t)r * n + j];
    }
}

// The region back end set in place of this build's (none), or null.
const qwen_batch_detail::RegionBackEnd* g_region_back_end = nullptr;

}  // namespace

extern "C" {

int qwen_batch_beff_disabled(void) {
    if (g_no_beff < 0) g_no_beff = firstCharOne("QWEN_BATCH_NO_BEFF") ? 1 : 0;
    return g_no_beff;
}

int qwen_batch_solo_disabled(void) {
    if (g_no_solo < 0) g_no_solo = firstCharOne("QWEN_BATCH_NO_SOLO") ? 1 : 0;
    return g_no_solo;
}

// Forgets the cached answers here and in the other batch parts, so the next query reads the
// environment again.
void qwen_batch_switches_reset(void) {
    g_no_beff = g_no_solo = g_no_matmul = -1;
    qwen_batch_detail::resetTalkerSwitches();
    qwen_batch_detail::resetCpSwitches();
    qwen_batch_detail::resetServeSwitches();
}

// Copies the dimensions from the context and allocates the scratch rows and key/value caches for
// all slots up front. Returns null on a bad argument or a failed allocation; a returned batch must
// go to qwen_batch_free.
qwen_batch* qwen_batch_alloc(qwen_tts_ctx* ctx, int slots, int max_pos) {
    if (!ctx || slots < 1 || slots > QWEN_BATCH_MAX_SLOTS || max_pos <= 0) return nullptr;
    // The first layer must carry query weights in one of the three forms: bf16, int8 or q4.
    if (!ctx->layers || (!ctx->layers[0].q_proj && !ctx->layers[0].q_i8 && !ctx->layers[0].q_q4)) return nullptr;
    qwen_batch* b = (qwen_batch*)calloc(1, sizeof(qwen_batch));
    if (!b) return nullptr;
    b->slots = (uint32_t)slots;
    b->n_active = slots;
    // A new batch starts with all its slots active, in order.
    for (int i = 0; i < slots; ++i) b->active[i] = i;
    b->hidden = ctx->hidden_size;
    b->q_dim = ctx->num_attention_heads * ctx->head_dim;
    b->kv_dim = ctx->num_key_value_heads * ctx->head_dim;
    b->intermediate = ctx->intermediate_size;
    b->layers = ctx->num_hidden_layers;
    b->max_pos = max_pos;
    b->cp_hidden = ctx->cp_hidden_size;
    b->cp_q_dim = ctx->cp_num_attention_heads * ctx->cp_head_dim;
    b->cp_kv_dim = ctx->cp_num_key_value_heads * ctx->cp_head_dim;
    b->cp_intermediate = ctx->cp_intermediate_size;
    b->cp_layers = ctx->cp_num_hidden_layers;
    b->cp_max_pos = QWEN_BATCH_CP_POSITIONS;
    const size_t B = (size_t)slots, H = (size_t)b->hidden, I = (size_t)b->intermediate;
    const size_t f = sizeof(float), h = sizeof(uint16_t);
    // One 16-bit value per slot, layer, position and key/value column. Two slots, 4 layers, 100
    // positions and a width of 512 make 409600 values, or 819200 bytes for each of the two caches.
    size_t kv = B * (size_t)b->layers * (size_t)max_pos * (size_t)b->kv_dim;
    b->x = (float*)zeroBlock(B * H * f);
    b->x_norm = (float*)zeroBlock(B * H * f);
    b->q = (float*)zeroBlock(B * b->q_dim * f);
    b->k = (float*)zeroBlock(B * b->kv_dim * f);
    b->v = (float*)zeroBlock(B * b->kv_dim * f);
    b->attn = (float*)zeroBlock(B * b->q_dim * f);
    b->proj = (float*)zeroBlock(B * H * f);
    // Each slot's row holds the gate half and the up half together, hence twice the intermediate
    // size.
    b->gate_up = (float*)zeroBlock(B * 2 * I * f);
    b->swiglu_tmp = (float*)zeroBlock(I * f);
    // Sized for the widest projection input with all slots gathered, so one block serves the
    // different projections in turn.
    b->mm_in = (float*)zeroBlock(B * maxOf(maxOf(b->hidden, b->q_dim), b->intermediate) * f);
    // The result block also serves the codec-head projection of continuous serving.
    b->mm_out = (float*)zeroBlock(B * maxOf(maxOf(2 * b->intermediate, b->hidden), maxOf(b->q_dim, ctx->codec_vocab_size)) * f);
    b->k_cache = (uint16_t*)zeroBlock(kv * h);
    b->v_cache = (uint16_t*)zeroBlock(kv * h);
    // Raising the dimensions to at least 1 before the cast keeps a negative value from becoming a
    // huge size_t.
    const size_t C = (size_t)maxOf(b->cp_hidden, 1), CI = (size_t)maxOf(b->cp_intermediate, 1);
    const size_t cq = (size_t)maxOf(b->cp_q_dim, 1), ckv = (size_t)maxOf(b->cp_kv_dim, 1);
    // The gate/up rows double as embedding rows of the Talker's width in the input phases.
    size_t gateUpRow = 2 * CI > (size_t)b->hidden ? 2 * CI : (size_t)b->hidden;
    if ((size_t)ctx->cp_mtp_in > gateUpRow) gateUpRow = (size_t)ctx->cp_mtp_in;
    size_t cpKv = B * (size_t)maxOf(b->cp_layers, 1) * QWEN_BATCH_CP_POSITIONS * ckv;
    b->cp_x = (float*)zeroBlock(B * C * f);
    b->cp_x_norm = (float*)zeroBlock(B * C * f);
    b->cp_q = (float*)zeroBlock(B * cq * f);
    b->cp_k = (float*)zeroBlock(B * ckv * f);
    b->cp_v = (float*)zeroBlock(B * ckv * f);
    b->cp_attn = (float*)zeroBlock(B * cq * f);
    b->cp_proj = (float*)zeroBlock(B * C * f);
    b->cp_gate_up = (float*)zeroBlock(B * gateUpRow * f);
    b->cp_swiglu_tmp = (float*)zeroBlock(CI * f);
    size_t mmInWidth = (size_t)maxOf(maxOf((int)C, (int)cq), maxOf((int)CI, ctx->cp_mtp_in));
    b->cp_mm_in = (float*)zeroBlock(B * mmInWidth * f);
    b->cp_mm_out = (float*)zeroBlock(B * (size_t)maxOf(maxOf(2 * (int)CI, (int)C), maxOf((int)cq, ctx->codebook_size)) * f);
    b->cp_k_cache = (uint16_t*)zeroBlock(cpKv * h);
    b->cp_v_cache = (uint16_t*)zeroBlock(cpKv * h);
    void* all[] = {b->x,     b->x_norm,    b->q,       b->k,       b->v,         b->attn,       b->proj,
                   b->gate_up, b->swiglu_tmp, b->mm_in, b->mm_out, b->k_cache,  b->v_cache,    b->cp_x,
                   b->cp_x_norm, b->cp_q,   b->cp_k,    b->cp_v,    b->cp_attn,   b->cp_proj,    b->cp_gate_up,
                   b->cp_swiglu_tmp, b->cp_mm_in, b->cp_mm_out, b->cp_k_cache, b->cp_v_cache};
    // The allocations are checked together here rather than one by one, which works because
    // qwen_batch_free skips the null pointers.
    for (void* p : all)
        if (!p) {
            qwen_batch_free(b);
            return nullptr;
        }
    return b;
}

void qwen_batch_free(qwen_batch* b) {
    if (!b) return;
    // This list has to match the one in qwen_batch_alloc: a new buffer belongs in both, or it is
    // either unchecked or leaked.
    void* all[] = {b->x,     b->x_norm,    b->q,       b->k,       b->v,         b->attn,       b->proj,
                   b->gate_up, b->swiglu_tmp, b->mm_in, b->mm_out, b->k_cache,  b->v_cache,    b->cp_x,
                   b->cp_x_norm, b->cp_q,   b->cp_k,    b->cp_v,    b->cp_attn,   b->cp_proj,    b->cp_gate_up,
                   b->cp_swiglu_tmp, b->cp_mm_in, b->cp_mm_out, b->cp_k_cache, b->cp_v_cache};
    for (void* p : all) releaseBlock(p);
    free(b);
}

// Compacts the per-slot flags into a list of slot numbers in rising order: flags 0, 1, 0, 1 give
// active slots 1 and 3 with n_active 2. Null flags, or the disabling switch, make all slots
// active.
void qwen_batch_pack_active(qwen_batch* b, const uint8_t* flags) {
    if (!b) return;
    int B = (int)b->slots;
    if (!flags || qwen_batch_beff_disabled()) {
        for (int i = 0; i < B; ++i) b->active[i] = i;
        b->n_active = B;
        return;
    }
    int n = 0;
    for (int i = 0; i < B; ++i)
        if (flags[i]) b->active[n++] = i;
    // With no flag set, slot 0 is kept active so that n_active is at least 1 for the code that
    // follows.
    if (n == 0) {
        b->active[0] = 0;
        n = 1;
    }
    b->n_active = n;
}

/* ---- projections ---- */

void qwen_batch_proj(float* out, const uint16_t* w, const float* x, int rows, int cols, int x_stride, int n,
                     const int32_t* active, int force_matvec, float* mm_in, float* mm_out) {
    if (n <= 0) return;
    // One product per slot reads and writes the slot rows directly and leaves mm_in and mm_out
    // unused. A single slot takes this route too, as gathering it would gain nothing.
    if (n == 1 || force_matvec || noMatmul()) {
        for (int j = 0; j < n; ++j) {
            int s = active ? active[j] : j;
            qwen_matvec_bf16(out + (size_t)s * rows, w, x + (size_t)s * x_stride, rows, cols);
        }
        return;
    }
    // The block route needs mm_in to hold cols * n floats and mm_out rows * n.
    gather(mm_in, x, cols, x_stride, n, active);
    qwen_matmat_bf16(mm_out, w, mm_in, rows, cols, n);
    scatter(out, mm_out, rows, n, active);
}

void qwen_batch_proj_q(float* out, const uint16_t* w_bf16, const int8_t* w_i8, const float* w_s,
                       const q4_0_block* w_q4, const float* x, int rows, int cols, int x_stride, int n,
                       const int32_t* active, int force_matvec, float* mm_in, float* mm_out) {
    if (n <= 0) return;
    const bool stats = qwen_matmat_stats_enabled() != 0;
    // The weight form is picked in a fixed order here and below: q4 if present, then int8, then
    // bf16.
    const int64_t bytes = weightBytes(w_q4, w_i8, rows, cols);
    const bool forced = force_matvec || noMatmul();
    if (n == 1 || forced) {
        if (stats) {
            // A lone slot and forced per-slot products go to separate counters. The forced case
            // multiplies the bytes by n because each product reads the whole weight matrix again.
            if (!forced) {
                qwen_matmat_stats_note(17, (int64_t)rows * cols);
                qwen_matmat_stats_note_bytes(bytes);
            } else {
                qwen_matmat_stats_note(16, (int64_t)rows * cols * n);
                qwen_matmat_stats_note_bytes(bytes * n);
            }
        }
        for (int j = 0; j < n; ++j) {
            int s = active ? active[j] : j;
            float* y = out + (size_t)s * rows;
            const float* xs = x + (size_t)s * x_stride;
            if (w_q4) qwen_matvec_q4_0(y, w_q4, xs, rows, cols);
            else if (w_i8) qwen_matvec_int8(y, w_i8, w_s, xs, rows, cols);
            else qwen_matvec_bf16(y, w_bf16, xs, rows, cols);
        }
        return;
    }
    // The block product reads the weights once for all slots, so the bytes are not multiplied by
    // n.
    if (stats) qwen_matmat_stats_note_bytes(bytes);
    // The native kernels take x and out without a slot list, so they are tried only when the
    // active slots run from 0 to n-1 without gaps. The q4 form has no such kernel here.
    if (identity(active, n) && !w_q4) {
        qwen_census_op(w_i8 ? 43 : 44, rows, cols, n);
        // The native kernel of the weight form may take the whole product (it writes the output itself);
        // the ones built here decline.
        const int native = w_i8 ? qwen_kleidi_matmul_i8_native(out, w_i8, x, rows, cols, n)
                                : qwen_kleidi_matmul_bf16_native(out, w_bf16, x, rows, cols, n);
        // Nonzero means the output is already written; on 0 the gathered product below does the
        // work.
        if (native) return;
    }
    gather(mm_in, x, cols, x_stride, n, active);
    // One block product over the slots: it reads the weights once, and may differ from the per-slot
    // products in the last bits.
    if (w_q4) qwen_matmat_q4_0(mm_out, w_q4, mm_in, rows, cols, n);
    else if (w_i8) qwen_matmat_int8(mm_out, w_i8, w_s, mm_in, rows, cols, n);
    else qwen_matmat_bf16(mm_out, w_bf16, mm_in, rows, cols, n);
    scatter(out, mm_out, rows, n, active);
}

void qwen_batch_proj_qkv(float* q_out, float* k_out, float* v_out, const uint16_t* wq_bf16, const int8_t* wq_i8,
                         const float* wq_s, const q4_0_block* wq_q4, const uint16_t* wk_bf16, const int8_t* wk_i8,
                         const float* wk_s, const q4_0_block* wk_q4, const uint16_t* wv_bf16, const int8_t* wv_i8,
                         const float* wv_s, const q4_0_block* wv_q4, const float* x, int q_rows, int kv_rows,
                         int cols, int x_stride, int n, const int32_t* active, int force_matvec, float* mm_in,
                         float* mm_out) {
    if (n <= 0) return;
    // Tries to compute the three projections in one pass over a shared gathered input. That needs
    // several slots in unbroken order, no q4 weights, and all three matrices in the same form.
    if (n > 1 && !force_matvec && identity(active, n) && !noMatmul() && !wq_q4 && !wk_q4 && !wv_q4) {
        int fused = 0;
        if (wq_i8 && wk_i8 && wv_i8) {
            gather(mm_in, x, cols, x_stride, n, active);
            // The results lie one after another in mm_out: q first, then k from q_rows * n, then v
            // from (q_rows + kv_rows) * n. With 1024 and 512 rows and 4 slots, k starts at 4096
            // and v at 6144.
            fused = qwen_matmat_int8_qkv(mm_out, mm_out + (size_t)q_rows * n, mm_out + (size_t)(q_rows + kv_rows) * n,
                                         wq_i8, wk_i8, wv_i8, wq_s, wk_s, wv_s, mm_in, cols, q_rows, kv_rows, n);
        } else if (wq_bf16 && wk_bf16 && wv_bf16) {
            gather(mm_in, x, cols, x_stride, n, active);
            fused = qwen_matmat_bf16_qkv(mm_out, mm_out + (size_t)q_rows * n, mm_out + (size_t)(q_rows + kv_rows) * n,
                                         wq_bf16, wk_bf16, wv_bf16, mm_in, cols, q_rows, kv_rows, n);
        }
        // A zero result means the kernel declined. Nothing has reached the output rows yet, so the
        // separate projections below can start over.
        if (fused) {
            scatter(q_out, mm_out, q_rows, n, active);
            scatter(k_out, mm_out + (size_t)q_rows * n, kv_rows, n, active);
            scatter(v_out, mm_out + (size_t)(q_rows + kv_rows) * n, kv_rows, n, active);
            // Keys and values have the same shape, so the key matrix is counted twice.
            if (qwen_matmat_stats_enabled() != 0)
                qwen_matmat_stats_note_bytes(
                    wq_i8 ? weightBytes(nullptr, wq_i8, q_rows, cols) + 2 * weightBytes(nullptr, wk_i8, kv_rows, cols)
                          : weightBytes(nullptr, nullptr, q_rows, cols) + 2 * weightBytes(nullptr, nullptr, kv_rows, cols));
            return;
        }
    }
    // Each projection picks its own weight form and route, so mixed forms work here. The three
    // share mm_in and mm_out and must therefore run one after another.
    qwen_batch_proj_q(q_out, wq_bf16, wq_i8, wq_s, wq_q4, x, q_rows, cols, x_stride, n, active, force_matvec, mm_in,
                      mm_out);
    qwen_batch_proj_q(k_out, wk_bf16, wk_i8, wk_s, wk_q4, x, kv_rows, cols, x_stride, n, active, force_matvec, mm_in,
                      mm_out);
    qwen_batch_proj_q(v_out, wv_bf16, wv_i8, wv_s, wv_q4, x, kv_rows, cols, x_stride, n, active, force_matvec, mm_in,
                      mm_out);
}

}  // extern "C"

/* ---- attention of every slot ---- */

namespace {

// One record read by all tasks of an attendSlots call.
struct AttendTask {
    const qwen_batch_detail::SlotAttention* a;
    int groups;  // key/value head groups per slot
};

// Runs attention for key/value heads g0 up to but not including g1 of slot s, with the query heads
// that share them. It normalizes and rotates q and k in place, adds this position to the caches,
// then attends. Each call changes only its own heads' part of q, k and the caches, which lets
// several calls work on one slot at the same time.
void attendGroup(const qwen_batch_detail::SlotAttention& a, int s, int g0, int g1) {
    const int qd = a.heads * a.hd, kvd = a.kvHeads * a.hd, per = a.heads / a.kvHeads;
    // Slots may stand at different positions; without a list they all use the shared one.
    const int p = a.positions ? a.positions[s] : a.pos;
    float* q = a.q + (size_t)s * qd;
    float* k = a.k + (size_t)s * kvd;
    const float* v = a.v + (size_t)s * kvd;
    // The caches are laid out slot by slot, with the layers inside each slot.
    const size_t base = (size_t)s * a.slotStride + a.layerOffset;
    uint16_t* kc = a.kCache + base;
    uint16_t* vc = a.vCache + base;
    // The last group also takes the query heads left over by an uneven division: 10 query heads
    // over 4 key/value heads give 2 each, and the last group ends at 10 instead of 8.
    const int h0 = g0 * per, h1 = g1 == a.kvHeads ? a.heads : g1 * per;
    float* qh = q + (size_t)h0 * a.hd;
    float* kh = k + (size_t)g0 * a.hd;
    // The order matters: heads are normalized first, then rotated for position p, and only then
    // are the keys cached. Earlier positions can then be reused as stored, without repeating
    // either step.
    qwen_rms_norm_per_head(qh, a.qNorm, 1, h1 - h0, a.hd, a.eps);
    qwen_rms_norm_per_head(kh, a.kNorm, 1, g1 - g0, a.hd, a.eps);
    apply_rope_neox(qh, h1 - h0, a.hd, a.cosT, a.sinT, p);
    apply_rope_neox(kh, g1 - g0, a.hd, a.cosT, a.sinT, p);
    // Row p of this layer's cache, starting at head g0. Values are stored as projected, with no
    // normalization or rotation.
    const size_t at = (size_t)p * kvd + (size_t)g0 * a.hd;
    f32_to_bf16_vec(kc + at, kh, (g1 - g0) * a.hd);
    f32_to_bf16_vec(vc + at, v + (size_t)g0 * a.hd, (g1 - g0) * a.hd);
    // Reads positions 0 to p, hence the length p + 1. The current key and value must already be in
    // the cache, or the position could not attend to itself.
    qwen_causal_attention_bf16kv_heads(a.out + (size_t)s * qd, q, kc, vc, 1, p + 1, a.heads, a.kvHeads, a.scale, a.hd,
                                       p, h0, h1);
}

// Splits the task number into a place in the slot list and a group. With 4 groups over 8 key/value
// heads, task 6 is the second listed slot, group 2, and covers heads 4 and 5.
void attendTask(uint64_t i, uint64_t, void* ctx) {
    const AttendTask& t = *(const AttendTask*)ctx;
    const int slot = (int)(i / (uint64_t)t.groups), g = (int)(i % (uint64_t)t.groups);
    const int kv = t.a->kvHeads;
    attendGroup(*t.a, t.a->slots[slot], g * kv / t.groups, (g + 1) * kv / t.groups);
}

// Below this many multiply-adds a layer's attention runs on the calling thread: a hand-off to the
// pool would cost more than it saves.
constexpr int64_t kAttendParallelMacs = 1 << 17;

}  // namespace

namespace qwen_batch_detail {

// Runs one layer's attention for the listed slots, either on the calling thread or as slot and
// head-group tasks in the pool. The split does not change which heads are computed.
void attendSlots(const SlotAttention& a) {
    if (a.count <= 0 || a.kvHeads < 1) return;
    // The estimate grows with the position, since attention covers all earlier entries. With 16
    // heads of 64 values a position costs 2048, so a single slot reaches the limit of 131072 at
    // its 64th position.
    int64_t macs = 0;
    for (int j = 0; j < a.count; ++j) {
        int p = a.positions ? a.positions[a.slots[j]] : a.pos;
        macs += (int64_t)(p + 1) * a.heads * a.hd * 2;
    }
    const int threads = qwen_get_threads();
    // Inside a running parallel region the work stays on the calling thread instead of starting a
    // nested one.
    if (threads < 2 || qwen_parallel_active() || macs < kAttendParallelMacs) {
        for (int j = 0; j < a.count; ++j) attendGroup(a, a.slots[j], 0, a.kvHeads);
        return;
    }
    // Enough tasks that every thread gets several: a late thread then takes fewer.
    int groups = (4 * threads + a.count - 1) / a.count;
    // More groups than key/value heads would leave tasks with no heads. With 8 threads and 3 slots
    // the count comes to 11, which 8 key/value heads cut to 8.
    if (groups > a.kvHeads) groups = a.kvHeads;
    if (groups < 1 || a.heads % a.kvHeads != 0) groups = 1;  // uneven groups: one task a slot
    // The record lives on this stack frame, so this relies on qwen_parallel returning only after
    // the last task is done.
    AttendTask t{&a, groups};
    qwen_parallel((uint64_t)a.count * (uint64_t)groups, attendTask, &t);
}

namespace {

// Shared by the tasks of one swigluSlots call; pairs is indexed by slot number, scratch by task
// number.
struct SwigluSlots {
    float* pairs;
    int inter;
    const int32_t* slots;
    float* scratch;  // inter floats per task
};

void swigluTask(uint64_t i, uint64_t, void* ctx) {
    const SwigluSlots& t = *(const SwigluSlots*)ctx;
    // For listed slots 2 and 5, tasks 0 and 1 work on rows 2 and 5 of pairs but use scratch pieces
    // 0 and 1, so the scratch needs room only for the listed slots.
    qwen_swiglu_inplace(t.pairs + (size_t)t.slots[i] * 2 * (size_t)t.inter, t.scratch + i * (size_t)t.inter, t.inter);
}

}  // namespace

// Applies the activation in place to the gate/up row of each listed slot. The caller's scratch
// holds just inter floats, enough for one slot at a time, so the parallel route uses a buffer of
// its own.
void swigluSlots(float* pairs, int inter, const int32_t* slots, int count, float* scratch) {
    if (count <= 0 || inter < 1) return;
    // Belongs to the calling thread and is kept between calls; the pool's threads receive a
    // pointer to it through the task record.
    thread_local ThreadFloats perSlot;
    float* tmp = count >= 2 && qwen_get_threads() >= 2 && !qwen_parallel_active()
                     ? perSlot.get((size_t)count * (size_t)inter)
                     : nullptr;
    // Also reached when the per-slot buffer could not be obtained, so the result is still
    // computed, one slot after another.
    if (tmp == nullptr) {
        for (int j = 0; j < count; ++j) qwen_swiglu_inplace(pairs + (size_t)slots[j] * 2 * (size_t)inter, scratch, inter);
        return;
    }
    SwigluSlots t{pairs, inter, slots, tmp};
    qwen_parallel((uint64_t)count, swigluTask, &t);
}

// Keeps the pointer without copying the table, so the table must outlive its use. Null brings back
// the built-in kernels. The pointer is read without a lock, so change it only while no batch work
// is running.
void setRegionBackEnd(const RegionBackEnd* backEnd) { g_region_back_end = backEnd; }

// An installed back end also decides the team size, in place of the pool's own.
int regionTeam() { return g_region_back_end ? g_region_back_end->team : qwen_parallel_team(); }

// Each entry of an installed table may be null, and the built-in kernel then stands in for that
// entry alone. The other prepared functions follow the same rule.
int preparedUsable(int m, int n, int k) {
    const RegionBackEnd* r = g_region_back_end;
    return r && r->preparedUsable ? r->preparedUsable(m, n, k) : qwen_kleidi_i8_region_usable(m, n, k);
}
int preparedQkvUsable(int m, int n, int k) {
    const RegionBackEnd* r = g_region_back_end;
    return r && r->preparedQkvUsable ? r->preparedQkvUsable(m, n, k) : qwen_kleidi_i8_qkv_region_usable(m, n, k);
}
void* preparedPrep(const float* activations, int rowBytes, int k, int n) {
    const RegionBackEnd* r = g_region_back_end;
    // The buffer returned here is later read by preparedRun or preparedRunQkv. A table that
    // replaces prep should replace those as well, or the built-in kernels would receive a layout
    // they did not make.
    if (r && r->prep) return r->prep(activations, rowBytes, k, n);
    return qwen_kleidi_i8_region_prep(activations, rowBytes, k, n);
}
void preparedRun(const int8_t* w, float* product, int rowBytes, const void* prepared, int n_out, int k, int n,
                 int member, int members) {
    const RegionBackEnd* r = g_region_back_end;
    if (r && r->preparedRun)
        r->preparedRun(w, product, rowBytes, prepared, n_out, k, n, member, members);
    else
        qwen_kleidi_i8_region_run(w, product, rowBytes, prepared, n_out, k, n, member, members);
}
void preparedRunQkv(const int8_t* wq, const int8_t* wk, const int8_t* wv, float* q, float* kk, float* v,
                    const void* prepared, int dq, int dkv, int k, int n, int member, int members) {
    const RegionBackEnd* r = g_region_back_end;
    if (r && r->preparedRunQkv)
        r->preparedRunQkv(wq, wk, wv, q, kk, v, prepared, dq, dkv, k, n, member, members);
    else
        qwen_kleidi_i8_qkv_region_run(wq, wk, wv, q, kk, v, prepared, dq, dkv, k, n, member, members);
}

}  // namespace qwen_batch_detail

extern "C" {

/* ---- int8 region runner: none on this build ---- */

int qwen_region_i8_usable(int n_out, int k, int n) {
    const qwen_batch_detail::RegionBackEnd* r = g_region_back_end;
    // Without a back end the answer is 0. Callers need to ask first, because the matching run
    // function then does nothing and leaves the product unwritten.
    return r && r->usable ? r->usable(n_out, k, n) : 0;
}
int qwen_region_i8_qkv_usable(int dq, int dkv, int k, int n) {
    const qwen_batch_detail::RegionBackEnd* r = g_region_back_end;
    return r && r->qkvUsable ? r->qkvUsable(dq, dkv, k, n) : 0;
}

// Quantizes one column of a row-major matrix to int8 and returns the scale that turns the integers
// back into approximate floats. The values 0.5, -2 and 1 have a largest magnitude of 2 and a
// factor of 63.5, so they become 32, -127 and 64 with a scale of about 0.01575.
float qwen_region_i8_quant_col(int8_t* out, const float* matrix, int k, int stride, int column) {
    if (k <= 0) return 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < k; ++i) {
        float a = fabsf(matrix[(size_t)i * stride + column]);
        if (a > amax) amax = a;  // a NaN never raises it
    }
    // A column of zeros, or of nothing but NaN, would divide by zero below; it is stored as zeros
    // with scale 0.
    if (amax == 0.0f) {
        memset(out, 0, (size_t)k);
        return 0.0f;
    }
    const float factor = 127.0f / amax;
    for (int i = 0; i < k; ++i) {
        // Nearest integer with ties to even (the default rounding mode), then the int8 range.
        float q = nearbyintf(matrix[(size_t)i * stride + column] * factor);
        // NaN is tested first because it fails both range comparisons and would reach the int
        // cast, which is undefined for it.
        out[i] = (int8_t)(q != q ? 0 : q > 127.0f ? 127 : q < -128.0f ? -128 : (int)q);
    }
    // The inverse of factor, so an entry times this scale gives back the input to within rounding.
    return amax * (1.0f / 127.0f);
}

void qwen_region_i8_run(float* product, const int8_t* w, const float* w_scales, const int8_t* block,
                        const float* col_scales, int n_out, int k, int n, int member, int members) {
    const qwen_batch_detail::RegionBackEnd* r = g_region_back_end;
    // Does nothing when no back end supplies run, in line with the 0 from qwen_region_i8_usable.
    if (r && r->run) r->run(product, w, w_scales, block, col_scales, n_out, k, n, member, members);
}
void qwen_region_i8_run_qkv(float* q, float* kk, float* v, const int8_t* wq, const float* sq, const int8_t* wk,
                            const float* sk, const int8_t* wv, const float* sv, const int8_t* block,
                            const float* col_scales, int dq, int dkv, int k, int n, int member, int members) {
    const qwen_batch_detail::RegionBackEnd* r = g_region_back_end;
    if (r && r->runQkv) r->runQkv(q, kk, v, wq, sq, wk, sk, wv, sv, block, col_scales, dq, dkv, k, n, member, members);
}

}  // extern "C"

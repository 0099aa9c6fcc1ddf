// Batched Code Predictor: the 15 residual codes of one frame for every active slot, position by
// position, each projection one batched product over the active slots; one slot alone takes the
// single-request predictor over its cache region.
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <algorithm>
#include <initializer_list>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

constexpr int kBooks = 15;
constexpr int kFramePositions = 16;  // positions of one frame

// Process-wide switches, -1 until read.
int g_frame_region = -1;
int g_batch_head = -1;
int g_profile = -1;
int g_cp_region = -1;
int g_cp_region_mode = -1;
long g_profile_frames = 0;
double g_seed_ms = 0, g_step_ms = 0, g_head_ms = 0;

bool onUnlessZero(const char* name) {
    const char* v = getenv(name);
    return !(v && v[0] == '0');
}

bool batchHeadOn() {
    if (g_batch_head < 0) g_batch_head = onUnlessZero("QWEN_CP_BATCH_HEAD") ? 1 : 0;
    return g_batch_head == 1;
}
bool frameRegionOn() {
    if (g_frame_region < 0) g_frame_region = onUnlessZero("QWEN_CP_FRAME_REGION") ? 1 : 0;
    return g_frame_region == 1;
}
bool cpRegionOn() {
    if (g_cp_region < 0) g_cp_region = onUnlessZero("QWEN_CP_REGION") ? 1 : 0;
    return g_cp_region == 1;
}
bool profileOn() {
    if (g_profile < 0) {
        const char* v = getenv("QWEN_CP_PROFILE");
        g_profile = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return g_profile == 1;
}

double nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// The region mode, decided at the first batched step or frame of the process that asks: it needs a
// persistent team of threads and a usable region back end (this runtime has neither, so it is
// decided off); then whether this step or frame of n rows may run as one region.
bool cpRegionOk(const qwen_tts_ctx* ctx, const qwen_batch* b, int n) {
    if (g_cp_region_mode < 0) {
        int team = qwen_batch_detail::regionTeam();
        int mode = 0;
        const cp_layer* l0 = ctx->cp_layers;
        bool int8Layer = l0 && l0->q_i8 && l0->k_i8 && l0->v_i8 && l0->o_i8 && l0->gate_up_i8 && l0->down_i8 && !l0->q_q4 &&
                         !l0->k_q4 && !l0->v_q4 && !l0->o_q4 && !l0->gate_up_q4 && !l0->down_q4;
        if (cpRegionOn() && team > 1 && b->slots > 1 && int8Layer) {
            int H = b->cp_hidden, Dq = b->cp_q_dim, Dkv = b->cp_kv_dim, I = b->cp_intermediate;
            if (qwen_region_i8_qkv_usable(Dq, Dkv, H, 2) && qwen_region_i8_usable(H, Dq, 2) &&
                qwen_region_i8_usable(2 * I, H, 2) && qwen_region_i8_usable(H, I, 2))
                mode = 1;
            else if (qwen_batch_detail::preparedQkvUsable(Dq, Dkv, H) && qwen_batch_detail::preparedUsable(2, H, Dq) &&
                     qwen_batch_detail::preparedUsable(2, 2 * I, H) && qwen_batch_detail::preparedUsable(2, H, I))
                mode = 2;
        }
        g_cp_region_mode = mode;
        fprintf(stderr, "[cp] transformer step as one parallel region: %s (team %d)\n",
                mode == 1 ? "ON" : mode == 2 ? "ON (KleidiAI prepared state)" : "off", team);
    }
    return qwen_batch_detail::cpRegionAdmits(g_cp_region_mode, b, n);
}

// Batched int8 input projection of the selected rows; false when not handled.
bool cp_batch_mtp(qwen_tts_ctx* ctx, qwen_batch* b, float* residual, const float* const* rows, const uint8_t* mask) {
    if (!batchHeadOn() || !ctx->cp_mtp_i8 || !ctx->cp_mtp_weight) return false;
    int B = (int)b->slots, R = B < 64 ? B : 64, sel[64], n = 0;
    for (int s = 0; s < R; ++s)
        if (!mask || mask[s]) sel[n++] = s;
    int H = b->cp_hidden, E = ctx->cp_mtp_in;
    if (n < 2 || n > 16 || !qwen_region_i8_usable(H, E, n)) return false;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < E; ++k) b->cp_mm_in[(size_t)k * n + j] = rows[sel[j]][k];
    qwen_matmat_int8(b->cp_mm_out, ctx->cp_mtp_i8, ctx->cp_mtp_i8_scale, b->cp_mm_in, H, E, n);
    for (int j = 0; j < n; ++j) {
        float* r = residual + (size_t)sel[j] * H;
        for (int i = 0; i < H; ++i) r[i] = b->cp_mm_out[(size_t)i * n + j] + (ctx->cp_mtp_bias ? ctx->cp_mtp_bias[i] : 0);
    }
    return true;
}

// Batched int8 head g; false when not handled: only where the int8 region runner takes the shape (it
// takes none here).
bool cp_batch_lm(qwen_tts_ctx* ctx, qwen_batch* b, const float* normed, int g, int32_t* codes, const uint8_t* flags) {
    if (!batchHeadOn() || !ctx->cp_lm_head_i8[g] || ctx->cp_lm_head_q4[g]) return false;
    int B = (int)b->slots, R = B < 64 ? B : 64, sel[64], n = 0;
    if (B < 1) return false;
    for (int s = 0; s < R; ++s)
        if (!flags || flags[s]) sel[n++] = s;
    int H = b->cp_hidden, V = ctx->codebook_size;
    if (n < 2 || n > 16 || !qwen_region_i8_usable(V, H, n)) return false;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < H; ++k) b->cp_mm_in[(size_t)k * n + j] = normed[(size_t)sel[j] * H + k];
    qwen_matmat_int8(b->cp_mm_out, ctx->cp_lm_head_i8[g], ctx->cp_lm_head_i8_scale[g], b->cp_mm_in, V, H, n);
    for (int j = 0; j < n; ++j) {
        int best = 0;
        if (V >= 2) {
            float m = b->cp_mm_out[j];
            for (int i = 1; i < V; ++i)
                if (b->cp_mm_out[(size_t)i * n + j] > m) {
                    m = b->cp_mm_out[(size_t)i * n + j];
                    best = i;
                }
        }
        codes[(size_t)sel[j] * kBooks + g] = best;
    }
    return true;
}

// ---- The step and the whole frame as one parallel region ----
//
// A team of S members enters once and walks every phase; row m belongs to member m mod S, the
// projections are shared out by the int8 region runner (or the prepared back end in mode 2), and
// every phase ends at the spinning barrier, so no member reads what another writes in the same
// phase. One batched Code Predictor call at a time per process: the scratch pair is shared.

qwen_batch_detail::RegionScratch g_cp_region_scratch;
bool g_frame_notice = false;

// The region's scratch (see RegionScratch) for n rows, handed to `a`. False when it cannot be had.
bool cp_region_scratch(int n, int width, int I, int8_t** i8, float** floats) {
    const bool ok = g_cp_region_scratch.provide(n, width, I);
    *i8 = g_cp_region_scratch.i8;
    *floats = g_cp_region_scratch.floats;
    return ok;
}

// What every member of a region shares; built on the caller's stack.
struct cp_region_args : qwen_batch_detail::RegionBlock {
    qwen_tts_ctx* ctx;
    qwen_batch* b;
    float* x;                // residual rows
    float* xNorm;            // normed rows
    int32_t pos;             // the step region's position; 0 in the frame region
    const int32_t* rows;     // row m is slot rows[m]
    float* swiglu;           // I floats per row
    const float* hidden;     // frame region: the Talker's hidden row of each slot
    const int32_t* first;    // frame region: each slot's codebook-0 code
    int32_t* codes;          // frame region: 15 codes per slot
};

// What every Code Predictor region starts from: the model, the batch, its activation and product blocks,
// the message prefix, the residual and normed rows and the n active rows.
void cpRegionStart(cp_region_args* a, qwen_tts_ctx* ctx, qwen_batch* b, int n) {
    a->ctx = ctx;
    a->b = b;
    a->in = b->cp_mm_in;
    a->out = b->cp_mm_out;
    a->tag = "[cp]";
    a->x = b->cp_x;
    a->xNorm = b->cp_x_norm;
    a->n = n;
    a->rows = b->active;
}

using qwen_batch_detail::regionRunProj;
using qwen_batch_detail::regionWriteRow;

// Every layer at position p for all rows; the caller has laid out the first activation (layer 0's
// normed rows). With `times`, each phase's time in nanoseconds is added to its total (RegionPhase).
void cp_region_layers(cp_region_args* a, int member, int S, int p, int64_t* times) {
    qwen_tts_ctx* ctx = a->ctx;
    qwen_batch* b = a->b;
    const int H = b->cp_hidden, Dq = b->cp_q_dim, Dkv = b->cp_kv_dim, L = b->cp_layers;
    const int hd = ctx->cp_head_dim;
    if (L < 1) return;
    const float eps = ctx->rms_norm_eps, scale = 1.0f / sqrtf((float)hd);
    int64_t mark = times ? qwen_costmap_now_ns() : 0;
    const auto lap = [&](int total) {
        if (!times) return;
        const int64_t now = qwen_costmap_now_ns();
        times[total] += now - mark;
        mark = now;
    };
    const qwen_batch_detail::RegionLayerRows rows{b->cp_q, b->cp_k, b->cp_v, b->cp_attn, b->cp_proj, b->cp_gate_up,
                                                  a->x, a->xNorm, a->swiglu, a->rows, H, Dq, Dkv, b->cp_intermediate,
                                                  L, eps};
    // Norms, rotary position, the cache write and the attention of one slot.
    const auto attend = [ctx, b, L, Dq, Dkv, hd, p, eps, scale](int l, const cp_layer& ly, int32_t s) {
        qwen_batch_detail::SlotAttention at{b->cp_q, b->cp_k, b->cp_v, b->cp_attn, ly.q_norm, ly.k_norm,
                                           ctx->cp_rope_cos, ctx->cp_rope_sin, b->cp_k_cache, b->cp_v_cache,
                                           (size_t)L * QWEN_BATCH_CP_POSITIONS * Dkv,
                                           (size_t)l * QWEN_BATCH_CP_POSITIONS * Dkv, nullptr, p, &s, 1, Dq / hd,
                                           Dkv / hd, hd, eps, scale};
        qwen_batch_detail::attendSlots(at);
    };
    qwen_batch_detail::regionLayers(a, rows, ctx->cp_layers, member, S, attend, lap);
}

// The step region: the normed rows become the first activation, then every layer at the position.
void cp_region_task(uint64_t index, uint64_t count, void* context) {
    cp_region_args* a = (cp_region_args*)context;
    const int member = (int)index, S = (int)count, H = a->b->cp_hidden;
    for (int m = member; m < a->n; m += S) regionWriteRow(a, m, a->xNorm + (size_t)a->rows[m] * H, H);
    qwen_barrier_wait(&a->barrier);
    cp_region_layers(a, member, S, a->pos, nullptr);
}

// Runs one step of n rows at position p as one region; false (nothing done) without a team or scratch.
bool runCpStepRegion(qwen_tts_ctx* ctx, qwen_batch* b, int p, int n) {
    const int S = qwen_batch_detail::regionTeam();
    if (S < 2) return false;
    const int H = b->cp_hidden, Dq = b->cp_q_dim, I = b->cp_intermediate;
    const int width = H > Dq ? (H > I ? H : I) : (Dq > I ? Dq : I);
    cp_region_args a{};
    if (!cp_region_scratch(n, width, I, &a.i8, &a.swiglu)) return false;
    cpRegionStart(&a, ctx, b, n);
    a.pos = p;
    a.prepared = g_cp_region_mode == 2 ? 1 : 0;
    qwen_barrier_init(&a.barrier, S);
    qwen_parallel((uint64_t)S, cp_region_task, &a);
    return true;
}

// Column j of the product block as the arg-max over its N values: the lowest index wins ties.
int32_t columnArgmax(const float* product, int j, int n, int N) {
    int32_t best = 0;
    if (N < 2) return 0;
    float top = product[j];
    for (int i = 1; i < N; ++i)
        if (product[(size_t)i * n + j] > top) {
            top = product[(size_t)i * n + j];
            best = i;
        }
    return best;
}

// The whole frame: for each of the 16 positions the input rows, their int8 input projection, every
// layer, and from position 1 on the head of the previous codebook, all in the int8 region runner.
void cp_region_frame_task(uint64_t index, uint64_t count, void* context) {
    cp_region_args* a = (cp_region_args*)context;
    const int member = (int)index, S = (int)count;
    qwen_tts_ctx* ctx = a->ctx;
    qwen_batch* b = a->b;
    const int T = ctx->hidden_size, H = b->cp_hidden, E = ctx->cp_mtp_in, V = ctx->codebook_size, n = a->n;
    const int embedWidth = E > T ? E : T;
    const float eps = ctx->rms_norm_eps;
    const bool timing = qwen_costmap_level() > 0;
    int64_t seed = 0, head = 0, layers[qwen_batch_detail::kPhaseCount] = {0, 0, 0, 0, 0, 0};
    const auto sync = [a] { qwen_barrier_wait(&a->barrier); };
    for (int U = 0; U < kFramePositions; ++U) {
        const int64_t t0 = timing ? qwen_costmap_now_ns() : 0;
        for (int j = member; j < n; j += S) {
            const int s = a->rows[j];
            const float* input = a->hidden + (size_t)s * T;
            if (U >= 1) {
                float* row = b->cp_gate_up + (size_t)j * embedWidth;
                if (U == 1) qwen_bf16_to_f32_vec(row, ctx->codec_embedding + (size_t)a->first[s] * T, T);
                else {
                    const int32_t c = a->codes[(size_t)s * kBooks + (U - 2)];
                    qwen_bf16_to_f32_vec(row, ctx->cp_codec_embedding[U - 2] + (size_t)c * E, E);
                }
                input = row;
            }
            regionWriteRow(a, j, input, E);
        }
        sync();
        regionRunProj(a, ctx->cp_mtp_i8, ctx->cp_mtp_i8_scale, H, E, member, S);
        sync();
        for (int j = member; j < n; j += S) {
            const int s = a->rows[j];
            float* x = a->x + (size_t)s * H;
            float* xn = a->xNorm + (size_t)s * H;
            for (int i = 0; i < H; ++i) x[i] = b->cp_mm_out[(size_t)i * n + j];
            if (ctx->cp_mtp_bias) qwen_add_inplace(x, ctx->cp_mtp_bias, H);
            qwen_rms_norm(xn, x, ctx->cp_layers[0].input_norm, 1, H, eps);
            regionWriteRow(a, j, xn, H);
        }
        sync();
        if (timing) seed += qwen_costmap_now_ns() - t0;
        cp_region_layers(a, member, S, U, timing ? layers : nullptr);
        if (U < 1) continue;
        const int64_t t1 = timing ? qwen_costmap_now_ns() : 0;
        const int g = U - 1;
        for (int j = member; j < n; j += S) {
            const int s = a->rows[j];
            float* xn = a->xNorm + (size_t)s * H;
            qwen_rms_norm(xn, a->x + (size_t)s * H, ctx->cp_norm, 1, H, eps);
            regionWriteRow(a, j, xn, H);
        }
        sync();
        regionRunProj(a, ctx->cp_lm_head_i8[g], ctx->cp_lm_head_i8_scale[g], V, H, member, S);
        sync();
        // The code of row j is read again only by this member (row j's input at the next position).
        for (int j = member; j < n; j += S) a->codes[(size_t)a->rows[j] * kBooks + g] = columnArgmax(b->cp_mm_out, j, n, V);
        if (timing) head += qwen_costmap_now_ns() - t1;
    }
    if (timing) {
        qwen_region_add_ns(68, seed);
        qwen_region_add_ns(69, layers[qwen_batch_detail::kPhaseQkv]);
        qwen_region_add_ns(70, layers[qwen_batch_detail::kPhaseAttn]);
        qwen_region_add_ns(71, layers[qwen_batch_detail::kPhaseOut]);
        qwen_region_add_ns(72, layers[qwen_batch_detail::kPhaseGateUp]);
        qwen_region_add_ns(73, layers[qwen_batch_detail::kPhaseDown]);
        qwen_region_add_ns(74, layers[qwen_batch_detail::kPhaseOther]);
        qwen_region_add_ns(75, head);
    }
}

// The whole frame as one region when its gate admits it (the caller has checked the switches, B and
// the step admission for n rows); false, with nothing done, leaves the frame to the ordinary path.
bool runCpFrameRegion(qwen_tts_ctx* ctx, qwen_batch* b, const float* hidden, const int32_t* first, int32_t* codes,
                      const uint8_t* flags, int n) {
    const int B = (int)b->slots, S = qwen_batch_detail::regionTeam();
    if (S < 2) return false;
    int flagged = B;
    if (flags) {
        flagged = 0;
        for (int s = 0; s < B; ++s) flagged += flags[s] != 0;
    }
    if (flagged != n) return false;
    if (!ctx->cp_mtp_weight || !ctx->cp_mtp_i8 || !ctx->codec_embedding) return false;
    for (int g = 0; g < kBooks; ++g)
        if (!ctx->cp_lm_head_i8[g] || ctx->cp_lm_head_q4[g]) return false;
    for (int g = 0; g < kBooks - 1; ++g)
        if (!ctx->cp_codec_embedding[g]) return false;
    const int T = ctx->hidden_size, H = b->cp_hidden, Dq = b->cp_q_dim, I = b->cp_intermediate;
    const int E = ctx->cp_mtp_in, V = ctx->codebook_size, Vc = ctx->codec_vocab_size;
    if (!qwen_region_i8_usable(H, E, n) || !qwen_region_i8_usable(V, H, n)) return false;
    const auto widest = [](std::initializer_list<int> v) { return std::max(v); };
    if (widest({H, Dq, I}) < E || widest({2 * I, H, Dq}) < V || T < E || (int64_t)B * 2 * I < (int64_t)n * T)
        return false;
    for (int j = 0; j < n; ++j) {
        const int32_t c = first[b->active[j]];
        if (c < 0 || c >= Vc) return false;
    }
    cp_region_args a{};
    if (!cp_region_scratch(n, widest({H, Dq, I, E}), I, &a.i8, &a.swiglu)) return false;
    cpRegionStart(&a, ctx, b, n);
    a.pos = 0;
    a.hidden = hidden;
    a.first = first;
    a.codes = codes;
    if (!g_frame_notice) {
        g_frame_notice = true;
        fprintf(stderr, "[cp] whole decode frame as one parallel region: ON (team %d, BW %d)\n", S, n);
    }
    qwen_barrier_init(&a.barrier, S);
    qwen_parallel((uint64_t)S, cp_region_frame_task, &a);
    return true;
}

void batch_cp_transformer_step(qwen_tts_ctx* ctx, qwen_batch* b, int p, const uint8_t* flags) {
    const int B = (int)b->slots, C = b->cp_hidden, CI = b->cp_intermediate, cq = b->cp_q_dim, ckv = b->cp_kv_dim;
    const int hd = ctx->cp_head_dim, heads = cq / hd, kvHeads = ckv / hd, L = b->cp_layers;
    const float eps = ctx->rms_norm_eps, scale = 1.0f / sqrtf((float)hd);
    auto isActive = [&](int s) { return !flags || flags[s] != 0; };
    const int level = qwen_costmap_level();
    for (int s = 0; s < B; ++s)
        if (isActive(s))
            qwen_rms_norm(b->cp_x_norm + (size_t)s * C, b->cp_x + (size_t)s * C, ctx->cp_layers[0].input_norm, 1, C, eps);
    int n = b->n_active < 1 ? B : b->n_active;
    // All layers as one region when admitted and its scratch is there; else layer by layer.
    if (cpRegionOk(ctx, b, n) && runCpStepRegion(ctx, b, p, n)) return;
    const int32_t* act = b->active;
    int32_t attending[QWEN_BATCH_MAX_SLOTS];
    int attendCount = 0;
    for (int s = 0; s < B; ++s)
        if (isActive(s)) attending[attendCount++] = s;
    for (int l = 0; l < L; ++l) {
        cp_layer* ly = &ctx->cp_layers[l];
        if (level >= 2) qwen_region_begin_(22);
        qwen_batch_proj_qkv(b->cp_q, b->cp_k, b->cp_v, ly->q_proj, ly->q_i8, ly->q_i8_scale, ly->q_q4, ly->k_proj,
                            ly->k_i8, ly->k_i8_scale, ly->k_q4, ly->v_proj, ly->v_i8, ly->v_i8_scale, ly->v_q4,
                            b->cp_x_norm, cq, ckv, C, C, n, act, b->force_matvec, b->cp_mm_in, b->cp_mm_out);
        if (level >= 2) qwen_region_end_(22), qwen_region_begin_(23);
        qwen_batch_detail::SlotAttention at{b->cp_q, b->cp_k, b->cp_v, b->cp_attn, ly->q_norm, ly->k_norm,
                                           ctx->cp_rope_cos, ctx->cp_rope_sin, b->cp_k_cache, b->cp_v_cache,
                                           (size_t)L * QWEN_BATCH_CP_POSITIONS * ckv,
                                           (size_t)l * QWEN_BATCH_CP_POSITIONS * ckv, nullptr, p, attending,
                                           attendCount, heads, kvHeads, hd, eps, scale};
        qwen_batch_detail::attendSlots(at);
        if (level >= 2) qwen_region_end_(23), qwen_region_begin_(24);
        qwen_batch_proj_q(b->cp_proj, ly->o_proj, ly->o_i8, ly->o_i8_scale, ly->o_q4, b->cp_attn, C, cq, cq, n, act,
                          b->force_matvec, b->cp_mm_in, b->cp_mm_out);
        for (int s = 0; s < B; ++s)
            if (isActive(s))
                qwen_rms_norm_residual(b->cp_x_norm + (size_t)s * C, b->cp_x + (size_t)s * C, b->cp_proj + (size_t)s * C,
                                       ly->post_attn_norm, C, eps);
        if (level >= 2) qwen_region_end_(24), qwen_region_begin_(25);
        qwen_batch_proj_q(b->cp_gate_up, ly->gate_up, ly->gate_up_i8, ly->gate_up_i8_scale, ly->gate_up_q4,
                          b->cp_x_norm, 2 * CI, C, C, n, act, b->force_matvec, b->cp_mm_in, b->cp_mm_out);
        qwen_batch_detail::swigluSlots(b->cp_gate_up, CI, attending, attendCount, b->cp_swiglu_tmp);
        if (level >= 2) qwen_region_end_(25), qwen_region_begin_(26);
        qwen_batch_proj_q(b->cp_proj, ly->down_proj, ly->down_i8, ly->down_i8_scale, ly->down_q4, b->cp_gate_up, C, CI,
                          2 * CI, n, act, b->force_matvec, b->cp_mm_in, b->cp_mm_out);
        for (int s = 0; s < B; ++s) {
            if (!isActive(s)) continue;
            float* x = b->cp_x + (size_t)s * C;
            float* xn = b->cp_x_norm + (size_t)s * C;
            if (l + 1 < L) qwen_rms_norm_residual(xn, x, b->cp_proj + (size_t)s * C, ctx->cp_layers[l + 1].input_norm, C, eps);
            else qwen_add_inplace(x, b->cp_proj + (size_t)s * C, C);
        }
        if (level >= 2) qwen_region_end_(26);
    }
}

void heads(qwen_tts_ctx* ctx, qwen_batch* b, int g, int32_t* codes, const uint8_t* flags) {
    const int B = (int)b->slots, C = b->cp_hidden, V = ctx->codebook_size;
    const bool costmap = qwen_costmap_level() > 0;
    if (costmap) qwen_region_begin_(27);
    for (int s = 0; s < B; ++s) {
        if (flags && !flags[s]) {
            codes[(size_t)s * kBooks + g] = 0;
            continue;
        }
        qwen_rms_norm(b->cp_x_norm + (size_t)s * C, b->cp_x + (size_t)s * C, ctx->cp_norm, 1, C, ctx->rms_norm_eps);
    }
    if (!cp_batch_lm(ctx, b, b->cp_x_norm, g, codes, flags)) {
        // Each active slot's own arg-max of head g, in the first weight form the head has.
        for (int s = 0; s < B; ++s) {
            if (flags && !flags[s]) continue;
            const float* xn = b->cp_x_norm + (size_t)s * C;
            int code;
            if (ctx->cp_lm_head_q4[g]) code = qwen_argmax_matvec_q4_0(xn, ctx->cp_lm_head_q4[g], C, V);
            else if (ctx->cp_lm_head_i8[g])
                code = qwen_argmax_matvec_int8(xn, ctx->cp_lm_head_i8[g], ctx->cp_lm_head_i8_scale[g], C, V);
            else code = qwen_argmax_matvec_bf16(xn, ctx->cp_lm_head[g], C, V);
            codes[(size_t)s * kBooks + g] = code;
        }
    }
    if (costmap) qwen_region_end_(27);
}

// The input rows of one position: embedding row of `code` from `table` (rows x width) projected into
// each active slot's residual row; zeros for a code out of range.
void positionInput(qwen_tts_ctx* ctx, qwen_batch* b, const uint16_t* table, int tableRows, int width,
                   const int32_t* codeOf, int codeStride, const uint8_t* flags, int minEmbedded) {
    const int B = (int)b->slots, C = b->cp_hidden, R = B < 64 ? B : 64;
    uint8_t embedded[64];
    const float* rows[64];
    int count = 0;
    for (int s = 0; s < R; ++s) {
        bool on = (!flags || flags[s]) && table;
        int c = codeOf[(size_t)s * codeStride];
        embedded[s] = on && c >= 0 && c < tableRows;
        float* row = b->cp_gate_up + (size_t)s * width;
        rows[s] = row;
        if (embedded[s]) {
            qwen_bf16_to_f32_vec(row, table + (size_t)c * width, width);
            ++count;
        }
    }
    bool handled = count >= minEmbedded && B <= 64 && cp_batch_mtp(ctx, b, b->cp_x, rows, embedded);
    for (int s = 0; s < R; ++s) {
        if (flags && !flags[s]) continue;
        float* x = b->cp_x + (size_t)s * C;
        if (!embedded[s]) memset(x, 0, sizeof(float) * (size_t)C);
        else if (!handled) cp_mtp_project(ctx, x, rows[s]);
    }
}

}  // namespace

namespace qwen_batch_detail {
bool cpRegionAdmits(int mode, const qwen_batch* b, int n) {
    if (mode == 0 || !b || n < 2 || n > 16 || b->force_matvec != 0) return false;
    const int H = b->cp_hidden, Dq = b->cp_q_dim, Dkv = b->cp_kv_dim, I = b->cp_intermediate;
    // The Q, K and V products lie one after the other in the product block, which must hold them.
    if (Dq + 2 * Dkv > std::max({2 * I, H, Dq})) return false;
    if (mode == 2) return true;
    // The int8 runner must still take this step's row count.
    return qwen_region_i8_qkv_usable(Dq, Dkv, H, n) && qwen_region_i8_usable(H, Dq, n) &&
           qwen_region_i8_usable(2 * I, H, n) && qwen_region_i8_usable(H, I, n);
}

void resetCpSwitches() {
    g_frame_region = g_batch_head = g_profile = g_cp_region = g_cp_region_mode = -1;
    g_frame_notice = false;
    g_profile_frames = 0;
    g_seed_ms = g_step_ms = g_head_ms = 0;
}
}  // namespace qwen_batch_detail

extern "C" {

int qwen_cp_region_mode(void) { return g_cp_region_mode; }

int qwen_batch_cp_predict(qwen_tts_ctx* ctx, qwen_batch* b, const float* hidden, const int32_t* first,
                          int32_t* codes, const uint8_t* flags) {
    if (!ctx || !b || !ctx->cp_layers || !ctx->cp_layers[0].q_proj || !ctx->cp_lm_head[0]) return -2;
    int saved = qwen_mm_component_get();
    qwen_mm_component(QWEN_COMP_CP);
    const int B = (int)b->slots, C = b->cp_hidden, T = ctx->hidden_size, L = b->cp_layers, ckv = b->cp_kv_dim;
    if (flags && !qwen_batch_solo_disabled()) {
        int count = 0, j = -1;
        for (int s = 0; s < B; ++s)
            if (flags[s]) ++count, j = s;
        if (count == 1) {
            uint16_t* savedK = ctx->cp_k_cache;
            uint16_t* savedV = ctx->cp_v_cache;
            size_t offset = (size_t)L * j * QWEN_BATCH_CP_POSITIONS * ckv;
            ctx->cp_k_cache = b->cp_k_cache + offset;
            ctx->cp_v_cache = b->cp_v_cache + offset;
            memset(codes, 0, sizeof(int32_t) * (size_t)B * kBooks);
            int rc = qwen_cp_predict(ctx, hidden + (size_t)j * T, first[j], codes + (size_t)j * kBooks);
            ctx->cp_k_cache = savedK;
            ctx->cp_v_cache = savedV;
            qwen_batch_pack_active(b, flags);
            qwen_mm_component(saved);
            return rc;
        }
    }
    const bool costmap = qwen_costmap_level() > 0;
    if (costmap) qwen_region_begin_(21);
    qwen_batch_pack_active(b, flags);
    const int R = B < 64 ? B : 64;
    auto isActive = [&](int s) { return !flags || flags[s] != 0; };
    // The whole frame as one region when its gate admits it.
    const int frameRows = b->n_active < 1 ? B : b->n_active;
    if (frameRegionOn() && batchHeadOn() && B <= 64 && frameRows >= 2 && frameRows <= 16 &&
        cpRegionOk(ctx, b, frameRows) && runCpFrameRegion(ctx, b, hidden, first, codes, flags, frameRows)) {
        for (int s = 0; s < B; ++s)
            if (!isActive(s)) {
                memset(b->cp_x + (size_t)s * C, 0, sizeof(float) * (size_t)C);
                memset(codes + (size_t)s * kBooks, 0, sizeof(int32_t) * kBooks);
            }
        qwen_mm_component(saved);
        if (costmap) qwen_region_end_(21);
        return 0;
    }
    // Position 0: the projected hidden state.
    {
        const float* rows[64];
        bool any = false;
        for (int s = 0; s < R; ++s) {
            rows[s] = hidden + (size_t)s * T;
            any = any || isActive(s);
        }
        bool handled = any && B <= 64 && cp_batch_mtp(ctx, b, b->cp_x, rows, flags);
        for (int s = 0; s < R; ++s) {
            float* x = b->cp_x + (size_t)s * C;
            if (!isActive(s)) memset(x, 0, sizeof(float) * (size_t)C);
            else if (!handled) cp_mtp_project(ctx, x, hidden + (size_t)s * T);
        }
    }
    batch_cp_transformer_step(ctx, b, 0, flags);
    positionInput(ctx, b, ctx->codec_embedding, ctx->codec_vocab_size, T, first, 1, flags, 2);
    batch_cp_transformer_step(ctx, b, 1, flags);
    heads(ctx, b, 0, codes, flags);
    const bool profile = profileOn();
    double mark = profile ? nowMs() : 0;
    for (int g = 1; g < kBooks; ++g) {
        positionInput(ctx, b, ctx->cp_codec_embedding[g - 1], ctx->codebook_size, ctx->cp_mtp_in, codes + (g - 1),
                      kBooks, flags, 2);
        double t1 = profile ? nowMs() : 0;
        batch_cp_transformer_step(ctx, b, g + 1, flags);
        double t2 = profile ? nowMs() : 0;
        heads(ctx, b, g, codes, flags);
        if (profile) {
            double t3 = nowMs();
            g_seed_ms += t1 - mark, g_step_ms += t2 - t1, g_head_ms += t3 - t2;
            mark = t3;
        }
    }
    for (int s = 0; s < B; ++s)
        if (!isActive(s)) memset(codes + (size_t)s * kBooks, 0, sizeof(int32_t) * kBooks);
    if (profile) {
        ++g_profile_frames;
        double sum = g_seed_ms + g_step_ms + g_head_ms;
        if (g_profile_frames % 500 == 0 && sum > 0) {
            double f = (double)g_profile_frames;
            fprintf(stderr,
                    "[CP] frames=%ld  seed %.0f ms (%.1f%%)  step %.0f ms (%.1f%%)  head %.0f ms (%.1f%%)  | per frame: "
                    "seed %.3f  step %.3f  head %.3f ms\n",
                    g_profile_frames, g_seed_ms, 100.0 * g_seed_ms / sum, g_step_ms, 100.0 * g_step_ms / sum, g_head_ms,
                    100.0 * g_head_ms / sum, g_seed_ms / f, g_step_ms / f, g_head_ms / f);
        }
    }
    qwen_mm_component(saved);
    if (costmap) qwen_region_end_(21);
    return 0;
}

}  // extern "C"

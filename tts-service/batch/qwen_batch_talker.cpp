// Batched Talker step: every active slot advances one position through all Talker layers with its
// own position and cache region; one slot alone takes the single-request step over its region.
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

// Region mode: -1 undecided, then 0 off, 1 int8 runner, 2 prepared state.
int g_region_mode = -1;

bool envOffWhenZero(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '0';
}

void decideRegionMode(const qwen_tts_ctx* ctx, const qwen_batch* b) {
    if (g_region_mode >= 0) return;
    int team = qwen_batch_detail::regionTeam();
    int mode = 0;
    const talker_layer& l0 = ctx->layers[0];
    bool int8Layer = l0.q_i8 && l0.k_i8 && l0.v_i8 && l0.o_i8 && l0.gate_up_i8 && l0.down_i8 && !l0.q_q4 &&
                     !l0.k_q4 && !l0.v_q4 && !l0.o_q4 && !l0.gate_up_q4 && !l0.down_q4;
    if (!envOffWhenZero("QWEN_TK_REGION") && team > 1 && b->slots > 1 && int8Layer) {
        int T = b->hidden, Dq = b->q_dim, Dkv = b->kv_dim, I = b->intermediate;
        if (qwen_region_i8_qkv_usable(Dq, Dkv, T, 2) && qwen_region_i8_usable(T, Dq, 2) &&
            qwen_region_i8_usable(2 * I, T, 2) && qwen_region_i8_usable(T, I, 2))
            mode = 1;
        else if (qwen_batch_detail::preparedQkvUsable(Dq, Dkv, T) && qwen_batch_detail::preparedUsable(2, T, Dq) &&
                 qwen_batch_detail::preparedUsable(2, 2 * I, T) && qwen_batch_detail::preparedUsable(2, T, I))
            mode = 2;
    }
    g_region_mode = mode;
    const char* word = mode == 1 ? "ON" : mode == 2 ? "ON (KleidiAI prepared state)" : "off";
    fprintf(stderr, "[talker] batched step as one parallel region: %s (team %d)\n", word, team);
}

// Bytes of one weight matrix in the form the single-request step reads (Q6_0, else Q4_0, else int8
// with its row scales, else bf16).
int64_t stepMatrixBytes(const uint16_t* bf16, const int8_t* i8, const float* i8_scale, const q4_0_block* q4,
                        const q6_0_block* q6, int rows, int cols) {
    const int64_t blocks = (int64_t)rows * (cols / 32);
    if (q6) return blocks * (int64_t)sizeof(q6_0_block);
    if (q4) return blocks * (int64_t)sizeof(q4_0_block);
    if (i8 && i8_scale) return (int64_t)rows * (cols + 4);
    return bf16 ? (int64_t)rows * cols * 2 : 0;
}

// Bytes of the Talker weights one single-request step reads.
int64_t talkerStepBytes(const qwen_tts_ctx* ctx, const qwen_batch* b) {
    const int H = b->hidden, qd = b->q_dim, kvd = b->kv_dim, I = b->intermediate;
    int64_t bytes = 0;
    for (int l = 0; l < b->layers; ++l) {
        const talker_layer& y = ctx->layers[l];
        bytes += stepMatrixBytes(y.q_proj, y.q_i8, y.q_i8_scale, y.q_q4, y.q_q6, qd, H);
        bytes += stepMatrixBytes(y.k_proj, y.k_i8, y.k_i8_scale, y.k_q4, y.k_q6, kvd, H);
        bytes += stepMatrixBytes(y.v_proj, y.v_i8, y.v_i8_scale, y.v_q4, y.v_q6, kvd, H);
        bytes += stepMatrixBytes(y.o_proj, y.o_i8, y.o_i8_scale, y.o_q4, y.o_q6, H, qd);
        bytes += stepMatrixBytes(y.gate_up, y.gate_up_i8, y.gate_up_i8_scale, y.gate_up_q4, y.gate_up_q6, 2 * I, H);
        bytes += stepMatrixBytes(y.down_proj, y.down_i8, y.down_i8_scale, y.down_q4, y.down_q6, H, I);
    }
    return bytes;
}

int largestPosition(const qwen_batch* b, const int32_t* positions) {
    if (!positions) return b->pos;
    int m = positions[0];
    for (uint32_t s = 1; s < b->slots; ++s)
        if (positions[s] > m) m = positions[s];
    return m;
}

// The region's process-wide scratch (one batched Talker step at a time per process).
qwen_batch_detail::RegionScratch g_region_scratch;

// What every member of the region shares; built by the step on its stack.
struct tk_region_args : qwen_batch_detail::RegionBlock {
    qwen_tts_ctx* ctx;
    qwen_batch* b;
    const int32_t* positions;  // per slot; null: the batch's shared position
    const uint8_t* flags;
    const int32_t* rows;       // row m is slot rows[m]
    float scale;               // attention scale
    float* swiglu;             // I floats per row
};

using qwen_batch_detail::regionWriteRow;

// The whole layer stack of one step, run by every member; rows go to members in turn, and every phase
// ends at the barrier so that no member reads what another writes in the same phase.
void tk_region_task(uint64_t index, uint64_t count, void* context) {
    tk_region_args* a = (tk_region_args*)context;
    const int member = (int)index, S = (int)count;
    qwen_tts_ctx* ctx = a->ctx;
    qwen_batch* b = a->b;
    const int T = b->hidden, Dkv = b->kv_dim, Lt = b->layers, n = a->n;
    const float eps = ctx->rms_norm_eps;
    for (int m = member; m < n; m += S) {
        const int s = a->rows[m];
        qwen_rms_norm(b->x_norm + (size_t)s * T, b->x + (size_t)s * T, ctx->layers[0].input_norm, 1, T, eps);
        regionWriteRow(a, m, b->x_norm + (size_t)s * T, T);
    }
    qwen_barrier_wait(&a->barrier);
    const qwen_batch_detail::RegionLayerRows rows{b->q, b->k, b->v, b->attn, b->proj, b->gate_up, b->x, b->x_norm,
                                                  a->swiglu, a->rows, T, b->q_dim, Dkv, b->intermediate, Lt, eps};
    // Norms, rotary positions, the cache write and the attention of one slot.
    const auto attend = [a, ctx, b, Lt, Dkv, eps](int l, const talker_layer& ly, int32_t s) {
        qwen_batch_detail::SlotAttention at{b->q, b->k, b->v, b->attn, ly.q_norm, ly.k_norm, ctx->rope_cos,
                                           ctx->rope_sin, b->k_cache, b->v_cache, (size_t)Lt * b->max_pos * Dkv,
                                           (size_t)l * b->max_pos * Dkv, a->positions, b->pos, &s, 1,
                                           ctx->num_attention_heads, ctx->num_key_value_heads, ctx->head_dim, eps,
                                           a->scale};
        qwen_batch_detail::attendSlots(at);
    };
    qwen_batch_detail::regionLayers(a, rows, ctx->layers, member, S, attend, [](int) {});
}

// Runs the step's layer stack as one region when the step is admitted and its scratch is there; false
// leaves the step to its ordinary path.
bool runTalkerRegion(qwen_tts_ctx* ctx, qwen_batch* b, const int32_t* positions, const uint8_t* flags) {
    const int n = b->n_active >= 1 ? b->n_active : (int)b->slots;
    if (!qwen_batch_detail::talkerRegionAdmits(g_region_mode, b, n)) return false;
    // Every member spins at the barrier until the last arrives: only a team running at once will do.
    const int S = qwen_batch_detail::regionTeam();
    if (S < 2) return false;
    const int T = b->hidden, Dq = b->q_dim, I = b->intermediate;
    if (!g_region_scratch.provide(n, T > Dq ? (T > I ? T : I) : (Dq > I ? Dq : I), I)) return false;
    tk_region_args a{};
    a.in = b->mm_in;
    a.out = b->mm_out;
    a.tag = "[talker]";
    a.ctx = ctx;
    a.b = b;
    a.positions = positions;
    a.flags = flags;
    a.n = n;
    a.rows = b->active;
    a.scale = 1.0f / sqrtf((float)ctx->head_dim);
    a.i8 = g_region_scratch.i8;
    a.swiglu = g_region_scratch.floats;
    a.prepared = g_region_mode == 2 ? 1 : 0;
    qwen_barrier_init(&a.barrier, S);
    qwen_parallel((uint64_t)S, tk_region_task, &a);
    return true;
}

}  // namespace

namespace qwen_batch_detail {
void resetTalkerSwitches() { g_region_mode = -1; }

bool talkerRegionAdmits(int mode, const qwen_batch* b, int n) {
    if (mode == 0 || !b || b->force_matvec != 0 || n < 2 || n > 16) return false;
    const int T = b->hidden, Dq = b->q_dim, Dkv = b->kv_dim, I = b->intermediate;
    // The Q, K and V products lie one after the other in the product block, which must hold them.
    const int widest = 2 * I > T ? (2 * I > Dq ? 2 * I : Dq) : (T > Dq ? T : Dq);
    if (Dq + 2 * Dkv > widest) return false;
    if (mode == 2) return true;
    return qwen_region_i8_qkv_usable(Dq, Dkv, T, n) && qwen_region_i8_usable(T, Dq, n) &&
           qwen_region_i8_usable(2 * I, T, n) && qwen_region_i8_usable(T, I, n);
}
}  // namespace qwen_batch_detail

extern "C" {

int qwen_tk_region_mode(void) { return g_region_mode; }

int batch_talker_step_impl(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, const int32_t* positions,
                           const uint8_t* flags, float* outputs) {
    if (!ctx || !b || !ctx->layers || !ctx->layers[0].q_proj) return -2;
    const bool costmap = qwen_costmap_level() > 0;
    if (costmap) qwen_region_begin_(13);
    int top = largestPosition(b, positions);
    if (top >= b->max_pos || top >= ctx->rope_positions || top < 0) {
        if (costmap) qwen_region_end_(13);
        return -1;
    }
    int savedComponent = qwen_mm_component_get();
    qwen_mm_component(QWEN_COMP_TALKER);
    qwen_batch_pack_active(b, flags);
    const int B = (int)b->slots, H = b->hidden, I = b->intermediate, L = b->layers, P = b->max_pos;
    const int qd = b->q_dim, kvd = b->kv_dim, nh = ctx->num_attention_heads, nkv = ctx->num_key_value_heads;
    const int hd = ctx->head_dim;
    const float eps = ctx->rms_norm_eps, scale = 1.0f / sqrtf((float)hd);
    memcpy(b->x, inputs, sizeof(float) * (size_t)B * H);
    decideRegionMode(ctx, b);
    // The whole layer stack as one region when a team and a runner take this step; else layer by layer.
    const bool region = runTalkerRegion(ctx, b, positions, flags);
    const int n = b->n_active;
    const int32_t* act = b->active;
    int32_t attending[QWEN_BATCH_MAX_SLOTS], every[QWEN_BATCH_MAX_SLOTS];
    int attendCount = 0;
    for (int s = 0; s < B; ++s) {
        every[s] = s;
        if (!flags || flags[s] != 0) attending[attendCount++] = s;
    }
    for (int l = 0; l < L && !region; ++l) {
        const talker_layer& ly = ctx->layers[l];
        for (int s = 0; s < B; ++s)
            qwen_rms_norm(b->x_norm + (size_t)s * H, b->x + (size_t)s * H, ly.input_norm, 1, H, eps);
        qwen_batch_proj_qkv(b->q, b->k, b->v, ly.q_proj, ly.q_i8, ly.q_i8_scale, ly.q_q4, ly.k_proj, ly.k_i8,
                            ly.k_i8_scale, ly.k_q4, ly.v_proj, ly.v_i8, ly.v_i8_scale, ly.v_q4, b->x_norm, qd, kvd, H, H,
                            n, act, b->force_matvec, b->mm_in, b->mm_out);
        qwen_batch_detail::SlotAttention at{b->q, b->k, b->v, b->attn, ly.q_norm, ly.k_norm, ctx->rope_cos,
                                           ctx->rope_sin, b->k_cache, b->v_cache, (size_t)L * P * kvd,
                                           (size_t)l * P * kvd, positions, b->pos, attending, attendCount, nh, nkv,
                                           hd, eps, scale};
        qwen_batch_detail::attendSlots(at);
        qwen_batch_proj_q(b->proj, ly.o_proj, ly.o_i8, ly.o_i8_scale, ly.o_q4, b->attn, H, qd, qd, n, act,
                          b->force_matvec, b->mm_in, b->mm_out);
        for (int s = 0; s < B; ++s)
            qwen_rms_norm_residual(b->x_norm + (size_t)s * H, b->x + (size_t)s * H, b->proj + (size_t)s * H,
                                   ly.post_attn_norm, H, eps);
        qwen_batch_proj_q(b->gate_up, ly.gate_up, ly.gate_up_i8, ly.gate_up_i8_scale, ly.gate_up_q4, b->x_norm, 2 * I,
                          H, H, n, act, b->force_matvec, b->mm_in, b->mm_out);
        qwen_batch_detail::swigluSlots(b->gate_up, I, every, B, b->swiglu_tmp);
        qwen_batch_proj_q(b->proj, ly.down_proj, ly.down_i8, ly.down_i8_scale, ly.down_q4, b->gate_up, H, I, 2 * I, n,
                          act, b->force_matvec, b->mm_in, b->mm_out);
        for (int s = 0; s < B; ++s) qwen_add_inplace(b->x + (size_t)s * H, b->proj + (size_t)s * H, H);
    }
    for (int s = 0; s < B; ++s)
        qwen_rms_norm(outputs + (size_t)s * H, b->x + (size_t)s * H, ctx->talker_norm, 1, H, eps);
    if (!positions) b->pos++;
    qwen_mm_component(savedComponent);
    if (costmap) qwen_region_end_(13);
    return 0;
}

int qwen_batch_talker_step(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, float* outputs) {
    return batch_talker_step_impl(ctx, b, inputs, nullptr, nullptr, outputs);
}

int qwen_batch_talker_step_ragged(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, const int32_t* positions,
                                  const uint8_t* flags, float* outputs) {
    if (!ctx || !b) return -2;
    if (!qwen_batch_solo_disabled()) {
        int solo = -1;
        if (flags) {
            int count = 0;
            for (uint32_t s = 0; s < b->slots; ++s)
                if (flags[s]) {
                    ++count;
                    solo = (int)s;
                }
            if (count != 1) solo = -1;
        } else if (b->slots == 1) {
            solo = 0;
        }
        if (solo >= 0) {
            const int H = b->hidden, L = b->layers, kvd = b->kv_dim;
            if (qwen_matmat_stats_enabled()) {
                int64_t macs = (int64_t)H * L * (2 * b->q_dim + 2 * kvd + 3 * b->intermediate);
                qwen_matmat_stats_note(17, macs);
                qwen_matmat_stats_note_bytes(talkerStepBytes(ctx, b));
            }
            int p = positions ? positions[solo] : b->pos;
            if (p >= b->max_pos || p < 0) return -1;
            uint16_t* savedK = ctx->k_cache;
            uint16_t* savedV = ctx->v_cache;
            int32_t savedCap = ctx->kv_capacity, savedLen = ctx->kv_len;
            size_t offset = (size_t)solo * L * (size_t)b->max_pos * kvd;
            ctx->k_cache = b->k_cache + offset;
            ctx->v_cache = b->v_cache + offset;
            ctx->kv_capacity = b->max_pos;
            ctx->kv_len = p;
            int rc = qwen_talker_step(ctx, inputs + (size_t)solo * H, outputs + (size_t)solo * H);
            ctx->k_cache = savedK;
            ctx->v_cache = savedV;
            ctx->kv_capacity = savedCap;
            ctx->kv_len = savedLen;
            if (!positions) b->pos++;
            qwen_batch_pack_active(b, flags);
            return rc;
        }
    }
    return batch_talker_step_impl(ctx, b, inputs, positions, flags, outputs);
}

}  // extern "C"

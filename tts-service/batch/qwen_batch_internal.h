// Helpers shared by batch generation and continuous serving.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/kernels/qwen_kernels.h"

namespace qwen_batch_detail {

// One request's prompt after its single-request prefill.
struct Prefilled {
    int promptLen = 0;
    int textTokens = 0;
    float* trailing = nullptr;  // trailingCount rows of H floats (owned)
    int trailingCount = 0;
    float* hidden = nullptr;    // H floats: final-normed last hidden state (owned)
    uint16_t* keys = nullptr;   // [layer][promptLen][kv_dim] (owned)
    uint16_t* values = nullptr;
};
void releasePrefilled(Prefilled* p);

// Runs the engine's prefill-only generation of `text` with the context's current speaker and
// language and takes its results over. 0, -1 the prefill failed, or -2 its results could not be
// copied (nothing kept either way).
int prefillOne(qwen_tts_ctx* ctx, const char* text, Prefilled* out);
// Makes the next `count` calls of prefillOne succeed with 0 prefilled positions, as a prompt that
// fills nothing would.
void emptyNextPrefills(int count);
// Takes the results of a prefill that has just filled the context's cache (its length, text-token
// count, trailing rows, normed last hidden state and a copy of the keys and values). 0, or -2 when
// the copies cannot be allocated.
int takePrefilled(qwen_tts_ctx* ctx, Prefilled* out);
// Copies a prompt's keys and values into slot `slot` of the batch, positions 0 .. promptLen - 1.
void copyPromptToSlot(const qwen_tts_ctx* ctx, qwen_batch* b, int slot, const Prefilled& p);

// Codec-head logits of one frame shaped by the batched rule: clamp to [-100, 100] (NaN -> -100),
// mask 2048.. except the end token, no end at frames 0 and 1, and from 6T frames on a boost of
// min((f - 6T) * 0.5, 10).
void shapeLogits(float* logits, int vocab, int frame, int textTokens);
// Logits of the codec head (Q4_0 when the engine has one, else bf16).
void headLogits(qwen_tts_ctx* ctx, float* logits, const float* hidden);
// Next input embedding of a slot: the frame's codec embedding plus trailing text row `frame` or
// the pad embedding.
void nextEmbedding(qwen_tts_ctx* ctx, const int32_t* codes16, const float* trailing, int trailingCount, int frame,
                   float* dst);
// Frame cap of one batched call for prompts up to `longestPrompt` positions.
int frameCap(const qwen_tts_ctx* ctx, int longestPrompt);
void truncationWarning(const char* tag, int frames, int cap);
// Talker codec head as Q4_0 when present (none on this build's loader).
const q4_0_block* codecHeadQ4(const qwen_tts_ctx* ctx);

// A grow-only, 64-byte aligned block of floats kept by one thread (declare it thread_local) and
// released with it; get() answers null when it cannot grow.
struct ThreadFloats {
    float* data = nullptr;
    size_t capacity = 0;
    ~ThreadFloats() { free(data); }
    float* get(size_t floats) {
        if (floats <= capacity && data != nullptr) return data;
        free(data);
        size_t bytes = (floats * sizeof(float) + 63) & ~(size_t)63;
        data = (float*)aligned_alloc(64, bytes > 0 ? bytes : 64);
        capacity = data != nullptr ? floats : 0;
        return data;
    }
};

// One layer's attention of every listed slot at its own position: query and key norms per head,
// rotary positions, the new key and value written to the slot's cache region, then causal attention
// over positions 0..p. Tasks are (slot, group of key/value heads) over the threads; each head's
// arithmetic is the single step's, so the results are its bits.
struct SlotAttention {
    float* q;               // slot-major rows of heads x hd
    float* k;               // slot-major rows of kvHeads x hd
    const float* v;
    float* out;             // slot-major rows of heads x hd
    const float* qNorm;
    const float* kNorm;
    const float* cosT;
    const float* sinT;
    uint16_t* kCache;       // slot s, this layer: kCache + s * slotStride + layerOffset
    uint16_t* vCache;
    size_t slotStride;
    size_t layerOffset;
    const int32_t* positions;  // per slot; null: every slot at `pos`
    int pos;
    const int32_t* slots;   // the slots to attend
    int count;
    int heads, kvHeads, hd;
    float eps, scale;
};
void attendSlots(const SlotAttention& a);

// The gated activation of every listed slot's row of gate/up pairs (slot s at pairs + s * 2 *
// inter), each slot as the single step computes it, the slots over the threads; `scratch` (inter
// floats) serves a run on the calling thread.
void swigluSlots(float* pairs, int inter, const int32_t* slots, int count, float* scratch);

// The region back end of the batched steps: the size of the thread team that may enter a region
// (all members at once), the int8 region runner and the prepared-state runner. This build has none:
// the team answers 0, the int8 runner takes no shape and the prepared runner is not available. A
// test puts a team and runners in their place (null restores this build's; a null prepared entry
// keeps the kernel layer's).
struct RegionBackEnd {
    int team;
    int (*usable)(int n_out, int k, int n);
    int (*qkvUsable)(int dq, int dkv, int k, int n);
    void (*run)(float* product, const int8_t* w, const float* w_scales, const int8_t* block, const float* col_scales,
                int n_out, int k, int n, int member, int members);
    void (*runQkv)(float* q, float* kk, float* v, const int8_t* wq, const float* sq, const int8_t* wk,
                   const float* sk, const int8_t* wv, const float* sv, const int8_t* block, const float* col_scales,
                   int dq, int dkv, int k, int n, int member, int members);
    int (*preparedUsable)(int m, int n, int k) = nullptr;
    int (*preparedQkvUsable)(int m, int n, int k) = nullptr;
    void* (*prep)(const float* activations, int rowBytes, int k, int n) = nullptr;
    void (*preparedRun)(const int8_t* w, float* product, int rowBytes, const void* prepared, int n_out, int k, int n,
                        int member, int members) = nullptr;
    void (*preparedRunQkv)(const int8_t* wq, const int8_t* wk, const int8_t* wv, float* q, float* kk, float* v,
                           const void* prepared, int dq, int dkv, int k, int n, int member, int members) = nullptr;
};
void setRegionBackEnd(const RegionBackEnd* backEnd);
// The team a region is run on: the persistent team's size (qwen_parallel_team) unless a back end is set.
int regionTeam();
// The prepared-state runner the regions use (the kernel layer's unless a back end sets its own): the
// usable checks, the preparation of the activation rows (null when it fails), one member's share of a
// projection and of a layer's Q/K/V projections.
int preparedUsable(int m, int n, int k);
int preparedQkvUsable(int m, int n, int k);
void* preparedPrep(const float* activations, int rowBytes, int k, int n);
void preparedRun(const int8_t* w, float* product, int rowBytes, const void* prepared, int n_out, int k, int n,
                 int member, int members);
void preparedRunQkv(const int8_t* wq, const int8_t* wk, const int8_t* wv, float* q, float* kk, float* v,
                    const void* prepared, int dq, int dkv, int k, int n, int member, int members);

// What the members of one parallel region (the batched Talker's or the Code Predictor's) share
// about its activation and product blocks. The region's own argument struct derives from it; the
// caller fills it on its stack and every member reads and writes it between barriers.
struct RegionBlock {
    float* in;               // activation block: row m at m * K (prepared), else column m of a K x n block
    float* out;              // product block: row m at m * N (prepared), else column m of an N x n block
    int8_t* i8;              // quantised activation column m at m * K
    int32_t n;               // rows of the region
    int32_t prepared;        // 1: projections by the prepared back end
    void* prepHandle;        // the prepared activations of the current projection
    int32_t prepFailed;
    float colScale[16];      // scale of quantised column m
    qwen_barrier barrier;
    const char* tag;         // "[talker]" or "[cp]": the prefix of the region's messages
};
// Row m of a K-wide activation: a row of the block (prepared back end), or column m of it quantised
// for the int8 runner.
void regionWriteRow(RegionBlock* a, int m, const float* row, int K);
// Row m of an N-wide product block.
void regionReadRow(const RegionBlock* a, const float* product, int m, int N, float* out);
// The prepared back end needs the activations prepared once per projection, by member 0; a member
// never goes on without them (a failed preparation aborts the process after one message).
void regionPrepare(RegionBlock* a, int K, int member);
// One N x K projection of the activation block into the product block, by all members.
void regionRunProj(RegionBlock* a, const int8_t* w, const float* wScales, int N, int K, int member, int S);
// A layer's Q, K and V products (Dq, Dkv and Dkv rows of K) one after the other in the product
// block, by all members.
void regionRunQkv(RegionBlock* a, const int8_t* wq, const float* sq, const int8_t* wk, const float* sk,
                  const int8_t* wv, const float* sv, int Dq, int Dkv, int K, int member, int S);

// The per-slot rows a region's layer stack works on (slot s's row at s times its width) and the
// stack's shape: T the hidden width, Dq and Dkv the query and key/value widths, I the feed-forward
// width, L the layers.
struct RegionLayerRows {
    float* q;
    float* k;
    float* v;
    float* attn;
    float* proj;
    float* gateUp;           // 2 * I floats per slot
    float* x;                // residual rows
    float* xNorm;            // normed rows
    float* swiglu;           // I floats per region row
    const int32_t* rows;     // region row m is slot rows[m]
    int T, Dq, Dkv, I, L;
    float eps;
};
// The phases of one layer, in the order a timing caller keeps their totals.
enum RegionPhase { kPhaseQkv, kPhaseAttn, kPhaseOut, kPhaseGateUp, kPhaseDown, kPhaseOther, kPhaseCount };

// Every layer of a stack for all of the region's rows, run by every member; the caller has laid out
// the first activation (layer 0's normed rows). Row m goes to member m mod S and every phase ends at
// the barrier. attend(l, layer, slot) runs one slot's attention from its q, k and v rows into its
// attention row; phase(p) is told the end of each phase. The last layer leaves its output added to
// the residual rows.
template <class Layer, class Attend, class Phase>
void regionLayers(RegionBlock* a, const RegionLayerRows& r, const Layer* layers, int member, int S, Attend attend,
                  Phase phase) {
    const int T = r.T, Dq = r.Dq, Dkv = r.Dkv, I = r.I, L = r.L, n = a->n;
    if (L < 1) return;
    const auto sync = [a] { qwen_barrier_wait(&a->barrier); };
    for (int l = 0; l < L; ++l) {
        const Layer& ly = layers[l];
        regionRunQkv(a, ly.q_i8, ly.q_i8_scale, ly.k_i8, ly.k_i8_scale, ly.v_i8, ly.v_i8_scale, Dq, Dkv, T, member, S);
        sync();
        phase(kPhaseQkv);
        const float* qOut = a->out;
        const float* kOut = qOut + (size_t)Dq * n;
        const float* vOut = kOut + (size_t)Dkv * n;
        for (int m = member; m < n; m += S) {
            const int32_t s = r.rows[m];
            regionReadRow(a, qOut, m, Dq, r.q + (size_t)s * Dq);
            regionReadRow(a, kOut, m, Dkv, r.k + (size_t)s * Dkv);
            regionReadRow(a, vOut, m, Dkv, r.v + (size_t)s * Dkv);
            attend(l, ly, s);
            regionWriteRow(a, m, r.attn + (size_t)s * Dq, Dq);
        }
        sync();
        phase(kPhaseAttn);
        regionRunProj(a, ly.o_i8, ly.o_i8_scale, T, Dq, member, S);
        sync();
        phase(kPhaseOut);
        for (int m = member; m < n; m += S) {
            const int s = r.rows[m];
            regionReadRow(a, a->out, m, T, r.proj + (size_t)s * T);
            qwen_rms_norm_residual(r.xNorm + (size_t)s * T, r.x + (size_t)s * T, r.proj + (size_t)s * T,
                                   ly.post_attn_norm, T, r.eps);
            regionWriteRow(a, m, r.xNorm + (size_t)s * T, T);
        }
        sync();
        phase(kPhaseOther);
        regionRunProj(a, ly.gate_up_i8, ly.gate_up_i8_scale, 2 * I, T, member, S);
        sync();
        phase(kPhaseGateUp);
        for (int m = member; m < n; m += S) {
            const int s = r.rows[m];
            float* pairs = r.gateUp + (size_t)s * 2 * I;
            regionReadRow(a, a->out, m, 2 * I, pairs);
            qwen_swiglu_inplace(pairs, r.swiglu + (size_t)m * I, I);
            regionWriteRow(a, m, pairs, I);
        }
        sync();
        phase(kPhaseOther);
        regionRunProj(a, ly.down_i8, ly.down_i8_scale, T, I, member, S);
        sync();
        phase(kPhaseDown);
        for (int m = member; m < n; m += S) {
            const int s = r.rows[m];
            regionReadRow(a, a->out, m, T, r.proj + (size_t)s * T);
            if (l + 1 == L) {
                qwen_add_inplace(r.x + (size_t)s * T, r.proj + (size_t)s * T, T);
            } else {
                qwen_rms_norm_residual(r.xNorm + (size_t)s * T, r.x + (size_t)s * T, r.proj + (size_t)s * T,
                                       layers[l + 1].input_norm, T, r.eps);
                regionWriteRow(a, m, r.xNorm + (size_t)s * T, T);
            }
        }
        sync();
        phase(kPhaseOther);
    }
}

// A region's two process-wide scratch buffers: the quantised activation columns (n x width bytes,
// 64-byte aligned) and the SwiGLU rows (n x I floats). They grow, never shrink; provide() is false
// when either cannot be had. One region at a time uses one scratch.
struct RegionScratch {
    int8_t* i8 = nullptr;
    uint64_t i8Capacity = 0;
    float* floats = nullptr;
    uint64_t floatsCapacity = 0;
    bool provide(int n, int width, int I);
};

void resetTalkerSwitches();
// Whether one batched Talker step of n rows runs as one parallel region in the given region mode: not
// when off, with force_matvec set, outside 2..16 rows, when the product block cannot hold the Q/K/V
// products, or (int8 runner) when the runner does not take this step's shapes.
bool talkerRegionAdmits(int mode, const qwen_batch* b, int n);
// Whether one Code Predictor step or frame of n rows runs as one parallel region in the given region
// mode: not when off, with force_matvec set, outside 2..16 rows or when the product block cannot hold
// the Q/K/V products; always otherwise in the prepared-state mode; with the int8 runner only when it
// takes this step's shapes.
bool cpRegionAdmits(int mode, const qwen_batch* b, int n);
void resetCpSwitches();
void resetServeSwitches();
// The BLAS thread budgets the latest serving call set, in the order it set them.
std::vector<int> serveBlasBudgets();
// Test hooks of the decoder thread's engine copy: `hold` keeps the thread from making it until
// released (10 s at most); `failNext` makes the next copy fail. `decoderCopiesMade` counts the
// copies made since the process began.
void holdDecoderCopy(bool hold);
void failNextDecoderCopy();
int decoderCopiesMade();
// The failing and counting hooks for the prefill helper's engine copy.
void failNextHelperCopy();
int helperCopiesMade();
// Makes the prefill helper's next `count` copies of prefilled rows fail as if memory were short.
void failNextHelperRows(int count);
// How many prefilled requests the helper may hold ready for `slots` slots: QWEN_QUEUE_PREFILL when it
// is at least 1, at most the slot count; else two, or one with a single slot.
int prefillQueueCapacity(int slots);
// Makes the next `count` whole-utterance decodes at a request's end fail (inline or on the decoder
// thread), as a decoder error would.
void failNextWholeDecodes(int count);

}  // namespace qwen_batch_detail

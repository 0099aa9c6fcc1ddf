// Talker weights: tensor lookup with shape checks, the fused gate/up matrix, int8 / Q4_0 / Q6_0
// copies and the per-layer mixed plan.
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/model/qwen_tts_talker_internal.h"

#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

#include <atomic>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace qwen_talker_detail;

namespace {

// Turns an opened model's Talker tensors into the weights the Talker runs on. Loading checks the
// configuration, borrows bf16 matrices straight from the model's data, converts norm and bias
// vectors to owned f32 arrays, interleaves gate and up rows into one matrix, then adds int8, Q4_0
// or Q6_0 copies as flags and environment choose. The decode state comes next, and only then is
// the context published through this pointer. Freeing withdraws the pointer first and releases the
// owned buffers, while borrowed matrices are merely dropped, so the model must stay open as long
// as the context is used.
std::atomic<qwen_tts_ctx*> g_current_talker{nullptr};

// Layer indices, each of 0..27 once. Plans give int8 to entries from the front, and "tri6" gives 4
// bits to the last six, so the order decides which layers keep more precision.
const int kSensitivity[28] = {13, 26, 12, 24, 20, 11, 21, 16, 14, 6, 17, 7, 27, 1,
                              8,  22, 2,  19, 5,  4,  25, 18, 9,  15, 23, 0, 3, 10};

// Looks a tensor up and checks its shape. Returns the tensor, or null after printing the error
// (when `required`) or silently (when optional and absent). A present tensor of the wrong shape
// or type is always an error; `*bad` is then set.
const tovin_st_tensor* findTensor(const qwen_tts_ctx* ctx, const char* name, bool needBf16, int rank,
                                  int64_t d0, int64_t d1, bool required, bool* bad) {
    const tovin_st_tensor* t = ctx->model_st ? tovin_st_find(ctx->model_st, name) : nullptr;
    if (t == nullptr) {
        if (required) {
            fprintf(stderr, "Error: cannot find %s\n", name);
            *bad = true;
        }
        return nullptr;
    }
    // Without `needBf16` the element type is not looked at here; f32Vector leaves that to the
    // conversion call.
    if (needBf16 && t->dtype != TOVIN_BF16) {
        // An optional matrix in another element type is simply not used.
        if (!required) return nullptr;
        fprintf(stderr, "Error: cannot find %s\n", name);
        *bad = true;
        return nullptr;
    }
    // For rank 1 the second dimension is ignored, so callers pass 0 for it.
    bool shapeOk = (int)t->rank == rank && (int64_t)t->shape[0] == d0 && (rank < 2 || (int64_t)t->shape[1] == d1);
    // A negative `d0` means any positive row count: with d0 = -1 and d1 = 2048, [1000, 2048]
    // passes and [1000, 1024] does not.
    if (d0 < 0 && rank == 2) shapeOk = t->rank == 2 && t->shape[0] > 0 && (int64_t)t->shape[1] == d1;
    if (!shapeOk) {
        char got[96] = {0};
        int at = 0;
        // snprintf returns the untruncated length, so `at` may end up past 96. The `at < 80` test
        // then stops the loop before the remaining size is computed from it and wraps.
        for (uint32_t i = 0; i < t->rank && i < 8 && at < 80; ++i)
            at += snprintf(got + at, sizeof(got) - (size_t)at, i ? ", %llu" : "%llu", (unsigned long long)t->shape[i]);
        if (rank == 2)
            fprintf(stderr, "Error: %s has shape [%s], expected [%lld, %lld]\n", name, got, (long long)d0,
                    (long long)d1);
        else
            fprintf(stderr, "Error: %s has shape [%s], expected [%lld]\n", name, got, (long long)d0);
        *bad = true;
        return nullptr;
    }
    return t;
}

// The result points into the model's data and must not be freed. Null with `*bad` unchanged means
// an optional matrix that is absent or not bf16; null with `*bad` set means the load has to stop.
const uint16_t* bf16Matrix(const qwen_tts_ctx* ctx, const char* name, int64_t rows, int64_t cols, bool required,
                           bool* bad) {
    const tovin_st_tensor* t = findTensor(ctx, name, true, 2, rows, cols, required, bad);
    if (t == nullptr) return nullptr;
    const void* data = tovin_st_data(ctx->model_st, t);
    if (data == nullptr) {
        fprintf(stderr, "Error: cannot find %s\n", name);
        *bad = true;
    }
    return (const uint16_t*)data;
}

// Unlike bf16Matrix this returns a heap copy owned by the context. An optional vector may be
// absent, but one that is present and cannot be allocated or converted is an error.
float* f32Vector(const qwen_tts_ctx* ctx, const char* name, int64_t n, bool required, bool* bad) {
    const tovin_st_tensor* t = findTensor(ctx, name, false, 1, n, 0, required, bad);
    if (t == nullptr) return nullptr;
    float* v = (float*)alignedAlloc(sizeof(float) * (size_t)n);
    if (v == nullptr || tovin_st_to_f32(ctx->model_st, t, v) != 0) {
        free(v);
        fprintf(stderr, "Error: cannot find %s\n", name);
        *bad = true;
        return nullptr;
    }
    return v;
}

// One weight matrix and where its copies go. `src` is borrowed, and the double pointers address
// fields of the layer itself, so a quantiser that writes through them updates the layer directly.
struct MatrixRef {
    const uint16_t* src;
    int rows, cols;
    int8_t** i8;
    float** i8_scale;
    q4_0_block** q4;
    q6_0_block** q6;
    q4_0x8_block** q4x8;
};

int layerMatrices(qwen_tts_ctx* ctx, talker_layer* ly, MatrixRef out[6]) {
    int H = ctx->hidden_size, I = ctx->intermediate_size, qd = qDim(ctx), kvd = kvDim(ctx);
    out[0] = {ly->q_proj, qd, H, &ly->q_i8, &ly->q_i8_scale, &ly->q_q4, &ly->q_q6, &ly->q_q4x8};
    out[1] = {ly->k_proj, kvd, H, &ly->k_i8, &ly->k_i8_scale, &ly->k_q4, &ly->k_q6, &ly->k_q4x8};
    out[2] = {ly->v_proj, kvd, H, &ly->v_i8, &ly->v_i8_scale, &ly->v_q4, &ly->v_q6, &ly->v_q4x8};
    out[3] = {ly->o_proj, H, qd, &ly->o_i8, &ly->o_i8_scale, &ly->o_q4, &ly->o_q6, &ly->o_q4x8};
    // This copies the current `gate_up` pointer, so the fused matrix has to be built before
    // quantising starts.
    out[4] = {ly->gate_up, 2 * I, H, &ly->gate_up_i8, &ly->gate_up_i8_scale, &ly->gate_up_q4,
              &ly->gate_up_q6, &ly->gate_up_q4x8};
    out[5] = {ly->down_proj, H, I, &ly->down_i8, &ly->down_i8_scale, &ly->down_q4, &ly->down_q6,
              &ly->down_q4x8};
    return 6;
}

// int8 row copies of one layer; a buffer that cannot be allocated leaves that matrix without one.
void quantizeLayerInt8(qwen_tts_ctx* ctx, talker_layer* ly) {
    MatrixRef m[6];
    layerMatrices(ctx, ly, m);
    for (const MatrixRef& r : m) {
        // `gate_up` is null once tk_release_bf16 has freed it; the int8 copy made earlier is then
        // kept.
        if (r.src == nullptr) continue;
        // Existing buffers are reused, so quantising again overwrites the values without
        // allocating.
        if (*r.i8 == nullptr) *r.i8 = (int8_t*)alignedAlloc((size_t)r.rows * (size_t)r.cols);
        if (*r.i8_scale == nullptr) *r.i8_scale = (float*)alignedAlloc(sizeof(float) * (size_t)r.rows);
        // Codes and row scales are kept both or neither, because readers need the pair to restore
        // a weight.
        if (*r.i8 == nullptr || *r.i8_scale == nullptr) {
            free(*r.i8);
            free(*r.i8_scale);
            *r.i8 = nullptr;
            *r.i8_scale = nullptr;
            continue;
        }
        qwen_quantize_bf16_to_int8(r.src, r.rows, r.cols, *r.i8, *r.i8_scale);
    }
}

// Q4_0 (width 4) or Q6_0 (width 6) copies of one layer; false when a buffer cannot be allocated.
bool quantizeLayerBlocks(qwen_tts_ctx* ctx, talker_layer* ly, int width) {
    MatrixRef m[6];
    layerMatrices(ctx, ly, m);
    for (const MatrixRef& r : m) {
        // Each row is stored as whole blocks and the division drops a remainder, so callers test
        // dimsBlockable first. With 32-value blocks, a row of 2048 columns takes 64.
        size_t blocks = (size_t)r.rows * (size_t)(r.cols / QWEN_QK);
        if (width == 4) {
            if (*r.q4 == nullptr) *r.q4 = (q4_0_block*)alignedAlloc(blocks * sizeof(q4_0_block));
            // Copies finished before a failure stay attached to the layer and are released by
            // freeLayer.
            if (*r.q4 == nullptr) return false;
            qwen_quantize_bf16_to_q4_0(r.src, r.rows, r.cols, *r.q4);
            // The grouped copy is derived from the Q4_0 blocks, so an older one is dropped and
            // rebuilt whenever they are. A null result does not fail the layer.
            free(*r.q4x8);
            *r.q4x8 = qwen_q4_0x8_copy(*r.q4, r.rows, r.cols);
        } else {
            if (*r.q6 == nullptr) *r.q6 = (q6_0_block*)alignedAlloc(blocks * sizeof(q6_0_block));
            if (*r.q6 == nullptr) return false;
            qwen_quantize_bf16_to_q6_0(r.src, r.rows, r.cols, *r.q6);
        }
    }
    return true;
}

// Hidden, query and MLP widths are the column counts used in layerMatrices. The key/value width
// occurs only as a row count, so it needs no test.
bool dimsBlockable(const qwen_tts_ctx* ctx) {
    return ctx->hidden_size % QWEN_QK == 0 && qDim(ctx) % QWEN_QK == 0 && ctx->intermediate_size % QWEN_QK == 0;
}

// Releases what the layer owns. The separate projections are left alone because they point into
// the model's data; `gate_up` is a heap copy and is freed.
void freeLayer(talker_layer* ly) {
    free(ly->q_norm);
    free(ly->k_norm);
    free(ly->input_norm);
    free(ly->post_attn_norm);
    free(ly->gate_up);
    void* owned[] = {ly->q_i8,       ly->q_i8_scale,       ly->k_i8,    ly->k_i8_scale,    ly->v_i8,    ly->v_i8_scale,
                     ly->o_i8,       ly->o_i8_scale,       ly->gate_up_i8, ly->gate_up_i8_scale, ly->down_i8,
                     ly->down_i8_scale, ly->q_q4,          ly->k_q4,    ly->v_q4,          ly->o_q4,    ly->gate_up_q4,
                     ly->down_q4,    ly->q_q6,             ly->k_q6,    ly->v_q6,          ly->o_q6,    ly->gate_up_q6,
                     ly->down_q6};
    for (void* p : owned) free(p);
    void* grouped[] = {ly->q_q4x8, ly->k_q4x8, ly->v_q4x8, ly->o_q4x8, ly->gate_up_q4x8, ly->down_q4x8};
    for (void* p : grouped) free(p);
    // Zeroing drops the borrowed pointers too and makes a second call harmless, since free accepts
    // null.
    memset(ly, 0, sizeof(*ly));
}

}  // namespace

namespace qwen_talker_detail {

// aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. Zero
// bytes give null, which callers treat as a failed allocation. Release the result with free.
void* alignedAlloc(size_t bytes) {
    if (bytes == 0) return nullptr;
    return aligned_alloc(64, (bytes + 63) / 64 * 64);
}

qwen_tts_ctx* currentTalker() { return g_current_talker.load(std::memory_order_acquire); }
// The release store pairs with the acquire load above: a thread that sees the pointer also sees
// the weights written before it was published.
void setCurrentTalker(qwen_tts_ctx* ctx) { g_current_talker.store(ctx, std::memory_order_release); }
// Clears the pointer only if it still names `ctx`, so freeing an older context does not withdraw a
// newer one.
void clearCurrentTalker(qwen_tts_ctx* ctx) {
    // A failed exchange overwrites its expected value, hence the local copy.
    qwen_tts_ctx* expected = ctx;
    g_current_talker.compare_exchange_strong(expected, nullptr);
}

// Only the first character counts: "1" and "10" are on, while "true" and an unset variable are
// off.
bool envStartsWithOne(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] == '1';
}

}  // namespace qwen_talker_detail

extern "C" {

// Keeps the upper half of each float, which rounds toward zero: 0x3F800000 (1.0) and 0x3F80FFFF
// both give 0x3F80.
void f32_to_bf16_vec(uint16_t* dst, const float* src, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t bits;
        memcpy(&bits, &src[i], 4);
        dst[i] = (uint16_t)(bits >> 16);
    }
}

int qwen_talker_quantize_int8(qwen_tts_ctx* ctx) {
    // Returns 0 even when there is nothing to do, so the result does not tell whether copies were
    // made.
    if (ctx == nullptr || !ctx->use_int8 || ctx->num_hidden_layers < 1 || ctx->layers == nullptr) return 0;
    for (int l = 0; l < ctx->num_hidden_layers; ++l) quantizeLayerInt8(ctx, &ctx->layers[l]);
    return 0;
}

// Gives every layer a width of 8, 6 or 4 bits from the plan text and builds that copy. Returns the
// number of int8 layers, which may be 0, or -1 on failure. The layers must already be loaded,
// including their fused matrices.
int qwen_talker_quantize_mixed_int6(qwen_tts_ctx* ctx, const char* plan_text) {
    int L = ctx->num_hidden_layers;
    if (!dimsBlockable(ctx)) {
        fprintf(stderr, "  [mixed-int6] dims not a multiple of %d — refusing\n", QWEN_QK);
        return -1;
    }
    const char* s = plan_text ? plan_text : "";
    // The default width is searched for in the whole text beforehand, so "rest=" works at any
    // position in a list. Named plans match exactly and therefore start from 6.
    int rest = strstr(s, "rest=4") ? 4 : strstr(s, "rest=8") ? 8 : 6;
    int* width = (int*)malloc(sizeof(int) * (size_t)L);
    if (width == nullptr) return -1;
    for (int l = 0; l < L; ++l) width[l] = rest;
    // Entries naming layers the model lacks are skipped, not replaced: with 20 layers, the first
    // six entries reach only 13, 12 and 11.
    auto topN = [&](int n, int w) {
        for (int i = 0; i < n && i < 28; ++i)
            if (kSensitivity[i] < L) width[kSensitivity[i]] = w;
    };
    auto refuse = [&]() {
        fprintf(stderr, "  [mixed-int6] cannot parse layer spec '%s'\n", s);
        free(width);
        return -1;
    };
    if (s[0] == 0 || !strcmp(s, "top6") || !strcmp(s, "1")) {
        topN(6, 8);
    } else if (!strcmp(s, "top7")) {
        topN(7, 8);
    } else if (!strcmp(s, "none")) {
    } else if (!strcmp(s, "tri6")) {
        // With 28 layers this gives six at int8, six at Q4_0 (9, 15, 23, 0, 3, 10) and the other
        // sixteen at Q6_0.
        topN(6, 8);
        for (int i = 22; i < 28; ++i)
            if (kSensitivity[i] < L) width[kSensitivity[i]] = 4;
    } else if (!strncmp(s, "q4n", 3) && isdigit((unsigned char)s[3])) {
        char* end = nullptr;
        long n = strtol(s + 3, &end, 10);
        // Trailing text, as in "q4n6x", or a count above the layer count refuses the plan.
        if (*end != 0 || n < 0 || n > L) return refuse();
        // The base becomes 4 bits here, so "q4n3" means int8 for layers 13, 26 and 12 and Q4_0
        // elsewhere.
        for (int l = 0; l < L; ++l) width[l] = 4;
        topN((int)(n < 28 ? n : 28), 8);
    } else {
        // The list form starts at int8, so "13,26" needs no prefix. For four layers, "8=0,1 4=2"
        // yields widths 8, 8, 4, 6.
        int current = 8;
        const char* p = s;
        while (*p) {
            // The value was already read above; the token is only stepped over, with a check that
            // keeps `p` from passing the terminator.
            if (!strncmp(p, "rest=", 5)) {
                p += 5;
                if (*p) ++p;
                continue;
            }
            if (*p == ' ' || *p == ',' || *p == ';') {
                ++p;
                continue;
            }
            // This has to come before the plain number test, or the 8 of "8=" would be taken for
            // layer 8.
            if ((*p == '8' || *p == '6' || *p == '4') && p[1] == '=') {
                current = *p - '0';
                p += 2;
                continue;
            }
            if (isdigit((unsigned char)*p)) {
                long n = 0;
                while (isdigit((unsigned char)*p)) n = n * 10 + (*p++ - '0');
                // A layer number beyond the model is ignored, unlike an unknown character, which
                // refuses the whole plan before any layer is converted.
                if (n >= 0 && n < L) width[n] = current;
                continue;
            }
            return refuse();
        }
    }
    int count8 = 0, count6 = 0, count4 = 0;
    for (int l = 0; l < L; ++l) {
        talker_layer* ly = &ctx->layers[l];
        if (width[l] == 8) {
            quantizeLayerInt8(ctx, ly);
            ++count8;
        } else {
            // Layers converted before the failure keep their copies; the loader reacts to -1 by
            // freeing the whole context.
            if (!quantizeLayerBlocks(ctx, ly, width[l])) {
                free(width);
                return -1;
            }
            (width[l] == 6 ? count6 : count4)++;
        }
    }
    if (!ctx->quiet) {
        fprintf(stderr, "  [mixed-int6] plan:");
        for (int l = 0; l < L; ++l) fputc('0' + width[l], stderr);
        // Average bytes per weight, where 0.8125 is 26/32 and 0.5625 is 18/32. For "tri6" on 28
        // layers: (6 + 13 + 3.375) / 28 = 0.7991, printed as -20.1%.
        double b = (count8 * 1.0 + count6 * 0.8125 + count4 * 0.5625) / L;
        fprintf(stderr, "  (L00..L%02d)  int8 %d / q6 %d / q4 %d — %.4f B/weight, %+.1f%% weight traffic vs all-int8\n",
                L - 1, count8, count6, count4, b, b * 100 - 100);
    }
    free(width);
    return count8;
}

int qwen_talker_has_q6(const qwen_tts_ctx* ctx) {
    if (ctx == nullptr || ctx->layers == nullptr) return 0;
    for (int l = 0; l < ctx->num_hidden_layers; ++l) {
        const talker_layer& ly = ctx->layers[l];
        // Keys and values need no test, because quantizeLayerBlocks makes the query copy first and
        // a completed layer has all six.
        if (ly.q_q6 || ly.o_q6 || ly.gate_up_q6 || ly.down_q6) return 1;
    }
    return 0;
}

// Returns 0 on success and -1 on failure. Expects the model opened, the configuration filled in
// and no weights held yet, since the pointer fields are assigned without releasing earlier values.
int qwen_talker_load(qwen_tts_ctx* ctx) {
    if (ctx == nullptr) return -1;
    int H = ctx->hidden_size, L = ctx->num_hidden_layers, I = ctx->intermediate_size;
    int qd = qDim(ctx), kvd = kvDim(ctx), hd = ctx->head_dim, TH = ctx->text_hidden_size;
    if (!ctx->quiet)
        fprintf(stderr, "Loading Talker weights (hidden=%d, head_dim=%d, layers=%d)...\n", H, hd, L);
    // The head dimension must be even because rotary positions turn values in pairs. The key/value
    // head count is tested for zero before it is used as a divisor.
    if (L < 1 || L > QWEN_MAX_TALKER_LAYERS || H < 1 || I < 1 || qd < 1 || kvd < 1 || hd < 2 || hd % 2 != 0 ||
        ctx->num_key_value_heads < 1 || ctx->num_attention_heads % ctx->num_key_value_heads != 0) {
        fprintf(stderr, "Error: the Talker configuration does not describe a usable model\n");
        return -1;
    }
    bool bad = false;
    {
        const tovin_st_tensor* t =
            ctx->model_st ? tovin_st_find(ctx->model_st, "talker.model.text_embedding.weight") : nullptr;
        const void* data = (t && t->dtype == TOVIN_BF16) ? tovin_st_data(ctx->model_st, t) : nullptr;
        if (data == nullptr) {
            fprintf(stderr, "Error: cannot find talker.model.text_embedding.weight\n");
            return -1;
        }
        // The row count is not known in advance and becomes the vocabulary size, so it must fit
        // int32. findTensor is called here just to print the shape error.
        if (t->rank != 2 || (int64_t)t->shape[1] != TH || t->shape[0] < 1 || t->shape[0] > 0x7fffffff) {
            findTensor(ctx, "talker.model.text_embedding.weight", true, 2, -1, TH, true, &bad);
            return -1;
        }
        ctx->text_embedding = (const uint16_t*)data;
        ctx->text_vocab_size = (int32_t)t->shape[0];
    }
    // The text projection is optional: absent parts stay null and loading goes on, but a part with
    // the wrong shape sets `bad`.
    ctx->text_fc1_weight = bf16Matrix(ctx, "talker.text_projection.linear_fc1.weight", TH, TH, false, &bad);
    ctx->text_fc1_bias = f32Vector(ctx, "talker.text_projection.linear_fc1.bias", TH, false, &bad);
    ctx->text_fc2_weight = bf16Matrix(ctx, "talker.text_projection.linear_fc2.weight", H, TH, false, &bad);
    ctx->text_fc2_bias = f32Vector(ctx, "talker.text_projection.linear_fc2.bias", H, false, &bad);
    // From here each lookup is skipped once `bad` is set, so the first failure is not followed by
    // a run of further errors.
    if (!bad) ctx->codec_head = bf16Matrix(ctx, "talker.codec_head.weight", ctx->codec_vocab_size, H, true, &bad);
    if (!bad)
        ctx->codec_embedding =
            bf16Matrix(ctx, "talker.model.codec_embedding.weight", ctx->codec_vocab_size, H, true, &bad);
    if (!bad) ctx->talker_norm = f32Vector(ctx, "talker.model.norm.weight", H, true, &bad);
    if (bad) {
        qwen_talker_free(ctx);
        return -1;
    }

    // Zeroed layers matter twice: freeLayer can run on a half-loaded model, and the quantisers
    // read null as "not allocated yet".
    ctx->layers = (talker_layer*)calloc((size_t)L, sizeof(talker_layer));
    if (ctx->layers == nullptr) {
        fprintf(stderr, "Error: out of memory loading the Talker\n");
        return -1;
    }
    char name[256];
    for (int l = 0; l < L && !bad; ++l) {
        talker_layer* ly = &ctx->layers[l];
        // All names share one buffer, so a returned name is valid only until the next call.
        auto nm = [&](const char* part) {
            snprintf(name, sizeof(name), "talker.model.layers.%d.%s", l, part);
            return name;
        };
        if (!bad) ly->q_proj = bf16Matrix(ctx, nm("self_attn.q_proj.weight"), qd, H, true, &bad);
        if (!bad) ly->k_proj = bf16Matrix(ctx, nm("self_attn.k_proj.weight"), kvd, H, true, &bad);
        if (!bad) ly->v_proj = bf16Matrix(ctx, nm("self_attn.v_proj.weight"), kvd, H, true, &bad);
        if (!bad) ly->o_proj = bf16Matrix(ctx, nm("self_attn.o_proj.weight"), H, qd, true, &bad);
        // The query and key norms have one head's length, since the same weights serve every head.
        if (!bad) ly->q_norm = f32Vector(ctx, nm("self_attn.q_norm.weight"), hd, true, &bad);
        if (!bad) ly->k_norm = f32Vector(ctx, nm("self_attn.k_norm.weight"), hd, true, &bad);
        if (!bad) ly->input_norm = f32Vector(ctx, nm("input_layernorm.weight"), H, true, &bad);
        if (!bad) ly->post_attn_norm = f32Vector(ctx, nm("post_attention_layernorm.weight"), H, true, &bad);
        if (!bad) ly->gate_proj = bf16Matrix(ctx, nm("mlp.gate_proj.weight"), I, H, true, &bad);
        if (!bad) ly->up_proj = bf16Matrix(ctx, nm("mlp.up_proj.weight"), I, H, true, &bad);
        if (!bad) ly->down_proj = bf16Matrix(ctx, nm("mlp.down_proj.weight"), H, I, true, &bad);
        if (bad) break;
        ly->gate_up = (uint16_t*)alignedAlloc(sizeof(uint16_t) * 2 * (size_t)I * (size_t)H);
        if (ly->gate_up == nullptr) {
            fprintf(stderr, "Error: out of memory loading the Talker\n");
            bad = true;
            break;
        }
        // Row 2j takes gate row j and row 2j + 1 takes up row j, so rows run gate 0, up 0, gate 1,
        // up 1. The prefill's SwiGLU reads its outputs as exactly these pairs.
        for (int j = 0; j < I; ++j) {
            memcpy(ly->gate_up + (size_t)(2 * j) * H, ly->gate_proj + (size_t)j * H, sizeof(uint16_t) * (size_t)H);
            memcpy(ly->gate_up + (size_t)(2 * j + 1) * H, ly->up_proj + (size_t)j * H, sizeof(uint16_t) * (size_t)H);
        }
    }
    if (bad) {
        qwen_talker_free(ctx);
        return -1;
    }

    // Working copies: the environment can change the precision here without altering the context's
    // own flags.
    int int8 = ctx->use_int8, int4 = ctx->use_int4;
    const char* prec = getenv("QWEN_TALKER_PREC");
    if (prec != nullptr && prec[0] != 0) {
        // A set value replaces both flags, so anything other than "int8" or "int4" leaves the
        // Talker in bf16.
        int8 = !strcmp(prec, "int8");
        int4 = !strcmp(prec, "int4");
        if (!ctx->quiet) fprintf(stderr, "  [QWEN_TALKER_PREC=%s] Talker precision decoupled from CP\n", prec);
    }
    const char* mixed = getenv("QWEN_TALKER_MIXED_INT6");
    // The mixed plan refines int8 only; without int8 the variable has no effect.
    if (int8 && mixed != nullptr && mixed[0] != 0) {
        // Only a negative result is a failure, as a plan such as "none" legitimately has 0 int8
        // layers.
        if (qwen_talker_quantize_mixed_int6(ctx, mixed) < 0) {
            fprintf(stderr, "  [mixed-int6] FAILED — refusing to fall back silently to int8\n");
            qwen_talker_free(ctx);
            return -1;
        }
    } else if (int8) {
        bool talk = H >= 2048 && !ctx->quiet;
        if (talk) fprintf(stderr, "  Quantizing Talker weights to INT8 (per-row absmax)...\n");
        // qwen_talker_quantize_int8 does nothing while the flag is 0, which it may be when the
        // environment chose int8, so it is raised for the call and then restored.
        int saved = ctx->use_int8;
        ctx->use_int8 = 1;
        qwen_talker_quantize_int8(ctx);
        ctx->use_int8 = saved;
        if (talk) fprintf(stderr, "  Talker INT8 quantization done (%d layers)\n", L);
    }
    // Not an alternative to the branch above: if the context sets both flags, each layer gets int8
    // and Q4_0 copies.
    if (int4) {
        if (!dimsBlockable(ctx)) {
            fprintf(stderr, "Error: Q4_0 Talker weights need hidden, query and MLP widths that are multiples of %d\n",
                    QWEN_QK);
            qwen_talker_free(ctx);
            return -1;
        }
        if (!ctx->quiet) fprintf(stderr, "  Quantizing Talker weights to Q4_0 (4-bit)...\n");
        for (int l = 0; l < L; ++l)
            if (!quantizeLayerBlocks(ctx, &ctx->layers[l], 4)) {
                fprintf(stderr, "Error: out of memory quantising the Talker to Q4_0\n");
                qwen_talker_free(ctx);
                return -1;
            }
        if (!ctx->quiet) fprintf(stderr, "  Talker Q4_0 quantization done (%d layers)\n", L);
    }

    if (allocDecodeState(ctx) != 0) {
        fprintf(stderr, "Error: out of memory allocating the Talker decode state\n");
        qwen_talker_free(ctx);
        return -1;
    }
    // Published last, so currentTalker never returns this context half loaded. It replaces
    // whichever context was current before.
    setCurrentTalker(ctx);
    if (!ctx->quiet) {
        fprintf(stderr, "  Talker: %d layers loaded, KV cache %d slots\n", L, ctx->kv_capacity);
        fprintf(stderr, "  q_dim=%d kv_dim=%d (head_dim=%d), NeoX RoPE theta=%.0f\n", qd, kvd, hd, ctx->rope_theta);
    }
    return 0;
}

// Also cleans up after a failed load and may be called again, because released pointers are
// nulled. The context itself and its model stay with the caller.
void qwen_talker_free(qwen_tts_ctx* ctx) {
    if (ctx == nullptr) return;
    // Withdrawn before anything is freed, so later lookups no longer find a context being torn
    // down.
    clearCurrentTalker(ctx);
    if (ctx->layers != nullptr) {
        // The layer count sizes this loop, so it must not change between load and free.
        for (int l = 0; l < ctx->num_hidden_layers; ++l) freeLayer(&ctx->layers[l]);
        free(ctx->layers);
        ctx->layers = nullptr;
    }
    free(ctx->text_fc1_bias);
    free(ctx->text_fc2_bias);
    free(ctx->talker_norm);
    // The embedding, projection and head matrices belong to the model's data, so their pointers
    // are cleared without a free.
    ctx->text_embedding = nullptr;
    ctx->text_vocab_size = 0;
    ctx->text_fc1_weight = nullptr;
    ctx->text_fc1_bias = nullptr;
    ctx->text_fc2_weight = nullptr;
    ctx->text_fc2_bias = nullptr;
    ctx->codec_head = nullptr;
    ctx->codec_embedding = nullptr;
    ctx->talker_norm = nullptr;
    freeDecodeState(ctx);
    freePrefillBuffers(ctx);
}

// Weight packers of other processors; this build has none, so each entry point does nothing.
void qwen_kleidi_prepack(qwen_tts_ctx*) {}
void qwen_amx_prepack_model_nt(qwen_tts_ctx*, int) {}
void qwen_amx_prepack_model(qwen_tts_ctx*) {}
void qwen_vnni_prepack_model(qwen_tts_ctx*) {}

}  // extern "C"

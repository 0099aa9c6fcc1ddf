// Speech encoder: reference audio to codec frames for in-context voice cloning.
#include "tts-service/codec/speech_encoder.h"

#include <cblas.h>
#include <immintrin.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tts-service/codec/ref_audio.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

// Turns a single-channel 24 kHz clip into rows of 16 codebook indices. The load functions fill the
// one global record g_encoder with weight views into a file handle of its own plus owned rotary
// tables, and the encode functions read that record. g_lock guards it: load and release take the
// lock exclusively and encodes share it, so a load must have succeeded first and a reload waits
// for running encodes. An encode passes the samples through strided causal convolutions, a
// windowed transformer and a halving convolution, then searches the given codebooks, or the speech
// decoder's, for the nearest codewords. Intermediate arrays belong to one Buffers object per
// encode, while the codes go to the caller, who frees them.
qwen_speech_encoder g_encoder;

namespace {

// The strides multiply to 960, so 24000 samples leave the last stage as 25 frames, and kDownStride
// halves that rate to 12.5 per second. Each stage's kernel is twice its stride, which bind_views
// and encode_locked both compute from this table. The over-long message in encode_locked has 960
// written out and must follow a change here.
constexpr int32_t kStrides[QWEN_SPEECH_ENC_STAGES] = {4, 5, 6, 8};
constexpr int32_t kInputKernel = 7;
constexpr int32_t kResidualKernel = 3;
constexpr int32_t kOutputKernel = 3;
constexpr int32_t kDownKernel = 4;
constexpr int32_t kDownStride = 2;
constexpr float kLayerNormEps = 1e-5f;

// A shared_mutex must not be locked again by a thread that already holds it, so code under this
// lock calls encode_locked and not another public entry point.
std::shared_mutex g_lock;

// The caller must hold g_lock exclusively, since closing the files invalidates every weight view.
// The memset clears those views together with the loaded flag and makes a second call harmless:
// free accepts the null tables and the null handle is skipped.
void reset_record(qwen_speech_encoder* enc) {
    free(enc->rope_cos);
    free(enc->rope_sin);
    if (enc->files) tovin_st_close(enc->files);
    memset(enc, 0, sizeof *enc);
}

// Lets bind_views request many tensors without a check after each. The first fail clears ok, later
// view calls then return null at once, and so just the first problem is reported.
struct Loader {
    const tovin_st* st;
    bool ok = true;
    char* message = nullptr;  // receives the first problem when set (and nothing is printed)
    size_t message_size = 0;

    // Every format takes two strings, name and detail, so a message without a detail still needs
    // its second %s.
    void fail(const char* format, const char* name, const char* detail = "") {
        ok = false;
        if (message && message_size) snprintf(message, message_size, format, name, detail);
        else {
            fprintf(stderr, format, name, detail);
            fputc('\n', stderr);
        }
    }

    // A view of the named tensor after checking its type, shape and alignment. A missing optional
    // tensor gives null without failing the load.
    const float* view(const char* name, std::initializer_list<int64_t> shape, bool required = true) {
        if (!ok) return nullptr;
        const tovin_st_tensor* t = tovin_st_find(st, name);
        if (!t) {
            if (required) fail("Error: missing speech encoder weight: %s%s", name);
            return nullptr;
        }
        // Being optional excuses absence only: an optional tensor that is present must still pass
        // the type, shape and alignment checks.
        if (t->dtype != TOVIN_F32) {
            fail("Error: speech encoder weight %s is %s, expected F32", name, tovin_dtype_name(t->dtype));
            return nullptr;
        }
        if (!tovin_st_shape_matches(t, shape.begin(), int(shape.size()))) {
            fail("Error: speech encoder weight %s has the wrong shape%s", name);
            return nullptr;
        }
        const void* data = tovin_st_data(st, t);
        // The weights are read through a float pointer straight from the file data, without a
        // copy, so a misaligned tensor has to be refused here.
        if (!data || reinterpret_cast<uintptr_t>(data) % alignof(float) != 0) {
            fail("Error: speech encoder weight %s is not readable in place%s", name);
            return nullptr;
        }
        return static_cast<const float*>(data);
    }
};

// Points every weight of `e` (dims set) at its tensor through `ld`; ld.ok tells whether all were found.
void bind_views(qwen_speech_encoder& e, Loader& ld) {
    const qwen_speech_encoder_dims& d = e.dims;
    char name[192];
    e.conv0_w = ld.view("encoder.encoder.layers.0.conv.weight", {d.channels, 1, kInputKernel});
    e.conv0_b = ld.view("encoder.encoder.layers.0.conv.bias", {d.channels}, false);
    for (int i = 0; i < QWEN_SPEECH_ENC_STAGES; ++i) {
        // Channels double at each stage. With 64 at the input the stages work on 64, 128, 256 and
        // 512, and the output convolution reads 1024.
        const int64_t C = int64_t(d.channels) << i;
        // Tensor names advance by three per stage: stage 0 uses layers 1 and 3, stage 3 uses
        // layers 10 and 12, and the output convolution is layer 14.
        const int unit = 1 + 3 * i, conv = 3 + 3 * i;
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.block.1.conv.weight", unit);
        e.res1_w[i] = ld.view(name, {C / 2, C, kResidualKernel});
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.block.1.conv.bias", unit);
        e.res1_b[i] = ld.view(name, {C / 2}, false);
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.block.3.conv.weight", unit);
        e.res2_w[i] = ld.view(name, {C, C / 2, 1});
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.block.3.conv.bias", unit);
        e.res2_b[i] = ld.view(name, {C}, false);
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.conv.weight", conv);
        e.stage_w[i] = ld.view(name, {2 * C, C, 2 * kStrides[i]});
        snprintf(name, sizeof name, "encoder.encoder.layers.%d.conv.bias", conv);
        e.stage_b[i] = ld.view(name, {2 * C}, false);
    }
    const int64_t top = int64_t(d.channels) << QWEN_SPEECH_ENC_STAGES, H = d.hidden, I = d.intermediate;
    e.out_w = ld.view("encoder.encoder.layers.14.conv.weight", {H, top, kOutputKernel});
    e.out_b = ld.view("encoder.encoder.layers.14.conv.bias", {H}, false);
    for (int l = 0; l < d.layers; ++l) {
        qwen_speech_encoder_layer& L = e.layers[l];
        // The result points into the shared name buffer, so it is valid until the next call or
        // snprintf. Each use below hands it directly to ld.view, which is finished with it before
        // then.
        auto at = [&](const char* suffix) {
            snprintf(name, sizeof name, "encoder.encoder_transformer.layers.%d.%s", l, suffix);
            return name;
        };
        L.input_ln_w = ld.view(at("input_layernorm.weight"), {H});
        L.input_ln_b = ld.view(at("input_layernorm.bias"), {H});
        L.q_w = ld.view(at("self_attn.q_proj.weight"), {H, H});
        L.k_w = ld.view(at("self_attn.k_proj.weight"), {H, H});
        L.v_w = ld.view(at("self_attn.v_proj.weight"), {H, H});
        L.o_w = ld.view(at("self_attn.o_proj.weight"), {H, H});
        L.attn_scale = ld.view(at("self_attn_layer_scale.scale"), {H}, false);
        L.post_ln_w = ld.view(at("post_attention_layernorm.weight"), {H});
        L.post_ln_b = ld.view(at("post_attention_layernorm.bias"), {H});
        L.fc1_w = ld.view(at("mlp.fc1.weight"), {I, H});
        L.fc2_w = ld.view(at("mlp.fc2.weight"), {H, I});
        L.mlp_scale = ld.view(at("mlp_layer_scale.scale"), {H}, false);
    }
    // This convolution has no bias slot, and encode_locked passes null for it.
    e.downsample_w = ld.view("encoder.downsample.conv.weight", {H, H, kDownKernel});
    e.semantic_proj =
        ld.view("encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight", {d.codebook_dim, H});
    e.acoustic_proj =
        ld.view("encoder.quantizer.acoustic_residual_vector_quantizer.input_proj.weight", {d.codebook_dim, H});
}

// The rest of the code leans on these bounds without checking again: an even channel count lets
// residual units halve it, an even head_dim lets rope pair the two halves of a head, heads x
// head_dim must fill hidden exactly, and a window of at least 1 keeps the softmax from running
// over nothing. The cap on layers bounds the index into the record's layer array.
bool dims_valid(const qwen_speech_encoder_dims& d) {
    return d.channels >= 2 && d.channels % 2 == 0 && d.channels <= 1024 && d.hidden >= 1 && d.hidden <= 8192 &&
           d.heads >= 1 && d.head_dim >= 2 && d.head_dim % 2 == 0 && d.heads * d.head_dim == d.hidden &&
           d.intermediate >= 1 && d.intermediate <= 65536 && d.layers >= 1 &&
           d.layers <= QWEN_SPEECH_ENC_MAX_LAYERS && d.window >= 1 && d.codebook_dim >= 1 &&
           d.codebook_dim <= 8192 && d.max_positions >= 1 && d.max_positions <= 1000000;
}

// Counts are in floats. A negative count or one above 2^38, which is 1 TiB, gives null, so callers
// treat an absurd size like any other failed allocation.
float* work(int64_t count) {
    if (count < 0 || count > (int64_t(1) << 38)) return nullptr;
    return qwen_alloc_floats(count);
}

// Owns the work buffers of one encode; all freed on scope exit. A dropped buffer is kept for a
// later request that fits, so the large early buffers are not faulted in again stage after stage.
struct Buffers {
    // The capacity stays that of the first allocation even while a smaller request is using the
    // buffer, so the whole block can serve a large request again later.
    struct Held {
        float* p;
        int64_t capacity;
        bool busy;
    };
    std::vector<Held> held;
    // Picks the smallest idle buffer that fits, leaving bigger ones for bigger requests. The
    // contents are whatever the last user left, so whoever gets the buffer must write it before
    // reading. Null means a new allocation failed.
    float* get(int64_t count) {
        Held* best = nullptr;
        for (auto& h : held)
            if (!h.busy && h.capacity >= count && (!best || h.capacity < best->capacity)) best = &h;
        if (best) {
            best->busy = true;
            return best->p;
        }
        float* p = work(count);
        if (p) held.push_back({p, count, true});
        return p;
    }
    // The memory stays allocated and may be handed out by the next get, so the pointer must not be
    // used after this call.
    void drop(float* p) {
        for (auto& h : held)
            if (h.p == p) h.busy = false;
    }
    ~Buffers() {
        for (auto& h : held) free(h.p);
    }
};

// ELU, x for x >= 0 and e^x - 1 below, written without calls or branches so the loops over it
// vectorise: e^x - 1 by its series near 0, else 2^k e^r - 1 with |r| <= ln2/2 (both within a few
// float rounding steps of expm1f).
inline float elu_one(float v) {
    // Non-negative inputs become 0 here and are restored by the last line. The floor of -87 gives
    // k = -126 at the least, hence an exponent field of 1 below, which is still a normal float; a
    // lower input would push the field to 0 or under it.
    const float a = v < 0.0f ? (v > -87.0f ? v : -87.0f) : 0.0f;
    // Series of e^a - 1 up to a^9 / 9!, for -0.5 < a <= 0.
    float s = 1.0f / 362880.0f;
    s = s * a + 1.0f / 40320.0f;
    s = s * a + 1.0f / 5040.0f;
    s = s * a + 1.0f / 720.0f;
    s = s * a + 1.0f / 120.0f;
    s = s * a + 1.0f / 24.0f;
    s = s * a + 1.0f / 6.0f;
    s = s * a + 0.5f;
    s = s * a + 1.0f;
    const float small = s * a;
    // e^a = 2^k e^r, r = a - k ln2 in two parts.
    const float k = floorf(a * 1.44269504f + 0.5f);
    // ln2 is split into a short leading part, whose product with a small integer k is exact, and a
    // small remainder. Subtracting them in turn keeps the low bits of r that a single rounded
    // product would lose.
    const float r = (a - k * 0.693145751953125f) - k * 1.428606765330187e-06f;
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Builds 2^k by writing k + 127 into the exponent bits of a float. For a = -1, k is -1 and r
    // about -0.307, so p is about 0.736, the product 0.368 and the result -0.632.
    const int32_t bits = (int32_t(k) + 127) << 23;
    float scale;
    memcpy(&scale, &bits, sizeof scale);
    const float large = p * scale - 1.0f;
    // Near 0, e^a is close to 1 and subtracting 1 would cancel most of the significant digits, so
    // the direct series is used there. Both values are computed in any case, and the choice is a
    // plain select.
    const float e = a > -0.5f ? small : large;
    return v >= 0.0f ? v : e;
}

// Eight lanes of elu_one with the same operations in the same order, so both paths agree exactly.
__attribute__((target("avx2"))) __m256 elu_eight(__m256 v) {
    const __m256 zero = _mm256_setzero_ps();
    // Clamps to the range -87 to 0, which does the work of the two conditionals in elu_one.
    __m256 a = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-87.0f)), zero);
    static const float series[9] = {1.0f / 40320.0f, 1.0f / 5040.0f, 1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f,
                                    1.0f / 6.0f,     0.5f,            1.0f,          0.0f};
    __m256 s = _mm256_set1_ps(1.0f / 362880.0f);
    // The coefficients, their order and the separate multiply and add must stay in step with
    // elu_one. A change to one function has to be made in the other, or results would depend on
    // where an element falls in the array.
    for (int i = 0; i < 8; ++i) s = _mm256_add_ps(_mm256_mul_ps(s, a), _mm256_set1_ps(series[i]));
    const __m256 small = _mm256_mul_ps(s, a);
    const __m256 k = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(a, _mm256_set1_ps(1.44269504f)), _mm256_set1_ps(0.5f)));
    const __m256 r = _mm256_sub_ps(_mm256_sub_ps(a, _mm256_mul_ps(k, _mm256_set1_ps(0.693145751953125f))),
                                   _mm256_mul_ps(k, _mm256_set1_ps(1.428606765330187e-06f)));
    static const float exp_series[7] = {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f};
    __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
    for (int i = 0; i < 7; ++i) p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(exp_series[i]));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23);
    const __m256 large = _mm256_sub_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(bits)), _mm256_set1_ps(1.0f));
    const __m256 e = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(-0.5f), _CMP_GT_OQ));
    return _mm256_blendv_ps(e, v, _mm256_cmp_ps(v, zero, _CMP_GE_OQ));
}

// The scalar loop finishes the last n mod 8 elements. Loads and stores are unaligned, because
// elu_span passes pointers into the middle of a buffer.
__attribute__((target("avx2"))) void elu_avx2(float* x, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, elu_eight(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = elu_one(x[i]);
}

// The AVX2 functions are compiled for that instruction set through their target attribute, so they
// may run only after this test. The answer is found once and kept.
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

void elu(float* x, int64_t n) {
    if (have_avx2()) {
        elu_avx2(x, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) x[i] = elu_one(x[i]);
}

// dst[i] = ELU(x[first + i]) for i < width, 0 for positions outside 0 .. T-1.
void elu_span(float* dst, const float* x, int64_t first, int64_t width, int64_t T) {
    int64_t i = 0;
    // Zeros stand in for positions before the clip starts, the left padding of a causal
    // convolution. ELU(0) is 0, so padding before or after the activation is the same.
    for (; i < width && first + i < 0; ++i) dst[i] = 0.0f;
    // The real samples stop at T or at the end of the span, whichever comes first. When the span
    // lies wholly in the padding, end does not exceed i and nothing is copied.
    const int64_t end = T - first < width ? T - first : width;
    if (end > i) {
        memcpy(dst + i, x + first + i, sizeof(float) * size_t(end - i));
        elu(dst + i, end - i);
        i = end;
    }
    for (; i < width; ++i) dst[i] = 0.0f;
}

// The causal convolution with two options of the encoder's own: `elu_input` applies ELU to the input
// as it is read (the input is not changed), `accumulate` adds the result to `output` instead of
// replacing it (stride 1, kernel 1 only).
int causal_conv(float* output, const float* input, const float* weight, const float* bias, int32_t in_channels,
                int32_t out_channels, int32_t frames, int32_t kernel, int32_t stride, bool elu_input, bool accumulate) {
    qwen_encoder_blas_init();
    const int32_t T = frames, s = stride < 1 ? 1 : stride;
    // The output is stored with L values per channel, so the caller's buffer must hold
    // out_channels x L floats.
    const int32_t L = enc_causal_conv1d_length(T, s);
    if (L <= 0) return 0;
    // With one tap and stride 1 the input already is the matrix to multiply, so no unrolled copy
    // is needed. Accumulating uses a beta of 1 to add to the existing output, and input and output
    // must be separate arrays.
    if (kernel == 1 && s == 1 && !elu_input) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_channels, L, in_channels, 1.0f, weight,
                    in_channels, input, T, accumulate ? 1.0f : 0.0f, output, L);
    } else {
        if (accumulate) return -1;
        // Columns of the unrolled input, a bounded number of output frames at a time; with ELU, each
        // chunk's input span is activated once into `span` first.
        const int64_t rows = int64_t(in_channels) * kernel;
        // Limits the unrolled matrix to about 2^21 floats, or 8 MiB. With 64 channels and kernel 8
        // there are 512 rows, so a chunk covers 4096 output frames. The minimum of 16 frames keeps
        // very wide layers from being multiplied almost frame by frame.
        int64_t chunk = (int64_t(1) << 21) / (rows > 0 ? rows : 1);
        if (chunk < 16) chunk = 16;
        if (chunk > L) chunk = L;
        float* col = work(rows * chunk);
        float* span = elu_input ? work((chunk - 1) * s + kernel) : nullptr;
        if (!col || (elu_input && !span)) {
            free(col);
            free(span);
            return -1;
        }
        for (int64_t t0 = 0; t0 < L; t0 += chunk) {
            const int64_t n = L - t0 < chunk ? L - t0 : chunk;
            // Output t reads inputs (t + 1) x s - kernel up to (t + 1) x s - 1, so it never looks
            // past its own stride. With kernel 8 and stride 4, output 0 reads -4 to 3 and output 1
            // reads 0 to 7, where negative positions count as zero.
            const int64_t first = (t0 + 1) * s - kernel;  // input position of column 0, tap 0
            const int64_t width = (n - 1) * s + kernel;
            for (int32_t c = 0; c < in_channels; ++c) {
                const float* x = input + int64_t(c) * T;
                if (elu_input) elu_span(span, x, first, width, T);
                for (int32_t k = 0; k < kernel; ++k) {
                    float* dst = col + (int64_t(c) * kernel + k) * n;
                    if (elu_input) {
                        // Neighbouring outputs overlap when the kernel exceeds the stride, so the
                        // activated span is read several times while ELU was computed once per
                        // sample.
                        for (int64_t j = 0; j < n; ++j) dst[j] = span[j * s + k];
                    } else {
                        for (int64_t j = 0; j < n; ++j) {
                            const int64_t src = first + j * s + k;
                            dst[j] = src >= 0 && src < T ? x[src] : 0.0f;
                        }
                    }
                }
            }
            // The row order of col, channel first and then tap, matches the weight layout
            // [out][in][kernel], so the weight serves as a matrix without rearranging. The result
            // lands at column t0 of each output row, which is why the leading dimension is L and
            // not n.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_channels, int(n), int(rows), 1.0f, weight,
                        int(rows), col, int(n), 0.0f, output + t0, L);
        }
        free(col);
        free(span);
    }
    for (int32_t o = 0; o < out_channels; ++o) {
        const float b = bias ? bias[o] : 0.0f;
        // A missing bias and a zero bias both leave the row as it is. When accumulating, this adds
        // the bias once to the sum.
        if (b == 0.0f) continue;
        float* row = output + int64_t(o) * L;
        for (int32_t t = 0; t < L; ++t) row[t] += b;
    }
    return 0;
}


// Converts between the channel-major layout of the convolutions and the frame-major layout of the
// transformer and quantiser. The two arrays must not overlap.
void transpose(const float* in, int64_t rows, int64_t cols, float* out) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
}

// y (rows x out) = x (rows x in) . W^T with W out x in.
void linear(const float* x, int64_t rows, int32_t in, const float* w, int32_t out, float* y) {
    // A beta of 0 overwrites y, so stale contents of a reused buffer do not matter. y must not
    // share memory with x.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), out, in, 1.0f, x, in, w, in, 0.0f, y, out);
}

void layer_norm(const float* x, int64_t rows, int32_t width, const float* w, const float* b, float* y) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * width;
        float* yr = y + r * width;
        // Sums are kept in double so that rounding does not build up over the width of a row.
        double sum = 0.0;
        for (int32_t i = 0; i < width; ++i) sum += xr[i];
        const double mean = sum / width;
        double var = 0.0;
        for (int32_t i = 0; i < width; ++i) var += (xr[i] - mean) * (xr[i] - mean);
        // The epsilon sits inside the square root, so a constant row has a finite factor and comes
        // out as about the bias b.
        const float inv = float(1.0 / sqrt(var / width + double(kLayerNormEps)));
        for (int32_t i = 0; i < width; ++i) yr[i] = (xr[i] - float(mean)) * inv * w[i] + b[i];
    }
}

// Rotates each head in place by its frame position, counted from the start of the clip. The tables
// have max_positions rows, so rows must not exceed that; encode_locked refuses longer clips
// beforehand.
void rope(float* x, int64_t rows, const qwen_speech_encoder& enc) {
    const int32_t H = enc.dims.hidden, D = enc.dims.head_dim, half = D / 2;
    for (int64_t p = 0; p < rows; ++p) {
        const float* c = enc.rope_cos + p * half;
        const float* s = enc.rope_sin + p * half;
        for (int32_t h = 0; h < enc.dims.heads; ++h) {
            float* v = x + p * H + int64_t(h) * D;
            for (int32_t i = 0; i < half; ++i) {
                // Element i is paired with element i + half, not with its neighbour. Both old
                // values are saved first because each new value needs both.
                const float a = v[i], b = v[i + half];
                v[i] = a * c[i] - b * s[i];
                v[i + half] = b * c[i] + a * s[i];
            }
        }
    }
}

// Windowed causal attention over T frames: out (T x hidden). Per head and query frame, the scores
// against the window's keys and the weighted sum of its values are matrix-vector products.
void attention(const float* q, const float* k, const float* v, int64_t T, const qwen_speech_encoder_dims& d,
               float* scores, float* out) {
    const int32_t H = d.hidden, D = d.head_dim;
    // Dividing by the square root of the head width keeps the scores in a moderate range as heads
    // get wider; with 64 it is a factor of 1/8.
    const float scale = 1.0f / sqrtf(float(D));
    for (int32_t h = 0; h < d.heads; ++h) {
        for (int64_t p = 0; p < T; ++p) {
            // With a window of 250, frame 3 attends to frames 0 to 3 and frame 300 to frames 51 to
            // 300. n therefore stays within the window, which is all that scores has room for.
            const int64_t first = p - d.window + 1 > 0 ? p - d.window + 1 : 0;
            const int n = int(p - first + 1);
            const float* qp = q + p * H + int64_t(h) * D;
            // H is the distance between rows, so the D columns of one head are addressed inside
            // the full-width matrix without copying them out.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, n, D, scale, k + first * H + int64_t(h) * D, H, qp, 1, 0.0f,
                        scores, 1);
            // Subtracting the largest score leaves the softmax unchanged but makes the largest
            // exponent 0. expf cannot overflow, and the sum is at least about 1, so the division
            // below is well defined.
            float top = -1e30f;
            for (int j = 0; j < n; ++j) top = scores[j] > top ? scores[j] : top;
            float sum = 0.0f;
            for (int j = 0; j < n; ++j) {
                scores[j] = expf(scores[j] - top);
                sum += scores[j];
            }
            const float inv = 1.0f / sum;
            for (int j = 0; j < n; ++j) scores[j] *= inv;
            cblas_sgemv(CblasRowMajor, CblasTrans, n, D, 1.0f, v + first * H + int64_t(h) * D, H, scores, 1, 0.0f,
                        out + p * H + int64_t(h) * D, 1);
        }
    }
}

// Index of the codeword nearest to each of `rows` vectors (rows x dim), written with stride 16.
// Ties go to the lowest index.
bool nearest(const float* vectors, int64_t rows, const float* codebook, int32_t size, int32_t dim, int32_t* codes,
             Buffers& buffers) {
    // An early return does not drop these buffers; the Buffers destructor still frees them.
    float* norms = buffers.get(size);
    float* dots = buffers.get(rows * int64_t(size));
    if (!norms || !dots) return false;
    for (int32_t j = 0; j < size; ++j) {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s += codebook[int64_t(j) * dim + i] * codebook[int64_t(j) * dim + i];
        norms[j] = s;
    }
    linear(vectors, rows, dim, codebook, size, dots);
    for (int64_t r = 0; r < rows; ++r) {
        const float* v = vectors + r * dim;
        float vn = 0.0f;
        for (int32_t i = 0; i < dim; ++i) vn += v[i] * v[i];
        float best = 1e30f;
        int32_t index = 0;
        for (int32_t j = 0; j < size; ++j) {
            // The squared distance is expanded as |v|^2 + |c|^2 - 2 v.c, so one matrix product
            // covers all pairs. For v = (1, 0) and c = (0.5, 0) it is 1 + 0.25 - 1 = 0.25. The
            // strict comparison below is what leaves ties with the lowest index.
            const float d = (vn + norms[j]) - 2.0f * dots[r * size + j];
            if (d < best) {
                best = d;
                index = j;
            }
        }
        // The output is one column of the frames x 16 table, so the caller selects the codebook by
        // offsetting the codes pointer.
        codes[r * QWEN_SPEECH_ENC_CODEBOOKS] = index;
    }
    buffers.drop(norms);
    buffers.drop(dots);
    return true;
}

void trace_codes(const int32_t* frame, int index) {
    fprintf(stderr, "[ENC] ref_codes frame %d: [%d", index, frame[0]);
    for (int k = 1; k < QWEN_SPEECH_ENC_CODEBOOKS; ++k) fprintf(stderr, ", %d", frame[k]);
    fprintf(stderr, "]\n");
}

}  // namespace

extern "C" {

// The setting applies to OpenBLAS in the whole process, not just to this encoder. call_once makes
// repeated and concurrent calls cheap, so both the load and each convolution can call it.
void qwen_encoder_blas_init(void) {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

qwen_speech_encoder_dims qwen_speech_encoder_default_dims(void) {
    // The values are positional and must follow the field order of the struct; moving a field
    // there would silently reassign them.
    return qwen_speech_encoder_dims{64, 512, 8, 64, 2048, 8, 250, 256, 8000};
}

int32_t enc_causal_conv1d_length(int32_t frames, int32_t stride) {
    if (stride <= 1) return frames;
    // For inputs of at least one stride this is frames / stride rounded down, so 25 frames at
    // stride 2 give 12. An input of 1 to stride - 1 frames still gives 1, since (3 - 4) / 4
    // truncates to 0, and an empty input gives 0.
    return (frames - stride) / stride + 1;  // C++ division truncates toward zero
}

// Applies the same length rule as the convolutions in the same order, so the count matches what an
// encode produces. For example 1920 samples become 480, 96, 16, 2 and then 1 frame, and even a
// single sample yields 1.
int32_t qwen_speech_encoder_frames(int64_t n) {
    if (n <= 0) return 0;
    if (n > INT32_MAX) n = INT32_MAX;
    int32_t t = int32_t(n);
    for (int32_t s : kStrides) t = enc_causal_conv1d_length(t, s);
    return enc_causal_conv1d_length(t, kDownStride);
}

int enc_causal_conv1d(float* output, const float* input, const float* weight, const float* bias, int32_t in_channels,
                      int32_t out_channels, int32_t frames, int32_t kernel, int32_t stride) {
    return causal_conv(output, input, weight, bias, in_channels, out_channels, frames, kernel, stride, false, false);
}

void qwen_speech_encoder_release(void) {
    std::unique_lock<std::shared_mutex> hold(g_lock);
    reset_record(&g_encoder);
}

int qwen_speech_encoder_load_from(const tovin_st* speech_tokenizer, int quiet) {
    const qwen_speech_encoder_dims dims = qwen_speech_encoder_default_dims();
    return qwen_speech_encoder_load_dims(speech_tokenizer, quiet, &dims);
}

// The lock is held for the whole load, so encodes see either the old record or the outcome of this
// call. The old record is dropped before the arguments are checked, and a failure at any later
// step therefore leaves no encoder loaded.
int qwen_speech_encoder_load_dims(const tovin_st* speech_tokenizer, [[maybe_unused]] int quiet,
                                  const qwen_speech_encoder_dims* dims) {
    qwen_encoder_blas_init();
    std::unique_lock<std::shared_mutex> hold(g_lock);
    reset_record(&g_encoder);
    if (!speech_tokenizer || !dims || !dims_valid(*dims)) {
        fprintf(stderr, "Error: speech encoder: no tensor file or unusable dimensions\n");
        return -1;
    }
    // Our own handle of the same files: the views below stay valid whatever the caller does with its own.
    const uint32_t shards = tovin_st_shard_count(speech_tokenizer);
    std::vector<const char*> paths;
    for (uint32_t i = 0; i < shards; ++i) paths.push_back(tovin_st_shard_path(speech_tokenizer, i));
    char message[256] = {0};
    tovin_st* files = nullptr;
    if (shards == 0 || tovin_st_open_shards(&files, paths.data(), shards, message, sizeof message) != 0) {
        fprintf(stderr, "Error: speech encoder: cannot open the speech tokenizer files: %s\n", message);
        return -1;
    }
    qwen_speech_encoder& e = g_encoder;
    // The handle goes into the record before anything else can fail, so reset_record closes it on
    // every later error path.
    e.files = files;
    e.dims = *dims;
    Loader ld{files};
    bind_views(e, ld);
    if (!ld.ok) {
        reset_record(&e);
        return -1;
    }
    const qwen_speech_encoder_dims& d = e.dims;
    const int32_t half = d.head_dim / 2;
    e.rope_cos = work(int64_t(d.max_positions) * half);
    e.rope_sin = work(int64_t(d.max_positions) * half);
    if (!e.rope_cos || !e.rope_sin) {
        fprintf(stderr, "Error: speech encoder: out of memory for the rotary tables\n");
        reset_record(&e);
        return -1;
    }
    // Entry (p, i) is the angle p / 10000^(2i / head_dim). With head_dim 64 and i = 16 the divisor
    // is 100, so position 100 gets an angle of 1 radian. Having i outside means one powf per
    // column.
    for (int32_t i = 0; i < half; ++i) {
        const float base = powf(10000.0f, float(2 * i) / float(d.head_dim));
        for (int32_t p = 0; p < d.max_positions; ++p) {
            const float angle = float(p) / base;
            e.rope_cos[int64_t(p) * half + i] = cosf(angle);
            e.rope_sin[int64_t(p) * half + i] = sinf(angle);
        }
    }
    // Set last, because encode_locked takes this flag as proof that the views and tables are
    // complete.
    e.loaded = 1;
    return 0;
}

}  // extern "C"

namespace {

// The encode proper; the caller holds g_lock shared. `codebook_dim` below 1 means the encoder's.
int encode_locked(const float* samples, int32_t n, const float* const* codebooks, int32_t codebook_size,
                  int32_t codebook_dim, int quiet, int trace, int32_t** out_codes, int32_t* out_frames) {
    const qwen_speech_encoder& e = g_encoder;
    if (!e.loaded) {
        fprintf(stderr, "ERROR: Speech encoder not loaded\n");
        return -1;
    }
    // An empty clip may come with a null sample pointer; it is answered below with zero frames. On
    // failure the output arguments are left untouched.
    if (!out_codes || !out_frames || n < 0 || (n > 0 && !samples)) return -1;
    const qwen_speech_encoder_dims& d = e.dims;
    if (!codebooks || codebook_size < 1 || (codebook_dim > 0 && codebook_dim != d.codebook_dim)) {
        fprintf(stderr, "Error: speech encoder: no codebooks of width %d\n", d.codebook_dim);
        return -1;
    }
    // The codebooks may come from a decoder record in which some are absent, so each pointer is
    // checked before the long computation starts.
    for (int k = 0; k < QWEN_SPEECH_ENC_CODEBOOKS; ++k)
        if (!codebooks[k]) {
            fprintf(stderr, "Error: speech encoder: codebook %d is missing\n", k);
            return -1;
        }
    // Lengths first, so an over-long clip is refused before anything large is allocated.
    int32_t lengths[QWEN_SPEECH_ENC_STAGES + 1] = {n};
    // These lengths also size the stage outputs further down, so they must come from the same
    // formula that causal_conv uses.
    for (int i = 0; i < QWEN_SPEECH_ENC_STAGES; ++i) lengths[i + 1] = enc_causal_conv1d_length(lengths[i], kStrides[i]);
    const int32_t T4 = n > 0 ? lengths[QWEN_SPEECH_ENC_STAGES] : 0;
    // The rotary tables have one row per transformer frame, and a longer clip would read past
    // them. With 8000 rows and 960 samples per frame the limit is 320 seconds.
    if (T4 > d.max_positions) {
        fprintf(stderr, "Error: reference audio too long for the speech encoder (%.1fs, at most %.0fs)\n",
                double(n) / 24000.0, double(d.max_positions) * 960.0 / 24000.0);
        return -1;
    }
    const int32_t F = qwen_speech_encoder_frames(n);
    if (trace) fprintf(stderr, "[ENC] Input: %d samples\n", n);
    // The codes are kept outside Buffers because they outlive the call. At least one row is
    // allocated, so an empty clip also returns a real block that the caller frees like any other.
    int32_t* codes = static_cast<int32_t*>(calloc(size_t(F > 0 ? F : 1) * QWEN_SPEECH_ENC_CODEBOOKS, sizeof(int32_t)));
    if (!codes) return -1;
    if (F == 0) {
        if (!quiet) fprintf(stderr, "  Speech encoder: %d samples \u2192 %d frames (%d codebooks)\n", n, 0, 16);
        *out_codes = codes;
        *out_frames = 0;
        return 0;
    }
    Buffers buf;
    // Use only where an error ends the encode: it frees the codes, and the destructor of buf then
    // releases the rest.
    auto fail = [&] {
        fprintf(stderr, "Error: speech encoder: out of memory for %d samples\n", n);
        free(codes);
        return -1;
    };
    // Convolutional encoder, channel-major.
    int32_t C = d.channels, T = n;
    float* x = buf.get(int64_t(C) * T);
    if (!x || enc_causal_conv1d(x, samples, e.conv0_w, e.conv0_b, 1, C, T, kInputKernel, 1) != 0) return fail();
    if (trace) fprintf(stderr, "[ENC] After initial conv: ch=%d, len=%d\n", C, T);
    for (int i = 0; i < QWEN_SPEECH_ENC_STAGES; ++i) {
        // Residual unit, x += conv2(ELU(conv1(ELU(x)))) (the shortcut is the identity), then the
        // stage convolution of ELU(x). The activations are applied as the convolutions read.
        const int64_t size = int64_t(C) * T;
        // The first convolution halves the channels, so this holds C / 2 x T floats, and the
        // second brings them back to C so the result can be added to x.
        float* mid = buf.get(size / 2);
        if (!mid || causal_conv(mid, x, e.res1_w[i], e.res1_b[i], C, C / 2, T, kResidualKernel, 1, true, false) != 0)
            return fail();
        elu(mid, size / 2);
        // The last argument adds the product to x, which serves as the residual shortcut. x still
        // holds its original values, because the first convolution applied ELU to a copy of its
        // input.
        if (causal_conv(x, mid, e.res2_w[i], e.res2_b[i], C / 2, C, T, 1, 1, false, true) != 0) return fail();
        buf.drop(mid);
        const int32_t next = lengths[i + 1];
        // mid was dropped just before, so its buffer can serve here. In stage 0 with stride 4, mid
        // held 32 x T floats for 64 channels and y needs 128 x T / 4, which is no more than that
        // for clips of at least 4 samples.
        float* y = buf.get(int64_t(2 * C) * next);
        if (!y || causal_conv(y, x, e.stage_w[i], e.stage_b[i], C, 2 * C, T, 2 * kStrides[i], kStrides[i], true, false) != 0)
            return fail();
        // Safe to give up only now, since the convolution above was still reading x.
        buf.drop(x);
        x = y;
        C *= 2;
        T = next;
        if (trace) fprintf(stderr, "[ENC] After stage %d: ch=%d, len=%d\n", i, C, T);
    }
    const int32_t H = d.hidden;
    float* z = buf.get(int64_t(H) * T);
    if (!z || causal_conv(z, x, e.out_w, e.out_b, C, H, T, kOutputKernel, 1, true, false) != 0) return fail();
    buf.drop(x);
    if (trace) fprintf(stderr, "[ENC] After conv encoder: ch=%d, len=%d (%.1f Hz)\n", H, T, T / (n / 24000.0));
    // Transformer, frame-major.
    const int64_t rows = T;
    // These arrays are shared by all layers and overwritten in each one; xs alone carries state
    // from layer to layer.
    float* h = buf.get(rows * H);
    float* q = buf.get(rows * H);
    float* k = buf.get(rows * H);
    float* v = buf.get(rows * H);
    float* a = buf.get(rows * H);
    float* m = buf.get(rows * int64_t(d.intermediate));
    float* scores = buf.get(d.window);
    float* xs = buf.get(rows * H);
    if (!h || !q || !k || !v || !a || !m || !scores || !xs) return fail();
    transpose(z, H, rows, xs);
    for (int l = 0; l < d.layers; ++l) {
        const qwen_speech_encoder_layer& L = e.layers[l];
        layer_norm(xs, rows, H, L.input_ln_w, L.input_ln_b, h);
        linear(h, rows, H, L.q_w, H, q);
        linear(h, rows, H, L.k_w, H, k);
        linear(h, rows, H, L.v_w, H, v);
        // Only queries and keys are rotated, so position affects which frames are attended to but
        // not the values that are summed.
        rope(q, rows, e);
        rope(k, rows, e);
        attention(q, k, v, rows, d, scores, a);
        linear(a, rows, H, L.o_w, H, h);
        // Adds the attention output back to the running state, scaled per channel. A layer without
        // the optional scale tensor uses a factor of 1.
        for (int64_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < H; ++c) xs[r * H + c] += h[r * H + c] * (L.attn_scale ? L.attn_scale[c] : 1.0f);
        layer_norm(xs, rows, H, L.post_ln_w, L.post_ln_b, h);
        linear(h, rows, H, L.fc1_w, d.intermediate, m);
        // The exact GELU, x times the normal distribution function, written with erf; 0.70710677
        // is 1 / sqrt(2).
        for (int64_t j = 0; j < rows * d.intermediate; ++j) m[j] = m[j] * 0.5f * (1.0f + erff(m[j] * 0.70710677f));
        linear(m, rows, d.intermediate, L.fc2_w, H, h);
        for (int64_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < H; ++c) xs[r * H + c] += h[r * H + c] * (L.mlp_scale ? L.mlp_scale[c] : 1.0f);
        if (l == 0 && trace)
            fprintf(stderr, "[ENC] Transformer L0 out [:5]: [%.6f, %.6f, %.6f, %.6f, %.6f]\n", xs[0],
                    H > 1 ? xs[1] : 0.0f, H > 2 ? xs[2] : 0.0f, H > 3 ? xs[3] : 0.0f, H > 4 ? xs[4] : 0.0f);
    }
    if (trace) fprintf(stderr, "[ENC] After transformer: ch=%d, len=%d\n", H, T);
    // Downsampling to 12.5 Hz, channel-major.
    transpose(xs, rows, H, z);
    float* down = buf.get(int64_t(H) * F);
    // The output length this call computes from T equals F, because both apply the stride-2 rule
    // to the same frame count; down is sized on that basis.
    if (!down || enc_causal_conv1d(down, z, e.downsample_w, nullptr, H, H, T, kDownKernel, kDownStride) != 0)
        return fail();
    if (trace) fprintf(stderr, "[ENC] After downsample: len=%d (%.1f Hz)\n", F, F / (n / 24000.0));
    float* frames = buf.get(int64_t(F) * H);
    float* proj = buf.get(int64_t(F) * d.codebook_dim);
    if (!frames || !proj) return fail();
    transpose(down, H, F, frames);
    // Quantiser: semantic codebook 0, then the acoustic residual over codebooks 1..15.
    const int32_t D = d.codebook_dim;
    linear(frames, F, H, e.semantic_proj, D, proj);
    if (!nearest(proj, F, codebooks[0], codebook_size, D, codes, buf)) return fail();
    // Projects the original frames again into the same buffer. The acoustic codebooks thus start
    // from their own projection, and the semantic codeword is not subtracted from it.
    linear(frames, F, H, e.acoustic_proj, D, proj);
    for (int cb = 1; cb < QWEN_SPEECH_ENC_CODEBOOKS; ++cb) {
        if (!nearest(proj, F, codebooks[cb], codebook_size, D, codes + cb, buf)) return fail();
        // Removes the chosen codeword, so the next codebook encodes what is still unexplained. If
        // a component is 0.9 and the codeword has 0.7 there, the next search sees 0.2. This makes
        // the order of the codebooks part of the result.
        for (int64_t f = 0; f < F; ++f) {
            const float* word = codebooks[cb] + int64_t(codes[f * QWEN_SPEECH_ENC_CODEBOOKS + cb]) * D;
            float* r = proj + f * D;
            for (int32_t i = 0; i < D; ++i) r[i] -= word[i];
        }
    }
    if (!quiet) fprintf(stderr, "  Speech encoder: %d samples \u2192 %d frames (%d codebooks)\n", n, F, 16);
    if (trace) {
        trace_codes(codes, 0);
        if (F >= 2) trace_codes(codes + QWEN_SPEECH_ENC_CODEBOOKS, 1);
    }
    *out_codes = codes;
    *out_frames = F;
    return 0;
}

}  // namespace

extern "C" {

void enc_elu(float* x, int64_t n) {
    elu(x, n);
}

int qwen_speech_encoder_encode_with(const float* samples, int32_t n, const float* const* codebooks,
                                    int32_t codebook_size, int quiet, int trace, int32_t** out_codes,
                                    int32_t* out_frames) {
    // The width passed on is 0, which skips the comparison in encode_locked, so the caller must
    // supply codebooks with the encoder's own codebook_dim.
    std::shared_lock<std::shared_mutex> hold(g_lock);
    return encode_locked(samples, n, codebooks, codebook_size, 0, quiet, trace, out_codes, out_frames);
}

int qwen_speech_encoder_load(qwen_tts_ctx* ctx) {
    if (!ctx || !ctx->codec_st) {
        fprintf(stderr, "Error: speech encoder: the speech tokenizer is not open\n");
        return -1;
    }
    return qwen_speech_encoder_load_from(ctx->codec_st, ctx->quiet);
}

int qwen_speech_encoder_encode(qwen_tts_ctx* ctx, const float* samples, int32_t n, int32_t** out_codes,
                               int32_t* out_frames) {
    if (!ctx) return -1;
    const qwen_speech_decoder& dec = ctx->speech_decoder;
    std::shared_lock<std::shared_mutex> hold(g_lock);
    if (!dec.loaded) {
        // With no encoder loaded either, encode_locked stops at its first check and reports that,
        // so the null codebooks are not read. The message below is left for the case where just
        // the decoder is missing.
        if (!g_encoder.loaded) return encode_locked(samples, n, nullptr, 0, 0, 1, 0, out_codes, out_frames);
        fprintf(stderr, "Error: speech encoder: the speech decoder's codebooks are not loaded\n");
        return -1;
    }
    // The decoder's codebooks are used in place, so the decoder must stay loaded until the encode
    // returns. Its own width is passed along and a mismatch with the encoder is refused.
    return encode_locked(samples, n, dec.codebooks, dec.dims.codebook_entries, dec.dims.codebook_dim, ctx->quiet,
                         ctx->trace, out_codes, out_frames);
}

int qwen_speech_encoder_encode_reference(qwen_tts_ctx* ctx, const char* wav_path, int32_t** out_codes,
                                         int32_t* out_frames) {
    float* samples = nullptr;
    int32_t count = 0, rate = 0;
    if (!ctx || !wav_path || qwen_read_wav(wav_path, &samples, &count, &rate) != 0) return -1;
    // Nothing here resamples, and the frame rates assume 24 kHz, so another rate is rejected. The
    // samples are freed on this path as well as after the encode.
    if (rate != 24000) {
        fprintf(stderr, "Error: reference audio must be 24 kHz (got %d Hz)\n", rate);
        free(samples);
        return -1;
    }
    const int rc = qwen_speech_encoder_encode(ctx, samples, count, out_codes, out_frames);
    free(samples);
    return rc;
}

// Needs no engine context: the caller brings the codebooks, but an encoder must already have been
// loaded into the global record.
int qwen_speech_encoder_encode_wav(const char* wav_path, const float* const* codebooks, int32_t codebook_size,
                                   int quiet, int trace, int32_t** out_codes, int32_t* out_frames) {
    float* samples = nullptr;
    int32_t count = 0, rate = 0;
    if (!wav_path || qwen_read_wav(wav_path, &samples, &count, &rate) != 0) return -1;
    if (rate != 24000) {
        fprintf(stderr, "Error: reference audio must be 24 kHz (got %d Hz)\n", rate);
        free(samples);
        return -1;
    }
    const int rc =
        qwen_speech_encoder_encode_with(samples, count, codebooks, codebook_size, quiet, trace, out_codes, out_frames);
    free(samples);
    return rc;
}

}  // extern "C"

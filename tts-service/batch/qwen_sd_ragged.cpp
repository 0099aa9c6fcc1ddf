// Ragged causal and transposed convolutions (see qwen_sd_ragged.h). Both turn every stream's columns
// into one matrix product; the per-stream parts are only building the columns (with each stream's
// history) and scattering the transposed outputs (with each stream's tail).
#include "tts-service/batch/qwen_sd_ragged.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_conv.h"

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

}  // namespace

extern "C" {

rag_conv_figures* rag_conv_figures_get(void) { return &t_figures; }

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
    if (in == nullptr || weight == nullptr || in_ch < 1 || out_ch < 1 || kernel < 1 || stride < 1 || stride > kernel ||
        out_batch == nullptr || out_lengths == nullptr || out_offsets == nullptr || !batch_ok(batch) ||
        batch->total * stride > 2147483647)
        return nullptr;
    const int D = kernel - stride;
    const int64_t total = batch->total, out_total = total * stride;
    // Each stream's full transposed output of its new columns: its samples, then D overlap samples.
    int64_t full_total = 0;
    for (int i = 0; i < batch->count; ++i) full_total += (int64_t)batch->lengths[i] * stride + D;
    float* full = aligned_floats((size_t)out_ch * (size_t)full_total);
    float* P = aligned_floats((size_t)out_ch * (size_t)total);
    float* out = aligned_floats((size_t)out_ch * (size_t)out_total);
    if (full == nullptr || P == nullptr || out == nullptr) {
        free(full);
        free(P);
        free(out);
        return nullptr;
    }
    memset(full, 0, (size_t)out_ch * (size_t)full_total * sizeof(float));
    for (int t = 0; t < kernel; ++t) {
        // P (out_ch x total) = W_t^T x in, W_t being in_ch x out_ch.
        qwen_sd_sgemm(kRowMajor, kTrans, kNoTrans, out_ch, (int)total, in_ch, 1.0f,
                      weight + (size_t)t * in_ch * out_ch, out_ch, in, (int)total, 0.0f, P, (int)total);
        int64_t f0 = 0;
        for (int i = 0; i < batch->count; ++i) {
            const int64_t n = batch->lengths[i];
            for (int o = 0; o < out_ch; ++o) {
                float* fr = full + (size_t)o * full_total + f0 + t;
                const float* pr = P + (size_t)o * total + batch->offsets[i];
                for (int64_t m = 0; m < n; ++m) fr[m * stride] += pr[m];
            }
            f0 += n * stride + D;
        }
    }
    int64_t f0 = 0, o0 = 0;
    for (int i = 0; i < batch->count; ++i) {
        const int64_t olen = (int64_t)batch->lengths[i] * stride;
        out_lengths[i] = (int32_t)olen;
        out_offsets[i] = o0;
        float* tail = tails != nullptr && D > 0 ? tails[i] : nullptr;
        for (int o = 0; o < out_ch; ++o) {
            float* fr = full + (size_t)o * full_total + f0;
            if (tail != nullptr) {
                float* tr = tail + (size_t)o * D;
                for (int j = 0; j < D; ++j) fr[j] += tr[j];
            }
            const float b = bias != nullptr ? bias[o] : 0.0f;
            float* orow = out + (size_t)o * out_total + o0;
            for (int64_t j = 0; j < olen; ++j) orow[j] = fr[j] + b;
            if (tail != nullptr) memcpy(tail + (size_t)o * D, fr + olen, (size_t)D * sizeof(float));
        }
        f0 += olen + D;
        o0 += olen;
    }
    out_batch->count = batch->count;
    out_batch->lengths = out_lengths;
    out_batch->offsets = out_offsets;
    out_batch->total = out_total;
    free(full);
    free(P);
    return out;
}

}  // extern "C"

// Streaming convolution stages of the speech decoder.
#include "tts-service/codec/cs_stages.h"

#include "tts-service/codec/speech_decoder.h"

#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_decoder_pool.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

// With six earlier taps per kernel, these dilations make the residual histories 6, 18 and 54
// samples long per channel.
const int32_t cs_unit_dilation[CS_UNITS] = {1, 3, 9};

namespace {

// The values follow the CBLAS enumeration for row-major order, no transpose and transpose, as the
// matrix product calls below expect.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
constexpr int kHist = CS_KERNEL - 1;  // 6
// Largest channel count and stride a stage accepts; products of sizes stay far below 2^31.
constexpr int kMaxChannels = 8192;
constexpr int kMaxLength = 1 << 24;

const cs_dims kProduction = {1024, 4096, 1536, {1536, 768, 384, 192}, {768, 384, 192, 96}, {8, 5, 4, 3}};

// Each switch is -1 until its environment variable is first read, then stays 0 or 1. A notice flag
// turns from 0 to 1 when its text is printed.
int32_t g_direct_convt = -1, g_convt_stack = -1, g_convt_i8 = -1, g_cnext_i8 = -1;
int32_t g_convt_notice = 0, g_cnext_notice = 0;

// Only the first character counts: unset, empty or anything starting with '0' is off, so "01" is
// off while "no" is on. Two threads that race here may both read the environment and store the
// result. Relaxed order is enough because no other data is published with the slot.
int latchFirstChar(int32_t* slot, const char* name) {
    int32_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv(name);
        v = (s != nullptr && s[0] != 0 && s[0] != '0') ? 1 : 0;
        __atomic_store_n(slot, v, __ATOMIC_RELAXED);
    }
    return v;
}

// Unlike latchFirstChar, this goes by the numeric value: "01" is on, while "true" is off because
// atoi gives 0 for it.
int latchNumber(int32_t* slot, const char* name) {
    int32_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv(name);
        v = (s != nullptr && atoi(s) != 0) ? 1 : 0;
        __atomic_store_n(slot, v, __ATOMIC_RELAXED);
    }
    return v;
}

void noticeOnce(int32_t* flag, const char* text) {
    // The exchange hands the old 0 to a single thread, so concurrent callers print the text once.
    if (__atomic_exchange_n(flag, 1, __ATOMIC_RELAXED) == 0) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

bool sizesOk(int channels, int length) {
    return channels > 0 && channels <= kMaxChannels && length > 0 && length <= kMaxLength;
}

float* newArray(size_t rows, size_t cols) {
    // The product is formed in size_t, so large arrays don't wrap at 32 bits.
    return (float*)sd_tmp_alloc(rows * cols * sizeof(float));
}

// A zero count still asks for one element, so callers can read null as a failed allocation.
float* zeroedBuffer(size_t count) { return aligned_calloc(count == 0 ? 1 : count); }

// history (rows x h) keeps the last h samples of history | input (input rows of `length`, stride
// in_stride, starting at column col_offset).
void advanceHistory(float* history, int rows, int h, const float* in, size_t in_stride, size_t col_offset,
                    int length) {
    // A kernel of 1 has no left context, so there is nothing to keep.
    if (h <= 0) return;
    for (int c = 0; c < rows; ++c) {
        float* hrow = history + (size_t)c * h;
        const float* x = in + (size_t)c * in_stride + col_offset;
        // A chunk at least as long as the history replaces it whole, and the old contents drop
        // out.
        if (length >= h) {
            memcpy(hrow, x + (length - h), (size_t)h * sizeof(float));
        } else {
            // A short chunk shifts the old samples left first, and memmove is needed because the
            // ranges can overlap. With h = 6 and length = 4, old samples 4 and 5 move to slots 0
            // and 1, then the four new ones fill slots 2 to 5.
            memmove(hrow, hrow + length, (size_t)(h - length) * sizeof(float));
            memcpy(hrow + (h - length), x, (size_t)length * sizeof(float));
        }
    }
}

}  // namespace

const cs_dims* cs_dims_production(void) { return &kProduction; }

int cs_direct_convt_on(void) { return latchFirstChar(&g_direct_convt, "QWEN_SD_DIRECT_CONVT"); }

void cs_reset_switches(void) {
    // Back at -1, each switch is read from the environment again at its next use.
    for (int32_t* v : {&g_direct_convt, &g_convt_stack, &g_convt_i8, &g_cnext_i8}) __atomic_store_n(v, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_convt_notice, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_cnext_notice, 0, __ATOMIC_RELAXED);
}

int cs_dims_check(const cs_dims* d) {
    if (d == nullptr) return -1;
    if (d->latent <= 0 || d->latent > 4096 || d->hidden <= 0 || d->hidden > 16384 || d->initial <= 0 ||
        d->initial > 4096)
        return -1;
    for (int b = 0; b < CS_BLOCKS; ++b) {
        if (d->block_in[b] <= 0 || d->block_in[b] > 4096 || d->block_out[b] <= 0 || d->block_out[b] > 4096 ||
            d->block_stride[b] < 1 || d->block_stride[b] > 16)
            return -1;
    }
    return 0;
}

// Translates the decoder's own dimensions into a cs_dims and allocates from that. Once the state
// is allocated it returns 0 straight away, so later changes to the stream's dimensions have no
// effect here.
int cs_ensure_alloc(struct qwen_sd_stream* stream) {
    if (stream == nullptr) return -1;
    if (stream->conv.allocated) return 0;
    const qwen_sd_dims& sd = stream->dims;
    cs_dims d;
    d.latent = sd.latent_dim;
    d.hidden = sd.cnext_hidden;
    d.initial = sd.decoder_dim;
    for (int b = 0; b < CS_BLOCKS; ++b) {
        // A block takes in what the block before it puts out, and the first takes the initial
        // convolution's channels. For the production sizes this gives 1536, 768, 384, 192.
        d.block_in[b] = b == 0 ? sd.decoder_dim : sd.block_out[b - 1];
        d.block_out[b] = sd.block_out[b];
        d.block_stride[b] = sd.block_stride[b];
    }
    return cs_state_alloc(&stream->conv, &d);
}

int cs_state_alloc(cs_state* st, const cs_dims* d) {
    if (st == nullptr) return -1;
    // The flag is read before anything is set, so the caller must hand in a zeroed struct the
    // first time.
    if (st->allocated) return 0;
    if (cs_dims_check(d) != 0) return -1;
    // The sizes are kept with the buffers because cs_state_zero recomputes every byte count from
    // them.
    st->dims = *d;
    const size_t lat = (size_t)d->latent;
    if ((st->cnext_hist[0] = zeroedBuffer(lat * kHist)) == nullptr) return -1;
    if ((st->cnext_hist[1] = zeroedBuffer(lat * kHist)) == nullptr) return -1;
    if ((st->conv_in_hist = zeroedBuffer(lat * kHist)) == nullptr) return -1;
    if ((st->final_hist = zeroedBuffer((size_t)d->block_out[CS_BLOCKS - 1] * kHist)) == nullptr) return -1;
    for (int b = 0; b < CS_BLOCKS; ++b) {
        const size_t ch = (size_t)d->block_out[b];
        // The tail holds kernel - stride samples per channel, which equals stride because the
        // blocks use kernel = 2 * stride.
        if ((st->up_tail[b] = zeroedBuffer(ch * (size_t)d->block_stride[b])) == nullptr) return -1;
        for (int u = 0; u < CS_UNITS; ++u) {
            // For the first production block and dilation 9 this is 768 * 6 * 9 = 41472 floats.
            if ((st->res_hist[b][u] = zeroedBuffer(ch * kHist * (size_t)cs_unit_dilation[u])) == nullptr) return -1;
        }
    }
    // Set last, so a state whose allocation stopped halfway is never taken for a complete one.
    st->allocated = 1;
    return 0;
}

// Also handles a partly allocated state, since the buffers not reached are null and free ignores
// null. The struct must therefore have been zeroed or allocated before.
void cs_state_free(cs_state* st) {
    if (st == nullptr) return;
    free(st->cnext_hist[0]);
    free(st->cnext_hist[1]);
    free(st->conv_in_hist);
    free(st->final_hist);
    for (int b = 0; b < CS_BLOCKS; ++b) {
        free(st->up_tail[b]);
        for (int u = 0; u < CS_UNITS; ++u) free(st->res_hist[b][u]);
    }
    // Clearing the pointers and the flag makes a second free harmless and lets the state be
    // allocated again.
    memset(st, 0, sizeof(*st));
}

// Does nothing on an unallocated state, whose buffers may be null. The sizes must mirror those in
// cs_state_alloc, so a change to one needs the same change in the other.
void cs_state_zero(cs_state* st) {
    if (st == nullptr || !st->allocated) return;
    const cs_dims& d = st->dims;
    const size_t lat = (size_t)d.latent * kHist * sizeof(float);
    memset(st->cnext_hist[0], 0, lat);
    memset(st->cnext_hist[1], 0, lat);
    memset(st->conv_in_hist, 0, lat);
    memset(st->final_hist, 0, (size_t)d.block_out[CS_BLOCKS - 1] * kHist * sizeof(float));
    for (int b = 0; b < CS_BLOCKS; ++b) {
        const size_t ch = (size_t)d.block_out[b];
        memset(st->up_tail[b], 0, ch * (size_t)d.block_stride[b] * sizeof(float));
        for (int u = 0; u < CS_UNITS; ++u)
            memset(st->res_hist[b][u], 0, ch * kHist * (size_t)cs_unit_dilation[u] * sizeof(float));
    }
}

/* ---------------------------------------------------------------- transposed convolution */

namespace {

// Per-tap products added straight into the output and, past stride * n, into the new tail.
float* convtDirect(const float* in, int in_ch, int out_ch, int n, int kernel, int stride, const float* w,
                   const float* bias, float* tail) {
    const size_t outLen = (size_t)stride * n;
    // This many samples per channel reach past the output and belong to the next call. With stride
    // 3, kernel 6 and n = 2, the full result has 9 samples: 6 are returned and 3 go to the tail.
    const int over = kernel - stride;
    float* out = newArray((size_t)out_ch, outLen);
    float* temp = newArray((size_t)out_ch, (size_t)n);
    // The new tail is built apart from the old one, which is still to be read once the taps are
    // done.
    float* newTail = over > 0 ? newArray((size_t)out_ch, (size_t)over) : nullptr;
    if (out == nullptr || temp == nullptr || (over > 0 && newTail == nullptr)) {
        sd_tmp_free(out);
        sd_tmp_free(temp);
        sd_tmp_free(newTail);
        return nullptr;
    }
    memset(out, 0, (size_t)out_ch * outLen * sizeof(float));
    if (newTail != nullptr) memset(newTail, 0, (size_t)out_ch * over * sizeof(float));
    for (int j = 0; j < kernel; ++j) {
        // The slice for tap j is in_ch x out_ch, so it is transposed to give out_ch x n. Beta is
        // 0, so temp is overwritten for each tap and needs no clearing.
        qwen_sd_sgemm(kRowMajor, kTrans, kNoTrans, out_ch, n, in_ch, 1.0f, w + (size_t)j * in_ch * out_ch, out_ch, in,
                      n, 0.0f, temp, n);
        for (int o = 0; o < out_ch; ++o) {
            const float* tr = temp + (size_t)o * n;
            float* orow = out + (size_t)o * outLen;
            for (int t = 0; t < n; ++t) {
                // Input column t lands at t * stride plus the tap index. The largest p is outLen +
                // over - 1, so the index into newTail stays in range. With kernel equal to stride,
                // every p falls inside the output.
                const size_t p = (size_t)t * stride + j;
                if (p < outLen) {
                    orow[p] += tr[t];
                } else if (newTail != nullptr) {
                    newTail[(size_t)o * over + (p - outLen)] += tr[t];
                }
            }
        }
    }
    for (int o = 0; o < out_ch; ++o) {
        float* orow = out + (size_t)o * outLen;
        if (tail != nullptr && over > 0) {
            // With kernel 8, stride 2 and n = 1, the tail has 6 samples but the output only 2. The
            // first two are added to the output and the other four move to slots 0 to 3 of the new
            // tail.
            const int m = (size_t)over < outLen ? over : (int)outLen;
            for (int i = 0; i < m; ++i) orow[i] += tail[(size_t)o * over + i];
            // A tail longer than this call's output carries its rest forward.
            for (int i = m; i < over; ++i) newTail[(size_t)o * over + (i - m)] += tail[(size_t)o * over + i];
        }
        // The bias goes on finished samples only. If it were also in the tail, overlapping samples
        // would receive it twice.
        if (bias != nullptr)
            for (size_t t = 0; t < outLen; ++t) orow[t] += bias[o];
    }
    // Without a caller's tail, the spill past the output is dropped.
    if (tail != nullptr && over > 0) memcpy(tail, newTail, (size_t)out_ch * over * sizeof(float));
    sd_tmp_free(temp);
    sd_tmp_free(newTail);
    return out;
}

}  // namespace

float* cs_convt_stacked(const float* in, int in_ch, int out_ch, int n, int stride, const float* stack,
                        const float* bias, float* tail) {
    if (in == nullptr || stack == nullptr || !sizesOk(in_ch, n) || !sizesOk(out_ch, n) || stride <= 0 ||
        stride > 64)
        return nullptr;
    const int kernel = 2 * stride;
    // P has one row per pair of tap and output channel, and one column per input sample.
    float* P = newArray((size_t)kernel * out_ch, (size_t)n);
    float* out = newArray((size_t)out_ch, (size_t)stride * n);
    if (P == nullptr || out == nullptr) {
        sd_tmp_free(P);
        sd_tmp_free(out);
        return nullptr;
    }
    // All taps are computed in a single product. The pack already has its input channels along the
    // rows, so no transpose is needed, unlike in convtDirect.
    qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, kernel * out_ch, n, in_ch, 1.0f, stack, in_ch, in, n, 0.0f, P, n);
    qwen_convt_stack_epilogue(out, P, tail, bias, out_ch, n, stride);
    sd_tmp_free(P);
    return out;
}

// Chooses one of four ways to the same result: the direct form when its switch is on, the stack
// pack when enabled and registered, a packed panel when the weight has one, and otherwise the full
// transposed convolution followed by a split into output and tail.
float* cs_convt(const float* in, int in_ch, int out_ch, int n, int kernel, int stride, const float* weight,
                const float* bias, float* tail) {
    // Stride may not exceed the kernel, which keeps kernel - stride, the tail length, from going
    // negative.
    if (in == nullptr || weight == nullptr || !sizesOk(in_ch, n) || !sizesOk(out_ch, n) || kernel <= 0 ||
        kernel > 64 || stride <= 0 || stride > kernel)
        return nullptr;
    if (cs_direct_convt_on())
        return convtDirect(in, in_ch, out_ch, n, kernel, stride, weight, bias, tail);
    // The stacked form assumes a kernel of twice the stride, so other shapes go on to the panel or
    // the default form even with the switch on.
    if (latchNumber(&g_convt_stack, "QWEN_SD_CONVT_STACK") && kernel == 2 * stride) {
        const float* stack = cs_convt_stack_lookup(weight);
        if (stack != nullptr) {
            // Here the int8 switch only triggers the notice; the float stack is used either way.
            if (latchNumber(&g_convt_i8, "QWEN_SD_CONVT_I8"))
                noticeOnce(&g_convt_notice, "[convt] QWEN_SD_CONVT_I8=1 but the stack was not registered; f32 path\n");
            return cs_convt_stacked(in, in_ch, out_ch, n, stride, stack, bias, tail);
        }
    }
    const size_t outLen = (size_t)stride * n;
    const int over = kernel - stride;
    if (const sd_panel* panel = sd_panel_find(weight, out_ch, in_ch, 1, kernel)) {
        // Block by block of input columns when the taps' products of a block fit the cache; else
        // every tap in one product on the panel, then the overlap-add with the carried tail. Traced,
        // the call writes the line of the full transposed convolution the default form computes.
        const bool phase = sd_phase_on() != 0;
        const double t0 = phase ? sd_ph_now() : 0.0;
        // For kernel 16, stride 8 and n = 4 this is 40: 32 samples to return and 8 for the tail.
        const int fullLen = kernel + stride * (n - 1);
        float* out = newArray((size_t)out_ch, outLen);
        // The panel calls take arrays with a count. Here the count is 1, with one start, one
        // length and one tail.
        const int64_t first = 0;
        float* tails[1] = {tail};
        const int blocked = out != nullptr ? sd_panel_convt(panel, out, (int64_t)outLen, in, n, 1, &first, &n, stride,
                                                            bias, tail != nullptr ? tails : nullptr)
                                           : -1;
        // Zero means the blocked form has written the output, and a negative value means failure.
        // A positive value means it was not used, so control goes on to the two-step form with the
        // same output array.
        if (blocked <= 0) {
            if (blocked < 0) sd_tmp_free(out);
            if (blocked == 0 && phase) {
                const double ms = sd_ph_now() - t0;
                sd_trace_convt(in_ch, out_ch, kernel, stride, n, fullLen, ms, 0.0, 0.0, ms);
            }
            return blocked == 0 ? out : nullptr;
        }
        float* P = newArray((size_t)kernel * out_ch, (size_t)n);
        // Each step runs only if the ones before it succeeded, so the overlap-add never reads a
        // missing or half-made product, and one exit handles every failure.
        bool ok = P != nullptr && out != nullptr;
        ok = ok && sd_panel_conv_timed(panel, P, (size_t)n, in, (size_t)n, 1, &first, &n, nullptr, 1, nullptr) == 0;
        const double t1 = phase ? sd_ph_now() : 0.0;
        ok = ok && sd_convt_overlap(out, (int64_t)outLen, P, n, out_ch, kernel, stride, 1, &first, &n, bias,
                                    tail != nullptr ? tails : nullptr) == 0;
        sd_tmp_free(P);
        if (!ok) {
            sd_tmp_free(out);
            return nullptr;
        }
        if (phase) {
            const double t2 = sd_ph_now();
            sd_trace_convt(in_ch, out_ch, kernel, stride, n, fullLen, t1 - t0, t2 - t1, 0.0, t2 - t0);
        }
        return out;
    }
    const size_t L = (size_t)kernel + (size_t)stride * (n - 1);
    float* temp = newArray((size_t)out_ch, L);
    float* out = newArray((size_t)out_ch, outLen);
    if (temp == nullptr || out == nullptr) {
        sd_tmp_free(temp);
        sd_tmp_free(out);
        return nullptr;
    }
    // The bias is withheld from this call and added below, after the split, so that the saved tail
    // stays free of it.
    causal_conv_transpose1d(temp, in, weight, nullptr, in_ch, out_ch, n, (int)L, kernel, stride);
    // The convolution returns no status, so failure is read separately. Checking before the loop
    // leaves the caller's tail unchanged when the call fails.
    if (sd_conv_last_failed()) {
        sd_tmp_free(temp);
        sd_tmp_free(out);
        return nullptr;
    }
    for (int c = 0; c < out_ch; ++c) {
        float* trow = temp + (size_t)c * L;
        float* orow = out + (size_t)c * outLen;
        if (tail != nullptr && over > 0) {
            const float* tr = tail + (size_t)c * over;
            // The row is always long enough for the whole old tail, because L = outLen + over.
            for (int i = 0; i < over; ++i) trow[i] += tr[i];
        }
        const float b = bias != nullptr ? bias[c] : 0.0f;
        for (size_t t = 0; t < outLen; ++t) orow[t] = trow[t] + b;
        // Copied after the old tail was added. If that tail reached past outLen, its remainder is
        // already in these samples and carries on to the next call.
        if (tail != nullptr && over > 0) memcpy(tail + (size_t)c * over, trow + outLen, (size_t)over * sizeof(float));
    }
    sd_tmp_free(temp);
    return out;
}

const float* cs_convt_stack_lookup(const float* weight) {
    return weight != nullptr ? qwen_sd_convt_pack_find(weight) : nullptr;
}

/* ---------------------------------------------------------------- depthwise convolution */

float* cs_dwconv(const float* in, int channels, int length, const float* weight, const float* bias, float* history) {
    if (in == nullptr || weight == nullptr || history == nullptr || !sizesOk(channels, length)) return nullptr;
    float* out = newArray((size_t)channels, (size_t)length);
    // One row of scratch serves every channel in turn: six history samples followed by the chunk.
    float* e = newArray(1, (size_t)length + kHist);
    if (out == nullptr || e == nullptr) {
        sd_tmp_free(out);
        sd_tmp_free(e);
        return nullptr;
    }
    for (int c = 0; c < channels; ++c) {
        float* hrow = history + (size_t)c * kHist;
        memcpy(e, hrow, kHist * sizeof(float));
        memcpy(e + kHist, in + (size_t)c * length, (size_t)length * sizeof(float));
        const float* w = weight + (size_t)c * CS_KERNEL;
        const float b = bias != nullptr ? bias[c] : 0.0f;
        float* orow = out + (size_t)c * length;
        for (int t = 0; t < length; ++t) {
            float acc = b;
            // Output t reads e[t] to e[t + 6], and e[t + 6] is input sample t. The last weight
            // therefore meets the newest sample and nothing later is read.
            for (int j = 0; j < CS_KERNEL; ++j) acc += w[j] * e[t + j];
            orow[t] = acc;
        }
        // These are the last six samples of history and chunk joined, which also works for short
        // chunks. With length 2, they are four old samples and both new ones.
        memcpy(hrow, e + length, kHist * sizeof(float));
    }
    sd_tmp_free(e);
    return out;
}

/* ---------------------------------------------------------------- ConvNeXt MLP */

int cs_convnext_mlp(const cs_cnext_weights* wt, float* x, const float* residual, int length) {
    // The arguments are checked before x is written. The residual must not share memory with x,
    // because x is overwritten before the residual is read.
    if (wt == nullptr || x == nullptr || residual == nullptr || wt->gamma == nullptr || wt->w1 == nullptr ||
        wt->w2 == nullptr || !sizesOk(wt->channels, length) || wt->hidden <= 0 || wt->hidden > 4 * kMaxChannels)
        return -1;
    // The switch only leads to a notice here; the float computation below runs regardless.
    if (latchNumber(&g_cnext_i8, "QWEN_SD_CNEXT_I8"))
        noticeOnce(&g_cnext_notice,
                   "[cnext] QWEN_SD_CNEXT_I8=1 but the weights were not registered (KleidiAI i8 off?); f32 path\n");
    const int C = wt->channels, H = wt->hidden, T = length;
    float* h = newArray((size_t)H, (size_t)T);
    float* stats = newArray(2, (size_t)T);
    if (h == nullptr || stats == nullptr) {
        sd_tmp_free(h);
        sd_tmp_free(stats);
        return -1;
    }
    float* mean = stats;
    float* rstd = stats + T;
    const float invC = 1.0f / (float)C;
    // Mean and variance are taken per time step across channels. Since x stores each channel as a
    // row, the sums are built up row by row, keeping memory access sequential.
    for (int t = 0; t < T; ++t) mean[t] = 0.0f;
    for (int c = 0; c < C; ++c) {
        const float* r = x + (size_t)c * T;
        for (int t = 0; t < T; ++t) mean[t] += r[t];
    }
    for (int t = 0; t < T; ++t) {
        mean[t] *= invC;
        rstd[t] = 0.0f;
    }
    for (int c = 0; c < C; ++c) {
        const float* r = x + (size_t)c * T;
        for (int t = 0; t < T; ++t) {
            const float d = r[t] - mean[t];
            rstd[t] += d * d;
        }
    }
    // The epsilon sits inside the root, so equal channels don't divide by zero. The factor is then
    // about 316, but the differences are 0 and the result is just norm_b.
    for (int t = 0; t < T; ++t) rstd[t] = 1.0f / sqrtf(rstd[t] * invC + 1e-5f);
    for (int c = 0; c < C; ++c) {
        float* r = x + (size_t)c * T;
        const float nw = wt->norm_w != nullptr ? wt->norm_w[c] : 1.0f;
        const float nb = wt->norm_b != nullptr ? wt->norm_b[c] : 0.0f;
        for (int t = 0; t < T; ++t) r[t] = (r[t] - mean[t]) * rstd[t] * nw + nb;
    }
    const sd_panel* p1 = sd_panel_find(wt->w1, H, C, 1, 1);
    // The second panel is looked up only if the first exists, so p2 alone decides whether both
    // products use panels or both use the plain matrix product.
    const sd_panel* p2 = p1 != nullptr ? sd_panel_find(wt->w2, C, H, 1, 1) : nullptr;
    const int64_t first = 0;
    if (p2 != nullptr) {
        if (sd_panel_conv_timed(p1, h, (size_t)T, x, (size_t)T, 1, &first, &T, nullptr, 1, nullptr) != 0) {
            sd_tmp_free(h);
            sd_tmp_free(stats);
            return -1;
        }
    } else {
        qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, H, T, C, 1.0f, wt->w1, C, x, T, 0.0f, h, T);
    }
    for (int k = 0; k < H; ++k) {
        float* r = h + (size_t)k * T;
        const float b = wt->b1 != nullptr ? wt->b1[k] : 0.0f;
        for (int t = 0; t < T; ++t) {
            const float v = r[t] + b;
            // The constant is 1 / sqrt(2), which gives the exact GELU, v times the normal
            // distribution function. For v = 1 the result is about 0.841. b1 is added first
            // because the GELU is not linear.
            r[t] = 0.5f * v * (1.0f + erff(v * 0.70710677f));
        }
    }
    if (p2 == nullptr)
        qwen_sd_sgemm(kRowMajor, kNoTrans, kNoTrans, C, T, H, 1.0f, wt->w2, H, h, T, 0.0f, x, T);
    else if (sd_panel_conv_timed(p2, x, (size_t)T, h, (size_t)T, 1, &first, &T, nullptr, 1, nullptr) != 0) {
        sd_tmp_free(h);
        sd_tmp_free(stats);
        return -1;
    }
    for (int c = 0; c < C; ++c) {
        float* r = x + (size_t)c * T;
        const float* res = residual + (size_t)c * T;
        const float b = wt->b2 != nullptr ? wt->b2[c] : 0.0f;
        const float g = wt->gamma[c];
        // Gamma scales only the computed branch, bias included. A gamma of 0 passes the residual
        // through unchanged.
        for (int t = 0; t < T; ++t) r[t] = res[t] + g * (r[t] + b);
    }
    sd_tmp_free(h);
    sd_tmp_free(stats);
    return 0;
}

int convnext_mlp(const struct qwen_sd_upsample_stage* stage, float* x, const float* residual, int length) {
    if (stage == nullptr) return -1;
    // The values are matched by position, so their order must follow the fields of
    // cs_cnext_weights.
    cs_cnext_weights w{stage->norm_w, stage->norm_b, stage->pw1_w, stage->pw1_b, stage->pw2_w,
                       stage->pw2_b,  stage->gamma,  stage->channels, stage->hidden};
    return cs_convnext_mlp(&w, x, residual, length);
}

/* ---------------------------------------------------------------- dilated convolution with history */

float* cs_conv1d(const float* in, int in_ch, int out_ch, int length, int dilation, const float* weight,
                 const float* bias, float* history, int warm) {
    if (in == nullptr || weight == nullptr || history == nullptr || !sizesOk(in_ch, length) ||
        !sizesOk(out_ch, length) || dilation <= 0 || dilation > 1024)
        return nullptr;
    const int H = kHist * dilation;
    float* out = newArray((size_t)out_ch, (size_t)length);
    if (out == nullptr) return nullptr;
    // With int8 on, panels are passed over and causal_conv1d does the work.
    const sd_panel* panel = sd_int8_on() ? nullptr : sd_panel_find(weight, out_ch, in_ch, CS_KERNEL, 1);
    if (panel != nullptr) {
        // The history's columns are read in place of the left padding; only the new columns are
        // computed.
        const int64_t first = 0;
        // A cold call passes no left context, yet the history is still advanced below so that the
        // next call can be warm.
        const float* hist = warm ? history : nullptr;
        const double t0 = sd_phase_on() ? sd_ph_now() : 0.0;
        if (sd_panel_conv_timed(panel, out, (size_t)length, in, (size_t)length, 1, &first, &length, &hist, dilation,
                                bias) != 0) {
            sd_tmp_free(out);
            return nullptr;
        }
        // Traced as the convolution over history and chunk (warm) or the chunk alone.
        if (sd_phase_on())
            sd_trace_conv1(in_ch, out_ch, CS_KERNEL, dilation, warm ? H + length : length, 0.0, sd_ph_now() - t0, 0.0);
        // Done only after the convolution succeeded, so a failed call leaves the history as it
        // was.
        advanceHistory(history, in_ch, H, in, (size_t)length, 0, length);
        return out;
    }
    if (!warm) {
        causal_conv1d(out, in, weight, bias, in_ch, out_ch, length, CS_KERNEL, dilation);
        if (sd_conv_last_failed()) {
            sd_tmp_free(out);
            return nullptr;
        }
        // A first chunk shorter than H keeps part of the old history, so the buffer must be zero
        // at the start of a stream.
        advanceHistory(history, in_ch, H, in, (size_t)length, 0, length);
        return out;
    }
    // The warm form convolves history and chunk together, then drops the first H outputs, whose
    // left context is incomplete. With dilation 3 and 10 new samples, H is 18, E is 28 and outputs
    // 18 to 27 are kept.
    const size_t E = (size_t)H + (size_t)length;
    float* e = newArray((size_t)in_ch, E);
    float* full = newArray((size_t)out_ch, E);
    if (e == nullptr || full == nullptr) {
        sd_tmp_free(out);
        sd_tmp_free(e);
        sd_tmp_free(full);
        return nullptr;
    }
    for (int c = 0; c < in_ch; ++c) {
        memcpy(e + (size_t)c * E, history + (size_t)c * H, (size_t)H * sizeof(float));
        memcpy(e + (size_t)c * E + H, in + (size_t)c * length, (size_t)length * sizeof(float));
    }
    causal_conv1d(full, e, weight, bias, in_ch, out_ch, (int)E, CS_KERNEL, dilation);
    if (sd_conv_last_failed()) {
        sd_tmp_free(out);
        sd_tmp_free(e);
        sd_tmp_free(full);
        return nullptr;
    }
    // Starting at column length leaves exactly H columns, the newest of history and chunk.
    for (int c = 0; c < in_ch; ++c) memcpy(history + (size_t)c * H, e + (size_t)c * E + length, (size_t)H * sizeof(float));
    for (int o = 0; o < out_ch; ++o)
        memcpy(out + (size_t)o * length, full + (size_t)o * E + H, (size_t)length * sizeof(float));
    sd_tmp_free(e);
    sd_tmp_free(full);
    return out;
}

/* ---------------------------------------------------------------- int8 v2 residual convolution */

sd_wq* cs_v2_entry(const float* weight, int channels, int kernel) {
    if (!sd_int8_on() || weight == nullptr || channels % 4 != 0 || channels < 1 || channels > 768 || kernel <= 0 ||
        kernel > 64)
        return nullptr;
    // The weight is treated as one row per output channel with channels * kernel values, for
    // example 96 rows of 672 for 96 channels and kernel 7.
    sd_wq* e = sd_wq_get_conv(weight, channels, channels * kernel);
    if (e == nullptr) return nullptr;
    // The codes are first looked for without the lock, so calls after a successful build skip the
    // mutex. v2_tried is tested under the lock, which keeps two threads from building the same
    // entry at once.
    if (__atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST) == nullptr) {
        pthread_mutex_lock(&sd_wq_mutex);
        if (!e->v2_tried) sd_wq_build_v2(e, weight, channels, channels, kernel);
        pthread_mutex_unlock(&sd_wq_mutex);
    }
    // Loaded again because the build may have produced nothing, in which case the caller gets
    // null.
    return __atomic_load_n(&e->v2_codes, __ATOMIC_SEQ_CST) != nullptr ? e : nullptr;
}

float* cs_conv1d_v2_ctx(const sd_wq* entry, const float* in, int channels, int length, int kernel, int dilation,
                        const float* bias, float* history, int warm, const float* residual) {
    if (entry == nullptr || entry->v2_codes == nullptr || in == nullptr || history == nullptr ||
        !sizesOk(channels, length) || kernel <= 0 || kernel > 64 || dilation <= 0 || dilation > 1024 ||
        entry->v2_cp < channels)
        return nullptr;
    // The history must have room for this many samples per channel. The kernel is a parameter
    // here, while the residual buffers in cs_state are sized for kernel 7.
    const int H = (kernel - 1) * dilation;
    float* out = newArray((size_t)channels, (size_t)length);
    if (out == nullptr) return nullptr;
    qwen_conv1d_int8_v2_ctx(out, in, warm ? history : nullptr, warm ? H : 0, residual, entry->v2_codes,
                            entry->v2_scales, entry->v2_sums, bias, channels, channels, length, kernel, dilation,
                            entry->v2_cp);
    // The history takes the raw input, not the output or the residual, since the next chunk's
    // convolution needs earlier inputs.
    advanceHistory(history, channels, H, in, (size_t)length, 0, length);
    return out;
}

/* ---------------------------------------------------------------- final convolution */

void cs_final_conv(float* out, const float* in, int row_stride, int col_offset, int channels, int length,
                   const float* weight, const float* bias, float* history) {
    // There is no status to return: on bad arguments both the output and the history stay
    // untouched.
    if (out == nullptr || in == nullptr || weight == nullptr || history == nullptr || !sizesOk(channels, length) ||
        row_stride < length || col_offset < 0 || (size_t)col_offset + (size_t)length > (size_t)row_stride)
        return;
    if (bias != nullptr) {
        // With its bias the output is written whole: the panel's product (one row) when the
        // decoder packed this weight.
        if (const sd_panel* panel = sd_panel_find(weight, 1, channels, CS_KERNEL, 1)) {
            const int64_t first = 0;
            // No warm flag is needed, because a zeroed history stands for the silence before the
            // stream.
            const float* hist = history;
            if (sd_panel_conv_timed(panel, out, (size_t)length, in + col_offset, (size_t)row_stride, 1, &first,
                                    &length, &hist, 1, bias) == 0) {
                advanceHistory(history, channels, kHist, in, (size_t)row_stride, (size_t)col_offset, length);
                return;
            }
        }
        // Also reached when the panel call fails. The assignment replaces anything in out, and the
        // history has not moved yet, so the loop below can start afresh.
        for (int t = 0; t < length; ++t) out[t] = bias[0];
    }
    // Holds six history samples and up to six new ones, enough for each output whose window
    // reaches back before the chunk.
    float head[2 * kHist];
    for (int c = 0; c < channels; ++c) {
        const float* x = in + (size_t)c * row_stride + col_offset;
        const float* w = weight + (size_t)c * CS_KERNEL;
        float* hrow = history + (size_t)c * kHist;
        // The first six outputs reach into the history; the rest read the row directly.
        memcpy(head, hrow, kHist * sizeof(float));
        const int lead = length < kHist ? length : kHist;
        memcpy(head + kHist, x, (size_t)lead * sizeof(float));
        for (int t = 0; t < length; ++t) {
            float s = 0.0f;
            if (t < kHist) {
                for (int j = 0; j < CS_KERNEL; ++j) {
                    // For t = 2 the window covers positions 2 to 8: history samples 2 to 5, then
                    // row samples 0 to 2.
                    const int p = t + j;  // index into history | row
                    s += w[j] * (p < kHist + lead ? head[p] : x[p - kHist]);
                }
            } else {
                for (int j = 0; j < CS_KERNEL; ++j) s += w[j] * x[t + j - kHist];
            }
            // Each channel's sum is completed before it is added. Float addition depends on order,
            // so changing the loops could alter the last bits.
            out[t] += s;
        }
        // Each channel updates its own history once its outputs are done, as they still read the
        // old samples.
        advanceHistory(hrow, 1, kHist, x, (size_t)row_stride, 0, length);
    }
}

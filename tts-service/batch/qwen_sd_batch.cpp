// Batched streaming decoding. The new frames of every active slot are laid side by side and each
// stage runs once over all of them: one dequantisation, one pre-convolution, one product per
// pre-transformer projection (attention stays per stream), one product per convolution of the
// convolutional decoder. Every stream's left context lives in its own qwen_sd_stream, kept exactly
// as the single-stream decoder keeps it, so a stream may move between the two decoders call by call.
#include "tts-service/batch/qwen_sd_batch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/sd_pretransformer.h"
#include "tts-service/codec/sd_stream_parts.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

namespace {

// The call's arrays, kept by the thread for its next call (released with sd_kept_free).
float* floats(size_t count) { return (float*)sd_kept_alloc(count * sizeof(float)); }

void snake_if(float* x, int channels, int64_t length, const float* alpha, const float* beta) {
    if (alpha != nullptr && beta != nullptr) qwen_snake_activation(x, channels, (int)length, alpha, beta);
}

// Rows (frame-major, rows x width) to channel-major (width x rows), or back.
void transpose(float* dst, const float* src, int64_t rows, int width) {
    for (int64_t r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) dst[(size_t)c * rows + r] = src[(size_t)r * width + c];
}

// Ragged batch with arrays of its own.
struct Ragged {
    qwen_sd_ragged view;
    int32_t* lengths;
    int64_t* offsets;
};

bool ragged_alloc(Ragged* r, int count) {
    r->lengths = (int32_t*)calloc((size_t)count, sizeof(int32_t));
    r->offsets = (int64_t*)calloc((size_t)count, sizeof(int64_t));
    r->view = {count, r->lengths, r->offsets, 0};
    return r->lengths != nullptr && r->offsets != nullptr;
}

void ragged_free(Ragged* r) {
    free(r->lengths);
    free(r->offsets);
    r->lengths = nullptr;
    r->offsets = nullptr;
}

struct ConvPhase {
    bool on;
    int frames;  // the first stream's frames (shape lines)
    double cnext, init, up;
    // The upsampler's detail: the blocks' transposed convolutions, the units' two convolutions, the
    // block and first unit snakes, taking and adding back the residual, releasing the units' tensors.
    double convt, res1, res2, snake, resadd, alloc;
};

// Adds the time until the end of the scope to one figure of a traced call.
struct PhaseTick {
    double* slot;
    double t0;
    PhaseTick(const ConvPhase* ph, double* s) : slot(ph->on ? s : nullptr), t0(slot != nullptr ? sd_ph_now() : 0.0) {}
    ~PhaseTick() {
        if (slot != nullptr) *slot += sd_ph_now() - t0;
    }
};

// The output convolution of all streams on its panel, each stream's history advanced as
// cs_final_conv does, the samples clipped to [-1, 1] into one new array per stream. -1 with no
// audio handed out and no history changed when memory runs out.
int final_conv_batch(const sd_panel* panel, const float* x, int channels, const qwen_sd_ragged* b, const float* bias,
                     qwen_sd_stream* const* streams, int count, float** audio, int* samples) {
    const int H = QWEN_SD_CONV_KERNEL - 1;
    float* all = floats((size_t)b->total);
    float** hist = (float**)calloc((size_t)count, sizeof(float*));
    bool ok = all != nullptr && hist != nullptr;
    for (int i = 0; i < count && ok; ++i) {
        audio[i] = aligned_calloc((size_t)(b->lengths[i] > 0 ? b->lengths[i] : 1));
        ok = audio[i] != nullptr && streams[i]->conv.final_hist != nullptr;
    }
    if (ok) {
        for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.final_hist;
        ok = sd_panel_conv_timed(panel, all, (size_t)b->total, x, (size_t)b->total, count, b->offsets, b->lengths,
                                 hist, 1, bias) == 0;
    }
    if (!ok) {
        for (int i = 0; i < count; ++i) {
            free(audio[i]);
            audio[i] = nullptr;
        }
        sd_kept_free(all);
        free(hist);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const int n = b->lengths[i];
        const float* src = all + b->offsets[i];
        float* s = audio[i];
        for (int j = 0; j < n; ++j) s[j] = src[j] > 1.0f ? 1.0f : (src[j] < -1.0f ? -1.0f : src[j]);
        samples[i] = n;
    }
    rag_advance_histories(x, channels, b, H, hist);
    sd_kept_free(all);
    free(hist);
    return 0;
}

// The convolutional decoder over the ragged batch: x (latent_dim x total frames, consumed) to one
// buffer of samples per stream. `batch` is rewritten as the rates grow (samples on return).
int conv_decoder_forward_streaming_batch(const qwen_speech_decoder* dec, qwen_sd_stream* const* streams, int count,
                                         float* x, Ragged* batch, float** audio, int* samples, ConvPhase* ph) {
    const qwen_sd_dims* d = &dec->dims;
    for (int i = 0; i < count; ++i)
        if (cs_ensure_alloc(streams[i]) != 0) {
            sd_kept_free(x);
            return -1;
        }
    Ragged next;
    if (!ragged_alloc(&next, count)) {
        ragged_free(&next);
        sd_kept_free(x);
        return -1;
    }
    float** hist = (float**)calloc((size_t)count, sizeof(float*));
    if (hist == nullptr) {
        ragged_free(&next);
        sd_kept_free(x);
        return -1;
    }
    // Takes the output batch of a transposed convolution as the current one.
    auto advance = [&]() {
        Ragged t = *batch;
        *batch = next;
        next = t;
        next.view = {count, next.lengths, next.offsets, 0};
    };
    const int C = d->latent_dim;
    int rc = -1;
    double t = ph->on ? sd_ph_now() : 0.0;
    double t_up = -1.0;  // start of the decoder blocks (conv_up: the blocks and the final stage)
    for (int u = 0; u < QWEN_SD_STAGES; ++u) {
        const qwen_sd_upsample_stage& U = dec->upsample[u];
        const int k = d->upsample_stride;
        float* y = U.convt_w != nullptr ? rag_convt_kept(x, C, C, &batch->view, k, k, U.convt_w, U.convt_b, nullptr,
                                                    &next.view, next.lengths, next.offsets)
                                        : nullptr;
        sd_kept_free(x);
        x = nullptr;
        if (y == nullptr) goto done;
        advance();
        float* dw = floats((size_t)C * (size_t)batch->view.total);
        for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.cnext_hist[u];
        if (dw == nullptr || rag_dwconv(dw, y, C, &batch->view, U.dw_w, U.dw_b, hist) != 0 ||
            convnext_mlp(&U, dw, y, (int)batch->view.total) != 0) {
            sd_kept_free(y);
            sd_kept_free(dw);
            goto done;
        }
        sd_kept_free(y);
        x = dw;
    }
    if (ph->on) {
        double t1 = sd_ph_now();
        ph->cnext += t1 - t;
        t = t1;
    }
    {
        float* h = floats((size_t)d->decoder_dim * (size_t)batch->view.total);
        for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.conv_in_hist;
        if (h == nullptr || dec->init_conv_w == nullptr ||
            rag_conv1d(h, x, C, d->decoder_dim, &batch->view, QWEN_SD_CONV_KERNEL, 1, dec->init_conv_w,
                       dec->init_conv_b, hist) != 0) {
            sd_kept_free(h);
            goto done;
        }
        sd_kept_free(x);
        x = h;
    }
    if (ph->on) {
        double t1 = sd_ph_now();
        ph->init += t1 - t;
        t = t1;
        t_up = t1;
    }
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        const qwen_sd_decoder_block& B = dec->blocks[b];
        {
            PhaseTick tk(ph, &ph->snake);
            snake_if(x, B.in_ch, batch->view.total, B.snake_alpha, B.snake_beta);
        }
        for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.up_tail[b];
        float* y = nullptr;
        if (B.convt_w != nullptr) {
            PhaseTick tk(ph, &ph->convt);
            y = rag_convt_kept(x, B.in_ch, B.out_ch, &batch->view, B.kernel, B.stride, B.convt_w, B.convt_b, hist,
                          &next.view, next.lengths, next.offsets);
        }
        sd_kept_free(x);
        x = nullptr;
        if (y == nullptr) goto done;
        advance();
        const int m = B.out_ch;
        const int64_t total = batch->view.total;
        const size_t n = (size_t)m * (size_t)total;
        float* work = floats(n);
        float* h = floats(n);
        if (work == nullptr || h == nullptr) {
            sd_kept_free(work);
            sd_kept_free(h);
            sd_kept_free(y);
            goto done;
        }
        for (int k = 0; k < QWEN_SD_UNITS; ++k) {
            const qwen_sd_residual_unit& R = B.units[k];
            // The shape of the unit's convolution `op` (1: kernel 7, 2: kernel 1), just before it runs.
            auto shape = [&](int op) {
                if (!ph->on) return;
                fprintf(stderr,
                        "[SDSHAPE] v=1 pid=%d path=ragged group=%d frames=%d op=blk%d_res%d_conv%d M=%d N=%ld "
                        "K=%d in_ch=%d out_ch=%d kernel=%d dilation=%d\n",
                        (int)getpid(), count, ph->frames, b, k, op, m, (long)total,
                        op == 1 ? QWEN_SD_CONV_KERNEL * m : m, m, m, op == 1 ? QWEN_SD_CONV_KERNEL : 1,
                        op == 1 ? R.dilation : 1);
            };
            // The whole unit block by block while its rows fit the cache; its result lands in work,
            // which becomes the next unit's input.
            const sd_residual_weights rw{R.act1_alpha, R.act1_beta, R.conv1_w, R.conv1_b, R.act2_alpha,
                                         R.act2_beta,  R.conv2_w,  R.conv2_b, QWEN_SD_CONV_KERNEL, R.dilation};
            // A traced call runs the unit stage by stage (snake, kernel-7 convolution, snake, kernel-1
            // convolution, residual add), so that each shape line comes just before its convolution and each
            // stage's time is its own; untraced, the unit runs blocked, which gives the same audio faster.
            if (!ph->on && rag_panels_in_use() && sd_residual_unit_blocked(m, &rw)) {
                for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.res_hist[b][k];
                const int fused = sd_residual_unit(work, y, m, total, batch->view.count, batch->view.offsets,
                                                   batch->view.lengths, &rw, hist);
                if (fused < 0) {
                    sd_kept_free(work);
                    sd_kept_free(h);
                    sd_kept_free(y);
                    goto done;
                }
                if (fused == 0) {
                    float* next_y = work;
                    work = y;
                    y = next_y;
                    continue;
                }
            }
            // y itself is the residual: the first activation reads it into the unit's input.
            if (R.act1_alpha != nullptr && R.act1_beta != nullptr) {
                PhaseTick tk(ph, &ph->snake);
                qwen_snake_activation_to(work, y, m, (int)total, R.act1_alpha, R.act1_beta);
            } else {
                PhaseTick tk(ph, &ph->resadd);
                sd_copy_floats(work, y, n);
            }
            for (int i = 0; i < count; ++i) hist[i] = streams[i]->conv.res_hist[b][k];
            int conv1 = 0;
            shape(1);
            {
                PhaseTick tk(ph, &ph->res1);
                conv1 = rag_conv1d(h, work, m, m, &batch->view, QWEN_SD_CONV_KERNEL, R.dilation, R.conv1_w, R.conv1_b,
                                   hist);
            }
            if (conv1 != 0) {
                sd_kept_free(work);
                sd_kept_free(h);
                sd_kept_free(y);
                goto done;
            }
            snake_if(h, m, total, R.act2_alpha, R.act2_beta);
            int conv2 = 0;
            shape(2);
            {
                PhaseTick tk(ph, &ph->res2);
                conv2 = rag_conv1d(work, h, m, m, &batch->view, 1, 1, R.conv2_w, R.conv2_b, nullptr);
            }
            if (conv2 != 0) {
                sd_kept_free(work);
                sd_kept_free(h);
                sd_kept_free(y);
                goto done;
            }
            PhaseTick tk(ph, &ph->resadd);
            sd_add_floats(y, work, n);
        }
        {
            PhaseTick tk(ph, &ph->alloc);
            sd_kept_free(work);
            sd_kept_free(h);
        }
        x = y;
    }
    {
        const int last = d->block_out[QWEN_SD_BLOCKS - 1];
        if (dec->final_snake_alpha == nullptr || dec->final_snake_beta == nullptr || dec->out_conv_w == nullptr)
            goto done;
        snake_if(x, last, batch->view.total, dec->final_snake_alpha, dec->final_snake_beta);
        // The output convolution of every stream in one product on the decoder's panel, as the
        // single-stream decoder runs it; a traced call, or one without a panel, stream by stream.
        const sd_panel* out_panel = !ph->on && dec->out_conv_b != nullptr
                                        ? sd_panel_find(dec->out_conv_w, 1, last, QWEN_SD_CONV_KERNEL, 1)
                                        : nullptr;
        if (out_panel != nullptr && final_conv_batch(out_panel, x, last, &batch->view, dec->out_conv_b, streams,
                                                     count, audio, samples) == 0) {
            for (int i = 0; i < count; ++i) streams[i]->conv_warm = 1;
            rc = 0;
            goto done;
        }
        for (int i = 0; i < count; ++i) {
            const int n = batch->view.lengths[i];
            float* s = aligned_calloc((size_t)(n > 0 ? n : 1));
            if (s == nullptr) {
                for (int j = 0; j < i; ++j) {
                    free(audio[j]);
                    audio[j] = nullptr;
                }
                goto done;
            }
            cs_final_conv(s, x, (int)batch->view.total, (int)batch->view.offsets[i], last, n, dec->out_conv_w,
                          dec->out_conv_b, streams[i]->conv.final_hist);
            for (int j = 0; j < n; ++j) s[j] = s[j] > 1.0f ? 1.0f : (s[j] < -1.0f ? -1.0f : s[j]);
            audio[i] = s;
            samples[i] = n;
        }
        for (int i = 0; i < count; ++i) streams[i]->conv_warm = 1;
        rc = 0;
    }
done:
    if (ph->on && t_up >= 0.0) ph->up += sd_ph_now() - t_up;
    sd_kept_free(x);
    free(hist);
    ragged_free(&next);
    return rc;
}

// The detail lines of a traced ragged call, after its "[SDPHASE]" line. The ragged path has no
// residual strips (those figures come from the single-stream decoder) and no fused residual, and
// its final convolution is not timed apart; the convolution figures and the calls of the direct
// transposed and depthwise convolutions are the ragged convolutions' own.
void trace_upsampler(const ConvPhase& ph, int group, int frames) {
    const int warm = g_sd_trace_warm;  // as the single-stream decoder last printed it
    const int pid = (int)getpid();
    const double final_ms = 0.0;
    const rag_conv_figures& f = *rag_conv_figures_get();
    const double up_sum = ph.convt + ph.res1 + ph.res2 + ph.snake + ph.resadd + ph.alloc + final_ms;
    fprintf(stderr,
            "[SDUP] v=2 pid=%d seq=%lld path=ragged group=%d frames=%d warm=%d convt=%.3f res1=%.3f res2=%.3f "
            "snake=%.3f resadd=%.3f alloc=%.3f final=%.3f sum=%.3f conv_up=%.3f direct_convt=%lld "
            "direct_dwconv=%lld fused_residual=%lld unacc=%.3f\n",
            pid, (long long)g_sd_call_seq, group, frames, warm, ph.convt, ph.res1, ph.res2, ph.snake, ph.resadd,
            ph.alloc, final_ms, up_sum, ph.up, (long long)f.direct_convt_calls, (long long)f.direct_dwconv_calls, 0LL,
            ph.up - up_sum);
    const long long strip_calls = 0, cols_kept = 0, cols_convolved = 0, split_calls = 0;
    const double ext = 0.0, strip_conv = 0.0, cut = 0.0;
    fprintf(stderr,
            "[SDRES1] v=1 pid=%d group=%d frames=%d calls=%lld ext=%.3f conv=%.3f cut=%.3f sum=%.3f res1=%.3f "
            "cols_kept=%lld cols_convolved=%lld strip_calls=%lld split_input_calls=%lld discarded=%.1f%%\n",
            pid, group, frames, strip_calls, ext, strip_conv, cut, ext + strip_conv + cut, ph.res1, cols_kept,
            cols_convolved, strip_calls, split_calls,
            cols_convolved > 0 ? (double)(cols_convolved - cols_kept) * 100.0 / (double)cols_convolved : 0.0);
    const double gemm = f.gemm_k7_ms + f.gemm_other_ms;
    fprintf(stderr,
            "[SDCONV] v=2 pid=%d seq=%lld frames=%d im2col=%.3f gemm=%.3f gemm_k7=%.3f gemm_other=%.3f k7_calls=%lld "
            "other_calls=%lld bias=%.3f sum=%.3f res1_cat=%.3f im2col_MB=%.1f gemm_GMAC=%.2f\n",
            pid, (long long)g_sd_call_seq, frames, f.im2col_ms, gemm, f.gemm_k7_ms, f.gemm_other_ms,
            (long long)f.calls_k7, (long long)f.calls_other, f.bias_ms, f.im2col_ms + gemm + f.bias_ms, ph.res1,
            (double)f.im2col_bytes * 1e-6, (double)f.gemm_macs * 1e-9);
    const long long expf_calls = (long long)__atomic_load_n(&qwen_snake_expf_calls, __ATOMIC_RELAXED);
    const long long vec_poly = (long long)__atomic_load_n(&qwen_snake_vec_poly, __ATOMIC_RELAXED);
    const long long vec_libm = (long long)__atomic_load_n(&qwen_snake_vec_libm, __ATOMIC_RELAXED);
    const long long scalar_tail = (long long)__atomic_load_n(&qwen_snake_scalar_tail, __ATOMIC_RELAXED);
    fprintf(stderr,
            "[SDSNAKE] v=1 pid=%d frames=%d snake_ms=%.3f expf=%lld vec_poly=%lld vec_libm=%lld scalar_tail=%lld "
            "libm_share=%.1f%%\n",
            pid, frames, ph.snake, expf_calls, vec_poly, vec_libm, scalar_tail,
            vec_poly + vec_libm > 0 ? (double)vec_libm * 100.0 / (double)(vec_poly + vec_libm) : 0.0);
}

// Everything after the slot checks, over `count` >= 2 streams. 0, or -1 with no audio handed out.
int decode_ragged(const qwen_speech_decoder* dec, qwen_sd_stream* const* streams, const int32_t* const* codes,
                  const int* frames, int count, float** audio, int* samples) {
    const qwen_sd_dims* d = &dec->dims;
    const int Mq = d->quant_dim, C = d->latent_dim;
    const bool timed = sd_phase_on() != 0;
    ConvPhase conv_ph = {timed, frames[0], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (timed) memset(rag_conv_figures_get(), 0, sizeof(rag_conv_figures));
    double t_call = timed ? sd_ph_now() : 0.0, t = t_call;
    double vq_ms = 0, preconv_ms = 0, pt_ms = 0, conv_ms = 0;

    Ragged batch;
    if (!ragged_alloc(&batch, count)) {
        ragged_free(&batch);
        return -1;
    }
    int64_t T = 0;
    for (int i = 0; i < count; ++i) {
        batch.lengths[i] = frames[i];
        batch.offsets[i] = T;
        T += frames[i];
    }
    batch.view.total = T;
    int rc = -1;
    float* Z = floats((size_t)T * Mq);
    float* I = floats((size_t)T * Mq);
    float* P = floats((size_t)T * C);
    float* X = floats((size_t)T * C);
    float* Y = floats((size_t)T * C);
    float** hist = (float**)calloc((size_t)count, sizeof(float*));
    int32_t* all_codes = (int32_t*)malloc((size_t)T * QWEN_SD_CODEBOOKS * sizeof(int32_t));
    if (Z && I && P && X && Y && hist && all_codes) {
        // Codebook lookup: the frames of all slots, slot after slot.
        QWEN_REGION_BEGIN(QWEN_RGN_DECODER_VQ);
        for (int i = 0; i < count; ++i)
            memcpy(all_codes + (size_t)batch.offsets[i] * QWEN_SD_CODEBOOKS, codes[i],
                   (size_t)frames[i] * QWEN_SD_CODEBOOKS * sizeof(int32_t));
        int ok = sd_dequantize(dec, all_codes, (int)T, Z) == 0;
        QWEN_REGION_END(QWEN_RGN_DECODER_VQ);
        if (timed) {
            double t1 = sd_ph_now();
            vq_ms = t1 - t;
            t = t1;
        }
        // Pre-convolution with each stream's last two input columns.
        QWEN_REGION_BEGIN(QWEN_RGN_DECODER_PRE_CONV);
        for (int i = 0; i < count && ok; ++i) {
            qwen_sd_stream* s = streams[i];
            if (s->preconv_hist != nullptr && s->hist_rows != Mq) {
                free(s->preconv_hist);
                s->preconv_hist = nullptr;
            }
            if (s->preconv_hist == nullptr) {
                s->preconv_hist = aligned_calloc((size_t)Mq * 2);
                s->preconv_warm = 0;
                s->hist_rows = Mq;
                if (s->preconv_hist == nullptr) ok = 0;
            }
            if (ok && !s->preconv_warm) memset(s->preconv_hist, 0, (size_t)Mq * 2 * sizeof(float));
            hist[i] = s->preconv_hist;
        }
        if (ok) {
            transpose(I, Z, T, Mq);
            ok = rag_conv1d(P, I, Mq, C, &batch.view, 3, 1, dec->pre_conv_w, dec->pre_conv_b, hist) == 0;
        }
        if (ok) {
            for (int i = 0; i < count; ++i) streams[i]->preconv_warm = 1;
            for (int64_t r = 0; r < T; ++r)
                for (int c = 0; c < C; ++c) X[(size_t)r * C + c] = P[(size_t)c * T + r];
        }
        QWEN_REGION_END(QWEN_RGN_DECODER_PRE_CONV);
        if (timed) {
            double t1 = sd_ph_now();
            preconv_ms = t1 - t;
            t = t1;
        }
        // Pre-transformer, then each stream's latent rows.
        ok = ok && sd_pretransformer_run_batch(dec, streams, frames, count, X, Y) == 0;
        for (int i = 0; i < count && ok; ++i)
            ok = sd_latent_append(dec, streams[i], Y + (size_t)batch.offsets[i] * C, frames[i]) == 0;
        if (timed) {
            double t1 = sd_ph_now();
            pt_ms = t1 - t;
            t = t1;
        }
        if (ok) {
            QWEN_REGION_BEGIN(QWEN_RGN_DECODER_CONV_STACK);
            float* x = floats((size_t)C * T);
            if (x != nullptr) {
                transpose(x, Y, T, C);
                rc = conv_decoder_forward_streaming_batch(dec, streams, count, x, &batch, audio, samples, &conv_ph);
            }
            QWEN_REGION_END(QWEN_RGN_DECODER_CONV_STACK);
            if (timed) conv_ms = sd_ph_now() - t;
        }
    }
    if (rc == 0 && timed) {
        const sd_pretransformer_times& pt = g_sd_pt_times;
        const double pretf = pt_ms - pt.inproj - pt.outproj;
        const double sum = vq_ms + preconv_ms + pt_ms + conv_ms, total = sd_ph_now() - t_call;
        int all = 0;
        for (int i = 0; i < count; ++i) all += frames[i];
        fprintf(stderr,
                "[SDPHASE] v=2 pid=%d seq=%lld path=ragged group=%d frames=%d clock=CLOCK_MONOTONIC domain=S "
                "vq=%.3f preconv=%.3f inproj=%.3f pretf=%.3f outproj=%.3f conv=%.3f conv_cnext=%.3f conv_init=%.3f "
                "conv_up=%.3f sum=%.3f total=%.3f unacc=%.3f\n",
                (int)getpid(), (long long)g_sd_call_seq, count, all, vq_ms, preconv_ms, pt.inproj, pretf, pt.outproj,
                conv_ms, conv_ph.cnext, conv_ph.init, conv_ph.up, sum, total, total - sum);
        trace_upsampler(conv_ph, count, all);
    }
    sd_kept_free(Z);
    sd_kept_free(I);
    sd_kept_free(P);
    sd_kept_free(X);
    sd_kept_free(Y);
    free(hist);
    free(all_codes);
    ragged_free(&batch);
    return rc;
}

// The single-stream decoder takes whole calls when batching has nothing to share or a switch asks
// for the per-stream form.
bool delegated(int active) {
    if (active == 1 || qwen_sd_windowed_now()) return true;
    const bool panel = sd_amx_d_enabled() != 0 || (qwen_sd_amx_bf16_active() != 0 && qwen_amx_bf16_available());
    return qwen_sd_int8_enabled() && qwen_sd_int8_available() && !panel && sd_multislot_slots() < 2;
}

}  // namespace

extern "C" {

int32_t qwen_speech_decoder_decode_streaming_batch(const qwen_speech_decoder* dec, qwen_sd_batch_slot* slots,
                                                   int32_t count) {
    if (count < 1 || !slots) return 0;
    for (int32_t i = 0; i < count; ++i) {
        slots[i].audio = nullptr;
        slots[i].n_samples = 0;
        slots[i].status = 0;
    }
    // The whole call, delegated or not, is one decoder region of the cost map.
    sd_call_scope scope;
    sd_call_begin(&scope);
    int32_t result = 0;
    // Slots that cannot be decoded fail alone: no decoder, no stream or codes, a stream made for
    // another network, or one that would pass the decoder's last rotary position.
    const int limit = dec != nullptr && dec->dims.max_positions > 0 ? dec->dims.max_positions : 8000;
    const bool usable = dec != nullptr && dec->loaded && sd_decoder_complete(dec);
    int active = 0;
    for (int32_t i = 0; i < count; ++i) {
        qwen_sd_batch_slot& s = slots[i];
        if (s.n_frames < 1) continue;
        bool ok = usable && s.stream != nullptr && s.codes != nullptr &&
                  (int64_t)s.stream->position + s.n_frames <= limit;
        if (ok) {
            qwen_sd_stream* st = s.stream;
            const bool fresh = st->position == 0 && st->latent_count == 0 && !st->conv.allocated;
            if (fresh)
                st->dims = dec->dims;
            else
                ok = memcmp(&st->dims, &dec->dims, sizeof(dec->dims)) == 0;
        }
        if (!ok) {
            s.status = -1;
            result = -1;
            continue;
        }
        ++active;
    }
    if (active == 0) {
        sd_call_end(&scope);
        return result;
    }

    if (delegated(active)) {
        for (int32_t i = 0; i < count; ++i) {
            qwen_sd_batch_slot& s = slots[i];
            if (s.n_frames < 1 || s.status != 0) continue;
            float* samples = nullptr;
            int got = 0;
            int rc = qwen_sd_decode_stream(dec, s.stream, s.codes, s.n_frames, 1, &samples, &got);
            if (rc != 0) {
                free(samples);
                s.status = rc;
                result = rc;
                continue;
            }
            s.audio = samples;
            s.n_samples = got > 0 ? (uint32_t)got : 0u;
        }
        sd_call_end(&scope);
        return result;
    }

    qwen_sd_stream** streams = (qwen_sd_stream**)calloc((size_t)active, sizeof(qwen_sd_stream*));
    const int32_t** codes = (const int32_t**)calloc((size_t)active, sizeof(int32_t*));
    int* frames = (int*)calloc((size_t)active, sizeof(int));
    int* index = (int*)calloc((size_t)active, sizeof(int));
    float** audio = (float**)calloc((size_t)active, sizeof(float*));
    int* samples = (int*)calloc((size_t)active, sizeof(int));
    int rc = -1;
    if (streams && codes && frames && index && audio && samples) {
        int a = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (slots[i].n_frames < 1 || slots[i].status != 0) continue;
            streams[a] = slots[i].stream;
            codes[a] = slots[i].codes;
            frames[a] = slots[i].n_frames;
            index[a] = i;
            ++a;
        }
        qwen_sd_scratch* arena = g_sd_arena;
        g_sd_arena = nullptr;  // the stages' temporaries are plain allocations here
        rc = decode_ragged(dec, streams, codes, frames, active, audio, samples);
        g_sd_arena = arena;
        if (rc == 0)
            for (int j = 0; j < active; ++j) {
                streams[j]->frames_done += frames[j];
                streams[j]->samples_done += samples[j];
                slots[index[j]].audio = audio[j];
                slots[index[j]].n_samples = samples[j] > 0 ? (uint32_t)samples[j] : 0u;
            }
    }
    if (rc != 0) {
        // The whole batch failed: no slot has audio.
        for (int32_t i = 0; i < count; ++i) slots[i].status = -1;
        result = -1;
    }
    free(streams);
    free(codes);
    free(frames);
    free(index);
    free(audio);
    free(samples);
    sd_call_end(&scope);
    return result;
}

}  // extern "C"

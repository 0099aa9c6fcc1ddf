// Streaming speech decoder: codec frames in, 24 kHz samples out, call after call without a seam.
//
// Per call: residual vector dequantisation -> pre-convolution (with the last two input columns of
// the previous call as history) -> pre-transformer (key/value caches in the stream) -> latent
// history -> convolutional upsampler -> clamp. The upsampler runs "per-slot" (streaming stages
// whose left context lives in the stream) or, with QWEN_SD_WINDOWED, "per-slot-windowed" (the
// network recomputed over up to `history_frames` earlier frames, whose samples are dropped).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/sd_pretransformer.h"
#include "tts-service/codec/sd_stream_parts.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_config.h"

namespace {

/* ---- Per-thread pool of released streams' reusable buffers ---- */

struct RetiredStream {
    // The scratch arena and the buffers below change owner as a unit: qwen_sd_stream_free moves
    // the pointers in and qwen_sd_stream_init moves them out, so at no time do a pooled entry and
    // a live stream both own them.
    qwen_sd_scratch* scratch;
    float* k_cache[QWEN_SD_MAX_LAYERS];
    float* v_cache[QWEN_SD_MAX_LAYERS];
    // The sizes travel with the buffers because a bare pointer does not tell what fits in it. The
    // next stream may decode a network of other dimensions and has to compare these before reusing
    // the memory.
    int32_t capacity;
    int32_t kv_width;
    int32_t kv_layers;
    float* latent;
    int32_t latent_capacity;
    int32_t latent_width;
    float* preconv_hist;
    int32_t hist_rows;
};

// A stack: entries 0 to g_sd_nretired - 1 hold buffers, the rest are zero. Being thread-local it
// needs no lock, and a stream's buffers land in the pool of the thread that frees it, not of the
// one that initialised it.
thread_local RetiredStream g_sd_retired[QWEN_SD_POOL_ENTRIES];
thread_local int g_sd_nretired = 0;

// Process-wide trace sequence number of the phase lines.
long long g_sd_trace_seq = 0;

// Two steps, because the arena's blocks and the arena struct are separate allocations; the struct
// itself comes from calloc in qwen_sd_decode_stream. Null is normal here for a stream that has not
// decoded yet.
void release_scratch(qwen_sd_scratch* arena) {
    if (arena == nullptr) return;
    qwen_sd_scratch_release(arena);
    free(arena);
}

// Translates the network's dimensions into the form cs_state_alloc takes to size the streaming
// histories. Fields not assigned below stay zero through the memset.
cs_dims conv_dims(const qwen_sd_dims* d) {
    cs_dims c;
    memset(&c, 0, sizeof(c));
    c.latent = d->latent_dim;
    c.hidden = d->cnext_hidden;
    c.initial = d->decoder_dim;
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        c.block_in[b] = qwen_sd_block_in(d, b);
        c.block_out[b] = d->block_out[b];
        c.block_stride[b] = d->block_stride[b];
    }
    return c;
}

// Which weight the upsampler lacks, or null when it has all it needs.
const char* upsampler_missing(const qwen_speech_decoder* dec, int* index) {
    // The returned text is also a key: qwen_sd_decode_whole compares it with strcmp to choose its
    // message, so a changed string must be changed there too. The index is written before each
    // test and therefore names the stage or block that failed.
    for (int s = 0; s < QWEN_SD_STAGES; ++s) {
        const qwen_sd_upsample_stage& U = dec->upsample[s];
        *index = s;
        // Biases are left out of the test, so a network without them still counts as complete. The
        // same holds for the activation parameters inside the blocks, where a missing pair means
        // that the activation is skipped.
        if (!U.convt_w || !U.dw_w || !U.norm_w || !U.pw1_w || !U.pw2_w || !U.gamma) return "ConvNeXt";
    }
    *index = 0;
    if (dec->init_conv_w == nullptr) return "initial";
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        const qwen_sd_decoder_block& B = dec->blocks[b];
        *index = b;
        if (B.convt_w == nullptr) return "Upsample";
        for (const qwen_sd_residual_unit& R : B.units)
            if (R.conv1_w == nullptr || R.conv2_w == nullptr) return "Upsample";
    }
    *index = 0;
    if (!dec->final_snake_alpha || !dec->final_snake_beta || !dec->out_conv_w) return "Final";
    return nullptr;
}

// Covers the stages before the upsampler. Codebooks and their two projections are not tested,
// because sd_dequantize treats a missing one as contributing zero.
bool front_complete(const qwen_speech_decoder* dec) {
    if (dec->pre_conv_w == nullptr || dec->in_proj_w == nullptr || dec->out_proj_w == nullptr) return false;
    if (dec->dims.layers > 0 && dec->layers == nullptr) return false;
    for (int l = 0; l < dec->dims.layers; ++l) {
        const qwen_sd_layer& L = dec->layers[l];
        if (!L.input_norm || !L.wq || !L.wk || !L.wv || !L.wo || !L.post_norm || !L.w_gate || !L.w_up || !L.w_down)
            return false;
    }
    return true;
}

// Works in place, and only with both parameter arrays; with one of them missing x passes through
// unchanged.
void snake_if(float* x, int channels, int length, const float* alpha, const float* beta) {
    if (alpha != nullptr && beta != nullptr) qwen_snake_activation(x, channels, length, alpha, beta);
}

// One call's trace record. It is cleared with memset in sd_stream_st_body, so its members must
// stay plain data without constructors.
struct Phase {
    bool on;
    // The fields vq to conv are consecutive parts of the call and add up to the printed sum. The
    // fields cnext, init and up split conv further, so adding them to that sum would count the
    // time twice.
    double t0, vq, preconv, inproj, pretf, outproj, conv, cnext, init, up;
    // Upsampler detail (milliseconds) and counts for the "[SDUP]" and "[SDRES1]" lines.
    double convt, conv1, conv2, snake, add, alloc, outconv, blocks;
    long long convt_calls, dw_calls, snake_calls;
    int units, fused_units;
    // Kernel totals at the start of the call; the lines report this call's share.
    sd_conv_phase_totals conv_at_start;
    uint64_t expf_at_start;
};

// Adds the time until the end of the scope to one field of the phase record (when tracing).
struct Tick {
    // The slot points into the phase record, which must outlive the scope. The destructor also
    // runs on an early return, so a failing step still books its time; with tracing off the clock
    // is not read.
    Phase* ph;
    double* slot;
    double t0;
    Tick(Phase* p, double* s) : ph(p), slot(s), t0(p->on ? sd_ph_now() : 0.0) {}
    ~Tick() {
        if (ph->on) *slot += sd_ph_now() - t0;
    }
};

void snake_timed(Phase* ph, float* x, int channels, int length, const float* alpha, const float* beta) {
    Tick t(ph, &ph->snake);
    if (alpha != nullptr && beta != nullptr) ++ph->snake_calls;
    snake_if(x, channels, length, alpha, beta);
}

// The convolutional upsampler over x (latent_dim x frames, consumed): streaming stages on `state`.
// With a zeroed state and warm 0 it is the stateless network (zero left padding everywhere).
// Returns a new zeroed-then-written array of frames x samples-per-frame, or null.
float* run_upsampler(const qwen_speech_decoder* dec, float* x, int frames, cs_state* state, int warm, Phase* ph,
                     const char* path) {
    // Ownership runs in a chain: x is released here on success and on failure, each stage's output
    // replaces its input, and the caller receives the sample array, which it releases with free.
    // The variable n is the current length and grows with each stride.
    const qwen_sd_dims* d = &dec->dims;
    const int C = d->latent_dim;
    int n = frames;
    double t = ph->on ? sd_ph_now() : 0.0;
    for (int s = 0; s < QWEN_SD_STAGES; ++s) {
        const qwen_sd_upsample_stage& U = dec->upsample[s];
        const int k = d->upsample_stride;
        ++ph->convt_calls;
        // Kernel and stride are both k, so the outputs of neighbouring columns do not overlap and
        // no tail has to be carried to the next call, hence the null. With k = 2, three columns
        // become six, each fed by one input column.
        float* y = cs_convt(x, C, C, n, k, k, U.convt_w, U.convt_b, nullptr);  // timed with the stage
        sd_tmp_free(x);
        if (y == nullptr) return nullptr;
        n *= k;
        ++ph->dw_calls;
        // This convolution takes no warm flag: on a new stream the zeroed history itself acts as
        // the left padding. The input y stays alive because the next step reads it together with
        // z.
        float* z = cs_dwconv(y, C, n, U.dw_w, U.dw_b, state->cnext_hist[s]);
        if (z == nullptr) {
            sd_tmp_free(y);
            return nullptr;
        }
        // Filled by position, so the order must follow the field order of cs_cnext_weights.
        cs_cnext_weights w = {U.norm_w, U.norm_b, U.pw1_w, U.pw1_b, U.pw2_w, U.pw2_b, U.gamma, C, d->cnext_hidden};
        const int rc = cs_convnext_mlp(&w, z, y, n);
        sd_tmp_free(y);
        if (rc != 0) {
            sd_tmp_free(z);
            return nullptr;
        }
        x = z;
    }
    if (ph->on) {
        double t1 = sd_ph_now();
        ph->cnext += t1 - t;
        t = t1;
    }
    // From here on the warm flag tells the convolutions whether the stored history belongs to
    // earlier frames of this stream or the left side is to be taken as zero.
    float* h = cs_conv1d(x, C, d->decoder_dim, n, 1, dec->init_conv_w, dec->init_conv_b, state->conv_in_hist, warm);
    sd_tmp_free(x);
    if (h == nullptr) return nullptr;
    if (ph->on) {
        double t1 = sd_ph_now();
        ph->init += t1 - t;
        t = t1;
    }
    // Read once, so the units of one call follow one setting. When it is set, the blocked
    // single-precision unit is passed over and the int8 pair is tried first.
    const int glue = qwen_sd_glue_active() && qwen_sd_int8_enabled();
    // Shape lines of the single-precision residual convolutions: traced "per-slot" calls only.
    const bool shapes = ph->on && strcmp(path, "per-slot") == 0;
    {
    Tick blocks_tick(ph, &ph->blocks);
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        const qwen_sd_decoder_block& B = dec->blocks[b];
        snake_timed(ph, h, B.in_ch, n, B.snake_alpha, B.snake_beta);
        float* y;
        {
            Tick tk(ph, &ph->convt);
            ++ph->convt_calls;
            // A block's kernel may be longer than its stride, in which case the output of the last
            // columns reaches beyond this call's n * stride samples. The per-block tail in the
            // state joins that part to the next call; without it there would be a seam at the call
            // boundary.
            y = cs_convt(h, B.in_ch, B.out_ch, n, B.kernel, B.stride, B.convt_w, B.convt_b, state->up_tail[b]);
        }
        sd_tmp_free(h);
        if (y == nullptr) return nullptr;
        n *= B.stride;
        const int Cb = B.out_ch;
        const size_t count = (size_t)Cb * n;
        // One work buffer per block: each unit snakes a copy of its input (the input itself is the
        // residual) and, on the single-precision path, receives the kernel-1 convolution there.
        float* work;
        {
            Tick tk(ph, &ph->alloc);
            // Same size as y on purpose: the blocked unit below swaps the two pointers instead of
            // copying its result back.
            work = (float*)sd_tmp_alloc(count * sizeof(float));
        }
        if (work == nullptr) {
            sd_tmp_free(y);
            return nullptr;
        }
        // A failing unit leaves y null, which ends the loop. The work buffer is then released in
        // one place after the loop, so the failure branches inside must not release it.
        for (int u = 0; u < QWEN_SD_UNITS && y != nullptr; ++u) {
            const qwen_sd_residual_unit& R = B.units[u];
            ++ph->units;
            if (!glue) {
                // The whole unit block by block while its rows fit the cache; its result lands in
                // work, which becomes the next unit's input. A cold stream has no left context.
                float* hist = state->res_hist[b][u];
                // A cold call clears the left context, (kernel - 1) * dilation columns for each
                // channel. With kernel 7 and dilation 3 that is 18 floats per channel, or 1728 for
                // 96 channels.
                if (!warm && hist != nullptr)
                    memset(hist, 0, (size_t)Cb * (size_t)((QWEN_SD_CONV_KERNEL - 1) * R.dilation) * sizeof(float));
                const sd_residual_weights rw{R.act1_alpha, R.act1_beta, R.conv1_w, R.conv1_b, R.act2_alpha,
                                             R.act2_beta,  R.conv2_w,  R.conv2_b, QWEN_SD_CONV_KERNEL, R.dilation};
                // A single stream goes in as a group of one: one start offset, one length and one
                // history pointer.
                const int64_t first = 0;
                // Both convolutions run inside the blocked unit: their shape lines come first.
                if (shapes && sd_residual_unit_blocked(Cb, &rw))
                    for (int op = 1; op <= 2; ++op)
                        fprintf(stderr,
                                "[SDSHAPE] v=1 pid=%d path=%s group=%d frames=%d op=blk%d_res%d_conv%d M=%d N=%ld "
                                "K=%d in_ch=%d out_ch=%d kernel=%d dilation=%d\n",
                                (int)getpid(), path, 1, frames, b, u, op, Cb, (long)n,
                                op == 1 ? QWEN_SD_CONV_KERNEL * Cb : Cb, Cb, Cb, op == 1 ? QWEN_SD_CONV_KERNEL : 1,
                                op == 1 ? R.dilation : 1);
                // The result decides what follows: 0 means that the unit is finished and its
                // output is in work, a negative value is a failure, and a positive one means that
                // the unit was not taken, so the steps further down compute it from the untouched
                // y.
                int fused = 1;
                const double u0 = ph->on ? sd_ph_now() : 0.0;
                {
                    Tick tk(ph, &ph->conv1);
                    fused = sd_residual_unit(work, y, Cb, n, 1, &first, &n, &rw, &hist);
                }
                // The unit's kernel-7 convolution is traced as the stage-by-stage unit traces it; the
                // blocked unit is timed as a whole.
                if (fused == 0 && ph->on) {
                    // H is the left context of the dilated convolution. A warm call runs over H +
                    // n input columns and a cold one is reported with n: at dilation 3 and n = 480
                    // that is 498 against 480.
                    const int H = (QWEN_SD_CONV_KERNEL - 1) * R.dilation;
                    sd_trace_conv1(Cb, Cb, QWEN_SD_CONV_KERNEL, R.dilation, warm ? H + n : n, 0.0, sd_ph_now() - u0,
                                   0.0);
                }
                if (fused < 0) {
                    sd_tmp_free(y);
                    y = nullptr;
                    break;
                }
                if (fused == 0) {
                    // The old input becomes the next unit's work buffer. Both pointers stay valid
                    // and distinct, so after the loop exactly one holds the result and the other
                    // is released.
                    float* next_y = work;
                    work = y;
                    y = next_y;
                    continue;
                }
            }
            if (R.act1_alpha != nullptr && R.act1_beta != nullptr) {
                // The activation reads the unit's input into the work buffer in one pass.
                Tick tk(ph, &ph->snake);
                ++ph->snake_calls;
                // y must keep its values here, as it is the residual that is added at the end of
                // the unit. That is why the activation writes to work instead of running in place.
                qwen_snake_activation_to(work, y, Cb, n, R.act1_alpha, R.act1_beta);
            } else {
                Tick tk(ph, &ph->add);
                // Without activation parameters the unit still needs its own copy, because the
                // kernel-1 convolution later overwrites work while y has to survive.
                sd_copy_floats(work, y, count);
            }
            // The second entry is looked up only after the first was found, and the fused path
            // needs both. If either is missing, the whole unit falls through to single precision,
            // so the two precisions are not mixed within a unit.
            sd_wq* e1 = glue ? cs_v2_entry(R.conv1_w, Cb, QWEN_SD_CONV_KERNEL) : nullptr;
            sd_wq* e2 = e1 != nullptr ? cs_v2_entry(R.conv2_w, Cb, 1) : nullptr;
            if (e1 != nullptr && e2 != nullptr) {
                // Fused int8 unit: dilated convolution with the same history, then a kernel-1
                // convolution that adds the unit's input in the same pass.
                float* out = nullptr;
                float* c1;
                ++ph->fused_units;
                {
                    Tick tk(ph, &ph->conv1);
                    // Uses the same history slot as the other two ways of computing a unit. The
                    // last argument is null because nothing is added in this step; the kernel-1
                    // call below passes y there to add the residual.
                    c1 = cs_conv1d_v2_ctx(e1, work, Cb, n, QWEN_SD_CONV_KERNEL, R.dilation, R.conv1_b,
                                          state->res_hist[b][u], warm, nullptr);
                }
                if (c1 != nullptr) {
                    snake_timed(ph, c1, Cb, n, R.act2_alpha, R.act2_beta);
                    float no_history = 0.0f;  // a kernel-1 convolution has no left context
                    Tick tk(ph, &ph->conv2);
                    out = cs_conv1d_v2_ctx(e2, c1, Cb, n, 1, 1, R.conv2_b, &no_history, warm, y);
                    sd_tmp_free(c1);
                }
                // The residual was needed up to the kernel-1 pass. When either convolution failed,
                // out is still null, and assigning it to y stops the loop.
                sd_tmp_free(y);
                y = out;
                continue;
            }
            if (shapes) {
                // M, N and K are the sizes of the matrix product behind the convolution: K is
                // kernel times input channels, so 96 channels with kernel 7 give K = 672, while
                // the kernel-1 convolution has K = 96.
                fprintf(stderr,
                        "[SDSHAPE] v=1 pid=%d path=%s group=%d frames=%d op=blk%d_res%d_conv1 M=%d N=%ld K=%d "
                        "in_ch=%d out_ch=%d kernel=%d dilation=%d\n",
                        (int)getpid(), path, 1, frames, b, u, Cb, (long)n, QWEN_SD_CONV_KERNEL * Cb, Cb, Cb,
                        QWEN_SD_CONV_KERNEL, R.dilation);
            }
            float* c1;
            {
                Tick tk(ph, &ph->conv1);
                c1 = cs_conv1d(work, Cb, Cb, n, R.dilation, R.conv1_w, R.conv1_b, state->res_hist[b][u], warm);
            }
            if (c1 == nullptr) {
                sd_tmp_free(y);
                y = nullptr;
                break;
            }
            snake_timed(ph, c1, Cb, n, R.act2_alpha, R.act2_beta);
            if (shapes) {
                fprintf(stderr,
                        "[SDSHAPE] v=1 pid=%d path=%s group=%d frames=%d op=blk%d_res%d_conv2 M=%d N=%ld K=%d "
                        "in_ch=%d out_ch=%d kernel=%d dilation=%d\n",
                        (int)getpid(), path, 1, frames, b, u, Cb, (long)n, Cb, Cb, Cb, 1, 1);
            }
            {
                Tick tk(ph, &ph->conv2);
                // The output may overwrite work because the first convolution has already consumed
                // it into c1.
                causal_conv1d(work, c1, R.conv2_w, R.conv2_b, Cb, Cb, n, 1, 1);
            }
            sd_tmp_free(c1);
            // causal_conv1d returns no status, so the failure has to be asked for separately,
            // before another convolution runs.
            if (sd_conv_last_failed()) {
                sd_tmp_free(y);
                y = nullptr;
                break;
            }
            Tick tk(ph, &ph->add);
            sd_add_floats(y, work, count);
        }
        sd_tmp_free(work);
        if (y == nullptr) return nullptr;
        h = y;
    }
    }
    const int last = d->block_out[QWEN_SD_BLOCKS - 1];
    snake_timed(ph, h, last, n, dec->final_snake_alpha, dec->final_snake_beta);
    // Taken from the heap and not from the temporary arena, since the samples outlive the call
    // while the arena is reset at the start of the stream's next one.
    float* samples = aligned_calloc((size_t)n);
    if (samples != nullptr) {
        Tick tk(ph, &ph->outconv);
        cs_final_conv(samples, h, n, 0, last, n, dec->out_conv_w, dec->out_conv_b, state->final_hist);
        // Clamps to -1 .. 1, so 1.3 becomes 1.0. A NaN fails both comparisons and passes through
        // unchanged.
        for (int i = 0; i < n; ++i) samples[i] = samples[i] > 1.0f ? 1.0f : (samples[i] < -1.0f ? -1.0f : samples[i]);
    }
    sd_tmp_free(h);
    if (ph->on) ph->up += sd_ph_now() - t;
    return samples;
}

// The detail lines of a traced call, after its "[SDPHASE]" line.
void trace_details(const Phase& ph, int warm) {
    const int pid = (int)getpid();
    // The blocks time is left out because it encloses most of these parts. What the sum does not
    // explain is printed as unacc, measured against ph.up, which starts after the initial
    // convolution.
    const double up_sum = ph.convt + ph.conv1 + ph.conv2 + ph.snake + ph.add + ph.alloc + ph.outconv;
    fprintf(stderr,
            "[SDUP] v=1 pid=%d seq=%lld warm=%d convt=%.3f res_conv1=%.3f res_conv2=%.3f snake=%.3f res_add=%.3f "
            "alloc=%.3f out_conv=%.3f sum=%.3f blocks=%.3f convt_calls=%lld dw_calls=%lld fused_units=%d "
            "unacc=%.3f\n",
            pid, g_sd_trace_seq, warm, ph.convt, ph.conv1, ph.conv2, ph.snake, ph.add, ph.alloc, ph.outconv, up_sum,
            ph.blocks, ph.convt_calls, ph.dw_calls, ph.fused_units, ph.up - up_sum);
    // The kernel totals keep running from call to call, so the lines print the difference between
    // now and the copy taken at the start of this call.
    const sd_conv_phase_totals& a = ph.conv_at_start;
    const sd_conv_phase_totals& b = g_sd_conv_totals;
    fprintf(stderr,
            "[SDRES1] v=1 pid=%d seq=%lld units=%d int8_units=%d conv1=%.3f conv2=%.3f per_unit=%.3f\n", pid,
            g_sd_trace_seq, ph.units, ph.fused_units, ph.conv1, ph.conv2,
            ph.units > 0 ? (ph.conv1 + ph.conv2) / ph.units : 0.0);
    fprintf(stderr,
            "[SDCONV] v=1 pid=%d seq=%lld im2col=%.3f gemm_k7=%.3f gemm_other=%.3f bias=%.3f calls_k7=%lld "
            "calls_other=%lld\n",
            pid, g_sd_trace_seq, b.im2col_ms - a.im2col_ms, b.gemm_k7_ms - a.gemm_k7_ms,
            b.gemm_other_ms - a.gemm_other_ms, b.bias_ms - a.bias_ms, (long long)(b.calls_k7 - a.calls_k7),
            (long long)(b.calls_other - a.calls_other));
    fprintf(stderr, "[SDSNAKE] v=1 pid=%d seq=%lld calls=%lld ms=%.3f expf=%llu\n", pid, g_sd_trace_seq,
            ph.snake_calls, ph.snake, (unsigned long long)(qwen_snake_expf_calls - ph.expf_at_start));
}

// A bytewise comparison, so a change in fields that do not shape the weights, such as
// history_frames or max_positions, also makes the dimensions differ.
bool same_dims(const qwen_sd_dims* a, const qwen_sd_dims* b) { return memcmp(a, b, sizeof(*a)) == 0; }

// Expects L >= 1, complete weights and the arena already set, as qwen_sd_decode_stream arranges.
// The order of the steps matters: checks come first, stream state is stored after the step that
// could still fail, and the two output arguments are written only on success.
int sd_stream_st_body(const qwen_speech_decoder* dec, qwen_sd_stream* s, const int32_t* codes, int L,
                      float** samples_out, int* count_out) {
    const qwen_sd_dims* d = &dec->dims;
    Phase ph;
    memset(&ph, 0, sizeof(ph));
    ph.on = sd_phase_on() != 0;
    if (ph.on) {
        ph.t0 = sd_ph_now();
        ++g_sd_trace_seq;
        g_sd_call_seq = g_sd_trace_seq;
        ph.conv_at_start = g_sd_conv_totals;
        ph.expf_at_start = qwen_snake_expf_calls;
    }
    const int windowed = qwen_sd_windowed_now();
    // run_upsampler compares this text to decide whether to print shape lines, so it is more than
    // a label.
    const char* path = windowed ? "per-slot-windowed" : "per-slot";

    // A stream decodes one network: its first call fixes the dimensions.
    const bool fresh = s->position == 0 && s->latent_count == 0 && !s->conv.allocated;
    if (fresh)
        s->dims = *d;
    else if (!same_dims(&s->dims, d))
        return -1;
    // Checked before anything advances: the rotary tables end at max_positions.
    if ((long)s->position + L > d->max_positions) {
        fprintf(stderr, "Error: speech decoder: a stream decodes at most %d frames\n", d->max_positions);
        return -1;
    }

    const int Mq = d->quant_dim, C = d->latent_dim;
    const size_t fl = sizeof(float);
    double t = ph.on ? sd_ph_now() : 0.0;

    // 1. Dequantisation.
    QWEN_REGION_BEGIN(QWEN_RGN_DECODER_VQ);
    float* Z = (float*)sd_tmp_alloc((size_t)L * Mq * fl);
    if (Z == nullptr || sd_dequantize(dec, codes, L, Z) != 0) {
        sd_tmp_free(Z);
        // Failure returns in this function skip the matching region end; sd_call_end closes what
        // is still open.
        return -1;
    }
    QWEN_REGION_END(QWEN_RGN_DECODER_VQ);
    if (ph.on) {
        double t1 = sd_ph_now();
        ph.vq = t1 - t;
        t = t1;
    }

    // 2. Pre-convolution over the stored history and the new columns.
    QWEN_REGION_BEGIN(QWEN_RGN_DECODER_PRE_CONV);
    // A history from the pool may have been sized for another quant_dim. It holds two floats per
    // row, the older column first, and its contents are read only while preconv_warm is set, so
    // leftovers of a former stream do no harm.
    if (s->preconv_hist != nullptr && s->hist_rows != Mq) {
        free(s->preconv_hist);
        s->preconv_hist = nullptr;
        s->preconv_warm = 0;
    }
    if (s->preconv_hist == nullptr) {
        s->preconv_hist = aligned_calloc((size_t)Mq * 2);
        s->preconv_warm = 0;
        s->hist_rows = Mq;
        if (s->preconv_hist == nullptr) {
            sd_tmp_free(Z);
            return -1;
        }
    }
    // Kernel 3 looks back two columns, hence the history of two. A warm call with L = 3 has T = 5
    // and its new columns at 2 to 4; a cold one has T = 3 and starts at column 0.
    const int h = s->preconv_warm ? 2 : 0, T = h + L;
    float* I = (float*)sd_tmp_alloc((size_t)Mq * T * fl);
    float* P = (float*)sd_tmp_alloc((size_t)C * T * fl);
    float* X = (float*)sd_tmp_alloc((size_t)L * C * fl);
    float* Y = (float*)sd_tmp_alloc((size_t)L * C * fl);
    float* next_hist = (float*)sd_tmp_alloc((size_t)Mq * 2 * fl);
    if (I == nullptr || P == nullptr || X == nullptr || Y == nullptr || next_hist == nullptr) {
        float* temps[] = {Z, I, P, X, Y, next_hist};
        for (float* p : temps) sd_tmp_free(p);
        return -1;
    }
    // Turns the frame-major rows of Z into one contiguous row per channel, the layout the
    // convolution reads, with the stored columns in front.
    for (int c = 0; c < Mq; ++c) {
        float* row = I + (size_t)c * T;
        if (h == 2) row[0] = s->preconv_hist[c * 2], row[1] = s->preconv_hist[c * 2 + 1];
        for (int l = 0; l < L; ++l) row[h + l] = Z[(size_t)l * Mq + c];
    }
    sd_tmp_free(Z);
    causal_conv1d(P, I, dec->pre_conv_w, dec->pre_conv_b, Mq, C, T, 3, 1);
    if (sd_conv_last_failed()) {
        float* temps[] = {I, P, X, Y, next_hist};
        for (float* p : temps) sd_tmp_free(p);
        return -1;
    }
    // The new history (the last two input columns; the older one 0 after a single column) is
    // stored once the pre-transformer has taken these frames, so a failed call leaves both alone.
    for (int c = 0; c < Mq; ++c) {
        const float* row = I + (size_t)c * T;
        // After a cold call with one frame the history is (0, x0), and that zero later serves as
        // the padding the first frame had. A warm call with one frame keeps the newer stored
        // column and the new one.
        next_hist[c * 2] = T >= 2 ? row[T - 2] : 0.0f;
        next_hist[c * 2 + 1] = row[T - 1];
    }
    // Back to frame-major for the pre-transformer. The offset h skips the outputs computed at the
    // history columns, which earlier calls have already delivered.
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < C; ++c) X[(size_t)l * C + c] = P[(size_t)c * T + h + l];
    sd_tmp_free(I);
    sd_tmp_free(P);
    QWEN_REGION_END(QWEN_RGN_DECODER_PRE_CONV);
    if (ph.on) {
        double t1 = sd_ph_now();
        ph.preconv = t1 - t;
        t = t1;
    }

    // 3. Pre-transformer.
    int rc = sd_pretransformer_run(dec, s, X, L, Y);
    sd_tmp_free(X);
    if (rc != 0) {
        sd_tmp_free(Y);
        sd_tmp_free(next_hist);
        return -1;
    }
    memcpy(s->preconv_hist, next_hist, (size_t)Mq * 2 * fl);
    s->preconv_warm = 1;
    sd_tmp_free(next_hist);
    if (ph.on) {
        // The pre-transformer's own split; its final norm and output projection count with the
        // latent append below.
        double t1 = sd_ph_now();
        ph.inproj = g_sd_pt_times.inproj;
        // The whole step is timed here and the two projections are taken out. If 10 ms passed with
        // 1 ms and 2 ms reported for them, 7 ms remain for the layers.
        ph.pretf = (t1 - t) - g_sd_pt_times.inproj - g_sd_pt_times.outproj;
        ph.outproj = g_sd_pt_times.outproj;
        t = t1;
    }

    // 4. Latent history: at least `history_frames` frames before the new ones stay available.
    QWEN_REGION_BEGIN(QWEN_RGN_DECODER_OUT_PROJ);
    if (sd_latent_append(dec, s, Y, L) != 0) {
        sd_tmp_free(Y);
        return -1;
    }
    sd_tmp_free(Y);
    QWEN_REGION_END(QWEN_RGN_DECODER_OUT_PROJ);
    if (ph.on) {
        double t1 = sd_ph_now();
        ph.outproj += t1 - t;
        t = t1;
    }

    // 5. Upsampler.
    QWEN_REGION_BEGIN(QWEN_RGN_DECODER_CONV_STACK);
    const int spf = qwen_sd_samples_per_frame(d);
    float* out = nullptr;
    int produced = 0;
    if (!windowed) {
        cs_dims cd = conv_dims(d);
        // The streaming state is allocated at the first call that needs it, so a stream decoded in
        // windowed mode does not carry one.
        if (!s->conv.allocated && cs_state_alloc(&s->conv, &cd) != 0) return -1;
        float* x = (float*)sd_tmp_alloc((size_t)C * L * fl);
        if (x == nullptr) return -1;
        // latent_count and latent_start count frames from the start of the stream, while the
        // buffer begins at latent_start. With 130 frames seen, the buffer starting at 100 and L =
        // 4, the new rows are 26 to 29.
        const float* rows = s->latent + (size_t)(s->latent_count - L - s->latent_start) * C;
        for (int l = 0; l < L; ++l)
            for (int c = 0; c < C; ++c) x[(size_t)c * L + l] = rows[(size_t)l * C + c];
        out = run_upsampler(dec, x, L, &s->conv, s->conv_warm, &ph, path);
        if (out == nullptr) return -1;
        // Set only after success: from now on the histories hold real left context and must not be
        // treated as zero padding.
        s->conv_warm = 1;
        produced = L * spf;
    } else {
        const int hf = d->history_frames;
        // The window is the new frames plus as much history as exists, up to history_frames. With
        // hf = 25 and L = 4, a stream of 10 frames gives W = 10 and drops the samples of 6 frames;
        // one of 100 gives W = 29 and drops those of 25.
        const int W = s->latent_count < L + hf ? s->latent_count : L + hf;
        const long drop = (long)(W - L) * spf;
        cs_state temp;
        memset(&temp, 0, sizeof(temp));
        cs_dims cd = conv_dims(d);
        // The struct was zeroed first, so after a partial allocation cs_state_free can release
        // what was obtained.
        if (cs_state_alloc(&temp, &cd) != 0) {
            cs_state_free(&temp);
            return -1;
        }
        float* x = (float*)sd_tmp_alloc((size_t)C * W * fl);
        if (x == nullptr) {
            cs_state_free(&temp);
            return -1;
        }
        // These W rows are in the buffer because sd_latent_append keeps at least history_frames
        // frames before the ones it adds.
        const float* rows = s->latent + (size_t)(s->latent_count - W - s->latent_start) * C;
        for (int l = 0; l < W; ++l)
            for (int c = 0; c < C; ++c) x[(size_t)c * W + l] = rows[(size_t)l * C + c];
        float* whole = run_upsampler(dec, x, W, &temp, 0, &ph, path);
        cs_state_free(&temp);
        if (whole == nullptr) return -1;
        // The kept samples are copied to their own array, as the caller must be able to pass the
        // pointer to free, which an address inside whole would not allow.
        out = aligned_calloc((size_t)L * spf);
        if (out == nullptr) {
            free(whole);
            return -1;
        }
        memcpy(out, whole + drop, (size_t)L * spf * fl);
        free(whole);
        produced = L * spf;
    }
    QWEN_REGION_END(QWEN_RGN_DECODER_CONV_STACK);
    QWEN_REGION_BEGIN(QWEN_RGN_DECODER_POST);
    if (ph.on) {
        double t1 = sd_ph_now();
        ph.conv = t1 - t;
        double sum = ph.vq + ph.preconv + ph.inproj + ph.pretf + ph.outproj + ph.conv;
        double total = t1 - ph.t0;
        fprintf(stderr,
                "[SDPHASE] v=2 pid=%d seq=%lld path=%s group=%d frames=%d clock=CLOCK_MONOTONIC domain=S vq=%.3f "
                "preconv=%.3f inproj=%.3f pretf=%.3f outproj=%.3f conv=%.3f conv_cnext=%.3f conv_init=%.3f "
                "conv_up=%.3f sum=%.3f total=%.3f unacc=%.3f\n",
                (int)getpid(), g_sd_trace_seq, path, 1, L, ph.vq, ph.preconv, ph.inproj, ph.pretf, ph.outproj,
                ph.conv, windowed ? 0.0 : ph.cnext, windowed ? 0.0 : ph.init, windowed ? 0.0 : ph.up, sum, total,
                total - sum);
        g_sd_trace_warm = s->conv_warm;
        trace_details(ph, s->conv_warm);
    }
    *samples_out = out;
    *count_out = produced;
    // Reached only by a successful call, so these totals count delivered audio, whereas position
    // and latent_count move earlier.
    s->frames_done += L;
    s->samples_done += produced;
    QWEN_REGION_END(QWEN_RGN_DECODER_POST);
    return 0;
}

}  // namespace

extern "C" {

// Dequantisation into Z (L x quant_dim): codebook 0 through its projection plus the sum of the
// residual codebooks through theirs; an index outside the codebook contributes nothing.
int sd_dequantize(const qwen_speech_decoder* dec, const int32_t* codes, int L, float* Z) {
    const qwen_sd_dims* d = &dec->dims;
    const int D = d->codebook_dim, E = d->codebook_entries;
    float* first = (float*)sd_tmp_alloc((size_t)L * D * sizeof(float));
    float* rest = (float*)sd_tmp_alloc((size_t)L * D * sizeof(float));
    if (first == nullptr || rest == nullptr) {
        sd_tmp_free(first);
        sd_tmp_free(rest);
        return -1;
    }
    // Cleared first because a rejected index or a missing codebook skips its copy or addition, and
    // the row must then be zero.
    memset(first, 0, (size_t)L * D * sizeof(float));
    memset(rest, 0, (size_t)L * D * sizeof(float));
    for (int l = 0; l < L; ++l) {
        const int32_t* f = codes + (size_t)l * QWEN_SD_CODEBOOKS;
        if (f[0] >= 0 && f[0] < E && dec->codebooks[0] != nullptr)
            memcpy(first + (size_t)l * D, dec->codebooks[0] + (size_t)f[0] * D, (size_t)D * sizeof(float));
        float* s = rest + (size_t)l * D;
        // The rows of the residual codebooks are summed before projecting, so one product serves
        // them together instead of one per codebook.
        for (int k = 1; k < QWEN_SD_CODEBOOKS; ++k) {
            if (f[k] < 0 || f[k] >= E || dec->codebooks[k] == nullptr) continue;
            const float* row = dec->codebooks[k] + (size_t)f[k] * D;
            for (int j = 0; j < D; ++j) s[j] += row[j];
        }
    }
    const int M = d->quant_dim;
    // Makes the result defined when the first projection is missing, since the second product adds
    // to what Z holds.
    memset(Z, 0, (size_t)L * M * sizeof(float));
    // The leading numbers are the CBLAS codes for row-major, not transposed and transposed. A
    // projection is stored as M rows of D, so L x D times its transpose gives L x M. The first
    // product overwrites Z (factor 0) and the second adds to it (factor 1).
    if (dec->rvq_first_proj != nullptr)
        qwen_sd_sgemm(101, 111, 112, L, M, D, 1.0f, first, D, dec->rvq_first_proj, D, 0.0f, Z, M);
    if (dec->rvq_rest_proj != nullptr)
        qwen_sd_sgemm(101, 111, 112, L, M, D, 1.0f, rest, D, dec->rvq_rest_proj, D, 1.0f, Z, M);
    sd_tmp_free(first);
    sd_tmp_free(rest);
    return 0;
}

// The buffer holds frames latent_start to latent_count - 1, and Y is added behind them. When room
// runs out, old frames are discarded first, and memory grows only if that is not enough.
int sd_latent_append(const qwen_speech_decoder* dec, qwen_sd_stream* s, const float* Y, int L) {
    const qwen_sd_dims* d = &dec->dims;
    const int C = d->latent_dim;
    const size_t fl = sizeof(float);
    if (s->latent != nullptr && s->latent_width != C) {
        free(s->latent);
        s->latent = nullptr;
        s->latent_capacity = 0;
    }
    s->latent_width = C;
    int needed = L + s->latent_count - s->latent_start;
    if (s->latent_capacity < needed) {
        const int hf = d->history_frames;
        // The first frame that must stay: the last hf stored frames, or everything while there are
        // no more than hf.
        const int w0 = s->latent_count < hf + 1 ? 0 : s->latent_count - hf;
        if (s->latent_start < s->latent_count && s->latent_start < w0) {
            // With capacity 300, hf 25, 298 frames from start 0 and L = 4, 302 rows would be
            // needed. Frames 273 to 297 move to the front and the need falls to 29, so nothing is
            // allocated. The ranges can overlap, hence memmove.
            memmove(s->latent, s->latent + (size_t)(w0 - s->latent_start) * C,
                    (size_t)(s->latent_count - w0) * C * fl);
            s->latent_start = w0;
            needed = L + s->latent_count - w0;
        }
        if (s->latent_capacity < needed) {
            // The 256 spare rows spread the cost of growing over many short calls. The byte count
            // is rounded up to a multiple of 64 because aligned_alloc expects a multiple of the
            // alignment.
            const int rows = needed + 256;
            float* grown = (float*)aligned_alloc(64, ((size_t)rows * C * fl + 63) & ~(size_t)63);
            // The old buffer is still in place here, so a failed allocation loses no stored frame.
            if (grown == nullptr) return -1;
            if (s->latent != nullptr)
                memcpy(grown, s->latent, (size_t)(s->latent_count - s->latent_start) * C * fl);
            free(s->latent);
            s->latent = grown;
            s->latent_capacity = rows;
        }
    }
    memcpy(s->latent + (size_t)(s->latent_count - s->latent_start) * C, Y, (size_t)L * C * fl);
    s->latent_count += L;
    return 0;
}

// Pairs with sd_call_end on the same scope. The cost map state is remembered in the scope, so the
// end matches the begin even if the level changes in between.
void sd_call_begin(sd_call_scope* scope) {
    scope->component = qwen_mm_component_get();
    qwen_mm_component(QWEN_COMP_DECODER);
    scope->costmap = qwen_costmap_level() != 0;
    scope->opened = scope->depth = 0;
    if (scope->costmap) {
        scope->opened = qwen_region_begin_unique_(QWEN_RGN_DECODER_TOTAL);
        // Taken after the total region was opened, so unwinding to this depth closes the inner
        // regions and leaves the total one for its own end call. The opened flag keeps a nested
        // call from ending a region that an outer call began.
        scope->depth = qwen_region_depth();
    }
}

void sd_call_end(const sd_call_scope* scope) {
    if (scope->costmap) {
        qwen_region_unwind(scope->depth);  // regions a failed stage left open
        if (scope->opened) qwen_region_end_(QWEN_RGN_DECODER_TOTAL);
    }
    qwen_mm_component(scope->component);
}

int sd_decoder_complete(const qwen_speech_decoder* dec) {
    int index = 0;
    return upsampler_missing(dec, &index) == nullptr && front_complete(dec) ? 1 : 0;
}

// Overwrites the struct without releasing anything, so it must not be used on a stream that still
// owns buffers. Inherited buffers only provide capacity: counters, position and warm flags start
// at zero.
void qwen_sd_stream_init(qwen_sd_stream* s) {
    if (s == nullptr) return;
    memset(s, 0, sizeof(*s));
    if (g_sd_nretired > 0) {
        RetiredStream& e = g_sd_retired[--g_sd_nretired];
        s->scratch = e.scratch;
        memcpy(s->k_cache, e.k_cache, sizeof(s->k_cache));
        memcpy(s->v_cache, e.v_cache, sizeof(s->v_cache));
        s->capacity = e.capacity;
        s->kv_width = e.kv_width;
        s->kv_layers = e.kv_layers;
        s->latent = e.latent;
        s->latent_capacity = e.latent_capacity;
        s->latent_width = e.latent_width;
        s->preconv_hist = e.preconv_hist;
        s->hist_rows = e.hist_rows;
        // Clears the slot so that the buffers have a single owner from here on.
        memset(&e, 0, sizeof(e));
    }
}

// The stream must have been initialised or zeroed. Its buffers go to the calling thread's pool
// while there is room and are released otherwise.
void qwen_sd_stream_free(qwen_sd_stream* s) {
    if (s == nullptr) return;
    if (getenv("QWEN_SD_SCRATCH_STATS") != nullptr && s->scratch != nullptr) {
        const qwen_sd_scratch* a = s->scratch;
        size_t reserved = 0;
        for (int i = 0; i < a->n_blocks; ++i) reserved += a->cap[i];
        size_t peak = a->peak_bytes > a->call_bytes ? a->peak_bytes : a->call_bytes;
        fprintf(stderr, "[SD_SCRATCH] blocks=%d reserved=%.1fMB peak_chunk=%.1fMB grows=%d spills=%d\n", a->n_blocks,
                (double)reserved / 1048576.0, (double)peak / 1048576.0, (int)a->grows, (int)a->overflows);
    }
    if (g_sd_nretired >= QWEN_SD_POOL_ENTRIES) {
        release_scratch(s->scratch);
        for (int l = 0; l < QWEN_SD_MAX_LAYERS; ++l) {
            free(s->k_cache[l]);
            free(s->v_cache[l]);
        }
        free(s->latent);
        free(s->preconv_hist);
    } else {
        RetiredStream& e = g_sd_retired[g_sd_nretired++];
        e.scratch = s->scratch;
        memcpy(e.k_cache, s->k_cache, sizeof(e.k_cache));
        memcpy(e.v_cache, s->v_cache, sizeof(e.v_cache));
        e.capacity = s->capacity;
        e.kv_width = s->kv_width;
        e.kv_layers = s->kv_layers;
        e.latent = s->latent;
        e.latent_capacity = s->latent_capacity;
        e.latent_width = s->latent_width;
        e.preconv_hist = s->preconv_hist;
        e.hist_rows = s->hist_rows;
    }
    // The convolution state is not pooled, so it is released in both cases. Zeroing the struct
    // afterwards leaves no pointers behind and makes it usable as a new stream.
    cs_state_free(&s->conv);
    memset(s, 0, sizeof(*s));
}

// Empties the pool of the calling thread only; a thread that freed streams has to call this itself
// to give back their memory.
void qwen_sd_stream_pool_release(void) {
    while (g_sd_nretired > 0) {
        RetiredStream& e = g_sd_retired[--g_sd_nretired];
        release_scratch(e.scratch);
        for (int l = 0; l < QWEN_SD_MAX_LAYERS; ++l) {
            free(e.k_cache[l]);
            free(e.v_cache[l]);
        }
        free(e.latent);
        free(e.preconv_hist);
        memset(&e, 0, sizeof(e));
    }
}

int qwen_sd_stream_scratch_grows(const qwen_sd_stream* s) {
    return (s != nullptr && s->scratch != nullptr) ? (int)s->scratch->grows : 0;
}

// Common entry of the streaming and whole-sequence decoders. On success the caller owns the
// samples and releases them with free.
int qwen_sd_decode_stream(const qwen_speech_decoder* dec, qwen_sd_stream* s, const int32_t* codes, int L, int quiet,
                          float** samples, int* count) {
    (void)quiet;
    if (dec == nullptr || s == nullptr || codes == nullptr || samples == nullptr || count == nullptr || L < 1 ||
        !dec->loaded)
        return -1;
    int index = 0;
    // Checked before the stream is touched, so a refusal for incomplete weights leaves it as it
    // was.
    const char* missing = upsampler_missing(dec, &index);
    if (missing != nullptr || !front_complete(dec)) return -1;
    sd_call_scope scope;
    sd_call_begin(&scope);
    if (s->scratch == nullptr) s->scratch = (qwen_sd_scratch*)calloc(1, sizeof(qwen_sd_scratch));
    // Everything the stream's previous call took from the arena becomes invalid here. If the arena
    // struct could not be allocated, the call goes on with a null arena.
    if (s->scratch != nullptr) qwen_sd_scratch_reset(s->scratch);
    // The former arena is put back after the body, so a decode started while another arena is in
    // use does not disturb it. There is no return between here and sd_call_end, which keeps both
    // pairs balanced.
    qwen_sd_scratch* previous = g_sd_arena;
    g_sd_arena = s->scratch;
    int rc = sd_stream_st_body(dec, s, codes, L, samples, count);
    g_sd_arena = previous;
    sd_call_end(&scope);
    return rc;
}

int qwen_speech_decoder_decode_streaming_st(qwen_tts_ctx* ctx, qwen_sd_stream* stream, const int32_t* codes, int L,
                                            float** samples, int* count) {
    if (ctx == nullptr) return -1;
    return qwen_sd_decode_stream(&ctx->speech_decoder, stream, codes, L, ctx->quiet, samples, count);
}

int qwen_speech_decoder_decode_streaming(qwen_tts_ctx* ctx, const int32_t* codes, int L, float** samples,
                                         int* count) {
    if (ctx == nullptr) return -1;
    return qwen_speech_decoder_decode_streaming_st(ctx, &ctx->sd_stream, codes, L, samples, count);
}

// The length is bounded as for a stream: more than max_positions frames are refused by the body.
int qwen_sd_decode_whole(const qwen_speech_decoder* dec, const int32_t* codes, int L, int quiet, float** samples,
                         int* count) {
    if (dec == nullptr || !dec->loaded || L < 1) return -1;
    if (!quiet) fprintf(stderr, "  Speech decoder: %d frames -> audio...\n", L);
    int index = 0;
    const char* missing = upsampler_missing(dec, &index);
    if (missing != nullptr) {
        if (strcmp(missing, "ConvNeXt") == 0)
            fprintf(stderr, "ERROR: ConvNeXt block %d weights missing!\n", index);
        else if (strcmp(missing, "Upsample") == 0)
            fprintf(stderr, "ERROR: Upsample block %d weights missing!\n", index);
        else
            fprintf(stderr, "ERROR: Final snake/conv weights missing!\n");
        return -1;
    }
    // One pass over every frame on a private stream: no history before frame 0, every window inside
    // the call, zero left padding in the upsampler; the same function as the windowed attention
    // over positions 0 .. L-1.
    qwen_sd_stream s;
    // Zeroed directly instead of through qwen_sd_stream_init, and released by hand below, so this
    // call neither takes buffers from the thread's pool nor leaves its possibly large ones there.
    memset(&s, 0, sizeof(s));
    // In windowed mode too, the one call spans everything: latent_count equals L, so W = L and no
    // samples are dropped.
    int rc = qwen_sd_decode_stream(dec, &s, codes, L, quiet, samples, count);
    release_scratch(s.scratch);
    for (int l = 0; l < QWEN_SD_MAX_LAYERS; ++l) {
        free(s.k_cache[l]);
        free(s.v_cache[l]);
    }
    free(s.latent);
    free(s.preconv_hist);
    cs_state_free(&s.conv);
    // The count is read only after success, since a failed decode does not write it. At 24000
    // samples per second, 48000 samples print as 2.00 s.
    if (rc == 0 && !quiet)
        fprintf(stderr, "  Audio: %d samples (%.2f s)\n", *count, (double)*count / 24000.0);
    return rc;
}

int qwen_speech_decoder_decode(qwen_tts_ctx* ctx, const int32_t* codes, int L, float** samples, int* count) {
    if (ctx == nullptr) return -1;
    return qwen_sd_decode_whole(&ctx->speech_decoder, codes, L, ctx->quiet, samples, count);
}

}  // extern "C"

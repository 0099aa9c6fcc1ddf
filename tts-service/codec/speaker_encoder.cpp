// Speaker encoder (ECAPA-TDNN) and the speaker-embedding extraction of voice cloning.
#include "tts-service/codec/speaker_encoder.h"


#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "tts-service/codec/speech_encoder.h"
#include "tts-service/codec/mel.h"
#include "tts-service/codec/ref_audio.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

namespace {

// Embedding width used when the caller leaves enc_dim below 1 before loading.
constexpr int32_t kDefaultEmbedding = 1024;
constexpr int32_t kInputKernel = 5;
constexpr int32_t kBranchKernel = 3;
// Dilation of the kernel-3 branch convolutions in each block. With reflect padding of (3 - 1) * d
// split evenly, a branch looks d frames to either side: 2, 3 and 4.
constexpr int32_t kDilations[QWEN_SPK_BLOCKS] = {2, 3, 4};

// Joins the dimensions with " x ", so {512, 128, 5} becomes "512 x 128 x 5"; rank 0 gives an empty
// string.
void shape_text(const int64_t* dims, int rank, char* out, size_t size) {
    size_t used = 0;
    out[0] = 0;
    // snprintf returns the length it wanted to write, so after truncation `used` can pass `size`.
    // The loop condition has to stop there, before `size - used` wraps round to a huge unsigned
    // value.
    for (int i = 0; i < rank && used < size; ++i)
        used += size_t(snprintf(out + used, size - used, i ? " x %lld" : "%lld", (long long)dims[i]));
}

// Finds, checks and copies one tensor; prints the reason and returns null on any failure.
float* load_checked(const tovin_st* st, const char* name, const int64_t* want, int want_rank) {
    const tovin_st_tensor* t = tovin_st_find(st, name);
    if (!t) {
        fprintf(stderr, "Error: missing speaker_encoder weight: %s\n", name);
        return nullptr;
    }
    // The shape is compared before any data is copied, because the forward pass indexes the
    // weights purely from the dimensions and does no bounds checks of its own.
    if (!tovin_st_shape_matches(t, want, want_rank)) {
        char expected[96];
        int64_t got[8];
        char found[160];
        // `got` holds eight dimensions, so a tensor of higher rank is reported by its first eight
        // only.
        for (uint32_t i = 0; i < t->rank && i < 8; ++i) got[i] = int64_t(t->shape[i]);
        shape_text(want, want_rank, expected, sizeof expected);
        shape_text(got, int(t->rank < 8 ? t->rank : 8), found, sizeof found);
        fprintf(stderr, "Error: speaker_encoder weight %s has shape [%s], expected [%s]\n", name, found, expected);
        return nullptr;
    }
    // The converted copy belongs to the caller, which releases it with free.
    float* data = load_f32_tensor(st, name, nullptr);
    if (!data) fprintf(stderr, "Error: missing speaker_encoder weight: %s\n", name);
    return data;
}

// Works on a partly loaded encoder, since free accepts null. The pointers are left dangling, so
// the caller must clear the struct afterwards, as qwen_speaker_encoder_free does.
void free_weights(qwen_speaker_encoder* enc) {
    free(enc->conv0_w);
    free(enc->conv0_b);
    for (auto& b : enc->blocks) {
        free(b.tdnn1_w);
        free(b.tdnn1_b);
        for (int j = 0; j < QWEN_SPK_BRANCHES; ++j) {
            free(b.res2net_w[j]);
            free(b.res2net_b[j]);
        }
        free(b.tdnn2_w);
        free(b.tdnn2_b);
        free(b.se1_w);
        free(b.se1_b);
        free(b.se2_w);
        free(b.se2_b);
    }
    free(enc->mfa_w);
    free(enc->mfa_b);
    free(enc->asp_tdnn_w);
    free(enc->asp_tdnn_b);
    free(enc->asp_conv_w);
    free(enc->asp_conv_b);
    free(enc->fc_w);
    free(enc->fc_b);
}

// The channel count must divide evenly by the Res2Net scale because the forward pass cuts the
// channels into that many equal groups. The upper limits keep widths such as 9 * C (at most 73728)
// well inside int32_t.
bool dims_valid(const qwen_speaker_encoder_dims* d) {
    return d->mel >= 1 && d->mel <= 4096 && d->channels >= QWEN_SPK_RES2NET_SCALE &&
           d->channels % QWEN_SPK_RES2NET_SCALE == 0 && d->channels <= 8192 && d->se_channels >= 1 &&
           d->se_channels <= 8192 && d->attention >= 1 && d->attention <= 8192;
}

// Work buffers: 64-byte aligned, released by the caller.
float* work(int64_t count) {
    // The limit of 2^40 bytes is checked by division, so multiplying the count by sizeof(float)
    // cannot overflow here. Callers must handle null.
    if (count < 0 || count > (int64_t(1) << 40) / int64_t(sizeof(float))) return nullptr;
    return qwen_alloc_floats(count);
}

// A NaN fails the comparison and therefore becomes 0.
void relu(float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) x[i] = x[i] >= 0.0f ? x[i] : 0.0f;
}

// Continues every output's sum with W (O x C) . x (C x T): out[o][t] = fma(w[o][c], x[c][t], out[o][t])
// for c in order, in single precision, so each value is the bias followed by its terms one after the
// other. `ldw` is W's row stride.
__attribute__((target_clones("arch=haswell", "default"))) void accumulate(const float* x, int32_t in_channels,
                                                                         int32_t frames, const float* w, int32_t ldw,
                                                                         int32_t out_channels, float* out) {
    for (int32_t o = 0; o < out_channels; ++o) {
        float* row = out + int64_t(o) * frames;
        const float* wr = w + int64_t(o) * ldw;
        // Channels run outside and frames inside, so each pass walks contiguous memory and the
        // frames can be computed side by side. No sum is split by this, so the order of its terms,
        // and hence its rounding, stays fixed. `out` must not overlap `x`.
        for (int32_t c = 0; c < in_channels; ++c) {
            const float wc = wr[c];
            const float* xr = x + int64_t(c) * frames;
            for (int32_t t = 0; t < frames; ++t) row[t] = fmaf(wc, xr[t], row[t]);
        }
    }
}

// Continues one row of sums with terms that are the same in every frame: row[t] = fma(w[c], v[c], row[t])
// for c in order.
__attribute__((target_clones("arch=haswell", "default"))) void accumulateSameInEveryFrame(
    const float* v, int64_t count, const float* w, int32_t frames, float* row) {
    // Gives the same sums as accumulate with every v[c] repeated over all frames, without having
    // to store those repeated rows.
    for (int64_t c = 0; c < count; ++c) {
        const float term = w[c], value = v[c];
        for (int32_t t = 0; t < frames; ++t) row[t] = fmaf(term, value, row[t]);
    }
}

// out (O x T) = bias + W (O x C) . x (C x T), each sum in input-channel order.
void pointwise(const float* x, int32_t in_channels, int32_t frames, const float* w, int32_t ldw, const float* bias,
               int32_t out_channels, float* out) {
    // accumulate only adds to what is there, so every row has to be seeded first; a null bias
    // seeds it with zero. `ldw` may exceed `in_channels`, in which case only the leading columns
    // of each weight row are used.
    for (int32_t o = 0; o < out_channels; ++o) {
        float* row = out + int64_t(o) * frames;
        const float b = bias ? bias[o] : 0.0f;
        for (int32_t t = 0; t < frames; ++t) row[t] = b;
    }
    accumulate(x, in_channels, frames, w, ldw, out_channels, out);
}

}  // namespace

extern "C" {

// With 512 channels the later layers become 3 * 512 = 1536 aggregated channels, 9 * 512 = 4608
// attention inputs and 6 * 512 = 3072 pooled statistics.
qwen_speaker_encoder_dims qwen_speaker_encoder_default_dims(void) {
    return qwen_speaker_encoder_dims{128, 512, 128, 128};
}

// Returns a new buffer that the caller frees. A null file, an absent or oversized tensor, a failed
// allocation and a failed conversion all give null without a message, and `elements` is written
// only on success.
float* load_f32_tensor(const tovin_st* st, const char* name, uint64_t* elements) {
    const tovin_st_tensor* t = st ? tovin_st_find(st, name) : nullptr;
    // Whatever element type the file stores is converted.
    if (!t || t->elements > (uint64_t(1) << 34)) return nullptr;
    float* data = qwen_alloc_floats(int64_t(t->elements));
    if (!data) return nullptr;
    if (tovin_st_to_f32(st, t, data) != 0) {
        free(data);
        return nullptr;
    }
    if (elements) *elements = t->elements;
    return data;
}

// Clears everything except enc_dim, so a width chosen by the caller survives a reload. Clearing
// also resets `loaded`, which makes the forward pass refuse the encoder, and nulls the pointers,
// so a second call does no harm.
void qwen_speaker_encoder_free(qwen_speaker_encoder* enc) {
    if (!enc) return;
    const int32_t embedding = enc->enc_dim;
    free_weights(enc);
    memset(enc, 0, sizeof *enc);
    enc->enc_dim = embedding;
}

int qwen_speaker_encoder_load(qwen_speaker_encoder* enc, const tovin_st* main_st) {
    const qwen_speaker_encoder_dims dims = qwen_speaker_encoder_default_dims();
    return qwen_speaker_encoder_load_dims(enc, main_st, &dims);
}

// Loads all weights or none. enc_dim is an input here: it is set before the call and decides the
// expected shape of the final projection.
int qwen_speaker_encoder_load_dims(qwen_speaker_encoder* enc, const tovin_st* main_st,
                                   const qwen_speaker_encoder_dims* dims) {
    if (!enc) return -1;
    // Releases the weights of an earlier load. The struct must therefore be zeroed or previously
    // loaded on entry, as its pointers are passed to free.
    qwen_speaker_encoder_free(enc);
    const int32_t embedding = enc->enc_dim < 1 ? kDefaultEmbedding : enc->enc_dim;
    enc->enc_dim = embedding;
    if (!main_st || !dims || !dims_valid(dims) || embedding > 65536) {
        fprintf(stderr, "Error: speaker encoder: no tensor file or unusable dimensions\n");
        return -1;
    }
    enc->dims = *dims;
    enc->mel_size = dims->mel;
    const int64_t C = dims->channels, B = C / QWEN_SPK_RES2NET_SCALE, S = dims->se_channels, A = dims->attention;
    char name[160];
    bool ok = true;
    // After the first failure the remaining calls do nothing, so one reason is printed and later
    // slots keep the null they got from the clearing above. Convolution shapes are given as
    // {output channels, input channels, kernel}.
    auto load = [&](float** slot, const char* tensor, std::initializer_list<int64_t> shape) {
        if (!ok) return;
        *slot = load_checked(main_st, tensor, shape.begin(), int(shape.size()));
        ok = *slot != nullptr;
    };
    load(&enc->conv0_w, "speaker_encoder.blocks.0.conv.weight", {C, dims->mel, kInputKernel});
    load(&enc->conv0_b, "speaker_encoder.blocks.0.conv.bias", {C});
    for (int b = 0; b < QWEN_SPK_BLOCKS && ok; ++b) {
        qwen_speaker_encoder_block& blk = enc->blocks[b];
        blk.dilation = kDilations[b];
        // Tensor names count these blocks from 1, because number 0 is the input layer.
        const int n = b + 1;
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.tdnn1.conv.weight", n);
        load(&blk.tdnn1_w, name, {C, C, 1});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.tdnn1.conv.bias", n);
        load(&blk.tdnn1_b, name, {C});
        // The first channel group has no convolution, so branch j holds the weights of group j +
        // 1.
        for (int j = 0; j < QWEN_SPK_BRANCHES; ++j) {
            snprintf(name, sizeof name, "speaker_encoder.blocks.%d.res2net_block.blocks.%d.conv.weight", n, j);
            load(&blk.res2net_w[j], name, {B, B, kBranchKernel});
            snprintf(name, sizeof name, "speaker_encoder.blocks.%d.res2net_block.blocks.%d.conv.bias", n, j);
            load(&blk.res2net_b[j], name, {B});
        }
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.tdnn2.conv.weight", n);
        load(&blk.tdnn2_w, name, {C, C, 1});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.tdnn2.conv.bias", n);
        load(&blk.tdnn2_b, name, {C});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.se_block.conv1.weight", n);
        load(&blk.se1_w, name, {S, C, 1});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.se_block.conv1.bias", n);
        load(&blk.se1_b, name, {S});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.se_block.conv2.weight", n);
        load(&blk.se2_w, name, {C, S, 1});
        snprintf(name, sizeof name, "speaker_encoder.blocks.%d.se_block.conv2.bias", n);
        load(&blk.se2_b, name, {C});
    }
    load(&enc->mfa_w, "speaker_encoder.mfa.conv.weight", {3 * C, 3 * C, 1});
    load(&enc->mfa_b, "speaker_encoder.mfa.conv.bias", {3 * C});
    // The attention layer takes 9 * C inputs: the 3 * C aggregated channels, their means and their
    // deviations, in that column order.
    load(&enc->asp_tdnn_w, "speaker_encoder.asp.tdnn.conv.weight", {A, 9 * C, 1});
    load(&enc->asp_tdnn_b, "speaker_encoder.asp.tdnn.conv.bias", {A});
    load(&enc->asp_conv_w, "speaker_encoder.asp.conv.weight", {3 * C, A, 1});
    load(&enc->asp_conv_b, "speaker_encoder.asp.conv.bias", {3 * C});
    // The projection is a plain matrix of rank 2, with no kernel dimension; its 6 * C columns are
    // the pooled means followed by the pooled deviations.
    load(&enc->fc_w, "speaker_encoder.fc.weight", {embedding, 6 * C});
    load(&enc->fc_b, "speaker_encoder.fc.bias", {embedding});
    if (!ok) {
        qwen_speaker_encoder_free(enc);
        return -1;
    }
    // Set last, so a nonzero value means that every weight is present with its checked shape.
    enc->loaded = 1;
    return 0;
}

// Convolution with as many output frames as input frames, using reflected samples beyond the ends.
// Returns -1 for unsupported sizes or when the temporary cannot be had. With kernel 1 the input is
// read while the output is written, so the two must not overlap.
int conv1d_same_reflect(const float* input, int32_t in_channels, int32_t frames, const float* weights,
                        const float* bias, int32_t out_channels, int32_t kernel, int32_t dilation, float* output) {
    const int32_t T = frames;
    if (T < 1 || kernel < 1 || kernel > 5 || dilation < 1) return -1;
    if (kernel == 1) {
        pointwise(input, in_channels, T, weights, in_channels, bias, out_channels, output);
        return 0;
    }
    // Kernel 5 with dilation 1 gives pad 4 and left 2, so the taps read offsets -2 to 2. Kernel 3
    // with dilation 4 gives pad 8 and left 4, so they read -4, 0 and 4.
    const int32_t pad = (kernel - 1) * dilation, left = pad / 2;
    // Unrolled input (input channels x kernel rows of T) and one matrix product.
    const int64_t rows = int64_t(in_channels) * kernel;
    float* col = work(rows * T);
    if (!col) return -1;
    for (int32_t c = 0; c < in_channels; ++c) {
        const float* x = input + int64_t(c) * T;
        for (int32_t k = 0; k < kernel; ++k) {
            // Row c * kernel + k matches the flattened {out, in, kernel} weight layout, so the
            // weights serve as the product's matrix without being rearranged.
            float* dst = col + (int64_t(c) * kernel + k) * T;
            const int32_t shift = k * dilation - left;  // output t reads padded t + k d = source t + shift
            for (int32_t t = 0; t < T; ++t) {
                const int32_t src = t + shift;
                int32_t idx = src;
                // The edge sample is not repeated: with T = 10, source -2 reads 2 and source 10
                // reads 8. Inputs shorter than the padding are clamped to the opposite end: with T
                // = 3, source -4 reads 2 and source 6 reads 0.
                if (src < 0) idx = -src < T - 1 ? -src : T - 1;                     // left: x[min(L - i, T - 1)]
                else if (src >= T) idx = 2 * T - 2 - src > 0 ? 2 * T - 2 - src : 0;  // right: x[max(T - 2 - j, 0)]
                dst[t] = x[idx];
            }
        }
    }
    pointwise(col, int32_t(rows), T, weights, int32_t(rows), bias, out_channels, output);
    free(col);
    return 0;
}

// Turns `frames` rows of mel values into enc_dim floats. `out` is written only in the last step,
// after everything that can fail, so an error leaves it untouched.
int qwen_speaker_encoder_forward(const qwen_speaker_encoder* enc, const float* mel, int32_t frames, float* out) {
    if (!enc || !enc->loaded || !mel || !out || frames < 1) return -1;
    const int32_t T = frames, M = enc->dims.mel, C = enc->dims.channels, B = C / QWEN_SPK_RES2NET_SCALE;
    const int32_t S = enc->dims.se_channels, A = enc->dims.attention, E = enc->enc_dim;
    const int64_t C3 = int64_t(3) * C;
    // Scratch grows linearly with the clip. The buffers sized by C alone take 12 * C floats per
    // frame, which is 24 KiB per frame at 512 channels.
    float* x = work(int64_t(M) * T);
    float* block_in = work(int64_t(C) * T);  // the input layer's output, block 1's input
    float* blocks = work(C3 * T);            // the three block outputs, one after the other
    float* h = work(int64_t(C) * T);         // tdnn1 output
    float* y = work(int64_t(C) * T);         // joined Res2Net output
    float* branch = work(int64_t(B) * T);
    float* agg = work(C3 * T);
    float* att = work(C3 * T);
    float* hidden = work(int64_t(A) * T);
    float* stats = work(C3 * 4 + A + S + C);
    float* buffers[] = {x, block_in, blocks, h, y, branch, agg, att, hidden, stats};
    auto release = [&] {
        for (float* p : buffers) free(p);
    };
    // Everything is allocated before the check, so one release covers all failures; free skips the
    // null entries.
    for (float* p : buffers)
        if (!p) {
            release();
            fprintf(stderr, "Error: speaker encoder: out of memory for %d frames\n", T);
            return -1;
        }
    // 1. Frame-major mel to channel-major.
    for (int32_t t = 0; t < T; ++t)
        for (int32_t m = 0; m < M; ++m) x[int64_t(m) * T + t] = mel[int64_t(t) * M + m];
    // 2. Input layer.
    if (conv1d_same_reflect(x, M, T, enc->conv0_w, enc->conv0_b, C, kInputKernel, 1, block_in) != 0) {
        release();
        fprintf(stderr, "Error: speaker encoder: out of memory for %d frames\n", T);
        return -1;
    }
    relu(block_in, int64_t(C) * T);
    // Used twice: each block puts its C channel averages here, and the pooling stage later
    // overwrites all C3 entries.
    float* mean = stats;            // C3
    float* dev = stats + C3;        // C3
    float* pooled = stats + 2 * C3;  // 2 x C3
    float* squeeze = stats + 4 * C3;  // S
    float* gate = squeeze + S;      // C
    // 3. SE-Res2Net blocks.
    for (int b = 0; b < QWEN_SPK_BLOCKS; ++b) {
        const qwen_speaker_encoder_block& blk = enc->blocks[b];
        // Each block reads the slice before its own and writes only its own. Its input thus stays
        // intact for the residual sum, and the three outputs already lie together as the C3 x T
        // matrix that aggregation reads.
        const float* xin = b == 0 ? block_in : blocks + int64_t(b - 1) * C * T;
        float* u = blocks + int64_t(b) * C * T;
        pointwise(xin, C, T, blk.tdnn1_w, C, blk.tdnn1_b, C, h);
        relu(h, int64_t(C) * T);
        // Res2Net: y0 = g0; y1 = relu(conv(g1)); y_j = relu(conv(g_j + y_{j-1})).
        memcpy(y, h, sizeof(float) * size_t(B) * size_t(T));
        // Groups must run in ascending order, since each from the third on adds the finished
        // output of the one before. The context widens along the chain: with dilation 2, y1 sees 2
        // frames to either side, y2 sees 4 and y3 sees 6.
        for (int j = 1; j < QWEN_SPK_RES2NET_SCALE; ++j) {
            const float* g = h + int64_t(j) * B * T;
            float* yj = y + int64_t(j) * B * T;
            const float* src = g;
            if (j >= 2) {
                const float* prev = y + int64_t(j - 1) * B * T;
                for (int64_t i = 0; i < int64_t(B) * T; ++i) branch[i] = g[i] + prev[i];
                src = branch;
            }
            if (conv1d_same_reflect(src, B, T, blk.res2net_w[j - 1], blk.res2net_b[j - 1], B, kBranchKernel,
                                    blk.dilation, yj) != 0) {
                release();
                fprintf(stderr, "Error: speaker encoder: out of memory for %d frames\n", T);
                return -1;
            }
            relu(yj, int64_t(B) * T);
        }
        pointwise(y, C, T, blk.tdnn2_w, C, blk.tdnn2_b, C, u);
        relu(u, int64_t(C) * T);
        // Squeeze and excite.
        for (int32_t c = 0; c < C; ++c) {
            float sum = 0.0f;
            const float* row = u + int64_t(c) * T;
            for (int32_t t = 0; t < T; ++t) sum += row[t];
            mean[c] = (1.0f / float(T)) * sum;
        }
        // The average is a single column, so the two squeeze layers are written as plain
        // matrix-vector sums, starting from the bias.
        for (int32_t s = 0; s < S; ++s) {
            float acc = blk.se1_b[s];
            for (int32_t c = 0; c < C; ++c) acc = fmaf(blk.se1_w[int64_t(s) * C + c], mean[c], acc);
            squeeze[s] = acc >= 0.0f ? acc : 0.0f;
        }
        for (int32_t c = 0; c < C; ++c) {
            float acc = blk.se2_b[c];
            for (int32_t s = 0; s < S; ++s) acc = fmaf(blk.se2_w[int64_t(c) * S + s], squeeze[s], acc);
            // Sigmoid, giving a gate between 0 and 1: a sum of 0 yields 0.5. For a strongly
            // negative sum expf overflows to infinity and the gate becomes 0.
            gate[c] = 1.0f / (expf(-acc) + 1.0f);
        }
        for (int32_t c = 0; c < C; ++c) {
            float* row = u + int64_t(c) * T;
            const float* res = xin + int64_t(c) * T;
            // Only the block's own output is gated; the input is added in full, so a gate near 0
            // passes the input through almost unchanged.
            for (int32_t t = 0; t < T; ++t) row[t] = res[t] + row[t] * gate[c];
        }
    }
    // 4. Aggregation over the three block outputs.
    pointwise(blocks, int32_t(C3), T, enc->mfa_w, int32_t(C3), enc->mfa_b, int32_t(C3), agg);
    relu(agg, C3 * T);
    // 5. Attentive statistics pooling, in single precision. The hidden layer reads 4608 channels per
    // frame: the 1536 of a, then the global mean, then the global deviation, summed in that order.
    const float invT = 1.0f / float(T);
    // The mean is needed before the squared differences, hence two passes. The small constant
    // under the root keeps a constant channel, or a single frame, at a deviation of about 1e-6.
    for (int64_t c = 0; c < C3; ++c) {
        const float* row = agg + c * T;
        float sum = 0.0f;
        for (int32_t t = 0; t < T; ++t) sum += row[t];
        const float mu = invT * sum;
        float var = 0.0f;
        for (int32_t t = 0; t < T; ++t) var = fmaf(row[t] - mu, row[t] - mu, var);
        mean[c] = mu;
        dev[c] = sqrtf(invT * var + 1e-12f);
    }
    // The row stride is 3 * C3 but only C3 inputs are given, so this covers just the first third
    // of each weight row: columns 0 to 1535 at 512 channels.
    pointwise(agg, int32_t(C3), T, enc->asp_tdnn_w, int32_t(3 * C3), enc->asp_tdnn_b, A, hidden);
    for (int32_t a = 0; a < A; ++a) {
        const float* wr = enc->asp_tdnn_w + int64_t(a) * 3 * C3;
        float* row = hidden + int64_t(a) * T;
        // Adds the remaining two thirds, columns 1536 to 3071 for the mean and 3072 to 4607 for
        // the deviation. This must precede the activation below, which needs the complete sum.
        accumulateSameInEveryFrame(mean, C3, wr + C3, T, row);
        accumulateSameInEveryFrame(dev, C3, wr + 2 * C3, T, row);
    }
    // Negative sums are cut to 0 before tanh, so the hidden values lie between 0 and 1.
    for (int64_t i = 0; i < int64_t(A) * T; ++i) hidden[i] = tanhf(hidden[i] >= 0.0f ? hidden[i] : 0.0f);
    pointwise(hidden, A, T, enc->asp_conv_w, A, enc->asp_conv_b, int32_t(C3), att);
    for (int64_t c = 0; c < C3; ++c) {
        float* e = att + c * T;
        const float* row = agg + c * T;
        // Softmax over the frames of one channel. Subtracting the largest score makes the largest
        // term exp(0) = 1, which avoids overflow and keeps the sum at 1 or more. Scores 100 and 99
        // become 1 and 0.368, then weights 0.731 and 0.269.
        float top = -1e30f;
        for (int32_t t = 0; t < T; ++t) top = e[t] > top ? e[t] : top;
        float sum = 0.0f;
        for (int32_t t = 0; t < T; ++t) {
            e[t] = expf(e[t] - top);
            sum += e[t];
        }
        const float inv = 1.0f / sum;
        for (int32_t t = 0; t < T; ++t) e[t] *= inv;  // the weights alpha
        // The weights add up to 1, up to rounding, so the weighted mean and variance need no
        // further division.
        float mu = 0.0f;
        for (int32_t t = 0; t < T; ++t) mu = fmaf(e[t], row[t], mu);
        float var = 0.0f;
        for (int32_t t = 0; t < T; ++t) var = fmaf(e[t], (row[t] - mu) * (row[t] - mu), var);
        // Means fill the first C3 entries and deviations the second, the order in which the
        // projection's columns are read.
        pooled[c] = mu;
        pooled[C3 + c] = sqrtf(var + 1e-12f);
    }
    // 6-7. Projection.
    for (int32_t i = 0; i < E; ++i) {
        // A linear layer with neither activation nor normalisation, so the embedding's length is
        // whatever the weights produce.
        const float* wr = enc->fc_w + int64_t(i) * 2 * C3;
        float acc = enc->fc_b[i];
        for (int64_t j = 0; j < 2 * C3; ++j) acc = fmaf(wr[j], pooled[j], acc);
        out[i] = acc;
    }
    release();
    return 0;
}

// Runs the whole path from WAV file to embedding and frees its buffers on the way. `max_seconds`
// of 0 or less means no limit, and `quiet` silences progress lines but not the errors printed
// here.
int qwen_extract_speaker_embedding_with(const qwen_speaker_encoder* enc, const char* wav_path, float max_seconds,
                                        int quiet, float* out) {
    if (!enc || !enc->loaded) {
        fprintf(stderr, "Error: speaker encoder not loaded (voice cloning unavailable)\n");
        return -1;
    }
    if (!wav_path || !out) return -1;
    float* samples = nullptr;
    int32_t count = 0, rate = 0;
    if (qwen_read_wav(wav_path, &samples, &count, &rate) != 0) return -1;
    if (!quiet)
        fprintf(stderr, "Reference audio: %s (%d samples, %d Hz, %.2fs)\n", wav_path, count, rate,
                rate > 0 ? double(count) / rate : 0.0);
    if (max_seconds > 0.0f && rate > 0) {
        const float product = max_seconds * float(rate);
        // Converting a float beyond the integer's range is undefined, so large products become a
        // limit that no count can exceed. Ten seconds at 24000 Hz keep 240000 samples.
        const int64_t keep = product >= 2147483647.0f ? INT64_MAX : int64_t(product);
        if (int64_t(count) > keep) {
            if (!quiet) fprintf(stderr, "  Truncating to %.0fs (was %.1fs)\n", double(max_seconds), double(count) / rate);
            count = int32_t(keep);
        }
    }
    // Trimming follows truncation, so silence that ends up at the cut is considered too. It may
    // lower `count` again.
    qwen_trim_trailing_silence(samples, &count, rate, quiet);
    // Nothing here resamples, so any other rate is rejected.
    if (rate != 24000) {
        fprintf(stderr, "Error: reference audio must be 24 kHz (got %d Hz)\n", rate);
        fprintf(stderr, "Convert with: ffmpeg -i input.wav -ar 24000 -ac 1 output.wav\n");
        free(samples);
        return -1;
    }
    float* mel = nullptr;
    int32_t frames = 0;
    const int status = qwen_mel_spectrogram(samples, count, &mel, &frames);
    free(samples);
    if (status != 0) return -1;
    if (!quiet) fprintf(stderr, "Mel spectrogram: %d frames x 128 mels\n", frames);
    // The forward pass steps through the spectrogram by the encoder's own mel width, so a width
    // other than the one produced here would misread the rows.
    if (enc->mel_size != kQwenMelBands) {
        fprintf(stderr, "Error: speaker encoder expects %d mel bands\n", enc->mel_size);
        free(mel);
        return -1;
    }
    const int rc = qwen_speaker_encoder_forward(enc, mel, frames, out);
    free(mel);
    return rc;
}

// Takes the encoder, the length limit and the quiet flag from the context; `out` needs room for
// the encoder's enc_dim floats.
int qwen_extract_speaker_embedding(qwen_tts_ctx* ctx, const char* wav_path, float* out) {
    if (!ctx) return -1;
    return qwen_extract_speaker_embedding_with(&ctx->speaker_encoder, wav_path, ctx->ref_max_seconds, ctx->quiet,
                                               out);
}

}  // extern "C"

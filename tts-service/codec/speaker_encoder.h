// The speaker encoder: an ECAPA-TDNN network that turns a 128-band log-mel spectrogram of a reference
// recording into a fixed-length speaker embedding (x-vector), and the extraction from a WAV path.
//
// The weights ("speaker_encoder.*" in the main model's tensor files) are copied into arrays the record
// owns, converted to f32 from any floating element type; every tensor's type and shape is checked at
// load. A loaded record is read-only: any number of threads may run the forward pass on it, but it must
// not be reloaded or freed while one does.
#pragma once

#include <stdint.h>

struct tovin_st;
struct qwen_tts_ctx;

extern "C" {

#define QWEN_SPK_RES2NET_SCALE 8
#define QWEN_SPK_BRANCHES (QWEN_SPK_RES2NET_SCALE - 1)
#define QWEN_SPK_BLOCKS 3

// The network's widths. The loader fills it with the production values; tests load narrower
// networks of the same layout through qwen_speaker_encoder_load_dims.
typedef struct qwen_speaker_encoder_dims {
    int32_t mel;          // input bands (128)
    int32_t channels;     // block width (512), a multiple of 8
    int32_t se_channels;  // squeeze width (128)
    int32_t attention;    // attention hidden width (128)
} qwen_speaker_encoder_dims;

typedef struct qwen_speaker_encoder_block {
    float *tdnn1_w, *tdnn1_b;
    float* res2net_w[QWEN_SPK_BRANCHES];
    float* res2net_b[QWEN_SPK_BRANCHES];
    float *tdnn2_w, *tdnn2_b;
    float *se1_w, *se1_b;
    float *se2_w, *se2_b;
    int32_t dilation;
} qwen_speaker_encoder_block;

typedef struct qwen_speaker_encoder {
    int32_t enc_dim;  // set by the caller before loading; below 1 loads as 1024
    int32_t mel_size;        // always the dims' mel (128)
    int32_t loaded;
    float *conv0_w, *conv0_b;
    qwen_speaker_encoder_block blocks[QWEN_SPK_BLOCKS];
    float *mfa_w, *mfa_b;
    float *asp_tdnn_w, *asp_tdnn_b;
    float *asp_conv_w, *asp_conv_b;
    float *fc_w, *fc_b;
    qwen_speaker_encoder_dims dims;
} qwen_speaker_encoder;

// The production widths (128 / 512 / 128 / 128).
qwen_speaker_encoder_dims qwen_speaker_encoder_default_dims(void);

// Clears the record (keeping the embedding size), then copies every weight out of `main_st`.
// 0, or -1 with "Error: missing speaker_encoder weight: <name>" (or a type/shape line) on stderr and
// nothing left allocated.
int qwen_speaker_encoder_load(qwen_speaker_encoder* enc, const tovin_st* main_st);
int qwen_speaker_encoder_load_dims(qwen_speaker_encoder* enc, const tovin_st* main_st,
                                   const qwen_speaker_encoder_dims* dims);
// Frees every weight and clears the record (keeping the embedding size); null is accepted.
void qwen_speaker_encoder_free(qwen_speaker_encoder* enc);

// `load_f32_tensor`: a new f32 copy of the named tensor in whatever element type it is stored, or null
// (missing, memory short, conversion failed). The element count goes to `elements` when given.
float* load_f32_tensor(const tovin_st* st, const char* name, uint64_t* elements);

// Runs the network on T frames of a frame-major T x mel spectrogram and writes embedding-size floats
// to `out`. 0; -1 (output untouched) when the record is not loaded, T < 1 or a work buffer cannot
// be had.
int qwen_speaker_encoder_forward(const qwen_speaker_encoder* enc, const float* mel, int32_t frames, float* out);

// Same-length convolution with reflection padding that does not repeat the edge frame (indices
// clamped for short rows). Channel-major in and out; kernel width 1 to 5; `bias` may be null.
// 0, or -1 (output untouched) for an unusable shape or when the work buffer cannot be had.
int conv1d_same_reflect(const float* input, int32_t in_channels, int32_t frames, const float* weights,
                        const float* bias, int32_t out_channels, int32_t kernel, int32_t dilation, float* output);

// WAV path -> embedding with the context's speaker encoder: read, length limit
// (ctx->ref_max_seconds), trailing-silence trim, 24 kHz check, mel, forward. `out` holds the
// encoder's embedding size. 0 or -1 (out untouched).
int qwen_extract_speaker_embedding(qwen_tts_ctx* ctx, const char* wav_path, float* out);

// The same on an explicit encoder record and settings (the context version calls this).
int qwen_extract_speaker_embedding_with(const qwen_speaker_encoder* enc, const char* wav_path, float max_seconds,
                                        int quiet, float* out);

}  // extern "C"

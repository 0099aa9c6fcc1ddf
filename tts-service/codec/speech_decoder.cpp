// Speech decoder weights: dimensions, the checked load from the speech tokenizer's tensors, the
// tables derived once at load (codebooks, rotary tables, repacked transposed convolutions), the
// environment switches and the release.
#include "tts-service/codec/speech_decoder.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

extern "C" {

// Turns tensors into a decoder record in a fixed order: check the dimensions, look up and validate
// weights through a Loader that remembers its first failure, then repack the transposed
// convolutions and register panels, which rely on the repacked layout. Tensors used as stored are
// borrowed from the reader; codebooks, rotary tables and repacked arrays are owned by the record.
// The release function frees those and also cleans up after a failed load. Environment switches
// are latched at first use and decide which extra layouts are built. This pack table is shared by
// every decoder in the process and is searched by weight address.
qwen_sd_convt_pack qwen_sd_convt_pack_table[QWEN_SD_STAGES + QWEN_SD_BLOCKS];

/* ---- Dimensions ---- */

qwen_sd_dims qwen_sd_dims_production(int layers, int head_dim, float rope_theta, float rms_eps,
                                     int codebook_entries) {
    // Cleared first so that a field added to the struct later starts at zero instead of holding
    // stack garbage.
    qwen_sd_dims d;
    memset(&d, 0, sizeof(d));
    // A count of zero or less means the caller has none to give and falls back to 2048 entries.
    d.codebook_entries = codebook_entries > 0 ? codebook_entries : 2048;
    d.codebook_dim = 256;
    d.quant_dim = 512;
    d.latent_dim = 1024;
    d.hidden = 512;
    d.heads = 16;
    d.head_dim = head_dim;
    d.mlp_dim = 1024;
    d.window = 72;
    d.max_positions = 8000;
    d.layers = layers;
    d.cnext_hidden = 4096;
    d.upsample_stride = 2;
    d.decoder_dim = 1536;
    // Each block halves the channels, starting from decoder_dim: 1536 -> 768 -> 384 -> 192 -> 96.
    const int outs[QWEN_SD_BLOCKS] = {768, 384, 192, 96};
    const int strides[QWEN_SD_BLOCKS] = {8, 5, 4, 3};
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        d.block_out[b] = outs[b];
        d.block_stride[b] = strides[b];
    }
    d.history_frames = 20;
    d.rope_theta = rope_theta;
    d.rms_eps = rms_eps;
    return d;
}

// Multiplies every upsampling factor between a latent frame and the waveform. The shared stride
// counts twice, once for each upsampling stage, so the production widths give 2 * 2 * 8 * 5 * 4 *
// 3 = 1920. With strides inside the limit of 16 that qwen_sd_dims_check sets, the product is at
// most 16^6 = 16777216 and fits the int result.
int qwen_sd_samples_per_frame(const qwen_sd_dims* dims) {
    long n = (long)dims->upsample_stride * dims->upsample_stride;
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) n *= dims->block_stride[b];
    return (int)n;
}

// A block's input width is the previous block's output width, and block 0 takes the initial
// convolution's output. In production, block 0 has 1536 channels and block 2 has 384. The index
// must be in 0..QWEN_SD_BLOCKS - 1, since it is not checked here.
int qwen_sd_block_in(const qwen_sd_dims* dims, int block) {
    return block == 0 ? dims->decoder_dim : dims->block_out[block - 1];
}

// Formats into the caller's buffer, cutting a long message to fit, and drops the message when
// there is no buffer. The attribute lets the compiler check the arguments against the format
// string.
static void sd_err(char* err, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void sd_err(char* err, int size, const char* format, ...) {
    if (err == nullptr || size <= 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(err, (size_t)size, format, args);
    va_end(args);
}

// Returns 0, or -1 with the first offending value described in `err`. The load runs this before it
// allocates or indexes anything from the dimensions, so later code can multiply them without
// testing each for zero or negative values. A new dimension needs a row in this table.
int qwen_sd_dims_check(const qwen_sd_dims* d, char* err, int err_size) {
    // Each bound keeps every product the decoder forms (rows x columns x kernel) inside 32-bit ints.
    struct Bound {
        const char* name;
        int value;
        int low, high;
    } bounds[] = {
        {"codebook entries", d->codebook_entries, 1, 65536},
        {"codebook width", d->codebook_dim, 1, 4096},
        {"quantiser width", d->quant_dim, 1, 4096},
        {"latent width", d->latent_dim, 1, 4096},
        {"pre-transformer width", d->hidden, 1, 4096},
        {"attention heads", d->heads, 1, 64},
        {"head size", d->head_dim, 2, 512},
        {"MLP width", d->mlp_dim, 1, 16384},
        {"attention window", d->window, 1, 4096},
        {"rotary positions", d->max_positions, 1, 1 << 20},
        {"pre-transformer layers", d->layers, 0, QWEN_SD_MAX_LAYERS},
        {"ConvNeXt width", d->cnext_hidden, 1, 16384},
        {"upsampling stride", d->upsample_stride, 1, 16},
        {"decoder width", d->decoder_dim, 1, 8192},
        {"latent history", d->history_frames, 0, 1024},
    };
    // Both limits are inclusive. Zero is accepted only for the layer count and the latent history,
    // so a decoder without pre-transformer layers is valid.
    for (const Bound& b : bounds) {
        if (b.value < b.low || b.value > b.high) {
            sd_err(err, err_size, "%s %d outside %d..%d", b.name, b.value, b.low, b.high);
            return -1;
        }
    }
    // The rotary tables hold one angle for each pair of head components, head_dim / 2 in all, so
    // an odd size would leave a component without a partner.
    if (d->head_dim % 2 != 0) {
        sd_err(err, err_size, "head size %d is odd", d->head_dim);
        return -1;
    }
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
        if (d->block_out[b] < 1 || d->block_out[b] > 8192 || d->block_stride[b] < 1 || d->block_stride[b] > 16) {
            sd_err(err, err_size, "decoder block %d has %d channels and stride %d", b, d->block_out[b],
                   d->block_stride[b]);
            return -1;
        }
    }
    // The comparisons are written negated so that a NaN, which compares false with everything, is
    // rejected too. Infinity passes the comparisons and needs the isfinite tests.
    if (!(d->rope_theta > 1.0f) || !isfinite(d->rope_theta) || !(d->rms_eps > 0.0f) || !isfinite(d->rms_eps)) {
        sd_err(err, err_size, "rotary base %g or norm epsilon %g unusable", (double)d->rope_theta,
               (double)d->rms_eps);
        return -1;
    }
    return 0;
}

/* ---- Switches ---- */

namespace {

// One latch for each switch: -1 means not decided yet, 0 off, 1 on. latch_multislot holds a slot
// count instead, which is 0, 2 or 3.
int latch_int8 = -1, latch_res1_v2 = -1, latch_glue = -1, latch_stack = -1, latch_multislot = -1,
    latch_phase = -1, latch_bf16 = -1, latch_amx_d = -1, latch_amx_bf16 = -1, latch_strip = -1,
    latch_fused = -1;

// Looks only at the first character, so "0", "01" and an empty value are off while "1", "yes" and
// even "off" are on. number_on judges the same texts differently, so swapping the two helpers
// changes what a setting means.
int first_char_on(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Parses the leading integer and is on for anything but zero: "2", "01" and "-1" are on, while
// "yes" and "off" parse as 0 and are off.
int number_on(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && atoi(v) != 0;
}

}  // namespace

// The first call reads the environment and later calls return the latched answer, so a change to
// the variable afterwards has no effect until the latches are reset. The other latched switches
// work the same way.
int qwen_sd_int8_enabled(void) {
    if (latch_int8 < 0) latch_int8 = first_char_on("QWEN_SD_INT8") ? 1 : 0;  // int8 kernels always exist here
    return latch_int8;
}

int qwen_sd_res1_v2_active(void) {
    if (latch_res1_v2 < 0) latch_res1_v2 = number_on("QWEN_SD_RES1_V2") ? 1 : 0;
    return latch_res1_v2;
}

// Takes effect only together with the res1 v2 switch; setting QWEN_SD_GLUE alone leaves it off.
// The answer is latched in its own variable, so it does not follow a later change of the other
// latch.
int qwen_sd_glue_active(void) {
    if (latch_glue < 0) latch_glue = (number_on("QWEN_SD_GLUE") && qwen_sd_res1_v2_active()) ? 1 : 0;
    return latch_glue;
}

int qwen_sd_convt_stack_active(void) {
    if (latch_stack < 0) latch_stack = number_on("QWEN_SD_CONVT_STACK") ? 1 : 0;
    return latch_stack;
}

// Returns how many slots to use: 0 when off, otherwise 2 or 3. It needs both the int8 and the res1
// v2 switches on, and latches the combined result.
int sd_multislot_slots(void) {
    if (latch_multislot < 0) {
        int slots = 0;
        const char* v = getenv("QWEN_SD_MULTISLOT");
        if (v != nullptr && atoi(v) != 0 && qwen_sd_int8_enabled() && qwen_sd_res1_v2_active()) {
            int n = atoi(v);
            // One slot is the same as not using slots, so 1 and negative values give 0. Values
            // above 3 are capped: "2" gives 2, "8" gives 3.
            slots = (n <= 1) ? 0 : (n > 3 ? 3 : n);
        }
        latch_multislot = slots;
    }
    return latch_multislot;
}

int qwen_sd_multislot_active(void) { return sd_multislot_slots() > 1; }

int qwen_sd_phase_active(void) {
    if (latch_phase < 0) latch_phase = first_char_on("QWEN_SD_PHASE") ? 1 : 0;
    return latch_phase;
}

// Not latched, unlike its neighbours: the environment is read on each call, so the setting can
// change while the process runs.
int qwen_sd_windowed_now(void) { return first_char_on("QWEN_SD_WINDOWED"); }

// The accelerator switches need capabilities this platform lacks; each latches off whatever the
// environment says.
int qwen_sd_bf16_preup_active(void) {
    if (latch_bf16 < 0) latch_bf16 = 0;
    return latch_bf16;
}
int sd_amx_d_enabled(void) {
    if (latch_amx_d < 0) latch_amx_d = 0;
    return latch_amx_d;
}
int qwen_sd_amx_d_active(void) { return sd_amx_d_enabled(); }
int qwen_sd_amx_bf16_active(void) {
    if (latch_amx_bf16 < 0) latch_amx_bf16 = 0;
    return latch_amx_bf16;
}
int qwen_sd_stream_strip_active(void) {
    if (latch_strip < 0) latch_strip = 0;
    return latch_strip;
}
int qwen_sd_fused_residual_active(void) {
    if (latch_fused < 0) latch_fused = 0;
    return latch_fused;
}

// Names the active kernel path, which depends on the int8 switch alone. The result is a string
// literal and must not be freed.
const char* qwen_sd_decoder_mode(void) {
    const char* batch = getenv("QWEN_DECODER_BATCH");
    (void)(batch != nullptr && atoi(batch) != 0);  // selects only among accelerator modes absent here
    return qwen_sd_int8_enabled() ? "per-item-int8-dotprod" : "per-item-fp32";
}

// Returns every latch to undecided so the next query reads the environment again. All of them go
// together because glue and multislot are derived from other switches. A decoder that is already
// loaded keeps the layouts chosen during its load.
void qwen_sd_switches_reset_for_tests(void) {
    latch_int8 = latch_res1_v2 = latch_glue = latch_stack = latch_multislot = latch_phase = -1;
    latch_bf16 = latch_amx_d = latch_amx_bf16 = latch_strip = latch_fused = -1;
}

// No packed form exists on this platform, so the result is null with a byte count of 0, and
// callers have to keep a route that uses the plain weights. The bf16 packer below answers alike.
void* qwen_sd_amx_int8_pack_weights(const float*, int, int, size_t* bytes) {
    if (bytes != nullptr) *bytes = 0;
    return nullptr;
}
void* qwen_sd_amx_bf16_pack_weights(const float*, int, int, size_t* bytes) {
    if (bytes != nullptr) *bytes = 0;
    return nullptr;
}
// Accepts the null its packer returns, because free ignores null.
void qwen_sd_amx_int8_free_weights(void* packed) { free(packed); }
void qwen_sd_amx_bf16_free_weights(void* packed) { free(packed); }

// Finds the stacked layout of a transposed convolution by the address of its weights. The key is
// the repacked array the load registered, not the tensor in the file, so callers pass the
// decoder's current convt_w. Null means no pack was built and the plain weights have to be used.
const float* qwen_sd_convt_pack_find(const float* weight) {
    if (weight == nullptr) return nullptr;
    for (const qwen_sd_convt_pack& e : qwen_sd_convt_pack_table)
        if (e.weight == weight) return e.pack;
    return nullptr;
}

/* ---- Load ---- */

namespace {

// Allocates uninitialised floats on a 64-byte boundary, to be released with free. Null means
// memory ran out.
float* aligned_floats(size_t count) {
    // aligned_alloc expects a size that is a multiple of the alignment, so the byte count is
    // rounded up: 17 floats are 68 bytes and become 128.
    size_t bytes = (count * sizeof(float) + 63) & ~(size_t)63;
    // A zero count still gets a real block, so a null result can only mean failure.
    if (bytes == 0) bytes = 64;
    return (float*)aligned_alloc(64, bytes);
}

// Tensor lookup with the checks the mapping cannot give: element type, rank and every extent,
// and 4-byte alignment of the data. Absent tensors are not errors (the slot stays empty).
struct Loader {
    const tovin_st* st;
    char* err;
    int err_size;
    // Sticky: once set, every further lookup returns null at once. The load can therefore run
    // through long lists of tensors and test for failure at a few points only.
    int failed;

    // Returns the tensor's data in place, without copying, so the pointer is good only while the
    // reader's data is and must not be freed. Null has two meanings: with `failed` clear the
    // tensor is absent, with `failed` set it was found unusable or an earlier step failed. Only
    // the first `rank` extents are compared, so the unused ones may stay 0.
    const float* get(const char* name, int rank, int64_t d0, int64_t d1 = 0, int64_t d2 = 0) {
        if (failed) return nullptr;
        const tovin_st_tensor* t = tovin_st_find(st, name);
        if (t == nullptr) return nullptr;
        if (t->dtype != TOVIN_F32) {
            const char* type = tovin_dtype_name(t->dtype);
            fail("tensor %s is %s, expected F32", name, type != nullptr ? type : "of an unknown type");
            return nullptr;
        }
        const int64_t want[3] = {d0, d1, d2};
        bool ok = (int)t->rank == rank;
        // A wrong rank already clears `ok`, which keeps this loop from reading extents the tensor
        // does not have.
        for (int i = 0; ok && i < rank; ++i) ok = t->shape[i] == (uint64_t)want[i];
        if (!ok) {
            char got[96] = "", expect[64] = "";
            size_t n = 0;
            // snprintf returns the length the full text would have had, so `n` can run past the
            // buffer. Testing it before each call keeps sizeof(got) - n from wrapping round to a
            // huge size.
            for (uint32_t i = 0; i < t->rank && i < 8 && n < sizeof(got); ++i)
                n += (size_t)snprintf(got + n, sizeof(got) - n, "%s%llu", i ? " x " : "",
                                      (unsigned long long)t->shape[i]);
            n = 0;
            for (int i = 0; i < rank && n < sizeof(expect); ++i)
                n += (size_t)snprintf(expect + n, sizeof(expect) - n, "%s%lld", i ? " x " : "", (long long)want[i]);
            fail("tensor %s has shape [%s], expected [%s]", name, got, expect);
            return nullptr;
        }
        const void* data = tovin_st_data(st, t);
        // The shape test says nothing about the stored bytes, so the byte count is compared with
        // the element count as well.
        if (data == nullptr || ((uintptr_t)data & 3u) != 0 || t->nbytes != t->elements * sizeof(float)) {
            fail("tensor %s has unusable data (missing, misaligned or truncated)", name);
            return nullptr;
        }
        return (const float*)data;
    }

    // Records only the first failure, so the message names the cause and not something that
    // followed from it. The attribute counts from 2 because `this` is the first argument of a
    // member function.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (failed) return;
        failed = 1;
        if (err != nullptr && err_size > 0) {
            va_list args;
            va_start(args, format);
            vsnprintf(err, (size_t)err_size, format, args);
            va_end(args);
        }
    }
};

// Rebuilds a codebook from its training statistics: each row of sums is divided by that entry's
// usage count. The result is a new array the caller owns. Null without `failed` set means one of
// the two tensors is absent, and the codebook slot then stays empty.
float* dequantize_codebook(Loader& ld, const char* sum_name, const char* usage_name, const qwen_sd_dims* d) {
    const float* sum = ld.get(sum_name, 2, d->codebook_entries, d->codebook_dim);
    const float* usage = ld.get(usage_name, 1, d->codebook_entries);
    if (sum == nullptr || usage == nullptr) return nullptr;
    float* book = aligned_floats((size_t)d->codebook_entries * d->codebook_dim);
    if (book == nullptr) {
        ld.fail("out of memory for a codebook");
        return nullptr;
    }
    for (int i = 0; i < d->codebook_entries; ++i) {
        // The floor keeps an entry that was not used from dividing by zero, and a NaN count also
        // ends up at the floor. A sum of 3 with usage 1.5 gives 2; with usage 0 the sum is divided
        // by 1e-5.
        float u = usage[i] > 1e-5f ? usage[i] : 1e-5f;
        const float* src = sum + (size_t)i * d->codebook_dim;
        float* dst = book + (size_t)i * d->codebook_dim;
        for (int j = 0; j < d->codebook_dim; ++j) dst[j] = src[j] / u;
    }
    return book;
}

// [in][out][k] -> [k][in][out], into an owned array.
float* repack_convt(const float* w, int in_ch, int out_ch, int kernel) {
    float* r = aligned_floats((size_t)kernel * in_ch * out_ch);
    if (r == nullptr) return nullptr;
    for (int i = 0; i < in_ch; ++i)
        for (int o = 0; o < out_ch; ++o) {
            // `src` is the run of taps for one input and output pair, scattered below so that each
            // tap becomes a contiguous matrix. With 2 inputs, 3 outputs and 2 taps, the element
            // in=1, out=0, k=0 moves from index (1 * 3 + 0) * 2 = 6 to (0 * 2 + 1) * 3 + 0 = 3.
            const float* src = w + ((size_t)i * out_ch + o) * kernel;
            for (int k = 0; k < kernel; ++k) r[((size_t)k * in_ch + i) * out_ch + o] = src[k];
        }
    return r;
}

const char* ok_or_missing(const void* p) { return p != nullptr ? "ok" : "MISSING"; }

}  // namespace

// `layers` must not exceed the number of records allocated in dec->layers. Freed pointers are set
// to null, so calling this again, or releasing the decoder afterwards, frees nothing twice.
void qwen_sd_bf16_preup_free(qwen_speech_decoder* dec, int layers) {
    if (dec == nullptr) return;
    free(dec->in_proj_bf16);
    free(dec->out_proj_bf16);
    dec->in_proj_bf16 = dec->out_proj_bf16 = nullptr;
    if (dec->layers != nullptr) {
        for (int l = 0; l < layers; ++l) {
            qwen_sd_layer* L = &dec->layers[l];
            uint16_t** slots[] = {&L->wq_bf16, &L->wk_bf16, &L->wv_bf16, &L->wo_bf16,
                                  &L->gate_bf16, &L->up_bf16, &L->down_bf16};
            for (uint16_t** s : slots) {
                free(*s);
                *s = nullptr;
            }
        }
    }
    dec->bf16_active = 0;
    dec->bf16_bytes = 0;
}

// The upsampler's convolution weights packed once for the shifted-input product: the transposed
// convolutions (repacked tap-major, each tap one group), the ConvNeXt pointwise layers, the initial
// convolution, every residual unit and the output convolution. A weight that cannot be packed keeps the matrix-library
// route.
static void register_panels(qwen_speech_decoder* dec) {
    if (!sd_panels_on()) return;  // switched off, no product would read them
    const qwen_sd_dims* d = &dec->dims;
    const int C = d->latent_dim, H = d->cnext_hidden, K = QWEN_SD_CONV_KERNEL;
    // These weights lie as [out][in][k], so neighbouring outputs are in_ch * kernel floats apart
    // and the taps of one input are adjacent. A pointwise layer is the case of kernel 1. An absent
    // weight is skipped.
    auto conv = [&](const float* w, int out_ch, int in_ch, int kernel) {
        if (w != nullptr) sd_panel_add(dec, w, out_ch, in_ch, kernel, 1, (size_t)in_ch * kernel, 1, 0);
    };
    // Expects the [k][in][out] layout made by repack_convt: outputs are adjacent, inputs are
    // out_ch apart and taps are in_ch * out_ch apart. Each tap is passed as a group of kernel
    // width 1. Weights still in file order would be read with the wrong strides.
    auto convt = [&](const float* w, int in_ch, int out_ch, int kernel) {
        if (w != nullptr) sd_panel_add(dec, w, out_ch, in_ch, 1, kernel, 1, (size_t)out_ch, (size_t)in_ch * out_ch);
    };
    for (const qwen_sd_upsample_stage& U : dec->upsample) {
        convt(U.convt_w, C, C, d->upsample_stride);
        conv(U.pw1_w, H, C, 1);
        conv(U.pw2_w, C, H, 1);
    }
    conv(dec->init_conv_w, d->decoder_dim, C, K);
    for (const qwen_sd_decoder_block& B : dec->blocks) {
        convt(B.convt_w, B.in_ch, B.out_ch, B.kernel);
        for (const qwen_sd_residual_unit& R : B.units) {
            conv(R.conv1_w, B.out_ch, B.out_ch, K);
            conv(R.conv2_w, B.out_ch, B.out_ch, 1);
        }
    }
    conv(dec->out_conv_w, 1, d->block_out[QWEN_SD_BLOCKS - 1], K);
}

// Gives back what the record owns and clears it; borrowed tensors stay with the reader. It copes
// with a half-filled record, since unset pointers are null, and the load uses it for its own
// cleanup.
void qwen_speech_decoder_free(qwen_speech_decoder* dec) {
    if (dec == nullptr) return;
    // The int8 weight cache is keyed by weight addresses, which this release gives back.
    if (dec->loaded) qwen_sd_int8_cache_reset();
    // Panels were registered from weight addresses that include the repacked arrays, so they go
    // before those arrays are freed.
    sd_panel_release(dec);
    for (float*& book : dec->codebooks) free(book);
    for (int i = 0; i < QWEN_SD_STAGES + QWEN_SD_BLOCKS; ++i) {
        // The shared table must forget a pack before its memory is returned. Otherwise a later
        // decoder whose weights land on the same address could be handed freed memory. Null is
        // skipped here because unused table slots also hold a null pack.
        if (dec->convt_stack[i] != nullptr) {
            for (qwen_sd_convt_pack& e : qwen_sd_convt_pack_table)
                if (e.pack == dec->convt_stack[i]) e.weight = nullptr, e.pack = nullptr;
        }
        free(dec->convt_stack[i]);
        // This is the one place that frees the repacked weights. The stages' and blocks' convt_w
        // point to the same arrays and must not be freed as well.
        free(dec->convt_repacked[i]);
    }
    for (qwen_sd_upsample_stage& s : dec->upsample) {
        free(s.pw1_q);
        free(s.pw2_q);
    }
    // Has to run before dec->layers is freed and before the record is cleared, because it walks
    // the layers and takes their count from the dimensions.
    qwen_sd_bf16_preup_free(dec, dec->dims.layers);
    free(dec->layers);
    free(dec->rope_cos);
    free(dec->rope_sin);
    // Leaves every pointer null and `loaded` at 0, which makes the record ready for another load.
    memset(dec, 0, sizeof(*dec));
}

// Returns 0 with the record ready, or -1 with the reason in `err` when a buffer is given. A
// failure after the dimension check releases everything built so far. Absent tensors do not fail
// the load, so users of the record must expect null weights. `st` has to outlive the decoder
// because many weights point into its data.
int qwen_speech_decoder_load_dims(qwen_speech_decoder* dec, const tovin_st* st, const qwen_sd_dims* dims, int quiet,
                                  char* err, int err_size) {
    // Emptied up front so that success leaves an empty string and the error print further down can
    // test the first character.
    if (err != nullptr && err_size > 0) err[0] = '\0';
    if (dec == nullptr || st == nullptr || dims == nullptr) {
        sd_err(err, err_size, "no decoder record, reader or dimensions");
        return -1;
    }
    // Overwrites the record without freeing anything, so a decoder that is already loaded has to
    // be released before it is loaded again. Clearing first also means a rejected set of
    // dimensions leaves an empty record.
    memset(dec, 0, sizeof(*dec));
    if (qwen_sd_dims_check(dims, err, err_size) != 0) return -1;
    const qwen_sd_dims* d = dims;
    dec->dims = *dims;
    dec->source = st;
    if (!quiet) fprintf(stderr, "Loading Speech Decoder weights...\n");

    Loader ld{st, err, err_size, 0};
    char name[256];

    // Codebooks: entry = EMA sum / max(usage, 1e-5).
    dec->codebooks[0] = dequantize_codebook(ld, "decoder.quantizer.rvq_first.vq.layers.0._codebook.embedding_sum",
                                            "decoder.quantizer.rvq_first.vq.layers.0._codebook.cluster_usage", d);
    // The first codebook has its own quantiser and the rest are numbered from 0 in theirs, hence k
    // - 1: codebook 1 reads rvq_rest layer 0.
    for (int k = 1; k < QWEN_SD_CODEBOOKS && !ld.failed; ++k) {
        char usage[256];
        snprintf(name, sizeof(name), "decoder.quantizer.rvq_rest.vq.layers.%d._codebook.embedding_sum", k - 1);
        snprintf(usage, sizeof(usage), "decoder.quantizer.rvq_rest.vq.layers.%d._codebook.cluster_usage", k - 1);
        dec->codebooks[k] = dequantize_codebook(ld, name, usage, d);
    }

    // Q is the width of all heads together and need not equal the hidden width H. With 16 heads, a
    // head size of 64 gives 1024 against a hidden width of 512.
    const int H = d->hidden, Q = d->heads * d->head_dim, C = d->latent_dim;
    dec->rvq_first_proj = ld.get("decoder.quantizer.rvq_first.output_proj.weight", 2, d->quant_dim, d->codebook_dim);
    dec->rvq_rest_proj = ld.get("decoder.quantizer.rvq_rest.output_proj.weight", 2, d->quant_dim, d->codebook_dim);
    dec->pre_conv_w = ld.get("decoder.pre_conv.conv.weight", 3, C, d->quant_dim, 3);
    dec->pre_conv_b = ld.get("decoder.pre_conv.conv.bias", 1, C);
    dec->in_proj_w = ld.get("decoder.pre_transformer.input_proj.weight", 2, H, C);
    dec->in_proj_b = ld.get("decoder.pre_transformer.input_proj.bias", 1, H);
    dec->norm_w = ld.get("decoder.pre_transformer.norm.weight", 1, H);
    dec->out_proj_w = ld.get("decoder.pre_transformer.output_proj.weight", 2, C, H);
    dec->out_proj_b = ld.get("decoder.pre_transformer.output_proj.bias", 1, C);

    if (!ld.failed && d->layers > 0) {
        // Zeroed memory matters here: if a later lookup fails, the release walks all layers and
        // must find null in those not filled yet.
        dec->layers = (qwen_sd_layer*)calloc((size_t)d->layers, sizeof(qwen_sd_layer));
        if (dec->layers == nullptr) ld.fail("out of memory for the pre-transformer layers");
    }
    for (int l = 0; l < d->layers && !ld.failed; ++l) {
        qwen_sd_layer* L = &dec->layers[l];
        // Builds the full tensor name in the shared `name` buffer, which each lookup overwrites.
        // Rank 1 tensors pass 0 as the second extent, and it is not compared.
        auto layer = [&](const char* suffix, int rank, int64_t a, int64_t b) {
            snprintf(name, sizeof(name), "decoder.pre_transformer.layers.%d.%s", l, suffix);
            return ld.get(name, rank, a, b);
        };
        L->input_norm = layer("input_layernorm.weight", 1, H, 0);
        L->wq = layer("self_attn.q_proj.weight", 2, Q, H);
        L->wk = layer("self_attn.k_proj.weight", 2, Q, H);
        L->wv = layer("self_attn.v_proj.weight", 2, Q, H);
        L->wo = layer("self_attn.o_proj.weight", 2, H, Q);
        L->attn_scale = layer("self_attn_layer_scale.scale", 1, H, 0);
        L->post_norm = layer("post_attention_layernorm.weight", 1, H, 0);
        L->w_gate = layer("mlp.gate_proj.weight", 2, d->mlp_dim, H);
        L->w_up = layer("mlp.up_proj.weight", 2, d->mlp_dim, H);
        L->w_down = layer("mlp.down_proj.weight", 2, H, d->mlp_dim);
        L->mlp_scale = layer("mlp_layer_scale.scale", 1, H, 0);
    }

    // Rotary tables: angle p * theta^(-2i/head_dim), single precision.
    const int half = d->head_dim / 2;
    // Both tables are laid out as [position][pair], so one position's angles are a contiguous row
    // of `half` values.
    if (!ld.failed) {
        dec->rope_cos = aligned_floats((size_t)d->max_positions * half);
        dec->rope_sin = aligned_floats((size_t)d->max_positions * half);
        if (dec->rope_cos == nullptr || dec->rope_sin == nullptr) {
            ld.fail("out of memory for the rotary tables");
        } else {
            for (int i = 0; i < half; ++i) {
                // Computed once per pair, outside the position loop. With theta 10000, head size
                // 64 and i = 16 the exponent is -0.5 and inv_freq is 0.01, so position 100 gets an
                // angle of 1.0.
                float inv_freq = powf(d->rope_theta, -2.0f * (float)i / (float)d->head_dim);
                for (int p = 0; p < d->max_positions; ++p) {
                    float angle = (float)p * inv_freq;
                    dec->rope_cos[(size_t)p * half + i] = cosf(angle);
                    dec->rope_sin[(size_t)p * half + i] = sinf(angle);
                }
            }
        }
    }

    for (int s = 0; s < QWEN_SD_STAGES && !ld.failed; ++s) {
        qwen_sd_upsample_stage* U = &dec->upsample[s];
        auto stage = [&](const char* suffix, int rank, int64_t a, int64_t b = 0, int64_t c = 0) {
            snprintf(name, sizeof(name), "decoder.upsample.%d.%s", s, suffix);
            return ld.get(name, rank, a, b, c);
        };
        // Kernel and stride are equal in these stages, so the contributions of neighbouring input
        // frames do not overlap. The decoder blocks further down differ in this.
        U->convt_w = stage("0.conv.weight", 3, C, C, d->upsample_stride);
        U->convt_b = stage("0.conv.bias", 1, C);
        // The middle extent of 1 marks a depthwise convolution: each channel is filtered by its
        // own taps and channels do not mix until the pointwise layers.
        U->dw_w = stage("1.dwconv.conv.weight", 3, C, 1, QWEN_SD_CONV_KERNEL);
        U->dw_b = stage("1.dwconv.conv.bias", 1, C);
        U->norm_w = stage("1.norm.weight", 1, C);
        U->norm_b = stage("1.norm.bias", 1, C);
        U->pw1_w = stage("1.pwconv1.weight", 2, d->cnext_hidden, C);
        U->pw1_b = stage("1.pwconv1.bias", 1, d->cnext_hidden);
        U->pw2_w = stage("1.pwconv2.weight", 2, C, d->cnext_hidden);
        U->pw2_b = stage("1.pwconv2.bias", 1, C);
        U->gamma = stage("1.gamma", 1, C);
        U->channels = C;
        U->hidden = d->cnext_hidden;
    }

    dec->init_conv_w = ld.get("decoder.decoder.0.conv.weight", 3, d->decoder_dim, C, QWEN_SD_CONV_KERNEL);
    dec->init_conv_b = ld.get("decoder.decoder.0.conv.bias", 1, d->decoder_dim);
    static const int kDilations[QWEN_SD_UNITS] = {1, 3, 9};
    for (int b = 0; b < QWEN_SD_BLOCKS && !ld.failed; ++b) {
        qwen_sd_decoder_block* B = &dec->blocks[b];
        B->in_ch = qwen_sd_block_in(d, b);
        B->out_ch = d->block_out[b];
        B->stride = d->block_stride[b];
        // Twice the stride, so each output sample away from the edges gets contributions from two
        // neighbouring input frames. Stride 8 gives 16 taps.
        B->kernel = 2 * B->stride;
        auto blk = [&](const char* suffix, int rank, int64_t a, int64_t x = 0, int64_t y = 0) {
            // Index 0 in this sequence is the initial convolution, so block b is stored under b +
            // 1. The names used after the blocks, 5 and 6, therefore hold only for four blocks.
            snprintf(name, sizeof(name), "decoder.decoder.%d.block.%s", b + 1, suffix);
            return ld.get(name, rank, a, x, y);
        };
        B->snake_alpha = blk("0.alpha", 1, B->in_ch);
        B->snake_beta = blk("0.beta", 1, B->in_ch);
        B->convt_w = blk("1.conv.weight", 3, B->in_ch, B->out_ch, B->kernel);
        B->convt_b = blk("1.conv.bias", 1, B->out_ch);
        for (int u = 0; u < QWEN_SD_UNITS; ++u) {
            qwen_sd_residual_unit* R = &B->units[u];
            char part[64];
            // Inside a block, 0 is the snake and 1 the transposed convolution, so unit u is stored
            // under u + 2: unit 0 of block 0 is "decoder.decoder.1.block.2". The text goes through
            // `part` because blk writes into `name`, and formatting a buffer into itself is
            // undefined.
            auto unit = [&](const char* suffix, int rank, int64_t a, int64_t x = 0, int64_t y = 0) {
                snprintf(part, sizeof(part), "%d.%s", u + 2, suffix);
                return blk(part, rank, a, x, y);
            };
            R->dilation = kDilations[u];
            R->act1_alpha = unit("act1.alpha", 1, B->out_ch);
            R->act1_beta = unit("act1.beta", 1, B->out_ch);
            R->conv1_w = unit("conv1.conv.weight", 3, B->out_ch, B->out_ch, QWEN_SD_CONV_KERNEL);
            R->conv1_b = unit("conv1.conv.bias", 1, B->out_ch);
            R->act2_alpha = unit("act2.alpha", 1, B->out_ch);
            R->act2_beta = unit("act2.beta", 1, B->out_ch);
            R->conv2_w = unit("conv2.conv.weight", 3, B->out_ch, B->out_ch, 1);
            R->conv2_b = unit("conv2.conv.bias", 1, B->out_ch);
        }
    }
    const int last = d->block_out[QWEN_SD_BLOCKS - 1];
    dec->final_snake_alpha = ld.get("decoder.decoder.5.alpha", 1, last);
    dec->final_snake_beta = ld.get("decoder.decoder.5.beta", 1, last);
    dec->out_conv_w = ld.get("decoder.decoder.6.conv.weight", 3, 1, last, QWEN_SD_CONV_KERNEL);
    dec->out_conv_b = ld.get("decoder.decoder.6.conv.bias", 1, 1);

    // One test covers all the lookups and allocations above, since `failed` stays set. It must
    // come before the weights are read or repacked below.
    if (ld.failed) {
        fprintf(stderr, "Error: speech decoder: %s\n", err != nullptr && err[0] ? err : "load failed");
        qwen_speech_decoder_free(dec);
        return -1;
    }

    if (dec->pre_conv_w != nullptr && dec->pre_conv_b != nullptr) {
        const float* w = dec->pre_conv_w;
        const float* b = dec->pre_conv_b;
        // The first five weights and three biases; the tensor shapes checked above hold at least
        // that many in every usable configuration (latent >= 1, quantiser >= 1, kernel 3).
        size_t nw = (size_t)C * d->quant_dim * 3, nb = (size_t)C;
        // The counts guard the smallest shapes: one latent channel and a quantiser width of 1 give
        // 3 weights and 1 bias, and the values that do not exist print as 0.
        fprintf(stderr, "  [LOAD] pre_conv_w[:5]: [%.6f, %.6f, %.6f, %.6f, %.6f] bias[:3]: [%.6f, %.6f, %.6f]\n",
                (double)w[0], (double)(nw > 1 ? w[1] : 0.f), (double)(nw > 2 ? w[2] : 0.f),
                (double)(nw > 3 ? w[3] : 0.f), (double)(nw > 4 ? w[4] : 0.f), (double)b[0],
                (double)(nb > 1 ? b[1] : 0.f), (double)(nb > 2 ? b[2] : 0.f));
    } else if (dec->pre_conv_w == nullptr) {
        fprintf(stderr, "  [LOAD] pre_conv_weight is NULL!\n");
    } else {
        fprintf(stderr, "  [LOAD] pre_conv_bias is NULL!\n");
    }

    // Transposed convolutions repacked once so that every tap is a plain in x out matrix.
    const int stack = qwen_sd_convt_stack_active();
    size_t repacked_bytes = 0;
    // One index runs over the upsampling stages and then the decoder blocks, so i = QWEN_SD_STAGES
    // is block 0. convt_repacked and convt_stack use the same numbering.
    for (int i = 0; i < QWEN_SD_STAGES + QWEN_SD_BLOCKS; ++i) {
        const bool is_stage = i < QWEN_SD_STAGES;
        const float* w = is_stage ? dec->upsample[i].convt_w : dec->blocks[i - QWEN_SD_STAGES].convt_w;
        if (w == nullptr) continue;
        int in_ch = is_stage ? C : dec->blocks[i - QWEN_SD_STAGES].in_ch;
        int out_ch = is_stage ? C : dec->blocks[i - QWEN_SD_STAGES].out_ch;
        int kernel = is_stage ? d->upsample_stride : dec->blocks[i - QWEN_SD_STAGES].kernel;
        float* r = repack_convt(w, in_ch, out_ch, kernel);
        if (r == nullptr) {
            if (is_stage)
                fprintf(stderr, "Error: out of memory packing ConvNeXt %d\n", i);
            else
                fprintf(stderr, "Error: out of memory packing upsample %d\n", i - QWEN_SD_STAGES);
            sd_err(err, err_size, "out of memory packing a transposed convolution");
            qwen_speech_decoder_free(dec);
            return -1;
        }
        // Stored in the record at once, so that a failure on a later convolution still lets the
        // release free this one.
        dec->convt_repacked[i] = r;
        repacked_bytes += (size_t)kernel * in_ch * out_ch * sizeof(float);
        // From here on convt_w means the owned [k][in][out] copy and no longer the reader's
        // tensor. Code that uses it must index by that layout.
        if (is_stage)
            dec->upsample[i].convt_w = r;
        else
            dec->blocks[i - QWEN_SD_STAGES].convt_w = r;
        if (stack) {
            // The stacked layout belongs to the kernels; the buffer is the weight's size. Without a
            // free table slot the pack is skipped like a failed allocation.
            float* pack = aligned_floats((size_t)kernel * in_ch * out_ch);
            // A null weight marks a free slot. The table has one slot per transposed convolution
            // of a single decoder, so a second decoder loaded beside a fully stacked one finds
            // none and runs without packs.
            qwen_sd_convt_pack* slot = nullptr;
            for (qwen_sd_convt_pack& e : qwen_sd_convt_pack_table)
                if (e.weight == nullptr) {
                    slot = &e;
                    break;
                }
            // Both are needed: a pack outside the table could not be found by weight address. The
            // key is the repacked array `r`, the same pointer that convt_w now holds.
            if (pack != nullptr && slot != nullptr) {
                qwen_convt_pack_stack(pack, r, in_ch, out_ch, kernel);
                dec->convt_stack[i] = pack;
                slot->weight = r;
                slot->pack = pack;
                // Ownership has passed to the record. Clearing the local turns the free below into
                // a no-op, so it releases only a buffer that found no slot.
                pack = nullptr;
            }
            free(pack);
        }
    }
    // Runs after the repacking loop because the panels of the transposed convolutions are built
    // with strides for the tap-major layout.
    register_panels(dec);
    if (!quiet) {
        // Counts decimal megabytes: a production stage holds 2 * 1024 * 1024 floats, or 8388608
        // bytes, and adds 8.4 MB.
        fprintf(stderr, "  ConvTranspose weights: repacked once (%.1f MB, shared after fork)\n",
                (double)repacked_bytes * 1e-6);
        fprintf(stderr, "  Codebooks: 16/16 (dequantized from EMA)\n");
        fprintf(stderr, "  Pre-transformer: %d layers, input_proj=%s\n", d->layers, ok_or_missing(dec->in_proj_w));
        fprintf(stderr, "  ConvNeXt upsample: %s\n",
                (dec->upsample[0].convt_w != nullptr && dec->upsample[1].convt_w != nullptr) ? "ok" : "MISSING");
        fprintf(stderr, "  Conv decoder: initial=%s, final=%s\n", ok_or_missing(dec->init_conv_w),
                ok_or_missing(dec->out_conv_w));
        fprintf(stderr, "  Upsample blocks: [%s %s %s %s]\n", ok_or_missing(dec->blocks[0].convt_w),
                ok_or_missing(dec->blocks[1].convt_w), ok_or_missing(dec->blocks[2].convt_w),
                ok_or_missing(dec->blocks[3].convt_w));
        fprintf(stderr, "  Final snake: %s\n", ok_or_missing(dec->final_snake_alpha));
    }
    // Set last, so the flag stands only for a complete load. The release resets the int8 weight
    // cache only when it is set.
    dec->loaded = 1;
    return 0;
}

// Loads the context's decoder with the production widths, taking only the layer count, head size,
// rotary base, norm epsilon and codebook size from the context. Returns 0 or -1.
int qwen_speech_decoder_load(qwen_tts_ctx* ctx, const tovin_st* speech_tokenizer) {
    if (ctx == nullptr) return -1;
    int layers = ctx->dec_num_hidden_layers;
    // Tested here as well as in the dimension check, because that check writes only to `err`,
    // while this gives the count and the limit on stderr.
    if (layers > QWEN_SD_MAX_LAYERS || layers < 0) {
        fprintf(stderr, "Error: speech decoder: %d pre-transformer layers (at most %d are supported)\n", layers,
                QWEN_SD_MAX_LAYERS);
        return -1;
    }
    qwen_sd_dims dims = qwen_sd_dims_production(layers, ctx->dec_head_dim, ctx->dec_rope_theta,
                                                ctx->dec_rms_norm_eps, ctx->codebook_size);
    char err[256];
    return qwen_speech_decoder_load_dims(&ctx->speech_decoder, speech_tokenizer, &dims, ctx->quiet, err,
                                         (int)sizeof(err));
}

}  // extern "C"

// Engine context of the speech synthesis engine: the model folder's configuration, the generation
// settings and the lookup tables around them. Weights, caches and the generation state are added
// to the context by the loaders that own them.
#pragma once

#include <stdint.h>

#include "tts-service/codec/speaker_encoder.h"
#include "tts-service/codec/speech_decoder.h"

extern "C" {

struct tovin_st;
struct talker_layer;

// Capacity of the per-layer weight arrays of the Talker and the Code Predictor. A configuration
// asking for more layers is refused at load instead of overflowing them.
#define QWEN_MAX_TALKER_LAYERS 64
#define QWEN_MAX_CP_LAYERS 16

typedef struct qwen_tts_ctx {
    /* configuration */
    char model_dir[512];
    int32_t text_hidden_size, hidden_size, num_hidden_layers, num_attention_heads, num_key_value_heads, head_dim,
        intermediate_size, codec_vocab_size, codebook_size;
    float rms_norm_eps, rope_theta;
    int32_t cp_hidden_size, cp_num_hidden_layers, cp_num_attention_heads, cp_num_key_value_heads, cp_head_dim,
        cp_intermediate_size;
    int32_t dec_hidden_size, dec_num_hidden_layers, dec_latent_dim, dec_codebook_dim, dec_decoder_dim,
        dec_num_attention_heads, dec_head_dim, dec_intermediate_size, dec_num_quantizers, dec_sliding_window;
    float dec_rope_theta, dec_rms_norm_eps;
    /* load options */
    int32_t quiet, trace, use_int8, use_int4;
    /* generation settings */
    float temperature;
    int32_t top_k;
    float top_p, repetition_penalty;
    int32_t max_new_frames, greedy_frames, eos_strategy, eos_suppress_frames;
    float eos_frames_per_token, eos_ramp_factor;
    int32_t eos_v2_offset;
    float eos_slope, eos_cap;
    int32_t eos_topk, speaker_id, language_id;
    /* speaker table */
    char** speaker_names;
    int32_t* speaker_slots;
    int32_t speaker_count;
    /* model kind */
    int32_t voice_design, is_base, speaker_enc_dim;
    float ref_max_seconds;
    /* request plumbing */
    int32_t streaming, decoder_chunk_frames;
    int (*audio_callback)(const float* samples, int count, void* user);
    void* audio_user;
    int (*cancel_callback)(void* user);
    void* cancel_user;
    uint32_t seed;
    /* Process-wide serial number of this load, never reused: caches that outlive a context (the
       prompt prefix cache) key their entries by it, so a model reloaded at the same address never
       meets another load's keys and values. */
    uint64_t load_generation;
    /* Set on a worker copy (qwen_tts_clone_for_worker) to the context whose weights it borrows;
       null on a loaded context. */
    const struct qwen_tts_ctx* clone_of;
    /* text-embedding cache */
    int32_t* emb_cache_keys;
    float* emb_cache_rows;
    uint32_t* emb_cache_stamps;
    int32_t emb_cache_capacity, emb_cache_used;
    uint32_t emb_cache_clock;
    /* ---- Talker (qwen_tts_talker.h): tensor sets, weights, decode state, prefill buffers and the
       key of the prompt prefix cache. Everything here except the tensor sets and the borrowed bf16
       pointers is owned and freed by qwen_talker_free. ---- */
    struct tovin_st* model_st;           // tensors of the model folder (opened by the engine load)
    struct tovin_st* codec_st;           // tensors of "speech_tokenizer" (opened by the engine load)
    const uint16_t* text_embedding;      // text vocabulary x text_hidden_size, bf16
    int32_t text_vocab_size;             // rows of text_embedding
    const uint16_t* text_fc1_weight;     // text_hidden_size x text_hidden_size, bf16 (optional)
    float* text_fc1_bias;                // text_hidden_size (optional)
    const uint16_t* text_fc2_weight;     // hidden_size x text_hidden_size, bf16 (optional)
    float* text_fc2_bias;                // hidden_size (optional)
    const uint16_t* codec_head;          // codec_vocab_size x hidden_size, bf16
    const uint16_t* codec_embedding;     // codec_vocab_size x hidden_size, bf16
    float* talker_norm;                  // hidden_size
    struct talker_layer* layers;         // num_hidden_layers records
    uint16_t* k_cache;                   // layers x kv_capacity x kv_dim, bf16
    uint16_t* v_cache;
    int32_t kv_capacity, kv_len;
    float *tk_x, *tk_x_norm, *tk_q, *tk_k, *tk_v, *tk_attn, *tk_proj, *tk_gate_up, *tk_scratch;
    float *rope_inv_freq, *rope_cos, *rope_sin;  // head_dim/2; rope_positions x head_dim/2 each
    int32_t rope_positions;
    float *pf_x, *pf_x_norm, *pf_q, *pf_k, *pf_v, *pf_attn, *pf_gate_up, *pf_proj;
    int32_t pf_capacity;
    float* pf_weights[6];  // one layer's q, k, v, o, gate_up and down weights as f32 (sliced prefill, f32 mode)
    int32_t pfx_len, pfx_speaker, pfx_language, pfx_reserved;
    uint64_t pfx_hash;
    /* speech decoder: its weights (borrowing from the speech tokenizer reader, which must outlive
       them) and the stream of the utterance being decoded */
    qwen_speech_decoder speech_decoder;
    qwen_sd_stream sd_stream;
    /* Speaker encoder of voice cloning ("base" models): set enc_dim from speaker_enc_dim,
       then qwen_speaker_encoder_load; release with qwen_speaker_encoder_free. */
    qwen_speaker_encoder speaker_encoder;
    /* ---- Code Predictor (qwen_tts_code_predictor.h), generation loop (qwen_tts_generate.h) and
       model load (qwen_tts_load.h): predictor weights and scratch, the voice, prompt and frame
       state, the text side and the speech decoder and speaker encoder handles. Owned blocks are
       freed by qwen_tts_unload. ---- */
    struct cp_layer* cp_layers;                 // cp_num_hidden_layers records
    float* cp_norm;                             // cp_hidden_size
    const uint16_t* cp_codec_embedding[15];     // codebook_size x cp_mtp_in, bf16 (borrowed)
    const uint16_t* cp_lm_head[15];             // codebook_size x cp_hidden_size, bf16 (borrowed)
    int8_t* cp_lm_head_i8[15];
    float* cp_lm_head_i8_scale[15];
    struct q4_0_block* cp_lm_head_q4[15];
    struct q4_0x8_block* cp_lm_head_q4x8[15];   // grouped copies of the Q4_0 heads
    int32_t cp_mtp_in;                          // input width of the predictor's input projection
    const uint16_t* cp_mtp_weight;              // cp_hidden_size x hidden_size, bf16 (borrowed; null when equal)
    float* cp_mtp_bias;
    int8_t* cp_mtp_i8;
    float* cp_mtp_i8_scale;
    uint16_t *cp_k_cache, *cp_v_cache;          // layers x 64 rows x kv width, bf16
    float *cp_x, *cp_q, *cp_k, *cp_v, *cp_attn, *cp_gate_up, *cp_x_norm, *cp_scratch, *cp_down;
    float *cp_rope_cos, *cp_rope_sin;           // 64 x cp_head_dim/2
    const int32_t* forced_codes;                // 15 residual codes forced into the predictor (replay only)
    float cp_q2_down_mix;                       // down-projection blend weight, 0 = off
    int32_t cp_q2_down_ready;
    /* voice and request text */
    char* instruct;
    int32_t voice_set, xvector_only;
    float* speaker_embedding;                   // hidden_size floats: the x-vector
    char *ref_audio_path, *ref_text, *emotion_ref_path, *emotion_ref_text;
    int32_t* ref_codes;                         // ref_frame_count x 16
    int32_t ref_frame_count, icl_frame_cap, graft;
    void** tracked_overrides;
    int32_t tracked_count, tracked_capacity;
    /* prompt and frame state of the current generation */
    int32_t stream_layout, prompt_len;
    float* trailing_rows;
    int32_t trailing_count, trailing_used;
    float *embed_row, *embed_hidden;            // text_hidden_size each
    float* logits;                              // codec_vocab_size
    int32_t* frame_codes;                       // 16 per frame
    int32_t frame_count;
    int32_t* code0_history;
    int32_t code0_count;
    float* last_prompt_rows;
    int32_t last_prompt_count;
    /* text side */
    struct qwen_tokenizer* tokenizer;
    float *tts_pad_embed, *tts_bos_embed, *tts_eos_embed;  // hidden_size each
    /* Reduced generation for batched running: with prefill_only set, qwen_tts_generate stops after
       the Talker prefill and leaves the prompt in the cache (kv_len = prompt_len), the residual
       stream of the last prompt row in tk_x, the text-token count in prefill_text_tokens and the
       trailing text rows in trailing_rows/trailing_count, which the caller takes over (and clears). */
    int32_t prefill_only;
    int32_t prefill_text_tokens;
    /* With prefill_only and embeddings_only both set, qwen_tts_generate stops before the prefill
       and leaves the prompt's embedding rows (prompt_row_count rows of hidden_size floats) in
       prompt_rows, owned by the context until a caller takes them over (and clears the fields). */
    int32_t embeddings_only;
    float* prompt_rows;
    int32_t prompt_row_count;
} qwen_tts_ctx;

// Step one of a load: a zero-filled context with the defaults and the options; null when the
// path does not fit or memory is short.
qwen_tts_ctx* qwen_tts_ctx_create(const char* model_dir, int quiet, int use_int8, int use_int4);
// The generation the next context will get (tests).
uint64_t qwen_tts_next_load_generation(void);
// Reads "config.json" (and the speech tokenizer's configuration); 0 or -1.
int load_config(qwen_tts_ctx* ctx);
// Model kind and speaker table from "config.json" (base model, speaker encoder width, table).
int qwen_tts_read_model_facts(qwen_tts_ctx* ctx);
// Checks that the configured shapes fit the engine: 0, or -1 with an "Error: " line on stderr and
// the reason in `err` when given.
int qwen_tts_validate_config(const qwen_tts_ctx* ctx, char* err, int err_size);
// Releases what this module owns and the context itself; null is accepted.
void qwen_tts_ctx_free(qwen_tts_ctx* ctx);

void parse_spk_id_table(qwen_tts_ctx* ctx, const char* json);
char* read_file(const char* path, long* length);
int json_get_int(const char* text, const char* key, int def);
float json_get_float(const char* text, const char* key, float def);
int emb_cache_init(qwen_tts_ctx* ctx);

void qwen_tts_set_audio_callback(qwen_tts_ctx* ctx, int (*cb)(const float*, int, void*), void* user);
int qwen_tts_set_language(qwen_tts_ctx* ctx, const char* name);
int qwen_tts_language_id(const char* name);
int qwen_tts_speaker_id(const char* name);
void qwen_tts_set_speaker(qwen_tts_ctx* ctx, int id);
int qwen_tts_resolve_speaker(const qwen_tts_ctx* ctx, const char* name);
const char* qwen_tts_eos_strategy_name(int strategy);
int qwen_tts_eos_strategy_parse(const char* text);
double time_ms(void);
// Monotonic milliseconds (seconds x 1000 + nanoseconds / 10^6).
double qwen_mono_ms(void);

}  // extern "C"

// Byte-level BPE tokenizer of the speech model: "vocab.json" and "merges.txt" from the model
// folder, fixed character-class pre-tokenisation, rank-ordered merges, and the bracketed
// paralinguistic tags ("[laugh]" ...) emitted as their own ids. A loaded tokenizer is read-only
// and may be used from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// One hash-table slot: an empty slot has a null key.
typedef struct qwen_tok_entry {
    char* key;        // owned, NUL-terminated
    int32_t key_len;
    int32_t value;
} qwen_tok_entry;

typedef struct qwen_tokenizer {
    qwen_tok_entry* vocab;       // token text -> id
    uint32_t vocab_capacity;
    int32_t vocab_used;
    qwen_tok_entry* merges;      // "left" 0xFF "right" -> rank
    int32_t merges_capacity;
    int32_t merges_used;
    const char** id_to_token;    // max_id + 1 entries pointing into vocab keys, null for gaps
    int32_t max_id;
    int32_t vocab_count;
} qwen_tokenizer;

// Reads "<dir>/vocab.json" and "<dir>/merges.txt"; null when either cannot be read.
qwen_tokenizer* qwen_tokenizer_load(const char* model_dir);
qwen_tokenizer* qwen_tokenizer_load_files(const char* vocab_path, const char* merges_path);
void qwen_tokenizer_free(qwen_tokenizer* tok);

// New array of ids (caller frees) and its count; null with count 0 for a null tokenizer or text,
// an empty text or a text without pieces.
int32_t* qwen_tokenizer_encode(const qwen_tokenizer* tok, const char* text, int* count);
// As above with the sixteen paralinguistic tags recognised; an empty text gives an empty
// (non-null) array.
int32_t* qwen_tokenizer_encode_para(const qwen_tokenizer* tok, const char* text, int* count);
int32_t* qwen_tokenizer_encode_with_special(const qwen_tokenizer* tok, const char* text, int unused_a,
                                            int unused_b, int* count);
// New NUL-terminated UTF-8 string (caller frees); length out optional.
char* qwen_tokenizer_decode(const qwen_tokenizer* tok, const int32_t* ids, int n, int* length);
int qwen_tokenizer_vocab_size(const qwen_tokenizer* tok);
int qwen_tokenizer_get_special_token(const qwen_tokenizer* tok, const char* text);

// Pre-tokenisation alone: writes up to `max` (start, length) byte pairs of the pieces of `text`
// and returns the number of pieces (which may exceed `max`).
int qwen_tokenizer_pieces(const char* text, int* starts, int* lengths, int max);

// Internal routines, exposed for tests.
void init_byte_tables(void);
int ht_set(qwen_tok_entry* table, uint32_t capacity, int32_t* used, const char* key, int key_len, int value);

}  // extern "C"

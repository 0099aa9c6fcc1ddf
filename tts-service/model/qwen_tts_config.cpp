// Engine context creation, configuration reading and validation, speaker and language tables.
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/model/qwen_tts_talker.h"

#include <atomic>

#include <ctype.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Turns a model folder's JSON into the engine context that the loaders fill. The calls build on
// one another: create a context with defaults, read "config.json" over them, check the shapes,
// then read the model kind and speaker table. Parsing is plain text search, so most functions here
// guard against a key being found in the wrong object. The context owns the speaker table and
// embedding cache, and the setters and name lookups just write or read its fields. The counter
// below is the one piece of state shared between contexts; it starts at 1, so a zeroed generation
// field matches no load.
std::atomic<uint64_t> g_load_generation{1};

// One row of a built-in name table; the ids are plain numbers that set_language and
// resolve_speaker store or return unchanged.
struct NamedId {
    const char* name;
    int id;
};

// The ids here must stay in step with the cases of qwen_tts_set_language, which switches on the
// same numbers.
const NamedId lang_table[] = {{"Chinese", 2055}, {"English", 2050},    {"Japanese", 2058}, {"Korean", 2064},
                              {"German", 2053},  {"French", 2061},     {"Russian", 2069},  {"Portuguese", 2071},
                              {"Spanish", 2054}, {"Italian", 2070}};
// Fallback voices for a name the model's own speaker table does not hold; see
// qwen_tts_resolve_speaker.
const NamedId spk_table[] = {{"serena", 3066},   {"vivian", 3065}, {"uncle_fu", 3010}, {"ryan", 3061}, {"aiden", 2861},
                             {"ono_anna", 2873}, {"sohee", 2864},  {"eric", 2875},     {"dylan", 2878}};

// Linear search that ignores ASCII case, so "RYAN" and "ryan" both give 3061. A null or unknown
// name gives -1, which is not an id in either table.
int lookup(const NamedId* table, size_t n, const char* name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < n; ++i)
        if (strcasecmp(table[i].name, name) == 0) return table[i].id;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the brace matching the one at `open`, counting braces outside string literals; -1 when
// the text ends first.
long matchingBrace(const char* s, long open) {
    // The scan must start on the "{" itself, which raises the depth to 1. In {"a":"}"} with open =
    // 0, the brace at index 6 is inside a string and is skipped, and the result is 8. The index is
    // counted from s, not from open.
    int depth = 0;
    bool inString = false;
    for (long i = open; s[i] != 0; ++i) {
        char c = s[i];
        if (inString) {
            // An escaped character is stepped over so that \" does not end the string; the test
            // for 0 keeps the scan from jumping past the terminator.
            if (c == '\\' && s[i + 1] != 0) ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') ++depth;
        else if (c == '}') {
            if (--depth == 0) return i;
        }
    }
    return -1;
}

// Copy of the brace-matched object that follows `key`; null when absent.
char* objectAfter(const char* text, const char* key) {
    char quoted[128];
    // The quotes are part of the search text, so "hidden_size" does not match inside
    // "text_hidden_size".
    snprintf(quoted, sizeof(quoted), "\"%s\"", key);
    const char* at = strstr(text, quoted);
    if (at == nullptr) return nullptr;
    const char* open = strchr(at + strlen(quoted), '{');
    if (open == nullptr) return nullptr;
    // The search starts at the brace, so end is relative to open and end + 1 is the object's
    // length, both braces included.
    long end = matchingBrace(open, 0);
    if (end < 0) return nullptr;
    char* copy = (char*)malloc((size_t)end + 2);
    if (copy == nullptr) return nullptr;
    memcpy(copy, open, (size_t)end + 1);
    copy[end + 1] = 0;
    // The caller frees the copy, which stays valid after the source text is released.
    return copy;
}

// Blanks every nested object of an object text (from its first inner "{" to the matching "}").
void blankNested(char* obj) {
    bool inString = false;
    // Starting at 1 skips the object's own opening brace; from 0 the whole text would be blanked.
    for (long i = 1; obj[i] != 0; ++i) {
        char c = obj[i];
        if (inString) {
            if (c == '\\' && obj[i + 1] != 0) ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') {
            long end = matchingBrace(obj, i);
            if (end < 0) end = (long)strlen(obj) - 1;
            // Overwriting with spaces keeps the length and all other offsets. {"a":1,"b":{"a":2}}
            // keeps its first "a", while the 7 characters of the inner object become spaces, so a
            // later search for "a" can find just the outer value.
            memset(obj + i, ' ', (size_t)(end - i + 1));
            // The loop's own increment then moves on to the character after the closing brace.
            i = end;
        }
    }
}

// Returns a pointer into text at the first character of the value, or null when the key is absent.
// The first occurrence wins, whatever object it lies in, which is why callers narrow the text with
// objectAfter or blankNested first. Nothing is allocated.
const char* valueAfterKey(const char* text, const char* key) {
    char quoted[128];
    snprintf(quoted, sizeof(quoted), "\"%s\"", key);
    const char* at = strstr(text, quoted);
    if (at == nullptr) return nullptr;
    const char* p = at + strlen(quoted);
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ':') ++p;
    return p;
}

// Optional step: when neither file can be read, or the section is absent, the dec_ fields keep
// their earlier values (zero on a new context) and load_config still succeeds. Inside a section
// that is found, each missing key gets its own default.
void readDecoderConfig(qwen_tts_ctx* ctx) {
    char path[1100];
    snprintf(path, sizeof(path), "%s/speech_tokenizer/config.json", ctx->model_dir);
    char* text = read_file(path, nullptr);
    // A model laid out flat keeps the tokenizer's file beside the caller instead.
    if (text == nullptr) text = read_file("speech_tokenizer_config.json", nullptr);
    if (text == nullptr) return;
    char* dec = objectAfter(text, "decoder_config");
    if (dec != nullptr) {
        ctx->dec_hidden_size = json_get_int(dec, "hidden_size", 512);
        ctx->dec_num_hidden_layers = json_get_int(dec, "num_hidden_layers", 8);
        ctx->dec_latent_dim = json_get_int(dec, "latent_dim", 1024);
        ctx->dec_codebook_dim = json_get_int(dec, "codebook_dim", 512);
        ctx->dec_decoder_dim = json_get_int(dec, "decoder_dim", 1536);
        ctx->dec_num_attention_heads = json_get_int(dec, "num_attention_heads", 16);
        ctx->dec_head_dim = json_get_int(dec, "head_dim", 64);
        ctx->dec_intermediate_size = json_get_int(dec, "intermediate_size", 1024);
        ctx->dec_num_quantizers = json_get_int(dec, "num_quantizers", 16);
        ctx->dec_sliding_window = json_get_int(dec, "sliding_window", 72);
        ctx->dec_rope_theta = json_get_float(dec, "rope_theta", 10000.0f);
        ctx->dec_rms_norm_eps = json_get_float(dec, "rms_norm_eps", 1e-5f);
        free(dec);
    }
    free(text);
}

// Relies on speaker_count counting just the names already stored. Clearing the fields makes a
// second call harmless and lets the parser use this both to start afresh and to back out after a
// failed allocation.
void freeSpeakers(qwen_tts_ctx* ctx) {
    for (int i = 0; i < ctx->speaker_count; ++i) free(ctx->speaker_names[i]);
    free(ctx->speaker_names);
    free(ctx->speaker_slots);
    ctx->speaker_names = nullptr;
    ctx->speaker_slots = nullptr;
    ctx->speaker_count = 0;
}

}  // namespace

extern "C" {

// Wall-clock milliseconds, which can jump when the system time is set; qwen_mono_ms suits
// measuring intervals.
double time_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec * 1000.0 + (double)tv.tv_usec / 1000.0;
}

double qwen_mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Reads a whole file into a block the caller frees, or returns null when opening, seeking,
// allocating or reading fails. An empty file gives an empty string, not null. The length is
// written on success alone.
char* read_file(const char* path, long* length) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return nullptr;
    char* buf = nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        // The extra byte holds the terminator that the string searches on the result depend on.
        buf = (char*)malloc((size_t)size + 1);
        // A short read counts as failure, so callers do not parse a truncated file.
        if (buf != nullptr && fread(buf, 1, (size_t)size, f) != (size_t)size) {
            free(buf);
            buf = nullptr;
        }
    }
    fclose(f);
    if (buf == nullptr) return nullptr;
    buf[size] = 0;
    if (length) *length = size;
    return buf;
}

// The default covers an absent key alone. A present value that is not a number, such as null,
// gives 0 through atoi, which qwen_tts_validate_config then refuses for the fields that must be
// positive.
int json_get_int(const char* text, const char* key, int def) {
    const char* p = valueAfterKey(text, key);
    return p == nullptr ? def : atoi(p);
}

float json_get_float(const char* text, const char* key, float def) {
    const char* p = valueAfterKey(text, key);
    if (p == nullptr) return def;
    // Model files always write "." as the decimal separator, whatever locale the process runs in.
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    // If the "C" locale could not be created, the process locale decides; one with a decimal comma
    // would read 2.5 as 2. The locale object is made once, on the first call that finds its key,
    // and kept for the life of the process.
    return (float)(c_numeric ? strtod_l(p, nullptr, c_numeric) : strtod(p, nullptr));
}

qwen_tts_ctx* qwen_tts_ctx_create(const char* model_dir, int quiet, int use_int8, int use_int4) {
    // model_dir holds 512 bytes, so 511 characters plus the terminator is the longest path that
    // strcpy below can take.
    if (model_dir == nullptr || strlen(model_dir) > 511) return nullptr;
    // Zero filling matters beyond the defaults: null pointers and zero counts are what let a
    // partly loaded context be freed, and cp_num_hidden_layers = 0 stands for no predictor.
    qwen_tts_ctx* ctx = (qwen_tts_ctx*)calloc(1, sizeof(qwen_tts_ctx));
    if (ctx == nullptr) return nullptr;
    strcpy(ctx->model_dir, model_dir);
    ctx->text_hidden_size = 2048;
    ctx->hidden_size = 1024;
    ctx->num_hidden_layers = 28;
    ctx->num_attention_heads = 16;
    ctx->num_key_value_heads = 8;
    ctx->head_dim = 128;
    ctx->intermediate_size = 3072;
    ctx->codec_vocab_size = 3072;
    ctx->codebook_size = 2048;
    ctx->rms_norm_eps = 1e-6f;
    ctx->rope_theta = 1000000.0f;
    ctx->quiet = quiet;
    ctx->use_int8 = use_int8;
    ctx->use_int4 = use_int4;
    ctx->temperature = 0.9f;
    ctx->top_k = 50;
    ctx->top_p = 1.0f;
    ctx->repetition_penalty = 1.05f;
    ctx->max_new_frames = 8192;
    ctx->eos_strategy = 1;
    ctx->eos_suppress_frames = 2;
    ctx->eos_frames_per_token = 3.0f;
    ctx->eos_ramp_factor = 2.0f;
    ctx->eos_v2_offset = 18;
    ctx->eos_slope = 0.5f;
    ctx->eos_cap = 10.0f;
    ctx->eos_topk = 50;
    ctx->speaker_id = 3061;
    // The same -1 that qwen_tts_set_language stores for a name it does not know.
    ctx->language_id = -1;
    ctx->decoder_chunk_frames = 10;
    // Whole seconds, so contexts created within the same second start with equal seeds unless the
    // caller sets one.
    ctx->seed = (uint32_t)time(nullptr);
    // fetch_add hands out the old value and advances in one atomic step, so contexts created on
    // different threads get different generations: 1, 2, 3 and so on.
    ctx->load_generation = g_load_generation.fetch_add(1);
    return ctx;
}

uint64_t qwen_tts_next_load_generation(void) { return g_load_generation.load(); }

// Works on two copies of the talker section: flat, with nested objects blanked, for the Talker's
// own keys, and the untouched one for the predictor section nested inside it. Returns -1 when the
// file or the talker section cannot be read or memory is short. The values are not checked here;
// that is left to qwen_tts_validate_config.
int load_config(qwen_tts_ctx* ctx) {
    char path[1100];
    snprintf(path, sizeof(path), "%s/config.json", ctx->model_dir);
    char* text = read_file(path, nullptr);
    if (text == nullptr) return -1;
    char* talker = objectAfter(text, "talker_config");
    free(text);
    if (talker == nullptr) return -1;
    char* flat = strdup(talker);
    if (flat == nullptr) {
        free(talker);
        return -1;
    }
    // The predictor section repeats names such as "hidden_size" and "head_dim". Without the
    // blanking, whichever copy came first in the file would be taken for the Talker's.
    blankNested(flat);
    ctx->text_hidden_size = json_get_int(flat, "text_hidden_size", 2048);
    ctx->hidden_size = json_get_int(flat, "hidden_size", 1024);
    ctx->num_hidden_layers = json_get_int(flat, "num_hidden_layers", 28);
    ctx->num_attention_heads = json_get_int(flat, "num_attention_heads", 16);
    ctx->num_key_value_heads = json_get_int(flat, "num_key_value_heads", 8);
    ctx->head_dim = json_get_int(flat, "head_dim", 128);
    ctx->intermediate_size = json_get_int(flat, "intermediate_size", 3072);
    ctx->codec_vocab_size = json_get_int(flat, "codec_vocab_size", 3072);
    ctx->codebook_size = json_get_int(flat, "codebook_size", 2048);
    ctx->rms_norm_eps = json_get_float(flat, "rms_norm_eps", 1e-6f);
    ctx->rope_theta = json_get_float(flat, "rope_theta", 1000000.0f);
    free(flat);
    fprintf(stderr, "[CONFIG] After talker parse: num_layers=%d\n", ctx->num_hidden_layers);

    // Searched in talker, because flat has lost this object. When the section is absent the cp_
    // fields stay at zero, and validation then skips the predictor's checks.
    const char* cpKey = strstr(talker, "\"code_predictor_config\"");
    if (cpKey != nullptr) {
        const char* open = strchr(cpKey, '{');
        const char* close = open ? strchr(open, '}') : nullptr;
        if (open != nullptr) {
            size_t len = close ? (size_t)(close - open + 1) : strlen(open);
            char* cp = (char*)malloc(len + 1);
            if (cp == nullptr) {
                free(talker);
                return -1;
            }
            memcpy(cp, open, len);
            cp[len] = 0;
            ctx->cp_hidden_size = json_get_int(cp, "hidden_size", 1024);
            ctx->cp_num_hidden_layers = json_get_int(cp, "num_hidden_layers", 5);
            fprintf(stderr, "[CONFIG] After CP parse: cp_num_layers=%d, talker num_layers=%d\n",
                    ctx->cp_num_hidden_layers, ctx->num_hidden_layers);
            ctx->cp_num_attention_heads = json_get_int(cp, "num_attention_heads", 16);
            ctx->cp_num_key_value_heads = json_get_int(cp, "num_key_value_heads", 8);
            ctx->cp_head_dim = json_get_int(cp, "head_dim", 128);
            ctx->cp_intermediate_size = json_get_int(cp, "intermediate_size", 3072);
            free(cp);
        }
    }
    free(talker);
    readDecoderConfig(ctx);
    // These two assignments come last and win over the values parsed above, so changing the keys
    // in the configuration has no effect on the sizes the engine uses.
    ctx->codec_vocab_size = 3072;
    ctx->codebook_size = 2048;
    return 0;
}

// Replaces the context's speaker table with the pairs of the first "spk_id" object. {"serena":
// 3066, "ryan": 3061} gives two entries in file order. A malformed pair ends the scan and keeps
// the entries before it, while a failed allocation leaves the table empty. The json text is not
// kept.
void parse_spk_id_table(qwen_tts_ctx* ctx, const char* json) {
    freeSpeakers(ctx);
    const char* at = strstr(json, "\"spk_id\"");
    if (at == nullptr) return;
    // 8 is the length of the key with its two quotes.
    const char* p = strchr(at + 8, '{');
    if (p == nullptr) return;
    ++p;
    int cap = 16;
    ctx->speaker_names = (char**)calloc((size_t)cap, sizeof(char*));
    ctx->speaker_slots = (int32_t*)calloc((size_t)cap, sizeof(int32_t));
    if (ctx->speaker_names == nullptr || ctx->speaker_slots == nullptr) {
        freeSpeakers(ctx);
        return;
    }
    for (;;) {
        while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ',') ++p;
        // The closing brace normally ends the loop here, as does the end of the text.
        if (*p != '"') break;
        const char* nameStart = ++p;
        const char* nameEnd = strchr(nameStart, '"');
        if (nameEnd == nullptr) break;
        p = nameEnd + 1;
        while (isBlank(*p) || *p == ':') ++p;
        // Slots are unsigned decimal numbers: anything else ends the table.
        if (!isdigit((unsigned char)*p)) break;
        long id = 0;
        while (isdigit((unsigned char)*p)) {
            // Digits stop being added once the value reaches the 32-bit limit, which keeps a
            // 64-bit long from overflowing however many follow. For 99999999999 the value stops at
            // 9999999999 and is then clamped to 2147483647.
            if (id < 0x7fffffffL) id = id * 10 + (*p - '0');
            ++p;
        }
        if (id > 0x7fffffffL) id = 0x7fffffffL;
        if (ctx->speaker_count == cap) {
            int grown = cap * 2;
            char** names = (char**)realloc(ctx->speaker_names, sizeof(char*) * (size_t)grown);
            // Stored at once, because a successful realloc has already released the old block. If
            // growing the slots then fails, freeSpeakers still frees the right pointer.
            if (names != nullptr) ctx->speaker_names = names;
            int32_t* slots = names ? (int32_t*)realloc(ctx->speaker_slots, sizeof(int32_t) * (size_t)grown) : nullptr;
            if (names == nullptr || slots == nullptr) {
                freeSpeakers(ctx);
                return;
            }
            ctx->speaker_slots = slots;
            cap = grown;
        }
        // A copy is needed because the name has no terminator of its own in the text, and the
        // caller frees that text.
        char* name = strndup(nameStart, (size_t)(nameEnd - nameStart));
        if (name == nullptr) {
            freeSpeakers(ctx);
            return;
        }
        ctx->speaker_names[ctx->speaker_count] = name;
        ctx->speaker_slots[ctx->speaker_count] = (int32_t)id;
        // Raised after both arrays are filled, so freeSpeakers and the lookups do not meet a
        // half-written entry.
        ctx->speaker_count++;
    }
}

// Returns -1 when the file cannot be read or memory is short; absent keys are no error and leave
// their fields as they were. The model type has to be settled before the speaker table, whose
// handling depends on is_base.
int qwen_tts_read_model_facts(qwen_tts_ctx* ctx) {
    char path[1100];
    snprintf(path, sizeof(path), "%s/config.json", ctx->model_dir);
    char* text = read_file(path, nullptr);
    if (text == nullptr) return -1;
    const char* type = strstr(text, "\"tts_model_type\"");
    if (type != nullptr) {
        // 16 is the length of the quoted key, so the next quote found opens the value. Four
        // characters are compared, which means any type beginning with "base" counts.
        const char* q = strchr(type + 16, '"');
        ctx->is_base = (q != nullptr && strncmp(q + 1, "base", 4) == 0) ? 1 : 0;
    }
    const char* enc = strstr(text, "\"speaker_encoder_config\"");
    if (enc != nullptr) ctx->speaker_enc_dim = json_get_int(enc, "enc_dim", 1024);
    const char* spk = strstr(text, "\"spk_id\"");
    if (spk != nullptr) {
        if (ctx->is_base) {
            parse_spk_id_table(ctx, text);
        } else {
            const char* v = valueAfterKey(text, "spk_id");
            const char* inner = v && *v == '{' ? v + 1 : nullptr;
            while (inner && isBlank(*inner)) ++inner;
            // An empty object, as in "spk_id": {}, marks a voice design model when the model is
            // not a base one; with entries it is an ordinary speaker table.
            if (inner && *inner == '}') ctx->voice_design = 1;
            else parse_spk_id_table(ctx, text);
        }
    }
    free(text);
    return 0;
}

// Keeps the first problem found: once msg is filled, the later checks do nothing. The context is
// not changed, and err is written on failure alone.
int qwen_tts_validate_config(const qwen_tts_ctx* ctx, char* err, int err_size) {
    char msg[256] = {0};
    auto positive = [&](const char* what, long v) {
        if (msg[0] == 0 && v <= 0) snprintf(msg, sizeof(msg), "%s must be positive (found %ld)", what, v);
    };
    if (ctx->num_hidden_layers < 1 || ctx->num_hidden_layers > QWEN_MAX_TALKER_LAYERS)
        snprintf(msg, sizeof(msg), "talker num_hidden_layers %d outside 1..%d", ctx->num_hidden_layers,
                 QWEN_MAX_TALKER_LAYERS);
    else if (ctx->cp_num_hidden_layers < 0 || ctx->cp_num_hidden_layers > QWEN_MAX_CP_LAYERS)
        snprintf(msg, sizeof(msg), "code predictor num_hidden_layers %d outside 1..%d", ctx->cp_num_hidden_layers,
                 QWEN_MAX_CP_LAYERS);
    positive("text_hidden_size", ctx->text_hidden_size);
    positive("hidden_size", ctx->hidden_size);
    positive("num_attention_heads", ctx->num_attention_heads);
    positive("num_key_value_heads", ctx->num_key_value_heads);
    positive("head_dim", ctx->head_dim);
    positive("intermediate_size", ctx->intermediate_size);
    // The test for an empty msg also guards the division: reaching the remainder means the
    // key/value head count was found positive. 16 heads over 8 key/value heads pass, 16 over 6 do
    // not.
    if (msg[0] == 0 && ctx->num_attention_heads % ctx->num_key_value_heads != 0)
        snprintf(msg, sizeof(msg), "num_attention_heads %d is not a multiple of num_key_value_heads %d",
                 ctx->num_attention_heads, ctx->num_key_value_heads);
    // The rotary tables hold head_dim/2 entries per position, so an odd width would leave one
    // element without a partner.
    if (msg[0] == 0 && ctx->head_dim % 2 != 0) snprintf(msg, sizeof(msg), "head_dim %d is odd", ctx->head_dim);
    // Written as a negated "greater than zero" so that NaN, which fails every comparison, is
    // refused as well.
    if (msg[0] == 0 && !(ctx->rms_norm_eps > 0.0f && isfinite(ctx->rms_norm_eps) && ctx->rope_theta > 0.0f &&
                         isfinite(ctx->rope_theta)))
        snprintf(msg, sizeof(msg), "rms_norm_eps and rope_theta must be positive");
    if (msg[0] == 0 && ctx->cp_num_hidden_layers > 0) {
        positive("code predictor hidden_size", ctx->cp_hidden_size);
        positive("code predictor num_attention_heads", ctx->cp_num_attention_heads);
        positive("code predictor num_key_value_heads", ctx->cp_num_key_value_heads);
        positive("code predictor head_dim", ctx->cp_head_dim);
        positive("code predictor intermediate_size", ctx->cp_intermediate_size);
        if (msg[0] == 0 && ctx->cp_num_attention_heads % ctx->cp_num_key_value_heads != 0)
            snprintf(msg, sizeof(msg), "code predictor heads %d not a multiple of key/value heads %d",
                     ctx->cp_num_attention_heads, ctx->cp_num_key_value_heads);
        if (msg[0] == 0 && ctx->cp_head_dim % 2 != 0)
            snprintf(msg, sizeof(msg), "code predictor head_dim %d is odd", ctx->cp_head_dim);
    }
    if (msg[0] == 0) return 0;
    fprintf(stderr, "Error: %s/config.json: %s\n", ctx->model_dir, msg);
    if (err != nullptr && err_size > 0) snprintf(err, (size_t)err_size, "%s", msg);
    return -1;
}

// hidden_size must be final before this call, since it sets the row width; with 1024 the rows take
// 8 MiB. On -1 the blocks already obtained stay in the context for qwen_tts_ctx_free. A second
// call would overwrite the pointers without freeing them.
int emb_cache_init(qwen_tts_ctx* ctx) {
    ctx->emb_cache_capacity = 2048;
    ctx->emb_cache_used = 0;
    ctx->emb_cache_clock = 0;
    size_t rowBytes = sizeof(float) * (size_t)ctx->hidden_size * 2048;
    ctx->emb_cache_keys = (int32_t*)aligned_alloc(64, sizeof(int32_t) * 2048);
    // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding up to
    // 64.
    ctx->emb_cache_rows = (float*)aligned_alloc(64, (rowBytes + 63) / 64 * 64);
    ctx->emb_cache_stamps = (uint32_t*)aligned_alloc(64, sizeof(uint32_t) * 2048);
    if (!ctx->emb_cache_keys || !ctx->emb_cache_rows || !ctx->emb_cache_stamps) return -1;
    // Starting at -1 keeps an unused slot from matching key 0. The rows stay uninitialised, so a
    // row may be read only after its key has been set.
    for (int i = 0; i < 2048; ++i) ctx->emb_cache_keys[i] = -1;
    memset(ctx->emb_cache_stamps, 0, sizeof(uint32_t) * 2048);
    return 0;
}

void qwen_tts_ctx_free(qwen_tts_ctx* ctx) {
    if (ctx == nullptr) return;
    // Must run while the context still exists, because the Talker's pointers are fields of it. The
    // predictor's and the request's blocks are not freed here; qwen_tts_unload is responsible for
    // those.
    qwen_talker_free(ctx);
    freeSpeakers(ctx);
    free(ctx->emb_cache_keys);
    free(ctx->emb_cache_rows);
    free(ctx->emb_cache_stamps);
    free(ctx);
}

void qwen_tts_set_audio_callback(qwen_tts_ctx* ctx, int (*cb)(const float*, int, void*), void* user) {
    ctx->audio_callback = cb;
    // Removing the callback also drops the user pointer, so the context does not hold on to an
    // object the caller may since have destroyed.
    ctx->audio_user = cb ? user : nullptr;
}

int qwen_tts_language_id(const char* name) {
    return lookup(lang_table, sizeof(lang_table) / sizeof(lang_table[0]), name);
}
int qwen_tts_speaker_id(const char* name) { return lookup(spk_table, sizeof(spk_table) / sizeof(spk_table[0]), name); }

// Choosing one of four languages also changes the voice: English picks ryan, Chinese serena,
// Japanese ono_anna and Korean sohee. An explicit speaker therefore has to be set after the
// language. Other languages keep the current speaker, and an unknown name stores and returns -1.
int qwen_tts_set_language(qwen_tts_ctx* ctx, const char* name) {
    int id = qwen_tts_language_id(name);
    ctx->language_id = id;
    switch (id) {
    case 2050: ctx->speaker_id = 3061; break;
    case 2055: ctx->speaker_id = 3066; break;
    case 2058: ctx->speaker_id = 2873; break;
    case 2064: ctx->speaker_id = 2864; break;
    default: break;
    }
    return id;
}

void qwen_tts_set_speaker(qwen_tts_ctx* ctx, int id) { ctx->speaker_id = id; }

// The model's own table is asked first, so its slot wins when a name is also in the built-in list.
// -1 means that neither knows the name.
int qwen_tts_resolve_speaker(const qwen_tts_ctx* ctx, const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < ctx->speaker_count; ++i)
        if (strcasecmp(ctx->speaker_names[i], name) == 0) return ctx->speaker_slots[i];
    return qwen_tts_speaker_id(name);
}

const char* qwen_tts_eos_strategy_name(int strategy) {
    // The position in this array is the strategy number, and qwen_tts_eos_strategy_parse maps each
    // of these names back to the same number.
    static const char* const names[] = {"off", "v1", "v2", "topk"};
    return (strategy >= 0 && strategy <= 3) ? names[strategy] : "?";
}

// Matching is case-sensitive, unlike the speaker and language lookups. -1 means unrecognised and
// is distinct from 0, which is a valid choice that turns the strategy off.
int qwen_tts_eos_strategy_parse(const char* text) {
    if (text == nullptr) return -1;
    if (!strcmp(text, "off") || !strcmp(text, "none")) return 0;
    if (!strcmp(text, "1") || !strcmp(text, "v1")) return 1;
    if (!strcmp(text, "2") || !strcmp(text, "v2")) return 2;
    if (!strcmp(text, "topk") || !strcmp(text, "ref")) return 3;
    return -1;
}

}  // extern "C"

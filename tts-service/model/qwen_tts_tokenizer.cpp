// Byte-level BPE tokenizer: vocabulary and merge tables, pre-tokenisation by byte classes, merges
// by rank, paralinguistic tags.
#include "tts-service/model/qwen_tts_tokenizer.h"
#include "tts-service/json_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Both tables are filled once by init_byte_tables and then only read. Encoding and decoding index
// them without a check of their own and rely on qwen_tokenizer_load_files having run the
// initialiser first.
uint32_t byte_to_unicode[256];
// 512 entries are enough because the largest character that init_byte_tables hands out is 323.
uint8_t unicode_to_byte[512];
std::atomic<int> byte_tables_ready{0};
std::mutex byte_tables_lock;

struct ParaTag {
    const char* text;
    int id;
};

// These ids are emitted as they stand, without a vocabulary lookup. Each tag ends in its only ']',
// so no tag is a prefix of another and the order of the rows does not affect matching.
const ParaTag PARA_TAGS[] = {
    {"[laugh]", 151646},    {"[sigh]", 151647},    {"[cough]", 151648},   {"[breath]", 151649},
    {"[sniff]", 151650},    {"[sneeze]", 151651},  {"[yawn]", 151652},    {"[uhm]", 151653},
    {"[cry]", 151654},      {"[surprise]", 151655}, {"[confirm]", 151656}, {"[question]", 151657},
    {"[grumble]", 151658},  {"[shh]", 151659},     {"[gasp]", 151660},    {"[groan]", 151661},
};

// Used by both ht_set and htGet, which must agree on the hash or stored keys could not be found
// again.
uint32_t fnv1a(const char* key, int len) {
    uint32_t h = 0x811c9dc5u;
    for (int i = 0; i < len; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would change the hash between platforms.
        h ^= (uint8_t)key[i];
        h *= 16777619u;
    }
    return h;
}

// Linear probing that mirrors ht_set. The result points into the table and belongs to it.
const qwen_tok_entry* htGet(const qwen_tok_entry* table, uint32_t capacity, const char* key, int len) {
    if (table == nullptr || capacity == 0) return nullptr;
    uint32_t slot = fnv1a(key, len) % capacity;
    for (uint32_t probe = 0; probe < capacity; ++probe) {
        const qwen_tok_entry& e = table[slot];
        // An empty slot proves the key is absent, because ht_set would have used that slot and
        // entries are never removed one by one.
        if (e.key == nullptr) return nullptr;
        // Keys are compared by length and bytes, so the key passed in needs no terminator.
        // bpePiece relies on this when it looks up slices of its buffer.
        if (e.key_len == len && memcmp(e.key, key, (size_t)len) == 0) return &e;
        slot = slot + 1 == capacity ? 0 : slot + 1;
    }
    return nullptr;
}

// Appends the UTF-8 encoding of a code point; returns the bytes written (at most 4).
int putUtf8(char* out, uint32_t cp) { return (int)json_utf8_encode(cp, out); }

// Reads one UTF-8 code point (lenient: the lead byte decides the length); returns its length.
int getUtf8(const unsigned char* s, int avail, uint32_t* cp) {
    unsigned char c = s[0];
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A stray continuation byte (0x80 to 0xBF) was given length 2 by the line above. It is read as
    // a single byte with its own value instead.
    if (c >= 0x80 && c < 0xC0) len = 1;
    // A sequence cut off by the end of the input is shortened to what is left. With avail of at
    // least 1 the length is at least 1, so callers that step by it make progress.
    if (len > avail) len = avail;
    uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int i = 1; i < len; ++i) v = (v << 6) | (s[i] & 0x3F);
    *cp = v;
    return len;
}

// Returns a malloc'ed buffer that the caller frees, or null on failure. An empty file gives a
// non-null buffer with size 0.
char* readWhole(const char* path, long* size_out) {
    // Binary mode keeps the byte count from ftell equal to what fread delivers, which the
    // short-read check depends on.
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "tokenizer: cannot open %s\n", path);
        return nullptr;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        fprintf(stderr, "tokenizer: cannot open %s\n", path);
        return nullptr;
    }
    char* buf = (char*)malloc((size_t)size + 1);
    if (buf == nullptr) {
        fclose(f);
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        fprintf(stderr, "tokenizer: short read on %s (%zu/%ld bytes)\n", path, got, size);
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    *size_out = size;
    return buf;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the letter starting at i (an ASCII letter or a complete multi-byte sequence), 0 when
// the byte there does not start a letter.
int letterAt(const unsigned char* s, int n, int i) {
    if (i >= n) return 0;
    unsigned char c = s[i];
    if (isAsciiLetter(c)) return 1;
    if (c >= 0xC0) {
        int len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return i + len <= n ? len : 0;
    }
    return 0;
}

// The class for everything left over: ASCII punctuation, control bytes that are not blanks, stray
// continuation bytes and truncated sequences.
bool isOther(const unsigned char* s, int n, int i) {
    return i < n && !isBlank(s[i]) && !isDigit(s[i]) && letterAt(s, n, i) == 0;
}

int letterRun(const unsigned char* s, int n, int i) {
    int j = i;
    for (int l; (l = letterAt(s, n, j)) > 0;) j += l;
    return j;
}

int otherRun(const unsigned char* s, int n, int i) {
    int j = i;
    while (isOther(s, n, j)) ++j;
    return j;
}

// Takes at most three digits, so "12345" is split into "123" and "45".
int digitRun3(const unsigned char* s, int n, int i) {
    int j = i;
    while (j < n && j - i < 3 && isDigit(s[j])) ++j;
    return j;
}

// End of the piece starting at i.
int pieceEnd(const unsigned char* s, int n, int i) {
    unsigned char c = s[i];
    if (c == '\'' && i + 1 < n) {
        unsigned char a = s[i + 1];
        // A zero stands in for the second letter at the end of the text, so the two-letter
        // suffixes below cannot match there.
        unsigned char b = i + 2 < n ? s[i + 2] : 0;
        if (a == 's' || a == 'S' || a == 't' || a == 'T' || a == 'm' || a == 'M' || a == 'd' || a == 'D') return i + 2;
        // Two-letter suffixes match only when both letters have the same case: "'re" and "'RE"
        // qualify, "'Re" does not and falls through to the later rules.
        if ((a == 'r' && b == 'e') || (a == 'R' && b == 'E') || (a == 'v' && b == 'e') || (a == 'V' && b == 'E') ||
            (a == 'l' && b == 'l') || (a == 'L' && b == 'L'))
            return i + 3;
    }
    // A single space is glued to the word, digits or symbols after it. When another blank follows,
    // the whole blank run becomes its own piece, so "a  b" gives "a", "  " and "b", the last
    // without a leading space.
    if (c == ' ' && i + 1 < n && !isBlank(s[i + 1])) {
        int j = i + 1;
        if (letterAt(s, n, j) > 0) return letterRun(s, n, j);
        if (isDigit(s[j])) return digitRun3(s, n, j);
        return otherRun(s, n, j);
    }
    if (isBlank(c)) {
        int j = i;
        while (j < n && isBlank(s[j])) ++j;
        return j;
    }
    if (letterAt(s, n, i) > 0) return letterRun(s, n, i);
    if (isDigit(c)) return digitRun3(s, n, i);
    // One symbol directly before a letter joins that word, so "(abc" is one piece, while "((abc"
    // becomes "((" and "abc".
    if (letterAt(s, n, i + 1) > 0) return letterRun(s, n, i + 1);
    // A run of symbols also takes the line breaks right after it, so "!!\n" stays one piece.
    int j = otherRun(s, n, i);
    if (j == i) j = i + 1;
    while (j < n && (s[j] == '\r' || s[j] == '\n')) ++j;
    return j;
}

// Growable id array without a destructor: the encode functions either hand ids to their caller or
// free it themselves. Once failed is set it stays set, so callers can push freely and check it at
// the end.
struct IdList {
    int32_t* ids = nullptr;
    int count = 0;
    int capacity = 0;
    bool failed = false;
    // Must be called once before the first push, because push doubles capacity and needs it to be
    // non-zero.
    bool reserve(int cap) {
        ids = (int32_t*)malloc(sizeof(int32_t) * (size_t)(cap > 0 ? cap : 1));
        capacity = cap > 0 ? cap : 1;
        failed = ids == nullptr;
        return !failed;
    }
    void push(int32_t id) {
        if (failed) return;
        if (count == capacity) {
            int32_t* grown = (int32_t*)realloc(ids, sizeof(int32_t) * (size_t)capacity * 2);
            // When realloc fails the old block is still valid and still held in ids, so the
            // caller's cleanup can free it.
            if (grown == nullptr) {
                failed = true;
                return;
            }
            ids = grown;
            capacity *= 2;
        }
        ids[count++] = id;
    }
};

// Appends the ids of one piece after byte-level BPE.
void bpePiece(const qwen_tokenizer* tok, const unsigned char* s, int len, IdList* out) {
    // Symbols as UTF-8 strings of byte_to_unicode characters, kept in one buffer with offsets.
    int cap = len * 2 + 1;
    char* buf = (char*)malloc((size_t)cap);
    int* start = (int*)malloc(sizeof(int) * (size_t)(len + 1));
    int* slen = (int*)malloc(sizeof(int) * (size_t)(len + 1));
    // Holds two neighbouring symbols plus the separator, at most 2 * len + 1 bytes.
    char* key = (char*)malloc((size_t)cap + 2);
    if (!buf || !start || !slen || !key) {
        free(buf), free(start), free(slen), free(key);
        out->failed = true;
        return;
    }
    int used = 0;
    int nsym = 0;
    for (int i = 0; i < len; ++i) {
        // Starts with one symbol per input byte. A space, for example, becomes U+0120, stored as
        // the two bytes C4 A0.
        start[nsym] = used;
        slen[nsym] = putUtf8(buf + used, byte_to_unicode[s[i]]);
        used += slen[nsym];
        ++nsym;
    }
    // Merging keeps each symbol contiguous: merged symbols are re-laid out in place because the
    // pair is adjacent in the buffer (symbols are stored in order without gaps).
    while (nsym >= 2) {
        int best = -1;
        int bestRank = 0;
        for (int k = 0; k + 1 < nsym; ++k) {
            int kl = 0;
            memcpy(key, buf + start[k], (size_t)slen[k]);
            kl += slen[k];
            // The separator must be the one load_merges puts into its keys. The byte 0xFF never
            // occurs in UTF-8, so the pairs "a" + "bc" and "ab" + "c" get different keys.
            key[kl++] = (char)0xFF;
            memcpy(key + kl, buf + start[k + 1], (size_t)slen[k + 1]);
            kl += slen[k + 1];
            const qwen_tok_entry* e = htGet(tok->merges, (uint32_t)tok->merges_capacity, key, kl);
            // The strict comparison keeps the leftmost pair when the same rule matches at several
            // places.
            if (e != nullptr && (best < 0 || e->value < bestRank)) {
                best = k;
                bestRank = e->value;
            }
        }
        if (best < 0) break;
        // The right symbol starts where the left one ends, so extending the length is the whole
        // merge and no text moves. The loop below only closes the gap in the two index arrays.
        slen[best] += slen[best + 1];
        for (int k = best + 1; k + 1 < nsym; ++k) {
            start[k] = start[k + 1];
            slen[k] = slen[k + 1];
        }
        --nsym;
    }
    for (int k = 0; k < nsym; ++k) {
        const qwen_tok_entry* e = htGet(tok->vocab, tok->vocab_capacity, buf + start[k], slen[k]);
        if (e != nullptr) {
            out->push(e->value);
            continue;
        }
        // Not in the vocabulary: fall back to the one-character tokens of its characters.
        const unsigned char* p = (const unsigned char*)buf + start[k];
        int left = slen[k];
        while (left > 0) {
            uint32_t cp;
            int l = getUtf8(p, left, &cp);
            const qwen_tok_entry* one = htGet(tok->vocab, tok->vocab_capacity, (const char*)p, l);
            // A character without its own token adds no id.
            if (one != nullptr) out->push(one->value);
            p += l;
            left -= l;
        }
    }
    free(buf), free(start), free(slen), free(key);
}

// Reads four hex digits at p; -1 when there are fewer than four or they are not all hex.
long hex4(const char* p, const char* end) {
    unsigned v = 0;
    return json_hex4(p, end, &v) == 0 ? (long)v : -1;
}

// 1 when the vocabulary was read, 0 otherwise.
int load_vocab(qwen_tokenizer* tok, const char* path) {
    long size = 0;
    char* text = readWhole(path, &size);
    if (text == nullptr) return 0;
    const char* end = text + size;
    long colons = 0;
    // Every entry has one colon, and colons inside keys only make the estimate larger. With 1000
    // colons the table gets 3000 slots, and ht_set would refuse new keys only from 2000 on.
    for (const char* p = text; p < end; ++p) colons += *p == ':';
    uint32_t cap = colons > 999 ? (uint32_t)(colons * 3) : 600000u;
    tok->vocab = (qwen_tok_entry*)calloc(cap, sizeof(qwen_tok_entry));
    char* key = (char*)malloc((size_t)size + 8);
    if (tok->vocab == nullptr || key == nullptr) {
        free(key);
        free(text);
        return 0;
    }
    tok->vocab_capacity = cap;
    // Starts below every valid id, so a vocabulary without entries leaves a size of 0 and no
    // reverse table.
    tok->max_id = -1;
    const char* p = text;
    auto skipBlanks = [&]() {
        while (p < end && isBlank((unsigned char)*p)) ++p;
    };
    skipBlanks();
    if (p >= end || *p != '{') {
        free(key);
        free(text);
        return 0;
    }
    ++p;
    for (;;) {
        skipBlanks();
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        // The closing brace ends the loop here, as does any other byte that cannot begin a key.
        if (p >= end || *p != '"') break;
        ++p;
        int kl = 0;
        while (p < end && *p != '"') {
            if (*p != '\\') {
                key[kl++] = *p++;
                continue;
            }
            ++p;
            if (p >= end) break;
            char e = *p++;
            switch (e) {
            case 'b': key[kl++] = '\b'; break;
            case 'f': key[kl++] = '\f'; break;
            case 'n': key[kl++] = '\n'; break;
            case 'r': key[kl++] = '\r'; break;
            case 't': key[kl++] = '\t'; break;
            case 'u': {
                long cp = hex4(p, end);
                if (cp < 0) {
                    p = end;
                    break;
                }
                p += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    long lo = hex4(p + 2, end);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 +
                        // 0xF400 + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        p += 6;
                    }
                }
                kl += putUtf8(key + kl, (uint32_t)cp);
                break;
            }
            default: key[kl++] = e; break;
            }
        }
        if (p < end && *p == '"') ++p;
        key[kl] = 0;
        skipBlanks();
        if (p >= end || *p != ':') break;
        ++p;
        skipBlanks();
        bool neg = false;
        if (p < end && *p == '-') {
            neg = true;
            ++p;
        }
        long id = 0;
        while (p < end && isDigit((unsigned char)*p)) id = id * 10 + (*p++ - '0');
        if (neg) id = -id;
        // The table holds three slots per entry, so a refusal is a key copy that could not be had:
        // a vocabulary with holes would tokenize wrongly, so the load fails instead.
        if (!ht_set(tok->vocab, tok->vocab_capacity, &tok->vocab_used, key, kl, (int)id)) {
            free(key);
            free(text);
            return 0;
        }
        if (id > tok->max_id) tok->max_id = (int32_t)id;
        // Counts the entries read, repeated keys included, whereas vocab_used counts distinct
        // keys.
        tok->vocab_count++;
    }
    free(key);
    free(text);
    if (tok->max_id >= 0) {
        // Built only after all entries are in, when max_id is final. The array borrows the key
        // strings from the vocab table, so it must not outlive that table. calloc leaves unused
        // ids null, which decoding tests for.
        tok->id_to_token = (const char**)calloc((size_t)tok->max_id + 1, sizeof(char*));
        if (tok->id_to_token == nullptr) return 0;
        for (uint32_t i = 0; i < tok->vocab_capacity; ++i) {
            const qwen_tok_entry& e = tok->vocab[i];
            if (e.key != nullptr && e.value >= 0 && e.value <= tok->max_id) tok->id_to_token[e.value] = e.key;
        }
    }
    fprintf(stderr, "tokenizer: loaded %d vocab entries (max_id=%d)\n", tok->vocab_count, tok->max_id);
    return 1;
}

// 1 when the merge rules were read, 0 otherwise.
int load_merges(qwen_tokenizer* tok, const char* path) {
    long size = 0;
    char* text = readWhole(path, &size);
    if (text == nullptr) return 0;
    long lines = 0;
    for (long i = 0; i < size; ++i) lines += text[i] == '\n';
    // The extra three slots cover a last line that has no line break.
    tok->merges_capacity = (int32_t)(lines * 3 + 3);
    tok->merges = (qwen_tok_entry*)calloc((size_t)tok->merges_capacity, sizeof(qwen_tok_entry));
    char* key = (char*)malloc((size_t)size + 4);
    if (tok->merges == nullptr || key == nullptr) {
        free(key);
        free(text);
        return 0;
    }
    int rank = 0;
    long pos = 0;
    while (pos < size) {
        long eol = pos;
        while (eol < size && text[eol] != '\n') ++eol;
        const char* line = text + pos;
        long len = eol - pos;
        pos = eol + 1;
        if (len == 0 || line[0] == '#') continue;
        const char* sp = (const char*)memchr(line, ' ', (size_t)len);
        // A rule needs text on both sides of the first space. Other lines are skipped.
        if (sp == nullptr || sp == line || sp == line + len - 1) continue;
        long left = sp - line;
        long right = len - left - 1;
        while (right > 0 && sp[right] == '\r') --right;
        if (right <= 0) continue;
        memcpy(key, line, (size_t)left);
        key[left] = (char)0xFF;
        memcpy(key + left + 1, sp + 1, (size_t)right);
        key[left + 1 + right] = 0;
        if (!ht_set(tok->merges, (uint32_t)tok->merges_capacity, &tok->merges_used, key, (int)(left + 1 + right),
                    rank)) {
            free(key);
            free(text);
            return 0;
        }
        // Only stored rules advance the rank, so skipped lines leave no gaps. Earlier lines get
        // lower ranks and are merged first. A repeated pair takes the rank of its last occurrence.
        ++rank;
    }
    free(key);
    free(text);
    fprintf(stderr, "tokenizer: loaded %d merge rules\n", rank);
    return 1;
}

}  // namespace

extern "C" {

// Can be called repeatedly and from several threads. The acquire load pairs with the release store
// at the end, so a thread that sees the flag set also sees both tables filled.
void init_byte_tables(void) {
    if (byte_tables_ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(byte_tables_lock);
    // A second thread may have waited on the lock while the first filled the tables. Relaxed order
    // is enough here because the mutex already orders the two.
    if (byte_tables_ready.load(std::memory_order_relaxed)) return;
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        // Printable bytes stand for themselves and the other 68 get characters from 256 up in byte
        // order. Byte 10 becomes 266 and the space, byte 32, becomes 288. No blank or control
        // character is left, so token text can be split at plain spaces in the merges file.
        bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        byte_to_unicode[b] = self ? (uint32_t)b : next++;
    }
    memset(unicode_to_byte, 0, sizeof(unicode_to_byte));
    for (int b = 0; b < 256; ++b) unicode_to_byte[byte_to_unicode[b]] = (uint8_t)b;
    byte_tables_ready.store(1, std::memory_order_release);
}

int ht_set(qwen_tok_entry* table, uint32_t capacity, int32_t* used, const char* key, int key_len, int value) {
    if (table == nullptr || capacity == 0) return 0;
    // Refuses once two thirds of the slots are used, which keeps probe chains short. The test
    // comes before the search, so at that point an update of an existing key is refused too. The
    // 64-bit products cannot overflow.
    if ((uint64_t)*used * 3 >= (uint64_t)capacity * 2) return 0;
    uint32_t slot = fnv1a(key, key_len) % capacity;
    for (uint32_t probe = 0; probe < capacity; ++probe) {
        qwen_tok_entry& e = table[slot];
        if (e.key == nullptr) {
            // The table keeps its own copy, so load_vocab and load_merges can reuse one key buffer
            // for all entries.
            char* copy = (char*)malloc((size_t)key_len + 1);
            if (copy == nullptr) return 0;
            memcpy(copy, key, (size_t)key_len);
            copy[key_len] = 0;
            e.key = copy;
            e.key_len = key_len;
            e.value = value;
            ++*used;
            return 1;
        }
        if (e.key_len == key_len && memcmp(e.key, key, (size_t)key_len) == 0) {
            // A repeated key replaces the value and leaves the used count unchanged.
            e.value = value;
            return 1;
        }
        slot = slot + 1 == capacity ? 0 : slot + 1;
    }
    return 0;
}

// Returns a complete tokenizer or null. The caller releases it with qwen_tokenizer_free.
qwen_tokenizer* qwen_tokenizer_load_files(const char* vocab_path, const char* merges_path) {
    if (vocab_path == nullptr || merges_path == nullptr) return nullptr;
    init_byte_tables();
    qwen_tokenizer* tok = (qwen_tokenizer*)calloc(1, sizeof(qwen_tokenizer));
    if (tok == nullptr) return nullptr;
    if (!load_vocab(tok, vocab_path) || !load_merges(tok, merges_path)) {
        qwen_tokenizer_free(tok);
        return nullptr;
    }
    return tok;
}

qwen_tokenizer* qwen_tokenizer_load(const char* model_dir) {
    if (model_dir == nullptr) return nullptr;
    // The 32 spare bytes hold the longer suffix, "/merges.txt" with 11 characters, and the
    // terminator.
    size_t n = strlen(model_dir) + 32;
    char* vocab = (char*)malloc(n);
    char* merges = (char*)malloc(n);
    qwen_tokenizer* tok = nullptr;
    if (vocab != nullptr && merges != nullptr) {
        snprintf(vocab, n, "%s/vocab.json", model_dir);
        snprintf(merges, n, "%s/merges.txt", model_dir);
        tok = qwen_tokenizer_load_files(vocab, merges);
    }
    free(vocab);
    free(merges);
    return tok;
}

// Also accepts a partly loaded tokenizer: tables that were not allocated are null, and empty slots
// hold null keys, which free ignores.
void qwen_tokenizer_free(qwen_tokenizer* tok) {
    if (tok == nullptr) return;
    if (tok->vocab != nullptr)
        for (uint32_t i = 0; i < tok->vocab_capacity; ++i) free(tok->vocab[i].key);
    if (tok->merges != nullptr)
        for (int32_t i = 0; i < tok->merges_capacity; ++i) free(tok->merges[i].key);
    free(tok->vocab);
    free(tok->merges);
    // Frees only the array. Its strings are the vocab keys released above.
    free(tok->id_to_token);
    free(tok);
}

int qwen_tokenizer_pieces(const char* text, int* starts, int* lengths, int max) {
    if (text == nullptr) return 0;
    const unsigned char* s = (const unsigned char*)text;
    int n = (int)strlen(text);
    int count = 0;
    for (int i = 0; i < n;) {
        int e = pieceEnd(s, n, i);
        // Pieces beyond max are still counted, so a call with max 0 and null arrays returns the
        // number to allocate for. The pieces follow one another without gaps and cover the whole
        // text.
        if (count < max) {
            if (starts) starts[count] = i;
            if (lengths) lengths[count] = e - i;
        }
        ++count;
        i = e;
    }
    return count;
}

int32_t* qwen_tokenizer_encode(const qwen_tokenizer* tok, const char* text, int* count) {
    if (count) *count = 0;
    if (tok == nullptr || text == nullptr || text[0] == 0) return nullptr;
    const unsigned char* s = (const unsigned char*)text;
    int n = (int)strlen(text);
    int pieces = qwen_tokenizer_pieces(text, nullptr, nullptr, 0);
    if (pieces == 0) return nullptr;
    IdList out;
    // Only a starting size of about four ids per piece. push grows the array when a piece needs
    // more.
    if (!out.reserve(4 * pieces + 16)) return nullptr;
    for (int i = 0; i < n && !out.failed;) {
        int e = pieceEnd(s, n, i);
        bpePiece(tok, s + i, e - i, &out);
        i = e;
    }
    if (out.failed) {
        // A list that ran out of memory is dropped as a whole, so the caller never receives a
        // shortened id array.
        free(out.ids);
        return nullptr;
    }
    if (count) *count = out.count;
    return out.ids;
}

// The two unnamed arguments have no effect.
int32_t* qwen_tokenizer_encode_with_special(const qwen_tokenizer* tok, const char* text, int, int, int* count) {
    return qwen_tokenizer_encode(tok, text, count);
}

int32_t* qwen_tokenizer_encode_para(const qwen_tokenizer* tok, const char* text, int* count) {
    if (count) *count = 0;
    if (tok == nullptr || text == nullptr) return nullptr;
    IdList out;
    // Allocated before the text is looked at, which is why an empty text still gives a non-null
    // array.
    if (!out.reserve(256)) return nullptr;
    size_t n = strlen(text);
    char* part = (char*)malloc(n + 1);
    if (part == nullptr) {
        free(out.ids);
        return nullptr;
    }
    // Encodes the plain text between two tags. The copy is needed because qwen_tokenizer_encode
    // takes a terminated string. An empty range, as between adjacent tags, adds nothing.
    auto flush = [&](size_t from, size_t to) {
        if (to <= from) return;
        memcpy(part, text + from, to - from);
        part[to - from] = 0;
        int k = 0;
        int32_t* ids = qwen_tokenizer_encode(tok, part, &k);
        for (int i = 0; i < k; ++i) out.push(ids[i]);
        free(ids);
    };
    size_t segment = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != '[') continue;
        for (const ParaTag& tag : PARA_TAGS) {
            size_t tl = strlen(tag.text);
            // The match is exact and case-sensitive, and strncmp stops at the terminator, so a tag
            // cut off by the end of the text is not read past. An unmatched '[' stays in the
            // current segment as ordinary text.
            if (strncmp(text + i, tag.text, tl) == 0) {
                flush(segment, i);
                out.push(tag.id);
                segment = i + tl;
                // The loop's ++i then lands on the first byte after the tag. In "hi[laugh]yo" the
                // tag starts at 2 and is 7 long, so segment is 9 and i is set to 8.
                i = segment - 1;
                break;
            }
        }
    }
    // Encodes what follows the last tag, or the whole text when there was none.
    flush(segment, n);
    free(part);
    if (out.failed) {
        free(out.ids);
        return nullptr;
    }
    if (count) *count = out.count;
    return out.ids;
}

char* qwen_tokenizer_decode(const qwen_tokenizer* tok, const int32_t* ids, int n, int* length) {
    if (length) *length = 0;
    if (tok == nullptr || (ids == nullptr && n > 0)) return nullptr;
    size_t total = 0;
    // Negative ids, ids above max_id and gaps are skipped. The copy loop below repeats the same
    // condition, so the two agree on the size.
    for (int i = 0; i < n; ++i)
        if (ids[i] >= 0 && ids[i] <= tok->max_id && tok->id_to_token[ids[i]] != nullptr)
            total += strlen(tok->id_to_token[ids[i]]);
    char* joined = (char*)malloc(total + 1);
    char* out = (char*)malloc(total + 1);
    if (joined == nullptr || out == nullptr) {
        free(joined);
        free(out);
        return nullptr;
    }
    size_t at = 0;
    for (int i = 0; i < n; ++i)
        if (ids[i] >= 0 && ids[i] <= tok->max_id && tok->id_to_token[ids[i]] != nullptr) {
            size_t l = strlen(tok->id_to_token[ids[i]]);
            memcpy(joined + at, tok->id_to_token[ids[i]], l);
            at += l;
        }
    size_t o = 0;
    for (size_t i = 0; i < at;) {
        uint32_t cp;
        int l = getUtf8((const unsigned char*)joined + i, (int)(at - i), &cp);
        // Turns each mapped character back into its byte: C4 A0 reads as 288, which gives a space.
        // One byte replaces one or two, so the output fits in the space measured for the input.
        // Characters from 512 up cannot come from the byte table and are copied as UTF-8.
        if (cp < 512) out[o++] = (char)unicode_to_byte[cp];
        else o += (size_t)putUtf8(out + o, cp);
        i += (size_t)l;
    }
    out[o] = 0;
    free(joined);
    if (length) *length = (int)o;
    return out;
}

// The highest id plus one, so gaps in the numbering count as well.
int qwen_tokenizer_vocab_size(const qwen_tokenizer* tok) { return tok ? tok->max_id + 1 : 0; }

int qwen_tokenizer_get_special_token(const qwen_tokenizer* tok, const char* text) {
    if (tok == nullptr || text == nullptr) return -1;
    // Looks the text up as one whole token, without splitting or byte mapping, so it must be
    // spelled exactly as in the vocabulary.
    const qwen_tok_entry* e = htGet(tok->vocab, tok->vocab_capacity, text, (int)strlen(text));
    return e ? e->value : -1;
}

}  // extern "C"

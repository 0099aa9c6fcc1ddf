/*
 * Opens safetensors models, given as one file, a list of files or a folder, and serves their
 * tensors by name. tovin_st_open sends a folder to tovin_st_open_dir, which picks the shard names,
 * and both end in tovin_st_open_shards. There each file is mapped, parse_header turns its JSON
 * into entries of one tensor table shared by the shards, and build_index then hashes the finished
 * table. Payload bytes come from the mapping or through pread on the descriptor kept open. The
 * handle owns names, metadata and mappings, so pointers given out last until tovin_st_close.
 */
#include "tts-service/tovin_st.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_text.h"
#include "tts-service/tovin_types.h"

namespace {

// Stored for a dtype name that tovin_dtype_from_name does not know. Such a tensor still loads and
// can be read as raw bytes, but its size is not checked against its shape and tovin_st_to_f32
// refuses it.
constexpr uint32_t kUnknownDtype = 0xFFFFFFFFu;
// 64 MiB. The index is read into memory whole, so this bounds the allocation; a larger index is
// ignored and the folder is opened as if it had none.
constexpr uint64_t kMaxIndexFile = 64ull << 20;

// Growable list that owns its strings. The all-zero state is a valid empty list, so it can be
// freed or pushed to without setup.
struct strlist {
    char** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// Appends a copy of s, growing the array 8, 16, 32 and so on. On failure the list keeps its
// earlier items and must still be freed by the caller.
int strlist_push(strlist* l, const char* s) {
    if (l->count == l->capacity) {
        size_t cap = l->capacity ? l->capacity * 2 : 8;
        void* p = realloc(l->items, cap * sizeof(char*));
        if (!p) return -1;
        l->items = (char**)p;
        l->capacity = cap;
    }
    char* copy = strdup(s);
    if (!copy) return -1;
    l->items[l->count++] = copy;
    return 0;
}
void strlist_free(strlist* l) {
    for (size_t i = 0; i < l->count; ++i) free(l->items[i]);
    free(l->items);
    *l = strlist{};
}

// qsort passes pointers to the elements, and the elements are themselves char*, hence the extra
// dereference. The order is by byte value, so "model-10" comes before "model-2".
int strcmp_qsort(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

// Read position in a byte range that has no terminating zero: it is either part of a mapped file
// or a raw buffer. Each read of *p therefore needs a p < end test first.
struct jcur {
    const char* p;
    const char* end;
};

void jws(jcur* c) {
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) c->p++;
}

// Reads a string at the cursor into a new heap string (null on failure; *oom set when memory ran out).
char* jstring(jcur* c, bool* oom) {
    if (c->p >= c->end || *c->p != '"') return nullptr;
    const char* s = c->p + 1;
    const char* q = s;
    // Finds the closing quote before decoding. A backslash takes the next byte with it, so an
    // escaped quote does not end the string; a backslash as the last byte moves q past end, which
    // is why the test below is >= and not ==.
    while (q < c->end && *q != '"') {
        if (*q == '\\') q++;
        q++;
    }
    if (q >= c->end) return nullptr;
    char* out = (char*)malloc((size_t)(q - s) + 1);
    if (!out) {
        if (oom) *oom = true;
        return nullptr;
    }
    size_t n = 0;
    for (const char* p = s; p < q;) {
        if (*p != '\\') {
            out[n++] = *p++;
            continue;
        }
        p++;
        char e = *p++;
        switch (e) {
            case '"':
                out[n++] = '"';
                break;
            case '\\':
                out[n++] = '\\';
                break;
            case '/':
                out[n++] = '/';
                break;
            case 'b':
                out[n++] = '\b';
                break;
            case 'f':
                out[n++] = '\f';
                break;
            case 'n':
                out[n++] = '\n';
                break;
            case 'r':
                out[n++] = '\r';
                break;
            case 't':
                out[n++] = '\t';
                break;
            case 'u': {
                unsigned u;
                if (json_hex4(p, q, &u) != 0) {
                    free(out);
                    return nullptr;
                }
                p += 4;
                if (u >= 0xD800 && u <= 0xDBFF && q - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    unsigned lo;
                    if (json_hex4(p + 2, q, &lo) == 0 && lo >= 0xDC00 && lo <= 0xDFFF) {
                        u = 0x10000 + (u - 0xD800) * 0x400 + (lo - 0xDC00);
                        p += 6;
                    }
                }
                // Every escape is at least as long as its UTF-8 form (\uXXXX is 6 bytes, a pair 12).
                n += json_utf8_encode(u, out + n);
                break;
            }
            default:
                free(out);
                return nullptr;
        }
    }
    out[n] = '\0';
    // The cursor moves only on success, to just past the closing quote; a failed call leaves it
    // where it was.
    c->p = q + 1;
    return out;
}

// Moves the cursor past one value of any kind and discards it. Containers recurse, and the depth
// limit keeps deeply nested input from exhausting the stack. Strings go through jstring so that
// braces or commas inside them are not taken for structure.
int jskip(jcur* c, int depth) {
    if (depth > 32) return -1;
    jws(c);
    if (c->p >= c->end) return -1;
    if (*c->p == '"') {
        bool oom = false;
        char* s = jstring(c, &oom);
        if (!s) return -1;
        free(s);
        return 0;
    }
    if (*c->p == '{' || *c->p == '[') {
        char close = *c->p == '{' ? '}' : ']';
        bool obj = *c->p == '{';
        c->p++;
        jws(c);
        // An empty container has to be handled before the loop, which expects at least one member.
        if (c->p < c->end && *c->p == close) {
            c->p++;
            return 0;
        }
        for (;;) {
            if (obj) {
                jws(c);
                if (jskip(c, depth + 1) != 0) return -1;  // key
                jws(c);
                if (c->p >= c->end || *c->p != ':') return -1;
                c->p++;
            }
            if (jskip(c, depth + 1) != 0) return -1;
            jws(c);
            if (c->p >= c->end) return -1;
            if (*c->p == close) {
                c->p++;
                return 0;
            }
            if (*c->p != ',') return -1;
            c->p++;
        }
    }
    while (c->p < c->end && *c->p != ',' && *c->p != ']' && *c->p != '}') c->p++;
    return 0;
}

// Reads an unsigned decimal integer and stops at the first byte that is not a digit. For 12.5 it
// returns 12 with the cursor on the dot, and the callers then fail because they expect a comma or
// bracket there. A minus sign is refused.
int ju64(jcur* c, uint64_t* out) {
    jws(c);
    if (c->p >= c->end || *c->p < '0' || *c->p > '9') return -1;
    uint64_t v = 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
        uint64_t d = (uint64_t)(*c->p - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of
        // 5 still fits, giving UINT64_MAX exactly, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
        c->p++;
    }
    *out = v;
    return 0;
}

bool file_exists_regular(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the weight map of an index file; leaves `names` empty when the index must be ignored.
void read_index(const char* path, strlist* names) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 1 || (uint64_t)st.st_size > kMaxIndexFile) {
        close(fd);
        return;
    }
    size_t size = (size_t)st.st_size;
    char* buf = (char*)malloc(size);
    size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
    // the size from fstat is reached. If malloc failed the loop is skipped, and the check after
    // close handles both that and a short file.
    while (buf && got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    if (!buf || got != size) {
        free(buf);
        return;
    }
    jcur c{buf, buf + size};
    strlist found;
    bool ok = false;
    jws(&c);
    if (c.p < c.end && *c.p == '{') {
        c.p++;
        for (;;) {
            jws(&c);
            char* key = jstring(&c, nullptr);
            if (!key) break;
            jws(&c);
            if (c.p >= c.end || *c.p != ':') {
                free(key);
                break;
            }
            c.p++;
            jws(&c);
            bool wm = strcmp(key, "weight_map") == 0;
            free(key);
            if (wm) {
                if (c.p >= c.end || *c.p != '{') break;
                c.p++;
                jws(&c);
                // An empty weight map counts as well formed but yields no names, so the caller
                // goes on to look for files just as it does without an index.
                if (c.p < c.end && *c.p == '}') {
                    ok = true;
                    break;
                }
                bool good = true;
                for (;;) {
                    jws(&c);
                    char* k = jstring(&c, nullptr);
                    if (!k) {
                        good = false;
                        break;
                    }
                    // The tensor name is dropped because the shard headers say which tensors a
                    // file holds; the index serves only to list the files.
                    free(k);
                    jws(&c);
                    if (c.p >= c.end || *c.p != ':') {
                        good = false;
                        break;
                    }
                    c.p++;
                    jws(&c);
                    char* v = jstring(&c, nullptr);
                    if (!v) {
                        good = false;
                        break;
                    }
                    // The map has one entry per tensor and many tensors share a file, so each file
                    // name is kept once. Three tensors in a.safetensors and one in b.safetensors
                    // give two names. Without this a shard would be opened twice and its tensors
                    // rejected as duplicates by build_index.
                    bool seen = false;
                    for (size_t i = 0; i < found.count; ++i) {
                        if (strcmp(found.items[i], v) == 0) {
                            seen = true;
                            break;
                        }
                    }
                    int rc = seen ? 0 : strlist_push(&found, v);
                    free(v);
                    if (rc != 0) {
                        good = false;
                        break;
                    }
                    jws(&c);
                    if (c.p >= c.end) {
                        good = false;
                        break;
                    }
                    if (*c.p == '}') break;
                    if (*c.p != ',') {
                        good = false;
                        break;
                    }
                    c.p++;
                }
                ok = good;
                // Parsing ends with the weight map; keys after it are not looked at.
                break;
            }
            if (jskip(&c, 0) != 0) break;
            jws(&c);
            if (c.p >= c.end || *c.p != ',') break;
            c.p++;
        }
    }
    free(buf);
    // On success the strings pass to the caller's list, so found must not be freed as well. On
    // failure a partly filled list is dropped whole, since opening some of the shards would leave
    // tensors out.
    if (ok) {
        *names = found;
    } else {
        strlist_free(&found);
    }
}

// A shard name from an index must stay inside the model folder.
bool name_stays_inside(const char* name) {
    // Works on the text alone and refuses empty names, absolute paths and any component that is
    // exactly "..". So "a/../b" fails, while "sub/a.safetensors" and "a..b" pass. Links on disk
    // are left to path_inside.
    if (name[0] == '\0' || name[0] == '/') return false;
    const char* p = name;
    while (*p) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!slash) break;
        p = slash + 1;
    }
    return true;
}

// Compares resolved paths, so a link inside the folder that leads elsewhere is refused.
bool path_inside(const char* folder_real, const char* path) {
    char* real = realpath(path, nullptr);
    if (!real) return true;  // a missing file fails later with its own message
    size_t n = strlen(folder_real);
    // The prefix must end at a path separator: with folder /m/voice, /m/voice2/x shares the prefix
    // but has '2' at position n and is refused. The root folder already ends in a slash, so it
    // gets its own case.
    bool inside = strncmp(real, folder_real, n) == 0 && (real[n] == '/' || (n == 1 && folder_real[0] == '/'));
    free(real);
    return inside;
}

// Also used for shards that were only partly opened, so each resource is tested first: fd is -1
// until open succeeds and map is null until mmap does.
void close_shard(tovin_st_shard* s) {
    if (s->map && s->map != MAP_FAILED) munmap(s->map, (size_t)s->length);
    if (s->fd >= 0) close(s->fd);
    free(s->path);
}

// Appends to the parallel arrays tensors and names. On success the handle owns name; on failure
// the caller still does and must free it. Growing may move the tensor array, so pointers to its
// entries are stable only once the last header has been parsed.
int push_tensor(tovin_st* h, const tovin_st_tensor& t, char* name) {
    if (h->tensor_count == h->tensor_capacity) {
        uint64_t cap = h->tensor_capacity ? h->tensor_capacity * 2 : 64;
        void* a = realloc(h->tensors, cap * sizeof(tovin_st_tensor));
        if (!a) return -1;
        h->tensors = (tovin_st_tensor*)a;
        void* b = realloc(h->names, cap * sizeof(char*));
        if (!b) return -1;
        h->names = (char**)b;
        // Raised only after both arrays have grown. If the second realloc fails, the first array
        // is merely larger than recorded and the handle can still be closed normally.
        h->tensor_capacity = cap;
    }
    h->tensors[h->tensor_count] = t;
    h->names[h->tensor_count] = name;
    h->tensors[h->tensor_count].name = name;
    h->tensor_count++;
    return 0;
}

// Parses one tensor descriptor object; 0 or -1 with the message set.
int parse_descriptor(jcur* c, const char* name, tovin_st_tensor* t, char* msg, size_t ms) {
    jws(c);
    if (c->p >= c->end) {
        tovin_err(msg, ms, "tensor '%s' descriptor is truncated", name);
        return -1;
    }
    if (*c->p != '{') {
        tovin_err(msg, ms, "tensor '%s' is not an object", name);
        return -1;
    }
    c->p++;
    jws(c);
    if (c->p < c->end && *c->p == '}') {
        tovin_err(msg, ms, "tensor '%s' has an empty descriptor", name);
        return -1;
    }
    // Fields may come in any order, and zero is a legal value for rank, offset and size, so
    // presence is tracked apart from the values.
    bool has_dtype = false, has_shape = false, has_offsets = false;
    memset(t, 0, sizeof *t);
    for (;;) {
        jws(c);
        if (c->p >= c->end) {
            tovin_err(msg, ms, "tensor '%s' descriptor is truncated", name);
            return -1;
        }
        char* field = jstring(c, nullptr);
        if (!field) {
            tovin_err(msg, ms, "tensor '%s' has a malformed field", name);
            return -1;
        }
        jws(c);
        if (c->p >= c->end || *c->p != ':') {
            free(field);
            tovin_err(msg, ms, "tensor '%s' has a malformed field", name);
            return -1;
        }
        c->p++;
        jws(c);
        // The field name is reduced to a number so that its string can be freed here, once, ahead
        // of the many error returns below.
        int which = strcmp(field, "dtype") == 0          ? 1
                    : strcmp(field, "shape") == 0        ? 2
                    : strcmp(field, "data_offsets") == 0 ? 3
                                                         : 0;
        free(field);
        if (which == 1) {
            char* d = jstring(c, nullptr);
            if (!d) {
                tovin_err(msg, ms, "tensor '%s' has a malformed descriptor", name);
                return -1;
            }
            int code = tovin_dtype_from_name(d);
            free(d);
            // An unfamiliar dtype does not fail the file, so the other tensors stay usable.
            t->dtype = code < 0 ? kUnknownDtype : (uint32_t)code;
            has_dtype = true;
        } else if (which == 2) {
            if (c->p >= c->end || *c->p != '[') {
                tovin_err(msg, ms, "tensor '%s' has a malformed descriptor", name);
                return -1;
            }
            c->p++;
            jws(c);
            uint32_t rank = 0;
            // An empty shape is a scalar: rank 0, which the product below turns into one element.
            if (c->p < c->end && *c->p == ']') {
                c->p++;
            } else {
                for (;;) {
                    uint64_t d;
                    // The rank test comes first so that a ninth dimension is refused before it
                    // could be stored.
                    if (rank >= 8 || ju64(c, &d) != 0) {
                        tovin_err(msg, ms, "tensor '%s' has rank > %d or a bad dimension", name, 8);
                        return -1;
                    }
                    t->shape[rank++] = d;
                    jws(c);
                    if (c->p < c->end && *c->p == ']') {
                        c->p++;
                        break;
                    }
                    if (c->p >= c->end || *c->p != ',') {
                        tovin_err(msg, ms, "tensor '%s' has a malformed descriptor", name);
                        return -1;
                    }
                    c->p++;
                }
            }
            t->rank = rank;
            has_shape = true;
        } else if (which == 3) {
            uint64_t b, e;
            bool ok = c->p < c->end && *c->p == '[';
            if (ok) {
                c->p++;
                ok = ju64(c, &b) == 0;
            }
            if (ok) {
                jws(c);
                ok = c->p < c->end && *c->p == ',';
            }
            if (ok) {
                c->p++;
                ok = ju64(c, &e) == 0;
            }
            if (ok) {
                jws(c);
                ok = c->p < c->end && *c->p == ']';
            }
            // data_offsets holds begin and end. Refusing b > e keeps e - b from wrapping; [16, 48]
            // becomes offset 16 and nbytes 32, and equal values describe an empty payload.
            if (!ok || b > e) {
                tovin_err(msg, ms, "tensor '%s' has a malformed descriptor", name);
                return -1;
            }
            c->p++;
            t->offset = b;
            t->nbytes = e - b;
            has_offsets = true;
        } else {
            if (jskip(c, 0) != 0) {
                tovin_err(msg, ms, "tensor '%s' has a malformed descriptor", name);
                return -1;
            }
        }
        jws(c);
        if (c->p >= c->end) {
            tovin_err(msg, ms, "tensor '%s' descriptor is truncated", name);
            return -1;
        }
        if (*c->p == '}') {
            c->p++;
            break;
        }
        if (*c->p != ',') {
            tovin_err(msg, ms, "tensor '%s' descriptor is malformed", name);
            return -1;
        }
        c->p++;
    }
    if (!has_dtype || !has_shape || !has_offsets) {
        tovin_err(msg, ms, "tensor '%s' is missing dtype, shape or data_offsets", name);
        return -1;
    }
    uint64_t elements = 1;
    for (uint32_t i = 0; i < t->rank; ++i) {
        // A zero dimension makes the tensor empty and must be caught here, because the overflow
        // test below divides by the dimension.
        if (t->shape[i] == 0) {
            elements = 0;
            break;
        }
        if (elements > UINT64_MAX / t->shape[i]) {
            tovin_err(msg, ms, "tensor '%s' shape overflows", name);
            return -1;
        }
        elements *= t->shape[i];
    }
    t->elements = elements;
    // The byte range has to match dtype and shape exactly. An F32 tensor of shape [2, 4] needs 8 *
    // 4 = 32 bytes, so offsets [16, 48] pass and [16, 52] fail. Later code can then take elements
    // and nbytes as consistent for known dtypes.
    if (t->dtype != kUnknownDtype) {
        uint64_t es = tovin_dtype_size(t->dtype);
        bool overflow = elements != 0 && es > UINT64_MAX / elements;
        uint64_t need = overflow ? UINT64_MAX : elements * es;
        if (overflow || need != t->nbytes) {
            tovin_err(msg, ms, "tensor '%s': %s of %llu elements needs %llu bytes, header says %llu", name,
                      tovin_dtype_name(t->dtype), (unsigned long long)elements, (unsigned long long)need,
                      (unsigned long long)t->nbytes);
            return -1;
        }
    }
    return 0;
}

// Parses one shard's JSON header and appends its tensors to the shared table. On failure, entries
// already added stay in the handle, and the caller releases them by closing it.
int parse_header(tovin_st* h, uint32_t shard_index, char* msg, size_t ms) {
    tovin_st_shard* s = &h->shards[shard_index];
    // The file starts with an 8-byte header length, then the JSON, then the data. data_offset is
    // already set to the JSON length plus 8, so subtracting 8 gives the JSON length again.
    const char* base = (const char*)s->map + 8;
    jcur c{base, base + (s->data_offset - 8)};
    uint64_t first_tensor = h->tensor_count;
    jws(&c);
    if (c.p >= c.end || *c.p != '{') {
        tovin_err(msg, ms, "safetensors header is not a JSON object");
        return -1;
    }
    c.p++;
    jws(&c);
    if (c.p < c.end && *c.p == '}') {
        c.p++;
    } else {
        for (;;) {
            jws(&c);
            if (c.p >= c.end) {
                tovin_err(msg, ms, "safetensors header is truncated");
                return -1;
            }
            bool oom = false;
            char* key = jstring(&c, &oom);
            if (!key) {
                tovin_err(msg, ms, oom ? "out of memory" : "safetensors header is malformed");
                return -1;
            }
            jws(&c);
            if (c.p >= c.end) {
                free(key);
                tovin_err(msg, ms, "safetensors header is truncated");
                return -1;
            }
            if (*c.p != ':') {
                free(key);
                tovin_err(msg, ms, "safetensors header is malformed");
                return -1;
            }
            c.p++;
            jws(&c);
            if (strcmp(key, "__metadata__") == 0) {
                free(key);
                // Metadata is kept from the first shard only; in later shards it is parsed just
                // far enough to step over it.
                if (shard_index != 0) {
                    if (jskip(&c, 0) != 0) {
                        tovin_err(msg, ms, "safetensors header is malformed");
                        return -1;
                    }
                } else {
                    bool ok = c.p < c.end && *c.p == '{';
                    if (ok) {
                        c.p++;
                        jws(&c);
                        if (c.p < c.end && *c.p == '}') {
                            c.p++;
                        } else {
                            for (;;) {
                                jws(&c);
                                char* mk = jstring(&c, nullptr);
                                if (!mk) {
                                    ok = false;
                                    break;
                                }
                                jws(&c);
                                if (c.p >= c.end || *c.p != ':') {
                                    free(mk);
                                    ok = false;
                                    break;
                                }
                                c.p++;
                                jws(&c);
                                if (c.p < c.end && *c.p == '"') {
                                    char* mv = jstring(&c, nullptr);
                                    if (!mv) {
                                        free(mk);
                                        ok = false;
                                        break;
                                    }
                                    // Both arrays grow by one before either is written, and
                                    // meta_count rises last. If the second realloc fails, the
                                    // count still covers only complete pairs, which is what
                                    // tovin_st_close frees.
                                    void* a = realloc(h->meta_keys, (h->meta_count + 1) * sizeof(char*));
                                    if (a) h->meta_keys = (char**)a;
                                    void* b = a ? realloc(h->meta_values, (h->meta_count + 1) * sizeof(char*))
                                                : nullptr;
                                    if (!a || !b) {
                                        free(mk);
                                        free(mv);
                                        tovin_err(msg, ms, "out of memory");
                                        return -1;
                                    }
                                    h->meta_values = (char**)b;
                                    h->meta_keys[h->meta_count] = mk;
                                    h->meta_values[h->meta_count] = mv;
                                    h->meta_count++;
                                } else {
                                    // Only string values are stored; an entry of another type is
                                    // skipped together with its key.
                                    free(mk);
                                    if (jskip(&c, 0) != 0) {
                                        ok = false;
                                        break;
                                    }
                                }
                                jws(&c);
                                if (c.p < c.end && *c.p == '}') {
                                    c.p++;
                                    break;
                                }
                                if (c.p >= c.end || *c.p != ',') {
                                    ok = false;
                                    break;
                                }
                                c.p++;
                            }
                        }
                    }
                    if (!ok) {
                        tovin_err(msg, ms, "safetensors __metadata__ is malformed");
                        return -1;
                    }
                }
            } else {
                tovin_st_tensor t;
                if (parse_descriptor(&c, key, &t, msg, ms) != 0) {
                    free(key);
                    return -1;
                }
                t.shard = shard_index;
                // From here the handle owns key as the tensor's name, so it is freed only if the
                // push fails.
                if (push_tensor(h, t, key) != 0) {
                    free(key);
                    tovin_err(msg, ms, "out of memory");
                    return -1;
                }
            }
            jws(&c);
            if (c.p >= c.end) {
                tovin_err(msg, ms, "safetensors header is truncated");
                return -1;
            }
            // Parsing stops at the closing brace, so padding between it and the data section is
            // not examined.
            if (*c.p == '}') {
                c.p++;
                break;
            }
            if (*c.p != ',') {
                tovin_err(msg, ms, "safetensors header is malformed");
                return -1;
            }
            c.p++;
        }
    }
    uint64_t data_len = s->length - s->data_offset;
    // Only this shard's tensors are checked, since earlier ones were measured against their own
    // files. The test subtracts instead of adding so that huge offsets cannot wrap: with 100 data
    // bytes, offset 90 and nbytes 20, it finds 20 > 10 and fails.
    for (uint64_t i = first_tensor; i < h->tensor_count; ++i) {
        const tovin_st_tensor& t = h->tensors[i];
        if (t.offset > data_len || t.nbytes > data_len - t.offset) {
            tovin_err(msg, ms, "tensor '%s' payload lies outside '%s'", t.name, s->path);
            return -1;
        }
    }
    return 0;
}

// Builds an open-addressing hash table over the finished tensor list. With no tensors, slots stays
// null, which tovin_st_find treats as nothing found.
int build_index(tovin_st* h, char* msg, size_t ms) {
    if (h->tensor_count == 0) return 0;
    // Keeps the doubling below within 64 bits: slots ends at no more than 2^63.
    if (h->tensor_count >= (1ull << 62)) {
        tovin_err(msg, ms, "out of memory building the name index");
        return -1;
    }
    // A power of two lets a mask replace the modulo. At least twice as many slots as tensors means
    // that at least half stay empty, so a probe always reaches an empty slot and ends; 9 tensors
    // get 32 slots.
    uint64_t slots = 16;
    while (slots < h->tensor_count * 2) slots *= 2;
    h->slots = (uint64_t*)calloc((size_t)slots, sizeof(uint64_t));
    h->hashes = (uint64_t*)malloc((size_t)h->tensor_count * sizeof(uint64_t));
    if (!h->slots || !h->hashes) {
        tovin_err(msg, ms, "out of memory building the name index");
        return -1;
    }
    h->slot_count = slots;
    for (uint64_t i = 0; i < h->tensor_count; ++i) {
        uint64_t hv = tovin_name_hash(h->names[i], strlen(h->names[i]));
        h->hashes[i] = hv;
        uint64_t j = hv & (slots - 1);
        while (h->slots[j]) j = (j + 1) & (slots - 1);
        // Slots hold the index plus one, because zero from calloc marks an empty slot.
        h->slots[j] = i + 1;
    }
    // Insertion does not compare names. A repeated name sits later in the probe chain than its
    // first copy, so looking it up returns the first entry and not this one. That also catches a
    // repeat within a single shard.
    for (uint64_t i = 0; i < h->tensor_count; ++i) {
        if (tovin_st_find(h, h->names[i]) != &h->tensors[i]) {
            tovin_err(msg, ms, "tensor '%s' appears in more than one shard", h->names[i]);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// FNV-1a steps, xor then multiply by the 64-bit FNV prime, with wraparound intended. build_index
// and tovin_st_find must use the same function, or stored names would not be found.
uint64_t tovin_name_hash(const char* s, size_t n) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which
        // would change the hash between platforms.
        h ^= (unsigned char)s[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Accepts null and also half-built handles, which is how a failed open cleans up. It invalidates
// the tensors, names, metadata strings and data pointers obtained from the handle.
void tovin_st_close(tovin_st* h) {
    if (!h) return;
    for (uint32_t i = 0; i < h->shard_count; ++i) close_shard(&h->shards[i]);
    free(h->shards);
    for (uint64_t i = 0; i < h->tensor_count; ++i) free(h->names[i]);
    free(h->names);
    free(h->tensors);
    free(h->slots);
    free(h->hashes);
    for (uint64_t i = 0; i < h->meta_count; ++i) {
        free(h->meta_keys[i]);
        free(h->meta_values[i]);
    }
    free(h->meta_keys);
    free(h->meta_values);
    free(h);
}

// Opens the paths in the given order, and a path's position becomes its shard number. Any failure
// closes what was opened and leaves *out null, so the caller gets a complete handle or nothing.
int tovin_st_open_shards(tovin_st** out, const char* const* paths, uint64_t count, char* msg, size_t ms) {
    if (out) *out = nullptr;
    if (!out || !paths || count == 0 || count > 0xFFFFFFFFull) {
        tovin_err(msg, ms, "tovin_st_open_shards: bad arguments");
        return -1;
    }
    tovin_st* h = (tovin_st*)calloc(1, sizeof(tovin_st));
    if (h) h->shards = (tovin_st_shard*)calloc((size_t)count, sizeof(tovin_st_shard));
    if (!h || !h->shards) {
        free(h);
        tovin_err(msg, ms, "out of memory");
        return -1;
    }
    for (uint64_t i = 0; i < count; ++i) {
        tovin_st_shard* s = &h->shards[i];
        // The zeroed struct holds descriptor 0, a real descriptor. It has to become -1 before
        // shard_count includes this shard, or cleanup after a failed open would close standard
        // input.
        s->fd = -1;
        h->shard_count = (uint32_t)(i + 1);
        const char* path = paths[i];
        if (!path) {
            tovin_err(msg, ms, "null shard path");
            goto fail;
        }
        s->fd = open(path, O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            tovin_err(msg, ms, "cannot open '%s': %s", path, strerror(errno));
            goto fail;
        }
        struct stat st;
        if (fstat(s->fd, &st) != 0 || st.st_size < 8) {
            tovin_err(msg, ms, "'%s' is too small to be safetensors", path);
            goto fail;
        }
        s->length = (uint64_t)st.st_size;
        s->path = strdup(path);
        if (!s->path) {
            tovin_err(msg, ms, "out of memory");
            goto fail;
        }
        s->map = mmap(nullptr, (size_t)s->length, PROT_READ, MAP_PRIVATE, s->fd, 0);
        if (s->map == MAP_FAILED) {
            s->map = nullptr;
            tovin_err(msg, ms, "cannot mmap '%s': %s", path, strerror(errno));
            goto fail;
        }
        uint64_t N;
        memcpy(&N, s->map, 8);
        // Comparing with length - 8 avoids computing N + 8, which could wrap for a huge N. The
        // subtraction is sound because files under 8 bytes were refused above.
        if (N > s->length - 8) {
            tovin_err(msg, ms, "'%s' declares a %llu-byte header in a %llu-byte file", path,
                      (unsigned long long)N, (unsigned long long)s->length);
            goto fail;
        }
        // mmap returns a page-aligned address, so a header length divisible by 8 makes the data
        // section start on an 8-byte boundary in memory: N = 1000 puts it at 1008.
        if (N % 8 != 0) {
            tovin_err(msg, ms, "'%s' has an unaligned data section (header not padded to 8)", path);
            goto fail;
        }
        s->data_offset = N + 8;
        if (parse_header(h, (uint32_t)i, msg, ms) != 0) goto fail;
    }
    // Runs once after the last shard, because the table size depends on the total count and
    // duplicates can span files.
    if (build_index(h, msg, ms) != 0) goto fail;
    *out = h;
    return 0;
fail:
    tovin_st_close(h);
    return -1;
}

// Chooses the shard files in three steps: those named by the index, else model.safetensors, else
// every directory entry with the .safetensors ending. A later step runs only if the earlier ones
// gave no name.
int tovin_st_open_dir(tovin_st** out, const char* folder, char* msg, size_t ms) {
    if (out) *out = nullptr;
    if (!out || !folder) {
        tovin_err(msg, ms, "tovin_st_open_dir: null argument");
        return -1;
    }
    strlist names;
    char path[4096];
    snprintf(path, sizeof path, "%s/model.safetensors.index.json", folder);
    read_index(path, &names);
    if (names.count > 0) {
        char* folder_real = realpath(folder, nullptr);
        // All index names are checked before any file is opened, so one bad entry rejects the
        // whole folder. A joined path too long for the buffer is refused as well, since the
        // truncated text would name another file.
        for (size_t i = 0; i < names.count; ++i) {
            char joined[4096];
            int n = snprintf(joined, sizeof joined, "%s/%s", folder, names.items[i]);
            if (!name_stays_inside(names.items[i]) || n < 0 || (size_t)n >= sizeof joined ||
                (folder_real && !path_inside(folder_real, joined))) {
                tovin_err(msg, ms, "index entry '%s' lies outside '%s'", names.items[i], folder);
                free(folder_real);
                strlist_free(&names);
                return -1;
            }
        }
        free(folder_real);
    }
    if (names.count == 0) {
        snprintf(path, sizeof path, "%s/model.safetensors", folder);
        if (file_exists_regular(path)) {
            if (strlist_push(&names, "model.safetensors") != 0) {
                tovin_err(msg, ms, "out of memory");
                return -1;
            }
        }
    }
    if (names.count == 0) {
        DIR* d = opendir(folder);
        if (!d) {
            tovin_err(msg, ms, "cannot open directory '%s': %s", folder, strerror(errno));
            return -1;
        }
        while (struct dirent* e = readdir(d)) {
            size_t len = strlen(e->d_name);
            // The suffix has 12 characters; the length test keeps the pointer from going before
            // the start of a shorter name.
            if (len >= 12 && strcmp(e->d_name + len - 12, ".safetensors") == 0) {
                if (strlist_push(&names, e->d_name) != 0) {
                    closedir(d);
                    strlist_free(&names);
                    tovin_err(msg, ms, "out of memory");
                    return -1;
                }
            }
        }
        closedir(d);
        if (names.count == 0) {
            tovin_err(msg, ms, "no .safetensors file in '%s'", folder);
            return -1;
        }
    }
    // Directory order is unspecified and index order follows the tensors, so sorting makes shard
    // numbers repeatable. It also decides which file is shard 0, the one whose metadata is kept.
    qsort(names.items, names.count, sizeof(char*), strcmp_qsort);
    char** paths = (char**)calloc(names.count, sizeof(char*));
    int rc = -1;
    if (paths) {
        bool ok = true;
        for (size_t i = 0; i < names.count && ok; ++i) {
            // Two extra bytes, for the slash and the terminating zero.
            size_t n = strlen(folder) + strlen(names.items[i]) + 2;
            paths[i] = (char*)malloc(n);
            if (!paths[i])
                ok = false;
            else
                snprintf(paths[i], n, "%s/%s", folder, names.items[i]);
        }
        if (ok)
            rc = tovin_st_open_shards(out, paths, names.count, msg, ms);
        else
            tovin_err(msg, ms, "out of memory");
        // The shards hold their own copies of the paths, so these can go whether or not the open
        // succeeded. After a failed malloc the remaining entries are null from calloc, which free
        // accepts.
        for (size_t i = 0; i < names.count; ++i) free(paths[i]);
        free(paths);
    } else {
        tovin_err(msg, ms, "out of memory");
    }
    strlist_free(&names);
    return rc;
}

int tovin_st_open(tovin_st** out, const char* path, char* msg, size_t ms) {
    if (out) *out = nullptr;
    if (!out || !path) {
        tovin_err(msg, ms, "tovin_st_open: null argument");
        return -1;
    }
    struct stat st;
    // If stat fails, the path still goes to tovin_st_open_shards, whose open call then reports the
    // reason.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return tovin_st_open_dir(out, path, msg, ms);
    const char* one[1] = {path};
    return tovin_st_open_shards(out, one, 1, msg, ms);
}

// Compares shapes without regard to trailing dimensions of 1: [256, 1, 1] matches [256], but [1,
// 256] does not. At least one dimension is kept, so a scalar of rank 0 does not match [1].
bool tovin_st_shape_matches(const tovin_st_tensor* t, const int64_t* want, int want_rank) {
    int rank = int(t->rank);
    while (rank > 1 && t->shape[rank - 1] == 1) --rank;
    while (want_rank > 1 && want[want_rank - 1] == 1) --want_rank;
    if (rank != want_rank) return false;
    for (int i = 0; i < rank; ++i)
        if (int64_t(t->shape[i]) != want[i]) return false;
    return true;
}

const tovin_st_tensor* tovin_st_find(const tovin_st* h, const char* name) {
    if (!h || !name || !h->slots) return nullptr;
    uint64_t hv = tovin_name_hash(name, strlen(name));
    uint64_t j = hv & (h->slot_count - 1);
    // Linear probing from the name's home slot; an empty slot proves the name absent. Comparing
    // the stored hashes first spares most string comparisons, and strcmp settles equal hashes.
    while (h->slots[j]) {
        uint64_t i = h->slots[j] - 1;
        if (h->hashes[i] == hv && strcmp(h->names[i], name) == 0) return &h->tensors[i];
        j = (j + 1) & (h->slot_count - 1);
    }
    return nullptr;
}

uint64_t tovin_st_count(const tovin_st* h) {
    return h ? h->tensor_count : 0;
}
const tovin_st_tensor* tovin_st_at(const tovin_st* h, uint64_t i) {
    return h && i < h->tensor_count ? &h->tensors[i] : nullptr;
}

// Returns a pointer into the mapping, without copying. The range is checked again by subtraction,
// so an altered tensor struct yields null and not a pointer past the file. An empty tensor gives a
// non-null pointer with no bytes behind it.
const void* tovin_st_data(const tovin_st* h, const tovin_st_tensor* t) {
    if (!h || !t || t->shard >= h->shard_count) return nullptr;
    const tovin_st_shard* s = &h->shards[t->shard];
    uint64_t start = s->data_offset;
    if (t->offset > s->length - start || t->nbytes > s->length - start - t->offset) return nullptr;
    return (const char*)s->map + start + t->offset;
}

int tovin_st_to_f32(const tovin_st* h, const tovin_st_tensor* t, float* dst) {
    const void* src = tovin_st_data(h, t);
    // A null tensor has already made src null, so the dtype is not read in that case.
    // kUnknownDtype lies above the limit and is refused. dst needs room for t->elements floats.
    if (!src || !dst || t->dtype > 14) return -1;
    return tovin_dtype_to_f32(t->dtype, src, (size_t)t->elements, dst);
}

// Copies part of a tensor through the file descriptor and not the mapping. offset counts from the
// start of the tensor, and a null buffer is accepted only for a zero length. On failure the buffer
// may already be partly filled.
int tovin_st_read(const tovin_st* h, const tovin_st_tensor* t, uint64_t offset, void* buffer, uint64_t length,
                  char* msg, size_t ms) {
    if (!h || !t || t->shard >= h->shard_count || (!buffer && length) || offset > t->nbytes ||
        length > t->nbytes - offset) {
        tovin_err(msg, ms, "tovin_st_read: range outside tensor");
        return -1;
    }
    const tovin_st_shard* s = &h->shards[t->shard];
    uint64_t start = s->data_offset + t->offset + offset;
    // The first comparison detects wraparound in the sum above, as a wrapped start would be
    // smaller than data_offset.
    if (start < s->data_offset || start > s->length || length > s->length - start) {
        tovin_err(msg, ms, "tovin_st_read: range outside file");
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        // pread takes its own position and leaves the descriptor's file offset alone, so several
        // threads can read through one handle. Short reads continue at start + done.
        ssize_t r = pread(s->fd, (char*)buffer + done, (size_t)(length - done), (off_t)(start + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            tovin_err(msg, ms, "read of tensor '%s' failed: %s", t->name,
                      r == 0 ? "unexpected EOF" : strerror(errno));
            return -1;
        }
        done += (uint64_t)r;
    }
    return 0;
}

uint32_t tovin_st_shard_count(const tovin_st* h) {
    return h ? h->shard_count : 0;
}
const char* tovin_st_shard_path(const tovin_st* h, uint32_t i) {
    return h && i < h->shard_count ? h->shards[i].path : nullptr;
}
// Gives the whole file as mapped, including the length field and JSON header, not just the tensor
// data.
int tovin_st_mapping(const tovin_st* h, uint32_t i, const void** address, uint64_t* length) {
    if (!h || !address || !length || i >= h->shard_count) return -1;
    *address = h->shards[i].map;
    *length = h->shards[i].length;
    return 0;
}
int tovin_st_metadata(const tovin_st* h, const char* key, const char** value) {
    if (!h || !key || !value) return -1;
    for (uint64_t i = 0; i < h->meta_count; ++i) {
        // The first entry with the key wins. The value is the handle's own string, not a copy, and
        // *value is left untouched when the key is missing.
        if (strcmp(h->meta_keys[i], key) == 0) {
            *value = h->meta_values[i];
            return 0;
        }
    }
    return -1;
}
void tovin_st_prefault(const tovin_st* h) {
    if (!h) return;
    for (uint32_t i = 0; i < h->shard_count; ++i) {
        // volatile forces the loads to happen even though their result is unused. One byte every
        // 4096 is enough to bring each page into memory, so later tensor reads avoid those page
        // faults.
        volatile const char* p = (const char*)h->shards[i].map;
        unsigned char sink = 0;
        for (uint64_t off = 0; off < h->shards[i].length; off += 4096) sink ^= (unsigned char)p[off];
        (void)sink;
    }
}
// Lets the kernel drop the resident pages of each mapping. The address range stays valid and the
// mapping is read-only, so pointers already handed out still work and the next access loads the
// data from the file again.
void tovin_st_dontneed(const tovin_st* h) {
    if (!h) return;
    for (uint32_t i = 0; i < h->shard_count; ++i)
        madvise(h->shards[i].map, (size_t)h->shards[i].length, MADV_DONTNEED);
}
// Stores any nonzero flag as 1; the mappings themselves are not touched by this call.
void tovin_st_set_drop_cache(tovin_st* h, int flag) {
    if (h) h->drop_cache = flag ? 1 : 0;
}

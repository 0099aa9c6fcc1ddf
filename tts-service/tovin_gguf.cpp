/*
 * Maps one or more GGUF files read-only and checks their headers, metadata and tensor tables up
 * front, so that later queries are lookups into tables already built. Opening goes through
 * open_shards, which walks each mapping with a bounds-checked cursor, appends the tensors of all
 * shards to one table, and then builds hash indexes over tensor names and metadata keys. The
 * handle owns the mappings, descriptors, tables and strings, and the accessors hand out pointers
 * into them, which stop being valid once tovin_gguf_close runs. Opening is all or nothing: an
 * error at any step releases the half-built handle through that same close function. Tensor bytes
 * can be reached in place through the mapping or copied out with pread.
 */
#include "tts-service/tovin_gguf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

namespace {

// Upper bound on the metadata entries and tensors one shard may declare and on the elements of one
// metadata array; a header above it is refused before its entries are read.
constexpr uint64_t kMaxCount = 268435456ull;
constexpr uint64_t kMaxString = 16777216ull;
// These are the two metadata types without a fixed width, which is why kv_scalar_bytes gives -1
// for both and parse_kv handles them in separate branches.
constexpr uint32_t kTypeString = 8, kTypeArray = 9;

// Read position within one mapped shard. base is the start of the file, so pos doubles as a file
// offset, and pos never passes len because each read checks the remaining bytes first.
struct cursor {
    const unsigned char* base;
    uint64_t pos;
    uint64_t len;
};

// Copies with memcpy because fields follow strings of arbitrary length and may sit at unaligned
// addresses. On failure neither the position nor the output changes.
int cur_u32(cursor* c, uint32_t* v) {
    if (c->len - c->pos < 4 || c->pos > c->len) return -1;
    memcpy(v, c->base + c->pos, 4);
    c->pos += 4;
    return 0;
}
int cur_u64(cursor* c, uint64_t* v) {
    if (c->pos > c->len || c->len - c->pos < 8) return -1;
    memcpy(v, c->base + c->pos, 8);
    c->pos += 8;
    return 0;
}
// Reads a string's length and checks its bytes are present; `start` gets their offset.
int cur_str(cursor* c, uint64_t* start, uint64_t* n) {
    // Remembers the position before the length prefix, so a string whose bytes are cut off leaves
    // the cursor where it was and not between length and content.
    uint64_t save = c->pos;
    uint64_t len;
    if (cur_u64(c, &len) != 0 || len > kMaxString || c->len - c->pos < len) {
        c->pos = save;
        return -1;
    }
    *start = c->pos;
    *n = len;
    // The check above has already shown that len bytes remain, so this step cannot move past the
    // end.
    c->pos += len;
    return 0;
}

// Makes a terminated heap copy, since strings in the file carry a length and no terminator. The
// caller must already have checked that n bytes are readable, and owns the result. A zero byte
// inside the string is copied too, so strlen on the copy can be less than n.
char* tovin_strndup(const unsigned char* s, uint64_t n) {
    char* out = (char*)malloc((size_t)n + 1);
    if (!out) return nullptr;
    memcpy(out, s, (size_t)n);
    out[n] = '\0';
    return out;
}

// Gives the byte width of a scalar metadata type, or -1 for strings, arrays and unknown codes.
// Callers use the negative result as the test for "not a scalar", so it must be checked before the
// value is used as a size.
int kv_scalar_bytes(uint32_t type) {
    static const int sizes[13] = {1, 1, 2, 2, 4, 4, 4, 1, -1, -1, 8, 8, 8};
    return type < 13 ? sizes[type] : -1;
}

// Reads a value from a possibly unaligned address; dereferencing a cast pointer into the packed
// metadata would be undefined behaviour.
template <class T>
T load(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Converts a scalar at `p` of `type` into all three forms.
void kv_read_scalar(uint32_t type, const void* p, uint64_t* u, int64_t* i, double* f) {
    uint64_t uu = 0;
    int64_t ii = 0;
    double ff = 0;
    // Converting an out-of-range double to an integer is undefined in C++, so the limits are
    // tested before the cast. For example, -3.7 gives i = -3 and u = 0, 1e20 gives INT64_MAX and
    // UINT64_MAX, and NaN gives zero for both integers while f keeps the NaN.
    auto from_float = [&](double d) {
        ff = d;
        if (std::isnan(d)) {
            ii = 0;
            uu = 0;
            return;
        }
        ii = d >= 9.2233720368547758e18 ? INT64_MAX : d <= -9.2233720368547758e18 ? INT64_MIN : (int64_t)d;
        uu = d <= 0 ? 0 : d >= 1.8446744073709552e19 ? UINT64_MAX : (uint64_t)d;
    };
    // Signed values are widened to 64 bits before the unsigned form is taken, so an int8 of -1
    // gives u = UINT64_MAX. This differs from a float of -1.0, whose unsigned form is clamped to
    // 0. The double form rounds integers too large for its 53-bit precision.
    auto integer = [&](auto v) {
        if constexpr (std::is_signed_v<decltype(v)>) {
            ii = v;
            uu = (uint64_t)ii;
        } else {
            uu = v;
            ii = (int64_t)v;
        }
        ff = (double)v;
    };
    switch (type) {
        case 0: integer(load<uint8_t>(p)); break;
        case 1: integer(load<int8_t>(p)); break;
        case 2: integer(load<uint16_t>(p)); break;
        case 3: integer(load<int16_t>(p)); break;
        case 4: integer(load<uint32_t>(p)); break;
        case 5: integer(load<int32_t>(p)); break;
        case 6: from_float(load<float>(p)); break;
        // Any non-zero byte counts as true and is reduced to 1 in all three forms.
        case 7: integer(load<uint8_t>(p) ? uint8_t{1} : uint8_t{0}); break;
        case 10: integer(load<uint64_t>(p)); break;
        case 11: integer(load<int64_t>(p)); break;
        case 12: from_float(load<double>(p)); break;
        default: break;
    }
    // Each output may be null, which lets the typed getters ask for just the form they need.
    if (u) *u = uu;
    if (i) *i = ii;
    if (f) *f = ff;
}

// Releases what the entry owns but not the entry itself. value is left alone because it points
// into the shard's mapping. Unused pointers are null in a zeroed entry, so this also works on one
// that is only partly filled.
void free_kv(tovin_kv* kv) {
    free(kv->key);
    free(kv->str);
    free(kv->str_offsets);
    free(kv->str_lengths);
}

// Parses the metadata entries of one shard. The first shard keeps them; others only yield their alignment.
int parse_kv(tovin_gguf* h, cursor* c, uint64_t count, bool keep, const char* path, uint64_t* alignment,
             bool* has_alignment, char* msg, size_t ms) {
    if (count > kMaxCount) {
        tovin_err(msg, ms, "GGUF declares %llu metadata entries", (unsigned long long)count);
        return -1;
    }
    // The entry array grows as entries are read: the declared count is not trusted for allocation.
    uint64_t capacity = 0;
    (void)path;
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t ks, kn;
        if (cur_str(c, &ks, &kn) != 0) {
            tovin_err(msg, ms, "GGUF metadata truncated at entry %llu", (unsigned long long)e);
            return -1;
        }
        char* key = tovin_strndup(c->base + ks, kn);
        if (!key) {
            tovin_err(msg, ms, "out of memory");
            return -1;
        }
        // Zeroing the entry and attaching the key at once lets each later error path call free_kv,
        // whatever has been allocated by then.
        tovin_kv kv{};
        kv.key = key;
        kv.arr_type = 0xFFFFFFFFu;
        uint32_t type;
        if (cur_u32(c, &type) != 0) {
            tovin_err(msg, ms, "GGUF metadata '%s' truncated", key);
            free_kv(&kv);
            return -1;
        }
        kv.type = type;
        if (type == kTypeString) {
            uint64_t s, n;
            if (cur_str(c, &s, &n) != 0) {
                tovin_err(msg, ms, "GGUF string value truncated for '%s'", key);
                free_kv(&kv);
                return -1;
            }
            // value refers to the raw bytes in the mapping, while str is a separate terminated
            // copy that tovin_kv_str can hand out as a C string.
            kv.value = c->base + s;
            kv.value_bytes = n;
            kv.str = tovin_strndup(c->base + s, n);
            if (!kv.str) {
                tovin_err(msg, ms, "out of memory");
                free_kv(&kv);
                return -1;
            }
        } else if (type == kTypeArray) {
            uint32_t at;
            uint64_t an;
            if (cur_u32(c, &at) != 0 || cur_u64(c, &an) != 0 || an > kMaxCount) {
                tovin_err(msg, ms, "GGUF array header invalid for '%s'", key);
                free_kv(&kv);
                return -1;
            }
            if (at == kTypeArray) {
                tovin_err(msg, ms, "GGUF nested arrays are not allowed ('%s')", key);
                free_kv(&kv);
                return -1;
            }
            kv.arr_type = at;
            kv.arr_count = an;
            if (at == kTypeString) {
                // Each string takes at least its 8-byte length: a count the file cannot hold is refused
                // before anything is allocated for it.
                if (an > (c->len - c->pos) / 8) {
                    tovin_err(msg, ms, "GGUF array '%s' runs past the file", key);
                    free_kv(&kv);
                    return -1;
                }
                // For string arrays value is the start of the file, not of the array, because
                // str_offsets holds absolute file offsets. tovin_kv_arr_str depends on this
                // pairing.
                kv.value = c->base;
                // An empty array keeps both tables null; tovin_kv_arr_str never reads them then,
                // since no index is below a count of 0.
                if (an) {
                    kv.str_offsets = (uint64_t*)malloc((size_t)an * sizeof(uint64_t));
                    kv.str_lengths = (uint64_t*)malloc((size_t)an * sizeof(uint64_t));
                    if (!kv.str_offsets || !kv.str_lengths) {
                        tovin_err(msg, ms, "out of memory");
                        free_kv(&kv);
                        return -1;
                    }
                }
                uint64_t begin = c->pos;
                for (uint64_t j = 0; j < an; ++j) {
                    // The recorded offset is that of the 8-byte length prefix, not of the
                    // characters, so readers must add 8 to reach the text.
                    uint64_t lenpos = c->pos, s, n;
                    if (cur_str(c, &s, &n) != 0) {
                        tovin_err(msg, ms, "GGUF string array '%s' truncated at %llu", key,
                                  (unsigned long long)j);
                        free_kv(&kv);
                        return -1;
                    }
                    kv.str_offsets[j] = lenpos;
                    kv.str_lengths[j] = n;
                }
                // The size covers the length prefixes as well: the strings "ab" and "c" take 8 + 2
                // + 8 + 1 = 19 bytes.
                kv.value_bytes = c->pos - begin;
            } else {
                int es = kv_scalar_bytes(at);
                if (es < 0) {
                    tovin_err(msg, ms, "GGUF array '%s' has element type %u", key, at);
                    free_kv(&kv);
                    return -1;
                }
                // Dividing the remaining bytes keeps the test free of multiplication overflow.
                // With 10 bytes left and 4-byte elements, 10 / 4 = 2, so a count of 3 is refused.
                if (an > (c->len - c->pos) / (uint64_t)es) {
                    tovin_err(msg, ms, "GGUF array '%s' runs past the file", key);
                    free_kv(&kv);
                    return -1;
                }
                kv.value = c->base + c->pos;
                kv.value_bytes = an * (uint64_t)es;
                c->pos += kv.value_bytes;
            }
        } else {
            int es = kv_scalar_bytes(type);
            if (es < 0) {
                tovin_err(msg, ms, "GGUF metadata '%s' has type %u", key, type);
                free_kv(&kv);
                return -1;
            }
            if (c->len - c->pos < (uint64_t)es) {
                tovin_err(msg, ms, "GGUF metadata '%s' truncated", key);
                free_kv(&kv);
                return -1;
            }
            kv.value = c->base + c->pos;
            kv.value_bytes = (uint64_t)es;
            c->pos += (uint64_t)es;
            // The alignment is taken from any scalar type through its unsigned form.
            if (strcmp(key, "general.alignment") == 0) {
                // If the key occurs again in the same shard, the later value replaces the earlier
                // one here.
                kv_read_scalar(type, kv.value, alignment, nullptr, nullptr);
                *has_alignment = true;
            }
        }
        if (keep) {
            // capacity starts at 0 on each call, so this growth works only while h->kvs is empty
            // on entry; open_shards ensures that by passing keep for the first shard alone. The
            // array grows to 16, 32, 64 and so on.
            if (h->kv_count == capacity) {
                uint64_t cap = capacity ? capacity * 2 : 16;
                void* grown = realloc(h->kvs, (size_t)cap * sizeof(tovin_kv));
                // A failed realloc leaves the old array in h->kvs, where closing the handle will
                // free it; only the entry not yet stored has to be released here.
                if (!grown) {
                    tovin_err(msg, ms, "out of memory");
                    free_kv(&kv);
                    return -1;
                }
                h->kvs = (tovin_kv*)grown;
                capacity = cap;
            }
            // The struct copy hands the key, string and tables to the handle, so kv must not be
            // freed after this point.
            h->kvs[h->kv_count++] = kv;
        } else {
            free_kv(&kv);
        }
    }
    return 0;
}

// Builds an open-addressing table with linear probing over n names. A slot holds the name's index
// plus one, so 0 means empty. The slot count is a power of two and at least twice n: 8 names get
// 16 slots and 9 names get 32. At least half the slots therefore stay empty, which is what ends
// each probe. Repeated names are all inserted, and the earliest is met first.
int build_hash_index(char** names, uint64_t n, uint64_t** slots_out, uint64_t** hashes_out,
                     uint64_t* slot_count) {
    // Below this bound neither n * 2 nor the doubling of slots can wrap around.
    if (n >= (1ull << 62)) return -1;
    uint64_t slots = 16;
    while (slots < n * 2) slots *= 2;
    uint64_t* sl = (uint64_t*)calloc((size_t)slots, sizeof(uint64_t));
    // Asks for at least one element, because malloc(0) may return null and would then look like a
    // failed allocation.
    uint64_t* hs = (uint64_t*)malloc((size_t)(n ? n : 1) * sizeof(uint64_t));
    if (!sl || !hs) {
        free(sl);
        free(hs);
        return -1;
    }
    for (uint64_t i = 0; i < n; ++i) {
        hs[i] = tovin_name_hash(names[i], strlen(names[i]));
        // Masking with slots - 1 acts as a modulo, which holds only because slots is a power of
        // two.
        uint64_t j = hs[i] & (slots - 1);
        while (sl[j]) j = (j + 1) & (slots - 1);
        sl[j] = i + 1;
    }
    *slots_out = sl;
    *hashes_out = hs;
    *slot_count = slots;
    return 0;
}

// Returns the index plus one of the first entry with this name, or 0 if there is none. It must
// step through slots exactly as build_hash_index does, since stopping at the first empty slot is
// valid only for the same probe order.
uint64_t lookup(const uint64_t* slots, const uint64_t* hashes, uint64_t slot_count, char* const* names,
                const char* name) {
    if (!slots) return 0;
    uint64_t hv = tovin_name_hash(name, strlen(name));
    uint64_t j = hv & (slot_count - 1);
    while (slots[j]) {
        uint64_t i = slots[j] - 1;
        // The stored hash is compared first so that strcmp runs only on likely matches; strcmp
        // still decides, since different names can share a hash.
        if (hashes[i] == hv && strcmp(names[i], name) == 0) return i + 1;
        j = (j + 1) & (slot_count - 1);
    }
    return 0;
}

// Opens the given paths in order as one model and sets *out only when everything has passed.
// Tensor indexes run across shards: if the first holds 10 tensors, the second shard's first tensor
// has index 10. Metadata is kept from paths[0] alone, so the order of the paths matters. The paths
// are copied and stay the caller's.
int open_shards(tovin_gguf** out, char** paths, uint32_t count, char* msg, size_t ms) {
    tovin_gguf* h = (tovin_gguf*)calloc(1, sizeof(tovin_gguf));
    if (h) h->shards = (tovin_gguf_shard*)calloc(count, sizeof(tovin_gguf_shard));
    if (!h || !h->shards) {
        free(h);
        tovin_err(msg, ms, "out of memory");
        return -1;
    }
    uint64_t tensor_cap = 0;
    for (uint32_t si = 0; si < count; ++si) {
        tovin_gguf_shard* s = &h->shards[si];
        // calloc left fd at 0, which is a valid descriptor; -1 keeps tovin_gguf_close from closing
        // it if a step fails before open.
        s->fd = -1;
        // Counted before anything is acquired, so that the cleanup at fail also covers the shard
        // being opened.
        h->shard_count = si + 1;
        const char* path = paths[si];
        s->path = strdup(path);
        if (!s->path) {
            tovin_err(msg, ms, "out of memory");
            goto fail;
        }
        s->fd = open(path, O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            tovin_err(msg, ms, "cannot open '%s': %s", path, strerror(errno));
            goto fail;
        }
        {
            struct stat st;
            // 24 bytes is the fixed header: 4 of magic, 4 of version and two 8-byte counts. With
            // this minimum met, the header reads below cannot run short, which is why their
            // results are not tested.
            if (fstat(s->fd, &st) != 0 || st.st_size < 24) {
                tovin_err(msg, ms, "'%s' is not a GGUF file (too small)", path);
                goto fail;
            }
            s->length = (uint64_t)st.st_size;
        }
        s->map = mmap(nullptr, (size_t)s->length, PROT_READ, MAP_PRIVATE, s->fd, 0);
        if (s->map == MAP_FAILED) {
            // MAP_FAILED is not null, so it is replaced here; otherwise the close function would
            // try to unmap it.
            s->map = nullptr;
            tovin_err(msg, ms, "cannot mmap '%s': %s", path, strerror(errno));
            goto fail;
        }
        {
            cursor c{(const unsigned char*)s->map, 0, s->length};
            if (memcmp(c.base, "GGUF", 4) != 0) {
                tovin_err(msg, ms, "'%s' is not a GGUF file (bad magic)", path);
                goto fail;
            }
            c.pos = 4;
            uint32_t version = 0;
            uint64_t ntensors = 0, nkv = 0;
            cur_u32(&c, &version);
            if (version != 2 && version != 3) {
                tovin_err(msg, ms, "unsupported GGUF version %u in '%s' (need 2 or 3)", version, path);
                goto fail;
            }
            s->version = version;
            cur_u64(&c, &ntensors);
            cur_u64(&c, &nkv);
            if (ntensors > kMaxCount) {
                tovin_err(msg, ms, "GGUF header invalid in '%s'", path);
                goto fail;
            }
            uint64_t alignment = 0;
            bool has_alignment = false;
            if (parse_kv(h, &c, nkv, si == 0, path, &alignment, &has_alignment, msg, ms) != 0) goto fail;
            // A shard that gives no alignment gets 32. An explicit 0 also becomes 32 in later
            // shards, but in the first shard it stays 0 and is refused by the next check.
            if (!has_alignment)
                alignment = 32;
            else if (alignment == 0 && si != 0)
                alignment = 32;
            // A power of two shares no bits with the number below it. 64 & 63 is 0 and passes,
            // while 48 & 47 is 32 and is refused.
            if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 1048576) {
                tovin_err(msg, ms, "GGUF alignment %llu is invalid in '%s'", (unsigned long long)alignment,
                          path);
                goto fail;
            }
            s->alignment = alignment;
            // The first test rules out wrap-around in the sum that the second one uses.
            if (h->tensor_count > UINT64_MAX - ntensors ||
                h->tensor_count + ntensors > (SIZE_MAX / sizeof(tovin_gguf_tensor))) {
                tovin_err(msg, ms, "GGUF tensor count overflows");
                goto fail;
            }
            uint64_t first = h->tensor_count;
            if (h->tensor_count + ntensors > tensor_cap) {
                // Grow by what the table may actually hold: each entry takes at least 24 bytes of the file.
                uint64_t want = h->tensor_count + (ntensors < s->length / 24 ? ntensors : s->length / 24) + 1;
                // Each successful realloc is stored even if the other fails, because the old block
                // is already gone and the handle must hold the live one. Entries may move here, so
                // pointers to tensors are valid only after loading has finished.
                void* a = realloc(h->tensors, (size_t)want * sizeof(tovin_gguf_tensor));
                void* b = a ? realloc(h->names, (size_t)want * sizeof(char*)) : nullptr;
                if (a) h->tensors = (tovin_gguf_tensor*)a;
                if (b) h->names = (char**)b;
                if (!a || !b) {
                    tovin_err(msg, ms, "out of memory");
                    goto fail;
                }
                tensor_cap = want;
            }
            for (uint64_t t = 0; t < ntensors; ++t) {
                uint64_t ns, nn;
                if (cur_str(&c, &ns, &nn) != 0) {
                    tovin_err(msg, ms, "GGUF tensor table truncated at %llu", (unsigned long long)t);
                    goto fail;
                }
                // Capacity falls below the declared count only when that count exceeds what the
                // file could hold. A 2400-byte first shard declaring 1000 tensors gets 100 + 1
                // places, and running out of them is reported as truncation.
                if (h->tensor_count >= tensor_cap) {
                    tovin_err(msg, ms, "GGUF tensor table truncated at %llu", (unsigned long long)t);
                    goto fail;
                }
                char* name = tovin_strndup(c.base + ns, nn);
                if (!name) {
                    tovin_err(msg, ms, "out of memory");
                    goto fail;
                }
                // The name is stored and the count raised before the rest of the entry is parsed,
                // so a later error still frees it. names owns the string; the tensor's name field
                // only shares it.
                h->names[h->tensor_count] = name;
                tovin_gguf_tensor* tr = &h->tensors[h->tensor_count];
                // Memory from realloc is not cleared, so this also leaves the dimensions beyond
                // the rank at zero.
                memset(tr, 0, sizeof *tr);
                tr->name = name;
                tr->shard = si;
                h->tensor_count++;
                uint32_t rank;
                if (cur_u32(&c, &rank) != 0) {
                    tovin_err(msg, ms, "'%s' ends inside the entry for tensor '%s'", path, name);
                    goto fail;
                }
                if (rank > 8) {
                    tovin_err(msg, ms, "tensor '%s' has rank %u (max %d)", name, rank, 8);
                    goto fail;
                }
                tr->rank = rank;
                // Rank 0 skips the loop and leaves one element, as for a scalar.
                uint64_t elements = 1;
                for (uint32_t d = 0; d < rank; ++d) {
                    uint64_t dim;
                    if (cur_u64(&c, &dim) != 0) {
                        tovin_err(msg, ms, "'%s' ends inside the entry for tensor '%s'", path, name);
                        goto fail;
                    }
                    // The zero test must come first, since the overflow test divides by dim. It
                    // also means that tensors without elements are refused.
                    if (dim == 0 || elements > UINT64_MAX / dim) {
                        tovin_err(msg, ms, "tensor '%s' has an invalid shape", name);
                        goto fail;
                    }
                    tr->dims[d] = dim;
                    elements *= dim;
                }
                tr->elements = elements;
                uint32_t type;
                uint64_t offset;
                if (cur_u32(&c, &type) != 0 || cur_u64(&c, &offset) != 0) {
                    tovin_err(msg, ms, "tensor '%s' header truncated", name);
                    goto fail;
                }
                tr->type = type;
                tr->offset = offset;
                uint64_t epb, bpb;
                if (tovin_type_geometry(type, &epb, &bpb) != 0) {
                    tovin_err(msg, ms, "tensor '%s': unknown ggml type %u", name, type);
                    goto fail;
                }
                // Types that pack several elements into a block need whole blocks along the first
                // dimension. With epb = 32, a first dimension of 64 passes while 48 leaves 16 over
                // and is refused, as is a tensor of rank 0.
                if (epb > 1 && (rank < 1 || tr->dims[0] % epb != 0)) {
                    tovin_err(msg, ms, "tensor '%s': %s needs ne[0] to be a multiple of %llu", name,
                              tovin_type_name(type), (unsigned long long)epb);
                    goto fail;
                }
                if (tovin_type_nbytes(type, elements, &tr->nbytes) != 0) {
                    tovin_err(msg, ms, "tensor '%s': %s cannot hold %llu elements", name,
                              tovin_type_name(type), (unsigned long long)elements);
                    goto fail;
                }
            }
            // Tensor data starts at the first aligned offset after the table. If the table ends at
            // 1000 and the alignment is 32, (1000 + 31) / 32 = 32 and the base is 1024.
            uint64_t base = (c.pos + alignment - 1) / alignment * alignment;
            if (base > s->length) {
                tovin_err(msg, ms, "GGUF alignment %llu is invalid in '%s'", (unsigned long long)alignment,
                          path);
                goto fail;
            }
            s->data_base = base;
            // Payload ranges can be checked only now, because the base depends on where the table
            // ended. Starting at first limits the pass to this shard's tensors, whose offsets are
            // relative to its own base.
            for (uint64_t t = first; t < h->tensor_count; ++t) {
                const tovin_gguf_tensor& tr = h->tensors[t];
                if (tr.offset % alignment != 0) {
                    tovin_err(msg, ms, "tensor '%s' is not aligned to %llu", tr.name,
                              (unsigned long long)alignment);
                    goto fail;
                }
                // Each subtraction relies on the test before it: base is at most the length, and
                // the offset is at most what follows base. Adding the three values instead could
                // wrap around.
                if (tr.offset > s->length - base || tr.nbytes > s->length - base - tr.offset) {
                    tovin_err(msg, ms, "tensor '%s' payload lies outside '%s'", tr.name, path);
                    goto fail;
                }
            }
        }
    }
    if (build_hash_index(h->names, h->tensor_count, &h->slots, &h->hashes, &h->slot_count) != 0) {
        tovin_err(msg, ms, "out of memory building the name index");
        goto fail;
    }
    // lookup yields the earliest holder of a name, so a repeated one does not find itself. If
    // tensors 0 and 5 share a name, checking i = 5 returns 1 instead of 6. This covers repeats
    // across shards too. Metadata keys get no such check, and the first of several equal keys is
    // the one found.
    for (uint64_t i = 0; i < h->tensor_count; ++i) {
        if (lookup(h->slots, h->hashes, h->slot_count, h->names, h->names[i]) != i + 1) {
            tovin_err(msg, ms, "tensor '%s' appears more than once", h->names[i]);
            goto fail;
        }
    }
    {
        // The index builder wants a plain array of names, so the keys are gathered in a temporary
        // one. It can be freed right after, because the index keeps only hashes and positions. The
        // enclosing braces end the scope of these variables before the fail label, since C++
        // forbids a goto past their initialisation into the same scope.
        char** keys = (char**)malloc((size_t)(h->kv_count ? h->kv_count : 1) * sizeof(char*));
        if (!keys) {
            tovin_err(msg, ms, "out of memory");
            goto fail;
        }
        for (uint64_t i = 0; i < h->kv_count; ++i) keys[i] = h->kvs[i].key;
        int rc = build_hash_index(keys, h->kv_count, &h->kv_slots, &h->kv_hashes, &h->kv_slot_count);
        free(keys);
        if (rc != 0) {
            tovin_err(msg, ms, "out of memory building the name index");
            goto fail;
        }
    }
    *out = h;
    return 0;
fail:
    tovin_gguf_close(h);
    return -1;
}

}  // namespace

// Accepts null and handles at any stage of opening. It relies on shard_count, tensor_count and
// kv_count covering exactly the entries that have been set up, and on null maps and negative
// descriptors marking what was never acquired.
void tovin_gguf_close(tovin_gguf* h) {
    if (!h) return;
    for (uint32_t i = 0; i < h->shard_count; ++i) {
        tovin_gguf_shard* s = &h->shards[i];
        if (s->map) munmap(s->map, (size_t)s->length);
        if (s->fd >= 0) close(s->fd);
        free(s->path);
    }
    free(h->shards);
    for (uint64_t i = 0; i < h->tensor_count; ++i) free(h->names[i]);
    free(h->names);
    free(h->tensors);
    free(h->slots);
    free(h->hashes);
    for (uint64_t i = 0; i < h->kv_count; ++i) free_kv(&h->kvs[i]);
    free(h->kvs);
    free(h->kv_slots);
    free(h->kv_hashes);
    free(h);
}

// Opens just the named file, even if its name looks like one part of a set. *out is cleared first,
// so it is null after any failure.
int tovin_gguf_open(tovin_gguf** out, const char* path, char* msg, size_t ms) {
    if (out) *out = nullptr;
    if (!out || !path) {
        tovin_err(msg, ms, "tovin_gguf_open: null argument");
        return -1;
    }
    char* one[1] = {(char*)path};
    return open_shards(out, one, 1, msg, ms);
}

// Opens the whole set when path names any one of its parts, and otherwise opens path as a single
// file. The names are generated in order from part 1, so metadata comes from part 1 whichever part
// the caller gave.
int tovin_gguf_open_split(tovin_gguf** out, const char* path, char* msg, size_t ms) {
    if (out) *out = nullptr;
    if (!out || !path) {
        tovin_err(msg, ms, "tovin_gguf_open_split: null argument");
        return -1;
    }
    size_t n = strlen(path);
    const size_t tail = 1 + 5 + 4 + 5 + 5;  // "-NNNNN-of-MMMMM.gguf"
    // The strict comparison with tail requires at least one character before the suffix. For
    // "m-00002-of-00003.gguf" n is 21 and tail is 20, so the dash is expected at index 1, "-of-"
    // at 7 and ".gguf" at 16.
    if (n > tail && path[n - tail] == '-' && memcmp(path + n - 14, "-of-", 4) == 0 &&
        strcmp(path + n - 5, ".gguf") == 0) {
        unsigned part = 0, total = 0;
        bool digits = true;
        for (size_t i = 0; i < 5; ++i) {
            char a = path[n - tail + 1 + i], b = path[n - 10 + i];
            if (a < '0' || a > '9' || b < '0' || b > '9') digits = false;
            // The sums are meaningless when a character is not a digit, and the digits flag keeps
            // them from being used then.
            part = part * 10 + unsigned(a - '0');
            total = total * 10 + unsigned(b - '0');
        }
        // Names such as "00001-of-00001", or with a part number of 0 or above the total, fall
        // through and are opened as single files.
        if (digits && total >= 2 && total <= 999 && part >= 1 && part <= total) {
            size_t prefix = n - tail;
            // calloc sets the entries to null, so the free loop below can run over all of them
            // even when an allocation stopped half way.
            char** paths = (char**)calloc(total, sizeof(char*));
            if (!paths) {
                tovin_err(msg, ms, "out of memory");
                return -1;
            }
            int rc = -1;
            bool ok = true;
            for (unsigned i = 0; i < total && ok; ++i) {
                paths[i] = (char*)malloc(prefix + tail + 1);
                if (!paths[i]) {
                    ok = false;
                    break;
                }
                memcpy(paths[i], path, prefix);
                // The suffix is exactly tail characters, as numbers up to 999 padded to five
                // digits never grow wider, and the extra byte holds the terminator.
                snprintf(paths[i] + prefix, tail + 1, "-%05u-of-%05u.gguf", i + 1, total);
            }
            if (ok)
                rc = open_shards(out, paths, total, msg, ms);
            else
                tovin_err(msg, ms, "out of memory");
            for (unsigned i = 0; i < total; ++i) free(paths[i]);
            free(paths);
            return rc;
        }
    }
    char* one[1] = {(char*)path};
    return open_shards(out, one, 1, msg, ms);
}

uint64_t tovin_gguf_count(const tovin_gguf* h) {
    return h ? h->tensor_count : 0;
}
// The returned pointer refers to the handle's own table, so the caller must not free it. An index
// past the end gives null.
const tovin_gguf_tensor* tovin_gguf_at(const tovin_gguf* h, uint64_t i) {
    return h && i < h->tensor_count ? &h->tensors[i] : nullptr;
}
const tovin_gguf_tensor* tovin_gguf_find(const tovin_gguf* h, const char* name) {
    if (!h || !name) return nullptr;
    uint64_t i = lookup(h->slots, h->hashes, h->slot_count, h->names, name);
    return i ? &h->tensors[i - 1] : nullptr;
}
// Returns the payload's address inside the mapping without copying. The range is tested again
// because the tensor record comes from the caller. The mapping is read-only, so writing through
// this pointer would fault.
const void* tovin_gguf_data(const tovin_gguf* h, const tovin_gguf_tensor* t) {
    if (!h || !t || t->shard >= h->shard_count) return nullptr;
    const tovin_gguf_shard* s = &h->shards[t->shard];
    if (s->data_base > s->length || t->offset > s->length - s->data_base ||
        t->nbytes > s->length - s->data_base - t->offset)
        return nullptr;
    return (const char*)s->map + s->data_base + t->offset;
}
// Copies length bytes, starting offset bytes into the tensor, by reading the descriptor instead of
// the mapping. pread takes an explicit position, so calls do not disturb one another's file
// offset. A null buffer is accepted only for a length of 0. After a failure the buffer may be
// partly filled.
int tovin_gguf_read(const tovin_gguf* h, const tovin_gguf_tensor* t, uint64_t offset, void* buffer,
                    uint64_t length, char* msg, size_t ms) {
    if (!h || !t || t->shard >= h->shard_count || (!buffer && length) || offset > t->nbytes ||
        length > t->nbytes - offset) {
        tovin_err(msg, ms, "tovin_gguf_read: range outside tensor");
        return -1;
    }
    const tovin_gguf_shard* s = &h->shards[t->shard];
    uint64_t start = s->data_base + t->offset + offset;
    if (start > s->length || length > s->length - start) {
        tovin_err(msg, ms, "tovin_gguf_read: range outside file");
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t r = pread(s->fd, (char*)buffer + done, (size_t)(length - done), (off_t)(start + done));
        // A signal may interrupt the call before any data arrives; that is retried, not reported
        // as an error.
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 before the range is complete means that the file has become shorter since
        // it was opened.
        if (r <= 0) {
            tovin_err(msg, ms, "read of tensor '%s' failed: %s", t->name,
                      r == 0 ? "unexpected EOF" : strerror(errno));
            return -1;
        }
        // pread may deliver less than asked, so the loop moves on by what actually came.
        done += (uint64_t)r;
    }
    return 0;
}
int tovin_gguf_mapping(const tovin_gguf* h, uint32_t i, const void** a, uint64_t* l) {
    if (!h || !a || !l || i >= h->shard_count) return -1;
    *a = h->shards[i].map;
    *l = h->shards[i].length;
    return 0;
}
// Reverses the stored order, in which the fastest-varying dimension comes first: {4, 3, 2} becomes
// {2, 3, 4}. dims needs room for rank entries, at most 8 for a tensor loaded here, and must not be
// the tensor's own array.
void tovin_gguf_shape_row_major(const tovin_gguf_tensor* t, uint64_t* dims) {
    if (!t || !dims) return;
    for (uint32_t i = 0; i < t->rank; ++i) dims[i] = t->dims[t->rank - 1 - i];
}
uint64_t tovin_gguf_kv_count(const tovin_gguf* h) {
    return h ? h->kv_count : 0;
}
const tovin_kv* tovin_gguf_kv_at(const tovin_gguf* h, uint64_t i) {
    return h && i < h->kv_count ? &h->kvs[i] : nullptr;
}
// Repeats the probe of lookup because the keys live inside the entries and there is no separate
// name array to pass. If a key was stored more than once, the first entry is returned.
const tovin_kv* tovin_gguf_kv_find(const tovin_gguf* h, const char* key) {
    if (!h || !key || !h->kv_slots) return nullptr;
    uint64_t hv = tovin_name_hash(key, strlen(key));
    uint64_t j = hv & (h->kv_slot_count - 1);
    while (h->kv_slots[j]) {
        uint64_t i = h->kv_slots[j] - 1;
        if (h->kv_hashes[i] == hv && strcmp(h->kvs[i].key, key) == 0) return &h->kvs[i];
        j = (j + 1) & (h->kv_slot_count - 1);
    }
    return nullptr;
}
const char* tovin_kv_key(const tovin_kv* kv) {
    return kv ? kv->key : nullptr;
}
int tovin_kv_type(const tovin_kv* kv) {
    return kv ? (int)kv->type : -1;
}
// Non-array entries hold a filler in arr_type, so the entry's own type is tested first and -1 is
// returned for them.
int tovin_kv_arr_type(const tovin_kv* kv) {
    return kv && kv->type == kTypeArray ? (int)kv->arr_type : -1;
}
int tovin_kv_arr_len(const tovin_kv* kv, uint64_t* n) {
    if (!kv || !n || kv->type != kTypeArray) return -1;
    *n = kv->arr_count;
    return 0;
}
// The string belongs to the handle and must not be freed by the caller.
int tovin_kv_str(const tovin_kv* kv, const char** s) {
    if (!kv || !s || kv->type != kTypeString) return -1;
    *s = kv->str;
    return 0;
}
// Accepts any scalar type and converts it by the rules of kv_read_scalar, so a negative integer
// wraps while a negative float becomes 0. Strings and arrays are refused.
int tovin_kv_u64(const tovin_kv* kv, uint64_t* v) {
    if (!kv || !v || kv_scalar_bytes(kv->type) < 0) return -1;
    kv_read_scalar(kv->type, kv->value, v, nullptr, nullptr);
    return 0;
}
// Floats lose their fraction and are clamped to the int64 range; unsigned values above INT64_MAX
// come out negative.
int tovin_kv_i64(const tovin_kv* kv, int64_t* v) {
    if (!kv || !v || kv_scalar_bytes(kv->type) < 0) return -1;
    kv_read_scalar(kv->type, kv->value, nullptr, v, nullptr);
    return 0;
}
int tovin_kv_f64(const tovin_kv* kv, double* v) {
    if (!kv || !v || kv_scalar_bytes(kv->type) < 0) return -1;
    kv_read_scalar(kv->type, kv->value, nullptr, nullptr, v);
    return 0;
}
// Stricter than the numeric getters: only the bool type is accepted, so an integer 1 is refused.
int tovin_kv_bool(const tovin_kv* kv, int* v) {
    if (!kv || !v || kv->type != 7) return -1;
    *v = *(const unsigned char*)kv->value ? 1 : 0;
    return 0;
}
// The result points into the mapping, just past the 8-byte length prefix, and has no terminator,
// so callers must use *n and not strlen.
int tovin_kv_arr_str(const tovin_kv* kv, uint64_t i, const char** s, uint64_t* n) {
    if (!kv || !s || !n || kv->type != kTypeArray || kv->arr_type != kTypeString || i >= kv->arr_count)
        return -1;
    *s = (const char*)kv->value + kv->str_offsets[i] + 8;
    *n = kv->str_lengths[i];
    return 0;
}
// Works on arrays of any scalar type; the negative width excludes string arrays. Elements are
// packed, so element i lies i * es bytes in: index 3 of a 4-byte type is at byte 12. Passing
// through double keeps float values exact, while large integers may be rounded.
int tovin_kv_arr_f32(const tovin_kv* kv, uint64_t i, float* v) {
    if (!kv || !v || kv->type != kTypeArray || i >= kv->arr_count) return -1;
    int es = kv_scalar_bytes(kv->arr_type);
    if (es < 0) return -1;
    double d;
    kv_read_scalar(kv->arr_type, (const char*)kv->value + i * (uint64_t)es, nullptr, nullptr, &d);
    *v = (float)d;
    return 0;
}
// Float elements are truncated and clamped as in tovin_kv_i64.
int tovin_kv_arr_i64(const tovin_kv* kv, uint64_t i, int64_t* v) {
    if (!kv || !v || kv->type != kTypeArray || i >= kv->arr_count) return -1;
    int es = kv_scalar_bytes(kv->arr_type);
    if (es < 0) return -1;
    kv_read_scalar(kv->arr_type, (const char*)kv->value + i * (uint64_t)es, nullptr, v, nullptr);
    return 0;
}
// A null handle, an absent key or a value that is not a string gives a string literal, so the
// result is never null and must not be freed.
const char* tovin_gguf_arch(const tovin_gguf* h) {
    const tovin_kv* kv = tovin_gguf_kv_find(h, "general.architecture");
    return kv && kv->type == kTypeString ? kv->str : "";
}
// Reports the first shard's value; later shards may use a different alignment, which is already
// worked into their data_base.
uint64_t tovin_gguf_alignment(const tovin_gguf* h) {
    return h && h->shard_count ? h->shards[0].alignment : 0;
}
uint32_t tovin_gguf_version(const tovin_gguf* h) {
    return h && h->shard_count ? h->shards[0].version : 0;
}
uint32_t tovin_gguf_shard_count(const tovin_gguf* h) {
    return h ? h->shard_count : 0;
}
// 0 can only mean a null handle or a bad index, because the data of an opened shard starts after
// its 24-byte header.
uint64_t tovin_gguf_data_base(const tovin_gguf* h, uint32_t i) {
    return h && i < h->shard_count ? h->shards[i].data_base : 0;
}

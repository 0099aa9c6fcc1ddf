/*
 * Reads single members out of a JSON object held in memory, without building a tree. Each getter
 * first has find_key scan the entire object, so malformed text anywhere makes the lookup fail
 * before a value is decoded. The getters for strings, numbers and offsets then parse the value
 * again from the place the scan found. Nothing is kept between calls except the C locale, so each
 * call scans the object anew.
 */
#include "tts-service/json_reader.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_text.h"

namespace {

// Bounds the recursion of skip_value. A member's value is depth 0, so a value at depth 32 is
// accepted and one at depth 33, even a plain number, is refused.
constexpr int kMaxDepth = 32;
// Includes the terminator: a top-level key longer than 127 decoded bytes makes the lookup fail,
// whichever member was asked for. Nested keys are validated without a buffer and have no such
// limit.
constexpr size_t kKeyBufferSize = 128;

// Numbers are read in the C locale whatever the process locale is: payloads always use ".".
locale_t c_numeric_locale() {
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return loc;
}

// The unread text is [p, end). It need not be NUL-terminated, so p is compared with end before it
// is dereferenced.
struct json_cursor {
    const char* p;
    const char* end;
};

void skip_ws(json_cursor* c) {
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) c->p++;
}

// Moves the cursor past the four digits only when they were valid.
int hex4(json_cursor* c, unsigned* out) {
    if (json_hex4(c->p, c->end, out) != 0) return -1;
    c->p += 4;
    return 0;
}

// Appends the UTF-8 form of `cp`; refuses 0, surrogates, values above U+10FFFF and a write that
// would leave no room for the terminator. With a null buffer only the checks run.
int emit_utf8(char* buffer, size_t size, size_t* pos, unsigned cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    char tmp[4];
    size_t n = json_utf8_encode(cp, tmp);
    if (buffer) {
        if (*pos + n + 1 > size) return -1;
        memcpy(buffer + *pos, tmp, n);
    }
    *pos += n;
    return 0;
}

// Reads one string at the cursor (which must be at '"'). With a buffer the decoded bytes are written
// and NUL-terminated; running out of room fails. Without one the string is only validated.
int parse_string(json_cursor* c, char* buffer, size_t size) {
    if (c->p >= c->end || *c->p != '"') return -1;
    c->p++;
    size_t pos = 0;
    if (buffer && size == 0) return -1;
    while (c->p < c->end) {
        // Unsigned, so that bytes of 0x80 and above in UTF-8 text do not compare as negative and
        // fail the control-character test below.
        unsigned char ch = (unsigned char)*c->p;
        if (ch == '"') {
            c->p++;
            if (buffer) buffer[pos] = '\0';
            return 0;
        }
        if (ch < 0x20) return -1;
        if (ch != '\\') {
            if (buffer) {
                // Needs room for this byte and the terminator: with size 4, a byte at pos 2 fits
                // and one at pos 3 is refused.
                if (pos + 2 > size) return -1;
                buffer[pos] = (char)ch;
            }
            pos++;
            c->p++;
            continue;
        }
        c->p++;
        if (c->p >= c->end) return -1;
        char e = *c->p++;
        unsigned out;
        switch (e) {
            case '"':
                out = '"';
                break;
            case '\\':
                out = '\\';
                break;
            case '/':
                out = '/';
                break;
            case 'b':
                out = '\b';
                break;
            case 'f':
                out = '\f';
                break;
            case 'n':
                out = '\n';
                break;
            case 'r':
                out = '\r';
                break;
            case 't':
                out = '\t';
                break;
            case 'u': {
                unsigned hi;
                if (hex4(c, &hi) != 0) return -1;
                // A low surrogate may only follow a high one.
                if (hi >= 0xDC00 && hi <= 0xDFFF) return -1;
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u') return -1;
                    c->p += 2;
                    unsigned lo;
                    if (hex4(c, &lo) != 0) return -1;
                    if (lo < 0xDC00 || lo > 0xDFFF) return -1;
                    out = 0x10000 + (hi - 0xD800) * 0x400 + (lo - 0xDC00);
                } else {
                    out = hi;
                }
                if (emit_utf8(buffer, size, &pos, out) != 0) return -1;
                // emit_utf8 has already written the bytes and advanced pos, so the single-byte
                // store below must be skipped.
                continue;
            }
            default:
                return -1;
        }
        if (buffer) {
            if (pos + 2 > size) return -1;
            buffer[pos] = (char)out;
        }
        pos++;
    }
    return -1;
}

// Checks the JSON number grammar without converting, and moves the cursor only on success. It
// stops at the first character that does not belong: "012" ends after the 0, and the caller then
// refuses the 1 because it expects a separator.
int parse_number(json_cursor* c) {
    const char* p = c->p;
    if (p < c->end && *p == '-') p++;
    if (p >= c->end) return -1;
    if (*p == '0') {
        p++;
    } else if (*p >= '1' && *p <= '9') {
        while (p < c->end && *p >= '0' && *p <= '9') p++;
    } else {
        return -1;
    }
    if (p < c->end && *p == '.') {
        p++;
        if (p >= c->end || *p < '0' || *p > '9') return -1;
        while (p < c->end && *p >= '0' && *p <= '9') p++;
    }
    if (p < c->end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < c->end && (*p == '+' || *p == '-')) p++;
        if (p >= c->end || *p < '0' || *p > '9') return -1;
        while (p < c->end && *p >= '0' && *p <= '9') p++;
    }
    c->p = p;
    return 0;
}

int literal(json_cursor* c, const char* word) {
    size_t n = strlen(word);
    if ((size_t)(c->end - c->p) < n || memcmp(c->p, word, n) != 0) return -1;
    c->p += n;
    return 0;
}

// Validates one value of any type and leaves the cursor just after it. A comma must be followed by
// another member or element, so "[1,]" fails when the next round meets the bracket.
int skip_value(json_cursor* c, int depth) {
    if (depth > kMaxDepth) return -1;
    skip_ws(c);
    if (c->p >= c->end) return -1;
    char ch = *c->p;
    if (ch == '"') return parse_string(c, nullptr, 0);
    if (ch == '{') {
        c->p++;
        skip_ws(c);
        if (c->p < c->end && *c->p == '}') {
            c->p++;
            return 0;
        }
        for (;;) {
            skip_ws(c);
            if (parse_string(c, nullptr, 0) != 0) return -1;
            skip_ws(c);
            if (c->p >= c->end || *c->p != ':') return -1;
            c->p++;
            if (skip_value(c, depth + 1) != 0) return -1;
            skip_ws(c);
            if (c->p >= c->end) return -1;
            if (*c->p == '}') {
                c->p++;
                return 0;
            }
            if (*c->p != ',') return -1;
            c->p++;
        }
    }
    if (ch == '[') {
        c->p++;
        skip_ws(c);
        if (c->p < c->end && *c->p == ']') {
            c->p++;
            return 0;
        }
        for (;;) {
            if (skip_value(c, depth + 1) != 0) return -1;
            skip_ws(c);
            if (c->p >= c->end) return -1;
            if (*c->p == ']') {
                c->p++;
                return 0;
            }
            if (*c->p != ',') return -1;
            c->p++;
        }
    }
    if (ch == 't') return literal(c, "true");
    if (ch == 'f') return literal(c, "false");
    if (ch == 'n') return literal(c, "null");
    return parse_number(c);
}

// Scans the whole top-level object; reports where the requested member's value starts.
int find_key(const char* data, size_t length, const char* name, const char** value, const char** end) {
    // A null pointer with length 0 counts as empty text and is refused below for lacking an
    // opening brace.
    if (!data && length) return -1;
    if (!name) return -1;
    json_cursor c{data, data + length};
    const char* found = nullptr;
    skip_ws(&c);
    if (c.p >= c.end || *c.p != '{') return -1;
    c.p++;
    skip_ws(&c);
    if (c.p < c.end && *c.p == '}') {
        c.p++;
    } else {
        for (;;) {
            char key[kKeyBufferSize];
            if (parse_string(&c, key, sizeof key) != 0) return -1;
            skip_ws(&c);
            if (c.p >= c.end || *c.p != ':') return -1;
            c.p++;
            skip_ws(&c);
            if (strcmp(key, name) == 0) {
                // A second member with the requested name refuses the object rather than picking
                // one; repeats of other names are not noticed.
                if (found) return -1;
                found = c.p;
            }
            if (skip_value(&c, 0) != 0) return -1;
            skip_ws(&c);
            if (c.p >= c.end) return -1;
            if (*c.p == '}') {
                c.p++;
                break;
            }
            if (*c.p != ',') return -1;
            c.p++;
            skip_ws(&c);
            if (c.p >= c.end || *c.p == '}') return -1;
        }
    }
    skip_ws(&c);
    // Anything but whitespace after the closing brace is refused.
    if (c.p != c.end) return -1;
    if (value) *value = found;
    if (end) *end = c.end;
    // 1 means found, 0 means a well-formed object without the member; -1 above covers malformed
    // text.
    return found ? 1 : 0;
}

}  // namespace

// Passes on find_key's three results, so compare with 1 instead of testing for nonzero.
int json_object_has_key(const char* data, size_t length, const char* name) {
    return find_key(data, length, name, nullptr, nullptr);
}

// Absent, malformed, not a string and too long for the buffer all give 0. Use the buffer only
// after a 1, since a failed parse can leave part of the string in it.
int json_object_get_string(const char* data, size_t length, const char* name, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    const char* v;
    const char* end;
    if (find_key(data, length, name, &v, &end) != 1) return 0;
    if (*v != '"') return 0;
    json_cursor c{v, end};
    return parse_string(&c, buffer, size) == 0 ? 1 : 0;
}

int json_object_get_number(const char* data, size_t length, const char* name, double* value) {
    const char* v;
    const char* end;
    if (find_key(data, length, name, &v, &end) != 1) return 0;
    json_cursor c{v, end};
    if (parse_number(&c) != 0) return 0;
    size_t n = (size_t)(c.p - v);
    char tmp[512];
    // strtod needs a terminator the payload does not have, so the digits are copied; up to 511
    // characters fit on the stack.
    char* text = n < sizeof tmp ? tmp : (char*)malloc(n + 1);
    if (!text) return 0;
    memcpy(text, v, n);
    text[n] = '\0';
    char* stop = nullptr;
    locale_t loc = c_numeric_locale();
    double d = loc ? strtod_l(text, &stop, loc) : strtod(text, &stop);
    bool whole = stop == text + n;
    if (text != tmp) free(text);
    // Refuses numbers that overflow a double, such as 1e999, which converts to infinity.
    if (!whole || !std::isfinite(d)) return 0;
    skip_ws(&c);
    if (c.p >= c.end || (*c.p != ',' && *c.p != '}')) return 0;
    if (value) *value = d;
    return 1;
}

// Returns 1 with an array the caller must free, 0 when the member is absent and -1 on any error.
// An empty array gives 1 with a null pointer and a count of 0.
int json_object_get_offsets(const char* data, size_t length, const char* name, uint64_t** values,
                            size_t* count, size_t maximum) {
    if (!values || !count) return -1;
    *values = nullptr;
    *count = 0;
    const char* v;
    const char* end;
    int r = find_key(data, length, name, &v, &end);
    if (r <= 0) return r;
    json_cursor c{v, end};
    if (*c.p != '[') return -1;
    c.p++;
    skip_ws(&c);
    if (c.p < c.end && *c.p == ']') return 1;
    uint64_t* arr = nullptr;
    size_t n = 0, cap = 0;
    for (;;) {
        // Requiring a digit here rules out signs, nested values and a trailing comma; an element
        // beyond maximum fails the call instead of being dropped.
        if (c.p >= c.end || *c.p < '0' || *c.p > '9' || n >= maximum) goto fail;
        {
            uint64_t x = 0;
            while (c.p < c.end && *c.p >= '0' && *c.p <= '9') {
                uint64_t d = (uint64_t)(*c.p - '0');
                // Tests before multiplying. With x at 1844674407370955161, a next digit of 5 gives
                // exactly UINT64_MAX and passes, while 6 is refused.
                if (x > (UINT64_MAX - d) / 10) goto fail;
                x = x * 10 + d;
                c.p++;
            }
            if (n == cap) {
                size_t nc = cap ? cap * 2 : 16;
                // Since n is below maximum here, the capped capacity still leaves room for this
                // element.
                if (nc > maximum) nc = maximum;
                uint64_t* na = (uint64_t*)realloc(arr, nc * sizeof *arr);
                // A failed realloc leaves arr allocated, so it is kept for the free at fail.
                if (!na) goto fail;
                arr = na;
                cap = nc;
            }
            arr[n++] = x;
        }
        skip_ws(&c);
        if (c.p >= c.end) goto fail;
        if (*c.p == ']') break;
        if (*c.p != ',') goto fail;
        c.p++;
        skip_ws(&c);
    }
    *values = arr;
    *count = n;
    return 1;
// The outputs still hold null and 0 here, because they are set only after the closing bracket.
fail:
    free(arr);
    return -1;
}

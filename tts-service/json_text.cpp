#include "tts-service/json_text.h"

int json_hex4(const char* p, const char* end, unsigned* out) {
    if (end - p < 4) return -1;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        char ch = p[i];
        unsigned d;
        if (ch >= '0' && ch <= '9')
            d = unsigned(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            d = unsigned(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            d = unsigned(ch - 'A' + 10);
        else
            return -1;
        // Digits 00e9 step v through 0, 0, 14 and 233; a bad digit returns earlier, leaving *out
        // untouched.
        v = v * 16 + d;
    }
    *out = v;
    return 0;
}

size_t json_utf8_encode(unsigned cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, giving bytes E2 82 AC.
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Small pieces of JSON string decoding shared by the service's payload reader and the model-file
// header readers.
#pragma once

#include <cstddef>

// Reads the four hex digits of a \u escape at `p` (bounded by `end`); 0 with the value, -1 otherwise.
int json_hex4(const char* p, const char* end, unsigned* out);

// Writes the UTF-8 form of code point `cp` (at most U+10FFFF) into `out` and returns its length (1 to 4).
size_t json_utf8_encode(unsigned cp, char out[4]);

#pragma once

#include <locale.h>
#include <stdlib.h>

// A decimal number from a setting, read with "." as the separator whatever locale the process runs in
// (strtod would take "," under a German locale and stop at the "." of "0.5").
inline double qwen_strtod_c(const char* text, char** end) {
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return c_numeric ? strtod_l(text, end, c_numeric) : strtod(text, end);
}

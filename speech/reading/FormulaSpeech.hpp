#pragma once

#include <string>
#include <string_view>

namespace tessaril::speech {

// The spoken words of a formula written in the notes' small LaTeX-like notation: ASCII letters, numbers, the
// operators + - = * / < > and parentheses, brace groups, superscripts and subscripts, and the commands frac
// (dfrac, tfrac), sqrt, times, cdot, div, le(q), ge(q), ne(q) and pm. Anything else, malformed input, and
// formulas longer than 512 characters, nested deeper than 8 or with more than 128 tokens are spoken as the
// one generic word "read.extension.formula". `languageIdentifier` picks the words' language.
std::string spokenFormula(std::string_view source, std::string_view languageIdentifier);

}  // namespace tessaril::speech

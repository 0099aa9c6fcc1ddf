#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Small UTF-8 helpers shared by the tokenizer components.
namespace tessaril::tokenizer::utf8 {

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the bytes there are
// not a well-formed sequence (stray continuation byte, overlong form, surrogate, cut-off sequence).
std::size_t sequenceLength(std::string_view text, std::size_t pos);

// Decodes the code point at text[pos] (which must start a well-formed sequence of `length` bytes).
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t length);

void append(std::string& out, char32_t codePoint);

// Converts bytes to well-formed UTF-8: every maximal ill-formed subsequence becomes one U+FFFD,
// as the Unicode standard recommends (and as most UTF-8 decoders do).
std::string toValidLossy(std::string_view bytes);

// How many bytes at the end of `bytes` form the beginning of a sequence that more bytes could
// still complete (0 to 3). The stream decoder holds those bytes back.
std::size_t incompleteTailLength(std::string_view bytes);

bool isValid(std::string_view text);

}  // namespace tessaril::tokenizer::utf8

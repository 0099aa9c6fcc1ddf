#include "speech/reading/WideDisplayCharacter.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessaril::speech {

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr Range kWideRanges[] = {
    {0x1100, 0x115F},    // Hangul Jamo initial consonants
    {0x2E80, 0xA4CF},    // CJK radicals through Yi
    {0xAC00, 0xD7A3},    // Hangul syllables
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE10, 0xFE6F},    // vertical forms, CJK compatibility forms, small form variants
    {0xFF01, 0xFF60},    // full-width forms
    {0x1F000, 0x1FFFF},  // emoji and symbol blocks of the supplementary planes
    {0x20000, 0x3FFFF},  // CJK extensions
};

bool isWideScalar(UChar32 scalar) {
  if (u_hasBinaryProperty(scalar, UCHAR_EMOJI_PRESENTATION)) return true;
  const auto value = static_cast<std::uint32_t>(scalar);
  for (const Range& range : kWideRanges)
    if (value - range.first <= range.last - range.first) return true;  // unsigned: below the start wraps
  return scalar == 0xFE0F;
}

}  // namespace

bool isWideDisplayCharacter(std::string_view character) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
  const auto length = static_cast<std::int32_t>(character.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar >= 0 && isWideScalar(scalar)) return true;
  }
  return false;
}

}  // namespace tessaril::speech

/*
 * Encodes UTF-16 text as UTF-8 and records, for every byte written, the offset of the unit it came
 * from.
 */
#include "markdown/model/Utf8Offsets.hpp"

namespace tessaril::markdown {

Utf8WithOffsets utf8WithOffsets(QStringView text) {
  Utf8WithOffsets out;
  out.bytes.reserve(static_cast<size_t>(text.size()));
  out.utf16Offsets.reserve(static_cast<size_t>(text.size()) + 1);
  // The only place that appends a byte, so bytes and offsets stay the same length during the loop.
  const auto put = [&out](char byte, qsizetype at) {
    out.bytes.push_back(byte);
    out.utf16Offsets.push_back(at);
  };
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    char32_t c = text[i].unicode();
    if (QChar::isSurrogate(c)) {
      // A lone surrogate still yields one byte and one offset, so later positions stay right.
      if (!(QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate())) {
        put('?', i);
        continue;
      }
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
    }
    const qsizetype at = i;
    if (c < 0x80) {
      put(static_cast<char>(c), at);
    } else if (c < 0x800) {
      put(static_cast<char>(0xC0 | (c >> 6)), at);
      put(static_cast<char>(0x80 | (c & 0x3F)), at);
    } else if (c < 0x10000) {
      put(static_cast<char>(0xE0 | (c >> 12)), at);
      put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)), at);
      put(static_cast<char>(0x80 | (c & 0x3F)), at);
    } else {
      put(static_cast<char>(0xF0 | (c >> 18)), at);
      put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)), at);
      put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)), at);
      put(static_cast<char>(0x80 | (c & 0x3F)), at);
      // Only surrogate pairs reach this branch; the low half is skipped, and all four bytes keep
      // the high half's offset.
      ++i;
    }
  }
  // Lets the end of a range map back too.
  out.utf16Offsets.push_back(n);
  return out;
}

}  // namespace tessaril::markdown

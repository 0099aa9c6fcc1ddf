#pragma once

#include <QStringView>

#include <string>
#include <vector>

namespace tessaril::markdown {

// A text's UTF-8 bytes together with the UTF-16 offset each byte came from, made in one pass so the two
// always agree: libraries that work on UTF-8 (the code highlighter) report byte positions that the note's
// UTF-16 ranges need back. A surrogate without its partner is written as one '?', as QString::toUtf8 does.
struct Utf8WithOffsets {
  std::string bytes;
  // utf16Offsets[b] is the offset of the unit that byte b encodes; the last entry (at bytes.size()) is the
  // text's length.
  std::vector<qsizetype> utf16Offsets;
};

Utf8WithOffsets utf8WithOffsets(QStringView text);

}  // namespace tessaril::markdown

#pragma once

#include <QString>

namespace tessaril::markdown::testing {

// About `bytes` of UTF-8 of a note that uses every kind of block and inline mark: one section repeated with
// its number. The benchmark parses and writes the 1 MB form; the parse tests check the same text.
inline QString largeNote(qsizetype bytes = 1'000'000) {
  const QString section = QString::fromUtf8(
      "## Section {n}\n"
      "\n"
      "A paragraph with **bold**, *italic*, ~~struck~~, `inline code`, <u>underlined</u> text and a "
      "[link](notes/other-{n}.md), a formula $x^{n}$ and a footnote[^f{n}]. 中文内容与 English mixed.\n"
      "Second line of the same paragraph, long enough to wrap in the editor when it is shown.\n"
      "\n"
      "- bullet one with *emphasis*\n"
      "  - nested bullet\n"
      "1. ordered first\n"
      "2. ordered second\n"
      "- [ ] open task\n"
      "- [x] done task <!-- tessaril-ai-task:T{n} -->\n"
      "> a quoted line with **strong** words\n"
      "\n"
      "```swift\n"
      "let value = compute({n})\n"
      "print(value)\n"
      "```\n"
      "\n"
      "| name | value | note |\n"
      "| --- | :---: | ---: |\n"
      "| a{n} | **{n}** | `x` |\n"
      "| b | c | d |\n"
      "\n"
      "> [!NOTE] Remember\n"
      "> callout body\n"
      "\n"
      "[^f{n}]: The footnote text.\n"
      "\n");
  QString text;
  qsizetype size = 0;
  for (int n = 0; size < bytes; ++n) {
    const QString part = QString(section).replace(QStringLiteral("{n}"), QString::number(n));
    text += part;
    size += part.toUtf8().size();
  }
  return text;
}

}  // namespace tessaril::markdown::testing

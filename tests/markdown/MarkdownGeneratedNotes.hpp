#pragma once

// Notes generated from a fixed seed, shared by the tests that hold the parser and the writer to what they
// made before and by the tests of editing.
#include <QList>
#include <QString>

#include <iterator>
#include <random>

namespace tessaril::markdown::testing {

// Notes made of random lines and inline parts (a fixed seed, so the same notes every run): the block and
// inline rules meet in more ways than hand-written samples show.
inline QList<QString> generatedSamples() {
  static const char* const lines[] = {
      "# Title", "## Sub *it*", "plain words", "", "", "- item **b**", "  - nested `c`", "\t- tab item",
      "1. one", "2) two", "- [ ] task", "- [x] done <!-- tessaril-ai-task:G1 -->", "> quote", "> > deeper",
      "> [!TIP] Tip", "> body", "```", "```js", "~~~", "code line", "    indented", "| a | b |", "|---|:-:|",
      "| 1 | 2 |", "[^n]: note", "[r]: notes/r.md", "$$", "x = 1", "$$ y $$", "<div>", "</div>", "---", "***",
      "Setext", "===", "\u3000\u3000中文段落，内容。", "中文。", "<!-- tessaril:appearance background=\"green\" -->",
      "---\ntitle: t\n---", "line  ", "trailing\\", "![img](a b.png)", "\u2002\u2002en",
  };
  static const char* const inlineParts[] = {
      "**s**", "*e*", "_u_", "~~x~~", "`c`", "<u>u</u>", "[l](n.md)", "[r]", "[^n]", "$a$", "\\(b\\)", "&amp;",
      "\\*", "<b>t</b>", "***", "__", "~", "[", "]", "(", "!", "<", "$", "中", " ", " ", "word", "a_b", "**a *b** c*",
  };
  QList<QString> samples;
  std::mt19937 random(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int sample = 0; sample < 240; ++sample) {
    QString text;
    const size_t lineCount = 1 + pick(10);
    for (size_t l = 0; l < lineCount; ++l) {
      QString line = QString::fromUtf8(lines[pick(std::size(lines))]);
      const size_t extra = pick(4);
      for (size_t k = 0; k < extra; ++k) line += QString::fromUtf8(inlineParts[pick(std::size(inlineParts))]);
      const size_t ending = pick(12);
      text += line + (ending == 0 ? QStringLiteral("\r\n") : ending == 1 ? QStringLiteral("\r") : QStringLiteral("\n"));
    }
    samples << text;
  }
  return samples;
}

// Notes of random lines built from inline parts that meet at odd places: delimiters beside punctuation,
// letters and other delimiters, which the writer's read-back check exists for.
inline QList<QString> generatedNotes() {
  static const char* const lines[] = {
      "", "# Head", "- item", "1. one", "- [ ] task", "> quote", "| a | b |\n|---|---|\n| c | d |", "plain",
      "  - nested", "```\ncode *x*\n```", "---", "中文",
  };
  static const char* const parts[] = {
      "**s**", "*e*", "_u_", "~~x~~", "`c`", "``a`b``", "<u>u</u>", "[l](n.md)", "[a *b*](x y.md)", "![i](p.png)",
      "$a$", "[^n]", "\\*", "&amp;", "&#35;", "&x", "*", "**", "_", "~", "`", "[", "]", "<", ">", "$", "\\", "!",
      "word", " ", " ", "a_b", "**a *b** c*", "*a **b* c**", "***t***", "x**y**z", "(", ")", "\"", "中", "<br>",
      "1.", "#", "+", "-", "|",
  };
  QList<QString> notes;
  std::mt19937 random(20261218);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int note = 0; note < 300; ++note) {
    QString text;
    const size_t lineCount = 1 + pick(6);
    for (size_t l = 0; l < lineCount; ++l) {
      text += QString::fromUtf8(lines[pick(std::size(lines))]);
      if (!text.isEmpty() && !text.endsWith(u'\n')) text += u' ';
      const size_t partCount = pick(7);
      for (size_t k = 0; k < partCount; ++k) text += QString::fromUtf8(parts[pick(std::size(parts))]);
      text += u'\n';
    }
    notes << text;
  }
  return notes;
}

}  // namespace tessaril::markdown::testing

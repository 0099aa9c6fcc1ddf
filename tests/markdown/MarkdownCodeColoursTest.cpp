/*
 * Checks that byte positions in UTF-8 text lead back to the right UTF-16 units, and that
 * highlighted code carries its colours at those units. The first test compares the bytes and
 * offsets from utf8WithOffsets with hand-written values for lone surrogates, pairs and multi-byte
 * characters. The other two run MarkdownCodeBlocks::highlight and read the foreground back at
 * chosen units, first around malformed text, then for each kind of token. Each test walks a table
 * of named cases, and the name is traced so that a failure tells which row broke.
 */
#include "markdown/model/MarkdownCodeHighlighter.hpp"
#include "markdown/model/Utf8Offsets.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QColor>

namespace tessaril::markdown {
namespace {
using namespace testing;

// Half a surrogate pair has no valid UTF-8 form, so the cases append it as a QChar instead of
// writing it in a literal.
const QChar kHigh(0xD83D);  // the first half of U+1F600
const QChar kLow(0xDE00);

struct OffsetCase {
  const char* name;
  QString text;
  std::string bytes;
  // One entry per byte, giving the UTF-16 unit where that byte's character starts, plus a last
  // entry with the text's length in units. For "two highs then a low" the '?' belongs to unit 0,
  // the four bytes of the pair to unit 1, and the end is 3.
  std::vector<qsizetype> offsets;
};

TEST(MarkdownUtf8Offsets, BytesAndOffsetsAgreeWithTheEncoder) {
  const std::vector<OffsetCase> cases = {
      {"ascii", q("ab"), "ab", {0, 1, 2}},
      {"lone low", q("a") + kLow + q("b"), "a?b", {0, 1, 2, 3}},
      {"lone high at the end", q("a") + kHigh, "a?", {0, 1, 2}},
      {"high before a non-low", QString(kHigh) + q("x"), "?x", {0, 1, 2}},
      {"two highs then a low", QString(kHigh) + kHigh + kLow, "?\xF0\x9F\x98\x80", {0, 1, 1, 1, 1, 3}},
      {"valid pair", QString(kHigh) + kLow + q("x"), "\xF0\x9F\x98\x80x", {0, 0, 0, 0, 2, 3}},
      {"mixed CJK", q("中") + kLow + q("é"), "\xE4\xB8\xAD?\xC3\xA9", {0, 0, 0, 1, 2, 2, 3}},
      {"empty", QString(), "", {0}},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8WithOffsets encoded = utf8WithOffsets(c.text);
    EXPECT_EQ(encoded.bytes, c.bytes);
    EXPECT_EQ(encoded.bytes, c.text.toStdString());  // the same bytes as Qt's own encoder
    EXPECT_EQ(encoded.utf16Offsets, c.offsets);
  }
}

// Each code needs a double quote, a '#' that starts the comment, a space before it and comment
// text up to the end, as the checks below find their positions from these.
struct ColourCase {
  const char* name;
  QString code;
};

// Code with malformed or wide units before, inside and after the coloured tokens: each token keeps its
// colour at its own UTF-16 offset, and the text around it stays uncoloured.
TEST(MarkdownHighlighting, MalformedUnitsKeepColoursInPlace) {
  const QColor stringColour(0x032f62), commentColour(0x6a737d);
  const std::vector<ColourCase> cases = {
      {"lone low", q("\"s\" ") + kLow + q(" # c")},
      {"lone high at the end", q("\"s\"  # c") + kHigh},
      {"high before a non-low", QString(kHigh) + q("x = \"s\"  # c")},
      {"high before a line feed", q("\"s\"") + kHigh + q("\n # c")},
      {"valid pair", q("\"") + kHigh + kLow + q("\"  # c")},
      {"mixed CJK", q("x = \"中文") + kLow + q("\"  # 注释") + kHigh + q(" c")},
      {"several lone units", QString(kLow) + kLow + kHigh + q("x\"s\" ") + kHigh + kHigh + q(" # c")},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AttributedText coloured = MarkdownCodeBlocks::highlight(c.code, q("python"), false);
    // Stops the case on a mismatch, since the positions below are taken from c.code and mean
    // nothing in another text.
    ASSERT_EQ(coloured.string(), c.code);
    const qsizetype quote = c.code.indexOf(u'"');
    // In "mixed CJK" the '#' is at unit 11 but at UTF-8 byte 15, so a byte position used as a unit
    // would miss it by four.
    const qsizetype hash = c.code.indexOf(u'#');
    EXPECT_EQ(coloured.attribute(DisplayKey::foreground, quote).value<QColor>(), stringColour);
    EXPECT_EQ(coloured.attribute(DisplayKey::foreground, hash).value<QColor>(), commentColour);
    // For "lone high at the end" this unit is the lone surrogate itself, which belongs to the
    // comment.
    EXPECT_EQ(coloured.attribute(DisplayKey::foreground, c.code.size() - 1).value<QColor>(), commentColour);
    EXPECT_NE(coloured.attribute(DisplayKey::foreground, hash - 1).value<QColor>(), commentColour);
    // Several cases open with the quote at 0 and have no unit before it.
    if (quote > 0) EXPECT_NE(coloured.attribute(DisplayKey::foreground, quote - 1).value<QColor>(), stringColour);
  }
}

struct TokenColourCase {
  const char* name;
  const char* code;
  const char* language;
  const char* token;  // the first occurrence is looked at
  QRgb light;
  QRgb dark;
};

// The foreground of each kind of token in the light colour set and in the dark theme.
TEST(MarkdownHighlighting, EachKindOfTokenTakesItsColourInBothAppearances) {
  const TokenColourCase cases[] = {
      {"default text", "x = 1", "python", "x", 0x24292e, 0xc9d1d9},
      {"comment", "x = 1  # note", "python", "# note", 0x6a737d, 0x8b949e},
      {"keyword", "def f():\n    pass", "python", "def", 0xd73a49, 0xff7b72},
      {"type", "int x = 1;", "c", "int", 0xd73a49, 0xff7b72},
      {"function title", "value = compute(1)", "python", "compute", 0x6f42c1, 0xd2a8ff},
      {"number", "x = 42", "python", "42", 0x005cc5, 0x79c0ff},
      {"string", "x = 'text'", "python", "'text'", 0x032f62, 0xa5d6ff},
      {"variable", "echo $HOME", "bash", "$HOME", 0xe36209, 0x79c0ff},
      {"assigned variable", "NAME=1", "bash", "NAME", 0xe36209, 0x79c0ff},
  };
  for (const TokenColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QString code = q(c.code);
    const qsizetype at = code.indexOf(q(c.token));
    ASSERT_GE(at, 0);
    // First and last unit are both checked, so a colour run that starts late or ends early fails:
    // "# note" in "x = 1  # note" gives 7 and 12.
    const qsizetype last = at + q(c.token).size() - 1;
    for (const bool dark : {false, true}) {
      const AttributedText coloured = MarkdownCodeBlocks::highlight(code, q(c.language), dark);
      const QColor expected(dark ? c.dark : c.light);
      // name() yields "#rrggbb", which leaves alpha out and makes a failure readable.
      EXPECT_EQ(coloured.attribute(DisplayKey::foreground, at).value<QColor>().name().toStdString(), expected.name().toStdString()) << dark;
      EXPECT_EQ(coloured.attribute(DisplayKey::foreground, last).value<QColor>().name().toStdString(), expected.name().toStdString()) << dark;
    }
  }
}

}  // namespace
}  // namespace tessaril::markdown

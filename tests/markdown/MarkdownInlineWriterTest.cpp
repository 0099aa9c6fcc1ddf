// The inline writer's hand-written scanners, held against the regular expressions they stand for.
#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <random>

namespace tessaril::markdown {
namespace {
using namespace testing;

// Inline escaping as it was written with a pattern for the character references: "&" is escaped where
// the pattern matches at it, and every inline syntax character is.
QString escapedByPattern(const QString& text) {
  static const QRegularExpression reference(QStringLiteral("\\G&(?:#[xX][0-9A-Fa-f]{1,6}|#[0-9]{1,7}|[A-Za-z][A-Za-z0-9]{1,31});"));
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'&' && reference.match(text, i, QRegularExpression::NormalMatch,
                                     QRegularExpression::AnchorAtOffsetMatchOption).hasMatch())
      out += u'\\';
    if (QStringLiteral("\\`*_[]<>~$").contains(c)) out += u'\\';
    out += c;
  }
  return out;
}

TEST(MarkdownInlineWriter, EscapingMatchesTheCharacterReferencePattern) {
  const char* const cases[] = {
      "", "&", "&;", "&a;", "&amp;", "&amp", "&amp ;", "& amp;", "&1;", "&a1;", "&ab-c;", "&#;", "&#1;", "&#1234567;",
      "&#12345678;", "&#x;", "&#x1;", "&#X1F;", "&#xabcdef;", "&#x1234567;", "&#xG;", "&#x12g;", "&#a;",
      "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&&amp;", "&amp;&lt;", "x&amp;y",
      "&é;", "&aé;", "&#١;", "&#x١;", "&a\u0301;", "&\U0001F600;", "a*b_c`d[e]f<g>h~i$j\\k", "&amp;*", "&#38;&#x26;",
      "&amp;\n", "&\nx;", "&x\n;", "中&中;", "&A0;", "&Z;",
  };
  for (const char* c : cases) EXPECT_EQ(s(MarkdownCodec::escapeInlinePunctuation(q(c))), s(escapedByPattern(q(c)))) << c;

  // Random strings over the characters the pattern tells apart.
  const QString alphabet = QStringLiteral("&&&#;;xXaZf9g0 *\\\u00e9\u4e2d\n");
  std::mt19937 random(4417);
  for (int n = 0; n < 4000; ++n) {
    QString text;
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k) {
      const int pick = static_cast<int>(random() % (alphabet.size() + 4));
      // Now and then a long run of letters or digits, to reach the length limits.
      if (pick >= alphabet.size()) text += QString(static_cast<qsizetype>(random() % 36), pick % 2 ? u'b' : u'7');
      else text += alphabet[pick];
    }
    ASSERT_EQ(s(MarkdownCodec::escapeInlinePunctuation(text)), s(escapedByPattern(text))) << s(text);
  }
}

}  // namespace
}  // namespace tessaril::markdown

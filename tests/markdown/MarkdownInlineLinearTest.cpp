// The inline parser on text that used to cost it time in the square of its length, or a stack as deep as
// its nesting: the hand-written scanners that replaced the patterns read what the patterns read, and deep
// or long constructs parse whole. Their speed is measured by bench/markdown (WorstCase, NestedBrackets).
#include "markdown/model/InlineMarkdownParser_impl.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <random>

namespace tessaril::markdown {
namespace {
using namespace testing;

// A run as the tests compare it: its text and its link.
QString runsOf(const QList<detail::InlineRun>& runs) {
  QString out;
  for (const detail::InlineRun& run : runs) out += u'[' + run.text + u'|' + run.link.value_or(QStringLiteral("-")) + u']';
  return out;
}

// What the character-reference and autolink patterns the parser used to apply make of a text that holds
// no other inline syntax: references decoded, autolinks as links, everything else as it stands.
QString byPatterns(const QString& text) {
  static const QRegularExpression entity(
      QStringLiteral("\\G&(?:#[xX]([0-9A-Fa-f]{1,6})|#([0-9]{1,7})|([A-Za-z][A-Za-z0-9]{1,31}));"));
  static const QRegularExpression uri(QStringLiteral("\\G<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^\\x00-\\x20<>]*)>"));
  static const QRegularExpression email(QStringLiteral(
      "\\G<([a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*)>"));
  const auto anchored = QRegularExpression::AnchorAtOffsetMatchOption;
  QList<detail::InlineRun> runs;
  auto plain = [&](const QString& piece) {
    if (!runs.isEmpty() && !runs.last().link) runs.last().text += piece;
    else runs.append(detail::InlineRun{piece, false, false, false, false, std::nullopt, std::nullopt});
  };
  for (qsizetype i = 0; i < text.size();) {
    if (text[i] == u'&') {
      const auto m = entity.match(text, i, QRegularExpression::NormalMatch, anchored);
      QString decoded;
      if (m.hasMatch() && m.capturedStart(3) >= 0) {
        static const QHash<QString, QString> known = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"copy", "\u00A9"}};
        if (known.contains(m.captured(3))) decoded = known.value(m.captured(3));
      } else if (m.hasMatch()) {
        bool ok = false;
        uint code = m.capturedStart(1) >= 0 ? m.captured(1).toUInt(&ok, 16) : m.captured(2).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
        const char32_t c = code;
        decoded = QString::fromUcs4(&c, 1);
      }
      if (!decoded.isEmpty()) {
        plain(decoded);
        i += m.capturedLength();
        continue;
      }
    } else if (text[i] == u'<') {
      auto m = uri.match(text, i, QRegularExpression::NormalMatch, anchored);
      QString destination = m.captured(1);
      if (!m.hasMatch()) {
        m = email.match(text, i, QRegularExpression::NormalMatch, anchored);
        destination = QStringLiteral("mailto:") + m.captured(1);
      }
      if (m.hasMatch()) {
        runs.append(detail::InlineRun{m.captured(1), false, false, false, false, std::nullopt, std::nullopt});
        runs.last().link = destination;
        i += m.capturedLength();
        continue;
      }
    }
    plain(QString(text[i]));
    ++i;
  }
  return runsOf(runs);
}

TEST(MarkdownInlineLinear, ReferencesAndAutolinksAreReadAsThePatternsReadThem) {
  const char* const cases[] = {
      "&amp;", "&amp", "&#35;", "&#x23;", "&#X1F600;", "&#1234567;", "&#12345678;", "&#x1234567;", "&#0;", "&#xD800;",
      "&copy;&lt;", "&bogus;", "&a;", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&&&amp;;", "<a:b>", "<ab:c d>", "<ab:>",
      "<a1+.-:x>", "<x-note:a1>", "<me@example.com>", "<a.b@c-d.e>", "<a@-b>", "<a@b->", "<@b>", "<a@b.>",
      "<a@b..c>", "<<a:b>>", "<a:b<c>", "<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:b>", "<aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:b>",
      "<a@bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb>", "<a!#$%&'*+/=?^_`{|}~-@b>",
  };
  for (const char* c : cases) EXPECT_EQ(s(runsOf(detail::parseInline(q(c), {}))), s(byPatterns(q(c)))) << c;
  const QString alphabet = QStringLiteral("&&#;xXaZf9<<>>:@.-+ e\u00e9\u4e2d");
  std::mt19937 random(3107);
  for (int n = 0; n < 5000; ++n) {
    QString text;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) text += alphabet[static_cast<qsizetype>(random() % alphabet.size())];
    ASSERT_EQ(s(runsOf(detail::parseInline(text, {}))), s(byPatterns(text))) << s(text);
  }
}

// Plain text of a document, as a check that a long construct came through whole.
QString plainText(const QString& note) { return MarkdownCodec::attributedString(note, std::nullopt, true).string(); }

TEST(MarkdownInlineLinear, LongUnclosedConstructsReadAsTheirText) {
  // Each piece repeated to 200,000 characters; the note reads as the characters it holds (an unclosed
  // construct is plain text, a character reference's "&" stays when nothing follows it).
  for (const char* piece : {"[", "[a](<b", "[^", "<", "&", "\\(", "![a](b", "[a](b (", "**a ["}) {
    QString note;
    while (note.size() < 200'000) note += q(piece);
    QString expected = note;
    expected.replace(QStringLiteral("\\("), QStringLiteral("("));
    const QString parsed = plainText(note);
    EXPECT_EQ(parsed.size(), expected.size()) << piece;
    EXPECT_TRUE(parsed == expected) << piece;
  }
}

TEST(MarkdownInlineLinear, DeepNestingParsesWithoutExhaustingTheStack) {
  const qsizetype depth = 200'000;
  // Nested emphasis: each " *a" only opens, each "a* " only closes, the innermost first.
  const QString emphasis = QStringLiteral(" *a").repeated(depth) + QStringLiteral("a* ").repeated(depth);
  const AttributedText nested = MarkdownCodec::attributedString(emphasis, std::nullopt, true);
  EXPECT_EQ(nested.length(), 4 * depth);
  EXPECT_TRUE(nested.attributesAt(2 * depth).find(MarkdownAttributeKey::inlineMarkKey(MarkdownInlineMark::emphasis)));
  EXPECT_FALSE(nested.attributesAt(0).find(MarkdownAttributeKey::inlineMarkKey(MarkdownInlineMark::emphasis)));
  // Nested images, each the alternative text of the one around it.
  const QString images = QStringLiteral("![").repeated(depth) + u'a' + QStringLiteral("](b)").repeated(depth);
  const QList<detail::InlineRun> runs = detail::parseInline(images, {});
  ASSERT_EQ(runs.size(), 1);
  EXPECT_EQ(runs.first().text, QStringLiteral("a"));
  EXPECT_EQ(runs.first().imageSource, QStringLiteral("b"));
  // Forty thousand nested brackets, with and without reference definitions to look labels up in.
  const QString brackets = QString(40'000, u'[') + u'a' + QString(40'000, u']');
  QString text;
  for (const detail::InlineRun& run : detail::parseInline(brackets, {})) {
    ASSERT_FALSE(run.link);
    text += run.text;
  }
  EXPECT_TRUE(text == brackets);
  const detail::ReferenceDefinitions definitions = detail::parseReferenceDefinitions(QStringLiteral("[a]: /x"));
  const QList<detail::InlineRun> linked = detail::parseInline(brackets, definitions);
  qsizetype links = 0;
  for (const detail::InlineRun& run : linked)
    if (run.link) {
      ++links;
      EXPECT_EQ(s(run.text), "a");
      EXPECT_EQ(s(*run.link), "/x");
    }
  EXPECT_EQ(links, 1);
}

}  // namespace
}  // namespace tessaril::markdown

// The inline writer's hand-written scanners, held against the regular expressions they stand for.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QRegularExpression>

#include <random>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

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

// Double brackets are no syntax of their own: each bracket is escaped like any other.
TEST(MarkdownInlineWriter, DoubleBracketsAreEscapedLikeAnyOthers) {
  EXPECT_EQ(s(MarkdownCodec::escapeInlinePunctuation(q("[[a]]"))), "\\[\\[a\\]\\]");
  EXPECT_EQ(s(MarkdownCodec::escapeInlinePunctuation(q("c [[d e]] f"))), "c \\[\\[d e\\]\\] f");
}

// Strong and emphasis over random stretches of text made of letters, digits, spaces and punctuation
// (ASCII, CJK and symbols), with runs that differ in other attributes only: what the writer gives back
// reads as runs that the writer writes as the same text. The writer takes this for granted without
// reading the text back where only groups of asterisks, each able only to open or only to close, stand
// between plain characters; elsewhere it reads the text back to make sure.
// Runs that differ in a display attribute alone are written side by side: an "&" at the end of one and the
// rest of a character reference in the next would read back as the character it names.
TEST(MarkdownInlineWriter, ACharacterReferenceSplitOverRunsIsWrittenEscaped) {
  const struct {
    const char* first;
    const char* second;
  } cases[] = {{"a &", "amp; b"}, {"&am", "p;"}, {"x&#3", "8;"}, {"&#x2", "6; y"}, {"&", "lt;"}};
  for (const auto& c : cases) {
    Attributes plain = MarkdownTheme::defaultTypingAttributes();
    plain.insert(K::blockKind(), QStringLiteral("paragraph"));
    Attributes coloured = plain;
    coloured.insert(DisplayKey::foreground, QColor(Qt::red));
    AttributedText document;
    document.append(q(c.first), plain);
    document.append(q(c.second), coloured);
    const QString written = MarkdownCodec::markdown(document);
    const AttributedText read = MarkdownCodec::attributedString(written, std::nullopt, true);
    EXPECT_EQ(s(read.string()), s(q(c.first) + q(c.second))) << "written as " << s(written);
  }
}

TEST(MarkdownInlineWriter, WrittenEmphasisReadsBackAsWhatWasWritten) {
  namespace K = MarkdownAttributeKey;
  const QStringList pieces = {QStringLiteral("a"), QStringLiteral("word"), QStringLiteral("7"), QStringLiteral(" "),
                              QStringLiteral(" "), QStringLiteral(","), QStringLiteral("."), QStringLiteral("("),
                              QStringLiteral(")"), QStringLiteral("\""), QStringLiteral("'"), QStringLiteral("-"),
                              QStringLiteral("中"), QStringLiteral("，"), QStringLiteral("。"), QStringLiteral("　"),
                              QStringLiteral(" "), QStringLiteral("€"), QStringLiteral("%"), QStringLiteral(":"),
                              QStringLiteral("é"), QStringLiteral("?"), QStringLiteral("/"), QStringLiteral("*"),
                              QStringLiteral("_"), QStringLiteral("&"), QStringLiteral("😀")};
  const QString strong = K::inlineMarkKey(MarkdownInlineMark::strong);
  const QString emphasis = K::inlineMarkKey(MarkdownInlineMark::emphasis);
  std::mt19937 random(9031);
  auto pick = [&](qsizetype n) { return static_cast<qsizetype>(random() % static_cast<uint32_t>(n)); };
  int readBackAsWritten = 0;
  for (int n = 0; n < 3000; ++n) {
    QString text;
    const qsizetype count = 1 + pick(12);
    for (qsizetype k = 0; k < count; ++k) text += pieces[pick(pieces.size())];
    AttributedText document(text, {});
    const qsizetype marks = 1 + pick(4);
    for (qsizetype k = 0; k < marks; ++k) {
      const qsizetype start = pick(text.size());
      const TextRange range{start, 1 + pick(text.size() - start)};
      const qsizetype kind = pick(5);
      if (kind < 2) document.addAttribute(strong, true, range);
      else if (kind < 4) document.addAttribute(emphasis, true, range);
      else document.addAttribute(DisplayKey::kern, 1.0, range);  // splits runs without changing their marks
    }
    const QString written = MarkdownCodec::inlineMarkdown(document, TextRange{0, document.length()});
    const AttributedText read = MarkdownCodec::inlineAttributedString(written, std::nullopt, QString(), {});
    const QString again = MarkdownCodec::inlineMarkdown(read, TextRange{0, read.length()});
    ASSERT_EQ(s(again), s(written)) << "from " << s(text);
    if (written.contains(u'*') && !written.contains(u'\\')) ++readBackAsWritten;
  }
  EXPECT_GT(readBackAsWritten, 1000) << "most cases hold marks around plain text";
}

// A paragraph that starts with a generated list marker is written without it. The writer finds such a
// marker without the pattern that generatedListMarkerRanges uses, and passes over it where that takes a
// copy of the text with the marker removed: both are held against the copy, written from a document that
// has no generated marker left.
TEST(MarkdownInlineWriter, GeneratedListMarkersAreLeftOutAsThePatternFindsThem) {
  namespace K = MarkdownAttributeKey;
  const QStringList pieces = {QStringLiteral("\u2610"), QStringLiteral("\u2611"), QStringLiteral("\u2022"),
                              QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("1"), QStringLiteral("42"),
                              QStringLiteral("0000000000"), QStringLiteral("."), QStringLiteral(". "),
                              QStringLiteral("a"), QStringLiteral("*"), QStringLiteral("\u0663"), QStringLiteral("\r")};
  std::mt19937 random(7302);
  auto pick = [&](qsizetype n) { return static_cast<qsizetype>(random() % static_cast<uint32_t>(n)); };
  const char* const fixed[] = {"\u2610 task", "\u2611 done", "\u2610x", "\u2022 item", "\u2022\titem", "\u2022x",
                               "1. one", "12. twelve", "1.two", "1 . x", ". x", "000000000000000000000000000001. x",
                               "0000000000000000000000000000001. x", "\u0661. x", "", " \u2022 x", "\u2022 ", "7. "};
  QStringList texts;
  for (const char* text : fixed) texts << q(text);
  for (int n = 0; n < 3000; ++n) {
    QString text;
    const qsizetype count = pick(9);
    for (qsizetype k = 0; k < count; ++k) text += pieces[pick(pieces.size())];
    texts << text;
  }
  for (const QString& text : texts) {
    // A line before and after, so that the paragraph is not the whole text; the runs are split now and
    // then by a display attribute.
    AttributedText document(QStringLiteral("before\n") + text + QStringLiteral("\nafter"), {});
    const TextRange paragraph{7, text.size() + 1};
    if (pick(4) != 0) document.addAttribute(K::generatedPrefix(), pick(5) != 0, paragraph);
    if (pick(2) == 0 && text.size() > 1) document.addAttribute(DisplayKey::kern, 1.0, TextRange{8, pick(text.size() - 1)});
    for (const TextRange range : {paragraph, TextRange{7, text.size()}, TextRange{7, pick(text.size() + 1)},
                                  TextRange{0, document.length()}, TextRange{7, document.length() - 7}}) {
      AttributedText copy = document.substring(range);
      const QList<TextRange> markers = MarkdownCodec::generatedListMarkerRanges(document, range);
      for (auto it = markers.crbegin(); it != markers.crend(); ++it)
        copy.remove(TextRange{it->location - range.location, it->length});
      copy.removeAttribute(K::generatedPrefix(), TextRange{0, copy.length()});
      ASSERT_EQ(s(MarkdownCodec::inlineMarkdown(document, range)), s(MarkdownCodec::inlineMarkdown(copy, TextRange{0, copy.length()})))
          << s(text) << " from " << range.location << " for " << range.length;
    }
  }
}

// Block syntax at a line's start is escaped as the pattern finds it; the writer looks at the pattern
// only for lines that begin (after up to three spaces) with a character it can match.
TEST(MarkdownInlineWriter, LeadingBlockSyntaxIsEscapedAsThePatternFindsIt) {
  auto byPattern = [](const QString& text) {
    static const QRegularExpression syntax(
        QStringLiteral("^ {0,3}(?:#{1,6}(?=\\s|$)|[>+-](?=\\s|$)|[0-9]{1,9}[.)](?=\\s|$)|=+(?=\\s*$))"),
        QRegularExpression::UseUnicodePropertiesOption);
    const auto match = syntax.match(text);
    if (!match.hasMatch()) return text;
    const QString matched = match.captured(0).trimmed();
    QString result = text;
    if (!matched.isEmpty() && matched.front().isDigit()) {
      result.insert(match.capturedEnd() - 1, u'\\');
    } else {
      qsizetype i = match.capturedStart();
      while (i < match.capturedEnd() && result[i] == u' ') ++i;
      result.insert(i, u'\\');
    }
    return result;
  };
  const QString alphabet = QStringLiteral("   #>+-=0123456789.)\tx\u00a0\u0663\u3000*");
  std::mt19937 random(5120);
  for (int n = 0; n < 4000; ++n) {
    QString text;
    const int length = static_cast<int>(random() % 9);
    for (int k = 0; k < length; ++k) text += alphabet[static_cast<qsizetype>(random() % alphabet.size())];
    ASSERT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(text)), s(byPattern(text))) << s(text);
  }
}

}  // namespace
}  // namespace tessaril::markdown

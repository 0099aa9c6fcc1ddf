// Formula and footnote tokens and underline markers are found and put back by hand-written scans: these
// tests hold them to the patterns and the replace-in-place decoding they stand for, kept here only.
#include "markdown/model/MarkdownInlineSyntax.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownDocumentDump.hpp"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

namespace tessaril::markdown {
namespace {
namespace K = MarkdownAttributeKey;
using MarkdownInlineSyntax::MarkerTable;
using MarkdownInlineSyntax::Token;
using MarkdownInlineSyntax::TokenTable;

// Decoding as it was done in place: placeholders found by their pattern and replaced from the right, markers
// found by theirs, paired, underlined between and removed, then every run restyled.
void applyTokensByPattern(const TokenTable& tokens, AttributedText& text) {
  // With no tokens known, placeholders stay in the text as ordinary characters.
  if (tokens.isEmpty()) return;
  // One hex digit is enough to match, so the short sample keys work as well as the 32-digit ones
  // that encoding makes. Both delimiters are part of the match and therefore part of the table
  // key.
  static const QRegularExpression placeholder(QStringLiteral("\uE100[A-Fa-f0-9]+\uE101"));
  QList<QRegularExpressionMatch> matches;
  auto it = placeholder.globalMatch(text.string());
  while (it.hasNext()) matches.append(it.next());
  // The offsets were all taken before the first edit, and a replacement changes the length: a
  // placeholder of 4 units becomes 1 unit for a formula or 3 for "[3]". Working from the right
  // keeps the offsets still to be used valid.
  for (auto m = matches.crbegin(); m != matches.crend(); ++m) {
    const QString key = m->captured(0);
    const auto found = tokens.constFind(key);
    // An unknown placeholder is left in the text, unlike an unknown marker, which is removed.
    if (found == tokens.constEnd()) continue;
    const Token& token = *found;
    // The marks come from the placeholder's first unit alone. In the row cut at 2, only the
    // formula's opening delimiter lies in the strong piece, yet the whole formula becomes strong.
    Attributes attributes = text.attributesAt(m->capturedStart());
    attributes.insert(K::inlineSource(), token.original);
    attributes.insert(K::inlineTokenID(), key);
    const TextRange range{m->capturedStart(), m->capturedLength()};
    // A token without a kind is a footnote reference; one with a kind becomes an attachment.
    if (!token.kind) {
      attributes.insert(K::footnoteReference(), token.body);
      attributes.insert(DisplayKey::link, QStringLiteral("#footnote:") + token.body);
      attributes.insert(DisplayKey::baselineOffset, 5.0);
      QFont small = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
      small.setPointSizeF(11);
      attributes.insert(DisplayKey::font, small);
      // A reference without a number shows as "[0]": the sample note "n" gives "[3]" and "m" gives
      // "[0]".
      text.replace(range, AttributedText(u'[' + QString::number(token.number.value_or(0)) + u']', attributes));
    } else {
      // Each occurrence gets an attachment of its own, even when one placeholder is repeated in
      // the text.
      auto attachment = std::make_shared<MarkdownExtensionAttachment>(*token.kind, token.body,
                                                                      MarkdownExtensionFootprintCache::shared());
      attributes.insert(DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{attachment}));
      attributes.insert(K::extensionKind(), rawValue(*token.kind));
      attributes.insert(K::extensionSource(), token.body);
      // The formula shrinks to a single U+FFFC, the object replacement character, which carries
      // the attachment and the source.
      text.replace(range, AttributedText(QString(QChar(0xFFFC)), attributes));
    }
  }
}

// Tokens go first, so marker offsets are measured in a text where formulas and notes already have
// their final length. The text is taken by value because it is edited on the way.
AttributedText decodedByPatterns(const TokenTable& tokens, const MarkerTable& markers, AttributedText text) {
  applyTokensByPattern(tokens, text);
  if (!markers.isEmpty()) {
    static const QRegularExpression marker(QStringLiteral("\uE102[A-Fa-f0-9]+\uE103"));
    QList<QRegularExpressionMatch> matches;
    auto it = marker.globalMatch(text.string());
    while (it.hasNext()) matches.append(it.next());
    // Ends of the opening markers still waiting for a partner, innermost last. Pairing goes by
    // nesting alone; keys are not compared, so a closing marker takes the latest open one.
    QList<qsizetype> stack;
    const QString underlineKey = K::inlineMarkKey(MarkdownInlineMark::underline);
    for (const auto& m : matches) {
      const auto found = markers.constFind(m.captured(0));
      // Takes no part in pairing, but stays in the list of matches and is removed below with the
      // others.
      if (found == markers.constEnd()) continue;
      if (*found) {
        // The end of the marker is kept, not its start, so the underline begins at the first unit
        // after it.
        stack.append(m.capturedEnd());
      } else if (!stack.isEmpty()) {
        // In the nested row the stack holds 4 and then 9. The inner closing marker at 11
        // underlines 9 to 11, the outer one at 16 underlines 4 to 16, and removing the markers
        // leaves the first four characters of five underlined.
        const qsizetype start = stack.takeLast();
        if (m.capturedStart() > start) text.addAttribute(underlineKey, true, TextRange{start, m.capturedStart() - start});
      }
    }
    // Removal waits until all pairs are underlined, since the ranges above use offsets that count
    // the markers. An underline laid over an inner marker disappears with that marker.
    for (auto m = matches.crbegin(); m != matches.crend(); ++m)
      text.remove(TextRange{m->capturedStart(), m->capturedLength()});
  }
  // Runs even when both tables are empty, because the decoder under test restyles plain pieces
  // too.
  MarkdownTheme::restyleInlineAttributes(text, TextRange{0, text.length()});
  return text;
}

// Comparisons are made on this dump, so a difference fails a test only if it shows here.
std::string dump(const AttributedText& text) { return testing::DocumentDump().document(text).toStdString(); }

QString wrapped(char16_t open, const char* hex, char16_t close) {
  return QChar(open) + QString::fromLatin1(hex) + QChar(close);
}

// Keys in both tables include their delimiters. A marker's value is true when it opens an
// underline and false when it closes one.
struct Tables {
  TokenTable tokens;
  MarkerTable markers;
};

// Two opening and two closing markers allow nested and crossed pairs, and the keys mix upper case,
// lower case and a leading digit.
Tables sampleTables() {
  Tables t;
  Token formula{QStringLiteral("$x$"), MarkdownExtensionKind::mathInline, QStringLiteral("x"), std::nullopt};
  Token numbered{QStringLiteral("[^n]"), std::nullopt, QStringLiteral("n"), 3};
  Token unnumbered{QStringLiteral("[^m]"), std::nullopt, QStringLiteral("m"), std::nullopt};
  t.tokens.insert(wrapped(0xE100, "A1", 0xE101), formula);
  t.tokens.insert(wrapped(0xE100, "b2", 0xE101), numbered);
  t.tokens.insert(wrapped(0xE100, "C3", 0xE101), unnumbered);
  t.markers.insert(wrapped(0xE102, "D4", 0xE103), true);
  t.markers.insert(wrapped(0xE102, "e5", 0xE103), false);
  t.markers.insert(wrapped(0xE102, "F6", 0xE103), true);
  t.markers.insert(wrapped(0xE102, "07", 0xE103), false);
  return t;
}

// The parsed pieces of `text`: cut where `cuts` says, each part with one of a few sets of marks (made anew
// for each piece, so that equal sets are not always shared).
std::vector<MarkdownInlineSyntax::ParsedPiece> parsedPieces(const QString& text, const QList<std::pair<qsizetype, int>>& cuts) {
  // Kind 0, and any kind not listed, has the body font alone.
  auto set = [](int kind) {
    Attributes a;
    a.insert(DisplayKey::font, MarkdownTheme::bodyFont());
    if (kind == 1) a.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
    if (kind == 2) a.insert(K::inlineMarkKey(MarkdownInlineMark::inlineCode), true);
    if (kind == 3) a.insert(DisplayKey::link, QStringLiteral("notes/a.md"));
    return a;
  };
  std::vector<MarkdownInlineSyntax::ParsedPiece> pieces;
  qsizetype from = 0;
  // A cut's kind belongs to the text that ends at it, not to what follows. For an opening marker,
  // "ab" and a closing marker, the cuts {2,1} and {3,2} give units 0 to 2 strong, 2 to 3 code and
  // 3 to 10 plain, so the first marker spans three pieces.
  for (const auto& [at, kind] : cuts) {
    if (at > from) pieces.push_back({text.mid(from, at - from), set(kind)});
    from = std::max(from, at);
  }
  if (from < text.size()) pieces.push_back({text.mid(from), set(0)});
  return pieces;
}

// The same pieces as one attributed text, as the decoding in place took them.
AttributedText joined(const std::vector<MarkdownInlineSyntax::ParsedPiece>& pieces) {
  AttributedText text;
  for (const auto& piece : pieces) text.append(piece.text, piece.attributes);
  return text;
}

// The decoder receives separate pieces and a function that restyles one set of attributes, while
// the reference joins the pieces first and restyles in place. Equal dumps therefore tie the two
// ways of restyling together as well.
std::string decodedDump(const Tables& t, const std::vector<MarkdownInlineSyntax::ParsedPiece>& pieces) {
  return dump(MarkdownInlineSyntax::decoded(t.tokens, t.markers, pieces, &MarkdownTheme::restyledInlineAttributes));
}

TEST(MarkdownInlineTokens, DecodingMatchesPlaceholderAndMarkerPatterns) {
  const Tables t = sampleTables();
  const QString formula = wrapped(0xE100, "A1", 0xE101), note = wrapped(0xE100, "b2", 0xE101);
  const QString open = wrapped(0xE102, "D4", 0xE103), close = wrapped(0xE102, "e5", 0xE103);
  const QString open2 = wrapped(0xE102, "F6", 0xE103), close2 = wrapped(0xE102, "07", 0xE103);
  struct Row {
    QString text;
    QList<std::pair<qsizetype, int>> cuts;
  };
  const QList<Row> rows = {
      {QStringLiteral("plain"), {}},
      {u'a' + formula + u'b' + note + u'c', {{2, 1}}},
      {u'a' + open + QStringLiteral("under") + close + u'z', {{6, 2}}},
      {open + u'a' + open2 + u'b' + formula + close2 + u'c' + close + u'd', {}},
      {close + u'a' + open + u'b', {}},                                       // unpaired: no underline
      {u'a' + wrapped(0xE102, "99", 0xE103) + u'b' + wrapped(0xE100, "99", 0xE101), {}},  // unknown ones
      {QString(QChar(0xE100)) + QChar(0xE101) + QChar(0xE102) + QStringLiteral("g") + QChar(0xE103), {}},
      {open + QStringLiteral("ab") + close, {{2, 1}, {3, 2}}},                // a marker cut between runs
      {u'a' + formula + u'b' + QChar(0xD800), {}},                            // not valid UTF-16
      {QChar(0xDC00) + open + u'b' + close, {}},
      {QStringLiteral("\U0001F600") + open + QStringLiteral("\U0001F600") + close, {}},
  };
  for (const Row& row : rows) {
    const auto pieces = parsedPieces(row.text, row.cuts);
    EXPECT_EQ(decodedDump(t, pieces), dump(decodedByPatterns(t.tokens, t.markers, joined(pieces))))
        << row.text.toStdString();
  }

  // Random texts made of known and unknown placeholders and markers, their loose characters, lone
  // surrogates and other text, cut into random runs, with either table left empty at times.
  const QStringList pieces = {
      formula, note, wrapped(0xE100, "C3", 0xE101), open, close, open2, close2, wrapped(0xE102, "aB", 0xE103),
      QString(QChar(0xE100)), QString(QChar(0xE101)), QString(QChar(0xE102)), QString(QChar(0xE103)),
      QStringLiteral("A"), QStringLiteral("9"), QStringLiteral("g"), QStringLiteral(" "), QStringLiteral("\n"),
      QString(QChar(0xD800)), QString(QChar(0xDC00)), QStringLiteral("\U0001F600")};
  // The fixed seed makes a failing round repeat, as long as the order of the draws below is kept.
  QRandomGenerator random(20261218);
  for (int round = 0; round < 3000; ++round) {
    QString text;
    for (int i = random.bounded(1, 24); i > 0; --i) text += pieces[random.bounded(int(pieces.size()))];
    QList<std::pair<qsizetype, int>> cuts;
    // Steps of 1 to 7 units keep the cuts rising and let them fall inside placeholders and
    // surrogate pairs. A piece may then end in half a pair although the joined text is valid.
    for (qsizetype at = random.bounded(1, 6); at < text.size(); at += random.bounded(1, 8))
      cuts.append({at, random.bounded(4)});
    // From here to the end of the round this name hides the list of fragments that the text was
    // built from.
    const auto pieces = parsedPieces(text, cuts);
    Tables tables = t;
    // 0 and 3 leave both tables filled; they are never both emptied.
    const int which = random.bounded(4);
    if (which == 1) tables.tokens.clear();
    if (which == 2) tables.markers.clear();
    ASSERT_EQ(decodedDump(tables, pieces), dump(decodedByPatterns(tables.tokens, tables.markers, joined(pieces))))
        << text.toStdString() << " tables=" << which;
  }
}

// Placeholders and markers hold the digits of a UUID, and no two are alike, in one text or across texts:
// a token's id is its placeholder.
TEST(MarkdownInlineTokens, PlaceholdersAreDistinctUuids) {
  QSet<QString> seen;
  for (int round = 0; round < 50; ++round) {
    const auto encoded = MarkdownInlineSyntax::encode(QStringLiteral("$a$ $a$ [^n] <u>x</u> \\(b\\)"), {});
    // The two equal formulas count separately, which with the note and the bracketed formula makes
    // four.
    ASSERT_EQ(encoded.tokens.size(), 4);
    ASSERT_EQ(encoded.markers.size(), 2);
    QStringList keys;
    for (auto it = encoded.tokens.begin(); it != encoded.tokens.end(); ++it) keys << it.key();
    for (auto it = encoded.markers.begin(); it != encoded.markers.end(); ++it) keys << it.key();
    for (const QString& key : keys) {
      // 32 hex digits and a delimiter on each side.
      ASSERT_EQ(key.size(), 34) << key.toStdString();
      const QString hex = key.mid(1, 32);
      ASSERT_EQ(hex, hex.toUpper());
      // Regrouped as 8-4-4-4-12, the form QUuid parses; text that is not a UUID comes back null
      // and fails the next check.
      const QUuid uuid = QUuid::fromString(u'{' + hex.left(8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' +
                                           hex.mid(16, 4) + u'-' + hex.mid(20) + u'}');
      ASSERT_FALSE(uuid.isNull()) << key.toStdString();
      EXPECT_EQ(uuid.variant(), QUuid::DCE);
      EXPECT_FALSE(seen.contains(key));
      seen.insert(key);
    }
  }
}

// The table of placeholders answers as a hash would, whatever the order keys come in.
TEST(MarkdownInlineTokens, KeyedTableAnswersAsAHash) {
  MarkdownInlineSyntax::KeyedTable<int> table;
  QHash<QString, int> hash;
  QRandomGenerator random(1219);
  for (int round = 0; round < 2000; ++round) {
    // With 300 possible keys in 2000 rounds, most inserts meet a key already present, so
    // overwriting is tested as much as adding.
    const QString key = QString::number(random.bounded(300), 16);
    const int value = random.bounded(1000);
    table.insert(key, value);
    hash.insert(key, value);
    // Numbers 300 to 319 are never inserted, so absent keys are still asked for once the table is
    // full. For those, value() must give 0 as the hash does.
    const QString probe = QString::number(random.bounded(320), 16);
    ASSERT_EQ(table.contains(probe), hash.contains(probe)) << round;
    ASSERT_EQ(table.value(probe), hash.value(probe)) << round;
  }
  ASSERT_EQ(table.size(), hash.size());
  QString previous;
  for (auto it = table.begin(); it != table.end(); ++it) {
    EXPECT_EQ(*it, hash.value(it.key()));
    // Strictly rising keys also rule out duplicates. The order is that of strings, so "10" comes
    // before "2"; the empty first value is below any key.
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }
}

// Formulas and footnote references as the token pattern finds them in a masked text.
QList<MarkdownInlineSyntax::TokenSpan> tokensByPattern(const QString& masked) {
  // The last character of a dollar formula need only be no space, so it may itself be a dollar
  // sign: "$a$$" is one match of four units. Unicode properties make \s cover U+00A0, so a dollar
  // sign before one opens nothing.
  static const QRegularExpression token(
      QStringLiteral("(?<!\\$)\\$(?![\\s$])([^$\\n]*?\\S)\\$(?!\\$)|(?<!\\$)\\$([^\\s$])\\$(?!\\$)|\\\\\\((.+?)\\\\\\)|"
                     "\\[\\^([^]\\s]+)\\]"),
      QRegularExpression::UseUnicodePropertiesOption);
  QList<MarkdownInlineSyntax::TokenSpan> found;
  auto it = token.globalMatch(masked);
  while (it.hasNext()) {
    const auto m = it.next();
    // Group 4 is the footnote label and has start -1 when another alternative matched. "[^f1]"
    // gives (0,5,2,2) and "$x$" gives (0,3,-1,0).
    const bool reference = m.capturedStart(4) >= 0;
    found.append({m.capturedStart(), m.capturedLength(), reference ? m.capturedStart(4) : -1,
                  reference ? m.capturedLength(4) : 0});
  }
  return found;
}

std::string spans(const QList<MarkdownInlineSyntax::TokenSpan>& list) {
  std::string out;
  for (const auto& t : list)
    out += "(" + std::to_string(t.start) + "," + std::to_string(t.length) + "," + std::to_string(t.labelStart) + "," +
           std::to_string(t.labelLength) + ")";
  return out;
}

TEST(MarkdownInlineTokens, TokensAreFoundAsTheirPatternFindsThem) {
  const QStringList cases = {
      QStringLiteral("$x$ a $x + y = z$ b \\(a+b\\) [^f1] [^F\u00E9]"),
      QStringLiteral("$ x$ $x $ $$x$$ costs $5 and $a$$ $a $$ $a$$$ $$a$ $a$b$c$"),
      QStringLiteral("$a\nb$ $a\rb$ $a\u2028b$ $a\u0085b$ $\u00A0a$ $a\u00A0$ $\u3000$ $\ta$"),
      QStringLiteral("\\(\\) \\(\\)\\) \\(a\nb\\) \\(a\rb\\) \\(a\u2028b\\) \\(\\(x\\)\\) \\( \\)"),
      QStringLiteral("[^] [^ x] [^y\u00A0z] [^[^c]] [^a]b] [^\u2028] [^g"),
      QStringLiteral("$\U0001F600$ \\(\U0001F600\\) [^\U0001F600] $a\U0001F600$ $\U0001F600 $"),
      QStringLiteral("$$ $ $$$ \\( \\) [^"),
  };
  QStringList all = cases;
  // Not valid UTF-16 (a lone surrogate, early or late): nothing is found.
  for (const char16_t lone : {char16_t(0xD800), char16_t(0xDC00)}) {
    all.append(QStringLiteral("$x$ [^a] ") + QChar(lone));
    all.append(QChar(lone) + QStringLiteral(" \\(y\\)"));
  }
  for (const QString& text : all)
    EXPECT_EQ(spans(MarkdownInlineSyntax::findTokens(text)), spans(tokensByPattern(text))) << text.toStdString();

  // Random texts of the characters that matter, from a fixed seed.
  const QString alphabet = QStringLiteral("$$\\\\(()[]^^a \n\r\t\u00A0\u2028\u0085x");
  QRandomGenerator random(1218);
  for (int round = 0; round < 6000; ++round) {
    QString text;
    // Characters listed twice in the alphabet are drawn twice as often, which makes delimiters
    // meet more frequently.
    for (int i = random.bounded(1, 20); i > 0; --i) text += alphabet[random.bounded(int(alphabet.size()))];
    if (round % 10 == 0) text.insert(random.bounded(int(text.size()) + 1), QStringLiteral("\U0001F600"));
    // Wherever it lands, even inside the emoji added just above, one low surrogate is left
    // unpaired, so these rounds expect no tokens.
    if (round % 50 == 0) text.insert(random.bounded(int(text.size()) + 1), QChar(0xDC00));
    ASSERT_EQ(spans(MarkdownInlineSyntax::findTokens(text)), spans(tokensByPattern(text))) << text.toStdString();
  }

  // Longer texts (the scan compares many characters at a time), now and then with a lone surrogate.
  const QStringList pieces = {QStringLiteral("$"), QStringLiteral("\\("), QStringLiteral("\\)"), QStringLiteral("[^"),
                              QStringLiteral("]"), QStringLiteral("abc"), QStringLiteral(" "), QStringLiteral("\n"),
                              QStringLiteral("\U0001F600"), QStringLiteral("\u4E2D"), QString(QChar(0xD800)),
                              QString(QChar(0xDC00))};
  for (int round = 0; round < 4000; ++round) {
    QString text;
    for (int i = random.bounded(1, 40); i > 0; --i) {
      const int piece = random.bounded(int(pieces.size()));
      // The last two pieces are lone surrogates and are kept one time in eight. Otherwise most
      // long texts would be invalid and compare only empty results. A skipped draw still counts,
      // so a text can end up shorter or empty.
      if (piece >= pieces.size() - 2 && random.bounded(8) != 0) continue;
      text += pieces[piece];
    }
    ASSERT_EQ(spans(MarkdownInlineSyntax::findTokens(text)), spans(tokensByPattern(text))) << text.toStdString();
  }
}

}  // namespace
}  // namespace tessaril::markdown

#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The inline extensions that the CommonMark inline parser does not know: formulas, footnote references
// and <u> tags. Before inline parsing they are replaced by private-use placeholders and markers; after it
// the placeholders become formula attachments or footnote marks and the markers the underline mark.
namespace tessaril::markdown {

struct MarkdownBlockSource {
  MarkdownExtensionKind kind;
  QString body;
};
// Classifies the source of an extension block: a Mermaid fence or a display formula.
std::optional<MarkdownBlockSource> parseBlockSource(const QString& source);

namespace MarkdownInlineSyntax {

struct Token {
  QString original;
  std::optional<MarkdownExtensionKind> kind;  // mathInline, or none for a footnote reference
  QString body;
  std::optional<qint64> number;
};

using FootnoteNumbers = QHash<QString, qint64>;
using TokenTable = QHash<QString, Token>;
using MarkerTable = QHash<QString, bool>;

struct Encoded {
  QString text;
  TokenTable tokens;
  MarkerTable markers;
  QHash<QString, QString> markerOriginals;  // marker -> the tag as written
};

// Puts the written source back in place of placeholders and markers (for text that is not decoded, such
// as an image's alternative text).
QString restoreSource(const QString& text, const Encoded& encoded);

// A formula or footnote reference in a text: where it stands, and where its label is (-1 for a formula).
struct TokenSpan {
  qsizetype start;
  qsizetype length;
  qsizetype labelStart;
  qsizetype labelLength;
  bool operator==(const TokenSpan&) const = default;
};

QString foldLabel(const QString& label);
// The formulas ("$x$", "\\(x\\)") and footnote references ("[^label]") of a text whose protected spans are
// masked, left to right.
QList<TokenSpan> findTokens(const QString& masked);
QString maskProtectedSpans(const QString& text, bool anyEscape, bool wholeLinks);
// The text with every inline formula that `encode` would take ("$...$", "\(...\)") blanked out with
// spaces, so that checks for tags look at the text around formulas only, as inline parsing does.
QString maskInlineFormulas(const QString& text);
FootnoteNumbers footnoteNumbers(const QStringList& lines);
QList<TextRange> underlineTagRanges(const QString& text);
Encoded encode(const QString& text, const FootnoteNumbers& numbers);
// `parsed` with the placeholders of `tokens` turned into the tokens, the text between paired underline
// markers underlined and every marker dropped, each run's set passed through `finish`.
AttributedText decoded(const TokenTable& tokens, const MarkerTable& markers, const AttributedText& parsed,
                       Attributes (*finish)(const Attributes&));

}  // namespace MarkdownInlineSyntax
}  // namespace tessaril::markdown

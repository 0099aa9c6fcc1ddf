/*
 * Works out what an insertion, a new footnote or Return in a footnote puts into the document,
 * without changing it: the functions take it by const reference and hand back text, ranges or
 * Markdown. Extension text starts as a Markdown template run through the codec, while the footnote
 * path edits a copy and turns the whole of it back into Markdown.
 */
#include "markdown/model/MarkdownEditing.hpp"

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QUuid>

#include <algorithm>

namespace tessaril::markdown::MarkdownEditing {
namespace K = MarkdownAttributeKey;

QString insertTemplate(MarkdownExtensionKind kind) {
  switch (kind) {
    case MarkdownExtensionKind::mermaid:
      return QStringLiteral(
          "```mermaid\n"
          "flowchart TD\n"
          "    Start@{ shape: sm-circ }\n"
          "    Start --> Step1[步骤一]\n"
          "    Step1 --> Decision{是否继续？}\n"
          "    Decision -->|是| Step2[步骤二]\n"
          "    Decision -->|否| Finish@{ shape: framed-circle }\n"
          "    Step2 --> Finish\n"
          "```");
    case MarkdownExtensionKind::mathInline: return QStringLiteral("$E = mc^2$");
    case MarkdownExtensionKind::mathBlock: return QStringLiteral("$$\nE = mc^2\n$$");
    case MarkdownExtensionKind::callout: return QStringLiteral("> [!NOTE]\n> 提示内容");
  }
  return {};
}

Insertion extensionInsertion(MarkdownExtensionKind kind, const AttributedText& document, TextRange selection,
                             const std::optional<QUrl>& documentURL) {
  AttributedText parsed = MarkdownCodec::attributedString(insertTemplate(kind), documentURL, true);
  Insertion insertion;
  // An inline formula has to join the paragraph around it, so the line feeds at the end of the
  // parsed text go, and so does the source slice on what is left.
  if (kind == MarkdownExtensionKind::mathInline) {
    while (parsed.length() > 0 && parsed.string().back() == u'\n') parsed.remove(TextRange{parsed.length() - 1, 1});
    parsed.removeAttribute(K::sourceSlice(), TextRange{0, parsed.length()});
    insertion.text = parsed;
    return insertion;
  }
  parsed.append(QStringLiteral("\n"), MarkdownTheme::defaultTypingAttributes());
  // A block that would start in the middle of a line gets a line feed in front. With "Hello" and
  // the caret at 5, the character at 4 is "o", so the break goes in and offset 1 puts the caret on
  // the block's first character, not before the break.
  if (selection.location > 0 && selection.location <= document.length() &&
      document.string()[selection.location - 1] != u'\n') {
    AttributedText withBreak(QStringLiteral("\n"), MarkdownTheme::defaultTypingAttributes());
    withBreak.append(parsed);
    insertion.text = withBreak;
    insertion.caretOffset = 1;
  } else {
    insertion.text = parsed;
  }
  return insertion;
}

QString nextFootnoteLabel(const QString& markdown) {
  // The closing bracket is part of the search, so "[^note12]" does not make note1 count as taken.
  // With "[^note1]" and "[^note3]" present the result is "note2".
  for (qint64 n = 1;; ++n)
    if (!markdown.contains(QStringLiteral("[^note") + QString::number(n) + u']')) return QStringLiteral("note") + QString::number(n);
}

QString markdownWithFootnote(const AttributedText& document, TextRange selection, const QString& label) {
  const QString reference = QStringLiteral("[^") + label + u']';
  Attributes attributes = MarkdownTheme::defaultTypingAttributes();
  attributes.insert(K::inlineSource(), reference);
  attributes.insert(K::inlineTokenID(), QUuid::createUuid().toString(QUuid::WithoutBraces));
  AttributedText copy = document;
  copy.replace(clipRange(selection, copy.length()), AttributedText(reference, attributes));
  return MarkdownCodec::markdown(copy) + QStringLiteral("\n\n") + reference + QStringLiteral(": ") +
         localization::localizedString(QStringLiteral("markdown.footnote.placeholder"));
}

std::optional<FootnoteReturn> footnoteReturn(const AttributedText& document, TextRange selection) {
  if (document.isEmpty()) return std::nullopt;
  // A caret at the end of the text has no character after it, so the last one is asked instead.
  const qsizetype probe = std::min(selection.location, document.length() - 1);
  const QVariant id = document.attribute(K::footnoteID(), probe);
  if (id.typeId() != QMetaType::QString) return std::nullopt;
  // A second Return: the caret stands right after the U+2028 that an earlier Return put in. That
  // separator is replaced by two line feeds without the footnote id, which ends the definition.
  // With the caret at 10, the range is {9, 1}.
  if (selection.length == 0 && selection.location > 0 && selection.location <= document.length() &&
      document.string()[selection.location - 1] == QChar(0x2028))
    return FootnoteReturn{TextRange{selection.location - 1, 1},
                          AttributedText(QStringLiteral("\n\n"), MarkdownTheme::defaultTypingAttributes())};
  Attributes attributes = MarkdownTheme::defaultTypingAttributes();
  // The separator keeps the footnote's id, so the next Return at this place is still recognised as
  // inside the definition.
  attributes.insert(K::footnoteID(), id);
  attributes.insert(K::blockKind(), QStringLiteral("paragraph"));
  return FootnoteReturn{clipRange(selection, document.length()), AttributedText(QString(QChar(0x2028)), attributes)};
}

double renderWidth(MarkdownExtensionKind kind, double viewWidth, double horizontalInset) {
  // A view 800 wide with an inset of 20 gives 740: 700 for a block formula, 500 for an inline one.
  const double base = std::clamp(viewWidth - 2 * horizontalInset - 20, 160.0, 900.0);
  switch (kind) {
    case MarkdownExtensionKind::mermaid:
    case MarkdownExtensionKind::callout: return base;
    case MarkdownExtensionKind::mathBlock: return std::max(base - 40, 120.0);
    case MarkdownExtensionKind::mathInline: return std::min(base, 500.0);
  }
  return base;
}

}  // namespace tessaril::markdown::MarkdownEditing

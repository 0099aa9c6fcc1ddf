#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QString>

#include <QUrl>

#include <optional>

// The document side of the editor's extension and footnote commands: the insertion templates, the text
// that an insertion puts at the selection, the label of a new footnote, Return inside a footnote, and the
// widths at which rendered extensions are drawn. The editor and the text view apply the results as
// undoable edits. Main thread only.
namespace tessaril::markdown::MarkdownEditing {

QString insertTemplate(MarkdownExtensionKind kind);

// The parsed template ready to replace the selection: an inline formula joins the paragraph; a block
// gets its own line. `caretOffset` is where the caret goes, relative to the inserted text's start.
struct Insertion {
  AttributedText text;
  qsizetype caretOffset = 0;
};
Insertion extensionInsertion(MarkdownExtensionKind kind, const AttributedText& document, TextRange selection,
                             const std::optional<QUrl>& documentURL);

// "note" + the smallest n >= 1 whose reference "[^note<n>]" does not occur in the Markdown.
QString nextFootnoteLabel(const QString& markdown);
// The whole-note Markdown after inserting a footnote reference at the selection and its definition at
// the end, with the localised placeholder as the definition's text.
QString markdownWithFootnote(const AttributedText& document, TextRange selection, const QString& label);

// Return in a footnote definition: the replacement of the selection, or none when not in a footnote.
struct FootnoteReturn {
  TextRange range;
  AttributedText replacement;
};
std::optional<FootnoteReturn> footnoteReturn(const AttributedText& document, TextRange selection);

// Render widths of extension attachments for a view's width and horizontal inset.
double renderWidth(MarkdownExtensionKind kind, double viewWidth, double horizontalInset);

}  // namespace tessaril::markdown::MarkdownEditing

// The text a person typed into a plain-text field, character for character.
#pragma once

#include <QString>

class QPlainTextEdit;
class QTextDocument;

namespace tessaril::ui {

// The document's text as stored: no-break spaces and line separators (U+2028) stay as they are, and only the
// breaks between blocks become line feeds. QTextDocument::toPlainText() would turn the former into spaces and
// line feeds, so a text saved from it changes under the user's hands. A break loaded by setTypedText keeps the
// characters it was written with (a paragraph separator, U+2029, or a carriage return) for as long as it stands.
QString typedText(const QTextDocument& document);

// Shows a stored text in a field, as setPlainText does, and remembers each break that is not a line feed, so
// typedText gives the text back as it was and an edit changes only what was edited. The field's textChanged is
// sent once, when the breaks are known.
void setTypedText(QPlainTextEdit& field, const QString& text);

}  // namespace tessaril::ui

// The text a person typed into a plain-text field, character for character.
#pragma once

#include <QString>

class QTextDocument;

namespace tessaril::ui {

// The document's text as stored: no-break spaces and line separators (U+2028) stay as they are, and only the
// breaks between blocks become line feeds. QTextDocument::toPlainText() would turn the former into spaces and
// line feeds, so a text saved from it changes under the user's hands.
QString typedText(const QTextDocument& document);

}  // namespace tessaril::ui

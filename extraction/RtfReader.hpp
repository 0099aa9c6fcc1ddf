#pragma once

#include <string>
#include <string_view>

// A small reader of Rich Text Format that keeps the visible text only: paragraphs and line breaks become
// line feeds, tabs stay tabs, Unicode and code-page escapes are decoded, and destinations that are not
// shown (font and colour tables, style sheets, document information, pictures, embedded objects, field
// instructions, headers and footers) are skipped.
namespace tessaril::extraction {

// Throws platform::FileError (corrupt file) when the bytes are not RTF.
std::string rtfPlainText(std::string_view rtf);

}  // namespace tessaril::extraction

#pragma once

// The markup tools, colours, underline styles and annotation categories, as plain enumerations with no
// dependency, so the shell's values and the reader's logic share one definition.
namespace tessaril::pdf {

enum class PDFMarkupTool { highlight, underline, strikeOut };
enum class PDFMarkupColor { yellow = 0, green = 1, blue = 2, pink = 3, purple = 4, cyan = 5, black = 6 };
enum class PDFUnderlineStyle { straight = 0, squiggly = 1 };
enum class PDFAnnotationCategory { highlight, underline, strikeOut, note };

}  // namespace tessaril::pdf

#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;

// The page glyph of the note editor's export button: Bootstrap Icons' "file-earmark-pdf", embedded in the
// program as a resource and read once, on first use. It is a template image: only its shape is used, drawn in
// whatever colour the button asks for. When the file cannot be decoded there is no icon, and the button then
// shows nothing in its place. Main thread only.
namespace tessaril::ui::editor::MarkdownPDFExportIcon {

inline constexpr double kSize = 16;  // points on each side

// Whether the embedded picture could be decoded.
bool exists();
// The glyph in a square of `pixels`, filled with `color`; a null image when it does not exist.
QImage image(int pixels, const QColor& color);
// Draws the glyph scaled to fit `rect`, centred, in `color`; nothing when it does not exist.
void paint(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace tessaril::ui::editor::MarkdownPDFExportIcon

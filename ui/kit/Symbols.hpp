#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <string_view>

class QPainter;

// The interface's symbols. Views name a symbol by the design's name ("magnifyingglass", "xmark", ...); one
// table maps each name to a file of the bundled lucide set (compiled into the program as Qt resources) or
// to one of the app's own pictures in resources/icons (the filled sidebar pictures and the backup status
// pictures). Symbols are drawn tinted: every "currentColor" of the file becomes the requested colour.
// Rendered pixmaps are cached by name, size, colour and pixel ratio. Main thread only.
namespace tessaril::ui {

class Symbols {
public:
    // Whether the table knows the name and its file can be read.
    static bool exists(std::string_view name);
    // The symbol in a square of `size` logical pixels, tinted; a transparent pixmap for an unknown name.
    // `strokeWidth` replaces the lucide stroke width (2 on a 24 grid) when above 0.
    static QPixmap pixmap(std::string_view name, double size, const QColor& color, qreal devicePixelRatio = 1.0,
                          double strokeWidth = 0);
    // Draws the symbol centred in `rect` at `size` logical pixels.
    static void paint(QPainter& painter, const QRectF& rect, std::string_view name, double size, const QColor& color,
                      double strokeWidth = 0);
    // Drawn pictures whose own colours are kept (the backup status pictures): no tint.
    static void paintOriginal(QPainter& painter, const QRectF& rect, std::string_view name);
};

// The favourite heart's outline, drawn by hand where a view strokes its own glyphs, in a 24-unit square.
QPainterPath heartGlyphPath();

}  // namespace tessaril::ui

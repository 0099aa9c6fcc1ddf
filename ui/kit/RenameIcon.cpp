/*
 * Draws the tinted, clipped symbol on first request and hands out the kept pixmap for later
 * requests with the same colour and ratio.
 */
#include "ui/kit/RenameIcon.hpp"

#include <QPainter>

#include <cmath>

#include <map>
#include <utility>

#include "ui/kit/Symbols.hpp"

namespace tessaril::ui {

namespace {

constexpr double renameIconSide = 18;
constexpr double renameIconSymbolSize = 16;
constexpr double renameIconKeptHeight = 0.8;  // the drawing is clipped to the top 80 %
constexpr double renameIconSemiboldStroke = 2.4;  // lucide's regular stroke is 2 on its 24 grid

}  // namespace

QPixmap renameIconImage(const QColor& color, qreal devicePixelRatio) {
    // Entries stay for the life of the program.
    static std::map<std::pair<QRgb, qreal>, QPixmap> made;
    const auto key = std::make_pair(color.rgba(), devicePixelRatio);
    if (const auto found = made.find(key); found != made.end()) return found->second;
    // At a ratio of 1.5 the 18-point side becomes 27 pixels.
    const int pixels = static_cast<int>(std::lround(renameIconSide * devicePixelRatio));
    QPixmap image(pixels, pixels);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is copied into the map.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The clip is in points, because the pixmap already carries its ratio: the top 14.4 of 18
        // remain.
        painter.setClipRect(QRectF(0, 0, renameIconSide, renameIconSide * renameIconKeptHeight));
        Symbols::paint(painter, QRectF(0, 0, renameIconSide, renameIconSide), "highlighter", renameIconSymbolSize, color,
                       renameIconSemiboldStroke);
    }
    made.emplace(key, image);
    return image;
}

}  // namespace tessaril::ui

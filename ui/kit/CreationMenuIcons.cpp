/*
 * Draws menu icons from symbols and keeps them for the life of the process; both public functions
 * differ only in the symbol, fit and shift they pass.
 */
#include "ui/kit/CreationMenuIcons.hpp"

#include <QPainter>
#include <QPixmap>

#include <map>
#include <string_view>
#include <utility>

#include "ui/kit/Symbols.hpp"

namespace tessaril::ui {

namespace {

QIcon creationMenuIconDrawn(std::string_view symbol, double fit, double shiftX, const QColor& ink) {
    // The key views the symbol's text without owning it, so callers must pass text that lives as
    // long as the map, such as literals. Fit and shift are not part of the key: one symbol needs
    // one layout.
    static std::map<std::pair<std::string_view, QRgb>, QIcon> drawn;
    const auto key = std::make_pair(symbol, ink.rgba());
    if (auto found = drawn.find(key); found != drawn.end()) return found->second;
    QIcon icon;
    if (Symbols::exists(symbol)) {
        QPixmap pixmap(QSize(18, 18) * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        Symbols::paint(painter, QRectF(0, 0, 18, 18).translated(shiftX, 0), symbol, fit, ink, 1.6);
        painter.end();
        icon = QIcon(pixmap);
    }
    return drawn.emplace(key, icon).first->second;
}

}  // namespace

QIcon relayMenuIcon(const QColor& ink) { return creationMenuIconDrawn("AIRelayHandshake", 15, 0, ink); }

QIcon newNoteMenuIcon(const QColor& ink) { return creationMenuIconDrawn("square.and.pencil", 18, -2, ink); }

}  // namespace tessaril::ui

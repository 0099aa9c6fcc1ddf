#pragma once

// What the Files page's source files share: the tile geometry, text helpers and the folder artwork. Internal to
// ui/files.

#include <QPainter>
#include <QRect>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "ui/files/FilesPageValues.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::files::detail {

inline constexpr int kGridItemHeight = 200;
inline constexpr int kHeaderHeight = 0;
// A grid tile: padded 8 leading and trailing and 5 at top and bottom; the artwork takes the inner width and
// 154 points, the name area follows 6 below it (30 high, 1 more above and below while selected), inset 4 on
// both sides. The label shows as many of its two lines as the interface font fits into the 30 points.
inline constexpr int kTilePaddingX = 8;
inline constexpr int kTilePaddingY = 5;
inline constexpr int kArtworkHeight = 154;
inline constexpr int kNameGap = 6;
inline constexpr int kNameHeight = 30;
inline constexpr int kTileCornerRadius = 16;

inline QRect tileArtworkRect(const QRect& cell) {
    return {cell.left() + kTilePaddingX, cell.top() + kTilePaddingY, cell.width() - 2 * kTilePaddingX, kArtworkHeight};
}
// The whole name area (where a click on the name counts), and the label inside it.
inline QRect tileNameArea(const QRect& cell, bool selected) {
    const QRect art = tileArtworkRect(cell);
    return {art.left(), art.top() + kArtworkHeight + kNameGap, art.width(), kNameHeight + (selected ? 2 : 0)};
}
inline QRect tileNameLabelRect(const QRect& cell, bool selected) {
    const QRect area = tileNameArea(cell, selected);
    return {area.left() + 4, area.top() + (selected ? 1 : 0), area.width() - 8, kNameHeight};
}

// A list row's name: from the end of its 26-point artwork (12 in, 12 after it) to 12 before its columns, over
// the row's 40 points at the top of its cell (the divider takes the last point). The name label is 16 high in
// the row's middle; only a click on it counts as a click on the name.
inline QRect listRowNameRect(const QRect& cell) {
    int right = cell.left() + cell.width() - 12;
    for (const int width : listColumnWidths) right -= width + 12;
    const int left = cell.left() + 12 + 26 + 12;
    return {left, cell.top(), std::max(0, right - left), browser::layout::listRowContentHeight};
}
inline QRect listRowNameLabelRect(const QRect& cell) {
    const QRect name = listRowNameRect(cell);
    return {name.left(), name.top() + (name.height() - 16) / 2, name.width(), 16};
}

inline QString text(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
inline QString qs(const std::string& value) { return QString::fromStdString(value); }

// The item's name without its last extension (archive.tar.gz → archive.tar).
std::string baseName(const VaultItem& item);
std::string lowerCased(const std::string& value);
// The reading-progress bar on a document tile's artwork.
QRectF readingBarRect(const QRectF& artwork);
// A folder's size as its tile and row show it: "…" until the store has given it.
QString folderSizeText(const AppShellState& shell, const std::string& folderPath);
// The three list columns of an entry: kind, modification day (or location while a filter is on), size.
std::vector<std::string> listColumnTexts(const AppShellState& shell, const VisibleEntry& entry);
// The row of the reading decorations (heart, then the bar): 10 in from the artwork's leading edge, 30 above
// its foot, 20 high and 26 narrower than the artwork.
QRectF readingDecorationRow(const QRectF& artwork);
// The 28 × 28 frame of the favourite heart on a tile's artwork.
QRectF favoriteHeartFrame(const QRectF& artwork);

}  // namespace tessaril::ui::files::detail

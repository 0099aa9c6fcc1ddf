#pragma once

// The cells of the Trash page's listing as the file browser lays them out: a tile in the icon view (artwork,
// name, countdown) and a row in the list view (artwork, name, countdown, then the kind, deletion date and
// former place in the list header's column widths, over a divider 50 in from the leading edge). The find bar's
// query marks a matching name and the current match carries the accent ring. Painted on the main thread.

#include <QPainter>
#include <QRect>
#include <QRectF>
#include <QString>

#include "vault/Records.hpp"

namespace tessaril::trash {

class TrashThumbnails;

// The list view's column widths, the same for header and rows: kind, deletion date, former place.
inline constexpr int kTrashKindWidth = 84;
inline constexpr int kTrashDateWidth = 104;
inline constexpr int kTrashPlaceWidth = 180;
// The browser's cell heights: a tile's, and the one the page hands the browser in list view.
inline constexpr int kTrashTileHeight = 218;
inline constexpr int kTrashListItemHeight = 200;

struct TrashCellLook {
    bool grid = true;
    bool selected = false;
    bool hovered = false;
    bool isCurrentMatch = false;  // the find bar's current match: the ring
    QString findQuery;            // marks the matching part of the name; empty for no marking
    QString countdown;            // the retention countdown under the name
};

// The content frame of a cell that the find-match ring is stroked inside.
QRectF trashFindRingBounds(const QRect& cell);

void paintTrashCell(QPainter& painter, const VaultTrashEntry& entry, const QRect& cell, const TrashCellLook& look,
                    TrashThumbnails& thumbnails);

}  // namespace tessaril::trash

#include "ui/trash/TrashEntryCells.hpp"

#include <QFileInfo>

#include <algorithm>

#include "ui/browser/BrowserValues.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/FilenameFindText.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/trash/TrashThumbnails.hpp"
#include "ui/trash/TrashValues.hpp"

namespace tessaril::trash {
namespace {

namespace browser = ui::browser;
namespace palette = ui::palette;

// Rows are the file browser's: the row 40 of the cell's 41, the artwork 12 in, the name at 50, the columns 12
// apart ending 12 before the right edge.
constexpr int kRowInset = 12;
constexpr int kRowNameLeft = 50;
constexpr int kColumnGap = 12;
constexpr int kTileCornerRadius = 16;
constexpr int kRowCornerRadius = 6;
constexpr int kTileArtworkHeight = 132;
constexpr double kFindRingWidth = 2;

// Rows: folders draw the folder icon, files their thumbnail once it is there, else the icon of the extension.
// Tiles: the gallery's artwork for the file's kind (paper, music tile, capped picture, inset picture).
void paintArtwork(QPainter& painter, const VaultTrashEntry& entry, const QRect& area, bool gallery,
                  TrashThumbnails& thumbnails) {
    if (entry.isDirectory) {
        const int side = std::min({kTileArtworkHeight, area.width(), area.height()});
        browser::paintBrowserFolderIcon(painter, QRect(area.center() - QPoint(side / 2, side / 2), QSize(side, side)));
        return;
    }
    const auto name = QString::fromStdString(entry.name);
    const auto picture = thumbnails.image(entry, gallery);
    if (gallery) {
        const auto look = TrashThumbnails::tileLook(entry, picture.has_value());
        if (look != browser::GalleryArtworkLook::systemIcon) {
            browser::paintGalleryArtwork(painter, look, area, picture ? &*picture : nullptr,
                                         TrashThumbnails::tilePadding(look));
            return;
        }
        // Without a picture: the desktop's icon of the extension, as large as the artwork area allows.
        const int side = std::min(area.width(), area.height());
        const QString suffix = QFileInfo(name).suffix();
        ui::systemFileIcon(suffix.isEmpty() ? QStringLiteral("file") : QStringLiteral("file.") + suffix, std::nullopt)
            .paint(&painter, QRect(area.center() - QPoint(side / 2, side / 2), QSize(side, side)));
        return;
    }
    if (!picture) {
        browser::SearchResultIcon::paint(painter, QRectF(area), QFileInfo(name).suffix().toStdString());
        return;
    }
    const QSize fitted = picture->size().scaled(area.size(), Qt::KeepAspectRatio);
    const QRect target(area.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, *picture);
}

}  // namespace

QRectF trashFindRingBounds(const QRect& cell) { return QRectF(cell).adjusted(5, 3, -5, -3); }

void paintTrashCell(QPainter& painter, const VaultTrashEntry& entry, const QRect& rect, const TrashCellLook& look,
                    TrashThumbnails& thumbnails) {
    const auto name = QString::fromStdString(entry.name);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool grid = look.grid;
    // As in the Files page: a selected tile sits on the subtle fill; a row is tinted by the accent when
    // selected and, more lightly, under the pointer.
    if (grid && look.selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::themeSubtleFillColor());
        painter.drawPath(ui::continuousRoundedRect(QRectF(rect).adjusted(4, 0, -4, 0), kTileCornerRadius));
    } else if (const double tint = browser::listRowTintOpacity(look.selected, look.hovered); !grid && tint > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::withOpacity(palette::accent(), tint));
        const double top = rect.top() + (rect.height() - browser::layout::listRowContentHeight) / 2.0;
        painter.drawPath(ui::continuousRoundedRect(
            QRectF(rect.left(), top, rect.width(), browser::layout::listRowContentHeight), kRowCornerRadius));
    }
    // The current find match carries the accent ring: continuous corners, 2 wide, stroked inside the cell's
    // content (its outline runs half a line in from the content's edge).
    if (look.isCurrentMatch) {
        const double radius = grid ? kTileCornerRadius : kRowCornerRadius;
        const double half = kFindRingWidth / 2;
        painter.strokePath(ui::continuousRoundedRect(trashFindRingBounds(rect).adjusted(half, half, -half, -half),
                                                     radius - half),
                           QPen(palette::accent(), kFindRingWidth));
    }
    // A match shows its find text (the part that matches marked); a name without a query is the browser's
    // filename label in a tile (an accent pill when selected), cut in the middle in a row.
    const auto drawName = [&](const QRect& box, Qt::Alignment alignment, bool pill) {
        if (!look.findQuery.isEmpty()) {
            browser::paintFilenameFindText(painter, QRectF(box), name, look.findQuery, alignment);
            return;
        }
        if (pill) {
            browser::paintFilenameLabel(painter, box, name, look.selected);
            return;
        }
        painter.drawText(box, alignment | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(name, Qt::ElideMiddle, box.width()));
    };
    if (grid) {
        const QRect art(rect.x() + 8, rect.y() + 6, rect.width() - 16, kTileArtworkHeight);
        paintArtwork(painter, entry, art, true, thumbnails);
        painter.setPen(palette::primaryText());
        painter.setFont(browser::filenameFont());
        const QRect nameRect(rect.x() + 12, art.bottom() + 8, rect.width() - 24, 20);
        drawName(nameRect, Qt::AlignHCenter, true);
        painter.setPen(palette::secondaryText());
        painter.setFont(ui::uiFont(11));
        painter.drawText(QRect(rect.x() + 8, nameRect.bottom() + 2, rect.width() - 16, 18), Qt::AlignHCenter,
                         look.countdown);
    } else {
        const int columns = kTrashKindWidth + kTrashDateWidth + kTrashPlaceWidth + 3 * kColumnGap;
        const int middle = rect.top() + rect.height() / 2;
        paintArtwork(painter, entry, QRect(rect.x() + kRowInset, middle - 14, 26, 28), false, thumbnails);
        const int textLeft = rect.x() + kRowNameLeft;
        const int textWidth = std::max(40, rect.right() + 1 - kRowInset - columns - textLeft);
        painter.setPen(palette::primaryText());
        painter.setFont(browser::filenameFont());
        drawName(QRect(textLeft, middle - 17, textWidth, 18), Qt::AlignLeft, false);
        painter.setPen(palette::secondaryText());
        painter.setFont(ui::uiFont(11));
        painter.drawText(QRect(textLeft, middle + 1, textWidth, 15), Qt::AlignLeft | Qt::AlignVCenter, look.countdown);
        // The columns from the right, as the list header places their titles.
        int right = rect.right() + 1 - kRowInset;
        const auto column = [&](const QString& value, int width) {
            painter.drawText(QRect(right - width, rect.y(), width, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             painter.fontMetrics().elidedText(value, Qt::ElideMiddle, width));
            right -= width + kColumnGap;
        };
        painter.setFont(ui::uiFont(12));
        column(QString::fromStdString(formerPlace(entry.originalPath)), kTrashPlaceWidth);
        column(QString::fromStdString(deletionDateText(entry.trashedAt)), kTrashDateWidth);
        column(QString::fromStdString(kindText(entry)), kTrashKindWidth);
        painter.setPen(palette::withOpacity(palette::secondaryText(), 0.25));
        painter.drawLine(rect.x() + kRowNameLeft, rect.bottom(), rect.right(), rect.bottom());
    }
    painter.restore();
}

}  // namespace tessaril::trash

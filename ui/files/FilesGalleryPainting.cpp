// How the Files page draws its cells: grid tiles and list rows with their artwork, and the shared helpers of
// its source files.

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/FileGalleryItem.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/browser/QuickFavoriteButton.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"
#include "thumbnails/ThumbnailKinds.hpp"

namespace tessaril::ui::files {

using browser::FilesViewMode;

namespace detail {

// The item's name without its last extension (archive.tar.gz → archive.tar).
std::string baseName(const VaultItem& item) {
    const std::string extension = item.dottedExtension();
    if (extension.empty() || extension.size() >= item.name.size()) return item.name;
    return item.name.substr(0, item.name.size() - extension.size());
}

std::string lowerCased(const std::string& value) {
    std::string lower = value;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

QRectF favoriteHeartFrame(const QRectF& artwork) {
    // The heart's 20-point place 10 in from the artwork's leading edge and 30 above its foot; its 28-point
    // label is centred on it.
    return QRectF(artwork.left() + 10 - 4, artwork.bottom() - 30 - 4, 28, 28);
}

QRectF readingDecorationRow(const QRectF& artwork) {
    return QRectF(artwork.left() + 10, artwork.bottom() - 30, std::max(artwork.width() - 26, 0.0), 20);
}

QRectF readingBarRect(const QRectF& artwork) {
    // The row of the reading decorations: max(width − 26, 0) wide and 20 high, 10 in from the artwork's
    // leading edge and 30 above its foot; the heart takes its first 20 points, the bar follows 4 later, 5
    // high and 2 below the row's middle.
    const double row = std::max(artwork.width() - 26, 0.0);
    const double left = artwork.left() + 10 + 20 + 4;
    return QRectF(left, artwork.bottom() - 30 + 7.5 + 2, std::max(0.0, row - 24), 5);
}

QString folderSizeText(const AppShellState& shell, const std::string& folderPath) {
    const auto& sizes = shell.directorySizeCache();
    auto it = sizes.find(folderPath);
    // The same size text as everywhere else in the app (the folder's information card included).
    return it != sizes.end() && it->second.byteCount && !it->second.isPending
               ? QString::fromStdString(L10n::byteCountString(*it->second.byteCount))
               : QStringLiteral("…");
}

std::vector<std::string> listColumnTexts(const AppShellState& shell, const VisibleEntry& entry) {
    if (entry.isFolder())
        return {L10n::localizedString("文件夹", L10n::currentLanguageCode()), "",
                folderSizeText(shell, entry.folderPath()).toStdString()};
    const browser::FileGalleryItem file(entry.item());
    const VaultItem& item = file.source;
    std::string kind = item.fileExtension.empty() ? L10n::localizedString("文件", L10n::currentLanguageCode())
                                                  : qs(item.fileExtension).toUpper().toStdString();
    // With a filter on, the folder the file lies in; else its modification day.
    std::string second = shell.hasActiveItemFilter() ? parentPath(item.managedPath) : file.detail;
    return {std::move(kind), std::move(second), L10n::byteCountString(item.sizeBytes)};
}

}  // namespace detail

using namespace detail;

// MARK: painting

void FilesGalleryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    for (QLabel* label : {emptyTitle_, emptyMessage_, loadingLabel_}) {
        QPalette colours = label->palette();
        const bool secondary = label == emptyMessage_ || label == loadingLabel_;
        colours.setColor(QPalette::WindowText, secondary ? palette::secondaryText() : palette::primaryText());
        label->setPalette(colours);
    }
}

void FilesGalleryView::paintCell(QPainter& painter, int index, const QRect& slot, bool hovered) {
    const auto& entries = visibleEntries();
    if (size_t(index) >= entries.size()) return;
    const VisibleEntry& entry = entries[size_t(index)];
    // The neighbours of a reorder gap in the grid step aside.
    const QRect cell = state_.viewMode() == FilesViewMode::grid ? slot.translated(displayedShift(entry.selectionID()), 0) : slot;
    const bool dropTarget = entry.isFolder() && dropTargetFolder_ == entry.folderPath();
    // The folder a drag hovers shows the selected look too, selected or not.
    const bool selected = selection_.ids.count(entry.selectionID()) > 0 || dropTarget;
    const bool renaming = inlineRenameID_ == entry.selectionID();
    const QString name = entry.isFolder() ? qs(lastPathComponent(entry.folderPath())) : qs(browser::FileGalleryItem(entry.item()).name);
    const QString detail = entry.isFolder() ? folderSizeText(shell_, entry.folderPath()) : QString();  // a folder's size
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (state_.viewMode() == FilesViewMode::list) {
        std::optional<QImage> picture;
        if (!entry.isFolder()) picture = thumbnails_->image(entry.item());
        // The row is 40 high at the top of its 41-point cell, over a divider that starts 50 in (under the
        // name, past the artwork); selection tints the row over hover.
        const QRectF row(cell.left(), cell.top(), cell.width(), browser::layout::listRowContentHeight);
        painter.fillRect(QRectF(cell.left() + 50, row.bottom(), std::max(cell.width() - 50, 0), 1),
                         palette::withOpacity(palette::secondaryText(), 0.25));
        if (dropTarget) {
            painter.setPen(QPen(palette::accent(), 2));
            painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
            painter.drawRoundedRect(row.adjusted(1, 1, -1, -1), 6, 6);
        } else if (const double tint = browser::listRowTintOpacity(selected, hovered); tint > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette::withOpacity(palette::accent(), tint));
            painter.drawPath(continuousRoundedRect(row, 6));
        }
        // Padding 12, the artwork in 26 × 28, the name taking the free width, then the columns, 12 apart.
        const QRect iconRect(cell.left() + 12, cell.center().y() - 14, 26, 28);
        if (entry.isFolder()) {
            browser::paintBrowserFolderIcon(painter, QRect(iconRect.left(), iconRect.top() + 1, 26, 26));
        } else if (picture) {
            // The thumbnail fitted into the frame, rounded and shadowed like every framed artwork.
            browser::paintGalleryPicture(painter, QRectF(iconRect), *picture, false);
        } else {
            browser::SearchResultIcon::paint(painter, QRectF(iconRect), entry.item().fileExtension);
        }
        const auto columns = listColumnTexts(shell_, entry);
        int right = cell.left() + cell.width() - 12;
        painter.setFont(uiFont(12));
        painter.setPen(palette::secondaryText());
        for (int k = 2; k >= 0; --k) {
            const int width = listColumnWidths[k];
            const QRect box(right - width, cell.top(), width, browser::layout::listRowContentHeight);
            painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(qs(columns[size_t(k)]), Qt::ElideMiddle, width));
            right -= width + 12;
        }
        painter.setFont(browser::filenameFont());
        painter.setPen(palette::primaryText());
        const QRect nameRect = listRowNameRect(cell);
        if (!renaming)
            painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(name, Qt::ElideMiddle, nameRect.width()));
        return;
    }
    // Grid tile: the artwork on top, the name under it in up to two lines; a folder's size rests at the foot
    // of its artwork, a file has no second line.
    const QRect art = tileArtworkRect(cell);
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::themeSubtleFillColor());
        painter.drawPath(continuousRoundedRect(QRectF(cell), kTileCornerRadius));
    }
    if (dropTarget) {
        painter.setPen(QPen(palette::accent(), 2));
        painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
        painter.drawRoundedRect(QRectF(cell).adjusted(1, 1, -1, -1), kTileCornerRadius, kTileCornerRadius);
    }
    if (entry.isFolder()) {
        // The icon fitted into 132 × 132 above a 16-point size line, both resting on the artwork's foot.
        const QRect sizeLine(art.left(), art.bottom() + 1 - 16, art.width(), 16);
        const int side = std::min(132, art.width());
        browser::paintBrowserFolderIcon(painter, QRect(art.center().x() - side / 2 + 1, sizeLine.top() - side, side, side));
        painter.setFont(uiFont(11));
        painter.setPen(palette::withOpacity(palette::primaryText(), 0.72));
        painter.drawText(sizeLine, Qt::AlignHCenter | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(detail, Qt::ElideRight, sizeLine.width()));
    } else if (const auto bounds = fileArtwork(&painter, entry.item(), art)) {
        // Every tile whose artwork shows carries its heart; the hovered or active one carries the button itself.
        const VaultItem& item = entry.item();
        if (!(favoriteItemID_ == item.id && favoriteButton_->isVisible()))
            browser::QuickFavoriteButton::paintHeart(painter, favoriteHeartFrame(*bounds), item.isFavorite,
                                                     shell_.favoritePendingItemIDs().count(item.id) == 0, 0);
        // Reading progress of a document of this version: a bar beside the heart's place on the artwork.
        if (browser::showsReadingDecoration(lowerCased(entry.item().fileExtension))) {
            const auto& progress = shell_.readingProgress();
            auto it = progress.find(entry.item().id);
            if (it != progress.end() && it->second.contentVersion == entry.item().contentVersion) {
                const QRectF bar = readingBarRect(*bounds);
                painter.setPen(Qt::NoPen);
                painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.22));
                painter.drawRoundedRect(bar, 2.5, 2.5);
                painter.setBrush(palette::accent());
                painter.drawRoundedRect(
                    QRectF(bar.topLeft(), QSizeF(bar.width() * browser::readingProgressFraction(it->second), 5)), 2.5, 2.5);
            }
        }
    }
    if (!renaming) browser::paintFilenameLabel(painter, tileNameLabelRect(cell, selected), name, selected);
}

std::optional<QRectF> FilesGalleryView::fileArtwork(QPainter* painter, const VaultItem& item, const QRect& art) {
    using thumbnails::GalleryThumbnailKind;
    const std::string extension = lowerCased(item.fileExtension);
    const auto resolved = thumbnails_->resolvedKind(item);
    const GalleryThumbnailKind kind = resolved.value_or(thumbnails::galleryThumbnailKind(extension));
    std::optional<QImage> picture;
    if (kind != GalleryThumbnailKind::audio) picture = thumbnails_->image(item);  // also asks the shell for the kind
    if (picture && (kind == GalleryThumbnailKind::document || kind == GalleryThumbnailKind::spreadsheet))
        if (auto prepared = thumbnails_->preparedImage(item, kind, *picture)) picture = prepared;
    const auto look = browser::galleryFileArtworkLook(kind, resolved.has_value(), picture.has_value());
    const int padding = look == browser::GalleryArtworkLook::paddedPicture ? browser::genericArtworkPadding(extension) : 0;
    if (!painter) return browser::galleryArtworkBounds(look, art, picture ? QSizeF(picture->size()) : QSizeF(), padding);
    if (look == browser::GalleryArtworkLook::systemIcon) {
        browser::FilePreviewView(browser::FileGalleryItem(item).preview).paint(*painter, art);
        return std::nullopt;
    }
    return browser::paintGalleryArtwork(*painter, look, art, picture ? &*picture : nullptr, padding);
}

}  // namespace tessaril::ui::files


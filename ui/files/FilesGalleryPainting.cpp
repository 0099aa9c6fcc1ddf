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
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::files {

using browser::FilesViewMode;

namespace detail {

QString byteCountText(std::int64_t bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 %2").arg(bytes).arg(units[0])
                     : QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 1 : 0).arg(units[unit]);
}

// The item's name without its last extension (archive.tar.gz → archive.tar).
std::string baseName(const VaultItem& item) {
    const std::string extension = item.dottedExtension();
    if (extension.empty() || extension.size() >= item.name.size()) return item.name;
    return item.name.substr(0, item.name.size() - extension.size());
}

// A folder drawn as the file manager draws one: a tinted body with a tab, in the square `box`.
void paintFolderArtwork(QPainter& painter, const QRect& box) {
    const QRectF body(box.left() + box.width() * 0.06, box.top() + box.height() * 0.24, box.width() * 0.88,
                      box.height() * 0.62);
    const bool dark = currentAppearance() == ThemeAppearance::dark;
    const QColor back = dark ? QColor(52, 120, 190) : QColor(96, 165, 230);
    const QColor front = dark ? QColor(74, 146, 218) : QColor(128, 188, 242);
    painter.setPen(Qt::NoPen);
    painter.setBrush(back);
    QPainterPath tab;
    tab.addRoundedRect(QRectF(body.left(), body.top() - box.height() * 0.08, body.width() * 0.42, box.height() * 0.2),
                       box.width() * 0.04, box.width() * 0.04);
    painter.drawPath(tab);
    painter.drawRoundedRect(body, box.width() * 0.05, box.width() * 0.05);
    painter.setBrush(front);
    painter.drawRoundedRect(body.adjusted(0, body.height() * 0.16, 0, 0), box.width() * 0.05, box.width() * 0.05);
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
    const QRect cell = state_.viewMode() == FilesViewMode::grid ? slot.translated(shownGap_.shift(entry.selectionID()), 0) : slot;
    const bool dropTarget = entry.isFolder() && dropTargetFolder_ == entry.folderPath();
    const bool selected = selection_.ids.count(entry.selectionID()) > 0;
    const bool renaming = inlineRenameID_ == entry.selectionID();
    const QString name = entry.isFolder() ? qs(lastPathComponent(entry.folderPath())) : qs(entry.item().name);
    std::optional<QImage> picture;
    if (!entry.isFolder()) picture = thumbnails_->image(entry.item());
    const QIcon icon = entry.isFolder() ? QIcon() : systemFileIcon(name, std::nullopt);
    QString detail;
    if (entry.isFolder()) {
        const auto sizes = shell_.directorySizeCache();
        auto it = sizes.find(entry.folderPath());
        detail = it != sizes.end() && it->second.byteCount && !it->second.isPending ? byteCountText(*it->second.byteCount)
                                                                                  : QStringLiteral("…");
    } else {
        detail = byteCountText(entry.item().sizeBytes);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (state_.viewMode() == FilesViewMode::list) {
        if (dropTarget) {
            painter.setPen(QPen(palette::accent(), 2));
            painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
            painter.drawRoundedRect(cell.adjusted(1, 2, -1, -2), 6, 6);
        } else if (selected || hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(selected ? palette::withOpacity(palette::accent(), 0.22) : palette::themeSelectionColor());
            painter.drawRoundedRect(cell.adjusted(0, 2, 0, -2), 6, 6);
        }
        // Padding 12, the artwork in 26 × 28, the name taking the free width, then the columns, 12 apart.
        const QRect iconRect(cell.left() + 12, cell.center().y() - 14, 26, 28);
        if (entry.isFolder()) {
            paintFolderArtwork(painter, QRect(iconRect.left(), iconRect.top() + 1, 26, 26));
        } else if (picture) {
            const QSize fitted = picture->size().scaled(iconRect.size(), Qt::KeepAspectRatio);
            painter.drawImage(QRect(iconRect.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted), *picture);
        } else {
            icon.paint(&painter, iconRect);
        }
        const bool showsLocation = shell_.hasActiveItemFilter();
        QString columns[3];
        if (entry.isFolder()) {
            columns[0] = text("文件夹");
            columns[2] = detail;
        } else {
            const VaultItem& item = entry.item();
            columns[0] = item.fileExtension.empty() ? text("文件") : qs(item.fileExtension).toUpper();
            if (showsLocation) {
                columns[1] = qs(parentPath(item.managedPath));
            } else {
                const auto modified = QDateTime::fromMSecsSinceEpoch(item.fileModifiedAt.value_or(item.updatedAt));
                columns[1] = QLocale(qs(L10n::currentLanguageCode())).toString(modified, QLocale::ShortFormat);
            }
            columns[2] = qs(L10n::byteCountString(item.sizeBytes));
        }
        int right = cell.left() + cell.width() - 12;
        painter.setFont(uiFont(12));
        painter.setPen(palette::secondaryText());
        for (int k = 2; k >= 0; --k) {
            const int width = listColumnWidths[k];
            const QRect box(right - width, cell.top(), width, cell.height());
            painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(columns[k], Qt::ElideMiddle, width));
            right -= width + 12;
        }
        painter.setFont(browser::filenameFont());
        painter.setPen(palette::primaryText());
        const int nameLeft = iconRect.right() + 1 + 12;
        const QRect nameRect(nameLeft, cell.top(), right - nameLeft, cell.height());  // `right`: 12 before the columns
        if (!renaming)
            painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(name, Qt::ElideMiddle, nameRect.width()));
        return;
    }
    // Grid tile: the picture (or icon) on top, the name below in up to two lines, the size under it.
    const QRect art(cell.left(), cell.top(), cell.width(), kThumbnailHeight);
    if (dropTarget) {
        painter.setPen(QPen(palette::accent(), 2));
        painter.setBrush(palette::withOpacity(palette::accent(), 0.16));
        painter.drawRoundedRect(art.adjusted(-6, -6, 6, 6), 10, 10);
    } else if (selected || hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::themeSelectionColor());
        painter.drawRoundedRect(art.adjusted(-6, -6, 6, 6), 10, 10);
    }
    if (picture) {
        const QSize fitted = picture->size().scaled(art.size() - QSize(8, 8), Qt::KeepAspectRatio);
        const QRect target(art.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
        QPainterPath clip;
        clip.addRoundedRect(target, 6, 6);
        painter.save();
        painter.setClipPath(clip);
        painter.drawImage(target, *picture);
        painter.restore();
        painter.setPen(QPen(palette::themeBorderColor(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(target, 6, 6);
    } else {
        const int side = entry.isFolder() ? 112 : 88;
        const QRect square(art.center() - QPoint(side / 2, side / 2), QSize(side, side));
        if (entry.isFolder())
            paintFolderArtwork(painter, square);
        else
            icon.paint(&painter, square);
    }
    // Reading progress of a document of this version: a thin bar under the picture.
    if (!entry.isFolder() && browser::showsReadingDecoration(entry.item().fileExtension)) {
        const auto progress = shell_.readingProgress();
        auto it = progress.find(entry.item().id);
        if (it != progress.end() && it->second.contentVersion == entry.item().contentVersion) {
            const QRectF bar(art.center().x() - art.width() * 0.3, art.bottom() - 3, art.width() * 0.6, 5);
            painter.setPen(Qt::NoPen);
            painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.22));
            painter.drawRoundedRect(bar, 2.5, 2.5);
            painter.setBrush(palette::accent());
            painter.drawRoundedRect(QRectF(bar.topLeft(), QSizeF(bar.width() * browser::readingProgressFraction(it->second), 5)),
                                    2.5, 2.5);
        }
    }
    const QRect label(cell.left(), art.bottom() + 6, cell.width(), 40);
    if (!renaming) browser::paintFilenameLabel(painter, label, name, selected);
    if (renaming) return;  // the field and its extension take the label's place
    painter.setFont(uiFont(11));
    painter.setPen(palette::secondaryText());
    painter.drawText(QRect(cell.left(), label.bottom() + 2, cell.width(), 16), Qt::AlignHCenter | Qt::AlignTop, detail);
}

}  // namespace tessaril::ui::files


#include "ui/browser/FileGalleryItem.hpp"

#include <QPainter>

#include "ui/browser/CachedThumbnailView.hpp"

namespace tessaril::ui::browser {

FileGalleryItem::FileGalleryItem(const VaultItem& item)
    : id(item.id),
      name(item.name),
      detail(item.modifiedDateShortText()),
      preview(FileGalleryPreview::systemIcon(item.fileExtension)),
      source(item) {}

QRect FilePreviewView::iconRect(const QRect& bounds) {
    // The icon keeps its size when the padded bounds are smaller; it stays centred and may overhang them.
    const QRect content = bounds.adjusted(padding, padding, -padding, -padding);
    return QRect(content.left() + (content.width() - iconDimension) / 2, content.top() + (content.height() - iconDimension) / 2,
                 iconDimension, iconDimension);
}

void FilePreviewView::paint(QPainter& painter, const QRect& bounds) const {
    switch (kind_.kind) {
    case FileGalleryPreview::Kind::systemIcon:
        fileExtensionIcon(kind_.fileExtension).paint(&painter, iconRect(bounds));
        break;
    }
}

}  // namespace tessaril::ui::browser

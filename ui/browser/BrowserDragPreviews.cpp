/*
 * Swaps the frames and images of dragged items for small faded ones near the pointer, and puts the
 * old ones back later. Shrinking saves each item's look under its index in the list; restoring
 * reads it by the same index, so the items must keep their order in between. The saved looks, the
 * shrunk flag and the sequence number belong to one drag and are reset together when another one
 * enters.
 */
#include "ui/browser/BrowserDragPreviews.hpp"

#include <QFileInfo>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/kit/FileIconView.hpp"

namespace tessaril::ui::browser {

namespace {

constexpr double kShrink = 0.5;
constexpr double kSmallestSide = 16;
constexpr double kFadedOpacity = 0.5;

// The images of a shrunk item: its components at half strength in their frames, else the file's icon.
QImage fadedContents(const QSizeF& size, const std::vector<BrowserDragImageComponent>& components,
                     const std::optional<QUrl>& fileURL) {
    // At least 1 by 1, since an image with a zero side is null and can't be painted on.
    QImage contents(std::max(1, int(std::ceil(size.width()))), std::max(1, int(std::ceil(size.height()))),
                    QImage::Format_ARGB32_Premultiplied);
    contents.fill(Qt::transparent);
    QPainter painter(&contents);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(kFadedOpacity);
    bool drewImage = false;
    for (const auto& component : components) {
        if (component.image.isNull()) continue;
        painter.drawImage(component.frame, component.image);
        drewImage = true;
    }
    // The same painter is used, so the icon comes out at half strength too. An item without a
    // local file URL asks for an icon with an empty name and no path.
    if (!drewImage) {
        const QString path = fileURL && fileURL->isLocalFile() ? fileURL->toLocalFile() : QString();
        const QIcon icon = systemFileIcon(QFileInfo(path).fileName(),
                                          path.isEmpty() ? std::nullopt
                                                         : std::optional<std::filesystem::path>(path.toStdString()));
        icon.paint(&painter, contents.rect());
    }
    return contents;
}

}  // namespace

// Entering again under the number already held keeps the saved looks, so a shrunk item can still
// be restored.
void BrowserDragPreviews::dragEntered(int sequenceNumber) {
    if (previewSequenceNumber_ == sequenceNumber) return;
    previewSequenceNumber_ = sequenceNumber;
    originalDragPreviews_.clear();
    isTagPreviewAdjusted_ = false;
}

void BrowserDragPreviews::updateDragPreviews(std::vector<BrowserDraggingItem>& items, const QPointF& pointer,
                                             bool shrink) {
    for (std::size_t index = 0; index < items.size(); ++index) {
        auto& item = items[index];
        const int i = int(index);
        if (shrink) {
            const QRectF frame = item.frame;
            // Has to come before the frame and components are overwritten below. What the item
            // holds now becomes the look to restore, so it should arrive unshrunk.
            originalDragPreviews_[i] = {frame.topLeft() - pointer, frame.size(), item.components};
            // An item of 100 by 20 becomes 50 by 16. With the pointer at (200, 200) the first one
            // lands at (172.5, 172), the second at (178.5, 166).
            const double width = std::max(frame.width() * kShrink, kSmallestSide);
            const double height = std::max(frame.height() * kShrink, kSmallestSide);
            // Just above the pointer, each further item 6 to the side and 6 higher.
            item.frame = QRectF(pointer.x() - 0.55 * width + 6 * i, pointer.y() - height - 12 - 6 * i, width, height);
            // One image of the old size, drawn into the whole of the new frame.
            item.components = {{QRectF(0, 0, width, height), fadedContents(frame.size(), item.components, item.fileURL)}};
        } else if (const auto saved = originalDragPreviews_.find(i); saved != originalDragPreviews_.end()) {
            // The offset is added to the current pointer, so the item returns to its old place
            // relative to the pointer even if that has moved since.
            item.frame = QRectF(pointer + saved->second.offsetFromPointer, saved->second.size);
            item.components = saved->second.components;
        }
    }
    if (!shrink) originalDragPreviews_.clear();
    isTagPreviewAdjusted_ = shrink;
}

void BrowserDragPreviews::dragExited(std::vector<BrowserDraggingItem>& items, const QPointF& pointer) {
    // The items are restored first, as this needs the saved looks that are cleared next.
    if (isTagPreviewAdjusted_) updateDragPreviews(items, pointer, false);
    originalDragPreviews_.clear();
    isTagPreviewAdjusted_ = false;
    previewSequenceNumber_.reset();
}

void BrowserDragPreviews::dragPerformed() {
    originalDragPreviews_.clear();
    isTagPreviewAdjusted_ = false;
}

}  // namespace tessaril::ui::browser

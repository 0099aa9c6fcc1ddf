#pragma once

// The drag images of a browser page's drop host while its own files hover over the tag panel: shrunk to half
// their size (16 at least), faded to half strength and stacked just above the pointer, each further item 6
// to the side and 6 higher; put back as they were once the drag leaves the panel or the page. The state
// belongs to one drag, recognised by its sequence number, so an earlier drag's images are never put back
// onto a new one.
//
// Qt 6.4 fixes a drag's pixmap when QDrag::exec starts, so the page cannot hand these images to the drag in
// progress: it keeps the state and the images the drag would show, and the pixmap under the pointer stays
// the one the drag began with. Main thread only.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QUrl>

#include <map>
#include <optional>
#include <vector>

namespace tessaril::ui::browser {

// One image of a dragging item, in the item's own frame (origin at the frame's top left).
struct BrowserDragImageComponent {
    QRectF frame;
    QImage image;  // null: a component without image contents
};

// An item of the drag as the drop host sees it: its frame (in the host's coordinates) and its images.
struct BrowserDraggingItem {
    QRectF frame;
    std::vector<BrowserDragImageComponent> components;
    std::optional<QUrl> fileURL;  // the file the item stands for, when it names one
};

// What a shrunk item looked like before: its frame's origin relative to the pointer, its size, its images.
struct BrowserOriginalDragPreview {
    QPointF offsetFromPointer;
    QSizeF size;
    std::vector<BrowserDragImageComponent> components;
};

class BrowserDragPreviews {
public:
    // A drag entered: a drag of another sequence number starts from a clean state.
    void dragEntered(int sequenceNumber);
    // Shrinks (`shrink`) or restores the items around `pointer`; afterwards `isTagPreviewAdjusted` == shrink.
    void updateDragPreviews(std::vector<BrowserDraggingItem>& items, const QPointF& pointer, bool shrink);
    // The drag left the page: the items are restored when shrunk, and the state forgets the drag.
    void dragExited(std::vector<BrowserDraggingItem>& items, const QPointF& pointer);
    // The drag was dropped: the saved images go; the sequence number stays until the next drag.
    void dragPerformed();

    bool isTagPreviewAdjusted() const { return isTagPreviewAdjusted_; }
    std::optional<int> previewSequenceNumber() const { return previewSequenceNumber_; }  // test seam
    const std::map<int, BrowserOriginalDragPreview>& originalDragPreviews() const {  // test seam
        return originalDragPreviews_;
    }

private:
    std::optional<int> previewSequenceNumber_;
    std::map<int, BrowserOriginalDragPreview> originalDragPreviews_;
    bool isTagPreviewAdjusted_ = false;
};

}  // namespace tessaril::ui::browser

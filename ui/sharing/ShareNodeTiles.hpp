#pragma once

#include <QImage>
#include <QWidget>

#include "vault/sharing/ShareRecords.hpp"

class QPainter;

// The 60 × 42 artwork of a package node in the drawer's rows (the folder icon, the node's share thumbnail or
// a document symbol, with a hairline), and the leading part of a row waiting for review: the artwork, after
// the guide that joins a linked image to its note, or with the short line that hangs below a note towards its
// images. Main thread only.
namespace tessaril::ui {

// Gives the covers and the artwork their document symbol: the kit's "doc" at 17 points in the appearance's
// secondary text colour. Part of registering the sharing pages.
void installShareDocumentSymbol();
// Paints the artwork of a node into a 60 × 42 frame.
void paintShareNodeArtwork(QPainter& painter, const QRectF& frame, bool isDirectory, const QImage* thumbnail);
// Paints the orange mark of files waiting for review over the artwork's top-trailing corner.
void paintSharePendingBadge(QPainter& painter, const QRectF& artwork);

class SharePendingLeading : public QWidget {
    Q_OBJECT
public:
    static constexpr int guideWidth = 48;
    static constexpr int rowHeight = 60;  // the 56-point row and the 4 points to the next one

    explicit SharePendingLeading(QWidget* parent = nullptr);
    // `linked`: a linked image under its note (the guide is drawn); `last`: the last image of its note;
    // `owner`: a note followed by its images (the line below the artwork).
    void setEntry(const SharePackageNode& node, bool linked, bool last, bool owner);
    void setThumbnail(const QImage& image);
    bool hasThumbnail() const { return !thumbnail_.isNull(); }  // test seam
    bool hasGuide() const { return linked_; }  // test seam
    bool isLast() const { return last_; }  // test seam
    bool hasOwnerConnector() const { return owner_; }  // test seam
    QRectF artworkRect() const;
    // The guide's two strokes in this widget's coordinates: the vertical one, then the one to the artwork.
    QLineF guideVertical() const;
    QLineF guideHorizontal() const;
    QRectF ownerConnector() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool directory_ = false;
    bool linked_ = false;
    bool last_ = false;
    bool owner_ = false;
    QImage thumbnail_;
};

}  // namespace tessaril::ui

#include "ui/sharing/ShareNodeTiles.hpp"

#include <QPainter>
#include <QPainterPath>

#include "app/sharing/ShareCover.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"

namespace tessaril::ui {
using namespace palette;

void installShareDocumentSymbol() {
    setShareDocumentSymbol([](QPainter& painter, const QRectF& tile) { Symbols::paint(painter, tile, "doc", 17, secondaryText()); });
}

void paintShareNodeArtwork(QPainter& painter, const QRectF& frame, bool isDirectory, const QImage* thumbnail) {
    SharePackageNode node;
    node.isDirectory = isDirectory;
    // The artwork's own shadow: black at 0.10, radius 2, one point down.
    // No hairline here: only the cover's rotated tiles carry one.
    paintOverShareShadow(painter, frame, {0.10, 2, 1}, [&](QPainter& layer) { paintShareTile(layer, frame, node, thumbnail); });
}

// A 17-point circle of the window's background with the orange mark in it, 2 points right of and above the
// corner.
void paintSharePendingBadge(QPainter& painter, const QRectF& artwork) {
    const QRectF badge(artwork.right() - 17 + 2, artwork.top() - 2, 17, 17);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(chromeBackground());
    painter.drawEllipse(badge);
    painter.restore();
    Symbols::paint(painter, badge, "exclamationmark.circle.fill", 14, share_drawer::shareOrange, 2.4);
}

SharePendingLeading::SharePendingLeading(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(60, rowHeight);
}

void SharePendingLeading::setEntry(const SharePackageNode& node, bool linked, bool last, bool owner) {
    directory_ = node.isDirectory;
    linked_ = linked;
    last_ = last;
    owner_ = owner;
    setFixedSize((linked ? guideWidth : 0) + 60, rowHeight);
    update();
}

void SharePendingLeading::setThumbnail(const QImage& image) {
    thumbnail_ = image;
    update();
}

QRectF SharePendingLeading::artworkRect() const { return {linked_ ? double(guideWidth) : 0.0, 7, 60, 42}; }

// Down to the middle of the row for the last image, else on through the gap to the next image's row.
QLineF SharePendingLeading::guideVertical() const { return {30, 0, 30, last_ ? 28.0 : 60.0}; }
QLineF SharePendingLeading::guideHorizontal() const { return {30, 28, 48, 28}; }

// Centred under the artwork and hanging 12 points below it, towards the first image's guide.
QRectF SharePendingLeading::ownerConnector() const {
    const QRectF art = artworkRect();
    return {art.center().x() - 0.5, art.bottom(), 1, 12};
}

void SharePendingLeading::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor line = withOpacity(secondaryText(), 0.23);
    if (linked_) {
        QPen pen(line, 1);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.drawLine(guideVertical());
        painter.drawLine(guideHorizontal());
    }
    paintShareNodeArtwork(painter, artworkRect(), directory_, thumbnail_.isNull() ? nullptr : &thumbnail_);
    if (owner_) painter.fillRect(ownerConnector(), line);
}

}  // namespace tessaril::ui

#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>

#include <vector>

class QPDFObjectHandle;

// How a page is shown: its crop box (the media box when it has none, clipped to the media box) turned
// clockwise by its /Rotate. The app's page space is the page as shown, the space of poppler's text and
// pictures: points, origin at the shown page's lower left, y up. The file keeps annotation geometry in the
// page's default user space, which may be offset and turned against it; these convert between the two at the
// file's border, so nothing above this layer sees a box's offset or a rotation.
namespace tessaril::pdf {

struct PDFPageGeometry {
    QRectF cropBox = QRectF(0, 0, 612, 792);  // user space, normalised
    QRectF mediaBox = cropBox;                // user space, normalised; holds the crop box
    int rotation = 0;                         // 0, 90, 180 or 270, clockwise

    // Read from a page object (inherited /Rotate and boxes included); a page without readable boxes gets
    // the default letter page.
    static PDFPageGeometry of(QPDFObjectHandle page);

    QSizeF displaySize() const;
    // The media box in page space (it may reach beyond the shown page).
    QRectF displayMediaBox() const { return displayRect(mediaBox); }
    // User space → page space, and back.
    QTransform toDisplay() const;
    QTransform toFile() const;
    QRectF displayRect(const QRectF& fileRect) const { return toDisplay().mapRect(fileRect); }
    QRectF fileRect(const QRectF& displayRect) const { return toFile().mapRect(displayRect); }
    // Sticky notes do not turn with the page: readers keep their icon upright, pinned at the user-space
    // upper-left corner of /Rect. These place that corner at the shown top-left and keep the size.
    QRectF displayRectUnturned(const QRectF& fileRect) const;
    QRectF fileRectUnturned(const QRectF& displayRect) const;
    std::vector<QPointF> displayPoints(const std::vector<QPointF>& filePoints) const;
    std::vector<QPointF> filePoints(const std::vector<QPointF>& displayPoints) const;
    bool isIdentity() const { return rotation == 0 && cropBox.topLeft() == QPointF(0, 0); }
};

// Every page's media box in page space, in page order; nothing when the file cannot be read.
std::vector<QRectF> displayMediaBoxesOf(const QString& path);

}  // namespace tessaril::pdf

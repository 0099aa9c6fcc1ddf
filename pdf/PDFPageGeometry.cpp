/*
 * Reads a page's boxes and /Rotate through qpdf and converts points and rectangles between the
 * file's user space and the page as shown. Values are read once into a PDFPageGeometry, and its
 * conversions go through toDisplay() or its inverse, so the four matrices there are the one place
 * that knows about offsets and turns. Unreadable attributes leave defaults behind instead of
 * failing.
 */
#include "pdf/PDFPageGeometry.hpp"

#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>

namespace tessaril::pdf {

namespace {

// Gives nothing for a box with a non-finite number or no area, so callers keep their fallback and
// never divide a page into zero width.
std::optional<QRectF> boxOf(QPDFObjectHandle box) {
    if (!box.isRectangle()) return std::nullopt;
    const auto r = box.getArrayAsRectangle();
    const QRectF rect = QRectF(QPointF(r.llx, r.lly), QPointF(r.urx, r.ury)).normalized();
    if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) || !std::isfinite(rect.height()) ||
        rect.width() <= 0 || rect.height() <= 0)
        return std::nullopt;
    return rect;
}

}  // namespace

PDFPageGeometry PDFPageGeometry::of(QPDFObjectHandle page) {
    PDFPageGeometry geometry;
    try {
        QPDFPageObjectHelper helper(page);
        const auto media = boxOf(helper.getAttribute("/MediaBox", false));
        // The crop box takes the media box first, so a missing, malformed or fully outside
        // /CropBox leaves the whole media box shown.
        if (media) geometry.cropBox = geometry.mediaBox = *media;
        if (const auto crop = boxOf(helper.getAttribute("/CropBox", false))) {
            // As poppler shows it: the crop box within the media box.
            const QRectF clipped = media ? crop->intersected(*media) : *crop;
            if (clipped.width() > 0 && clipped.height() > 0) geometry.cropBox = clipped;
        }
        auto rotate = helper.getAttribute("/Rotate", false);
        if (rotate.isInteger()) {
            // The double modulo brings negative turns into 0…359: -90 gives 270 and 450 gives 90.
            // A turn that is no multiple of 90, such as 45, counts as 0.
            const long long turn = ((rotate.getIntValue() % 360) + 360) % 360;
            geometry.rotation = turn % 90 == 0 ? static_cast<int>(turn) : 0;
        }
    } catch (const std::exception&) {
    }
    // After an exception this still returns what was read before it, with defaults for the rest.
    return geometry;
}

QSizeF PDFPageGeometry::displaySize() const {
    return rotation == 90 || rotation == 270 ? QSizeF(cropBox.height(), cropBox.width()) : cropBox.size();
}

QTransform PDFPageGeometry::toDisplay() const {
    const double x0 = cropBox.x(), y0 = cropBox.y(), w = cropBox.width(), h = cropBox.height();
    // QTransform(m11, m12, m21, m22, dx, dy): x' = m11·x + m21·y + dx, y' = m12·x + m22·y + dy.
    switch (rotation) {
        case 90: return QTransform(0, -1, 1, 0, -y0, w + x0);    // (x, y) → (y − y0, w − (x − x0))
        case 180: return QTransform(-1, 0, 0, -1, w + x0, h + y0);
        case 270: return QTransform(0, 1, -1, 0, h + y0, -x0);   // (x, y) → (h − (y − y0), x − x0)
        default: return QTransform(1, 0, 0, 1, -x0, -y0);
    }
}

// Each matrix of toDisplay() is a quarter turn plus a shift with determinant 1, so the inverse
// exists.
QTransform PDFPageGeometry::toFile() const { return toDisplay().inverted(); }

// Only the corner is mapped; the size is laid out again from it. On a 612 × 792 page turned by 90,
// a 36 × 36 note at (100, 700) has its corner (100, 736) mapped to (736, 512) and shows at (736,
// 476), where displayRect() would give (700, 476).
QRectF PDFPageGeometry::displayRectUnturned(const QRectF& fileRect) const {
    // In page space a rectangle's top edge is its bottom() (the larger y).
    const QPointF corner = toDisplay().map(QPointF(fileRect.left(), fileRect.bottom()));
    return QRectF(corner.x(), corner.y() - fileRect.height(), fileRect.width(), fileRect.height());
}

QRectF PDFPageGeometry::fileRectUnturned(const QRectF& displayRect) const {
    const QPointF corner = toFile().map(QPointF(displayRect.left(), displayRect.bottom()));
    return QRectF(corner.x(), corner.y() - displayRect.height(), displayRect.width(), displayRect.height());
}

std::vector<QPointF> PDFPageGeometry::displayPoints(const std::vector<QPointF>& points) const {
    const QTransform t = toDisplay();
    std::vector<QPointF> result;
    result.reserve(points.size());
    for (const QPointF& p : points) result.push_back(t.map(p));
    return result;
}

std::vector<QPointF> PDFPageGeometry::filePoints(const std::vector<QPointF>& points) const {
    const QTransform t = toFile();
    std::vector<QPointF> result;
    result.reserve(points.size());
    for (const QPointF& p : points) result.push_back(t.map(p));
    return result;
}

std::vector<QRectF> displayMediaBoxesOf(const QString& path) {
    std::vector<QRectF> boxes;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(QFile::encodeName(path).constData());
        for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages())
            boxes.push_back(PDFPageGeometry::of(page.getObjectHandle()).displayMediaBox());
    } catch (const std::exception&) {
        // Boxes gathered before the failure are dropped, so a caller never gets a list shorter
        // than the page count with some pages missing.
        return {};
    }
    return boxes;
}

}  // namespace tessaril::pdf

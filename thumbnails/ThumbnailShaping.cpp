/*
 * Turns raw renderer pictures into their stored form, chosen by source kind in shapedThumbnail,
 * and stored bytes into gallery form, chosen by gallery kind in galleryThumbnailImage. The two
 * trimmers find empty side margins by sampling pixels and crop the width only. The card functions
 * scale a picture onto a fresh white canvas of fixed size. Inputs are not modified.
 */
#include "thumbnails/ThumbnailShaping.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "thumbnails/ThumbnailMemoryCache.hpp"

namespace tessaril::thumbnails {

namespace {

// New QImage memory is uninitialised, hence the fill. A zero size or failed allocation gives a
// null image, which callers test for.
QImage canvas(int width, int height, bool white) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    image.fill(white ? Qt::white : Qt::transparent);
    return image;
}

// The red, green and blue components of a pixel as fractions.
bool isInk(QRgb pixel, double threshold) {
    // One component below the limit is enough, so pure yellow counts as ink through its blue. A
    // threshold of 0.78 gives 198.9, rounded up to 199.
    const int limit = int(std::ceil(threshold * 255.0));
    return qRed(pixel) < limit || qGreen(pixel) < limit || qBlue(pixel) < limit;
}

// The badge itself: a dark disc with a light triangle pointing right, centred in a w × h picture.
void drawPlayBadge(QPainter& painter, int w, int h) {
    const QPointF centre(w / 2.0, h / 2.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.58f));
    painter.drawEllipse(QRectF(centre.x() - 42, centre.y() - 42, 84, 84));
    // The triangle points right; in top-left coordinates its y offsets only change sign, which keeps it.
    QPainterPath path;
    // Reaching 13 px left and 27 px right puts the triangle's centre of mass, (27 − 13 − 13) / 3,
    // a third of a pixel from the disc's centre.
    path.moveTo(centre.x() - 13, centre.y() + 23);
    path.lineTo(centre.x() + 27, centre.y());
    path.lineTo(centre.x() - 13, centre.y() - 23);
    path.closeSubpath();
    path.setFillRule(Qt::WindingFill);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.94f));
    painter.drawPath(path);
}

}  // namespace

QImage addingPlayBadge(const QImage& frame) {
    const int w = frame.width(), h = frame.height();
    QImage image = canvas(w, h, false);
    if (image.isNull()) return frame;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRectF(0, 0, w, h), frame);
    drawPlayBadge(painter, w, h);
    return image;
}

// Samples every fourth pixel in the upper 55 % of the page; with no ink found there, the page
// comes back whole. Example, 1000 px wide with ink from 200 to 700: 700 − 200 + 25 = 525 is below
// the minimum of 720, so 720 columns are kept, starting at 188.
QImage trimmedDocumentImage(const QImage& page) {
    const QImage pixels = page.convertToFormat(QImage::Format_ARGB32);
    const int w = pixels.width(), h = pixels.height();
    if (w <= 0 || h <= 0) return page;
    int minX = w, maxX = -1;
    const int rows = std::min(h, int(std::floor(h * 0.55)));
    for (int y = 0; y < rows; y += 4) {
        const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < w; x += 4) {
            if (isInk(line[x], 0.78)) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
        }
    }
    if (maxX < minX) return page;
    const int cropWidth = std::min(w, std::max(int(std::ceil(w * 0.72)), maxX - minX + 25));
    if (cropWidth >= w) return page;
    const int x0 = std::max(0, std::min(w - cropWidth, minX - 12));
    const QImage cropped = page.copy(x0, 0, cropWidth, h);
    return cropped.isNull() ? page : cropped;
}

QImage documentCardThumbnail(const QImage& page) {
    QImage image = canvas(640, 440, true);
    if (image.isNull() || page.isNull()) return page;
    const QImage t = trimmedDocumentImage(page);
    // A page trimmed to 720 × 1400 becomes about 1073 high, of which the card shows the upper 396.
    const double h = 552.0 / t.width() * t.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // 44 px below the top edge, 44 px on each side; whatever extends below the card is cut off.
    painter.drawImage(QRectF(44, 44, 552, h), t);
    return image;
}

// A 1920 × 1080 picture scales by 1/3 to 640 × 360 and sits 40 px down; smaller pictures are
// enlarged. The null test also keeps the divisions from meeting a zero size.
QImage letterboxedThumbnail(const QImage& picture) {
    QImage image = canvas(640, 440, true);
    if (image.isNull() || picture.isNull()) return picture;
    const double s = std::min(440.0 / picture.height(), 640.0 / picture.width());
    const double w = s * picture.width(), h = s * picture.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF((640 - w) / 2, (440 - h) / 2, w, h), picture);
    return image;
}

// Fits the picture into 404 × 592, which leaves at least 24 px on each side. A 640 × 440 picture
// becomes 404 × 277.75.
std::optional<QImage> pageCardImage(const QImage& picture) {
    QImage image = canvas(452, 640, true);
    if (image.isNull() || picture.isNull()) return std::nullopt;
    const double s = std::min(404.0 / picture.width(), 592.0 / picture.height());
    const double w = s * picture.width(), h = s * picture.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(226 - w / 2, 320 - h / 2, w, h), picture);
    return image;
}

QImage trimmedSpreadsheetImage(const QImage& picture) {
    const QImage pixels = picture.convertToFormat(QImage::Format_ARGB32);
    const int w = pixels.width(), h = pixels.height();
    if (w <= 0 || h <= 0) return picture;
    // A 640 × 440 picture is sampled at every second row and column. A column counts once k = 2 of
    // its 220 samples are ink, so one stray pixel does not hold the margin.
    const int r = h < 220 ? 1 : h / 220;
    const int n = (h + r - 1) / r;
    const int k = n < 400 ? 2 : n / 200;
    const int c = w < 320 ? 1 : w / 320;
    int minX = w, maxX = -1;
    for (int x = 0; x < w; x += c) {
        int hits = 0;
        for (int y = 0; y < h; y += r) {
            if (isInk(pixels.pixel(x, y), 0.92) && ++hits >= k) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                break;
            }
        }
    }
    if (maxX < minX) return picture;
    // The padding also covers ink between sampled columns. At 640 px it is 10, so ink from 2 to
    // 300 keeps columns 0 to 310.
    int pad = int(std::ceil(w * 0.015));
    if (pad < 3) pad = 2;
    const int left = std::max(0, minX - pad);
    const int right = std::min(w, maxX + pad + 1);
    if (right - left >= w) return picture;
    const QImage cropped = picture.copy(left, 0, right - left, h);
    return cropped.isNull() ? picture : cropped;
}

// The first three kinds keep the size they were drawn at; a kind not named here falls through to
// the letterbox.
QImage shapedThumbnail(const QImage& raw, const std::string& sourceKind) {
    if (sourceKind == "imageio" || sourceKind == "spreadsheet-grid" || sourceKind == "presentation-slide")
        return raw;
    if (sourceKind == "avfoundation") return addingPlayBadge(raw);
    if (sourceKind == "pdfkit" || sourceKind == "document-quicklook") return documentCardThumbnail(raw);
    return letterboxedThumbnail(raw);
}

std::optional<QImage> galleryThumbnailImage(const QByteArray& data, GalleryThumbnailKind kind) {
    const auto image = decodeThumbnailImage(data);
    if (!image) return std::nullopt;
    if (kind == GalleryThumbnailKind::document) return pageCardImage(*image);
    if (kind == GalleryThumbnailKind::spreadsheet) return trimmedSpreadsheetImage(*image);
    return image;
}

}  // namespace tessaril::thumbnails

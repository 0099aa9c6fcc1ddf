/*
 * Chooses how a file tile looks, works out where the artwork lies and paints it. The geometry
 * functions are shared by the painters and by the bounds query, so decorations placed from the
 * bounds land on what was painted. The picture, paper and music painters compute their box, return
 * early when it is empty, and otherwise draw through one pixmap cache, shadow first and content on
 * top. The rectangle they return is the box itself, without the shadow around it. The folder icon
 * is drawn directly, without the cache.
 */
#include "ui/browser/GalleryArtwork.hpp"

#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

using thumbnails::GalleryThumbnailKind;

namespace {

constexpr double kTallestRatio = 9.0 / 16.0;
constexpr double kWidestRatio = 16.0 / 9.0;

// One shape serves the clips, the fills and the shadow layers, so their edges follow the same
// curve.
QPainterPath roundedBox(const QRectF& box, double radius = kArtworkCornerRadius) {
    return continuousRoundedRect(box, radius);
}

// A size larger than the area overhangs it equally on both sides.
QRectF centred(const QRectF& area, const QSizeF& size) {
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(), size.height());
}

// The picture drawn into `box`, either filling it (the middle kept) or fitted, clipped to the rounded box.
void drawClipped(QPainter& painter, const QRectF& box, const QImage& image, bool fills) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(roundedBox(box), Qt::IntersectClip);
    const QSizeF source = image.size();
    if (fills && source.width() > 0 && source.height() > 0) {
        // The largest rectangle of the box's shape that lies inside the picture. A 400 × 100
        // picture for a 160 × 90 box is cut to about 177.8 × 100, starting 111.1 from its left, so
        // it is cropped and not stretched.
        const QSizeF cut = box.size().scaled(source, Qt::KeepAspectRatio);
        const QRectF from((source.width() - cut.width()) / 2, (source.height() - cut.height()) / 2, cut.width(), cut.height());
        painter.drawImage(box, image, from);
    } else {
        painter.drawImage(centred(box, source.scaled(box.size(), Qt::KeepAspectRatio)), image);
    }
    painter.restore();
}

}  // namespace

// A missing picture means different things by kind: visual media and spreadsheets fall back to the
// icon, while a document waits on a sheet. A generic file whose kind is not resolved also gets the
// sheet, even with a picture at hand, so hasPicture counts for it only once the kind is settled.
GalleryArtworkLook galleryFileArtworkLook(GalleryThumbnailKind kind, bool kindResolved, bool hasPicture) {
    switch (kind) {
        case GalleryThumbnailKind::visualMedia:
        case GalleryThumbnailKind::spreadsheet:
            return hasPicture ? GalleryArtworkLook::cappedPicture : GalleryArtworkLook::systemIcon;
        case GalleryThumbnailKind::document:
            return hasPicture ? GalleryArtworkLook::paperPage : GalleryArtworkLook::paperLoading;
        case GalleryThumbnailKind::audio: return GalleryArtworkLook::music;
        case GalleryThumbnailKind::generic: break;
    }
    // Until the shell has looked at a generic file (it may read as text, and become a document) it waits on
    // a sheet.
    if (!kindResolved) return GalleryArtworkLook::paperLoading;
    return hasPicture ? GalleryArtworkLook::paddedPicture : GalleryArtworkLook::systemIcon;
}

int genericArtworkPadding(const std::string& extension) {
    // The lookups compare exactly, so the extension has to come lower-cased and without its dot:
    // "pdf" matches the list below, "PDF" and ".pdf" do not.
    if (thumbnails::galleryVisualExtensions().count(extension) || thumbnails::galleryVideoExtensions().count(extension) ||
        thumbnails::gallerySpreadsheetExtensions().count(extension))
        return 0;
    static const std::array<std::string, 4> pages{"pdf", "doc", "docx", "pages"};
    return std::find(pages.begin(), pages.end(), extension) != pages.end() ? 0 : 8;
}

GalleryMediaBox galleryMediaBox(const QSizeF& offered, const QSizeF& imageSize, bool capsAspectRatio) {
    const double w = offered.width(), h = offered.height();
    // A picture without height gets the ratio 0, which ends in the empty box below and keeps the
    // divisions by ratio from being reached.
    double ratio = imageSize.height() > 0 ? imageSize.width() / imageSize.height() : 0;
    bool fills = false;
    if (capsAspectRatio && imageSize.width() > 0 && imageSize.height() > 0 &&
        (ratio < kTallestRatio || ratio > kWidestRatio)) {
        // Once the ratio is replaced, box and picture differ in shape, so the picture has to be
        // cropped. A 300 × 100 picture offered 160 × 160 goes from ratio 3 to 16:9 and gets a box
        // of 160 × 90 that it fills; uncapped it gets 160 × 53.3 and is fitted.
        ratio = ratio < kTallestRatio ? kTallestRatio : kWidestRatio;
        fills = true;
    }
    if (w <= 0 || h <= 0 || ratio <= 0) return {QSizeF(0, 0), fills};
    // A box relatively wider than the space is limited by the width, any other by the height: a
    // 150 × 200 picture in 160 × 160 has ratio 0.75 and comes out 120 × 160.
    if (ratio >= w / h) {
        const double width = std::min(ratio * h, w);
        return {QSizeF(width, width / ratio), fills};
    }
    const double height = std::min(w / ratio, h);
    return {QSizeF(ratio * height, height), fills};
}

QRectF galleryPaperSheet(const QRectF& area) {
    // An area 208 high gives a sheet 200 high and about 141.4 wide; the width follows from the
    // height alone. Below a height of 8 the sheet is empty instead of negative, and the painter
    // then draws nothing.
    const double height = std::max(0.0, area.height() - 8);
    return centred(area, QSizeF(height / std::sqrt(2.0), height));
}

QRectF galleryMusicTile(const QRectF& area) {
    // A 200 × 120 area gives a side of 108; a 200 × 200 area would give 188 and is held at 132.
    const double side = std::max(0.0, std::min(std::min(area.width(), area.height()) - 12, 132.0));
    return centred(area, QSizeF(side, side));
}

std::vector<QRectF> galleryLoadingLines(const QRectF& content) {
    std::vector<QRectF> lines;
    double y = content.top() + 8;
    // In content 100 wide the first line is 72 wide at 8 below the top and the second 96 wide at
    // 14.5. The ten lines end 68 below the top (8 + 9 × 6.5 + 1.5), whatever the content's height.
    for (const double fraction : kDocumentLoadingLineWidths) {
        lines.emplace_back(content.left(), y, content.width() * fraction, 1.5);
        y += 1.5 + 5;
    }
    return lines;
}

void paintArtworkShadow(QPainter& painter, const QRectF& box, double opacity, double radius, double dy) {
    // A few widening rounded layers stand in for a blur: cheap enough for every tile of every frame.
    painter.save();
    painter.setPen(Qt::NoPen);
    const int layers = std::max(1, int(std::lround(radius)));
    QColor shade(0, 0, 0);
    // The layers overlap under the box, so each takes a share of the opacity: 0.16 over 4 layers
    // is 0.04 each, which adds up to about 0.15 where all four lie on top of each other.
    shade.setAlphaF(float(std::clamp(opacity / layers, 0.0, 1.0)));
    painter.setBrush(shade);
    for (int i = layers; i >= 1; --i) {
        // Radius 4 gives layers grown by 2, 1.5, 1 and 0.5. The furthest reach is half the radius
        // plus dy, 4 below the box here and 4.5 for the music tile; it has to stay within
        // kShadowMargin, or the cached pixmap cuts the shadow off.
        const double grow = i * radius / layers * 0.5;
        const QRectF layer = box.translated(0, dy).adjusted(-grow, -grow, grow, grow);
        // The corner radius grows with the layer, so the shadow's band keeps its width around the
        // corners.
        painter.drawPath(roundedBox(layer, kArtworkCornerRadius + grow));
    }
    painter.restore();
}

namespace {

// The room a cached artwork keeps around its box for the shadow.
constexpr double kShadowMargin = 8;

// Draws the artwork of `box` through a pixmap kept in the pixmap cache under `key` (with the box's size and the
// device's pixel ratio): scrolling a grid then only copies pixels, whatever the artwork costs to draw. The
// pixmap sits on whole device pixels so it is never resampled; `paint` draws the box at `local`.
void drawCachedArtwork(QPainter& painter, const QRectF& box, const QString& key,
                       const std::function<void(QPainter&, const QRectF& local)>& paint) {
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // On a hit paint is not called at all, so key has to name whatever the drawing depends on
    // besides size and pixel ratio. Anything left out would show up as another tile's artwork.
    const QString fullKey = QStringLiteral("gallery-artwork:%1:%2x%3@%4")
                                .arg(key, QString::number(box.width(), 'f', 2), QString::number(box.height(), 'f', 2),
                                     QString::number(ratio));
    QPixmap pixmap;
    if (!QPixmapCache::find(fullKey, &pixmap)) {
        const QSizeF full(box.width() + 2 * kShadowMargin, box.height() + 2 * kShadowMargin);
        // Rounded up so that no part of the margin is lost: a 100 × 50 box at ratio 1.25 needs 116
        // × 66 units, which is 145 × 82.5 and becomes 145 × 83 pixels.
        pixmap = QPixmap(QSize(int(std::ceil(full.width() * ratio)), int(std::ceil(full.height() * ratio))));
        // Set before the painter is opened, so that paint works in the same logical units as the
        // box.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter local(&pixmap);
        local.setRenderHint(QPainter::Antialiasing);
        local.setRenderHint(QPainter::SmoothPixmapTransform);
        paint(local, QRectF(kShadowMargin, kShadowMargin, box.width(), box.height()));
        // Painting has to be finished before the pixmap is shared with the cache.
        local.end();
        QPixmapCache::insert(fullKey, pixmap);
    }
    const QPointF corner = box.topLeft() - QPointF(kShadowMargin, kShadowMargin);
    // A corner at 10.3 with ratio 1.5 falls on device pixel 15.45, is rounded to 15 and drawn at
    // 10. The shift is at most half a device pixel, and the rectangles the callers return do not
    // include it.
    painter.drawPixmap(QPointF(std::round(corner.x() * ratio) / ratio, std::round(corner.y() * ratio) / ratio), pixmap);
}

// Copies of an image share this number and changing the pixels changes it, so an altered picture
// is drawn afresh. The same file decoded again gets a new number and a new entry.
QString imageKey(const QImage& image) { return QString::number(image.cacheKey()); }

}  // namespace

QRectF paintGalleryPicture(QPainter& painter, const QRectF& area, const QImage& image, bool capsAspectRatio) {
    const auto box = galleryMediaBox(area.size(), image.size(), capsAspectRatio);
    const QRectF target = centred(area, box.size);
    // Also taken for a null image, whose size gives an empty box.
    if (target.isEmpty()) return target;
    // fills is part of the key because one picture may be wanted both cropped and fitted at the
    // same box size.
    drawCachedArtwork(painter, target, QStringLiteral("picture:%1:%2").arg(imageKey(image)).arg(box.fills),
                      [&](QPainter& local, const QRectF& at) {
                          paintArtworkShadow(local, at);
                          drawClipped(local, at, image, box.fills);
                      });
    return target;
}

QRectF paintGalleryPaddedPicture(QPainter& painter, const QRectF& area, const QImage& image, int padding) {
    // An area narrower or lower than twice the padding turns negative here, which gives an empty
    // box and paints nothing.
    return paintGalleryPicture(painter, area.adjusted(padding, padding, -padding, -padding), image, false);
}

QRectF paintGalleryPaper(QPainter& painter, const QRectF& area, const QImage* page) {
    const QRectF sheet = galleryPaperSheet(area);
    if (sheet.isEmpty()) return sheet;
    // A page is keyed by its image, while waiting sheets of one size share a single pixmap. A null
    // page counts as no page.
    const QString key = page && !page->isNull() ? QStringLiteral("paper:") + imageKey(*page) : QStringLiteral("paper:loading");
    // The captures by reference hold because the callback runs, if at all, before
    // drawCachedArtwork returns.
    drawCachedArtwork(painter, sheet, key, [&](QPainter& local, const QRectF& at) {
        paintArtworkShadow(local, at);
        local.setPen(Qt::NoPen);
        local.fillPath(roundedBox(at), Qt::white);
        const QRectF content = at.adjusted(7, 7, -7, -7);
        if (page && !page->isNull()) {
            // The page is fitted whole inside the 7-unit margin; the clip keeps it within the
            // sheet's rounded corners.
            local.setClipPath(roundedBox(at), Qt::IntersectClip);
            local.drawImage(centred(content, QSizeF(page->size()).scaled(content.size(), Qt::KeepAspectRatio)), *page);
            return;
        }
        // The sheet is white in both looks, so its lines take the light look's text colour.
        const QColor ink = palette::primaryText(ThemeAppearance::light);
        bool first = true;
        for (const QRectF& line : galleryLoadingLines(content)) {
            local.setBrush(palette::withOpacity(ink, first ? 0.14 : 0.085));
            local.drawRoundedRect(line, 0.75, 0.75);
            first = false;
        }
    });
    return sheet;
}

QRectF paintGalleryMusicTile(QPainter& painter, const QRectF& area) {
    const QRectF tile = galleryMusicTile(area);
    if (tile.isEmpty()) return tile;
    // The plain key is enough because the tile's colours are fixed: nothing in it depends on the
    // file or on the appearance.
    drawCachedArtwork(painter, tile, QStringLiteral("music"), [&](QPainter& local, const QRectF& at) {
        paintArtworkShadow(local, at, 0.17, 5, 2);
        local.setPen(Qt::NoPen);
        local.fillPath(roundedBox(at), QColor::fromRgbF(0.94f, 0.94f, 0.94f));
        QColor note = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
        note.setAlphaF(0.48f);
        local.save();
        local.setClipPath(roundedBox(at), Qt::IntersectClip);
        Symbols::paint(local, at, "music.note", 62, note);
        local.restore();
    });
    return tile;
}

// A folder drawn as the file manager draws one: a tinted body with a tab, in the square `box`.
void paintBrowserFolderIcon(QPainter& painter, const QRect& box) {
    const QRectF body(box.left() + box.width() * 0.06, box.top() + box.height() * 0.24, box.width() * 0.88,
                      box.height() * 0.62);
    const bool dark = currentAppearance() == ThemeAppearance::dark;
    const QColor back = dark ? QColor(52, 120, 190) : QColor(96, 165, 230);
    const QColor front = dark ? QColor(74, 146, 218) : QColor(128, 188, 242);
    painter.setPen(Qt::NoPen);
    painter.setBrush(back);
    QPainterPath tab;
    // In a 100 × 100 box the body starts at 24 and the tab spans 16 to 36. The body, drawn next in
    // the same colour, covers the tab's lower part, so just the top 8 stand out and the two read
    // as one shape.
    tab.addRoundedRect(QRectF(body.left(), body.top() - box.height() * 0.08, body.width() * 0.42, box.height() * 0.2),
                       box.width() * 0.04, box.width() * 0.04);
    painter.drawPath(tab);
    painter.drawRoundedRect(body, box.width() * 0.05, box.width() * 0.05);
    painter.setBrush(front);
    // The front starts 16% down the body, leaving a strip of the back colour visible along the
    // top.
    painter.drawRoundedRect(body.adjusted(0, body.height() * 0.16, 0, 0), box.width() * 0.05, box.width() * 0.05);
}

// Has to use the same geometry as the painters, or the decorations drift off the artwork. For the
// picture looks an empty imageSize gives an empty rectangle, not none, whereas painting them
// without an image gives none.
std::optional<QRectF> galleryArtworkBounds(GalleryArtworkLook look, const QRectF& area, const QSizeF& imageSize,
                                           int padding) {
    switch (look) {
        case GalleryArtworkLook::cappedPicture:
            return centred(area, galleryMediaBox(area.size(), imageSize, true).size);
        case GalleryArtworkLook::paddedPicture: {
            const QRectF inner = area.adjusted(padding, padding, -padding, -padding);
            return centred(inner, galleryMediaBox(inner.size(), imageSize, false).size);
        }
        case GalleryArtworkLook::paperPage:
        case GalleryArtworkLook::paperLoading: return galleryPaperSheet(area);
        case GalleryArtworkLook::music: return galleryMusicTile(area);
        case GalleryArtworkLook::systemIcon: break;
    }
    return std::nullopt;
}

std::optional<QRectF> paintGalleryArtwork(QPainter& painter, GalleryArtworkLook look, const QRectF& area,
                                          const QImage* image, int padding) {
    // Null pointer and null image are treated alike. The two picture looks then paint nothing and
    // return none, leaving the tile to the caller, while a paper page falls back to the sheet with
    // loading lines.
    const bool hasImage = image && !image->isNull();
    switch (look) {
        case GalleryArtworkLook::cappedPicture:
            if (hasImage) return paintGalleryPicture(painter, area, *image, true);
            break;
        case GalleryArtworkLook::paddedPicture:
            if (hasImage) return paintGalleryPaddedPicture(painter, area, *image, padding);
            break;
        case GalleryArtworkLook::paperPage: return paintGalleryPaper(painter, area, hasImage ? image : nullptr);
        case GalleryArtworkLook::paperLoading: return paintGalleryPaper(painter, area, nullptr);
        case GalleryArtworkLook::music: return paintGalleryMusicTile(painter, area);
        case GalleryArtworkLook::systemIcon: break;
    }
    return std::nullopt;
}

}  // namespace tessaril::ui::browser

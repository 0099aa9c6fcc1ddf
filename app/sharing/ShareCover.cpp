/*
 * Builds the small fanned picture that stands for a share package and keeps it on disk and in
 * memory. A run starts on the main thread, where the package is looked up and copied, moves to a
 * task that collects thumbnail files for its roots, and returns to the main thread to draw, save
 * and cache the result. Drawing is layered: each tile is painted into its own transparent image, a
 * blurred shadow is derived from that image's alpha, and both go onto the cover. The image cache
 * and the installed document symbol are shared process-wide state without locks, so they belong to
 * the main thread.
 */
#include "app/sharing/ShareCover.hpp"

#include <QBuffer>
#include <QCache>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "platform/PrivateFolders.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

QCache<QString, QImage>& shareCoverCache() {
    // Inserts use QCache's default cost of 1, which makes this limit a number of images and not of
    // bytes.
    static QCache<QString, QImage> cache(256);
    return cache;
}

ShareDocumentSymbol& documentSymbol() {
    static ShareDocumentSymbol draw;
    return draw;
}

}  // namespace

QImage shareShadowOf(const QImage& layer, double radius, double opacity) {
    // A Gaussian of sigma radius / 2 over the layer's coverage, in two passes; the result is black.
    const double sigma = std::max(0.5, radius / 2 * layer.devicePixelRatio());
    // Weights beyond three sigma are dropped. Radius 3 at pixel ratio 2 gives sigma 3, reach 9 and
    // 19 weights, so the two passes read 38 samples per pixel where one square kernel would read
    // 361.
    const int reach = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    double sum = 0;
    for (int k = -reach; k <= reach; ++k) sum += kernel[static_cast<std::size_t>(k + reach)] = std::exp(-k * k / (2 * sigma * sigma));
    // With the weights summing to 1, the inside of a large opaque area keeps coverage 1 and is
    // darkened by the opacity alone.
    for (auto& weight : kernel) weight /= sum;
    const QImage source = layer.convertToFormat(QImage::Format_ARGB32);
    const int w = source.width();
    const int h = source.height();
    std::vector<double> alpha(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < w; ++x) alpha[static_cast<std::size_t>(y) * w + x] = qAlpha(line[x]) / 255.0;
    }
    std::vector<double> across(alpha.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double value = 0;
            for (int k = -reach; k <= reach; ++k) {
                const int at = x + k;
                // Samples outside the image count as transparent and the weights are not rescaled,
                // so coverage fades at the border. The caller has to leave a clear margin around
                // the drawing or the shadow ends in a hard edge.
                if (at >= 0 && at < w) value += kernel[static_cast<std::size_t>(k + reach)] * alpha[static_cast<std::size_t>(y) * w + at];
            }
            across[static_cast<std::size_t>(y) * w + x] = value;
        }
    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(layer.devicePixelRatio());
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < w; ++x) {
            double value = 0;
            for (int k = -reach; k <= reach; ++k) {
                const int at = y + k;
                if (at >= 0 && at < h) value += kernel[static_cast<std::size_t>(k + reach)] * across[static_cast<std::size_t>(at) * w + x];
            }
            // Black has zero colour channels at any alpha, so this value is already valid
            // premultiplied data. Full coverage at opacity 0.32 gives 81.6, rounded to alpha 82.
            line[x] = qRgba(0, 0, 0, std::clamp(qRound(value * opacity * 255), 0, 255));
        }
    }
    return shadow;
}

void paintOverShareShadow(QPainter& painter, const QRectF& bounds, const ShareShadow& shadow,
                          const std::function<void(QPainter&)>& draw) {
    // The blur reaches 1.5 times the radius in points, and the shift adds to that. Radius 3 with
    // dy 1 gives ceil(5.5) + 1 = 7 points on each side.
    const double margin = std::ceil(1.5 * shadow.radius + std::abs(shadow.dy)) + 1;
    const QRect area = bounds.adjusted(-margin, -margin, margin, margin).toAlignedRect();
    const double ratio = std::max(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    QImage layer(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised pixels, and stray alpha would show up both in the layer and
    // in its shadow.
    layer.fill(Qt::transparent);
    {
        // The inner block ends this painter before the layer's pixels are read for the shadow. It
        // starts with default settings, so the hints are carried over and the origin is moved to
        // let `draw` keep using the caller's coordinates.
        QPainter content(&layer);
        content.setRenderHints(painter.renderHints() | QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        content.translate(-area.topLeft());
        draw(content);
    }
    painter.drawImage(QPointF(area.topLeft()) + QPointF(0, shadow.dy), shareShadowOf(layer, shadow.radius, shadow.opacity));
    painter.drawImage(QPointF(area.topLeft()), layer);
}

void setShareDocumentSymbol(ShareDocumentSymbol draw) { documentSymbol() = std::move(draw); }

// Zero is handled first because `count - 1` is unsigned and would wrap around.
int shareCoverWidth(std::size_t count) { return count == 0 ? 0 : static_cast<int>(count - 1) * 20 + 60; }

void paintShareTile(QPainter& painter, const QRectF& tile, const SharePackageNode& node, const QImage* thumbnail) {
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(tile, 9, 9);
    // The clip rounds the corners and also crops the folder icon and thumbnail, which are
    // deliberately scaled past the tile. The restore at the end removes it along with the
    // smoothing hint.
    painter.setClipPath(clip);
    if (node.isDirectory) {
        const QIcon icon = QIcon::fromTheme("folder");
        QPixmap pixmap = icon.pixmap(QSize(120, 84));
        if (!pixmap.isNull()) {
            QSizeF fitted = QSizeF(pixmap.size()).scaled(QSizeF(59.5, 42) * 1.45, Qt::KeepAspectRatio);
            QRectF target(QPointF(0, 0), fitted);
            target.moveCenter(tile.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
        } else {
            painter.fillRect(tile, QColor(90, 160, 230));
        }
    } else if (thumbnail && !thumbnail->isNull()) {
        // Fills the tile and lets the excess be clipped: a square picture becomes 60 x 60 in a 60
        // x 42 tile and loses 9 points at the top and bottom.
        QSizeF filled = QSizeF(thumbnail->size()).scaled(tile.size(), Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF(0, 0), filled);
        target.moveCenter(tile.center());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *thumbnail);
    } else {
        if (const auto& draw = documentSymbol()) draw(painter, tile);
    }
    painter.restore();
}

std::optional<QImage> renderShareCover(const std::vector<SharePackageNode>& roots,
                                       const std::map<std::string, QImage>& thumbnails) {
    if (roots.empty()) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(roots.size(), shareCoverMaximumRoots);
    const int width = shareCoverWidth(count) + 24;
    // Sizes are in points, doubled for pixels: three roots give 2 * 20 + 60 + 24 = 124 points, or
    // 248 pixels, and the height is 42 plus two margins of 12.
    QImage image(width * 2, 66 * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The hairline is the primary text colour of the current appearance at 0.12: light on a dark screen.
    QColor hairline = QGuiApplication::palette().color(QPalette::WindowText);
    hairline.setAlphaF(0.12f);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& node = roots[i];
        // Neighbouring tiles sit 6 points apart in height: even ones start at y 15, odd ones at y
        // 9.
        const double dy = (i % 2 == 0) ? 3 : -3;
        const QRectF tile(12 + 20.0 * i, 12 + dy, 60, 42);
        auto found = thumbnails.find(node.id);
        const QImage* thumbnail = found == thumbnails.end() ? nullptr : &found->second;
        // The tile turned 15° about its centre, over the shadow of what it draws (black at 0.32, radius 3,
        // one point down), later roots on top.
        const QRectF turned = QTransform().translate(tile.center().x(), tile.center().y()).rotate(15)
                                  .translate(-tile.center().x(), -tile.center().y()).mapRect(tile);
        paintOverShareShadow(painter, turned, {0.32, 3, 1}, [&](QPainter& layer) {
            // This must stay the same rotation as the one behind `turned`, since the layer is
            // sized from those bounds and anything drawn outside them is cut off.
            layer.translate(tile.center());
            layer.rotate(15);
            layer.translate(-tile.center());
            paintShareTile(layer, tile, node, thumbnail);
            QPainterPath border;
            // The inset is half the 0.75 pen width, so the stroke's outer edge falls on the tile's
            // edge.
            border.addRoundedRect(tile.adjusted(0.375, 0.375, -0.375, -0.375), 9, 9);
            layer.setPen(QPen(hairline, 0.75));
            layer.setBrush(Qt::NoBrush);
            layer.drawPath(border);
        });
    }
    // The return value is built before locals are destroyed, so without this the painter would
    // still be active on the image being handed over.
    painter.end();
    return image;
}

std::optional<QImage> loadShareCoverImage(const fs::path& file) {
    const QString key = QString::fromStdString(file.string());
    // A hit never looks at the disk, so a file rewritten under the same path shows up only once it
    // is passed to storeShareCoverImage. The copy shares its pixels and outlives eviction of the
    // entry.
    if (auto* cached = shareCoverCache().object(key)) return *cached;
    QImage image(key);
    // Failures are not cached, so a cover written later is found by the next call.
    if (image.isNull()) return std::nullopt;
    image.setDevicePixelRatio(2);
    shareCoverCache().insert(key, new QImage(image));
    return image;
}

void storeShareCoverImage(const fs::path& file, const QImage& image) {
    // The cache owns the new image and replaces any entry under the same key.
    shareCoverCache().insert(QString::fromStdString(file.string()), new QImage(image));
}

// MARK: The shell's cover run

void AppShellState::ensureShareCover(const std::string& packageID, std::function<void()> done) {
    // Every outcome reports through this, including failures, so `done` says that the run is over
    // and not that a cover exists. On the early returns it runs before ensureShareCover itself
    // returns.
    auto finish = [done] {
        if (done) done();
    };
    if (!store || !thumbnailService) return finish();
    const SharePackageSummary* package = nullptr;
    for (const auto& candidate : sharePackages.get())
        if (candidate.id == packageID) package = &candidate;
    if (!package) return finish();
    auto coverURL = store->shareCoverURL(package->id, package->manifestVersion);
    // The load also fills the cache, so a readable cover already on disk ends the run here.
    if (!coverURL || loadShareCoverImage(*coverURL)) return finish();
    // The roots, id and version are copied because `package` points into a list that may change
    // while the task runs. The 8 matches shareCoverMaximumRoots, and raising that constant alone
    // would leave covers at eight tiles.
    std::vector<SharePackageNode> roots(package->roots.begin(),
                                        package->roots.begin() + std::min<std::size_t>(package->roots.size(), 8));
    auto vault = store;
    auto service = thumbnailService;
    const auto version = package->manifestVersion;
    const auto id = package->id;
    // Balanced by one decrement in whichever block the task posts, so the task itself never
    // touches the counter.
    ++shareJobsRunning;
    startTask([this, vault, service, roots, version, id, coverURL, finish](platform::TaskContext& context) {
        std::map<std::string, QImage> images;
        std::optional<std::map<std::string, VaultItem>> byPath;
        for (const auto& root : roots) {
            if (root.isDirectory) continue;
            auto location = vault->shareThumbnailURL(id, version, root.id);
            if (!location) continue;
            std::error_code ignored;
            // An error while checking reads as absent, which leads to an export attempt.
            if (!fs::exists(*location, ignored)) {
                std::optional<VaultItem> item;
                try {
                    if (root.sourceItemID) {
                        item = vault->fetchItem(*root.sourceItemID);
                    } else {
                        if (!byPath) {
                            // The map is created before the fetch, so items are listed at most
                            // once per run, and a failed fetch is not repeated for the next root.
                            // Where two items share a managedPath, the later one wins.
                            byPath.emplace();
                            try {
                                for (const auto& entry : vault->fetchAllItems())
                                    if (entry.itemKind != "note") (*byPath)[entry.managedPath] = entry;
                            } catch (const std::exception&) {
                            }
                        }
                        auto found = byPath->find(root.managedPath);
                        if (found != byPath->end()) item = found->second;
                    }
                    if (item) service->exportThumbnail(*item, vault->itemFileURL(item->id), *location, context.stop);
                } catch (const std::exception&) {
                    // No picture for this root.
                }
            }
            QFile file(QString::fromStdString(location->string()));
            // A root without a readable file gets no entry in `images`, and its tile falls back to
            // the document symbol.
            if (!file.open(QIODevice::ReadOnly)) continue;
            if (auto decoded = thumbnails::decodeThumbnailImage(file.readAll())) images[root.id] = *decoded;
        }
        if (context.stop.stop_requested()) {
            // Nothing is written, but the caller still hears that the run has ended.
            postToMain([this, finish] {
                --shareJobsRunning;
                finish();
            });
            return;
        }
        postToMain([this, images, roots, version, id, coverURL, finish] {
            --shareJobsRunning;
            const SharePackageSummary* current = nullptr;
            for (const auto& candidate : sharePackages.get())
                if (candidate.id == id) current = &candidate;
            // The package may have been removed or changed meanwhile: pictures gathered for
            // version 4 are dropped once the list holds version 5.
            if (!current || current->manifestVersion != version) return finish();
            auto cover = renderShareCover(roots, images);
            if (!cover) return finish();
            std::error_code error;
            if (!platform::makePrivateFolder(coverURL->parent_path(), {}, error)) return finish();
            // QSaveFile writes to a temporary file and replaces the target on commit, so a failed
            // save leaves no partial PNG for a later load to find.
            QSaveFile file(QString::fromStdString(coverURL->string()));
            if (!file.open(QIODevice::WriteOnly) || !cover->save(&file, "PNG") || !file.commit()) return finish();
            // Cached only after the commit, so a failed write leaves no entry and a later call
            // tries again.
            storeShareCoverImage(*coverURL, *cover);
            finish();
        });
    });
}

}  // namespace tessaril

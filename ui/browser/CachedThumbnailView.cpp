#include "ui/browser/CachedThumbnailView.hpp"

#include <QPainter>
#include <QPointer>

#include "app/shell/AppShellState.hpp"
#include "platform/Concurrency.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "thumbnails/ThumbnailShaping.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

thumbnails::ThumbnailCacheLayout layoutOf(AppShellState& shell) {
    return shell.thumbnailService ? shell.thumbnailService->layout() : thumbnails::ThumbnailCacheLayout::standard();
}

}  // namespace

BrowserThumbnails::BrowserThumbnails(AppShellState& shell, QObject* parent) : QObject(parent), shell_(shell) {
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            &BrowserThumbnails::changed);
}

std::optional<QImage> BrowserThumbnails::image(const VaultItem& item) {
    const QString id = QString::fromStdString(item.id);
    auto cached = thumbnails::ThumbnailMemoryCache::shared().image(id);
    const std::string key = item.id + ":" + std::to_string(item.contentVersion);
    if (!requested_.insert(key).second) return cached;
    // Once per item version: make sure the picture is current (the service answers at once when it is) and,
    // when memory has nothing, read the disk cache meanwhile.
    if (thumbnails::showsPreviewImage(item.fileExtension)) {
        QPointer<BrowserThumbnails> self(this);
        shell_.loadThumbnail(item, [self, key, id](thumbnails::GalleryThumbnailKind kind) {
            if (!self) return;
            self->resolvedKinds_[key] = kind;
            emit self->changed(id);
        });
    }
    if (cached) return cached;
    const auto path = layoutOf(shell_).thumbnailURL(item.id);
    if (!path) return std::nullopt;
    QPointer<BrowserThumbnails> self(this);
    platform::WorkerPool::shared().submit(-1, [self, id, path = *path](platform::TaskContext& context) {
        auto image = thumbnails::readCachedThumbnail(path, context.stop);
        if (!image) return;
        thumbnails::runOnMainThread([self, id, image] {
            if (!thumbnails::ThumbnailMemoryCache::shared().image(id))
                thumbnails::ThumbnailMemoryCache::shared().setImage(*image, id);
            if (self) emit self->changed(id);
        });
    });
    return std::nullopt;
}

std::optional<thumbnails::GalleryThumbnailKind> BrowserThumbnails::resolvedKind(const VaultItem& item) const {
    const auto found = resolvedKinds_.find(item.id + ":" + std::to_string(item.contentVersion));
    if (found == resolvedKinds_.end()) return std::nullopt;
    return found->second;
}

std::optional<QImage> BrowserThumbnails::preparedImage(const VaultItem& item, thumbnails::GalleryThumbnailKind kind,
                                                       const QImage& source) {
    const QString key = thumbnails::galleryThumbnailKey(item, kind);
    if (auto hit = thumbnails::GalleryThumbnailMemoryCache::shared().image(key)) return hit;
    if (source.isNull() || !preparing_.insert(key).second) return std::nullopt;
    QPointer<BrowserThumbnails> self(this);
    const QString id = QString::fromStdString(item.id);
    platform::WorkerPool::shared().submit(-1, [self, key, id, kind, source](platform::TaskContext& context) {
        std::optional<QImage> framed;
        if (kind == thumbnails::GalleryThumbnailKind::document) framed = thumbnails::pageCardImage(source);
        else if (kind == thumbnails::GalleryThumbnailKind::spreadsheet) framed = thumbnails::trimmedSpreadsheetImage(source);
        if (!framed || framed->isNull() || context.stop.stop_requested()) return;
        thumbnails::runOnMainThread([self, key, id, image = *framed] {
            thumbnails::GalleryThumbnailMemoryCache::shared().setImage(image, key);
            if (!self) return;
            self->preparing_.erase(key);  // evicted later, it is framed again
            emit self->changed(id);
        });
    });
    return std::nullopt;
}

CachedThumbnailView::CachedThumbnailView(AppShellState& shell, int size, QWidget* parent)
    : QWidget(parent), shell_(shell), size_(size) {
    setFixedSize(size, size);
    connect(&loader_, &thumbnails::ThumbnailImageLoader::imageChanged, this, qOverload<>(&QWidget::update));
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            [this](const QString& itemID) {
                if (item_ && itemID.toStdString() == item_->id) load();
            });
}

void CachedThumbnailView::setItem(const std::optional<VaultItem>& item) {
    item_ = item;
    if (!item_) {
        loader_.cancel();
        update();
        return;
    }
    load();
}

void CachedThumbnailView::load() {
    if (!item_) return;
    const VaultItem item = *item_;
    QPointer<CachedThumbnailView> self(this);
    std::function<void()> ensure;
    if (thumbnails::showsPreviewImage(item.fileExtension))
        ensure = [self, item] {
            if (self) self->shell_.loadThumbnail(item);
        };
    loader_.load(QString::fromStdString(item.id), layoutOf(shell_), ensure);
}

void CachedThumbnailView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect box = rect();
    if (const auto& image = loader_.image()) {
        const QSize fitted = image->size().scaled(box.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRect(QPoint(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2), fitted),
                          *image);
        return;
    }
    if (!item_) return;
    const QIcon icon = systemFileIcon(QString::fromStdString(item_->name), std::nullopt);
    icon.paint(&painter, box);
}

}  // namespace tessaril::ui::browser

#include "ui/browser/CachedThumbnailView.hpp"

#include <QPainterPath>

#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "platform/Concurrency.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "thumbnails/ThumbnailShaping.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

// Without a thumbnail service the standard layout is used, so the disk cache can still be looked
// up.
thumbnails::ThumbnailCacheLayout layoutOf(AppShellState& shell) {
    return shell.thumbnailService ? shell.thumbnailService->layout() : thumbnails::ThumbnailCacheLayout::standard();
}

}  // namespace

BrowserThumbnails::BrowserThumbnails(AppShellState& shell, Limits limits, QObject* parent)
    : QObject(parent), shell_(shell), limits_(limits) {
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            &BrowserThumbnails::changed);
}

// Called from painting, so it does not wait for a load: a missing picture arrives later through
// the changed signal.
std::optional<QImage> BrowserThumbnails::image(const VaultItem& item) {
    const QString id = QString::fromStdString(item.id);
    auto cached = thumbnails::ThumbnailMemoryCache::shared().image(id);
    std::string key = item.id + ":" + std::to_string(item.contentVersion);
    // A key stays started until remember drops it as the oldest or keepOnly stops its running ask.
    // Until then a repaint does no more than read memory.
    if (started_.count(key)) return cached;
    if (auto waiting = waitingByKey_.find(key); waiting != waitingByKey_.end()) {
        // Painted again: among the newest asks once more.
        waiting_.splice(waiting_.end(), waiting_, waiting->second);
        return cached;
    }
    // Once per item version: make sure the picture is current (the service answers at once when it is) and,
    // when memory has nothing, read the disk cache meanwhile.
    const bool ensure = thumbnails::showsPreviewImage(item.fileExtension);
    const bool read = !cached && layoutOf(shell_).thumbnailURL(item.id).has_value();
    if (!ensure && !read) {
        // Nothing to load: remembering the key spares later paints the look at the disk layout.
        remember(key);
        return cached;
    }
    waiting_.push_back(Ask{item, key, ensure, read});
    waitingByKey_.emplace(std::move(key), std::prev(waiting_.end()));
    // The oldest asks give way: with room for 2, a third ask pushes out the first. A dropped ask
    // was not yet marked as started, so its next paint asks again.
    while (static_cast<int>(waiting_.size()) > std::max(0, limits_.waiting)) {
        waitingByKey_.erase(waiting_.front().key);
        waiting_.pop_front();
    }
    startWaiting();
    return cached;
}

void BrowserThumbnails::keepOnly(const std::unordered_set<std::string>& itemIDs) {
    for (auto ask = waiting_.begin(); ask != waiting_.end();) {
        if (itemIDs.count(ask->item.id)) {
            ++ask;
            continue;
        }
        waitingByKey_.erase(ask->key);
        ask = waiting_.erase(ask);
    }
    // Keys are gathered first, because erasing from the map inside the loop over it would
    // invalidate the loop's iterator.
    std::vector<std::string> gone;
    for (const auto& [key, running] : running_)
        if (!itemIDs.count(running->itemID)) gone.push_back(key);
    for (const auto& key : gone) {
        const auto running = running_.at(key);
        // The flag makes late reports of this run skip finishOne, as its slot is given up here.
        // The key is forgotten too, so the item can be asked for again, and without the flag an
        // old report could erase that newer run.
        running->stopped = true;
        if (running->stopRead) running->stopRead();
        running_.erase(key);
        resolvedKinds_.erase(key);
        forget(key);
    }
    startWaiting();
}

void BrowserThumbnails::startWaiting() {
    while (static_cast<int>(running_.size()) < std::max(1, limits_.running) && !waiting_.empty()) {
        // Taken from the back, where new and repainted asks stand: with A, B and C waiting and one
        // free slot, C starts first.
        Ask ask = std::move(waiting_.back());
        waiting_.pop_back();
        waitingByKey_.erase(ask.key);
        run(std::move(ask));
    }
}

void BrowserThumbnails::remember(const std::string& key) {
    // A key already present returns here, which keeps the set and the order queue holding the same
    // keys, once each.
    if (!started_.insert(key).second) return;
    startedOrder_.push_back(key);
    while (static_cast<int>(startedOrder_.size()) > std::max(1, limits_.remembered)) {
        // A forgotten version is asked for again when it is painted, and its kind comes back with it.
        resolvedKinds_.erase(startedOrder_.front());
        started_.erase(startedOrder_.front());
        startedOrder_.pop_front();
    }
}

void BrowserThumbnails::forget(const std::string& key) {
    if (!started_.erase(key)) return;
    if (auto found = std::find(startedOrder_.begin(), startedOrder_.end(), key); found != startedOrder_.end())
        startedOrder_.erase(found);
}

void BrowserThumbnails::finishOne(const std::string& key) {
    running_.erase(key);
    startWaiting();
}

void BrowserThumbnails::run(Ask ask) {
    remember(ask.key);
    auto running = std::make_shared<Running>();
    running->itemID = ask.item.id;
    // Registered before the work is started: if a report came during the call, finishOne would
    // have to find the entry, and one added afterwards would hold its slot for good.
    running_[ask.key] = running;
    QPointer<BrowserThumbnails> self(this);
    // The ask ends when its ensure and its read are both done (each reports back on the main thread), or at
    // once when its cell goes.
    auto parts = std::make_shared<int>(int(ask.ensure) + int(ask.read));
    // An ask with both parts starts at 2, so the first report leaves 1 and the second frees the
    // slot. The shared counter needs no lock, since it is touched on the main thread alone.
    auto partDone = [self, parts, running, key = ask.key] {
        if (--*parts == 0 && self && !running->stopped) self->finishOne(key);
    };
    const QString id = QString::fromStdString(ask.item.id);
    if (ask.ensure)
        shell_.loadThumbnail(ask.item, [self, key = ask.key, id, partDone, running](thumbnails::GalleryThumbnailKind kind) {
            if (self && !running->stopped) {
                self->resolvedKinds_[key] = kind;
                emit self->changed(id);
            }
            partDone();
        });
    if (!ask.read) return;
    const auto path = layoutOf(shell_).thumbnailURL(ask.item.id);
    const auto read = platform::WorkerPool::shared().submit(-1, [self, id, path = *path, partDone, running](platform::TaskContext& context) {
        auto image = thumbnails::readCachedThumbnail(path, context.stop);
        if (image && !context.stop.stop_requested()) image = thumbnails::ThumbnailMemoryCache::shared().fitted(*image);
        // Posted even when no image was read, because partDone must count the read or the slot
        // would stay taken.
        thumbnails::runOnMainThread([self, id, image, partDone, running] {
            if (image && !running->stopped) {
                // A picture that reached memory while the disk was being read is kept. The cache
                // is filled even if this object is gone by then; the signal alone needs it.
                if (!thumbnails::ThumbnailMemoryCache::shared().image(id))
                    thumbnails::ThumbnailMemoryCache::shared().setImage(*image, id);
                if (self) emit self->changed(id);
            }
            partDone();
        });
    });
    running->stopRead = [read] { read.cancel(); };
}

// Builds the same key as image(), so a new content version has no kind until its own ask reports
// one.
std::optional<thumbnails::GalleryThumbnailKind> BrowserThumbnails::resolvedKind(const VaultItem& item) const {
    const auto found = resolvedKinds_.find(item.id + ":" + std::to_string(item.contentVersion));
    if (found == resolvedKinds_.end()) return std::nullopt;
    return found->second;
}

// Returns the framed picture from memory, or nothing while a worker makes it; the changed signal
// then leads the caller to ask again.
std::optional<QImage> BrowserThumbnails::preparedImage(const VaultItem& item, thumbnails::GalleryThumbnailKind kind,
                                                       const QImage& source) {
    const QString key = thumbnails::galleryThumbnailKey(item, kind);
    if (auto hit = thumbnails::GalleryThumbnailMemoryCache::shared().image(key)) return hit;
    // The insert doubles as a lock: a second call for the same key finds it present and submits no
    // second job.
    if (source.isNull() || !preparing_.insert(key).second) return std::nullopt;
    QPointer<BrowserThumbnails> self(this);
    const QString id = QString::fromStdString(item.id);
    platform::WorkerPool::shared().submit(-1, [self, key, id, kind, source](platform::TaskContext& context) {
        std::optional<QImage> framed;
        if (kind == thumbnails::GalleryThumbnailKind::document) framed = thumbnails::pageCardImage(source);
        else if (kind == thumbnails::GalleryThumbnailKind::spreadsheet) framed = thumbnails::trimmedSpreadsheetImage(source);
        // Leaving without a result keeps the key in preparing_, so repaints do not submit the same
        // job over and over.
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
                // Reloads without the miss action; otherwise an action that itself causes a change
                // notice could be triggered again by its own result.
                if (item_ && itemID.toStdString() == item_->id) load(false);
            });
}

void CachedThumbnailView::setItem(const std::optional<VaultItem>& item) {
    item_ = item;
    if (!item_) {
        // Cancelled so that a load for the former item does not go on for a view that has none.
        loader_.cancel();
        update();
        return;
    }
    // A view off screen loads once it is shown.
    if (isVisible()) load(true);
    else update();
}

void CachedThumbnailView::load(bool askOnMiss) {
    if (!item_) return;
    QPointer<CachedThumbnailView> self(this);
    std::function<void()> miss;
    // The miss may be reported after the widget is gone, hence the guarded pointer. The action is
    // read again at that moment, so one replaced or removed meanwhile is respected.
    if (askOnMiss && cacheMissAction_)
        miss = [self] {
            if (self && self->cacheMissAction_) self->cacheMissAction_();
        };
    loader_.load(QString::fromStdString(item_->id), layoutOf(shell_), std::move(miss));
}

void CachedThumbnailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load(true);
}

void CachedThumbnailView::hideEvent(QHideEvent* event) {
    // Showing the view again starts a new load, so nothing is lost by stopping here.
    loader_.cancel();
    QWidget::hideEvent(event);
}

void CachedThumbnailView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect box = rect();
    std::optional<QImage> image = loader_.image();
    // Until the loader has its image, a picture already in memory is drawn, which avoids showing
    // the icon first.
    if (!image && item_) image = thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(item_->id));
    if (image && !image->isNull()) {
        if (fillRadius_) {
            painter.setClipPath(continuousRoundedRect(QRectF(box), *fillRadius_));
            // Scaled to cover the box: a 200 by 100 picture in a box of 50 becomes 100 by 50, and
            // the clip cuts off its sides. The branch below shows the picture whole instead, at 50
            // by 25.
            const QSizeF filled = QSizeF(image->size()).scaled(QSizeF(box.size()), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(QRectF(QPointF(box.center()) + QPointF(0.5, 0.5) - QPointF(filled.width() / 2, filled.height() / 2),
                                     filled),
                              *image);
            return;
        }
        const QSize fitted = image->size().scaled(box.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRect(QPoint(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2), fitted),
                          *image);
        return;
    }
    if (!item_) return;
    // A placeholder set by the owner takes precedence over the file icon.
    if (placeholder_) {
        placeholder_(painter, QRectF(box));
        return;
    }
    fileExtensionIcon(item_->fileExtension).paint(&painter, box);
}

QIcon fileExtensionIcon(const std::string& fileExtension) {
    // "pdf" asks for the icon "file.pdf"; an empty extension asks for plain "file".
    const QString name = fileExtension.empty() ? QStringLiteral("file") : QStringLiteral("file.") + QString::fromStdString(fileExtension);
    return systemFileIcon(name, std::nullopt);
}

void SearchResultIcon::paint(QPainter& painter, const QRectF& rect, const std::string& fileExtension) {
    // The icon is requested at the device's pixel ratio to stay sharp: at ratio 2, 42 logical
    // pixels mean up to 84 device pixels. The source rectangle below is in those device pixels, so
    // the whole pixmap is scaled into the target.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap icon = fileExtensionIcon(fileExtension).pixmap(QSize(42, 42), ratio);
    // The painter belongs to the caller, so the render hint set here is undone by the restore.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect, icon, QRectF(QPointF(0, 0), QSizeF(icon.size())));
    painter.restore();
}

}  // namespace tessaril::ui::browser

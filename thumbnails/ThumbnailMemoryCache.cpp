/*
 * Keeps decoded thumbnails in memory within a count and a byte limit, and fills that memory from
 * cached files on disk. A single item's load tries the shared cache first, then reads and decodes
 * on the worker pool and queues the result to the change centre's thread, where it is stored and
 * published. Graph pictures are loaded in batches instead: a bounded number of reads run at once
 * and the finished circles go back to the blocked caller. The cache's entries, costs and clock
 * have no lock, so they must be used from one thread; only the pixel ratio is atomic, because
 * workers scale pictures too.
 */
#include "thumbnails/ThumbnailMemoryCache.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFile>
#include <QImageReader>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Concurrency.hpp"
#include "platform/Log.hpp"

namespace tessaril::thumbnails {

std::optional<QImage> decodeThumbnailImage(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    if (!reader.read(&image) || image.isNull()) return std::nullopt;
    // Decoded at once, in the format the painter draws fastest.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A stopped read and an unreadable file both give nothing, so a caller that treats nothing as
// "missing" has to check its stop token first, as the loader does.
std::optional<QImage> readCachedThumbnail(const std::filesystem::path& url, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    QFile file(QString::fromStdString(url.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (stop.stop_requested()) return std::nullopt;
    return decodeThumbnailImage(bytes);
}

// MARK: memory caches

ThumbnailMemoryCache::ThumbnailMemoryCache(qsizetype countLimit, qsizetype costLimit, int largestSide)
    : countLimit_(countLimit), costLimit_(costLimit), largestSide_(largestSide) {}

// The byte limit can bite well before the count: a 640 × 960 picture costs 2,457,600 bytes, so 54
// of them fit, not 256.
ThumbnailMemoryCache& ThumbnailMemoryCache::shared() {
    static ThumbnailMemoryCache cache(256, 134'217'728);
    return cache;
}

// Only shrinks, never enlarges. With a largest side of 200 and a pixel ratio of 2 the bound is
// 400, so an 800 × 600 picture becomes 400 × 300 and a 300 × 200 one is returned as it is.
QImage ThumbnailMemoryCache::fitted(const QImage& image) const {
    if (largestSide_ <= 0) return image;
    const int side = largestSide_ * std::max(1, pixelRatio_.load(std::memory_order_relaxed));
    if (image.width() <= side && image.height() <= side) return image;
    return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The ratio is refreshed before fitting, rounded up so that 1.5 counts as 2; pictures already
// stored keep the size they had. Without an application object the ratio stays at its last value,
// at first 1.
void ThumbnailMemoryCache::setImage(const QImage& image, const QString& key) {
    if (largestSide_ > 0 && qGuiApp)
        pixelRatio_.store(std::max(1, int(std::ceil(qGuiApp->devicePixelRatio()))), std::memory_order_relaxed);
    // Takes the old entry's cost out of the total first. Inserting over the key would replace the
    // entry but leave its cost counted for good, and the cache would then evict too early.
    remove(key);
    const QImage kept = fitted(image);
    Entry entry{kept, cost(kept), ++clock_};
    totalCost_ += entry.cost;
    entries_.insert(key, std::move(entry));
    evict();
}

// A hit counts as a use: the new clock value makes this entry the last candidate for eviction.
std::optional<QImage> ThumbnailMemoryCache::image(const QString& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    it->lastUse = ++clock_;
    return it->image;
}

void ThumbnailMemoryCache::remove(const QString& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    totalCost_ -= it->cost;
    entries_.erase(it);
}

void ThumbnailMemoryCache::clear() {
    entries_.clear();
    totalCost_ = 0;
}

// Each round scans all entries for the smallest clock value, which is unique because every store
// and hit advances the clock. A new picture is therefore dropped last, but it is dropped too when
// its cost alone exceeds the limit.
void ThumbnailMemoryCache::evict() {
    while (!entries_.isEmpty() && (entries_.size() > countLimit_ || totalCost_ > costLimit_)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->lastUse < oldest->lastUse) oldest = it;
        totalCost_ -= oldest->cost;
        entries_.erase(oldest);
    }
}

ThumbnailMemoryCache& GalleryThumbnailMemoryCache::shared() {
    static ThumbnailMemoryCache cache(128, 67'108'864);
    return cache;
}

// A new content version or modification time gives a new key, so an outdated picture is simply no
// longer found and stays until it is evicted. A missing modification time counts as 0.
QString galleryThumbnailKey(const VaultItem& item, GalleryThumbnailKind kind) {
    return QStringLiteral("%1:%2:%3:%4:1")
        .arg(QString::fromStdString(item.id))
        .arg(item.contentVersion)
        .arg(item.fileModifiedAt.value_or(0))
        .arg(QString::fromLatin1(galleryThumbnailKindName(kind).data(),
                                 qsizetype(galleryThumbnailKindName(kind).size())));
}

// A 128 × 128 node picture costs 65,536 bytes, so the byte limit would allow 768 of them and the
// count of 700 is reached first.
GraphThumbnailMemoryCache::GraphThumbnailMemoryCache() : cache_(700, 50'331'648) {}

GraphThumbnailMemoryCache& GraphThumbnailMemoryCache::shared() {
    static GraphThumbnailMemoryCache cache;
    return cache;
}

QString GraphThumbnailMemoryCache::cacheKey(const VaultItem& item) const {
    const QString id = QString::fromStdString(item.id);
    return QStringLiteral("%1:%2:%3:%4")
        .arg(id)
        .arg(item.contentVersion)
        .arg(item.fileModifiedAt.value_or(0))
        .arg(revisions_.value(id, 0));
}

// The first bump takes an item from the implied 0 to 1. This changes the item's cache key even
// when its version and file time are the same; the picture under the old key is left to eviction.
void GraphThumbnailMemoryCache::bumpRevision(const QString& itemID) { revisions_[itemID] += 1; }

// MARK: graph pictures

std::optional<QImage> circularGraphThumbnail(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
    QImage circle(128, 128, QImage::Format_ARGB32_Premultiplied);
    if (circle.isNull()) return std::nullopt;
    circle.fill(Qt::transparent);
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, 128, 128));
    painter.setClipPath(clip);
    // The larger factor makes the picture cover the whole circle. For 640 × 440 it is 128 / 440,
    // giving about 186 × 128 drawn from x = -29, so both sides are cut equally.
    const double s = std::max(128.0 / image.width(), 128.0 / image.height());
    const double w = s * image.width(), h = s * image.height();
    painter.drawImage(QRectF((128 - w) / 2, (128 - h) / 2, w, h), image);
    return circle;
}

std::optional<QImage> graphThumbnailImage(const VaultItem& item, const ThumbnailCacheLayout& layout) {
    const auto path = layout.thumbnailURL(item.id);
    if (!path) return std::nullopt;
    QFile file(QString::fromStdString(path->string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The metadata comes from the same bytes that are decoded below, so the check holds for this
    // very picture even if the file is replaced meanwhile. Stale files are turned away before the
    // cost of decoding.
    const auto metadata = ThumbnailMetadata::readFromBytes(bytes);
    if (!metadata || !metadata->isCurrent(item)) return std::nullopt;
    const auto image = decodeThumbnailImage(bytes);
    if (!image) return std::nullopt;
    return circularGraphThumbnail(*image);
}

std::vector<std::pair<std::string, QImage>> loadGraphThumbnails(const std::vector<VaultItem>& items,
                                                                const ThumbnailCacheLayout& layout,
                                                                std::stop_token stop, int parallelism,
                                                                const std::function<void(const std::string&, int)>& onStart) {
    return loadGraphThumbnails(
        items, [&layout](const VaultItem& item) { return graphThumbnailImage(item, layout); }, std::move(stop),
        parallelism, onStart);
}

std::vector<std::pair<std::string, QImage>> loadGraphThumbnails(const std::vector<VaultItem>& items,
                                                                const GraphThumbnailSource& source,
                                                                std::stop_token stop, int parallelism,
                                                                const std::function<void(const std::string&, int)>& onStart) {
    using Result = std::pair<std::string, std::optional<QImage>>;
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<Result> done;
    std::vector<platform::TaskHandle<void>> running;
    std::vector<std::pair<std::string, QImage>> result;
    // Both counters belong to the calling thread alone; workers touch only the queue of finished
    // results, under the mutex.
    size_t next = 0, outstanding = 0;
    auto start = [&](const VaultItem& item) {
        ++outstanding;
        if (onStart) onStart(item.id, int(outstanding));
        running.push_back(platform::WorkerPool::shared().submit(1, [&, item](platform::TaskContext& context) {
            Result r{item.id, std::nullopt};
            // Every child reports back, even one whose read throws: the loop below waits for each.
            try {
                if (!context.stop.stop_requested()) r.second = source(item);
            } catch (const std::exception& error) {
                platform::log(platform::LogLevel::error, "Thumbnails",
                              std::string("Tessaril: a graph node picture could not be read: ") + error.what());
            } catch (...) {
                platform::log(platform::LogLevel::error, "Thumbnails", "Tessaril: a graph node picture could not be read");
            }
            std::lock_guard lock(mutex);
            done.push_back(std::move(r));
            finished.notify_all();
        }));
    };
    if (stop.stop_requested()) return result;
    // A parallelism of 0 or less still starts one read. With 10 items and 6 at once, six start
    // here and each of the first four results taken below starts one more.
    const size_t first = std::min(items.size(), size_t(std::max(1, parallelism)));
    for (; next < first; ++next) start(items[next]);
    while (outstanding > 0) {
        Result r;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return !done.empty(); });
            r = std::move(done.front());
            done.pop_front();
        }
        --outstanding;
        // The result just taken and those still queued are dropped on a stop; pictures collected
        // earlier are returned.
        if (stop.stop_requested()) break;
        if (r.second) result.emplace_back(r.first, *r.second);
        if (next < items.size()) start(items[next++]);
    }
    // Children capture this frame: cancel the rest and wait for every one before returning.
    for (auto& handle : running) handle.cancel();
    // Waiting here keeps the mutex, the queue and the source alive until no worker uses them.
    // Exceptions are swallowed because results travel through the queue, and one escaping would
    // end the wait early.
    for (auto& handle : running) {
        try {
            handle.get();
        } catch (...) {
        }
    }
    return result;
}

// MARK: change notification

ThumbnailChangeCenter& ThumbnailChangeCenter::shared() {
    // Allocated once and never deleted, so workers can still post to it late in the program's
    // life. Without an application object at the first call it stays on the calling thread.
    static auto* center = [] {
        auto* made = new ThumbnailChangeCenter;
        // The centre is the main thread's: queued work aimed at it runs there whoever made it first.
        if (auto* application = QCoreApplication::instance()) made->moveToThread(application->thread());
        return made;
    }();
    return *center;
}

// MARK: loader

ThumbnailImageLoader::ThumbnailImageLoader(QObject* parent) : QObject(parent) {}

ThumbnailImageLoader::~ThumbnailImageLoader() { cancel(); }

// Does not wait for the worker: a read under way runs on, and its result is discarded at the next
// stop check.
void ThumbnailImageLoader::cancel() {
    if (loadTask_) loadTask_->request_stop();
    loadTask_.reset();
}

void ThumbnailImageLoader::publish(std::optional<QImage> image) {
    image_ = std::move(image);
    emit imageChanged();
}

void ThumbnailImageLoader::load(const QString& itemID, const ThumbnailCacheLayout& layout,
                                std::function<void()> ensureThumbnail) {
    cancel();
    // Another item clears the picture at once, so the view doesn't show the previous item's while
    // loading. Reloading the same item keeps the old picture until a new one arrives.
    if (!currentItemID_ || *currentItemID_ != itemID) {
        currentItemID_ = itemID;
        publish(std::nullopt);
    }
    if (auto cached = ThumbnailMemoryCache::shared().image(itemID)) {
        // Equal keys mean the same shared pixels, so observers get no needless signal.
        if (image_ && image_->cacheKey() == cached->cacheKey()) return;
        publish(*cached);
        return;
    }
    const auto path = layout.thumbnailURL(itemID.toStdString());
    if (!path) return;
    auto stop = std::make_shared<std::stop_source>();
    loadTask_ = stop;
    QPointer<ThumbnailImageLoader> self(this);
    platform::WorkerPool::shared().submit(
        0, [self, stop, path = *path, itemID, ensure = std::move(ensureThumbnail)](platform::TaskContext&) mutable {
            auto image = readCachedThumbnail(path, stop->get_token());
            // A stopped read looks like a missing file; without this check an abandoned load could
            // go on to ask for generation.
            if (stop->stop_requested()) return;
            if (image) image = ThumbnailMemoryCache::shared().fitted(*image);
            // The loader may be destroyed on its own thread while this worker runs, so the call is
            // aimed at the centre, which outlives it, and the loader is only touched through the
            // guarded pointer.
            QObject* target = &ThumbnailChangeCenter::shared();
            QMetaObject::invokeMethod(
                target,
                [self, stop, itemID, image = std::move(image), ensure = std::move(ensure)] {
                    // Checked again because a newer load, a cancel or the loader's destruction can
                    // come between queueing and delivery.
                    if (!self || stop->stop_requested()) return;
                    if (image) {
                        ThumbnailMemoryCache::shared().setImage(*image, itemID);
                        self->publish(*image);
                    } else if (ensure) {
                        ensure();
                    }
                },
                Qt::QueuedConnection);
        });
}

}  // namespace tessaril::thumbnails

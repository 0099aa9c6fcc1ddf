#pragma once

// Decoded pictures kept in memory (main thread): the item views' cache by item id, the gallery's framed
// pictures, the relationship graph's circular node pictures with their per-item revisions, and the loader
// every item view holds.

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailKinds.hpp"

namespace tessaril::thumbnails {

// Decodes image 0 of the bytes at once; nothing when they do not decode.
std::optional<QImage> decodeThumbnailImage(const QByteArray& bytes);
// Reads and decodes a cached file; nothing when stopped (before or after the read) or unreadable.
std::optional<QImage> readCachedThumbnail(const std::filesystem::path& url, std::stop_token stop = {});

// Costs are width × height × 4.
class ThumbnailMemoryCache {
public:
    // `largestSide` > 0: pictures are kept at most that many device-independent pixels wide and high (times
    // the screens' pixel ratio), the largest any view draws them; 0 keeps them as given.
    explicit ThumbnailMemoryCache(qsizetype countLimit = 256, qsizetype costLimit = 134'217'728, int largestSide = 0);
    // The item views' cache: 256 entries, 128 MiB, pictures kept as they were read (cost: their byte size).
    static ThumbnailMemoryCache& shared();
    // Both limits hold: the cache drops the least recently used entries past either. A picture larger than
    // the largest side is kept scaled down (aspect kept). Main thread.
    void setImage(const QImage& image, const QString& key);
    // The picture as setImage would keep it: any thread (workers scale before handing pictures over).
    QImage fitted(const QImage& image) const;
    // Nothing when absent. The returned image shares the cached pixels (same cacheKey()).
    std::optional<QImage> image(const QString& key);
    void remove(const QString& key);
    void clear();
    qsizetype count() const { return entries_.size(); }
    qsizetype totalCost() const { return totalCost_; }
    qsizetype countLimit() const { return countLimit_; }
    qsizetype costLimit() const { return costLimit_; }

    static qsizetype cost(const QImage& image) { return qsizetype(image.width()) * image.height() * 4; }

private:
    struct Entry {
        QImage image;
        qsizetype cost = 0;
        std::uint64_t lastUse = 0;
    };
    void evict();
    qsizetype countLimit_, costLimit_, totalCost_ = 0;
    int largestSide_;
    std::atomic<int> pixelRatio_{1};  // the screens' largest, rounded up; read when the main thread sets
    std::uint64_t clock_ = 0;
    QHash<QString, Entry> entries_;
};

// The gallery's framed pictures (keys chosen by the gallery): 128 entries, 64 MiB.
class GalleryThumbnailMemoryCache {
public:
    static ThumbnailMemoryCache& shared();
};

// The gallery key of an item: "id:contentVersion:fileModifiedAt:kind:1".
QString galleryThumbnailKey(const VaultItem& item, GalleryThumbnailKind kind);

// Node pictures of the graph: 700 entries, 48 MiB, keys "id:contentVersion:fileModifiedAt:revision".
class GraphThumbnailMemoryCache {
public:
    GraphThumbnailMemoryCache();
    static GraphThumbnailMemoryCache& shared();
    QString cacheKey(const VaultItem& item) const;
    void bumpRevision(const QString& itemID);
    std::uint64_t revision(const QString& itemID) const { return revisions_.value(itemID, 0); }
    ThumbnailMemoryCache& cache() { return cache_; }

private:
    ThumbnailMemoryCache cache_;
    QHash<QString, std::uint64_t> revisions_;
};

// A 128 × 128 circle filled with the picture (the longer side cut); nothing for an empty picture.
std::optional<QImage> circularGraphThumbnail(const QImage& image);
// The circular picture of an item's current cached file; nothing when missing, stale or undecodable.
std::optional<QImage> graphThumbnailImage(const VaultItem& item, const ThumbnailCacheLayout& layout);
// Where the batch loader gets one item's node picture; called on worker threads, several at once.
using GraphThumbnailSource = std::function<std::optional<QImage>(const VaultItem&)>;
// Node pictures of many items, at most `parallelism` read at once on the worker pool, in order of
// completion; stops early (returning what it has) when `stop` is requested. Blocking: call it off the main
// thread. `onStart` (tests) is told each item as its read starts, with the number of reads then running.
// A read that throws gives that item no picture; the others still load.
std::vector<std::pair<std::string, QImage>> loadGraphThumbnails(
    const std::vector<VaultItem>& items, const GraphThumbnailSource& source, std::stop_token stop = {},
    int parallelism = 6, const std::function<void(const std::string&, int)>& onStart = {});
// The same over the cached files of `layout` (`graphThumbnailImage`).
std::vector<std::pair<std::string, QImage>> loadGraphThumbnails(
    const std::vector<VaultItem>& items, const ThumbnailCacheLayout& layout, std::stop_token stop = {},
    int parallelism = 6, const std::function<void(const std::string&, int)>& onStart = {});

// Observes "TessarilThumbnailDidChange": posted on the main thread with the item id whenever an item's
// picture is replaced or dropped.
class ThumbnailChangeCenter : public QObject {
    Q_OBJECT
public:
    static ThumbnailChangeCenter& shared();
    static constexpr const char* notificationName = "TessarilThumbnailDidChange";
    void post(const QString& itemID) { emit thumbnailDidChange(itemID); }
signals:
    void thumbnailDidChange(const QString& itemID);
};

// Shows the cached picture of one item: memory first, then the disk on the worker pool, else asks for
// generation through `ensureThumbnail` (after which it does not read again: the change signal makes the view
// call `load` once more). Main thread.
class ThumbnailImageLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailImageLoader(QObject* parent = nullptr);
    ~ThumbnailImageLoader() override;

    const std::optional<QImage>& image() const { return image_; }
    const std::optional<QString>& currentItemID() const { return currentItemID_; }
    void load(const QString& itemID, const ThumbnailCacheLayout& layout,
              std::function<void()> ensureThumbnail = {});
    void cancel();

signals:
    void imageChanged();

private:
    void publish(std::optional<QImage> image);
    std::optional<QImage> image_;
    std::optional<QString> currentItemID_;
    std::shared_ptr<std::stop_source> loadTask_;
};

}  // namespace tessaril::thumbnails

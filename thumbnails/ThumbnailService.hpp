#pragma once

// Makes sure an item's cached picture exists and is current: renders it when it is not, shapes it to its
// stored form, writes the PNG with its metadata, fills the memory caches and posts "TessarilThumbnailDidChange"
// on the main thread. No operation reports an error: a failure leaves the previous picture in place.
//
// The blocking operations run on the calling thread (never the main thread: the library hooks and the
// pool call them); the *Async forms hand them to the worker pool at utility priority. Trash jobs run one at a
// time, in the order they arrive, on the service's own serial executor; a batch (prepareThumbnails) stores
// each picture on a second one while it draws the next.

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Concurrency.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailRenderers.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class VaultStore;
}

namespace tessaril::thumbnails {

class ThumbnailService : public std::enable_shared_from_this<ThumbnailService> {
public:
    explicit ThumbnailService(std::shared_ptr<VaultStore> store,
                              ThumbnailCacheLayout layout = ThumbnailCacheLayout::standard(),
                              platform::WorkerPool* pool = nullptr);
    virtual ~ThumbnailService();
    ThumbnailService(const ThumbnailService&) = delete;
    ThumbnailService& operator=(const ThumbnailService&) = delete;

    const ThumbnailCacheLayout& layout() const { return layout_; }
    const std::shared_ptr<VaultStore>& store() const { return store_; }

    // Items at these managed paths, or inside these folders, one after another, newest file first.
    virtual void prepareThumbnails(const std::vector<std::string>& managedPaths, std::stop_token stop = {});
    // The picture of a trashed entry's item; one job at a time, in arrival order.
    virtual void runTrashThumbnailWork(const std::string& entryID, std::stop_token stop = {});
    virtual void ensureThumbnail(const VaultItem& item, const std::filesystem::path& fileURL, std::stop_token stop = {});
    // Copies the current cached picture (made first when needed) to `destination`.
    virtual bool exportThumbnail(const VaultItem& item, const std::filesystem::path& fileURL,
                                 const std::filesystem::path& destination, std::stop_token stop = {});
    // Deletes the cached file and, on the main thread, invalidates the item's memory entries.
    virtual void removeThumbnail(const std::string& itemID);
    // Decodes the written bytes here, then stores them in the memory caches on the main thread and posts.
    virtual void cacheDecodedThumbnail(const QByteArray& png, const VaultItem& item);
    virtual std::optional<RenderedThumbnail> generateThumbnail(const VaultItem& item,
                                                               const std::filesystem::path& fileURL,
                                                               std::stop_token stop);

    // ensureThumbnail on the pool; `done` (optional) runs on the main thread afterwards. The service must be
    // owned by a shared_ptr (the job keeps it alive).
    platform::TaskHandle<void> ensureThumbnailAsync(const VaultItem& item, const std::filesystem::path& fileURL,
                                                    std::function<void()> done = {});

    // Main thread: drops the item's memory entry, bumps its graph revision and posts the change.
    static void invalidateThumbnail(const QString& itemID);

    // The current time in milliseconds, for `generatedAt` (tests replace it).
    std::function<std::int64_t()> now;

private:
    // The drawing half of an ensure (nothing when the stored picture is current, the file cannot be drawn or
    // changed meanwhile) and the storing half (shape, encode, self-check, write, memory caches).
    struct RenderedForStore {
        VaultItem item;
        std::filesystem::path path;
        RenderedThumbnail rendered;
    };
    std::optional<RenderedForStore> renderIfNeeded(const VaultItem& item, const std::filesystem::path& fileURL,
                                                   std::stop_token stop);
    void storeRendered(const RenderedForStore& work, std::stop_token stop);
    void cacheImage(std::optional<QImage> image, const VaultItem& item);

    std::shared_ptr<VaultStore> store_;
    ThumbnailCacheLayout layout_;
    platform::WorkerPool* pool_;
    platform::SerialExecutor trashExecutor_{"thumbnails-trash"};
    // The storing half of a batch's pictures, overlapping the drawing of the next one.
    platform::SerialExecutor storeExecutor_{"thumbnails-store"};
};

// Runs `job` on the main thread (queued), or at once when already there.
void runOnMainThread(std::function<void()> job);

}  // namespace tessaril::thumbnails

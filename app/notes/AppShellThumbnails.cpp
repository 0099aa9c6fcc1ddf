// The shell's thumbnail operations: one item on demand, one item by id, graph nodes (one load per item at a
// time) and a batch the main area is about to show, whose pictures also go into the memory caches the gallery
// draws from. Views learn about new pictures from the change centre ("TessarilThumbnailDidChange").

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include "app/shell/AppShellState.hpp"
#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "platform/HeapTrim.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "thumbnails/ThumbnailShaping.hpp"

namespace tessaril {

using thumbnails::GalleryThumbnailKind;

namespace {

constexpr int kUtilityPriority = -1;
constexpr int kBackgroundPriority = -2;
// A picker cell on screen waits for its picture: the user asked for it.
constexpr int kImageChoicePriority = 1;

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool wantsPicture(const std::string& extension, GalleryThumbnailKind kind) {
    return thumbnails::hasGeneratedThumbnail(extension) || kind == GalleryThumbnailKind::document ||
           kind == GalleryThumbnailKind::spreadsheet;
}

// The blocking body of loadThumbnail (worker thread): the kind after the plain-text check.
GalleryThumbnailKind loadThumbnailNow(const std::shared_ptr<VaultStore>& store,
                                      const std::shared_ptr<thumbnails::ThumbnailService>& service, const VaultItem& item,
                                      std::stop_token stop) {
    const std::string extension = lowerCased(item.fileExtension);
    GalleryThumbnailKind kind = thumbnails::galleryThumbnailKind(extension);
    if (!store) return kind;
    std::filesystem::path url;
    try {
        url = store->itemFileURL(item.id);
    } catch (const std::exception&) {
        return kind;
    }
    if (kind == GalleryThumbnailKind::generic &&
        thumbnails::GalleryPlainTextClassificationCache::shared().classify(item, url))
        kind = GalleryThumbnailKind::document;
    if (service && wantsPicture(extension, kind) && !stop.stop_requested()) service->ensureThumbnail(item, url, stop);
    return kind;
}

}  // namespace

void AppShellState::configureThumbnailService(const std::shared_ptr<VaultStore>& vaultStore) {
    installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(vaultStore));
}

void AppShellState::installThumbnailService(std::shared_ptr<thumbnails::ThumbnailService> service) {
    thumbnailService = service;
    if (!service) {
        prepareThumbnailsHook = nullptr;
        removeThumbnailHook = nullptr;
        return;
    }
    // The library facet calls these on its worker threads after imports, moves, copies and trash purges.
    std::weak_ptr<thumbnails::ThumbnailService> weak = service;
    prepareThumbnailsHook = [weak](const std::vector<std::string>& paths) {
        if (auto strong = weak.lock()) strong->prepareThumbnails(paths);
    };
    removeThumbnailHook = [weak](const std::string& itemID) {
        if (auto strong = weak.lock()) strong->removeThumbnail(itemID);
    };
}

void AppShellState::loadThumbnail(const VaultItem& item, std::function<void(GalleryThumbnailKind)> done) {
    auto vaultStore = store;
    auto service = thumbnailService;
    startTask(
        [this, vaultStore, service, item, done = std::move(done)](platform::TaskContext& context) {
            // `done` follows even when the work fails: callers count their loads by it.
            GalleryThumbnailKind kind = thumbnails::galleryThumbnailKind(lowerCased(item.fileExtension));
            try {
                kind = loadThumbnailNow(vaultStore, service, item, context.stop);
            } catch (const std::exception&) {
            }
            // Decoding a picture frees more than the cached thumbnail keeps; once a scroll's loads are over,
            // that memory goes back.
            platform::requestHeapTrim();
            if (done) postToMain([done, kind] { done(kind); });
        },
        kUtilityPriority);
}

void AppShellState::requestGraphThumbnail(const VaultItem& item, std::function<void()> done) {
    if (!store || !thumbnailService) {
        if (done) done();
        return;
    }
    if (done) graphThumbnailWaiters[item.id].push_back(std::move(done));
    if (!graphThumbnailRequests.insert(item.id).second) return;
    loadThumbnail(item, [this, id = item.id](GalleryThumbnailKind) {
        graphThumbnailRequests.erase(id);
        const auto waiting = graphThumbnailWaiters.extract(id);
        if (waiting.empty()) return;
        for (const auto& waiter : waiting.mapped()) waiter();
    });
}

void AppShellState::ensureThumbnail(const std::string& itemID, std::function<void()> done) {
    if (!store || !thumbnailService) return;
    auto vaultStore = store;
    auto service = thumbnailService;
    startTask(
        [this, vaultStore, service, itemID, done = std::move(done)](platform::TaskContext& context) {
            try {
                const VaultItem item = vaultStore->fetchItem(itemID);
                const auto url = vaultStore->itemFileURL(itemID);
                service->ensureThumbnail(item, url, context.stop);
            } catch (const std::exception&) {
            }
            if (done) postToMain(done);
        },
        kUtilityPriority);
}

void AppShellState::startNoteThumbnailTask(const VaultItem& note, const std::filesystem::path& fileURL) {
    refreshItemThumbnail(note, fileURL);
}

void AppShellState::refreshItemThumbnail(const VaultItem& item, const std::filesystem::path& fileURL) {
    if (thumbnailTask) thumbnailTask->cancel();
    thumbnailTask.reset();
    auto service = thumbnailService;
    if (!service) return;
    thumbnailTask = startTask(
        [service, item, fileURL](platform::TaskContext& context) {
            try {
                service->ensureThumbnail(item, fileURL, context.stop);
            } catch (const std::exception&) {
            }
        });
}

void AppShellState::prepareImageChoiceThumbnail(const std::string& itemID, std::stop_token cancelled,
                                                std::function<void()> done) {
    auto vaultStore = store;
    auto service = thumbnailService;
    // This work is none of the shell's tasks: its slot may be granted, and the work end, after the shell is
    // gone (teardown does not wait for it). So nothing here holds the shell; `done` is queued on the
    // application and runs only while the shell still exists.
    QPointer<AppShellState> self(this);
    auto finish = [self, done = std::move(done)] {
        markdown::MarkdownImageWorkLimiter::shared().release();
        auto* application = QCoreApplication::instance();
        if (!done || !application) return;
        QMetaObject::invokeMethod(application, [self, done] {
            if (self) done();
        }, Qt::QueuedConnection);
    };
    markdown::MarkdownImageWorkLimiter::shared().acquire([=]() mutable {
        if (cancelled.stop_requested() || !vaultStore) return finish();
        platform::WorkerPool::shared().submit(kImageChoicePriority, [=](platform::TaskContext& context) mutable {
            try {
                const VaultItem item = vaultStore->fetchItem(itemID);
                const auto url = vaultStore->itemFileURL(itemID);
                if (service) service->ensureThumbnail(item, url, context.stop);
            } catch (const std::exception&) {
                // the cell keeps its placeholder
            }
            finish();
        });
    });
}

std::shared_ptr<std::stop_source> AppShellState::prewarmGalleryThumbnails(const std::vector<VaultItem>& items,
                                                                          std::function<void()> done) {
    auto stop = std::make_shared<std::stop_source>();
    auto vaultStore = store;
    auto service = thumbnailService;
    const auto layout = service ? service->layout() : thumbnails::ThumbnailCacheLayout::standard();
    // One item after another on the pool; every memory cache is touched on the main thread only.
    struct Prewarm {
        std::vector<VaultItem> items;
        size_t next = 0;
        std::function<void()> done;
    };
    auto state = std::make_shared<Prewarm>(Prewarm{items, 0, std::move(done)});
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakStep = step;
    *step = [this, state, stop, vaultStore, service, layout, weakStep] {
        auto self = weakStep.lock();
        if (!self) return;
        if (stop->stop_requested() || state->next >= state->items.size()) {
            if (state->done) state->done();
            return;
        }
        const VaultItem item = state->items[state->next++];
        const QString id = QString::fromStdString(item.id);
        const bool cached = thumbnails::ThumbnailMemoryCache::shared().image(id).has_value();
        // Which framed variants exist already (the kind is known only after the plain-text check).
        std::set<GalleryThumbnailKind> framedCached;
        for (auto kind : {GalleryThumbnailKind::document, GalleryThumbnailKind::spreadsheet})
            if (thumbnails::GalleryThumbnailMemoryCache::shared().image(thumbnails::galleryThumbnailKey(item, kind)))
                framedCached.insert(kind);
        startTask(
            [this, item, id, cached, framedCached, stop, vaultStore, service, layout, self](platform::TaskContext&) {
                const auto token = stop->get_token();
                const auto kind = loadThumbnailNow(vaultStore, service, item, token);
                std::optional<QImage> decoded;
                std::optional<QImage> framed;
                const bool wants = wantsPicture(lowerCased(item.fileExtension), kind);
                const auto path = layout.thumbnailURL(item.id);
                const bool framedKind = kind == GalleryThumbnailKind::document || kind == GalleryThumbnailKind::spreadsheet;
                const QString galleryKey = thumbnails::galleryThumbnailKey(item, kind);
                const bool needsFraming = framedKind && !framedCached.count(kind);
                if (wants && path && (!cached || needsFraming) && !token.stop_requested()) {
                    QFile file(QString::fromStdString(path->string()));
                    QByteArray bytes;
                    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
                    if (!bytes.isEmpty() && !token.stop_requested()) {
                        if (!cached) decoded = thumbnails::decodeThumbnailImage(bytes);
                        if (decoded) decoded = thumbnails::ThumbnailMemoryCache::shared().fitted(*decoded);
                        if (needsFraming) framed = thumbnails::galleryThumbnailImage(bytes, kind);
                    }
                }
                postToMain([id, decoded, framed, galleryKey, stop, self] {
                    if (stop->stop_requested()) {
                        (*self)();
                        return;
                    }
                    if (decoded) thumbnails::ThumbnailMemoryCache::shared().setImage(*decoded, id);
                    if (framed && !thumbnails::GalleryThumbnailMemoryCache::shared().image(galleryKey))
                        thumbnails::GalleryThumbnailMemoryCache::shared().setImage(*framed, galleryKey);
                    (*self)();
                });
            },
            kBackgroundPriority);
    };
    (*step)();
    return stop;
}

}  // namespace tessaril

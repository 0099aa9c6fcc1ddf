/*
 * Carries an item from its file to a stored PNG and on to the memory caches, in two halves joined
 * by RenderedForStore: renderIfNeeded decides and draws, storeRendered shapes, encodes, writes and
 * caches. Single requests run both halves back to back, while a batch moves the second to an
 * executor of its own. Disk comes before memory, and the memory caches are filled through
 * runOnMainThread. A step that fails simply ends the work.
 */
#include "thumbnails/ThumbnailService.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QThread>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/PrivateFolders.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailShaping.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::thumbnails {

namespace {

constexpr int kUtilityPriority = -1;

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// QSaveFile writes to a temporary file and renames it over the destination in commit(), so a short
// write or a failed commit leaves an existing destination untouched.
bool writeAtomically(const std::filesystem::path& path, const QByteArray& bytes) {
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Pictures show private pages: the cache folders are the user's only, also those an earlier version left open.
bool ensurePrivateFolder(const std::filesystem::path& root, const std::filesystem::path& folder) {
    std::error_code error;
    return platform::makePrivateFolder(folder, root, error);
}

// A cached picture: readable by this user only.
bool writePrivatePicture(const std::filesystem::path& path, const QByteArray& bytes) {
    try {
        platform::writeFileAtomically(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                      0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// A queued job runs in the thread that owns the change center, which is why the service's
// constructor creates that object early; it also needs that thread's event loop. Without an
// application the job is dropped, so callers must not wait for it.
void runOnMainThread(std::function<void()> job) {
    auto* application = QCoreApplication::instance();
    if (!application) return;
    if (QThread::currentThread() == application->thread()) {
        job();
        return;
    }
    QMetaObject::invokeMethod(&ThumbnailChangeCenter::shared(), std::move(job), Qt::QueuedConnection);
}

ThumbnailService::ThumbnailService(std::shared_ptr<VaultStore> store, ThumbnailCacheLayout layout,
                                   platform::WorkerPool* pool)
    : store_(std::move(store)), layout_(std::move(layout)), pool_(pool ? pool : &platform::WorkerPool::shared()) {
    now = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    ThumbnailChangeCenter::shared();  // made on the constructing (main) thread
}

ThumbnailService::~ThumbnailService() = default;

std::optional<RenderedThumbnail> ThumbnailService::generateThumbnail(const VaultItem& item,
                                                                     const std::filesystem::path& fileURL,
                                                                     std::stop_token stop) {
    // The qualified name reaches the free function; a plain call would find this member and
    // recurse without end.
    return thumbnails::generateThumbnail(item, fileURL, stop);
}

// Goes from cheap to dear: the metadata in the stored file is compared first, then the picture is
// drawn, and last the item is fetched again. Nothing comes back both for a current picture and for
// a failed drawing.
std::optional<ThumbnailService::RenderedForStore> ThumbnailService::renderIfNeeded(const VaultItem& item,
                                                                                 const std::filesystem::path& fileURL,
                                                                                 std::stop_token stop) {
    const auto path = layout_.thumbnailURL(item.id);
    if (!path) return std::nullopt;
    if (auto metadata = ThumbnailMetadata::read(*path); metadata && metadata->isCurrent(item)) return std::nullopt;
    if (stop.stop_requested()) return std::nullopt;
    std::optional<RenderedThumbnail> rendered;
    try {
        rendered = generateThumbnail(item, fileURL, stop);
    } catch (const std::exception& error) {
        // A failure after a stop request is taken as its consequence and not logged.
        if (!stop.stop_requested())
            platform::log(platform::LogLevel::debug, "Thumbnails",
                          "Tessaril: no picture for item " + item.id + ": " + error.what());
        return std::nullopt;
    }
    if (!rendered || rendered->image.isNull()) return std::nullopt;
    if (stop.stop_requested()) return std::nullopt;
    // The file may have changed while it was drawn: store nothing then, the next request draws it again.
    try {
        // Looks among trashed items too, since trash jobs come through here as well. Example: a
        // picture drawn for content version 4 while the store now holds 5 is dropped, as is one
        // whose item can no longer be fetched.
        const VaultItem fresh = store_->fetchItemIncludingTrashed(item.id);
        if (fresh.contentVersion != item.contentVersion || fresh.fileModifiedAt != item.fileModifiedAt)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return RenderedForStore{item, *path, std::move(*rendered)};
}

// Asks for a stop once, at the start: a picture still waiting is dropped, one already being stored
// goes through to the end. The early returns all come before cacheImage, so memory never gets a
// picture that failed to reach the disk.
void ThumbnailService::storeRendered(const RenderedForStore& work, std::stop_token stop) {
    if (stop.stop_requested()) return;
    const VaultItem& item = work.item;
    const QImage shaped = shapedThumbnail(work.rendered.image, work.rendered.sourceKind);
    ThumbnailMetadata metadata;
    metadata.itemID = lowerCased(item.id);
    metadata.contentVersion = item.contentVersion;
    metadata.fileModifiedAt = item.fileModifiedAt.value_or(0);
    metadata.pixelWidth = shaped.width();
    metadata.pixelHeight = shaped.height();
    metadata.sourceKind = work.rendered.sourceKind;
    metadata.generatedAt = now();
    const auto bytes = encodeThumbnailPNG(shaped, metadata);
    // Checked before the disk is touched, so bytes that fail never replace an earlier picture.
    if (!bytes || !verifyThumbnailPNG(*bytes, metadata)) return;
    if (!ensurePrivateFolder(layout_.rootURL, work.path.parent_path())) return;
    if (!writePrivatePicture(work.path, *bytes)) return;
    // The memory caches take the picture just encoded (the format is lossless): no decode of the bytes.
    cacheImage(shaped.convertToFormat(QImage::Format_ARGB32_Premultiplied), item);
}

void ThumbnailService::ensureThumbnail(const VaultItem& item, const std::filesystem::path& fileURL,
                                       std::stop_token stop) {
    if (auto work = renderIfNeeded(item, fileURL, stop)) storeRendered(*work, stop);
}

void ThumbnailService::prepareThumbnails(const std::vector<std::string>& managedPaths, std::stop_token stop) {
    if (managedPaths.empty()) return;
    std::vector<VaultItem> items;
    try {
        items = store_->fetchAllItems();
    } catch (const std::exception&) {
        return;
    }
    const std::set<std::string> paths(managedPaths.begin(), managedPaths.end());
    // The character after a folder's path must be a slash: with "work/a" given, "work/a/x.pdf"
    // matches and "work/ab.pdf" does not. An exact match is looked up first.
    auto matches = [&](const std::string& managedPath) {
        if (paths.count(managedPath)) return true;
        for (const auto& folder : paths)
            if (managedPath.size() > folder.size() && managedPath.compare(0, folder.size(), folder) == 0 &&
                managedPath[folder.size()] == '/')
                return true;
        return false;
    };
    // Two stages that overlap: while one picture is encoded and written on the store executor, the next is
    // drawn here. At most one store waits, so the pictures still land in order.
    std::future<void> storing;
    const auto finishStoring = [&] {
        if (storing.valid()) storing.wait();
    };
    for (const auto& item : items) {
        if (stop.stop_requested()) break;
        if (!matches(item.managedPath)) continue;
        std::filesystem::path url;
        try {
            url = store_->itemFileURL(item.id);
        } catch (const std::exception&) {
            continue;
        }
        auto work = renderIfNeeded(item, url, stop);
        if (!work) continue;
        // Waits only after the next picture is drawn, which lets the stages overlap. Waiting
        // before each submit also bounds how many pictures are held in memory.
        finishStoring();
        storing = storeExecutor_.submit([this, work = std::move(*work), stop] {
            try {
                storeRendered(work, stop);
            } catch (const std::exception&) {
            }
        });
    }
    // The job uses this object through a bare pointer, so the method must not return while one is
    // running, not even after a stop.
    finishStoring();
}

void ThumbnailService::runTrashThumbnailWork(const std::string& entryID, std::stop_token stop) {
    if (stop.stop_requested()) return;
    // The serial executor holds the one trash slot: jobs run one at a time in the order they arrive.
    trashExecutor_.run([&] {
        // Asked again because the stop may come while the job waits for its turn.
        if (stop.stop_requested()) return;
        std::optional<std::pair<VaultItem, std::filesystem::path>> found;
        try {
            found = store_->fetchTrashedFileItem(entryID);
        } catch (const std::exception&) {
            return;
        }
        if (!found) return;
        ensureThumbnail(found->first, found->second, stop);
    });
}

// Since ensureThumbnail reports nothing, the stored metadata is read again afterwards: an older
// picture left behind by a failed drawing gives false and is not copied.
bool ThumbnailService::exportThumbnail(const VaultItem& item, const std::filesystem::path& fileURL,
                                       const std::filesystem::path& destination, std::stop_token stop) {
    ensureThumbnail(item, fileURL, stop);
    const auto path = layout_.thumbnailURL(item.id);
    if (!path) return false;
    const auto metadata = ThumbnailMetadata::read(*path);
    if (!metadata || !metadata->isCurrent(item)) return false;
    QFile file(QString::fromStdString(path->string()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.readAll();
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return false;
    return writeAtomically(destination, bytes);
}

void ThumbnailService::removeThumbnail(const std::string& itemID) {
    if (const auto path = layout_.thumbnailURL(itemID)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
    // Runs even when there was no file or it could not be deleted, so the memory entries go in
    // either case.
    runOnMainThread([id = QString::fromStdString(itemID)] { invalidateThumbnail(id); });
}

// The post comes last, so whoever answers it finds the old picture already gone.
void ThumbnailService::invalidateThumbnail(const QString& itemID) {
    ThumbnailMemoryCache::shared().remove(itemID);
    GraphThumbnailMemoryCache::shared().bumpRevision(itemID);
    ThumbnailChangeCenter::shared().post(itemID);
}

void ThumbnailService::cacheDecodedThumbnail(const QByteArray& png, const VaultItem& item) {
    cacheImage(decodeThumbnailImage(png), item);
}

// A missing or null picture puts nothing into either cache but still bumps the revision and posts.
// The circle is cut before the picture is scaled for the item views, so it starts from full
// detail.
void ThumbnailService::cacheImage(std::optional<QImage> decoded, const VaultItem& item) {
    if (decoded && decoded->isNull()) decoded.reset();
    const auto circle = decoded ? circularGraphThumbnail(*decoded) : std::nullopt;
    // At the size the item views draw, scaled here rather than on the main thread.
    if (decoded) decoded = ThumbnailMemoryCache::shared().fitted(*decoded);
    runOnMainThread([item, decoded, circle] {
        const QString id = QString::fromStdString(item.id);
        auto& graph = GraphThumbnailMemoryCache::shared();
        graph.bumpRevision(id);
        if (circle) graph.cache().setImage(*circle, graph.cacheKey(item));
        if (decoded) ThumbnailMemoryCache::shared().setImage(*decoded, id);
        ThumbnailChangeCenter::shared().post(id);
    });
}

platform::TaskHandle<void> ThumbnailService::ensureThumbnailAsync(const VaultItem& item,
                                                                  const std::filesystem::path& fileURL,
                                                                  std::function<void()> done) {
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the service. `done`
    // follows a failed ensure too, so it says the attempt is over, not that a picture exists.
    return pool_->submit(kUtilityPriority, [self = shared_from_this(), item, fileURL, done = std::move(done)](platform::TaskContext& context) {
        try {
            self->ensureThumbnail(item, fileURL, context.stop);
        } catch (...) {
        }
        if (done) runOnMainThread(done);
    });
}

}  // namespace tessaril::thumbnails

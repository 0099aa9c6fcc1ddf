#include "ui/trash/TrashThumbnails.hpp"

#include <QPointer>

#include "app/shell/AppShellState.hpp"
#include "platform/Concurrency.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/files/ManagedFileNaming.hpp"

namespace tessaril::trash {

namespace {

// The entry's extension as its item record keeps it (lower-cased): "SONG.MP3" is of the kind of "song.mp3".
std::string recordedExtension(const VaultTrashEntry& entry) {
    return unicode_text::composedLowercased(ManagedFileNaming::pathExtension(entry.name));
}

// Reading a shown entry's picture is work the person waits for; making one is background work for the trash
// lane.
constexpr int kUserInitiatedPriority = 1;
constexpr int kUtilityPriority = -1;

}  // namespace

TrashThumbnails::TrashThumbnails(AppShellState& shell, QObject* parent) : QObject(parent), shell_(shell) {
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            [this](const QString& itemID) {
                // A changed thumbnail is read again from the cache folder (without generating one) the next
                // time its entry is drawn, which shows the picture it has until then; a change of an item no
                // entry shows only repaints.
                const auto id = itemID.toStdString();
                if (requested_.erase(id)) changedOnly_.insert(id);
                emit changed();
            });
}

TrashThumbnails::~TrashThumbnails() {
    for (const auto& [id, load] : loads_) load.task.cancel();
}

void TrashThumbnails::retainLoads(const std::set<std::string>& shownThumbnailItemIDs) {
    for (auto it = loads_.begin(); it != loads_.end();) {
        if (shownThumbnailItemIDs.count(it->first)) {
            ++it;
            continue;
        }
        // One still queued or running stops; a changed picture whose read stopped is read again, not made.
        if (!it->second.task.isFinished()) {
            it->second.task.cancel();
            if (!it->second.ensures) changedOnly_.insert(it->first);
        }
        it = loads_.erase(it);
    }
    for (auto it = requested_.begin(); it != requested_.end();)
        it = shownThumbnailItemIDs.count(*it) ? std::next(it) : requested_.erase(it);
    for (auto it = pictures_.begin(); it != pictures_.end();)
        it = shownThumbnailItemIDs.count(it->first) ? std::next(it) : pictures_.erase(it);
}

bool TrashThumbnails::isLoading(const std::string& thumbnailItemID) const {
    const auto found = loads_.find(thumbnailItemID);
    return found != loads_.end() && !found->second.task.isFinished() && !found->second.task.isCancelled();
}

bool TrashThumbnails::loadsPicture(const VaultTrashEntry& entry, bool galleryPresentation) {
    if (entry.isDirectory || !entry.thumbnailItemID) return false;
    if (!galleryPresentation) return true;
    return thumbnails::galleryThumbnailKind(recordedExtension(entry)) != thumbnails::GalleryThumbnailKind::audio;
}

ui::browser::GalleryArtworkLook TrashThumbnails::tileLook(const VaultTrashEntry& entry, bool hasPicture) {
    using ui::browser::GalleryArtworkLook;
    using thumbnails::GalleryThumbnailKind;
    switch (thumbnails::galleryThumbnailKind(recordedExtension(entry))) {
        case GalleryThumbnailKind::document:
            return hasPicture ? GalleryArtworkLook::paperPage : GalleryArtworkLook::paperLoading;
        case GalleryThumbnailKind::audio: return GalleryArtworkLook::music;
        case GalleryThumbnailKind::visualMedia:
            return hasPicture ? GalleryArtworkLook::cappedPicture : GalleryArtworkLook::systemIcon;
        case GalleryThumbnailKind::spreadsheet:
        case GalleryThumbnailKind::generic: break;
    }
    return hasPicture ? GalleryArtworkLook::paddedPicture : GalleryArtworkLook::systemIcon;
}

std::optional<QImage> TrashThumbnails::image(const VaultTrashEntry& entry, bool galleryPresentation) {
    if (!loadsPicture(entry, galleryPresentation)) return std::nullopt;
    const auto& id = *entry.thumbnailItemID;
    if (requested_.insert(id).second) startLoad(entry);
    if (const auto kept = pictures_.find(id); kept != pictures_.end()) return kept->second;
    return thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(id));
}

void TrashThumbnails::startLoad(const VaultTrashEntry& entry) {
    const auto& id = *entry.thumbnailItemID;
    const bool ensures = !changedOnly_.erase(id);
    // A newer load replaces one still running for the same item.
    if (const auto running = loads_.find(id); running != loads_.end()) {
        running->second.task.cancel();
        loads_.erase(running);
    }
    const QString itemID = QString::fromStdString(id);
    if (auto cached = thumbnails::ThumbnailMemoryCache::shared().image(itemID)) {
        pictures_[id] = *cached;
        return;
    }
    const auto service = shell_.thumbnailService;
    const auto layout = service ? service->layout() : thumbnails::ThumbnailCacheLayout::standard();
    const auto path = layout.thumbnailURL(id);
    if (!path) return;
    auto& load = loads_[id];
    load.ensures = ensures;
    load.serial = ++nextSerial_;
    load.entryID = entry.id;
    load.path = *path;
    QPointer<TrashThumbnails> self(this);
    load.task = platform::WorkerPool::shared().submit(
        kUserInitiatedPriority, [self, id, serial = load.serial, path = *path](platform::TaskContext& context) {
            auto image = thumbnails::readCachedThumbnail(path, context.stop);
            if (context.stop.stop_requested()) return;
            // At the size the cache keeps, scaled here rather than on the main thread.
            if (image) image = thumbnails::ThumbnailMemoryCache::shared().fitted(*image);
            thumbnails::runOnMainThread([self, id, serial, image] {
                if (self) self->finishRead(id, serial, image);
            });
        });
}

void TrashThumbnails::finishRead(const std::string& thumbnailItemID, std::uint64_t serial, std::optional<QImage> image) {
    const auto found = loads_.find(thumbnailItemID);
    if (found == loads_.end() || found->second.serial != serial) return;  // left the screen or superseded
    auto& load = found->second;
    if (image) {
        thumbnails::ThumbnailMemoryCache::shared().setImage(*image, QString::fromStdString(thumbnailItemID));
        pictures_[thumbnailItemID] = *image;
        loads_.erase(found);
        emit changed();
        return;
    }
    const auto service = shell_.thumbnailService;
    if (!service || !load.ensures) {
        loads_.erase(found);
        return;
    }
    // Nothing on disk: the trash lane makes it from the trashed file, then it is read again.
    QPointer<TrashThumbnails> self(this);
    load.task = platform::WorkerPool::shared().submit(
        kUtilityPriority, [self, service, id = thumbnailItemID, serial, entryID = load.entryID,
                           path = load.path](platform::TaskContext& context) {
            service->runTrashThumbnailWork(entryID, context.stop);
            auto made = thumbnails::readCachedThumbnail(path, context.stop);
            if (!made || context.stop.stop_requested()) return;
            made = thumbnails::ThumbnailMemoryCache::shared().fitted(*made);
            thumbnails::runOnMainThread([self, id, serial, made] {
                if (self) self->finishRead(id, serial, made);
            });
        });
}

}  // namespace tessaril::trash

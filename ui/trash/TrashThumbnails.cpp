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

}  // namespace

TrashThumbnails::TrashThumbnails(AppShellState& shell, QObject* parent) : QObject(parent), shell_(shell) {
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            [this](const QString& itemID) {
                // A changed thumbnail is read again from the cache folder (without generating one); a change of
                // an item no entry shows only repaints.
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
        // A finished load stays done; one still queued or running stops and is asked for again when shown.
        if (!it->second.task.isFinished()) {
            it->second.task.cancel();
            requested_.erase(it->first);
            if (!it->second.ensures) changedOnly_.insert(it->first);
        }
        it = loads_.erase(it);
    }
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
    const QString itemID = QString::fromStdString(*entry.thumbnailItemID);
    if (auto cached = thumbnails::ThumbnailMemoryCache::shared().image(itemID)) return cached;
    if (!requested_.insert(*entry.thumbnailItemID).second) return std::nullopt;
    const bool ensures = !changedOnly_.erase(*entry.thumbnailItemID);
    const auto service = shell_.thumbnailService;
    const auto layout = service ? service->layout() : thumbnails::ThumbnailCacheLayout::standard();
    const auto path = layout.thumbnailURL(*entry.thumbnailItemID);
    if (!path) return std::nullopt;
    QPointer<TrashThumbnails> self(this);
    loads_[*entry.thumbnailItemID].ensures = ensures;
    loads_[*entry.thumbnailItemID].task = platform::WorkerPool::shared().submit(
        -1, [self, itemID, entryID = entry.id, path = *path, service, ensures](platform::TaskContext& context) {
            auto image = thumbnails::readCachedThumbnail(path, context.stop);
            // Nothing on disk: the trash lane makes it from the trashed file, then it is read again.
            if (!image && service && ensures) {
                service->runTrashThumbnailWork(entryID, context.stop);
                image = thumbnails::readCachedThumbnail(path, context.stop);
            }
            if (!image) return;
            // At the size the cache keeps, scaled here rather than on the main thread.
            image = thumbnails::ThumbnailMemoryCache::shared().fitted(*image);
            thumbnails::runOnMainThread([self, itemID, image] {
                thumbnails::ThumbnailMemoryCache::shared().setImage(*image, itemID);
                if (self) emit self->changed();
            });
        });
    return std::nullopt;
}

}  // namespace tessaril::trash

#pragma once

// The pictures of trashed files for the Trash page's painted rows and tiles. Each entry on screen loads its
// picture once: the shared memory cache, else the disk cache read on the worker pool and, when that holds
// nothing, the thumbnail service's trash lane (one generation at a time), after which the picture is read
// again. The picture a load got stays with its entry while the entry is on screen, so the shared cache
// dropping it changes nothing there; an entry that leaves the screen forgets its picture and its load (a
// running one is cancelled) and loads again when it is shown again. `changed` says a picture arrived.
// Folders never load; audio files show their own artwork in tiles and load only for rows. Main thread.

#include <QImage>
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Concurrency.hpp"

#include "ui/browser/GalleryArtwork.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

namespace tessaril::trash {

class TrashThumbnails final : public QObject {
    Q_OBJECT
public:
    explicit TrashThumbnails(AppShellState& shell, QObject* parent = nullptr);
    // Loads still running are cancelled with the page.
    ~TrashThumbnails() override;

    // The picture the entry's load got, else the one the shared memory cache holds, else nothing; the first
    // call for an entry on screen starts its load.
    std::optional<QImage> image(const VaultTrashEntry& entry, bool galleryPresentation);
    // Whether the entry gets a picture at all in that presentation.
    static bool loadsPicture(const VaultTrashEntry& entry, bool galleryPresentation);
    // The look of a file's tile by the kind its extension names: documents on a sheet of paper (loading lines
    // until the picture is there), audio as the music tile, pictures and videos capped in ratio, anything
    // else inset by 8; without a picture, the file's icon (a sheet for documents).
    static ui::browser::GalleryArtworkLook tileLook(const VaultTrashEntry& entry, bool hasPicture);
    // The inset of a tile's picture in `look`.
    static int tilePadding(ui::browser::GalleryArtworkLook look) { return look == ui::browser::GalleryArtworkLook::paddedPicture ? 8 : 0; }
    // The entries on screen, by thumbnail item id: every other entry forgets its picture and its load (one
    // still running is cancelled) and loads again when it is shown again, so scrolling a long trash queues no
    // generations for entries scrolled past and an entry scrolled back reads its picture afresh.
    void retainLoads(const std::set<std::string>& shownThumbnailItemIDs);
    bool isLoading(const std::string& thumbnailItemID) const;  // test seam

signals:
    void changed();

private:
    void startLoad(const VaultTrashEntry& entry);
    // On the main thread once a read ended: keeps and announces the picture, or asks the trash lane for it.
    void finishRead(const std::string& thumbnailItemID, std::uint64_t serial, std::optional<QImage> image);

    AppShellState& shell_;
    std::set<std::string> requested_;  // thumbnail item ids whose load has started
    std::set<std::string> changedOnly_;  // item ids announced as changed: read again, never generated
    std::map<std::string, QImage> pictures_;  // what the loads of entries on screen got
    struct Load {
        platform::TaskHandle<void> task;
        bool ensures = true;  // may generate the picture (false: reads a changed one again)
        std::uint64_t serial = 0;  // tells a superseded load's late result apart
        std::string entryID;
        std::filesystem::path path;  // the cached thumbnail file
    };
    std::map<std::string, Load> loads_;  // the loads started, by thumbnail item id
    std::uint64_t nextSerial_ = 0;
};

}  // namespace tessaril::trash

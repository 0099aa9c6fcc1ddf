#pragma once

// The pictures of trashed files for the Trash page's painted rows and tiles: the shared memory cache first,
// then, once per entry, the disk cache read on the worker pool and, when it holds nothing, the thumbnail
// service's trash lane (one generation at a time), after which the picture is read again. `changed` says a
// picture arrived. Folders never load; audio files show their own artwork in tiles and load only for rows.
// A load whose entry leaves the screen is cancelled. Main thread.

#include <QImage>
#include <QObject>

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

    // The entry's picture when memory has it; otherwise starts its load (once per entry) and gives nothing now.
    std::optional<QImage> image(const VaultTrashEntry& entry, bool galleryPresentation);
    // Whether the entry gets a picture at all in that presentation.
    static bool loadsPicture(const VaultTrashEntry& entry, bool galleryPresentation);
    // The look of a file's tile by the kind its extension names: documents on a sheet of paper (loading lines
    // until the picture is there), audio as the music tile, pictures and videos capped in ratio, anything
    // else inset by 8; without a picture, the file's icon (a sheet for documents).
    static ui::browser::GalleryArtworkLook tileLook(const VaultTrashEntry& entry, bool hasPicture);
    // The inset of a tile's picture in `look`.
    static int tilePadding(ui::browser::GalleryArtworkLook look) { return look == ui::browser::GalleryArtworkLook::paddedPicture ? 8 : 0; }
    // The entries on screen, by thumbnail item id: a load still running for any other entry is cancelled and
    // starts again when its entry is shown again, so scrolling a long trash queues no generations for entries
    // scrolled past.
    void retainLoads(const std::set<std::string>& shownThumbnailItemIDs);
    bool isLoading(const std::string& thumbnailItemID) const;  // test seam

signals:
    void changed();

private:
    AppShellState& shell_;
    std::set<std::string> requested_;  // thumbnail item ids whose load has started
    std::set<std::string> changedOnly_;  // item ids announced as changed: read again, never generated
    struct Load {
        platform::TaskHandle<void> task;
        bool ensures = true;  // may generate the picture (false: reads a changed one again)
    };
    std::map<std::string, Load> loads_;  // the loads started, by thumbnail item id
};

}  // namespace tessaril::trash

#pragma once

// Item pictures for views: `BrowserThumbnails` serves the painted cells of a browser (memory cache first,
// then the disk cache read on the worker pool, and one ensure per item version through the shell), and
// `CachedThumbnailView` is a single-item widget over a ThumbnailImageLoader that falls back to the
// desktop's file icon (or a placeholder of its owner's). All reload when "TessarilThumbnailDidChange" names their item and never ask for
// a new picture because of that notice. Main thread.

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QWidget>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::browser {

// Loads follow what is painted now: a cell asks, its load waits among the newest `waiting` asks and runs
// with at most `running` others, newest first. An ask pushed out of the waiting ones by newer cells (its
// cell scrolled away) is forgotten unstarted, so a fast scroll over a large folder leaves no backlog, and
// it is made again when the cell is painted again.
class BrowserThumbnails : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int waiting = 128;  // a few screens of cells
        int running = 4;
        int remembered = 4096;  // item versions already loaded, not asked for again while remembered
    };
    explicit BrowserThumbnails(AppShellState& shell, QObject* parent = nullptr) : BrowserThumbnails(shell, Limits{}, parent) {}
    BrowserThumbnails(AppShellState& shell, Limits limits, QObject* parent = nullptr);
    // The decoded picture when it is in memory; otherwise asks for its load (once per item version while
    // remembered) and gives nothing for now: `changed` follows when it arrives.
    std::optional<QImage> image(const VaultItem& item);
    // The kind the shell gave the item's current version (a generic file that reads as plain text is a
    // document); none until it has answered the load that `image` starts.
    std::optional<thumbnails::GalleryThumbnailKind> resolvedKind(const VaultItem& item) const;
    // `source` framed for the gallery (a document on a portrait page card, a spreadsheet cut to its used
    // columns) from the shared prepared-picture cache; on a miss the framing starts on the worker pool (once
    // per item version and kind) and nothing is given for now: `changed` follows.
    std::optional<QImage> preparedImage(const VaultItem& item, thumbnails::GalleryThumbnailKind kind, const QImage& source);
    // The items whose cells are shown now (the rest scrolled away or left the listing): the asks of every
    // other item are dropped, a disk read already running for one is stopped and its answers are ignored.
    // A stopped item version is forgotten, so it is asked for again when its cell is painted again.
    void keepOnly(const std::unordered_set<std::string>& itemIDs);
    int waitingCount() const { return static_cast<int>(waiting_.size()); }  // test seam
    int runningCount() const { return static_cast<int>(running_.size()); }  // test seam

signals:
    void changed(const QString& itemID);

private:
    struct Ask {
        VaultItem item;
        std::string key;  // "id:contentVersion"
        bool ensure;      // make sure the picture is current
        bool read;        // read the disk cache: memory had nothing
    };
    // An ask started and not ended yet; `stopped` silences its answers once its cell is gone.
    struct Running {
        std::string itemID;
        bool stopped = false;
        std::function<void()> stopRead;
    };
    void startWaiting();
    void run(Ask ask);
    void finishOne(const std::string& key);
    void remember(const std::string& key);
    void forget(const std::string& key);

    AppShellState& shell_;
    Limits limits_;
    std::list<Ask> waiting_;  // oldest first
    std::unordered_map<std::string, std::list<Ask>::iterator> waitingByKey_;
    std::unordered_set<std::string> started_;  // running or remembered
    std::deque<std::string> startedOrder_;     // remembered keys, oldest first
    std::unordered_map<std::string, std::shared_ptr<Running>> running_;  // by key
    std::map<std::string, thumbnails::GalleryThumbnailKind> resolvedKinds_;  // by "id:contentVersion", while remembered
    std::set<QString> preparing_;  // prepared-picture keys
};

class CachedThumbnailView : public QWidget {
    Q_OBJECT
public:
    CachedThumbnailView(AppShellState& shell, int size, QWidget* parent = nullptr);
    void setItem(const std::optional<VaultItem>& item);
    bool hasThumbnail() const { return loader_.image().has_value(); }  // test seam
    // Drawn instead of the desktop's file icon while there is no thumbnail.
    void setPlaceholder(std::function<void(QPainter&, const QRectF&)> placeholder) { placeholder_ = std::move(placeholder); }
    // The thumbnail fills the view (cut to it) and is clipped to a rounded rectangle of `radius`.
    void setFillsAndRounds(double radius) { fillRadius_ = radius; }
    // Run when the item's picture is neither in memory nor on disk as the view loads it (none: nothing). A
    // reload for a change notice never runs it, so a notice never asks for another picture.
    void setCacheMissAction(std::function<void()> action) { cacheMissAction_ = std::move(action); }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Leaving the screen stops a running load (the picture shown stays); back on screen the view loads again.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void load(bool askOnMiss);
    AppShellState& shell_;
    int size_;
    std::optional<VaultItem> item_;
    thumbnails::ThumbnailImageLoader loader_;
    std::function<void(QPainter&, const QRectF&)> placeholder_;
    std::function<void()> cacheMissAction_;
    std::optional<double> fillRadius_;
};

// The desktop's icon of the type a file extension names; the generic file icon for an empty extension or
// one no type knows. Only the extension counts, never the rest of the name ("README", "CMakeLists.txt").
QIcon fileExtensionIcon(const std::string& fileExtension);

// The desktop's icon of a file extension as rows show it (search results, trash rows, list-row placeholders):
// the icon at 42 × 42, stretched to whatever size the row gives it; the generic file icon for an extension no
// type knows.
class SearchResultIcon {
public:
    static void paint(QPainter& painter, const QRectF& rect, const std::string& fileExtension);
};

}  // namespace tessaril::ui::browser

#pragma once

// Item pictures for views: `BrowserThumbnails` serves the painted cells of a browser (memory cache first,
// then the disk cache read on the worker pool, and one ensure per item version through the shell), and
// `CachedThumbnailView` / `SearchResultIcon` are single-item widgets over a ThumbnailImageLoader that fall back
// to the desktop's file icon. All reload when "TessarilThumbnailDidChange" names their item and never ask for
// a new picture because of that notice. Main thread.

#include <QImage>
#include <QObject>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::browser {

class BrowserThumbnails : public QObject {
    Q_OBJECT
public:
    explicit BrowserThumbnails(AppShellState& shell, QObject* parent = nullptr);
    // The decoded picture when it is in memory; otherwise starts its load (once per item version) and gives
    // nothing for now: `changed` follows when it arrives.
    std::optional<QImage> image(const VaultItem& item);
    // The kind the shell gave the item's current version (a generic file that reads as plain text is a
    // document); none until it has answered the load that `image` starts.
    std::optional<thumbnails::GalleryThumbnailKind> resolvedKind(const VaultItem& item) const;
    // `source` framed for the gallery (a document on a portrait page card, a spreadsheet cut to its used
    // columns) from the shared prepared-picture cache; on a miss the framing starts on the worker pool (once
    // per item version and kind) and nothing is given for now: `changed` follows.
    std::optional<QImage> preparedImage(const VaultItem& item, thumbnails::GalleryThumbnailKind kind, const QImage& source);

signals:
    void changed(const QString& itemID);

private:
    AppShellState& shell_;
    std::set<std::string> requested_;  // "id:contentVersion"
    std::map<std::string, thumbnails::GalleryThumbnailKind> resolvedKinds_;  // by "id:contentVersion"
    std::set<QString> preparing_;  // prepared-picture keys
};

class CachedThumbnailView : public QWidget {
    Q_OBJECT
public:
    CachedThumbnailView(AppShellState& shell, int size, QWidget* parent = nullptr);
    void setItem(const std::optional<VaultItem>& item);
    bool hasThumbnail() const { return loader_.image().has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void load();
    AppShellState& shell_;
    int size_;
    std::optional<VaultItem> item_;
    thumbnails::ThumbnailImageLoader loader_;
};

// The small picture beside a search result: the item's thumbnail, else its file icon.
class SearchResultIcon : public CachedThumbnailView {
    Q_OBJECT
public:
    SearchResultIcon(AppShellState& shell, QWidget* parent = nullptr) : CachedThumbnailView(shell, 32, parent) {}
};

}  // namespace tessaril::ui::browser

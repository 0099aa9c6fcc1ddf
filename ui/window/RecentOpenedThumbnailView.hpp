#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// The small square picture of an item in front of its name in short lists (recently opened, the file
// ranking) and document tabs: the cached thumbnail filling the square (cut at the overflowing sides, corners
// continuous, of 4), else the "note.text" or "doc" symbol. When shown it reads the cache and, once per version key
// ("id:contentVersion:fileModifiedAt"), asks the shell to make sure the thumbnail exists, then reads again.
// Only a tile that observes changes reloads on "TessarilThumbnailDidChange" for its item; that change also
// counts as its current version prepared. Main thread only.
namespace tessaril::ui {

class RecentOpenedThumbnailView final : public QWidget {
    Q_OBJECT
public:
    RecentOpenedThumbnailView(AppShellState& shell, VaultItem item, bool observesChanges, double size,
                              QWidget* parent = nullptr);
    ~RecentOpenedThumbnailView() override;

    void setItem(VaultItem item);
    // A new side for the square (a document tab switches between 22 and 18).
    void setSide(double size);
    double side() const { return size_; }  // test seam
    bool observesChanges() const { return observesChanges_; }  // test seam
    static std::string versionKey(const VaultItem& item);
    bool hasImage() const { return loader_.image().has_value(); }
    const std::optional<std::string>& preparedVersion() const { return preparedVersion_; }  // test seam
    // Requests to the shell (tests count them).
    int preparations() const { return preparations_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void prepare();
    void readCache();

    AppShellState& shell_;
    VaultItem item_;
    bool observesChanges_;
    double size_;
    thumbnails::ThumbnailImageLoader loader_;
    std::optional<std::string> preparedVersion_;
    // The key of the running preparation; a preparation whose key changed meanwhile is dropped.
    std::optional<std::string> runningKey_;
    int preparations_ = 0;
};

}  // namespace tessaril::ui

#pragma once

#include <functional>
#include <vector>

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "app/shell/PageRegistry.hpp"
#include "platform/Clock.hpp"
#include "ui/window/PageStateStore.hpp"

#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// The content column right of the sidebar: the top bar, the document tab strip (while there is anything to
// show in it) and the rounded content surface, stacked without gaps (9 pixels free below the surface). The
// surface shows the selected page, or the detail of the open note or item above it; Files and Links stay
// mounted while the page retention cache keeps them (hidden and inactive when not on screen). Clicks in the
// content area raise `contentAreaTapID`. Main thread only.
namespace tessaril::ui {

class ConnectedContentShadow;
class ContentSurfaceView;
class LightNotificationOverlay;
class DocumentTabBarView;
class ShortLivedPageCache;
class SurfacePictureLayer;
class TopBarView;

// The items of the Files page's first screen in the shell's current folder, as that page would order and
// show them on a screen of `visibleFrame` with the page's choices in `pageStates` (registered by the Files
// page; none: nothing is warmed).
using InitialGalleryEntries =
    std::function<std::vector<VaultItem>(PageStateStore& pageStates, AppShellState& shell, const QRect& visibleFrame)>;
void registerInitialGalleryEntries(InitialGalleryEntries entries);

class MainAreaView : public QWidget {
    Q_OBJECT
public:
    MainAreaView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(), QWidget* parent = nullptr);
    ~MainAreaView() override;

    TopBarView* topBar() const { return topBar_; }  // test seam
    DocumentTabBarView* tabStrip() const { return tabStrip_; }  // test seam
    ContentSurfaceView* surface() const { return surface_; }  // test seam
    LightNotificationOverlay* toasts() const { return toasts_; }  // test seam
    ShortLivedPageCache& pageCache() const { return *cache_; }  // test seam
    // The page states that outlive the page views, one store for the main area's lifetime.
    PageStateStore& pageStateStore() const { return *pageStateStore_; }  // test seam
    // The view of a page while it is mounted (nullptr otherwise).
    QWidget* pageView(AppPageID page) const;  // test seam
    QWidget* detailView() const { return detail_.data(); }  // test seam

    // The shadow joining the selected tab and the surface; placed by the owner in its own coordinates.
    void attachShadow(ConnectedContentShadow* shadow);
    // Rectangles of the shadow in this view's coordinates.
    QRectF contentRect() const;
    std::optional<QRectF> tabRect() const;

    // How far the tab strip row is in: 0 without it, 1 with it. Its insertion and removal slide the strip in
    // from (and out through) the top edge with a fade, the top bar shrinking from 64 to 48 and the surface
    // moving down with it, over 0.2 s ease-in-out; with reduce motion the rows jump and the strip only fades
    // in (or out, where it was). Nothing animates while the view is not shown.
    QVariantAnimation& stripAnimation() { return stripAnimation_; }  // test seam
    bool isStripAnimating() const;  // test seam
    // Whether the strip row is there at all (shown, or on its way in or out).
    bool isStripPresent() const { return stripShown_ || stripProgress_ > 0 || stripFadingOut_; }

    // The Files page's first screen is given its thumbnails ahead of the first visit: once per main area,
    // 0.9 s after it first finds another page selected and at least one item (at appearance or when the
    // item count changes). The warming itself runs from the timer; tests may run it at once.
    bool didScheduleInitialGalleryPrewarm() const { return didScheduleInitialGalleryPrewarm_; }  // test seam
    // The cross-fade into the current detail has run its course (0.1 s after it opened).
    bool detailFadeFinished() const { return detailFadeFinished_; }  // test seam
    // A detail opening over the page, or closing off it, cross-fades: the surface as it was fades out over
    // what it shows now, 0.1 s ease-in-out, whatever the reduce-motion setting. A switch from one detail
    // straight to another runs no fade; nothing fades while the view is not shown. The animation and the
    // layer that holds the picture are children named "main-area.detail-cross-fade"; the layer is shown
    // only while the fade runs.
    void prewarmInitialGallery();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void published(const QString& name);
    void scheduleInitialGalleryPrewarmIfNeeded();
    void relayout();
    void syncPages();
    void syncDetail();
    void updateShadow();
    bool isShowingDetail() const;
    void scheduleDetailFade();
    void beginDetailCrossFade();
    void keepCrossFadeOnTop();
    void updateStripTarget();
    void setStripProgress(double progress);
    void setStripOpacity(double opacity);
    int topBarHeight() const;
    int stripTop() const;

    AppShellState& shell_;
    std::unique_ptr<PageStateStore> pageStateStore_;
    ShortLivedPageCache* cache_;
    TopBarView* topBar_;
    DocumentTabBarView* tabStrip_;
    ContentSurfaceView* surface_;
    LightNotificationOverlay* toasts_;
    std::map<AppPageID, QPointer<QWidget>> retained_;
    QPointer<QWidget> otherPage_;
    std::optional<AppPageID> otherPageID_;
    QPointer<QWidget> detail_;
    std::string detailID_;
    QPointer<ConnectedContentShadow> shadow_;
    std::optional<QRectF> selectedTabFrame_;
    QVariantAnimation stripAnimation_;  // progress of the row
    QVariantAnimation stripFade_;       // the plain fade under reduce motion
    QVariantAnimation* detailCrossFade_;  // opacity of the picture of the surface as it was
    SurfacePictureLayer* crossFadeLayer_;
    double stripProgress_ = 0;
    bool stripShown_ = false;
    bool stripFadingOut_ = false;  // under reduce motion, on its way out
    bool detailFadeFinished_ = false;
    int detailFadeRevision_ = 0;
    bool wasShowingDetail_ = false;
    bool didScheduleInitialGalleryPrewarm_ = false;
    std::size_t lastItemCount_ = 0;
    std::pair<quint64, QPointF> lastCountedPress_{~quint64(0), QPointF()};
    std::optional<QPointF> pendingTap_;  // where a press into the surface went down, until its release
};

}  // namespace tessaril::ui

#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>

#include "app/shell/PageRegistry.hpp"
#include "platform/Clock.hpp"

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
class TopBarView;

class MainAreaView : public QWidget {
    Q_OBJECT
public:
    MainAreaView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(), QWidget* parent = nullptr);
    ~MainAreaView() override;

    TopBarView* topBar() const { return topBar_; }
    DocumentTabBarView* tabStrip() const { return tabStrip_; }
    ContentSurfaceView* surface() const { return surface_; }
    LightNotificationOverlay* toasts() const { return toasts_; }
    ShortLivedPageCache& pageCache() const { return *cache_; }
    // The view of a page while it is mounted (nullptr otherwise).
    QWidget* pageView(AppPageID page) const;
    QWidget* detailView() const { return detail_.data(); }

    // The shadow joining the selected tab and the surface; placed by the owner in its own coordinates.
    void attachShadow(ConnectedContentShadow* shadow);
    // Rectangles of the shadow in this view's coordinates.
    QRectF contentRect() const;
    std::optional<QRectF> tabRect() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void published(const QString& name);
    void relayout();
    void syncPages();
    void syncDetail();
    void updateShadow();
    bool isShowingDetail() const;

    AppShellState& shell_;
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
    bool detailFadeFinished_ = false;
    bool wasShowingDetail_ = false;
    std::pair<quint64, QPointF> lastCountedPress_{~quint64(0), QPointF()};
};

}  // namespace tessaril::ui

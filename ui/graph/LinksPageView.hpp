#pragma once

#include <QLineEdit>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <functional>

#include "graph/scene/SceneGeometry.hpp"
#include "platform/Clock.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/graph/KeyedActionRunner.hpp"
#include "ui/graph/LinksPageModel.hpp"
#include "ui/graph/NodePictureCache.hpp"
#include "ui/window/PageViews.hpp"

class QAbstractButton;
class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QPushButton;
class QPainter;
class QScrollArea;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class RelationshipGraphFindBar;
class LoadingIndicatorPanel;
namespace files {
class TagFilterInlinePanel;
}
namespace browser {
class BrowserThumbnails;
class ImportReceptionRing;
}
namespace canvas {
class GraphView;
class RelationshipScene;
}  // namespace canvas
}  // namespace tessaril::ui

// The Links page ("page.links"): the relationship graph with its layers on a GraphSurface, the drawers of a
// group and of the stash with their tiles, the floating controls (link settings, zoom and help, the stash
// button), the status overlays, the find bar, and the confirmations and alerts that LinksPageModel proposes.
// The widgets only draw the model and forward input to it. Main thread.
namespace tessaril::ui::links {

class DrawerResizeHandle;
class LinksPageView;

// The text that carries graph items in drags that start inside the app.
inline constexpr const char* kGraphItemsMime = "application/x-tessaril-graph-items";

// A drawer's grid of tiles (group or stash), painted, inside a scroll area: selection by click and
// Ctrl+click, the marquee, the arrow keys, in-place rename, the tile menu, drags out and drops of graph
// items.
class DrawerBody final : public QWidget {
    Q_OBJECT
public:
    DrawerBody(LinksPageView& page, bool isStash, QWidget* parent);
    void setItems(std::vector<VaultItem> items, double cell, int columns);
    const std::vector<VaultItem>& items() const { return items_; }
    int columns() const { return columns_; }  // test seam
    // The tile rectangle of an item (this widget's coordinates).
    QRectF tileRect(int index) const;
    QRectF thumbnailRect(int index) const;
    // The tile menu of the item at `index` (objectName "links.drawerMenu"); openMenu shows it.
    std::unique_ptr<QMenu> buildMenu(int index);
    void openMenu(int index, QPoint globalPosition);
    // The in-place rename view while the model renames one of these items ("links.drawerRename").
    browser::BrowserInlineRenameView* renameField() const { return renameField_; }  // test seam
    void syncRenameField();
    std::optional<int> indexAt(QPointF point) const;
    // The round pictures of the tiles, by item id, within a byte budget that only tiles on screen may pass.
    const canvas::NodePictureCache& discs() const { return discs_; }  // test seam
    void setDiscByteLimit(std::size_t bytes);  // test seam
    // What a drag of the tile at `index` shows: its round picture ringed in the accent colour above its name.
    QPixmap dragPreview(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void recordFrames(int index);
    void startDrag(int index);
    // The group of the open group drawer; none for the stash.
    std::optional<std::string> groupID() const;
    LinksPageView& page_;
    bool isStash_;
    std::vector<VaultItem> items_;
    double cell_ = 132;
    int columns_ = 1;
    std::optional<QPointF> pressPoint_;
    std::optional<int> pressIndex_;
    bool dragging_ = false;
    bool movedPastSlop_ = false;
    QPointer<browser::BrowserInlineRenameView> renameField_;
    // Room for several screens of tiles; a drawer of thousands of pictures keeps only the recent ones.
    static constexpr std::size_t kDiscByteLimit = std::size_t(16) << 20;
    // The ids of the tiles inside the visible part of this widget.
    std::unordered_set<std::string> shownIDs() const;
    canvas::NodePictureCache discs_{kDiscByteLimit};
};

class DrawerPanel;

class DrawerEdgeFade final : public QWidget {
public:
    DrawerEdgeFade(bool isStash, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool isStash_;
};

// A soft shadow under a floating layer, over what lies below it: black at `strength`, `spread` points soft,
// shifted by `offset`; it takes the layer's place, visibility and fade and no input.
class SoftShadow final : public QWidget {
public:
    SoftShadow(QWidget& source, std::function<QPainterPath(const QRectF&)> shape, int spread, double strength,
               QPoint offset, QWidget* parent);
    void follow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget& source_;
    std::function<QPainterPath(const QRectF&)> shape_;
    int spread_;
    double strength_;
    QPoint offset_;
    double opacity_ = 1;
    QPixmap picture_;
};

// The open outlines drawn along a drawer's inner edges in `r`: the group drawer's top, right and bottom
// (corner radius 18, the left edge lies against the window), the stash drawer's left and top (radius 16).
QPainterPath groupDrawerOutline(const QRectF& r);
QPainterPath stashDrawerOutline(const QRectF& r);

// One drawer: a header (title, count, close), a divider and the scrolling body, with the resize grip.
class DrawerPanel final : public QWidget {
    Q_OBJECT
public:
    DrawerPanel(LinksPageView& page, bool isStash, QWidget* parent);
    void refresh();
    DrawerBody* body() const { return body_; }
    QLabel* title() const { return title_; }  // test seam
    // The panel's outline closed along the window's sides, in `r`.
    QPainterPath shape(const QRectF& r) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QRect gripRect() const;
    LinksPageView& page_;
    bool isStash_;
    QLabel* title_;
    QLabel* count_;
    QPushButton* close_;
    QScrollArea* scroll_;
    DrawerBody* body_;
    std::string revealedToken_;
    DrawerResizeHandle* resize_ = nullptr;
    DrawerEdgeFade* fades_ = nullptr;
    SoftShadow* shadow_ = nullptr;
};

// The round stash button in the bottom right corner: the count, a drop target for graph items.
class StashButton final : public QWidget {
    Q_OBJECT
public:
    StashButton(LinksPageView& page, QWidget* parent);
    // The pointer is over the button.
    bool isHovered() const { return hovered_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Whether `point` lies on the round button (the corners of the widget are not part of it).
    bool onCircle(QPointF point) const;
    void paintCount(QPainter& p, const QRectF& box) const;
    void setHovered(bool hovered);
    // A drag that was over the button is gone (left or dropped).
    void endDropTarget();
    LinksPageView& page_;
    bool hovered_ = false;
};

// A drawn value that follows the value the model asks for along a damped spring, stepped by the page's
// action runner (at once when motion is reduced). `changed` runs after every step.
class SpringValue {
public:
    SpringValue(canvas::KeyedActionRunner& runner, std::string key, double value, std::function<void()> changed)
        : runner_(runner), key_(std::move(key)), value_(value), target_(value), changed_(std::move(changed)) {}
    void follow(double target, graph::DampedSpring spring, bool reduceMotion);
    // The same along an ease-in-out curve of `seconds`.
    void ease(double target, double seconds, bool reduceMotion);
    // The same along an ease-out curve of `seconds`.
    void easeOut(double target, double seconds, bool reduceMotion);
    // The same along an ease-in curve of `seconds`; `done` runs once the target is reached (not when a later
    // change supersedes the move).
    void easeIn(double target, double seconds, bool reduceMotion, std::function<void()> done = {});
    // Stands at `value` at once, ending any move (and dropping what was to run at its end).
    void set(double value);
    double value() const { return value_; }

private:
    // Moves from the value now to `target` over `seconds`; `fraction` gives the share covered at a time.
    void animate(double target, double seconds, bool reduceMotion, std::function<double(double)> fraction,
                 std::function<void()> done = {});
    canvas::KeyedActionRunner& runner_;
    std::string key_;
    double value_;
    double target_;
    std::function<void()> changed_;
};

// The thirteen layers over the canvas, placed by alignment and padding on every resize.
class GraphSurface final : public QWidget {
    Q_OBJECT
public:
    explicit GraphSurface(LinksPageView& page, QWidget* parent);
    // The leading rounded shape: continuous 8-point corners at the top and bottom left, square on the right.
    static QPainterPath shape(const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    LinksPageView& page_;
};

class LinksPageView final : public QWidget, public PageActivity {
    Q_OBJECT
public:
    LinksPageView(AppShellState& shell, const platform::Clock& clock, QWidget* parent = nullptr);
    ~LinksPageView() override;
protected:
    // The page's own background, seen in the gap above the graph and round its corners.
    void paintEvent(QPaintEvent* event) override;

public:
    void setPageActive(bool active) override;

    AppShellState& shell() const { return shell_; }
    LinksPageModel& model() const { return *model_; }
    canvas::RelationshipScene& scene() const { return *scene_; }  // test seam
    canvas::GraphView& canvas() const { return *canvas_; }  // test seam
    GraphSurface& surface() const { return *surface_; }  // test seam
    browser::BrowserThumbnails& thumbnails() const { return *thumbnails_; }
    // Repaints and replaces what follows the model (coalesced to one pass per turn of the event loop).
    void scheduleRefresh();
    void refreshNow();
    // Places the layers of the surface (called by the surface on resize).
    void placeLayers();
    void centreLoadingPanel();
    // A drawer's resize: while dragged the panel follows the pointer at once; on release it springs by
    // `offset` (the drawn size less the snapped one) back to its snapped size.
    void followDrawerResize(bool stash);
    void settleDrawerResize(bool stash, double offset);
    // The limit button's action: opens the settings panel's limit list below it (objectName
    // "links.semanticLimitList", rows "links.semanticLimit.<n>"), or closes it when it is open.
    void showSemanticLimitList();
    void closeSemanticLimitList();
    // The menu of the canvas's empty area ("links.creationMenu"): new note, new relay, phone import,
    // optimise.
    std::unique_ptr<QMenu> buildCreationMenu();
    // What the springs and fades show now: the stash button's swell, tilt and presence (0 while the stash is
    // open), and how far the drawers and the tag panel are in (0 out, 1 in).
    double stashButtonScale() const { return stashHover_->value() * stashReceipt_->value(); }
    double stashButtonRotation() const { return stashTilt_->value(); }
    double stashButtonPresence() const { return stashPresence_->value(); }
    // The count's change as it is drawn: the number leaving, the number arriving and how far the arriving
    // one has come in (0 at the change, 1 settled; the spring passes 1 briefly).
    struct StashCountTransition {
        int from = 0;
        int to = 0;
        double progress = 1;
    };
    StashCountTransition stashCountTransition() const { return {stashCountFrom_, stashCountTo_, stashCount_->value()}; }
    double groupDrawerPresence() const { return groupPresence_->value(); }  // test seam
    double tagPanelPresence() const { return tagPresence_->value(); }  // test seam
    double findBarPresence() const { return findPresence_->value(); }  // test seam
    // The tag filter panel above the graph (objectName "links.tags.panel"), shown while it is expanded.
    QWidget* tagPanel() const;  // test seam

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class GraphSurface;
    // The items the Links filters let through, absent without a filter.
    using CanvasFilter = std::optional<std::set<std::string>>;
    void feedScene(const CanvasFilter& visible);
    // What the scene was fed last: the shell's item list revision, the placements that kept items off the
    // canvas and the ids on the canvas.
    std::uint64_t fedItemsRevision_ = 0;
    std::map<std::string, GraphItemPlacement> fedPlacements_;
    std::unordered_set<std::string> fedCanvasIDs_;
    // The groups, memberships, stash and open drawer as the scene needs them for bubbles and drops.
    void feedGroups(const CanvasFilter& visible);
    // Hands the model's newest celebration and retraction records to the scene, each once.
    void playLinkRecords();
    void feedManualPairs();
    void applyCanvasRequests();
    void updateInspectionSegments();
    void updateOverlays();
    void updateDialogs();
    void buildSettingsPanel();
    void buildZoomCluster();
    void buildStatusLayers();
    void openFindBar();
    void closeFindBar();
    void updateTagPanel();
    // The chips' frames in the canvas's view points, for dragged nodes released over a tag.
    void updateTagTargetFrames();

    AppShellState& shell_;
    const platform::Clock& clock_;
    std::unique_ptr<LinksPageModel> model_;
    std::unique_ptr<canvas::RelationshipScene> scene_;
    std::shared_ptr<LinksSceneAccess> sceneAccess_;
    std::unique_ptr<browser::BrowserThumbnails> thumbnails_;
    GraphSurface* surface_ = nullptr;
    files::TagFilterInlinePanel* tagPanel_ = nullptr;
    canvas::GraphView* canvas_ = nullptr;
    QWidget* canvasEdgeFade_ = nullptr;
    DrawerPanel* groupDrawer_ = nullptr;
    QWidget* inspection_ = nullptr;
    // The dragged nodes' pictures and lines while they touch a drawer (the scene hides their sprites then).
    QWidget* dragPreview_ = nullptr;
    // The inspection lines the scene reports for the selected drawer tile (surface points).
    std::vector<DrawerInspectionSegment> sceneInspectionSegments_;
    std::string playedCelebrationID_;
    bool fedShowManualLinks_ = true;  // the switch the scene's temporary manual pairs were last fed under
    std::string playedRetractionID_;
    DrawerPanel* stashDrawer_ = nullptr;
    StashButton* stashButton_ = nullptr;
    QWidget* undoCapsule_ = nullptr;
    QLabel* undoText_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    QWidget* receivingBadge_ = nullptr;
    QLabel* receivingText_ = nullptr;
    browser::ImportReceptionRing* receivingRing_ = nullptr;
    QLabel* receivingPercent_ = nullptr;
    QWidget* findHost_ = nullptr;
    SoftShadow* findShadow_ = nullptr;
    QPointer<RelationshipGraphFindBar> findBar_;
    std::string findBarSession_;
    // The bar is on its way out (it goes once its exit has run).
    bool findBarLeaving_ = false;
    QWidget* settingsPanel_ = nullptr;
    QWidget* settingsContent_ = nullptr;
    QAbstractButton* expandSettings_ = nullptr;
    QCheckBox* showManual_ = nullptr;
    QCheckBox* showSemantic_ = nullptr;
    QLabel* manualCount_ = nullptr;
    QLabel* semanticCount_ = nullptr;
    QPushButton* semanticLimit_ = nullptr;
    QWidget* zoomCluster_ = nullptr;
    QPushButton* resetZoom_ = nullptr;
    QAbstractButton* helpButton_ = nullptr;
    QWidget* loading_ = nullptr;
    LoadingIndicatorPanel* loadingPanel_ = nullptr;
    QPointer<QMessageBox> importDialog_;
    QPointer<QMessageBox> exclusionDialog_;
    QPointer<QMessageBox> disconnectDialog_;
    QPointer<QWidget> groupDialog_;
    QPointer<QMessageBox> quickTagDialog_;
    QPointer<QWidget> phoneImport_;
    QPointer<QWidget> semanticLimitList_;
    std::unique_ptr<SpringValue> stashHover_, stashTilt_, stashReceipt_, stashPresence_, groupPresence_,
        stashDrawerPresence_, tagPresence_, settingsPresence_, noticePresence_, findPresence_, stashResizeSettle_,
        groupResizeSettle_, stashCount_;
    int stashCountFrom_ = 0, stashCountTo_ = 0;
    // Follows the model's targets with the springs and fades above.
    void followAnimations();
    bool animationsPrimed_ = false;
    // The layer at `presence` × `restingOpacity` (the drawers rest at 0.9 as a whole, their tiles included).
    void applyPresence(QWidget* layer, double presence, double restingOpacity = 1);
    // The layer fading in or out while it grows from or shrinks to `hiddenScale` about its centre.
    void applyScaledPresence(QWidget* layer, double presence, double hiddenScale);
    bool refreshPending_ = false;
    int appliedZoomRevision_ = 0;
    int appliedRecallRevision_ = 0;
    int appliedExternalDropCancelRevision_ = 0;
};

// Registers the page as the Links page view and its top-bar actions (the optimise button).
void registerLinksPageView();

// The open panel of "导入文件…" on this page: several files, imported into the month's inbox folder.
// Nothing without a vault.
QFileDialog* presentLinksImportPanel(AppShellState& shell, const platform::Clock& clock, QWidget* parent);

}  // namespace tessaril::ui::links

#pragma once

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QImage>
#include <QStringList>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"
#include "graph/scene/SceneGeometry.hpp"
#include "platform/Clock.hpp"
#include "platform/OpenWith.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "ui/graph/KeyedActionRunner.hpp"
#include "ui/graph/NodePictureCache.hpp"
#include "ui/graph/OpenWithChoices.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"

class QMenu;
class QGraphicsPathItem;
class QGraphicsSimpleTextItem;

// The relationship graph as a QGraphicsScene: one sprite (an item tree with fixed child names) per node near
// the camera, at most 350 of them, an edge per displayed link, selection, hover, find marks, the connection
// hint while a node is dragged over another, the context menu, and the installation of layouts computed on
// a worker thread, animated by a 0.8 s reflow. The scene never changes the vault: user actions leave through
// the callbacks. Scene state is y-up (graph/); items stand at SceneCoordinates' mirrored points. Main thread.
namespace tessaril::ui::canvas {

class GraphView;

namespace names {
inline constexpr const char* hoverShadow = "hoverShadow";
inline constexpr const char* base = "base";
inline constexpr const char* thumbnail = "thumbnail";
inline constexpr const char* ring = "ring";
inline constexpr const char* importanceCrown = "importanceCrown";
inline constexpr const char* favoriteBadge = "favoriteBadge";
inline constexpr const char* favoriteMark = "favoriteMark";
inline constexpr const char* favoriteHoverOutline = "favoriteHoverOutline";
inline constexpr const char* favoriteHeartGlyph = "favoriteHeartGlyph";
inline constexpr const char* label = "label";
inline constexpr const char* filenameSelection = "filenameSelection";
inline constexpr const char* filenameFindHighlight = "filenameFindHighlight";
inline constexpr const char* findHalo = "findHalo";
inline constexpr const char* connectionHintPointer = "connectionHintPointer";
inline constexpr const char* candidateHalo = "candidateHalo";
inline constexpr const char* count = "count";
inline constexpr const char* labelSecondLine = "labelSecondLine";
inline constexpr const char* readingProgress = "readingProgress";
}  // namespace names

// The name a sprite child carries (QGraphicsItem data key 0) and the lookup by it among direct children.
QString spriteName(const QGraphicsItem* item);
QGraphicsItem* childNamed(const QGraphicsItem* parent, const char* name);
// A node label's text rectangle in its own and in Qt scene coordinates (empty for anything else).
QRectF labelFrame(const QGraphicsItem* label);
QRectF labelSceneFrame(const QGraphicsItem* label);
// The colour a node label draws its name in when it is not selected (invalid for anything else).
QColor labelColor(const QGraphicsItem* label);  // test seam

// The heart of the favourite badge and the crown outline, in y-up points.
QPainterPath favoriteHeartPath();
QPainterPath crownPath(double diameter);

// A group name in at most two lines of 72 points (11-point system font), the second ending in "…" when
// the name needs more.
QStringList groupLabelLines(const QString& name);

// What the page draws while dragged nodes touch a drawer: each node's picture at its on-screen size, and
// the lines of its links, all in Qt view points (origin top left).
struct GraphDrawerDragPreview {
    std::string itemID;
    QImage image;
    QRectF frame;
};
struct GraphDrawerDragLine {
    std::string linkID;
    QPointF from;
    QPointF to;
    QColor color;
    double width = 1;
    std::vector<double> dash;  // empty for a solid line
};

// What the page hands back after it stored new manual links (the scene pulses them once they are drawn)
// or removed links (the scene pulls the old lines back once they are gone).
struct RelationshipConnectionCelebration {
    std::string id;
    std::string centerID;
    std::vector<std::string> targetIDs;
    std::optional<graph::RelationshipDropSeparation> separation;
};
struct RelationshipLinkRetraction {
    std::string linkID;
    graph::Point center;
    graph::Point remote;
    double lineWidth = 1.5;
    ItemLink::Kind kind = ItemLink::Kind::manual;
};
// The drawn link of an item about to be trashed, pulled back from the item towards its neighbour.
struct RelationshipTrashRetractionSnapshot {
    std::string removedItemID;
    RelationshipLinkRetraction link;
};
struct RelationshipDisconnectionRetraction {
    std::string id;
    std::vector<RelationshipLinkRetraction> links;
};

// A line from the tile selected in a drawer to one of its linked nodes on the canvas (Qt view points).
struct DrawerInspectionSegment {
    std::string linkID;
    QPointF target;
    double targetRadius = 0;
    bool isManual = true;
    bool operator==(const DrawerInspectionSegment&) const = default;
};

struct GraphCamera {
    graph::Point position;
    double scale = 1;  // scene points per view point, 0.45…2.4
    bool operator==(const GraphCamera&) const = default;
};

class RelationshipScene final : public QGraphicsScene, public RelationshipFindScene {
    Q_OBJECT
public:
    using Node = graph::RelationshipMapLayout::Node;
    using PositionMap = graph::RelationshipMapLayout::PositionMap;
    using ImportanceMap = graph::RelationshipMapLayout::ImportanceMap;

    enum class DragMode { none, node, pan, positionSelection, marquee };

    struct GraphInput {
        std::vector<VaultItem> items;
        std::vector<ItemLink> links;
        ImportanceMap importance;
        PositionMap restoredPositions;
        int refreshRevision = 0;
        bool forceOptimize = false;
        graph::Point initialCamera;
        double initialScale = 1;
        // Which list of the page's items `items` is (or, with `itemChanges`, becomes): a later input may
        // then hand only what changed since.
        std::uint64_t itemsToken = 0;
        // Instead of the whole list in `items`: the new and changed items and the ids that left, over the
        // list the scene took last (only when `takesItemChanges` said so).
        struct ItemChanges {
            std::vector<VaultItem> changed;
            std::vector<std::string> removed;
        };
        std::optional<ItemChanges> itemChanges;
    };

    struct LayoutReflow {
        PositionMap starts;
        PositionMap targets;
        std::set<std::string> newIDs;
        GraphCamera cameraStart;
        GraphCamera cameraTarget;
    };

    explicit RelationshipScene(const platform::Clock& clock, QObject* parent = nullptr);
    ~RelationshipScene() override;

    // Callbacks to the page. Absent ones are skipped.
    std::function<void(const std::string& centerID, const std::vector<std::string>& ids,
                       const std::optional<graph::RelationshipDropSeparation>& separation)> connect;
    // One link to remove, whatever its kind: the page removes a manual one and asks before excluding a
    // semantic one.
    std::function<void(const ItemLink& link)> disconnect;
    // A node's manual links to `targets` (all of them when none), with the drawn lines to pull back once they
    // are gone: centred on the node, in link id order, at most 120.
    std::function<void(const std::string& nodeID, const std::optional<std::vector<std::string>>& targets,
                       const std::vector<RelationshipLinkRetraction>& retractions)> disconnectMany;
    // The selected items to move to the Trash (ascending), with their drawn links (at most 240).
    std::function<void(const std::vector<std::string>& ids,
                       const std::vector<RelationshipTrashRetractionSnapshot>& snapshots)> trash;
    std::function<void(const VaultItem& item, const std::string& newBaseName)> rename;
    std::function<void(const VaultItem& item, const std::vector<std::string>& visibleOrder)> open;
    std::function<void(const std::string& id)> favorite;
    std::function<void(const PositionMap& positions, bool report)> layoutApplied;
    std::function<void(graph::Point position, double scale)> cameraChanged;
    std::function<void(int count, int total, bool final)> viewportVisibilityChanged;
    std::function<void(const std::set<std::string>& selected)> canvasSelectionChanged;
    // The items selected in the open drawer, and clearing them: a plain press on the canvas ends the drawer
    // selection, and the node menu links the node with the drawer's selected items too.
    std::function<std::set<std::string>()> drawerSelection;
    std::function<void()> clearDrawerSelection;
    // The preview of an item: toggled (Space, the menu) or shown in place of the current one (an arrow moved
    // the selection while the preview is up); whether the preview is up now.
    std::function<void(const VaultItem& item, bool togglesWhenVisible)> quickLook;
    std::function<bool()> isQuickLookVisible;
    // Groups and drawers.
    std::function<void(const std::vector<std::string>& ids, GraphItemPlacement::Location location,
                       const std::optional<std::string>& groupID)> placeItems;
    // Node positions after a drag. When unset, `layoutApplied(positions, true)` receives them.
    std::function<void(const PositionMap& positions)> movedBatch;
    std::function<void(const std::map<std::string, graph::Point>& positions)> moveGroups;
    // One moved group; a dragged selection and an optimised layout report their groups through this, one by
    // one in id order, when `moveGroups` is unset.
    std::function<void(const std::string& groupID, graph::Point position)> moveGroup;
    std::function<void(const std::string& groupID)> openGroup;
    std::function<void()> closeGroup;
    std::function<void(const std::string& groupID)> renameGroup;
    std::function<void(const std::string& groupID)> dissolveGroup;
    std::function<void(bool contact)> drawerContactChanged;
    std::function<void(const std::vector<DrawerInspectionSegment>& segments)> inspectionSegmentsChanged;
    std::function<void(const std::vector<GraphDrawerDragPreview>& previews, bool ready,
                       const std::vector<GraphDrawerDragLine>& lines)> drawerDragPreviewChanged;
    // Node menu entries: Open With (the default and the other applications for an item's file, or the
    // chooser), the item's folder in the Files page, the file manager, Quick Look, a copy, the sharing submenu
    // and tags of the selection, a new group and the stash.
    std::function<OpenWithChoices(const VaultItem& item)> openWithOptions;
    std::function<void(const VaultItem& item)> openWithDefaultApplication;
    std::function<void(const VaultItem& item, const platform::ApplicationInfo& application)> openWith;
    std::function<void(const VaultItem& item)> chooseApplication;
    std::function<void(const VaultItem& item)> openContainingFolder;
    std::function<void(const std::vector<VaultItem>& items)> revealInFileManager;
    // The vault file of an item, when it has one on disk: what a drag out of the canvas offers other apps.
    std::function<std::optional<std::filesystem::path>(const VaultItem& item)> managedFileURL;
    std::function<void(const VaultItem& item)> duplicate;
    std::function<QMenu*(const std::vector<std::string>& ids, QWidget* parent)> shareMenu;
    std::function<void(const std::vector<std::string>& ids)> adjustTags;
    std::function<void(const std::vector<std::string>& ids)> createGroup;
    std::function<void(const std::vector<std::string>& ids)> stash;
    // The menu of a right click on empty canvas (none without the callback).
    std::function<std::unique_ptr<QMenu>()> emptyContextMenu;
    // The page's tag panel: dragged nodes released over a tag are tagged with it.
    std::function<void(const std::vector<std::string>& ids, const std::string& tagID)> tagDrop;
    std::function<void(const std::optional<std::string>& tagID)> tagTargetChanged;
    // Items dragged out of the canvas and dropped on the sidebar's Trash, with their drawn links as they were
    // when the drag left the canvas.
    using TrashDropCallback = std::function<void(const std::vector<std::string>& ids,
                                                 const std::vector<RelationshipTrashRetractionSnapshot>& snapshots)>;
    TrashDropCallback trashDrop;
    // Asked for an item whose node shows a placeholder (any kind but audio).
    std::function<void(const VaultItem& item)> ensureThumbnail;
    // Whether animations run; off when the desktop asks for reduced motion.
    bool reduceMotion = false;
    // Lay the graph out along its semantic links (the page shows only those) instead of its manual ones.
    bool useSemanticLayout = false;
    // Paused while its canvas is not the page shown: the entrance does not start. The view's render
    // watchdog unpauses it when it restarts rendering.
    void setPaused(bool paused) { paused_ = paused; }
    bool isPaused() const { return paused_; }

    // The view size in view points (set by the view); the camera's visible rectangle derives from it.
    void setViewportSize(QSizeF size);

    // Input. While the view is smaller than 400 × 300 only the newest input is kept; it is applied once the
    // view is large enough.
    void applyGraphInput(GraphInput input);
    // Whether the next input may carry only the item changes over the list with `itemsToken`: that list
    // is the one shown, with a node for every item, no layout or placement under way and the same refresh
    // revision (a new one lays everything out again).
    bool takesItemChanges(std::uint64_t itemsToken, int refreshRevision) const;
    // How many inputs carried the whole item list (and were compared item by item).
    int wholeItemListInputs() const { return wholeItemListInputs_; }  // test seam
    bool hasPendingLayout() const { return pendingLayout_.has_value(); }  // test seam
    void setVisibleItemIDs(std::optional<std::set<std::string>> ids);
    // Blocks until the running layout task has delivered its result to the event queue (tests, shutdown).
    bool hasRunningLayout() const;
    int layoutGeneration() const { return layoutGeneration_; }  // test seam

    // The layout installation: a 0.8 s reflow from the old positions, or everything at once.
    // Takes the result over: a layout of a large vault holds a record per node, and a copy doubled it.
    void applyLayout(graph::RelationshipMapLayout::Result result, const graph::RelationshipSpatialGrid& grid,
                     bool animated, bool report, bool focusFirstNode, bool optimized, graph::Point cameraPoint,
                     double cameraScale);
    void stepLayoutReflow(double t);
    void applyLayoutReflow();
    bool isReflowing() const { return reflow_.has_value(); }  // test seam

    // Culling: the sprites of the 350 render candidates nearest the camera (a current find match always among them).
    void refreshVisibleElements(bool final = true);
    // Forgets the sprites that were taken out of the scene, then draws the visible nodes again.
    void pruneDetachedNodes();
    graph::Rect visibleRect(double margin) const;
    std::vector<std::string> renderedIDs() const;  // nearest first; a test seam
    QGraphicsItem* sprite(const std::string& id) const;
    QGraphicsPathItem* edgeItem(const std::string& linkID) const;
    QGraphicsItem* makeNodeSprite(const Node& node);

    // Camera.
    const GraphCamera& camera() const { return camera_; }
    void setCamera(GraphCamera camera, bool report = true);
    // A glide under `key` replaces the one running there. With reduced motion the camera jumps instead, and
    // the jump is reported before or after the visible elements are refreshed, as the caller's command has it.
    enum class JumpReport { beforeRefresh, afterRefresh };
    void glideCamera(graph::Point to, double scale, double duration, const std::string& key,
                     JumpReport jumpReport = JumpReport::beforeRefresh);
    void zoom(double factor, QPointF viewAnchor);
    void scrollCamera(double dx, double dy);

    // Selection, hover and find.
    const std::set<std::string>& selectedIDs() const { return selectedIDs_; }
    void setSelection(std::set<std::string> ids);
    const std::optional<std::string>& hoveredID() const { return hoveredID_; }  // test seam
    const std::optional<std::string>& findCurrentID() const { return findCurrentID_; }  // test seam
    void setHoveredID(std::optional<std::string> id);
    // The springy swell of a newly hovered sprite (to 1.06 and 1.5°, then back to exactly 1 and 0°).
    void playHoverBubble(QGraphicsItem* sprite, const std::string& id);
    void applyFind(const std::string& query, const std::set<std::string>& matchingIDs,
                   const std::optional<std::string>& currentID) override;
    void focusFindMatch(const std::string& id, bool select);
    const std::optional<std::string>& selectedEdgeID() const { return selectedEdgeID_; }  // test seam

    // The tooltip under a point: the crown's, the reading position's, or the full name of a shortened node or
    // group label; the rectangle in Qt scene coordinates.
    std::optional<std::pair<QString, QRectF>> tooltipAt(graph::Point p) const;
    // The node whose heart is under the point (not where the reading bar covers it).
    std::optional<std::string> favoriteBadgeNodeAt(graph::Point p) const;
    const std::optional<std::string>& hoveredFavoriteID() const { return hoveredFavoriteID_; }  // test seam
    // Hit tests in y-up scene points.
    std::optional<std::string> nodeAt(graph::Point p) const;
    std::optional<std::string> labelAt(graph::Point p) const;
    std::optional<std::pair<ItemLink, double>> edgeHit(const ItemLink& link, graph::Point p) const;
    std::optional<ItemLink> edgeAtPoint(graph::Point p) const;
    bool favoriteBadgeContains(const Node& node, graph::Point p) const;

    // Pointer gestures (the view feeds them in scene points; `clicks` is 1 or 2).
    void pointerPressed(graph::Point p, int clicks, Qt::KeyboardModifiers modifiers);
    void pointerDragged(graph::Point p);
    void pointerReleased(graph::Point p, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void pointerMoved(graph::Point p);
    DragMode dragMode() const { return dragMode_; }
    const std::optional<std::string>& candidateCenterID() const { return candidateCenterID_; }  // test seam
    // The node that dropped files would be linked to, while they hover over it.
    void setCandidateCenter(std::optional<std::string> id);
    QGraphicsItem* connectionHint() const { return connectionHint_; }  // test seam
    QGraphicsPathItem* marquee() const { return marquee_; }  // test seam
    double connectionHintWidth() const { return connectionHintWidth_; }  // test seam

    // Menus and commands.
    // The first steps of a right click at p: an entrance or reflow under way ends. False on a favourite heart,
    // which takes the click without a menu.
    bool beginContextClick(graph::Point p);
    std::unique_ptr<QMenu> buildContextMenu(graph::Point p);
    void trashSelectedItems();
    // The menu's commands over what the last menu recorded; each does nothing without what it needs.
    void chooseContextNodeApplication();
    void duplicateContextNode();
    void adjustSelectionTags();
    void connectSelection();
    void disconnectSelectedNodes();
    void disconnectAllNodes();
    void trashSelection();
    void disconnectSelection();
    void beginRename(const std::string& id);
    // The rename field's result: the trimmed text on commit, none on cancel. Calls `rename` only for a
    // changed, non-empty base name.
    void finishRename(const std::string& id, const std::optional<QString>& text);
    // Keys; true when handled.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers, bool isRepeat);

    // Groups: bubbles at the groups' points with name and count; a rising count rolls up and bumps the bubble.
    void applyGroups(const std::vector<GraphGroup>& groups, const std::map<std::string, int>& counts);
    QGraphicsItem* groupVisual(const std::string& groupID) const;
    const std::map<std::string, graph::Point>& groupPositions() const {  // test seam
        return groupPositions_;
    }
    // The topmost group (highest z, then smaller id) whose centre lies within 48 points.
    std::optional<std::string> groupAt(graph::Point p) const;
    const std::set<std::string>& selectedGroupIDs() const { return selectedGroupIDs_; }
    void setSelectedGroupIDs(std::set<std::string> ids);
    const std::optional<std::string>& candidateGroupID() const { return candidateGroupID_; }
    void setCandidateGroup(std::optional<std::string> groupID);
    // The group that graph items dropped at `p` would join: the nearest group gaining an item, within
    // 48 + 24 × scale points.
    std::optional<std::string> dropCandidateGroup(graph::Point p, const std::vector<std::string>& ids) const;
    void updateGroupVisuals();
    // The page's drawers: the open group's drawer on the left, the stash drawer along the bottom.
    void setOpenGroupID(std::optional<std::string> groupID);
    const std::optional<std::string>& openGroupID() const { return openGroupID_; }  // test seam
    void setGroupDrawerWidth(double width);
    void setStashDrawerHeight(double height);
    void setGroupMemberships(std::map<std::string, std::string> memberships);
    void setStashedItemIDs(std::set<std::string> ids);
    std::optional<std::string> groupMembershipOf(const std::string& itemID) const;
    // The links that anchor groups near the nodes their members link to, when a forced layout re-places the
    // groups (the displayed links when never set). Moved groups are reported through `moveGroups`.
    void setGroupAnchorLinks(std::vector<ItemLink> links) { groupAnchorLinks_ = std::move(links); }
    // The tile selected in the open drawer and its links: lines to the linked nodes on the canvas follow the
    // camera (reported on change). A tile not in the open drawer counts as none.
    void setDrawerSelection(std::optional<std::string> itemID, std::vector<ItemLink> links);
    // Where the page starts those lines (the selected tile's centre, Qt view points): new items are placed
    // off the lines while it is set.
    void setDrawerInspectionSource(std::optional<QPointF> source) { drawerInspectionSource_ = source; }
    // Test seams: the drawer state the scene was given.
    const std::optional<std::string>& drawerSelectedItemID() const { return drawerSelectedItemID_; }
    const std::vector<ItemLink>& drawerInspectionLinks() const { return drawerInspectionLinks_; }
    const std::optional<QPointF>& drawerInspectionSource() const { return drawerInspectionSource_; }
    double groupDrawerWidth() const { return groupDrawerWidth_; }
    double stashDrawerHeight() const { return stashDrawerHeight_; }

    // Page services: hover and selection cleared; links made but not stored yet drawn dashed; the stored
    // manual pairs, which the node menu counts neighbours and links from.
    // Ends hovering: the tooltip shown for the canvas, the favourite marker's swell and the hovered element.
    void clearHover();
    // Redraws sprites, links and bubbles in the colours of a new appearance; nothing when it is the same.
    // Node discs and names take the appearance's node colours (white and near black in light, grey 45 and
    // grey 222 in dark).
    void applyAppearance(ThemeAppearance appearance);
    const QColor& backgroundColor() const { return backgroundColor_; }
    void clearSelection();
    void setTemporaryManualLinkPairs(graph::LinkPairSet pairs);
    const graph::LinkPairSet& temporaryManualLinkPairs() const { return temporaryManualLinkPairs_; }  // test seam
    void setExistingManualPairs(graph::LinkPairSet pairs);
    // The tags of the page's tag panel, in Qt view points (the panel lies above the view).
    void setTagTargetFrames(std::map<std::string, QRectF> frames) { tagTargetFrames_ = std::move(frames); }
    bool isOverTagPanel() const { return isOverTagPanel_; }  // test seam
    // Files dropped from outside: the page's imports are placed around this point.
    void setPendingExternalDropPoint(std::optional<graph::Point> p) { pendingExternalDropPoint_ = p; }
    const std::optional<graph::Point>& pendingExternalDropPoint() const {  // test seam
        return pendingExternalDropPoint_;
    }
    // The open drawer in Qt view points (empty when none is open).
    QRectF drawerRect() const;
    bool drawerContact() const { return drawerContact_; }  // test seam
    bool drawerDropReady() const { return drawerDropReady_; }  // test seam
    // Node pictures: the cached graph thumbnail when current, else the type icon while the file is read.
    void setThumbnailLayout(thumbnails::ThumbnailCacheLayout layout);
    QPixmap nodePicture(const VaultItem& item);
    bool hasNodeThumbnail(const std::string& id) const;  // test seam
    const NodePictureCache& nodePictures() const { return textures_; }  // test seam
    bool isLoadingThumbnail() const { return !textureLoading_.empty(); }  // test seam
    // Importance changes resize the drawn nodes in place (a 0.52 s spring); crowns arrive and retire.
    void applyImportance(const ImportanceMap& importance);
    void updateCrowns();
    QGraphicsItem* makeImportanceCrown(const Node& node);
    // Reading progress of documents, drawn as a bar under the heart.
    void setReadingProgress(std::map<std::string, DocumentReadingProgress> progress);
    // Played once the drawn links agree: a pulse for new links (after the dropped node slid clear of its
    // partner), lines pulled back for removed ones. A newer record replaces a waiting one.
    void celebrate(RelationshipConnectionCelebration celebration);
    void retract(RelationshipDisconnectionRetraction retraction);
    bool hasPendingCelebration() const { return pendingCelebration_.has_value(); }  // test seam
    bool hasPendingRetraction() const { return pendingRetraction_.has_value(); }  // test seam
    // The geometry of drawn links, taken before the page removes them.
    std::optional<RelationshipLinkRetraction> retractionSnapshot(const std::string& linkID) const;
    // One per drawn link of the node, of either kind (only those to `targets` when given), at most 120.
    std::vector<RelationshipLinkRetraction> linkRetractions(const std::string& nodeID,
                                                            const std::optional<std::set<std::string>>& targets) const;
    // The drawn links of items about to be trashed (ids ascending), at most 240.
    std::vector<RelationshipTrashRetractionSnapshot> trashSnapshots(const std::set<std::string>& ids) const;
    // The first layout fades in over 0.3 s from the first painted frame; any input ends the fade.
    double sceneOpacity() const { return sceneOpacity_; }
    void startEntranceIfPending();
    // Leaving the page: the opening fade ends at once, so coming back shows the graph as it is.
    void finishEntrance() { endEntrance(); }
    // The pointer left the view on the left while nodes were dragged: the nodes go back to their starts and
    // the gesture ends; the result names the dragged ids (plain id order) and up to three 48-point pictures,
    // the pressed item's first. Nothing when no node drag is running.
    // A drag leaving the canvas: the items, their pictures, and what a drop on the trash needs, taken as the
    // drag starts (the links drawn with the items back at their starts, and the trash callback of that moment).
    struct DragOut {
        std::vector<std::string> ids;
        std::vector<QImage> previews;
        std::vector<RelationshipTrashRetractionSnapshot> snapshots;
        TrashDropCallback trashDrop;
        // The pressed item's file, when it has one: the drag may then leave the app with a copy of it.
        std::optional<std::filesystem::path> fileURL;
        // What a drop on the trash does: the kept callback with the ids and snapshots (nothing without one).
        std::function<void()> trashCommit() const {
            return [trashDrop = trashDrop, ids = ids, snapshots = snapshots] {
                if (trashDrop) trashDrop(ids, snapshots);
            };
        }
    };
    std::optional<DragOut> beginDragOut();
    // Camera commands of the page and the keyboard.
    void resetZoom();
    void zoomBy(double factor);
    void recall();
    void moveSelection(graph::ArrowDirection arrow, bool showQuickLook);
    // Where new items may go: the view at that camera, with the groups, the stash button, the open drawer,
    // the drawn labels' widths and label measuring in the interface font.
    graph::RelationshipMapLayout::RelationshipCanvasPlacement makeCanvasPlacement(graph::Point cameraPoint,
                                                                                double cameraScale) const;
    // A scene point as a Qt view point under the current camera.
    QPointF viewPointOf(graph::Point p) const;

    const graph::RelationshipMapLayout::Result& graph() const { return graph_; }
    const graph::RelationshipSpatialGrid& grid() const { return grid_; }  // test seam
    const std::vector<ItemLink>& displayedLinks() const { return lastLinks_; }
    KeyedActionRunner& actions() { return actions_; }

signals:
    void cameraMoved();
    void backgroundChanged();
    // Asks the view to open the rename field over the label rectangle (Qt scene coordinates).
    // Asks the view to commit an open rename field now, before another rename starts.
    void openRenameCommitRequested();
    void renameRequested(QString itemID, QString baseName, QString extension, QRectF labelSceneRect);

private:
    struct Edge;
    // Takes the input's items over into the layout's request.
    void startLayout(GraphInput input, bool resetPositions, bool autoOptimize, bool forceOptimize);
    // The links new nodes keep off: the manual ones among the group anchor links, then the given ones.
    std::vector<ItemLink> layoutLinks(const std::vector<ItemLink>& links) const;
    // How a finished layout task's result is installed, and when the task started.
    struct LayoutInstall {
        bool animated = false;
        bool focusFirstNode = false;
        bool optimized = false;
        GraphCamera camera;
        platform::Clock::SteadyTime started;
    };
    // The camera a layout is installed under: fitted to the visible nodes for a forced, optimised layout,
    // else the requested one, centred on the first node in layout order when that is asked for.
    GraphCamera plannedCamera(const graph::RelationshipMapLayout::Result& result, const LayoutInstall& install) const;
    // The first layout reads the cached pictures of the nodes its first frame shows before any sprite exists.
    void prepareInitialThumbnails(graph::RelationshipMapLayout::Result result, graph::RelationshipSpatialGrid grid,
                                  int generation, LayoutInstall install);
    void installLayout(graph::RelationshipMapLayout::Result result, const graph::RelationshipSpatialGrid& grid,
                       const LayoutInstall& install, bool initial);
    void removeSprite(const std::string& id);
    void rebuildEdges();
    // Lays the edge along its segment (hidden without one), then styles it.
    void updateEdgePath(QGraphicsPathItem* edge, const ItemLink& link);
    // Visibility, colour and width from the drag, the selection and the hover.
    void applyEdgeStyle(QGraphicsPathItem* edge, const ItemLink& link);
    // The ids of the links drawn at the item, in their order; empty for an item without links.
    std::vector<std::string> incidentLinkIDs(const std::string& id) const;
    // The drawn segment of a link between its nodes' centres (a manual and a semantic link of one pair lie
    // side by side); none when an end has no node.
    std::optional<std::pair<graph::Point, graph::Point>> edgeSegment(const ItemLink& link) const;
    void restyleNode(const std::string& id);
    void styleNodeMarks(QGraphicsItem* root, const Node& node);
    void updateNodeLabel(QGraphicsItem* sprite, const std::string& id);
    // A changed item takes its place in its drawn node: bar, label, picture and heart, as far as they changed
    // (a changed input, and a new layout that keeps the node's size).
    void updateDrawnItem(const std::string& id, const VaultItem& before);
    void updateFindHighlights(QGraphicsItem* sprite, const std::string& id);
    void updateNodeHighlights();
    void updateConnectionHint();
    void updateEdgesOf(const std::string& id);
    void publishSelectionChange(const std::set<std::string>& previous);
    void moveNode(const std::string& id, graph::Point to);
    bool isVisible(const std::string& id) const;
    // The ids of the graph's order that have a node and pass the visibility filter (the order keeps removed ids).
    std::vector<std::string> visibleNodeOrder() const;
    void finishEntranceAndReflow();
    std::vector<std::string> manualNeighbours(const std::string& id) const;
    void beginPositionSelectionDrag(std::optional<std::string> groupID);
    void dragMarquee(graph::Point p);
    bool trackTagPanel(graph::Point p);
    void setTagDragTarget(std::optional<std::string> tagID);
    void publishDrawerInspection();
    void updateFavoriteHover(std::optional<std::string> id);
    std::optional<QRectF> readingBarRect(const Node& node) const;
    void placeGroupsAfterLayout(const graph::RelationshipMapLayout::Result& result);
    std::optional<std::string> currentConnectionTarget() const;
    // The pairs that count as already connected when nodes are dropped on one another: the stored manual
    // links once the page has handed them over, else the links drawn.
    const graph::LinkPairSet& connectionPairs() const { return existingManualPairs_ ? *existingManualPairs_ : linkedPairs_; }
    void clearSelectedEdge();
    void dragPositionSelection(graph::Point p);
    void releasePositionSelection(graph::Point p);
    void releaseNodeDrag(graph::Point p);
    void reportMoved(const PositionMap& positions);
    void trackDrawerDrag();
    void updateDrawerDropPreview();
    void setDrawerContact(bool contact);
    bool isWithinReachOfDraggedNode(graph::Point q) const;
    bool isNodeVisibleOutsideDrawer(const std::string& id) const;
    bool isEdgeHiddenByDrag(const ItemLink& link) const;
    void rollGroupCount(QGraphicsItem* bubble, int previous, int next);
    std::unique_ptr<QMenu> buildGroupMenu(const std::string& groupID);
    void loadNodeThumbnail(const VaultItem& item, const QString& key);
    void drawReadingProgress(QGraphicsItem* root, const Node& node);
    void runPendingCelebration();
    void runPendingRetraction();
    void playConnectionPulse(const RelationshipConnectionCelebration& celebration);
    void endEntrance();
    void setSceneOpacity(double opacity);
    void thumbnailChanged(const std::string& id);
    void storeNodePicture(const std::string& id, QString key, QPixmap picture);

    const platform::Clock& clock_;
    KeyedActionRunner actions_;
    bool paused_ = false;
    QSizeF viewportSize_{900, 650};
    GraphCamera camera_;
    graph::RelationshipMapLayout::Result graph_;
    graph::RelationshipSpatialGrid grid_{240};
    std::map<std::string, QGraphicsItem*> renderedNodes_;
    std::vector<std::string> renderedOrder_;
    std::map<std::string, QGraphicsPathItem*> renderedEdges_;
    std::unordered_map<std::string, std::vector<std::string>> incidentEdges_;
    // Link id → its place in `lastLinks_`, for the links `rebuildEdges` drew between two nodes.
    std::unordered_map<std::string, std::size_t> edgeIndex_;
    graph::LinkPairSet linkedPairs_;
    graph::LinkPairSet semanticPairs_;
    std::vector<ItemLink> lastLinks_;
    // What the scene keeps of the items it took last: each record's digest by id, their count, and a digest of
    // the whole list in order (none once changes patched it). The records themselves live in the nodes; a copy
    // of the list beside them held ~50 MB more at 100,000 items.
    static std::uint64_t itemListDigest(const std::vector<VaultItem>& items);
    std::unordered_map<std::string, std::uint64_t> lastItemDigests_;
    std::size_t lastItemCount_ = 0;
    std::optional<std::uint64_t> lastItemListDigest_ = itemListDigest({});
    // Which page list the items taken last are.
    std::optional<std::uint64_t> lastItemsToken_;
    int wholeItemListInputs_ = 0;
    void rememberItems(const std::vector<VaultItem>& items, std::uint64_t listDigest);
    void applyItemChanges(GraphInput input);
    // The incremental update, in this order: drops the nodes of `removed`, takes the changed `candidates`
    // into their nodes, resizes the nodes whose importance changed, places the new ones (exactly at their
    // `restored` position when they have one, else in the view), rebuilds the edges when the links or the
    // set of nodes changed, and moves the crowns when the importance changed.
    void updateNodes(const std::vector<std::string>& removed, const std::vector<const VaultItem*>& candidates,
                     const ImportanceMap& importance, const PositionMap& restored, bool linksChanged,
                     bool importanceChanged);
    ImportanceMap lastImportance_;
    int lastRefreshRevision_ = -1;
    std::unordered_set<std::string> crownedIDs_;
    std::optional<std::set<std::string>> visibleItemIDs_;
    std::set<std::string> selectedIDs_;
    std::optional<std::string> hoveredID_;
    std::optional<std::string> selectedEdgeID_;
    std::string findQuery_;
    std::set<std::string> findMatchingIDs_;
    std::optional<std::string> findCurrentID_;
    std::optional<LayoutReflow> reflow_;
    std::optional<GraphInput> pendingLayout_;
    std::optional<std::pair<PositionMap, bool>> pendingLayoutCompletion_;
    int layoutGeneration_ = 0;
    std::jthread layoutTask_;
    std::vector<std::jthread> retiredTasks_;
    // Gestures.
    DragMode dragMode_ = DragMode::none;
    std::optional<std::string> pressedID_;
    std::unordered_map<std::string, graph::Point> draggedNodeStarts_;
    graph::Point mouseDownPoint_;
    graph::Point lastMousePoint_;
    std::optional<std::string> candidateCenterID_;
    QGraphicsItem* connectionHint_ = nullptr;
    std::optional<std::string> connectionHintTargetID_;
    double connectionHintWidth_ = 174;
    std::optional<std::string> contextNodeID_;
    std::vector<std::string> contextMissingTargetIDs_;
    std::vector<std::string> contextLinkedTargetIDs_;
    std::optional<std::string> contextEdgeID_;
    std::vector<std::string> contextTagItemIDs_;
    // Runs `action` with the item of the recorded node while that node is still in the graph.
    void performContextNodeItemAction(const std::function<void(const VaultItem&)>& action);
    bool renaming_ = false;
    std::map<std::string, DocumentReadingProgress> readingProgress_;
    std::optional<RelationshipConnectionCelebration> pendingCelebration_;
    std::optional<RelationshipDisconnectionRetraction> pendingRetraction_;
    std::map<std::string, std::vector<QGraphicsItem*>> pulseItems_;
    bool initialEntrancePending_ = false;
    double sceneOpacity_ = 1;
    // Node thumbnails by item id, with the key they were made for.
    thumbnails::ThumbnailCacheLayout thumbnailLayout_ = thumbnails::ThumbnailCacheLayout::standard();
    // No count or size limit: pictures outlive culling, so a node that comes back is drawn without reloading.
    NodePictureCache textures_{NodePictureCache::unbounded};
    // The thumbnail key each item's placeholder stands in for (its thumbnail was asked for under that key).
    std::unordered_map<std::string, QString> placeholderKeys_;
    std::set<QString> textureLoading_;
    // Groups and drawers.
    std::optional<std::vector<GraphGroup>> lastGroupInput_;
    std::map<std::string, int> lastGroupInputCounts_;
    std::map<std::string, GraphGroup> currentGroups_;
    std::map<std::string, QGraphicsItem*> groupVisuals_;
    std::map<std::string, graph::Point> groupPositions_;
    std::map<std::string, int> lastGroupCounts_;
    std::set<std::string> selectedGroupIDs_;
    std::optional<std::string> candidateGroupID_;
    std::optional<std::string> openGroupID_;
    double groupDrawerWidth_ = 0;
    double stashDrawerHeight_ = 0;
    std::map<std::string, std::string> groupMemberships_;
    std::set<std::string> stashedItemIDs_;
    bool drawerContact_ = false;
    bool drawerDropReady_ = false;
    std::map<std::string, graph::Point> draggedGroupStarts_;
    std::optional<std::string> pressedGroupID_;
    bool positionSelectionDidDrag_ = false;
    QGraphicsPathItem* marquee_ = nullptr;
    std::map<std::string, QRectF> tagTargetFrames_;
    bool isOverTagPanel_ = false;
    std::optional<std::string> tagDragTargetID_;
    std::optional<graph::Point> pendingExternalDropPoint_;
    std::optional<std::vector<ItemLink>> groupAnchorLinks_;
    std::optional<ThemeAppearance> appearance_;
    QColor backgroundColor_{Qt::white};
    QColor nodeBaseColor_{Qt::white};
    QColor nodeLabelColor_ = palette::primaryText(ThemeAppearance::light);
    std::optional<std::string> hoveredFavoriteID_;
    std::optional<std::string> drawerSelectedItemID_;
    std::vector<ItemLink> drawerInspectionLinks_;
    std::vector<DrawerInspectionSegment> publishedInspectionSegments_;
    std::optional<QPointF> drawerInspectionSource_;
    // From the start of a first layout until its result is installed: inputs lay out anew meanwhile.
    bool preparingInitialTextures_ = false;
    graph::LinkPairSet temporaryManualLinkPairs_;
    std::optional<graph::LinkPairSet> existingManualPairs_;
    std::unordered_map<std::string, std::set<std::string>> existingManualNeighbors_;
};

}  // namespace tessaril::ui::canvas

#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/layout/Geometry.hpp"
#include "graph/scene/DisplayedLinksCache.hpp"
#include "graph/scene/SceneGeometry.hpp"
#include "platform/Clock.hpp"
#include "ui/graph/KeyedActionRunner.hpp"
#include "ui/browser/OpenWithCache.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// The state of the Links page and its operations, without widgets: link settings and the displayed links,
// the two drawers (a group's and the stash) with their sizes, selection, keyboard moves, marquee and
// renames, the link animations handed to the scene, the confirmations (import and connect, exclusion,
// disconnection), the group-name and quick-tag alerts, drops from the graph and from outside, zoom and
// recall requests, and the focus requests of the find bar. Every value the page keeps between paints lives
// here; LinksPageView draws it and forwards input. Timed steps (2 s, 70 ms, 0.16 s, 0.14 s, 0.18 s) run on
// an injectable clock. Main thread only.
namespace tessaril::ui::links {

// The drawn geometry of one link (page's scene points, y up), kept to animate its retraction.
struct LinkRetraction {
    std::string linkID;
    graph::Point center;
    graph::Point remote;
    double lineWidth = 1;
    ItemLink::Kind kind = ItemLink::Kind::manual;
    bool operator==(const LinkRetraction&) const = default;
};

// The geometry of one link of an item about to be trashed.
struct TrashRetractionSnapshot {
    std::string removedItemID;
    LinkRetraction link;
};

struct ConnectionCelebration {
    std::string id;
    std::string centerID;
    std::vector<std::string> targetIDs;
    std::optional<graph::RelationshipDropSeparation> separation;
    bool operator==(const ConnectionCelebration&) const = default;
};

struct DisconnectionRetraction {
    std::string id;
    std::vector<LinkRetraction> links;
    bool operator==(const DisconnectionRetraction&) const = default;
};

// A link segment from the inspected drawer tile to a node on the canvas (page points, y down).
struct DrawerInspectionSegment {
    std::string linkID;
    QPointF target;
    double targetRadius = 0;
    bool isManual = true;
    bool operator==(const DrawerInspectionSegment&) const = default;
};

// What the page asks of the drawn scene. The view installs one while a scene exists.
class LinksSceneAccess {
public:
    virtual ~LinksSceneAccess() = default;
    virtual std::optional<LinkRetraction> retractionSnapshot(const std::string& linkID) = 0;
    virtual void clearSelection() = 0;
    virtual void clearHover() = 0;
    virtual void focusItem(const std::string& id, bool fromFind) = 0;
};

struct BulkDisconnection {
    std::string itemID;
    std::optional<std::vector<std::string>> otherIDs;  // none: every manual link of the item
    std::vector<LinkRetraction> retractions;
};

struct ExternalImportProposal {
    std::vector<std::filesystem::path> urls;
    std::vector<std::string> failures;
    std::filesystem::path staging;
    std::string targetID;
};

struct GroupDraft {
    std::vector<std::string> ids;
    graph::Point point;
};

struct PendingQuickTagDrop {
    std::string tagID;
    std::string tagName;
    std::vector<std::string> itemIDs;
};

struct DrawerKeyboardRevealRequest {
    std::string token;
    std::string id;
};

// Frames of drawer tiles by item id: `item` (the thumbnail disc in page coordinates), `tile` and
// `thumbnail` (in the drawer body's coordinates). Writing them repaints nothing.
struct GraphDrawerFrameStore {
    std::map<std::string, QRectF> item;
    std::map<std::string, QRectF> tile;
    std::map<std::string, QRectF> thumbnail;
    void removeAll() {
        item.clear();
        tile.clear();
        thumbnail.clear();
    }
};

enum class MoveDirection { up, down, left, right };

// One entry of a drawer tile's context menu. Submenus carry their entries; a divider has no title.
struct DrawerMenuEntry {
    enum class Kind { action, submenu, divider, disabled };
    Kind kind = Kind::action;
    std::string title;
    std::string id;  // stable name for tests and objectNames
    std::function<void()> action;
    std::vector<DrawerMenuEntry> entries;
};

class LinksPageModel final : public QObject {
    Q_OBJECT
public:
    // The per-item limits the settings panel offers.
    static const std::vector<int>& semanticLimitOptions();

    LinksPageModel(AppShellState& shell, const platform::Clock& clock, QObject* parent = nullptr);
    ~LinksPageModel() override;
    AppShellState& shell() const { return shell_; }
    ui::canvas::KeyedActionRunner& actions() { return actions_; }
    // The drawn scene, when the view has one (held, not owned).
    LinksSceneAccess* scene = nullptr;
    // Whether animations are skipped (the desktop's reduced-motion setting).
    bool reduceMotion = false;

    // MARK: activity
    bool isActive() const { return isActive_; }
    void setActive(bool active);

    // MARK: link settings (stored in the settings store)
    int semanticMaximumPerNode() const { return semanticMaximumPerNode_; }
    int effectiveSemanticMaximum() const { return std::max(semanticMaximumPerNode_, 1); }
    bool showManualLinks() const { return showManualLinks_; }
    bool showSemanticLinks() const { return showSemanticLinks_; }
    void setSemanticMaximumPerNode(int value);
    void setShowManualLinks(bool value);
    void setShowSemanticLinks(bool value);
    std::string semanticLimitLabel() const;
    // The links the canvas draws for `visibleIDs` (none: no restriction), through the one-entry cache.
    const std::vector<ItemLink>& displayedLinks(const std::optional<std::set<std::string>>& visibleIDs);
    // The counts of the settings panel: every link the Links filters leave, whatever the switches say.
    std::pair<int, int> filteredLinkCounts() const;
    bool isLinkPanelExpanded = false;
    bool isSemanticLimitPresented = false;
    // The limit list's row under the pointer; none when the pointer is on no row.
    std::optional<int> hoveredSemanticLimitOption;

    // MARK: zoom, recall, viewport reports
    int zoomRevision() const { return zoomRevision_; }
    double zoomFactor() const { return zoomFactor_; }
    bool isOriginalZoom() const { return isOriginalZoom_; }
    int recallRevision() const { return recallRevision_; }
    const std::optional<int>& offscreenGraphFileCount() const { return offscreenCount_; }
    void requestZoom(double factor);
    void recall();
    void cameraChanged(double x, double y, double scale);
    // The page came on screen: the zoom state follows the saved camera scale.
    void appeared();
    void viewportVisibilityChanged(int inside, int outside, bool settled);
    static bool isOriginalScale(double scale) { return std::abs(scale - 1) < 0.0001; }
    // How long the notice takes to leave on an ease-out, when it does not leave on its spring: 0.04 s after a
    // recall, 0.08 s while the last visibility report was not settled.
    std::optional<double> offscreenNoticeLeaveSeconds() const { return offscreenLeaveSeconds_; }

    // MARK: geometry
    QSizeF graphViewportSize;
    QRectF graphCanvasFrame;
    double viewportWidth() const;
    double viewportHeight() const;
    // The open drawer in page points with the origin at the canvas's top left (y down), and the same
    // rectangle in the scene's view points (y up from the bottom edge).
    QRectF openDrawerRect() const;
    QRectF openDrawerSceneRect() const;  // test seam

    // MARK: drawer contents and sizes
    std::vector<VaultItem> canvasItems() const;
    std::vector<VaultItem> stashItems() const;
    std::vector<VaultItem> itemsInGroup(const std::string& groupID) const;
    std::map<std::string, int> groupItemCounts() const;
    double drawerCellSize(const std::vector<VaultItem>& items) const;
    double nodeDiameter(const std::string& itemID) const;
    double groupDrawerWidth() const;
    double stashDrawerHeight() const;
    static int gridColumnCount(double width, double cell, double padding);
    const std::optional<std::string>& openGroupID() const { return openGroupID_; }
    bool stashIsOpen() const { return stashIsOpen_; }
    int groupColumns() const { return groupColumns_; }  // test seam
    int stashRows() const { return stashRows_; }  // test seam
    double groupCellSize() const { return groupCellSize_; }
    double stashCellSize() const { return stashCellSize_; }
    double groupResizeTranslation = 0;
    double stashResizeTranslation = 0;
    void openGroupDrawer(const std::string& groupID);
    void openStashDrawer();
    void closeDrawers();
    void deleteGroup(const std::string& groupID);
    // The end of a resize drag: `translation` is the drag's distance (up is positive for the stash).
    void endStashResize(double translation);
    void endGroupResize(double translation);

    // MARK: drawer selection
    const std::set<std::string>& selectedDrawerItemIDs() const { return selectedIDs_; }
    const std::optional<std::string>& selectedDrawerItemID() const { return selectedID_; }
    const std::optional<QRectF>& selectedDrawerFrame() const { return selectedFrame_; }  // test seam
    const std::optional<std::string>& focusedDrawerItemID() const { return focusedID_; }  // test seam
    const std::optional<DrawerKeyboardRevealRequest>& drawerKeyboardRevealRequest() const {
        return revealRequest_;
    }
    const std::optional<std::string>& inspectionDrawerItemID() const { return inspectionID_; }
    GraphDrawerFrameStore drawerFrameStore;
    // A tile's disc as measured in page coordinates: kept in the frame store, and the primary selection's
    // frame follows its own tile (a plain write, nothing is republished).
    void recordDrawerItemFrame(const std::string& id, const QRectF& frame);
    void resetDrawerSelection();
    void selectDrawerItem(const std::string& id, bool toggle, bool focus);
    void restartDrawerInspection(const std::optional<std::string>& id, bool clearCanvasSelection);
    void moveDrawerSelection(MoveDirection direction, const std::vector<VaultItem>& items, int columns);
    static std::optional<std::string> drawerGridNeighbor(const std::vector<std::string>& ids,
                                                         const std::set<std::string>& selected,
                                                         MoveDirection direction, int columns);
    // The segments the canvas reports for the inspected item (page points).
    std::vector<DrawerInspectionSegment> drawerInspectionSegments;
    // The links drawn from the inspected drawer item: its links of the kinds shown.
    std::vector<ItemLink> drawerInspectionLinks() const;
    std::set<std::string> canvasSelectedItemIDs;
    void setCanvasSelection(const std::set<std::string>& ids);

    // Renames.
    const std::optional<std::string>& renamingDrawerItemID() const { return renamingID_; }
    std::string drawerRenameDraft;
    void beginDrawerRename(const VaultItem& item);
    void commitDrawerRename();
    void cancelDrawerRename();

    // Marquee (drawer body coordinates); `additive` while Ctrl is held.
    const std::optional<QRectF>& marqueeRect() const { return marqueeRect_; }
    bool isMarqueeDragging() const { return isMarqueeDragging_; }
    void updateDrawerMarquee(QPointF start, QPointF current, bool additive,
                             const std::set<std::string>& shownIDs);
    void endDrawerMarquee(const std::vector<VaultItem>& drawerItems);

    // MARK: drops of graph items
    // The ids of the graph drag under way (set when a drag of graph items starts in the app).
    std::vector<std::string> currentGraphDragItemIDs;
    // The graph drag the drop targets answer: a drawer tile's (above) or else one dragged out of the canvas.
    const std::vector<std::string>& activeGraphDragItemIDs() const;
    // Whether `id` may move into the group (or the stash when none).
    bool canMoveIntoCollection(const std::string& id, const std::optional<std::string>& groupID) const;
    bool isGraphDragIncoming(const std::optional<std::string>& groupID) const;
    // A graph-items text dropped on a drawer (or the stash button when `groupID` is none); false when
    // refused.
    bool receiveDrawerDrop(const std::string& text, const std::optional<std::string>& groupID);
    // A graph-items text dropped on a tile: the items are placed at the tile's item.
    bool receiveTileDrop(const std::string& text, const std::string& tileItemID);
    bool stashDropTargeted = false;
    bool groupDrawerDropTargeted = false;
    // A node dragged on the canvas touches the open drawer's edge.
    bool groupDrawerEdgeContact = false;
    // The count the stash button shows while it rolls towards the real count.
    int stashDisplayedCount() const;
    double stashReceiptScale() const { return stashReceiptScale_; }
    // The wiggle while the pointer or an accepted drag is over the button: 1.06 and −1.5°, back after 0.14 s.
    void setStashHovered(bool hovered);
    double stashHoverScale() const { return stashHoverScale_; }
    double stashHoverRotation() const { return stashHoverRotation_; }
    // The last hover change ended the hover: the wiggle eases back rather than springing.
    bool stashHoverEasesBack() const { return stashHoverEasesBack_; }

    // MARK: link operations and animations
    const std::optional<ConnectionCelebration>& connectionCelebration() const { return celebration_; }
    const std::optional<DisconnectionRetraction>& disconnectionRetraction() const { return retraction_; }
    void connectItems(const std::string& centerID, const std::vector<std::string>& targetIDs,
                      const std::optional<graph::RelationshipDropSeparation>& separation);
    void celebrateConnection(const std::string& centerID, const std::vector<std::string>& targetIDs,
                             const std::optional<graph::RelationshipDropSeparation>& separation);
    void disconnectManualLink(const std::string& linkID);
    void moveItemsToTrash(const std::vector<std::string>& ids,
                          const std::vector<TrashRetractionSnapshot>& snapshots);
    void retractLinks(const std::vector<std::string>& removedItemIDs);
    // The canvas asks to remove a link: manual ones go at once, semantic ones are proposed for exclusion.
    void disconnect(const ItemLink& link);
    void proposeBulkDisconnection(const std::string& itemID,
                                  const std::optional<std::vector<std::string>>& others,
                                  std::vector<LinkRetraction> retractions = {});
    void proposeGroup(const std::vector<std::string>& ids, graph::Point point);
    void placeItems(const std::vector<std::string>& ids, std::optional<GraphItemPlacement::Location> location,
                    const std::optional<std::string>& groupID);
    void restoreItems(const std::vector<std::string>& ids, graph::Point point,
                      const std::optional<std::string>& groupID);

    // MARK: confirmations
    const std::optional<ItemLink>& proposedSemanticExclusion() const { return proposedExclusion_; }
    const std::optional<BulkDisconnection>& proposedBulkDisconnection() const {
        return proposedDisconnection_;
    }
    const std::optional<ExternalImportProposal>& proposedExternalImport() const { return proposedImport_; }
    std::string semanticExclusionMessage() const;
    std::string bulkDisconnectionTitle() const;
    std::string bulkDisconnectionMessage() const;
    std::string externalImportMessage() const;
    void confirmSemanticExclusion();
    void cancelSemanticExclusion();   // the cancel button: proposal and snapshot
    void dismissSemanticExclusion();  // any other dismissal: the proposal only
    void confirmBulkDisconnection();
    void cancelBulkDisconnection();
    void confirmExternalImport();
    void cancelExternalImport();

    // MARK: drops from outside
    int externalDropCancelRevision() const { return externalDropCancelRevision_; }
    bool isReceivingGraphDrop() const { return isReceiving_; }
    bool isImportingGraphDrop() const { return isImporting_; }
    bool canAcceptExternalDrop() const { return !proposedImport_ && !isReceiving_ && !isImporting_; }
    // Local files as they are, or image data without a file (written into a private staging folder); the
    // node under the drop, if any. False when refused.
    bool externalDrop(const std::vector<std::filesystem::path>& files, const std::optional<QImage>& image,
                      const std::optional<std::string>& targetID);
    void importStagedFiles(const std::vector<std::filesystem::path>& urls,
                           const std::vector<std::string>& failures, const std::filesystem::path& staging,
                           const std::optional<std::string>& targetID);
    // Files chosen in the import panel of this page: imported into the month's inbox folder of `date`, with
    // reception progress; without a vault only the status says so.
    static void importChosenFiles(AppShellState& shell, const std::vector<std::filesystem::path>& urls,
                                  platform::Clock::WallTime date);
    // Where staging folders are made (the temporary folder unless a test says otherwise).
    std::filesystem::path stagingParent;

    // MARK: group name and quick tag alerts
    const std::optional<GroupDraft>& groupDraft() const { return groupDraft_; }  // test seam
    const std::optional<std::string>& renamingGroupID() const { return renamingGroupID_; }  // test seam
    std::string groupName;
    bool isGroupAlertShown() const { return groupDraft_ || renamingGroupID_; }
    std::string groupAlertTitle() const;
    void beginGroupRename(const std::string& groupID, const std::string& fallbackName);
    void saveGroupName();
    void cancelGroupName();
    const std::optional<PendingQuickTagDrop>& pendingQuickTagDrop() const { return pendingQuickTag_; }
    const std::optional<std::string>& dropTargetTagID() const { return dropTargetTagID_; }
    const std::optional<std::string>& flashingTagID() const { return flashingTagID_; }
    std::string quickTagTitle() const;
    void tagTargetChanged(const std::optional<std::string>& tagID);
    void tagDrop(const std::vector<std::string>& ids, const std::string& tagID);
    void confirmQuickTag();
    void cancelQuickTag();
    // Whether the tag chips above the graph take drops (the tag panel is open).
    bool isTagPanelExpanded = false;

    // MARK: find and focus
    // Shared by the find bar, the drawer tiles' names and the scene; made once per page.
    RelationshipGraphFindBridge findBridge;
    bool isFindPresented() const { return isFindPresented_; }
    const std::string& findSessionID() const { return findSessionID_; }
    void closeFind();
    void focusGraphItem(const std::string& id, bool fromFind);
    void consumeGraphFocusRequest();
    // The find bar's width on a surface `width` wide.
    static double findBarWidth(double width);

    // MARK: the drawer item menu
    // The drawer item menus' Open With choices, names and icons.
    OpenWithCache& drawerOpenWithCache() { return drawerOpenWithCache_; }
    std::vector<DrawerMenuEntry> drawerMenu(const VaultItem& item, const std::vector<VaultItem>& drawerItems,
                                            const std::optional<std::string>& groupID);
    std::vector<std::string> actionTargets(const std::string& itemID,
                                           const std::vector<VaultItem>& drawerItems) const;

    // MARK: status texts
    // The empty state's title and hint, or none when the canvas has something to show.
    std::optional<std::pair<std::string, std::string>> emptyState() const;
    std::optional<std::string> organizedFilesText() const;

    std::optional<VaultItem> item(const std::string& id) const;

signals:
    void changed();

private:
    void publish() { emit changed(); }
    void shellPublished(const QString& name);
    void placementsChanged();
    void stashCountChanged(int previous, int current);
    void runDrawerInspection(const std::optional<std::string>& id, bool clear);
    void finishManualDisconnection(const std::vector<ItemLink>& removed, const std::string& linkID,
                                   const std::optional<LinkRetraction>& geometry);
    void setRetraction(std::vector<LinkRetraction> links, bool clearsAfterTwoSeconds);
    void receptionCompleted(std::vector<std::filesystem::path> urls, std::vector<std::string> failures,
                            std::filesystem::path staging, std::optional<std::string> targetID);
    void importCompleted(const std::vector<std::string>& importedIDs,
                         const std::optional<std::string>& targetID);
    std::string itemName(const std::string& id, const char* fallbackKey) const;

    AppShellState& shell_;
    const platform::Clock& clock_;
    OpenWithCache drawerOpenWithCache_{clock_};
    ui::canvas::KeyedActionRunner actions_;
    bool isActive_ = true;
    int semanticMaximumPerNode_ = 3;
    bool showManualLinks_ = true;
    bool showSemanticLinks_ = true;
    graph::GraphDisplayedLinksCache displayedLinksCache_;
    int zoomRevision_ = 0;
    double zoomFactor_ = 1;
    bool isOriginalZoom_ = true;
    int recallRevision_ = 0;
    std::optional<int> offscreenCount_;
    std::optional<double> offscreenLeaveSeconds_;
    std::optional<std::string> openGroupID_;
    bool stashIsOpen_ = false;
    int groupColumns_ = 3;
    double groupCellSize_ = 132;
    int stashRows_ = 2;
    double stashCellSize_ = 132;
    std::set<std::string> selectedIDs_;
    std::optional<std::string> selectedID_;
    std::optional<QRectF> selectedFrame_;
    std::optional<std::string> focusedID_;
    std::optional<DrawerKeyboardRevealRequest> revealRequest_;
    std::optional<std::string> inspectionID_;
    std::optional<std::string> renamingID_;
    std::optional<QRectF> marqueeRect_;
    std::set<std::string> marqueeBase_;
    bool isMarqueeDragging_ = false;
    bool ignoredTileDrag_ = false;
    int lastStashCount_ = 0;
    std::optional<int> stashDisplayedCount_;
    std::vector<int> stashRollSteps_;
    double stashReceiptScale_ = 1;
    double stashHoverScale_ = 1;
    double stashHoverRotation_ = 0;
    bool stashHoverEasesBack_ = false;
    std::optional<ConnectionCelebration> celebration_;
    std::optional<DisconnectionRetraction> retraction_;
    std::optional<ItemLink> proposedExclusion_;
    std::optional<LinkRetraction> exclusionSnapshot_;
    std::optional<BulkDisconnection> proposedDisconnection_;
    std::optional<ExternalImportProposal> proposedImport_;
    int externalDropCancelRevision_ = 0;
    bool isReceiving_ = false;
    bool isImporting_ = false;
    std::optional<GroupDraft> groupDraft_;
    std::optional<std::string> renamingGroupID_;
    std::optional<PendingQuickTagDrop> pendingQuickTag_;
    std::optional<std::string> dropTargetTagID_;
    std::optional<std::string> flashingTagID_;
    bool isFindPresented_ = false;
    std::string findSessionID_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaril::ui::links

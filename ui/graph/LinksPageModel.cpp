/*
 * Keeps the page state behind the link canvas and emits changed() through publish() when a repaint
 * is due. Input arrives three ways: shell announcements go by name through shellPublished(), the
 * view calls the setters and report methods, and stored settings are read once in the constructor.
 * Focus requests wait in the shell until the page is active and the layout is ready, so
 * setActive() and the layout announcement both try to consume them. The open drawer, the selection
 * and the stash count are shared by the announcement handlers and the focus code, so a change to
 * one path can affect the others.
 */
#include "ui/graph/LinksPageModel.hpp"

#include <QMetaObject>
#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "ui/graph/LinksPageModel_impl.hpp"
#include "vault/VaultStore.hpp"

// The rest of the model lives beside this file: LinksPageModelDrawers.cpp, LinksPageModelLinks.cpp,
// LinksPageModelImports.cpp and LinksPageModelAlerts.cpp.
namespace tessaril::ui::links {

namespace fs = std::filesystem;
using namespace model_detail;

namespace {

// These strings are the keys under which the settings are stored. Changing one makes previously
// saved values unreachable, and the member default applies again.
constexpr const char* kMaximumKey = "relationshipSemanticMaximumPerNode";
constexpr const char* kManualKey = "relationshipShowManualLinks";
constexpr const char* kSemanticKey = "relationshipShowSemanticLinks";

}  // namespace

const std::vector<int>& LinksPageModel::semanticLimitOptions() {
    static const std::vector<int> options{1, 2, 3, 5, 8, 10};
    return options;
}

LinksPageModel::LinksPageModel(AppShellState& shell, const platform::Clock& clock, QObject* parent)
    : QObject(parent),
      shell_(shell),
      clock_(clock),
      actions_(clock, this),
      findSessionID_(platform::randomUUID()) {
    stagingParent = platform::temporaryDirectory();  // never throws, even with TMPDIR gone
    const auto settings = platform::SettingsStore::standard();
    // A key with no stored value leaves the member's initial value in place: 3 links per item and
    // both kinds shown.
    if (const auto value = settings->number(kMaximumKey)) semanticMaximumPerNode_ = static_cast<int>(*value);
    if (const auto value = settings->boolean(kManualKey)) showManualLinks_ = *value;
    if (const auto value = settings->boolean(kSemanticKey)) showSemanticLinks_ = *value;
    // The baseline is taken before the connection below, so the stash contents present at start
    // are not reported as a change.
    lastStashCount_ = static_cast<int>(stashItems().size());
    connect(&shell_, &AppShellState::published, this, &LinksPageModel::shellPublished);
}

void LinksPageModel::appeared() {
    isOriginalZoom_ = isOriginalScale(shell_.relationshipGraphScale);
    publish();
}

// The flag lives in shared storage, so a callback holding its own copy of the pointer can still
// read it after the model is gone.
LinksPageModel::~LinksPageModel() {
    *alive_ = false;
}

// Searches the shell's items one by one and returns a copy, which stays valid when that list
// changes later. An unknown id gives none.
std::optional<VaultItem> LinksPageModel::item(const std::string& id) const {
    for (const auto& candidate : shell_.items.get())
        if (candidate.id == id) return candidate;
    return std::nullopt;
}

std::string LinksPageModel::itemName(const std::string& id, const char* fallbackKey) const {
    const auto found = item(id);
    return found ? found->name : localized(fallbackKey);
}

// MARK: shell observation

void LinksPageModel::shellPublished(const QString& name) {
    if (name == QLatin1String("graphItemPlacements")) {
        placementsChanged();
    } else if (name == QLatin1String("items")) {
        const int count = static_cast<int>(stashItems().size());
        // The exchange stores the new count before stashCountChanged() runs and hands over the old
        // one. Going from 2 to 3 items calls it with (2, 3) while lastStashCount_ is already 3.
        if (count != lastStashCount_) stashCountChanged(std::exchange(lastStashCount_, count), count);
        publish();
    } else if (name == QLatin1String("graphFindRequestID")) {
        // A find request that arrives while the page is inactive is dropped, unlike a focus
        // request, which stays in the shell until it can be consumed.
        if (!isActive_) return;
        findBridge.reset();
        findSessionID_ = platform::randomUUID();
        isFindPresented_ = true;
        publish();
    } else if (name == QLatin1String("graphFocusRequestID")) {
        consumeGraphFocusRequest();
    } else if (name == QLatin1String("isGraphLayoutReady")) {
        // Only the change to ready matters. A focus request that came before the layout was ready
        // is answered here.
        if (!shell_.isGraphLayoutReady.get()) return;
        isOriginalZoom_ = isOriginalScale(shell_.relationshipGraphScale);
        consumeGraphFocusRequest();
        publish();
    } else if (name == QLatin1String("relationshipGraphRefreshRevision")) {
        isOriginalZoom_ = isOriginalScale(shell_.relationshipGraphScale);
        publish();
    } else if (name == QLatin1String("allLinks") || name == QLatin1String("graphGroups") ||
               name == QLatin1String("isGraphDataReady") || name == QLatin1String("isGraphOptimizing") ||
               name == QLatin1String("graphPlacementUndo") || name == QLatin1String("linkImportanceScores") ||
               name == QLatin1String("importStatus") || name == QLatin1String("importReceptionProgress") ||
               name == QLatin1String("temporaryGraphManualLinkPairs") ||
               // The Links filters (and the tags they match) decide what the canvas shows.
               name == QLatin1String("linkFavoritesOnly") || name == QLatin1String("linkRecentOnly") ||
               name == QLatin1String("selectedLinkFilterTagIDs") || name == QLatin1String("filterTags")) {
        publish();
    }
}

void LinksPageModel::placementsChanged() {
    // A selected drawer item that left the open drawer ends the whole selection.
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& id : selectedIDs_) {
        const auto found = placements.find(id);
        // Stays false for an item without a placement, and for every item when no drawer is open,
        // so a selection cannot outlive its drawer.
        bool passes = false;
        if (found != placements.end()) {
            if (openGroupID_)
                passes = found->second.groupID == openGroupID_;
            else if (stashIsOpen_)
                passes = found->second.location == GraphItemPlacement::Location::stash;
        }
        if (!passes) {
            resetDrawerSelection();
            // One misplaced item is enough, and the loop must not continue over a set that the
            // reset may have changed.
            break;
        }
    }
    const int count = static_cast<int>(stashItems().size());
    if (count != lastStashCount_) stashCountChanged(std::exchange(lastStashCount_, count), count);
    publish();
}

void LinksPageModel::setActive(bool active) {
    if (active == isActive_) return;
    isActive_ = active;
    if (active) {
        consumeGraphFocusRequest();
    } else {
        // Leaving the page drops the off-screen notice and the find state, so neither reappears on
        // return.
        offscreenCount_.reset();
        findBridge.reset();
        isFindPresented_ = false;
    }
    publish();
}

// MARK: link settings

void LinksPageModel::setSemanticMaximumPerNode(int value) {
    // The value is kept and stored as given. Reads that go through effectiveSemanticMaximum()
    // raise it to at least 1, so a stored 0 acts as 1.
    semanticMaximumPerNode_ = value;
    platform::SettingsStore::standard()->set(kMaximumKey, value);
    publish();
}

void LinksPageModel::setShowManualLinks(bool value) {
    showManualLinks_ = value;
    platform::SettingsStore::standard()->set(kManualKey, value);
    // Either way the pairs shown while manual links were hidden are forgotten.
    shell_.temporaryGraphManualLinkPairs = {};
    publish();
}

void LinksPageModel::setShowSemanticLinks(bool value) {
    showSemanticLinks_ = value;
    platform::SettingsStore::standard()->set(kSemanticKey, value);
    publish();
}

std::string LinksPageModel::semanticLimitLabel() const {
    return localizedTemplate("links.maxPerNode", {std::to_string(effectiveSemanticMaximum())});
}

const std::vector<ItemLink>& LinksPageModel::displayedLinks(
    const std::optional<std::set<std::string>>& visibleIDs) {
    // The temporary pairs matter only while manual links are hidden; otherwise the cache receives
    // an empty set.
    graph::ManualLinkPairs pairs;
    if (!showManualLinks_)
        for (const auto& pair : shell_.temporaryGraphManualLinkPairs.get())
            pairs.emplace(pair.first, pair.second);
    return displayedLinksCache_.links(shell_.allLinks.get(), visibleIDs, showManualLinks_, showSemanticLinks_,
                                      effectiveSemanticMaximum(), pairs);
}

std::pair<int, int> LinksPageModel::filteredLinkCounts() const {
    int manual = 0;
    int semantic = 0;
    // Any link that is not manual is counted as semantic, so a new link kind would land in the
    // second number.
    for (const auto& link : shell_.linkFilteredLinks())
        (link.kind == ItemLink::Kind::manual ? manual : semantic)++;
    return {manual, semantic};
}

// MARK: zoom, recall, viewport reports

void LinksPageModel::requestZoom(double factor) {
    zoomFactor_ = factor;
    // The revision lets an observer tell two requests with the same factor apart.
    ++zoomRevision_;
    publish();
}

void LinksPageModel::recall() {
    // Set before publishing so that the repaint that removes the notice already sees the short
    // duration. The next visibility report on an active page replaces it.
    offscreenLeaveSeconds_ = 0.04;
    offscreenCount_.reset();
    ++recallRevision_;
    publish();
}

void LinksPageModel::cameraChanged(double x, double y, double scale) {
    // The shell receives each camera change, while the page repaints only when the scale enters or
    // leaves the narrow band around 1.
    shell_.updateGraphCamera(x, y, scale);
    const bool original = isOriginalScale(scale);
    if (original == isOriginalZoom_) return;
    // Written after the current callback returns.
    QMetaObject::invokeMethod(
        this,
        [this, original] {
            // The model is the context object of this queued call, so Qt discards the call if the
            // model is destroyed first.
            isOriginalZoom_ = original;
            publish();
        },
        Qt::QueuedConnection);
}

void LinksPageModel::viewportVisibilityChanged(int inside, int outside, bool settled) {
    if (!isActive_) return;
    if (settled)
        offscreenLeaveSeconds_.reset();
    else
        offscreenLeaveSeconds_ = 0.08;
    std::optional<int> next;
    // The notice needs a settled view with nothing inside. With 0 inside and 4 outside it shows 4;
    // with 1 inside, or while the camera still moves, it has no count.
    if (settled && inside == 0 && outside >= 1) next = outside;
    if (next == offscreenCount_) return;
    offscreenCount_ = next;
    publish();
}

// MARK: geometry

double LinksPageModel::viewportWidth() const {
    // Falls back to the canvas frame until the viewport has a positive width. The height is chosen
    // separately in the same way.
    return graphViewportSize.width() > 0 ? graphViewportSize.width() : graphCanvasFrame.width();
}

double LinksPageModel::viewportHeight() const {
    return graphViewportSize.height() > 0 ? graphViewportSize.height() : graphCanvasFrame.height();
}

QRectF LinksPageModel::openDrawerRect() const {
    const double width = viewportWidth();
    const double height = viewportHeight();
    if (stashIsOpen_) {
        const double h = stashDrawerHeight();
        // The stash sits on the bottom edge, right of a 126-point strip. A 1000 by 700 viewport
        // with a 200-point drawer gives x 126, y 500, width 874, height 200.
        return {126, height - h, std::max(width - 126, 0.0), h};
    }
    // The 216 is the 90 points above plus 126 below. At height 700 the drawer is 484 high and ends
    // at 574.
    return {0, 90, groupDrawerWidth(), std::max(height - 216, 0.0)};
}

QRectF LinksPageModel::openDrawerSceneRect() const {
    const QRectF rect = openDrawerRect();
    // Flips the vertical axis: the old bottom edge becomes the new y. A group drawer ending at 574
    // in a 700-point viewport starts at 126, and the stash starts at 0.
    return {rect.x(), viewportHeight() - rect.bottom(), rect.width(), rect.height()};
}

// MARK: find and focus

void LinksPageModel::closeFind() {
    findBridge.reset();
    isFindPresented_ = false;
    publish();
}

double LinksPageModel::findBarWidth(double width) {
    // A third of the width but at least 360, then capped to leave 32 points free. Width 1200 gives
    // 400, 900 gives 360 and 300 gives 268. The cap never falls below 200, even on narrower
    // surfaces.
    return std::min(std::max(width / 3, 360.0), std::max(width - 32, 200.0));
}

void LinksPageModel::focusGraphItem(const std::string& id, bool fromFind) {
    const auto& placements = shell_.graphItemPlacements.get();
    const auto found = placements.find(id);
    // An item with a placement is shown in its drawer, which is opened first if needed; one
    // without a placement is focused on the canvas.
    if (found != placements.end()) {
        if (found->second.location == GraphItemPlacement::Location::stash) {
            if (!stashIsOpen_) openStashDrawer();
        } else if (found->second.groupID && found->second.groupID != openGroupID_) {
            openGroupDrawer(*found->second.groupID);
        }
        selectDrawerItem(id, false, !fromFind);
        if (fromFind) {
            if (scene) scene->clearSelection();
            // A fresh token makes a repeated reveal of the same item a distinct request.
            revealRequest_ = DrawerKeyboardRevealRequest{platform::randomUUID(), id};
        }
        publish();
        return;
    }
    // The target is on the canvas, so open drawers are closed and their tile frames and selection
    // dropped before the scene is asked to focus.
    if (openGroupID_ || stashIsOpen_) {
        drawerFrameStore.removeAll();
        stashIsOpen_ = false;
        openGroupID_.reset();
        resetDrawerSelection();
    }
    if (findBridge.currentID() != id) findBridge.setCurrentID(id);
    if (scene) scene->focusItem(id, fromFind);
    publish();
}

void LinksPageModel::consumeGraphFocusRequest() {
    if (!isActive_ || !shell_.isGraphLayoutReady.get() || !shell_.graphFocusItemID.get()) return;
    // Copied because the shell's value is cleared below, after the item has been focused. Clearing
    // it keeps later triggers from answering the same request again.
    const auto id = *shell_.graphFocusItemID.get();
    focusGraphItem(id, false);
    shell_.graphFocusItemID = std::nullopt;
}

// MARK: status texts

std::optional<std::pair<std::string, std::string>> LinksPageModel::emptyState() const {
    // While data or layout is pending, or the graph is being optimized, an empty canvas says
    // nothing yet, so no message is given.
    if (!shell_.isGraphDataReady.get() || !shell_.isGraphLayoutReady.get() || shell_.isGraphOptimizing.get())
        return std::nullopt;
    // A group or a stashed item counts as content even when the filters leave no items.
    if (!shell_.graphGroups->empty() || !stashItems().empty()) return std::nullopt;
    const std::size_t shown =
        shell_.hasActiveLinkFilter() ? shell_.linkFilteredItemIDs().size() : shell_.items->size();
    if (shown != 0) return std::nullopt;
    // Tells a vault without items from one whose items are all filtered out, because the hints
    // differ.
    if (shell_.items->empty())
        return std::make_pair(localized("画布里还没有文件"), localized("导入文件后，它们会出现在这里。"));
    return std::make_pair(localized("没有符合条件的文件"), localized("试试调整左上角的筛选条件。"));
}

std::optional<std::string> LinksPageModel::organizedFilesText() const {
    const auto& undo = shell_.graphPlacementUndo.get();
    if (!undo) return std::nullopt;
    return localizedTemplate("graph.organizedFiles", {decimal(undo->itemIDs.size())});
}

}  // namespace tessaril::ui::links

// The Links page model's drawers: what the group and stash drawers hold and how large they are, opening and
// closing them, their selection, inspection, rename and marquee, drops of graph items into them, the stash
// count animation, and the entries of the drawer item menu.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "app/shell/AppShellState.hpp"
#include "platform/Uuid.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/LinksPageModel_impl.hpp"
#include "ui/graph/SceneShellWiring.hpp"

namespace tessaril::ui::links {

using namespace model_detail;

// MARK: drawer contents and sizes

namespace {
// Sorts by the placement's sortKey, with 0 for an item that has no placement. The sort is stable,
// so items with equal keys keep the order in which the shell lists them.
std::vector<VaultItem> inDrawerOrder(std::vector<VaultItem> items,
                                     const std::map<std::string, GraphItemPlacement>& placements) {
    const auto key = [&](const VaultItem& item) {
        const auto found = placements.find(item.id);
        return found == placements.end() ? std::int64_t{0} : found->second.sortKey;
    };
    std::stable_sort(items.begin(), items.end(),
                     [&](const VaultItem& a, const VaultItem& b) { return key(a) < key(b); });
    return items;
}
}  // namespace

// An item is on the canvas exactly when it has no placement; any placement, stash or group, takes
// it off.
std::vector<VaultItem> LinksPageModel::canvasItems() const {
    std::vector<VaultItem> result;
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& candidate : shell_.items.get())
        if (!placements.count(candidate.id)) result.push_back(candidate);
    return result;
}

std::vector<VaultItem> LinksPageModel::stashItems() const {
    std::vector<VaultItem> result;
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& candidate : shell_.items.get()) {
        const auto found = placements.find(candidate.id);
        if (found != placements.end() && found->second.location == GraphItemPlacement::Location::stash)
            result.push_back(candidate);
    }
    return inDrawerOrder(std::move(result), placements);
}

std::vector<VaultItem> LinksPageModel::itemsInGroup(const std::string& groupID) const {
    std::vector<VaultItem> result;
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& candidate : shell_.items.get()) {
        const auto found = placements.find(candidate.id);
        // A placement without a group never equals a group id, so stashed items that have no group
        // are left out.
        if (found != placements.end() && found->second.groupID == groupID) result.push_back(candidate);
    }
    return inDrawerOrder(std::move(result), placements);
}

// Groups without items get no entry, so a reader must take a missing key as zero.
std::map<std::string, int> LinksPageModel::groupItemCounts() const {
    // Counted over the items that have a placement: no set of every id is built on each refresh.
    std::map<std::string, int> counts;
    const auto& placements = shell_.graphItemPlacements.get();
    if (placements.empty()) return counts;
    for (const auto& candidate : shell_.items.get())
        if (const auto found = placements.find(candidate.id); found != placements.end() && found->second.groupID)
            ++counts[*found->second.groupID];
    return counts;
}

// Maps a score of 0 to 1 onto 54 to 108: 0.5 gives 81, and anything above 1 stays at 108. A
// missing score gives 54, and so do a negative one and NaN, which is why the test is written as a
// negated >= and not as < 0.
double LinksPageModel::nodeDiameter(const std::string& itemID) const {
    const auto& scores = shell_.linkImportanceScores.get();
    const auto found = scores.find(itemID);
    if (found == scores.end() || !(found->second >= 0)) return 54;
    return 54 + 54 * std::min(found->second, 1.0);
}

// The cell fits the largest node among the items plus 24. An empty drawer gets 132, the cell of a
// node at the full 108.
double LinksPageModel::drawerCellSize(const std::vector<VaultItem>& items) const {
    if (items.empty()) return 108 + 24;
    double largest = 0;
    for (const auto& candidate : items) largest = std::max(largest, nodeDiameter(candidate.id));
    return largest + 24;
}

// The width is columns times cell plus 64, moved by the live resize and held between two columns
// and 70% of the viewport. With a cell of 132 and 3 columns in a viewport of 1000, that is 460,
// within 328 and 700. In a viewport of 400 the 70% is only 280, so the cap is raised to the
// minimum and the result is 328.
double LinksPageModel::groupDrawerWidth() const {
    if (!openGroupID_) return 0;
    const double c = groupCellSize_;
    const double minimum = 2 * c + 64;
    const double natural = c * groupColumns_ + 64 + groupResizeTranslation;
    const double cap = std::max(minimum, 0.7 * viewportWidth());
    return std::max(minimum, std::min(natural, cap));
}

// Each row takes the cell plus 24, and 62 is added once. A cell of 132 with 2 rows gives 2 * 156 +
// 62 = 374, which is also the minimum. The cap leaves 90 of the viewport free but never falls
// below that minimum.
double LinksPageModel::stashDrawerHeight() const {
    if (!stashIsOpen_) return 0;
    const double c = stashCellSize_;
    const double minimum = 2 * (c + 24) + 62;
    const double natural = (c + 24) * stashRows_ + 62 + stashResizeTranslation;
    const double cap = std::max(minimum, viewportHeight() - 90);
    return std::min(std::max(minimum, natural), cap);
}

// A width of 500 with padding 32 leaves 436, which holds 3 cells of 132. The two lower bounds keep
// a narrow width from going negative and a zero cell from dividing; the result is at least 1, so
// callers can divide by it.
int LinksPageModel::gridColumnCount(double width, double cell, double padding) {
    const double inner = std::max(width - 2 * padding, 0.0);
    return std::max(1, static_cast<int>(std::floor(inner / std::max(cell, 1.0))));
}

// The cell size is measured here and kept while the drawer is open, so later score changes don't
// shift the layout. The columns depend on it and must be computed after it: 36% of a viewport of
// 1500 is 540, which holds 4 cells of 132, while a viewport of 1000 would hold 2 and is raised to
// 3.
void LinksPageModel::openGroupDrawer(const std::string& groupID) {
    // Frames are keyed by item id and belong to the layout being left, so they go before the new
    // drawer records its own.
    drawerFrameStore.removeAll();
    groupCellSize_ = drawerCellSize(itemsInGroup(groupID));
    const int columns = static_cast<int>(std::max(0.36 * viewportWidth(), 1.0) / groupCellSize_);
    groupColumns_ = std::max(columns, 3);
    openGroupID_ = groupID;
    stashIsOpen_ = false;
    resetDrawerSelection();
    publish();
}

// Starts at about a third of the viewport, rounded up to whole rows: a height of 1500 leaves 438
// after the 62, and with a cell of 132 that makes 3 rows of 156. Fewer than 2 rows are never used.
void LinksPageModel::openStashDrawer() {
    drawerFrameStore.removeAll();
    stashCellSize_ = drawerCellSize(stashItems());
    const int rows = static_cast<int>(std::ceil((viewportHeight() / 3 - 62) / (stashCellSize_ + 24)));
    stashRows_ = std::max(rows, 2);
    stashResizeTranslation = 0;
    stashIsOpen_ = true;
    // The two drawers exclude each other; openGroupDrawer closes the stash in the same way.
    openGroupID_.reset();
    resetDrawerSelection();
    publish();
}

void LinksPageModel::closeDrawers() {
    drawerFrameStore.removeAll();
    stashIsOpen_ = false;
    openGroupID_.reset();
    resetDrawerSelection();
    publish();
}

void LinksPageModel::deleteGroup(const std::string& groupID) {
    // The drawer is closed first, so it doesn't stay open on a group that is being dissolved.
    // Closing also commits a rename in progress.
    if (openGroupID_ == groupID) closeDrawers();
    shell_.dissolveGraphGroup(groupID);
}

namespace {
// Rounds to the nearest integer, halves away from zero.
int roundedSteps(double value) {
    return static_cast<int>(std::round(value));
}
}  // namespace

// Turns the live drag into whole rows. With a cell of 132 a row is 156, so a drag of 100 adds one
// row and a drag of 70 adds none. In a viewport of 900 at most 4 rows fit; the limit itself is at
// least 2, so a small viewport can't push the count below the minimum.
void LinksPageModel::endStashResize(double translation) {
    const double c = stashCellSize_;
    const int maxRows = std::max(2, static_cast<int>((viewportHeight() - 90 - 62) / (c + 24)));
    stashRows_ = std::min(std::max(2, stashRows_ + roundedSteps(translation / (c + 24))), maxRows);
    // The drag is now part of the row count; keeping the translation would count it twice in
    // stashDrawerHeight.
    stashResizeTranslation = 0;
    publish();
}

// Works as endStashResize does, in columns: a viewport of 1000 allows (700 - 64) / 132, cut down
// to 4 columns.
void LinksPageModel::endGroupResize(double translation) {
    const double c = groupCellSize_;
    const int maxColumns = std::max(2, static_cast<int>((0.7 * viewportWidth() - 64) / c));
    groupColumns_ = std::min(std::max(2, groupColumns_ + roundedSteps(translation / c)), maxColumns);
    groupResizeTranslation = 0;
    publish();
}

// MARK: drawer selection

void LinksPageModel::resetDrawerSelection() {
    // The rename is committed before the selection goes, so closing or switching drawers keeps the
    // typed name.
    if (renamingID_) commitDrawerRename();
    // Drops an inspection still waiting for its delay, which would otherwise run after the reset.
    actions_.remove("inspection");
    inspectionID_.reset();
    drawerInspectionSegments.clear();
    selectedFrame_.reset();
    // The focus is cleared only together with a selection; with nothing selected, focusedID_ stays
    // as it is.
    if (selectedID_ || !selectedIDs_.empty()) {
        selectedID_.reset();
        selectedIDs_.clear();
        focusedID_.reset();
    }
    publish();
}

// Updates the selected set, then derives from it the one primary item that is framed, focused and
// inspected. Without toggle the item becomes the whole selection. With toggle it is added or
// removed: taking b out of {a, b} makes a primary, and taking out the last one leaves no primary
// at all.
void LinksPageModel::selectDrawerItem(const std::string& id, bool toggle, bool focus) {
    if (renamingID_) commitDrawerRename();
    if (toggle) {
        if (!selectedIDs_.erase(id)) selectedIDs_.insert(id);
    } else {
        selectedIDs_ = {id};
    }
    std::optional<std::string> primary;
    if (selectedIDs_.count(id))
        primary = id;
    else if (!selectedIDs_.empty())
        primary = *selectedIDs_.begin();
    selectedID_ = primary;
    selectedFrame_.reset();
    if (primary) {
        // The frame may not be recorded yet; recordDrawerItemFrame then fills it in when the item
        // reports one.
        const auto found = drawerFrameStore.item.find(*primary);
        if (found != drawerFrameStore.item.end()) selectedFrame_ = found->second;
    }
    if (focus) focusedID_ = primary;
    // Toggling leaves the canvas selection alone, which lets drawer and canvas items be selected
    // together for the connection entries in drawerMenu.
    restartDrawerInspection(primary, !toggle);
}

// Also moves the selected item's frame when the layout changes. It doesn't publish, so recording a
// frame doesn't by itself ask for a refresh.
void LinksPageModel::recordDrawerItemFrame(const std::string& id, const QRectF& frame) {
    drawerFrameStore.item[id] = frame;
    if (selectedID_ == id && selectedFrame_ != frame) selectedFrame_ = frame;
}

// The old inspection disappears at once and the new one starts after 0.07 s. Each call removes the
// waiting one, so quick steps through the grid inspect only the item where they stop. An empty id
// goes the same way and leaves nothing inspected.
void LinksPageModel::restartDrawerInspection(const std::optional<std::string>& id,
                                             bool clearCanvasSelection) {
    actions_.remove("inspection");
    inspectionID_.reset();
    drawerInspectionSegments.clear();
    actions_.after("inspection", 0.07,
                   [this, id, clearCanvasSelection] { runDrawerInspection(id, clearCanvasSelection); });
    publish();
}

void LinksPageModel::runDrawerInspection(const std::optional<std::string>& id, bool clear) {
    // The selection may have changed during the delay by a path that doesn't restart the
    // inspection.
    if (selectedID_ != id) return;
    if (clear && scene) scene->clearSelection();
    // Checked again in case clearing the scene's selection changed the drawer's.
    if (selectedID_ != id) return;
    inspectionID_ = id;
    publish();
}

// Finds the cell next to a selection that may cover several items; ids must be in drawer order.
// With 8 ids in 3 columns and 1 and 4 selected, left gives 0, right gives 2, down gives 7 and up
// gives nothing. There is no wrapping: a step off the grid or, sideways, out of the row returns
// nothing, as does a selection with no item in ids.
std::optional<std::string> LinksPageModel::drawerGridNeighbor(const std::vector<std::string>& ids,
                                                              const std::set<std::string>& selected,
                                                              MoveDirection direction, int columns) {
    columns = std::max(columns, 1);
    std::vector<int> positions;
    // Walking ids in order leaves the positions ascending, so front() is the topmost, leftmost
    // selected cell and back() the last one.
    for (int i = 0; i < static_cast<int>(ids.size()); ++i)
        if (selected.count(ids[i])) positions.push_back(i);
    if (positions.empty()) return std::nullopt;
    const int count = static_cast<int>(ids.size());
    const auto row = [&](int position) { return position / columns; };
    int next = -1;
    switch (direction) {
        case MoveDirection::up:
            next = positions.front() - columns;
            if (next < 0) return std::nullopt;
            break;
        case MoveDirection::down: {
            // Down starts from the leftmost selected cell of the lowest selected row. If the cell
            // below lies past the end of a short last row, there is no move.
            const int lowestRow = row(positions.back());
            int first = positions.back();
            for (int p : positions)
                if (row(p) == lowestRow) {
                    first = p;
                    break;
                }
            next = first + columns;
            if (next >= count) return std::nullopt;
            break;
        }
        case MoveDirection::left:
            next = positions.front() - 1;
            if (next < 0 || row(next) != row(positions.front())) return std::nullopt;
            break;
        case MoveDirection::right: {
            // Right starts from the last selected cell of the top selected row, so with 0 and 1
            // selected it goes to 2, not to 1.
            const int firstRow = row(positions.front());
            int last = positions.front();
            for (int p : positions)
                if (row(p) == firstRow) last = p;
            next = last + 1;
            if (next >= count || row(next) != firstRow) return std::nullopt;
            break;
        }
    }
    return ids[static_cast<std::size_t>(next)];
}

void LinksPageModel::moveDrawerSelection(MoveDirection direction, const std::vector<VaultItem>& items,
                                         int columns) {
    std::vector<std::string> ids;
    for (const auto& candidate : items) ids.push_back(candidate.id);
    // The neighbour is found from the whole selection, but the move then replaces that selection
    // with the single item.
    const auto next = drawerGridNeighbor(ids, selectedIDs_, direction, columns);
    if (!next) return;
    selectDrawerItem(*next, false, true);
    // A new id sets this request apart from an earlier one for the same item.
    revealRequest_ = DrawerKeyboardRevealRequest{platform::randomUUID(), *next};
    publish();
}

// Takes links that have the inspected item at either end, each kind subject to its own visibility
// switch.
std::vector<ItemLink> LinksPageModel::drawerInspectionLinks() const {
    std::vector<ItemLink> result;
    if (!inspectionID_) return result;
    for (const auto& link : shell_.allLinks.get()) {
        if (link.sourceItemID != *inspectionID_ && link.targetItemID != *inspectionID_) continue;
        if (link.kind == ItemLink::Kind::semantic ? showSemanticLinks_ : showManualLinks_)
            result.push_back(link);
    }
    return result;
}

void LinksPageModel::setCanvasSelection(const std::set<std::string>& ids) {
    if (ids == canvasSelectedItemIDs) return;
    canvasSelectedItemIDs = ids;
    publish();
}

// MARK: renames

void LinksPageModel::beginDrawerRename(const VaultItem& target) {
    // Renaming needs the target to be the sole selected item; with several selected, or another
    // one, the call does nothing.
    if (selectedIDs_ != std::set<std::string>{target.id}) return;
    drawerRenameDraft = baseName(target.name);
    renamingID_ = target.id;
    focusedID_.reset();
    publish();
}

// Safe to call when no rename is open. The rename ends in every case, but the shell is asked only
// if the item still exists, the trimmed draft isn't blank and differs from the present base name,
// and there is a store.
void LinksPageModel::commitDrawerRename() {
    if (!renamingID_) return;
    const auto draft = trimmed(drawerRenameDraft);
    // Cleared before the shell is called, so a nested commit finds no rename and returns.
    const auto id = *std::exchange(renamingID_, std::nullopt);
    const auto found = item(id);
    if (found && !draft.empty() && draft != baseName(found->name) && shell_.store)
        shell_.renameItem(*found, draft, shell_.store);
    publish();
}

void LinksPageModel::cancelDrawerRename() {
    renamingID_.reset();
    publish();
}

// MARK: marquee

void LinksPageModel::updateDrawerMarquee(QPointF start, QPointF current, bool additive,
                                         const std::set<std::string>& shownIDs) {
    // Only the first update of a drag decides what it is. If it began on a shown tile it belongs
    // to that tile, and later updates are ignored until endDrawerMarquee resets the flag.
    if (!isMarqueeDragging_ && !ignoredTileDrag_) {
        for (const auto& [id, frame] : drawerFrameStore.tile)
            if (shownIDs.count(id) && frame.contains(start)) {
                ignoredTileDrag_ = true;
                return;
            }
        isMarqueeDragging_ = true;
        // The base is the selection the rectangle adds to: empty for a plain drag, the shown part
        // of the current selection for an additive one.
        marqueeBase_.clear();
        if (additive)
            for (const auto& id : selectedIDs_)
                if (shownIDs.count(id)) marqueeBase_.insert(id);
        actions_.remove("inspection");
        inspectionID_.reset();
        drawerInspectionSegments.clear();
    }
    if (!isMarqueeDragging_) return;
    // Built from minimum and absolute difference, so a drag up or to the left also gives a
    // rectangle with no negative size, which the clamps below rely on.
    const QRectF rect(std::min(start.x(), current.x()), std::min(start.y(), current.y()),
                      std::abs(current.x() - start.x()), std::abs(current.y() - start.y()));
    marqueeRect_ = rect;
    // Rebuilt from the base on each update, so an item drops out again when the rectangle shrinks
    // away from it.
    auto selection = marqueeBase_;
    for (const auto& [id, frame] : drawerFrameStore.thumbnail) {
        if (!shownIDs.count(id)) continue;
        // The disc inscribed in the thumbnail's frame must meet the rectangle.
        const QPointF centre = frame.center();
        const double radius = std::min(frame.width(), frame.height()) / 2;
        // Clamping gives the rectangle's point nearest to the centre. For a centre of (50, 50),
        // radius 40 and a rectangle whose right edge is at 20 and which spans y = 50, the distance
        // is 30, and 900 <= 1600 selects the item. Touching exactly counts as a hit.
        const double cx = std::clamp(centre.x(), rect.left(), rect.right());
        const double cy = std::clamp(centre.y(), rect.top(), rect.bottom());
        const double dx = centre.x() - cx;
        const double dy = centre.y() - cy;
        if (dx * dx + dy * dy <= radius * radius) selection.insert(id);
    }
    if (selection != selectedIDs_) selectedIDs_ = std::move(selection);
    publish();
}

// The marquee only changes selectedIDs_ while it moves; the primary item, its frame, the focus and
// the inspection follow here, once. A drag that began on a tile only has its flags reset.
void LinksPageModel::endDrawerMarquee(const std::vector<VaultItem>& drawerItems) {
    if (isMarqueeDragging_) {
        std::optional<std::string> primary;
        // Searching backwards makes the last selected item in drawer order primary.
        for (auto it = drawerItems.rbegin(); it != drawerItems.rend(); ++it)
            if (selectedIDs_.count(it->id)) {
                primary = it->id;
                break;
            }
        selectedID_ = primary;
        selectedFrame_.reset();
        if (primary) {
            const auto found = drawerFrameStore.item.find(*primary);
            if (found != drawerFrameStore.item.end()) selectedFrame_ = found->second;
        }
        focusedID_ = primary;
        // Runs even with nothing selected, so an empty marquee also clears the canvas selection
        // after the delay.
        restartDrawerInspection(primary, true);
    }
    marqueeRect_.reset();
    isMarqueeDragging_ = false;
    ignoredTileDrag_ = false;
    publish();
}

// MARK: drops of graph items

bool LinksPageModel::canMoveIntoCollection(const std::string& id,
                                           const std::optional<std::string>& groupID) const {
    // An item without a placement is on the canvas and can go anywhere. Otherwise a group refuses
    // only its own items, and the stash refuses only what is already in it, so a grouped item can
    // move to the stash.
    const auto& placements = shell_.graphItemPlacements.get();
    const auto found = placements.find(id);
    if (found == placements.end()) return true;
    if (groupID) return !found->second.groupID || *found->second.groupID != *groupID;
    return found->second.location != GraphItemPlacement::Location::stash;
}

// The model's own list of dragged ids goes first; the graph view's list is used only when that one
// is empty.
const std::vector<std::string>& LinksPageModel::activeGraphDragItemIDs() const {
    return currentGraphDragItemIDs.empty() ? canvas::GraphView::graphDragItemIDs() : currentGraphDragItemIDs;
}

bool LinksPageModel::isGraphDragIncoming(const std::optional<std::string>& groupID) const {
    const auto& dragged = activeGraphDragItemIDs();
    // One movable item is enough, which matches receiveDrawerDrop: it moves those that can move
    // and skips the rest.
    return std::any_of(dragged.begin(), dragged.end(),
                       [&](const std::string& id) { return canMoveIntoCollection(id, groupID); });
}

// Returns false, changing nothing, when the text holds no graph items or all of them are already
// in the target. An absent groupID means the stash.
bool LinksPageModel::receiveDrawerDrop(const std::string& text, const std::optional<std::string>& groupID) {
    const auto ids = graph::graphItemIDs(text);
    if (!ids) return false;
    std::vector<std::string> moving;
    for (const auto& id : *ids)
        if (canMoveIntoCollection(id, groupID)) moving.push_back(id);
    if (moving.empty()) return false;
    // The links are retracted before the placement changes, and only for the items that really
    // move.
    retractLinks(moving);
    shell_.placeGraphItems(
        moving, groupID ? GraphItemPlacement::Location::group : GraphItemPlacement::Location::stash, groupID);
    return true;
}

bool LinksPageModel::receiveTileDrop(const std::string& text, const std::string& tileItemID) {
    const auto ids = graph::graphItemIDs(text);
    if (!ids) return false;
    // A tile can't be the target of a drag that contains it, so the whole drop is refused, not
    // just that item.
    if (std::find(ids->begin(), ids->end(), tileItemID) != ids->end()) return false;
    retractLinks(*ids);
    shell_.moveGraphItems(*ids, tileItemID);
    return true;
}

int LinksPageModel::stashDisplayedCount() const {
    // Until stashCountChanged first sets a displayed count, the real number of stashed items is
    // used.
    return stashDisplayedCount_ ? *stashDisplayedCount_ : static_cast<int>(stashItems().size());
}

// Rolls the shown number up to the new count. Going from 3 to 6 shows 4 at once, 5 after 0.16 s
// and 6 after another 0.16 s. A falling or equal count, or reduced motion, sets the number
// directly.
void LinksPageModel::stashCountChanged(int previous, int current) {
    actions_.remove("stashRoll");
    stashRollSteps_.clear();
    if (current <= previous || reduceMotion) {
        stashDisplayedCount_ = current;
        return;
    }
    // A roll cut short goes on from the number on show: if 4 is displayed when the count reaches
    // 8, the steps are 5 to 8.
    const int start = stashDisplayedCount_ ? *stashDisplayedCount_ : previous;
    // More than 20 steps would take over three seconds, so the number jumps straight to the end.
    if (current - start > 20) {
        stashRollSteps_ = {current};
    } else {
        for (int step = start + 1; step <= current; ++step) stashRollSteps_.push_back(step);
    }
    // One step now, the next 0.16 s later, and so on.
    // Each step is owned by the wait that runs it, so the roll goes away once it ends or is replaced.
    auto advance = std::make_shared<std::function<void()>>();
    *advance = [this, weakAdvance = std::weak_ptr<std::function<void()>>(advance)] {
        const auto self = weakAdvance.lock();
        if (stashRollSteps_.empty()) return;
        stashDisplayedCount_ = stashRollSteps_.front();
        stashRollSteps_.erase(stashRollSteps_.begin());
        publish();
        if (!stashRollSteps_.empty()) actions_.after("stashRoll", 0.16, [self] { (*self)(); });
    };
    (*advance)();
    stashReceiptScale_ = 1.08;
    actions_.after("stashReceipt", 0.14, [this] {
        stashReceiptScale_ = 1;
        publish();
    });
}

void LinksPageModel::setStashHovered(bool hovered) {
    // Removes the waiting end of an earlier wiggle; left in place, it would cut short one started
    // by a quick return of the pointer.
    actions_.remove("stashWiggle");
    stashHoverEasesBack_ = !hovered || reduceMotion;
    if (hovered && !reduceMotion) {
        stashHoverScale_ = 1.06;
        stashHoverRotation_ = -1.5;
        actions_.after("stashWiggle", 0.14, [this] {
            stashHoverScale_ = 1;
            stashHoverRotation_ = 0;
            publish();
        });
    } else {
        stashHoverScale_ = 1;
        stashHoverRotation_ = 0;
    }
    publish();
}

// MARK: the drawer item menu

std::vector<std::string> LinksPageModel::actionTargets(const std::string& itemID,
                                                       const std::vector<VaultItem>& drawerItems) const {
    // An item outside the selection is acted on alone. One inside it stands for the whole
    // selection, in drawer order and limited to the items of this drawer.
    if (!selectedIDs_.count(itemID)) return {itemID};
    std::vector<std::string> ids;
    for (const auto& candidate : drawerItems)
        if (selectedIDs_.count(candidate.id)) ids.push_back(candidate.id);
    return ids;
}

// Builds the entries for one item; groupID is the group whose drawer is shown and is absent for
// the stash. The actions run later, so they hold copies of the item and of the id lists, not
// references to the arguments.
std::vector<DrawerMenuEntry> LinksPageModel::drawerMenu(const VaultItem& target,
                                                        const std::vector<VaultItem>& drawerItems,
                                                        const std::optional<std::string>& groupID) {
    using Kind = DrawerMenuEntry::Kind;
    std::vector<DrawerMenuEntry> menu;
    const auto divider = [] { return DrawerMenuEntry{Kind::divider, {}, {}, {}, {}}; };
    const auto action = [](const char* key, std::string id, std::function<void()> run) {
        return DrawerMenuEntry{Kind::action, localized(key), std::move(id), std::move(run), {}};
    };
    AppShellState& shell = shell_;
    const VaultItem item = target;
    menu.push_back(action("打开", "open", [&shell, item] {
        shell.openItem(item, std::nullopt, std::vector<std::string>{item.id});
    }));
    menu.push_back(DrawerMenuEntry{Kind::submenu, localized("打开方式"), "openWith", {}, {}});
    menu.push_back(
        action("快速预览", "quickLook", [&shell, item] { shell.toggleQuickLook(item.managedPath, true); }));
    menu.push_back(divider());
    menu.push_back(action("打开所在文件夹", "showFolder", [&shell, item] { showItemInFilesPage(shell, item); }));
    menu.push_back(action("重命名", "rename", [this, item] {
        // beginDrawerRename refuses anything but a sole selection, so the item is selected first.
        // That also commits another rename still open.
        selectDrawerItem(item.id, false, true);
        beginDrawerRename(item);
    }));
    menu.push_back(DrawerMenuEntry{Kind::submenu, localized("分享"), "share", {}, {}});
    menu.push_back(action("调整标签…", "tags", [&shell, item] { shell.requestTagAdjustment({item.id}); }));

    // Connections.
    if (selectedIDs_.count(item.id) && !canvasSelectedItemIDs.empty()) {
        std::unordered_set<std::string> selection(selectedIDs_.begin(), selectedIDs_.end());
        selection.insert(canvasSelectedItemIDs.begin(), canvasSelectedItemIDs.end());
        graph::LinkPairSet pairs;
        for (const auto& link : shell_.allLinks.get())
            if (link.kind == ItemLink::Kind::manual)
                pairs.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
        // The item came in with the drawer selection and must not be planned as its own partner.
        selection.erase(item.id);
        // Both entries can appear. For item a with b and c also selected and only a and b linked,
        // one entry disconnects 1 and the other creates the remaining 1.
        const auto plan = graph::selectionLinks(item.id, selection, pairs);
        if (!plan.existing.empty()) {
            menu.push_back(divider());
            const auto others = plan.existing;
            menu.push_back(
                DrawerMenuEntry{Kind::action,
                                localizedTemplate("graph.disconnectSelected", {decimal(others.size())}),
                                "disconnectSelected",
                                [this, item, others] { proposeBulkDisconnection(item.id, others); },
                                {}});
        }
        if (!plan.missing.empty()) {
            menu.push_back(divider());
            const auto targets = plan.missing;
            const auto title = plan.existing.empty()
                                   ? localized("建立连接")
                                   : localizedTemplate("graph.createRemaining", {decimal(targets.size())});
            menu.push_back(
                DrawerMenuEntry{Kind::action,
                                title,
                                "createRemaining",
                                [this, item, targets] { connectItems(item.id, targets, std::nullopt); },
                                {}});
        }
    } else {
        std::size_t count = 0;
        for (const auto& link : shell_.allLinks.get())
            if (link.kind == ItemLink::Kind::manual &&
                (link.sourceItemID == item.id || link.targetItemID == item.id))
                ++count;
        if (count > 0) {
            menu.push_back(divider());
            menu.push_back(DrawerMenuEntry{Kind::action,
                                           localizedTemplate("graph.disconnectAll", {decimal(count)}),
                                           "disconnectAll",
                                           [this, item] { proposeBulkDisconnection(item.id, std::nullopt); },
                                           {}});
        }
    }

    menu.push_back(divider());
    std::vector<DrawerMenuEntry> groups;
    for (const auto& group : shell_.graphGroups.get()) {
        // The group already shown is no destination, and with no other group the submenu is left
        // out.
        if (groupID && group.id == *groupID) continue;
        const auto id = group.id;
        groups.push_back(DrawerMenuEntry{
            Kind::action,
            group.name,
            "group:" + id,
            [&shell, item, id] { shell.placeGraphItems({item.id}, GraphItemPlacement::Location::group, id); },
            {}});
    }
    if (!groups.empty())
        menu.push_back(
            DrawerMenuEntry{Kind::submenu, localized("移到分组"), "moveToGroup", {}, std::move(groups)});
    if (groupID)
        menu.push_back(action("移到收纳箱", "moveToStash", [&shell, item] {
            shell.placeGraphItems({item.id}, GraphItemPlacement::Location::stash, std::nullopt);
        }));
    menu.push_back(action("放回画布", "backToCanvas",
                          [&shell, item] { shell.placeGraphItems({item.id}, std::nullopt, std::nullopt); }));
    menu.push_back(divider());
    // Fixed while the menu is built, so a later selection change doesn't alter what is trashed.
    // Unlike the move entries, which take only this item, trashing covers the whole selection when
    // the item is part of it.
    const auto trashTargets = actionTargets(item.id, drawerItems);
    menu.push_back(
        action("移到回收站", "trash", [this, trashTargets] { moveItemsToTrash(trashTargets, {}); }));
    return menu;
}

}  // namespace tessaril::ui::links

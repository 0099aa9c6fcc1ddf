#include "ui/graph/LinksPageModel.hpp"

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/SceneShellWiring.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::links {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMaximumKey = "relationshipSemanticMaximumPerNode";
constexpr const char* kManualKey = "relationshipShowManualLinks";
constexpr const char* kSemanticKey = "relationshipShowSemanticLinks";

std::string localized(const char* key) {
    return L10n::localizedString(key, L10n::currentLanguageCode());
}
std::string localizedTemplate(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments),
                                  arguments);
}
std::string decimal(std::size_t n) {
    return std::to_string(n);
}

std::string baseName(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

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
    stagingParent = fs::temp_directory_path();
    const auto settings = platform::SettingsStore::standard();
    if (const auto value = settings->number(kMaximumKey)) semanticMaximumPerNode_ = static_cast<int>(*value);
    if (const auto value = settings->boolean(kManualKey)) showManualLinks_ = *value;
    if (const auto value = settings->boolean(kSemanticKey)) showSemanticLinks_ = *value;
    lastStashCount_ = static_cast<int>(stashItems().size());
    isOriginalZoom_ = isOriginalScale(shell_.relationshipGraphScale);
    connect(&shell_, &AppShellState::published, this, &LinksPageModel::shellPublished);
}

LinksPageModel::~LinksPageModel() {
    *alive_ = false;
}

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
        if (count != lastStashCount_) stashCountChanged(std::exchange(lastStashCount_, count), count);
        publish();
    } else if (name == QLatin1String("graphFindRequestID")) {
        if (!isActive_) return;
        findBridge.reset();
        findSessionID_ = platform::randomUUID();
        isFindPresented_ = true;
        publish();
    } else if (name == QLatin1String("graphFocusRequestID")) {
        consumeGraphFocusRequest();
    } else if (name == QLatin1String("isGraphLayoutReady")) {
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
               name == QLatin1String("temporaryGraphManualLinkPairs")) {
        publish();
    }
}

void LinksPageModel::placementsChanged() {
    // A selected drawer item that left the open drawer ends the whole selection.
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& id : selectedIDs_) {
        const auto found = placements.find(id);
        bool passes = false;
        if (found != placements.end()) {
            if (openGroupID_)
                passes = found->second.groupID == openGroupID_;
            else if (stashIsOpen_)
                passes = found->second.location == GraphItemPlacement::Location::stash;
        }
        if (!passes) {
            resetDrawerSelection();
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
        offscreenCount_.reset();
        findBridge.reset();
        isFindPresented_ = false;
    }
    publish();
}

// MARK: link settings

void LinksPageModel::setSemanticMaximumPerNode(int value) {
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
    for (const auto& link : shell_.linkFilteredLinks())
        (link.kind == ItemLink::Kind::manual ? manual : semantic)++;
    return {manual, semantic};
}

// MARK: zoom, recall, viewport reports

void LinksPageModel::requestZoom(double factor) {
    zoomFactor_ = factor;
    ++zoomRevision_;
    publish();
}

void LinksPageModel::recall() {
    offscreenCount_.reset();
    ++recallRevision_;
    publish();
}

void LinksPageModel::cameraChanged(double x, double y, double scale) {
    shell_.updateGraphCamera(x, y, scale);
    const bool original = isOriginalScale(scale);
    if (original == isOriginalZoom_) return;
    // Written after the current callback returns.
    QMetaObject::invokeMethod(
        this,
        [this, original] {
            isOriginalZoom_ = original;
            publish();
        },
        Qt::QueuedConnection);
}

void LinksPageModel::viewportVisibilityChanged(int inside, int outside, bool settled) {
    if (!isActive_) return;
    std::optional<int> next;
    if (settled && inside == 0 && outside >= 1) next = outside;
    if (next == offscreenCount_) return;
    offscreenCount_ = next;
    publish();
}

// MARK: geometry

double LinksPageModel::viewportWidth() const {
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
        return {126, height - h, std::max(width - 126, 0.0), h};
    }
    return {0, 90, groupDrawerWidth(), std::max(height - 216, 0.0)};
}

QRectF LinksPageModel::openDrawerSceneRect() const {
    const QRectF rect = openDrawerRect();
    return {rect.x(), viewportHeight() - rect.bottom(), rect.width(), rect.height()};
}

// MARK: drawer contents and sizes

namespace {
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
        if (found != placements.end() && found->second.groupID == groupID) result.push_back(candidate);
    }
    return inDrawerOrder(std::move(result), placements);
}

std::map<std::string, int> LinksPageModel::groupItemCounts() const {
    std::set<std::string> live;
    for (const auto& candidate : shell_.items.get()) live.insert(candidate.id);
    std::map<std::string, int> counts;
    for (const auto& [id, placement] : shell_.graphItemPlacements.get())
        if (placement.groupID && live.count(id)) ++counts[*placement.groupID];
    return counts;
}

double LinksPageModel::nodeDiameter(const std::string& itemID) const {
    const auto& scores = shell_.linkImportanceScores.get();
    const auto found = scores.find(itemID);
    if (found == scores.end() || !(found->second >= 0)) return 54;
    return 54 + 54 * std::min(found->second, 1.0);
}

double LinksPageModel::drawerCellSize(const std::vector<VaultItem>& items) const {
    if (items.empty()) return 108 + 24;
    double largest = 0;
    for (const auto& candidate : items) largest = std::max(largest, nodeDiameter(candidate.id));
    return largest + 24;
}

double LinksPageModel::groupDrawerWidth() const {
    if (!openGroupID_) return 0;
    const double c = groupCellSize_;
    const double minimum = 2 * c + 64;
    const double natural = c * groupColumns_ + 64 + groupResizeTranslation;
    const double cap = std::max(minimum, 0.7 * viewportWidth());
    return std::max(minimum, std::min(natural, cap));
}

double LinksPageModel::stashDrawerHeight() const {
    if (!stashIsOpen_) return 0;
    const double c = stashCellSize_;
    const double minimum = 2 * (c + 24) + 62;
    const double natural = (c + 24) * stashRows_ + 62 + stashResizeTranslation;
    const double cap = std::max(minimum, viewportHeight() - 90);
    return std::min(std::max(minimum, natural), cap);
}

int LinksPageModel::gridColumnCount(double width, double cell, double padding) {
    const double inner = std::max(width - 2 * padding, 0.0);
    return std::max(1, static_cast<int>(std::floor(inner / std::max(cell, 1.0))));
}

void LinksPageModel::openGroupDrawer(const std::string& groupID) {
    drawerFrameStore.removeAll();
    groupCellSize_ = drawerCellSize(itemsInGroup(groupID));
    const int columns = static_cast<int>(std::max(0.36 * viewportWidth(), 1.0) / groupCellSize_);
    groupColumns_ = std::max(columns, 3);
    openGroupID_ = groupID;
    stashIsOpen_ = false;
    resetDrawerSelection();
    publish();
}

void LinksPageModel::openStashDrawer() {
    drawerFrameStore.removeAll();
    stashCellSize_ = drawerCellSize(stashItems());
    const int rows = static_cast<int>(std::ceil((viewportHeight() / 3 - 62) / (stashCellSize_ + 24)));
    stashRows_ = std::max(rows, 2);
    stashResizeTranslation = 0;
    stashIsOpen_ = true;
    openGroupID_.reset();
    resetDrawerSelection();
    publish();
}

void LinksPageModel::setStashOpen(bool open) {
    stashIsOpen_ = open;
    openGroupID_.reset();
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
    if (openGroupID_ == groupID) closeDrawers();
    shell_.dissolveGraphGroup(groupID);
}

namespace {
// Rounds to the nearest integer, halves away from zero.
int roundedSteps(double value) {
    return static_cast<int>(std::round(value));
}
}  // namespace

void LinksPageModel::endStashResize(double translation) {
    const double c = stashCellSize_;
    const int maxRows = std::max(2, static_cast<int>((viewportHeight() - 90 - 62) / (c + 24)));
    stashRows_ = std::min(std::max(2, stashRows_ + roundedSteps(translation / (c + 24))), maxRows);
    stashResizeTranslation = 0;
    publish();
}

void LinksPageModel::endGroupResize(double translation) {
    const double c = groupCellSize_;
    const int maxColumns = std::max(2, static_cast<int>((0.7 * viewportWidth() - 64) / c));
    groupColumns_ = std::min(std::max(2, groupColumns_ + roundedSteps(translation / c)), maxColumns);
    groupResizeTranslation = 0;
    publish();
}

std::vector<VaultItem> LinksPageModel::openDrawerItems() const {
    if (stashIsOpen_) return stashItems();
    if (openGroupID_) return itemsInGroup(*openGroupID_);
    return {};
}

// MARK: drawer selection

void LinksPageModel::resetDrawerSelection() {
    if (renamingID_) commitDrawerRename();
    actions_.remove("inspection");
    inspectionID_.reset();
    drawerInspectionSegments.clear();
    selectedFrame_.reset();
    if (selectedID_ || !selectedIDs_.empty()) {
        selectedID_.reset();
        selectedIDs_.clear();
        focusedID_.reset();
    }
    publish();
}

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
        const auto found = drawerFrameStore.item.find(*primary);
        if (found != drawerFrameStore.item.end()) selectedFrame_ = found->second;
    }
    if (focus) focusedID_ = primary;
    restartDrawerInspection(primary, !toggle);
}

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
    if (selectedID_ != id) return;
    if (clear && scene) scene->clearSelection();
    if (selectedID_ != id) return;
    inspectionID_ = id;
    publish();
}

std::optional<std::string> LinksPageModel::drawerGridNeighbor(const std::vector<std::string>& ids,
                                                              const std::set<std::string>& selected,
                                                              MoveDirection direction, int columns) {
    columns = std::max(columns, 1);
    std::vector<int> positions;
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
    const auto next = drawerGridNeighbor(ids, selectedIDs_, direction, columns);
    if (!next) return;
    selectDrawerItem(*next, false, true);
    revealRequest_ = DrawerKeyboardRevealRequest{platform::randomUUID(), *next};
    publish();
}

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
    if (selectedIDs_ != std::set<std::string>{target.id}) return;
    drawerRenameDraft = baseName(target.name);
    renamingID_ = target.id;
    focusedID_.reset();
    publish();
}

void LinksPageModel::commitDrawerRename() {
    if (!renamingID_) return;
    const auto draft = trimmed(drawerRenameDraft);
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
    if (!isMarqueeDragging_ && !ignoredTileDrag_) {
        for (const auto& [id, frame] : drawerFrameStore.tile)
            if (shownIDs.count(id) && frame.contains(start)) {
                ignoredTileDrag_ = true;
                return;
            }
        isMarqueeDragging_ = true;
        marqueeBase_.clear();
        if (additive)
            for (const auto& id : selectedIDs_)
                if (shownIDs.count(id)) marqueeBase_.insert(id);
        actions_.remove("inspection");
        inspectionID_.reset();
        drawerInspectionSegments.clear();
    }
    if (!isMarqueeDragging_) return;
    const QRectF rect(std::min(start.x(), current.x()), std::min(start.y(), current.y()),
                      std::abs(current.x() - start.x()), std::abs(current.y() - start.y()));
    marqueeRect_ = rect;
    auto selection = marqueeBase_;
    for (const auto& [id, frame] : drawerFrameStore.thumbnail) {
        if (!shownIDs.count(id)) continue;
        // The disc inscribed in the thumbnail's frame must meet the rectangle.
        const QPointF centre = frame.center();
        const double radius = std::min(frame.width(), frame.height()) / 2;
        const double cx = std::clamp(centre.x(), rect.left(), rect.right());
        const double cy = std::clamp(centre.y(), rect.top(), rect.bottom());
        const double dx = centre.x() - cx;
        const double dy = centre.y() - cy;
        if (dx * dx + dy * dy <= radius * radius) selection.insert(id);
    }
    if (selection != selectedIDs_) selectedIDs_ = std::move(selection);
    publish();
}

void LinksPageModel::endDrawerMarquee(const std::vector<VaultItem>& drawerItems) {
    if (isMarqueeDragging_) {
        std::optional<std::string> primary;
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
    const auto& placements = shell_.graphItemPlacements.get();
    const auto found = placements.find(id);
    if (found == placements.end()) return true;
    if (groupID) return !found->second.groupID || *found->second.groupID != *groupID;
    return found->second.location != GraphItemPlacement::Location::stash;
}

const std::vector<std::string>& LinksPageModel::activeGraphDragItemIDs() const {
    return currentGraphDragItemIDs.empty() ? canvas::GraphView::graphDragItemIDs() : currentGraphDragItemIDs;
}

bool LinksPageModel::isGraphDragIncoming(const std::optional<std::string>& groupID) const {
    const auto& dragged = activeGraphDragItemIDs();
    return std::any_of(dragged.begin(), dragged.end(),
                       [&](const std::string& id) { return canMoveIntoCollection(id, groupID); });
}

bool LinksPageModel::receiveDrawerDrop(const std::string& text, const std::optional<std::string>& groupID) {
    const auto ids = graph::graphItemIDs(text);
    if (!ids) return false;
    std::vector<std::string> moving;
    for (const auto& id : *ids)
        if (canMoveIntoCollection(id, groupID)) moving.push_back(id);
    if (moving.empty()) return false;
    retractLinks(moving);
    shell_.placeGraphItems(
        moving, groupID ? GraphItemPlacement::Location::group : GraphItemPlacement::Location::stash, groupID);
    return true;
}

bool LinksPageModel::receiveTileDrop(const std::string& text, const std::string& tileItemID) {
    const auto ids = graph::graphItemIDs(text);
    if (!ids) return false;
    if (std::find(ids->begin(), ids->end(), tileItemID) != ids->end()) return false;
    retractLinks(*ids);
    shell_.moveGraphItems(*ids, tileItemID);
    return true;
}

int LinksPageModel::stashDisplayedCount() const {
    return stashDisplayedCount_ ? *stashDisplayedCount_ : static_cast<int>(stashItems().size());
}

void LinksPageModel::stashCountChanged(int previous, int current) {
    actions_.remove("stashRoll");
    stashRollSteps_.clear();
    if (current <= previous || reduceMotion) {
        stashDisplayedCount_ = current;
        return;
    }
    const int start = stashDisplayedCount_ ? *stashDisplayedCount_ : previous;
    if (current - start > 20) {
        stashRollSteps_ = {current};
    } else {
        for (int step = start + 1; step <= current; ++step) stashRollSteps_.push_back(step);
    }
    // One step now, the next 0.16 s later, and so on.
    auto advance = std::make_shared<std::function<void()>>();
    *advance = [this, advance] {
        if (stashRollSteps_.empty()) return;
        stashDisplayedCount_ = stashRollSteps_.front();
        stashRollSteps_.erase(stashRollSteps_.begin());
        publish();
        if (!stashRollSteps_.empty()) actions_.after("stashRoll", 0.16, [advance] { (*advance)(); });
    };
    (*advance)();
    stashReceiptScale_ = 1.08;
    actions_.after("stashReceipt", 0.14, [this] {
        stashReceiptScale_ = 1;
        publish();
    });
}

void LinksPageModel::setStashHovered(bool hovered) {
    actions_.remove("stashWiggle");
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

// MARK: link operations and animations

void LinksPageModel::connectItems(const std::string& centerID, const std::vector<std::string>& targetIDs,
                                  const std::optional<graph::RelationshipDropSeparation>& separation) {
    if (!shell_.store) return;
    auto alive = alive_;
    shell_.createGraphManualLinks(shell_.store, centerID, targetIDs,
                                  [this, alive, centerID, separation](std::vector<std::string> connected) {
                                      if (*alive) celebrateConnection(centerID, connected, separation);
                                  });
}

void LinksPageModel::celebrateConnection(const std::string& centerID,
                                         const std::vector<std::string>& targetIDs,
                                         const std::optional<graph::RelationshipDropSeparation>& separation) {
    if (!showManualLinks_) shell_.addTemporaryGraphManualLinks(centerID, targetIDs);
    const auto id = platform::randomUUID();
    celebration_ = ConnectionCelebration{id, centerID, targetIDs, separation};
    actions_.after("celebration:" + id, 2.0, [this, id] {
        if (celebration_ && celebration_->id == id) {
            celebration_.reset();
            publish();
        }
    });
    publish();
}

void LinksPageModel::setRetraction(std::vector<LinkRetraction> links, bool clearsAfterTwoSeconds) {
    const auto id = platform::randomUUID();
    retraction_ = DisconnectionRetraction{id, std::move(links)};
    if (clearsAfterTwoSeconds)
        actions_.after("retraction:" + id, 2.0, [this, id] {
            if (retraction_ && retraction_->id == id) {
                retraction_.reset();
                publish();
            }
        });
    publish();
}

void LinksPageModel::disconnectManualLink(const std::string& linkID) {
    const auto& links = shell_.allLinks.get();
    const auto found =
        std::find_if(links.begin(), links.end(), [&](const ItemLink& link) { return link.id == linkID; });
    if (found == links.end() || found->kind != ItemLink::Kind::manual) return;
    const ItemLink link = *found;
    std::optional<LinkRetraction> geometry;
    if (scene) geometry = scene->retractionSnapshot(linkID);
    if (!shell_.store) return;
    auto alive = alive_;
    shell_.removeManualLinks(shell_.store, link.sourceItemID, std::vector<std::string>{link.targetItemID},
                             [this, alive, linkID, geometry](std::vector<ItemLink> removed) {
                                 if (*alive) finishManualDisconnection(removed, linkID, geometry);
                             });
}

void LinksPageModel::finishManualDisconnection(const std::vector<ItemLink>& removed,
                                               const std::string& linkID,
                                               const std::optional<LinkRetraction>& geometry) {
    const bool wasRemoved =
        std::any_of(removed.begin(), removed.end(), [&](const ItemLink& link) { return link.id == linkID; });
    if (!wasRemoved || !geometry) return;
    setRetraction({*geometry}, true);
}

void LinksPageModel::moveItemsToTrash(const std::vector<std::string>& ids,
                                      const std::vector<TrashRetractionSnapshot>& snapshots) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<std::string> paths;
    for (const auto& candidate : shell_.items.get())
        if (wanted.count(candidate.id)) paths.push_back(candidate.managedPath);
    if (paths.empty()) return;
    auto alive = alive_;
    shell_.moveToTrash(
        paths, nullptr, [this, alive, snapshots](std::set<std::string> trashed, std::exception_ptr failure) {
            if (failure)
                shell_.activePresentation =
                    WindowPresentation::error(localized("无法移到回收站"), L10n::userMessage(failure));
            if (!*alive) return;
            std::vector<LinkRetraction> links;
            std::set<std::string> seen;
            for (const auto& snapshot : snapshots)
                if (trashed.count(snapshot.removedItemID) && seen.insert(snapshot.link.linkID).second)
                    links.push_back(snapshot.link);
            if (!links.empty()) setRetraction(std::move(links), false);
        });
}

void LinksPageModel::retractLinks(const std::vector<std::string>& removedItemIDs) {
    std::set<std::string> onCanvas;
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& id : removedItemIDs)
        if (!placements.count(id)) onCanvas.insert(id);
    if (onCanvas.empty() || !scene) return;
    std::vector<LinkRetraction> links;
    for (const auto& link : shell_.allLinks.get()) {
        if (!onCanvas.count(link.sourceItemID) && !onCanvas.count(link.targetItemID)) continue;
        if (auto geometry = scene->retractionSnapshot(link.id)) links.push_back(std::move(*geometry));
    }
    if (!links.empty()) setRetraction(std::move(links), false);
}

void LinksPageModel::disconnect(const ItemLink& link) {
    if (link.kind == ItemLink::Kind::manual) {
        disconnectManualLink(link.id);
        return;
    }
    exclusionSnapshot_ = scene ? scene->retractionSnapshot(link.id) : std::nullopt;
    proposedExclusion_ = link;
    publish();
}

void LinksPageModel::proposeBulkDisconnection(const std::string& itemID,
                                              const std::optional<std::vector<std::string>>& others,
                                              std::vector<LinkRetraction> retractions) {
    proposedDisconnection_ = BulkDisconnection{itemID, others, std::move(retractions)};
    publish();
}

void LinksPageModel::proposeGroup(const std::vector<std::string>& ids, graph::Point point) {
    groupDraft_ = GroupDraft{ids, point};
    groupName.clear();
    publish();
}

void LinksPageModel::placeItems(const std::vector<std::string>& ids,
                                std::optional<GraphItemPlacement::Location> location,
                                const std::optional<std::string>& groupID) {
    retractLinks(ids);
    shell_.placeGraphItems(ids, location, groupID);
}

void LinksPageModel::restoreItems(const std::vector<std::string>& ids, graph::Point point,
                                  const std::optional<std::string>& groupID) {
    if (std::any_of(ids.begin(), ids.end(),
                    [&](const std::string& id) { return selectedIDs_.count(id) > 0; }))
        resetDrawerSelection();
    if (groupID) {
        retractLinks(ids);
        shell_.placeGraphItems(ids, GraphItemPlacement::Location::group, groupID);
        return;
    }
    std::map<std::string, GraphPoint> positions;
    for (std::size_t i = 0; i < ids.size(); ++i)
        positions[ids[i]] = GraphPoint{point.x + 120.0 * static_cast<double>(i % 4),
                                       point.y - 120.0 * static_cast<double>(i / 4)};
    shell_.saveGraphNodePositions(positions);
    shell_.placeGraphItems(ids, std::nullopt, std::nullopt);
}

// MARK: confirmations

std::string LinksPageModel::semanticExclusionMessage() const {
    if (!proposedExclusion_) return {};
    return itemName(proposedExclusion_->sourceItemID, "当前文件") + " \u2194 " +
           itemName(proposedExclusion_->targetItemID, "目标文件") + "\n" +
           localized("你可以在设置中取消排除。");
}

void LinksPageModel::confirmSemanticExclusion() {
    if (!proposedExclusion_) return;
    const auto link = *proposedExclusion_;
    const auto snapshot = exclusionSnapshot_;
    auto alive = alive_;
    shell_.excludeSemanticLink(link, [this, alive, snapshot] {
        if (*alive && snapshot) setRetraction({*snapshot}, false);
    });
    proposedExclusion_.reset();
    exclusionSnapshot_.reset();
    publish();
}

void LinksPageModel::cancelSemanticExclusion() {
    proposedExclusion_.reset();
    exclusionSnapshot_.reset();
    publish();
}

void LinksPageModel::dismissSemanticExclusion() {
    proposedExclusion_.reset();
    publish();
}

std::string LinksPageModel::bulkDisconnectionTitle() const {
    return localized(proposedDisconnection_ && proposedDisconnection_->otherIDs ? "断开与所选文件的手动连接？"
                                                                                : "断开所有手动连接？");
}

std::string LinksPageModel::bulkDisconnectionMessage() const {
    if (!proposedDisconnection_) return {};
    const auto name = itemName(proposedDisconnection_->itemID, "当前文件");
    if (proposedDisconnection_->otherIDs)
        return localizedTemplate("links.disconnectOthers",
                                 {name, decimal(proposedDisconnection_->otherIDs->size())});
    std::size_t count = 0;
    for (const auto& link : shell_.allLinks.get())
        if (link.kind == ItemLink::Kind::manual && (link.sourceItemID == proposedDisconnection_->itemID ||
                                                    link.targetItemID == proposedDisconnection_->itemID))
            ++count;
    return localizedTemplate("links.disconnectAllConfirm", {name, decimal(count)});
}

void LinksPageModel::confirmBulkDisconnection() {
    if (proposedDisconnection_ && shell_.store) {
        const auto proposal = *proposedDisconnection_;
        auto alive = alive_;
        shell_.removeManualLinks(shell_.store, proposal.itemID, proposal.otherIDs,
                                 [this, alive, proposal](std::vector<ItemLink> removed) {
                                     if (!*alive) return;
                                     std::set<std::string> ids;
                                     for (const auto& link : removed) ids.insert(link.id);
                                     std::vector<LinkRetraction> kept;
                                     for (const auto& record : proposal.retractions)
                                         if (ids.count(record.linkID)) kept.push_back(record);
                                     if (!kept.empty()) setRetraction(std::move(kept), true);
                                 });
    }
    proposedDisconnection_.reset();
    publish();
}

void LinksPageModel::cancelBulkDisconnection() {
    proposedDisconnection_.reset();
    publish();
}

std::string LinksPageModel::externalImportMessage() const {
    if (!proposedImport_) return {};
    return localizedTemplate("links.importAndConnect", {decimal(proposedImport_->urls.size()),
                                                        itemName(proposedImport_->targetID, "目标文件")});
}

void LinksPageModel::confirmExternalImport() {
    if (!proposedImport_) return;
    const auto proposal = *std::exchange(proposedImport_, std::nullopt);
    importStagedFiles(proposal.urls, proposal.failures, proposal.staging, proposal.targetID);
}

void LinksPageModel::cancelExternalImport() {
    if (proposedImport_) {
        std::error_code ignored;
        fs::remove_all(proposedImport_->staging, ignored);
    }
    proposedImport_.reset();
    ++externalDropCancelRevision_;
    publish();
}

// MARK: drops from outside

bool LinksPageModel::externalDrop(const std::vector<fs::path>& files, const std::optional<QImage>& image,
                                  const std::optional<std::string>& targetID) {
    if (!canAcceptExternalDrop()) return false;
    isReceiving_ = true;
    publish();
    // A private folder of the temporary folder: mkdtemp makes it 0700 under a name no one can guess.
    std::string pattern = (stagingParent / "tessaril-drop-XXXXXX").string();
    const bool created = ::mkdtemp(pattern.data()) != nullptr;
    const fs::path staging = created ? fs::path(pattern) : stagingParent / "tessaril-drop";
    if (!created) {
        isReceiving_ = false;
        const std::string failure = localizedTemplate("files.tempError", {std::strerror(errno)});
        if (shell_.store) {
            const auto reception = shell_.openImportOperation("app.importingFiles", 0);
            shell_.importFilesToInbox(std::nullopt, shell_.store, std::nullopt, {}, clock_.now(), reception,
                                      {}, {failure});
        } else {
            shell_.importStatus = localized("文件库尚未就绪，请稍后重试");
        }
        publish();
        return true;
    }
    std::vector<fs::path> urls;
    std::vector<std::string> failures;
    if (image && files.empty()) {
        // Picture data without a file stands in for a promised file: written into the staging folder.
        const fs::path file = staging / "image.png";
        if (image->save(QString::fromStdString(file.string()), "PNG"))
            urls.push_back(file);
        else
            failures.push_back(localizedTemplate("files.photoError", {file.filename().string()}));
    } else {
        urls = files;
    }
    // The completion runs on a later turn of the main loop, never inside the drop.
    auto alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive, urls, failures, staging, targetID] {
            if (*alive) receptionCompleted(urls, failures, staging, targetID);
        },
        Qt::QueuedConnection);
    return true;
}

void LinksPageModel::receptionCompleted(std::vector<fs::path> urls, std::vector<std::string> failures,
                                        fs::path staging, std::optional<std::string> targetID) {
    isReceiving_ = false;
    if (!targetID || urls.empty()) {
        importStagedFiles(urls, failures, staging, std::nullopt);
        return;
    }
    proposedImport_ =
        ExternalImportProposal{std::move(urls), std::move(failures), std::move(staging), *targetID};
    publish();
}

void LinksPageModel::importStagedFiles(const std::vector<fs::path>& urls,
                                       const std::vector<std::string>& failures, const fs::path& staging,
                                       const std::optional<std::string>& targetID) {
    isImporting_ = true;
    if (!shell_.store) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        shell_.importStatus = localized("文件库尚未就绪，请稍后重试");
        importCompleted({}, targetID);
        return;
    }
    const auto reception = shell_.openImportOperation("app.importingFiles", static_cast<int>(urls.size()));
    auto alive = alive_;
    shell_.importFilesToInbox(
        staging, shell_.store, targetID, urls, clock_.now(), reception,
        [this, alive, targetID](std::vector<std::string> imported) {
            if (*alive) importCompleted(imported, targetID);
        },
        failures);
    publish();
}

void LinksPageModel::importChosenFiles(AppShellState& shell, const std::vector<fs::path>& urls,
                                       platform::Clock::WallTime date) {
    if (urls.empty()) return;
    if (!shell.store) {
        shell.importStatus = localized("文件库尚未就绪，请稍后重试");
        return;
    }
    const auto reception = shell.openImportOperation("app.importingFiles", static_cast<int>(urls.size()));
    shell.importFilesToInbox(std::nullopt, shell.store, std::nullopt, urls, date, reception, {}, {});
}

void LinksPageModel::importCompleted(const std::vector<std::string>& importedIDs,
                                     const std::optional<std::string>& targetID) {
    isImporting_ = false;
    if (targetID && !importedIDs.empty())
        celebrateConnection(*targetID, importedIDs, std::nullopt);
    else
        publish();
}

// MARK: group name and quick tag alerts

std::string LinksPageModel::groupAlertTitle() const {
    return localized(groupDraft_ ? "建立分组" : "重命名分组");
}

void LinksPageModel::beginGroupRename(const std::string& groupID, const std::string& fallbackName) {
    groupName = fallbackName;
    for (const auto& group : shell_.graphGroups.get())
        if (group.id == groupID) groupName = group.name;
    renamingGroupID_ = groupID;
    publish();
}

void LinksPageModel::saveGroupName() {
    const auto name = trimmed(groupName);
    if (!name.empty()) {
        if (groupDraft_)
            shell_.createGraphGroup(name, groupDraft_->ids, groupDraft_->point.x, groupDraft_->point.y);
        else if (renamingGroupID_)
            shell_.renameGraphGroup(*renamingGroupID_, name);
    }
    groupDraft_.reset();
    renamingGroupID_.reset();
    publish();
}

void LinksPageModel::cancelGroupName() {
    groupDraft_.reset();
    renamingGroupID_.reset();
    publish();
}

std::string LinksPageModel::quickTagTitle() const {
    if (!pendingQuickTag_) return localized("添加标签？");
    return localizedTemplate("files.confirmAddTag",
                             {decimal(pendingQuickTag_->itemIDs.size()), pendingQuickTag_->tagName});
}

void LinksPageModel::tagTargetChanged(const std::optional<std::string>& tagID) {
    if (pendingQuickTag_ && !tagID) return;
    dropTargetTagID_ = tagID;
    publish();
}

void LinksPageModel::tagDrop(const std::vector<std::string>& ids, const std::string& tagID) {
    if (!isTagPanelExpanded || ids.empty()) return;
    for (const auto& tag : shell_.linkFilterTags())
        if (tag.id == tagID) {
            pendingQuickTag_ = PendingQuickTagDrop{tagID, tag.name, ids};
            publish();
            return;
        }
}

void LinksPageModel::confirmQuickTag() {
    if (!pendingQuickTag_) return;
    const auto drop = *std::exchange(pendingQuickTag_, std::nullopt);
    dropTargetTagID_.reset();
    auto alive = alive_;
    shell_.addTag(drop.tagID, drop.tagName, drop.itemIDs, [this, alive, tagID = drop.tagID](bool added) {
        if (!*alive || !added) return;
        flashingTagID_ = tagID;
        publish();
        actions_.after("tagFlash", 0.18, [this] {
            flashingTagID_.reset();
            publish();
        });
    });
    publish();
}

void LinksPageModel::cancelQuickTag() {
    pendingQuickTag_.reset();
    dropTargetTagID_.reset();
    publish();
}

// MARK: find and focus

void LinksPageModel::closeFind() {
    findBridge.reset();
    isFindPresented_ = false;
    publish();
}

double LinksPageModel::findBarWidth(double width) {
    return std::min(std::max(width / 3, 360.0), std::max(width - 32, 200.0));
}

void LinksPageModel::focusGraphItem(const std::string& id, bool fromFind) {
    const auto& placements = shell_.graphItemPlacements.get();
    const auto found = placements.find(id);
    if (found != placements.end()) {
        if (found->second.location == GraphItemPlacement::Location::stash) {
            if (!stashIsOpen_) openStashDrawer();
        } else if (found->second.groupID && found->second.groupID != openGroupID_) {
            openGroupDrawer(*found->second.groupID);
        }
        selectDrawerItem(id, false, !fromFind);
        if (fromFind) {
            if (scene) scene->clearSelection();
            revealRequest_ = DrawerKeyboardRevealRequest{platform::randomUUID(), id};
        }
        publish();
        return;
    }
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
    const auto id = *shell_.graphFocusItemID.get();
    focusGraphItem(id, false);
    shell_.graphFocusItemID = std::nullopt;
}

// MARK: the drawer item menu

std::vector<std::string> LinksPageModel::actionTargets(const std::string& itemID,
                                                       const std::vector<VaultItem>& drawerItems) const {
    if (!selectedIDs_.count(itemID)) return {itemID};
    std::vector<std::string> ids;
    for (const auto& candidate : drawerItems)
        if (selectedIDs_.count(candidate.id)) ids.push_back(candidate.id);
    return ids;
}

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
        selection.erase(item.id);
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
    const auto trashTargets = actionTargets(item.id, drawerItems);
    menu.push_back(
        action("移到回收站", "trash", [this, trashTargets] { moveItemsToTrash(trashTargets, {}); }));
    return menu;
}

// MARK: status texts

std::optional<std::pair<std::string, std::string>> LinksPageModel::emptyState() const {
    if (!shell_.isGraphDataReady.get() || !shell_.isGraphLayoutReady.get() || shell_.isGraphOptimizing.get())
        return std::nullopt;
    if (!shell_.graphGroups->empty() || !stashItems().empty()) return std::nullopt;
    const std::size_t shown =
        shell_.hasActiveLinkFilter() ? shell_.linkFilteredItemIDs().size() : shell_.items->size();
    if (shown != 0) return std::nullopt;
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

// The quick item filters of the browser pages and of the Links page, and the tag lists of their panels.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "localization/L10n.hpp"
#include "app/search/SearchFacet.hpp"
#include "app/search/SearchText.hpp"

namespace tessaril::search {

namespace {

// The language is asked for at each call, so labels built after a language change use the new one.
std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Wall-clock time since the epoch. Callers read it once per pass, so that every item in the pass
// is judged against the same moment.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One common tag is enough: an item tagged a and b matches a selection of b and c. An empty
// selection matches nothing, so callers test for it first and skip this check.
bool sharesTag(const std::map<std::string, std::set<std::string>>& itemTagIDs, const std::string& itemID,
               const std::set<std::string>& selected) {
    auto found = itemTagIDs.find(itemID);
    if (found == itemTagIDs.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const std::string& id) { return selected.contains(id); });
}

}  // namespace

std::vector<VaultItem> SearchFacet::quickFilteredItems() {
    std::vector<VaultItem> base;
    // An active search replaces the item list even when it found nothing; the flags then narrow
    // the results in their given order.
    if (state_.hasActiveSearch) {
        base.reserve(state_.searchResults.size());
        for (const auto& result : state_.searchResults) base.push_back(result.item);
    } else {
        base = host_.items();
    }
    const std::int64_t now = nowMilliseconds();
    if (!state_.favoritesOnly && !state_.recentOnly) return base;
    std::vector<VaultItem> kept;
    // With both flags on, an item must pass both. The items are moved out of base, which is this
    // method's own copy and is not read again.
    for (auto& item : base)
        if ((!state_.favoritesOnly || item.isFavorite) && (!state_.recentOnly || isRecent(item, now)))
            kept.push_back(std::move(item));
    return kept;
}

std::vector<VaultItem> SearchFacet::tagFilteredItems(const std::vector<VaultItem>& items) {
    // No selected tag means no tag filter, so the whole list comes back.
    if (state_.selectedFilterTagIDs.empty()) return items;
    const auto& tags = host_.itemTagIDs();
    std::vector<VaultItem> kept;
    for (const auto& item : items)
        if (sharesTag(tags, item.id, state_.selectedFilterTagIDs)) kept.push_back(item);
    return kept;
}

bool SearchFacet::hasActiveItemFilter() const {
    return state_.favoritesOnly || state_.recentOnly || !state_.selectedFilterTagIDs.empty();
}

// Counts tags over the items that `includes` accepts, and lists them with that count in place of
// their own usageCount. Ids without a record in allTags are left out.
std::vector<VaultTag> SearchFacet::countedTags(const std::function<bool(const std::string&)>& includes,
                                               const std::set<std::string>& selected) {
    std::map<std::string, int> counts;
    for (const auto& [itemID, tagIDs] : host_.itemTagIDs()) {
        if (!includes(itemID)) continue;
        for (const auto& tagID : tagIDs) ++counts[tagID];
    }
    std::vector<VaultTag> kept;
    for (const auto& tag : host_.allTags()) {
        auto found = counts.find(tag.id);
        const int count = found == counts.end() ? 0 : found->second;
        // A selected tag stays listed at a count of 0, so that the user can still see it and
        // switch it off.
        if (count >= 1 || selected.contains(tag.id)) kept.push_back(VaultTag{tag.id, tag.name, count});
    }
    // Most used first, then by name: counts of b 3, a 1 and c 3 give b, c, a. Tags equal in both
    // keep their order from allTags.
    std::stable_sort(kept.begin(), kept.end(), [](const VaultTag& a, const VaultTag& b) {
        if (a.usageCount != b.usageCount) return a.usageCount > b.usageCount;
        return text::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    return kept;
}

void SearchFacet::refreshFilterTags() {
    // Only the ids of the quick-filtered items count: a hashed set of views into the records, no copy of
    // the list (it runs after every change of the item list). Only tagged items can count, so the set
    // holds those alone: a large vault with few tags builds no set of every id.
    std::unordered_set<std::string_view> tagged;
    tagged.reserve(host_.itemTagIDs().size());
    // The views point at the keys of the host's map, and those in `ids` at the item records.
    // Neither may change before countedTags has finished below.
    for (const auto& [itemID, tagIDs] : host_.itemTagIDs()) tagged.insert(itemID);
    std::unordered_set<std::string_view> ids;
    const std::int64_t now = nowMilliseconds();
    const auto consider = [&](const VaultItem& item) {
        if (tagged.contains(item.id) && (!state_.favoritesOnly || item.isFavorite) &&
            (!state_.recentOnly || isRecent(item, now)))
            ids.insert(item.id);
    };
    if (tagged.empty()) {
        // Nothing is tagged: no item needs looking at.
    } else if (state_.hasActiveSearch) {
        for (const auto& result : state_.searchResults) consider(result.item);
    } else {
        for (const auto& item : host_.items()) consider(item);
    }
    // With no ids gathered every count is 0, and just the selected tags remain in the list.
    assign(state_.filterTags, countedTags([&](const std::string& id) { return ids.contains(id); }, state_.selectedFilterTagIDs),
           SearchProperty::filterTags);
}

void SearchFacet::clearItemFilters() {
    assign(state_.favoritesOnly, false, SearchProperty::favoritesOnly);
    assign(state_.recentOnly, false, SearchProperty::recentOnly);
    assign(state_.selectedFilterTagIDs, {}, SearchProperty::selectedFilterTagIDs);
    // Comes last because the recount reads the flags and the selection cleared above. The link
    // filters are left as they are.
    refreshFilterTags();
}

void SearchFacet::toggleFilterTag(const std::string& tagID) {
    std::set<std::string> selected = state_.selectedFilterTagIDs;
    // erase returns 0 when the tag was not selected, and only then is it added: toggling b turns
    // {a, b} into {a}, and again into {a, b}. The work is done on a copy so that the state changes
    // through assign.
    if (!selected.erase(tagID)) selected.insert(tagID);
    assign(state_.selectedFilterTagIDs, std::move(selected), SearchProperty::selectedFilterTagIDs);
}

void SearchFacet::toggleLinkFilterTag(const std::string& tagID) {
    std::set<std::string> selected = state_.selectedLinkFilterTagIDs;
    if (!selected.erase(tagID)) selected.insert(tagID);
    assign(state_.selectedLinkFilterTagIDs, std::move(selected), SearchProperty::selectedLinkFilterTagIDs);
}

void SearchFacet::setSelectedFilterTagIDs(std::set<std::string> tagIDs) {
    assign(state_.selectedFilterTagIDs, std::move(tagIDs), SearchProperty::selectedFilterTagIDs);
}

void SearchFacet::setSelectedLinkFilterTagIDs(std::set<std::string> tagIDs) {
    assign(state_.selectedLinkFilterTagIDs, std::move(tagIDs), SearchProperty::selectedLinkFilterTagIDs);
}

std::vector<VaultTag> SearchFacet::selectedFilterTags() {
    std::vector<VaultTag> selected;
    // Follows the order of allTags, not that of the selected ids, and skips ids that have no tag
    // record.
    for (const auto& tag : host_.allTags())
        if (state_.selectedFilterTagIDs.contains(tag.id)) selected.push_back(tag);
    return selected;
}

// Favourites, recent and the tag names are joined by a dot, with the tags forming one part:
// favourites plus tags A and B give the favourites label, the dot, then A and B with the localized
// separator between them.
std::string SearchFacet::activeFilterLabels() {
    std::vector<std::string> parts;
    if (state_.favoritesOnly) parts.push_back(localized("收藏"));
    if (state_.recentOnly) parts.push_back(localized("最近"));
    if (!state_.selectedFilterTagIDs.empty()) {
        const std::string separator = localized("、");
        std::string names;
        for (const auto& tag : selectedFilterTags()) names += (names.empty() ? "" : separator) + tag.name;
        parts.push_back(names);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : " · ") + parts[i];
    return joined;
}

void SearchFacet::showItemDirectory(const VaultItem& item) {
    clearItemFilters();
    const auto slash = item.managedPath.rfind('/');
    // Cuts the path at its last slash: "inbox/notes/a.pdf" gives "inbox/notes", and a path without
    // a slash gives the empty string.
    host_.setCurrentDirectory(slash == std::string::npos ? std::string() : item.managedPath.substr(0, slash));
}

void SearchFacet::showFilesTagged(const std::string& tagID, int usageCount) {
    if (usageCount <= 0) return;
    host_.showFilesPage();
    // Must come before the tag is assigned, since it empties the selection. It also drops the
    // favourite and recent filters, which could hide tagged files.
    clearItemFilters();
    host_.setCurrentDirectory("inbox");
    assign(state_.selectedFilterTagIDs, std::set<std::string>{tagID}, SearchProperty::selectedFilterTagIDs);
    assign(state_.isTagFilterPanelExpanded, true, SearchProperty::isTagFilterPanelExpanded);
}

bool SearchFacet::hasActiveLinkFilter() const {
    return state_.linkFavoritesOnly || state_.linkRecentOnly || !state_.selectedLinkFilterTagIDs.empty();
}

std::set<std::string> SearchFacet::linkFilteredItemIDs() {
    const auto& items = host_.items();
    std::set<std::string> canvas;
    // The starting set is the items for which isPlacedInGraph is false; the filters below can only
    // narrow it.
    for (const auto& item : items)
        if (!host_.isPlacedInGraph(item.id)) canvas.insert(item.id);
    if (!hasActiveLinkFilter()) return canvas;
    const std::int64_t now = nowMilliseconds();
    const auto& tags = host_.itemTagIDs();
    std::set<std::string> kept;
    for (const auto& item : items) {
        if (!canvas.contains(item.id)) continue;
        if (state_.linkFavoritesOnly && !item.isFavorite) continue;
        if (state_.linkRecentOnly && !isRecent(item, now)) continue;
        // The selection is tested for emptiness first because sharesTag would reject every item
        // against an empty one.
        if (!state_.selectedLinkFilterTagIDs.empty() && !sharesTag(tags, item.id, state_.selectedLinkFilterTagIDs))
            continue;
        kept.insert(item.id);
    }
    return kept;
}

std::vector<ItemLink> SearchFacet::linkFilteredLinks() {
    const std::set<std::string> ids = linkFilteredItemIDs();
    std::vector<ItemLink> kept;
    for (const auto& link : host_.allLinks())
        if (ids.contains(link.sourceItemID) && ids.contains(link.targetItemID)) kept.push_back(link);
    return kept;
}

// Counts over every item that passes the two link flags, whatever its graph placement or the tags
// selected, so picking one tag does not lower the counts of the others.
std::vector<VaultTag> SearchFacet::linkFilterTags() {
    const std::int64_t now = nowMilliseconds();
    std::unordered_set<std::string_view> ids;
    ids.reserve(host_.items().size());
    for (const auto& item : host_.items())
        if ((!state_.linkFavoritesOnly || item.isFavorite) && (!state_.linkRecentOnly || isRecent(item, now)))
            ids.insert(item.id);
    return countedTags([&](const std::string& id) { return ids.contains(id); }, state_.selectedLinkFilterTagIDs);
}

void SearchFacet::setFavoritesOnly(bool value) { assign(state_.favoritesOnly, value, SearchProperty::favoritesOnly); }
void SearchFacet::setRecentOnly(bool value) { assign(state_.recentOnly, value, SearchProperty::recentOnly); }
void SearchFacet::setTagFilterPanelExpanded(bool value) {
    assign(state_.isTagFilterPanelExpanded, value, SearchProperty::isTagFilterPanelExpanded);
}
void SearchFacet::setLinkFavoritesOnly(bool value) {
    // linkFilteredItemIDs and linkFilterTags read the link flags at each call, so their next
    // results follow this value.
    assign(state_.linkFavoritesOnly, value, SearchProperty::linkFavoritesOnly);
}
void SearchFacet::setLinkRecentOnly(bool value) { assign(state_.linkRecentOnly, value, SearchProperty::linkRecentOnly); }
void SearchFacet::setLinkTagFilterPanelExpanded(bool value) {
    assign(state_.isLinkTagFilterPanelExpanded, value, SearchProperty::isLinkTagFilterPanelExpanded);
}

}  // namespace tessaril::search

/*
 * Compares two readings of the item list by id and record digest, giving a plan that keeps
 * unchanged records by index and carries copies of the others. Preparation digests the new list,
 * compares it with the earlier digest if there is one, then moves the list into shared storage.
 * The earlier records themselves are needed only when a plan is applied.
 */
#include "app/shell/ItemListChange.hpp"

#include <functional>
#include <string_view>

namespace tessaril {

std::shared_ptr<ItemListDigest> ItemListDigest::of(const std::vector<VaultItem>& items) {
    auto digest = std::make_shared<ItemListDigest>();
    digest->entries.reserve(items.size());
    digest->count = items.size();
    for (std::size_t index = 0; index < items.size(); ++index) {
        const auto& item = items[index];
        digest->entries.emplace(item.id, Entry{recordDigest(item), index, item.contentVersion, item.fileModifiedAt});
    }
    return digest;
}

// Indices are checked as well as the count, because a pure reordering leaves fresh empty: sources
// {1, 0} against two previous items is still a change.
bool ItemListChange::changesNothing(std::size_t previousCount) const {
    if (!fresh.empty() || sources.size() != previousCount) return false;
    for (std::size_t index = 0; index < sources.size(); ++index)
        if (sources[index] != index) return false;
    return true;
}

ItemListChange ItemListChange::between(const ItemListDigest& before, const std::vector<VaultItem>& after) {
    ItemListChange change;
    change.sources.reserve(after.size());
    std::size_t kept = 0;
    for (const auto& item : after) {
        const auto found = before.entries.find(item.id);
        if (found != before.entries.end()) {
            ++kept;
            if (found->second.digest == recordDigest(item)) {
                change.sources.emplace_back(found->second.index);
                continue;
            }
            // A differing digest alone does not list the item here, but its record goes into fresh
            // either way.
            if (found->second.contentVersion != item.contentVersion || found->second.fileModifiedAt != item.fileModifiedAt)
                change.changedContent.push_back(item.id);
        }
        change.freshAt.push_back(change.sources.size());
        change.sources.emplace_back(std::nullopt);
        change.fresh.push_back(item);
    }
    if (kept < before.entries.size()) {
        std::unordered_map<std::string_view, bool> present;
        present.reserve(after.size());
        // The keys are views into change.fresh, which must stay unmodified while this map is in
        // use.
        for (const auto& item : change.fresh) present.emplace(item.id, true);
        std::vector<bool> used(before.count, false);
        for (const auto& source : change.sources)
            if (source && *source < used.size()) used[*source] = true;
        for (const auto& [id, entry] : before.entries)
            if (!used[entry.index] && !present.count(id)) change.vanished.push_back(id);
    }
    return change;
}

// Good for one use, since it moves records out of both previous and fresh. The indices are not
// checked, so previous must be the list the digest was made from.
std::vector<VaultItem> ItemListChange::apply(std::vector<VaultItem>& previous) {
    std::vector<VaultItem> next;
    next.reserve(sources.size());
    std::size_t taken = 0;
    for (const auto& source : sources) {
        if (source) next.push_back(std::move(previous[*source]));
        else next.push_back(std::move(fresh[taken++]));
    }
    return next;
}

PreparedItemList PreparedItemList::prepare(std::shared_ptr<const ItemListDigest> before, std::vector<VaultItem> all) {
    PreparedItemList prepared;
    // The digest and the comparison both read the list, so they come before the move that empties
    // it.
    prepared.digest = ItemListDigest::of(all);
    if (before) prepared.change = std::make_shared<ItemListChange>(ItemListChange::between(*before, all));
    prepared.whole = std::make_shared<std::vector<VaultItem>>(std::move(all));
    prepared.comparedWith = std::move(before);
    return prepared;
}

}  // namespace tessaril

#include "app/shell/ItemListChange.hpp"

#include <functional>
#include <string_view>

namespace tessaril {
namespace {

// FNV-1a over the bytes of each field, fields separated so that moving text between two fields changes it.
class Digest {
public:
    void add(std::string_view text) {
        for (const char c : text) mix(static_cast<unsigned char>(c));
        mix(0xff);
        mix(text.size() & 0xff);
    }
    void add(std::int64_t number) {
        for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>((number >> shift) & 0xff));
    }
    void add(const std::optional<std::int64_t>& number) {
        mix(number ? 1 : 0);
        if (number) add(*number);
    }
    std::uint64_t value() const { return hash_; }

private:
    void mix(std::uint64_t byte) {
        hash_ ^= byte;
        hash_ *= 0x100000001b3ULL;
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t recordDigest(const VaultItem& item) {
    // Every field of the record: a field left out here would hide its changes from the list.
    Digest digest;
    digest.add(item.id);
    digest.add(item.itemKind);
    digest.add(item.name);
    digest.add(item.fileExtension);
    digest.add(item.sizeBytes);
    digest.add(item.managedPath);
    digest.add(item.contentVersion);
    digest.add(item.fileCreatedAt);
    digest.add(item.fileModifiedAt);
    digest.add(item.capturedAt);
    digest.add(item.importedAt);
    digest.add(item.updatedAt);
    digest.add(item.meaning);
    digest.add(item.meaningUpdatedAt);
    digest.add(static_cast<std::int64_t>(item.isFavorite));
    digest.add(item.views);
    digest.add(item.lastOpenedAt);
    digest.add(item.parseStatus);
    digest.add(item.indexStatus);
    return digest.value();
}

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
        for (const auto& item : change.fresh) present.emplace(item.id, true);
        std::vector<bool> used(before.count, false);
        for (const auto& source : change.sources)
            if (source && *source < used.size()) used[*source] = true;
        for (const auto& [id, entry] : before.entries)
            if (!used[entry.index] && !present.count(id)) change.vanished.push_back(id);
    }
    return change;
}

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
    prepared.digest = ItemListDigest::of(all);
    if (before) prepared.change = std::make_shared<ItemListChange>(ItemListChange::between(*before, all));
    prepared.whole = std::make_shared<std::vector<VaultItem>>(std::move(all));
    prepared.comparedWith = std::move(before);
    return prepared;
}

}  // namespace tessaril

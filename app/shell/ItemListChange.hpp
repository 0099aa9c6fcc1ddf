#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vault/Records.hpp"
#include "vault/RecordDigest.hpp"

// How a freshly read item list differs from the one the shell published before, worked out off the main
// thread: the shell publishes the fresh list as it is and tells its observers (the Links page) which
// records changed and which left, so nobody walks the whole list on the main thread.
namespace tessaril {

// What the file-system refresh remembers of a list it published: per item a digest of every field, the
// two values its thumbnail depends on, and its place in that list.
struct ItemListDigest {
    struct Entry {
        std::uint64_t digest = 0;
        std::size_t index = 0;
        std::int64_t contentVersion = 0;
        std::optional<EpochMilliseconds> fileModifiedAt;
    };
    std::unordered_map<std::string, Entry> entries;
    std::size_t count = 0;
    // The shell's count of assignments to its item list right after this list was published; another
    // assignment since means the published list is no longer this one.
    std::uint64_t itemsRevision = 0;

    static std::shared_ptr<ItemListDigest> of(const std::vector<VaultItem>& items);
};

// The next list as a plan over the previous one: `sources[i]` is the index in the previous list of an
// unchanged record, or none where the record is taken from `fresh` (in order).
struct ItemListChange {
    std::vector<std::optional<std::size_t>> sources;
    std::vector<VaultItem> fresh;
    // The places in the next list of the records taken from `fresh`, in order.
    std::vector<std::size_t> freshAt;
    // Items of the previous list whose file content changed, and those that are gone.
    std::vector<std::string> changedContent;
    std::vector<std::string> vanished;

    bool changesNothing(std::size_t previousCount) const;
    // The plan from `before` to `after` (the changed and new records are copied into `fresh`).
    static ItemListChange between(const ItemListDigest& before, const std::vector<VaultItem>& after);
    // Builds the next list, moving the unchanged records out of `previous`.
    std::vector<VaultItem> apply(std::vector<VaultItem>& previous);  // test seam
};

// A fresh read of the list made ready off the main thread: the change against the list published before
// (when its digest was known), the whole list for when that one is no longer the published one, and the
// digest of the new list for the next comparison.
struct PreparedItemList {
    std::shared_ptr<ItemListChange> change;
    std::shared_ptr<std::vector<VaultItem>> whole;
    std::shared_ptr<ItemListDigest> digest;
    std::shared_ptr<const ItemListDigest> comparedWith;

    static PreparedItemList prepare(std::shared_ptr<const ItemListDigest> before, std::vector<VaultItem> all);
};

}  // namespace tessaril

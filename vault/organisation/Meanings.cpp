// Organisation store: meaning texts and favourites.

#include <set>

#include "vault/StoreHelpers.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril {
namespace {

// The text lives in items and again in the full-text row, so both must change in the same write or
// search would go on matching the old meaning. The caller checks that the item exists, as the
// updates match nothing for an unknown id.
void writeMeaning(sqlite::Connection& connection, const std::string& itemID, const std::string& meaning,
                  std::int64_t now) {
    connection.execute("UPDATE items SET meaning = ?1, meaning_updated_at = ?2, updated_at = ?2 WHERE id = ?3",
                       meaning, now, itemID);
    connection.execute("UPDATE item_fts SET meaning = ?1 WHERE " + full_text_rows::rowConditionSQL("?2"), meaning, itemID);
    full_text_rows::noteRowRewritten(connection, itemID);
}

}  // namespace

// Runs inside the caller's write, so the changed text and its index job belong together. A trashed
// or unknown item is passed over without error.
void VaultStore::markItemForReindex(sqlite::Connection& connection, const std::string& itemID, std::int64_t now) {
    auto version =
        connection.fetchOne<std::int64_t>("SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID);
    if (!version) return;
    // The stale flag also hides the item's semantic links, because currentSemanticLinkSQL requires
    // it to be 0 at both ends.
    connection.execute(
        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1, last_indexed_content_version = NULL"
        " WHERE id = ?",
        itemID);
    enqueueItemCardIndexJob(connection, itemID, *version, now, 5);
}

// Writes and queues reindexing even when the text is unchanged; setMeaningIfChanged avoids that
// work.
VaultItem VaultStore::setMeaning(const std::string& itemID, const std::string& meaning) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // Without this check an unknown or trashed item would not be noticed until after the
            // write.
            if (!connection.fetchOne<std::int64_t>("SELECT 1 FROM items WHERE id = ? AND trashed_at IS NULL", itemID))
                throw StoreError(StoreError::Case::itemNotFound);
            writeMeaning(connection, itemID, meaning, now);
            markItemForReindex(connection, itemID, now);
        });
        return store.fetchItem(itemID);
    });
}

// Returns how many items really changed: of three items, one already holding the text, the result
// is 2. Empty or duplicate ids, a blank text and one above 256 graphemes are all reported as
// itemNotFound. Trimming serves the blank test alone, so the text is stored as given.
int VaultStore::setMeaningIfChanged(const std::vector<std::string>& itemIDs, const std::string& meaning) {
    const std::set<std::string> distinct(itemIDs.begin(), itemIDs.end());
    if (itemIDs.empty() || distinct.size() != itemIDs.size() || trimmedWhitespace(meaning).empty() ||
        graphemeCount(meaning) > 256)
        throw StoreError(StoreError::Case::itemNotFound);
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) {
            int changed = 0;
            for (const auto& itemID : itemIDs) {
                auto statement = connection.prepare(
                    "SELECT meaning, content_version FROM items WHERE id = ? AND trashed_at IS NULL");
                statement.bindAll(itemID);
                if (!statement.step()) throw StoreError(StoreError::Case::itemNotFound);
                const auto stored = statement.row().get<std::optional<std::string>>(0);
                // A NULL meaning counts as different, so an item without one is written.
                if (stored && *stored == meaning) continue;
                writeMeaning(connection, itemID, meaning, now);
                markItemForReindex(connection, itemID, now);
                ++changed;
            }
            return changed;
        });
    });
}

// Does not queue reindexing, unlike a change of meaning.
VaultItem VaultStore::setFavorite(const std::string& itemID, bool favorite) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE items SET favorite = ?, updated_at = ? WHERE id = ? AND trashed_at IS NULL",
                               favorite ? 1 : 0, now, itemID);
            // SQLite counts matched rows even if the value stays the same, so setting a favourite
            // twice succeeds, and 0 means the item is missing or trashed.
            if (connection.changes() != 1) throw StoreError(StoreError::Case::itemNotFound);
        });
        return store.fetchItem(itemID);
    });
}

}  // namespace tessaril

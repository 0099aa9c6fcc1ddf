// Organisation store: manual links between items, and the combined link list.

#include <algorithm>
#include <set>

#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril {
namespace {

using Case = VaultStore::StoreError::Case;

// Relies on the column order id, source, target, creation time. Queries may select further columns
// after these four, as fetchManualLinkDetails does.
ItemLink manualLink(const sqlite::Row& row) {
    return ItemLink{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                    row.get<std::int64_t>(3), ItemLink::Kind::manual, std::nullopt};
}

// Manual links have no direction, so the pair is written with the smaller id first. Linking b to a
// and a to b both give (a, b), and one lookup finds the link from either end.
std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

// Builds the condition for a semantic link that is still valid. The surrounding query must name
// the link table sl and the two items s and t, and must bind :generation.
std::string VaultStore::currentSemanticLinkSQL() {
    std::string sql;
    // Both ends must pass the same tests, as one trashed, unavailable or stale item is enough to
    // hide the link. Each round ends in AND, which the text added after the loop completes.
    for (const char* alias : {"s", "t"}) {
        const std::string a(alias);
        sql += a + ".trashed_at IS NULL AND " + a + ".availability_state = 'available' AND " + a +
               ".item_embedding_stale = 0 AND " + semanticLinkInputSQL(a, true) + " AND ";
    }
    // The hashes tie a link to the vectors it was scored from: once either item's snapshot hash
    // changes, the old row no longer matches and disappears from results without being deleted.
    sql += "sl.embedding_generation_id = :generation AND sl.source_snapshot_hash = s.embedding_snapshot_hash"
           " AND sl.target_snapshot_hash = t.embedding_snapshot_hash";
    return sql;
}

// Joins stored links and current semantic links in one list. UNION ALL keeps both entries when a
// pair is linked in both ways, and without an ORDER BY the order is unspecified.
std::vector<ItemLink> VaultStore::fetchLinks() {
    return readAside([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            // The NULL in the first half fills the score column, since both halves of a UNION need
            // the same number of columns. Semantic rows get an id built from their ends, such as
            // semantic:a:b, which is not a key of the links table.
            auto statement = connection.prepare(
                "SELECT l.id, l.source_item_id, l.target_item_id, l.created_at, l.link_kind, NULL FROM links l"
                " JOIN items a ON a.id = l.source_item_id JOIN items b ON b.id = l.target_item_id"
                " WHERE a.trashed_at IS NULL AND b.trashed_at IS NULL"
                " UNION ALL"
                " SELECT 'semantic:' || sl.source_item_id || ':' || sl.target_item_id, sl.source_item_id,"
                " sl.target_item_id, sl.created_at, 'semantic', sl.score FROM semantic_links sl"
                " JOIN items s ON s.id = sl.source_item_id JOIN items t ON t.id = sl.target_item_id WHERE " +
                currentSemanticLinkSQL());
            statement.bind(":generation", generation);
            std::vector<ItemLink> links;
            while (statement.step()) {
                const auto& row = statement.row();
                links.push_back(ItemLink{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                         row.get<std::int64_t>(3),
                                         row.get<std::string>(4) == "semantic" ? ItemLink::Kind::semantic
                                                                               : ItemLink::Kind::manual,
                                         row.get<std::optional<double>>(5)});
            }
            return links;
        });
    });
}

// Counts linked partners, not rows: the CASE picks the end that is not itemID, and DISTINCT counts
// a partner once even if two rows join the same pair. Links with a trashed end do not count.
int VaultStore::countManualLinks(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection
                .fetchOne<int>(
                    "SELECT COUNT(DISTINCT CASE WHEN l.source_item_id = ?1 THEN l.target_item_id ELSE l.source_item_id END)"
                    " FROM links l JOIN items a ON a.id = l.source_item_id JOIN items b ON b.id = l.target_item_id"
                    " WHERE (l.source_item_id = ?1 OR l.target_item_id = ?1) AND a.trashed_at IS NULL"
                    " AND b.trashed_at IS NULL",
                    itemID)
                .value_or(0);
        });
    });
}

// Pairs each link with the item at its other end. The join on me is there to test the item itself,
// so a trashed or unknown itemID gives an empty list. Newest links come first, ties by link id.
std::vector<CustomLinkDetail> VaultStore::fetchManualLinkDetails(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchAll(
                "SELECT l.id, l.source_item_id, l.target_item_id, l.created_at, o.id, o.name, o.managed_path"
                " FROM links l JOIN items me ON me.id = ?1"
                " JOIN items o ON o.id = CASE WHEN l.source_item_id = ?1 THEN l.target_item_id ELSE l.source_item_id END"
                " WHERE l.link_kind = 'manual' AND (l.source_item_id = ?1 OR l.target_item_id = ?1)"
                " AND me.trashed_at IS NULL AND o.trashed_at IS NULL ORDER BY l.created_at DESC, l.id ASC",
                [](const sqlite::Row& row) {
                    return CustomLinkDetail{manualLink(row), row.get<std::string>(4), row.get<std::string>(5),
                                            row.get<std::string>(6)};
                },
                itemID);
        });
    });
}

// Sorts each distinct target into one of three result lists, which hold target item ids, not link
// ids. A missing source throws, while a missing target is merely reported and the others are still
// linked.
AddManualLinksResult VaultStore::addManualLinks(const std::string& sourceItemID,
                                                const std::vector<std::string>& targetItemIDs) {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            if (!fetchItemRow(sourceItemID, connection)) throw StoreError(Case::itemNotFound);
            const std::set<std::string> targets(targetItemIDs.begin(), targetItemIDs.end());
            AddManualLinksResult result;
            for (const auto& target : targets) {
                // The item itself counts as unavailable, which prevents a link from an item to
                // itself.
                if (target == sourceItemID || !fetchItemRow(target, connection)) {
                    result.unavailableIDs.push_back(target);
                    continue;
                }
                // Checking and inserting must use the same ordered pair; otherwise a link made
                // from the other end would be missed and stored twice.
                const auto [source, other] = ordered(sourceItemID, target);
                if (connection.fetchOne<std::int64_t>(
                        "SELECT 1 FROM links WHERE source_item_id = ? AND target_item_id = ?", source, other)) {
                    result.alreadyLinkedIDs.push_back(target);
                    continue;
                }
                connection.execute(
                    "INSERT INTO links (id, source_item_id, target_item_id, link_kind, created_at)"
                    " VALUES (?, ?, ?, 'manual', ?)",
                    newLowercaseUUID(), source, other, nowMilliseconds(store.clock()));
                result.createdIDs.push_back(target);
            }
            return result;
        });
    });
}

// Links each item with each other one. Unlike addManualLinks, it rejects a selection with
// duplicates, with fewer than two items or with an item that is not found.
BulkManualLinksResult VaultStore::addManualLinksInBulk(const std::vector<std::string>& itemIDs) {
    const std::set<std::string> distinct(itemIDs.begin(), itemIDs.end());
    if (distinct.size() < 2 || distinct.size() != itemIDs.size()) throw StoreError(Case::invalidManualLinkSelection);
    const std::vector<std::string> ids(distinct.begin(), distinct.end());
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            // All ids are checked before the first insert, so a bad selection creates no links.
            for (const auto& id : ids)
                if (!fetchItemRow(id, connection)) throw StoreError(Case::invalidManualLinkSelection);
            const std::int64_t now = nowMilliseconds(store.clock());
            auto insert = connection.prepare(
                "INSERT OR IGNORE INTO links (id, source_item_id, target_item_id, link_kind, created_at)"
                " VALUES (?, ?, ?, 'manual', ?)");
            BulkManualLinksResult result;
            for (std::size_t i = 0; i < ids.size(); ++i)
                for (std::size_t j = i + 1; j < ids.size(); ++j) {
                    insert.reset();
                    insert.bindAll(newLowercaseUUID(), ids[i], ids[j], now);
                    insert.run();
                    // An ignored insert changes 0 rows and a stored one changes 1, so the sum
                    // counts just the new links.
                    result.createdCount += connection.changes();
                }
            const int n = static_cast<int>(ids.size());
            // Pairs that were not inserted count as existing. Four items make 4 * 3 / 2 = 6 pairs;
            // with 2 created, 4 existed.
            result.existingCount = n * (n - 1) / 2 - result.createdCount;
            return result;
        });
    });
}

// An unknown id, or one of a link of another kind, deletes nothing and raises no error.
void VaultStore::deleteManualLink(const std::string& linkID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("DELETE FROM links WHERE id = ? AND link_kind = 'manual'", linkID);
        });
    });
}

// Returns the links it removed with their full records. No list at all means every manual link
// between the item and live items, whereas an empty list removes nothing.
std::vector<ItemLink> VaultStore::disconnectManualLinks(const std::string& itemID,
                                                        const std::optional<std::vector<std::string>>& otherItemIDs) {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            std::vector<ItemLink> candidates;
            constexpr std::string_view columns = "SELECT l.id, l.source_item_id, l.target_item_id, l.created_at FROM links l";
            if (otherItemIDs) {
                std::set<std::string> others(otherItemIDs->begin(), otherItemIDs->end());
                // An item has no link to itself to look up, so its own id is dropped from the
                // list.
                others.erase(itemID);
                for (const auto& other : others) {
                    const auto [source, target] = ordered(itemID, other);
                    auto found = connection.fetchAll(
                        std::string(columns) +
                            " WHERE l.source_item_id = ? AND l.target_item_id = ? AND l.link_kind = 'manual'",
                        manualLink, source, target);
                    candidates.insert(candidates.end(), found.begin(), found.end());
                }
            } else {
                // Links with a trashed end are left in place here. The branch for named items has
                // no such filter and removes those links as well.
                candidates = connection.fetchAll(
                    std::string(columns) +
                        " JOIN items a ON a.id = l.source_item_id JOIN items b ON b.id = l.target_item_id"
                        " WHERE l.link_kind = 'manual' AND (l.source_item_id = ?1 OR l.target_item_id = ?1)"
                        " AND a.trashed_at IS NULL AND b.trashed_at IS NULL ORDER BY l.id",
                    manualLink, itemID);
            }
            std::vector<ItemLink> removed;
            for (const auto& link : candidates) {
                connection.execute("DELETE FROM links WHERE id = ? AND link_kind = 'manual'", link.id);
                // Just the links whose row was really deleted are reported.
                if (connection.changes() == 1) removed.push_back(link);
            }
            return removed;
        });
    });
}

}  // namespace tessaril

// Organisation store: tags and their assignments.

#include <algorithm>

#include "vault/StoreHelpers.hpp"
#include "vault/organisation/TagNames.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"

namespace tessaril {
namespace {

using Case = VaultStore::StoreError::Case;

// The query selects a constant, so the optional holds a value exactly when a row matches.
bool tagExists(sqlite::Connection& connection, const std::string& tagID) {
    return connection.fetchOne<std::int64_t>("SELECT 1 FROM tags WHERE id = ?", tagID).has_value();
}

// An item in the trash counts as missing, so callers report itemNotFound for it as they do for an
// unknown id.
bool itemIsLive(sqlite::Connection& connection, const std::string& itemID) {
    return connection.fetchOne<std::int64_t>("SELECT 1 FROM items WHERE id = ? AND trashed_at IS NULL", itemID)
        .has_value();
}

// Compares folded keys, not display names. renameTag passes the tag's own id as exceptID, so
// changing "work" to "Work", which keeps the key, is not taken for a duplicate.
bool normalizedNameTaken(sqlite::Connection& connection, const std::string& normalized, const std::string& exceptID) {
    return connection.fetchOne<std::int64_t>("SELECT 1 FROM tags WHERE normalized_name = ? AND id <> ?", normalized,
                                             exceptID)
        .has_value();
}

// The query must return id, name and an integer in that order and take one text parameter.
std::vector<VaultTag> decodeTags(sqlite::Connection& connection, std::string_view sql, const std::string& argument) {
    return connection.fetchAll(
        sql,
        [](const sqlite::Row& row) {
            return VaultTag{row.get<std::string>(0), row.get<std::string>(1), row.get<int>(2)};
        },
        argument);
}

}  // namespace

// The LEFT JOIN keeps tags that no item carries. COUNT(it.item_id) skips the NULL of such a row
// and gives 0, where COUNT(*) would give 1. The count does not look at trashed_at, so it agrees
// with the one deleteTag tests. NOCASE ignores case for ASCII letters only.
std::vector<VaultTag> VaultStore::fetchTagsWithUsage() {
    return readAside([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            return connection.fetchAll(
                "SELECT t.id, t.name, COUNT(it.item_id) AS usage_count FROM tags t"
                " LEFT JOIN item_tags it ON it.tag_id = t.id GROUP BY t.id, t.name"
                " ORDER BY usage_count DESC, t.name COLLATE NOCASE",
                [](const sqlite::Row& row) {
                    return VaultTag{row.get<std::string>(0), row.get<std::string>(1), row.get<int>(2)};
                });
        });
    });
}

// The usage column is the constant 1 here, not a real count; use fetchTagsWithUsage for totals. An
// item without tags, or an unknown id, gives an empty list.
std::vector<VaultTag> VaultStore::fetchItemTags(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return decodeTags(connection,
                              "SELECT t.id, t.name, 1 FROM tags t JOIN item_tags it ON it.tag_id = t.id"
                              " WHERE it.item_id = ? ORDER BY t.name COLLATE NOCASE",
                              itemID);
        });
    });
}

// The join to items drops the assignments of trashed items. The order keeps all rows of one item
// next to each other.
std::vector<ItemTagAssignment> VaultStore::fetchItemTagAssignments() {
    return readAside([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            return connection.fetchAll(
                "SELECT it.item_id, it.tag_id FROM item_tags it JOIN items i ON i.id = it.item_id"
                " WHERE i.trashed_at IS NULL ORDER BY it.item_id, it.tag_id",
                [](const sqlite::Row& row) { return ItemTagAssignment{row.get<std::string>(0), row.get<std::string>(1)}; });
        });
    });
}

// Sums, for each tag, how many of the given items carry it. Tags that none of them carries are
// absent from the map rather than present with 0. Every item must exist and be out of the trash,
// or the whole call throws.
std::map<std::string, int> VaultStore::fetchTagUsage(const std::vector<std::string>& itemIDs) {
    if (itemIDs.empty()) return {};
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            std::map<std::string, int> usage;
            constexpr std::size_t batchSize = 400;
            // Each id needs its own bound parameter, so the list is cut up to bound the size of a
            // statement: 900 ids run as 400, 400 and 100. The placeholder text is rebuilt each
            // time because the last batch may be shorter.
            for (std::size_t start = 0; start < itemIDs.size(); start += batchSize) {
                const std::size_t end = std::min(itemIDs.size(), start + batchSize);
                std::string placeholders;
                for (std::size_t index = start; index < end; ++index) placeholders += index == start ? "?" : ", ?";
                // IN matches a row once however often its id is listed, so ids must be distinct: a
                // batch of {a, a} counts 1 against a size of 2 and throws itemNotFound.
                auto count = connection.prepare("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL AND id IN (" +
                                                 placeholders + ")");
                // SQLite parameters start at 1 and restart with each statement, so in the second
                // batch index 400 binds to parameter 1.
                for (std::size_t index = start; index < end; ++index)
                    count.bind(static_cast<int>(index - start + 1), itemIDs[index]);
                count.step();
                if (count.row().get<std::int64_t>(0) != static_cast<std::int64_t>(end - start))
                    throw StoreError(Case::itemNotFound);
                // The same placeholders serve both statements. Counts are added to the map, not
                // assigned, because a tag may turn up in several batches.
                auto tags = connection.prepare("SELECT tag_id, COUNT(*) FROM item_tags WHERE item_id IN (" +
                                               placeholders + ") GROUP BY tag_id");
                for (std::size_t index = start; index < end; ++index)
                    tags.bind(static_cast<int>(index - start + 1), itemIDs[index]);
                while (tags.step()) usage[tags.row().get<std::string>(0)] += tags.row().get<int>(1);
            }
            return usage;
        });
    });
}

// Maps a folder's name to every path at which a folder of that name occurs. "Work/Taxes/a.pdf" and
// "Home/Taxes/b.pdf" give Taxes the paths "Home/Taxes" and "Work/Taxes", and give Work and Home
// one path each. Folders are derived from the paths of live items, so a folder that holds none
// does not appear.
std::map<std::string, std::vector<std::string>> VaultStore::fetchFolderPathsByName() {
    auto paths = isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            return connection.fetchColumn<std::string>(
                "SELECT DISTINCT managed_path FROM items WHERE trashed_at IS NULL");
        });
    });
    // Many items share a folder; the set keeps each path once and in sorted order.
    std::map<std::string, std::set<std::string>> folders;
    for (const auto& path : paths) {
        std::vector<std::string> components;
        std::size_t start = 0;
        while (start <= path.size()) {
            // With no further slash, find returns npos and min turns it into the path's length.
            // The start then moves one past the end, which stops the loop.
            const std::size_t slash = std::min(path.find('/', start), path.size());
            // Empty components are skipped, so leading, trailing or doubled slashes add no
            // nameless folder.
            if (slash > start) components.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        std::string folder;
        // The last component is the item itself and is left out. Writing j + 1 < size() instead of
        // j < size() - 1 avoids unsigned wrap-around when there are no components.
        for (std::size_t j = 0; j + 1 < components.size(); ++j) {
            // The prefix grows with each step, so every ancestor is recorded: first "Work", then
            // "Work/Taxes".
            folder += (j == 0 ? "" : "/") + components[j];
            folders[components[j]].insert(folder);
        }
    }
    std::map<std::string, std::vector<std::string>> result;
    for (auto& [name, set] : folders) result[name] = std::vector<std::string>(set.begin(), set.end());
    return result;
}

// The name is checked and folded before the store is entered, so a bad name throws without any
// database work. The display form and the key are stored side by side; both must come from the
// same validated text.
void VaultStore::createTag(const std::string& name) {
    const std::string validated = validatedTagName(name);
    const std::string normalized = normalizedTagName(validated);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The test runs in the same write block as the insert, so a clash surfaces as
            // TagNameIssue::duplicate before the insert is tried.
            if (normalizedNameTaken(connection, normalized, ""))
                throw TagNameIssueError(TagNameIssue::duplicate);
            connection.execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES (?, ?, ?, ?)",
                               newLowercaseUUID(), validated, normalized, now);
        });
    });
}

// Keeps the tag's id, so its assignments stay as they are and only the name and key change. Both
// columns must be updated together, or later duplicate checks would compare against the old name.
void VaultStore::renameTag(const std::string& tagID, const std::string& name) {
    const std::string validated = validatedTagName(name);
    const std::string normalized = normalizedTagName(validated);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // For an unknown tag this list is simply empty, and the check that follows throws.
            const auto carriers = connection.fetchColumn<std::string>(
                "SELECT item_id FROM item_tags WHERE tag_id = ? ORDER BY item_id ASC", tagID);
            if (!tagExists(connection, tagID)) throw StoreError(Case::tagNotFound);
            if (normalizedNameTaken(connection, normalized, tagID)) throw TagNameIssueError(TagNameIssue::duplicate);
            connection.execute("UPDATE tags SET name = ?, normalized_name = ? WHERE id = ?", validated, normalized,
                               tagID);
            // Every carrier is marked, even if the new name equals the old one, and trashed items
            // are included.
            for (const auto& itemID : carriers) markItemForReindex(connection, itemID, now);
        });
    });
}

// Refuses to delete a tag that is still assigned, so no item loses a tag here and none needs
// reindexing. The existence check comes first because an unknown id would also count 0
// assignments, and the DELETE would then quietly do nothing.
void VaultStore::deleteTag(const std::string& tagID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            if (!tagExists(connection, tagID)) throw StoreError(Case::tagNotFound);
            // Assignments of trashed items count too, so a tag carried only by items in the trash
            // is still in use.
            if (connection.fetchOne<std::int64_t>("SELECT COUNT(*) FROM item_tags WHERE tag_id = ?", tagID).value_or(0) != 0)
                throw StoreError(Case::tagInUse);
            connection.execute("DELETE FROM tags WHERE id = ?", tagID);
        });
    });
}

// The strict entry to assignTags. An empty or repeating item list, a tag in both sets, or two
// empty tag sets is refused before the database is touched, and all of these are reported as
// itemNotFound. Returns the number of assignments added plus removed.
int VaultStore::updateTagAssignments(const std::vector<std::string>& itemIDs,
                                     const std::set<std::string>& addTagIDs,
                                     const std::set<std::string>& removeTagIDs) {
    const std::set<std::string> distinct(itemIDs.begin(), itemIDs.end());
    const bool overlap = std::any_of(addTagIDs.begin(), addTagIDs.end(),
                                     [&](const std::string& id) { return removeTagIDs.count(id) != 0; });
    if (itemIDs.empty() || distinct.size() != itemIDs.size() || overlap || (addTagIDs.empty() && removeTagIDs.empty()))
        throw StoreError(Case::itemNotFound);
    return assignTags(itemIDs, addTagIDs, removeTagIDs);
}

// The lenient entry to assignTags: repeated ids are folded instead of refused, so {b, a, b}
// becomes {b, a}. Empty arguments are not an error and lead to a result of 0.
int VaultStore::setTagAssigned(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
                               const std::set<std::string>& removeTagIDs) {
    // Each item once, in the order given.
    std::vector<std::string> distinct;
    // The set serves only to detect repeats; copying the list into a set alone would lose the
    // caller's order.
    std::set<std::string> seen;
    for (const auto& itemID : itemIDs)
        if (seen.insert(itemID).second) distinct.push_back(itemID);
    return assignTags(distinct, addTagIDs, removeTagIDs);
}

// Checks all items and tags before the first change, so an unknown id throws while the assignments
// are still untouched. One timestamp is taken up front and shared by all rows and reindex marks of
// the call.
int VaultStore::assignTags(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
                           const std::set<std::string>& removeTagIDs) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) {
            for (const auto& itemID : itemIDs)
                if (!itemIsLive(connection, itemID)) throw StoreError(Case::itemNotFound);
            // The union looks up a tag once even if it is in both sets.
            std::set<std::string> allTags = addTagIDs;
            allTags.insert(removeTagIDs.begin(), removeTagIDs.end());
            for (const auto& tagID : allTags)
                if (!tagExists(connection, tagID)) throw StoreError(Case::tagNotFound);
            auto insert =
                connection.prepare("INSERT OR IGNORE INTO item_tags (item_id, tag_id, created_at) VALUES (?, ?, ?)");
            auto remove = connection.prepare("DELETE FROM item_tags WHERE item_id = ? AND tag_id = ?");
            int total = 0;
            // Adds run before removes, so a tag in both sets ends up removed.
            for (const auto& itemID : itemIDs) {
                int count = 0;
                for (const auto& tagID : addTagIDs) {
                    // A statement that has been stepped must be reset before SQLite accepts new
                    // bindings.
                    insert.reset();
                    insert.bindAll(itemID, tagID, now);
                    insert.run();
                    // An ignored insert changes no rows and adds 0. The value must be read right
                    // after run(), since it describes the latest change on the connection.
                    count += connection.changes();
                }
                for (const auto& tagID : removeTagIDs) {
                    remove.reset();
                    remove.bindAll(itemID, tagID);
                    remove.run();
                    count += connection.changes();
                }
                // Items whose tags did not change are not marked. Adding one tag to two items, of
                // which the first already has it, returns 1 and marks the second alone.
                if (count >= 1) markItemForReindex(connection, itemID, now);
                total += count;
            }
            return total;
        });
    });
}

// Makes the item's tags equal to tagIDs by writing just the difference. With {a, b} stored and {b,
// c} wanted, c is inserted and a deleted, while b keeps its row and its created_at. An empty set
// removes all tags.
void VaultStore::replaceItemTags(const std::set<std::string>& tagIDs, const std::string& itemID) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            if (!itemIsLive(connection, itemID)) throw StoreError(Case::itemNotFound);
            for (const auto& tagID : tagIDs)
                if (!tagExists(connection, tagID)) throw StoreError(Case::tagNotFound);
            const auto currentList =
                connection.fetchColumn<std::string>("SELECT tag_id FROM item_tags WHERE item_id = ?", itemID);
            // This snapshot must be taken before the first write: both loops and the final
            // comparison need the old state.
            const std::set<std::string> current(currentList.begin(), currentList.end());
            for (const auto& tagID : tagIDs)
                if (!current.count(tagID))
                    connection.execute("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (?, ?, ?)", itemID,
                                       tagID, now);
            for (const auto& tagID : current)
                if (!tagIDs.count(tagID))
                    connection.execute("DELETE FROM item_tags WHERE item_id = ? AND tag_id = ?", itemID, tagID);
            // Saving the same selection again writes nothing and causes no reindexing.
            if (current != tagIDs) markItemForReindex(connection, itemID, now);
        });
    });
}

// Does not check that the tag or item exists: a missing assignment is a silent no-op, and a
// trashed item is accepted, unlike in replaceItemTags.
void VaultStore::removeTagFromItem(const std::string& tagID, const std::string& itemID) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("DELETE FROM item_tags WHERE item_id = ? AND tag_id = ?", itemID, tagID);
            // The item is marked only if a row was really deleted, so repeating the call has no
            // further effect.
            if (connection.changes() >= 1) markItemForReindex(connection, itemID, now);
        });
    });
}

}  // namespace tessaril

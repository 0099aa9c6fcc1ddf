// Organisation store: the relationship graph's groups, stash, item order, node positions and camera.

#include <cmath>
#include <stdexcept>

#include "vault/StoreHelpers.hpp"
#include "vault/organisation/TagNames.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"

namespace tessaril {
namespace {

using Location = GraphItemPlacement::Location;

// Counts whole milliseconds since the clock's epoch; duration_cast drops the fraction, so 1.9 ms
// becomes 1.
std::int64_t nowTruncated(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Trims before counting, so surrounding blanks do not use up the limit: 80 graphemes pass, 81
// throw, and a name of blanks alone throws as empty. Callers must store the returned text, because
// the argument itself stays untrimmed.
std::string checkedGroupName(const std::string& name) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty() || graphemeCount(trimmed) > 80) throw GraphCollectionError(GraphCollectionError::Case::invalidName);
    return trimmed;
}

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
// The isfinite test on scale is needed beside the comparison, since infinity is also greater than
// zero. Saving and loading the camera both go through this check.
bool validCamera(double x, double y, double scale) { return finite(x, y) && std::isfinite(scale) && scale > 0; }

// The conflict clause on item_id keeps one row per item, so placing an item somewhere also takes
// it out of its earlier place without a separate delete.
void upsertPlacement(sqlite::Connection& connection, const std::string& itemID, Location location,
                     const std::optional<std::string>& groupID, std::int64_t sortKey, std::int64_t now) {
    connection.execute(
        "INSERT INTO graph_item_placements (item_id, location, group_id, sort_key, updated_at) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT(item_id) DO UPDATE SET location = excluded.location, group_id = excluded.group_id,"
        " sort_key = excluded.sort_key, updated_at = excluded.updated_at",
        itemID, rawValue(location), groupID, sortKey, now);
}

// The fixed id 1 makes each save overwrite the same row, the one fetchGraphCamera asks for.
void upsertCamera(sqlite::Connection& connection, double x, double y, double scale) {
    connection.execute(
        "INSERT INTO graph_camera_state (id, x, y, scale) VALUES (1, ?, ?, ?)"
        " ON CONFLICT(id) DO UPDATE SET x = excluded.x, y = excluded.y, scale = excluded.scale",
        x, y, scale);
}

}  // namespace

// Placements of all collections come back in one list. Sort keys are assigned per location and
// group, so comparing them across collections says nothing; filtering the list by collection keeps
// the right order, with equal keys settled by item id.
std::pair<std::vector<GraphGroup>, std::vector<GraphItemPlacement>> VaultStore::fetchGraphCollections() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            auto groups = connection.fetchAll(
                "SELECT id, name, x, y, created_at, updated_at FROM graph_groups ORDER BY created_at, id",
                [](const sqlite::Row& row) {
                    return GraphGroup{row.get<std::string>(0), row.get<std::string>(1), row.get<double>(2),
                                      row.get<double>(3), row.get<std::int64_t>(4), row.get<std::int64_t>(5)};
                });
            std::vector<GraphItemPlacement> placements;
            auto statement = connection.prepare(
                "SELECT item_id, location, group_id, sort_key FROM graph_item_placements ORDER BY sort_key, item_id");
            while (statement.step()) {
                const auto& row = statement.row();
                const auto location = placementLocationFromRawValue(row.get<std::string>(1));
                // A location text with no matching enum value leaves the item out of the result,
                // while its row stays in the table.
                if (!location) continue;
                placements.push_back(GraphItemPlacement{row.get<std::string>(0), *location,
                                                        row.get<std::optional<std::string>>(2),
                                                        row.get<std::int64_t>(3)});
            }
            return std::pair{std::move(groups), std::move(placements)};
        });
    });
}

// Works on the caller's connection so that the placements belong to the same write as the caller's
// other changes. Items already in the collection move to its end, because they get keys above the
// current largest.
void VaultStore::appendGraphPlacements(sqlite::Connection& connection, const std::vector<std::string>& itemIDs,
                                       Location location, const std::optional<std::string>& groupID, std::int64_t now) {
    // A group id has to be present exactly when the location is a group. The check comes before
    // the first upsert, so a mismatch writes no placement.
    if ((location == Location::group) != groupID.has_value())
        throw std::invalid_argument("a graph placement's location and group id disagree");
    // IS is used for group_id because = never matches NULL: a collection without a group would
    // look empty and new keys would collide with existing ones.
    const std::int64_t largest =
        connection
            .fetchOne<std::int64_t>(
                "SELECT COALESCE(MAX(sort_key), 0) FROM graph_item_placements WHERE location = ? AND group_id IS ?",
                rawValue(location), groupID)
            .value_or(0);
    // The set drops duplicates and yields the ids in sorted order, which is the order in which
    // they receive their keys.
    const std::set<std::string> ids(itemIDs.begin(), itemIDs.end());
    std::int64_t k = 0;
    // Steps of 1024 leave room for moveGraphItemsBefore to insert between neighbours. With a
    // largest key of 3072, two ids get 4096 and 5120; in an empty collection the first id gets
    // 1024.
    for (const auto& id : ids) upsertPlacement(connection, id, location, groupID, largest + 1024 * ++k, now);
}

// Name and position are checked before the store is entered, and a non-finite coordinate is
// reported with the same invalidName case as a bad name. An empty itemIDs creates a group without
// items.
GraphGroup VaultStore::createGraphGroup(const std::string& name, double x, double y,
                                        const std::vector<std::string>& itemIDs) {
    const std::string trimmed = checkedGroupName(name);
    if (!finite(x, y)) throw GraphCollectionError(GraphCollectionError::Case::invalidName);
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        GraphGroup group{newLowercaseUUID(), trimmed, x, y, now, now};
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)", group.id,
                group.name, x, y, now, now);
            // Listed items that were in another group or location are moved here, not copied.
            appendGraphPlacements(connection, itemIDs, Location::group, group.id, now);
        });
        return group;
    });
}

// An unknown group id matches no row and passes silently; only a bad name throws.
void VaultStore::renameGraphGroup(const std::string& groupID, const std::string& name) {
    const std::string trimmed = checkedGroupName(name);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE graph_groups SET name = ?, updated_at = ? WHERE id = ?", trimmed, now, groupID);
        });
    });
}

// A non-finite coordinate is ignored and the stored position kept, whereas createGraphGroup throws
// for it.
void VaultStore::setGraphGroupPosition(const std::string& groupID, double x, double y) {
    if (!finite(x, y)) return;
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE graph_groups SET x = ?, y = ?, updated_at = ? WHERE id = ?", x, y, now, groupID);
        });
    });
}

// One non-finite point rejects the whole batch, so groups laid out together are not saved in part.
// saveGraphLayout differs: it skips just the bad point.
void VaultStore::saveGraphGroupPositions(const std::map<std::string, GraphPoint>& positions) {
    if (positions.empty()) return;
    for (const auto& [id, point] : positions)
        if (!finite(point.x, point.y)) return;
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            auto update = connection.prepare("UPDATE graph_groups SET x = ?, y = ?, updated_at = ? WHERE id = ?");
            for (const auto& [id, point] : positions) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset must precede bindAll in each round.
                update.reset();
                update.bindAll(point.x, point.y, now, id);
                update.run();
            }
        });
    });
}

// The group's items lose their placement and do not go to another location. Their node positions
// are left alone.
void VaultStore::deleteGraphGroup(const std::string& groupID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("DELETE FROM graph_item_placements WHERE group_id = ?", groupID);
            connection.execute("DELETE FROM graph_groups WHERE id = ?", groupID);
        });
    });
}

// Without a location the items' placements are removed and groupID is ignored. With one, the items
// are appended to that collection, and groupID must agree with it or appendGraphPlacements throws.
void VaultStore::setGraphItemsLocation(const std::vector<std::string>& itemIDs, std::optional<Location> location,
                                       const std::optional<std::string>& groupID) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            if (location) {
                appendGraphPlacements(connection, itemIDs, *location, groupID, now);
                return;
            }
            const std::set<std::string> ids(itemIDs.begin(), itemIDs.end());
            for (const auto& id : ids) connection.execute("DELETE FROM graph_item_placements WHERE item_id = ?", id);
        });
    });
}

// Puts back a remembered state with its original sort keys. An id in itemIDs that has no entry in
// placements ends up unplaced, which is how an item that had no placement before gets back to that
// state.
void VaultStore::restoreGraphPlacements(const std::set<std::string>& itemIDs,
                                        const std::vector<GraphItemPlacement>& placements) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            // These deletes must come first, because the inserts below have no conflict clause.
            // Each item in placements that may still have a row therefore has to be named in
            // itemIDs too.
            for (const auto& id : itemIDs) connection.execute("DELETE FROM graph_item_placements WHERE item_id = ?", id);
            for (const auto& placement : placements)
                connection.execute(
                    "INSERT INTO graph_item_placements (item_id, location, group_id, sort_key, updated_at)"
                    " VALUES (?, ?, ?, ?, ?)",
                    placement.itemID, rawValue(placement.location), placement.groupID, placement.sortKey,
                    nowTruncated(store.clock()));
        });
    });
}

// Inserts the items directly before the target, in the order given, by choosing keys between the
// target and its predecessor. Moved items take over the target's location and group, so this also
// moves items between collections.
void VaultStore::moveGraphItemsBefore(const std::vector<std::string>& itemIDs, const std::string& targetItemID) {
    std::vector<std::string> moving;
    std::set<std::string> seen;
    for (const auto& id : itemIDs)
        if (seen.insert(id).second) moving.push_back(id);
    // A target that is itself being moved gives no fixed point to insert before, so the call does
    // nothing.
    if (moving.empty() || seen.count(targetItemID)) return;
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowTruncated(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            auto target = connection.prepare(
                "SELECT location, group_id FROM graph_item_placements WHERE item_id = ?");
            target.bindAll(targetItemID);
            // A target without a placement has no collection to join, and nothing is changed.
            if (!target.step()) return;
            const auto location = placementLocationFromRawValue(target.row().get<std::string>(0));
            const auto groupID = target.row().get<std::optional<std::string>>(1);
            if (!location) return;
            struct Entry {
                std::string id;
                std::int64_t key;
            };
            auto collection = connection.fetchAll(
                "SELECT item_id, sort_key FROM graph_item_placements WHERE location = ? AND group_id IS ?"
                " ORDER BY sort_key, item_id",
                [](const sqlite::Row& row) { return Entry{row.get<std::string>(0), row.get<std::int64_t>(1)}; },
                rawValue(*location), groupID);
            // The moved items are taken out first, so that their old keys neither narrow the gap
            // nor count as the target's predecessor.
            std::vector<Entry> remaining;
            for (auto& entry : collection)
                if (!seen.count(entry.id)) remaining.push_back(entry);
            // Holds the target's position counted from 1, leaving 0 to mean not found.
            std::size_t s = 0;
            for (std::size_t index = 0; index < remaining.size(); ++index)
                if (remaining[index].id == targetItemID) s = index + 1;
            if (s == 0) return;
            const auto n = static_cast<std::int64_t>(moving.size());
            std::int64_t x = remaining[s - 1].key;
            // A target in first place has no predecessor, so a lower bound 2048 below it is
            // assumed. Keys may become zero or negative: one item put before key 1024 gets -1024 +
            // 1024 = 0.
            std::int64_t z = s == 1 ? x - 2048 : remaining[s - 2].key;
            // Placing n distinct keys strictly between z and x needs a difference of at least n +
            // 1. Equal neighbouring keys give 0 and also lead to renumbering.
            if (!(x - z > n)) {
                // The step must exceed n so that the gap fits after renumbering: 1024 does for n
                // up to 1023, and n + 1 beyond that. Moving one item between keys 5 and 6
                // renumbers them to 1024 and 2048, and the item gets 1536.
                const std::int64_t step = n < 1024 ? 1024 : n + 1;
                auto renumber = connection.prepare("UPDATE graph_item_placements SET sort_key = ? WHERE item_id = ?");
                for (std::size_t k = 0; k < remaining.size(); ++k) {
                    renumber.reset();
                    renumber.bindAll(static_cast<std::int64_t>(k + 1) * step, remaining[k].id);
                    renumber.run();
                }
                // The bounds are recomputed from the new numbering, as the keys held in remaining
                // are still the old ones.
                x = static_cast<std::int64_t>(s) * step;
                z = s == 1 ? x - 2 * step : static_cast<std::int64_t>(s - 1) * step;
            }
            // Spreads the items evenly, and rounding down keeps the last key below x. With z =
            // 1024, x = 2048 and three items, d is 256 and the keys are 1280, 1536 and 1792.
            const std::int64_t d = std::max<std::int64_t>(1, (x - z) / (n + 1));
            for (std::int64_t j = 1; j <= n; ++j)
                upsertPlacement(connection, moving[j - 1], *location, groupID, z + j * d, now);
        });
    });
}

std::map<std::string, GraphPoint> VaultStore::fetchGraphNodePositions() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            std::map<std::string, GraphPoint> positions;
            auto statement = connection.prepare("SELECT item_id, x, y FROM graph_node_positions");
            while (statement.step()) {
                const auto& row = statement.row();
                // SQLite stores NaN as NULL, so the coordinates are read as optionals and a row
                // lacking either one is left out.
                const auto x = row.get<std::optional<double>>(1);
                const auto y = row.get<std::optional<double>>(2);
                if (x && y && finite(*x, *y)) positions[row.get<std::string>(0)] = GraphPoint{*x, *y};
            }
            return positions;
        });
    });
}

// Positions and camera are saved in one write. With replaceAll an empty map clears all stored
// positions; without it, items missing from the map keep theirs.
void VaultStore::saveGraphLayout(bool replaceAll, const std::map<std::string, GraphPoint>& positions,
                                 const std::optional<GraphCamera>& camera) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            if (replaceAll) connection.execute("DELETE FROM graph_node_positions");
            auto upsert = connection.prepare(
                "INSERT INTO graph_node_positions (item_id, x, y) VALUES (?, ?, ?)"
                " ON CONFLICT(item_id) DO UPDATE SET x = excluded.x, y = excluded.y");
            for (const auto& [id, point] : positions) {
                // A skipped point keeps its earlier row, unless replaceAll has just deleted it.
                if (!finite(point.x, point.y)) continue;
                upsert.reset();
                upsert.bindAll(id, point.x, point.y);
                upsert.run();
            }
            // An absent or invalid camera leaves the stored one as it is, even with replaceAll.
            if (camera && validCamera(camera->x, camera->y, camera->scale))
                upsertCamera(connection, camera->x, camera->y, camera->scale);
        });
    });
}

// Returns nothing both when no camera was saved and when the stored values fail validCamera, so
// callers need just one fallback.
std::optional<GraphCamera> VaultStore::fetchGraphCamera() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) -> std::optional<GraphCamera> {
            auto statement = connection.prepare("SELECT x, y, scale FROM graph_camera_state WHERE id = 1");
            if (!statement.step()) return std::nullopt;
            const auto& row = statement.row();
            const auto x = row.get<std::optional<double>>(0);
            const auto y = row.get<std::optional<double>>(1);
            const auto scale = row.get<std::optional<double>>(2);
            if (!x || !y || !scale || !validCamera(*x, *y, *scale)) return std::nullopt;
            return GraphCamera{*x, *y, *scale};
        });
    });
}

// An invalid view is dropped silently and the last valid one stays stored.
void VaultStore::saveGraphCamera(double x, double y, double scale) {
    if (!validCamera(x, y, scale)) return;
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) { upsertCamera(connection, x, y, scale); });
    });
}

}  // namespace tessaril

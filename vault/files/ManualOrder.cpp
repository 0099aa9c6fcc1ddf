// Manual sort order: a floating-point rank per child of a folder (its sub-folders and live items),
// valid only within the parent in which it was given.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "vault/files/RecordOrderings.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

[[noreturn]] void invalidOrder() { throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidManualOrder); }

// Writes ranks given within one folder: each entry in memory at once, the rows of a pass at flush(), a large
// pass (a first listing of a large folder ranks every child) by one statement per table.
class RankWriter {
public:
    // Both arguments are kept as references, so the connection and the folder id must outlive the
    // writer. There is no flush on destruction: ranks not flushed exist only in the entries.
    RankWriter(sqlite::Connection& db, const std::string& folderID) : db_(db), folderID_(folderID) {}

    // The entry changes at once and its row later, so code that runs before flush() sees the new
    // rank in memory but not in the database. The parent id is set with the rank, because a rank
    // counts only in the folder that gave it.
    void write(ManualBrowserEntry& entry, double rank) {
        (entry.kind == ManualBrowserEntry::Kind::file ? items_ : folders_).emplace_back(entry.id, rank);
        entry.order = rank;
        entry.orderParentID = folderID_;
    }

    void flush() {
        flush(items_, "items");
        flush(folders_, "managed_directories");
    }

private:
    void flush(std::vector<std::pair<std::string, double>>& ranks, const char* table) {
        if (ranks.empty()) return;
        // Up to seven ranks are written by one prepared UPDATE each; from eight on, the temporary
        // table takes over.
        if (ranks.size() < 8) {
            auto statement = db_.prepare(std::string("UPDATE ") + table +
                                         " SET manual_sort_order = ?, manual_sort_parent_id = ? WHERE id = ?");
            for (const auto& [id, rank] : ranks) {
                // A statement that has run must be reset before new values can be bound to it.
                statement.reset();
                statement.bindAll(rank, folderID_, id);
                statement.run();
            }
        } else {
            // The ranks go through a table of this connection, bound as doubles: no text form to round them.
            db_.executeScript("CREATE TEMP TABLE IF NOT EXISTS given_manual_ranks (id TEXT PRIMARY KEY, rank REAL NOT NULL);"
                              " DELETE FROM temp.given_manual_ranks");
            // One id can be queued twice in a pass: a repair may first stamp a kept rank with its
            // parent and then renumber every child. REPLACE keeps the later rank, just as the
            // row-by-row branch ends with its last UPDATE.
            auto insert = db_.prepare("INSERT OR REPLACE INTO temp.given_manual_ranks (id, rank) VALUES (?, ?)");
            for (const auto& [id, rank] : ranks) {
                insert.reset();
                insert.bindAll(id, rank);
                insert.run();
            }
            db_.execute(std::string("UPDATE ") + table + " SET manual_sort_order = g.rank, manual_sort_parent_id = ?"
                        " FROM temp.given_manual_ranks g WHERE " + table + ".id = g.id", folderID_);
            db_.executeScript("DELETE FROM temp.given_manual_ranks");
        }
        // Emptied so that a second flush() of the same writer does not write these ranks again.
        ranks.clear();
    }

    sqlite::Connection& db_;
    const std::string& folderID_;
    std::vector<std::pair<std::string, double>> items_, folders_;
};

// The folder name is escaped so that "%" or "_" in it matches only itself; the final "%" is the
// one wildcard.
std::string likePrefixEscaped(const std::string& folder) { return sqlite::escapeLikePattern(folder + "/", '\\') + "%"; }

// The children of the folder as stored: its sub-folders, then its live items.
std::vector<ManualBrowserEntry> listChildren(sqlite::Connection& db, const std::string& folderPath,
                                             const std::string& folderID) {
    // Folders are found through their parent's id, while items are found by their path. created_at
    // fills the same field that imported_at fills for items, which lets one comparison order both
    // kinds by age.
    std::vector<ManualBrowserEntry> entries = db.fetchAll(
        "SELECT id, managed_path, manual_sort_order, manual_sort_parent_id, created_at FROM managed_directories"
        " WHERE parent_id = ? AND is_present = 1",
        [](const sqlite::Row& r) {
            return ManualBrowserEntry{ManualBrowserEntry::Kind::folder, r.get<std::string>(0), r.get<std::string>(1),
                                      r.get<std::optional<double>>(2), r.get<std::optional<std::string>>(3),
                                      r.get<std::int64_t>(4)};
        },
        folderID);
    const std::string prefix = folderPath + "/";
    auto items = db.fetchAll(
        "SELECT id, managed_path, manual_sort_order, manual_sort_parent_id, imported_at FROM items"
        " WHERE trashed_at IS NULL AND managed_path LIKE ? ESCAPE '\\'"
        " AND instr(substr(managed_path, ?), '/') = 0 AND substr(managed_path, 1, ?) = ?"
        // Every path that begins with the prefix sorts from it up to the prefix with '/' raised to '0': the
        // path index then reads the folder's rows alone.
        " AND managed_path >= ? AND managed_path < ?",
        [](const sqlite::Row& r) {
            return ManualBrowserEntry{ManualBrowserEntry::Kind::file, r.get<std::string>(0), r.get<std::string>(1),
                                      r.get<std::optional<double>>(2), r.get<std::optional<std::string>>(3),
                                      r.get<std::int64_t>(4)};
        },
        likePrefixEscaped(folderPath), static_cast<std::int64_t>(prefix.size() + 1),
        static_cast<std::int64_t>(prefix.size()), prefix, prefix, folderPath + "0");
    entries.insert(entries.end(), items.begin(), items.end());
    return entries;
}

// True when the repair would write nothing: every child holds a finite rank of its own, given in this folder,
// and no two share one.
bool fullyRanked(const std::vector<ManualBrowserEntry>& entries, const std::string& folderID) {
    std::unordered_set<double> used;
    used.reserve(entries.size());
    for (const auto& entry : entries) {
        // An entry with no parent id fails here too, even when its rank is good: the repair has to
        // write the parent id, so the folder is not yet free of writes.
        if (entry.orderParentID != folderID || !entry.order || !std::isfinite(*entry.order)) return false;
        if (!used.insert(*entry.order).second) return false;
    }
    return true;
}

// The children of the folder with every rank repaired.
std::vector<ManualBrowserEntry> listChildrenWithRepair(sqlite::Connection& db, const std::string& folderPath,
                                                       const std::string& folderID) {
    auto entries = listChildren(db, folderPath, folderID);
    RankWriter ranks(db, folderID);

    // Keep pass, newest first.
    std::vector<std::size_t> positions(entries.size());
    // Indexes are sorted rather than the entries, so the entries stay in the order in which they
    // were listed.
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        return orderings::manualEntriesByNewestAdded(entries[a], entries[b]);
    });
    // An ordered set, because the largest kept rank is read from its end further down.
    std::set<double> used;
    std::vector<std::size_t> needing;
    for (std::size_t index : positions) {
        auto& entry = entries[index];
        // A rank with no parent id is taken as given here; one that names another folder is not,
        // since its number means nothing among these children.
        const bool ownParent = !entry.orderParentID || *entry.orderParentID == folderID;
        // The order of the pass decides who keeps a shared rank. If a newer A and an older B both
        // hold 3 and C holds 5, A keeps 3, C keeps 5 and B waits for a new rank.
        if (ownParent && entry.order && std::isfinite(*entry.order) && !used.count(*entry.order)) {
            used.insert(*entry.order);
            // The rank stays the same; the write only records this folder as its parent, so that
            // fullyRanked can accept the entry next time.
            if (!entry.orderParentID) ranks.write(entry, *entry.order);
        } else {
            needing.push_back(index);
        }
    }
    if (needing.empty()) {
        ranks.flush();
        return entries;
    }
    // With no usable rank in the folder, numbering starts from 0 and the first new rank is 1.
    const double max = used.empty() ? 0.0 : *used.rbegin();
    // Tests whether a double of this size still grows. At 2^53 with one child waiting, adding 1
    // rounds back to the same value, so nothing can be appended and the whole folder is renumbered
    // instead.
    if (max + static_cast<double>(needing.size()) > max) {
        std::stable_sort(needing.begin(), needing.end(), [&](std::size_t a, std::size_t b) {
            return orderings::manualEntriesByAddedAt(entries[a], entries[b]);
        });
        // New ranks go after the largest kept one, in whole steps: with 5 as the maximum and two
        // children waiting, they get 6 and 7. Kept ranks are not touched.
        double next = max;
        for (std::size_t index : needing) {
            next += 1;
            if (!std::isfinite(next) || used.count(next)) invalidOrder();
            used.insert(next);
            ranks.write(entries[index], next);
        }
    } else {
        // Every child is renumbered by the rank it holds now, a foreign or duplicate one included; only a
        // value that is no number at all counts as missing (it has no place in the order).
        for (std::size_t index : needing)
            if (entries[index].order && std::isnan(*entries[index].order)) entries[index].order.reset();
        std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
            return orderings::manualEntriesByOrder(entries[a], entries[b]);
        });
        // Ranks start again at 1 for every child, in the order just sorted, which brings them back
        // to a size where there is room to append.
        double rank = 0;
        for (std::size_t index : positions) ranks.write(entries[index], ++rank);
    }
    ranks.flush();
    return entries;
}

// The entries' paths are moved into the map; the item rows come in path order, so each lands at the end.
std::map<std::string, double> rankMap(std::vector<ManualBrowserEntry>&& entries) {
    std::map<std::string, double> map;
    // The end position is only a hint: a path that belongs elsewhere is still placed correctly,
    // just more slowly. If a folder and an item share a path, the item's rank wins because items
    // come last.
    for (auto& entry : entries) map.insert_or_assign(map.end(), std::move(entry.path), entry.order.value_or(0));
    return map;
}

std::optional<std::string> presentFolderID(sqlite::ConnectionPool& pool, const std::string& folderPath) {
    return pool.read([&](sqlite::Connection& db) {
        return db.fetchOne<std::string>(
            "SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1 LIMIT 1", folderPath);
    });
}

}  // namespace

std::optional<std::vector<double>> VaultStore::ranksBetween(std::optional<double> a, std::optional<double> b, int n) {
    std::vector<double> ranks;
    if (n < 1) return ranks;
    for (int i = 1; i <= n; ++i) {
        if (!a && !b) ranks.push_back(i);
        else if (!a) ranks.push_back(*b - n + (i - 1));
        else if (!b) ranks.push_back(*a + i);
        else ranks.push_back(*a + i * ((*b - *a) / (n + 1)));
    }
    // Rounding can make neighbours equal when the gap is tiny or the values are huge, so the
    // results are checked rather than the inputs.
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        if (!std::isfinite(ranks[i])) return std::nullopt;
        if (i > 0 && !(ranks[i] > ranks[i - 1])) return std::nullopt;
    }
    // The outer ranks can round onto a bound even when they differ from each other. These two
    // tests also refuse bounds that are equal or the wrong way round.
    if (a && !(ranks.front() > *a)) return std::nullopt;
    if (b && !(ranks.back() < *b)) return std::nullopt;
    return ranks;
}

// Does not enter isolated() itself; fetchManualOrder calls it from inside.
std::map<std::string, double> VaultStore::manualOrderUnlocked(const std::string& folderPath, bool synchronise) {
    (void)directoryURL(folderPath);
    auto folderID = presentFolderID(database(), folderPath);
    // A folder can exist on disk before it has a row. The folder rows are synchronised once and
    // the lookup repeated; if there is still no row, the path is invalid.
    if (!folderID && synchronise) {
        syncManagedDirectories();
        folderID = presentFolderID(database(), folderPath);
    }
    if (!folderID) throw StoreError(StoreError::Case::invalidManagedPath);
    // Listing and repair share one write call, so the ranks returned are the ones just stored.
    return database().write(
        [&](sqlite::Connection& db) { return rankMap(listChildrenWithRepair(db, folderPath, *folderID)); });
}

std::map<std::string, double> VaultStore::fetchManualOrder(const std::string& folderPath) {
    (void)directoryURL(folderPath);
    // A folder whose children all hold valid ranks needs no write: a reader serves it beside the store's
    // queue, so that the work queued behind (the visible cells' thumbnails) does not wait for a large listing.
    auto ranked = database().read([&](sqlite::Connection& db) -> std::optional<std::map<std::string, double>> {
        auto folderID = db.fetchOne<std::string>(
            "SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1 LIMIT 1", folderPath);
        // Nothing is reported from inside the reader. A missing row or a rank in need of repair
        // gives no result and sends the call to the isolated route below.
        if (!folderID) return std::nullopt;
        auto entries = listChildren(db, folderPath, *folderID);
        if (!fullyRanked(entries, *folderID)) return std::nullopt;
        return rankMap(std::move(entries));
    });
    if (ranked) return std::move(*ranked);
    return isolated([&](VaultStore& store) { return store.manualOrderUnlocked(folderPath, true); });
}

std::map<std::string, double> VaultStore::setManualOrder(const std::vector<std::string>& movedPaths,
                                                         const std::string& folderPath, const std::string& targetPath,
                                                         bool before,
                                                         const std::optional<std::vector<std::string>>& visibleOrder) {
    return isolated([&](VaultStore& store) {
        (void)store.directoryURL(folderPath);
        if (movedPaths.empty()) invalidOrder();
        // A set smaller than the list means that a path was given twice, which is refused.
        std::unordered_set<std::string> moved(movedPaths.begin(), movedPaths.end());
        if (moved.size() != movedPaths.size()) invalidOrder();
        auto folderID = presentFolderID(store.database(), folderPath);
        if (!folderID) invalidOrder();
        return store.database().write([&](sqlite::Connection& db) {
            // The repair runs first, so every child holds a finite rank of its own and the
            // neighbours' ranks can serve as bounds below.
            auto entries = listChildrenWithRepair(db, folderPath, *folderID);
            RankWriter writer(db, *folderID);
            std::stable_sort(entries.begin(), entries.end(), orderings::manualEntriesByOrder);
            if (visibleOrder) {
                // Same size, no duplicates and every child present together make the given order a
                // full permutation of the children. A view that is out of date, with a child added
                // or gone, is refused rather than merged.
                if (visibleOrder->size() != entries.size()) invalidOrder();
                std::unordered_map<std::string, std::size_t> position;
                for (std::size_t i = 0; i < visibleOrder->size(); ++i) {
                    if (!position.emplace((*visibleOrder)[i], i).second) invalidOrder();
                }
                for (const auto& entry : entries)
                    if (!position.count(entry.path)) invalidOrder();
                // From here on the entries follow the order on screen instead of the stored ranks,
                // and the target's neighbours are taken from that.
                std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
                    return position[a.path] < position[b.path];
                });
            }
            std::unordered_set<std::string> childPaths;
            for (const auto& entry : entries) childPaths.insert(entry.path);
            for (const auto& path : movedPaths)
                if (!childPaths.count(path)) invalidOrder();
            // The target has to be a child that stays in place. This also guarantees that the
            // search for it among the remaining entries ends.
            if (moved.count(targetPath) || entries.empty() || !childPaths.count(targetPath)) invalidOrder();

            // Both lists point into entries, which must not be sorted or resized from here on. The
            // moved entries keep their order within the folder, not the order of movedPaths:
            // moving D and A places A before D.
            std::vector<ManualBrowserEntry*> movedEntries;
            std::vector<ManualBrowserEntry*> remaining;
            for (auto& entry : entries) (moved.count(entry.path) ? movedEntries : remaining).push_back(&entry);
            // k becomes the insertion point among the entries that stay: the target's index, or
            // one past it when the move goes after the target.
            std::size_t k = 0;
            while (remaining[k]->path != targetPath) ++k;
            if (!before) ++k;

            // An order taken from the screen may disagree with the stored ranks, so every child is
            // renumbered. For A, B, C, D with D moved before B, k is 1 and A, D, B, C get 1, 2, 3,
            // 4.
            if (visibleOrder) {
                std::vector<ManualBrowserEntry*> ordered(remaining.begin(), remaining.begin() + static_cast<long>(k));
                ordered.insert(ordered.end(), movedEntries.begin(), movedEntries.end());
                ordered.insert(ordered.end(), remaining.begin() + static_cast<long>(k), remaining.end());
                double rank = 0;
                for (auto* entry : ordered) writer.write(*entry, ++rank);
                writer.flush();
                return rankMap(std::move(entries));
            }
            auto rankOf = [](ManualBrowserEntry* entry) { return entry->order; };
            // A bound is absent at either end of the list, which lets ranksBetween count outwards
            // freely from the other one.
            std::optional<double> lower = k > 0 ? rankOf(remaining[k - 1]) : std::nullopt;
            std::optional<double> upper = k < remaining.size() ? rankOf(remaining[k]) : std::nullopt;
            // The usual case writes only the moved entries. With A, B, C at 1, 2, 3 and D moved
            // before B, D gets 1.5 and the others keep their ranks.
            if (auto ranks = ranksBetween(lower, upper, static_cast<int>(movedEntries.size()))) {
                for (std::size_t i = 0; i < movedEntries.size(); ++i) writer.write(*movedEntries[i], (*ranks)[i]);
                writer.flush();
                return rankMap(std::move(entries));
            }
            const std::size_t count = remaining.size();
            // The gap has no room, so neighbours on both sides are renumbered with the moved
            // entries. The window starts at 8 on each side and doubles up to count + 1, which
            // always covers the whole list, so most of a large folder can stay untouched.
            for (std::size_t r = 8;; r = std::min(r * 2, count + 1)) {
                const std::size_t first = k >= r ? k - r : 0;
                const std::size_t last = std::min(k + r, count);
                // The window is built in its final order: staying entries before the insertion
                // point, the moved ones, then staying entries after it. Ranks handed out by index
                // therefore keep everyone's place.
                std::vector<ManualBrowserEntry*> window(remaining.begin() + static_cast<long>(first),
                                                        remaining.begin() + static_cast<long>(k));
                window.insert(window.end(), movedEntries.begin(), movedEntries.end());
                window.insert(window.end(), remaining.begin() + static_cast<long>(k),
                              remaining.begin() + static_cast<long>(last));
                // The bounds are the nearest entries outside the window, whose ranks do not
                // change. With 20 entries staying, k = 10 and r = 8, the window covers indexes 2
                // to 17 and the bounds are entries 1 and 18.
                std::optional<double> windowLower = (k >= r + 1) ? rankOf(remaining[k - r - 1]) : std::nullopt;
                std::optional<double> windowUpper = (k + r < count) ? rankOf(remaining[k + r]) : std::nullopt;
                if (auto ranks = ranksBetween(windowLower, windowUpper, static_cast<int>(window.size()))) {
                    for (std::size_t i = 0; i < window.size(); ++i) writer.write(*window[i], (*ranks)[i]);
                    writer.flush();
                    return rankMap(std::move(entries));
                }
                // The window already held every entry and had no outside bounds, so a wider one
                // could not differ. This also keeps the loop from running on at its largest size.
                if (first == 0 && last == count) invalidOrder();
            }
        });
    });
}

}  // namespace tessaril

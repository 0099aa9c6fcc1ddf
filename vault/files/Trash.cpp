// The recoverable trash: moving files and folders into {root}/.trash/{entry id}/{name}, the Trash page's
// reads, restoring under a free name, purging, the due purge, start-up recovery of interrupted trash work
// and the move of the older trash layout under .tessaril/trash.
//
// Every file move happens between transactions; the entry's state says which side is ahead, so a crash at
// any point is finished or undone by recoverTrashOperations.

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "platform/Uuid.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/StoreErrors.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

using StoreError = VaultStore::StoreError;

// Used for an unknown id and also for an entry in the wrong state, so both look the same to a
// caller.
[[noreturn]] void notFound() { throw StoreError(StoreError::Case::itemNotFound); }
// The link itself is examined, not its target, so a dangling link counts as something there.
// Errors are answered rather than thrown, which lets the catch blocks below call this while they
// decide how to undo a step.
bool somethingAt(const fs::path& url) {
    std::error_code error;
    return fs::exists(fs::symlink_status(url, error));
}

// Empty parts are dropped, so "inbox//a/" gives "inbox" and "a", and an empty path gives no parts.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        // When no slash is left, end is the path's size and start becomes one more than that,
        // which ends the loop.
        start = end + 1;
    }
    return parts;
}

// The path without its last component ("" when it has one component).
std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A path without a slash is its own last component; one that ends in a slash gives "".
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What checkEntryPath found out: the file's place on disk, and whether it is a folder, which the
// entry row records for a later restore.
struct CheckedPath {
    fs::path url;
    bool isDirectory = false;
};

// The entry check of a path to trash: below "inbox/", no "." or "..", a real file or folder (not a link).
CheckedPath checkEntryPath(VaultStore& store, const std::string& path) {
    // The slash in the prefix means that "inbox" itself cannot be trashed, just what lies in it.
    if (path.rfind("inbox/", 0) != 0) store_errors::invalidManagedPath();
    // Needed beside the prefix test, since "inbox/../x" starts correctly and still leads out of
    // the inbox.
    for (const auto& part : pathComponents(path))
        if (part == "." || part == "..") store_errors::invalidManagedPath();
    auto url = store.containedFileURL(path);
    auto status = fs::symlink_status(url);  // throws when it cannot be read
    // A missing file does not throw above: its status is "not found", which is neither a folder
    // nor a regular file, and so it is refused here.
    if (fs::is_symlink(status) || !(fs::is_directory(status) || fs::is_regular_file(status))) store_errors::invalidManagedPath();
    return {url, fs::is_directory(status)};
}

// Records the intention before any file moves. The state 'prepared' together with the list of
// items is all that recovery needs to finish or drop the entry, so the write holding this call has
// to be committed before the move begins. The items themselves stay live until the move is known
// to have worked.
void insertEntry(sqlite::Connection& connection, const std::string& id, const std::string& name,
                 const std::string& originalPath, bool isDirectory, std::int64_t now,
                 const std::vector<std::string>& itemIDs) {
    connection.execute(
        "INSERT INTO trash_entries (id, name, original_path, is_directory, trashed_at, purge_after, state, restore_path)"
        " VALUES (?, ?, ?, ?, ?, ?, 'prepared', NULL)",
        id, name, originalPath, static_cast<std::int64_t>(isDirectory ? 1 : 0), now,
        now + VaultStore::trashRetentionMilliseconds);
    for (const auto& itemID : itemIDs)
        connection.execute("INSERT INTO trash_entry_items (entry_id, item_id) VALUES (?, ?)", id, itemID);
}

// Works on the caller's connection, so the deletions stand or fall with the caller's write. The
// vector rows are found through the item's embedding records, hence their ids are collected first,
// while the item and its records are still there.
void purgeItemRows(sqlite::Connection& connection, const std::string& itemID) {
    auto records = connection.fetchAll(
        "SELECT id FROM embedding_records WHERE item_id = ?", [](const sqlite::Row& row) { return row.get<std::int64_t>(0); },
        itemID);
    for (auto record : records) connection.execute("DELETE FROM vec_embeddings WHERE embedding_record_id = ?", record);
    full_text_rows::deleteRow(connection, itemID);
    connection.execute("DELETE FROM items WHERE id = ?", itemID);
}

}  // namespace

// MARK: - Putting things into the trash

VaultStore::TrashResult VaultStore::moveToTrash(const std::vector<std::string>& managedPaths) {
    // Failures are collected per path instead of thrown: a path that fails its check or its move
    // lands in failedPaths, the others go on, and failureMessage keeps the first error. The files
    // are moved between two writes, one that prepares all entries and one that settles them all.
    return isolated([&](VaultStore& store) {
        TrashResult result;
        if (managedPaths.empty()) return result;
        // Canonically equivalent paths count once (the first spelling given stays), in code-point order of
        // their composed forms; a path inside a kept folder goes with it, whichever composition either uses.
        std::map<std::string, std::string> sorted;
        // The map sorts by the composed form, and emplace leaves an existing key alone, so the
        // first spelling given is the one kept.
        for (const auto& path : managedPaths) sorted.emplace(unicode_text::composed(path), path);
        std::set<std::string> kept;
        std::vector<std::string> candidates;
        for (const auto& [composed, path] : sorted) {
            bool nested = false;
            // A folder sorts before everything below it, being a prefix, so it is already in kept
            // when its contents come up. They need not follow it directly: "inbox/a-b" sorts
            // between "inbox/a" and "inbox/a/x", and so every ancestor is looked up rather than
            // just the previous path.
            for (auto ancestor = parentPath(composed); !ancestor.empty() && ancestor != "." && ancestor != "/";
                 ancestor = parentPath(ancestor)) {
                if (kept.contains(ancestor)) {
                    nested = true;
                    break;
                }
            }
            if (nested) continue;
            kept.insert(composed);
            candidates.push_back(path);
        }
        // One path on its way to the trash. The id names both its database row and its folder in
        // the trash.
        struct Entry {
            std::string id, path;
            fs::path source;
            bool isDirectory;
            std::vector<std::string> itemIDs;
        };
        std::vector<Entry> entries;
        auto fail = [&](const std::string& path, const std::exception& error) {
            result.failedPaths.push_back(path);
            if (!result.failureMessage) result.failureMessage = L10n::userMessage(error);
        };
        for (const auto& path : candidates) {
            try {
                auto checked = checkEntryPath(store, path);
                // The id is drawn here; the items are filled in below, once all entries are known.
                entries.push_back({platform::randomUUID(), path, checked.url, checked.isDirectory, {}});
            } catch (const std::exception& error) {
                fail(path, error);
            }
        }
        if (entries.empty()) return result;
        // Items join an entry by the exact bytes of their path: two spellings of one name are two files here,
        // and only the items whose files lie in the moved tree may become trashed.
        std::map<std::string, Entry*> byPath;
        // The pointers lead into entries, which must not grow or be reordered after this line.
        for (auto& entry : entries) byPath[entry.path] = &entry;

        auto live = store.database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT id, managed_path FROM items WHERE trashed_at IS NULL", [](const sqlite::Row& row) {
                return std::pair{row.get<std::string>(0), row.get<std::string>(1)};
            });
        });
        for (const auto& [itemID, managed] : live) {
            std::string candidate = managed;
            // Climbs from the item's path until an entry matches. With an entry "inbox/2024/05",
            // the item "inbox/2024/05/17/a.txt" is tried as itself, then as "inbox/2024/05/17",
            // then as "inbox/2024/05", which matches. At "inbox" the prefix no longer fits and the
            // item stays untouched.
            while (candidate.rfind("inbox/", 0) == 0) {
                if (auto found = byPath.find(candidate); found != byPath.end()) {
                    found->second->itemIDs.push_back(itemID);
                    break;
                }
                auto parent = parentPath(candidate);
                if (parent == candidate) break;
                candidate = parent;
            }
        }
        const std::int64_t now = nowMilliseconds(store.clock());
        // All entries are prepared in one write before the first file moves, so an interruption in
        // the middle of the loop below leaves a row for each file that has gone.
        store.database().write([&](sqlite::Connection& c) {
            for (const auto& entry : entries)
                insertEntry(c, entry.id, entry.source.filename().string(), entry.path, entry.isDirectory, now,
                            entry.itemIDs);
        });
        std::vector<const Entry*> moved, failed;
        std::vector<std::string> moveFailures;
        for (const auto& entry : entries) {
            // Every entry has its own folder, so two files of the same name can lie in the trash
            // together and each keeps its name.
            const fs::path folder = store.trashURL() / entry.id;
            const fs::path destination = folder / entry.source.filename();
            try {
                store.fileManager().createDirectory(folder);
                store.fileManager().moveItem(entry.source, destination);
                moved.push_back(&entry);
            } catch (const std::exception& error) {
                // A move can report an error after the file has arrived. What counts is where the
                // file is: if it is in the trash, the entry must be kept, or nothing would lead
                // back to the file.
                if (somethingAt(destination)) {
                    moved.push_back(&entry);
                } else {
                    failed.push_back(&entry);
                    moveFailures.push_back(entry.path);
                    if (!result.failureMessage) result.failureMessage = L10n::userMessage(error);
                }
            }
        }
        // Items become trashed in the same write in which their entry does, so the two cannot
        // disagree. For a failed move just the entry goes; its items were not changed and stay
        // live where they are.
        store.database().write([&](sqlite::Connection& c) {
            for (const auto* entry : moved) {
                c.execute(
                    "UPDATE items SET trashed_at = ?1, purge_after = ?2, updated_at = ?1 WHERE id IN"
                    " (SELECT item_id FROM trash_entry_items WHERE entry_id = ?3)",
                    now, now + trashRetentionMilliseconds, entry->id);
                c.execute("UPDATE trash_entries SET state = 'trashed' WHERE id = ?", entry->id);
            }
            for (const auto* entry : failed)
                c.execute("DELETE FROM trash_entries WHERE id = ? AND state = 'prepared'", entry->id);
        });
        // Reports the entries that arrived, with their items. An entry whose move failed appears
        // in failedPaths alone.
        for (const auto* entry : moved) {
            result.itemIDs.insert(result.itemIDs.end(), entry->itemIDs.begin(), entry->itemIDs.end());
            result.entryIDs.push_back(entry->id);
        }
        // Failures of the move come after those of the checks, so the list does not follow the
        // order of the paths given.
        result.failedPaths.insert(result.failedPaths.end(), moveFailures.begin(), moveFailures.end());
        return result;
    });
}

std::vector<std::string> VaultStore::trashItem(const std::string& managedPath) {
    // The single-path form: it throws where moveToTrash collects, and it returns the ids of the
    // items that went along. A file without an item row can be trashed too and gives an empty
    // list.
    return isolated([&](VaultStore& store) {
        auto checked = checkEntryPath(store, managedPath);
        const std::string id = platform::randomUUID();
        const std::int64_t now = nowMilliseconds(store.clock());
        // Takes the item at the path and those below it. For "inbox/a", 7 characters long, the
        // first 8 characters of an item's path must be "inbox/a/", so "inbox/ab" does not match.
        // The substr comparison also takes "%" and "_" in names literally, which LIKE would not.
        auto itemIDs = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT id FROM items WHERE trashed_at IS NULL AND (managed_path = ?1 OR"
                " substr(managed_path, 1, length(?1) + 1) = ?1 || '/')",
                [](const sqlite::Row& row) { return row.get<std::string>(0); }, managedPath);
        });
        store.database().write([&](sqlite::Connection& c) {
            insertEntry(c, id, checked.url.filename().string(), managedPath, checked.isDirectory, now, itemIDs);
        });
        try {
            // The destination is built from the entry row, so the row has to be written before
            // this call.
            auto destination = store.fetchTrashEntry(id);
            store.fileManager().createDirectory(destination.parent_path());
            store.fileManager().moveItem(checked.url, destination);
            store.database().write([&](sqlite::Connection& c) { completePreparedTrashEntry(c, id); });
        } catch (...) {
            // If the file is still at its old place, nothing has moved and the entry is withdrawn.
            // If it has gone, the entry is left 'prepared' on purpose: the row is what lets
            // recoverTrashOperations complete the move.
            if (somethingAt(checked.url)) {
                try {
                    store.database().write([&](sqlite::Connection& c) {
                        c.execute("DELETE FROM trash_entries WHERE id = ? AND state = 'prepared'", id);
                    });
                } catch (...) {
                }
            }
            throw;
        }
        return itemIDs;
    });
}

void VaultStore::completePreparedTrashEntry(sqlite::Connection& c, const std::string& entryID) {
    // Takes the times from the entry instead of the clock. When recovery finishes a move long
    // after it began, the items get the same dates as their entry and are not kept longer than it.
    // It runs on the caller's connection, inside the caller's write, and an entry that is no
    // longer 'prepared' is refused as not found.
    struct Times {
        std::int64_t trashedAt, purgeAfter;
    };
    auto times = c.fetchAll(
        "SELECT trashed_at, purge_after FROM trash_entries WHERE id = ? AND state = 'prepared'",
        [](const sqlite::Row& row) { return Times{row.get<std::int64_t>(0), row.get<std::int64_t>(1)}; }, entryID);
    if (times.empty()) notFound();
    c.execute(
        "UPDATE items SET trashed_at = ?1, purge_after = ?2, updated_at = ?1 WHERE id IN"
        " (SELECT item_id FROM trash_entry_items WHERE entry_id = ?3)",
        times[0].trashedAt, times[0].purgeAfter, entryID);
    c.execute("UPDATE trash_entries SET state = 'trashed' WHERE id = ?", entryID);
}

// MARK: - Reads

namespace {

// Only a file's entry has a picture: its item sits at the entry's own path. A folder's path is never an item's,
// so its (possibly thousands of) items are not searched for one.
constexpr const char* trashEntryColumns =
    "SELECT e.id, e.name, e.original_path, e.is_directory, e.trashed_at, e.purge_after,"
    " CASE WHEN e.is_directory = 1 THEN NULL ELSE"
    " (SELECT i.id FROM trash_entry_items t JOIN items i ON i.id = t.item_id WHERE t.entry_id = e.id"
    " AND i.managed_path = e.original_path LIMIT 1) END AS thumbnail"
    " FROM trash_entries e WHERE e.state = 'trashed'";
// The same order as VaultStore::listsTrashEntryBefore.
constexpr const char* trashEntryOrder = " ORDER BY e.trashed_at DESC, e.id";

// The order of the columns is not that of the members: the thumbnail id is column 6 but the fifth
// member, ahead of the two times. A change to the SELECT list has to be matched here.
VaultStore::TrashEntry trashEntryRow(const sqlite::Row& row) {
    return VaultStore::TrashEntry{row.get<std::string>(0),           row.get<std::string>(1),
                                  row.get<std::string>(2),           row.get<std::int64_t>(3) == 1,
                                  row.get<std::optional<std::string>>(6), row.get<std::int64_t>(4),
                                  row.get<std::int64_t>(5)};
}

}  // namespace

std::vector<VaultStore::TrashEntry> VaultStore::fetchTrashEntries() {
    // Entries that are being moved, restored or purged are in other states and so do not show up
    // in the list.
    return readAside([&](VaultStore& store) {
        return store.database().read([](sqlite::Connection& c) {
            return c.fetchAll(std::string(trashEntryColumns) + trashEntryOrder, trashEntryRow);
        });
    });
}

std::vector<VaultStore::TrashEntry> VaultStore::fetchTrashEntries(const std::vector<std::string>& entryIDs) {
    if (entryIDs.empty()) return {};
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& c) {
            // In slices, so a move of very many paths stays under SQLite's bound on parameters.
            constexpr std::size_t slice = 500;
            std::vector<TrashEntry> entries;
            for (std::size_t first = 0; first < entryIDs.size(); first += slice) {
                // For 1200 ids the slices hold 500, 500 and 200, and each gets a statement with
                // just as many placeholders.
                const std::size_t count = std::min(slice, entryIDs.size() - first);
                std::string sql = std::string(trashEntryColumns) + " AND e.id IN (";
                for (std::size_t i = 0; i < count; ++i) sql += i ? ", ?" : "?";
                sql += ")";
                auto statement = c.prepare(sql);
                for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), entryIDs[first + i]);
                while (statement.step()) entries.push_back(trashEntryRow(statement.row()));
            }
            // Sorted here and not in the SQL, because an ORDER BY would put each slice in order
            // but not the slices among each other.
            std::sort(entries.begin(), entries.end(), listsTrashEntryBefore);
            return entries;
        });
    });
}

VaultStore::TrashEntryState VaultStore::fetchTrashEntryState(const std::string& entryID) {
    // Returns the entry in whatever state it is; the callers decide which states they accept.
    return isolated([&](VaultStore& store) {
        // The id also becomes a folder name in the trash, so text that is not a UUID is turned
        // away before it can form part of a path.
        if (!platform::isUUID(entryID)) notFound();
        auto rows = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT name, original_path, is_directory, state, restore_path FROM trash_entries WHERE id = ?",
                [](const sqlite::Row& row) {
                    return TrashEntryState{row.get<std::string>(0), row.get<std::string>(1),
                                           row.get<std::int64_t>(2) == 1, row.get<std::string>(3),
                                           row.get<std::optional<std::string>>(4)};
                },
                entryID);
        });
        if (rows.empty()) notFound();
        return rows[0];
    });
}

fs::path VaultStore::fetchTrashEntry(const std::string& entryID) {
    // Returns where the entry's file belongs, {trash}/{id}/{name}, and does not require it to be
    // there: trashItem uses the path as a destination, restoring and purging use it as a source.
    // An unknown id is not found.
    return isolated([&](VaultStore& store) {
        auto state = store.fetchTrashEntryState(entryID);
        // The name must be a single path component; with a slash or ".." the joined path could
        // leave the entry's folder.
        if (state.name.empty() || state.name == "." || state.name == ".." ||
            state.name.find('/') != std::string::npos)
            store_errors::invalidManagedPath();
        const fs::path folder = store.trashURL() / entryID;
        // An entry folder replaced by a link to elsewhere must not lead a restore or purge out of the trash.
        if (somethingAt(folder) && !isResolvedInside(folder, store.trashURL())) store_errors::invalidManagedPath();
        std::error_code error;
        // A link that stays inside the trash passes the test above, for example one leading to
        // another entry's folder. It is refused here, as a restore or purge would then work on the
        // other entry's file.
        if (fs::is_symlink(fs::symlink_status(folder, error))) store_errors::invalidManagedPath();
        return folder / state.name;
    });
}

std::optional<std::pair<VaultItem, fs::path>> VaultStore::fetchTrashedFileItem(const std::string& entryID) {
    return isolated([&](VaultStore& store) -> std::optional<std::pair<VaultItem, fs::path>> {
        // A malformed id throws, while a folder's entry, an entry in another state or a file
        // without an item row gives nullopt.
        if (!platform::isUUID(entryID)) notFound();
        auto items = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(std::string("SELECT ") + "i." +
                                  [] {
                                      std::string columns(kVaultItemColumns), result;
                                      // Qualify each column with the items alias.
                                      size_t start = 0;
                                      // Splits at every comma, so the column list must consist of
                                      // plain names; an expression with a comma in it would be cut
                                      // in two.
                                      while (start < columns.size()) {
                                          auto end = columns.find(',', start);
                                          if (end == std::string::npos) end = columns.size();
                                          auto column = columns.substr(start, end - start);
                                          while (!column.empty() && column.front() == ' ') column.erase(0, 1);
                                          // The first column gets its "i." from the text in front
                                          // of this lambda, so the prefix is added from the second
                                          // one on: "id, name" becomes "id, i.name" here and
                                          // "i.id, i.name" in the statement.
                                          if (!result.empty()) result += ", i.";
                                          result += column;
                                          start = end + 1;
                                      }
                                      return result;
                                  }() +
                                  " FROM trash_entries e JOIN trash_entry_items t ON t.entry_id = e.id"
                                  " JOIN items i ON i.id = t.item_id WHERE e.id = ? AND e.state = 'trashed'"
                                  " AND e.is_directory = 0 AND i.managed_path = e.original_path LIMIT 1",
                              [](const sqlite::Row& row) { return VaultItem::fromRow(row); }, entryID);
        });
        if (items.empty()) return std::nullopt;
        return std::pair{items[0], store.fetchTrashEntry(entryID)};
    });
}

VaultItem VaultStore::fetchItemIncludingTrashed(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        // The query has no condition on trashed_at, so live and trashed items are both found; an
        // id without a row throws.
        auto items = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(std::string("SELECT ") + std::string(kVaultItemColumns) + " FROM items WHERE id = ?",
                              [](const sqlite::Row& row) { return VaultItem::fromRow(row); }, itemID);
        });
        if (items.empty()) notFound();
        return items[0];
    });
}

std::vector<std::string> VaultStore::fetchTrashEntryItemIDs(const std::string& entryID) {
    return isolated([&](VaultStore& store) {
        // An unknown entry gives an empty list, not an error.
        return store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll("SELECT item_id FROM trash_entry_items WHERE entry_id = ?",
                              [](const sqlite::Row& row) { return row.get<std::string>(0); }, entryID);
        });
    });
}

// MARK: - Restore

void VaultStore::restoreTrashEntry(const std::string& entryID) {
    // The entry goes from 'trashed' to 'restoring', the file moves, then the items are updated and
    // the entry is deleted. Each step is recorded before the next begins, so recovery can tell
    // from the state and from the place of the file how far a broken restore came.
    isolated([&](VaultStore& store) {
        auto state = store.fetchTrashEntryState(entryID);
        if (state.state != "trashed") notFound();
        const fs::path inbox = store.directoryURL("inbox");
        fs::path folder = inbox;
        try {
            // When the original folder cannot be had, for instance because it no longer exists,
            // the exception is dropped and the file goes to the inbox itself.
            folder = store.directoryURL(parentPath(state.originalPath));
        } catch (const std::exception&) {
        }
        const fs::path destination = uniqueDestinationURL(state.name, folder, state.isDirectory);
        const std::string restorePath = store.managedPath(destination);
        const fs::path source = store.fetchTrashEntry(entryID);
        // The entry leaves the trash list here and returns to it when the move fails.
        const auto unsettled = store.holdReadsUntilSettled();
        // The target is stored before the move, because after an interruption this column is the
        // one record of where the file went.
        store.database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE trash_entries SET state = 'restoring', restore_path = ? WHERE id = ? AND state = 'trashed'",
                      restorePath, entryID);
            // The state was read in an earlier step and may have changed since. The condition in
            // the UPDATE decides: when it touches no row, the restore stops before any file is
            // moved.
            if (c.changes() != 1) notFound();
        });
        try {
            store.fileManager().moveItem(source, destination);
            try {
                // The entry's folder has just lost its only file. A failure to remove it does not
                // matter to the restore and is ignored.
                store.fileManager().removeItem(source.parent_path());
            } catch (...) {
            }
            store.restoreTrashEntryItems(entryID);
        } catch (...) {
            // With the file still in the trash, the entry returns to 'trashed' and can be restored
            // again. If the file has moved and just the rows failed, the entry stays 'restoring'
            // with its target, so that recovery can finish the rows.
            if (somethingAt(source)) {
                try {
                    store.database().write([&](sqlite::Connection& c) {
                        c.execute(
                            "UPDATE trash_entries SET state = 'trashed', restore_path = NULL WHERE id = ? AND"
                            " state = 'restoring'",
                            entryID);
                    });
                } catch (...) {
                }
            }
            throw;
        }
        store.removeTrashedFiles(entryID);
    });
}

void VaultStore::restoreTrashEntryItems(const std::string& entryID) {
    // Does the database half of a restore once the file is in place. It takes all it needs from
    // the entry row, since recovery calls it without knowing anything of the first attempt, and it
    // demands the state 'restoring' and a stored target.
    isolated([&](VaultStore& store) {
        auto state = store.fetchTrashEntryState(entryID);
        if (state.state != "restoring" || !state.restorePath) notFound();
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& c) {
            auto items = c.fetchAll(
                "SELECT i.id, i.managed_path FROM trash_entry_items t JOIN items i ON i.id = t.item_id"
                " WHERE t.entry_id = ?",
                [](const sqlite::Row& row) { return std::pair{row.get<std::string>(0), row.get<std::string>(1)}; },
                entryID);
            for (const auto& [itemID, oldPath] : items) {
                if (oldPath.rfind(state.originalPath, 0) != 0) continue;  // not below the entry: left alone
                // Swaps the front part of the path. If "inbox/docs" was restored as "inbox/docs
                // 2", the item "inbox/docs/x.txt" becomes "inbox/docs 2/x.txt". For the item at
                // the entry's own path the remainder is empty, and the new path is the target
                // itself.
                const std::string newPath = *state.restorePath + oldPath.substr(state.originalPath.size());
                const std::string newName = lastComponent(newPath);
                c.execute(
                    "UPDATE items SET name = ?, managed_path = ?, path_key = ?, trashed_at = NULL, purge_after = NULL,"
                    " availability_state = 'available', updated_at = ? WHERE id = ?",
                    newName, newPath, pathKey(newPath), now, itemID);
                // A new free name changes the last component of the entry itself, not of what lies
                // below it, so the full-text name needs rewriting for this one item.
                if (oldPath == state.originalPath) {
                    c.execute("UPDATE item_fts SET name = ? WHERE " + full_text_rows::rowConditionSQL("?"), newName, itemID);
                    full_text_rows::noteRowRewritten(c, itemID);
                }
            }
            // Goes last and in the same write, so the entry disappears exactly when its items are
            // live again.
            c.execute("DELETE FROM trash_entries WHERE id = ?", entryID);
        });
    });
}

// MARK: - Purge

void VaultStore::markTrashEntryPurging(const std::string& entryID) {
    isolated([&](VaultStore& store) {
        // A write of its own, so the decision is stored before any file is removed. The state is
        // not checked here, and an unknown id changes nothing and raises nothing.
        store.database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE trash_entries SET state = 'purging' WHERE id = ?", entryID);
        });
    });
}

std::vector<std::string> VaultStore::purgeTrashEntry(const std::string& entryID) {
    return isolated([&](VaultStore& store) {
        // Any state: the callers decide which entries go (the Trash page and the due purge mark theirs
        // 'purging' first, so an interruption is finished at the next start). An unknown id is itemNotFound.
        const fs::path location = store.fetchTrashEntry(entryID);
        // A missing file is accepted, which lets a purge that was interrupted after removing the
        // file run again and finish the rows. Files go before rows: the other way round, an
        // interruption would leave files that no row leads to.
        if (somethingAt(location)) store.fileManager().removeItem(location);
        try {
            store.fileManager().removeItem(location.parent_path());
        } catch (...) {
        }
        store.removeTrashedFiles(entryID);
        return store.database().write([&](sqlite::Connection& c) {
            // The ids are read before the deletions, while the links from the entry to its items
            // still exist.
            auto itemIDs = c.fetchAll("SELECT item_id FROM trash_entry_items WHERE entry_id = ? ORDER BY rowid",
                                      [](const sqlite::Row& row) { return row.get<std::string>(0); }, entryID);
            for (const auto& itemID : itemIDs) purgeItemRows(c, itemID);
            c.execute("DELETE FROM trash_entries WHERE id = ?", entryID);
            return itemIDs;
        });
    });
}

// One permanent deletion of the Trash page: only an entry that is still in the trash (state 'trashed') may
// go; it is marked 'purging' in its own write before its files and rows are removed, so an interruption is
// finished by the next due purge.
std::vector<std::string> VaultStore::deleteTrashEntryPermanently(const std::string& entryID) {
    return isolated([&](VaultStore& store) {
        if (!platform::isUUID(entryID)) notFound();
        // Keeps a second request, or one that meets a running restore, from deleting the files of
        // an entry that is no longer simply lying in the trash.
        if (store.fetchTrashEntryState(entryID).state != "trashed") notFound();
        // Read while the entry still exists; after the purge this query would find nothing.
        auto itemIDs = store.fetchTrashEntryItemIDs(entryID);
        store.markTrashEntryPurging(entryID);
        store.purgeTrashEntry(entryID);
        return itemIDs;
    });
}

std::vector<std::string> VaultStore::purgeDueTrashEntries(platform::Clock::WallTime now) {
    return isolated([&](VaultStore& store) {
        // An entry is due from the very millisecond of its purge_after, as the comparison includes
        // equality. Entries left 'purging' by an interruption are taken up whatever their date.
        const std::int64_t cutoff = platform::roundedEpochMilliseconds(now);
        auto ids = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT id FROM trash_entries WHERE (state = 'trashed' AND purge_after <= ?) OR state = 'purging'",
                [](const sqlite::Row& row) { return row.get<std::string>(0); }, cutoff);
        });
        std::vector<std::string> purged;
        for (const auto& id : ids) {
            // Marked and purged one at a time: if one throws, the entries not yet reached keep
            // their state and are found again by the next run.
            store.markTrashEntryPurging(id);
            auto itemIDs = store.purgeTrashEntry(id);
            purged.insert(purged.end(), itemIDs.begin(), itemIDs.end());
        }
        return purged;
    });
}

void VaultStore::removeTrashedFiles(const std::string& entryID) {
    // Despite the name, the trashed file itself is not touched: what goes is the entry's folder
    // under quicklook-trash. The check matters because the id becomes part of a path given to
    // remove_all; an empty id would name the whole quicklook-trash folder.
    if (!platform::isUUID(entryID)) return;
    std::error_code error;
    // With the error code a failure does not throw, so a leftover copy cannot turn a finished
    // restore or purge into an error.
    fs::remove_all(metadataURL() / "quicklook-trash" / entryID, error);
}

// MARK: - Start-up recovery

std::vector<std::string> VaultStore::recoverTrashOperations() {
    // Compares each entry's state with where its file really is and brings the two together.
    // Entries in the state 'trashed' fit none of the branches and are left alone. The result names
    // the items whose purge was finished here.
    return isolated([&](VaultStore& store) {
        struct Row {
            std::string id, originalPath, state;
            std::optional<std::string> restorePath;
        };
        auto rows = store.database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT id, original_path, state, restore_path FROM trash_entries", [](const sqlite::Row& row) {
                return Row{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                           row.get<std::optional<std::string>>(3)};
            });
        });
        std::vector<std::string> purged;
        for (const auto& row : rows) {
            const fs::path location = store.fetchTrashEntry(row.id);
            if (row.state == "prepared") {
                store.database().write([&](sqlite::Connection& c) {
                    // A file in the trash means the move was done and just the rows are behind, so
                    // they are completed. Otherwise the file did not arrive, the entry is dropped,
                    // and its items, not yet marked, remain live.
                    if (somethingAt(location)) {
                        completePreparedTrashEntry(c, row.id);
                    } else {
                        c.execute("DELETE FROM trash_entries WHERE id = ?", row.id);
                    }
                });
            } else if (row.state == "restoring") {
                bool restored = false;
                if (row.restorePath) {
                    const fs::path target = store.containedFileURL(*row.restorePath);
                    // Both conditions are needed to call the move finished. If the target exists
                    // while the file still lies in the trash, what stands at the target is
                    // something else, and the entry goes back to 'trashed' below.
                    if (somethingAt(target) && !somethingAt(location)) {
                        store.restoreTrashEntryItems(row.id);
                        restored = true;
                    }
                }
                if (!restored && somethingAt(location)) {
                    store.database().write([&](sqlite::Connection& c) {
                        c.execute("UPDATE trash_entries SET state = 'trashed', restore_path = NULL WHERE id = ?", row.id);
                    });
                }
            } else if (row.state == "purging") {
                // purgeTrashEntry copes with files that are already gone, so it does not matter
                // how far the interrupted purge had come.
                auto itemIDs = store.purgeTrashEntry(row.id);
                purged.insert(purged.end(), itemIDs.begin(), itemIDs.end());
            }
        }
        return purged;
    });
}

void VaultStore::migrateLegacyTrashFolder() {
    // In the older layout the trashed file or folder was itself named by the entry id; in the
    // present one the id is a folder that holds it under its real name. So {metadata}/trash/{id}
    // moves to {trash}/{id}/{name}. Once the old folder is gone, the check below ends the call at
    // once.
    isolated([&](VaultStore& store) {
        const fs::path legacy = store.metadataURL() / "trash";
        if (!somethingAt(legacy)) return;
        auto rows = store.database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT id, name FROM trash_entries", [](const sqlite::Row& row) {
                return std::pair{row.get<std::string>(0), row.get<std::string>(1)};
            });
        });
        for (const auto& [id, name] : rows) {
            // Id and name both become path components here, so a row with an unfit value is passed
            // over and its file stays in the old folder.
            if (!platform::isUUID(id) || name.empty() || name == "." || name == ".." ||
                name.find('/') != std::string::npos)
                continue;
            const fs::path source = legacy / id;
            // Entries made in the new layout, or moved by an earlier run that was interrupted,
            // have nothing at the old place, so the migration can be repeated.
            if (!somethingAt(source)) continue;
            const fs::path destination = store.trashURL() / id / name;
            // Stops instead of replacing a file: with something at both places, it cannot be told
            // here which of them belongs to the entry.
            if (somethingAt(destination))
                throw fs::filesystem_error("a trashed file already exists at its new place", destination,
                                           std::make_error_code(std::errc::file_exists));
            store.fileManager().createDirectory(destination.parent_path());
            store.fileManager().moveItem(source, destination);
        }
        // The old folder goes once it is empty. Anything without a matching row keeps it in place,
        // and nothing in it is deleted here.
        if (fs::is_empty(legacy)) fs::remove(legacy);
        // Removed for all entries together, unlike removeTrashedFiles, which clears the folder of
        // a single one.
        const fs::path quicklook = store.metadataURL() / "quicklook-trash";
        if (somethingAt(quicklook)) fs::remove_all(quicklook);
    });
}

}  // namespace tessaril

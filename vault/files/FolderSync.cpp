// Managed folder synchronisation: one row of managed_directories per folder of the inbox tree, kept
// across renames and moves through the folder's identity marker.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/Log.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/UnrecordedFiles.hpp"

namespace tessaril {
namespace fs = std::filesystem;

void VaultStore::syncManagedDirectories() {
    isolated([&](VaultStore& store) {
        // Walk (before the transaction).
        const fs::path inbox = store.filesURL_ / "inbox";
        // An entry whose properties cannot be read ends the pass with that error: nothing of the rows changes.
        FileTreeWalker walker(inbox, true, FileTreeWalker::Unreadable::fail);
        if (!walker.valid()) throw StoreError(StoreError::Case::invalidManagedPath);
        std::vector<fs::path> folders{inbox};
        // Only folders become path objects: the files below them are passed over in place. A folder whose
        // path no path call takes is neither listed nor walked (the file scan reports it).
        while (auto entry = walker.nextView()) {
            if (entry->type != FileTreeWalker::Type::directory) continue;
            if (unrecorded_files::isTooLongForPathCalls(entry->path)) {
                walker.skipDescendants();
                continue;
            }
            folders.emplace_back(std::string(entry->path));
        }
        store.syncWalkedDirectories(folders);
    });
}

void VaultStore::syncWalkedDirectories(const std::vector<fs::path>& folders) {
    isolated([&](VaultStore& store) {
        std::map<std::string, UnrecordedFile> unrecorded;
        const std::int64_t now = nowMilliseconds(store.clock_);

        store.database().write([&](sqlite::Connection& db) {
            struct Row {
                std::string id;
                std::optional<std::string> parentID;
                std::string path;
                bool present;
            };
            std::vector<Row> rows = db.fetchAll(
                "SELECT id, parent_id, managed_path, is_present FROM managed_directories",
                [](const sqlite::Row& r) {
                    return Row{r.get<std::string>(0), r.get<std::optional<std::string>>(1), r.get<std::string>(2),
                               r.get<std::int64_t>(3) == 1};
                });
            std::map<std::string, std::string> pathByID;
            std::unordered_map<std::string, std::optional<std::string>> parentByID;
            std::unordered_map<std::string, std::string> presentIDByPath;
            std::unordered_set<std::string> presentIDs;
            for (const auto& row : rows) {
                pathByID[row.id] = row.path;
                parentByID[row.id] = row.parentID;
                if (row.present) {
                    presentIDByPath[row.path] = row.id;
                    presentIDs.insert(row.id);
                }
            }

            std::vector<orderings::ScannedFolder> scanned;
            scanned.reserve(folders.size());
            std::set<std::string> seenMarkers;
            for (const auto& url : folders) {
                orderings::ScannedFolder folder{url, store.managedPath(url), readDirectoryIdentityMarker(url)};
                if (folder.marker) seenMarkers.insert(*folder.marker);
                scanned.push_back(std::move(folder));
            }
            std::stable_sort(scanned.begin(), scanned.end(), [&](const auto& a, const auto& b) {
                return orderings::scannedFoldersKeptFirst(a, b, pathByID);
            });

            // Assign ids. Two folders whose names differ only in case or composition (a case-sensitive
            // volume) would share one path key; the second is left without a row.
            std::set<std::string> claimed;
            std::unordered_map<std::string, std::string> idByPath;
            std::unordered_map<std::string, std::string> assignedKeys;  // path key -> the folder given it
            std::vector<orderings::FolderIDAndPath> assignments;
            for (const auto& folder : scanned) {
                const std::string key = pathKey(folder.managedPath);
                if (auto holder = assignedKeys.find(key); holder != assignedKeys.end()) {
                    unrecorded[folder.managedPath] = UnrecordedFile{
                        folder.managedPath, UnrecordedFile::Reason::nameTaken, holder->second, true};
                    continue;
                }
                std::string id;
                if (folder.marker && platform::isUUID(*folder.marker) && pathByID.count(*folder.marker) &&
                    !claimed.count(*folder.marker)) {
                    id = *folder.marker;
                } else if (auto found = presentIDByPath.find(folder.managedPath);
                           found != presentIDByPath.end() && !claimed.count(found->second) &&
                           !seenMarkers.count(found->second)) {
                    id = found->second;
                } else {
                    id = platform::randomUUID();
                }
                claimed.insert(id);
                assignedKeys.emplace(key, folder.managedPath);
                if (!folder.marker || *folder.marker != id) (void)writeDirectoryIdentityMarker(folder.url, id);
                idByPath[folder.managedPath] = id;
                assignments.push_back({id, folder.managedPath});
            }
            std::unordered_map<std::string, std::string> newPathByID;
            for (const auto& a : assignments) newPathByID[a.id] = a.path;

            // Retire rows whose folder is gone or moved (moved ones come back below).
            for (const auto& row : rows) {
                if (!row.present) continue;
                auto found = newPathByID.find(row.id);
                if (found != newPathByID.end() && found->second == row.path) continue;
                db.execute("UPDATE managed_directories SET is_present = 0, updated_at = ? WHERE id = ?", now, row.id);
            }

            // Write rows, parents first.
            std::stable_sort(assignments.begin(), assignments.end(), orderings::foldersByDepth);
            for (const auto& a : assignments) {
                std::optional<std::string> parentID;
                if (a.path != "inbox") {
                    const std::string parentPath = a.path.substr(0, a.path.rfind('/'));
                    auto parent = idByPath.find(parentPath);
                    if (parent == idByPath.end()) {
                        // The parent was left without a row (see above): so is the child.
                        idByPath.erase(a.path);
                        continue;
                    }
                    parentID = parent->second;
                }
                auto stored = pathByID.find(a.id);
                if (stored != pathByID.end() && stored->second == a.path && presentIDs.count(a.id) &&
                    parentByID[a.id] == parentID) {
                    continue;
                }
                db.execute(
                    "INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at,"
                    " is_present) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)"
                    " ON CONFLICT (id) DO UPDATE SET parent_id = excluded.parent_id,"
                    " managed_path = excluded.managed_path, path_key = excluded.path_key,"
                    " updated_at = excluded.updated_at, is_present = 1",
                    a.id, parentID, a.path, pathKey(a.path), now);
            }
        });
        unrecorded_files::replace(store.unrecordedByFolderSync_, std::move(unrecorded), now);
    });
}

namespace {

// The folder rows did not match the disk before the move.
struct RowsOutOfStep {};

}  // namespace

bool VaultStore::applyMovedFolders(const std::vector<std::pair<fs::path, fs::path>>& moved) {
    struct Move {
        std::string from;
        std::string to;
        fs::path url;
    };
    std::vector<Move> folders;
    for (const auto& [source, target] : moved) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) return false;
        if (S_ISDIR(info.st_mode)) folders.push_back({managedPath(source), managedPath(target), target});
    }
    if (folders.empty()) return true;
    const std::int64_t now = nowMilliseconds(clock_);
    try {
        return database().write([&](sqlite::Connection& db) {
            const auto presentID = [&](const std::string& path) {
                return db.fetchOne<std::string>(
                    "SELECT id FROM managed_directories WHERE path_key = ? AND is_present = 1 AND managed_path = ?",
                    pathKey(path), path);
            };
            for (const auto& move : folders) {
                const auto slash = move.to.rfind('/');
                if (slash == std::string::npos) throw RowsOutOfStep{};
                const auto id = presentID(move.from);
                const auto parentID = presentID(move.to.substr(0, slash));
                // The folder carries its row id with it; a folder that names another row (or none) is left to
                // the full synchronisation.
                if (!id || !parentID || readDirectoryIdentityMarker(move.url) != *id) throw RowsOutOfStep{};
                struct Row {
                    std::string id;
                    std::string path;
                };
                // The descendants by key range: every key that begins with the folder's key and "/".
                const std::string key = pathKey(move.from);
                const auto descendants = db.fetchAll(
                    "SELECT id, managed_path FROM managed_directories WHERE is_present = 1 AND path_key > ?"
                    " AND path_key < ?",
                    [](const sqlite::Row& r) { return Row{r.get<std::string>(0), r.get<std::string>(1)}; },
                    key + "/", key + "0");
                db.execute("UPDATE managed_directories SET parent_id = ?1, managed_path = ?2, path_key = ?3,"
                           " updated_at = ?4 WHERE id = ?5",
                           *parentID, move.to, pathKey(move.to), now, *id);
                const std::string prefix = move.from + "/";
                for (const auto& row : descendants) {
                    if (row.path.compare(0, prefix.size(), prefix) != 0) throw RowsOutOfStep{};
                    const std::string path = move.to + row.path.substr(move.from.size());
                    db.execute("UPDATE managed_directories SET managed_path = ?1, path_key = ?2, updated_at = ?3"
                               " WHERE id = ?4",
                               path, pathKey(path), now, row.id);
                }
            }
            return true;
        });
    } catch (const RowsOutOfStep&) {
        return false;
    } catch (const sqlite::DatabaseError&) {
        // A key the moved rows would take is held by a row of a folder no longer on disk.
        return false;
    }
}

}  // namespace tessaril

// Reconciliation with the file system: every regular file under files/ is matched to its live item by
// its identity marker first and by its managed path second; moved and renamed files keep their item,
// changed content raises the content version, vanished files are marked missing and unknown files
// become new items.
//
// Two rows never claim one path: matches are planned in memory first (a path already claimed is not
// matched again; rows whose file was present last time choose first), rows that lose their path are
// marked missing before anything else is written, and rows that change path pass through a temporary
// key, so files that swapped names outside the app update without meeting the unique path-key index.

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/Log.hpp"
#include "vault/FileFacts.hpp"
#include "vault/ManagedPaths.hpp"
#include "vault/RecordOrderings.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view workingNamePrefix = ".tessaril-";

bool isWorkingName(const std::string& name) { return name.compare(0, workingNamePrefix.size(), workingNamePrefix) == 0; }

void takeEntry(const FileTreeWalker::Entry& entry, std::vector<VaultStore::ScannedFile>& scanned,
               VaultStore::DiscoveredByID& discovered) {
    if (entry.type != FileTreeWalker::Type::regular) return;
    if (isWorkingName(entry.name())) return;
    VaultStore::ScannedFile file{entry.url, readItemIdentityMarker(entry.url)};
    if (file.itemID) discovered[*file.itemID].push_back(file.url);
    scanned.push_back(std::move(file));
}

bool existsAt(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::vector<VaultStore::ScannedFile> VaultStore::walkManagedFiles(DiscoveredByID& discoveredByID, bool& started) {
    std::vector<ScannedFile> scanned;
    FileTreeWalker walker(filesURL_, true);
    started = walker.valid();
    if (!started) return scanned;
    while (auto entry = walker.next()) takeEntry(*entry, scanned, discoveredByID);
    return scanned;
}

std::int64_t VaultStore::reconcileWithFileSystem() {
    return isolated([](VaultStore& store) { return store.reconcileUnlocked(); });
}

std::int64_t VaultStore::reconcileUnlocked() {
    syncManagedDirectories();
    diagnosticFileEnumerator_.reset();
    diagnosticScannedFiles_.clear();
    diagnosticDiscoveredByID_.clear();
    DiscoveredByID discovered;
    bool started = false;
    auto scanned = walkManagedFiles(discovered, started);
    if (!started) return 0;
    const std::int64_t now = nowMilliseconds(clock_);
    return database().write(
        [&](sqlite::Connection& db) { return applyFileSystemScan(db, scanned, discovered, now); });
}

VaultStore::DiagnosticSweepStep VaultStore::advanceDiagnosticFileSweep(int limit) {
    return isolated([&](VaultStore& store) -> DiagnosticSweepStep {
        if (!store.diagnosticFileEnumerator_) {
            auto walker = std::make_unique<FileTreeWalker>(store.filesURL_, true);
            if (!walker->valid()) return {0, 0, true};
            store.diagnosticFileEnumerator_ = std::move(walker);
        }
        int consumed = 0;
        for (;;) {
            if ((limit > 0 && consumed >= limit) || (limit <= 0 && consumed >= 1)) return {consumed, 0, false};
            auto entry = store.diagnosticFileEnumerator_->next();
            if (!entry) break;
            ++consumed;
            takeEntry(*entry, store.diagnosticScannedFiles_, store.diagnosticDiscoveredByID_);
        }
        store.diagnosticFileEnumerator_.reset();
        const std::int64_t now = nowMilliseconds(store.clock_);
        std::int64_t changes = 0;
        try {
            changes = store.database().write([&](sqlite::Connection& db) {
                return store.applyFileSystemScan(db, store.diagnosticScannedFiles_, store.diagnosticDiscoveredByID_, now);
            });
        } catch (...) {
            store.diagnosticScannedFiles_.clear();
            store.diagnosticDiscoveredByID_.clear();
            throw;
        }
        store.diagnosticScannedFiles_.clear();
        store.diagnosticDiscoveredByID_.clear();
        return {consumed, changes, true};
    });
}

std::int64_t VaultStore::applyFileSystemScan(sqlite::Connection& db, const std::vector<ScannedFile>& scannedFiles,
                                             const DiscoveredByID& discoveredByID, std::int64_t now) {
    struct LiveRow {
        std::string id;
        std::string managedPath;
        std::int64_t sizeBytes;
        std::optional<std::int64_t> modifiedAt;
        std::int64_t contentVersion;
        std::string markerState;
        std::string availability;
        fs::path expected;
        const ScannedFile* matched = nullptr;
    };
    // 1-2. Live rows and ids.
    std::vector<LiveRow> rows = db.fetchAll(
        "SELECT id, managed_path, size_bytes, file_modified_at, content_version, identity_marker_state,"
        " availability_state FROM items WHERE trashed_at IS NULL",
        [](const sqlite::Row& r) {
            return LiveRow{r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2),
                           r.get<std::optional<std::int64_t>>(3), r.get<std::int64_t>(4), r.get<std::string>(5),
                           r.get<std::string>(6), {}, nullptr};
        });
    std::unordered_set<std::string> liveIDs;
    liveIDs.reserve(rows.size());
    for (const auto& row : rows) liveIDs.insert(row.id);

    // 3. Scanned by standardised path.
    std::unordered_map<std::string, const ScannedFile*> scannedByPath;
    scannedByPath.reserve(scannedFiles.size());
    for (const auto& file : scannedFiles) scannedByPath.emplace(standardized(file.url).string(), &file);

    // 4-5. Plan the matches; rows whose file was present last time choose first.
    std::unordered_set<std::string> claimed;
    std::int64_t count = 0;
    auto plan = [&](LiveRow& row) {
        row.expected = managedFileURL(row.managedPath);
        const std::string expectedText = row.expected.string();
        const ScannedFile* byMarker = nullptr;
        if (auto found = discoveredByID.find(row.id); found != discoveredByID.end() && !found->second.empty()) {
            std::vector<fs::path> candidates;
            for (const auto& url : found->second) {
                const std::string text = standardized(url).string();
                if (claimed.count(text)) continue;
                if (text == expectedText) {
                    candidates.assign(1, url);
                    break;
                }
                candidates.push_back(url);
            }
            if (!candidates.empty()) {
                auto best = candidates.front();
                if (standardized(best).string() != expectedText) {
                    best = *std::min_element(candidates.begin(), candidates.end(), orderings::urlsByPath);
                }
                byMarker = scannedByPath.at(standardized(best).string());
            }
        }
        const ScannedFile* byPath = nullptr;
        if (auto found = scannedByPath.find(expectedText); found != scannedByPath.end() && !claimed.count(expectedText)) {
            const auto& marker = found->second->itemID;
            if (!marker || !liveIDs.count(*marker)) byPath = found->second;
        }
        row.matched = byMarker ? byMarker : byPath;
        if (row.matched) claimed.insert(standardized(row.matched->url).string());
    };
    for (auto& row : rows)
        if (row.availability != "missing") plan(row);
    for (auto& row : rows)
        if (row.availability == "missing") plan(row);

    // Rows left without a file: missing, unless something unclaimed still stands at their place.
    std::unordered_map<std::string, std::string> keyHolder;  // path key -> id of a row that will hold it
    std::unordered_set<std::string> untouchedHolders;
    for (auto& row : rows) {
        if (row.matched) continue;
        const std::string expectedText = row.expected.string();
        if (!claimed.count(expectedText) && existsAt(row.expected)) {
            if (row.availability != "missing") {
                keyHolder[pathKey(row.managedPath)] = row.id;
                untouchedHolders.insert(row.id);
            }
            continue;
        }
        db.execute("UPDATE items SET availability_state = 'missing', updated_at = ? WHERE id = ?"
                   " AND availability_state <> 'missing'",
                   now, row.id);
        count += db.changes();
    }

    // Rows that change place give up their key first.
    for (auto& row : rows) {
        if (!row.matched) continue;
        if (standardized(row.matched->url) != row.expected) {
            db.execute("UPDATE items SET path_key = ? WHERE id = ?", ".tessaril-moving/" + row.id, row.id);
        }
    }

    // Refresh every matched row in read order.
    for (auto& row : rows) {
        if (!row.matched) continue;
        const fs::path url = row.matched->url;
        std::string markerState;
        if (row.matched->itemID && *row.matched->itemID == row.id) {
            markerState = "verified";
        } else {
            markerState = writeItemIdentityMarkerState(url, row.id);
        }
        const std::string newPath = managedPath(url);
        keyHolder[pathKey(newPath)] = row.id;
        if (newPath == row.managedPath && markerState == row.markerState && row.availability == "available") {
            // Nothing can differ unless the size or the modification time moved.
            const FileAttributes attributes = readFileAttributes(url);
            const std::int64_t modifiedAt = attributes.modifiedAt.value_or(now);
            if (attributes.sizeBytes == row.sizeBytes && (!row.modifiedAt || *row.modifiedAt == modifiedAt)) continue;
        }
        count += refreshMatchedItem(row.id, row.managedPath, row.sizeBytes, row.modifiedAt, row.contentVersion, url,
                                    markerState, now, db);
    }

    // New files.
    for (const auto& file : scannedFiles) {
        if (claimed.count(standardized(file.url).string())) continue;
        const std::string key = pathKey(managedPath(file.url));
        if (auto holder = keyHolder.find(key); holder != keyHolder.end()) {
            if (!untouchedHolders.count(holder->second)) {
                platform::log(platform::LogLevel::notice, "Vault",
                              "Tessaril: a file whose name differs from an item's only in case is not recorded");
                continue;
            }
            // The row at this place did not recognise the file: it loses the place.
            db.execute("UPDATE items SET availability_state = 'missing', updated_at = ? WHERE id = ?"
                       " AND availability_state <> 'missing'",
                       now, holder->second);
            count += db.changes();
            untouchedHolders.erase(holder->second);
        }
        insertDiscoveredItem(file.url, now, db);
        keyHolder[key] = "";
        ++count;
    }
    return count;
}

}  // namespace tessaril

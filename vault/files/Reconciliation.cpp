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
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/Log.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view workingNamePrefix = ".tessaril-";

bool isWorkingName(const std::string& name) { return name.compare(0, workingNamePrefix.size(), workingNamePrefix) == 0; }

void takeEntry(FileTreeWalker::Entry&& entry, std::vector<VaultStore::ScannedFile>& scanned,
               VaultStore::DiscoveredByID& discovered) {
    if (entry.type != FileTreeWalker::Type::regular) return;
    const std::string& text = entry.url.native();
    const auto slash = text.rfind('/');
    if (isWorkingName(slash == std::string::npos ? text : text.substr(slash + 1))) return;
    auto marker = readItemIdentityMarker(entry.url);
    VaultStore::ScannedFile file{std::move(entry.url), std::move(marker)};
    if (file.itemID) discovered[*file.itemID].push_back(file.url);
    scanned.push_back(std::move(file));
}

constexpr const char* kMarkMissing =
    "UPDATE items SET availability_state = 'missing', updated_at = ? WHERE id = ? AND availability_state <> 'missing'";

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
    while (auto entry = walker.next()) takeEntry(std::move(*entry), scanned, discoveredByID);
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
            takeEntry(std::move(*entry), store.diagnosticScannedFiles_, store.diagnosticDiscoveredByID_);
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

    // 3. Scanned by standardised path (each path standardised once).
    const std::string prefix = standardized(filesURL_).string() + "/";
    std::vector<std::string> scannedPaths;
    scannedPaths.reserve(scannedFiles.size());
    std::unordered_map<std::string_view, std::size_t> scannedByPath;
    scannedByPath.reserve(scannedFiles.size());
    for (const auto& file : scannedFiles) scannedPaths.push_back(standardized(file.url).string());
    for (std::size_t i = 0; i < scannedFiles.size(); ++i) scannedByPath.emplace(scannedPaths[i], i);
    auto indexOfURL = [&](const fs::path& url) -> std::optional<std::size_t> {
        auto found = scannedByPath.find(standardized(url).native());
        if (found == scannedByPath.end()) return std::nullopt;
        return found->second;
    };

    // 4-5. Plan the matches; rows whose file was present last time choose first.
    std::vector<char> claimed(scannedFiles.size(), 0);
    std::vector<std::size_t> matchedIndex(rows.size(), SIZE_MAX);
    std::int64_t count = 0;
    auto plan = [&](std::size_t r) {
        LiveRow& row = rows[r];
        row.expected = managedFileURL(row.managedPath);
        const std::string& expectedText = row.expected.native();
        std::optional<std::size_t> byMarker;
        if (auto found = discoveredByID.find(row.id); found != discoveredByID.end() && !found->second.empty()) {
            std::optional<std::size_t> best;
            for (const auto& url : found->second) {
                auto index = indexOfURL(url);
                if (!index || claimed[*index]) continue;
                if (scannedPaths[*index] == expectedText) {
                    best = index;
                    break;
                }
                if (!best || unicode_text::compareCodePoints(scannedPaths[*index], scannedPaths[*best]) < 0) best = index;
            }
            byMarker = best;
        }
        std::optional<std::size_t> byPath;
        if (auto found = scannedByPath.find(expectedText); found != scannedByPath.end() && !claimed[found->second]) {
            const auto& marker = scannedFiles[found->second].itemID;
            if (!marker || !liveIDs.count(*marker)) byPath = found->second;
        }
        if (auto chosen = byMarker ? byMarker : byPath) {
            row.matched = &scannedFiles[*chosen];
            matchedIndex[r] = *chosen;
            claimed[*chosen] = 1;
        }
    };
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].availability != "missing") plan(r);
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].availability == "missing") plan(r);
    auto isClaimedPath = [&](const std::string& text) {
        auto found = scannedByPath.find(text);
        return found != scannedByPath.end() && claimed[found->second];
    };

    // Rows left without a file: missing, unless something unclaimed still stands at their place.
    std::unordered_map<std::string, std::string> keyHolder;  // path key -> id of a row that will hold it
    std::unordered_set<std::string> untouchedHolders;
    for (auto& row : rows) {
        if (row.matched) continue;
        if (!isClaimedPath(row.expected.native()) && existsAt(row.expected)) {
            if (row.availability != "missing") {
                keyHolder[pathKey(row.managedPath)] = row.id;
                untouchedHolders.insert(row.id);
            }
            continue;
        }
        count += runCached(db, kMarkMissing, now, row.id);
    }

    // Rows that change place give up their key first.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].matched) continue;
        if (scannedPaths[matchedIndex[r]] != rows[r].expected.native()) {
            runCached(db, "UPDATE items SET path_key = ? WHERE id = ?", ".tessaril-moving/" + rows[r].id, rows[r].id);
        }
    }

    // Refresh every matched row in read order. The path keys of the matched rows are only needed when new
    // files arrive, so they are formed then (an unchanged tree forms none).
    std::vector<std::string> matchedPaths(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        LiveRow& row = rows[r];
        if (!row.matched) continue;
        const fs::path& url = row.matched->url;
        std::string markerState;
        if (row.matched->itemID && *row.matched->itemID == row.id) {
            markerState = "verified";
        } else {
            markerState = writeItemIdentityMarkerState(url, row.id);
        }
        const std::string& text = scannedPaths[matchedIndex[r]];
        if (text.compare(0, prefix.size(), prefix) != 0) throw StoreError(StoreError::Case::invalidManagedPath);
        const std::string& newPath = matchedPaths[r] = text.substr(prefix.size());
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
    bool keysFormed = false;
    for (std::size_t i = 0; i < scannedFiles.size(); ++i) {
        const auto& file = scannedFiles[i];
        if (claimed[i]) continue;
        if (!keysFormed) {
            for (std::size_t r = 0; r < rows.size(); ++r)
                if (rows[r].matched) keyHolder[pathKey(matchedPaths[r])] = rows[r].id;
            keysFormed = true;
        }
        const std::string key = pathKey(managedPath(file.url));
        if (auto holder = keyHolder.find(key); holder != keyHolder.end()) {
            if (!untouchedHolders.count(holder->second)) {
                platform::log(platform::LogLevel::notice, "Vault",
                              "Tessaril: a file whose name differs from an item's only in case is not recorded");
                continue;
            }
            // The row at this place did not recognise the file: it loses the place.
            count += runCached(db, kMarkMissing, now, holder->second);
            untouchedHolders.erase(holder->second);
        }
        insertDiscoveredItem(file.url, now, db);
        keyHolder[key] = "";
        ++count;
    }
    return count;
}

}  // namespace tessaril

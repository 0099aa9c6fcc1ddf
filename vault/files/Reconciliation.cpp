// Reconciliation with the file system: every regular file under files/ is matched to its live item by
// its identity marker first and by its managed path second; moved and renamed files keep their item,
// changed content raises the content version, vanished files are marked missing and unknown files
// become new items.
//
// Two rows never claim one path: matches are planned in memory first (a path already claimed is not
// matched again; rows whose file was present last time choose first), rows that lose their path are
// marked missing before anything else is written, and rows that change path pass through a temporary
// key, so files that swapped names outside the app update without meeting the unique path-key index.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/Log.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/UnrecordedFiles.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// Changed rows past which a reconciliation empties the write-ahead log when it ends.
constexpr std::int64_t kLargeReconciliationChanges = 2'000;

// A regular file of the walk, with its path below files/, its marker and its size and time (one status
// call: relative to its folder when read while the walk stands there, by its full path when read beside
// the walk). A file whose path no path call takes, and a folder whose path is that long (its contents are
// not walked), are kept for the report only.
// Markers of files whose status changed after this time (seconds since 1970) are not remembered.
struct MemoUse {
    const IdentityMarkerMemo* memo = nullptr;
    std::int64_t changedBefore = 0;
};

// The walk's part of an entry: true when it took a regular file whose facts are still to be read (the last
// of `scanned`).
bool admitEntry(FileTreeWalker& walker, const FileTreeWalker::EntryView& entry,
                std::vector<VaultStore::ScannedFile>& scanned) {
    const bool isFolder = entry.type == FileTreeWalker::Type::directory;
    if (!isFolder && entry.type != FileTreeWalker::Type::regular) return false;
    if (std::string_view(entry.name).starts_with(workingNamePrefix)) return false;
    VaultStore::ScannedFile file;
    file.path.assign(entry.relativePath());
    if (unrecorded_files::isTooLongForPathCalls(entry.path)) {
        if (isFolder) walker.skipDescendants();
        file.pathTooLong = true;
        file.isFolder = isFolder;
        scanned.push_back(std::move(file));
        return false;
    }
    if (isFolder) return false;
    scanned.push_back(std::move(file));
    return true;
}

// A regular file's size, times and marker: `name` relative to the folder descriptor (AT_FDCWD for a full
// path), `fullPath` for the marker.
void readFacts(VaultStore::ScannedFile& file, int folder, const char* name, const char* fullPath, const MemoUse& memo) {
    const auto attributes = readFileAttributesAt(folder, name);
    if (attributes) {
        file.sizeBytes = attributes->sizeBytes;
        file.modifiedAt = attributes->modifiedAt;
        file.attributesRead = true;
        if (attributes->links > 1) {
            file.device = attributes->device;
            file.inode = attributes->inode;
        }
    }
    // The marker: remembered for this very file unchanged since, else read.
    const bool single = attributes && attributes->links == 1 && attributes->inode != 0;
    const IdentityMarkerMemo::Key key{single ? attributes->device : 0, single ? attributes->inode : 0,
                                      single ? attributes->changedSeconds : 0,
                                      single ? attributes->changedNanoseconds : 0};
    const std::string* remembered = single && memo.memo ? memo.memo->find(key) : nullptr;
    if (remembered) file.itemID = *remembered;
    else file.itemID = readItemIdentityMarkerAt(fullPath);
    file.markerFromMemo = remembered != nullptr;
    if (single && file.itemID && key.changedSeconds < memo.changedBefore) {
        file.memoizable = true;
        file.fileDevice = key.device;
        file.fileInode = key.inode;
        file.changedSeconds = key.changedSeconds;
        file.changedNanoseconds = key.changedNanoseconds;
    }
}

void takeEntry(FileTreeWalker& walker, const FileTreeWalker::EntryView& entry,
               std::vector<VaultStore::ScannedFile>& scanned, VaultStore::DiscoveredByID& discoveredByID) {
    if (!admitEntry(walker, entry, scanned)) return;
    readFacts(scanned.back(), entry.folder, entry.name, entry.path.data(), {});
    if (scanned.back().itemID) discoveredByID[*scanned.back().itemID].push_back(scanned.back().path);
}

VaultStore::DiscoveredByID discoveredByIDOfWalk(const std::vector<VaultStore::ScannedFile>& scanned) {
    VaultStore::DiscoveredByID discovered;
    for (const auto& file : scanned)
        if (file.itemID) discovered[*file.itemID].push_back(file.path);
    return discovered;
}

// Reads the facts of the files at `indexes` on a few threads (one call per file each, no order between
// them; every file's facts land in its own entry, so the result is the one a single thread gives).
void readFactsAside(std::vector<VaultStore::ScannedFile>& scanned, const std::vector<std::size_t>& indexes,
                    const std::string& root, const MemoUse& memo) {
    constexpr std::size_t kBlock = 128;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::string full;
        for (;;) {
            const std::size_t begin = next.fetch_add(kBlock);
            if (begin >= indexes.size()) return;
            const std::size_t end = std::min(indexes.size(), begin + kBlock);
            for (std::size_t k = begin; k < end; ++k) {
                VaultStore::ScannedFile& file = scanned[indexes[k]];
                full.assign(root).append(1, '/').append(file.path);
                readFacts(file, AT_FDCWD, full.c_str(), full.c_str(), memo);
            }
        }
    };
    const unsigned helpers =
        indexes.size() < 2 * kBlock ? 0 : std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the calling thread does the rest.
    }
    work();
    for (auto& thread : threads) thread.join();
}

constexpr const char* kMarkMissing =
    "UPDATE items SET availability_state = 'missing', updated_at = ? WHERE id = ? AND availability_state <> 'missing'";

bool existsAt(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// True when `path` is a relative path that standardising leaves as it is: not empty, no leading or
// trailing "/", no empty, "." or ".." component.
bool isStandardRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::vector<VaultStore::ScannedFile> VaultStore::walkManagedFiles(bool& started, WalkedFolders* folders,
                                                                 const IdentityMarkerMemo* memo,
                                                                 const std::function<void()>& beforeFacts) {
    std::vector<ScannedFile> scanned;
    // Two seconds before the walk (by the store's wall clock): a file whose status changes after the walk
    // has read it then always shows a different time, however coarse the file system's clock.
    const MemoUse memoUse{memo, std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
                                        .count() - 2};
    FileTreeWalker walker(filesURL_, true);
    started = walker.valid();
    if (!started) {
        if (beforeFacts) beforeFacts();
        return scanned;
    }
    bool inboxMet = false;
    bool tooLongBelowInbox = false;
    // The walk lists the tree; the facts of its files (one status call each, markers where not remembered)
    // are read beside it afterwards.
    std::vector<std::size_t> pending;
    while (auto entry = walker.nextView()) {
        if (folders && entry->type == FileTreeWalker::Type::directory) {
            const std::string_view path = entry->relativePath();
            if (path == "inbox") {
                inboxMet = true;
                folders->urls.emplace_back(std::string(entry->path));
            } else if (path.starts_with("inbox/")) {
                if (unrecorded_files::isTooLongForPathCalls(entry->path)) tooLongBelowInbox = true;
                else folders->urls.emplace_back(std::string(entry->path));
            }
        }
        if (admitEntry(walker, *entry, scanned)) pending.push_back(scanned.size() - 1);
    }
    // A skipped unreadable entry leaves the folder list to the synchronisation's own walk, which fails on it.
    if (folders) folders->complete = inboxMet && !tooLongBelowInbox && !walker.skippedUnreadable();
    if (beforeFacts) beforeFacts();
    readFactsAside(scanned, pending, filesURL_.native(), memoUse);
    return scanned;
}

std::vector<VaultStore::UnrecordedFile> VaultStore::unrecordedFiles() {
    return isolated([](VaultStore& store) {
        std::map<std::string, UnrecordedFile> all = store.unrecordedByFolderSync_;
        for (const auto& [path, file] : store.unrecordedByScan_) all[path] = file;
        std::vector<UnrecordedFile> files;
        files.reserve(all.size());
        for (auto& [path, file] : all) files.push_back(std::move(file));
        return files;
    });
}

std::int64_t VaultStore::reconcileWithFileSystem() {
    return isolated([](VaultStore& store) { return store.reconcileUnlocked(); });
}

std::int64_t VaultStore::reconcileWithFileSystem(std::vector<std::string>& directoryPaths) {
    return isolated([&](VaultStore& store) { return store.reconcileUnlocked(&directoryPaths); });
}

// One walk serves the folder rows and the file rows: the folders below inbox/ are taken from the file walk
// (in the order the folder synchronisation's own walk meets them). Where that walk cannot stand for it, the
// synchronisation walks for itself, as it does alone (and fails where it fails alone).
// The folders are synchronised first: their failure ends the pass before any file is read and leaves a
// half-done diagnostic sweep as it was; only then is the sweep abandoned.
std::int64_t VaultStore::reconcileUnlocked(std::vector<std::string>* directoryPaths) {
    bool started = false;
    WalkedFolders folders;
    const fs::path memoFile = metadataURL_ / "cache" / "identity-markers";
    if (!markerMemo_) markerMemo_ = std::make_unique<IdentityMarkerMemo>(IdentityMarkerMemo::load(memoFile));
    const auto synchroniseFoldersAndAbandonSweep = [&] {
        if (started && folders.complete) syncWalkedDirectories(folders.urls);
        else syncManagedDirectories();
        diagnosticFileEnumerator_.reset();
        diagnosticScannedFiles_.clear();
        diagnosticDiscoveredByID_.clear();
    };
    auto scanned = walkManagedFiles(started, &folders, markerMemo_.get(), synchroniseFoldersAndAbandonSweep);
    if (directoryPaths) {
        if (started && folders.complete) {
            // As fetchDirectoryPaths() lists them: inbox, then every folder below it, in localized order.
            directoryPaths->assign({"inbox"});
            for (std::size_t i = 1; i < folders.urls.size(); ++i)
                directoryPaths->push_back(folders.urls[i].native().substr(filesURL_.native().size() + 1));
            std::stable_sort(directoryPaths->begin(), directoryPaths->end(), orderings::pathsByLocalizedOrder);
        } else {
            *directoryPaths = fetchDirectoryPaths();
        }
    }
    if (!started) return 0;
    const std::int64_t now = nowMilliseconds(clock_);
    std::vector<char> markerKept;
    const auto discovered = discoveredByIDOfWalk(scanned);
    const std::int64_t changes = database().write(
        [&](sqlite::Connection& db) { return applyFileSystemScan(db, scanned, discovered, now, &markerKept); });
    // A pass that wrote many rows (files dropped in by the thousand) leaves a write-ahead log of hundreds of
    // megabytes, which the next start of the app reads through in full before the first query. Writing it
    // back now and emptying it keeps that start as quick as any other.
    if (changes >= kLargeReconciliationChanges) {
        try {
            database().writeWithoutTransaction(
                [](sqlite::Connection& db) { db.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::notice, "Vault",
                          std::string("Tessaril: the write-ahead log could not be emptied: ") + error.what());
        }
    }
    // The memo of this walk: the markers found in place and kept. When each of them came from the memo
    // loaded, under its own key, and they are as many as its entries (keys of distinct files differ), it is
    // that memo: nothing is built or written.
    std::size_t kept = 0;
    bool allFromMemo = true;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        if (!scanned[i].memoizable || !markerKept[i]) continue;
        ++kept;
        allFromMemo = allFromMemo && scanned[i].markerFromMemo;
    }
    if (allFromMemo && kept == markerMemo_->size()) return changes;
    auto memo = std::make_unique<IdentityMarkerMemo>();
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        const ScannedFile& file = scanned[i];
        if (!file.memoizable || !markerKept[i]) continue;
        memo->remember({file.fileDevice, file.fileInode, file.changedSeconds, file.changedNanoseconds}, *file.itemID);
    }
    if (!(*memo == *markerMemo_)) {
        if (!memo->save(memoFile))
            platform::log(platform::LogLevel::notice, "Vault", "Tessaril: the identity marker memo could not be saved");
        markerMemo_ = std::move(memo);
    }
    return changes;
}

std::int64_t VaultStore::reconcileFilesUnlocked() {
    diagnosticFileEnumerator_.reset();
    diagnosticScannedFiles_.clear();
    diagnosticDiscoveredByID_.clear();
    bool started = false;
    auto scanned = walkManagedFiles(started);
    if (!started) return 0;
    const std::int64_t now = nowMilliseconds(clock_);
    const auto discovered = discoveredByIDOfWalk(scanned);
    return database().write([&](sqlite::Connection& db) { return applyFileSystemScan(db, scanned, discovered, now); });
}

VaultStore::DiagnosticSweepStep VaultStore::advanceDiagnosticFileSweep(int limit) {
    return isolated([&](VaultStore& store) -> DiagnosticSweepStep {
        if (!store.diagnosticFileEnumerator_) {
            auto walker = std::make_unique<FileTreeWalker>(store.filesURL_, true);
            if (!walker->valid()) return {0, 0, true};
            store.diagnosticFileEnumerator_ = std::move(walker);
        }
        int consumed = 0;
        const std::size_t firstOfThisCall = store.diagnosticScannedFiles_.size();
        for (;;) {
            if ((limit > 0 && consumed >= limit) || (limit <= 0 && consumed >= 1)) return {consumed, 0, false};
            auto entry = store.diagnosticFileEnumerator_->nextView();
            if (!entry) break;
            ++consumed;
            takeEntry(*store.diagnosticFileEnumerator_, *entry, store.diagnosticScannedFiles_,
                      store.diagnosticDiscoveredByID_);
        }
        store.diagnosticFileEnumerator_.reset();
        // Sizes and times read by earlier calls may be out of date: the apply reads them again, so a file
        // removed since then fails the attribute read (and the pass) and a changed one is seen as changed.
        for (std::size_t i = 0; i < firstOfThisCall; ++i) store.diagnosticScannedFiles_[i].attributesRead = false;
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

VaultStore::DiscoveredByID VaultStore::diagnosticDiscoveredByID() {
    return isolated([](VaultStore& store) { return store.diagnosticDiscoveredByID_; });
}

std::int64_t VaultStore::applyFileSystemScan(sqlite::Connection& db, const std::vector<ScannedFile>& scannedFiles,
                                             const DiscoveredByID& discoveredByID, std::int64_t now,
                                             std::vector<char>* markerKept) {
    if (markerKept) markerKept->assign(scannedFiles.size(), 0);
    constexpr std::size_t none = SIZE_MAX;
    struct LiveRow {
        std::string id;
        std::string managedPath;
        std::int64_t sizeBytes;
        std::optional<std::int64_t> modifiedAt;
        std::int64_t contentVersion;
        std::string markerState;
        std::string availability;
        std::string_view expected;  // the standardised path below files/: managedPath itself, or standardized
        std::string standardized;
        std::size_t matched = none;
    };
    // 1-2. Live rows and ids.
    std::vector<LiveRow> rows = db.fetchAll(
        "SELECT id, managed_path, size_bytes, file_modified_at, content_version, identity_marker_state,"
        " availability_state FROM items WHERE trashed_at IS NULL",
        [](const sqlite::Row& r) {
            return LiveRow{r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2),
                           r.get<std::optional<std::int64_t>>(3), r.get<std::int64_t>(4), r.get<std::string>(5),
                           r.get<std::string>(6), {}, {}, none};
        });
    std::unordered_set<std::string_view> liveIDs;
    liveIDs.reserve(rows.size());
    for (const auto& row : rows) liveIDs.insert(row.id);

    // 3. Scanned files by path below files/ (walked paths are standard: the root is, and no entry name is
    // empty, "." or "..") and by the item marker they carry (a list per marker, chained by index). Files
    // that are not recorded take no part: paths too long for the path calls, and the further names of a
    // file that has several in the tree (all carry the one marker of their shared inode, so recording each
    // would take the marker from the other on every pass).
    const std::string& filesText = filesURL_.native();
    const auto fullPath = [&](std::string_view path) {
        std::string full;
        full.reserve(filesText.size() + 1 + path.size());
        full.append(filesText).append(1, '/').append(path);
        return full;
    };
    const std::string rootPrefix = filesText + "/";
    // `rows` keeps its place from here on, so the views into its strings hold.
    for (auto& row : rows) {
        if (isStandardRelativePath(row.managedPath)) {
            row.expected = row.managedPath;
        } else {
            // Rare: standardise (refusing a path that leaves files/).
            row.standardized = managedFileURL(row.managedPath).native().substr(rootPrefix.size());
            row.expected = row.standardized;
        }
    }
    std::map<std::string, UnrecordedFile> unrecorded;
    std::vector<char> excluded(scannedFiles.size(), 0);
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> byInode;
    for (std::size_t i = 0; i < scannedFiles.size(); ++i) {
        const ScannedFile& file = scannedFiles[i];
        if (file.pathTooLong) {
            excluded[i] = 1;
            unrecorded[file.path] = UnrecordedFile{file.path, UnrecordedFile::Reason::pathTooLong, {}, file.isFolder};
        } else if (file.inode != 0) {
            byInode[{file.device, file.inode}].push_back(i);
        }
    }
    if (!byInode.empty()) {
        std::unordered_map<std::string_view, std::string_view> expectedByID;
        std::unordered_set<std::string_view> expectedPaths;
        for (const auto& row : rows) {
            expectedByID.emplace(row.id, row.expected);
            expectedPaths.insert(row.expected);
        }
        const auto earlier = [&](std::size_t a, std::size_t b) {
            return unicode_text::compareCodePoints(scannedFiles[a].path, scannedFiles[b].path) < 0;
        };
        for (const auto& [inode, names] : byInode) {
            if (names.size() < 2) continue;
            // The name recorded: the one at the place of the item its marker names, else the first by code
            // points of those at some item's place, else the first by code points.
            std::optional<std::size_t> chosen;
            std::optional<std::string> marker;
            for (std::size_t i : names)
                if (!marker) marker = scannedFiles[i].itemID;
            if (marker) {
                if (auto found = expectedByID.find(*marker); found != expectedByID.end())
                    for (std::size_t i : names)
                        if (scannedFiles[i].path == found->second) chosen = i;
            }
            if (!chosen)
                for (std::size_t i : names)
                    if (expectedPaths.count(scannedFiles[i].path) && (!chosen || earlier(i, *chosen))) chosen = i;
            if (!chosen) chosen = *std::min_element(names.begin(), names.end(), earlier);
            for (std::size_t i : names) {
                if (i == *chosen) continue;
                excluded[i] = 1;
                unrecorded[scannedFiles[i].path] = UnrecordedFile{
                    scannedFiles[i].path, UnrecordedFile::Reason::anotherName, scannedFiles[*chosen].path, false};
            }
        }
    }
    std::unordered_map<std::string_view, std::size_t> scannedByPath;
    scannedByPath.reserve(scannedFiles.size());
    std::unordered_map<std::string_view, std::size_t> firstByMarker;
    std::vector<std::size_t> nextWithMarker(scannedFiles.size(), none);
    for (std::size_t i = 0; i < scannedFiles.size(); ++i) {
        if (!excluded[i]) scannedByPath.emplace(scannedFiles[i].path, i);
    }
    // The marker chains from the discovered-by-id index (each list in walk order); files left out above
    // take no part.
    for (const auto& [marker, paths] : discoveredByID) {
        for (const auto& path : paths) {
            const auto found = scannedByPath.find(path);
            if (found == scannedByPath.end()) continue;
            const std::size_t i = found->second;
            auto [first, inserted] = firstByMarker.emplace(marker, i);
            if (!inserted) {
                nextWithMarker[i] = first->second;
                first->second = i;
            }
        }
    }

    // 4-5. Plan the matches; rows whose file was present last time choose first.
    std::vector<char> claimed(scannedFiles.size(), 0);
    std::int64_t count = 0;
    auto plan = [&](LiveRow& row) {
        std::optional<std::size_t> byMarker;
        if (auto found = firstByMarker.find(row.id); found != firstByMarker.end()) {
            // The file at the row's own place, else the first by code points of the others.
            for (std::size_t i = found->second; i != none; i = nextWithMarker[i]) {
                if (claimed[i]) continue;
                if (scannedFiles[i].path == row.expected) {
                    byMarker = i;
                    break;
                }
                if (!byMarker ||
                    orderings::urlsByPath(fullPath(scannedFiles[i].path), fullPath(scannedFiles[*byMarker].path)))
                    byMarker = i;
            }
        }
        std::optional<std::size_t> byPath;
        if (auto found = scannedByPath.find(row.expected); found != scannedByPath.end() && !claimed[found->second]) {
            const auto& marker = scannedFiles[found->second].itemID;
            if (!marker || !liveIDs.count(*marker)) byPath = found->second;
        }
        if (auto chosen = byMarker ? byMarker : byPath) {
            row.matched = *chosen;
            claimed[*chosen] = 1;
        }
    };
    for (auto& row : rows)
        if (row.availability != "missing") plan(row);
    for (auto& row : rows)
        if (row.availability == "missing") plan(row);
    auto isClaimedPath = [&](std::string_view path) {
        auto found = scannedByPath.find(path);
        return found != scannedByPath.end() && claimed[found->second];
    };

    // Rows left without a file: missing, unless something unclaimed still stands at their place.
    struct KeyHolder {
        std::string id;  // empty for a file recorded in this pass
        std::string path;
    };
    std::unordered_map<std::string, KeyHolder> keyHolder;  // path key -> the row that will hold it
    std::unordered_set<std::string> untouchedHolders;
    for (auto& row : rows) {
        if (row.matched != none) continue;
        if (!isClaimedPath(row.expected) && existsAt(fullPath(row.expected))) {
            if (row.availability != "missing") {
                keyHolder[pathKey(row.managedPath)] = {row.id, std::string(row.expected)};
                untouchedHolders.insert(row.id);
            }
            continue;
        }
        count += runCached(db, kMarkMissing, now, row.id);
    }

    // Rows that change place give up their key first.
    for (const auto& row : rows) {
        if (row.matched == none) continue;
        if (scannedFiles[row.matched].path != row.expected)
            runCached(db, "UPDATE items SET path_key = ? WHERE id = ?", ".tessaril-moving/" + row.id, row.id);
    }

    // Refresh every matched row in read order. The path keys of the matched rows are only needed when new
    // files arrive, so they are formed then (an unchanged tree forms none).
    for (const auto& row : rows) {
        if (row.matched == none) continue;
        const ScannedFile& file = scannedFiles[row.matched];
        std::optional<fs::path> url;
        const auto fileURL = [&]() -> const fs::path& {
            if (!url) url.emplace(fullPath(file.path));
            return *url;
        };
        std::string markerState;
        if (file.itemID && *file.itemID == row.id) {
            markerState = "verified";
            if (markerKept) (*markerKept)[row.matched] = 1;
        } else {
            markerState = writeItemIdentityMarkerState(fileURL(), row.id);
        }
        if (file.path == row.managedPath && markerState == row.markerState && row.availability == "available") {
            // Nothing can differ unless the size or the modification time moved (as the walk read them).
            const FileAttributes attributes = file.attributesRead
                                                  ? FileAttributes{file.sizeBytes, std::nullopt, file.modifiedAt}
                                                  : readFileAttributes(fileURL());
            const std::int64_t modifiedAt = attributes.modifiedAt.value_or(now);
            if (attributes.sizeBytes == row.sizeBytes && (!row.modifiedAt || *row.modifiedAt == modifiedAt)) continue;
        }
        count += refreshMatchedItem(row.id, row.managedPath, row.sizeBytes, row.modifiedAt, row.contentVersion,
                                    fileURL(), markerState, now, db);
    }

    // New files (their name-only full-text rows inserted together at the end).
    std::vector<full_text_rows::PendingEmptyRow> pendingFullTextRows;
    bool keysFormed = false;
    for (std::size_t i = 0; i < scannedFiles.size(); ++i) {
        const auto& file = scannedFiles[i];
        if (claimed[i] || excluded[i]) continue;
        if (!keysFormed) {
            for (const auto& row : rows)
                if (row.matched != none)
                    keyHolder[pathKey(scannedFiles[row.matched].path)] = {row.id, scannedFiles[row.matched].path};
            keysFormed = true;
        }
        const std::string key = pathKey(file.path);
        if (auto holder = keyHolder.find(key); holder != keyHolder.end()) {
            if (!untouchedHolders.count(holder->second.id)) {
                unrecorded[file.path] =
                    UnrecordedFile{file.path, UnrecordedFile::Reason::nameTaken, holder->second.path, false};
                continue;
            }
            // The row at this place did not recognise the file: it loses the place.
            count += runCached(db, kMarkMissing, now, holder->second.id);
            untouchedHolders.erase(holder->second.id);
        }
        insertDiscoveredItem(fullPath(file.path), now, db, &pendingFullTextRows);
        keyHolder[key] = {std::string(), file.path};
        ++count;
    }
    full_text_rows::insertEmptyRows(db, pendingFullTextRows);
    unrecorded_files::replace(unrecordedByScan_, std::move(unrecorded), now);
    return count;
}

}  // namespace tessaril

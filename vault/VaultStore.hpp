#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "vault/backup/BackupRecords.hpp"
#include "vault/files/BrowserRecords.hpp"
#include "vault/files/FileManager.hpp"
#include "vault/files/IdentityMarkerMemo.hpp"
#include "vault/organisation/OrganisationRecords.hpp"
#include "vault/phone/PhoneImportRecords.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/index/Importance.hpp"
#include "vault/model/ProcessingFailureCodes.hpp"
#include "vault/model/QueryPlan.hpp"
#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/Records.hpp"
#include "vault/UnsettledWorkGate.hpp"
#include "vault/sharing/ShareRecords.hpp"
#include "vault/StoreErrors.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {

struct SearchCondition;
namespace vector_table_scan {
struct ScoredRecord;
}
class FileTreeWalker;          // the diagnostic walk of the managed tree (files area)
class UsageEventStore;         // the usage-event database (organisation store)
class MarkdownDocumentParser;  // the note parser (document extraction)
struct RelayDocument;          // the AI relay document (assistant/relay)
namespace full_text_rows {
struct PendingEmptyRow;        // a full-text row waiting to be inserted with others (index store)
}
namespace assistant {
class AIJSON;
}

// The vault: one folder tree with the user's files and a metadata folder holding the single SQLite
// database `index.sqlite`. One VaultStore exists per opened vault; it is the only writer of the database.
//
// Layout under the root: files/ (the managed tree, with files/inbox/), .tessaril/ (index.sqlite, vault.json,
// models/, cache/, parser-cache/, logs/) and .trash/.
//
// Threading: the store is an actor. Its operations run one at a time on the store's own serial executor,
// whichever thread calls them (a call blocks its caller until the operation ends; a call made from inside
// an operation runs inline). The unchangeable properties (URLs, pool, file manager) may be read from any
// thread. Database work goes through the pool: reads in read transactions, writes serialised by its single
// writer. File work happens between transactions, never inside one. The plain reads the window and the
// assistant use (item lists and pages, single items, note texts, tags, links, trash entries, folder sizes,
// summary and description states, reading positions, voices) do not queue on the executor: they run on the
// caller's thread in a read transaction of their own (see readAside).
//
// Construction runs every opening step before the object is handed out: there is no half-open store.
class VaultStore {
public:
    // MARK: Errors

    // The refusals of the store, one sentence each in the current interface language.
    class StoreError : public TessarilLocalizedError {
    public:
        enum class Case {
            unsupportedSchema,
            localBackupSourceMissing,
            itemNotFound,
            itemIsNotNote,
            invalidManagedPath,
            invalidFileName,
            fileNameAlreadyExists,
            externalModificationConflict,
            invalidBrowserPage,
            invalidManualOrder,
            tagNotFound,
            tagInUse,
            invalidManualLinkSelection,
        };
        explicit StoreError(Case errorCase) : case_(errorCase) {}
        static StoreError unsupportedSchema(std::string identifier);
        static StoreError localBackupSourceMissing(std::int64_t count);

        Case errorCase() const { return case_; }
        // The unknown migration identifier (unsupportedSchema).
        const std::string& identifier() const { return identifier_; }
        // Live items whose file is missing (localBackupSourceMissing).
        std::int64_t count() const { return count_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
        std::string identifier_;
        std::int64_t count_ = 0;
    };

    // The user's retry of an item's processing while the earlier model run is not confirmed ended.
    class ProcessingRetryError : public TessarilLocalizedError {
    public:
        enum class Case { modelStillRunning };
        explicit ProcessingRetryError(Case errorCase = Case::modelStillRunning) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    // A search plan that still needs the user's confirmation (or cannot run).
    class SearchPlanError : public TessarilLocalizedError {
    public:
        enum class Case { notReady };
        explicit SearchPlanError(Case errorCase = Case::notReady) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    // An existing vault.json that cannot be decoded (invalid JSON, a missing key, a wrong type).
    class ManifestDecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using TrashEntry = VaultTrashEntry;
    using MarkdownImageChoice = VaultMarkdownImageChoice;

    // The vault manifest `.tessaril/vault.json`.
    struct VaultManifest {
        int formatVersion = 1;
        std::string vaultID;    // lower-case UUID, never changed
        std::string createdAt;  // ISO 8601 internet date-time, UTC, whole seconds, "Z"
        // The exact bytes written: pretty-printed, keys sorted, `"key" : value`.
        std::string encoded() const;
    };

    // MARK: Construction

    // Opens (creating when needed) the vault at `root`: folders, manifest, pool, known-migration check,
    // migrations, start-up recovery and pruning, voice files, resumed image downloads. Throws the first
    // failure; what was done before it stays done.
    explicit VaultStore(const std::filesystem::path& root,
                        std::shared_ptr<FileManager> fileManager = FileManager::defaultManager(),
                        const platform::Clock& clock = platform::systemClock());
    ~VaultStore();
    VaultStore(const VaultStore&) = delete;
    VaultStore& operator=(const VaultStore&) = delete;

    // Creates the folder tree (root, files/, files/inbox/, .tessaril/ and its four sub-folders).
    static void createVaultFolders(const std::filesystem::path& root, const std::filesystem::path& files,
                                   const std::filesystem::path& metadata, FileManager& fileManager);
    // Reads and checks, or writes anew, `vault.json` in the metadata folder.
    static void ensureVaultManifest(const std::filesystem::path& metadata, FileManager& fileManager,
                                    const platform::Clock& clock = platform::systemClock());
    // The per-connection set-up: vector extension, foreign keys on, 5,000 ms busy timeout.
    static void prepareVaultConnection(sqlite::Connection& connection);

    // MARK: Start-up recovery and maintenance

    // One write transaction: model work left unresponsive by an earlier process is made retryable or failed.
    void runStartupMaintenance();
    // Runs inside the caller's write transaction (see runStartupMaintenance).
    static void recoverModelUnresponsiveJobs(sqlite::Connection& connection, std::int64_t now);
    // Finishes or undoes the journalled file operations an earlier process left unfinished, and sweeps the
    // working files of imports that a crash left behind.
    static void recoverFileOperations(sqlite::ConnectionPool& pool, const std::filesystem::path& filesURL,
                                      FileManager& fileManager, const platform::Clock& clock = platform::systemClock());
    // Runs `statement` (one "?" parameter: the cutoff in epoch milliseconds) in one write transaction, the
    // cutoff being now + offset seconds.
    static void pruneVaultHistory(sqlite::ConnectionPool& pool, std::string_view statement, std::int64_t offsetSeconds,
                                  const platform::Clock& clock = platform::systemClock());
    static constexpr std::string_view pruneFileOperationsStatement =
        "DELETE FROM file_operations WHERE state IN ('committed', 'rolled_back', 'failed') AND updated_at < ?";
    static constexpr std::string_view pruneParserRunsStatement =
        "DELETE FROM parser_runs WHERE status IN ('succeeded', 'failed', 'cancelled') AND finished_at < ?";

    // Brings the voices' audio files in line with the voice rows. The organisation store provides the body
    // through setSpeechVoiceFileSynchronizer; without one it does nothing.
    static void synchronizeSpeechVoiceFiles(sqlite::ConnectionPool& pool, const std::filesystem::path& rootURL);
    using SpeechVoiceFileSynchronizer = std::function<void(sqlite::ConnectionPool&, const std::filesystem::path&)>;
    static void setSpeechVoiceFileSynchronizer(SpeechVoiceFileSynchronizer synchronizer);
    // Resumes the note-image downloads pending under the files folder (run in the background at the end
    // of opening). The Markdown image code provides the body; without one nothing is resumed.
    using PendingImageDownloadResumer = std::function<void(const std::filesystem::path& filesURL)>;
    static void setPendingImageDownloadResumer(PendingImageDownloadResumer resumer);

    // MARK: Properties

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const std::filesystem::path& filesURL() const { return filesURL_; }
    const std::filesystem::path& metadataURL() const { return metadataURL_; }
    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    const std::filesystem::path& modelsURL() const { return modelsURL_; }
    const std::filesystem::path& trashURL() const { return trashURL_; }
    sqlite::ConnectionPool& database() const { return *database_; }
    // False once the vault's database file is no longer at its place (the vault folder, or its metadata
    // folder, was deleted or moved away while the store was open). From then on every write is refused.
    bool isDatabaseInPlace() const { return database_->isFileInPlace(); }
    FileManager& fileManager() const { return *fileManager_; }
    const platform::Clock& clock() const { return clock_; }

    // Runs `body(VaultStore&)` as one operation of the actor and returns its result. Later parts of the
    // store add their operations as members that go through here.
    template <typename Body>
    auto isolated(Body&& body) -> decltype(body(std::declval<VaultStore&>())) {
        return executor_->run([&]() -> decltype(body(std::declval<VaultStore&>())) { return body(*this); });
    }

    // Runs `body(VaultStore&)` on the calling thread, beside whatever operation holds the actor. Only for
    // reads that touch nothing but read transactions of the pool, the files on disk and the unchangeable
    // properties: a reader connection sees the last committed state however long a write runs, so the
    // window and the assistant's tools get their answer while a reconciliation of thousands of files holds
    // the actor for its whole walk and write (it did for tens of seconds, past the tool server's limit).
    // Such a read never sees work that a running operation may still take back: it waits while an
    // operation holds a window of unsettled work (see holdReadsUntilSettled); a read made from inside an
    // operation, on the executor, is that operation's own and passes.
    template <typename Body>
    auto readAside(Body&& body) -> decltype(body(std::declval<VaultStore&>())) {
        if (executor_->isCurrent()) return body(*this);
        const UnsettledWorkGate::Reading reading(*unsettledWork_);
        return body(*this);
    }
    // The gate the reads beside the operation pass (tests look at its waiting reads).
    const UnsettledWorkGate& unsettledWork() const { return *unsettledWork_; }
    // Operations waiting behind the running one (test seam).
    std::size_t queuedOperations() const { return executor_->queuedJobs(); }

    // MARK: Operations
    //
    // The store's operations, in their fixed table order. Each block arrives with the part of the store
    // that specifies it; the blocks are listed here so that every addition lands in the same class:
    //  1. backup store (21 operations, backup engine)
    //  2. files and folders, first block (37: listing, manual order, folders, imports, phone batches, trash)
    //  3. index store, first block (12: embeddings, searches, summaries)
    //  4. files and folders, second block (14: notes, single-file import, rename, reconciliation)
    //  5. index store, second block (14: summary results, visual descriptions, processing steps)
    //  6. organisation store (30: meanings, favourites, usage, tags, links, graph)
    //  7. index store, third block: completeParserRun, failParserRun, fetchItem
    //  8. share-package store (23)
    //  9. index store, fourth block: enqueueSemanticAudit, fetchIndexingStatistics
    // 10. files and folders, third block: ensureInboxDayDirectory, untitledNoteName, managedPath, managedFileURL
    // 11. database core: backfillImageDimensions


    // ===================================================================================================
    // MARK: Files and folders — managed paths and identity markers
    //
    // These read only the store's fixed URLs and may be called from any thread.

    // The URL of a managed path: appended to filesURL and standardised; a path that climbs out of files/
    // (or the empty path) throws StoreError invalidManagedPath. Text check only: see containedFileURL.
    std::filesystem::path managedFileURL(const std::string& managedPath) const;
    // managedFileURL, then the existing part of the URL resolved through symbolic links must still lie
    // below files/ (a folder replaced by a link to elsewhere is refused with invalidManagedPath). Used
    // wherever a stored path is opened, written, moved or removed.
    std::filesystem::path containedFileURL(const std::string& managedPath) const;
    // The managed path of a URL below files/ (standardised); invalidManagedPath otherwise.
    std::string managedPath(const std::filesystem::path& url) const;
    // The URL of a real folder at "inbox" or below it whose resolved location stays inside the inbox.
    std::filesystem::path directoryURL(const std::string& managedFolderPath) const;
    // files/inbox/<yyyy>/<MM>/<dd> of the date in the local time zone, created when missing.
    std::filesystem::path ensureInboxDayDirectory(platform::Clock::WallTime date);
    // The first free untitled-note name in the folder (the localised "未命名笔记.md", then numbered).
    std::filesystem::path untitledNoteName(const std::filesystem::path& folder) const;
    // Refuses (invalidManagedPath) a symbolic link or special file at the URL or anywhere below it.
    void checkFolderTree(const std::filesystem::path& url) const;

    // ===================================================================================================
    // MARK: Files and folders — item queries, browser and link-picker pages

    std::vector<VaultItem> fetchAllItems();
    std::vector<std::string> fetchAllItemIDs();
    std::vector<VaultItem> findItems(const std::optional<std::string>& nameText, const std::string& kind,
                                     const std::string& sortColumn, bool ascending,
                                     std::optional<std::int64_t> lastOpenedFrom,
                                     std::optional<std::int64_t> lastOpenedBefore, std::int64_t limit,
                                     std::int64_t offset);
    BrowserPage<FileBrowserEntry> fetchFileBrowserPage(const FileBrowserQuery& query);
    BrowserPage<LinkPickerEntry> fetchLinkPickerPage(const LinkPickerQuery& query);
    std::set<std::string> fetchLinkedItemIDs(const std::string& itemID, const std::vector<std::string>& candidateIDs);

    // ===================================================================================================
    // MARK: Files and folders — manual order

    // Child managed path -> rank, for every child of the folder (ranks repaired first).
    std::map<std::string, double> fetchManualOrder(const std::string& folderPath);
    std::map<std::string, double> setManualOrder(const std::vector<std::string>& movedPaths, const std::string& folderPath,
                                                 const std::string& targetPath, bool before,
                                                 const std::optional<std::vector<std::string>>& visibleOrder);
    // The n ranks strictly between optional neighbours, or nothing when there is no room.
    static std::optional<std::vector<double>> ranksBetween(std::optional<double> lower, std::optional<double> upper, int count);

    // ===================================================================================================
    // MARK: Files and folders — folder paths and folder sizes

    std::vector<std::string> fetchDirectoryPaths();
    std::map<std::string, DirectorySizeCacheRecord> fetchDirectorySizes(const std::vector<std::string>& paths);
    DirectorySizeProgress fetchDirectorySizeProgress();
    // Both block their caller until the refresh ends, but never hold the store's executor while sizes are
    // summed: other operations run meanwhile. Concurrent callers share one computation.
    std::map<std::string, DirectorySizeCacheRecord> invalidateDirectorySizes(const std::optional<std::string>& path);
    std::map<std::string, DirectorySizeCacheRecord> refreshDirectorySizes();

    // ===================================================================================================
    // MARK: Files and folders — folder operations

    std::string createDirectory(const std::string& name, const std::string& parentPath);
    std::string duplicateEntry(const std::string& path);
    std::vector<std::string> moveItems(const std::vector<std::filesystem::path>& urls, const std::string& destinationPath);
    std::string renameDirectory(const std::string& path, const std::string& newName);

    // ===================================================================================================
    // MARK: Files and folders — importing outside files and folders

    struct ImportResult {
        std::vector<std::string> importedPaths;  // managed paths, in source order
        std::vector<std::string> failures;       // one line per source that did not arrive, in source order
    };
    // Progress receives the fraction done, or nothing when it cannot be known; it runs on the store's
    // executor inside the call.
    ImportResult importFiles(const std::vector<std::filesystem::path>& sources, const std::string& targetFolder,
                             bool skipItemsAlreadyInFolder,
                             const std::function<void(std::optional<double>)>& progress = {});
    // "inbox/<yyyy>/<yyyy>-<MM>" of the date (local time zone), created when missing.
    std::string ensureInboxDateDirectory(platform::Clock::WallTime date);

    // ===================================================================================================
    // MARK: Files and folders — reconciliation and folder synchronisation

    // A regular file found by a walk: its path below files/, the item marker it carries and the size and
    // modification time read by the walk (`attributesRead` false when they could not be read then). A file
    // with more than one link carries its inode, so other names of it in the same walk are known. A path
    // too long for the system's path calls (a file, or a folder whose contents were not walked) is kept
    // only to be reported.
    struct ScannedFile {
        std::string path;
        std::optional<std::string> itemID;
        std::int64_t sizeBytes = 0;
        std::optional<std::int64_t> modifiedAt;
        bool attributesRead = false;
        bool pathTooLong = false;
        bool isFolder = false;  // a folder left unwalked for its long path
        std::uint64_t device = 0;
        std::uint64_t inode = 0;  // 0 for a file with a single link
        // The file's own identity and status-change time (single-link files), for the marker memo; set
        // when the marker may be remembered.
        bool memoizable = false;
        bool markerFromMemo = false;  // the marker is the memo's entry for this very key
        std::uint64_t fileDevice = 0;
        std::uint64_t fileInode = 0;
        std::int64_t changedSeconds = 0;
        std::uint32_t changedNanoseconds = 0;
    };
    // The files of a walk by the item id of the marker they carry: their paths below files/, in walk order.
    // Several files carry one id when a managed file was copied.
    using DiscoveredByID = std::map<std::string, std::vector<std::string>>;
    // A file or folder under files/ that reconciliation saw but does not record, and why. Each is logged
    // once, when it first shows, and listed with the processing failures while it stays.
    struct UnrecordedFile {
        enum class Reason {
            pathTooLong,     // its path is longer than the system's path calls take
            anotherName,     // a further hard link of a recorded file (`recordedPath`)
            nameTaken,       // its name differs from a recorded file's (`recordedPath`) only in case or composition
        };
        std::string path;  // below files/
        Reason reason = Reason::pathTooLong;
        std::string recordedPath;
        bool isFolder = false;
        std::int64_t seenAt = 0;  // when it was first reported, epoch ms
        bool operator==(const UnrecordedFile&) const = default;
    };
    // What the last reconciliation and folder synchronisation could not record, by path.
    std::vector<UnrecordedFile> unrecordedFiles();
    struct DiagnosticSweepStep {
        int entries = 0;
        std::int64_t changes = 0;
        bool completed = false;
    };

    // Brings the item rows in line with the files on disk; returns the number of changed rows.
    std::int64_t reconcileWithFileSystem();
    // The same, and the folder paths that fetchDirectoryPaths() would give right after, read from the same
    // walk of the tree.
    std::int64_t reconcileWithFileSystem(std::vector<std::string>& directoryPaths);
    // The same, then the live items as fetchAllItems() gives them. The items are read beside the walk of
    // the tree; that read is kept when the reconciliation changed nothing and nothing else wrote meanwhile.
    std::vector<VaultItem> reconcileAndFetchAllItems(std::vector<std::string>& directoryPaths);
    // The same, a walk of `limit` entries per call; the last call applies the gathered scan.
    DiagnosticSweepStep advanceDiagnosticFileSweep(int limit);
    // The discovered-by-id index the sweep in progress has gathered so far (empty when none is).
    DiscoveredByID diagnosticDiscoveredByID();
    // Brings the folder rows in line with the folders below inbox/.
    void syncManagedDirectories();
    // Writes the rows of one scan inside the caller's write transaction.
    // `markerKept`, when given, is set per scanned file: 1 where the item that claimed the file already
    // carried its id in the file's marker (nothing was written to the file).
    std::int64_t applyFileSystemScan(sqlite::Connection& transaction, const std::vector<ScannedFile>& scannedFiles,
                                     const DiscoveredByID& discoveredByID, std::int64_t now,
                                     std::vector<char>* markerKept = nullptr);
    // The new item row (and its processing jobs) of a file no item claimed, inside the caller's transaction.
    // With `pendingFullTextRows`, a name-only full-text row is added there instead of being inserted.
    void insertDiscoveredItem(const std::filesystem::path& url, std::int64_t now, sqlite::Connection& transaction,
                              std::vector<full_text_rows::PendingEmptyRow>* pendingFullTextRows = nullptr);
    // The update of a live item whose file was found; returns its contribution to the change count.
    std::int64_t refreshMatchedItem(const std::string& itemID, const std::string& storedManagedPath,
                                    std::int64_t storedSizeBytes, std::optional<std::int64_t> storedModifiedAt,
                                    std::int64_t storedContentVersion, const std::filesystem::path& url,
                                    const std::string& markerState, std::int64_t now, sqlite::Connection& transaction);



    // ===================================================================================================
    // MARK: Files and folders — recoverable trash
    //
    // A trashed file or folder lies in {root}/.trash/{entry id}/{name}; its item rows stay with trashed_at and
    // purge_after set. Entry states: 'prepared' -> 'trashed' -> 'restoring' (row deleted on success) or
    // 'purging' (row and items deleted).

    struct TrashResult {
        std::vector<std::string> itemIDs;
        std::vector<std::string> entryIDs;  // the entries the move made, one per moved path
        std::vector<std::string> failedPaths;
        std::optional<std::string> failureMessage;
    };
    struct TrashEntryState {
        std::string name;
        std::string originalPath;
        bool isDirectory = false;
        std::string state;
        std::optional<std::string> restorePath;
    };
    static constexpr std::int64_t trashRetentionMilliseconds = 2'592'000'000;

    TrashResult moveToTrash(const std::vector<std::string>& managedPaths);
    std::vector<std::string> trashItem(const std::string& managedPath);
    // Newest first; entries trashed in the same moment by id.
    std::vector<TrashEntry> fetchTrashEntries();
    // The trashed entries among these ids, in the same order.
    std::vector<TrashEntry> fetchTrashEntries(const std::vector<std::string>& entryIDs);
    // The order of both reads: whether `a` is listed before `b`.
    static bool listsTrashEntryBefore(const TrashEntry& a, const TrashEntry& b) {
        return a.trashedAt != b.trashedAt ? a.trashedAt > b.trashedAt : a.id < b.id;
    }
    TrashEntryState fetchTrashEntryState(const std::string& entryID);
    // {root}/.trash/{id}/{name}; refuses a stored name that is not one path component and an entry folder
    // that leads out of the trash folder.
    std::filesystem::path fetchTrashEntry(const std::string& entryID);
    std::optional<std::pair<VaultItem, std::filesystem::path>> fetchTrashedFileItem(const std::string& entryID);
    VaultItem fetchItemIncludingTrashed(const std::string& itemID);
    std::vector<std::string> fetchTrashEntryItemIDs(const std::string& entryID);
    // Inside the caller's write transaction; itemNotFound unless the entry is 'prepared'.
    static void completePreparedTrashEntry(sqlite::Connection& transaction, const std::string& entryID);

    void restoreTrashEntry(const std::string& entryID);
    void restoreTrashEntryItems(const std::string& entryID);
    // Purges an entry in 'purging' (itemNotFound for any other state); returns the deleted item ids.
    std::vector<std::string> purgeTrashEntry(const std::string& entryID);
    std::vector<std::string> purgeDueTrashEntries(platform::Clock::WallTime now);
    // The Trash page's deletion of one entry in state 'trashed'; returns the entry's item ids. itemNotFound for
    // an id that is not a UUID, an unknown entry or an entry in another state.
    std::vector<std::string> deleteTrashEntryPermanently(const std::string& entryID);
    // 'trashed' (or already 'purging') -> 'purging'; other states and unknown ids change nothing.
    void markTrashEntryPurging(const std::string& entryID);
    void removeTrashedFiles(const std::string& entryID);
    std::vector<std::string> recoverTrashOperations();
    void migrateLegacyTrashFolder();


    // ===================================================================================================
    // MARK: Files and folders — item rename and note image links

    struct MarkdownImageNoteSnapshot {
        std::string id;
        std::filesystem::path oldURL;
        std::string text;
    };
    using FileMoves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

    // Changes the base name of an item's file (its extension stays) and rewrites the notes' image links.
    VaultItem renameItem(const std::string& itemID, const std::string& newName);
    std::vector<MarkdownImageNoteSnapshot> snapshotNotesWithImages();
    // Saves every snapshot note whose image links change under the moves; on a failed save the notes
    // rewritten so far are saved back to their old text and the error is thrown.
    void rewriteNoteImageLinks(const FileMoves& moves, const std::vector<MarkdownImageNoteSnapshot>& snapshots);
    std::vector<MarkdownImageChoice> fetchMarkdownImageChoices(const std::string& searchText,
                                                               const std::optional<MarkdownImageChoice>& after,
                                                               int limit);


    // ===================================================================================================
    // MARK: Files and folders — inbox month-folder upgrade

    // Renames month folders of the older form inbox/<yyyy>/<yyyyMM> to inbox/<yyyy>/<yyyy>-<MM> and rewrites
    // the stored paths below them (items and trash entries) in one transaction; returns the folders upgraded.
    int rewriteManagedPathPrefix();

    // ===================================================================================================
    // MARK: Files and folders — file-operations journal and notes
    //
    // Note creation, note saves and the single-file import change a file and its row together under a
    // `file_operations` row: 'prepared' before the first file is touched, 'file_written' after the file
    // work, 'committed' in the transaction that writes the item row; 'failed' after an undo.

    // Inside the caller's write transaction.
    static void markFileOperationWritten(sqlite::Connection& transaction, const std::string& operationID,
                                         std::int64_t now);
    // The error's localized description (its first 2000 characters) becomes the row's error message.
    static void markFileOperationFailed(sqlite::Connection& transaction, const std::string& operationID,
                                        const std::exception& error, std::int64_t now);

    // A new empty note with a free untitled name in the managed folder (at or below "inbox").
    VaultItem createNote(const std::string& folder);
    // The whole text of a note item.
    std::string readNoteText(const std::string& itemID);
    // The file of any live item.
    std::filesystem::path itemFileURL(const std::string& itemID);
    // Saves a note's text through the journal; refuses (externalModificationConflict) when another program
    // changed the file since the vault last recorded it. `expectedReadToken`: the save goes on only when the
    // file still has that relay read token. `baseText`: the text the relay editor started from.
    VaultItem saveNoteText(const std::string& itemID, const std::string& text, bool relayHandled,
                           const std::optional<std::string>& expectedReadToken = std::nullopt,
                           const std::optional<std::string>& baseText = std::nullopt);
    // The parsed document of a note text (Markdown note parser).
    static ParsedDocument parseNoteText(const std::string& itemID, std::int64_t contentVersion,
                                        const std::string& text, std::int64_t createdAt);
    // Hands the note parser to reconciliation's note records (called once at start-up; idempotent).
    static void installNoteParser();

    // The relay documents' side of note saves (AI relay). Without them a relay note saves like any note and
    // a save with an expected read token fails.
    struct RelayNoteHooks {
        // The relay read token of a note text.
        std::function<std::string(const std::string& text)> readToken;
        // Throws the relay error with the code ("conflict", "notFound", "duplicate").
        std::function<void(const std::string& code)> throwRelayError;
        // The relay branch of a save (saves through saveNoteText with relay handled, and updates the relay
        // record); returns nothing when the note has no relay record.
        std::function<std::optional<VaultItem>(VaultStore&, const std::string& itemID, const std::string& text,
                                               const std::optional<std::string>& baseText)>
            saveRelayNote;
    };
    static void setRelayNoteHooks(RelayNoteHooks hooks);
    static RelayNoteHooks relayNoteHooks();  // test seam: the hooks in place, to put back after a replacement
    // The relay branch's inner save: saveNoteText with relay handled whose commit transaction also runs
    // `inCommit` (the relay record's update for the saved text), so the note and its record change together.
    using NoteCommitStatements = std::function<void(sqlite::Connection&, const std::string& savedText)>;
    VaultItem saveRelayNoteText(const std::string& itemID, const std::string& text,
                                const std::optional<std::string>& expectedReadToken, NoteCommitStatements inCommit);

    // ===================================================================================================
    // MARK: Files and folders — seams the note half of the store fills
    //
    // Process-wide hooks, set once at start-up by the note operations. Without them notes are still
    // recorded and moved, but no note is parsed on discovery, no image links are rewritten and a note's
    // referenced images are not brought along on import.

    // Builds the parsed document of a note's text (item id, content version, Markdown, creation time).
    using ParsedNoteBuilder = std::function<ParsedDocument(const std::string& itemID, std::int64_t contentVersion,
                                                           const std::string& markdown, std::int64_t createdAt)>;
    static void setParsedNoteBuilder(ParsedNoteBuilder builder);
    // Snapshot of the notes with image links taken before files move; the returned rewriter runs after
    // the move with (old URL, new URL) pairs.
    using NoteImageLinkRewriter =
        std::function<void(VaultStore&, const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>&)>;
    using NoteImageLinkSnapshotter = std::function<NoteImageLinkRewriter(VaultStore&)>;
    static void setNoteImageLinkSnapshotter(NoteImageLinkSnapshotter snapshotter);
    // Copies the images a Markdown note refers to next to its imported copy (source note, copied note).
    using MarkdownNoteImageImporter = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
    static void setMarkdownNoteImageImporter(MarkdownNoteImageImporter importer);
    // Validates an imported note (UTF-8) and brings its images along through the seam above; throws.
    static void importMarkdownNoteImages(const std::filesystem::path& sourceNote, const std::filesystem::path& copiedNote);

    // 7. The live item with that id; StoreError itemNotFound when it is absent or trashed.
    VaultItem fetchItem(const std::string& itemID);

    // 11. Fills in the pixel size of live images not scanned yet, `batchSize` (>= 1) rows per round.
    void backfillImageDimensions(int batchSize);

    // Dependency artifact records of the download centre.
    std::optional<DependencyArtifactRecord> fetchDependencyArtifact(const std::string& artifactID);
    void saveDependencyArtifact(const DependencyArtifactRecord& record);

    // Helpers outside the table, run inside the caller's transaction.
    static std::optional<VaultItem> fetchItemRow(const std::string& itemID, sqlite::Connection& connection);

    // MARK: Index store — shared lookups

    // The language code derived texts are stored under, from the current interface language.
    static std::string summaryLanguageCode();
    // The id of the active embedding generation, inside the caller's transaction; a database error
    // (SQLITE_ERROR, localized "没有 active Embedding generation。") when none is active.
    static std::string activeEmbeddingGenerationID(sqlite::Connection& connection);
    // Records the user-facing code of a failure; an unchanged code keeps its time.
    static void upsertAnalyticsErrorCode(sqlite::Connection& connection, const std::string& failureID,
                                         const std::string& errorCode, std::int64_t now);

    // MARK: Index store — processing jobs and step plans
    //
    // The enqueue operations run inside the caller's open write transaction, so an item row and its job
    // commit together; they throw whatever the database throws.

    // The "native_document_v1" job of the item version with its five steps, unless that job exists.
    static void enqueueNativeDocumentJob(sqlite::Connection& connection, const std::string& itemID,
                                         std::int64_t contentVersion, std::int64_t now);
    // The native document job of a found, changed or imported file's version when its kind has one:
    // parseable and not PDF or an office package (those get only their item card job there).
    static void enqueueNativeDocumentJobIfItsKindHasOne(sqlite::Connection& connection, const std::string& itemID,
                                                        std::int64_t contentVersion, const std::string& extension,
                                                        std::int64_t now);
    // The job that extracts the text of a parseable file's version still without one (nothing for other
    // extensions), for the queue repair: the native document job, or, for the kinds that get none (PDF and
    // the office packages), the audit job with its parse and chunk steps, unless a job of that version
    // already parses it. Parsing needs no model, so the text is searchable whichever models are installed;
    // the later steps wait for theirs.
    static void enqueueParseJob(sqlite::Connection& connection, const std::string& itemID,
                                std::int64_t contentVersion, const std::string& extension, std::int64_t now);
    // Supersedes the item's jobs of older versions; queues "semantic_index_v1" for a non-empty text.
    static void enqueueSemanticIndexJob(sqlite::Connection& connection, const ParsedDocument& document);
    // Supersedes waiting item-card jobs and inserts a new one; returns its id.
    static std::string enqueueItemCardIndexJob(sqlite::Connection& connection, const std::string& itemID,
                                               std::int64_t contentVersion, std::int64_t now, int priority);
    // Creates or restarts the manual summary job "<kindBase>_<languageCode>" of the item version.
    static void enqueueManualSummaryJob(sqlite::Connection& connection, const std::string& itemID,
                                        std::int64_t contentVersion, std::int64_t now, const std::string& kindBase,
                                        const std::string& languageCode);
    // One "semantic_audit_v1_<id>" job; returns its id.
    static std::string enqueueSemanticAuditJob(sqlite::Connection& connection, const std::string& itemID,
                                               std::int64_t contentVersion, bool includeParse, bool includeChunk,
                                               std::int64_t now);
    // Whether a waiting or running job of the item version still has its "embedding" step to run.
    static bool hasQueuedEmbeddingStep(sqlite::Connection& connection, const std::string& itemID,
                                       std::int64_t contentVersion);
    // Pages through items in id order after `cursor`, queuing repair jobs for incomplete indexes; returns
    // the ids examined (at most max(1, limit)).
    std::vector<std::string> enqueueSemanticAudit(const std::optional<std::string>& cursor, int limit);
    // Whether a due job of priority >= 100 waits.
    bool hasUserPriorityProcessing(std::int64_t now);
    // Whether a due job of priority >= -1 waits or runs.
    bool hasPendingProcessing(std::int64_t now);

    // MARK: Index store — processing step claims, leases and outcomes

    // The local model kinds of the model scheduler.
    enum class ProcessingModel { language, embedding, vision };

    // Claims the next due step under a lease.
    std::optional<ProcessingStepClaim> claimNextProcessingStep(const std::string& runnerID, std::int64_t leaseMilliseconds);
    void renewProcessingLease(const std::string& jobID, const std::string& runnerID, std::int64_t leaseMilliseconds);
    void completeProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID);
    void finishProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID, const std::string& code,
                              const std::string& message);
    void deferProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID, std::int64_t nextAttemptAt);
    // Gives the step back without spending its attempt, waiting for the local summary model until
    // `nextAttemptAt` ("model_not_installed"); the job waits until the same time.
    void deferForMissingModel(const ProcessingStepClaim& claim, const std::string& runnerID, std::int64_t nextAttemptAt);
    // The summary steps waiting for the local summary model and their jobs become due now.
    void resumeJobsWaitingForModel();
    // Cancels the claimed step, the job's steps still waiting behind it, and the job.
    void cancelClaimedStep(const ProcessingStepClaim& claim, const std::string& runnerID);
    // True when the job is gone, flagged for cancellation, or its item is no longer live, available and at
    // the job's version.
    bool isProcessingClaimAbandoned(const std::string& jobID);
    // Gives back the steps of running jobs whose lease has expired ("runner_lost"); inside the caller's
    // write transaction. Returns the number of jobs released.
    static int releaseExpiredProcessingLeases(sqlite::Connection& connection, std::int64_t now);
    // Ends as cancelled the waiting jobs flagged for cancellation (never claimable again) and their waiting
    // steps; inside the caller's write transaction. Returns the number of jobs ended.
    static int endFlaggedWaitingProcessingJobs(sqlite::Connection& connection, std::int64_t now);

    // MARK: Organisation store — meanings, favourites, openings and usage

    VaultItem setMeaning(const std::string& itemID, const std::string& meaning);
    // The same meaning on several live items; returns how many changed. StoreError itemNotFound for an
    // empty or repeated id list, a blank text, a text over 256 characters or an item that is not live.
    int setMeaningIfChanged(const std::vector<std::string>& itemIDs, const std::string& meaning);
    VaultItem setFavorite(const std::string& itemID, bool favorite);
    // Counts the opening on the live item and then logs its usage event (a usage failure is only logged).
    void recordItemOpened(const std::string& itemID, platform::Clock::WallTime opened);
    // The usage-event log "usage.sqlite" of the metadata folder, opened on first use.
    std::shared_ptr<UsageEventStore> usageEventStore();
    std::vector<VaultItem> fetchMostUsedItems(int days, platform::Clock::WallTime now);
    std::vector<VaultItem> fetchLeastRecentlyOpenedItems();
    std::vector<VaultItem> fetchRecentlyOpenedItems(int limit);
    void clearRecentlyOpened();
    // Marks a live item for re-indexing and queues its item-card job (inside the caller's write
    // transaction); a trashed or missing item is skipped.
    static void markItemForReindex(sqlite::Connection& connection, const std::string& itemID, std::int64_t now);

    // MARK: Organisation store — reading positions, tab session and local preferences

    std::optional<int> fetchPDFReadingPosition(const std::string& itemID);
    void savePDFReadingPosition(const std::string& itemID, int pageIndex);
    void saveDocumentReadingProgress(const std::string& itemID, std::int64_t contentVersion, int pageIndex,
                                     int pageCount);
    std::map<std::string, DocumentReadingProgress> fetchDocumentReadingProgressList();
    void saveDocumentTabSession(const SavedDocumentTabSession& session);
    std::optional<SavedDocumentTabSession> fetchDocumentTabSession();
    std::optional<double> fetchLocalPreference(const std::string& key);
    // A value that is not finite is never written.
    void setLocalPreference(const std::string& key, double value);

    // MARK: Organisation store — tags

    std::vector<VaultTag> fetchTagsWithUsage();
    std::vector<VaultTag> fetchItemTags(const std::string& itemID);
    std::vector<ItemTagAssignment> fetchItemTagAssignments();
    // Tag id -> how many of the given (distinct, live) items carry it; itemNotFound otherwise.
    std::map<std::string, int> fetchTagUsage(const std::vector<std::string>& itemIDs);
    // Folder name -> the folder paths of live items' folders bearing that name, sorted.
    std::map<std::string, std::vector<std::string>> fetchFolderPathsByName();
    void createTag(const std::string& name);
    void renameTag(const std::string& tagID, const std::string& name);
    void deleteTag(const std::string& tagID);
    // Returns the number of assignments inserted plus deleted. itemNotFound also for an empty or repeating
    // item list, a tag in both sets or nothing to add or remove (the bulk tag changes and the quick tag drop).
    int updateTagAssignments(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
                             const std::set<std::string>& removeTagIDs);
    // The file-metadata tag changes: the same writes with no rule on the lists (each item once; nothing to
    // change returns 0). itemNotFound for an item that is not live, tagNotFound for a tag that does not exist.
    int setTagAssigned(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
                       const std::set<std::string>& removeTagIDs);
    void replaceItemTags(const std::set<std::string>& tagIDs, const std::string& itemID);
    void removeTagFromItem(const std::string& tagID, const std::string& itemID);

    // MARK: Organisation store — manual links

    // Every manual link between live items and every current semantic link (unordered).
    std::vector<ItemLink> fetchLinks();
    int countManualLinks(const std::string& itemID);
    std::vector<CustomLinkDetail> fetchManualLinkDetails(const std::string& itemID);
    AddManualLinksResult addManualLinks(const std::string& sourceItemID, const std::vector<std::string>& targetItemIDs);
    BulkManualLinksResult addManualLinksInBulk(const std::vector<std::string>& itemIDs);
    void deleteManualLink(const std::string& linkID);
    std::vector<ItemLink> disconnectManualLinks(const std::string& itemID,
                                                const std::optional<std::vector<std::string>>& otherItemIDs);
    // The SQL condition (aliases s, t: the two items of the semantic_links row sl) that a stored
    // semantic link is current; one bound parameter ":generation".
    static std::string currentSemanticLinkSQL();

    // MARK: Organisation store — relationship graph layout

    std::pair<std::vector<GraphGroup>, std::vector<GraphItemPlacement>> fetchGraphCollections();
    // GraphCollectionError invalidName for a blank name, one over 80 characters or a non-finite point.
    GraphGroup createGraphGroup(const std::string& name, double x, double y, const std::vector<std::string>& itemIDs);
    void renameGraphGroup(const std::string& groupID, const std::string& name);
    void setGraphGroupPosition(const std::string& groupID, double x, double y);
    void saveGraphGroupPositions(const std::map<std::string, GraphPoint>& positions);
    void deleteGraphGroup(const std::string& groupID);
    // With a location, appends the items to the end of that collection; without one they become free.
    void setGraphItemsLocation(const std::vector<std::string>& itemIDs,
                               std::optional<GraphItemPlacement::Location> location,
                               const std::optional<std::string>& groupID);
    void restoreGraphPlacements(const std::set<std::string>& itemIDs, const std::vector<GraphItemPlacement>& placements);
    void moveGraphItemsBefore(const std::vector<std::string>& itemIDs, const std::string& targetItemID);
    std::map<std::string, GraphPoint> fetchGraphNodePositions();
    void saveGraphLayout(bool replaceAll, const std::map<std::string, GraphPoint>& positions,
                         const std::optional<GraphCamera>& camera);
    std::optional<GraphCamera> fetchGraphCamera();
    void saveGraphCamera(double x, double y, double scale);
    // Inside the caller's write transaction: the ids (sorted, distinct) go to the end of the collection,
    // 1,024 apart. std::invalid_argument when location and group id disagree.
    static void appendGraphPlacements(sqlite::Connection& connection, const std::vector<std::string>& itemIDs,
                                      GraphItemPlacement::Location location, const std::optional<std::string>& groupID,
                                      std::int64_t now);

    // MARK: Organisation store — semantic link jobs and exclusions

    struct SemanticLinkExclusionDetails {
        SemanticLinkExclusion exclusion;
        VaultItem source;
        VaultItem target;
        std::string id() const { return exclusion.id(); }
    };
    // Pair jobs first (expired pair leases released), then item jobs; a five-minute lease.
    std::optional<SemanticLinkJobClaim> claimNextSemanticLinkJob(const std::string& runnerID);
    // The unsuccessful end of an attempt.
    void finishSemanticLinkJob(const SemanticLinkJobClaim& claim, const std::string& message);
    static void finishSemanticLinkJobRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                         std::int64_t now, const std::string& message);
    // Gives the claim back without counting the attempt (inside the caller's write transaction).
    static void deferSemanticLinkJobRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                        std::int64_t now);
    SemanticLinkProgress fetchSemanticLinkProgress();
    std::vector<SemanticLinkExclusionDetails> fetchSemanticLinkExclusions();
    void excludeSemanticLink(const std::string& itemA, const std::string& itemB);
    void removeSemanticLinkExclusion(const std::string& itemA, const std::string& itemB);
    std::vector<CustomLinkDetail> fetchSemanticLinkDetails(const std::string& itemID);

    // MARK: Organisation store — speech voices

    // All voices, the built-in one first (created_at, id order).
    std::vector<SpeechVoice> fetchSpeechVoices();
    std::string fetchSelectedSpeechVoiceID();
    void selectSpeechVoice(const std::string& voiceID);
    void renameSpeechVoice(const std::string& voiceID, const std::string& name);
    // Returns the new voice's id. The WAV is stored in the row and written to "voices/ref_<id>.wav".
    std::string addSpeechVoice(const std::string& name, const std::vector<std::uint8_t>& wav,
                               const std::string& recordingLanguage, const std::string& promptText, double duration,
                               const std::string& referenceText);
    void deleteSpeechVoice(const std::string& voiceID);
    // Name, playback preferences and (when given) the transcript of one voice.
    void updateSpeechVoice(const std::string& voiceID, const std::string& name, SpeechVoiceSpeed speed,
                           SpeechVoicePause pause, const std::optional<std::string>& referenceText);
    // A checked, usable recording of the voice (SpeechVoiceError missing or invalidFile otherwise).
    std::filesystem::path speechVoiceAudioURL(const std::string& voiceID);
    // Removes the files of deleted voices and writes the files of voices still to be materialised. Goes on
    // past a failing voice and throws the first failure at the end. Installed as the synchronizer of the
    // vault's opening by installSpeechVoiceFileSynchronizer().
    static void synchronizeSpeechVoiceFilesNow(sqlite::ConnectionPool& pool, const std::filesystem::path& rootURL);
    static void installSpeechVoiceFileSynchronizer();

    // MARK: Organisation store — built-in user guides

    // On the first start of a new vault, installs both guides in its interface language, once.
    void installBundledGuidesIfNeeded(const std::filesystem::path& resourcesDirectory);
    // The live item holding the guide: the recorded one, an identical copy already in the vault, or a new
    // import of the shipped file.
    VaultItem installBundledGuide(BundledUserGuide guide, const std::string& languageCode,
                                  const std::filesystem::path& resourcesDirectory);
    // MARK: Index store — parser runs and parsed documents

    // Sets the item "parsing" and inserts a running parser run; returns the run's id.
    std::string startParserRun(const std::string& itemID, std::int64_t contentVersion, const std::string& parserKind,
                               const std::string& parserVersion);
    // The progress text of a running run; a finished or unknown run is left alone.
    void setParserFallbackReason(const std::string& text, const std::string& runID);
    // Stores the parse of the item's current version, queues its summary and closes the run; a document of
    // another version is refused ("文件内容版本已变化，已丢弃旧解析结果。") and nothing changes.
    void completeParserRun(const ParsedDocument& document, const std::string& runID,
                           const std::optional<std::string>& fallbackReason);
    // Closes the run as failed; the item is marked failed only while it is at the run's version.
    void failParserRun(const std::string& runID, const std::string& itemID, const std::string& errorCode,
                       const std::string& errorMessage);
    // Why the item's current version could not be read: the message of its latest parser run when that run
    // failed; nothing while it has not failed (or was never parsed).
    std::optional<std::string> fetchParseFailureMessage(const std::string& itemID);
    // Closes the run as cancelled; the item goes back to "pending" only while it is at the run's version.
    void cancelParserRun(const std::string& runID, const std::string& itemID);
    // Upserts the parsed document (keeping the row id of the version), marks the item parsed and rebuilds its
    // full-text row; inside the caller's write transaction.
    static void insertParsedDocument(sqlite::Connection& connection, const ParsedDocument& document);
    // The item version's parsed document; without a version, the highest one stored.
    std::optional<ParsedDocument> fetchParsedDocument(const std::string& itemID,
                                                      std::optional<std::int64_t> contentVersion = std::nullopt);

    // MARK: Index store — chunks and embedding records

    std::vector<MarkdownChunk> fetchChunks(const std::string& itemID, std::int64_t contentVersion);
    // Replaces the item version's chunks with the given complete list (an empty list only deletes).
    void replaceChunks(const std::string& itemID, std::int64_t contentVersion, const std::vector<MarkdownChunk>& chunks);
    // Replaces the vector set of the item version in the generation (the active one when none is given). An
    // unchanged set keeps its records and only takes new source hashes.
    void saveEmbeddings(const std::vector<EmbeddingValue>& values, const std::string& itemID,
                        std::int64_t contentVersion, const std::optional<std::string>& generationID = std::nullopt);
    // Replaces the item-level vectors of the version in the active generation; chunk vectors stay.
    void saveItemEmbedding(const std::vector<EmbeddingValue>& values, const std::string& itemID,
                           std::int64_t contentVersion);
    // A vector of the active generation made from the same source text, if any.
    std::optional<std::vector<float>> fetchCachedEmbedding(const std::string& sourceHash);
    // Language ("und" when unknown) -> source hash of the item-level vectors of the version.
    std::map<std::string, std::string> fetchItemEmbeddingSources(const std::string& itemID, std::int64_t contentVersion);
    void markItemEmbeddingFresh(const std::string& itemID, std::int64_t contentVersion);
    // Marks the version indexed; refused ("没有可提交的向量记录。") while it has no vector in the active generation.
    void markItemIndexed(const std::string& itemID, std::int64_t contentVersion);
    // Steps run inside the caller's transaction.
    static std::optional<std::string> embeddingSnapshotHash(sqlite::Connection& connection, const std::string& itemID,
                                                            std::int64_t contentVersion, const std::string& generationID);
    static std::string tagSnapshotJSON(sqlite::Connection& connection, const std::string& itemID);
    static void requestSemanticLinkRefresh(sqlite::Connection& connection, const std::string& itemID,
                                           std::int64_t contentVersion, const std::string& generationID,
                                           std::int64_t now);
    static void markSemanticLinkSource(sqlite::Connection& connection, const std::string& itemID,
                                       std::int64_t contentVersion, const std::string& generationID,
                                       const std::optional<std::string>& preferredLanguage);

    // MARK: Index store — summary jobs

    // Marks older versions' open jobs stale and creates this version's pending job (non-empty text only);
    // inside the caller's write transaction.
    static void queueSummaryJob(sqlite::Connection& connection, const ParsedDocument& document,
                                const std::string& languageCode);
    std::optional<SummaryJobPayload> fetchSummaryJobPayload(const std::string& itemID, std::int64_t contentVersion,
                                                            const std::optional<std::string>& processingJobID);
    void markSummaryJobWaitingForModel(const std::string& jobID);
    bool startSummaryJob(const std::string& jobID);
    // Stores a generated summary; false (and the job "stale") when the job is no longer valid.
    bool saveSummaryResult(const SummaryJobPayload& payload, const SummaryGenerationResult& result);
    // Copies a stored summary of the same source text; false when none was copied.
    bool reuseSummaryByHash(const SummaryJobPayload& payload);
    void failSummaryJob(const std::string& jobID, const std::string& errorDescription);
    void retrySummaryJob(const std::string& jobID);
    void retryLatestSummaryJob(const std::string& itemID);
    void cancelSummaryJobs(const std::string& itemID, std::int64_t contentVersion);

    // MARK: Index store — quarantine, recovery and repair

    // This launch's quarantine message of a model: "<pid>:<UUID>:<model>".
    static std::string quarantineMessage(ProcessingModel model);
    // Quarantines the claimed step after its model did not end safely: vision fails at once, language and
    // embedding wait (never due) until the model recovers or the app starts again. Throws a DomainError of
    // "Tessaril.Processing" (409) when the step no longer runs or the lease was lost; nothing changes then.
    void quarantineProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID, ProcessingModel model,
                                  std::int64_t now, const std::string& message);
    // Revives this launch's quarantined jobs of the model.
    void retryModelUnresponsiveJobs(ProcessingModel model);
    // Cancels the item's waiting jobs and flags its running one.
    void cancelItemProcessing(const std::string& itemID);
    // Restarts the item's newest failed, cancelled or waiting job at priority 100; ProcessingRetryError while
    // one of its jobs waits in quarantine.
    void retryItemProcessing(const std::string& itemID);
    // Cancels work whose item is gone or changed (and waiting jobs flagged for cancellation, which no claim
    // would ever take again) and re-queues semantic-link work; returns the rows changed.
    int repairProcessingQueue();
    // Queues the parse of up to 200 live, available files that wait for their text with no job of their
    // current version to extract it (a vault written before every parseable kind got one at import); the
    // periodic maintenance runs it beside the repair. Returns the number of jobs queued.
    int queueMissingParseJobs();
    // Only the first part of the repair, which time alone brings about: gives back the leases that ran out
    // (a runner that died holding one), in a write of its own. Returns the number of jobs released.
    int releaseExpiredProcessingLeases();

    // MARK: Index store — item importance

    ImportanceUpdateCoordinator::PendingWork fetchImportancePendingWork();
    // Runs the pending computation on the store's executor.
    ImportanceRecomputeOutcome recomputeImportance();
    // The item's score while it is up to date; nothing otherwise.
    std::optional<double> fetchImportanceScore(const std::string& itemID);
    std::optional<ImportanceBreakdown> fetchImportanceBreakdown(const std::string& itemID);
    // Up-to-date scores of the given items (batches of 400); ids without one are absent.
    std::map<std::string, double> fetchImportanceScores(const std::vector<std::string>& itemIDs);

    // MARK: Index store — item card input

    // The item card per content language (name, meaning, tags, current summaries and visual descriptions);
    // empty when the item version is not live.
    std::vector<ItemEmbeddingSource> fetchItemCardInput(const std::string& itemID, std::int64_t contentVersion);

    // MARK: Index store — visual descriptions

    // The user's request for a (new) description of an available image or video.
    VisualDescriptionRequestResult requestVisualDescription(const std::string& itemID);
    // One page of the background audit: (the page's item ids, number of requests queued).
    std::pair<std::vector<std::string>, int> requestAllVisualDescriptions(const std::optional<std::string>& cursor,
                                                                          int pageSize);
    // The request the job serves, or nothing when it no longer serves the current request.
    std::optional<VisualDescriptionSource> fetchVisualDescriptionRequest(const std::string& itemID,
                                                                         std::int64_t contentVersion,
                                                                         const std::string& jobID);
    // Stores a generated description when the request and the file are still the ones it was made for.
    void saveVisualDescriptionResult(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                                     const std::string& requestedSignature, const std::string& text);
    VisualDescriptionState fetchVisualDescriptionState(const std::string& itemID);

    // MARK: Index store — search result metadata and statistics

    // Summary, current visual description, tags (by name, case-insensitively) and up-to-date importance per id;
    // every requested id has an entry. Batches of 400 ids.
    std::map<std::string, SearchResultMetadata> fetchSearchResultMetadata(const std::vector<std::string>& itemIDs);
    SemanticIndexProgress fetchIndexingStatistics();
    int countRunningProcessingJobs();
    int countParsedFileItems();
    // Live items (as fetchAllItems lists them) per parse status.
    std::map<std::string, std::int64_t> fetchParseStatusTally();
    SummaryQueueProgress fetchSummaryQueueProgress(const std::string& languageCode);
    // Failed background tasks (processing jobs, semantic links, summaries, parser runs, backups), newest first;
    // each one's user-facing code is recorded.
    std::vector<AnalyticsFailure> fetchProcessingFailures();
    void setAnalyticsErrorCode(const std::vector<AnalyticsFailure>& failures);

    // MARK: Index store — searches

    // Keyword search: the full-text rows (bm25 order), then the substring rows not among them; at most the
    // first eight terms.
    std::vector<SemanticSearchResult> fullTextSearch(std::vector<std::string> terms, int limit,
                                                     const std::optional<QueryPlanV1>& plan);
    // Vector search over the active generation: (item hits, chunk hits), one per item, nearest first.
    std::pair<std::vector<SemanticSearchResult>, std::vector<SemanticSearchResult>> semanticSearch(
        const std::vector<float>& queryVector, const std::optional<QueryPlanV1>& plan, int limit);
    // The live items that satisfy the plan's filters, in the plan's order (importance by default).
    std::vector<VaultItem> searchByFilters(const std::optional<QueryPlanV1>& plan, int limit);
    // One keyword row as a result; nothing when no term occurs in any of its six texts.
    std::optional<SemanticSearchResult> keywordSearchResult(const sqlite::Row& row,
                                                            const std::vector<std::string>& terms) const;
    // The two passes' bodies, run inside an operation of the store.
    std::vector<SemanticSearchResult> fullTextSearchUnlocked(std::vector<std::string> terms, int limit,
                                                             const std::optional<QueryPlanV1>& plan);
    std::pair<std::vector<SemanticSearchResult>, std::vector<SemanticSearchResult>> semanticSearchUnlocked(
        const std::vector<float>& queryVector, const std::optional<QueryPlanV1>& plan, int limit);
    // One kind's hits: every current record of the generation that passes the condition, scored by cosine
    // distance (less 0.01 for an item vector in the query language), best per item, nearest first.
    // The chunk hits from windows of the nearest records: of `scored` (every record's distance, nearest first
    // as far as it is sorted) when there is one, else of the vector table's KNN query; the full scan past the
    // largest window.
    static std::vector<SemanticSearchResult> chunkHitsInWindows(
        sqlite::Connection& connection, std::optional<std::vector<vector_table_scan::ScoredRecord>>& scored,
        const sqlite::Blob& vector, const std::string& generationID, const SearchCondition& condition, int limit);
    static std::vector<SemanticSearchResult> vectorSearchHits(sqlite::Connection& connection, std::string_view targetKind,
                                                              const sqlite::Blob& vector, const std::string& generationID,
                                                              const SearchCondition& condition, int limit);

    // ===================================================================================================
    // MARK: Single-file import and AI relay records
    //
    // The single-file import copies outside files one by one into the inbox folder of the day through the
    // file-operations journal (kind 'import'); each file's item row, full-text row and first jobs commit
    // with the journal row.

    // One item per imported regular file, in source order (other sources are skipped). Throws on the first
    // failing file; files imported before it stay imported.
    std::vector<VaultItem> importFile(const std::vector<std::filesystem::path>& sources);
    // Imports a picture for a note (unless it already is a live item of the vault) and returns its path
    // relative to the note's folder, as a Markdown image reference writes it.
    std::string importFileReturningItem(const std::string& noteID, const std::filesystem::path& fileURL);
    // Managed path -> the stored visual description (current version, the language) of the live items at
    // the given file URLs; URLs outside the files folder are left out. At most 100 paths per statement.
    std::map<std::string, std::string> fetchVisualDescriptionsByPath(const std::vector<std::filesystem::path>& urls,
                                                                     const std::string& languageCode);

    // AI relay records: one bookkeeping row per relay note (`ai_relays`) and the receipts that make the
    // assistants' writes idempotent (`ai_relay_receipts`), both created by the store on first use. The
    // answers are JSON objects ready for the assistant.
    struct RelayRow {
        std::string itemID;
        std::string nameKey;
        std::string language;
        std::int64_t revision = 0;
        std::string fingerprint;
    };
    // The relay name's key: trimmed, composed, case- and width-folded (diacritics kept).
    static std::string relayNameKey(std::string_view name);
    static void ensureRelayTables(sqlite::Connection& transaction);
    bool hasRelay(const std::string& itemID);
    RelayRow fetchRelayRow(const std::string& itemID);
    assistant::AIJSON loadRelayDocument(const std::string& itemID);
    assistant::AIJSON createRelayDocument(const assistant::AIJSON& arguments, const std::string& defaultLanguage,
                                          platform::Clock::WallTime date);
    assistant::AIJSON searchRelays(const std::optional<std::string>& query, int limit, int offset);
    assistant::AIJSON applyRelayUpdate(const assistant::AIJSON& arguments, const std::string& toolName);
    // Refuses ("duplicate") a name held by another live relay; releases the key from relays whose note is
    // not live.
    void checkRelayNameAvailable(const std::string& name, const std::optional<std::string>& excludedItemID);
    static void updateRelayRow(sqlite::Connection& transaction, const RelayDocument& document,
                               const std::string& savedText, const std::string& itemID);
    // Keeps the replaced text under .tessaril/relay-recovery/<item id>/, the five newest per relay.
    void writeRelayRecoveryCopy(const std::string& itemID, const std::string& text);
    std::optional<assistant::AIJSON> replayRelayReceipt(const std::string& requestID, const assistant::AIJSON& arguments);
    static void insertRelayRow(sqlite::Connection& transaction, const std::string& itemID, const RelayDocument& document);
    static void insertRelayReceipt(sqlite::Connection& transaction, const std::string& requestID,
                                   const assistant::AIJSON& arguments, const std::string& itemID,
                                   const std::string& targetText, const assistant::AIJSON& summary);
    static void removeRelayRecords(sqlite::Connection& transaction, const std::string& itemID,
                                   const std::string& requestID);
    static void deleteRelayReceipt(sqlite::Connection& transaction, const std::string& requestID);
    // The relay branch of an ordinary note save (merge with a newer stored version, name check, new
    // version, recovery copy, save and row update in one commit); nothing when the note has no relay row.
    std::optional<VaultItem> saveRelayNote(const std::string& itemID, const std::string& text,
                                           const std::optional<std::string>& baseText);

    // Summary requests and the summary panel.
    void requestManualSummary(const std::string& itemID, const std::string& languageCode);
    // One page (ids after the cursor, ascending) of the background sweep; requests a summary for each item
    // of the page that lacks one. Returns the page's ids.
    std::vector<std::string> enqueueMissingSummaries(const std::optional<std::string>& cursor, int pageSize,
                                                     const std::string& languageCode);
    void regenerateSummary(const std::string& itemID);
    ItemSummaryState fetchDocumentSummaryState(const std::string& itemID);
    // Progress of the visual descriptions over the available image and video files (stored signatures only).
    VisualDescriptionProgress fetchVisualDescriptionProgress();

    // Semantic links of one claimed job: candidates by item similarity, scored with chunk evidence and shared
    // tags, written in one transaction after every input is checked again. False when nothing was written
    // (claim or lease lost, generation or a vector changed, no usable vector). A stop request is honoured
    // before every candidate row, every scored candidate and every source chunk of the chunk pairing: the run
    // then throws platform::CancellationError and writes nothing.
    bool runSemanticLinkJob(const SemanticLinkJobClaim& claim, std::stop_token stop = {});
    // The steps of a run, each inside the caller's transaction (the fetches, the preparation and the
    // scoring read; the lease renewal and the write write).
    // The item's link-source vector of its current version, when the item is usable and the vector whole.
    static std::optional<SemanticVector> fetchSemanticVector(sqlite::Connection& connection, const std::string& itemID,
                                                             const std::string& generationID);
    // The chunk vectors of one item version, all of them up to 64 and else 64 evenly sampled.
    static std::vector<semanticlinks::ChunkVector> fetchSemanticChunkVectors(sqlite::Connection& connection,
                                                                             const std::string& itemID,
                                                                             std::int64_t version,
                                                                             const std::string& generationID);
    // The job item's vectors and the items similar enough to be scored; nothing when the job item has no
    // usable vector. A job item without link input has no chunk vectors and no candidates.
    static std::optional<SemanticLinkPreparation> prepareSemanticLinkCandidates(sqlite::Connection& connection,
                                                                                const SemanticLinkJobClaim& claim,
                                                                                const std::string& generationID,
                                                                                std::stop_token stop = {});
    // Scores the candidates [start, start + 30) and returns those at or above the link threshold.
    static std::vector<SemanticEdgeScore> scoreSemanticLinkCandidates(sqlite::Connection& connection,
                                                                      const SemanticLinkPreparation& prepared,
                                                                      std::size_t start,
                                                                      const std::string& generationID,
                                                                      std::stop_token stop = {});
    // Extends the claim's lease by five minutes; false when the claim is no longer held.
    static bool renewSemanticLinkLease(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                       std::int64_t now);
    // Checks the claim, the generation and every vector again and writes the links; false (nothing written)
    // when any check fails.
    static bool writeSemanticLinks(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                   const std::string& generationID, const SemanticLinkPreparation& prepared,
                                   const std::optional<SemanticVector>& partner,
                                   const std::vector<SemanticEdgeScore>& edges, std::int64_t now);
    static bool isSemanticLinkExcluded(sqlite::Connection& connection, const std::string& itemA, const std::string& itemB);

    // The recovery import's copy of a voice's playback settings from a recovery row (SELECT * of the
    // recovery database's voice table, whose column names are `columnNames`), inside the caller's write
    // transaction. Nothing happens when that table has no reference_text column.
    static void updateSpeechVoicePlayback(const sqlite::Row& recoveryRow, const std::string& voiceID,
                                          const std::set<std::string>& columnNames, sqlite::Connection& transaction);

    // ===================================================================================================
    // MARK: Files and folders — phone-import batches
    //
    // A phone's batch is staged by the phone-import server in <metadata>/phone-import-staging/<UUID>/ as
    // <index>.received files and committed here as one all-or-nothing unit under a journal
    // (<batch key>.batch-pending) and a receipt (<batch key>.batch-json) in <metadata>/phone-import-receipts/.
    // The batch key is the lower-case hexadecimal SHA-256 of the batch's credential.

    // One planned move of a committed batch, as the journal records it.
    struct PhoneImportBatchEntry {
        std::string stagedName;   // "<index>.received"
        std::string managedPath;  // where the file goes
        std::uint64_t device = 0; // of the staged file before the move
        std::uint64_t inode = 0;
        bool operator==(const PhoneImportBatchEntry&) const = default;
    };

    // <metadata>/phone-import-staging, created (0700) when missing; refused (invalidManagedPath) when
    // something other than a real folder stands there.
    std::filesystem::path phoneImportStagingURL();
    // Moves the staged files into the target folder (the month folder of `date` when none) under free names
    // and records them; returns their managed paths in batch order. A batch committed before under the same
    // key returns its stored paths again.
    std::vector<std::string> commitPhoneImportBatch(const std::vector<PhoneImportReceivedFile>& files,
                                                    const std::optional<std::string>& targetFolder,
                                                    platform::Clock::WallTime date, const std::string& batchKey);
    // Undoes an unfinished commit: removes the files the journal placed (same device and inode only), their
    // rows and the staging folder, then the journal.
    void rollBackImportedFiles(const std::string& stagingName, const std::vector<PhoneImportBatchEntry>& entries,
                               const std::filesystem::path& journalURL, const std::filesystem::path& stagingRoot);
    // Finishes or rolls back interrupted commits, confirms single-file receipts, drops receipts older than
    // seven days and empties the staging folder. Run only while no transfer is active.
    void recoverPhoneImportBatches();

    // ===================================================================================================
    // MARK: Backup store — key state, targets, inbox, item states and the backup and recovery gate
    //
    // Operations of the actor unless marked static (those run inside the caller's transaction). Internal
    // inconsistencies are StoreError unsupportedSchema with a code text.

    // The gate's refusals.
    class RecoveryGateError : public TessarilLocalizedError {
    public:
        enum class Case { backupRunning, recoveryPaused, invalidGeneration };
        explicit RecoveryGateError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
    };

    std::optional<BackupKeyConfiguration> fetchBackupKeyState();
    void saveBackupKeyState(const BackupKeyConfiguration& configuration);
    void setRecoveryKeyBackedUp(bool backedUp);
    void setBackupKeyMissing(bool missing, const std::string& masterKeyID);
    void rebuildBackupTargetForKey(const BackupKeyConfiguration& configuration, const std::optional<std::string>& targetID);
    void checkLocalFilesPresent();
    // Saves the local-folder target; `configurationData` is the encoded folder configuration (backup/). The
    // returned record keeps the id of a row that already existed.
    BackupTargetRecord saveBackupTarget(const std::string& targetID, const std::filesystem::path& folder,
                                        const std::vector<std::uint8_t>& configurationData);
    void deleteBackupTarget();
    std::optional<BackupTargetRecord> fetchBackupTarget();
    void updateBackupTargetStatus(const std::string& targetID, BackupTargetStatus status,
                                  const std::optional<std::string>& lastError);
    void saveBackupRepositoryState(const std::string& targetID, const BackupRepositoryIdentity& identity);

    void refreshBackupInbox(const std::string& targetID);
    void enqueueBackupEvents(const std::string& targetID, const std::vector<std::string>& itemIDs);
    // Queues every committed item whose file is unreadable or no longer has the committed digest; returns
    // how many were queued.
    std::int64_t verifyBackedUpSources(const std::string& targetID);
    std::optional<BackupWorkItem> claimNextBackupEvent(const std::string& targetID);
    void failBackupEvent(const std::string& targetID, const std::string& eventID, const std::string& message);
    static void failBackupEventRow(sqlite::Connection& connection, const std::string& targetID, const std::string& eventID,
                                   std::int64_t now, const std::string& message);
    static void stageBackupItem(sqlite::Connection& connection, const std::string& targetID, const VaultItem& item,
                                const std::string& encryptedPath, std::uint64_t plaintextSize,
                                const std::vector<std::uint8_t>& plaintextSHA256, std::int64_t encryptedSize,
                                std::int64_t now);
    static void stageBackupDelete(sqlite::Connection& connection, const std::string& targetID, const std::string& itemID);
    std::vector<BackupManifestEntry> fetchBackupItemStates(const std::string& targetID, const std::set<std::string>& itemIDs);
    void commitStagedBackupItem(const std::string& targetID,
                                const std::vector<std::pair<std::string, std::string>>& itemEventPairs,
                                const BackupManifestCommit& commit);
    bool hasPendingBackupWork(const std::string& targetID);
    static BackupMetrics fetchBackupTargetSummary(sqlite::Connection& connection, const std::string& targetID);
    BackupMetrics fetchBackupTargetSummary(const std::string& targetID);
    static BackupTaskProgress fetchBackupProgressCounts(sqlite::Connection& connection, const std::string& targetID);
    BackupTaskProgress fetchBackupProgressCounts(const std::string& targetID);
    std::vector<BackupManifestEntry> fetchBackupManifestEntries(const std::string& targetID);

    // The gate. `beginBackupRun` refuses a second run of the key in this process (backupRunning), a run of
    // another live process (backupRunning) and a requested or granted pause (recoveryPaused).
    void beginBackupRun(const std::string& runKey);
    void endBackupRun(const std::string& runKey) noexcept;
    // Waits (polling every 100 ms) until no run is registered and pauses backups; returns the generation.
    // The time-out gives backupRunning, a stop request platform::CancellationError; both withdraw the request.
    std::int64_t requestRecoveryPause(std::chrono::milliseconds timeout, const std::stop_token& stop = {});
    void finishRecoveryAndResumeBackups(std::int64_t generation);
    // This process's owner token: "<pid>:<start time in clock ticks since boot>:<UUID>". Older tokens of the
    // form "<pid>:<UUID>" are still understood when another process left them.
    static const std::string& processOwnerToken();

    // Recovery import: plan a restore source against the vault, then apply a reviewed plan.
    class RecoveryImportError : public TessarilLocalizedError {
    public:
        enum class Case { unresolvedConflicts, occupiedPath, incompatibleRelationship, changedDuringReview };
        explicit RecoveryImportError(Case errorCase, std::string text = {}, std::int64_t count = 0)
            : case_(errorCase), text_(std::move(text)), count_(count) {}
        Case errorCase() const { return case_; }
        const std::string& text() const { return text_; }
        std::int64_t count() const { return count_; }
        std::string localizedDescription() const override;

    private:
        Case case_;
        std::string text_;
        std::int64_t count_;
    };
    // The URL of a managed path whose every existing prefix is a real folder (and the last part no link);
    // invalidManagedPath or RecoveryImportError occupiedPath.
    std::filesystem::path checkedSourceFileURL(const std::string& managedPath) const;
    BackupRestorePreflight::Plan planRecoveryImport(const std::vector<BackupManifestEntry>& files,
                                                    const std::map<std::string, std::string>& itemSignatures);
    // Writes the new and missing files of the renewed plan through the file-operations journal and merges
    // the restored database (attached as "recovery") in one transaction; rolls the files back on failure.
    std::int64_t applyRecoveryImport(const std::vector<BackupManifestEntry>& files,
                                     const std::map<std::string, std::string>& itemSignatures,
                                     const std::set<std::string>& reviewedItemIDs,
                                     const std::filesystem::path& recoveryDatabase,
                                     const std::map<std::string, std::filesystem::path>& restoredFiles);

    // MARK: Share packages — packages, access codes, access log, pictures, shared files, manifests, reviews

    // Reads sweep expired rows first, writing only when a row is due (a served piece costs one read).
    std::vector<SharePackageSummary> fetchSharePackages();
    std::optional<SharePackageSummary> fetchSharePackage(const std::string& packageID);
    std::optional<SharePackageSummary> fetchSharePackageByToken(const std::string& publicToken);
    ShareCreationResult createSharePackage(const std::string& name, const std::vector<std::string>& selectedPaths,
                                           const std::optional<std::string>& accessCode,
                                           const std::set<std::string>& excludedAutomaticPaths,
                                           std::int64_t lifetimeSeconds);
    SharePackageSummary renameSharePackage(const std::string& packageID, const std::string& name);
    SharePackageSummary setSharePassword(const std::string& packageID, bool required);
    SharePackageSummary stopSharePackage(const std::string& packageID);
    SharePackageSummary resumeSharePackage(const std::string& packageID);
    ShareCreationResult resetShareCredentials(const std::string& packageID, std::int64_t lifetimeSeconds);
    void deleteSharePackage(const std::string& packageID);
    SharePackageSummary decodeSharePackageRow(const sqlite::Row& row) const;

    SharePINAttemptResult verifySharePIN(const std::string& publicToken, const std::string& attempt,
                                         const std::string& remoteAddress);
    void recordShareAccessEvent(const std::string& packageID, const std::string& remoteAddress,
                                const std::string& eventType, std::optional<std::int64_t> durationMilliseconds,
                                std::optional<std::int64_t> bytesSent);
    static void insertShareAccessEvent(sqlite::Connection& connection, const std::string& eventID,
                                       std::int64_t occurredAt, const std::string& remoteAddress,
                                       const std::string& eventType, std::optional<std::int64_t> durationMilliseconds,
                                       std::optional<std::int64_t> bytesSent, const std::string& shareID);
    std::vector<SharePackageAccessEvent> fetchShareAccessEvents(const std::string& packageID);

    std::optional<std::filesystem::path> shareThumbnailURL(const std::string& packageID, std::int64_t manifestVersion,
                                                           const std::string& itemID) const;
    std::optional<std::filesystem::path> shareCoverURL(const std::string& packageID, std::int64_t manifestVersion) const;
    void pruneShareThumbnails(const std::string& packageID, std::int64_t keptVersion);

    std::filesystem::path shareSourceURL(const std::string& managedPath);
    ShareFileHandle openShareFile(const SharePackageNode& node);
    std::vector<SharePackageNode> buildShareNodes(const std::vector<std::string>& selectedPaths,
                                                  const std::set<std::string>& excludedAutomaticPaths);
    std::vector<SharePackageNode> shareNodeForPath(const std::vector<std::string>& normalizedPaths,
                                                   const std::map<std::string, std::string>& itemIDs);
    void collectShareNodes(std::vector<SharePackageNode>& roots, const std::vector<SharePackageNode>& notes,
                           const std::map<std::string, std::string>& itemIDs);
    SharePackageNode makeShareNode(const std::string& managedPath, const std::map<std::string, std::string>& itemIDs,
                                   int level, std::int64_t& nodeCount, std::int64_t& byteCount);
    // Runs on the store's executor after each block of a file's approved digests is read, with the file's
    // managed path and the bytes read so far (test seam: a test changes the file at that point).
    void setShareDigestProgress(std::function<void(const std::string&, std::int64_t)> progress) {
        shareDigestProgress_ = std::move(progress);
    }

    ShareReviewsResult fetchShareReviews(const SharePackageSummary& package);
    SharePackageSummary approveShareReviews(const std::string& packageID, const std::string& nodeID,
                                            bool autoShareUpdates);
    SharePackageSummary updateShareRoots(const std::string& packageID, const std::vector<std::string>& pathsToAdd,
                                         const std::optional<std::string>& pathToRemove);
    SharePackageSummary updateShareManifest(const std::string& packageID,
                                            const std::function<bool(std::vector<SharePackageNode>&)>& transform);

private:
    // Stored properties, in declaration order.
    std::set<std::string> activeBackupRuns_;
    std::unique_ptr<FileTreeWalker> diagnosticFileEnumerator_;
    std::vector<ScannedFile> diagnosticScannedFiles_;
    std::function<void(const std::string&, std::int64_t)> shareDigestProgress_;
    DiscoveredByID diagnosticDiscoveredByID_;
    // Reports of the last file scan and of the last folder synchronisation, by path below files/.
    std::map<std::string, UnrecordedFile> unrecordedByScan_;
    std::map<std::string, UnrecordedFile> unrecordedByFolderSync_;
    std::filesystem::path rootURL_;
    std::filesystem::path filesURL_;
    std::filesystem::path metadataURL_;
    std::filesystem::path databaseURL_;
    std::filesystem::path modelsURL_;
    std::filesystem::path trashURL_;
    std::unique_ptr<sqlite::ConnectionPool> database_;
    std::shared_ptr<UsageEventStore> usageEvents_;
    std::optional<platform::TaskHandle<std::map<std::string, DirectorySizeCacheRecord>>> directorySizeRefreshTask_;
    // Private helpers of the files-and-folders operations.
    // The folders below inbox/ met by the file walk, in walk order, inbox/ first. `complete` is false when
    // the walk could not stand for the folder synchronisation's own walk (no inbox folder met, or a folder
    // below it whose path is too long for the path calls).
    struct WalkedFolders {
        std::vector<std::filesystem::path> urls;
        bool complete = false;
    };
    // `beforeFacts` runs once the tree is listed and before any file's facts or marker are read (also when
    // the walk could not start); its error ends the walk.
    std::vector<ScannedFile> walkManagedFiles(bool& started, WalkedFolders* folders = nullptr,
                                              const IdentityMarkerMemo* memo = nullptr,
                                              const std::function<void()>& beforeFacts = {});
    // The markers of the last full reconciliation (loaded from the metadata folder on first use).
    std::unique_ptr<IdentityMarkerMemo> markerMemo_;
    std::int64_t reconcileUnlocked(std::vector<std::string>* directoryPaths = nullptr);
    // The writes of updateTagAssignments and setTagAssigned, in one transaction.
    int assignTags(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
                   const std::set<std::string>& removeTagIDs);
    // The folder synchronisation over folders already walked (inbox/ first, then every folder below it).
    void syncWalkedDirectories(const std::vector<std::filesystem::path>& folders);
    // The reconciliation of the file rows alone, for callers that brought the folder rows in line themselves.
    std::int64_t reconcileFilesUnlocked();
    // Brings the folder rows in line with folders this store just moved on disk (source, target), rewriting
    // only the moved folders' rows and their descendants'. False (nothing written) when the rows did not
    // match the disk before the move: the caller then synchronises every folder.
    bool applyMovedFolders(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved);
    // Statements of the reconciliation's row writers, prepared once per writer connection and kept with it
    // (a writer replaced by a fresh one takes them along). Used only on the actor, inside write transactions.
    static sqlite::Statement& cachedStatement(sqlite::Connection& connection, const char* sql) {
        return connection.keptStatement(sql);
    }
    template <class... Args>
    int runCached(sqlite::Connection& connection, const char* sql, const Args&... args) {
        sqlite::Statement& statement = cachedStatement(connection, sql);
        struct Reset {
            sqlite::Statement& statement;
            ~Reset() { statement.reset(); }
        } reset{statement};
        statement.bindAll(args...);
        statement.run();
        return connection.changes();
    }
    std::map<std::string, double> manualOrderUnlocked(const std::string& folderPath, bool synchronise);
    std::shared_ptr<FileManager> fileManager_;
    std::shared_ptr<MarkdownDocumentParser> markdownParser_;  // set by the note operations' part of the store

    // Held by an operation from its first step that a later failure would undo until its outcome is
    // settled, so that the reads beside it (readAside) wait instead of seeing half-done work.
    UnsettledWorkGate::Window holdReadsUntilSettled() { return UnsettledWorkGate::Window(*unsettledWork_); }
    std::unique_ptr<UnsettledWorkGate> unsettledWork_ = std::make_unique<UnsettledWorkGate>();

    const platform::Clock& clock_;
    // Declared last: destroyed first, so queued operations finish while every member still exists.
    std::unique_ptr<platform::SerialExecutor> executor_;
};

// Vectors as the database stores them: 384 IEEE-754 single-precision floats, little-endian, no header.
inline constexpr std::size_t embeddingDimensions = 384;
sqlite::Blob embeddingBlob(const std::vector<float>& vector);
// The vector of a stored blob; nothing unless the blob is exactly 1,536 bytes.
std::optional<std::vector<float>> embeddingVector(const sqlite::Blob& blob);

// The zero-based page of the first occurrence of any matched term in a body with "[Page N]" markers.
std::optional<int> pageIndexOfFirstMatch(const std::vector<std::string>& matchedTerms, std::string_view body);

// The vault in "$XDG_DATA_HOME/Tessaril" with the default file manager.
std::unique_ptr<VaultStore> makeDefaultVaultStore();

}  // namespace tessaril

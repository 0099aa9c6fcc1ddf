#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "vault/FileManager.hpp"
#include "vault/OrganisationRecords.hpp"
#include "vault/Records.hpp"
#include "vault/StoreErrors.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {

class UsageEventStore;         // the usage-event database (organisation store)
class MarkdownDocumentParser;  // the note parser (document extraction)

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
// writer. File work happens between transactions, never inside one.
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
    FileManager& fileManager() const { return *fileManager_; }
    const platform::Clock& clock() const { return clock_; }

    // Runs `body(VaultStore&)` as one operation of the actor and returns its result. Later parts of the
    // store add their operations as members that go through here.
    template <typename Body>
    auto isolated(Body&& body) -> decltype(body(std::declval<VaultStore&>())) {
        return executor_->run([&]() -> decltype(body(std::declval<VaultStore&>())) { return body(*this); });
    }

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

    std::optional<ProcessingStepClaim> claimNextProcessingStep(const std::string& runnerID, std::int64_t leaseMilliseconds);
    void renewProcessingLease(const std::string& jobID, const std::string& runnerID, std::int64_t leaseMilliseconds);
    void completeProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID);
    void finishProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID, const std::string& code,
                              const std::string& message);
    void deferProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID, std::int64_t nextAttemptAt);
    void deferForMissingModel(const ProcessingStepClaim& claim, const std::string& runnerID, std::int64_t nextAttemptAt);
    void resumeJobsWaitingForModel();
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
    // Returns the number of assignments inserted plus deleted.
    int updateTagAssignments(const std::vector<std::string>& itemIDs, const std::set<std::string>& addTagIDs,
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

    // Brings a guide file into the vault's "inbox" folder and returns the managed path of the new item.
    // The file import of the store provides the body; without one, installing a guide that is not yet in
    // the vault fails with BundledGuideError importFailed.
    using BundledGuideImporter = std::function<std::string(VaultStore&, const std::filesystem::path& source)>;
    static void setBundledGuideImporter(BundledGuideImporter importer);
    // On the first start of a new vault, installs both guides in its interface language, once.
    void installBundledGuidesIfNeeded(const std::filesystem::path& resourcesDirectory);
    // The live item holding the guide: the recorded one, an identical copy already in the vault, or a new
    // import of the shipped file.
    VaultItem installBundledGuide(BundledUserGuide guide, const std::string& languageCode,
                                  const std::filesystem::path& resourcesDirectory);

private:
    // Stored properties, in declaration order.
    std::set<std::string> activeBackupRuns_;
    std::optional<std::filesystem::recursive_directory_iterator> diagnosticFileEnumerator_;
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> diagnosticScannedFiles_;
    std::map<std::string, std::vector<std::filesystem::path>> diagnosticDiscoveredByID_;
    std::filesystem::path rootURL_;
    std::filesystem::path filesURL_;
    std::filesystem::path metadataURL_;
    std::filesystem::path databaseURL_;
    std::filesystem::path modelsURL_;
    std::filesystem::path trashURL_;
    std::unique_ptr<sqlite::ConnectionPool> database_;
    std::shared_ptr<UsageEventStore> usageEvents_;
    std::optional<platform::TaskHandle<std::map<std::string, DirectorySizeCacheRecord>>> directorySizeRefreshTask_;
    std::shared_ptr<FileManager> fileManager_;
    std::shared_ptr<MarkdownDocumentParser> markdownParser_;  // set by the note operations' part of the store

    const platform::Clock& clock_;
    // Declared last: destroyed first, so queued operations finish while every member still exists.
    std::unique_ptr<platform::SerialExecutor> executor_;
};

// The vault in "$XDG_DATA_HOME/Tessaril" with the default file manager.
std::unique_ptr<VaultStore> makeDefaultVaultStore();

}  // namespace tessaril

#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <exception>
#include <stop_token>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "localization/LocalizedMessage.hpp"
#include "app/documents/DetailNavigationError.hpp"
#include "app/documents/DocumentFindCoordinator.hpp"
#include "app/documents/DocumentTabModel.hpp"
#include "app/documents/LightNotificationCenter.hpp"
#include "app/documents/QuickLookPresenter.hpp"
#include "platform/OpenWith.hpp"
#include "app/library/LibraryValues.hpp"
#include "app/shell/ItemListChange.hpp"
#include "app/shell/PageRegistry.hpp"
#include "app/shell/Published.hpp"
#include "app/shell/ShellValues.hpp"
#include "app/shell/VoiceManagerSheet.hpp"
#include "speech/reading/ReadingCueInput.hpp"
#include "app/backup/BackupTaskHandle.hpp"
#include "backup/Diagnostics.hpp"
#include "backup/MasterKeyStore.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "index/vision/VisualModelAvailability.hpp"
#include "backup/RestoreSource.hpp"
#include "app/processing/ProcessingValues.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "models/DownloadCenter.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DelayedCall.hpp"
#include "platform/MemoryPressureSource.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "vault/backup/BackupRecords.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/organisation/OrganisationRecords.hpp"
#include "vault/Records.hpp"
#include "vault/sharing/ShareRecords.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
class VaultStore;
// files: the thumbnail service (thumbnails/ThumbnailService.hpp)
namespace thumbnails {
class ThumbnailService;
enum class GalleryThumbnailKind;
}  // namespace thumbnails
class DocumentTabRequests;
// notes: the model calls of text tidying (app/notes/TextOrganizationRun.hpp)
namespace organization {
class TidyingModel;
}  // namespace organization
class VaultFileMonitor;
class QueryPlanModelRefinerV1;
namespace models {
class ModelScheduler;
class ScheduledSummaryModel;
class ScheduledEmbeddingModel;
class QwenSummaryModelRunner;
}  // namespace models
namespace semantic {
class E5EmbeddingModelRunner;
class SemanticIndexPipeline;
class SemanticLinkWorker;
}  // namespace semantic
namespace extraction {
class NativeDocumentPipeline;
}
namespace sharing {
class SharePackageHTTPServer;
}
namespace vision {
class QwenVisionModelRunner;
}
namespace processing {
class ItemProcessingQueue;
}
namespace summaries {
class SummaryPipeline;
}
namespace backup {
class KeyringBackupMasterKeyStore;
class BackupKeyMemory;
class DeviceOwnerAuthenticator;
class SecurityScopedFolderAccess;
}
class AppShellState;
// The tab strip's requests answered by the shell's documents facet (installed when the shell is made).
std::shared_ptr<DocumentTabRequests> makeShellDocumentTabRequests(AppShellState& shell);
// True when the test runner's "XCTestConfigurationFilePath" or this project's own "TESSARIL_TEST_HOST"
// environment setting is present: no assistant connection is started, no model is installed automatically,
// and the download observer requests no licence documents and runs no availability monitor.
bool isTestHost();
// The language tag summaries are stored under for the current interface language.
std::string contentLanguageTag();

}  // namespace tessaril

// The application's single view model. One instance lives for the whole process: the entry creates it
// without a vault; it opens the vault in the background, creates and wires the services in their fixed
// order, runs the start-up maintenance and holds the published state every view observes.
//
// Threading: the object lives on the Qt main thread; every property is read and written there only. Work
// on the vault store and the services runs on the shared worker pool (`startTask`) and comes back through
// `postToMain` before it writes a property. A published property (`Published<T>`) emits `published(name)`
// after every assignment, also when the value does not change; unpublished properties change silently.
//
// Facets of the object live in files of their own (AppShellState*.cpp); the search facet is a member object
// of its own (see "MARK: search").
namespace tessaril {

class AppShellState final : public QObject, public PublishedNotifier {
    Q_OBJECT
public:
    using Task = platform::TaskHandle<void>;

    // Without a store the shell returns at once with its empty state (and, unless `openDefaultVault` is
    // false, starts opening the default vault in the background); with a store it configures its services
    // before returning.
    explicit AppShellState(std::shared_ptr<VaultStore> store = nullptr, bool openDefaultVault = true,
                           QObject* parent = nullptr);
    ~AppShellState() override;
    AppShellState(const AppShellState&) = delete;
    AppShellState& operator=(const AppShellState&) = delete;

    // MARK: Tasks and the main thread

    // Runs `work` on the shared worker pool; its context carries the stop token. The handle is remembered
    // until the job ends, so that teardown can cancel and wait for every job still running.
    Task startTask(std::function<void(platform::TaskContext&)> work, int priority = 0);
    // Queues `work` on the main thread; dropped when the shell is gone by then. Callable from any thread.
    void postToMain(std::function<void()> work);
    // Cancels every job started through startTask and waits for them (main thread, after the event loop).
    void cancelAndWaitForTasks();
    // How many jobs started through startTask are still running (test seam).
    std::size_t runningTaskCount() const;
    // Registered by facets that own running work: called by shutdownServices before the scheduler stops.
    void addShutdownHook(std::function<void()> hook);

    // MARK: Pages and document tabs
    Published<AppPageID> selectedPage{this, "selectedPage", AppPageID::links};
    Published<DocumentTabSession> documentTabs{this, "documentTabs"};
    Published<bool> isSearchTabOpen{this, "isSearchTabOpen", false};
    Published<bool> isClosingDocumentTab{this, "isClosingDocumentTab", false};
    Published<std::optional<std::string>> loadingDocumentTabID{this, "loadingDocumentTabID"};
    Published<std::map<std::string, DocumentReadingProgress>> readingProgress{this, "readingProgress"};
    std::string documentTabOperationID = freshIdentifier();

    // MARK: Navigation history
    Published<bool> canNavigateBack{this, "canNavigateBack", false};
    Published<bool> canNavigateForward{this, "canNavigateForward", false};
    std::vector<NavigationDestination> navigationHistory{NavigationDestination::forPage(AppPageID::links)};
    int navigationHistoryIndex = 0;
    bool isRestoringNavigation = false;
    std::string navigationRestoreRequestID = freshIdentifier();
    AppPageID pageBeforeSearch = AppPageID::links;
    // Appends a history entry (ignored while a restore runs or when it equals the current entry), drops
    // the entries after the current one, keeps the newest 100 and updates the back/forward flags.
    void recordNavigation(const NavigationDestination& destination);
    void updateNavigationAvailability();
    // The running back/forward step: -1 back, +1 forward, 0 none; and the index it started from.
    int navigationRestoreDirection = 0;
    int navigationRestoreOriginIndex = 0;

    // MARK: Page switching and history steps (app/documents/AppShellStateNavigation.cpp)
    // The id of the newest open of the detail area; a page switch abandons a running open.
    std::string detailOpenRequestID = freshIdentifier();
    // Where the open detail was entered from.
    std::optional<DetailOrigin> detailOrigin;
    // Shows a page: supersedes a running restore and detail open, then switches (ignored while a tab closes).
    void showPage(AppPageID page);
    // The switch itself: clears the active tab, selects the page, records it (Files: its folder entry) and
    // starts the page's refreshes.
    void performPageSwitch(AppPageID page);
    // A click on a sidebar item: a click on Links while the graph shows with nothing open does nothing.
    void selectSidebarPage(AppPageID page);
    // The Links page with its filters cleared (shown unless it is already selected).
    void showLinksPageWithoutFilters();
    void clearLinkFilters() { showLinksPageWithoutFilters(); }
    // The Links page without filters, centred on one item (also when it is the focus item already).
    void focusItemInGraph(const std::string& itemID);
    // One step back or forward through the history (nothing unless the step is available).
    void goBack();
    void goForward();
    // Restores the entry the caller has made current (pages and Files folders).
    void restoreNavigation(const NavigationDestination& destination);
    // Closes the search tab: drops the search page's history entries and leaves the search page.
    void closeSearchTab();
    // The close command (the menu's Close, Ctrl+W without a modal): first the front-most modal of the
    // window through `closeTopmostModal`, else the active document tab, else the search tab when the search
    // page shows.
    void closeActiveTab();
    // Installed by the interface: closes the front-most modal, sheet or panel; true when it closed one.
    std::function<bool()> closeTopmostModal;
    // The open documents as the tab strip sees them; none until the documents facet installs it.
    std::shared_ptr<DocumentTabRequests> documentTabRequests;
    // Raised by any view that wants the global search field expanded and focused.
    Published<int> searchFocusRequestID{this, "searchFocusRequestID", 0};

    // MARK: Find requests and content taps (counters raised by one)
    Published<int> contentAreaTapID{this, "contentAreaTapID", 0};
    Published<int> graphFindRequestID{this, "graphFindRequestID", 0};
    // A request to bring an item into view on the Links page (its canvas or the drawer that keeps it); the
    // page takes it once it is active and the graph layout is ready, then clears the id.
    Published<std::optional<std::string>> graphFocusItemID{this, "graphFocusItemID"};
    // Renewed with every focus request (a fresh UUID), so that a request for the item already shown still counts.
    Published<std::string> graphFocusRequestID{this, "graphFocusRequestID", freshIdentifier()};
    Published<int> trashFindRequestID{this, "trashFindRequestID", 0};
    Published<int> documentFindRequestID{this, "documentFindRequestID", 0};

    // MARK: Window presentation and notifications
    Published<std::optional<WindowPresentation>> activePresentation{this, "activePresentation"};
    // Toasts go to the shell's one LightNotificationCenter (see "MARK: documents").

    // MARK: Vault totals and background progress
    Published<VaultSummary> vaultSummary{this, "vaultSummary"};
    Published<std::optional<SemanticIndexProgress>> semanticIndexProgress{this, "semanticIndexProgress"};
    Published<int> activeProcessingJobCount{this, "activeProcessingJobCount", 0};
    Published<SummaryQueueProgress> summaryQueueProgress{this, "summaryQueueProgress"};
    Published<int> extractedContentFileCount{this, "extractedContentFileCount", 0};
    Published<std::optional<SemanticLinkProgress>> semanticLinkProgress{this, "semanticLinkProgress"};
    Published<std::optional<VisualDescriptionProgress>> visualDescriptionProgress{this, "visualDescriptionProgress"};
    // What the vision runner says of its model; none without a runner (refreshed by the background diagnosis).
    Published<std::optional<vision::VisualModelAvailability>> visualModelAvailability{this, "visualModelAvailability"};
    Published<std::vector<models::DownloadArtifactSnapshot>> dependencyDownloadSnapshots{this,
                                                                                         "dependencyDownloadSnapshots"};

    // MARK: Items, folders and trash
    Published<std::vector<VaultItem>> items{this, "items"};
    Published<std::vector<std::string>> directoryPaths{this, "directoryPaths"};
    Published<DirectorySizeProgress> directorySizeProgress{this, "directorySizeProgress"};
    Published<std::vector<VaultTrashEntry>> trashEntries{this, "trashEntries"};
    // Its observer records a Files history entry (currentDirectoryDidChange).
    Published<std::string> currentDirectory{this, "currentDirectory", "inbox"};
    void currentDirectoryDidChange(const std::string& previous);

    // MARK: Tags, links and relationship graph
    Published<std::vector<VaultTag>> allTags{this, "allTags"};
    Published<std::vector<ItemLink>> allLinks{this, "allLinks"};
    Published<std::map<std::string, GraphPoint>> graphNodePositions{this, "graphNodePositions"};
    Published<std::vector<GraphGroup>> graphGroups{this, "graphGroups"};
    Published<std::map<std::string, GraphItemPlacement>> graphItemPlacements{this, "graphItemPlacements"};
    Published<int> relationshipGraphRefreshRevision{this, "relationshipGraphRefreshRevision", 0};
    std::optional<Task> graphCollectionTask;

    // MARK: Sharing (the facet's operations: MARK: sharing)
    Published<std::vector<SharePackageSummary>> sharePackages{this, "sharePackages"};
    Published<std::optional<std::string>> shareServiceAddress{this, "shareServiceAddress"};
    Published<std::map<std::string, std::vector<ShareFileReview>>> shareFileReviews{this, "shareFileReviews"};
    std::optional<Task> shareReviewRefreshTask;

    // MARK: Detail area and previews
    Published<std::optional<VaultItem>> activeNote{this, "activeNote"};
    Published<std::optional<VaultItem>> activeItem{this, "activeItem"};
    Published<std::optional<std::string>> videoPlayerModeItemID{this, "videoPlayerModeItemID"};
    Published<std::optional<std::filesystem::path>> detailFileURL{this, "detailFileURL"};
    // True while a document tab's rename popover is open (written by the tab strip).
    Published<bool> isDocumentRenamePresented{this, "isDocumentRenamePresented", false};
    Published<bool> isOpeningDetailItem{this, "isOpeningDetailItem", false};
    Published<bool> previewImageReady{this, "previewImageReady", false};
    Published<std::optional<double>> previewImageZoom{this, "previewImageZoom"};
    Published<bool> previewSpreadsheetReady{this, "previewSpreadsheetReady", false};
    Published<bool> previewSpreadsheetShowsOriginal{this, "previewSpreadsheetShowsOriginal", false};
    // What probing the shown file of no known kind found; none before the probe.
    Published<std::optional<UnclassifiedPreviewResult>> detailFallbackPreview{this, "detailFallbackPreview"};
    std::pair<double, double> previewImagePixelSize{0, 0};
    std::pair<double, double> previewImageViewport{0, 0};
    double previewImageDisplayScale = 1.0;
    void resetPreviewState();
    void setVideoPlayerMode(bool enabled, const std::string& itemID);
    // previews: the image preview's geometry (app/documents/AppShellStatePreviews.cpp)
    void updateImagePreviewGeometry(const std::filesystem::path& url, std::pair<double, double> pixelSize,
                                    std::pair<double, double> viewport, double displayScale);
    double effectiveImageZoom() const;
    void markImagePreviewUnavailable(const std::filesystem::path& url);
    // The spreadsheet or word-processing viewer of the detail file has (or no longer has) a layout to show;
    // not ready also switches back from the original. Reports about another file are dropped.
    void setSpreadsheetPreviewReady(const std::filesystem::path& url, bool ready);
    // end of previews

    // MARK: PDF reader
    Published<std::map<std::string, PDFReaderSidebarState>> pdfReaderSidebars{this, "pdfReaderSidebars"};
    Published<double> pdfReaderSidebarWidth{this, "pdfReaderSidebarWidth", 220};
    Published<PDFTextMarkupPreferences> pdfTextMarkupPreferences{this, "pdfTextMarkupPreferences"};
    Published<std::set<PDFMarkupTool>> activePDFMarkupTools{this, "activePDFMarkupTools"};
    Published<std::optional<PDFNoteActionRequest>> pdfNoteActionRequest{this, "pdfNoteActionRequest"};
    Published<std::optional<PDFAnnotationClearRequest>> pdfAnnotationClearRequest{this, "pdfAnnotationClearRequest"};
    Published<PDFAnnotationInventory> pdfAnnotationInventory{this, "pdfAnnotationInventory"};
    Published<std::optional<PDFMarkupActionRequest>> pdfMarkupActionRequest{this, "pdfMarkupActionRequest"};
    Published<bool> isPDFMarkupSaveErrorPresented{this, "isPDFMarkupSaveErrorPresented", false};
    Published<std::optional<int>> detailPDFPageIndex{this, "detailPDFPageIndex"};
    Published<std::optional<int>> detailPDFPageCount{this, "detailPDFPageCount"};
    // The shown PDF could not be loaded; opening it again loads it afresh instead of keeping the failure.
    Published<bool> detailPDFLoadFailed{this, "detailPDFLoadFailed", false};
    // Raised when the shown file's view is to be built afresh (a PDF that failed to load, opened again).
    Published<int> detailContentRevision{this, "detailContentRevision", 0};
    Published<std::optional<double>> detailPDFScaleFactor{this, "detailPDFScaleFactor"};
    Published<std::optional<int>> detailPDFNavigationTarget{this, "detailPDFNavigationTarget"};
    Published<bool> detailPDFNavigationStartsSpeech{this, "detailPDFNavigationStartsSpeech", false};
    Published<std::string> detailPDFNavigationID{this, "detailPDFNavigationID", freshIdentifier()};
    std::optional<Task> pdfScaleSaveTask;
    std::optional<std::string> pdfScaleSaveItemID;
    std::optional<int> lastPersistedPDFPageIndex;
    // The page saves handed to the worker pool, which may run them out of order: each item's latest request
    // alone is written, so an earlier page never lands over a later one. An item leaves `latest` once its
    // latest page is written: empty, no save is waiting to write.
    struct PDFPageSaves {
        std::mutex mutex;
        std::uint64_t requested = 0;
        std::map<std::string, std::uint64_t> latest;
    };
    std::shared_ptr<PDFPageSaves> pdfPageSaves = std::make_shared<PDFPageSaves>();
    // The debounce of the PDF zoom save.
    std::chrono::milliseconds pdfScaleSaveDelay{350};
    void resetPDFReaderState();
    void updatePDFScaleFactor(const std::string& itemID, double scale);
    void navigateToPDFPage(int pageIndex, bool startsSpeech);
    void togglePDFMarkupTool(PDFMarkupTool tool);
    void togglePDFReaderSidebar();
    void showPDFSidebarNotes(const std::string& itemID);
    void selectPDFSidebarTool(std::optional<PDFMarkupTool> tool, const std::string& itemID);  // none: the pages
    void requestPDFNoteAction(PDFMarkupColor color, bool addsNote, std::optional<std::pair<double, double>> sourceScreenPoint);
    void requestPDFAnnotationClear(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color);
    bool hasPDFAnnotations(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color) const;
    void requestPDFMarkupAction(PDFMarkupTool tool);
    void setPDFMarkupColor(PDFMarkupColor color, PDFMarkupTool tool);
    void setPDFUnderlineStyle(PDFUnderlineStyle style);
    // Clamps to 150...360; ignores changes of at most 0.5; saves "pdf_reader_sidebar_width" when asked.
    void setPDFReaderSidebarWidth(bool persist, double width);
    // The page of the active PDF: published, recorded as reading progress (saved after a short pause) and
    // saved as its reading position unless already saved.
    void commitDetailPDFPageIndex(const std::string& itemID, int pageIndex);
    // The page count of the active PDF once its document is open (a count below 1, or a report for a file
    // that is no longer the active PDF, changes nothing); the current page (0 when none) is recorded as read.
    void setDetailPDFPageCount(const std::string& itemID, int pageCount);
    // The page the user is on: published at once, and saved as above only with `persist`.
    void setDetailPDFPageIndex(const std::string& itemID, int pageIndex, bool persist);
    // A page reported by a handler the reader kept (after it restored a saved position): published, not
    // saved, and only while the item is still the active one.
    void syncDetailPDFPageIndex(const std::string& itemID, int pageIndex);
    // Whether the active item's reader shows its sidebar (false without an active item or an entry for it).
    bool isPDFReaderSidebarVisible() const;
    // Stops reading aloud when it is under way (before a PDF toolbar or sidebar action).
    void stopReadingAloudIfActive();

    // MARK: Notes
    Published<std::string> noteText{this, "noteText"};
    Published<std::optional<std::string>> noteSaveError{this, "noteSaveError"};
    Published<bool> noteHasUnsavedChanges{this, "noteHasUnsavedChanges", false};
    Published<bool> noteIsSaving{this, "noteIsSaving", false};
    Published<bool> isCreatingNote{this, "isCreatingNote", false};

    // MARK: Summaries and models
    Published<ItemSummaryState> summaryState{this, "summaryState"};
    // The summary preview of the open item shows while set (and the cleaned summary is not empty).
    Published<bool> isSummaryPreviewPresented{this, "isSummaryPreviewPresented", false};
    Published<VisualDescriptionState> detailVisualDescription{this, "detailVisualDescription"};
    // Why the open item's version could not be read, while its parse has failed: the content status of the
    // inspector shows it under the extraction row. Loaded by refreshDetailParseFailure.
    struct ParseFailureNote {
        std::string itemID;
        std::int64_t contentVersion = 0;
        std::string message;
        bool operator==(const ParseFailureNote&) const = default;
    };
    Published<std::optional<ParseFailureNote>> detailParseFailure{this, "detailParseFailure"};
    Published<bool> isSummaryModelInstalled{this, "isSummaryModelInstalled", false};
    Published<bool> isEmbeddingModelInstalled{this, "isEmbeddingModelInstalled", false};
    Published<bool> isInstallingEmbeddingModel{this, "isInstallingEmbeddingModel", false};

    // MARK: Sheets and settings
    // Its observer closes the assistant sheets when the overlay closes (closeAssistantSheets).
    Published<bool> isSettingsPresented{this, "isSettingsPresented", false};
    // The voice management overlay over the window (cleared by dismissVoiceManager).
    Published<bool> isVoiceManagerPresented{this, "isVoiceManagerPresented", false};
    // The voice manager the overlay shows (wired at start-up; unset: the overlay cannot be dismissed).
    VoiceManagerSheet* voiceManager = nullptr;
    // Closes the voice manager overlay, or asks the manager to have the user confirm discarding its work.
    // Nothing while it saves.
    void dismissVoiceManager();
    Published<TessarilSettingsSection> settingsSection{this, "settingsSection", TessarilSettingsSection::general};
    double settingsBackdropDismissAllowedAt = 0;
    Published<assistant::AIProfile> assistantConfigurationProfile{this, "assistantConfigurationProfile",
                                                                  assistant::AIProfile::relay};
    Published<bool> isDoubaoConfigurationPresented{this, "isDoubaoConfigurationPresented", false};
    Published<bool> isWorkBuddyConfigurationPresented{this, "isWorkBuddyConfigurationPresented", false};
    Published<std::optional<assistant::AIClient>> assistantConfigurationClient{this, "assistantConfigurationClient"};
    Published<bool> isRelayHelpPresented{this, "isRelayHelpPresented", false};
    Published<bool> isDocumentHelpPresented{this, "isDocumentHelpPresented", false};
    // True while a built-in user guide is being opened (the assistant tools set and clear it).
    Published<bool> isOpeningBundledGuide{this, "isOpeningBundledGuide", false};
    // assistant tools: the relay creation dialog (opened and run by AppShellAssistantTools)
    Published<bool> isRelayCreationPresented{this, "isRelayCreationPresented", false};
    Published<bool> isCreatingRelay{this, "isCreatingRelay", false};
    Published<std::optional<std::string>> relayCreationError{this, "relayCreationError"};
    Published<bool> isSemanticLinkExclusionsPresented{this, "isSemanticLinkExclusionsPresented", false};
    // "start" or "end" while the reading-cue picker is shown.
    Published<std::optional<std::string>> readingCuePickerPhase{this, "readingCuePickerPhase"};
    // Opens the reading-cue picker for the phase, or closes it without one; a reading that plays is paused
    // first.
    void presentReadingCuePicker(std::optional<speech::ReadingCuePhase> phase);
    void presentSettings(TessarilSettingsSection section);
    void dismissSettings();
    // A click on the settings backdrop closes the overlay only from half a second after it opened.
    bool settingsBackdropMayDismiss() const;
    void closeAssistantSheets();

    // MARK: Backup
    Published<std::optional<std::string>> backupMasterKeyID{this, "backupMasterKeyID"};
    Published<bool> isBackupRecoveryKeyBackedUp{this, "isBackupRecoveryKeyBackedUp", false};
    Published<bool> isBackupKeyOperationInProgress{this, "isBackupKeyOperationInProgress", false};
    Published<bool> isBackupMasterKeyLocked{this, "isBackupMasterKeyLocked", false};
    Published<std::optional<std::filesystem::path>> backupFolderTargetURL{this, "backupFolderTargetURL"};
    Published<std::optional<BackupTargetRecord>> backupFolderTarget{this, "backupFolderTarget"};
    Published<bool> isBackupTargetOperationInProgress{this, "isBackupTargetOperationInProgress", false};
    Published<BackupMetrics> backupMetrics{this, "backupMetrics"};
    Published<std::optional<BackupTaskProgress>> backupTaskProgress{this, "backupTaskProgress"};
    Published<std::optional<std::string>> backupLastError{this, "backupLastError"};
    // Only the number of issues of the last diagnosis is read here.
    Published<std::optional<int>> backupDiagnosticIssueCount{this, "backupDiagnosticIssueCount"};
    // Whether the master key is held in locked memory (the key itself stays with the backup facet).
    bool holdsBackupKeyInMemory = false;
    static constexpr const char* backupMasterKeyService = "qsz.grxtxpku.zxmtmg.jsnhhq-pwq.qneep-ga-a5";

    // MARK: backup — the backup facet (app/backup/AppShellStateBackup*.cpp)
    // Every operation runs on the main thread and returns at once; keyring, polkit, folder and engine work
    // runs on the pool and publishes back here. Key operations exclude each other through
    // isBackupKeyOperationInProgress, target operations through isBackupTargetOperationInProgress.
    Published<std::optional<std::string>> backupRecoveryKey{this, "backupRecoveryKey"};
    Published<bool> hasExportedBackupRecoveryKey{this, "hasExportedBackupRecoveryKey", false};
    Published<std::optional<std::string>> backupKeyTransitionError{this, "backupKeyTransitionError"};
    Published<std::optional<std::filesystem::path>> backupLastArchivedURL{this, "backupLastArchivedURL"};
    Published<bool> isBackupRunning{this, "isBackupRunning", false};
    Published<bool> isBackupRestorePresented{this, "isBackupRestorePresented", false};
    Published<bool> isBackupTargetRemovalConfirmationPresented{this, "isBackupTargetRemovalConfirmationPresented", false};
    Published<bool> isBackupDiagnosticPickerPresented{this, "isBackupDiagnosticPickerPresented", false};
    Published<bool> isBackupDiagnosing{this, "isBackupDiagnosing", false};
    Published<std::optional<std::string>> backupDiagnosticError{this, "backupDiagnosticError"};
    Published<bool> isBackupRepairing{this, "isBackupRepairing", false};
    Published<backup::BackupDiagnosticMode> backupDiagnosticMode{this, "backupDiagnosticMode", backup::BackupDiagnosticMode::quick};
    Published<backup::BackupDiagnosticProgress> backupDiagnosticProgress{this, "backupDiagnosticProgress"};
    // The last completed check; backupDiagnosticIssueCount follows its number of issues.
    Published<std::optional<backup::BackupDiagnosticReport>> backupDiagnosticReport{this, "backupDiagnosticReport"};
    Published<std::optional<int>> backupDiagnosticRepairedCount{this, "backupDiagnosticRepairedCount"};
    // A check stays visible at least this long (on backupClock).
    std::chrono::milliseconds backupDiagnosticMinimumDuration{std::chrono::seconds(3)};
    Published<bool> backupRepositoryKeyRejected{this, "backupRepositoryKeyRejected", false};
    Published<bool> backupKeyDataInvalid{this, "backupKeyDataInvalid", false};
    // The key in locked memory (held exactly while unlocked), the keyring store, the owner check and the one
    // open folder access. Tests replace the store's service and the authenticator before the first use.
    std::shared_ptr<backup::BackupKeyMemory> backupKeyMemory;
    std::shared_ptr<backup::KeyringBackupMasterKeyStore> backupMasterKeyStore;
    std::shared_ptr<backup::DeviceOwnerAuthenticator> backupOwnerAuthenticator;
    std::shared_ptr<backup::SecurityScopedFolderAccess> backupFolderAccess;
    // The running worker and check. Each start gets the next generation; an ending worker clears the handle
    // only while it is still its own.
    std::shared_ptr<BackupTaskHandle> backupWorkerTask;
    std::shared_ptr<BackupTaskHandle> backupDiagnosticTask;
    std::uint64_t backupWorkerGeneration = 0;
    // The worker's pause between checks, on backupClock (a FakeClock in tests).
    const platform::Clock* backupClock = &platform::systemClock();
    std::chrono::milliseconds backupWorkerInterval{std::chrono::seconds(5)};
    // Workers started so far, workers not yet ended and the most that were ever alive at once.
    int backupWorkersStarted = 0;
    int liveBackupWorkers = 0;
    int maxLiveBackupWorkers = 0;
    // A cancelled worker that has not ended yet: a new start waits for its end, so that two workers never
    // write into one folder.
    std::shared_ptr<BackupTaskHandle> backupRetiringWorker;
    bool isBackupWorkerStartDeferred = false;

    void startBackupWorker();
    void installBackupKey(std::span<const std::uint8_t> key, const std::string& masterKeyID, bool backedUp);
    void refreshBackupKeyState();
    bool needsBackupKeyUnlock() const { return backupMasterKeyID() && !backupKeyMemory; }
    bool hasBackupKeyInMemory() const { return backupKeyMemory != nullptr; }
    bool isCurrentBackupKey(const std::optional<backup::RecoveryKeyMaterial>& material) const;
    void loadBackupKeyState(std::shared_ptr<VaultStore> vaultStore);
    void clearLocalBackupKey();
    void completeBackupSecuritySetup();
    // Checks `material` against the repository of the target on the pool; `done` gets nullptr on success.
    void checkRecoveryKeyAgainstTarget(const backup::RecoveryKeyMaterial& material,
                                       std::function<void(std::exception_ptr)> done);
    // Makes `material` the vault's key: checked against the target's repository, written to the keyring and
    // the key state (the keyring write is undone when the key state cannot be written), then installed.
    void importRecoveryKey(const backup::RecoveryKeyMaterial& material);
    // Moves the backup to a new key: the previous repository is archived (and deleted unless kept), the vault
    // forgets what it backed up to the target and the worker backs everything up again under the new key.
    void rebuildBackupWithNewKey(const backup::RecoveryKeyMaterial& material, bool keepPreviousBackup);
    // Deletes the archived previous repository after a rebuild that does not keep it, on the pool; the error
    // it sets is reported with the new backup under way. std::filesystem::remove_all when empty.
    std::function<void(const std::filesystem::path& archive, std::error_code& error)> removeArchivedBackup;
    // Restore: reads and checks the backup in `folder` with the supplied key (else the held one); plans it
    // against the vault; imports the reviewed new and missing items through the store's recovery gate.
    // Completions run on the main thread with the result or the error.
    void openRestoreSource(const std::filesystem::path& folder, const std::optional<backup::RecoveryKeyMaterial>& key,
                           std::function<void(std::shared_ptr<backup::RestoreSource>, std::exception_ptr)> done);
    void planRestoreSource(std::shared_ptr<backup::RestoreSource> source,
                           std::function<void(std::optional<BackupRestorePreflight::Plan>, std::exception_ptr)> done);
    void importFromRestoreSource(const std::filesystem::path& folder, std::shared_ptr<backup::RestoreSource> source,
                                 const std::optional<backup::RecoveryKeyMaterial>& key,
                                 const std::set<std::string>& reviewedItemIDs,
                                 std::function<void(std::int64_t imported, std::exception_ptr)> done);
    // Cancels the worker and the check and runs `done` once both have ended.
    void stopBackupTasks(std::function<void()> done);
    // A folder chooses or replaces the target; nothing removes it.
    void setBackupFolderTarget(const std::optional<std::filesystem::path>& folder);
    void loadBackupFolderTarget(std::shared_ptr<VaultStore> vaultStore);
    // Checks the repository (quick or full) off the main thread; a repair queues what the report names, backs
    // it up and checks again.
    void startBackupDiagnostics(backup::BackupDiagnosticMode mode, std::optional<int> repairedCount = std::nullopt);
    void repairBackup();
    // Throws unless `root` is still the target's folder (checks, identity) and clear of the vault.
    static void verifyBackupTargetIdentity(const BackupTargetRecord& record, const std::filesystem::path& root,
                                           const std::filesystem::path& vaultRoot);
    // MARK: end of backup

    // MARK: documents — the documents-and-tabs facet (app/documents/AppShellStateDocument*.cpp)
    // Opening documents under superseding request ids, leaving them safely, the tab residency cache,
    // reading positions and progress, the tab session, the document steps of the history, closing tabs,
    // meaning and favourite, and the shell's toasts.

    // Time of the tab bookkeeping (uptime = the clock's steady time) and of the facet's waits.
    const platform::Clock* documentClock = &platform::systemClock();
    double documentUptime() const;
    // Made at the first tab activation (the Linux source unless replaced); trims every tab but the active
    // and playing ones on each event.
    std::function<std::unique_ptr<platform::MemoryPressureSource>()> makeMemoryPressureSource;
    std::unique_ptr<platform::MemoryPressureSource> documentMemoryPressure;
    // The 30-second trim loop while tabs are open.
    std::chrono::milliseconds documentCacheTrimInterval{std::chrono::seconds(30)};
    bool isDocumentCacheTrimLoopRunning() const { return documentCacheTimer_ != nullptr; }  // test seam
    // Trims the loop has run (the loop's pace is visible to diagnostics and tests).
    int documentCacheTrimPasses = 0;

    // The detail area's one find coordinator (views attach to it; the find bar drives it).
    DocumentFindCoordinator& documentFind() { return *documentFind_; }

    // Toasts: built and validated here; invalid ones are logged and dropped.
    LightNotificationCenter& lightNotificationCenter() { return *lightNotificationCenter_; }
    void postLightNotification(LightNotificationKind kind, const std::string& text,
                               std::optional<double> duration = std::nullopt);

    // Opening. `openItem` hands notes to `openNote`; both return at once and publish later.
    void openItem(const VaultItem& item, std::optional<int> pdfPageIndex = std::nullopt,
                  std::optional<std::vector<std::string>> navigationIDs = std::nullopt, bool recordsNavigation = true,
                  std::function<void()> completion = {});
    void openNote(const VaultItem& item, bool recordsNavigation = true, std::function<void()> completion = {});
    void rememberDetailOrigin();
    Published<std::optional<std::string>> pendingNewNoteEditorFocusID{this, "pendingNewNoteEditorFocusID"};
    void clearPendingNewNoteEditorFocus(const std::string& itemID);
    std::optional<std::pair<std::string, DocumentSwitchTiming>> documentSwitchTiming;

    // Leaving the shown document. `done` runs on the main thread with the failure, or none.
    using DocumentCompletion = std::function<void(std::exception_ptr)>;
    void prepareToLeaveDocument(DocumentCompletion done);
    // Throws DetailNavigationError when another document is shown, the editor revision moved, the note has
    // unsaved changes or the leave hook refuses.
    void verifyDocumentUnchanged(const std::optional<std::string>& expectedItemID, int revision) const;
    std::function<bool()> prepareDocumentForNavigation;
    std::function<void()> captureDocumentPosition;
    std::map<std::string, std::function<void()>> markdownPositionCaptures;
    // The open note's editing state: every edit raises the revision. (Also declared, same type, by the library
    // block: keep one at the merge.)
    int editorRevision = 0;
    std::optional<std::string> noteSavedText;
    std::unique_ptr<platform::DelayedCall> autosaveTask;
    std::optional<Task> noteSaveTask;
    std::chrono::milliseconds noteAutosaveDelay{800};
    void editNoteText(const std::string& text);
    void scheduleNoteAutosave();
    // Reconciles an AI Relay document with its saved text (installed by the relay; none: nothing to do).
    std::function<void(const std::string& itemID, int revision, const std::string& text, std::function<void()> done)>
        reconcileRelayNote;

    // The detail state an open publishes (the inspector batch fills tags, links, summary and importance).
    Published<std::string> meaningDraft{this, "meaningDraft"};
    Published<bool> meaningHasUnsavedChanges{this, "meaningHasUnsavedChanges", false};
    Published<bool> isMeaningEditorPresented{this, "isMeaningEditorPresented", false};
    Published<bool> isSavingMeaning{this, "isSavingMeaning", false};
    Published<std::vector<VaultTag>> detailTags{this, "detailTags"};
    Published<std::vector<CustomLinkDetail>> detailCustomLinks{this, "detailCustomLinks"};
    Published<std::vector<CustomLinkDetail>> detailSemanticLinks{this, "detailSemanticLinks"};
    Published<std::vector<std::string>> detailNavigationIDs{this, "detailNavigationIDs"};
    Published<std::optional<int>> detailImportance{this, "detailImportance"};
    Published<std::optional<std::string>> pendingInspectorItemID{this, "pendingInspectorItemID"};
    std::optional<std::string> pendingInspectorRequestID;
    Published<std::vector<DetailHistoryEntry>> detailBackStack{this, "detailBackStack"};
    // Reads the shown item's tags, links, summary, visual description and importance and publishes them when
    // the open that asked is still current; `done` runs on the main thread afterwards, published or not.
    void loadInspectorData(const VaultItem& item, const std::string& requestID,
                           std::optional<DocumentSwitchTiming> timing = std::nullopt, std::function<void()> done = {});

    // Tabs and residency.
    Published<std::set<std::string>> residentDocumentIDs{this, "residentDocumentIDs"};
    std::map<std::string, VaultItem> documentTabItems;
    std::map<std::string, DocumentReadingPosition> documentPositions;
    std::map<std::string, std::shared_ptr<DocumentTabResources>> documentResources;
    DocumentTabCache documentCache;
    // Items whose media plays (installed by media playback; none: nothing plays); they are never evicted.
    std::function<std::set<std::string>()> playingMediaItemIDs;
    // Releases an item's registered media players (installed by media playback).
    std::function<void(const std::string& itemID)> releaseMediaPlayers;
    // Probes a file of no known kind for what its preview can show (installed by the previews; blocking, run
    // off the main thread; none: no probe, the preview decides alone).
    std::function<UnclassifiedPreviewResult(const std::filesystem::path& url)> previewUnclassifiedFile;
    void activateDocumentTab(const VaultItem& item, const std::filesystem::path& url);
    std::shared_ptr<DocumentTabResources> documentTabResources(const std::string& itemID, const std::filesystem::path& url);
    void refreshDocumentCacheCost(const std::string& itemID);
    // The text a resident note was opened with; a rendered form kept for other text is dropped.
    void storeResidentMarkdown(const std::string& itemID, std::optional<std::string> markdown);
    // Keeps a resident note's Markdown with the document its editor rendered for it (a view object, held
    // type-erased; `renderedLength` in UTF-16 units counts towards the tab's cost). Nothing for a tab that is
    // not resident or has no resources.
    void storeRenderedMarkdown(const std::string& itemID, const std::string& markdown, std::shared_ptr<void> rendered,
                               std::int64_t renderedLength);
    void trimDocumentCache(bool force);
    // Stops and lets go of what an item's tab keeps alive (its resources and media players).
    void releaseDocumentResources(const std::string& itemID);
    // The ids the document cache holds now.
    std::set<std::string> cachedDocumentIDs() const;
    void captureActiveDocumentPosition();
    void captureResidentDetailSnapshot();
    // Nothing is waited for from the inspector's reads any more: they came, or their document was left.
    void clearPendingInspectorData();
    DocumentReadingPosition documentReadingPosition(const std::string& itemID) const;
    std::optional<int> savedReadingPage(const std::string& itemID, int pageCount) const;
    void updateReadingProgress(const std::string& itemID, int pageIndex, int pageCount);
    std::chrono::milliseconds readingProgressSaveDelay{200};
    void flushReadingProgress(std::function<void()> done = {});
    void recordDocumentUsage(const std::string& itemID, std::function<void()> done = {});
    void recordActiveDocumentUsage();
    // Selecting, moving and closing tabs.
    // The items of the open tabs in strip order: the live record when there is one, else the one kept.
    std::vector<VaultItem> openDocumentTabItems() const;
    void selectDocumentTab(const std::string& itemID);
    void moveDocumentTab(const std::string& itemID, const std::string& targetID, bool after);
    // A close request: only tabs that are open count. When one of them is the document reading aloud reads
    // and the reader is active, the request is held in the pending values below until the user confirms or
    // cancels it (the root view asks); otherwise the tabs close at once.
    void closeDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab = false,
                           const std::optional<std::string>& activate = std::nullopt);
    // Closes the held request (reading of a closing tab stops on the way); nothing without one.
    void confirmPendingTabClose();
    // Drops the held request; nothing is closed.
    void cancelPendingTabClose();
    // The close itself, without the reading check.
    void performCloseDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab,
                                  const std::optional<std::string>& activate);
    // Whether the tab's document (its resident URL, else the shown document's file when the tab shows it, or
    // `currentID` is the tab for the second form) is the file reading aloud reads, active or not.
    bool isReadingSourceTab(const std::string& itemID) const;
    bool isClosingTabReadingSource(const std::string& itemID, const std::optional<std::string>& currentID) const;
    // The close command's enabled state: no close running or waiting, and a tab (or the shown search tab).
    bool canCloseActiveTab() const;
    // The held close request while it waits for the close-while-reading confirmation.
    Published<std::optional<std::string>> pendingSpeechTabCloseID{this, "pendingSpeechTabCloseID"};
    std::vector<std::string> pendingDocumentTabCloseIDs;
    bool pendingCloseSearchTab = false;
    std::optional<std::string> pendingPreferredDocumentTabID;
    // The AI Relay documents an assistant operation is working on (published by the assistant facet); while
    // the open note is one of them, the window takes no input.
    Published<std::set<std::string>> relayBusyIDs{this, "relayBusyIDs"};
    void discardDocumentTabState(const std::string& itemID);
    void discardDocumentTabStates(const std::set<std::string>& itemIDs);
    // Leaves the detail area; reading aloud goes on unless `keepsSpeech` is false (the trash of the shown
    // document ends its reading).
    void closeItemDetail(bool keepsSpeech = true);
    // Renames an open tab's document (the shown one through renameCurrentDocument); a changed open note is
    // saved first. `done` gets the failure, or none.
    void renameDocumentTab(const std::string& itemID, const std::string& newName, DocumentCompletion done);
    void renameCurrentDocument(const std::string& newName, DocumentCompletion done);

    // The tab session kept in the vault.
    SavedDocumentTabSession makeSavedDocumentTabSession() const;
    void scheduleDocumentSessionSave();
    bool isStartupLoadingVisible() const;
    void saveDocumentTabSession(DocumentCompletion done);
    void restoreDocumentSession();
    int documentSessionRevision = 0;
    bool didRestoreDocumentSession = false;
    bool isReadingDocumentSession = false;
    std::optional<std::string> startupDocumentRequestID;

    // Document steps of the history.
    void replaceCurrentDetailNavigation(const std::string& itemID);
    void rewindNavigation(const NavigationDestination& destination);
    void focusNavigationHistory(const NavigationDestination& destination);
    void forgetItemsNavigation(const std::set<std::string>& itemIDs);
    using NavigationFallback = std::optional<std::pair<std::vector<NavigationDestination>, int>>;
    void navigationFallbackAfterClose(std::set<std::string> closingIDs, bool includingSearchTab,
                                      std::function<void(NavigationFallback)> done);
    void trimDetailBackStack(const std::string& itemID);

    // Linked files, the detail back stack, the origin page and the adjacent items (AppShellStateDetailNavigation).
    void openLinkedFile(const ItemLink& link);
    void navigateBackFromDetail();
    void returnToOriginPage(const DetailOrigin& origin);
    std::optional<VaultItem> adjacentItem(int offset) const;
    void openAdjacentItem(int offset);
    // Moving the shown document to the trash, then showing the newest earlier document that still exists.
    Published<bool> isMovingDetailToTrash{this, "isMovingDetailToTrash", false};
    void moveDetailItemToTrash();
    void leaveDetailAfterTrash(std::function<void()> done);
    // The library's move to the recoverable trash (wired when the library facet is installed; without it the
    // trash action does nothing): managed paths -> the ids trashed, or the failure.
    std::function<void(const std::vector<std::string>& managedPaths,
                       std::function<void(std::set<std::string> trashedIDs, std::exception_ptr error)> done)>
        moveManagedPathsToTrash;

    // A new empty Markdown note in the folder (the month folder of today with `forLinks`), opened at once with
    // the focus in its editor; the document left behind becomes one step back.
    void createMarkdownNote(const std::string& folder, bool forLinks = false);
    // A new subfolder; the folder list is read again. `done` gets the failure (also shown as an alert).
    void createFolder(const std::string& name, const std::string& parent, DocumentCompletion done);

    // Meaning and favourite of the shown item.
    static constexpr std::size_t meaningCharacterLimit = 256;
    void presentMeaningEditor();
    // The draft changed (the editor's binding): unsaved unless canonically equal to the stored meaning.
    void setMeaningDraft(const std::string& text);
    void discardMeaningDraft();
    // More than 256 characters (grapheme clusters) in the draft.
    bool isMeaningOverLimit() const;
    // `done` gets whether the meaning is saved (true also when nothing changed).
    void saveMeaning(std::function<void(bool saved)> done = {});
    Published<std::set<std::string>> favoritePendingItemIDs{this, "favoritePendingItemIDs"};
    void toggleFavorite(const std::string& itemID);
    // MARK: end of documents

    // MARK: detail views — Quick Look's stand-in (app/documents/AppShellStateQuickLook.cpp)
    // One preview window installed by the interface shows either a page's selection or a Trash entry. The
    // installation also answers the library's visibleQuickLookURLHook and closeQuickLookHook.
    void installQuickLookPresenter(std::shared_ptr<QuickLookPresenter> presenter);
    // The last URL shown (kept after the window closes), whether it is a Trash entry, and the Trash request
    // that may still publish (replaced by every close and every new Trash request).
    std::optional<std::filesystem::path> quickLookURL;
    bool quickLookShowsTrash = false;
    std::string quickLookRequestID = freshIdentifier();
    std::function<void(BrowserArrow)> quickLookArrowHandler;
    // Trash preview answers that came back to the main thread, shown or dropped as stale.
    int trashPreviewAnswers = 0;
    void toggleQuickLook(const std::string& managedPath, bool togglesWhenVisible,
                         std::function<void(BrowserArrow)> arrowHandler = {});
    void showQuickLook(const std::filesystem::path& url, std::function<void(BrowserArrow)> arrowHandler = {});
    bool isQuickLookVisible() const;
    void closeQuickLook();
    void removeQuickLookArrowMonitor();
    // The preview window's arrow keys: true when a handler took the arrow.
    bool handleQuickLookArrow(BrowserArrow arrow);
    void toggleTrashQuickLook(const std::string& entryID, bool togglesWhenVisible,
                              std::function<void(BrowserArrow)> arrowHandler = {});
    void loadTrashQuickLook(std::shared_ptr<VaultStore> vault, const std::string& entryID, const std::string& requestID,
                            std::function<void(BrowserArrow)> arrowHandler);
    void showTrashPreviewPanel(const std::filesystem::path& url, std::function<void(BrowserArrow)> arrowHandler);

    // MARK: detail views — Open With (app/documents/AppShellStateOpenWith.cpp)
    // Applications are named by their .desktop file (GIO's registry: platform/OpenWith.hpp). Launches run on
    // the worker pool; a launch GIO refuses becomes a window error.
    // Every application that can open the detail file, the default first; empty without a detail file.
    std::vector<platform::ApplicationInfo> applicationsForDetailFile() const;
    void openDetailFileWithApplication(const std::filesystem::path& application);
    void openItemInDefaultApplication(const VaultItem& item);
    void openItemWithApplication(const VaultItem& item, const std::filesystem::path& application);
    // Asks `applicationChooser` for an application and opens the item's file with it.
    void chooseApplicationForItem(const VaultItem& item);
    void openFileWithApplication(const std::filesystem::path& file, const std::filesystem::path& application);
    // The modal application chooser the interface installs: (title, prompt) → the chosen .desktop file, nothing
    // when cancelled. Without one the chooser offers nothing.
    std::function<std::optional<std::filesystem::path>(const std::string& title, const std::string& prompt)>
        applicationChooser;
    // Launches that came back from the worker pool, started or refused.
    int openWithAnswers = 0;
    // MARK: end of detail views

    // MARK: Inspector
    Published<bool> isDocumentInspectorVisible{this, "isDocumentInspectorVisible", true};
    Published<std::optional<double>> documentInspectorLiveWidth{this, "documentInspectorLiveWidth"};

    // MARK: Start-up
    Published<bool> startupSessionResolved{this, "startupSessionResolved", false};
    // The documents facet restores the saved tab session after the first item reload and then resolves the
    // start-up session itself.
    bool restoresStartupSession = true;
    // Set when the start-up maintenance has ended (see startupMaintenanceFinished).
    bool maintenanceFinished = false;
    // The steps of the last service configuration, in the order they ran.
    std::vector<std::string> configurationSteps;
    // The number of phone-import commits running; file-system refreshes wait for them.
    int phoneImportCommitDepth = 0;
    bool phoneImportMonitorEventPending = false;

    // MARK: Services (absent until configureServices)
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<models::ModelScheduler> modelScheduler;
    std::shared_ptr<models::ScheduledSummaryModel> textOrganizationModel;
    std::shared_ptr<QueryPlanModelRefinerV1> queryPlanRefiner;
    std::shared_ptr<semantic::SemanticIndexPipeline> semanticPipeline;
    std::shared_ptr<semantic::SemanticLinkWorker> semanticLinkWorker;
    std::shared_ptr<sharing::SharePackageHTTPServer> shareHTTPServer;
    std::shared_ptr<VaultFileMonitor> fileMonitor;
    std::shared_ptr<extraction::NativeDocumentPipeline> documentPipeline;
    std::shared_ptr<processing::ItemProcessingQueue> processingQueue;
    // Reading aloud holds the models while it reads: `holds` true begins the scheduler's speech session `id`
    // and pauses the processing queue's running step and the link worker; false ends it and wakes the queue.
    // The changes reach the scheduler in the order they were made, off the main thread.
    void setReadingAloudHoldsModels(const std::string& id, bool holds);
    std::shared_ptr<platform::SerialExecutor> speechResourceTransitions;
    std::shared_ptr<summaries::SummaryPipeline> summaryPipeline;
    std::shared_ptr<vision::QwenVisionModelRunner> visualRunner;
    std::shared_ptr<models::ScheduledEmbeddingModel> embeddingModel;
    std::shared_ptr<PhoneImportModel::Shell> phoneImportShell;
    std::optional<std::filesystem::path> dragExportRootURL;
    std::optional<Task> vaultOpenTask;
    bool isReopeningLostVault_ = false;
    std::optional<Task> startupMaintenanceTask;
    std::optional<Task> semanticAuditTask;
    std::optional<Task> trashMaintenanceTask;
    std::optional<Task> summaryTask;
    // How long trash maintenance waits between its passes, and how long the quit waits for model work.
    std::chrono::milliseconds trashMaintenanceInterval{std::chrono::hours(24)};
    std::chrono::nanoseconds shutdownIdleTimeout{std::chrono::seconds(30)};

    // MARK: files — item and graph thumbnails (app/notes/AppShellThumbnails.cpp)
    // The thumbnail service made by configureServices (step 18); its hooks for the library facet are
    // installed with it. Every operation does nothing without a store or a service (loadThumbnail still
    // classifies). Main thread; the work runs on the worker pool and completions come back here.
    std::shared_ptr<thumbnails::ThumbnailService> thumbnailService;
    std::set<std::string> graphThumbnailRequests;
    // Who waits for a graph load under way, by item id; each is called once that load has finished.
    std::map<std::string, std::vector<std::function<void()>>> graphThumbnailWaiters;
    void installThumbnailService(std::shared_ptr<thumbnails::ThumbnailService> service);
    void configureThumbnailService(const std::shared_ptr<VaultStore>& store);
    // Makes sure the item's picture exists when it should have one; `done` gets the kind the gallery treats
    // the item as (a generic file that reads as plain text is a document).
    void loadThumbnail(const VaultItem& item, std::function<void(thumbnails::GalleryThumbnailKind)> done = {});
    // One load per item at a time for graph nodes. `done` follows once the item's picture has been written
    // or cannot be made: a request made while a load is under way waits for that load; without a store or a
    // service it follows at once.
    void requestGraphThumbnail(const VaultItem& item, std::function<void()> done = {});
    void ensureThumbnail(const std::string& itemID, std::function<void()> done = {});
    // The picture of the note just opened: the earlier note's work is cancelled first. `thumbnailTask` is
    // that work (none without a thumbnail service).
    void startNoteThumbnailTask(const VaultItem& note, const std::filesystem::path& fileURL);
    // The same for the file just opened: its thumbnail is brought up to date, the earlier work cancelled first.
    void refreshItemThumbnail(const VaultItem& item, const std::filesystem::path& fileURL);
    std::optional<Task> thumbnailTask;
    // The image picker's cells: makes sure the item's thumbnail exists, holding one of the three slots of
    // the picture work limiter; a cell gone meanwhile (`cancelled`) gives its slot back at once. `done`
    // runs on the main thread.
    void prepareImageChoiceThumbnail(const std::string& itemID, std::stop_token cancelled = {},
                                     std::function<void()> done = {});
    // The same for the other item of a linked-file row of the inspector (app/documents/AppShellStateLinkedThumbnails.cpp).
    void ensureLinkedItemThumbnail(const CustomLinkDetail& link, std::function<void()> done = {});
    // Ensures the pictures of the items in order and loads them (and the gallery's framed variants of
    // documents and spreadsheets) into the memory caches. Cancel through the returned source.
    std::shared_ptr<std::stop_source> prewarmGalleryThumbnails(const std::vector<VaultItem>& items,
                                                               std::function<void()> done = {});
    std::shared_ptr<std::stop_source> prewarmThumbnails(const std::vector<VaultItem>& items,
                                                        std::function<void()> done = {}) {
        return prewarmGalleryThumbnails(items, std::move(done));
    }
    // MARK: end of files — thumbnails

    // MARK: notes — the open note's edits, saves, images, moves and tidying (app/notes/AppShellNotes.cpp)
    // After every edit of `noteText`: clears the inline save error, raises `editorRevision`, marks the note
    // unsaved and restarts the autosave (`noteAutosaveDelay` on `documentClock`).
    void noteTextDidChange();
    // Starts a save of the open note when it has unsaved changes and no save runs. A relay failure shows
    // inline in `noteSaveError` (a "conflict" as "manualConflict"); any other shows the alert
    // "无法保存 Markdown". The note stays unsaved after a failure.
    void saveActiveNote();
    // Follows the open note after the store moved or renamed files: the note's record, file URL and the
    // local image destinations of `noteText` (relative to its new place).
    using FileMoves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
    void updateOpenNoteAfterMove(const FileMoves& moves, const std::optional<std::filesystem::path>& previousNoteURL,
                                 int revisionBeforeMove, std::function<void()> done = {});
    // The Markdown destination of an image for the open note (imported into the vault unless it already is a
    // live item); none, after the alert "无法插入图片", when it cannot be inserted. `done` on the main thread.
    void insertNoteImage(const std::filesystem::path& imageURL,
                         std::function<void(std::optional<std::string>)> done);
    void insertNoteImageItem(const std::string& itemID, std::function<void(std::optional<std::string>)> done);
    // The stored visual description of a note image in the interface language; empty when there is none.
    void noteImageDescription(const std::string& destination, const std::optional<std::filesystem::path>& noteURL,
                              std::function<void(std::string)> done);
    // The locale the vault's visual descriptions are asked for in the interface language.
    static std::string noteImageDescriptionLocale(const std::string& languageCode);
    // The stored visual descriptions of picture files in a locale ("en-US", "zh-Hans-CN", "zh-Hant-TW"), keyed
    // by the files as given; files outside the vault or without a description are left out. `done` on the
    // main thread, with nothing when the store could not be read.
    void noteImageDescriptions(std::vector<std::filesystem::path> files, std::string locale,
                               std::function<void(std::optional<std::map<std::string, std::string>>)> done);
    // Writes the open note now when it has unsaved changes; `done` gets the failure or nothing. Callers wait
    // for a save that is running (noteIsSaving) first.
    void saveOpenNote(DocumentCompletion done);
    // The tidying overlay: the editor begins (remembering the selection), then opens with a request and the
    // replacement it applies; the overlay closes through closeMarkdownOrganization.
    Published<std::optional<MarkdownOrganizationRequest>> markdownOrganizationRequest{this, "markdownOrganizationRequest"};
    Published<bool> isMarkdownOrganizationOpening{this, "isMarkdownOrganizationOpening", false};
    std::optional<std::string> markdownOrganizationOpeningSelection;
    std::function<bool(const std::string&)> markdownOrganizationReplacement;
    bool beginMarkdownOrganization(const std::string& selection);
    void openMarkdownOrganization(const MarkdownOrganizationRequest& request,
                                  std::function<bool(const std::string&)> replacement);
    void closeMarkdownOrganization();
    // The two model calls of a tidying run (the paragraph question and the tidying request) over
    // `textOrganizationModel` at user-initiated priority; blocking, for the run's worker. Made on the main
    // thread: it holds the model, and asks the main thread at each tidying request whether reading aloud is on.
    std::shared_ptr<organization::TidyingModel> markdownTidyingModel();
    // Whether reading aloud holds the note (wired by the read-aloud client; unset: never).
    std::function<bool()> isReadingAloudActive;
    // Whether the reader is describing a note's images aloud, which may run while the reader itself is idle
    // (wired by the read-aloud client; unset: never).
    std::function<bool()> isReadingAloudImageDescriptions;
    // The file reading aloud reads (nothing when idle) and whether its audio is playing; wired by the
    // read-aloud client, unset: nothing and false.
    std::function<std::optional<std::string>()> readingAloudSourcePath;
    std::function<bool()> isReadingAloudPlaying;
    // Pauses a reading that plays (wired by the read-aloud client; unset: nothing).
    std::function<void()> pauseReadingAloud;
    // The items whose audio or video is audible now (playing, unmuted, above zero volume); wired by the media
    // players, unset: none.
    std::function<std::set<std::string>()> audibleMediaItemIDs;
    // Whether reading aloud is active and reads this tab's document (its resident URL, else the shown
    // document's file when the tab shows it).
    bool isDocumentTabSpeaking(const std::string& itemID) const;
    // Completion candidates of the search (also the recogniser's contextual phrases): tag names by use, then
    // item names without their extension by last opening, each text once, at most 100.
    std::vector<std::string> searchCompletionTerms() const;
    // The PDF export dialog of one note: set by the editor toolbar, cleared when the dialog closes.
    Published<std::optional<MarkdownPDFExportRequest>> markdownPDFExportRequest{this, "markdownPDFExportRequest"};
    // The editor column's width (written by the note editor).
    Published<std::optional<double>> markdownEditorWidth{this, "markdownEditorWidth"};
    // The file-system refresh's own steps (tabs whose files vanished, the open note's fresh record).
    void closeVanishedDocumentTabs(std::function<void()> done);
    void refreshOpenDocumentRecords(std::function<void()> done);
    // MARK: end of notes

    // MARK: Service configuration and start-up maintenance
    // Creates and wires every service that exists, in the fixed order, and starts the start-up maintenance.
    void configureServices(std::shared_ptr<VaultStore> store);
    void runStartupMaintenance(std::shared_ptr<VaultStore> store, std::shared_ptr<VaultFileMonitor> watcher);
    // Aligns summaries and visual descriptions with the interface language (also after a language change).
    void refreshLocalizedWork();
    // Reads the item list again; `then` runs on the main thread once it is published (or failed to load).
    void reloadItems(bool reconcile, std::function<void()> then = {});
    // Each disk change starts a refresh; refreshes run side by side, so only the latest one publishes (an older
    // one read the disk earlier and would put stale records and note text back).
    void refreshAfterFileSystemChange();
    int fileSystemRefreshGeneration = 0;
    // The open vault's folder (or its database) was deleted or moved away under the running app: its
    // services stop, nothing more is written into the lost database, the vault is opened again at its
    // place (which makes a new one there, as at a first start) and the user is told what happened.
    void reopenLostVault(std::shared_ptr<VaultStore> lost);
    // The list the last file-system refresh published, as the next one compares against it; and the count
    // of assignments to `items`, which tells whether that list is still the published one.
    std::shared_ptr<const ItemListDigest> fileSystemItemsDigest;
    std::uint64_t itemsRevision = 0;
    // How the last assignment to `items` changed the list when it was applied as a change over the list
    // before (none after a whole new list): observers that saw revision `from` take only the new and
    // changed records (at `freshAt` in the new list) and drop the `vanished` ids.
    struct ItemsUpdate {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::vector<std::size_t> freshAt;
        std::vector<std::string> vanished;
    };
    std::shared_ptr<const ItemsUpdate> lastItemsUpdate;
    // Publishes a list read and compared on the worker (main thread), and frees what it leaves off it.
    void publishItemList(PreparedItemList& prepared);
    // Stored reading progress of items whose content version is still the listed one, over what is in memory.
    void mergeStoredReadingProgress(const std::map<std::string, DocumentReadingProgress>& stored);
    void releaseOffMain(PreparedItemList& prepared);
    int openRecordsRefreshGeneration = 0;
    // The organisation reload and the graph layout load belong to the library facet (MARK: library).
    void reloadOrganizationData(bool notifyLayout);
    void loadGraphLayout();
    void refreshShareReviews();
    // Same as startModelServices (MARK: processing).
    void startBackgroundProcessing();
    // Makes sure the processing loop runs and lets waiting work of higher priority preempt vision work;
    // `woken` runs on the main thread once the queue took the wake-up (at once without a running queue).
    void wakeProcessing(std::function<void()> woken = {});
    // The embedding model installation; `showsErrors` for a request by the user (MARK: processing).
    void installEmbeddingModel(bool showsErrors);
    // The daily purge loop (library facet): cancels a running loop first.
    void startTrashMaintenance(std::shared_ptr<VaultStore> store);

    // MARK: Background diagnosis
    // Starts the diagnosis loop (kept in semanticAuditTask) unless it runs already. Every
    // backgroundDiagnosisInterval after the previous pass ended a pass refreshes the progress counters; the
    // first and every odd pass first repair the processing queue, audit one page of the semantic index and
    // one of the visual descriptions, take one step of the files-folder sweep and retry the automatic
    // embedding-model installation. Failures are only logged.
    void startBackgroundDiagnosis();
    std::chrono::milliseconds backgroundDiagnosisInterval{std::chrono::seconds(5)};
    // Where the next semantic-audit and visual-description pages start; nothing: from the beginning.
    std::optional<std::string> diagnosticEmbeddingCursor;
    std::optional<std::string> diagnosticVisualCursor;
    // File entries the running files-folder sweep has examined so far.
    int diagnosticFileEntriesScanned = 0;
    // When installEmbeddingModel last started an installation.
    std::optional<std::chrono::system_clock::time_point> lastAutomaticEmbeddingInstallAttempt;
    // Passes the diagnosis loops of this shell have finished.
    int diagnosisPassesCompleted = 0;

    // MARK: Shutdown
    // Writes the pending reading progress, stops every source of model work (reading aloud no longer pauses
    // or resumes it) and waits (on a worker) up to shutdownIdleTimeout for the scheduler to become idle;
    // `completion` runs on the main thread with whether it did. One-way: nothing restarts.
    void shutdownServices(std::function<void(bool idle)> completion);
    // After the event loop: stops the watcher, the servers, the workers and waits for every job.
    void teardown();

    // MARK: Derived state
    bool showsDocumentTabBar() const;
    bool isPageContentVisible(AppPageID page) const;
    bool canFindInDocument() const;
    bool isVideoPlayerModeActive() const;
    bool hasBackgroundActivity() const;
    std::optional<double> activeDependencyDownloads() const;
    BackupSidebarStatus backupSidebarStatus() const;
    int activeShareReviewCount(std::int64_t nowMilliseconds) const;

    // MARK: library
    // The library facet lives in app/library/ (AppShellFileBrowser.cpp, AppShellGraph.cpp,
    // AppShellMetadataAndLinks.cpp, AppShellTrash.cpp). Every operation is called on the main thread and
    // returns at once; its store work runs on the worker pool and each step that reads or publishes shell state
    // comes back to the main thread. Operations that report to a sheet take a completion that runs on the main
    // thread with the error (none on success). Timers run on `libraryClock`.
    struct LibraryFacet;
    using LibraryCompletion = std::function<void(std::exception_ptr)>;
    const platform::Clock* libraryClock = &platform::systemClock();

    // Steps owned by other facets, wired by the shell when those facets are installed; without them the
    // step does nothing (toasts fall back to the plain toast list).
    std::function<void(LightNotificationKind, const std::string&, std::optional<double>)> postKindedLightNotification;
    // Saves or leaves the shown document before a move or rename touches its file; the shell installs
    // `prepareToLeaveDocument`. A failure passed to the completion vetoes the operation.
    std::function<void(std::function<void(std::exception_ptr)>)> prepareToLeaveDocumentHook;
    // Re-points the open note after a move or rename; the completion runs on the main thread once the note
    // has followed (or was left alone), so the operation goes on only after it.
    std::function<void(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>&,
                       const std::optional<std::filesystem::path>&, int, std::function<void()>)>
        updateOpenNoteAfterMoveHook;
    std::function<void(const std::string&, const std::filesystem::path&)> documentTabResourcesHook;
    std::function<void(const std::set<std::string>&)> discardDocumentTabStatesHook;
    std::function<std::optional<std::filesystem::path>()> visibleQuickLookURLHook;
    std::function<void()> closeQuickLookHook;
    std::function<void(const std::vector<std::string>&)> prepareThumbnailsHook;  // worker thread
    std::function<void(const std::string&)> removeThumbnailHook;                  // worker thread

    // Toast through the kinded poster when wired, else the plain list; invalid parameters are logged only.
    void postLibraryNotification(LightNotificationKind kind, const std::string& text,
                                 std::optional<double> duration = std::nullopt);
    // activeNote when set, else activeItem.
    std::optional<VaultItem> detailItem() const;

    // Import from drops, the pasteboard, the open panel and the Links page.
    // Kept by key, so it is worded in the language of the moment it is shown.
    Published<std::optional<L10n::LocalizedMessage>> importStatus{this, "importStatus"};
    // The import status in the current interface language.
    std::optional<std::string> importStatusText() const {  // test seam
        return importStatus() ? std::optional(importStatus()->text()) : std::nullopt;
    }
    Published<bool> isImporting{this, "isImporting", false};
    Published<std::optional<double>> importReceptionProgress{this, "importReceptionProgress"};
    std::optional<std::string> importReceptionID;
    int pendingImportOperations = 0;
    std::string beginImportReception(int count);
    // The opening steps shared by the panel and the Links page, with their own status key and count.
    std::string openImportOperation(const char* statusKey, int count);
    void updateImportReceptionProgress(std::optional<double> fraction, const std::string& receptionID);
    void importDroppedItems(const std::vector<std::filesystem::path>& urls, const std::string& destination,
                            const std::vector<std::string>& messages, const std::filesystem::path& stagingURL);
    void pasteFromPasteboard();
    void importItemsIntoFolder(std::optional<std::filesystem::path> urlToDelete, std::shared_ptr<VaultStore> store,
                               std::string destination, std::vector<std::filesystem::path> urls, bool skipItemsInFolder,
                               std::string receptionID, std::vector<std::string> messages);
    void importFilesToInbox(std::optional<std::filesystem::path> urlToDelete, std::shared_ptr<VaultStore> store,
                            std::optional<std::string> linkTarget, std::vector<std::filesystem::path> urls,
                            platform::Clock::WallTime date, std::string receptionID,
                            std::function<void(std::vector<std::string>)> completion, std::vector<std::string> messages);
    void finishImport(const std::optional<std::filesystem::path>& urlToDelete);
    void finishImportOperation();
    // File URLs of the clipboard that the vault can import; writes file URLs (uri-list and the GNOME form).
    std::vector<std::filesystem::path> pasteboardFileURLs() const;
    bool writeFileURLs(const std::vector<std::filesystem::path>& urls);
    std::optional<std::filesystem::path> managedFileURL(const std::string& managedPath) const;

    // Folders and their sizes.
    Published<std::map<std::string, DirectorySizeCacheRecord>> directorySizeCache{this, "directorySizeCache"};
    // A file the Files page is asked to select and scroll to; the page clears it once it has shown it.
    Published<std::optional<std::string>> fileBrowserRevealItemID{this, "fileBrowserRevealItemID"};
    void openDirectory(const std::string& path);
    void loadDirectorySizes(std::shared_ptr<VaultStore> store, std::vector<std::string> paths,
                            std::function<void()> done = {});
    void refreshDirectorySize(const std::string& path, std::function<void(std::optional<std::int64_t>)> completion);

    // Phone batches (called by the phone import off the main thread; they wait for the main thread).
    void preparePhoneImport();
    std::vector<std::string> commitPhoneImportBatch(const std::vector<PhoneImportReceivedFile>& files,
                                                    const std::optional<std::string>& targetFolder,
                                                    platform::Clock::WallTime batchTime, const std::string& batchKey);

    // Moves, duplicates, renames and copies.
    Published<bool> isCheckingMove{this, "isCheckingMove", false};
    Published<std::optional<FileMoveRequest>> moveRequest{this, "moveRequest"};
    std::optional<Task> moveCheckTask;
    void requestMove(const std::vector<std::string>& paths);
    void confirmMove(const std::string& destination);
    void moveItemsToFolder(const std::vector<std::string>& paths, const std::string& destination);
    // The picker's dismissal: cancels the check, clears the flag and the request.
    void dismissMoveRequest();
    void copyItemsToPasteboard(const std::vector<std::string>& paths);
    void duplicateEntry(const std::string& path, std::shared_ptr<VaultStore> store);
    void renameItem(const VaultItem& item, const std::string& newName, std::shared_ptr<VaultStore> store);
    void renameDirectory(const std::string& path, const std::string& newName, std::shared_ptr<VaultStore> store);
    // Runs `done` on the main thread once every library job started before it has ended (tests, quit).
    void whenLibraryIdle(std::function<void()> done);  // test seam

    // Relationship graph data, groups, placements and the camera.
    Published<std::optional<GraphPlacementUndo>> graphPlacementUndo{this, "graphPlacementUndo"};
    Published<bool> isGraphDataReady{this, "isGraphDataReady", false};
    Published<bool> isGraphLayoutReady{this, "isGraphLayoutReady", false};
    Published<bool> isGraphOptimizing{this, "isGraphOptimizing", false};
    Published<std::optional<std::string>> selectedLinkedItemID{this, "selectedLinkedItemID"};
    GraphPoint relationshipGraphCamera;
    double relationshipGraphScale = 1.0;
    bool hasLoadedGraphItems = false;
    bool hasLoadedGraphOrganization = false;
    bool hasLoadedGraphPositions = false;
    void updateGraphReadiness();
    void optimizeGraphLayout();
    void applyGraphLayout(const std::map<std::string, GraphPoint>& positions, bool persist,
                          const std::vector<ItemLink>& links);
    void saveGraphNodePositions(const std::map<std::string, GraphPoint>& positions);
    void updateGraphCamera(double x, double y, double scale);
    void createGraphGroup(const std::string& name, const std::vector<std::string>& itemIDs, double x, double y);
    void renameGraphGroup(const std::string& groupID, const std::string& name);
    void moveGraphGroup(const std::string& groupID, double x, double y);
    void moveGraphGroups(const std::map<std::string, GraphPoint>& positions);
    void dissolveGraphGroup(const std::string& groupID);
    void placeGraphItems(const std::vector<std::string>& itemIDs, std::optional<GraphItemPlacement::Location> location,
                         const std::optional<std::string>& groupID);
    void moveGraphItems(const std::vector<std::string>& itemIDs, const std::string& targetItemID);
    void undoGraphPlacement();
    void recordGraphPlacementUndo(const std::vector<std::string>& itemIDs, const std::vector<GraphItemPlacement>& previous);

    // Importance.
    Published<std::map<std::string, double>> linkImportanceScores{this, "linkImportanceScores"};
    void refreshImportance(bool showsNotices, std::function<void()> done = {});
    void loadImportanceBreakdown(const std::string& itemID,
                                 std::function<void(std::optional<ImportanceBreakdown>)> completion);

    // File metadata sheet and the in-app clipboard of a meaning or of tags.
    Published<std::optional<FileMetadataRequest>> fileMetadataRequest{this, "fileMetadataRequest"};
    Published<std::optional<CopiedFileMetadata>> copiedFileMetadata{this, "copiedFileMetadata"};
    Published<bool> isPerformingFileMetadata{this, "isPerformingFileMetadata", false};
    bool hasCopiedMeaning() const;
    bool hasCopiedTags() const;
    std::optional<std::set<std::string>> copiedTagIDs(const std::optional<std::string>& version) const;
    void requestTagAdjustment(const std::vector<std::string>& itemIDs);
    void requestMeaningCopy(const VaultItem& item);
    void requestTagCopy(const VaultItem& item);
    void requestMeaningPaste(const std::vector<std::string>& itemIDs);
    void requestTagPaste(const std::vector<std::string>& itemIDs);
    void dismissFileMetadata();
    void loadFileMetadataTags(const FileMetadataRequest& request,
                              std::function<void(std::vector<VaultTag>, std::exception_ptr)> completion);
    void performFileMetadata(const FileMetadataRequest& request, const std::set<std::string>& adding,
                             const std::set<std::string>& removing, const std::set<std::string>& selected,
                             LibraryCompletion completion);
    void reportFileMetadataFailure(std::exception_ptr error);

    // Detail item, tags, manual links and exclusions.
    Published<std::optional<TagPickerRequest>> tagPickerRequest{this, "tagPickerRequest"};
    Published<bool> isTagManagerPresented{this, "isTagManagerPresented", false};
    Published<bool> isApplyingTags{this, "isApplyingTags", false};
    Published<std::optional<LinkPickerRequest>> linkPickerRequest{this, "linkPickerRequest"};
    Published<bool> isAddingCustomLinks{this, "isAddingCustomLinks", false};
    Published<std::set<RelationshipLinkPair>> temporaryGraphManualLinkPairs{this, "temporaryGraphManualLinkPairs"};
    Published<std::vector<VaultStore::SemanticLinkExclusionDetails>> semanticLinkExclusions{this, "semanticLinkExclusions"};
    Published<bool> hasLoadedSemanticLinkExclusions{this, "hasLoadedSemanticLinkExclusions", false};
    Published<std::optional<std::string>> semanticLinkExclusionsError{this, "semanticLinkExclusionsError"};
    int semanticExclusionLoadRevision = 0;
    void openDetailFileWithDefaultApplication();
    void presentTagPickerForDetailItem();
    void presentLinkPickerForDetailItem();
    void removeTagFromDetailItem(const VaultTag& tag);
    void removeLinkFromDetailItem(const CustomLinkDetail& link);
    void dismissTagPicker();
    void createTag(const std::string& name, LibraryCompletion completion);
    void renameTag(const std::string& tagID, const std::string& name, LibraryCompletion completion);
    void deleteTag(const std::string& tagID, LibraryCompletion completion);
    void loadTagPickerTags(const std::string& itemID,
                           std::function<void(std::vector<VaultTag>, std::vector<VaultTag>, std::exception_ptr)> completion);
    void applyTagPickerSelection(const std::string& itemID, const std::set<std::string>& tagIDs,
                                LibraryCompletion completion);
    void addTag(const std::string& tagID, const std::string& tagName, const std::vector<std::string>& itemIDs,
                std::function<void(bool)> completion = {});
    void closeLinkPicker();
    void manualLinkCount(const std::string& itemID, std::function<void(int, std::exception_ptr)> completion);
    void addManualLinks(const std::string& sourceItemID, const std::vector<std::string>& targetItemIDs,
                        std::function<void(AddManualLinksResult, std::exception_ptr)> completion);
    void createManualLinks(const std::vector<std::string>& itemIDs);
    void createGraphManualLinks(std::shared_ptr<VaultStore> store, const std::string& sourceItemID,
                                const std::vector<std::string>& targetItemIDs,
                                std::function<void(std::vector<std::string>)> completion);
    void removeManualLinks(std::shared_ptr<VaultStore> store, const std::string& itemID,
                           const std::optional<std::vector<std::string>>& otherItemIDs,
                           std::function<void(std::vector<ItemLink>)> completion);
    void addTemporaryGraphManualLinks(const std::string& sourceItemID, const std::vector<std::string>& targetItemIDs);
    void removeTemporaryGraphManualLinks(const std::vector<ItemLink>& links);
    void loadSemanticLinkExclusions(std::function<void()> done = {});
    void excludeSemanticLink(const ItemLink& link, std::function<void()> onExcluded);
    void removeSemanticLinkExclusion(const SemanticLinkExclusion& exclusion, std::function<void(bool)> completion = {});

    // The file manager: reveal (FileManager1 over D-Bus, else xdg-open of the folder) and Open With failures.
    void revealItemInFinder(const VaultItem& item, std::shared_ptr<VaultStore> store);
    void revealInFinder(const std::vector<std::string>& managedPaths);

    // Trash.
    void moveToTrash(const std::vector<std::string>& paths, std::function<void(std::vector<std::string>)> onTrashed,
                     std::function<void(std::set<std::string>, std::exception_ptr)> completion);
    void moveToTrashShowingErrors(const std::vector<std::string>& paths,
                                  std::function<void(std::vector<std::string>)> onTrashed, std::function<void()> done = {});
    void moveToTrash(const std::string& path);
    void restoreTrashEntries(const std::vector<std::string>& entryIDs, std::function<void()> done = {});
    void deleteTrashEntriesPermanently(const std::vector<std::string>& entryIDs, std::function<void()> done = {});
    void reloadTrashEntries(std::shared_ptr<VaultStore> store, std::function<void()> done = {});
    LibraryFacet& libraryFacet() const { return *libraryFacet_; }

    // MARK: processing
    // The processing and model actions live in app/processing/ (AppShellModelDownloads.cpp: downloads, the
    // observer and monitor, repair, source switching, model folders and licences; AppShellProcessing.cpp: the
    // detail summary state, the summary model installation, the detail processing actions, the detail reset
    // and the failure list; AppShellStateDiagnosis.cpp: the model services at start-up, the embedding model
    // installation and the background diagnosis). Operations are called on the main thread and return at
    // once; blocking work (the download centre, the store, the queue) runs on the worker pool and publishes
    // back on the main thread. Loops and waits run on `processingClock`.
    const platform::Clock* processingClock = &platform::systemClock();
    // The download centre the model actions use; none: the process-wide one.
    models::DownloadCenter* downloadCenterOverride = nullptr;
    models::DownloadCenter& downloadCenter() const;
    // The speech service the repair of the speech model shuts down (wired by the read-aloud client; unset:
    // nothing runs). `shutdown` calls its argument once the service has ended; `terminate` ends its process.
    std::function<void()> stopReadingAloud;
    // Stops reading aloud and drops the reader's reusable session (a tab being read closes); unset: the
    // plain stop above.
    std::function<void()> stopAndDiscardReadingAloud;
    std::function<void(std::function<void()> done)> shutdownSpeechService;
    std::function<void()> terminateSpeechService;
    // How long the repair waits for the model scheduler to free a model.
    std::chrono::milliseconds modelMaintenanceTimeout{30000};
    // Selects files in the file manager (FileManager1 over D-Bus, else xdg-open of the folder); replaceable.
    std::function<void(const std::vector<std::filesystem::path>&)> revealFiles;

    Published<bool> isInstallingSummaryModel{this, "isInstallingSummaryModel", false};
    Published<double> summaryModelInstallProgress{this, "summaryModelInstallProgress", 0.0};
    Published<models::SummaryModelInstallStage> summaryModelInstallStage{this, "summaryModelInstallStage",
                                                                          models::SummaryModelInstallStage::downloading};
    Published<std::optional<std::string>> summaryModelInstallError{this, "summaryModelInstallError"};
    Published<double> embeddingModelInstallProgress{this, "embeddingModelInstallProgress", 0.0};
    Published<std::optional<PDFSummaryProgressValue>> pdfSummaryProgress{this, "pdfSummaryProgress"};
    Published<bool> isSubmittingVisualDescription{this, "isSubmittingVisualDescription", false};
    std::optional<Task> dependencyDownloadObserverTask;
    std::optional<Task> dependencyAvailabilityMonitorTask;
    std::optional<Task> summaryObservationTask;

    // Downloads and installation.
    void performModelDownloadAction(const std::string& modelID, ModelDownloadAction action);
    void startOrResumeSpeechModelDownload();
    // The same for the voice input model (Whisper small), which the voice drawer offers while it is missing.
    void startOrResumeRecognitionModelDownload();
    void downloadAndInstallModel(const models::DownloadArtifactDefinition& definition, models::DownloadRequestKind mode,
                                 std::function<void()> preparation, std::function<void(bool)> done = {});
    // The observer of the download centre, bound to the store's models folder, and its 6-second monitor.
    void startDependencyDownloadObserver(std::shared_ptr<VaultStore> store);
    void stopDependencyDownloadObserver();
    std::chrono::milliseconds dependencyAvailabilityInterval{6000};
    // Checks the monitor ran (tests wait on it).
    int dependencyAvailabilityChecks = 0;
    // Repair and source switching.
    void switchModelDownloadSource(const std::string& modelID, models::ModelSourcePreference requested);
    void repairDependency(const std::string& modelID,
                          std::optional<models::ModelSourcePreference> sourcePreference = std::nullopt,
                          std::function<void()> done = {});
    // Model folders and licences.
    void modelFolderExists(const std::string& modelID, std::function<void(bool)> completion);
    void revealModelFolder(const std::string& modelID);
    void showModelLicense(const std::string& modelID);

    // The detail summary state.
    std::string summaryStatusText() const;
    void refreshSummaryState(const std::string& itemID, std::function<void()> done = {});
    void startSummaryObservation(const std::string& itemID);
    void startSummaryTask(const std::string& itemID, std::chrono::milliseconds delay);
    void generateSummary();
    void regenerateSummary();
    // Refreshes of the detail summary that ran (tests wait on it).
    int summaryRefreshCount = 0;
    void installSummaryModel();
    void refreshSummaryModelInstalled();
    // The detail processing actions.
    void requestVisualDescription();
    void retryFileProcessing();
    void cancelFileProcessing();
    // Reads why the item's version failed to parse and publishes it while that item is still the one open.
    void refreshDetailParseFailure(const VaultItem& item);
    // The detail reset, the vault totals and the note's save state.
    void resetDetailState(bool keepsReadingAloud = false);
    void refreshVaultSummary();
    std::string noteSaveStatusText() const;
    // The analytics failure list: stored failures, failed downloads, the last backup error.
    void loadAnalyticsFailures(std::function<void(std::vector<AnalyticsFailure>)> completion);
    // The semantic audit of every item after the embedding model was installed.
    void backfillSemanticIndex(std::function<void()> done = {});
    void startModelServices();
    // The threads of the loops above (observer, monitor, summary observation); stopped at teardown.
    struct ProcessingLoops;
    std::shared_ptr<ProcessingLoops> processingLoops;
    Task startProcessingLoop(std::function<void(std::stop_token)> body);
    // MARK: end of processing

    // MARK: sharing — the sharing facet (app/sharing/AppShellStateSharing*.cpp)
    // Every operation runs on the main thread and returns at once; store calls, file copies and thumbnail
    // exports run on the worker pool and publish through postToMain. Each does nothing while `store` is absent
    // (creation completes with SharePackageError::invalidState instead). The delayed thumbnail prune waits on
    // `shareClock` (a FakeClock in tests).
    Published<std::map<std::string, std::vector<SharePackageAccessEvent>>> shareAccessEvents{this, "shareAccessEvents"};
    Published<std::vector<std::string>> pendingSharePaths{this, "pendingSharePaths"};
    Published<bool> isShareCreationPresented{this, "isShareCreationPresented", false};
    Published<bool> shareOperationInProgress{this, "shareOperationInProgress", false};
    std::set<std::string> shareReviewsLoading;
    const platform::Clock* shareClock = &platform::systemClock();
    using ShareUpdateOperation = std::function<SharePackageSummary(VaultStore&)>;
    using ShareCreationCompletion = std::function<void(std::optional<ShareCreationResult>, std::exception_ptr)>;
    // "http://<address>:49821/share/<token>", or nothing without the package or an address.
    std::optional<std::string> shareLinkURL(const std::string& packageID) const;
    // The fronts of the package changes (each starts performShareUpdate).
    void addShareRoots(const std::string& packageID, const std::vector<std::string>& paths);
    void removeShareRoot(const std::string& packageID, const std::string& managedPath);
    void approveShareReviews(const std::string& packageID, const std::string& nodeID, bool autoShareUpdates);
    void renameSharePackage(const std::string& packageID, const std::string& name);
    void setSharePassword(const std::string& packageID, bool required);
    void stopSharePackage(const std::string& packageID);
    void resumeSharePackage(const std::string& packageID);
    void moveShareNode(const std::string& packageID, const std::optional<std::string>& parentID,
                       const std::string& nodeID, const std::string& targetID, bool after);
    // The common runner: store call, transfers closed, thumbnails carried and exported, list reloaded, file
    // check started, old thumbnail versions pruned a second later.
    void performShareUpdate(const std::string& packageID, std::optional<SharePackageSummary> previous,
                            ShareUpdateOperation operation, bool closesTransfers, bool contentChanged,
                            std::optional<std::string> forcedNodeID);
    void loadShareableFiles(std::function<void()> done = {});
    void createSharePackage(const std::string& name, std::int64_t expirySeconds, std::optional<std::string> code,
                            const std::vector<std::string>& paths, const std::vector<std::string>& excluded,
                            ShareCreationCompletion completion);
    void checkShareFiles(const std::string& packageID);
    void loadShareAccessEvents(const std::string& packageID);
    void resetSharePackage(const std::string& packageID, std::int64_t expirySeconds);
    void deleteSharePackage(const std::string& packageID);
    void refreshShareThumbnails(const std::string& packageID);
    // Makes the cover of the package's current manifest version when none exists; `done` on the main thread.
    void ensureShareCover(const std::string& packageID, std::function<void()> done = {});
    // Blocking (worker threads): writes the thumbnails of the package's file nodes; a full run prunes the
    // other versions afterwards.
    static void exportShareThumbnails(VaultStore& vault, thumbnails::ThumbnailService* service,
                                      const SharePackageSummary& package, bool incremental,
                                      const std::set<std::string>& forcedNodeIDs, std::stop_token stop = {});
    static void carryForwardShareThumbnails(VaultStore& vault, const std::optional<SharePackageSummary>& previous,
                                            const SharePackageSummary& updated);
    void pruneShareThumbnailsLater(const std::string& packageID, const SharePackageSummary& produced);
    // The sharing menu's helpers: the send (no service on Linux: the alert) and the local-network item's
    // effect.
    void sendAirDrop(const std::vector<std::string>& paths);
    void presentLocalShareCreation(const std::vector<std::string>& paths);
    // Tests: the facet's own pending jobs (the refresh chain, updates, checks) have all ended.
    int shareJobsRunning = 0;
    // MARK: end of sharing

    // MARK: search
    // The search facet lives in app/search/ (AppShellStateSearch.hpp/.cpp): the holder below keeps its state
    // (search text, recent searches, results, notices, plan state, item filters) and is the shell's side of
    // search::SearchHost; views read the state through searchFacet(shell).state(), and each of its published
    // properties is announced through `published` under its own name. It reaches the services above (store,
    // semanticPipeline, queryPlanRefiner, modelScheduler, embeddingModel, textOrganizationModel), publishes
    // through postToMain, and registers the cancellation of its running search with addShutdownHook.
    struct SearchFacetHolder;
    SearchFacetHolder& searchFacetHolder() const { return *searchFacet_; }
    // Which tags each item carries (item id -> tag ids), read by the item filters.
    Published<std::map<std::string, std::set<std::string>>> itemTagIDs{this, "itemTagIDs"};
    void submitSearch(const std::string& text, bool isVoiceInput = false,
                      const std::vector<std::string>& asrAlternatives = {}, bool primaryTranscriptConfirmed = false,
                      bool transcriptChangedAfterSubmission = false);
    void setGlobalSearchText(const std::string& text);
    void globalSearchTextDidChange();
    bool isSearchTextStale();
    static bool searchTextMatchesTranscript(const std::string& text, const std::optional<std::string>& transcript);
    void acceptSearchSuggestion();
    void searchCurrentText();
    bool hasPendingSearchPlan() const;
    void addTrashedSearchItemIDs(const std::vector<std::string>& itemIDs);
    void removeTrashedSearchItemIDs(const std::vector<std::string>& itemIDs);
    std::vector<VaultItem> quickFilteredItems();
    std::vector<VaultItem> tagFilteredItems(const std::vector<VaultItem>& items);
    bool hasActiveItemFilter() const;
    void refreshFilterTags();
    void clearItemFilters();
    void toggleFilterTag(const std::string& tagID);
    std::string activeFilterLabels();
    void showItemDirectory(const VaultItem& item);
    void showFilesTagged(const std::string& tagID, int usageCount);
    bool hasActiveLinkFilter() const;
    std::set<std::string> linkFilteredItemIDs();
    std::vector<ItemLink> linkFilteredLinks();
    std::vector<VaultTag> linkFilterTags();
    void toggleLinkFilterTag(const std::string& tagID);

private:
    static SearchFacetHolder* makeSearchFacet(AppShellState* shell);
    static void destroySearchFacet(SearchFacetHolder* holder);
    // Made while the shell is constructed (it loads the recent searches); destroyed after teardown has
    // cancelled its search, and it waits for the search threads to end.
    std::unique_ptr<SearchFacetHolder, void (*)(SearchFacetHolder*)> searchFacet_{makeSearchFacet(this),
                                                                                  &destroySearchFacet};
    // MARK: library (internals: chains, timers, the stop of every library job)
    static std::shared_ptr<LibraryFacet> makeLibraryFacet(AppShellState* shell);
    // Teardown: every library job still waiting for the main thread ends, the timers stop.
    void stopLibraryFacet();
    std::shared_ptr<LibraryFacet> libraryFacet_{makeLibraryFacet(this)};

public:

signals:
    // After every assignment of a published property, with the property's name.
    void published(const QString& name);
    // The start-up maintenance has ended: after its last step, or early when the phone-import recovery failed.
    void startupMaintenanceFinished();
    // Service configuration has set `store`; the voice library takes that vault.
    void storeConfigured();
    // documents: an open of the detail area ended; `published` is false when it was superseded or failed.
    void detailOpenEnded(const QString& itemID, bool published);
    // documents: the inspector data of the shown item was published.
    void inspectorDataPublished(const QString& itemID);
    // What the tabs' speaker marks read changed: reading aloud started, stopped or paused, or a player became
    // audible or silent.
    void documentTabAudioChanged();

protected:
    void propertyPublished(const char* name) override;

private:
    // Construction's last step: configure with the given store, or start opening the default vault.
    void initializeServices(std::shared_ptr<VaultStore> store, bool openDefaultVault);
    void startOpeningDefaultVault();
    void publishStartupAlert(const char* titleKey, const std::exception_ptr& error);
    // The key rebuild once the new key is installed: the missing flag, the published reset, the target's
    // queue, the removal of an archive not kept, then the worker.
    void finishBackupKeyRebuild(std::shared_ptr<VaultStore> vaultStore, std::optional<std::filesystem::path> folder,
                                std::optional<std::string> targetID, std::string masterKeyID, bool keepPreviousBackup,
                                std::optional<std::filesystem::path> archived);
    void auditVisualDescriptions(const std::shared_ptr<VaultStore>& store, std::stop_token stop);
    // The summary backlog in the language `tag`: every live item with text is examined once and given the
    // summary it lacks (the localized work at start-up and on a language change; the jobs queued before the
    // summary model is installed wait for it).
    void walkSummaryBacklog(const std::shared_ptr<VaultStore>& store, const std::string& tag, std::stop_token stop);
    struct DiagnosisLoop;
    struct DiagnosisPass;
    void runDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop);
    void scheduleDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop);
    void finishDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop, const DiagnosisPass& pass);
    // Cancels the diagnosis loop and clears semanticAuditTask; a pass still running publishes nothing.
    void stopBackgroundDiagnosis();
    std::shared_ptr<DiagnosisLoop> diagnosisLoop_;
    // The wait before the next diagnosis pass, on processingClock.
    std::optional<Task> diagnosisWait_;
    bool tornDown_ = false;
    bool servicesStopped_ = false;
    // Set by the shutdown: reading-aloud transitions still queued do nothing.
    std::shared_ptr<std::atomic<bool>> speechTransitionsStopped_ = std::make_shared<std::atomic<bool>>(false);
    // The shutdown's steps after the reading progress was written.
    void stopServices(std::function<void(bool idle)> completion);
    bool activeItemIsPDFFile() const;
    bool activeItemHasPDFExtension() const;
    bool isOpenTab(const std::string& itemID) const;
    void saveMarkupPreferences();

    // detail views
    std::shared_ptr<QuickLookPresenter> quickLookPresenter_;
    // documents
    std::unique_ptr<LightNotificationCenter> lightNotificationCenter_ = std::make_unique<LightNotificationCenter>();
    std::unique_ptr<DocumentFindCoordinator> documentFind_ = std::make_unique<DocumentFindCoordinator>();
    std::unique_ptr<platform::DelayedCall> documentCacheTimer_;
    std::map<std::string, std::unique_ptr<platform::DelayedCall>> readingProgressSaveTasks;
    std::optional<Task> documentSessionWriteTask;
    std::shared_ptr<bool> documentAlive_ = std::make_shared<bool>(true);
    void loadItemDetail(const std::string& requestID, const VaultItem& item, std::optional<int> pdfPageIndex,
                        std::optional<std::vector<std::string>> navigationIDs, bool recordsNavigation,
                        std::function<void()> completion);
    // With `ended`, a failure is handed to it instead of the open's own alert, and it also hears of an open
    // that was superseded (false) or published (true).
    void loadNoteDetail(const std::string& requestID, const VaultItem& item, bool recordsNavigation,
                        std::function<void()> completion,
                        std::function<void(bool opened, std::exception_ptr error)> ended = {});
    void startDocumentCacheMaintenance();
    void stopDocumentCacheMaintenance();
    void restoreDetailNavigation(const std::string& requestID, const std::string& itemID);
    void returnToNavigationOrigin();

    struct TaskRegistry;
    std::shared_ptr<TaskRegistry> tasks_;
    std::vector<std::function<void()>> shutdownHooks_;
};

}  // namespace tessaril

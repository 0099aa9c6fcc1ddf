/*
 * Wires the shell's observers and cross-facet hooks, keeps account of its worker jobs, maintains
 * the back/forward history and answers questions derived from published state. Jobs enter through
 * startTask, run on the shared pool and return through postToMain; cancelAndWaitForTasks drains
 * the registry that jobs leave as they end. Assigning a property observed in the constructor has
 * side effects: it can save the tab session, add a history entry or close sheets. The derived
 * queries store nothing and compute their answer on each call.
 */
#include "app/shell/AppShellState.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <ctime>

#include "app/documents/MediaAudioSettings.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "localization/L10n.hpp"

namespace tessaril {

// The jobs started through startTask that have not ended yet.
struct AppShellState::TaskRegistry {
    // Guards both fields below; workers take it too, when a job ends.
    std::mutex mutex;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, Task> running;
};

namespace {

// Monotonic, so setting the wall clock cannot shorten or stretch a wait measured with it.
double systemUptimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The text is fixed in the language current at the call; a later language change does not reword
// it.
std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

// The search and library facets are built from `this` before tasks_, which is declared last in the
// class, so their factories must not call startTask.
AppShellState::AppShellState(std::shared_ptr<VaultStore> vaultStore, bool openDefaultVault, QObject* parent)
    : QObject(parent), tasks_(std::make_shared<TaskRegistry>()) {
    // Initial values that are not the empty value of their type; no observer runs for them.
    detailVisualDescription.modifyWithoutPublishing([](VisualDescriptionState& state) {
        state.message = localized("暂无视觉描述");
        state.phase = VisualDescriptionPhase::idle;
    });

    currentDirectory.setDidSet([this](const std::string& previous) { currentDirectoryDidChange(previous); });
    documentTabRequests = makeShellDocumentTabRequests(*this);
    // Runs on opening as well, but closeAssistantSheets returns while the settings show, so only
    // closing has an effect.
    isSettingsPresented.setDidSet([this](const bool&) { closeAssistantSheets(); });
    // The page, the tabs and the search tab are the saved session: each of their assignments saves it.
    selectedPage.setDidSet([this](const AppPageID& previous) {
        // Tests both sides, so assigning search over search does not count as leaving the page.
        if (previous == AppPageID::search && selectedPage() != AppPageID::search) searchFacet(*this).searchPageWasLeft();
        scheduleDocumentSessionSave();
    });
    documentTabs.setDidSet([this](const DocumentTabSession&) { scheduleDocumentSessionSave(); });
    isSearchTabOpen.setDidSet([this](const bool&) { scheduleDocumentSessionSave(); });
    items.setDidSet([this](const std::vector<VaultItem>&) { ++itemsRevision; });

    // The documents and library facets reach each other through these steps.
    moveManagedPathsToTrash = [this](const std::vector<std::string>& managedPaths,
                                     std::function<void(std::set<std::string>, std::exception_ptr)> done) {
        // The empty argument is onTrashed: this route reports through `done` alone.
        moveToTrash(managedPaths, {}, std::move(done));
    };
    documentTabResourcesHook = [this](const std::string& itemID, const std::filesystem::path& url) {
        documentTabResources(itemID, url);
    };
    discardDocumentTabStatesHook = [this](const std::set<std::string>& itemIDs) { discardDocumentTabStates(itemIDs); };
    prepareToLeaveDocumentHook = [this](DocumentCompletion done) { prepareToLeaveDocument(std::move(done)); };
    // notes: the open note follows the library's moves and renames.
    updateOpenNoteAfterMoveHook = [this](const FileMoves& moves, const std::optional<std::filesystem::path>& previous,
                                         int revision, std::function<void()> done) {
        updateOpenNoteAfterMove(moves, previous, revision, std::move(done));
    };

    // Comes last because it may assign properties and call facets, which need the observers and
    // hooks above in place.
    initializeServices(std::move(vaultStore), openDefaultVault);
}

AppShellState::~AppShellState() { teardown(); }

void AppShellState::propertyPublished(const char* name) { emit published(QString::fromLatin1(name)); }

// MARK: Tasks and the main thread

AppShellState::Task AppShellState::startTask(std::function<void(platform::TaskContext&)> work, int priority) {
    auto registry = tasks_;
    auto id = std::make_shared<std::uint64_t>(0);
    // Held across the submit: a job that ends at once blocks in ~Forget until its handle has been
    // added. Without this the erase could come first and leave a dead entry behind.
    std::unique_lock lock(registry->mutex);
    *id = registry->nextID++;
    Task handle = platform::WorkerPool::shared().submit(
        priority, [registry, id, work = std::move(work)](platform::TaskContext& context) {
            // Erases the entry from a destructor, so it goes also when `work` throws. It shares
            // ownership of the registry, which may therefore outlive the shell.
            struct Forget {
                std::shared_ptr<TaskRegistry> registry;
                std::shared_ptr<std::uint64_t> id;
                ~Forget() {
                    std::lock_guard guard(registry->mutex);
                    registry->running.erase(*id);
                }
            } forget{registry, id};
            work(context);
        });
    // A job that ran cannot be finished yet, as its Forget still waits for the mutex. A handle
    // already finished here has no Forget left to remove it, so it is not added.
    if (!handle.isFinished()) registry->running.emplace(*id, handle);
    return handle;
}

// Includes jobs still queued in the pool, since startTask adds the handle on submission.
std::size_t AppShellState::runningTaskCount() const {
    std::lock_guard guard(tasks_->mutex);
    return tasks_->running.size();
}

// Queued even when called on the main thread, so `work` never runs inside the caller.
void AppShellState::postToMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void AppShellState::cancelAndWaitForTasks() {
    std::vector<Task> running;
    {
        // Only the copying happens under the lock. Waiting with it held would deadlock, because
        // each job needs the mutex in ~Forget before it can end. Jobs started after this copy are
        // not covered.
        std::lock_guard guard(tasks_->mutex);
        for (auto& [id, task] : tasks_->running) running.push_back(task);
    }
    // All are cancelled before the first wait, so they wind down side by side and not one after
    // another.
    for (auto& task : running) task.cancel();
    for (auto& task : running) task.wait();
}

void AppShellState::addShutdownHook(std::function<void()> hook) { shutdownHooks_.push_back(std::move(hook)); }

// MARK: Navigation

void AppShellState::recordNavigation(const NavigationDestination& destination) {
    if (isRestoringNavigation) return;
    // Protects the indexing below. It also means an empty history stays empty: the first entry has
    // to come from elsewhere, as the Links entry in the member's initializer does.
    if (navigationHistoryIndex < 0 || navigationHistoryIndex >= static_cast<int>(navigationHistory.size())) return;
    if (navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)] == destination) return;
    // A new destination ends the forward branch: with four entries and index 1, entries 2 and 3 go
    // and the new one becomes entry 2.
    if (navigationHistoryIndex + 1 < static_cast<int>(navigationHistory.size()))
        navigationHistory.erase(navigationHistory.begin() + navigationHistoryIndex + 1, navigationHistory.end());
    navigationHistory.push_back(destination);
    constexpr std::size_t limit = 100;
    // Drops from the oldest end: the 101st entry pushes out the first, and the index below becomes
    // 99.
    if (navigationHistory.size() > limit)
        navigationHistory.erase(navigationHistory.begin(),
                                navigationHistory.begin() + static_cast<long>(navigationHistory.size() - limit));
    navigationHistoryIndex = static_cast<int>(navigationHistory.size()) - 1;
    updateNavigationAvailability();
}

// Computed on call only: after a change to the index, the history or one of the three blocking
// flags, the buttons keep their old state until this runs again.
void AppShellState::updateNavigationAvailability() {
    if (isRestoringNavigation || isOpeningDetailItem() || isClosingDocumentTab()) {
        canNavigateBack = false;
        canNavigateForward = false;
        return;
    }
    // With three entries and index 0, back is off and forward is on (0 + 1 < 3).
    canNavigateBack = navigationHistoryIndex > 0;
    canNavigateForward = navigationHistoryIndex + 1 < static_cast<int>(navigationHistory.size());
}

void AppShellState::currentDirectoryDidChange(const std::string& previous) {
    // Assigning the same folder again must not count as a step.
    if (currentDirectory() == previous) return;
    if (selectedPage() != AppPageID::files) return;
    if (activeItem() || activeNote()) return;
    if (navigationHistoryIndex < 0 || navigationHistoryIndex >= static_cast<int>(navigationHistory.size())) return;
    // Only moves from folder to folder are recorded here. When the current entry is another page,
    // the switch to Files records the folder itself.
    if (navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)].kind != NavigationDestination::Kind::files)
        return;
    recordNavigation(NavigationDestination::forFiles(currentDirectory()));
}

// MARK: Previews

void AppShellState::resetPreviewState() {
    previewImageReady = false;
    previewImageZoom = std::nullopt;
    previewSpreadsheetReady = false;
    previewSpreadsheetShowsOriginal = false;
    // These three are plain members, so no signal announces their reset.
    previewImagePixelSize = {0, 0};
    previewImageViewport = {0, 0};
    previewImageDisplayScale = 1.0;
}

void AppShellState::setVideoPlayerMode(bool enabled, const std::string& itemID) {
    // Applies to switching off too: a late call for an item no longer shown leaves the mode of the
    // current one alone.
    if (!activeItem() || activeItem()->id != itemID) return;
    videoPlayerModeItemID = enabled ? std::optional<std::string>(itemID) : std::nullopt;
}

// MARK: Settings

void AppShellState::presentSettings(TessarilSettingsSection section) {
    // backup: opening the backup section without the key in memory re-checks (unlocks) it.
    if (section == TessarilSettingsSection::backup && !hasBackupKeyInMemory() && backupMasterKeyID())
        refreshBackupKeyState();
    // An assignment publishes even an equal value, so the comparison spares observers a needless
    // update.
    if (settingsSection() != section) settingsSection = section;
    // With the overlay already open only the section changes; the backdrop delay is not restarted.
    if (isSettingsPresented()) return;
    // Set before the overlay is presented, so observers of that assignment already see the new
    // limit. Opened at uptime 100.0, the backdrop reacts from 100.5.
    settingsBackdropDismissAllowedAt = systemUptimeSeconds() + 0.5;
    isSettingsPresented = true;
}

void AppShellState::dismissSettings() {
    readingCuePickerPhase = std::nullopt;
    isSemanticLinkExclusionsPresented = false;
    // Last, and through its observer it also closes the assistant sheets.
    isSettingsPresented = false;
}

void AppShellState::presentReadingCuePicker(std::optional<speech::ReadingCuePhase> phase) {
    if (isReadingAloudPlaying && isReadingAloudPlaying() && pauseReadingAloud) pauseReadingAloud();
    if (!phase) readingCuePickerPhase = std::nullopt;
    else readingCuePickerPhase = std::string(*phase == speech::ReadingCuePhase::start ? "start" : "end");
}

void AppShellState::dismissVoiceManager() {
    if (!voiceManager || voiceManager->saving()) return;
    if (!voiceManager->mayClose()) {
        // The overlay stays open after this call; it closes only on a call that finds mayClose()
        // true.
        voiceManager->setConfirmDiscard(true);
        return;
    }
    voiceManager->stop();
    voiceManager->setPendingRename(false);
    voiceManager->clearError();
    isVoiceManagerPresented = false;
}

bool AppShellState::settingsBackdropMayDismiss() const { return systemUptimeSeconds() >= settingsBackdropDismissAllowedAt; }

void AppShellState::closeAssistantSheets() {
    if (isSettingsPresented()) return;
    isDoubaoConfigurationPresented = false;
    isWorkBuddyConfigurationPresented = false;
    assistantConfigurationClient = std::nullopt;
    isRelayHelpPresented = false;
    isDocumentHelpPresented = false;
}

// MARK: Derived state

bool AppShellState::showsDocumentTabBar() const { return isSearchTabOpen() || !documentTabs().orderedItemIDs.empty(); }

// The page counts as hidden as soon as an open begins, before activeItem or activeNote is set.
bool AppShellState::isPageContentVisible(AppPageID page) const {
    return selectedPage() == page && !activeNote() && !activeItem() && !isOpeningDetailItem();
}

bool AppShellState::canFindInDocument() const {
    if (activeNote()) return true;
    if (!activeItem()) return false;
    std::string extension = activeItem()->fileExtension;
    // The set below holds lower-case names without a dot, so "DOCX" has to become "docx" first.
    // The unsigned char matters: std::tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "pdf") return true;
    static const std::set<std::string> office{"doc", "docx", "xls", "xlsx", "numbers", "pages"};
    return !mediaPreviewKind(extension) && !office.count(extension);
}

// The stored id may belong to an item shown earlier; comparing it with the active item makes such
// a leftover harmless.
bool AppShellState::isVideoPlayerModeActive() const {
    const auto& modeID = videoPlayerModeItemID();
    const auto& item = activeItem();
    return modeID && item && item->id == *modeID && mediaPreviewKind(item->fileExtension) == MediaPreviewKind::video &&
           detailFileURL().has_value();
}

// For the progress values only `running` is read: one with work waiting but none running counts as
// idle, as does an absent one.
bool AppShellState::hasBackgroundActivity() const {
    if (activeProcessingJobCount() >= 1) return true;
    if (summaryQueueProgress().running >= 1) return true;
    if (visualDescriptionProgress() && visualDescriptionProgress()->running >= 1) return true;
    if (semanticIndexProgress() && semanticIndexProgress()->running >= 1) return true;
    if (semanticLinkProgress() && semanticLinkProgress()->running >= 1) return true;
    if (directorySizeProgress().running >= 1) return true;
    return backupTaskProgress() && backupTaskProgress()->running >= 1;
}

std::optional<double> AppShellState::activeDependencyDownloads() const {
    using Status = models::DownloadArtifactStatus;
    std::int64_t done = 0, total = 0;
    bool any = false;
    for (const auto& snapshot : dependencyDownloadSnapshots()) {
        if (snapshot.status != Status::queued && snapshot.status != Status::downloading &&
            snapshot.status != Status::verifying)
            continue;
        // Artifacts of unknown size are left out. As each one counted adds at least 1 byte,
        // `total` cannot be zero in the division below.
        if (!snapshot.totalBytes || *snapshot.totalBytes < 1) continue;
        any = true;
        // Limits the count to 0...total, so one odd snapshot cannot distort the sum.
        done += std::min(*snapshot.totalBytes, std::max<std::int64_t>(snapshot.downloadedBytes, 0));
        total += *snapshot.totalBytes;
    }
    if (!any) return std::nullopt;
    // Weighted by bytes: 50 of 100 and 300 of 300 give 350/400 = 0.875. Capped at 0.99, so a
    // finished transfer still being verified does not read as complete.
    return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 0.99);
}

// The first matching check wins, so an error on an existing target hides a missing key setup.
BackupSidebarStatus AppShellState::backupSidebarStatus() const {
    if (!backupFolderTarget()) return vaultSummary().itemCount > 0 ? BackupSidebarStatus::needsSetup : BackupSidebarStatus::unconfigured;
    if (backupLastError()) return BackupSidebarStatus::error;
    const auto& target = *backupFolderTarget();
    // A target that is switched off or has no folder URL shows as an error too, not as missing
    // setup.
    if (!(target.isEnabled && target.status == BackupTargetStatus::ready && backupFolderTargetURL()))
        return BackupSidebarStatus::error;
    if (backupDiagnosticIssueCount() && *backupDiagnosticIssueCount() > 0) return BackupSidebarStatus::error;
    // Working means that key and target are in order; whether a backup runs at the moment is not
    // looked at.
    if (holdsBackupKeyInMemory && isBackupRecoveryKeyBackedUp() && !isBackupMasterKeyLocked())
        return BackupSidebarStatus::working;
    return BackupSidebarStatus::needsSetup;
}

int AppShellState::activeShareReviewCount(std::int64_t nowMilliseconds) const {
    int count = 0;
    for (const auto& package : sharePackages()) {
        const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 package.expiresAt.time_since_epoch()).count();
        // The caller's time must be in milliseconds from the same epoch as expiresAt. A package
        // expiring exactly now is already left out.
        if (package.state != "sharing" || expires <= nowMilliseconds) continue;
        // A package without loaded reviews adds nothing; find also avoids creating an entry for
        // it.
        const auto found = shareFileReviews().find(package.id);
        if (found != shareFileReviews().end()) count += static_cast<int>(found->second.size());
    }
    return count;
}

}  // namespace tessaril

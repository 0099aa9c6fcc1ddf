// The processing facet of the shell: the detail page's summary state and its observation, the summary model
// installation, the detail processing actions, the detail reset and small shell state, and the analytics
// failure list.

#include <cmath>
#include <future>

#include "app/processing/ProcessingLoops.hpp"
#include "app/processing/ProcessingValues.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "localization/L10n.hpp"
#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Log.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

using namespace processing_values;

namespace {

// The Chinese source string is itself the lookup key, so editing a literal at a call site also
// changes which translation is found. The language is read on each call, so a text built after a
// language switch uses the new one.
std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

void logLine(const std::string& line) { platform::log(platform::LogLevel::error, "shell", line); }

}  // namespace

// MARK: Detail summary state

std::string AppShellState::summaryStatusText() const {
    // The namespace qualifier is required: inside the class, the bare name finds this member
    // function and hides the free function that takes the state and the progress.
    return processing_values::summaryStatusText(summaryState(), pdfSummaryProgress());
}

// Reads the item's summary state on a worker task, then publishes it on the main thread if that
// detail is still the one shown. The done callback runs once on each path, including no store, a
// failed read and a discarded result. Callers rely on this to wake the queue, release a flag or
// fulfil a promise, so a new early return must call finished too.
void AppShellState::refreshSummaryState(const std::string& itemID, std::function<void()> done) {
    // Calling an empty std::function throws, so the optional callback is wrapped once here and the
    // paths below can call it unconditionally.
    const auto finished = [done] {
        if (done) done();
    };
    if (!store) return finished();
    // The request ID, the services and the file extension are taken before the task starts, so the
    // worker uses these copies and not members that the main thread may change meanwhile. The ID
    // is compared again on publication.
    const auto requestID = detailOpenRequestID;
    auto vaultStore = store;
    auto pipeline = summaryPipeline;
    const auto extension = activeItem() ? activeItem()->fileExtension : std::string();
    startTask([this, itemID, requestID, vaultStore, pipeline, extension, finished](platform::TaskContext& context) {
        std::exception_ptr failure;
        ItemSummaryState state;
        std::optional<PDFSummaryProgressValue> progress;
        std::optional<VisualDescriptionState> description;
        std::optional<VaultItem> row;
        try {
            state = vaultStore->fetchDocumentSummaryState(itemID);
            if (state.status == ItemSummaryState::Status::running && state.contentVersion && pipeline) {
                // The PDF map is searched before the Word map and the first match wins. Each entry
                // pairs a content version with its progress, and an entry counts only if its
                // version equals the one in the state just read. Progress left from an earlier
                // version of the file is therefore ignored, and progress stays empty.
                for (const auto& map : {pipeline->pdfProgressByItem(), pipeline->wordProgressByItem()}) {
                    const auto entry = map.find(itemID);
                    if (entry != map.end() && entry->second.first == *state.contentVersion) {
                        progress = entry->second.second;
                        break;
                    }
                }
            }
            if (isVisualMediaExtension(extension)) {
                // A failed description read is swallowed on its own, so it cannot turn a good
                // summary read into an error. The description stays empty, and publication then
                // leaves the shown one alone.
                try {
                    description = vaultStore->fetchVisualDescriptionState(itemID);
                } catch (...) {
                }
            }
            row = vaultStore->fetchItem(itemID);
        } catch (...) {
            failure = std::current_exception();
        }
        const bool cancelled = context.stop.stop_requested();
        postToMain([this, itemID, requestID, cancelled, failure, state, progress, description, row, finished] {
            // A result is dropped if the task was cancelled, if another detail was opened since,
            // or if neither the active note nor the active item has this ID. The request ID
            // matters even when the item ID matches: leaving and reopening the same item must not
            // let the earlier read overwrite the later one.
            const bool current = !cancelled && detailOpenRequestID == requestID &&
                                 ((activeNote() && activeNote()->id == itemID) || (activeItem() && activeItem()->id == itemID));
            // Counted before the checks, so discarded and failed refreshes are included. Only the
            // early exit without a store is not.
            ++summaryRefreshCount;
            if (!current) return finished();
            if (failure) {
                activePresentation = WindowPresentation::error(text("无法读取摘要状态"), L10n::userMessage(failure));
                return finished();
            }
            // The observation loop repeats this refresh about once a second, so each value is
            // assigned only when it differs and an unchanged state is not written again.
            if (!(summaryState() == state)) summaryState = state;
            if (!(pdfSummaryProgress() == progress)) pdfSummaryProgress = progress;
            if (description && !(detailVisualDescription() == *description)) detailVisualDescription = *description;
            if (row) {
                // The row was read on another thread and may be older than what is in memory. With
                // an in-memory updatedAt of 100, a row stamped 90 is dropped, while a differing
                // row stamped 100 or later replaces it. The active item below follows the same
                // rule.
                if (activeNote() && activeNote()->id == row->id && row->updatedAt >= activeNote()->updatedAt &&
                    !(*activeNote() == *row))
                    activeNote = *row;
                if (activeItem() && activeItem()->id == row->id && row->updatedAt >= activeItem()->updatedAt &&
                    !(*activeItem() == *row))
                    activeItem = *row;
            }
            finished();
        });
    });
}

// Runs one refresh after another for the item until it is cancelled or the item is no longer
// shown. Starting a new observation cancels the previous one, so at most one uncancelled loop is
// held in summaryObservationTask.
void AppShellState::startSummaryObservation(const std::string& itemID) {
    if (summaryObservationTask) summaryObservationTask->cancel();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    summaryObservationTask = startProcessingLoop([this, itemID, ended](std::stop_token stop) {
        while (!stop.stop_requested() && !ended->load()) {
            // Each round has its own promise, fulfilled once the main thread has finished the
            // refresh. Waiting for it keeps refreshes from piling up when a read takes longer than
            // the pause. It is shared because the loop may return on a stop while the posted work
            // still has to call set_value.
            auto refreshed = std::make_shared<std::promise<void>>();
            auto future = refreshed->get_future();
            postToMain([this, itemID, ended, refreshed, stop] {
                const bool shown =
                    (activeNote() && activeNote()->id == itemID) || (activeItem() && activeItem()->id == itemID);
                // The active note and item are looked at only on the main thread. The loop learns
                // the outcome through the ended flag, which is stored before the promise is
                // fulfilled so that the loop sees it right after waking.
                if (stop.stop_requested() || !shown) {
                    ended->store(true);
                    refreshed->set_value();
                    return;
                }
                refreshSummaryState(itemID, [refreshed] { refreshed->set_value(); });
            });
            // The wait is cut into 20 ms slices because a future cannot be interrupted by a stop
            // token. A plain wait would hold a cancelled loop until the main thread got round to
            // the refresh.
            while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                if (stop.stop_requested()) return;
            if (ended->load()) return;
            processingClock->sleepFor(std::chrono::seconds(1), stop);
        }
    });
}

// Refreshes the state and wakes processing after a delay, with the latest call replacing the
// pending one. With a 500 ms delay and calls at 0 and 200 ms, the first is cancelled while
// sleeping and the second acts at about 700 ms.
void AppShellState::startSummaryTask(const std::string& itemID, std::chrono::milliseconds delay) {
    if (summaryTask) summaryTask->cancel();
    summaryTask = startProcessingLoop([this, itemID, delay](std::stop_token stop) {
        if (!processingClock->sleepFor(delay, stop)) return;
        postToMain([this, itemID, stop] {
            // The stop is tested again because a cancel can arrive after the sleep has ended but
            // before the main thread runs this block.
            if (stop.stop_requested() || !processingQueue) return;
            refreshSummaryState(itemID, [this] { wakeProcessing(); });
        });
    });
}

namespace {

// Shared body of the generate and regenerate actions. The request is written to the store on a
// worker task; on success the detail is refreshed first and the queue woken afterwards, and on
// failure an error is presented and the queue is not woken. The language goes along only with a
// manual request, as regeneration passes just the item ID.
void runSummaryRequest(AppShellState& shell, bool regenerate) {
    const auto item = shell.detailItem();
    if (!item || !shell.store || !shell.processingQueue) return;
    auto vaultStore = shell.store;
    const auto itemID = item->id;
    const auto language = summaryLanguage(L10n::currentLanguageCode());
    shell.startTask([&shell, vaultStore, itemID, language, regenerate](platform::TaskContext&) {
        try {
            if (regenerate) vaultStore->regenerateSummary(itemID);
            else vaultStore->requestManualSummary(itemID, language);
        } catch (...) {
            const auto message = L10n::userMessage(std::current_exception());
            shell.postToMain([&shell, message, regenerate] {
                shell.activePresentation =
                    WindowPresentation::error(text(regenerate ? "无法重新生成摘要" : "无法生成摘要"), message);
            });
            return;
        }
        // The wake sits in the completion callback, which also runs when the refresh result is
        // discarded. Moving to another item right after the request therefore does not leave the
        // stored job without its wake.
        shell.postToMain([&shell, itemID] { shell.refreshSummaryState(itemID, [&shell] { shell.wakeProcessing(); }); });
    });
}

}  // namespace

void AppShellState::generateSummary() { runSummaryRequest(*this, false); }
void AppShellState::regenerateSummary() { runSummaryRequest(*this, true); }

// MARK: Summary model installation

void AppShellState::installSummaryModel() {
    if (!summaryPipeline || !textOrganizationModel || isInstallingSummaryModel()) return;
    isInstallingSummaryModel = true;
    summaryModelInstallProgress = 0.0;
    summaryModelInstallStage = models::SummaryModelInstallStage::downloading;
    summaryModelInstallError = std::nullopt;
    auto model = textOrganizationModel;
    auto vaultStore = store;
    startTask([this, model, vaultStore](platform::TaskContext&) {
        const auto onProgress = [this](double fraction) {
            postToMain([this, fraction] {
                // Reports are posted, so one can arrive after the installation has ended. Without
                // this test, it would alter the final progress.
                if (!isInstallingSummaryModel()) return;
                // NaN is handled first because std::clamp would pass it through unchanged. A
                // report of 1.2 becomes 1.0, and a report of 0.3 after 0.4 leaves the shown value
                // at 0.4.
                const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
                // Progress only grows during one installation; every report is published.
                summaryModelInstallProgress = std::max(summaryModelInstallProgress(), clamped);
            });
        };
        const auto onStage = [this](models::SummaryModelInstallStage stage) {
            postToMain([this, stage] {
                if (!isInstallingSummaryModel()) return;
                // Stages are compared by their numeric enum values, so a late report of an earlier
                // stage is ignored. The order in which SummaryModelInstallStage declares its
                // values therefore matters here.
                if (static_cast<int>(stage) >= static_cast<int>(summaryModelInstallStage())) summaryModelInstallStage = stage;
            });
        };
        std::exception_ptr failure;
        bool installed = false;
        try {
            model->install(onProgress, onStage);
            installed = model->isInstalled();
            // Returning from install without an exception is not taken as proof. The model is
            // asked again, and a negative answer joins the same failure path as a thrown error.
            // Jobs waiting for the model are resumed only after this check.
            if (!installed) throw models::QwenSummaryModelRunner::ModelError::notInstalled();
            if (vaultStore) vaultStore->resumeJobsWaitingForModel();
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure does not imply that the model is absent: resuming the waiting jobs can throw
        // after a successful install. The model is asked once more, so the error and the installed
        // flag can both be set, and a check that throws counts as not installed.
        bool installedAfterFailure = installed;
        if (failure) {
            try {
                installedAfterFailure = model->isInstalled();
            } catch (...) {
                installedAfterFailure = false;
            }
        }
        postToMain([this, failure, installedAfterFailure] {
            if (failure) {
                summaryModelInstallError = L10n::userMessage(failure);
                isSummaryModelInstalled = installedAfterFailure;
                activePresentation = WindowPresentation::error(text("无法安装本地摘要模型"), L10n::userMessage(failure));
                isInstallingSummaryModel = false;
                return;
            }
            isSummaryModelInstalled = true;
            summaryModelInstallProgress = 1.0;
            wakeProcessing();
            // The guard is released only after the open detail has been refreshed, or at once when
            // no detail is open. Until then the installation still counts as running.
            const auto finish = [this] { isInstallingSummaryModel = false; };
            if (const auto item = detailItem()) refreshSummaryState(item->id, finish);
            else finish();
        });
    });
}

// Asks the model off the main thread whether it is installed. It does nothing during an
// installation, which sets the flag itself, and a failed check is logged and leaves the previous
// value in place.
void AppShellState::refreshSummaryModelInstalled() {
    if (!summaryPipeline || !textOrganizationModel || isInstallingSummaryModel()) return;
    auto model = textOrganizationModel;
    startTask([this, model](platform::TaskContext&) {
        bool installed = false;
        try {
            installed = model->isInstalled();
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: summary model check failed: ") + error.what());
            return;
        }
        postToMain([this, installed] { isSummaryModelInstalled = installed; });
    });
}

// MARK: Detail processing actions

void AppShellState::requestVisualDescription() {
    if (!activeItem() || !store || isSubmittingVisualDescription()) return;
    const auto phase = detailVisualDescription().phase;
    if (phase == VisualDescriptionPhase::processing || phase == VisualDescriptionPhase::unavailable) return;
    isSubmittingVisualDescription = true;
    const auto itemID = activeItem()->id;
    auto vaultStore = store;
    startTask([this, itemID, vaultStore](platform::TaskContext&) {
        VisualDescriptionRequestResult result;
        try {
            result = vaultStore->requestVisualDescription(itemID);
        } catch (...) {
            postToMain([this] {
                postLightNotification(LightNotificationKind::error, text("未能提交后台处理，请稍后重试"));
                isSubmittingVisualDescription = false;
            });
            return;
        }
        postToMain([this, itemID, vaultStore, result] {
            // The guard is released last: after the wake when there is one.
            const auto report = [this, result] {
                switch (result) {
                    case VisualDescriptionRequestResult::submitted:
                        postLightNotification(LightNotificationKind::success, text("已提交后台处理，请几分钟后回来查看"));
                        // This case returns instead of breaking because the flag is cleared by the
                        // wake's callback. Breaking would clear it before the wake had finished.
                        wakeProcessing([this] { isSubmittingVisualDescription = false; });
                        return;
                    case VisualDescriptionRequestResult::alreadyProcessing:
                        postLightNotification(LightNotificationKind::info, text("任务已在处理中，无需重复提交"));
                        break;
                    case VisualDescriptionRequestResult::unavailable:
                        postLightNotification(LightNotificationKind::warning, text("暂时无法生成视觉描述，请确认文件可访问"));
                        break;
                }
                isSubmittingVisualDescription = false;
            };
            // The description is read again only for the item still open; one left meanwhile keeps the
            // newer item's description as it is, but its toast still comes.
            if (!activeItem() || activeItem()->id != itemID) return report();
            startTask([this, itemID, vaultStore, report](platform::TaskContext&) {
                VisualDescriptionState state;
                try {
                    state = vaultStore->fetchVisualDescriptionState(itemID);
                } catch (...) {
                    // A failed read is shown as an unavailable state with its own message,
                    // replacing whatever description was on screen. The toast for the submission
                    // still follows.
                    state = VisualDescriptionState{std::nullopt, text("暂时无法核对文件，视觉描述已隐藏"),
                                                   VisualDescriptionPhase::unavailable};
                }
                postToMain([this, itemID, state, report] {
                    // The open item is compared a second time because it can change during this
                    // read as well. Only the assignment depends on it; the report must run either
                    // way to release the flag.
                    if (activeItem() && activeItem()->id == itemID) detailVisualDescription = state;
                    report();
                });
            });
        });
    });
}

void AppShellState::retryFileProcessing() {
    const auto item = detailItem();
    if (!item || !processingQueue) return;
    auto queue = processingQueue;
    const auto itemID = item->id;
    startTask([this, queue, itemID](platform::TaskContext&) {
        try {
            queue->retry(itemID);
        } catch (...) {
            const auto message = L10n::userMessage(std::current_exception());
            postToMain([this, message] { activePresentation = WindowPresentation::error(text("无法重试文件处理"), message); });
            return;
        }
        // The queue is woken without a refresh of the detail.
        postToMain([this] { wakeProcessing(); });
    });
}

// Reads the parse failure message for one particular version of the item. No message clears the
// note, and a failed read is itself shown as the message.
void AppShellState::refreshDetailParseFailure(const VaultItem& item) {
    if (!store) return;
    auto vaultStore = store;
    startTask([this, vaultStore, itemID = item.id, version = item.contentVersion](platform::TaskContext&) {
        std::optional<std::string> message;
        try {
            message = vaultStore->fetchParseFailureMessage(itemID);
        } catch (...) {
            message = L10n::userMessage(std::current_exception());
        }
        postToMain([this, itemID, version, message] {
            const auto detail = detailItem();
            // The result is kept only if the same item is open with the same content version. If
            // the file changed during the read, the message belongs to the old content and is
            // dropped.
            if (!detail || detail->id != itemID || detail->contentVersion != version) return;
            detailParseFailure = message ? std::optional(ParseFailureNote{itemID, version, *message}) : std::nullopt;
        });
    });
}

void AppShellState::cancelFileProcessing() {
    const auto item = detailItem();
    if (!item || !processingQueue) return;
    auto queue = processingQueue;
    const auto itemID = item->id;
    // The version is taken when the action is invoked, so the cancellation names the content the
    // user was looking at even if the item changes before the worker runs.
    const auto contentVersion = item->contentVersion;
    startTask([this, queue, itemID, contentVersion](platform::TaskContext&) {
        try {
            queue->cancel(itemID, contentVersion);
        } catch (...) {
            const auto message = L10n::userMessage(std::current_exception());
            postToMain([this, message] { activePresentation = WindowPresentation::error(text("无法取消文件处理"), message); });
        }
    });
}

// MARK: Detail reset and small shell state

void AppShellState::setReadingAloudHoldsModels(const std::string& id, bool holds) {
    // Once the services are shut down for quitting, reading aloud no longer reaches them.
    if (servicesStopped_) return;
    // Created on first use. A serial executor runs the transitions in the order posted, so a quick
    // start and stop of reading aloud cannot reach the scheduler as stop and then start.
    if (!speechResourceTransitions) speechResourceTransitions = std::make_shared<platform::SerialExecutor>("speech-resources");
    // The job captures the services and the stop flag by value and does not touch the shell. Each
    // service may be null and is tested separately.
    speechResourceTransitions->post([id, holds, stopped = speechTransitionsStopped_, scheduler = modelScheduler,
                                     queue = processingQueue, links = semanticLinkWorker] {
        // servicesStopped_ was tested when the job was posted, but a shutdown may come while it
        // waits in line. The shared flag is read here, when the job runs, to catch that.
        if (stopped->load()) return;
        if (holds) {
            if (scheduler) scheduler->beginSpeechSession(id);
            if (queue) queue->pauseForSpeech();
            if (links) links->pauseForSpeech();
        } else {
            if (scheduler) scheduler->endSpeechSession(id);
            if (queue) queue->wake();
        }
    });
}

// Returns the shell to having no open detail. The reading position is captured first, while the
// document is still active and its capture callback is still set; clearing either earlier would
// lose it. With keepsReadingAloud true, speech is left running.
void AppShellState::resetDetailState(bool keepsReadingAloud) {
    captureActiveDocumentPosition();
    auto tabs = documentTabs();
    tabs.activeItemID.reset();
    documentTabs = tabs;
    scheduleDocumentSessionSave();
    if (documentCache.activeID) {
        // The cached document stays in the cache and only its last active time is stamped.
        // Clearing activeID then means that no entry counts as the one on screen.
        if (auto entry = documentCache.entries.find(*documentCache.activeID); entry != documentCache.entries.end())
            entry->second.lastActive = documentUptime();
        documentCache.activeID.reset();
    }
    captureDocumentPosition = nullptr;
    prepareDocumentForNavigation = nullptr;
    // Leaving the detail ends reading aloud for good: the reader's reusable session goes with it.
    if (!keepsReadingAloud) {
        if (stopAndDiscardReadingAloud) stopAndDiscardReadingAloud();
        else if (stopReadingAloud) stopReadingAloud();
    }
    // The delayed wake, the observation loop and the thumbnail work are cancelled before the
    // fields below are cleared, so that they do not go on working for the detail being left.
    if (summaryTask) summaryTask->cancel();
    if (summaryObservationTask) summaryObservationTask->cancel();
    if (thumbnailTask) thumbnailTask->cancel();
    noteSaveTask.reset();
    isSummaryPreviewPresented = false;
    linkPickerRequest = std::nullopt;
    tagPickerRequest = std::nullopt;
    isTagManagerPresented = false;
    activeNote = std::nullopt;
    detailImportance = std::nullopt;
    noteText = std::string();
    noteSavedText.reset();
    noteSaveError = std::nullopt;
    noteHasUnsavedChanges = false;
    editorRevision = 0;
    meaningDraft = std::string();
    meaningHasUnsavedChanges = false;
    detailTags = {};
    detailCustomLinks = {};
    detailSemanticLinks = {};
    detailParseFailure = std::nullopt;
    resetPreviewState();
    detailFileURL = std::nullopt;
    detailFallbackPreview = std::nullopt;
    detailPDFPageIndex = std::nullopt;
    detailPDFPageCount = std::nullopt;
    detailPDFScaleFactor = std::nullopt;
    detailNavigationIDs = {};
    pdfSummaryProgress = std::nullopt;
    summaryState = ItemSummaryState{};
    detailBackStack = {};
    detailOrigin.reset();
}

// Recomputes the count and the byte total from the whole item list on each call, so there is no
// running total to keep in step. An empty list publishes the values of a new VaultSummary with a
// count of 0.
void AppShellState::refreshVaultSummary() {
    VaultSummary summary;
    summary.itemCount = static_cast<int>(items().size());
    for (const auto& item : items()) summary.totalBytes += item.sizeBytes;
    vaultSummary = summary;
}

// Saving is tested before unsaved changes, so a note edited while its save is running reads as
// being saved until the save ends. Saved is what remains when neither flag is set.
std::string AppShellState::noteSaveStatusText() const {
    if (noteIsSaving()) return text("正在保存…");
    if (noteHasUnsavedChanges()) return text("未保存");
    return text("已保存");
}

// MARK: Analytics failure list

void AppShellState::loadAnalyticsFailures(std::function<void(std::vector<AnalyticsFailure>)> completion) {
    if (!store) {
        completion({});
        return;
    }
    auto vaultStore = store;
    auto* center = &downloadCenter();
    // Read before the task starts, so the worker gets a fixed copy of the backup error.
    const auto lastBackupError = backupLastError();
    startTask([this, vaultStore, center, lastBackupError, completion](platform::TaskContext&) {
        std::vector<AnalyticsFailure> rows;
        try {
            // If this read fails, the list starts empty and the download and backup failures are
            // still added, so one broken source does not hide the others.
            rows = vaultStore->fetchProcessingFailures();
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: processing failures could not be read: ") + error.what());
        }
        for (const auto& snapshot : center->sortedSnapshots())
            if (auto row = processing_values::downloadAnalyticsFailure(snapshot)) rows.push_back(*row);
        if (auto row = backupAnalyticsFailure(lastBackupError)) rows.push_back(*row);
        try {
            // The combined list is handed over even when it is empty. A failure to save is only
            // logged, and the caller still receives the rows.
            vaultStore->setAnalyticsErrorCode(rows);
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: failure codes could not be saved: ") + error.what());
        }
        postToMain([rows, completion] { completion(rows); });
    });
}

}  // namespace tessaril

// The model services at start-up, the embedding model installation, the semantic backfill and the
// background diagnosis loop: progress counters, queue repair, the paged semantic and visual audits, the
// files-folder sweep and the automatic embedding-model retry.
//
// The loop holds no thread while it waits: a single-shot timer on the main thread starts each pass on the
// worker pool, and the pass's results come back to the main thread, which schedules the next one.


#include <future>
#include <map>
#include <thread>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/processing/BackgroundTaskLog.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "index/vision/QwenVisionModelRunner.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Log.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {

namespace {

constexpr int semanticAuditPageSize = 200;
constexpr int visualAuditPageSize = 100;
constexpr int fileSweepStepSize = 200;
constexpr auto automaticEmbeddingRetryInterval = std::chrono::seconds(1800);

void logLine(platform::LogLevel level, const std::string& line) { platform::log(level, "shell", line); }

// The error's own description, as background log lines carry it (not the generic text a user would see).
std::string errorDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TessarilLocalizedError& localized) {
        return localized.localizedDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string currentErrorMessage() { return errorDescription(std::current_exception()); }

// The cursor after a page: its last id when the page was full, otherwise nothing (the next walk starts over).
std::optional<std::string> cursorAfter(const std::vector<std::string>& page, int pageSize) {
    if (static_cast<int>(page.size()) == pageSize) return page.back();
    return std::nullopt;
}

}  // namespace

// One running loop. Main thread only, except `stop`, which passes on the pool also read.
struct AppShellState::DiagnosisLoop {
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
    std::promise<void> ended;
    bool hasEnded = false;
    int pass = 0;
    // What the progress counters were last read at: the database's change stamp and the inputs beside it.
    // A pass that finds all of them equal reads nothing again, so an idle vault costs no queries.
    struct CountedAt {
        sqlite::ConnectionPool::ChangeStamp stamp;
        std::optional<std::string> backupTargetID;
        std::string languageTag;
        bool operator==(const CountedAt&) const = default;
    };
    std::optional<CountedAt> countedAt;
    // The change stamp the queue repair last ran at. Kept apart from `countedAt`, which every pass moves on:
    // a change met between two full passes must still be repaired by the next full one.
    std::optional<sqlite::ConnectionPool::ChangeStamp> repairedAt;
    // The store's parse-status tally the last item reload was started for: a reload still on its way is not
    // asked for again.
    std::optional<std::map<std::string, std::int64_t>> reloadedForParseTally;
    void end() {
        if (hasEnded) return;
        hasEnded = true;
        stop->request_stop();
        ended.set_value();
    }
};

// What one pass read and did on the pool; applied on the main thread.
struct AppShellState::DiagnosisPass {
    bool full = false;
    // Set when the pass read the counters below, at this state.
    std::optional<DiagnosisLoop::CountedAt> countedAt;
    // Set when the pass ran the whole queue repair, at this stamp.
    std::optional<sqlite::ConnectionPool::ChangeStamp> repairedAt;
    // Full diagnosis.
    std::optional<bool> embeddingInstalled;
    bool auditsCompleted = false;
    int repairs = 0;
    // Parse jobs queued for files left waiting for their text with none.
    int queuedParses = 0;
    int baseItems = 0;
    int queuedVisualJobs = 0;
    std::optional<std::optional<std::string>> embeddingCursor;
    std::optional<std::optional<std::string>> visualCursor;
    std::optional<VaultStore::DiagnosticSweepStep> sweep;
    // Progress refresh; an absent value leaves its counter unchanged.
    std::optional<std::optional<SemanticIndexProgress>> semanticIndexProgress;
    std::optional<int> runningJobs;
    std::optional<SummaryQueueProgress> summaryQueueProgress;
    std::optional<int> parsedFileItems;
    std::optional<std::optional<SemanticLinkProgress>> semanticLinkProgress;
    std::optional<std::optional<VisualDescriptionProgress>> visualDescriptionProgress;
    std::optional<std::optional<BackupTaskProgress>> backupTaskProgress;
    std::optional<DirectorySizeProgress> directorySizeProgress;
    // How many live items the store holds per parse status, read when the database changed.
    std::optional<std::map<std::string, std::int64_t>> parseStatusTally;
    // Read at every pass: the runner's state is not in the database.
    std::optional<vision::VisualModelAvailability> visualModelAvailability;
};

void AppShellState::startBackgroundDiagnosis() {
    if (semanticAuditTask || servicesStopped_) return;
    auto loop = std::make_shared<DiagnosisLoop>();
    diagnosisLoop_ = loop;
    semanticAuditTask = Task(loop->stop, loop->ended.get_future().share());
    runDiagnosisPass(loop);
}

// The next pass starts backgroundDiagnosisInterval later on the processing clock, unless the loop ended.
void AppShellState::scheduleDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop) {
    if (diagnosisWait_) diagnosisWait_->cancel();
    std::weak_ptr<DiagnosisLoop> weakLoop = loop;
    const auto interval = backgroundDiagnosisInterval;
    diagnosisWait_ = startProcessingLoop([this, weakLoop, interval](std::stop_token stop) {
        if (!processingClock->sleepFor(interval, stop)) return;
        postToMain([this, weakLoop, stop] {
            if (stop.stop_requested()) return;
            if (auto current = weakLoop.lock()) runDiagnosisPass(current);
        });
    });
}

void AppShellState::stopBackgroundDiagnosis() {
    if (diagnosisWait_) diagnosisWait_->cancel();
    diagnosisWait_.reset();
    if (diagnosisLoop_) diagnosisLoop_->end();
    diagnosisLoop_.reset();
    if (semanticAuditTask) semanticAuditTask->cancel();
    semanticAuditTask.reset();
}

// The loop outlives the services' shutdown for a quit (a cancelled quit keeps the counters current); from then
// on it restarts nothing that the shutdown stopped and starts no model work.
void AppShellState::runDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop) {
    if (loop->stop->stop_requested() || loop != diagnosisLoop_) {
        loop->end();
        return;
    }
    if (!store) {
        ++loop->pass;
        scheduleDiagnosisPass(loop);
        return;
    }
    // A vault folder moved away takes the files folder and its watch along unnoticed; its database is
    // then no longer at its place, and the vault is opened again rather than worked on.
    if (!store->isDatabaseInPlace()) {
        loop->end();
        reopenLostVault(store);
        return;
    }
    // The services are read again at every pass, so that a later configuration is picked up.
    const bool full = loop->pass == 0 || loop->pass % 2 == 1;
    auto vaultStore = store;
    auto embedding = semanticPipeline ? embeddingModel : nullptr;
    auto vision = visualRunner;
    const bool embeddingInstalled = isEmbeddingModelInstalled();
    const auto embeddingCursor = diagnosticEmbeddingCursor;
    const auto visualCursor = diagnosticVisualCursor;
    const auto backupTargetID =
        backupFolderTarget() ? std::optional<std::string>(backupFolderTarget()->id) : std::nullopt;
    const auto languageTag = contentLanguageTag();
    const auto loopStop = loop->stop->get_token();
    const auto countedAt = loop->countedAt;
    const auto repairedAt = loop->repairedAt;
    startTask(
        [this, loop, full, vaultStore, embedding, vision, embeddingInstalled, embeddingCursor, visualCursor, backupTargetID,
         languageTag, loopStop, countedAt, repairedAt](platform::TaskContext& context) {
            const auto cancelled = [&] { return context.stop.stop_requested() || loopStop.stop_requested(); };
            DiagnosisPass pass;
            pass.full = full;
            // Taken before anything is read, so that a change while the pass runs is read by the next one.
            std::optional<DiagnosisLoop::CountedAt> now;
            try {
                now = DiagnosisLoop::CountedAt{vaultStore->database().changeStamp(), backupTargetID, languageTag};
            } catch (...) {
            }
            const bool unchanged = now && countedAt && *now == *countedAt;
            if (full) {
                bool installed = embeddingInstalled;
                if (embedding) {
                    try {
                        installed = embedding->isInstalled();
                        pass.embeddingInstalled = installed;
                    } catch (...) {
                        logLine(platform::LogLevel::error,
                                "Tessaril: background diagnosis failed: " + currentErrorMessage());
                    }
                }
                try {
                    // The whole repair looks at rows, so it runs again only once the database changed; leases
                    // that ran out (a worker that died holding one) come with time alone and are freed at every
                    // full pass, which changes the database for the next one.
                    if (!now || !repairedAt || now->stamp != *repairedAt) {
                        pass.repairs = vaultStore->repairProcessingQueue();
                        pass.queuedParses = vaultStore->queueMissingParseJobs();
                        if (now) pass.repairedAt = now->stamp;
                    } else {
                        pass.repairs = vaultStore->releaseExpiredProcessingLeases();
                    }
                    if (installed) {
                        const auto page = vaultStore->enqueueSemanticAudit(embeddingCursor, semanticAuditPageSize);
                        pass.baseItems = static_cast<int>(page.size());
                        pass.embeddingCursor = cursorAfter(page, semanticAuditPageSize);
                    }
                    auto [page, queued] = vaultStore->requestAllVisualDescriptions(visualCursor, visualAuditPageSize);
                    pass.queuedVisualJobs = queued;
                    pass.visualCursor = cursorAfter(page, visualAuditPageSize);
                    pass.auditsCompleted = true;
                } catch (...) {
                    logLine(platform::LogLevel::error, "Tessaril: background diagnosis failed: " + currentErrorMessage());
                }
                if (!cancelled()) {
                    try {
                        pass.sweep = vaultStore->advanceDiagnosticFileSweep(fileSweepStepSize);
                    } catch (...) {
                        logLine(platform::LogLevel::error, "Tessaril: file diagnosis failed: " + currentErrorMessage());
                    }
                }
            }
            if (cancelled()) return;
            if (vision) pass.visualModelAvailability = vision->availability();
            // Read at every pass whatever the database: the summary queue and the parsed-file count are
            // published each time, whether the folder-size refresh runs is not kept in the database, and
            // the running-job count depends on the time.
            try {
                pass.summaryQueueProgress = vaultStore->fetchSummaryQueueProgress(languageTag);
            } catch (...) {
            }
            try {
                pass.parsedFileItems = vaultStore->countParsedFileItems();
            } catch (...) {
            }
            try {
                pass.directorySizeProgress = vaultStore->fetchDirectorySizeProgress();
            } catch (...) {
            }
            // A job counts as running only while its lease lasts, and a lease runs out with no write.
            try {
                pass.runningJobs = vaultStore->countRunningProcessingJobs();
            } catch (...) {
            }
            if (unchanged) {
                postToMain([this, loop, pass] { finishDiagnosisPass(loop, pass); });
                return;
            }
            pass.countedAt = now;
            try {
                pass.parseStatusTally = vaultStore->fetchParseStatusTally();
            } catch (...) {
            }
            try {
                pass.semanticIndexProgress = vaultStore->fetchIndexingStatistics();
            } catch (...) {
                pass.semanticIndexProgress = std::optional<SemanticIndexProgress>();
            }
            try {
                pass.semanticLinkProgress = vaultStore->fetchSemanticLinkProgress();
            } catch (...) {
                pass.semanticLinkProgress = std::optional<SemanticLinkProgress>();
            }
            try {
                pass.visualDescriptionProgress = vaultStore->fetchVisualDescriptionProgress();
            } catch (...) {
                pass.visualDescriptionProgress = std::optional<VisualDescriptionProgress>();
            }
            pass.backupTaskProgress = std::optional<BackupTaskProgress>();
            if (backupTargetID) {
                try {
                    pass.backupTaskProgress = vaultStore->fetchBackupProgressCounts(*backupTargetID);
                } catch (...) {
                }
            }
            postToMain([this, loop, pass] { finishDiagnosisPass(loop, pass); });
        },
        -1);
}

void AppShellState::finishDiagnosisPass(const std::shared_ptr<DiagnosisLoop>& loop, const DiagnosisPass& pass) {
    if (loop->stop->stop_requested() || loop != diagnosisLoop_) {
        loop->end();
        return;
    }
    const auto assignWhenChanged = [](auto& property, const auto& value) {
        if (!(property() == value)) property = value;
    };
    if (pass.full) {
        // 1. The embedding model, and its automatic installation when the last attempt is long past.
        if (pass.embeddingInstalled) {
            isEmbeddingModelInstalled = *pass.embeddingInstalled;
            if (!*pass.embeddingInstalled && !servicesStopped_ && !isInstallingEmbeddingModel() && !isTestHost() &&
                (!lastAutomaticEmbeddingInstallAttempt ||
                 std::chrono::system_clock::now() - *lastAutomaticEmbeddingInstallAttempt >
                     automaticEmbeddingRetryInterval))
                installEmbeddingModel(false);
        }
        // 2-5. The audits' cursors, and the queue when they found work.
        if (pass.embeddingCursor) diagnosticEmbeddingCursor = *pass.embeddingCursor;
        if (pass.visualCursor) diagnosticVisualCursor = *pass.visualCursor;
        if (pass.auditsCompleted &&
            (pass.repairs > 0 || pass.queuedParses > 0 || pass.baseItems > 0 || pass.queuedVisualJobs > 0)) {
            wakeProcessing();
            logLine(platform::LogLevel::info, "Tessaril: diagnostic queue repairs=" + std::to_string(pass.repairs) +
                                                  " base=" + std::to_string(pass.baseItems) +
                                                  " visual=" + std::to_string(pass.queuedVisualJobs));
            if (pass.repairs > 0 && semanticLinkWorker && !servicesStopped_) semanticLinkWorker->start();
        }
        // 6. The files-folder sweep.
        if (pass.sweep) {
            diagnosticFileEntriesScanned += pass.sweep->entries;
            // The queue is woken once the list holds what the sweep found.
            if (pass.sweep->changes > 0) reloadItems(false, [this] { wakeProcessing(); });
            if (pass.sweep->completed) {
                logLine(platform::LogLevel::info,
                        "Tessaril: diagnostic file sweep completed entries=" +
                            std::to_string(diagnosticFileEntriesScanned) +
                            " changes=" + std::to_string(pass.sweep->changes));
                diagnosticFileEntriesScanned = 0;
            }
        }
    }
    // The progress counters; most are assigned only when they change, so observers are not woken every pass.
    if (pass.semanticIndexProgress) assignWhenChanged(semanticIndexProgress, *pass.semanticIndexProgress);
    if (pass.runningJobs) assignWhenChanged(activeProcessingJobCount, *pass.runningJobs);
    if (pass.summaryQueueProgress) summaryQueueProgress = *pass.summaryQueueProgress;
    if (pass.parsedFileItems) extractedContentFileCount = *pass.parsedFileItems;
    if (pass.semanticLinkProgress) assignWhenChanged(semanticLinkProgress, *pass.semanticLinkProgress);
    if (pass.visualDescriptionProgress) assignWhenChanged(visualDescriptionProgress, *pass.visualDescriptionProgress);
    // The target may have been removed while the pass ran.
    if (!backupFolderTarget()) assignWhenChanged(backupTaskProgress, std::optional<BackupTaskProgress>());
    else if (pass.backupTaskProgress) assignWhenChanged(backupTaskProgress, *pass.backupTaskProgress);
    if (pass.directorySizeProgress) assignWhenChanged(directorySizeProgress, *pass.directorySizeProgress);
    // Parsing ends on the queue's threads and no reload follows it, so the listed items would keep a parse
    // status the store has left (the analytics page counted a failed file as pending until a restart).
    if (pass.parseStatusTally && *pass.parseStatusTally != loop->reloadedForParseTally.value_or(
                                                                  std::map<std::string, std::int64_t>{})) {
        std::map<std::string, std::int64_t> listed;
        for (const auto& item : items()) ++listed[item.parseStatus];
        if (listed != *pass.parseStatusTally) {
            loop->reloadedForParseTally = pass.parseStatusTally;
            reloadItems(false);
        }
    }
    assignWhenChanged(visualModelAvailability, pass.visualModelAvailability);

    if (pass.countedAt) loop->countedAt = pass.countedAt;
    if (pass.repairedAt) loop->repairedAt = pass.repairedAt;
    ++diagnosisPassesCompleted;
    ++loop->pass;
    scheduleDiagnosisPass(loop);
}

void AppShellState::auditVisualDescriptions(const std::shared_ptr<VaultStore>& vaultStore, std::stop_token stop) {
    // Page by page; the queue is woken once the walk has reached its end, or has failed on the way.
    std::optional<std::string> cursor;
    try {
        while (!stop.stop_requested()) {
            auto [examined, queued] = vaultStore->requestAllVisualDescriptions(cursor, visualAuditPageSize);
            if (examined.size() < static_cast<std::size_t>(visualAuditPageSize)) {
                postToMain([this] { wakeProcessing(); });
                return;
            }
            std::this_thread::yield();
            cursor = examined.back();
        }
    } catch (...) {
        logLine(platform::LogLevel::error, "Tessaril: visual description audit failed: " + currentErrorMessage());
        postToMain([this] { wakeProcessing(); });
    }
}

// MARK: Model services at start-up

void AppShellState::startBackgroundProcessing() { startModelServices(); }

void AppShellState::startModelServices() {
    // Shutdown is one-way: nothing starts again once the services were stopped for a quit.
    if (!summaryPipeline || !semanticPipeline || !processingQueue || servicesStopped_) return;
    // The models answer first; then the queue, the link worker and the diagnosis start, in that order, and
    // the automatic installation of a missing embedding model.
    auto queue = processingQueue;
    auto embedding = embeddingModel;
    auto summaries = textOrganizationModel;
    startTask([this, queue, embedding, summaries](platform::TaskContext&) {
        bool summaryInstalled = false;
        bool embeddingInstalled = false;
        try {
            summaryInstalled = summaries && summaries->isInstalled();
            embeddingInstalled = embedding && embedding->isInstalled();
        } catch (...) {
            logLine(platform::LogLevel::error, "Tessaril: model check failed: " + currentErrorMessage());
        }
        postToMain([this, queue, summaryInstalled, embeddingInstalled] {
            if (servicesStopped_) return;
            isSummaryModelInstalled = summaryInstalled;
            isEmbeddingModelInstalled = embeddingInstalled;
            startTask([queue](platform::TaskContext&) { queue->start(); });
            if (semanticLinkWorker) semanticLinkWorker->start();
            startBackgroundDiagnosis();
            if (!embeddingInstalled && !isTestHost()) installEmbeddingModel(false);
        });
    });
}

// MARK: Embedding model installation

void AppShellState::installEmbeddingModel(bool showsErrors) {
    if (!semanticPipeline || !embeddingModel || isInstallingEmbeddingModel()) return;
    lastAutomaticEmbeddingInstallAttempt = std::chrono::system_clock::now();
    isInstallingEmbeddingModel = true;
    embeddingModelInstallProgress = 0.0;
    auto model = embeddingModel;
    auto vaultStore = store;
    const auto* clock = processingClock;
    startTask([this, model, vaultStore, showsErrors, clock](platform::TaskContext& context) {
        std::exception_ptr failure;
        try {
            models::ModelScheduler::Context modelContext;
            modelContext.stop = context.stop;
            model->install(
                [this](double fraction) {
                    postToMain([this, fraction] { embeddingModelInstallProgress = fraction; });
                },
                modelContext);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const auto message = L10n::userMessage(failure);
            if (vaultStore)
                processing::appendBackgroundTaskLog(
                    vaultStore->metadataURL() / "logs",
                    processing::backgroundTaskEventLine(clock->now(), "embedding_model_install_failed",
                                                        errorDescription(failure)),
                    *clock);
            postToMain([this, showsErrors, message] {
                if (showsErrors)
                    activePresentation = WindowPresentation::error(
                        L10n::localizedString("无法安装本地语义检索模型", L10n::currentLanguageCode()), message);
                isInstallingEmbeddingModel = false;
            });
            return;
        }
        // The steps that waited for the model run now rather than at their next check.
        if (vaultStore) {
            try {
                vaultStore->resumeJobsWaitingForModel();
            } catch (...) {
                logLine(platform::LogLevel::error, "Tessaril: waiting steps could not be resumed: " + currentErrorMessage());
            }
        }
        postToMain([this] {
            isEmbeddingModelInstalled = true;
            backfillSemanticIndex([this] {
                startBackgroundDiagnosis();
                // The installation ends once the queue has been woken for the work that waited for the model.
                wakeProcessing([this] {
                    globalSearchTextDidChange();
                    isInstallingEmbeddingModel = false;
                });
            });
        });
    });
}

// MARK: Semantic backfill

void AppShellState::backfillSemanticIndex(std::function<void()> done) {
    if (!store) {
        if (done) done();
        return;
    }
    auto vaultStore = store;
    startTask([this, vaultStore, done](platform::TaskContext& context) {
        std::exception_ptr failure;
        try {
            // Until a page comes back empty; the callers wake the queue afterwards.
            std::optional<std::string> cursor;
            while (!context.stop.stop_requested()) {
                const auto page = vaultStore->enqueueSemanticAudit(cursor, semanticAuditPageSize);
                if (page.empty()) break;
                cursor = page.back();
                std::this_thread::yield();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        postToMain([this, failure, done] {
            if (failure)
                activePresentation = WindowPresentation::error(
                    L10n::localizedString("无法补建文件语义索引", L10n::currentLanguageCode()), L10n::userMessage(failure));
            if (done) done();
        });
    });
}

}  // namespace tessaril

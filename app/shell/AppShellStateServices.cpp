// Construction's vault opening, service configuration, start-up maintenance, the localized work and the
// shutdown of the services on quit.

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "localization/L10n.hpp"
#include "app/processing/ProcessingLoops.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailService.hpp"  // files: thumbnails
#include "extraction/NativeDocumentPipeline.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/vision/QwenVisionModelRunner.hpp"
#include "index/vision/VisualDescriptionPipeline.hpp"
#include "index/query/QueryPlanModelRefiner.hpp"
#include "index/summaries/SummaryModelRunning.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "sharing/phone/PhoneImportModel.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "vault/files/FolderWatcher.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

void logLine(const std::string& line) { platform::log(platform::LogLevel::error, "shell", line); }

// A Files folder that went away (a restore, a repair, a change on disk) falls back to the root; the folder's
// observer records the history entry.
void leaveVanishedFolder(AppShellState& shell) {
    const std::string& folder = shell.currentDirectory();
    const auto& folders = shell.directoryPaths();
    if (folder != "inbox" && std::find(folders.begin(), folders.end(), folder) == folders.end())
        shell.currentDirectory = "inbox";
}

// A vault opened for the first time gets the built-in guides; a failure of any kind is only logged, with the
// text a person reads for it, and the opening goes on to configure the services.
void installBundledGuides(VaultStore& store) {
    try {
        store.installBundledGuidesIfNeeded(platform::resourcesDirectory());
    } catch (...) {
        logLine("Tessaril guide bootstrap failed: " + L10n::userMessage(std::current_exception()));
    }
}

// The processing queue's side of the summary pipeline: one call; only "model not installed" is translated
// (the step then waits for the model without spending an attempt).
class SummaryStepAdapter final : public processing::SummaryStepRunner {
public:
    explicit SummaryStepAdapter(std::shared_ptr<summaries::SummaryPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
    void runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                        const processing::StepContext& context) override {
        try {
            pipeline_->runSummaryStep(itemID, contentVersion, jobID, context);
        } catch (const summaries::SummaryPipelineError& error) {
            if (error.value() == summaries::SummaryPipelineError::Case::modelNotInstalled)
                throw processing::SummaryModelNotInstalledError();
            throw;
        }
    }

private:
    std::shared_ptr<summaries::SummaryPipeline> pipeline_;
};

// The processing queue's side of the visual descriptions: the pipeline's errors, a vision model that cannot
// be loaded among them, reach the queue unchanged and are recorded on the job.
class VisualStepAdapter final : public processing::VisualDescriptionStepRunner {
public:
    explicit VisualStepAdapter(std::shared_ptr<vision::VisualDescriptionPipeline> pipeline)
        : pipeline_(std::move(pipeline)) {}
    void process(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                 const processing::StepContext& context) override {
        pipeline_->process(itemID, contentVersion, jobID, context.stop);
    }

private:
    std::shared_ptr<vision::VisualDescriptionPipeline> pipeline_;
};

}  // namespace

bool isTestHost() {
    // The test runner's variable counts when present at all, even empty.
    if (std::getenv("XCTestConfigurationFilePath")) return true;
    const char* value = std::getenv("TESSARIL_TEST_HOST");
    return value && *value;
}

std::string contentLanguageTag() {
    const auto code = L10n::currentLanguageCode();
    if (code == "zh-Hant") return "zh-Hant-TW";
    if (code == "zh-Hans") return "zh-Hans-CN";
    return "en-US";
}

// MARK: Construction and vault opening

void AppShellState::initializeServices(std::shared_ptr<VaultStore> vaultStore, bool openDefaultVault) {
    if (vaultStore) {
        configureServices(std::move(vaultStore));
        return;
    }
    if (openDefaultVault) startOpeningDefaultVault();
}

void AppShellState::startOpeningDefaultVault() {
    vaultOpenTask = startTask(
        [this](platform::TaskContext&) {
            std::shared_ptr<VaultStore> opened;
            try {
                VaultStore::installSpeechVoiceFileSynchronizer();
                VaultStore::installNoteParser();
                opened = std::shared_ptr<VaultStore>(makeDefaultVaultStore());
            } catch (...) {
                const auto failure = std::current_exception();
                postToMain([this, failure] {
                    startupSessionResolved = true;
                    activePresentation = WindowPresentation::error(localized("无法打开 Tessaril"), L10n::userMessage(failure));
                });
                return;
            }
            installBundledGuides(*opened);
            postToMain([this, opened] { configureServices(opened); });
        },
        1);
}

// MARK: A vault lost under the running app

void AppShellState::reopenLostVault(std::shared_ptr<VaultStore> lost) {
    if (!lost || lost != store || isReopeningLostVault_ || servicesStopped_) return;
    isReopeningLostVault_ = true;
    const auto root = lost->rootURL();
    logLine("Tessaril: the vault folder " + root.string() +
            " was deleted or moved away while the app was running; it is opened again at its place");
    // Nothing more reads the lost tree or works on its items.
    stopBackgroundDiagnosis();
    if (fileMonitor) fileMonitor->stop();
    auto queue = processingQueue;
    auto worker = semanticLinkWorker;
    vaultOpenTask = startTask(
        [this, root, queue, worker](platform::TaskContext&) {
            if (queue) queue->stop();
            if (worker) worker->stop();
            std::shared_ptr<VaultStore> opened;
            try {
                opened = std::make_shared<VaultStore>(root);
            } catch (...) {
                const auto failure = std::current_exception();
                postToMain([this, failure] {
                    isReopeningLostVault_ = false;
                    activePresentation = WindowPresentation::error(localized("无法打开 Tessaril"), L10n::userMessage(failure));
                });
                return;
            }
            installBundledGuides(*opened);
            postToMain([this, opened, root] {
                isReopeningLostVault_ = false;
                if (servicesStopped_) return;
                // What was shown of the lost vault goes; the new one's maintenance publishes its own.
                maintenanceFinished = false;
                items = std::vector<VaultItem>{};
                directoryPaths = std::vector<std::string>{};
                vaultSummary = VaultSummary{};
                trashEntries = std::vector<VaultTrashEntry>{};
                configureServices(opened);
                const std::vector<std::string> arguments{root.string()};
                const auto code = L10n::currentLanguageCode();
                activePresentation = WindowPresentation::error(
                    localized("Vault 文件夹已被删除"),
                    L10n::fillPlaceholders(L10n::localizedTemplate("vault.folderLost", code, arguments), arguments));
            });
        },
        1);
}

// MARK: Service configuration

void AppShellState::configureServices(std::shared_ptr<VaultStore> vaultStore) {
    configurationSteps.clear();
    VaultStore::installNoteParser();  // notes found by reconciliation are parsed with it (idempotent)
    const auto step = [this](const char* name) { configurationSteps.emplace_back(name); };

    // 1-2. Tasks of the previous configuration and the diagnostic cursors.
    stopBackgroundDiagnosis();
    // processing: the download observer and its monitor of the previous configuration end.
    stopDependencyDownloadObserver();
    diagnosticEmbeddingCursor.reset();
    diagnosticVisualCursor.reset();
    diagnosticFileEntriesScanned = 0;
    // 3. An earlier link worker stops.
    if (semanticLinkWorker) {
        auto earlier = semanticLinkWorker;
        startTask([earlier](platform::TaskContext&) { earlier->stop(); });
    }
    // 4. Per-vault progress.
    semanticIndexProgress = std::nullopt;
    semanticLinkProgress = std::nullopt;
    ++semanticExclusionLoadRevision;
    semanticLinkExclusions = std::vector<VaultStore::SemanticLinkExclusionDetails>{};
    hasLoadedSemanticLinkExclusions = false;
    semanticLinkExclusionsError = std::nullopt;
    visualDescriptionProgress = std::nullopt;
    visualModelAvailability = std::nullopt;
    directorySizeProgress = DirectorySizeProgress{};
    backupTaskProgress = std::nullopt;

    const auto metadataURL = vaultStore->metadataURL();
    const auto modelsURL = vaultStore->modelsURL();

    // 5. The model scheduler with its event log; its recovery callback revives this launch's work that a
    // timed-out model left quarantined (four attempts, after 0, 1, 2 and 4 seconds).
    // The store is held by the callback itself (it holds no scheduler, so no cycle): a recovery that runs
    // while the vault is being replaced still revives the jobs of its own vault.
    auto scheduler = std::make_shared<models::ModelScheduler>(
        metadataURL / "model-scheduler.log", [recoveryStore = vaultStore](models::ModelScheduler::Model model) {
            const auto kind = processing::ItemProcessingQueue::storeModel(model);
            for (int attempt = 0; attempt < 4; ++attempt) {
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
                try {
                    recoveryStore->retryModelUnresponsiveJobs(kind);
                    return;
                } catch (...) {
                    // Any failure only costs this attempt: the callback runs on the scheduler's own thread,
                    // which nothing may leave by an exception.
                }
            }
        });
    step("modelScheduler");
    // 6-7. One language-model runner for the note tidying, the summaries and the query review.
    auto summaryRunner = std::make_shared<models::QwenSummaryModelRunner>(modelsURL / "summaries", nullptr, nullptr,
                                                                          nullptr, modelsURL);
    step("summaryRunner");
    textOrganizationModel = std::make_shared<models::ScheduledSummaryModel>(summaryRunner, scheduler);
    step("textOrganizationModel");
    // 8. The summary pipeline over its own wrapper of the same runner and scheduler.
    auto summaryService = std::make_shared<summaries::SummaryPipeline>(
        vaultStore, std::make_shared<summaries::ScheduledSummaryModelRunning>(
                        std::make_shared<models::ScheduledSummaryModel>(summaryRunner, scheduler)));
    step("summaryPipeline");
    // 9-10. The embedding runner and the semantic index pipeline.
    auto embeddingRunner = std::make_shared<semantic::E5EmbeddingModelRunner>(modelsURL / "embeddings");
    step("embeddingRunner");
    embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(embeddingRunner, scheduler);
    auto pipeline = std::make_shared<semantic::SemanticIndexPipeline>(
        vaultStore, *embeddingModel, semantic::MarkdownChunker(512, 48), semantic::SearchRelevancePolicy{0.76, 0.06, 20});
    step("semanticPipeline");
    // 11.
    store = vaultStore;
    step("store");
    // 12. The voice library takes this vault.
    emit storeConfigured();
    // 13. The share web server: a new one replaces the earlier one only after that one has stopped.
    auto earlierServer = shareHTTPServer;
    sharing::ShareServerOptions shareOptions;
    auto server = std::make_shared<sharing::SharePackageHTTPServer>(*vaultStore, shareOptions);
    shareServiceAddress = std::nullopt;
    std::weak_ptr<sharing::SharePackageHTTPServer> weakServer = server;
    server->setOnAddressChange([this, weakServer](std::optional<std::string> address) {
        postToMain([this, weakServer, address] {
            auto current = weakServer.lock();
            if (current && current == shareHTTPServer) shareServiceAddress = address;
        });
    });
    server->setOnPackageLocked([this, weakServer](const std::string&) {
        postToMain([this, weakServer] {
            auto current = weakServer.lock();
            if (!current || current != shareHTTPServer) return;
            refreshShareReviews();
            postLightNotification(LightNotificationKind::warning, localized("分享包因密码错误次数过多已锁定，请重置分享"), 8.0);
        });
    });
    shareHTTPServer = server;
    if (earlierServer) {
        earlierServer->stop([this, weakServer] {
            postToMain([this, weakServer] {
                auto current = weakServer.lock();
                if (current && current == shareHTTPServer) current->start();
            });
        });
    } else {
        server->start();
    }
    step("shareHTTPServer");
    // 14-15. backup: the key state and the folder target load in the background; the worker starts when both
    // allow. They are cancelled only at teardown: a quit that is cancelled because model work did not stop
    // leaves the backups running.
    isBackupKeyOperationInProgress = true;
    loadBackupKeyState(vaultStore);
    isBackupTargetOperationInProgress = true;
    loadBackupFolderTarget(vaultStore);
    // 16-17.
    modelScheduler = scheduler;
    step("modelSchedulerPublished");
    dragExportRootURL = vaultStore->filesURL();
    // 18. The thumbnail service over the standard cache folder (files: app/notes/AppShellThumbnails.cpp).
    configureThumbnailService(vaultStore);
    step("thumbnailService");
    // 19.
    summaryPipeline = summaryService;
    step("summaryPipelinePublished");
    // 20-21. The query-plan refiner over the same runner and scheduler.
    queryPlanRefiner = std::make_shared<QueryPlanModelRefinerV1>(
        std::make_shared<models::ScheduledSummaryModel>(summaryRunner, scheduler));
    step("queryPlanRefiner");
    semanticPipeline = pipeline;
    step("semanticPipelinePublished");
    // 22. The document pipeline with the standard parsers.
    documentPipeline = std::make_shared<extraction::NativeDocumentPipeline>(
        *vaultStore, extraction::DocumentParserRegistry::standard());
    step("documentPipeline");
    // 23. The vision runner; it never downloads on its own.
    auto vision = std::make_shared<vision::QwenVisionModelRunner>(modelsURL / "vision");
    visualRunner = vision;
    step("visualRunner");
    // 24. The processing queue over the pipelines that exist; its loop starts with background processing or
    // at the first wake.
    processing::ItemProcessingQueue::Services queueServices;
    queueServices.store = vaultStore;
    queueServices.summaryPipeline = std::make_shared<SummaryStepAdapter>(summaryService);
    queueServices.semanticPipeline = pipeline;
    queueServices.documentPipeline = documentPipeline;
    queueServices.visualPipeline =
        std::make_shared<VisualStepAdapter>(std::make_shared<vision::VisualDescriptionPipeline>(vaultStore, vision, scheduler));
    queueServices.modelScheduler = scheduler;
    queueServices.taskLogDirectoryURL = metadataURL / "logs";
    processingQueue = std::make_shared<processing::ItemProcessingQueue>(queueServices);
    step("processingQueue");
    // 25, 27. The semantic link worker; it starts with background processing.
    auto worker = std::make_shared<semantic::SemanticLinkWorker>(vaultStore, scheduler, [this]() {
        postToMain([this] {
            if (store) reloadOrganizationData(false);
        });
    });
    step("semanticLinkWorker");
    semanticLinkWorker = worker;
    // The phone import's operations over this vault.
    phoneImportShell = makeVaultPhoneImportShell(*vaultStore);
    // Batches are committed through the shell, which republishes the listing and holds back the watcher.
    phoneImportShell->preparePhoneImport = [this] { preparePhoneImport(); };
    phoneImportShell->importPhoneBatch = [this](const std::vector<PhoneImportReceivedFile>& files,
                                                const std::optional<std::string>& destination,
                                                PhoneImportModel::WallTime createdAt, const std::string& key) {
        return commitPhoneImportBatch(files, destination, createdAt, key);
    };
    step("phoneImportShell");
    // 28. processing: the download centre is bound to this vault and its snapshots are published.
    startDependencyDownloadObserver(vaultStore);
    // 29. The folder watcher of the files folder; the start-up maintenance starts it.
    auto monitor = std::make_shared<VaultFileMonitor>(vaultStore->filesURL(), [this]() {
        postToMain([this] { refreshAfterFileSystemChange(); });
    });
    fileMonitor = monitor;
    step("fileMonitor");
    // 30.
    step("startupMaintenance");
    runStartupMaintenance(vaultStore, monitor);
    // The start-up tab session: restored by the documents facet where it is installed; without one there is
    // no saved session to restore and the window leaves its start-up view once the services exist.
    if (!restoresStartupSession) postToMain([this] { if (!startupSessionResolved()) startupSessionResolved = true; });
}

// MARK: Start-up maintenance

void AppShellState::publishStartupAlert(const char* titleKey, const std::exception_ptr& error) {
    const auto message = L10n::userMessage(error);
    postToMain([this, titleKey, message] { activePresentation = WindowPresentation::error(localized(titleKey), message); });
}

void AppShellState::runStartupMaintenance(std::shared_ptr<VaultStore> vaultStore, std::shared_ptr<VaultFileMonitor> watcher) {
    startupMaintenanceTask = startTask([this, vaultStore, watcher, thumbnails = thumbnailService](platform::TaskContext& context) {
        // 1. Phone-import batches. A failure ends the sequence: nothing is watched, loaded or started for this
        // launch.
        try {
            vaultStore->recoverPhoneImportBatches();
        } catch (...) {
            const auto failure = std::current_exception();
            postToMain([this] { startupSessionResolved = true; });
            publishStartupAlert("无法恢复手机导入批次", failure);
            postToMain([this] {
                maintenanceFinished = true;
                emit startupMaintenanceFinished();
            });
            return;
        }
        // 2. The older month folders.
        try {
            vaultStore->rewriteManagedPathPrefix();
        } catch (...) {
            publishStartupAlert("无法升级旧年月目录", std::current_exception());
        }
        // 3-5. The trash.
        bool trashReady = true;
        try {
            vaultStore->migrateLegacyTrashFolder();
            auto removedItemIDs = vaultStore->recoverTrashOperations();
            const auto purged = vaultStore->purgeDueTrashEntries(std::chrono::system_clock::now());
            removedItemIDs.insert(removedItemIDs.end(), purged.begin(), purged.end());
            // 4. The cached pictures of the items that left for good (files: thumbnails).
            if (thumbnails)
                for (const auto& itemID : removedItemIDs) thumbnails->removeThumbnail(itemID);
        } catch (...) {
            trashReady = false;
            publishStartupAlert("无法准备回收站", std::current_exception());
        }
        if (trashReady) {
            try {
                auto entries = vaultStore->fetchTrashEntries();
                postToMain([this, entries] { trashEntries = entries; });
            } catch (...) {
                publishStartupAlert("无法准备回收站", std::current_exception());
            }
        }
        if (context.stop.stop_requested()) return;
        // 6. The folder watcher.
        watcher->start();
        // 7-10. Page data and the per-language work, each its own task.
        postToMain([this] {
            refreshShareReviews();
            loadGraphLayout();
            if (store) reloadItems(true);
            refreshLocalizedWork();
        });
        // 11-12. Summary queue progress and the count of files with extracted text.
        SummaryQueueProgress progress;
        try {
            progress = vaultStore->fetchSummaryQueueProgress(contentLanguageTag());
        } catch (const std::exception&) {
            progress = SummaryQueueProgress{};
        }
        int parsed = 0;
        try {
            parsed = vaultStore->countParsedFileItems();
        } catch (const std::exception&) {
        }
        postToMain([this, progress, parsed] {
            summaryQueueProgress = progress;
            extractedContentFileCount = parsed;
        });
        if (context.stop.stop_requested()) return;
        // 13. The importance refresh, which also publishes the new figures (the open item's level, the listed
        // scores): a pass that only wrote them to the store left the detail at "Calculating" for good. 14-16
        // follow once it has finished.
        postToMain([this, vaultStore] {
            refreshImportance(true, [this, vaultStore] {
                if (store) reloadOrganizationData(false);
                startBackgroundProcessing();
                startTrashMaintenance(vaultStore);
                maintenanceFinished = true;
                emit startupMaintenanceFinished();
                // Start-up's workers freed far more than they keep (the walk, the item lists).
                platform::requestHeapTrim();
            });
        });
    });
}

void AppShellState::refreshLocalizedWork() {
    lightNotificationCenter().removeAll();
    if (!store) return;
    const auto tag = contentLanguageTag();
    std::optional<std::string> itemID;
    if (activeNote()) itemID = activeNote()->id;
    else if (activeItem()) itemID = activeItem()->id;
    auto vaultStore = store;
    startTask([this, vaultStore, tag, itemID](platform::TaskContext& context) {
        if (itemID) {
            try {
                auto state = vaultStore->fetchDocumentSummaryState(*itemID);
                if (contentLanguageTag() == tag) {
                    postToMain([this, state] { summaryState = state; });
                    if (!state.summaryText) vaultStore->requestManualSummary(*itemID, tag);
                }
            } catch (const std::exception&) {
            }
            // The visual description of the item, while it is still the one shown.
            postToMain([this, vaultStore, tag, itemID] {
                if (!activeItem() || activeItem()->id != *itemID) return;
                startTask([this, vaultStore, tag, itemID](platform::TaskContext&) {
                    VisualDescriptionState state;
                    try {
                        state = vaultStore->fetchVisualDescriptionState(*itemID);
                    } catch (const std::exception&) {
                        state = VisualDescriptionState{};
                    }
                    if (contentLanguageTag() != tag) return;
                    if (state.message.empty() && !state.text) {
                        state.message = localized("暂无视觉描述");
                        state.phase = VisualDescriptionPhase::idle;
                    }
                    postToMain([this, state] { detailVisualDescription = state; });
                    if (!state.text) {
                        try {
                            vaultStore->requestVisualDescription(*itemID);
                        } catch (const std::exception&) {
                        }
                    }
                });
            });
        }
        walkSummaryBacklog(vaultStore, tag, context.stop);
        if (contentLanguageTag() == tag) {
            try {
                auto progress = vaultStore->fetchSummaryQueueProgress(tag);
                postToMain([this, progress] { summaryQueueProgress = progress; });
            } catch (const std::exception&) {
            }
        }
        postToMain([this] { wakeProcessing(); });
        if (contentLanguageTag() == tag) auditVisualDescriptions(vaultStore, context.stop);
    });
}

void AppShellState::walkSummaryBacklog(const std::shared_ptr<VaultStore>& vaultStore, const std::string& tag,
                                       std::stop_token stop) {
    // 100 items at a time in identifier order, each page after the last identifier of the one before.
    std::optional<std::string> cursor;
    while (!stop.stop_requested()) {
        std::vector<std::string> examined;
        try {
            examined = vaultStore->enqueueMissingSummaries(cursor, 100, tag);
        } catch (const std::exception&) {
            break;
        }
        if (!examined.empty()) cursor = examined.back();
        if (examined.size() < 100) break;
        std::this_thread::yield();
    }
}

// MARK: Vault data

void AppShellState::reloadItems(bool reconcile, std::function<void()> then) {
    if (!store) return;
    auto vaultStore = store;
    auto before = fileSystemItemsDigest;
    startTask([this, vaultStore, reconcile, before, then](platform::TaskContext& context) {
        try {
            // With the reconciliation, the folder list comes from its walk of the tree.
            std::vector<std::string> paths;
            std::vector<VaultItem> all;
            if (reconcile) {
                all = vaultStore->reconcileAndFetchAllItems(paths);
            } else {
                all = vaultStore->fetchAllItems();
                paths = vaultStore->fetchDirectoryPaths();
            }
            VaultSummary summary;
            for (const auto& item : all) {
                ++summary.itemCount;
                summary.totalBytes += item.sizeBytes;
            }
            // The reading progress saved in earlier runs; without it the progress shown is lost at every
            // launch. A store that cannot read it cannot be trusted with the list either: the reload ends with
            // its alert.
            std::map<std::string, DocumentReadingProgress> storedProgress = vaultStore->fetchDocumentReadingProgressList();
            auto prepared = PreparedItemList::prepare(before, std::move(all));
            if (context.stop.stop_requested()) return;
            postToMain([this, vaultStore, reconcile, prepared, summary, paths = std::move(paths),
                        storedProgress = std::move(storedProgress), then]() mutable {
                publishItemList(prepared);
                mergeStoredReadingProgress(storedProgress);
                directoryPaths = std::move(paths);
                leaveVanishedFolder(*this);
                vaultSummary = summary;
                refreshFilterTags();
                // Files found on disk were queued for processing by the reconciliation.
                if (reconcile) wakeProcessing();
                restoreDocumentSession();
                hasLoadedGraphItems = true;
                updateGraphReadiness();
                if (then) then();
                if (!reconcile) return;
                // The first load of the list goes on to the importance of what it found, then to the
                // descriptions its pictures and videos still lack.
                refreshImportance(true, [this, vaultStore] {
                    startTask([this, vaultStore](platform::TaskContext& audit) { auditVisualDescriptions(vaultStore, audit.stop); });
                });
            });
        } catch (...) {
            // The start-up view gives way first, then the alert says why the list is missing.
            const auto message = L10n::userMessage(std::current_exception());
            postToMain([this, reconcile, message, then] {
                if (reconcile && !startupSessionResolved()) startupSessionResolved = true;
                activePresentation = WindowPresentation::error(localized("无法读取文件列表"), message);
                if (then) then();
            });
        }
    });
}

void AppShellState::mergeStoredReadingProgress(const std::map<std::string, DocumentReadingProgress>& stored) {
    if (stored.empty()) return;
    std::map<std::string, std::int64_t> versions;
    for (const auto& item : items()) versions.emplace(item.id, item.contentVersion);
    std::map<std::string, DocumentReadingProgress> kept;
    for (const auto& [id, progress] : stored) {
        // A page turned in this run is newer than any stored entry: its save may still be pending, or it
        // landed after the list read the store. Replacing it would lose the page, and the quit's flush
        // would then write the older one back.
        if (readingProgressSaveTasks.count(id)) continue;
        const auto found = versions.find(id);
        if (found == versions.end() || found->second != progress.contentVersion) continue;
        // An entry already shown publishes nothing, so a reload does not repaint every tile.
        if (const auto shown = readingProgress().find(id); shown != readingProgress().end() && shown->second == progress)
            continue;
        kept.emplace(id, progress);
    }
    if (kept.empty()) return;
    // Otherwise a stored entry replaces the one in memory for the same item.
    readingProgress.modify([&](auto& all) {
        for (const auto& [id, progress] : kept) all[id] = progress;
    });
}

void AppShellState::publishItemList(PreparedItemList& prepared) {
    // The change applies only to the list it was compared with; the digest's revision tells whether
    // `items` still holds that list.
    const auto& before = prepared.comparedWith;
    const bool current = prepared.change && before && before == fileSystemItemsDigest &&
                         before->itemsRevision == itemsRevision && before->count == items().size();
    auto replaced = std::make_shared<std::vector<VaultItem>>();
    if (current && prepared.change->changesNothing(items().size())) {
        // Nothing in the list changed: its observers are not woken.
    } else if (current) {
        // The fresh read holds the same unchanged records (every field is in the digest), so it is taken
        // as it is: moving a hundred thousand records over would stall the main thread. Observers are told
        // which records changed, so that they too update by those only.
        auto update = std::make_shared<ItemsUpdate>();
        update->from = itemsRevision;
        update->to = itemsRevision + 1;
        update->freshAt = std::move(prepared.change->freshAt);
        update->vanished = prepared.change->vanished;
        lastItemsUpdate = std::move(update);
        *replaced = items.exchange(std::move(*prepared.whole));
    } else {
        *replaced = items.exchange(std::move(*prepared.whole));
    }
    prepared.digest->itemsRevision = itemsRevision;
    auto oldDigest = std::exchange(fileSystemItemsDigest, prepared.digest);
    releaseOffMain(prepared);
    startTask([replaced = std::move(replaced), oldDigest = std::move(oldDigest)](platform::TaskContext&) mutable {
        const bool freedList = replaced && !replaced->empty();
        replaced.reset();
        oldDigest.reset();
        // A list of a large vault leaves tens of MiB free in this worker's arena, and the reads that made the
        // next one as much in theirs: glibc keeps them resident until they are trimmed.
        if (freedList) platform::requestHeapTrim();
    });
}

void AppShellState::releaseOffMain(PreparedItemList& prepared) {
    // Freeing a hundred thousand records takes longer than a frame: the last references go to a worker.
    startTask([whole = std::move(prepared.whole), change = std::move(prepared.change),
               digest = std::move(prepared.digest),
               comparedWith = std::move(prepared.comparedWith)](platform::TaskContext&) mutable {
        const bool freedList = (whole && !whole->empty()) || (change && !change->fresh.empty());
        whole.reset();
        change.reset();
        digest.reset();
        comparedWith.reset();
        if (freedList) platform::requestHeapTrim();
    });
}

void AppShellState::refreshAfterFileSystemChange() {
    if (phoneImportCommitDepth > 0) {
        phoneImportMonitorEventPending = true;
        return;
    }
    if (!store) return;
    // notes: the refresh compares the records before and after, closes tabs whose files vanished and takes
    // the open note's fresh record (app/notes/AppShellNotes.cpp). The comparison runs on the worker against
    // the digest of the list the last refresh published (or, the first time, the rows before the
    // reconciliation), so the main thread copies nothing of the whole list.
    auto vaultStore = store;
    auto thumbnails = thumbnailService;
    auto before = fileSystemItemsDigest;
    const int generation = ++fileSystemRefreshGeneration;
    startTask([this, vaultStore, thumbnails, before, generation](platform::TaskContext&) {
        // A vault whose folder went away is not reconciled: every file would be marked missing in a
        // database that no longer exists on disk.
        if (!vaultStore->isDatabaseInPlace()) {
            postToMain([this, vaultStore] { reopenLostVault(vaultStore); });
            return;
        }
        std::shared_ptr<const ItemListDigest> previous = before;
        std::vector<VaultItem> all;
        std::vector<std::string> paths;
        try {
            if (!previous) previous = ItemListDigest::of(vaultStore->fetchAllItems());
            vaultStore->reconcileWithFileSystem();
            all = vaultStore->fetchAllItems();
            paths = vaultStore->fetchDirectoryPaths();
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: the file-system refresh failed: ") + error.what());
            return;
        }
        // Without a digest the list is compared with the rows read before the reconciliation, for the
        // pictures only; it is then taken whole.
        std::optional<ItemListChange> againstRows;
        if (!before) againstRows = ItemListChange::between(*previous, all);
        auto prepared = PreparedItemList::prepare(before, std::move(all));
        const ItemListChange& change = prepared.change ? *prepared.change : *againstRows;
        // Changed items lose their cached pictures; vanished ones lose the cached file and the memory entry.
        std::vector<std::string> vanished;
        if (thumbnails) {
            for (const auto& id : change.changedContent) thumbnails->removeThumbnail(id);
            for (const auto& id : change.vanished) {
                if (const auto url = thumbnails->layout().thumbnailURL(id)) {
                    std::error_code ignored;
                    std::filesystem::remove(*url, ignored);
                }
            }
            vanished = change.vanished;
        }
        postToMain([this, prepared, paths = std::move(paths), vanished, generation]() mutable {
            if (generation != fileSystemRefreshGeneration) {
                // A later refresh publishes; only the pictures of vanished items are dropped here.
                for (const auto& id : vanished) thumbnails::ThumbnailService::invalidateThumbnail(QString::fromStdString(id));
                releaseOffMain(prepared);
                return;
            }
            publishItemList(prepared);
            directoryPaths = paths;
            wakeProcessing();  // files found on disk were queued by the reconciliation
            leaveVanishedFolder(*this);
            for (const auto& id : vanished) thumbnails::ThumbnailService::invalidateThumbnail(QString::fromStdString(id));
            closeVanishedDocumentTabs([this] {
                refreshOpenDocumentRecords([this] {
                    refreshVaultSummary();
                    refreshFilterTags();
                    refreshShareReviews();
                    // Pictures that arrived on disk get their visual descriptions queued once the scores are in.
                    refreshImportance(true, [this] {
                        if (!store || servicesStopped_) return;
                        auto vaultStore = store;
                        startTask([this, vaultStore](platform::TaskContext& context) {
                            auditVisualDescriptions(vaultStore, context.stop);
                        });
                    });
                });
            });
        });
    });
}

// The share review refresh belongs to the sharing facet (app/sharing/AppShellStateSharing.cpp).

// MARK: Background processing

void AppShellState::wakeProcessing(std::function<void()> woken) {
    if (!processingQueue || servicesStopped_) {
        if (woken) woken();
        return;
    }
    auto queue = processingQueue;
    startTask([this, queue, woken = std::move(woken)](platform::TaskContext&) {
        try {
            queue->wake();
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: processing wake failed: ") + error.what());
        }
        if (woken) postToMain(woken);
    });
}

// startBackgroundProcessing and installEmbeddingModel: app/processing/AppShellStateDiagnosis.cpp.

// MARK: Shutdown

void AppShellState::shutdownServices(std::function<void(bool)> completion) {
    // The reading progress whose debounced save has not run yet is written first.
    flushReadingProgress([this, completion = std::move(completion)]() mutable { stopServices(std::move(completion)); });
}

void AppShellState::stopServices(std::function<void(bool)> completion) {
    servicesStopped_ = true;
    // Reading aloud no longer pauses or resumes model work; a transition not yet run is dropped.
    speechTransitionsStopped_->store(true);
    if (summaryTask) summaryTask->cancel();
    for (const auto& hook : shutdownHooks_) hook();  // among them the running search's cancellation
    auto scheduler = modelScheduler;
    auto worker = semanticLinkWorker;
    auto queue = processingQueue;
    const auto timeout = shutdownIdleTimeout;
    startTask([this, scheduler, worker, queue, timeout, completion = std::move(completion)](platform::TaskContext&) {
        // Every step is attempted, and the answer always comes back, whatever a step throws.
        const auto attempt = [](const char* what, const std::function<void()>& step) {
            try {
                step();
            } catch (const std::exception& error) {
                logLine(std::string("Tessaril: could not stop ") + what + ": " + error.what());
            }
        };
        if (scheduler) attempt("the model scheduler", [&] { scheduler->shutdown(); });
        if (queue) attempt("the processing queue", [&] { queue->stop(); });
        if (worker) attempt("the semantic link worker", [&] { worker->stop(); });
        bool idle = true;
        if (scheduler) attempt("waiting for model work", [&] { idle = scheduler->waitUntilIdle(timeout); });
        postToMain([completion, idle] { completion(idle); });
    });
}

void AppShellState::teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    servicesStopped_ = true;
    for (const auto& hook : shutdownHooks_) hook();
    if (processingLoops) processingLoops->stopAll();
    if (backupWorkerTask) backupWorkerTask->cancel();
    if (backupDiagnosticTask) backupDiagnosticTask->cancel();
    stopLibraryFacet();
    stopBackgroundDiagnosis();
    if (fileMonitor) fileMonitor->stop();
    if (modelScheduler) modelScheduler->shutdown();
    if (processingQueue) processingQueue->stop();
    if (semanticLinkWorker) semanticLinkWorker->stop();
    cancelAndWaitForTasks();
    // The share server stops with its destructor (it waits for its requests).
    shareHTTPServer.reset();
    fileMonitor.reset();
    semanticLinkWorker.reset();
}

}  // namespace tessaril

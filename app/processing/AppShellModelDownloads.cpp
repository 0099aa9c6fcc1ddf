// The model actions of the shell: downloads and their installation, the observer of the download centre and
// its availability monitor, repair and source switching, deep verification, model folders and licences.

#include <algorithm>
#include <optional>

#include "app/library/FileManagerReveal.hpp"
#include "app/processing/ProcessingLoops.hpp"
#include "app/processing/ProcessingValues.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/vision/QwenVisionModelRunner.hpp"
#include "localization/L10n.hpp"
#include "models/QwenTTSModelDownloader.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Log.hpp"
#include "platform/Process.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace fs = std::filesystem;
using namespace processing_values;
using models::DownloadArtifactDefinition;
using models::DownloadArtifactSnapshot;
using models::DownloadArtifactStatus;
using models::DownloadRequestKind;

namespace {

std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

void logLine(const std::string& line) { platform::log(platform::LogLevel::error, "shell", line); }

// Returns a copy, because callers pass a list built on the spot that is gone after the call.
std::optional<DownloadArtifactDefinition> definitionFor(const std::vector<DownloadArtifactDefinition>& definitions,
                                                        const std::string& modelID) {
    for (const auto& definition : definitions)
        if (definition.id == modelID) return definition;
    return std::nullopt;
}

}  // namespace

// An override wins over the shared centre. Callers take its address and use it in background
// tasks, so the centre must outlive them.
models::DownloadCenter& AppShellState::downloadCenter() const {
    return downloadCenterOverride ? *downloadCenterOverride : models::DownloadCenter::shared();
}

// Runs the body on a thread of its own. The returned handle carries the stop source and a future
// that becomes ready once the body has ended.
AppShellState::Task AppShellState::startProcessingLoop(std::function<void(std::stop_token)> body) {
    // The loops end with the teardown, not with the services' shutdown for a quit: a quit that is cancelled
    // keeps the app running, and its download snapshots and summary state must go on being followed.
    if (!processingLoops) processingLoops = std::make_shared<ProcessingLoops>();
    auto loop = std::make_shared<ProcessingLoops::Loop>();
    Task handle(loop->stop, loop->ended.get_future().share());
    // Held from the check of `stopped` to the entry in the list, so a teardown taking the same
    // lock cannot fall between the two and miss a loop.
    std::lock_guard lock(processingLoops->mutex);
    // After the teardown the body does not run at all. The handle comes back already stopped and
    // ended, so whoever waits on it is not left hanging.
    if (processingLoops->stopped) {
        loop->stop->request_stop();
        loop->ended.set_value();
        return handle;
    }
    // Finished loops leave the list when the next one starts.
    std::erase_if(processingLoops->loops, [](const auto& entry) {
        // Running loops are left alone, so starting a loop does not wait for another one's work;
        // the join below waits just for a finished thread's last steps.
        if (!entry->finished.load()) return false;
        if (entry->thread.joinable()) entry->thread.join();
        return true;
    });
    // The thread gets a plain pointer: a shared one would let the loop own itself, or let its last
    // owner be its own thread, which cannot join itself. The list keeps the loop alive until it
    // has been joined.
    auto* raw = loop.get();
    loop->thread = std::jthread([raw, body = std::move(body)] {
        // A standard exception ends this loop alone; leaving the thread function it would
        // terminate the process.
        try {
            body(raw->stop->get_token());
        } catch (const std::exception& error) {
            logLine(std::string("Tessaril: background loop ended: ") + error.what());
        }
        // Set before the future is made ready, so whoever wakes on the handle finds the loop
        // already marked for removal.
        raw->finished.store(true);
        raw->ended.set_value();
    });
    processingLoops->loops.push_back(loop);
    return handle;
}

// MARK: Downloads and installation

void AppShellState::performModelDownloadAction(const std::string& modelID, ModelDownloadAction action) {
    auto* center = &downloadCenter();
    // Handled before the vault check, so a transfer can be paused with no vault open.
    if (action == ModelDownloadAction::pause) {
        startTask([center, modelID](platform::TaskContext&) {
            try {
                center->requestControl(modelID, DownloadArtifactStatus::paused);
            } catch (const std::exception& error) {
                logLine(std::string("Tessaril: model pause failed: ") + error.what());
            }
        });
        return;
    }
    if (!store) return;
    if (action == ModelDownloadAction::verify) {
        // The answer reaches the views through the published snapshot (installed, or failed with the
        // deep-verification message).
        startTask([center, modelID](platform::TaskContext&) {
            try {
                center->deepVerify(modelID);
            } catch (const std::exception& error) {
                logLine(std::string("Tessaril: model verification failed: ") + error.what());
            }
        });
        return;
    }
    const auto modelsFolder = store->modelsURL();
    const auto definition =
        definitionFor(models::DownloadCenter::artifactDefinitions(modelsFolder, center->configuration().hubs), modelID);
    if (!definition) return;
    // Start and resume map to their own kinds; whatever else gets this far is a retry.
    const auto mode = action == ModelDownloadAction::start    ? DownloadRequestKind::start
                      : action == ModelDownloadAction::resume ? DownloadRequestKind::resume
                                                              : DownloadRequestKind::retry;
    // Stays empty for resume and retry, which leaves the files of the earlier attempt in place.
    std::function<void()> preparation;
    if (action == ModelDownloadAction::start) {
        // The fresh start drops whatever an earlier attempt left in the model folder (links are not followed).
        preparation = [definition = *definition, modelsFolder] {
            models::DownloadCenter::removeRepositoryDirectory(definition, modelsFolder);
        };
    }
    downloadAndInstallModel(*definition, mode, preparation);
}

namespace {

// Starts, resumes or retries a voice model from its current snapshot; nothing while it is on its way or there.
void startOrResumeVoiceModel(AppShellState& shell, const std::string& modelID) {
    // The snapshot is read in a task, but the action goes back to the main thread, where the
    // shell's state is used.
    auto* center = &shell.downloadCenter();
    shell.startTask([&shell, center, modelID](platform::TaskContext&) {
        const auto action = speechModelAction(center->snapshot(modelID));
        if (!action) return;
        shell.postToMain([&shell, modelID, action] { shell.performModelDownloadAction(modelID, *action); });
    });
}

}  // namespace

void AppShellState::startOrResumeSpeechModelDownload() { startOrResumeVoiceModel(*this, speechModelID); }

void AppShellState::startOrResumeRecognitionModelDownload() { startOrResumeVoiceModel(*this, recognitionModelID); }

// Registers the request with the centre, runs the installer that belongs to the model and then
// updates the shell on the main thread. `done` may be empty; it gets true only after an install
// and its follow-up work.
void AppShellState::downloadAndInstallModel(const DownloadArtifactDefinition& definition, DownloadRequestKind mode,
                                            std::function<void()> preparation, std::function<void(bool)> done) {
    auto* center = &downloadCenter();
    // The installers that exist now; a missing one is skipped without error.
    auto summaryModel = summaryPipeline ? textOrganizationModel : nullptr;
    auto embedding = semanticPipeline ? embeddingModel : nullptr;
    auto vision = visualRunner;
    const bool hasStore = store != nullptr;
    // Worked out before the task starts, so the task need not read the store. Empty without a
    // vault, in which case the speech model is skipped.
    const auto speechCache = hasStore ? std::optional(store->modelsURL() / "speech") : std::nullopt;
    startTask([this, center, definition, mode, preparation, done, summaryModel, embedding, vision, hasStore,
               speechCache](platform::TaskContext&) {
        // Skipped means that nothing was attempted: `done` gets false as after a failure, but no
        // failure is recorded with the centre.
        enum class Outcome { installed, failed, skipped } outcome = Outcome::failed;
        try {
            // Registered before any installer runs, together with the kind of request and the
            // clean-up it may need; the catch blocks below withdraw it again.
            center->requestDownload(definition.id, mode, preparation);
            // The installer is chosen by `modelID`, while the centre is addressed by the
            // definition's `id`; keep the two apart when adding a model.
            if (definition.modelID == summaryModelID) {
                if (summaryModel) summaryModel->download([](double) {}, [](models::SummaryModelInstallStage) {});
                outcome = Outcome::installed;
            } else if (definition.modelID == embeddingModelID) {
                if (embedding) embedding->download([](double) {});
                outcome = Outcome::installed;
            } else if (definition.modelID == visionModelID) {
                if (vision) vision->download([](double) {});
                outcome = Outcome::installed;
            } else if (definition.modelID == speechModelID) {
                if (!speechCache) {
                    outcome = Outcome::skipped;
                } else {
                    // Gets the same centre as the other branches, so an override applies to the
                    // speech model too.
                    models::QwenTTSModelDownloader{*speechCache, nullptr, center}.download();
                    outcome = Outcome::installed;
                }
            } else if (definition.modelID == recognitionModelID) {
                // The recognition model has no runner of its own: the centre's install is the whole job.
                if (!hasStore) {
                    outcome = Outcome::skipped;
                } else {
                    center->ensureInstalled(definition.id, center->standardTransferOperation(definition.id));
                    outcome = Outcome::installed;
                }
            } else {
                outcome = Outcome::skipped;
            }
        } catch (const std::exception& error) {
            // The user's explicit request is withdrawn; the snapshot shows the failure, also one that came
            // before any transfer ran (the reader waiting on the speech model would otherwise wait for good).
            center->disarm(definition.id);
            center->recordRequestFailure(definition.id, std::current_exception());
            logLine(std::string("Tessaril: model download failed: ") + error.what());
            outcome = Outcome::failed;
        } catch (...) {
            // The same withdrawal for a thrown object that is no standard exception and has no
            // text to log.
            center->disarm(definition.id);
            center->recordRequestFailure(definition.id, std::current_exception());
            outcome = Outcome::failed;
        }
        // The installed flags and the callback belong to the main thread, so the task hands over
        // just the outcome.
        postToMain([this, definition, outcome, done] {
            if (outcome != Outcome::installed) {
                if (done) done(false);
                return;
            }
            // Processing is woken before the caller hears of the success. The embedding model
            // passes this on as a callback, the others call it directly.
            const auto finish = [this, done] {
                wakeProcessing();
                if (done) done(true);
            };
            if (definition.modelID == summaryModelID) isSummaryModelInstalled = true;
            if (definition.modelID == embeddingModelID) {
                isEmbeddingModelInstalled = true;
                // Notes indexed without the model are caught up first; the diagnosis and the
                // waking of processing follow when that is done. The return below keeps `finish`
                // from running twice.
                backfillSemanticIndex([this, finish] {
                    startBackgroundDiagnosis();
                    finish();
                });
                return;
            }
            finish();
        });
    });
}

// MARK: Observer and availability monitor

void AppShellState::stopDependencyDownloadObserver() {
    // Cancels without waiting for the loops to end. Closures already queued for the main thread
    // carry the stop token and check it before they change anything.
    if (dependencyDownloadObserverTask) dependencyDownloadObserverTask->cancel();
    dependencyDownloadObserverTask.reset();
    if (dependencyAvailabilityMonitorTask) dependencyAvailabilityMonitorTask->cancel();
    dependencyAvailabilityMonitorTask.reset();
}

// Replaces any running observer with one for this vault; a null store just stops the old one.
void AppShellState::startDependencyDownloadObserver(std::shared_ptr<VaultStore> vaultStore) {
    stopDependencyDownloadObserver();
    if (!vaultStore) return;
    auto* center = &downloadCenter();
    const auto modelsFolder = vaultStore->modelsURL();
    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder, center->configuration().hubs);
    const bool underTest = isTestHost();
    // The loop holds the store by shared pointer, which keeps it alive while the centre restores
    // from the plain pointer it is given.
    dependencyDownloadObserverTask = startProcessingLoop([this, center, vaultStore, modelsFolder, definitions,
                                                          underTest](std::stop_token stop) {
        // Restoring comes first, so the stream and the list of installed models below start from
        // this vault's saved downloads.
        center->restore(modelsFolder / "download-center-v1.json", definitions, vaultStore.get());
        if (stop.stop_requested()) return;
        auto stream = center->observe();
        if (!underTest) {
            for (const auto& snapshot : center->sortedSnapshots()) {
                if (stop.stop_requested()) return;
                if (snapshot.status != DownloadArtifactStatus::installed) continue;
                try {
                    // A failure is passed over here, because showing the licence asks for the
                    // documents again and then tells the user.
                    center->ensureLegalDocuments(snapshot.id);
                } catch (...) {
                }
            }
            // The monitor is set up on the main thread because it reads and replaces members of
            // the shell. The observer may have been stopped while this waited in the queue, hence
            // the check.
            postToMain([this, center, definitions, stop] {
                if (stop.stop_requested()) return;
                // Cancelled before the member is overwritten, or the earlier monitor would go on
                // running with no handle left to stop it.
                if (dependencyAvailabilityMonitorTask) dependencyAvailabilityMonitorTask->cancel();
                const auto interval = dependencyAvailabilityInterval;
                dependencyAvailabilityMonitorTask =
                    startProcessingLoop([this, center, definitions, interval](std::stop_token monitorStop) {
                        // The first check runs at once, and the interval counts from the end of
                        // one check to the start of the next, so checks do not overlap.
                        while (!monitorStop.stop_requested()) {
                            std::vector<std::string> ids;
                            try {
                                // If this throws, the list stays empty: the round still counts as
                                // a check but starts no download.
                                ids = center->verifyInstalledManifests();
                            } catch (const std::exception& error) {
                                logLine(std::string("Tessaril: model check failed: ") + error.what());
                            }
                            if (monitorStop.stop_requested()) return;
                            postToMain([this, definitions, ids, monitorStop] {
                                // Checked again on the main thread: after a change of vault the
                                // captured definitions would point into the old models folder.
                                if (monitorStop.stop_requested()) return;
                                ++dependencyAvailabilityChecks;
                                // Each reported model is resumed without preparation, so files
                                // that are still there are not removed first.
                                for (const auto& definition : definitions)
                                    if (std::find(ids.begin(), ids.end(), definition.id) != ids.end())
                                        downloadAndInstallModel(definition, DownloadRequestKind::resume, {});
                            });
                            processingClock->sleepFor(interval, monitorStop);
                        }
                    });
            });
        }
        while (!stop.stop_requested()) {
            // Woken by a published list or by the stop, never by a poll: the centre publishes only on change.
            auto list = stream->next(stop);
            // An empty answer goes back to the loop's condition, which ends the loop if a stop was
            // the cause.
            if (!list || stop.stop_requested()) continue;
            postToMain([this, list = std::move(*list), stop] {
                // The published list replaces the old one whole, so a dropped list is made good by
                // the next.
                if (!stop.stop_requested()) dependencyDownloadSnapshots = list;
            });
        }
    });
}

// MARK: Repair and source switching

void AppShellState::switchModelDownloadSource(const std::string& modelID, models::ModelSourcePreference requested) {
    auto* center = &downloadCenter();
    startTask([this, center, modelID, requested](platform::TaskContext&) {
        const auto snapshot = center->snapshot(modelID);
        if (!snapshot) return;
        // No stored preference counts as automatic, so choosing automatic for such a model changes
        // nothing.
        const auto current = snapshot->sourcePreference.value_or(models::ModelSourcePreference::automatic);
        if (current == requested) return;
        // When nothing blocks the change, storing the preference is enough. Otherwise the model
        // has to be removed and fetched again, which the repair does with the preference passed
        // along.
        if (!snapshot->blocksSourceChange(requested)) {
            try {
                center->setSourcePreference(requested, modelID);
            } catch (...) {
                // The message is made inside the handler, because the current exception is gone by
                // the time the posted closure runs.
                const auto message = L10n::userMessage(std::current_exception());
                postToMain([this, message] { activePresentation = WindowPresentation::error(text("无法切换下载源"), message); });
            }
            return;
        }
        postToMain([this, modelID, requested] { repairDependency(modelID, requested); });
    });
}

// Removes a model and downloads it again, with a preference from another source. File and centre
// work runs in tasks, shell state changes on the main thread, each step starting the next. Every
// early exit also calls `finished`, so a caller can wait on `done`.
void AppShellState::repairDependency(const std::string& modelID, std::optional<models::ModelSourcePreference> preference,
                                     std::function<void()> done) {
    const auto finished = [done] {
        if (done) done();
    };
    if (!store) return finished();
    auto* center = &downloadCenter();
    const auto modelsFolder = store->modelsURL();
    const auto definition =
        definitionFor(models::DownloadCenter::artifactDefinitions(modelsFolder, center->configuration().hubs), modelID);
    if (!definition) return finished();

    // The attempt's bookkeeping: the maintenance begun, and whether the source change is still open.
    struct Attempt {
        // Set only once the scheduler has granted the maintenance, so a refused one is not ended.
        std::optional<models::ModelScheduler::Model> maintenance;
        bool sourceChangeOpen = false;
        bool withPreference = false;
    };
    // Shared because the steps run in later tasks, long after this function has returned. They
    // follow one another, so the fields need no lock.
    auto attempt = std::make_shared<Attempt>();
    attempt->withPreference = preference.has_value();
    auto scheduler = modelScheduler;
    auto queue = processingQueue;
    const auto maintenanceTimeout = modelMaintenanceTimeout;

    // The closing bookkeeping, run once at the end of every attempt that began.
    const auto endDependencyRepair = [center, modelID, attempt] {
        // Three cases: a source change still open is closed as such, a plain repair is ended, and
        // a source change already closed needs nothing more.
        if (attempt->sourceChangeOpen) {
            center->endSourceChange(modelID);
        } else if (!attempt->withPreference) {
            center->endRepair(modelID);
        }
    };
    const auto endMaintenance = [scheduler, attempt] {
        if (attempt->maintenance && scheduler) scheduler->endMaintenance(*attempt->maintenance);
    };
    const auto alert = [this](const char* title, const std::string& message) {
        postToMain([this, title = std::string(title), message] {
            activePresentation = WindowPresentation::error(text(title), message);
        });
    };

    startTask([this, center, definition = *definition, preference, attempt, scheduler, maintenanceTimeout,
               endDependencyRepair, endMaintenance, alert, finished, modelsFolder](platform::TaskContext&) {
        // 2. Begin the repair in the download centre; refused: nothing at all.
        const bool begun = preference ? center->beginSourceChange(definition.id) : center->beginRepair(definition.id);
        if (!begun) {
            postToMain(finished);
            return;
        }
        // Recorded right after the start, so that each failure below closes the source change.
        attempt->sourceChangeOpen = preference.has_value();
        // 3-4. The scheduler's maintenance of the model.
        const auto model = schedulerModel(definition.modelID);
        // A model the scheduler does not know cannot be held back from use, so the repair is given
        // up. The speech model is the exception: its service is shut down instead.
        if (!model && definition.modelID != speechModelID) {
            endDependencyRepair();
            postToMain(finished);
            return;
        }
        if (model && scheduler) {
            // When the model is not released within the limit, the user is told and the folder
            // stays untouched.
            if (!scheduler->beginMaintenance(*model, maintenanceTimeout)) {
                alert("无法修复模型", dependencyError(3).what());
                endDependencyRepair();
                postToMain(finished);
                return;
            }
            attempt->maintenance = model;
        }
        // 5-11 continue once the speech service has ended (at once for the other models).
        auto rest = [this, center, definition, preference, attempt, endDependencyRepair, endMaintenance, alert,
                     finished, modelsFolder] {
            startTask([this, center, definition, preference, attempt, endDependencyRepair, endMaintenance, alert,
                       finished, modelsFolder](platform::TaskContext&) {
                // 6. The model folder goes, without following links.
                try {
                    models::DownloadCenter::removeRepositoryDirectory(definition, modelsFolder);
                } catch (...) {
                    alert("无法修复模型", dependencyError(2).what());
                    // On each failure from here on the maintenance ends before the centre's repair
                    // is closed; both must be undone, or the model would stay blocked.
                    endMaintenance();
                    endDependencyRepair();
                    postToMain(finished);
                    return;
                }
                // 7-8.
                center->resetAfterRemoval(definition.id);
                if (preference) {
                    try {
                        // Applied between the removal and the new download, so the download that
                        // follows uses the chosen source.
                        center->applySourceChange(*preference, definition.id);
                    } catch (...) {
                        alert("无法切换下载源", L10n::userMessage(std::current_exception()));
                        endMaintenance();
                        endDependencyRepair();
                        postToMain(finished);
                        return;
                    }
                    // Closed before the download starts. From here on the closing step does
                    // nothing for this attempt, whereas a plain repair stays open until the end.
                    center->endSourceChange(definition.id);
                    attempt->sourceChangeOpen = false;
                }
                // 9-11.
                postToMain([this, definition, endDependencyRepair, endMaintenance, finished] {
                    // The folder has already been removed, so the fresh start needs no
                    // preparation.
                    downloadAndInstallModel(
                        definition, DownloadRequestKind::start, {},
                        [this, endDependencyRepair, endMaintenance, finished](bool installed) {
                            // The callback arrives on the main thread; the scheduler and the
                            // centre are called from a task again.
                            startTask([this, installed, endDependencyRepair, endMaintenance,
                                       finished](platform::TaskContext&) {
                                // Ends before processing is woken, so that the woken work can use
                                // the model.
                                endMaintenance();
                                // No alert here: the download step has already recorded the
                                // failure, and the snapshot shows it.
                                if (!installed) {
                                    endDependencyRepair();
                                    postToMain(finished);
                                    return;
                                }
                                // The artifact stays under repair until processing is awake and the user told.
                                postToMain([this, endDependencyRepair, finished] {
                                    wakeProcessing([this, endDependencyRepair, finished] {
                                        postLightNotification(
                                            LightNotificationKind::success,
                                            text("模型已重新下载。建议重新启动应用，以确保所有功能都使用新文件。"));
                                        startTask([endDependencyRepair](platform::TaskContext&) {
                                            endDependencyRepair();
                                        });
                                        finished();
                                    });
                                });
                            });
                        });
                });
            });
        };
        if (definition.modelID != speechModelID) {
            postToMain(rest);
            return;
        }
        // 5. Reading aloud stops and the speech service shuts down; nothing is deleted before it has ended
        // (the read-aloud client's own shutdown comes back within its limit even from a service that hangs).
        postToMain([this, rest] {
            if (stopReadingAloud) stopReadingAloud();
            // Without a shutdown hook there is no service to wait for, so the repair goes on at
            // once.
            if (!shutdownSpeechService) return rest();
            // The shutdown may report back on a thread of its own, so the rest is posted to the
            // main thread.
            shutdownSpeechService([this, rest] { postToMain(rest); });
        });
    });
}

// MARK: Model folders and licences

void AppShellState::modelFolderExists(const std::string& modelID, std::function<void(bool)> completion) {
    // The centre's own definitions answer, with or without an open vault.
    auto* center = &downloadCenter();
    startTask([this, center, modelID, completion](platform::TaskContext&) {
        // Stays empty for an id the centre does not know, which the caller then hears as false.
        std::optional<fs::path> folder;
        if (const auto definition = center->definition(modelID)) folder = modelFolder(*definition);
        // A folder reached through a symbolic link counts: the link is followed as any file viewer would.
        postToMain([completion, folder] {
            std::error_code error;
            // The overload with an error code returns false for a missing or unreadable folder
            // where the other would throw.
            completion(folder && fs::is_directory(*folder, error));
        });
    });
}

// Unlike the check above, this needs an open vault and asks the centre for the installed folder,
// so a model that is not installed ends in the alert.
void AppShellState::revealModelFolder(const std::string& modelID) {
    if (!store) {
        activePresentation = WindowPresentation::error(text("无法在 Finder 中定位"), dependencyError(1).what());
        return;
    }
    auto* center = &downloadCenter();
    startTask([this, center, modelID](platform::TaskContext&) {
        const auto folder = center->installedRepositoryDirectory(modelID);
        postToMain([this, folder] {
            std::error_code error;
            // Not installed (or its folder gone meanwhile): the user is told, as without an open vault.
            if (!folder || !fs::is_directory(*folder, error)) {
                activePresentation = WindowPresentation::error(text("无法在 Finder 中定位"), dependencyError(1).what());
                return;
            }
            // A hook set on the shell takes precedence; otherwise the file manager is opened from
            // a task, which keeps the main thread free.
            if (revealFiles) revealFiles({*folder});
            else startTask([folder](platform::TaskContext&) { library::showInFileManager({*folder}); });
        });
    });
}

// Works without an open vault, since the centre alone supplies the documents' location.
void AppShellState::showModelLicense(const std::string& modelID) {
    auto* center = &downloadCenter();
    startTask([this, center, modelID](platform::TaskContext&) {
        try {
            const auto location = center->ensureLegalDocuments(modelID);
            postToMain([this, location] {
                if (revealFiles) revealFiles({location});
                else startTask([location](platform::TaskContext&) { library::showInFileManager({location}); });
            });
        } catch (...) {
            // Turned into text here, while the exception is still current; the alert itself
            // belongs to the main thread.
            const auto message = L10n::userMessage(std::current_exception());
            postToMain([this, message] { activePresentation = WindowPresentation::error(text("无法查看使用许可"), message); });
        }
    });
}

}  // namespace tessaril

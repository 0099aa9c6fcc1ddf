/*
 * Serialises model installs: callers block in ensureInstalled while a spawned thread carries the
 * artifact through runInstall, and the single slot activeID_ lets one transfer run while later
 * ones queue in waiters_. The maps of snapshots, tasks, timers and pending controls are shared
 * under mutex_, and changed_ wakes both callers waiting for a task and threads waiting for the
 * slot. A thread takes the slot, runs its operation without the lock, then locks again to record
 * the outcome, pass the slot on and mark the task done. Requests and pause or stop controls only
 * edit the snapshot, arm the artifact or signal a stop; the install thread or the next
 * ensureInstalled call acts on them. Repairs and source changes are brackets, so a begin call that
 * returned true needs its matching end call.
 */
#include "models/DownloadCenter.hpp"
#include "vault/VaultStore.hpp"
#include "models/DownloadCenter_impl.hpp"

#include "models/HubListing.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelSnapshotInstaller.hpp"
#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"

#include "platform/Uuid.hpp"
#include <system_error>

// The install queue, download requests, source selection, repair and licence documents.
namespace tessaril::models {
namespace fs = std::filesystem;

namespace {


// Gives one spelling per folder, so that paths can be compared and split: "/m/a/../b/" becomes
// "/m/b". Normalising keeps a trailing slash, and with it filename() would be empty and
// parent_path() would be the folder itself. The work is purely on the text, so symbolic links are
// not followed.
std::string folderPath(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The size test above keeps the root "/" from shrinking to an empty string.
    return text;
}

// Only paused has its own case; any other status passed in comes out as stopped.
std::exception_ptr controlError(DownloadArtifactStatus status) {
    return std::make_exception_ptr(DownloadCenterError(status == DownloadArtifactStatus::paused ? DownloadCenterError::Case::paused
                                                                                                : DownloadCenterError::Case::stopped));
}

}  // namespace

// MARK: install queue

fs::path DownloadCenter::ensureInstalled(const std::string& artifactID, TransferOperation operation) {
    // Blocks the calling thread until the install has ended, with mutex_ given up during the wait
    // so that the install thread can work.
    Lock lock(mutex_);
    return ensureInstalledLocked(lock, artifactID, std::move(operation));
}

// The caller must hold the lock. It is released while waiting, so iterators and references into
// the maps that were taken before this call may be stale after it. If a task for the id already
// runs, the caller joins it, its own operation is ignored, and it gets the same folder or the same
// error.
fs::path DownloadCenter::ensureInstalledLocked(Lock& lock, const std::string& id, TransferOperation operation) {
    // Tested before joining, so nobody attaches to a task that a source change is about to stop.
    if (sourceChangesInProgress_.count(id)) throw ModelSourceError(ModelSourceError::Case::busy);
    std::shared_ptr<TaskState> task;
    if (auto running = tasks_.find(id); running != tasks_.end()) {
        task = running->second;
    } else {
        if (!definitions_.count(id)) throw std::system_error(ENOENT, std::generic_category(), "no such model artifact");
        // A paused or stopped artifact does not start merely because something needs it. It must
        // first be armed by requestDownload or by a retry.
        if (auto s = snapshots_.find(id); s != snapshots_.end() && !explicitlyArmed_.count(id)) {
            if (s->second.status == DownloadArtifactStatus::paused) throw DownloadCenterError(DownloadCenterError::Case::requiresExplicitResume);
            if (s->second.status == DownloadArtifactStatus::stopped) throw DownloadCenterError(DownloadCenterError::Case::stopped);
        }
        // Arming counts for one start only; after a later pause the user has to ask again.
        explicitlyArmed_.erase(id);
        // Kept beyond this run so that retryNow can repeat the same transfer without a caller to
        // supply it.
        transferOperations_[id] = operation;
        // Names this particular run. When beginSourceChange writes a new value, progress reports
        // from the old run no longer match and are dropped.
        const std::string generation = platform::randomUUID();
        taskGenerations_[id] = generation;
        task = std::make_shared<TaskState>();
        tasks_[id] = task;
        try {
            spawn([this, id, generation, operation, task](std::stop_token threadStop) {
                // Joins two stop sources in one token: the spawned thread's own stop and the stop
                // that requestControl or beginSourceChange raises on the task.
                std::stop_callback forward(threadStop, [task] { task->stop.request_stop(); });
                runInstall(id, generation, operation, task, task->stop.get_token());
            });
        } catch (...) {
            // Without a thread nobody would ever set done, and later callers would join this task
            // and wait forever.
            tasks_.erase(id);
            throw;
        }
    }
    // Waits on the local shared pointer, not on the map entry, because finish removes the entry
    // before the waiter wakes.
    changed_.wait(lock, [&] { return task->done; });
    if (task->error) std::rethrow_exception(task->error);
    return task->result;
}

// Body of the install thread. Each way out calls finish once, with the lock held, and each way out
// that holds the slot calls release first.
void DownloadCenter::runInstall(const std::string& id, const std::string& generation, const TransferOperation& operation,
                                const std::shared_ptr<TaskState>& task, std::stop_token stop) {
    Lock lock(mutex_);
    // Publishes the outcome and must run under the lock. The fields are filled before done is set,
    // since done is what the callers test.
    const auto finish = [&](std::exception_ptr error, fs::path result = {}) {
        task->error = std::move(error);
        task->result = std::move(result);
        task->done = true;
        // Removes the entry only if it still belongs to this run. After a source change has
        // replaced the generation the entry stays, and beginSourceChange erases it itself.
        if (auto g = taskGenerations_.find(id); g != taskGenerations_.end() && g->second == generation) {
            if (auto t = tasks_.find(id); t != tasks_.end() && t->second == task) tasks_.erase(t);
        }
        changed_.notify_all();
    };

    try {
        // A throw means the thread was cancelled, paused or stopped while queued. It never got the
        // slot then, so there is nothing to release.
        acquire(lock, id, stop);
    } catch (...) {
        finish(std::current_exception());
        return;
    }
    // A pause or stop may arrive after the task was created but before this thread held the slot
    // or a place in the queue. requestControl then only writes the status, and this is where it
    // takes effect.
    if (auto s = snapshots_.find(id); s != snapshots_.end() &&
                                      (s->second.status == DownloadArtifactStatus::paused || s->second.status == DownloadArtifactStatus::stopped)) {
        const auto status = s->second.status;
        release(id);
        finish(controlError(status));
        return;
    }
    // Also covers a waiter that was handed the slot and asked to stop at the same moment; the slot
    // has to go on to the next one.
    if (stop.stop_requested()) {
        release(id);
        finish(std::make_exception_ptr(CancellationError()));
        return;
    }
    markDownloading(id, true);

    // The operation can take long and itself calls methods that lock mutex_, such as resolveSource
    // and ensureLegalDocuments, so it must run unlocked.
    lock.unlock();
    fs::path folder;
    std::exception_ptr error;
    try {
        const ProgressHandler progress = [this, id, generation](std::int64_t received, std::int64_t total) {
            std::lock_guard progressLock(mutex_);
            updateProgress(id, generation, received, total);
        };
        folder = operation(progress, stop);
    } catch (...) {
        // Held back instead of rethrown, because whether this counts as a pause, a stop or a
        // failure is decided below under the lock.
        error = std::current_exception();
    }
    lock.lock();

    if (!error) {
        try {
            // Looked up afresh, as the maps may have changed while the lock was released.
            const auto definitionIt = definitions_.find(id);
            if (definitionIt == definitions_.end()) throw platform::FileError(platform::FileError::Kind::corruptFile, folder, "the installed model folder does not check out");
            const DownloadArtifactDefinition& definition = definitionIt->second;
            const fs::path normal(folderPath(folder));
            if (vaultStore_) {
                // With a vault store, the folder must be a direct child of the snapshots
                // directory, its name must begin with the pinned version, and its manifest must
                // validate. The name test is a prefix test: version "1a2b" accepts "1a2b" and
                // "1a2b77", but not "x1a2b". Without a vault store these checks are skipped and a
                // missing manifest is tolerated.
                if (normal.parent_path() != fs::path(folderPath(definition.snapshotsDirectory())) ||
                    normal.filename().string().rfind(definition.version, 0) != 0 ||
                    !LocalModelManifest::validate(normal, definition.modelID, definition.version)) {
                    throw platform::FileError(platform::FileError::Kind::corruptFile, folder, "the installed model folder does not check out");
                }
            }
            installedDirectories_[id] = normal;
            const auto inspection = LocalModelManifest::inspect(normal);
            if (vaultStore_) {
                if (!inspection) throw platform::FileError(platform::FileError::Kind::corruptFile, folder, "the installed model folder does not check out");
                // Saved before the snapshot turns to installed, so a failing write lands in the
                // catch below and is recorded as a failed install.
                vaultStore_->saveDependencyArtifact({id, definition.modelID, definition.version, normal.string(), inspection->fingerprint});
            }
            updateSnapshot(id, true, LogRule::always, [&](DownloadArtifactSnapshot& s) {
                s.status = DownloadArtifactStatus::installed;
                s.fractionCompleted = 1.0;
                s.clearLastError();
                // The manifest's size wins, then the known total, then the bytes counted so far.
                // With no manifest, no total and 500 bytes received, both fields end up as 500.
                std::int64_t bytes = inspection ? inspection->totalBytes : s.totalBytes.value_or(s.downloadedBytes);
                s.downloadedBytes = bytes;
                // A size of zero leaves the earlier total alone instead of overwriting it with 0.
                if (bytes >= 1) s.totalBytes = bytes;
                if (inspection) {
                    s.fileCount = inspection->fileCount;
                    s.fingerprint = inspection->fingerprint;
                    if (inspection->createdAt) s.downloadedAt = inspection->createdAt;
                }
            });
            // The transfer finished before a pending pause or stop took hold, so the install
            // stands and the request is dropped; left behind, it would hit a later run.
            requestedControl_.erase(id);
            release(id);
            finish(nullptr, normal);
            return;
        } catch (...) {
            error = std::current_exception();
        }
    }

    // A pending control explains why the operation failed. It is consumed here so that it applies
    // to this run alone.
    std::optional<DownloadArtifactStatus> control;
    if (auto c = requestedControl_.find(id); c != requestedControl_.end()) {
        control = c->second;
        requestedControl_.erase(c);
    }
    // Recorded before scheduleRetry, which reads nextRetryAt from the snapshot and does nothing
    // when that is empty.
    recordFailure(id, true, control, error);
    release(id);
    if (!control) {
        // Only a genuine failure gets a retry timer; a cancelled run or one ended by a pause or
        // stop does not restart by itself.
        if (!isCancellation(error)) scheduleRetry(id);
        finish(error);
    } else if (*control == DownloadArtifactStatus::stopped || *control == DownloadArtifactStatus::paused) {
        // Callers see paused or stopped here, not the transfer error that the stop request
        // happened to cause.
        finish(controlError(*control));
    } else {
        finish(error);
    }
}

// Returns with the slot held, or throws without it. Waiters are served in order of arrival.
void DownloadCenter::acquire(Lock& lock, const std::string& id, std::stop_token stop) {
    if (!activeID_) {
        activeID_ = id;
        return;
    }
    markWaiting(id, true);
    auto waiter = std::make_shared<Waiter>();
    waiter->id = id;
    waiters_.push_back(waiter);
    // The stop token ends this wait even when nobody resumes the waiter, so resumed may still be
    // false afterwards.
    changed_.wait(lock, stop, [&] { return waiter->resumed; });
    // Takes the abandoned waiter out of the queue; otherwise release could later hand the slot to
    // a thread that has gone. It also sets the error thrown on the next line.
    if (!waiter->resumed) cancelWaiter(id);
    if (waiter->error) std::rethrow_exception(waiter->error);
}

// Removes the first waiter with this id and does nothing if there is none. Needs the lock.
void DownloadCenter::cancelWaiter(const std::string& id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->id != id) continue;
        auto waiter = *it;
        waiters_.erase(it);
        waiter->error = std::make_exception_ptr(CancellationError());
        waiter->resumed = true;
        changed_.notify_all();
        return;
    }
}

void DownloadCenter::release(const std::string& id) {
    // Makes the call harmless for an id that does not hold the slot.
    if (!activeID_ || *activeID_ != id) return;
    activeID_.reset();
    // Looks for the first waiter that may still run. With A queued under a pending stop and B
    // behind it, A ends with the stopped error and B gets the slot.
    while (!waiters_.empty()) {
        auto waiter = waiters_.front();
        waiters_.pop_front();
        const auto control = requestedControl_.find(waiter->id);
        if (control == requestedControl_.end()) {
            // Ownership moves before the waiter wakes, so no other thread can find the slot empty
            // and jump the queue.
            activeID_ = waiter->id;
            waiter->resumed = true;
            changed_.notify_all();
            return;
        }
        // This waiter never starts, so its requested status is written here, and its wait ends
        // with the matching error.
        const DownloadArtifactStatus status = control->second;
        requestedControl_.erase(control);
        if (auto s = snapshots_.find(waiter->id); s != snapshots_.end()) {
            // Compared before the status is overwritten, so that the log gets a line only for a
            // real change.
            const bool changed = s->second.status != status;
            s->second.status = status;
            s->second.updatedAt = now();
            saveStateQuietly();
            if (changed) appendLog(waiter->id, status, s->second.lastError);
            publishSnapshots();
        }
        waiter->error = controlError(status);
        waiter->resumed = true;
        changed_.notify_all();
    }
}

// Runs under the lock, which the progress handler takes. Late reports are ignored: those of a
// replaced run, those during a source change, and those that arrive once the artifact is no longer
// queued or downloading.
void DownloadCenter::updateProgress(const std::string& id, const std::string& generation, std::int64_t received, std::int64_t total) {
    const auto g = taskGenerations_.find(id);
    if (g == taskGenerations_.end() || g->second != generation) return;
    if (sourceChangesInProgress_.count(id)) return;
    const auto s = snapshots_.find(id);
    if (s == snapshots_.end() ||
        (s->second.status != DownloadArtifactStatus::queued && s->second.status != DownloadArtifactStatus::downloading)) {
        return;
    }
    applyProgress(id, false, received, total);
    const TimePoint current = now();
    const auto last = lastPersistedProgress_.find(id);
    // Each accepted report updates the snapshot, but the state is saved at most once a second.
    // Reports at 0.0, 0.4 and 1.1 seconds are saved at 0.0 and 1.1, if none was saved before.
    if (last == lastPersistedProgress_.end() || current - last->second >= std::chrono::seconds(1)) {
        lastPersistedProgress_[id] = current;
        saveStateQuietly();
    }
}

void DownloadCenter::cancelRetry(const std::string& id) {
    if (auto timer = retryTasks_.find(id); timer != retryTasks_.end()) {
        // The sleeping thread owns its own reference to the timer, so it still sees the stop after
        // the map entry is gone.
        timer->second->stop.request_stop();
        retryTasks_.erase(timer);
    }
}

void DownloadCenter::scheduleRetry(const std::string& id) {
    // Keeps one timer per artifact; two would start the same transfer twice.
    cancelRetry(id);
    const auto s = snapshots_.find(id);
    if (s == snapshots_.end() || !s->second.nextRetryAt) return;
    // A retry time already past gives a delay of 0, not a negative one; a time 30 seconds ahead
    // gives 30000 ms.
    const auto delay = std::max(std::chrono::milliseconds(0),
                                std::chrono::duration_cast<std::chrono::milliseconds>(*s->second.nextRetryAt - now()));
    auto timer = std::make_shared<RetryTimer>();
    retryTasks_[id] = timer;
    try {
        spawn([this, id, timer, delay](std::stop_token threadStop) {
            std::stop_callback forward(threadStop, [timer] { timer->stop.request_stop(); });
            // A false result from the sleep ends this thread without a retry.
            if (!configuration_.sleep(delay, timer->stop.get_token())) return;
            retryNow(id, timer);
        });
    } catch (...) {
        // No thread will fire, so the entry is dropped; the snapshot stays failed until someone
        // asks again.
        retryTasks_.erase(id);
    }
}

void DownloadCenter::retryNow(const std::string& id, const std::shared_ptr<RetryTimer>& timer) {
    Lock lock(mutex_);
    // A newer timer may have taken the entry meanwhile, and that one must stay.
    if (auto current = retryTasks_.find(id); current != retryTasks_.end() && current->second == timer) retryTasks_.erase(current);
    // Tested again under the lock, since a cancel can come between the end of the sleep and this
    // point.
    if (timer->stop.stop_requested() || shuttingDown_) return;
    const auto s = snapshots_.find(id);
    const auto operation = transferOperations_.find(id);
    // The artifact may have been paused, restarted or reset while the timer slept; only one that
    // is still failed is retried.
    if (s == snapshots_.end() || s->second.status != DownloadArtifactStatus::failed || operation == transferOperations_.end()) return;
    s->second.status = DownloadArtifactStatus::queued;
    s->second.nextRetryAt.reset();
    explicitlyArmed_.insert(id);
    saveStateQuietly();
    publishSnapshots();
    // Copied because the call below writes to transferOperations_ and gives up the lock while it
    // waits, so the iterator should not be relied on.
    const TransferOperation stored = operation->second;
    try {
        // Keeps this timer thread blocked until the whole install has ended; the transfer itself
        // runs on the thread spawned there.
        ensureInstalledLocked(lock, id, stored);
    } catch (...) {
        // A new failure records itself and schedules the next retry.
    }
}

// MARK: requests

void DownloadCenter::requestDownload(const std::string& artifactID, DownloadRequestKind kind, const std::function<void()>& beforeStart) {
    // Queues and arms the artifact but starts no transfer; that takes a following ensureInstalled
    // call. A running task or an unknown id makes the request a silent no-op, while a source
    // change in progress throws busy.
    std::lock_guard lock(mutex_);
    if (sourceChangesInProgress_.count(artifactID)) throw ModelSourceError(ModelSourceError::Case::busy);
    if (tasks_.count(artifactID)) return;
    const auto found = snapshots_.find(artifactID);
    if (found == snapshots_.end()) return;
    DownloadArtifactSnapshot& s = found->second;
    switch (kind) {
    case DownloadRequestKind::resume:
        // Resume keeps the byte counts, the chosen source and the retry count. A failed or stopped
        // artifact is left as it is and needs retry or start.
        if (s.status != DownloadArtifactStatus::notInstalled && s.status != DownloadArtifactStatus::queued &&
            s.status != DownloadArtifactStatus::paused) {
            return;
        }
        cancelRetry(artifactID);
        s.status = DownloadArtifactStatus::queued;
        break;
    case DownloadRequestKind::retry:
        // Retry accepts any status and begins the retry count anew, but keeps the progress and the
        // chosen source.
        cancelRetry(artifactID);
        s.status = DownloadArtifactStatus::queued;
        s.retryAttempt = 0;
        break;
    case DownloadRequestKind::start:
        cancelRetry(artifactID);
        // Called with mutex_ held and before any snapshot field changes, so a throw leaves the
        // snapshot as it was, though the retry timer is already cancelled. An installed artifact
        // skips the callback.
        if (s.status != DownloadArtifactStatus::installed && beforeStart) beforeStart();
        // Forgetting the pinned source and revision makes resolveSource choose again. The
        // preference survives, and its page is shown at once; without a preferred source the field
        // stays empty until one is chosen.
        s.selectedSource.reset();
        s.sourceRevision.reset();
        if (s.sourcePreference && preferredSource(*s.sourcePreference)) {
            s.source = pageURL(*preferredSource(*s.sourcePreference), s.modelID);
        } else {
            s.source.clear();
        }
        s.status = DownloadArtifactStatus::queued;
        s.fractionCompleted = 0;
        s.downloadedBytes = 0;
        s.totalBytes.reset();
        s.retryAttempt = 0;
        break;
    }
    s.nextRetryAt.reset();
    s.updatedAt = now();
    // Lets the next ensureInstalled pass the check for paused and stopped artifacts.
    explicitlyArmed_.insert(artifactID);
    saveStateQuietly();
    publishSnapshots();
}

void DownloadCenter::requestControl(const std::string& artifactID, DownloadArtifactStatus status) {
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(artifactID);
    if (found == snapshots_.end() || found->second.status == DownloadArtifactStatus::installed) return;
    // For the active artifact the control is only left here and the task told to stop. runInstall
    // picks it up when the operation fails, and until then the snapshot keeps its old status.
    requestedControl_[artifactID] = status;
    if (activeID_ && *activeID_ == artifactID) {
        if (auto task = tasks_.find(artifactID); task != tasks_.end()) task->second->stop.request_stop();
    } else {
        // An artifact without the slot has no operation to interrupt, so the status is written
        // directly, and a leftover control would wrongly hit a later run.
        requestedControl_.erase(artifactID);
        found->second.status = status;
        found->second.updatedAt = now();
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->id != artifactID) continue;
            auto waiter = *it;
            waiters_.erase(it);
            // Wakes a queued thread with an error, so it leaves acquire without the slot.
            waiter->error = controlError(status);
            waiter->resumed = true;
            changed_.notify_all();
            break;
        }
    }
    saveStateQuietly();
    publishSnapshots();
}

void DownloadCenter::removeRepositoryDirectory(const DownloadArtifactDefinition& definition, const fs::path& modelsFolder) {
    removeTreeBelow(definition.repositoryDirectory(), modelsFolder);
}

void DownloadCenter::disarm(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    // Takes back a pending request, so that a paused or stopped artifact is refused again by
    // ensureInstalled.
    explicitlyArmed_.erase(artifactID);
}

// Covers requests that failed before any install task existed. A null error, a cancellation and
// the centre's own pause, stop or resume errors are not failures and change nothing.
void DownloadCenter::recordRequestFailure(const std::string& artifactID, const std::exception_ptr& error) {
    if (!error || isCancellation(error)) return;
    try {
        std::rethrow_exception(error);
    } catch (const DownloadCenterError&) {
        return;
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    // A running task records its own failure.
    if (tasks_.count(artifactID) || sourceChangesInProgress_.count(artifactID)) return;
    const auto found = snapshots_.find(artifactID);
    if (found == snapshots_.end()) return;
    // Only what the request itself queued: a refused request (a preparation that failed, a source change)
    // leaves the snapshot as it was.
    if (found->second.status != DownloadArtifactStatus::queued) return;
    updateSnapshot(artifactID, true, LogRule::always, [&](DownloadArtifactSnapshot& s) {
        s.status = DownloadArtifactStatus::failed;
        // The text passes through redactURLQueries before it is stored, because the message ends
        // up in the snapshot.
        s.setLastError(L10n::LocalizedMessage::transformed(L10n::LocalizedMessage::error(error), &redactURLQueries));
        // No retry time is left, so this failure waits for a new request.
        s.nextRetryAt.reset();
    });
}

// MARK: repair and source change

bool DownloadCenter::beginRepair(const std::string& artifactID) {
    // A true result claims the artifact until endRepair. Unknown ids, a claim already held and
    // work that is queued, downloading or verifying give false.
    std::lock_guard lock(mutex_);
    if (!definitions_.count(artifactID) || repairsInProgress_.count(artifactID)) return false;
    const auto s = snapshots_.find(artifactID);
    if (s == snapshots_.end()) return false;
    const auto status = s->second.status;
    if (status == DownloadArtifactStatus::queued || status == DownloadArtifactStatus::downloading ||
        status == DownloadArtifactStatus::verifying) {
        return false;
    }
    repairsInProgress_.insert(artifactID);
    return true;
}

bool DownloadCenter::beginSourceChange(const std::string& artifactID) {
    Lock lock(mutex_);
    if (!definitions_.count(artifactID) || repairsInProgress_.count(artifactID) || sourceChangesInProgress_.count(artifactID)) {
        return false;
    }
    // Both marks are set before the wait below releases the lock. From then on new installs,
    // requests and source lookups are refused as busy, and beginRepair returns false.
    sourceChangesInProgress_.insert(artifactID);
    repairsInProgress_.insert(artifactID);
    taskGenerations_[artifactID] = platform::randomUUID();
    setChangingSource(artifactID, true, true);
    cancelRetry(artifactID);
    if (auto running = tasks_.find(artifactID); running != tasks_.end()) {
        auto task = running->second;
        // Makes the interrupted run end as stopped, so that its failure schedules no retry.
        requestedControl_[artifactID] = DownloadArtifactStatus::stopped;
        task->stop.request_stop();
        // Returns only after the old run is over, so the caller can change files or the source
        // without that run still writing.
        changed_.wait(lock, [&] { return task->done; });
        if (auto t = tasks_.find(artifactID); t != tasks_.end() && t->second == task) tasks_.erase(t);
    }
    // A run that ended while queued or that had no need of the control can leave it behind, and
    // the next run would then be taken for stopped.
    requestedControl_.erase(artifactID);
    return true;
}

void DownloadCenter::resetAfterRemoval(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto definition = definitions_.find(artifactID);
    if (definition == definitions_.end()) return;
    installedDirectories_.erase(artifactID);
    // The two empty values stand where an install stores the folder and the fingerprint, so the
    // record no longer points to removed files.
    saveRecordQuietly({artifactID, definition->second.modelID, definition->second.version, std::nullopt, std::nullopt});
    resetToNotInstalled(artifactID, true);
}

// Valid only between beginSourceChange and endSourceChange; outside them it throws busy. Unlike
// setSourcePreference it also drops the source already chosen, so the next transfer selects anew.
void DownloadCenter::applySourceChange(ModelSourcePreference preference, const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(artifactID);
    if (!sourceChangesInProgress_.count(artifactID) || found == snapshots_.end()) throw ModelSourceError(ModelSourceError::Case::busy);
    const DownloadArtifactSnapshot old = found->second;
    DownloadArtifactSnapshot& s = found->second;
    s.sourcePreference = preference;
    s.selectedSource.reset();
    s.sourceRevision.reset();
    s.source = preferredSource(preference) ? pageURL(*preferredSource(preference), s.modelID) : std::string();
    try {
        saveStateLocked();
    } catch (...) {
        // Puts the whole snapshot back, so memory does not show a change that could not be saved.
        // Nothing has been published yet at this point.
        snapshots_[artifactID] = old;
        throw;
    }
    publishSnapshots();
}

void DownloadCenter::endSourceChange(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    // Needed after every successful beginSourceChange, also when applying the change threw;
    // otherwise the artifact stays busy.
    sourceChangesInProgress_.erase(artifactID);
    repairsInProgress_.erase(artifactID);
    setChangingSource(artifactID, true, false);
}

void DownloadCenter::endRepair(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    repairsInProgress_.erase(artifactID);
}

// MARK: source selection

void DownloadCenter::setSourcePreference(ModelSourcePreference preference, const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(artifactID);
    if (sourceChangesInProgress_.count(artifactID) || found == snapshots_.end() || found->second.blocksSourceChange(preference)) {
        throw ModelSourceError(ModelSourceError::Case::busy);
    }
    const DownloadArtifactSnapshot old = found->second;
    DownloadArtifactSnapshot& s = found->second;
    s.sourcePreference = preference;
    // A source already chosen stays in use and its page stays shown. The new preference takes
    // effect once that choice is cleared, for instance by a fresh start.
    if (!old.selectedSource) {
        s.source = preferredSource(preference) ? pageURL(*preferredSource(preference), s.modelID) : std::string();
    }
    try {
        saveStateLocked();
    } catch (...) {
        snapshots_[artifactID] = old;
        throw;
    }
    publishSnapshots();
}

ModelDownloadSource DownloadCenter::resolveSource(const std::string& artifactID, const TrustedModelDownload& entry,
                                                  const ModelSourceProbe::Measure& measure, std::stop_token stop) {
    Lock lock(mutex_);
    auto found = snapshots_.find(artifactID);
    if (sourceChangesInProgress_.count(artifactID) || found == snapshots_.end()) throw ModelSourceError(ModelSourceError::Case::busy);
    // An earlier choice is kept, so that a resumed or retried transfer goes on with the same
    // source.
    if (found->second.selectedSource) {
        const ModelDownloadSource selected = *found->second.selectedSource;
        const std::string& revision = revisionFor(entry, selected);
        const auto& recorded = found->second.sourceRevision;
        if (recorded) {
            // The recorded revision must be a prefix of the current one. Recorded "ab12" with
            // current "ab12cd" is accepted and extended below, an equal one returns at once, and
            // "ab99cd" throws catalogUnavailable.
            if (revision.rfind(*recorded, 0) != 0) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
            if (revision == *recorded) return selected;
        }
        const DownloadArtifactSnapshot old = found->second;
        // Fills in a missing revision or replaces a shortened one with the full text, and saves it
        // before the source is used.
        found->second.sourceRevision = revision;
        try {
            saveStateLocked();
        } catch (...) {
            snapshots_[artifactID] = old;
            throw;
        }
        return selected;
    }
    ModelDownloadSource chosen;
    const auto preference = found->second.sourcePreference;
    // A preference that names a source decides without any probing; otherwise the sources are
    // measured.
    if (preference && preferredSource(*preference)) {
        chosen = *preferredSource(*preference);
        if (stop.stop_requested()) throw CancellationError();
    } else {
        ModelSourceProbe::Measure probe = measure;
        if (!probe) {
            const HubSettings hubs = configuration_.hubs;
            const TransferSettings transfer = configuration_.transfer;
            probe = [entry, hubs, transfer](ModelDownloadSource source, std::stop_token probeStop) {
                return ModelSourceProbe::measure(entry, source, hubs, transfer, probeStop);
            };
        }
        // Probing may be slow, so other calls can use the centre meanwhile.
        lock.unlock();
        chosen = ModelSourceProbe::selectSource(probe, stop);
        lock.lock();
        if (stop.stop_requested()) throw CancellationError();
    }
    // The lock was released while probing, so the old iterator may be stale and a source change
    // may have begun; both are checked again before the choice is written.
    found = snapshots_.find(artifactID);
    if (sourceChangesInProgress_.count(artifactID) || found == snapshots_.end()) throw ModelSourceError(ModelSourceError::Case::busy);
    const DownloadArtifactSnapshot old = found->second;
    found->second.selectedSource = chosen;
    found->second.sourceRevision = revisionFor(entry, chosen);
    found->second.source = pageURL(chosen, entry.modelID);
    try {
        saveStateLocked();
    } catch (...) {
        snapshots_[artifactID] = old;
        throw;
    }
    publishSnapshots();
    return chosen;
}

// MARK: licence documents and the runners' operation

fs::path DownloadCenter::ensureLegalDocuments(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto definition = definitions_.find(artifactID);
    if (sourceChangesInProgress_.count(artifactID) || definition == definitions_.end()) {
        throw ModelSourceError(ModelSourceError::Case::busy);
    }
    // An entry without a file list that pins a commit still ships its licence texts; one without either is
    // refused as the lookup refuses it.
    const TrustedModelDownload& entry = catalog().installableEntry(definition->second.modelID, definition->second.version);
    // The folder that holds the state file serves as root; without a state file it is the cache
    // directory.
    const fs::path root = storageURL_ ? storageURL_->parent_path() : definition->second.cacheDirectory;
    try {
        const fs::path license = ModelLegalDocumentInstaller::install(entry, definition->second.cacheDirectory, root);
        setLicenseReady(artifactID, true, true);
        return license;
    } catch (...) {
        // The result goes into the snapshot either way, and the error still reaches the caller,
        // who decides whether it matters.
        setLicenseReady(artifactID, true, false);
        throw;
    }
}

TrustedModelDownload DownloadCenter::entryFromHubListing(const TrustedModelDownload& shipped, const fs::path& cache,
                                                         const fs::path& root, std::stop_token stop) const {
    const fs::path saved = HubListing::savedFile(root, shipped.modelID);
    // A listing saved earlier is used first, so a later run works from the same file list without
    // asking the hub again.
    if (auto kept = HubListing::load(saved, shipped)) return *kept;
    TrustedModelDownload resolved = HubListing::resolve(shipped, configuration_.hubs, configuration_.transfer, cache, root, stop);
    // Written only after a complete resolve; a throw above saves nothing.
    HubListing::save(saved, resolved, root);
    return resolved;
}

DownloadCenter::TransferOperation DownloadCenter::standardTransferOperation(const std::string& artifactID,
                                                                           std::function<void()> verifying) {
    // The lookups happen now, under the lock, and the returned operation carries copies. It runs
    // later without the lock and uses this object, which must outlive it.
    std::lock_guard lock(mutex_);
    const auto definition = definitions_.find(artifactID);
    if (definition == definitions_.end()) throw std::system_error(ENOENT, std::generic_category(), "no such model artifact");
    const std::string& modelID = definition->second.modelID;
    // A shipped file list always wins; only an entry without one, pinned to a commit, takes the hub's listing of
    // that commit. Anything else fails here, before a request is made.
    const TrustedModelDownload entry = catalog().installableEntry(modelID, definition->second.version);
    const bool fromHubListing = entry.files.empty();
    const fs::path cache = definition->second.cacheDirectory;
    const fs::path root = storageURL_ ? storageURL_->parent_path() : cache;
    return [this, artifactID, entry, fromHubListing, cache, root, verifying](const ProgressHandler& progress,
                                                                             std::stop_token stop) {
        const TrustedModelDownload trusted = fromHubListing ? entryFromHubListing(entry, cache, root, stop) : entry;
        // The empty measure makes resolveSource build its default probe from the configuration.
        const ModelDownloadSource source = resolveSource(artifactID, trusted, {}, stop);
        const InstallerOptions options{configuration_.hubs, configuration_.transfer, root};
        const fs::path folder = ModelSnapshotInstaller::install(
            trusted, cache, source, options, [&progress](std::int64_t completed, std::int64_t total) { progress(completed, total); }, stop);
        // Comes after the install has returned, so the status changes only once the files are in
        // place.
        markVerifying(artifactID, true);
        if (verifying) verifying();
        try {
            // Takes mutex_ itself, which is one reason why this operation must not be run with the
            // lock held.
            ensureLegalDocuments(artifactID);
        } catch (...) {
            // Missing licence texts do not fail the download; licenseReady records them.
        }
        return folder;
    };
}

}  // namespace tessaril::models

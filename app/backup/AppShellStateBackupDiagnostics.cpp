// The backup facet's checks and repairs: a quick or full check of the target's repository on the pool with
// its progress published here, at least backupDiagnosticMinimumDuration visible, and a repair that stops the
// worker, backs up again what the report names, checks once more and restarts the worker.

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/backup/BackupFolderChecks.hpp"
#include "app/shell/AppShellState.hpp"
#include "backup/BackupEngine.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/Repository.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"

namespace tessaril {

namespace fs = std::filesystem;

namespace {

// Anything wrong with vault.json ends in an exception: a file that won't open throws
// filesystem_error, bad JSON a parse error, and an absent or non-string vaultID a json error. The
// diagnostic task calls this inside its try block, so each of these reaches the user as
// backupDiagnosticError.
std::string vaultIDOf(const fs::path& metadata) {
    std::ifstream input(metadata / "vault.json", std::ios::binary);
    if (!input) throw fs::filesystem_error("vault.json", metadata / "vault.json", std::make_error_code(std::errc::no_such_file_or_directory));
    std::stringstream buffer;
    buffer << input.rdbuf();
    return nlohmann::json::parse(buffer.str()).at("vaultID").get<std::string>();
}

// An exception_ptr can't be inspected directly, so it is rethrown here and sorted by its handler.
// The pointer must not be null, since rethrowing a null one is undefined; the caller tests it
// first.
bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// True for one case of one error type; other repository errors, such as those about damaged data,
// must not mark the key as rejected. Needs a non-null pointer, as above.
bool isKeyRejection(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const backup::BackupRepositoryError& repository) {
        return repository.errorCase() == backup::BackupRepositoryError::Case::keyValidationFailed;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Confirms by throwing that the folder now at this path is still the one the record was made for.
// Diagnosis and repair both call it first in their pool task, before the repository is touched,
// because another volume may since have been mounted at the same path.
void AppShellState::verifyBackupTargetIdentity(const BackupTargetRecord& record, const fs::path& root,
                                               const fs::path& vaultRoot) {
    backupfacet::validateBackupFolderTarget(root, vaultRoot);
    const auto configuration = backup::decodeLocalFolderConfiguration(record.configurationData);
    const auto current = backup::folderIdentity(root);
    using Error = backup::LocalFolderTargetError;
    // An identifier counts only when both sides have one. A record holding volume "A" against a
    // folder on "B" throws, while a record without a volume identifier passes this test and rests
    // on the file identifier below.
    if (configuration.volumeIdentifier && current.volumeIdentifier &&
        *configuration.volumeIdentifier != *current.volumeIdentifier)
        throw Error(Error::Case::targetIdentityChanged);
    if (configuration.fileResourceIdentifier && current.fileResourceIdentifier &&
        *configuration.fileResourceIdentifier != *current.fileResourceIdentifier)
        throw Error(Error::Case::targetIdentityChanged);
}

// Runs on the main thread up to startTask, then on the pool, and returns to the main thread
// through postToMain. The shell's values are copied into locals first, so the pool part works on
// one fixed set of them even if the target or key changes meanwhile. repairedCount is empty for a
// plain check; repairBackup passes the number of affected items.
void AppShellState::startBackupDiagnostics(backup::BackupDiagnosticMode mode, std::optional<int> repairedCount) {
    // Refuses silently when another diagnosis, repair or backup is under way, when entries still
    // wait for backup, or when the store, target, key or key ID is absent. The dereferences below
    // rely on this guard.
    if (isBackupDiagnosing() || isBackupRepairing() || isBackupRunning() || backupMetrics().pendingCount != 0 || !store ||
        !backupFolderTarget() || !backupFolderTargetURL() || !backupKeyMemory || !backupMasterKeyID())
        return;
    // Shared ownership keeps the bytes behind key->span() alive until the task ends, whatever
    // happens to backupKeyMemory in the meantime.
    auto key = std::make_shared<backup::KeyCopy>(backupKeyMemory->copyKeyData());
    isBackupDiagnosticPickerPresented = false;
    isBackupDiagnosing = true;
    backupDiagnosticMode = mode;
    backupDiagnosticError = std::nullopt;
    backupDiagnosticRepairedCount = repairedCount;
    // The handle is the identity of this run: callbacks compare it with backupDiagnosticTask to
    // tell whether they still belong to the current diagnosis.
    auto handle = std::make_shared<BackupTaskHandle>(++backupWorkerGeneration);
    backupDiagnosticTask = handle;
    const auto record = *backupFolderTarget();
    const auto root = *backupFolderTargetURL();
    const auto keyID = *backupMasterKeyID();
    auto vaultStore = store;
    const auto* clock = backupClock;
    const auto minimum = backupDiagnosticMinimumDuration;
    // Taken before the task is queued, so time spent waiting for a pool thread counts towards the
    // minimum. With a minimum of 2 s, a check that ends 0.5 s after this point waits another 1.5
    // s.
    const auto started = clock->steadyNow();
    startTask([this, handle, record, root, keyID, vaultStore, key, clock, minimum, started, mode](platform::TaskContext& context) {
        // Two sources can end the check, the handle and the pool's own context, and both feed this
        // one stop_source. The callbacks are declared after it and so are destroyed before it; if
        // a stop was already requested, the callback fires as it is constructed.
        std::stop_source stop;
        std::stop_callback fromCheck(handle->token(), [&] { stop.request_stop(); });
        std::stop_callback fromShell(context.stop, [&] { stop.request_stop(); });
        std::optional<backup::BackupDiagnosticReport> report;
        std::exception_ptr error;
        const auto publishProgress = [this, handle](backup::BackupDiagnosticProgress progress) {
            postToMain([this, handle, progress] {
                // Progress is posted from the pool and may arrive after the run has ended or been
                // replaced, so a stale value is dropped here.
                if (isBackupDiagnosing() && backupDiagnosticTask == handle) backupDiagnosticProgress = progress;
            });
        };
        try {
            verifyBackupTargetIdentity(record, root, vaultStore->rootURL());
            const auto entries = vaultStore->fetchBackupManifestEntries(record.id);
            const auto vaultID = vaultIDOf(vaultStore->metadataURL());
            backup::BackupDiagnosticProgress totals;
            totals.totalFiles = static_cast<std::int64_t>(entries.size());
            // A negative size counts as zero: sizes of 100, -1 and 50 give a total of 150.
            for (const auto& entry : entries) totals.totalBytes += std::max<std::int64_t>(entry.encryptedSize, 0);
            publishProgress(totals);
            report = backup::runBackupDiagnostics(root, vaultID, keyID, key->span(), vaultStore->metadataURL(), entries,
                                                  mode, publishProgress, stop.get_token());
            // Published before the wait, so that the finished state is what stands during the rest
            // of the minimum duration.
            publishProgress({totals.totalFiles, totals.totalFiles, 1, 1});
            // A wait cut short counts as cancellation, and the report is then not published.
            // Exceptions from the steps above skip the wait, so failures show without delay.
            if (!clock->sleepUntil(started + minimum, stop.get_token())) throw platform::CancellationError("cancelled");
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([this, handle, record, report, error] {
            if (error) {
                // A cancelled run ends without a message. Other errors are shown, and the report
                // of an earlier run stays in place.
                if (!isCancellation(error)) {
                    backupDiagnosticError = L10n::userMessage(error);
                    if (isKeyRejection(error)) {
                        backupRepositoryKeyRejected = true;
                        backupRecoveryKey = std::nullopt;
                    }
                }
            } else if (!handle->isCancelled() && backupFolderTarget() && backupFolderTarget()->id == record.id) {
                backupDiagnosticReport = report;
                backupDiagnosticIssueCount = static_cast<int>(report->issues.size());
            }
            // If a newer run has taken over backupDiagnosticTask, its flag and handle must be left
            // alone. finish() follows the reset, so whatever it sets off finds the state already
            // cleared.
            if (!backupDiagnosticTask || backupDiagnosticTask == handle) {
                isBackupDiagnosing = false;
                backupDiagnosticTask = nullptr;
            }
            handle->finish();
        });
    });
}

// Passes through three stages: the worker is cancelled and waited for, the report's items are
// scheduled again on the pool, and the outcome is applied on the main thread. isBackupRepairing
// stays set across the stages to keep a second repair or a diagnosis from starting. Needs a report
// with at least one issue.
void AppShellState::repairBackup() {
    if (isBackupDiagnosing() || isBackupRepairing() || isBackupRunning() || !backupDiagnosticReport() ||
        backupDiagnosticReport()->issues.empty() || !store || !backupFolderTarget() || !backupFolderTargetURL() ||
        !backupKeyMemory || !backupMasterKeyID())
        return;
    auto key = std::make_shared<backup::KeyCopy>(backupKeyMemory->copyKeyData());
    isBackupRepairing = true;
    backupDiagnosticError = std::nullopt;
    const auto record = *backupFolderTarget();
    const auto root = *backupFolderTargetURL();
    const auto keyID = *backupMasterKeyID();
    // A copy, because the published report is cleared below while its mode and item count are
    // still needed.
    const auto report = *backupDiagnosticReport();
    auto vaultStore = store;
    // Every path that leaves the repair must come through here; otherwise the worker stopped for
    // it would stay stopped and the flag would block later runs.
    const auto finish = [this] {
        isBackupRepairing = false;
        startBackupWorker();
    };
    const auto repair = [this, key, record, root, keyID, report, vaultStore, finish] {
        // The target may have been changed or removed while the worker was winding down; the old
        // report then no longer applies.
        if (!backupFolderTarget() || backupFolderTarget()->id != record.id) return finish();
        startTask([this, key, record, root, keyID, report, vaultStore, finish](platform::TaskContext&) {
            std::optional<BackupMetrics> metrics;
            std::exception_ptr error;
            try {
                verifyBackupTargetIdentity(record, root, vaultStore->rootURL());
                backup::BackupEngine engine(*vaultStore, record.id, root, key->span(), keyID);
                metrics = engine.scheduleRepair(report);
            } catch (...) {
                error = std::current_exception();
            }
            postToMain([this, metrics, error, report, finish] {
                if (error) {
                    backupDiagnosticError = L10n::userMessage(error);
                    return finish();
                }
                // The order matters: startBackupDiagnostics reads the pending count from these
                // metrics and refuses while isBackupRepairing is set, so both are updated before
                // the call.
                backupMetrics = *metrics;
                backupDiagnosticReport = std::nullopt;
                backupDiagnosticIssueCount = std::nullopt;
                isBackupRepairing = false;
                startBackupDiagnostics(report.mode, static_cast<int>(report.affectedItemCount()));
                finish();
            });
        });
    };
    auto worker = backupWorkerTask;
    if (!worker) return repair();
    worker->cancel();
    // The engine must not schedule while the worker is still running, so the repair waits for its
    // end and not just for the cancel request. The pointer is cleared only if it still names that
    // worker.
    worker->whenEnded([this, worker, repair] {
        if (backupWorkerTask == worker) backupWorkerTask = nullptr;
        repair();
    });
}

}  // namespace tessaril

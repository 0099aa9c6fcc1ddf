// The backup facet of the shell state: the backup worker, the key lifecycle and the folder target actions.
// Everything here runs on the main thread; keyring, owner-check, store and folder work runs on the pool
// through startTask and comes back through postToMain.

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/backup/BackupFolderChecks.hpp"
#include "app/shell/AppShellState.hpp"
#include "backup/BackupEngine.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/MasterKeyStore.hpp"
#include "backup/Repository.hpp"
#include "backup/RestoreSource.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {

namespace fs = std::filesystem;

namespace {

// The language is looked up on each call, so a message built after a language change already uses
// the new one.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// The keyring's "item not found" status, as the re-check reports a key id the vault no longer records.
constexpr std::int32_t keyringItemNotFound = -25300;

// What one worker needs from start to end, shared by the closures that hop between the main thread
// and the pool. Store, target, folder and key are fixed when the run is made: later changes in the
// shell do not reach a running worker, so a new target or key takes effect only with a new run.
struct BackupWorkerRun {
    std::shared_ptr<BackupTaskHandle> handle;
    std::shared_ptr<VaultStore> store;
    std::string targetID;
    fs::path targetRoot;
    std::string masterKeyID;
    std::shared_ptr<backup::BackupKeyMemory> key;
    std::shared_ptr<backup::BackupEngine> engine;  // made and used on the pool, one step at a time
};
using Run = std::shared_ptr<BackupWorkerRun>;

void workerCheck(AppShellState& shell, const Run& run);

// The exit of a worker, reached once per run, because it takes one off liveBackupWorkers. finish()
// comes last so that whoever waits through whenEnded finds the shell's pointers and counter
// settled and the engine released.
void workerEnd(AppShellState& shell, const Run& run) {
    // The running flag is cleared when this run is the current worker or when no worker is
    // current. If another worker has taken its place, the flag belongs to that one and is left
    // alone.
    if (shell.backupWorkerTask == run->handle) {
        shell.backupWorkerTask = nullptr;
        if (shell.isBackupRunning()) shell.isBackupRunning = false;
    } else if (!shell.backupWorkerTask && shell.isBackupRunning()) {
        shell.isBackupRunning = false;
    }
    if (shell.backupRetiringWorker == run->handle) shell.backupRetiringWorker = nullptr;
    --shell.liveBackupWorkers;
    run->engine.reset();
    run->handle->finish();
}

// The pause between two cycles: a worker goes check, pass if there is work, sleep, then check
// again. Clock and interval are read here on the main thread, so a changed interval applies from
// the next sleep.
void workerSleep(AppShellState& shell, const Run& run) {
    const auto* clock = shell.backupClock;
    const auto interval = shell.backupWorkerInterval;
    auto* target = &shell;
    shell.startTask([target, run, clock, interval](platform::TaskContext& context) {
        // sleepFor takes a single token but two parties may end the wait: the worker's own handle
        // and the shell's task context. Both are forwarded to one stop source, so cancelling a
        // worker does not have to wait out the interval.
        std::stop_source both;
        std::stop_callback fromWorker(run->handle->token(), [&] { both.request_stop(); });
        std::stop_callback fromShell(context.stop, [&] { both.request_stop(); });
        clock->sleepFor(interval, both.get_token());
        target->postToMain([target, run] {
            // A sleep cut short and one that ran its full time both arrive here; the handle
            // decides whether the worker ends or starts its next check.
            if (run->handle->isCancelled()) workerEnd(*target, run);
            else workerCheck(*target, run);
        });
    });
}

// The clean-state step after a clean check or pass.
void cleanState(AppShellState& shell) {
    // Every field is compared before it is written, so an idle check that changes nothing assigns
    // nothing.
    if (shell.backupLastError()) shell.backupLastError = std::nullopt;
    // The published target takes its last success time from backupMetrics, so callers must publish
    // fresh metrics before this step. For example, a target marked inaccessible becomes ready with
    // no error, while one already ready with the same time and no error is not touched.
    if (const auto& target = shell.backupFolderTarget()) {
        const auto& metrics = shell.backupMetrics();
        if (target->status != BackupTargetStatus::ready || target->lastSuccessAt != metrics.lastSuccessAt ||
            target->lastError) {
            auto refreshed = *target;
            refreshed.status = BackupTargetStatus::ready;
            refreshed.lastSuccessAt = metrics.lastSuccessAt;
            refreshed.lastError = std::nullopt;
            shell.backupFolderTarget = refreshed;
        }
    }
    if (shell.isBackupRunning()) shell.isBackupRunning = false;
}

// Sorts a failed check or pass into an ending or a retry. Cancellation and a rejected key end the
// worker. A recovery gate other than invalidGeneration sleeps without showing an error. Everything
// else, invalidGeneration included, leaves the try block and reaches the general path below, which
// shows the message and tries again after a sleep.
void workerFailure(AppShellState& shell, const Run& run, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        workerEnd(shell, run);
        return;
    } catch (const VaultStore::RecoveryGateError& gate) {
        if (gate.errorCase() == VaultStore::RecoveryGateError::Case::recoveryPaused) {
            // Paused recovery also withdraws an older message; the other gate cases leave it
            // standing.
            if (shell.backupLastError()) shell.backupLastError = std::nullopt;
        }
        if (gate.errorCase() != VaultStore::RecoveryGateError::Case::invalidGeneration) {
            if (shell.isBackupRunning()) shell.isBackupRunning = false;
            workerSleep(shell, run);
            return;
        }
    } catch (const backup::BackupRepositoryError& repository) {
        if (repository.errorCase() == backup::BackupRepositoryError::Case::keyValidationFailed) {
            // The same key would be refused again, so there is no retry. This flag keeps
            // startBackupWorker from starting until a key is installed, the local key is cleared
            // or an unlock finds no key.
            shell.backupRepositoryKeyRejected = true;
            shell.backupRecoveryKey = std::nullopt;
            shell.backupLastError = L10n::userMessage(error);
            workerEnd(shell, run);
            return;
        }
    } catch (...) {
    }
    const auto message = L10n::userMessage(error);
    if (shell.backupLastError() != message) shell.backupLastError = message;
    auto* target = &shell;
    // The failed step may have changed the counts before it threw, so they are read again from the
    // store. If that read fails too, the old figures stay. The running flag is cleared only after
    // the read, together with the new figures.
    shell.startTask([target, run](platform::TaskContext&) {
        std::optional<BackupMetrics> metrics;
        try {
            metrics = run->store->fetchBackupTargetSummary(run->targetID);
        } catch (const std::exception&) {
        }
        target->postToMain([target, run, metrics] {
            if (metrics) target->backupMetrics = *metrics;
            if (target->isBackupRunning()) target->isBackupRunning = false;
            if (run->handle->isCancelled()) workerEnd(*target, run);
            else workerSleep(*target, run);
        });
    });
}

// Runs one backup pass for a worker whose check found pending work. The running flag is set before
// the task is queued, so it already shows while the pass waits for a pool thread.
void workerPass(AppShellState& shell, const Run& run) {
    shell.isBackupRunning = true;
    auto* target = &shell;
    shell.startTask([target, run](platform::TaskContext&) {
        std::optional<BackupMetrics> metrics;
        std::exception_ptr error;
        try {
            // beginBackupRun and endBackupRun bracket the pass. The inner catch holds the engine's
            // error so that the end call still happens; when the begin call itself throws, there
            // is no run to end and that error is reported instead.
            run->store->beginBackupRun(run->targetID);
            try {
                metrics = run->engine->run(false);
            } catch (...) {
                error = std::current_exception();
            }
            run->store->endBackupRun(run->targetID);
        } catch (...) {
            error = std::current_exception();
        }
        target->postToMain([target, run, metrics, error] {
            // A cancelled worker publishes nothing more: its target may be gone or replaced.
            if (run->handle->isCancelled()) return workerEnd(*target, run);
            if (error) return workerFailure(*target, run, error);
            // With no error the engine has returned its metrics, so the optional holds a value.
            // They are published before cleanState, which reads them.
            target->backupMetrics = *metrics;
            cleanState(*target);
            workerSleep(*target, run);
        });
    });
}

// The start of each cycle. It asks the engine whether anything is waiting and then either sleeps
// or goes on to workerPass; cancellation is tested before the task is queued and again when its
// result arrives.
void workerCheck(AppShellState& shell, const Run& run) {
    if (run->handle->isCancelled()) return workerEnd(shell, run);
    auto* target = &shell;
    shell.startTask([target, run](platform::TaskContext&) {
        std::optional<std::pair<BackupMetrics, bool>> outcome;
        std::exception_ptr error;
        try {
            // The engine is built on the first check and kept for later cycles, on the pool rather
            // than in startBackupWorker. If building it throws, the pointer stays empty and the
            // next check builds it again.
            if (!run->engine) {
                auto key = run->key->copyKeyData();
                run->engine = std::make_shared<backup::BackupEngine>(*run->store, run->targetID, run->targetRoot,
                                                                     key.span(), run->masterKeyID);
            }
            outcome = run->engine->hasPendingWork();
        } catch (...) {
            error = std::current_exception();
        }
        target->postToMain([target, run, outcome, error] {
            if (run->handle->isCancelled()) return workerEnd(*target, run);
            if (error) return workerFailure(*target, run, error);
            if (outcome->first != target->backupMetrics()) target->backupMetrics = outcome->first;
            // The second value says whether work is pending. With false the cycle closes as clean
            // and sleeps; with true the metrics just published stand until the pass replaces them.
            if (!outcome->second) {
                cleanState(*target);
                return workerSleep(*target, run);
            }
            workerPass(*target, run);
        });
    });
}

// Made on first use and then shared by the key operations; a store already set on the shell is
// kept. Called on the main thread, since it may write the shell's field.
std::shared_ptr<backup::KeyringBackupMasterKeyStore> keyStore(AppShellState& shell) {
    if (!shell.backupMasterKeyStore)
        shell.backupMasterKeyStore = std::make_shared<backup::KeyringBackupMasterKeyStore>(
            AppShellState::backupMasterKeyService, backup::BackupMasterKeyProtection::userPresence);
    return shell.backupMasterKeyStore;
}

std::shared_ptr<backup::DeviceOwnerAuthenticator> authenticator(AppShellState& shell) {
    if (!shell.backupOwnerAuthenticator)
        shell.backupOwnerAuthenticator = std::make_shared<backup::PolkitDeviceOwnerAuthenticator>();
    return shell.backupOwnerAuthenticator;
}

// Drops the held key after a failed unlock or a failed read of the key state. The default outcome
// is "locked"; a key that cannot be decoded counts as invalid data instead, because another unlock
// would not help, and that flag also stops startBackupWorker.
void handleBackupKeyUnlockFailure(AppShellState& shell, std::exception_ptr error) {
    shell.backupKeyMemory = nullptr;
    shell.holdsBackupKeyInMemory = false;
    shell.backupRecoveryKey = std::nullopt;
    shell.isBackupMasterKeyLocked = true;
    try {
        std::rethrow_exception(error);
    } catch (const backup::RecoveryKeyCodecError&) {
        shell.backupKeyDataInvalid = true;
        shell.isBackupMasterKeyLocked = false;
    } catch (const backup::BackupMasterKeyAuthenticationError& authentication) {
        // The user dismissed the owner check. The key stays locked, but no alert appears for a
        // choice the user just made.
        if (authentication.errorCase() == backup::BackupMasterKeyAuthenticationError::Case::cancelled) return;
    } catch (...) {
    }
    shell.activePresentation = WindowPresentation::error(text("无法解锁备份密钥"), L10n::userMessage(error));
}

// Owner check, keyring read and the store's missing flag on the pool; the outcome is installed here.
// `done` gets the error of any step (nothing was published then).
void unlockBackupMasterKey(AppShellState& shell, const std::string& masterKeyID, bool backedUp,
                           std::function<void(std::exception_ptr)> done) {
    // The collaborators are fetched on the main thread because the two accessors may create them;
    // the pool task then works with its own pointers and does not touch the shell's fields.
    auto owner = authenticator(shell);
    auto keys = keyStore(shell);
    auto vaultStore = shell.store;
    auto* target = &shell;
    shell.startTask([target, owner, keys, vaultStore, masterKeyID, backedUp, done](platform::TaskContext&) {
        std::shared_ptr<backup::KeyCopy> key;
        std::exception_ptr error;
        try {
            // The owner check comes first and its context goes into the keyring read. A refused
            // check throws, so neither the read nor the flag write below takes place.
            const auto context = owner->authenticate();
            if (auto loaded = keys->load(masterKeyID, &context)) key = std::make_shared<backup::KeyCopy>(std::move(*loaded));
            // Written in both directions: a key that was found clears an earlier missing mark, and
            // an absent one sets it. If this write throws, a key already loaded is not installed.
            if (vaultStore) vaultStore->setBackupKeyMissing(key == nullptr, masterKeyID);
        } catch (...) {
            error = std::current_exception();
        }
        target->postToMain([target, key, error, masterKeyID, backedUp, done] {
            if (error) return done(error);
            if (key) {
                // Installing must come first: it sets the key memory and clears the two flags that
                // startBackupWorker tests before it starts anything.
                target->installBackupKey(key->span(), masterKeyID, backedUp);
                target->startBackupWorker();
            } else {
                // The keyring answered but has no such key. That is not an error, and the state is
                // not "locked" either, since there is nothing to unlock; done still gets a null
                // error.
                target->backupKeyDataInvalid = false;
                target->backupRepositoryKeyRejected = false;
                target->backupKeyMemory = nullptr;
                target->holdsBackupKeyInMemory = false;
                target->backupRecoveryKey = std::nullopt;
                target->isBackupMasterKeyLocked = false;
            }
            done(nullptr);
        });
    });
}

// The state "no key held, none waiting to be unlocked". backupMasterKeyID is kept on purpose of
// later calls: refreshBackupKeyState needs it to look for the key again.
void keyNotUnlocked(AppShellState& shell) {
    shell.backupKeyMemory = nullptr;
    shell.holdsBackupKeyInMemory = false;
    shell.backupRecoveryKey = std::nullopt;
    shell.isBackupMasterKeyLocked = false;
}

// Throws when the file is absent, is not JSON, or has no string under "vaultID". The caller turns
// each of these into a failed key check, never into an empty identifier.
std::string readVaultID(const fs::path& metadata) {
    std::ifstream input(metadata / "vault.json", std::ios::binary);
    if (!input) throw fs::filesystem_error("vault.json", metadata / "vault.json", std::make_error_code(std::errc::no_such_file_or_directory));
    std::stringstream buffer;
    buffer << input.rdbuf();
    return nlohmann::json::parse(buffer.str()).at("vaultID").get<std::string>();
}

}  // namespace

// MARK: Worker

void AppShellState::startBackupWorker() {
    // May be called at any time: it does nothing while a worker exists or a condition is unmet. So
    // the operations in this file call it after each change that could make backups possible,
    // without testing the conditions themselves.
    if (backupWorkerTask || backupRepositoryKeyRejected() || backupKeyDataInvalid() || !isBackupRecoveryKeyBackedUp() ||
        !store || !backupFolderTarget() || !backupFolderTarget()->isEnabled || !backupFolderTargetURL() ||
        !backupKeyMemory || !backupMasterKeyID())
        return;
    // A cancelled worker may still be inside its pass: the new one starts once that one has ended.
    if (backupRetiringWorker && !backupRetiringWorker->hasEnded()) {
        // The flag keeps repeated calls during the wait from registering a second callback. When
        // the old worker ends, the whole method runs again, so a target or key that vanished
        // meanwhile is noticed then.
        if (!isBackupWorkerStartDeferred) {
            isBackupWorkerStartDeferred = true;
            backupRetiringWorker->whenEnded([this] {
                isBackupWorkerStartDeferred = false;
                startBackupWorker();
            });
        }
        return;
    }
    auto run = std::make_shared<BackupWorkerRun>();
    run->handle = std::make_shared<BackupTaskHandle>(++backupWorkerGeneration);
    run->store = store;
    run->targetID = backupFolderTarget()->id;
    run->targetRoot = *backupFolderTargetURL();
    run->masterKeyID = *backupMasterKeyID();
    {
        // The run gets its own copy of the key. Replacing or dropping the shell's key memory
        // therefore does not take the key from a worker that is still finishing a step.
        auto key = backupKeyMemory->copyKeyData();
        run->key = std::make_shared<backup::BackupKeyMemory>(key.span());
    }
    backupWorkerTask = run->handle;
    ++backupWorkersStarted;
    // workerEnd takes this one off again; the maximum records how many workers were ever alive at
    // the same time.
    maxLiveBackupWorkers = std::max(maxLiveBackupWorkers, ++liveBackupWorkers);
    workerCheck(*this, run);
}

// Cancels the worker, waits for its end, then does the same with the diagnostic task, and only
// then runs done. With neither present, done runs at once inside this call. The worker pointer
// stays set during the wait, so startBackupWorker cannot slip a new worker in.
void AppShellState::stopBackupTasks(std::function<void()> done) {
    auto worker = backupWorkerTask;
    auto check = backupDiagnosticTask;
    auto afterWorker = [this, check, done] {
        if (!check) return done();
        check->cancel();
        check->whenEnded([this, check, done] {
            // Cleared only if it still names the task that was waited for; a newer one is left
            // alone.
            if (backupDiagnosticTask == check) backupDiagnosticTask = nullptr;
            done();
        });
    };
    if (!worker) return afterWorker();
    worker->cancel();
    worker->whenEnded([this, worker, afterWorker] {
        if (backupWorkerTask == worker) backupWorkerTask = nullptr;
        afterWorker();
    });
}

// MARK: Key lifecycle

void AppShellState::installBackupKey(std::span<const std::uint8_t> key, const std::string& masterKeyID, bool backedUp) {
    // Makes a key the current one. Both blocking flags are reset because they described the
    // previous key; left set, they would keep startBackupWorker from running with the new one.
    backupRepositoryKeyRejected = false;
    backupKeyDataInvalid = false;
    backupKeyMemory = std::make_shared<backup::BackupKeyMemory>(key);
    holdsBackupKeyInMemory = true;
    backupMasterKeyID = masterKeyID;
    isBackupMasterKeyLocked = false;
    try {
        // A key of the wrong length has no recovery text to show, but it stays installed in
        // memory. Otherwise the text is the format tag, a hyphen and the key in Base58.
        backup::requireMasterKeyLength(key);
        backupRecoveryKey = std::string(backup::recoveryKeyFormatTag) + "-" + backup::base58Encode(key);
    } catch (const std::exception&) {
        backupRecoveryKey = std::nullopt;
    }
    // One argument drives both flags: a key the vault records as backed up also counts as
    // exported, and any other key must be exported again before completeBackupSecuritySetup
    // accepts it.
    hasExportedBackupRecoveryKey = backedUp;
    isBackupRecoveryKeyBackedUp = backedUp;
}

// Two absent keys count as equal, and one present with one absent as different. The four-iterator
// comparison also covers lengths: a key that is merely a prefix of the other does not match.
bool AppShellState::isCurrentBackupKey(const std::optional<backup::RecoveryKeyMaterial>& material) const {
    if (!material || !backupKeyMemory) return !material && !backupKeyMemory;
    const auto held = backupKeyMemory->copyKeyData();
    return std::equal(held.span().begin(), held.span().end(), material->masterKey.begin(), material->masterKey.end());
}

// Reads the stored key row on the pool and decides on the main thread whether to unlock. Each path
// ends by clearing isBackupKeyOperationInProgress, which this method does not set itself.
void AppShellState::loadBackupKeyState(std::shared_ptr<VaultStore> vaultStore) {
    struct Read {
        std::optional<BackupKeyConfiguration> row;
        std::optional<BackupTargetRecord> target;
        std::exception_ptr rowError;
        std::exception_ptr targetError;
    };
    auto* target = this;
    startTask([target, vaultStore](platform::TaskContext&) {
        auto read = std::make_shared<Read>();
        try {
            read->row = vaultStore->fetchBackupKeyState();
            // The target matters only for a row of the known format whose key is not missing. Its
            // error is kept apart from the row's, so that the key identifier and the backed-up
            // flag are still published before the failure is handled.
            if (read->row && read->row->recoveryKeyFormat == backup::recoveryKeyFormatTag && !read->row->isMissing) {
                try {
                    read->target = vaultStore->fetchBackupTarget();
                } catch (...) {
                    read->targetError = std::current_exception();
                }
            }
        } catch (...) {
            read->rowError = std::current_exception();
        }
        target->postToMain([target, read] {
            auto& shell = *target;
            const auto finish = [&shell] { shell.isBackupKeyOperationInProgress = false; };
            if (read->rowError) {
                handleBackupKeyUnlockFailure(shell, read->rowError);
                return finish();
            }
            if (!read->row) return finish();
            const auto& row = *read->row;
            // Nothing from a row in an unknown format is published. The codec error makes the
            // failure handler mark the key data invalid rather than locked.
            if (row.recoveryKeyFormat != backup::recoveryKeyFormatTag) {
                handleBackupKeyUnlockFailure(
                    shell, std::make_exception_ptr(backup::RecoveryKeyCodecError::unsupportedFormat(row.recoveryKeyFormat)));
                return finish();
            }
            shell.backupMasterKeyID = row.masterKeyID;
            shell.isBackupRecoveryKeyBackedUp = row.isRecoveryKeyBackedUp;
            if (row.isMissing) {
                keyNotUnlocked(shell);
                return finish();
            }
            if (read->targetError) {
                handleBackupKeyUnlockFailure(shell, read->targetError);
                return finish();
            }
            // The owner is asked only when backups could follow: the target is enabled and the
            // recovery key is backed up. With a disabled target, for instance, the key simply
            // stays out of memory and no prompt appears.
            if (read->target && read->target->isEnabled && row.isRecoveryKeyBackedUp) {
                unlockBackupMasterKey(shell, row.masterKeyID, true, [target](std::exception_ptr error) {
                    if (error) handleBackupKeyUnlockFailure(*target, error);
                    target->isBackupKeyOperationInProgress = false;
                });
                // Returns without finish(): the operation is still under way, and the unlock's
                // callback clears the flag.
                return;
            }
            keyNotUnlocked(shell);
            finish();
        });
    });
}

// Tries the unlock again for a key whose identifier is already known. The flag taken here is
// released on each way out, including the callback of the unlock.
void AppShellState::refreshBackupKeyState() {
    if (!store || !backupMasterKeyID() || isBackupKeyOperationInProgress()) return;
    isBackupKeyOperationInProgress = true;
    const auto masterKeyID = *backupMasterKeyID();
    auto vaultStore = store;
    auto* target = this;
    startTask([target, vaultStore, masterKeyID](platform::TaskContext&) {
        std::optional<BackupKeyConfiguration> row;
        std::exception_ptr error;
        try {
            row = vaultStore->fetchBackupKeyState();
        } catch (...) {
            error = std::current_exception();
        }
        target->postToMain([target, row, error, masterKeyID] {
            auto& shell = *target;
            // The identifier was captured before the read. A row that is gone, or that now names
            // another key, is handled as if the keyring had no such item, so a different key is
            // not unlocked under the old identifier.
            if (error || !row || row->masterKeyID != masterKeyID) {
                handleBackupKeyUnlockFailure(
                    shell, error ? error
                                 : std::make_exception_ptr(backup::BackupMasterKeyStoreError::keychain(keyringItemNotFound)));
                shell.isBackupKeyOperationInProgress = false;
                return;
            }
            unlockBackupMasterKey(shell, masterKeyID, row->isRecoveryKeyBackedUp, [target](std::exception_ptr failure) {
                if (failure) handleBackupKeyUnlockFailure(*target, failure);
                target->isBackupKeyOperationInProgress = false;
            });
        });
    });
}

// Removes the key from this device. The operation flag is taken before the tasks are stopped,
// since that wait may be long and no other key operation may begin during it.
void AppShellState::clearLocalBackupKey() {
    if (!backupMasterKeyID() || isBackupKeyOperationInProgress()) return;
    isBackupKeyOperationInProgress = true;
    const auto masterKeyID = *backupMasterKeyID();
    auto keys = keyStore(*this);
    // The worker and the diagnostic task must have ended before the key is removed, so neither is
    // in the middle of a step when that happens.
    stopBackupTasks([this, keys, masterKeyID] {
        auto vaultStore = store;
        startTask([this, keys, vaultStore, masterKeyID](platform::TaskContext&) {
            std::exception_ptr error;
            try {
                keys->remove(masterKeyID);
                if (vaultStore) vaultStore->setBackupKeyMissing(true, masterKeyID);
            } catch (...) {
                error = std::current_exception();
            }
            postToMain([this, error] {
                if (error) {
                    activePresentation = WindowPresentation::error(text("无法清除本机密钥"), L10n::userMessage(error));
                    isBackupKeyOperationInProgress = false;
                    return;
                }
                // The key identifier and the backed-up flag are left as they are; only the held
                // key, its export state and the error flags are reset.
                backupKeyDataInvalid = false;
                backupRepositoryKeyRejected = false;
                keyNotUnlocked(*this);
                hasExportedBackupRecoveryKey = false;
                isBackupKeyOperationInProgress = false;
            });
        });
    });
}

void AppShellState::completeBackupSecuritySetup() {
    // The recovery text must exist and must have been exported first, because the next step
    // records in the vault that the user has a copy.
    if (!backupRecoveryKey() || !hasExportedBackupRecoveryKey() || !store) return;
    auto vaultStore = store;
    startTask([this, vaultStore](platform::TaskContext&) {
        std::exception_ptr error;
        try {
            vaultStore->setRecoveryKeyBackedUp(true);
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([this, error] {
            if (error) {
                activePresentation = WindowPresentation::error(text("无法保存安全设置"), L10n::userMessage(error));
                return;
            }
            // Published only after the vault has stored it, and before the start, because
            // startBackupWorker refuses a key that is not backed up.
            isBackupRecoveryKeyBackedUp = true;
            startBackupWorker();
        });
    });
}

// Decides whether a key may be used with the current backup folder. No folder at all means nothing
// to contradict it, so it passes; a target without a reachable folder is an error. Those early
// answers call done inside this call, the others arrive later on the main thread.
void AppShellState::checkRecoveryKeyAgainstTarget(const backup::RecoveryKeyMaterial& material,
                                                  std::function<void(std::exception_ptr)> done) {
    using SourceError = backup::BackupRecoverySourceReader::SourceError;
    if (!store || (backupFolderTarget() && !backupFolderTargetURL()))
        return done(std::make_exception_ptr(SourceError(SourceError::Case::unavailable)));
    if (!backupFolderTargetURL()) return done(nullptr);
    const auto folder = *backupFolderTargetURL();
    const auto targetID = backupFolderTarget() ? std::optional<std::string>(backupFolderTarget()->id) : std::nullopt;
    const auto heldKeyID = backupMasterKeyID();
    auto vaultStore = store;
    auto key = std::make_shared<backup::RecoveryKeyMaterial>(material);
    startTask([this, folder, targetID, heldKeyID, vaultStore, key, done](platform::TaskContext&) {
        std::exception_ptr error;
        try {
            std::error_code ignored;
            // Looks at the entry itself without following links, so a dangling link of that name
            // still counts as a repository and goes on to the key check.
            if (!fs::exists(fs::symlink_status(folder / backup::repositoryFolderName, ignored))) {
                if (targetID) {
                    // A folder without a repository is fine for a target that has never been
                    // backed up. With 0 items and no last success the key passes; with 3 items
                    // recorded, the repository ought to be there and the check fails.
                    const auto summary = vaultStore->fetchBackupTargetSummary(*targetID);
                    if (summary.backedUpCount >= 1 || summary.lastSuccessAt)
                        throw SourceError(SourceError::Case::invalidRepository);
                }
            } else {
                const auto vaultID = readVaultID(vaultStore->metadataURL());
                // The key has to open the repository, and then two identities are compared: the
                // vault's, and the key's if the shell knows one. Without a known key identifier, a
                // key that opens this vault's repository is accepted.
                const auto identity = backup::verifyRestoreKey(folder, key->masterKey);
                if (identity.vaultID != vaultID)
                    throw backup::BackupRepositoryError(backup::BackupRepositoryError::Case::belongsToAnotherVault);
                if (heldKeyID && *heldKeyID != identity.keyID)
                    throw backup::BackupRepositoryError(backup::BackupRepositoryError::Case::usesAnotherKey);
            }
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([done, error] { done(error); });
    });
}

// MARK: Recovery key import

void AppShellState::importRecoveryKey(const backup::RecoveryKeyMaterial& material) {
    if (isBackupKeyOperationInProgress() || !store) return;
    // A known identifier is reused, so the import overwrites that keyring entry instead of adding
    // a second one; a new identifier is made only when there is none.
    const std::string masterKeyID = backupMasterKeyID() ? *backupMasterKeyID() : platform::randomUUIDUppercase();
    std::shared_ptr<backup::KeyCopy> previous;
    // The held key is copied before anything changes; it is what the rollback puts back into the
    // keyring.
    if (backupKeyMemory) previous = std::make_shared<backup::KeyCopy>(backupKeyMemory->copyKeyData());
    auto keys = keyStore(*this);
    auto vaultStore = store;
    auto key = std::make_shared<backup::RecoveryKeyMaterial>(material);
    isBackupKeyOperationInProgress = true;
    const auto fail = [this](std::exception_ptr error) {
        activePresentation = WindowPresentation::error(text("无法导入恢复密钥"), L10n::userMessage(error));
        isBackupKeyOperationInProgress = false;
    };
    const auto writeKey = [this, keys, vaultStore, key, masterKeyID, previous, fail] {
        startTask([this, keys, vaultStore, key, masterKeyID, previous, fail](platform::TaskContext&) {
            std::exception_ptr error;
            try {
                // The keyring is written before the vault row, so the vault does not record a key
                // that was never stored. If the row fails, the keyring entry is undone, and an
                // error during that undo is swallowed so that the user sees the original cause.
                keys->save(key->masterKey, masterKeyID);
                try {
                    vaultStore->saveBackupKeyState(BackupKeyConfiguration{masterKeyID, key->format, true, false});
                } catch (...) {
                    error = std::current_exception();
                    // The keyring goes back to what it held before the import.
                    try {
                        if (previous) keys->save(previous->span(), masterKeyID);
                        else keys->remove(masterKeyID);
                    } catch (...) {
                    }
                }
            } catch (...) {
                if (!error) error = std::current_exception();
            }
            postToMain([this, key, masterKeyID, error, fail] {
                if (error) return fail(error);
                // Passes true because a user who typed in the recovery key evidently has a copy of
                // it. The worker starts after this, and the operation flag is released last.
                installBackupKey(key->masterKey, masterKeyID, true);
                hasExportedBackupRecoveryKey = true;
                backupKeyTransitionError = std::nullopt;
                startBackupWorker();
                isBackupKeyOperationInProgress = false;
            });
        });
    };
    const auto check = [this, key, fail, writeKey] {
        checkRecoveryKeyAgainstTarget(*key, [this, fail, writeKey](std::exception_ptr error) {
            if (error) return fail(error);
            // Diagnostics are cancelled only once the key has passed, so a rejected key leaves
            // them running.
            auto diagnostics = backupDiagnosticTask;
            if (!diagnostics) return writeKey();
            diagnostics->cancel();
            diagnostics->whenEnded([this, diagnostics, writeKey] {
                if (backupDiagnosticTask == diagnostics) backupDiagnosticTask = nullptr;
                writeKey();
            });
        });
    };
    // The worker is ended before the check, so the repository is not being written while the key
    // is tried on it.
    auto worker = backupWorkerTask;
    if (!worker) return check();
    worker->cancel();
    worker->whenEnded([this, worker, check] {
        if (backupWorkerTask == worker) backupWorkerTask = nullptr;
        check();
    });
}

// MARK: Key rebuild

namespace {

// The arguments are passed twice: first to choose the template, then to fill its placeholders.
std::string transitionText(const char* key, std::exception_ptr error) {
    const std::vector<std::string> arguments{L10n::userMessage(error)};
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

}  // namespace

// Switches the vault to a new key and a fresh repository. This part runs up to the database switch
// and undoes itself on failure; finishBackupKeyRebuild does the rest, which is not undone.
void AppShellState::rebuildBackupWithNewKey(const backup::RecoveryKeyMaterial& material, bool keepPreviousBackup) {
    if (isBackupKeyOperationInProgress() || !store) return;
    if (backupFolderTarget() && !backupFolderTargetURL()) {
        backupKeyTransitionError = text("当前备份文件夹不可访问，请先恢复目标访问权限。");
        return;
    }
    // Unlike an import, a rebuild takes a new identifier every time, so the old keyring entry is
    // not overwritten, and a rollback can remove the new one without harm to the old.
    const std::string masterKeyID = platform::randomUUIDUppercase();
    isBackupKeyOperationInProgress = true;
    backupKeyTransitionError = std::nullopt;
    auto key = std::make_shared<backup::RecoveryKeyMaterial>(material);
    auto keys = keyStore(*this);
    auto vaultStore = store;
    const auto folder = backupFolderTargetURL();
    const auto targetID = backupFolderTarget() ? std::optional<std::string>(backupFolderTarget()->id) : std::nullopt;
    stopBackupTasks([this, key, keys, vaultStore, folder, targetID, masterKeyID, keepPreviousBackup] {
        // Up to the database switch, on the pool; outcome A before anything moved, B with the rollback.
        startTask([this, key, keys, vaultStore, folder, targetID, masterKeyID, keepPreviousBackup](platform::TaskContext&) {
            std::optional<fs::path> archived;
            std::exception_ptr failure;
            try {
                // When the old backup is to be deleted, it must not hold the last copy of a file,
                // so the vault's local files are checked before anything is changed. If the old
                // backup is kept, the check is skipped.
                if (!keepPreviousBackup) vaultStore->checkLocalFilesPresent();
                keys->save(key->masterKey, masterKeyID);
                try {
                    // The old repository is moved aside before the database switch. If the switch
                    // fails, archived tells the rollback what to move back; if the move itself
                    // fails, archived is empty and only the new key is removed.
                    if (folder) archived = backup::archivePreviousRepository(*folder);
                    vaultStore->rebuildBackupTargetForKey(BackupKeyConfiguration{masterKeyID, key->format, true, false}, targetID);
                } catch (...) {
                    // The first error is the one reported. Moving the folder back and removing the
                    // key have separate try blocks, so a failure in one does not prevent the
                    // other.
                    failure = std::current_exception();
                    try {
                        if (archived && folder) backup::restoreArchivedRepository(*archived, *folder);
                    } catch (...) {
                    }
                    try {
                        keys->remove(masterKeyID);
                    } catch (...) {
                    }
                }
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            postToMain([this, key, vaultStore, folder, targetID, masterKeyID, keepPreviousBackup, archived, failure] {
                if (failure) {
                    backupKeyTransitionError = transitionText("app.rebuildBackupError", failure);
                    isBackupKeyOperationInProgress = false;
                    return;
                }
                installBackupKey(key->masterKey, masterKeyID, true);
                finishBackupKeyRebuild(vaultStore, folder, targetID, masterKeyID, keepPreviousBackup, archived);
            });
        });
    });
}

// After the key is installed: the missing flag, the published reset, the queue, the removal of the old
// backup and the worker, each step published before the next one starts.
void AppShellState::finishBackupKeyRebuild(std::shared_ptr<VaultStore> vaultStore, std::optional<fs::path> folder,
                                           std::optional<std::string> targetID, std::string masterKeyID,
                                           bool keepPreviousBackup, std::optional<fs::path> archived) {
    // The steps are built back to front, each closure holding the next. The worker start is the
    // last of them and also releases the operation flag, which has been held since
    // rebuildBackupWithNewKey.
    auto restartWorker = [this] {
        startBackupWorker();
        isBackupKeyOperationInProgress = false;
    };
    auto removeArchive = [this, folder, keepPreviousBackup, archived, restartWorker] {
        // There is nothing to delete when the user keeps the old backup, when no repository was
        // archived or when no folder is set; the chain then goes straight to the worker.
        if (keepPreviousBackup || !archived || !folder) return restartWorker();
        // A removal function set on the shell replaces the default. It is copied here on the main
        // thread, because the task calls it on the pool.
        auto remove = removeArchivedBackup;
        if (!remove) remove = [](const fs::path& archive, std::error_code& error) { fs::remove_all(archive, error); };
        startTask([this, archived, restartWorker, remove](platform::TaskContext&) {
            std::error_code error;
            remove(*archived, error);
            std::exception_ptr removalFailure;
            if (error) removalFailure = std::make_exception_ptr(fs::filesystem_error("remove", *archived, error));
            postToMain([this, removalFailure, restartWorker] {
                // A leftover archive is reported but does not stop the new backup, which does not
                // depend on it.
                if (removalFailure) backupKeyTransitionError = transitionText("app.oldBackupNotDeleted", removalFailure);
                restartWorker();
            });
        });
    };
    startTask([this, vaultStore, targetID, masterKeyID, keepPreviousBackup, archived, removeArchive](platform::TaskContext&) {
        std::exception_ptr missingFailure;
        try {
            vaultStore->setBackupKeyMissing(false, masterKeyID);
        } catch (...) {
            missingFailure = std::current_exception();
        }
        postToMain([this, vaultStore, targetID, keepPreviousBackup, archived, removeArchive, missingFailure] {
            // Ends the sequence before the archive is touched, so the old backup is still on disk
            // when the message appears.
            if (missingFailure) {
                backupKeyTransitionError = transitionText("app.rebuildBackupError", missingFailure);
                isBackupKeyOperationInProgress = false;
                return;
            }
            hasExportedBackupRecoveryKey = true;
            // The archive's place is published only when it is kept; otherwise it is about to be
            // deleted and the path would lead nowhere.
            backupLastArchivedURL = keepPreviousBackup ? archived : std::nullopt;
            // These results describe the repository that was just replaced and would mislead next
            // to the new one.
            backupDiagnosticReport = std::nullopt;
            backupDiagnosticIssueCount = std::nullopt;
            backupDiagnosticError = std::nullopt;
            backupDiagnosticRepairedCount = std::nullopt;
            backupLastError = std::nullopt;
            if (!targetID) return removeArchive();
            startTask([this, vaultStore, targetID, removeArchive](platform::TaskContext&) {
                std::exception_ptr queueFailure;
                std::optional<BackupMetrics> metrics;
                try {
                    // The queue is rebuilt for the new, empty repository before the summary is
                    // read, so the published counts belong to it. If either call throws, the
                    // message is set and the chain still goes on to the archive and the worker.
                    vaultStore->refreshBackupInbox(*targetID);
                    metrics = vaultStore->fetchBackupTargetSummary(*targetID);
                } catch (...) {
                    queueFailure = std::current_exception();
                }
                postToMain([this, metrics, queueFailure, removeArchive] {
                    if (metrics) backupMetrics = *metrics;
                    if (queueFailure) backupKeyTransitionError = transitionText("app.keyQueueNotReady", queueFailure);
                    removeArchive();
                });
            });
        });
    });
}

// MARK: Folder target

namespace {

// The key state as read on the pool, or the error of that read. The error is carried along instead
// of thrown because it matters only if no key is held, which is decided later on the main thread.
struct KeyFollowUp {
    std::optional<BackupKeyConfiguration> keyState;
    std::exception_ptr keyStateError;
};

KeyFollowUp readKeyFollowUp(VaultStore& vaultStore) {
    KeyFollowUp followUp;
    try {
        followUp.keyState = vaultStore.fetchBackupKeyState();
    } catch (...) {
        followUp.keyStateError = std::current_exception();
    }
    return followUp;
}

// The key step after a target was published; false when the key state could not be read.
bool applyKeyFollowUp(AppShellState& shell, const KeyFollowUp& followUp, bool reinstallHeldKey) {
    // With a key already held, the stored state is not needed and even a failed read is ignored.
    // Reinstalling clears the rejected-key flag, which belonged to the previous folder; choosing a
    // folder asks for that, loading one does not.
    if (shell.backupKeyMemory && shell.backupMasterKeyID()) {
        if (reinstallHeldKey) {
            const auto key = shell.backupKeyMemory->copyKeyData();
            shell.installBackupKey(key.span(), *shell.backupMasterKeyID(), shell.isBackupRecoveryKeyBackedUp());
        }
        return true;
    }
    if (shell.backupKeyMemory || !shell.backupMasterKeyID()) return true;
    if (followUp.keyStateError) return false;
    const auto& state = followUp.keyState;
    // The unlock may ask the owner, so it is started only if the target is enabled, the key is
    // backed up and it is not marked missing. Otherwise the target simply stays without a key.
    if (state && shell.backupFolderTarget() && shell.backupFolderTarget()->isEnabled && state->isRecoveryKeyBackedUp &&
        !state->isMissing)
        shell.refreshBackupKeyState();
    return true;
}

// The load's failure path, on the pool: the row read again and marked with why its folder is not usable
// ("identity_mismatch" for a folder that is now another one, else "inaccessible"); nothing without a row.
std::optional<BackupTargetRecord> markLoadedTargetUnusable(VaultStore& vaultStore, std::exception_ptr error) {
    std::optional<BackupTargetRecord> failed;
    try {
        // The row is read afresh, since the failure may have come before the caller had one. The
        // returned record carries the new status even if writing it to the vault fails, so the
        // window can still show the reason.
        failed = vaultStore.fetchBackupTarget();
    } catch (...) {
    }
    if (!failed) return failed;
    bool identityChanged = false;
    try {
        std::rethrow_exception(error);
    } catch (const backup::LocalFolderTargetError& folderError) {
        identityChanged = folderError.errorCase() == backup::LocalFolderTargetError::Case::targetIdentityChanged;
    } catch (...) {
    }
    failed->status = identityChanged ? BackupTargetStatus::identityMismatch : BackupTargetStatus::inaccessible;
    failed->lastError = L10n::userMessage(error);
    try {
        vaultStore.updateBackupTargetStatus(failed->id, failed->status, failed->lastError);
    } catch (...) {
    }
    return failed;
}

}  // namespace

// Without a folder this removes the target, otherwise it saves the chosen one. Both ways hold
// isBackupTargetOperationInProgress until their last step on the main thread, so a second call
// meanwhile does nothing.
void AppShellState::setBackupFolderTarget(const std::optional<fs::path>& folder) {
    if (isBackupTargetOperationInProgress() || !store) return;
    isBackupTargetOperationInProgress = true;
    auto vaultStore = store;
    if (!folder) {
        if (backupDiagnosticTask) backupDiagnosticTask->cancel();
        backupDiagnosticTask = nullptr;
        backupDiagnosticIssueCount = std::nullopt;
        backupDiagnosticReport = std::nullopt;
        backupDiagnosticError = std::nullopt;
        backupDiagnosticRepairedCount = std::nullopt;
        isBackupDiagnosticPickerPresented = false;
        if (backupWorkerTask) {
            // The removal does not wait for the worker. One that is still inside a step is
            // remembered as retiring, and startBackupWorker holds back a successor until it has
            // ended, so two workers do not overlap when a new folder is chosen quickly.
            backupWorkerTask->cancel();
            if (!backupWorkerTask->hasEnded()) backupRetiringWorker = backupWorkerTask;
        }
        backupWorkerTask = nullptr;
        startTask([this, vaultStore](platform::TaskContext&) {
            std::exception_ptr error;
            try {
                vaultStore->deleteBackupTarget();
            } catch (...) {
                error = std::current_exception();
            }
            postToMain([this, error] {
                if (error) {
                    activePresentation = WindowPresentation::error(text("无法移除备份目标"), L10n::userMessage(error));
                } else {
                    // Folder access is given up only after the vault has deleted the row; if that
                    // fails, the target and its access remain as they were.
                    if (backupFolderAccess) backupFolderAccess->stop();
                    backupFolderAccess = nullptr;
                    backupFolderTarget = std::nullopt;
                    backupFolderTargetURL = std::nullopt;
                    backupMetrics = BackupMetrics{};
                }
                isBackupTargetOperationInProgress = false;
            });
        });
        return;
    }
    // Tidies the path by its text alone, without looking at the disk: "/data/old/../backup"
    // becomes "/data/backup", and links are not resolved.
    const auto chosen = folder->lexically_normal();
    startTask([this, vaultStore, chosen](platform::TaskContext&) {
        std::optional<BackupTargetRecord> row;
        std::shared_ptr<backup::SecurityScopedFolderAccess> access;
        KeyFollowUp followUp;
        std::exception_ptr error;
        try {
            // Validation comes before the save, so a refused folder leaves the stored target
            // unchanged. The access is then opened from the saved row, the same way a later load
            // does it.
            backupfacet::validateBackupFolderTarget(chosen, vaultStore->rootURL());
            const auto configuration = backup::makeLocalFolderConfiguration(chosen);
            row = vaultStore->saveBackupTarget(platform::randomUUID(), chosen,
                                               backup::encodeLocalFolderConfiguration(configuration));
            access = backup::openLocalFolderTarget(*row);
            followUp = readKeyFollowUp(*vaultStore);
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([this, row, access, followUp, error] {
            const auto fail = [this](std::exception_ptr failure) {
                activePresentation = WindowPresentation::error(text("无法保存备份文件夹"), L10n::userMessage(failure));
                isBackupTargetOperationInProgress = false;
            };
            if (error) {
                if (access) access->stop();
                return fail(error);
            }
            // The old folder's access is released only now that the new one is open, so a failed
            // choice leaves the previous target usable.
            if (backupFolderAccess) backupFolderAccess->stop();
            backupFolderAccess = access;
            backupFolderTarget = *row;
            backupFolderTargetURL = access->url();
            backupDiagnosticIssueCount = std::nullopt;
            backupDiagnosticReport = std::nullopt;
            backupDiagnosticError = std::nullopt;
            backupLastError = std::nullopt;
            // By now the new target is saved and published, and it stays so; the unreadable key
            // state only raises the alert and keeps the worker from starting.
            if (!applyKeyFollowUp(*this, followUp, true)) return fail(followUp.keyStateError);
            startBackupWorker();
            isBackupTargetOperationInProgress = false;
        });
    });
}

// Restores the saved target when a vault is loaded. It clears isBackupTargetOperationInProgress on
// each path but does not set it. Unlike the choice of a folder, a failure raises no alert here and
// is written into the target row instead.
void AppShellState::loadBackupFolderTarget(std::shared_ptr<VaultStore> vaultStore) {
    startTask([this, vaultStore](platform::TaskContext&) {
        std::optional<BackupTargetRecord> row;
        std::optional<BackupMetrics> metrics;
        std::shared_ptr<backup::SecurityScopedFolderAccess> access;
        KeyFollowUp followUp;
        std::exception_ptr error;
        // Once the folder is checked the new access is published; a later failure (the status reset) leaves
        // it published, with the row marked unusable.
        bool accessPublished = false;
        try {
            row = vaultStore->fetchBackupTarget();
            if (row) {
                // The backups made so far are in the vault's journal: they show before the key is unlocked
                // (which only new backups wait for), and when the folder cannot be reached.
                try {
                    metrics = vaultStore->fetchBackupTargetSummary(row->id);
                } catch (const std::exception&) {
                }
                access = backup::openLocalFolderTarget(*row);
                backupfacet::validateBackupFolderTarget(access->url(), vaultStore->rootURL());
                accessPublished = true;
                if (row->status != BackupTargetStatus::ready || row->lastError)
                    vaultStore->updateBackupTargetStatus(row->id, BackupTargetStatus::ready, std::nullopt);
                followUp = readKeyFollowUp(*vaultStore);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // An access that was opened but did not pass validation has no other owner, so it is
            // stopped here.
            if (access && !accessPublished) access->stop();
            const auto failed = markLoadedTargetUnusable(*vaultStore, error);
            postToMain([this, failed, metrics, published = accessPublished ? access : nullptr] {
                if (published) {
                    if (backupFolderAccess && backupFolderAccess != published) backupFolderAccess->stop();
                    backupFolderAccess = published;
                }
                if (failed) backupFolderTarget = *failed;
                if (metrics && *metrics != backupMetrics()) backupMetrics = *metrics;
                // Without a URL startBackupWorker refuses to run, so an unusable target stays
                // visible with its error while nothing is written to it.
                backupFolderTargetURL = std::nullopt;
                isBackupTargetOperationInProgress = false;
            });
            return;
        }
        postToMain([this, vaultStore, row, metrics, access, followUp] {
            if (!row) {
                isBackupTargetOperationInProgress = false;
                return;
            }
            if (metrics && *metrics != backupMetrics()) backupMetrics = *metrics;
            if (backupFolderAccess) backupFolderAccess->stop();
            backupFolderAccess = access;
            backupFolderTarget = *row;
            backupFolderTargetURL = access->url();
            if (!applyKeyFollowUp(*this, followUp, false)) {
                // A key state that cannot be read ends the load like any other failure: the row says why.
                const auto keyStateError = followUp.keyStateError;
                // Marking the row writes to the vault, so the work goes back to the pool; the
                // operation flag stays set until that result has been published.
                startTask([this, vaultStore, keyStateError](platform::TaskContext&) {
                    const auto failed = markLoadedTargetUnusable(*vaultStore, keyStateError);
                    postToMain([this, failed] {
                        if (failed) backupFolderTarget = *failed;
                        backupFolderTargetURL = std::nullopt;
                        isBackupTargetOperationInProgress = false;
                    });
                });
                return;
            }
            // Starts at once if a key is already held. If applyKeyFollowUp has just begun an
            // unlock, this call finds no key and does nothing, and the unlock starts the worker
            // itself when it succeeds.
            startBackupWorker();
            isBackupTargetOperationInProgress = false;
        });
    });
}

}  // namespace tessaril

#pragma once

#include "models/ModelDownloadSource.hpp"
#include "models/ModelHTTPTransfer.hpp"
#include "models/ModelSourceProbe.hpp"
#include "models/ModelsText.hpp"
#include "vault/Records.hpp"
#include "localization/LocalizedMessage.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tessaril {
class VaultStore;
}

namespace tessaril::models {

class ModelCatalog;
struct TrustedModelDownload;

using TimePoint = std::chrono::system_clock::time_point;

enum class DownloadArtifactStatus { notInstalled, queued, downloading, verifying, paused, stopped, installed, failed };
const char* statusName(DownloadArtifactStatus status);
std::optional<DownloadArtifactStatus> statusFromName(std::string_view name);

enum class DownloadRequestKind { start, resume, retry };

// The fixed description of one downloadable model artifact.
struct DownloadArtifactDefinition {
    std::string id;
    std::string name;
    std::string modelID;
    std::string version;
    std::string source;
    std::filesystem::path cacheDirectory;

    bool operator==(const DownloadArtifactDefinition&) const = default;
    std::filesystem::path repositoryDirectory() const;
    std::filesystem::path snapshotsDirectory() const;
};

// The published state of one artifact.
struct DownloadArtifactSnapshot {
    std::string id;
    std::string name;
    std::string modelID;
    std::string version;
    std::string source;
    DownloadArtifactStatus status = DownloadArtifactStatus::notInstalled;
    double fractionCompleted = 0;
    std::int64_t downloadedBytes = 0;
    std::optional<std::int64_t> totalBytes;
    int fileCount = 0;
    std::optional<std::string> fingerprint;
    std::optional<TimePoint> downloadedAt;
    // The failure as worded when it happened (what the state file and the log keep)...
    std::optional<std::string> lastError;
    // ...and the same kept by key, so that it is shown in the interface language of the moment.
    std::optional<L10n::LocalizedMessage> lastErrorMessage;
    int retryAttempt = 0;
    std::optional<TimePoint> nextRetryAt;
    TimePoint updatedAt{};
    std::optional<ModelSourcePreference> sourcePreference;
    std::optional<ModelDownloadSource> selectedSource;
    std::optional<std::string> sourceRevision;
    std::optional<bool> isChangingSource;
    std::optional<bool> licenseReady;

    bool operator==(const DownloadArtifactSnapshot&) const = default;

    // The failure in the current interface language (as worded then when it has no key).
    std::optional<std::string> lastErrorText() const;
    void setLastError(L10n::LocalizedMessage message);
    void clearLastError();
    // Whether the recorded failure is the deep verification's, in whichever language it was recorded.
    bool recordsDeepVerificationFailure() const;

    // Whether switching to `preference` would conflict with the files or the transfer under way.
    bool blocksSourceChange(ModelSourcePreference preference) const;
};

// Control errors thrown to callers that wait for an install.
class DownloadCenterError : public TessarilLocalizedError {
public:
    enum class Case { paused, stopped, requiresExplicitResume };
    explicit DownloadCenterError(Case value) : value_(value) {}
    Case value() const { return value_; }
    std::string localizedDescription() const override;

private:
    Case value_;
};

// An unbounded stream of snapshot lists for one observer. The centre never waits on it.
class SnapshotStream {
public:
    // The next list, waiting at most `timeout`; none when nothing arrived.
    std::optional<std::vector<DownloadArtifactSnapshot>> next(std::chrono::milliseconds timeout);
    // The next list, waiting until one arrives; none when `stop` is requested before one does.
    std::optional<std::vector<DownloadArtifactSnapshot>> next(std::stop_token stop);
    // Every list received so far and not yet taken.
    std::vector<std::vector<DownloadArtifactSnapshot>> drain();

private:
    friend class DownloadCenter;
    void push(std::vector<DownloadArtifactSnapshot> list);
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::vector<DownloadArtifactSnapshot>> lists_;
};

// The single owner of the app's downloadable model artifacts: one snapshot per artifact, one download
// at a time in the whole app, a state file "download-center-v1.json" and a log "download-center.log"
// in the models folder, automatic retries, pause, resume, repair and deep verification.
//
// Thread model: every operation runs under the centre's lock, one at a time (the centre is an actor).
// Long work runs outside the lock: each install task runs on its own thread, and transfers, probes
// and deep re-hashing release the lock while they work. Operations block their caller; observers
// receive lists through their own SnapshotStream and never call back into the centre.
class DownloadCenter {
public:
    using ProgressHandler = std::function<void(std::int64_t received, std::int64_t total)>;
    // The work of one install: receives a progress handler and the install task's stop token, returns
    // the installed snapshot folder.
    using TransferOperation = std::function<std::filesystem::path(const ProgressHandler&, std::stop_token)>;
    // Sleeps for the duration unless the stop token fires first; returns false when stopped.
    using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

    struct Configuration {
        HubSettings hubs;
        TransferSettings transfer;
        // The trusted catalog; null means the one shipped in the resources folder.
        const ModelCatalog* catalog = nullptr;
        std::function<TimePoint()> now;
        Sleeper sleep;
    };

    DownloadCenter();
    explicit DownloadCenter(Configuration configuration);
    ~DownloadCenter();
    DownloadCenter(const DownloadCenter&) = delete;
    DownloadCenter& operator=(const DownloadCenter&) = delete;

    // The process-wide centre, created on first use with the default configuration.
    static DownloadCenter& shared();

    // The four pinned artifacts, installed below `modelsFolder`.
    static std::vector<DownloadArtifactDefinition> artifactDefinitions(const std::filesystem::path& modelsFolder,
                                                                       const HubSettings& hubs = {});
    // Artifacts that are never downloaded without the user asking (the speech model).
    static const std::set<std::string>& explicitOnlyArtifactIDs();
    // Replaces every web address carrying a query string by the localized "[URL 参数已隐藏]".
    static std::string redactURLQueries(const std::string& message);

    const Configuration& configuration() const { return configuration_; }
    const ModelCatalog& catalog() const;

    // Start-up restore; `vaultStore` (null: no vault attached) must outlive the centre's use of it.
    void restore(const std::filesystem::path& stateFileURL, const std::vector<DownloadArtifactDefinition>& definitions,
                 VaultStore* vaultStore);
    std::optional<std::filesystem::path> installedRepositoryDirectory(const std::string& artifactID);
    // The definition the centre was restored with, if it knows the artifact.
    std::optional<DownloadArtifactDefinition> definition(const std::string& artifactID) const;
    std::vector<std::string> verifyInstalledManifests();

    bool beginRepair(const std::string& artifactID);
    bool beginSourceChange(const std::string& artifactID);
    void resetAfterRemoval(const std::string& artifactID);
    void applySourceChange(ModelSourcePreference preference, const std::string& artifactID);
    void endSourceChange(const std::string& artifactID);
    void endRepair(const std::string& artifactID);

    void saveState();
    void setSourcePreference(ModelSourcePreference preference, const std::string& artifactID);
    ModelDownloadSource resolveSource(const std::string& artifactID, const TrustedModelDownload& entry,
                                      const ModelSourceProbe::Measure& measure = {}, std::stop_token stop = {});

    std::filesystem::path ensureLegalDocuments(const std::string& artifactID);

    // Deletes an artifact's repository folder (models--<org>--<name> in its install folder below the
    // models folder) without following symbolic links; the preparation of a start request and the
    // repair action use it. Throws ModelSourceError(unsafePath) or the file error; a missing folder is
    // fine. Takes no lock, so it may run inside requestDownload's preparation.
    static void removeRepositoryDirectory(const DownloadArtifactDefinition& definition, const std::filesystem::path& modelsFolder);

    void requestDownload(const std::string& artifactID, DownloadRequestKind kind,
                         const std::function<void()>& beforeStart = {});
    bool deepVerify(const std::string& artifactID);
    void requestControl(const std::string& artifactID, DownloadArtifactStatus status);
    void disarm(const std::string& artifactID);
    // A request that queued the artifact and then failed before any transfer ran (the catalog has no entry
    // for the model): the snapshot shows it as failed with the error's text, so whoever waits on the snapshot
    // sees the end instead of a queue that never moves. Nothing changes while a transfer or a source change
    // runs, for a control (pause, stop, cancellation), or when the snapshot is not queued (a refused request).
    void recordRequestFailure(const std::string& artifactID, const std::exception_ptr& error);

    // Runs (or joins) the artifact's install task and returns the installed snapshot folder.
    std::filesystem::path ensureInstalled(const std::string& artifactID, TransferOperation operation);
    // The operation the model runners hand to ensureInstalled: resolve the hub, run the snapshot
    // installer into the artifact's folder, mark it verifying, call `verifying` (on the transfer's thread),
    // install the licence documents. Throws ModelSourceError(catalogUnavailable) when the catalog has no
    // usable entry.
    TransferOperation standardTransferOperation(const std::string& artifactID, std::function<void()> verifying = {});
    void markVerifying(const std::string& artifactID, bool persist);

    std::shared_ptr<SnapshotStream> observe();
    std::vector<DownloadArtifactSnapshot> sortedSnapshots();
    std::optional<DownloadArtifactSnapshot> snapshot(const std::string& artifactID);
    bool isArmed(const std::string& artifactID);
    std::optional<std::filesystem::path> installedDirectory(const std::string& artifactID);

    void pruneLog();

private:
    struct TaskState;
    struct Waiter;
    struct RetryTimer;
    enum class LogRule { always, onStatusChange, never };
    using Lock = std::unique_lock<std::mutex>;

    TimePoint now() const;
    void spawn(std::function<void(std::stop_token)> body);

    // Snapshot edits (lock held).
    void updateSnapshot(const std::string& id, bool persist, LogRule rule, const std::function<void(DownloadArtifactSnapshot&)>& change);
    void markQueued(const std::string& id, bool persist);
    void markWaiting(const std::string& id, bool persist);
    void markDownloading(const std::string& id, bool persist);
    void markVerifyingLocked(const std::string& id, bool persist);
    void applyProgress(const std::string& id, bool persist, std::int64_t received, std::int64_t total);
    void recordFailure(const std::string& id, bool persist, std::optional<DownloadArtifactStatus> control,
                       const std::exception_ptr& error);
    void markVerified(const std::string& id, bool persist);
    void markDeepVerificationFailed(const std::string& id, bool persist);
    void resetToNotInstalled(const std::string& id, bool persist);
    void setChangingSource(const std::string& id, bool persist, std::optional<bool> value);
    void setLicenseReady(const std::string& id, bool persist, std::optional<bool> value);

    std::vector<DownloadArtifactSnapshot> sortedLocked() const;
    void saveStateLocked();
    void saveStateQuietly();
    void publishSnapshots();
    void appendLog(const std::string& id, DownloadArtifactStatus status, const std::optional<std::string>& message);
    void pruneLogLocked();
    std::string pageURL(ModelDownloadSource source, const std::string& modelID) const;
    // The entry of a model shipped without a file list: the one kept in the model store, else the hub's
    // listing of its pinned commit, which is then kept. Runs without the lock.
    TrustedModelDownload entryFromHubListing(const TrustedModelDownload& shipped, const std::filesystem::path& cache,
                                             const std::filesystem::path& root, std::stop_token stop) const;

    // Install queue (lock held unless noted).
    void runInstall(const std::string& id, const std::string& generation, const TransferOperation& operation,
                    const std::shared_ptr<TaskState>& task, std::stop_token stop);
    void acquire(Lock& lock, const std::string& id, std::stop_token stop);
    void cancelWaiter(const std::string& id);
    void release(const std::string& id);
    void updateProgress(const std::string& id, const std::string& generation, std::int64_t received, std::int64_t total);
    void scheduleRetry(const std::string& id);
    void retryNow(const std::string& id, const std::shared_ptr<RetryTimer>& timer);
    void cancelRetry(const std::string& id);
    std::filesystem::path ensureInstalledLocked(Lock& lock, const std::string& id, TransferOperation operation);
    void saveRecordQuietly(const DependencyArtifactRecord& record);

    Configuration configuration_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;

    std::map<std::string, DownloadArtifactDefinition> definitions_;
    std::map<std::string, DownloadArtifactSnapshot> snapshots_;
    std::map<std::string, std::filesystem::path> installedDirectories_;
    VaultStore* vaultStore_ = nullptr;
    std::optional<std::filesystem::path> storageURL_;
    std::optional<std::string> activeID_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::map<std::string, std::shared_ptr<TaskState>> tasks_;
    std::map<std::string, std::shared_ptr<RetryTimer>> retryTasks_;
    std::map<std::string, TransferOperation> transferOperations_;
    std::map<std::string, DownloadArtifactStatus> requestedControl_;
    std::set<std::string> explicitlyArmed_;
    std::set<std::string> repairsInProgress_;
    std::set<std::string> sourceChangesInProgress_;
    std::map<std::string, std::string> taskGenerations_;
    std::vector<std::weak_ptr<SnapshotStream>> observers_;
    std::map<std::string, TimePoint> lastPersistedProgress_;

    bool shuttingDown_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace tessaril::models

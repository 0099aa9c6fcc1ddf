/*
 * Keeps the centre's shared state and carries each change of it to disk, to the log and to
 * observers. The mark and set methods go through updateSnapshot, which applies the change, saves
 * the whole list if asked, logs according to a rule and publishes a sorted copy. These helpers
 * expect mutex_ to be held, while the accessors take it themselves. A SnapshotStream is a queue
 * with its own lock, through which observers receive the lists. Worker threads are started by
 * spawn and joined by the destructor.
 */
#include "models/DownloadCenter.hpp"
#include "vault/VaultStore.hpp"
#include "models/DownloadCenter_impl.hpp"

#include "models/DownloadCenterCodec.hpp"
#include "models/JsonText.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/SettingsStore.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unicode/coll.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tessaril::models {
namespace fs = std::filesystem;

// statusFromName reads these names back, so text that holds an old name is no longer recognised
// once the name is changed here.
const char* statusName(DownloadArtifactStatus status) {
    switch (status) {
    case DownloadArtifactStatus::notInstalled: return "notInstalled";
    case DownloadArtifactStatus::queued: return "queued";
    case DownloadArtifactStatus::downloading: return "downloading";
    case DownloadArtifactStatus::verifying: return "verifying";
    case DownloadArtifactStatus::paused: return "paused";
    case DownloadArtifactStatus::stopped: return "stopped";
    case DownloadArtifactStatus::installed: return "installed";
    case DownloadArtifactStatus::failed: return "failed";
    }
    return "notInstalled";
}

// Searches by way of statusName, so the two directions cannot disagree. A new status must be added
// to this list as well, or its name will not be recognised. The match is exact, and an unknown
// name gives an empty result.
std::optional<DownloadArtifactStatus> statusFromName(std::string_view name) {
    for (auto status : {DownloadArtifactStatus::notInstalled, DownloadArtifactStatus::queued, DownloadArtifactStatus::downloading,
                        DownloadArtifactStatus::verifying, DownloadArtifactStatus::paused, DownloadArtifactStatus::stopped,
                        DownloadArtifactStatus::installed, DownloadArtifactStatus::failed}) {
        if (name == statusName(status)) return status;
    }
    return std::nullopt;
}

fs::path DownloadArtifactDefinition::repositoryDirectory() const {
    return (cacheDirectory / LocalModelManifest::repositoryFolderName(modelID)).lexically_normal();
}

// hasInstalledLayout expects an installed folder to be a direct child of this one.
fs::path DownloadArtifactDefinition::snapshotsDirectory() const { return (repositoryDirectory() / "snapshots").lexically_normal(); }

// Tells whether switching to the given preference would clash with data already fetched or being
// fetched. Automatic does not clash. Once a source is selected, only a preference for that same
// source is free. With none selected, a queued, downloading, verifying or paused artifact blocks,
// and others block if they hold bytes: stopped at 5 bytes blocks, failed at 0 does not.
bool DownloadArtifactSnapshot::blocksSourceChange(ModelSourcePreference preference) const {
    if (preference == ModelSourcePreference::automatic) return false;
    if (selectedSource) return preferredSource(preference) != selectedSource;
    switch (status) {
    case DownloadArtifactStatus::queued:
    case DownloadArtifactStatus::downloading:
    case DownloadArtifactStatus::verifying:
    case DownloadArtifactStatus::paused: return true;
    default: return downloadedBytes > 0;
    }
}

namespace {

// The Chinese texts are lookup keys that localizedText turns into the interface language, so
// editing one here breaks its link to the translations.
const char* centerErrorKey(DownloadCenterError::Case value) {
    switch (value) {
    case DownloadCenterError::Case::paused: return "下载已暂停。";
    case DownloadCenterError::Case::stopped: return "下载已停止。";
    case DownloadCenterError::Case::requiresExplicitResume: return "下载已暂停，请继续后再试。";
    }
    return "";
}

// Returns true if the whole duration passed and false if a stop was requested. The predicate is
// constantly false, so a spurious wake-up does not end the wait. wait_for then gives false for
// both a timeout and a stop, and the stop token tells them apart.
bool realSleep(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// Names in the order a person reads them in the interface language, case ignored: one collator per locale,
// made on first use (collators are not thread-safe, so each use locks).
bool downloadCenterNameBefore(const std::string& a, const std::string& b) {
    // Never destroyed: the process-wide centre's download threads may still sort names while the process ends.
    struct NameCollator {
        std::mutex mutex;
        std::string localeIdentifier;
        std::unique_ptr<icu::Collator> collator;
    };
    static auto* const shared = new NameCollator;
    auto& mutex = shared->mutex;
    auto& localeIdentifier = shared->localeIdentifier;
    auto& collator = shared->collator;
    // Both names are converted before the lock is taken, which keeps the shared collator locked
    // for less time.
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    const std::string identifier = L10n::appLocale().identifier;
    std::lock_guard guard(mutex);
    // A change of interface language rebuilds the collator. If building it failed, the null
    // collator makes the next call try again, even for the same locale.
    if (!collator || localeIdentifier != identifier) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
        if (U_FAILURE(status)) locale = icu::Locale::getRoot();
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator.reset();
        // Secondary strength counts accents but ignores case, so "Qwen" and "qwen" compare as
        // equal while "e" and "é" do not.
        if (collator) collator->setStrength(icu::Collator::SECONDARY);
        localeIdentifier = identifier;
    }
    // Without a usable collator the names are compared by case-folded characters, so the list
    // still gets a consistent order.
    if (!collator) return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) < 0;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(ua, ub, status);
    if (U_FAILURE(status)) return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) < 0;
    return result == UCOL_LESS;
}

// ok separates a file that could not be opened from an empty one, since both give an empty string.
std::string readText(const fs::path& path, bool& ok) {
    std::ifstream stream(path, std::ios::binary);
    ok = static_cast<bool>(stream);
    if (!ok) return {};
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

}  // namespace

std::string DownloadCenterError::localizedDescription() const { return localizedText(centerErrorKey(value_)); }

// Hands out the oldest queued list first, or nothing once the timeout has passed. The predicate
// looks at the queue before waiting, so a list pushed before the call is not missed.
std::optional<std::vector<DownloadArtifactSnapshot>> SnapshotStream::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !lists_.empty(); })) return std::nullopt;
    auto list = std::move(lists_.front());
    lists_.pop_front();
    return list;
}

// Waits without a time limit until a list arrives or a stop is requested. A list that is already
// queued is still delivered when the stop has been requested.
std::optional<std::vector<DownloadArtifactSnapshot>> SnapshotStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [this] { return !lists_.empty(); })) return std::nullopt;
    auto list = std::move(lists_.front());
    lists_.pop_front();
    return list;
}

// Takes whatever is queued without waiting; an empty queue gives an empty result.
std::vector<std::vector<DownloadArtifactSnapshot>> SnapshotStream::drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<DownloadArtifactSnapshot>> all(std::make_move_iterator(lists_.begin()), std::make_move_iterator(lists_.end()));
    lists_.clear();
    return all;
}

void SnapshotStream::push(std::vector<DownloadArtifactSnapshot> list) {
    {
        std::lock_guard lock(mutex_);
        lists_.push_back(std::move(list));
    }
    // Notifying after the lock is released spares a woken reader from blocking on it at once.
    // Lists are queued and not merged, so a slow reader still gets each one in order.
    ready_.notify_all();
}

DownloadCenter::DownloadCenter() : DownloadCenter(Configuration{}) {}

// An empty clock or sleep function is replaced here, so later code can call both without checking.
// Passing one's own makes time controllable.
DownloadCenter::DownloadCenter(Configuration configuration) : configuration_(std::move(configuration)) {
    if (!configuration_.now) configuration_.now = [] { return std::chrono::system_clock::now(); };
    if (!configuration_.sleep) configuration_.sleep = realSleep;
}

// Shutting down takes three steps: refuse new threads, ask tasks and retry timers to stop and wake
// their waiters, then join. The flag is set under mutex_, so a spawn either adds its thread before
// it or throws.
DownloadCenter::~DownloadCenter() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        for (auto& [id, task] : tasks_) task->stop.request_stop();
        for (auto& [id, timer] : retryTasks_) timer->stop.request_stop();
    }
    changed_.notify_all();
    // Threads are moved out under the lock but joined without it, because a finishing thread may
    // need mutex_ itself. The loop ends when a pass finds none left.
    while (true) {
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        // Asking all of them to stop before the first join lets them wind down side by side and
        // not one after another.
        for (auto& thread : threads) thread.request_stop();
        threads.clear();  // joins
    }
}

// Built on first use, and the language makes that safe for several threads at once. The hub
// settings are read at that moment and then stay in the configuration.
DownloadCenter& DownloadCenter::shared() {
    static DownloadCenter center([] {
        Configuration configuration;
        configuration.hubs = HubSettings::fromSettings(*platform::SettingsStore::standard());
        return configuration;
    }());
    return center;
}

const ModelCatalog& DownloadCenter::catalog() const {
    return configuration_.catalog ? *configuration_.catalog : ModelCatalog::shipped();
}

TimePoint DownloadCenter::now() const { return configuration_.now(); }

// Call with mutex_ held, since threads_ and shuttingDown_ are shared. It throws once shutdown has
// begun; a thread added later could otherwise keep the destructor joining. The jthread passes its
// own stop token to the body.
void DownloadCenter::spawn(std::function<void(std::stop_token)> body) {
    if (shuttingDown_) throw CancellationError();
    threads_.emplace_back(std::move(body));
}

std::vector<DownloadArtifactDefinition> DownloadCenter::artifactDefinitions(const fs::path& modelsFolder, const HubSettings& hubs) {
    struct Pinned {
        const char* folder;
        const char* id;
        const char* name;
        const char* version;
    };
    // Changing a version here makes vault records of the old revision stop matching in restore. A
    // version may be shortened, because hasInstalledLayout accepts a folder name that merely
    // begins with it.
    static const Pinned pinned[] = {
        {"summaries", "mlx-community/Qwen3-1.7B-4bit", "Qwen3-1.7B", "3b1b1768f8f8cf8351c712464f906e86c2b8269e"},
        {"embeddings", "mlx-community/multilingual-e5-small-mlx", "Multilingual E5-small", "5030c7625865046d350eeea28f427d80353d0ac0"},
        {"vision", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "Qwen3-VL-2B", "9c4f520"},
        {"speech", "Qwen/Qwen3-TTS-12Hz-0.6B-Base", "Qwen3-TTS-0.6B", "f9e5478a47ac9d0953f983c91b8a1727f24761c1"},
        {"speech-recognition", "openai/whisper-small", "Whisper small", "973afd24965f72e36ca33b3055d56a652f456b4d"},
    };
    std::vector<DownloadArtifactDefinition> definitions;
    for (const Pinned& p : pinned) {
        // The repository id serves as both artifact id and model id, and each model gets its own
        // cache folder below modelsFolder.
        definitions.push_back({p.id, p.name, p.id, p.version, hubs.huggingFaceHost() + "/" + p.id, modelsFolder / p.folder});
    }
    return definitions;
}

// These must equal the pinned ids letter for letter. An id that no longer matches would be treated
// as automatic, and verifyInstalledManifests would queue its download.
const std::set<std::string>& DownloadCenter::explicitOnlyArtifactIDs() {
    // Voice models are fetched when the user asks for them (the reader, the voice input drawer).
    static const std::set<std::string> ids{"Qwen/Qwen3-TTS-12Hz-0.6B-Base", "openai/whisper-small"};
    return ids;
}

// Replaces a whole web address, from its scheme to the next white space, if it carries a query. An
// address without a question mark stays readable.
std::string DownloadCenter::redactURLQueries(const std::string& message) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("https?://[^\\s?]+\\?[^\\s]+"), 0, status);
    if (U_FAILURE(status)) return message;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(message);
    matcher.reset(input);
    // The replacement is literal text, so "$" and "\" in a translation are escaped first.
    icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(localizedText("[URL 参数已隐藏]"));
    // Backslashes have to be escaped first. "$" then becomes "\$"; in the other order the
    // backslash just added would be doubled and the dollar sign would be active again.
    replacement.findAndReplace("\\", "\\\\");
    replacement.findAndReplace("$", "\\$");
    const icu::UnicodeString result = matcher.replaceAll(replacement, status);
    if (U_FAILURE(status)) return message;
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string DownloadCenter::pageURL(ModelDownloadSource source, const std::string& modelID) const {
    return modelPageURL(configuration_.hubs, source, modelID);
}

namespace {
constexpr const char* deepVerificationFailureKey = "深度校验未通过。可再次校验或立即修复模型。";
}  // namespace

// Prefers the message, whose text is asked for at each call, over lastError, whose words were
// fixed when the error was set.
std::optional<std::string> DownloadArtifactSnapshot::lastErrorText() const {
    if (lastErrorMessage) return lastErrorMessage->text();
    return lastError;
}

void DownloadArtifactSnapshot::setLastError(L10n::LocalizedMessage message) {
    // The text must be taken before the message is moved away on the next line.
    lastError = message.text();
    lastErrorMessage = std::move(message);
}

// Both forms go together, since a leftover in either one would still be shown by lastErrorText.
void DownloadArtifactSnapshot::clearLastError() {
    lastError.reset();
    lastErrorMessage.reset();
}

bool DownloadArtifactSnapshot::recordsDeepVerificationFailure() const {
    // A key settles the matter by itself: any other key means a different failure, whatever its
    // words say.
    if (lastErrorMessage && !lastErrorMessage->keyName().empty()) return lastErrorMessage->keyName() == deepVerificationFailureKey;
    // A failure read back from a state file written without its key: its words, in any of the languages.
    if (!lastError) return false;
    for (const char* code : {"zh-Hans", "en", "zh-Hant"}) {
        const std::string prefix = L10n::localizedString("深度校验", code);
        // An empty prefix is excluded because every text begins with it, which would turn each
        // error into a deep verification failure.
        if (!prefix.empty() && lastError->rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Call with mutex_ held. The map yields the snapshots in id order and the sort is stable, so
// artifacts with equal names stay in id order.
std::vector<DownloadArtifactSnapshot> DownloadCenter::sortedLocked() const {
    std::vector<DownloadArtifactSnapshot> list;
    for (const auto& [id, snapshot] : snapshots_) list.push_back(snapshot);
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return downloadCenterNameBefore(a.name, b.name); });
    return list;
}

std::vector<DownloadArtifactSnapshot> DownloadCenter::sortedSnapshots() {
    std::lock_guard lock(mutex_);
    return sortedLocked();
}

std::optional<DownloadArtifactSnapshot> DownloadCenter::snapshot(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto it = snapshots_.find(artifactID);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second;
}

bool DownloadCenter::isArmed(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    return explicitlyArmed_.count(artifactID) > 0;
}

std::optional<fs::path> DownloadCenter::installedDirectory(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto it = installedDirectories_.find(artifactID);
    if (it == installedDirectories_.end()) return std::nullopt;
    return it->second;
}

// Registers the stream and pushes the current list under one lock, so no change can slip in
// between. The centre keeps just a weak pointer: the caller owns the stream and unsubscribes by
// letting it go.
std::shared_ptr<SnapshotStream> DownloadCenter::observe() {
    auto stream = std::make_shared<SnapshotStream>();
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(stream);
    stream->push(sortedLocked());
    return stream;
}

// Call with mutex_ held, which also keeps the lists in the order of the changes. Each stream takes
// its own lock inside push, so the lock order is mutex_ first and the stream second.
void DownloadCenter::publishSnapshots() {
    const auto list = sortedLocked();
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : observers_) {
        if (auto stream = weak.lock()) stream->push(list);
    }
}

// Reports trouble by throwing, including when restore has not yet set a location. saveStateQuietly
// is the variant for updates that must go on regardless.
void DownloadCenter::saveStateLocked() {
    if (!storageURL_) throw std::system_error(EIO, std::generic_category(), "the download state has no location");
    ensureSafeDirectory(storageURL_->parent_path());
    platform::writeFileAtomically(*storageURL_, encodePersistedState(sortedLocked()));
}

void DownloadCenter::saveState() {
    std::lock_guard lock(mutex_);
    saveStateLocked();
}

// A failed write is ignored because the snapshots in memory stay current and every save writes the
// complete list, so the next successful one makes up for it.
void DownloadCenter::saveStateQuietly() {
    if (!storageURL_) return;
    try {
        std::error_code ignored;
        platform::makePrivateFolder(storageURL_->parent_path(), {}, ignored);
        platform::writeFileAtomically(*storageURL_, encodePersistedState(sortedLocked()));
    } catch (...) {
    }
}

// Call with mutex_ held. An unknown id is ignored, with nothing saved, logged or published. The
// change receives the stored snapshot itself, so the old status and error are copied beforehand
// for comparison.
void DownloadCenter::updateSnapshot(const std::string& id, bool persist, LogRule rule,
                          const std::function<void(DownloadArtifactSnapshot&)>& change) {
    const auto it = snapshots_.find(id);
    if (it == snapshots_.end()) return;
    DownloadArtifactSnapshot& snapshot = it->second;
    const auto oldStatus = snapshot.status;
    const auto oldError = snapshot.lastError;
    change(snapshot);
    snapshot.updatedAt = now();
    const auto newStatus = snapshot.status;
    const auto newError = snapshot.lastError;
    if (persist) saveStateQuietly();
    // Even the always rule needs a changed status or error text. Progress going from 40 to 41
    // percent is therefore published, and saved if asked, but adds no line to the log.
    if ((rule == LogRule::always && (oldStatus != newStatus || oldError != newError)) ||
        (rule == LogRule::onStatusChange && oldStatus != newStatus)) {
        appendLog(id, newStatus, newError);
    }
    publishSnapshots();
}

void DownloadCenter::markQueued(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::always, [](auto& s) {
        s.status = DownloadArtifactStatus::queued;
        s.clearLastError();
    });
}

// Unlike markQueued it leaves the last error in place, so the reason for the new download can
// still be shown.
void DownloadCenter::markWaiting(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::onStatusChange, [](auto& s) { s.status = DownloadArtifactStatus::queued; });
}

// Resets the progress to zero because applyProgress does not let it fall. totalBytes is kept as
// the least total for the new run.
void DownloadCenter::markDownloading(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::always, [](auto& s) {
        s.status = DownloadArtifactStatus::downloading;
        s.clearLastError();
        s.fractionCompleted = 0;
        s.downloadedBytes = 0;
    });
}

// For callers that already hold mutex_; markVerifying takes the lock and then calls this.
void DownloadCenter::markVerifyingLocked(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::onStatusChange, [](auto& s) { s.status = DownloadArtifactStatus::verifying; });
}

void DownloadCenter::markVerifying(const std::string& artifactID, bool persist) {
    std::lock_guard lock(mutex_);
    markVerifyingLocked(artifactID, persist);
}

// Merges a progress report so that the display does not run backwards. With 300 of 1000 bytes
// stored, a report of 200 of 900 leaves 300 of 1000 and a fraction of 0.30.
void DownloadCenter::applyProgress(const std::string& id, bool persist, std::int64_t reportedReceived, std::int64_t reportedTotal) {
    updateSnapshot(id, persist, LogRule::always, [&](auto& s) {
        s.status = DownloadArtifactStatus::downloading;
        const std::int64_t total = std::max(reportedTotal, s.totalBytes.value_or(0));
        std::int64_t received = std::max<std::int64_t>(std::max(reportedReceived, s.downloadedBytes), 0);
        // With no known total the bytes are still counted, but the fraction stays as it is, since
        // there is nothing to divide by.
        if (total < 1) {
            s.totalBytes.reset();
            s.downloadedBytes = received;
            return;
        }
        received = std::min(received, total);
        s.totalBytes = total;
        s.downloadedBytes = received;
        // Bytes alone stop at 0.99, even at 1000 of 1000, so a full transfer does not yet look
        // installed. If the total grows from 1000 to 2000 at 500 bytes, the candidate falls from
        // 0.50 to 0.25 and the next line keeps 0.50.
        const double candidate = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 0.99);
        s.fractionCompleted = std::max(s.fractionCompleted, candidate);
    });
}

void DownloadCenter::recordFailure(const std::string& id, bool persist, std::optional<DownloadArtifactStatus> control,
                                   const std::exception_ptr& error) {
    static const int delays[] = {5, 20, 60, 300, 1800, 3600};
    updateSnapshot(id, persist, LogRule::always, [&](auto& s) {
        // A requested status takes priority over the exception, because interrupting a transfer
        // also ends it with an error. A cancellation without such a request counts as a pause.
        // Neither of them sets a retry time or raises the attempt count.
        if (control) {
            s.status = *control;
            s.clearLastError();
            s.nextRetryAt.reset();
        } else if (isCancellation(error)) {
            s.status = DownloadArtifactStatus::paused;
            s.clearLastError();
            s.nextRetryAt.reset();
        } else {
            s.status = DownloadArtifactStatus::failed;
            // Query parts are hidden before the message is stored, as the snapshot is also written
            // to the state file.
            s.setLastError(L10n::LocalizedMessage::transformed(L10n::LocalizedMessage::error(error), &redactURLQueries));
            s.retryAttempt += 1;
            // The first failure raises the attempt to 1 and uses index 0, a wait of 5 seconds; the
            // third waits 60, and the sixth and later ones 3600. Only the time is stored here, no
            // timer is started.
            const int index = std::clamp(s.retryAttempt, 1, 6) - 1;
            s.nextRetryAt = now() + std::chrono::seconds(delays[index]);
        }
    });
}

void DownloadCenter::markVerified(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::always, [](auto& s) {
        s.status = DownloadArtifactStatus::installed;
        s.clearLastError();
    });
}

// Sets no retry time. The message key lets verifyInstalledManifests recognise this failure and
// leave it alone, so the artifact is not downloaded again without being asked for.
void DownloadCenter::markDeepVerificationFailed(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::always, [](auto& s) {
        s.status = DownloadArtifactStatus::failed;
        s.setLastError(L10n::LocalizedMessage::key(deepVerificationFailureKey));
    });
}

// Afterwards blocksSourceChange is false for every preference, as no source, active status or
// bytes remain. sourcePreference is kept. installedDirectories_ and the vault record are not
// touched here.
void DownloadCenter::resetToNotInstalled(const std::string& id, bool persist) {
    updateSnapshot(id, persist, LogRule::always, [](auto& s) {
        s.status = DownloadArtifactStatus::notInstalled;
        s.fractionCompleted = 0;
        s.downloadedBytes = 0;
        s.totalBytes.reset();
        s.fingerprint.reset();
        s.downloadedAt.reset();
        s.clearLastError();
        s.nextRetryAt.reset();
        s.selectedSource.reset();
        s.sourceRevision.reset();
        s.fileCount = 0;
        s.retryAttempt = 0;
        s.licenseReady = false;
    });
}

// An empty value clears the flag. As with setLicenseReady, the change is published but leaves no
// line in the log.
void DownloadCenter::setChangingSource(const std::string& id, bool persist, std::optional<bool> value) {
    updateSnapshot(id, persist, LogRule::never, [&](auto& s) { s.isChangingSource = value; });
}

void DownloadCenter::setLicenseReady(const std::string& id, bool persist, std::optional<bool> value) {
    updateSnapshot(id, persist, LogRule::never, [&](auto& s) { s.licenseReady = value; });
}

// MARK: the download log

void DownloadCenter::appendLog(const std::string& id, DownloadArtifactStatus status, const std::optional<std::string>& message) {
    // Logging is best effort: without a location, or on any error, the status change that caused
    // it still goes through. Expects mutex_ to be held.
    if (!storageURL_) return;
    try {
        const fs::path file = storageURL_->parent_path() / "download-center.log";
        pruneLogLocked();
        std::optional<std::string> redacted;
        if (message) redacted = redactURLQueries(*message);
        const std::string line = encodeLogEntry(now(), id, status, redacted);
        bool ok = false;
        // A file that cannot be opened yields empty text, so the first entry creates the log. The
        // whole file is rewritten for each entry; pruning just before keeps it to recent ones.
        std::string text = readText(file, ok);
        text += line;
        text += "\n";
        platform::writeFileAtomically(file, text);
    } catch (...) {
    }
}

void DownloadCenter::pruneLogLocked() {
    if (!storageURL_) return;
    try {
        const fs::path file = storageURL_->parent_path() / "download-center.log";
        bool ok = false;
        const std::string text = readText(file, ok);
        if (!ok) return;
        // 604800 seconds are seven days. An entry exactly that old is still kept.
        const TimePoint cutoff = now() - std::chrono::seconds(604800);
        std::string kept;
        std::size_t start = 0;
        // Using <= also admits the piece after the last newline. For "a\n" the second pass starts
        // at 2, finds an empty line and ends the loop. A last line without a newline is kept and
        // gains one.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            const auto timestamp = decodeLogTimestamp(line);
            // A line whose time cannot be read is dropped, since its age could never be judged.
            if (timestamp && *timestamp >= cutoff) kept += line + "\n";
        }
        // When no entry is left the file is removed, so no empty log stays behind.
        if (kept.empty()) {
            std::error_code ignored;
            fs::remove(file, ignored);
        } else {
            platform::writeFileAtomically(file, kept);
        }
    } catch (...) {
    }
}

// For callers without the lock; restore and appendLog hold mutex_ already and use pruneLogLocked.
void DownloadCenter::pruneLog() {
    std::lock_guard lock(mutex_);
    pruneLogLocked();
}

}  // namespace tessaril::models

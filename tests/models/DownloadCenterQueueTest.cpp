/*
 * Drives the download centre through its one transfer slot, its retry timers and the requests a
 * user can make, then checks the snapshots, files, vault records and hub traffic that result.
 * Tests restore the centre first, start blocking installs on other threads and poll with waitFor
 * until the wanted status shows before they act. Delays in the hub's rules keep a transfer running
 * long enough to be observed, and holdRetries keeps a failed artifact from being retried behind
 * the test's back. A future's result is collected before checks that need the install to have
 * ended.
 */
#include "models/DownloadCenterCodec.hpp"
#include "tests/models/DownloadCenterFixture.hpp"

#include <algorithm>
#include <future>
#include <map>

namespace tessaril::models::testing {
namespace {

using Status = DownloadArtifactStatus;

// Waits for the install and returns its error message; an empty result means that it succeeded.
// The call uses up the future, so get must not be called on it again.
std::string errorText(std::future<fs::path>& result) {
    try {
        result.get();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST_F(DownloadCenterFixture, OneDownloadSlotAppWideAndOneTaskPerArtifact) {
    restore();
    // Fixing the source takes the choice of hub away from the centre, so that the exact request
    // count below can hold.
    for (const auto& id : {summaryID, embeddingID}) center->setSourcePreference(ModelSourcePreference::huggingFace, id);
    // The delay keeps the summary in the slot while the other installs arrive. The rule has no
    // "times", so it slows the embedding weights as well.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"delayMs", 400}}}));
    auto first = std::async(std::launch::async, [&] { return install(summaryID); });
    auto joined = std::async(std::launch::async, [&] { return install(summaryID); });
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::downloading; }));
    auto second = std::async(std::launch::async, [&] { return install(embeddingID); });
    // Queued is reached while the summary still downloads, which shows that the slot is shared
    // between different artifacts and not held per artifact.
    ASSERT_TRUE(waitFor([&] { return snap(embeddingID).status == Status::queued; }));
    EXPECT_EQ(snap(summaryID).status, Status::downloading);

    const fs::path summary = first.get();
    EXPECT_EQ(joined.get(), summary);
    // Three steps up from the revision folder: the snapshots folder, the repository folder, then
    // the folder for this kind of model.
    EXPECT_EQ(second.get().parent_path().parent_path().parent_path(), modelsFolder() / "embeddings");
    EXPECT_EQ(snap(embeddingID).status, Status::installed);

    // One transfer for the two summary callers, and the embedding files only after the summary's.
    const auto log = hub.log();
    int summaryWeights = 0;
    // The log's size stands for "no embedding request seen yet". With summary requests at 0 and 1
    // and embedding requests at 2 and 3, lastSummary ends as 1 and firstEmbedding as 2, so the
    // comparison holds.
    std::size_t lastSummary = 0, firstEmbedding = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i]["repo"] == summaryID) {
            lastSummary = i;
            summaryWeights += log[i]["path"] == "model.safetensors";
        } else if (log[i]["repo"] == embeddingID && firstEmbedding == log.size()) {
            firstEmbedding = i;
        }
    }
    EXPECT_EQ(log.size(), 4u) << "two files per artifact, each fetched once";
    EXPECT_EQ(summaryWeights, 1);
    EXPECT_LT(lastSummary, firstEmbedding);
}

// An artifact waiting for the slot keeps the message of its last failure; when its waiting install is cancelled
// (a source change begins) its waiter leaves the queue: it stays queued and the slot, once free, is not
// handed to it.
TEST_F(DownloadCenterFixture, AWaitingArtifactKeepsItsMessageAndACancelledWaiterLeavesTheQueue) {
    restore();
    for (const auto& id : {summaryID, embeddingID}) center->setSourcePreference(ModelSourcePreference::huggingFace, id);
    // The failure provoked next schedules a retry. Held back, it cannot queue the embedding
    // artifact by itself and blur what the waiting install does.
    holdRetries = true;
    // Fails without contacting the hub, so the error and its message are known exactly.
    const DownloadCenter::TransferOperation failing = [](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
        throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    };
    EXPECT_THROW(center->ensureInstalled(embeddingID, failing), ModelSourceError);
    const auto message = snap(embeddingID).lastError;
    ASSERT_EQ(message, "下载源返回的数据不完整，请稍后重试。");

    // One use of the rule is enough: it slows the summary's weights, and the embedding install at
    // the end runs without delay.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"delayMs", 600}, {"times", 1}}}));
    hub.clearLog();
    auto first = std::async(std::launch::async, [&] { return install(summaryID); });
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::downloading; }));
    auto waiting = std::async(std::launch::async, [&] { return install(embeddingID); });
    ASSERT_TRUE(waitFor([&] { return snap(embeddingID).status == Status::queued; }));
    EXPECT_EQ(snap(embeddingID).lastError, message) << "waiting for the slot dropped the last failure's message";

    // The embedding artifact has no transfer of its own here, just a caller waiting for the slot.
    // Beginning the change ends that wait, and the caller sees a CancellationError.
    ASSERT_TRUE(center->beginSourceChange(embeddingID));
    EXPECT_THROW(waiting.get(), CancellationError);
    EXPECT_EQ(snap(embeddingID).status, Status::queued);
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    // Checked after the summary has finished and given up the slot, the moment at which a waiter
    // still in the queue would have started. The log was cleared before both installs, so it
    // covers the whole period.
    for (const auto& request : hub.log()) EXPECT_NE(request["repo"], embeddingID) << "the cancelled waiter got the slot";
    EXPECT_EQ(snap(embeddingID).status, Status::queued);

    // The change has to end before the artifact can be requested again, because an install is
    // refused while the mark is set.
    center->endSourceChange(embeddingID);
    center->requestDownload(embeddingID, DownloadRequestKind::retry);
    install(embeddingID);
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
}

// Progress only grows and never reaches the end before the install does; a returned folder that is not the
// artifact's snapshot folder (another place, another revision, no valid manifest) does not check out: the
// artifact fails with a retry scheduled and nothing is recorded in the vault.
TEST_F(DownloadCenterFixture, ProgressFoldsUpwardAndAFolderThatDoesNotCheckOutFails) {
    restore();
    holdRetries = true;
    const auto definitions = DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const auto definition = *std::find_if(definitions.begin(), definitions.end(),
                                          [](const auto& d) { return d.id == embeddingID; });
    // The accepted folder name begins with the pinned version and need not be the catalog's full
    // revision, so version plus "0000" is enough.
    const fs::path rightPlace = definition.snapshotsDirectory() / (definition.version + "0000");
    const fs::path otherRevision = definition.snapshotsDirectory() / "ffffffff";
    const fs::path elsewhere = dir / "elsewhere" / (definition.version + "0000");
    // These three folders get a matching manifest, so a refusal of the last two can come just from
    // the revision or from the place.
    for (const auto& folder : {rightPlace, otherRevision, elsewhere}) {
        test::writeFile(folder / "model.safetensors", "weights");
        LocalModelManifest::write(folder, definition.modelID, definition.version, "pinned_sha256_huggingFace");
    }
    // The reverse case: the place and the revision prefix are right, but there is no manifest.
    const fs::path noManifest = definition.snapshotsDirectory() / (definition.version + "1111");
    test::writeFile(noManifest / "model.safetensors", "weights");

    struct Seen {
        std::optional<std::int64_t> totalBytes;
        std::int64_t downloadedBytes;
        double fraction;
    };
    std::vector<Seen> seen;
    // The folder is captured by value because the returned operation outlives this call's
    // parameter; the list of observations is shared by reference.
    auto reportingThenReturning = [&](fs::path folder) -> DownloadCenter::TransferOperation {
        return [&, folder](const DownloadCenter::ProgressHandler& progress, std::stop_token) {
            // The pairs are received and total bytes. The first has no known total. 150 of 100 is
            // cut to 100 bytes and a fraction of 0.99. 20 of 100 would go backwards and 30 of 50
            // would shrink the total, so after both the snapshot still shows 100 of 100 bytes at
            // 0.99.
            for (const auto& [received, total] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                     {10, 0}, {150, 100}, {20, 100}, {30, 50}}) {
                progress(received, total);
                const auto s = snap(embeddingID);
                seen.push_back({s.totalBytes, s.downloadedBytes, s.fractionCompleted});
            }
            return folder;
        };
    };

    for (const auto& folder : {elsewhere, otherRevision, noManifest}) {
        SCOPED_TRACE(folder.string());
        seen.clear();
        try {
            // The artifact is already failed on the second and third pass. A direct call still
            // runs the transfer, although the scheduled retry is being held.
            center->ensureInstalled(embeddingID, reportingThenReturning(folder));
            ADD_FAILURE() << "installed";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.kind(), platform::FileError::Kind::corruptFile);
        }
        const auto s = snap(embeddingID);
        EXPECT_EQ(s.status, Status::failed);
        ASSERT_TRUE(s.nextRetryAt);
        EXPECT_FALSE(vault->fetchDependencyArtifact(embeddingID));
        ASSERT_EQ(seen.size(), 4u);
        // Checked on the first pass alone, since later passes follow an attempt that has already
        // reported a total of 100.
        if (folder == elsewhere) {
            // A total of 0 leaves the size unknown and the fraction where it was.
            EXPECT_FALSE(seen[0].totalBytes);
            EXPECT_EQ(seen[0].downloadedBytes, 10);
            EXPECT_EQ(seen[0].fraction, 0.0);
        }
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].totalBytes, std::optional<std::int64_t>(100)) << i;
            EXPECT_EQ(seen[i].downloadedBytes, 100) << i;
            EXPECT_DOUBLE_EQ(seen[i].fraction, 0.99) << i;
        }
    }
    // The artifact's own snapshot folder installs.
    EXPECT_EQ(center->ensureInstalled(embeddingID, reportingThenReturning(rightPlace)), rightPlace.lexically_normal());
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
    // The fraction goes from the 0.99 cap to 1.0 once the folder has been accepted, not when the
    // last byte is reported.
    EXPECT_EQ(snap(embeddingID).fractionCompleted, 1.0);
    ASSERT_TRUE(vault->fetchDependencyArtifact(embeddingID));
}

// A pause ends the running install with an error but leaves the received bytes on disk, and the
// install after a resume asks the hub for the remainder.
TEST_F(DownloadCenterFixture, PauseResumeKeepsThePartialFile) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    // Just the first weights request is slowed, so the resumed transfer runs at full speed.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 300}, {"times", 1}}}));
    auto running = std::async(std::launch::async, [&] { return install(summaryID); });
    // config.json has 200 bytes, so a count above 200 means that part of the weights has arrived
    // and the partial file cannot be empty.
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).downloadedBytes > 200; }));
    center->requestControl(summaryID, Status::paused);
    EXPECT_EQ(errorText(running), "下载已暂停。");
    auto s = snap(summaryID);
    EXPECT_EQ(s.status, Status::paused);
    const auto& entry = model(summaryID).entry;
    // The partial file's path contains the full revision and the source, which keeps bytes from
    // different revisions or hubs apart.
    const fs::path part = modelsFolder() / "summaries" / "models--mlx-community--Qwen3-1.7B-4bit" / ".tessaril-download" /
                          entry.huggingFaceRevision / "huggingFace" / "model.safetensors.part";
    ASSERT_TRUE(fs::exists(part));
    // The size is read after the install has ended, when the transfer no longer adds to the file.
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);

    // Paused and not armed: refused until the user resumes.
    try {
        install(summaryID);
        FAIL();
    } catch (const DownloadCenterError& error) {
        EXPECT_EQ(error.value(), DownloadCenterError::Case::requiresExplicitResume);
        EXPECT_STREQ(error.what(), "下载已暂停，请继续后再试。");
    }
    // Resume queues and arms the artifact without starting a transfer; the install call below does
    // that. The byte count survives, so the progress shown does not jump back.
    center->requestDownload(summaryID, DownloadRequestKind::resume);
    EXPECT_EQ(snap(summaryID).status, Status::queued);
    EXPECT_EQ(snap(summaryID).downloadedBytes, s.downloadedBytes);
    EXPECT_TRUE(center->isArmed(summaryID));
    hub.clearLog();
    install(summaryID);
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    // The range starts at the first missing byte and is open at the end: with 16384 bytes kept,
    // the request asks for "bytes=16384-".
    EXPECT_EQ(hub.requestsFor("model.safetensors").back()["range"], "bytes=" + std::to_string(kept) + "-");
}

// Stopping an artifact that still waits for the slot ends its own install and leaves the running
// one alone. The second half follows the stopped artifact through a start, which clears its folder
// first.
TEST_F(DownloadCenterFixture, PausingAWaitingArtifactFailsItsInstallAtOnce) {
    restore();
    for (const auto& id : {summaryID, embeddingID}) center->setSourcePreference(ModelSourcePreference::huggingFace, id);
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"delayMs", 500}, {"times", 1}}}));
    auto first = std::async(std::launch::async, [&] { return install(summaryID); });
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::downloading; }));
    auto waiting = std::async(std::launch::async, [&] { return install(embeddingID); });
    ASSERT_TRUE(waitFor([&] { return snap(embeddingID).status == Status::queued; }));
    center->requestControl(embeddingID, Status::stopped);
    EXPECT_EQ(errorText(waiting), "下载已停止。");
    EXPECT_EQ(snap(embeddingID).status, Status::stopped);
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    // A stopped artifact refuses a plain install, as a paused one does, until a request arms it
    // again.
    EXPECT_THROW(install(embeddingID), DownloadCenterError);

    // Start on a stopped artifact with partial files deletes its folder, zeroes progress and arms it.
    const fs::path repository = modelsFolder() / "embeddings" / "models--mlx-community--multilingual-e5-small-mlx";
    // Nothing was downloaded for this artifact, so the leftover partial file is made by hand.
    test::writeFile(repository / ".tessaril-download" / "x" / "huggingFace" / "model.safetensors.part", "partial");
    // Deleting never follows a link out of the repository folder.
    test::writeFile(dir / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(dir / "outside", repository / "linked");
    // The callback is the preparation step and runs inside the request. Index 1 has to be the
    // embedding artifact's definition, or another repository would be removed and the check below
    // would fail.
    center->requestDownload(embeddingID, DownloadRequestKind::start, [&] {
        DownloadCenter::removeRepositoryDirectory(DownloadCenter::artifactDefinitions(modelsFolder(), hubs)[1], modelsFolder());
    });
    EXPECT_EQ(test::readFile(dir / "outside" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(repository));
    EXPECT_EQ(snap(embeddingID).status, Status::queued);
    // The preference set at the beginning outlives the stop and the start, so the source is the
    // Hugging Face address again.
    EXPECT_EQ(snap(embeddingID).source, hub.httpsBase() + "/" + embeddingID);
    install(embeddingID);
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
    // A pause request for an installed artifact is ignored.
    center->requestControl(embeddingID, Status::paused);
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
}

// What a user request does to a failed artifact whose automatic retry is waiting: a pause leaves the timer,
// which then finds the artifact paused and starts nothing; a resume, retry or start cancels the timer.
TEST_F(DownloadCenterFixture, RequestsOnAFailedArtifactWithARetryWaiting) {
    restore();
    struct Row {
        const char* name;
        std::optional<DownloadRequestKind> request;  // none: pause
        Status status;
        int fired;
        int cancelled;
    };
    // The pause row must stay last: a paused artifact that is not armed refuses the next
    // ensureInstalled call, while the two others leave theirs queued and ready for it.
    const Row rows[] = {
        {"retry", DownloadRequestKind::retry, Status::queued, 0, 1},
        {"start", DownloadRequestKind::start, Status::queued, 0, 1},
        {"pause", std::nullopt, Status::paused, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        holdRetries = true;
        // Safe to reset between rows because the previous row waited until its one timer had
        // ended.
        firedRetries = 0;
        cancelledRetries = 0;
        std::atomic<int> calls{0};
        const DownloadCenter::TransferOperation failing = [&](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
            ++calls;
            throw ModelSourceError(ModelSourceError::Case::invalidResponse);
        };
        EXPECT_THROW(center->ensureInstalled(embeddingID, failing), ModelSourceError);
        ASSERT_EQ(snap(embeddingID).status, Status::failed);
        ASSERT_TRUE(snap(embeddingID).nextRetryAt.has_value());
        if (row.request) center->requestDownload(embeddingID, *row.request);
        else center->requestControl(embeddingID, Status::paused);
        EXPECT_EQ(snap(embeddingID).status, row.status);
        // Lets a timer that is still waiting run out. One whose stop was requested leaves the loop
        // as cancelled, whether or not this line came first.
        holdRetries = false;
        // One failure makes one timer, so a sum of 1 means that it has ended one way or the other.
        // After a pause that is 1 fired and 0 cancelled; after a retry or start it is the reverse.
        ASSERT_TRUE(waitFor([&] { return firedRetries + cancelledRetries == 1; }));
        EXPECT_EQ(firedRetries, row.fired);
        EXPECT_EQ(cancelledRetries, row.cancelled);
        // A fired timer that finds the artifact not failed leaves it as it is (the check runs under the
        // centre's lock, which the snapshot read below waits for).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(snap(embeddingID).status, row.status);
        // The single call is the failure that set up the row; neither the request nor the timer
        // ran the transfer again.
        EXPECT_EQ(calls, 1);
    }
}

// Two downloads the hub refused (403) and a third started by the user. The start leaves the
// refused ones failed with their message; only their own retry timers queue them again, and then they wait
// for the slot (the message kept, nothing more received) and run once the started download has ended.
TEST_F(DownloadCenterFixture, AStartLeavesRefusedDownloadsFailedUntilTheirRetriesQueueThemBehindIt) {
    restore();
    holdRetries = true;
    const std::string refused[] = {summaryID, visionID};
    std::map<std::string, std::int64_t> receivedBeforeTheRefusal;
    // Without "times" the refusal lasts until the rules are replaced. It covers the weights alone,
    // so config.json can still arrive and count as received bytes.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"status", 403}}}));
    for (const auto& id : refused) {
        center->setSourcePreference(ModelSourcePreference::huggingFace, id);
        EXPECT_ANY_THROW(install(id));
        ASSERT_EQ(snap(id).status, Status::failed);
        ASSERT_EQ(snap(id).lastError, hubRefusalMessage(403, id));
        // Kept for comparison once the artifact is queued again, when its count must be unchanged.
        receivedBeforeTheRefusal[id] = snap(id).downloadedBytes;
    }

    std::atomic<bool> open{false};
    // Occupies the slot until the test sets open, then runs the normal transfer. It also leaves
    // the loop on a stop request, so a cancelled install does not hang here.
    const DownloadCenter::TransferOperation held = [&, standard = center->standardTransferOperation(embeddingID)](
                                                       const DownloadCenter::ProgressHandler& progress, std::stop_token stop) {
        while (!open && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return standard(progress, stop);
    };
    center->requestDownload(embeddingID, DownloadRequestKind::start);
    auto started = std::async(std::launch::async, [&] { return center->ensureInstalled(embeddingID, held); });
    // A failed ASSERT returns from the test early, and the destructor of a future from std::async
    // waits for its task. This object is declared after the future and so destroyed before it,
    // which sets open and lets that task finish.
    struct Opener {
        std::atomic<bool>& open;
        ~Opener() { open = true; }
    } opener{open};
    ASSERT_TRUE(waitFor([&] { return snap(embeddingID).status == Status::downloading; }));
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(snap(id).status, Status::failed);
        EXPECT_EQ(snap(id).lastError, hubRefusalMessage(403, id));
        EXPECT_TRUE(snap(id).nextRetryAt.has_value());
    }

    // The refusal is lifted before the timers are released, so the retries meet a hub that answers
    // normally.
    hub.setRules(json::array());
    holdRetries = false;
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(waitFor([&] { return snap(id).status == Status::queued; }));
        EXPECT_EQ(snap(id).lastError, hubRefusalMessage(403, id));
        // A queued artifact has not transferred anything since the refusal, so its byte count is
        // the one recorded earlier.
        EXPECT_EQ(snap(id).downloadedBytes, receivedBeforeTheRefusal[id]);
    }
    EXPECT_EQ(snap(embeddingID).status, Status::downloading);
    // Both timers have ended by now, as both artifacts are queued. Holding new ones means that a
    // second failure would stay failed and the last wait would time out, instead of being hidden
    // by another retry.
    holdRetries = true;
    open = true;
    EXPECT_NO_THROW(started.get());
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        // The test makes no install call for these two; the retries carry them through once the
        // slot is free.
        EXPECT_TRUE(waitFor([&] { return snap(id).status == Status::installed; }));
    }
}

// A start whose preparation fails has still cancelled the retry timer, but leaves the snapshot as it was and
// the artifact unarmed; a resume is ignored outside notInstalled, queued and paused; requests and pauses write
// no log line of their own.
TEST_F(DownloadCenterFixture, RequestKindsGateOnStatusAndAFailedPreparationChangesNothing) {
    restore();
    holdRetries = true;
    const DownloadCenter::TransferOperation failing = [](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
        throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    };
    EXPECT_THROW(center->ensureInstalled(embeddingID, failing), ModelSourceError);
    // The whole snapshot is kept, including the retry time and the message, so the comparison
    // after the failed start covers those fields too.
    const auto failed = snap(embeddingID);
    ASSERT_EQ(failed.status, Status::failed);
    ASSERT_TRUE(failed.nextRetryAt);
    const auto linesBefore = logLines().size();

    // The preparation's exception reaches the caller of the request, before the artifact is queued
    // or armed.
    EXPECT_THROW(center->requestDownload(embeddingID, DownloadRequestKind::start, [] { throw std::runtime_error("cannot delete"); }),
                 std::runtime_error);
    // The snapshot still names a retry time although the timer behind it has been cancelled, so
    // that field alone does not prove that a retry will come.
    EXPECT_EQ(snap(embeddingID), failed);
    EXPECT_FALSE(center->isArmed(embeddingID));
    ASSERT_TRUE(waitFor([&] { return cancelledRetries.load() == 1; })) << "the retry timer was left running";
    holdRetries = false;

    // Resume applies only to notInstalled, queued and paused artifacts.
    center->requestControl(visionID, Status::stopped);
    const fs::path summary = install(summaryID);
    for (const auto& id : {embeddingID, visionID, summaryID}) {
        SCOPED_TRACE(id);
        const auto before = snap(id);
        center->requestDownload(id, DownloadRequestKind::resume);
        EXPECT_EQ(snap(id), before);
        EXPECT_FALSE(center->isArmed(id));
    }
    // The contrasting case: a paused artifact does take the resume, and is queued and armed by it.
    center->requestControl(speechID, Status::paused);
    center->requestDownload(speechID, DownloadRequestKind::resume);
    EXPECT_EQ(snap(speechID).status, Status::queued);
    EXPECT_TRUE(center->isArmed(speechID));

    // A start of an installed artifact keeps its folder: no preparation runs.
    center->requestDownload(summaryID, DownloadRequestKind::start, [] { ADD_FAILURE() << "prepared an installed artifact"; });
    EXPECT_EQ(snap(summaryID).status, Status::queued);
    EXPECT_TRUE(fs::exists(summary));

    const auto lines = logLines();
    std::size_t logged = 0;
    // Lines about the summary are left out because its install above writes its own. Each other
    // line adds 1, so a single one makes the check fail.
    for (std::size_t i = linesBefore; i < lines.size(); ++i) logged += lines[i]["artifactID"] != summaryID;
    EXPECT_EQ(logged, 0u) << "a request or a pause wrote a log line";
}

// A request for an artifact whose install task is running changes nothing, whatever its kind.
TEST_F(DownloadCenterFixture, ARequestWhileTheInstallRunsChangesNothing) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    // The three requests below have to fit into this delay, while the transfer is still waiting
    // for its weights.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"delayMs", 400}}}));
    auto running = std::async(std::launch::async, [&] { return install(summaryID); });
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::downloading; }));
    for (const auto kind : {DownloadRequestKind::resume, DownloadRequestKind::retry, DownloadRequestKind::start}) {
        // Taken anew for each kind, because the transfer goes on meanwhile and the byte count may
        // grow between requests.
        const auto before = snap(summaryID);
        center->requestDownload(summaryID, kind, [] { ADD_FAILURE() << "no preparation while the install runs"; });
        const auto after = snap(summaryID);
        EXPECT_EQ(after.status, Status::downloading);
        EXPECT_EQ(after.source, before.source);
        EXPECT_GE(after.downloadedBytes, before.downloadedBytes);
    }
    EXPECT_NO_THROW(running.get());
    // One request for the weights shows that no request started a second transfer or restarted the
    // first.
    EXPECT_EQ(hub.requestsFor("model.safetensors").size(), 1u);
}

// Follows a complete change of source: begin, remove the files, reset the snapshot, apply the new
// preference, end. The mark set by begin keeps installs, repairs and a second change away until
// the end.
TEST_F(DownloadCenterFixture, SourceChangeStopsTheRunningDownloadAndSwitchesTheHub) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, visionID);
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"delayMs", 400}, {"times", 1}}}));
    auto running = std::async(std::launch::async, [&] { return install(visionID); });
    ASSERT_TRUE(waitFor([&] { return snap(visionID).status == Status::downloading; }));
    EXPECT_FALSE(center->beginRepair(visionID)) << "no repair while downloading";
    // The preference cannot be set directly while a download runs; the change below has to stop
    // the download first.
    EXPECT_THROW(center->setSourcePreference(ModelSourcePreference::modelScope, visionID), ModelSourceError);
    EXPECT_TRUE(center->beginSourceChange(visionID));
    // It returned only after the download had ended.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(errorText(running), "下载已停止。");
    EXPECT_EQ(snap(visionID).isChangingSource, true);
    EXPECT_FALSE(center->beginSourceChange(visionID));
    EXPECT_FALSE(center->beginRepair(visionID));
    try {
        install(visionID);
        FAIL();
    } catch (const ModelSourceError& error) {
        EXPECT_STREQ(error.what(), "正在切换模型来源，请稍后再试。");
    }
    EXPECT_TRUE(center->verifyInstalledManifests().size() == 2u) << "the artifact under change is skipped";

    // The old files go before the reset, so the snapshot does not say notInstalled while the
    // folder is still there.
    fs::remove_all(modelsFolder() / "vision" / "models--mlx-community--Qwen3-VL-2B-Instruct-4bit");
    center->resetAfterRemoval(visionID);
    center->applySourceChange(ModelSourcePreference::modelScope, visionID);
    center->endSourceChange(visionID);
    auto s = snap(visionID);
    EXPECT_EQ(s.status, Status::notInstalled);
    EXPECT_EQ(s.licenseReady, false);
    EXPECT_EQ(s.sourcePreference, ModelSourcePreference::modelScope);
    // The same server plays both hubs, so the "/models/" part of the address is what tells
    // ModelScope from Hugging Face here.
    EXPECT_EQ(s.source, hub.httpsBase() + "/models/" + visionID);
    EXPECT_EQ(s.isChangingSource, false);

    hub.clearLog();
    center->requestDownload(visionID, DownloadRequestKind::start);
    const fs::path folder = install(visionID);
    // The manifest names the hub whose pinned hashes were used, so it shows the switch on disk and
    // not just in the snapshot.
    EXPECT_EQ(LocalModelManifest::read(folder).verificationSource, "pinned_sha256_modelScope");
    for (const auto& request : hub.log()) EXPECT_EQ(request["shape"], "modelScope");
    EXPECT_EQ(snap(visionID).sourceRevision, "ms-9c4f520");
}

// A repair is refused while an artifact waits or downloads, allowed once it is paused or installed, and it
// keeps both a second repair and a source change away; a preference cannot be applied outside a source change.
TEST_F(DownloadCenterFixture, RepairMarksFollowTheArtifactsStatus) {
    restore();
    for (const auto& id : {summaryID, embeddingID}) center->setSourcePreference(ModelSourcePreference::huggingFace, id);
    // Slow chunks keep the summary downloading until it is paused; with a single use, the
    // embedding weights come at normal speed.
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"chunkDelayMs", 300}, {"times", 1}}}));
    auto first = std::async(std::launch::async, [&] { return install(summaryID); });
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::downloading; }));
    auto second = std::async(std::launch::async, [&] { return install(embeddingID); });
    ASSERT_TRUE(waitFor([&] { return snap(embeddingID).status == Status::queued; }));
    EXPECT_FALSE(center->beginRepair(summaryID)) << "downloading";
    EXPECT_FALSE(center->beginRepair(embeddingID)) << "queued";
    // Pausing makes the summary eligible for repair and also frees the slot, which lets the
    // waiting embedding install finish further down.
    center->requestControl(summaryID, Status::paused);
    EXPECT_EQ(errorText(first), "下载已暂停。");
    ASSERT_EQ(snap(summaryID).status, Status::paused);
    EXPECT_TRUE(center->beginRepair(summaryID)) << "paused";
    EXPECT_FALSE(center->beginRepair(summaryID)) << "already under repair";
    // Repair and source change exclude each other, so two operations cannot rework the same
    // artifact's files at once.
    EXPECT_FALSE(center->beginSourceChange(summaryID)) << "under repair";
    center->endRepair(summaryID);
    EXPECT_TRUE(center->beginSourceChange(summaryID)) << "the repair has ended";
    center->endSourceChange(summaryID);

    second.get();
    ASSERT_EQ(snap(embeddingID).status, Status::installed);
    EXPECT_TRUE(center->beginRepair(embeddingID)) << "installed";
    try {
        // A repair mark is not enough here: applying a preference needs the mark set by
        // beginSourceChange, and without it the call reports busy.
        center->applySourceChange(ModelSourcePreference::modelScope, embeddingID);
        ADD_FAILURE() << "a preference applied during a plain repair";
    } catch (const ModelSourceError& error) {
        EXPECT_EQ(error.value(), ModelSourceError::Case::busy);
    }
    EXPECT_EQ(snap(embeddingID).sourcePreference, ModelSourcePreference::huggingFace);
    // The reset takes the artifact back to notInstalled and clears its error, but the source
    // preference is the user's choice and stays.
    center->resetAfterRemoval(embeddingID);
    center->endRepair(embeddingID);
    const auto s = snap(embeddingID);
    EXPECT_EQ(s.status, Status::notInstalled);
    EXPECT_FALSE(s.lastError.has_value());
    EXPECT_EQ(s.licenseReady, false);
    EXPECT_EQ(s.sourcePreference, ModelSourcePreference::huggingFace);
}

// Setting a preference on an idle artifact takes effect at once. The second half writes a state
// file with a shortened revision and starts a new centre from it, as after a restart.
TEST_F(DownloadCenterFixture, SourcePreferenceRules) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, speechID);
    EXPECT_EQ(snap(speechID).source, hub.httpsBase() + "/" + speechID);
    center->setSourcePreference(ModelSourcePreference::automatic, speechID);
    EXPECT_EQ(snap(speechID).source, "");
    center->requestControl(speechID, Status::stopped);
    center->requestDownload(speechID, DownloadRequestKind::resume);  // ignored for a stopped artifact
    EXPECT_EQ(snap(speechID).status, Status::stopped);

    // A recorded revision that is a prefix of the catalog's is completed; any other is refused.
    const auto& entry = model(speechID).entry;
    auto persisted = center->sortedSnapshots();
    // The old centre is gone before the file is written, so it cannot save its own state over the
    // edited one.
    center.reset();
    for (auto& s : persisted) {
        if (s.id == speechID) {
            s.selectedSource = ModelDownloadSource::huggingFace;
            // Seven of the 40 characters are recorded; resolving the source against the same
            // catalog entry fills in the other 33.
            s.sourceRevision = entry.huggingFaceRevision.substr(0, 7);
        }
    }
    test::writeFile(stateFile(), encodePersistedState(persisted));
    makeCenter();
    restore();
    EXPECT_EQ(center->resolveSource(speechID, entry), ModelDownloadSource::huggingFace);
    EXPECT_EQ(snap(speechID).sourceRevision, entry.huggingFaceRevision);
    // The recorded revision is not a prefix of this one, so the artifact is refused instead of
    // being moved to a different revision without notice.
    auto other = entry;
    other.huggingFaceRevision = "ffffffffffffffffffffffffffffffffffffffff";
    EXPECT_THROW(center->resolveSource(speechID, other), ModelSourceError);
}

}  // namespace
}  // namespace tessaril::models::testing

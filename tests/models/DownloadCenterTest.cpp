/*
 * Drives a DownloadCenter through installs, failures, checks and restarts, and compares what it
 * reports with what it leaves behind. The codec and snapshot tests work on plain values. The
 * fixture tests call restore() first, act through install() or the center, then read the outcome
 * from snap(), the state file, the log, the vault record or the hub's request log. A restart is
 * played by calling makeCenter() and restore() again, often after editing the state file, the
 * catalog or the vault in between. That order matters, because restore() reads those stores and
 * writes the state file back.
 */
#include "models/DownloadCenterCodec.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"

#include <future>
#include <set>
#include <stop_token>
#include <thread>

namespace tessaril::models::testing {
namespace {

using Status = DownloadArtifactStatus;

// Encodes one snapshot with its optional fields unset and one with them set, so the same key list
// must be absent from the first entry and present in the second. Decoding must then give back
// equal snapshots, and a damaged copy of the JSON must throw rather than yield a partial list.
TEST(DownloadCenterCodecTest, StateFileRoundTripAndRefusals) {
    DownloadArtifactSnapshot bare;
    bare.id = bare.modelID = "org/a";
    bare.name = "A";
    bare.version = "r";
    // The fractions .25, .5 and 2.5 have exact binary forms, so the times survive the trip through
    // JSON numbers unchanged and can be compared with plain equality further down.
    bare.updatedAt = fromReferenceSeconds(700000000.25);
    DownloadArtifactSnapshot full = bare;
    full.id = "org/b";
    full.status = Status::failed;
    full.totalBytes = 10;
    full.fingerprint = "f";
    full.downloadedAt = fromReferenceSeconds(1.5);
    full.lastError = "x";
    full.nextRetryAt = fromReferenceSeconds(2.5);
    full.sourcePreference = ModelSourcePreference::automatic;
    full.selectedSource = ModelDownloadSource::modelScope;
    full.sourceRevision = "m";
    // A set optional holding false differs from an unset one: the key must still be written for
    // this entry, which the contains() loop checks.
    full.isChangingSource = false;
    full.licenseReady = true;
    const std::string text = encodePersistedState({bare, full});
    const auto object = json::parse(text);
    for (const char* key : {"totalBytes", "fingerprint", "downloadedAt", "lastError", "nextRetryAt", "sourcePreference",
                            "selectedSource", "sourceRevision", "isChangingSource", "licenseReady"}) {
        EXPECT_FALSE(object["artifacts"][0].contains(key)) << key;
        EXPECT_TRUE(object["artifacts"][1].contains(key)) << key;
    }
    EXPECT_EQ(object["artifacts"][0]["updatedAt"], 700000000.25);
    // The C++ literal stands for the characters org\/a: the encoder escapes the slash, as JSON
    // permits. Parsing removes the backslash again, so the decoded id is org/a and the equality
    // checks below still hold.
    EXPECT_NE(text.find("org\\/a"), std::string::npos);
    const auto decoded = decodePersistedState(text);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].selectedSource, ModelDownloadSource::modelScope);
    EXPECT_EQ(decoded[1].licenseReady, true);
    EXPECT_EQ(decoded[0], bare);
    EXPECT_EQ(decoded[1], full);

    // Both damaged inputs start from a copy of the intact object and differ from it in one field,
    // so a throw can be put down to that field: a missing required time here, an unknown status
    // name below.
    auto withoutUpdatedAt = object;
    withoutUpdatedAt["artifacts"][1].erase("updatedAt");
    EXPECT_ANY_THROW(decodePersistedState(withoutUpdatedAt.dump()));
    auto unknownStatus = object;
    unknownStatus["artifacts"][0]["status"] = "sleeping";
    EXPECT_ANY_THROW(decodePersistedState(unknownStatus.dump()));
}

// A failure recorded in one interface language reads in the one chosen later; read back from the state file it
// shows the words that were written, and the deep verification's failure is recognised in every language.
TEST(DownloadCenterSnapshotTest, ARecordedFailureReadsInTheLanguageOfTheMoment) {
    test::TempDir folder{"snapshot-language"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(folder.path());
    // Switches the interface language through the settings store. The sandbox is set up before the
    // first call, so the setting belongs to this test's temporary folder.
    const auto choose = [](const char* language) { platform::SettingsStore::standard()->set("appLanguage", language); };
    // Looks the key up in the language current at the time of the call, not at the time the lambda
    // was made; the language loop depends on that.
    const auto worded = [](const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); };
    const char* deepKey = "深度校验未通过。可再次校验或立即修复模型。";
    const char* missingKey = "模型文件缺失，需要重新下载。";
    struct Row {
        const char* name;
        const char* key;
        bool deep;
    };
    // The two rows differ in what recordsDeepVerificationFailure() must answer, so neither a
    // constant true nor a constant false could pass.
    for (const Row& row : {Row{"deep verification", deepKey, true}, Row{"missing files", missingKey, false}}) {
        SCOPED_TRACE(row.name);
        // Recording happens in simplified Chinese, where the wording equals the key itself. That
        // is why lastError can be compared with row.key directly.
        choose("zh-Hans-CN");
        DownloadArtifactSnapshot recorded;
        recorded.id = recorded.modelID = "org/a";
        recorded.name = "A";
        recorded.version = "r";
        recorded.status = Status::failed;
        recorded.setLastError(L10n::LocalizedMessage::key(row.key));
        EXPECT_EQ(recorded.lastError, std::string(row.key));
        // The encoder writes the words but not the message they came from. The restored copy
        // therefore has nothing to translate, while the recorded one can still be worded anew.
        auto restored = decodePersistedState(encodePersistedState({recorded}));
        ASSERT_EQ(restored.size(), 1u);
        // The state file keeps the words as they were shown, under "lastError" alone.
        const std::set<std::string> fields = {"id", "name", "modelID", "version", "source", "status",
                                              "fractionCompleted", "downloadedBytes", "fileCount", "retryAttempt",
                                              "updatedAt", "lastError"};
        // Checking that no field lies outside the expected set catches an extra key that would
        // carry the message's origin into the state file.
        const json written = json::parse(encodePersistedState({recorded}))["artifacts"][0];
        for (const auto& [key, value] : written.items()) EXPECT_TRUE(fields.contains(key)) << key;
        for (const char* language : {"en-US", "zh-Hant-TW", "zh-Hans-CN"}) {
            choose(language);
            // The live snapshot follows the chosen language and the restored one stays with the
            // Chinese words, as the next check shows. Both must still give the same answer about
            // deep verification.
            EXPECT_EQ(recorded.lastErrorText(), worded(row.key)) << language;
            EXPECT_EQ(restored[0].lastErrorText(), std::string(row.key)) << language;
            for (const auto* snapshot : {&recorded, &restored[0]})
                EXPECT_EQ(snapshot->recordsDeepVerificationFailure(), row.deep) << language;
        }
        // Clearing is tested on the copy that holds words alone: both the text and the deep
        // verification mark must go, since that mark is derived from the words here.
        restored[0].clearLastError();
        EXPECT_FALSE(restored[0].lastErrorText());
        EXPECT_FALSE(restored[0].recordsDeepVerificationFailure());
    }
    // A state file of an earlier version holds the words alone: they show as written, and a deep verification
    // failure written in Chinese still counts as one in English.
    choose("en-US");
    // Here lastError is assigned directly instead of through setLastError(), which gives the state
    // a decoded file would have: words without a message behind them.
    DownloadArtifactSnapshot earlier;
    earlier.id = earlier.modelID = "org/b";
    earlier.status = Status::failed;
    earlier.lastError = deepKey;
    EXPECT_EQ(earlier.lastErrorText(), std::string(deepKey));
    EXPECT_TRUE(earlier.recordsDeepVerificationFailure());
    // Replacing the words must also change the answer, so recognition has to look at the present
    // text and not remember an earlier result.
    earlier.lastError = "boom";
    EXPECT_FALSE(earlier.recordsDeepVerificationFailure());
}

// The snapshot list and the state file go by name as a reader orders them, case ignored: an accented initial
// sorts with its letter, not after "z".
TEST_F(DownloadCenterFixture, SnapshotsGoInTheReadersOrderOfTheirNames) {
    // The definitions are the real ones with new names, so five must exist for five names. Plain
    // byte order would put "Beta" and "Zeta" before "alpha", which tells it apart from the
    // expected order.
    auto definitions = DownloadCenter::artifactDefinitions(modelsFolder(), hubs);
    const std::vector<std::string> names = {"Zeta", "\xC3\xA9clair", "alpha", "Beta", "delta"};
    ASSERT_EQ(definitions.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) definitions[i].name = names[i];
    // Calls the center's own restore with the renamed definitions instead of the fixture's
    // restore(). It also writes the state file, which is read back below to check that the saved
    // order matches the listed one.
    center->restore(stateFile(), definitions, vault.get());
    std::vector<std::string> listed;
    for (const auto& snapshot : center->sortedSnapshots()) listed.push_back(snapshot.name);
    const std::vector<std::string> expected = {"alpha", "Beta", "delta", "\xC3\xA9clair", "Zeta"};
    EXPECT_EQ(listed, expected);
    std::vector<std::string> saved;
    for (const auto& snapshot : decodePersistedState(test::readFile(stateFile()))) saved.push_back(snapshot.name);
    EXPECT_EQ(saved, expected);
}

// The licence texts of an artifact: written twice over intact texts, the same file both times; a text that no
// longer matches its digest fails the write, and the artifact records (and keeps across a restart) that its
// licence is not ready.
TEST_F(DownloadCenterFixture, LicenceDocumentsAreWrittenOrTheirFailureIsRecorded) {
    restore();
    const fs::path license = center->ensureLegalDocuments(embeddingID);
    EXPECT_EQ(license.filename(), "LICENSE.txt");
    EXPECT_EQ(test::readFile(license), model(embeddingID).entry.legalDocuments[0].text);
    // The second call meets a text that is already in place and must return the same path, so
    // callers may repeat it freely.
    EXPECT_EQ(center->ensureLegalDocuments(embeddingID), license);
    EXPECT_EQ(snap(embeddingID).licenseReady, true);
    // Reads the flag from disk rather than from the center. An artifact missing from the file
    // gives an empty optional, which equals neither true nor false, so both later comparisons
    // would fail instead of passing by accident.
    const auto persisted = [&] {
        for (const auto& snapshot : decodePersistedState(test::readFile(stateFile()))) {
            if (snapshot.id == embeddingID) return snapshot.licenseReady;
        }
        return std::optional<bool>();
    };
    EXPECT_EQ(persisted(), true);

    // The text is altered while its recorded digest stays as it was, so the two no longer agree.
    // The edit is made on a copy, and the catalog is then replaced before the center is built
    // anew.
    std::vector<TrustedModelDownload> entries = catalog.entries();
    for (auto& entry : entries) {
        if (entry.modelID == embeddingID) entry.legalDocuments[0].text += "changed";
    }
    catalog = ModelCatalog(entries);
    makeCenter();
    restore();
    try {
        center->ensureLegalDocuments(embeddingID);
        // ADD_FAILURE records a failure without leaving the function, so the checks after the
        // catch still run when the expected exception does not come.
        ADD_FAILURE() << "a changed licence text was written";
    } catch (const ModelSourceError& error) {
        EXPECT_EQ(error.value(), ModelSourceError::Case::checksum);
    }
    // The flag was true before the restart. It has to turn false in memory and on disk although
    // the call ended by throwing, so the failure is recorded before the exception leaves.
    EXPECT_EQ(snap(embeddingID).licenseReady, false);
    EXPECT_EQ(persisted(), false);
}

// A catalog entry the lookup refuses, a source change under way or an unknown artifact: the call is refused
// before anything is written and the recorded licence state stays as it was.
TEST_F(DownloadCenterFixture, LicenceDocumentsOfAnEntryTheLookupRefusesAreNotWritten) {
    restore();
    // One successful write first puts a good licence on disk and sets the flag to true. Without
    // that starting point, the later checks that nothing changed would show little.
    ASSERT_EQ(center->ensureLegalDocuments(embeddingID).filename(), "LICENSE.txt");
    const fs::path repository = modelsFolder() / "embeddings" / LocalModelManifest::repositoryFolderName(embeddingID);
    // The rows work on copies of this list, so the change of one row does not carry over into the
    // next, and the unchanged catalog can be put back at the end.
    const std::vector<TrustedModelDownload> shipped = catalog.entries();
    struct Row {
        const char* what;
        std::function<void(TrustedModelDownload&)> change;
    };
    // Each row breaks one property of the catalog entry and leaves the rest alone. Dropping the
    // last character of a digest, for example, leaves a string one digit too short.
    const Row rows[] = {
        {"another revision than the definition's version", [](TrustedModelDownload& e) { e.revision += "0"; }},
        {"no weights file", [](TrustedModelDownload& e) { for (auto& f : e.files) f.path += ".bin"; }},
        {"an empty file", [](TrustedModelDownload& e) { e.files[0].size = 0; }},
        {"a short digest", [](TrustedModelDownload& e) { e.files[0].sha256.pop_back(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<TrustedModelDownload> entries = shipped;
        for (auto& entry : entries) {
            if (entry.modelID == embeddingID) {
                row.change(entry);
                // The replacement text gets a matching digest, so a checksum mismatch cannot be
                // the reason for the refusal. If the entry were accepted, this text would land in
                // LICENSE.txt and the check at the end of the loop would see it.
                entry.legalDocuments[0].text = "a text no install may write";
                entry.legalDocuments[0].sha256 = sha256Hex(entry.legalDocuments[0].text);
            }
        }
        catalog = ModelCatalog(entries);
        makeCenter();
        restore();
        // The flag has come through the restart from the state file. Asserting it here makes the
        // same check after the refusal meaningful.
        ASSERT_EQ(snap(embeddingID).licenseReady, true);
        try {
            center->ensureLegalDocuments(embeddingID);
            ADD_FAILURE() << "written";
        } catch (const ModelSourceError& error) {
            // The case tells a refused entry from a digest mismatch, which the previous test
            // expects as checksum and which sets the flag to false.
            EXPECT_EQ(error.value(), ModelSourceError::Case::catalogUnavailable);
        }
        EXPECT_EQ(snap(embeddingID).licenseReady, true);
        EXPECT_NE(test::readFile(repository / "LICENSE.txt"), "a text no install may write");
    }
    catalog = ModelCatalog(shipped);
    makeCenter();
    restore();
    // From here on the artifact counts as changing its source, and the snapshot is taken after
    // that step, so the final comparison covers the refused calls alone.
    ASSERT_TRUE(center->beginSourceChange(embeddingID));
    const auto before = snap(embeddingID);
    // A known artifact in the middle of a source change and an id without a definition are refused
    // with the same case, busy.
    for (const std::string& id : {embeddingID, std::string("org/unknown")}) {
        try {
            center->ensureLegalDocuments(id);
            ADD_FAILURE() << id;
        } catch (const ModelSourceError& error) {
            EXPECT_EQ(error.value(), ModelSourceError::Case::busy) << id;
        }
    }
    EXPECT_EQ(snap(embeddingID), before);
}

// Follows one install through the places it is recorded in: the folder and its manifest, the
// snapshot, the vault, the state file, the log and the observers. They must agree with each other,
// and asking again must return the same folder without touching the hub.
TEST_F(DownloadCenterFixture, FreshInstallRecordsTheArtifactAndASecondCallMakesNoRequest) {
    restore();
    auto stream = center->observe();
    // Choosing a hub fixes the outcome: with automatic choice either hub might serve the files,
    // and the folder name, the source address and the verification source checked below could
    // differ.
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    const fs::path folder = install(summaryID);
    const auto& entry = model(summaryID).entry;
    EXPECT_EQ(folder, modelsFolder() / "summaries" / "models--mlx-community--Qwen3-1.7B-4bit" / "snapshots" / entry.huggingFaceRevision);
    const auto manifest = LocalModelManifest::read(folder);
    EXPECT_EQ(manifest.verificationSource, "pinned_sha256_huggingFace");
    // The folder is repository/snapshots/revision, so two steps up lead to the repository folder.
    // The licence files sit there, beside the snapshots and not inside one.
    EXPECT_TRUE(fs::exists(folder.parent_path().parent_path() / "LICENSE.txt"));
    EXPECT_TRUE(fs::exists(folder.parent_path().parent_path() / ".tessaril-license-sources.json"));

    const auto s = snap(summaryID);
    EXPECT_EQ(s.status, Status::installed);
    EXPECT_EQ(s.fractionCompleted, 1.0);
    EXPECT_EQ(s.downloadedBytes, 70200);
    EXPECT_EQ(s.fileCount, 2);
    EXPECT_EQ(s.licenseReady, true);
    EXPECT_EQ(s.selectedSource, ModelDownloadSource::huggingFace);
    EXPECT_EQ(s.source, hub.httpsBase() + "/" + summaryID);
    const auto inspection = LocalModelManifest::inspect(folder);
    // The fingerprint computed from the folder ties the stores together: the snapshot here and the
    // vault record below must both carry the same value.
    EXPECT_EQ(s.fingerprint, inspection->fingerprint);

    const auto record = vault->fetchDependencyArtifact(summaryID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->revision, "3b1b1768f8f8cf8351c712464f906e86c2b8269e");
    EXPECT_EQ(record->installedDirectoryPath, folder.string());
    EXPECT_EQ(record->manifestFingerprint, inspection->fingerprint);

    // The state file and the log follow every change; observers see each list.
    const auto persisted = decodePersistedState(test::readFile(stateFile()));
    // The file lists the five artifacts sorted by name, so index 1 is the summary model, the one
    // just installed.
    ASSERT_EQ(persisted.size(), 5u);
    EXPECT_EQ(persisted[0].name, "Multilingual E5-small");
    EXPECT_EQ(persisted[1].status, Status::installed);
    std::vector<std::string> statuses;
    for (const auto& line : logLines()) {
        if (line["artifactID"] == summaryID) statuses.push_back(line["status"]);
    }
    // The exact list means that a status enters the log once when it is reached; repeated lines
    // during the transfer would make it longer.
    EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "verifying", "installed"}));
    // A lower bound, because the stream also holds the list given on subscribing and the number of
    // publications during a transfer is not what this test fixes.
    EXPECT_GE(stream->drain().size(), 4u);

    // The request log is emptied first, so that any request found afterwards must come from the
    // second install call.
    hub.clearLog();
    EXPECT_EQ(install(summaryID), folder);
    EXPECT_TRUE(hub.log().empty());
}

// Checks what a stream holds at each moment: the current list on subscribing, one list for each
// publication, nothing for an edit without effect. A timeout of zero makes next() answer from what
// is already queued, so an empty result means that nothing was published.
TEST_F(DownloadCenterFixture, ObserversGetTheCurrentListAtOnceAndEveryPublication) {
    auto early = center->observe();
    const auto first = early->next(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    // Before the restore the current list is empty, yet it is still delivered. An empty list and
    // no list at all are different results here.
    EXPECT_TRUE(first->empty()) << "nothing before the restore";
    // An edit of an unknown artifact publishes and writes nothing.
    center->requestControl("no/such", Status::paused);
    // The list taken above was the only one waiting, so an empty answer shows that the call for
    // the unknown id added none.
    EXPECT_FALSE(early->next(std::chrono::milliseconds(0)));
    restore();
    const auto restored = early->next(std::chrono::milliseconds(0));
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->size(), 5u);
    std::vector<std::string> names;
    for (const auto& s : *restored) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Multilingual E5-small", "Qwen3-1.7B", "Qwen3-TTS-0.6B", "Qwen3-VL-2B", "Whisper small"}));
    auto late = center->observe();
    // A latecomer receives the same list that the early observer got from the restore, without a
    // new publication being needed.
    EXPECT_EQ(late->next(std::chrono::milliseconds(0)), restored);
    late.reset();  // a finished observer is dropped
    center->setSourcePreference(ModelSourcePreference::automatic, speechID);
    // Setting the same value a second time still publishes, and the two lists compare equal. The
    // count of two also shows that the restore published one list, since a single one was taken
    // after it.
    center->setSourcePreference(ModelSourcePreference::automatic, speechID);
    const auto lists = early->drain();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], lists[1]);
}

// An observer thread sleeps until a list is published or it is told to stop; it never has to poll.
TEST_F(DownloadCenterFixture, AnObserverWaitsForTheNextListOrItsStop) {
    restore();
    auto stream = center->observe();
    // Takes the list that is waiting from the subscription. Otherwise the thread's first next()
    // would return that one at once instead of the list published below.
    ASSERT_TRUE(stream->next(std::chrono::milliseconds(0)));
    std::stop_source stop;
    // The promises carry the two results out of the thread, and waiting on their futures orders
    // the steps: the stop is requested after the first list has arrived, so it can only concern
    // the second wait.
    std::promise<std::optional<std::vector<DownloadArtifactSnapshot>>> published, afterStop;
    std::thread observer([&] {
        published.set_value(stream->next(stop.get_token()));
        afterStop.set_value(stream->next(stop.get_token()));
    });
    // Works whichever side is first: a list published before the thread reaches next() stays
    // queued, and one published later wakes it.
    center->setSourcePreference(ModelSourcePreference::automatic, speechID);
    const auto list = published.get_future().get();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 5u);
    stop.request_stop();
    // The second wait has no list to return, so the stop request must end it with an empty result.
    EXPECT_FALSE(afterStop.get_future().get());
    observer.join();
    // After the stop a list already published is still handed over; then the wait ends at once.
    center->setSourcePreference(ModelSourcePreference::automatic, speechID);
    EXPECT_TRUE(stream->next(stop.get_token()));
    EXPECT_FALSE(stream->next(stop.get_token()));
}

// Shows the automatic choice of a source when both hubs answer 503 for the weights, then the
// recovery: the failure is recorded with a timed retry, and that retry completes the install
// without another call from the test.
TEST_F(DownloadCenterFixture, SourceProbeAndBothHubsDown) {
    restore();
    // Keeps the scheduled retry from running while the failed state is examined; it is released
    // further down, once the hubs answer again.
    holdRetries = true;
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"status", 503}}}));
    try {
        install(summaryID);
        FAIL();
    } catch (const ModelSourceError& error) {
        EXPECT_EQ(error.value(), ModelSourceError::Case::noAvailableSource);
    }
    auto s = snap(summaryID);
    EXPECT_EQ(s.status, Status::failed);
    EXPECT_EQ(s.lastError, "两个下载源均暂不可用，请检查网络后重试。");
    EXPECT_EQ(s.retryAttempt, 1);
    ASSERT_TRUE(s.nextRetryAt);
    // The delay is measured from the snapshot's own updatedAt, so the time the failed probing took
    // does not count. The first failure waits 5 seconds.
    EXPECT_NEAR(std::chrono::duration<double>(*s.nextRetryAt - s.updatedAt).count(), 5.0, 0.5);
    const auto probes = hub.requestsFor("model.safetensors");
    // Six requests are three tries at each of the two hubs. The count for one of them below
    // confirms the even split.
    ASSERT_EQ(probes.size(), 6u);
    int huggingFace = 0;
    for (const auto& probe : probes) {
        // The probe asks for the first 65536 bytes of the weights file, not for the whole of it.
        EXPECT_EQ(probe["range"], "bytes=0-65535");
        // The comparison gives a bool, which adds 1 for a probe in the Hugging Face shape and 0
        // otherwise.
        huggingFace += probe["shape"] == "huggingFace";
    }
    EXPECT_EQ(huggingFace, 3);

    // The scheduled retry runs the stored operation once the hubs answer again; the probe picks a hub.
    ASSERT_TRUE(waitFor([&] {
        // The delays are recorded from another thread, so the list is read under its mutex, here
        // and in the check that follows.
        std::lock_guard lock(retryMutex);
        return !retryDelays.empty();
    }));
    {
        std::lock_guard lock(retryMutex);
        // The delay handed to the retry hook is in milliseconds, so 5 seconds appear as about
        // 5000.
        EXPECT_NEAR(static_cast<double>(retryDelays.front().count()), 5000.0, 500.0);
    }
    // The rules are lifted before the retry is released. In the reverse order the retry could
    // still meet the 503 and fail a second time.
    hub.setRules(json::array());
    holdRetries = false;
    ASSERT_TRUE(waitFor([&] { return snap(summaryID).status == Status::installed; }));
    s = snap(summaryID);
    // No preference was set, so the test accepts either hub and compares the revision with the one
    // belonging to the hub that was picked.
    EXPECT_TRUE(s.selectedSource.has_value());
    EXPECT_EQ(s.sourceRevision, revisionFor(model(summaryID).entry, *s.selectedSource));
}

// Weights the hubs refuse: with a chosen hub the installer's transfer says so; with automatic choice the probe
// finds no source, whatever its attempts failed with, and says that neither hub is available.
TEST_F(DownloadCenterFixture, RefusedWeightsNameTheModelAndTheStatus) {
    restore();
    holdRetries = true;
    const std::string refusal = hubRefusalMessage(403, summaryID);
    struct Row {
        const char* name;
        std::optional<ModelSourcePreference> preference;
        json rules;
        std::string lastError;
    };
    // An empty preference leaves the choice to the probe. In the last row the 403 is limited to
    // the Hugging Face shape and stands before the general 503, so the two hubs fail in different
    // ways and the message must still be the one for no available source.
    const Row rows[] = {
        {"Hugging Face chosen", ModelSourcePreference::huggingFace,
         json::array({{{"match", "model.safetensors"}, {"status", 403}}}), refusal},
        {"both hubs refuse the probe", std::nullopt, json::array({{{"match", "model.safetensors"}, {"status", 403}}}),
         "两个下载源均暂不可用，请检查网络后重试。"},
        {"one hub refuses, the other is down", std::nullopt,
         json::array({{{"match", "model.safetensors"}, {"shape", "huggingFace"}, {"status", 403}},
                      {{"match", "model.safetensors"}, {"status", 503}}}),
         "两个下载源均暂不可用，请检查网络后重试。"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.preference) center->setSourcePreference(*row.preference, summaryID);
        hub.setRules(row.rules);
        // A retry request sets the failure count back to 0, as the test of the retry delays shows,
        // so a row does not inherit the count of the one before.
        center->requestDownload(summaryID, DownloadRequestKind::retry);
        EXPECT_ANY_THROW(install(summaryID));
        const auto s = snap(summaryID);
        EXPECT_EQ(s.status, Status::failed);
        EXPECT_EQ(s.lastError, row.lastError);
        center->requestDownload(summaryID, DownloadRequestKind::start);
        // Puts the choice back to automatic. Without this the hub chosen in the first row would
        // stay in force, and the later rows would not reach the probe.
        center->setSourcePreference(ModelSourcePreference::automatic, summaryID);
    }
}

// Lets the same artifact fail seven times in a row and checks the wait after each failure. The
// waits climb to an hour and stay there, and a retry asked for by the user clears the count.
TEST_F(DownloadCenterFixture, RetryDelaysGrowWithConsecutiveFailures) {
    restore();
    holdRetries = true;
    int calls = 0;
    // Stands in for the real transfer, so no hub is involved. The return type has to be spelled
    // out: a lambda that just throws would be deduced as returning void and could not become an
    // operation that returns a path.
    const DownloadCenter::TransferOperation failing = [&](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
        ++calls;
        throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    };
    // Seconds after the first to the seventh failure. The sixth reaches the cap of 3600 and the
    // seventh repeats it, which shows that the delay stops growing without running past the table.
    const double expected[] = {5, 20, 60, 300, 1800, 3600, 3600};
    for (double seconds : expected) {
        EXPECT_THROW(center->ensureInstalled(embeddingID, failing), ModelSourceError);
        const auto s = snap(embeddingID);
        EXPECT_EQ(s.status, Status::failed);
        EXPECT_NEAR(std::chrono::duration<double>(*s.nextRetryAt - s.updatedAt).count(), seconds, 0.5);
    }
    // One call per ensureInstalled: the held retries have not run the operation on their own,
    // which would have raised both this count and retryAttempt.
    EXPECT_EQ(calls, 7);
    EXPECT_EQ(snap(embeddingID).retryAttempt, 7);
    center->requestDownload(embeddingID, DownloadRequestKind::retry);
    EXPECT_EQ(snap(embeddingID).retryAttempt, 0);
}

// An error text may quote an address whose query holds a credential. The test lets one through a
// failing transfer and checks that the query reaches neither the snapshot nor the files on disk.
TEST_F(DownloadCenterFixture, FailureMessagesHideUrlQueries) {
    restore();
    holdRetries = true;
    center->requestDownload(visionID, DownloadRequestKind::start);
    const DownloadCenter::TransferOperation failing = [](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
        throw platform::DomainError("Tessaril.Test", 1, "无法下载 https://hub.test/a/b?token=secret&x=1 与 https://hub.test/plain");
    };
    EXPECT_ANY_THROW(center->ensureInstalled(visionID, failing));
    // The address with a query is replaced as a whole, host and path included, while the one
    // without a query stays readable.
    const std::string expected = "无法下载 [URL 参数已隐藏] 与 https://hub.test/plain";
    EXPECT_EQ(snap(visionID).lastError, expected);
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["message"], expected);
    // Searches the raw bytes of the log and of the state file, so a leak through a field other
    // than the message would be found too.
    EXPECT_EQ(test::readFile(logFile()).find("secret"), std::string::npos);
    EXPECT_EQ(test::readFile(stateFile()).find("secret"), std::string::npos);
}

// Writes a log by hand with old, recent and unreadable lines and checks which survive pruning.
// When no line is left the file itself goes.
TEST_F(DownloadCenterFixture, LogPruningKeepsSevenDays) {
    restore();
    const auto now = std::chrono::system_clock::now();
    // Goes through the real encoder, so the timestamps have the form that pruning expects. The
    // status name must be a known one, because the optional is dereferenced unchecked.
    auto line = [&](std::chrono::seconds age, const char* status) {
        return encodeLogEntry(now - age, summaryID, *statusFromName(status), std::nullopt);
    };
    // Seven days are 604800 seconds. The lines lie 60 seconds either side of that limit, because
    // the real clock runs on between now and the pruning. Of six lines, the old one, the one that
    // is not JSON, the one with an unknown status and the one without a timestamp go, which leaves
    // two.
    std::string text = line(std::chrono::seconds(604800 + 60), "queued") + "\n" + line(std::chrono::seconds(604800 - 60), "failed") +
                       "\n" + "not json\n" + R"({"timestamp":1,"artifactID":"x","status":"sleeping"})" + "\n" +
                       R"({"artifactID":"x","status":"queued"})" + "\n" + line(std::chrono::seconds(5), "installed") + "\n";
    test::writeFile(logFile(), text);
    center->pruneLog();
    const auto kept = logLines();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["status"], "failed");
    EXPECT_EQ(kept[1]["status"], "installed");
    // The lines were encoded without a message, and the key must then be absent rather than null
    // or empty.
    EXPECT_FALSE(kept[1].contains("message"));

    // The single line is eight days old, so pruning has nothing to keep and must remove the file
    // instead of leaving an empty one.
    test::writeFile(logFile(), line(std::chrono::hours(24 * 8), "queued") + "\n");
    restore();  // start-up prunes too
    EXPECT_FALSE(fs::exists(logFile()));
}

// On a fixed clock: a line exactly seven days old stays, one a second older goes, as do lines missing a key;
// the first line appended to a missing file is the file's only line, stamped in seconds since 2001.
TEST_F(DownloadCenterFixture, LogRetentionBoundaryAndTheFirstLine) {
    const TimePoint fixed = TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01 00:00:00 UTC
    // The clock is replaced before the center is built again, so that the new center works with
    // it. With time standing still the limit can be tested to the second, without the margin that
    // the previous test needs.
    clock = [fixed] { return fixed; };
    makeCenter();
    restore();
    // The restore alone writes no log line, so what is read later comes from the calls made here.
    ASSERT_FALSE(fs::exists(logFile()));
    auto line = [&](std::chrono::seconds age, const char* status) {
        return encodeLogEntry(fixed - age, summaryID, *statusFromName(status), std::nullopt);
    };
    // The timestamp 789000000 counts from 2001 and equals 1767307200 in Unix time, 81600 seconds
    // after the fixed moment. Age therefore cannot explain why the last two lines go; the missing
    // artifactID and the missing status do.
    test::writeFile(logFile(), line(std::chrono::seconds(604800), "failed") + "\n" + line(std::chrono::seconds(604801), "queued") +
                                   "\n" + R"({"timestamp":789000000,"status":"queued"})" + "\n" +
                                   R"({"timestamp":789000000,"artifactID":"x"})" + "\n");
    center->pruneLog();
    const auto kept = logLines();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["status"], "failed");

    fs::remove(logFile());
    // With nothing installed, the pass queues artifacts and logs a line for each one it returns,
    // which gives the line count expected below.
    const auto queued = center->verifyInstalledManifests();
    ASSERT_FALSE(queued.empty());
    const std::string text = test::readFile(logFile());
    ASSERT_FALSE(text.empty());
    // A closing newline lets the next append start on a line of its own. The count of newlines
    // then equals the count of entries, with no blank first line in a newly created file.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(queued.size()));
    const auto first = json::parse(text.substr(0, text.find('\n')));
    // 978307200 is the Unix time of 1 January 2001, so the stamp must be 788918400. The clock
    // stands still, so the value can be compared without allowing for elapsed time.
    EXPECT_DOUBLE_EQ(first["timestamp"].get<double>(), 1767225600.0 - 978307200.0);
    EXPECT_EQ(first["status"], "queued");
    EXPECT_FALSE(first.contains("message"));
}

// The hidden-query text follows the interface language of the moment the line is written.
TEST_F(DownloadCenterFixture, RedactedAddressesReadInTheInterfaceLanguage) {
    environment.set("LANGUAGE", "en_US");
    const std::string english = L10n::localizedString("[URL 参数已隐藏]", "en");
    // Guards the test itself: without an English wording both languages would give the same text
    // and the next check would prove nothing about the language.
    ASSERT_NE(english, "[URL 参数已隐藏]");
    EXPECT_EQ(DownloadCenter::redactURLQueries("see http://h.test/x?a=1 and http://h.test/y"), "see " + english + " and http://h.test/y");
    environment.set("LANGUAGE", "zh_CN");
    // The match runs to the end of the address, including what follows the ampersand, so no
    // parameter is left behind.
    EXPECT_EQ(DownloadCenter::redactURLQueries("see https://h.test/x/y?a=1&b=2"), "see [URL 参数已隐藏]");
    EXPECT_EQ(DownloadCenter::redactURLQueries("no query: https://h.test/x"), "no query: https://h.test/x");
}

// Changes one bit of the weights, which keeps the file size, and follows the failure through
// repetition, the periodic check, a restart and the return of the intact bytes.
TEST_F(DownloadCenterFixture, DeepVerificationCatchesASameSizeCorruption) {
    restore();
    center->setSourcePreference(ModelSourcePreference::modelScope, embeddingID);
    const fs::path folder = install(embeddingID);
    EXPECT_TRUE(center->deepVerify(embeddingID));
    std::string weights = test::readFile(folder / "model.safetensors");
    // Flips a single bit. Applying the same XOR again further down restores the original byte, so
    // the intact file needs no second download.
    weights[100] = static_cast<char>(weights[100] ^ 0x20);
    test::writeFile(folder / "model.safetensors", weights);
    // Counted before the two failing runs: the first failure adds one line and the second, being
    // identical, adds none.
    const auto linesBefore = logLines().size();
    EXPECT_FALSE(center->deepVerify(embeddingID));
    EXPECT_FALSE(center->deepVerify(embeddingID));
    EXPECT_EQ(logLines().size(), linesBefore + 1) << "a repeated identical failure writes no second line";
    const auto s = snap(embeddingID);
    EXPECT_EQ(s.status, Status::failed);
    EXPECT_EQ(s.lastError, "深度校验未通过。可再次校验或立即修复模型。");
    // No retry is timed, unlike after a failed transfer: whether to verify again or to repair is
    // left to the user, as the message says.
    EXPECT_FALSE(s.nextRetryAt);
    // The reconciliation pass and a restart leave it for the user.
    EXPECT_TRUE(center->verifyInstalledManifests() == std::vector<std::string>({summaryID, visionID}));
    // After the restart the status is still failed and the folder is still known, so a later
    // verification can find the files again.
    makeCenter();
    restore();
    EXPECT_EQ(snap(embeddingID).status, Status::failed);
    EXPECT_EQ(center->installedDirectory(embeddingID), folder);
    // Intact again: verified and installed.
    weights[100] = static_cast<char>(weights[100] ^ 0x20);
    test::writeFile(folder / "model.safetensors", weights);
    // Success takes the artifact out of the failed state with no new install; the bytes on disk
    // are enough.
    EXPECT_TRUE(center->deepVerify(embeddingID));
    EXPECT_EQ(snap(embeddingID).status, Status::installed);
    // A vault record naming another folder fails even with intact files.
    vault->saveDependencyArtifact({embeddingID, embeddingID, "5030c7625865046d350eeea28f427d80353d0ac0", "/elsewhere", snap(embeddingID).fingerprint});
    EXPECT_FALSE(center->deepVerify(embeddingID));
}

// Damage the light check already sees fails the deep verification without re-hashing: the artifact becomes
// failed with the deep-verification message and keeps its folder entry; an id without a definition changes nothing.
TEST_F(DownloadCenterFixture, DeepVerificationFailsAtTheLightCheck) {
    restore();
    center->setSourcePreference(ModelSourcePreference::modelScope, embeddingID);
    struct Case {
        const char* what;
        std::string id;
        // Receives the installed folder and spoils it. A null function is tested before use and
        // skips the install, so that row starts from an artifact that never had a folder.
        std::function<void(const fs::path&)> damage;  // null: the artifact is never installed
    };
    const Case cases[] = {
        {"the recorded folder was deleted", embeddingID, [](const fs::path& folder) { fs::remove_all(folder); }},
        {"the install manifest was removed", summaryID,
         [](const fs::path& folder) { fs::remove(folder / LocalModelManifest::fileName); }},
        {"nothing was installed", visionID, nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // Stays empty when nothing was installed. The last check of the loop compares it with the
        // center's entry, so it expects the old path even where the folder was deleted, and no
        // path for the row without an install.
        std::optional<fs::path> folder;
        if (testCase.damage) {
            folder = install(testCase.id);
            testCase.damage(*folder);
        }
        EXPECT_FALSE(center->deepVerify(testCase.id));
        const auto s = snap(testCase.id);
        EXPECT_EQ(s.status, Status::failed);
        EXPECT_EQ(s.lastError, "深度校验未通过。可再次校验或立即修复模型。");
        EXPECT_EQ(center->installedDirectory(testCase.id), folder);
    }
    // The whole list and the number of log lines are taken before the call, so the comparison
    // would show a change to any artifact, not just to one that was looked up.
    const auto before = center->sortedSnapshots();
    const auto linesBefore = logLines().size();
    EXPECT_FALSE(center->deepVerify("org/unknown"));
    EXPECT_EQ(center->sortedSnapshots(), before);
    EXPECT_EQ(logLines().size(), linesBefore);
}

// Rewrites the state file between two lives of the center and checks what the restore makes of
// each status. It then removes the installed folder to separate what the restore accepts from what
// the periodic check finds, and ends with an installed status that the vault does not support.
TEST_F(DownloadCenterFixture, RestartRestoreRules) {
    restore();
    const fs::path summaryFolder = install(summaryID);
    const auto installedSummary = snap(summaryID);
    // The center is destroyed before the file is edited, so it cannot write its own state over the
    // edit.
    center.reset();

    auto persisted = decodePersistedState(test::readFile(stateFile()));
    // Holds persisted by reference, so the helper also works on the list that is read again later
    // in the test.
    auto edit = [&](const std::string& id, const std::function<void(DownloadArtifactSnapshot&)>& change) {
        for (auto& s : persisted) {
            if (s.id == id) change(s);
        }
    };
    // An interrupted download must come back as queued with its message gone. The ten bytes
    // without a recorded source make the restore fill in Hugging Face, checked below.
    edit(embeddingID, [](auto& s) {
        s.status = Status::downloading;
        s.lastError = "old message";
        s.downloadedBytes = 10;
    });
    // An ordinary failure: the restore must drop the retry time and return the artifact to not
    // installed, yet keep the count of two attempts, so consecutive failures go on counting across
    // a restart.
    edit(visionID, [](auto& s) {
        s.status = Status::failed;
        s.lastError = "下载源返回的数据不完整，请稍后重试。";
        s.nextRetryAt = s.updatedAt;
        s.retryAttempt = 2;
    });
    edit(speechID, [](auto& s) { s.status = Status::stopped; });
    test::writeFile(stateFile(), encodePersistedState(persisted));

    makeCenter();
    restore();
    // An installed artifact confirmed by its vault record is kept as it was.
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    EXPECT_EQ(snap(summaryID).fingerprint, installedSummary.fingerprint);
    // The time is stored as a floating-point number of seconds, so it may come back slightly
    // rounded; a difference below a millisecond counts as unchanged.
    EXPECT_LT(std::chrono::abs(snap(summaryID).updatedAt - installedSummary.updatedAt), std::chrono::milliseconds(1))
        << "the restore does not stamp a persisted snapshot";
    EXPECT_EQ(snap(embeddingID).status, Status::queued);
    EXPECT_FALSE(snap(embeddingID).lastError);
    EXPECT_EQ(snap(embeddingID).selectedSource, ModelDownloadSource::huggingFace) << "bytes were downloaded before sources were recorded";
    EXPECT_EQ(snap(visionID).status, Status::notInstalled);
    EXPECT_FALSE(snap(visionID).nextRetryAt);
    EXPECT_EQ(snap(visionID).retryAttempt, 2);
    EXPECT_EQ(snap(speechID).status, Status::stopped);
    EXPECT_EQ(snap(speechID).source, "");

    // A record that names the folder is trusted at start-up even when the folder is gone; the
    // periodic check finds out.
    center.reset();
    fs::remove_all(summaryFolder);
    makeCenter();
    restore();
    EXPECT_EQ(snap(summaryID).status, Status::installed);
    // Sorted because the order of the returned ids is not what is being tested. The stopped speech
    // model is missing from the list: a deliberate stop is respected by the pass.
    auto started = center->verifyInstalledManifests();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{summaryID, visionID, embeddingID}));
    EXPECT_EQ(snap(summaryID).lastError, "模型文件缺失，将自动重新下载。");
    EXPECT_TRUE(center->verifyInstalledManifests().empty()) << "armed artifacts are handed out once";

    // An installed artifact whose record names no folder, and none is found, is reset at start-up.
    center->requestControl(summaryID, Status::paused);
    center.reset();
    persisted = decodePersistedState(test::readFile(stateFile()));
    // The state file now says installed while the vault record lost its folder when the periodic
    // check reset the artifact. The restore has to settle that contradiction, and the status in
    // the file does not win.
    edit(summaryID, [](auto& s) { s.status = Status::installed; });
    test::writeFile(stateFile(), encodePersistedState(persisted));
    makeCenter();
    restore();
    EXPECT_EQ(snap(summaryID).status, Status::notInstalled);
    EXPECT_EQ(snap(summaryID).lastError, "模型文件缺失或未通过轻量校验，将自动重新下载。");
    // The record itself is still there, since it can be dereferenced; it just names no folder.
    EXPECT_EQ(vault->fetchDependencyArtifact(summaryID)->installedDirectoryPath, std::nullopt);
    // The same three ids are returned again although two were handed out before the restart: being
    // armed belongs to the running center and is not taken over by the next one.
    started = center->verifyInstalledManifests();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{summaryID, visionID, embeddingID}));
    EXPECT_EQ(snap(summaryID).status, Status::queued);
    EXPECT_EQ(snap(summaryID).lastError, "模型文件缺失或未通过轻量校验，将自动重新下载。");
}

// A failed snapshot stays failed at start-up only when its message begins with the deep verification's words in
// the interface language of that start; worded in another language it counts as an ordinary failure.
TEST_F(DownloadCenterFixture, RestoreKeepsADeepVerificationFailureOnlyInTheLanguageItWasWordedIn) {
    const char* deepKey = "深度校验未通过。可再次校验或立即修复模型。";
    struct Row {
        const char* name;
        const char* language;
        Status restored;
    };
    const Row rows[] = {
        {"same language", "en-US", Status::failed},
        {"language changed", "zh-Hans-CN", Status::notInstalled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a state file written anew by a restore, so the failure planted for
        // one language does not reach the other. The center is gone before the file is removed or
        // edited.
        center.reset();
        fs::remove(stateFile());
        makeCenter();
        restore();
        center.reset();
        auto persisted = decodePersistedState(test::readFile(stateFile()));
        for (auto& s : persisted) {
            if (s.id != visionID) continue;
            s.status = Status::failed;
            // The words are written in English in both rows; what varies is the language set
            // before the next start. In the second row they no longer match the Chinese wording,
            // so the artifact comes back as not installed.
            s.lastError = L10n::localizedString(deepKey, "en");
        }
        test::writeFile(stateFile(), encodePersistedState(persisted));
        platform::SettingsStore::standard()->set("appLanguage", row.language);
        makeCenter();
        restore();
        EXPECT_EQ(snap(visionID).status, row.restored);
    }
}

// Two ways the vault can disagree with the disk. A record of another model leaves the folder to be
// found on disk and adopted, and a record with a wrong fingerprint has the install reset and its
// own entries cleared.
TEST_F(DownloadCenterFixture, RestoreAdoptsAFolderFoundOnDiskAndChecksFingerprints) {
    restore();
    const fs::path folder = install(visionID);
    center.reset();
    // Without a state file the installed status cannot be remembered; it has to be derived from
    // the folder.
    fs::remove(stateFile());
    // A record of another model makes the restore look on disk, where the folder is found by its revision prefix.
    vault->saveDependencyArtifact({visionID, "other/model", "0", std::nullopt, std::nullopt});
    makeCenter();
    restore();
    EXPECT_EQ(snap(visionID).status, Status::installed);
    EXPECT_EQ(center->installedDirectory(visionID), folder);
    // Adoption also repairs the vault: the record that named another model now points at the
    // folder that was found.
    EXPECT_EQ(vault->fetchDependencyArtifact(visionID)->installedDirectoryPath, folder.string());
    EXPECT_TRUE(center->installedRepositoryDirectory(visionID).has_value());

    // A record whose fingerprint no longer matches the manifest resets the artifact and is cleared.
    vault->saveDependencyArtifact({visionID, visionID, "9c4f520", folder.string() + "/", std::string(64, '0')});
    makeCenter();
    restore();
    EXPECT_EQ(snap(visionID).status, Status::notInstalled);
    EXPECT_EQ(snap(visionID).lastError, "模型文件缺失或未通过轻量校验，将自动重新下载。");
    // The folder and the fingerprint are cleared together, so no half of the rejected record is
    // left for a later check to rely on.
    EXPECT_EQ(vault->fetchDependencyArtifact(visionID)->installedDirectoryPath, std::nullopt);
    EXPECT_EQ(vault->fetchDependencyArtifact(visionID)->manifestFingerprint, std::nullopt);
}

// A vault record of the artifact's own model and version decides the folder alone: one outside the snapshots
// folder, one whose name does not begin with the version, or no folder at all leave no folder, and the valid
// folder under the cache is not looked for. A verifying snapshot stays verifying unless a folder is adopted.
TEST_F(DownloadCenterFixture, RestoreTakesTheFolderOfAMatchingRecordOrNone) {
    restore();
    const fs::path folder = install(visionID);
    const DependencyArtifactRecord installedRecord = *vault->fetchDependencyArtifact(visionID);
    // Both copies hold the complete, valid files. One keeps the right name in the wrong place, the
    // other stands in the right place under a name that does not begin with the version, so it is
    // the path alone that rules them out.
    const fs::path outside = dir / "elsewhere" / folder.filename();
    const fs::path misnamed = folder.parent_path() / ("copy-" + folder.filename().string());
    for (const fs::path& copy : {outside, misnamed}) {
        fs::create_directories(copy.parent_path());
        fs::copy(folder, copy, fs::copy_options::recursive);
    }
    // Kept as text and decoded afresh for each row, so a row does not build on the state the
    // previous restore wrote.
    const std::string persistedState = test::readFile(stateFile());
    const std::string missing = "模型文件缺失或未通过轻量校验，将自动重新下载。";
    struct Row {
        const char* name;
        Status persisted;
        std::optional<fs::path> recorded;
        Status restored;
        std::optional<std::string> message;
        std::optional<fs::path> directory;
    };
    // The intact folder stays on disk in every row, so the rows expecting no directory also show
    // that it is not searched for. A verifying artifact without a folder keeps its status and
    // message, while one with its folder becomes installed and loses the message.
    const Row rows[] = {
        {"installed, recorded outside the snapshots folder", Status::installed, outside, Status::notInstalled, missing,
         std::nullopt},
        {"installed, recorded under a name without the version", Status::installed, misnamed, Status::notInstalled, missing,
         std::nullopt},
        {"installed, recorded without a folder", Status::installed, std::nullopt, Status::notInstalled, missing, std::nullopt},
        {"installed, recorded at its folder", Status::installed, folder, Status::installed, std::nullopt, folder},
        {"verifying, recorded without a folder", Status::verifying, std::nullopt, Status::verifying, "still checking",
         std::nullopt},
        {"verifying, recorded at its folder", Status::verifying, folder, Status::installed, std::nullopt, folder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        center.reset();
        auto persisted = decodePersistedState(persistedState);
        for (auto& s : persisted) {
            if (s.id != visionID) continue;
            s.status = row.persisted;
            if (row.persisted == Status::verifying) s.lastError = "still checking";
        }
        test::writeFile(stateFile(), encodePersistedState(persisted));
        DependencyArtifactRecord record = installedRecord;
        record.installedDirectoryPath = row.recorded ? std::optional<std::string>(row.recorded->string()) : std::nullopt;
        // Removes the fingerprint from the record, so a mismatch there cannot decide the outcome;
        // the recorded path is the one thing that varies in the vault.
        record.manifestFingerprint.reset();
        vault->saveDependencyArtifact(record);
        makeCenter();
        restore();
        EXPECT_EQ(snap(visionID).status, row.restored);
        EXPECT_EQ(snap(visionID).lastError, row.message);
        EXPECT_EQ(center->installedDirectory(visionID), row.directory);
    }
}

// The repository folder is looked up the way the file manager opens it: a link to a folder counts as the
// folder; a link to a file, a dangling link or a missing folder gives nothing.
TEST_F(DownloadCenterFixture, RepositoryLookupFollowsALinkToAFolder) {
    restore();
    install(visionID);
    const auto repository = center->installedRepositoryDirectory(visionID);
    ASSERT_TRUE(repository);
    const fs::path moved = dir / "elsewhere";
    // Moves the real folder away, which frees its path for the links made in the loop while the
    // center still regards the model as installed.
    fs::rename(*repository, moved);
    test::writeFile(dir / "plain.txt", "x");
    struct Case {
        const char* what;
        std::optional<fs::path> linkTarget;
        bool found;
    };
    for (const Case& c : std::vector<Case>{{"link to the folder", moved, true},
                                           {"link to a file", dir / "plain.txt", false},
                                           {"dangling link", dir / "gone", false},
                                           {"missing folder", std::nullopt, false}}) {
        std::error_code ignored;
        // Removing a symbolic link deletes the link and not its target, so the moved folder stays
        // intact. In the first round there is nothing to remove, which is not an error.
        fs::remove(*repository, ignored);
        if (c.linkTarget) fs::create_symlink(*c.linkTarget, *repository);
        // A link that counts is returned under its own path, the one the center knows, and not
        // under the path it points to.
        EXPECT_EQ(center->installedRepositoryDirectory(visionID), c.found ? repository : std::nullopt) << c.what;
    }
}

// Damages two installs and runs the periodic check. The summary model is queued again on its own,
// while the speech model is reset and waits for the user; their messages say so.
TEST_F(DownloadCenterFixture, PeriodicCheckResetsAnInstallWhoseFilesWentMissing) {
    restore();
    const fs::path speech = install(speechID);
    const fs::path summary = install(summaryID);
    fs::remove(speech / "config.json");
    fs::remove(summary / "model.safetensors");
    auto started = center->verifyInstalledManifests();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{summaryID, visionID, embeddingID}));
    EXPECT_EQ(snap(summaryID).status, Status::queued);
    EXPECT_EQ(snap(summaryID).lastError, "模型文件缺失，将自动重新下载。");
    EXPECT_EQ(snap(speechID).status, Status::notInstalled);
    EXPECT_EQ(snap(speechID).lastError, "模型文件缺失，需要重新下载。");
    EXPECT_EQ(vault->fetchDependencyArtifact(summaryID)->installedDirectoryPath, std::nullopt);
    // One file was deleted by the test, yet after the reset the lookup gives no repository at all,
    // so a damaged install is not offered as if it were complete.
    EXPECT_FALSE(center->installedRepositoryDirectory(summaryID));
    // Queued and armed: the download goes through again.
    install(summaryID);
    EXPECT_EQ(snap(summaryID).status, Status::installed);

    // A manifest record that leads out of the snapshot folder, or names a folder, counts as missing.
    for (const std::string bad : {"../outside.bin", "."}) {
        const fs::path folder = install(summaryID);
        // The file really exists beside the snapshot folder. The path "../outside.bin" would
        // therefore resolve, and the record must be refused because it leads out of the folder,
        // not because nothing is there.
        test::writeFile(folder.parent_path() / "outside.bin", "x");
        auto manifest = json::parse(test::readFile(folder / LocalModelManifest::fileName));
        manifest["files"][0]["path"] = bad;
        test::writeFile(folder / LocalModelManifest::fileName, manifest.dump());
        // Only the summary model is returned, because the other two were queued and armed by the
        // first pass of this test.
        EXPECT_EQ(center->verifyInstalledManifests(), std::vector<std::string>{summaryID}) << bad;
        EXPECT_EQ(snap(summaryID).status, Status::queued);
        // Clears the spoiled folder, so the next round installs from scratch instead of meeting
        // the altered manifest.
        fs::remove_all(folder);
    }
}

// The pass leaves alone an artifact under repair (whatever its files) and a failure whose retry is already
// timed; the vision model's folder, named by the full revision, is kept with its short pinned version, but
// only while its manifest carries exactly that version.
TEST_F(DownloadCenterFixture, PeriodicCheckLeavesRepairsAndTimedRetriesAndMatchesTheShortVersion) {
    restore();
    const fs::path vision = install(visionID);
    const std::string version = model(visionID).entry.revision;
    // Preconditions of the test: the pinned version is a true prefix of the folder name. If the
    // two were equal, the short version would not be exercised at all. rfind with position 0 looks
    // at the start of the string only.
    ASSERT_LT(version.size(), vision.filename().string().size());
    ASSERT_EQ(vision.filename().string().rfind(version, 0), 0u);
    const fs::path summary = install(summaryID);

    // Holds the retry, so the embedding model stays failed with a retry time while the pass runs.
    holdRetries = true;
    const DownloadCenter::TransferOperation failing = [](const DownloadCenter::ProgressHandler&, std::stop_token) -> fs::path {
        throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    };
    EXPECT_THROW(center->ensureInstalled(embeddingID, failing), ModelSourceError);
    const auto failed = snap(embeddingID);
    ASSERT_EQ(failed.status, Status::failed);
    ASSERT_TRUE(failed.nextRetryAt);

    fs::remove(summary / "model.safetensors");
    // The weights are already missing when the repair begins, so without the repair mark the pass
    // would reset this artifact, as it does below once the repair has ended.
    ASSERT_TRUE(center->beginRepair(summaryID));
    EXPECT_TRUE(center->verifyInstalledManifests().empty());
    EXPECT_EQ(snap(summaryID).status, Status::installed) << "an artifact under repair was reset";
    EXPECT_EQ(snap(embeddingID), failed) << "a failure waiting for its retry was touched";
    EXPECT_EQ(snap(visionID).status, Status::installed);
    EXPECT_EQ(center->installedDirectory(visionID), vision);

    center->endRepair(summaryID);
    // The same missing file now leads to a reset. The other artifacts are still left alone, so a
    // single id comes back.
    EXPECT_EQ(center->verifyInstalledManifests(), std::vector<std::string>{summaryID});
    EXPECT_EQ(snap(summaryID).status, Status::queued);

    // The manifest names the folder's full revision instead of the pinned short one: reset.
    auto manifest = json::parse(test::readFile(vision / LocalModelManifest::fileName));
    // The folder keeps its name and its files, and only the revision in the manifest changes. It
    // even begins with the pinned version, so the comparison with the manifest has to be exact,
    // not by prefix.
    manifest["revision"] = vision.filename().string();
    test::writeFile(vision / LocalModelManifest::fileName, manifest.dump());
    EXPECT_EQ(center->verifyInstalledManifests(), std::vector<std::string>{visionID});
    EXPECT_EQ(snap(visionID).status, Status::queued);
    EXPECT_EQ(snap(visionID).lastError, "模型文件缺失，将自动重新下载。");
}

// The vault's record decides too: an install the vault has no record of, or records at another folder, is
// reset and downloaded again, as is one whose manifest lists no file. An artifact already queued and armed
// by an earlier pass is not handed out a second time.
TEST_F(DownloadCenterFixture, PeriodicCheckTrustsOnlyInstallsTheVaultRecordsAndQueuesEachOnce) {
    restore();
    install(summaryID);
    // This first pass queues and arms the two models that are not installed. The loop below can
    // then expect the summary model alone.
    auto started = center->verifyInstalledManifests();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{visionID, embeddingID}));
    EXPECT_TRUE(center->verifyInstalledManifests().empty()) << "queued and armed: not handed out again";
    EXPECT_EQ(snap(summaryID).status, Status::installed);

    struct Damage {
        const char* what;
        std::function<void(const fs::path& folder)> apply;
    };
    const Damage damages[] = {
        {"no vault record",
         [&](const fs::path&) {
             // Deletes the row directly in the database, behind the center's back, while the files
             // and the snapshot still describe a complete install.
             vault->database().write([&](sqlite::Connection& c) {
                 c.execute("DELETE FROM dependency_artifacts WHERE artifact_id = ?", summaryID);
             });
         }},
        {"recorded elsewhere",
         [&](const fs::path& folder) {
             vault->database().write([&](sqlite::Connection& c) {
                 // Points the record at a sibling folder; the actual install is left intact, so
                 // the disagreement alone must cause the reset.
                 c.execute("UPDATE dependency_artifacts SET installed_directory_path = ? WHERE artifact_id = ?",
                           (folder.parent_path() / "other").string(), summaryID);
             });
         }},
        {"empty file list",
         [&](const fs::path& folder) {
             auto manifest = json::parse(test::readFile(folder / LocalModelManifest::fileName));
             // With no file listed there is nothing that could be found missing, so an empty list
             // needs a rule of its own; otherwise it would pass as complete.
             manifest["files"] = json::array();
             test::writeFile(folder / LocalModelManifest::fileName, manifest.dump());
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Installing again undoes the damage of the previous row and brings the artifact back from
        // queued to installed, which the assertion confirms before new damage is applied.
        const fs::path folder = install(summaryID);
        ASSERT_EQ(snap(summaryID).status, Status::installed);
        damage.apply(folder);
        EXPECT_EQ(center->verifyInstalledManifests(), std::vector<std::string>{summaryID});
        EXPECT_EQ(snap(summaryID).status, Status::queued);
        EXPECT_FALSE(center->installedRepositoryDirectory(summaryID));
    }
}

}  // namespace
}  // namespace tessaril::models::testing

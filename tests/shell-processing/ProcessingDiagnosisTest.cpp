// The processing facet: the detail summary state and its observation, the background diagnosis passes, the
// failure list, the detail reset, the test-run switches, the embedding installation and note saves.

#include "tests/shell-processing/ProcessingFacetFixture.hpp"

namespace tessaril::processing_facet_test {
namespace {

// MARK: Detail summary state

TEST_F(ProcessingFacet, ARefreshForAClosedItemPublishesNothingAndEveryFailingReadIsReported) {
    test::writeFile(vault->filesURL() / "inbox" / "note.txt", "text");
    vault->reconcileWithFileSystem();
    const auto items = vault->fetchAllItems();
    ASSERT_EQ(items.size(), 1u);
    const auto item = items.front();

    // The item closes while the read runs: nothing is published.
    shell->activeItem = item;
    const int before = shell->summaryRefreshCount;
    shell->summaryState = ItemSummaryState{ItemSummaryState::Status::stale, std::nullopt, std::nullopt, std::nullopt};
    shell->refreshSummaryState(item.id);
    shell->activeItem = std::nullopt;
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount > before; }));
    EXPECT_EQ(shell->summaryState().status, ItemSummaryState::Status::stale);

    // An open item is refreshed.
    shell->activeItem = item;
    bool done = false;
    shell->refreshSummaryState(item.id, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_NE(shell->summaryState().status, ItemSummaryState::Status::stale);
    EXPECT_FALSE(shell->activePresentation());

    // An item whose row cannot be read: every failed refresh raises the alert again.
    VaultItem missing = item;
    missing.id = "00000000-0000-0000-0000-000000000000";
    shell->activeItem = missing;
    for (int round = 0; round < 3; ++round) {
        done = false;
        shell->refreshSummaryState(missing.id, [&] { done = true; });
        ASSERT_TRUE(settle([&] { return done; }));
        ASSERT_TRUE(shell->activePresentation()) << round;
        EXPECT_EQ(shell->activePresentation()->title, "无法读取摘要状态");
        shell->activePresentation = std::nullopt;
    }
    // The same failure for an item that has left the detail raises nothing.
    shell->activeItem = item;
    done = false;
    shell->refreshSummaryState(missing.id, [&] { done = true; });
    ASSERT_TRUE(settle([&] { return done; }));
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(ProcessingFacet, TheObservationRefreshesEverySecondOfTheClockUntilTheItemLeaves) {
    test::writeFile(vault->filesURL() / "inbox" / "a.txt", "text");
    vault->reconcileWithFileSystem();
    const auto item = vault->fetchAllItems().front();
    shell->activeItem = item;
    shell->startSummaryObservation(item.id);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == 1 && clock.sleepers() > 0; }));
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == 2 && clock.sleepers() > 0; }));
    shell->resetDetailState(true);
    shell->activeItem = std::nullopt;
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return shell->summaryObservationTask->isFinished(); }));
    EXPECT_EQ(shell->summaryRefreshCount, 2);
}

// Opening a file, opening a note and coming back to a kept tab each start following that document's summary.
TEST_F(ProcessingFacet, OpeningADocumentStartsObservingItsSummary) {
    test::writeFile(vault->filesURL() / "a.txt", "text");
    test::writeFile(vault->filesURL() / "b.md", "# note");
    vault->reconcileWithFileSystem();
    std::optional<VaultItem> file, note;
    for (const auto& item : vault->fetchAllItems()) (item.itemKind == "note" ? note : file) = item;
    ASSERT_TRUE(file && note);

    const auto observedAfter = [&](const std::function<void()>& open, const std::string& id) {
        const int before = shell->summaryRefreshCount;
        open();
        return settle([&] {
            const auto shown = shell->detailItem();
            return shown && shown->id == id && shell->summaryObservationTask &&
                   !shell->summaryObservationTask->isFinished() && shell->summaryRefreshCount > before;
        });
    };
    EXPECT_TRUE(observedAfter([&] { shell->openItem(*file); }, file->id));
    EXPECT_TRUE(observedAfter([&] { shell->openNote(*note); }, note->id));
    EXPECT_TRUE(observedAfter([&] { shell->selectDocumentTab(file->id); }, file->id));
}

// The diagnosis passes follow the processing clock: the next pass waits for the interval, none runs after the stop.
TEST_F(ProcessingFacet, DiagnosisPassesWaitForTheIntervalOnTheProcessingClock) {
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 1);
    clock.advance(shell->backgroundDiagnosisInterval - 1ms);
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 1);
    clock.advance(1ms);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    auto loop = *shell->semanticAuditTask;
    shell->teardown();
    EXPECT_TRUE(loop.isFinished());
    EXPECT_EQ(clock.sleepers(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 2);
}

// The services' shutdown for a quit leaves the diagnosis running: a cancelled quit keeps the counters current.
TEST_F(ProcessingFacet, DiagnosisPassesGoOnAfterTheShutdownForAQuit) {
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    std::optional<bool> idle;
    shell->shutdownServices([&](bool answer) { idle = answer; });
    ASSERT_TRUE(settle([&] { return idle.has_value(); }));
    for (int pass = 2; pass <= 3; ++pass) {
        clock.advance(shell->backgroundDiagnosisInterval);
        ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == pass && clock.sleepers() > 0; })) << pass;
    }
    shell->teardown();
    clock.advance(shell->backgroundDiagnosisInterval);
    QTest::qWait(100);
    EXPECT_EQ(shell->diagnosisPassesCompleted, 3);
}

// Passes over a vault that nothing changed read its counters no more, except the summary queue's progress and
// the parsed-file count, which every pass publishes, and the folder sizes; a change is read at the next pass.
TEST_F(ProcessingFacet, DiagnosisPassesOverAnUnchangedVaultPublishOnlyThePerPassCounts) {
    std::map<QString, int> published;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener,
                     [&published](const QString& name) { ++published[name]; });
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_EQ(published["summaryQueueProgress"], 1);
    EXPECT_EQ(published["extractedContentFileCount"], 1);
    const int indexPublications = published["semanticIndexProgress"];
    EXPECT_GE(indexPublications, 1);
    const auto total = [&] { return shell->semanticIndexProgress() ? shell->semanticIndexProgress()->total : -1; };
    const int before = total();
    for (int pass = 2; pass <= 4; ++pass) {
        clock.advance(shell->backgroundDiagnosisInterval);
        ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == pass && clock.sleepers() > 0; }));
        EXPECT_EQ(published["summaryQueueProgress"], pass);
        EXPECT_EQ(published["extractedContentFileCount"], pass);
    }
    EXPECT_EQ(published["semanticIndexProgress"], indexPublications);

    vault->createNote("inbox");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 5 && clock.sleepers() > 0; }));
    EXPECT_EQ(published["summaryQueueProgress"], 5);
    EXPECT_EQ(total(), before + 1);
    EXPECT_GT(published["semanticIndexProgress"], indexPublications);
    shell->teardown();
}

// A parse that fails on the queue's threads reaches the listed items at the next pass: the extraction card
// counts them from the list, and nothing else reloads it after a parse.
TEST_F(ProcessingFacet, APassBringsTheListedItemsToTheParseStatusTheStoreHolds) {
    test::writeFile(vault->filesURL() / "inbox" / "scan.pdf", "%PDF-1.4 unreadable");
    ASSERT_EQ(vault->reconcileWithFileSystem(), 1);
    const auto listedStatus = [&] {
        for (const auto& item : shell->items())
            if (item.name == "scan.pdf") return item.parseStatus;
        return std::string("absent");
    };
    shell->reloadItems(false);
    ASSERT_TRUE(settle([&] { return listedStatus() == "pending"; }));
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_EQ(listedStatus(), "pending");

    const auto item = vault->fetchAllItems().front();
    const auto run = vault->startParserRun(item.id, item.contentVersion, "native", "native_document_v1");
    vault->failParserRun(run, item.id, "native_parse_failed", "unreadable");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    EXPECT_TRUE(settle([&] { return listedStatus() == "failed"; }));
    shell->teardown();
}

// A change met by a pass that only reads counters is still repaired by the next full pass: a PDF recorded
// then (whose text only the full pass queues a job for, beside the queue repair) gets its parse step there.
TEST_F(ProcessingFacet, TheNextFullPassRepairsWhatChangedDuringACountersOnlyPass) {
    const auto parseSteps = [&] {
        return vault->database().read([](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>("SELECT count(*) FROM processing_steps s JOIN processing_jobs j"
                                            " ON j.id = s.job_id JOIN items i ON i.id = j.item_id"
                                            " WHERE i.name = 'report.pdf' AND s.step_kind = 'parse'")
                .value_or(-1);
        });
    };
    shell->startBackgroundDiagnosis();  // pass 0: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 1: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    test::writeFile(vault->filesURL() / "inbox" / "report.pdf", "%PDF-1.4 not much of a document");
    ASSERT_EQ(vault->reconcileWithFileSystem(), 1);
    EXPECT_EQ(parseSteps(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 2: counters only
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    EXPECT_EQ(parseSteps(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 4 && clock.sleepers() > 0; }));
    EXPECT_EQ(parseSteps(), 1);
    shell->teardown();
}

// A worker that died holding a lease writes nothing more: the first full pass after its lease ran out frees
// the job, though the database has not changed since the full pass before, and shows no running job.
TEST_F(ProcessingFacet, AFullPassFreesALeaseThatRanOutOverAnUnchangedVault) {
    auto timed = std::make_shared<VaultStore>(dir / "on-the-fake-clock", FileManager::defaultManager(), clock);
    shell->store = timed;
    const VaultItem note = timed->createNote("inbox");
    const auto nowMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    };
    timed->database().write([&](sqlite::Connection& c) {
        VaultStore::enqueueItemCardIndexJob(c, note.id, note.contentVersion, nowMs(), 5);
    });
    const auto claim = timed->claimNextProcessingStep("gone", 12'000);
    ASSERT_TRUE(claim);
    const auto job = [&] {
        return timed->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT status || ' ' || coalesce(runner_id, '-') || ' ' ||"
                                           " coalesce(last_error_code, '-') FROM processing_jobs WHERE id = ?",
                                           claim->jobID)
                .value_or("");
        });
    };
    shell->startBackgroundDiagnosis();  // pass 0: full
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    for (int pass = 1; pass <= 2; ++pass) {  // a full pass and a counters-only one, the lease still live
        clock.advance(shell->backgroundDiagnosisInterval);
        ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == pass + 1 && clock.sleepers() > 0; }));
    }
    EXPECT_EQ(job(), "running gone -");
    EXPECT_EQ(shell->activeProcessingJobCount(), 1);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full, 15 s after the claim
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 4 && clock.sleepers() > 0; }));
    EXPECT_EQ(job(), "retry_wait - runner_lost");
    // The count follows at once: it depends on the time, not only on what was written before the pass.
    EXPECT_EQ(shell->activeProcessingJobCount(), 0);
    shell->teardown();
}

// The first load of the item list goes on to the importance pass and then to the audit of visual
// descriptions: a picture found on disk at start-up is queued for its description by the reload itself.
TEST_F(ProcessingFacet, TheInitialReloadAuditsTheVisualDescriptionsOfWhatItFound) {
    const auto visualJobs = [&] {
        return vault->database().read([](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>(
                       "SELECT count(*) FROM processing_jobs WHERE pipeline_kind LIKE 'visual\\_description\\_v1\\_%' ESCAPE '\\'")
                .value_or(-1);
        });
    };
    const auto listed = [&] {
        for (const auto& item : shell->items())
            if (item.name == "harbour.png") return true;
        return false;
    };
    fs::create_directories(vault->filesURL() / "inbox");
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(80, 140, 210));
    ASSERT_TRUE(picture.save(QString::fromStdString((vault->filesURL() / "inbox" / "harbour.png").string())));
    ASSERT_EQ(visualJobs(), 0);
    shell->reloadItems(true);
    ASSERT_TRUE(settle(listed));
    EXPECT_TRUE(settle([&] { return visualJobs() == 1; })) << visualJobs();
    shell->teardown();
}

// MARK: Failure list

TEST_F(ProcessingFacet, TheFailureListHoldsFailedDownloadsThenTheBackupErrorAndRecordsNothingWithoutAVault) {
    restore();
    holdRetries = true;
    hub.setRules(json::array({{{"match", "model.safetensors"}, {"status", 503}}}));
    EXPECT_ANY_THROW(install(speechID));
    EXPECT_ANY_THROW(install(visionID));
    shell->backupLastError = std::string("备份目标不可写");
    std::optional<std::vector<AnalyticsFailure>> rows;
    shell->loadAnalyticsFailures([&](std::vector<AnalyticsFailure> list) { rows = list; });
    ASSERT_TRUE(settle([&] { return rows.has_value(); }));
    ASSERT_EQ(rows->size(), 3u);
    // Downloads in the centre's name order, then the backup row.
    const auto sorted = center->sortedSnapshots();
    std::vector<std::string> failedInOrder;
    for (const auto& snapshot : sorted)
        if (snapshot.status == DownloadArtifactStatus::failed) failedInOrder.push_back("download-" + snapshot.id);
    ASSERT_EQ(failedInOrder.size(), 2u);
    EXPECT_EQ((*rows)[0].id, failedInOrder[0]);
    EXPECT_EQ((*rows)[1].id, failedInOrder[1]);
    EXPECT_EQ((*rows)[0].errorCode, "E80001");
    EXPECT_EQ((*rows)[2].id, "backup-last-error");
    EXPECT_EQ((*rows)[2].errorCode, "E70001");

    shell->store = nullptr;
    rows.reset();
    shell->loadAnalyticsFailures([&](std::vector<AnalyticsFailure> list) { rows = list; });
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
}

// MARK: Detail reset and small state

TEST_F(ProcessingFacet, TheResetClearsTheDetailTwiceHarmlesslyAndKeepsReadingWhenAsked) {
    int stops = 0;
    int keptSessions = 0;
    // Leaving the detail stops reading and discards the reader's session.
    shell->stopAndDiscardReadingAloud = [&] { ++stops; };
    shell->stopReadingAloud = [&] { ++keptSessions; };
    shell->noteText = std::string("draft");
    shell->noteHasUnsavedChanges = true;
    shell->pdfSummaryProgress = PDFSummaryProgressValue::synthesizing();
    shell->summaryState = ItemSummaryState{ItemSummaryState::Status::succeeded, "s", std::nullopt, 3};
    shell->detailFallbackPreview = UnclassifiedPreviewResult::text;
    // The old detail's work is asked to stop; the handles stay.
    shell->summaryTask = shell->startTask([](platform::TaskContext&) {});
    shell->thumbnailTask = shell->startTask([](platform::TaskContext&) {});
    shell->resetDetailState(true);
    EXPECT_EQ(stops, 0);
    ASSERT_TRUE(shell->thumbnailTask && shell->summaryTask);
    EXPECT_TRUE(shell->thumbnailTask->isCancelled());
    EXPECT_TRUE(shell->summaryTask->isCancelled());
    EXPECT_FALSE(shell->detailFallbackPreview());
    shell->resetDetailState();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(keptSessions, 0);
    EXPECT_EQ(shell->noteText(), "");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_FALSE(shell->pdfSummaryProgress());
    EXPECT_EQ(shell->summaryState(), ItemSummaryState{});
    EXPECT_EQ(shell->noteSaveStatusText(), "已保存");
    shell->noteHasUnsavedChanges = true;
    EXPECT_EQ(shell->noteSaveStatusText(), "未保存");
    shell->noteIsSaving = true;
    EXPECT_EQ(shell->noteSaveStatusText(), "正在保存…");

    shell->items = {};
    shell->refreshVaultSummary();
    EXPECT_EQ(shell->vaultSummary(), VaultSummary{});
    VaultItem a;
    a.sizeBytes = 3'000'000'000LL;
    VaultItem b;
    b.sizeBytes = 5;
    shell->items = {a, b};
    shell->refreshVaultSummary();
    EXPECT_EQ(shell->vaultSummary().itemCount, 2);
    EXPECT_EQ(shell->vaultSummary().totalBytes, 3'000'000'005LL);
}

// MARK: Test runs, embedding installation, counters and note saves

// The test runner's own variable marks a test run even when empty: no availability monitor is started.
TEST_F(ProcessingFacet, TheTestRunnersVariableAloneKeepsTheMonitorFromStarting) {
    environment.unset("TESSARIL_TEST_HOST");
    environment.set("XCTestConfigurationFilePath", "");
    EXPECT_TRUE(isTestHost());
    restore();
    observe();
    QTest::qWait(50);
    EXPECT_FALSE(shell->dependencyAvailabilityMonitorTask);
    environment.unset("XCTestConfigurationFilePath");
    EXPECT_FALSE(isTestHost());
}

// A failed automatic installation writes one log line with the error's own text on one line and shows
// nothing; a requested one also shows the alert.
TEST_F(ProcessingFacet, AFailedEmbeddingInstallationIsLoggedOnceAndShownOnlyWhenRequested) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<RefusingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    const auto logs = vault->metadataURL() / "logs";

    shell->installEmbeddingModel(false);
    EXPECT_TRUE(shell->isInstallingEmbeddingModel());
    EXPECT_TRUE(shell->lastAutomaticEmbeddingInstallAttempt.has_value());
    shell->installEmbeddingModel(false);  // a second request while one runs does nothing
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel(); }));
    EXPECT_EQ(runner->installs.load(), 1);
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_FALSE(shell->isEmbeddingModelInstalled());
    auto lines = backgroundLogLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" level=error event=embedding_model_install_failed message=hub refused the model files"),
              std::string::npos)
        << lines[0];

    shell->installEmbeddingModel(true);
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel() && shell->activePresentation(); }));
    EXPECT_EQ(shell->activePresentation()->title, "无法安装本地语义检索模型");
    EXPECT_EQ(backgroundLogLines(logs).size(), 2u);
    scheduler->shutdown();
}

// A successful installation records the model before the installing mark goes, shows nothing, starts the
// diagnosis; without an open vault a request changes nothing at all.
TEST_F(ProcessingFacet, ASuccessfulEmbeddingInstallationRecordsTheModelBeforeItEnds) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<InstallingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    std::vector<std::pair<std::string, bool>> flags;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "isEmbeddingModelInstalled") flags.emplace_back(name.toStdString(), shell->isEmbeddingModelInstalled());
        if (name == "isInstallingEmbeddingModel") flags.emplace_back(name.toStdString(), shell->isInstallingEmbeddingModel());
    });

    shell->installEmbeddingModel(true);  // no semantic pipeline: no vault is open
    EXPECT_FALSE(shell->isInstallingEmbeddingModel());
    EXPECT_FALSE(shell->lastAutomaticEmbeddingInstallAttempt.has_value());
    EXPECT_TRUE(flags.empty());

    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    shell->installEmbeddingModel(true);
    EXPECT_EQ(shell->embeddingModelInstallProgress(), 0.0);
    ASSERT_TRUE(settle([&] { return !shell->isInstallingEmbeddingModel(); }));
    EXPECT_TRUE(shell->isEmbeddingModelInstalled());
    EXPECT_TRUE(settle([&] { return shell->embeddingModelInstallProgress() == 0.5; }));
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_TRUE(shell->semanticAuditTask);
    // (The diagnosis started on success may record the model again afterwards.)
    const auto at = [&](const std::pair<std::string, bool>& entry) {
        return std::find(flags.begin(), flags.end(), entry) - flags.begin();
    };
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.front(), std::make_pair(std::string("isInstallingEmbeddingModel"), true));
    const auto recorded = at({"isEmbeddingModelInstalled", true});
    const auto ended = at({"isInstallingEmbeddingModel", false});
    ASSERT_LT(ended, static_cast<std::ptrdiff_t>(flags.size()));
    EXPECT_LT(recorded, ended);
    shell->teardown();
    scheduler->shutdown();
}

// Outside a test run the diagnosis retries the missing embedding model only once the last attempt is more
// than 30 minutes old; under the test runner's variable it never does.
TEST_F(ProcessingFacet, TheDiagnosisRetriesTheEmbeddingModelOnlyAfterHalfAnHour) {
    environment.unset("TESSARIL_TEST_HOST");
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto runner = std::make_shared<RefusingEmbeddingRunner>();
    shell->embeddingModel = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    const auto now = std::chrono::system_clock::now();

    shell->lastAutomaticEmbeddingInstallAttempt = now - 29min;
    shell->startBackgroundDiagnosis();  // pass 0: a full diagnosis
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);
    EXPECT_FALSE(shell->isInstallingEmbeddingModel());

    shell->lastAutomaticEmbeddingInstallAttempt = now - 31min;
    environment.set("XCTestConfigurationFilePath", "/tmp/run.xctestconfiguration");
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 1: full, but a test run
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);

    environment.unset("XCTestConfigurationFilePath");
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 2: counters only
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    QTest::qWait(100);
    EXPECT_EQ(runner->installs.load(), 0);
    clock.advance(shell->backgroundDiagnosisInterval);  // pass 3: full, the attempt is 31 minutes old
    ASSERT_TRUE(settle([&] { return runner->installs.load() == 1 && !shell->isInstallingEmbeddingModel(); }));
    EXPECT_FALSE(shell->activePresentation());  // the automatic attempt shows nothing
    shell->teardown();
    scheduler->shutdown();
}

// The diagnosis publishes what the vision runner says of its model, and nothing without a runner.
TEST_F(ProcessingFacet, TheDiagnosisPublishesTheVisionModelsAvailability) {
    shell->startBackgroundDiagnosis();
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 1 && clock.sleepers() > 0; }));
    EXPECT_FALSE(shell->visualModelAvailability());

    shell->visualRunner = std::make_shared<vision::QwenVisionModelRunner>(modelsFolder() / "vision");
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 2 && clock.sleepers() > 0; }));
    ASSERT_TRUE(shell->visualModelAvailability());
    EXPECT_EQ(shell->visualModelAvailability()->kind, shell->visualRunner->availability().kind);
    EXPECT_EQ(shell->visualModelAvailability()->kind, vision::VisualModelAvailability::Kind::waitingForDownload);

    shell->visualRunner.reset();
    clock.advance(shell->backgroundDiagnosisInterval);
    ASSERT_TRUE(settle([&] { return shell->diagnosisPassesCompleted == 3 && clock.sleepers() > 0; }));
    EXPECT_FALSE(shell->visualModelAvailability());
    shell->teardown();
}

// The models' answers are published before the queue, the link worker and the diagnosis start: the first
// pass and the first claims already know which models are there.
TEST_F(ProcessingFacet, ModelServicesStartOnceTheModelsHaveAnswered) {
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto summaryRunner = std::make_shared<ScriptedSummaryRunner>();
    summaryRunner->installed = true;
    auto summaryModel = std::make_shared<models::ScheduledSummaryModel>(summaryRunner, scheduler);
    useSummaryModel(summaryModel);
    shell->embeddingModel =
        std::make_shared<models::ScheduledEmbeddingModel>(std::make_shared<RefusingEmbeddingRunner>(), scheduler);
    shell->semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(sharedVault, *shell->embeddingModel);
    useIdleProcessingQueue();

    std::vector<std::string> seen;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "isSummaryModelInstalled" || name == "isEmbeddingModelInstalled")
            seen.push_back(name.toStdString() + (shell->semanticAuditTask ? " after the diagnosis" : ""));
    });
    shell->startModelServices();
    EXPECT_FALSE(shell->semanticAuditTask);
    ASSERT_TRUE(settle([&] { return shell->semanticAuditTask.has_value(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"isSummaryModelInstalled", "isEmbeddingModelInstalled"}));
    EXPECT_TRUE(shell->isSummaryModelInstalled());
    EXPECT_FALSE(shell->isEmbeddingModelInstalled());
    shell->teardown();
}

// Saving a note re-reads its summary state two seconds later and wakes the queue.
TEST_F(ProcessingFacet, SavingANoteRefreshesItsSummaryStateTwoSecondsLater) {
    useIdleProcessingQueue();

    const auto note = vault->createNote("inbox");
    shell->activeNote = note;
    shell->noteText = std::string("# Saved\n\nA line to summarise.");
    shell->noteHasUnsavedChanges = true;
    shell->saveActiveNote();
    ASSERT_TRUE(settle([&] { return !shell->noteIsSaving() && shell->summaryTask.has_value(); }));
    // The re-read's wait is on the clock before the clock moves.
    ASSERT_TRUE(settle([&] { return clock.sleepers() > 0; }));
    const int before = shell->summaryRefreshCount;
    clock.advance(2s - 1ms);
    QTest::qWait(100);
    EXPECT_EQ(shell->summaryRefreshCount, before);
    clock.advance(1ms);
    ASSERT_TRUE(settle([&] { return shell->summaryRefreshCount == before + 1; }));
    shell->teardown();
}


}  // namespace
}  // namespace tessaril::processing_facet_test

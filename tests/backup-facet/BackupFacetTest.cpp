// The shell's backup facet over a real vault, real target folders and the real engine, with a fake clock for
// the worker's pause: the nine start conditions, backups and a removal in the middle of a pass, a key the
// repository refuses, target loads that find another or no folder. The key lifecycle runs against a real
// gnome-keyring-daemon on a private session bus that its fixture starts and stops, with the polkit check
// replaced by a script that answers with a chosen pkcheck exit status.

#include "tests/backup-facet/BackupFacetFixture.hpp"

#include <atomic>

#include "backup/PassFailures.hpp"

namespace tessaril {
namespace {

// MARK: Worker

TEST_F(BackupFacet, TheWorkerStartsOnlyWhenAllNineConditionsHold) {
    const auto record = store->saveBackupTarget("target-1", target,
                                                backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    const auto key = keyBytes(1);
    const auto establish = [&] {
        shell->store = store;
        shell->backupFolderTarget = record;
        shell->backupFolderTargetURL = target;
        shell->installBackupKey(key, "KEY-1", true);
    };
    struct Row {
        const char* name;
        std::function<void()> breakIt;
    };
    const std::vector<Row> rows = {
        {"a worker exists", [&] { shell->backupWorkerTask = std::make_shared<BackupTaskHandle>(999); }},
        {"key rejected", [&] { shell->backupRepositoryKeyRejected = true; }},
        {"key data invalid", [&] { shell->backupKeyDataInvalid = true; }},
        {"recovery key not confirmed", [&] { shell->isBackupRecoveryKeyBackedUp = false; }},
        {"no store", [&] { shell->store = nullptr; }},
        {"no target", [&] { shell->backupFolderTarget = std::nullopt; }},
        {"target disabled", [&] { shell->backupFolderTarget.modify([](auto& t) { t->isEnabled = false; }); }},
        {"no folder", [&] { shell->backupFolderTargetURL = std::nullopt; }},
        {"no key in memory", [&] { shell->backupKeyMemory = nullptr; }},
        {"no key id", [&] { shell->backupMasterKeyID = std::nullopt; }},
    };
    for (const auto& row : rows) {
        establish();
        row.breakIt();
        shell->startBackupWorker();
        EXPECT_EQ(shell->backupWorkersStarted, 0) << row.name;
        shell->backupWorkerTask = nullptr;
    }
    establish();
    shell->startBackupWorker();
    shell->startBackupWorker();
    EXPECT_EQ(shell->backupWorkersStarted, 1);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    EXPECT_FALSE(shell->backupLastError());
    EXPECT_EQ(shell->backupFolderTarget()->lastSuccessAt, shell->backupMetrics().lastSuccessAt);
    EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));
}

// A clock that counts the sleeps begun on it and leaves the time to the fixture's fake clock.
class CountingClock final : public platform::Clock {
public:
    explicit CountingClock(const platform::FakeClock& inner) : inner_(inner) {}
    WallTime now() const override { return inner_.now(); }
    SteadyTime steadyNow() const override { return inner_.steadyNow(); }
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
        ++sleeps;
        return inner_.sleepUntil(deadline, stop);
    }
    mutable std::atomic<int> sleeps{0};

private:
    const platform::FakeClock& inner_;
};

// Over a target with nothing to do the worker only checks: it never shows a pass running and publishes the
// counts once, not again while they stay the same; cancelled while it waits, it ends at once.
TEST_F(BackupFacet, IdleChecksPublishTheCountsOnceAndACancelledWaitEndsTheWorkerAtOnce) {
    CountingClock counting(clock);
    shell->backupClock = &counting;
    backUpAndStop(7);
    ASSERT_FALSE(shell->backupWorkerTask);
    shell->backupMetrics = BackupMetrics{};
    int runningPublications = 0;
    int metricsPublications = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == QLatin1String("isBackupRunning")) ++runningPublications;
        if (name == QLatin1String("backupMetrics")) ++metricsPublications;
    });
    const int sleepsBefore = counting.sleeps;
    shell->startBackupWorker();
    ASSERT_TRUE(waitFor([&] { return counting.sleeps == sleepsBefore + 1 && clock.sleepers() > 0; }));
    EXPECT_EQ(shell->backupMetrics().backedUpCount, 3);
    for (int check = 2; check <= 4; ++check) {
        wakeWorker();
        ASSERT_TRUE(waitFor([&] { return counting.sleeps == sleepsBefore + check && clock.sleepers() > 0; })) << check;
    }
    EXPECT_EQ(runningPublications, 0);
    EXPECT_EQ(metricsPublications, 1);

    // Cancelled while it waits: no time passes and no further check runs.
    const auto handle = shell->backupWorkerTask;
    ASSERT_TRUE(handle);
    handle->cancel();
    ASSERT_TRUE(waitFor([&] { return handle->hasEnded(); }));
    EXPECT_FALSE(shell->backupWorkerTask);
    EXPECT_FALSE(shell->isBackupRunning());
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_EQ(counting.sleeps, sleepsBefore + 4);
    EXPECT_EQ(runningPublications, 0);
    EXPECT_EQ(metricsPublications, 1);
}

TEST_F(BackupFacet, AFailingPassIsShownOnceARestoreKeepsItQuietAndACleanPassClearsTheStaleState) {
    shell->installBackupKey(keyBytes(5), "KEY-5", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    int errorPublications = 0;
    int metricsPublications = 0;  // a failed check or pass always re-reads the counts
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == QLatin1String("backupLastError")) ++errorPublications;
        if (name == QLatin1String("backupMetrics")) ++metricsPublications;
    });
    const auto failAgain = [&] {
        const int before = metricsPublications;
        wakeWorker();
        return waitFor([&] { return metricsPublications > before; }) && workerParked();
    };

    // A new file to back up, and the repository's container folder replaced by a file: every pass fails the
    // same way.
    fs::rename(target / "tlenc" / "files", root / "files away");
    test::writeFile(target / "tlenc" / "files", "not a folder");
    addFile("inbox/new.txt", "new");
    wakeWorker();
    ASSERT_TRUE(waitFor([&] { return shell->backupLastError().has_value(); }));
    ASSERT_TRUE(workerParked());
    EXPECT_EQ(errorPublications, 1);
    const std::string fault = *shell->backupLastError();
    EXPECT_TRUE(shell->backupWorkerTask);
    // The retried passes meet the same fault: the next one claims the file's second event (the refresh's),
    // the one after finds every event failed and names the file. From then on its text is published once
    // however often it fails.
    ASSERT_TRUE(failAgain());
    ASSERT_TRUE(failAgain());
    const auto message = shell->backupLastError();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, backup::BackupPassIncompleteError({{"inbox/new.txt", fault}}).localizedDescription());
    const int shown = errorPublications;
    ASSERT_TRUE(failAgain());
    ASSERT_TRUE(failAgain());
    EXPECT_EQ(shell->backupLastError(), message);
    EXPECT_EQ(errorPublications, shown);

    // A restore holds backups: no error is shown and the worker keeps checking.
    const auto generation = store->requestRecoveryPause(std::chrono::seconds(5));
    wakeWorker();
    ASSERT_TRUE(waitFor([&] { return !shell->backupLastError().has_value(); }));
    ASSERT_TRUE(workerParked());
    EXPECT_TRUE(shell->backupWorkerTask);
    store->finishRecoveryAndResumeBackups(generation);

    // The repository back and a stale published record: the next clean check shows it ready.
    fs::remove(target / "tlenc" / "files");
    fs::rename(root / "files away", target / "tlenc" / "files");
    shell->backupFolderTarget.modify([](std::optional<BackupTargetRecord>& record) {
        record->status = BackupTargetStatus::error;
        record->lastError = "stale";
        record->lastSuccessAt = std::nullopt;
    });
    shell->backupLastError = std::string("old");
    wakeWorker();
    ASSERT_TRUE(waitFor([&] { return !shell->backupLastError().has_value(); }));
    ASSERT_TRUE(workerParked());
    EXPECT_EQ(shell->backupFolderTarget()->status, BackupTargetStatus::ready);
    EXPECT_FALSE(shell->backupFolderTarget()->lastError);
    EXPECT_TRUE(shell->backupMetrics().lastSuccessAt);
    EXPECT_EQ(shell->backupFolderTarget()->lastSuccessAt, shell->backupMetrics().lastSuccessAt);
}

TEST_F(BackupFacet, RemovingTheTargetMidPassLeavesItsFilesAndChoosingItAgainRunsOneWorker) {
    shell->installBackupKey(keyBytes(2), "KEY-2", true);
    chooseTarget(target);
    ASSERT_FALSE(alert()) << alert()->message;
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());

    // The removal is asked for the moment the next pass begins.
    addFile("inbox/late.txt", "late");
    bool removalAsked = false;
    QObject::connect(shell.get(), &AppShellState::published, shell.get(), [&](const QString& name) {
        if (name == "isBackupRunning" && shell->isBackupRunning() && !removalAsked) {
            removalAsked = true;
            shell->setBackupFolderTarget(std::nullopt);
        }
    });
    wakeWorker();
    ASSERT_TRUE(waitFor([&] { return removalAsked && !shell->isBackupTargetOperationInProgress(); }));
    EXPECT_FALSE(shell->backupFolderTarget());
    EXPECT_FALSE(shell->backupFolderTargetURL());
    EXPECT_FALSE(shell->backupWorkerTask);
    ASSERT_TRUE(waitFor([&] { return shell->liveBackupWorkers == 0; }));
    const auto afterRemoval = treeListing(target);
    EXPECT_FALSE(afterRemoval.empty());
    EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));

    chooseTarget(target);
    chooseTarget(target);  // a second choice while a worker runs starts none
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 4; }));
    ASSERT_TRUE(workerParked());
    EXPECT_EQ(shell->maxLiveBackupWorkers, 1);
    EXPECT_EQ(shell->liveBackupWorkers, 1);
}

TEST_F(BackupFacet, ChoosingAgainRightAfterARemovalNeverOverlapsTheOldWorker) {
    shell->installBackupKey(keyBytes(3), "KEY-3", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    // Cancelled while parked; the new start waits for the old worker's end when it has not come yet.
    const auto old = shell->backupWorkerTask;
    ASSERT_TRUE(old);
    shell->setBackupFolderTarget(std::nullopt);
    EXPECT_TRUE(old->isCancelled());
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupTargetOperationInProgress(); }));
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return old->hasEnded() && shell->backupWorkerTask != nullptr; }));
    EXPECT_NE(shell->backupWorkerTask, old);
    EXPECT_GT(shell->backupWorkerTask->generation(), old->generation());
    EXPECT_EQ(shell->maxLiveBackupWorkers, 1);
}

TEST_F(BackupFacet, ARepositoryUnderAnotherKeyRejectsTheHeldKey) {
    shell->installBackupKey(keyBytes(4), "KEY-4", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    bool stopped = false;
    shell->stopBackupTasks([&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped; }));
    EXPECT_FALSE(shell->backupWorkerTask);

    // Same key id, other bytes: the repository's key check refuses it and the worker ends for good.
    shell->installBackupKey(keyBytes(5), "KEY-4", true);
    shell->startBackupWorker();
    ASSERT_TRUE(waitFor([&] { return shell->backupRepositoryKeyRejected(); }));
    ASSERT_TRUE(waitFor([&] { return shell->backupWorkerTask == nullptr; }));
    EXPECT_EQ(shell->backupLastError(), zh("当前密钥无法解密此备份，或备份验证数据已损坏。请设置密钥或重新备份。"));
    EXPECT_FALSE(shell->backupRecoveryKey());
    const auto started = shell->backupWorkersStarted;
    shell->startBackupWorker();
    EXPECT_EQ(shell->backupWorkersStarted, started);
}

// Only a key of 32 bytes has a recovery key text.
TEST_F(BackupFacet, ARecoveryKeyTextIsMadeOnlyForAWholeKey) {
    for (const std::size_t length : {31u, 32u, 33u}) {
        backup::Bytes key = keyBytes(9);
        key.resize(length, 7);
        shell->installBackupKey(key, "KEY-9", true);
        if (length == 32)
            EXPECT_EQ(shell->backupRecoveryKey(), "DWRK1-" + backup::base58Encode(key));
        else
            EXPECT_FALSE(shell->backupRecoveryKey()) << length;
    }
}

TEST_F(BackupFacet, AFileInTheRepositorysPlaceIsAConflictNotARefusedKey) {
    shell->installBackupKey(keyBytes(6), "KEY-6", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    // The repository folder moved away and a plain file put in its place, then an empty folder.
    fs::rename(target / "tlenc", root / "moved repository");
    for (const bool asFile : {true, false}) {
        SCOPED_TRACE(asFile ? "a file" : "a folder without identity");
        if (asFile) test::writeFile(target / "tlenc", "not a repository");
        else fs::create_directory(target / "tlenc");
        shell->backupLastError = std::nullopt;
        wakeWorker();
        ASSERT_TRUE(waitFor([&] { return shell->backupLastError().has_value(); }));
        EXPECT_EQ(shell->backupLastError(), zh("目标位置已经存在名为 tlenc 的文件或非备份目录。"));
        EXPECT_FALSE(shell->backupRepositoryKeyRejected());
        EXPECT_TRUE(shell->backupRecoveryKey());
        EXPECT_TRUE(shell->backupWorkerTask);
        ASSERT_TRUE(workerParked());
        fs::remove(target / "tlenc");
    }
    // With the repository back the worker's next check is clean again.
    fs::rename(root / "moved repository", target / "tlenc");
    wakeWorker();
    ASSERT_TRUE(waitFor([&] { return !shell->backupLastError().has_value(); }));
    EXPECT_FALSE(shell->backupRepositoryKeyRejected());
    EXPECT_EQ(shell->backupMetrics().backedUpCount, 3);
}

// The key check against the chosen folder: a folder that never held a backup takes any key; one whose
// backups are gone is damaged; a repository made under another key id refuses the key only while the
// shell holds an id.
TEST_F(BackupFacet, AKeyIsCheckedAgainstWhatTheFolderHolds) {
    const auto checked = [&](std::uint8_t seed) {
        std::optional<std::string> outcome;
        shell->checkRecoveryKeyAgainstTarget(material(keyBytes(seed)), [&](std::exception_ptr error) {
            outcome = error ? L10n::userMessage(error) : std::string("accepted");
        });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome.value_or("no answer");
    };
    using SourceError = backup::BackupRecoverySourceReader::SourceError;
    const auto damaged = L10n::userMessage(std::make_exception_ptr(SourceError(SourceError::Case::invalidRepository)));
    const auto anotherKey = L10n::userMessage(
        std::make_exception_ptr(backup::BackupRepositoryError(backup::BackupRepositoryError::Case::usesAnotherKey)));
    ASSERT_NE(damaged, anotherKey);

    chooseTarget(target);  // no key yet: nothing is backed up
    EXPECT_EQ(checked(41), "accepted");
    shell->installBackupKey(keyBytes(41), "KEY-41", true);
    shell->startBackupWorker();
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    bool stopped = false;
    shell->stopBackupTasks([&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped; }));

    EXPECT_EQ(checked(41), "accepted");
    shell->installBackupKey(keyBytes(41), "KEY-OTHER", true);
    EXPECT_EQ(checked(41), anotherKey);
    shell->backupMasterKeyID = std::nullopt;
    EXPECT_EQ(checked(41), "accepted");
    fs::rename(target / "tlenc", root / "moved repository");
    EXPECT_EQ(checked(41), damaged);
}

// A second target operation while one runs is ignored; a removal whose delete fails keeps the target
// shown and backups stopped.
TEST_F(BackupFacet, TargetOperationsWaitForEachOtherAndAFailedRemovalKeepsTheTarget) {
    const auto other = root / "other target";
    fs::create_directories(other);
    shell->isBackupTargetOperationInProgress = true;
    shell->setBackupFolderTarget(other);
    ASSERT_TRUE(waitFor([&] { return shell->runningTaskCount() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(store->fetchBackupTarget());
    EXPECT_FALSE(shell->backupFolderTargetURL());
    EXPECT_TRUE(shell->isBackupTargetOperationInProgress());
    shell->isBackupTargetOperationInProgress = false;

    backUpAndStop(42);
    shell->startBackupWorker();
    ASSERT_TRUE(shell->backupWorkerTask);
    store->database().write([](sqlite::Connection& c) {
        c.execute("CREATE TRIGGER refuse_removal BEFORE DELETE ON backup_targets BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    shell->setBackupFolderTarget(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupTargetOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法移除备份目标"));
    EXPECT_FALSE(shell->backupWorkerTask);
    EXPECT_TRUE(shell->backupFolderTargetURL());
    EXPECT_TRUE(shell->backupFolderTarget());
    EXPECT_EQ(shell->backupMetrics().backedUpCount, 3);
}

// MARK: Checks and repair

TEST_F(BackupFacet, ChecksWaitTheMinimumFindAFlippedByteAndTheRepairMendsIt) {
    ASSERT_NO_FATAL_FAILURE(backUpAndStop(6));

    // Work pending, or a check already running: a new check does nothing.
    shell->backupMetrics.modify([](BackupMetrics& m) { m.pendingCount = 1; });
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
    EXPECT_FALSE(shell->isBackupDiagnosing());
    shell->backupMetrics.modify([](BackupMetrics& m) { m.pendingCount = 0; });

    // A quick check publishes its report no earlier than 3 s (fake clock) after it started.
    shell->isBackupDiagnosticPickerPresented = true;
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
    EXPECT_TRUE(shell->isBackupDiagnosing());
    EXPECT_FALSE(shell->isBackupDiagnosticPickerPresented());
    const auto firstTask = shell->backupDiagnosticTask;
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::full);
    EXPECT_EQ(shell->backupDiagnosticTask, firstTask);
    EXPECT_EQ(shell->backupDiagnosticMode(), backup::BackupDiagnosticMode::quick);
    // The check's progress reaches the shell through the main thread's queue, maybe after it went to sleep.
    ASSERT_TRUE(waitFor([&] { return clock.sleepers() > 0 && shell->backupDiagnosticProgress().checkedFiles == 3; }));
    clock.advance(2900ms);
    QCoreApplication::processEvents();  // nothing is due: the check's deadline is still ahead
    EXPECT_FALSE(shell->backupDiagnosticReport());
    EXPECT_TRUE(shell->isBackupDiagnosing());
    clock.advance(200ms);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupDiagnosing(); }));
    ASSERT_TRUE(shell->backupDiagnosticReport());
    EXPECT_TRUE(shell->backupDiagnosticReport()->issues.empty());
    EXPECT_FALSE(shell->backupDiagnosticTask);

    // One flipped byte inside a container: the full check names that file.
    fs::path container;
    for (const auto& entry : fs::recursive_directory_iterator(target / "tlenc" / "files"))
        if (entry.is_regular_file()) container = entry.path();
    ASSERT_FALSE(container.empty());
    {
        std::fstream file(container, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-40, std::ios::end);
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(-40, std::ios::end);
        byte = static_cast<char>(byte ^ 0x01);
        file.write(&byte, 1);
    }
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::full);
    ASSERT_TRUE(waitFor([&] {
        if (clock.sleepers() > 0) clock.advance(1s);
        return !shell->isBackupDiagnosing();
    }));
    ASSERT_TRUE(shell->backupDiagnosticReport());
    ASSERT_EQ(shell->backupDiagnosticReport()->issues.size(), 1u);
    EXPECT_EQ(shell->backupDiagnosticReport()->issues.front().kind, backup::BackupDiagnosticIssueKind::fileDamaged);
    EXPECT_EQ(shell->backupDiagnosticIssueCount(), 1);

    // The repair backs the item up again, checks once more in the same mode and restarts the worker.
    shell->repairBackup();
    EXPECT_TRUE(shell->isBackupRepairing());
    ASSERT_TRUE(waitFor([&] {
        if (clock.sleepers() > 0 && shell->isBackupDiagnosing()) clock.advance(1s);
        return !shell->isBackupRepairing() && !shell->isBackupDiagnosing() && shell->backupDiagnosticReport().has_value();
    }));
    EXPECT_TRUE(shell->backupDiagnosticReport()->issues.empty());
    EXPECT_EQ(shell->backupDiagnosticReport()->mode, backup::BackupDiagnosticMode::full);
    EXPECT_EQ(shell->backupDiagnosticRepairedCount(), 1);
    EXPECT_TRUE(shell->backupWorkerTask);
}

// The target is replaced while the repair waits for the worker to stop: the repair ends without touching
// either folder, keeps the report, and the worker starts again.
TEST_F(BackupFacet, ARepairWhoseTargetWasReplacedEndsQuietlyAndRestartsTheWorker) {
    ASSERT_NO_FATAL_FAILURE(backUpAndStop(8));
    shell->startBackupWorker();
    ASSERT_TRUE(workerParked());
    const auto item = store->database().read(
        [](sqlite::Connection& c) { return c.fetchOne<std::string>("SELECT id FROM items LIMIT 1").value_or(""); });
    backup::BackupDiagnosticReport report;
    report.mode = backup::BackupDiagnosticMode::quick;
    report.issues = {{backup::BackupDiagnosticIssueKind::fileMissing, item, "inbox/note 0.txt", std::nullopt}};
    shell->backupDiagnosticReport = report;
    const auto worker = shell->backupWorkerTask;
    shell->repairBackup();
    ASSERT_TRUE(shell->isBackupRepairing());
    ASSERT_FALSE(worker->hasEnded());
    shell->backupFolderTarget.modify([](std::optional<BackupTargetRecord>& record) { record->id = "another-target"; });
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupRepairing(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shell->isBackupDiagnosing());
    ASSERT_TRUE(shell->backupDiagnosticReport());
    EXPECT_EQ(shell->backupDiagnosticReport()->issues.size(), 1u);
    EXPECT_FALSE(shell->backupDiagnosticError());
    EXPECT_FALSE(shell->backupDiagnosticRepairedCount());
    EXPECT_TRUE(shell->backupWorkerTask);
    EXPECT_NE(shell->backupWorkerTask, worker);
}

// A repair whose pass succeeds but leaves work pending (another item's event held under a lease the pass
// leaves alone): no check follows, the report is cleared and the worker starts again.
TEST_F(BackupFacet, ARepairThatLeavesWorkPendingRestartsTheWorkerWithoutACheck) {
    ASSERT_NO_FATAL_FAILURE(backUpAndStop(10));
    const auto items = store->database().read([](sqlite::Connection& c) {
        return c.fetchColumn<std::string>("SELECT id FROM items ORDER BY managed_path");
    });
    ASSERT_GE(items.size(), 2u);
    const auto targetID = shell->backupFolderTarget()->id;
    store->enqueueBackupEvents(targetID, {items[1]});
    const auto claimed = store->claimNextBackupEvent(targetID);
    ASSERT_TRUE(claimed);
    backup::BackupDiagnosticReport report;
    report.mode = backup::BackupDiagnosticMode::full;
    report.issues = {{backup::BackupDiagnosticIssueKind::fileMissing, items[0], "inbox/note 0.txt", std::nullopt}};
    shell->backupDiagnosticReport = report;
    shell->repairBackup();
    ASSERT_TRUE(shell->isBackupRepairing());
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupRepairing(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shell->backupDiagnosticError()) << shell->backupDiagnosticError().value_or("");
    EXPECT_GT(shell->backupMetrics().pendingCount, 0);
    EXPECT_FALSE(shell->isBackupDiagnosing());
    EXPECT_FALSE(shell->backupDiagnosticTask);
    EXPECT_FALSE(shell->backupDiagnosticReport());
    EXPECT_FALSE(shell->backupDiagnosticRepairedCount());
    EXPECT_TRUE(shell->backupWorkerTask);
}

TEST_F(BackupFacet, ACancelledCheckPublishesNothing) {
    ASSERT_NO_FATAL_FAILURE(backUpAndStop(7));
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
    ASSERT_TRUE(waitFor([&] { return clock.sleepers() > 0; }));
    shell->backupDiagnosticTask->cancel();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupDiagnosing(); }));
    EXPECT_FALSE(shell->backupDiagnosticReport());
    EXPECT_FALSE(shell->backupDiagnosticError());
    EXPECT_FALSE(shell->backupDiagnosticTask);
}

// A check is not started beside a running pass or a repair; a repair without findings does nothing; a check
// whose target goes away while it runs publishes no report.
TEST_F(BackupFacet, ChecksAndRepairsRefuseWhatTheyCannotSafelyDo) {
    ASSERT_NO_FATAL_FAILURE(backUpAndStop(8));

    struct Busy {
        const char* what;
        std::function<void(bool)> set;
    };
    for (const auto& busy : std::vector<Busy>{{"a running pass", [&](bool on) { shell->isBackupRunning = on; }},
                                              {"a running repair", [&](bool on) { shell->isBackupRepairing = on; }}}) {
        SCOPED_TRACE(busy.what);
        busy.set(true);
        shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
        EXPECT_FALSE(shell->isBackupDiagnosing());
        EXPECT_FALSE(shell->backupDiagnosticTask);
        busy.set(false);
    }

    // No report, or a report without findings: the repair does not start and leaves the worker as it is.
    for (const bool withReport : {false, true}) {
        SCOPED_TRACE(withReport ? "a clean report" : "no report");
        if (withReport) {
            backup::BackupDiagnosticReport clean;
            clean.mode = backup::BackupDiagnosticMode::quick;
            shell->backupDiagnosticReport = clean;
        } else {
            shell->backupDiagnosticReport = std::nullopt;
        }
        shell->repairBackup();
        EXPECT_FALSE(shell->isBackupRepairing());
        EXPECT_FALSE(shell->backupWorkerTask);
    }
    shell->backupDiagnosticReport = std::nullopt;

    // The target is removed while the check waits out its minimum: the finished check publishes nothing.
    shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
    ASSERT_TRUE(shell->isBackupDiagnosing());
    ASSERT_TRUE(waitFor([&] { return clock.sleepers() > 0 && shell->backupDiagnosticProgress().checkedFiles == 3; }));
    const auto chosen = shell->backupFolderTarget();
    shell->backupFolderTarget = std::nullopt;
    clock.advance(5s);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupDiagnosing(); }));
    EXPECT_FALSE(shell->backupDiagnosticReport());
    EXPECT_FALSE(shell->backupDiagnosticError());
    shell->backupFolderTarget = chosen;
}

// MARK: Restore

TEST_F(BackupFacet, ARestoreWithATypedOrAFileKeyBringsBackAMissingFileByteForByte) {
    shell->installBackupKey(keyBytes(31), "KEY-31", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    const auto lost = store->filesURL() / "inbox" / "note 1.txt";
    const auto original = test::readFile(lost);
    fs::remove(lost);
    const auto recoveryFolders = [] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            if (entry.path().filename().string().rfind("dw-recovery-", 0) == 0) ++count;
        return count;
    };
    const int foldersBefore = recoveryFolders();

    // Opening `folder` with `key` fails, giving no source; the case of its error, if it is a source error.
    using SourceCase = backup::BackupRecoverySourceReader::SourceError::Case;
    const auto failedOpening = [&](const fs::path& folder, const std::optional<backup::RecoveryKeyMaterial>& key)
        -> std::optional<SourceCase> {
        std::exception_ptr failure;
        bool answered = false;
        shell->openRestoreSource(folder, key, [&](auto opened, std::exception_ptr error) {
            EXPECT_FALSE(opened);
            failure = error;
            answered = true;
        });
        EXPECT_TRUE(waitFor([&] { return answered; }));
        if (!failure) return std::nullopt;
        try {
            std::rethrow_exception(failure);
        } catch (const backup::BackupRecoverySourceReader::SourceError& error) {
            return error.errorCase();
        } catch (...) {
        }
        return std::nullopt;
    };

    // No key supplied and none held: the key is asked for (after the folder was found to be a backup).
    auto held = shell->backupKeyMemory;
    shell->backupKeyMemory = nullptr;
    EXPECT_EQ(failedOpening(target, std::nullopt), SourceCase::keyRequired);
    // A folder without a backup says so before any key is asked for.
    const auto empty = root / "no backup";
    fs::create_directories(empty);
    EXPECT_EQ(failedOpening(empty, std::nullopt), SourceCase::invalidRepository);
    shell->backupKeyMemory = held;

    // A key typed into the wizard is the one used, not the held one: another key does not open the backup.
    const auto wrong = material(keyBytes(32));
    EXPECT_EQ(failedOpening(target, wrong), SourceCase::decryptionFailed);
    std::exception_ptr failure;
    bool answered = false;

    // The key as pasted text and as the JSON document of a key file give the same source.
    const auto typed = backup::parseRecoveryKeyText(backup::portableRecoveryKeyText(keyBytes(31)));
    const auto filed = backup::decodeRecoveryKeyDocument(backup::encodeRecoveryKeyDocument(keyBytes(31)));
    std::shared_ptr<backup::RestoreSource> source;
    for (const auto& key : {typed, filed}) {
        answered = false;
        shell->openRestoreSource(target, key, [&](std::shared_ptr<backup::RestoreSource> opened, std::exception_ptr error) {
            EXPECT_FALSE(error);
            source = opened;
            answered = true;
        });
        ASSERT_TRUE(waitFor([&] { return answered; }));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->itemCount, 3);
    }

    // Reading a backup needs no open vault; only its import does.
    {
        auto open = shell->store;
        shell->store = nullptr;
        std::shared_ptr<backup::RestoreSource> read;
        answered = false;
        shell->openRestoreSource(target, typed, [&](std::shared_ptr<backup::RestoreSource> opened, std::exception_ptr error) {
            EXPECT_FALSE(error);
            read = opened;
            answered = true;
        });
        ASSERT_TRUE(waitFor([&] { return answered; }));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->itemCount, 3);
        std::exception_ptr refused;
        shell->importFromRestoreSource(target, read, typed, {}, [&](std::int64_t, std::exception_ptr error) { refused = error; });
        ASSERT_TRUE(refused);
        try {
            std::rethrow_exception(refused);
        } catch (const backup::BackupRecoverySourceReader::SourceError& error) {
            EXPECT_EQ(error.errorCase(), backup::BackupRecoverySourceReader::SourceError::Case::unavailable);
        }
        shell->store = open;
    }
    std::optional<BackupRestorePreflight::Plan> plan;
    answered = false;
    shell->planRestoreSource(source, [&](auto planned, std::exception_ptr error) {
        EXPECT_FALSE(error);
        plan = planned;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->newFiles.size(), 0u);
    ASSERT_EQ(plan->missingFiles.size(), 1u);
    EXPECT_EQ(plan->unchangedFiles.size(), 2u);
    EXPECT_TRUE(plan->conflicts.empty());

    // A review that no longer matches the plan is refused and backups resume.
    std::int64_t imported = -1;
    answered = false;
    shell->importFromRestoreSource(target, source, typed, {"not-the-item"}, [&](std::int64_t count, std::exception_ptr error) {
        failure = error;
        imported = count;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(failure);
    EXPECT_TRUE(shell->backupWorkerTask);

    // The import, too, reads the files with the key it was given.
    failure = nullptr;
    answered = false;
    shell->importFromRestoreSource(target, source, wrong, {plan->missingFiles.front().itemID},
                                   [&](std::int64_t count, std::exception_ptr error) {
                                       failure = error;
                                       imported = count;
                                       answered = true;
                                   });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_TRUE(failure);
    EXPECT_FALSE(fs::exists(lost));
    EXPECT_TRUE(shell->backupWorkerTask);

    // The shell's lists are read again after the import: emptied here, they come back with the restored file.
    shell->items = std::vector<VaultItem>{};
    answered = false;
    shell->importFromRestoreSource(target, source, typed, {plan->missingFiles.front().itemID},
                                   [&](std::int64_t count, std::exception_ptr error) {
                                       failure = error;
                                       imported = count;
                                       answered = true;
                                   });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_FALSE(failure);
    EXPECT_EQ(imported, 1);
    ASSERT_TRUE(fs::is_regular_file(lost));
    EXPECT_EQ(test::readFile(lost), original);
    EXPECT_TRUE(waitFor([&] {
        const auto list = shell->items();
        return std::any_of(list.begin(), list.end(), [](const VaultItem& item) { return item.managedPath == "inbox/note 1.txt"; });
    }));
    EXPECT_EQ(recoveryFolders(), foldersBefore);
    EXPECT_EQ(foldersBefore, 0);
    EXPECT_TRUE(shell->backupWorkerTask);
}

// The store's finish after the import fails once: the restore reports that failure, and the finish it tries
// again releases the pause, so that backups go on (a local file that was never backed up gets backed up).
TEST_F(BackupFacet, ARestoreWhoseFinishFailsOnceStillResumesBackups) {
    shell->installBackupKey(keyBytes(32), "KEY-32", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    addFile("inbox/local only.txt", "never backed up");
    const auto lost = store->filesURL() / "inbox" / "note 2.txt";
    const auto original = test::readFile(lost);
    fs::remove(lost);

    std::shared_ptr<backup::RestoreSource> source;
    bool answered = false;
    shell->openRestoreSource(target, std::nullopt, [&](std::shared_ptr<backup::RestoreSource> opened, std::exception_ptr error) {
        EXPECT_FALSE(error);
        source = opened;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(source);
    std::optional<BackupRestorePreflight::Plan> plan;
    answered = false;
    shell->planRestoreSource(source, [&](auto planned, std::exception_ptr) {
        plan = planned;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->missingFiles.size(), 1u);

    // Every finish queues the never-backed-up file again (its queue is emptied first); the release of the pause
    // is refused while that has happened exactly once, that is in the first finish only.
    const auto database = store->databaseURL().string();
    ASSERT_EQ(platform::runProcess({"sqlite3", database,
                                    "CREATE TABLE finish_fault (n INTEGER); INSERT INTO finish_fault VALUES (0);"
                                    "CREATE TRIGGER finish_fault_count AFTER INSERT ON backup_events"
                                    " WHEN NEW.dedupe_key LIKE 'upsert:%:inbox/local only.txt'"
                                    " BEGIN UPDATE finish_fault SET n = n + 1; END;"
                                    "CREATE TRIGGER finish_fault_refuse BEFORE UPDATE ON backup_recovery_control"
                                    " WHEN NEW.paused = 0 AND (SELECT n FROM finish_fault) = 1"
                                    " BEGIN SELECT RAISE(ABORT, 'the disk is busy'); END;"})
                  .exitCode,
              0);
    std::exception_ptr failure;
    answered = false;
    shell->importFromRestoreSource(target, source, std::nullopt, {plan->missingFiles.front().itemID},
                                   [&](std::int64_t, std::exception_ptr error) {
                                       failure = error;
                                       answered = true;
                                   });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("the disk is busy"), std::string::npos) << error.what();
    }
    // The import itself went through before the finish failed.
    ASSERT_TRUE(fs::is_regular_file(lost));
    EXPECT_EQ(test::readFile(lost), original);
    const auto counted = platform::runProcess({"sqlite3", database, "SELECT n FROM finish_fault; SELECT paused FROM backup_recovery_control;"});
    EXPECT_EQ(counted.standardOutput, "2\n0\n");
    // Backups are no longer held: the worker backs the local file up.
    EXPECT_TRUE(shell->backupWorkerTask);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 4; }));
    EXPECT_FALSE(shell->backupLastError());
}

// MARK: Folder target

TEST_F(BackupFacet, ChoosingRefusedFoldersAlertsAndKeepsThePreviousTarget) {
    chooseTarget(target);
    const auto chosen = shell->backupFolderTarget();
    ASSERT_TRUE(chosen);
    struct Row {
        fs::path folder;
        std::string message;
    };
    fs::create_symlink(target, root / "link");
    const std::vector<std::string> linkArguments{(root / "link").string()};
    const std::vector<Row> rows = {
        {store->rootURL(), zh("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。")},
        {root.path(), zh("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。")},
        {root / "link", L10n::fillPlaceholders(L10n::localizedTemplate("backup.linkedFolderError", "zh-Hans", linkArguments),
                                               linkArguments)},
        {root / "absent", zh("无法读取这个文件夹，请选择另一个位置。")},
    };
    for (const auto& row : rows) {
        shell->activePresentation = std::nullopt;
        chooseTarget(row.folder);
        ASSERT_TRUE(alert()) << row.folder;
        EXPECT_EQ(alert()->title, zh("无法保存备份文件夹"));
        EXPECT_EQ(alert()->message, row.message) << row.folder;
        EXPECT_EQ(shell->backupFolderTarget(), chosen);
        EXPECT_EQ(shell->backupFolderTargetURL(), target);
    }
    // Choosing again keeps the row's id.
    const auto other = root / "other target";
    fs::create_directories(other);
    chooseTarget(other);
    EXPECT_EQ(shell->backupFolderTarget()->id, chosen->id);
    EXPECT_EQ(shell->backupFolderTargetURL(), other);
}

TEST_F(BackupFacet, LoadingFindsAReplacedFolderOrNoFolderAndSaysSo) {
    chooseTarget(target);
    ASSERT_TRUE(shell->backupFolderTarget());
    struct Row {
        const char* name;
        std::function<void()> change;
        BackupTargetStatus status;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"a new folder at the same path",
         [&] {
             // Moved away first, so the new folder cannot reuse the old inode.
             fs::rename(target, root / "moved away");
             fs::create_directories(target);
         },
         BackupTargetStatus::identityMismatch, zh("备份文件夹的身份已变化。为避免写入错误位置，请移除后重新选择。")},
        {"no folder", [&] { fs::remove_all(target); }, BackupTargetStatus::inaccessible, zh("备份文件夹当前不可访问。")},
    };
    for (const auto& row : rows) {
        row.change();
        auto restarted = std::make_unique<AppShellState>(nullptr, false);
        restarted->store = store;
        restarted->isBackupTargetOperationInProgress = true;
        restarted->loadBackupFolderTarget(store);
        ASSERT_TRUE(waitFor([&] { return !restarted->isBackupTargetOperationInProgress(); })) << row.name;
        ASSERT_TRUE(restarted->backupFolderTarget()) << row.name;
        EXPECT_EQ(restarted->backupFolderTarget()->status, row.status) << row.name;
        EXPECT_EQ(restarted->backupFolderTarget()->lastError, row.message) << row.name;
        EXPECT_FALSE(restarted->backupFolderTargetURL()) << row.name;
        EXPECT_FALSE(restarted->activePresentation()) << row.name;
        EXPECT_EQ(store->fetchBackupTarget()->status, row.status) << row.name;
        EXPECT_EQ(rawValue(row.status), row.status == BackupTargetStatus::identityMismatch ? "identity_mismatch" : "inaccessible");
    }
    // The folder back at its place (the same inode) loads as ready and resets the row.
    fs::create_directories(target);
    const auto record = store->saveBackupTarget(store->fetchBackupTarget()->id, target,
                                                backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    store->updateBackupTargetStatus(record.id, BackupTargetStatus::inaccessible, std::string("earlier"));
    auto restarted = std::make_unique<AppShellState>(nullptr, false);
    restarted->store = store;
    restarted->isBackupTargetOperationInProgress = true;
    restarted->loadBackupFolderTarget(store);
    ASSERT_TRUE(waitFor([&] { return !restarted->isBackupTargetOperationInProgress(); }));
    EXPECT_EQ(restarted->backupFolderTargetURL(), target);
    EXPECT_EQ(restarted->backupFolderTarget()->status, BackupTargetStatus::inaccessible);  // as read
    EXPECT_EQ(store->fetchBackupTarget()->status, BackupTargetStatus::ready);
}

// After a restart whose key stays locked (no owner check on this computer), the page still counts the files
// backed up before and when; only new backups wait for the key. A folder that cannot be reached keeps them too.
TEST_F(BackupFacet, ARestartWithTheKeyLockedShowsThePastBackups) {
    const auto record = store->saveBackupTarget("target-1", target,
                                                backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    shell->backupFolderTarget = record;
    shell->backupFolderTargetURL = target;
    shell->installBackupKey(keyBytes(1), "KEY-1", true);
    shell->startBackupWorker();
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    const auto before = shell->backupMetrics();
    ASSERT_TRUE(before.lastSuccessAt);
    bool stopped = false;
    shell->stopBackupTasks([&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped; }));

    for (const bool reachable : {true, false}) {
        if (!reachable) fs::rename(target, root / "moved away");
        auto restarted = std::make_unique<AppShellState>(nullptr, false);
        restarted->store = store;
        restarted->isBackupTargetOperationInProgress = true;
        restarted->loadBackupFolderTarget(store);
        ASSERT_TRUE(waitFor([&] { return !restarted->isBackupTargetOperationInProgress(); })) << reachable;
        EXPECT_FALSE(restarted->backupKeyMemory) << reachable;
        EXPECT_EQ(restarted->backupWorkersStarted, 0) << reachable;
        EXPECT_EQ(restarted->backupMetrics().backedUpCount, 3) << reachable;
        EXPECT_EQ(restarted->backupMetrics().lastSuccessAt, before.lastSuccessAt) << reachable;
        EXPECT_EQ(restarted->backupMetrics().pendingCount, 0) << reachable;
    }
}

// The folder's access is published before the row's status is reset: when the reset fails, the load ends as
// unusable but the new access stays the shell's.
TEST_F(BackupFacet, ALoadWhoseStatusResetFailsKeepsTheNewAccess) {
    chooseTarget(target);
    ASSERT_TRUE(shell->backupFolderTarget());
    bool stopped = false;
    shell->stopBackupTasks([&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped; }));
    store->updateBackupTargetStatus(shell->backupFolderTarget()->id, BackupTargetStatus::inaccessible, std::string("earlier"));
    store->database().write([](sqlite::Connection& c) {
        c.execute("CREATE TRIGGER refuse_target_update BEFORE UPDATE ON backup_targets BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    auto restarted = std::make_unique<AppShellState>(nullptr, false);
    restarted->store = store;
    restarted->isBackupTargetOperationInProgress = true;
    restarted->loadBackupFolderTarget(store);
    ASSERT_TRUE(waitFor([&] { return !restarted->isBackupTargetOperationInProgress(); }));
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TRIGGER refuse_target_update"); });
    ASSERT_TRUE(restarted->backupFolderAccess);
    EXPECT_EQ(restarted->backupFolderAccess->url(), target);
    ASSERT_TRUE(restarted->backupFolderTarget());
    EXPECT_EQ(restarted->backupFolderTarget()->status, BackupTargetStatus::inaccessible);
    EXPECT_NE(restarted->backupFolderTarget()->lastError, std::optional<std::string>("earlier"));
    EXPECT_FALSE(restarted->backupFolderTargetURL());
    EXPECT_FALSE(restarted->backupWorkerTask);
}

TEST_F(BackupFacet, ALoadWhoseKeyStateCannotBeReadMarksTheTargetInaccessible) {
    chooseTarget(target);
    ASSERT_TRUE(shell->backupFolderTarget());
    // The key is kept in the keyring (an id, no key in memory), so the load has to read the key state.
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE backup_key_state RENAME TO backup_key_state_away"); });
    auto restarted = std::make_unique<AppShellState>(nullptr, false);
    restarted->store = store;
    restarted->backupMasterKeyID = std::string("KEY-1");
    restarted->isBackupTargetOperationInProgress = true;
    restarted->loadBackupFolderTarget(store);
    ASSERT_TRUE(waitFor([&] { return !restarted->isBackupTargetOperationInProgress(); }));
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE backup_key_state_away RENAME TO backup_key_state"); });
    ASSERT_TRUE(restarted->backupFolderTarget());
    EXPECT_EQ(restarted->backupFolderTarget()->status, BackupTargetStatus::inaccessible);
    ASSERT_TRUE(restarted->backupFolderTarget()->lastError);
    EXPECT_FALSE(restarted->backupFolderTarget()->lastError->empty());
    EXPECT_FALSE(restarted->backupFolderTargetURL());
    EXPECT_FALSE(restarted->activePresentation());
    EXPECT_FALSE(restarted->backupWorkerTask);
    const auto stored = store->fetchBackupTarget();
    EXPECT_EQ(stored->status, BackupTargetStatus::inaccessible);
    EXPECT_EQ(stored->lastError, restarted->backupFolderTarget()->lastError);
}

// MARK: Key lifecycle (against a real keyring on a private session bus)


TEST_F(BackupFacetKeyring, UnlockOutcomesAtStartUp) {
    struct Row {
        const char* name;
        int ownerCheck;
        bool keyInKeyring;
        bool locked;
        std::optional<std::string> alertTitle;
        bool missing;
        bool unlocked;
        bool markedMissing;  // the row already says the keyring item is gone
    };
    const std::vector<Row> rows = {
        {"owner check dismissed", 3, true, true, std::nullopt, false, false, false},
        {"owner check refused", 1, true, true, zh("无法解锁备份密钥"), false, false, false},
        {"no keyring item", 0, false, false, std::nullopt, true, false, false},
        {"unlocked", 0, true, false, std::nullopt, false, true, false},
        // No owner check is asked for (it would refuse here), and the key stays locked away.
        {"row marked missing", 1, true, false, std::nullopt, true, false, true},
    };
    int index = 0;
    for (const auto& row : rows) {
        const std::string id = "KEY-" + std::to_string(++index);
        saveKeyState(id);
        if (row.markedMissing) store->setBackupKeyMissing(true, id);
        if (row.keyInKeyring) shell->backupMasterKeyStore->save(keyBytes(static_cast<std::uint8_t>(index)), id);
        shell->backupKeyMemory = nullptr;
        shell->activePresentation = std::nullopt;
        shell->isBackupMasterKeyLocked = false;
        useOwnerCheckAnswer(row.ownerCheck);
        // The target is in the vault but not opened: the start-up load still asks for the key.
        load();
        EXPECT_EQ(shell->backupMasterKeyID(), id) << row.name;
        EXPECT_EQ(shell->isBackupMasterKeyLocked(), row.locked) << row.name;
        EXPECT_EQ(alert() ? std::optional<std::string>(alert()->title) : std::nullopt, row.alertTitle) << row.name;
        EXPECT_EQ(store->fetchBackupKeyState()->isMissing, row.missing) << row.name;
        EXPECT_EQ(shell->hasBackupKeyInMemory(), row.unlocked) << row.name;
        EXPECT_EQ(shell->backupRecoveryKey().has_value(), row.unlocked) << row.name;
        if (row.unlocked) {
            EXPECT_EQ(*shell->backupRecoveryKey(), "DWRK1-" + backup::base58Encode(keyBytes(static_cast<std::uint8_t>(index))));
            EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(static_cast<std::uint8_t>(index)))));
            EXPECT_FALSE(shell->isCurrentBackupKey(material(keyBytes(99))));
            EXPECT_FALSE(shell->isCurrentBackupKey(std::nullopt));
        }
    }
}

// After a folder is chosen or loaded, a key the keyring keeps (its id known, not in memory) is unlocked only
// when its state says it is backed up and not missing and the target is enabled; a key held in memory is
// installed again after a choice (clearing an earlier repository refusal) and left as it is after a load.
TEST_F(BackupFacetKeyring, AFolderChosenOrLoadedUnlocksAKeptKeyOnlyWhenBackedUpPresentAndEnabled) {
    enum class Step { choose, load };
    struct Row {
        const char* name;
        Step step;
        bool backedUp;
        bool missing;
        bool enabled;
        bool unlocked;
    };
    const std::vector<Row> rows = {
        {"chosen, backed up", Step::choose, true, false, true, true},
        {"chosen, not backed up", Step::choose, false, false, true, false},
        {"chosen, missing", Step::choose, true, true, true, false},
        {"loaded, backed up", Step::load, true, false, true, true},
        {"loaded, not backed up", Step::load, false, false, true, false},
        {"loaded, missing", Step::load, true, true, true, false},
        {"loaded, disabled", Step::load, true, false, false, false},
    };
    int index = 0;
    for (const auto& row : rows) {
        const std::string id = "KEY-U" + std::to_string(++index);
        saveKeyState(id, row.backedUp);
        if (row.missing) store->setBackupKeyMissing(true, id);  // a save always records the key as present
        shell->backupMasterKeyStore->save(keyBytes(static_cast<std::uint8_t>(40 + index)), id);
        auto fresh = std::make_unique<AppShellState>(nullptr, false);
        fresh->store = store;
        fresh->backupClock = &clock;
        fresh->backupMasterKeyStore = shell->backupMasterKeyStore;
        fresh->backupOwnerAuthenticator = shell->backupOwnerAuthenticator;
        fresh->backupMasterKeyID = id;
        fresh->isBackupMasterKeyLocked = true;
        if (row.step == Step::choose) {
            fresh->setBackupFolderTarget(target);
        } else {
            store->database().write([&](sqlite::Connection& c) {
                c.execute("UPDATE backup_targets SET enabled = ?", std::int64_t(row.enabled ? 1 : 0));
            });
            fresh->isBackupTargetOperationInProgress = true;
            fresh->loadBackupFolderTarget(store);
        }
        ASSERT_TRUE(waitFor([&] { return !fresh->isBackupTargetOperationInProgress(); })) << row.name;
        ASSERT_TRUE(waitFor([&] { return !fresh->isBackupKeyOperationInProgress(); })) << row.name;
        ASSERT_TRUE(fresh->backupFolderTargetURL()) << row.name;
        EXPECT_EQ(fresh->hasBackupKeyInMemory(), row.unlocked) << row.name;
        EXPECT_EQ(fresh->isBackupMasterKeyLocked(), !row.unlocked) << row.name;
        if (row.unlocked) EXPECT_TRUE(fresh->isCurrentBackupKey(material(keyBytes(static_cast<std::uint8_t>(40 + index))))) << row.name;
        bool stopped = false;
        fresh->stopBackupTasks([&] { stopped = true; });
        ASSERT_TRUE(waitFor([&] { return stopped; })) << row.name;
    }

    // A key held in memory after a refusal by an earlier repository: a choice installs it again, a load not.
    for (const Step step : {Step::choose, Step::load}) {
        store->database().write([&](sqlite::Connection& c) { c.execute("UPDATE backup_targets SET enabled = 1"); });
        auto fresh = std::make_unique<AppShellState>(nullptr, false);
        fresh->store = store;
        fresh->backupClock = &clock;
        fresh->backupMasterKeyStore = shell->backupMasterKeyStore;
        fresh->backupOwnerAuthenticator = shell->backupOwnerAuthenticator;
        fresh->installBackupKey(keyBytes(60), "KEY-H", true);
        fresh->backupRepositoryKeyRejected = true;
        if (step == Step::choose) {
            fresh->setBackupFolderTarget(target);
        } else {
            fresh->isBackupTargetOperationInProgress = true;
            fresh->loadBackupFolderTarget(store);
        }
        ASSERT_TRUE(waitFor([&] { return !fresh->isBackupTargetOperationInProgress(); }));
        EXPECT_EQ(fresh->backupRepositoryKeyRejected(), step == Step::load);
        EXPECT_TRUE(fresh->isCurrentBackupKey(material(keyBytes(60))));
        bool stopped = false;
        fresh->stopBackupTasks([&] { stopped = true; });
        ASSERT_TRUE(waitFor([&] { return stopped; }));
    }
}

// A machine without the polkit service (pkcheck's own answer there): the start-up load leaves the key locked
// and the alert says, in the interface language, what to set up; so does unlocking from the settings.
TEST_F(BackupFacetKeyring, WithoutThePolkitServiceStartUpAndUnlockingSayWhatToDo) {
    const auto script = root / "pkcheck-no-service";
    test::writeFile(script,
                    "#!/bin/sh\necho 'Error getting authority: Error initializing authority: Could not connect: No such "
                    "file or directory' >&2\nexit 126\n");
    fs::permissions(script, fs::perms::owner_all);
    shell->backupOwnerAuthenticator = std::make_shared<backup::PolkitDeviceOwnerAuthenticator>(script.string());
    saveKeyState("KEY-P");
    shell->backupMasterKeyStore->save(keyBytes(5), "KEY-P");

    load();
    EXPECT_TRUE(shell->isBackupMasterKeyLocked());
    EXPECT_FALSE(shell->hasBackupKeyInMemory());
    EXPECT_FALSE(store->fetchBackupKeyState()->isMissing);
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法解锁备份密钥"));
    EXPECT_EQ(alert()->message, zh("backup.ownerCheck.noAuthority"));

    shell->activePresentation = std::nullopt;
    shell->refreshBackupKeyState();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法解锁备份密钥"));
    EXPECT_EQ(alert()->message, zh("backup.ownerCheck.noAuthority"));
    EXPECT_NE(alert()->message.find("polkitd"), std::string::npos);
    EXPECT_EQ(alert()->message.find("Error getting authority"), std::string::npos);
    EXPECT_TRUE(shell->isBackupMasterKeyLocked());

    // Once the owner check works, the unlock from the settings opens the key.
    useOwnerCheckAnswer(0);
    shell->activePresentation = std::nullopt;
    shell->refreshBackupKeyState();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
    EXPECT_TRUE(shell->hasBackupKeyInMemory());
    EXPECT_FALSE(shell->isBackupMasterKeyLocked());
}

TEST_F(BackupFacetKeyring, StartUpLoadWithoutRowOrWithAnotherFormat) {
    load();
    EXPECT_FALSE(shell->backupMasterKeyID());
    EXPECT_FALSE(alert());
    store->saveBackupKeyState(BackupKeyConfiguration{"KEY-X", "DWRK9", true, false});
    load();
    EXPECT_TRUE(shell->backupKeyDataInvalid());
    EXPECT_FALSE(shell->isBackupMasterKeyLocked());
    EXPECT_FALSE(shell->backupMasterKeyID());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法解锁备份密钥"));
}

TEST_F(BackupFacetKeyring, ClearingTheLocalKeyRemovesTheItemAndMarksItMissing) {
    saveKeyState("KEY-C");
    shell->backupMasterKeyStore->save(keyBytes(7), "KEY-C");
    load();
    ASSERT_TRUE(shell->hasBackupKeyInMemory());
    EXPECT_EQ(lookup("KEY-C"), 0);
    shell->clearLocalBackupKey();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
    EXPECT_NE(lookup("KEY-C"), 0);
    EXPECT_FALSE(shell->hasBackupKeyInMemory());
    EXPECT_EQ(shell->backupMasterKeyID(), "KEY-C");
    EXPECT_TRUE(store->fetchBackupKeyState()->isMissing);
    EXPECT_FALSE(shell->hasExportedBackupRecoveryKey());
    // The re-check now finds no item: not unlocked, still missing, no alert.
    shell->refreshBackupKeyState();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
    EXPECT_FALSE(shell->isBackupMasterKeyLocked());
    // Clearing again with no item left succeeds as well.
    shell->clearLocalBackupKey();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
}

TEST_F(BackupFacetKeyring, ARecheckForAKeyTheVaultNoLongerRecordsAlerts) {
    saveKeyState("KEY-R");
    shell->backupMasterKeyID = std::string("KEY-OLD");
    shell->refreshBackupKeyState();
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法解锁备份密钥"));
    EXPECT_TRUE(shell->isBackupMasterKeyLocked());
}

TEST_F(BackupFacetKeyring, TheSecuritySetupNeedsAnExportedKeyThenStartsBackups) {
    saveKeyState("KEY-S", false);
    shell->installBackupKey(keyBytes(8), "KEY-S", false);
    chooseTarget(target);
    shell->completeBackupSecuritySetup();  // not exported yet: nothing, decided at once
    EXPECT_FALSE(shell->isBackupRecoveryKeyBackedUp());
    EXPECT_EQ(shell->backupWorkersStarted, 0);
    shell->hasExportedBackupRecoveryKey = true;
    shell->completeBackupSecuritySetup();
    ASSERT_TRUE(waitFor([&] { return shell->isBackupRecoveryKeyBackedUp(); }));
    EXPECT_TRUE(store->fetchBackupKeyState()->isRecoveryKeyBackedUp);
    EXPECT_EQ(shell->backupWorkersStarted, 1);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
}

TEST_F(BackupFacetKeyring, ImportWithAFailingKeyStateWriteLeavesThePreviousItem) {
    saveKeyState("KEY-I");
    const auto oldKey = keyBytes(11);
    const auto newKey = keyBytes(12);
    shell->backupMasterKeyStore->save(oldKey, "KEY-I");
    shell->installBackupKey(oldKey, "KEY-I", true);
    const auto secret = [&] {
        return platform::runProcess({"secret-tool", "lookup", "service", service, "account", "KEY-I"}).standardOutput;
    };
    const auto oldDocument = secret();
    ASSERT_FALSE(oldDocument.empty());
    // The key state refuses every write.
    const auto database = store->databaseURL();
    ASSERT_EQ(platform::runProcess({"sqlite3", database.string(),
                                    "CREATE TRIGGER refuse_key BEFORE UPDATE ON backup_key_state BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                                    "CREATE TRIGGER refuse_key_insert BEFORE INSERT ON backup_key_state BEGIN SELECT RAISE(ABORT, 'refused'); END;"})
                  .exitCode,
              0);
    shell->importRecoveryKey(material(newKey));
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法导入恢复密钥"));
    EXPECT_EQ(secret(), oldDocument);
    EXPECT_TRUE(shell->isCurrentBackupKey(material(oldKey)));

    // Without the refusal the same import goes through under the same id.
    ASSERT_EQ(platform::runProcess({"sqlite3", database.string(), "DROP TRIGGER refuse_key; DROP TRIGGER refuse_key_insert;"}).exitCode, 0);
    shell->activePresentation = std::nullopt;
    shell->importRecoveryKey(material(newKey));
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
    EXPECT_NE(secret(), oldDocument);
    EXPECT_EQ(backup::decodeRecoveryKeyDocument(secret()).masterKey, newKey);
    EXPECT_TRUE(shell->isCurrentBackupKey(material(newKey)));
    EXPECT_TRUE(shell->hasExportedBackupRecoveryKey());
    EXPECT_EQ(store->fetchBackupKeyState()->masterKeyID, "KEY-I");
}

TEST_F(BackupFacetKeyring, ImportingAForeignKeyIsRefusedByTheRepository) {
    saveKeyState("KEY-F");
    shell->backupMasterKeyStore->save(keyBytes(13), "KEY-F");
    shell->installBackupKey(keyBytes(13), "KEY-F", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    shell->importRecoveryKey(material(keyBytes(14)));
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法导入恢复密钥"));
    EXPECT_FALSE(shell->backupWorkerTask);  // stopped by the import, not restarted
    EXPECT_EQ(backup::decodeRecoveryKeyDocument(platform::runProcess({"secret-tool", "lookup", "service", service, "account", "KEY-F"})
                                                    .standardOutput)
                  .masterKey,
              keyBytes(13));
}

// An import while another key operation runs does nothing; one whose key state cannot be written, with no
// key held before, leaves no keyring item behind.
TEST_F(BackupFacetKeyring, ImportsWaitForOtherKeyWorkAndAFailedFirstImportRemovesItsItem) {
    shell->isBackupKeyOperationInProgress = true;
    shell->importRecoveryKey(material(keyBytes(16)));
    ASSERT_TRUE(waitFor([&] { return shell->runningTaskCount() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(alert());
    EXPECT_FALSE(shell->backupMasterKeyID());
    EXPECT_EQ(keyringItems(), 0);
    EXPECT_TRUE(shell->isBackupKeyOperationInProgress());
    shell->isBackupKeyOperationInProgress = false;

    ASSERT_EQ(platform::runProcess({"sqlite3", store->databaseURL().string(),
                                    "CREATE TRIGGER refuse_key_insert BEFORE INSERT ON backup_key_state BEGIN SELECT RAISE(ABORT, 'refused'); END;"})
                  .exitCode,
              0);
    shell->importRecoveryKey(material(keyBytes(16)));
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, zh("无法导入恢复密钥"));
    EXPECT_EQ(keyringItems(), 0);
    EXPECT_FALSE(shell->backupKeyMemory);
}

TEST_F(BackupFacetKeyring, ImportWithoutAKeyIdMakesOne) {
    shell->importRecoveryKey(material(keyBytes(15)));
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(alert());
    ASSERT_TRUE(shell->backupMasterKeyID());
    const auto id = *shell->backupMasterKeyID();
    EXPECT_TRUE(platform::isUUID(id));
    EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
    EXPECT_EQ(lookup(id), 0);
}

TEST_F(BackupFacetKeyring, RebuildArchivesTheOldBackupAndAFailedOnePutsEverythingBack) {
    saveKeyState("KEY-B");
    shell->backupMasterKeyStore->save(keyBytes(21), "KEY-B");
    shell->installBackupKey(keyBytes(21), "KEY-B", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    const auto items = [&] {
        const auto found = platform::runProcess({"secret-tool", "search", "--all", "service", service});
        int count = 0;
        for (std::size_t at = 0; (at = found.standardOutput.find("attribute.account", at)) != std::string::npos; ++at) ++count;
        for (std::size_t at = 0; (at = found.standardError.find("attribute.account", at)) != std::string::npos; ++at) ++count;
        return count;
    };
    const auto archives = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(target))
            if (entry.path().filename().string().rfind("prevbak-", 0) == 0) ++count;
        return count;
    };
    ASSERT_EQ(items(), 1);

    // The database switch fails: the archive goes back, the new keyring item goes, the old key stays.
    const auto database = store->databaseURL();
    ASSERT_EQ(platform::runProcess({"sqlite3", database.string(),
                                    "CREATE TRIGGER refuse_rebuild BEFORE DELETE ON backup_repository_state BEGIN "
                                    "SELECT RAISE(ABORT, 'refused'); END;"})
                  .exitCode,
              0);
    shell->rebuildBackupWithNewKey(material(keyBytes(22)), true);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    ASSERT_TRUE(shell->backupKeyTransitionError());
    const auto prefix = L10n::localizedTemplate("app.rebuildBackupError", "zh-Hans", {"x"});
    EXPECT_EQ(shell->backupKeyTransitionError()->substr(0, 12), prefix.substr(0, 12));
    EXPECT_EQ(archives(), 0);
    EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(shell->backupMasterKeyID(), "KEY-B");
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(21))));
    EXPECT_FALSE(shell->backupWorkerTask);

    // Without the refusal: the old backup is kept in a prevbak- folder and everything is backed up anew.
    ASSERT_EQ(platform::runProcess({"sqlite3", database.string(), "DROP TRIGGER refuse_rebuild;"}).exitCode, 0);
    shell->rebuildBackupWithNewKey(material(keyBytes(23)), true);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(shell->backupKeyTransitionError());
    EXPECT_EQ(archives(), 1);
    ASSERT_TRUE(shell->backupLastArchivedURL());
    EXPECT_TRUE(fs::is_regular_file(*shell->backupLastArchivedURL() / "tlenc" / "repository.json"));
    EXPECT_EQ(items(), 2);
    EXPECT_NE(shell->backupMasterKeyID(), "KEY-B");
    EXPECT_EQ(store->fetchBackupKeyState()->masterKeyID, *shell->backupMasterKeyID());
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(23))));
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3 && shell->backupMetrics().pendingCount == 0; }));
    EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));
}

TEST_F(BackupFacetKeyring, ARebuildPublishesTheNewKeyBeforeItRequeuesAndRemovesTheOldBackup) {
    saveKeyState("KEY-C");
    shell->backupMasterKeyStore->save(keyBytes(31), "KEY-C");
    shell->installBackupKey(keyBytes(31), "KEY-C", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    const auto archiveOnDisk = [&] {
        for (const auto& entry : fs::directory_iterator(target))
            if (entry.path().filename().string().rfind("prevbak-", 0) == 0) return true;
        return false;
    };

    // What the vault and the target folder hold when the cleared state is published.
    std::optional<bool> archiveWhenPublished;
    std::optional<BackupMetrics> queueWhenPublished;
    std::vector<std::string> order;
    QObject::connect(shell.get(), &AppShellState::published, shell.get(), [&](const QString& name) {
        if (!shell->isBackupKeyOperationInProgress()) return;
        if (name == "backupLastError" || name == "backupMetrics") order.push_back(name.toStdString());
        if (name == "backupLastError") {
            archiveWhenPublished = archiveOnDisk();
            queueWhenPublished = store->fetchBackupTargetSummary(record.id);
        }
    });
    shell->rebuildBackupWithNewKey(material(keyBytes(32)), false);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(shell->backupKeyTransitionError());

    // The old repository is still archived and nothing is queued yet; both follow the publication.
    EXPECT_EQ(archiveWhenPublished, true);
    ASSERT_TRUE(queueWhenPublished);
    EXPECT_EQ(queueWhenPublished->backedUpCount, 0);
    EXPECT_EQ(queueWhenPublished->pendingCount, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"backupLastError", "backupMetrics"}));
    EXPECT_TRUE(shell->hasExportedBackupRecoveryKey());
    EXPECT_FALSE(archiveOnDisk());
    EXPECT_FALSE(shell->backupLastArchivedURL());
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(32))));
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3 && shell->backupMetrics().pendingCount == 0; }));
}

// An old backup that cannot be removed stays in the target folder; the new backup still starts and says so.
TEST_F(BackupFacetKeyring, AnOldBackupThatCannotBeRemovedStaysAndTheNewBackupStillStarts) {
    saveKeyState("KEY-D");
    shell->backupMasterKeyStore->save(keyBytes(41), "KEY-D");
    shell->installBackupKey(keyBytes(41), "KEY-D", true);
    chooseTarget(target);
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
    ASSERT_TRUE(workerParked());
    std::vector<fs::path> attempts;
    shell->removeArchivedBackup = [&](const fs::path& archive, std::error_code& error) {
        attempts.push_back(archive);
        error = std::make_error_code(std::errc::permission_denied);
    };

    shell->rebuildBackupWithNewKey(material(keyBytes(42)), false);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    std::optional<fs::path> archive;
    for (const auto& entry : fs::directory_iterator(target))
        if (entry.path().filename().string().rfind("prevbak-", 0) == 0) archive = entry.path();
    ASSERT_TRUE(archive);
    EXPECT_EQ(attempts, std::vector<fs::path>{*archive});
    EXPECT_TRUE(fs::is_regular_file(*archive / "tlenc" / "repository.json"));
    EXPECT_FALSE(shell->backupLastArchivedURL());

    // The removal's own error, in the text that says the new backup is under way.
    const std::vector<std::string> cause{L10n::userMessage(
        std::make_exception_ptr(fs::filesystem_error("remove", *archive, std::make_error_code(std::errc::permission_denied))))};
    const auto expected =
        L10n::fillPlaceholders(L10n::localizedTemplate("app.oldBackupNotDeleted", L10n::currentLanguageCode(), cause), cause);
    EXPECT_EQ(shell->backupKeyTransitionError(), expected);
    EXPECT_NE(expected.find(cause.front()), std::string::npos);

    EXPECT_TRUE(shell->backupWorkerTask);
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(42))));
    ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3 && shell->backupMetrics().pendingCount == 0; }));
    EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));
    EXPECT_TRUE(fs::is_directory(*archive));
}

}  // namespace
}  // namespace tessaril

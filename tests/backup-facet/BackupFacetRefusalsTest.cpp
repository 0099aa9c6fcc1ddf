// What the shell's check, repair and restore refuse, seen through the shell: a target folder whose identity
// changed, a plan with conflicts or one that no longer matches the review, and backups that do not stop in
// time.

#include "tests/backup-facet/BackupFacetFixture.hpp"

namespace tessaril {
namespace {

// The same sentence is shown when a changed folder is found on loading. Both the check and the
// repair must report it, so the tests compare against this one constant.
const char* const identityChangedText = "备份文件夹的身份已变化。为避免写入错误位置，请移除后重新选择。";

// Each test first makes a real backup with a seed, then spoils one thing and drives the shell. The
// helpers turn the shell's callbacks into plain return values by polling with waitFor. The seed
// links the steps: a source is opened and imported with the key the backup was made with, so a
// refusal comes from the spoiled part and not from the key.
class BackupFacetRefusals : public BackupFacet {
protected:
    // Stores another folder configuration in the published target record.
    void storeIdentity(std::optional<std::string> volume, std::optional<std::vector<std::uint8_t>> file) {
        // Starts from the folder's real configuration and then replaces both identifiers. Passing
        // nullopt therefore removes an identifier instead of keeping the current one. To change
        // only one, pass the current value for the other.
        auto configuration = backup::makeLocalFolderConfiguration(target);
        configuration.volumeIdentifier = std::move(volume);
        configuration.fileResourceIdentifier = std::move(file);
        const auto data = backup::encodeLocalFolderConfiguration(configuration);
        // Only the record published in the shell changes; the row in the vault keeps the true
        // identity. The record must hold a value, so a target has to be chosen first.
        shell->backupFolderTarget.modify([&](auto& record) { record->configurationData = data; });
    }
    // Runs a check to its end, moving the fake clock over its minimum duration.
    void runCheck() {
        shell->startBackupDiagnostics(backup::BackupDiagnosticMode::quick);
        ASSERT_TRUE(shell->isBackupDiagnosing());
        ASSERT_TRUE(waitFor([&] {
            // Time moves only while something sleeps on the clock. A quick check ends no earlier
            // than 3 s after its start, so about three steps of 1 s let it finish.
            if (clock.sleepers() > 0) clock.advance(1s);
            return !shell->isBackupDiagnosing();
        }));
    }
    // Returns the error the import answered with, or null when it succeeded. The callback writes
    // to locals by reference, so the wait has to come before the return.
    std::exception_ptr importAndWait(std::shared_ptr<backup::RestoreSource> source, std::uint8_t seed,
                                     const std::set<std::string>& reviewed, std::int64_t* imported = nullptr) {
        std::exception_ptr failure;
        bool answered = false;
        shell->importFromRestoreSource(target, std::move(source), material(keyBytes(seed)), reviewed,
                                       [&](std::int64_t count, std::exception_ptr error) {
                                           failure = error;
                                           if (imported) *imported = count;
                                           answered = true;
                                       });
        EXPECT_TRUE(waitFor([&] { return answered; }));
        return failure;
    }
    // Gives null when the opening failed, so callers assert the result before using it.
    std::shared_ptr<backup::RestoreSource> openSource(std::uint8_t seed) {
        std::shared_ptr<backup::RestoreSource> source;
        bool answered = false;
        shell->openRestoreSource(target, material(keyBytes(seed)), [&](std::shared_ptr<backup::RestoreSource> opened, std::exception_ptr error) {
            EXPECT_FALSE(error);
            source = opened;
            answered = true;
        });
        EXPECT_TRUE(waitFor([&] { return answered; }));
        return source;
    }
    std::int64_t itemCount() {
        // A missing result gives -1, which keeps it apart from an empty table's 0.
        return store->database().read(
            [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM items").value_or(-1); });
    }
};

// MARK: Identity of the target folder

TEST_F(BackupFacetRefusals, ACheckComparesEachStoredIdentifierAndPassesWhenNoneIsStored) {
    backUpAndStop(51);
    const auto current = backup::folderIdentity(target);
    // Both identifiers must exist here. Otherwise the rows that reuse the current values would
    // silently turn into rows with nothing stored.
    ASSERT_TRUE(current.volumeIdentifier);
    ASSERT_TRUE(current.fileResourceIdentifier);
    struct Row {
        const char* name;
        std::optional<std::string> volume;
        std::optional<std::vector<std::uint8_t>> file;
        bool passes;
    };
    // One differing identifier is enough to refuse, even when the other matches or is absent. An
    // absent identifier is not compared, so the row with none passes.
    const std::vector<Row> rows = {
        {"another volume", std::string("other volume"), current.fileResourceIdentifier, false},
        {"another file", current.volumeIdentifier, std::vector<std::uint8_t>(8, 0xEE), false},
        {"another volume, no file", std::string("other volume"), std::nullopt, false},
        {"no identifiers", std::nullopt, std::nullopt, true},
        {"the same identifiers", current.volumeIdentifier, current.fileResourceIdentifier, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this reset, the clean report of the "no identifiers" row would still be there to
        // satisfy the next row.
        shell->backupDiagnosticReport = std::nullopt;
        storeIdentity(row.volume, row.file);
        runCheck();
        if (row.passes) {
            // The error is not reset by the test. The first passing row follows three refused
            // ones, so this also shows that a good check clears the old error.
            EXPECT_FALSE(shell->backupDiagnosticError());
            ASSERT_TRUE(shell->backupDiagnosticReport());
            EXPECT_TRUE(shell->backupDiagnosticReport()->issues.empty());
        } else {
            EXPECT_EQ(shell->backupDiagnosticError(), std::optional<std::string>(zh(identityChangedText)));
            EXPECT_FALSE(shell->backupDiagnosticReport());
        }
        EXPECT_FALSE(shell->backupDiagnosticTask);
    }
}

// The repair checks the folder before it touches the repository: the report stays for a retry and the
// worker is started again.
TEST_F(BackupFacetRefusals, ARepairOfAFolderWithAnotherIdentityReportsItAndRestartsTheWorker) {
    backUpAndStop(52);
    backup::BackupDiagnosticReport report;
    report.mode = backup::BackupDiagnosticMode::quick;
    report.checkedFiles = 3;
    // The report needs a finding, because a repair does not start on a report without issues.
    report.issues.push_back({backup::BackupDiagnosticIssueKind::fileDamaged, std::string("some-item"), "inbox/note 0.txt", std::nullopt});
    shell->backupDiagnosticReport = report;
    storeIdentity(std::string("other volume"), std::nullopt);
    // The counter only grows over the test, so the restart is measured as a difference.
    const int workersBefore = shell->backupWorkersStarted;
    shell->repairBackup();
    ASSERT_TRUE(shell->isBackupRepairing());
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupRepairing(); }));
    EXPECT_EQ(shell->backupDiagnosticError(), std::optional<std::string>(zh(identityChangedText)));
    ASSERT_TRUE(shell->backupDiagnosticReport());
    EXPECT_EQ(shell->backupDiagnosticReport()->issues.size(), 1u);
    EXPECT_FALSE(shell->isBackupDiagnosing());
    EXPECT_EQ(shell->backupWorkersStarted, workersBefore + 1);
}

// MARK: Restore refusals

TEST_F(BackupFacetRefusals, APlanWithConflictsIsRefusedWithTheirNumberEvenWhenReviewed) {
    backUpAndStop(53);
    const auto source = openSource(53);
    ASSERT_TRUE(source);
    // Two files changed in place after the backup (same size, other bytes): both are conflicts.
    test::writeFile(store->filesURL() / "inbox" / "note 0.txt", "CONTENT 0");
    // Note 1 stays as it was, so the expected count is 2 of the three files.
    test::writeFile(store->filesURL() / "inbox" / "note 2.txt", "CONTENT 2");
    const auto before = treeListing(store->filesURL());
    const int workersBefore = shell->backupWorkersStarted;

    // No file is missing from the vault, so the empty review agrees with the plan. The refusal can
    // only come from the conflicts.
    const auto failure = importAndWait(source, 53, {});
    ASSERT_TRUE(failure);
    try {
        // An error of another type is not caught below and fails the test.
        std::rethrow_exception(failure);
    } catch (const VaultStore::RecoveryImportError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::RecoveryImportError::Case::unresolvedConflicts);
        EXPECT_EQ(error.count(), 2);
    }
    EXPECT_EQ(treeListing(store->filesURL()), before);
    EXPECT_EQ(test::readFile(store->filesURL() / "inbox" / "note 0.txt"), "CONTENT 0");
    EXPECT_EQ(itemCount(), 3);
    // The pause was released and the worker asked to start.
    EXPECT_EQ(shell->backupWorkersStarted, workersBefore + 1);
    EXPECT_NO_THROW(store->beginBackupRun("after the refusal"));
    store->endBackupRun("after the refusal");
}

TEST_F(BackupFacetRefusals, AReviewThatNoLongerMatchesThePlanIsRefusedAndNothingIsImported) {
    backUpAndStop(54);
    const auto lost = store->filesURL() / "inbox" / "note 1.txt";
    // Only the file goes; its item stays in the vault. The plan therefore lists it as missing, and
    // a matching review would have to name exactly that item.
    fs::remove(lost);
    const auto source = openSource(54);
    ASSERT_TRUE(source);
    const int workersBefore = shell->backupWorkersStarted;
    struct Row {
        const char* name;
        std::set<std::string> reviewed;
    };
    // The first review names an item the plan does not have, the second leaves out the one it has.
    const std::vector<Row> rows = {
        {"another item", {"not-the-item"}},
        {"nothing reviewed", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same source serves both rows, since a refusal does not use it up.
        const auto failure = importAndWait(source, 54, row.reviewed);
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const VaultStore::RecoveryImportError& error) {
            EXPECT_EQ(error.errorCase(), VaultStore::RecoveryImportError::Case::changedDuringReview);
        }
        EXPECT_FALSE(fs::exists(lost));
    }
    // Each refused import starts the worker again once, so two rows give workersBefore + 2.
    EXPECT_EQ(shell->backupWorkersStarted, workersBefore + static_cast<int>(rows.size()));
}

// Backups still running when the 30 seconds are over: the import fails with backupRunning, nothing is
// imported, and the worker is not started again.
TEST_F(BackupFacetRefusals, BackupsThatDoNotStopInTimeFailTheImportAndStayStopped) {
    // A vault whose store waits on a fake clock, so that the 30 seconds pass at once.
    platform::FakeClock storeClock;
    auto gated = std::make_shared<VaultStore>(root / "gated vault", FileManager::defaultManager(), storeClock);
    // Store, key, target and folder are all set by hand so that a worker could start. The count of
    // 0 below then means the import chose not to start one, not that a condition was unmet.
    shell->store = gated;
    shell->installBackupKey(keyBytes(55), "KEY-55", true);
    shell->backupFolderTarget =
        gated->saveBackupTarget("target-g", target, backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    shell->backupFolderTargetURL = target;
    // This run stays open and keeps the import waiting for backups to stop.
    gated->beginBackupRun("a run that does not end");

    // An empty source is enough, because the import fails at the wait before any item is needed.
    auto source = std::make_shared<backup::RestoreSource>();
    std::exception_ptr failure;
    bool answered = false;
    shell->importFromRestoreSource(target, source, material(keyBytes(55)), {}, [&](std::int64_t, std::exception_ptr error) {
        failure = error;
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] {
        // It is the store's clock that has to move here, not the fixture's. Thirty steps of 1 s
        // use up the 30 seconds.
        if (storeClock.sleepers() > 0) storeClock.advance(1s);
        return answered;
    }));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const VaultStore::RecoveryGateError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::RecoveryGateError::Case::backupRunning);
    }
    EXPECT_EQ(shell->backupWorkersStarted, 0);
    EXPECT_FALSE(shell->backupWorkerTask);
    EXPECT_EQ(gated->database().read(
                  [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM items").value_or(-1); }),
              0);
    // The request was withdrawn: once the run ends, a new run is admitted.
    gated->endBackupRun("a run that does not end");
    EXPECT_NO_THROW(gated->beginBackupRun("later"));
    gated->endBackupRun("later");
    // The shell belongs to the fixture and outlives this body, so it gets the fixture's store back
    // before the gated store and its clock go out of scope.
    shell->store = store;
}

}  // namespace
}  // namespace tessaril

// Backup passes at their edges over a real vault and target: a pass with nothing to do writes nothing, newer
// vault data alone republishes the manifest, a moved item leaves no container at its old path, an item
// deleted after its change was queued has its container retired, and the pending-work question is refused
// while the target's pass is registered.

#include "tests/backup/EngineFixture.hpp"

namespace tessaril::test {
namespace {

using GateError = VaultStore::RecoveryGateError;

std::filesystem::file_time_type modified(const std::filesystem::path& path) { return std::filesystem::last_write_time(path); }

TEST_F(EngineFixture, APassWithNothingToDoWritesNothing) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    const auto manifest = repository() / backup::manifestRelativePath;
    const auto container = repository() / "files/inbox/a.txt.tlenc";
    const std::string manifestBytes = readFile(manifest);
    const auto manifestTime = modified(manifest), containerTime = modified(container);
    advance(60'000);
    const auto metrics = runPass();
    EXPECT_EQ(readFile(manifest), manifestBytes);
    EXPECT_EQ(modified(manifest), manifestTime);
    EXPECT_EQ(modified(container), containerTime);
    EXPECT_EQ(metrics.backedUpCount, 1);
    EXPECT_EQ(metrics.pendingCount, 0);
}

TEST_F(EngineFixture, NewerVaultDataAloneRepublishesTheManifest) {
    addFile("item-a", "inbox/a.txt", "alpha");
    const auto first = runPass();
    const std::string before = readFile(repository() / backup::manifestRelativePath);
    advance(60'000);
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1);"
            "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('item-a', 'tag-1', 2);");
    const auto second = runPass();
    EXPECT_NE(readFile(repository() / backup::manifestRelativePath), before);
    EXPECT_EQ(referenceManifest()["tag_count"], 1);
    ASSERT_TRUE(first.lastSuccessAt && second.lastSuccessAt);
    EXPECT_GT(*second.lastSuccessAt, *first.lastSuccessAt);
}

TEST_F(EngineFixture, AMovedItemLeavesNoContainerAtItsOldPath) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    moveFile("item-a", "inbox/docs/renamed.txt");
    runPass();
    EXPECT_FALSE(std::filesystem::exists(repository() / "files/inbox/a.txt.tlenc"));
    EXPECT_EQ(referencePlaintext("files/inbox/docs/renamed.txt.tlenc"), "alpha");
    EXPECT_TRUE(stagingEntries().empty());
}

TEST_F(EngineFixture, AnItemDeletedAfterItsChangeWasQueuedHasItsContainerRetired) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    changeFile("item-a", "alpha two");
    store->refreshBackupInbox(record.id);  // the change is queued as an upsert
    std::filesystem::remove(store->filesURL() / "inbox/a.txt");
    execute("DELETE FROM items WHERE id = 'item-a';");
    runPass();
    EXPECT_FALSE(std::filesystem::exists(repository() / "files/inbox/a.txt.tlenc"));
    EXPECT_EQ(referenceManifest()["item_count"], 1);
    EXPECT_EQ(referencePlaintext("files/inbox/b.txt.tlenc"), "bravo");
    EXPECT_FALSE(engine->hasPendingWork().second);
}

TEST_F(EngineFixture, ThePendingWorkQuestionIsRefusedWhileTheTargetsPassIsRegistered) {
    addFile("item-a", "inbox/a.txt", "alpha");
    store->beginBackupRun(record.id);
    try {
        engine->hasPendingWork();
        ADD_FAILURE() << "answered during the pass";
    } catch (const GateError& error) {
        EXPECT_EQ(error.errorCase(), GateError::Case::backupRunning);
    }
    store->endBackupRun(record.id);
    EXPECT_TRUE(engine->hasPendingWork().second);
}

// A recorded container path that would lead out of the repository (a damaged or hostile record) is never
// removed when its item is retired: the file it names outside stays.
TEST_F(EngineFixture, ARetiredPathOutsideTheRepositoryIsNeverRemoved) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    struct Row {
        const char* recorded;
        std::filesystem::path outside;
    };
    const std::vector<Row> rows{{"../outside.txt", target / "outside.txt"},
                                {"files/../../outside-2.txt", target / "outside-2.txt"},
                                {"/tmp-outside.txt", sandbox.path() / "tmp-outside.txt"}};
    for (const auto& row : rows) writeFile(row.outside, "keep me");
    // The absolute row names a file in the sandbox through the record's own absolute path.
    const std::string absolute = (sandbox.path() / "tmp-outside.txt").string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.recorded);
        const std::string recorded = row.recorded[0] == '/' ? absolute : row.recorded;
        execute("UPDATE backup_item_state SET encrypted_path = '" + recorded + "' WHERE item_id = 'item-a'");
        trashItem("item-a");
        try {
            runPass();
        } catch (const std::exception&) {
            // Refusing the pass is fine; removing the file is not.
        }
        EXPECT_EQ(readFile(row.outside), "keep me");
        // Back to a live, backed-up item for the next row.
        execute("UPDATE items SET trashed_at = NULL, purge_after = NULL WHERE id = 'item-a'");
        try {
            runPass();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace
}  // namespace tessaril::test

// The vault's backup rows: key state, the target row, rebuilding a target for a new key, the local-file
// check, the inbox refresh, staging and commit rules and the counts.

#include "tests/backup/EngineFixture.hpp"

namespace tessaril::test {
namespace {

using StoreError = VaultStore::StoreError;

std::string storeCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const StoreError& error) {
        return error.identifier();
    }
    ADD_FAILURE() << "no store error";
    return {};
}

class JournalFixture : public EngineFixture {};

TEST_F(JournalFixture, KeyStateAndTargetRows) {
    EXPECT_FALSE(store->fetchBackupKeyState().has_value());
    store->saveBackupKeyState({"key-1", "DWRK1", false, false});
    store->setBackupKeyMissing(true, "key-1");
    EXPECT_TRUE(store->fetchBackupKeyState()->isMissing);
    store->setBackupKeyMissing(false, "other-key");  // another id changes nothing
    EXPECT_TRUE(store->fetchBackupKeyState()->isMissing);
    store->saveBackupKeyState({"key-2", "DWRK1", true, true});  // a new key clears the flag
    EXPECT_EQ(*store->fetchBackupKeyState(), (BackupKeyConfiguration{"key-2", "DWRK1", true, false}));
    store->setRecoveryKeyBackedUp(false);
    EXPECT_FALSE(store->fetchBackupKeyState()->isRecoveryKeyBackedUp);

    // Saving the target again keeps its id and creation time, resets status and error, keeps last success.
    execute("UPDATE backup_targets SET status = 'error', last_error = 'x', last_success_at = 42");
    advance(1000);
    const auto again = store->saveBackupTarget("another-id", sandbox.path() / "elsewhere/", {9});
    EXPECT_EQ(again.id, record.id);
    EXPECT_EQ(again.createdAt, record.createdAt);
    EXPECT_EQ(again.status, BackupTargetStatus::ready);
    EXPECT_FALSE(again.lastError.has_value());
    EXPECT_EQ(again.lastSuccessAt, 42);
    EXPECT_EQ(again.displayName, "elsewhere");
    EXPECT_EQ(again.configurationData, (std::vector<std::uint8_t>{9}));
    store->updateBackupTargetStatus(record.id, BackupTargetStatus::identityMismatch, std::string("moved"));
    EXPECT_EQ(store->fetchBackupTarget()->status, BackupTargetStatus::identityMismatch);
    execute("PRAGMA ignore_check_constraints = 1; UPDATE backup_targets SET status = 'Ready'; PRAGMA ignore_check_constraints = 0;");
    EXPECT_EQ(storeCode([&] { store->fetchBackupTarget(); }), "backup-target-local_folder-Ready");
}

TEST_F(JournalFixture, RebuildForANewKeyForgetsTheTargetButKeepsOtherTargetsEvents) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    changeFile("item-a", "alpha 2");
    EXPECT_EQ(storeCode([&] { store->rebuildBackupTargetForKey({"key-9", "DWRK1", false, false}, std::string("nope")); }),
              "missing-backup-target-for-rebuild");
    EXPECT_FALSE(store->fetchBackupKeyState().has_value());
    store->rebuildBackupTargetForKey({"key-9", "DWRK1", false, false}, record.id);
    EXPECT_EQ(store->fetchBackupKeyState()->masterKeyID, "key-9");
    for (const char* table : {"backup_target_inbox", "backup_item_state", "backup_staged_item_state", "backup_repository_state", "backup_events"})
        EXPECT_EQ(value<std::int64_t>(std::string("SELECT count(*) FROM ") + table), 0) << table;
    EXPECT_FALSE(store->fetchBackupTarget()->lastSuccessAt.has_value());
    store->refreshBackupInbox(record.id);
    store->refreshBackupInbox(record.id);  // a second refresh adds nothing
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox"), 1);
    EXPECT_EQ(value<std::string>("SELECT dedupe_key FROM backup_events"), "upsert:item-a:2:inbox/a.txt");
}

TEST_F(JournalFixture, LocalFileCheckAndRepairQueueing) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    EXPECT_NO_THROW(store->checkLocalFilesPresent());
    std::filesystem::remove(store->filesURL() / "inbox/b.txt");
    std::filesystem::create_directories(store->filesURL() / "inbox/b.txt");  // a folder is not a file
    try {
        store->checkLocalFilesPresent();
        ADD_FAILURE() << "missing file accepted";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.errorCase(), StoreError::Case::localBackupSourceMissing);
        EXPECT_EQ(error.count(), 1);
    }
    // A link in place of an item's file, even to a regular file, is no file of the vault.
    writeFile(store->filesURL() / "elsewhere.txt", "alpha");
    std::filesystem::remove(store->filesURL() / "inbox/a.txt");
    std::filesystem::create_symlink(store->filesURL() / "elsewhere.txt", store->filesURL() / "inbox/a.txt");
    try {
        store->checkLocalFilesPresent();
        ADD_FAILURE() << "linked file accepted";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.count(), 2);
    }
    std::filesystem::remove(store->filesURL() / "inbox/a.txt");
    writeFile(store->filesURL() / "inbox/a.txt", "alpha");
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");
    trashItem("item-b");
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");
    EXPECT_EQ(storeCode([&] { store->enqueueBackupEvents(record.id, {"item-a", "item-b"}); }), "backup-repair-source-item-b");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events"), 0);
    store->enqueueBackupEvents(record.id, {"item-a", "item-a"});
    store->enqueueBackupEvents(record.id, {"item-a"});
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events WHERE dedupe_key LIKE 'repair:target-1:item-a:%'"), 2);
}

TEST_F(JournalFixture, StagingRulesAndVerifiedSources) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    // The manifest list with an empty set ignores staged rows; a mismatching set is refused.
    write([&](sqlite::Connection& c) { VaultStore::stageBackupDelete(c, record.id, "item-a"); });
    EXPECT_EQ(store->fetchBackupItemStates(record.id, {}).size(), 2u);
    EXPECT_EQ(store->fetchBackupItemStates(record.id, {"item-a"}).size(), 1u);
    EXPECT_EQ(storeCode([&] { store->fetchBackupItemStates(record.id, {"item-b"}); }), "missing-staged-backup-items");
    EXPECT_EQ(storeCode([&] { store->commitStagedBackupItem(record.id, {{"item-b", "e"}}, {"c", 1, 1}); }),
              "missing-staged-backup-item-b");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_item_state"), 2);
    execute("DELETE FROM backup_staged_item_state");
    // A file whose content no longer matches its committed digest is queued again.
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");
    writeFile(store->filesURL() / "inbox/b.txt", "BRAVO");
    EXPECT_EQ(store->verifyBackedUpSources(record.id), 1);
    EXPECT_EQ(value<std::string>("SELECT item_id FROM backup_events"), "item-b");
}

}  // namespace
}  // namespace tessaril::test

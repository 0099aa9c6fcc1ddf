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

// Pending work is due inbox rows, or a repository that has never committed or lags behind the vault's data
// revision, even when the inbox is empty.
TEST_F(JournalFixture, PendingWorkCountsARepositoryThatNeverCommittedOrLagsBehind) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    struct Case {
        const char* what;
        const char* sql;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"committed and nothing queued", "", false},
        {"a failed row whose retry is not due yet",
         "INSERT INTO backup_events (id, dedupe_key, event_kind, item_id, content_version, created_at) VALUES"
         " ('later', 'k-later', 'upsert', 'item-a', 1, 5);"
         "INSERT INTO backup_target_inbox (target_id, event_id, state, attempt_count, next_attempt_at, created_at, updated_at)"
         " VALUES ('target-1', 'later', 'failed', 1, 9000000000000, 5, 5);",
         false},
        {"no commit recorded, empty inbox",
         "DELETE FROM backup_target_inbox; DELETE FROM backup_events; UPDATE backup_repository_state SET last_commit_id = NULL;",
         true},
        {"committed again", "UPDATE backup_repository_state SET last_commit_id = 'c-1';", false},
        {"published revision behind the vault's, empty inbox",
         "UPDATE backup_repository_state SET published_data_revision ="
         " (SELECT revision FROM backup_data_revision WHERE id = 1) - 1;",
         true},
    };
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.sql) execute(c.sql);
        EXPECT_EQ(store->hasPendingBackupWork(record.id), c.pending);
    }
}

// Committing one target's claim removes its inbox row; the event itself goes only once no other target's inbox
// still holds it.
TEST_F(JournalFixture, CommittingKeepsAnEventAnotherTargetStillHolds) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    execute("INSERT INTO backup_targets (id, type, display_name, configuration_version, configuration_data, enabled,"
            " created_at, updated_at) VALUES ('target-2', 'other_folder', 'Other', 1, x'00', 0, 1, 1);"
            "DELETE FROM backup_target_inbox; DELETE FROM backup_events;"
            "INSERT INTO backup_events (id, dedupe_key, event_kind, item_id, content_version, created_at) VALUES"
            " ('shared', 'k-shared', 'delete', 'item-a', 1, 5), ('own', 'k-own', 'delete', 'item-b', 1, 5);"
            "INSERT INTO backup_target_inbox (target_id, event_id, state, attempt_count, next_attempt_at, created_at, updated_at)"
            " VALUES ('target-1', 'shared', 'processing', 1, 0, 5, 5), ('target-2', 'shared', 'pending', 0, 0, 5, 5),"
            " ('target-1', 'own', 'processing', 1, 0, 5, 5);");
    write([&](sqlite::Connection& c) {
        VaultStore::stageBackupDelete(c, record.id, "item-a");
        VaultStore::stageBackupDelete(c, record.id, "item-b");
    });
    store->commitStagedBackupItem(record.id, {{"item-a", "shared"}, {"item-b", "own"}}, {"c-2", 1, 1});
    struct Row {
        const char* event;
        std::int64_t events;
        std::int64_t ownInbox;
        std::int64_t otherInbox;
    };
    for (const Row& row : {Row{"shared", 1, 0, 1}, Row{"own", 0, 0, 0}}) {
        SCOPED_TRACE(row.event);
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events WHERE id = ?", std::string(row.event)), row.events);
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE target_id = 'target-1' AND event_id = ?",
                                      std::string(row.event)),
                  row.ownInbox);
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE target_id = 'target-2' AND event_id = ?",
                                      std::string(row.event)),
                  row.otherInbox);
    }
}

// Claims, leases and the counts: the refresh gives back a lease that has ended (at its very end, too) but
// leaves failed rows their schedule; claims take the oldest event, ties by event id; the item's present state
// decides the kind; failing a row that is gone still marks the target; the counts follow the rows.
TEST_F(JournalFixture, ClaimsLeasesAndCounts) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    // Two events of one time, whose ids order them b before a.
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");
    execute("INSERT INTO backup_events (id, dedupe_key, event_kind, item_id, content_version, created_at) VALUES"
            " ('e2', 'k-a', 'upsert', 'item-a', 1, 5), ('e1', 'k-b', 'delete', 'item-b', 1, 5);"
            "INSERT INTO backup_target_inbox (target_id, event_id, state, attempt_count, next_attempt_at, created_at, updated_at)"
            " VALUES ('target-1', 'e2', 'pending', 0, 0, 5, 5), ('target-1', 'e1', 'pending', 0, 0, 5, 5);");
    EXPECT_TRUE(store->hasPendingBackupWork(record.id));
    auto first = store->claimNextBackupEvent(record.id);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->eventID, "e1");
    EXPECT_EQ(first->eventKind, BackupEventKind::upsert);  // item-b is live: the stored "delete" is not what counts
    ASSERT_TRUE(first->item.has_value());
    EXPECT_EQ(value<std::int64_t>("SELECT lease_expires_at - ? FROM backup_target_inbox WHERE event_id = 'e1'", now()), 300'000);
    trashItem("item-a");
    execute("DELETE FROM backup_target_inbox WHERE event_id NOT IN ('e1', 'e2')");  // the trigger's own notice
    auto second = store->claimNextBackupEvent(record.id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->eventID, "e2");
    EXPECT_EQ(second->eventKind, BackupEventKind::del);  // trashed since the upsert was recorded
    EXPECT_FALSE(second->item.has_value());
    EXPECT_FALSE(store->claimNextBackupEvent(record.id).has_value());
    EXPECT_EQ(store->fetchBackupProgressCounts(record.id), (BackupTaskProgress{1, 0, 1, 0, 0}));

    // e2 fails; e1's lease runs out exactly now: the refresh releases e1 only.
    store->failBackupEvent(record.id, "e2", "no space");
    const auto failedAt = value<std::int64_t>("SELECT next_attempt_at FROM backup_target_inbox WHERE event_id = 'e2'");
    execute("UPDATE backup_target_inbox SET lease_expires_at = " + std::to_string(now()) + " WHERE event_id = 'e1'");
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(value<std::string>("SELECT state || ',' || ifnull(lease_expires_at, 'none') || ',' || attempt_count"
                                 " FROM backup_target_inbox WHERE event_id = 'e1'"),
              "pending,none,1");
    EXPECT_EQ(value<std::string>("SELECT state FROM backup_target_inbox WHERE event_id = 'e2'"), "failed");
    EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM backup_target_inbox WHERE event_id = 'e2'"), failedAt);
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM backup_target_inbox WHERE event_id = 'e2'"), 1);

    // A row that no longer exists: only the target is marked.
    execute("UPDATE backup_targets SET status = 'ready', last_error = NULL");
    store->failBackupEvent(record.id, "gone", "lost");
    EXPECT_EQ(value<std::string>("SELECT status || ':' || last_error FROM backup_targets"), "error:lost");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE last_error = 'lost'"), 0);

    // A committed state of the item's version and no inbox row: completed.
    execute("DELETE FROM backup_target_inbox;"
            "INSERT INTO backup_item_state (target_id, item_id, content_version, managed_path, encrypted_path, plaintext_size,"
            " plaintext_sha256, updated_at) VALUES ('target-1', 'item-b', 1, 'inbox/b.txt', 'files/inbox/b.txt.tlenc', 5, x'00', 1);");
    EXPECT_EQ(store->fetchBackupProgressCounts(record.id), (BackupTaskProgress{1, 0, 0, 0, 1}));
}

// The inbox refresh queues what differs from the committed state and nothing twice: a new item once as an
// upsert, nothing after its commit, a moved item again, a trashed one as a delete keyed by its committed
// state.
TEST_F(JournalFixture, TheRefreshQueuesOnlyWhatDiffersFromTheCommittedState) {
    const auto events = [&](const char* pattern) {
        return value<std::int64_t>("SELECT count(*) FROM backup_events WHERE dedupe_key LIKE ?", std::string(pattern));
    };
    const auto inbox = [&] { return value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE target_id = ?", record.id); };
    addFile("item-a", "inbox/a.txt", "alpha");
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");  // what the insert itself queued
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(events("upsert:%"), 1);
    const auto queued = inbox();
    EXPECT_EQ(queued, 1);
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(events("%"), 1);
    EXPECT_EQ(inbox(), queued);

    runPass();
    EXPECT_EQ(inbox(), 0);
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(inbox(), 0);

    moveFile("item-a", "inbox/moved/a.txt");  // same content version, another path
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");  // what the change itself queued
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(events("upsert:%"), 1);
    runPass();

    trashItem("item-a");
    execute("DELETE FROM backup_target_inbox; DELETE FROM backup_events;");
    store->refreshBackupInbox(record.id);
    EXPECT_EQ(events("delete:%"), 1);
    EXPECT_EQ(events("%inbox/moved/a.txt%"), 1);  // keyed by the committed state's path
}

}  // namespace
}  // namespace tessaril::test

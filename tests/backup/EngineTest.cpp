// Backup passes over a real vault and a real target folder: the first backup, an incremental pass, bridging
// after an injected failure, the retry schedule and the pass's all-or-nothing rule.

#include "tests/backup/EngineFixture.hpp"

#include "backup/EncryptedContainer.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "backup/Manifest.hpp"

namespace tessaril::test {
namespace {

TEST_F(EngineFixture, FirstBackupThenIncrementalPass) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/docs/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    const auto [before, pending] = engine->hasPendingWork();
    EXPECT_TRUE(pending);
    EXPECT_EQ(before.backedUpCount, 0);

    const auto first = runPass();
    EXPECT_EQ(first.backedUpCount, 3);
    EXPECT_EQ(first.pendingCount, 0);
    EXPECT_TRUE(first.lastSuccessAt.has_value());
    EXPECT_EQ(readFile(target / "tlenc.md"), backup::repositoryNoticeText());
    EXPECT_TRUE(std::filesystem::exists(repository() / "metadata/key-check.tlenc"));
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha");
    EXPECT_EQ(referencePlaintext("files/inbox/docs/b.txt.tlenc"), "bravo");
    auto manifest = referenceManifest();
    EXPECT_EQ(manifest["format_version"], 3);
    EXPECT_EQ(manifest["item_count"], 3);
    EXPECT_EQ(manifest["recovery_items"], 3);
    EXPECT_EQ(manifest["integrity"], "ok");
    EXPECT_EQ(manifest["container"]["itemID"], "manifest");
    EXPECT_EQ(manifest["items"][0]["item_id"], "item-a");
    EXPECT_EQ(manifest["items"][0]["plaintext_sha256"], backup::hexDigits(backup::Sha256::of(std::span(
                                                            reinterpret_cast<const std::uint8_t*>("alpha"), 5))));
    EXPECT_FALSE(engine->hasPendingWork().second);
    EXPECT_EQ(store->fetchBackupProgressCounts(record.id), (BackupTaskProgress{3, 0, 0, 0, 3}));

    changeFile("item-a", "alpha, second version");
    moveFile("item-b", "inbox/archive/b.txt");
    trashItem("item-c");
    EXPECT_TRUE(engine->hasPendingWork().second);
    const auto second = runPass();
    EXPECT_EQ(second.backedUpCount, 2);
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha, second version");
    EXPECT_EQ(referencePlaintext("files/inbox/archive/b.txt.tlenc"), "bravo");
    EXPECT_FALSE(std::filesystem::exists(repository() / "files/inbox/docs/b.txt.tlenc"));
    EXPECT_FALSE(std::filesystem::exists(repository() / "files/inbox/c.txt.tlenc"));
    EXPECT_TRUE(stagingEntries().empty());  // the bridge of item-a is gone after the commit
    manifest = referenceManifest();
    EXPECT_EQ(manifest["item_count"], 2);
    EXPECT_EQ(manifest["items"][1]["managed_path"], "inbox/archive/b.txt");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events"), 0);

    // Vault data alone (a tag) republishes the manifest and commits an empty list.
    advance(1000);
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1)");
    EXPECT_TRUE(engine->hasPendingWork().second);
    const auto third = runPass();
    EXPECT_EQ(third.backedUpCount, 2);
    EXPECT_EQ(referenceManifest()["tag_count"], 1);
    EXPECT_FALSE(engine->hasPendingWork().second);
}

// One file that cannot be read fails its own event only: the other change is committed, the failing file
// keeps its last backup, and the next due pass backs it up.
TEST_F(EngineFixture, AFailingFileFailsItsOwnEventAndTheOtherChangesAreCommitted) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();

    changeFile("item-a", "alpha 2");  // its trigger event is the oldest: claimed first
    changeFile("item-b", "bravo 2");
    std::filesystem::remove(store->filesURL() / "inbox/b.txt");  // injected failure: the source is gone
    EXPECT_THROW(runPass(), backup::BackupPassIncompleteError);
    struct Row {
        std::string item, state, error;
        std::int64_t attempts, due;
    };
    const auto rows = store->database().read([&](sqlite::Connection& c) {
        return c.fetchAll(
            "SELECT e.item_id, b.state, b.attempt_count, b.next_attempt_at - ?, coalesce(b.last_error, '')"
            " FROM backup_target_inbox b JOIN backup_events e ON e.id = b.event_id WHERE b.state = 'failed'"
            " ORDER BY e.created_at, e.id",
            [](const sqlite::Row& row) {
                return Row{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(4), row.get<std::int64_t>(2),
                           row.get<std::int64_t>(3)};
            },
            now());
    });
    ASSERT_GE(rows.size(), 1u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.item, "item-b");
        EXPECT_EQ(row.attempts, 1);
        EXPECT_EQ(row.due, 5000);
        EXPECT_EQ(row.error.rfind("inbox/b.txt: ", 0), 0u) << row.error;
    }
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'processing'"), 0);
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "error");
    EXPECT_EQ(value<std::string>("SELECT last_error FROM backup_targets"), rows.front().error);
    EXPECT_EQ(value<std::string>("SELECT group_concat(item_id, ',') FROM backup_item_state WHERE content_version = 2"), "item-a");
    // The published manifest leads to item-a's new content and to item-b's last backup; the bridge is gone.
    auto manifest = referenceManifest();
    EXPECT_EQ(manifest["items"][0]["encrypted_path"], "files/inbox/a.txt.tlenc");
    EXPECT_EQ(manifest["items"][1]["encrypted_path"], "files/inbox/b.txt.tlenc");
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha 2");
    EXPECT_EQ(referencePlaintext("files/inbox/b.txt.tlenc"), "bravo");
    EXPECT_TRUE(stagingEntries().empty());

    writeFile(store->filesURL() / "inbox/b.txt", "bravo 2");
    advance(3'600'000);
    const auto metrics = runPass();
    EXPECT_EQ(metrics.pendingCount, 0);
    EXPECT_EQ(metrics.backedUpCount, 2);
    EXPECT_EQ(referencePlaintext("files/inbox/b.txt.tlenc"), "bravo 2");
    EXPECT_EQ(referenceManifest()["items"][0]["encrypted_path"], "files/inbox/a.txt.tlenc");
    EXPECT_TRUE(stagingEntries().empty());
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "ready");
}

// Counts the files renamed into watched folders (a seal puts every container in place by renaming it).
class MovesIntoFolders {
public:
    explicit MovesIntoFolders(const std::vector<std::filesystem::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const auto& folder : folders) {
            const int watch = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
            EXPECT_GE(watch, 0) << folder;
            folders_[watch] = folder;
        }
    }
    ~MovesIntoFolders() { ::close(fd_); }
    // path -> number of times a file was moved there since the last call.
    std::map<std::filesystem::path, int> take() {
        std::map<std::filesystem::path, int> moves;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0) ++moves[folders_[event->wd] / event->name];
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return moves;
    }

private:
    int fd_;
    std::map<int, std::filesystem::path> folders_;
};

TEST_F(EngineFixture, AnIncrementalPassBridgesWithOneManifestSealAndSealsEachChangedItemOnce) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    addFile("item-d", "inbox/d.txt", "delta");
    runPass();

    changeFile("item-a", "alpha 2");
    changeFile("item-b", "bravo 2");
    changeFile("item-c", "charlie 2");
    MovesIntoFolders moves({repository() / "metadata", repository() / "files/inbox"});
    // Each change has its trigger's event, and the pass's refresh adds one more per outdated item.
    const auto metrics = runPass();
    EXPECT_EQ(metrics.pendingCount, 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events"), 0);
    const auto counted = moves.take();
    // One re-seal bridges the three replaced containers, one publication ends the pass.
    EXPECT_EQ(counted.count(repository() / backup::manifestRelativePath) ? counted.at(repository() / backup::manifestRelativePath) : 0, 2);
    for (const char* name : {"a.txt.tlenc", "b.txt.tlenc", "c.txt.tlenc"}) {
        const auto path = repository() / "files/inbox" / name;
        EXPECT_EQ(counted.count(path) ? counted.at(path) : 0, 1) << name;
    }
    EXPECT_EQ(counted.count(repository() / "files/inbox/d.txt.tlenc"), 0u);
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha 2");
    EXPECT_EQ(referencePlaintext("files/inbox/c.txt.tlenc"), "charlie 2");
    EXPECT_TRUE(stagingEntries().empty());
    const auto manifest = referenceManifest();
    for (const auto& item : manifest["items"])
        EXPECT_EQ(item["encrypted_path"].get<std::string>().rfind("files/", 0), 0u) << item;
}

TEST_F(EngineFixture, BridgingManyContainersSkipsWhatCannotBeBridgedAndReSealsOnce) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    addFile("item-d", "inbox/d.txt", "delta");
    runPass();
    const auto keyData = std::span<const std::uint8_t>(key);
    const auto manifestPath = repository() / backup::manifestRelativePath;
    struct stat before {};
    ASSERT_EQ(::stat(manifestPath.c_str(), &before), 0);

    // Nothing to bridge: the manifest is not sealed again.
    EXPECT_TRUE(backup::bridgeCommittedContainers({"files/inbox/new.txt.tlenc"}, repository(), store->metadataURL(), keyData).empty());
    struct stat unchanged {};
    ASSERT_EQ(::stat(manifestPath.c_str(), &unchanged), 0);
    EXPECT_EQ(unchanged.st_ino, before.st_ino);

    // b's container is damaged, c's is gone; a and d are bridged, a named twice gets one bridge.
    {
        const auto damaged = repository() / "files/inbox/b.txt.tlenc";
        std::string bytes = readFile(damaged);
        bytes[bytes.size() / 2] ^= 0x20;
        writeFile(damaged, bytes);
    }
    std::filesystem::remove(repository() / "files/inbox/c.txt.tlenc");
    MovesIntoFolders moves({repository() / "metadata"});
    const auto bridges = backup::bridgeCommittedContainers(
        {"files/inbox/a.txt.tlenc", "files/inbox/b.txt.tlenc", "files/inbox/c.txt.tlenc", "files/inbox/d.txt.tlenc",
         "files/inbox/a.txt.tlenc", "files/inbox/none.txt.tlenc"},
        repository(), store->metadataURL(), keyData);
    EXPECT_EQ(moves.take()[manifestPath], 1);
    ASSERT_EQ(bridges.size(), 2u);
    ASSERT_TRUE(bridges.count("files/inbox/a.txt.tlenc"));
    ASSERT_TRUE(bridges.count("files/inbox/d.txt.tlenc"));
    auto staging = stagingEntries();
    std::sort(staging.begin(), staging.end());
    std::vector<std::string> expected;
    for (const auto& [path, bridge] : bridges) expected.push_back(std::filesystem::path(bridge).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(staging, expected);  // the copy of b that failed verification is gone
    std::map<std::string, std::string> pointed;
    const auto manifest = referenceManifest();
    for (const auto& item : manifest["items"]) pointed[item["item_id"]] = item["encrypted_path"];
    EXPECT_EQ(pointed["item-a"], bridges.at("files/inbox/a.txt.tlenc"));
    EXPECT_EQ(pointed["item-b"], "files/inbox/b.txt.tlenc");
    EXPECT_EQ(pointed["item-c"], "files/inbox/c.txt.tlenc");
    EXPECT_EQ(pointed["item-d"], bridges.at("files/inbox/d.txt.tlenc"));
    EXPECT_EQ(referencePlaintext(pointed["item-a"]), "alpha");
    EXPECT_EQ(referencePlaintext(pointed["item-d"]), "delta");
}

TEST_F(EngineFixture, RetryScheduleDoublesFromFiveSecondsToOneHour) {
    addFile("item-a", "inbox/a.txt", "alpha");
    store->refreshBackupInbox(record.id);
    const auto expectClaimAndFail = [&](std::int64_t expectedDelay) {
        const auto work = store->claimNextBackupEvent(record.id);
        ASSERT_TRUE(work.has_value());
        EXPECT_EQ(work->itemID, "item-a");
        store->failBackupEvent(record.id, work->eventID, "disk full");
        EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at - ? FROM backup_target_inbox WHERE event_id = ?", now(),
                                      work->eventID),
                  expectedDelay);
        // Not due a millisecond before, due at the time.
        advance(expectedDelay - 1);
        EXPECT_FALSE(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE event_id = ? AND next_attempt_at <= ?",
                                         work->eventID, now()) > 0);
        advance(1);
    };
    // Keep a single event: drop the trigger's duplicate so the schedule of one row is seen.
    execute("DELETE FROM backup_target_inbox WHERE event_id IN (SELECT id FROM backup_events WHERE dedupe_key LIKE 'item:%')");
    expectClaimAndFail(5'000);
    expectClaimAndFail(10'000);
    expectClaimAndFail(20'000);
    execute("UPDATE backup_target_inbox SET attempt_count = 10");
    expectClaimAndFail(3'600'000);  // the eleventh attempt is capped at one hour
    EXPECT_EQ(value<std::string>("SELECT last_error FROM backup_targets"), "disk full");
}

TEST_F(EngineFixture, AMissingManifestIsRepublishedByAPassButIsNoPendingWork) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    EXPECT_FALSE(engine->hasPendingWork().second);
    std::filesystem::remove(repository() / backup::manifestRelativePath);
    EXPECT_FALSE(engine->hasPendingWork().second);
    runPass();
    ASSERT_TRUE(std::filesystem::exists(repository() / backup::manifestRelativePath));
    EXPECT_EQ(referenceManifest()["item_count"], 1);
    EXPECT_FALSE(engine->hasPendingWork().second);
}

TEST_F(EngineFixture, WorkFoldersArePrivateAndSweptAtStart) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    const auto root = backup::backupWorkRoot(store->metadataURL());
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "manifest-work").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(folderEntries(root / "manifest-work").empty());
    // What an earlier process left behind goes when an engine is made; this process's own work stays.
    const auto left = backup::makePrivateWorkFolder(store->metadataURL(), "dw-restore-check-");
    writeFile(left / "manifest.sqlite", "decrypted");
    writeFile(root / "manifest-work/manifest-X.sqlite", "decrypted");
    const auto ours = backup::makePrivateWorkFolder(store->metadataURL(), "dw-recovery-");
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "manifest-work/manifest-X.sqlite").c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    backup::BackupEngine another(*store, record.id, target, key, "key-1");
    EXPECT_EQ(folderEntries(root), (std::vector<std::string>{ours.filename().string(), "manifest-work"}));
    EXPECT_TRUE(folderEntries(root / "manifest-work").empty());
}

TEST_F(EngineFixture, WrongKeyForAnExistingRepositoryIsRefusedBeforeAnyClaim) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    changeFile("item-a", "alpha 2");
    backup::BackupEngine other(*store, record.id, target, fixedKey(9), "key-1");
    store->beginBackupRun(record.id);
    try {
        other.run(false);
        ADD_FAILURE() << "wrong key accepted";
    } catch (const backup::BackupRepositoryError& error) {
        EXPECT_EQ(error.errorCase(), backup::BackupRepositoryError::Case::keyValidationFailed);
    }
    store->endBackupRun(record.id);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'pending'"), 1);
}

}  // namespace
}  // namespace tessaril::test

// Backup passes over a real vault and a real target folder: the first backup, an incremental pass, bridging
// after an injected failure, the retry schedule and the pass's all-or-nothing rule.

#include "tests/backup/EngineFixture.hpp"

#include "backup/EncryptedContainer.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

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

// Watches folders for files renamed into them (a seal puts every container in place by renaming it) or,
// with another mask, created in them.
class MovesIntoFolders {
public:
    explicit MovesIntoFolders(const std::vector<std::filesystem::path>& folders, std::uint32_t mask = IN_MOVED_TO)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const auto& folder : folders) {
            const int watch = ::inotify_add_watch(fd_, folder.c_str(), mask);
            EXPECT_GE(watch, 0) << folder;
            folders_[watch] = folder;
        }
    }
    ~MovesIntoFolders() { ::close(fd_); }
    // path -> number of times a file was moved there since the last call.
    std::map<std::filesystem::path, int> take() {
        std::map<std::filesystem::path, int> moves;
        for (const auto& path : takeSequence()) ++moves[path];
        return moves;
    }
    // The paths in the order the events came, since the last call.
    std::vector<std::filesystem::path> takeSequence() {
        std::vector<std::filesystem::path> paths;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0) paths.push_back(folders_[event->wd] / event->name);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return paths;
    }

private:
    int fd_;
    std::map<int, std::filesystem::path> folders_;
};

// Each replaced container is bridged (one re-seal of the published manifest) just before its own seal, one
// event at a time in claim order; a second event for the same state is sealed and committed too. The pass
// ends with one publication, and the final pruning reads the staging references back from the manifest it
// published.
TEST_F(EngineFixture, AnIncrementalPassBridgesEachReplacedContainerJustBeforeItsSeal) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    addFile("item-d", "inbox/d.txt", "delta");
    runPass();

    changeFile("item-a", "alpha 2");
    changeFile("item-b", "bravo 2");
    changeFile("item-c", "charlie 2");
    // Creations are watched too: each seal's temporary file stands between two moves to one name, which the
    // kernel would otherwise merge into one event.
    MovesIntoFolders moves({repository() / "metadata", repository() / "files/inbox"}, IN_CREATE | IN_MOVED_TO);
    MovesIntoFolders workFiles({backup::manifestWorkFolder(store->metadataURL())}, IN_CREATE | IN_MOVED_TO);
    // Each change has its trigger's event, and the pass's refresh adds one more per outdated item.
    const auto metrics = runPass();
    EXPECT_EQ(metrics.pendingCount, 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_events"), 0);
    std::vector<std::string> order;
    for (const auto& path : moves.takeSequence())
        if (path.extension() == ".tlenc") order.push_back(path.filename().string());
    // The first seal of each changed item comes right after a re-seal of the manifest (its bridge); the
    // second event of the item finds the manifest already pointing at the bridge and is sealed without one.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(std::count(order.begin(), order.end(), "manifest.sqlite.tlenc"), 3 + 1);
    EXPECT_EQ(order.back(), "manifest.sqlite.tlenc");  // the publication ends the pass
    for (const std::string name : {"a.txt.tlenc", "b.txt.tlenc", "c.txt.tlenc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::count(order.begin(), order.end(), name), 2);
        const auto first = std::find(order.begin(), order.end(), name);
        ASSERT_NE(first, order.begin());
        EXPECT_EQ(*std::prev(first), "manifest.sqlite.tlenc");
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), "d.txt.tlenc"), 0);
    // The work databases in the order they were made: a decrypted copy for each of the six upserts (three
    // of them bridged), the publication, the pruning's scan.
    std::vector<std::string> databases;
    for (const auto& path : workFiles.takeSequence()) {
        const std::string name = path.filename().string();
        // prefix + "-" + an upper-case UUID + ".sqlite"
        if (path.extension() == ".sqlite") databases.push_back(name.substr(0, name.size() - 7 - 36 - 1));
    }
    EXPECT_EQ(databases, (std::vector<std::string>{"bridge", "bridge", "bridge", "bridge", "bridge", "bridge", "manifest",
                                                   "staging-scan"}));
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha 2");
    EXPECT_EQ(referencePlaintext("files/inbox/c.txt.tlenc"), "charlie 2");
    EXPECT_TRUE(stagingEntries().empty());
    const auto manifest = referenceManifest();
    for (const auto& item : manifest["items"])
        EXPECT_EQ(item["encrypted_path"].get<std::string>().rfind("files/", 0), 0u) << item;
}

// One bridge per call: only a container that the published manifest references at that path, that exists and
// that verifies against its row is bridged, and only then is the manifest sealed again.
TEST_F(EngineFixture, ABridgeIsMadeOnlyForAReferencedIntactContainer) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    addFile("item-d", "inbox/d.txt", "delta");
    runPass();
    const auto keyData = std::span<const std::uint8_t>(key);
    const auto manifestPath = repository() / backup::manifestRelativePath;
    {
        const auto damaged = repository() / "files/inbox/b.txt.tlenc";
        std::string bytes = readFile(damaged);
        bytes[bytes.size() / 2] ^= 0x20;
        writeFile(damaged, bytes);
    }
    std::filesystem::remove(repository() / "files/inbox/c.txt.tlenc");
    struct Case {
        const char* what;
        std::string path;
        bool bridged;
    };
    const std::vector<Case> cases = {
        {"a path no row names", "files/inbox/new.txt.tlenc", false},
        {"a damaged container", "files/inbox/b.txt.tlenc", false},
        {"a container deleted by hand", "files/inbox/c.txt.tlenc", false},
        {"an intact referenced container", "files/inbox/a.txt.tlenc", true},
        {"the same path again, now that the manifest points at its bridge", "files/inbox/a.txt.tlenc", false},
        {"another intact container", "files/inbox/d.txt.tlenc", true},
    };
    std::vector<std::string> bridges;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MovesIntoFolders moves({repository() / "metadata"});
        const auto bridge = backup::bridgeCommittedContainer(c.path, repository(), store->metadataURL(), keyData);
        EXPECT_EQ(bridge.has_value(), c.bridged);
        const auto sealed = moves.take();
        EXPECT_EQ(sealed.count(manifestPath) ? sealed.at(manifestPath) : 0, c.bridged ? 1 : 0);
        if (bridge) bridges.push_back(std::filesystem::path(*bridge).filename().string());
        // A copy that failed verification is gone: the staging folder holds the bridges made, nothing else.
        auto staging = stagingEntries();
        std::sort(staging.begin(), staging.end());
        auto expected = bridges;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(staging, expected);
    }
    std::map<std::string, std::string> pointed;
    const auto manifest = referenceManifest();
    for (const auto& item : manifest["items"]) pointed[item["item_id"]] = item["encrypted_path"];
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(pointed["item-a"], "metadata/staging/" + bridges[0]);
    EXPECT_EQ(pointed["item-b"], "files/inbox/b.txt.tlenc");
    EXPECT_EQ(pointed["item-c"], "files/inbox/c.txt.tlenc");
    EXPECT_EQ(pointed["item-d"], "metadata/staging/" + bridges[1]);
    EXPECT_EQ(referencePlaintext(pointed["item-a"]), "alpha");
    EXPECT_EQ(referencePlaintext(pointed["item-d"]), "delta");
}

// A run stopped after a bridge's re-seal: the next engine's preparation keeps the bridge the published manifest
// points at and deletes the other UUID-named containers of the staging folder, and nothing else.
TEST_F(EngineFixture, TheNextPreparationKeepsTheReferencedBridgeAndOnlyDeletesOrphanedContainers) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    const auto keyData = std::span<const std::uint8_t>(key);
    const auto bridge = backup::bridgeCommittedContainer("files/inbox/a.txt.tlenc", repository(), store->metadataURL(), keyData);
    ASSERT_TRUE(bridge);
    const auto staging = repository() / "metadata/staging";
    const std::string bridgeName = std::filesystem::path(*bridge).filename().string();
    const std::string orphan = "0b5c1f7e-4a1d-4c5e-9b7a-2f0e8d6c4a11.tlenc";
    const std::string upperOrphan = "7D2E9A40-1B3C-4D5E-8F60-718293A4B5C6.tlenc";
    const std::string linkName = "3f1e2d4c-5b6a-4789-8a9b-0c1d2e3f4a5b.tlenc";
    const std::string folderName = "9a8b7c6d-5e4f-4321-8fed-cba987654321.tlenc";
    writeFile(staging / orphan, "left by a stopped run");
    writeFile(staging / upperOrphan, "left by a stopped run");
    writeFile(staging / "notes.txt", "the user's notes");
    writeFile(staging / "ABC.tlenc", "not a UUID");
    writeFile(staging / ".hidden.tlenc", "hidden, not a UUID");
    writeFile(sandbox.path() / "elsewhere.tlenc", "outside the repository");
    std::filesystem::create_symlink(sandbox.path() / "elsewhere.tlenc", staging / linkName);
    std::filesystem::create_directories(staging / folderName);

    engine = std::make_unique<backup::BackupEngine>(*store, record.id, target, key, "key-1");
    engine->prepare(false);

    struct Entry {
        std::string name;
        bool kept;
    };
    const std::vector<Entry> entries = {
        {bridgeName, true},          // the published manifest still points at it
        {orphan, false},             // UUID-named and unreferenced
        {upperOrphan, false},        // an upper-case UUID is a UUID too
        {"notes.txt", true},         // not a container
        {"ABC.tlenc", true},         // not named by a UUID
        {".hidden.tlenc", true},     // not named by a UUID
        {linkName, true},            // a symbolic link is never followed or removed
        {folderName, true},          // not a regular file
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(staging / entry.name)), entry.kept);
    }
    EXPECT_EQ(readFile(sandbox.path() / "elsewhere.tlenc"), "outside the repository");
    EXPECT_EQ(referencePlaintext(*bridge), "alpha");
}

// A staging folder that is a symbolic link is refused before anything in it is looked at.
TEST_F(EngineFixture, PruningThroughALinkedStagingFolderFailsAndDeletesNothing) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    const auto staging = repository() / "metadata/staging";
    std::filesystem::remove_all(staging);
    const auto elsewhere = sandbox.path() / "elsewhere";
    const std::string orphan = "0b5c1f7e-4a1d-4c5e-9b7a-2f0e8d6c4a11.tlenc";
    writeFile(elsewhere / orphan, "not the repository's");
    std::filesystem::create_symlink(elsewhere, staging);
    try {
        backup::pruneStagingContainers(repository(), store->metadataURL(), std::span<const std::uint8_t>(key));
        ADD_FAILURE() << "pruning went through a linked staging folder";
    } catch (const backup::BackupRepositoryError& error) {
        EXPECT_EQ(error.errorCase(), backup::BackupRepositoryError::Case::linkedInternalPath);
    }
    EXPECT_EQ(readFile(elsewhere / orphan), "not the repository's");
}

// A publication that fails after its work file was made leaves no work file behind and keeps the published
// manifest as it was.
TEST_F(EngineFixture, AFailedPublicationLeavesNoWorkFileAndTheOldManifest) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    const auto identity = engine->prepare(false);
    const auto published = readFile(manifestFile());
    const auto work = backup::manifestWorkFolder(store->metadataURL());
    const auto manifestWorkFiles = [&] {
        std::vector<std::string> found;
        for (const auto& name : folderEntries(work))
            if (name.rfind("manifest-", 0) == 0) found.push_back(name);
        return found;
    };
    struct Case {
        const char* what;
        std::size_t entryCount;
        bool linkMetadata;
    };
    const std::vector<Case> cases = {
        {"a linked metadata folder", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = store->fetchBackupItemStates(record.id, {});
        ASSERT_EQ(entries.size(), 2u);
        entries.resize(c.entryCount);
        const auto metadata = repository() / "metadata";
        const auto moved = sandbox.path() / "metadata-real";
        if (c.linkMetadata) {
            std::filesystem::rename(metadata, moved);
            std::filesystem::create_symlink(moved, metadata);
        }
        EXPECT_ANY_THROW(backup::publishManifest(entries, repository(), store->metadataURL(), std::span<const std::uint8_t>(key),
                                                 identity));
        if (c.linkMetadata) {
            std::filesystem::remove(metadata);
            std::filesystem::rename(moved, metadata);
        }
        EXPECT_EQ(manifestWorkFiles(), std::vector<std::string>{});
        EXPECT_TRUE(readFile(manifestFile()) == published);
    }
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

// Restore: a repository written by a real backup pass is checked as a restore source, planned against a
// second vault, extracted and applied; rows, identity markers, tags and links arrive, and the source
// reader refuses a wrong key and damage.

#include "tests/backup/EngineFixture.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

#include "backup/EncryptedContainer.hpp"
#include "backup/RestoreSource.hpp"
#include "platform/Uuid.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "vault/backup/BackupRecords.hpp"
#include "vault/files/ManagedPaths.hpp"

// A volume without extended attributes, for the files below one folder: this binary's setxattr answers
// ENOTSUP there as such a file system does, and passes every other call to the system.
namespace {
std::string restoreVolumeWithoutAttributes;
}

extern "C" int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
    if (!restoreVolumeWithoutAttributes.empty() &&
        std::strncmp(path, restoreVolumeWithoutAttributes.c_str(), restoreVolumeWithoutAttributes.size()) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_setxattr, path, name, value, size, flags));
}

namespace tessaril::test {
namespace {

using backup::BackupRecoverySourceReader;

BackupRecoverySourceReader::SourceError::Case sourceError(const std::function<void()>& body) {
    try {
        body();
    } catch (const BackupRecoverySourceReader::SourceError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no source error";
    return BackupRecoverySourceReader::SourceError::Case::differentVault;
}

class RestoreFixture : public EngineFixture {
protected:
    void backUpThreeItems() {
        addFile("item-a", "inbox/a.txt", "alpha");
        addFile("item-b", "inbox/docs/b.txt", "bravo");
        addFile("item-c", "inbox/docs/c.txt", "charlie");
        execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1);"
                "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('item-a', 'tag-1', 2);"
                "INSERT INTO links (id, source_item_id, target_item_id, link_kind, created_at) VALUES"
                " ('link-1', 'item-a', 'item-b', 'manual', 3);");
        runPass();
    }
};

TEST_F(RestoreFixture, PlanExtractAndApplyIntoAnotherVault) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(source.itemCount, 3);
    EXPECT_EQ(source.tagCount, 1);
    EXPECT_EQ(source.linkCount, 1);
    EXPECT_EQ(source.totalPlaintextBytes, 5 + 5 + 7);
    ASSERT_EQ(source.files.size(), 3u);
    EXPECT_EQ(source.itemSignatures.size(), 3u);
    // No decrypted copy stays behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(backup::backupWorkRoot(store->metadataURL())))
        EXPECT_NE(entry.path().filename(), "manifest.sqlite");

    // Over the same vault everything is unchanged; a deleted file is missing.
    auto same = store->planRecoveryImport(source.files, source.itemSignatures);
    EXPECT_EQ(same.unchangedFiles.size(), 3u);
    std::filesystem::remove(store->filesURL() / "inbox/a.txt");
    same = store->planRecoveryImport(source.files, source.itemSignatures);
    ASSERT_EQ(same.missingFiles.size(), 1u);
    EXPECT_EQ(same.missingFiles[0].itemID, "item-a");

    // Into a second vault that holds a tag of the same name and an unindexed file at one path.
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    other.database().write([](sqlite::Connection& c) {
        c.execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('local-tag', 'work', 'work', 5)");
    });
    writeFile(other.filesURL() / "inbox/docs/c.txt", "someone else's");
    auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
    EXPECT_EQ(plan.newFiles.size(), 2u);
    ASSERT_EQ(plan.conflicts.size(), 1u);
    EXPECT_EQ(plan.conflicts[0].kind, BackupRestorePreflight::ConflictKind::unindexedPath);
    EXPECT_EQ(plan.conflicts[0].local.sizeBytes, 14);
    std::filesystem::remove(other.filesURL() / "inbox/docs/c.txt");
    plan = other.planRecoveryImport(source.files, source.itemSignatures);
    ASSERT_EQ(plan.newFiles.size(), 3u);

    const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    EXPECT_EQ(readFile(extracted.files.at("item-b")), "bravo");
    std::set<std::string> reviewed = {"item-a", "item-b", "item-c"};
    // A map with one file too few is refused before anything is written.
    auto fewer = extracted.files;
    fewer.erase("item-c");
    EXPECT_THROW(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, fewer),
                 VaultStore::RecoveryImportError);
    EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));

    EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files), 3);
    EXPECT_EQ(readFile(other.filesURL() / "inbox/docs/c.txt"), "charlie");
    EXPECT_EQ(readItemIdentityMarker(other.filesURL() / "inbox/a.txt").value_or(""), "item-a");
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    EXPECT_EQ(read("SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)"), "item-a,item-b,item-c");
    EXPECT_EQ(read("SELECT tag_id FROM item_tags WHERE item_id = 'item-a'"), "local-tag");  // merged by normalized name
    EXPECT_EQ(read("SELECT count(*) FROM tags"), "1");
    EXPECT_EQ(read("SELECT target_item_id FROM links WHERE source_item_id = 'item-a'"), "item-b");
    EXPECT_EQ(read("SELECT group_concat(state) FROM file_operations WHERE operation_kind = 'import'"),
              "committed,committed,committed");
    EXPECT_EQ(read("SELECT identity_marker_state FROM items WHERE id = 'item-b'"), "verified");
    EXPECT_EQ(read("SELECT count(*) FROM managed_directories WHERE managed_path = 'inbox/docs' AND is_present = 1"), "1");
    std::filesystem::remove_all(work);

    // Applying the same source again: nothing new, nothing missing; the merge adds no duplicate.
    const auto again = other.planRecoveryImport(source.files, source.itemSignatures);
    EXPECT_TRUE(again.newFiles.empty());
}

// Where the plan puts one entry: "new", "missing", "unchanged" or the kind of its conflict.
std::string placeOf(const BackupRestorePreflight::Plan& plan, const std::string& itemID) {
    const auto holds = [&](const std::vector<BackupManifestEntry>& list) {
        return std::any_of(list.begin(), list.end(), [&](const BackupManifestEntry& entry) { return entry.itemID == itemID; });
    };
    if (holds(plan.newFiles)) return "new";
    if (holds(plan.missingFiles)) return "missing";
    if (holds(plan.unchangedFiles)) return "unchanged";
    for (const auto& conflict : plan.conflicts) {
        if (conflict.source.itemID != itemID) continue;
        switch (conflict.kind) {
        case BackupRestorePreflight::ConflictKind::sameItemID: return "sameItemID";
        case BackupRestorePreflight::ConflictKind::occupiedPath: return "occupiedPath:" + conflict.local.id;
        case BackupRestorePreflight::ConflictKind::unindexedPath: return "unindexedPath";
        }
    }
    return "absent";
}

// The plan over the backed-up vault itself: an entry stays unchanged only while its row (but for views and
// the last opening), its path and its file's content are the backed-up ones; a file gone from disk is
// missing; an empty signature map or a trashed item keeps every same-id entry a conflict.
TEST_F(RestoreFixture, ThePlanComparesRowsPathsAndFileContent) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    const auto places = [&](const std::map<std::string, std::string>& signatures) {
        const auto plan = store->planRecoveryImport(source.files, signatures);
        return placeOf(plan, "item-a") + " " + placeOf(plan, "item-b") + " " + placeOf(plan, "item-c");
    };
    const auto& signatures = source.itemSignatures;
    EXPECT_EQ(places(signatures), "unchanged unchanged unchanged");
    execute("UPDATE items SET views = 7, last_opened_at = 99 WHERE id = 'item-a'");
    EXPECT_EQ(places(signatures), "unchanged unchanged unchanged");
    const auto meaning = value<std::string>("SELECT meaning FROM items WHERE id = 'item-a'");
    execute("UPDATE items SET meaning = 'edited since' WHERE id = 'item-a'");
    EXPECT_EQ(places(signatures), "sameItemID unchanged unchanged");
    write([&](sqlite::Connection& c) { c.execute("UPDATE items SET meaning = ? WHERE id = 'item-a'", meaning); });
    writeFile(store->filesURL() / "inbox/a.txt", "alphx");  // same size, other content
    EXPECT_EQ(places(signatures), "sameItemID unchanged unchanged");
    writeFile(store->filesURL() / "inbox/a.txt", "alpha");
    EXPECT_EQ(places(signatures), "unchanged unchanged unchanged");
    std::filesystem::remove_all(store->filesURL() / "inbox/docs");  // the files and their folder
    EXPECT_EQ(places(signatures), "unchanged missing missing");
    EXPECT_EQ(places({}), "sameItemID sameItemID sameItemID");
    trashItem("item-a");
    const auto plan = store->planRecoveryImport(source.files, signatures);
    ASSERT_EQ(placeOf(plan, "item-a"), "sameItemID");
    EXPECT_TRUE(plan.conflicts.front().local.isTrashed);

    // Another vault: a live item at the same place under another letter case occupies the path; a link on
    // the way to a new file ends the plan; a folder at a new file's exact path is an unindexed conflict.
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    writeFile(other.filesURL() / "inbox/A.TXT", "other");
    other.database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                  " size_bytes, imported_at, updated_at, file_modified_at) VALUES ('item-z', 'A.TXT', 'txt', 'inbox/A.TXT',"
                  " 'inbox/a.txt', 'app_import', 1, 5, 1, 1, 1)");
    });
    auto otherPlan = other.planRecoveryImport(source.files, signatures);
    EXPECT_EQ(placeOf(otherPlan, "item-a") + " " + placeOf(otherPlan, "item-b"), "occupiedPath:item-z new");
    std::filesystem::create_directories(sandbox.path() / "elsewhere");
    std::filesystem::create_directory_symlink(sandbox.path() / "elsewhere", other.filesURL() / "inbox/docs");
    try {
        other.planRecoveryImport(source.files, signatures);
        ADD_FAILURE() << "a linked folder on the way was accepted";
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::invalidManagedPath);
    }
    std::filesystem::remove(other.filesURL() / "inbox/docs");
    std::filesystem::create_directories(other.filesURL() / "inbox/docs/c.txt");
    otherPlan = other.planRecoveryImport(source.files, signatures);
    ASSERT_EQ(placeOf(otherPlan, "item-c"), "unindexedPath");
    struct stat info {};
    ASSERT_EQ(::lstat((other.filesURL() / "inbox/docs/c.txt").c_str(), &info), 0);
    EXPECT_EQ(otherPlan.conflicts.back().local.sizeBytes, info.st_size);
    EXPECT_EQ(otherPlan.conflicts.back().local.name, "c.txt");
    EXPECT_TRUE(otherPlan.conflicts.back().local.id.empty());
}

// A same-id entry is looked at on disk only when its path is the vault item's exact path and the backed-up
// file's size is the item's size: on Linux a name in decomposed form or in other letters is another file, and
// a file of another size is not the one the row describes, so such an entry stays a conflict, whether its file
// is there or gone.
TEST_F(RestoreFixture, OnlyTheExactManagedPathAndSizeAreExaminedOnDisk) {
    addFile("item-e", "inbox/caf\u00e9.txt", "echo");
    runPass();
    const auto source = backup::checkRestoreSource(target, key);
    ASSERT_EQ(source.files.size(), 1u);
    struct Case {
        std::string sourcePath;
        std::int64_t sizeChange;
        std::string placeWithFile;
        std::string placeWithoutFile;
    };
    const std::vector<Case> cases = {
        {"inbox/caf\u00e9.txt", 0, "unchanged", "missing"},
        {"inbox/cafe\u0301.txt", 0, "sameItemID", "sameItemID"},
        {"inbox/CAF\u00c9.txt", 0, "sameItemID", "sameItemID"},
        {"inbox/caf\u00e9.TXT", 0, "sameItemID", "sameItemID"},
        {"inbox/caf\u00e9.txt", 1, "sameItemID", "sameItemID"},
        {"inbox/caf\u00e9.txt", -1, "sameItemID", "sameItemID"},
    };
    const auto placeFor = [&](const Case& c) {
        auto files = source.files;
        files[0].managedPath = c.sourcePath;
        files[0].plaintextSize += c.sizeChange;
        return placeOf(store->planRecoveryImport(files, source.itemSignatures), "item-e");
    };
    for (const auto& c : cases) EXPECT_EQ(placeFor(c), c.placeWithFile) << c.sourcePath << " " << c.sizeChange;
    std::filesystem::remove(store->filesURL() / "inbox/caf\u00e9.txt");
    for (const auto& c : cases) EXPECT_EQ(placeFor(c), c.placeWithoutFile) << c.sourcePath << " " << c.sizeChange;
}

// An apply that fails while it copies, or in the merge, takes back every file it wrote and the folder it
// made, and leaves its journal rows rolled back and no item row; a later apply then succeeds.
TEST_F(RestoreFixture, AFailedApplyRollsItsFilesFoldersAndJournalBack) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const std::set<std::string> reviewed = {"item-a", "item-b", "item-c"};
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    const auto extract = [&] {
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        return backup::extractRestoreFiles(target, source, key, other.planRecoveryImport(source.files, source.itemSignatures).newFiles,
                                           work);
    };
    const auto nothingImported = [&](const std::string& states) {
        EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));
        EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/docs"));  // made by the apply, taken back
        EXPECT_EQ(read("SELECT count(*) FROM items"), "0");
        EXPECT_EQ(read("SELECT group_concat(state) FROM (SELECT state FROM file_operations WHERE operation_kind = 'import')"),
                  states);
    };

    // The second of three copies fails (its decrypted file is gone).
    auto extracted = extract();
    std::filesystem::remove(extracted.files.at("item-b"));
    EXPECT_THROW(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files),
                 std::filesystem::filesystem_error);
    nothingImported("rolled_back,rolled_back,rolled_back");

    // The merge fails: a tag assignment of the backup names a tag it does not hold.
    extracted = extract();
    {
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        manifest.execute("INSERT INTO recovery_item_tags (item_id, tag_id, created_at) VALUES ('item-b', 'no-such-tag', 1)");
    }
    try {
        other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files);
        ADD_FAILURE() << "the merge accepted an unknown tag";
    } catch (const VaultStore::RecoveryImportError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::RecoveryImportError::Case::incompatibleRelationship);
        EXPECT_EQ(error.text(), "item-b");
    }
    nothingImported("rolled_back,rolled_back,rolled_back,rolled_back,rolled_back,rolled_back");
    EXPECT_EQ(read("SELECT count(*) FROM pragma_database_list WHERE name = 'recovery'"), "0");

    // The merge fails on a row the vault's constraints refuse: a restored tag without its creation time is
    // copied as it is and the whole merge rolls back.
    extracted = extract();
    {
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        manifest.execute("UPDATE recovery_tags SET created_at = NULL");
    }
    EXPECT_THROW(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files),
                 sqlite::DatabaseError);
    nothingImported("rolled_back,rolled_back,rolled_back,rolled_back,rolled_back,rolled_back,rolled_back,rolled_back,rolled_back");
    EXPECT_EQ(read("SELECT count(*) FROM tags"), "0");

    extracted = extract();
    EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files), 3);
    EXPECT_EQ(read("SELECT count(*) FROM file_operations WHERE state = 'committed'"), "3");
    EXPECT_EQ(readFile(other.filesURL() / "inbox/docs/b.txt"), "bravo");
    EXPECT_EQ(read("SELECT created_at FROM item_tags WHERE item_id = 'item-a'"), "2");
}

// Files restored onto a volume without extended attributes come back with their marker "unsupported" and the
// import goes on; a folder that was there before a failed apply stays when the apply takes its files back.
TEST_F(RestoreFixture, AnUnsupportedMarkerDoesNotStopTheImportAndAFolderThatWasThereStays) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    const std::set<std::string> reviewed = {"item-a", "item-b", "item-c"};
    struct Row {
        const char* what;
        bool failingCopy;
        std::string markers;  // of item-a, item-b and item-c, or the folder's presence after the failure
    };
    const std::vector<Row> rows{
        {"docs without attributes", false, "verified,unsupported,unsupported"},
        {"a failing copy over a present folder", true, "folder kept"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VaultStore other(sandbox.path() / ("markers-" + std::to_string(n++)), FileManager::defaultManager(), clock);
        const auto read = [&](const std::string& sql) {
            return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
        };
        std::filesystem::create_directories(other.filesURL() / "inbox/docs");
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        const auto extracted = backup::extractRestoreFiles(
            target, source, key, other.planRecoveryImport(source.files, source.itemSignatures).newFiles, work);
        if (row.failingCopy) {
            std::filesystem::remove(extracted.files.at("item-c"));
            EXPECT_THROW(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest,
                                                   extracted.files),
                         std::filesystem::filesystem_error);
            EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/docs/b.txt"));
            EXPECT_EQ(std::filesystem::is_directory(other.filesURL() / "inbox/docs") ? "folder kept" : "folder gone", row.markers);
            EXPECT_EQ(read("SELECT count(*) FROM items"), "0");
        } else {
            restoreVolumeWithoutAttributes = (other.filesURL() / "inbox/docs").string() + "/";
            std::int64_t imported = 0;
            try {
                imported = other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest,
                                                     extracted.files);
            } catch (...) {
                restoreVolumeWithoutAttributes.clear();
                throw;
            }
            restoreVolumeWithoutAttributes.clear();
            EXPECT_EQ(imported, 3);
            EXPECT_EQ(read("SELECT group_concat(identity_marker_state) FROM (SELECT identity_marker_state FROM items ORDER BY id)"),
                      row.markers);
            EXPECT_EQ(readFile(other.filesURL() / "inbox/docs/c.txt"), "charlie");
            EXPECT_EQ(read("SELECT group_concat(state) FROM file_operations"), "committed,committed,committed");
        }
        std::filesystem::remove_all(work);
    }
}

// The merge over a vault that already holds the backup's items: an apply with nothing new and nothing missing
// returns 0 and still brings tags back; a link between the same items of the same kind is not repeated under
// the backup's id; importance replaces the local scores while node positions and the camera keep theirs; a
// restored folder matched by its path key to a present local folder takes its children along; and a backup
// without the optional tables leaves the vault's graph data, exclusions and importance as they were.
TEST_F(RestoreFixture, TheMergeOverPresentItemsKeepsOrReplacesLocalRowsByTable) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    const auto extract = [&](const std::vector<BackupManifestEntry>& files, const std::string& sql) {
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        auto extracted = backup::extractRestoreFiles(target, source, key, files, work);
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        manifest.executeScript(sql);
        return extracted;
    };

    // A local folder row at the backed-up folder's path under another id.
    std::filesystem::create_directories(other.filesURL() / "inbox/docs");
    other.database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at, is_present)"
                  " VALUES ('local-docs', NULL, 'inbox/docs', 'inbox/docs', 1, 1, 1)");
    });
    auto first = extract(other.planRecoveryImport(source.files, source.itemSignatures).newFiles,
                         "INSERT INTO recovery_directories (id, parent_id, managed_path, path_key, created_at, updated_at)"
                         " SELECT 'deep-id', id, 'inbox/docs/deep', 'inbox/docs/deep', 7, 8 FROM recovery_directories"
                         " WHERE managed_path = 'inbox/docs';");
    ASSERT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"}, first.manifest,
                                        first.files),
              3);
    EXPECT_EQ(read("SELECT group_concat(id) FROM managed_directories WHERE managed_path = 'inbox/docs'"), "local-docs");
    EXPECT_EQ(read("SELECT parent_id FROM managed_directories WHERE id = 'deep-id'"), "local-docs");

    const std::string backupRows =
        "INSERT OR REPLACE INTO recovery_graph_node_positions (item_id, x, y) VALUES ('item-a', 1, 1);"
        "INSERT OR REPLACE INTO recovery_graph_camera_state (id, x, y, scale) VALUES (1, 1, 1, 1);"
        "INSERT OR REPLACE INTO recovery_item_importance (item_id, raw_score, algorithm_version, computed_revision,"
        " computed_at) VALUES ('item-a', 0.5, 1, 1, 1);"
        "INSERT INTO recovery_semantic_link_exclusions (source_item_id, target_item_id, created_at)"
        " VALUES ('item-a', 'item-c', 1);"
        "INSERT INTO recovery_tags (id, name, normalized_name, created_at) VALUES ('tag-2', 'Later', 'later', 4);"
        "INSERT INTO recovery_item_tags (item_id, tag_id, created_at) VALUES ('item-b', 'tag-2', 5);";
    const std::string withoutOptionalTables =
        "DROP TABLE recovery_semantic_link_exclusions; DROP TABLE recovery_graph_item_placements;"
        " DROP TABLE recovery_graph_groups; DROP TABLE recovery_graph_node_positions;"
        " DROP TABLE recovery_graph_camera_state; DROP TABLE recovery_item_importance;";
    struct Row {
        const char* what;
        std::string manifestSQL;
        std::string importance, position, camera, exclusions;
    };
    const std::vector<Row> rows{
        {"whole backup", backupRows, "0.5/1", "9,9", "9,9,2", "item-a>item-c,item-b>item-c"},
        {"without the optional tables", backupRows + withoutOptionalTables, "0.9/7", "9,9", "9,9,2", "item-b>item-c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        other.database().write([&](sqlite::Connection& c) {
            c.executeScript(
                "DELETE FROM links; DELETE FROM semantic_link_exclusions; DELETE FROM item_tags WHERE tag_id <> 'tag-1';"
                "DELETE FROM tags WHERE id <> 'tag-1';"
                "INSERT INTO links (id, source_item_id, target_item_id, link_kind, created_at)"
                " VALUES ('local-link', 'item-a', 'item-b', 'manual', 9);"
                "INSERT OR REPLACE INTO graph_node_positions (item_id, x, y) VALUES ('item-a', 9, 9);"
                "INSERT OR REPLACE INTO graph_camera_state (id, x, y, scale) VALUES (1, 9, 9, 2);"
                "INSERT OR REPLACE INTO item_importance (item_id, raw_score, algorithm_version, computed_revision, computed_at)"
                " VALUES ('item-a', 0.9, 1, 7, 9);"
                "INSERT INTO semantic_link_exclusions (source_item_id, target_item_id, created_at) VALUES ('item-b', 'item-c', 9);");
        });
        const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
        ASSERT_TRUE(plan.newFiles.empty());
        ASSERT_TRUE(plan.missingFiles.empty());
        const auto again = extract({}, row.manifestSQL);
        EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, {}, again.manifest, again.files), 0);
        EXPECT_EQ(read("SELECT group_concat(id) FROM links"), "local-link");
        EXPECT_EQ(read("SELECT t.name FROM item_tags a JOIN tags t ON t.id = a.tag_id WHERE a.item_id = 'item-b'"), "Later");
        EXPECT_EQ(read("SELECT raw_score || '/' || computed_revision FROM item_importance WHERE item_id = 'item-a'"),
                  row.importance);
        EXPECT_EQ(read("SELECT CAST(x AS INTEGER) || ',' || CAST(y AS INTEGER) FROM graph_node_positions WHERE item_id = 'item-a'"),
                  row.position);
        EXPECT_EQ(read("SELECT CAST(x AS INTEGER) || ',' || CAST(y AS INTEGER) || ',' || CAST(scale AS INTEGER)"
                       " FROM graph_camera_state"),
                  row.camera);
        EXPECT_EQ(read("SELECT group_concat(pair) FROM (SELECT source_item_id || '>' || target_item_id AS pair"
                       " FROM semantic_link_exclusions ORDER BY pair)"),
                  row.exclusions);
        EXPECT_EQ(read("SELECT count(*) FROM managed_directories WHERE managed_path = 'inbox/docs'"), "1");
    }
}

// A restored tag assignment is copied as it is and inserted only where the vault takes it: one without its
// creation time is left out like one that exists already, and the rest of the backup comes back.
TEST_F(RestoreFixture, AnAssignmentTheVaultRefusesIsLeftOutOfTheMerge) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
    const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    {
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        manifest.execute("UPDATE recovery_item_tags SET created_at = NULL");
    }
    EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"}, extracted.manifest,
                                        extracted.files),
              3);
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    EXPECT_EQ(read("SELECT count(*) FROM item_tags"), "0");
    EXPECT_EQ(read("SELECT name FROM tags"), "Work");
    EXPECT_EQ(read("SELECT count(*) FROM links"), "1");
    std::filesystem::remove_all(work);
}

// A restored row naming an item that is neither in the vault nor among the restored files is inserted as it
// is: the vault's constraints refuse it and the whole merge rolls back.
TEST_F(RestoreFixture, ARowOfAnItemTheBackupDoesNotHoldFailsTheMerge) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"tag assignment", "INSERT INTO recovery_item_tags (item_id, tag_id, created_at) VALUES ('item-gone', 'tag-1', 1)"},
        {"exclusion", "INSERT INTO recovery_semantic_link_exclusions (source_item_id, target_item_id, created_at)"
                      " VALUES ('item-a', 'item-gone', 1)"},
        {"placement", "INSERT INTO recovery_graph_item_placements (item_id, location, group_id, sort_key, updated_at)"
                      " VALUES ('item-gone', 'stash', NULL, 1, 1)"},
        {"node position", "INSERT INTO recovery_graph_node_positions (item_id, x, y) VALUES ('item-gone', 1, 2)"},
        {"importance", "INSERT INTO recovery_item_importance (item_id, raw_score, algorithm_version, computed_revision,"
                       " computed_at) VALUES ('item-gone', 0.5, 1, 1, 1)"},
        {"manual link", "INSERT INTO recovery_links (id, source_item_id, target_item_id, link_kind, created_at)"
                        " VALUES ('link-gone', 'item-a', 'item-gone', 'manual', 1)"},
    };
    for (const auto& [name, sql] : cases) {
        SCOPED_TRACE(name);
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        const auto extracted = backup::extractRestoreFiles(
            target, source, key, other.planRecoveryImport(source.files, source.itemSignatures).newFiles, work);
        {
            sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
            manifest.execute(sql);
        }
        try {
            other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"}, extracted.manifest,
                                      extracted.files);
            ADD_FAILURE() << "the merge accepted a row of an unknown item";
        } catch (const sqlite::DatabaseError& error) {
            EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY) << error.what();
        }
        EXPECT_EQ(read("SELECT count(*) FROM items"), "0");
        EXPECT_EQ(read("SELECT count(*) FROM tags"), "0");
        EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));
        std::filesystem::remove_all(work);
    }
}

// A clock that, each time the wall time is read, notes whether the process holds a file open.
class FileWatchingClock final : public platform::Clock {
public:
    explicit FileWatchingClock(const platform::Clock& inner) : inner_(inner) {}
    WallTime now() const override {
        if (!watched.empty()) sawOpen.push_back(holdsOpen(watched));
        return inner_.now();
    }
    SteadyTime steadyNow() const override { return inner_.steadyNow(); }
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
        return inner_.sleepUntil(deadline, stop);
    }
    static bool holdsOpen(const std::filesystem::path& file) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == file) return true;
        }
        return false;
    }
    std::filesystem::path watched;
    mutable std::vector<bool> sawOpen;

private:
    const platform::Clock& inner_;
};

TEST_F(RestoreFixture, TheRestoredDatabaseStaysOpenUntilTheApplyReturns) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    FileWatchingClock watching(clock);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), watching);
    const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
    const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    watching.watched = std::filesystem::canonical(extracted.manifest);
    EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"},
                                        extracted.manifest, extracted.files),
              3);
    // The apply's time is read after the restored folders; the database it read them from is open then.
    ASSERT_FALSE(watching.sawOpen.empty());
    EXPECT_TRUE(watching.sawOpen.back());
    watching.watched.clear();
    EXPECT_FALSE(FileWatchingClock::holdsOpen(std::filesystem::canonical(extracted.manifest)));
    std::filesystem::remove_all(work);
}

// The merge keeps local rows and translates what it must: a restored folder whose id is taken at another
// path gets a new lower-case id and its child follows it; a restored group whose id names another local
// group becomes a second group and takes its placements along; a backup without the usage columns restores
// views 0 and no last opening.
TEST_F(RestoreFixture, TheMergeGivesTakenIdsNewOnesAndTranslatesTheirReferences) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
    ASSERT_EQ(plan.newFiles.size(), 3u);
    const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    std::string docsID;
    {
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        docsID = manifest.fetchOne<std::string>("SELECT id FROM recovery_directories WHERE managed_path = 'inbox/docs'").value();
        manifest.execute("INSERT INTO recovery_directories (id, parent_id, managed_path, path_key, created_at, updated_at)"
                         " VALUES ('deep-id', ?, 'inbox/docs/deep', 'inbox/docs/deep', 7, 8)",
                         docsID);
        manifest.executeScript(
            "INSERT INTO recovery_graph_groups (id, name, x, y, created_at, updated_at) VALUES ('g1', 'Trip', 1, 2, 3, 4);"
            "INSERT INTO recovery_graph_item_placements (item_id, location, group_id, sort_key, updated_at)"
            " VALUES ('item-a', 'group', 'g1', 1, 5);"
            "ALTER TABLE recovery_items DROP COLUMN views; ALTER TABLE recovery_items DROP COLUMN last_opened_at;");
    }
    other.database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at, is_present)"
                  " VALUES (?, NULL, 'inbox/elsewhere', 'inbox/elsewhere', 1, 1, 1)",
                  docsID);
        c.execute("INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES ('g1', 'Work', 0, 0, 1, 1)");
    });
    ASSERT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"}, extracted.manifest,
                                        extracted.files),
              3);
    const auto newDocs = read("SELECT id FROM managed_directories WHERE managed_path = 'inbox/docs'");
    EXPECT_NE(newDocs, docsID);
    EXPECT_TRUE(platform::isUUID(newDocs));
    EXPECT_EQ(std::count_if(newDocs.begin(), newDocs.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 0);
    EXPECT_EQ(read("SELECT managed_path FROM managed_directories WHERE id = '" + docsID + "'"), "inbox/elsewhere");
    EXPECT_EQ(read("SELECT parent_id FROM managed_directories WHERE id = 'deep-id'"), newDocs);
    EXPECT_EQ(read("SELECT name FROM graph_groups WHERE id = 'g1'"), "Work");
    const auto trip = read("SELECT id FROM graph_groups WHERE name = 'Trip'");
    EXPECT_NE(trip, "g1");
    EXPECT_EQ(read("SELECT group_id FROM graph_item_placements WHERE item_id = 'item-a'"), trip);
    EXPECT_EQ(read("SELECT views || ',' || ifnull(last_opened_at, 'none') FROM items WHERE id = 'item-b'"), "0,none");
    std::filesystem::remove_all(work);
}

// A backup that holds voices but not their selection table is damaged: the selection read fails and the
// whole restore is refused, leaving the vault as it was.
TEST_F(RestoreFixture, VoicesAndTheirSelectionComeBackAndAMissingSelectionTableFailsTheRestore) {
    const std::string voiceID = "5f0c2a8e-1d3b-4c6a-9e7f-0a1b2c3d4e5f";
    const auto audio = speechvoice::referenceWAV(std::vector<float>(2400, 0.25f));
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO speech_voices (id, display_name, normalized_name, is_user_named, audio_relative_path, audio_sha256,"
                  " recording_language, prompt_text, audio_data, created_at, updated_at) VALUES (?, 'Mine', 'mine', 1, ?, ?, 'en',"
                  " 'hello', ?, 1, 1)",
                  voiceID, speechvoice::audioRelativePath(voiceID), speechvoice::sha256Hex(audio), sqlite::Blob(audio));
        c.execute("UPDATE speech_voice_settings SET selected_voice_id = ? WHERE id = 1", voiceID);
        c.execute("UPDATE speech_voices SET display_name = 'Narrator', reference_text = 'Read slowly.', voice_speed = 'faster',"
                  " voice_pause = 'gentle' WHERE id = ?",
                  std::string(speechvoice::builtInVoiceID));
    });
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    const std::string builtIn(speechvoice::builtInVoiceID);
    const std::string defaultVoiceSQL =
        "SELECT display_name || '|' || reference_text || '|' || voice_speed || '|' || voice_pause FROM speech_voices WHERE id = '" +
        builtIn + "'";

    // Whole backup, backup without the selection table, backup without the voices table.
    for (const int damage : {0, 1, 2}) {
        SCOPED_TRACE(damage);
        const bool dropSelection = damage == 1;
        VaultStore other(sandbox.path() / ("vault-" + std::to_string(damage)), FileManager::defaultManager(), clock);
        const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
        if (damage != 0) {
            sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
            manifest.executeScript(dropSelection ? "DROP TABLE recovery_speech_voice_settings" : "DROP TABLE recovery_speech_voices");
        }
        const auto read = [&](const std::string& sql) {
            return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
        };
        const auto localDefault = read(defaultVoiceSQL);
        const auto apply = [&] {
            return other.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-b", "item-c"},
                                             extracted.manifest, extracted.files);
        };
        if (dropSelection) {
            try {
                apply();
                ADD_FAILURE() << "a backup without its voice selection table was restored";
            } catch (const sqlite::DatabaseError& error) {
                EXPECT_NE(std::string(error.what()).find("recovery_speech_voice_settings"), std::string::npos) << error.what();
            }
            EXPECT_EQ(read("SELECT count(*) FROM items"), "0");
            EXPECT_EQ(read("SELECT count(*) FROM speech_voices WHERE id = '" + voiceID + "'"), "0");
            EXPECT_EQ(read("SELECT selected_voice_id FROM speech_voice_settings"), std::string(speechvoice::builtInVoiceID));
            EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));
        } else if (damage == 2) {
            EXPECT_EQ(apply(), 3);
            EXPECT_EQ(read("SELECT count(*) FROM speech_voices"), "1");
            EXPECT_EQ(read(defaultVoiceSQL), localDefault);
            EXPECT_EQ(read("SELECT selected_voice_id FROM speech_voice_settings"), builtIn);
        } else {
            EXPECT_EQ(apply(), 3);
            EXPECT_EQ(read("SELECT display_name FROM speech_voices WHERE id = '" + voiceID + "'"), "Mine");
            EXPECT_EQ(read("SELECT selected_voice_id FROM speech_voice_settings"), voiceID);
            // A vault without user voices takes the backup's default voice whole.
            EXPECT_EQ(read(defaultVoiceSQL), "Narrator|Read slowly.|faster|gentle");
        }
        std::filesystem::remove_all(work);
    }
}

TEST_F(RestoreFixture, SourceReaderRefusesWrongKeyAndDamage) {
    backUpThreeItems();
    EXPECT_EQ(sourceError([&] { backup::checkRestoreSource(target, fixedKey(9)); }),
              BackupRecoverySourceReader::SourceError::Case::decryptionFailed);
    EXPECT_EQ(sourceError([&] { backup::verifyRestoreKey(target, fixedKey(9)); }), BackupRecoverySourceReader::SourceError::Case::decryptionFailed);
    EXPECT_NO_THROW(backup::verifyRestoreKey(target, key));

    // One container cut by a byte.
    const auto container = repository() / "files/inbox/docs/b.txt.tlenc";
    const std::string bytes = readFile(container);
    writeFile(container, bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(sourceError([&] { backup::checkRestoreSource(target, key); }),
              BackupRecoverySourceReader::SourceError::Case::invalidRepository);
    writeFile(container, bytes);

    // repository.json of another format, then of 0 bytes; a folder without the repository.
    const auto identityFile = repository() / "repository.json";
    const std::string identity = readFile(identityFile);
    auto json = nlohmann::json::parse(identity);
    json["formatVersion"] = 2;
    writeFile(identityFile, json.dump());
    EXPECT_EQ(sourceError([&] { backup::validateRestoreRepository(target); }), BackupRecoverySourceReader::SourceError::Case::unsupportedFormat);
    writeFile(identityFile, "");
    EXPECT_EQ(sourceError([&] { backup::validateRestoreRepository(target); }), BackupRecoverySourceReader::SourceError::Case::invalidRepository);
    writeFile(identityFile, identity);
    EXPECT_EQ(sourceError([&] { backup::validateRestoreRepository(sandbox.path()); }), BackupRecoverySourceReader::SourceError::Case::invalidRepository);

    // A symbolic link for the manifest.
    std::filesystem::rename(repository() / backup::manifestRelativePath, sandbox.path() / "manifest.tlenc");
    std::filesystem::create_symlink(sandbox.path() / "manifest.tlenc", repository() / backup::manifestRelativePath);
    EXPECT_THROW(backup::validateRestoreRepository(target), backup::BackupRepositoryError);
}

// Voices against a vault that has its own: a local user voice keeps the default voice and the selection
// local; the same voice with the same audio is only marked to have its file written again; a third user
// voice does not fit and the whole restore is refused.
TEST_F(RestoreFixture, RestoredVoicesMeetLocalVoices) {
    VaultStore::installSpeechVoiceFileSynchronizer();  // as the shell's service set-up does
    const std::string mineID = "5f0c2a8e-1d3b-4c6a-9e7f-0a1b2c3d4e5f";
    const auto audio = speechvoice::referenceWAV(std::vector<float>(2400, 0.25f));
    const auto insertVoice = [&](sqlite::Connection& c, const std::string& id, const std::string& name) {
        c.execute("INSERT INTO speech_voices (id, display_name, normalized_name, is_user_named, audio_relative_path, audio_sha256,"
                  " recording_language, prompt_text, audio_data, created_at, updated_at) VALUES (?, ?, lower(?), 1, ?, ?, 'en',"
                  " 'hello', ?, 1, 1)",
                  id, name, name, speechvoice::audioRelativePath(id), speechvoice::sha256Hex(audio), sqlite::Blob(audio));
    };
    write([&](sqlite::Connection& c) {
        insertVoice(c, mineID, "Mine");
        c.execute("UPDATE speech_voice_settings SET selected_voice_id = ? WHERE id = 1", mineID);
        c.execute("UPDATE speech_voices SET display_name = 'Narrator' WHERE id = ?", std::string(speechvoice::builtInVoiceID));
    });
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    const std::set<std::string> all = {"item-a", "item-b", "item-c"};

    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> localVoices;  // id, name
        bool refused;
        std::string mineName;
    };
    const std::string otherID = "6a1d3b9f-2e4c-4d7b-8f80-1b2c3d4e5f60";
    const std::string thirdID = "7b2e4c0a-3f5d-4e8c-9091-2c3d4e5f6071";
    const std::string builtIn(speechvoice::builtInVoiceID);
    const std::vector<Row> rows{
        {"a local user voice", {{otherID, "Other"}}, false, "Mine"},
        {"the same voice, renamed here", {{mineID, "Renamed"}}, false, "Renamed"},
        {"two local user voices", {{otherID, "Other"}, {thirdID, "Third"}}, true, ""},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VaultStore other(sandbox.path() / ("voices-" + std::to_string(n++)), FileManager::defaultManager(), clock);
        const auto read = [&](const std::string& sql) {
            return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
        };
        const auto defaultName = read("SELECT display_name FROM speech_voices WHERE id = '" + builtIn + "'");
        other.database().write([&](sqlite::Connection& c) {
            for (const auto& [id, name] : row.localVoices) insertVoice(c, id, name);
            c.execute("UPDATE speech_voices SET needs_materialization = 0");
        });
        const auto selection = read("SELECT ifnull(selected_voice_id, '') FROM speech_voice_settings");
        const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
        if (row.refused) {
            try {
                other.applyRecoveryImport(source.files, source.itemSignatures, all, extracted.manifest, extracted.files);
                ADD_FAILURE() << "a third user voice was restored";
            } catch (const SpeechVoiceError& error) {
                EXPECT_EQ(error.errorCase(), SpeechVoiceError::Case::restoreConflict);
            }
            EXPECT_EQ(read("SELECT count(*) FROM items"), "0");
            EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));
            std::filesystem::remove_all(work);
            continue;
        }
        EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, all, extracted.manifest, extracted.files), 3);
        EXPECT_EQ(read("SELECT display_name FROM speech_voices WHERE id = '" + mineID + "'"), row.mineName);
        EXPECT_EQ(read("SELECT display_name FROM speech_voices WHERE id = '" + builtIn + "'"), defaultName);
        EXPECT_EQ(read("SELECT ifnull(selected_voice_id, '') FROM speech_voice_settings"), selection);
        EXPECT_TRUE(std::filesystem::exists(other.rootURL() / speechvoice::audioRelativePath(mineID)));
        std::filesystem::remove_all(work);
    }
}

// Any damage to an item container reads as the one damaged-repository refusal before the review, and the
// decrypted manifest is checked in a private folder of the system's temporary folder that is gone afterwards.
TEST_F(RestoreFixture, ADamagedContainerReadsAsAnInvalidRepository) {
    backUpThreeItems();
    const auto temporary = sandbox.path() / "tmp";
    std::filesystem::create_directories(temporary);
    environment.set("TMPDIR", temporary.string());
    const auto container = repository() / "files/inbox/docs/b.txt.tlenc";
    const std::string bytes = readFile(container);
    // A container of the same size sealed for another item.
    const auto foreign = sandbox.path() / "foreign.tlenc";
    backup::DWEncryptedContainer::seal(store->filesURL() / "inbox/docs/b.txt", foreign, "item-x", 1, key);
    const std::string foreignBytes = readFile(foreign);
    ASSERT_EQ(foreignBytes.size(), bytes.size());
    std::string flipped = bytes;
    flipped[flipped.size() - 40] ^= 0x01;
    const std::string invalidText =
        L10n::localizedString("所选文件夹不是有效的 Tessaril 备份，或备份文件缺失、损坏；请检查后重新选择。", L10n::currentLanguageCode());
    ASSERT_FALSE(invalidText.empty());

    auto leftBehind = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary)) names.push_back(entry.path().filename());
        const auto workRoot = backup::backupWorkRoot(store->metadataURL());
        if (std::filesystem::exists(workRoot))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(workRoot)) {
                const std::string name = entry.path().filename();
                if (name.starts_with("dw-restore-check-") || name == "manifest.sqlite") names.push_back(name);
            }
        return ::testing::PrintToString(names);
    };
    // A check that passes uses the temporary folder and leaves nothing there or in the vault.
    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(leftBehind(), "{}");

    struct Row {
        const char* what;
        std::function<void()> damage;
        bool extractionNamesTheRepository;  // else the container's or the file system's own error comes through
    };
    const std::vector<Row> rows{
        {"removed", [&] { std::filesystem::remove(container); }, false},
        {"cut by a byte", [&] { writeFile(container, bytes.substr(0, bytes.size() - 1)); }, false},
        {"a byte changed", [&] { writeFile(container, flipped); }, false},
        {"another item's container", [&] { writeFile(container, foreignBytes); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.damage();
        try {
            backup::checkRestoreSource(target, key);
            ADD_FAILURE() << "not refused";
        } catch (const BackupRecoverySourceReader::SourceError& error) {
            EXPECT_EQ(error.errorCase(), BackupRecoverySourceReader::SourceError::Case::invalidRepository);
            EXPECT_EQ(error.localizedDescription(), invalidText);
        }
        EXPECT_EQ(leftBehind(), "{}");

        const auto work = sandbox.path() / (std::string("work-") + std::to_string(&row - rows.data()));
        std::filesystem::create_directories(work);
        if (row.extractionNamesTheRepository) {
            EXPECT_EQ(sourceError([&] { backup::extractRestoreFiles(target, source, key, source.files, work); }),
                      BackupRecoverySourceReader::SourceError::Case::invalidRepository);
        } else {
            EXPECT_ANY_THROW(backup::extractRestoreFiles(target, source, key, source.files, work));
        }
        writeFile(container, bytes);
    }
    EXPECT_NO_THROW(backup::checkRestoreSource(target, key));

    // A byte changed in the extraction: the container's own authentication failure, not a wrong key.
    writeFile(container, flipped);
    const auto work = sandbox.path() / "work-flipped";
    std::filesystem::create_directories(work);
    try {
        backup::extractRestoreFiles(target, source, key, source.files, work);
        ADD_FAILURE() << "not refused";
    } catch (const backup::DWEncryptedContainerError& error) {
        EXPECT_EQ(error.errorCase(), backup::DWEncryptedContainerError::Case::authenticationFailed);
    }
    writeFile(container, bytes);

    // Without a usable temporary folder the check cannot start, and says so with the file system's error.
    environment.set("TMPDIR", (sandbox.path() / "missing").string());
    EXPECT_THROW(backup::checkRestoreSource(target, key), std::filesystem::filesystem_error);
}

// A pipe in place of an item container is refused at once by the check and by the extraction: opening it
// for reading would otherwise wait for a writer that never comes.
TEST_F(RestoreFixture, APipeInPlaceOfAContainerIsRefusedWithoutWaiting) {
    backUpThreeItems();
    const auto source = backup::checkRestoreSource(target, key);
    const auto container = repository() / "files/inbox/docs/b.txt.tlenc";
    std::filesystem::remove(container);
    ASSERT_EQ(::mkfifo(container.c_str(), 0600), 0);
    const auto work = sandbox.path() / "work-pipe";
    std::filesystem::create_directories(work);

    // Runs `body` on a thread; when it is still waiting after a while, a writer is opened on the pipe so that
    // it returns and the test can end. True when it returned by itself.
    const auto returnsByItself = [&](std::function<void()> body) {
        auto done = std::async(std::launch::async, std::move(body));
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            done.get();
            return true;
        }
        const int writer = ::open(container.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        done.wait();
        return false;
    };
    std::optional<BackupRecoverySourceReader::SourceError::Case> checked;
    EXPECT_TRUE(returnsByItself([&] { checked = sourceError([&] { backup::checkRestoreSource(target, key); }); }));
    EXPECT_EQ(checked, BackupRecoverySourceReader::SourceError::Case::invalidRepository);
    bool extractionThrew = false;
    EXPECT_TRUE(returnsByItself([&] {
        try {
            backup::extractRestoreFiles(target, source, key, source.files, work);
        } catch (...) {
            extractionThrew = true;
        }
    }));
    EXPECT_TRUE(extractionThrew);
}

// The first sorting of a restore on item lists alone: an id known anywhere (trashed too) is that item's
// conflict before any path is looked at; a path is occupied only by a live item with the same key (letter case
// and composed or decomposed forms folded); the first of two items sharing a key is the one named.
TEST(RestorePlanSorting, IdsFirstThenLivePathKeysFirstReadWins) {
    using namespace BackupRestorePreflight;
    const auto entry = [](std::string id, std::string path) {
        BackupManifestEntry e;
        e.itemID = std::move(id);
        e.managedPath = std::move(path);
        return e;
    };
    const auto local = [](std::string id, std::string path, bool trashed = false) {
        return LocalItem{std::move(id), path, path.substr(path.rfind('/') + 1), 5, trashed};
    };
    const auto sorted = [](const Plan& plan) {
        std::string text;
        for (const auto& file : plan.newFiles) text += (text.empty() ? "" : " ") + file.itemID + ":new";
        for (const auto& conflict : plan.conflicts)
            text += (text.empty() ? "" : " ") + conflict.source.itemID + ":" +
                    (conflict.kind == ConflictKind::sameItemID ? "sameItemID" : "occupiedPath") + ":" + conflict.local.id;
        if (!plan.missingFiles.empty() || !plan.unchangedFiles.empty()) text += " (missing or unchanged listed)";
        return text;
    };
    struct Row {
        const char* what;
        std::vector<BackupManifestEntry> files;
        std::vector<LocalItem> items;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"a path only a trashed item had is new", {entry("s", "inbox/a.txt")}, {local("t", "inbox/A.txt", true)}, "s:new"},
        {"a trashed item with the same id is its conflict", {entry("t", "inbox/b.txt")}, {local("t", "inbox/x.txt", true)},
         "t:sameItemID:t"},
        {"the id wins over another live item at the path", {entry("a", "inbox/b.txt")},
         {local("a", "inbox/a.txt"), local("b", "inbox/b.txt")}, "a:sameItemID:a"},
        {"another letter case occupies the path", {entry("s", "inbox/Read.TXT")}, {local("b", "inbox/read.txt")},
         "s:occupiedPath:b"},
        {"the decomposed form of a live name occupies the path", {entry("s", "inbox/Cafe\xCC\x81.txt")},
         {local("b", "inbox/Caf\xC3\xA9.txt")}, "s:occupiedPath:b"},
        {"two live items with one key: the first is named", {entry("s", "inbox/a.txt")},
         {local("first", "inbox/A.txt"), local("second", "inbox/a.txt")}, "s:occupiedPath:first"},
        {"two source files on one local item: two conflicts", {entry("x", "inbox/a.txt"), entry("y", "inbox/A.TXT")},
         {local("b", "inbox/a.txt")}, "x:occupiedPath:b y:occupiedPath:b"},
        {"an empty vault: everything is new", {entry("x", "inbox/a.txt"), entry("y", "inbox/b.txt")}, {}, "x:new y:new"},
        {"an empty source: nothing", {}, {local("b", "inbox/a.txt")}, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(sorted(makePlan(row.files, row.items)), row.expected) << row.what;
}

}  // namespace
}  // namespace tessaril::test

// The paths a backup can bring back: every file the vault records (at the top of files/, in folders beside
// the inbox, names in Chinese, a decomposed accent, names that differ only in letter case, a folder without
// a folder row) is backed up, passes the full check and is restored byte for byte; a file whose path the
// restore cannot use is named by the full check and left out of the restore, and the rest still comes back.

#include "tests/backup/RestoreCheckFixture.hpp"

#include "vault/files/ManagedPaths.hpp"

namespace tessaril::test {
namespace {

using backup::BackupDiagnosticMode;

using RestorePathsFixture = RestoreCheckFixture;

TEST_F(RestorePathsFixture, EveryPathTheVaultRecordsIsBackedUpCheckedAndRestoredByteForByte) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"top.md", "# At the top of files/\n"},
        {"项目/p.md", "# 项目笔记\n"},
        {"项目/子目录/深.md", "深一层"},
        {"归档/2024/报告.bin", patternBytes(300'000, 3)},
        {"inbox/a.txt", "alpha"},
        // Two folders whose names differ only in letter case: the vault keeps a folder row for one of them.
        {"inbox/Docs/x.md", "in one folder"},
        {"inbox/DOCS/y.md", "in the other"},
        {"inbox/docs", "a file named like that folder but for letter case"},
        {"inbox/Cafe\xcc\x81.txt", "a decomposed accent"},
    };
    for (const auto& [path, bytes] : files) writeFile(store->filesURL() / path, bytes);
    store->reconcileWithFileSystem();
    // The vault records every one of them, as the app does.
    ASSERT_EQ(value<std::int64_t>("SELECT count(*) FROM items WHERE trashed_at IS NULL"), static_cast<std::int64_t>(files.size()));
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1)");
    write([](sqlite::Connection& c) {
        c.execute("INSERT INTO item_tags (item_id, tag_id, created_at)"
                  " SELECT id, 'tag-1', 2 FROM items WHERE managed_path = 'top.md'");
    });
    runPass();
    EXPECT_EQ(fullCheckIssues(), std::vector<std::string>{});

    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(source.files.size(), files.size());
    EXPECT_TRUE(source.unrestorableFiles.empty());
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), static_cast<std::int64_t>(files.size()));
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readFile(other.filesURL() / path), bytes);
        EXPECT_EQ(readItemIdentityMarker(other.filesURL() / path),
                  value<std::string>("SELECT id FROM items WHERE managed_path = ?", path));
    }
    // The restored vault reads its files back as the same items, at the same places.
    other.reconcileWithFileSystem();
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    EXPECT_EQ(read("SELECT count(*) FROM items WHERE availability_state = 'available' AND trashed_at IS NULL"),
              std::to_string(files.size()));
    const std::string paths = "SELECT group_concat(managed_path, '|') FROM (SELECT managed_path FROM items ORDER BY managed_path)";
    EXPECT_EQ(read(paths), value<std::string>(paths));
    EXPECT_EQ(read("SELECT i.managed_path FROM item_tags t JOIN items i ON i.id = t.item_id"), "top.md");
}

// Rows whose paths no vault writes: a path key that is not its path's (written by an older folding), and a
// working name the vault never records. The full check names each; the restore leaves them and their tags
// and links out and brings everything else back.
TEST_F(RestorePathsFixture, AFileWhosePathCannotBeRestoredIsNamedAndLeftOutAndTheRestComesBack) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-top", "top.md", "top");
    addFile("item-stale", "inbox/Ärger.txt", "stale key");  // the fixture's key folds ASCII letters only
    addFile("item-working", "inbox/.tessaril-import-1.part", "a copy in progress");
    ASSERT_NE(value<std::string>("SELECT path_key FROM items WHERE id = 'item-stale'"), pathKey("inbox/Ärger.txt"));
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1);"
            "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('item-stale', 'tag-1', 2), ('item-a', 'tag-1', 2);"
            "INSERT INTO links (id, source_item_id, target_item_id, link_kind, created_at) VALUES"
            " ('link-1', 'item-a', 'item-stale', 'manual', 3), ('link-2', 'item-a', 'item-top', 'manual', 3);");
    runPass();
    // In managed-path order, as the check goes.
    EXPECT_EQ(fullCheckIssues(), (std::vector<std::string>{"fileDamaged:item-working", "fileDamaged:item-stale"}));

    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(itemIDs(source.unrestorableFiles), (std::vector<std::string>{"item-stale", "item-working"}));
    EXPECT_EQ(itemIDs(source.files), (std::vector<std::string>{"item-a", "item-top"}));
    EXPECT_EQ(source.totalPlaintextBytes, 5 + 3);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), 2);
    EXPECT_EQ(readFile(other.filesURL() / "inbox/a.txt"), "alpha");
    EXPECT_EQ(readFile(other.filesURL() / "top.md"), "top");
    EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/Ärger.txt"));
    const auto read = [&](const std::string& sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or(""); });
    };
    EXPECT_EQ(read("SELECT group_concat(id, ',') FROM (SELECT id FROM items ORDER BY id)"), "item-a,item-top");
    EXPECT_EQ(read("SELECT group_concat(item_id, ',') FROM item_tags"), "item-a");
    EXPECT_EQ(read("SELECT group_concat(id, ',') FROM links"), "link-2");

    // A set-aside file's assignment still names a tag of the backup: one that names no tag is refused.
    VaultStore third(sandbox.path() / "vault3", FileManager::defaultManager(), clock);
    const auto plan = third.planRecoveryImport(source.files, source.itemSignatures);
    const auto work = backup::makePrivateWorkFolder(third.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    {
        sqlite::Connection manifest(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        manifest.execute("UPDATE recovery_item_tags SET tag_id = 'no-such-tag' WHERE item_id = 'item-stale'");
    }
    try {
        third.applyRecoveryImport(source.files, source.itemSignatures, {"item-a", "item-top"}, extracted.manifest, extracted.files);
        ADD_FAILURE() << "the merge accepted an assignment of an unknown tag";
    } catch (const VaultStore::RecoveryImportError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::RecoveryImportError::Case::incompatibleRelationship);
        EXPECT_EQ(error.text(), "item-stale");
    }
    std::filesystem::remove_all(work);
}

// A folder row the restore cannot use as recorded (a path key of an older folding) is set aside with the
// folder rows below it, like a file: the full check names it, and every file, those inside it too, is
// restored byte for byte.
TEST_F(RestorePathsFixture, AFolderRowThatCannotBeRestoredIsNamedAndLeftOutAndItsFilesComeBack) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"inbox/a.txt", "alpha"},
        {"inbox/Ärger/in.txt", "inside the folder set aside"},
        {"inbox/Ärger/sub/deep.txt", "below it"},
        {"inbox/ok/x.txt", "in a sound folder"},
    };
    for (const auto& [path, bytes] : files) writeFile(store->filesURL() / path, bytes);
    store->reconcileWithFileSystem();
    store->syncManagedDirectories();
    execute("UPDATE managed_directories SET path_key = lower(managed_path) WHERE managed_path = 'inbox/Ärger'");
    ASSERT_NE(value<std::string>("SELECT path_key FROM managed_directories WHERE managed_path = 'inbox/Ärger'"),
              pathKey("inbox/Ärger"));
    runPass();
    const auto issues = fullCheckIssues();
    EXPECT_EQ(issues, std::vector<std::string>{std::string("manifestDamaged:") + backup::manifestRelativePath});

    const auto source = backup::checkRestoreSource(target, key);
    std::vector<std::string> setAside;
    for (const auto& folder : source.unrestorableFolders) setAside.push_back(folder.managedPath);
    EXPECT_EQ(setAside, (std::vector<std::string>{"inbox/Ärger", "inbox/Ärger/sub"}));
    EXPECT_EQ(source.files.size(), files.size());
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), static_cast<std::int64_t>(files.size()));
    for (const auto& [path, bytes] : files) EXPECT_EQ(readFile(other.filesURL() / path), bytes) << path;
    const auto restoredRows = other.database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT group_concat(managed_path, '|') FROM"
                                       " (SELECT managed_path FROM managed_directories ORDER BY managed_path)")
            .value_or("");
    });
    EXPECT_EQ(restoredRows.find("Ärger"), std::string::npos) << restoredRows;
    EXPECT_NE(restoredRows.find("inbox/ok"), std::string::npos) << restoredRows;
}

// A folder that became a file between two passes while the vault still records a file inside it: the
// manifest keeps that file's last backup beside the new file at the folder's path, which no file system
// holds at once. The file inside is set aside and named by the full check; the new file and the rest come
// back. (The pass drops the folder's own row, as the folder is gone.)
TEST_F(RestorePathsFixture, AFileInsideAFolderThatBecameAFileIsSetAsideAndTheNewFileComesBack) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-inside", "inbox/x/inside.txt", "inside the folder");
    store->syncManagedDirectories();
    runPass();
    std::filesystem::remove_all(store->filesURL() / "inbox/x");
    addFile("item-x", "inbox/x", "now a file");
    runPass();
    EXPECT_EQ(fullCheckIssues(), std::vector<std::string>{"fileDamaged:item-inside"});

    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_TRUE(source.unrestorableFolders.empty());
    EXPECT_EQ(itemIDs(source.unrestorableFiles), (std::vector<std::string>{"item-inside"}));
    EXPECT_EQ(itemIDs(source.files), (std::vector<std::string>{"item-a", "item-x"}));
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), 2);
    EXPECT_EQ(readFile(other.filesURL() / "inbox/a.txt"), "alpha");
    EXPECT_EQ(readFile(other.filesURL() / "inbox/x"), "now a file");
}

// A repository the restore refuses as a whole is never passed by the full check: an identity without a
// repository id, which the backup itself goes on using, makes the manifest damaged.
TEST_F(RestorePathsFixture, ARepositoryTheRestoreRefusesIsDamagedForTheFullCheck) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    EXPECT_EQ(fullCheckIssues(), std::vector<std::string>{});
    const auto identityFile = repository() / "repository.json";
    auto identity = nlohmann::json::parse(readFile(identityFile));
    identity["repositoryId"] = "";
    writeFile(identityFile, identity.dump());
    runPass(true);
    EXPECT_THROW(backup::checkRestoreSource(target, key), backup::BackupRecoverySourceReader::SourceError);
    EXPECT_EQ(fullCheckIssues(), std::vector<std::string>{"manifestDamaged:metadata/manifest.sqlite.tlenc"});
}

}  // namespace
}  // namespace tessaril::test

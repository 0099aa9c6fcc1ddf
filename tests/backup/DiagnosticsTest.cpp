// Quick and full checks of a real repository (a changed byte, a deleted container, a deleted manifest, a
// symbolic link) and the repair that queues the named items and republishes.

#include "tests/backup/EngineFixture.hpp"

#include "backup/Diagnostics.hpp"
#include "backup/EncryptedContainer.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::test {
namespace {

using backup::BackupDiagnosticIssueKind;
using backup::BackupDiagnosticMode;

class DiagnosticsFixture : public EngineFixture {
protected:
    backup::BackupDiagnosticReport check(BackupDiagnosticMode mode, std::vector<backup::BackupDiagnosticProgress>* reports = nullptr) {
        const auto expected = store->fetchBackupManifestEntries(record.id);
        const auto vaultID = nlohmann::json::parse(readFile(store->metadataURL() / "vault.json"))["vaultID"].get<std::string>();
        return backup::runBackupDiagnostics(target, vaultID, "key-1", key, store->metadataURL(), expected, mode,
                                            [&](const backup::BackupDiagnosticProgress& progress) {
                                                if (reports) reports->push_back(progress);
                                            });
    }
    static std::vector<std::string> ids(const backup::BackupDiagnosticReport& report) {
        std::vector<std::string> result;
        for (const auto& issue : report.issues) result.push_back(issue.id());
        return result;
    }
};

TEST_F(DiagnosticsFixture, QuickAndFullFindDamageAndRepairMendsIt) {
    addFile("item-a", "inbox/a.txt", patternBytes(300'000, 1));
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    runPass();
    std::vector<backup::BackupDiagnosticProgress> progress;
    const auto clean = check(BackupDiagnosticMode::full, &progress);
    EXPECT_TRUE(clean.issues.empty()) << ids(clean).size();
    EXPECT_EQ(clean.checkedFiles, 3);
    ASSERT_FALSE(progress.empty());
    // Full runs count the container bytes of every record: everything but each container's headers.
    EXPECT_GT(progress.back().processedBytes, progress.back().totalBytes * 9 / 10);
    EXPECT_LT(progress.back().processedBytes, progress.back().totalBytes);
    EXPECT_EQ(progress.back().checkedFiles, 3);
    EXPECT_TRUE(check(BackupDiagnosticMode::quick).issues.empty());

    // A changed byte inside item-a's record: headers intact, so only the full check sees it.
    const auto container = repository() / "files/inbox/a.txt.tlenc";
    std::string bytes = readFile(container);
    bytes[bytes.size() - 200] ^= 0x20;
    writeFile(container, bytes);
    std::filesystem::remove(repository() / "files/inbox/b.txt.tlenc");
    EXPECT_EQ(ids(check(BackupDiagnosticMode::quick)), (std::vector<std::string>{"fileMissing:item-b"}));
    const auto full = check(BackupDiagnosticMode::full);
    EXPECT_EQ(ids(full), (std::vector<std::string>{"fileDamaged:item-a", "fileMissing:item-b"}));
    EXPECT_EQ(full.affectedItemCount(), 2);
    EXPECT_FALSE(full.hasManifestIssue());

    // The manifest goes missing; the vault's organisation data changes (out of sync).
    std::filesystem::remove(repository() / backup::manifestRelativePath);
    const auto noManifest = check(BackupDiagnosticMode::full);
    EXPECT_EQ(ids(noManifest).front(), "manifestMissing:metadata/manifest.sqlite.tlenc");
    EXPECT_TRUE(noManifest.hasManifestIssue());

    // Repair: queue the named items, republish; afterwards the full check is clean.
    const auto repaired = engine->scheduleRepair(noManifest);
    EXPECT_EQ(repaired.pendingCount, 0);
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());

    // Recovery data newer than the manifest is out of sync (only in full mode).
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1)");
    const auto outOfSync = check(BackupDiagnosticMode::full);
    ASSERT_EQ(outOfSync.issues.size(), 1u);
    EXPECT_EQ(outOfSync.issues[0].kind, BackupDiagnosticIssueKind::manifestOutOfSync);

    // A container replaced by a symbolic link (even to a valid container) ends the run.
    std::filesystem::rename(repository() / "files/inbox/c.txt.tlenc", sandbox.path() / "moved.tlenc");
    std::filesystem::create_symlink(sandbox.path() / "moved.tlenc", repository() / "files/inbox/c.txt.tlenc");
    try {
        check(BackupDiagnosticMode::quick);
        ADD_FAILURE() << "link accepted";
    } catch (const backup::BackupRepositoryError& error) {
        EXPECT_EQ(error.errorCase(), backup::BackupRepositoryError::Case::linkedInternalPath);
    }
}

TEST_F(DiagnosticsFixture, MissingRepositoryListsEveryFile) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    std::filesystem::remove_all(repository());
    std::vector<backup::BackupDiagnosticProgress> progress;
    const auto report = check(BackupDiagnosticMode::full, &progress);
    EXPECT_EQ(ids(report), (std::vector<std::string>{"repositoryMissing:tlenc", "fileMissing:item-a",
                                                     "manifestMissing:metadata/manifest.sqlite.tlenc"}));
    EXPECT_EQ(report.checkedFiles, 0);
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_TRUE(report.isRepositoryMissing());
    // No decrypted manifest is left anywhere under the vault's work folder.
    const auto work = backup::backupWorkRoot(store->metadataURL());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
        EXPECT_EQ(entry.path().filename().string().find(".sqlite"), std::string::npos) << entry.path();
}

// The full check decrypts the manifest into a private folder of the system's temporary folder, never into
// the vault, and removes it; without a usable temporary folder the manifest counts as unreadable.
TEST_F(DiagnosticsFixture, TheFullCheckDecryptsTheManifestInTheSystemTemporaryFolder) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    const auto temporary = sandbox.path() / "tmp";
    std::filesystem::create_directories(temporary);
    environment.set("TMPDIR", temporary.string());
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());
    EXPECT_TRUE(folderEntries(temporary).empty());
    const auto work = backup::backupWorkRoot(store->metadataURL());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
        EXPECT_FALSE(entry.path().filename().string().starts_with("dw-manifest-check-")) << entry.path();

    environment.set("TMPDIR", (sandbox.path() / "missing").string());
    const auto report = check(BackupDiagnosticMode::full);
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].kind, BackupDiagnosticIssueKind::manifestDamaged);
    EXPECT_EQ(report.issues[0].message(),
              L10n::localizedString("备份清单无法解密、读取或认证；文件可能损坏，或者当前密钥无法解开它。", L10n::currentLanguageCode()));
    // The quick check does not decrypt the manifest.
    EXPECT_TRUE(check(BackupDiagnosticMode::quick).issues.empty());
}

// The full check attaches the live vault to read its recovery data, but only the manifest's own integrity is
// checked: a damaged index in the vault is no damage of the backup.
TEST_F(DiagnosticsFixture, ADamagedIndexInTheVaultIsNoDamageOfTheManifest) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    {
        sqlite::Connection vault(store->databaseURL(), sqlite::Connection::OpenMode::readWrite);
        vault.executeScript(
            "CREATE TABLE diagnostics_probe (a, b); CREATE INDEX diagnostics_probe_a ON diagnostics_probe (a);"
            "INSERT INTO diagnostics_probe VALUES (1, 2), (3, 4);"
            "PRAGMA writable_schema = ON;"
            "UPDATE sqlite_master SET sql = 'CREATE INDEX diagnostics_probe_a ON diagnostics_probe (b)'"
            " WHERE name = 'diagnostics_probe_a';"
            "PRAGMA writable_schema = OFF;");
    }
    {
        sqlite::Connection vault(store->databaseURL(), sqlite::Connection::OpenMode::readOnly);
        ASSERT_NE(vault.fetchOne<std::string>("PRAGMA integrity_check").value_or(""), "ok");
    }
    const auto report = check(BackupDiagnosticMode::full);
    EXPECT_TRUE(report.issues.empty()) << ids(report).front();
    EXPECT_EQ(report.checkedFiles, 1);
}

// Stored reports name their mode and issue kinds by raw value; a raw value of no case reads as no kind.
TEST(DiagnosticsRawValues, ModesAndKindsReadBackOnlyFromTheirOwnRawValues) {
    for (const auto mode : {BackupDiagnosticMode::quick, BackupDiagnosticMode::full})
        EXPECT_EQ(backup::diagnosticModeFromRawValue(backup::rawValue(mode)), mode);
    EXPECT_EQ(backup::rawValue(BackupDiagnosticMode::quick), "quick");
    EXPECT_EQ(backup::rawValue(BackupDiagnosticMode::full), "full");
    const struct {
        const char* raw;
        std::optional<BackupDiagnosticIssueKind> kind;
    } rows[] = {
        {"repositoryMissing", BackupDiagnosticIssueKind::repositoryMissing},
        {"manifestMissing", BackupDiagnosticIssueKind::manifestMissing},
        {"manifestOutdated", BackupDiagnosticIssueKind::manifestOutdated},
        {"manifestOutOfSync", BackupDiagnosticIssueKind::manifestOutOfSync},
        {"manifestDamaged", BackupDiagnosticIssueKind::manifestDamaged},
        {"fileMissing", BackupDiagnosticIssueKind::fileMissing},
        {"fileDamaged", BackupDiagnosticIssueKind::fileDamaged},
        {"FileMissing", std::nullopt},
        {"fileMissing ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(backup::diagnosticIssueKindFromRawValue(row.raw), row.kind) << row.raw;
        if (row.kind) EXPECT_EQ(backup::rawValue(*row.kind), row.raw);
    }
    for (const char* raw : {"Quick", "complete", ""}) EXPECT_EQ(backup::diagnosticModeFromRawValue(raw), std::nullopt) << raw;
}

// A repair queues exactly the items its report names and republishes the manifest only for a manifest or
// repository finding; a refused start leaves what it queued for the next pass, and two events for one item in
// a pass are both committed.
TEST_F(DiagnosticsFixture, ARepairQueuesTheNamedItemsAndRepublishesOnlyForManifestFindings) {
    addFile("item-a", "inbox/a.txt", patternBytes(50'000, 2));
    addFile("item-b", "inbox/b.txt", "bravo");
    runPass();
    const auto commitID = [&] { return value<std::string>("SELECT last_commit_id FROM backup_repository_state WHERE target_id = ?", record.id); };
    const auto inbox = [&] { return value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE target_id = ?", record.id); };
    const auto containerA = repository() / "files/inbox/a.txt.tlenc";
    const auto containerB = repository() / "files/inbox/b.txt.tlenc";

    // Only a manifest finding: nothing is queued, no container is written again, the manifest is published anew.
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Work', 'work', 1)");
    const auto outOfSync = check(BackupDiagnosticMode::full);
    ASSERT_EQ(ids(outOfSync), (std::vector<std::string>{"manifestOutOfSync:metadata/manifest.sqlite.tlenc"}));
    const std::string bytesA = readFile(containerA), bytesB = readFile(containerB);
    const auto before = commitID();
    EXPECT_EQ(engine->scheduleRepair(outOfSync).pendingCount, 0);
    EXPECT_NE(commitID(), before);
    EXPECT_EQ(readFile(containerA), bytesA);
    EXPECT_EQ(readFile(containerB), bytesB);
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());

    // Only a file finding: that file alone is written again, and the damage is gone.
    std::string damaged = bytesA;
    damaged[damaged.size() - 300] ^= 0x11;
    writeFile(containerA, damaged);
    const auto fileOnly = check(BackupDiagnosticMode::full);
    ASSERT_EQ(ids(fileOnly), (std::vector<std::string>{"fileDamaged:item-a"}));
    EXPECT_EQ(engine->scheduleRepair(fileOnly).pendingCount, 0);
    EXPECT_NE(readFile(containerA), damaged);
    EXPECT_EQ(readFile(containerB), bytesB);
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());
    EXPECT_EQ(inbox(), 0);

    // A repair refused because another run holds the target: its event was queued first and stays.
    writeFile(containerA, damaged);
    const auto again = check(BackupDiagnosticMode::full);
    store->beginBackupRun(record.id);
    EXPECT_THROW(engine->scheduleRepair(again), std::exception);
    store->endBackupRun(record.id);
    EXPECT_EQ(inbox(), 1);
    runPass();
    EXPECT_EQ(inbox(), 0);
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());

    // Two events for the same item in one pass: both are claimed and both committed.
    changeFile("item-b", "bravo, changed");
    store->enqueueBackupEvents(record.id, {"item-b"});
    EXPECT_GE(inbox(), 2);
    EXPECT_EQ(runPass().pendingCount, 0);
    EXPECT_EQ(inbox(), 0);
    EXPECT_TRUE(check(BackupDiagnosticMode::full).issues.empty());
}

}  // namespace
}  // namespace tessaril::test

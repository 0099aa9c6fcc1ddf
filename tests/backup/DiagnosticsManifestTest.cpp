// The full check against a real repository whose manifest is edited in SQLite and sealed again with the same
// key, and whose containers are swapped for wrong-sized files or folders: each finding, its text, and the
// findings that end the run instead of being reported.

#include "tests/backup/EngineFixture.hpp"

#include "backup/Diagnostics.hpp"
#include "backup/EncryptedContainer.hpp"
#include "localization/L10n.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::test {
namespace {

using backup::BackupDiagnosticIssueKind;
using backup::BackupDiagnosticMode;
using ManifestError = backup::ManifestValidationError;

// Fixture for a repository that already holds two sealed containers and a published manifest, so a
// test only has to spoil one thing and run the check again.
class DiagnosticsManifest : public EngineFixture {
protected:
    // The pass must come after both addFile calls, because it produces the containers and the
    // manifest entries the check compares. TMPDIR then points at a folder that exists: the full
    // check decrypts the manifest there, and without a usable folder it would report
    // manifestDamaged instead of the finding a row expects.
    void SetUp() override {
        EngineFixture::SetUp();
        addFile("item-a", "inbox/a.txt", "alpha");
        addFile("item-b", "inbox/docs/b.txt", "bravo");
        runPass();
        const auto temporary = sandbox.path() / "tmp";
        std::filesystem::create_directories(temporary);
        environment.set("TMPDIR", temporary.string());
    }
    // Expected entries and the vault id are read afresh on each call, while the key and its id
    // match those the engine sealed with. An edit to the repository is therefore the only thing
    // that can differ between the two sides.
    backup::BackupDiagnosticReport check(BackupDiagnosticMode mode) {
        const auto expected = store->fetchBackupManifestEntries(record.id);
        const auto vaultID = nlohmann::json::parse(readFile(store->metadataURL() / "vault.json"))["vaultID"].get<std::string>();
        return backup::runBackupDiagnostics(target, vaultID, "key-1", key, store->metadataURL(), expected, mode, nullptr);
    }
    // Builds the expected text in the current language, so comparisons hold whatever language the
    // tests run in.
    static std::string text(const char* key, std::optional<std::string> argument = std::nullopt) {
        const auto language = L10n::currentLanguageCode();
        return argument ? L10n::fillPlaceholders(L10n::localizedTemplate(key, language, {*argument}), {*argument})
                        : L10n::localizedString(key, language);
    }
};

TEST_F(DiagnosticsManifest, ManifestFindingsAndTheirTexts) {
    // The sealed bytes are kept so that each row starts from the same manifest; without writing
    // them back, one row's edit would carry over into the next.
    const std::string manifest = readFile(manifestFile());
    ASSERT_TRUE(check(BackupDiagnosticMode::full).issues.empty());
    struct Row {
        const char* what;
        std::string sql;
        BackupDiagnosticIssueKind kind;
        std::string message;
    };
    // The second row clones item-a's entry under new names, giving three entries against two
    // expected; its TEMP table belongs to the connection and never reaches the sealed file. The
    // third raises tag_count together with the inserted tag, so the count moves with the rows and
    // the difference from the vault is what remains.
    const std::vector<Row> rows{
        {"an older format version", "UPDATE manifest_metadata SET format_version = 2;", BackupDiagnosticIssueKind::manifestOutdated,
         text("backup.manifestOld", "2")},
        {"one manifest row more than expected",
         "CREATE TEMP TABLE copy AS SELECT * FROM manifest_items WHERE item_id = 'item-a';"
         "UPDATE copy SET item_id = 'item-x', managed_path = 'inbox/x.txt', encrypted_path = 'files/inbox/x.txt.tlenc';"
         "INSERT INTO manifest_items SELECT * FROM copy;",
         BackupDiagnosticIssueKind::manifestOutOfSync, text("备份清单中的文件列表与本地备份记录不一致。")},
        {"a tag the vault does not hold",
         "INSERT INTO recovery_tags (id, name, normalized_name, created_at) VALUES ('tag-x', 'X', 'x', 1);"
         "UPDATE manifest_metadata SET tag_count = tag_count + 1;",
         BackupDiagnosticIssueKind::manifestOutOfSync, text("备份清单中的目录、标签、连接等恢复数据与当前本地资料不一致。")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        editManifest(row.sql);
        const auto report = check(BackupDiagnosticMode::full);
        ASSERT_FALSE(report.issues.empty());
        EXPECT_EQ(report.issues.front().kind, row.kind);
        EXPECT_EQ(report.issues.front().message(), row.message);
        EXPECT_EQ(report.issues.front().path, backup::manifestRelativePath);
        // The containers are still checked: all of them are sound here.
        EXPECT_EQ(report.checkedFiles, 2);
        // Exactly one finding also means that the extra item-x, which has no container on disk, is
        // not reported as a missing file.
        EXPECT_EQ(report.issues.size(), 1u);
        writeFile(manifestFile(), manifest);
    }

    // A newer format or another repository's manifest ends the run with its own text.
    struct Fatal {
        const char* what;
        std::string sql;
        ManifestError::Case expected;
        std::string message;
    };
    // Version 2 above is a finding, while version 4 here throws.
    const std::vector<Fatal> fatal{
        {"a newer format version", "UPDATE manifest_metadata SET format_version = 4;", ManifestError::Case::unsupportedFutureFormat,
         text("backup.manifestNew", "4")},
        {"another repository's id", "UPDATE manifest_metadata SET repository_id = 'other';", ManifestError::Case::repositoryMismatch,
         text("备份清单记录的仓库身份与目标仓库不一致。")},
    };
    for (const auto& row : fatal) {
        SCOPED_TRACE(row.what);
        editManifest(row.sql);
        try {
            check(BackupDiagnosticMode::full);
            // Reached only when check returns normally; an exception of another type leaves the
            // handler and fails the test.
            ADD_FAILURE() << "reported instead of ending the run";
        } catch (const ManifestError& error) {
            EXPECT_EQ(error.errorCase(), row.expected);
            EXPECT_EQ(error.localizedDescription(), row.message);
        }
        // This has to run before the manifest is restored, while the edited one is still in place.
        EXPECT_TRUE(check(BackupDiagnosticMode::quick).issues.empty());  // the quick check does not read the manifest
        writeFile(manifestFile(), manifest);
    }
}

// A container a byte shorter or longer than recorded, or a folder in its place, is damaged for both checks.
TEST_F(DiagnosticsManifest, AContainerOfAnotherSizeOrAFolderIsDamagedInBothModes) {
    const auto container = repository() / "files/inbox/docs/b.txt.tlenc";
    const std::string bytes = readFile(container);
    struct Row {
        const char* what;
        std::function<void()> change;
    };
    // Each change starts from the saved bytes, not from what is on disk. The folder row removes
    // the file first, since a directory cannot be created over it.
    const std::vector<Row> rows{
        {"a byte shorter", [&] { writeFile(container, bytes.substr(0, bytes.size() - 1)); }},
        {"a byte longer", [&] { writeFile(container, bytes + "x"); }},
        {"a folder", [&] {
             std::filesystem::remove(container);
             std::filesystem::create_directory(container);
         }},
    };
    for (const auto& row : rows) {
        // The damage is applied again for each mode, because the end of the loop body restores the
        // container.
        for (auto mode : {BackupDiagnosticMode::quick, BackupDiagnosticMode::full}) {
            SCOPED_TRACE(std::string(row.what) + (mode == BackupDiagnosticMode::quick ? " quick" : " full"));
            row.change();
            const auto report = check(mode);
            // One finding in total: item-a and the manifest stay unaffected. The assertion also
            // guards the issues[0] accesses that follow.
            ASSERT_EQ(report.issues.size(), 1u);
            EXPECT_EQ(report.issues[0].kind, BackupDiagnosticIssueKind::fileDamaged);
            EXPECT_EQ(report.issues[0].itemID, std::optional<std::string>("item-b"));
            EXPECT_EQ(report.issues[0].message(), text("backup.fileDamaged", report.issues[0].path));
            // remove_all copes with both a file and the folder left by the last row; writing the
            // bytes would fail while a folder holds the name.
            std::filesystem::remove_all(container);
            writeFile(container, bytes);
        }
    }
}

}  // namespace
}  // namespace tessaril::test

// A reviewed restore that no longer matches what is on disk or what was reviewed is refused before anything
// is written: conflicts that appeared since the review are counted, a reviewed set or a set of decrypted
// files other than the renewed plan's is a change during review. The vault keeps no file, folder, journal
// row or item of the refused apply, and the same apply succeeds once the cause is gone.

#include "tests/backup/RestoreCheckFixture.hpp"

#include "localization/L10n.hpp"

namespace tessaril::test {
namespace {

using RecoveryError = VaultStore::RecoveryImportError;

// Plans and extracts a backup of three items once, for a second vault that is still empty, then
// runs a table of changes against that one plan. Each row makes its change, expects the apply to
// throw, takes the change back and checks that the vault is empty, so no row depends on another.
// The last apply passes the reviewed data unchanged and has to import all three items.
TEST_F(RestoreCheckFixture, AnApplyThatNoLongerMatchesTheReviewIsRefusedBeforeItWrites) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/docs/b.txt", "bravo");
    addFile("item-c", "inbox/docs/c.txt", "charlie");
    runPass();
    const auto source = backup::checkRestoreSource(target, key);
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
    ASSERT_EQ(plan.newFiles.size(), 3u);
    // With no conflict at review time, the ones counted later can come only from a row's own
    // change.
    ASSERT_TRUE(plan.conflicts.empty());
    const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
    const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
    const std::set<std::string> reviewed = {"item-a", "item-b", "item-c"};
    const std::string language = L10n::currentLanguageCode();
    // The expected message is looked up in the current language, so the comparison does not depend
    // on the language the tests run in.
    const std::string changedText = L10n::localizedString("恢复来源或本地资料已变化，请重新校验后再确认。", language);

    struct Row {
        const char* what;
        // Null when the row changes only the arguments of the apply; undo is null in the same
        // rows.
        std::function<void()> change;   // made after the review
        std::set<std::string> reviewed;
        std::map<std::string, std::filesystem::path> files;
        RecoveryError::Case expected;
        std::int64_t conflicts;  // for unresolvedConflicts
        std::function<void()> undo;
    };
    auto fewerFiles = extracted.files;
    fewerFiles.erase("item-c");
    auto moreFiles = extracted.files;
    // The extra id points at a file that really exists, so the refusal comes from the id and not
    // from a missing file.
    moreFiles["item-x"] = extracted.files.at("item-a");
    // The first two rows change the disk and keep the reviewed arguments. The other four leave the
    // disk alone and alter one argument each, so every refusal has a single cause.
    const std::vector<Row> rows{
        {"a file appeared at one new path", [&] { writeFile(other.filesURL() / "inbox/docs/c.txt", "someone else's"); }, reviewed,
         extracted.files, RecoveryError::Case::unresolvedConflicts, 1,
         [&] { std::filesystem::remove_all(other.filesURL() / "inbox/docs"); }},
        {"files appeared at two new paths",
         [&] {
             writeFile(other.filesURL() / "inbox/a.txt", "mine");
             writeFile(other.filesURL() / "inbox/docs/b.txt", "mine too");
         },
         reviewed, extracted.files, RecoveryError::Case::unresolvedConflicts, 2,
         [&] {
             // The docs folder goes as a whole, because the checks after each row expect the
             // folder itself to be absent, not just empty.
             std::filesystem::remove(other.filesURL() / "inbox/a.txt");
             std::filesystem::remove_all(other.filesURL() / "inbox/docs");
         }},
        {"one reviewed item fewer", nullptr, {"item-a", "item-b"}, extracted.files, RecoveryError::Case::changedDuringReview, 0, nullptr},
        {"an item reviewed that the plan does not hold", nullptr, {"item-a", "item-b", "item-c", "item-x"}, extracted.files,
         RecoveryError::Case::changedDuringReview, 0, nullptr},
        {"one decrypted file fewer", nullptr, reviewed, fewerFiles, RecoveryError::Case::changedDuringReview, 0, nullptr},
        {"a decrypted file the plan does not hold", nullptr, reviewed, moreFiles, RecoveryError::Case::changedDuringReview, 0, nullptr},
    };
    // A query without a result gives -1, which cannot pass for a count of 0.
    auto countOf = [&](const char* sql) {
        return other.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::int64_t>(sql).value_or(-1); });
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.change) row.change();
        try {
            other.applyRecoveryImport(source.files, source.itemSignatures, row.reviewed, extracted.manifest, row.files);
            // Records the failure without leaving the loop, so undo still runs and the next row
            // starts clean.
            ADD_FAILURE() << "applied";
        } catch (const RecoveryError& error) {
            EXPECT_EQ(error.errorCase(), row.expected);
            if (row.expected == RecoveryError::Case::unresolvedConflicts) {
                EXPECT_EQ(error.count(), row.conflicts);
                EXPECT_EQ(error.localizedDescription(), L10n::format("vault.conflictsRemain", {std::to_string(row.conflicts)}));
                // The comparison above would also hold if the localized template dropped its
                // argument; this one makes sure the number reaches the reader.
                EXPECT_NE(error.localizedDescription().find(std::to_string(row.conflicts)), std::string::npos);
            } else {
                EXPECT_EQ(error.localizedDescription(), changedText);
            }
        }
        // Undo has to come before the checks, since files placed by the row itself would fail
        // them.
        if (row.undo) row.undo();
        EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/a.txt"));
        EXPECT_FALSE(std::filesystem::exists(other.filesURL() / "inbox/docs"));
        EXPECT_EQ(countOf("SELECT count(*) FROM file_operations"), 0);
        EXPECT_EQ(countOf("SELECT count(*) FROM items"), 0);
    }
    EXPECT_EQ(other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files), 3);
    // The first row had put other content at this path, so the text shows that the file came from
    // the backup.
    EXPECT_EQ(readFile(other.filesURL() / "inbox/docs/c.txt"), "charlie");
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace tessaril::test

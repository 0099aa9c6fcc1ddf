/*
 * Runs the store's import against real files in a sandbox and compares four views of the outcome:
 * the returned result, the disk, the extended attributes and the database rows. The import tests
 * build their sources outside the vault, call importFiles on a folder of the inbox, and then look
 * for leftovers as well as for the copies. Rows and identity markers are checked against each
 * other, since an item must carry the same id in both. Progress callbacks are collected in vectors
 * so that their order and last value can be checked. The last test covers the dated folders made
 * for received items.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/ManagedPaths.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// rfind with position 0 can match only at the start, so this is a prefix test on the last path
// component. The walk enters hidden folders too, and it throws if the folder itself is missing.
bool anyWorkingFile(const fs::path& folder) {
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().rfind(".tessaril-", 0) == 0) return true;
    return false;
}

}  // namespace

TEST_F(VaultFilesTest, BatchImportPicksFreeNamesRecordsItemsAndReportsProgress) {
    // Differs from the source a.pdf only in letter case, and still makes that name count as taken.
    write(inbox() / "A.PDF", "existing");
    store->reconcileWithFileSystem();

    const fs::path outside = sandbox / "outside";
    write(outside / "a.pdf", std::string(3 << 20, 'p'));  // 3 MiB: several progress steps
    write(outside / "folder/inner.txt", "inner");
    write(outside / "folder/deeper/note.md", "# note");
    fs::create_symlink(outside / "a.pdf", outside / "link.pdf");
    ::chmod((outside / "a.pdf").c_str(), 0640);
    // The value is one byte without a terminator. A file system that refuses user attributes stops
    // the test here, because the later attribute check would mean nothing.
    ASSERT_EQ(::setxattr((outside / "a.pdf").c_str(), "user.custom", "v", 1, 0), 0);

    std::vector<std::optional<double>> reports;
    auto result = store->importFiles({outside / "a.pdf", outside / "folder", outside / "link.pdf"}, "inbox", false,
                                     [&](std::optional<double> fraction) { reports.push_back(fraction); });

    // One path per source, in source order: files inside the folder are not listed. The free name
    // keeps the source's own spelling, a.pdf, not that of the existing A.PDF.
    EXPECT_EQ(result.importedPaths, (std::vector<std::string>{"inbox/a (1).pdf", "inbox/folder"}));
    ASSERT_EQ(result.failures.size(), 1u);
    // A failure line starts with the source's file name, a colon and a space; the reason after it
    // is left open.
    EXPECT_EQ(result.failures[0].rfind("link.pdf: ", 0), 0u) << result.failures[0];
    EXPECT_FALSE(anyWorkingFile(inbox()));

    for (const char* p : {"inbox/a (1).pdf", "inbox/folder/inner.txt", "inbox/folder/deeper/note.md"}) {
        // The marker is an optional, so a missing one fails the comparison even if the row lookup
        // gave an empty id.
        EXPECT_EQ(readItemIdentityMarker(store->filesURL() / p), itemIDAt(p)) << p;
    }
    struct stat info {};
    ASSERT_EQ(::stat((inbox() / "a (1).pdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    char value[4] = {};
    // getxattr returns the length of the value, here the single byte of "v".
    EXPECT_EQ(::getxattr((inbox() / "a (1).pdf").c_str(), "user.custom", value, sizeof value), 1);

    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.front().has_value());
    EXPECT_DOUBLE_EQ(*reports.front(), 0.0);
    EXPECT_DOUBLE_EQ(*reports.back(), 1.0);
    // Equal neighbours are allowed: the fraction may stand still but may not fall.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(*reports[i], *reports[i - 1]);
    // The new folder got a row and the new entries manual orders.
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = 'inbox/folder/deeper' AND is_present = 1"), 1);
    // The count is 1 only if the row exists and also has an order.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path = 'inbox/a (1).pdf' AND manual_sort_order IS NOT NULL"), 1);

    // Again: the next free name.
    auto again = store->importFiles({outside / "a.pdf"}, "inbox", false);
    // The number is raised on the original base, so the third file is a (2).pdf and not a (1)
    // (1).pdf.
    EXPECT_EQ(again.importedPaths, (std::vector<std::string>{"inbox/a (2).pdf"}));
}

TEST_F(VaultFilesTest, ImportRefusalsLeaveNothingBehind) {
    fs::create_directories(inbox() / "docs/sub");
    write(inbox() / "docs/in.txt", "x");
    store->reconcileWithFileSystem();
    const fs::path outside = sandbox / "outside";
    // The bytes FF and FE occur in no valid UTF-8 text.
    write(outside / "bad.md", std::string("\xff\xfe not text"));
    write(outside / "tree/ok.txt", "ok");
    // One link inside the tree is enough to refuse the whole source, ok.txt included.
    fs::create_symlink("/etc", outside / "tree/link");

    std::vector<std::optional<double>> reports;
    // Each source fails for its own reason: docs would be copied into its own subfolder, bad.md is
    // not text, and tree holds a link.
    auto result = store->importFiles({inbox() / "docs", outside / "bad.md", outside / "tree"}, "inbox/docs/sub", false,
                                     [&](std::optional<double> f) { reports.push_back(f); });
    EXPECT_TRUE(result.importedPaths.empty());
    EXPECT_EQ(result.failures.size(), 3u);
    EXPECT_FALSE(fs::exists(inbox() / "docs/sub/bad.md"));
    EXPECT_FALSE(anyWorkingFile(inbox()));
    // Stronger than looking for bad.md: a partial copy under another name would show up here too.
    EXPECT_TRUE(fs::is_empty(inbox() / "docs/sub"));

    // Dropping a file on the folder it lives in changes nothing and reports nothing.
    auto skipped = store->importFiles({inbox() / "docs/in.txt"}, "inbox/docs", true);
    // Such a source is in neither list, so imported paths and failures need not add up to the
    // number of sources.
    EXPECT_TRUE(skipped.importedPaths.empty());
    EXPECT_TRUE(skipped.failures.empty());

    // Folders only: progress cannot be known.
    reports.clear();
    store->importFiles({outside / "tree"}, "inbox", false, [&](std::optional<double> f) { reports.push_back(f); });
    for (const auto& report : reports) EXPECT_FALSE(report.has_value());
    // A link to a file is no sized source either: its size is not the target's.
    write(outside / "sized.txt", "sized");
    fs::create_symlink(outside / "sized.txt", outside / "sized-link.txt");
    reports.clear();
    auto linked = store->importFiles({outside / "sized-link.txt", outside / "tree"}, "inbox", false,
                                     [&](std::optional<double> f) { reports.push_back(f); });
    EXPECT_TRUE(linked.importedPaths.empty());
    EXPECT_EQ(linked.failures.size(), 2u);
    // The loop below would also pass on an empty list, so at least one report is required first,
    // although both sources are refused.
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_FALSE(report.has_value());

    // The target is checked even when there is nothing to import.
    EXPECT_THROW(store->importFiles({}, "outbox", false), VaultStore::StoreError);
    EXPECT_EQ(store->importFiles({}, "inbox", false).importedPaths.size(), 0u);
}

// Without a progress closure files and folders take the recursive copy, which keeps extended attributes too
// (an identity marker among them); failure lines come in source order; an empty list reconciles nothing.
TEST_F(VaultFilesTest, ImportKeepsAttributesOnEveryCopyPathAndReportsFailuresInOrder) {
    const fs::path outside = sandbox / "outside";
    write(outside / "plain.txt", "plain");
    write(outside / "tree/inner.txt", "inner");
    write(outside / "tree/sub/deep.txt", "deep");
    write(outside / "bad.md", std::string("\xff\xfe not text"));
    fs::create_symlink(outside / "plain.txt", outside / "link.txt");
    const std::string marker = "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7e";
    // Each entry gets its own name as the value, so an attribute that ended up on the wrong copy
    // would be noticed.
    for (const char* name : {"plain.txt", "tree/inner.txt", "tree/sub/deep.txt", "tree", "tree/sub"}) {
        ASSERT_EQ(::setxattr((outside / name).c_str(), "user.custom", name, std::strlen(name), 0), 0) << name;
    }
    ASSERT_EQ(writeItemIdentityMarker(outside / "plain.txt", marker), 0);

    // Refused and accepted sources alternate, which makes the order of both result lists visible.
    auto result = store->importFiles({outside / "link.txt", outside / "plain.txt", outside / "bad.md", outside / "tree",
                                      outside / "missing.txt"},
                                     "inbox", false);
    EXPECT_EQ(result.importedPaths, (std::vector<std::string>{"inbox/plain.txt", "inbox/tree"}));
    ASSERT_EQ(result.failures.size(), 3u);
    EXPECT_EQ(result.failures[0].rfind("link.txt: ", 0), 0u) << result.failures[0];
    EXPECT_EQ(result.failures[1].rfind("bad.md: ", 0), 0u) << result.failures[1];
    EXPECT_EQ(result.failures[2].rfind("missing.txt: ", 0), 0u) << result.failures[2];
    for (const char* name : {"plain.txt", "tree/inner.txt", "tree/sub/deep.txt", "tree", "tree/sub"}) {
        char value[64] = {};
        const ssize_t length = ::getxattr((inbox() / name).c_str(), "user.custom", value, sizeof value);
        // A missing attribute gives -1; it is turned into an empty string here, because as a size
        // it would become a huge number.
        EXPECT_EQ(std::string(value, length > 0 ? static_cast<std::size_t>(length) : 0), name) << name;
    }
    // The copied marker named no item of this vault: the reconciliation gave the copy its own row.
    EXPECT_EQ(readItemIdentityMarker(inbox() / "plain.txt"), itemIDAt("inbox/plain.txt"));

    // An empty list: the target is checked and its children get manual orders, but nothing new is recorded.
    store->database().write([&](sqlite::Connection& db) { db.execute("UPDATE items SET manual_sort_order = NULL"); });
    // Written behind the store's back: a reconciliation would find this file and give it a row.
    write(inbox() / "unrecorded.txt", "x");
    auto empty = store->importFiles({}, "inbox", false);
    EXPECT_TRUE(empty.importedPaths.empty());
    EXPECT_TRUE(empty.failures.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path = 'inbox/plain.txt' AND manual_sort_order IS NOT NULL"), 1);
    // No row means that the empty import did not scan the folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path = 'inbox/unrecorded.txt'"), 0);
}

// A folder has no size and weighs 1 MiB: a 10 MiB file and a folder are 11 MiB in all, whichever comes first.
TEST_F(VaultFilesTest, ImportProgressWeighsAFolderAsOneMebibyte) {
    const fs::path outside = sandbox / "outside";
    write(outside / "big.bin", std::string(10 << 20, 'b'));
    write(outside / "folder/inner.txt", "inner");
    const struct {
        std::vector<fs::path> sources;
        // The fraction expected once the first source is done: 10/11 is about 0.909, 1/11 about
        // 0.091.
        double afterFirst;
    } rows[] = {
        {{outside / "big.bin", outside / "folder"}, 10.0 / 11.0},
        {{outside / "folder", outside / "big.bin"}, 1.0 / 11.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sources.front().filename().string());
        std::vector<double> reports;
        const auto result = store->importFiles(row.sources, "inbox", false, [&](std::optional<double> fraction) {
            // A failed ASSERT leaves only this callback, not the test, and keeps the empty
            // optional from being dereferenced.
            ASSERT_TRUE(fraction.has_value());
            reports.push_back(*fraction);
        });
        // Both rows import into the same inbox, so the second round gets other free names; only
        // the number of paths is compared.
        EXPECT_EQ(result.importedPaths.size(), 2u);
        ASSERT_FALSE(reports.empty());
        // The big file may report steps of its own, so the expected value only has to occur
        // somewhere; the tolerance absorbs rounding.
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                [&](double f) { return std::abs(f - row.afterFirst) < 1e-12; }))
            << ::testing::PrintToString(reports);
        EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    }
}

// Only files are notes: a folder whose name ends like a note's is copied with the rest of the tree, while a
// note inside it that is not text still fails its whole source.
TEST_F(VaultFilesTest, AFolderNamedLikeANoteIsImportedWithItsTree) {
    const fs::path outside = sandbox / "outside";
    write(outside / "book/chapters.md/one.txt", "one");
    write(outside / "book/index.md", "# index");
    // The bad note lies inside a folder that itself ends in .MD, so the check has to look into
    // such folders.
    write(outside / "broken/pages.MD/bad.md", std::string("\xff\xfe not text"));

    auto result = store->importFiles({outside / "book", outside / "broken"}, "inbox", false);
    EXPECT_EQ(result.importedPaths, (std::vector<std::string>{"inbox/book"}));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].rfind("broken: ", 0), 0u) << result.failures[0];
    EXPECT_FALSE(fs::exists(inbox() / "broken"));
    EXPECT_FALSE(anyWorkingFile(inbox()));
    EXPECT_FALSE(itemIDAt("inbox/book/chapters.md/one.txt").empty());
    EXPECT_FALSE(itemIDAt("inbox/book/index.md").empty());
}

TEST_F(VaultFilesTest, MonthFoldersOfReceivedItems) {
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so 125 and 0 mean January 2025. mktime reads
    // local time; noon keeps an hour's shift from changing the date.
    parts.tm_year = 125;
    parts.tm_mon = 0;
    parts.tm_mday = 7;
    parts.tm_hour = 12;
    const auto date = std::chrono::system_clock::from_time_t(std::mktime(&parts));
    EXPECT_EQ(store->ensureInboxDateDirectory(date), "inbox/2025/2025-01");
    EXPECT_TRUE(fs::is_directory(inbox() / "2025/2025-01"));
    // The row is there without a reconciliation call.
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = 'inbox/2025/2025-01'"), 1);
    EXPECT_EQ(store->ensureInboxDateDirectory(date), "inbox/2025/2025-01");

    parts.tm_year = 126;
    // The path has to be free before a plain file can take the place of the year folder.
    fs::remove_all(inbox() / "2026");
    write(inbox() / "2026", "a file");
    // The blocked folder surfaces as the store's own error type, not as a filesystem_error.
    EXPECT_THROW(store->ensureInboxDateDirectory(std::chrono::system_clock::from_time_t(std::mktime(&parts))),
                 VaultStore::StoreError);
}

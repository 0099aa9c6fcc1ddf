/*
 * Checks what happens when a folder can be listed but the status of a subfolder in it cannot be
 * read. The walker is tested directly in its skip and fail modes. The store is then tested for
 * folder syncing, moving and duplicating, which must raise permission_denied naming shut/inner and
 * leave rows and folders as they were. UnsearchableFolder creates the condition through mode bits,
 * so the thread doing the work must first be made to honour permissions.
 */
#include "tests/support/PermissionsHonoured.hpp"
#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/FileTreeWalk.hpp"

#include <sys/stat.h>

#include <set>

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// A folder that can be listed but not searched: its entries are named, their status cannot be read.
struct UnsearchableFolder {
    // Mode 0600 keeps the read bit, which listing needs, and drops the execute bit, which looking
    // up an entry's status needs. The chmod uses the member because the parameter has already been
    // moved from.
    explicit UnsearchableFolder(fs::path folder) : path(std::move(folder)) { ::chmod(path.c_str(), 0600); }
    // Restores access so that later steps and the removal of the temporary tree can enter the
    // folder again.
    ~UnsearchableFolder() { ::chmod(path.c_str(), 0755); }
    fs::path path;
};

}  // namespace

TEST(FileTreeWalk, AnEntryWhoseStatusCannotBeReadIsSkippedOrEndsTheWalk) {
    test::TempDir root{"tessaril-walk-unreadable"};
    fs::create_directories(root.path() / "open/inner");
    fs::create_directories(root.path() / "shut/inner");
    test::writeFile(root.path() / "shut/file.txt", "x");
    const UnsearchableFolder shut(root.path() / "shut");
    for (const auto mode : {FileTreeWalker::Unreadable::skip, FileTreeWalker::Unreadable::fail}) {
        const bool failing = mode == FileTreeWalker::Unreadable::fail;
        SCOPED_TRACE(failing ? "fail" : "skip");
        std::set<std::string> seen;
        std::optional<fs::filesystem_error> failure;
        bool skipped = false;
        // Root ignores mode bits, so the walk runs inside this helper; without enforcement
        // shut/inner would be readable and neither mode would meet an unreadable entry.
        test::runHonouringPermissions([&] {
            FileTreeWalker walker(root.path(), false, mode);
            try {
                while (auto entry = walker.nextView()) seen.insert(std::string(entry->relativePath()));
            } catch (const fs::filesystem_error& error) {
                failure = error;
            }
            skipped = walker.skippedUnreadable();
            // Both endings are final: after a clean finish or a thrown error, a further call
            // yields nothing instead of resuming.
            EXPECT_FALSE(walker.nextView()) << "the walk is over";
        });
        EXPECT_EQ(seen.count("shut/inner"), 0u) << "an unreadable entry is never listed";
        EXPECT_EQ(skipped, !failing);
        ASSERT_EQ(failure.has_value(), failing);
        if (failing) {
            EXPECT_EQ(failure->code(), std::errc::permission_denied);
            EXPECT_EQ(failure->path1(), root.path() / "shut/inner");
        } else {
            // Only a walk that goes on past shut/inner is sure to reach these; after an error,
            // what was seen depends on the listing order.
            EXPECT_TRUE(seen.count("open/inner"));
            EXPECT_TRUE(seen.count("shut/file.txt")) << "a file is typed by the listing alone";
        }
    }
}

// The folder rows, the folder list and the reconciliation that begins with the rows all end with the error
// of an entry they cannot read, and change nothing; once it can be read again they list it.
TEST_F(VaultFilesTest, AFolderWhoseStatusCannotBeReadEndsTheFolderSyncAndChangesNothing) {
    fs::create_directories(inbox() / "shut/inner");
    fs::create_directories(inbox() / "open");
    write(inbox() / "shut/report.txt", "kept");
    ASSERT_EQ(store->reconcileWithFileSystem(), 1);
    const std::string reportID = itemIDAt("inbox/shut/report.txt");
    // Includes updated_at, so even a rewrite that leaves id, path and presence alone shows up as a
    // difference.
    const auto folderRows = [&] {
        return store->database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT id || ' ' || managed_path || ' ' || is_present || ' ' || updated_at"
                              " FROM managed_directories ORDER BY id",
                              [](const sqlite::Row& row) { return row.get<std::string>(0); });
        });
    };
    const auto rowsBefore = folderRows();
    // The rows are inbox, inbox/open, inbox/shut and inbox/shut/inner.
    ASSERT_EQ(rowsBefore.size(), 4u);
    // The setting is per thread, so it is made from inside isolated(), on whichever thread runs
    // the store's isolated work.
    store->isolated([](VaultStore&) { test::honourPermissionsOnThisThread(); });
    {
        const UnsearchableFolder shut(inbox() / "shut");
        fs::create_directories(inbox() / "new");  // would get a row if the pass went on
        const std::vector<std::pair<const char*, std::function<void()>>> operations{
            {"syncManagedDirectories", [&] { store->syncManagedDirectories(); }},
            {"fetchDirectoryPaths", [&] { store->fetchDirectoryPaths(); }},
            {"reconcileWithFileSystem", [&] { store->reconcileWithFileSystem(); }},
        };
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            try {
                operation();
                ADD_FAILURE() << "no error";
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(error.code(), std::errc::permission_denied);
                EXPECT_EQ(error.path1(), inbox() / "shut/inner");
            }
            EXPECT_EQ(folderRows(), rowsBefore);
            EXPECT_EQ(availability(reportID), "available");
        }
    }
    // The guard's scope has ended, so shut is searchable again, and inbox/new, created while the
    // operations were failing, is now listed.
    const std::vector<std::string> listed = store->fetchDirectoryPaths();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"inbox", "inbox/new", "inbox/open", "inbox/shut", "inbox/shut/inner"}));
}

// A folder is checked whole before it is moved or copied: an entry inside it whose status cannot be read
// ends the operation with that error, and the folder stays where it was.
TEST_F(VaultFilesTest, AFolderWithAnEntryWhoseStatusCannotBeReadIsNeitherMovedNorDuplicated) {
    fs::create_directories(inbox() / "shut/inner");
    fs::create_directories(inbox() / "open");
    write(inbox() / "shut/report.txt", "kept");
    ASSERT_EQ(store->reconcileWithFileSystem(), 1);
    // Covers the places where a result would show: a completed move would replace shut with
    // open/shut, and a duplicate beside the original would add a name to inbox.
    const auto entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(inbox())) names.insert(entry.path().filename().string());
        for (const auto& entry : fs::directory_iterator(inbox() / "open")) names.insert("open/" + entry.path().filename().string());
        return names;
    };
    const auto before = entries();
    store->isolated([](VaultStore&) { test::honourPermissionsOnThisThread(); });
    const UnsearchableFolder shut(inbox() / "shut");
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"moveItems", [&] { store->moveItems({inbox() / "shut"}, "inbox/open"); }},
        {"duplicateEntry", [&] { store->duplicateEntry("inbox/shut"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::permission_denied);
            EXPECT_EQ(error.path1(), inbox() / "shut/inner");
        } catch (const std::exception& error) {
            // Catches other exception types so that they are reported under the current operation
            // and the loop still reaches the next one.
            ADD_FAILURE() << "another error: " << error.what();
        }
        EXPECT_EQ(entries(), before);
    }
}

// The inbox month-folder upgrade with real folders and rows, including trashed items and taken names.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/SettingsStore.hpp"
#include "tests/support/HeldFailingWrite.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;

class MonthFolderUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        store = std::make_unique<VaultStore>(sandbox / "vault");
    }
    void write(const std::string& path) {
        fs::create_directories((store->filesURL() / path).parent_path());
        std::ofstream(store->filesURL() / path) << path;
    }
    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_F(MonthFolderUpgradeTest, LegacyMonthFoldersAndTheirPathsAreUpgradedOnce) {
    write("inbox/2024/202405/a.pdf");
    write("inbox/2024/202405/b.pdf");
    for (const auto* other : {"inbox/2024/202413/x.txt", "inbox/2024/202305/y.txt", "inbox/2024/20245/z.txt",
                              "inbox/20a4/20a405/w.txt"})
        write(other);
    fs::create_directory_symlink(store->filesURL() / "inbox/2024/202413", store->filesURL() / "inbox/2024/202406");
    store->reconcileWithFileSystem();
    const auto b = store->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT id FROM items WHERE name = 'b.pdf'").value();
    });
    store->trashItem("inbox/2024/202405/b.pdf");

    EXPECT_EQ(store->rewriteManagedPathPrefix(), 1);
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/2024-05/a.pdf"));
    for (const auto* kept : {"inbox/2024/202413", "inbox/2024/202305", "inbox/2024/20245", "inbox/20a4/20a405",
                             "inbox/2024/202406"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(store->filesURL() / kept))) << kept;
    store->database().read([](sqlite::Connection& c) {
        EXPECT_EQ(c.fetchOne<std::string>("SELECT path_key FROM items WHERE name = 'a.pdf'").value(),
                  pathKey("inbox/2024/2024-05/a.pdf"));
        EXPECT_EQ(c.fetchOne<std::string>("SELECT original_path FROM trash_entries").value(),
                  "inbox/2024/2024-05/b.pdf");
        return 0;
    });
    EXPECT_EQ(store->fetchItemIncludingTrashed(b).managedPath, "inbox/2024/2024-05/b.pdf");
    EXPECT_EQ(store->rewriteManagedPathPrefix(), 0);

    // A restore now returns the trashed file into the upgraded folder.
    store->restoreTrashEntry(store->fetchTrashEntries().at(0).id);
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/2024-05/b.pdf"));
}

// An upgrade whose rows cannot be rewritten moves its folders back; a folder listing beside it waits for that
// and never shows the new name that is taken back.
TEST_F(MonthFolderUpgradeTest, AListingBesideAFailingUpgradeNeverShowsTheNameTakenBack) {
    write("inbox/2024/202405/a.pdf");
    store->reconcileWithFileSystem();
    ScanGate gate;
    holdThenFailWrite(*store, gate, "BEFORE UPDATE OF managed_path ON main.items");
    auto upgrade = std::async(std::launch::async, [&] {
        try {
            store->rewriteManagedPathPrefix();
        } catch (const std::exception&) {
            return true;
        }
        return false;
    });
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_TRUE(fs::exists(store->filesURL() / "inbox/2024/2024-05"));

    std::vector<std::future<std::vector<std::string>>> reads;
    reads.push_back(std::async(std::launch::async, [&] {
        FileBrowserQuery query;
        query.directory = "inbox/2024";
        std::vector<std::string> folders;
        for (const auto& entry : store->fetchFileBrowserPage(query).items)
            if (entry.isFolder()) folders.push_back(entry.folderPath());
        return folders;
    }));
    waitAnsweredOrHeld(*store, reads);
    EXPECT_TRUE(gate.stillHeld());
    gate.release();
    EXPECT_TRUE(upgrade.get());
    EXPECT_EQ(reads[0].get(), std::vector<std::string>{"inbox/2024/202405"});
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/202405/a.pdf"));
    store.reset();  // its writer holds the gate
}

// A year of full-width numerals is a year folder; its month is read from ASCII digits only, and the stored
// paths below it (more bytes than characters) are rewritten too.
TEST_F(MonthFolderUpgradeTest, AYearOfOtherNumeralsIsUpgradedWithItsPaths) {
    const std::string year = "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94";  // full-width 2024
    const std::string arabicIndicMonth = "\xD9\xA0\xD9\xA5";                              // Arabic-Indic 05
    write("inbox/" + year + "/" + year + "05/a.pdf");
    write("inbox/" + year + "/" + year + arabicIndicMonth + "/b.pdf");
    store->reconcileWithFileSystem();

    EXPECT_EQ(store->rewriteManagedPathPrefix(), 1);
    const std::string upgraded = "inbox/" + year + "/" + year + "-05/a.pdf";
    EXPECT_TRUE(fs::exists(store->filesURL() / upgraded));
    EXPECT_TRUE(fs::exists(store->filesURL() / ("inbox/" + year + "/" + year + arabicIndicMonth + "/b.pdf")));
    store->database().read([&](sqlite::Connection& c) {
        EXPECT_EQ(c.fetchOne<std::string>("SELECT managed_path FROM items WHERE name = 'a.pdf'").value(), upgraded);
        EXPECT_EQ(c.fetchOne<std::string>("SELECT path_key FROM items WHERE name = 'a.pdf'").value(), pathKey(upgraded));
        return 0;
    });
}

// A restore that was under way when the app stopped names its destination in the legacy folder: the upgrade
// rewrites that path too, so the start-up recovery that runs after it finishes the restore in the new folder.
TEST_F(MonthFolderUpgradeTest, ARestoreUnderWayIsFinishedInTheUpgradedFolder) {
    write("inbox/2024/202405/a.pdf");
    write("inbox/2024/202405/b.pdf");
    store->reconcileWithFileSystem();
    const auto b = store->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT id FROM items WHERE name = 'b.pdf'").value();
    });
    store->trashItem("inbox/2024/202405/b.pdf");
    const auto entry = store->fetchTrashEntries().at(0);
    // The move back had happened; the rows had not followed yet.
    store->database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE trash_entries SET state = 'restoring', restore_path = 'inbox/2024/202405/b (1).pdf'"
                  " WHERE id = ?",
                  entry.id);
    });
    fs::rename(store->trashURL() / entry.id / "b.pdf", store->filesURL() / "inbox/2024/202405/b (1).pdf");

    EXPECT_EQ(store->rewriteManagedPathPrefix(), 1);
    EXPECT_EQ(store->database().read([&](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT original_path || '|' || restore_path FROM trash_entries").value();
    }),
              "inbox/2024/2024-05/b.pdf|inbox/2024/2024-05/b (1).pdf");
    EXPECT_TRUE(store->recoverTrashOperations().empty());
    const auto restored = store->fetchItem(b);
    EXPECT_EQ(restored.managedPath, "inbox/2024/2024-05/b (1).pdf");
    EXPECT_TRUE(fs::exists(store->filesURL() / restored.managedPath));
}

TEST_F(MonthFolderUpgradeTest, ATakenNewNameMovesNothing) {
    write("inbox/2024/202405/a.pdf");
    write("inbox/2024/202406/c.pdf");
    fs::create_directories(store->filesURL() / "inbox/2024/2024-05");
    try {
        store->rewriteManagedPathPrefix();
        ADD_FAILURE() << "no error";
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::fileNameAlreadyExists);
    }
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/202405/a.pdf"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/202406/c.pdf"));
}

// A file manager whose n-th move fails (1-based).
class FailingMove : public FileManager {
public:
    explicit FailingMove(int failAt) : failAt_(failAt) {}
    void moveItem(const fs::path& from, const fs::path& to) override {
        if (++moves_ == failAt_) throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::io_error));
        FileManager::moveItem(from, to);
    }

private:
    int failAt_;
    int moves_ = 0;
};

// A move that fails part-way puts the folders already moved back under their old names and throws its own
// error; the rows keep their paths.
TEST_F(MonthFolderUpgradeTest, AFailedMovePutsTheMovedFoldersBack) {
    for (int failAt : {1, 2, 3}) {
        SCOPED_TRACE(failAt);
        TempDir root;
        VaultStore vault(root / "vault", std::make_shared<FailingMove>(failAt));
        const char* legacy[] = {"inbox/2024/202401", "inbox/2024/202402", "inbox/2024/202403"};
        for (const auto* folder : legacy) {
            fs::create_directories(vault.filesURL() / folder);
            std::ofstream(vault.filesURL() / folder / "a.pdf") << folder;
        }
        vault.reconcileWithFileSystem();
        EXPECT_THROW(vault.rewriteManagedPathPrefix(), fs::filesystem_error);
        for (const auto* folder : legacy) EXPECT_TRUE(fs::exists(vault.filesURL() / folder / "a.pdf")) << folder;
        for (const auto* taken : {"inbox/2024/2024-01", "inbox/2024/2024-02", "inbox/2024/2024-03"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(vault.filesURL() / taken))) << taken;
        EXPECT_EQ(vault.database().read([](sqlite::Connection& c) {
            return c.fetchOne<std::int64_t>("SELECT count(*) FROM items WHERE managed_path LIKE 'inbox/2024/2024-%'").value();
        }),
                  0);
    }
}

}  // namespace
}  // namespace tessaril::test

/*
 * Drives runVaultStartupSequence with five injected repair steps, two of which throw, and checks
 * their order, the collected failures and that the file monitor still starts and reports a new
 * file. Each step lambda logs its name in one shared vector, which is what proves the order. A
 * separate test, without the vault fixture, checks that file_copier refuses occupied destinations,
 * copies trees, leaves nothing after a failed copy and reports progress.
 */
#include <atomic>
#include <thread>

#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/FileCopier.hpp"
#include "vault/StartupSequence.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(VaultFilesTest, StartupRepairsRunInOrderAndFailuresDoNotStopTheWatcher) {
    std::vector<std::string> calls;
    VaultStartupRepairSteps steps;
    steps.recoverPhoneImportBatches = [&](VaultStore&) { calls.push_back("phone"); };
    steps.rewriteManagedPathPrefix = [&](VaultStore&) {
        calls.push_back("months");
        throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidManagedPath);
    };
    steps.migrateLegacyTrashFolder = [&](VaultStore&) { calls.push_back("legacy"); };
    steps.recoverTrashOperations = [&](VaultStore&) {
        calls.push_back("recover");
        return std::vector<std::string>{"r1"};
    };
    steps.purgeDueTrashEntries = [&](VaultStore&, std::int64_t now) {
        calls.push_back("purge");
        EXPECT_GT(now, 0);
        throw std::runtime_error("disk trouble");
        // Never reached, but it gives the lambda its vector return type; with the throw alone the
        // type would be deduced as void.
        return std::vector<std::string>{};
    };
    std::atomic<int> changes{0};
    auto result = runVaultStartupSequence(*store, [&] { ++changes; }, steps);
    EXPECT_EQ(calls, (std::vector<std::string>{"phone", "months", "legacy", "recover", "purge"}));
    ASSERT_EQ(result.repairs.failures.size(), 2u);
    EXPECT_EQ(result.repairs.failures[0].title, "Couldn't Upgrade the Old Month Folders");
    EXPECT_EQ(result.repairs.failures[1].title, "Couldn't Prepare the Trash");
    // The ID comes from the recovery step, so the later failure of the purge must not discard what
    // recovery already returned.
    EXPECT_EQ(result.repairs.purgedItemIDs, (std::vector<std::string>{"r1"}));
    ASSERT_TRUE(result.fileMonitor);
    EXPECT_TRUE(result.fileMonitor->isWatching());
    EXPECT_EQ(result.fileMonitor->rootURL(), store->filesURL());

    write(inbox() / "seen.txt", "x");
    // Polls for up to about 3 seconds (300 × 10 ms) and stops at the first notification seen.
    for (int i = 0; i < 300 && changes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(changes.load(), 1);
}

TEST(FileCopierTest, NeverReplacesAndKeepsTrees) {
    test::TempDir root;
    test::writeFile(root / "a.txt", "a");
    test::writeFile(root / "b.txt", "b");
    EXPECT_THROW(file_copier::moveItem(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");
    EXPECT_THROW(file_copier::copyFile(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");
    EXPECT_THROW(file_copier::copyItem(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");

    test::writeFile(root / "tree/x/y.txt", "y");
    file_copier::copyItem(root / "tree", root / "copy");
    EXPECT_EQ(test::readFile(root / "copy/x/y.txt"), "y");
    // One link nested in the tree is enough to make the whole copy fail.
    fs::create_symlink("/etc", root / "tree/x/link");
    EXPECT_THROW(file_copier::copyItem(root / "tree", root / "copy2"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "copy2"));  // a failed copy leaves nothing

    std::vector<std::int64_t> progress;
    // Two full chunks and 10 bytes need at least three progress calls, the last one carrying the
    // running total rather than the final 10 bytes.
    test::writeFile(root / "big.bin", std::string(file_copier::chunkSize * 2 + 10, 'z'));
    file_copier::copyFile(root / "big.bin", root / "big copy.bin", [&](std::int64_t bytes) { progress.push_back(bytes); });
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(file_copier::chunkSize * 2 + 10));
    file_copier::moveItem(root / "big copy.bin", root / "moved.bin");
    EXPECT_TRUE(fs::exists(root / "moved.bin"));
}

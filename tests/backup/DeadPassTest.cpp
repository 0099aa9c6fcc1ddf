// A backup pass killed with SIGKILL in the middle of sealing a file, in a second real process over the same
// vault and target: the next pass must recognise what the dead pass left, remove its temporary containers
// and, once the dead pass's claims have run out, back everything up.

#include "tests/backup/EngineFixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backup/EncryptedContainer.hpp"
#include "platform/Process.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;

// Temporary files below `folder` (the sealing rule's "." + name + "." + UUID + ".tmp").
std::vector<fs::path> temporaryFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) found.push_back(it->path());
    }
    return found;
}

TEST_F(EngineFixture, APassKilledWhileSealingIsClearedOnceItsClaimsRunOut) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    EXPECT_EQ(runPass().backedUpCount, 2);
    // A change to bridge and a large file whose sealing lasts long enough to be killed in the middle.
    changeFile("item-a", "alpha 2");
    addFile("item-big", "inbox/big.bin", "x");
    const auto big = store->filesURL() / "inbox/big.bin";
    constexpr std::int64_t bigSize = std::int64_t(96) << 20;
    fs::resize_file(big, bigSize);
    write([&](sqlite::Connection& c) { c.execute("UPDATE items SET size_bytes = ? WHERE id = 'item-big'", bigSize); });
    addFile("item-c", "inbox/c.txt", "charlie");

    platform::ProcessOptions options;
    options.environment["TESSARIL_DEAD_PASS_VAULT"] = (sandbox.path() / "vault").string();
    options.environment["TESSARIL_DEAD_PASS_TARGET"] = target.string();
    options.environment["TESSARIL_DEAD_PASS_TARGET_ID"] = record.id;
    options.captureOutput = false;
    // The second process (BackupChildProcesses.cpp) kills itself once a temporary container passes 1 MiB.
    auto victim = platform::ChildProcess::spawn({TESSARIL_BACKUP_CHILD_PROCESSES, "die-while-sealing"}, options);
    const auto ended = victim.wait();
    ASSERT_EQ(ended.terminatingSignal, SIGKILL);
    ASSERT_FALSE(temporaryFiles(repository()).empty()) << "the pass was not killed while sealing";
    ASSERT_GT(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'processing'"), 0);

    // A pass a moment later removes the dead pass's temporary containers but leaves its claims to their
    // leases; once they have run out, the next pass backs everything up.
    const auto claimed = value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'processing'");
    advance(1000);
    ASSERT_NO_THROW(runPass());
    EXPECT_TRUE(temporaryFiles(repository()).empty());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'processing'"), claimed);
    advance(300'000);
    BackupMetrics metrics;
    ASSERT_NO_THROW(metrics = runPass());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox"), 0);
    EXPECT_EQ(metrics.backedUpCount, 4);
    EXPECT_TRUE(temporaryFiles(repository()).empty());
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha 2");
    EXPECT_EQ(referencePlaintext("files/inbox/c.txt.tlenc"), "charlie");
    EXPECT_EQ(referenceManifest()["items"].size(), 4u);
}

// A file whose record no longer matches it (changed on disk before the vault noticed, as after a crash)
// fails its event as an invalid container and is tried again; no container of the changed file is left at
// its path.
TEST_F(EngineFixture, AFileThatDiffersFromItsRecordFailsAsAnInvalidContainer) {
    addFile("item-a", "inbox/a.txt", "alpha");
    writeFile(store->filesURL() / "inbox/a.txt", "alpha, longer now");
    EXPECT_THROW(runPass(), backup::BackupPassIncompleteError);
    EXPECT_EQ(value<std::string>("SELECT last_error FROM backup_target_inbox"),
              "inbox/a.txt: " +
                  backup::DWEncryptedContainerError(backup::DWEncryptedContainerError::Case::invalidContainer).localizedDescription());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_item_state"), 0);
    EXPECT_FALSE(fs::exists(repository() / "files/inbox/a.txt.tlenc"));
}

}  // namespace
}  // namespace tessaril::test

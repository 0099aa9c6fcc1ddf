// The vault side of phone imports: commit of a staged batch, its roll-back and the start-up recovery, on a
// real vault folder and database.

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>

#include "platform/Uuid.hpp"
#include "tests/support/ScanGate.hpp"
#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/ManagedPaths.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// Commits staged batches to a real store, or recovers them, then checks the three places a batch
// leaves traces: its staging folder, the receipts folder and the items table. The key passed to
// the commit names its records: <key>.batch-pending is the journal that exists while files are
// moved, and <key>.batch-json is the receipt that remains afterwards. Tests that need a failure or
// a look inside a commit first replace the store with one built over a FileManager subclass. A key
// has exactly 64 characters and no upper-case letters, as the refusal cases below show.
const std::string keyA(64, 'a');
const std::string keyB(64, 'b');

// A well-formed digest rather than a computed one: the tests check only that the commit accepts it
// and copies it to the receipt in file order.
std::string digest(char c) { return std::string(64, c); }

// A missing file reads as an empty string, so comparing the result with non-empty text also proves
// that the file exists.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds are enough here because the ages under test are days apart. A failing ASSERT
// leaves only this helper; the calling test goes on.
void setModificationTime(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// True for one error case only. Returning normally or throwing a StoreError of another case gives
// false, and any other exception passes through to the test.
bool isStoreRefusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const VaultStore::StoreError& error) {
        return error.errorCase() == VaultStore::StoreError::Case::invalidManagedPath;
    }
    return false;
}

// A file manager whose n-th move fails (1-based); 0 never fails.
class FailingMoves : public FileManager {
public:
    // Both counters are atomic, so a test may set them whichever thread the store moves files on.
    std::atomic<int> failAt{0};
    std::atomic<int> moves{0};
    void moveItem(const fs::path& from, const fs::path& to) override {
        // The count is raised before the comparison, so it is at least 1 and never equals a failAt
        // of 0. With failAt 2 the first move works, the second throws before touching the file,
        // and the third and later ones work again, which leaves a roll-back free to move files.
        if (++moves == failAt) throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::io_error));
        FileManager::moveItem(from, to);
    }
};

// A file manager that holds the write of a batch receipt until released and then fails it, so the batch is
// rolled back after its rows were committed.
class HeldFailingReceipts : public FileManager {
public:
    test::ScanGate gate;
    void writeFileAtomically(const fs::path& path, std::string_view bytes) override {
        // Only the receipt is held. The journal has the extension .batch-pending and is written
        // normally, so the commit gets as far as its last step before it stops.
        if (path.extension() == ".batch-json") {
            // Blocks the committing thread until the test releases the gate; the throw that
            // follows makes the receipt fail every time.
            gate.hold();
            throw fs::filesystem_error("injected", path, std::make_error_code(std::errc::no_space_on_device));
        }
        FileManager::writeFileAtomically(path, bytes);
    }
};

// A file manager that keeps a copy of the batch journal as it stands when the receipt is written, that is
// what a crash just before the receipt would leave on disk.
class JournalCapture : public FileManager {
public:
    std::string journal;
    void writeFileAtomically(const fs::path& path, std::string_view bytes) override {
        if (path.extension() == ".batch-json") {
            // The journal lies beside the receipt under the same key, so swapping the extension
            // finds it. It has to be read before the receipt is written, because a finished commit
            // leaves no journal behind.
            auto pending = path;
            pending.replace_extension(".batch-pending");
            journal = readAll(pending);
        }
        FileManager::writeFileAtomically(path, bytes);
    }
};

}  // namespace

class PhoneImportBatchesTest : public VaultFilesTest {
protected:
    fs::path stagingRoot() { return store->phoneImportStagingURL(); }
    // Only builds the path. A test that puts records here before any commit has to create the
    // folder itself.
    fs::path receipts() { return store->metadataURL() / "phone-import-receipts"; }

    // A batch folder with one staged upload per content, named as the server names them.
    std::vector<PhoneImportReceivedFile> stage(const std::vector<std::pair<std::string, std::string>>& namesAndBytes,
                                               fs::path* folderOut = nullptr) {
        // Each call makes a new folder with its own UUID, so one test can stage several batches
        // without their files meeting.
        const fs::path folder = stagingRoot() / platform::randomUUIDUppercase();
        fs::create_directory(folder);
        if (folderOut) *folderOut = folder;
        std::vector<PhoneImportReceivedFile> files;
        for (std::size_t i = 0; i < namesAndBytes.size(); ++i) {
            // The number in the name is the file's position in the batch. The commit relies on
            // this: swapping two URLs is one of the refused cases below.
            const fs::path url = folder / (std::to_string(i) + ".received");
            write(url, namesAndBytes[i].second);
            // The declared size is the real byte count, which the commit checks. The digest letter
            // cycles through the hex letters: index 0 gives 'a', 5 gives 'f' and 6 gives 'a'
            // again.
            files.push_back({url, namesAndBytes[i].first, static_cast<std::int64_t>(namesAndBytes[i].second.size()),
                             digest(static_cast<char>('a' + i % 6))});
        }
        return files;
    }

    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026. mktime reads the
    // fields as local time; noon in the middle of the month keeps the date well inside 2026-03,
    // the folder name the tests expect.
    static platform::Clock::WallTime march2026() {
        std::tm parts{};
        parts.tm_year = 126;
        parts.tm_mon = 2;
        parts.tm_mday = 14;
        parts.tm_hour = 12;
        return std::chrono::system_clock::from_time_t(std::mktime(&parts));
    }
};

TEST_F(PhoneImportBatchesTest, CommitPlacesFilesUnderFreeNamesRecordsThemAndKeepsAReceipt) {
    EXPECT_EQ(stagingRoot(), store->metadataURL() / "phone-import-staging");
    struct stat info {};
    ASSERT_EQ(::stat(stagingRoot().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::path folder;
    // Two uploads with the same name and one empty file: the second photo must get a free name
    // although the first arrives in the same batch, and a size of 0 is valid.
    auto files = stage({{"photo.jpg", "first"}, {"photo.jpg", "second!"}, {"notes.txt", ""}}, &folder);
    // Without a destination the commit derives the folder from the given time, here
    // inbox/2026/2026-03.
    const auto paths = store->commitPhoneImportBatch(files, std::nullopt, march2026(), keyA);

    EXPECT_EQ(paths, (std::vector<std::string>{"inbox/2026/2026-03/photo.jpg", "inbox/2026/2026-03/photo (1).jpg",
                                               "inbox/2026/2026-03/notes.txt"}));
    EXPECT_EQ(readAll(store->filesURL() / paths[1]), "second!");
    for (const auto& path : paths) EXPECT_EQ(availability(itemIDAt(path)), "available") << path;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-pending")));
    ASSERT_EQ(::stat(receipts().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Compared byte for byte: slashes are written as \/, and paths and digests stand in upload
    // order, so entry i of one list belongs to entry i of the other.
    EXPECT_EQ(readAll(receipts() / (keyA + ".batch-json")),
              R"({"paths":["inbox\/2026\/2026-03\/photo.jpg","inbox\/2026\/2026-03\/photo (1).jpg",)"
              R"("inbox\/2026\/2026-03\/notes.txt"],"digests":[")" + digest('a') + R"(",")" + digest('b') + R"(",")" +
                  digest('c') + R"("]})");

    // The phone asks again: the same paths, nothing moved (the staged files are gone by now).
    EXPECT_EQ(store->commitPhoneImportBatch(files, std::nullopt, march2026(), keyA), paths);
    // Still 3 and not 6: the repeated commit was answered from the receipt.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 3);
    // Once one of them was deleted, the repeated commit no longer holds.
    fs::remove(store->filesURL() / paths[2]);
    EXPECT_TRUE(isStoreRefusal([&] { store->commitPhoneImportBatch(files, std::nullopt, march2026(), keyA); }));
}

TEST_F(PhoneImportBatchesTest, ANameOfALiveItemWhoseFileIsMissingIsPassedOver) {
    write(inbox() / "docs" / "Report.pdf", "old");
    store->reconcileWithFileSystem();
    fs::remove(inbox() / "docs" / "Report.pdf");  // the row stays live until the next reconciliation

    // Differs from the missing Report.pdf only in case. On a case-sensitive file system the name
    // would be free, so it is the live row that blocks it, compared without regard to case. The
    // new name keeps the upload's own spelling: report (1).PDF.
    auto files = stage({{"report.PDF", "new"}});
    EXPECT_EQ(store->commitPhoneImportBatch(files, std::string("inbox/docs"), march2026(), keyA),
              (std::vector<std::string>{"inbox/docs/report (1).PDF"}));
}

TEST_F(PhoneImportBatchesTest, RefusalsBeforeTheJournalChangeNothing) {
    struct Case {
        const char* what;
        // Changes the files or the key of an otherwise valid batch in place, so that the refusal
        // can be put down to the named case.
        std::function<void(std::vector<PhoneImportReceivedFile>&, std::string&)> spoil;
    };
    const std::vector<Case> cases = {
        {"257 files", [](auto& files, auto&) { files.resize(257, files.front()); }},
        {"upper-case key", [](auto&, auto& key) { key = std::string(63, 'a') + "A"; }},
        {"short key", [](auto&, auto& key) { key = std::string(63, 'a'); }},
        {"size differs", [](auto& files, auto&) { files[1].size += 1; }},
        {"hidden name", [](auto& files, auto&) { files[0].name = ".profile"; }},
        {"slash in name", [](auto& files, auto&) { files[0].name = "a/b"; }},
        {"backslash in name", [](auto& files, auto&) { files[0].name = "a\\b"; }},
        {"bad digest", [](auto& files, auto&) { files[1].sha256 = std::string(64, 'G'); }},
        {"files out of order", [](auto& files, auto&) { std::swap(files[0].url, files[1].url); }},
        {"folder outside staging", [&](auto& files, auto&) {
             // The path has the right shape, a UUID folder with 0.received in it, but its parent
             // is not the staging root.
             files[0].url = sandbox / platform::randomUUIDUppercase() / "0.received";
         }},
    };
    for (const auto& testCase : cases) {
        fs::path folder;
        auto files = stage({{"a.txt", "aa"}, {"b.txt", "bbb"}}, &folder);
        // A fresh copy for each case, since spoil may change it. The journal check below uses the
        // changed key, the name under which this commit would have written its journal.
        std::string key = keyA;
        testCase.spoil(files, key);
        EXPECT_TRUE(isStoreRefusal([&] { store->commitPhoneImportBatch(files, std::string("inbox"), march2026(), key); }))
            << testCase.what;
        // Looks in the folder that was really staged, even where the case pointed the URL
        // somewhere else.
        EXPECT_TRUE(fs::exists(folder / "0.received")) << testCase.what;
        EXPECT_FALSE(fs::exists(receipts() / (key + ".batch-pending"))) << testCase.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0) << testCase.what;
    }
    EXPECT_TRUE(isStoreRefusal([&] { store->commitPhoneImportBatch({}, std::nullopt, march2026(), keyA); }));
}

TEST_F(PhoneImportBatchesTest, AFailedMoveRollsTheWholeBatchBack) {
    // The old store has to go first: assigning the new one directly would construct it while the
    // old one still had the same vault folder open.
    store.reset();
    auto manager = std::make_shared<FailingMoves>();
    store = std::make_unique<VaultStore>(sandbox / "vault", manager);
    fs::path folder;
    auto files = stage({{"one.txt", "1"}, {"two.txt", "22"}}, &folder);
    // Starts the count at the commit, so that moves made while the store was opened do not shift
    // the failing one. With failAt 2, one.txt is already in the inbox when two.txt fails.
    manager->moves = 0;
    manager->failAt = 2;
    try {
        store->commitPhoneImportBatch(files, std::string("inbox"), march2026(), keyA);
        ADD_FAILURE() << "the commit should fail";
    } catch (const fs::filesystem_error& error) {
        // The caller gets the error of the failed move itself, not one from the roll-back.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
    }
    EXPECT_FALSE(fs::exists(inbox() / "one.txt"));
    // The roll-back does not return files to staging; the uploads are dropped with their folder.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-pending")));
    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-json")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

// The rows and files of a batch are visible to the reads beside the commit only once the batch is kept:
// a read made while the commit still can fail waits for its outcome, and after a roll-back sees nothing.
TEST_F(PhoneImportBatchesTest, ReadsBesideACommitNeverSeeABatchThatIsRolledBack) {
    store.reset();
    auto manager = std::make_shared<HeldFailingReceipts>();
    store = std::make_unique<VaultStore>(sandbox / "vault", manager);
    auto files = stage({{"one.txt", "1"}, {"two.txt", "22"}});
    // Needs a thread of its own because the commit blocks in the gate. The result is true only for
    // the injected error, false if the commit succeeds; any other exception comes out of
    // commit.get().
    auto commit = std::async(std::launch::async, [&] {
        try {
            store->commitPhoneImportBatch(files, std::string("inbox"), march2026(), keyA);
        } catch (const fs::filesystem_error& error) {
            return error.code() == std::make_error_code(std::errc::no_space_on_device);
        }
        return false;
    });
    ASSERT_TRUE(manager->gate.waitEntered());
    // Half done: the reconciliation of the commit has committed both rows.
    ASSERT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 2);

    struct Case {
        const char* what;
        // Reduces reads with different result types to a number of items, so that one loop can
        // compare them all with 0.
        std::function<std::size_t()> read;
    };
    const Case cases[] = {
        {"fetchAllItems", [&] { return store->fetchAllItems().size(); }},
        {"fetchAllItemIDs", [&] { return store->fetchAllItemIDs().size(); }},
        {"findItems", [&] { return store->findItems(std::nullopt, "all", "name", true, std::nullopt, std::nullopt, 20, 0).size(); }},
        {"fetchFileBrowserPage", [&] { return static_cast<std::size_t>(store->fetchFileBrowserPage(FileBrowserQuery{}).total); }},
    };
    std::vector<std::future<std::size_t>> reads;
    for (const auto& testCase : cases) reads.push_back(std::async(std::launch::async, testCase.read));
    // Each read has either answered or is waiting for the commit to settle.
    auto answered = [&] {
        return std::count_if(reads.begin(), reads.end(), [](auto& read) {
            return read.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        });
    };
    // Waits until every read is accounted for, for example 1 answered and 3 waiting for a total of
    // 4. Releasing the gate earlier could let a read start after the roll-back, where finding
    // nothing would prove nothing.
    while (answered() + store->unsettledWork().waitingReads() < static_cast<long>(reads.size())) {
    }
    // The commit was still undecided up to here, so any read that has already answered did so
    // while both rows were in the database.
    EXPECT_TRUE(manager->gate.stillHeld());
    manager->gate.release();
    EXPECT_TRUE(commit.get());

    for (std::size_t index = 0; index < reads.size(); ++index) {
        EXPECT_EQ(reads[index].get(), 0u) << cases[index].what << " saw the batch before its roll-back";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(PhoneImportBatchesTest, RecoveryRollsBackAnInterruptedCommitButNeverAForeignFile) {
    // What a commit leaves when the app dies between the moves and the receipt.
    auto interrupted = [&](const std::string& key, const std::string& name) {
        fs::path folder;
        auto files = stage({{name, "payload " + name}}, &folder);
        struct stat info {};
        // Taken before the rename. A rename within one file system keeps device and inode, so the
        // journal still identifies the file at its new place.
        EXPECT_EQ(::lstat(files[0].url.c_str(), &info), 0);
        const std::string managed = "inbox/" + name;
        fs::create_directories(receipts());
        write(receipts() / (key + ".batch-pending"),
              R"({"stagingName":")" + folder.filename().string() + R"(","entries":[{"stagedName":"0.received",)"
              R"("managedPath":")" + managed + R"(","device":)" + std::to_string(info.st_dev) +
                  R"(,"inode":)" + std::to_string(info.st_ino) + "}]}");
        // Stands in for the commit's move; the reconciliation after it adds the row, and no
        // receipt is written.
        fs::rename(files[0].url, inbox() / name);
        store->reconcileWithFileSystem();
        return folder;
    };
    const fs::path folder = interrupted(keyA, "moved.txt");
    ASSERT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 1);
    // A staging folder that no journal mentions; recovery clears it as well.
    write(stagingRoot() / "leftover" / "0.partial", "never committed");

    store->recoverPhoneImportBatches();
    EXPECT_FALSE(fs::exists(inbox() / "moved.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-pending")));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(stagingRoot()));

    // The same situation, but the user replaced the file in between: it stays, and so does the journal.
    interrupted(keyB, "mine.txt");
    // (Written beside the old file and renamed over it, so that it cannot reuse the old inode number.)
    write(inbox() / "mine.new", "the user's own file");
    fs::rename(inbox() / "mine.new", inbox() / "mine.txt");
    // The path matches the journal but the inode does not, so recovery refuses instead of deleting
    // the file.
    EXPECT_TRUE(isStoreRefusal([&] { store->recoverPhoneImportBatches(); }));
    EXPECT_EQ(readAll(inbox() / "mine.txt"), "the user's own file");
    EXPECT_TRUE(fs::exists(receipts() / (keyB + ".batch-pending")));
}

// The journal a commit writes is what recovery reads: a crash between the moves and the receipt (the journal
// put back, the receipt taken away) is undone from it, files and rows.
TEST_F(PhoneImportBatchesTest, TheCommitsOwnJournalLetsRecoveryUndoACrashBeforeTheReceipt) {
    store.reset();
    auto manager = std::make_shared<JournalCapture>();
    store = std::make_unique<VaultStore>(sandbox / "vault", manager);
    fs::path folder;
    auto files = stage({{"one.txt", "1"}, {"two.txt", "22"}}, &folder);
    std::vector<struct stat> staged(files.size());
    // Recorded before the commit, which moves the files away from these URLs. The journal must
    // hold exactly these numbers.
    for (std::size_t i = 0; i < files.size(); ++i) ASSERT_EQ(::lstat(files[i].url.c_str(), &staged[i]), 0);
    const auto paths = store->commitPhoneImportBatch(files, std::string("inbox"), march2026(), keyA);
    ASSERT_EQ(paths, (std::vector<std::string>{"inbox/one.txt", "inbox/two.txt"}));

    std::string expected = R"({"stagingName":")" + folder.filename().string() + R"(","entries":[)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Every entry but the first is preceded by a comma, and the closing brackets are added at
        // the comparison.
        expected += std::string(i ? "," : "") + R"({"stagedName":")" + std::to_string(i) + R"(.received","managedPath":"inbox\/)" +
                    files[i].name + R"(","device":)" + std::to_string(staged[i].st_dev) + R"(,"inode":)" +
                    std::to_string(staged[i].st_ino) + "}";
    }
    EXPECT_EQ(manager->journal, expected + "]}");

    write(receipts() / (keyA + ".batch-pending"), manager->journal);
    // Without this the receipt would mark the batch as finished, and recovery would keep the files
    // and drop only the journal.
    fs::remove(receipts() / (keyA + ".batch-json"));
    store->recoverPhoneImportBatches();
    for (const auto& path : paths) EXPECT_FALSE(fs::exists(store->filesURL() / path)) << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-pending")));
}

TEST_F(PhoneImportBatchesTest, RecoveryFinishesCommittedBatchesConfirmsReceiptsAndDropsOldOnes) {
    const auto now = std::chrono::system_clock::now();
    fs::create_directories(receipts());
    // A commit that died after its receipt: the journal goes, the files stay.
    fs::path folder;
    auto files = stage({{"kept.txt", "kept"}}, &folder);
    const auto paths = store->commitPhoneImportBatch(files, std::string("inbox"), march2026(), keyA);
    // Journal and receipt now exist for the same key, which is the state after a crash between
    // writing the receipt and removing the journal.
    write(receipts() / (keyA + ".batch-pending"),
          R"({"stagingName":")" + folder.filename().string() + R"(","entries":[]})");
    // Single-file receipts: one confirmed, one pointing outside the files folder.
    write(inbox() / "single.txt", "single");
    const std::string pending = R"({"path":"inbox/single.txt","sha256":")" + digest('d') + R"("})";
    write(receipts() / "one.pending", pending);
    write(receipts() / "escape.pending", R"({"path":"../../etc/passwd","sha256":"x"})");
    // Not valid JSON: recovery has to drop it and still handle the other records.
    write(receipts() / "broken.pending", "{");
    // Receipts of different ages.
    write(receipts() / "old.json", "{}");
    // Age is judged by modification time. Eight days is too old and six is still kept, so the
    // limit lies in between; batch receipts are held to it too.
    setModificationTime(receipts() / "old.json", now - std::chrono::hours(24 * 8));
    write(receipts() / "recent.json", "{}");
    setModificationTime(receipts() / "recent.json", now - std::chrono::hours(24 * 6));
    write(receipts() / (keyB + ".batch-json"), "{}");
    setModificationTime(receipts() / (keyB + ".batch-json"), now - std::chrono::hours(24 * 8));

    store->recoverPhoneImportBatches();

    EXPECT_FALSE(fs::exists(receipts() / (keyA + ".batch-pending")));
    EXPECT_TRUE(fs::exists(store->filesURL() / paths[0]));
    EXPECT_TRUE(fs::exists(receipts() / (keyA + ".batch-json")));
    // Confirming a single-file receipt changes its name from .pending to .json and leaves its
    // bytes as they were.
    EXPECT_EQ(readAll(receipts() / "one.json"), pending);
    EXPECT_FALSE(fs::exists(receipts() / "one.pending"));
    // The test does not reconcile after writing single.txt; the item is expected once recovery has
    // run.
    EXPECT_EQ(availability(itemIDAt("inbox/single.txt")), "available");
    EXPECT_FALSE(fs::exists(receipts() / "escape.pending"));
    EXPECT_FALSE(fs::exists(receipts() / "broken.pending"));
    EXPECT_FALSE(fs::exists(receipts() / "old.json"));
    EXPECT_TRUE(fs::exists(receipts() / "recent.json"));
    EXPECT_FALSE(fs::exists(receipts() / (keyB + ".batch-json")));
}

TEST_F(PhoneImportBatchesTest, RecoveryWorksOnAFreshVaultAndRefusesALinkedStagingFolder) {
    // No batch was ever staged or committed here, so recovery must cope with having nothing to do.
    store->recoverPhoneImportBatches();
    EXPECT_TRUE(fs::is_directory(store->metadataURL() / "phone-import-staging"));

    fs::remove_all(store->metadataURL() / "phone-import-staging");
    fs::create_directory(sandbox / "elsewhere");
    // The link leads to an existing directory, so a check that follows links would accept it; the
    // refusal depends on noticing the link itself.
    fs::create_directory_symlink(sandbox / "elsewhere", store->metadataURL() / "phone-import-staging");
    EXPECT_TRUE(isStoreRefusal([&] { store->phoneImportStagingURL(); }));
}

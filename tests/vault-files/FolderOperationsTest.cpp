/*
 * Runs a VaultStore on a real vault in the fixture's sandbox and checks creating, duplicating,
 * moving and renaming folders, then the recursive folder sizes. Tests put files straight on disk
 * and call reconcileWithFileSystem, so that the database has rows before an operation is tried.
 * Results are then compared in several places: the returned paths, the disk and the rows, where an
 * unchanged id shows that an entry kept its identity. Two FileManager subclasses, handed to the
 * store when it is built, bring about a failing move and a competing writer.
 */
#include <sys/xattr.h>

#include <atomic>
#include <future>
#include <thread>
#include <latch>
#include <map>
#include <optional>

#include "platform/Concurrency.hpp"
#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/ManagedPaths.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// Other exception types pass through and end the test. If nothing is thrown, the failure is
// recorded and itemNotFound only serves as a return value; no test here expects that case, so the
// caller's comparison fails too.
VaultStore::StoreError::Case errorCaseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const VaultStore::StoreError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no StoreError";
    return VaultStore::StoreError::Case::itemNotFound;
}

// Fails the n-th move it is asked for.
class FailingFileManager : public FileManager {
public:
    // Counted from 1, because moves is raised before it is compared; 0 therefore lets every move
    // through.
    std::atomic<int> failOnMove{0};
    std::atomic<int> moves{0};
    void moveItem(const fs::path& from, const fs::path& to) override {
        // The test is for equality, so just one move fails, before it touches the disk. The moves
        // that come after it work again, which lets the store put back what it had already moved.
        if (++moves == failOnMove) {
            throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::io_error));
        }
        FileManager::moveItem(from, to);
    }
};

// Makes `rival` in the parent just before the first folder it is asked to create: another writer that
// lists the same parent and creates its folder between the store's listing and its creation.
class RacingFileManager : public FileManager {
public:
    std::string rival;
    void createSingleDirectory(const fs::path& path) override {
        // The name is cleared after one use, so a later creation meets no rival. An empty name
        // turns the race off.
        if (!rival.empty()) {
            fs::create_directory(path.parent_path() / rival);
            rival.clear();
        }
        FileManager::createSingleDirectory(path);
    }
};

}  // namespace

// A folder made by another writer between the listing and the creation: of the same name, also in another
// letter case or composition, the creation fails with the volume's "file exists" and leaves the rival alone.
TEST_F(VaultFilesTest, CreatingAFolderThatAnotherWriterCreatedMeanwhileFails) {
    struct Case {
        const char* requested;
        const char* rival;
        std::optional<std::string> created;  // nothing: the creation fails
        std::vector<std::string> entries;
    };
    // The second pair differs in letter case alone, the third in composition: one code point for
    // the accented letter against a plain e followed by U+0301. Both need a volume that takes the
    // two spellings for one name. The last pair is the control: an unrelated rival must not stop
    // the creation. The entries are written in sorted order, as the names read from disk are
    // sorted before the comparison.
    const Case cases[] = {
        {"Reports", "Reports", std::nullopt, {"Reports"}},
        {"Reports", "reports", std::nullopt, {"reports"}},
        {"Caf\u00e9", "Cafe\u0301", std::nullopt, {"Cafe\u0301"}},
        {"Reports", "Other", "inbox/Reports", {"Other", "Reports"}},
    };
    for (const auto& [requested, rival, created, entries] : cases) {
        SCOPED_TRACE(rival);
        auto racing = std::make_shared<RacingFileManager>();
        // The old store is closed before its folder is deleted, and each case then starts with an
        // empty inbox.
        store.reset();
        fs::remove_all(sandbox.path() / "vault");
        store = std::make_unique<VaultStore>(sandbox.path() / "vault", racing);
        // Set only after the store is built, so that no folder made while the vault opens can use
        // up the rival.
        racing->rival = rival;
        if (created) {
            EXPECT_EQ(store->createDirectory(requested, "inbox"), *created);
        } else {
            try {
                store->createDirectory(requested, "inbox");
                ADD_FAILURE() << "the folder was created";
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(error.code(), std::errc::file_exists);
            }
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(inbox())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, entries);
        // A failed creation must leave no row either. LIKE ignores the case of ASCII letters in
        // SQLite, so 'inbox/Re%' would also find inbox/reports, and 'inbox/Caf%' covers both
        // compositions; inbox/Other matches neither pattern.
        EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path LIKE 'inbox/Re%'"
                        " OR managed_path LIKE 'inbox/Caf%'"),
                  created ? 1 : 0);
    }
}

TEST_F(VaultFilesTest, CreatingAndDuplicating) {
    fs::create_directory(inbox() / "photos");
    // "Photos" and the existing "photos" differ in case alone, which already counts as taken, so
    // the new folder gets a number instead of an error.
    EXPECT_EQ(store->createDirectory("Photos", "inbox"), "inbox/Photos (1)");
    EXPECT_EQ(store->createDirectory(".notes", "inbox"), "inbox/notes");
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = 'inbox/notes' AND is_present = 1"), 1);
    // A leading dot is dropped from .notes, but .tessaril-x is refused outright and not turned
    // into tessaril-x.
    for (const char* name : {" . ", "", "a/b", "a:b", ".tessaril-x", ".."}) {
        EXPECT_EQ(errorCaseOf([&] { store->createDirectory(name, "inbox"); }), VaultStore::StoreError::Case::invalidFileName)
            << name;
    }
    EXPECT_EQ(errorCaseOf([&] { store->createDirectory("x", "outbox"); }), VaultStore::StoreError::Case::invalidManagedPath);

    write(inbox() / "a.txt", "a");
    store->reconcileWithFileSystem();
    // The first copy has no number and the second gets 1. Duplicating "Copy of a 1.txt" carries
    // the numbering on to 2 and does not stack a second "Copy of" in front.
    EXPECT_EQ(store->duplicateEntry("inbox/a.txt"), "inbox/Copy of a.txt");
    EXPECT_EQ(store->duplicateEntry("inbox/a.txt"), "inbox/Copy of a 1.txt");
    EXPECT_EQ(store->duplicateEntry("inbox/Copy of a 1.txt"), "inbox/Copy of a 2.txt");
    EXPECT_NE(itemIDAt("inbox/Copy of a.txt"), itemIDAt("inbox/a.txt"));

    write(inbox() / "photos/p.txt", "p");
    store->reconcileWithFileSystem();
    EXPECT_EQ(store->duplicateEntry("inbox/photos"), "inbox/Copy of photos");
    // The items inside a duplicated folder get ids of their own as well, so original and copy can
    // be changed separately.
    EXPECT_NE(itemIDAt("inbox/Copy of photos/p.txt"), itemIDAt("inbox/photos/p.txt"));
    EXPECT_EQ(errorCaseOf([&] { store->duplicateEntry("inbox"); }), VaultStore::StoreError::Case::invalidManagedPath);
}

TEST_F(VaultFilesTest, MovingEntries) {
    fs::create_directories(inbox() / "x/y");
    fs::create_directories(inbox() / "one");
    fs::create_directories(inbox() / "two");
    write(inbox() / "x/a.pdf", "a");
    write(inbox() / "one/a.pdf", "1");
    write(inbox() / "two/a.pdf", "2");
    store->reconcileWithFileSystem();
    const std::string first = itemIDAt("inbox/one/a.pdf"), second = itemIDAt("inbox/two/a.pdf");

    // An empty list gives an empty result without an error, even though no folder called nowhere
    // was made.
    EXPECT_TRUE(store->moveItems({}, "nowhere").empty());
    // Three moves are refused: into the folder the item is already in, into a folder below the
    // moved one, and a selection that holds both a folder and a file inside it, where moving x
    // would already take x/a.pdf along.
    EXPECT_EQ(errorCaseOf([&] { store->moveItems({inbox() / "x/a.pdf"}, "inbox/x"); }),
              VaultStore::StoreError::Case::invalidManagedPath);
    EXPECT_EQ(errorCaseOf([&] { store->moveItems({inbox() / "x"}, "inbox/x/y"); }),
              VaultStore::StoreError::Case::invalidManagedPath);
    EXPECT_EQ(errorCaseOf([&] { store->moveItems({inbox() / "x", inbox() / "x/a.pdf"}, "inbox/one"); }),
              VaultStore::StoreError::Case::invalidManagedPath);

    // Both files are called a.pdf. They are placed in list order: the first keeps its name, the
    // second becomes "a (1).pdf", and each id has to follow its own file.
    auto moved = store->moveItems({inbox() / "one/a.pdf", inbox() / "two/a.pdf"}, "inbox/x/y");
    EXPECT_EQ(moved, (std::vector<std::string>{"inbox/x/y/a.pdf", "inbox/x/y/a (1).pdf"}));
    EXPECT_EQ(itemIDAt("inbox/x/y/a.pdf"), first);
    EXPECT_EQ(itemIDAt("inbox/x/y/a (1).pdf"), second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path LIKE 'inbox/x/y/%' AND manual_sort_order IS NOT NULL"), 2);
}

// After a move only the moved folders' rows change: each keeps its id, takes the new path, key and parent,
// and so do its descendants. A moved folder whose marker no longer names its row is left to the full
// synchronisation, which ends with the same rows.
TEST_F(VaultFilesTest, MovingFoldersRewritesTheRowsOfTheMovedTreesAlone) {
    // Treehouse begins with the same letters as Tree but lies outside it. A prefix match without
    // the closing slash would wrongly rewrite its row.
    for (const char* folder : {"Tree/Sub/Deep", "Tree/Other", "Plain", "Dest", "Treehouse"})
        fs::create_directories(inbox() / folder);
    write(inbox() / "Tree/Sub/Deep/n.txt", "n");
    store->reconcileWithFileSystem();
    // Joins id, parent id and path key into one string for comparison. The coalesce is needed
    // because joining a NULL parent would make the whole string NULL.
    const auto rowOf = [&](const std::string& path) {
        return scalar<std::string>("SELECT id || ' ' || coalesce(parent_id, '-') || ' ' || path_key"
                                   " FROM managed_directories WHERE managed_path = ? AND is_present = 1",
                                   path);
    };
    const auto idOf = [&](const std::string& path) {
        return scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = ? AND is_present = 1", path);
    };
    struct Case {
        const char* moved;
        bool markerLost;
    };
    for (const Case& c : {Case{"Tree", false}, Case{"Plain", true}}) {
        const std::string from = std::string("inbox/") + c.moved;
        std::vector<std::string> before;
        for (const auto& path : store->fetchDirectoryPaths())
            if (path == from || path.rfind(from + "/", 0) == 0) before.push_back(path);
        std::map<std::string, std::string> ids;
        // The ids have to be read before the move, since afterwards no present row has the old
        // paths.
        for (const auto& path : before) ids[path] = idOf(path);
        const std::string untouched = rowOf("inbox/Treehouse");
        if (c.markerLost) ::removexattr((inbox() / c.moved).c_str(), directoryIdentityMarkerAttribute);

        EXPECT_EQ(store->moveItems({inbox() / c.moved}, "inbox/Dest"),
                  std::vector<std::string>{"inbox/Dest/" + std::string(c.moved)});
        for (const auto& path : before) {
            // Replaces the leading inbox: inbox/Tree/Sub gives /Tree/Sub, so the new path is
            // inbox/Dest/Tree/Sub and its parent inbox/Dest/Tree.
            const std::string now = "inbox/Dest" + path.substr(std::string("inbox").size());
            const std::string parent = now.substr(0, now.rfind('/'));
            if (!c.markerLost || path != from) {
                EXPECT_EQ(rowOf(now), ids[path] + " " + idOf(parent) + " " + pathKey(now)) << path;
            } else {
                // Without its marker the folder may come back under another id, so the text before
                // the first space is cut off and just parent and key are compared.
                EXPECT_EQ(rowOf(now).substr(rowOf(now).find(' ')), " " + idOf(parent) + " " + pathKey(now)) << path;
            }
            EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE is_present = 1 AND managed_path = '" + path +
                            "'"),
                      0)
                << path;
        }
        EXPECT_EQ(rowOf("inbox/Treehouse"), untouched);
    }
    EXPECT_EQ(availability(itemIDAt("inbox/Dest/Tree/Sub/Deep/n.txt")), "available");
    // The rows are those a full synchronisation gives.
    const auto rows = [&] {
        return store->database().read([](sqlite::Connection& db) {
            return db.fetchAll("SELECT id, coalesce(parent_id, ''), managed_path, path_key FROM managed_directories"
                               " WHERE is_present = 1 ORDER BY managed_path",
                               [](const sqlite::Row& r) {
                                   return r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" +
                                          r.get<std::string>(2) + "|" + r.get<std::string>(3);
                               });
        });
    };
    // Taken before the full synchronisation runs. The ids are part of each line, so a
    // synchronisation that replaced a row by a new one would show up here.
    const auto incremental = rows();
    store->syncManagedDirectories();
    EXPECT_EQ(rows(), incremental);
}

TEST_F(VaultFilesTest, AFailedMoveIsUndoneExactly) {
    auto failing = std::make_shared<FailingFileManager>();
    store.reset();
    store = std::make_unique<VaultStore>(sandbox / "vault", failing);
    fs::create_directories(inbox() / "src");
    fs::create_directories(inbox() / "dst");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(inbox() / "src" / name, name);
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/src/a.txt");

    // Opening the vault and reconciling may have moved files already, so the count starts again
    // just before the move under test.
    failing->moves = 0;
    // When the second move fails, the first has been carried out and must be taken back. That undo
    // has a count above 2 and therefore goes through.
    failing->failOnMove = 2;
    EXPECT_THROW(store->moveItems({inbox() / "src/a.txt", inbox() / "src/b.txt", inbox() / "src/c.txt"}, "inbox/dst"),
                 fs::filesystem_error);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(fs::exists(inbox() / "src" / name)) << name;
    EXPECT_TRUE(fs::is_empty(inbox() / "dst"));
    // The same id and the state "available" show that the row was put back and not replaced by a
    // new one for the same path.
    EXPECT_EQ(itemIDAt("inbox/src/a.txt"), a);
    EXPECT_EQ(availability(a), "available");

    // The link rewrite after the move fails: everything moves back.
    failing->failOnMove = 0;
    // Taking the snapshot succeeds and only the rewriter it returns throws. The error is a
    // runtime_error, which tells this failure apart from the injected filesystem_error of a failed
    // move.
    VaultStore::setNoteImageLinkSnapshotter([](VaultStore&) -> VaultStore::NoteImageLinkRewriter {
        return [](VaultStore&, const auto&) { throw std::runtime_error("rewrite failed"); };
    });
    EXPECT_THROW(store->moveItems({inbox() / "src/a.txt"}, "inbox/dst"), std::runtime_error);
    EXPECT_TRUE(fs::exists(inbox() / "src/a.txt"));
    EXPECT_EQ(itemIDAt("inbox/src/a.txt"), a);
    EXPECT_THROW(store->renameDirectory("inbox/src", "renamed"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(inbox() / "src"));
    EXPECT_FALSE(fs::exists(inbox() / "renamed"));
    EXPECT_EQ(itemIDAt("inbox/src/a.txt"), a);
}

TEST_F(VaultFilesTest, RenamingFolders) {
    fs::create_directories(inbox() / "A");
    fs::create_directories(inbox() / "B");
    write(inbox() / "A/file.txt", "f");
    store->reconcileWithFileSystem();
    const std::string file = itemIDAt("inbox/A/file.txt");
    const std::string folder =
        scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = 'inbox/A' AND is_present = 1");

    // The present name is accepted and changes nothing. A change of letter case alone is refused,
    // as "a" collides with the folder's own name "A", just as "b" does with its neighbour "B".
    EXPECT_EQ(store->renameDirectory("inbox/A", "A"), "inbox/A");
    EXPECT_EQ(errorCaseOf([&] { store->renameDirectory("inbox/A", "a"); }), VaultStore::StoreError::Case::fileNameAlreadyExists);
    EXPECT_EQ(errorCaseOf([&] { store->renameDirectory("inbox/A", "b"); }), VaultStore::StoreError::Case::fileNameAlreadyExists);
    EXPECT_EQ(errorCaseOf([&] { store->renameDirectory("inbox", "x"); }), VaultStore::StoreError::Case::invalidManagedPath);
    EXPECT_EQ(store->renameDirectory("inbox/A", "Renamed"), "inbox/Renamed");
    // Both the file and the folder keep their ids, so whatever refers to them by id still holds
    // after the rename.
    EXPECT_EQ(itemIDAt("inbox/Renamed/file.txt"), file);
    EXPECT_EQ(scalar<std::string>("SELECT id FROM managed_directories WHERE managed_path = 'inbox/Renamed' AND is_present = 1"),
              folder);
}

TEST_F(VaultFilesTest, FolderPathsAndSizes) {
    fs::create_directories(inbox() / "a/b");
    fs::create_directories(inbox() / "file10");
    fs::create_directories(inbox() / "file2");
    fs::create_directories(inbox() / ".hidden");
    fs::create_directory_symlink(inbox() / "a", inbox() / "link");
    write(inbox() / "a/b/hundred.bin", std::string(100, 'h'));
    write(inbox() / "top.bin", std::string(7, 't'));
    store->reconcileWithFileSystem();
    // The hidden folder and the link to a folder are left out. file2 comes before file10 because
    // digits are compared as numbers; character by character the order would be reversed.
    EXPECT_EQ(store->fetchDirectoryPaths(),
              (std::vector<std::string>{"inbox", "inbox/a", "inbox/a/b", "inbox/file2", "inbox/file10"}));

    auto progress = store->fetchDirectorySizeProgress();
    EXPECT_EQ(progress.total, 5);
    EXPECT_EQ(progress.pending, 5);
    auto refreshed = store->refreshDirectorySizes();
    EXPECT_EQ(refreshed.size(), 5u);
    EXPECT_EQ(refreshed["inbox/a/b"].byteCount, 100);
    EXPECT_EQ(refreshed["inbox/a"].byteCount, 100);
    // Sizes include everything below a folder: 100 bytes from a/b/hundred.bin and 7 from top.bin
    // make 107. An empty folder gets a computed 0.
    EXPECT_EQ(refreshed["inbox"].byteCount, 107);
    EXPECT_EQ(refreshed["inbox/file2"].byteCount, 0);
    // A refresh returns just the folders it has computed, so a second one with nothing pending
    // returns none.
    EXPECT_TRUE(store->refreshDirectorySizes().empty());
    EXPECT_EQ(store->fetchDirectorySizeProgress().completed, 5);

    // Trashing the item raises its ancestors; the next refresh lowers them.
    store->database().write([&](sqlite::Connection& db) {
        // The row is changed by plain SQL, without a store method, and the folders above it must
        // still become pending.
        db.execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE name = 'hundred.bin'");
    });
    // An unknown path is missing from the result and raises no error, hence one entry for two
    // paths.
    auto sizes = store->fetchDirectorySizes({"inbox/a", "inbox/none"});
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_TRUE(sizes["inbox/a"].isPending);
    EXPECT_EQ(store->invalidateDirectorySizes(std::string("inbox/a"))["inbox/a"].byteCount, 0);
    EXPECT_EQ(store->fetchDirectorySizes({"inbox"})["inbox"].byteCount, 7);
    EXPECT_TRUE(store->invalidateDirectorySizes(std::string("inbox/none")).empty());
    EXPECT_TRUE(store->fetchDirectorySizes({}).empty());
}

// While a refresh runs, every folder still to compute counts as running, none as pending.
TEST_F(VaultFilesTest, ARunningSizeRefreshShowsEveryPendingFolderAsRunning) {
    fs::create_directories(inbox() / "a/b");
    write(inbox() / "a/b/ten.bin", std::string(10, 't'));
    store->reconcileWithFileSystem();
    const auto before = store->fetchDirectorySizeProgress();
    ASSERT_EQ(before.pending, 3);
    // The refresh cannot store its sizes while another write holds the database.
    std::promise<void> hold;
    std::atomic<bool> writing{false};
    // The writer must hold the database before the refresh starts; otherwise the refresh could
    // finish before its running state is seen. The flag is set inside the write for that reason.
    std::thread writer([&] {
        store->database().write([&](sqlite::Connection&) {
            writing = true;
            hold.get_future().wait();
        });
    });
    while (!writing) std::this_thread::yield();
    // The async policy starts the refresh at once; a deferred one would not run until get() and
    // the loop below would wait in vain.
    auto first = std::async(std::launch::async, [&] { return store->refreshDirectorySizes(); });
    // The refresh registers itself before it reads; give it up to 20 s to get there.
    DirectorySizeProgress during = store->fetchDirectorySizeProgress();
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         during.running == 0 && std::chrono::steady_clock::now() < end; during = store->fetchDirectorySizeProgress())
        std::this_thread::yield();
    // The write is released and the thread joined before anything is checked, because leaving the
    // test with a joinable thread would end the whole process.
    hold.set_value();
    writer.join();
    EXPECT_EQ(during.running, 3);
    EXPECT_EQ(during.pending, 0);
    EXPECT_EQ(during.completed, before.completed);
    const auto refreshed = first.get();
    ASSERT_EQ(refreshed.size(), 3u);
    EXPECT_EQ(refreshed.at("inbox/a/b").byteCount, 10);
    EXPECT_EQ(store->fetchDirectorySizeProgress().running, 0);
}

// A folder that changes after the refresh read the items keeps its old size and stays pending, and is left out
// of what the refresh returns; here the first size stored raises the other folder as an item added meanwhile would.
TEST_F(VaultFilesTest, AFolderChangedDuringTheRefreshStaysPending) {
    fs::create_directories(inbox() / "x");
    fs::create_directories(inbox() / "y");
    write(inbox() / "x/one.bin", std::string(1, 'x'));
    write(inbox() / "y/two.bin", std::string(2, 'y'));
    store->reconcileWithFileSystem();
    store->refreshDirectorySizes();
    store->database().write([&](sqlite::Connection& db) {
        // Both folders become pending as their revision moves past the computed one. Say both go
        // from r to r+1 and x is stored first: the trigger raises y to r+2, so the size worked out
        // for y at r+1 is out of date. The last condition spares a folder whose size is already
        // stored.
        db.executeScript(R"sql(
UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1 WHERE managed_path IN ('inbox/x', 'inbox/y');
CREATE TRIGGER raise_the_other AFTER UPDATE OF recursive_size_computed_revision ON managed_directories
WHEN NEW.managed_path IN ('inbox/x', 'inbox/y') BEGIN
  UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1
  WHERE managed_path IN ('inbox/x', 'inbox/y') AND managed_path <> NEW.managed_path
  AND recursive_size_revision <> recursive_size_computed_revision;
END;
)sql");
    });
    const auto refreshed = store->refreshDirectorySizes();
    // Has to stop the test on failure, as the next line reads the first entry. Either folder may
    // be stored first, so the test finds out which one it was.
    ASSERT_EQ(refreshed.size(), 1u);
    const std::string stored = refreshed.begin()->first;
    const std::string other = stored == "inbox/x" ? "inbox/y" : "inbox/x";
    ASSERT_TRUE(stored == "inbox/x" || stored == "inbox/y") << stored;
    const auto sizes = store->fetchDirectorySizes({"inbox/x", "inbox/y"});
    EXPECT_FALSE(sizes.at(stored).isPending);
    EXPECT_TRUE(sizes.at(other).isPending);
    EXPECT_EQ(sizes.at(other).byteCount, other == "inbox/x" ? 1 : 2) << "the old size stays";
    EXPECT_EQ(store->fetchDirectorySizeProgress().pending, 1);
}

TEST_F(VaultFilesTest, SizeRefreshesAskedFromEveryPoolThreadAtOnceAllEnd) {
    // Every thread of the shared pool asks for the refresh while none is free: the refresh cannot wait for
    // a pool thread of its own.
    fs::create_directories(inbox() / "a");
    write(inbox() / "a/ten.bin", std::string(10, 't'));
    store->reconcileWithFileSystem();
    auto& pool = platform::WorkerPool::shared();
    const unsigned threads = pool.threadCount();
    // Each task waits here until every pool thread holds one, so the number of tasks must equal
    // the number of threads; with fewer, none would get past the latch.
    std::latch allBusy(threads);
    std::vector<platform::TaskHandle<std::optional<std::int64_t>>> asks;
    for (unsigned i = 0; i < threads; ++i)
        asks.push_back(pool.submit(0, [&](platform::TaskContext&) {
            allBusy.arrive_and_wait();
            store->refreshDirectorySizes();
            // Read after the task's own refresh call returns, so a call that finds another refresh
            // under way must not come back before the size is stored.
            return store->fetchDirectorySizes({"inbox/a"})["inbox/a"].byteCount;
        }));
    for (auto& ask : asks) {
        // The time limit turns a deadlock into a reported failure, where get() alone would block
        // without end.
        ASSERT_TRUE(ask.waitFor(std::chrono::seconds(60))) << "a refresh never ended with " << threads << " pool threads";
        EXPECT_EQ(ask.get(), 10);
    }
}

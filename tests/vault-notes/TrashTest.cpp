// The recoverable trash with real files: entries under .trash/<id>/, restore under a free name, purge at
// exactly purge_after, a direct purge in any state, recovery after a killed process or an interrupted
// restore, the older trash layout moved in, links refused.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;
using StoreError = VaultStore::StoreError;

// A file manager whose moves and removals of paths below a chosen folder fail while `failing` is set.
class FailingBelow : public FileManager {
public:
    // Set by the test once the store exists, because the trash path comes from the store.
    fs::path folder;
    // Off at first, so that a test can fill the vault and its trash undisturbed.
    bool failing = false;
    // Looks at the source alone: with the trash as the folder, a move out of it fails while one
    // into it passes. It throws before the real move, so the files stay where they were.
    void moveItem(const fs::path& from, const fs::path& to) override {
        if (hits(from)) throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::io_error));
        FileManager::moveItem(from, to);
    }
    // Throws before anything is removed, with another error code than a failing move.
    void removeItem(const fs::path& path) override {
        if (hits(path)) throw fs::filesystem_error("injected", path, std::make_error_code(std::errc::permission_denied));
        FileManager::removeItem(path);
    }

private:
    // The added "/" means that the folder itself does not count as below it, nor does a neighbour
    // whose name merely starts the same.
    bool hits(const fs::path& path) const {
        return failing && path.string().rfind(folder.string() + "/", 0) == 0;
    }
};

// Builds a vault for each test and follows items through trashing, restoring and purging. An entry
// has a row in trash_entries and a folder under the trash named by its id, and its items carry
// trashed_at and purge_after; tests check that rows and files agree. Interrupted operations are
// staged by setting an entry's state in SQL, by a file manager that fails on demand, or by killing
// a child process.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        open();
    }
    // Reopening needs store.reset() first, as the new store is constructed before the old one is
    // replaced.
    void open() { store = std::make_unique<VaultStore>(sandbox / "vault"); }
    fs::path inbox() const { return store->filesURL() / "inbox"; }
    // Writes past the store and creates the parent folders. The file has no item row until
    // reconcileWithFileSystem() runs.
    void write(const std::string& managedPath, const std::string& bytes) {
        fs::create_directories((store->filesURL() / managedPath).parent_path());
        std::ofstream(store->filesURL() / managedPath) << bytes;
    }
    // Tests fetch ids before trashing, so that an item can be followed after its path has changed.
    std::string idAt(const std::string& managedPath) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT id FROM items WHERE managed_path = ?", managedPath).value();
        });
    }
    // Takes the finished statement without bound values, so callers join ids into the SQL text.
    std::int64_t count(const std::string& sql) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<std::int64_t>(sql).value(); });
    }
    // No exception is recorded as a failure; a StoreError of another case fails the comparison,
    // and other exceptions pass through.
    static void expectStoreError(StoreError::Case expected, const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.errorCase(), expected);
        }
    }

    // Destroyed in reverse order, so the store closes before its environment and folder go.
    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_F(TrashTest, MoveToTrashMakesOneEntryPerTopLevelPathAndReportsRefusals) {
    write("inbox/docs/a.pdf", "a");
    write("inbox/docs/b.txt", "b");
    write("inbox/c.txt", "c");
    fs::create_symlink(inbox() / "c.txt", inbox() / "link.txt");
    store->reconcileWithFileSystem();
    const auto a = idAt("inbox/docs/a.pdf"), b = idAt("inbox/docs/b.txt"), c = idAt("inbox/c.txt");

    // An empty request is allowed and trashes nothing.
    EXPECT_TRUE(store->moveToTrash({}).itemIDs.empty());
    // "inbox/docs" covers the a.pdf inside it, so the two make one entry. The link and the path
    // with ".." are refused without stopping the others.
    auto result = store->moveToTrash({"inbox/docs/a.pdf", "inbox/docs", "inbox/c.txt", "inbox/link.txt", "inbox/../x"});
    // The order of the returned ids is not part of what is checked, so both lists are sorted.
    std::sort(result.itemIDs.begin(), result.itemIDs.end());
    std::vector<std::string> expected{a, b, c};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result.itemIDs, expected);
    // Failed paths come back in sorted order and not in that of the request: "." sorts before "l".
    EXPECT_EQ(result.failedPaths, (std::vector<std::string>{"inbox/../x", "inbox/link.txt"}));
    EXPECT_TRUE(result.failureMessage && !result.failureMessage->empty());
    EXPECT_FALSE(fs::exists(inbox() / "docs"));
    EXPECT_TRUE(fs::is_symlink(inbox() / "link.txt"));

    auto entries = store->fetchTrashEntries();
    // Three items but two entries: the docs folder with both its files, and c.txt.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_TRUE(fs::exists(store->trashURL() / entry.id / entry.name));
        // Thirty days in milliseconds: 30 × 86,400,000 = 2,592,000,000.
        EXPECT_EQ(entry.purgeAfter, entry.trashedAt + 2'592'000'000);
        // An entry for a single file names that file's item for its thumbnail; a folder entry has
        // none.
        EXPECT_EQ(entry.thumbnailItemID, entry.isDirectory ? std::nullopt : std::optional<std::string>(c));
    }
    // The items carry the same thirty days as their entries, and trashing counts as an update of
    // the row.
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE trashed_at IS NOT NULL AND trashed_at = updated_at"
                    " AND purge_after = trashed_at + 2592000000"),
              3);
    // The ordinary lookup treats a trashed item as absent; the next call is the one that still
    // finds it.
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchItem(a); });
    EXPECT_EQ(store->fetchItemIncludingTrashed(a).id, a);

    // "inbox" itself is refused and its descendant dropped with it.
    auto refused = store->moveToTrash({"inbox", "inbox/link.txt"});
    EXPECT_TRUE(refused.itemIDs.empty());
    // The link is not listed as a failure of its own, although it was refused when asked for by
    // itself above.
    EXPECT_EQ(refused.failedPaths, (std::vector<std::string>{"inbox"}));
    // Text that is not an entry id gives the same error as an entry that does not exist.
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchTrashEntryState("not-a-uuid"); });
}

// Each refused path comes back with the text of an invalid path, and the others of the call are trashed;
// a single trash of such a path throws and writes nothing.
TEST_F(TrashTest, RefusedPathsCarryTheInvalidPathTextAndTrashNothing) {
    write("inbox/ok.txt", "ok");
    write("elsewhere.txt", "e");
    write("inbox/target.txt", "t");
    fs::create_symlink(inbox() / "target.txt", inbox() / "link.txt");
    fs::create_directories(inbox() / "empty");
    store->reconcileWithFileSystem();
    const auto ok = idAt("inbox/ok.txt");
    // Taken from the error itself, so the comparison does not depend on the wording or the
    // language.
    const std::string invalidPathText = VaultStore::StoreError(StoreError::Case::invalidManagedPath).localizedDescription();

    // A link, a "." or ".." piece, a path outside the inbox; a missing file fails on reading its values.
    const std::string refusals[] = {"inbox/link.txt", "inbox/../elsewhere.txt", "elsewhere.txt", "inbox/./ok.txt",
                                    "inbox/missing.txt"};
    // Both ways in are tried for each path: moveToTrash reports the failure in its result, while
    // trashItem throws it.
    for (const auto& path : refusals) {
        auto result = store->moveToTrash({path});
        EXPECT_TRUE(result.itemIDs.empty()) << path;
        EXPECT_EQ(result.failedPaths, std::vector<std::string>{path});
        // Its path is well formed, so it fails later, on the file system. The text comes from
        // there and is checked just for being present.
        if (path == "inbox/missing.txt") {
            EXPECT_TRUE(result.failureMessage && !result.failureMessage->empty());
            EXPECT_ANY_THROW(store->trashItem(path));
        } else {
            EXPECT_EQ(result.failureMessage.value_or(""), invalidPathText) << path;
            expectStoreError(StoreError::Case::invalidManagedPath, [&] { store->trashItem(path); });
        }
    }
    // The refusals happened before an entry row was written.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 0);
    EXPECT_TRUE(fs::is_symlink(inbox() / "link.txt"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "elsewhere.txt"));

    // One refused path among good ones: the file and the empty folder are still trashed, and the
    // message is that of the refused one.
    auto mixed = store->moveToTrash({"elsewhere.txt", "inbox/ok.txt", "inbox/empty"});
    EXPECT_EQ(mixed.itemIDs, std::vector<std::string>{ok});
    EXPECT_EQ(mixed.failedPaths, std::vector<std::string>{"elsewhere.txt"});
    EXPECT_EQ(mixed.failureMessage.value_or(""), invalidPathText);

    // The empty folder has an entry without items and comes back as an empty folder.
    std::map<std::string, VaultStore::TrashEntry> entries;
    for (const auto& entry : store->fetchTrashEntries()) entries.emplace(entry.name, entry);
    ASSERT_EQ(entries.size(), 2u);
    const auto& empty = entries.at("empty");
    EXPECT_TRUE(empty.isDirectory);
    EXPECT_TRUE(store->fetchTrashEntryItemIDs(empty.id).empty());
    EXPECT_EQ(store->fetchTrashEntryItemIDs(entries.at("ok.txt").id), std::vector<std::string>{ok});
    EXPECT_FALSE(fs::exists(inbox() / "empty"));
    // No item row records this folder, so the entry alone has to bring it back.
    store->restoreTrashEntry(empty.id);
    EXPECT_TRUE(fs::is_directory(inbox() / "empty"));
    EXPECT_TRUE(fs::is_empty(inbox() / "empty"));
}

// The Trash page lists only 'trashed' entries; an entry id is a UUID looked up as given; the preview of a
// trashed file finds its item, a folder entry has none.
TEST_F(TrashTest, TheTrashListsOnlyTrashedEntriesAndLooksIdsUpAsGiven) {
    write("inbox/p.txt", "p");
    write("inbox/folder/q.txt", "q");
    store->reconcileWithFileSystem();
    const auto p = idAt("inbox/p.txt");
    store->trashItem("inbox/p.txt");
    store->trashItem("inbox/folder");
    std::map<std::string, VaultStore::TrashEntry> entries;
    for (const auto& entry : store->fetchTrashEntries()) entries.emplace(entry.name, entry);
    const auto file = entries.at("p.txt"), folder = entries.at("folder");

    // The result pairs the item with the place of its file inside the trash, from where a preview
    // can read it.
    const auto preview = store->fetchTrashedFileItem(file.id);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->first.id, p);
    EXPECT_EQ(preview->second, store->trashURL() / file.id / "p.txt");
    EXPECT_FALSE(store->fetchTrashedFileItem(folder.id).has_value());
    // A file name is not an entry id, even when an entry of that name exists.
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchTrashedFileItem("p.txt"); });

    // The same id in capitals must not match. toupper needs an unsigned char, since a negative
    // value would be undefined behaviour.
    std::string upper = file.id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchTrashEntryState(upper); });
    EXPECT_EQ(store->fetchTrashEntryState(file.id).state, "trashed");

    // The state is set in SQL without moving a file, so the entry vanishes from the list by its
    // state alone. The untouched folder entry shows that the list still works.
    for (const char* state : {"prepared", "restoring", "purging"}) {
        store->database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE trash_entries SET state = ? WHERE id = ?", std::string(state), file.id);
        });
        const auto listed = store->fetchTrashEntries();
        ASSERT_EQ(listed.size(), 1u) << state;
        EXPECT_EQ(listed[0].id, folder.id) << state;
        EXPECT_FALSE(store->fetchTrashedFileItem(file.id).has_value()) << state;
    }
}

// Paths of one request are compared as Unicode text: a decomposed spelling of a folder given with its
// composed one counts once, a path below either spelling goes with the folder, and the refusals come back in
// the code-point order of the composed forms (decomposed "é" sorts after "f", composed "é" does too).
TEST_F(TrashTest, MoveToTrashComparesTheRequestsPathsByCanonicalEquivalence) {
    // The same visible name in two spellings: "é" as U+00E9, and as "e" followed by the accent
    // U+0301. Their bytes differ, so a plain string comparison would take them for two folders.
    const std::string composedFolder = "inbox/Caf\u00e9", decomposedFolder = "inbox/Cafe\u0301";
    write(composedFolder + "/a.pdf", "a");
    store->reconcileWithFileSystem();
    const auto a = idAt(composedFolder + "/a.pdf");

    // The folder twice and a file below its other spelling make one entry holding one item.
    auto result = store->moveToTrash({composedFolder, decomposedFolder + "/a.pdf", decomposedFolder});
    EXPECT_EQ(result.itemIDs, (std::vector<std::string>{a}));
    EXPECT_TRUE(result.failedPaths.empty());
    EXPECT_FALSE(result.failureMessage);
    ASSERT_EQ(store->fetchTrashEntries().size(), 1u);
    // The entry keeps the spelling that the folder has on disk.
    EXPECT_EQ(store->fetchTrashEntries()[0].originalPath, composedFolder);
    EXPECT_FALSE(fs::exists(store->filesURL() / composedFolder));

    // By its raw code points this name starts with "e" (U+0065) and would come before "f"
    // (U+0066). Composed, it starts with U+00E9 and comes after. The path is still returned as it
    // was given.
    const std::string decomposedName = "inbox/e\u0301.txt";
    auto refused = store->moveToTrash({decomposedName, "inbox/f.txt"});
    EXPECT_EQ(refused.failedPaths, (std::vector<std::string>{"inbox/f.txt", decomposedName}));
}

TEST_F(TrashTest, RestoreFindsAFreeNameAndBringsAFolderBackWhole) {
    write("inbox/report.pdf", "old");
    write("inbox/docs/x.txt", "x");
    store->reconcileWithFileSystem();
    const auto report = idAt("inbox/report.pdf"), x = idAt("inbox/docs/x.txt");
    store->trashItem("inbox/report.pdf");
    store->trashItem("inbox/docs");
    // Takes the old place under a name that differs in case alone. That is enough to count as
    // taken, so the restored file becomes "report (1).pdf".
    write("inbox/Report.pdf", "new");
    auto entries = store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) store->restoreTrashEntry(entry.id);

    auto restored = store->fetchItem(report);
    EXPECT_EQ(restored.name, "report (1).pdf");
    EXPECT_EQ(restored.managedPath, "inbox/report (1).pdf");
    EXPECT_TRUE(fs::exists(inbox() / "report (1).pdf"));
    EXPECT_TRUE(fs::exists(inbox() / "Report.pdf"));
    EXPECT_EQ(store->fetchItem(x).managedPath, "inbox/docs/x.txt");
    // A finished restore deletes the entry row and clears the trash dates of its items.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE trashed_at IS NOT NULL OR purge_after IS NOT NULL"), 0);
    // The folders named by entry id are removed too, not merely emptied.
    EXPECT_TRUE(fs::is_empty(store->trashURL()));
}

// Where a restore puts things back, and what it writes: the same place and the same key when it is free,
// the inbox itself when the original folder is gone, a cleaned and numbered name otherwise (the full-text
// name follows a renamed file; items below a renamed folder keep their own names), and no restore at all of
// an entry that is being purged.
TEST_F(TrashTest, RestoreGoesBackToItsPlaceOrTheInboxUnderACleanFreeName) {
    write("inbox/same/keep.txt", "k");
    write("inbox/gone/lost.txt", "l");
    write("inbox/docs/x.txt", "x");
    write("inbox/a:b.txt", "colon");
    write("inbox/doomed.txt", "d");
    store->reconcileWithFileSystem();
    const auto keep = idAt("inbox/same/keep.txt"), lost = idAt("inbox/gone/lost.txt"), x = idAt("inbox/docs/x.txt"),
               colon = idAt("inbox/a:b.txt");
    // Remembered with the path key below, to show that a restore to a free place changes neither.
    const auto before = store->fetchItem(keep);
    const auto keyBefore = store->database().read([&](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT path_key FROM items WHERE id = ?", keep).value();
    });
    for (const char* path : {"inbox/same/keep.txt", "inbox/gone/lost.txt", "inbox/docs", "inbox/a:b.txt", "inbox/doomed.txt"})
        store->trashItem(path);
    std::map<std::string, std::string> entryOf;
    for (const auto& entry : store->fetchTrashEntries()) entryOf[entry.name] = entry.id;
    // The original folder of lost.txt is gone, so its restore has to fall back to the inbox.
    fs::remove_all(inbox() / "gone");
    // Differs from "docs" in case alone, so the trashed folder finds its name taken.
    fs::create_directories(inbox() / "DOCS");
    // Cleaning drops the colon from "a:b.txt", and this file already holds the result, "ab.txt".
    // The restored file has to be numbered as well: "ab (1).txt".
    std::ofstream(inbox() / "ab.txt") << "taken";

    // doomed.txt is left out on purpose; it is the entry marked for purging at the end.
    for (const char* name : {"keep.txt", "lost.txt", "docs", "a:b.txt"}) store->restoreTrashEntry(entryOf.at(name));

    // The full-text table keeps its own copy of the name, so it has to be compared apart from the
    // item row.
    auto ftsName = [&](const std::string& itemID) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT name FROM item_fts WHERE item_id = ?", itemID).value();
        });
    };
    struct Expected {
        std::string itemID, managedPath, name;
    };
    // One row for each outcome: the same place, the inbox in place of a missing folder, a numbered
    // folder whose file keeps its name, and a cleaned and numbered file name.
    const Expected expected[] = {
        {keep, "inbox/same/keep.txt", "keep.txt"},
        {lost, "inbox/lost.txt", "lost.txt"},
        {x, "inbox/docs (1)/x.txt", "x.txt"},
        {colon, "inbox/ab (1).txt", "ab (1).txt"},
    };
    for (const auto& e : expected) {
        const auto item = store->fetchItem(e.itemID);
        EXPECT_EQ(item.managedPath, e.managedPath);
        EXPECT_EQ(item.name, e.name) << e.managedPath;
        EXPECT_EQ(ftsName(e.itemID), e.name) << e.managedPath;
        EXPECT_TRUE(fs::is_regular_file(store->filesURL() / e.managedPath)) << e.managedPath;
        EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + e.itemID +
                        "' AND trashed_at IS NULL AND purge_after IS NULL AND availability_state = 'available'"),
                  1)
            << e.managedPath;
    }
    EXPECT_EQ(store->fetchItem(keep).name, before.name);
    EXPECT_EQ(store->database().read([&](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT path_key FROM items WHERE id = ?", keep).value();
    }),
              keyBefore);
    // The folder that held the name was neither replaced nor merged into.
    EXPECT_TRUE(fs::is_directory(inbox() / "DOCS"));
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 1);

    // An entry marked for purging is not restored, and nothing moves.
    store->markTrashEntryPurging(entryOf.at("doomed.txt"));
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->restoreTrashEntry(entryOf.at("doomed.txt")); });
    EXPECT_TRUE(fs::exists(store->trashURL() / entryOf.at("doomed.txt") / "doomed.txt"));
    EXPECT_FALSE(fs::exists(inbox() / "doomed.txt"));
    // The refused restore left no trace in the row: the state is unchanged and no restore path was
    // noted.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'purging' AND restore_path IS NULL"), 1);
}

// A purge deletes the rows no reference takes with the item: its vectors and its full-text row, even when
// the trashed file has already gone.
TEST_F(TrashTest, PurgingAnEntryWithoutItsFileDeletesTheItemsVectorsAndFullTextRows) {
    write("inbox/v.txt", "v");
    write("inbox/w.txt", "w");
    store->reconcileWithFileSystem();
    const auto v = idAt("inbox/v.txt"), w = idAt("inbox/w.txt");
    // 384 floats of four bytes are 1536 bytes, the size of the zeroblob stored in the embedding
    // record below.
    std::vector<float> vector(384, 0.0f);
    vector[0] = 1.0f;
    const sqlite::Blob blob(reinterpret_cast<const std::uint8_t*>(vector.data()),
                            reinterpret_cast<const std::uint8_t*>(vector.data()) + vector.size() * sizeof(float));
    store->database().write([&](sqlite::Connection& c) {
        // Both items get a vector, so that w can show that the purge takes no more than the rows
        // of v.
        for (const auto& id : {v, w}) {
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at) VALUES ('multilingual-e5-small-mlx-v1', ?, 1, 'item',"
                      " ?, 'h', zeroblob(1536), 1)",
                      id, id);
            // last_insert_rowid() ties the vector to the record inserted just before on this
            // connection, so the two statements must stay next to each other.
            c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding)"
                      " VALUES (last_insert_rowid(), 'multilingual-e5-small-mlx-v1', ?)",
                      blob);
        }
    });
    ASSERT_EQ(count("SELECT count(*) FROM vec_embeddings"), 2);
    store->trashItem("inbox/v.txt");
    const auto entry = store->fetchTrashEntries().at(0);
    // The file goes but the entry's folder and row stay, as when something outside the store
    // deleted it.
    fs::remove(store->trashURL() / entry.id / "v.txt");

    // A purge answers with the ids of the items it deleted.
    EXPECT_EQ(store->purgeTrashEntry(entry.id), std::vector<std::string>{v});
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + v + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM item_fts WHERE item_id = '" + v + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM embedding_records WHERE item_id = '" + v + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM vec_embeddings"), 1);
    // The count before shows that one vector is left; the join shows that it belongs to w.
    EXPECT_EQ(count("SELECT count(*) FROM embedding_records e JOIN vec_embeddings v ON v.embedding_record_id = e.id"
                    " WHERE e.item_id = '" + w + "'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM item_fts WHERE item_id = '" + w + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 0);
}

TEST_F(TrashTest, DuePurgeIsInclusiveAndADirectPurgeTakesAnEntryInAnyState) {
    write("inbox/old.txt", "old");
    write("inbox/gone.txt", "gone");
    store->reconcileWithFileSystem();
    const auto id = idAt("inbox/old.txt");
    const auto goneID = idAt("inbox/gone.txt");
    store->trashItem("inbox/old.txt");
    store->trashItem("inbox/gone.txt");
    std::map<std::string, VaultStore::TrashEntry> entries;
    for (const auto& entry : store->fetchTrashEntries()) entries.emplace(entry.name, entry);
    const auto& old = entries.at("old.txt");
    const auto& gone = entries.at("gone.txt");

    // A 'trashed' entry whose file has already vanished from the trash: purged without marking, its rows go.
    fs::remove(store->trashURL() / gone.id / "gone.txt");
    // The missing file is no error, and the entry did not have to be marked 'purging' first.
    EXPECT_EQ(store->purgeTrashEntry(gone.id), std::vector<std::string>{goneID});
    EXPECT_FALSE(fs::exists(store->trashURL() / gone.id));
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + goneID + "'"), 0);
    // The entry row is gone, so a second purge finds nothing to work on.
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->purgeTrashEntry(gone.id); });
    EXPECT_TRUE(fs::exists(store->trashURL() / old.id / "old.txt"));

    using std::chrono::milliseconds;
    // purgeAfter counts milliseconds, so it converts straight to the clock's time without
    // rounding.
    const platform::Clock::WallTime due{milliseconds(old.purgeAfter)};
    // One millisecond early nothing is due; at the exact time in the next line the entry is
    // purged.
    EXPECT_TRUE(store->purgeDueTrashEntries(due - milliseconds(1)).empty());
    EXPECT_EQ(store->purgeDueTrashEntries(due), std::vector<std::string>{id});
    EXPECT_FALSE(fs::exists(store->trashURL() / old.id));
    EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
    // The full-text rows are deleted along with the items, for both the direct purge and the due
    // one.
    EXPECT_EQ(count("SELECT count(*) FROM item_fts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 0);
}

// A restore whose move fails puts the entry back in the trash as it was; a purge whose trashed file cannot be
// removed leaves every row; entries left 'purging' are purged by the next due purge whatever their date, and
// by the start-up recovery, both answering with the items that went.
TEST_F(TrashTest, FailedRestoresAndPurgesKeepTheEntryAndPurgingEntriesAreFinishedLater) {
    // The test keeps a share of the manager, so it can switch the failures on and off while the
    // store is using it.
    auto manager = std::make_shared<FailingBelow>();
    // The store made by SetUp is closed before another one opens the same vault.
    store.reset();
    store = std::make_unique<VaultStore>(sandbox / "vault", manager);
    write("inbox/r.txt", "r");
    write("inbox/p.txt", "p");
    write("inbox/q.txt", "q");
    store->reconcileWithFileSystem();
    const auto r = idAt("inbox/r.txt"), p = idAt("inbox/p.txt"), q = idAt("inbox/q.txt");
    for (const char* path : {"inbox/r.txt", "inbox/p.txt", "inbox/q.txt"}) store->trashItem(path);
    std::map<std::string, std::string> entryOf;
    for (const auto& entry : store->fetchTrashEntries()) entryOf[entry.name] = entry.id;
    // Armed after the trashing above. From here on, moving a file out of the trash or removing one
    // inside it fails.
    manager->folder = store->trashURL();
    manager->failing = true;

    EXPECT_THROW(store->restoreTrashEntry(entryOf["r.txt"]), fs::filesystem_error);
    // The entry is back to 'trashed' and the intended restore path is cleared, so the restore can
    // be tried again.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE id = '" + entryOf["r.txt"] +
                    "' AND state = 'trashed' AND restore_path IS NULL"),
              1);
    EXPECT_TRUE(fs::exists(store->trashURL() / entryOf["r.txt"] / "r.txt"));
    EXPECT_FALSE(fs::exists(inbox() / "r.txt"));
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchItem(r); });

    store->markTrashEntryPurging(entryOf["p.txt"]);
    EXPECT_THROW(store->purgeTrashEntry(entryOf["p.txt"]), fs::filesystem_error);
    // The file could not be removed, so the item and its full-text row stay. Deleting them first
    // would leave a trashed file that no row describes.
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + p + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM item_fts WHERE item_id = '" + p + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE id = '" + entryOf["p.txt"] + "' AND state = 'purging'"), 1);
    // The disk works again, so the calls below can finish what was left.
    manager->failing = false;

    // Long before any entry is due: only the one left 'purging' goes.
    const platform::Clock::WallTime early{std::chrono::milliseconds(1)};
    // At one millisecond after the epoch no entry has reached its date, so p goes because of its
    // state.
    EXPECT_EQ(store->purgeDueTrashEntries(early), std::vector<std::string>{p});
    EXPECT_FALSE(fs::exists(store->trashURL() / entryOf["p.txt"]));
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + p + "'"), 0);
    // r and q are still 'trashed' and not due, so the early purge passed them over.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 2);

    store->markTrashEntryPurging(entryOf["q.txt"]);
    // Recovery finishes a marked purge without looking at a date and returns the items it deleted.
    EXPECT_EQ(store->recoverTrashOperations(), std::vector<std::string>{q});
    EXPECT_FALSE(fs::exists(store->trashURL() / entryOf["q.txt"]));
    EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = '" + q + "'"), 0);
    // Just r is left: recovery does not touch an entry that is plainly 'trashed'.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'trashed'"), 1);
}

// Marking an entry for purging sets 'purging' whatever state it is in; an unknown id changes nothing.
TEST_F(TrashTest, MarkingForPurgingTakesAnEntryInAnyState) {
    write("inbox/marked.txt", "m");
    store->reconcileWithFileSystem();
    store->trashItem("inbox/marked.txt");
    const auto entry = store->fetchTrashEntries().at(0);
    // The state is set afresh in each round, since the round before left the entry 'purging'.
    for (const char* state : {"restoring", "prepared", "trashed"}) {
        store->database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE trash_entries SET state = ? WHERE id = ?", std::string(state), entry.id);
        });
        store->markTrashEntryPurging(entry.id);
        EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'purging'"), 1) << state;
    }
    // A well-formed id that belongs to no entry: no error is raised and no row is added.
    store->markTrashEntryPurging("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 1);
}

TEST_F(TrashTest, AnEntryFolderLinkedOutOfTheTrashIsNeitherRestoredNorPurged) {
    write("inbox/keep.txt", "keep");
    store->reconcileWithFileSystem();
    store->trashItem("inbox/keep.txt");
    const auto entry = store->fetchTrashEntries().at(0);
    const auto outside = sandbox / "outside";
    // The entry's folder now lies outside the trash and a link stands in its place, so following
    // it would reach files that the trash does not hold.
    fs::rename(store->trashURL() / entry.id, outside);
    fs::create_directory_symlink(outside, store->trashURL() / entry.id);
    expectStoreError(StoreError::Case::invalidManagedPath, [&] { store->fetchTrashEntry(entry.id); });
    // Marking changes the row alone, so it succeeds; the purge after it is what has to look at the
    // folder.
    store->markTrashEntryPurging(entry.id);
    EXPECT_ANY_THROW(store->purgeTrashEntry(entry.id));
    // The file behind the link is still there after the refused purge.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(TrashTest, AKilledTrashMoveIsCompletedAtStartAndAPreparedEntryWithoutItsFileIsDropped) {
    write("inbox/moved.txt", "m");
    store->reconcileWithFileSystem();
    const auto id = idAt("inbox/moved.txt");
    // Closed before the fork, so that no SQLite connection is shared between the two processes.
    store.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            VaultStore vault(sandbox / "vault");
            vault.database().write([](sqlite::Connection& c) {
                // Function and trigger live on this one connection, which has to be the writer,
                // since that is where the state is updated.
                sqlite3_create_function(
                    c.handle(), "tessaril_test_kill", 0, SQLITE_UTF8, nullptr,
                    [](sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }, nullptr, nullptr);
                // Dies while the entry changes to 'trashed'. That update is lost, but the
                // 'prepared' row written before it is already committed and survives.
                c.execute("CREATE TEMP TRIGGER kill_on_trash AFTER UPDATE OF state ON main.trash_entries"
                          " WHEN NEW.state = 'trashed' BEGIN SELECT tessaril_test_kill(); END");
            });
            vault.trashItem("inbox/moved.txt");
        } catch (...) {
        }
        // A child that was not killed ends normally with status 3, and the parent's check for
        // SIGKILL fails.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    open();
    // Opening the vault leaves the entry as it is; finishing it is the work of
    // recoverTrashOperations() below.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'prepared'"), 1);
    EXPECT_EQ(store->fetchItem(id).id, id);  // still live until recovery
    // A second prepared entry whose file never moved.
    store->database().write([](sqlite::Connection& c) {
        // Written by hand with no file in the trash to match, so there is no move for recovery to
        // complete.
        c.execute("INSERT INTO trash_entries (id, name, original_path, is_directory, trashed_at, purge_after, state)"
                  " VALUES ('11111111-2222-4333-8444-555555555555', 'gone.txt', 'inbox/gone.txt', 0, 1, 2, 'prepared')");
    });
    // The result lists purged items. Completing one move and dropping one entry purges none, so it
    // is empty.
    EXPECT_TRUE(store->recoverTrashOperations().empty());
    // One of the two entries is left: the moved file's became 'trashed', and the one without a
    // file was dropped.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'trashed'"), 1);
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchItem(id); });
    // The item counts as trashed from the entry's own time.
    EXPECT_EQ(count("SELECT count(*) FROM items i JOIN trash_entries t ON t.state = 'trashed' WHERE i.id = '" + id +
                    "' AND i.trashed_at = t.trashed_at AND i.purge_after = t.purge_after"),
              1);
}

TEST_F(TrashTest, AnInterruptedRestoreIsFinishedOrAbandonedAtStartByWhereItsFileIs) {
    write("inbox/x.txt", "x");
    write("inbox/y.txt", "y");
    store->reconcileWithFileSystem();
    const auto x = idAt("inbox/x.txt"), y = idAt("inbox/y.txt");
    store->trashItem("inbox/x.txt");
    store->trashItem("inbox/y.txt");
    std::map<std::string, std::string> entryOf;
    for (const auto& entry : store->fetchTrashEntries()) entryOf[entry.name] = entry.id;
    // Both rows say the same thing, a restore under way with its target noted. Where the file lies
    // is what tells the two cases apart.
    store->database().write([](sqlite::Connection& c) {
        c.execute("UPDATE trash_entries SET state = 'restoring', restore_path = 'inbox/x (1).txt'"
                  " WHERE name = 'x.txt'");
        c.execute("UPDATE trash_entries SET state = 'restoring', restore_path = 'inbox/y.txt'"
                  " WHERE name = 'y.txt'");
    });
    // x's file reached its restore path before the process stopped; y's never left the trash.
    fs::rename(store->trashURL() / entryOf["x.txt"] / "x.txt", inbox() / "x (1).txt");

    EXPECT_TRUE(store->recoverTrashOperations().empty());
    const auto restored = store->fetchItem(x);
    // Recovery uses the path noted in the entry, "x (1).txt", although the original name "x.txt"
    // is free.
    EXPECT_EQ(restored.managedPath, "inbox/x (1).txt");
    EXPECT_EQ(restored.name, "x (1).txt");
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE id = '" + entryOf["x.txt"] + "'"), 0);
    // y goes back to 'trashed' with its restore path cleared, as after a restore that failed.
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE id = '" + entryOf["y.txt"] +
                    "' AND state = 'trashed' AND restore_path IS NULL"),
              1);
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->fetchItem(y); });
    EXPECT_TRUE(fs::exists(store->trashURL() / entryOf["y.txt"] / "y.txt"));
    // A restore of an entry already on its way back is refused before anything moves.
    store->database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE trash_entries SET state = 'restoring', restore_path = 'inbox/y.txt' WHERE id = ?",
                  entryOf["y.txt"]);
    });
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->restoreTrashEntry(entryOf["y.txt"]); });
    // The file is still in the trash, so the refusal came before the move.
    EXPECT_TRUE(fs::exists(store->trashURL() / entryOf["y.txt"] / "y.txt"));
    EXPECT_FALSE(fs::exists(inbox() / "y.txt"));
}

TEST_F(TrashTest, TheOlderTrashLayoutMovesIntoTheTrashAndATakenPlaceStopsIt) {
    write("inbox/a.txt", "a");
    write("inbox/b.txt", "b");
    store->reconcileWithFileSystem();
    const auto a = idAt("inbox/a.txt");
    store->trashItem("inbox/a.txt");
    store->trashItem("inbox/b.txt");
    std::map<std::string, std::string> entryOf;
    for (const auto& entry : store->fetchTrashEntries()) entryOf[entry.name] = entry.id;
    // The older layout: the trashed file itself under the entry id, beside a file of no entry.
    const fs::path legacy = store->metadataURL() / "trash";
    fs::create_directories(legacy);
    for (const auto& [name, id] : entryOf) {
        // Turns the present layout, <id>/<name>, into the older one, where the file itself is
        // named by the id.
        fs::rename(store->trashURL() / id / name, legacy / id);
        // fs::remove deletes a folder only when it is empty, which it is after the move. The
        // migration therefore has to create it again.
        fs::remove(store->trashURL() / id);
    }
    std::ofstream(legacy / "stray") << "s";
    // A leftover folder beside the old trash, which the migration is expected to remove with its
    // contents.
    fs::create_directories(store->metadataURL() / "quicklook-trash" / entryOf["a.txt"]);

    store->migrateLegacyTrashFolder();
    for (const auto& [name, id] : entryOf) {
        EXPECT_TRUE(fs::is_regular_file(store->trashURL() / id / name)) << name;
        EXPECT_FALSE(fs::exists(legacy / id)) << name;
    }
    // A file whose name matches no entry is left where it was, so the old folder stays as well.
    EXPECT_TRUE(fs::exists(legacy / "stray"));
    EXPECT_FALSE(fs::exists(store->metadataURL() / "quicklook-trash"));
    EXPECT_EQ(count("SELECT count(*) FROM trash_entries WHERE state = 'trashed'"), 2);
    // Restoring one entry shows that a migrated file is a full entry again, not just a file in the
    // right place.
    store->restoreTrashEntry(entryOf["a.txt"]);
    EXPECT_EQ(store->fetchItem(a).managedPath, "inbox/a.txt");
    EXPECT_TRUE(fs::exists(inbox() / "a.txt"));

    // A file at both places: the move stops with the file-exists error and leaves both.
    const fs::path current = store->trashURL() / entryOf["b.txt"] / "b.txt";
    // Puts a second copy at the old place while the migrated one is still in the trash.
    fs::copy_file(current, legacy / entryOf["b.txt"]);
    try {
        store->migrateLegacyTrashFolder();
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    // Neither copy may be lost or overwritten, because the migration cannot tell which one is
    // wanted.
    EXPECT_TRUE(fs::exists(current));
    EXPECT_TRUE(fs::exists(legacy / entryOf["b.txt"]));
}

}  // namespace
}  // namespace tessaril::test

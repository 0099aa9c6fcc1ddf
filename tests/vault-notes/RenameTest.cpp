// Item rename with note image links rewritten (fenced code untouched), refusals, undo on a failed rewrite,
// and the picture chooser's page.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;
using StoreError = VaultStore::StoreError;

// Gives each test a vault with a dated picture, inbox/2024/03/05/photo.png, and a report.pdf, both
// known to the database. Tests save notes that link to the picture, rename or move something, and
// compare the note text, its version and the files on disk. Because a rename can touch several
// files, the failure tests check that the old state is back in full.
class RenameTest : public ::testing::Test {
protected:
    // The note parser is installed before a store exists to use it. The two files are written past
    // the store, and the closing reconcile gives them their item rows.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        store = std::make_unique<VaultStore>(sandbox / "vault");
        fs::create_directories(store->filesURL() / "inbox/2024/03/05");
        std::ofstream(store->filesURL() / "inbox/2024/03/05/photo.png") << "png";
        std::ofstream(store->filesURL() / "inbox/report.pdf") << "pdf";
        store->reconcileWithFileSystem();
    }
    // The note hooks are static and outlast the fixture, so they are emptied for the tests that
    // follow. The store goes first, so that none is open while its hooks are taken away.
    void TearDown() override {
        store.reset();
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    // Finds an item by its current name, so after a rename the new name has to be given.
    std::string idNamed(const std::string& name) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT id FROM items WHERE name = ?", name).value();
        });
    }
    // A body that does not throw is recorded as a failure; an exception of another type passes
    // through and fails the test.
    static void expectStoreError(StoreError::Case expected, const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.errorCase(), expected);
        }
    }

    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_F(RenameTest, RenamingAPictureRewritesNoteLinksOutsideFencedCode) {
    auto note = store->createNote("inbox");
    // Of the four links one may change: the relative one in plain text, which leads from the
    // note's folder to the picture. The web address, the path with a leading slash and the copy
    // inside the fence stay.
    const std::string text =
        "![p](2024/03/05/photo.png)\n![web](https://example.com/photo.png) ![abs](/2024/03/05/photo.png)\n"
        "```\n![p](2024/03/05/photo.png)\n```\n";
    const auto version = store->saveNoteText(note.id, text, false).contentVersion;

    // The blanks round the name are trimmed and the extension is kept: "  sunset " becomes
    // "sunset.png".
    auto renamed = store->renameItem(idNamed("photo.png"), "  sunset ");
    EXPECT_EQ(renamed.name, "sunset.png");
    EXPECT_EQ(renamed.managedPath, "inbox/2024/03/05/sunset.png");
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/03/05/sunset.png"));
    EXPECT_EQ(store->readNoteText(note.id),
              "![p](2024/03/05/sunset.png)\n![web](https://example.com/photo.png) ![abs](/2024/03/05/photo.png)\n"
              "```\n![p](2024/03/05/photo.png)\n```\n");
    // The rewrite counts as one save of the note, so its version goes up by exactly one.
    EXPECT_EQ(store->fetchItem(note.id).contentVersion, version + 1);

    // The search ignores case, as "SUN" finds "sunset.png".
    auto choices = store->fetchMarkdownImageChoices("SUN", std::nullopt, 100);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].name, "sunset.png");
    // A limit of 0 is raised to 1, so the one picture still comes back.
    EXPECT_EQ(store->fetchMarkdownImageChoices("", std::nullopt, 0).size(), 1u);
    // The choice passed in marks where the previous page ended. Nothing follows the single
    // picture.
    EXPECT_TRUE(store->fetchMarkdownImageChoices("", choices[0], 10).empty());
}

// The chooser's page size is held to 1...48 whatever the caller asks for, and the pages follow one another.
TEST_F(RenameTest, PictureChoicesComeInPagesOfAtMost48) {
    for (int i = 0; i < 60; ++i) std::ofstream(store->filesURL() / ("inbox/p" + std::to_string(i) + ".jpg")) << "jpg";
    store->reconcileWithFileSystem();
    // Pairs of the limit asked for and the rows expected, on both sides of each bound: 49 is
    // lowered to 48 and 47 is kept, while 0 and -5 are raised to 1.
    const std::pair<int, std::size_t> cases[] = {{100, 48}, {49, 48}, {48, 48}, {47, 47}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& [limit, rows] : cases)
        EXPECT_EQ(store->fetchMarkdownImageChoices("", std::nullopt, limit).size(), rows) << limit;
    const auto first = store->fetchMarkdownImageChoices("", std::nullopt, 100);
    // The last choice of the first page is the starting point of the second, which holds the
    // remaining 13 of the 61 pictures.
    const auto rest = store->fetchMarkdownImageChoices("", first.back(), 100);
    EXPECT_EQ(rest.size(), 61u - 48u);  // 60 pictures and photo.png
}

TEST_F(RenameTest, RefusalsAndUnchangedNames) {
    const auto report = idNamed("report.pdf");
    // Empty, blank, a parent reference, and a name with a path separator.
    for (const std::string name : {"", "  ", "..", "a/b"})
        expectStoreError(StoreError::Case::invalidFileName, [&] { store->renameItem(report, name); });
    // "Report" would give "Report.pdf", which differs from the present name in case alone and
    // counts as taken.
    expectStoreError(StoreError::Case::fileNameAlreadyExists, [&] { store->renameItem(report, "Report"); });
    // Giving the present name again is no error and leaves the path as it was.
    EXPECT_EQ(store->renameItem(report, "report").managedPath, "inbox/report.pdf");
    EXPECT_EQ(store->renameItem(report, "summary").name, "summary.pdf");
    // White space of any script is trimmed: ideographic space, no-break space, line separator.
    EXPECT_EQ(store->renameItem(report, "\xE3\x80\x80" "final\xC2\xA0\xE2\x80\xA8").name, "final.pdf");
    // A name made of nothing but white space is empty after trimming, so it is refused like "".
    expectStoreError(StoreError::Case::invalidFileName, [&] { store->renameItem(report, "\xE3\x80\x80"); });
}

// A rename marks the item for a new item card: the full-text name follows, the index waits, one card job.
TEST_F(RenameTest, ARenameQueuesANewItemCardAndRenamesTheFullTextRow) {
    const auto report = idNamed("report.pdf");
    store->database().write([&](sqlite::Connection& c) {
        // Puts the item in the state of a finished index and removes its jobs, so whatever is
        // found afterwards was written by the rename.
        c.execute("UPDATE items SET index_status = 'ready', item_embedding_stale = 0,"
                  " last_indexed_content_version = content_version WHERE id = ?",
                  report);
        c.execute("DELETE FROM processing_jobs WHERE item_id = ?", report);
    });
    store->renameItem(report, "summary");
    auto one = [&](const std::string& sql) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql, report).value(); });
    };
    EXPECT_EQ(one("SELECT name FROM item_fts WHERE item_id = ?"), "summary.pdf");
    // Joining NULL with || gives NULL in SQL, so the cleared version is spelled out by ifnull
    // before it is compared.
    EXPECT_EQ(one("SELECT index_status || ':' || item_embedding_stale || ':' ||"
                  " ifnull(last_indexed_content_version, 'null') FROM items WHERE id = ?"),
              "pending:1:null");
    // Status, priority and content version of the job. A second job would add another part after a
    // comma and fail the comparison.
    EXPECT_EQ(one("SELECT group_concat(status || ':' || priority || ':' || content_version) FROM processing_jobs"
                  " WHERE item_id = ? AND pipeline_kind LIKE 'item_card%'"),
              "pending:5:1");
    // A name holding NUL is refused.
    expectStoreError(StoreError::Case::invalidFileName, [&] { store->renameItem(report, std::string("a\0b", 3)); });
}

// Moving a folder rewrites a note inside it that shows a picture outside it, relative to its new folder; a
// note whose pictures move with it keeps its text.
TEST_F(RenameTest, MovingAFolderRewritesTheLinksOfTheNotesInsideIt) {
    store->createDirectory("trip", "inbox");
    store->createDirectory("pics", "inbox/trip");
    store->createDirectory("archive", "inbox");
    std::ofstream(store->filesURL() / "inbox/trip/pics/beach.png") << "png";
    store->reconcileWithFileSystem();
    auto outward = store->createNote("inbox/trip");
    auto together = store->createNote("inbox/trip");
    // From inbox/trip one ".." reaches the inbox. After the move the note is in
    // inbox/archive/trip, so the same picture needs two.
    const std::string outwardText = "![p](../2024/03/05/photo.png)";
    const std::string togetherText = "![b](pics/beach.png)";
    store->saveNoteText(outward.id, outwardText, false);
    // Kept to show below that this note was not saved again at all, not merely saved with the same
    // text.
    const auto togetherVersion = store->saveNoteText(together.id, togetherText, false).contentVersion;

    // The sources are full paths on disk, while the destination is a path inside the vault.
    store->moveItems({store->filesURL() / "inbox/trip"}, "inbox/archive");
    EXPECT_EQ(store->readNoteText(outward.id), "![p](../../2024/03/05/photo.png)");
    EXPECT_EQ(store->readNoteText(together.id), togetherText);
    EXPECT_EQ(store->fetchItem(together.id).contentVersion, togetherVersion);
    EXPECT_EQ(store->fetchItem(outward.id).managedPath.rfind("inbox/archive/trip/", 0), 0u);
}

TEST_F(RenameTest, AFailedRewriteMovesTheFileBackAndRestoresEarlierNotes) {
    auto first = store->createNote("inbox");
    auto second = store->createNote("inbox");
    store->saveNoteText(first.id, "![p](2024/03/05/photo.png)", false);
    store->saveNoteText(second.id, "![p](2024/03/05/photo.png)", false);
    // The second note's save fails: its file is replaced behind the store's back (conflict rule).
    const auto secondURL = store->itemFileURL(second.id);
    // The bytes are the same as before, so it is the modification time set next that makes the
    // conflict.
    std::ofstream(secondURL) << "![p](2024/03/05/photo.png)";
    fs::last_write_time(secondURL, fs::last_write_time(secondURL) + std::chrono::seconds(10));
    expectStoreError(StoreError::Case::externalModificationConflict,
                     [&] { store->renameItem(idNamed("photo.png"), "sunset"); });
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/03/05/photo.png"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/2024/03/05/sunset.png"));
    // Holds whichever note was reached first: if this one had been rewritten already, its old link
    // had to be put back.
    EXPECT_EQ(store->readNoteText(first.id), "![p](2024/03/05/photo.png)");
    // The lookup by the old name also shows that the item row has its former name.
    EXPECT_EQ(store->fetchItem(idNamed("photo.png")).managedPath, "inbox/2024/03/05/photo.png");
}

// A note whose file is gone does not hold up a rename; one that is there but cannot be read (here a folder
// took its place) fails it before anything moves.
TEST_F(RenameTest, AGoneNoteIsPassedOverAndAnUnreadableOneFailsTheRename) {
    auto note = store->createNote("inbox");
    const auto noteURL = store->itemFileURL(note.id);
    // The note's row stays in the database, so the rename still comes across it when it looks for
    // links.
    fs::remove(noteURL);
    EXPECT_EQ(store->renameItem(idNamed("report.pdf"), "summary").name, "summary.pdf");

    // A folder at the note's path exists but cannot be read as text, so unlike a missing file it
    // must stop the rename.
    fs::create_directory(noteURL);
    try {
        store->renameItem(idNamed("summary.pdf"), "report");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory) << error.what();
    }
    // The links are read before the file is moved, so there is nothing to undo.
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/summary.pdf"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/report.pdf"));
}

}  // namespace
}  // namespace tessaril::test

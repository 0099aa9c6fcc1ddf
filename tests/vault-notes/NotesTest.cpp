// Notes through the file-operations journal: creation, saving, conflicts, undo of a failed commit, and
// recovery after a process killed in the middle of an operation. Real files, real SQLite.

#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/HeldFailingWrite.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/VaultStore.hpp"

// A volume without extended attributes, for the files below one folder: this binary's setxattr answers
// ENOTSUP there as such a file system does, and passes every other call to the system.
namespace {
// Path prefix that switches the simulated volume on. Empty means off, so calls reach the system.
// It lives as long as the process, so a test that sets it has to clear it on every way out or
// later tests would run with it.
std::string volumeWithoutAttributes;
}

// A definition in the test program takes precedence over the C library's at link time, so calls
// made through this name land here. C linkage and the signature have to match the system header's
// declaration. The lsetxattr and fsetxattr calls are separate symbols and are not caught.
extern "C" int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
    // The empty check is needed because strncmp over zero bytes returns 0, which would match each
    // path. The comparison is on plain bytes: a prefix ending in "inbox/" matches "inbox/a.md" but
    // not "inbox2/a.md".
    if (!volumeWithoutAttributes.empty() &&
        std::strncmp(path, volumeWithoutAttributes.c_str(), volumeWithoutAttributes.size()) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    // Enters the kernel directly, because calling setxattr by name here would come back into this
    // function. The syscall wrapper sets errno and returns -1 on failure, as callers of setxattr
    // expect.
    return static_cast<int>(::syscall(SYS_setxattr, path, name, value, size, flags));
}

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;
using StoreError = VaultStore::StoreError;

// Gives each test its own sandbox with a real vault in it. Tests act through the store, then check
// three places against each other: the returned item, the database rows and the bytes on disk.
// Crash tests close the store, let a child process open the same vault and die, and reopen it with
// open() to see what recovery made of it.
class NotesTest : public ::testing::Test {
protected:
    // The environment is redirected before the settings and the store are touched. The language is
    // pinned because tests compare generated names such as "Untitled Note 2.md" and the language
    // code of summary jobs.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        open();
    }
    // The new store is constructed before the assignment destroys an old one, so a test that
    // reopens the vault calls store.reset() first to avoid two stores on it at once.
    void open() { store = std::make_unique<VaultStore>(sandbox / "vault"); }

    // Reads one value from the first row. An empty argument means that nothing is bound, so an
    // empty string cannot be passed as a parameter. The query has to yield a row, as value() is
    // taken without a check.
    template <typename T>
    T scalar(const std::string& sql, const std::string& argument = {}) {
        return store->database().read([&](sqlite::Connection& c) {
            return argument.empty() ? c.fetchOne<T>(sql).value() : c.fetchOne<T>(sql, argument).value();
        });
    }
    // Changes the database behind the store's own methods, to bend a row or install a trigger that
    // makes a later commit fail.
    void execute(const std::string& sql) {
        store->database().write([&](sqlite::Connection& c) { c.execute(sql); });
    }
    // ADD_FAILURE records a failure without throwing, so a body that returns normally is reported
    // here. An exception of another type is not caught and fails the test through the framework.
    static void expectStoreError(StoreError::Case expected, const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.errorCase(), expected);
        }
    }
    // Names in a folder that begin with the store's working-file prefix.
    static int workingFiles(const fs::path& folder) {
        // Looks at the folder itself, not at subfolders. rfind with position 0 can match at the
        // start of the name and nowhere else, which makes it a starts-with test.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".tessaril-", 0) == 0) ++count;
        return count;
    }
    // Runs `body` in a child process that is expected to be killed by SIGKILL on the way.
    static void runKilledChild(const std::function<void()>& body) {
        // SIGKILL cannot be caught, so no destructor or rollback code runs in the child: the vault
        // is left as a crash leaves it. The helper returns void because a failing ASSERT macro
        // returns without a value.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // An exception must not unwind out of the child's copy of the test, or the child would
            // go on running the test program beside its parent.
            try {
                body();
            } catch (...) {
            }
            // Reached when the kill did not happen. _exit skips exit handlers and stream flushing
            // inherited from the parent. Status 3 is a normal exit, so WIFSIGNALED is false and
            // the parent's assertion fails with the status shown.
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    }
    // In the child: the writer connection kills the process when the trigger's condition holds.
    static void killProcessWhen(VaultStore& store, const std::string& condition) {
        // The function and the TEMP trigger belong to the connection they are made on, so both
        // have to be set on the writer. Neither is stored in the vault, so the parent reopens it
        // without them.
        store.database().write([&](sqlite::Connection& c) {
            sqlite3_create_function(
                c.handle(), "tessaril_test_kill", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }, nullptr, nullptr);
            // The trigger fires inside the updating statement, so the process dies before that
            // change can commit. The condition is SQL over the row, for example "NEW.state =
            // 'committed'". Inserting a journal row does not fire it.
            c.execute("CREATE TEMP TRIGGER kill_on_journal AFTER UPDATE OF state ON main.file_operations WHEN " +
                      condition + " BEGIN SELECT tessaril_test_kill(); END");
        });
    }

    // Members are destroyed in reverse order, so the store closes before the environment and the
    // sandbox it was opened in go away.
    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_F(NotesTest, CreateNoteTakesFreeUntitledNamesAndCommitsItsJournalRow) {
    auto first = store->createNote("inbox");
    auto second = store->createNote("inbox");
    auto third = store->createNote("inbox");
    // The untitled name, then the numbered template with 2 and 3 (English interface).
    EXPECT_EQ(first.name, "Untitled Note.md");
    EXPECT_EQ(second.name, "Untitled Note 2.md");
    EXPECT_EQ(third.name, "Untitled Note 3.md");
    EXPECT_EQ(third.managedPath, "inbox/Untitled Note 3.md");
    // The row's claim about the marker is checked here; the marker on the file itself is read back
    // further down, so the two cannot disagree unnoticed.
    EXPECT_EQ(scalar<std::string>("SELECT identity_marker_state FROM items WHERE id = ?", third.id), "verified");
    EXPECT_EQ(third.fileExtension, "md");
    EXPECT_EQ(third.itemKind, "note");
    EXPECT_EQ(third.sizeBytes, 0);
    // Versions start at 1, which is why the first save in the tests below gives 2.
    EXPECT_EQ(third.contentVersion, 1);
    EXPECT_EQ(third.parseStatus, "succeeded");
    // An empty note is already parsed and has its parsed_documents row, yet it waits for indexing,
    // and no processing or summary job is queued for it.
    EXPECT_EQ(third.indexStatus, "pending");
    EXPECT_EQ(third.importedAt, third.updatedAt);
    const auto url = store->filesURL() / third.managedPath;
    EXPECT_TRUE(fs::is_regular_file(url));
    EXPECT_EQ(readItemIdentityMarker(url), third.id);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM processing_jobs"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM summary_jobs"), 0);
    // A created note comes from nowhere, so its journal row has no source path. Counting with the
    // item id bound also shows that one creation writes one row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_operations WHERE operation_kind = 'create_note'"
                                   " AND state = 'committed' AND source_path IS NULL AND created_at <= updated_at"
                                   " AND item_id = ?",
                                   third.id),
              1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM parsed_documents WHERE item_id = ?", third.id), 1);
    EXPECT_EQ(store->readNoteText(third.id), "");

    // The root, a folder outside the inbox, a path that climbs with ".." and a subfolder that does
    // not exist are refused with the same error.
    for (const std::string folder : {"", "elsewhere", "inbox/../..", "inbox/missing"})
        expectStoreError(StoreError::Case::invalidManagedPath, [&] { store->createNote(folder); });
    // Still the three rows of the notes created above: the four refused creations left nothing in
    // the journal.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_operations"), 3);
}

TEST_F(NotesTest, ANoteOnAVolumeWithoutAttributesIsCreatedWithItsMarkerUnsupported) {
    // Set after SetUp, so opening the store is unaffected. The trailing slash limits the prefix to
    // what lies below the inbox.
    volumeWithoutAttributes = (store->filesURL() / "inbox").string() + "/";
    VaultItem note;
    try {
        note = store->createNote("inbox");
    } catch (...) {
        // Cleared before rethrowing, because the variable outlives this test.
        volumeWithoutAttributes.clear();
        throw;
    }
    volumeWithoutAttributes.clear();
    EXPECT_EQ(note.name, "Untitled Note.md");
    EXPECT_TRUE(fs::is_regular_file(store->filesURL() / note.managedPath));
    // Reading attributes is not intercepted, so nullopt means that no marker reached the file.
    EXPECT_EQ(readItemIdentityMarker(store->filesURL() / note.managedPath), std::nullopt);
    EXPECT_EQ(scalar<std::string>("SELECT identity_marker_state FROM items WHERE id = ?", note.id), "unsupported");
    // A marker that cannot be written does not stop the creation: its journal row still reaches
    // 'committed'.
    EXPECT_EQ(scalar<std::string>("SELECT state FROM file_operations WHERE item_id = ?", note.id), "committed");
}

TEST_F(NotesTest, SaveBumpsTheVersionQueuesWorkAndSkipsUnchangedText) {
    auto note = store->createNote("inbox");
    const std::string text = "# Plan\n\nWrite the report ✓\n";
    auto saved = store->saveNoteText(note.id, text, false);
    EXPECT_EQ(saved.contentVersion, 2);
    // Sizes count bytes, not characters: the check mark takes three bytes in UTF-8, so this text
    // of 27 characters is 29 bytes.
    EXPECT_EQ(saved.sizeBytes, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(saved.parseStatus, "succeeded");
    EXPECT_EQ(store->readNoteText(note.id), text);
    // Whatever working file a save uses must be gone from the note's folder once it has succeeded.
    EXPECT_EQ(workingFiles(store->filesURL() / "inbox"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_operations WHERE operation_kind = 'save'"
                                   " AND state = 'committed' AND item_id = ?",
                                   note.id),
              1);
    // The job is tied to the version just saved, so a job left for another version would not
    // satisfy the count.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM summary_jobs WHERE item_id = ? AND content_version = 2"
                                   " AND status = 'pending' AND language_code = 'en-US'",
                                   note.id),
              1);
    // The parsed text of version 2 loses the heading mark and the final newline but keeps the
    // blank line between the paragraphs.
    EXPECT_EQ(scalar<std::string>("SELECT plain_text FROM parsed_documents WHERE item_id = ? AND content_version = 2",
                                  note.id),
              "Plan\n\nWrite the report ✓");

    // Saving identical text is not a new version: the number stays at 2 and the journal still
    // holds the one save row from before.
    auto again = store->saveNoteText(note.id, text, false);
    EXPECT_EQ(again.contentVersion, 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_operations WHERE operation_kind = 'save'"), 1);
}

// The summary job of a saved note is queued in the interface language's summary language.
TEST_F(NotesTest, ASavedNotesSummaryJobIsInTheInterfaceLanguage) {
    // The first three languages map to themselves; French has no summary language of its own here
    // and falls back to English.
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hant-TW", "zh-Hant-TW"}, {"zh-Hans-CN", "zh-Hans-CN"}, {"en-US", "en-US"}, {"fr-FR", "en-US"}};
    auto note = store->createNote("inbox");
    int text = 0;
    for (const auto& [interfaceLanguage, summaryLanguage] : cases) {
        // The setting changes while the store stays open, so the language has to be looked up at
        // the save and not once at opening.
        platform::SettingsStore::standard()->set("appLanguage", interfaceLanguage);
        // The text differs in each round ("text 1" to "text 4"), because an unchanged text would
        // be skipped and would queue no job.
        const auto saved = store->saveNoteText(note.id, "text " + std::to_string(++text), false);
        // group_concat joins the languages of all jobs of this version, so a second job would show
        // up as "en-US,fr-FR" and fail the comparison.
        EXPECT_EQ(scalar<std::string>("SELECT group_concat(language_code) FROM summary_jobs WHERE item_id = '" +
                                      note.id + "' AND content_version = " + std::to_string(saved.contentVersion)),
                  summaryLanguage)
            << interfaceLanguage;
    }
}

TEST_F(NotesTest, AnOutsideEditIsAConflictAndKeepsTheOtherProgramsBytes) {
    auto note = store->createNote("inbox");
    store->saveNoteText(note.id, "mine", false);
    const auto url = store->itemFileURL(note.id);
    {
        // The inner block closes the stream before the modification time is set; a later flush
        // would write the file again and move the time.
        std::ofstream out(url, std::ios::trunc);
        out << "theirs";
    }
    // Five seconds ahead of the write, so the difference from the recorded time does not hang on
    // how fine the file system's clock is.
    fs::last_write_time(url, fs::last_write_time(url) + std::chrono::seconds(5));
    expectStoreError(StoreError::Case::externalModificationConflict,
                     [&] { store->saveNoteText(note.id, "mine again", false); });
    // The refused save wrote nothing, and reading is still allowed: it returns what is on disk
    // now.
    EXPECT_EQ(store->readNoteText(note.id), "theirs");

    // Without a recorded modification time the save goes ahead.
    execute("UPDATE items SET file_modified_at = NULL");
    // Creation gave version 1 and "mine" version 2. The refused save used up no number, so this
    // one is 3.
    EXPECT_EQ(store->saveNoteText(note.id, "mine again", false).contentVersion, 3);
}

TEST_F(NotesTest, AFailedCommitPutsTheOldTextBackAndMarksTheRowFailed) {
    auto note = store->createNote("inbox");
    store->saveNoteText(note.id, "old text", false);
    // The trigger aborts the update of the item's version with a message of 2500 characters,
    // longer than the 2000 that the journal's error_message is checked against below.
    execute("CREATE TRIGGER fail_save BEFORE UPDATE OF content_version ON items BEGIN SELECT RAISE(ABORT, '" +
            std::string(2500, 'x') + "'); END");
    EXPECT_ANY_THROW(store->saveNoteText(note.id, "new text", false));
    EXPECT_EQ(store->readNoteText(note.id), "old text");
    EXPECT_EQ(workingFiles(store->filesURL() / "inbox"), 0);
    // The lower bound shows that a reason was recorded, the upper one that the long message was
    // cut.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_operations WHERE state = 'failed'"
                                   " AND length(error_message) BETWEEN 1 AND 2000"),
              1);
    // The item row stayed at the version of "old text", matching the bytes put back on disk.
    EXPECT_EQ(store->fetchItem(note.id).contentVersion, 2);
}

// A read beside a save that fails after the new text is on disk waits for the old text to be back: it never
// gets the text the save takes back.
TEST_F(NotesTest, AReadBesideAFailingSaveNeverGetsTheTextTakenBack) {
    auto note = store->createNote("inbox");
    store->saveNoteText(note.id, "old text", false);
    const fs::path noteURL = store->itemFileURL(note.id);
    ScanGate gate;
    holdThenFailWrite(*store, gate, "BEFORE UPDATE OF content_version ON main.items");
    // Runs on its own thread because the save will stop at the gate while this thread goes on. The
    // result is true when the save threw, which is the expected outcome.
    auto save = std::async(std::launch::async, [&] {
        try {
            store->saveNoteText(note.id, "new text", false);
        } catch (const std::exception&) {
            return true;
        }
        return false;
    });
    // Wait until the save has reached the held write; before that the check of the file below
    // could still see the old text.
    ASSERT_TRUE(gate.waitEntered());
    std::ifstream onDisk(noteURL);
    // Reads the file past the store, to prove that the new text really is on disk while the save
    // is held. Otherwise the read below would prove nothing.
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), "new text");

    std::vector<std::future<std::string>> reads;
    reads.push_back(std::async(std::launch::async, [&] { return store->readNoteText(note.id); }));
    waitAnsweredOrHeld(*store, reads);
    // If the gate had already opened, the read might have run after the old text was back and the
    // test would pass without testing anything.
    EXPECT_TRUE(gate.stillHeld());
    // Order matters: the held write must be let go before either future is waited for, since the
    // save cannot end while it is held.
    gate.release();
    EXPECT_TRUE(save.get());
    EXPECT_EQ(reads[0].get(), "old text");
    store.reset();  // its writer holds the gate
}

TEST_F(NotesTest, ReadingChecksKindAndRefusesAFolderLinkedOutOfTheVault) {
    auto pdfURL = store->filesURL() / "inbox" / "report.pdf";
    { std::ofstream(pdfURL) << "%PDF-1.4"; }
    // The PDF was placed straight on disk, so it has no item row until reconciling finds it.
    store->reconcileWithFileSystem();
    const auto pdfID = store->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT id FROM items WHERE name = 'report.pdf'").value();
    });
    expectStoreError(StoreError::Case::itemIsNotNote, [&] { store->readNoteText(pdfID); });
    // The path lookup works for any kind of item; reading as note text is what checks the kind.
    EXPECT_EQ(store->itemFileURL(pdfID), pdfURL);
    expectStoreError(StoreError::Case::itemNotFound, [&] { store->readNoteText("no-such-item"); });

    // Bytes that are not UTF-8 text (an overlong form, a surrogate, a stray continuation) are a read error.
    auto bad = store->createNote("inbox");
    // The last sequence starts with F5, which would encode a code point above U+10FFFF. The four
    // strings have lengths 3, 4, 2 and 5, so the size printed on failure tells them apart.
    for (const std::string bytes : {"a\xC0\x80", "a\xED\xA0\x80", "a\x80", "a\xF5\x80\x80\x80"}) {
        { std::ofstream(store->filesURL() / bad.managedPath, std::ios::binary) << bytes; }
        EXPECT_THROW(store->readNoteText(bad.id), std::system_error) << bytes.size();
    }

    store->createDirectory("sub", "inbox");
    auto note = store->createNote("inbox/sub");
    store->saveNoteText(note.id, "inside", false);
    const auto outside = sandbox / "outside";
    // The real folder goes outside the vault and a link takes its name. The managed path still
    // reads "inbox/sub/...", so the refusal has to come from looking at the folders on disk and
    // not at the text of the path.
    fs::rename(store->filesURL() / "inbox" / "sub", outside);
    fs::create_directory_symlink(outside, store->filesURL() / "inbox" / "sub");
    expectStoreError(StoreError::Case::invalidManagedPath, [&] { store->readNoteText(note.id); });
    expectStoreError(StoreError::Case::invalidManagedPath, [&] { store->saveNoteText(note.id, "escaped", false); });
    // The refused save did not write through the link.
    EXPECT_EQ(readFile(outside / note.name), "inside");
}

TEST_F(NotesTest, ASaveKilledBeforeItsCommitIsUndoneAtTheNextStart) {
    auto note = store->createNote("inbox");
    store->saveNoteText(note.id, "old text", false);
    // Closed before the fork: an SQLite connection must not be carried into a child process.
    store.reset();

    runKilledChild([&] {
        VaultStore child(sandbox / "vault");
        // Dies as the save marks its journal row committed. That transaction is lost, so the next
        // start finds a save that was begun but not finished.
        killProcessWhen(child, "NEW.state = 'committed'");
        child.saveNoteText(note.id, "new text", false);
    });

    // Opening the vault is the single step taken here, so recovery has to happen within it.
    open();
    EXPECT_EQ(store->readNoteText(note.id), "old text");
    EXPECT_EQ(workingFiles(store->filesURL() / "inbox"), 0);
    // The vault holds two save rows, one for each text. rowid breaks the tie when both were
    // created in the same instant.
    EXPECT_EQ(scalar<std::string>("SELECT state FROM file_operations WHERE operation_kind = 'save'"
                                  " ORDER BY created_at DESC, rowid DESC LIMIT 1"),
              "rolled_back");
    EXPECT_EQ(store->fetchItem(note.id).contentVersion, 2);
    // The vault saves normally afterwards.
    EXPECT_EQ(store->saveNoteText(note.id, "newer text", false).contentVersion, 3);
}

TEST_F(NotesTest, ACreationKilledAfterWritingItsFileIsCleanedAtTheNextStart) {
    store.reset();
    runKilledChild([&] {
        VaultStore child(sandbox / "vault");
        // Stops a step earlier than the save test does: the file has been written, but the
        // creation has not been committed.
        killProcessWhen(child, "NEW.state = 'file_written'");
        child.createNote("inbox");
    });
    open();
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM items"), 0);
    // No filter is needed, because the killed creation is the one operation this vault has seen.
    EXPECT_EQ(scalar<std::string>("SELECT state FROM file_operations"), "rolled_back");
    int notes = 0;
    // Looked for on disk as well, since a leftover file would be picked up as a new item by a
    // later reconcile.
    for (const auto& entry : fs::directory_iterator(store->filesURL() / "inbox"))
        if (entry.path().extension() == ".md") ++notes;
    EXPECT_EQ(notes, 0);
}

}  // namespace
}  // namespace tessaril::test

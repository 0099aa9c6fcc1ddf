// Single-file import into the inbox folder of the day, and the picture import of the note editor.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include "localization/L10n.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/files/ImagePolicy.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;
using StoreError = VaultStore::StoreError;

// A wall clock that, once told to, moves 20 minutes further on every reading.
class SteppingClock final : public platform::Clock {
public:
    // While stepping, fetch_add returns the value before the addition, so the step is added once
    // more to return the new time. Each reading is thus 1,200,000 ms after the one before, the
    // first one included. Otherwise the time stands still.
    WallTime now() const override {
        const auto millis = stepping ? current.fetch_add(20 * 60 * 1000) + 20 * 60 * 1000 : current.load();
        return WallTime(std::chrono::milliseconds(millis));
    }
    // Elapsed time stays real; only the wall clock is under the test's control.
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
    // Reports the deadline as reached at once, so code that waits through this clock does not hold
    // up a test.
    bool sleepUntil(SteadyTime, const std::stop_token&) const override { return true; }
    // Mutable because now() is const and still has to advance it.
    mutable std::atomic<std::int64_t> current{1'709'640'000'000};  // 2024-03-05 12:00 UTC
    std::atomic<bool> stepping{false};
};

// Content for the picture tests of the note editor, where a file named .png but holding plain text
// is refused. The array contains zero bytes, so it has to be passed on with its size.
const unsigned char kPNG[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// A file manager that fails the copy of a chosen source, or that lets another writer take the destination
// name just before the move onto it.
class InterferingFiles : public FileManager {
public:
    // Compared with the file name of the copy's source, not with its full path.
    std::string failCopyOf;
    // Compared with the file name of the move's target. It takes effect at the last step, when the
    // finished working file is moved to its final name.
    std::string takeNameOf;
    void copyFile(const fs::path& from, const fs::path& to, const std::function<void(std::int64_t)>& progress) override {
        // Thrown before the real copy starts, so this call writes nothing at the target.
        if (from.filename() == failCopyOf)
            throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::no_space_on_device));
        FileManager::copyFile(from, to, progress);
    }
    void moveItem(const fs::path& from, const fs::path& to) override {
        // The temporary stream is closed at the end of this statement, so the foreign file is
        // complete on disk before the real move meets it.
        if (to.filename() == takeNameOf) std::ofstream(to, std::ios::binary) << "another writer's file";
        FileManager::moveItem(from, to);
    }
};

// Opens a real vault in a temporary folder for each test, with fixed time, time zone and language,
// so that day folders, messages and language codes can be compared literally.
class SingleFileImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox has to be in place before settings are written and the vault is opened, or
        // both could reach the user's own directories.
        environment.useXdgSandbox(sandbox.path());
        // Day folders follow the calendar day. Noon UTC on 5 March is already 6 March at UTC+13,
        // so without a fixed zone the expected paths would depend on the machine.
        environment.set("TZ", "UTC");
        ::tzset();
        // The language code expected on summary jobs comes from this setting.
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        // The parser is installed through a static call, not on one store, which is why TearDown
        // has to clear it for the tests that follow.
        VaultStore::installNoteParser();
        store = std::make_unique<VaultStore>(sandbox / "vault", FileManager::defaultManager(), clock);
        // Lies beside the vault and not inside it, so files written here are foreign sources that
        // have to be copied in.
        outside = sandbox / "outside";
        fs::create_directories(outside);
    }
    void TearDown() override {
        // The store goes first, so it is gone before the parser hooks it may use are emptied.
        store.reset();
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    // Writes the bytes unchanged and returns the full path. A second call with the same name
    // overwrites the first file.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = outside / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Reads one value with exactly one bound argument. Queries that need a second condition carry
    // it in their SQL text.
    template <class T>
    std::optional<T> one(const std::string& sql, const std::string& argument) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<T>(sql, argument); });
    }
    // Yields -1 when there is no value, so a missing row cannot pass for a count of 0. Some tests
    // also use it to read an integer column directly.
    std::int64_t count(const std::string& sql, const std::string& argument) { return one<std::int64_t>(sql, argument).value_or(-1); }

    // Members are destroyed in reverse order, so the store goes before the clock, the environment
    // and the folder it works in.
    TempDir sandbox;
    ScopedEnvironment environment;
    SteppingClock clock;
    std::unique_ptr<VaultStore> store;
    fs::path outside;
};

TEST_F(SingleFileImportTest, SameNameTwiceGetsAFreeNameMarkerAndCommittedJournal) {
    const fs::path photo = write("photo.jpg", "not really a jpeg");
    // The content is no JPEG, yet the import takes it as an ordinary file. The source stays where
    // it is, which is what allows the second import below.
    const auto first = store->importFile({photo});
    const auto second = store->importFile({photo});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].managedPath, "inbox/2024/03/05/photo.jpg");
    // Identical content is not merged: the second import becomes an item of its own, with the
    // number placed before the extension.
    EXPECT_EQ(second[0].managedPath, "inbox/2024/03/05/photo (1).jpg");
    EXPECT_EQ(first[0].itemKind, "file");
    EXPECT_EQ(one<std::string>("SELECT original_path FROM items WHERE id = ?", first[0].id), photo.string());
    for (const auto& item : {first[0], second[0]}) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_operations WHERE operation_kind = 'import' AND state = 'committed'"
                        " AND item_id = ?",
                        item.id),
                  1);
        // The attribute value has no terminating zero, so the string is built from the returned
        // size. On a file system without user attributes the size is not positive and the
        // comparison is skipped.
        char marker[64] = {};
        const auto size = ::getxattr((store->filesURL() / item.managedPath).c_str(), "user.com.tessaril.item-id",
                                     marker, sizeof marker);
        if (size > 0) EXPECT_EQ(std::string(marker, static_cast<std::size_t>(size)), item.id);
    }
    // No working file is left behind, and the day folder has its folder row and manual orders.
    for (const auto& entry : fs::directory_iterator(store->filesURL() / "inbox/2024/03/05"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaril-import-"));
    // Two imports into the same day still leave a single folder row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = ?", "inbox/2024/03/05"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE manual_sort_order IS NOT NULL AND id = ?", second[0].id), 1);
}

TEST_F(SingleFileImportTest, KindsOfFilesGetTheirRowsAndJobs) {
    fs::create_directories(outside / "folder");
    const auto items = store->importFile({outside / "folder", write("notes.md", "# Title\n\nSome words here."),
                                          write("a.xyz", "x"), write("report.pdf", "%PDF-1.4"),
                                          write("notes.txt", "plain words")});
    // Five sources give four items: the folder is passed over without an error. The results keep
    // the order of the sources, so index 0 is notes.md.
    ASSERT_EQ(items.size(), 4u);
    const auto& note = items[0];
    EXPECT_EQ(note.itemKind, "note");
    // A note is parsed during the import itself. Its document row already exists, and only the
    // summary and the semantic index are left as jobs.
    EXPECT_EQ(note.parseStatus, "succeeded");
    EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_documents WHERE item_id = ?", note.id), 1);
    EXPECT_EQ(one<std::string>("SELECT language_code FROM summary_jobs WHERE item_id = ? AND status = 'pending'", note.id),
              "en-US");
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'semantic_index_v1'",
                    note.id),
              1);

    const auto& unknown = items[1];
    // An unknown extension gets no document job, but it still receives an item card job at
    // priority -1 and an entry in the full-text index.
    EXPECT_EQ(unknown.parseStatus, "unsupported");
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'native_document_v1'",
                    unknown.id),
              0);
    EXPECT_EQ(one<std::int64_t>("SELECT priority FROM processing_jobs WHERE item_id = ?"
                                " AND pipeline_kind LIKE 'item_card_index_v1_%'",
                                unknown.id),
              -1);
    // Reads the column itself, not a number of rows: 1 is the flag's value.
    EXPECT_EQ(count("SELECT image_dimensions_scanned FROM items WHERE id = ?", unknown.id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_fts WHERE item_id = ?", unknown.id), 1);

    EXPECT_EQ(items[2].parseStatus, "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'native_document_v1'",
                    items[2].id),
              0);
    // The import gives the PDF its item card job alone; its text is extracted by the audit job that the
    // maintenance pass then queues, parse first, with no summary step to wait behind.
    const auto pdfPlan = [&] {
        // Lists the step kinds in step order and leaves out those of the item card job. Without
        // steps, coalesce turns NULL into an empty string, so "no plan" can be compared like any
        // other plan.
        return one<std::string>("SELECT coalesce(group_concat(step_kind, ','), '') FROM (SELECT s.step_kind"
                                " FROM processing_steps s JOIN processing_jobs j ON j.id = s.job_id WHERE j.item_id = ?"
                                " AND j.pipeline_kind NOT LIKE 'item_card_index_v1_%' ORDER BY s.step_order)",
                                items[2].id);
    };
    EXPECT_EQ(pdfPlan(), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind LIKE 'item_card_index_v1_%'",
                    items[2].id),
              1);
    // The plan was empty just before, so the steps found next come from these two calls.
    store->repairProcessingQueue();
    store->queueMissingParseJobs();
    EXPECT_EQ(pdfPlan(), "parse,chunk,embedding,vector_index");
    // Checked after the queueing pass, so a second job added for the text file by that pass would
    // show up here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_jobs WHERE item_id = ? AND pipeline_kind = 'native_document_v1'",
                    items[3].id),
              1);
}

// A picture stored turned by a quarter (orientation 6) is recorded with the size it is shown at.
TEST_F(SingleFileImportTest, ATurnedPictureIsRecordedAtItsShownSize) {
    // Builds a small TIFF in memory: an 8-byte header, one directory and the pixel bytes. Width,
    // height and orientation are the only things that vary.
    const auto tiff = [](std::uint32_t width, std::uint32_t height, std::uint16_t orientation) {
        std::string bytes = "II";
        // Writes the lowest byte first, matching the "II" mark: put(42, 2) gives the bytes 42 and
        // 0.
        const auto put = [&](std::uint32_t value, int size) {
            for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        };
        put(42, 2);
        put(8, 4);
        // The pixels follow the header, the entry count, the entries and the offset of the next
        // directory: 8 + 2 + 8 * 12 + 4 = 110. A changed number of fields must be matched in
        // entries, or this offset is wrong.
        const std::uint32_t entries = 8, dataOffset = 8 + 2 + entries * 12 + 4;
        put(entries, 2);
        // Each row holds tag, type and value. TIFF wants the tags in rising order, so a new row
        // has to go in at its sorted place.
        const std::uint32_t fields[][3] = {{256, 4, width},      {257, 4, height}, {258, 3, 8},
                                           {262, 3, 1},          {273, 4, dataOffset}, {274, 3, orientation},
                                           {278, 4, height},     {279, 4, width * height}};
        for (const auto& field : fields) {
            put(field[0], 2);
            put(field[1], 2);
            put(1, 4);
            // Type 3 is a 16-bit value, but the value field is four bytes wide. Written low byte
            // first, the value occupies the first two bytes, where readers expect it.
            put(field[2], 4);
        }
        // A next-directory offset of 0 ends the list after this one directory.
        put(0, 4);
        // One byte per pixel, so 40 by 30 gives 1200 bytes, the same number as stated in the
        // directory.
        return bytes + std::string(width * height, '\x7f');
    };
    // Both files store 40 by 30 pixels and differ only in orientation, so the swapped size of the
    // first can come only from the turn.
    const auto items = store->importFile({write("portrait.tif", tiff(40, 30, 6)), write("landscape.tiff", tiff(40, 30, 1))});
    ASSERT_EQ(items.size(), 2u);
    const auto size = [&](const std::string& id) {
        return std::make_pair(one<std::int64_t>("SELECT pixel_width FROM items WHERE id = ?", id).value_or(-1),
                              one<std::int64_t>("SELECT pixel_height FROM items WHERE id = ?", id).value_or(-1));
    };
    EXPECT_EQ(size(items[0].id), std::make_pair(std::int64_t{30}, std::int64_t{40}));
    EXPECT_EQ(size(items[1].id), std::make_pair(std::int64_t{40}, std::int64_t{30}));
    EXPECT_EQ(count("SELECT image_dimensions_scanned FROM items WHERE id = ?", items[0].id), 1);
}

TEST_F(SingleFileImportTest, ANoteThatIsNotUTF8LeavesNoFileAndAFailedRow) {
    const fs::path good = write("good.txt", "fine");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so decoding fails
    // right at the start.
    const fs::path bad = write("bad.md", std::string("\xC3\x28 broken", 8));
    std::string message;
    try {
        // The good file comes first, so the checks below can show that a later failure does not
        // undo an import already finished.
        store->importFile({good, bad});
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        message = L10n::userMessage(error);
    }
    // The failed row keeps the error as the user reads it, not its technical text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_operations WHERE state = 'failed' AND error_message = ?", message), 1);
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/2024/03/05/good.txt"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/2024/03/05/bad.md"));
    // The journal row keeps the intended destination even though no file remains there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_operations WHERE state = 'failed' AND destination_path = ?",
                    "inbox/2024/03/05/bad.md"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path = ?", "inbox/2024/03/05/bad.md"), 0);
}

// A failed copy and a move refused because another writer took the name both leave a 'failed' row with the
// error as the user reads it; nothing of this call stays at the destination, and a file this call did not
// put there is never removed.
TEST_F(SingleFileImportTest, AFailedCopyOrARefusedMoveLeavesAFailedRowAndNoFileOfItsOwn) {
    // Held by a shared pointer, so the test can still set the names to disturb after the store has
    // received the object.
    auto files = std::make_shared<InterferingFiles>();
    // Closes the store from SetUp before a second one opens the same vault folder.
    store.reset();
    store = std::make_unique<VaultStore>(sandbox / "vault", files, clock);
    const fs::path first = write("first.txt", "first");
    const fs::path copied = write("copied.txt", "copied");
    const fs::path taken = write("taken.txt", "taken");
    files->failCopyOf = "copied.txt";
    files->takeNameOf = "taken.txt";
    const std::string day = "inbox/2024/03/05/";

    // One failure and the state it must leave. An empty leftAtDestination means that no file may
    // exist there; otherwise the content has to match exactly.
    struct Case {
        fs::path source;
        std::string destination;
        std::optional<std::string> leftAtDestination;
    };
    for (const auto& c : std::vector<Case>{{copied, day + "copied.txt", std::nullopt},
                                           {taken, day + "taken.txt", std::string("another writer's file")}}) {
        std::string message;
        try {
            // The undisturbed file leads each call. It is therefore imported twice over the two
            // cases, as the count after the loop expects.
            store->importFile({first, c.source});
            ADD_FAILURE() << "no error for " << c.destination;
        } catch (const std::exception& error) {
            message = L10n::userMessage(error);
        }
        EXPECT_FALSE(message.empty());
        // A failed row is linked to no item. The destination is part of the SQL text because
        // count() binds just one argument, which the message takes.
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_operations WHERE state = 'failed' AND item_id IS NULL"
                        " AND error_message = ? AND destination_path = '" + c.destination + "'",
                        message),
                  1)
            << c.destination;
        const fs::path at = store->filesURL() / c.destination;
        if (c.leftAtDestination) {
            std::ifstream in(at, std::ios::binary);
            // The foreign file must keep its own content: it is neither replaced by the refused
            // move nor removed by the cleanup.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.leftAtDestination) << c.destination;
        } else {
            EXPECT_FALSE(fs::exists(at)) << c.destination;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE original_path = ?", c.source.string()), 0) << c.destination;
    }
    // The file before the failing one stays imported each time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE original_path = ?", first.string()), 2);

    // A source whose kind cannot be read ends the call before anything of it is journalled.
    const auto failedRows = count("SELECT COUNT(*) FROM file_operations WHERE state <> ?", "committed");
    // The error comes from the second source, after the first has been imported, which raises its
    // count to 3. Had the call gone on to copied.txt, the injected copy failure would have added a
    // failed row, and the unchanged number of rows shows it did not.
    EXPECT_THROW(store->importFile({first, outside / "missing.txt", copied}), fs::filesystem_error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE original_path = ?", first.string()), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_operations WHERE state <> ?", "committed"), failedRows);
}

TEST_F(SingleFileImportTest, EachSourceTakesTheDayFolderOfItsOwnTime) {
    clock.current = 1'709'679'600'000;  // 2024-03-05 23:00 UTC
    const fs::path a = write("a.txt", "a");
    const fs::path b = write("b.txt", "b");
    // From 23:00 the readings are 23:20, 23:40, 00:00 and so on. The first source must take its
    // day from one of the first two readings and the second from a later one; a single time shared
    // by the whole call would put both in one folder.
    clock.stepping = true;
    const auto items = store->importFile({a, b});
    clock.stepping = false;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].managedPath.starts_with("inbox/2024/03/05/")) << items[0].managedPath;
    EXPECT_TRUE(items[1].managedPath.starts_with("inbox/2024/03/06/")) << items[1].managedPath;
}

TEST_F(SingleFileImportTest, PictureForANoteIsLinkedWhereItIsOrImported) {
    // Built from pointer and size, because the zero bytes would otherwise end the string early.
    const std::string png(reinterpret_cast<const char*>(kPNG), sizeof kPNG);
    fs::create_directories(store->filesURL() / "inbox/a");
    fs::create_directories(store->filesURL() / "inbox/b");
    std::ofstream(store->filesURL() / "inbox/b/pic.png", std::ios::binary) << png;
    std::ofstream(store->filesURL() / "inbox/report.pdf") << "%PDF";
    // These files were placed in the vault by hand, and the reconciliation is what gives them
    // items. The id of report.pdf is looked up further down.
    store->reconcileWithFileSystem();
    const auto note = store->createNote("inbox/a");
    const auto itemsBefore = store->fetchAllItems().size();

    // The picture already lies in the vault, so it is only linked. The path starts from the note's
    // folder: up from inbox/a to inbox, then down to b/pic.png.
    EXPECT_EQ(store->importFileReturningItem(note.id, store->filesURL() / "inbox/b/pic.png"), "../b/pic.png");
    EXPECT_EQ(store->fetchAllItems().size(), itemsBefore);

    const std::string link = store->importFileReturningItem(note.id, write("shot.png", png));
    // A picture from outside goes through the normal import into the day folder first and is then
    // linked relative to the note.
    EXPECT_EQ(link, "../2024/03/05/shot.png");
    EXPECT_EQ(store->fetchAllItems().size(), itemsBefore + 1);

    // A file that is not a picture, and a target that is not a note.
    EXPECT_THROW(store->importFileReturningItem(note.id, write("fake.png", "plain text")), ImageImportPolicyError);
    const std::string pdfID = *one<std::string>("SELECT id FROM items WHERE name = ?", "report.pdf");
    try {
        // The picture itself is acceptable, so the refusal can only be due to the target item.
        store->importFileReturningItem(pdfID, write("other.png", png));
        ADD_FAILURE() << "no error";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.errorCase(), StoreError::Case::itemIsNotNote);
    }
}

TEST_F(SingleFileImportTest, GuidesAreImportedIntoTheInboxOrFoundByContent) {
    const VaultItem guide = store->installBundledGuide(BundledUserGuide::relay, "en", platform::resourcesDirectory());
    EXPECT_EQ(guide.name, "AI-Relay-Guide.md");
    EXPECT_EQ(guide.managedPath, "inbox/AI-Relay-Guide.md");
    EXPECT_EQ(guide.itemKind, "note");
    // With the record in place, a second call returns the same item instead of importing another
    // copy.
    EXPECT_EQ(store->installBundledGuide(BundledUserGuide::relay, "en", platform::resourcesDirectory()).id, guide.id);

    // The record is lost and the user moved an identical copy elsewhere by hand: it is recognised after the
    // reconciliation, not imported again.
    fs::create_directories(store->filesURL() / "inbox/kept");
    fs::rename(store->filesURL() / guide.managedPath, store->filesURL() / "inbox/kept/AI-Relay-Guide.md");
    // Without this row the guide can no longer be found by its record, which leaves the content of
    // the moved file to identify it.
    store->database().write([](sqlite::Connection& c) { c.execute("DELETE FROM bundled_user_guides"); });
    // The test does not reconcile after the move, so this call has to notice the file's new place
    // by itself.
    const VaultItem found = store->installBundledGuide(BundledUserGuide::relay, "en", platform::resourcesDirectory());
    EXPECT_EQ(found.managedPath, "inbox/kept/AI-Relay-Guide.md");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE name = ? AND trashed_at IS NULL", "AI-Relay-Guide.md"), 1);
}

TEST_F(SingleFileImportTest, VisualDescriptionsOfTheNotesPictures) {
    // importFile accepts these one-letter files as .png, unlike the picture import for notes,
    // which checks the content.
    const auto items = store->importFile({write("a.png", "a"), write("b.png", "b")});
    ASSERT_EQ(items.size(), 2u);
    store->database().write([&](sqlite::Connection& c) {
        // The two values cover the trimming: ' A cat ' must come back without its outer spaces,
        // and the second, a newline and a tab, is blank and must be left out.
        c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                  " value_text, created_at, updated_at) VALUES ('1', ?, 1, 'visual_description', 'en-US', ' A cat ', 0, 0),"
                  " ('2', ?, 1, 'visual_description', 'en-US', char(10, 9), 0, 0)",
                  items[0].id, items[1].id);
    });
    std::vector<fs::path> urls;
    // 250 paths without an item come first, so the real pictures have to be found at the end of a
    // long list, and unknown paths must not produce entries.
    for (int i = 0; i < 250; ++i) urls.push_back(store->filesURL() / ("inbox/none-" + std::to_string(i) + ".png"));
    urls.push_back(store->filesURL() / items[0].managedPath);
    urls.push_back(store->filesURL() / "inbox/../inbox/2024/03/05/a.png");  // the same file again
    urls.push_back(store->filesURL() / items[1].managedPath);
    // Has the same file name as an imported picture but lies outside the vault, so it must not be
    // matched by name.
    urls.push_back(outside / "a.png");
    const auto descriptions = store->fetchVisualDescriptionsByPath(urls, "en-US");
    // The keys are managed paths, so the two spellings of a.png end up as one entry.
    EXPECT_EQ(descriptions, (std::map<std::string, std::string>{{items[0].managedPath, "A cat"}}));
    // Descriptions exist only for en-US, and a request for another language does not fall back to
    // them.
    EXPECT_TRUE(store->fetchVisualDescriptionsByPath(urls, "zh-Hans-CN").empty());
}

}  // namespace
}  // namespace tessaril::test

// The shell's notes facet over a real vault in temporary XDG folders: autosave on the fake clock, save
// failures, the open note after moves, and outside changes seen through the real folder watcher.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/notes/ComparableText.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/sqlite/Database.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FolderWatcher.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int kWait = 60'000;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class NotesFacetTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
    }
    // A test that replaces the relay side of note saves puts the relay records' own back, for the tests after it.
    void TearDown() override { VaultStore::setRelayNoteHooks(relayRecordHooks); }

    std::unique_ptr<AppShellState> makeShell() {
        auto shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->documentClock = &clock;
        QObject::connect(shell.get(), &AppShellState::published, [this, raw = shell.get()](const QString& name) {
            if (name == "noteIsSaving" && raw->noteIsSaving()) ++saves;
        });
        return shell;
    }

    // A note in `folder` with the given text, opened in the shell.
    VaultItem openNote(AppShellState& shell, const std::string& text, const std::string& folder = "inbox") {
        VaultItem note = store->createNote(folder);
        if (!text.empty()) note = store->saveNoteText(note.id, text, false);
        shell.items = store->fetchAllItems();
        shell.openItem(note);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell.activeNote() && shell.activeNote()->id == note.id &&
                                                 !shell.isOpeningDetailItem(); }, kWait));
        return note;
    }

    bool settled(AppShellState& shell) {
        return QTest::qWaitFor([&] { return !shell.noteIsSaving() && !(shell.autosaveTask && shell.autosaveTask->isPending()); },
                               kWait);
    }

    test::TempDir root{"notes-facet"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    platform::FakeClock clock;
    int saves = 0;
    const VaultStore::RelayNoteHooks relayRecordHooks = VaultStore::relayNoteHooks();
};

TEST_F(NotesFacetTest, ABurstOfEditsSavesOnceEightHundredMillisecondsAfterTheLast) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "start");
    for (int edit = 1; edit <= 10; ++edit) {
        shell->editNoteText("draft " + std::to_string(edit));
        EXPECT_TRUE(shell->noteHasUnsavedChanges());
        clock.advance(100ms);
    }
    EXPECT_EQ(shell->editorRevision, 10);
    // 100 ms have passed since the last edit; 699 more are still short of the delay.
    clock.advance(699ms);
    QTest::qWait(100);  // a save that fired too early would have started by now
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(shell->autosaveTask->isPending());
    EXPECT_EQ(store->readNoteText(note.id), "start");
    clock.advance(1ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saves == 1 && !shell->noteIsSaving(); }, kWait));
    EXPECT_EQ(readFile(store->itemFileURL(note.id)), shell->noteText());
    EXPECT_EQ(shell->noteText(), "draft 10");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(saves, 1);
}

// Records which pictures were asked for (this executable has no GUI application to render with).
class RecordingThumbnails : public thumbnails::ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    void ensureThumbnail(const VaultItem& item, const fs::path& fileURL, std::stop_token) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(item.id, fileURL);
    }
    void removeThumbnail(const std::string& itemID) override {
        {
            std::lock_guard lock(mutex);
            steps.push_back("remove " + itemID);
        }
        ThumbnailService::removeThumbnail(itemID);
    }
    std::vector<std::pair<std::string, fs::path>> requests() {
        std::lock_guard lock(mutex);
        return asked;
    }
    // What the shell's save did, in order: the picture's removal here, the relay step by the test.
    void note(const std::string& step) {
        std::lock_guard lock(mutex);
        steps.push_back(step);
    }
    std::vector<std::string> recordedSteps() {
        std::lock_guard lock(mutex);
        return steps;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, fs::path>> asked;
    std::vector<std::string> steps;
};

TEST_F(NotesFacetTest, OpeningANoteStartsItsEditingAfreshAndMakesItsThumbnail) {
    auto shell = makeShell();
    auto pictures = std::make_shared<RecordingThumbnails>(store);
    shell->installThumbnailService(pictures);
    const VaultItem first = openNote(*shell, "first note");
    shell->editNoteText("first note, edited");
    shell->detailNavigationIDs = std::vector<std::string>{"left over from a PDF"};
    const VaultItem second = openNote(*shell, "# Second\n\nThe note that is opened next.\n");
    EXPECT_EQ(shell->editorRevision, 0);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_TRUE(shell->detailNavigationIDs().empty());
    EXPECT_EQ(shell->noteText(), "# Second\n\nThe note that is opened next.\n");
    // The edit of the note that was left is on disk, and the opened note's picture is asked for with its file.
    EXPECT_EQ(store->readNoteText(first.id), "first note, edited");
    const std::pair<std::string, fs::path> wanted{second.id, store->itemFileURL(second.id)};
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto asked = pictures->requests();
        return std::find(asked.begin(), asked.end(), wanted) != asked.end();
    }, kWait));
}

TEST_F(NotesFacetTest, ASavedNoteLosesItsPictureOnlyAfterTheRelayStep) {
    auto shell = makeShell();
    auto pictures = std::make_shared<RecordingThumbnails>(store);
    shell->installThumbnailService(pictures);
    const VaultItem note = openNote(*shell, "before");
    shell->reconcileRelayNote = [&](const std::string& itemID, int, const std::string&, std::function<void()> done) {
        pictures->note("relay " + itemID);
        done();
    };
    shell->editNoteText("after");
    clock.advance(800ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saves == 1 && !shell->noteIsSaving(); }, kWait));
    EXPECT_EQ(pictures->recordedSteps(), (std::vector<std::string>{"relay " + note.id, "remove " + note.id}));
    EXPECT_GT(shell->activeNote()->contentVersion, note.contentVersion);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
}

TEST_F(NotesFacetTest, OpeningANoteReadsTheWholeItemListAgain) {
    auto shell = makeShell();
    openNote(*shell, "first note");
    // Written to the vault behind the shell's back: the list the shell holds does not know it yet.
    VaultItem unseen = store->createNote("inbox");
    unseen = store->saveNoteText(unseen.id, "added meanwhile", false);
    const auto listed = [&](const std::string& id) {
        const auto& all = shell->items();
        return std::any_of(all.begin(), all.end(), [&](const VaultItem& item) { return item.id == id; });
    };
    ASSERT_FALSE(listed(unseen.id));
    VaultItem second = store->createNote("inbox");
    second = store->saveNoteText(second.id, "second note", false);
    shell->openItem(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == second.id; }, kWait));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(unseen.id) && listed(second.id); }, kWait));
}

// An AI Relay note is read as a relay before its text, so a hand edit is taken into the relay (its version goes
// up) before the note is shown; a relay note whose file no longer reads as one opens as the plain note it is.
TEST_F(NotesFacetTest, ARelayNoteIsReadAsARelayBeforeItsTextAndAnUnreadableOneOpensPlain) {
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> handEdit;  // the file's new text from the relay's
        bool rewritten;  // the relay read wrote the file anew (raised version) before it was shown
    };
    const Row rows[] = {
        {"hand-edited relay",
         [](std::string text) { return text.replace(text.find("Reach the goal"), 14, "Reach the new goal"); }, true},
        {"no longer a relay", [](const std::string&) { return std::string("Just a few words.\n"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const assistant::AIJSON created = store->createRelayDocument(
            assistant::AIJSON(assistant::AIJSON::Object{
                {"request_id", std::string("r-") + row.name}, {"name", row.name}, {"goal", "Reach the goal"}}),
            "en", platform::systemClock().now());
        const std::string id = *created.value("relay").value("relay_id").stringValue();
        const std::string relayText = store->readNoteText(id);
        ASSERT_NE(relayText.find("Version: 1"), std::string::npos);
        const std::string edited = row.handEdit(relayText);
        writeFile(store->itemFileURL(id), edited);
        store->reconcileWithFileSystem();
        auto shell = makeShell();
        shell->items = store->fetchAllItems();
        shell->openItem(store->fetchItem(id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isOpeningDetailItem(); }, kWait));
        EXPECT_FALSE(shell->activePresentation());
        ASSERT_TRUE(shell->activeNote());
        EXPECT_EQ(shell->activeNote()->id, id);
        EXPECT_EQ(shell->noteText(), store->readNoteText(id));
        if (row.rewritten) {
            EXPECT_NE(shell->noteText().find("Version: 2"), std::string::npos) << shell->noteText();
            EXPECT_NE(shell->noteText().find("Reach the new goal"), std::string::npos);
        } else {
            EXPECT_EQ(shell->noteText(), edited);
        }
        EXPECT_FALSE(shell->noteHasUnsavedChanges());
    }
}

// Two notes asked for one after the other while the vault is busy: the first open ends without a word when its
// reads come back (before the second's), and only the second note is shown.
TEST_F(NotesFacetTest, ASecondOpenWhileTheFirstNoteLoadsStopsTheFirstSilently) {
    auto shell = makeShell();
    VaultItem first = store->createNote("inbox");
    first = store->saveNoteText(first.id, "first note", false);
    VaultItem second = store->createNote("inbox");
    second = store->saveNoteText(second.id, "second note", false);
    shell->items = store->fetchAllItems();
    std::vector<std::string> shownNotes, shownTexts;
    QObject::connect(shell.get(), &AppShellState::published, [&](const QString& name) {
        if (name == "activeNote" && shell->activeNote()) shownNotes.push_back(shell->activeNote()->id);
        if (name == "noteText") shownTexts.push_back(shell->noteText());
    });
    {
        test::StoreHold hold(*store);
        shell->openItem(first);
        // The first open reaches its reads, which wait behind the held vault.
        QTest::qWait(200);
        ASSERT_TRUE(shell->isOpeningDetailItem());
        shell->openItem(second);
    }
    // The first note's reads come back while nothing else has happened yet: their result reaches the main
    // thread before the second note's reads do (and behind the second open itself).
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && !shell->isOpeningDetailItem(); }, kWait));
    QTest::qWait(200);  // a late publication of the first note would have arrived by now
    // (The second note's record may be published again once its opening is recorded.)
    ASSERT_FALSE(shownNotes.empty());
    EXPECT_TRUE(std::all_of(shownNotes.begin(), shownNotes.end(), [&](const std::string& id) { return id == second.id; }));
    EXPECT_EQ(shownTexts, std::vector<std::string>{"second note"});
    EXPECT_EQ(shell->noteText(), "second note");
    EXPECT_FALSE(shell->activePresentation());
}

// The relay's task markers go only into AI Relay notes: an ordinary note with task lines under a tasks heading
// of any relay language is written as typed.
TEST_F(NotesFacetTest, AnOrdinaryNotesTaskLinesAreSavedAsTyped) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "start");
    for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
        const std::string typed = "# Plan\n\n## " + RelayDocument::localizedHeading("tasks", language) +
                                  "\n- [ ] buy milk\n- [x] call Anna\n";
        shell->editNoteText(typed);
        clock.advance(800ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->noteIsSaving() && !shell->noteHasUnsavedChanges(); }, kWait))
            << language;
        EXPECT_EQ(store->readNoteText(note.id), typed) << language;
        EXPECT_EQ(shell->noteText(), typed) << language;
    }
}

TEST_F(NotesFacetTest, AnEditDuringASaveIsSavedBySecondSave) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "one");
    shell->editNoteText("two");
    {
        test::StoreHold hold(*store);
        clock.advance(800ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteIsSaving(); }, kWait));
        shell->editNoteText("two and three");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return saves == 1 && !shell->noteIsSaving(); }, kWait));
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(store->readNoteText(note.id), "two");
    // The save that ended behind the edit scheduled the next one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->autosaveTask && shell->autosaveTask->isPending(); }, kWait));
    clock.advance(800ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saves == 2 && !shell->noteIsSaving() && !shell->noteHasUnsavedChanges(); }, kWait));
    EXPECT_EQ(store->readNoteText(note.id), "two and three");
}

TEST_F(NotesFacetTest, SaveFailuresShowInlineOrAsAlertAndLeaveTheNoteUnsaved) {
    struct Case {
        const char* name;
        std::function<void(AppShellState&, const VaultItem&)> arrange;
        std::optional<std::string> inlineError;
        std::optional<std::string> alertTitle;
    };
    const std::vector<Case> cases{
        {"relay conflict",
         [](AppShellState&, const VaultItem&) {
             VaultStore::RelayNoteHooks hooks;
             hooks.saveRelayNote = [](VaultStore&, const std::string&, const std::string&,
                                      const std::optional<std::string>&) -> std::optional<VaultItem> {
                 throw RelayError("conflict");
             };
             VaultStore::setRelayNoteHooks(hooks);
         },
         L10n::userMessage(std::make_exception_ptr(RelayError("manualConflict"))), std::nullopt},
        {"unwritable file",
         [this](AppShellState&, const VaultItem& note) {
             // The note's file turns into a folder: no process, not even root's, can write it.
             const fs::path file = store->itemFileURL(note.id);
             fs::remove(file);
             fs::create_directories(file / "blocked");
         },
         std::nullopt, std::string("无法保存 Markdown")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = makeShell();
        const VaultItem note = openNote(*shell, "kept text");
        c.arrange(*shell, note);
        shell->editNoteText("new text");
        clock.advance(800ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return saves >= 1 && !shell->noteIsSaving(); }, kWait));
        saves = 0;
        EXPECT_TRUE(shell->noteHasUnsavedChanges());
        EXPECT_EQ(shell->noteText(), "new text");
        EXPECT_EQ(shell->noteSaveError(), c.inlineError);
        if (c.alertTitle) {
            ASSERT_TRUE(shell->activePresentation());
            EXPECT_EQ(shell->activePresentation()->title, *c.alertTitle);
        } else {
            EXPECT_FALSE(shell->activePresentation());
            EXPECT_NE(*c.inlineError, L10n::userMessage(std::make_exception_ptr(RelayError("conflict"))));
        }
        // The next edit clears the inline error and tries again.
        shell->editNoteText("newer text");
        EXPECT_FALSE(shell->noteSaveError());
        VaultStore::setRelayNoteHooks(relayRecordHooks);
        shell->activePresentation = std::nullopt;
        shell.reset();
    }
}

// A save still running when the note is left: the text reaches the file, but the shell, now showing nothing of
// that note, takes neither its record nor a fresh item list from it.
TEST_F(NotesFacetTest, ASaveEndingAfterTheNoteWasLeftWritesTheFileOnly) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "one");
    const std::vector<VaultItem> listed = shell->items();
    shell->editNoteText("one and two");
    {
        test::StoreHold hold(*store);
        clock.advance(800ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteIsSaving(); }, kWait));
        shell->resetDetailState();
        ASSERT_FALSE(shell->activeNote());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->readNoteText(note.id) == "one and two"; }, kWait));
    ASSERT_TRUE(settled(*shell));
    // The save's end on the main thread does not bring the saved record back as the open note. (The item list
    // is left out here: the vault's own change notice refreshes it after any write.)
    EXPECT_FALSE(QTest::qWaitFor([&] { return shell->activeNote().has_value(); }, 1'000));
    EXPECT_EQ(shell->items().size(), listed.size());
    EXPECT_FALSE(shell->noteIsSaving());
    EXPECT_NE(store->fetchItem(note.id), note);  // the record did change in the vault
}

// Tidying is refused while reading aloud, and reading aloud that starts between asking and opening cancels
// the opening: no overlay, the selection let go, and a later request is taken again.
TEST_F(NotesFacetTest, ReadingAloudKeepsTheTidyingOverlayClosed) {
    const struct {
        const char* name;
        bool readingWhenAsked, readingWhenOpened;
        bool begins, opens;
    } cases[] = {
        {"not reading", false, false, true, true},
        {"reading when asked", true, true, false, false},
        {"reading starts in between", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = makeShell();
        bool reading = c.readingWhenAsked;
        shell->isReadingAloudActive = [&] { return reading; };
        EXPECT_EQ(shell->beginMarkdownOrganization("selected words"), c.begins);
        EXPECT_EQ(shell->isMarkdownOrganizationOpening(), c.begins);
        reading = c.readingWhenOpened;
        MarkdownOrganizationRequest request;
        request.selection = "selected words";
        request.id = "request-1";
        bool replaced = false;
        shell->openMarkdownOrganization(request, [&](const std::string&) { return replaced = true; });
        EXPECT_EQ(shell->markdownOrganizationRequest().has_value(), c.opens);
        EXPECT_EQ(static_cast<bool>(shell->markdownOrganizationReplacement), c.opens);
        EXPECT_FALSE(shell->isMarkdownOrganizationOpening());
        EXPECT_FALSE(shell->markdownOrganizationOpeningSelection.has_value());
        EXPECT_FALSE(replaced);
        // Once reading aloud is over, a refused or cancelled tidying can be asked for again.
        if (!c.opens) {
            reading = false;
            EXPECT_TRUE(shell->beginMarkdownOrganization("selected words"));
        }
    }
}

TEST_F(NotesFacetTest, MovingTheOpenNoteDeeperRewritesItsLocalImagesOnly) {
    const std::string text =
        "![a](img/x.png)\n\n```\n![b](img/x.png)\n```\n\n![c](https://example.com/y.png)\n\n![d](</abs/z.png>)\n";
    fs::create_directories(store->filesURL() / "inbox" / "img");
    auto shell = makeShell();
    shell->dragExportRootURL = store->filesURL();
    const VaultItem note = openNote(*shell, text);
    store->createDirectory("deeper", "inbox");
    shell->moveItemsToFolder({note.managedPath}, "inbox/deeper");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return shell->detailFileURL() && shell->detailFileURL()->parent_path().filename() == "deeper";
    }, kWait));
    EXPECT_EQ(shell->noteText(),
              "![a](../img/x.png)\n\n```\n![b](img/x.png)\n```\n\n![c](https://example.com/y.png)\n\n![d](</abs/z.png>)\n");
    EXPECT_EQ(shell->activeNote()->managedPath, "inbox/deeper/" + fs::path(note.managedPath).filename().string());
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(*shell->detailFileURL(), store->itemFileURL(note.id));
}

TEST_F(NotesFacetTest, AMoveFollowUpForAnotherOpenDocumentChangesNothing) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "![a](x.png)\n");
    const auto url = *shell->detailFileURL();
    bool done = false;
    shell->updateOpenNoteAfterMove({{url.parent_path() / "x.png", url.parent_path() / "sub" / "x.png"}},
                                   url.parent_path() / "elsewhere.md", shell->editorRevision, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait));
    EXPECT_EQ(shell->noteText(), "![a](x.png)\n");
    // The same follow-up for the open note moves the image destination with the image.
    done = false;
    shell->updateOpenNoteAfterMove({{url.parent_path() / "x.png", url.parent_path() / "sub" / "x.png"}}, url,
                                   shell->editorRevision, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait));
    EXPECT_EQ(shell->noteText(), "![a](sub/x.png)\n");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
}

// Folder moves: a folder of the note's images moved while the note stays, and a move list holding a folder and a
// folder inside it (the longer source decides, in whichever order the list gives them).
TEST_F(NotesFacetTest, MovedImageFoldersAreFollowedByTheLongestSourceThatHoldsThem) {
    auto shell = makeShell();
    const std::string text = "![x](a/inner/x.png)\n![y](a/y.png)\n![z](img/z.png)\n![w](imgs/w.png)\n";
    const VaultItem note = openNote(*shell, text);
    const auto url = *shell->detailFileURL();
    const fs::path dir = url.parent_path();
    const struct {
        const char* name;
        AppShellState::FileMoves moves;
        std::string expected;
    } cases[] = {
        {"images folder", {{dir / "img", dir / "pictures"}},
         "![x](a/inner/x.png)\n![y](a/y.png)\n![z](pictures/z.png)\n![w](imgs/w.png)\n"},
        {"outer first", {{dir / "a", dir / "b"}, {dir / "a" / "inner", dir / "c" / "inner"}},
         "![x](c/inner/x.png)\n![y](b/y.png)\n![z](img/z.png)\n![w](imgs/w.png)\n"},
        {"inner first", {{dir / "a" / "inner", dir / "c" / "inner"}, {dir / "a", dir / "b"}},
         "![x](c/inner/x.png)\n![y](b/y.png)\n![z](img/z.png)\n![w](imgs/w.png)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell->editNoteText(text);
        if (shell->autosaveTask) shell->autosaveTask->cancel();
        bool done = false;
        shell->updateOpenNoteAfterMove(c.moves, url, shell->editorRevision, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait));
        EXPECT_EQ(shell->noteText(), c.expected);
        EXPECT_EQ(*shell->detailFileURL(), url);
    }
    EXPECT_EQ(shell->activeNote()->id, note.id);
}

// Renamed within its folder the open note keeps every image destination (a bare file name too) and is not
// dirty; a follow-up that the store answers after another document was opened changes nothing.
TEST_F(NotesFacetTest, ARenameInPlaceKeepsTheDestinationsAndALateFollowUpIsDropped) {
    auto shell = makeShell();
    fs::create_directories(store->filesURL() / "inbox" / "img");
    const std::string text = "![a](img/x.png)\n![b](../up.png)\n![c](x.png)\n";
    const VaultItem note = openNote(*shell, text);
    std::optional<std::exception_ptr> renamed;
    shell->renameCurrentDocument("Renamed note", [&](std::exception_ptr error) { renamed = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return renamed.has_value(); }, kWait));
    ASSERT_FALSE(*renamed) << L10n::userMessage(*renamed);
    ASSERT_EQ(shell->detailFileURL()->filename(), "Renamed note.md");
    ASSERT_TRUE(settled(*shell));
    EXPECT_EQ(shell->noteText(), text);
    EXPECT_EQ(*shell->detailFileURL(), store->itemFileURL(note.id));
    EXPECT_EQ(shell->activeNote()->managedPath, "inbox/Renamed note.md");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());

    const auto url = *shell->detailFileURL();
    const VaultItem other = store->createNote("inbox");
    store->saveNoteText(other.id, "other text\n", false);
    shell->items = store->fetchAllItems();
    std::optional<std::string> textWhenDone;
    shell->updateOpenNoteAfterMove({{url.parent_path() / "img", url.parent_path() / "moved"}}, url, shell->editorRevision,
                                   [&] { textWhenDone = shell->noteText(); });
    shell->openItem(store->fetchItem(other.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return textWhenDone.has_value(); }, kWait));
    EXPECT_EQ(textWhenDone->find("moved/"), std::string::npos) << *textWhenDone;
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == other.id &&
                                             !shell->isOpeningDetailItem(); }, kWait));
    EXPECT_EQ(shell->noteText(), "other text\n");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(store->readNoteText(note.id), text);
}

TEST_F(NotesFacetTest, TypingDuringAMoveLeavesTheNoteDirtyAndSavesItEightHundredMillisecondsLater) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "![a](x.png)\n");
    const auto url = *shell->detailFileURL();
    const int revisionBeforeMove = shell->editorRevision;
    // The user types while the files move; that edit's own save is taken over by the follow-up.
    shell->editNoteText("![a](x.png)\ntyped\n");
    shell->autosaveTask->cancel();
    bool done = false;
    shell->updateOpenNoteAfterMove({{url.parent_path() / "x.png", url.parent_path() / "sub" / "x.png"}}, url,
                                   revisionBeforeMove, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait));
    EXPECT_EQ(shell->noteText(), "![a](sub/x.png)\ntyped\n");
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    ASSERT_TRUE(shell->autosaveTask && shell->autosaveTask->isPending());
    clock.advance(799ms);
    QTest::qWait(100);
    EXPECT_EQ(saves, 0);
    clock.advance(1ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saves == 1 && !shell->noteIsSaving(); }, kWait));
    EXPECT_EQ(store->readNoteText(note.id), "![a](sub/x.png)\ntyped\n");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
}

TEST_F(NotesFacetTest, ImagesAreInsertedForTheOpenNoteOrRefusedWithTheAlert) {
    auto shell = makeShell();
    std::optional<std::optional<std::string>> result;
    const auto done = [&](std::optional<std::string> destination) { result = destination; };
    // No note open: nothing, and no alert.
    shell->insertNoteImage(root / "none.png", done);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_FALSE(shell->activePresentation());

    const VaultItem note = openNote(*shell, "text\n");
    const fs::path folder = store->itemFileURL(note.id).parent_path();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "beside.png").string())));
    store->reconcileWithFileSystem();
    const VaultItem* beside = nullptr;
    const auto all = store->fetchAllItems();
    for (const auto& item : all)
        if (item.name == "beside.png") beside = &item;
    ASSERT_NE(beside, nullptr);
    // A vault image in the note's folder: its bare file name, no copy; the processing queue has taken its
    // wake-up by the time the destination comes back. A queue stopped before its start records the wake-up
    // without running a loop over the test vault.
    auto queue = std::make_shared<processing::ItemProcessingQueue>(processing::ItemProcessingQueue::Services{store});
    queue->stop();
    shell->processingQueue = queue;
    result.reset();
    bool wokenBeforeReturn = false;
    shell->insertNoteImageItem(beside->id, [&](std::optional<std::string> destination) {
        wokenBeforeReturn = queue->hasLoop();
        result = destination;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
    EXPECT_EQ(*result, std::optional<std::string>("beside.png"));
    EXPECT_TRUE(wokenBeforeReturn);
    shell->processingQueue.reset();
    EXPECT_EQ(store->fetchAllItems().size(), all.size());

    // A text file is no image: the alert, and no destination.
    const fs::path text = root / "outside" / "notes.txt";
    fs::create_directories(text.parent_path());
    writeFile(text, "plain");
    result.reset();
    shell->insertNoteImage(text, done);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
    EXPECT_FALSE(*result);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法插入图片");
    // The message is the picture policy's own, in the interface language.
    EXPECT_EQ(shell->activePresentation()->message, "此文件不是笔记可显示的图片（JPEG、PNG、GIF、WebP 或 HEIC）。");

    // Descriptions: none for web addresses or a missing note URL.
    std::optional<std::string> description;
    shell->noteImageDescription("https://example.com/a.png", shell->detailFileURL(), [&](std::string d) { description = d; });
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(*description, "");
    description.reset();
    shell->noteImageDescription("beside.png", std::nullopt, [&](std::string d) { description = d; });
    EXPECT_EQ(description, std::optional<std::string>(""));
}

// The description of a picture in the note is the one stored for the interface language of the moment: a
// switch of language is followed by the next question.
TEST_F(NotesFacetTest, AnImageIsDescribedInTheInterfaceLanguageOfTheMoment) {
    auto shell = makeShell();
    openNote(*shell, "text\n");
    const fs::path folder = store->itemFileURL(shell->activeNote()->id).parent_path();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder / "beside.png").string())));
    store->reconcileWithFileSystem();
    std::string imageID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "beside.png") imageID = item.id;
    ASSERT_FALSE(imageID.empty());
    const struct {
        const char* language;  // the interface language chosen in the settings
        const char* locale;    // the locale its descriptions are stored under
        const char* description;
    } rows[] = {
        {"zh-Hant-TW", "zh-Hant-TW", "藍色方塊"},
        {"zh-Hans-CN", "zh-Hans-CN", "蓝色方块"},
        {"en-US", "en-US", "A blue square"},
    };
    store->database().write([&](sqlite::Connection& connection) {
        int row = 0;
        for (const auto& r : rows)
            connection.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key,"
                               " language_code, value_text, created_at, updated_at) SELECT ?, id, content_version,"
                               " 'visual_description', ?, ?, 0, 0 FROM items WHERE id = ?",
                               std::to_string(++row), std::string(r.locale), std::string(r.description), imageID);
    });
    for (const auto& r : rows) {
        platform::SettingsStore::standard()->set("appLanguage", r.language);
        std::optional<std::string> description;
        shell->noteImageDescription("beside.png", shell->detailFileURL(), [&](std::string d) { description = d; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return description.has_value(); }, kWait)) << r.language;
        EXPECT_EQ(*description, r.description) << r.language;
    }
}

class NotesDiskTest : public NotesFacetTest {
protected:
    // The real watcher over the vault's files, calling the shell's refresh like the app does. The test's shell
    // goes before the fixture's watcher does, and the watcher may still report the test's last write after it
    // (50 ms later): the report reaches the main thread and finds the shell gone.
    void watch(AppShellState& shell) {
        monitor = std::make_unique<VaultFileMonitor>(store->filesURL(), [target = QPointer<AppShellState>(&shell)] {
            QMetaObject::invokeMethod(qApp, [target] {
                if (target) target->refreshAfterFileSystemChange();
            }, Qt::QueuedConnection);
        }, 50ms);
        monitor->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->isWatching(); }, kWait));
    }
    void TearDown() override {
        monitor.reset();
        NotesFacetTest::TearDown();
    }
    std::unique_ptr<VaultFileMonitor> monitor;
};

TEST_F(NotesDiskTest, AnOutsideEditOfTheCleanOpenNoteShowsAndSurvivesTheNextEdit) {
    auto shell = makeShell();
    const VaultItem note = openNote(*shell, "before\n");
    watch(*shell);
    const fs::path file = store->itemFileURL(note.id);
    writeFile(file, "changed outside\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteText() == "changed outside\n"; }, kWait));
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(shell->noteSavedText, std::optional<std::string>("changed outside\n"));
    shell->editNoteText("changed outside\nand typed\n");
    clock.advance(800ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->noteHasUnsavedChanges() && !shell->noteIsSaving(); }, kWait));
    EXPECT_EQ(readFile(file), "changed outside\nand typed\n");
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(NotesFacetTest, AnOutsideEditShowsAlsoWhenItsRecordReachedTheNoteFirst) {
    // The summary status refresh can take the note's new record, with its new content version, before the
    // open-record refresh reads the disk: the text on disk still reaches a clean note, never a dirty one.
    for (const bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "unsaved changes" : "clean");
        auto shell = makeShell();
        const VaultItem note = openNote(*shell, "before\n");
        if (dirty) {
            shell->noteAutosaveDelay = std::chrono::hours(1);
            shell->editNoteText("before\ntyped\n");
        }
        writeFile(store->itemFileURL(note.id), "changed outside\n");
        store->reconcileWithFileSystem();
        const VaultItem fresh = store->fetchItem(note.id);
        ASSERT_NE(fresh.contentVersion, note.contentVersion);
        shell->activeNote = fresh;
        bool refreshed = false;
        shell->refreshOpenDocumentRecords([&] { refreshed = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed; }, kWait));
        EXPECT_EQ(shell->noteText(), dirty ? "before\ntyped\n" : "changed outside\n");
        EXPECT_EQ(shell->noteHasUnsavedChanges(), dirty);
        shell.reset();
    }
}

TEST_F(NotesDiskTest, DeletingTheOpenNotesFileClosesItsTabUnlessItHasUnsavedChanges) {
    for (const bool dirty : {true, false}) {
        SCOPED_TRACE(dirty ? "unsaved changes" : "clean");
        auto shell = makeShell();
        const VaultItem note = openNote(*shell, "text\n");
        watch(*shell);
        if (dirty) {
            shell->noteAutosaveDelay = std::chrono::hours(1);
            shell->editNoteText("text\nunsaved\n");
        }
        ASSERT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});
        // Opened from the trash page in a folder that is gone by now; the Files page shows another folder.
        const std::string shown = store->createDirectory(dirty ? "Shown unsaved" : "Shown", "inbox");
        shell->directoryPaths.modify([&](auto& folders) { folders.push_back(shown); });
        shell->currentDirectory = shown;
        ASSERT_NE(shell->selectedPage(), AppPageID::trash);
        shell->detailOrigin = DetailOrigin{AppPageID::trash, "inbox/Gone"};
        int reloads = 0;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(shell.get(), &AppShellState::published, &listener, [&reloads](const QString& name) {
            if (name == "items") ++reloads;
        });
        fs::remove(store->itemFileURL(note.id));
        if (dirty) {
            // The refresh publishes the item list, then checks the tabs: the note's tab stays with the typed text.
            ASSERT_TRUE(QTest::qWaitFor([&] { return reloads > 0; }, kWait));
            QTest::qWait(500);
            ASSERT_TRUE(shell->activeNote());
            EXPECT_EQ(shell->noteText(), "text\nunsaved\n");
            EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeNote(); }, kWait));
            EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
            // Back where it was opened from, the vanished folder giving way to the root.
            EXPECT_EQ(shell->selectedPage(), AppPageID::trash);
            EXPECT_EQ(shell->currentDirectory(), "inbox");
        }
        monitor.reset();
        shell.reset();
    }
}

// After a change on disk: a closed document's tab returns to the Files folder it was opened from while that
// folder is still there, and a shown folder that was deleted gives way to the root.
TEST_F(NotesFacetTest, AFileSystemRefreshReturnsToAKeptFolderAndLeavesADeletedOne) {
    auto shell = makeShell();
    const std::string kept = store->createDirectory("Kept", "inbox");
    const std::string shown = store->createDirectory("Shown", "inbox");
    shell->directoryPaths = store->fetchDirectoryPaths();
    const VaultItem note = openNote(*shell, "text\n");
    shell->detailOrigin = DetailOrigin{AppPageID::files, kept};
    fs::remove(store->itemFileURL(note.id));
    shell->refreshAfterFileSystemChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeNote(); }, kWait));
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->currentDirectory(), kept);

    shell->currentDirectory = shown;
    fs::remove_all(store->filesURL() / shown);
    shell->refreshAfterFileSystemChange();
    const auto listed = [&](const std::string& folder) {
        const auto& folders = shell->directoryPaths();
        return std::find(folders.begin(), folders.end(), folder) != folders.end();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed(shown); }, kWait));
    EXPECT_TRUE(listed(kept));
    EXPECT_EQ(shell->currentDirectory(), "inbox");
}

TEST_F(NotesDiskTest, ATabWhoseFileCannotBeReadForAnotherReasonStaysOpen) {
    // The file is still there by name but cannot be read as the note's file; only a file that does not
    // exist closes the tab. (Permissions would not do here: the tests may run as root.)
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases{
        {"replaced by a folder", [](const fs::path& file) { fs::remove(file); fs::create_directory(file); }},
        {"replaced by a link to itself",
         [](const fs::path& file) { fs::remove(file); fs::create_symlink(file.filename(), file); }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        auto shell = makeShell();
        const VaultItem note = openNote(*shell, "text\n");
        watch(*shell);
        ASSERT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});
        const VaultItem before = *shell->activeNote();
        spoil(store->itemFileURL(note.id));
        // The refresh checks the tabs, then takes the open note's fresh record (now marked missing).
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeNote() || *shell->activeNote() != before; }, kWait));
        QTest::qWait(300);
        ASSERT_TRUE(shell->activeNote());
        EXPECT_EQ(shell->activeNote()->id, note.id);
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});
        EXPECT_EQ(shell->noteText(), "text\n");
        monitor.reset();
        shell.reset();
    }
}

TEST(ComparableTextTest, DropsWhiteSpaceAndTheTidyingMarksOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"a, b. c! d? e; f: g", "abcdefg"},
        {"你好，世界。真的！吗？是；的：、", "你好世界真的吗是的"},
        {"“引号”‘单’\"x\" 'y' … — – -", "引号单xy"},
        {"tab\tline\nbreak\r\nsep\u2028para\u2029nbsp\u00a0ideo\u3000end", "tablinebreaksepparanbspideoend"},
        {"(brackets) [kept] 《书名》 #hash", "(brackets)[kept]《书名》#hash"},
        {"emoji 😀 stays", "emoji😀stays"},
        {"Word word WORD", "WordwordWORD"},
        {" ，。 !? … — \t\n\u3000“”", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(comparableText(text), expected) << text;
    EXPECT_EQ(organizationContentSignature("一，二"), comparableText("一二"));
    // Invalid bytes are kept, not dropped.
    EXPECT_EQ(comparableText(std::string("a\xff b")), std::string("a\xff" "b"));
}

TEST_F(NotesFacetTest, ANoteThatIsNotUTF8ShowsTheOpenErrorAndNothingIsWritten) {
    auto shell = makeShell();
    VaultItem note = store->createNote("inbox");
    const fs::path file = store->itemFileURL(note.id);
    const std::string bytes = std::string("caf\xe9 \xff\xfe notes\n", 14);
    writeFile(file, bytes);
    shell->items = store->fetchAllItems();
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法打开 Markdown");
    EXPECT_FALSE(shell->activePresentation()->message.empty());
    EXPECT_FALSE(shell->activeNote());
    EXPECT_FALSE(shell->isOpeningDetailItem());
    // Nothing is saved over the file, not even after the autosave delay.
    clock.advance(2s);
    QTest::qWait(50);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(readFile(file), bytes);
}

TEST_F(NotesFacetTest, ANoteWhoseTagsCannotBeReadDoesNotOpen) {
    auto shell = makeShell();
    const VaultItem shown = openNote(*shell, "shown first");
    VaultItem note = store->createNote("inbox");
    note = store->saveNoteText(note.id, "tagged note", false);
    shell->items = store->fetchAllItems();
    // The tag assignments are gone from the database behind the store's back: that read fails.
    // Through the store's own writer, which waits for the work still running on it.
    store->database().write([](sqlite::Connection& connection) { connection.execute("DROP TABLE item_tags"); });
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法打开 Markdown");
    ASSERT_TRUE(shell->activeNote());
    EXPECT_EQ(shell->activeNote()->id, shown.id);
    EXPECT_EQ(shell->noteText(), "shown first");
    EXPECT_FALSE(shell->isOpeningDetailItem());
}

TEST(NoteImageLocaleTest, TheInterfaceLanguageChoosesTheDescriptionLocale) {
    EXPECT_EQ(AppShellState::noteImageDescriptionLocale("zh-Hant"), "zh-Hant-TW");
    EXPECT_EQ(AppShellState::noteImageDescriptionLocale("zh-Hans"), "zh-Hans-CN");
    EXPECT_EQ(AppShellState::noteImageDescriptionLocale("en"), "en-US");
    EXPECT_EQ(AppShellState::noteImageDescriptionLocale("ja"), "en-US");
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

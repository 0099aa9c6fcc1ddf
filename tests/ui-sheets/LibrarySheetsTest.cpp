// The file metadata sheet, the tag picker and the link picker over a real vault in temporary XDG folders,
// offscreen, found by object names: the three-state cycle, stale clipboard entries, clearing every tag,
// the paged and debounced link listing with its escaping and partial results, the root view's layers and
// their blocking, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHoverEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QMouseEvent>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include <QAbstractScrollArea>
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/CustomLinkPicker.hpp"
#include "ui/window/FileMetadataModal.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/SheetRows.hpp"
#include "ui/window/TagPickerModal.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = FileMetadataRequest::Mode;
using test::StoreHold;

// Looks a key up in Simplified Chinese whatever language the app is set to. SetUp selects that
// language, so texts shown by the sheets can be compared with it; tests that switch "appLanguage"
// to "en" compare with plain English literals instead.
std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

// Each test gets its own vault, settings and shell. The sheet or host under test is owned by
// `widget`, and find() searches below it, so a test first puts something there, usually through
// show(), and then looks its controls up by object name.
class LibrarySheets : public ::testing::Test {
protected:
    void SetUp() override {
        // The XDG variables point into the temporary root before the settings, the vault or the
        // shell are touched, so what follows works in the sandbox and not in the user's folders.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        // The settings store is shared by the process, so the language is set for every test; one
        // that switched to "en" would otherwise leave its language to the next.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        // The shell starts without a store and is then given the fixture's. The fixture keeps its
        // own pointer, which lets a test take the store away from the shell and hand the same one
        // back later.
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->postKindedLightNotification = [this](LightNotificationKind kind, const std::string& text,
                                                     std::optional<double> duration) {
            // Toasts are recorded instead of shown, in the order they were posted, so
            // toasts.back() is the latest one. The lambda captures the fixture, which outlives the
            // shell because TearDown resets the shell first.
            toasts.push_back({kind, text, duration});
        };
    }
    void TearDown() override {
        // The order matters: the sheets are built with a reference to the shell, so they go before
        // it, and the shell goes before the fixture lets go of the store.
        widget.reset();
        shell.reset();
        store.reset();
        // The appearance belongs to the process. A test that ended in dark would otherwise change
        // the colours the next one compares with.
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // Files under "inbox/" (with subfolders), read into the vault.
    void files(const std::vector<std::string>& paths) {
        // Each file holds its own path as text, so files at different paths differ in content.
        // Writing only touches the disk; the vault knows the files after the reconcile that
        // follows. A second call adds to what is there, which some tests use to bring in a file
        // later.
        for (const auto& path : paths) test::writeFile(store->filesURL() / path, path);
        store->reconcileWithFileSystem();
    }
    // Finds the item by its bare name, without the folder, and takes the first match, so a test
    // keeps its file names distinct across folders. An unknown name fails the test but does not
    // stop it, and the caller goes on with an empty ID.
    std::string itemID(const std::string& name) {
        for (const auto& item : store->fetchAllItems())
            if (item.name == name) return item.id;
        ADD_FAILURE() << "no item " << name;
        return {};
    }
    // Reads the item anew from the store at each call, so it shows what was written since. Unlike
    // itemID(), an unknown name reports nothing and gives a default-constructed item.
    VaultItem item(const std::string& name) {
        for (const auto& item : store->fetchAllItems())
            if (item.name == name) return item;
        return {};
    }
    // Returns the ID of the named tag and creates the tag when it is not there yet, so tests use
    // the same call to make a tag and to look it up again. After creating, it calls itself once
    // more and finds the new tag in the list.
    std::string tagID(const std::string& name) {
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == name) return tag.id;
        store->createTag(name);
        return tagID(name);
    }
    // Asks the store and not the sheet, so it proves what was written. The names come as a set,
    // and the order of assignment plays no part in the comparison.
    std::set<std::string> tagNamesOf(const std::string& name) {
        std::set<std::string> names;
        for (const auto& tag : store->fetchItemTags(itemID(name))) names.insert(tag.name);
        return names;
    }
    // The searches' waits run on a fake clock; other tests keep the real one (the shell's importance pass
    // after a change pauses on it).
    void useFakeClock() { shell->libraryClock = &clock; }
    // Matches both the object name and the type T among the descendants of `widget`, not `widget`
    // itself, and gives null when nothing fits. It needs a widget in place, so it is called after
    // show() or after a host was put there.
    template <typename T>
    T* find(const std::string& name) {
        return widget->findChild<T*>(QString::fromStdString(name));
    }
    // Builds the sheet with the shell as first argument and hands it to `widget`, which deletes
    // the sheet shown before. The returned reference therefore ends with the next show() or
    // widget.reset(); pointers from find() end with it too.
    template <typename Sheet, typename... Arguments>
    Sheet& show(Arguments&&... arguments) {
        auto* sheet = new Sheet(*shell, std::forward<Arguments>(arguments)...);
        widget.reset(sheet);
        // A fixed size keeps the number of rows that fit into a list the same from run to run,
        // which the tests that count made rows or scroll through pages rely on.
        sheet->resize(600, 540);
        sheet->show();
        return *sheet;
    }
    // The link picker for "inbox/source.txt", opened on a folder "inbox/Many" of `count` files named
    // file-1000.txt upwards.
    ui::CustomLinkPicker& showPickerOverManyFiles(int count) {
        // The source lies outside "inbox/Many", so the listing of that folder holds exactly
        // `count` entries and no row for the source. Numbers from 1000 keep four digits, so the
        // order by name is the order by number: 200 files run from file-1000 to file-1199.
        std::vector<std::string> paths{"inbox/source.txt"};
        for (int i = 0; i < count; ++i)
            paths.push_back("inbox/Many/file-" + std::to_string(1000 + i) + ".txt");
        files(paths);
        shell->activeItem = item("source.txt");
        return show<ui::CustomLinkPicker>(
            LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox/Many"});
    }
    // Saves the view as a PNG for looking at; nothing compares it with a stored picture. A failed
    // save leaves this helper and marks the test as failed, but the calling test goes on.
    void picture(QWidget& view, const std::string& name) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        ASSERT_TRUE(view.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    // One recorded notification. The duration is empty when the shell gave none, so a test can
    // tell a stated time from the default.
    struct Toast {
        LightNotificationKind kind;
        std::string text;
        std::optional<double> duration;
    };
    // Declared first and so destroyed last: the vault's folder is still there while the members
    // below are taken down.
    test::TempDir root{"library-sheets"};
    test::ScopedEnvironment environment;
    // The shell gets the address of this clock in useFakeClock(), so the clock is declared before
    // the shell and outlives it. It starts at the real time and from then on moves when a test
    // calls advance().
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    // Owns whatever is under test, a single sheet or a host with a layer inside. Resetting it
    // deletes that whole tree, so tests that loop do it between rounds.
    std::unique_ptr<QWidget> widget;
    std::vector<Toast> toasts;
};

// MARK: Loading

// While a sheet's list loads, its spinner turns where the list shows it; it stops and goes once the load is in.
TEST_F(LibrarySheets, EachSheetsSpinnerTurnsWhileItsListLoads) {
    files({"inbox/source.txt", "inbox/a.txt"});
    tagID("Work");
    shell->activeItem = item("source.txt");
    // Pairs the spinner's object name with a function that opens its sheet. The sheets are made
    // one at a time inside the loop, so each one can be looked at directly after its construction,
    // while its load is still under way.
    const std::vector<std::pair<std::string, std::function<QWidget&()>>> sheets{
        {"tags.loading",
         [&]() -> QWidget& {
             shell->presentTagPickerForDetailItem();
             return show<ui::TagPickerModal>(*shell->tagPickerRequest());
         }},
        {"metadata.loading",
         [&]() -> QWidget& {
             shell->requestTagAdjustment({itemID("a.txt")});
             return show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
         }},
        {"links.custom.loading",
         [&]() -> QWidget& {
             return show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
         }},
    };
    for (const auto& [name, open] : sheets) {
        QWidget& sheet = open();
        auto* spinner = find<ui::BusySpinner>(name);
        ASSERT_TRUE(spinner) << name;
        // No event loop has run since the sheet was opened, so a load that reports back through
        // events cannot have ended yet. The spinner has to be up from the start, not from some
        // later update.
        EXPECT_TRUE(spinner->isVisibleTo(&sheet)) << name;
        EXPECT_TRUE(spinner->isSpinning()) << name;
        // One turn of the event loop lets the layout place the spinner. A quick load may end in
        // that same turn, which is why the position is checked only while the spinner is still
        // shown.
        QTest::qWait(0);
        if (spinner->isVisibleTo(&sheet)) {  // centred in the width it is shown in
            const QWidget* area = spinner->parentWidget();
            // One pixel of difference is allowed because QRect::center() rounds to whole pixels:
            // in an area 101 wide the centre is 50, while a spinner of even width cannot sit
            // exactly on it.
            EXPECT_LE(std::abs(spinner->geometry().center().x() - area->rect().center().x()), 1) << name;
        }
        // The 30 seconds here and in the other tests are a limit for slow machines, not a delay:
        // qWaitFor returns as soon as its condition holds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !spinner->isVisibleTo(&sheet); }, 30'000)) << name;
        // Being hidden is not enough. An animation that kept running behind the list would go on
        // using time for as long as the sheet is open.
        EXPECT_FALSE(spinner->isSpinning()) << name;
        widget.reset();
    }
}

// MARK: File metadata

TEST_F(LibrarySheets, APartialTagCyclesToAllNoneAllWithOneChangeAndTheConfirmWritesIt) {
    files({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"});
    const auto work = tagID("Work");
    // Two of the three files get the tag, which puts its row into the mixed state. c.txt is the
    // one without it, so it is also the file that shows at the end whether the confirm wrote
    // anything.
    store->updateTagAssignments({itemID("a.txt"), itemID("b.txt")}, {work}, {});
    shell->requestTagAdjustment({itemID("a.txt"), itemID("b.txt"), itemID("c.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    auto* row = find<ui::TagCheckRow>("metadata.tag." + work);
    auto* adjusted = find<QLabel>("metadata.adjusted");
    auto* confirm = find<QAbstractButton>("metadata.confirm");
    ASSERT_TRUE(row && adjusted && confirm);
    // The minus sign stands for a tag some files carry. The count reads 2 of 3, nothing is pending
    // yet, and so the confirm button has nothing to write and is disabled.
    EXPECT_EQ(row->symbol(), "minus.square.fill");
    EXPECT_EQ(row->trailing(), ui::sheetTemplate("shell.filesShown", {"2", "3"}));
    EXPECT_EQ(row->accessibleName(), ui::sheetTemplate("shell.tagAccessibility", {"Work", zh("部分文件有，保持原样")}));
    EXPECT_EQ(adjusted->text(), ui::sheetTemplate("shell.tagsAdjusted", {"0"}));
    EXPECT_FALSE(confirm->isEnabled());
    // The expected row after each click. From the mixed state the clicks lead to all three files,
    // to none, and to all again; the mixed state does not come back. Both ends differ from what
    // the vault holds, so one change stays pending throughout and the confirm stays enabled.
    const std::vector<std::tuple<std::string, std::string, bool>> cycle{
        {"checkmark.square.fill", "3", true}, {"square", "0", true}, {"checkmark.square.fill", "3", true}};
    // Within this loop `files` is the expected number as text and hides the fixture's helper of
    // the same name.
    for (const auto& [symbol, files, enabled] : cycle) {
        row->click();
        EXPECT_EQ(row->symbol(), symbol);
        EXPECT_EQ(row->trailing(), ui::sheetTemplate("shell.filesShown", {files, "3"}));
        EXPECT_EQ(adjusted->text(), ui::sheetTemplate("shell.tagsAdjusted", {"1"}));
        EXPECT_EQ(confirm->isEnabled(), enabled);
    }
    confirm->click();
    // The shell takes its request away when the operation has succeeded. On a failure the request
    // stays and the sheet remains open, so this wait would run out instead of passing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileMetadataRequest(); }, 30'000));
    EXPECT_EQ(tagNamesOf("c.txt"), std::set<std::string>{"Work"});
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(toasts.back().text, zh("标签调整完成"));
}

// A tag every file carries goes all → none → all and, back where it started, leaves nothing pending (the confirm
// is disabled again); a tag no file carries goes none → all (every file counted) → none. A search that hides a
// tag with a pending change keeps the change, and the confirm writes it.
TEST_F(LibrarySheets, EachTagCyclesFromItsCoverageAndAHiddenChangeIsStillWritten) {
    files({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"});
    const auto full = tagID("Full");
    const auto unused = tagID("Unused");
    store->updateTagAssignments({itemID("a.txt"), itemID("b.txt"), itemID("c.txt")}, {full}, {});
    // What the row and the sheet show at one point of the cycle. `pending` counts the tags to add
    // and those to remove together; with one tag being clicked it is 0 or 1.
    struct Step {
        const char* symbol;
        const char* files;
        std::size_t pending;
    };
    // One tag with the states it passes through. Index 0 is checked without a click, so a row with
    // three steps clicks twice.
    struct Row {
        std::string tag;
        std::vector<Step> clicks;  // the first step is the state before any click
    };
    // A change is measured against the vault and not by counting clicks. For "Full" the first
    // click puts it among the tags to remove, and the second returns it to all three files, which
    // is what the vault already has, so the change is dropped and pending is 0 again.
    const std::vector<Row> rows{
        {full, {{"checkmark.square.fill", "3", 0}, {"square", "0", 1}, {"checkmark.square.fill", "3", 0}}},
        {unused, {{"square", "0", 0}, {"checkmark.square.fill", "3", 1}, {"square", "0", 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag == full ? "every file" : "no file");
        shell->requestTagAdjustment({itemID("a.txt"), itemID("b.txt"), itemID("c.txt")});
        auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
        auto* tagRow = find<ui::TagCheckRow>("metadata.tag." + row.tag);
        auto* confirm = find<QAbstractButton>("metadata.confirm");
        ASSERT_TRUE(tagRow && confirm);
        for (std::size_t click = 0; click < row.clicks.size(); ++click) {
            if (click > 0) tagRow->click();
            const Step& step = row.clicks[click];
            EXPECT_EQ(tagRow->symbol(), step.symbol) << click;
            EXPECT_EQ(tagRow->trailing(), ui::sheetTemplate("shell.filesShown", {step.files, "3"})) << click;
            // Reads the pending changes from the sheet's own adjustment, so the symbol, the count,
            // the change sets and the confirm button are checked against each other at each step.
            EXPECT_EQ(sheet.adjustment()->adding.size() + sheet.adjustment()->removing.size(), step.pending) << click;
            EXPECT_EQ(confirm->isEnabled(), step.pending > 0) << click;
        }
        // Nothing was confirmed, so the vault still has "Full" on every file and "Unused" on none.
        // Dropping the sheet and the request lets the next row start from that state.
        widget.reset();
        shell->fileMetadataRequest = std::nullopt;
    }
    // The second half of the test: mark "Unused" for adding, then filter the list so that its row
    // is no longer shown.
    shell->requestTagAdjustment({itemID("a.txt"), itemID("b.txt"), itemID("c.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    find<ui::TagCheckRow>("metadata.tag." + unused)->click();
    find<QLineEdit>("metadata.search")->setText("Full");
    QTest::qWait(5);
    // The list may have deleted the row or merely hidden it, and either is fine. What counts is
    // that the pending change is kept in the adjustment and not in the row widget.
    auto* hidden = find<ui::TagCheckRow>("metadata.tag." + unused);
    EXPECT_TRUE(!hidden || !hidden->isVisible());
    EXPECT_EQ(sheet.adjustment()->adding, std::set<std::string>{unused});
    find<QAbstractButton>("metadata.confirm")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileMetadataRequest(); }, 30'000));
    // "Full" was only searched for and never clicked, so it stays on the files next to the newly
    // added "Unused".
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(tagNamesOf(name), (std::set<std::string>{"Full", "Unused"})) << name;
}

// A new request published while the sheet is shown reaches the same sheet: its search text stays and its load
// runs again for the new request.
TEST_F(LibrarySheets, ANewRequestReachesTheShownSheetAndLoadsAgain) {
    files({"inbox/a.txt", "inbox/b.txt"});
    tagID("Work");
    QWidget rootView;
    rootView.resize(1000, 700);
    // The host turns the shell's state into layers over rootView. refresh() brings the layers up
    // to date with that state, so the test calls it after each change before it looks at a sheet.
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    shell->requestTagAdjustment({itemID("a.txt")});
    host.refresh();
    // A QPointer becomes null when its object is deleted. The second assertion on it, after the
    // new request, therefore proves that the sheet was kept; the findChild below it shows that no
    // other sheet took its place.
    QPointer<ui::FileMetadataModal> sheet = rootView.findChild<ui::FileMetadataModal*>();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
    EXPECT_EQ(sheet->adjustment()->selectedFileCount, 1);
    auto* search = sheet->findChild<QLineEdit*>("metadata.search");
    search->setText("Wo");
    // Kept to show that the sheet really took over the second request: the same widget must end up
    // with a different request ID.
    const auto first = sheet->request().id;
    shell->requestTagAdjustment({itemID("a.txt"), itemID("b.txt")});
    host.refresh();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(rootView.findChild<ui::FileMetadataModal*>(), sheet.data());
    EXPECT_NE(sheet->request().id, first);
    // The new request starts the load over. Only after it does the adjustment count both files;
    // before that it could still be the one for a.txt alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
    EXPECT_EQ(sheet->adjustment()->selectedFileCount, 2);
    EXPECT_EQ(sheet->findChild<QLabel*>("metadata.description")->text(), ui::sheetTemplate("shell.adjustTagsForFiles", {"2"}));
    // The search field is the same widget with its text untouched, since the sheet was given a new
    // request and not rebuilt.
    EXPECT_EQ(search->text(), "Wo");
}

// While a confirmation runs the close button, "取消", the confirm button and the tag rows are disabled and the
// spinner turns; the search field stays usable. When the shell is done the sheet goes.
TEST_F(LibrarySheets, WhileAConfirmationRunsOnlyTheSearchStaysUsable) {
    // The tag is on neither file, so one click marks it for adding to both and enables the confirm
    // button.
    files({"inbox/a.txt", "inbox/b.txt"});
    const auto work = tagID("Work");
    shell->requestTagAdjustment({itemID("a.txt"), itemID("b.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    auto* row = find<ui::TagCheckRow>("metadata.tag." + work);
    ASSERT_TRUE(row);
    row->click();
    EXPECT_FALSE(find<QWidget>("metadata.working")->isVisible());
    {
        // While the hold lives, the store does not let the confirmation finish, so the working
        // state can be checked without a race. The closing brace releases it, and only then can
        // the wait below succeed.
        StoreHold hold(*store);
        find<QAbstractButton>("metadata.confirm")->click();
        ASSERT_TRUE(sheet.isWorking());
        EXPECT_TRUE(find<QWidget>("metadata.working")->isVisible());
        for (const char* name : {"metadata.close", "metadata.cancel", "metadata.confirm"})
            EXPECT_FALSE(find<QAbstractButton>(name)->isEnabled()) << name;
        EXPECT_FALSE(find<ui::TagCheckRow>("metadata.tag." + work)->isEnabled());
        EXPECT_TRUE(find<QLineEdit>("metadata.search")->isEnabled());
        // Calls the sheet directly and so goes round the disabled row. The sheet itself has to
        // refuse: a second toggle would take the tag from all back to none and empty the set of
        // tags to add.
        sheet.toggle(work);  // a click on the row does nothing now
        EXPECT_EQ(sheet.adjustment()->adding, std::set<std::string>{work});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileMetadataRequest(); }, 30'000));
    // Shows that the toggle made during the work had no effect on what was written: the tag
    // arrives on the file as marked before the confirm.
    EXPECT_EQ(tagNamesOf("b.txt"), std::set<std::string>{"Work"});
}

// The bulk sheet's empty list names why it is empty: no tag at all with an empty search, no match with a
// search, in the interface language and without a full stop.
TEST_F(LibrarySheets, TheBulkTagListSaysWhetherNoTagExistsOrNoneMatches) {
    files({"inbox/a.txt"});
    struct Row {
        const char* language;
        const char* search;
        const char* shown;
    };
    // No tag is created in this test, so the list is empty in all four rows and only the search
    // text decides which sentence is shown. These sentences have no full stop, unlike the tag
    // picker's own.
    const std::vector<Row> rows{
        {"zh-Hans-CN", "", "没有可用的标签"},
        {"zh-Hans-CN", "zzz", "没有匹配的标签"},
        {"en", "", "No tags available"},
        {"en", "zzz", "No matching tags"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.language) + " '" + row.search + "'");
        // Set before the sheet is made, so that the sheet is built in the row's language from the
        // start.
        platform::SettingsStore::standard()->set("appLanguage", row.language);
        shell->requestTagAdjustment({itemID("a.txt")});
        auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
        find<QLineEdit>("metadata.search")->setText(QString::fromUtf8(row.search));
        QTest::qWait(5);
        auto* empty = find<QLabel>("metadata.empty");
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->isVisible());
        EXPECT_EQ(empty->text().toStdString(), row.shown);
        widget.reset();
        shell->fileMetadataRequest = std::nullopt;
    }
}

// Each mode's title, description line, confirm button and close label, in English: the copy modes name their
// source (or the current file), the others count the request's files.
TEST_F(LibrarySheets, EachModeNamesItsTitleDescriptionAndConfirmButton) {
    platform::SettingsStore::standard()->set("appLanguage", "en");
    files({"inbox/a.txt", "inbox/b.txt"});
    const std::vector<std::string> two{itemID("a.txt"), itemID("b.txt")};
    // One request and the texts it must lead to. `sourceName` matters for the copy modes: with a
    // name the description shows it, without one it says "Current file".
    struct Row {
        Mode mode;
        std::vector<std::string> itemIDs;
        std::optional<std::string> sourceName;
        const char* title;
        const char* description;
        const char* confirm;
    };
    const Row rows[] = {
        {Mode::adjustTags, two, std::nullopt, "Adjust Tags", "Adjust the tags of 2 files", "OK"},
        {Mode::copyMeaning, {two[0]}, std::string("a.txt"), "Copy Meaning", "a.txt", "Copy"},
        {Mode::copyMeaning, {two[0]}, std::nullopt, "Copy Meaning", "Current file", "Copy"},
        {Mode::pasteMeaning, two, std::nullopt, "Paste Meaning", "Replace the meaning of 2 files", "Replace"},
        {Mode::copyTags, {two[0]}, std::nullopt, "Copy Tags", "Current file", "Copy"},
        {Mode::pasteTags, two, std::nullopt, "Paste Tags", "Add the chosen tags to 2 files", "Add"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // The request is built by hand and does not pass through the shell, so each mode opens
        // without anything having been copied first. show() replaces the sheet of the previous
        // row.
        auto& sheet = show<ui::FileMetadataModal>(
            FileMetadataRequest{platform::randomUUID(), row.mode, row.itemIDs, row.sourceName, std::string("m"), std::nullopt});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
        EXPECT_EQ(find<QLabel>("metadata.title")->text(), row.title);
        EXPECT_EQ(find<QLabel>("metadata.description")->text(), row.description);
        EXPECT_EQ(find<QAbstractButton>("metadata.confirm")->text(), row.confirm);
        // The close button has no text to read, so its accessible name carries the title, for
        // example "Close Adjust Tags".
        EXPECT_EQ(find<QAbstractButton>("metadata.close")->accessibleName(), QString("Close ") + row.title);
        EXPECT_EQ(find<QAbstractButton>("metadata.cancel")->text(), "Cancel");
    }
}

// A switch between light and dark while the sheet is shown recolours the texts it colours itself: the
// description, the meaning note, the legend and the counts take the new secondary colour, the error the new red.
TEST_F(LibrarySheets, TheSheetsTextsFollowALightDarkSwitch) {
    files({"inbox/a.txt", "inbox/b.txt"});
    struct Row {
        Mode mode;
        std::vector<const char*> secondary;
    };
    // Two modes are needed because the labels differ: the note belongs to the sheet that shows a
    // meaning, the legend and the count of adjusted tags to the one that lists tags. The
    // description is in both.
    const Row rows[] = {
        {Mode::copyMeaning, {"metadata.description", "metadata.meaningNote"}},
        {Mode::adjustTags, {"metadata.description", "metadata.legend", "metadata.adjusted"}},
    };
    for (const Row& row : rows) {
        // The sheet is made in light, so the first switch to dark is a real change. The second
        // switch goes back and would show a label that had been recoloured only once.
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        auto& sheet = show<ui::FileMetadataModal>(FileMetadataRequest{platform::randomUUID(), row.mode, {itemID("a.txt")},
                                                                      std::string("a.txt"), std::string("m"), std::nullopt});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
        for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
            ui::setCurrentAppearance(appearance);
            // Lets the events of the switch reach the labels before their colours are read.
            QCoreApplication::processEvents();
            for (const char* name : row.secondary) {
                auto* label = find<QLabel>(name);
                ASSERT_TRUE(label) << name;
                // Compares with the colour of the given appearance and not with the current one,
                // so a palette left at the old colours cannot pass.
                EXPECT_EQ(label->palette().color(QPalette::WindowText), ui::palette::secondaryText(appearance)) << name;
            }
        }
        widget.reset();
    }
}

// A tag paste is bound to the copy it was opened for. The two copies name the same file and the
// same existing tag and differ only in their last field, so the refusal comes from that field and
// not from a missing tag. It is found while loading, so the confirm is never enabled for it.
TEST_F(LibrarySheets, ATagPasteOpenedBeforeANewerCopyIsRefusedWithTheConfirmDisabled) {
    files({"inbox/a.txt", "inbox/b.txt"});
    const auto work = tagID("Work");
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::tags, itemID("a.txt"), {}, {work}, "v1"};
    shell->requestTagPaste({itemID("b.txt")});
    // The request is copied out while "v1" is the shell's copy. Replacing the copy afterwards
    // makes this request the older of the two.
    const auto request = *shell->fileMetadataRequest();
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::tags, itemID("a.txt"), {}, {work}, "v2"};
    auto& sheet = show<ui::FileMetadataModal>(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    EXPECT_EQ(sheet.errorText(), zh("所选标签已不存在，请重新打开标签窗口。"));
    EXPECT_TRUE(find<QLabel>("metadata.error")->isVisible());
    EXPECT_FALSE(find<QAbstractButton>("metadata.confirm")->isEnabled());
    EXPECT_EQ(find<QLabel>("metadata.title")->text().toStdString(), zh("粘贴标签"));
}

// A meaning paste can also go out of date while its sheet is open. Here the load succeeds, because
// "v1" is still current then, and the newer copy arrives before the click. The check at the
// confirm has to catch it: the sheet stays, a warning is posted and the target's meaning is not
// replaced.
TEST_F(LibrarySheets, AMeaningPasteConfirmedAfterANewerCopyFailsWithTheWarningToast) {
    files({"inbox/a.txt", "inbox/b.txt"});
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, itemID("a.txt"), "Old", {}, "v1"};
    shell->requestMeaningPaste({itemID("b.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    // The box shows the meaning the paste was opened with. It is read as a property, so the test
    // does not depend on the widget's class here.
    EXPECT_EQ(find<QWidget>("metadata.meaning")->property("plainText").toString(), "Old");
    {
        // The text keeps 12 points from the box's edges, the accent bar along the leading one included.
        auto* edit = find<QPlainTextEdit>("metadata.meaning");
        auto* box = find<QWidget>("metadata.meaning.panel");
        ASSERT_TRUE(edit && box);
        // The area in which the text is laid out, in the panel's coordinates. The document keeps a
        // margin of its own inside the viewport, so the distance from the panel's edge to the text
        // is the viewport's offset plus that margin.
        const QRect text(edit->viewport()->mapTo(box, QPoint()), edit->viewport()->size());
        const int margin = static_cast<int>(edit->document()->documentMargin());
        EXPECT_EQ(text.left() + margin, 12);
        EXPECT_EQ(text.top() + margin, 12);
        // QRect::right() is the last pixel inside, hence the + 1. With a panel 300 wide, a margin
        // of 4 and a viewport from 8 to 291 this gives 300 - 292 + 4 = 12.
        EXPECT_EQ(box->width() - (text.right() + 1) + margin, 12);
        EXPECT_EQ(box->height() - (text.bottom() + 1) + margin, 12);
    }
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, itemID("a.txt"), "New", {}, "v2"};
    find<QAbstractButton>("metadata.confirm")->click();
    // Waits for the work to end and not for the request to go, because a failed confirmation
    // leaves the request in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isWorking(); }, 30'000));
    EXPECT_EQ(sheet.errorText(), zh("找不到对应的文件记录。"));
    EXPECT_TRUE(shell->fileMetadataRequest().has_value());
    ASSERT_FALSE(toasts.empty());
    // A failure is told twice, by the line in the sheet and by a toast. The toast is a warning
    // with a stated time of 6 seconds.
    EXPECT_EQ(toasts.back().kind, LightNotificationKind::warning);
    EXPECT_EQ(toasts.back().text, zh("部分文件已变化，请重新选择"));
    EXPECT_EQ(toasts.back().duration, 6.0);
    // The stored meaning is read back, so the test shows that the outdated text was not written,
    // beyond the message saying so.
    EXPECT_NE(item("b.txt").meaning, "Old");
}

// Copying tags works on a selection and not on pending changes. It starts with the source's tags
// checked and can be confirmed at once, and it needs at least one tag: with both taken away the
// confirm is disabled.
TEST_F(LibrarySheets, CopyTagsStartsWithEveryTagCheckedAndNeedsOneToConfirm) {
    files({"inbox/a.txt"});
    store->updateTagAssignments({itemID("a.txt")}, {tagID("Work"), tagID("Home")}, {});
    shell->requestTagCopy(item("a.txt"));
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    EXPECT_EQ(sheet.selected(), (std::set<std::string>{tagID("Work"), tagID("Home")}));
    auto* confirm = find<QAbstractButton>("metadata.confirm");
    EXPECT_TRUE(confirm->isEnabled());
    sheet.toggle(tagID("Work"));
    sheet.toggle(tagID("Home"));
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_EQ(find<QLabel>("metadata.description")->text().toStdString(), "a.txt");
}

// A paste refuses a copy one of whose tags was deleted, even though the others still exist.
TEST_F(LibrarySheets, ATagPasteAfterOneCopiedTagWasDeletedIsRefused) {
    files({"inbox/a.txt", "inbox/b.txt"});
    const auto work = tagID("Work"), home = tagID("Home");
    store->updateTagAssignments({itemID("a.txt")}, {work, home}, {});
    // The copy keeps its version "v1" up to the end, so the refusal below rests on the missing tag
    // alone.
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::tags, itemID("a.txt"), {}, {home, work}, "v1"};
    shell->requestTagPaste({itemID("b.txt")});
    // The request above was made while both tags existed. Taking "Home" off the file and deleting
    // it afterwards leaves a copy that names one living and one missing tag, and the paste is
    // refused as a whole and not reduced to "Work".
    store->updateTagAssignments({itemID("a.txt")}, {}, {home});  // only a tag no file carries can be deleted
    store->deleteTag(home);
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    EXPECT_EQ(sheet.errorText(), zh("所选标签已不存在，请重新打开标签窗口。"));
    EXPECT_FALSE(find<QAbstractButton>("metadata.confirm")->isEnabled());
}

// The close button names the sheet it closes: the looked-up "shell.closeWindow" with the mode's title.
TEST_F(LibrarySheets, TheCloseButtonIsNamedAfterTheSheetsTitle) {
    files({"inbox/a.txt"});
    // The titles are the lookup keys in Chinese, so zh() gives the expected text for each mode
    // while the app runs in that language.
    const std::pair<Mode, const char*> rows[] = {{Mode::adjustTags, "调整标签"},   {Mode::copyMeaning, "复制我的定义"},
                                                 {Mode::pasteMeaning, "粘贴我的定义"}, {Mode::copyTags, "复制标签"},
                                                 {Mode::pasteTags, "粘贴标签"}};
    for (const auto& [mode, title] : rows) {
        SCOPED_TRACE(title);
        // Nothing waits for the load here: the name depends on the mode alone and has to be there
        // as soon as the sheet is made. The request ID "r" is a filler that nothing compares.
        show<ui::FileMetadataModal>(FileMetadataRequest{"r", mode, {itemID("a.txt")}, "a.txt", "Meaning", std::nullopt});
        const QString name = find<QAbstractButton>("metadata.close")->accessibleName();
        EXPECT_EQ(name.toStdString(), ui::sheetTemplate("shell.closeWindow", {zh(title)}).toStdString());
        // The comparison above uses the same template on both sides and would also pass if the
        // template dropped its argument. This check makes sure that the title is really part of
        // the name.
        EXPECT_TRUE(name.contains(QString::fromStdString(zh(title))));
    }
}

// While the shell performs the operation, "取消", the close button and a click on the frame's backdrop leave the
// sheet open; otherwise each of them closes it.
TEST_F(LibrarySheets, NoCloseRouteClosesTheSheetWhileTheShellPerforms) {
    files({"inbox/a.txt"});
    // One way to close the sheet. The function gets the layer because the backdrop belongs to the
    // layer around the sheet and not to the sheet.
    struct Route {
        const char* name;
        std::function<void(QWidget& layer)> close;
    };
    // The buttons are found by name below `widget`. The backdrop route clicks at (4, 4), in the
    // corner of the 900 × 700 layer and outside the sheet in it.
    const Route routes[] = {
        {"cancel", [this](QWidget&) { find<QAbstractButton>("metadata.cancel")->click(); }},
        {"close button", [this](QWidget&) { find<QAbstractButton>("metadata.close")->click(); }},
        {"backdrop", [](QWidget& layer) { QTest::mouseClick(&layer, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4)); }},
    };
    for (const auto& route : routes) {
        // The same route is tried with the flag set and then without it. The second round proves
        // that the first one failed to close because of the flag and not because the click missed.
        for (const bool performing : {true, false}) {
            SCOPED_TRACE(std::string(route.name) + (performing ? " while performing" : ""));
            shell->requestTagAdjustment({itemID("a.txt")});
            auto* host = new QWidget;
            widget.reset(host);
            host->resize(900, 700);
            // Builds the whole layer with its backdrop, as the root view would use it; a sheet
            // from show() would have no backdrop to click. The host owns the layer and `widget`
            // owns the host.
            QWidget* layer = ui::makeFileMetadataLayer(*shell, host);
            layer->setGeometry(host->rect());
            host->show();
            auto* sheet = host->findChild<ui::FileMetadataModal*>();
            ASSERT_TRUE(sheet);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
            // Set by hand; no operation is running. That makes the state exact and lets the test
            // end it at once.
            shell->isPerformingFileMetadata = performing;
            route.close(*layer);
            // The request stays exactly when the shell is performing: has_value() is true in the
            // first round and false in the second.
            EXPECT_EQ(shell->fileMetadataRequest().has_value(), performing);
            shell->isPerformingFileMetadata = false;
            widget.reset();
            shell->fileMetadataRequest = std::nullopt;
        }
    }
}

// MARK: Tag picker

// The tag lists of the picker and of the bulk sheet sit on a faint panel whose continuous corners of 8 are cut
// out of the sheet's chrome, and the list itself paints no background of its own over it.
TEST_F(LibrarySheets, TheTagListsSitOnAFaintPanelWithContinuousCorners) {
    files({"inbox/a.txt"});
    store->createTag("Red");
    // Both sheets name the parts of their list by the same scheme, for example "tags.panel" and
    // "metadata.panel", so one set of checks serves both.
    for (const std::string prefix : {"tags", "metadata"}) {
        SCOPED_TRACE(prefix);
        if (prefix == "tags") {
            shell->activeItem = item("a.txt");
            shell->presentTagPickerForDetailItem();
            show<ui::TagPickerModal>(*shell->tagPickerRequest());
        } else {
            shell->requestTagAdjustment({itemID("a.txt")});
            show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
        }
        auto* panel = find<ui::ContinuousCornerFrame>(prefix + ".panel");
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->radius(), 8);
        EXPECT_EQ(panel->fillColor(), ui::palette::withOpacity(ui::palette::primaryText(), 0.035));
        // The corners are cut by painting this colour around the outline, so it has to be the
        // colour of the sheet behind the panel; any other would show as four coloured corners.
        EXPECT_EQ(panel->backdropColor(), ui::palette::themeChromeColor());
        auto* list = find<QAbstractScrollArea>(prefix + ".list");
        ASSERT_TRUE(list);
        EXPECT_TRUE(panel->isAncestorOf(list));
        // The list fills the panel edge to edge. Its geometry is in its parent's coordinates, so
        // being equal to the panel's rect also means that no margin was left around it.
        EXPECT_EQ(list->geometry(), panel->rect());
        // A viewport that filled its own background would paint a plain rectangle over the panel
        // and hide both the faint fill and the round corners.
        EXPECT_FALSE(list->viewport()->autoFillBackground());
    }
}

// The meaning box has the tag list's continuous corners of 8: its faint fill and the accent bar along its
// leading edge are both painted inside that outline, and the read-only text above paints no box of its own.
// The footer's buttons stand apart at the row's standard spacing instead of touching.
TEST_F(LibrarySheets, TheSheetsFooterButtonsStandEightPointsApart) {
    files({"inbox/a.txt", "inbox/b.txt"});
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, itemID("a.txt"), "Line 1", {}, "v1"};
    shell->requestMeaningPaste({itemID("b.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    auto* cancel = find<QAbstractButton>("metadata.cancel");
    auto* confirm = find<QAbstractButton>("metadata.confirm");
    ASSERT_TRUE(cancel && confirm);
    // QRect::right() is the last pixel inside the button, so the gap is one less than the
    // difference. If "cancel" ends at 459 and "confirm" starts at 468, the gap is 468 - 459 - 1 =
    // 8.
    EXPECT_EQ(confirm->geometry().left() - cancel->geometry().right() - 1, 8);
}

// The panel paints fill and bar, and the text edit lies on top without a frame or background of
// its own. The first part checks how the two widgets are set up, the second what the panel really
// paints.
TEST_F(LibrarySheets, TheMeaningBoxAndItsAccentBarHaveContinuousCorners) {
    files({"inbox/a.txt", "inbox/b.txt"});
    shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, itemID("a.txt"), "Line 1\nLine 2", {}, "v1"};
    shell->requestMeaningPaste({itemID("b.txt")});
    auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    auto* panel = find<ui::ContinuousCornerFrame>("metadata.meaning.panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->radius(), 8);
    EXPECT_EQ(panel->fillColor(), ui::palette::withOpacity(ui::palette::primaryText(), 0.035));
    EXPECT_EQ(panel->backdropColor(), ui::palette::themeChromeColor());
    auto* edit = find<QPlainTextEdit>("metadata.meaning");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(panel->isAncestorOf(edit));
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_FALSE(edit->viewport()->autoFillBackground());
    EXPECT_FALSE(edit->styleSheet().contains("border-radius"));

    // Records the painted paths instead of pixels. Only the panel's own background is rendered,
    // without its children, so the text edit adds nothing to the record.
    test::PaintedPaths paths(panel->size());
    panel->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    QPainterPath strip;
    // The bar is expected as the part of the panel's outline within its first 2 points. A plain
    // 2-point rectangle would stick out at the rounded corners and would not match.
    strip.addRect(QRectF(0, 0, 2, panel->height()));
    struct Row {
        const char* what;
        QPainterPath outline;
        QColor fill;
    };
    const Row rows[] = {
        {"fill", panel->outline(), ui::palette::withOpacity(ui::palette::primaryText(), 0.035)},
        {"bar", panel->outline().intersected(strip), ui::palette::withOpacity(ui::palette::accent(), 0.5)},
    };
    const auto& painted = paths.painted();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Asks for one filled path with the right colour and outline. Neither the order of
        // painting nor further paths matter to the check.
        EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [&](const auto& p) {
            return p.filled && p.fill == row.fill && test::PaintedPaths::sameOutline(p.path, row.outline);
        }));
    }
}

// With 3,001 tags a widget for each would make the sheets slow to open, so the list makes rows as
// they come into view. The test follows this through opening, a jump to the end, a click and a
// series of searches, in both sheets.
TEST_F(LibrarySheets, TheTagListsMakeOnlyTheVisibleRowsAndTheirSearchIgnoresCaseButNotAccents) {
    files({"inbox/a.txt"});
    for (int i = 0; i < 3'000; ++i) {
        char name[16];
        // "Bulk 2999" has nine characters and fits the buffer of 16. The four digits with leading
        // zeros are what makes "BULK 0" match exactly the first thousand names.
        std::snprintf(name, sizeof name, "Bulk %04d", i);
        store->createTag(name);
    }
    store->createTag("Café");
    // Taken from the store, so the comparison below shows that the sheet holds the complete list
    // although it makes few rows.
    const auto tagCount = store->fetchTagsWithUsage().size();
    // The same list in the picker and in the bulk sheet: rows made as they come into view, marked in place.
    for (const std::string prefix : {"tags", "metadata"}) {
        SCOPED_TRACE(prefix);
        const std::string rowPrefix = prefix == "tags" ? "tags.row." : "metadata.tag.";
        // A copy of the sheet's tags in its own order. It serves to find the last row, and later
        // to count matches without asking the list.
        std::vector<VaultTag> all;
        if (prefix == "tags") {
            shell->activeItem = item("a.txt");
            shell->presentTagPickerForDetailItem();
            auto& sheet = show<ui::TagPickerModal>(*shell->tagPickerRequest());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
            all = sheet.allTags();
        } else {
            shell->requestTagAdjustment({itemID("a.txt")});
            auto& sheet = show<ui::FileMetadataModal>(*shell->fileMetadataRequest());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
            all = sheet.tags();
        }
        ASSERT_EQ(all.size(), tagCount);
        // Counts the row widgets in use. Rows the list has given up can still exist for a moment,
        // marked "retired", and are left out; a row without that property counts as in use.
        const auto made = [&] {
            int rows = 0;
            for (auto* row : widget->findChildren<ui::TagCheckRow*>()) rows += row->property("retired").toBool() ? 0 : 1;
            return rows;
        };
        EXPECT_LT(made(), 40);
        // The last tag's row is far below the visible part, so it must not exist before the list
        // is scrolled to it.
        EXPECT_FALSE(find<QWidget>(rowPrefix + all.back().id));
        auto* bar = find<QScrollArea>(prefix + ".list")->verticalScrollBar();
        // A jump straight to the end. The rows passed over must not be made either, which the
        // second check on the number of rows confirms.
        bar->setValue(bar->maximum());
        QTest::qWait(10);
        auto* last = find<ui::TagCheckRow>(rowPrefix + all.back().id);
        ASSERT_TRUE(last);
        EXPECT_LT(made(), 40);
        // A click marks the row where it stands: the same widget, the list still at the end.
        last->click();
        // The pointer is compared, so a list that rebuilt its rows on each click would fail here.
        // It would also lose its scroll position, which the check on the bar covers.
        EXPECT_EQ(find<ui::TagCheckRow>(rowPrefix + all.back().id), last);
        EXPECT_EQ(last->symbol(), "checkmark.square.fill");
        EXPECT_EQ(bar->value(), bar->maximum());
        // The expected number of matches. Case is ignored but accents are not, so "cafe" misses
        // "Café". "BULK 0" finds 0000 to 0999. The space in " bulk" is part of the search, and no
        // name has a space before "Bulk".
        const std::vector<std::pair<std::string, std::size_t>> searches{
            {"café", 1}, {"CAFÉ", 1}, {"cafe", 0}, {"bulk 2999", 1}, {"BULK 0", 1'000}, {" bulk", 0}};
        for (const auto& [text, count] : searches) {
            find<QLineEdit>(prefix + ".search")->setText(QString::fromStdString(text));
            QTest::qWait(5);
            // A new search starts at the top of its results. Before the first one the list stood
            // at its end, so an unchanged position would show here.
            EXPECT_EQ(bar->value(), 0) << text;
            std::size_t listed = 0;
            for (const auto& tag : all)
                listed += ui::tagMatchesSearch(tag.name, text) ? 1 : 0;
            // The matching rule itself is checked against the number; the two checks below then
            // hold the sheet to the same number through its empty text and its rows.
            EXPECT_EQ(listed, count) << text;
            EXPECT_EQ(find<QLabel>(prefix + ".empty")->isVisible(), count == 0) << text;
            // Never more rows than matches and never more than 40: one match allows one row, a
            // thousand matches still allow 40.
            EXPECT_LE(made(), static_cast<int>(std::min<std::size_t>(count, 40))) << text;
        }
        widget.reset();
    }
}

// Follows one set of checks through searching, clearing and confirming. The picker compares the
// checks with the tags the file has, so an empty set is something to confirm when the file had
// tags.
TEST_F(LibrarySheets, TheTagPickerClearsEveryCheckAndItsConfirmRemovesEveryTag) {
    files({"inbox/a.txt"});
    store->updateTagAssignments({itemID("a.txt")}, {tagID("Work"), tagID("Home")}, {});
    tagID("Spare");
    shell->activeItem = item("a.txt");
    shell->presentTagPickerForDetailItem();
    auto& sheet = show<ui::TagPickerModal>(*shell->tagPickerRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    EXPECT_EQ(sheet.allTags().size(), 3u);
    EXPECT_EQ(sheet.selectedIDs().size(), 2u);
    auto* confirm = find<QAbstractButton>("tags.confirm");
    // The checks are those the file already has, so there is nothing to write yet.
    EXPECT_FALSE(confirm->isEnabled());
    // A search that hides the checked tags still counts them.
    find<QLineEdit>("tags.search")->setText("spa");
    // tagID() serves as a lookup here, since the tag exists. There is no wait after setText, so
    // the search has to take effect at once.
    EXPECT_FALSE(find<QWidget>("tags.row." + tagID("Work")));  // not listed, so not made
    EXPECT_TRUE(find<QWidget>("tags.row." + tagID("Spare"))->isVisible());
    // The count comes from the set of checks and not from the listed rows: it stays at 2 while
    // "spa" lists only "Spare".
    EXPECT_EQ(find<QLabel>("tags.count")->text(), ui::sheetTemplate("shell.selectedTags", {"2"}));
    find<QLineEdit>("tags.search")->setText("zzz");
    EXPECT_EQ(find<QLabel>("tags.empty")->text().toStdString(), zh("没有匹配的标签。"));
    find<QLineEdit>("tags.search")->clear();
    find<QAbstractButton>("tags.clear")->click();
    EXPECT_TRUE(sheet.selectedIDs().empty());
    EXPECT_EQ(find<QLabel>("tags.count")->text(), ui::sheetTemplate("shell.selectedTags", {"0"}));
    // Zero checks differ from the two saved tags and so enable the button. When copying tags an
    // empty selection disables it instead, as there would be nothing to copy.
    EXPECT_TRUE(confirm->isEnabled());
    confirm->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->tagPickerRequest(); }, 30'000));
    EXPECT_TRUE(tagNamesOf("a.txt").empty());
}

// The usage count's tooltip belongs to the count: it shows below the count, and not over the tag's name.
TEST_F(LibrarySheets, TheTagPickerUsageTooltipShowsBelowTheCountOnly) {
    files({"inbox/a.txt"});
    const auto work = tagID("Work");
    shell->activeItem = item("a.txt");
    shell->presentTagPickerForDetailItem();
    auto& sheet = show<ui::TagPickerModal>(*shell->tagPickerRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    auto* row = find<ui::TagCheckRow>("tags.row." + work);
    ASSERT_TRUE(row && row->isVisible());
    EXPECT_TRUE(row->toolTip().isEmpty());  // not a tooltip of the whole row
    // The part of the row that holds the count, in the row's own coordinates. It must not be
    // empty, or the moves below would aim at nothing.
    const QRect count = row->trailingRect();
    ASSERT_FALSE(count.isEmpty());
    auto& presenter = ui::TooltipPresenter::shared();
    // The presenter is shared by the process, so it is hidden first; a bubble left over from
    // before could otherwise pass for this row's.
    presenter.hide();
    // Sends the move straight to the row, since no real pointer moves offscreen. The event carries
    // the global position as well, as a real one would.
    const auto moveTo = [&](const QPoint& at) {
        QMouseEvent move(QEvent::MouseMove, at, row->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(row, &move);
    };
    moveTo(QPoint(40, row->height() / 2));  // over the name
    EXPECT_FALSE(presenter.isShowing());
    moveTo(count.center());
    // The bubble may come after a delay, so its appearance is waited for. Leaving the count at the
    // end must hide it at once, which is why nothing waits there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.isShowing(); }, 5'000));
    EXPECT_EQ(presenter.shownText().toStdString(), zh("全库使用次数，含废纸篓中的文件"));
    EXPECT_EQ(presenter.owner(), row);
    const QRect bubble = presenter.bubble()->geometry();
    // Compared in screen coordinates, because the bubble's geometry is not relative to the row.
    EXPECT_GE(bubble.top(), row->mapToGlobal(count.bottomLeft()).y());
    moveTo(QPoint(40, row->height() / 2));
    EXPECT_FALSE(presenter.isShowing());
}

TEST_F(LibrarySheets, TheWayToTheManagerAsksAboutUnsavedChecksAndDiscardingWritesNothing) {
    files({"inbox/a.txt"});
    const auto work = tagID("Work");
    shell->activeItem = item("a.txt");
    shell->presentTagPickerForDetailItem();
    auto& sheet = show<ui::TagPickerModal>(*shell->tagPickerRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    // Two toggles bring the check back to the saved state, and hasChanges() is false again: it
    // compares the sets and does not remember the clicks. The third toggle leaves a real change,
    // so the way to the manager has to ask.
    sheet.toggle(work);
    sheet.toggle(work);
    EXPECT_FALSE(sheet.hasChanges());
    sheet.toggle(work);
    find<QAbstractButton>("tags.open-manager")->click();
    // The click returns while the question is open, so the test can take the box from the sheet
    // and press one of its buttons.
    auto* confirmation = sheet.managerConfirmation();
    ASSERT_TRUE(confirmation);
    auto* discard = confirmation->findChild<QAbstractButton*>("tags.managerConfirmation.discard");
    ASSERT_TRUE(discard);
    // Discarding loses the checks, so the button has the role for destructive answers. The save
    // button in the next test has the accepting role.
    EXPECT_EQ(confirmation->buttonRole(discard), QMessageBox::DestructiveRole);
    discard->click();
    // Discarding closes the picker and opens the manager in one go, with no wait in between, and
    // the file stays without tags.
    EXPECT_FALSE(shell->tagPickerRequest().has_value());
    EXPECT_TRUE(shell->isTagManagerPresented());
    EXPECT_TRUE(tagNamesOf("a.txt").empty());
}

// "保存并前往管理" writes the checks and only then opens the manager; a save that fails (the tag was deleted
// meanwhile) keeps the sheet with its checks and the red line, and the manager stays closed.
TEST_F(LibrarySheets, SavingOnTheWayToTheManagerOpensItOnlyAfterTheChecksAreWritten) {
    // One run of the save. Both runs use the same vault, so each has its own file and its own tag
    // and does not meet what the other left.
    struct Case {
        const char* name;
        bool tagDeletedMeanwhile;
    };
    for (const Case c : {Case{"written", false}, Case{"tag deleted meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        files({std::string("inbox/") + (c.tagDeletedMeanwhile ? "b.txt" : "a.txt")});
        const auto tag = tagID(c.tagDeletedMeanwhile ? "Gone" : "Work");
        const std::string file = c.tagDeletedMeanwhile ? "b.txt" : "a.txt";
        // The first run ends with the manager open. It is closed again so that the check at the
        // end of the second run means something.
        shell->isTagManagerPresented = false;
        shell->activeItem = item(file);
        shell->presentTagPickerForDetailItem();
        auto& sheet = show<ui::TagPickerModal>(*shell->tagPickerRequest());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
        sheet.toggle(tag);
        // Deleted after the tag was checked but before anything was saved. At this point no file
        // carries it, so the store can delete it, and only the sheet still names it.
        if (c.tagDeletedMeanwhile) store->deleteTag(tag);
        find<QAbstractButton>("tags.open-manager")->click();
        auto* confirmation = sheet.managerConfirmation();
        ASSERT_TRUE(confirmation);
        auto* save = confirmation->findChild<QAbstractButton*>("tags.managerConfirmation.save");
        ASSERT_TRUE(save);
        EXPECT_EQ(confirmation->buttonRole(save), QMessageBox::AcceptRole);
        save->click();
        if (!c.tagDeletedMeanwhile) {
            // The manager opening is the sign of success. By then the picker's request must be
            // gone and the tag must be on the file, which shows that writing came first.
            ASSERT_TRUE(QTest::qWaitFor([&] { return shell->isTagManagerPresented(); }, 30'000));
            EXPECT_FALSE(shell->tagPickerRequest().has_value());
            EXPECT_EQ(tagNamesOf(file), std::set<std::string>{"Work"});
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.errorText().has_value(); }, 30'000));
        EXPECT_EQ(*sheet.errorText(), zh("所选标签已不存在，请重新打开标签窗口。"));
        EXPECT_TRUE(find<QLabel>("tags.error")->isVisible());
        // The check stays although its tag is gone: the sheet does not throw the user's choice
        // away because a save failed.
        EXPECT_EQ(sheet.selectedIDs(), std::set<std::string>{tag});
        EXPECT_FALSE(shell->isTagManagerPresented());
        EXPECT_TRUE(shell->tagPickerRequest().has_value());
    }
}

// The shell has a.txt open while the request, built by hand, is for b.txt. The load ends with the
// item message and an empty list, even though the vault has the tag "Work".
TEST_F(LibrarySheets, ThePickerForAnItemThatIsNotOpenEndsWithTheItemMessage) {
    files({"inbox/a.txt", "inbox/b.txt"});
    tagID("Work");
    shell->activeItem = item("a.txt");
    auto& sheet = show<ui::TagPickerModal>(TagPickerRequest{platform::randomUUID(), itemID("b.txt")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.isLoading(); }, 30'000));
    EXPECT_EQ(sheet.errorText(), zh("找不到对应的文件记录。"));
    EXPECT_TRUE(sheet.allTags().empty());
    EXPECT_EQ(find<QLabel>("tags.empty")->text().toStdString(), zh("还没有标签，请前往标签管理创建。"));
}

// MARK: Link picker

TEST_F(LibrarySheets, TheLinkPickerFrameFollowsTheWindow) {
    // Window width and height, then the expected frame. In the last case the window is only 400
    // high and the frame still gets 420: the smallest size is kept even when it does not fit.
    const std::vector<std::tuple<int, int, int, int>> cases{
        {900, 600, 600, 520}, {1500, 1000, 1000, 650}, {600, 400, 440, 420}};
    for (const auto& [w, h, width, height] : cases)
        EXPECT_EQ(ui::linkPickerFrameSize(w, h), QSize(width, height)) << w << "x" << h;
    using Parts = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ui::linkPickerPathParts("inbox"), Parts{});
    // Each part pairs the name to show with the full path to open, from the top down. "inbox"
    // itself gives no part, because the path bar has a separate button for the root.
    EXPECT_EQ(ui::linkPickerPathParts("inbox/A/B"), (Parts{{"A", "inbox/A"}, {"B", "inbox/A/B"}}));
}

// The first page is read with the opening, the others when their rows come into view, and a page
// once read is kept. At 64 rows to a page, 200 files make four pages of 64, 64, 64 and 8.
TEST_F(LibrarySheets, AFolderOf200FilesReadsEachLaterPageOnceAsItsRowsComeIntoView) {
    auto& picker = showPickerOverManyFiles(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    EXPECT_EQ(picker.totalCount(), 200);
    EXPECT_EQ(picker.pageReads(), std::vector<int>{1});
    auto* list = find<QListView>("links.custom.list");
    auto* bar = list->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 30'000));  // the list lays its rows out later
    // The first pass brings in the pages. The second goes over the same rows and must find them in
    // the cache, so a list that read again would show more than four reads.
    for (int pass = 0; pass < 2; ++pass) {
        // Moves in small steps with a pause, so the rows of pages 2 and 3 are really shown. A
        // single jump to the end would pass over them and leave them unread.
        for (int value = 0; value <= bar->maximum(); value += 200) {
            bar->setValue(value);
            QTest::qWait(5);
        }
        bar->setValue(bar->maximum());
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.cachedPages().size() == 4; }, 30'000));
        bar->setValue(0);
        QTest::qWait(10);
    }
    auto reads = picker.pageReads();
    // Sorted because the order in which the pages are asked for does not matter here. A page read
    // twice would still show as a repeated number.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<int>{1, 2, 3, 4}));
    // The last row, number 199 counted from 0, is the eighth on page 4: 3 × 64 + 7.
    EXPECT_TRUE(picker.entryAt(199).has_value());
}

// The tag search ignores case as the user's locale folds it: in Turkish dotless ı is the small I and İ the
// capital i; elsewhere I and i.
TEST(TagSearch, IgnoresCaseAsTheSystemLocaleFoldsIt) {
    struct Case {
        const char* locale;
        const char* name;
        const char* search;
        bool matches;
    };
    // In Turkish "ISPARTA" folds to "ısparta", so "ısp" finds it and "isp" does not; in English it
    // is the other way round. Azerbaijani follows the Turkish rule.
    const Case cases[] = {
        {"tr_TR.UTF-8", "ISPARTA", "ısp", true},  {"tr_TR.UTF-8", "İzmir", "izm", true},
        {"tr_TR.UTF-8", "ISPARTA", "isp", false}, {"en_US.UTF-8", "ISPARTA", "isp", true},
        {"en_US.UTF-8", "ISPARTA", "ısp", false}, {"az_AZ.UTF-8", "İzmir", "izm", true},
    };
    for (const Case& c : cases) {
        // A new scope for each case, so the variable set for one does not reach beyond it. The
        // cases change locale within one process, so a rule remembered from the first call would
        // fail the later ones.
        test::ScopedEnvironment environment;
        environment.set("LC_ALL", c.locale);
        EXPECT_EQ(ui::tagMatchesSearch(c.name, c.search), c.matches) << c.locale << " " << c.name << " " << c.search;
    }
}

// The toolbar's clear link is in the 13-point regular font; the list panel is clipped to continuous corners of
// radius 8 over the sheet.
TEST_F(LibrarySheets, TheLinkPickerToolbarAndListPanelLook) {
    files({"inbox/source.txt", "inbox/a.txt"});
    shell->activeItem = item("source.txt");
    show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    auto* clear = find<ui::KitButton>("links.custom.clear");
    ASSERT_TRUE(clear);
    // Compared with uiFont(13) and not with the number 13, so the check still holds if uiFont
    // scales its sizes.
    EXPECT_EQ(clear->labelFont().pointSizeF(), ui::uiFont(13).pointSizeF());
    EXPECT_EQ(clear->labelFont().weight(), QFont::Normal);
    auto* panel = find<ui::ContinuousCornerFrame>("links.custom.panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->radius(), 8);
    EXPECT_EQ(panel->fillColor(), ui::palette::withOpacity(ui::palette::primaryText(), 0.035));
    EXPECT_EQ(panel->backdropColor(), ui::palette::themeChromeColor());
    EXPECT_TRUE(panel->isAncestorOf(find<QWidget>("links.custom.list")));
}

// Without a vault the listing fails: the error block shows the store's message with "重试" below it, neither
// empty-list text shows and the count stays "…"; "重试" reads the listing again.
TEST_F(LibrarySheets, AFailedLinkListingShowsItsMessageWithTheRetryButtonBelowIt) {
    files({"inbox/source.txt"});
    shell->activeItem = item("source.txt");
    shell->store = nullptr;
    // The item's ID comes from the fixture's store, which is still there; only the shell has lost
    // its own. The picker therefore gets a valid request and fails at reading.
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.errorText(); }, 30'000));
    EXPECT_EQ(*picker.errorText(), zh("找不到对应的文件记录。"));
    auto* error = find<QLabel>("links.custom.error");
    auto* retry = find<QAbstractButton>("links.custom.retry");
    ASSERT_TRUE(error && retry);
    EXPECT_TRUE(error->isVisible());
    EXPECT_TRUE(retry->isVisible());
    EXPECT_GE(retry->geometry().top(), error->geometry().bottom());
    // The button stands under the message and starts at the same left edge, with one pixel
    // allowed.
    EXPECT_LE(retry->geometry().left(), error->geometry().left() + 1);
    EXPECT_FALSE(find<QLabel>("links.custom.status")->isVisible());
    EXPECT_FALSE(picker.linkedCount().has_value());
    picture(picker, "sheet-link-picker-failed");
    // A failed read counts as a read too. The retry must add exactly one, and it fails again
    // because the shell still has no store.
    const auto reads = picker.pageReads().size();
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    EXPECT_EQ(picker.pageReads().size(), reads + 1);
    // The folder and the search are unchanged, so the raised refresh number is what makes this a
    // new query and not a repetition of the old one.
    EXPECT_EQ(picker.queryKey().refreshID, 1);
    EXPECT_TRUE(picker.errorText());
    // The picker goes before the shell gets its store back, so the test ends without a picker that
    // could start reading again.
    widget.reset();
    shell->store = store;
}

TEST_F(LibrarySheets, ALinkPickerRowShowsItsManagedPathInTheAppBubbleBelowIt) {
    files({"inbox/source.txt", "inbox/Deep/alpha.txt"});
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox/Deep"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    ASSERT_EQ(picker.totalCount(), 1);
    auto* list = find<QListView>("links.custom.list");
    const QRect row = list->visualRect(list->model()->index(0, 0));
    ASSERT_FALSE(row.isEmpty());
    auto& presenter = ui::TooltipPresenter::shared();
    presenter.hide();
    const QPoint inside = row.center();
    // Sent to the viewport, which is the part of an item view that gets the mouse events. There is
    // no real pointer offscreen.
    QMouseEvent move(QEvent::MouseMove, inside, list->viewport()->mapToGlobal(inside), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.isShowing(); }, 5'000));
    EXPECT_EQ(presenter.shownText(), QString("inbox/Deep/alpha.txt"));
    // The list owns the bubble, as the rows are painted and are no widgets of their own.
    EXPECT_EQ(presenter.owner(), list);
    // Below the rows there is no entry: the bubble goes.
    const QPoint below(inside.x(), row.bottom() + 40);
    QMouseEvent away(QEvent::MouseMove, below, list->viewport()->mapToGlobal(below), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &away);
    EXPECT_FALSE(presenter.isShowing());
    // A row has no hover look: the pointer over it leaves its background as it was.
    const auto rowEdge = [&] {
        const QImage image = list->viewport()->grab().toImage();
        // Takes the colour near the row's leading edge, clear of picture and text. The grabbed
        // image is in device pixels, so the point is scaled by its ratio.
        return image.pixelColor(QPoint(4, row.center().y()) * image.devicePixelRatio());
    };
    const QColor clear = rowEdge();
    QHoverEvent hover(QEvent::HoverMove, inside, list->viewport()->mapToGlobal(inside), below);
    QApplication::sendEvent(list->viewport(), &hover);
    EXPECT_EQ(rowEdge().rgba(), clear.rgba());
    // The path bar's separator is in the tertiary grey.
    QLabel* separator = nullptr;
    // The separator has no object name, so it is found by its character. The path "inbox/Deep" has
    // one folder below the root and so one separator.
    for (auto* label : picker.findChildren<QLabel*>())
        if (label->text() == QString(QChar(0x203A))) separator = label;
    ASSERT_TRUE(separator);
    EXPECT_EQ(separator->palette().color(QPalette::WindowText).rgba(), ui::palette::tertiaryText().rgba());
}

TEST_F(LibrarySheets, ALinkPickerFileRowAsksForItsPictureAndPaintsIt) {
    // The fixture's shell has no thumbnail service, so it gets one before the picker opens. The
    // service works on the same vault.
    shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    // The memory cache is shared by the process. It is emptied so that the picture has to come
    // from this test's own request.
    thumbnails::ThumbnailMemoryCache::shared().clear();
    files({"inbox/source.txt", "inbox/Deep/alpha.txt"});
    shell->activeItem = item("source.txt");
    const auto alpha = itemID("alpha.txt");
    // Where the service stores the picture of alpha.txt. It must not exist yet; its existence
    // later proves that painting the row had it made.
    const auto pictureFile = *shell->thumbnailService->layout().thumbnailURL(alpha);
    ASSERT_FALSE(fs::exists(pictureFile));
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox/Deep"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    ASSERT_EQ(picker.totalCount(), 1);
    // Painting the row asks the shell for the picture; once made, the row has it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.thumbnailOf(alpha) != nullptr; }, 60'000));
    EXPECT_TRUE(fs::exists(pictureFile));
    EXPECT_FALSE(picker.thumbnailOf(alpha)->isNull());
    picture(picker, "sheet-link-picker-thumbnail");
    // The row's 32-point square is the detail page's linked-file square of the same picture: filled by it
    // (cropped to the square, proportions kept), inside the same rounded corners. A picture of three stripes,
    // wider than high, takes the place of the made one.
    {
        // Three stripes of 32 in a picture 96 × 64. The sides have the ratio 3:2, so filling a
        // square by cropping and squeezing the whole picture into it give different results.
        QImage stripes(96, 64, QImage::Format_ARGB32);
        stripes.fill(QColor(220, 30, 30));
        QPainter painter(&stripes);
        painter.fillRect(QRect(32, 0, 32, 64), QColor(30, 200, 30));
        painter.fillRect(QRect(64, 0, 32, 64), QColor(30, 30, 220));
        painter.end();
        ASSERT_TRUE(stripes.save(QString::fromStdString(pictureFile.string()), "PNG"));
    }
    // Emptied before the change is announced, so that the picker's next request cannot be answered
    // with the old picture from memory. The width of 96 then tells the new picture from the one
    // made before.
    thumbnails::ThumbnailMemoryCache::shared().clear();
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(alpha));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.thumbnailOf(alpha) && picker.thumbnailOf(alpha)->width() == 96; }, 10'000));
    // The linked-file square of the detail page, at 32 points and without a parent. The picture is
    // already on disk, so the function that would have it made just reports that it is done.
    ui::DetailLinkedFileThumbnail detail(alpha, "alpha.txt", std::nullopt, [](std::function<void()> done) { done(); },
                                         false, 32, nullptr, shell->thumbnailService->layout());
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.thumbnailImage().has_value(); }, 10'000));
    EXPECT_EQ(detail.thumbnailImage()->width(), 96);
    auto* list = find<QListView>("links.custom.list");
    list->viewport()->repaint();
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // The picture begins 8 points into the row and is centred in its height: 16 above the middle,
    // 32 in all.
    const QRect square(row.left() + 8, row.center().y() - 16, 32, 32);
    // Brings the grab to 32 × 32 whatever the screen's scale is, so it can be compared pixel by
    // pixel. The fast transformation picks pixels and mixes none.
    const QImage drawn = list->viewport()->grab(square).toImage().convertToFormat(QImage::Format_ARGB32).scaled(
        square.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QImage expected(32, 32, QImage::Format_ARGB32);
    // Starts from the row's background, sampled 6 points left of the square. It shows through at
    // the rounded corners, so both pictures need the same colour there.
    expected.fill(list->viewport()->grab(QRect(square.topLeft() - QPoint(6, 0), QSize(1, 1))).toImage().pixel(0, 0));
    {
        QPainter painter(&expected);
        detail.setGraphicsEffect(nullptr);  // its shadow falls outside the square; a hidden widget draws none
        detail.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Filled to the height of 32 the picture is 48 wide, with stripes of 16, and 8 are cut on each
    // side. Red then covers 0 to 7 and green 8 to 23, so column 9 is green. Squeezed to 32 the
    // stripes would be under 11 wide and column 9 red.
    EXPECT_GT(drawn.pixelColor(9, 16).green(), 150);  // cropped to its middle, not squeezed
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QColor a = drawn.pixelColor(x, y), b = expected.pixelColor(x, y);
            // The differences of the three colours are added up, and a pixel counts only above 24,
            // so small rounding in the drawing does not.
            if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24)
                ++differing;
        }
    EXPECT_LE(differing, 32) << "of 1024";  // only the corners' edge pixels, over the row's shadow
    // The shell is shut down by hand while the store is still there, and the shared cache is
    // emptied after it so that no picture reaches the next test.
    shell->teardown();
    thumbnails::ThumbnailMemoryCache::shared().clear();
}

TEST_F(LibrarySheets, RowsPastTheEndOfAShortLaterPageStayPlaceholdersThatDoNotReadAgain) {
    auto& picker = showPickerOverManyFiles(70);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    ASSERT_EQ(picker.totalCount(), 70);
    // Done after page 1 and the total of 70 were read but before page 2. The list goes on with 70
    // rows, while the vault has 67 files left and page 2 comes back with three rows instead of
    // six.
    store->moveToTrash({"inbox/Many/file-1000.txt", "inbox/Many/file-1001.txt", "inbox/Many/file-1002.txt"});
    auto* bar = find<QListView>("links.custom.list")->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 30'000));  // the list lays its rows out later
    // Brings the last rows into view three times. Rows 67 to 69 have no entry, but their page is
    // in the cache, so showing them again must not read it again.
    for (int pass = 0; pass < 3; ++pass) {
        bar->setValue(bar->maximum());
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.cachedPages().count(2) == 1; }, 30'000));
        QTest::qWait(20);
        bar->setValue(0);
        QTest::qWait(20);
    }
    EXPECT_EQ(picker.pageReads(), (std::vector<int>{1, 2}));
    EXPECT_EQ(picker.cachedPages().at(2).size(), 3u);  // 67 live files: page 2 holds rows 64 to 66
    EXPECT_TRUE(picker.entryAt(66).has_value());
    // The rows past the end stay empty and are not filled from elsewhere. The last one, 69, would
    // have been the sixth entry of the full page 2.
    EXPECT_FALSE(picker.entryAt(67).has_value());
    EXPECT_FALSE(picker.entryAt(69).has_value());
}

// A later page whose read fails stays a run of placeholders: repainting them reads nothing, and the page is read
// again only when one of its rows comes back into view after it had left it.
TEST_F(LibrarySheets, AFailedLaterPageIsReadAgainOnlyWhenItsRowsComeBackIntoView) {
    auto& picker = showPickerOverManyFiles(70);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    ASSERT_EQ(picker.totalCount(), 70);
    auto* list = find<QListView>("links.custom.list");
    auto* bar = list->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 30'000));
    // Page 1 is already in the cache and stays. With 70 files the last six rows belong to page 2,
    // which now fails whenever it is read.
    shell->store = nullptr;  // every later read fails
    struct Step {
        const char* what;
        bool storeBack;  // the store is there again before the step
    };
    // Each step scrolls to the top and down again, so the rows of page 2 leave the view and
    // return. The first two find no store; the third finds it back and gets the page.
    const Step steps[] = {{"first showing", false}, {"back into view", false}, {"store back", true}};
    std::size_t reads = picker.pageReads().size();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.storeBack) shell->store = store;
        bar->setValue(0);
        QTest::qWait(20);
        bar->setValue(bar->maximum());
        if (step.storeBack) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return picker.cachedPages().count(2) == 1; }, 30'000));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return picker.errorText().has_value(); }, 30'000));
            for (int repaint = 0; repaint < 5; ++repaint) {  // hovering and new pictures repaint the rows
                // Repainting alone must not read. If it did, a page that keeps failing would be
                // read over and over for as long as it is in view.
                list->viewport()->update();
                QTest::qWait(20);
            }
            EXPECT_EQ(picker.cachedPages().count(2), 0u);
        }
        EXPECT_EQ(picker.pageReads().size(), reads + 1);  // one read per showing, however often it repaints
        // The one additional read is for page 2; the cached first page is not read again with it.
        EXPECT_EQ(picker.pageReads().back(), 2);
        reads = picker.pageReads().size();
    }
    EXPECT_TRUE(picker.entryAt(69).has_value());
}

TEST_F(LibrarySheets, ASearchReadsOnlyTheLastTextAQuarterSecondAfterTheLastKey) {
    // Set before the picker is made, so that its waits run on the clock the test moves by hand.
    useFakeClock();
    files({"inbox/source.txt", "inbox/alpha.txt", "inbox/Deep/alphabet.txt", "inbox/beta.txt"});
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    auto* field = find<QLineEdit>("links.custom.search");
    const auto reads = picker.pageReads().size();
    // The times by the fake clock: "a" at 0, "al" at 200, "alp" at 400 ms. Each text comes before
    // the 250 ms of the one before have passed and starts the wait anew, so none of them is read
    // inside the loop.
    for (const auto* text : {"a", "al", "alp"}) {
        field->setText(text);
        clock.advance(200ms);
        // Real time, not the fake clock: it gives a read that was started wrongly the chance to
        // show up in the count.
        QTest::qWait(20);
    }
    field->setText("alp ");  // the same key: nothing new starts
    EXPECT_EQ(picker.pageReads().size(), reads);
    // The path bar already says that a search is on, although nothing has been read for it yet.
    EXPECT_TRUE(find<QLabel>("links.custom.path.searching"));
    // The clock stands at 600 ms after the loop. These 50 make 650, which is 250 after "alp" at
    // 400. The added space did not restart the wait, or the search would still be waiting here.
    clock.advance(50ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    EXPECT_EQ(picker.pageReads().size(), reads + 1);
    EXPECT_EQ(picker.totalCount(), 2);  // alpha and alphabet, from every folder; no folder rows
    // No clock is moved here. An empty field needs no wait, so the folder's listing is read
    // immediately.
    field->clear();  // back to the folder at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    EXPECT_EQ(picker.pageReads().size(), reads + 2);
    EXPECT_EQ(picker.totalCount(), 4);  // the folder Deep, then alpha, beta and source
}

TEST_F(LibrarySheets, SearchTextsWithPercentUnderscoreAndBangMatchOnlyThemselves) {
    useFakeClock();
    files({"inbox/source.txt", "inbox/100%.txt", "inbox/a_b.txt", "inbox/wow!.txt", "inbox/plain.txt"});
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    auto* field = find<QLineEdit>("links.custom.search");
    // In an SQL LIKE pattern % and _ stand for other characters. Taken that way, "%" would list
    // every file here and not just the one with the sign in its name.
    const std::vector<std::pair<std::string, std::string>> cases{{"%", "100%.txt"}, {"_", "a_b.txt"}, {"!", "wow!.txt"}};
    for (const auto& [text, name] : cases) {
        field->setText(QString::fromStdString(text));
        clock.advance(250ms);
        // Waits for the query to carry the new text as well. Without that the condition could hold
        // at once with the previous search's result, before the new one has begun.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.queryKey().searchText == text; }, 30'000));
        ASSERT_EQ(picker.totalCount(), 1) << text;
        EXPECT_EQ(picker.entryAt(0)->name, name);
    }
}

TEST_F(LibrarySheets, AConfirmationWithAFileLinkedMeanwhileReportsOneOneZeroAndStaysOpen) {
    files({"inbox/source.txt", "inbox/a.txt", "inbox/b.txt"});
    shell->activeItem = item("source.txt");
    shell->presentLinkPickerForDetailItem();
    auto& picker = show<ui::CustomLinkPicker>(*shell->linkPickerRequest());
    // The number of linked files comes separately from the listing and is empty until it is known,
    // so both are waited for before the count line is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.linkedCount(); }, 30'000));
    for (int row = 0; row < picker.totalCount(); ++row)
        if (const auto entry = picker.entryAt(row); entry && (entry->name == "a.txt" || entry->name == "b.txt"))
            picker.activateEntry(*entry);
    ASSERT_EQ(picker.selectedIDs().size(), 2u);
    EXPECT_EQ(find<QLabel>("links.custom.count")->text(), ui::sheetTemplate("shell.linkedAndSelectedCount", {"0", "2"}));
    // The picker's page still says that b.txt is free, so the mark on it stays. The confirm has to
    // find the link by itself, and a link from the other side counts as one.
    store->addManualLinks(itemID("b.txt"), {itemID("source.txt")});  // linked the other way, after the page was read
    find<QAbstractButton>("links.custom.confirm")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.resultText().has_value() && !picker.isLoading(); }, 30'000));
    // Of the two marked files a.txt gets a new link and b.txt already has one; the third number
    // stays 0. Because not every mark led to a new link, the sheet stays open to show the result.
    EXPECT_EQ(*picker.resultText(), ui::sheetTemplate("shell.linkResult", {"1", "1", "0"}).toStdString());
    // The marks are gone even though the sheet stays, so a second confirm cannot send the same
    // files again.
    EXPECT_TRUE(picker.selectedIDs().empty());
    EXPECT_TRUE(shell->linkPickerRequest().has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.linkedCount() == 2; }, 30'000));
    // The new listing shows both files linked (and the source) and none of them can be marked.
    for (int row = 0; row < picker.totalCount(); ++row) {
        if (const auto entry = picker.entryAt(row); entry && !entry->isDirectory) {
            EXPECT_TRUE(picker.isDisabled(*entry)) << entry->name;
        }
    }
}

// MARK: Root view

// A switch between light and dark while the picker is shown recolours the texts it colours itself: the count
// line, the empty folder's status and the path bar's buttons and separators take the new colours.
TEST_F(LibrarySheets, TheLinkPickersTextsFollowALightDarkSwitch) {
    files({"inbox/source.txt"});
    // An empty folder cannot come from files(), which writes files only. It is made on disk and
    // read in by a second reconcile. The status line is visible only in an empty listing, and that
    // is why one is needed.
    fs::create_directories(store->filesURL() / "inbox/Empty");
    store->reconcileWithFileSystem();
    shell->activeItem = item("source.txt");
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox/Empty"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        ui::setCurrentAppearance(appearance);
        QCoreApplication::processEvents();
        // The path bar makes new buttons on a switch and leaves the old ones to be deleted later.
        // processEvents() does not carry out such deletions here, and find() might return an old
        // button in the old colour.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the path bar's old buttons
        // The status and the path buttons carry their colour in a style sheet, so it is compared
        // as text, with the alpha included. The count line has it in its palette.
        const QString secondary = ui::palette::secondaryText(appearance).name(QColor::HexArgb);
        EXPECT_EQ(find<QLabel>("links.custom.count")->palette().color(QPalette::WindowText),
                  ui::palette::secondaryText(appearance));
        auto* status = find<QLabel>("links.custom.status");
        ASSERT_TRUE(status && status->isVisible());
        EXPECT_TRUE(status->styleSheet().contains(secondary)) << status->styleSheet().toStdString();
        auto* root = find<QPushButton>("links.custom.path.root");
        ASSERT_TRUE(root);
        EXPECT_TRUE(root->styleSheet().contains(secondary)) << root->styleSheet().toStdString();
    }
}

// The list's rows and its status line over a real vault: the source and the linked file cannot be marked and
// say so, an empty listing says whether the folder or the search came back empty.
TEST_F(LibrarySheets, TheLinkPickerSaysWhatEachRowAndEachEmptyListingIs) {
    useFakeClock();
    files({"inbox/source.txt", "inbox/linked.txt", "inbox/free.txt", "inbox/Deep/deep.txt"});
    fs::create_directories(store->filesURL() / "inbox/Empty");
    store->addManualLinks(itemID("linked.txt"), {itemID("source.txt")});  // linked the other way round
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    auto* list = find<QListView>("links.custom.list");
    // A file in the folder, whether it can be marked, and the words an assistive tool reads for
    // its state.
    struct Row {
        const char* name;
        bool disabled;
        const char* state;
    };
    const std::vector<Row> rows = {
        {"source.txt", true, "当前文件"}, {"linked.txt", true, "已连接"}, {"free.txt", false, "可选择"}};
    for (const auto& row : rows) {
        // Found by name, so the test does not depend on the order of the listing. An entry can be
        // missing while its page is not read, hence the check before its name is used.
        std::optional<int> position;
        for (int i = 0; i < picker.totalCount(); ++i)
            if (picker.entryAt(i) && picker.entryAt(i)->name == row.name) position = i;
        ASSERT_TRUE(position) << row.name;
        const auto entry = *picker.entryAt(*position);
        EXPECT_EQ(picker.isDisabled(entry), row.disabled) << row.name;
        const auto index = list->model()->index(*position, 0);
        // The model has to agree with the picker: a row that cannot be marked is disabled for the
        // view as well.
        EXPECT_EQ(list->model()->flags(index).testFlag(Qt::ItemIsEnabled), !row.disabled) << row.name;
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(),
                  ui::sheetTemplate("shell.tagAccessibility", {row.name, zh(row.state)}))
            << row.name;
        // Called for every row, the disabled ones too, so the picker's own refusal is tested.
        // Afterwards free.txt is marked, which the badge check below needs.
        picker.activateEntry(entry);  // a disabled row marks nothing
        EXPECT_EQ(picker.selectedIDs().count(entry.id), row.disabled ? 0u : 1u) << row.name;
    }
    // The badge at the picture's lower trailing corner: green for a linked file, the accent for a marked one,
    // none for the source.
    QTest::qWait(20);
    const QImage painted = list->viewport()->grab().toImage();
    const QColor green(52, 199, 89);
    const struct {
        const char* name;
        std::optional<QColor> badge;
    } badges[] = {{"source.txt", std::nullopt}, {"linked.txt", green}, {"free.txt", ui::palette::accent()}};
    for (const auto& row : badges) {
        std::optional<int> position;
        for (int i = 0; i < picker.totalCount(); ++i)
            if (picker.entryAt(i) && picker.entryAt(i)->name == row.name) position = i;
        ASSERT_TRUE(position) << row.name;
        const QRect rect = list->visualRect(list->model()->index(*position, 0)).adjusted(8, 0, -8, 0);
        // The expected square of the badge. The picture is 32 wide and its last column is at
        // offset 31; starting 11 before that, the 13 columns run from 20 to 32 and reach one past
        // the picture's edge. The height works the same way.
        const QRect badge(rect.left() + 31 - 11, rect.center().y() - 16 + 31 - 11, 13, 13);
        // Allows a small difference in each colour, so a pixel blended slightly with its
        // surroundings still counts.
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 && std::abs(a.blue() - b.blue()) < 12;
        };
        int greenPixels = 0, accentPixels = 0;
        for (int y = badge.top(); y <= badge.bottom(); ++y)
            for (int x = badge.left(); x <= badge.right(); ++x) {
                const QColor pixel = painted.pixelColor(x, y);
                if (near(pixel, green)) ++greenPixels;
                if (near(pixel, ui::palette::accent())) ++accentPixels;
            }
        // The square has 169 pixels, and more than 20 of a colour count as a badge. An empty
        // `badge` equals neither colour, so for the source both numbers must stay low.
        EXPECT_EQ(greenPixels > 20, row.badge == green) << row.name;
        EXPECT_EQ(accentPixels > 20, row.badge == ui::palette::accent()) << row.name;
    }

    auto* status = find<QLabel>("links.custom.status");
    auto* field = find<QLineEdit>("links.custom.search");
    // One step to a new listing and the status text it should show, or null when there are entries
    // and the line must be hidden.
    struct Listing {
        const char* what;
        std::function<void()> go;
        const char* text;  // none: no status line
    };
    // The steps build on each other. The searches start while the empty folder is open, so finding
    // deep.txt shows that a search covers every folder. The last step's result is examined after
    // the loop.
    const std::vector<Listing> listings = {
        {"an empty folder", [&] { picker.setDirectory("inbox/Empty"); }, "这个文件夹中没有文件"},
        {"a search without matches",
         [&] {
             field->setText("nothing-like-it");
             clock.advance(250ms);
         },
         "没有找到匹配的文件"},
        {"a search over every folder lists no folder",
         [&] {
             field->setText("deep");
             clock.advance(250ms);
         },
         nullptr},
    };
    for (const auto& listing : listings) {
        listing.go();
        // Gives the new query time to start. Otherwise isLoading() might still be false from the
        // listing before.
        QTest::qWait(20);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000)) << listing.what;
        EXPECT_EQ(status->isVisible(), listing.text != nullptr) << listing.what;
        if (listing.text) EXPECT_EQ(status->text().toStdString(), zh(listing.text)) << listing.what;
    }
    // The folder "Deep" matches the text as well but is not listed: the one result is the file
    // inside it.
    ASSERT_EQ(picker.totalCount(), 1);
    EXPECT_EQ(picker.entryAt(0)->name, "deep.txt");
    EXPECT_FALSE(picker.entryAt(0)->isDirectory);
    EXPECT_EQ(find<QLabel>("links.custom.path.searching")->text().toStdString(), zh("在全部文件中搜索"));
}

// The path bar of "inbox/A/B": the root, A and B in that order; B changes nothing, A opens its parent and the
// root opens "inbox".
TEST_F(LibrarySheets, TheLinkPickerPathBarWalksUpTheFolders) {
    files({"inbox/source.txt", "inbox/A/B/b.txt", "inbox/A/a.txt"});
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox/A/B"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000));
    auto* bar = find<QWidget>("links.custom.path");
    // Reads the bar through its layout, since the order of the layout is the order on screen while
    // the order of child widgets need not be. Items that are neither button nor label are passed
    // over.
    const auto texts = [&] {
        std::vector<QString> shown;
        auto* layout = bar->layout();
        for (int i = 0; i < layout->count(); ++i) {
            auto* each = layout->itemAt(i)->widget();
            if (auto* button = qobject_cast<QAbstractButton*>(each)) shown.push_back(button->text());
            else if (auto* label = qobject_cast<QLabel*>(each)) shown.push_back(label->text());
        }
        return shown;
    };
    const QString separator(QChar(0x203A));
    EXPECT_EQ(texts(), (std::vector<QString>{QString::fromStdString(zh("根目录")), separator, "A", separator, "B"}));
    struct Click {
        const char* button;
        const char* directory;
        int reads;  // listings read by the click
    };
    // The order matters: the bar is made for the folder that is open, so the button for A has to
    // be pressed before the root takes both folders out of it. Each button is looked up only when
    // its turn comes.
    const std::vector<Click> clicks = {
        {"links.custom.path.inbox/A/B", "inbox/A/B", 0},
        {"links.custom.path.inbox/A", "inbox/A", 1},
        {"links.custom.path.root", "inbox", 1},
    };
    for (const auto& click : clicks) {
        const auto reads = picker.pageReads().size();
        auto* button = find<QAbstractButton>(click.button);
        ASSERT_TRUE(button) << click.button;
        button->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading(); }, 30'000)) << click.button;
        // A little more time, so that a read too many would be counted. This is most useful for B,
        // the open folder, where no read is expected at all.
        QTest::qWait(10);
        EXPECT_EQ(picker.directory(), click.directory) << click.button;
        EXPECT_EQ(picker.pageReads().size(), reads + click.reads) << click.button;
    }
    // At the root the bar holds the root's button alone, without a separator.
    EXPECT_EQ(texts(), (std::vector<QString>{QString::fromStdString(zh("根目录"))}));
}

// Marks made in two folders stay together; "清除选择" removes them all and no link.
TEST_F(LibrarySheets, LinkPickerMarksOutliveAFolderChangeAndClearingTouchesNoLink) {
    files({"inbox/source.txt", "inbox/a.txt", "inbox/old.txt", "inbox/Deep/b.txt"});
    store->addManualLinks(itemID("source.txt"), {itemID("old.txt")});
    shell->activeItem = item("source.txt");
    auto& picker = show<ui::CustomLinkPicker>(LinkPickerRequest{platform::randomUUID(), itemID("source.txt"), "inbox"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.linkedCount(); }, 30'000));
    // Activates the entry with this name, as a click on its row would, and leaves with the first
    // match. A name that is not listed fails the test and does not pass unnoticed.
    const auto mark = [&](const std::string& name) {
        for (int i = 0; i < picker.totalCount(); ++i)
            if (const auto entry = picker.entryAt(i); entry && entry->name == name) return picker.activateEntry(*entry);
        ADD_FAILURE() << "not listed: " << name;
    };
    mark("a.txt");
    // The folder is opened and not marked. Only the two files appear among the marks later on.
    mark("Deep");  // a folder row opens the folder
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.directory() == "inbox/Deep"; }, 30'000));
    mark("b.txt");
    // a.txt is no longer in the open folder, yet its mark is kept: the marks are held by ID, apart
    // from the listing.
    EXPECT_EQ(picker.selectedIDs(), (std::set<std::string>{itemID("a.txt"), itemID("b.txt")}));
    // The 1 is the link to old.txt from before, the 2 are the marks. Without marks the line
    // changes to the wording that names the links only.
    EXPECT_EQ(find<QLabel>("links.custom.count")->text(), ui::sheetTemplate("shell.linkedAndSelectedCount", {"1", "2"}));
    auto* clear = find<QAbstractButton>("links.custom.clear");
    ASSERT_TRUE(clear->isVisible());
    clear->click();
    EXPECT_TRUE(picker.selectedIDs().empty());
    EXPECT_FALSE(clear->isVisible());
    EXPECT_FALSE(find<QAbstractButton>("links.custom.confirm")->isEnabled());
    EXPECT_EQ(find<QLabel>("links.custom.count")->text(), ui::sheetTemplate("shell.linkedCount", {"1"}));
    // Read from the store: clearing dropped the marks, and the link to old.txt is still there.
    EXPECT_EQ(store->fetchManualLinkDetails(itemID("source.txt")).size(), 1u);
}

// Confirming: Return does nothing without a mark; while the links are written no close route closes the sheet;
// when every file got its link the sheet closes. Confirming for a source that is no longer shown fails with the
// item message and keeps the marks.
TEST_F(LibrarySheets, TheLinkPickerConfirmsWithReturnClosesWhenAllAreLinkedAndRefusesALeftSource) {
    files({"inbox/source.txt", "inbox/a.txt", "inbox/b.txt"});
    shell->activeItem = item("source.txt");
    shell->presentLinkPickerForDetailItem();
    auto& picker = show<ui::CustomLinkPicker>(*shell->linkPickerRequest());
    // Key handling needs an active window, and offscreen no window manager makes one active, so
    // the test does it and waits until it is so.
    QApplication::setActiveWindow(&picker);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&picker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoading() && picker.linkedCount(); }, 30'000));
    const auto markAll = [&] {
        for (int i = 0; i < picker.totalCount(); ++i)
            if (const auto entry = picker.entryAt(i); entry && !picker.isDisabled(*entry)) picker.activateEntry(*entry);
    };
    // Pressed before anything is marked. It must not start a save, or the source would go through
    // the confirm with no file.
    QTest::keyClick(&picker, Qt::Key_Return);
    EXPECT_FALSE(picker.isSaving());
    markAll();
    ASSERT_EQ(picker.selectedIDs().size(), 2u);
    {
        // Keeps the store from finishing the links, so the saving state lasts while the close
        // routes are tried one after the other.
        StoreHold hold(*store);
        QTest::keyClick(&picker, Qt::Key_Return);
        ASSERT_TRUE(picker.isSaving());
        ASSERT_TRUE(shell->isAddingCustomLinks());
        EXPECT_FALSE(find<QAbstractButton>("links.custom.close")->isEnabled());
        // Three routes in a row: the Escape key, the widget's own close and the shell's. None of
        // them may take the request away while the links are being written.
        QTest::keyClick(&picker, Qt::Key_Escape);
        picker.close();            // the close button's rule
        shell->closeLinkPicker();  // Ctrl+W and the backdrop
        EXPECT_TRUE(shell->linkPickerRequest().has_value());
    }
    // With the hold released both links are written, no mark is left over, and the picker closes
    // by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->linkPickerRequest().has_value(); }, 30'000));
    EXPECT_EQ(store->fetchManualLinkDetails(itemID("source.txt")).size(), 2u);

    // Another item was opened while the sheet for the source stayed up.
    files({"inbox/c.txt"});
    // The source is still the open item. a.txt and b.txt are linked by now, so c.txt is the file
    // left to mark.
    shell->presentLinkPickerForDetailItem();
    auto& second = show<ui::CustomLinkPicker>(*shell->linkPickerRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !second.isLoading() && second.linkedCount(); }, 30'000));
    for (int i = 0; i < second.totalCount(); ++i)
        if (const auto entry = second.entryAt(i); entry && entry->name == "c.txt") second.activateEntry(*entry);
    ASSERT_EQ(second.selectedIDs().size(), 1u);
    // Changed after the mark was made and before the confirm, so the sheet's source is no longer
    // the item the shell shows. The confirm must refuse and link neither of the two to c.txt.
    shell->activeItem = item("a.txt");
    second.confirmSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !second.isSaving() && second.errorText(); }, 30'000));
    EXPECT_EQ(*second.errorText(), zh("找不到对应的文件记录。"));
    // The mark stays after the refusal and the store still has the two links from before.
    EXPECT_EQ(second.selectedIDs(), std::set<std::string>{itemID("c.txt")});
    EXPECT_TRUE(shell->linkPickerRequest().has_value());
    EXPECT_EQ(store->fetchManualLinkDetails(itemID("source.txt")).size(), 2u);
    // With nothing being saved, Escape closes it.
    QApplication::setActiveWindow(&second);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
    QTest::keyClick(&second, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell->linkPickerRequest().has_value(); }, 10'000));
}

// The tag manager raised while a tag picker is open is drawn above it (the same z-index, a later row) and, shown
// later, takes Ctrl+W first; the picker's backdrop does nothing while tags are being applied.
TEST_F(LibrarySheets, TheTagManagerOverAPickerClosesFirstAndAnApplyingPickerStays) {
    files({"inbox/a.txt"});
    shell->activeItem = item("a.txt");
    QWidget rootView;
    rootView.resize(1000, 700);
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rootView));
    shell->presentTagPickerForDetailItem();
    ASSERT_TRUE(shell->tagPickerRequest());
    host.refresh();
    shell->isTagManagerPresented = true;
    host.refresh();
    QWidget* picker = host.layer("layer.tagPicker");
    QWidget* manager = host.layer("layer.tagManager");
    ASSERT_TRUE(picker && manager);
    // The list runs from the bottom to the top, so front() is the lowest layer and back() the one
    // drawn over the others.
    const auto stacked = host.stackedLayers();
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked.front(), picker);
    EXPECT_EQ(stacked.back(), manager);
    // True means that a sheet took the request to close. The manager, shown last, is the one to
    // go, and the picker below it is untouched.
    EXPECT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&rootView));
    EXPECT_FALSE(shell->isTagManagerPresented());
    EXPECT_TRUE(shell->tagPickerRequest());
    host.refresh();
    QCoreApplication::processEvents();
    // Set by hand, with no tags being written. The picker must refuse both the click on its
    // backdrop and the close shortcut's route.
    shell->isApplyingTags = true;
    QTest::mouseClick(host.layer("layer.tagPicker"), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    EXPECT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(&rootView));  // taken, and ignored
    EXPECT_TRUE(shell->tagPickerRequest());
    shell->isApplyingTags = false;
    // The same click at the same point closes the picker once the flag is off, so the click before
    // was refused and did not miss.
    QTest::mouseClick(host.layer("layer.tagPicker"), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    EXPECT_FALSE(shell->tagPickerRequest());
}

TEST_F(LibrarySheets, TheMoveCheckShowsItsPanelAboveThePickerAndBlocksFirst) {
    platform::SettingsStore::standard()->set("appLanguage", "en");
    QWidget rootView;
    rootView.resize(900, 600);
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    // Request and check are set directly, without asking the shell to move anything. The file need
    // not exist, as only the layers are looked at.
    shell->moveRequest = FileMoveRequest{platform::randomUUID(), {"inbox/a.txt"}, {"inbox"}};
    shell->isCheckingMove = true;
    host.refresh();
    ASSERT_TRUE(host.layer("layer.moveCheck"));
    ASSERT_TRUE(host.layer("layer.move"));
    // Both layers exist at the same time, and the check lies over the move sheet.
    EXPECT_EQ(host.stackedLayers().back(), host.layer("layer.moveCheck"));
    // The checking card keeps its 128 × 112 in the middle of the layer.
    QWidget* layer = host.layer("layer.moveCheck");
    auto* panel = layer->findChild<ui::LoadingIndicatorPanel*>("operation.checking-indicator");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->title(), "Checking");
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->size(), QSize(128, 112));
    EXPECT_EQ(panel->geometry().center(), layer->rect().center());
    picture(rootView, "layer-move-check");
    // The blocker is named after the shell's state that causes it. While both are set the check
    // comes first; once it is over, the move request takes its place and the content stays
    // blocked.
    EXPECT_EQ(ui::mainContentBlocker(*shell), "isCheckingMove");
    shell->isCheckingMove = false;
    host.refresh();
    EXPECT_EQ(host.layer("layer.moveCheck"), nullptr);
    EXPECT_EQ(ui::mainContentBlocker(*shell), "moveRequest");
}

TEST_F(LibrarySheets, AClosedSheetGivesTheKeyboardBackToWhereItWas) {
    files({"inbox/a.txt"});
    QWidget rootView;
    rootView.resize(900, 600);
    auto* listing = new QLineEdit(&rootView);  // stands for the page's listing
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    QApplication::setActiveWindow(&rootView);
    // The keyboard is put here before the sheet opens, since this is the place it has to return
    // to.
    listing->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listing->hasFocus(); }, 10'000));
    shell->requestTagAdjustment({itemID("a.txt")});
    host.refresh();
    auto* sheet = host.layer("layer.fileMetadata");
    ASSERT_TRUE(sheet);
    // No name is given, so this takes the first line edit found in the layer; any field in the
    // sheet will do to draw the keyboard away from the listing.
    auto* search = sheet->findChild<QLineEdit*>();
    ASSERT_TRUE(search);
    search->setFocus();  // the keyboard goes into the sheet
    ASSERT_TRUE(QTest::qWaitFor([&] { return search->hasFocus(); }, 10'000));
    shell->fileMetadataRequest = std::nullopt;
    host.refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listing->hasFocus(); }, 10'000));
    // Closed by hiding first (the window's close shortcut does so), the focus moved on to another widget of
    // the window meanwhile: it still comes back.
    auto* other = new QLineEdit(&rootView);
    other->show();
    shell->requestTagAdjustment({itemID("a.txt")});
    host.refresh();
    sheet = host.layer("layer.fileMetadata");
    ASSERT_TRUE(sheet);
    sheet->findChild<QLineEdit*>()->setFocus();
    // Hiding a widget makes it lose the focus, and the test then gives it to `other`. The host
    // must go by what it noted when the sheet opened and not by where the focus is when the layer
    // is removed.
    sheet->hide();
    other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 10'000));
    shell->fileMetadataRequest = std::nullopt;
    host.refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listing->hasFocus(); }, 10'000));
}

// Through the real root window: a sheet blocks the content under it, and disabling the content takes the
// keyboard off the listing before the sheet is made; Ctrl+W still gives it back to the listing.
TEST(RootWindowSheets, CtrlWOnASheetGivesTheKeyboardBackToTheListing) {
    // The page has to be registered before the harness builds its window, so that the files page
    // can be selected in it.
    ui::files::registerFilesPage();
    test::UiHarness::Options options;
    options.openVault = true;
    test::UiHarness harness(options);
    auto& shell = harness.shell();
    test::writeFile(harness.store()->filesURL() / "inbox/a.txt", "a");
    test::writeFile(harness.store()->filesURL() / "inbox/B/b.txt", "b");  // a destination for the move
    harness.store()->reconcileWithFileSystem();
    // The shell's lists are filled by hand from the store, after the files were written and
    // reconciled, so that the page and the move have something to work with.
    shell.items = harness.store()->fetchAllItems();
    shell.directoryPaths = harness.store()->fetchDirectoryPaths();
    shell.dragExportRootURL = harness.store()->filesURL();
    ASSERT_EQ(shell.items().size(), 2u);
    std::string id;
    for (const auto& item : shell.items())
        if (item.managedPath == "inbox/a.txt") id = item.id;
    shell.selectedPage = AppPageID::files;
    test::UiHarness::settle();
    auto* listing = test::UiHarness::find("files.browser");
    ASSERT_TRUE(listing);
    // The layer to expect and the action that opens it. Each sheet goes through the same round
    // from the listing and back.
    const struct {
        const char* layer;
        std::function<void()> open;
    } sheets[] = {
        {"layer.move", [&] { shell.requestMove({"inbox/a.txt"}); }},  // after the move check's own layer
        {"layer.fileMetadata", [&] { shell.requestTagAdjustment({id}); }},
    };
    auto& layers = harness.view().layers();
    for (const auto& sheet : sheets) {
        listing->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return listing->hasFocus(); }, 10'000));
        sheet.open();
        // The message lists what the shell was doing, so that a sheet that did not come up can be
        // told from a check still running or an alert shown in its place.
        ASSERT_TRUE(QTest::qWaitFor([&] { return layers.layer(sheet.layer) != nullptr; }, 5'000))
            << sheet.layer << " checking " << shell.isCheckingMove() << " request " << shell.moveRequest().has_value()
            << " alert " << (shell.activePresentation() ? shell.activePresentation()->title : std::string());
        test::UiHarness::settle();
        // The listing cannot be both enabled and focused while a sheet is open. This is what makes
        // the return difficult: the focus is already off the listing by the time the sheet
        // appears.
        EXPECT_FALSE(listing->isEnabled() && listing->hasFocus()) << sheet.layer;  // the blocked content
        // Sent as a key to the window and not as a call to the close code, so the shortcut itself
        // is part of what is tested.
        harness.key(Qt::Key_W, Qt::ControlModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return layers.layer(sheet.layer) == nullptr; }, 10'000))
            << sheet.layer;
        EXPECT_TRUE(QTest::qWaitFor([&] { return listing->hasFocus(); }, 10'000)) << sheet.layer;
        // The content is released again as well; a listing that kept the block could not hold the
        // keyboard.
        EXPECT_TRUE(listing->isEnabled());
    }
}

TEST_F(LibrarySheets, TheRootViewShowsEachSheetBlocksTheMainContentAndTakesPictures) {
    fs::create_directories(fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts");
    files({"inbox/Reports/Quarterly report with a rather long name for the picker row.pdf", "inbox/notes.md",
           "inbox/photo.jpg", "inbox/Reports/summary.txt"});
    const auto work = tagID("Work");
    tagID("Reading list");
    tagID("Très long nom de étiquette");
    // Two of the three files shown in the bulk sheet carry "Work", so its picture includes a row
    // in the mixed state next to tags without any file.
    store->updateTagAssignments({itemID("notes.md"), itemID("photo.jpg")}, {work}, {});
    store->addManualLinks(itemID("notes.md"), {itemID("summary.txt")});
    shell->activeItem = item("notes.md");
    const auto ids = std::vector<std::string>{itemID("notes.md"), itemID("photo.jpg"), itemID("summary.txt")};
    // One sheet with the names of its layer, its blocker and its picture. `ready` tells when the
    // content has loaded, so the picture does not show the spinner.
    struct Sheet {
        const char* layer;
        const char* blocker;
        const char* picture;
        std::function<void()> open;
        std::function<void()> close;
        std::function<bool(QWidget&)> ready;
    };
    const std::vector<Sheet> sheets{
        {"layer.fileMetadata", "fileMetadataRequest", "sheet-file-metadata", [&] { shell->requestTagAdjustment(ids); },
         [&] { shell->dismissFileMetadata(); },
         [](QWidget& view) {
             auto* sheet = view.findChild<ui::FileMetadataModal*>();
             return sheet && !sheet->isLoading();
         }},
        {"layer.tagPicker", "tagPickerRequest", "sheet-tags", [&] { shell->presentTagPickerForDetailItem(); },
         [&] { shell->dismissTagPicker(); },
         [](QWidget& view) {
             auto* sheet = view.findChild<ui::TagPickerModal*>();
             return sheet && !sheet->isLoading();
         }},
        {"layer.linkPicker", "linkPickerRequest", "sheet-link-picker", [&] { shell->presentLinkPickerForDetailItem(); },
         [&] { shell->closeLinkPicker(); },
         [](QWidget& view) {
             auto* sheet = view.findChild<ui::CustomLinkPicker*>();
             return sheet && !sheet->isLoading() && sheet->linkedCount() && !sheet->cachedPages().empty();
         }},
        {"layer.fileMetadata", "fileMetadataRequest", "sheet-file-metadata-meaning",
         [&] {
             shell->copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, ids[0],
                                                            "第一行：季度报告的摘要。\nSecond line of the meaning, kept as stored.",
                                                            {}, "v1"};
             shell->requestMeaningPaste(ids);
         },
         [&] { shell->dismissFileMetadata(); },
         [](QWidget& view) {
             auto* sheet = view.findChild<ui::FileMetadataModal*>();
             return sheet && !sheet->isLoading();
         }},
        {"layer.linkPicker", "linkPickerRequest", "sheet-link-picker-empty",
         [&] { shell->linkPickerRequest = LinkPickerRequest{platform::randomUUID(), ids[0], "inbox/Empty"}; },
         [&] { shell->closeLinkPicker(); },
         [](QWidget& view) {
             auto* sheet = view.findChild<ui::CustomLinkPicker*>();
             return sheet && !sheet->isLoading() && sheet->linkedCount();
         }},
    };
    // The last entry of the list opens this folder. It is enough to make it here, since the
    // functions above run only inside the loops below.
    fs::create_directories(store->filesURL() / "inbox/Empty");
    store->reconcileWithFileSystem();
    // Two languages, two appearances and five sheets give 20 pictures. The suffix, for example
    // "zh-dark", keeps them from overwriting each other.
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            const std::string suffix = std::string(language == std::string("en") ? "en" : "zh") + "-" +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            for (const auto& sheet : sheets) {
                // Each picture gets a new root view and host, so no layer is carried over from the
                // sheet before.
                QWidget rootView;
                rootView.resize(1000, 700);
                ui::RootLayerHost host(*shell, &rootView);
                rootView.show();
                // Nothing may block the content before the sheet opens. This also shows that the
                // previous round really closed its sheet.
                EXPECT_TRUE(ui::mainContentBlocker(*shell).isEmpty());
                sheet.open();
                host.refresh();
                ASSERT_TRUE(host.layer(sheet.layer)) << sheet.layer;
                EXPECT_EQ(ui::mainContentBlocker(*shell), sheet.blocker);
                ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.ready(rootView); }, 30'000)) << sheet.layer;
                // A layer has a graphics effect while it is coming in. Waiting until it is gone
                // keeps a half-shown sheet out of the picture.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !host.layer(sheet.layer)->graphicsEffect(); }, 30'000));
                ASSERT_TRUE(rootView.grab().save(QString::fromStdString(
                    (fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / (std::string(sheet.picture) + "-" + suffix + ".png"))
                        .string())));
                sheet.close();
                host.refresh();
                // Closing through the shell removes the layer with the next refresh, and the check
                // at the start of the next round finds the content free again.
                EXPECT_EQ(host.layer(sheet.layer), nullptr);
            }
        }
    }
}

}  // namespace
}  // namespace tessaril

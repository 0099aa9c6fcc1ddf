// The move destination picker over a real vault, offscreen, found by object names: the folder tree's order
// and visibility, greyed-out folders, the kept selection, the destination line, Move and Cancel through the
// shell, the root view's layer, a tree of thousands of folders, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QPointer>
#include <QTest>

#include <cstdio>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/MoveDestinationPicker.hpp"
#include "ui/window/RootLayers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

// Photos/9 comes before Photos/2024 because the numbers 9 and 2024 are compared; compared as text,
// "2024" would come first. A parent precedes its children wherever it stands in the input, as the
// root does here from the last place. inbox/Orphan/x is left out, since its parent inbox/Orphan is
// not in the list.
TEST(MoveFolderTree, FoldersComeDepthFirstWithNumbersComparedByValue) {
    const std::vector<std::string> paths{"inbox/Photos/9", "inbox/Photos/2024", "inbox/Photos", "inbox/A", "inbox/Orphan/x",
                                         "inbox"};
    const std::vector<std::string> expected{"inbox", "inbox/A", "inbox/Photos", "inbox/Photos/9", "inbox/Photos/2024"};
    EXPECT_EQ(ui::moveFolderList(paths), expected);
    EXPECT_EQ(ui::moveFolderList({}), std::vector<std::string>{"inbox"});
}

TEST(MoveFolderTree, OnlyFoldersBelowExpandedOnesAreShown) {
    // The input does not name the root, yet each expected list below starts with it:
    // moveFolderList puts it in.
    const auto list = ui::moveFolderList({"inbox/A", "inbox/A/B", "inbox/A/B/C", "inbox/D"});
    const std::vector<std::pair<std::set<std::string>, std::vector<std::string>>> cases{
        {{"inbox"}, {"inbox", "inbox/A", "inbox/D"}},
        {{"inbox", "inbox/A"}, {"inbox", "inbox/A", "inbox/A/B", "inbox/D"}},
        {{"inbox", "inbox/A", "inbox/A/B"}, {"inbox", "inbox/A", "inbox/A/B", "inbox/A/B/C", "inbox/D"}},
        {{"inbox/A", "inbox/A/B"}, {"inbox"}},  // the collapsed root hides everything, deeper states are kept
    };
    // A folder shows only if each of its ancestors is expanded. In the second case inbox and
    // inbox/A are, so inbox/A/B appears, while inbox/A/B/C stays hidden because inbox/A/B is not
    // in the set.
    for (const auto& [expanded, visible] : cases) EXPECT_EQ(ui::visibleMoveFolders(list, expanded), visible);
}

// Each test gets its own vault on disk and a shell filled from it. The picker is not built in
// SetUp but by open(), so a test can change the request or the shell's folders first, or leave the
// picker out and let a RootLayerHost make the sheet.
class MovePicker : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox under the temporary root is set up before the first use of the settings
        // store, so that the language written below belongs to the sandbox. Keep this order.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        // The language is fixed because one test compares the destination line with the zh-Hans
        // string.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        // create_directories makes the parents too, so inbox/Photos exists without being named.
        // The tree then has five folders: inbox, Photos, 9, 2024 and Work.
        for (const auto* folder : {"inbox/Photos/9", "inbox/Photos/2024", "inbox/Work"}) fs::create_directories(store->filesURL() / folder);
        test::writeFile(store->filesURL() / "inbox/Work/plan.txt", "plan");
        // The files were written straight to disk, so the store has to catch up before the folders
        // and items are fetched from it for the shell.
        store->reconcileWithFileSystem();
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->directoryPaths = store->fetchDirectoryPaths();
        shell->items = store->fetchAllItems();
        // inbox/Work, where the file already lies, is not among the destinations. The tests rely
        // on it as the greyed-out folder.
        request = FileMoveRequest{"request-1", {"inbox/Work/plan.txt"}, {"inbox", "inbox/Photos", "inbox/Photos/9", "inbox/Photos/2024"}};
        // The same request is held twice: open() hands the fixture's copy to the picker, while the
        // RootLayerHost tests work from the one in the shell.
        shell->moveRequest = request;
    }
    // The picker was built on a reference to the shell, so it goes first. The appearance outlives
    // a test, so it is set back to light in case the pictures test left it dark.
    void TearDown() override {
        picker.reset();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    ui::MoveDestinationPicker& open() {
        // A second call in one test replaces the earlier picker, which makes pointers to its
        // widgets invalid. The wait below lets the event loop run, so the sheet is laid out before
        // a test looks for its rows.
        picker = std::make_unique<ui::MoveDestinationPicker>(*shell, request);
        picker->resize(440, 520);
        picker->show();
        QTest::qWait(20);
        return *picker;
    }
    // Looked up anew at each call, because rows are replaced when the tree changes and a kept
    // pointer could dangle. Null means that no such button exists, which the tests read as a
    // folder that is not shown.
    QAbstractButton* button(const std::string& name) {
        return picker->findChild<QAbstractButton*>(QString::fromStdString(name));
    }
    // The folder rows that exist as widgets (rows being replaced excluded).
    std::vector<QWidget*> madeRows() {
        std::vector<QWidget*> rows;
        for (auto* row : picker->findChildren<QWidget*>())
            if (row->objectName().startsWith("move.row.") && !row->property("retired").toBool()) rows.push_back(row);
        return rows;
    }
    // Unlike madeRows, this does not skip retired rows, so let the event loop run after a change
    // before asking.
    QWidget* rowOf(const std::string& path) { return picker->findChild<QWidget*>(QString::fromStdString("move.row." + path)); }

    // Declared first and so destroyed last, after the store and the shell that work inside the
    // directory.
    test::TempDir root{"move-picker"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    FileMoveRequest request;
    std::unique_ptr<ui::MoveDestinationPicker> picker;
};

TEST_F(MovePicker, GreyedOutFoldersCanBeExpandedAndTheSelectionSurvivesCollapsing) {
    auto& sheet = open();
    EXPECT_EQ(sheet.objectName(), "modal.move");
    ASSERT_TRUE(button("move.destination.inbox/Work"));
    EXPECT_FALSE(button("move.destination.inbox/Work")->isEnabled());
    EXPECT_FALSE(button("move.confirm")->isEnabled());
    EXPECT_EQ(button("move.destination.inbox/Photos/9"), nullptr);  // collapsed
    // Photos is expanded through its own disclosure button; its children have no buttons until the
    // event loop has run.
    button("move.disclosure.inbox/Photos")->click();
    QTest::qWait(10);
    ASSERT_TRUE(button("move.destination.inbox/Photos/2024"));
    button("move.destination.inbox/Photos/2024")->click();
    QTest::qWait(10);
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
    EXPECT_TRUE(button("move.confirm")->isEnabled());
    // The label's name is the bare "move.destination"; findChild compares whole names, so the
    // folder buttons, which add a path, do not match.
    auto* destination = sheet.findChild<QLabel*>("move.destination");
    // The line replaces the leading inbox/ with the localized root name: inbox/Photos/2024 reads
    // as the root name followed by Photos/2024.
    EXPECT_EQ(destination->text().toStdString(), L10n::localizedString("根目录/", "zh-Hans") + "Photos/2024");
    // Collapsing the root takes the chosen folder out of view, but neither the choice nor the Move
    // button may change with it.
    sheet.toggle("inbox");
    EXPECT_EQ(sheet.visibleFolders(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
    EXPECT_TRUE(button("move.confirm")->isEnabled());
    sheet.toggle("inbox");
    EXPECT_EQ(sheet.visibleFolders().size(), 5u);  // the deeper expansion was kept
    sheet.select("inbox/Work");                      // not available: ignored
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
}

TEST_F(MovePicker, MoveHandsTheChoiceToTheShellAndCancelClosesTheRequest) {
    open();
    button("move.destination.inbox")->click();
    QTest::qWait(10);
    button("move.confirm")->click();
    // The click only starts the move, so the result is waited for; 30 seconds is the upper limit,
    // and the wait ends as soon as the file is there. Choosing the root takes plan.txt from
    // inbox/Work to inbox.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/plan.txt"); }, 30'000));
    // The file can be in place before the shell has finished, so the request is checked only after
    // this second wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCheckingMove(); }, 30'000));
    EXPECT_FALSE(shell->moveRequest());
    // The finished move cleared the request, so it is put back for the Cancel half. Its file has
    // left inbox/Work by now, which does not matter as nothing is moved here.
    shell->moveRequest = request;
    open();
    button("move.cancel")->click();
    EXPECT_FALSE(shell->moveRequest());
    EXPECT_FALSE(shell->isCheckingMove());
}

TEST_F(MovePicker, TheRootViewShowsThePickerInItsStandardFrame) {
    QWidget rootView;
    rootView.resize(1000, 700);
    // Declared after the root view, so the host is destroyed before the widget it was given.
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    host.refresh();
    auto* layer = host.layer("layer.move");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->findChild<ui::MoveDestinationPicker*>("modal.move"));
    shell->moveRequest = std::nullopt;
    // The layer must be gone from the host as soon as refresh returns; no event loop runs in
    // between.
    host.refresh();
    EXPECT_EQ(host.layer("layer.move"), nullptr);
}

// The folder list is 340 high where the sheet has room; with less it gives way, and the buttons stay below it.
TEST_F(MovePicker, TheFolderListKeepsItsHeightWhereThereIsRoom) {
    auto& sheet = open();
    auto* list = sheet.findChild<QScrollArea*>("move.folders");
    auto* confirm = sheet.findChild<QWidget*>("move.confirm");
    ASSERT_TRUE(list && confirm);
    // 600 leaves room for the full list, 420 does not.
    for (const int height : {600, 420}) {
        SCOPED_TRACE(height);
        sheet.resize(440, height);
        // A resize may only post the new layout; delivering the events and activating the layout
        // makes the geometry read below belong to the new height.
        QApplication::sendPostedEvents();
        sheet.layout()->activate();
        if (height == 600) EXPECT_EQ(list->height(), 340);
        else EXPECT_LT(list->height(), 340);
        // QRect::bottom is top + height - 1: a list at 60 with height 340 ends at 399, so the
        // button has to start at 399 or lower.
        EXPECT_GE(confirm->geometry().top(), list->geometry().bottom());
    }
}

TEST_F(MovePicker, ANewRequestReachesTheOpenSheetWithItsDestinations) {
    QWidget rootView;
    rootView.resize(1000, 700);
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    host.refresh();
    // A QPointer turns null when its object is destroyed. The checks after the second refresh
    // therefore prove that the layer and the sheet were kept and given the new request, not built
    // again.
    QPointer<QWidget> layer = host.layer("layer.move");
    ASSERT_TRUE(layer);
    QPointer<ui::MoveDestinationPicker> sheet = layer->findChild<ui::MoveDestinationPicker*>("modal.move");
    ASSERT_TRUE(sheet);
    sheet->toggle("inbox/Photos");
    sheet->select("inbox/Photos/9");
    // The fixture's button() searches picker, which is null here because the host made the sheet.
    auto find = [&](const char* name) { return sheet->findChild<QAbstractButton*>(QString::fromLatin1(name)); };
    ASSERT_FALSE(find("move.destination.inbox/Work")->isEnabled());

    // Another selection asks for a move while the sheet shows: a fresh sheet, only the root expanded and
    // nothing chosen, greyed out and available as the new request says.
    shell->moveRequest = FileMoveRequest{"request-2", {"inbox/Photos/9/a.txt"}, {"inbox", "inbox/Work", "inbox/Photos/9"}};
    host.refresh();
    QTest::qWait(20);
    ASSERT_TRUE(layer);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->expanded(), std::set<std::string>{"inbox"});
    EXPECT_EQ(sheet->selected(), std::nullopt);
    // Compared with the first request the two have changed places: Work was greyed out and is now
    // available, Photos was available and is now greyed out, though its child 9 is still a
    // destination.
    EXPECT_TRUE(find("move.destination.inbox/Work")->isEnabled());
    EXPECT_FALSE(find("move.destination.inbox/Photos")->isEnabled());
    EXPECT_FALSE(find("move.confirm")->isEnabled());
    sheet->toggle("inbox/Photos");
    sheet->select("inbox/Photos");  // no longer a destination
    EXPECT_EQ(sheet->selected(), std::nullopt);
    sheet->select("inbox/Photos/9");
    EXPECT_EQ(sheet->selected(), "inbox/Photos/9");
    EXPECT_TRUE(find("move.confirm")->isEnabled());
}

TEST_F(MovePicker, TheKeyboardKeepsItsPlaceThroughAnExpansionAndAChoice) {
    open();
    // Without an active window QApplication::focusWidget returns null, so the focus checks need
    // this.
    QApplication::setActiveWindow(picker.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker.get()));
    button("move.disclosure.inbox/Photos")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button("move.disclosure.inbox/Photos"), Qt::Key_Space);
    QTest::qWait(10);
    EXPECT_TRUE(picker->expanded().count("inbox/Photos"));
    ASSERT_TRUE(button("move.disclosure.inbox/Photos"));
    // The button is looked up again after the expansion: focus must be on the one now in the tree,
    // whether or not its row was replaced.
    EXPECT_EQ(QApplication::focusWidget(), button("move.disclosure.inbox/Photos"));
    // Tab walks the rows in their order: the folder beside the disclosure, then the first folder inside it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), button("move.destination.inbox/Photos"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button("move.destination.inbox/Photos/9"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::qWait(10);
    EXPECT_EQ(picker->selected(), "inbox/Photos/9");
    EXPECT_EQ(QApplication::focusWidget(), button("move.destination.inbox/Photos/9"));
}

// 3,000 folders in one folder, one of them with a folder inside.
TEST_F(MovePicker, AThousandsOfFoldersTreeMakesOnlyTheVisibleRowsAndAnExpansionKeepsThePlace) {
    auto paths = store->fetchDirectoryPaths();
    paths.push_back("inbox/Bulk");
    const auto bulk = [](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "inbox/Bulk/f%04d", i);
        return std::string(name);
    };
    for (int i = 0; i < 3'000; ++i) {
        paths.push_back(bulk(i));
        // The fixture's request is extended before open(), which passes it to the picker; the
        // shell's own request stays as it was.
        request.availableDestinations.push_back(bulk(i));
    }
    // The inner folder stays hidden until f1500 is expanded, so it is not part of the 3,004
    // counted below.
    paths.push_back(bulk(1'500) + "/inner");
    request.availableDestinations.push_back(bulk(1'500) + "/inner");
    shell->directoryPaths = paths;
    auto& sheet = open();
    sheet.toggle("inbox/Bulk");
    QTest::qWait(10);
    ASSERT_EQ(sheet.visibleFolders().size(), 3'004u);  // the root, Bulk and its folders, Photos and Work
    auto* list = picker->findChild<QScrollArea*>("move.folders");
    ASSERT_TRUE(list);
    auto* bar = list->verticalScrollBar();
    // The rows of the visible part and a few beyond, not one per folder; the list is as tall as all of them.
    EXPECT_LT(madeRows().size(), 40u);
    // Bulk sorts before Photos and Work, so its first folders are near the top, while Work is the
    // last row of all and far out of view.
    EXPECT_TRUE(rowOf("inbox/Bulk/f0000"));
    EXPECT_FALSE(rowOf("inbox/Work"));
    // The scroll bar's maximum plus the viewport's height is the height of the whole content. 28
    // per row is a lower bound; the rows stand 30 apart, as the checks further down show.
    EXPECT_GE(bar->maximum() + list->viewport()->height(), 3'004 * 28);

    // The last folder is reached by scrolling, fully in view and available to the click.
    bar->setValue(bar->maximum());
    QTest::qWait(10);
    QWidget* lastRow = rowOf("inbox/Work");
    ASSERT_TRUE(lastRow);
    EXPECT_TRUE(lastRow->isVisible());
    EXPECT_FALSE(rowOf("inbox"));
    EXPECT_LT(madeRows().size(), 40u);
    EXPECT_GE(lastRow->mapTo(list->viewport(), QPoint(0, 0)).y(), 0);
    EXPECT_LE(lastRow->mapTo(list->viewport(), QPoint(0, lastRow->height())).y(), list->viewport()->height());
    EXPECT_FALSE(button("move.destination.inbox/Work")->isEnabled());

    // In the middle, expanding a folder shows its folder right below it and the list stays where it was;
    // choosing that folder keeps the place too and marks its row.
    bar->setValue(bar->maximum() / 2);
    QTest::qWait(10);
    const std::string middle = bulk(1'500);
    // Half of the scroll range need not show f1500. Its index is 1,502, after the root, Bulk and
    // f0000 to f1499, so its top lies at 1,502 * 30 = 45,060; taking off half the viewport brings
    // it near the middle.
    if (!rowOf(middle) || !rowOf(middle)->isVisible()) {
        const auto& shown = sheet.visibleFolders();
        const auto at = std::find(shown.begin(), shown.end(), middle) - shown.begin();
        bar->setValue(static_cast<int>(at) * 30 - list->viewport()->height() / 2);
        QTest::qWait(10);
    }
    ASSERT_TRUE(rowOf(middle) && rowOf(middle)->isVisible());
    // The scroll value and the row's top are noted before the click. Both must come out unchanged,
    // so the added row may push down only what lies below it.
    const int place = bar->value();
    const int rowTop = rowOf(middle)->mapTo(list->viewport(), QPoint(0, 0)).y();
    QTest::mouseClick(button("move.disclosure." + middle), Qt::LeftButton);
    QTest::qWait(10);
    EXPECT_EQ(bar->value(), place);
    EXPECT_TRUE(sheet.expanded().count(middle));
    ASSERT_TRUE(rowOf(middle + "/inner"));
    EXPECT_EQ(rowOf(middle)->mapTo(list->viewport(), QPoint(0, 0)).y(), rowTop);
    EXPECT_EQ(rowOf(middle + "/inner")->mapTo(list->viewport(), QPoint(0, 0)).y(), rowTop + 30);
    QTest::mouseClick(button("move.destination." + middle + "/inner"), Qt::LeftButton);
    QTest::qWait(10);
    EXPECT_EQ(sheet.selected(), middle + "/inner");
    EXPECT_EQ(bar->value(), place);
    ASSERT_TRUE(rowOf(middle + "/inner"));
    EXPECT_TRUE(rowOf(middle + "/inner")->property("selected").toBool());
    EXPECT_FALSE(rowOf(middle)->property("selected").toBool());
    EXPECT_TRUE(button("move.confirm")->isEnabled());
    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    ASSERT_TRUE(picker->grab().save(QString::fromStdString((folder / "sheet-move-thousands-middle.png").string())));

    // A click on a row cut by the top edge chooses it where it stands: the list is moved so that the first
    // row in full view loses its upper half.
    int firstTop = list->viewport()->height();
    for (auto* row : madeRows()) {
        const int top = row->mapTo(list->viewport(), QPoint(0, 0)).y();
        if (top >= 0) firstTop = std::min(firstTop, top);
    }
    // Moves that row's top to 15 above the edge, half of a 30 row. With place 45,000 and firstTop
    // 10 the value is 45,025, and the row's top goes from 10 to -15.
    const int cutPlace = place + firstTop + 15;
    bar->setValue(cutPlace);
    QTest::qWait(10);
    QWidget* cut = nullptr;
    for (auto* row : madeRows()) {
        const int top = row->mapTo(list->viewport(), QPoint(0, 0)).y();
        // More than 5 pixels must still show. The row before the cut one ends above the edge, so
        // it does not qualify.
        if (top < 0 && top + row->height() > 5) cut = row;
    }
    ASSERT_TRUE(cut);
    const auto path = cut->objectName().toStdString().substr(std::string("move.row.").size());
    auto* choice = button("move.destination." + path);
    // The click lands 4 pixels above the button's lower edge, because its centre may lie at or
    // beyond the top edge of the viewport.
    QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(20, choice->height() - 4));
    QTest::qWait(10);
    EXPECT_EQ(sheet.selected(), path);
    // Choosing a partly hidden row must not scroll it into full view.
    EXPECT_EQ(bar->value(), cutPlace);
}

TEST_F(MovePicker, PicturesInBothLooksAndLanguages) {
    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        // Language and appearance are set before the root view and the sheet are built, and each
        // of the four combinations gets fresh widgets.
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            QWidget rootView;
            rootView.resize(900, 640);
            ui::RootLayerHost host(*shell, &rootView);
            rootView.show();
            host.refresh();
            auto* sheet = rootView.findChild<ui::MoveDestinationPicker*>("modal.move");
            ASSERT_TRUE(sheet);
            sheet->toggle("inbox/Photos");
            sheet->select("inbox/Photos/9");
            QTest::qWait(300);
            // Gives names such as sheet-move-zh-dark. The language is a char pointer, so it is
            // compared as a std::string, by its text and not its address.
            const std::string name = std::string("sheet-move-") + (language == std::string("en") ? "en" : "zh") + "-" +
                                     (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
            // A name longer than the row, then a vault with no folder below the root.
            const auto paths = shell->directoryPaths();
            auto longer = paths;
            const std::string longName = "An uncommonly long folder name that runs past the row";
            longer.push_back("inbox/Photos/" + longName);
            // The open sheet follows the shell's folder list without a refresh of the host;
            // running the event loop is enough.
            shell->directoryPaths = longer;
            QTest::qWait(50);
            // Cut with an ellipsis on one line, heard whole.
            const auto named = [&](const std::string& name) {
                return sheet->findChild<QAbstractButton*>(QString::fromStdString(name));
            };
            auto* longButton = named("move.destination.inbox/Photos/" + longName);
            ASSERT_TRUE(longButton);
            EXPECT_TRUE(longButton->text().endsWith(QChar(0x2026))) << longButton->text().toStdString();
            // The shortened text, ellipsis included, has to fit the button's width, while the
            // accessible name keeps the full folder name for screen readers.
            EXPECT_LE(longButton->fontMetrics().horizontalAdvance(longButton->text()), longButton->width());
            EXPECT_EQ(longButton->accessibleName().toStdString(), longName);
            EXPECT_EQ(named("move.destination.inbox/Photos/9")->text(), "9");
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + "-long.png")).string())));
            // With no folders at all the root row remains, even though inbox/Photos/9 was chosen
            // before.
            shell->directoryPaths = std::vector<std::string>{};
            QTest::qWait(50);
            EXPECT_EQ(sheet->visibleFolders(), std::vector<std::string>{"inbox"});
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + "-root-only.png")).string())));
            shell->directoryPaths = paths;
        }
    }
}

}  // namespace
}  // namespace tessaril

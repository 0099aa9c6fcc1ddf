// The Files page over a real vault in temporary XDG folders, offscreen, found by object names: a full folder
// in grid and list, ordering and reorder drops with their save and its failure, keys (rename, trash), drops
// from other applications, the accessible cells, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QFontInfo>

#include <unicode/locid.h>

#include "tests/support/CreationControlChecks.hpp"
#include "tests/ui-files/FilesPageFixture.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/files/FilesHeaderRow.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/window/WindowDragRegion.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"

#include <QDialog>
#include <QEnterEvent>
#include <QScrollBar>

#include <QAccessible>
#include <set>
#include <QScrollBar>
#include <QWheelEvent>
#include "ui/files/FilesGalleryView_impl.hpp"
#include <QDragMoveEvent>
#include <QApplication>
#include <QCursor>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QToolButton>
#include <QMimeData>
#include <QPushButton>
#include <QPainter>
#include <QScreen>
#include <QDialogButtonBox>
#include <QGraphicsEffect>
#include <QFileDialog>
#include <QListView>
#include <QPdfWriter>
#include <QTest>
#include <QVariantAnimation>
#include <QTimer>
#include <QContextMenuEvent>
#include <QToolTip>
#include <QUrl>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UnevenDigitFont.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "vault/VaultStore.hpp"
#include "sharing/phone/PhoneImportServer.hpp"
#include "tests/ui-files/FilesPageFixture.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;
using test::FilesPage;
using test::entries;
using test::entryNamed;

TEST_F(FilesPage, ListsSubfoldersAndFilesInTheChosenOrder) {
    make({"b", "A", "a", "bb.pdf", "a.pdf"});  // the longer name makes the larger file
    open();
    state->selectSortField(FileBrowserSortField::size);  // size, descending
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/A", "x/a", "x/b", "x/bb.pdf", "x/a.pdf"}));
    state->setSortDirection(BrowserSortDirection::ascending);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/A", "x/a", "x/b", "x/a.pdf", "x/bb.pdf"}));
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::descending);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/b", "x/A", "x/a", "x/bb.pdf", "x/a.pdf"}));
    // An unknown stored field counts as manual, a stored "size" alone as size descending.
    platform::SettingsStore::standard()->set("filesSortField", "date");
    EXPECT_EQ(FilesPageState(platform::SettingsStore::standard()).sortField(), FileBrowserSortField::manual);
    platform::SettingsStore::standard()->set("filesSortField", "size");
    platform::SettingsStore::standard()->remove("filesSortDirection");
    EXPECT_EQ(FilesPageState(platform::SettingsStore::standard()).sortDirection(), BrowserSortDirection::descending);
}

// The listing sorts again only when what it is sorted from really changed, whatever the shell republishes.
TEST_F(FilesPage, TheListingIsSortedAgainOnlyWhenItsInputsChange) {
    make({"Sub", "b.pdf", "a.pdf"});
    make({"other.pdf"}, "y");
    open();
    state->selectSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/Sub", "x/a.pdf", "x/b.pdf"}));
    const auto* first = &view->visibleEntries();
    const int computed = view->orderCache().computations();
    EXPECT_EQ(&view->visibleEntries(), first);  // a second read is the same list
    struct Change {
        const char* what;
        std::function<void()> apply;
        bool sortsAgain;
    };
    const Change changes[] = {
        {"the same items published again", [&] { shell->items = shell->items(); }, false},
        {"the same folders published again", [&] { shell->directoryPaths = shell->directoryPaths(); }, false},
        {"an item of another folder changed",
         [&] {
             auto items = shell->items();
             for (auto& item : items)
                 if (item.name == "other.pdf") item.views += 1;
             shell->items = items;
         },
         false},
        {"the same sort chosen again", [&] { state->setSortField(FileBrowserSortField::name); }, false},
        {"an item of this folder changed",
         [&] {
             auto items = shell->items();
             for (auto& item : items)
                 if (item.name == "a.pdf") item.views += 1;
             shell->items = items;
         },
         true},
        {"the direction changed", [&] { state->setSortDirection(BrowserSortDirection::descending); }, true},
    };
    int before = computed;
    for (const Change& change : changes) {
        change.apply();
        view->visibleEntries();
        EXPECT_EQ(view->orderCache().computations() > before, change.sortsAgain) << change.what;
        before = view->orderCache().computations();
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/Sub", "x/b.pdf", "x/a.pdf"}));
}

// Under the manual order the ranks are read again only when the folder's children change: a new direction,
// the same sort chosen again or a changed count of views reads nothing; a new file does.
TEST_F(FilesPage, TheManualOrderIsReadAgainOnlyWhenTheChildrenChange) {
    make({"a.pdf", "b.pdf"});
    open();
    state->setSortField(FileBrowserSortField::manual);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
    struct Change {
        const char* what;
        std::function<void()> apply;
        bool readsAgain;
    };
    const std::vector<Change> changes{
        {"the direction changed", [&] { state->setSortDirection(BrowserSortDirection::descending); }, false},
        {"the same sort chosen again", [&] { state->setSortField(FileBrowserSortField::manual); }, false},
        {"an item of this folder changed",
         [&] {
             auto items = shell->items();
             for (auto& item : items)
                 if (item.name == "a.pdf") item.views += 1;
             shell->items = items;
         },
         false},
        {"a file was added", [&] { make({"c.pdf"}); }, true},
    };
    for (const Change& change : changes) {
        const int before = view->manualOrderLoadRuns();
        change.apply();
        QTest::qWait(20);
        EXPECT_EQ(view->manualOrderLoadRuns() > before, change.readsAgain) << change.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000)) << change.what;
    }
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(FilesPage, AReorderDropSwitchesToManualAndSurvivesARestart) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::descending);
    ASSERT_EQ(listed(), (std::vector<std::string>{"x/c.pdf", "x/b.pdf", "x/a.pdf"}));
    // An unchanged order is accepted and saves nothing.
    EXPECT_TRUE(view->handleReorderDrop({in("x/b.pdf")}, in("x/a.pdf"), true));
    EXPECT_FALSE(view->isSavingManualOrder());
    EXPECT_EQ(state->sortField(), FileBrowserSortField::name);
    // Refused: the target among the dragged, a path from another folder.
    EXPECT_FALSE(view->handleReorderDrop({in("x/b.pdf")}, in("x/b.pdf"), true));
    EXPECT_FALSE(view->handleReorderDrop({in("y/b.pdf")}, in("x/a.pdf"), true));
    // a.pdf before c.pdf: shown at once, manual ascending.
    EXPECT_TRUE(view->handleReorderDrop({in("x/a.pdf")}, in("x/c.pdf"), true));
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/a.pdf", "x/c.pdf", "x/b.pdf"}));
    EXPECT_EQ(state->sortField(), FileBrowserSortField::manual);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
    EXPECT_FALSE(view->handleReorderDrop({in("x/b.pdf")}, in("x/a.pdf"), true));  // one save at a time
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder(); }, 10'000));
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/a.pdf", "x/c.pdf", "x/b.pdf"}));
    // After a restart: a new page state from the settings and a new view reading the stored ranks.
    view.reset();
    state.reset();
    open();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::manual);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/a.pdf", "x/c.pdf", "x/b.pdf"}));
}

// The dragged entries move together in the order they were shown, whatever order the drag named them in;
// a drop that names an entry the page does not list, or one made while a filter is on, is refused.
TEST_F(FilesPage, AReorderDropMovesTheDraggedInTheirShownOrder) {
    make({"a.pdf", "b.pdf", "c.pdf", "d.pdf"});
    for (const auto& item : store->fetchAllItems()) store->setFavorite(item.id, true);
    reload();
    open();
    struct Case {
        const char* what;
        std::vector<std::string> dragged;
        std::string target;
        bool before;
        bool favouritesOnly;
        bool accepted;
        std::vector<std::string> shown;
    };
    const std::vector<std::string> byName = {"x/a.pdf", "x/b.pdf", "x/c.pdf", "x/d.pdf"};
    const std::vector<Case> cases = {
        {"drag order d, b", {in("x/d.pdf"), in("x/b.pdf")}, in("x/a.pdf"), true, false, true,
         {"x/b.pdf", "x/d.pdf", "x/a.pdf", "x/c.pdf"}},
        {"after the last", {in("x/c.pdf"), in("x/a.pdf")}, in("x/d.pdf"), false, false, true,
         {"x/b.pdf", "x/d.pdf", "x/a.pdf", "x/c.pdf"}},
        {"a path not listed", {in("x/b.pdf"), in("x/gone.pdf")}, in("x/d.pdf"), false, false, false, byName},
        {"a filter on", {in("x/b.pdf")}, in("x/d.pdf"), false, true, false, byName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->setSortField(FileBrowserSortField::name);
        state->setSortDirection(BrowserSortDirection::ascending);
        searchFacet(*shell).setFavoritesOnly(c.favouritesOnly);
        ASSERT_EQ(listed(), byName);
        EXPECT_EQ(view->handleReorderDrop(c.dragged, c.target, c.before), c.accepted);
        EXPECT_EQ(listed(), c.shown);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder(); }, 10'000));
        EXPECT_EQ(state->sortField(), c.accepted ? FileBrowserSortField::manual : FileBrowserSortField::name);
        if (c.accepted) EXPECT_EQ(listed(), c.shown);
        searchFacet(*shell).setFavoritesOnly(false);
    }
}

TEST_F(FilesPage, AReorderIsSavedEvenWhenThePageGoesAtOnce) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    ASSERT_TRUE(view->handleReorderDrop({in("x/c.pdf")}, in("x/a.pdf"), true));
    view.reset();  // the user left the page straight after the drop
    // Reading the order ranks an unranked folder by itself, so wait for the dropped order, not for any ranks.
    const auto savedInDroppedOrder = [&] {
        auto ranks = store->fetchManualOrder(in("x"));
        return ranks.size() == 3 && ranks[in("x/c.pdf")] < ranks[in("x/a.pdf")] && ranks[in("x/a.pdf")] < ranks[in("x/b.pdf")];
    };
    ASSERT_TRUE(QTest::qWaitFor(savedInDroppedOrder, 10'000));
    open();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::manual);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/c.pdf", "x/a.pdf", "x/b.pdf"}));
}

// A save in flight holds back only the reads of its own folder: the folder opened meanwhile lists its order.
TEST_F(FilesPage, AFolderOpenedWhileAnotherFolderSavesListsItsOwnOrder) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    make({"p.txt", "q.txt", "r.txt"}, "y");
    // Newest first without an order: p, q, r. The stored order of y says r, p, q.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{{"p.txt", 1}, {"q.txt", 2}, {"r.txt", 3}})
        fs::last_write_time(store->filesURL() / "inbox/y" / name, now - std::chrono::hours(age));
    reload();
    store->setManualOrder({in("y/r.txt")}, in("y"), in("y/p.txt"), true,
                          std::vector<std::string>{in("y/p.txt"), in("y/q.txt"), in("y/r.txt")});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    ASSERT_TRUE(view->handleReorderDrop({in("x/c.pdf")}, in("x/a.pdf"), true));
    ASSERT_TRUE(view->isSavingManualOrder());
    shell->currentDirectory = in("y");  // straight after the drop, while its save runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder() && !view->isManualOrderLoading(); }, 10'000));
    QTest::qWait(50);
    EXPECT_EQ(listed(), (std::vector<std::string>{"y/r.txt", "y/p.txt", "y/q.txt"}));
    // Back in x, the dropped order is the stored one.
    shell->currentDirectory = in("x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
    QTest::qWait(50);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/c.pdf", "x/a.pdf", "x/b.pdf"}));
}

TEST_F(FilesPage, AFailingSaveShowsTheErrorAndRestoresOrderAndSort) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::descending);
    // The listing shows a file the vault does not know: the store refuses an order that names it.
    auto items = shell->items();
    VaultItem ghost = items.front();
    ghost.id = "00000000-0000-4000-8000-000000000000";
    ghost.name = "b2.pdf";
    ghost.managedPath = in("x/b2.pdf");
    items.push_back(ghost);
    shell->items = items;
    ASSERT_EQ(listed(), (std::vector<std::string>{"x/c.pdf", "x/b2.pdf", "x/b.pdf", "x/a.pdf"}));
    ASSERT_TRUE(view->handleReorderDrop({in("x/b2.pdf")}, in("x/c.pdf"), true));
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/b2.pdf", "x/c.pdf", "x/b.pdf", "x/a.pdf"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder(); }, 10'000));
    EXPECT_EQ(state->sortField(), FileBrowserSortField::name);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::descending);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/c.pdf", "x/b2.pdf", "x/b.pdf", "x/a.pdf"}));
    auto* alert = view->findChild<QMessageBox*>("files.orderError");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Can’t Reorder Files");
    EXPECT_FALSE(alert->text().isEmpty());
    EXPECT_TRUE(view->manualOrderError());
    alert->accept();
    EXPECT_FALSE(view->manualOrderError());
}

// Leaving the page while renaming keeps the typed name, as a click elsewhere would.
TEST_F(FilesPage, LeavingThePageWhileRenamingCommitsTheName) {
    make({"draft.txt", "other.txt"});
    open();
    selectFileNamed("draft.txt");
    key(Qt::Key_Return);
    ASSERT_TRUE(view->inlineRenameID());
    view->renameField()->setText("Final");
    view->setPageActive(false);
    EXPECT_FALSE(view->inlineRenameID());
    EXPECT_FALSE(view->browserView()->hasFocus());
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/Final.txt"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/draft.txt"));
}

// The name is saved as typed: a no-break space in it is not turned into a plain one.
TEST_F(FilesPage, ARenameKeepsANoBreakSpaceOfTheTypedName) {
    make({"draft.txt", "other.txt"});
    open();
    selectFileNamed("draft.txt");
    key(Qt::Key_Return);
    ASSERT_TRUE(view->inlineRenameID());
    view->renameField()->setText(QString::fromUtf8("Final\u00A0Plan"));
    QTest::keyClick(view->renameField(), Qt::Key_Return);
    waitIdle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x/Final\u00A0Plan.txt"); }, 10'000));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/Final Plan.txt"));
}

TEST_F(FilesPage, ReturnRenamesKeepingTheExtension) {
    make({"archive.tar.gz", "other.txt"});
    open();
    view->selectEntry("file:" + store->fetchAllItems().front().id);
    selectFileNamed("archive.tar.gz");
    key(Qt::Key_Return);
    ASSERT_TRUE(view->inlineRenameID());
    EXPECT_EQ(view->renameField()->text(), "archive.tar");
    EXPECT_EQ(view->findChild<QLabel*>("files.renameExtension")->text(), ".gz");
    picture("files-rename-en-light");
    view->renameField()->setText("  Report  ");
    QTest::keyClick(view->renameField(), Qt::Key_Return);
    EXPECT_FALSE(view->inlineRenameID());
    waitIdle();
    EXPECT_FALSE(view->inlineRenameID());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/Report.gz"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/archive.tar.gz"));
    // Two selected entries: Return does nothing; spaces only close the field without renaming.
    reload();
    view->selection().applyMarquee({}, {}, {});
    const auto ids = view->visibleSelectionIDs();
    for (const auto& id : ids) view->selection().select(id, ids, {false, true});
    ASSERT_EQ(view->selection().ids.size(), 2u);
    key(Qt::Key_Return);
    EXPECT_FALSE(view->inlineRenameID());
}

// A folder's name committed unchanged, only composed differently, renames nothing; another name renames it.
// The draft and the fixed extension under the field: the name less its last extension, and that extension;
// a file without one, or a folder, shows its whole name and no extension.
TEST_F(FilesPage, ARenameStartsFromTheNameLessItsLastExtension) {
    make({"Box", "archive.tar.gz", "notes.md"});
    test::writeFile(store->filesURL() / "inbox/x/README", "read me");
    reload();
    open();
    struct Case {
        const char* path;
        const char* draft;
        const char* extension;
    };
    for (const Case& c : {Case{"x/archive.tar.gz", "archive.tar", ".gz"}, Case{"x/notes.md", "notes", ".md"},
                          Case{"x/README", "README", ""}, Case{"x/Box", "Box", ""}}) {
        SCOPED_TRACE(c.path);
        std::string id;
        for (const auto& entry : view->visibleEntries())
            if (entry.orderKey() == in(c.path)) id = entry.selectionID();
        ASSERT_FALSE(id.empty());
        view->beginInlineRename(id);
        ASSERT_EQ(view->inlineRenameID(), std::optional<std::string>(id));
        EXPECT_EQ(view->renameField()->text().toStdString(), c.draft);
        auto* extension = view->findChild<QLabel*>("files.renameExtension");
        ASSERT_TRUE(extension);
        EXPECT_EQ(extension->isVisibleTo(view.get()) ? extension->text().toStdString() : std::string(), c.extension);
        view->cancelInlineRename();
    }
}

TEST_F(FilesPage, AFolderKeepsItsNameWhenTheSameNameIsCommitted) {
    const std::string decomposed = "Cafe\xcc\x81";  // e + combining acute
    const std::string composed = "Caf\xc3\xa9";
    make({decomposed, "a.pdf"});
    open();
    const std::string id = "folder:" + in("x/" + decomposed);
    view->beginInlineRename(id);
    ASSERT_EQ(view->inlineRenameID(), std::optional<std::string>(id));
    view->renameField()->setText(QString::fromStdString(composed));
    QTest::keyClick(view->renameField(), Qt::Key_Return);
    EXPECT_FALSE(view->inlineRenameID());
    waitIdle();
    EXPECT_TRUE(fs::is_directory(store->filesURL() / "inbox/x" / decomposed));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x" / composed));
    EXPECT_FALSE(shell->activePresentation());
    view->beginInlineRename(id);
    view->renameField()->setText("Bar");
    QTest::keyClick(view->renameField(), Qt::Key_Return);
    waitIdle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_directory(store->filesURL() / "inbox/x/Bar"); }, 10'000));
}

// A committed draft asks for a rename only for a new name, and only with the vault open. A new letter case
// is a new name here: the request goes to the vault, which refuses it since its names ignore case. A renamed
// file stays selected under its item id, a renamed folder leaves the selection with its path.
TEST_F(FilesPage, ACommittedDraftAsksForARenameOnlyForANewNameWithTheVaultOpen) {
    struct Row {
        const char* entry;  // under x/; no dot: a folder
        const char* draft;
        bool withStore;
        const char* after;  // what is then on disk under x/
        bool staysSelected;
        std::optional<std::string> alert;
    };
    const Row rows[] = {
        {"report.txt", "Report", true, "report.txt", true, "Can’t Rename File"},
        {"notes.txt", " \n  \n", true, "notes.txt", true, std::nullopt},
        {"memo.txt", "Other", false, "memo.txt", true, std::nullopt},
        {"draft.txt", "Final", true, "Final.txt", true, std::nullopt},
        {"Box", "Crate", true, "Crate", false, std::nullopt},
        {"Shelf", "Crate", true, "Shelf", true, "Can’t Rename Folder"},  // the name is taken by now
    };
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.entry);
    make(names);
    open();
    for (const auto& row : rows) {
        std::string id;
        for (const auto& entry : view->visibleEntries())
            if (entry.orderKey() == in(std::string("x/") + row.entry)) id = entry.selectionID();
        ASSERT_FALSE(id.empty()) << row.entry;
        view->selectEntry(id);
        view->beginInlineRename(id);
        ASSERT_EQ(view->inlineRenameID(), std::optional<std::string>(id)) << row.entry;
        view->renameField()->setText(QString::fromStdString(row.draft));
        if (!row.withStore) shell->store = nullptr;
        QTest::keyClick(view->renameField(), Qt::Key_Return);
        shell->store = store;
        EXPECT_FALSE(view->inlineRenameID()) << row.entry;
        waitIdle();
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x" / row.after); }, 10'000))
            << row.entry;
        if (std::string(row.after) != row.entry)
            EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x" / row.entry)) << row.entry;
        const auto alert = shell->activePresentation();
        EXPECT_EQ(alert ? std::optional<std::string>(alert->title) : std::nullopt, row.alert) << row.entry;
        shell->activePresentation = std::nullopt;
        QTest::qWait(20);
        EXPECT_EQ(view->selection().ids.count(id) == 1, row.staysSelected) << row.entry;
    }
}

// Only a plain click on the name of the one selected entry waits to rename it: with a modifier held it never
// does, and a click on one entry of two narrows the selection first.
TEST_F(FilesPage, OnlyAPlainClickOnTheOneSelectedNameWaitsToRename) {
    make({"a.pdf", "b.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    auto* surface = view->browserView()->viewport();
    const QRect cell = view->browserView()->cellRectInViewport(0);
    const QPoint name(cell.center().x(), cell.top() + 5 + 154 + 6 + 16);
    for (const auto modifier : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        view->selectEntry(ids[0]);
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        QTest::mouseClick(surface, Qt::LeftButton, modifier, name);
        EXPECT_FALSE(view->hasPendingInlineRename()) << modifier;
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        EXPECT_FALSE(view->inlineRenameID()) << modifier;
    }
    view->selectEntry(ids[0]);
    view->selection().select(ids[1], ids, {false, true});
    ASSERT_EQ(view->selection().ids.size(), 2u);
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, name);
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    EXPECT_FALSE(view->hasPendingInlineRename());
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, name);
    EXPECT_TRUE(view->hasPendingInlineRename());
    view->cancelInlineRename();
}

TEST_F(FilesPage, DeleteTrashesTheSelectionOnceFolderFirst) {
    make({"Sub", "a.pdf", "b.pdf", "keep.pdf"});
    open();
    const auto ids = view->visibleSelectionIDs();
    for (const auto& id : ids)
        if (id.find("keep") == std::string::npos) view->selection().select(id, ids, {false, true});
    for (const auto& entry : view->visibleEntries())
        if (entry.orderKey() == "inbox/x/keep.pdf") view->selection().deselect({entry.selectionID()});
    ASSERT_EQ(view->selection().ids.size(), 3u);
    key(Qt::Key_Backspace, Qt::ControlModifier);
    key(Qt::Key_Backspace, Qt::ControlModifier, true);  // the key held down: nothing more
    waitIdle();
    const auto entries = store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> names;
    for (const auto& entry : entries) names.insert(entry.name);
    EXPECT_EQ(names, (std::set<std::string>{"Sub", "a.pdf", "b.pdf"}));
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/keep.pdf"));
}

// Which keys the listing takes: only Ctrl+Backspace trashes, other modifiers and a held Space pass the key on; an arrow
// with nothing active moves nothing; the page has no open or information shortcuts of its own.
// While a share is being created over the window, Return with one selected entry still starts its rename and
// every other key of the page is passed on; Return with two selected entries is ignored; Down in the last row of
// tiles is taken but asks for no reveal.
TEST_F(FilesPage, TheShareSheetLeavesTheFilesPageOnlyReturn) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    ASSERT_EQ(state->viewMode(), ui::browser::FilesViewMode::grid);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_GT(ui::browser::browserColumnCount(view->browserView()->viewport()->width(), ui::browser::FilesViewMode::grid),
              3);  // one row of tiles
    const auto taken = [&](int code, Qt::KeyboardModifiers modifiers) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers);
        QApplication::sendEvent(view->browserView(), &press);
        return press.isAccepted();
    };
    struct Case {
        const char* name;
        int code;
        Qt::KeyboardModifiers modifiers;
        bool sharing;
        int selected;  // the first entries, the last of them active
        std::optional<bool> taken;  // none: the scroll area may still take it, the page does nothing with it
        bool renames;
    };
    const Case cases[] = {
        {"Return under the sheet", Qt::Key_Return, Qt::NoModifier, true, 1, true, true},
        {"Ctrl+Backspace under the sheet", Qt::Key_Backspace, Qt::ControlModifier, true, 1, false, false},
        {"Space under the sheet", Qt::Key_Space, Qt::NoModifier, true, 1, false, false},
        {"Ctrl+A under the sheet", Qt::Key_A, Qt::ControlModifier, true, 1, false, false},
        {"Right under the sheet", Qt::Key_Right, Qt::NoModifier, true, 1, std::nullopt, false},
        {"Return with two selected", Qt::Key_Return, Qt::NoModifier, false, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell->isShareCreationPresented = c.sharing;
        view->selectEntry(ids[0]);
        for (int i = 1; i < c.selected; ++i) view->selection().select(ids[size_t(i)], ids, {false, true});
        const auto before = view->selection().ids;
        const bool wasTaken = taken(c.code, c.modifiers);
        if (c.taken) EXPECT_EQ(wasTaken, *c.taken);
        EXPECT_EQ(view->inlineRenameID().has_value(), c.renames);
        if (!c.renames) EXPECT_EQ(view->selection().ids, before);
        EXPECT_FALSE(view->revealRequest());
        EXPECT_FALSE(shell->isQuickLookVisible());
        view->cancelInlineRename();
        shell->isShareCreationPresented = false;
    }
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/a.pdf"));
    view->selectEntry(ids[2]);
    EXPECT_TRUE(taken(Qt::Key_Down, Qt::NoModifier));
    EXPECT_FALSE(view->revealRequest());
    EXPECT_EQ(view->selection().activeID, ids[2]);
}

TEST_F(FilesPage, KeysActOnlyWithTheirOwnModifiers) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();
    const auto taken = [&](int code, Qt::KeyboardModifiers modifiers, bool autoRepeat = false) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers, QString(), autoRepeat);
        QApplication::sendEvent(view->browserView(), &press);
        return press.isAccepted();
    };
    // Nothing active: the arrow is taken, nothing becomes selected and nothing is scrolled to.
    EXPECT_TRUE(taken(Qt::Key_Down, Qt::NoModifier));
    EXPECT_TRUE(view->selection().ids.empty());
    EXPECT_FALSE(view->selection().activeID);
    EXPECT_FALSE(view->revealRequest());
    view->selectEntry(ids[0]);
    struct Case {
        int code;
        Qt::KeyboardModifiers modifiers;
        bool taken;
        bool autoRepeat = false;
    };
    const Case passedOn[] = {
        {Qt::Key_Delete, Qt::NoModifier, false},
        {Qt::Key_Space, Qt::NoModifier, false, true},
        {Qt::Key_Backspace, Qt::NoModifier, false},
        {Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier, false},
        {Qt::Key_Backspace, Qt::AltModifier, false},
        {Qt::Key_O, Qt::ControlModifier, false},
        {Qt::Key_I, Qt::ControlModifier, false},
    };
    for (const auto& sent : passedOn) {
        EXPECT_EQ(taken(sent.code, sent.modifiers, sent.autoRepeat), sent.taken) << sent.code << " " << int(sent.modifiers);
        EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]}) << sent.code;
    }
    // An arrow with a modifier moves nothing (the scroll area may still scroll with it).
    for (auto modifiers : {Qt::ShiftModifier, Qt::ControlModifier}) {
        taken(Qt::Key_Down, modifiers);
        EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
        EXPECT_FALSE(view->revealRequest());
    }
    waitIdle();
    EXPECT_TRUE(store->fetchTrashEntries().empty());
    EXPECT_TRUE(view->infoCards().empty());
    EXPECT_TRUE(shell->detailNavigationIDs().empty());
    // Ctrl+Backspace moves the selection to the trash.
    EXPECT_TRUE(taken(Qt::Key_Backspace, Qt::ControlModifier));
    waitIdle();
    ASSERT_EQ(store->fetchTrashEntries().size(), 1u);
    EXPECT_EQ(store->fetchTrashEntries().front().name, "a.pdf");
}

TEST_F(FilesPage, CtrlASelectsEverythingFromTheFirstEntry) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 3u);
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->selection().ids, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(view->selection().anchorID, ids.front());
    EXPECT_EQ(view->selection().activeID, ids.back());
    EXPECT_EQ(view->selection().selectionHistory, ids);
    // The next Shift-click extends from the first entry.
    auto* viewport = view->browserView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, view->browserView()->cellRectInViewport(1).center());
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[1]}));
    // An empty folder: nothing selected, no anchor.
    fs::create_directories(store->filesURL() / "inbox/empty");
    reload();
    view.reset();
    open("empty");
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(view->selection().ids.empty());
    EXPECT_FALSE(view->selection().anchorID);
    EXPECT_FALSE(view->selection().activeID);
}

TEST_F(FilesPage, ExternalDropsImportFilesAndBrowserPictures) {
    make({"a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "one.txt", "1");
    test::writeFile(outside / "two.txt", "2");
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "one.txt").string())),
                   QUrl::fromLocalFile(QString::fromStdString((outside / "two.txt").string()))});
    EXPECT_TRUE(view->acceptExternalDrop(files));
    // Staged like every drop: the import starts once the drop's batch has everything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 10'000));
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/one.txt"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/two.txt"));
    // A browser's picture: a web address and image data, no file. Staging goes to a private temporary folder
    // here, so that other processes' files in /tmp do not count.
    test::TempDir temporary;
    environment.set("TMPDIR", temporary.path().string());
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    QMimeData web;
    web.setUrls({QUrl("https://example.com/pictures/sunset.jpg")});
    web.setImageData(image);
    EXPECT_TRUE(view->acceptExternalDrop(web));
    // Received on the drop's own queue, then imported.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x/sunset.png"); }, 10'000));
    waitIdle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_empty(temporary.path()); }, 10'000));  // the staging folder is gone
    // Text only, or no store: refused.
    QMimeData words;
    words.setText("just words");
    EXPECT_FALSE(view->acceptExternalDrop(words));
    shell->store = nullptr;
    EXPECT_FALSE(view->acceptExternalDrop(files));
    shell->store = store;
}

// A drag that carries picture data brings in the picture alone, also when it names local files as well; a
// folder drop answers true and empties the selection even when the shell then refuses the move.
TEST_F(FilesPage, APictureWinsOverTheFilesOfItsDragAndAFolderDropAlwaysAnswers) {
    make({"Sub", "a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "holiday.txt", "1");
    test::TempDir temporary;
    environment.set("TMPDIR", temporary.path().string());
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    QMimeData both;
    both.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "holiday.txt").string()))});
    both.setImageData(image);
    EXPECT_TRUE(view->acceptExternalDrop(both));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x/holiday.png"); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 10'000));
    waitIdle();
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/holiday.txt"));
    EXPECT_TRUE(fs::exists(outside / "holiday.txt"));
    // A file that is gone by the time the shell moves it: refused with an alert, the drop still taken.
    reload();
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids.back());
    ASSERT_FALSE(view->selection().ids.empty());
    EXPECT_TRUE(view->handleFolderDrop({in("x/missing.pdf")}, in("x/Sub")));
    EXPECT_TRUE(view->selection().ids.empty());
    waitIdle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, 10'000));
    EXPECT_EQ(shell->activePresentation()->title, "Can’t Move Files");
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/a.pdf"));
}

// A drop opens an import operation of its own: an import already running stays busy until it ends itself.
// A drop onto a folder that has left the vault's folder list is refused.
TEST_F(FilesPage, AnExternalDropIsOneImportOfItsOwnIntoAListedFolder) {
    make({"a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "one.txt", "1");
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "one.txt").string()))});
    shell->beginImportReception(3);  // another import, still receiving
    ASSERT_TRUE(shell->isImporting());
    EXPECT_TRUE(view->acceptExternalDrop(files));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x/one.txt"); }, 10'000));
    waitIdle();
    EXPECT_TRUE(shell->isImporting());  // the other import has not ended
    shell->finishImportOperation();
    EXPECT_FALSE(shell->isImporting());
    // The shown folder is no longer one of the vault's: nothing is taken.
    test::writeFile(outside / "two.txt", "2");
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "two.txt").string()))});
    shell->currentDirectory = in("gone");
    EXPECT_FALSE(view->acceptExternalDrop(files));
    EXPECT_FALSE(shell->isImporting());
    waitIdle();
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/gone/two.txt"));
    // The root is always one.
    shell->currentDirectory = "inbox";
    EXPECT_TRUE(view->acceptExternalDrop(files));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 10'000));
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/two.txt"));
}

// The page's rounded shapes have continuous corners: a selected tile, the header's trash button, an active
// filter button and its count badge, and the tag panel, rounded on its leading side only.
TEST_F(FilesPage, RoundedShapesOfThePageHaveContinuousCorners) {
    make({"a.pdf", "b.pdf"});
    shell->allTags = std::vector<VaultTag>{{"t1", "Travel", 0}};
    open();
    const auto paintOf = [](QWidget* widget) {
        test::PaintedPaths paths(widget->size());
        widget->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        return paths.painted();
    };
    auto* viewport = view->browserView()->viewport();
    const QRectF tile(view->browserView()->cellRectInViewport(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, tile.center().toPoint());
    ASSERT_EQ(view->selection().ids.size(), 1u);
    const auto tilePaint = paintOf(viewport);  // before the tag filter changes the listing
    // The header's trash button, its hover fill faded in.
    auto* trash = view->findChild<QToolButton*>("files.trashSelection");
    ASSERT_TRUE(trash);
    QEnterEvent enterTrash(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(trash, &enterTrash);
    std::vector<test::PaintedPaths::Painted> trashPaint;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        trashPaint = paintOf(trash);
        return std::any_of(trashPaint.begin(), trashPaint.end(),
                           [](const auto& p) { return p.filled && p.fill == ui::palette::chromeHoverFill(); });
    }, 5'000));

    QWidget window;
    window.resize(320, 80);
    auto* bar = new ui::files::FilesPageActionsView(*shell, true, &window);
    bar->move(20, 20);
    window.show();
    auto* tagsButton = bar->findChild<ui::files::FilterToolbarButton*>("filter.tags");
    ASSERT_TRUE(tagsButton);
    shell->toggleFilterTag("t1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return tagsButton->badge() && tagsButton->badge()->isVisible(); }, 5'000));
    ui::files::TagFilterInlinePanel panel(*shell, nullptr);
    panel.resize(600, 90);
    panel.rebuild();

    struct Case {
        const char* name;
        std::vector<test::PaintedPaths::Painted> painted;
        QColor fill;
        QPainterPath shape;
    };
    const Case cases[] = {
        {"selected tile", tilePaint, ui::palette::themeSubtleFillColor(), ui::continuousRoundedRect(tile, 16)},
        {"hovered trash button", trashPaint, ui::palette::chromeHoverFill(), ui::continuousRoundedRect(QRectF(trash->rect()), 9)},
        {"active tag button", paintOf(tagsButton), ui::palette::themeControlFillColor(),
         ui::continuousRoundedRect(QRectF(tagsButton->rect()), 9)},
        {"count badge", paintOf(tagsButton->badge()), QColor::fromRgbF(0.35, 0.35, 0.35),
         ui::continuousRoundedRect(QRectF(tagsButton->badge()->rect()), 8)},
        {"tag panel", paintOf(&panel), ui::palette::themeChromeColor(),
         ui::continuousRoundedRect(QRectF(panel.rect()), ui::CornerRadii{.topLeft = 8, .bottomLeft = 8})},
    };
    for (const Case& c : cases) {
        bool found = false;
        for (const auto& p : c.painted)
            found = found || (p.filled && p.fill == c.fill && test::PaintedPaths::sameOutline(p.path, c.shape));
        EXPECT_TRUE(found) << c.name;
    }
}

// In the list a selected row is tinted on continuous corners of 6 around its 40-point row.
TEST_F(FilesPage, ASelectedListRowIsTintedOnContinuousCorners) {
    make({"a.pdf", "b.pdf"});
    open();
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    auto* viewport = view->browserView()->viewport();
    const QRect cell = view->browserView()->cellRectInViewport(0);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cell.center());
    ASSERT_EQ(view->selection().ids.size(), 1u);
    test::PaintedPaths paths(viewport->size());
    viewport->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor tint = ui::palette::withOpacity(ui::palette::accent(), 0.12);
    int tints = 0;
    for (const auto& p : paths.painted()) {
        if (!p.filled || p.fill != tint) continue;
        ++tints;
        EXPECT_TRUE(test::PaintedPaths::sameOutline(
            p.path, ui::continuousRoundedRect(QRectF(cell.left(), cell.top(), cell.width(), 40), 6)));
    }
    EXPECT_EQ(tints, 1);
}

// The count badge of the tag button hangs 4 points past the square's top-right corner, beyond the bar's own
// edge, and follows the number of selected tags.
TEST_F(FilesPage, TheTagButtonBadgeReachesPastTheSquare) {
    make({"a.pdf"});
    open();
    QWidget window;
    window.resize(320, 80);
    auto* bar = new ui::files::FilesPageActionsView(*shell, true, &window);  // the filter buttons end the bar
    bar->move(20, 20);
    window.show();
    auto* tags = bar->findChild<ui::files::FilterToolbarButton*>("filter.tags");
    ASSERT_TRUE(tags);
    EXPECT_FALSE(tags->badge() && tags->badge()->isVisible());
    const auto badgeRect = [&] {
        QWidget* badge = tags->badge();
        return badge && badge->isVisible() ? badge->geometry() : QRect();
    };
    shell->toggleFilterTag("t1");
    QTest::qWait(20);
    const QPoint corner = tags->mapTo(&window, QPoint(tags->width(), 0));
    EXPECT_EQ(badgeRect(), QRect(corner.x() - 16 + 4, corner.y() - 4, 16, 16));
    EXPECT_GT(badgeRect().right(), bar->geometry().right());  // past the bar
    const QImage picture = window.grab().toImage();
    const QColor grey = picture.pixelColor(QPoint(corner.x() + 2, corner.y() + 4) * picture.devicePixelRatio());
    EXPECT_NEAR(grey.redF(), 0.35, 0.05) << grey.name().toStdString();
    window.grab().save(QString::fromStdString(
        (fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "files-tag-badge-en-light.png").string()));
    // 120 tags: "99+", wider than the least size, its right edge staying 4 points out.
    for (int i = 2; i <= 120; ++i) shell->toggleFilterTag("t" + std::to_string(i));
    QTest::qWait(20);
    EXPECT_GT(badgeRect().width(), 16);
    EXPECT_EQ(badgeRect().right(), corner.x() + 3);
    // None selected: no badge; the bar hidden: none either.
    searchFacet(*shell).clearItemFilters();
    QTest::qWait(20);
    EXPECT_TRUE(badgeRect().isNull());
    shell->toggleFilterTag("t1");
    QTest::qWait(20);
    EXPECT_FALSE(badgeRect().isNull());
    bar->hide();
    EXPECT_TRUE(badgeRect().isNull());
}

// The view-mode and sort controls fill their continuous background while hovered or while their menu is
// open; reached with Tab they show a ring instead, and focus that lands on them as the window becomes active
// (an empty folder has no listing to take it) shows nothing.
TEST_F(FilesPage, TheMenuControlsFillOnHoverOrAnOpenMenuAndShowTheKeyboardAsARing) {
    make({"a.pdf"});
    open();
    view->activateWindow();
    auto* modes = view->findChild<ui::files::ViewModeMenuControl*>();
    auto* sort = view->findChild<ui::files::FileSortMenuControl*>();
    ASSERT_TRUE(modes && sort);
    enum class Reach { none, hover, menu, menuClosedUnderPointer, tab, windowActivation, mouseFocus };
    struct Case {
        const char* name;
        Reach reach;
        bool fill;
        bool ring;
    };
    const Case cases[] = {
        {"idle", Reach::none, false, false},
        {"hovered", Reach::hover, true, false},
        {"menu open", Reach::menu, true, false},
        {"menu closed with the pointer over it", Reach::menuClosedUnderPointer, true, false},
        {"reached with Tab", Reach::tab, false, true},
        {"focused as the window activates", Reach::windowActivation, false, false},
        {"focused by the mouse", Reach::mouseFocus, false, false},
    };
    for (ui::files::BrowserMenuChromeButton* control : std::initializer_list<ui::files::BrowserMenuChromeButton*>{modes, sort}) {
        QMenu* menu = control == modes ? modes->modeMenu() : sort->sortMenu();
        for (const Case& c : cases) {
            view->browserView()->setFocus(Qt::OtherFocusReason);
            switch (c.reach) {
            case Reach::none: break;
            case Reach::hover: {
                QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
                QApplication::sendEvent(control, &enter);
                break;
            }
            case Reach::menu: menu->popup(control->mapToGlobal(QPoint(0, control->height()))); break;
            case Reach::menuClosedUnderPointer: {
                // The open menu has the pointer (the control hears it leave); it closes over the control.
                QCursor::setPos(control->mapToGlobal(control->rect().center()));
                Q_EMIT menu->aboutToShow();
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(control, &leave);
                Q_EMIT menu->aboutToHide();
                QCursor::setPos(control->mapToGlobal(QPoint(-1000, -1000)));
                break;
            }
            case Reach::tab: control->setFocus(Qt::TabFocusReason); break;
            case Reach::windowActivation: control->setFocus(Qt::ActiveWindowFocusReason); break;
            case Reach::mouseFocus: control->setFocus(Qt::MouseFocusReason); break;
            }
            QTest::qWaitFor([&] { return c.reach != Reach::menu || menu->isVisible(); }, 5'000);
            EXPECT_EQ(control->showsFill(), c.fill) << c.name;
            EXPECT_EQ(control->showsFocusRing(), c.ring) << c.name;
            test::PaintedPaths paths(control->size());
            control->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
            bool filled = false;
            bool ring = false;
            for (const auto& p : paths.painted()) {
                if (p.fill == ui::palette::accent() || p.stroke == ui::palette::accent()) ring = true;
                if (p.filled && p.fill == ui::palette::themeControlFillColor()) {
                    filled = true;
                    EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(QRectF(control->rect()), 9)))
                        << c.name;
                }
            }
            EXPECT_EQ(filled, c.fill) << c.name;
            EXPECT_EQ(ring, c.ring) << c.name;
            menu->hide();
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(control, &leave);
        }
    }
}

// The sort control draws its 12-point symbol centred in its 15-point frame 5 left of the middle, the chevron
// at 8 points 3 after that frame.
TEST_F(FilesPage, TheSortControlsSymbolIsTwelvePointsInAFifteenPointFrame) {
    ui::files::FileSortMenuControl sort(nullptr);
    ASSERT_EQ(sort.size(), QSize(34, 28));
    test::PaintedPaths paths(sort.size());
    sort.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    ASSERT_EQ(paths.pictures().size(), 2u);
    EXPECT_EQ(paths.pictures()[0], QRectF(12 - 6, 14 - 6, 12, 12));
    EXPECT_EQ(paths.pictures()[1], QRectF(12 + 7.5 + 3, 14 - 4, 8, 8));
}

// The view-mode control shows the mode it is in: "square.grid.2x2" for the grid, "list.bullet" for the list,
// 17 points semibold (the set's stroke made heavier), centred 5 left of the middle in a 19-wide frame, with the 7-point chevron in its 8-point frame
// 2 after that frame in the compact form and 6 after it in the regular one. Choosing from the page's own
// control shows the new mode's symbol.
TEST_F(FilesPage, TheViewModeControlShowsItsModesSymbolWithTheChevronAfterIt) {
    using ui::browser::FilesViewMode;
    const auto symbolIn = [](QWidget& control, const QRectF& at) {
        QImage image(control.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        control.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image.copy(at.toAlignedRect());
    };
    const auto reference = [](QSize size, const QRectF& at, const char* name) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::Symbols::paint(painter, at, name, 17, ui::palette::secondaryText(), 2.4);  // semibold
        painter.end();
        return image.copy(at.toAlignedRect());
    };
    const auto check = [&](ui::files::ViewModeMenuControl& control, FilesViewMode mode, double gap) {
        test::PaintedPaths paths(control.size());
        control.render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        ASSERT_EQ(paths.pictures().size(), 2u);
        const QRectF icon = paths.pictures()[0];
        const QRectF chevron = paths.pictures()[1];
        const QPointF centre(control.width() / 2.0 - 5, control.height() / 2.0);
        EXPECT_EQ(icon, QRectF(centre.x() - 8.5, centre.y() - 8.5, 17, 17));
        EXPECT_EQ(chevron, QRectF(centre.x() + 9.5 + gap + 0.5, centre.y() - 3.5, 7, 7));
        const char* shown = mode == FilesViewMode::list ? "list.bullet" : "square.grid.2x2";
        const char* other = mode == FilesViewMode::list ? "square.grid.2x2" : "list.bullet";
        const QImage painted = symbolIn(control, icon);
        EXPECT_EQ(painted, reference(control.size(), icon, shown)) << shown;
        EXPECT_NE(painted, reference(control.size(), icon, other)) << other;
    };
    struct Row {
        bool compact;
        FilesViewMode mode;
        QSize size;
        double gap;
    };
    const Row rows[] = {
        {true, FilesViewMode::grid, {34, 28}, 2},
        {true, FilesViewMode::list, {34, 28}, 2},
        {false, FilesViewMode::grid, {64, 40}, 6},
        {false, FilesViewMode::list, {64, 40}, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.compact ? "compact " : "regular ") + (row.mode == FilesViewMode::list ? "list" : "grid"));
        ui::files::ViewModeMenuControl control(row.compact, nullptr);
        control.setMode(row.mode);
        EXPECT_EQ(control.size(), row.size);
        check(control, row.mode, row.gap);
    }
    make({"a.pdf"});
    open();
    auto* mode = view->viewModeControl();
    ASSERT_TRUE(mode);
    for (const auto [index, chosen] : {std::pair{1, FilesViewMode::list}, std::pair{0, FilesViewMode::grid}}) {
        SCOPED_TRACE(index);
        mode->modeMenu()->actions()[index]->trigger();
        ASSERT_EQ(state->viewMode(), chosen);
        QCoreApplication::processEvents();
        check(*mode, chosen, 2);
    }
}

// The fill follows the appearance while the menu is open: the window shows the new look's fill at once.
// Leaving the control with the menu open keeps the fill until the menu closes.
TEST_F(FilesPage, AnOpenMenusFillFollowsTheAppearanceAtOnce) {
    make({"a.pdf"});
    open();
    view->activateWindow();
    auto* mode = view->viewModeControl();
    ASSERT_TRUE(mode);
    QCursor::setPos(mode->mapToGlobal(QPoint(-1000, -1000)));
    QMenu* menu = mode->modeMenu();
    menu->popup(mode->mapToGlobal(QPoint(0, mode->height())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5'000));
    ASSERT_TRUE(mode->showsFill());
    // Above the symbol, in the middle: only the fill lies there.
    const QPoint spot = mode->mapTo(view.get(), QPoint(mode->width() / 2, 2));
    const auto shown = [&] {
        QCoreApplication::processEvents();
        return QGuiApplication::primaryScreen()->grabWindow(view->winId()).toImage().pixelColor(spot);
    };
    const auto fresh = [&] { return view->grab().toImage().pixelColor(spot); };
    const QColor light = shown();
    EXPECT_EQ(light, fresh());
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    const QColor dark = shown();
    EXPECT_NE(dark, light);
    EXPECT_EQ(dark, fresh());
    ui::files::BrowserMenuChromeButton* chrome = mode;
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chrome, &leave);
    EXPECT_TRUE(mode->showsFill());
    EXPECT_EQ(shown(), dark);
    menu->hide();
    EXPECT_FALSE(mode->showsFill());
    EXPECT_NE(shown(), dark);
}

// Menu titles are fixed when the controls are made; the tooltip and the accessibility label and value, texts
// of the window, follow a change of the interface language.
TEST_F(FilesPage, MenuTitlesStayUntilTheControlIsMadeAgainWhileTooltipsFollowTheLanguage) {
    const auto titles = [](QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        return texts;
    };
    language("en-US");
    ui::files::ViewModeMenuControl modes(true, nullptr);
    ui::files::FileSortMenuControl sort(nullptr);
    sort.setSortField(FileBrowserSortField::size);
    const QStringList englishModes = titles(modes.modeMenu());
    const QStringList englishSort = titles(sort.sortMenu());
    const QString modesLabel = modes.accessibleName();
    const QString sortLabel = sort.accessibleName();
    const QString englishSortTip = sort.toolTip();
    EXPECT_EQ(englishModes, (QStringList{"Icon View", "List View"}));

    language("zh-Hans-CN");
    for (QWidget* control : {static_cast<QWidget*>(&modes), static_cast<QWidget*>(&sort)}) {
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(control, &change);
    }
    EXPECT_EQ(titles(modes.modeMenu()), englishModes);
    EXPECT_EQ(titles(sort.sortMenu()), englishSort);
    EXPECT_NE(modes.accessibleName(), modesLabel);
    EXPECT_EQ(modes.accessibleName().toStdString(), L10n::localizedString("显示方式", "zh-Hans"));
    EXPECT_NE(sort.accessibleName(), sortLabel);
    const std::string size = L10n::localizedString("大小", "zh-Hans");
    EXPECT_NE(sort.toolTip(), englishSortTip);
    EXPECT_EQ(sort.toolTip().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("files.sortMethod", "zh-Hans", {size}), {size}));
    EXPECT_EQ(sort.accessibleDescription().toStdString(), size);
    EXPECT_EQ(modes.toolTip().toStdString(), L10n::localizedString("查看方式", "zh-Hans"));
    EXPECT_EQ(modes.accessibleDescription().toStdString(), L10n::localizedString("Icon view", "zh-Hans"));

    // Made again, the controls take the new language.
    ui::files::ViewModeMenuControl newModes(true, nullptr);
    EXPECT_EQ(titles(newModes.modeMenu()).front().toStdString(), L10n::localizedString("Icon View", "zh-Hans"));
}

// "导入文件夹…" takes several folders in one choice and imports them all into the current folder.
TEST_F(FilesPage, TheFolderImportPanelTakesSeveralFolders) {
    make({"a.pdf"});
    open();
    ui::files::FilesPageActionsView bar(*shell, false, nullptr);
    auto* menu = bar.creationMenu();
    ASSERT_TRUE(menu);
    test::TempDir outside;
    for (const char* name : {"first", "second"}) test::writeFile(outside / name / "inside.txt", name);
    menu->findChild<QAction*>("files.importFolder")->trigger();
    QFileDialog* folders = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "files.importPanel" && widget->isVisible())
            folders = qobject_cast<QFileDialog*>(widget);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->fileMode(), QFileDialog::Directory);
    folders->setDirectory(QString::fromStdString(outside.path().string()));
    auto* list = folders->findChild<QListView*>("listView");
    ASSERT_TRUE(list);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 10'000));
    // A click on the first folder, a Ctrl+click on the second, as the user chooses both.
    for (int row = 0; row < 2; ++row) {
        const QRect place = list->visualRect(list->model()->index(row, 0, list->rootIndex()));
        ASSERT_FALSE(place.isEmpty());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, row == 0 ? Qt::NoModifier : Qt::ControlModifier,
                          place.center());
    }
    EXPECT_EQ(folders->selectedFiles().size(), 2);
    auto* buttons = folders->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Open));
    ASSERT_TRUE(buttons->button(QDialogButtonBox::Open)->isEnabled());
    buttons->button(QDialogButtonBox::Open)->click();
    EXPECT_EQ(shell->importStatusText(),
              L10n::format("app.importingItems", {"2"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 20'000));
    for (const char* name : {"first", "second"}) EXPECT_TRUE(fs::is_directory(store->filesURL() / in("x") / name));
}

TEST_F(FilesPage, TheCreationMenuMakesFoldersAndNotes) {
    make({"a.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    ui::files::FilesPageActionsView bar(*shell, false, nullptr);
    bar.show();
    EXPECT_EQ(bar.width(), 236);
    auto* add = bar.findChild<QToolButton*>("global.add");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->accessibleName(), QString::fromStdString(L10n::localizedString("导入或新建文件", L10n::currentLanguageCode())));
    auto* menu = bar.creationMenu();
    // The control's rounded fill shows while the pointer is over it or its menu is open, and only then.
    test::expectFillWhileHoveredOrMenuOpen(add, menu);
    QAction* folder = menu->findChild<QAction*>("files.newFolder");
    QAction* note = menu->findChild<QAction*>("global.new");
    ASSERT_TRUE(folder && note);
    // The prompt: a name, then Create makes the folder in the current folder and lists it.
    folder->trigger();
    auto* prompt = bar.newFolderPrompt();
    ASSERT_TRUE(prompt->isVisible());
    prompt->nameField()->setText("Plans");
    QTest::mouseClick(prompt->findChild<QPushButton*>("files.newFolderCreate"), Qt::LeftButton);
    EXPECT_FALSE(prompt->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& paths = shell->directoryPaths();
        return std::find(paths.begin(), paths.end(), in("x/Plans")) != paths.end();
    }, 10'000));
    EXPECT_TRUE(fs::is_directory(store->filesURL() / "inbox/x/Plans"));
    QTest::qWait(20);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/Plans", "x/a.pdf"}));
    // The name stays for the next time; a name the store refuses brings the shell's alert.
    folder->trigger();
    EXPECT_EQ(prompt->nameField()->text(), "Plans");
    prompt->nameField()->setText("bad/name");
    QTest::mouseClick(prompt->findChild<QPushButton*>("files.newFolderCreate"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, 10'000));
    shell->activePresentation = std::nullopt;
    // Cancel makes nothing; without a store, Create only closes the prompt.
    folder->trigger();
    prompt->nameField()->setText("Never");
    QTest::mouseClick(prompt->findChild<QPushButton*>("files.newFolderCancel"), Qt::LeftButton);
    shell->store = nullptr;
    folder->trigger();
    QTest::mouseClick(prompt->findChild<QPushButton*>("files.newFolderCreate"), Qt::LeftButton);
    EXPECT_FALSE(prompt->isVisible());
    shell->store = store;
    waitIdle();
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/Never"));
    // A new note in the current folder; refused while one is being made.
    note->trigger();
    const auto notes = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(store->filesURL() / "inbox/x"))
            if (entry.path().extension() == ".md") ++count;
        return count;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return notes() == 1 && !shell->isCreatingNote(); }, 10'000));
    shell->isCreatingNote = true;
    EXPECT_FALSE(note->isEnabled());
    shell->isCreatingNote = false;
    EXPECT_TRUE(note->isEnabled());
    // Imports first, then the creations; the relay entry opens the relay dialog, disabled while one is made.
    std::vector<QString> names;
    for (QAction* action : menu->actions()) names.push_back(action->isSeparator() ? "-" : action->objectName());
    EXPECT_EQ(names, (std::vector<QString>{"files.importFiles", "files.importFolder", "-", "files.newFolder",
                                           "global.new", "global.newRelay"}));
    QAction* relay = menu->findChild<QAction*>("global.newRelay");
    shell->isCreatingRelay = true;
    EXPECT_FALSE(relay->isEnabled());
    shell->isCreatingRelay = false;
    relay->trigger();
    EXPECT_TRUE(shell->isRelayCreationPresented());
    // "导入文件…" opens the panel for files into the current folder.
    menu->findChild<QAction*>("files.importFiles")->trigger();
    QFileDialog* panel = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "files.importPanel" && widget->isVisible()) panel = qobject_cast<QFileDialog*>(widget);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    panel->reject();
    // The phone button sits beside the creation control, named by its title; with nothing being transferred
    // it says nothing more. Only the creation control loses its tooltip while a share is being created.
    auto* phone = bar.phoneImportButton();
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->size(), QSize(40, 40));
    const QString phoneTitle = QString::fromStdString(L10n::localizedString("从手机导入", L10n::currentLanguageCode()));
    EXPECT_EQ(phone->toolTip(), phoneTitle);
    EXPECT_EQ(phone->accessibleName(), phoneTitle);
    EXPECT_EQ(phone->objectName(), "toolbar." + phoneTitle);
    EXPECT_TRUE(phone->accessibleDescription().isEmpty());
    shell->isShareCreationPresented = true;
    EXPECT_TRUE(add->toolTip().isEmpty());
    EXPECT_EQ(phone->toolTip(), phoneTitle);
    shell->isShareCreationPresented = false;
    // Only batches still on their way count towards the badge.
    std::vector<PhoneTransferSnapshot> transfers(5);
    transfers[1].status = PhoneTransferStatus::importing;
    transfers[2].status = PhoneTransferStatus::completed;
    transfers[3].status = PhoneTransferStatus::failed;
    EXPECT_EQ(ui::files::transferringPhoneBatchCount(transfers), 2);
    EXPECT_EQ(ui::files::transferringPhoneBatchCount({}), 0);
    // With the search field expanded only the filter buttons remain.
    ui::files::FilesPageActionsView narrow(*shell, true, nullptr);
    EXPECT_EQ(narrow.width(), 132);
    EXPECT_FALSE(narrow.creationControls()->isVisibleTo(&narrow));
    EXPECT_TRUE(narrow.findChild<QWidget*>("filter.tags"));
    // Told by the top bar, the bar narrows while the creation controls fade, in 0.2 s, and widens back.
    // Mid-way is read by moving the fade's own clock, so a busy machine cannot skip past it.
    bar.setProperty("searchExpanded", true);
    auto* fade = bar.findChild<QVariantAnimation*>();
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->duration(), 200);
    fade->setCurrentTime(100);
    EXPECT_GT(bar.width(), 132);
    EXPECT_LT(bar.width(), 236);
    EXPECT_TRUE(bar.creationControls()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 5000));
    EXPECT_EQ(bar.width(), 132);
    EXPECT_FALSE(bar.creationControls()->isVisible());
    bar.setProperty("searchExpanded", false);
    EXPECT_TRUE(bar.creationControls()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 5000));
    EXPECT_EQ(bar.width(), 236);
    EXPECT_TRUE(bar.creationControls()->isVisible());
}

// A tag chip's usage count keeps one width per digit, whatever the desktop's font: chips whose counts have
// as many digits are as wide.
// The creation menu's images are in the ink of the look in force when the menu opens.
TEST_F(FilesPage, TheCreationMenusImagesFollowTheAppearance) {
    ui::files::FilesPageActionsView bar(*shell, false, nullptr);
    auto* menu = bar.creationMenu();
    ASSERT_TRUE(menu);
    const auto ink = [](const QIcon& icon) {
        const QImage image = icon.pixmap(QSize(18, 18)).toImage().convertToFormat(QImage::Format_ARGB32);
        QColor most(0, 0, 0, 0);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > most.alpha()) most = image.pixelColor(x, y);
        return most;
    };
    for (const auto look : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(look);
        emit menu->aboutToShow();
        const QColor expected = ui::palette::primaryText(look);
        for (const char* name : {"files.importFiles", "files.importFolder", "files.newFolder", "global.new"}) {
            QAction* action = menu->findChild<QAction*>(name);
            ASSERT_TRUE(action) << name;
            const QColor shown = ink(action->icon());
            ASSERT_GT(shown.alpha(), 0) << name;
            EXPECT_NEAR(shown.red(), expected.red(), 40) << name << ' ' << int(look);
            EXPECT_NEAR(shown.blue(), expected.blue(), 40) << name << ' ' << int(look);
        }
        menu->hide();
    }
}

// The action bar's new-folder prompt: its title, the line that says where the folder goes, the name's
// placeholder and its two buttons.
TEST_F(FilesPage, TheActionBarsNewFolderPromptSaysWhereTheFolderGoes) {
    ui::files::FilesPageActionsView bar(*shell, false, nullptr);
    auto* prompt = bar.newFolderPrompt();
    ASSERT_TRUE(prompt);
    std::vector<std::string> labels;
    for (auto* label : prompt->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{L10n::localizedString("新建文件夹", "en"),
                                                L10n::localizedString("文件夹将创建在当前目录。", "en")}));
    EXPECT_EQ(prompt->windowTitle().toStdString(), L10n::localizedString("新建文件夹", "en"));
    EXPECT_EQ(prompt->nameField()->placeholderText().toStdString(), L10n::localizedString("文件夹名称", "en"));
    EXPECT_EQ(prompt->nameField()->text().toStdString(), L10n::localizedString("新建文件夹", "en"));
    EXPECT_EQ(prompt->findChild<QPushButton*>("files.newFolderCancel")->text().toStdString(),
              L10n::localizedString("取消", "en"));
    EXPECT_EQ(prompt->findChild<QPushButton*>("files.newFolderCreate")->text().toStdString(),
              L10n::localizedString("files.createFolderButton", "en"));
}

TEST_F(FilesPage, TagUsageCountsKeepOneWidthPerDigit) {
    make({"a.pdf"});
    // A desktop font whose digits differ in width.
    const QFont serif = test::unevenDigitFont(11);
    ASSERT_TRUE(test::digitsDifferInWidth(serif));
    const test::ScopedApplicationFont desktop(serif);
    std::vector<VaultItem> items;
    std::map<std::string, std::set<std::string>> tagged;
    for (int i = 0; i < 99; ++i) {
        VaultItem item;
        item.id = "i" + std::to_string(i);
        item.name = item.id + ".pdf";
        items.push_back(item);
        tagged[item.id] = {i < 11 ? "t1" : "t2"};
    }
    shell->items = items;
    shell->allTags = std::vector<VaultTag>{{"t1", "Same", 0}, {"t2", "Same", 0}};
    shell->itemTagIDs = tagged;
    shell->refreshFilterTags();
    ui::files::TagFilterInlinePanel panel(*shell, nullptr);
    panel.rebuild();
    auto* eleven = panel.findChild<QAbstractButton*>("tags.filter.chip.t1");
    auto* eightyEight = panel.findChild<QAbstractButton*>("tags.filter.chip.t2");
    ASSERT_TRUE(eleven && eightyEight);
    ASSERT_NE(eleven->accessibleName(), eightyEight->accessibleName());  // 11 and 88
    EXPECT_EQ(eleven->sizeHint().width(), eightyEight->sizeHint().width());
    // The tag button's count badge: 11 and 88 selected tags.
    ui::files::FilesPageActionsView bar(*shell, true, nullptr);
    bar.show();
    auto* tags = bar.findChild<ui::files::FilterToolbarButton*>("filter.tags");
    ASSERT_TRUE(tags);
    const auto badgeWidthFor = [&](int count) {
        searchFacet(*shell).clearItemFilters();
        for (int i = 1; i <= count; ++i) shell->toggleFilterTag("b" + std::to_string(i));
        QTest::qWait(20);
        return tags->badge() && tags->badge()->isVisible() ? tags->badge()->width() : 0;
    };
    const int elevenWide = badgeWidthFor(11);
    EXPECT_GT(elevenWide, 16);  // wider than the least size, so the digits set it
    EXPECT_EQ(elevenWide, badgeWidthFor(88));
    searchFacet(*shell).clearItemFilters();
}

// The tag button's flip moves the panel in and out over 0.22 s whether or not motion is reduced.
// The panel's title and its "no tags" line take the colours of the look in force, also after a switch.
TEST_F(FilesPage, TheTagPanelsTextsFollowTheAppearance) {
    shell->allTags = std::vector<VaultTag>{};
    shell->refreshFilterTags();
    ui::files::TagFilterInlinePanel panel(*shell, nullptr);
    panel.resize(400, 80);
    panel.rebuild();
    panel.show();
    auto* title = panel.findChild<QLabel*>("filter.tags.title");
    auto* empty = panel.findChild<QLabel*>("filter.tags.empty");
    ASSERT_TRUE(title && empty);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(look);
        panel.grab();  // paints it as the screen would
        EXPECT_EQ(title->palette().color(QPalette::WindowText), ui::palette::primaryText(look)) << int(look);
        EXPECT_EQ(empty->palette().color(QPalette::WindowText), ui::palette::secondaryText(look)) << int(look);
    }
}

// The favourites button shows the filled heart and says "on" while the filter is on; the panel offers no
// clear button while no tag is offered, even with ids still selected; a chip under a drag takes no click.
TEST_F(FilesPage, FilterButtonsSayTheirStateAndTheChipsWaitForADrag) {
    make({"a.pdf"});
    open();
    ui::files::ItemFilterControls controls(*shell, nullptr);
    auto* favorites = controls.findChild<ui::files::FilterToolbarButton*>("filter.favorites");
    ASSERT_TRUE(favorites);
    struct Look {
        bool on;
        const char* glyph;
        const char* value;
    };
    for (const Look& look : {Look{true, "heart.fill", "已启用"}, Look{false, "heart", "未启用"}}) {
        favorites->click();
        EXPECT_EQ(searchFacet(*shell).state().favoritesOnly, look.on);
        EXPECT_EQ(favorites->glyph().toStdString(), look.glyph);
        EXPECT_EQ(favorites->isActive(), look.on);
        EXPECT_EQ(favorites->accessibleDescription().toStdString(), L10n::localizedString(look.value, "en"));
    }
    // No tags offered, one id still selected: the "no tags" line alone.
    shell->allTags = std::vector<VaultTag>{};
    shell->refreshFilterTags();
    searchFacet(*shell).setSelectedFilterTagIDs({"gone"});
    ui::files::TagFilterInlinePanel panel(*shell, nullptr);
    panel.rebuild();
    EXPECT_FALSE(panel.findChild<QWidget*>("filter.tags.clear"));
    EXPECT_FALSE(panel.findChild<QWidget*>("filter.tags.empty")->isHidden());
    searchFacet(*shell).setSelectedFilterTagIDs({});
    // A chip clicked while a drag aims at a tag toggles nothing; after the drag it toggles its tag.
    shell->allTags = std::vector<VaultTag>{{"t1", "Travel", 1}, {"t2", "Work", 1}};
    std::map<std::string, std::set<std::string>> tagged;
    for (const auto& item : shell->items()) tagged[item.id] = {"t1", "t2"};
    shell->itemTagIDs = tagged;
    shell->refreshFilterTags();
    panel.rebuild();
    auto* chip = panel.findChild<QAbstractButton*>("tags.filter.chip.t2");
    ASSERT_TRUE(chip);
    panel.setDropTargetTagID(std::string("t1"));
    chip->click();
    EXPECT_TRUE(searchFacet(*shell).state().selectedFilterTagIDs.empty());
    panel.setDropTargetTagID(std::nullopt);
    chip = panel.findChild<QAbstractButton*>("tags.filter.chip.t2");
    chip->click();
    EXPECT_EQ(searchFacet(*shell).state().selectedFilterTagIDs, std::set<std::string>{"t2"});
    searchFacet(*shell).setSelectedFilterTagIDs({});
    // "管理标签" opens the tag manager, dropping a pending picker request, only with the vault open.
    auto* manage = panel.findChild<QAbstractButton*>("tags.filter.open-manager");
    ASSERT_TRUE(manage);
    for (const bool withStore : {false, true}) {
        SCOPED_TRACE(withStore);
        shell->isTagManagerPresented = false;
        shell->tagPickerRequest = TagPickerRequest::make("item");
        if (!withStore) shell->store = nullptr;
        manage->click();
        shell->store = store;
        EXPECT_EQ(shell->isTagManagerPresented(), withStore);
        EXPECT_EQ(shell->tagPickerRequest().has_value(), !withStore);
    }
    shell->isTagManagerPresented = false;
}

TEST_F(FilesPage, TheTagPanelMovesInEveryMotionSetting) {
    make({"a.pdf"});
    shell->allTags = std::vector<VaultTag>{{"t1", "Travel", 0}};
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{store->fetchAllItems().front().id, {"t1"}}};
    shell->refreshFilterTags();
    open();
    ui::files::FilesPageActionsView bar(*shell, false, nullptr);
    bar.show();
    auto* tags = bar.findChild<ui::files::FilterToolbarButton*>("filter.tags");
    ASSERT_TRUE(tags);
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "full motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_LT(view->tagPanelPresence(), 1.0);  // on its way in
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 1.0; }, 5'000));
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_GT(view->tagPanelPresence(), 0.0);  // on its way out
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 0.0; }, 5'000));
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// The page's eased motions (the tag panel over 0.22 s, the trash button's hover fill over 0.12 s) follow the
// ease-in-out curve, told from other symmetric curves a quarter of the way.
TEST_F(FilesPage, ItsEasedMotionsFollowTheEaseInOutCurve) {
    make({"a.pdf"});
    open();
    QVariantAnimation* tagPanel = nullptr;
    for (auto* animation : view->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
        if (animation->duration() == 220) tagPanel = animation;
    auto* trash = view->findChild<QWidget*>("files.trashSelection");
    ASSERT_TRUE(trash);
    for (auto* animation : {tagPanel, trash->findChild<QVariantAnimation*>()}) {
        ASSERT_TRUE(animation);
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(animation->easingCurve().valueForProgress(t), ui::easeInOutCurve().valueForProgress(t), 1e-4)
                << animation->duration() << " at " << t;
    }
}

// The gaps between the filter buttons only move the window: assistive tools meet the buttons alone.
TEST_F(FilesPage, TheFilterBarsGapsStayOutOfTheAccessibleTree) {
    for (const bool forLinks : {false, true}) {
        SCOPED_TRACE(forLinks);
        auto bar = std::make_unique<ui::files::ItemFilterControls>(*shell, nullptr, forLinks);
        bar->show();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bar.get());
        ASSERT_TRUE(accessible);
        std::set<QObject*> listed;
        for (int child = 0; child < accessible->childCount(); ++child) listed.insert(accessible->child(child)->object());
        int gaps = 0;
        for (QWidget* widget : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            const bool gap = dynamic_cast<ui::WindowDragRegion*>(widget) != nullptr;
            gaps += gap ? 1 : 0;
            EXPECT_EQ(listed.count(widget), gap ? 0u : 1u) << widget->objectName().toStdString();
        }
        EXPECT_GE(gaps, 2);
    }
}

// A tag chip is a continuous capsule, filled and stroked after its state; the ring around the chip a drag aims
// at is a continuous capsule too, 4 points outside the chip. Only chips report frames and take the ring.
TEST_F(FilesPage, TheTagChipsAndTheirDropRingAreContinuousCapsules) {
    make({"a.pdf"});
    shell->allTags = std::vector<VaultTag>{{"t1", "Travel", 0}, {"t2", "税务", 0}};
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{store->fetchAllItems().at(0).id, {"t1", "t2"}}};
    shell->refreshFilterTags();
    ui::files::TagFilterInlinePanel panel(*shell, nullptr);
    panel.resize(400, 120);
    panel.show();
    const QColor accent = ui::palette::accent();
    struct Row {
        const char* state;
        bool selected;
        bool targeted;
        QColor fill;
        QColor stroke;
    };
    const Row rows[] = {
        {"plain", false, false, ui::palette::withOpacity(ui::palette::primaryText(), 0.045),
         ui::palette::withOpacity(ui::palette::themeControlBorderColor(), 0.55)},
        {"selected", true, false, ui::palette::themeControlFillColor(),
         ui::palette::withOpacity(ui::palette::primaryText(), 0.2)},
        {"drop target", false, true, ui::palette::withOpacity(accent, 0.16), accent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const bool isSelected = searchFacet(*shell).state().selectedFilterTagIDs.count("t1") > 0;
        if (isSelected != row.selected) shell->toggleFilterTag("t1");
        panel.rebuild();
        // The chips it replaced go now, and the new ones take their places.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        panel.setDropTargetTagID(row.targeted ? std::optional<std::string>("t1") : std::nullopt);
        auto* chip = panel.findChild<QWidget*>("tags.filter.chip.t1");
        ASSERT_TRUE(chip);
        test::PaintedPaths chipPaths(chip->size());
        chip->render(&chipPaths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const QRectF capsule = QRectF(chip->rect()).adjusted(1, 1, -1, -1);
        const QPainterPath shape = ui::continuousRoundedRect(capsule, capsule.height() / 2);
        const auto& painted = chipPaths.painted();
        EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [&](const auto& p) {
            return p.filled && p.stroked && p.fill == row.fill && p.stroke == row.stroke &&
                   test::PaintedPaths::sameOutline(p.path, shape);
        }));

        // The frames a drop aims at are the chips' own, never the clear button's beside them.
        QRectF frame;
        std::vector<std::string> framed;
        for (const auto& [id, at] : panel.chipFrames()) {
            framed.push_back(id);
            if (id == "t1") frame = QRectF(at);
        }
        EXPECT_EQ(framed, (std::vector<std::string>{"t1", "t2"}));
        EXPECT_EQ(panel.findChild<QWidget*>("filter.tags.clear") != nullptr, row.selected);
        ASSERT_FALSE(frame.isEmpty());
        const QRectF ring = frame.adjusted(-4, -4, 4, 4);
        test::PaintedPaths panelPaths(panel.size());
        panel.render(&panelPaths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const auto& around = panelPaths.painted();
        const auto rings = std::count_if(around.begin(), around.end(), [&](const auto& p) {
            return p.stroked && !p.filled && p.stroke == ui::palette::withOpacity(accent, 0.48);
        });
        EXPECT_EQ(rings, row.targeted ? 1 : 0);
        if (row.targeted) {
            EXPECT_TRUE(std::any_of(around.begin(), around.end(), [&](const auto& p) {
                return p.stroked && !p.filled &&
                       test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(ring, ring.height() / 2));
            }));
        }
    }
}

TEST_F(FilesPage, FilterButtonsAndTheTagPanel) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    std::map<std::string, std::string> ids;
    for (const auto& item : store->fetchAllItems()) ids[item.name] = item.id;
    shell->allTags = std::vector<VaultTag>{{"t1", "Travel", 0}, {"t2", "税务", 0}, {"t3", "a-rather-long-tag-name", 0}};
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{
        {ids["a.pdf"], {"t1", "t2"}}, {ids["b.pdf"], {"t1"}}, {ids["c.pdf"], {"t3"}}};
    shell->refreshFilterTags();
    for (const auto& [lang, look] : std::vector<std::pair<std::string, ui::ThemeAppearance>>{
             {"en-US", ui::ThemeAppearance::light}, {"zh-Hans-CN", ui::ThemeAppearance::dark}}) {
        language(lang);
        ui::setCurrentAppearance(look);
        open();
        auto bar = std::make_unique<ui::files::FilesPageActionsView>(*shell, false, nullptr);
        bar->resize(236, 44);
        bar->show();
        auto* tags = bar->findChild<ui::files::FilterToolbarButton*>("filter.tags");
        auto* favorites = bar->findChild<ui::files::FilterToolbarButton*>("filter.favorites");
        ASSERT_TRUE(tags && favorites);
        auto* panel = view->findChild<QWidget*>("filter.tags.panel");
        ASSERT_TRUE(panel);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_FALSE(tags->isActive());
        // The way to the tag manager is a link in the header.
        auto* manage = panel->findChild<ui::KitButton*>("tags.filter.open-manager");
        ASSERT_TRUE(manage);
        EXPECT_EQ(manage->style(), ui::ButtonStyle::hoverLink);
        EXPECT_EQ(manage->labelFont(), ui::uiFont(12));
        EXPECT_EQ(manage->text(), QString::fromStdString(L10n::localizedString("管理标签", L10n::currentLanguageCode())));
        // The tag button opens the panel with one chip per offered tag, most used first; it grows in over
        // 0.22 s.
        // Heights seen every 10 ms while the panel moves.
        const auto heightsUntilSettled = [&] {
            std::vector<int> heights;
            for (int i = 0; i < 60; ++i) {
                QTest::qWait(10);
                heights.push_back(panel->isVisible() ? panel->height() : 0);
            }
            return heights;
        };
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_TRUE(panel->isVisible());
        const auto opening = heightsUntilSettled();
        const int full = panel->height();
        ASSERT_GT(full, 0);
        EXPECT_TRUE(std::any_of(opening.begin(), opening.end(), [&](int h) { return h > 0 && h < full; }));
        EXPECT_TRUE(tags->isActive());
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 1.0; }, 5'000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel->height() >= panel->sizeHint().height(); }, 10'000));
        auto* travel = panel->findChild<QAbstractButton*>("tags.filter.chip.t1");
        ASSERT_TRUE(travel);
        EXPECT_TRUE(panel->findChild<QWidget*>("tags.filter.chip.t2"));
        EXPECT_FALSE(panel->findChild<QWidget*>("filter.tags.clear"));
        // The chip a drag aims at gets a ring in the gap around it; the others none.
        {
            auto* tagPanel = static_cast<ui::files::TagFilterInlinePanel*>(panel);
            QRect chip;
            for (const auto& [id, frame] : tagPanel->chipFrames())
                if (id == "t1") chip = frame;
            ASSERT_FALSE(chip.isEmpty());
            const QPoint outside(chip.left() - 4, chip.center().y());
            const auto sample = [&] {
                const QImage image = panel->grab().toImage();
                return image.pixelColor(outside * image.devicePixelRatio());
            };
            const QColor plain = sample();
            tagPanel->setDropTargetTagID(std::string("t1"));
            const QColor ringed = sample();
            EXPECT_LT(std::abs(ringed.hue() - ui::palette::accent().hue()), 40) << ringed.name().toStdString();
            EXPECT_NE(ringed, plain);
            picture(std::string("files-tag-panel-drop-") + (lang == "en-US" ? "en-light" : "zh-dark"));
            tagPanel->setDropTargetTagID(std::nullopt);
            EXPECT_EQ(sample(), plain);
        }
        // A chip filters the listing to its files and shows the badge; Clear lifts it.
        QTest::mouseClick(travel, Qt::LeftButton);
        EXPECT_EQ(searchFacet(*shell).state().selectedFilterTagIDs, std::set<std::string>{"t1"});
        QTest::qWait(20);
        const auto shown = listed();  // the filter's order is not the point here
        EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), (std::set<std::string>{"x/a.pdf", "x/b.pdf"}));
        ASSERT_TRUE(panel->findChild<QWidget*>("filter.tags.clear"));
        // Heard: a chip as its name and use count, the tag button as the panel's state and the selected count.
        {
            const bool en = lang == "en-US";
            auto* chip = panel->findChild<QAbstractButton*>("tags.filter.chip.t1");
            ASSERT_TRUE(chip);
            std::string uses;
            for (const auto& tag : searchFacet(*shell).state().filterTags)
                if (tag.id == "t1") uses = std::to_string(tag.usageCount);
            ASSERT_FALSE(uses.empty());
            EXPECT_EQ(chip->accessibleName().toStdString(),
                      en ? "Travel, used " + uses + " times" : "Travel，使用 " + uses + " 次");
            EXPECT_EQ(tags->accessibleDescription().toStdString(),
                      en ? "Tag panel open, 1 selected" : "标签面板已展开，已选 1 个");
        }
        view->grab();
        picture(std::string("files-tag-panel-") + (lang == "en-US" ? "en-light" : "zh-dark"));
        {
            const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
            ASSERT_TRUE(bar->grab().save(QString::fromStdString(
                (folder / (std::string("files-actions-") + (lang == "en-US" ? "en-light" : "zh-dark") + ".png")).string())));
        }
        // Closing the panel keeps the button filled while a tag is selected; it shrinks away first.
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_TRUE(tags->isActive());
        EXPECT_EQ(tags->accessibleDescription().toStdString(),
                  lang == "en-US" ? "Tag panel closed, 1 selected" : "标签面板已收起，已选 1 个");
        const auto closing = heightsUntilSettled();
        EXPECT_TRUE(std::any_of(closing.begin(), closing.end(), [&](int h) { return h > 0 && h < full; }));
        EXPECT_FALSE(panel->isVisible());
        QTest::mouseClick(tags, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 1.0; }, 5'000));
        shell->toggleFilterTag("t2");  // two selected: Clear empties them in one change
        int changes = 0;
        QObject listener;  // disconnects the handler before the locals it uses go
        const auto counting = QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
            if (name == "selectedFilterTagIDs") ++changes;
        });
        QTest::mouseClick(panel->findChild<QWidget*>("filter.tags.clear"), Qt::LeftButton);
        QObject::disconnect(counting);
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(searchFacet(*shell).state().selectedFilterTagIDs.empty());
        QTest::qWait(20);
        EXPECT_EQ(listed().size(), 3u);
        // Favourites only: the filled heart, and the listing follows (nothing is a favourite here).
        QTest::mouseClick(favorites, Qt::LeftButton);
        EXPECT_TRUE(favorites->isActive());
        EXPECT_TRUE(listed().empty());
        QTest::mouseClick(favorites, Qt::LeftButton);
        EXPECT_FALSE(favorites->isActive());
        EXPECT_EQ(listed().size(), 3u);
        QTest::mouseClick(tags, Qt::LeftButton);  // closed for the next round
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 5'000));
    }
    // No offered tags: only the header and the empty line.
    shell->allTags = std::vector<VaultTag>{};
    shell->refreshFilterTags();
    searchFacet(*shell).setTagFilterPanelExpanded(true);
    language("en-US");
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    open();
    auto* panel = view->findChild<QWidget*>("filter.tags.panel");
    EXPECT_TRUE(panel->findChild<QWidget*>("filter.tags.empty")->isVisible());
    EXPECT_GE(panel->height(), 50);  // the header and the line, not squeezed away
    picture("files-tag-panel-empty-en-light");
    searchFacet(*shell).setTagFilterPanelExpanded(false);
}

TEST_F(FilesPage, TheListHeaderSortsByItsColumns) {
    make({"Sub", "b.pdf", "a-longer-name.txt", "c.md"});
    for (const auto& [lang, look] : std::vector<std::pair<std::string, ui::ThemeAppearance>>{
             {"en-US", ui::ThemeAppearance::light}, {"zh-Hans-CN", ui::ThemeAppearance::dark}}) {
        language(lang);
        ui::setCurrentAppearance(look);
        platform::SettingsStore::standard()->set("filesViewMode", "grid");
        state.reset();
        open();
        auto* header = view->findChild<ui::browser::FileBrowserListHeader*>("files.listHeader");
        ASSERT_TRUE(header);
        EXPECT_FALSE(header->isVisible());  // the grid has none
        state->setViewMode(ui::browser::FilesViewMode::list);
        EXPECT_TRUE(header->isVisible());
        ASSERT_TRUE(header->cell(3));
        EXPECT_EQ(header->cell(0)->accessibleName(), QString::fromStdString(L10n::localizedString("名称", L10n::currentLanguageCode())));
        // Size: the largest file first; the name title sorts by name.
        QTest::mouseClick(header->findChild<QWidget*>("files.listHeader.3"), Qt::LeftButton);
        EXPECT_EQ(state->sortField(), FileBrowserSortField::size);
        EXPECT_EQ(listed(), (std::vector<std::string>{"x/Sub", "x/a-longer-name.txt", "x/b.pdf", "x/c.md"}));
        picture(std::string("files-list-header-") + (lang == "en-US" ? "en-light" : "zh-dark"));
        // The size title again, while the sort is size descending: the same field, the direction turned.
        ASSERT_EQ(state->sortDirection(), BrowserSortDirection::descending);
        QTest::mouseClick(header->findChild<QWidget*>("files.listHeader.3"), Qt::LeftButton);
        EXPECT_EQ(state->sortField(), FileBrowserSortField::size);
        EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
        QTest::mouseClick(header->findChild<QWidget*>("files.listHeader.0"), Qt::LeftButton);
        EXPECT_EQ(state->sortField(), FileBrowserSortField::name);
        EXPECT_EQ(listed().back(), "x/c.md");
    }
    // While a filter spans all folders the third column is the location, and it does not sort.
    auto& facet = searchFacet(*shell);
    for (const auto& item : store->fetchAllItems())
        if (item.name == "b.pdf") shell->toggleFavorite(item.id);
    waitIdle();
    QTest::qWaitFor([&] {
        for (const auto& item : shell->items())
            if (item.isFavorite) return true;
        return false;
    }, 10'000);
    facet.setFavoritesOnly(true);
    language("en-US");
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    open();
    auto* header = view->findChild<ui::browser::FileBrowserListHeader*>("files.listHeader");
    ASSERT_TRUE(header->isVisible());
    EXPECT_FALSE(qobject_cast<QAbstractButton*>(header->cell(2)));
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(header->cell(3)));
    picture("files-list-header-location-en-light");
    facet.setFavoritesOnly(false);
}

// The manual order only applies inside one folder. Chosen while the favourites filter is on, the page lists no
// folders and every favourite of the vault, from any folder, newest modified first (not by id, name or rank).
TEST_F(FilesPage, TheManualChoiceUnderAFilterListsTheFavouritesNewestFirst) {
    make({"Sub", "a.txt", "b.txt", "plain.txt"});
    make({"c.txt", "d.txt"}, "y");
    auto items = shell->items();
    // Newest first must be the reverse of id order, so the id tie-break cannot pass for it.
    std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.id < b.id; });
    std::vector<std::string> newestFirst;
    for (std::size_t index = 0; index < items.size(); ++index) {
        items[index].fileModifiedAt = 1'000 + std::int64_t(index) * 1'000;
        items[index].isFavorite = items[index].name != "plain.txt";
        if (items[index].isFavorite) newestFirst.insert(newestFirst.begin(), items[index].managedPath.substr(6));
    }
    ASSERT_EQ(newestFirst.size(), 4u);
    shell->items = items;
    open();
    searchFacet(*shell).setFavoritesOnly(true);
    state->setSortField(FileBrowserSortField::manual);
    QTest::qWait(20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
    EXPECT_EQ(listed(), newestFirst);
    searchFacet(*shell).setFavoritesOnly(false);
}

// In the list the column titles lie inside the scrolled content, above the first row, and scroll away with the
// rows; the content shows no scroll indicator. A click on a title sorts and leaves the selection alone.
TEST_F(FilesPage, TheListHeaderScrollsWithTheRows) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("file-" + std::to_string(i) + ".txt");
    make(names);
    platform::SettingsStore::standard()->set("filesViewMode", std::string("list"));
    open();
    auto* browser = view->browserView();
    auto* header = view->findChild<ui::browser::FileBrowserListHeader*>("files.listHeader");
    ASSERT_TRUE(header);
    ASSERT_TRUE(header->isVisible());
    EXPECT_EQ(header->parentWidget(), browser->viewport());
    EXPECT_FALSE(browser->verticalScrollBar()->isVisible());
    EXPECT_EQ(header->geometry(), QRect(28, 14, browser->viewport()->width() - 56, 28));
    EXPECT_EQ(browser->cellRectInViewport(0).top(), 14 + 28);
    EXPECT_EQ(browser->cellRectInViewport(0).height(), 41);
    // The wheel still scrolls; the header goes with the rows.
    QWheelEvent wheel(QPointF(200, 200), browser->viewport()->mapToGlobal(QPointF(200, 200)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(browser->viewport(), &wheel);
    const int scrolled = browser->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    EXPECT_EQ(header->y(), 14 - scrolled);
    EXPECT_EQ(browser->cellRectInViewport(0).top(), 14 + 28 - scrolled);
    browser->verticalScrollBar()->setValue(0);
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[3]);
    auto* nameTitle = header->cell(0);
    // Each sortable title carries the app's tooltip naming its column.
    EXPECT_EQ(ui::attachedTooltip(nameTitle), "Sort by Name");
    EXPECT_EQ(ui::attachedTooltip(header->cell(3)), "Sort by Size");
    QTest::mouseClick(nameTitle, Qt::LeftButton, Qt::NoModifier, nameTitle->rect().center());
    EXPECT_EQ(state->sortField(), FileBrowserSortField::name);
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[3]});
    // A click on the header beside its titles (its leading padding) is no click on empty space either.
    const QPoint beside(10, header->height() / 2);
    ASSERT_EQ(header->childAt(beside), nullptr);
    QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, beside);
    // A drag from there is still a marquee, which selects the rows it touches.
    browser->viewport()->repaint();  // the rows in their new order report their frames
    const auto sorted = view->visibleSelectionIDs();
    QTest::mousePress(header, Qt::LeftButton, Qt::NoModifier, beside);
    const QPoint start = header->mapTo(browser->viewport(), beside);
    const QPoint end(start.x() + 200, browser->cellRectInViewport(1).center().y());
    QMouseEvent move(QEvent::MouseMove, end, browser->viewport()->mapToGlobal(end), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(browser->viewport(), &move);
    ASSERT_TRUE(browser->marqueeRect());
    QTest::mouseRelease(browser->viewport(), Qt::LeftButton, Qt::NoModifier, end);
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{sorted[0], sorted[1]}));
    picture("files-list-header-scrolls-en-light");
}

// The listed folders' sizes are read again when a folder or an item's path or size changes, not when the same
// listing is merely put in another order.
TEST_F(FilesPage, FolderSizesReloadOnChangesOfTheVaultNotOfTheOrder) {
    make({"Archive/old.txt", "Projects/inner.txt", "report.pdf"});  // two folders, so an order shows
    open();
    state->setSortField(FileBrowserSortField::name);
    waitIdle();
    const auto projectsSized = [&] { return shell->directorySizeCache().count("inbox/x/Projects") > 0; };
    ASSERT_TRUE(QTest::qWaitFor(projectsSized, 60'000));
    struct Case {
        const char* name;
        std::function<void()> change;
        bool reloads;
    };
    const Case cases[] = {
        {"sort direction reversed",
         [&] { state->setSortDirection(state->sortDirection() == BrowserSortDirection::ascending ? BrowserSortDirection::descending
                                                                                                 : BrowserSortDirection::ascending); }, false},
        {"sort field changed", [&] { state->setSortField(FileBrowserSortField::size); }, false},
        {"an item grew", [&] {
             auto items = shell->items();
             for (auto& item : items) item.sizeBytes += 1;
             shell->items = items;
         }, true},
        {"a folder added", [&] {
             auto paths = shell->directoryPaths();
             paths.push_back("inbox/x/Zeta");
             shell->directoryPaths = paths;
         }, true},
    };
    for (const Case& c : cases) {
        shell->directorySizeCache = std::map<std::string, DirectorySizeCacheRecord>{};
        c.change();
        QCoreApplication::processEvents();
        waitIdle();
        EXPECT_EQ(projectsSized(), c.reloads) << c.name;
    }
}

TEST_F(FilesPage, ScreenReadersHearTheVisibleNames) {
    make({"Projects", "report.pdf", "notes.md"});
    open();
    view->selectEntry("folder:inbox/x/Projects");
    auto* browser = view->browserView();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(browser);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    // The folder is heard with its size once the store has given it.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& sizes = shell->directorySizeCache();
        auto it = sizes.find("inbox/x/Projects");
        return it != sizes.end() && it->second.byteCount && !it->second.isPending;
    }, 60'000));
    const auto heard = [&] {
        std::map<QString, bool> names;  // name → selected
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* cell = list->child(i);
            EXPECT_EQ(cell->role(), QAccessible::Button);
            names[cell->text(QAccessible::Name)] = cell->state().selected;
        }
        return names;
    };
    ASSERT_EQ(list->childCount(), 3);
    // Tiles: a file by its name alone, a folder with its size (as its tile shows it).
    const QString folderSize = ui::files::detail::folderSizeText(*shell, "inbox/x/Projects");
    ASSERT_FALSE(folderSize.isEmpty());
    EXPECT_EQ(heard(), (std::map<QString, bool>{{"Projects, Size " + folderSize, true}, {"report.pdf", false}, {"notes.md", false}}));
    // Tiles and rows of files carry "file.item." and the item's id as their identifier; folders none.
    const auto identifiers = [&] {
        std::set<QString> found;
        for (int i = 0; i < list->childCount(); ++i) found.insert(list->child(i)->text(QAccessible::UserText));
        return found;
    };
    std::set<QString> fileIdentifiers{QString()};
    for (const auto& item : shell->items()) fileIdentifiers.insert(QString::fromStdString("file.item." + item.id));
    EXPECT_EQ(identifiers(), fileIdentifiers);
    // Rows: the name and every column text, joined by the list separator; a day without its time.
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    const VaultItem report = [&] {
        for (const auto& item : shell->items())
            if (item.name == "report.pdf") return item;
        return VaultItem();
    }();
    const QString day = QString::fromStdString(report.modifiedDateShortText());
    ASSERT_FALSE(day.isEmpty());
    EXPECT_FALSE(day.contains(':')) << day.toStdString();
    const QString size = QString::fromStdString(L10n::byteCountString(report.sizeBytes));
    const auto rows = heard();
    EXPECT_EQ(rows.count("Projects, Folders, , " + folderSize), 1u) << rows.begin()->first.toStdString();
    EXPECT_EQ(rows.count("report.pdf, PDF, " + day + ", " + size), 1u);
    EXPECT_TRUE(rows.at("Projects, Folders, , " + folderSize));
    EXPECT_EQ(identifiers(), fileIdentifiers);
}

// A screen reader presses a tile or a row (its default action) to select that entry, in both view modes; a
// press replaces an earlier selection as a plain click does.
TEST_F(FilesPage, PressingACellsAccessibleActionSelectsItsEntry) {
    make({"Projects", "report.pdf", "notes.md"});
    open();
    auto* browser = view->browserView();
    for (const auto mode : {ui::browser::FilesViewMode::grid, ui::browser::FilesViewMode::list}) {
        state->setViewMode(mode);
        QTest::qWait(20);
        view->selectEntry("folder:inbox/x/Projects");
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(browser);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->childCount(), 3);
        QAccessibleInterface* report = nullptr;
        for (int i = 0; i < list->childCount(); ++i)
            if (list->child(i)->text(QAccessible::Name).startsWith("report.pdf")) report = list->child(i);
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->state().selected);
        QAccessibleActionInterface* actions = report->actionInterface();
        ASSERT_TRUE(actions);
        EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        actions->doAction(QAccessibleActionInterface::pressAction());
        std::string reportID;
        for (const auto& item : shell->items())
            if (item.name == "report.pdf") reportID = "file:" + item.id;
        EXPECT_EQ(view->selection().ids, std::set<std::string>{reportID}) << int(mode);
        EXPECT_TRUE(report->state().selected);
    }
}

// The menu's entries as shown: titles, "-" for a separator, a title ending in ">" for a submenu and "(off)" for
// a disabled entry.
// Records what the page asks the preview window to show.
class RecordingPreview final : public QuickLookPresenter {
public:
    void present(const std::filesystem::path& url, bool trashPanel) override {
        shown.push_back(url);
        presented = !trashPanel;
    }
    void dismiss() override { presented = false; }
    bool isPresented() const override { return presented; }
    std::vector<std::filesystem::path> shown;
    bool presented = false;
};

// A vault whose files all lie at its root lists no folder, yet showing it brings the root's size up to date:
// the overview's folder-size card does not stay pending for it.
TEST_F(FilesPage, AFolderWithoutSubfoldersStillBringsTheRootSizeUpToDate) {
    for (const auto* name : {"a.pdf", "b.txt"}) test::writeFile(store->filesURL() / "inbox" / name, std::string(300, 'x'));
    reload();
    ASSERT_EQ(shell->directoryPaths(), (std::vector<std::string>{"inbox"}));
    ASSERT_EQ(store->fetchDirectorySizeProgress().pending, 1);
    shell->currentDirectory = "inbox";
    state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
    view = std::make_unique<FilesGalleryView>(*shell, *state);
    view->resize(1000, 640);
    view->show();
    waitIdle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchDirectorySizeProgress().pending == 0; }, 30'000));
    const auto progress = store->fetchDirectorySizeProgress();
    EXPECT_EQ(progress.total, 1);
    EXPECT_EQ(progress.completed, 1);
    const auto sizes = store->fetchDirectorySizes({"inbox"});
    ASSERT_EQ(sizes.count("inbox"), 1u);
    EXPECT_EQ(sizes.at("inbox").byteCount, std::optional<std::int64_t>(600));
}

// In the list a file row's tooltip is its managed path; folders have none, and a tile only while it shows a
// reading bar: the page it was read to.
TEST_F(FilesPage, AFileRowNamesItsPlaceInItsTooltip) {
    make({"Sub", "a.pdf"});
    open();
    state->setViewMode(ui::browser::FilesViewMode::list);
    state->setSortField(FileBrowserSortField::name);
    QTest::qWait(20);
    auto* browser = view->browserView();
    const auto& entries = view->visibleEntries();
    ASSERT_EQ(entries.size(), 2u);
    const int file = entries[0].isFolder() ? 1 : 0;
    const QString path = QString::fromStdString(in("x/a.pdf"));
    EXPECT_EQ(browser->cellToolTip(file), path);
    EXPECT_EQ(browser->cellToolTip(1 - file), QString());
    // Hovering the row shows it in the app's bubble, below the row; the folder row shows none.
    auto* surface = browser->viewport();
    auto& presenter = ui::TooltipPresenter::shared();
    const auto hover = [&](int index) {
        const QPoint point = browser->cellRectInViewport(index).center();
        QMouseEvent move(QEvent::MouseMove, point, surface->mapToGlobal(point), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(surface, &move);
    };
    hover(file);
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), path);
    EXPECT_EQ(presenter.owner(), surface);
    if (presenter.bubble())
        EXPECT_GE(presenter.bubble()->geometry().top(), surface->mapToGlobal(browser->cellRectInViewport(file).bottomLeft()).y());
    hover(1 - file);
    EXPECT_FALSE(presenter.isShowing());
    hover(file);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(surface, &leave);
    EXPECT_FALSE(presenter.isShowing());
    state->setViewMode(ui::browser::FilesViewMode::grid);
    QTest::qWait(20);
    EXPECT_EQ(browser->cellToolTip(file), QString());
    // A document tile read to page index 4 of 10 of its current version says so; another version says nothing.
    const VaultItem pdf = view->visibleEntries()[size_t(file)].item();
    shell->readingProgress = std::map<std::string, DocumentReadingProgress>{{pdf.id, {pdf.contentVersion, 4, 10}}};
    EXPECT_EQ(browser->cellToolTip(file), "Page 5 of 10");
    shell->readingProgress = std::map<std::string, DocumentReadingProgress>{{pdf.id, {pdf.contentVersion + 1, 4, 10}}};
    EXPECT_EQ(browser->cellToolTip(file), QString());
}

// Reading progress saved in an earlier run shows on the document's tile again once the shell loads its item
// list.
TEST_F(FilesPage, ATileShowsTheReadingProgressSavedInAnEarlierRun) {
    make({"a.pdf"});
    state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
    state->setViewMode(ui::browser::FilesViewMode::grid);
    const VaultItem pdf = shell->items().front();
    store->saveDocumentReadingProgress(pdf.id, pdf.contentVersion, 4, 10);
    open();
    const auto tile = [&] {
        const auto& entries = view->visibleEntries();
        const auto at = std::find_if(entries.begin(), entries.end(), [](const auto& entry) { return !entry.isFolder(); });
        return int(at - entries.begin());
    };
    EXPECT_EQ(view->browserView()->cellToolTip(tile()), QString());
    picture("files-reading-progress-before-load");
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->readingProgress().count(pdf.id) == 1; }, 60'000));
    QTest::qWait(20);
    EXPECT_EQ(view->browserView()->cellToolTip(tile()), "Page 5 of 10");
    picture("files-reading-progress-after-load");
    // The text shows under the row of the heart and the bar only, not over the rest of the tile.
    auto* viewport = view->browserView()->viewport();
    const QRect cell = view->browserView()->cellRectInViewport(tile());
    const QRectF sheet = ui::browser::galleryPaperSheet(QRectF(ui::files::detail::tileArtworkRect(cell)));
    auto& presenter = ui::TooltipPresenter::shared();
    const auto moveTo = [&](QPoint point) {
        QMouseEvent move(QEvent::MouseMove, QPointF(point), viewport->mapToGlobal(QPointF(point)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    };
    moveTo(QPoint(int(sheet.center().x()), int(sheet.top()) + 20));  // the top of the sheet
    EXPECT_FALSE(presenter.isShowing() && presenter.shownText() == "Page 5 of 10");
    moveTo(QPoint(int(sheet.left()) + 60, int(sheet.bottom()) - 20));  // on the bar's row
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), "Page 5 of 10");
    moveTo(QPoint(int(sheet.center().x()), int(sheet.top()) + 20));
    EXPECT_FALSE(presenter.isShowing() && presenter.shownText() == "Page 5 of 10");
}

// A tile's reading tooltip follows the kind its painting draws, whatever the case of the record's extension:
// a document tile says the page it was read to, other kinds say nothing, and so does a document whose saved
// progress belongs to another version of its content.
TEST_F(FilesPage, ATileNamesItsReadingPageWhateverTheCaseOfItsExtension) {
    make({"a.pdf", "b.pdf", "c.txt", "d.pdf"});
    state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
    state->setViewMode(ui::browser::FilesViewMode::grid);
    state->setSortField(FileBrowserSortField::name);
    struct Row {
        const char* name;
        const char* extension;
        bool says;
        int savedVersionOffset = 0;  // the progress saved for this many versions after the item's own
    };
    const std::vector<Row> rows = {
        {"a.pdf", "pdf", true}, {"b.pdf", "PDF", true}, {"c.txt", "TXT", false}, {"d.pdf", "pdf", false, -1}};
    auto items = shell->items();
    std::map<std::string, DocumentReadingProgress> progress;
    for (auto& item : items)
        for (const auto& row : rows)
            if (item.name == row.name) {
                item.fileExtension = row.extension;
                progress[item.id] = {item.contentVersion + row.savedVersionOffset, 4, 10};
            }
    shell->items = items;
    shell->readingProgress = progress;
    open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extension);
        const auto& entries = view->visibleEntries();
        const auto at = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return !entry.isFolder() && entry.item().name == row.name; });
        ASSERT_NE(at, entries.end());
        const QString tip = view->browserView()->cellToolTip(int(at - entries.begin()));
        EXPECT_EQ(tip, row.says ? QString("Page 5 of 10") : QString());
    }
}

// The heart on a picture tile: over the hovered or the active file once its picture shows, named for screen
// readers and reachable by Tab; a press toggles the favourite, a double click toggles it once; a tile that
// still shows its icon has no heart.
TEST_F(FilesPage, ThePictureTileHeartTogglesTheFavouriteOnce) {
    // A file that is neither a picture nor text: its tile keeps its icon.
    fs::create_directories(store->filesURL() / "inbox/x");
    test::writeFile(store->filesURL() / "inbox/x/blob.bin", std::string("\0\1\2\3\xff\xfe", 6) + std::string(200, '\0'));
    QImage photo(480, 320, QImage::Format_RGB32);
    photo.fill(QColor(40, 120, 200));
    ASSERT_TRUE(photo.save(QString::fromStdString((store->filesURL() / "inbox/x/photo.jpg").string()), "JPEG"));
    reload();
    shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    std::string photoID;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "photo.jpg") {
            photoID = item.id;
            bool done = false;
            shell->loadThumbnail(item, [&](thumbnails::GalleryThumbnailKind) { done = true; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
        }
    open();
    auto* heart = view->findChild<QToolButton*>("item.favorite.quick");
    ASSERT_TRUE(heart);
    const auto favourite = [&] {
        for (const auto& item : shell->items())
            if (item.id == photoID) return item.isFavorite;
        return false;
    };
    const auto repaint = [&] {
        view->browserView()->viewport()->repaint();
        QTest::qWait(20);
    };
    view->selectEntry("file:" + photoID);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        repaint();
        return heart->isVisible();
    }, 30'000));
    EXPECT_FALSE(heart->accessibleName().isEmpty());
    EXPECT_NE(heart->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_TRUE(view->browserView()->cellRectInViewport(0).united(view->browserView()->cellRectInViewport(1)).contains(
        heart->geometry()));
    const QString before = heart->accessibleDescription();
    QTest::mouseClick(heart, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return favourite(); }, 30'000));
    repaint();
    EXPECT_NE(heart->accessibleDescription(), before);
    // A double click as the window system sends it (a click, then a press that is a double click, then its
    // release): one change, back to not favourite.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(heart, Qt::LeftButton);
    QTest::mouseDClick(heart, Qt::LeftButton);
    QTest::mouseRelease(heart, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !favourite() && shell->favoritePendingItemIDs().empty(); }, 30'000));
    QTest::qWait(100);
    EXPECT_FALSE(favourite());
    bool stored = true;
    for (const auto& item : store->fetchAllItems())
        if (item.id == photoID) stored = item.isFavorite;
    EXPECT_FALSE(stored);
    // A file whose tile shows its icon has no heart; neither has the list.
    for (const auto& entry : view->visibleEntries())
        if (!entry.isFolder() && entry.item().name == "blob.bin") view->selectEntry(entry.selectionID());
    repaint();
    EXPECT_FALSE(heart->isVisible());
    view->selectEntry("file:" + photoID);
    repaint();
    EXPECT_TRUE(heart->isVisible());
    state->setViewMode(ui::browser::FilesViewMode::list);
    repaint();
    EXPECT_FALSE(heart->isVisible());
}


TEST_F(FilesPage, QuickLookFollowsTheActiveEntry) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    auto preview = std::make_shared<RecordingPreview>();
    shell->installQuickLookPresenter(preview);
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();
    const fs::path x = store->filesURL() / "inbox/x";
    key(Qt::Key_Space);  // nothing active: nothing shown
    EXPECT_TRUE(preview->shown.empty());
    view->selectEntry(ids[0]);
    key(Qt::Key_Space);
    ASSERT_TRUE(preview->presented);
    EXPECT_EQ(preview->shown.back(), x / "a.pdf");
    // The arrows move the active entry and the preview follows; in the preview window too.
    key(Qt::Key_Right);
    EXPECT_EQ(preview->shown.back(), x / "b.pdf");
    ASSERT_TRUE(view->revealRequest());
    EXPECT_EQ(view->revealRequest()->index, 1);
    EXPECT_TRUE(shell->handleQuickLookArrow(BrowserArrow::right));
    EXPECT_EQ(preview->shown.back(), x / "c.pdf");
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[2]});
    key(Qt::Key_Space);  // closes it
    EXPECT_FALSE(preview->presented);
    // While a share is being created the page ignores Space, arrows and Delete, but Return still renames.
    shell->isShareCreationPresented = true;
    key(Qt::Key_Space);
    key(Qt::Key_Left);
    key(Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_FALSE(preview->presented);
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[2]});
    key(Qt::Key_Return);
    EXPECT_EQ(view->inlineRenameID(), std::optional<std::string>(ids[2]));
    view->cancelInlineRename();
    shell->isShareCreationPresented = false;
    // From the menu of an unselected file: it alone is selected and shown.
    auto menu = view->contextMenu(ids[0]);
    menu->findChild<QAction*>("files.menu.quickLook")->trigger();
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    EXPECT_EQ(preview->shown.back(), x / "a.pdf");
    // From a multiple selection's menu: the active entry, the selection kept.
    view->selection().select(ids[1], ids, {false, true});
    menu = view->contextMenu(ids[0]);
    menu->findChild<QAction*>("files.menu.quickLook")->trigger();
    EXPECT_EQ(view->selection().ids.size(), 2u);
    EXPECT_EQ(preview->shown.back(), x / "b.pdf");
}

// Keys of the page that need a state of their own: Ctrl+Backspace with nothing selected, Shift+Space, every
// key while a rename runs, and Down in a grid of four columns.
TEST_F(FilesPage, KeysFollowTheSelectionTheRenameAndTheColumns) {
    make({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf", "g.pdf"});
    auto preview = std::make_shared<RecordingPreview>();
    shell->installQuickLookPresenter(preview);
    // A page just wide enough for four tiles in a row.
    int width = 300;
    for (; width < 2000; width += 10) {
        view.reset();
        open("x", QSize(width, 640));
        if (ui::browser::browserColumnCount(view->browserView()->viewport()->width(), ui::browser::FilesViewMode::grid) == 4)
            break;
    }
    ASSERT_LT(width, 2000);
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 7u);
    const auto taken = [&](int code, Qt::KeyboardModifiers modifiers) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers);
        QApplication::sendEvent(view->browserView(), &press);
        return press.isAccepted();
    };
    // Nothing selected: Ctrl+Backspace is passed on.
    view->clearSelection();
    EXPECT_FALSE(taken(Qt::Key_Backspace, Qt::ControlModifier));
    // Shift+Space toggles the preview as Space does.
    view->selectEntry(ids[0]);
    EXPECT_TRUE(taken(Qt::Key_Space, Qt::ShiftModifier));
    EXPECT_TRUE(preview->presented);
    EXPECT_TRUE(taken(Qt::Key_Space, Qt::ShiftModifier));
    EXPECT_FALSE(preview->presented);
    // While a rename runs no key of the page acts.
    view->beginInlineRename(ids[1]);
    ASSERT_TRUE(view->inlineRenameID());
    struct Key {
        int code;
        Qt::KeyboardModifiers modifiers;
        bool scrolls;  // the scroll area may still take an arrow the page leaves alone
    };
    for (const Key& sent : {Key{Qt::Key_Down, Qt::NoModifier, true}, Key{Qt::Key_A, Qt::ControlModifier, false},
                            Key{Qt::Key_Space, Qt::NoModifier, false}, Key{Qt::Key_Backspace, Qt::ControlModifier, false},
                            Key{Qt::Key_Return, Qt::NoModifier, false}}) {
        const bool wasTaken = taken(sent.code, sent.modifiers);
        if (!sent.scrolls) EXPECT_FALSE(wasTaken) << sent.code;
        EXPECT_FALSE(view->revealRequest()) << sent.code;
        EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]}) << sent.code;
        EXPECT_FALSE(preview->presented) << sent.code;
    }
    view->cancelInlineRename();
    // Down from the second tile of a row of four: the sixth alone, scrolled to.
    view->selectEntry(ids[1]);
    EXPECT_TRUE(taken(Qt::Key_Down, Qt::NoModifier));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[5]});
    ASSERT_TRUE(view->revealRequest());
    EXPECT_EQ(view->revealRequest()->index, 5);
    waitIdle();
    EXPECT_TRUE(store->fetchTrashEntries().empty());
}

TEST_F(FilesPage, ADoubleClickedFileOpensAloneWithTheListedFilesToStepThrough) {
    make({"Sub", "a.txt", "b.txt", "c.txt"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 4u);
    std::vector<std::string> files;
    for (const auto& entry : view->visibleEntries())
        if (!entry.isFolder()) files.push_back(entry.item().id);
    ASSERT_EQ(files.size(), 3u);
    // Another entry selected first: opening the file selects it alone.
    view->selectEntry(ids[0]);
    view->selection().select(ids[3], ids, {false, true});
    auto* viewport = view->browserView()->viewport();
    // While the page is not the visible one nothing opens.
    view->setPageActive(false);
    test::doubleClickAt(viewport, view->browserView()->cellRectInViewport(2).center());
    QTest::qWait(300);
    EXPECT_TRUE(shell->detailNavigationIDs().empty());
    view->setPageActive(true);
    test::doubleClickAt(viewport, view->browserView()->cellRectInViewport(2).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->detailNavigationIDs().empty(); }, 10'000));
    EXPECT_EQ(shell->detailNavigationIDs(), files);
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[2]});
    EXPECT_EQ(view->selection().activeID, std::optional<std::string>(ids[2]));
}

// The detail page steps through the files as they are sorted, not as a reorder that is still being saved
// lays them out. Unranked files sort by id, and here newest first is that order too.
TEST_F(FilesPage, AFileOpenedWhileAReorderSavesStepsThroughTheSortedFiles) {
    make({"a.txt", "b.txt", "c.txt"});
    auto items = shell->items();
    std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.id < b.id; });
    std::vector<std::string> byID;
    for (std::size_t index = 0; index < items.size(); ++index) {
        items[index].fileModifiedAt = 3'000 - std::int64_t(index) * 1'000;
        byID.push_back(items[index].id);
    }
    shell->items = items;
    open();
    state->setSortField(FileBrowserSortField::modifiedAt);
    state->setSortDirection(BrowserSortDirection::descending);
    QTest::qWait(20);
    // The first file goes after the last one: laid out second, third, first while the order saves.
    ASSERT_TRUE(view->handleReorderDrop({items[0].managedPath}, items[2].managedPath, false));
    ASSERT_TRUE(view->isSavingManualOrder());
    ASSERT_EQ(listed(), (std::vector<std::string>{items[1].managedPath.substr(6), items[2].managedPath.substr(6),
                                                  items[0].managedPath.substr(6)}));
    const auto opened = view->visibleEntries()[1];
    view->openEntry(opened);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->detailNavigationIDs().empty(); }, 10'000));
    EXPECT_EQ(shell->detailNavigationIDs(), byID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder(); }, 10'000));
}

// A right click on an entry outside the selection selects that entry alone before the menu opens; on an entry
// of the selection it keeps the whole selection.
TEST_F(FilesPage, ARightClickSelectsTheEntryUnlessItIsSelectedAlready) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 3u);
    auto* surface = view->browserView()->viewport();
    struct Row {
        const char* what;
        int clicked;
        std::set<std::string> expected;
    };
    for (const Row& row : {Row{"inside the selection", 1, {ids[0], ids[1]}}, Row{"outside it", 2, {ids[2]}}}) {
        view->selectEntry(ids[0]);
        view->selection().select(ids[1], ids, {false, true});
        ASSERT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[1]})) << row.what;
        const QPoint art = view->browserView()->cellRectInViewport(row.clicked).center();
        QTimer::singleShot(100, [] {
            if (auto* popup = QApplication::activePopupWidget()) popup->close();
        });
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, art, surface->mapToGlobal(art));
        QApplication::sendEvent(surface, &menuEvent);
        EXPECT_EQ(view->selection().ids, row.expected) << row.what;
    }
}

// Information for one entry of a multiple selection opens the cards of the whole selection in display order;
// otherwise that entry's card alone. A card's close button closes only its own card. A menu asked for an
// entry that is no longer listed is the page's menu.
TEST_F(FilesPage, InformationCardsOpenForTheSelectionOrTheOneEntry) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 3u);
    const auto target = [&](std::size_t index) { return ui::browser::BrowserInfoTarget{view->visibleEntries()[index].item()}; };
    const auto cardIDs = [&] {
        std::vector<std::string> shown;
        for (auto* card : view->infoCards()) shown.push_back(card->target().id());
        return shown;
    };
    struct Case {
        const char* what;
        std::vector<std::size_t> selected;  // selected in this order
        std::size_t shown;
        std::vector<std::string> cards;
    };
    const std::vector<Case> cases = {
        {"one of three selected", {2, 0, 1}, 1, {ids[0], ids[1], ids[2]}},
        {"an unselected entry", {0, 2}, 1, {ids[1]}},
        {"the only selected entry", {1}, 1, {ids[1]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view->clearSelection();
        for (const auto index : c.selected) view->selection().select(ids[index], ids, {false, true});
        view->showInfo(target(c.shown));
        EXPECT_EQ(cardIDs(), c.cards);
    }
    view->selection().selectAll(ids);
    view->showInfo(target(0));
    ASSERT_EQ(view->infoCards().size(), 3u);
    auto* close = view->infoCards()[1]->findChild<QToolButton*>("browser.info.close");
    ASSERT_TRUE(close);
    close->click();
    EXPECT_EQ(cardIDs(), (std::vector<std::string>{ids[0], ids[2]}));
    EXPECT_EQ(entries(*view->contextMenu(std::string("file:00000000-0000-4000-8000-000000000000"))),
              entries(*view->contextMenu(std::nullopt)));
    EXPECT_NE(entries(*view->contextMenu(ids[0])), entries(*view->contextMenu(std::nullopt)));
}

// Opening another folder under the manual order: the selection, the cards and a rename go, nothing is listed
// until that folder's order is in, then a file asked for in it is selected and scrolled to.
TEST_F(FilesPage, OpeningAFolderStartsItsListingAfreshAndThenReveals) {
    make({"a.pdf", "b.pdf"});
    make({"far.pdf", "near.pdf"}, "y");
    open();
    ASSERT_EQ(state->sortField(), FileBrowserSortField::manual);
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 2u);
    view->beginInlineRename(ids[1]);  // selects it alone
    view->showInfo(ui::browser::BrowserInfoTarget{view->visibleEntries()[0].item()});
    ASSERT_FALSE(view->infoCards().empty());
    ASSERT_TRUE(view->inlineRenameID());
    std::string far;
    for (const auto& item : shell->items())
        if (item.name == "far.pdf") far = item.id;
    shell->currentDirectory = in("y");
    EXPECT_TRUE(view->selection().ids.empty());
    EXPECT_TRUE(view->infoCards().empty());
    EXPECT_FALSE(view->inlineRenameID());
    EXPECT_TRUE(view->isManualOrderLoading());
    EXPECT_TRUE(view->visibleEntries().empty());
    shell->fileBrowserRevealItemID = far;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileBrowserRevealItemID(); }, 10'000));
    EXPECT_FALSE(view->isManualOrderLoading());
    EXPECT_EQ(view->selection().ids, std::set<std::string>{"file:" + far});
    ASSERT_TRUE(view->revealRequest());
    const auto listedIDs = view->visibleSelectionIDs();
    EXPECT_EQ(listedIDs[std::size_t(view->revealRequest()->index)], "file:" + far);
}

TEST_F(FilesPage, AClickOnTheSelectedNameRenamesAfterTheDoubleClickInterval) {
    make({"a.pdf", "b.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    auto* surface = view->browserView()->viewport();
    const QRect cell = view->browserView()->cellRectInViewport(0);
    const QPoint name(cell.center().x(), cell.top() + 5 + 154 + 6 + 16);  // under the artwork, on the name
    const QPoint art(cell.center().x(), cell.top() + 60);
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, name);
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    EXPECT_FALSE(view->hasPendingInlineRename());  // the click selected it: no rename
    QTest::qWait(QApplication::doubleClickInterval() + 50);  // not a double click
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, art);
    EXPECT_FALSE(view->hasPendingInlineRename());  // on the picture: no rename
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, name);
    EXPECT_TRUE(view->hasPendingInlineRename());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->inlineRenameID().has_value(); }, 5'000));
    EXPECT_EQ(view->inlineRenameID(), std::optional<std::string>(ids[0]));
    view->cancelInlineRename();
    // The selected tile's name area ends 32 below its top (1, the 30 of the label, 1): a click just under the
    // label is beside the name.
    const int nameTop = cell.top() + 5 + 154 + 6;
    for (const auto& [y, renames] : {std::pair{nameTop + 30, true}, std::pair{nameTop + 32, false}}) {
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, QPoint(name.x(), y));
        EXPECT_EQ(view->hasPendingInlineRename(), renames) << y - nameTop;
        if (renames) EXPECT_TRUE(QTest::qWaitFor([&] { return view->inlineRenameID().has_value(); }, 5'000));
        view->cancelInlineRename();
    }
    // Deselected during the delay (Ctrl adds another entry): nothing.
    view->renameAfterClickDelay(ids[0], 30);
    view->selection().select(ids[1], ids, {false, true});
    QTest::qWait(120);
    EXPECT_FALSE(view->inlineRenameID());
    // Another rename in progress: nothing either.
    view->selectEntry(ids[0]);
    view->renameAfterClickDelay(ids[0], 30);
    view->beginInlineRename(ids[1]);
    QTest::qWait(120);
    EXPECT_EQ(view->inlineRenameID(), std::optional<std::string>(ids[1]));
    view->cancelInlineRename();
    // A double click opens the entry and cancels the rename.
    view->selectEntry(ids[0]);
    view->renameAfterClickDelay(ids[0], 10'000);
    QTest::mouseDClick(surface, Qt::LeftButton, Qt::NoModifier, art);
    EXPECT_FALSE(view->hasPendingInlineRename());
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, art);
    // A right click on the selected entry keeps the selection and drops the waiting rename.
    view->setPageActive(false);  // the double click opened the file: nothing more opens
    view->setPageActive(true);
    view->selectEntry(ids[0]);
    view->renameAfterClickDelay(ids[0], 10'000);
    ASSERT_TRUE(view->hasPendingInlineRename());
    QTimer::singleShot(100, [] {
        if (auto* popup = QApplication::activePopupWidget()) popup->close();
    });
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, name, surface->mapToGlobal(name));
    QApplication::sendEvent(surface, &menuEvent);
    EXPECT_FALSE(view->hasPendingInlineRename());
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    // In the list only the name's label counts: not the row's columns, nor the row above or below the label.
    state->setViewMode(ui::browser::FilesViewMode::list);
    view->resize(700, 640);  // a narrow row: its kind column lies in the middle of it
    QTest::qWait(20);
    view->selectEntry(ids[0]);
    const QRect row = view->browserView()->cellRectInViewport(0);
    const QPoint rowName(row.left() + 60, row.center().y());
    for (const QPoint& beside : {QPoint(row.right() - 300, row.center().y()), QPoint(rowName.x(), row.top() + 3)}) {
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, beside);
        EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
        EXPECT_FALSE(view->hasPendingInlineRename()) << beside.x() << "," << beside.y();
    }
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, rowName);
    EXPECT_TRUE(view->hasPendingInlineRename());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->inlineRenameID().has_value(); }, 5'000));
    view->cancelInlineRename();
}

TEST_F(FilesPage, ARevealRequestWaitsUntilTheFileIsListed) {
    make({"a.pdf"}, "x");
    make({"far.pdf"}, "y");
    open();
    std::string far;
    for (const auto& item : shell->items())
        if (item.name == "far.pdf") far = item.id;
    ASSERT_FALSE(far.empty());
    shell->fileBrowserRevealItemID = far;
    QTest::qWait(20);
    EXPECT_EQ(shell->fileBrowserRevealItemID(), std::optional<std::string>(far));  // not in x: pending
    // The page kept in the background waits too.
    view->setPageActive(false);
    shell->currentDirectory = "inbox/y";
    QTest::qWait(20);
    EXPECT_TRUE(shell->fileBrowserRevealItemID());
    view->setPageActive(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileBrowserRevealItemID(); }, 5'000));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{"file:" + far});
    ASSERT_TRUE(view->revealRequest());
    const auto first = view->revealRequest()->token;
    // The same request again scrolls again, with a new token.
    shell->fileBrowserRevealItemID = far;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileBrowserRevealItemID(); }, 5'000));
    EXPECT_NE(view->revealRequest()->token, first);
}


TEST_F(FilesPage, TheHeaderControlsChooseModeAndSort) {
    make({"a.pdf"});
    open();
    auto* mode = view->viewModeControl();
    auto* sort = view->sortControl();
    ASSERT_TRUE(mode && sort);
    EXPECT_EQ(mode->size(), QSize(34, 28));
    EXPECT_EQ(sort->size(), QSize(34, 28));
    EXPECT_EQ(ui::files::ViewModeMenuControl(false, nullptr).size(), QSize(64, 40));
    // "List View" writes the mode; the control then shows it, checked.
    mode->modeMenu()->actions()[1]->trigger();
    EXPECT_EQ(state->viewMode(), ui::browser::FilesViewMode::list);
    EXPECT_TRUE(mode->modeMenu()->actions()[1]->isChecked());
    EXPECT_FALSE(mode->modeMenu()->actions()[0]->isChecked());
    // In the header row: named with the mode, with a hint on what the menu offers.
    EXPECT_EQ(mode->accessibleName(), "View: List view");
    EXPECT_EQ(mode->accessibleDescription(),
              QString::fromStdString(L10n::localizedString("打开菜单以选择图标视图或列表视图", "en")));
    EXPECT_NE(mode->accessibleDescription(), "打开菜单以选择图标视图或列表视图");
    // Sort: name ascending, again reverses; back to manual ascending. The tooltip names the field.
    sort->sortMenu()->actions()[1]->trigger();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::name);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
    EXPECT_TRUE(sort->sortMenu()->actions()[1]->isChecked());
    sort->sortMenu()->actions()[1]->trigger();
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::descending);
    sort->sortMenu()->actions()[4]->trigger();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::size);
    EXPECT_NE(sort->toolTip().indexOf(QString::fromStdString(title(FileBrowserSortField::size))), -1);
    sort->sortMenu()->actions()[0]->trigger();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::manual);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
}

// A long folder name stands whole in its crumb while the row has room for it, however wide; only a row too
// narrow for the whole path cuts a crumb, at its end, and its tooltip and spoken name keep the whole name.
TEST_F(FilesPage, ABreadcrumbShowsALongFolderNameWholeWhileTheRowHasRoom) {
    const std::string longName = "Quarterly financial statements and board minutes 2026";
    make({longName, longName + "/a.pdf"});
    open("x/" + longName);
    QToolButton* crumb = nullptr;
    for (auto* button : view->headerRow()->breadcrumbButtons())
        if (button->accessibleName() == QString::fromStdString(longName)) crumb = button;
    ASSERT_TRUE(crumb);
    const int nameWidth = crumb->fontMetrics().horizontalAdvance(QString::fromStdString(longName));
    ASSERT_GT(nameWidth, 240);  // wider than any fixed cap a crumb could have
    EXPECT_EQ(crumb->text(), QString::fromStdString(longName));
    EXPECT_GE(crumb->width(), nameWidth);

    view->resize(360, 640);
    ASSERT_TRUE(QTest::qWaitFor([&] { return crumb->text() != QString::fromStdString(longName); }, 5000));
    EXPECT_TRUE(crumb->text().endsWith(QStringLiteral("…"))) << crumb->text().toStdString();
    EXPECT_TRUE(QString::fromStdString(longName).startsWith(crumb->text().chopped(1)));
    // Cut, not pushed out of sight: the whole crumb stays left of the row's middle.
    EXPECT_LE(crumb->mapTo(view->headerRow(), QPoint(crumb->width(), 0)).x(),
              view->headerRow()->middle()->geometry().left());
    EXPECT_EQ(crumb->toolTip(), QString::fromStdString(longName));
    EXPECT_EQ(crumb->accessibleName(), QString::fromStdString(longName));

    view->resize(1000, 640);
    ASSERT_TRUE(QTest::qWaitFor([&] { return crumb->text() == QString::fromStdString(longName); }, 5000));
}

// The row above the listing: the breadcrumb opens the root or an ancestor, a filter shows its summary instead,
// the trash button works on the selection only, a click in the row's middle clears the selection, and an
// import shows its status with the reception ring and, once known, its percentage.
TEST_F(FilesPage, TheHeaderRowNavigatesTrashesTheSelectionAndShowsTheImport) {
    make({"Deep", "Deep/Deeper", "Deep/Deeper/c.pdf", "Deep/Deeper/d.pdf"});
    open("x/Deep/Deeper");
    const auto crumbs = [&] {
        std::vector<QString> names;
        for (auto* button : view->findChildren<QToolButton*>())
            if (button->objectName().startsWith("files.breadcrumb.") && button->isVisibleTo(view.get()))
                names.push_back(button->accessibleName());
        return names;
    };
    const auto crumb = [&](const QString& name) -> QToolButton* {
        for (auto* button : view->findChildren<QToolButton*>())
            if (button->objectName().startsWith("files.breadcrumb.") && button->accessibleName() == name &&
                button->isVisibleTo(view.get()))
                return button;
        return nullptr;
    };
    QTest::qWait(20);
    const QString root = QString::fromStdString(L10n::localizedString("根目录", L10n::currentLanguageCode()));
    EXPECT_EQ(crumbs(), (std::vector<QString>{root, "x", "Deep", "Deeper"}));
    for (auto* button : view->findChildren<QToolButton*>())
        if (button->objectName().startsWith("files.breadcrumb.")) {
            EXPECT_NE(button->focusPolicy() & Qt::TabFocus, 0) << button->accessibleName().toStdString();
        }
    ASSERT_TRUE(crumb("Deep"));
    // Crumbs and separators stand 8 apart, as every item of the row.
    {
        QLabel* separator = nullptr;
        for (auto* label : view->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("›") && label->isVisibleTo(view.get()) &&
                label->geometry().left() > crumb("x")->geometry().right())
                if (!separator || label->geometry().left() < separator->geometry().left()) separator = label;
        ASSERT_TRUE(separator);
        EXPECT_EQ(separator->geometry().left() - crumb("x")->geometry().right() - 1, 8);
        EXPECT_EQ(crumb("Deep")->geometry().left() - separator->geometry().right() - 1, 8);
    }
    crumb("Deep")->click();
    EXPECT_EQ(shell->currentDirectory(), in("x/Deep"));
    QTest::qWait(20);
    EXPECT_EQ(crumbs(), (std::vector<QString>{root, "x", "Deep"}));
    crumb(root)->click();
    EXPECT_EQ(shell->currentDirectory(), "inbox");
    QTest::qWait(20);
    EXPECT_EQ(crumbs(), std::vector<QString>{root});
    // Other changes leave the crumbs as they are (a focused one keeps its focus).
    QToolButton* kept = crumb(root);
    reload();
    QTest::qWait(20);
    EXPECT_EQ(crumb(root), kept);
    // A filter replaces the breadcrumb by its summary.
    searchFacet(*shell).setFavoritesOnly(true);
    QTest::qWait(20);
    auto* summary = view->findChild<QLabel*>("files.filterSummary");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->isVisibleTo(view.get()));
    // Three texts: the title, a secondary "›" and the filters' labels.
    auto* title = view->findChild<QLabel*>("files.filterTitle");
    auto* separator = view->findChild<QLabel*>("files.filterSeparator");
    ASSERT_TRUE(title && separator);
    EXPECT_EQ(title->text(), "Filtered");
    EXPECT_EQ(separator->text(), "›");
    EXPECT_TRUE(separator->isVisibleTo(view.get()));
    EXPECT_EQ(summary->text(), QString::fromStdString(shell->activeFilterLabels()));
    view->headerRow()->repaint();
    EXPECT_EQ(separator->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    EXPECT_NE(title->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    EXPECT_TRUE(crumbs().empty());
    searchFacet(*shell).setFavoritesOnly(false);
    QTest::qWait(20);
    EXPECT_FALSE(summary->isVisibleTo(view.get()));

    // Trash: dimmed and without effect while nothing is selected; then it trashes the selection.
    shell->currentDirectory = in("x/Deep/Deeper");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->visibleEntries().size() == 2; }, 10'000));
    auto* trash = view->findChild<QToolButton*>("files.trashSelection");
    ASSERT_TRUE(trash);
    EXPECT_FALSE(trash->accessibleName().isEmpty());
    EXPECT_FALSE(trash->isEnabled());
    trash->click();
    waitIdle();
    EXPECT_TRUE(store->fetchTrashEntries().empty());
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[0]);
    view->browserView()->viewport()->repaint();
    EXPECT_TRUE(trash->isEnabled());
    // A click in the empty middle of the row clears the selection (and dims the button again).
    auto* middle = view->findChild<QWidget*>("files.header.middle");
    ASSERT_TRUE(middle);
    QTest::mouseClick(middle, Qt::LeftButton, Qt::NoModifier, middle->rect().center());
    EXPECT_TRUE(view->selection().ids.empty());
    view->browserView()->viewport()->repaint();
    EXPECT_FALSE(trash->isEnabled());
    const std::string trashed = view->visibleEntries()[1].item().name;
    view->selectEntry(ids[1]);
    view->browserView()->viewport()->repaint();
    QTest::mouseClick(trash, Qt::LeftButton);
    waitIdle();
    ASSERT_EQ(store->fetchTrashEntries().size(), 1u);
    EXPECT_EQ(store->fetchTrashEntries()[0].name, trashed);

    // An import: the status, the ring while importing, the percentage once the progress is known.
    auto* status = view->findChild<QLabel*>("files.importStatus");
    auto* ring = view->findChild<QWidget*>("files.importRing");
    auto* percent = view->findChild<QLabel*>("files.importPercent");
    ASSERT_TRUE(status && ring && percent);
    EXPECT_FALSE(status->isVisibleTo(view.get()));
    EXPECT_FALSE(ring->isVisibleTo(view.get()));
    shell->importStatus = L10n::LocalizedMessage::verbatim("Importing 3 items");
    shell->isImporting = true;
    EXPECT_TRUE(status->isVisibleTo(view.get()));
    EXPECT_EQ(status->text(), "Importing 3 items");
    EXPECT_TRUE(ring->isVisibleTo(view.get()));
    EXPECT_FALSE(percent->isVisibleTo(view.get()));  // not known yet: the ring turns, no number
    // The percentage takes the system locale's own form, whatever the interface language.
    {
        struct RestoreSystemLocale {
            icu::Locale saved = icu::Locale::getDefault();
            ~RestoreSystemLocale() {
                UErrorCode status = U_ZERO_ERROR;
                icu::Locale::setDefault(saved, status);
            }
        } restore;
        const std::vector<std::tuple<const char*, double, QString>> forms{
            {"tr_TR", 0.5, "%50"}, {"de_DE", 0.25, QString("25\u00a0%")}, {"en_US", 0.5, "50%"}};
        for (const auto& [locale, progress, shown] : forms) {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale(locale), status);
            ASSERT_TRUE(U_SUCCESS(status));
            shell->importReceptionProgress = progress;
            EXPECT_TRUE(percent->isVisibleTo(view.get()));
            EXPECT_EQ(percent->text(), shown) << locale;
        }
    }
    shell->isImporting = false;
    shell->importReceptionProgress = std::nullopt;
    EXPECT_TRUE(status->isVisibleTo(view.get()));  // the outcome stays readable
    EXPECT_FALSE(ring->isVisibleTo(view.get()));
    EXPECT_FALSE(percent->isVisibleTo(view.get()));
    shell->importStatus = std::nullopt;
    EXPECT_FALSE(status->isVisibleTo(view.get()));

    // Pictures: a long path with an import under way, in both looks and languages.
    const std::string longPath = "季度报告与财务汇总资料（二〇二六年第四季度最终版）/Second level folder with a long name";
    make({longPath});
    for (const auto& [lang, look] : std::vector<std::pair<std::string, ui::ThemeAppearance>>{
             {"en-US", ui::ThemeAppearance::light}, {"zh-Hans-CN", ui::ThemeAppearance::dark}}) {
        language(lang);
        ui::setCurrentAppearance(look);
        view.reset();
        open("x/" + longPath);
        shell->importStatus = L10n::LocalizedMessage::verbatim(lang == "en-US" ? "Importing 12 items" : "正在导入 12 个项目");
        shell->isImporting = true;
        shell->importReceptionProgress = 0.42;
        picture(std::string("files-header-") + (lang == "en-US" ? "en-light" : "zh-dark"));
        shell->isImporting = false;
        shell->importStatus = std::nullopt;
    }
}

TEST_F(FilesPage, Looks) {
    std::vector<std::string> many = {"Archive", "Projects", "quarterly-financial-summary-final.pdf", "notes.md",
                                     "报告-二〇二六年第四季度.docx", "photo.jpg", "data.csv"};
    for (int i = 0; i < 30; ++i) many.push_back("file-" + std::to_string(i) + ".txt");
    make(many);
    // Real content for the pictures: a photo, a note, a text file and a PDF page.
    const fs::path x = store->filesURL() / "inbox/x";
    QImage photo(480, 320, QImage::Format_RGB32);
    photo.fill(QColor(40, 120, 200));
    QPainter(&photo).fillRect(0, 200, 480, 120, QColor(230, 180, 60));
    ASSERT_TRUE(photo.save(QString::fromStdString((x / "photo.jpg").string()), "JPEG"));
    test::writeFile(x / "notes.md", "# Weekly notes\n\n- Call the printer\n- **Send** the report\n");
    test::writeFile(x / "Projects" / "plan.txt", std::string(12'000, 'p'));
    {
        QPdfWriter pdf(QString::fromStdString((x / "quarterly-financial-summary-final.pdf").string()));
        QPainter painter(&pdf);
        painter.setFont(QFont("DejaVu Sans", 14));
        painter.drawText(QRect(0, 0, 8000, 800), "Quarterly financial summary");
        painter.fillRect(QRect(0, 1200, 6000, 300), Qt::darkGray);
    }
    reload();
    // The folder's order is given here, as listed above. Left to itself, the first listing ranks the children
    // oldest first, and the folders and files written in one millisecond tie and go by their random ids.
    std::vector<std::string> order, shown;
    for (const auto& name : many) {
        order.push_back(in("x/" + name));
        shown.push_back("x/" + name);
    }
    store->setManualOrder({order[0]}, in("x"), order[1], true, order);
    shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    for (const auto& item : store->fetchAllItems())
        if (item.name == "photo.jpg" || item.name == "notes.md" || item.name.rfind("quarterly", 0) == 0) {
            bool done = false;
            shell->loadThumbnail(item, [&](thumbnails::GalleryThumbnailKind) { done = true; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
        }
    // The PDF was read to page index 4 of 10: its tile shows a half-filled bar.
    for (const auto& item : store->fetchAllItems())
        if (item.name.rfind("quarterly", 0) == 0) {
            auto progress = shell->readingProgress();
            progress[item.id] = DocumentReadingProgress{item.contentVersion, 4, 10};
            shell->readingProgress = progress;
        }
    for (const auto& [lang, look, mode] :
         std::vector<std::tuple<std::string, ui::ThemeAppearance, std::string>>{
             {"en-US", ui::ThemeAppearance::light, "grid"}, {"en-US", ui::ThemeAppearance::dark, "list"},
             {"zh-Hans-CN", ui::ThemeAppearance::dark, "grid"}, {"zh-Hans-CN", ui::ThemeAppearance::light, "list"}}) {
        language(lang);
        ui::setCurrentAppearance(look);
        platform::SettingsStore::standard()->set("filesViewMode", mode);
        state.reset();
        open();
        view->selectEntry("folder:inbox/x/Projects");
        // The folder sizes arrive from the store: "…" until then.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const auto& sizes = shell->directorySizeCache();
            auto it = sizes.find("inbox/x/Projects");
            return it != sizes.end() && it->second.byteCount && !it->second.isPending;
        }, 60'000));
        QTest::qWaitFor([&] {
            int shown = 0;
            for (const auto& entry : view->visibleEntries())
                if (!entry.isFolder() && thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(entry.item().id)))
                    ++shown;
            return shown >= 8;
        }, 30'000);
        picture("files-" + mode + "-" + (lang == "en-US" ? "en" : "zh") + "-" +
                (look == ui::ThemeAppearance::dark ? "dark" : "light"));
    }
    // Information cards beside their tiles: a folder's and a file's.
    language("en-US");
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    platform::SettingsStore::standard()->set("filesViewMode", "grid");
    state.reset();
    open();
    // The order of the listing is settled once the folder's manual order has loaded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
    QTest::qWait(20);
    ASSERT_EQ(listed(), shown);
    // The first file of the first row.
    ASSERT_GE(view->visibleEntries().size(), 3u);
    ASSERT_FALSE(view->visibleEntries()[2].isFolder());
    const std::optional<VaultItem> note = view->visibleEntries()[2].item();
    // The folder and the file selected: showing one's information opens the cards of both, in display order.
    view->selectEntry("folder:inbox/x/Projects");
    view->selection().select("file:" + note->id, view->visibleSelectionIDs(), {false, true});
    view->showInfo({*note});
    // The folder's card reads its size again in the background; the cards are looked at once it is back.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto open = view->infoCards();
        return open.size() == 2 && !open[0]->isRefreshingFolderSize();
    }, 60'000));
    const auto cards = view->infoCards();
    ASSERT_EQ(cards.size(), 2u);
    for (auto* card : cards) EXPECT_TRUE(card->isVisible());
    ASSERT_TRUE(cards[0]->frame() && cards[1]->frame());
    EXPECT_FALSE(cards[0]->frame()->intersects(*cards[1]->frame()));
    EXPECT_EQ(cards[1]->rows().back(), std::make_pair(QString("Location"), QString::fromStdString("/x/" + note->name)));
    EXPECT_EQ(cards[0]->rows().front(), std::make_pair(QString("Kind"), QString("Folders")));
    picture("files-info-cards-en-light");
    // A card's close button closes that card alone.
    auto* close = cards[1]->findChild<QToolButton*>("browser.info.close");
    ASSERT_TRUE(close && close->isVisible());
    EXPECT_TRUE(cards[1]->frame()->contains(QRectF(close->geometry().translated(cards[1]->pos()))));
    close->click();
    ASSERT_EQ(view->infoCards().size(), 1u);
    EXPECT_EQ(view->infoCards().front()->target().id(), "folder:inbox/x/Projects");
    // Another selection closes the cards; one entry alone then shows its own card only.
    view->selectEntry("file:" + note->id);
    EXPECT_TRUE(view->infoCards().empty());
    view->showInfo({*note});
    ASSERT_EQ(view->infoCards().size(), 1u);
    EXPECT_EQ(view->infoCards().front()->target().id(), "file:" + note->id);
    // Long names in a narrow window: the middle goes, the end of the stem and the extension stay.
    make({"quarterly-financial-summary-final.pdf", "报告-二〇二六年第四季度-财务汇总-最终版本-已审阅.docx",
          "a-very-long-file-name-that-goes-on-and-on-without-any-end-in-sight.txt", "短.md"},
         "long");
    language("zh-Hans-CN");
    platform::SettingsStore::standard()->set("filesViewMode", "grid");
    state.reset();
    open("long", {520, 420});
    view->selection().applyMarquee({view->visibleSelectionIDs()[0], view->visibleSelectionIDs()[1]},
                                   view->visibleSelectionIDs(), {});
    picture("files-long-names-zh-light");
    // The empty folder.
    make({"Empty"});
    language("en-US");
    open("x/Empty");
    EXPECT_TRUE(view->findChild<QWidget*>("files.emptyState")->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>("files.emptyTitle")->text(), "No Files Yet");
    // The hint names the creation button as it shows and as it is named (there is no button called "New").
    const QString hint = view->findChild<QLabel*>("files.emptyMessage")->text();
    EXPECT_TRUE(hint.contains("+ (Import or Create Files)")) << hint.toStdString();
    EXPECT_EQ(QString::fromStdString(L10n::localizedString("导入或新建文件", "en")), "Import or Create Files");
    EXPECT_FALSE(hint.contains("New")) << hint.toStdString();
    picture("files-empty-en-light");
}

}  // namespace
}  // namespace tessaril

namespace tessaril::test {

// The manual order is read again when the folder's children change (not when only their order does), and a
// new folder, filter or sort brings the browser back to its top while a new view mode does not.
TEST_F(FilesPage, TheManualOrderFollowsTheChildrenAndTheBrowserStartsOverOnANewSort) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(100 + i) + ".txt");
    make(names);
    platform::SettingsStore::standard()->set("filesSortField", "manual");
    open();
    ASSERT_EQ(state->sortField(), FileBrowserSortField::manual);
    // Another writer stores an order: the last entry first. The page learns of it once a file joins the folder.
    std::vector<std::string> shown;
    for (const auto& key : listed()) shown.push_back(in(key));
    ASSERT_GT(shown.size(), 2u);
    const std::string moved = listed().back();
    store->setManualOrder({shown.back()}, in("x"), shown.front(), true, shown);
    QTest::qWait(50);
    EXPECT_NE(listed().front(), moved);
    make({"new.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed().empty() && listed().front() == moved; }, 10'000));

    auto* bar = view->browserView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    state->selectSortField(FileBrowserSortField::name);
    EXPECT_EQ(bar->value(), 0);
    bar->setValue(bar->maximum() / 2);
    const int kept = bar->value();
    state->setViewMode(ui::files::FilesViewMode::list);
    EXPECT_GT(bar->value(), 0);
    state->setViewMode(ui::files::FilesViewMode::grid);
    bar->setValue(kept);
    state->selectSortField(FileBrowserSortField::name);  // the direction flips
    EXPECT_EQ(bar->value(), 0);
}

// The three states of the content: the turning indicator while the manual order is read, the browser, and
// the empty state with the symbol and words of its case.
TEST_F(FilesPage, TheContentShowsLoadingBrowserOrTheEmptyStateOfItsCase) {
    make({"Empty", "a.pdf"});
    open("x/Empty");
    auto* loading = view->findChild<QWidget*>("files.loading");
    ASSERT_TRUE(loading);
    EXPECT_FALSE(loading->isVisibleTo(view.get()));
    EXPECT_EQ(loading->findChildren<ui::BusySpinner*>().size(), 1u);
    auto* title = view->findChild<QLabel*>("files.emptyTitle");
    auto* filesSymbol = view->findChild<QWidget*>("files.emptySymbol.files");
    auto* filterSymbol = view->findChild<QWidget*>("files.emptySymbol.filter");
    ASSERT_TRUE(title && filesSymbol && filterSymbol);
    EXPECT_EQ(title->text(), QString::fromStdString(L10n::localizedString("还没有文件", "en")));
    EXPECT_TRUE(filesSymbol->isVisibleTo(view.get()));
    EXPECT_FALSE(filterSymbol->isVisibleTo(view.get()));
    searchFacet(*shell).setFavoritesOnly(true);  // nothing is a favourite
    QTest::qWait(20);
    EXPECT_EQ(title->text(), QString::fromStdString(L10n::localizedString("没有符合筛选条件的文件", "en")));
    EXPECT_TRUE(filterSymbol->isVisibleTo(view.get()));
    EXPECT_FALSE(filesSymbol->isVisibleTo(view.get()));
    picture("files-empty-filter-en-light");
    searchFacet(*shell).setFavoritesOnly(false);
    QTest::qWait(20);
    EXPECT_TRUE(filesSymbol->isVisibleTo(view.get()));
    picture("files-empty-en-light");
}

// Grid cells are 200 high, and a selected tile's taller name area still ends inside its cell.
// What the content shows: the reading indicator until the folder's manual order is in (its items
// notwithstanding), the browser for a folder of subfolders only, the empty state's wording for each case,
// and the list's third column naming the location only under a filter.
TEST_F(FilesPage, TheContentSaysWhatItShowsInEachCase) {
    make({"a.pdf", "Inner", "Outer/Deep"});
    platform::SettingsStore::standard()->set("filesSortField", "manual");
    shell->currentDirectory = in("x");
    state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
    view = std::make_unique<FilesGalleryView>(*shell, *state);
    view->resize(1000, 640);
    view->show();
    auto* loading = view->findChild<QWidget*>("files.loading");
    auto* label = view->findChild<QLabel*>("files.loadingLabel");
    ASSERT_TRUE(loading && label);
    EXPECT_TRUE(view->isManualOrderLoading());
    EXPECT_TRUE(loading->isVisibleTo(view.get()));
    EXPECT_FALSE(view->browserView()->isVisibleTo(view.get()));
    EXPECT_EQ(label->text().toStdString(), L10n::localizedString("正在读取手动排序…", "en"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
    EXPECT_FALSE(loading->isVisibleTo(view.get()));
    EXPECT_TRUE(view->browserView()->isVisibleTo(view.get()));

    auto* empty = view->findChild<QWidget*>("files.emptyState");
    auto* title = view->findChild<QLabel*>("files.emptyTitle");
    auto* message = view->findChild<QLabel*>("files.emptyMessage");
    ASSERT_TRUE(title && message);
    struct Case {
        const char* what;
        std::string folder;
        bool favouritesOnly;
        bool browser;
        const char* title;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"subfolders only", in("x/Outer"), false, true, nullptr, nullptr},
        {"an empty folder", in("x/Inner"), false, false, "还没有文件", "点击右上角“新建”，或从 Finder、照片拖入文件。"},
        {"a filter matching nothing", in("x/Inner"), true, false, "没有符合筛选条件的文件", "尝试清除部分筛选条件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell->currentDirectory = c.folder;
        searchFacet(*shell).setFavoritesOnly(c.favouritesOnly);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
        QTest::qWait(20);
        EXPECT_EQ(view->browserView()->isVisibleTo(view.get()), c.browser);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->isVisibleTo(view.get()), !c.browser);
        if (c.title) {
            EXPECT_TRUE(title->isVisibleTo(view.get()));
            EXPECT_EQ(title->text().toStdString(), L10n::localizedString(c.title, "en"));
            EXPECT_EQ(message->text().toStdString(), L10n::localizedString(c.message, "en"));
        }
    }
    searchFacet(*shell).setFavoritesOnly(false);

    for (auto& item : store->fetchAllItems()) store->setFavorite(item.id, true);
    reload();
    shell->currentDirectory = in("x");
    state->setViewMode(ui::browser::FilesViewMode::list);
    auto* header = view->findChild<ui::browser::FileBrowserListHeader*>("files.listHeader");
    ASSERT_TRUE(header);
    for (const bool filtered : {false, true}) {
        searchFacet(*shell).setFavoritesOnly(filtered);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 10'000));
        QTest::qWait(20);
        ASSERT_TRUE(header->isVisibleTo(view.get())) << filtered;
        ASSERT_TRUE(header->cell(2)) << filtered;
        auto* plain = qobject_cast<QLabel*>(header->cell(2));
        EXPECT_EQ((plain ? plain->text() : header->cell(2)->accessibleName()).toStdString(),
                  L10n::localizedString(filtered ? "位置" : "修改日期", "en"))
            << filtered;
    }
    searchFacet(*shell).setFavoritesOnly(false);
}

TEST_F(FilesPage, GridCellsAreTwoHundredHighAndHoldTheirWholeTile) {
    make({"a.pdf", "b.pdf"});
    open();
    const QRect cell = view->browserView()->cellRectInViewport(0);
    EXPECT_EQ(cell.height(), 200);
    for (const bool selected : {false, true})
        EXPECT_LE(ui::files::detail::tileNameArea(cell, selected).bottom(), cell.bottom()) << selected;
}

// A tile: the artwork 154 high inside 8 and 5 points of padding, the name area 6 below it, 30 high and 32 while
// selected, its label 4 in from both sides and 1 down while selected; the tile is hit inside its rounded shape
// of radius 16, selected or not.
TEST_F(FilesPage, ATilesNameAreaGrowsWhenSelectedAndItsHitShapeStaysRounded) {
    make({"a.pdf", "b.pdf"});
    open();
    auto* browser = view->browserView();
    const QRect cell = browser->cellRectInViewport(0);
    const QRect art = ui::files::detail::tileArtworkRect(cell);
    EXPECT_EQ(art, QRect(cell.left() + 8, cell.top() + 5, cell.width() - 16, 154));
    for (const bool selected : {false, true}) {
        const QRect area = ui::files::detail::tileNameArea(cell, selected);
        EXPECT_EQ(area, QRect(art.left(), art.bottom() + 1 + 6, art.width(), selected ? 32 : 30)) << selected;
        EXPECT_EQ(ui::files::detail::tileNameLabelRect(cell, selected),
                  QRect(area.left() + 4, area.top() + (selected ? 1 : 0), area.width() - 8, 30))
            << selected;
        if (selected) view->selectEntry("file:" + shell->items().front().id);
        const struct {
            QPoint at;
            bool hits;
        } points[] = {{cell.topLeft() + QPoint(1, 1), false},
                      {cell.bottomRight() - QPoint(1, 1), false},
                      {cell.topLeft() + QPoint(8, 8), true},
                      {QPoint(cell.center().x(), cell.top() + 1), true},
                      {cell.center(), true}};
        for (const auto& point : points)
            EXPECT_EQ(browser->indexAt(point.at).has_value(), point.hits)
                << selected << " " << point.at.x() - cell.left() << "," << point.at.y() - cell.top();
    }
}

// A drop, of a picture or of files, while no staging folder can be made is still taken: the import runs
// with nothing and says why.
TEST_F(FilesPage, ADropWithoutAStagingFolderReportsItThroughTheImport) {
    make({"a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "one.txt", "1");
    // A plain file where the temporary folder should be: no staging folder can be made inside it.
    test::writeFile(root / "not-a-folder", "x");
    environment.set("TMPDIR", (root / "not-a-folder").string());
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QMimeData web;
    web.setImageData(image);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "one.txt").string()))});
    for (const auto& [what, data] : {std::pair<const char*, QMimeData*>{"a picture", &web}, {"a file", &files}}) {
        shell->activePresentation = std::nullopt;
        EXPECT_TRUE(view->acceptExternalDrop(*data)) << what;
        waitIdle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 10'000)) << what;
        const auto alert = shell->activePresentation();
        ASSERT_TRUE(alert) << what;
        EXPECT_NE(alert->message.find("Could not make a temporary folder for the dropped items: "), std::string::npos)
            << what << ": " << alert->message;
        EXPECT_EQ(listed(), std::vector<std::string>{"x/a.pdf"}) << what;
    }
}

// A temporary folder that does not exist yet is made, with its parents, and the picture still comes in.
TEST_F(FilesPage, APictureDropMakesAMissingTemporaryFolderWithItsParents) {
    make({"a.pdf"});
    open();
    const fs::path temporary = root / "missing" / "tmp";
    environment.set("TMPDIR", temporary.string());
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(Qt::green);
    QMimeData web;
    web.setUrls({QUrl("https://example.com/leaf.gif")});
    web.setImageData(image);
    EXPECT_TRUE(view->acceptExternalDrop(web));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/x/leaf.png"); }, 10'000));
    waitIdle();
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_empty(temporary); }, 10'000));  // the staging folder is gone
}

// The page's own new-folder prompt, from the page menu: the default name, "Name" as placeholder, no message;
// Create makes the folder in the folder shown, Cancel makes nothing.
TEST_F(FilesPage, ThePageMenuNewFolderPromptCreatesInTheShownFolder) {
    make({"a.pdf"});
    open();
    const auto openPrompt = [&] {
        auto menu = view->contextMenu(std::nullopt);
        QAction* action = entryNamed(*menu, "New Folder");
        EXPECT_TRUE(action);
        if (action) action->trigger();
        return view->newFolderPrompt();
    };
    QDialog* prompt = openPrompt();
    ASSERT_TRUE(prompt);
    auto* name = prompt->findChild<QLineEdit*>("files.newFolder.name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "New Folder");
    EXPECT_EQ(name->placeholderText(), "Name");
    std::vector<QString> labels;
    for (auto* label : prompt->findChildren<QLabel*>()) labels.push_back(label->text());
    EXPECT_EQ(labels, std::vector<QString>{"New Folder"});  // a title, no message
    prompt->findChild<QPushButton*>("files.newFolder.cancel")->click();
    QTest::qWait(20);
    EXPECT_FALSE(view->newFolderPrompt());
    prompt = openPrompt();
    ASSERT_TRUE(prompt);
    prompt->findChild<QLineEdit*>("files.newFolder.name")->setText("Plans");
    prompt->findChild<QPushButton*>("files.newFolder.create")->click();
    EXPECT_FALSE(view->newFolderPrompt());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& paths = shell->directoryPaths();
        return std::find(paths.begin(), paths.end(), in("x/Plans")) != paths.end();
    }, 10'000));
    EXPECT_TRUE(fs::is_directory(store->filesURL() / "inbox/x/Plans"));
    // The next prompt starts from the default name again.
    prompt = openPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->findChild<QLineEdit*>("files.newFolder.name")->text(), "New Folder");
    prompt->reject();
}

// Information cards are as wide as the page allows up to 320 points: 252 high for a file, 190 for a folder.
// The prompt hands the name to the store exactly as typed, into the folder shown when Create is pressed; the
// store's refusal of a blank name comes back in the window's alert; Escape makes nothing.
TEST_F(FilesPage, TheNewFolderPromptHandsTheNameAsTypedToTheStore) {
    make({"a.pdf"});
    make({"b.pdf"}, "y");
    open();
    struct Case {
        const char* what;
        std::optional<QString> typed;  // none: the default name left as it is
        bool escape;
        std::optional<std::string> created;  // under inbox/y
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the default name", std::nullopt, false, "New Folder", false},
        {"an empty name", QString(), false, std::nullopt, true},
        {"spaces only", QString("   "), false, std::nullopt, true},
        {"escape", QString("Kept out"), true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell->currentDirectory = in("x");
        shell->activePresentation = std::nullopt;
        const auto before = store->fetchDirectoryPaths();
        view->beginNewFolder();
        QDialog* prompt = view->newFolderPrompt();
        ASSERT_TRUE(prompt);
        if (c.typed) prompt->findChild<QLineEdit*>("files.newFolder.name")->setText(*c.typed);
        shell->currentDirectory = in("y");  // the page moved on while the prompt was open
        if (c.escape)
            QTest::keyClick(prompt, Qt::Key_Escape);
        else
            prompt->findChild<QPushButton*>("files.newFolder.create")->click();
        QTest::qWait(20);
        EXPECT_FALSE(view->newFolderPrompt());
        waitIdle();
        QTest::qWait(20);
        if (c.created) {
            EXPECT_TRUE(fs::is_directory(store->filesURL() / "inbox/y" / *c.created));
            const auto& paths = shell->directoryPaths();
            EXPECT_NE(std::find(paths.begin(), paths.end(), in("y/" + *c.created)), paths.end());
        } else {
            EXPECT_EQ(store->fetchDirectoryPaths(), before);
        }
        EXPECT_EQ(shell->activePresentation().has_value(), c.refused);
        if (c.refused && shell->activePresentation()) {
            EXPECT_EQ(shell->activePresentation()->title, "Can’t Create the Folder");
            EXPECT_FALSE(shell->activePresentation()->message.empty());
        }
    }
}

TEST_F(FilesPage, InformationCardsTakeTheirSizeFromThePage) {
    make({"Sub", "a.pdf"});
    for (const auto& [width, expected] : std::vector<std::pair<int, double>>{{1000, 320}, {330, 306}}) {
        view.reset();
        open("x", QSize(width, 640));
        QTest::qWait(30);
        for (const auto& id : view->visibleSelectionIDs()) {
            const auto entry = *std::find_if(view->visibleEntries().begin(), view->visibleEntries().end(),
                                             [&](const auto& each) { return each.selectionID() == id; });
            view->showInfo(entry.isFolder() ? ui::browser::BrowserInfoTarget{entry.folderPath()}
                                            : ui::browser::BrowserInfoTarget{entry.item()});
            QTest::qWait(30);
            ASSERT_EQ(view->infoCards().size(), 1u);
            const auto frame = view->infoCards()[0]->frame();
            if (!frame) continue;  // no room beside the tile in the narrow page
            EXPECT_DOUBLE_EQ(frame->width(), expected) << id;
            EXPECT_DOUBLE_EQ(frame->height(), entry.isFolder() ? 190 : 252) << id;
            // The card's corners are continuous ones of radius 12: just inside each edge its fill begins where the
            // continuous outline does, not where a circular corner would.
            auto* card = view->infoCards()[0];
            QGraphicsEffect* shadow = card->graphicsEffect();
            if (shadow) shadow->setEnabled(false);  // its picture would hide the outline
            test::PaintedPaths paths(card->size());
            card->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
            if (shadow) shadow->setEnabled(true);
            std::optional<QPainterPath> shape;
            for (const auto& painted : paths.painted())
                if (painted.filled && painted.fill == ui::palette::themeSubtleFillColor() && !shape) shape = painted.path;
            ASSERT_TRUE(shape) << id;
            const QRectF local = frame->translated(-QPointF(card->pos()));
            QPainterPath circular;
            circular.addRoundedRect(local, 12, 12);
            const QPainterPath continuous = ui::continuousRoundedRect(local, 12);
            const std::pair<QPointF, QPointF> corners[] = {{local.topLeft(), {1, 1}},
                                                           {local.topRight(), {-1, 1}},
                                                           {local.bottomLeft(), {1, -1}},
                                                           {local.bottomRight(), {-1, -1}}};
            for (const auto& [corner, inwards] : corners) {
                // A quarter point in from the edge, going along it from the corner.
                const auto edge = [&](const QPainterPath& path) {
                    for (double t = 0; t < 20; t += 0.02)
                        if (path.contains(corner + QPointF(inwards.x() * t, inwards.y() * 0.25))) return t;
                    return 20.0;
                };
                const double painted = edge(*shape), smooth = edge(continuous), round = edge(circular);
                ASSERT_GT(std::abs(smooth - round), 0.5) << smooth << " " << round;
                EXPECT_LT(std::abs(painted - smooth), std::abs(painted - round)) << id << " corner " << corner.x() << ","
                                                                                 << corner.y();
            }
        }
    }
}

// The trash button's hover fill follows the pointer; coming back to the page gives the keys to the listing
// when it has an active entry.
// Selecting an entry (a click, a cell's accessible press, a button's action) gives the keys to the listing,
// wherever the focus was, so the arrows and Return act on it next.
TEST_F(FilesPage, SelectingAnEntryGivesTheKeysToTheListing) {
    make({"a.pdf", "b.pdf"});
    open();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* elsewhere = new QLineEdit(view.get());
    elsewhere->show();
    elsewhere->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(elsewhere->hasFocus());
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[1]);
    EXPECT_TRUE(view->browserView()->hasFocus());
    key(Qt::Key_Return);
    EXPECT_EQ(view->inlineRenameID(), std::optional<std::string>(ids[1]));
    view->cancelInlineRename();
    delete elsewhere;
}

TEST_F(FilesPage, TheTrashButtonHoversAndAReturnToThePageFocusesTheListing) {
    make({"a.pdf"});
    open();
    view->activateWindow();
    auto* trash = view->headerRow()->trashButton();
    const auto corner = [&] { return trash->grab().toImage().pixelColor(17, 2); };
    const QColor resting = corner();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(trash, &enter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return corner() == ui::palette::chromeHoverFill(); }, 10'000));
    EXPECT_NE(resting, ui::palette::chromeHoverFill());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(trash, &leave);
    EXPECT_TRUE(QTest::qWaitFor([&] { return corner() == resting; }, 10'000));

    view->selectEntry(view->visibleSelectionIDs()[0]);
    view->setPageActive(false);
    EXPECT_FALSE(view->browserView()->hasFocus());
    view->setPageActive(true);
    EXPECT_TRUE(view->browserView()->hasFocus());
}

// The trash and Delete take the selected folders in their sort order before the files, also where the manual
// order interleaves them; the current page going away removes its Quick Look arrow keys.
TEST_F(FilesPage, SelectedPathsPutFoldersInTheirOrderAndAGoingPageDropsItsArrowKeys) {
    make({"Beta", "Alpha", "a.pdf"});
    platform::SettingsStore::standard()->set("filesSortField", "manual");
    open();
    // The stored order: Beta, a.pdf, Alpha.
    store->setManualOrder({in("x/Alpha")}, in("x"), in("x/a.pdf"), false, std::vector<std::string>{in("x/Beta"), in("x/a.pdf"), in("x/Alpha")});
    make({"b.pdf"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().size() == 4 && listed()[0] == "x/Beta" && listed()[2] == "x/Alpha"; }, 10'000));
    view->selection().selectAll(view->visibleSelectionIDs());
    EXPECT_EQ(view->selectedManagedPaths()[0], in("x/Alpha"));
    EXPECT_EQ(view->selectedManagedPaths()[1], in("x/Beta"));
    // A drag of the selection carries the same paths in the same order, not the interleaved listing's.
    const auto& listing = view->visibleEntries();
    const auto file = std::find_if(listing.begin(), listing.end(), [&](const auto& e) { return e.orderKey() == in("x/a.pdf"); });
    ASSERT_NE(file, listing.end());
    const auto paths = view->selectedManagedPaths();
    ASSERT_TRUE(view->prepareDrag(int(file - listing.begin())));
    EXPECT_EQ(view->dragSession().managedPaths, paths);
    EXPECT_EQ(view->dragSession().fileItemIDs.size(), 2u);
    ui::GraphTrashDrag::current().reset();

    bool called = false;
    shell->quickLookArrowHandler = [&](BrowserArrow) { called = true; };
    view->setPageActive(false);
    view.reset();
    EXPECT_TRUE(shell->quickLookArrowHandler);  // a page in the background leaves it alone
    open();
    view.reset();
    EXPECT_FALSE(shell->quickLookArrowHandler);
    EXPECT_FALSE(called);
}

// Every change of the selected ids closes the information cards, also one made by a marquee or a reveal.
TEST_F(FilesPage, AMarqueeOrARevealThatChangesTheSelectionClosesTheCards) {
    make({"a.pdf", "b.pdf"});
    open();
    const auto entries = view->visibleEntries();
    ASSERT_EQ(entries.size(), 2u);
    const auto openCard = [&] {
        view->showInfo(ui::browser::BrowserInfoTarget{entries[0].item()});
        ASSERT_EQ(view->infoCards().size(), 1u);
    };
    openCard();
    const QRect first = view->browserView()->cellRect(0);
    emit view->browserView()->marqueeChanged(first.adjusted(10, 10, -10, -10), false);
    emit view->browserView()->marqueeEnded();
    EXPECT_EQ(view->selection().ids, std::set<std::string>{entries[0].selectionID()});
    EXPECT_TRUE(view->infoCards().empty());
    openCard();
    shell->fileBrowserRevealItemID = entries[1].item().id;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->fileBrowserRevealItemID(); }, 5'000));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{entries[1].selectionID()});
    EXPECT_TRUE(view->infoCards().empty());
}

}  // namespace tessaril::test

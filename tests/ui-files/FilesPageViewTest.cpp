// The Files page over a real vault in temporary XDG folders, offscreen, found by object names: a full folder
// in grid and list, ordering and reorder drops with their save and its failure, keys (rename, trash), drops
// from other applications, the accessible cells, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include "tests/ui-files/FilesPageFixture.hpp"

#include <QAccessible>
#include <QDragMoveEvent>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QToolButton>
#include <QMimeData>
#include <QPushButton>
#include <QPainter>
#include <QFileDialog>
#include <QPdfWriter>
#include <QTest>
#include <QToolTip>
#include <QUrl>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "vault/VaultStore.hpp"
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

TEST_F(FilesPage, ReturnRenamesKeepingTheExtension) {
    make({"archive.tar.gz", "other.txt"});
    open();
    view->selectEntry("file:" + store->fetchAllItems().front().id);
    for (const auto& item : store->fetchAllItems())
        if (item.name == "archive.tar.gz") view->selectEntry("file:" + item.id);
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

TEST_F(FilesPage, DeleteTrashesTheSelectionOnceFolderFirst) {
    make({"Sub", "a.pdf", "b.pdf", "keep.pdf"});
    open();
    const auto ids = view->visibleSelectionIDs();
    for (const auto& id : ids)
        if (id.find("keep") == std::string::npos) view->selection().select(id, ids, {false, true});
    for (const auto& entry : view->visibleEntries())
        if (entry.orderKey() == "inbox/x/keep.pdf") view->selection().deselect({entry.selectionID()});
    ASSERT_EQ(view->selection().ids.size(), 3u);
    key(Qt::Key_Delete);
    key(Qt::Key_Delete, Qt::NoModifier, true);  // the key held down: nothing more
    waitIdle();
    const auto entries = store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> names;
    for (const auto& entry : entries) names.insert(entry.name);
    EXPECT_EQ(names, (std::set<std::string>{"Sub", "a.pdf", "b.pdf"}));
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/keep.pdf"));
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
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/sunset.png"));
    EXPECT_TRUE(fs::is_empty(temporary.path()));  // the staging folder is gone
    // Text only, or no store: refused.
    QMimeData words;
    words.setText("just words");
    EXPECT_FALSE(view->acceptExternalDrop(words));
    shell->store = nullptr;
    EXPECT_FALSE(view->acceptExternalDrop(files));
    shell->store = store;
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
    waitIdle();
    ASSERT_TRUE(fs::exists(store->filesURL() / "inbox/x/one.txt"));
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
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/two.txt"));
    EXPECT_FALSE(shell->isImporting());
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
    // The phone button sits beside the creation control; no tooltips while a share is being created.
    auto* phone = bar.phoneImportButton();
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->size(), QSize(40, 40));
    EXPECT_FALSE(phone->toolTip().isEmpty());
    shell->isShareCreationPresented = true;
    EXPECT_TRUE(add->toolTip().isEmpty());
    EXPECT_TRUE(phone->toolTip().isEmpty());
    shell->isShareCreationPresented = false;
    // With the search field expanded only the filter buttons remain.
    ui::files::FilesPageActionsView narrow(*shell, true, nullptr);
    EXPECT_EQ(narrow.width(), 132);
    EXPECT_FALSE(narrow.findChild<QToolButton*>("global.add"));
    EXPECT_TRUE(narrow.findChild<QWidget*>("filter.tags"));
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
        // The tag button opens the panel with one chip per offered tag, most used first.
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_TRUE(tags->isActive());
        auto* travel = panel->findChild<QAbstractButton*>("tags.filter.chip.t1");
        ASSERT_TRUE(travel);
        EXPECT_TRUE(panel->findChild<QWidget*>("tags.filter.chip.t2"));
        EXPECT_FALSE(panel->findChild<QWidget*>("filter.tags.clear"));
        // A chip filters the listing to its files and shows the badge; Clear lifts it.
        QTest::mouseClick(travel, Qt::LeftButton);
        EXPECT_EQ(searchFacet(*shell).state().selectedFilterTagIDs, std::set<std::string>{"t1"});
        QTest::qWait(20);
        const auto shown = listed();  // the filter's order is not the point here
        EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), (std::set<std::string>{"x/a.pdf", "x/b.pdf"}));
        ASSERT_TRUE(panel->findChild<QWidget*>("filter.tags.clear"));
        view->grab();
        picture(std::string("files-tag-panel-") + (lang == "en-US" ? "en-light" : "zh-dark"));
        {
            const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
            ASSERT_TRUE(bar->grab().save(QString::fromStdString(
                (folder / (std::string("files-actions-") + (lang == "en-US" ? "en-light" : "zh-dark") + ".png")).string())));
        }
        // Closing the panel keeps the button filled while a tag is selected.
        QTest::mouseClick(tags, Qt::LeftButton);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_TRUE(tags->isActive());
        QTest::mouseClick(tags, Qt::LeftButton);
        QTest::mouseClick(panel->findChild<QWidget*>("filter.tags.clear"), Qt::LeftButton);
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
        EXPECT_FALSE(panel->isVisible());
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

TEST_F(FilesPage, ScreenReadersHearTheVisibleNames) {
    make({"Projects", "report.pdf", "notes.md"});
    open();
    view->selectEntry("folder:inbox/x/Projects");
    auto* browser = view->browserView();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(browser);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 3);
    std::set<QString> names;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* cell = list->child(i);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->role(), QAccessible::ListItem);
        names.insert(cell->text(QAccessible::Name));
        EXPECT_EQ(cell->state().selected, cell->text(QAccessible::Name) == "Projects");
    }
    EXPECT_EQ(names, (std::set<QString>{"Projects", "report.pdf", "notes.md"}));
    // The folder is also heard with its size, once the store has given it.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& sizes = shell->directorySizeCache();
        auto it = sizes.find("inbox/x/Projects");
        return it != sizes.end() && it->second.byteCount && !it->second.isPending;
    }, 60'000));
    const QString size = QString::fromStdString(L10n::byteCountString(*shell->directorySizeCache().at("inbox/x/Projects").byteCount));
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* cell = list->child(i);
        if (cell->text(QAccessible::Name) == "Projects") {
            EXPECT_TRUE(cell->text(QAccessible::Description).endsWith("Size " + size))
                << cell->text(QAccessible::Description).toStdString();
        }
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
}

// A tile's reading tooltip follows the kind its painting draws, whatever the case of the record's extension:
// a document tile says the page it was read to, other kinds say nothing.
TEST_F(FilesPage, ATileNamesItsReadingPageWhateverTheCaseOfItsExtension) {
    make({"a.pdf", "b.pdf", "c.txt"});
    state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
    state->setViewMode(ui::browser::FilesViewMode::grid);
    state->setSortField(FileBrowserSortField::name);
    struct Row {
        const char* name;
        const char* extension;
        bool says;
    };
    const std::vector<Row> rows = {{"a.pdf", "pdf", true}, {"b.pdf", "PDF", true}, {"c.txt", "TXT", false}};
    auto items = shell->items();
    std::map<std::string, DocumentReadingProgress> progress;
    for (auto& item : items)
        for (const auto& row : rows)
            if (item.name == row.name) {
                item.fileExtension = row.extension;
                progress[item.id] = {item.contentVersion, 4, 10};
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
    key(Qt::Key_Delete);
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
    EXPECT_EQ(mode->accessibleDescription(), "List view");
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
    EXPECT_TRUE(summary->text().startsWith("Filtered")) << summary->text().toStdString();
    EXPECT_TRUE(summary->text().endsWith(QString::fromStdString(shell->activeFilterLabels())));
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
    shell->importStatus = std::string("Importing 3 items");
    shell->isImporting = true;
    EXPECT_TRUE(status->isVisibleTo(view.get()));
    EXPECT_EQ(status->text(), "Importing 3 items");
    EXPECT_TRUE(ring->isVisibleTo(view.get()));
    EXPECT_FALSE(percent->isVisibleTo(view.get()));  // not known yet: the ring turns, no number
    shell->importReceptionProgress = 0.5;
    EXPECT_TRUE(percent->isVisibleTo(view.get()));
    EXPECT_EQ(percent->text(), QLocale("en-US").toString(50) + QLocale("en-US").percent());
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
        shell->importStatus = std::string(lang == "en-US" ? "Importing 12 items" : "正在导入 12 个项目");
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
    // The first file of the first row.
    ASSERT_GE(view->visibleEntries().size(), 3u);
    ASSERT_FALSE(view->visibleEntries()[2].isFolder());
    const std::optional<VaultItem> note = view->visibleEntries()[2].item();
    // The folder and the file selected: showing one's information opens the cards of both, in display order.
    view->selectEntry("folder:inbox/x/Projects");
    view->selection().select("file:" + note->id, view->visibleSelectionIDs(), {false, true});
    view->showInfo({*note});
    QTest::qWait(30);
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
    picture("files-empty-en-light");
}

}  // namespace
}  // namespace tessaril

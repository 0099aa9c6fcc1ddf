// The Files page over a real vault in temporary XDG folders, offscreen, found by object names: a full folder
// in grid and list, ordering and reorder drops with their save and its failure, keys (rename, trash), drops
// from other applications, the accessible cells, and pictures in both looks and languages.

#include <gtest/gtest.h>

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

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;

class FilesPage : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        language("en-US");
        store = std::make_shared<VaultStore>(root / "vault");
        makeShell();
    }
    void TearDown() override {
        view.reset();
        if (shell) {
            bool idle = false;
            shell->whenLibraryIdle([&] { idle = true; });
            QTest::qWaitFor([&] { return idle; }, 60'000);
        }
        shell.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void language(const std::string& code) { platform::SettingsStore::standard()->set("appLanguage", code); }
    void makeShell() {
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->libraryClock = &clock;
    }
    // Files (a dot in the name) and folders under the vault's files folder, then the listing republished.
    void make(const std::vector<std::string>& paths, const std::string& folder = "x") {
        for (const auto& path : paths) {
            const fs::path full = store->filesURL() / "inbox" / folder / path;
            if (path.find('.') == std::string::npos) {
                fs::create_directories(full);
            } else {
                fs::create_directories(full.parent_path());
                test::writeFile(full, std::string(100 + path.size() * 37, 'x'));
            }
        }
        reload();
    }
    void reload() {
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        shell->directoryPaths = store->fetchDirectoryPaths();
    }
    FilesGalleryView& open(const std::string& folder = "x", QSize size = {1000, 640}) {
        shell->currentDirectory = "inbox/" + folder;
        if (!state) state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
        view = std::make_unique<FilesGalleryView>(*shell, *state);
        view->resize(size);
        view->show();
        QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 60'000);
        QTest::qWait(20);
        return *view;
    }
    // The managed path of a path under inbox/.
    static std::string in(const std::string& path) { return "inbox/" + path; }
    std::vector<std::string> listed() {
        std::vector<std::string> keys;
        for (const auto& entry : view->visibleEntries()) keys.push_back(entry.orderKey().substr(6));
        return keys;
    }
    void waitIdle() {
        bool idle = false;
        shell->whenLibraryIdle([&] { idle = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle; }, 60'000));
    }
    void picture(const std::string& name) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(60);
        ASSERT_TRUE(view->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }
    void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers, QString(), autoRepeat);
        QApplication::sendEvent(view->browserView(), &press);
    }

    test::TempDir root{"files-page"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<FilesPageState> state;
    std::unique_ptr<FilesGalleryView> view;
};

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

// Internal drags: the payload, the preview, the hover targets and the drops, sent as the events a drag over
// the page delivers.
class FilesPageDrags : public FilesPage {
protected:
    int indexOf(const std::string& orderKey) {
        const auto& entries = view->visibleEntries();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].orderKey() == orderKey) return int(i);
        ADD_FAILURE() << orderKey << " is not listed";
        return 0;
    }
    // A point of the page over the entry's cell: `fraction` along its width, at its vertical middle.
    QPoint over(const std::string& orderKey, double fraction = 0.5) {
        view->browserView()->viewport()->repaint();  // the frames of the cells in view
        const QRect cell = view->browserView()->cellRectInViewport(indexOf(orderKey));
        const QPoint local(cell.left() + int(cell.width() * fraction), cell.top() + 70);
        return view->browserView()->viewport()->mapTo(view.get(), local);
    }
    void hover(const QMimeData& data, const QPoint& point) {
        QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &enter);
        QDragMoveEvent move(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &move);
        view->browserView()->viewport()->repaint();
    }
    bool drop(const QMimeData& data, const QPoint& point) {
        QDropEvent event(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
        ui::GraphTrashDrag::current().reset();
        return event.isAccepted();
    }
    void savePixmap(const QPixmap& pixmap, const std::string& name) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        ASSERT_TRUE(pixmap.save(QString::fromStdString((folder / (name + ".png")).string())));
    }
};

TEST_F(FilesPageDrags, ADragCarriesTheSelectionOrTheEntryUnderThePointer) {
    make({"Sub", "a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    // Nothing selected: the entry alone, its file as the URL, the marker of the page's own drags.
    auto data = view->prepareDrag(indexOf(in("x/a.pdf")));
    ASSERT_TRUE(data);
    EXPECT_EQ(view->dragSession().managedPaths, std::vector<std::string>{in("x/a.pdf")});
    EXPECT_TRUE(view->dragSession().allFiles());
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(fs::path(data->urls()[0].toLocalFile().toStdString()), store->filesURL() / "inbox/x/a.pdf");
    EXPECT_TRUE(data->hasFormat(ui::kManagedItemsMimeType));
    ASSERT_TRUE(ui::GraphTrashDrag::current());
    EXPECT_EQ(ui::GraphTrashDrag::current()->ids(), std::vector<std::string>{in("x/a.pdf")});
    ui::GraphTrashDrag::current().reset();
    // b and c selected: dragging c carries both in display order, but exports only c; dragging a, unselected,
    // carries a alone.
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[size_t(indexOf(in("x/b.pdf")))]);
    view->selection().select(ids[size_t(indexOf(in("x/c.pdf")))], ids, {false, true});
    data = view->prepareDrag(indexOf(in("x/c.pdf")));
    ASSERT_TRUE(data);
    EXPECT_EQ(view->dragSession().managedPaths, (std::vector<std::string>{in("x/b.pdf"), in("x/c.pdf")}));
    EXPECT_EQ(view->dragSession().fileItemIDs.size(), 2u);
    EXPECT_EQ(fs::path(data->urls()[0].toLocalFile().toStdString()), store->filesURL() / "inbox/x/c.pdf");
    ui::GraphTrashDrag::current().reset();
    data = view->prepareDrag(indexOf(in("x/a.pdf")));
    EXPECT_EQ(view->dragSession().managedPaths, std::vector<std::string>{in("x/a.pdf")});
    ui::GraphTrashDrag::current().reset();
    // A folder leaves the app as itself; it has no item id.
    data = view->prepareDrag(indexOf(in("x/Sub")));
    ASSERT_TRUE(data);
    EXPECT_EQ(fs::path(data->urls()[0].toLocalFile().toStdString()), store->filesURL() / "inbox/x/Sub");
    EXPECT_FALSE(view->dragSession().allFiles());
    ui::GraphTrashDrag::current().reset();
    // Previews: one picture, a stack with a badge of 2, three layers for five.
    const QPixmap one = view->dragPreview(indexOf(in("x/a.pdf")), 1);
    const QPixmap two = view->dragPreview(indexOf(in("x/a.pdf")), 2);
    const QPixmap five = view->dragPreview(indexOf(in("x/Sub")), 5);
    EXPECT_LT(one.width(), two.width());
    EXPECT_LT(two.width(), five.width());
    EXPECT_EQ(five.size(), view->dragPreview(indexOf(in("x/Sub")), 9).size());
    savePixmap(one, "files-drag-one");
    savePixmap(two, "files-drag-two");
    savePixmap(five, "files-drag-five-folder");
}

// With the mouse, as a user drags: a press on a selected entry must not narrow the selection, or a multiple
// selection could never be dragged; the click (press and release in place) narrows it.
TEST_F(FilesPageDrags, APressOnASelectedEntryKeepsTheSelectionForItsDragAndTheClickNarrowsIt) {
    make({"a.pdf", "b.pdf", "c.pdf", "d.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    const auto ids = view->visibleSelectionIDs();
    auto* surface = view->browserView()->viewport();
    const auto art = [&](const std::string& key) {
        const QRect cell = view->browserView()->cellRectInViewport(indexOf(in(key)));
        return QPoint(cell.center().x(), cell.top() + 60);
    };
    const auto pause = [] { QTest::qWait(QApplication::doubleClickInterval() + 50); };
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, art("x/b.pdf"));
    pause();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::ControlModifier, art("x/c.pdf"));
    pause();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::ControlModifier, art("x/d.pdf"));
    pause();
    const std::set<std::string> three{ids[1], ids[2], ids[3]};
    ASSERT_EQ(view->selection().ids, three);
    // The press that starts a drag of c: all three stay selected and the drag carries them in display order.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, art("x/c.pdf"));
    EXPECT_EQ(view->selection().ids, three);
    ASSERT_TRUE(view->prepareDrag(indexOf(in("x/c.pdf"))));
    EXPECT_EQ(view->dragSession().managedPaths,
              (std::vector<std::string>{in("x/b.pdf"), in("x/c.pdf"), in("x/d.pdf")}));
    ui::GraphTrashDrag::current().reset();
    // Let go in place: a click, so c alone is selected, and no rename starts from the picture.
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, art("x/c.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[2]});
    EXPECT_FALSE(view->hasPendingInlineRename());
    pause();
    // A press on an unselected entry still selects it at once; Ctrl on a selected one still toggles it off.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, art("x/a.pdf"));
    pause();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::ControlModifier, art("x/b.pdf"));
    pause();
    QTest::mousePress(surface, Qt::LeftButton, Qt::ControlModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::ControlModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
}

// The marquee with the mouse: dragged from empty space it selects the tiles it touches (in either direction);
// with Ctrl held at its start it adds them to the selection.
TEST_F(FilesPageDrags, AMarqueeFromEmptySpaceSelectsTheTilesItTouches) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    auto* browser = view->browserView();
    auto* surface = browser->viewport();
    surface->repaint();
    ASSERT_GE(browser->columnCount(), 4);
    const auto ids = view->visibleSelectionIDs();
    const QRect b = browser->cellRectInViewport(indexOf(in("x/b.pdf")));
    const QRect c = browser->cellRectInViewport(indexOf(in("x/c.pdf")));
    // Two corners in empty space: below b (between the rows) and in the free slot after the last tile.
    const QPoint start(b.center().x(), c.bottom() + 20);
    const QPoint end(c.right() + c.width() / 2, c.center().y());
    ASSERT_FALSE(browser->indexAt(start));
    ASSERT_FALSE(browser->indexAt(end));
    const auto drag = [&](QPoint from, QPoint to, Qt::KeyboardModifiers modifiers) {
        QTest::mousePress(surface, Qt::LeftButton, modifiers, from);
        for (int step = 1; step <= 4; ++step) {
            const QPoint at = from + (to - from) * step / 4;
            QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, modifiers);
            QApplication::sendEvent(surface, &move);
        }
        QTest::mouseRelease(surface, Qt::LeftButton, modifiers, to);
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    };
    drag(start, end, Qt::NoModifier);
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[1], ids[2]}));
    EXPECT_FALSE(browser->marqueeRect());  // gone once let go
    // The same rectangle the other way round.
    view->clearSelection();
    drag(end, start, Qt::NoModifier);
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[1], ids[2]}));
    // Ctrl keeps a and adds what the marquee touches.
    view->selectEntry(ids[0]);
    drag(end, QPoint(c.center().x(), c.bottom() + 20), Qt::ControlModifier);
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[2]}));
}

TEST_F(FilesPageDrags, DropsMoveIntoFoldersAndReorderInTheGaps) {
    make({"Sub", "a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    // d and e onto the middle of Sub: highlighted while over it, moved on the drop, the selection emptied.
    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[size_t(indexOf(in("x/d.pdf")))]);
    view->selection().select(ids[size_t(indexOf(in("x/e.pdf")))], ids, {false, true});
    auto data = view->prepareDrag(indexOf(in("x/d.pdf")));
    ASSERT_TRUE(data);
    hover(*data, over(in("x/Sub"), 0.5));
    EXPECT_EQ(view->dropTargetFolder(), std::optional<std::string>(in("x/Sub")));
    EXPECT_FALSE(view->reorderTarget());
    picture("files-drop-folder-en-light");
    // The outer quarter of the folder is the gap before it, not the folder.
    hover(*data, over(in("x/Sub"), 0.1));
    EXPECT_FALSE(view->dropTargetFolder());
    ASSERT_TRUE(view->reorderTarget());
    EXPECT_EQ(view->reorderTarget()->selectionID, "folder:" + in("x/Sub"));
    EXPECT_TRUE(drop(*data, over(in("x/Sub"), 0.5)));
    EXPECT_TRUE(view->selection().ids.empty());
    EXPECT_TRUE(view->dragSession().managedPaths.empty());
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/Sub/d.pdf"));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/Sub/e.pdf"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/x/d.pdf"));
    reload();
    QTest::qWait(20);
    // The folder's size follows the files moved into it (it was empty before: 0 B).
    const auto moved = std::int64_t(fs::file_size(store->filesURL() / "inbox/x/Sub/d.pdf") +
                                    fs::file_size(store->filesURL() / "inbox/x/Sub/e.pdf"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto& sizes = shell->directorySizeCache();
        const auto it = sizes.find(in("x/Sub"));
        return it != sizes.end() && !it->second.isPending && it->second.byteCount == moved;
    }, 10'000));
    ASSERT_EQ(listed(), (std::vector<std::string>{"x/Sub", "x/a.pdf", "x/b.pdf", "x/c.pdf"}));
    // A folder is never a target for itself.
    data = view->prepareDrag(indexOf(in("x/Sub")));
    hover(*data, over(in("x/Sub"), 0.5));
    EXPECT_FALSE(view->dropTargetFolder());
    EXPECT_FALSE(drop(*data, over(in("x/Sub"), 0.5)));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/Sub"));
    // c into the gap before a: the marker between Sub and a, the neighbours step aside; the drop switches to
    // the manual order with c before a.
    data = view->prepareDrag(indexOf(in("x/c.pdf")));
    hover(*data, over(in("x/a.pdf"), 0.1));
    ASSERT_TRUE(view->reorderTarget());
    EXPECT_EQ(view->reorderTarget()->managedPath, in("x/a.pdf"));
    EXPECT_TRUE(view->reorderTarget()->before);
    const auto gap = view->reorderGap();
    ASSERT_TRUE(gap.frame);
    EXPECT_EQ(gap.shift("folder:" + in("x/Sub")), -20);
    EXPECT_EQ(gap.shift(view->visibleSelectionIDs()[size_t(indexOf(in("x/a.pdf")))]), 20);
    picture("files-reorder-gap-en-light");
    // Back over c's own place: no target, and a drop there changes nothing.
    hover(*data, over(in("x/b.pdf"), 0.9));
    EXPECT_FALSE(view->reorderTarget());
    EXPECT_FALSE(view->reorderGap().frame);
    hover(*data, over(in("x/a.pdf"), 0.1));
    EXPECT_TRUE(drop(*data, over(in("x/a.pdf"), 0.1)));
    EXPECT_EQ(state->sortField(), FileBrowserSortField::manual);
    EXPECT_EQ(listed(), (std::vector<std::string>{"x/Sub", "x/c.pdf", "x/a.pdf", "x/b.pdf"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isSavingManualOrder(); }, 10'000));
    EXPECT_FALSE(view->reorderGap().frame);
    // The list in the dark: the band between two rows.
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    data = view->prepareDrag(indexOf(in("x/b.pdf")));
    const QRect row = view->browserView()->cellRectInViewport(indexOf(in("x/c.pdf")));
    const QPoint upper = view->browserView()->viewport()->mapTo(view.get(), QPoint(row.center().x(), row.top() + 5));
    hover(*data, upper);
    ASSERT_TRUE(view->reorderTarget());
    EXPECT_TRUE(view->reorderTarget()->before);
    ASSERT_TRUE(view->reorderGap().frame);
    EXPECT_EQ(view->reorderGap().frame->height(), 32);
    EXPECT_TRUE(view->reorderGap().shifts.empty());
    picture("files-reorder-gap-list-en-dark");
    QDragLeaveEvent leave;
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_FALSE(view->reorderTarget());
    ui::GraphTrashDrag::current().reset();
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
std::vector<QString> entries(const QMenu& menu) {
    std::vector<QString> shown;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            shown.push_back("-");
            continue;
        }
        shown.push_back(action->text() + (action->menu() ? ">" : "") + (action->isEnabled() ? "" : "(off)"));
    }
    return shown;
}
QAction* entryNamed(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title) return action;
    return nullptr;
}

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

TEST_F(FilesPage, ThePageMenuOffersCreationViewSortAndImports) {
    language("zh-Hans-CN");
    make({"Sub", "a.pdf"});
    open();
    QApplication::clipboard()->setText("only text");  // no file on the clipboard: no paste entry
    auto menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu), (std::vector<QString>{"新建文件夹", "新建 Markdown 文档", "新建 AI接力", "-", "查看方式>",
                                                    "排序方式>", "-", "导入文件…", "导入文件夹…", "从手机导入"}));
    // Sorts: manual first with its separator; the current field checked; choosing it again reverses.
    auto* sorts = menu->findChild<QMenu*>("files.menu.sort");
    ASSERT_TRUE(sorts);
    EXPECT_EQ(entries(*sorts), (std::vector<QString>{"手动排序", "-", "名称", "修改时间", "创建时间", "大小", "类型"}));
    entryNamed(*sorts, "大小")->trigger();
    EXPECT_EQ(state->sortField(), FileBrowserSortField::size);
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::descending);
    menu = view->contextMenu(std::nullopt);
    sorts = menu->findChild<QMenu*>("files.menu.sort");
    EXPECT_TRUE(entryNamed(*sorts, "大小")->isChecked());
    entryNamed(*sorts, "大小")->trigger();
    EXPECT_EQ(state->sortDirection(), BrowserSortDirection::ascending);
    // View mode through its submenu.
    auto* views = menu->findChild<QMenu*>("files.menu.viewMode");
    ASSERT_TRUE(views);
    entryNamed(*views, QString::fromStdString(L10n::localizedString("List View", "zh-Hans")))->trigger();
    EXPECT_EQ(state->viewMode(), ui::browser::FilesViewMode::list);
    // A note being created, a relay being made: their entries stay, disabled.
    shell->isCreatingNote = true;
    shell->isCreatingRelay = true;
    menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu)[1], "新建 Markdown 文档(off)");
    EXPECT_EQ(entries(*menu)[2], "新建 AI接力(off)");
    shell->isCreatingRelay = false;
    // The relay entry opens the relay dialog's flag and clears its last error.
    shell->relayCreationError = std::string("old failure");
    menu = view->contextMenu(std::nullopt);
    menu->actions()[2]->trigger();
    EXPECT_TRUE(shell->isRelayCreationPresented());
    EXPECT_FALSE(shell->relayCreationError());
    // A filter on: the sort menu has no manual entry.
    searchFacet(*shell).setFavoritesOnly(true);
    menu = view->contextMenu(std::nullopt);
    EXPECT_EQ(entries(*menu->findChild<QMenu*>("files.menu.sort")).front(), "名称");
    searchFacet(*shell).setFavoritesOnly(false);
    // A file on the clipboard and a selection: paste, then the share entry.
    const fs::path outside = root / "outside.txt";
    test::writeFile(outside, "from the clipboard");
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(outside.string()))});
    QApplication::clipboard()->setMimeData(data);
    view->selectEntry(view->visibleSelectionIDs().front());
    menu = view->contextMenu(std::nullopt);
    const auto shown = entries(*menu);
    ASSERT_EQ(shown.size(), 14u);
    EXPECT_EQ(shown[10], "-");
    EXPECT_EQ(shown[11], "粘贴");
    EXPECT_EQ(shown[12], "-");
    menu->actions()[11]->trigger();
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/outside.txt"));
    // "导入文件…" opens the panel for files; choosing two imports them into the folder shown.
    const fs::path second = root / "second.txt";
    test::writeFile(second, "second");
    view->contextMenu(std::nullopt)->actions()[7]->trigger();
    ASSERT_TRUE(view->importPanel());
    EXPECT_EQ(view->importPanel()->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(view->importPanel()->windowTitle(), "添加文件到 Tessaril");
    EXPECT_EQ(view->importPanel()->labelText(QFileDialog::Accept), "添加");
    emit view->importPanel()->filesSelected({QString::fromStdString(second.string())});
    waitIdle();
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/x/second.txt"));
    // A file chosen from inside the folder it would go into stays one file.
    const auto countIn = [&](const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    const auto before = countIn(store->filesURL() / "inbox/x");
    emit view->importPanel()->filesSelected({QString::fromStdString((store->filesURL() / "inbox/x/second.txt").string())});
    waitIdle();
    EXPECT_EQ(countIn(store->filesURL() / "inbox/x"), before);
    view->importPanel()->close();
    view->contextMenu(std::nullopt)->actions()[8]->trigger();
    ASSERT_TRUE(view->importPanel());
    EXPECT_EQ(view->importPanel()->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(view->importPanel()->windowTitle(), "添加文件夹到 Tessaril");
    view->importPanel()->close();
}

// The tag and meaning entries say in the app's bubble what they do, or why they are off, while the pointer
// is on them; an entry without a text shows none, and the bubble goes with the menu.
TEST_F(FilesPage, TheMetadataEntriesExplainThemselvesInTheAppsBubble) {
    language("zh-Hans-CN");
    make({"a.pdf"});
    open();
    const auto ids = view->visibleSelectionIDs();
    ASSERT_EQ(ids.size(), 1u);
    view->selectEntry(ids[0]);
    auto& presenter = ui::TooltipPresenter::shared();
    const struct {
        std::vector<std::string> tags;
        const char* entry;
        const char* tooltip;  // nullptr: none
    } rows[] = {{{}, "复制我的定义", "此文件没有我的定义"},
                {{}, "复制标签", "此文件没有标签"},
                {{"t1"}, "复制标签", "复制此文件的标签"},
                {{}, "调整标签…", nullptr}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        std::map<std::string, std::set<std::string>> tags;
        if (!row.tags.empty()) tags[ids[0].substr(5)] = std::set<std::string>(row.tags.begin(), row.tags.end());
        shell->itemTagIDs = tags;
        auto menu = view->contextMenu(ids[0]);
        menu->popup(view->mapToGlobal(QPoint(20, 20)));
        QApplication::processEvents();
        QAction* action = entryNamed(*menu, QString::fromStdString(L10n::localizedString(row.entry, "zh-Hans")));
        ASSERT_TRUE(action);
        const QPoint at = menu->actionGeometry(action).center();
        QMouseEvent move(QEvent::MouseMove, at, menu->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(menu.get(), &move);
        if (row.tooltip) {
            EXPECT_TRUE(presenter.isShowing());
            EXPECT_EQ(presenter.owner(), menu.get());
            EXPECT_EQ(presenter.shownText().toStdString(), L10n::localizedString(row.tooltip, "zh-Hans"));
            EXPECT_EQ(ui::menuItemTooltip(action), presenter.shownText());
            // Beside the pointer: centred on it unless the screen's edge pushes it.
            const QRect bubble = presenter.bubble()->geometry();
            EXPECT_TRUE(bubble.top() > menu->mapToGlobal(at).y() || bubble.bottom() < menu->mapToGlobal(at).y());
        } else {
            EXPECT_FALSE(presenter.isShowing());
        }
        menu->hide();
        QApplication::processEvents();
        EXPECT_FALSE(presenter.isShowing());
    }
}

TEST_F(FilesPage, FileAndFolderMenusFollowTheSelection) {
    language("zh-Hans-CN");
    make({"Sub", "a.pdf", "b.pdf"});
    open();
    // The desktop's file manager stands where the key names Finder.
    const QString finder = QString::fromStdString(L10n::localizedString("在 Finder 中显示", "zh-Hans"));
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();  // Sub, a.pdf, b.pdf
    const std::string a = ids[1], b = ids[2];
    view->selectEntry(a);
    auto menu = view->contextMenu(a);
    auto shown = entries(*menu);
    // The share entry's title is the sharing menu's own.
    ASSERT_EQ(shown.size(), 18u);
    shown[10] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{"打开", "打开方式>", finder, "-", "重命名", "制作副本", "快速预览",
                                           "显示简介", "-", "复制", "share>", "-", "调整标签…", "复制我的定义(off)",
                                           "复制标签(off)", "-", "移动…", "移到回收站"}));
    EXPECT_TRUE(menu->findChild<QAction*>("browser.info.file"));
    // "调整标签…" asks the file-metadata sheet for the clicked file.
    entryNamed(*menu, "调整标签…")->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(shell->fileMetadataRequest()->mode, FileMetadataRequest::Mode::adjustTags);
    EXPECT_EQ(shell->fileMetadataRequest()->itemIDs, std::vector<std::string>{a.substr(5)});
    shell->fileMetadataRequest = std::nullopt;
    // Two files selected: no rename or duplicate; the tag commands and manual links act on both.
    view->selection().select(b, ids, {false, true});
    menu = view->contextMenu(a);
    shown = entries(*menu);
    EXPECT_FALSE(entryNamed(*menu, "重命名"));
    EXPECT_FALSE(entryNamed(*menu, "复制我的定义"));
    EXPECT_TRUE(menu->findChild<QAction*>("browser.info.selection"));
    ASSERT_TRUE(entryNamed(*menu, "建立手动连接"));
    entryNamed(*menu, "调整标签…")->trigger();
    ASSERT_TRUE(shell->fileMetadataRequest());
    EXPECT_EQ(shell->fileMetadataRequest()->itemIDs, (std::vector<std::string>{a.substr(5), b.substr(5)}));
    shell->fileMetadataRequest = std::nullopt;
    // With the folder in the selection the tag and link commands go.
    view->selection().select(ids[0], ids, {false, true});
    menu = view->contextMenu(a);
    EXPECT_FALSE(entryNamed(*menu, "调整标签…"));
    EXPECT_FALSE(entryNamed(*menu, "建立手动连接"));
    // A right click outside the selection: the single-file menu of that file, the selection kept as it is
    // until the click selects the file.
    view->selectEntry(a);
    menu = view->contextMenu(b);
    EXPECT_TRUE(entryNamed(*menu, "重命名"));
    // Copied tags of a file: "粘贴标签" in another file's menu, asking for a paste onto it.
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{a.substr(5), {"t1"}}};
    menu = view->contextMenu(a);
    EXPECT_TRUE(entryNamed(*menu, "复制标签")->isEnabled());
    EXPECT_FALSE(entryNamed(*menu, "粘贴标签"));
    // Folder menus: single, then within a multiple selection.
    view->selectEntry(ids[0]);
    menu = view->contextMenu(ids[0]);
    shown = entries(*menu);
    shown[9] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{"打开", finder, "-", "重命名", "制作副本", "快速预览", "显示简介", "-",
                                           "复制", "share>", "-", "移动…", "移到回收站"}));
    view->selection().select(a, ids, {false, true});
    menu = view->contextMenu(ids[0]);
    shown = entries(*menu);
    shown[5] = "share>";
    EXPECT_EQ(shown, (std::vector<QString>{finder, "快速预览", "显示简介", "-", "复制", "share>", "-", "移动…",
                                           "移到回收站"}));
    // An entry that is no longer listed gives the page menu.
    EXPECT_EQ(entries(*view->contextMenu(std::string("file:gone"))).front(), "新建文件夹");
}

// The file menu's Open With choices come from the page's cache: one desktop query per file version, kept
// while the menu is opened again.
TEST_F(FilesPage, TheOpenWithChoicesAreKeptPerFileVersion) {
    make({"a.txt", "b.txt"});
    open();
    const auto idOf = [&](const std::string& name) {
        for (const auto& entry : view->visibleEntries())
            if (!entry.isFolder() && entry.item().name == name) return entry.selectionID();
        ADD_FAILURE() << name;
        return std::string();
    };
    const auto openWithMenu = [&](const std::string& name) {
        auto menu = view->contextMenu(idOf(name));
        EXPECT_TRUE(menu && menu->findChild<QMenu*>("files.openWithMenu")) << name;
    };
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 1u);
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 1u);
    openWithMenu("b.txt");
    EXPECT_EQ(view->openWithCache().size(), 2u);
    // A new version of a.txt is another file to ask about.
    test::writeFile(store->filesURL() / "inbox/x/a.txt", "changed content of a");
    reload();
    QTest::qWait(20);
    openWithMenu("a.txt");
    EXPECT_EQ(view->openWithCache().size(), 3u);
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

TEST(FilesPageMeanings, CopyingAMeaningNeedsTextOfAtMost256Characters) {
    struct Case {
        std::string meaning;
        bool copies;
        std::string tooltip;
    };
    const std::string wide = "定";  // one character, three bytes
    std::string w256, w257;
    for (int i = 0; i < 256; ++i) w256 += wide;
    w257 = w256 + wide;
    for (const auto& c : std::vector<Case>{{w256, true, "复制此文件的我的定义"},
                                           {w257, false, "定义超过 256 字，请先修改"},
                                           {" \n\t ", false, "此文件没有我的定义"},
                                           {std::string(300, ' '), false, "定义超过 256 字，请先修改"},
                                           {"e\xCC\x81", true, "复制此文件的我的定义"}}) {
        EXPECT_EQ(ui::files::meaningCanBeCopied(c.meaning), c.copies) << c.meaning.size();
        EXPECT_EQ(ui::files::meaningCopyTooltipKey(c.meaning), c.tooltip) << c.meaning.size();
    }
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
    const QPoint name(cell.center().x(), cell.top() + 140 + 16);  // under the picture, on the name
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

TEST_F(FilesPageDrags, FilesDroppedOnATagAreTaggedAfterTheConfirmation) {
    make({"Sub", "a.pdf", "b.pdf", "c.pdf"});
    make({"tagged.txt"}, "y");  // the panel offers tags in use: one file elsewhere carries it
    store->createTag("Travel");
    const std::string tag = store->fetchTagsWithUsage().front().id;
    std::string tagged;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "tagged.txt") tagged = item.id;
    store->updateTagAssignments({tagged}, {tag}, {});
    shell->allTags = store->fetchTagsWithUsage();
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{tagged, {tag}}};
    shell->refreshFilterTags();
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    const auto ids = view->visibleSelectionIDs();
    std::vector<std::string> files{ids[1].substr(5), ids[2].substr(5), ids[3].substr(5)};
    // The panel closed: refused.
    EXPECT_FALSE(view->handleTagDrop(files, tag));
    searchFacet(*shell).setTagFilterPanelExpanded(true);
    QTest::qWait(30);
    auto* panel = view->findChild<ui::files::TagFilterInlinePanel*>();
    ASSERT_TRUE(panel && panel->isVisible());
    EXPECT_FALSE(view->handleTagDrop({}, tag));
    EXPECT_FALSE(view->handleTagDrop(files, "no-such-tag"));
    // Three files dragged onto the chip: it lights up; the drop asks first, naming three and the tag.
    view->selectEntry(ids[1]);
    view->selection().select(ids[3], ids, {true, false});
    auto data = view->prepareDrag(1);
    ASSERT_TRUE(data);
    QRect chip;
    for (const auto& [id, frame] : panel->chipFrames())
        if (id == tag) chip = frame;
    ASSERT_FALSE(chip.isEmpty());
    const QPoint onChip = panel->mapTo(view.get(), chip.center());
    hover(*data, onChip);
    EXPECT_EQ(view->dropTargetTagID(), std::optional<std::string>(tag));
    EXPECT_TRUE(drop(*data, onChip));
    ASSERT_TRUE(view->pendingQuickTagDrop());
    EXPECT_EQ(view->pendingQuickTagDrop()->itemIDs, files);
    ASSERT_TRUE(view->quickTagAlert());
    EXPECT_EQ(view->quickTagAlert()->text().toStdString(), ui::files::quickTagConfirmationTitle(*view->pendingQuickTagDrop()));
    EXPECT_NE(view->quickTagAlert()->text().indexOf("3"), -1);
    EXPECT_NE(view->quickTagAlert()->text().indexOf("Travel"), -1);
    picture("files-quick-tag-en-light");
    // Leaving the tag keeps the highlight of the tag awaiting the answer; cancelling tags nothing.
    QDragLeaveEvent leave;
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_EQ(view->dropTargetTagID(), std::optional<std::string>(tag));
    view->quickTagAlert()->findChild<QPushButton*>("files.quickTagConfirm.cancel")->click();
    EXPECT_FALSE(view->pendingQuickTagDrop());
    EXPECT_FALSE(view->dropTargetTagID());
    waitIdle();
    EXPECT_EQ(store->fetchItemTagAssignments().size(), 1u);
    // Confirmed: the three files carry the tag, which flashes for a moment.
    ASSERT_TRUE(view->handleTagDrop(files, tag));
    view->quickTagAlert()->findChild<QPushButton*>("files.quickTagConfirm.add")->click();
    // The first importance pass after tagging keeps its notice up for a while on the library clock.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->flashingTagID().has_value() || clock.sleepers() > 0; }, 10'000));
    if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->flashingTagID().has_value(); }, 10'000));
    EXPECT_EQ(store->fetchItemTagAssignments().size(), 4u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->flashingTagID().has_value(); }, 5'000));
    // A folder in the drag: the chip does not take it.
    view->selectEntry(ids[0]);
    data = view->prepareDrag(0);
    hover(*data, onChip);
    EXPECT_FALSE(view->dropTargetTagID());
    ui::GraphTrashDrag::current().reset();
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

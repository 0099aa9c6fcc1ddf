// The Files page's drags: what a drag carries, a press on a selection, the marquee, drops that move into
// folders or reorder, and files dropped on a tag.

#include "tests/ui-files/FilesPageFixture.hpp"

#include <QDragMoveEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <QVariantAnimation>

#include <algorithm>

#include "tests/support/AnimationHold.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/window/GraphTrashDrag.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;
using test::FilesPage;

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
    // Whether the page answers the move with an operation (an ignored move shows none).
    bool hover(const QMimeData& data, const QPoint& point) {
        QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &enter);
        QDragMoveEvent move(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &move);
        view->browserView()->viewport()->repaint();
        return move.isAccepted();
    }
    bool drop(const QMimeData& data, const QPoint& point) {
        QDropEvent event(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
        ui::GraphTrashDrag::current().reset();
        return event.isAccepted();
    }
    // The tag panel offers tags in use: "Travel" is given to a file in folder "y"; then the page opens, sorted
    // by name. Returns the tag's id.
    std::string openWithATagInUse() {
        make({"tagged.txt"}, "y");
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
        return tag;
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
    // Deeper layers and the badge reach into the padding: the picture keeps the front layer's size.
    EXPECT_EQ(one.size(), two.size());
    EXPECT_EQ(two.size(), five.size());
    EXPECT_EQ(five.size(), view->dragPreview(indexOf(in("x/Sub")), 9).size());
    // The count's badge is the system red, laid down with the whole stack at 0.7.
    const auto hasBadgeRed = [](const QPixmap& pixmap) {
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor red = ui::palette::red();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (std::abs(pixel.alpha() - 178) <= 2 && std::abs(pixel.red() - red.red()) <= 2 &&
                    std::abs(pixel.green() - red.green()) <= 2 && std::abs(pixel.blue() - red.blue()) <= 2)
                    return true;
            }
        return false;
    };
    EXPECT_TRUE(hasBadgeRed(two));
    EXPECT_FALSE(hasBadgeRed(one));
    // The layers are as wide as the dragged tile's artwork (its cell less 16), never below 132, in 12 of padding.
    const int artwork = std::max(view->browserView()->cellRect(indexOf(in("x/a.pdf"))).width() - 16, 132);
    EXPECT_EQ(one.deviceIndependentSize(), QSizeF(artwork + 24, 154 + 24));
    view->resize(1300, 640);  // wider columns, wider tiles
    QTest::qWait(20);
    const int wider = std::max(view->browserView()->cellRect(indexOf(in("x/a.pdf"))).width() - 16, 132);
    ASSERT_GT(wider, artwork);
    EXPECT_GE(view->dragPreview(indexOf(in("x/a.pdf")), 1).deviceIndependentSize().width(), wider + 24);
    view->resize(1000, 640);
    QTest::qWait(20);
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
    // An unselected entry is selected when the click is let go, not at its press; Ctrl toggles a selected
    // one off on the click too.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[2]});
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[0]});
    pause();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::ControlModifier, art("x/b.pdf"));
    pause();
    QTest::mousePress(surface, Qt::LeftButton, Qt::ControlModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[1]}));
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::ControlModifier, art("x/a.pdf"));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
    pause();
    // A press on an unselected entry that turns into a drag carries that entry alone and selects nothing.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, art("x/d.pdf"));
    ASSERT_TRUE(view->prepareDrag(indexOf(in("x/d.pdf"))));
    EXPECT_EQ(view->dragSession().managedPaths, std::vector<std::string>{in("x/d.pdf")});
    ui::GraphTrashDrag::current().reset();
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, art("x/d.pdf"));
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

// In the list, a tap on the column titles (on a sort title or beside the titles) is no tap on empty space and
// keeps the selection; a tap below the rows clears it.
TEST_F(FilesPageDrags, ATapOnTheListHeaderKeepsTheSelection) {
    make({"a.pdf", "b.pdf"});
    open();
    state->setViewMode(ui::browser::FilesViewMode::list);
    QTest::qWait(20);
    auto* header = view->findChild<QWidget*>("files.listHeader");
    ASSERT_TRUE(header && header->isVisible());
    auto* browser = view->browserView();
    auto* surface = browser->viewport();
    surface->repaint();
    QPoint beside(-1, header->height() / 2);
    for (int x = 0; x < header->width() && beside.x() < 0; ++x)
        if (!header->childAt(x, beside.y())) beside.setX(x);
    ASSERT_GE(beside.x(), 0) << "the titles leave no room in the header";
    const QRect lastRow = browser->cellRectInViewport(1);
    ASSERT_FALSE(browser->indexAt(QPoint(lastRow.center().x(), lastRow.bottom() + 40)));
    struct Case {
        const char* name;
        QWidget* target;
        QPoint at;
        bool clears;
    };
    auto* title = header->findChild<QWidget*>("files.listHeader.1");
    ASSERT_TRUE(title);
    const Case cases[] = {
        {"sort title", title, title->rect().center(), false},
        {"beside the titles", header, beside, false},
        {"below the rows", surface, QPoint(lastRow.center().x(), lastRow.bottom() + 40), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = view->visibleSelectionIDs();
        view->selectEntry(ids[0]);
        view->selection().select(ids[1], ids, {false, true});
        ASSERT_EQ(view->selection().ids.size(), 2u);
        QTest::mouseClick(c.target, Qt::LeftButton, Qt::NoModifier, c.at);
        EXPECT_EQ(view->selection().ids.empty(), c.clears);
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    }
}

// A click is let go less than 5 points from its press; a marquee begins 6 points from its press, and a marquee
// that would leave the selected set as it is writes nothing (the active entry stays).
TEST_F(FilesPageDrags, AClickStaysWithinFivePointsAndAMarqueeStartsAtSix) {
    make({"a.pdf", "b.pdf", "c.pdf"});
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    QTest::qWait(20);
    auto* browser = view->browserView();
    auto* surface = browser->viewport();
    surface->repaint();
    const auto ids = view->visibleSelectionIDs();
    const QRect a = browser->cellRectInViewport(indexOf(in("x/a.pdf")));
    const QRect b = browser->cellRectInViewport(indexOf(in("x/b.pdf")));
    const QPoint onB(b.center().x(), b.top() + 60);
    const auto pause = [] { QTest::qWait(QApplication::doubleClickInterval() + 50); };
    const auto selectAB = [&] {
        view->selectEntry(ids[0]);
        view->selection().select(ids[1], ids, {false, true});
        surface->update();
    };
    // A plain press on one of two selected entries, let go 5 points away: no click, both stay selected.
    selectAB();
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, onB);
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, onB + QPoint(4, 3));
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[1]}));
    pause();
    // Let go 3.6 points away: a click, which narrows the selection to b.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, onB);
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, onB + QPoint(3, 2));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
    pause();
    // The tile is hit within its rounded shape: a click in the corner outside its rounding is on empty space
    // and clears the selection; just inside the rounding it selects the tile.
    selectAB();
    const QPoint corner = b.topLeft() + QPoint(1, 1);
    ASSERT_FALSE(browser->indexAt(corner));
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, corner);
    EXPECT_TRUE(view->selection().ids.empty());
    pause();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, b.topLeft() + QPoint(6, 6));
    EXPECT_EQ(view->selection().ids, std::set<std::string>{ids[1]});
    pause();
    // From empty space under a: 5 points of travel draw no marquee and the release is a click on empty space.
    const QPoint empty(a.center().x(), a.bottom() + 20);
    ASSERT_FALSE(browser->indexAt(empty));
    const auto moveTo = [&](QPoint at, Qt::KeyboardModifiers modifiers) {
        QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, modifiers);
        QApplication::sendEvent(surface, &move);
    };
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, empty);
    moveTo(empty + QPoint(3, -4), Qt::NoModifier);
    EXPECT_FALSE(browser->marqueeRect());
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, empty + QPoint(3, -4));
    EXPECT_TRUE(view->selection().ids.empty());
    pause();
    // 6 points: a marquee.
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, empty);
    moveTo(empty + QPoint(6, 0), Qt::NoModifier);
    EXPECT_TRUE(browser->marqueeRect());
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, empty + QPoint(6, 0));
    EXPECT_FALSE(browser->marqueeRect());
    pause();
    // a and b selected, b active; a Ctrl marquee that touches only a changes nothing, so b stays active.
    selectAB();
    ASSERT_EQ(view->selection().activeID, ids[1]);
    QTest::mousePress(surface, Qt::LeftButton, Qt::ControlModifier, empty);
    moveTo(QPoint(a.center().x() + 10, a.bottom() - 10), Qt::ControlModifier);
    ASSERT_TRUE(browser->marqueeRect());
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::ControlModifier, QPoint(a.center().x() + 10, a.bottom() - 10));
    EXPECT_EQ(view->selection().ids, (std::set<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(view->selection().activeID, ids[1]);
    EXPECT_EQ(view->selection().anchorID, ids[1]);
}

// With the favourites filter on, no folders are listed and a drag between two files offers no reordering: no
// target, no marker, nothing steps aside.
TEST_F(FilesPageDrags, AFilteredPageListsNoFoldersAndOffersNoReordering) {
    make({"Sub", "a.pdf", "b.pdf", "c.pdf"});
    auto items = shell->items();
    for (auto& item : items) item.isFavorite = true;
    shell->items = items;
    open();
    state->setSortField(FileBrowserSortField::name);
    state->setSortDirection(BrowserSortDirection::ascending);
    struct Case {
        bool favouritesOnly;
        bool folderListed;
        bool reorders;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, false}}) {
        SCOPED_TRACE(c.favouritesOnly);
        searchFacet(*shell).setFavoritesOnly(c.favouritesOnly);
        QTest::qWait(20);
        const auto shown = listed();
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "x/Sub") != shown.end(), c.folderListed);
        auto data = view->prepareDrag(indexOf(in("x/c.pdf")));
        ASSERT_TRUE(data);
        hover(*data, over(in("x/a.pdf"), 0.1));
        EXPECT_EQ(view->reorderTarget().has_value(), c.reorders);
        EXPECT_EQ(view->reorderGap().frame.has_value(), c.reorders);
        QDragLeaveEvent leave;
        QApplication::sendEvent(view.get(), &leave);
        ui::GraphTrashDrag::current().reset();
    }
    searchFacet(*shell).setFavoritesOnly(false);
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
    // The card of an entry that stays where it is: emptying the selection on the drop closes it too.
    view->showInfo(ui::browser::BrowserInfoTarget{view->visibleEntries()[size_t(indexOf(in("x/a.pdf")))].item()});
    ASSERT_EQ(view->infoCards().size(), 1u);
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
    EXPECT_TRUE(view->infoCards().empty());
    picture("files-drop-folder-done-en-light");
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
    // The neighbours ease aside over 0.18 s: on their way half through, all the way after.
    {
        const std::string after = view->visibleSelectionIDs()[size_t(indexOf(in("x/a.pdf")))];
        const std::string before = "folder:" + in("x/Sub");
        {
            const test::AnimationHold halfWay(view.get(), 90);
            EXPECT_NE(std::find(halfWay.durations().begin(), halfWay.durations().end(), 180),
                      halfWay.durations().end());
            EXPECT_EQ(view->displayedShift(after), 10);
            EXPECT_EQ(view->displayedShift(before), -10);
            // Along the ease-in-out curve.
            int eased = 0;
            for (auto* animation : view->findChildren<QVariantAnimation*>())
                if (animation->duration() == 180 && animation->state() == QAbstractAnimation::Paused) {
                    ++eased;
                    EXPECT_NEAR(animation->easingCurve().valueForProgress(0.25), ui::easeInOutCurve().valueForProgress(0.25),
                                1e-4);
                }
            EXPECT_EQ(eased, 1);
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return view->displayedShift(after) == 20 && view->displayedShift(before) == -20; },
            10'000));
    }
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


TEST_F(FilesPageDrags, ExternalDragsShowAnOperationOnlyForFilesOrPicturesAndOnlyOnTheActivePage) {
    make({"a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "one.txt", "1");
    const QPoint point = over(in("x/a.pdf"));
    struct Case {
        const char* name;
        std::function<void(QMimeData&)> fill;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"a file", [&](QMimeData& data) { data.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "one.txt").string()))}); }, true},
        {"a web address only", [](QMimeData& data) { data.setUrls({QUrl("https://example.com/page.html")}); }, false},
        {"a web picture", [](QMimeData& data) {
             QImage image(8, 8, QImage::Format_RGB32);
             image.fill(Qt::blue);
             data.setUrls({QUrl("https://example.com/p.jpg")});
             data.setImageData(image);
         }, true},
        {"text", [](QMimeData& data) { data.setText("words"); }, false},
    };
    for (const auto& c : cases) {
        QMimeData data;
        c.fill(data);
        EXPECT_EQ(hover(data, point), c.accepted) << c.name;
    }
    EXPECT_TRUE(view->acceptDrops());
    view->setPageActive(false);
    EXPECT_FALSE(view->acceptDrops());
    view->setPageActive(true);
    EXPECT_TRUE(view->acceptDrops());
}

TEST_F(FilesPageDrags, FilesDroppedOnATagAreTaggedAfterTheConfirmation) {
    make({"Sub", "a.pdf", "b.pdf", "c.pdf"});
    const std::string tag = openWithATagInUse();
    const auto ids = view->visibleSelectionIDs();
    std::vector<std::string> files{ids[1].substr(5), ids[2].substr(5), ids[3].substr(5)};
    // The panel closed: refused.
    EXPECT_FALSE(view->handleTagDrop(files, tag));
    searchFacet(*shell).setTagFilterPanelExpanded(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 1.0; }, 5'000));
    auto* panel = view->findChild<ui::files::TagFilterInlinePanel*>();
    ASSERT_TRUE(panel && panel->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->height() > 0; }, 5'000));  // laid out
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
    EXPECT_TRUE(hover(*data, onChip));
    EXPECT_EQ(view->dropTargetTagID(), std::optional<std::string>(tag));
    // Over the panel beside the chips there is nothing to drop on: no operation.
    const QPoint besideChips = panel->mapTo(view.get(), QPoint(panel->width() - 3, panel->height() - 3));
    ASSERT_FALSE(chip.contains(QPoint(panel->width() - 3, panel->height() - 3)));
    EXPECT_FALSE(hover(*data, besideChips));
    EXPECT_FALSE(view->dropTargetTagID());
    EXPECT_TRUE(hover(*data, onChip));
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
    // A folder in the drag: the chip does not take it, and the panel shows no operation.
    view->selectEntry(ids[0]);
    data = view->prepareDrag(0);
    EXPECT_FALSE(hover(*data, onChip));
    EXPECT_FALSE(view->dropTargetTagID());
    ui::GraphTrashDrag::current().reset();
}

// Files only, over the tag panel, the drop host shrinks the drag's images to half (16 at least), fades them to
// half strength and puts them just above the pointer; off the panel, on leaving the page or with a folder in
// the drag they are as they were. Each drag starts from a clean state.
// The image on screen follows them: the drag's follower window shows the shrunk picture at its place from the
// pointer and the first one again after.
// Escape on the confirmation cancels as its Cancel button does; a confirmed tagging that changes nothing
// (every file has the tag already) lights no tag.
TEST_F(FilesPageDrags, ATagDropThatTagsNothingLightsNoTagAndEscapeCancels) {
    make({"a.pdf"});
    const std::string tag = openWithATagInUse();
    searchFacet(*shell).setTagFilterPanelExpanded(true);
    std::string tagged;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "tagged.txt") tagged = item.id;
    ASSERT_TRUE(view->handleTagDrop({tagged}, tag));
    ASSERT_TRUE(view->quickTagAlert());
    QTest::keyClick(view->quickTagAlert(), Qt::Key_Escape);
    QTest::qWait(20);
    EXPECT_FALSE(view->pendingQuickTagDrop());
    EXPECT_FALSE(view->dropTargetTagID());
    ASSERT_TRUE(view->handleTagDrop({tagged}, tag));
    view->quickTagAlert()->findChild<QPushButton*>("files.quickTagConfirm.add")->click();
    // Watched until the tagging is over: a flash would last far longer than one look.
    bool idle = false, lit = false;
    shell->whenLibraryIdle([&] { idle = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] {
        lit = lit || view->flashingTagID().has_value();
        return idle;
    }, 60'000));
    for (int look = 0; look < 10; ++look) {
        QTest::qWait(5);
        lit = lit || view->flashingTagID().has_value();
    }
    EXPECT_FALSE(lit);
    EXPECT_EQ(store->fetchItemTagAssignments().size(), 1u);
}

TEST_F(FilesPageDrags, FilesOverTheTagPanelShrinkTheirDragImagesAndGetThemBackOffIt) {
    make({"Sub", "a.pdf", "b.pdf"});
    openWithATagInUse();
    searchFacet(*shell).setTagFilterPanelExpanded(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->tagPanelPresence() == 1.0; }, 5'000));
    auto* panel = view->findChild<ui::files::TagFilterInlinePanel*>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->height() > 0; }, 5'000));
    const QPoint overPanel = panel->mapTo(view.get(), QPoint(panel->width() - 3, panel->height() - 3));
    const QPoint overTile = over(in("x/b.pdf"));

    const auto ids = view->visibleSelectionIDs();
    view->selectEntry(ids[1]);
    view->selection().select(ids[2], ids, {true, false});
    auto data = view->prepareDrag(1);
    ASSERT_TRUE(data);
    ASSERT_EQ(view->draggingItems().size(), 1u);
    const QSizeF size = view->draggingItems().front().frame.size();
    const QImage image = view->draggingItems().front().components.front().image;
    const QPointF hotSpot(view->dragHotSpot());
    const auto alphaAtMiddle = [](const QImage& picture) {
        return qAlpha(picture.convertToFormat(QImage::Format_ARGB32).pixel(picture.width() / 2, picture.height() / 2));
    };
    ASSERT_GT(alphaAtMiddle(image), 60);
    ASSERT_TRUE(ui::GraphTrashDrag::current());
    ui::DragImageFollower follower(*ui::GraphTrashDrag::current(), view->dragHotSpot());
    ui::showDragImages(*ui::GraphTrashDrag::current(), follower);
    const QPoint somewhere(400, 300);
    const auto expectAsItWas = [&](const QPoint& pointer) {
        const auto& item = view->draggingItems().front();
        EXPECT_FALSE(view->dragPreviews().isTagPreviewAdjusted());
        EXPECT_EQ(item.frame, QRectF(QPointF(pointer) - hotSpot, size));
        ASSERT_EQ(item.components.size(), 1u);
        EXPECT_EQ(item.components.front().image, image);
        EXPECT_EQ(follower.image().deviceIndependentSize(), size);
        EXPECT_EQ(alphaAtMiddle(follower.image().toImage()), alphaAtMiddle(image));
        follower.follow(somewhere);
        EXPECT_EQ(follower.pos(), somewhere - view->dragHotSpot());
    };
    hover(*data, overTile);
    expectAsItWas(overTile);
    const auto sequence = view->dragPreviews().previewSequenceNumber();
    ASSERT_TRUE(sequence);

    // Over the panel: half the size, above the pointer, at half strength.
    hover(*data, overPanel);
    {
        const auto& item = view->draggingItems().front();
        EXPECT_TRUE(view->dragPreviews().isTagPreviewAdjusted());
        const double w = std::max(size.width() * 0.5, 16.0), h = std::max(size.height() * 0.5, 16.0);
        EXPECT_EQ(item.frame, QRectF(overPanel.x() - 0.55 * w, overPanel.y() - h - 12, w, h));
        ASSERT_EQ(item.components.size(), 1u);
        EXPECT_EQ(item.components.front().frame, QRectF(0, 0, w, h));
        EXPECT_NEAR(alphaAtMiddle(item.components.front().image), alphaAtMiddle(image) * 0.5, 3);
        ASSERT_EQ(view->dragPreviews().originalDragPreviews().count(0), 1u);
        EXPECT_EQ(view->dragPreviews().originalDragPreviews().at(0).offsetFromPointer, -hotSpot);
        // On screen: the shrunk, faded picture, just above the pointer.
        EXPECT_NEAR(follower.image().deviceIndependentSize().width(), w, 1);
        EXPECT_NEAR(follower.image().deviceIndependentSize().height(), h, 1);
        EXPECT_NEAR(alphaAtMiddle(follower.image().toImage()), alphaAtMiddle(image) * 0.5, 3);
        follower.follow(somewhere);
        EXPECT_EQ(follower.pos(), somewhere + (item.frame.topLeft() - QPointF(overPanel)).toPoint());
    }
    // Back over a tile: as it was, with nothing saved any more; the same drag keeps its number.
    hover(*data, overTile);
    expectAsItWas(overTile);
    EXPECT_TRUE(view->dragPreviews().originalDragPreviews().empty());
    EXPECT_EQ(view->dragPreviews().previewSequenceNumber(), sequence);
    // Leaving the page while shrunk puts the images back and forgets the drag.
    hover(*data, overPanel);
    ASSERT_TRUE(view->dragPreviews().isTagPreviewAdjusted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(view.get(), &leave);
    expectAsItWas(overPanel);
    EXPECT_FALSE(view->dragPreviews().previewSequenceNumber());
    ui::GraphTrashDrag::current().reset();

    // A folder in the drag keeps its images over the panel; a new drag has a number of its own.
    view->selectEntry(ids[0]);
    data = view->prepareDrag(0);
    ASSERT_TRUE(data);
    hover(*data, overPanel);
    EXPECT_FALSE(view->dragPreviews().isTagPreviewAdjusted());
    EXPECT_NE(view->dragPreviews().previewSequenceNumber(), sequence);
    QApplication::sendEvent(view.get(), &leave);
    ui::GraphTrashDrag::current().reset();
}

// A drag of the selection that ends on the Trash moves every dragged entry there; when the store refuses the
// move, one alert says so and the entries stay listed.
TEST_F(FilesPageDrags, ADragEndingOnTheTrashMovesEveryDraggedEntryOrSaysWhyNot) {
    struct Row {
        const char* what;
        bool refused;
    };
    for (const Row row : {Row{"accepted", false}, Row{"refused", true}}) {
        make({"a.pdf", "b.pdf", "c.pdf"}, row.what);
        open(row.what);
        state->setSortField(FileBrowserSortField::name);
        state->setSortDirection(BrowserSortDirection::ascending);
        const std::string folder = std::string(row.what) + "/";
        if (row.refused)
            store->database().write([](sqlite::Connection& c) {
                c.execute("CREATE TRIGGER trash_refused BEFORE INSERT ON trash_entries"
                          " BEGIN SELECT RAISE(ABORT, 'the disk is busy'); END");
            });
        shell->activePresentation = std::nullopt;
        const auto ids = view->visibleSelectionIDs();
        view->selectEntry(ids[size_t(indexOf(in(folder + "a.pdf")))]);
        view->selection().select(ids[size_t(indexOf(in(folder + "c.pdf")))], ids, {false, true});
        ASSERT_TRUE(view->prepareDrag(indexOf(in(folder + "c.pdf")))) << row.what;
        const auto drag = ui::GraphTrashDrag::current();
        ASSERT_TRUE(drag) << row.what;
        drag->runCommit();
        drag->ended();
        waitIdle();
        std::vector<std::string> inTrash;
        for (const auto& entry : store->fetchTrashEntries())
            if (entry.originalPath.rfind(in(folder), 0) == 0) inTrash.push_back(entry.originalPath);
        std::sort(inTrash.begin(), inTrash.end());
        std::vector<std::string> stillListed;
        for (const auto& item : shell->items())
            if (item.managedPath.rfind(in(folder), 0) == 0) stillListed.push_back(item.managedPath);
        std::sort(stillListed.begin(), stillListed.end());
        const auto alert = shell->activePresentation();
        if (row.refused) {
            EXPECT_TRUE(inTrash.empty()) << row.what;
            EXPECT_EQ(stillListed, (std::vector<std::string>{in(folder + "a.pdf"), in(folder + "b.pdf"),
                                                             in(folder + "c.pdf")}));
            ASSERT_TRUE(alert) << row.what;
            EXPECT_EQ(alert->title, "Can’t Move to Trash");
            EXPECT_FALSE(alert->message.empty());
            store->database().write([](sqlite::Connection& c) { c.execute("DROP TRIGGER trash_refused"); });
        } else {
            EXPECT_EQ(inTrash, (std::vector<std::string>{in(folder + "a.pdf"), in(folder + "c.pdf")}));
            EXPECT_EQ(stillListed, std::vector<std::string>{in(folder + "b.pdf")});
            EXPECT_FALSE(alert) << (alert ? alert->title : "");
        }
    }
}

// While another drag of the app is under way (one from the relationship graph, say), pulling a tile starts no
// second drag: the page's session stays empty and the drag in progress stays the app's one drag.
TEST_F(FilesPageDrags, NoSecondDragStartsWhileAnotherDragOfTheAppIsUnderWay) {
    make({"a.pdf", "b.pdf"});
    open();
    auto* surface = view->browserView()->viewport();
    surface->repaint();
    const auto other = std::make_shared<ui::GraphTrashDrag>(view->window(), std::vector<std::string>{"graph-node"}, [] {});
    ui::GraphTrashDrag::current() = other;
    const QRect cell = view->browserView()->cellRectInViewport(indexOf(in("x/a.pdf")));
    const QPoint from(cell.center().x(), cell.top() + 60);
    QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, from);
    const QPoint to = from + QPoint(20, 0);
    QMouseEvent move(QEvent::MouseMove, to, surface->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &move);
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_TRUE(view->dragSession().managedPaths.empty());
    EXPECT_EQ(ui::GraphTrashDrag::current(), other);
    ui::GraphTrashDrag::current().reset();
}

// A drag is the page's own only while its session holds paths and it carries the page's marker: a file from
// another application is external even while an earlier drag's session is still filled, and the page's own
// pasteboard once its session has been emptied is external too. Neither targets a folder.
TEST_F(FilesPageDrags, OnlyADragWithASessionAndThePagesMarkerIsInternal) {
    make({"Sub", "a.pdf"});
    open();
    test::TempDir outside;
    test::writeFile(outside / "one.txt", "1");
    QMimeData fromElsewhere;
    fromElsewhere.setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "one.txt").string()))});
    auto own = view->prepareDrag(indexOf(in("x/a.pdf")));
    ASSERT_TRUE(own);
    ASSERT_FALSE(view->dragSession().managedPaths.empty());
    // The page's own drag over the folder's middle: the folder is the target.
    EXPECT_TRUE(hover(*own, over(in("x/Sub"), 0.5)));
    EXPECT_EQ(view->dropTargetFolder(), std::optional<std::string>(in("x/Sub")));
    // Another application's file while the session is still filled: an import, no folder.
    EXPECT_TRUE(hover(fromElsewhere, over(in("x/Sub"), 0.5)));
    EXPECT_FALSE(view->dropTargetFolder());
    // Dropped on its own place, the drag changes nothing and empties the session; its pasteboard is then external.
    EXPECT_FALSE(drop(*own, over(in("x/a.pdf"), 0.5)));
    ASSERT_TRUE(view->dragSession().managedPaths.empty());
    EXPECT_TRUE(hover(*own, over(in("x/Sub"), 0.5)));
    EXPECT_FALSE(view->dropTargetFolder());
    QDragLeaveEvent leave;
    QApplication::sendEvent(view.get(), &leave);
}

}  // namespace
}  // namespace tessaril

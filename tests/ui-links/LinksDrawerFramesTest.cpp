// The drawers' layout pieces: the grid's column count, the open outlines along the drawers' inner edges, and
// the frame store the tiles write as they are laid out (and what the inspection lines take from it).

#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include <chrono>
#include <vector>

#include "tests/ui-links/LinksViewFixture.hpp"
#include "ui/graph/LinksPageModel.hpp"
#include "ui/graph/LinksPageView.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;

TEST(DrawerGrid, HasAsManyColumnsOfItsCellAsFitInsideItsPadding) {
    const struct {
        double width, cell, padding;
        int columns;
    } cases[] = {
        {460, 132, 18, 3},   // (460 − 36) / 132 = 3.2
        {300, 132, 18, 2},   // a width animating from 300 …
        {600, 132, 18, 4},   // … to 600 goes from two columns to four
        {299, 132, 18, 1},   // 263 / 132 = 1.99
        {30, 132, 18, 1},    // narrower than twice the padding
        {-40, 132, 18, 1},   // a negative width counts as none
        {100, 0.25, 10, 80}, // a cell below 1 counts as 1
        {282, 132, 9, 2},    // exactly two cells
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::links::LinksPageModel::gridColumnCount(c.width, c.cell, c.padding), c.columns)
            << c.width << " " << c.cell << " " << c.padding;
}

// The outlines run along the drawers' inner edges only, with quadratic corners: the group drawer's from the
// top-left corner round the right side to the bottom-left one (radius 18), the stash drawer's from the
// bottom-left corner up and along the top to the top-right one (radius 16). Neither is closed.
TEST(DrawerOutline, RunsAlongTheInnerEdgesAndLeavesTheWindowSidesOpen) {
    const QRectF r(10, 20, 200, 100);
    const auto ends = [](const QPainterPath& path) {
        return std::make_pair(QPointF(path.elementAt(0)), QPointF(path.elementAt(path.elementCount() - 1)));
    };
    const auto passesThrough = [](const QPainterPath& path, QPointF point) {
        for (int i = 0; i < path.elementCount(); ++i)
            if (QPointF(path.elementAt(i)) == point) return true;
        return false;
    };
    const QPainterPath group = ui::links::groupDrawerOutline(r);
    EXPECT_EQ(ends(group), std::make_pair(r.topLeft(), r.bottomLeft()));
    for (const QPointF point : {QPointF(192, 20), QPointF(210, 38), QPointF(210, 102), QPointF(192, 120)})
        EXPECT_TRUE(passesThrough(group, point)) << point.x() << "," << point.y();
    // The quadratic corner's midpoint lies a quarter of the way in from the corner along each side.
    EXPECT_TRUE(group.contains(QPointF(210 - 18 * 0.25 - 0.5, 20 + 18 * 0.25 + 0.5)));
    EXPECT_FALSE(passesThrough(group, r.topRight()));  // the corner is only the curve's control point
    // Nothing is drawn along the left edge: the path never comes back to x = 10 between its ends.
    for (int i = 1; i + 1 < group.elementCount(); ++i) EXPECT_GT(group.elementAt(i).x, 10) << i;

    const QPainterPath stash = ui::links::stashDrawerOutline(r);
    EXPECT_EQ(ends(stash), std::make_pair(r.bottomLeft(), r.topRight()));
    for (const QPointF point : {QPointF(10, 36), QPointF(26, 20)})
        EXPECT_TRUE(passesThrough(stash, point)) << point.x() << "," << point.y();
    EXPECT_FALSE(passesThrough(stash, r.topLeft()));
    EXPECT_FALSE(passesThrough(stash, r.bottomRight()));
}

class LinksDrawerFrames : public LinksView {};

// Opening a drawer empties the frame store; each tile writes its frames when it is laid out: the cell and
// the disc in the drawer's space under `tile` and `thumbnail`, and the disc in the page's space under `item`,
// which the selection takes as its frame. The inspection lines leave that frame's centre, in the canvas's
// points, and only while the centre lies inside the open drawer.
TEST_F(LinksDrawerFrames, TilesReportTheirFramesAndTheLinesLeaveTheSelectedFramesCentre) {
    std::vector<std::string> names;
    for (int i = 0; i < 44; ++i) names.push_back("file " + std::to_string(i) + ".txt");
    const auto ids = make(names);
    // Every file of the group is linked to one on the canvas.
    for (int i = 0; i < 40; ++i) link(ids[static_cast<std::size_t>(i)], ids[40]);
    shell->createGraphGroup("Reading", std::vector<std::string>(ids.begin(), ids.begin() + 40), 300, 120);
    ASSERT_TRUE(idle());
    reloadOrganization();
    open({1000, 700});
    const std::string group = shell->graphGroups->front().id;
    auto& store = page().drawerFrameStore;
    store.item["stale"] = QRectF(1, 2, 3, 4);
    store.tile["stale"] = QRectF(1, 2, 3, 4);
    store.thumbnail["stale"] = QRectF(1, 2, 3, 4);
    page().openGroupDrawer(group);
    EXPECT_TRUE(store.item.empty());
    EXPECT_TRUE(store.tile.empty());
    EXPECT_TRUE(store.thumbnail.empty());
    settle();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.groupDrawer.body");
    ASSERT_TRUE(body && body->isVisible());
    body->grab();  // lays out (paints) every tile
    const auto& items = body->items();
    ASSERT_EQ(items.size(), 40u);
    const std::string first = items.front().id;
    ASSERT_TRUE(store.item.count(first) && store.tile.count(first) && store.thumbnail.count(first));
    EXPECT_EQ(store.tile.at(first), body->tileRect(0));
    EXPECT_EQ(store.thumbnail.at(first), body->thumbnailRect(0));
    EXPECT_EQ(store.item.at(first), body->thumbnailRect(0).translated(QPointF(body->mapTo(view.get(), QPoint(0, 0)))));
    EXPECT_EQ(store.item.count("stale"), 0u);

    page().selectDrawerItem(first, false, true);
    clock.advance(100ms);
    page().actions().tick();
    settle();
    view->refreshNow();
    ASSERT_EQ(page().inspectionDrawerItemID(), first);
    ASSERT_TRUE(page().selectedDrawerFrame());
    EXPECT_EQ(*page().selectedDrawerFrame(), store.item.at(first));
    auto& scene = view->scene();
    ASSERT_TRUE(scene.drawerInspectionSource());
    const QPointF anchor = page().selectedDrawerFrame()->center() - page().graphCanvasFrame.topLeft();
    EXPECT_NEAR(scene.drawerInspectionSource()->x(), anchor.x(), 1e-9);
    EXPECT_NEAR(scene.drawerInspectionSource()->y(), anchor.y(), 1e-9);
    EXPECT_FALSE(page().drawerInspectionSegments.empty());

    // Scrolled out of its drawer, the selected tile sends no lines.
    auto* scroll = body->parentWidget() ? qobject_cast<QScrollArea*>(body->parentWidget()->parentWidget()) : nullptr;
    ASSERT_TRUE(scroll);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the drawer must scroll";
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    body->grab();
    view->refreshNow();
    ASSERT_TRUE(page().selectedDrawerFrame());
    ASSERT_FALSE(page().openDrawerRect().contains(page().selectedDrawerFrame()->center() -
                                                  page().graphCanvasFrame.topLeft()))
        << "drawer " << page().openDrawerRect().y() << "+" << page().openDrawerRect().height() << " frame "
        << page().selectedDrawerFrame()->center().y() << " canvas " << page().graphCanvasFrame.y() << " scroll "
        << scroll->verticalScrollBar()->maximum();
    EXPECT_FALSE(scene.drawerInspectionSource());
    EXPECT_TRUE(page().drawerInspectionSegments.empty());
}

}  // namespace
}  // namespace tessaril

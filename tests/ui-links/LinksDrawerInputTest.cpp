// Input on an open drawer of the Links page: what scrolls its body and what holds it still, and what a
// double click on a tile does.

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <functional>
#include <set>

#include "tests/ui-links/LinksViewFixture.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/graph/DrawerResizeHandle.hpp"
#include "ui/kit/ContinuousCorners.hpp"

namespace tessaril {
namespace {

// A double click as the window system sends it: press, release, double click, release.
void doubleClickAt(QWidget* widget, QPointF at) {
    const QPointF global = widget->mapToGlobal(at);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                    QEvent::MouseButtonRelease}) {
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent event(type, at, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }
}

// A double click on a tile's thumbnail selects the item alone and opens it; on its name it is two clicks:
// the first selects the item, the second begins its rename, and nothing opens.
TEST_F(LinksView, ADoubleClickOpensFromTheThumbnailAndRenamesFromTheName) {
    const auto ids = make({"report.txt", "minutes.txt"});
    shell->placeGraphItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body);
    ASSERT_EQ(body->items().size(), 2u);
    const auto indexOf = [&](const std::string& id) {
        for (std::size_t i = 0; i < body->items().size(); ++i)
            if (body->items()[i].id == id) return static_cast<int>(i);
        return -1;
    };
    const int report = indexOf(ids[0]);
    ASSERT_GE(report, 0);
    const QRectF disc = body->thumbnailRect(report);
    const QPointF onName(disc.center().x(), disc.bottom() + 14);

    // Both selected, the name double-clicked: the item alone is selected and being renamed.
    page().selectDrawerItem(ids[0], false, true);
    page().selectDrawerItem(ids[1], true, true);
    ASSERT_EQ(page().selectedDrawerItemIDs().size(), 2u);
    const auto requestBefore = shell->detailOpenRequestID;
    doubleClickAt(body, onName);
    settle();
    EXPECT_EQ(page().selectedDrawerItemIDs(), std::set<std::string>{ids[0]});
    EXPECT_EQ(page().renamingDrawerItemID(), ids[0]);
    EXPECT_EQ(shell->detailOpenRequestID, requestBefore);
    EXPECT_FALSE(shell->isOpeningDetailItem());
    auto* rename = find<ui::browser::BrowserInlineRenameView>("links.drawerRename");
    ASSERT_TRUE(rename);
    QTest::keyClick(rename->field(), Qt::Key_Escape);
    settle();
    ASSERT_FALSE(page().renamingDrawerItemID());

    // The thumbnail double-clicked within a selection of two: that item alone, opened.
    page().selectDrawerItem(ids[1], true, true);
    ASSERT_EQ(page().selectedDrawerItemIDs().size(), 2u);
    doubleClickAt(body, disc.center());
    settle();
    EXPECT_EQ(page().selectedDrawerItemIDs(), std::set<std::string>{ids[0]});
    EXPECT_FALSE(page().renamingDrawerItemID());
    EXPECT_NE(shell->detailOpenRequestID, requestBefore);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeItem() && shell->activeItem()->id == ids[0]; }, 10'000));
}

// A marquee being dragged keeps the drawer still: neither the wheel nor the paging keys move it, and both
// scroll again once the marquee is released.
TEST_F(LinksView, TheDrawerHoldsStillWhileAMarqueeIsDragged) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back("page " + std::to_string(i) + ".txt");
    shell->placeGraphItems(make(names), GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    auto* scroll = find<QScrollArea>("links.stashDrawer.scroll");
    ASSERT_TRUE(body && scroll);
    auto* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200) << "the drawer must need scrolling";

    struct Input {
        const char* name;
        std::function<void()> send;
    };
    const Input inputs[] = {
        {"wheel",
         [&] {
             const QPointF at(40, 40);
             QWheelEvent wheel(at, scroll->viewport()->mapToGlobal(at), QPoint(0, -120), QPoint(0, -120),
                               Qt::LeftButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(scroll->viewport(), &wheel);
         }},
        {"page down", [&] { QTest::keyClick(body, Qt::Key_PageDown); }},
    };
    for (const auto& input : inputs) {
        bar->setValue(100);
        // The press lands in the grid's padding, off every tile, so the drag draws a marquee.
        const QPoint start(4, 104);
        QTest::mousePress(body, Qt::LeftButton, {}, start);
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(150, 120)),
                         body->mapToGlobal(QPointF(start + QPoint(150, 120))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(body, &move);
        ASSERT_TRUE(page().isMarqueeDragging()) << input.name;
        input.send();
        EXPECT_EQ(bar->value(), 100) << input.name << " scrolled during the marquee";
        QTest::mouseRelease(body, Qt::LeftButton, {}, start + QPoint(150, 120));
        ASSERT_FALSE(page().isMarqueeDragging()) << input.name;
        input.send();
        EXPECT_GT(bar->value(), 100) << input.name << " no longer scrolls after the marquee";
    }
}

// The 6-point slop only starts a marquee: once it is drawn it follows the pointer back to within a few
// points of the press, and shrinks there, until the release.
TEST_F(LinksView, AStartedMarqueeFollowsThePointerBackInsideTheSlop) {
    shell->placeGraphItems(make({"one.txt", "two.txt"}), GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    open();
    page().openStashDrawer();
    finishAnimations();
    auto* body = find<ui::links::DrawerBody>("links.stashDrawer.body");
    ASSERT_TRUE(body);
    const QPoint start(4, 4);
    const auto moveTo = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), body->mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(body, &move);
    };
    QTest::mousePress(body, Qt::LeftButton, {}, start);
    moveTo(start + QPoint(3, 2));
    EXPECT_FALSE(page().isMarqueeDragging()) << "a move inside the slop starts nothing";
    moveTo(start + QPoint(120, 90));
    ASSERT_TRUE(page().isMarqueeDragging());
    ASSERT_TRUE(page().marqueeRect());
    EXPECT_GE(page().marqueeRect()->width(), 100);
    moveTo(start + QPoint(3, 2));
    ASSERT_TRUE(page().marqueeRect());
    EXPECT_LE(page().marqueeRect()->width(), 4) << "the marquee stayed where the pointer left the slop";
    EXPECT_LE(page().marqueeRect()->height(), 4);
    QTest::mouseRelease(body, Qt::LeftButton, {}, start + QPoint(3, 2));
    EXPECT_FALSE(page().isMarqueeDragging());
}

// Both drawer grips draw their two bars on continuous corners of 1.
TEST(DrawerResizeHandle, TheGripBarsHaveContinuousCorners) {
    for (const bool vertical : {true, false}) {
        ui::links::DrawerResizeHandle handle(vertical, nullptr);
        handle.resize(vertical ? QSize(70, 28) : QSize(28, 70));
        test::PaintedPaths paths(handle.size());
        handle.render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        int bars = 0;
        for (const auto& p : paths.painted()) {
            if (!p.filled) continue;
            ++bars;
            EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(p.path.boundingRect(), 1))) << vertical;
        }
        EXPECT_EQ(bars, 2) << vertical;
    }
}

}  // namespace
}  // namespace tessaril

// Input on an open drawer of the Links page: what scrolls its body and what holds it still.

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <functional>

#include "tests/ui-links/LinksViewFixture.hpp"

namespace tessaril {
namespace {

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

}  // namespace
}  // namespace tessaril

// The table popover's size grid on its own, offscreen: what a hover reports, what leaving keeps, and that a
// click inserts the size under it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QTest>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/editor/MarkdownTableSizeGrid.hpp"

namespace tessaril::ui::editor {
namespace {

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    int count = 0;
};

class TableGridPointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<QWidget>();
        host->resize(260, 260);
        grid = new MarkdownTableSizeGrid(host.get());
        grid->move(20, 20);
        grid->onSelect = [this](int rows, int columns) { selected.emplace_back(rows, columns); };
        grid->onInsert = [this](int rows, int columns) { inserted.emplace_back(rows, columns); };
        host->show();
        // The pointer rests outside the field when its first hover is looked at, so that showing it chooses nothing.
        QCursor::setPos(host->mapToGlobal(QPoint(250, 250)));
        QApplication::processEvents();
        selected.clear();
    }
    void moveTo(QPointF point) {
        QMouseEvent move(QEvent::MouseMove, point, grid->mapToGlobal(point), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(grid, &move);
    }
    std::pair<int, int> shown() const { return {grid->rows(), grid->columns()}; }

    std::unique_ptr<QWidget> host;
    MarkdownTableSizeGrid* grid = nullptr;
    std::vector<std::pair<int, int>> selected, inserted;
};

TEST_F(TableGridPointerTest, AHoverReportsOnlyANewSizeAndLeavingKeepsTheLastOne) {
    PaintCounter paints(grid);
    EXPECT_EQ(shown(), std::pair(3, 3)) << "before any update the grid highlights 3 x 3";
    moveTo({30, 110});
    EXPECT_EQ(shown(), std::pair(5, 2));
    // A new size is drawn; then the pointer moving within its square, or outside the field, draws nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 10'000));
    paints.count = 0;
    moveTo({45, 120});  // within the same square
    moveTo({-4, -4});   // outside the field
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(grid, &leave);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(paints.count, 0);
    EXPECT_EQ(shown(), std::pair(5, 2));
    EXPECT_EQ(selected, (std::vector<std::pair<int, int>>{{5, 2}}));
    EXPECT_TRUE(inserted.empty());
}

TEST_F(TableGridPointerTest, AClickInsertsTheSizeUnderItWhateverTheLastHoverWas) {
    moveTo({30, 110});
    ASSERT_EQ(shown(), std::pair(5, 2));
    // A click without a move before it, as the first click into a window that was not active.
    QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(80, 10));
    EXPECT_EQ(inserted, (std::vector<std::pair<int, int>>{{1, 4}}));
    EXPECT_EQ(shown(), std::pair(5, 2)) << "a click does not change the highlighted size";
    QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(196, 196));
    EXPECT_EQ(inserted.back(), std::pair(8, 8));
}

}  // namespace
}  // namespace tessaril::ui::editor

// The grid container as a user meets it: where its parts lie, how the headers follow the scroll position, how a
// column edge is dragged, and which presses select a cell.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/previews/SpreadsheetTestSheets.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::test {
namespace {

using extraction::SpreadsheetCell;
using extraction::SpreadsheetSheet;
using ui::previews::SpreadsheetGridContainer;

TEST(SpreadsheetGridInteraction, ThePartsLieBesideTheGutterAndUnderTheHeader) {
    UiHarness harness({.language = "en-US"});
    const struct {
        QSize size;
        QRect canvas, columnHeader, rowHeader;
    } cases[] = {{{600, 400}, {48, 24, 552, 376}, {48, 0, 552, 24}, {0, 24, 48, 376}},
                 {{30, 20}, {48, 24, 0, 0}, {48, 0, 0, 24}, {0, 24, 48, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.width());
        PreviewHost host(c.size);
        auto* grid = host.hold(new SpreadsheetGridContainer(blankSheet(2, 2), 0));
        EXPECT_EQ(grid->canvas()->geometry(), c.canvas);
        EXPECT_EQ(findIn(grid, "spreadsheet.columnHeader")->geometry(), c.columnHeader);
        EXPECT_EQ(findIn(grid, "spreadsheet.rowHeader")->geometry(), c.rowHeader);
        EXPECT_EQ(findIn(grid, "spreadsheet.corner")->geometry(), QRect(0, 0, 48, 24));
    }
}

// The headers' pictures at two scroll positions: the later one is the earlier moved by the scroll distance.
TEST(SpreadsheetGridInteraction, TheHeadersMoveWithTheScrollPosition) {
    UiHarness harness({.language = "en-US"});
    PreviewHost host({600, 400});
    auto* grid = host.hold(new SpreadsheetGridContainer(blankSheet(40, 12), 0));
    QWidget* columns = findIn(grid, "spreadsheet.columnHeader");
    QWidget* rows = findIn(grid, "spreadsheet.rowHeader");
    const QImage columnsBefore = columns->grab().toImage(), rowsBefore = rows->grab().toImage();
    grid->canvas()->horizontalScrollBar()->setValue(250);
    grid->canvas()->verticalScrollBar()->setValue(240);
    UiHarness::settle();
    EXPECT_EQ(grid->scrollOrigin(), QPointF(250, 240));
    const QImage columnsAfter = columns->grab().toImage(), rowsAfter = rows->grab().toImage();
    // Away from the strip's ends, where the labels cut at the edge differ.
    EXPECT_EQ(columnsAfter.copy(0, 0, 250, 24), columnsBefore.copy(250, 0, 250, 24));
    EXPECT_NE(columnsAfter.copy(0, 0, 250, 24), columnsBefore.copy(0, 0, 250, 24));
    EXPECT_EQ(rowsAfter.copy(0, 0, 48, 120), rowsBefore.copy(0, 240, 48, 120));
    EXPECT_NE(rowsAfter.copy(0, 0, 48, 120), rowsBefore.copy(0, 0, 48, 120));
}

// The labels the headers paint, first to last: column letters from A and row numbers from 1, and from the
// column or row at the scroll position once scrolled.
TEST(SpreadsheetGridInteraction, TheHeadersNameColumnsByLettersAndRowsFromOne) {
    UiHarness harness({.language = "en-US"});
    PreviewHost host({600, 400});
    auto* grid = host.hold(new SpreadsheetGridContainer(blankSheet(40, 40), 0));
    QWidget* columns = findIn(grid, "spreadsheet.columnHeader");
    QWidget* rows = findIn(grid, "spreadsheet.rowHeader");
    const auto labels = [](QWidget* header, int count) {
        PaintedPaths painted(header->size());
        header->render(&painted);
        return painted.texts().mid(0, count);
    };
    const struct {
        int x, y;  // scroll position
        QStringList columns, rows;
    } cases[] = {{0, 0, {"A", "B", "C", "D"}, {"1", "2", "3", "4"}},
                 {26 * 120 + 10, 10 * 24 + 10, {"AA", "AB", "AC", "AD"}, {"11", "12", "13", "14"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        grid->canvas()->horizontalScrollBar()->setValue(c.x);
        grid->canvas()->verticalScrollBar()->setValue(c.y);
        UiHarness::settle();
        ASSERT_EQ(grid->scrollOrigin(), QPointF(c.x, c.y));
        EXPECT_EQ(labels(columns, 4), c.columns);
        EXPECT_EQ(labels(rows, 4), c.rows);
    }
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

TEST(SpreadsheetGridInteraction, AColumnsRightEdgeIsDraggedFromUpToSixPointsInside) {
    UiHarness harness({.language = "en-US"});
    // Presses left of the edge between B and C (at 240), how far the pointer then moves, and B's width after.
    const struct {
        int inside;
        int moved;
        double width;
    } cases[] = {{3, 50, 170}, {6, 50, 170}, {10, 50, 120}, {3, 2000, 800}, {3, -500, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inside) + " inside, moved " + std::to_string(c.moved));
        PreviewHost host({900, 400});
        auto* grid = host.hold(new SpreadsheetGridContainer(blankSheet(2, 2), 0));
        QWidget* header = findIn(grid, "spreadsheet.columnHeader");
        const QPoint press(240 - c.inside, 12);
        sendMouse(header, QEvent::MouseButtonPress, press, Qt::LeftButton);
        sendMouse(header, QEvent::MouseMove, press + QPoint(c.moved / 2, 0), Qt::LeftButton);
        sendMouse(header, QEvent::MouseMove, press + QPoint(c.moved, 0), Qt::LeftButton);
        sendMouse(header, QEvent::MouseButtonRelease, press + QPoint(c.moved, 0), Qt::NoButton);
        EXPECT_EQ(grid->geometry().widths()[1], c.width);
        EXPECT_EQ(grid->geometry().widths()[0], 120);
        EXPECT_EQ(grid->geometry().columnOffsets()[2], 120 + c.width);
        // After the release a move drags nothing.
        sendMouse(header, QEvent::MouseMove, press + QPoint(c.moved + 30, 0), Qt::NoButton);
        EXPECT_EQ(grid->geometry().widths()[1], c.width);
    }
}

TEST(SpreadsheetGridInteraction, APressSelectsACellWithTextAndTheAnchorOfAMergedArea) {
    UiHarness harness({.language = "en-US"});
    SpreadsheetSheet sheet = blankSheet(3, 4);
    sheet.rows[0][0] = SpreadsheetCell{"first"};
    sheet.rows[0][3] = SpreadsheetCell{"hidden", std::nullopt, 1, 1, true};  // covered, in no merged area
    sheet.rows[1][0] = SpreadsheetCell{"merged", std::nullopt, 2, 2, false};
    sheet.rows[1][1] = sheet.rows[2][0] = sheet.rows[2][1] = SpreadsheetCell{"", std::nullopt, 1, 1, true};
    PreviewHost host({900, 400});
    auto* grid = host.hold(new SpreadsheetGridContainer(sheet, 0));
    auto* canvas = grid->canvas();
    const auto centre = [&](int row, int column) { return grid->geometry().cellRect(row, column).center(); };
    using Selected = std::optional<std::pair<int, int>>;
    // Each press after selecting "first": where, and what is selected after it.
    const struct {
        const char* what;
        QPointF at;
        Selected selected;
    } cases[] = {
        {"an empty cell", centre(0, 1), std::nullopt},
        {"a cell beyond the data", centre(10, 10), std::nullopt},
        {"a covered cell in no merged area", centre(0, 3), std::nullopt},
        {"a covered cell of a merged area", centre(2, 1), std::make_pair(1, 0)},
        {"the merged area's anchor", centre(1, 0), std::make_pair(1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        canvas->pressAt(centre(0, 0));
        ASSERT_EQ(canvas->selectedCell(), Selected(std::make_pair(0, 0)));
        ASSERT_TRUE(canvas->selectionView());
        canvas->pressAt(c.at);
        EXPECT_EQ(canvas->selectedCell(), c.selected);
        EXPECT_EQ(canvas->selectionView() != nullptr, c.selected.has_value());
        // The focus goes to the overlay of the selected text, else back to the canvas.
        QWidget* focus = grid->window()->focusWidget();
        QTextEdit* overlay = canvas->selectionView();
        const bool focused = overlay ? focus && (focus == overlay || overlay->isAncestorOf(focus))
                                     : focus == canvas || focus == canvas->viewport();
        EXPECT_TRUE(focused)
            << (focus ? focus->objectName().toStdString() : std::string("no focus"));
    }
    // The overlay covers the whole merged rectangle less the 4- and 2-point insets.
    const QRectF merged = grid->geometry().cellRect(1, 0, 2, 2);
    QTextEdit* overlay = canvas->selectionView();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->toPlainText(), QStringLiteral("merged"));
    EXPECT_EQ(overlay->geometry(), merged.adjusted(4, 2, -4, -2).toAlignedRect());
    // A press on the selected cell's margin keeps its overlay.
    const QPointer<QTextEdit> kept(overlay);
    canvas->pressAt(merged.topLeft() + QPointF(2, 1));
    UiHarness::settle();
    EXPECT_EQ(canvas->selectedCell(), Selected(std::make_pair(1, 0)));
    EXPECT_TRUE(kept);
    EXPECT_EQ(canvas->selectionView(), kept.data());
}

// Pointer events as the window delivers them: a press on a cell that is not yet selected and a drag from it
// select part of its text at once, and a double click selects a word.
TEST(SpreadsheetGridInteraction, ADragFromThePressThatSelectsACellSelectsItsText) {
    UiHarness harness({.language = "en-US"});
    SpreadsheetSheet sheet = blankSheet(2, 2);
    sheet.columnWidths = {400};
    sheet.rows[0][0] = SpreadsheetCell{"alpha beta gamma"};
    PreviewHost host({900, 400});
    auto* grid = host.hold(new SpreadsheetGridContainer(sheet, 0));
    auto* canvas = grid->canvas();
    QWindow* window = host.window()->windowHandle();
    ASSERT_TRUE(window);
    const QRectF cell = grid->geometry().cellRect(0, 0);
    const auto inWindow = [&](QPointF point) { return canvas->viewport()->mapTo(host.window(), (point - canvas->origin()).toPoint()); };
    const QPoint start = inWindow(QPointF(cell.left() + 5, cell.center().y()));
    const QPoint end = inWindow(QPointF(cell.left() + 60, cell.center().y()));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, start);
    for (int x = start.x() + 5; x <= end.x(); x += 5) QTest::mouseMove(window, QPoint(x, start.y()));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, end);
    UiHarness::settle();
    QTextEdit* overlay = canvas->selectionView();
    ASSERT_TRUE(overlay);
    const QString dragged = overlay->textCursor().selectedText();
    EXPECT_FALSE(dragged.isEmpty());
    EXPECT_TRUE(QStringLiteral("alpha beta gamma").startsWith(dragged)) << dragged.toStdString();
    // Clicked twice on "beta" (now inside the overlay): that word.
    const QPoint beta = inWindow(QPointF(cell.left() + 4 + QFontMetricsF(overlay->font()).horizontalAdvance(QStringLiteral("alpha b")),
                                         cell.center().y()));
    QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, beta);
    UiHarness::settle();
    EXPECT_EQ(overlay->textCursor().selectedText(), QStringLiteral("beta"));
}

}  // namespace
}  // namespace tessaril::test

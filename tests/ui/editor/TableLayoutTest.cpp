// Tables in the text view's own layout: cells in a grid, columns sized from their cells, clicks and arrows
// moving cell by cell, input-method text inside a cell, the grid drawn on the cell edges. Pictures are saved
// to test-artifacts/text-view/ to look at.

#include <QImage>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

const QString kNote = QStringLiteral(
    "before\n\n| a | a longer header |\n| --- | --- |\n| 1 | 2 |\n| 333 | 4 |\n\nafter");

class TableLayoutTest : public EditorTest {
protected:
    qsizetype tableStart() const { return view->text().string().indexOf(u'a', 7); }
    qsizetype cellLocation(int row, int column) const {
        return md::MarkdownCodec::tableCellLocation(view->text(), tableStart(), row, column);
    }
    QTextBlock cellBlock(int row, int column) const { return view->document()->findBlock(int(cellLocation(row, column))); }
    QRectF frame(int row, int column) const {
        const auto rect = view->gridLayout()->cellFrame(cellBlock(row, column));
        EXPECT_TRUE(rect.has_value()) << row << ',' << column;
        return rect.value_or(QRectF());
    }
    // The cell holding the caret, as (row, column); (-1, -1) outside the table.
    std::pair<int, int> caretCell() const {
        const qsizetype at = view->selectedRange().location;
        if (!view->text().attribute(md::MarkdownAttributeKey::tableID(), at).isValid()) return {-1, -1};
        return {int(view->text().attribute(md::MarkdownAttributeKey::tableRow(), at).toLongLong()),
                int(view->text().attribute(md::MarkdownAttributeKey::tableColumn(), at).toLongLong())};
    }
    QPoint onScreen(QPointF document) const {
        return (document - QPointF(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value())).toPoint();
    }
    std::filesystem::path grab(const std::string& name) {
        QApplication::processEvents();
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
        std::filesystem::create_directories(directory);
        const auto path = directory / (name + ".png");
        host->grab().save(QString::fromStdString(path.string()));
        return path;
    }
};

TEST_F(TableLayoutTest, CellsOfARowShareALineAndColumnsTakeTheirWidestCell) {
    open(kNote);
    for (int row = 0; row < 3; ++row) {
        EXPECT_DOUBLE_EQ(frame(row, 0).top(), frame(row, 1).top()) << row;
        EXPECT_DOUBLE_EQ(frame(row, 0).height(), frame(row, 1).height()) << row;
        EXPECT_DOUBLE_EQ(frame(row, 1).left(), frame(row, 0).right()) << row;
        if (row > 0) EXPECT_DOUBLE_EQ(frame(row, 0).top(), frame(row - 1, 0).bottom()) << row;
        for (int column = 0; column < 2; ++column) {
            EXPECT_DOUBLE_EQ(frame(row, column).left(), frame(0, column).left());
            EXPECT_DOUBLE_EQ(frame(row, column).width(), frame(0, column).width());
            // The text sits inside its cell.
            const QRectF text = view->document()->documentLayout()->blockBoundingRect(cellBlock(row, column));
            EXPECT_TRUE(frame(row, column).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text)) << row << ',' << column;
        }
    }
    // Narrow contents, narrow columns: the table takes no more than its cells need.
    EXPECT_GT(frame(0, 1).width(), frame(0, 0).width() + 40);
    EXPECT_LT(frame(0, 1).right(), view->viewport()->width() / 2.0);
    EXPECT_DOUBLE_EQ(frame(0, 0).left(), view->document()->documentMargin());
    // The paragraphs around it are above and below the grid.
    auto* layout = view->document()->documentLayout();
    EXPECT_LE(layout->blockBoundingRect(view->document()->findBlock(0)).bottom(), frame(0, 0).top());
    const QTextBlock after = view->document()->findBlock(int(view->text().string().indexOf("after")));
    EXPECT_GE(layout->blockBoundingRect(after).top(), frame(2, 0).bottom());
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(TableLayoutTest, ColumnsShareTheWidthWhenTheirTextIsLongerAndOnlyTooManyColumnsWidenTheNote) {
    const QString words = QStringLiteral("several words that will not fit on one line of this narrow table at all");
    struct Case {
        const char* name;
        QString markdown;
        bool wraps;
        bool widens;
    };
    QString many = QStringLiteral("|"), delimiter = QStringLiteral("|"), body = QStringLiteral("|");
    for (int column = 0; column < 40; ++column) {
        many += QStringLiteral(" h%1 |").arg(column);
        delimiter += QStringLiteral(" --- |");
        body += QStringLiteral(" v |");
    }
    const Case cases[] = {
        {"two long columns", "| " + words + " | " + words + " |\n| --- | --- |\n| x | y |\n", true, false},
        {"one long, one short", "| " + words + " | b |\n| --- | --- |\n| x | y |\n", true, false},
        {"forty columns", many + "\n" + delimiter + "\n" + body + "\n", false, true},
    };
    for (const Case& c : cases) {
        open(c.markdown, QSize(480, 400));
        auto* layout = view->gridLayout();
        const qsizetype start = 0;
        const QTextBlock first = view->document()->findBlock(int(start));
        ASSERT_TRUE(layout->cellFrame(first)) << c.name;
        const QTextBlock second = first.next();
        const QRectF a = *layout->cellFrame(first), b = *layout->cellFrame(second);
        EXPECT_DOUBLE_EQ(a.top(), b.top()) << c.name;
        const double textRight = view->document()->textWidth() - view->document()->documentMargin();
        if (c.widens) {
            EXPECT_GT(view->document()->documentLayout()->documentSize().width(), view->document()->textWidth()) << c.name;
            EXPECT_GT(view->horizontalScrollBar()->maximum(), 0) << c.name;
            // Each column keeps its header readable.
            EXPECT_GE(a.width(), first.layout()->lineAt(0).naturalTextWidth()) << c.name;
        } else {
            QTextBlock last = first;
            while (layout->cellFrame(last.next())) last = last.next();
            EXPECT_LE(layout->cellFrame(second)->right(), textRight + 1) << c.name;
            EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << c.name;
        }
        EXPECT_EQ(first.layout()->lineCount() > 1, c.wraps) << c.name;
        // A short cell beside a long one keeps at least its own width.
        EXPECT_GE(b.width(), second.layout()->lineAt(0).naturalTextWidth()) << c.name;
        EXPECT_EQ(view->markdown(), c.markdown) << c.name;
    }
}

TEST_F(TableLayoutTest, ClicksAndArrowsMoveCellByCell) {
    open(kNote);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(1, 1).center()));
    EXPECT_EQ(caretCell(), std::make_pair(1, 1));
    // A click in the padding of a cell still lands in that cell.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(2, 0).topLeft() + QPointF(2, 2)));
    EXPECT_EQ(caretCell(), std::make_pair(2, 0));
    view->setSelectedRange(TextRange{cellLocation(1, 1), 0});
    keys("{Down}");
    EXPECT_EQ(caretCell(), std::make_pair(2, 1));
    keys("{Up}{Up}");
    EXPECT_EQ(caretCell(), std::make_pair(0, 1));
    keys("{Up}");
    EXPECT_EQ(caretCell(), std::make_pair(-1, -1));
    EXPECT_EQ(view->document()->findBlock(int(view->selectedRange().location)).next().position(), tableStart())
        << "in the paragraph right before the table";
    view->setSelectedRange(TextRange{cellLocation(2, 1), 0});
    keys("{Down}");
    EXPECT_EQ(view->document()->findBlock(int(view->selectedRange().location)).previous().position(), cellLocation(2, 1))
        << "in the paragraph right after the table";
    // Right at the end of a cell goes on to the next cell of the row.
    view->setSelectedRange(TextRange{cellLocation(1, 0) + 1, 0});
    keys("{Right}");
    EXPECT_EQ(caretCell(), std::make_pair(1, 1));
    // Shift-Down selects from the caret into the cell below.
    view->setSelectedRange(TextRange{cellLocation(1, 0), 0});
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(view->selectedRange().location, cellLocation(1, 0));
    EXPECT_EQ(view->selectedRange().end(), cellLocation(2, 0));
    EXPECT_EQ(view->markdown(), kNote);
    EXPECT_EQ(beeps, 0);
}

TEST_F(TableLayoutTest, TypingInACellWidensItsColumnAndUndoNarrowsItAgain) {
    open(kNote);
    const double before = frame(1, 0).width();
    view->setSelectedRange(TextRange{cellLocation(1, 0) + 1, 0});
    keys(" and a much wider cell");
    EXPECT_GT(frame(1, 0).width(), before + 100);
    for (int row = 0; row < 3; ++row) {
        EXPECT_DOUBLE_EQ(frame(row, 0).width(), frame(1, 0).width()) << row;
        EXPECT_DOUBLE_EQ(frame(row, 1).left(), frame(1, 0).right()) << row;
    }
    EXPECT_EQ(view->markdown(),
              "before\n\n| a | a longer header |\n| --- | --- |\n| 1 and a much wider cell | 2 |\n| 333 | 4 |\n\nafter");
    undoAll();
    EXPECT_EQ(view->markdown(), kNote);
    EXPECT_DOUBLE_EQ(frame(1, 0).width(), before);
}

TEST_F(TableLayoutTest, APreeditInACellIsLaidOutInItsCellAndWritesNothing) {
    open(kNote);
    view->setSelectedRange(TextRange{cellLocation(1, 0) + 1, 0});
    QInputMethodEvent preedit("zhongwen", {});
    QApplication::sendEvent(view, &preedit);
    ASSERT_TRUE(view->hasMarkedText());
    EXPECT_EQ(cellBlock(1, 0).layout()->preeditAreaText(), "zhongwen");
    // The column made room for the composition and the caret stands in the cell.
    EXPECT_GE(frame(1, 0).width(), cellBlock(1, 0).layout()->lineAt(0).naturalTextWidth());
    EXPECT_TRUE(frame(1, 0).contains(QRectF(view->cursorRect()).translated(0, view->verticalScrollBar()->value()).center()));
    EXPECT_EQ(view->markdown(), kNote);
    QInputMethodEvent commit;
    commit.setCommitString("中");
    QApplication::sendEvent(view, &commit);
    EXPECT_EQ(view->markdown(), "before\n\n| a | a longer header |\n| --- | --- |\n| 1中 | 2 |\n| 333 | 4 |\n\nafter");
    EXPECT_TRUE(cellBlock(1, 0).layout()->preeditAreaText().isEmpty());
}

TEST_F(TableLayoutTest, TheGridIsDrawnOnTheCellEdgesWhileTheCaretIsInTheTable) {
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
    };
    const Look looks[] = {{"light-zh", ui::ThemeAppearance::light, "zh-Hans-CN"},
                          {"dark-en", ui::ThemeAppearance::dark, "en"}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        ui::setCurrentAppearance(look.appearance);
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        open("段落 before\n\n| 名称 Name | 说明 Description that is a little longer |\n| --- | :---: |\n| alpha | 一 |\n"
             "| beta | 二 two |\n\nafter");
        view->refreshAppearance();
        // x of the edge between the two columns, y in the middle of the body row.
        const QRectF left = frame(1, 0);
        const QPoint edge = onScreen(QPointF(left.right(), left.center().y()));
        const QPoint inside = onScreen(QPointF(left.right() - 4, left.center().y()));
        view->setSelectedRange(TextRange{cellLocation(1, 0), 0});
        view->viewport()->repaint();
        QImage editing = view->viewport()->grab().toImage();
        grab(std::string("table-editing-") + look.name);
        EXPECT_NE(editing.pixelColor(edge), editing.pixelColor(inside)) << look.name << ": the column line is drawn";
        view->setSelectedRange(TextRange{0, 0});
        view->viewport()->repaint();
        QImage reading = view->viewport()->grab().toImage();
        grab(std::string("table-reading-") + look.name);
        EXPECT_EQ(reading.pixelColor(edge), reading.pixelColor(inside)) << look.name << ": the reading look has no column lines";
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

}  // namespace
}  // namespace tessaril::test

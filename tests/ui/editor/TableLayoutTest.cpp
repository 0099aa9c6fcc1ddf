// Tables in the text view's own layout: cells in a grid, columns sized from their cells, clicks and arrows
// moving cell by cell, input-method text inside a cell, the grid drawn on the cell edges. Pictures are saved
// to test-artifacts/text-view/ to look at.

#include <QImage>
#include <QInputMethodEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <memory>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

// The delimiter line makes no row, so the table has rows 0 (the header), 1 and 2, and columns 0
// and 1. The tests address its cells by these numbers and compare the view's Markdown with this
// exact string, so a change to the note shifts both.
const QString kNote = QStringLiteral(
    "before\n\n| a | a longer header |\n| --- | --- |\n| 1 | 2 |\n| 333 | 4 |\n\nafter");

// Helpers that find cells by row and column in the view's present text. Frames and block boxes are
// in document coordinates, while mouse events and the caret's rectangle are in viewport
// coordinates; onScreen() leads from the first to the second. Nothing is cached, so the helpers
// stay right after typing, undo or a new layout.
class TableLayoutTest : public EditorTest {
protected:
    // The search starts at 7 because "before" and its line end take the indexes 0 to 6. The result
    // need only lie in the table: with a first header of "名称 Name" it is the "a" inside that cell,
    // which serves as well for finding the table's cells and its id.
    qsizetype tableStart() const { return view->text().string().indexOf(u'a', 7); }
    qsizetype cellLocation(int row, int column) const {
        return md::MarkdownCodec::tableCellLocation(view->text(), tableStart(), row, column);
    }
    // Each cell is a text block of its own, so the block at the cell's location is the cell. Its
    // next() is the following cell of the row, or the first cell of the next row.
    QTextBlock cellBlock(int row, int column) const { return view->document()->findBlock(int(cellLocation(row, column))); }
    // A block without a cell frame records a failure naming the row and column, and the test goes
    // on with an empty rectangle instead of reading an empty optional.
    QRectF frame(int row, int column) const {
        const auto rect = view->gridLayout()->cellFrame(cellBlock(row, column));
        EXPECT_TRUE(rect.has_value()) << row << ',' << column;
        return rect.value_or(QRectF());
    }
    // The cell holding the caret, as (row, column); (-1, -1) outside the table.
    std::pair<int, int> caretCell() const {
        const qsizetype at = view->selectedRange().location;
        // The table id is checked first because the row and column attributes mean something only
        // inside a table; without the check, a caret in a paragraph would read as cell (0, 0).
        if (!view->text().attribute(md::MarkdownAttributeKey::tableID(), at).isValid()) return {-1, -1};
        return {int(view->text().attribute(md::MarkdownAttributeKey::tableRow(), at).toLongLong()),
                int(view->text().attribute(md::MarkdownAttributeKey::tableColumn(), at).toLongLong())};
    }
    // Takes the scroll offsets away from a document position. With the view scrolled down by 100,
    // a cell centre at y 340 is clicked at y 240. The result is rounded to whole pixels, so a
    // point meant to fall inside a zone should keep some distance from its edge.
    QPoint onScreen(QPointF document) const {
        return (document - QPointF(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value())).toPoint();
    }
    std::filesystem::path grab(const std::string& name) { return saveViewPicture(*host, name); }
};

TEST_F(TableLayoutTest, ATableInsertedFarFromTheOthersGetsItsBoldHeaderAndTheOthersKeepTheirs) {
    QString note = kNote;
    // Forty lines put distance between the first table and the end of the note, so that neither
    // the typing nor the insertion below touches the first table's surroundings.
    for (int i = 0; i < 40; ++i) note += QStringLiteral("\nline %1").arg(i);
    open(note);
    // The font is read from the display attributes of the view's text, which is where bold headers
    // and the reading zoom show up. It takes any index, so the same check serves both tables and
    // the typed line.
    auto font = [&](qsizetype at) { return view->text().attribute(md::DisplayKey::font, at).value<QFont>(); };
    auto bold = [&](qsizetype at) { return font(at).bold(); };
    view->applyReadingZoom(2.0, false);
    ASSERT_TRUE(bold(cellLocation(0, 1)));
    // Typing far from any table, then inserting a table at the end of the note.
    view->setSelectedRange(TextRange{view->text().string().indexOf(QStringLiteral("line 20")), 0});
    keys("x");
    const md::AttributedText table =
        md::MarkdownCodec::attributedString(QStringLiteral("\n| new head | other |\n| --- | --- |\n| 1 | 2 |"), std::nullopt, true);
    // The end is taken before the insertion. The new header must be found behind it, which also
    // shows that the search did not hit something in the old text.
    const qsizetype end = view->text().length();
    view->performUndoableChange(QStringLiteral("insert"), [&] { view->replaceCharacters(TextRange{end, 0}, table); });
    const qsizetype inserted = view->text().string().indexOf(QStringLiteral("new head"));
    ASSERT_GT(inserted, end);
    EXPECT_TRUE(bold(inserted)) << "the inserted table's header";
    // The first header had its zoom applied in place, while the new table came in afterwards.
    // Equal point sizes show that the inserted cells took on the view's zoom instead of keeping an
    // unzoomed size.
    EXPECT_DOUBLE_EQ(font(inserted).pointSizeF(), font(cellLocation(0, 1)).pointSizeF()) << "at the reading zoom";
    EXPECT_TRUE(bold(cellLocation(0, 1))) << "the first table's header";
    EXPECT_FALSE(bold(view->text().string().indexOf(QStringLiteral("line 20")))) << "the typed line";
    // What the view reports as its Markdown has to agree with a fresh conversion of its whole
    // text, after both the typing and the insertion.
    EXPECT_EQ(view->markdown(), md::MarkdownCodec::markdown(view->text()));
}

TEST_F(TableLayoutTest, CellsOfARowShareALineAndColumnsTakeTheirWidestCell) {
    open(kNote);
    for (int row = 0; row < 3; ++row) {
        // Cells of a row share top and height even if one of them holds less text, and the right
        // edge of the first is exactly the left edge of the second. Rows meet in the same way,
        // bottom to top, so the grid has no gaps and no overlaps.
        EXPECT_DOUBLE_EQ(frame(row, 0).top(), frame(row, 1).top()) << row;
        EXPECT_DOUBLE_EQ(frame(row, 0).height(), frame(row, 1).height()) << row;
        EXPECT_DOUBLE_EQ(frame(row, 1).left(), frame(row, 0).right()) << row;
        if (row > 0) EXPECT_DOUBLE_EQ(frame(row, 0).top(), frame(row - 1, 0).bottom()) << row;
        for (int column = 0; column < 2; ++column) {
            // The header row is the measure for every row below it: a column has one left edge and
            // one width, whichever of its cells is the widest.
            EXPECT_DOUBLE_EQ(frame(row, column).left(), frame(0, column).left());
            EXPECT_DOUBLE_EQ(frame(row, column).width(), frame(0, column).width());
            // The text sits inside its cell.
            const QRectF text = view->document()->documentLayout()->blockBoundingRect(cellBlock(row, column));
            // The frame is grown by half a point on each side before the comparison, so that
            // rounding in the text's box does not count as text sticking out of its cell.
            EXPECT_TRUE(frame(row, column).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text)) << row << ',' << column;
        }
    }
    // Narrow contents, narrow columns: the table takes no more than its cells need.
    EXPECT_GT(frame(0, 1).width(), frame(0, 0).width() + 40);
    // A table stretched to the full text width would end far beyond the middle of the viewport.
    // This bound catches that, while the scroll bar check further down catches a table wider than
    // the view.
    EXPECT_LT(frame(0, 1).right(), view->viewport()->width() / 2.0);
    EXPECT_DOUBLE_EQ(frame(0, 0).left(), view->document()->documentMargin());
    // The paragraphs around it are above and below the grid.
    auto* layout = view->document()->documentLayout();
    // The grid must also push its neighbours apart: the paragraph before ends no lower than the
    // first row's top, and the one after starts no higher than the last row's bottom.
    EXPECT_LE(layout->blockBoundingRect(view->document()->findBlock(0)).bottom(), frame(0, 0).top());
    const QTextBlock after = view->document()->findBlock(int(view->text().string().indexOf("after")));
    EXPECT_GE(layout->blockBoundingRect(after).top(), frame(2, 0).bottom());
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(TableLayoutTest, ColumnsShareTheWidthWhenTheirTextIsLongerAndOnlyTooManyColumnsWidenTheNote) {
    // Long enough to need several lines in a view 480 wide, and made of short words, so that a
    // column can be narrowed by wrapping between them.
    const QString words = QStringLiteral("several words that will not fit on one line of this narrow table at all");
    struct Case {
        const char* name;
        QString markdown;
        bool wraps;
        bool widens;
    };
    QString many = QStringLiteral("|"), delimiter = QStringLiteral("|"), body = QStringLiteral("|");
    // Header, delimiter and body line grow together, one cell per turn, and so always have the
    // same number of columns. The header cells read h0 to h39, which is short enough that none of
    // them has to wrap.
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
        // The first two blocks are the two leading header cells, since these notes begin with
        // their table. Equal tops confirm that they stand in the same row.
        const QTextBlock second = first.next();
        const QRectF a = *layout->cellFrame(first), b = *layout->cellFrame(second);
        EXPECT_DOUBLE_EQ(a.top(), b.top()) << c.name;
        // The right limit for text is the text width less one margin, because the frames already
        // start at the left margin.
        const double textRight = view->document()->textWidth() - view->document()->documentMargin();
        if (c.widens) {
            // With forty columns the document grows wider than its text width and the view scrolls
            // sideways. Squeezing the columns into the view instead would break up the headers,
            // which the next check rules out.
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
        // The first header cell is the one to look at: it holds the long text in the first two
        // cases and "h0" in the last, so more than one line there means exactly that the column
        // was made to wrap.
        EXPECT_EQ(first.layout()->lineCount() > 1, c.wraps) << c.name;
        // A short cell beside a long one keeps at least its own width.
        EXPECT_GE(b.width(), second.layout()->lineAt(0).naturalTextWidth()) << c.name;
        EXPECT_EQ(view->markdown(), c.markdown) << c.name;
    }
}

TEST_F(TableLayoutTest, OnlyTheRelayHelpTableTakesAFifthAndFourFifthsOfTheWidth) {
    setLanguage("en");
    // The same two-column table goes under different headings, so that only the heading decides
    // between the fixed widths and widths taken from the cells. The last case keeps the heading
    // and adds a column, which has to switch the fixed widths off again.
    const QString help = QStringLiteral("| Operation | What it does |\n| --- | --- |\n| update | Writes the task list |\n");
    const struct {
        const char* name;
        QString markdown;
        bool fixed;  // 20 % / 80 %, else widths from the cells
    } cases[] = {
        {"relay", "# AI Relay-Plan\n\n" + help, true},
        {"relay zh-Hans", "# AI接力-计划\n\n" + help, true},
        {"another note", "# Plan\n\n" + help, false},
        {"three columns", "# AI Relay-Plan\n\n| Operation | What it does | Since |\n| --- | --- | --- |\n| update | Writes the task list | 1 |\n",
         false},
    };
    for (const auto& c : cases) {
        open(c.markdown, QSize(640, 400));
        const qsizetype start = view->text().string().indexOf("Operation");
        ASSERT_GE(start, 0) << c.name;
        // The search lands on the first header cell, and the next block is its neighbour. The
        // heading above does not contain the word, so it cannot be found there by mistake.
        const QTextBlock first = view->document()->findBlock(int(start));
        const auto operation = view->gridLayout()->cellFrame(first), meaning = view->gridLayout()->cellFrame(first.next());
        ASSERT_TRUE(operation && meaning) << c.name;
        // The shares are of the width between both margins. With a text width of 608 and margins
        // of 4, 600 are available: 120 for the first column and 480 for the second, each allowed
        // to be off by 1.
        const double available = view->document()->textWidth() - 2 * view->document()->documentMargin();
        const auto style = view->text().attribute(md::DisplayKey::paragraphStyle, start).value<md::MarkdownParagraphStyle>();
        // The percentage stored in the cell's paragraph style is checked as well as the drawn
        // width. A 0 stands for a column without a fixed share.
        EXPECT_EQ(style.blockWidthPercent, c.fixed ? 20 : 0) << c.name;
        if (c.fixed) {
            EXPECT_NEAR(operation->width(), available * 0.2, 1) << c.name;
            EXPECT_NEAR(meaning->width(), available * 0.8, 1) << c.name;
        } else {
            // Both columns hold short text, so sized from their cells they stay well away from
            // four fifths. The distance of 20 keeps a near miss from passing as a different
            // layout.
            EXPECT_GT(std::abs(meaning->width() - available * 0.8), 20) << c.name;
        }
        EXPECT_EQ(view->markdown(), c.markdown) << c.name;
    }
}

TEST_F(TableLayoutTest, EditsOfTheDocumentItselfLayOutEveryBlockTheyTouch) {
    // Splits and joins made through the document (a title inserted at the top, a join of two lines), as other
    // code than the view's own edits makes them.
    open("Body words here.\nsecond line\n");
    QTextCursor cursor(view->document());
    // A fresh cursor stands at position 0, so this leaves an empty block in front of the body
    // text. The cursor then goes back to the start to write the title into that block.
    cursor.insertBlock();
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText("Title");
    cursor.movePosition(QTextCursor::EndOfBlock);
    cursor.movePosition(QTextCursor::NextBlock);
    cursor.movePosition(QTextCursor::EndOfBlock);
    // At the end of a block, the character deleted is the line end itself.
    cursor.deleteChar();  // "Body words here." and "second line" become one paragraph
    auto* layout = view->document()->documentLayout();
    double bottom = 0;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        // A block with no lines is one the layout missed after a split or a join. It would have no
        // usable box, so the test stops here instead of comparing positions.
        ASSERT_GE(block.layout()->lineCount(), 1) << block.text().toStdString();
        const QRectF rect = layout->blockBoundingRect(block);
        // The blocks have to follow one another downwards, with 1 point allowed for rounding. A
        // block that kept its place from before the split would lie over the title.
        EXPECT_GE(rect.top(), bottom - 1) << block.text().toStdString();
        bottom = rect.bottom();
    }
    EXPECT_EQ(view->document()->begin().next().text(), "Body words here.second line");
    // "Title" and its line end take the indexes 0 to 5, so the joined paragraph starts at 6. A
    // click in the middle of its box must land there or later, which ties the drawn place to the
    // right text.
    EXPECT_GE(layout->hitTest(layout->blockBoundingRect(view->document()->begin().next()).center(), Qt::FuzzyHit), 6);
}

TEST_F(TableLayoutTest, ALongNoteIsLaidOutWhereItIsShownAndTheRestFollowsOnLaterTurns) {
    QString note;
    // Far more text than one screen holds, so the layout cannot have reached the end by the time
    // the caret is sent there. The number in each paragraph only makes the paragraphs differ.
    for (int i = 0; i < 3000; ++i)
        note += QStringLiteral("Paragraph %1 with enough words to wrap around the edge of the view at least once, "
                               "so that every block has a few lines to lay out.\n\n")
                    .arg(i);
    note += QStringLiteral("| last | table |\n| --- | --- |\n| x | y |\n\nThe end");
    open(note);
    auto* layout = view->gridLayout();
    // The end of the note is reachable at once: the caret there is shown, a click there lands there.
    view->setSelectedRange(TextRange{view->text().length(), 0});
    // Showing the caret at the end needs a position for a block the stepwise layout may not have
    // reached yet. The two checks below demand that the caret's rectangle lies within the viewport
    // right away, before any waiting.
    view->ensureCursorVisible();
    const QRect caret = view->cursorRect();
    EXPECT_GE(caret.top(), 0);
    EXPECT_LE(caret.bottom(), view->viewport()->height());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, caret.center() - QPoint(0, 0));
    // Any place from the "T" of the last line onwards will do. A click matched against a stale
    // position would land in an earlier paragraph.
    EXPECT_GT(view->selectedRange().location, view->text().string().indexOf("The end") - 1);
    // The rest of the layout runs from the event loop, so the test has to let it turn. Reading the
    // final height before the layout is complete would measure a passing state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(layout->isComplete()); }, 5000));
    // Once whole, the document ends below its last block, and every block lies below the one before.
    const QTextBlock last = view->document()->lastBlock();
    // The height is made up of the last block's bottom, its own bottom margin and the margin of
    // the document, within 2 points.
    EXPECT_NEAR(layout->documentSize().height(),
                layout->blockBoundingRect(last).bottom() + last.blockFormat().bottomMargin() +
                    view->document()->documentMargin(),
                2);
    double bottom = 0;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        const QRectF rect = layout->blockBoundingRect(block);
        // The cells of a row stand side by side and share their top, so the rule that each block
        // lies below the one before does not hold for them. The paragraph after the table is then
        // compared with the last one before it.
        if (layout->cellFrame(block)) continue;
        ASSERT_GE(rect.top(), bottom - 1) << block.blockNumber();
        bottom = rect.bottom();
    }
    // A narrower view lays out again; the scroll range does not shrink meanwhile, and grows once done.
    const double wide = layout->documentSize().height();
    view->resize(500, 520);
    // This is read straight after the resize, with the new layout still under way. A height that
    // dropped for the moment would shorten the scroll range and could throw the reader to another
    // place. Once complete, the narrower lines must have made the note taller.
    EXPECT_GE(layout->documentSize().height(), wide);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(layout->isComplete()); }, 5000));
    EXPECT_GT(layout->documentSize().height(), wide);
    EXPECT_EQ(view->markdown(), note);
}

TEST_F(TableLayoutTest, ALongNoteOpenedInAShownViewLeavesAllButItsTopForLaterTurns) {
    open(QStringLiteral("short"), {720, 1600});  // tall enough for the first section's table
    auto* layout = view->gridLayout();
    // The short note is finished first, so that an incomplete layout further down can only come
    // from the large note.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(layout->isComplete()); }, 5000));
    // Loading puts the caret at the start: only the top of the note is needed for that.
    view->loadMarkdown(md::testing::largeNote(200'000));
    // No event loop has run since loading, so the layout has done only what loading itself asked
    // for. If this fails, something on that path asked for a position far down the note, or for
    // the size of the whole, and forced it all to be laid out.
    EXPECT_FALSE(layout->isComplete());
    EXPECT_EQ(view->selectedRange(), (TextRange{0, 0}));
    EXPECT_GE(view->cursorRect().top(), 0);
    EXPECT_LE(view->cursorRect().bottom(), view->viewport()->height());
    // Drawing the first screen (its code blocks, callouts and task boxes) needs no more of the note either.
    view->viewport()->repaint();
    EXPECT_FALSE(layout->isComplete());
    // Nor do the copy and enlarge buttons of the tables on screen.
    view->updateBlockViewingButtons();
    EXPECT_FALSE(layout->isComplete());
    EXPECT_FALSE(view->blockViewingButtons().empty());
    // Taken while the layout is still incomplete, for comparison at the end: asking from the
    // visible text must give the same number of boxes before and after the rest is laid out.
    const auto shownBoxes = view->taskCheckboxes(view->visibleTextRange());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(layout->isComplete()); }, 120'000));
    // The boxes found from the visible text are those of the whole note that lie on screen.
    std::vector<int> expected, found;
    // Boxes are compared by their place in the text, and only those that touch the viewport count,
    // in both lists. The visible text range may take in a line lying just off screen, which the
    // whole-note list would drop here.
    for (const auto& box : view->taskCheckboxes())
        if (box.rect.intersects(QRectF(view->viewport()->rect()))) expected.push_back(box.location);
    for (const auto& box : view->taskCheckboxes(view->visibleTextRange()))
        if (box.rect.intersects(QRectF(view->viewport()->rect()))) found.push_back(box.location);
    // Two empty lists would also be equal, so the note must really show a task box on the first
    // screen.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(shownBoxes.size(), view->taskCheckboxes(view->visibleTextRange()).size());
}

TEST_F(TableLayoutTest, ANoteGivenToAViewBeforeItIsShownIsLaidOutWithoutTheScrollBarComingAndGoing) {
    // The view is built by hand here because the note has to be loaded before the window is shown;
    // the view then gets its real size only after it already has text.
    host = std::make_unique<QWidget>();
    host->resize(720, 520);
    view = new ui::editor::MarkdownNativeTextView(host.get());
    view->setGeometry(0, 0, 720, 520);
    view->loadMarkdown(md::testing::largeNote(300'000));
    // Every change of the text width lays the note out anew: count them.
    struct WidthWatch : QObject {
        // The width starts at -1, so the first resize only records it. From then on just a
        // different width counts, and a change of height alone does not. With the widths 720, 706,
        // 706 the count is 1.
        int changes = 0, width = -1;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Resize) {
                const int now = static_cast<QResizeEvent*>(event)->size().width();
                if (width >= 0 && now != width) ++changes;
                width = now;
            }
            // Returning false passes the event on, so the viewport is resized as usual and the
            // watch changes nothing it measures.
            return false;
        }
    } watch;
    view->viewport()->installEventFilter(&watch);
    host->show();
    auto* layout = view->gridLayout();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(layout->isComplete()); }, 120'000));
    // One change is the scroll bar taking its share of the width. If it came, went and came back,
    // the count would be 3, and each change would start the layout of this long note again.
    EXPECT_LE(watch.changes, 1) << "the scroll bar came once, for a note taller than the view";
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    view->viewport()->removeEventFilter(&watch);
}

TEST_F(TableLayoutTest, ClicksAndArrowsMoveCellByCell) {
    open(kNote);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(1, 1).center()));
    EXPECT_EQ(caretCell(), std::make_pair(1, 1));
    // A click in the padding of a cell still lands in that cell (the first column's is the table's before zone).
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(2, 1).topLeft() + QPointF(2, 2)));
    EXPECT_EQ(caretCell(), std::make_pair(2, 1));
    view->setSelectedRange(TextRange{cellLocation(1, 1), 0});
    keys("{Down}");
    EXPECT_EQ(caretCell(), std::make_pair(2, 1));
    // From row 2, two steps up end in the header row. The delimiter line of the Markdown is no
    // stop in between.
    keys("{Up}{Up}");
    EXPECT_EQ(caretCell(), std::make_pair(0, 1));
    keys("{Up}");
    EXPECT_EQ(caretCell(), std::make_pair(-1, -1));
    // The block after the caret's block is the table's first cell, so the caret is in the
    // paragraph directly above and has not jumped to the start of the note.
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
    // Sent to the view directly because of the Shift modifier. The selection runs in text order
    // from the start of "1" to the start of "333" and so takes in the "2" between them, though
    // that cell stands in the other column.
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(view->selectedRange().location, cellLocation(1, 0));
    EXPECT_EQ(view->selectedRange().end(), cellLocation(2, 0));
    EXPECT_EQ(view->markdown(), kNote);
    EXPECT_EQ(beeps, 0);
}

// A table's boundary zones are those of every block: 28 points beside it and 12 into its first and last
// columns; the exit bar at the end of its last row still takes its own clicks.
TEST_F(TableLayoutTest, ClicksTwelvePointsIntoTheOuterColumnsPutTheBoundaryCaretBesideTheTable) {
    open(kNote);
    // Row 1 has both outer cells of the table, so its left edge and its right edge are the table's
    // own.
    const QRectF first = frame(1, 0), last = frame(1, 1);
    const struct {
        const char* name;
        QPointF point;
        std::optional<ui::editor::MarkdownBlockBoundaryCaret::Side> side;
    } clicks[] = {
        {"inside the left edge", QPointF(first.left() + 6, first.center().y()), ui::editor::MarkdownBlockBoundaryCaret::Side::before},
        {"beside the left edge", QPointF(first.left() - 20, first.center().y()), ui::editor::MarkdownBlockBoundaryCaret::Side::before},
        {"inside the right edge", QPointF(last.right() - 6, last.center().y()), ui::editor::MarkdownBlockBoundaryCaret::Side::after},
        {"the middle of a cell", first.center(), std::nullopt},
    };
    for (const auto& click : clicks) {
        // Each click starts from a caret outside the table, so a boundary caret left by the click
        // before cannot make the next one pass.
        view->setSelectedRange(TextRange{0, 0});
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(click.point));
        ASSERT_EQ(view->blockBoundaryCaret().has_value(), click.side.has_value()) << click.name;
        if (click.side) EXPECT_EQ(view->blockBoundaryCaret()->side, *click.side) << click.name;
        else EXPECT_EQ(caretCell(), std::make_pair(1, 0)) << click.name;
    }
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(TableLayoutTest, TypingInACellWidensItsColumnAndUndoNarrowsItAgain) {
    open(kNote);
    // Kept to compare with after the undo. The column must return to exactly this width, so no
    // trace of the wider text may remain in the measured columns.
    const double before = frame(1, 0).width();
    view->setSelectedRange(TextRange{cellLocation(1, 0) + 1, 0});
    keys(" and a much wider cell");
    EXPECT_GT(frame(1, 0).width(), before + 100);
    // The typed text is in row 1 only, but the header and row 2 must widen with it, and the second
    // column must move right by the same amount in every row.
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
    // A composition in progress is layout state and not document text: it shows in the block's
    // preedit area, while the Markdown below must still be the untouched note.
    QInputMethodEvent preedit("zhongwen", {});
    QApplication::sendEvent(view, &preedit);
    ASSERT_TRUE(view->hasMarkedText());
    EXPECT_EQ(cellBlock(1, 0).layout()->preeditAreaText(), "zhongwen");
    // The column made room for the composition and the caret stands in the cell.
    EXPECT_GE(frame(1, 0).width(), cellBlock(1, 0).layout()->lineAt(0).naturalTextWidth());
    // The caret's rectangle is in viewport coordinates and the frame in document coordinates, so
    // the scroll offset is added back before they are compared.
    EXPECT_TRUE(frame(1, 0).contains(QRectF(view->cursorRect()).translated(0, view->verticalScrollBar()->value()).center()));
    EXPECT_EQ(view->markdown(), kNote);
    QInputMethodEvent commit;
    // Committing ends the composition: "中" is written after the "1", and the preedit text, which
    // was never part of the note, must be gone from the block.
    commit.setCommitString("中");
    QApplication::sendEvent(view, &commit);
    EXPECT_EQ(view->markdown(), "before\n\n| a | a longer header |\n| --- | --- |\n| 1中 | 2 |\n| 333 | 4 |\n\nafter");
    EXPECT_TRUE(cellBlock(1, 0).layout()->preeditAreaText().isEmpty());
}

TEST_F(TableLayoutTest, TheEditingLookFadesInAfterAFirstClickAndTheGridIsDrawnOnTheCellEdges) {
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
        // The interface colours and the Markdown theme hold the appearance separately, so both are
        // set, and the open view is refreshed afterwards. Setting only one would mix light and
        // dark in the saved pictures.
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        open("段落 before\n\n| 名称 Name | 说明 Description that is a little longer |\n| --- | :---: |\n| alpha | 一 |\n"
             "| beta | 二 two |\n\nafter");
        double clock = 100;
        // The view reads its time from this variable, so the fade moves only when the test moves
        // the clock and the alpha values can be checked exactly.
        view->uptime = [&clock] { return clock; };
        view->refreshAppearance();
        const QString id = view->text().attribute(md::MarkdownAttributeKey::tableID(), tableStart()).toString();
        auto headerBold = [&] { return view->text().attribute(md::DisplayKey::font, cellLocation(0, 1)).value<QFont>().bold(); };
        // x of the edge between the two columns, y in the middle of the body row (header weights move it).
        auto edge = [&] { return onScreen(QPointF(frame(1, 0).right(), frame(1, 0).center().y())); };
        // Four points left of the edge is plain cell background. Comparing it with the edge pixel
        // tells whether a column line is drawn, without naming a colour, so the same check serves
        // light and dark.
        auto inside = [&] { return onScreen(QPointF(frame(1, 0).right() - 4, frame(1, 0).center().y())); };
        auto picture = [&](const std::string& name) {
            view->viewport()->repaint();
            grab(name);
            return view->viewport()->grab().toImage();
        };
        // A freshly opened note reads its tables, even with the caret inside one.
        view->setSelectedRange(TextRange{cellLocation(1, 0), 0});
        EXPECT_FALSE(view->editingTableID) << look.name;
        EXPECT_TRUE(view->tableHandles().empty()) << look.name;
        EXPECT_TRUE(headerBold()) << look.name << ": header cells are bold while the table is read";
        QImage reading = picture(std::string("table-reading-") + look.name);
        EXPECT_EQ(reading.pixelColor(edge()), reading.pixelColor(inside())) << look.name << ": the reading look has no column lines";
        // The first click starts the fade to the editing look.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, inside());
        EXPECT_EQ(view->editingTableID, id) << look.name;
        // The clock has not moved since the click, so the fade has started but still stands at 0.
        EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id), 0) << look.name;
        EXPECT_TRUE(view->isTableFadeRunning()) << look.name;
        // The fade is linear over 0.18 seconds: after 0.09 the alpha is 0.5. The further 0.1
        // brings the time to 0.19, past the end, and the tick then settles the value at 1 and
        // stops the fade.
        clock += 0.09;
        EXPECT_NEAR(view->tableEditingAlpha(id), 0.5, 1e-9) << look.name;
        clock += 0.1;
        view->tickTableFade();
        EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id), 1) << look.name;
        EXPECT_FALSE(view->isTableFadeRunning()) << look.name;
        EXPECT_FALSE(headerBold()) << look.name << ": regular weight in the editing table";
        EXPECT_EQ(view->tableHandles().size(), 3u + 2u) << look.name << ": a handle per row and per column";
        QImage editing = picture(std::string("table-editing-") + look.name);
        EXPECT_NE(editing.pixelColor(edge()), editing.pixelColor(inside())) << look.name << ": the column line is drawn";
        // Leaving the table fades it out from where it is.
        view->setSelectedRange(TextRange{0, 0});
        EXPECT_FALSE(view->editingTableID) << look.name;
        // The editing table is given up at once, but its grid starts fading from the 1 it had
        // reached. After 0.045 of 0.18 seconds a quarter is gone, which leaves 0.75.
        EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id), 1) << look.name;
        clock += 0.045;
        EXPECT_NEAR(view->tableEditingAlpha(id), 0.75, 1e-9) << look.name;
        // Weight and handles do not wait for the fade: the header is bold again and the handles
        // are gone while the grid still shows at 0.75.
        EXPECT_TRUE(headerBold()) << look.name;
        EXPECT_TRUE(view->tableHandles().empty()) << look.name;
        EXPECT_EQ(view->markdown(), "段落 before\n\n| 名称 Name | 说明 Description that is a little longer |\n| --- | :---: |\n"
                                    "| alpha | 一 |\n| beta | 二 two |\n\nafter")
            << look.name;
    }
    // Appearance and theme are global, so they are put back for whatever test runs next in the
    // same process.
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

TEST_F(TableLayoutTest, HandlesSelectRowsAndColumnsAndShiftClicksExtendFromTheAnchor) {
    open(kNote);
    // The count outlives the test body: the view still calls the handler when the window goes.
    auto changes = std::make_shared<int>(0);
    int& contextChanges = *changes;
    view->editingContextChangeHandler = [changes] { ++*changes; };
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(1, 1).center()));
    // Looks the handle up afresh each time, since handles move with the layout and exist only
    // while a table is being edited. A missing one records a failure and gives back an empty
    // handle, so the test goes on.
    auto handle = [&](ui::editor::MarkdownNativeTextView::TableHandle::Kind kind, int index) {
        for (const auto& h : view->tableHandles())
            if (h.kind == kind && h.index == index) return h;
        ADD_FAILURE() << "no handle " << index;
        return ui::editor::MarkdownNativeTextView::TableHandle{};
    };
    using Kind = ui::editor::MarkdownNativeTextView::TableHandle::Kind;
    const auto handles = view->tableHandles();
    // Three rows and two columns. The order matters for the next two checks: the top-left cell has
    // a handle of both kinds, and its row handle comes first.
    ASSERT_EQ(handles.size(), 5u);
    EXPECT_EQ(handles[0].kind, Kind::row) << "the top-left cell gives its row handle first";
    EXPECT_EQ(handles[1].kind, Kind::column);
    for (const auto& h : handles) {
        EXPECT_EQ(h.rect.size(), QSizeF(14, 14));
        EXPECT_GE(h.rect.left(), 1);
    }
    // 3 pt around a handle still hit it; 4 pt do not.
    const QRectF row2 = handle(Kind::row, 2).rect;
    EXPECT_TRUE(view->isPointOnTableHandle(QPointF(row2.center().x(), row2.bottom() + 2.9)));
    EXPECT_FALSE(view->isPointOnTableHandle(QPointF(row2.center().x(), row2.bottom() + 4)));

    // The clicks so far have counted too; starting again from zero makes the number below that of
    // this one click.
    contextChanges = 0;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row2.center().toPoint());
    EXPECT_EQ(view->selectedTableRows(), (ui::editor::MarkdownNativeTextView::TableIndexRange{2, 2}));
    EXPECT_FALSE(view->selectedTableColumns());
    // Choosing a row also puts an empty selection at the start of its first cell.
    EXPECT_EQ(view->selectedRange(), (TextRange{cellLocation(2, 0), 0}));
    EXPECT_EQ(contextChanges, 1 + 1) << "the row range and the caret";
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, handle(Kind::row, 0).rect.center().toPoint());
    // The anchor stays at row 2, where the plain click was, and the range runs from the lower
    // index to the higher: a Shift-click on row 0 gives 0 to 2, not 2 to 0.
    EXPECT_EQ(view->selectedTableRows(), (ui::editor::MarkdownNativeTextView::TableIndexRange{0, 2}));
    EXPECT_EQ(view->rowSelectionAnchor, 2);
    // A column handle clears the rows.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, handle(Kind::column, 1).rect.center().toPoint());
    EXPECT_EQ(view->selectedTableColumns(), (ui::editor::MarkdownNativeTextView::TableIndexRange{1, 1}));
    EXPECT_FALSE(view->selectedTableRows());
    // For a column the caret goes to its header cell, the topmost cell of the column.
    EXPECT_EQ(view->selectedRange(), (TextRange{cellLocation(0, 1), 0}));
    // A click into the text clears the selection of rows and columns.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(2, 1).center()));
    EXPECT_FALSE(view->selectedTableColumns());
    EXPECT_FALSE(view->selectedTableID);
    EXPECT_EQ(caretCell(), std::make_pair(2, 1));
    // So does it clear rows chosen with a Shift-click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, handle(Kind::row, 1).rect.center().toPoint());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, handle(Kind::row, 2).rect.center().toPoint());
    ASSERT_EQ(view->selectedTableRows(), (ui::editor::MarkdownNativeTextView::TableIndexRange{1, 2}));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frame(2, 1).center()));
    EXPECT_FALSE(view->selectedTableRows());
    EXPECT_FALSE(view->selectedTableID);
    EXPECT_EQ(caretCell(), std::make_pair(2, 1));
    view->viewport()->repaint();
    grab("table-handles-light-zh");
    // A handle outside the selection is a dot of the secondary text colour at alpha 0.45 over what lies behind.
    {
        // No row is chosen any more, but the caret is still in the table, so the handles are shown
        // and row 1 has the plain look.
        const QImage shown = view->viewport()->grab().toImage();
        const double ratio = shown.devicePixelRatio();
        const QRectF dot = handle(Kind::row, 1).rect;
        // The corner of the handle's square lies outside the round dot and so gives the colour
        // behind it. Positions are multiplied by the pixel ratio because the grabbed image is
        // measured in device pixels.
        const QColor behind = shown.pixelColor((dot.topLeft() + QPointF(1, 1)).toPoint() * ratio);
        const QColor centre = shown.pixelColor(dot.center().toPoint() * ratio);
        const QColor ink = ui::palette::secondaryText();
        // Ordinary blending of one channel: with 1.0 behind and an ink of 0.4 the result is 1.0 *
        // 0.55 + 0.4 * 0.45 = 0.73. The tolerance of 0.03 is about 8 steps out of 255.
        const auto expected = [&](double from, double to) { return from * (1 - 0.45) + to * 0.45; };
        EXPECT_NEAR(centre.redF(), expected(behind.redF(), ink.redF()), 0.03);
        EXPECT_NEAR(centre.greenF(), expected(behind.greenF(), ink.greenF()), 0.03);
        EXPECT_NEAR(centre.blueF(), expected(behind.blueF(), ink.blueF()), 0.03);
    }
    EXPECT_EQ(view->markdown(), kNote);
}

// Two tables with a paragraph between them.
const QString kTwoTables = QStringLiteral(
    "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n\nbetween\n\n| x | y |\n| --- | --- |\n| 5 | 6 |\n| 7 | 8 |\n\nafter");

// Adds a second table and a clock that the test moves by hand. The helpers take a location inside
// the table meant, 0 for the first and "second" for the other, since a row and a column alone no
// longer name one cell.
class TwoTablesTest : public TableLayoutTest {
protected:
    using Kind = ui::editor::MarkdownNativeTextView::TableHandle::Kind;
    using Rows = ui::editor::MarkdownNativeTextView::TableIndexRange;
    void openBoth() {
        open(kTwoTables);
        // The clock is a member and is not set back here, so a test that opens the note twice goes
        // on from the time reached. Only differences in time matter to the fades.
        view->uptime = [this] { return clock; };
        // No word or cell before the second table contains an "x", so the first one found is that
        // table's top-left cell.
        second = view->text().string().indexOf(u'x');
    }
    qsizetype cell(qsizetype table, int row, int column) const {
        return md::MarkdownCodec::tableCellLocation(view->text(), table, row, column);
    }
    QString id(qsizetype table) const { return view->text().attribute(md::MarkdownAttributeKey::tableID(), table).toString(); }
    QPoint at(qsizetype table, int row, int column) const {
        return onScreen(view->gridLayout()->cellFrame(view->document()->findBlock(int(cell(table, row, column))))->center());
    }
    // Only the table being edited has handles, so which table a handle belongs to depends on where
    // the caret is at the time of the call.
    QPoint handle(Kind kind, int index) const {
        for (const auto& h : view->tableHandles())
            if (h.kind == kind && h.index == index) return h.rect.center().toPoint();
        ADD_FAILURE() << "no handle " << index;
        return QPoint();
    }
    double clock = 100;
    qsizetype second = -1;
};

TEST_F(TwoTablesTest, MovingFromOneTableIntoAnotherFadesBothFromWhereTheyAreAtTheSameInstant) {
    openBoth();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(0, 1, 0));
    ASSERT_EQ(view->editingTableID, id(0));
    clock += 0.09;  // the first table half faded in
    view->setSelectedRange(TextRange{cell(second, 2, 1), 0});
    EXPECT_EQ(view->editingTableID, id(second));
    // At the moment of the change neither table jumps: the first stays at the 0.5 it had reached
    // and the second begins at 0.
    EXPECT_NEAR(view->tableEditingAlpha(id(0)), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id(second)), 0);
    clock += 0.045;
    // Both fades share one start and the same 0.18 seconds. After 0.045, a quarter of that, the
    // first has lost a quarter of its 0.5 and stands at 0.375, while the second has come up to
    // 0.25.
    EXPECT_NEAR(view->tableEditingAlpha(id(0)), 0.5 * 0.75, 1e-9);
    EXPECT_NEAR(view->tableEditingAlpha(id(second)), 0.25, 1e-9);
    // 0.045 and 0.135 make up the full 0.18 seconds, so the tick ends both fades together. The
    // five handles left are those of the second table alone.
    clock += 0.135;
    view->tickTableFade();
    EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id(0)), 0);
    EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id(second)), 1);
    EXPECT_FALSE(view->isTableFadeRunning());
    EXPECT_EQ(view->tableHandles().size(), 3u + 2u);
    EXPECT_EQ(view->markdown(), kTwoTables);
}

TEST_F(TwoTablesTest, AShiftClickOnAnotherTablesHandleSelectsOnlyThatHandlesRow) {
    openBoth();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(0, 1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, handle(Kind::row, 2));
    ASSERT_EQ(view->selectedTableRows(), (Rows{2, 2}));
    // The caret goes over to the other table by the keyboard; the rows chosen in the first stay chosen.
    view->setSelectedRange(TextRange{cell(second, 1, 1), 0});
    ASSERT_EQ(view->editingTableID, id(second));
    ASSERT_EQ(view->selectedTableID, id(0));
    // The handle belongs to the second table, while the anchor, row 2, was set in the first.
    // Extending from it would choose rows 1 to 2 of the wrong table; instead the click counts as a
    // plain one and sets a new anchor at row 1.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, handle(Kind::row, 1));
    EXPECT_EQ(view->selectedTableID, id(second));
    EXPECT_EQ(view->selectedTableRows(), (Rows{1, 1}));
    EXPECT_EQ(view->rowSelectionAnchor, 1);
    EXPECT_EQ(view->selectedRange(), (TextRange{cell(second, 1, 0), 0}));
}

TEST_F(TwoTablesTest, ASelectionOrAnotherActiveWindowEndsTheEditingTable) {
    const struct {
        const char* name;
        bool byWindow;  // else by a selection inside the table
    } rows[] = {{"selection", false}, {"window", true}};
    for (const auto& row : rows) {
        openBoth();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(second, 1, 0));
        // Puts the caret at the exact start of the cell, wherever in it the click landed, so the
        // place can be compared again after the window change.
        view->setSelectedRange(TextRange{cell(second, 1, 0), 0});
        // One second is well past the fade's 0.18, so both cases start from a grid that is fully
        // shown.
        clock += 1;
        view->tickTableFade();
        ASSERT_DOUBLE_EQ(view->tableEditingAlpha(id(second)), 1) << row.name;
        ASSERT_FALSE(view->tableHandles().empty()) << row.name;
        QWidget other;
        if (row.byWindow) {
            other.resize(200, 100);
            other.show();
            other.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&other)) << row.name;
        } else {
            // Selecting a single character inside the cell is enough: only an empty selection
            // keeps a table in editing.
            view->setSelectedRange(TextRange{cell(second, 1, 0), 1});
        }
        EXPECT_FALSE(view->editingTableID) << row.name;
        EXPECT_TRUE(view->tableHandles().empty()) << row.name << ": the handles go at once";
        // The clock stands still between the event and this line, so the alpha must be unchanged;
        // 0.09 seconds later half of the fade is done.
        EXPECT_DOUBLE_EQ(view->tableEditingAlpha(id(second)), 1) << row.name << ": the grid fades out from where it was";
        clock += 0.09;
        EXPECT_NEAR(view->tableEditingAlpha(id(second)), 0.5, 1e-9) << row.name;
        if (!row.byWindow) continue;
        // Back in the window with the caret still in the table: it is the editing table again, one turn after
        // the focus came back.
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
        // The view takes up the table again on a later turn of the event loop, so being active is
        // not enough and the waiting events have to run first.
        QApplication::processEvents();
        EXPECT_EQ(view->selectedRange(), (TextRange{cell(second, 1, 0), 0}));
        EXPECT_EQ(view->editingTableID, id(second));
        EXPECT_FALSE(view->tableHandles().empty());
    }
}

TEST_F(TableLayoutTest, RowsChosenWithTheHandlesAreWhatTheRowCommandDeletes) {
    open("| h | k |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n\nafter");
    ui::editor::MarkdownEditorController controller;
    controller.attach(view);
    // The note begins with its table, so location 0 lies in it. The text is read at every call,
    // which keeps the lookup right after rows have been deleted.
    const auto cell = [&](int row, int column) { return md::MarkdownCodec::tableCellLocation(view->text(), 0, row, column); };
    const auto frameOf = [&](int row, int column) {
        return *view->gridLayout()->cellFrame(view->document()->findBlock(int(cell(row, column))));
    };
    // The click starts editing the table; without it there would be no handles to find.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(frameOf(1, 1).center()));
    auto rowHandle = [&](int index) {
        for (const auto& h : view->tableHandles())
            if (h.kind == ui::editor::MarkdownNativeTextView::TableHandle::Kind::row && h.index == index) return h.rect.center().toPoint();
        ADD_FAILURE() << "no row handle " << index;
        return QPoint();
    };
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rowHandle(1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, rowHandle(2));
    ASSERT_EQ(view->selectedTableRows(), (ui::editor::MarkdownNativeTextView::TableIndexRange{1, 2}));
    // The caret stands in one row only, yet both chosen rows have to go: the command works on the
    // handles' selection of rows 1 and 2 and leaves the header and the row with 5 and 6.
    controller.performTableAction(md::MarkdownTableAction::deleteRows);
    EXPECT_EQ(view->markdown(), "| h | k |\n| --- | --- |\n| 5 | 6 |\n\nafter");
    EXPECT_FALSE(view->selectedTableRows()) << "the rows are gone, and so is their selection";
    EXPECT_EQ(view->documentUndoManager()->undoText(), "编辑表格");
    // One undo brings both rows back, so the deletion is a single step however many rows were
    // chosen.
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), "| h | k |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n\nafter");
}

TEST_F(TableLayoutTest, TheExitBarAfterATableFollowedByAnEmptyLinePutsTheCaretThere) {
    struct Case {
        const char* name;
        QString markdown;
        bool hasBar;
    };
    const Case cases[] = {{"empty line after", kNote, true},
                          {"text right after", "| a | b |\n| --- | --- |\n| 1 | 2 |\nafter", false}};
    for (const Case& c : cases) {
        open(c.markdown);
        const qsizetype start = 0;
        // The range covers all cells of the table. Its end is the first position behind them, so
        // end - 1 still falls in the last cell, the one beside which the bar stands.
        const auto table = md::MarkdownCodec::tableRange(view->text(), c.hasBar ? tableStart() : start);
        ASSERT_TRUE(table) << c.name;
        const QTextBlock last = view->document()->findBlock(int(table->end() - 1));
        const QTextLayout* layout = last.layout();
        const QTextLine line = layout->lineAt(layout->lineCount() - 1);
        // The layout's position is the block's place in the document and the line's values count
        // from there. Their sum is the right end of the cell's last line, at half the line's
        // height.
        const QPointF right = layout->position() + QPointF(line.x() + line.width(), line.y() + line.height() / 2);
        // Six points to the left is inside the bar's zone, so the hover must be noticed exactly
        // when the table has a bar. Twenty points to the left is outside it in both cases.
        QTest::mouseMove(view->viewport(), onScreen(right + QPointF(-6, 0)));
        EXPECT_EQ(view->hoveredTableExit.has_value(), c.hasBar) << c.name;
        EXPECT_EQ(view->tableExitTarget(onScreen(right + QPointF(-20, 0))).has_value(), false) << c.name;
        // The bar's zone reaches 12 points left and 8 points right of the last line's right edge.
        for (const auto& [dx, inside] : {std::pair{-11, true}, std::pair{-13, false}, std::pair{7, true}, std::pair{9, false}})
            EXPECT_EQ(view->tableExitTarget(onScreen(right + QPointF(dx, 0))).has_value(), inside && c.hasBar)
                << c.name << " " << dx;
        if (!c.hasBar) continue;
        // The target is the position right behind the table, which is where the click below has to
        // put the caret. The click also ends the hover, and the Markdown shows that no text was
        // written to make room for the caret.
        EXPECT_EQ(view->hoveredTableExit->location, table->end()) << c.name;
        grab("table-exit-light-zh");
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onScreen(right + QPointF(-6, 0)));
        EXPECT_EQ(view->selectedRange(), (TextRange{table->end(), 0})) << c.name;
        EXPECT_FALSE(view->hoveredTableExit) << c.name;
        EXPECT_EQ(view->markdown(), c.markdown) << c.name;
    }
}

// A table is one block beside which the boundary caret stands: its whole run of cells, framed by the union of
// its cells' boxes.
TEST_F(TableLayoutTest, ATableIsOneBoundaryBlockFramedByItsCells) {
    open(kNote);
    const auto table = md::MarkdownCodec::tableRange(view->text(), tableStart());
    ASSERT_TRUE(table);
    std::vector<ui::editor::MarkdownNativeTextView::BoundaryBlock> tables;
    for (const auto& block : view->boundaryBlocks())
        if (block.kind == QStringLiteral("table")) tables.push_back(block);
    // Six cells, but one block: listing the cells singly would give several entries of this kind.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].range, *table);
    QRectF cells;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column) {
            // The frames are in document coordinates and the block's rectangle is in viewport
            // coordinates, so the scroll offsets are taken off before the two are compared.
            const QRectF cell = frame(row, column).translated(-view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value());
            cells = cells.isNull() ? cell : cells.united(cell);
        }
    const QRectF z = tables[0].rect;
    EXPECT_NEAR(z.left(), cells.left(), 0.5);
    EXPECT_NEAR(z.top(), cells.top(), 0.5);
    EXPECT_NEAR(z.right(), cells.right(), 0.5);
    EXPECT_NEAR(z.bottom(), cells.bottom(), 0.5);
    // The caret after the table stands right of its last column's box.
    view->setBlockBoundaryCaret(tables[0], ui::editor::MarkdownBlockBoundaryCaret::Side::after, false);
    ASSERT_TRUE(view->blockBoundaryCaretRect());
    // The caret's left edge is expected one point to the right of the cells, within half a point,
    // so that it does not cover the table's right border.
    EXPECT_NEAR(view->blockBoundaryCaretRect()->left(), cells.right() + 1, 0.5);
    grab("table-boundary-caret-after-light-zh");
}

}  // namespace
}  // namespace tessaril::test

// The band over the spoken part of a note and the follow scrolling towards it, on a real text view of a
// parsed note: which lines it takes (a neighbour for a single line, never across code, tables or pictures,
// at most five), a whole table, a picture cut to what the view shows, and when the view scrolls.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include "markdown/model/MarkdownCodec.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"
#include "ui/reading/NoteSpeechBand.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using speech::TextRange;
using ui::followNoteSpeechBand;
using ui::noteSpeechBand;

// The cases rest on the order of these blocks: the second paragraph has text above and code below,
// "Between code and table." has a barrier on both sides, seven list items exceed the limit of five
// lines, and the last line follows a picture. Keep each searched phrase unique before its first
// use, because positions are found by first match.
const QString kNote = QStringLiteral(
    "First paragraph, one line.\n\n"
    "\u200B \u200B\n\n"
    "Second paragraph.\n\n"
    "```\nlet x = 1\n```\n\n"
    "Between code and table.\n\n"
    "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n\n"
    "After the table.\n\n"
    "- item one\n- item two\n- item three\n- item four\n- item five\n- item six\n- item seven\n\n"
    "---\n\n"
    "Before the picture.\n\n"
    "![tall](tall.png)\n\n"
    "![small](small.png)\n\n"
    "The last line.");

// The helpers read the current view, so a test has to call openNote before it asks for positions,
// lines or bands.
class NoteSpeechBandTest : public EditorTest {
protected:
    // The pictures are saved and the document URL set before the Markdown is loaded, so the
    // relative names in the note have files beside note.md to point at. A second call replaces the
    // host and with it the earlier view, so positions and references taken before it no longer
    // apply.
    ui::editor::MarkdownNativeTextView& openNote(const QString& markdown, QSize size = {720, 520}) {
        image("tall.png", {200, 1600});
        image("small.png", {120, 60});
        host = std::make_unique<QWidget>();
        host->resize(size);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(QRect(QPoint(0, 0), size));
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(markdown);
        host->show();
        // Delivers the pending show and resize events, so that the geometry read afterwards is
        // that of the shown view.
        QApplication::processEvents();
        return *view;
    }
    void image(const std::string& name, QSize size) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(QColor(40, 90, 160));
        // A failed assertion leaves only this helper. openNote carries on, with the failure
        // recorded.
        ASSERT_TRUE(picture.save(QString::fromStdString((root / name).string())));
    }
    // Gives the first match. A miss is recorded as a failure but does not stop the test, and the
    // caller then works with -1.
    qsizetype at(const QString& needle) const {
        const qsizetype found = view->text().string().indexOf(needle);
        EXPECT_GE(found, 0) << needle.toStdString();
        return found;
    }
    qsizetype positionOfKind(const QString& kind) const {
        for (qsizetype p = 0; p < view->text().length(); ++p)
            if (view->text().attribute(md::MarkdownAttributeKey::blockKind(), p).toString() == kind) return p;
        ADD_FAILURE() << "no " << kind.toStdString();
        return -1;
    }
    // A range is a start and a length: "First paragraph" gives its position and 15.
    TextRange over(const QString& needle) const { return {at(needle), needle.size()}; }
    // The laid-out line holding a position, in document coordinates.
    QRectF line(qsizetype position) const {
        const QTextBlock block = view->document()->findBlock(int(position));
        (void)view->document()->documentLayout()->blockBoundingRect(block);
        // The blockBoundingRect call is made for its side effect, laying the block out, without
        // which the text layout might have no lines yet. Text layout positions count from the
        // block's start, and line rectangles from the layout's origin, hence the subtraction and
        // the translation.
        const QTextLayout* layout = block.layout();
        return layout->lineForTextPosition(int(position - block.position())).rect().translated(layout->position());
    }
    QRectF line(const QString& needle) const { return line(at(needle)); }
    // The text column's band between these two document heights, 12 above and below.
    QRectF bandBetween(double top, double bottom) const {
        // Half the document margin stays free on each side. Lines from 100 to 140 give a band from
        // 88 to 152, which is 64 high.
        const double margin = view->document()->documentMargin();
        return QRectF(margin / 2, top - 12, view->viewport()->width() - margin, bottom - top + 24);
    }
    std::optional<QRectF> bandFor(std::vector<TextRange> ranges) const { return noteSpeechBand(*view, ranges); }
};

// The assertion returns before an empty optional is read. The caller goes on to its next case, so
// the trace set around the call is what names the failing one.
void expectSameRect(const std::optional<QRectF>& actual, const QRectF& expected) {
    ASSERT_TRUE(actual.has_value());
    EXPECT_NEAR(actual->left(), expected.left(), 0.01);
    EXPECT_NEAR(actual->top(), expected.top(), 0.01);
    EXPECT_NEAR(actual->width(), expected.width(), 0.01);
    EXPECT_NEAR(actual->height(), expected.height(), 0.01);
}

TEST_F(NoteSpeechBandTest, LinesTakeANeighbourWithTextButNeverCrossABarrier) {
    openNote(kNote);
    const auto first = line("First paragraph"), second = line("Second paragraph"), between = line("Between code"),
               last = line("The last line");
    // A row from 100 to 120 is widened to 90 to 130, and bandBetween then adds its 12, giving 78
    // to 142.
    const auto grownByHalf = [&](const QRectF& row) { return bandBetween(row.top() - row.height() / 2, row.bottom() + row.height() / 2); };
    struct Case {
        const char* name;
        std::vector<TextRange> ranges;
        QRectF expected;
    };
    // Ranges are start and length, so {-40, 45} ends at 5 and leaves the first five characters
    // after clipping. In the case with two list ranges, three items and four items make seven
    // lines, of which the first five count.
    const std::vector<Case> cases{
        {"a single line takes the next line with text, over a line of zero-width spaces",
         {over("First paragraph")}, bandBetween(first.top(), second.bottom())},
        {"before a code block the previous line with text", {over("Second paragraph")},
         bandBetween(first.top(), second.bottom())},
        {"between a code block and a table no neighbour: half the line above and below", {over("Between code")},
         grownByHalf(between)},
        {"at the end of the note, after a picture, no neighbour either", {over("The last line")}, grownByHalf(last)},
        {"two ranges on one line are one row", {{at("First paragraph"), 5}, {at("First paragraph") + 6, 9}},
         bandBetween(first.top(), second.bottom())},
        {"a range that reaches into the code block stops before it",
         {{at("Second paragraph"), at("let x") + 3 - at("Second paragraph")}}, bandBetween(first.top(), second.bottom())},
        {"more than five lines: the first five with text", {{at("item one"), at("item seven") + 10 - at("item one")}},
         bandBetween(line("item one").top(), line("item five").bottom())},
        {"the five lines are counted over all the ranges",
         {{at("item one"), at("item three") + 10 - at("item one")}, {at("item four"), at("item seven") + 10 - at("item four")}},
         bandBetween(line("item one").top(), line("item five").bottom())},
        {"the thematic break after the list is a barrier for the neighbour search", {over("item seven")},
         bandBetween(line("item six").top(), line("item seven").bottom())},
        {"a range before the start is clipped to the text", {{-40, 40 + 5}}, bandBetween(first.top(), second.bottom())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameRect(bandFor(c.ranges), c.expected);
    }
}

TEST_F(NoteSpeechBandTest, RangesWithoutALineWithTextGiveNoBand) {
    openNote(kNote);
    const qsizetype length = view->text().length();
    // The first zero-width space opens a paragraph of exactly three characters, so a range of 3
    // from here covers all of it and nothing else.
    const qsizetype blank = view->text().string().indexOf(QChar(0x200B));
    ASSERT_GE(blank, 0);
    struct Case {
        const char* name;
        std::vector<TextRange> ranges;
    };
    // The range {-20, 10} ends at -10, so unlike one that reaches past 0 it has nothing left after
    // clipping.
    const std::vector<Case> cases{
        {"no ranges", {}},
        {"after the end of the text", {{length + 5, 10}}},
        {"before the start", {{-20, 10}}},
        {"empty ranges", {{at("Second paragraph"), 0}}},
        {"a line of zero-width spaces and blanks only", {{blank, 3}}},
        {"a code block", {over("let x = 1")}},
        {"a thematic break", {{positionOfKind(QStringLiteral("thematicBreak")), 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(bandFor(c.ranges).has_value());
    }
    // An empty note has no band at all.
    openNote(QString());
    EXPECT_FALSE(bandFor({{0, 10}}).has_value());
}

TEST_F(NoteSpeechBandTest, AnyCellOfATableLightsTheWholeTableGrownByEight) {
    openNote(kNote);
    // The table's cells, found through the codec's own cell addressing.
    qsizetype start = at("Between code");
    while (start < view->text().length() && !view->text().attribute(md::MarkdownAttributeKey::tableID(), start).isValid()) ++start;
    // Shows that the search stopped inside the table between the two paragraphs, not at the end of
    // the text.
    ASSERT_LT(start, at("After the table"));
    QRectF cells;
    // Row 0 is the header and the delimiter line is no row, which leaves three rows of two
    // columns.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 2; ++column) {
            const qsizetype cell = md::MarkdownCodec::tableCellLocation(view->text(), start, row, column);
            ASSERT_GE(cell, 0) << row << ',' << column;
            const QRectF rect = view->document()->documentLayout()->blockBoundingRect(view->document()->findBlock(int(cell)));
            cells = cells.isNull() ? rect : cells.united(rect);
        }
    // Unlike a line band, this one takes its width from the cells and not from the text column,
    // and its margin is 8 instead of 12.
    const QRectF expected = cells.adjusted(-8, -8, 8, 8);
    for (const auto& [row, column] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 0}}) {
        SCOPED_TRACE(testing::Message() << "cell " << row << ',' << column);
        const qsizetype cell = md::MarkdownCodec::tableCellLocation(view->text(), start, row, column);
        expectSameRect(bandFor({{cell, 1}}), expected);
    }
    // The first range decides: a table cell first lights the table even when lines follow.
    const qsizetype cell = md::MarkdownCodec::tableCellLocation(view->text(), start, 1, 0);
    expectSameRect(bandFor({{cell, 1}, over("After the table")}), expected);
}

TEST_F(NoteSpeechBandTest, APictureShowsFromTwelveAboveAtMostTheVisibleHeightLessFiftySix) {
    struct Case {
        const char* name;
        int viewHeight;
        const char* picture;
        double expectedImageHeight;  // < 0: the picture's own height
    };
    // The expected height is the visible height less 56, but at least 40 and no more than the
    // picture. A view of 520 gives 464, while one of 90 would give 34 and is raised to 40.
    const std::vector<Case> cases{
        {"a picture taller than the view is cut to the visible height less 56", 520, "tall", 520 - 56},
        {"a small picture is shown whole", 520, "small", -1},
        {"a view less than 96 high still shows 40 of the picture", 90, "tall", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openNote(kNote, {720, c.viewHeight});
        // A picture stands in the text as one object replacement character. Starting at the
        // paragraph before it passes over any earlier one, and the small picture is then the next
        // match.
        const qsizetype tall = view->text().string().indexOf(QChar(0xFFFC), at("Before the picture"));
        const qsizetype found = c.picture == std::string("tall") ? tall : view->text().string().indexOf(QChar(0xFFFC), tall + 1);
        ASSERT_GT(tall, 0);
        ASSERT_GE(found, 0);
        const QRectF picture = line(found);
        const double height = c.expectedImageHeight < 0 ? picture.height() : c.expectedImageHeight;
        // Guards the case itself: a cut height means something only if the picture's line is at
        // least that high. The 0.01 lets the whole picture pass, where both are equal.
        ASSERT_LT(height, picture.height() + 0.01);
        expectSameRect(bandFor({{found, 1}}), bandBetween(picture.top(), picture.top() + height));
        // A range that starts on the text before the picture is a line band that stops at the picture.
        const QRectF before = line("Before the picture");
        // The range ends just past the tall picture's character, yet the text it starts on
        // decides. With the thematic break above and the picture below there is no neighbour, so
        // the line grows by half its height.
        expectSameRect(bandFor({{at("Before the picture"), tall + 1 - at("Before the picture")}}),
                       bandBetween(before.top() - before.height() / 2, before.bottom() + before.height() / 2));
        // The first range on a picture decides, whatever comes before it that is not a picture.
        expectSameRect(bandFor({over("The last line"), {found, 1}}), bandBetween(picture.top(), picture.top() + height));
    }
}

TEST_F(NoteSpeechBandTest, TheViewFollowsABandOutOfItsMiddleAndATallBandToSixteenBelowTheTop) {
    QString note;
    for (int i = 0; i < 200; ++i) note += QStringLiteral("Line %1 of a long note.\n\n").arg(i);
    openNote(note, {720, 400});
    view->verticalScrollBar()->setValue(1000);
    // Read back instead of taken as 1000, since a scroll bar clamps what it is given to its range.
    const double top = view->verticalScrollBar()->value();
    const double visible = view->viewport()->height();
    const double middle = top + visible / 2;
    struct Case {
        const char* name;
        QRectF band;
        std::optional<double> targetY;  // none: no scrolling
    };
    // A band lower than the view aims its centre at the middle; one at least as high aims its top
    // at 16 below the visible top. Both stay put when the target is at most 12 away: a tall band 4
    // below the top would move by 12 and rests, one at the top would move by 16 and scrolls.
    const std::vector<Case> cases{
        {"centred", QRectF(10, middle - 20, 600, 40), std::nullopt},
        {"12 below the middle", QRectF(10, middle - 20 + 12, 600, 40), std::nullopt},
        {"12 above the middle", QRectF(10, middle - 20 - 12, 600, 40), std::nullopt},
        {"13 below the middle", QRectF(10, middle - 20 + 13, 600, 40), top + 13},
        {"far below", QRectF(10, top + 900, 600, 40), top + 900 + 20 - visible / 2},
        {"above the view", QRectF(10, top - 300, 600, 40), top - 300 + 20 - visible / 2},
        {"as tall as the view", QRectF(10, top + 200, 600, visible), top + 200 - 16},
        {"taller than the view", QRectF(10, top + 600, 600, visible + 300), top + 600 - 16},
        {"taller, its top 16 below the visible top already", QRectF(10, top + 16, 600, visible + 300), std::nullopt},
        {"taller, its top 4 below the visible top", QRectF(10, top + 4, 600, visible + 300), std::nullopt},
        {"taller, its top at the visible top", QRectF(10, top, 600, visible + 300), top - 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::SpeechFollowScrollAnimator animator;
        // The clock stands still, so a case looks only at whether a scroll starts and where it is
        // headed.
        animator.setUptime([] { return 50.0; });
        followNoteSpeechBand(*view, c.band, animator, [] {});
        EXPECT_EQ(animator.isRunning(), c.targetY.has_value());
        if (c.targetY) EXPECT_NEAR(animator.target().y(), *c.targetY, 0.01);
        animator.stop(false);
        // Each expected target was worked out from this one scroll position, so no case may leave
        // the view moved for the next.
        EXPECT_EQ(view->verticalScrollBar()->value(), int(top));
    }
}

TEST_F(NoteSpeechBandTest, TheFollowGivesWayWhenTheViewShowsAnotherDocument) {
    QString note;
    for (int i = 0; i < 200; ++i) note += QStringLiteral("Line %1 of a long note.\n\n").arg(i);
    openNote(note, {720, 400});
    // The first pass is the control: the same steps with the document kept must go on scrolling,
    // which ties the stop in the second pass to the replacement.
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another document shown" : "the same document");
        view->verticalScrollBar()->setValue(1000);
        const int top = view->verticalScrollBar()->value();
        // The animator's clock reads this variable by reference, so it is declared first and
        // outlives the animator.
        double now = 50;
        ui::SpeechFollowScrollAnimator animator;
        animator.setUptime([&now] { return now; });
        followNoteSpeechBand(*view, QRectF(10, top + 900, 600, 40), animator, [] {});
        ASSERT_TRUE(animator.isRunning());
        now += 0.05;
        animator.step(now);
        ASSERT_TRUE(animator.isRunning());
        // A place part of the way to the target, which the second step is compared with.
        const int reached = view->verticalScrollBar()->value();
        ASSERT_NE(reached, top);
        if (replaced) {
            // A copy of the same text keeps the scroll range, so only the document's identity changes.
            view->setDocument(view->document()->clone(view));
            QApplication::processEvents();
            // Puts the view back where the follow had left it, so that a changed scroll position
            // cannot be the reason for the stop.
            view->verticalScrollBar()->setValue(reached);
            ASSERT_EQ(view->verticalScrollBar()->value(), reached);
        }
        now += 0.05;
        animator.step(now);
        EXPECT_EQ(animator.isRunning(), !replaced);
        // With the document replaced the second step must leave the scroll bar alone; otherwise it
        // must have moved it further.
        EXPECT_EQ(view->verticalScrollBar()->value() == reached, replaced);
        // Ends the follow still running in the first pass before the next one sets the scroll bar
        // again.
        animator.stop(false);
    }
}

}  // namespace
}  // namespace tessaril::test

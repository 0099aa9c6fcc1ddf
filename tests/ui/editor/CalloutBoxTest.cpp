// A callout's box in the text view: where it lies, its body, clicks in it and the zones beside it.

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>

#include "EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
using Block = ui::editor::MarkdownNativeTextView::BoundaryBlock;
using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;

const QString kCallout = QStringLiteral("Before\n\n> [!NOTE]\n> Body line\n> Second body line\n\nAfter\n");

class CalloutBox : public EditorTest {
protected:
    std::vector<Block> callouts() const {
        std::vector<Block> found;
        for (const Block& block : view->boundaryBlocks())
            if (block.kind == QStringLiteral("callout")) found.push_back(block);
        return found;
    }
    // The rectangle the document layout places the lines of the paragraph at `index` in, in the viewport.
    QRectF linesOf(qsizetype index) const {
        const QTextBlock block = view->document()->findBlock(int(index));
        return view->document()->documentLayout()->blockBoundingRect(block).translated(
            -view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value());
    }
    // The document's text area across the viewport (its left edge and width): the document's width less the
    // margins on both sides.
    std::pair<double, double> textArea() const {
        const double margin = view->document()->documentMargin();
        return {margin - view->horizontalScrollBar()->value(), std::max(view->document()->textWidth() - 2 * margin, 1.0)};
    }
};

// The box reaches 8 points above the callout's first line and 14 below its last one, and spans the text area
// (at least one point wide), not only the padded column its lines are set in.
TEST_F(CalloutBox, TheBoxReachesAboveAndBelowTheLinesAcrossTheTextArea) {
    const struct {
        const char* name;
        QSize size;
    } rows[] = {{"a wide view", {720, 520}}, {"a view narrower than its margins", {40, 520}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open(kCallout, row.size);
        const auto found = callouts();
        ASSERT_EQ(found.size(), 1u);
        const QRectF box = found[0].rect;
        const QRectF lines = linesOf(found[0].range.location);
        ASSERT_GT(lines.height(), 0);
        EXPECT_NEAR(box.top(), lines.top() - 8, 0.5);
        EXPECT_NEAR(box.bottom(), lines.bottom() + 14, 0.5);
        const auto [left, width] = textArea();
        EXPECT_NEAR(box.left(), left, 0.5);
        EXPECT_NEAR(box.width(), width, 0.5);
    }
}

// A paragraph that carries the callout type but no line separator has no body: clicks and deletions in it
// do what they do in the same paragraph without the type.
TEST_F(CalloutBox, ACalloutWithoutALineSeparatorHasNoBodyAndBehavesAsPlainText) {
    const QString note = QStringLiteral("Before\n\nPlain words here\n\nAfter\n");
    const qsizetype start = note.indexOf(QStringLiteral("Plain"));
    const qsizetype end = note.indexOf(QStringLiteral("here")) + 4;
    enum class Action { click, backspaceAtStart, deleteAtEnd };
    const struct {
        const char* name;
        Action action;
    } rows[] = {{"a click on a word", Action::click},
                {"Backspace at the paragraph's start", Action::backspaceAtStart},
                {"Delete at the paragraph's end", Action::deleteAtEnd}};
    // Runs the action on the note, the paragraph a callout or not; the text and the selection afterwards.
    const auto run = [&](Action action, bool callout) {
        open(note);
        const TextRange paragraph = view->text().paragraphRange(start);
        if (callout) {
            view->addAttribute(md::MarkdownAttributeKey::calloutType(), QStringLiteral("note"), paragraph);
            QApplication::processEvents();
            const auto found = callouts();
            EXPECT_EQ(found.size(), 1u) << "the paragraph is a callout";
            int withBody = 0;
            for (qsizetype i = paragraph.location; i < paragraph.end(); ++i)
                if (ui::editor::MarkdownNativeTextView::calloutBodyRange(view->text(), i)) ++withBody;
            EXPECT_EQ(withBody, 0) << "characters of the paragraph with a body";
        }
        switch (action) {
        case Action::click: {
            QTextCursor cursor(view->document());
            cursor.setPosition(int(note.indexOf(QStringLiteral("words")) + 2));
            view->setSelectedRange(TextRange{0, 0});
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(cursor).center() + QPoint(2, 0));
            break;
        }
        case Action::backspaceAtStart:
            view->setSelectedRange(TextRange{start, 0});
            keys("{BS}");
            break;
        case Action::deleteAtEnd:
            view->setSelectedRange(TextRange{end, 0});
            keys("{Del}");
            break;
        }
        QApplication::processEvents();
        return std::make_pair(view->text().string(), view->selectedRange());
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plain = run(row.action, false);
        ASSERT_NE(plain.second, (TextRange{0, 0})) << "the action moved the caret";
        EXPECT_EQ(run(row.action, true), plain);
    }
}

// A click in the box below the body's last line, where the text under the pointer is already the next
// paragraph's, puts the caret at the body's end.
TEST_F(CalloutBox, AClickInTheBoxBelowTheBodyPutsTheCaretAtTheBodysEnd) {
    open(kCallout);
    const auto found = callouts();
    ASSERT_EQ(found.size(), 1u);
    const auto body = ui::editor::MarkdownNativeTextView::calloutBodyRange(view->text(), found[0].range.location);
    ASSERT_TRUE(body);
    ASSERT_EQ(view->text().string().mid(body->location, body->length), QString(QStringLiteral("Body line")) + QChar(0x2028) + "Second body line");
    const QRectF box = found[0].rect;
    const QPoint point(int(box.center().x()), int(linesOf(found[0].range.location).bottom() + 7));
    ASSERT_TRUE(box.contains(point));
    ASSERT_GT(view->characterIndexUnderPoint(point), body->end()) << "the pointer is past the body";
    ASSERT_FALSE(view->blockPointerTarget(point)) << "no zone beside a block takes the click";
    view->setSelectedRange(TextRange{0, 0});
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(view->selectedRange(), (TextRange{body->end(), 0}));
}

// Two callouts one right under the other: the lower one's box reaches into the upper one's, and where the
// zones beside them overlap the click places the boundary caret at the upper callout, the earlier in the text.
TEST_F(CalloutBox, WhereTheZonesOfTwoCalloutsOverlapTheEarlierOneTakesTheClick) {
    open(QStringLiteral("> [!NOTE]\n> one\n\n> [!TIP]\n> two\n\nEnd\n"));
    // Delete the empty paragraph between them.
    const qsizetype between = view->text().string().indexOf(QStringLiteral("\n\n")) + 1;
    view->setSelectedRange(TextRange{between, 0});
    keys("{Del}");
    QApplication::processEvents();
    const auto found = callouts();
    ASSERT_EQ(found.size(), 2u);
    const Block& upper = found[0];
    const Block& lower = found[1];
    ASSERT_EQ(upper.range.end(), lower.range.location) << "the callouts follow each other";
    const double top = lower.rect.top(), bottom = upper.rect.bottom();
    ASSERT_GT(bottom - top, 4) << "the boxes overlap";
    const double y = (top + bottom) / 2;
    // The zones: 28 points out of the block and 12 into it, over the block's height (at least 18 points).
    const auto zone = [](const Block& block, Side side) {
        const QRectF z = block.rect;
        return QRectF(side == Side::before ? z.left() - 28 : z.right() - 12, z.top(), 40, std::max(z.height(), 18.0));
    };
    const struct {
        const char* name;
        QPointF point;
        Side side;
    } rows[] = {{"left of both", {upper.rect.left() - 20, y}, Side::before},
                {"right of both", {upper.rect.right() + 10, y}, Side::after}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(zone(upper, row.side).contains(row.point));
        ASSERT_TRUE(zone(lower, row.side).contains(row.point));
        ASSERT_TRUE(view->viewport()->rect().contains(row.point.toPoint()));
        view->clearBlockBoundaryCaret();
        view->setSelectedRange(TextRange{view->text().length(), 0});
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.point.toPoint());
        ASSERT_TRUE(view->blockBoundaryCaret());
        EXPECT_EQ(view->blockBoundaryCaret()->range, upper.range);
        EXPECT_EQ(view->blockBoundaryCaret()->side, row.side);
    }
}

// In an empty body Backspace and Delete alike take the whole callout away, as one step to undo.
TEST_F(CalloutBox, BackspaceOrDeleteInAnEmptyBodyRemovesTheCallout) {
    const QString note = QStringLiteral("> [!NOTE]\n> b\n\nafter");
    for (const char* key : {"{BS}", "{Del}"}) {
        SCOPED_TRACE(key);
        open(note);
        const qsizetype b = view->text().string().indexOf(u'b');
        view->setSelectedRange(TextRange{b + 1, 0});
        keys("{BS}");
        const auto body = ui::editor::MarkdownNativeTextView::calloutBodyRange(view->text(), b);
        ASSERT_TRUE(body);
        ASSERT_EQ(body->length, 0);
        ASSERT_EQ(view->selectedRange(), (TextRange{body->location, 0}));
        keys(QString::fromLatin1(key));
        EXPECT_FALSE(view->markdown().contains(QStringLiteral("[!NOTE]"))) << view->markdown().toStdString();
        EXPECT_TRUE(view->markdown().contains(QStringLiteral("after")));
        view->documentUndoManager()->undo();
        EXPECT_TRUE(view->markdown().contains(QStringLiteral("[!NOTE]")));
    }
}

}  // namespace
}  // namespace tessaril::test

// Backspace, Return and Tab at kept source blocks and in tables, driven by real key events at the text view.

#include <QImage>
#include <QLineEdit>
#include <QTextCursor>
#include <QScrollBar>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownBoundaryOverlay.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
using Action = md::MarkdownTableAction;
namespace Key = md::MarkdownAttributeKey;

// The end of the kept block's content: the block is shown as one placeholder line whose line feed carries
// the block's source.
qsizetype keptContentEnd(const ui::editor::MarkdownNativeTextView& view) {
    const md::AttributedText& text = view.text();
    for (qsizetype at = 0; at < text.length(); ++at)
        if (text.string()[at] == u'\n' && text.attribute(Key::preservedSource(), at).isValid()) return at;
    return -1;
}

// Backspace at the start of the blank line right under a kept block takes that line break away as one
// step: the caret ends at the block's content, and one undo gives the note back.
TEST_F(EditorTest, BackspaceInTheBlankLineUnderAKeptBlockJoinsIt) {
    struct Row {
        const char* name;
        QString note;
        QString expected;
    };
    const Row rows[] = {
        {"text after the blank line", "Intro\n\n<div>kept</div>\n\nEnd", "Intro\n\n<div>kept</div>\nEnd"},
        {"blank end of the note", "Intro\n\n<div>kept</div>\n", "Intro\n\n<div>kept</div>\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.note);
        beeps = 0;
        const qsizetype end = keptContentEnd(view);
        ASSERT_GE(end, 0);
        QString joined = view.text().string();
        joined.remove(end, 1);
        view.setSelectedRange(TextRange{end + 1, 0});
        keys("{BS}");
        EXPECT_EQ(beeps, 0);
        EXPECT_EQ(view.text().string(), joined);
        EXPECT_EQ(view.markdown(), row.expected);
        EXPECT_EQ(view.selectedRange(), (TextRange{end, 0}));
        EXPECT_FALSE(view.text().attribute(Key::terminalEditingParagraph(), end).toBool());
        EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("删除"));
        undoAll();
        EXPECT_EQ(view.markdown(), row.note);
    }
}

// Where the paragraph is not a blank line under a kept block, Backspace is not taken as a join.
TEST_F(EditorTest, BackspaceNextToAKeptBlockThatIsNoBlankLineUnderItLeavesTheBlock) {
    auto& view = open("Intro\n\n<div>kept</div>\n\nEnd");
    const qsizetype end = keptContentEnd(view);
    ASSERT_GE(end, 0);
    // "End" right under the block once the blank line is gone: the line is not blank.
    view.setSelectedRange(TextRange{end + 1, 0});
    keys("{Del}");
    ASSERT_EQ(view.text().string().mid(end + 1), QStringLiteral("End"));
    beeps = 0;
    keys("{BS}");
    EXPECT_EQ(view.text().string().mid(end + 1), QStringLiteral("End"));
    EXPECT_EQ(beeps, 1) << "the block's line feed is part of the block";
}

// A table with a blank second body row; the text view is told the table commands, and no key that a cell
// takes reaches the text.
class TableKeysTest : public EditorTest {
protected:
    ui::editor::MarkdownNativeTextView& openTable(const QString& markdown) {
        auto& opened = open(markdown);
        opened.tableActionHandler = [this](Action action) { actions.push_back(action); };
        return opened;
    }
    qsizetype cellStart(const QString& content) const { return view->text().string().indexOf(content); }
    std::vector<Action> actions;
};

const QString kTable = QStringLiteral("| a | b |\n| --- | --- |\n| 1 | 2 |\n|  |  |\n| 3 | 4 |");

TEST_F(TableKeysTest, CellKeysBecomeTableCommands) {
    struct Row {
        const char* name;
        const char* cell;
        qsizetype offset;  // from the cell's start
        QString keys;
        std::vector<Action> expected;
    };
    const Row rows[] = {
        {"Return", "1", 1, "{Return}", {Action::nextRow}},
        {"Tab", "1", 0, "{Tab}", {Action::nextCell}},
        {"Shift-Tab", "2", 0, "{Backtab}", {Action::previousCell}},
        {"Backspace under a blank row", "3", 0, "{BS}", {Action::deletePreviousEmptyRow}},
        {"Backspace in the second cell under a blank row", "4", 0, "{BS}", {Action::deletePreviousEmptyRow}},
        {"Backspace in a blank row under a row with text", "\u00a0", 0, "{BS}", {}},
        {"Backspace in the first body row", "1", 0, "{BS}", {}},
        {"Backspace inside a cell's text", "3", 1, "{BS}", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = openTable(kTable);
        actions.clear();
        const QString before = view.text().string();
        const qsizetype at = cellStart(QString::fromUtf8(row.cell));
        ASSERT_GE(at, 0);
        view.setSelectedRange(TextRange{at + row.offset, 0});
        keys(row.keys);
        EXPECT_EQ(actions, row.expected);
        if (!row.expected.empty()) EXPECT_EQ(view.text().string(), before) << "the key stays out of the text";
    }
}

TEST_F(TableKeysTest, BackspaceNeverTakesAWholeHeaderAway) {
    auto& view = openTable("|  |  |\n| --- | --- |\n| 1 | 2 |");
    view.setSelectedRange(TextRange{cellStart("1"), 0});
    keys("{BS}");
    EXPECT_TRUE(actions.empty());
}

TEST_F(TableKeysTest, WithoutAHandlerTheCellKeysDoNothing) {
    auto& view = open(kTable);
    const QString before = view.text().string();
    for (const QString& key : {QStringLiteral("{Return}"), QStringLiteral("{Tab}"), QStringLiteral("{Backtab}")}) {
        SCOPED_TRACE(key.toStdString());
        view.setSelectedRange(TextRange{cellStart("1") + 1, 0});
        keys(key);
        EXPECT_EQ(view.text().string(), before);
    }
}

// Backspace in the closing paragraph after a table at the end of the note steps into the table's last cell
// and deletes nothing.
TEST_F(TableKeysTest, BackspaceInTheClosingParagraphStepsIntoTheLastCell) {
    auto& view = openTable(kTable);
    const md::AttributedText& text = view.text();
    const qsizetype length = text.length();
    ASSERT_TRUE(text.attribute(Key::terminalEditingParagraph(), length - 1).toBool());
    const QString before = text.string();
    view.setSelectedRange(TextRange{length, 0});
    keys("{BS}");
    EXPECT_EQ(view.text().string(), before);
    EXPECT_EQ(view.selectedRange(), (TextRange{length - 2, 0}));
    EXPECT_TRUE(view.text().attribute(Key::tableID(), view.selectedRange().location).isValid());
    EXPECT_TRUE(actions.empty());
}

// After the closing paragraph under a picture that ends the note, Backspace steps back to the picture's end
// and deletes nothing, as it does under a table. (At the paragraph's start the blank paragraph after a block
// goes, which the block keys take first.)
TEST_F(EditorTest, BackspaceInTheClosingParagraphUnderAPictureStepsBackToIt) {
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "pic.png").string())));
    host = std::make_unique<QWidget>();
    host->resize(720, 520);
    view = new ui::editor::MarkdownNativeTextView(host.get());
    view->setGeometry(host->rect());
    view->beepHook = [this] { ++beeps; };
    view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
    view->loadMarkdown(QStringLiteral("Intro\n\n![pic](pic.png)"));
    host->show();
    view->setFocus();
    QApplication::processEvents();
    const md::AttributedText& text = view->text();
    const qsizetype length = text.length();
    ASSERT_GE(length, 3);
    ASSERT_TRUE(text.attribute(Key::terminalEditingParagraph(), length - 1).toBool()) << text.string().toStdString();
    ASSERT_TRUE(text.attribute(md::DisplayKey::attachment, length - 3).isValid());
    const QString before = text.string();
    view->setSelectedRange(TextRange{length, 0});
    keys("{BS}");
    EXPECT_EQ(view->text().string(), before);
    EXPECT_EQ(view->selectedRange(), (TextRange{length - 2, 0}));
    EXPECT_FALSE(view->blockBoundaryCaret());
}

TEST_F(EditorTest, ReturnInAQuoteOrAHeadingTypesOnWithTheDefaultsOfTheNextLinesKind) {
    namespace Theme = md::MarkdownTheme;
    const auto defaultsOf = [](md::MarkdownBlockKind kind) {
        md::Attributes attributes = Theme::defaultTypingAttributes();
        attributes.insert(Key::blockKind(), md::rawValue(kind));
        return attributes;
    };
    md::Attributes quote = defaultsOf(md::MarkdownBlockKind::quote);
    quote.insert(md::DisplayKey::paragraphStyle,
                 QVariant::fromValue(Theme::paragraphStyle(md::MarkdownBlockKind::quote, QString(), 1)));
    const struct {
        const char* name;
        QString start;
        QString caretAfter;
        md::Attributes typing;
    } rows[] = {
        {"quote goes on", QStringLiteral("> q"), QStringLiteral("q"), quote},
        {"heading gives body text", QStringLiteral("# Title"), QStringLiteral("Title"), defaultsOf(md::MarkdownBlockKind::paragraph)},
    };
    for (const auto& row : rows) {
        auto& view = open(row.start);
        view.setSelectedRange(TextRange{view.text().string().indexOf(row.caretAfter) + row.caretAfter.size(), 0});
        keys("{Return}");
        EXPECT_EQ(view.typingAttributes(), row.typing) << row.name;
    }
}

// Return on the empty line a quote ended with turns that line into body text and adds no line; what is typed
// there reads back as a paragraph of its own.
TEST_F(EditorTest, ReturnOnAQuotesEmptyLineLeavesTheQuoteWithoutAddingALine) {
    auto& view = open(QStringLiteral("> q"));
    view.setSelectedRange(TextRange{1, 0});
    keys("{Return}");
    const QString once = view.text().string();
    const TextRange caret = view.selectedRange();
    keys("{Return}");
    EXPECT_EQ(view.text().string(), once) << "no line break is added";
    EXPECT_EQ(view.selectedRange(), caret);
    EXPECT_EQ(view.typingAttributes().value(Key::blockKind()).toString(), QStringLiteral("paragraph"));
    keys("x");
    const qsizetype x = view.text().string().lastIndexOf(u'x');
    ASSERT_GE(x, 0);
    EXPECT_EQ(view.text().attribute(Key::blockKind(), x).toString(), QStringLiteral("paragraph"));
    ui::editor::MarkdownNativeTextView reread;
    reread.loadMarkdown(view.markdown());
    const qsizetype readX = reread.text().string().lastIndexOf(u'x');
    ASSERT_GE(readX, 0);
    EXPECT_EQ(reread.text().attribute(Key::blockKind(), readX).toString(), QStringLiteral("paragraph"))
        << view.markdown().toStdString();
}

// The empty last line a quote's Return leaves the caret on carries the quote's bar; once the caret leaves it
// the bar ends at the quote's own text.
TEST_F(EditorTest, TheQuoteBarReachesTheEmptyLastLineThatHoldsTheQuotesCaret) {
    auto& view = open(QStringLiteral("> quoted"));
    view.setSelectedRange(TextRange{view.text().length(), 0});
    keys("{Return}");
    ASSERT_TRUE(view.text().string().endsWith(u'\n'));
    ASSERT_EQ(view.selectedRange().location, view.text().length());
    const int x = int(view.document()->documentMargin()) + 1;
    const auto barAtCaretLine = [&] {
        view.viewport()->repaint();
        const QImage picture = view.viewport()->grab().toImage();
        const QPoint probe(x, view.cursorRect().center().y());
        return picture.pixelColor(probe * picture.devicePixelRatio()) == md::MarkdownTheme::systemBlueColor();
    };
    EXPECT_TRUE(barAtCaretLine());
    view.setSelectedRange(TextRange{0, 0});
    const QRect caretLine = view.cursorRect();
    view.setSelectedRange(TextRange{view.text().length(), 0});
    view.setTypingAttributes(md::MarkdownTheme::defaultTypingAttributes());
    EXPECT_GT(view.cursorRect().top(), caretLine.bottom());
    EXPECT_FALSE(barAtCaretLine()) << "a paragraph's typing leaves the last line without a bar";
}

// A code block that ends the note takes in the empty last line the caret types code on: its background
// reaches that line.
TEST_F(EditorTest, ACodeBlockEndingTheNoteTakesInTheEmptyLineTheCaretTypesCodeOn) {
    auto& view = open(QStringLiteral("Intro\n\n```\nint x;\n```"));
    view.setSelectedRange(TextRange{view.text().string().indexOf(QStringLiteral("int x;")) + 6, 0});
    keys("{Return}");
    ASSERT_TRUE(view.text().string().endsWith(u'\n'));
    ASSERT_EQ(view.selectedRange().location, view.text().length());
    ASSERT_EQ(view.typingAttributes().value(Key::blockKind()).toString(), "codeBlock");
    view.viewport()->repaint();
    const QImage picture = view.viewport()->grab().toImage();
    const QPoint probe(int(view.document()->documentMargin()) + 4, view.cursorRect().center().y());
    EXPECT_EQ(picture.pixelColor(probe * picture.devicePixelRatio()), md::fillColor(md::MarkdownBlockBackground::gray, false));
}

// The boundary caret is a bar 2 points wide beside its block, as high as the block and at least 18 points,
// in the accent colour, drawn in the focused view; losing the focus takes it away. A note without
// blocks that take it has no boundary blocks, and no point of it aims at one.
TEST_F(EditorTest, TheBoundaryCaretIsANarrowBarDrawnOnlyInTheFocusedView) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    auto& plain = open(QStringLiteral("Intro words\n\nMore text"));
    EXPECT_TRUE(plain.boundaryBlocks().empty());
    for (const QPointF at : {QPointF(2, 20), QPointF(plain.viewport()->width() - 3, 20), QPointF(40, 60)})
        EXPECT_FALSE(plain.blockPointerTarget(at)) << at.x() << "," << at.y();

    auto& view = open(QStringLiteral("Intro\n\n```\nx\n```\n\nEnd"));
    const auto blocks = view.boundaryBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const QRectF z = blocks[0].rect;
    auto* overlay = view.findChild<ui::editor::MarkdownBoundaryOverlay*>();
    ASSERT_NE(overlay, nullptr);
    const auto drawnBars = [&] {
        test::PaintedPaths paths(overlay->size());
        overlay->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QRectF> bars;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == ui::palette::accent()) bars.push_back(painted.path.boundingRect());
        return bars;
    };
    const struct {
        Side side;
        double x;
    } sides[] = {{Side::before, z.left() - 2}, {Side::after, z.right() + 1}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.side == Side::before ? "before" : "after");
        view.setBlockBoundaryCaret(blocks[0], side.side, false);
        const QRectF expected(side.x, z.top(), 2, std::max(z.height(), 18.0));
        ASSERT_TRUE(view.blockBoundaryCaretRect());
        EXPECT_EQ(*view.blockBoundaryCaretRect(), expected);
        ASSERT_TRUE(view.hasFocus());
        ASSERT_TRUE(view.blockBoundaryBlinkVisible());
        EXPECT_EQ(drawnBars(), (std::vector<QRectF>{expected}));
        // Another widget of the window takes the focus: the caret goes, and no bar is drawn.
        QLineEdit other(host.get());
        other.show();
        other.setFocus();
        QApplication::processEvents();
        ASSERT_FALSE(view.hasFocus());
        EXPECT_FALSE(view.blockBoundaryCaret());
        EXPECT_TRUE(drawnBars().empty());
        view.setFocus();
        QApplication::processEvents();
    }
}

// A code block carries the boundary caret by its gray box: the block's frame is the box, 16 points beyond its
// lines above and below and across the text width, so the caret bar runs along the whole box and a press in
// the box's padding beside the code, within 12 points of its edge, places the caret.
TEST_F(EditorTest, ACodeBlocksBoundaryFrameIsItsGrayBox) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    auto& view = open(QStringLiteral("Intro\n\n```\nint x;\nint y;\n```\n\nEnd"));
    const auto blocks = view.boundaryBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const QRectF z = blocks[0].rect;
    test::PaintedPaths paths(view.viewport()->size());
    view.viewport()->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    std::vector<QColor> box;
    for (const auto& painted : paths.paintedWithin(z))
        if (painted.filled) box.push_back(painted.fill);
    EXPECT_EQ(box, (std::vector<QColor>{md::fillColor(md::MarkdownBlockBackground::gray, false)}));
    const qsizetype code = view.text().string().indexOf(QStringLiteral("int x;"));
    QTextCursor first(view.document());
    first.setPosition(int(code));
    const double lineTop = view.cursorRect(first).top();
    ASSERT_GT(lineTop - z.top(), 10) << "the box reaches above the first line";
    const struct {
        const char* name;
        QPointF at;
        Side side;
    } presses[] = {
        {"in the padding above the code, by the left edge", {z.left() + 6, z.top() + 4}, Side::before},
        {"in the padding below the code, by the right edge", {z.right() - 6, z.bottom() - 4}, Side::after},
    };
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        view.setSelectedRange(TextRange{0, 0});
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, press.at.toPoint());
        ASSERT_TRUE(view.blockBoundaryCaret());
        EXPECT_EQ(view.blockBoundaryCaret()->side, press.side);
        ASSERT_TRUE(view.blockBoundaryCaretRect());
        EXPECT_EQ(view.blockBoundaryCaretRect()->top(), z.top());
        EXPECT_EQ(view.blockBoundaryCaretRect()->height(), z.height());
    }
    saveViewPicture(*host, "code-block-boundary-caret-after-light-zh");
}

// A press beside a code block taller than the view places the caret on that side without scrolling, though the
// caret's place (the block's start or end) lies outside the view.
TEST_F(EditorTest, APressBesideATallCodeBlockScrollsNothing) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    QString code;
    for (int i = 1; i <= 60; ++i) code += QStringLiteral("line %1\n").arg(i);
    auto& view = open(QStringLiteral("Intro\n\n```\n") + code + QStringLiteral("```\n\nEnd"), {720, 300});
    QScrollBar* bar = view.verticalScrollBar();
    const auto block = [&] { return view.boundaryBlocks().at(0); };
    ASSERT_GT(block().rect.height(), 3 * view.viewport()->height());
    bar->setValue(int(block().rect.top()) + int(block().rect.height() / 2));
    QApplication::processEvents();
    for (const Side side : {Side::after, Side::before}) {
        SCOPED_TRACE(side == Side::after ? "after" : "before");
        const int before = bar->value();
        const QRectF z = block().rect;
        ASSERT_LT(z.top(), 0);
        ASSERT_GT(z.bottom(), view.viewport()->height());
        const QPointF at(side == Side::after ? z.right() - 6 : z.left() + 6, view.viewport()->height() / 2.0);
        view.setSelectedRange(TextRange{0, 0});
        bar->setValue(before);
        QApplication::processEvents();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
        ASSERT_TRUE(view.blockBoundaryCaret());
        EXPECT_EQ(view.blockBoundaryCaret()->side, side);
        EXPECT_EQ(bar->value(), before);
    }
}

// Putting the boundary caret beside a block scrolls no more than it takes to show the caret's box (from 4
// above and left of its place, 10 × 26): up to the top edge, down to the bottom edge, not at all when shown.
TEST_F(EditorTest, TheBoundaryCaretScrollsTheLeastThatShowsIt) {
    QString note;
    for (int i = 1; i <= 40; ++i) note += QStringLiteral("Line %1\n\n").arg(i);
    note += QStringLiteral("```\ncode\n```\n\n");
    for (int i = 41; i <= 80; ++i) note += QStringLiteral("Line %1\n\n").arg(i);
    auto& view = open(note, {720, 300});
    const auto codeBlock = [&] {
        for (const auto& block : view.boundaryBlocks())
            if (block.kind == "code") return block;
        ADD_FAILURE() << "no code block";
        return ui::editor::MarkdownNativeTextView::BoundaryBlock{};
    };
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    const int height = view.viewport()->height();
    QScrollBar* bar = view.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 3 * height);
    // Where the box's top is, in the viewport, for a side of the block.
    const auto boxTop = [](const QRectF& block, Side side) {
        return (side == Side::after ? std::max(block.top(), block.bottom() - 18) : block.top()) - 4;
    };
    struct Row {
        const char* name;
        Side side;
        int startAt;  // the bar's value before: the block far below, far above, or in the middle
        enum { bottomEdge, topEdge, unmoved } lands;
    };
    const int middle = int(codeBlock().rect.top()) - height / 2;  // at bar 0, the block's top is its content top
    const Row rows[] = {
        {"below the view", Side::before, 0, Row::bottomEdge},
        {"above the view", Side::after, bar->maximum(), Row::topEdge},
        {"in the view", Side::before, middle, Row::unmoved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        view.clearBlockBoundaryCaret();
        bar->setValue(row.startAt);
        QApplication::processEvents();
        const int before = bar->value();
        view.setBlockBoundaryCaret(codeBlock(), row.side, true);
        const double top = boxTop(codeBlock().rect, row.side);
        switch (row.lands) {
        case Row::bottomEdge:
            EXPECT_NEAR(top + 26, height, 1);
            break;
        case Row::topEdge:
            EXPECT_NEAR(top, 0, 1);
            break;
        case Row::unmoved:
            EXPECT_EQ(bar->value(), before);
            break;
        }
        EXPECT_EQ(view.horizontalScrollBar()->value(), 0);
    }
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

// A picture that begins the text: Left at the very start steps onto the caret in front of it. A picture that
// ends the text once its closing paragraph has been deleted with a selection: Backspace at the very end steps
// onto the caret behind it and deletes nothing; behind a code block that ends the text Backspace is left to the
// ordinary deletion.
TEST_F(EditorTest, LeftAtTheStartAndBackspaceAtTheEndStepOntoAPicturesCarets) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "pic.png").string())));
    const auto show = [&](const QString& markdown) -> ui::editor::MarkdownNativeTextView& {
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(host->rect());
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(markdown);
        host->show();
        view->setFocus();
        QApplication::processEvents();
        return *view;
    };

    {
        SCOPED_TRACE("left at the start");
        auto& v = show(QStringLiteral("![pic](pic.png)\n\nAfter"));
        ASSERT_TRUE(v.text().attribute(md::DisplayKey::attachment, 0).isValid());
        v.setSelectedRange(TextRange{0, 0});
        keys("{Left}");
        ASSERT_TRUE(v.blockBoundaryCaret());
        EXPECT_EQ(v.blockBoundaryCaret()->side, Side::before);
        EXPECT_EQ(v.blockBoundaryCaret()->range.location, 0);
    }

    const struct {
        const char* name;
        QString markdown;
        bool dropsTheClosingParagraph;
        bool stepsOntoTheBlock;
    } cases[] = {
        {"picture", QStringLiteral("Intro\n\n![pic](pic.png)"), true, true},
        {"code block", QStringLiteral("Intro\n\n~~~\ncode\n~~~"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& v = show(c.markdown);
        if (c.dropsTheClosingParagraph) {
            const qsizetype length = v.text().length();
            ASSERT_TRUE(v.text().attribute(Key::terminalEditingParagraph(), length - 1).toBool());
            v.setSelectedRange(TextRange{length - 1, 1});
            keys("{Del}");
            ASSERT_EQ(v.text().length(), length - 1);
        }
        const QString before = v.text().string();
        const qsizetype end = before.size();
        v.setSelectedRange(TextRange{end, 0});
        keys("{BS}");
        EXPECT_EQ(v.blockBoundaryCaret().has_value(), c.stepsOntoTheBlock);
        if (c.stepsOntoTheBlock) {
            EXPECT_EQ(v.blockBoundaryCaret()->side, Side::after);
            EXPECT_EQ(v.blockBoundaryCaret()->range.end(), end);
            EXPECT_EQ(v.text().string(), before);
        } else {
            EXPECT_NE(v.text().string(), before);  // the ordinary Backspace took the last character
        }
    }
}

}  // namespace
}  // namespace tessaril::test

// Pasting into the text view: where copied Markdown is parsed again, where only its plain text is taken,
// and what a paste leaves for the typing that follows it.

#include <QClipboard>
#include <QImage>
#include <QMimeData>

#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

const QString kPasteStep = QStringLiteral("粘贴");
const QString kPastedTable = QStringLiteral("| x | y |\n| --- | --- |\n| 1 | 2 |\n");

// A clipboard as this view's copy leaves it: the Markdown under the private type and the same as plain text.
QMimeData* copiedMarkdown(const QString& markdown) {
    auto* data = new QMimeData;
    data->setText(markdown);
    data->setData(ui::editor::MarkdownNativeTextView::markdownMimeType(), markdown.toUtf8());
    return data;
}

TEST_F(EditorTest, PastedMarkdownIsParsedOutsideCodeAndCalloutsAndATableStartsOnALineOfItsOwn) {
    const auto richTextOnly = [] {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("text/rtf"), QByteArray("{\\rtf1\\ansi # Title\\par}"));
        return data;
    };
    const struct {
        const char* name;
        QString start;
        QString caretAfter;  // the caret goes after the first occurrence (empty: at 0)
        std::function<QMimeData*()> clipboard;
        QString expected;  // the note's Markdown afterwards
        QString undoName;
    } rows[] = {
        // Right after text in the middle of a line the table gets a line feed in front; at a line's start not.
        {"a table in the middle of a line", "ab\n", "a", [] { return copiedMarkdown(kPastedTable); }, "a\n" + kPastedTable + "\nb\n", kPasteStep},
        {"a table at the start of a line", "ab\n", "", [] { return copiedMarkdown(kPastedTable); }, kPastedTable + "\nab\n", kPasteStep},
        // A code block and a callout body take the plain text, even when the clipboard holds Markdown.
        {"Markdown into a code block", "```\ncode\n```\n", "co", [] { return copiedMarkdown("**b**"); },
         "```\nco**b**de\n```\n", kPasteStep},
        {"Markdown into a callout body", "> [!NOTE]\n> body\n", "bo", [] { return copiedMarkdown("# H\n\nx"); },
         "> [!NOTE]\n> bo# H\n> \n> xdy\n", QStringLiteral("键入")},
        // A word processor's rich text alone: its characters are read as Markdown.
        {"rich text only", "", "", richTextOnly, "# Title", kPasteStep},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.start);
        const qsizetype anchor = row.caretAfter.isEmpty() ? 0 : view.text().string().indexOf(row.caretAfter);
        ASSERT_GE(anchor, 0);
        view.setSelectedRange(TextRange{row.caretAfter.isEmpty() ? 0 : anchor + row.caretAfter.size(), 0});
        QApplication::clipboard()->setMimeData(row.clipboard());
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(view.markdown(), row.expected);
        EXPECT_EQ(view.documentUndoManager()->undoText(), row.undoName);
        EXPECT_EQ(beeps, 0);
    }
}

TEST_F(EditorTest, MarkdownPastedUpToAnOpenFenceLeavesTheCaretTypingCode) {
    auto& view = open("");
    QApplication::clipboard()->setMimeData(copiedMarkdown("text\n\n```\nlet x"));
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(view.typingAttributes().value(Key::blockKind()).toString(), QStringLiteral("codeBlock"));
    keys("y");
    EXPECT_TRUE(view.markdown().contains(QStringLiteral("let xy\n```"))) << view.markdown().toStdString();
    // Markdown that ends in a body paragraph leaves the default typing attributes.
    auto& plain = open("");
    QApplication::clipboard()->setMimeData(copiedMarkdown("```\ncode\n```\n\nafter"));
    QTest::keyClick(&plain, Qt::Key_V, Qt::ControlModifier);
    EXPECT_NE(plain.typingAttributes().value(Key::blockKind()).toString(), QStringLiteral("codeBlock"));
}

// At the caret in front of a block, a paste first opens an empty paragraph there and pastes into it: the
// block itself is left as it was.
TEST_F(EditorTest, APasteAtTheCaretBeforeABlockGoesIntoANewParagraphInFrontOfIt) {
    const QString start = QStringLiteral("~~~\ncode\n~~~\n");
    auto& view = open(start);
    view.setSelectedRange(TextRange{0, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    QApplication::clipboard()->setMimeData(copiedMarkdown("**x**"));
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_FALSE(view.blockBoundaryCaret());
    EXPECT_EQ(view.markdown(), "**x**\n" + start);
    EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("粘贴"));
    // Opening the paragraph is a step of its own.
    view.documentUndoManager()->undo();
    EXPECT_NE(view.markdown(), start);
    ASSERT_TRUE(view.documentUndoManager()->canUndo());
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), start);
}

// A read-only note takes nothing from a paste. Outside cells, code blocks and callout bodies the refusal beeps,
// and a picture on the clipboard is not imported either.
TEST_F(EditorTest, APasteIntoAReadOnlyNoteChangesNothingAndBeepsOutsideCellsCodeAndCallouts) {
    const auto bitmap = [] {
        QImage picture(4, 4, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        auto* data = new QMimeData;
        data->setImageData(picture);
        return data;
    };
    const struct {
        const char* name;
        QString start;
        QString caretAfter;
        std::function<QMimeData*()> clipboard;
        int beeps;
    } rows[] = {
        {"Markdown in a paragraph", "ab\n", "a", [] { return copiedMarkdown("**x**"); }, 1},
        {"a picture in a paragraph", "ab\n", "a", bitmap, 1},
        {"Markdown in a code block", "```\ncode\n```\n", "co", [] { return copiedMarkdown("**x**"); }, 0},
        {"Markdown in a callout body", "> [!NOTE]\n> body\n", "bo", [] { return copiedMarkdown("x"); }, 0},
        {"text in a table cell", "| a | b |\n| --- | --- |\n| c | d |\n", "c", [] { return copiedMarkdown("x"); }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.start);
        int imports = 0;
        view.imageImportHandler = [&](const QUrl&, bool, auto done) {
            ++imports;
            done(true);
        };
        const QString before = view.markdown();
        view.setReadOnly(true);
        view.setSelectedRange(TextRange{view.text().string().indexOf(row.caretAfter) + row.caretAfter.size(), 0});
        beeps = 0;
        QApplication::clipboard()->setMimeData(row.clipboard());
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(beeps, row.beeps);
        EXPECT_EQ(imports, 0);
        EXPECT_EQ(view.markdown(), before);
        EXPECT_FALSE(view.documentUndoManager()->canUndo());
    }
}

// A table cell takes the clipboard's plain text alone: the private Markdown and a picture beside it are not
// looked at, and line breaks of every kind become spaces so that the row stays whole.
TEST_F(EditorTest, APasteIntoATableCellTakesOnlyThePlainTextOnOneLine) {
    const struct {
        const char* name;
        std::function<QMimeData*()> clipboard;
    } rows[] = {
        {"Markdown beside the text", [] {
             auto* data = new QMimeData;
             data->setText("x\ny");
             data->setData(ui::editor::MarkdownNativeTextView::markdownMimeType(), QByteArray("# other"));
             return data;
         }},
        {"a picture beside the text", [] {
             QImage picture(4, 4, QImage::Format_ARGB32);
             picture.fill(Qt::red);
             auto* data = new QMimeData;
             data->setImageData(picture);
             data->setText("x\r\ny");
             return data;
         }},
        {"a carriage return", [] {
             auto* data = new QMimeData;
             data->setText("x\ry");
             return data;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("| a | b |\n| --- | --- |\n| c | d |\n");
        int imports = 0;
        view.imageImportHandler = [&](const QUrl&, bool, auto done) {
            ++imports;
            done(true);
        };
        view.setSelectedRange(TextRange{view.text().string().indexOf(u'c') + 1, 0});
        QApplication::clipboard()->setMimeData(row.clipboard());
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.markdown(), "| a | b |\n| --- | --- |\n| cx y | d |\n");
        EXPECT_EQ(imports, 0);
        EXPECT_EQ(beeps, 0);
    }
}

}  // namespace
}  // namespace tessaril::test

// The named steps of the text view's history: what a command leaves behind when it changed the text, only
// the typing attributes, or nothing at all; what undo and redo bring back; the pointer under an overlay; the
// code blocks' ids and colours after an edit.

#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

// A command that changes nothing is no step and tells nobody; one that changes only the typing attributes is a
// step of its own, whose undo gives the attributes back and whose redo takes them again.
TEST_F(EditorTest, ACommandIsAStepWhenItChangesTheTextOrOnlyTheTypingAttributes) {
    auto& view = open("plain words");
    view.setSelectedRange(TextRange{view.text().length(), 0});
    int edits = 0, contexts = 0, spoken = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&view, &ui::editor::MarkdownNativeTextView::markdownEdited, &listener, [&] { ++edits; });
    view.editingContextChangeHandler = [&] { ++contexts; };
    view.speechDocumentChangeHandler = [&](ui::editor::MarkdownNativeTextView*) { ++spoken; };
    struct Uninstall {  // the handlers go before the counts they use, also when an assertion ends the test
        ui::editor::MarkdownNativeTextView& view;
        ~Uninstall() {
            view.editingContextChangeHandler = nullptr;
            view.speechDocumentChangeHandler = nullptr;
        }
    } uninstall{view};

    view.performUndoableChange(QStringLiteral("nothing"), [&] {
        view.setTypingAttributes(view.typingAttributes());
    });
    EXPECT_EQ(view.documentUndoManager()->count(), 0);
    EXPECT_EQ(edits, 0);
    EXPECT_EQ(contexts, 0);
    EXPECT_EQ(spoken, 0);

    const md::Attributes before = view.typingAttributes();
    md::Attributes bold = before;
    bold.insert(md::MarkdownAttributeKey::inlineMarkKey(md::MarkdownInlineMark::strong), true);
    ASSERT_FALSE(bold == before);
    view.performUndoableChange(QStringLiteral("bold from here"), [&] { view.setTypingAttributes(bold); });
    ASSERT_EQ(view.documentUndoManager()->count(), 1);
    EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("bold from here"));
    EXPECT_EQ(view.markdown(), QStringLiteral("plain words"));
    EXPECT_EQ(view.typingAttributes(), bold);
    EXPECT_GT(contexts, 0);
    for (int round = 0; round < 2; ++round) {
        view.documentUndoManager()->undo();
        EXPECT_EQ(view.typingAttributes(), before) << round;
        view.documentUndoManager()->redo();
        EXPECT_EQ(view.typingAttributes(), bold) << round;
    }
}

// A command made while a block caret stands beside a code block: undo gives back the text, the selection and the
// caret together; redo gives back the command's result, which the change notification left without a caret.
// Undo and redo alternate as often as asked.
TEST_F(EditorTest, UndoBringsBackTheBlockCaretAndRedoTheCommandsResultWithoutIt) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    auto& view = open("Some text\n~~~\ncode\n~~~\nAfter");
    const QString original = view.markdown();
    const auto blocks = view.boundaryBlocks();
    const auto code = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind == "code"; });
    ASSERT_NE(code, blocks.end());
    view.setBlockBoundaryCaret(*code, Side::after, false);
    ASSERT_TRUE(view.blockBoundaryCaret());
    const ui::editor::MarkdownBlockBoundaryCaret caret = *view.blockBoundaryCaret();
    const TextRange selection = view.selectedRange();
    const qsizetype word = view.text().string().indexOf("After");
    ASSERT_GE(word, caret.position());
    view.performUndoableChange(QStringLiteral("rename"), [&] {
        view.replaceCharacters(TextRange{word, 5}, QStringLiteral("Later"), view.text().attributesAt(word));
    });
    const QString changed = view.markdown();
    ASSERT_TRUE(changed.contains("Later")) << changed.toStdString();
    EXPECT_FALSE(view.blockBoundaryCaret());
    ASSERT_EQ(view.documentUndoManager()->count(), 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        view.documentUndoManager()->undo();
        EXPECT_EQ(view.markdown(), original);
        ASSERT_TRUE(view.blockBoundaryCaret());
        EXPECT_EQ(*view.blockBoundaryCaret(), caret);
        EXPECT_EQ(view.selectedRange(), selection);
        view.documentUndoManager()->redo();
        EXPECT_EQ(view.markdown(), changed);
        EXPECT_FALSE(view.blockBoundaryCaret());
    }
}

// Refreshing the pointer of every text view while a full-window overlay is open leaves the arrow over them;
// once the overlay is gone the views' own cursors come back.
TEST_F(EditorTest, ResettingTheCursorsUnderAnOpenOverlayShowsTheArrow) {
    auto& view = open("Some text");
    auto& flags = ui::EditorOverlayFlags::shared();
    struct Clear {
        ui::EditorOverlayFlags& flags;
        ~Clear() { flags.settingsOverlayShown = false; }
    } clear{flags};
    view.viewport()->setCursor(Qt::IBeamCursor);
    flags.settingsOverlayShown = true;
    ui::editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
    EXPECT_TRUE(view.viewport()->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(view.viewport()->cursor().shape(), Qt::ArrowCursor);
    flags.settingsOverlayShown = false;
    ui::editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
    EXPECT_FALSE(view.viewport()->testAttribute(Qt::WA_SetCursor));
}

// Typing at the very end of the note inside its last code block, whose id the normalisation after the edit
// gives anew (it had taken the id of the block before it): the caret's typing attributes take the new id, so
// the next character stays in the same block.
TEST_F(EditorTest, TypingAtTheEndOfTheLastCodeBlockFollowsTheIdItIsGivenAnew) {
    namespace Key = md::MarkdownAttributeKey;
    auto& view = open("```\none\n```\n\n```\ntwo");
    const qsizetype first = view.text().string().indexOf("one");
    const qsizetype second = view.text().string().indexOf("two");
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    const QVariant shared = view.text().attribute(Key::codeBlockID(), first);
    ASSERT_TRUE(shared.isValid());
    const qsizetype end = view.text().length();
    ASSERT_EQ(view.text().attribute(Key::blockKind(), end - 1).toString(), "codeBlock");
    // The last block takes the first one's id, as a duplicated block would.
    view.addAttribute(Key::codeBlockID(), shared, TextRange{second, end - second});
    view.setSelectedRange(TextRange{end, 0});
    ASSERT_EQ(view.typingAttributes().value(Key::blockKind()).toString(), "codeBlock");
    ASSERT_EQ(view.typingAttributes().value(Key::codeBlockID()), shared);
    keys("x");
    ASSERT_TRUE(view.text().string().endsWith("twox"));
    const QVariant renamed = view.text().attribute(Key::codeBlockID(), view.text().length() - 1);
    ASSERT_TRUE(renamed.isValid());
    EXPECT_NE(renamed, shared);
    EXPECT_EQ(view.text().attribute(Key::codeBlockID(), first), shared);
    EXPECT_EQ(view.typingAttributes().value(Key::codeBlockID()), renamed);
    keys("y");
    EXPECT_EQ(view.text().attribute(Key::codeBlockID(), view.text().length() - 1), renamed);
    EXPECT_TRUE(view.markdown().endsWith("twoxy\n```") || view.markdown().endsWith("twoxy\n```\n")) << view.markdown().toStdString();
}

// A view that only renders a note (PDF export) never colours its code; an editing view does.
TEST_F(EditorTest, AViewThatOnlyRendersNeverColoursItsCode) {
    for (const bool exportView : {false, true}) {
        SCOPED_TRACE(exportView ? "export view" : "editing view");
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(QRect(0, 0, 720, 520));
        view->isPDFExportView = exportView;
        view->loadMarkdown("Intro\n\n```cpp\nint x = 1;\n```\n");
        host->show();
        QApplication::processEvents();
        view->scheduleCodeHighlighting();
        view->flushCodeHighlighting();
        const qsizetype code = view->text().string().indexOf("int x");
        ASSERT_GE(code, 0);
        EXPECT_EQ(view->document()->findBlock(int(code)).layout()->formats().isEmpty(), exportView);
    }
}

// The app switching to the dark appearance while a note is shown colours every code block again, with the dark
// colours, and sets the code text in its dark colour; switching back gives the light colours back.
TEST_F(EditorTest, SwitchingTheAppearanceWhileShownColoursEveryCodeBlockAgain) {
    namespace Key = md::MarkdownAttributeKey;
    struct Restore {
        ~Restore() {
            ui::setCurrentAppearance(ui::ThemeAppearance::light);
            md::MarkdownTheme::setDarkAppearance(false);
        }
    } restore;
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    auto& view = open("```cpp\nint first = 1;\n```\n\ntext\n\n```cpp\nreturn second;\n```\n");
    const char* const blocks[] = {"int first", "return second"};
    // The first colour of each code block's line, as the highlighting pass left it.
    auto colours = [&] {
        std::vector<QColor> found;
        for (const char* needle : blocks) {
            const qsizetype at = view.text().string().indexOf(QString::fromLatin1(needle));
            EXPECT_GE(at, 0) << needle;
            const auto formats = view.document()->findBlock(int(at)).layout()->formats();
            found.push_back(formats.isEmpty() ? QColor() : formats.first().format.foreground().color());
        }
        return found;
    };
    view.scheduleCodeHighlighting();
    view.flushCodeHighlighting();
    const std::vector<QColor> light = colours();
    for (const QColor& colour : light) ASSERT_TRUE(colour.isValid());

    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    QApplication::processEvents();
    view.flushCodeHighlighting();
    const std::vector<QColor> dark = colours();
    for (size_t i = 0; i < dark.size(); ++i) {
        SCOPED_TRACE(blocks[i]);
        ASSERT_TRUE(dark[i].isValid());
        EXPECT_NE(dark[i], light[i]);
    }
    const qsizetype code = view.text().string().indexOf("int first");
    EXPECT_EQ(view.text().attribute(Key::blockKind(), code).toString(), QStringLiteral("codeBlock"));
    EXPECT_EQ(view.text().attribute(md::DisplayKey::foreground, code).value<QColor>(), QColor(230, 237, 243));

    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    QApplication::processEvents();
    view.flushCodeHighlighting();
    EXPECT_EQ(colours(), light);
    EXPECT_EQ(view.text().attribute(md::DisplayKey::foreground, code).value<QColor>(), QColor(31, 35, 40));
}

// A caret beside a block stays through a selection set exactly where it stands (after the block: at its end;
// before it: at its start) and goes with any other selection, also one that merely starts there.
TEST_F(EditorTest, ABlockCaretStaysOnlyForTheSelectionAtItsOwnPosition) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    const struct {
        const char* name;
        Side side;
        qsizetype offset;  // from the caret's position
        qsizetype length;
        bool kept;
    } rows[] = {
        {"after, at its position", Side::after, 0, 0, true},
        {"after, one before it", Side::after, -1, 0, false},
        {"after, a selection from it", Side::after, 0, 1, false},
        {"after, one beyond it", Side::after, 1, 0, false},
        {"before, at its position", Side::before, 0, 0, true},
        {"before, one beyond it", Side::before, 1, 0, false},
        {"before, a selection from it", Side::before, 0, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Some text\n~~~\ncode\n~~~\nAfter");
        const auto blocks = view.boundaryBlocks();
        const auto code = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind == "code"; });
        ASSERT_NE(code, blocks.end());
        view.setBlockBoundaryCaret(*code, row.side, false);
        ASSERT_TRUE(view.blockBoundaryCaret());
        const ui::editor::MarkdownBlockBoundaryCaret caret = *view.blockBoundaryCaret();
        view.setSelectedRange(TextRange{caret.position() + row.offset, row.length});
        EXPECT_EQ(view.blockBoundaryCaret().has_value(), row.kept);
        if (row.kept) EXPECT_EQ(*view.blockBoundaryCaret(), caret);
    }
}

}  // namespace
}  // namespace tessaril::test

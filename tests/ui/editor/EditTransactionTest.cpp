// The named steps of the text view's history: what a command leaves behind when it changed the text, only
// the typing attributes, or nothing at all; what undo and redo bring back; the pointer under an overlay.

#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"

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

}  // namespace
}  // namespace tessaril::test

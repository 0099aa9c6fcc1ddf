// The named steps of the text view's history: what a command leaves behind when it changed the text, only
// the typing attributes, or nothing at all.

#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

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

}  // namespace
}  // namespace tessaril::test

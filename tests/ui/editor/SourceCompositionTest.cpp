// A diagram's source field while an input method composes: switching the editing mode, or inserting into the
// field, keeps the composed characters as text, once.

#include <QAbstractButton>
#include <QInputMethodEvent>
#include <QTextBlock>
#include <QTextLayout>

#include "EditorTestSupport.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownSourceControls.hpp"
#include "ui/editor/MarkdownSourceInput.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownExtensionSourcePopover;

// Drives one open diagram panel through three rounds, each starting a composition in the source
// field and then interrupting it. The fixture opens the note, finds the mermaid attachment and
// opens the panel on it; compose() puts the field into the half-composed state. The rounds share
// one field and one model, so the text left by one round is the start of the next and their order
// matters. After each round both the field and the model's diagram text must hold the result.
const QString kFlowchartNote = QStringLiteral("```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```\n\nAfter.\n");

class SourceComposition : public EditorTest {
protected:
    MarkdownExtensionSourcePopover* openDiagram() {
        open(kFlowchartNote, {820, 640});
        qsizetype index = -1;
        view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                        [&](md::TextRange run, const QVariant& value) {
                                            auto* e = dynamic_cast<md::MarkdownExtensionAttachment*>(
                                                value.value<md::MarkdownAttachmentRef>().object.get());
                                            // The index < 0 test keeps the first mermaid run; -1
                                            // survives when there is none and fails the check
                                            // below.
                                            if (e && e->kind == md::MarkdownExtensionKind::mermaid && index < 0)
                                                index = run.location;
                                        });
        EXPECT_GE(index, 0);
        auto* popover = MarkdownExtensionSourcePopover::open(view, index);
        EXPECT_NE(popover, nullptr);
        if (popover) EXPECT_TRUE(runEventsUntil([&] { return popover->panel()->isVisible(); }));
        return popover;
    }

    // What an input method sends while a word is half composed, the caret at the end of B's label.
    static void compose(ui::editor::MarkdownSourceTextView& field, const QString& preedit) {
        QTextCursor cursor = field.textCursor();
        // Searching for the bracket from "Finish" onwards skips the one that closes A[Start]. In
        // the second round the label reads Finish中文, and the same search puts the caret after 文.
        cursor.setPosition(int(field.toPlainText().indexOf(u']', field.toPlainText().indexOf(QStringLiteral("Finish")))));
        field.setTextCursor(cursor);
        field.setFocus();
        QInputMethodEvent composing(preedit, {});
        QApplication::sendEvent(&field, &composing);
        // Preedit text lives in the block's layout and not in the document, so it must show up
        // here and be absent from toPlainText(). A failed assertion leaves only this function, not
        // the calling test.
        ASSERT_EQ(field.textCursor().block().layout()->preeditAreaText(), preedit);
        ASSERT_FALSE(field.toPlainText().contains(preedit));
    }
};

TEST_F(SourceComposition, ModeSwitchesAndInsertionsKeepTheComposedCharactersOnce) {
    auto* popover = openDiagram();
    ASSERT_NE(popover, nullptr);
    auto* field = popover->panel()->findChild<ui::editor::MarkdownSourceTextView*>(QStringLiteral("markdown.extension.source"));
    auto* mode = popover->panel()->findChild<ui::editor::MarkdownSourceModeButton*>(QStringLiteral("markdown.diagram.mode"));
    ASSERT_TRUE(field && mode);
    ASSERT_FALSE(popover->model().editsFullSource());
    // The expected labels accumulate: 中文, then 词 after it, then 拼 and the inserted X.
    const struct {
        const char* step;
        QString composed;
        bool insertAfter;  // else the mode button is clicked
        QString expected;
    } cases[] = {
        {"to the whole source", QStringLiteral("中文"), false, QStringLiteral("B[Finish中文]")},
        {"back to the body", QStringLiteral("词"), false, QStringLiteral("B[Finish中文词]")},
        {"an insertion", QStringLiteral("拼"), true, QStringLiteral("B[Finish中文词拼X]")},
    };
    for (const auto& c : cases) {
        // Read before the action, since a click must flip the mode (false to true, then back to
        // false) while an insertion must leave it alone.
        const bool fullBefore = popover->model().editsFullSource();
        compose(*field, c.composed);
        if (c.insertAfter) field->insert(QStringLiteral("X"), false);
        else QTest::mouseClick(mode, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(popover->model().editsFullSource(), c.insertAfter ? fullBefore : !fullBefore) << c.step;
        EXPECT_TRUE(field->textCursor().block().layout()->preeditAreaText().isEmpty()) << c.step;
        // The label is matched from its opening to its closing bracket, so characters committed
        // twice, as in B[Finish中文中文], would not match.
        EXPECT_TRUE(field->toPlainText().contains(c.expected)) << c.step << ": " << field->toPlainText().toStdString();
        EXPECT_TRUE(popover->model().diagramText().contains(c.expected)) << c.step;
    }
    popover->cancel();
    // Waits until the view has no open panel, so that the test does not end with one still
    // closing.
    EXPECT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
}

}  // namespace
}  // namespace tessaril::test

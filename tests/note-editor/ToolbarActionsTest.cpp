// The toolbar's actions over a real note page, offscreen: the table chooser hands back the selection it was
// opened with, and with the caret inside a block the buttons do what that block allows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <set>

#include "markdown/model/MarkdownCodec.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"

namespace tessaril::ui::editor {
namespace {

constexpr int kWait = 60'000;
using A = MarkdownToolbarAction;

class ToolbarActionsTest : public NotePageFixture {
protected:
    void SetUp() override {
        NotePageFixture::SetUp();
        setLanguage("en-US");
    }

    // The note open in its page, shown with the keyboard focus in its text.
    void openPage(const std::string& markdown) {
        VaultItem note = store->createNote("inbox");
        note = store->saveNoteText(note.id, markdown, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        host = std::make_unique<QWidget>();
        host->resize(1300, 700);
        page = new NoteEditorView(*shell, note.id, host.get());
        page->setGeometry(host->rect());
        host->show();
        view = page->editor()->textView();
        ASSERT_NE(view, nullptr);
        view->setFocus();
        settle();
    }
    void select(markdown::TextRange range) {
        view->setSelectedRange(range);
        page->controller().refreshSelectionState();
    }
    // `offset` units into the first occurrence of `text`, `length` of it selected.
    void selectIn(const QString& text, qsizetype offset, qsizetype length = 0) {
        const qsizetype at = view->text().string().indexOf(text);
        ASSERT_GE(at, 0) << text.toStdString();
        select({at + offset, length});
    }
    bool shown(QWidget* popup) const { return popup && popup->isVisible(); }
    template <typename T>
    T* inTablePopup(const char* name) const {
        QWidget* popup = page->toolbar()->tablePopup();
        return popup ? popup->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    NoteEditorView* page = nullptr;
    MarkdownNativeTextView* view = nullptr;
};

// The chooser remembers the selection it opened on; however it closes, that selection is back, unless a
// table went in: then the caret stands in the new table's first cell.
TEST_F(ToolbarActionsTest, ClosingTheTableChooserGivesBackTheSelectionItOpenedOn) {
    openPage("before\n");
    const markdown::TextRange opened{1, 3};  // "efo"
    const auto open = [&] {
        select(opened);
        page->toolbar()->perform(A::table);
        settle();
        ASSERT_TRUE(shown(page->toolbar()->tablePopup()));
        // Meanwhile the caret goes elsewhere in the note.
        view->setSelectedRange({0, 0});
    };
    const std::string before = shell->noteText();
    const struct {
        const char* name;
        std::function<void()> close;
    } closings[] = {
        {"Escape", [&] { QTest::keyClick(page->toolbar()->tablePopup(), Qt::Key_Escape); }},
        {"Cancel", [&] { QTest::mouseClick(inTablePopup<QPushButton>("markdown.tableCancel"), Qt::LeftButton); }},
        {"closed", [&] { page->toolbar()->tablePopup()->close(); }},
        // A press outside a popup reaches the popup, which closes.
        {"click outside", [&] { QTest::mouseClick(page->toolbar()->tablePopup(), Qt::LeftButton, {}, QPoint(-20, -20)); }},
    };
    for (const auto& closing : closings) {
        open();
        closing.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->toolbar()->tablePopup(); }, kWait)) << closing.name;
        EXPECT_EQ(view->selectedRange(), opened) << closing.name;
        EXPECT_EQ(shell->noteText(), before) << closing.name;
    }

    // Inserting replaces the remembered selection; the caret goes after the line break put before the table.
    open();
    QTest::mouseClick(inTablePopup<QPushButton>("markdown.tableInsert"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->toolbar()->tablePopup(); }, kWait));
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{2, 0}));
    EXPECT_TRUE(view->text().string().startsWith(QStringLiteral("b\n")));
    const auto context = markdown::MarkdownCodec::tableContext(view->text(), 2);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->row, 0);
    EXPECT_EQ(context->column, 0);
    EXPECT_EQ(context->source.rows.size(), 3);
}

// Inside a code block only the code-block button (and source) works, and it makes the block a paragraph;
// inside a table cell only link (and source) works, titled with the selection; source opens the whole note
// from inside a code block or a callout.
TEST_F(ToolbarActionsTest, ToolbarActionsWithTheCaretInsideABlock) {
    openPage("```\nlet x = 1\n```\n\n> [!NOTE]\n> inside\n\n| a | b |\n| --- | --- |\n| cc | dd |\n");
    for (const char* inside : {"let x", "inside"}) {
        selectIn(QString::fromLatin1(inside), 1);
        page->toolbar()->perform(A::source);
        settle();
        auto* popover = MarkdownExtensionSourcePopover::openFor(view);
        ASSERT_NE(popover, nullptr) << inside;
        EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::wholeNote) << inside;
        popover->cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !MarkdownExtensionSourcePopover::openFor(view); }, kWait)) << inside;
    }

    selectIn(QStringLiteral("let x"), 1);
    EXPECT_EQ(page->controller().selectionState().enabledActions, (std::set<A>{A::codeBlock, A::source}));
    page->toolbar()->perform(A::codeBlock);
    settle();
    EXPECT_FALSE(view->markdown().contains(QStringLiteral("```"))) << view->markdown().toStdString();
    EXPECT_TRUE(view->markdown().startsWith(QStringLiteral("let x = 1\n"))) << view->markdown().toStdString();

    selectIn(QStringLiteral("dd"), 0, 2);
    EXPECT_EQ(page->controller().selectionState().enabledActions, (std::set<A>{A::link, A::source}));
    page->toolbar()->perform(A::link);
    settle();
    ASSERT_TRUE(shown(page->toolbar()->linkPopup()));
    auto* title = page->toolbar()->linkPopup()->findChild<QLineEdit*>(QStringLiteral("markdown.linkTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("dd"));
    page->toolbar()->linkPopup()->close();
    settle();
}

}  // namespace
}  // namespace tessaril::ui::editor

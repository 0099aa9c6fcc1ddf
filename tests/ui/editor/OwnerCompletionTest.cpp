// Task owners in relay documents: the @ completion typed in a task line (candidates, keys, the menu, the
// owner moved to the front as one step) and the tooltip over an owner run.

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>

#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/RelayOwnerCompletionMenu.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

QString relayNote(const QString& tasks) {
    return "# AI Relay-Plan\n\nVersion: 3  \nUpdated: 2026-01-02T03:04:05Z\n\n## Goal\n\nShip it soon\n\n## Tasks\n\n" + tasks;
}

class OwnerCompletionTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        setLanguage("en");
    }
    ui::editor::MarkdownNativeTextView& openRelay(const QString& tasks) {
        open(relayNote(tasks));
        view->ownerCompletionEnabledOwners = [this] { return enabled; };
        view->presentsOwnerCompletionMenu = false;
        return *view;
    }
    // The caret right before `needle` in the shown text.
    void caretBefore(const QString& needle, qsizetype offset = 0) {
        const qsizetype at = view->text().string().indexOf(needle);
        ASSERT_GE(at, 0) << needle.toStdString();
        view->setSelectedRange(TextRange{at + offset, 0});
    }
    QStringList titles() const {
        QStringList result;
        if (auto* menu = view->ownerCompletionController())
            for (QAction* item : menu->menu()->actions()) result << item->text();
        return result;
    }
    std::set<QString> enabled{QStringLiteral("Codex"), QStringLiteral("豆包"), QStringLiteral("WorkBuddy"),
                              QStringLiteral("Claude")};
};

TEST_F(OwnerCompletionTest, AnAtInATaskOffersTheEnabledOwnersAndAcceptingWritesOneInPlace) {
    openRelay("- [ ] Write the copy <!-- tessaril-ai-task:Taaaaaaa1 -->\n");
    caretBefore("Write");
    keys("@");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    // Setting the selection it already has does not close the menu.
    view->setSelectedRange(view->selectedRange());
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    EXPECT_EQ(titles(), (QStringList{"@ ChatGPT / Codex", "@ 豆包 / Doubao", "@ WorkBuddy", "@ Claude"}));
    enabled.insert("DeepSeek");
    keys("{BS}@");
    EXPECT_EQ(titles().size(), 5) << "DeepSeek once its connection is enabled";
    keys("clau");
    EXPECT_EQ(titles(), QStringList{"@ Claude"});
    keys("{Return}");
    EXPECT_FALSE(view->isOwnerCompletionVisible());
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @Claude Write the copy <!-- tessaril-ai-task:Taaaaaaa1 -->\n"));
    EXPECT_EQ(beeps, 0);
}

// A query matches any of an owner's names, in any case.
TEST_F(OwnerCompletionTest, AQueryMatchesAnyNameOfAnOwner) {
    struct Case {
        QString typed;
        QStringList titles;
        QString written;  // the task line after Return
    };
    const Case cases[] = {
        {"@chat", {"@ ChatGPT / Codex"}, "- [ ] @Codex Write the copy\n"},
        {"@doubao", {"@ 豆包 / Doubao"}, "- [ ] @豆包 Write the copy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        openRelay("- [ ] Write the copy\n");
        caretBefore("Write");
        keys(c.typed);
        ASSERT_TRUE(view->isOwnerCompletionVisible());
        EXPECT_EQ(titles(), c.titles);
        keys("{Return}");
        EXPECT_EQ(view->markdown(), relayNote(c.written));
    }
}

TEST_F(OwnerCompletionTest, NoCompletionOutsideTheTextOfARelayTask) {
    struct Case {
        const char* name;
        QString markdown;
        QString before;  // the caret goes before this text
        QString typed;
    };
    const Case cases[] = {
        {"not a relay document", "# Plan\n\n- [ ] Write the copy\n", "Write", "@"},
        {"a paragraph of a relay document", relayNote("- [ ] Write the copy\n"), "Ship", "@"},
        {"a query with a space", relayNote("- [ ] Write the copy\n"), "Write", "@co x"},
        {"no owner starts with the query", relayNote("- [ ] Write the copy\n"), "Write", "@zz"},
    };
    for (const Case& c : cases) {
        open(c.markdown);
        view->ownerCompletionEnabledOwners = [this] { return enabled; };
        view->presentsOwnerCompletionMenu = false;
        caretBefore(c.before);
        keys(c.typed);
        EXPECT_FALSE(view->isOwnerCompletionVisible()) << c.name;
    }
    // A caret at the checkbox, before any of the task's text, has none either, even with an "@" right after it.
    openRelay("- [ ] @Cl");
    const qsizetype paragraph = view->text().string().indexOf("@Cl") - 2;
    for (qsizetype offset : {1, 2}) {
        view->setSelectedRange(TextRange{paragraph + offset, 0});
        view->refreshOwnerCompletion();
        EXPECT_FALSE(view->isOwnerCompletionVisible()) << "the caret " << offset << " after the paragraph start";
    }
    view->setSelectedRange(TextRange{view->text().length(), 0});
    view->refreshOwnerCompletion();
    EXPECT_TRUE(view->isOwnerCompletionVisible()) << "the caret after the query";
    // Moving the caret hides an open completion.
    openRelay("- [ ] Write the copy\n");
    caretBefore("Write");
    keys("@");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    keys("{Left}");
    EXPECT_FALSE(view->isOwnerCompletionVisible());
}

TEST_F(OwnerCompletionTest, AMentionLaterInTheTextMovesTheOwnerToTheFrontAsOneStep) {
    const QString before = relayNote("- [x] @Claude review it <!-- tessaril-ai-task:Tbbbbbbb2 -->\n");
    openRelay("- [x] @Claude review it <!-- tessaril-ai-task:Tbbbbbbb2 -->\n");
    caretBefore("review it", 9);
    keys(" @Wo");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    keys("{Tab}");
    EXPECT_EQ(view->markdown(), relayNote("- [x] @WorkBuddy review it <!-- tessaril-ai-task:Tbbbbbbb2 -->\n"));
    const qsizetype end = view->text().string().indexOf("review it") + 9;
    EXPECT_EQ(view->selectedRange(), (TextRange{end, 0})) << "the caret ends the task text";
    EXPECT_EQ(view->documentUndoManager()->undoText(), "Set Task Owner");
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), relayNote("- [x] @Claude review it @Wo <!-- tessaril-ai-task:Tbbbbbbb2 -->\n"));
    undoAll();
    EXPECT_EQ(view->markdown(), before);
    // A trailing " · @owner" part goes as well.
    openRelay("- [ ] fix it · @Claude <!-- tessaril-ai-task:Tccccccc3 -->\n");
    caretBefore("fix it", 6);
    keys(" @co{Return}");
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @Codex fix it <!-- tessaril-ai-task:Tccccccc3 -->\n"));
}

// Accepting with the caret inside a name that is already a whole owner replaces all of the name, not only the
// part before the caret; a name that is no owner keeps what follows the caret.
TEST_F(OwnerCompletionTest, AcceptingInsideACompleteOwnerNameReplacesTheWholeName) {
    struct Case {
        const char* name;
        QString task;    // the task line before typing
        QString before;  // the caret goes after this text
        QString typed;   // typed there, which opens the completion
        QString after;   // the task line after accepting the first candidate
    };
    const Case cases[] = {
        {"between the u and the d of a full @Claude", "- [ ] @Clade fix it\n", "@Cla", "u{Return}",
         "- [ ] @Claude fix it\n"},
        {"another owner chosen inside a full name", "- [ ] @laude fix it\n", "@", "C{Return}", "- [ ] @Codex fix it\n"},
        {"a full name later in the text moves to the front", "- [ ] fix it @Clade\n", "@Cla", "u{Tab}",
         "- [ ] @Claude fix it\n"},
        {"a name that is no owner keeps its rest", "- [ ] @Cx fix\n", "@C", "l{Return}", "- [ ] @Claude x fix\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openRelay(c.task);
        caretBefore(c.before, c.before.size());
        keys(c.typed);
        EXPECT_FALSE(view->isOwnerCompletionVisible());
        EXPECT_EQ(view->markdown(), relayNote(c.after));
    }
}

TEST_F(OwnerCompletionTest, ArrowsWrapEscapeHidesAndAHostUpdateKeepsTheCompletion) {
    enabled = {"Codex", "WorkBuddy", "Claude"};
    openRelay("- [ ] Write the copy\n");
    caretBefore("Write");
    keys("@");
    auto* menu = view->ownerCompletionController();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->candidates().size(), 3u);
    // The menu's keys are its own: the pointer's task bar is not put away by them as typing puts it away.
    view->taskActionsSuppressedForKeyboard = false;
    keys("{Up}");
    EXPECT_EQ(menu->selection, 2) << "Up from the first selects the last";
    EXPECT_FALSE(view->taskActionsSuppressedForKeyboard);
    keys("{Down}");
    EXPECT_EQ(menu->selection, 0) << "Down from the last selects the first";
    keys("{Down}");
    // The same candidates again keep the selection.
    view->refreshOwnerCompletion();
    EXPECT_EQ(menu->selection, 1);
    // Another list starts again at its first candidate.
    keys("W");
    ASSERT_EQ(menu->candidates().size(), 1u);
    EXPECT_EQ(menu->selection, 0);
    keys("{BS}{Down}");
    ASSERT_EQ(menu->candidates().size(), 3u);
    EXPECT_EQ(menu->selection, 1);
    view->suspendOwnerCompletion();
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_TRUE(view->isOwnerCompletionVisible()) << "Escape waits while the host updates the note";
    view->hideOwnerCompletion();
    EXPECT_TRUE(view->isOwnerCompletionVisible());
    view->resumeOwnerCompletion();
    EXPECT_TRUE(view->isOwnerCompletionVisible());
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->isOwnerCompletionVisible());
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @Write the copy\n"));
    // Focus moving to another field ends the completion, so Return there later writes no owner here.
    keys("c");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    auto* other = new QLineEdit(host.get());
    other->show();
    other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_FALSE(view->hasFocus());
    EXPECT_FALSE(view->isOwnerCompletionVisible());
}

// An owner whose connection was switched off while the completion stood is not written: the completion
// closes and the typed text stays as it is.
TEST_F(OwnerCompletionTest, AnOwnerSwitchedOffMeanwhileIsNotWritten) {
    openRelay("- [ ] Write the copy\n");
    caretBefore("Write");
    keys("@cod");
    auto* menu = view->ownerCompletionController();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->candidates().size(), 1u);
    enabled.erase(QStringLiteral("Codex"));
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_FALSE(view->isOwnerCompletionVisible());
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @codWrite the copy\n"));
}

// Every composition step closes the menu, one that only clears the marked text too; a bare commit types on.
TEST_F(OwnerCompletionTest, ACompositionStepClosesTheMenuAndACommitTypesOn) {
    openRelay("- [ ] Write the copy\n");
    caretBefore("Write");
    keys("@");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    QInputMethodEvent commit;
    commit.setCommitString("c");
    QApplication::sendEvent(view, &commit);
    EXPECT_TRUE(view->isOwnerCompletionVisible());
    QInputMethodEvent cleared;
    QApplication::sendEvent(view, &cleared);
    EXPECT_FALSE(view->isOwnerCompletionVisible());
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @cWrite the copy\n"));
}

// The menu takes only its bare keys: Down moves its highlight and never the caret, while the same keys with
// a modifier held are the text's (Shift-Down extends the selection, Escape with Control leaves the menu open).
TEST_F(OwnerCompletionTest, OnlyTheBareMenuKeysAreTheMenusAndModifiedOnesGoToTheText) {
    openRelay("- [ ] Write the copy\n- [ ] Check the copy\n");
    caretBefore("Write");
    keys("@");
    auto* menu = view->ownerCompletionController();
    ASSERT_TRUE(menu && view->isOwnerCompletionVisible());
    const TextRange caret = view->selectedRange();
    keys("{Down}");
    EXPECT_EQ(menu->selection, 1);
    EXPECT_EQ(view->selectedRange(), caret) << "Down is the menu's";
    QTest::keyClick(view, Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_TRUE(view->isOwnerCompletionVisible()) << "Escape with Control is no menu key";
    EXPECT_EQ(menu->selection, 1);
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(view->selectedRange().location, caret.location);
    EXPECT_GT(view->selectedRange().length, 0) << "Shift-Down extends the selection in the text";
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @Write the copy\n- [ ] Check the copy\n"));
}

TEST_F(OwnerCompletionTest, TheMenuPopsUpBelowTheCaretAndAChosenItemIsWritten) {
    openRelay("- [ ] Write the copy\n");
    view->presentsOwnerCompletionMenu = true;
    caretBefore("Write");
    keys("@dou");
    auto* menu = view->ownerCompletionController();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(menu->menu()->isVisible()); }, 5000));
    EXPECT_GE(menu->menu()->geometry().top(), view->viewport()->mapToGlobal(view->cursorRect().bottomLeft()).y());
    ASSERT_EQ(menu->menu()->actions().size(), 1);
    menu->menu()->actions().first()->trigger();
    EXPECT_EQ(view->markdown(), relayNote("- [ ] @豆包 Write the copy\n"));
}

TEST_F(OwnerCompletionTest, ScrollingTheNoteRefreshesAnOpenCompletion) {
    QString tasks = "- [ ] Write the copy\n";
    for (int i = 0; i < 80; ++i) tasks += QStringLiteral("- [ ] Task %1\n").arg(i);
    openRelay(tasks);
    caretBefore("Write");
    keys("@");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the note must be taller than its view";
    // A scroll with the owners unchanged keeps the menu; once no owner is left, the next scroll closes it.
    bar->setValue(bar->value() + 40);
    EXPECT_TRUE(view->isOwnerCompletionVisible());
    enabled.clear();
    bar->setValue(bar->value() + 40);
    EXPECT_FALSE(view->isOwnerCompletionVisible());
}

TEST_F(OwnerCompletionTest, HoveringAnOwnerRunNamesTheOwner) {
    openRelay("- [ ] @codex fix it\n");
    caretBefore("fix it", 6);
    keys("!");  // an edit styles the owner runs of the relay's tasks
    const qsizetype at = view->text().string().indexOf("@codex");
    ASSERT_GE(at, 0);
    ASSERT_TRUE(view->text().attribute(md::MarkdownAttributeKey::taskOwner(), at + 2).isValid());
    QTextCursor cursor(view->document());
    cursor.setPosition(int(at + 3));
    const QPoint over = view->cursorRect(cursor).center();
    QTest::mouseMove(view->viewport(), over);
    auto& presenter = ui::TooltipPresenter::shared();
    EXPECT_EQ(presenter.shownText(), "Owner: ChatGPT / Codex");
    EXPECT_EQ(presenter.owner(), view);
    QTest::mouseMove(view->viewport(), over + QPoint(300, 0));
    EXPECT_NE(presenter.owner(), view);
    // Leaving the view takes the tooltip it shows away.
    QTest::mouseMove(view->viewport(), over);
    ASSERT_EQ(presenter.owner(), view);
    QCursor::setPos(view->mapToGlobal(QPoint(-40, -40)));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view, &leave);
    EXPECT_NE(presenter.owner(), view);
    // Coming back in right over the owner shows it again, before any move.
    const QPointF global = view->viewport()->mapToGlobal(QPointF(over));
    QEnterEvent enter(view->mapFromGlobal(global), global, global);
    QApplication::sendEvent(view, &enter);
    EXPECT_EQ(presenter.owner(), view);
    EXPECT_EQ(presenter.shownText(), "Owner: ChatGPT / Codex");
}

// An owner run that wraps onto a second line answers over all of its glyphs: over the end of its first line,
// right of where the run ends on the second, the tooltip names the owner too.
TEST_F(OwnerCompletionTest, HoveringAnyLineOfAWrappedOwnerRunNamesTheOwner) {
    openRelay("- [ ] @codex fix it\n");
    caretBefore("fix it", 6);
    keys("!");
    const qsizetype at = view->text().string().indexOf("@codex");
    ASSERT_GE(at, 0);
    const auto caretAt = [&](qsizetype position) {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(position));
        return view->cursorRect(cursor);
    };
    // Narrow the view until the run breaks inside itself.
    const qsizetype runEnd = at + 6;
    qsizetype lastOnFirstLine = -1;
    for (int width = 400; width >= 40 && lastOnFirstLine < 0; width -= 2) {
        view->resize(width, view->height());
        QApplication::processEvents();
        for (qsizetype i = at; i + 1 < runEnd; ++i)
            if (caretAt(i + 1).top() > caretAt(i).top()) {
                lastOnFirstLine = i;
                break;
            }
    }
    ASSERT_GE(lastOnFirstLine, 0) << "the owner run never wrapped";
    // The narrow note is taller than the view: its task line at the bottom, in sight.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QApplication::processEvents();
    ASSERT_TRUE(view->text().attribute(md::MarkdownAttributeKey::taskOwner(), lastOnFirstLine).isValid());
    // The middle of the first line's last glyph of the run.
    const QRect glyph = caretAt(lastOnFirstLine);
    const QPoint over(glyph.left() + 2, glyph.center().y());
    ASSERT_GT(over.x(), caretAt(runEnd).right()) << "the point must lie right of the run's end on its second line";
    ASSERT_GT(over.x(), caretAt(at).right());
    ASSERT_TRUE(view->viewport()->rect().contains(over));
    QTest::mouseMove(view->viewport(), over);
    auto& presenter = ui::TooltipPresenter::shared();
    EXPECT_EQ(presenter.owner(), view);
    EXPECT_EQ(presenter.shownText(), "Owner: ChatGPT / Codex");
}

}  // namespace
}  // namespace tessaril::test

// Task items: which tasks may be indented or outdented, the subtree that moves with a task, one history step
// per task command, and the checkbox press that toggles a task and leaves everything else as it was.

#include <QMenu>

#include "localization/L10n.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::ui::editor {
namespace {

using markdown::TextRange;
using Side = MarkdownBlockBoundaryCaret::Side;

class TaskItemsTest : public test::EditorTest {
protected:
    MarkdownNativeTextView::TaskParagraph task(const QString& word) {
        const auto found = view->taskParagraph(view->text().string().indexOf(word));
        EXPECT_TRUE(found) << word.toStdString();
        return found.value_or(MarkdownNativeTextView::TaskParagraph{});
    }
    // The depth of every task paragraph, in text order.
    std::vector<qint64> depths() {
        std::vector<qint64> result;
        for (qsizetype at = 0; at < view->text().length();) {
            const auto paragraph = view->text().paragraphRange(at);
            if (const auto found = view->taskParagraph(paragraph.location)) result.push_back(found->depth);
            at = paragraph.end();
        }
        return result;
    }
};

TEST_F(TaskItemsTest, IndentAndOutdentFollowTheTaskAboveAndMoveTheWholeSubtree) {
    const struct Case {
        const char* name;
        QString markdown;
        const char* word;
        int delta;
        bool allowed;
        std::vector<qint64> after;  // the depths once the command ran
    } cases[] = {
        {"the first paragraph", "- [ ] alpha\n- [ ] beta\n", "alpha", +1, false, {0, 0}},
        {"under a shallower task", "- [ ] alpha\n    - [ ] beta\n", "beta", +1, false, {0, 1}},
        {"a subtree already two deep", "- [ ] alpha\n- [ ] beta\n    - [ ] gamma\n        - [ ] delta\n", "beta", +1,
         false, {0, 0, 1, 2}},
        {"outdent at depth 0", "- [ ] alpha\n- [ ] beta\n", "beta", -1, false, {0, 0}},
        {"outdent with a subtask", "- [ ] alpha\n    - [ ] beta\n        - [ ] gamma\n- [ ] delta\n", "beta", -1, true,
         {0, 0, 1, 0}},
        {"indent with a subtask", "- [ ] alpha\n- [ ] beta\n    - [ ] gamma\n- [ ] delta\n", "beta", +1, true,
         {0, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const auto target = task(QString::fromLatin1(c.word));
        EXPECT_EQ(view->canShiftTaskDepth(target, c.delta), c.allowed);
        const TextRange caret{view->text().string().indexOf(QString::fromLatin1(c.word)) + 2, 0};
        view->setSelectedRange(caret);
        const QString before = view->markdown();
        view->shiftTaskDepth(target, c.delta);
        EXPECT_EQ(depths(), c.after);
        EXPECT_EQ(view->selectedRange(), caret) << "the caret stays where it was";
        if (!c.allowed) {
            EXPECT_EQ(view->markdown(), before);
        }
    }
}

TEST_F(TaskItemsTest, EachTaskCommandIsOneStepThatUndoAndRedoTakeWhole) {
    // The subtree ends the text without a line break: the new sibling gets one first.
    open("- [ ] alpha\n    - [ ] beta");
    const QString start = view->text().string();
    const TextRange caret{3, 0};
    view->setSelectedRange(caret);
    view->insertSiblingTask(task("alpha"));
    const QString inserted = view->text().string();
    EXPECT_EQ(inserted, start + QStringLiteral("\n\u2610 \n"));
    EXPECT_EQ(view->selectedRange(), (TextRange{inserted.size() - 1, 0})) << "right after the new marker";
    EXPECT_EQ(depths(), (std::vector<qint64>{0, 1, 0}));
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(),
              L10n::localizedString("编辑任务", L10n::currentLanguageCode()));
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->text().string(), start);
    EXPECT_EQ(view->selectedRange(), caret);
    view->documentUndoManager()->redo();
    EXPECT_EQ(view->text().string(), inserted);
    EXPECT_EQ(depths(), (std::vector<qint64>{0, 1, 0}));
}

// The delete menu remembers where its task started: once the text moved on and no task starts there, its
// items do nothing.
TEST_F(TaskItemsTest, ADeleteMenuWhoseTaskIsGoneDeletesNothing) {
    open("intro\n- [ ] alpha\n    - [ ] beta\n- [ ] gamma\n");
    const qsizetype remembered = task("alpha").range.location;
    ASSERT_GT(remembered, 0);
    view->requestTaskDeletion(task("alpha"), QPoint(0, 0));
    auto* menu = view->findChild<QMenu*>("taskDeletionMenu");
    ASSERT_NE(menu, nullptr);
    // Another text comes in, with plain text where the task began.
    view->loadMarkdown(QStringLiteral("intro\nplain words\n- [ ] gamma\n    - [ ] delta\n"));
    ASSERT_FALSE(view->taskParagraph(remembered));
    const QString before = view->text().string();
    for (const char* item : {"deleteTaskOnly", "deleteTaskWithSubtasks"}) {
        SCOPED_TRACE(item);
        auto* action = menu->findChild<QAction*>(item);
        ASSERT_NE(action, nullptr);
        action->trigger();
        EXPECT_EQ(view->text().string(), before);
    }
    menu->close();
}

// A task without subtasks goes at once: no menu asks, and the caret is left where the task began.
TEST_F(TaskItemsTest, DeletingATaskWithoutSubtasksAsksNothing) {
    const struct Case {
        const char* name;
        QString markdown;
        const char* word;
    } cases[] = {
        {"followed by a sibling", "intro\n- [ ] alpha\n- [ ] beta\n", "alpha"},
        {"followed by a shallower task", "- [ ] alpha\n    - [ ] beta\n- [ ] gamma\n", "beta"},
        {"the last task", "intro\n- [ ] alpha\n- [ ] beta", "beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const auto target = task(QString::fromLatin1(c.word));
        const std::vector<qint64> before = depths();
        QString expected = view->text().string();
        expected.remove(target.range.location, target.range.length);
        view->setSelectedRange(TextRange{0, 1});
        view->requestTaskDeletion(target, QPoint(0, 0));
        EXPECT_EQ(view->findChild<QMenu*>("taskDeletionMenu"), nullptr);
        EXPECT_EQ(view->text().string(), expected);
        EXPECT_EQ(depths().size(), before.size() - 1);
        EXPECT_EQ(view->selectedRange(), (TextRange{std::min(target.range.location, view->text().length()), 0}));
    }
}

// Backspace right after the marker of an empty task asks, through the deletion menu, whether the task's
// subtasks go with it, and changes nothing before the answer; the menu is the emptied task's.
TEST_F(TaskItemsTest, BackspaceInAnEmptyTaskWithSubtasksAsksFirst) {
    open("intro\n- [ ] \n    - [ ] sub\n- [ ] after\n");
    const qsizetype empty = view->text().string().indexOf(QStringLiteral("\u2610 \n"));
    ASSERT_GT(empty, 0);
    ASSERT_TRUE(view->taskParagraph(empty));
    const QString before = view->text().string();
    view->setSelectedRange(TextRange{empty + 2, 0});
    keys("{BS}");
    auto* menu = view->findChild<QMenu*>("taskDeletionMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(view->text().string(), before);
    auto* only = menu->findChild<QAction*>("deleteTaskOnly");
    ASSERT_NE(only, nullptr);
    only->trigger();
    EXPECT_FALSE(view->text().string().contains(QStringLiteral("\u2610 \n"))) << "the empty task is gone";
    EXPECT_TRUE(view->text().string().contains(QStringLiteral("sub")));
    menu->close();
}

// The delete menu of a task with subtasks: an explanation that cannot be chosen, then the two choices, in the
// language the app shows when the menu is made; no item has a shortcut.
TEST_F(TaskItemsTest, TheDeleteMenuExplainsAndOffersItsTwoChoicesInTheCurrentLanguage) {
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        open("- [ ] alpha\n    - [ ] beta\n");
        view->requestTaskDeletion(task("alpha"), QPoint(0, 0));
        const auto menus = view->findChildren<QMenu*>("taskDeletionMenu");
        ASSERT_FALSE(menus.isEmpty());
        QMenu* menu = menus.last();
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), 3);
        const std::string code = L10n::currentLanguageCode();
        const char* keys[] = {"仅删除时，直属子任务上移一级，内部关系保留", "仅删除此任务，保留子任务", "删除此任务及全部子任务"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(items[i]->text().toStdString(), L10n::localizedString(keys[i], code)) << i;
            EXPECT_EQ(items[i]->isEnabled(), i > 0) << i;
            EXPECT_TRUE(items[i]->shortcut().isEmpty()) << i;
        }
        EXPECT_EQ(items[1]->objectName(), "deleteTaskOnly");
        EXPECT_EQ(items[2]->objectName(), "deleteTaskWithSubtasks");
        if (std::string(language) == "en-US") EXPECT_EQ(items[1]->text(), QStringLiteral("Delete This Task Only, Keep Subtasks"));
        menu->close();
    }
    setLanguage("zh-Hans-CN");
}

// Deleting with the subtasks takes the deeper tasks below and stops at the first paragraph that is no task.
TEST_F(TaskItemsTest, DeletingWithSubtasksStopsAtAParagraphThatIsNoTask) {
    open("- [ ] alpha\n    - [ ] beta\n        - [ ] gamma\n\nplain words\n");
    const auto target = task("beta");
    const auto last = task("gamma");
    QString expected = view->text().string();
    expected.remove(target.range.location, last.range.end() - target.range.location);
    view->requestTaskDeletion(target, QPoint(0, 0));
    auto* menu = view->findChild<QMenu*>("taskDeletionMenu");
    ASSERT_NE(menu, nullptr);
    auto* all = menu->findChild<QAction*>("deleteTaskWithSubtasks");
    ASSERT_NE(all, nullptr);
    all->trigger();
    EXPECT_EQ(view->text().string(), expected);
    EXPECT_TRUE(view->text().string().contains(QStringLiteral("plain words")));
    EXPECT_EQ(depths(), (std::vector<qint64>{0}));
    EXPECT_EQ(view->selectedRange(), (TextRange{target.range.location, 0}));
    menu->close();
}

// A press within 3 points of a checkbox toggles its task and changes nothing else: not the caret, not a
// boundary caret beside a block. 4 points out, the press is the text's.
TEST_F(TaskItemsTest, APressOnACheckboxTogglesItsTaskAndLeavesTheCaretsAlone) {
    open("~~~\ncode\n~~~\n\nplain line\n- [ ] first task\n");
    std::vector<int> toggled;
    view->taskToggleHandler = [&](int location) { toggled.push_back(location); };
    const auto boxes = view->taskCheckboxes();
    ASSERT_EQ(boxes.size(), 1u);
    const QRectF box = boxes[0].rect;
    const auto blocks = view->boundaryBlocks();
    ASSERT_FALSE(blocks.empty());
    const struct Press {
        const char* name;
        QPointF point;
        bool toggles;
    } presses[] = {
        {"the middle", box.center(), true},
        {"3 points left", QPointF(box.left() - 2.5, box.center().y()), true},
        {"3 points below", QPointF(box.center().x(), box.bottom() + 2.5), true},
        {"4 points below", QPointF(box.center().x(), box.bottom() + 4.5), false},
    };
    for (const Press& press : presses) {
        SCOPED_TRACE(press.name);
        toggled.clear();
        const TextRange caret{view->text().string().indexOf(QStringLiteral("plain")) + 2, 0};
        view->setSelectedRange(caret);
        view->setBlockBoundaryCaret(blocks[0], Side::after, false);
        ASSERT_TRUE(view->blockBoundaryCaret());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, press.point.toPoint());
        if (press.toggles) {
            EXPECT_EQ(toggled, std::vector<int>{boxes[0].location});
            EXPECT_TRUE(view->blockBoundaryCaret()) << "the boundary caret stays";
        } else {
            EXPECT_TRUE(toggled.empty());
            EXPECT_FALSE(view->blockBoundaryCaret()) << "the text took the press";
        }
    }
}

}  // namespace
}  // namespace tessaril::ui::editor

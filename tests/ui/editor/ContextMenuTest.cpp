// The text view's context menu: the four standard items everywhere, the table commands in a cell (the click
// moves the caret there), a selection kept by a click inside it, and the source item on a kept block.

#include <QMenu>

#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::ui::editor {
namespace {

class ContextMenuTest : public test::EditorTest {
protected:
    // The menu's entries by object name ("-" for a separator, "?" for an unnamed item).
    static QStringList entries(QMenu& menu) {
        QStringList names;
        for (QAction* action : menu.actions())
            names << (action->isSeparator() ? QStringLiteral("-") : action->objectName().isEmpty() ? QStringLiteral("?") : action->objectName());
        return names;
    }
    QPoint pointAt(qsizetype index) {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(index));
        return view->cursorRect(cursor).center() + QPoint(1, 0);
    }
};

TEST_F(ContextMenuTest, TableCellsGetTheTableCommandsAndTheCaret) {
    open(QStringLiteral("before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n"));
    std::vector<markdown::MarkdownTableAction> actions;
    view->tableActionHandler = [&](markdown::MarkdownTableAction action) { actions.push_back(action); };

    // A plain paragraph: exactly cut, copy, paste, paste as plain text.
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(2)));
    EXPECT_EQ(entries(*menu), (QStringList{"?", "?", "?", "markdown.pasteAsPlainText"}));

    // A cell: the caret moves into it and the three groups follow.
    const qsizetype cell = view->text().string().indexOf(u'2');
    ASSERT_GT(cell, 0);
    menu.reset(view->makeContextMenu(pointAt(cell)));
    EXPECT_EQ(view->selectedRange().length, 0);
    EXPECT_TRUE(view->text().attribute(markdown::MarkdownAttributeKey::tableID(), view->selectedRange().location).isValid());
    EXPECT_EQ(entries(*menu), (QStringList{"?", "?", "?", "markdown.pasteAsPlainText", "-", "markdown.table.insertRowAbove",
                                            "markdown.table.insertRowBelow", "markdown.table.deleteRows", "-",
                                            "markdown.table.insertColumnLeft", "markdown.table.insertColumnRight",
                                            "markdown.table.deleteColumns", "-", "markdown.table.deleteTable"}));
    menu->findChild<QAction*>("markdown.table.deleteTable")->trigger();
    EXPECT_EQ(actions, std::vector<markdown::MarkdownTableAction>{markdown::MarkdownTableAction::deleteTable});
}

TEST_F(ContextMenuTest, AClickInsideTheSelectionKeepsIt) {
    open(QStringLiteral("one two three four\n"));
    view->setSelectedRange(markdown::TextRange{4, 9});
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(6)));
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{4, 9}));
    EXPECT_TRUE(menu->actions().at(0)->isEnabled());  // cut, with a selection
    // Outside it, the standard items only; nothing else appears.
    menu.reset(view->makeContextMenu(pointAt(16)));
    EXPECT_EQ(menu->actions().size(), 4);
}

TEST_F(ContextMenuTest, AKeptBlockOffersItsSource) {
    open(QStringLiteral("text\n\n<div>raw html</div>\n"));
    qsizetype raw = -1;
    for (qsizetype at = 0; at < view->text().length() && raw < 0; ++at)
        if (view->text().attribute(markdown::MarkdownAttributeKey::preservedSource(), at).isValid() &&
            !view->text().string().at(at).isSpace())
            raw = at;
    ASSERT_GE(raw, 0) << view->text().string().toStdString();
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(raw)));
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->actions().at(0)->objectName(), "markdown.editSource");
}

}  // namespace
}  // namespace tessaril::ui::editor

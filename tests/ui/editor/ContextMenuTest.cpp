// The text view's context menu: the four standard items everywhere, the table commands in a cell (the click
// moves the caret there), a selection kept by a click inside it, and the block menu of a kept block.

#include <filesystem>
#include <functional>
#include <string_view>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMimeData>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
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

// A right click into an empty cell puts the caret at the cell's start even inside a selection, which a click
// into a cell with text keeps; the table commands follow in both.
TEST_F(ContextMenuTest, AnEmptyCellTakesTheCaretToItsStart) {
    open(QStringLiteral("before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n|  |  |\n| 3 | 4 |\n"));
    const qsizetype table = markdown::MarkdownCodec::tableContext(view->text(), view->text().string().indexOf(u'a'))->range.location;
    const markdown::TextRange empty = view->text().paragraphRange(markdown::MarkdownCodec::tableCellLocation(view->text(), table, 2, 1));
    const markdown::TextRange full = view->text().paragraphRange(markdown::MarkdownCodec::tableCellLocation(view->text(), table, 1, 1));
    const markdown::TextRange whole{table, view->text().length() - table};
    struct Case {
        const char* name;
        markdown::TextRange selection;
        qsizetype clicked;
        markdown::TextRange after;
    };
    const Case cases[] = {
        {"an empty cell", {0, 0}, empty.end() - 1, {empty.location, 0}},
        {"an empty cell inside the selection", whole, empty.end() - 1, {empty.location, 0}},
        {"a cell with text inside the selection", whole, full.location + 1, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view->setSelectedRange(c.selection);
        std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(c.clicked)));
        EXPECT_EQ(view->selectedRange(), c.after);
        EXPECT_NE(menu->findChild<QAction*>("markdown.table.deleteTable"), nullptr);
    }
}

// A click after the end of a note whose last character is a table cell's counts as a click into that cell.
TEST_F(ContextMenuTest, AClickAfterATableThatEndsTheNoteActsInItsLastCell) {
    open(QStringLiteral("before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |"));
    // The note as a table leaves it when its editing paragraph after the table has gone.
    markdown::AttributedText text = view->text();
    if (text.attribute(markdown::MarkdownAttributeKey::terminalEditingParagraph(), text.length() - 1).toBool())
        text = text.substring(markdown::TextRange{0, text.length() - 1});
    view->loadDocument(text);
    QApplication::processEvents();
    const qsizetype length = view->text().length();
    ASSERT_TRUE(view->text().attribute(markdown::MarkdownAttributeKey::tableID(), length - 1).isValid());
    view->setSelectedRange(markdown::TextRange{0, 0});
    QTextCursor end(view->document());
    end.movePosition(QTextCursor::End);
    const QRect last = view->cursorRect(end);
    std::unique_ptr<QMenu> menu(view->makeContextMenu(QPoint(last.right() + 60, last.bottom() + 40)));
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{length - 1, 0}));
    EXPECT_NE(menu->findChild<QAction*>("markdown.table.insertRowBelow"), nullptr);
}

// Anywhere in a callout's box, its margins outside the text too, a right click acts at the callout's start:
// its block menu, with the caret at the start of its body.
TEST_F(ContextMenuTest, ACalloutsMarginActsAtItsStart) {
    open(QStringLiteral("Before\n\n> [!NOTE]\n> Body line\n\nAfter\n"));
    QRectF box;
    for (const auto& block : view->boundaryBlocks())
        if (block.kind == QStringLiteral("callout")) box = block.rect;
    ASSERT_FALSE(box.isEmpty());
    const qsizetype body = view->text().string().indexOf("Body line");
    const QPoint points[] = {box.topLeft().toPoint() + QPoint(3, 3), QPoint(int(box.right()) - 3, int(box.center().y())),
                             box.bottomRight().toPoint() - QPoint(3, 3), box.bottomLeft().toPoint() + QPoint(3, -3)};
    for (const QPoint point : points) {
        SCOPED_TRACE(testing::Message() << point.x() << "," << point.y());
        view->setSelectedRange(markdown::TextRange{0, 0});
        std::unique_ptr<QMenu> menu(view->makeContextMenu(point));
        EXPECT_EQ(menu->objectName(), "markdown.content.menu");
        EXPECT_EQ(view->selectedRange(), (markdown::TextRange{body, 0}));
    }
}

// The block menu of a callout offers its backgrounds, then cut, copy and delete, and puts the caret at the
// start of the body; it has no edit item.
TEST_F(ContextMenuTest, ACalloutsBlockMenuOffersItsBackgroundsBeforeCutCopyAndDelete) {
    open(QStringLiteral("Before\n\n> [!NOTE]\n> Body line\n\nAfter\n"));
    const qsizetype body = view->text().string().indexOf("Body line");
    ASSERT_GE(body, 0);
    view->setSelectedRange(markdown::TextRange{0, 0});
    std::unique_ptr<QMenu> menu(view->blockContentMenu(body + 3));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->objectName(), "markdown.content.menu");
    EXPECT_EQ(entries(*menu), (QStringList{"markdown.background.title", "-", "markdown.content.cut", "markdown.content.copy",
                                            "markdown.content.delete"}));
    QAction* backgrounds = menu->actions().at(0);
    ASSERT_TRUE(backgrounds->menu());
    EXPECT_FALSE(backgrounds->menu()->actions().isEmpty());
    EXPECT_EQ(backgrounds->text(),
              QString::fromStdString(L10n::localizedString("markdown.background.title", L10n::currentLanguageCode())));
    EXPECT_EQ(view->selectedRange(), (markdown::TextRange{body, 0}));
}

// A right click acts on the character it lands on, also right of that character's middle, where the nearest
// insertion point already lies after it; past the end of a line it acts at the insertion point there.
TEST_F(ContextMenuTest, TheCharacterUnderThePointerIsTheOneHitElseTheInsertionPoint) {
    open(QStringLiteral("alpha beta\n\nsecond line\n"));
    const auto caretRect = [&](qsizetype index) {
        QTextCursor cursor(view->document());
        cursor.setPosition(int(index));
        return view->cursorRect(cursor);
    };
    const struct {
        const char* name;
        qsizetype character;  // the character whose box is hit; -1: past the end of the first line
        double across;        // how far across the character's box, 0 … 1
        qsizetype expected;
    } rows[] = {
        {"left part of a character", 1, 0.25, 1},
        {"right part of a character", 1, 0.8, 1},
        {"right part of the last character of the line", 9, 0.8, 9},
        {"past the end of the line", -1, 0, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QPoint point;
        if (row.character < 0) {
            const QRect end = caretRect(10);
            point = QPoint(end.right() + 80, end.center().y());
        } else {
            const QRect left = caretRect(row.character), right = caretRect(row.character + 1);
            ASSERT_GT(right.x(), left.x() + 2);
            point = QPoint(int(left.x() + row.across * (right.x() - left.x())), left.center().y());
        }
        EXPECT_EQ(view->characterIndexUnderPoint(point), row.expected);
    }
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

// The paste items are offered only for what they would paste: copied files carry their names as text, which
// is nothing to paste as plain text; a table cell takes plain text only; a read-only note takes nothing.
TEST_F(ContextMenuTest, ThePasteItemsAreEnabledOnlyForWhatTheyWouldPaste) {
    const std::filesystem::path file = root / "picture.png";
    test::writeFile(file, "\x89PNG");
    const QUrl fileURL = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    struct Row {
        const char* name;
        std::function<QMimeData*()> clipboard;
        bool inCell, readOnly;
        bool paste, plain;
    };
    const auto plainText = [] {
        auto* data = new QMimeData;
        data->setText(QStringLiteral("words"));
        return data;
    };
    const auto files = [fileURL] {
        auto* data = new QMimeData;
        data->setUrls({fileURL});
        data->setText(fileURL.toLocalFile());
        return data;
    };
    const auto bitmap = [] {
        auto* data = new QMimeData;
        QImage pixel(2, 2, QImage::Format_ARGB32);
        pixel.fill(Qt::blue);
        data->setImageData(pixel);
        return data;
    };
    const auto richText = [] {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("text/rtf"), QByteArray("{\\rtf1\\ansi # Title\\par}"));
        return data;
    };
    const auto nothing = [] { return new QMimeData; };
    const Row rows[] = {
        {"text in a paragraph", plainText, false, false, true, true},
        {"text in a cell", plainText, true, false, true, true},
        {"text in a read-only note", plainText, false, true, false, false},
        {"copied files in a paragraph", files, false, false, true, false},
        {"copied files in a cell", files, true, false, true, false},
        {"a bitmap in a paragraph", bitmap, false, false, true, false},
        {"a bitmap in a cell", bitmap, true, false, false, false},
        {"rich text only in a paragraph", richText, false, false, true, false},
        {"rich text only in a cell", richText, true, false, false, false},
        {"an empty clipboard", nothing, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open(QStringLiteral("before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n"));
        view->setReadOnly(row.readOnly);
        QGuiApplication::clipboard()->setMimeData(row.clipboard());
        const qsizetype at = row.inCell ? view->text().string().indexOf(u'2') : 2;
        std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(at)));
        ASSERT_GE(menu->actions().size(), 4);
        EXPECT_EQ(menu->actions().at(2)->isEnabled(), row.paste) << "paste";
        EXPECT_EQ(menu->findChild<QAction*>("markdown.pasteAsPlainText")->isEnabled(), row.plain) << "paste as plain text";
        if (std::string_view(row.name) == "copied files in a paragraph") test::saveViewPicture(*menu, "context-menu-copied-files");
    }
    setLanguage("en");
    open(QStringLiteral("before\n"));
    QGuiApplication::clipboard()->setMimeData(files());
    std::unique_ptr<QMenu> english(view->makeContextMenu(pointAt(2)));
    EXPECT_FALSE(english->findChild<QAction*>("markdown.pasteAsPlainText")->isEnabled());
    test::saveViewPicture(*english, "context-menu-copied-files-en");
    QGuiApplication::clipboard()->clear();
}

TEST_F(ContextMenuTest, AKeptBlockShowsOnlyItsBlockMenuWhoseItemsCopyCutAndDeleteIt) {
    open(QStringLiteral("text\n\n<div>raw html</div>\n\nafter\n"));
    qsizetype raw = -1;
    for (qsizetype at = 0; at < view->text().length() && raw < 0; ++at)
        if (view->text().attribute(markdown::MarkdownAttributeKey::preservedSource(), at).isValid() &&
            !view->text().string().at(at).isSpace())
            raw = at;
    ASSERT_GE(raw, 0) << view->text().string().toStdString();
    // The kept block is its paragraph.
    const markdown::TextRange block = view->text().paragraphRange(raw);
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(raw + 2)));
    EXPECT_EQ(menu->objectName(), "markdown.content.menu");
    EXPECT_EQ(entries(*menu), (QStringList{"markdown.content.edit", "-", "markdown.content.cut", "markdown.content.copy",
                                            "markdown.content.delete"}));
    EXPECT_EQ(menu->actions().at(0)->text(), QString::fromStdString(L10n::localizedString("编辑", L10n::currentLanguageCode())));
    EXPECT_EQ(menu->actions().at(4)->text(), QString::fromStdString(L10n::localizedString("删除", L10n::currentLanguageCode())));
    // Building it selects the block.
    EXPECT_EQ(view->selectedRange(), block);
    {
        const char* source = std::getenv("TESSARIL_SOURCE_DIR");
        const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
        std::filesystem::create_directories(directory);
        menu->grab().save(QString::fromStdString((directory / "block-content-menu.png").string()));
    }

    // Copy puts the block's Markdown on the clipboard, as Markdown and as plain text.
    QGuiApplication::clipboard()->clear();
    menu->findChild<QAction*>("markdown.content.copy")->trigger();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(copied->text().contains(QStringLiteral("<div>raw html</div>"))) << copied->text().toStdString();
    EXPECT_EQ(QString::fromUtf8(copied->data(MarkdownNativeTextView::markdownMimeType())), copied->text());

    // Delete removes the block and nothing else, as one undo step.
    menu->findChild<QAction*>("markdown.content.delete")->trigger();
    EXPECT_FALSE(view->markdown().contains(QStringLiteral("raw html"))) << view->markdown().toStdString();
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("text")));
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("after")));
    view->documentUndoManager()->undo();
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("raw html")));

    // Cutting the selected block (the standard cut, as Ctrl+X does) is one source edit that leaves its Markdown.
    menu.reset(view->makeContextMenu(pointAt(raw + 2)));
    ASSERT_EQ(view->selectedRange(), block);
    QGuiApplication::clipboard()->clear();
    view->cut();
    EXPECT_FALSE(view->markdown().contains(QStringLiteral("raw html"))) << view->markdown().toStdString();
    ASSERT_NE(QGuiApplication::clipboard()->mimeData(), nullptr);
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->text().contains(QStringLiteral("<div>raw html</div>")));
    EXPECT_EQ(view->documentUndoManager()->undoText(),
              QString::fromStdString(L10n::localizedString("markdown.source.edit", L10n::currentLanguageCode())));
    view->documentUndoManager()->undo();
    ASSERT_TRUE(view->markdown().contains(QStringLiteral("raw html")));

    // A read-only view still copies, but neither edits, cuts nor deletes.
    view->setReadOnly(true);
    menu.reset(view->makeContextMenu(pointAt(raw + 2)));
    ASSERT_EQ(menu->objectName(), "markdown.content.menu");
    EXPECT_FALSE(menu->findChild<QAction*>("markdown.content.edit")->isEnabled());
    EXPECT_FALSE(menu->findChild<QAction*>("markdown.content.cut")->isEnabled());
    EXPECT_TRUE(menu->findChild<QAction*>("markdown.content.copy")->isEnabled());
    EXPECT_FALSE(menu->findChild<QAction*>("markdown.content.delete")->isEnabled());
    // Nor is a source edit offered for it.
    EXPECT_FALSE(view->makeSourceEditRequest(raw).has_value());
    EXPECT_FALSE(view->makeSourceEditRequest().has_value());
    // A cut of the selected block does nothing at all there, not even its copy.
    view->setSelectedRange(block);
    auto* kept = new QMimeData;
    kept->setText(QStringLiteral("kept"));
    QGuiApplication::clipboard()->setMimeData(kept);
    const QString before = view->markdown();
    view->cut();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    EXPECT_EQ(view->markdown(), before);
}

TEST_F(ContextMenuTest, AnInlineTokenShowsTheBlockMenuOverItsWholeToken) {
    open(QStringLiteral("Inline $x^2$ and more.\n"));
    qsizetype token = -1;
    for (qsizetype at = 0; at < view->text().length() && token < 0; ++at)
        if (view->text().attribute(markdown::MarkdownAttributeKey::inlineSource(), at).isValid()) token = at;
    ASSERT_GE(token, 0) << view->text().string().toStdString();
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(token)));
    ASSERT_EQ(menu->objectName(), "markdown.content.menu");
    // The selection is the token, all of it and nothing around it.
    const markdown::TextRange selected = view->selectedRange();
    ASSERT_GT(selected.length, 0);
    for (qsizetype at = selected.location; at < selected.end(); ++at)
        EXPECT_TRUE(view->text().attribute(markdown::MarkdownAttributeKey::inlineSource(), at).isValid()) << at;
    QGuiApplication::clipboard()->clear();
    menu->findChild<QAction*>("markdown.content.copy")->trigger();
    ASSERT_NE(QGuiApplication::clipboard()->mimeData(), nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text().trimmed(), QStringLiteral("$x^2$"));
    // The character under the pointer counts, not the nearest insertion point: right of the middle of the
    // token's last character is still the token, the first pixel past it is the text after it.
    view->setSelectedRange(markdown::TextRange{0, 0});
    QTextCursor after(view->document());
    after.setPosition(int(selected.end()));
    const QPoint edge = view->cursorRect(after).center();
    menu.reset(view->makeContextMenu(edge - QPoint(2, 0)));
    EXPECT_EQ(menu->objectName(), "markdown.content.menu");
    EXPECT_EQ(view->selectedRange(), selected);
    view->setSelectedRange(markdown::TextRange{0, 0});
    menu.reset(view->makeContextMenu(edge + QPoint(2, 0)));
    EXPECT_NE(menu->objectName(), "markdown.content.menu");
}

TEST_F(ContextMenuTest, ChosenTableRowsStayChosenUnderTheClick) {
    open(QStringLiteral("before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n"));
    const qsizetype one = view->text().string().indexOf(u'1');
    const qsizetype four = view->text().string().indexOf(u'4');
    ASSERT_GT(one, 0);
    view->setSelectedRange(markdown::TextRange{one, 1});
    view->setSelectedTableRows(MarkdownNativeTextView::TableIndexRange{1, 1});
    const markdown::TextRange chosen = view->selectedRange();
    std::unique_ptr<QMenu> menu(view->makeContextMenu(pointAt(four)));
    EXPECT_EQ(view->selectedRange(), chosen);
    ASSERT_NE(menu->findChild<QAction*>("markdown.table.deleteRows"), nullptr);
}

}  // namespace
}  // namespace tessaril::ui::editor

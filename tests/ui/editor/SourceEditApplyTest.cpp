// What applying edited Markdown source to a block leaves in the note: the block's place, its one line feed,
// the caret, and one step to undo.

#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

qsizetype keptBlockAt(const md::AttributedText& text, const QString& key) {
    for (qsizetype at = 0; at < text.length(); ++at)
        if (text.attribute(key, at).isValid()) return at;
    return -1;
}

// A kept block in the middle of a note replaced by other source, with and without a final newline, or by
// nothing: the text around it stays as it was, the caret lands right after the replacement (at the block's
// start when it was deleted), and one undo brings back the block and the selection.
TEST_F(EditorTest, AppliedSourceTakesTheBlocksPlaceWithOneLineFeedAndTheCaretAfterIt) {
    const QString note = QStringLiteral("Intro\n\n<div>kept</div>\n\nEnd");
    struct Row {
        const char* name;
        QString source;
        QString expected;  // the note's Markdown afterwards
    };
    const Row rows[] = {
        {"other kept source", "<p>new</p>", "Intro\n\n<p>new</p>\n\nEnd"},
        {"other kept source with a newline", "<p>new</p>\n", "Intro\n\n<p>new</p>\n\nEnd"},
        {"a heading", "# Title", "Intro\n\n# Title\n\nEnd"},
        {"a heading with a newline", "# Title\n", "Intro\n\n# Title\n\nEnd"},
        {"a table", "| a | b |\n|---|---|", "Intro\n\n| a | b |\n|---|---|\n\nEnd"},
        {"a table with a newline", "| a | b |\n|---|---|\n", "Intro\n\n| a | b |\n|---|---|\n\nEnd"},
        {"nothing", "", "Intro\n\n\nEnd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(note);
        const qsizetype at = keptBlockAt(view.text(), Key::preservedSource());
        ASSERT_GE(at, 0);
        const TextRange selected{at + 2, 3};
        view.setSelectedRange(selected);
        const auto request = view.makeSourceEditRequest(at);
        ASSERT_TRUE(request);
        const QString before = view.text().string();
        ASSERT_TRUE(view.applySourceEdit(row.source, *request));
        EXPECT_EQ(view.markdown(), row.expected) << view.markdown().toStdString();
        // What stands before and after the block is as it was; the caret is right after what took its place.
        const QString now = view.text().string();
        const qsizetype replaced = now.size() - before.size() + request->range.length;
        ASSERT_GE(replaced, 0);
        EXPECT_EQ(now.left(at), before.left(at));
        EXPECT_EQ(now.mid(at + replaced), before.mid(request->range.end())) << now.toStdString();
        if (!row.source.isEmpty()) EXPECT_TRUE(now.mid(at, replaced).endsWith(u'\n')) << "one line feed ends it";
        EXPECT_FALSE(now.mid(at, replaced).endsWith(QStringLiteral("\n\n"))) << "and only one";
        EXPECT_EQ(view.selectedRange(), (TextRange{at + replaced, 0}));
        EXPECT_EQ(view.documentUndoManager()->undoText(), md::localization::localizedString(QStringLiteral("markdown.source.edit")));
        view.documentUndoManager()->undo();
        EXPECT_EQ(view.markdown(), note);
        EXPECT_EQ(view.selectedRange(), selected);
    }
}

}  // namespace
}  // namespace tessaril::test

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

// A source edit keeps the renderings it did not change: of two identical diagrams the one not edited keeps
// its attachment object; the edited one starts at its predecessor's size with the loading card, unless its kind
// changed; a diagram whose background alone changed is a new rendering in the new background.
TEST_F(EditorTest, ASourceEditKeepsTheRenderingsItDidNotChange) {
    const QString diagram = QStringLiteral("```mermaid\ngraph TD\nA-->B\n```");
    const QString note = diagram + QStringLiteral("\n\nMiddle\n\n") + diagram + QStringLiteral("\n\nEnd");
    struct Row {
        const char* name;
        QString source;  // the first diagram's new source
        md::MarkdownExtensionKind kind;
        bool keepsSize;
        md::MarkdownBlockBackground background;
    };
    const Row rows[] = {
        {"another diagram", "```mermaid\ngraph TD\nC-->D\n```\n", md::MarkdownExtensionKind::mermaid, true,
         md::MarkdownBlockBackground::blue},
        {"the same diagram on green", diagram + "\n<!-- tessaril:appearance background=\"green\" -->\n",
         md::MarkdownExtensionKind::mermaid, true, md::MarkdownBlockBackground::green},
        {"a formula", "$$\nx^2\n$$\n", md::MarkdownExtensionKind::mathBlock, false, md::MarkdownBlockBackground::blue},
    };
    const auto extensions = [](ui::editor::MarkdownNativeTextView& view) {
        std::vector<md::MarkdownExtensionAttachment*> found;
        forEachExtension(view, [&](TextRange, md::MarkdownExtensionAttachment& e) { found.push_back(&e); });
        return found;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(note);
        const auto before = extensions(view);
        ASSERT_EQ(before.size(), 2u);
        before[0]->bounds = QSizeF(300, 120);  // as the first diagram was shown
        const qsizetype first = view.text().string().indexOf(QChar(0xFFFC));
        const auto request = view.makeSourceEditRequest(first);
        ASSERT_TRUE(request);
        ASSERT_TRUE(view.applySourceEdit(row.source, *request));
        const auto after = extensions(view);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[1], before[1]) << "the diagram not edited keeps its attachment";
        EXPECT_NE(after[0], before[0]) << "the edited one is a new rendering";
        EXPECT_EQ(after[0]->kind, row.kind);
        if (row.kind == md::MarkdownExtensionKind::mermaid) EXPECT_EQ(after[0]->diagramBackground, row.background);
        EXPECT_EQ(after[0]->retainsRenderingFootprint, row.keepsSize);
        if (row.keepsSize) EXPECT_EQ(after[0]->bounds, QSizeF(300, 120));
        else EXPECT_NE(after[0]->bounds, QSizeF(300, 120));
    }
}

}  // namespace
}  // namespace tessaril::test

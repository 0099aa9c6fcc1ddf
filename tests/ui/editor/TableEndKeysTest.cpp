// Left at the very end of a note that ends with a table or a picture, driven by real key events at the text
// view.

#include <QImage>

#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

// Opened as the app opens a note, the text gets a closing paragraph behind its last block; Left at the very end
// of the text, past that paragraph, steps onto the caret behind the block and changes no text.
TEST_F(EditorTest, LeftAtTheEndOfANoteEndingWithABlockStepsOntoTheCaretBehindIt) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "pic.png").string())));
    const struct {
        const char* name;
        QString markdown;
        QString kind;
    } rows[] = {
        {"table", QStringLiteral("Intro\n\n| a | b |\n| --- | --- |\n| 1 | 2 |"), QStringLiteral("table")},
        {"picture", QStringLiteral("Intro\n\n![pic](pic.png)"), QStringLiteral("image")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(host->rect());
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(row.markdown);
        host->show();
        view->setFocus();
        QApplication::processEvents();
        const QString before = view->text().string();
        const qsizetype end = before.size();
        ASSERT_TRUE(view->text().attribute(Key::terminalEditingParagraph(), end - 1).toBool()) << before.toStdString();
        std::optional<TextRange> block;
        for (const auto& candidate : view->boundaryBlocks())
            if (candidate.kind == row.kind) block = candidate.range;
        ASSERT_TRUE(block);
        ASSERT_EQ(block->end(), end - 1) << "the closing paragraph follows the block";
        view->setSelectedRange(TextRange{end, 0});
        keys("{Left}");
        if (!view->blockBoundaryCaret()) {
            ADD_FAILURE() << "no caret; the insertion point is at " << view->selectedRange().location;
            continue;
        }
        EXPECT_EQ(view->blockBoundaryCaret()->side, Side::after);
        EXPECT_EQ(view->blockBoundaryCaret()->range, *block);
        EXPECT_EQ(view->text().string(), before);
    }
}

}  // namespace
}  // namespace tessaril::test

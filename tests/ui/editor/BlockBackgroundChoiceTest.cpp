// Which background a callout's or a formula block's menu checks, and over how much of the block a chosen
// background is stored.

#include <QMenu>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

// Returns the lowest position the predicate accepts, or -1 when none does or the text is empty, so
// callers assert on the result before using it as an index.
qsizetype firstIndex(const md::AttributedText& text, const std::function<bool(qsizetype)>& matches) {
    for (qsizetype at = 0; at < text.length(); ++at)
        if (matches(at)) return at;
    return -1;
}

// Gives the object name of the first checked action. With nothing checked it is an empty string,
// which fails the comparison with an expected name.
QString checkedItem(QMenu& menu) {
    for (QAction* action : menu.actions())
        if (action->isChecked()) return action->objectName();
    return {};
}

TEST_F(EditorTest, AnUnknownStoredBackgroundCountsAsTheDefaultAndAChosenOneCoversTheWholeBlock) {
    const struct {
        const char* name;
        QString markdown;
        QString stored;  // set over the block's paragraph before the note is shown (empty: nothing)
        QString checked;
        md::MarkdownBlockBackground chosen;
    } rows[] = {
        {"a callout with an unknown name", "> [!NOTE]\n> first line\n> second line\n\nafter\n", "magenta",
         "markdown.background.blue", md::MarkdownBlockBackground::pink},
        {"a formula block with an unknown name", "before\n\n$$\nx^2\n$$\n\nafter\n", "magenta",
         "markdown.background.none", md::MarkdownBlockBackground::cyan},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open(QString());
        // The attribute is set on the parsed text before loading, so the view meets the unknown
        // name as stored data and not through its own setter.
        md::AttributedText document = md::MarkdownCodec::attributedString(row.markdown, std::nullopt, true);
        // A callout is found by having a type at all, a formula block by its extension kind.
        const qsizetype block = firstIndex(document, [&](qsizetype at) {
            return document.attribute(Key::calloutType(), at).isValid() ||
                   document.attribute(Key::extensionKind(), at).toString() == QStringLiteral("mathBlock");
        });
        ASSERT_GE(block, 0);
        const TextRange paragraph = document.paragraphRange(block);
        document.addAttribute(Key::blockBackground(), row.stored, paragraph);
        view->loadDocument(document);
        // The test owns the returned menu and deletes it at the end of each row.
        std::unique_ptr<QMenu> menu(view->blockBackgroundMenu(block));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(checkedItem(*menu), row.checked);
        view->setBlockBackground(row.chosen, block);
        // Checking each position catches a background stored only at the index passed in.
        for (qsizetype at = paragraph.location; at < paragraph.end(); ++at)
            EXPECT_EQ(view->text().attribute(Key::blockBackground(), at).toString(), md::rawValue(row.chosen)) << at;
        // The range's end is exclusive: this is the first position after the block, and it exists
        // because both notes go on to "after".
        EXPECT_FALSE(view->text().attribute(Key::blockBackground(), paragraph.end()).isValid());
    }
}

}  // namespace
}  // namespace tessaril::test

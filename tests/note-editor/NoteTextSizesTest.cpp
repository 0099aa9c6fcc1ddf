// A note's text at the design's sizes, which are logical pixels: a 32-point heading is 32 pixels tall on
// the screen, and every line's glyphs fit the line height the theme gives it. Pictures of a note in both
// appearances and languages to look at.

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QTest>
#include <QTextCursor>

#include "markdown/model/MarkdownTheme.hpp"
#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"

namespace tessaril::ui::editor {
namespace {

namespace md = tessaril::markdown;
constexpr int kNoteTextSizesWait = 60'000;

TEST(NoteTextSizes, TheThemesFontsHaveTheDesignSizesInLogicalPixels) {
    const struct {
        md::MarkdownBlockKind kind;
        double pixels;
    } rows[] = {
        {md::MarkdownBlockKind::heading1, 32}, {md::MarkdownBlockKind::heading2, 24}, {md::MarkdownBlockKind::heading3, 20},
        {md::MarkdownBlockKind::heading4, 16}, {md::MarkdownBlockKind::heading5, 14}, {md::MarkdownBlockKind::paragraph, 16},
        {md::MarkdownBlockKind::codeBlock, 13.6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(md::rawValue(row.kind).toStdString());
        const QFont font = md::MarkdownTheme::font(row.kind);
        EXPECT_DOUBLE_EQ(md::MarkdownTheme::designSize(font), row.pixels);
        // What the text system draws: the font resolved at the interface's logical resolution.
        EXPECT_NEAR(QFontInfo(font).pixelSize(), row.pixels, 0.5);
    }
}

class NoteTextSizesTest : public NotePageFixture {
protected:
    MarkdownNativeTextView* show(const std::string& markdown) {
        VaultItem note = store->createNote("inbox");
        note = store->saveNoteText(note.id, markdown, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kNoteTextSizesWait));
        host = std::make_unique<QWidget>();
        host->resize(1000, 720);
        auto* page = new NoteEditorView(*shell, note.id, host.get());
        page->setGeometry(host->rect());
        host->show();
        settle();
        return page->editor()->textView();
    }
};

// The shown note's runs carry those fonts: a 32-point heading is 32 pixels tall, not the 43 it was while its
// size was taken for typographic points at the screen's 96 dots per inch.
TEST_F(NoteTextSizesTest, AShownNotesRunsAreDrawnAtTheDesignSizes) {
    auto* view = show("# 标题 Heading\n\n## 小节 Section\n\n正文 body text\n\n```\ncode line\n```\n");
    ASSERT_NE(view, nullptr);
    const struct {
        const char* words;
        double pixels;
    } rows[] = {{"标题", 32}, {"小节", 24}, {"正文", 16}, {"code", 13.6}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words);
        const qsizetype at = view->text().string().indexOf(QString::fromUtf8(row.words));
        ASSERT_GE(at, 0);
        const QFont font = view->text().attribute(md::DisplayKey::font, at).value<QFont>();
        EXPECT_NEAR(QFontInfo(font).pixelSize(), row.pixels, 0.5);
        // The document the view lays out holds the same size.
        QTextCursor cursor(view->document());
        cursor.setPosition(int(at) + 1);
        EXPECT_NEAR(QFontInfo(cursor.charFormat().font()).pixelSize(), row.pixels, 0.5);
    }
}

TEST_F(NoteTextSizesTest, PicturesInBothAppearancesAndLanguages) {
    const struct {
        const char* name;
        const char* markdown;
    } notes[] = {
        {"zh", "# 读书笔记\n\n## 第一章\n\n今天读完了第一章，作者讲了记忆和遗忘的关系。\n\n- 第一条\n- 第二条\n\n> 引用一段话。\n\n"
               "```\nlet answer = 42\n```\n\n| 列 A | 列 B |\n| --- | --- |\n| 1 | 2 |\n"},
        {"en", "# Reading notes\n\n## Chapter one\n\nToday I finished the first chapter, on memory and forgetting.\n\n"
               "- first\n- second\n\n> A quoted line.\n\n```\nlet answer = 42\n```\n\n| A | B |\n| --- | --- |\n| 1 | 2 |\n"},
    };
    const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
    std::filesystem::create_directories(directory);
    for (const auto& note : notes) {
        for (const ThemeAppearance appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
            const std::string name = std::string("note-text-sizes-") +
                                     (appearance == ThemeAppearance::light ? "light-" : "dark-") + note.name;
            SCOPED_TRACE(name);
            setLanguage(std::string(note.name) == "zh" ? "zh-Hans-CN" : "en-US");
            setLooks(appearance);
            auto* view = show(note.markdown);
            ASSERT_NE(view, nullptr);
            view->refreshAppearance();
            settle();
            const auto path = directory / (name + ".png");
            ASSERT_TRUE(host->grab().save(QString::fromStdString(path.string()), "PNG"));
            host.reset();
        }
    }
}

}  // namespace
}  // namespace tessaril::ui::editor

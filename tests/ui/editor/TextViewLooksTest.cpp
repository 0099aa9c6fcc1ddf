// Pictures of a demo note in the text view, to look at (test-artifacts/text-view/): light and dark, the
// Chinese and English interface, reading zoom 0.5, 1 and 4, every block kind. Nothing compares pixels; the
// checks are on what the view holds while it is drawn.

#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include "markdown/model/MarkdownTheme.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

QString demoNote() {
    return QStringLiteral(
        "# 项目计划 Project plan\n\n"
        "正文段落，带有 **粗体**、*斜体*、`代码` 和 [链接](https://example.com)。A long line that keeps going so "
        "that it has to wrap around the edge of the editor at least once or twice, to show how wrapped lines sit.\n\n"
        "> [!NOTE]\n> 这是一个提示块。\n> Second line of the callout.\n\n"
        "```cpp\nint main() {\n    return 0;\n}\n```\n\n"
        "| 名称 | Value |\n| --- | ---: |\n| alpha | 1 |\n| beta | 2 |\n\n"
        "- [ ] 待办事项 one\n    - [x] done subtask\n- [ ] another task\n\n"
        "1. first\n2. second\n\n- bullet\n- bullet two\n\n> A quote\n\n---\n\n![picture](pic.png)\n");
}

class TextViewLooksTest : public EditorTest {
protected:
    std::filesystem::path grab(const std::string& name) { return saveViewPicture(*host, name); }
};

TEST_F(TextViewLooksTest, DemoNoteInBothAppearancesLanguagesAndZooms) {
    QImage picture(120, 80, QImage::Format_ARGB32);
    picture.fill(QColor(80, 140, 220));
    QPainter(&picture).fillRect(20, 20, 80, 40, QColor(250, 200, 60));
    picture.save(QString::fromStdString((root / "pic.png").string()));
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
        double zoom;
    };
    const Look looks[] = {{"light-zh", ui::ThemeAppearance::light, "zh-Hans-CN", 1},
                          {"dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", 1},
                          {"light-en", ui::ThemeAppearance::light, "en", 1},
                          {"light-zoom-0.5", ui::ThemeAppearance::light, "zh-Hans-CN", 0.5},
                          {"dark-zoom-4", ui::ThemeAppearance::dark, "zh-Hans-CN", 4}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        ui::setCurrentAppearance(look.appearance);
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        host = std::make_unique<QWidget>();
        host->resize(760, 1100);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(host->rect());
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(demoNote());
        view->refreshAppearance();
        view->applyReadingZoom(look.zoom);
        host->show();
        view->setFocus();
        view->flushCodeHighlighting();
        EXPECT_EQ(view->markdown(), demoNote()) << look.name << ": drawing and zoom leave the Markdown alone";
        // Code colours are overlays of the code block's lines, not text attributes.
        const qsizetype code = view->text().string().indexOf("return 0;");
        ASSERT_GE(code, 0);
        const QTextBlock codeLine = view->document()->findBlock(int(code));
        EXPECT_FALSE(codeLine.layout()->formats().isEmpty()) << look.name;
        EXPECT_FALSE(view->text().attribute(md::DisplayKey::foreground, code).value<QColor>() ==
                     codeLine.layout()->formats().first().format.foreground().color())
            << look.name << ": the overlay colour is not written into the text";
        // Every block kind is there to be drawn.
        const auto blocks = view->boundaryBlocks();
        std::set<QString> kinds;
        for (const auto& block : blocks) kinds.insert(block.kind);
        EXPECT_EQ(kinds, (std::set<QString>{"code", "callout", "table", "image"})) << look.name;
        EXPECT_GE(view->taskCheckboxes().size(), 2u);
        // The caret after the code block, as the boundary caret draws it.
        for (const auto& block : blocks)
            if (block.kind == "code") view->setBlockBoundaryCaret(block, ui::editor::MarkdownBlockBoundaryCaret::Side::after, false);
        ASSERT_TRUE(view->blockBoundaryCaretRect());
        grab(std::string("note-") + look.name);
        view->clearBlockBoundaryCaret();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        grab(std::string("note-end-") + look.name);
        // The same note in source form, as the source editor shows it.
        host = std::make_unique<QWidget>();
        host->resize(760, 1100);
        auto* source = new QPlainTextEdit(host.get());
        source->setObjectName("noteSource");
        source->setGeometry(host->rect());
        source->setFont(md::MarkdownTheme::codeFont());
        QPalette colours = source->palette();
        colours.setColor(QPalette::Base, ui::palette::themeChromeColor(look.appearance));
        colours.setColor(QPalette::Text, ui::palette::primaryText(look.appearance));
        source->setPalette(colours);
        source->setPlainText(demoNote());
        host->show();
        grab(std::string("note-source-") + look.name);
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
}

TEST_F(TextViewLooksTest, EmptyNoteAndLongLines) {
    auto& view = open("");
    EXPECT_EQ(view.markdown(), "");
    keys("Typed into an empty note{Return}");
    EXPECT_EQ(view.markdown(), "Typed into an empty note\n");
    grab("note-empty-typed");
    QString longLine;
    for (int i = 0; i < 60; ++i) longLine += QStringLiteral("长行 long line %1 ").arg(i);
    auto& wide = open("# " + longLine + "\n\n" + longLine);
    EXPECT_EQ(wide.markdown(), "# " + longLine + "\n\n" + longLine);
    grab("note-long-lines");
}

}  // namespace
}  // namespace tessaril::test

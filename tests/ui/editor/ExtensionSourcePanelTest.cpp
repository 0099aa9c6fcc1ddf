// Rendered diagrams and formulas in the text view and their source panel: a click opens it, Save rewrites
// only the block's lines, a note edited meanwhile is not overwritten, and the dimmed note takes clicks.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "EditorTestSupport.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownExtensionSourcePopover;


const QString kNote = QStringLiteral(
    "Intro line\n\n```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```\n\nInline $x^2$ and more.\n\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\n\nLast line\n");

class ExtensionPanel : public EditorTest {
protected:
    void TearDown() override {
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(false);
    }

    // The shown note with every extension rendered.
    void openNote(const QString& markdown = kNote) {
        open(markdown, {820, 640});
        ASSERT_TRUE(runEventsUntil([&] {
            bool all = true;
            view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                            [&](md::TextRange, const QVariant& value) {
                                                auto* e = dynamic_cast<md::MarkdownExtensionAttachment*>(
                                                    value.value<md::MarkdownAttachmentRef>().object.get());
                                                if (e && e->renderedKey.isEmpty()) all = false;
                                            });
            return all;
        }));
        QApplication::processEvents();
    }

    qsizetype extensionIndex(md::MarkdownExtensionKind kind) const {
        qsizetype found = -1;
        view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                        [&](md::TextRange run, const QVariant& value) {
                                            auto* e = dynamic_cast<md::MarkdownExtensionAttachment*>(
                                                value.value<md::MarkdownAttachmentRef>().object.get());
                                            if (e && e->kind == kind && found < 0) found = run.location;
                                        });
        return found;
    }

    // Clicks the middle of the rendered block at `index`.
    void clickExtension(qsizetype index) {
        for (int y = 0; y < view->viewport()->height(); y += 3)
            for (int x = 0; x < view->viewport()->width(); x += 6)
                if (view->extensionAttachmentAt(QPointF(x, y)) == index) {
                    // Find the box and click its centre.
                    int right = x;
                    while (view->extensionAttachmentAt(QPointF(right + 2, y)) == index) right += 2;
                    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint((x + right) / 2, y + 4));
                    QApplication::processEvents();
                    return;
                }
        ADD_FAILURE() << "no rendered block at " << index;
    }

    MarkdownExtensionSourcePopover* openPanel(md::MarkdownExtensionKind kind) {
        const qsizetype index = extensionIndex(kind);
        EXPECT_GE(index, 0);
        clickExtension(index);
        auto* popover = MarkdownExtensionSourcePopover::openFor(view);
        EXPECT_NE(popover, nullptr);
        return popover;
    }

    void savePictures(MarkdownExtensionSourcePopover& popover, const std::string& name) {
        runEventsUntil([&] { return !popover.model().isRendering(); });
        QApplication::processEvents();
        saveViewPicture(*host, "extensions-" + name + "-note");
        saveViewPicture(*popover.panel(), "extensions-" + name + "-panel");
    }
};

TEST_F(ExtensionPanel, AClickOnADiagramOpensItsPanelAndSaveRewritesOnlyItsLines) {
    openNote();
    saveViewPicture(*host, "extensions-note-light-zh");
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::diagram);
    ASSERT_NE(popover->mask(), nullptr);
    EXPECT_TRUE(popover->mask()->isVisible());
    EXPECT_EQ(MarkdownExtensionSourcePopover::open(view, extensionIndex(md::MarkdownExtensionKind::mermaid)), nullptr);
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.diagram.source"));
    auto* save = popover->panel()->findChild<QPushButton*>(QStringLiteral("markdown.source.save"));
    ASSERT_TRUE(field && save);
    EXPECT_FALSE(save->isEnabled());  // nothing changed yet
    savePictures(*popover, "diagram-light-zh");
    EXPECT_FALSE(popover->model().preview().isNull());

    QString text = field->toPlainText();
    text.replace(QStringLiteral("B[Finish]"), QStringLiteral("B[Done]"));
    field->setPlainText(text);
    ASSERT_TRUE(runEventsUntil([&] { return save->isEnabled(); }));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    QString expected = kNote;
    expected.replace(QStringLiteral("B[Finish]"), QStringLiteral("B[Done]"));
    EXPECT_EQ(view->markdown(), expected);
    // One undo step puts the block back.
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(ExtensionPanel, TheBackgroundAndDirectionControlsRewriteTheFence) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* background = popover->panel()->findChild<QComboBox*>(QStringLiteral("markdown.diagram.background"));
    auto* direction = popover->panel()->findChild<QComboBox*>(QStringLiteral("markdown.diagram.direction"));
    auto* save = popover->panel()->findChild<QPushButton*>(QStringLiteral("markdown.source.save"));
    ASSERT_TRUE(background && direction && save);
    EXPECT_EQ(background->currentData().toString(), QStringLiteral("blue"));
    EXPECT_EQ(direction->currentData().toString(), QStringLiteral("TD"));
    background->setCurrentIndex(background->findData(QStringLiteral("pink")));
    direction->setCurrentIndex(direction->findData(QStringLiteral("LR")));
    emit direction->activated(direction->currentIndex());
    ASSERT_TRUE(runEventsUntil([&] { return save->isEnabled(); }));
    savePictures(*popover, "diagram-pink-lr-light-zh");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    QString expected = kNote;
    expected.replace(QStringLiteral("flowchart TD\n  A[Start] --> B[Finish]\n```\n"),
                     QStringLiteral("flowchart LR\n  A[Start] --> B[Finish]\n```\n"
                                    "<!-- tessaril:appearance background=\"pink\" -->\n"));
    EXPECT_EQ(view->markdown(), expected);
}

TEST_F(ExtensionPanel, TheCaretLineLightsItsElementsInThePreview) {
    openNote(QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n  B --> C\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering() && !popover->model().preview().isNull(); }));
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.diagram.source"));
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("B --> C")) + 2));
    field->setTextCursor(cursor);
    QStringList lit;
    for (const auto& target : popover->model().highlightedPreviewTargets()) lit << target.id;
    lit.sort();
    EXPECT_EQ(lit, (QStringList{QStringLiteral("C"), QStringLiteral("L_B_C_0")}));
    savePictures(*popover, "diagram-caret-line-light-zh");
    // A text newer than the picture lights nothing until the next preview.
    field->insertPlainText(QStringLiteral(" "));
    EXPECT_TRUE(popover->model().highlightedPreviewTargets().isEmpty());
}

TEST_F(ExtensionPanel, ANoteEditedMeanwhileIsNotOverwritten) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::formula);
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.formula.source"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}"));
    field->setPlainText(QStringLiteral("\\sum_{i=1}^{n} i^2"));
    ASSERT_TRUE(runEventsUntil([&] { return popover->model().formulaPreviewIsValid(); }));
    // The block is changed under the panel.
    const auto whole = view->makeSourceEditRequest(std::nullopt);
    ASSERT_TRUE(whole);
    QString edited = kNote;
    edited.replace(QStringLiteral("i = \\frac"), QStringLiteral("k = \\frac"));
    ASSERT_TRUE(view->applySourceEdit(edited, *whole));
    EXPECT_FALSE(popover->save());
    auto* error = popover->panel()->findChild<QLabel*>(QStringLiteral("markdown.source.error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QString::fromStdString(L10n::localizedString("markdown.source.changed", "zh-Hans")));
    EXPECT_EQ(view->markdown(), edited);
    savePictures(*popover, "formula-changed-light-zh");
    popover->cancel();
    EXPECT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_EQ(view->markdown(), edited);
}

TEST_F(ExtensionPanel, AClickOnTheDimmedNoteKeepsAPanelWithEditsAndClosesOneWithout) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.diagram.source"));
    field->setPlainText(field->toPlainText() + QStringLiteral("  B --> C\n"));
    const md::TextRange caret = view->selectedRange();
    QTest::mouseClick(popover->mask(), Qt::LeftButton, {}, QPoint(40, 20));
    QApplication::processEvents();
    EXPECT_EQ(MarkdownExtensionSourcePopover::openFor(view), popover);
    EXPECT_EQ(view->selectedRange(), caret);  // the note never saw the click

    field->setPlainText(popover->model().diagramText().replace(QStringLiteral("  B --> C\n"), QString()));
    field->setPlainText(QStringLiteral("```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```"));
    EXPECT_EQ(popover->model().source(), popover->model().original());
    QTest::mouseClick(popover->mask(), Qt::LeftButton, {}, QPoint(40, 20));
    EXPECT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(ExtensionPanel, PicturesDarkAndEnglish) {
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
        md::MarkdownExtensionKind kind;
    };
    const Look looks[] = {{"diagram-dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", md::MarkdownExtensionKind::mermaid},
                          {"formula-dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", md::MarkdownExtensionKind::mathBlock},
                          {"formula-light-en", ui::ThemeAppearance::light, "en", md::MarkdownExtensionKind::mathInline}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        ui::setCurrentAppearance(look.appearance);
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        openNote();
        view->refreshAppearance();
        saveViewPicture(*host, std::string("extensions-note-") + look.name);
        auto* popover = openPanel(look.kind);
        ASSERT_NE(popover, nullptr) << look.name;
        savePictures(*popover, look.name);
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }
}

TEST(ExtensionPanelSize, FollowsTheWindowAndTheScreen) {
    using C = MarkdownExtensionSourcePopover::Content;
    const QRect screen(0, 0, 1440, 875);
    // A window 1000 x 600 whose top edge is 175 below the screen's top: 700 of height below it.
    const QRect window(100, 175, 1000, 600);
    EXPECT_EQ(MarkdownExtensionSourcePopover::panelSize(screen, window, C::diagram), QSize(968, 568));
    EXPECT_EQ(MarkdownExtensionSourcePopover::panelSize(screen, window, C::other), QSize(600, 500));
    EXPECT_EQ(MarkdownExtensionSourcePopover::panelSize(screen, window, C::wholeNote), QSize(900, 568));
    EXPECT_EQ(MarkdownExtensionSourcePopover::panelSize(screen, QRect(0, 0, 10, 10), C::formula), QSize(1, 1));
}

}  // namespace
}  // namespace tessaril::test

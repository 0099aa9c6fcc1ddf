// The source panel and its note window: the card rides along when the window moves, goes through its
// usual close when the window closes, and the whole note is edited without a Delete button.

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>

#include "EditorTestSupport.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownExtensionSourcePopover;

// A note that starts with a diagram.
const QString kDiagramNote = QStringLiteral("```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```\n\nAfter the diagram.\n");

QString localized(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

class SourcePanelWindow : public EditorTest {
protected:
    qsizetype diagramIndex() const {
        qsizetype found = -1;
        view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                        [&](md::TextRange run, const QVariant& value) {
                                            auto* e = dynamic_cast<md::MarkdownExtensionAttachment*>(
                                                value.value<md::MarkdownAttachmentRef>().object.get());
                                            if (e && e->kind == md::MarkdownExtensionKind::mermaid && found < 0)
                                                found = run.location;
                                        });
        return found;
    }
    // The panel's offset from the window's top-left corner, on the screen.
    QPoint offsetOf(const MarkdownExtensionSourcePopover& popover) const {
        return popover.panel()->geometry().topLeft() - host->mapToGlobal(QPoint(0, 0));
    }
};

TEST_F(SourcePanelWindow, TheCardMovesWithItsWindow) {
    open(kDiagramNote, {820, 640});
    host->move(40, 30);
    ASSERT_TRUE(runEventsUntil([&] { return host->pos() == QPoint(40, 30); }));
    auto* popover = MarkdownExtensionSourcePopover::open(view, std::nullopt);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return popover->panel()->isVisible(); }));
    const QPoint offset = offsetOf(*popover);
    // Centred on the window.
    EXPECT_LE((popover->panel()->geometry().center() - host->mapToGlobal(host->rect().center())).manhattanLength(), 2);
    host->move(260, 150);
    ASSERT_TRUE(runEventsUntil([&] { return host->pos() == QPoint(260, 150); }));
    EXPECT_TRUE(runEventsUntil([&] { return offsetOf(*popover) == offset; }, 10000))
        << offsetOf(*popover).x() << "," << offsetOf(*popover).y();
    popover->cancel();
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
}

// Closing the window ends the panel as Cancel does: the view learns of it and the mask goes.
TEST_F(SourcePanelWindow, ClosingTheWindowClosesThePanelThroughItsUsualEnd) {
    open(kDiagramNote, {820, 640});
    // The editor around the view hears of the panel's end: a call that finds the panel gone.
    int callsWithoutPanel = 0;
    view->editingContextChangeHandler = [&] {
        if (!MarkdownExtensionSourcePopover::openFor(view)) ++callsWithoutPanel;
    };
    auto* popover = MarkdownExtensionSourcePopover::open(view, diagramIndex());
    ASSERT_NE(popover, nullptr);
    QPointer<QWidget> mask = popover->mask();
    QPointer<QDialog> panel = popover->panel();
    ASSERT_TRUE(mask && panel);
    callsWithoutPanel = 0;
    host->close();
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }, 10000));
    EXPECT_GE(callsWithoutPanel, 1);
    EXPECT_TRUE(runEventsUntil([&] { return !mask && !panel; }, 10000));
    EXPECT_EQ(view->markdown(), kDiagramNote);
}

// Save on an unchanged source closes the panel and leaves the note and its history as they were.
TEST_F(SourcePanelWindow, SavingWithoutChangesClosesAndChangesNothing) {
    const struct {
        const char* name;
        bool block;
    } cases[] = {{"diagram", true}, {"whole note", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(kDiagramNote, {820, 640});
        const std::optional<qsizetype> index = c.block ? std::optional<qsizetype>(diagramIndex()) : std::nullopt;
        if (c.block) ASSERT_GE(*index, 0);
        auto* popover = MarkdownExtensionSourcePopover::open(view, index);
        ASSERT_NE(popover, nullptr);
        ASSERT_EQ(popover->model().source(), popover->model().original());
        EXPECT_TRUE(popover->save());
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }, 10000));
        EXPECT_EQ(view->markdown(), kDiagramNote);
        EXPECT_FALSE(view->documentUndoManager()->canUndo());
    }
}

// The whole note, even one that starts with a diagram: the plain title and no Delete.
TEST_F(SourcePanelWindow, TheWholeNoteHasThePlainTitleAndNoDelete) {
    open(kDiagramNote, {820, 640});
    auto* popover = MarkdownExtensionSourcePopover::open(view, std::nullopt);
    ASSERT_NE(popover, nullptr);
    auto* title = popover->panel()->findChild<QLabel*>(QStringLiteral("markdown.source.title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), localized("markdown.extension.edit"));
    EXPECT_NE(title->text(), localized("markdown.diagram.edit"));
    EXPECT_EQ(popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.delete")), nullptr);
    EXPECT_NE(popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save")), nullptr);
    popover->cancel();
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
}

// A callout is edited as it is written, in the plain source field of a card of at most 600 x 500, and Save is
// on as soon as its text differs, with no preview to wait for.
TEST_F(SourcePanelWindow, ACalloutIsEditedInThePlainFieldAndSavesOnceItDiffers) {
    const QString note = QStringLiteral("> [!TIP]\n> a tip\n\nafter\n");
    open(note, {1400, 900});
    auto* popover = MarkdownExtensionSourcePopover::open(view, 0);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::other);
    QDialog* panel = popover->panel();
    ASSERT_TRUE(runEventsUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(panel->size(), QSize(600, 500));
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("markdown.source.title"))->text(), localized("markdown.extension.edit"));
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("markdown.diagram.editor")), nullptr);
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("markdown.formula.editor")), nullptr);
    EXPECT_NE(panel->findChild<QAbstractButton*>(QStringLiteral("markdown.source.delete")), nullptr);
    auto* field = panel->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
    auto* save = panel->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save"));
    ASSERT_TRUE(field && save);
    EXPECT_EQ(field->toPlainText(), popover->model().original());
    EXPECT_FALSE(save->isEnabled());
    field->setFocus();
    QTextCursor caret = field->textCursor();
    caret.setPosition(int(field->toPlainText().indexOf(QStringLiteral("a tip")) + 5));
    field->setTextCursor(caret);
    QTest::keyClicks(field, QStringLiteral("!"));
    EXPECT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_NE(view->markdown(), note);
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("a tip!"))) << view->markdown().toStdString();
}

}  // namespace
}  // namespace tessaril::test

// Rendered diagrams and formulas in the text view and their source panel: a click opens it, Save rewrites
// only the block's lines, a note edited meanwhile is not overwritten, and the dimmed note takes clicks.

#include <QAccessible>
#include <QAbstractButton>
#include <cmath>
#include <QClipboard>

#include <algorithm>
#include <typeinfo>
#include <QEnterEvent>
#include <QSplitter>
#include <QDesktopServices>
#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QSplitterHandle>
#include <QTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QPushButton>

#include "EditorTestSupport.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownBoundaryOverlay.hpp"
#include "ui/editor/MarkdownDiagramCanvas.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/editor/MarkdownMermaidSplitView.hpp"
#include "ui/editor/MarkdownSourceControls.hpp"
#include "ui/editor/MarkdownPaneOutline.hpp"
#include "ui/editor/MarkdownSourceInput.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "ui/window/ModalClose.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownExtensionSourcePopover;


const QString kNote = QStringLiteral(
    "Intro line\n\n```mermaid\nflowchart TD\n  A[Start] --> B[Finish]\n```\n\nInline $x^2$ and more.\n\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\n\nLast line\n");

// Whether a screen reader hears `button` as the selected one of its group.
bool readsSelected(QAbstractButton* button) {
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(button);
    return reader && reader->state().selected;
}

class ExtensionPanel : public EditorTest {
protected:
    void TearDown() override {
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(false);
    }

    // The shown note with every extension rendered.
    void openNote(const QString& markdown = kNote) {
        open(markdown, {820, 640});
        ASSERT_TRUE(runEventsUntil([&] { return everyExtensionRendered(*view); }));
        QApplication::processEvents();
    }

    qsizetype extensionIndex(md::MarkdownExtensionKind kind) const { return firstExtensionOf(*view, kind); }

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

    // Picks the item whose data is `data` in the next menu that pops up.
    static void chooseInNextMenu(const QString& data) {
        auto* poll = new QTimer;
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, data] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* action : menu->actions())
                if (action->data().toString() == data) menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            poll->deleteLater();
        });
        poll->start();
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
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
    auto* save = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save"));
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

TEST_F(ExtensionPanel, TheChosenSwatchWearsTheAccentRingAndTheOthersAFaintOne) {
    QWidget host;
    host.resize(400, 60);
    auto* picker = new ui::editor::MarkdownBlockBackgroundPicker(QStringLiteral("markdown.diagram.background"), &host);
    picker->setSelection(md::MarkdownBlockBackground::pink);
    host.show();
    QApplication::processEvents();
    EXPECT_EQ(picker->height(), 24) << "the row keeps the height of the hint it can stand in for";
    std::vector<QAbstractButton*> swatches;
    for (const md::MarkdownBlockBackground choice : md::allBlockBackgrounds()) {
        auto* swatch = picker->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.background.") + md::rawValue(choice));
        ASSERT_NE(swatch, nullptr) << md::rawValue(choice).toStdString();
        EXPECT_EQ(readsSelected(swatch), choice == md::MarkdownBlockBackground::pink) << md::rawValue(choice).toStdString();
        swatches.push_back(swatch);
    }
    EXPECT_EQ(swatches.size(), 8u);
    auto painted = [](QAbstractButton* swatch) {
        QImage image(swatch->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        swatch->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    auto near = [](QColor a, QColor b) {
        return std::abs(a.redF() - b.redF()) < 0.08 && std::abs(a.greenF() - b.greenF()) < 0.08 &&
               std::abs(a.blueF() - b.blueF()) < 0.08 && std::abs(a.alphaF() - b.alphaF()) < 0.08;
    };
    const QColor accent = ui::palette::accent();
    // Rows 3 and 4 at the top of the 18-point circle (3 in from the 24-point swatch): the ring's place.
    const struct {
        md::MarkdownBlockBackground choice;
        bool selected;
    } rows[] = {{md::MarkdownBlockBackground::pink, true},
                {md::MarkdownBlockBackground::blue, false},
                {md::MarkdownBlockBackground::none, false},
                {md::MarkdownBlockBackground::none, true}};
    for (const auto& row : rows) {
        const std::string name = md::rawValue(row.choice).toStdString() + (row.selected ? " chosen" : "");
        picker->setSelection(row.selected ? row.choice : md::MarkdownBlockBackground::pink);
        auto* swatch = picker->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.background.") + md::rawValue(row.choice));
        const QImage image = painted(swatch);
        const QColor outer = image.pixelColor(12, 3), inner = image.pixelColor(12, 4), centre = image.pixelColor(12, 12);
        if (row.selected) {
            EXPECT_TRUE(near(outer, accent) && near(inner, accent)) << name << ": a 2-point accent ring";
        } else if (row.choice != md::MarkdownBlockBackground::none) {
            EXPECT_FALSE(near(outer, centre)) << name << ": a faint ring over the fill";
            EXPECT_FALSE(near(outer, accent)) << name;
            EXPECT_TRUE(near(inner, centre)) << name << ": 1 point wide";
        } else {
            EXPECT_EQ(outer.alpha(), 0) << name << ": no ring, only the swatch's own image";
            EXPECT_GT(centre.alpha(), 0) << name;
        }
    }
}

// The row reads title first, then the eight swatches from no colour to cyan, 7 apart; each shows the arrow
// cursor, and a click chooses its background, the current one again too.
TEST_F(ExtensionPanel, TheSwatchesStandInTheirOrderAndAClickChoosesEvenTheCurrentOne) {
    QWidget host;
    host.resize(420, 60);
    auto* picker = new ui::editor::MarkdownBlockBackgroundPicker(QStringLiteral("markdown.formula.background"), &host);
    picker->setSelection(md::MarkdownBlockBackground::pink);
    host.show();
    QApplication::processEvents();
    std::vector<md::MarkdownBlockBackground> chosen;
    QObject::connect(picker, &ui::editor::MarkdownBlockBackgroundPicker::chosen, picker,
                     [&](md::MarkdownBlockBackground background) { chosen.push_back(background); });
    auto* title = picker->findChild<QLabel*>();
    ASSERT_NE(title, nullptr);
    int previousRight = title->geometry().right();
    const char* order[] = {"none", "gray", "blue", "pink", "yellow", "green", "purple", "cyan"};
    for (const char* name : order) {
        SCOPED_TRACE(name);
        auto* swatch = picker->findChild<QAbstractButton*>(QStringLiteral("markdown.formula.background.") + QLatin1String(name));
        ASSERT_NE(swatch, nullptr);
        EXPECT_EQ(swatch->geometry().left() - previousRight - 1, 7);
        previousRight = swatch->geometry().right();
        EXPECT_EQ(swatch->cursor().shape(), Qt::ArrowCursor);
    }
    const struct {
        const char* name;
        md::MarkdownBlockBackground background;
    } clicks[] = {{"pink", md::MarkdownBlockBackground::pink}, {"gray", md::MarkdownBlockBackground::gray},
                  {"gray", md::MarkdownBlockBackground::gray}, {"none", md::MarkdownBlockBackground::none}};
    for (const auto& click : clicks) {
        chosen.clear();
        auto* swatch = picker->findChild<QAbstractButton*>(QStringLiteral("markdown.formula.background.") + QLatin1String(click.name));
        ASSERT_NE(swatch, nullptr);
        QTest::mouseClick(swatch, Qt::LeftButton, {}, QPoint(12, 12));
        ASSERT_EQ(chosen.size(), 1u) << click.name;
        EXPECT_EQ(chosen.front(), click.background) << click.name;
        EXPECT_EQ(picker->selection(), click.background) << click.name;
        EXPECT_TRUE(readsSelected(swatch)) << click.name;
    }
}

// A screen reader hears each swatch as a button, the current one selected, and follows the choice as it
// moves, whether it moves by a click or from the bound value.
TEST_F(ExtensionPanel, TheSwatchesTellScreenReadersWhichOneIsSelected) {
    QWidget host;
    host.resize(420, 60);
    auto* picker = new ui::editor::MarkdownBlockBackgroundPicker(QStringLiteral("markdown.diagram.background"), &host);
    picker->setSelection(md::MarkdownBlockBackground::pink);
    host.show();
    QApplication::processEvents();
    const auto swatch = [&](const char* name) {
        return picker->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.background.") + QLatin1String(name));
    };
    const struct {
        const char* click;  // none: the bound value changes instead
        md::MarkdownBlockBackground bound;
        const char* selected;
    } rows[] = {{nullptr, md::MarkdownBlockBackground::pink, "pink"},
                {"gray", md::MarkdownBlockBackground::gray, "gray"},
                {nullptr, md::MarkdownBlockBackground::none, "none"},
                {"cyan", md::MarkdownBlockBackground::cyan, "cyan"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selected);
        if (row.click) QTest::mouseClick(swatch(row.click), Qt::LeftButton, {}, QPoint(12, 12));
        else picker->setSelection(row.bound);
        for (const char* name : {"none", "gray", "pink", "cyan"}) {
            SCOPED_TRACE(name);
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(swatch(name));
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->role(), QAccessible::Button);
            EXPECT_EQ(bool(reader->state().selected), QByteArray(name) == row.selected);
            EXPECT_FALSE(reader->state().checkable);
            EXPECT_FALSE(reader->state().checked);
            EXPECT_EQ(reader->text(QAccessible::Name), swatch(name)->accessibleName());
        }
    }
}

TEST_F(ExtensionPanel, TheBackgroundAndDirectionControlsRewriteTheFence) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* pink = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.background.pink"));
    auto* direction = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.direction"));
    auto* save = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save"));
    ASSERT_TRUE(pink && direction && save);
    EXPECT_EQ(popover->model().diagramBackground(), md::MarkdownBlockBackground::blue);
    EXPECT_EQ(direction->text(), QStringLiteral("TD"));
    // A swatch names its colour in the app's tooltip, above it.
    EXPECT_EQ(ui::attachedTooltip(pink), md::localizedName(md::MarkdownBlockBackground::pink));
    EXPECT_TRUE(pink->toolTip().isEmpty());
    {
        const QPoint inside(12, 12);
        QEnterEvent enter(inside, inside, pink->mapToGlobal(inside));
        QApplication::sendEvent(pink, &enter);
        auto& presenter = ui::TooltipPresenter::shared();
        ASSERT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.owner(), pink);
        EXPECT_LE(presenter.bubble()->geometry().bottom(), pink->mapToGlobal(QPoint(0, 0)).y());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(pink, &leave);
    }
    QTest::mouseClick(pink, Qt::LeftButton);
    chooseInNextMenu(QStringLiteral("LR"));
    QTest::mouseClick(direction, Qt::LeftButton);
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
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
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

// Which elements the caret's line lights: none on the fence line itself, and a fence language written with
// capitals counts as Mermaid too.
TEST_F(ExtensionPanel, TheCaretLineLightsOnlyBodyLinesOfAnyMermaidSpelling) {
    struct Row {
        const char* name;
        QString note;
        QString line;  // the caret goes 2 characters into this text of the field
        QStringList lit;
    };
    const Row rows[] = {
        // Without a direction the field holds the whole source, whose fence line takes the caret.
        {"the fence line", QStringLiteral("```mermaid\nflowchart\n  A --> B\n  B --> C\n```\n"), QStringLiteral("```mermaid"), {}},
        {"the line after the fence", QStringLiteral("```mermaid\nflowchart\n  A --> B\n  B --> C\n```\n"), QStringLiteral("flowchart"), {}},
        {"a body line", QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n  B --> C\n```\n"), QStringLiteral("A --> B"),
         {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("L_A_B_0")}},
        {"a capitalised fence", QStringLiteral("```Mermaid\nflowchart TD\n  A --> B\n  B --> C\n```\n"), QStringLiteral("B --> C"),
         {QStringLiteral("C"), QStringLiteral("L_B_C_0")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        openNote(row.note);
        auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering() && !popover->model().preview().isNull(); }));
        auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
        ASSERT_NE(field, nullptr);
        const qsizetype at = field->toPlainText().indexOf(row.line);
        ASSERT_GE(at, 0) << field->toPlainText().toStdString();
        QTextCursor cursor = field->textCursor();
        cursor.setPosition(int(at + 2));
        field->setTextCursor(cursor);
        QStringList lit;
        for (const auto& target : popover->model().highlightedPreviewTargets()) lit << target.id;
        lit.sort();
        EXPECT_EQ(lit, row.lit);
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }
}

// A small diagram sits in the middle of its pane; a switch of appearance renders it again.
TEST_F(ExtensionPanel, ASmallDiagramIsCentredAndRendersAgainInTheOtherAppearance) {
    openNote(QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n```\n"));
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering() && !popover->model().preview().isNull(); }));
    QApplication::processEvents();
    auto* canvas = popover->panel()->findChild<ui::editor::MarkdownDiagramCanvas*>(QStringLiteral("markdown.diagram.preview"));
    ASSERT_NE(canvas, nullptr);
    const QSizeF natural = popover->model().previewSize();
    const QSize room = canvas->canvas()->size();
    ASSERT_LT(natural.width() + 24, room.width());
    ASSERT_LT(natural.height() + 24, room.height());
    const QPointF origin = canvas->pictureOrigin();
    EXPECT_NEAR(origin.x(), (room.width() - natural.width()) / 2, 0.5);
    EXPECT_NEAR(origin.y(), (room.height() - natural.height()) / 2, 0.5);
    // What is drawn besides the ground lies inside the picture's place.
    const QImage drawn = canvas->canvas()->grab().toImage();
    const QColor ground = drawn.pixelColor(2, 2);
    QRect ink;
    for (int y = 0; y < drawn.height(); y += 2)
        for (int x = 0; x < drawn.width(); x += 2)
            if (drawn.pixelColor(x, y) != ground) ink |= QRect(x, y, 1, 1);
    ASSERT_FALSE(ink.isEmpty());
    const double ratio = drawn.devicePixelRatio();
    EXPECT_TRUE(QRectF(origin * ratio, natural * ratio).adjusted(-2, -2, 2, 2).contains(QRectF(ink)))
        << ink.x() << "," << ink.y() << " " << ink.width() << "×" << ink.height();

    // Rendered at the pane's width less its two 12-point margins.
    EXPECT_EQ(popover->model().requestedPreviewWidth(), canvas->width() - 24);
    EXPECT_FALSE(popover->model().requestedPreviewDark());

    // Dark: a new render starts for the same text and width.
    ASSERT_FALSE(popover->model().isRendering());
    const QImage light = popover->model().preview();
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    md::MarkdownTheme::setDarkAppearance(true);
    EXPECT_TRUE(runEventsUntil([&] { return popover->model().isRendering(); }, 5000));
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
    EXPECT_FALSE(popover->model().preview().isNull());
    EXPECT_NE(popover->model().preview(), light);
    EXPECT_TRUE(popover->model().requestedPreviewDark());
    EXPECT_EQ(popover->model().requestedPreviewWidth(), canvas->width() - 24);

    // A preview narrower than 144 points still renders 120 points wide. The card's own limits keep the pane
    // wider than that, so the preview is held at 130 points here.
    canvas->setFixedWidth(130);
    QApplication::processEvents();
    ASSERT_LT(canvas->width(), 144);
    EXPECT_TRUE(runEventsUntil([&] { return popover->model().requestedPreviewWidth() == 120; }, 5000))
        << canvas->width() << " " << popover->model().requestedPreviewWidth();
}

TEST_F(ExtensionPanel, ATallDiagramScrollsAtItsNaturalSizeAndTheCaretLineComesIntoView) {
    QString chain = QStringLiteral("```mermaid\nflowchart TD\n");
    for (int i = 1; i < 16; ++i) chain += QStringLiteral("  N%1[Step %1] --> N%2[Step %2]\n").arg(i).arg(i + 1);
    chain += QStringLiteral("```\n");
    openNote(chain);
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering() && !popover->model().preview().isNull(); }));
    QApplication::processEvents();
    auto* canvas = popover->panel()->findChild<QScrollArea*>(QStringLiteral("markdown.diagram.preview"));
    ASSERT_NE(canvas, nullptr);
    auto* picture = canvas->findChild<QWidget*>(QStringLiteral("markdown.diagram.canvas"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->accessibleName(), QString::fromStdString(L10n::localizedString("markdown.diagram.preview", "zh-Hans")));
    // Drawn at its own size, 12 points from the edges: taller than the pane, so it scrolls instead of shrinking.
    const QSizeF natural = popover->model().previewSize();
    ASSERT_GT(natural.height() + 24, canvas->viewport()->height());
    EXPECT_EQ(picture->height(), int(std::ceil(natural.height() + 24)));
    EXPECT_GT(canvas->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(canvas->verticalScrollBar()->value(), 0);
    // The caret on a line whose elements are in view with room to spare lights them and scrolls nothing.
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("N3[Step 3]")) + 2));
    field->setTextCursor(cursor);
    {
        const auto shown = popover->model().highlightedPreviewTargets();
        ASSERT_FALSE(shown.isEmpty());
        QRectF room;
        for (const auto& target : shown) room = room.united(target.rect);
        room = room.translated(static_cast<ui::editor::MarkdownDiagramCanvas*>(canvas)->pictureOrigin()).adjusted(-14, -14, 14, 14);
        ASSERT_TRUE(QRectF(QPointF(0, 0), QSizeF(canvas->viewport()->size())).contains(room)) << room.bottom();
        for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
        EXPECT_EQ(canvas->verticalScrollBar()->value(), 0);
        EXPECT_EQ(canvas->horizontalScrollBar()->value(), 0);
    }
    // The caret on the line that brings in node 15 lights it and its edge and brings them into view.
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("N15[Step 15]")) + 2));
    field->setTextCursor(cursor);
    const auto lit = popover->model().highlightedPreviewTargets();
    ASSERT_FALSE(lit.isEmpty());
    ASSERT_TRUE(runEventsUntil([&] { return canvas->verticalScrollBar()->value() > 0; }));
    const QRect visible(QPoint(canvas->horizontalScrollBar()->value(), canvas->verticalScrollBar()->value()), canvas->viewport()->size());
    QRectF lit_rect;
    for (const auto& target : lit) lit_rect = lit_rect.united(target.rect);
    EXPECT_TRUE(QRectF(visible).contains(lit_rect.translated(12, 12))) << lit_rect.top() << " in " << visible.top() << "…" << visible.bottom();
    QStringList labels;
    for (const auto& target : lit) labels << target.label;
    const QString value = QAccessible::queryAccessibleInterface(picture)->text(QAccessible::Value);
    EXPECT_EQ(value, labels.join(QStringLiteral(", ")));
    EXPECT_TRUE(value.contains(QStringLiteral("Step 15"))) << value.toStdString();
    // Scrolled down now: a line above whose elements are in view with their room, well clear of the bottom
    // edge, lights them where they are.
    const int scrolled = canvas->verticalScrollBar()->value();
    const QPointF origin = static_cast<ui::editor::MarkdownDiagramCanvas*>(canvas)->pictureOrigin();
    bool tried = false;
    for (int step = 14; step > 1 && !tried; --step) {
        cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral("N%1[Step %1]").arg(step)) + 2));
        field->setTextCursor(cursor);
        QRectF room;
        for (const auto& target : popover->model().highlightedPreviewTargets()) room = room.united(target.rect);
        room = room.translated(origin).adjusted(-14, -14, 14, 14);
        if (room.top() < scrolled || room.bottom() > scrolled + canvas->viewport()->height() - 20) continue;
        tried = true;
        for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
        EXPECT_EQ(canvas->verticalScrollBar()->value(), scrolled) << step;
    }
    EXPECT_TRUE(tried) << "no line above node 15 lies in view";
    savePictures(*popover, "diagram-tall-light-zh");
}

TEST_F(ExtensionPanel, ANoteEditedMeanwhileIsNotOverwritten) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::formula);
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.formula.body"));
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
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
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

TEST_F(ExtensionPanel, AClickSelectsADiagramOrDisplayFormulaAsItsParagraphAndAnInlineFormulaAsItsCharacter) {
    openNote();
    const struct {
        md::MarkdownExtensionKind kind;
        bool wholeParagraph;
    } rows[] = {{md::MarkdownExtensionKind::mermaid, true},
                {md::MarkdownExtensionKind::mathBlock, true},
                {md::MarkdownExtensionKind::mathInline, false}};
    for (const auto& row : rows) {
        const qsizetype index = extensionIndex(row.kind);
        ASSERT_GE(index, 0);
        auto* popover = openPanel(row.kind);
        ASSERT_NE(popover, nullptr);
        const md::TextRange paragraph = view->text().paragraphRange(index);
        ASSERT_GT(paragraph.length, 1);
        const md::TextRange expected = row.wholeParagraph ? paragraph : md::TextRange{index, 1};
        EXPECT_EQ(view->selectedRange(), expected) << md::rawValue(row.kind).toStdString();
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }
}

// Beside a rendered diagram the pointer aims at its sides, the after side running on to the view's right edge;
// a view that takes no edits (read only, a PDF export) or lies under an overlay offers no target at all.
TEST_F(ExtensionPanel, BesideADiagramThePointerAimsAtItsSidesOnlyInAnEditableView) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    openNote();
    const qsizetype index = extensionIndex(md::MarkdownExtensionKind::mermaid);
    ASSERT_GE(index, 0);
    const auto blocks = view->boundaryBlocks();
    const auto diagram = std::find_if(blocks.begin(), blocks.end(),
                                      [&](const auto& b) { return b.kind == "mermaid" && b.range.location == index; });
    ASSERT_NE(diagram, blocks.end());
    const QRectF z = diagram->rect;
    const double edge = view->viewport()->rect().right();
    ASSERT_LT(z.right() + 60, edge) << "the diagram is narrower than the view";
    ASSERT_GT(z.left(), 10);
    enum class Setting { none, readOnly, pdfExport, overlay };
    struct Row {
        const char* name;
        QPointF point;
        Setting setting;
        std::optional<Side> side;  // none: no target
        bool editsExtension;
    };
    const double y = z.center().y();
    const Row rows[] = {
        {"on the diagram", z.center(), Setting::none, Side::before, true},
        {"just right of it", {z.right() + 4, y}, Setting::none, Side::after, false},
        {"by the view's right edge", {edge - 2, y}, Setting::none, Side::after, false},
        {"just left of it", {z.left() - 4, y}, Setting::none, Side::before, false},
        {"by the right edge of a read-only view", {edge - 2, y}, Setting::readOnly, std::nullopt, false},
        {"on the diagram of a PDF export view", z.center(), Setting::pdfExport, std::nullopt, false},
        {"beside the diagram under an overlay", {z.right() + 4, y}, Setting::overlay, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        view->setReadOnly(row.setting == Setting::readOnly);
        view->isPDFExportView = row.setting == Setting::pdfExport;
        ui::EditorOverlayFlags::shared().previewOverlayShown = row.setting == Setting::overlay;
        const auto target = view->blockPointerTarget(row.point);
        view->setReadOnly(false);
        view->isPDFExportView = false;
        ui::EditorOverlayFlags::shared().previewOverlayShown = false;
        ASSERT_EQ(target.has_value(), row.side.has_value());
        if (!target) continue;
        EXPECT_EQ(target->side, *row.side);
        EXPECT_EQ(target->editExtension, row.editsExtension);
        EXPECT_EQ(target->block.range.location, index);
    }
}

// A diagram or formula inside a callout is part of the callout: the callout carries the boundary caret.
TEST_F(ExtensionPanel, ADiagramOrFormulaInsideACalloutIsNoBoundaryBlockOfItsOwn) {
    openNote();
    for (const md::MarkdownExtensionKind kind : {md::MarkdownExtensionKind::mermaid, md::MarkdownExtensionKind::mathBlock}) {
        const qsizetype index = extensionIndex(kind);
        ASSERT_GE(index, 0);
        view->addAttribute(md::MarkdownAttributeKey::calloutType(), QStringLiteral("note"), view->text().paragraphRange(index));
    }
    std::vector<QString> kinds;
    for (const auto& block : view->boundaryBlocks()) kinds.push_back(block.kind);
    EXPECT_EQ(kinds, (std::vector<QString>{QStringLiteral("callout"), QStringLiteral("callout")}));
}

// The boundary caret blinks as the text caret does: drawn in the shown phase, not in the hidden one; a PDF
// export view draws none.
TEST_F(ExtensionPanel, TheBoundaryCaretIsDrawnInTheShownPhaseOfItsBlinkOnly) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    openNote();
    const qsizetype index = extensionIndex(md::MarkdownExtensionKind::mermaid);
    const auto blocks = view->boundaryBlocks();
    const auto diagram = std::find_if(blocks.begin(), blocks.end(),
                                      [&](const auto& b) { return b.kind == "mermaid" && b.range.location == index; });
    ASSERT_NE(diagram, blocks.end());
    auto* overlay = view->findChild<ui::editor::MarkdownBoundaryOverlay*>();
    ASSERT_TRUE(overlay);
    const auto drawsCaret = [&] {
        const auto caret = view->blockBoundaryCaretRect();
        if (!caret) return false;
        test::PaintedPaths paths(overlay->size());
        overlay->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        return !paths.paintedWithin(*caret).empty();
    };
    view->window()->activateWindow();
    view->setBlockBoundaryCaret(*diagram, Side::after, false);
    ASSERT_TRUE(view->hasFocus());
    ASSERT_TRUE(view->blockBoundaryBlinkVisible());
    EXPECT_TRUE(drawsCaret());
    view->isPDFExportView = true;
    EXPECT_FALSE(drawsCaret()) << "a PDF export view";
    view->isPDFExportView = false;
    ASSERT_TRUE(runEventsUntil([&] { return !view->blockBoundaryBlinkVisible(); }, 5000));
    EXPECT_FALSE(drawsCaret()) << "the hidden phase of the blink";
    ASSERT_TRUE(runEventsUntil([&] { return view->blockBoundaryBlinkVisible(); }, 5000));
    ASSERT_TRUE(view->hasFocus());
    EXPECT_TRUE(drawsCaret());
}

// The view's own source-edit request covers an inline formula: its one character and the Markdown it stands
// for. Where the view offers no request (plain text), asking for the panel opens nothing.
TEST_F(ExtensionPanel, TheViewsRequestCoversAnInlineFormulaAndWithoutOneNoPanelOpens) {
    openNote();
    const qsizetype index = extensionIndex(md::MarkdownExtensionKind::mathInline);
    ASSERT_GE(index, 0);
    const auto request = view->makeSourceEditRequest(index);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->range, (md::TextRange{index, 1}));
    EXPECT_EQ(request->source, QStringLiteral("$x^2$"));
    EXPECT_FALSE(request->wholeDocument);
    EXPECT_TRUE(request->document == view->text());
    const qsizetype plain = view->text().string().indexOf(QStringLiteral("Intro"));
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(view->makeSourceEditRequest(plain));
    EXPECT_EQ(MarkdownExtensionSourcePopover::open(view, plain), nullptr);
    EXPECT_EQ(MarkdownExtensionSourcePopover::openFor(view), nullptr);
    // Opened at the formula, the panel edits exactly that request: saving rewrites the formula alone.
    auto* popover = MarkdownExtensionSourcePopover::open(view, index);
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->content(), MarkdownExtensionSourcePopover::Content::formula);
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.formula.body"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("x^2"));
    field->setPlainText(QStringLiteral("y^3"));
    ASSERT_TRUE(runEventsUntil([&] { return popover->model().formulaPreviewIsValid(); }));
    EXPECT_TRUE(popover->save());
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("Inline $y^3$ and more."))) << view->markdown().toStdString();
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("Intro line"))) << view->markdown().toStdString();
}

// A note's text view hands the desktop's reduce-motion setting to its rendered blocks, whose size changes then
// happen at once; the view itself asks them to animate whenever it is in a window.
TEST_F(ExtensionPanel, RenderedBlocksFollowTheDesktopsReduceMotion) {
    openNote();
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    EXPECT_TRUE(md::motionIsReduced());
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    EXPECT_FALSE(md::motionIsReduced());
}

TEST_F(ExtensionPanel, WhileOpenOnlyThePanelsTooltipsShowAndTheModalCloseCoordinatorClosesIt) {
    openNote();
    ui::TooltipPresenter& tooltips = ui::TooltipPresenter::shared();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    const QString scope = popover->tooltipScope();
    ASSERT_FALSE(scope.isEmpty());
    ASSERT_FALSE(tooltips.modalScopes().empty());
    EXPECT_EQ(tooltips.modalScopes().back(), scope);
    EXPECT_TRUE(tooltips.documentSuspensions().count(scope));
    auto* save = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(ui::tooltipScope(save), std::optional<QString>(scope));
    EXPECT_FALSE(tooltips.canPresent(ui::tooltipScope(view), view->window()));
    // The modal-close coordinator closes it like Ctrl+W, without saving.
    EXPECT_TRUE(ui::ModalCloseCoordinator::shared().closeTopmostModal(popover->panel()));
    EXPECT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_EQ(view->markdown(), kNote);
    EXPECT_TRUE(std::find(tooltips.modalScopes().begin(), tooltips.modalScopes().end(), scope) == tooltips.modalScopes().end());
    EXPECT_FALSE(tooltips.documentSuspensions().count(scope));
}

TEST_F(ExtensionPanel, PicturesDarkAndEnglish) {
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
        md::MarkdownExtensionKind kind;
        const char* helpTab = nullptr;  // the diagram help opened on this tab
    };
    const Look looks[] = {{"diagram-dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", md::MarkdownExtensionKind::mermaid},
                          {"formula-dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", md::MarkdownExtensionKind::mathBlock},
                          {"formula-light-en", ui::ThemeAppearance::light, "en", md::MarkdownExtensionKind::mathInline},
                          {"formula-display-light-en", ui::ThemeAppearance::light, "en", md::MarkdownExtensionKind::mathBlock},
                          {"diagram-help-dark-en", ui::ThemeAppearance::dark, "en", md::MarkdownExtensionKind::mermaid, "basic"},
                          {"diagram-help-ai-dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", md::MarkdownExtensionKind::mermaid, "ai"}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        ui::setCurrentAppearance(look.appearance);
        md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
        openNote();
        view->refreshAppearance();
        saveViewPicture(*host, std::string("extensions-note-") + look.name);
        auto* popover = openPanel(look.kind);
        ASSERT_NE(popover, nullptr) << look.name;
        runEventsUntil([&] { return !popover->model().isRendering(); });
        EXPECT_EQ(popover->model().source(), popover->model().original()) << look.name;
        EXPECT_FALSE(popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.source.save"))->isEnabled()) << look.name;
        if (look.helpTab) {
            auto* tab = popover->panel()->findChild<QAbstractButton*>(QStringLiteral("markdown.diagram.help.") + QLatin1String(look.helpTab));
            ASSERT_NE(tab, nullptr);
            QTest::mouseClick(tab, Qt::LeftButton);
            QTest::qWait(400);  // the tab pill's slide, for the picture
        }
        savePictures(*popover, look.name);
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }
}

QString zh(const char* key) { return QString::fromStdString(L10n::localizedString(key, "zh-Hans")); }

template <typename T = QAbstractButton>
T* control(MarkdownExtensionSourcePopover& popover, const QString& name) {
    auto* found = popover.panel()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

TEST_F(ExtensionPanel, TheBodyOnlyFieldGuardsTheFenceAndTheModeButtonOpensTheWholeSource) {
    const QString note = QStringLiteral("```mermaid\nflowchart TB\n  A --> B\n```\n\nText\n");
    openNote(note);
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.extension.source"));
    auto* mode = control<ui::editor::MarkdownSourceModeButton>(*popover, QStringLiteral("markdown.diagram.mode"));
    ASSERT_TRUE(field && mode);
    ASSERT_TRUE(field->protectedFlowchart() && field->protectedSource());
    EXPECT_TRUE(mode->isEnabled());
    EXPECT_EQ(mode->accessibleName(), zh("markdown.diagram.fullSource"));
    // The app's tooltip names the mode the button switches to, above the button.
    EXPECT_EQ(ui::attachedTooltip(mode), zh("markdown.diagram.fullSource"));
    EXPECT_TRUE(mode->toolTip().isEmpty());
    {
        const QPoint inside(12, 12);
        QEnterEvent enter(inside, inside, mode->mapToGlobal(inside));
        QApplication::sendEvent(mode, &enter);
        auto& presenter = ui::TooltipPresenter::shared();
        ASSERT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.owner(), mode);
        EXPECT_EQ(presenter.shownText(), zh("markdown.diagram.fullSource"));
        EXPECT_LE(presenter.bubble()->geometry().bottom(), mode->mapToGlobal(QPoint(0, 0)).y());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(mode, &leave);
    }
    ASSERT_NE(field->directionButton(), nullptr);
    EXPECT_EQ(field->directionButton()->text(), QStringLiteral("TB"));
    const QString original = field->toPlainText();
    const qsizetype bodyStart = field->protectedSource()->prefix.size();

    // The caret cannot stand in the fence lines or the indentation.
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(0);
    field->setTextCursor(cursor);
    EXPECT_EQ(field->textCursor().position(), bodyStart + 2);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Backspace);  // into the indentation: refused
    EXPECT_EQ(field->toPlainText(), original);
    QTest::keyClicks(field, QStringLiteral("X"));
    QTest::keyClick(field, Qt::Key_Return);     // the fence's line break and the indentation
    EXPECT_EQ(field->toPlainText(), QStringLiteral("```mermaid\nflowchart TB\n  X\n  A --> B\n```"));
    QApplication::clipboard()->setText(QStringLiteral("C\n```\nD"));
    field->paste();  // a closing fence would end the diagram early
    EXPECT_EQ(field->toPlainText(), QStringLiteral("```mermaid\nflowchart TB\n  X\n  A --> B\n```"));
    savePictures(*popover, "diagram-body-only-light-zh");

    // "TB" shows as TD in the menu; RL replaces exactly the two letters.
    chooseInNextMenu(QStringLiteral("RL"));
    QTest::mouseClick(field->directionButton(), Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return field->toPlainText().contains(QStringLiteral("flowchart RL")); }));
    EXPECT_EQ(field->toPlainText(), QStringLiteral("```mermaid\nflowchart RL\n  X\n  A --> B\n```"));
    EXPECT_EQ(popover->model().diagramText(), field->toPlainText());
    // The field's undo never reaches the note.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("```mermaid\nflowchart TB\n  X\n  A --> B\n```"));
    EXPECT_EQ(view->markdown(), note);

    // The whole fence: every character can be typed; a broken header leaves the button off until it is mended.
    QTest::mouseClick(mode, Qt::LeftButton);
    EXPECT_TRUE(popover->model().editsFullSource());
    EXPECT_FALSE(field->protectedFlowchart());
    EXPECT_EQ(mode->accessibleName(), zh("markdown.diagram.bodyOnly"));
    EXPECT_EQ(ui::attachedTooltip(mode), zh("markdown.diagram.bodyOnly"));
    EXPECT_EQ(field->directionButton(), nullptr);
    QApplication::processEvents();
    for (auto* button : field->viewport()->findChildren<ui::editor::MarkdownDirectionButton*>())
        EXPECT_FALSE(button->isVisible());
    // Nothing is drawn in the secondary colour any more.
    for (QTextBlock block = field->document()->begin(); block.isValid(); block = block.next())
        EXPECT_TRUE(block.layout()->formats().isEmpty()) << block.text().toStdString();
    cursor = field->textCursor();
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral(" TB"))));
    cursor.setPosition(int(field->toPlainText().indexOf(QStringLiteral(" TB")) + 3), QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->toPlainText().startsWith(QStringLiteral("```mermaid\nflowchart\n")));
    EXPECT_FALSE(mode->isEnabled());
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(mode->isEnabled());
    savePictures(*popover, "diagram-whole-source-light-zh");
}

// A diagram that is no flowchart opens on its whole source with the mode button off. The preview's status says
// "updating" in the secondary colour while a render is pending, and names an invalid fence in orange until a
// later render succeeds.
TEST_F(ExtensionPanel, ASequenceDiagramOpensOnItsWholeSourceAndThePreviewStatusFollowsTheRenders) {
    const QString note = QStringLiteral("```mermaid\nsequenceDiagram\n  A->>B: hi\n```\n\nText\n");
    openNote(note);
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.extension.source"));
    auto* mode = control<ui::editor::MarkdownSourceModeButton>(*popover, QStringLiteral("markdown.diagram.mode"));
    auto* status = control<QLabel>(*popover, QStringLiteral("markdown.diagram.previewStatus"));
    ASSERT_TRUE(field && mode && status);
    EXPECT_TRUE(popover->model().editsFullSource());
    EXPECT_FALSE(field->protectedSource());
    EXPECT_FALSE(mode->isEnabled());
    EXPECT_EQ(mode->accessibleName(), zh("markdown.diagram.bodyOnly"));
    EXPECT_EQ(field->toPlainText(), QStringLiteral("```mermaid\nsequenceDiagram\n  A->>B: hi\n```\n"));
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
    EXPECT_EQ(status->text(), QString());

    const QColor orange(255, 149, 0);
    const auto colour = [&] { return status->palette().color(QPalette::WindowText); };
    const struct {
        QString source;
        QString pending;  // the status while the render runs
        QColor pendingColour;
        QString after;    // once it has ended
        QColor afterColour;
    } renders[] = {
        {QStringLiteral("```mermaid\nsequenceDiagram\n  A->>B: hello\n```"), zh("markdown.diagram.updating"),
         ui::palette::secondaryText(), QString(), ui::palette::secondaryText()},
        {QStringLiteral("```mermaix\nsequenceDiagram\n  A->>B: hello\n```"), zh("markdown.diagram.updating"),
         ui::palette::secondaryText(), zh("markdown.diagram.invalidFence"), orange},
        // The error stays while the mended source renders, and goes when it has.
        {QStringLiteral("```mermaid\nsequenceDiagram\n  A->>B: again\n```"), zh("markdown.diagram.invalidFence"), orange,
         QString(), ui::palette::secondaryText()},
    };
    for (const auto& r : renders) {
        SCOPED_TRACE(r.source.toStdString());
        field->setPlainText(r.source);
        ASSERT_EQ(popover->model().source(), r.source);
        ASSERT_TRUE(popover->model().isRendering());
        QApplication::processEvents();
        EXPECT_EQ(status->text(), r.pending);
        EXPECT_EQ(colour(), r.pendingColour);
        ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
        QApplication::processEvents();
        EXPECT_EQ(status->text(), r.after);
        EXPECT_EQ(colour(), r.afterColour);
    }
    // An error keeps its orange through a switch of appearance, in the orange of the new appearance.
    field->setPlainText(QStringLiteral("```mermaix\nsequenceDiagram\n  A->>B: hello\n```"));
    ASSERT_TRUE(runEventsUntil([&] { return !popover->model().isRendering(); }));
    QApplication::processEvents();
    ASSERT_EQ(status->text(), zh("markdown.diagram.invalidFence"));
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        ui::setCurrentAppearance(appearance);
        QApplication::processEvents();
        EXPECT_EQ(colour(), ui::palette::orange(appearance)) << (appearance == ui::ThemeAppearance::dark ? "dark" : "light");
    }
    popover->cancel();
}

// Escape and the close button throw the panel's edits away; Delete takes the diagram out of the note in one
// undoable step and closes the panel.
TEST_F(ExtensionPanel, EscapeAndCloseDiscardTheEditsAndDeleteRemovesTheDiagram) {
    for (const char* way : {"escape", "close"}) {
        SCOPED_TRACE(way);
        openNote();
        auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
        ASSERT_NE(popover, nullptr);
        auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
        ASSERT_NE(field, nullptr);
        field->setPlainText(field->toPlainText().replace(QStringLiteral("B[Finish]"), QStringLiteral("B[Done]")));
        ASSERT_NE(popover->model().source(), popover->model().original());
        if (std::string(way) == "escape") {
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Escape);
        } else {
            QTest::mouseClick(control(*popover, QStringLiteral("markdown.source.close")), Qt::LeftButton);
        }
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
        EXPECT_EQ(view->markdown(), kNote);
        EXPECT_FALSE(view->documentUndoManager()->canUndo());
    }
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.source.delete")), Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_FALSE(view->markdown().contains(QStringLiteral("mermaid")));
    EXPECT_TRUE(view->markdown().startsWith(QStringLiteral("Intro line\n\n")));
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("Inline $x^2$ and more.")));
    EXPECT_EQ(extensionIndex(md::MarkdownExtensionKind::mermaid), -1);
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), kNote);
}

TEST_F(ExtensionPanel, TheDiagramHelpCopiesItsExamplesAndTheEditedPrompt) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* help = control<ui::editor::MarkdownMermaidHelp>(*popover, QStringLiteral("markdown.diagram.help"));
    auto* pages = control<QWidget>(*popover, QStringLiteral("markdown.diagram.help.pages"));
    ASSERT_TRUE(help && pages);
    EXPECT_FALSE(help->expanded());
    EXPECT_FALSE(pages->isVisible());

    // A tab opens a collapsed help on its page.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.ai")), Qt::LeftButton);
    EXPECT_TRUE(help->expanded());
    EXPECT_EQ(help->selected(), ui::editor::MarkdownMermaidHelp::Tab::ai);
    EXPECT_TRUE(pages->isVisible());
    // The help's pages take 0.28 of the editor's own height, within 90 and 112, and the panes' least widths
    // min(0.35 W, 220) and min(0.4 W, 260) of its width; all follow the editor when the card changes.
    auto* editor = control<QWidget>(*popover, QStringLiteral("markdown.diagram.editor"));
    auto* split = control<QSplitter>(*popover, QStringLiteral("markdown.diagram.split"));
    ASSERT_TRUE(editor && split);
    for (const QSize growth : {QSize(0, 0), QSize(-160, 200), QSize(200, -60)}) {
        SCOPED_TRACE(growth.height());
        popover->panel()->resize(popover->panel()->size() + growth);
        QApplication::processEvents();
        EXPECT_EQ(pages->height(), int(std::min(std::max(0.28 * editor->height(), 90.0), 112.0))) << editor->height();
        EXPECT_EQ(split->widget(0)->minimumWidth(), int(std::min(0.35 * editor->width(), 220.0))) << editor->width();
        EXPECT_EQ(split->widget(1)->minimumWidth(), int(std::min(0.4 * editor->width(), 260.0))) << editor->width();
    }
    auto* prompt = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.diagram.ai.prompt"));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->toPlainText(), zh("markdown.diagram.ai.prompt"));
    prompt->setFocus();
    prompt->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt, QStringLiteral(" coffee"));
    auto* copyPrompt = control(*popover, QStringLiteral("markdown.diagram.ai.copy"));
    QTest::mouseClick(copyPrompt, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), zh("markdown.diagram.ai.prompt") + QStringLiteral(" coffee"));
    EXPECT_EQ(copyPrompt->text(), zh("markdown.diagram.copied"));
    QTest::qWait(400);  // the tab pill's slide, for the picture
    saveViewPicture(*popover->panel(), "extensions-diagram-help-ai-light-zh");

    // Back on the basics the edited prompt stays; an example is copied whole, although its row cuts it.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.basic")), Qt::LeftButton);
    auto* example = control<QLabel>(*popover, QStringLiteral("markdown.diagram.syntax.label.example"));
    ASSERT_NE(example, nullptr);
    EXPECT_EQ(example->text(), QStringLiteral("A -->|是| B"));
    // Too narrow for it, the row ends the example in "…"; the pair of lines shows it whole below.
    auto* exampleColumn = control<QWidget>(*popover, QStringLiteral("markdown.diagram.syntax.label.text"));
    ASSERT_NE(exampleColumn, nullptr);
    EXPECT_EQ(ui::attachedTooltip(exampleColumn), QStringLiteral("A -->|是| B"));
    example->resize(example->fontMetrics().horizontalAdvance(QStringLiteral("A -->")), example->height());
    EXPECT_TRUE(example->text().endsWith(QStringLiteral("…"))) << example->text().toStdString();
    EXPECT_TRUE(QStringLiteral("A -->|是| B").startsWith(example->text().chopped(1)));
    auto* copyExample = control(*popover, QStringLiteral("markdown.diagram.syntax.label.copy"));
    auto* copyWidget = qobject_cast<ui::editor::MarkdownTimedCopyButton*>(copyExample->parentWidget());
    ASSERT_NE(copyWidget, nullptr);
    const int width = copyWidget->sizeHint().width();
    // The app's tooltip of the whole control tells what a click does, then that it was done.
    EXPECT_EQ(ui::attachedTooltip(copyWidget), zh("复制"));
    EXPECT_TRUE(copyExample->toolTip().isEmpty());
    QTest::mouseClick(copyExample, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("A -->|是| B"));
    EXPECT_TRUE(copyWidget->feedback().copied());
    EXPECT_EQ(ui::attachedTooltip(copyWidget), zh("markdown.diagram.copied"));
    EXPECT_EQ(copyWidget->sizeHint().width(), width);  // the "copied" word had its room already
    QApplication::processEvents();
    saveViewPicture(*popover->panel(), "extensions-diagram-help-basic-light-zh");
    EXPECT_TRUE(runEventsUntil([&] { return !copyWidget->feedback().copied(); }, 10000));  // by itself
    EXPECT_EQ(prompt->toPlainText(), zh("markdown.diagram.ai.prompt") + QStringLiteral(" coffee"));

    // A documentation card opens its page of the library's site.
    QTextBrowser opened;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "setSource");
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.docs")), Qt::LeftButton);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.docs.flowchart")), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(opened.source(), QUrl(QStringLiteral("https://mermaid.js.org/syntax/flowchart.html")));
    QTest::qWait(400);  // the tab pill's slide, for the picture
    saveViewPicture(*popover->panel(), "extensions-diagram-help-docs-light-zh");

    // A help area lower than a page scrolls that page instead of cutting it off.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.ai")), Qt::LeftButton);
    help->setContentHeight(40);
    QApplication::processEvents();
    auto* aiPage = control<QScrollArea>(*popover, QStringLiteral("markdown.diagram.help.ai.page.scroll"));
    ASSERT_NE(aiPage, nullptr);
    EXPECT_GT(aiPage->verticalScrollBar()->maximum(), 0);
}

// The selection pill slides and swells to a chosen tab, or jumps there at its own size with reduce motion on.
TEST_F(ExtensionPanel, TheHelpPillJumpsWithReduceMotion) {
    struct Row {
        bool reduceMotion;
        bool atOnce;
    };
    for (const Row row : {Row{true, true}, Row{false, false}}) {
        SCOPED_TRACE(row.reduceMotion ? "reduce motion" : "motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(row.reduceMotion);
        openNote();
        auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
        ASSERT_NE(popover, nullptr);
        auto* pill = control<QWidget>(*popover, QStringLiteral("markdown.diagram.help.pill"));
        ASSERT_NE(pill, nullptr);
        ASSERT_EQ(pill->geometry(), QRect(3, 3, 96, 28));
        const QRect onDocs(3 + 98 * 2, 3, 96, 28);
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.docs")), Qt::LeftButton);
        EXPECT_EQ(pill->geometry() == onDocs, row.atOnce);
        // With motion the pill swells on its way: a tenth of a second in it is wider and lower than at rest.
        // The slide is set to that moment rather than caught by sampling, which a busy machine can step over.
        auto* slide = popover->panel()->findChild<QVariantAnimation*>(QStringLiteral("markdown.diagram.help.slide"));
        ASSERT_NE(slide, nullptr);
        EXPECT_EQ(slide->state() == QAbstractAnimation::Running, !row.reduceMotion);
        if (!row.reduceMotion) {
            slide->setCurrentTime(100);
            EXPECT_GT(pill->width(), 96);
            EXPECT_LT(pill->height(), 28);
        }
        // Through the rest of the animation's time the pill keeps its size only without motion, and it ends on
        // the tab.
        bool resized = false;
        runEventsUntil([&] {
            resized = resized || pill->size() != QSize(96, 28);
            return slide->state() == QAbstractAnimation::Stopped && !row.reduceMotion;
        }, row.reduceMotion ? 650 : 10000);
        EXPECT_EQ(resized, !row.reduceMotion);
        EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
        EXPECT_EQ(pill->geometry(), onDocs);
        popover->cancel();
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// A tab under the pointer shows a faint fill unless it is the selected one; only the shown page's copy
// buttons keep the arrow cursor and take clicks, the others are neither shown nor given the cursor.
TEST_F(ExtensionPanel, TheHelpTabsHoverAndOnlyTheShownPageTakesTheCursor) {
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* help = control<ui::editor::MarkdownMermaidHelp>(*popover, QStringLiteral("markdown.diagram.help"));
    auto* tabs = control<QWidget>(*popover, QStringLiteral("markdown.diagram.help.tabs"));
    ASSERT_TRUE(help && tabs);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.basic")), Qt::LeftButton);
    ASSERT_TRUE(help->expanded());
    // The colour drawn 8 points in from a tab's left edge, half way down.
    const auto shade = [&](const char* tab) {
        auto* button = control(*popover, QStringLiteral("markdown.diagram.help.") + tab);
        QApplication::processEvents();
        const QImage picture = tabs->grab().toImage();
        const QPoint at = button->geometry().topLeft() + QPoint(8, 14);
        return picture.pixelColor(at * picture.devicePixelRatio());
    };
    // The offscreen platform moves no real pointer: the tab is marked as under it, as Qt marks it on entering.
    const auto hover = [&](const char* tab) {
        for (const char* other : {"basic", "ai", "docs"})
            control(*popover, QStringLiteral("markdown.diagram.help.") + other)->setAttribute(Qt::WA_UnderMouse, false);
        if (!tab) return true;
        auto* button = control(*popover, QStringLiteral("markdown.diagram.help.") + tab);
        button->setAttribute(Qt::WA_UnderMouse, true);
        return button->underMouse();
    };
    hover(nullptr);
    const QColor basic = shade("basic"), ai = shade("ai");
    ASSERT_TRUE(hover("basic"));
    EXPECT_EQ(shade("basic"), basic) << "the selected tab shows no hover fill";
    ASSERT_TRUE(hover("ai"));
    EXPECT_NE(shade("ai"), ai) << "another tab does";
    hover(nullptr);
    EXPECT_EQ(shade("ai"), ai);

    for (const char* tab : {"basic", "ai", "docs"}) {
        SCOPED_TRACE(tab);
        QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.") + tab), Qt::LeftButton);
        QApplication::processEvents();
        const QString page = QStringLiteral("markdown.diagram.help.") + tab + QStringLiteral(".page");
        const auto copies = help->findChildren<ui::editor::MarkdownTimedCopyButton*>();
        ASSERT_EQ(copies.size(), 7);  // six examples and the prompt
        for (auto* copy : copies) {
            bool onPage = false;
            for (QWidget* up = copy; up && !onPage; up = up->parentWidget()) onPage = up->objectName() == page;
            QAbstractButton* button = copy->button();
            EXPECT_EQ(button->isVisible(), onPage) << button->objectName().toStdString();
            EXPECT_EQ(button->testAttribute(Qt::WA_SetCursor), onPage) << button->objectName().toStdString();
            if (onPage) EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
        }
        for (const char* card : {"intro", "flowchart"})
            EXPECT_EQ(control<QWidget>(*popover, QStringLiteral("markdown.diagram.docs.") + card)->isVisible(),
                      QByteArray(tab) == "docs");
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// A screen reader hears each help tab as a button, selected while it is the chosen tab, whether the tab was
// chosen by a click or by the reader's own press action.
TEST_F(ExtensionPanel, TheHelpTabsTellScreenReadersWhichOneIsSelected) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    const auto tab = [&](const char* name) { return control(*popover, QStringLiteral("markdown.diagram.help.") + name); };
    const struct {
        const char* press;  // none: as the help opens
        bool byReader;
        const char* selected;
    } rows[] = {
        {nullptr, false, "basic"},
        {"ai", false, "ai"},
        {"docs", true, "docs"},
        {"basic", false, "basic"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selected);
        if (row.press && row.byReader) {
            QAccessibleInterface* pressed = QAccessible::queryAccessibleInterface(tab(row.press));
            ASSERT_TRUE(pressed && pressed->actionInterface());
            pressed->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else if (row.press) {
            QTest::mouseClick(tab(row.press), Qt::LeftButton);
        }
        for (const char* name : {"basic", "ai", "docs"}) {
            SCOPED_TRACE(name);
            QAbstractButton* button = tab(name);
            QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(button);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->role(), QAccessible::Button);
            EXPECT_EQ(bool(reader->state().selected), QByteArray(name) == row.selected);
            EXPECT_FALSE(reader->state().checkable);
            EXPECT_EQ(reader->text(QAccessible::Name), button->text());
        }
    }
}

TEST_F(ExtensionPanel, FormulaTemplatesInsertAtTheSelectionAndADisplayFormulaTakesABackground) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mathBlock);
    ASSERT_NE(popover, nullptr);
    auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.formula.body"));
    auto* section = control<ui::editor::MarkdownFormulaTemplateSection>(*popover, QStringLiteral("markdown.formula.templates"));
    ASSERT_TRUE(field && section);
    // The templates take 0.52 of the editor's own height, within 124 and 260, and follow it when it changes.
    auto* editor = control<QWidget>(*popover, QStringLiteral("markdown.formula.editor"));
    ASSERT_NE(editor, nullptr);
    const auto templatesHeight = [](int editorHeight) { return int(std::min(std::max(0.52 * editorHeight, 124.0), 260.0)); };
    for (const int growth : {0, 160, -120}) {
        SCOPED_TRACE(growth);
        popover->panel()->resize(popover->panel()->width(), popover->panel()->height() + growth);
        QApplication::processEvents();
        EXPECT_EQ(section->height(), templatesHeight(editor->height())) << editor->height();
    }
    auto columns = [&] { return qobject_cast<QGridLayout*>(section->grid()->widget()->layout())->columnCount(); };
    EXPECT_EQ(section->category(), markdown::extensions::MarkdownFormulaCategory::symbols);
    EXPECT_EQ(columns(), 6);
    // The selected tab is marked for screen readers from the start and follows the choice; a tile is named
    // and described by its template and shows no tooltip of its own.
    const auto tabSelected = [&](const char* category) {
        QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(control(*popover, QStringLiteral("markdown.formula.category.") + QLatin1String(category)));
        return tab && tab->state().selected;
    };
    EXPECT_TRUE(tabSelected("symbols"));
    EXPECT_FALSE(tabSelected("math"));
    for (auto* tile : section->grid()->widget()->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(tile->accessibleName().isEmpty()) << tile->objectName().toStdString();
        EXPECT_TRUE(tile->toolTip().isEmpty()) << tile->objectName().toStdString();
    }
    ASSERT_TRUE(runEventsUntil([&] { return section->renderedThumbnails() > 0; }));
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.category.math")), Qt::LeftButton);
    EXPECT_TRUE(tabSelected("math"));
    // The capsule slides to the chosen tab over 0.2 s on the kit's ease-in-out curve.
    {
        const auto animations = section->findChildren<QPropertyAnimation*>();
        const auto slide = std::find_if(animations.begin(), animations.end(), [](QPropertyAnimation* animation) {
            return animation->propertyName() == "geometry";
        });
        ASSERT_NE(slide, animations.end());
        EXPECT_EQ((*slide)->duration(), 200);
        const QEasingCurve kit = ui::easeInOutCurve();
        for (const qreal progress : {0.1, 0.25, 0.5, 0.8})
            EXPECT_NEAR((*slide)->easingCurve().valueForProgress(progress), kit.valueForProgress(progress), 1e-6) << progress;
    }
    EXPECT_FALSE(tabSelected("symbols"));
    EXPECT_EQ(columns(), 3);
    EXPECT_EQ(section->grid()->verticalScrollBar()->value(), 0);
    ASSERT_TRUE(runEventsUntil([&] { return section->renderedThumbnails() >= 3; }));
    // A switch to dark draws the thumbnails again, in light ink.
    {
        const QImage before = section->thumbnails().at(0);
        ui::setCurrentAppearance(ui::ThemeAppearance::dark);
        ASSERT_TRUE(runEventsUntil([&] {
            const QImage now = section->thumbnails().at(0);
            return section->isDark() && !now.isNull() && now.cacheKey() != before.cacheKey();
        }));
        const QImage ink = section->thumbnails().at(0).convertToFormat(QImage::Format_ARGB32);
        long long sum = 0, count = 0;
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x)
                if (qAlpha(ink.pixel(x, y)) > 200) {
                    sum += qRed(ink.pixel(x, y));
                    ++count;
                }
        ASSERT_GT(count, 0);
        EXPECT_GT(sum / count, 128);
        savePictures(*popover, "formula-templates-dark-zh");
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        ASSERT_TRUE(runEventsUntil([&] { return !section->isDark() && !popover->model().isRendering(); }));
    }

    // The template replaces the selection, the caret after it, and one undo takes it back.
    const QString body = field->toPlainText();
    const qsizetype from = body.indexOf(QStringLiteral("\\frac"));
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(int(from));
    cursor.setPosition(int(body.size()), QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.template.fraction")), Qt::LeftButton);
    EXPECT_EQ(field->toPlainText(), body.left(from) + QStringLiteral("\\frac{a}{b}"));
    EXPECT_EQ(field->textCursor().position(), field->toPlainText().size());
    EXPECT_EQ(popover->model().formulaBody(), field->toPlainText());
    ASSERT_TRUE(runEventsUntil([&] { return popover->model().formulaPreviewIsValid(); }));
    savePictures(*popover, "formula-templates-light-zh");
    // The picture is shown larger than rendered while the pane has room.
    {
        auto* shown = control<QLabel>(*popover, QStringLiteral("markdown.formula.preview"));
        const QSizeF natural = popover->model().previewSize();
        ASSERT_FALSE(shown->pixmap().isNull());
        const QSizeF size = shown->pixmap().deviceIndependentSize();
        EXPECT_GT(size.width(), natural.width() + 10);
        EXPECT_LE(size.width(), 1.5 * natural.width() + 1);
        EXPECT_LE(size.height(), shown->contentsRect().height() - 24 + 1);
    }
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->toPlainText(), body);

    // A display formula's background: the preview takes its colour and the source its comment.
    QTest::mouseClick(control(*popover, QStringLiteral("markdown.formula.background.green")), Qt::LeftButton);
    EXPECT_EQ(popover->model().formulaBackground(), md::MarkdownBlockBackground::green);
    EXPECT_TRUE(popover->model().source().endsWith(md::appearanceComment(md::MarkdownBlockBackground::green)));
    auto* preview = control<QLabel>(*popover, QStringLiteral("markdown.formula.preview"));
    EXPECT_EQ(preview->palette().color(QPalette::Window), md::fillColor(md::MarkdownBlockBackground::green, false));
    ASSERT_TRUE(runEventsUntil([&] { return popover->model().formulaPreviewIsValid(); }));
    savePictures(*popover, "formula-green-light-zh");

    // Clear empties the body in one step and turns itself off.
    auto* clear = control(*popover, QStringLiteral("markdown.formula.clear"));
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(field->toPlainText(), QString());
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(preview->text(), zh("markdown.formula.empty"));
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->toPlainText(), body);
    // Ctrl+W closes the panel without saving; Ctrl+Shift+W does not.
    QTest::keyClick(popover->panel(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(MarkdownExtensionSourcePopover::openFor(view), popover);
    QTest::keyClick(popover->panel(), Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));

    // Only white space in the body: the preview says the formula is empty, while Clear stays on to remove it.
    {
        auto* spaced = openPanel(md::MarkdownExtensionKind::mathBlock);
        ASSERT_NE(spaced, nullptr);
        auto* typed = control<ui::editor::MarkdownSourceTextView>(*spaced, QStringLiteral("markdown.formula.body"));
        auto* clearButton = control(*spaced, QStringLiteral("markdown.formula.clear"));
        auto* shownPreview = control<QLabel>(*spaced, QStringLiteral("markdown.formula.preview"));
        ASSERT_TRUE(typed && clearButton && shownPreview);
        struct Row {
            QString typed;
            bool placeholder;
        };
        for (const Row& row : {Row{QStringLiteral("   "), true}, Row{QStringLiteral(" "), true},
                               Row{QStringLiteral("  x "), false}}) {
            SCOPED_TRACE(row.typed.toStdString());
            typed->setFocus();
            typed->selectAll();
            QTest::keyClick(typed, Qt::Key_Delete);
            QTest::keyClicks(typed, row.typed);
            QApplication::processEvents();
            ASSERT_EQ(typed->toPlainText(), row.typed);
            EXPECT_TRUE(clearButton->isEnabled());
            EXPECT_EQ(shownPreview->text() == zh("markdown.formula.empty"), row.placeholder) << shownPreview->text().toStdString();
        }
        QTest::mouseClick(clearButton, Qt::LeftButton);
        EXPECT_EQ(typed->toPlainText(), QString());
        EXPECT_FALSE(clearButton->isEnabled());
        QTest::keyClick(spaced->panel(), Qt::Key_Escape);
        ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    }

    // An inline formula has the placement hint where the picker would be.
    auto* inlinePopover = openPanel(md::MarkdownExtensionKind::mathInline);
    ASSERT_NE(inlinePopover, nullptr);
    EXPECT_EQ(inlinePopover->panel()->findChild<QWidget*>(QStringLiteral("markdown.formula.background")), nullptr);
    auto* hint = control<QLabel>(*inlinePopover, QStringLiteral("markdown.formula.placementHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->height(), 24);
    savePictures(*inlinePopover, "formula-inline-light-zh");
}

// The card's buttons are the kit's and the modals' own: Delete destructive, Cancel and Save the footer buttons of
// modals; Return on the card saves; the card's outline has continuous corners of 16.
TEST_F(ExtensionPanel, TheCardsButtonsAreTheModalsOwnAndReturnSaves) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* remove = qobject_cast<ui::KitButton*>(control(*popover, QStringLiteral("markdown.source.delete")));
    auto* cancel = control(*popover, QStringLiteral("markdown.source.cancel"));
    auto* save = control(*popover, QStringLiteral("markdown.source.save"));
    ASSERT_TRUE(remove && cancel && save);
    EXPECT_EQ(remove->style(), ui::ButtonStyle::destructive);
    const std::unique_ptr<QAbstractButton> footer(ui::makeModalActionButton(QStringLiteral("x"), true));
    EXPECT_EQ(typeid(*cancel), typeid(*footer));
    EXPECT_EQ(typeid(*save), typeid(*footer));
    {
        test::PaintedPaths paths(popover->panel()->size());
        popover->panel()->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const QRectF card = QRectF(popover->panel()->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const auto fills = paths.paintedWithin(card);
        ASSERT_FALSE(fills.empty());
        EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front().path, ui::continuousRoundedRect(card, 16)));
    }

    // Return while the focus is on the card, not in the source, saves the changed diagram.
    auto* field = popover->panel()->findChild<QPlainTextEdit*>(QStringLiteral("markdown.extension.source"));
    ASSERT_NE(field, nullptr);
    QString text = field->toPlainText();
    text.replace(QStringLiteral("B[Finish]"), QStringLiteral("B[Done]"));
    field->setPlainText(text);
    ASSERT_TRUE(runEventsUntil([&] { return save->isEnabled(); }));
    popover->panel()->setFocus();
    QTest::keyClick(popover->panel(), Qt::Key_Return);
    ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("B[Done]")));
}

// The formula editor's own controls: the clear button in the compact style with its hint above it, a regular
// preview title, the failure's message in the app's tooltip of the status, and the caret reported to the model.
TEST_F(ExtensionPanel, TheFormulaEditorsClearButtonStatusAndCaretFollowTheirStyles) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mathInline);
    ASSERT_NE(popover, nullptr);
    auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.formula.body"));
    auto* clear = qobject_cast<ui::KitButton*>(control(*popover, QStringLiteral("markdown.formula.clear")));
    auto* status = control<QLabel>(*popover, QStringLiteral("markdown.formula.previewStatus"));
    ASSERT_TRUE(field && clear && status);
    EXPECT_EQ(clear->style(), ui::ButtonStyle::compactSecondary);
    EXPECT_EQ(clear->symbol(), "eraser");
    EXPECT_EQ(clear->text(), zh("markdown.formula.clear"));
    EXPECT_EQ(ui::attachedTooltip(clear), zh("markdown.formula.clearHint"));
    EXPECT_TRUE(clear->toolTip().isEmpty());
    QLabel* title = nullptr;
    for (auto* label : status->parentWidget()->findChildren<QLabel*>())
        if (label->text() == zh("markdown.diagram.preview")) title = label;
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->font().weight(), QFont::Normal);
    // The code column's header is 18 high; the code box is a continuous rounded shape of radius 9.
    QLabel* codeTitle = nullptr;
    for (auto* label : popover->panel()->findChildren<QLabel*>())
        if (label->text() == zh("markdown.formula.code")) codeTitle = label;
    ASSERT_NE(codeTitle, nullptr);
    EXPECT_EQ(codeTitle->parentWidget()->height(), 18);
    {
        QWidget* box = field->parentWidget();
        test::PaintedPaths paths(box->size());
        box->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const auto fills = paths.paintedWithin(QRectF(box->rect()));
        const QPainterPath shape = ui::continuousRoundedRect(QRectF(box->rect()), 9);
        EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](const auto& fill) {
            return fill.filled && test::PaintedPaths::sameOutline(fill.path, shape);
        })) << fills.size();
    }

    // The caret's place in the body goes to the model as it moves.
    field->setFocus();
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(1);
    cursor.setPosition(3, QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    QApplication::processEvents();
    EXPECT_EQ(popover->model().selectedSourceRange(), (md::TextRange{1, 2}));

    // A dollar sign in an inline body: the status names the failure, the tooltip below it gives the message.
    field->moveCursor(QTextCursor::End);
    QTest::keyClicks(field, QStringLiteral("$"));
    ASSERT_TRUE(runEventsUntil([&] { return popover->model().previewError().has_value(); }));
    EXPECT_EQ(status->text(), zh("markdown.formula.invalid"));
    EXPECT_EQ(ui::attachedTooltip(status), *popover->model().previewError());
    EXPECT_TRUE(status->toolTip().isEmpty());
}

// Drags the split's divider to `x` in the split's coordinates.
void dragDivider(ui::editor::MarkdownMermaidSplitView& split, int x) {
    QSplitterHandle* handle = split.handle(1);
    const QPoint start = handle->rect().center();
    const QPoint to = split.mapToGlobal(QPoint(x, start.y()));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(start), QPointF(handle->mapToGlobal(start)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(handle->mapFromGlobal(to)), QPointF(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(handle->mapFromGlobal(to)), QPointF(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
    QApplication::processEvents();
}

// The divider starts at 40 % and stays within 28 % to 65 %; the preview renders again at a new width and
// in a new appearance, not for anything else.
TEST_F(ExtensionPanel, TheDividerKeepsItsRangeAndThePreviewFollowsWidthAndAppearance) {
    openNote();
    auto* popover = openPanel(md::MarkdownExtensionKind::mermaid);
    ASSERT_NE(popover, nullptr);
    auto* split = control<ui::editor::MarkdownMermaidSplitView>(*popover, QStringLiteral("markdown.diagram.split"));
    ASSERT_NE(split, nullptr);
    auto& model = popover->model();
    ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering() && !model.preview().isNull(); }));
    QApplication::processEvents();
    EXPECT_FALSE(model.isRendering());  // a settled panel asks for nothing more
    const int width = split->width();
    EXPECT_NEAR(split->sizes().at(0), 0.4 * width, 2);
    // Each pane also keeps its own least width.
    const int least = std::max(int(std::ceil(0.28 * width)), split->widget(0)->minimumWidth());
    const int most = std::min(int(std::floor(0.65 * width)), width - split->handleWidth() - split->widget(1)->minimumWidth());
    dragDivider(*split, 0);
    EXPECT_NEAR(split->sizes().at(0), least, 2);
    EXPECT_GE(split->sizes().at(0), int(std::ceil(0.28 * width)) - 1);
    // The preview pane grew: a new render at its width.
    EXPECT_TRUE(runEventsUntil([&] { return model.isRendering(); }));
    ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering(); }));
    dragDivider(*split, width);
    EXPECT_NEAR(split->sizes().at(0), most, 2);
    EXPECT_LE(split->sizes().at(0), int(std::floor(0.65 * width)) + 1);
    ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering(); }));
    savePictures(*popover, "diagram-divider-right-light-zh");
    const QImage light = model.preview();
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    EXPECT_TRUE(runEventsUntil([&] { return model.isRendering(); }));
    ASSERT_TRUE(runEventsUntil([&] { return !model.isRendering(); }));
    EXPECT_NE(model.preview().cacheKey(), light.cacheKey());
    savePictures(*popover, "diagram-divider-right-dark-zh");
}

// A switch of appearance while the panel is open gives its fields, the protected fence lines, the formula's
// subtitle and the error line the colours of the new appearance.
TEST_F(ExtensionPanel, TheFieldsAndLabelsTakeTheColoursOfANewAppearance) {
    enum class Opened { diagram, formula, wholeNote };
    const auto dark = ui::ThemeAppearance::dark;
    const auto colour = [](QWidget* widget, QPalette::ColorRole role) { return widget->palette().color(role); };
    openNote();
    for (const Opened opened : {Opened::diagram, Opened::formula, Opened::wholeNote}) {
        SCOPED_TRACE(int(opened));
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        QApplication::processEvents();
        auto* popover = opened == Opened::wholeNote ? MarkdownExtensionSourcePopover::open(view, std::nullopt)
                        : openPanel(opened == Opened::diagram ? md::MarkdownExtensionKind::mermaid : md::MarkdownExtensionKind::mathBlock);
        ASSERT_NE(popover, nullptr);
        popover->model().setError(QStringLiteral("stale"));
        QApplication::processEvents();
        // The preview header's green dot, in the green of each appearance.
        const QString dotName = opened == Opened::diagram ? QStringLiteral("markdown.diagram.previewStatus.local")
                                                          : QStringLiteral("markdown.formula.previewStatus.local");
        auto* dot = opened == Opened::wholeNote ? nullptr : control<QWidget>(*popover, dotName);
        const auto dotColour = [&] { return dot->grab().toImage().pixelColor(2, 2); };
        if (opened != Opened::wholeNote) {
            ASSERT_NE(dot, nullptr);
            EXPECT_EQ(dot->size(), QSize(5, 5));
            EXPECT_EQ(dotColour(), ui::palette::green(ui::ThemeAppearance::light));
        }
        ui::setCurrentAppearance(dark);
        QApplication::processEvents();
        if (dot) EXPECT_EQ(dotColour(), ui::palette::green(dark));
        auto* error = control<QLabel>(*popover, QStringLiteral("markdown.source.error"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(colour(error, QPalette::WindowText), ui::palette::red(dark));
        if (opened == Opened::diagram) {
            auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.extension.source"));
            auto* prompt = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.diagram.ai.prompt"));
            ASSERT_TRUE(field && prompt);
            ASSERT_TRUE(field->protectedSource());
            EXPECT_EQ(colour(field, QPalette::Text), ui::palette::primaryText(dark));
            const QList<QTextLayout::FormatRange> fence = field->document()->firstBlock().layout()->formats();
            ASSERT_FALSE(fence.isEmpty());
            EXPECT_EQ(fence.first().format.foreground().color(), ui::palette::secondaryText(dark));
            EXPECT_EQ(colour(prompt, QPalette::Text), ui::palette::primaryText(dark));
            EXPECT_EQ(colour(prompt, QPalette::Base), ui::palette::withOpacity(ui::palette::primaryText(dark), 0.035));
            // Also below the clear scroll areas of the help pages.
            auto* example = control<QLabel>(*popover, QStringLiteral("markdown.diagram.syntax.label.example"));
            ASSERT_NE(example, nullptr);
            EXPECT_EQ(colour(example, QPalette::WindowText), ui::palette::secondaryText(dark));
        } else if (opened == Opened::formula) {
            auto* subtitle = control<QLabel>(*popover, QStringLiteral("markdown.source.subtitle"));
            ASSERT_NE(subtitle, nullptr);
            EXPECT_EQ(colour(subtitle, QPalette::WindowText), ui::palette::secondaryText(dark));
        } else {
            auto* field = control<ui::editor::MarkdownSourceTextView>(*popover, QStringLiteral("markdown.extension.source"));
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(colour(field, QPalette::Text), ui::palette::primaryText(dark));
            EXPECT_EQ(colour(field, QPalette::Base), ui::palette::withOpacity(ui::palette::primaryText(dark), 0.035));
        }
        popover->cancel();
        QApplication::processEvents();
    }
}

// The previews and the AI prompt are rounded to 9 points, the card showing in their corners, with a faint
// line of the primary colour just inside their edge; the plain source field is rounded to 8 without a line.
TEST_F(ExtensionPanel, ThePanesAreRoundedWithAFaintLineInside) {
    struct Pane {
        md::MarkdownExtensionKind kind;
        const char* name;
        double line;            // the line's share of the primary colour
        const char* helpTab;    // the help page that shows the pane
        const char* background; // a swatch chosen first
        bool wholeNote = false;
    };
    const Pane panes[] = {{md::MarkdownExtensionKind::mermaid, "markdown.diagram.preview", 0.12, nullptr, nullptr},
                          {md::MarkdownExtensionKind::mermaid, "markdown.diagram.ai.prompt", 0.10, "ai", nullptr},
                          {md::MarkdownExtensionKind::mathBlock, "markdown.formula.preview", 0.12, nullptr,
                           "markdown.formula.background.pink"},
                          // The whole note's plain field: rounded to 8 points, with no line.
                          {md::MarkdownExtensionKind::callout, "markdown.extension.source", 0, nullptr, nullptr, true}};
    const auto blend = [](QColor under, QColor over, double share) {
        return QColor(qRound(under.red() * (1 - share) + over.red() * share), qRound(under.green() * (1 - share) + over.green() * share),
                      qRound(under.blue() * (1 - share) + over.blue() * share));
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
    };
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        md::MarkdownTheme::setDarkAppearance(appearance == ui::ThemeAppearance::dark);
        openNote();
        view->refreshAppearance();
        for (const Pane& pane : panes) {
            const std::string label = std::string(pane.name) + (appearance == ui::ThemeAppearance::dark ? " dark" : " light");
            auto* popover = pane.wholeNote ? MarkdownExtensionSourcePopover::open(view, std::nullopt) : openPanel(pane.kind);
            ASSERT_NE(popover, nullptr) << label;
            if (pane.helpTab) QTest::mouseClick(control(*popover, QStringLiteral("markdown.diagram.help.") + QLatin1String(pane.helpTab)), Qt::LeftButton);
            if (pane.background) QTest::mouseClick(control(*popover, QString::fromLatin1(pane.background)), Qt::LeftButton);
            runEventsUntil([&] { return !popover->model().isRendering(); });
            QApplication::processEvents();
            auto* widget = control<QWidget>(*popover, QString::fromLatin1(pane.name));
            ASSERT_NE(widget, nullptr) << label;
            // As the card shows it: a block colour may be translucent over the card.
            const QImage picture =
                popover->panel()->grab(QRect(widget->mapTo(popover->panel(), QPoint()), widget->size())).toImage();
            const QColor card = ui::palette::themeChromeColor();
            const QColor corner = picture.pixelColor(0, 0);
            EXPECT_TRUE(near(corner, card)) << label << ": corner " << corner.name().toStdString();
            const QColor inside = picture.pixelColor(picture.width() / 2, 4);
            const QColor edge = picture.pixelColor(0, picture.height() / 2);
            const QColor wanted = blend(inside, ui::palette::primaryText(), pane.line);
            EXPECT_TRUE(near(edge, wanted)) << label << ": edge " << edge.name().toStdString() << " for " << wanted.name().toStdString();
            if (pane.background) {
                // The block's colour fills the pane but not its corners.
                EXPECT_FALSE(near(inside, card)) << label;
            }
            if (appearance == ui::ThemeAppearance::light)
                saveViewPicture(*popover->panel(), std::string("extensions-rounded-") + pane.name + "-light");
            else
                saveViewPicture(*popover->panel(), std::string("extensions-rounded-") + pane.name + "-dark");
            popover->cancel();
            ASSERT_TRUE(runEventsUntil([&] { return MarkdownExtensionSourcePopover::openFor(view) == nullptr; }));
        }
    }
}

// The selection pill rises to 1.18 times its width in a tenth of a second, springs back within the next
// fifth, and slides to its tab on a spring that does not overshoot.
TEST(MermaidHelpPill, SwellsSettlesAndSlidesWithoutOvershoot) {
    using Help = ui::editor::MarkdownMermaidHelp;
    struct Row {
        double seconds, stretch;
    };
    for (const Row& row : {Row{0, 1.0}, Row{0.05, 1.09}, Row{0.1, 1.18}, Row{0.3, 1.0}, Row{0.45, 1.0}}) {
        EXPECT_NEAR(Help::pillState(row.seconds, 3, 199).stretch, row.stretch, 1e-6) << row.seconds;
    }
    const double midway = Help::pillState(0.2, 3, 199).stretch;
    EXPECT_GT(midway, 1.0);
    EXPECT_LT(midway, 1.25);
    double last = 3;
    for (double t = 0; t <= 0.6; t += 0.02) {
        const double x = Help::pillState(t, 3, 199).x;
        EXPECT_GE(x, last - 1e-9) << t;
        EXPECT_LE(x, 199 + 1e-9) << t;
        last = x;
    }
    EXPECT_NEAR(Help::pillState(0.3, 3, 199).x, 199, 0.02 * 196);  // the bulk of the way in 0.3 s
    EXPECT_DOUBLE_EQ(Help::pillState(Help::pillAnimationMilliseconds / 1000.0, 3, 199).x, 199);
    // Back to the left the same way.
    EXPECT_NEAR(Help::pillState(0.3, 199, 3).x, 3, 0.02 * 196);
}

// The formula editor's handle: insertions go the way of typing (a delimited formula over the whole text
// becomes its body, at the caret it goes in as it stands), and with the field gone nothing happens.
TEST(FormulaInputController, InsertsLikeTypingAndDoesNothingWithoutItsField) {
    struct Row {
        QString before;
        int caret;
        QString inserted;
        bool replacingAll;
        QString after;
    };
    const Row rows[] = {{QString(), 0, QStringLiteral("$$x^2$$"), true, QStringLiteral("x^2")},
                        {QStringLiteral("a+b"), 1, QStringLiteral("$$x$$"), true, QStringLiteral("x")},
                        {QStringLiteral("a+b"), 1, QStringLiteral("$y$"), false, QStringLiteral("a$y$+b")},
                        {QStringLiteral("a+b"), 3, QString(), true, QString()}};
    for (const Row& row : rows) {
        ui::editor::MarkdownFormulaInputController input;
        auto field = std::make_unique<ui::editor::MarkdownSourceTextView>();
        input.setTextView(field.get());
        field->setPlainText(row.before);
        QTextCursor caret = field->textCursor();
        caret.setPosition(row.caret);
        field->setTextCursor(caret);
        input.insert(row.inserted, row.replacingAll);
        EXPECT_EQ(field->toPlainText(), row.after) << row.inserted.toStdString();
        field->undo();
        EXPECT_EQ(field->toPlainText(), row.before) << "one undo step for " << row.inserted.toStdString();
        field.reset();
        EXPECT_EQ(input.textView(), nullptr);
        input.insert(QStringLiteral("z"), false);  // no field: nothing to do
    }
}

// An insertion is a step of its own in the field's history: it neither joins the typing before it nor the
// typing after it.
TEST(FormulaInputController, AnInsertionIsOneUndoStepBetweenTypedText) {
    struct Row {
        const char* name;
        QString inserted;
        bool replacingAll;
        QString afterInsertion;
    };
    const Row rows[] = {{"at the caret", QStringLiteral("\\alpha"), false, QStringLiteral("a+\\alpha")},
                        {"over the whole text", QStringLiteral("x^2"), true, QStringLiteral("x^2")},
                        {"clearing", QString(), true, QString()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ui::editor::MarkdownFormulaInputController input;
        ui::editor::MarkdownSourceTextView field;
        input.setTextView(&field);
        QTest::keyClicks(&field, QStringLiteral("a+"));
        ASSERT_EQ(field.toPlainText(), QStringLiteral("a+"));
        input.insert(row.inserted, row.replacingAll);
        EXPECT_EQ(field.toPlainText(), row.afterInsertion);
        EXPECT_FALSE(field.textCursor().hasSelection());
        EXPECT_EQ(field.textCursor().position(), row.afterInsertion.size());
        QTest::keyClicks(&field, QStringLiteral("b"));
        field.undo();
        EXPECT_EQ(field.toPlainText(), row.afterInsertion) << "the typing after the insertion is its own step";
        field.undo();
        EXPECT_EQ(field.toPlainText(), QStringLiteral("a+")) << "the insertion is one step";
        field.undo();
        EXPECT_EQ(field.toPlainText(), QString());
    }
    // Clearing an empty field changes nothing and leaves no step.
    ui::editor::MarkdownFormulaInputController input;
    ui::editor::MarkdownSourceTextView field;
    input.setTextView(&field);
    const int steps = field.document()->availableUndoSteps();
    input.insert(QString(), true);
    EXPECT_EQ(field.document()->availableUndoSteps(), steps);
}

// An insertion over a selection replaces the selected text only, leaves the caret after what went in with
// nothing selected, and is undone in one step; a selection that covers the whole formula takes a delimited
// formula's body.
TEST(FormulaInputController, AnInsertionReplacesTheSelectionAndLeavesTheCaretAfterIt) {
    struct Row {
        QString before;
        int from, to;
        QString inserted;
        QString after;
        int caret;
    };
    const Row rows[] = {{QStringLiteral("a+b+c"), 2, 3, QStringLiteral("\\frac{x}{y}"), QStringLiteral("a+\\frac{x}{y}+c"), 13},
                        {QStringLiteral("a+b+c"), 4, 1, QStringLiteral("z"), QStringLiteral("azc"), 2},
                        {QStringLiteral("a+b"), 0, 3, QStringLiteral("$x$"), QStringLiteral("x"), 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.inserted.toStdString());
        ui::editor::MarkdownFormulaInputController input;
        ui::editor::MarkdownSourceTextView field;
        input.setTextView(&field);
        field.setPlainText(row.before);
        QTextCursor selection = field.textCursor();
        selection.setPosition(row.from);
        selection.setPosition(row.to, QTextCursor::KeepAnchor);
        field.setTextCursor(selection);
        input.insert(row.inserted, false);
        EXPECT_EQ(field.toPlainText(), row.after);
        EXPECT_FALSE(field.textCursor().hasSelection());
        EXPECT_EQ(field.textCursor().position(), row.caret);
        field.undo();
        EXPECT_EQ(field.toPlainText(), row.before);
    }
}

// The divider alone: 40 % on the first layout, then never below 28 % or beyond 65 % of the width.
TEST(MermaidSplit, TheDividerStartsAtFortyPercentAndStaysInItsRange) {
    ui::editor::MarkdownMermaidSplitView split;
    split.addWidget(new QWidget);
    split.addWidget(new QWidget);
    split.resize(1000, 300);
    split.show();
    QApplication::processEvents();
    ASSERT_TRUE(split.positioned());
    EXPECT_NEAR(split.sizes().at(0), 400, 2);
    struct Row {
        int to, expected;
    };
    for (const Row& row : {Row{0, 280}, Row{500, 500}, Row{990, 650}, Row{100, 280}}) {
        dragDivider(split, row.to);
        EXPECT_NEAR(split.sizes().at(0), row.expected, 2) << "dragged to " << row.to;
    }
    // A later resize keeps the position the user chose rather than going back to 40 %.
    split.resize(1100, 300);
    QApplication::processEvents();
    EXPECT_NEAR(split.sizes().at(0), 280, 30);
}

// A formula's picture is shown up to one and a half times its rendered size, inside the pane's margins.
TEST(FormulaPreview, PictureSizeWithinThePane) {
    struct Row {
        QSizeF picture, pane, shown;
    };
    const Row rows[] = {{{100, 20}, {400, 300}, {150, 30}},      // small: one and a half times
                        {{500, 50}, {400, 300}, {376, 37.6}},    // wide: the pane's width less 24
                        {{100, 400}, {400, 300}, {69, 276}},     // tall: the pane's height less 24
                        {{100, 20}, {10, 10}, {1, 0.2}}};        // a tiny pane still shows something
    for (const Row& row : rows) {
        const QSizeF shown = MarkdownExtensionSourcePopover::formulaPictureSize(row.picture, row.pane);
        EXPECT_NEAR(shown.width(), row.shown.width(), 0.01) << row.picture.width() << " in " << row.pane.width();
        EXPECT_NEAR(shown.height(), row.shown.height(), 0.01) << row.picture.width() << " in " << row.pane.width();
    }
}

TEST(CopyFeedback, ASecondCopyRestartsTheTimeAndTheLookEndsByItself) {
    ui::editor::MarkdownCopyFeedback feedback;
    ASSERT_TRUE(feedback.copy(QStringLiteral("one"), std::chrono::milliseconds(3000)));
    EXPECT_TRUE(feedback.copied());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("one"));
    // Some of the time has run (the look still shows): the second copy gives it back.
    ASSERT_TRUE(runEventsUntil([&] { return feedback.remainingMilliseconds() < 2500; }, 10000));
    ASSERT_TRUE(feedback.copied());
    const int before = feedback.remainingMilliseconds();
    ASSERT_TRUE(feedback.copy(QStringLiteral("two"), std::chrono::milliseconds(3000)));
    EXPECT_GT(feedback.remainingMilliseconds(), before);
    EXPECT_TRUE(feedback.copied());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("two"));
    EXPECT_TRUE(runEventsUntil([&] { return !feedback.copied(); }, 20000));
}

// Another program taking the clipboard back at once is a write that did not hold: the look stays as it was, both
// before any copy and while an earlier copy's look is showing (its time is not restarted).
TEST(CopyFeedback, AWriteThatDoesNotHoldLeavesTheLookAsItWas) {
    QClipboard* clipboard = QApplication::clipboard();
    bool taking = false;
    const auto takeBack = [&] {
        if (taking && clipboard->text() != QStringLiteral("someone else's")) clipboard->setText(QStringLiteral("someone else's"));
    };
    QObject thief;
    QObject::connect(clipboard, &QClipboard::dataChanged, &thief, takeBack);
    ui::editor::MarkdownCopyFeedback feedback;
    int changes = 0;
    QObject::connect(&feedback, &ui::editor::MarkdownCopyFeedback::changed, &feedback, [&] { ++changes; });

    taking = true;
    EXPECT_FALSE(feedback.copy(QStringLiteral("one"), std::chrono::milliseconds(60000)));
    EXPECT_FALSE(feedback.copied());
    EXPECT_EQ(changes, 0);

    taking = false;
    ASSERT_TRUE(feedback.copy(QStringLiteral("two"), std::chrono::milliseconds(60000)));
    ASSERT_TRUE(feedback.copied());
    QTest::qWait(50);
    const int before = feedback.remainingMilliseconds();
    changes = 0;
    taking = true;
    EXPECT_FALSE(feedback.copy(QStringLiteral("three"), std::chrono::milliseconds(60000)));
    EXPECT_TRUE(feedback.copied());
    EXPECT_LE(feedback.remainingMilliseconds(), before);
    EXPECT_EQ(changes, 0);
}

// Both layouts of the copy button: the style and symbol of each, and the arrow-cursor area behind the button,
// which `cursorEnabled` switches off while the button goes on copying.
TEST(TimedCopyButton, TheCursorAreaBehindFollowsCursorEnabledAndTheButtonStaysUsable) {
    const struct {
        const char* name;
        bool iconOnly;
        ui::ButtonStyle style;
        std::string symbol, copiedSymbol;
    } layouts[] = {{"text", false, ui::ButtonStyle::compactSecondary, "", ""},
                   {"icon", true, ui::ButtonStyle::icon, "square.on.square", "checkmark"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        QWidget host;
        auto* copy = new ui::editor::MarkdownTimedCopyButton(QStringLiteral("A --> B"), layout.iconOnly,
                                                            QStringLiteral("example.copy"), &host);
        host.resize(200, 60);
        copy->move(20, 10);
        host.show();
        QApplication::processEvents();
        auto* button = qobject_cast<ui::KitButton*>(copy->button());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->style(), layout.style);
        EXPECT_EQ(button->symbol(), layout.symbol);
        auto* area = copy->findChild<QWidget*>(QStringLiteral("markdown.diagram.controlCursor"));
        ASSERT_NE(area, nullptr);
        EXPECT_TRUE(area->isVisible());
        EXPECT_EQ(QRect(area->mapTo(copy, QPoint()), area->size()), button->geometry());
        EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
        EXPECT_TRUE(button->testAttribute(Qt::WA_SetCursor));

        copy->setCursorEnabled(false);
        EXPECT_FALSE(area->isVisible());
        EXPECT_FALSE(button->testAttribute(Qt::WA_SetCursor));  // the surrounding cursor shows
        EXPECT_TRUE(button->isEnabled());
        QApplication::clipboard()->clear();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("A --> B"));
        EXPECT_TRUE(copy->feedback().copied());
        EXPECT_EQ(button->symbol(), layout.copiedSymbol);
        copy->setCursorEnabled(true);
        EXPECT_TRUE(area->isVisible());
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    }
}

// The icon layout's "copied" word stays out of sight until a copy succeeds, also after the appearance changed
// (the labels of the panel take the new colours then), and the row keeps its width when the word appears.
TEST(TimedCopyButton, TheCopiedWordShowsOnlyAfterACopyInEitherAppearance) {
    const auto uniform = [](const QImage& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != image.pixel(0, 0)) return false;
        return true;
    };
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        QWidget host;
        auto* copy = new ui::editor::MarkdownTimedCopyButton(QStringLiteral("A --> B"), true, QStringLiteral("example.copy"), &host);
        host.resize(240, 60);
        copy->move(20, 10);
        host.show();
        QApplication::processEvents();
        ui::setCurrentAppearance(appearance == ui::ThemeAppearance::dark ? ui::ThemeAppearance::light : ui::ThemeAppearance::dark);
        ui::setCurrentAppearance(appearance);
        QApplication::processEvents();
        auto* word = copy->findChild<QLabel*>(QStringLiteral("example.copy.copied"));
        ASSERT_NE(word, nullptr);
        const QRect room = word->geometry();
        ASSERT_FALSE(room.isEmpty());
        const int width = copy->width();
        EXPECT_TRUE(uniform(copy->grab(room).toImage())) << "the word shows before any copy";
        QTest::mouseClick(copy->button(), Qt::LeftButton);
        ASSERT_TRUE(copy->feedback().copied());
        QApplication::processEvents();
        EXPECT_FALSE(uniform(copy->grab(room).toImage())) << "the word is missing after the copy";
        EXPECT_EQ(copy->width(), width);
        EXPECT_EQ(word->geometry(), room);
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// A click shows the copied look for two seconds, then the copy look by itself; its words (the text button's text,
// the icon's word beside it, the tooltip and the accessible name) are those of the language switched to meanwhile.
TEST_F(ExtensionPanel, ACopyButtonShowsTheCopiedLookForTwoSecondsInTheLanguageOfTheMoment) {
    const auto say = [](const char* key, const char* language) {
        return QString::fromStdString(L10n::localizedString(key, language));
    };
    ASSERT_NE(say("markdown.diagram.copied", "en"), say("markdown.diagram.copied", "zh-Hans"));
    ASSERT_NE(say("复制", "en"), say("复制", "zh-Hans"));
    for (const bool iconOnly : {false, true}) {
        SCOPED_TRACE(iconOnly ? "icon" : "text");
        setLanguage("zh-Hans-CN");
        QWidget host;
        auto* copy = new ui::editor::MarkdownTimedCopyButton(QStringLiteral("A --> B"), iconOnly, QStringLiteral("example.copy"), &host);
        host.resize(240, 60);
        host.show();
        QApplication::processEvents();
        const auto showsWords = [&](const char* key, const char* language) {
            const QString words = say(key, language);
            EXPECT_EQ(ui::attachedTooltip(copy), words);
            EXPECT_EQ(copy->accessibleName(), words);
            if (!iconOnly) EXPECT_EQ(copy->button()->text(), words);
            if (iconOnly)
                EXPECT_EQ(copy->findChild<QLabel*>(QStringLiteral("example.copy.copied"))->text(),
                          say("markdown.diagram.copied", language));
        };
        showsWords("复制", "zh-Hans");
        QTest::mouseClick(copy->button(), Qt::LeftButton);
        ASSERT_TRUE(copy->feedback().copied());
        const int left = copy->feedback().remainingMilliseconds();
        EXPECT_GT(left, 1000);
        EXPECT_LE(left, 2000);
        showsWords("markdown.diagram.copied", "zh-Hans");

        setLanguage("en");
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(copy, &change);
        showsWords("markdown.diagram.copied", "en");
        EXPECT_TRUE(runEventsUntil([&] { return !copy->feedback().copied(); }, 10000));
        showsWords("复制", "en");
    }
}

TEST(DiagramCanvasValue, JoinsTheLabelOfEveryLitElementAnUnlabelledOneToo) {
    const auto target = [](const QString& kind, const QString& label) {
        md::MarkdownDiagramTarget lit;
        lit.kind = kind;
        lit.label = label;
        lit.rect = QRectF(0, 0, 10, 10);
        return lit;
    };
    const struct {
        QList<md::MarkdownDiagramTarget> lit;
        QString value;
    } cases[] = {
        {{}, QString()},
        {{target("node", "Start")}, QStringLiteral("Start")},
        {{target("node", "Start"), target("edge", ""), target("node", "End")}, QStringLiteral("Start, , End")},
        {{target("edge", ""), target("node", "End")}, QStringLiteral(", End")},
    };
    ui::editor::MarkdownDiagramCanvas canvas;
    QImage picture(40, 30, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    for (const auto& row : cases) {
        canvas.setPreview(picture, QSizeF(40, 30), row.lit, QString(), Qt::white, Qt::gray);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(canvas.canvas())->text(QAccessible::Value), row.value) << row.lit.size();
    }
}

// The outline over a pane: the card's colour in the corners outside a continuous rounded shape, and the inner
// line on the same shape half a point inside (none at opacity 0).
TEST(PaneOutline, CutsContinuousCornersAndDrawsItsLineOnTheSameShape) {
    const struct {
        double radius, opacity;
    } outlines[] = {{9, 0.12}, {9, 0.10}, {8, 0}};
    for (const auto& o : outlines) {
        SCOPED_TRACE(o.radius);
        SCOPED_TRACE(o.opacity);
        QWidget pane;
        pane.resize(200, 120);
        auto* outline = new ui::editor::MarkdownPaneOutline(&pane, o.radius, o.opacity);
        test::PaintedPaths paths(outline->size());
        outline->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const QRectF whole(outline->rect());
        // A point of the corner where a circular corner and the continuous one disagree.
        const QPainterPath continuous = ui::continuousRoundedRect(whole, o.radius);
        QPainterPath circular;
        circular.addRoundedRect(whole, o.radius, o.radius);
        std::optional<QPointF> between;
        for (double x = 0.25; x < 2 * o.radius && !between; x += 0.25)
            for (double y = 0.25; y < 2 * o.radius && !between; y += 0.25)
                if (circular.contains(QPointF(x, y)) != continuous.contains(QPointF(x, y))) between = QPointF(x, y);
        ASSERT_TRUE(between);
        bool cornerFilled = false, stroked = false;
        for (const auto& painted : paths.painted()) {
            if (painted.filled && painted.path.contains(*between)) cornerFilled = true;
            if (painted.stroked) {
                stroked = true;
                EXPECT_TRUE(test::PaintedPaths::sameOutline(
                    painted.path, ui::continuousRoundedRect(whole.adjusted(0.5, 0.5, -0.5, -0.5), o.radius - 0.5)));
            }
        }
        // The card shows there exactly when the point lies outside the continuous shape.
        EXPECT_EQ(cornerFilled, !continuous.contains(*between));
        EXPECT_EQ(stroked, o.opacity > 0);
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

TEST(FormulaTemplateSectionHeight, IsHalfTheEditorWithinItsLimits) {
    const struct {
        int editor, templates;
    } rows[] = {{200, 124}, {238, 124}, {400, 208}, {500, 260}, {1000, 260}};
    for (const auto& row : rows)
        EXPECT_EQ(MarkdownExtensionSourcePopover::templateSectionHeight(row.editor), row.templates) << row.editor;
}

}  // namespace
}  // namespace tessaril::test

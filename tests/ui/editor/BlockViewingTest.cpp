// Tables and Mermaid diagrams of a note: their copy and enlarge buttons, the copy onto the clipboard and
// the enlarged viewer, with the real renderer.

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>
#include <utility>
#include <vector>

#include "EditorTestSupport.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "ui/editor/MarkdownBlockPreview.hpp"
#include "ui/editor/MarkdownBlockViewing.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownBlockActionButton;
using ui::editor::MarkdownBlockPreviewOverlay;

const QString kTable = QStringLiteral("| Name | Value |\n| --- | --- |\n| alpha | $x^2$ |\n| beta | 2 |\n");
const QString kDiagram = QStringLiteral("```mermaid\nflowchart LR\n  A[Start] --> B[Finish]\n```\n");
const QString kNote = QStringLiteral("Intro line\n\n") + kTable + QStringLiteral("\n") + kDiagram +
                      QStringLiteral("\nInline $y$ formula.\n\n$$\na+b\n$$\n\n> [!NOTE]\n> A callout\n\nLast line\n");

// The shared renderer with its answers kept back until `release`, after which they pass straight through.
class BlockViewingHeldRenderer final : public md::MarkdownExtensionRenderer {
public:
    explicit BlockViewingHeldRenderer(std::shared_ptr<md::MarkdownExtensionRenderer> renderer)
        : renderer_(std::move(renderer)) {}
    void render(const Request& request, Completion completion) override {
        // The answers may come after this wrapper is gone: they share its state.
        renderer_->render(request, [state = state_, completion = std::move(completion)](const Output& output) {
            if (state->released)
                completion(output);
            else
                state->kept.emplace_back(completion, output);
        });
    }
    // Whether the renderer has answered a request that is kept back.
    bool answered() const { return !state_->kept.empty(); }
    void release() {
        state_->released = true;
        auto kept = std::move(state_->kept);
        for (const auto& [completion, output] : kept) completion(output);
    }

private:
    struct State {
        bool released = false;
        std::vector<std::pair<Completion, Output>> kept;
    };
    std::shared_ptr<md::MarkdownExtensionRenderer> renderer_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class BlockViewing : public EditorTest {
protected:
    void TearDown() override {
        if (host) host.reset();
        QApplication::processEvents();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        md::MarkdownTheme::setDarkAppearance(false);
    }

    void useAppearance(ui::ThemeAppearance appearance) {
        ui::setCurrentAppearance(appearance);
        md::MarkdownTheme::setDarkAppearance(appearance == ui::ThemeAppearance::dark);
    }

    std::vector<std::shared_ptr<md::MarkdownExtensionAttachment>> extensions(const md::AttributedText& text) const {
        std::vector<std::shared_ptr<md::MarkdownExtensionAttachment>> found;
        text.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, text.length()},
                                [&](md::TextRange, const QVariant& value) {
                                    if (auto e = std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(
                                            value.value<md::MarkdownAttachmentRef>().object))
                                        found.push_back(e);
                                });
        return found;
    }

    // The shown note with every extension rendered and the buttons in place.
    void openNote(const QString& markdown = kNote, QSize size = {860, 900}) {
        open(markdown, size);
        ASSERT_TRUE(runEventsUntil([&] {
            for (const auto& e : extensions(view->text()))
                if (e->renderedKey.isEmpty() || !e->renderingKey.isEmpty()) return false;
            return true;
        }));
        QApplication::processEvents();
        view->updateBlockViewingButtons();
    }

    std::shared_ptr<md::MarkdownExtensionAttachment> diagram() const {
        for (const auto& e : extensions(view->text()))
            if (e->kind == md::MarkdownExtensionKind::mermaid) return e;
        return nullptr;
    }

    // The buttons in the viewport once the removed ones are gone.
    QList<MarkdownBlockActionButton*> shownButtons() const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view->viewport()->findChildren<MarkdownBlockActionButton*>();
    }

    MarkdownBlockActionButton* button(const QString& objectName) const {
        return view->viewport()->findChild<MarkdownBlockActionButton*>(objectName);
    }

    MarkdownBlockPreviewOverlay* viewer() const {
        for (auto* overlay : host->findChildren<MarkdownBlockPreviewOverlay*>())
            if (!overlay->isDismissed()) return overlay;
        return nullptr;
    }

    MarkdownBlockPreviewOverlay* enlarge(const char* kind) {
        QTest::mouseClick(button(QStringLiteral("markdown.%1.expand").arg(kind)), Qt::LeftButton);
        QApplication::processEvents();
        MarkdownBlockPreviewOverlay* overlay = viewer();
        EXPECT_NE(overlay, nullptr);
        return overlay;
    }
};

TEST_F(BlockViewing, TablesAndDiagramsGetTwoButtonsFormulasAndCalloutsNone) {
    openNote();
    const auto blocks = view->viewableBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].kind, QStringLiteral("table"));
    EXPECT_TRUE(blocks[0].id.startsWith(QStringLiteral("table:")));
    EXPECT_EQ(blocks[1].kind, QStringLiteral("diagram"));
    const auto picture = diagram();
    ASSERT_NE(picture, nullptr);
    qsizetype pictureAt = -1;
    view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                    [&](md::TextRange run, const QVariant& value) {
                                        if (value.value<md::MarkdownAttachmentRef>().object == picture) pictureAt = run.location;
                                    });
    EXPECT_EQ(blocks[1].id, QStringLiteral("diagram:") + QString::number(pictureAt));
    // The table's block is the drawn table: from its first cell's top to its last cell's bottom, padding included.
    {
        auto* layout = qobject_cast<ui::editor::MarkdownDocumentLayout*>(view->document()->documentLayout());
        ASSERT_NE(layout, nullptr);
        const auto firstCell = layout->cellFrame(view->document()->findBlock(int(blocks[0].range.location)));
        const auto lastCell = layout->cellFrame(view->document()->findBlock(int(blocks[0].range.end() - 1)));
        ASSERT_TRUE(firstCell && lastCell);
        const double scrolled = view->verticalScrollBar()->value();
        EXPECT_NEAR(blocks[0].rect.top(), firstCell->top() - scrolled, 0.5);
        EXPECT_NEAR(blocks[0].rect.bottom(), lastCell->bottom() - scrolled, 0.5);
    }
    // The diagram's block is its drawn picture: as tall as the picture, from its top edge.
    EXPECT_NEAR(blocks[1].rect.height(), picture->bounds.height(), 0.5);
    EXPECT_EQ(md::MarkdownCodec::markdown(view->text().substring(blocks[0].range)), kTable);
    EXPECT_EQ(md::MarkdownCodec::markdown(view->text().substring(blocks[1].range)), kDiagram);

    // Four buttons: the formula, the display formula and the callout get none.
    EXPECT_EQ(shownButtons().size(), 4);
    ASSERT_EQ(view->blockViewingButtons().size(), 4u);
    struct Expected {
        const char* objectName;
        size_t block;
        double rightOffset;
        const char* help;
    };
    const Expected expected[] = {{"markdown.table.copy", 0, 64, "复制"},
                                 {"markdown.table.expand", 0, 32, "放大查看"},
                                 {"markdown.diagram.copy", 1, 64, "复制"},
                                 {"markdown.diagram.expand", 1, 32, "放大查看"}};
    for (const Expected& want : expected) {
        MarkdownBlockActionButton* found = button(QString::fromLatin1(want.objectName));
        ASSERT_NE(found, nullptr) << want.objectName;
        EXPECT_TRUE(found->isVisible()) << want.objectName;
        EXPECT_EQ(found->geometry(), QRect(int(blocks[want.block].rect.right() - want.rightOffset),
                                           int(blocks[want.block].rect.top() + 3), 28, 28))
            << want.objectName;
        EXPECT_EQ(found->accessibleName(), QString::fromUtf8(want.help)) << want.objectName;
    }

    // Buttons follow their blocks when the note scrolls, and are kept (the same widgets).
    MarkdownBlockActionButton* tableCopy = button(QStringLiteral("markdown.table.copy"));
    const QRect before = tableCopy->geometry();
    view->resize(860, 300);
    QApplication::processEvents();
    view->verticalScrollBar()->setValue(40);
    QApplication::processEvents();
    EXPECT_EQ(button(QStringLiteral("markdown.table.copy")), tableCopy);
    EXPECT_EQ(tableCopy->geometry().top(), before.top() - 40);

    // A view that only renders a note shows none.
    view->isPDFExportView = true;
    view->updateBlockViewingButtons();
    QApplication::processEvents();
    EXPECT_TRUE(view->blockViewingButtons().empty());
    EXPECT_TRUE(shownButtons().isEmpty());
}

TEST_F(BlockViewing, AnEmptyNoteOrOneWithoutBlocksHasNoButtons) {
    for (const QString& markdown : {QString(), QStringLiteral("Only text, a $z$ formula.\n\n> [!TIP]\n> tip\n")}) {
        openNote(markdown);
        EXPECT_TRUE(view->viewableBlocks().empty()) << markdown.toStdString();
        EXPECT_TRUE(view->blockViewingButtons().empty()) << markdown.toStdString();
    }
}

// A table and a diagram below the fold have their buttons too, hidden, under the same names: scrolling to
// them places them, scrolling away keeps them, and a block that goes takes its buttons with it.
TEST_F(BlockViewing, BlocksOffScreenHaveTheirButtonsWhichScrollingPlaces) {
    QString above;
    for (int line = 1; line <= 60; ++line) above += QStringLiteral("Line %1\n\n").arg(line);
    openNote(above + kTable + QStringLiteral("\n") + kDiagram + QStringLiteral("\nLast line\n"), {860, 300});
    ASSERT_EQ(view->verticalScrollBar()->value(), 0);
    ASSERT_TRUE(view->viewableBlocks(view->visibleTextRange()).empty()) << "both blocks lie below the fold";
    const char* names[] = {"markdown.table.copy", "markdown.table.expand", "markdown.diagram.copy", "markdown.diagram.expand"};
    EXPECT_EQ(view->blockViewingButtons().size(), 4u);
    EXPECT_EQ(shownButtons().size(), 4);
    for (const char* name : names) {
        MarkdownBlockActionButton* found = button(QString::fromLatin1(name));
        ASSERT_NE(found, nullptr) << name;
        EXPECT_FALSE(found->isVisible()) << name;
    }
    const QPointer<MarkdownBlockActionButton> tableCopy = button(QStringLiteral("markdown.table.copy"));

    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    const auto placed = [&] {
        const auto blocks = view->viewableBlocks();
        if (blocks.size() != 2u) return false;
        for (size_t i = 0; i < std::size(names); ++i) {
            MarkdownBlockActionButton* found = button(QString::fromLatin1(names[i]));
            const auto& spec = ui::editor::kMarkdownBlockButtons[i % 2];
            if (!found || !found->isVisible() ||
                found->geometry() != ui::editor::markdownBlockButtonFrame(blocks[i / 2].rect, spec.rightOffset).toRect())
                return false;
        }
        return true;
    };
    ASSERT_TRUE(runEventsUntil(placed));
    EXPECT_EQ(button(QStringLiteral("markdown.table.copy")), tableCopy.data()) << "the same button, placed";

    view->verticalScrollBar()->setValue(0);
    ASSERT_TRUE(runEventsUntil([&] { return tableCopy && !tableCopy->isVisible(); }));
    EXPECT_EQ(view->blockViewingButtons().size(), 4u);

    // The table goes; so do its buttons. The diagram keeps two.
    const auto blocks = view->viewableBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    view->replaceCharacters(blocks[0].range, QString(), {});
    ASSERT_TRUE(runEventsUntil([&] { return view->blockViewingButtons().size() == 2u; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tableCopy.isNull());
    EXPECT_EQ(button(QStringLiteral("markdown.table.expand")), nullptr);
    EXPECT_NE(button(QStringLiteral("markdown.diagram.copy")), nullptr);
    EXPECT_NE(button(QStringLiteral("markdown.diagram.expand")), nullptr);
}

// At any reading zoom a table's block stands the unzoomed cell padding around the rows' text: the drawn
// cells take the zoomed padding, so the block lies that difference inside them, and its buttons follow it.
TEST_F(BlockViewing, ATablesBlockKeepsTheUnzoomedPaddingAtEveryZoom) {
    for (const double zoom : {1.0, 1.5, 2.0, 0.75}) {
        SCOPED_TRACE(zoom);
        openNote(kTable, {860, 900});
        view->applyReadingZoom(zoom);
        QApplication::processEvents();
        view->updateBlockViewingButtons();
        const auto blocks = view->viewableBlocks();
        ASSERT_EQ(blocks.size(), 1u);
        auto* layout = qobject_cast<ui::editor::MarkdownDocumentLayout*>(view->document()->documentLayout());
        ASSERT_NE(layout, nullptr);
        const auto firstCell = layout->cellFrame(view->document()->findBlock(int(blocks[0].range.location)));
        const auto lastCell = layout->cellFrame(view->document()->findBlock(int(blocks[0].range.end() - 1)));
        ASSERT_TRUE(firstCell && lastCell);
        const double inside = md::MarkdownTheme::tableCellVerticalPadding(zoom) -
                              md::MarkdownTheme::attachmentBaselineOffset(1);
        const double scrolled = view->verticalScrollBar()->value();
        EXPECT_NEAR(blocks[0].rect.top(), firstCell->top() - scrolled + inside, 0.5);
        EXPECT_NEAR(blocks[0].rect.bottom(), lastCell->bottom() - scrolled - inside, 0.5);
        MarkdownBlockActionButton* copy = button(QStringLiteral("markdown.table.copy"));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->geometry().top(), qRound(blocks[0].rect.top() + 3));
    }
}

TEST(BlockButtonFrame, SitsAtTheRightEdgeButNeverLeftOfTheBlock) {
    struct Case {
        QRectF block;
        double copyX, expandX;
    };
    const Case cases[] = {
        {QRectF(28, 100, 600, 80), 564, 596},  // wide block: 64 and 32 from the right edge
        {QRectF(10, 0, 50, 40), 10, 28},       // narrower than 64: copy at the left edge
        {QRectF(10, 0, 20, 40), 10, 10},       // narrower than 32: both at the left edge
    };
    for (const Case& c : cases) {
        const QRectF copy = ui::editor::markdownBlockButtonFrame(c.block, ui::editor::kMarkdownBlockButtons[0].rightOffset);
        const QRectF expand = ui::editor::markdownBlockButtonFrame(c.block, ui::editor::kMarkdownBlockButtons[1].rightOffset);
        EXPECT_EQ(copy, QRectF(c.copyX, c.block.top() + 3, 28, 28));
        EXPECT_EQ(expand, QRectF(c.expandX, c.block.top() + 3, 28, 28));
    }
}

TEST_F(BlockViewing, CopyingATablePutsMarkdownPlainTextAndHTMLAndShowsTheCheckMark) {
    openNote();
    QGuiApplication::clipboard()->clear();
    MarkdownBlockActionButton* copy = button(QStringLiteral("markdown.table.copy"));
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(QString::fromUtf8(data->data(ui::editor::MarkdownNativeTextView::markdownMimeType())), kTable);
    EXPECT_EQ(data->text(), kTable);
    ASSERT_TRUE(data->hasHtml());
    EXPECT_TRUE(data->html().contains(QStringLiteral("alpha")));
    EXPECT_TRUE(data->html().contains(QStringLiteral("beta")));
    EXPECT_FALSE(data->hasFormat(QStringLiteral("image/png")));
    // The check mark, then the button as it was.
    EXPECT_TRUE(copy->showsCopiedFeedback());
    EXPECT_EQ(copy->symbolName(), QStringLiteral("checkmark"));
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("已复制"));
    saveViewPicture(*host, "blocks-table-copied-light-zh");
    // A second copy while the check mark shows keeps it for 1.5 s from then.
    ASSERT_TRUE(runEventsUntil([&] { return copy->copiedFeedbackRemaining() <= 1000; }, 5000));
    ASSERT_TRUE(copy->showsCopiedFeedback());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_GT(copy->copiedFeedbackRemaining(), 1000);
    EXPECT_EQ(copy->symbolName(), QStringLiteral("checkmark"));
    ASSERT_TRUE(runEventsUntil([&] { return !copy->showsCopiedFeedback(); }, 5000));
    EXPECT_EQ(copy->symbolName(), QStringLiteral("square.on.square"));
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("复制"));

    // A block that is gone copies nothing.
    bool answered = false, written = true;
    view->copyViewableBlock(QStringLiteral("table:no-such-table"), QGuiApplication::clipboard(), [&](bool ok) {
        answered = true;
        written = ok;
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(written);
}

TEST_F(BlockViewing, CopyingADiagramAddsItsPictureAtOnceOrAfterARenderUnlessTheClipboardChanged) {
    openNote();
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto picture = diagram();
    ASSERT_NE(picture, nullptr);
    const QString id = view->viewableBlocks()[1].id;
    // The appearance the shown picture was rendered in, once no render of the note is under way.
    const auto shownAppearance = [&] {
        EXPECT_TRUE(runEventsUntil([&] { return picture->renderingKey.isEmpty(); }));
        return picture->renderedKey.contains(QStringLiteral(":true:")) ? ui::ThemeAppearance::dark
                                                                       : ui::ThemeAppearance::light;
    };
    const auto other = [](ui::ThemeAppearance a) {
        return a == ui::ThemeAppearance::dark ? ui::ThemeAppearance::light : ui::ThemeAppearance::dark;
    };
    struct Case {
        const char* name;
        bool inShownAppearance;
        bool replacedMeanwhile;
    };
    const Case cases[] = {{"shown picture", true, false},
                          {"other appearance", false, false},
                          {"clipboard changed", false, true}};
    for (const Case& c : cases) {
        const ui::ThemeAppearance shown = shownAppearance();
        const QImage shownPicture = picture->image;
        // The note follows the appearance as the app's does; its own render starts on the next turn of events,
        // so the shown picture is the one of the appearance before.
        useAppearance(c.inShownAppearance ? shown : other(shown));
        view->refreshAppearance();
        clipboard->clear();
        bool answered = false, written = false;
        view->copyViewableBlock(id, clipboard, [&](bool ok) {
            answered = true;
            written = ok;
        });
        // The Markdown is there at once, the picture only when the shown one could be taken.
        EXPECT_EQ(clipboard->mimeData()->hasFormat(QStringLiteral("image/png")), c.inShownAppearance) << c.name;
        EXPECT_EQ(clipboard->mimeData()->text(), kDiagram) << c.name;
        if (c.replacedMeanwhile) clipboard->setText(QStringLiteral("something else"));
        ASSERT_TRUE(runEventsUntil([&] { return answered; })) << c.name;
        EXPECT_TRUE(written) << c.name;
        const QMimeData* data = clipboard->mimeData();
        if (c.replacedMeanwhile) {
            EXPECT_EQ(data->text(), QStringLiteral("something else")) << c.name;
            EXPECT_FALSE(data->hasFormat(QStringLiteral("image/png"))) << c.name;
            continue;
        }
        EXPECT_EQ(QString::fromUtf8(data->data(ui::editor::MarkdownNativeTextView::markdownMimeType())), kDiagram) << c.name;
        EXPECT_EQ(data->text(), kDiagram) << c.name;
        const QImage png = QImage::fromData(data->data(QStringLiteral("image/png")), "PNG");
        ASSERT_FALSE(png.isNull()) << c.name;
        // The same picture as TIFF beside it.
        const QImage tiff = QImage::fromData(data->data(QStringLiteral("image/tiff")), "TIFF");
        EXPECT_EQ(tiff.convertToFormat(QImage::Format_ARGB32), png.convertToFormat(QImage::Format_ARGB32)) << c.name;
        const bool same = png.convertToFormat(QImage::Format_ARGB32) == shownPicture.convertToFormat(QImage::Format_ARGB32);
        // The shown picture itself, or a new render in the other appearance.
        EXPECT_EQ(same, c.inShownAppearance) << c.name;
    }
}

TEST_F(BlockViewing, TheTableViewerShowsTheBlockOnACardAndClosesBackToTheNote) {
    struct Look {
        const char* name;
        ui::ThemeAppearance appearance;
        const char* language;
    };
    const Look looks[] = {{"light-zh", ui::ThemeAppearance::light, "zh-Hans-CN"},
                          {"dark-en", ui::ThemeAppearance::dark, "en"}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        useAppearance(look.appearance);
        openNote();
        view->refreshAppearance();
        view->setFocus();
        QPointer<MarkdownBlockPreviewOverlay> overlay = enlarge("table");
        ASSERT_TRUE(overlay) << look.name;
        QApplication::processEvents();
        ASSERT_TRUE(overlay) << look.name;
        ASSERT_FALSE(overlay->isDismissed()) << look.name;
        EXPECT_FALSE(overlay->isDiagram());
        EXPECT_EQ(overlay->source(), kTable);
        EXPECT_TRUE(ui::EditorOverlayFlags::shared().previewOverlayShown);
        EXPECT_EQ(QApplication::focusWidget(), overlay);
        EXPECT_EQ(overlay->geometry(), host->rect());
        // The formula in the table renders at most 500 wide, for the card's content width of 700.
        const double content = MarkdownBlockPreviewOverlay::contentWidth(860);
        EXPECT_EQ(content, 700);
        const auto inner = extensions(overlay->preview()->text());
        ASSERT_EQ(inner.size(), 1u);
        const QString dark = look.appearance == ui::ThemeAppearance::dark ? QStringLiteral("true") : QStringLiteral("false");
        ASSERT_TRUE(runEventsUntil([&] { return inner[0]->renderedKey == QStringLiteral("500.0:") + dark; })) << look.name;
        EXPECT_EQ(overlay->renderKey(), QStringLiteral("700.0:") + dark);
        QApplication::processEvents();
        // A short table: a card of its text height + 64, centred, 1100 at most.
        const double textHeight = overlay->preview()->height();
        const QRect card = overlay->card()->geometry();
        EXPECT_EQ(card.width(), 764);
        EXPECT_NEAR(card.height(), textHeight + 64, 1);
        EXPECT_NEAR(card.center().x(), 430, 1);
        EXPECT_NEAR(card.center().y(), 450, 1);
        EXPECT_TRUE(overlay->preview()->toPlainText().contains(QStringLiteral("alpha")));
        EXPECT_TRUE(view->blockViewingButtons().size() == 4u);
        EXPECT_TRUE(overlay->preview()->blockViewingButtons().empty());
        saveViewPicture(*host, std::string("blocks-table-viewer-") + look.name);

        // A second enlarge while it is open does nothing.
        view->presentViewableBlock(view->viewableBlocks()[0].id);
        EXPECT_EQ(host->findChildren<MarkdownBlockPreviewOverlay*>().size(), 1);

        QTest::keyClick(overlay, Qt::Key_Escape);
        EXPECT_TRUE(overlay->isDismissed());
        EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
        EXPECT_EQ(QApplication::focusWidget(), view);
        QApplication::processEvents();
    }
}

TEST_F(BlockViewing, TheDiagramViewerRendersForTheCardWidthAndAgainInANewAppearance) {
    struct Look {
        const char* name;
        const char* language;
    };
    const Look looks[] = {{"en", "en"}, {"zh", "zh-Hans-CN"}};
    for (const Look& look : looks) {
        setLanguage(look.language);
        useAppearance(ui::ThemeAppearance::light);
        openNote();
        MarkdownBlockPreviewOverlay* overlay = enlarge("diagram");
        ASSERT_NE(overlay, nullptr);
        EXPECT_TRUE(overlay->isDiagram());
        EXPECT_EQ(overlay->source(), kDiagram);
        // The loading text until the picture arrives.
        if (overlay->picture().isNull()) EXPECT_TRUE(overlay->status()->isVisible());
        ASSERT_TRUE(runEventsUntil([&] { return !overlay->picture().isNull(); })) << look.name;
        EXPECT_FALSE(overlay->status()->isVisible());
        EXPECT_EQ(overlay->renderKey(), QStringLiteral("700.0:false"));
        auto* picture = overlay->findChild<QWidget*>(QStringLiteral("markdown.block.viewer.picture"));
        ASSERT_NE(picture, nullptr);
        // A small diagram is shown at twice its size at most.
        const QSizeF natural = overlay->picture().deviceIndependentSize();
        // The same diagram as in the note: the fence alone, not its closing line.
        EXPECT_NEAR(natural.height(), diagram()->bounds.height(), 1);
        EXPECT_NEAR(natural.width(), diagram()->bounds.width(), 1);
        EXPECT_LT(natural.width() * 2, 700);
        EXPECT_NEAR(picture->height(), natural.height() * 2, 1.5);
        EXPECT_NEAR(overlay->card()->height(), natural.height() * 2 + 64, 1.5);
        saveViewPicture(*host, std::string("blocks-diagram-viewer-light-") + look.name);

        // A size that keeps the rounded width renders nothing new; a new appearance renders again.
        const int renders = overlay->renderCount();
        host->resize(860, 880);
        QApplication::processEvents();
        EXPECT_EQ(overlay->geometry(), host->rect());
        EXPECT_EQ(overlay->renderCount(), renders);
        const QImage light = overlay->picture();
        useAppearance(ui::ThemeAppearance::dark);
        ASSERT_TRUE(runEventsUntil([&] { return overlay->renderKey() == QStringLiteral("700.0:true") && overlay->picture() != light; }))
            << look.name;
        EXPECT_EQ(overlay->renderCount(), renders + 1);
        QApplication::processEvents();
        saveViewPicture(*host, std::string("blocks-diagram-viewer-dark-") + look.name);

        // A click beside the card closes it.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(10, 440));
        EXPECT_TRUE(overlay->isDismissed());
        QApplication::processEvents();
    }
}

TEST_F(BlockViewing, ADiagramThatCannotRenderShowsTheRenderersErrorOnThePlaceholderCard) {
    setLanguage("en");
    openNote(QStringLiteral("Intro\n\n```mermaid\nflowchart TD\n  A --> B(\n```\n"));
    ASSERT_EQ(view->viewableBlocks().size(), 1u);
    // The real renderer may answer at once (it knows this source from the note); its answer waits here so
    // that the card is seen before it.
    const auto renderer = md::sharedExtensionRenderer();
    ASSERT_NE(renderer, nullptr);
    const auto held = std::make_shared<BlockViewingHeldRenderer>(renderer);
    md::setSharedExtensionRenderer(held);
    const struct RestoreRenderer {
        std::shared_ptr<md::MarkdownExtensionRenderer> renderer;
        ~RestoreRenderer() { md::setSharedExtensionRenderer(renderer); }
    } restore{renderer};
    MarkdownBlockPreviewOverlay* overlay = enlarge("diagram");
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(runEventsUntil([&] { return held->answered(); }));
    EXPECT_EQ(overlay->status()->text(), QStringLiteral("Rendering…"));
    // A language switch while it waits: the viewer's own texts follow at once.
    auto* close = overlay->findChild<ui::editor::MarkdownImageControlButton*>(QStringLiteral("markdown.block.viewer.close"));
    ASSERT_NE(close, nullptr);
    const auto zh = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, "zh-Hans")); };
    ASSERT_NE(zh("markdown.render.loading"), QStringLiteral("Rendering…"));
    setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(host.get(), &change);
    EXPECT_EQ(overlay->status()->text(), zh("markdown.render.loading"));
    EXPECT_EQ(close->helpText(), zh("关闭"));
    EXPECT_EQ(close->accessibleName(), zh("关闭"));
    saveViewPicture(*host, "blocks-diagram-viewer-loading-switched-zh");
    setLanguage("en");
    QApplication::sendEvent(host.get(), &change);
    EXPECT_EQ(overlay->status()->text(), QStringLiteral("Rendering…"));
    held->release();
    ASSERT_TRUE(runEventsUntil([&] { return overlay->statusText() != QStringLiteral("Rendering…"); }));
    QApplication::processEvents();
    EXPECT_TRUE(overlay->picture().isNull());
    EXPECT_TRUE(overlay->status()->isVisible());
    // The renderer's own words, all of its lines.
    EXPECT_TRUE(overlay->statusText().startsWith(QStringLiteral("Parse error on line 3:\n"))) << overlay->statusText().toStdString();
    EXPECT_EQ(overlay->status()->text(), overlay->statusText());
    // The 220-point placeholder height: a card of 284.
    EXPECT_EQ(overlay->card()->height(), 284);
    saveViewPicture(*host, "blocks-diagram-viewer-failed-light-en");
}

TEST(BlockViewerGeometry, TheCardFollowsTheWindowWithinItsLimits) {
    struct Case {
        QSizeF window;
        double content;
        QSizeF card;
    };
    const Case cases[] = {
        {{96, 400}, 100, {1, 164}},      // narrower than 97: one point wide
        {{1196, 900}, 100, {1100, 164}},  // the widest card
        {{1600, 900}, 100, {1100, 164}},
        {{800, 400}, 1000, {704, 280}},   // a tall table is capped at the window height - 120
        {{800, 100}, 50, {704, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(MarkdownBlockPreviewOverlay::cardSize(c.window, c.content), c.card);
    EXPECT_EQ(MarkdownBlockPreviewOverlay::contentWidth(96), 1);
    EXPECT_EQ(MarkdownBlockPreviewOverlay::contentWidth(1300), 1036);
    // Fitted to the width, never more than twice the natural size; 220 without a picture.
    EXPECT_EQ(MarkdownBlockPreviewOverlay::diagramHeight({100, 50}, 700), 100);
    EXPECT_EQ(MarkdownBlockPreviewOverlay::diagramHeight({1400, 700}, 700), 350);
    EXPECT_EQ(MarkdownBlockPreviewOverlay::diagramHeight({}, 700), 220);
}

// Escape and Ctrl+W typed into another window belong to that window: the viewer stays open.
TEST_F(BlockViewing, KeysOfAnotherWindowLeaveTheViewerOpen) {
    openNote();
    QPointer<MarkdownBlockPreviewOverlay> overlay = enlarge("table");
    ASSERT_TRUE(overlay);
    QWidget other;
    auto* field = new QLineEdit(&other);
    other.show();
    other.activateWindow();
    field->setFocus();
    QApplication::processEvents();
    for (const QKeyCombination key : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
        QTest::keyClick(field, key.key(), key.keyboardModifiers());
        QApplication::processEvents();
        ASSERT_TRUE(overlay);
        EXPECT_FALSE(overlay->isDismissed()) << QKeySequence(key).toString().toStdString();
    }
    EXPECT_TRUE(ui::EditorOverlayFlags::shared().previewOverlayShown);
    overlay->dismiss(true);
}

TEST_F(BlockViewing, EveryWayOutClosesTheViewerOnce) {
    enum class Route { closeButton, escape, ctrlW, outsideClick, newNote, viewTakenOut, windowClosed };
    struct Case {
        const char* name;
        Route route;
        bool focusBack;
    };
    const Case cases[] = {{"close button", Route::closeButton, true}, {"escape", Route::escape, true},
                          {"ctrl+w", Route::ctrlW, true},             {"outside click", Route::outsideClick, true},
                          {"new note", Route::newNote, true},         {"view taken out", Route::viewTakenOut, false},
                          {"window closed", Route::windowClosed, false}};
    for (const Case& c : cases) {
        openNote(QStringLiteral("Intro\n\n") + kTable);
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "a.md").string())));
        view->setFocus();
        QApplication::processEvents();
        QPointer<MarkdownBlockPreviewOverlay> overlay = enlarge("table");
        ASSERT_TRUE(overlay) << c.name;
        switch (c.route) {
            case Route::closeButton:
                QTest::mouseClick(overlay->findChild<QWidget*>(QStringLiteral("markdown.block.viewer.close")), Qt::LeftButton);
                break;
            case Route::escape: QTest::keyClick(overlay, Qt::Key_Escape); break;
            case Route::ctrlW: QTest::keyClick(overlay, Qt::Key_W, Qt::ControlModifier); break;
            case Route::outsideClick: QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, 5)); break;
            case Route::newNote:
                view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "b.md").string())));
                break;
            case Route::viewTakenOut: view->hide(); break;
            case Route::windowClosed: host->close(); break;
        }
        ASSERT_TRUE(overlay) << c.name;
        EXPECT_TRUE(overlay->isDismissed()) << c.name;
        EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown) << c.name;
        if (c.focusBack) EXPECT_EQ(QApplication::focusWidget(), view) << c.name;
        // A second dismissal is harmless.
        overlay->dismiss(true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(overlay.isNull()) << c.name;
    }
}

// A viewer closed by its button and then by its window going away cleans up once: the second close leaves
// alone what came after the first (another overlay's flag, the focus that moved on).
TEST_F(BlockViewing, ALateSecondCloseLeavesWhatCameAfterTheFirstAlone) {
    openNote(QStringLiteral("Intro\n\n") + kTable);
    view->setFocus();
    QApplication::processEvents();
    QPointer<MarkdownBlockPreviewOverlay> overlay = enlarge("table");
    ASSERT_TRUE(overlay);
    QTest::mouseClick(overlay->findChild<QWidget*>(QStringLiteral("markdown.block.viewer.close")), Qt::LeftButton);
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(overlay->isDismissed());
    ASSERT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
    ASSERT_EQ(QApplication::focusWidget(), view);
    auto& flags = ui::EditorOverlayFlags::shared();
    const struct Lower {
        ui::EditorOverlayFlags& flags;
        ~Lower() { flags.previewOverlayShown = false; }
    } lower{flags};
    flags.previewOverlayShown = true;  // another viewer is open by now
    auto* elsewhere = new QLineEdit(host.get());
    elsewhere->show();
    elsewhere->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), elsewhere);
    overlay->dismiss(false);  // the window's will-close
    overlay->dismiss(true);
    EXPECT_TRUE(flags.previewOverlayShown);
    EXPECT_EQ(QApplication::focusWidget(), elsewhere);
}

}  // namespace
}  // namespace tessaril::test

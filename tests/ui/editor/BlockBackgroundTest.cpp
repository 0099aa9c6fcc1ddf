// Block backgrounds: the menu of a callout with its default checked, the undoable change written back as
// the appearance comment, the palette button that opens the menu, and the refusal in a read-only view.

#include <QMenu>
#include <QTextBlock>
#include <QToolButton>

#include "localization/L10n.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {
namespace {

using Background = markdown::MarkdownBlockBackground;

class BlockBackgroundTest : public test::EditorTest {
protected:
    qsizetype calloutIndex() const {
        for (qsizetype at = 0; at < view->text().length(); ++at)
            if (view->text().attribute(markdown::MarkdownAttributeKey::calloutType(), at).isValid()) return at;
        return -1;
    }
    static QString checked(QMenu& menu) {
        for (QAction* action : menu.actions())
            if (action->isChecked()) return action->objectName();
        return {};
    }
};

TEST_F(BlockBackgroundTest, ACalloutsColourIsChosenFromItsMenuAsOneStep) {
    const QString start = QStringLiteral("> [!NOTE]\n> body\n\nafter\n");
    open(start);
    const qsizetype callout = calloutIndex();
    ASSERT_GE(callout, 0);
    std::unique_ptr<QMenu> menu(view->blockBackgroundMenu(callout));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().size(), 8);
    EXPECT_EQ(checked(*menu), "markdown.background.blue");
    // Plain text has no menu.
    EXPECT_EQ(view->blockBackgroundMenu(view->text().string().indexOf(QStringLiteral("after"))), nullptr);

    menu->findChild<QAction*>("markdown.background.yellow")->trigger();
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("background=\"yellow\""))) << view->markdown().toStdString();
    EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(),
              L10n::localizedString("markdown.background.title", L10n::currentLanguageCode()));
    menu.reset(view->blockBackgroundMenu(callout));
    EXPECT_EQ(checked(*menu), "markdown.background.yellow");
    // Back to the default: no attribute, no comment.
    view->setBlockBackground(Background::blue, callout);
    EXPECT_EQ(view->markdown(), start);
    view->undo();
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("background=\"yellow\"")));
    view->undo();
    EXPECT_EQ(view->markdown(), start);

    // Read-only: nothing changes.
    view->setReadOnly(true);
    view->setBlockBackground(Background::pink, callout);
    EXPECT_EQ(view->markdown(), start);
}

TEST_F(BlockBackgroundTest, ThePaletteButtonSitsOnTheCalloutAndOpensTheMenu) {
    open(QStringLiteral("before\n\n> [!TIP]\n> a tip\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->blockBackgroundButtons().size() == 1; }, 10'000));
    QToolButton* button = view->blockBackgroundButtons().front();
    EXPECT_EQ(button->objectName(), "markdown.callout.background");
    EXPECT_TRUE(button->isVisible());
    emit button->pressed();
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->objectName(), "markdown.background.menu");
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
    std::filesystem::create_directories(directory);
    host->grab().save(QString::fromStdString((directory / "note-callout-palette-light-zh.png").string()));
    popup->close();
    // The context menu of the callout offers the colours first.
    std::unique_ptr<QMenu> context(view->makeContextMenu(view->cursorRect(QTextCursor(view->document()->findBlock(int(calloutIndex())))).center()));
    EXPECT_EQ(context->actions().at(0)->objectName(), "markdown.background.title");
    // A read-only view keeps its button, and choosing from its menu changes nothing.
    const QString shown = view->markdown();
    view->setReadOnly(true);
    view->resize(view->width() - 10, view->height());
    QApplication::processEvents();
    ASSERT_EQ(view->blockBackgroundButtons().size(), 1u);
    std::unique_ptr<QMenu> menu(view->blockBackgroundMenu(calloutIndex()));
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("markdown.background.pink")->trigger();
    EXPECT_EQ(view->markdown(), shown);
}

// The menu opens on the press itself, not on the release, 2 points below the button at its left edge; the
// button never takes the keyboard focus.
TEST_F(BlockBackgroundTest, ThePaletteButtonOpensItsMenuOnThePressBelowItself) {
    open(QStringLiteral("before\n\n> [!TIP]\n> a tip\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->blockBackgroundButtons().size() == 1; }, 10'000));
    QToolButton* button = view->blockBackgroundButtons().front();
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr) << "open while the button is still held";
    EXPECT_EQ(popup->objectName(), "markdown.background.menu");
    EXPECT_EQ(popup->pos(), button->mapToGlobal(QPoint(0, button->height() + 2)));
    popup->close();
}

// Over the text's I-beam the palette button shows the arrow, and only while the pointer is on it does it lay
// its faint rounded fill behind the symbol.
TEST_F(BlockBackgroundTest, ThePaletteButtonShowsTheArrowAndFillsOnlyWhileHovered) {
    open(QStringLiteral("before\n\n> [!TIP]\n> a tip\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->blockBackgroundButtons().size() == 1; }, 10'000));
    QToolButton* button = view->blockBackgroundButtons().front();
    ASSERT_EQ(view->viewport()->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    // A point on the fill's top edge, clear of the symbol.
    const auto edge = [&] { return button->grab().toImage().pixelColor(button->width() / 2, 1); };
    const QColor resting = edge();
    // No button is held from an earlier press, so the pointer's entering reaches the button.
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mouseMove(button, button->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->underMouse(); }, 10'000));
    EXPECT_NE(edge(), resting);
    QTest::mouseMove(view->viewport(), QPoint(4, 4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->underMouse(); }, 10'000));
    EXPECT_EQ(edge(), resting);
}

// The palette button stays while its callout does: its tooltip and accessible name follow a language switch.
TEST_F(BlockBackgroundTest, ThePaletteButtonSpeaksTheLanguageSwitchedTo) {
    open(QStringLiteral("> [!TIP]\n> a tip\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->blockBackgroundButtons().size() == 1; }, 10'000));
    QToolButton* button = view->blockBackgroundButtons().front();
    const auto title = [](const char* language) {
        return QString::fromStdString(L10n::localizedString("markdown.background.title", language));
    };
    ASSERT_NE(title("zh-Hans"), title("en"));
    EXPECT_EQ(attachedTooltip(button), title("zh-Hans"));
    setLanguage("en");
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(button, &change);
    EXPECT_EQ(attachedTooltip(button), title("en"));
    EXPECT_EQ(button->accessibleName(), title("en"));
    setLanguage("zh-Hans-CN");
}

TEST_F(BlockBackgroundTest, AViewMadeForPDFExportHasNoColourOrCopyButtons) {
    // A callout, a formula without a background and a code block: the editing view puts a colour button on the
    // first two and a copy button on the third; the view a PDF export draws from has none.
    const QString markdown = QStringLiteral("> [!TIP]\n> a tip\n\n$$\nx^2\n$$\n\n```\ncode\n```\n\nafter\n");
    for (const bool forExport : {false, true}) {
        SCOPED_TRACE(forExport ? "for export" : "editing");
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new MarkdownNativeTextView(host.get());
        view->setGeometry(QRect(0, 0, 720, 520));
        view->isPDFExportView = forExport;
        view->loadMarkdown(markdown);
        host->show();
        QApplication::processEvents();
        if (!forExport) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->blockBackgroundButtons().size() == 2 && view->codeCopyButtons().size() == 1; },
                                        10'000));
            continue;
        }
        QTest::qWait(300);
        view->resize(view->width() - 10, view->height());
        QTest::qWait(300);
        EXPECT_TRUE(view->blockBackgroundButtons().empty());
        EXPECT_TRUE(view->codeCopyButtons().empty());
        EXPECT_TRUE(view->viewport()->findChildren<QToolButton*>().isEmpty());
    }
}

TEST_F(BlockBackgroundTest, AFormulaOnAColouredBandStandsInFromItsEdge) {
    open(QStringLiteral("before\n\n$$\nx^2\n$$\n\nafter\n"));
    qsizetype formula = -1;
    for (qsizetype at = 0; at < view->text().length() && formula < 0; ++at)
        if (view->text().attribute(markdown::MarkdownAttributeKey::extensionKind(), at).toString() == "mathBlock") formula = at;
    ASSERT_GE(formula, 0);
    auto indent = [&] {
        return view->text().attribute(markdown::DisplayKey::paragraphStyle, formula).value<markdown::MarkdownParagraphStyle>().headIndent;
    };
    EXPECT_EQ(indent(), 0);
    std::unique_ptr<QMenu> menu(view->blockBackgroundMenu(formula));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(checked(*menu), "markdown.background.none");
    view->setBlockBackground(Background::green, formula);
    EXPECT_TRUE(view->markdown().contains(QStringLiteral("background=\"green\""))) << view->markdown().toStdString();
    EXPECT_EQ(indent(), 8);
    QApplication::processEvents();
    test::saveViewPicture(*host, "formula-band-green-light");
    view->setBlockBackground(Background::none, formula);
    EXPECT_EQ(indent(), 0);
    view->undo();
    EXPECT_EQ(indent(), 8) << "undo restores the band and its indent together";
    // While the formula's source editor is open its band stays as it is.
    const QString before = view->markdown();
    ASSERT_NE(MarkdownExtensionSourcePopover::open(view, formula), nullptr);
    view->setBlockBackground(Background::pink, formula);
    EXPECT_EQ(view->markdown(), before);
    // Nor does a second source panel open over it, of the block or of the whole note.
    EXPECT_FALSE(view->editSource());
    EXPECT_FALSE(view->editSource(formula));
    MarkdownExtensionSourcePopover::openFor(view)->cancel();
    QApplication::processEvents();
    ASSERT_TRUE(view->editSource());
    EXPECT_EQ(MarkdownExtensionSourcePopover::open(view, formula), nullptr);
}

}  // namespace
}  // namespace tessaril::ui::editor

// Input through the chrome that reaches the shell: typed search on a real vault, the trash drop target and
// the PDF markup toolbar's states.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/GlobalActionsView.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"
#include "ui/window/SidebarView.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

TEST(GlobalSearch, ReturnSubmitsOnARealVaultAndExitClosesTheSearchTab) {
    UiHarness harness({.openVault = true});
    auto* field = UiHarness::find<QLineEdit>("global.search");
    ASSERT_TRUE(field);
    field->setFocus();
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("global.search.exit")->isVisible());  // focus expands the field
    QTest::keyClicks(field, "quarterly report");
    EXPECT_EQ(searchFacet(harness.shell()).state().globalSearchText, "quarterly report");
    QTest::keyClick(field, Qt::Key_Return);
    UiHarness::settle();
    EXPECT_TRUE(harness.shell().isSearchTabOpen());
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::search);
    EXPECT_TRUE(UiHarness::find("document.tab.search"));
    // Exit on the search page closes the search tab and goes back.
    UiHarness::click(UiHarness::find("global.search.exit"));
    EXPECT_FALSE(harness.shell().isSearchTabOpen());
    EXPECT_NE(harness.shell().selectedPage(), AppPageID::search);
    // Elsewhere exit clears the text.
    field->setFocus();
    QTest::keyClicks(field, "draft");
    UiHarness::settle();
    UiHarness::click(UiHarness::find("global.search.exit"));
    EXPECT_EQ(searchFacet(harness.shell()).state().globalSearchText, "");
    // The exit button fades out with the collapse.
    EXPECT_TRUE(QTest::qWaitFor([] { return !UiHarness::find("global.search.exit")->isVisible(); }, 3000));
}

TEST(GlobalSearch, TheTextIsDrawnInTheAppearancesTextColour) {
    UiHarness harness;
    harness.window().show();
    auto* field = UiHarness::find<QLineEdit>("global.search");
    ASSERT_TRUE(field);
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        harness.setAppearance(appearance);
        UiHarness::settle();
        EXPECT_EQ(field->palette().color(QPalette::Text), ui::palette::primaryText(appearance));
    }
}

// The placeholder of the collapsed field is read whole, in every interface language and look.
TEST(GlobalSearch, TheCollapsedFieldShowsItsWholePlaceholder) {
    for (const char* language : {"en-US", "zh-Hans-CN", "zh-Hant-TW"})
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            SCOPED_TRACE(language);
            UiHarness harness({.language = language, .appearance = appearance});
            harness.window().show();
            UiHarness::settle();
            auto* field = UiHarness::find<QLineEdit>("global.search");
            ASSERT_TRUE(field);
            ASSERT_FALSE(UiHarness::find<ui::GlobalActionsView>("global.actions")->isSearchExpanded());
            ASSERT_FALSE(field->placeholderText().isEmpty());
            // The room QLineEdit leaves for text: its contents less the text margins and its 2-pixel insets.
            const QMargins margins = field->textMargins();
            const int room = field->contentsRect().width() - margins.left() - margins.right() - 4;
            EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance(field->placeholderText()), room)
                << field->placeholderText().toStdString();
            const std::string look = appearance == ui::ThemeAppearance::light ? "light" : "dark";
            harness.grab("global-search", std::string("placeholder-") + language + "-" + look,
                         UiHarness::find("global.actions"));
        }
}

TEST(GlobalSearch, FocusRequestExpandsTheFieldAndAContentClickCollapsesItWhenBlank) {
    UiHarness harness;
    harness.key(Qt::Key_2, Qt::ControlModifier);
    harness.shell().searchFocusRequestID = harness.shell().searchFocusRequestID() + 1;
    UiHarness::settle();
    auto& actions = *UiHarness::find<ui::GlobalActionsView>("global.actions");
    EXPECT_TRUE(actions.isSearchExpanded());
    EXPECT_TRUE(UiHarness::find("global.search.exit")->isVisible());
    UiHarness::click(harness.view().findChild<QWidget*>("page.files"));
    EXPECT_FALSE(actions.isSearchExpanded());
    EXPECT_TRUE(QTest::qWaitFor([] { return !UiHarness::find("global.search.exit")->isVisible(); }, 3000));
}

TEST(GlobalSearch, FieldWidensAndTheExitButtonFadesInOverTheExpansion) {
    UiHarness harness;
    auto& actions = *UiHarness::find<ui::GlobalActionsView>("global.actions");
    auto* topBar = UiHarness::find("top-bar");
    const int right = topBar->width() - 16;
    const int wide = std::min(topBar->width() - 320, topBar->width() / 2);
    ASSERT_GT(wide, 269);
    const auto exitOpacity = [&]() -> double {
        QWidget* exit = actions.findChild<QWidget*>("global.search.exit");
        if (!exit->isVisibleTo(&actions)) return 0;
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(exit->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    struct Step {
        int milliseconds;
        double expansion;
    };
    for (const bool expanding : {true, false}) {
        SCOPED_TRACE(expanding ? "expanding" : "collapsing");
        actions.setSearchExpanded(expanding);
        auto& animation = actions.expansionAnimation();
        ASSERT_EQ(animation.state(), QAbstractAnimation::Running);
        animation.pause();  // stepped by hand
        // Ease-in-out is symmetric: half the time is half the way.
        for (const Step& step : {Step{0, 0.0}, Step{140, 0.5}, Step{280, 1.0}}) {
            SCOPED_TRACE(step.milliseconds);
            animation.setCurrentTime(step.milliseconds);
            const double e = expanding ? step.expansion : 1 - step.expansion;
            EXPECT_NEAR(actions.expansion(), e, 1e-9);
            EXPECT_EQ(actions.fieldWidth(), static_cast<int>(std::lround(269 + (wide - 269) * e)));
            EXPECT_NEAR(exitOpacity(), e, 1e-9);
            EXPECT_EQ(actions.geometry().x() + actions.width(), right);  // the field grows to the left
            EXPECT_EQ(actions.findChild<QWidget*>("global.search.field")->geometry().right() + 1, actions.width());
        }
        EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
    }
    // While it fades out, the exit button takes no clicks.
    actions.setSearchExpanded(true);
    actions.expansionAnimation().setCurrentTime(280);
    actions.setSearchExpanded(false);
    actions.expansionAnimation().pause();
    QWidget* exit = actions.findChild<QWidget*>("global.search.exit");
    EXPECT_TRUE(exit->isVisible());
    EXPECT_TRUE(exit->testAttribute(Qt::WA_TransparentForMouseEvents));
}

class TrashDrop : public ::testing::Test {
protected:
    void TearDown() override { ui::GraphTrashDrag::current().reset(); }
};

TEST_F(TrashDrop, OnlyTheCurrentDragOfThisWindowCommitsAndOnlyOnce) {
    UiHarness harness;
    auto* trash = UiHarness::find("sidebar.trash");
    int commits = 0;
    auto drag = std::make_shared<ui::GraphTrashDrag>(&harness.window(), std::vector<std::string>{"item-1"},
                                                     [&] { ++commits; });
    ui::GraphTrashDrag::current() = drag;
    std::unique_ptr<QMimeData> mime(ui::makeGraphTrashMimeData(drag->token(), QUrl::fromLocalFile("/tmp/a.pdf")));
    EXPECT_EQ(UiHarness::dragEnter(trash, mime.get()), Qt::MoveAction);
    EXPECT_TRUE(static_cast<ui::SidebarItem*>(trash)->state().isTrashDragTargeted);
    EXPECT_TRUE(drag->isOverTrash());
    EXPECT_EQ(UiHarness::drop(trash, mime.get()), Qt::MoveAction);
    EXPECT_EQ(commits, 1);
    EXPECT_FALSE(static_cast<ui::SidebarItem*>(trash)->state().isTrashDragTargeted);
    UiHarness::drop(trash, mime.get());
    EXPECT_EQ(commits, 1);
    drag->ended();
    EXPECT_FALSE(ui::GraphTrashDrag::current());
}

TEST_F(TrashDrop, RefusesAnotherTokenAnotherWindowAndEmptyIDs) {
    UiHarness harness;
    auto* trash = UiHarness::find("sidebar.trash");
    int commits = 0;
    QWidget otherWindow;
    struct Row {
        const char* what;
        QWidget* window;
        std::vector<std::string> ids;
        bool wrongToken;
    };
    for (const Row& row : {Row{"token", &harness.window(), {"a"}, true}, Row{"window", &otherWindow, {"a"}, false},
                           Row{"empty", &harness.window(), {}, false}}) {
        auto drag = std::make_shared<ui::GraphTrashDrag>(row.window, row.ids, [&] { ++commits; });
        ui::GraphTrashDrag::current() = drag;
        std::unique_ptr<QMimeData> mime(ui::makeGraphTrashMimeData(row.wrongToken ? QString("stale") : drag->token(), std::nullopt));
        EXPECT_EQ(UiHarness::dragEnter(trash, mime.get()), Qt::IgnoreAction) << row.what;
        EXPECT_EQ(UiHarness::drop(trash, mime.get()), Qt::IgnoreAction) << row.what;
    }
    EXPECT_EQ(commits, 0);
    ui::GraphTrashDrag::current().reset();
    std::unique_ptr<QMimeData> none(ui::makeGraphTrashMimeData("x", std::nullopt));
    EXPECT_EQ(UiHarness::drop(trash, none.get()), Qt::IgnoreAction);
}

TEST(TrashDragValues, OperationMaskAndPreviewStrength) {
    ui::GraphTrashDrag drag(nullptr, {"a"}, nullptr);
    EXPECT_EQ(drag.operationMask(true), Qt::MoveAction);
    EXPECT_EQ(drag.operationMask(false), Qt::IgnoreAction);
    drag.setOverTrash(true);
    EXPECT_DOUBLE_EQ(drag.previewOpacity, 0.35);
    drag.canExport = true;
    EXPECT_EQ(drag.operationMask(true), Qt::CopyAction | Qt::MoveAction);
    EXPECT_EQ(drag.operationMask(false), Qt::CopyAction);
    drag.setOverTrash(false);
    EXPECT_DOUBLE_EQ(drag.previewOpacity, 1.0);
    drag.runCommit();  // no commit: accepted, moves nothing
}

TEST(PDFToolbar, GlyphsWaitForThePageCountAndMenusListTheirChoices) {
    UiHarness harness;
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    UiHarness::settle();
    for (const auto tool : {PDFMarkupTool::highlight, PDFMarkupTool::underline, PDFMarkupTool::strikeOut}) {
        EXPECT_FALSE(toolbar.glyphButton(tool)->isEnabled());
        EXPECT_TRUE(toolbar.menuButton(tool)->isEnabled());
    }
    harness.shell().detailPDFPageCount = 12;
    UiHarness::settle();
    EXPECT_TRUE(toolbar.glyphButton(PDFMarkupTool::highlight)->isEnabled());
    const auto count = [](QMenu* menu, const QString& part) {
        int n = 0;
        for (QAction* action : menu->actions())
            if (action->objectName().contains(part)) ++n;
        return n;
    };
    std::unique_ptr<QMenu> highlight(toolbar.buildMenu(PDFMarkupTool::highlight, nullptr));
    EXPECT_EQ(count(highlight.get(), ".color."), 6);
    EXPECT_EQ(count(highlight.get(), ".style."), 0);
    std::unique_ptr<QMenu> underline(toolbar.buildMenu(PDFMarkupTool::underline, nullptr));
    EXPECT_EQ(count(underline.get(), ".color."), 7);
    EXPECT_EQ(count(underline.get(), ".style."), 2);
    std::unique_ptr<QMenu> strike(toolbar.buildMenu(PDFMarkupTool::strikeOut, nullptr));
    EXPECT_EQ(count(strike.get(), ".color."), 7);
    // The checked colour is the tool's current one; choosing one stores it.
    QAction* blue = highlight->findChild<QAction*>("preview.pdf.markup.highlight.color.2");
    ASSERT_TRUE(blue);
    EXPECT_TRUE(blue->isChecked());
    underline->findChild<QAction*>("preview.pdf.markup.underline.style.1")->trigger();
    EXPECT_EQ(harness.shell().pdfTextMarkupPreferences().underlineStyle, PDFUnderlineStyle::squiggly);
    // Clear items are enabled only with annotations of their category in the inventory.
    EXPECT_FALSE(highlight->findChild<QAction*>("preview.pdf.highlight.clearAll")->isEnabled());
}

}  // namespace
}  // namespace tessaril

// Input through the chrome that reaches the shell: typed search on a real vault, the trash drop target and
// the PDF markup toolbar's states.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/window/AppShellView.hpp"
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
    EXPECT_FALSE(UiHarness::find("global.search.exit")->isVisible());
}

TEST(GlobalSearch, FocusRequestExpandsTheFieldAndAContentClickCollapsesItWhenBlank) {
    UiHarness harness;
    harness.key(Qt::Key_2, Qt::ControlModifier);
    harness.shell().searchFocusRequestID = harness.shell().searchFocusRequestID() + 1;
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("global.search.exit")->isVisible());
    UiHarness::click(harness.view().findChild<QWidget*>("page.files"));
    EXPECT_FALSE(UiHarness::find("global.search.exit")->isVisible());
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

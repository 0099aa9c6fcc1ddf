// Input through the chrome that reaches the shell: typed search on a real vault, the trash drop target and
// the PDF markup toolbar's states.

#include <gtest/gtest.h>

#include <optional>
#include <QPointer>
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <map>
#include <functional>
#include <tuple>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Tooltip.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/GlobalActionsView.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"
#include "ui/window/SidebarView.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

// A press and drag moves the window; a double click zooms it and moves nothing, even though its second press
// reaches the region as a press first; a third click drags again.
TEST(WindowDragRegion, ADragMovesTheWindowAndADoubleClickOnlyZoomsIt) {
    QWidget window;
    window.resize(400, 200);
    auto* region = new ui::WindowDragRegion(&window);
    region->setGeometry(0, 0, 400, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int moves = 0;
    auto previous = ui::WindowDragRegion::systemMove();
    ui::WindowDragRegion::systemMove() = [&](QWindow*) {
        ++moves;
        return true;
    };
    const QPoint at(100, 20);
    // A press that never moves is a click: nothing.
    QTest::mouseClick(region, Qt::LeftButton, {}, at);
    EXPECT_EQ(moves, 0);
    // Press and drag: one move handed to the window system.
    QTest::mousePress(region, Qt::LeftButton, {}, at);
    QTest::mouseMove(region, at + QPoint(12, 0));
    QTest::mouseMove(region, at + QPoint(24, 0));
    QTest::mouseRelease(region, Qt::LeftButton, {}, at + QPoint(24, 0));
    EXPECT_EQ(moves, 1);
    // A double click, the pointer moving a little before its second release: zoomed, not moved. Qt delivers
    // the second press as a press, then the double click.
    moves = 0;
    const auto doubleClick = [&] {
        QTest::mousePress(region, Qt::LeftButton, {}, at);
        QTest::mouseRelease(region, Qt::LeftButton, {}, at);
        QTest::mousePress(region, Qt::LeftButton, {}, at);
        QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(at), QPointF(region->mapToGlobal(at)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(region, &twice);
        QTest::mouseMove(region, at + QPoint(3, 0));
        QTest::mouseRelease(region, Qt::LeftButton, {}, at + QPoint(3, 0));
    };
    doubleClick();
    EXPECT_TRUE(window.isMaximized());
    EXPECT_EQ(moves, 0);
    // The third click of a triple click is a press again: dragged from there, it moves.
    QTest::mousePress(region, Qt::LeftButton, {}, at);
    QTest::mouseMove(region, at + QPoint(12, 0));
    QTest::mouseRelease(region, Qt::LeftButton, {}, at + QPoint(12, 0));
    EXPECT_EQ(moves, 1);
    doubleClick();
    EXPECT_FALSE(window.isMaximized());
    ui::WindowDragRegion::systemMove() = previous;
}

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
    EXPECT_TRUE(QTest::qWaitFor([] { return !UiHarness::find("global.search.exit")->isVisible(); }, 10'000));
}

// A focus request expands and focuses the field in the same turn. The exit button closes the search tab on the
// search page (which empties the field) and clears the text elsewhere; either way the field collapses, drops
// the focus, and the fading exit button loses its hover fill although the pointer has not left it.
TEST(GlobalSearch, TheExitButtonEndsTheSearchAndLeavesNoHoverFillBehind) {
    UiHarness harness;
    harness.window().show();
    auto& shell = harness.shell();
    auto& actions = *UiHarness::find<ui::GlobalActionsView>("global.actions");
    auto* exit = UiHarness::find<ui::ChromeButton>("global.search.exit");
    ASSERT_TRUE(exit);
    struct Row {
        const char* what;
        bool onSearchPage;
        const char* text;
    };
    const Row rows[] = {{"on the search page", true, "report"}, {"on the Files page", false, "draft"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.onSearchPage) shell.isSearchTabOpen = true;
        shell.selectedPage = row.onSearchPage ? AppPageID::search : AppPageID::files;
        UiHarness::settle();
        searchFacet(shell).assignGlobalSearchTextFromField(row.text);
        shell.searchFocusRequestID = shell.searchFocusRequestID() + 1;
        EXPECT_TRUE(actions.isSearchExpanded());
        EXPECT_TRUE(actions.lineEdit()->hasFocus());
        actions.expansionAnimation().setCurrentTime(280);
        UiHarness::settle();
        UiHarness::hover(exit);
        ASSERT_TRUE(exit->isHovered());
        UiHarness::click(exit);
        EXPECT_FALSE(actions.isSearchExpanded());
        EXPECT_FALSE(actions.lineEdit()->hasFocus());
        EXPECT_FALSE(shell.isSearchTabOpen());
        EXPECT_NE(shell.selectedPage(), AppPageID::search);
        EXPECT_EQ(searchFacet(shell).state().globalSearchText, "");
        EXPECT_TRUE(exit->isVisible()) << "it fades out with the collapse";
        EXPECT_FALSE(exit->isHovered());
        EXPECT_EQ(exit->highlightAmount(), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !exit->isVisible(); }, 10'000));
    }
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
    EXPECT_TRUE(QTest::qWaitFor([] { return !UiHarness::find("global.search.exit")->isVisible(); }, 10'000));
}

// Leaving the search page collapses the field whatever it holds; a move between two other pages collapses it
// only while the text is blank. A click into the content collapses it only with a blank text on the listed
// pages, never on the trash or the search page.
TEST(GlobalSearch, PageChangesAndContentClicksCollapseTheFieldByItsText) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto& actions = *UiHarness::find<ui::GlobalActionsView>("global.actions");
    shell.isSearchTabOpen = true;  // the search page is there to go to (with text: a blank one closes it)
    const auto expandWith = [&](AppPageID page, const std::string& text) {
        shell.selectedPage = page;
        UiHarness::settle();
        shell.setGlobalSearchText(text);
        shell.searchFocusRequestID = shell.searchFocusRequestID() + 1;
        UiHarness::settle();
        return actions.isSearchExpanded();
    };
    struct PageCase {
        AppPageID from, to;
        std::string text;
        bool staysExpanded;
    };
    const PageCase pageCases[] = {
        {AppPageID::search, AppPageID::files, "report", false},
        {AppPageID::search, AppPageID::trash, "report", false},
        {AppPageID::files, AppPageID::links, "report", true},
        {AppPageID::files, AppPageID::links, "   ", false},
        {AppPageID::links, AppPageID::trash, "", false},
        {AppPageID::files, AppPageID::search, "", true},
    };
    for (const auto& c : pageCases) {
        SCOPED_TRACE(static_cast<int>(c.from) * 100 + static_cast<int>(c.to));
        SCOPED_TRACE("[" + c.text + "]");
        ASSERT_TRUE(expandWith(c.from, c.text));
        shell.selectedPage = c.to;
        UiHarness::settle();
        EXPECT_EQ(actions.isSearchExpanded(), c.staysExpanded);
    }
    struct ClickCase {
        AppPageID page;
        std::string text;
        bool staysExpanded;
    };
    const ClickCase clickCases[] = {
        {AppPageID::files, "", false},      {AppPageID::analytics, "  ", false}, {AppPageID::files, "report", true},
        {AppPageID::trash, "", true},       {AppPageID::search, "report", true}, {AppPageID::links, "report", true},
    };
    for (const auto& c : clickCases) {
        SCOPED_TRACE(static_cast<int>(c.page));
        SCOPED_TRACE("[" + c.text + "]");
        ASSERT_TRUE(expandWith(c.page, c.text));
        shell.contentAreaTapID = shell.contentAreaTapID() + 1;
        UiHarness::settle();
        EXPECT_EQ(actions.isSearchExpanded(), c.staysExpanded);
    }
}

// A text of only spaces: the clear button shows, the magnifier is disabled, and Return still hands that text
// to the shell as a typed search.
TEST(GlobalSearch, ATextOfOnlySpacesCanBeClearedAndReturnStillSubmitsIt) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.selectedPage = AppPageID::files;
    auto* field = UiHarness::find<QLineEdit>("global.search");
    ASSERT_TRUE(field);
    field->setFocus();
    UiHarness::settle();
    QTest::keyClicks(field, "   ");
    UiHarness::settle();
    EXPECT_EQ(searchFacet(shell).state().globalSearchText, "   ");
    auto* clear = UiHarness::find<QAbstractButton>("global.search.clear");
    auto* submit = UiHarness::find<QAbstractButton>("global.search.submit");
    ASSERT_TRUE(clear && submit);
    EXPECT_TRUE(clear->isVisible());
    EXPECT_FALSE(submit->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    UiHarness::settle();
    EXPECT_EQ(searchFacet(shell).state().submittedSearchText, "   ");
    UiHarness::click(clear);
    EXPECT_EQ(searchFacet(shell).state().globalSearchText, "");
    EXPECT_FALSE(clear->isVisible());
}

// The field leaves the bar while a document is open; when it comes back it starts unfocused, expanded only
// on the search page.
TEST(GlobalSearch, TheFieldStartsAfreshWhenADocumentCloses) {
    const std::pair<AppPageID, bool> rows[] = {{AppPageID::files, false}, {AppPageID::search, true}};
    for (const auto& [page, expandedAfter] : rows) {
        SCOPED_TRACE(app_page::rawValue(page));
        UiHarness harness;
        auto& shell = harness.shell();
        if (page == AppPageID::search) shell.isSearchTabOpen = true;
        shell.selectedPage = page;
        UiHarness::settle();
        shell.searchFocusRequestID = shell.searchFocusRequestID() + 1;
        UiHarness::settle();
        auto& actions = *UiHarness::find<ui::GlobalActionsView>("global.actions");
        ASSERT_TRUE(actions.isSearchExpanded());
        shell.activeItem = test::tabItem("a", "a.txt");
        UiHarness::settle();
        EXPECT_FALSE(actions.isVisible());
        shell.activeItem = std::nullopt;
        UiHarness::settle();
        ASSERT_TRUE(actions.isVisible());
        EXPECT_EQ(actions.isSearchExpanded(), expandedAfter);
        EXPECT_FALSE(actions.lineEdit()->hasFocus());
    }
}

// The icons of the field light up and go out over 0.12 s; a magnifier with nothing to search never lights.
TEST(GlobalSearch, AnIconsHighlightEasesInAndOut) {
    UiHarness harness;
    harness.window().show();
    UiHarness::settle();
    auto* magnifier = UiHarness::find<ui::ChromeButton>("global.search.submit");
    ASSERT_TRUE(magnifier);
    UiHarness::hover(magnifier);
    QTest::qWait(200);
    EXPECT_EQ(magnifier->highlightAmount(), 0) << "a blank text has nothing to search";
    EXPECT_EQ(magnifier->foregroundColor(), ui::palette::secondaryText());
    UiHarness::unhover(magnifier);
    searchFacet(harness.shell()).assignGlobalSearchTextFromField("invoices");
    UiHarness::settle();
    UiHarness::hover(magnifier);
    EXPECT_LT(magnifier->highlightAmount(), 1) << "the highlight does not switch on at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return magnifier->highlightAmount() == 1; }, 10'000));
    EXPECT_EQ(magnifier->foregroundColor(), ui::palette::primaryText());
    UiHarness::unhover(magnifier);
    EXPECT_GT(magnifier->highlightAmount(), 0) << "nor off at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return magnifier->highlightAmount() == 0; }, 10'000));
    EXPECT_EQ(magnifier->foregroundColor(), ui::palette::secondaryText());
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
    // Turned back halfway, the expansion takes the whole 0.28 s again from where the field is.
    actions.expansionAnimation().setCurrentTime(140);
    ASSERT_NEAR(actions.expansion(), 0.5, 1e-9);
    actions.setSearchExpanded(true);
    actions.expansionAnimation().pause();
    EXPECT_EQ(actions.expansionAnimation().duration(), 280);
    actions.expansionAnimation().setCurrentTime(140);
    EXPECT_NEAR(actions.expansion(), 0.75, 1e-9);
}

// Each sidebar item is a button for assistive technology, selected exactly while its page is on show.
TEST(SidebarAccessibility, TheItemOfThePageOnShowIsSelected) {
    UiHarness harness;
    for (const AppPageID page : {AppPageID::files, AppPageID::trash, AppPageID::links}) {
        SCOPED_TRACE(app_page::rawValue(page));
        harness.shell().showPage(page);
        UiHarness::settle();
        for (const AppPageID other : {AppPageID::links, AppPageID::files, AppPageID::shares, AppPageID::trash}) {
            QAccessibleInterface* item =
                QAccessible::queryAccessibleInterface(UiHarness::find(QString::fromStdString(app_page::titleKey(other))));
            ASSERT_TRUE(item);
            EXPECT_EQ(item->role(), QAccessible::Button);
            EXPECT_TRUE(item->state().selectable);
            EXPECT_EQ(bool(item->state().selected), other == page) << app_page::rawValue(other);
        }
    }
}

// While background work runs the Analytics glyph glows: soft rings that reach past the sharp outlines.
TEST(SidebarAnalytics, TheGlyphGlowsWhileBackgroundWorkRuns) {
    UiHarness harness;
    auto* analytics = static_cast<ui::SidebarItem*>(UiHarness::find("sidebar.analytics"));
    ASSERT_TRUE(analytics);
    // 22 points right of the centre: beyond the outer ring's stroke (17 ± 1.25).
    const auto beyondTheRings = [&] {
        const QImage picture = analytics->grab().toImage();
        const qreal ratio = picture.devicePixelRatio();
        return picture.pixelColor(static_cast<int>(49 * ratio), static_cast<int>(27 * ratio));
    };
    const QColor resting = beyondTheRings();
    ui::SidebarItem::State state = analytics->state();
    state.isBackgroundTaskActive = true;
    analytics->setState(state);
    // Past the middle of the 4-second swell, set there rather than waited for: a busy machine could sleep
    // through the swell and wake on its way back down.
    auto* pulse = analytics->findChild<QVariantAnimation*>(QStringLiteral("sidebar.item.pulse"));
    ASSERT_NE(pulse, nullptr);
    ASSERT_EQ(pulse->state(), QAbstractAnimation::Running);
    EXPECT_EQ(pulse->duration(), 4000);
    pulse->pause();
    pulse->setCurrentTime(2500);
    harness.grab("sidebar", "analytics-glow-light", analytics);
    const QColor seen = beyondTheRings();
    EXPECT_NE(seen, resting) << "no glow beyond the rings";
    EXPECT_GT(seen.blueF(), seen.redF()) << "the glow is the accent's";
    // When the work stops the glow fades out rather than vanishing.
    state.isBackgroundTaskActive = false;
    analytics->setState(state);
    EXPECT_NE(beyondTheRings(), resting) << "the glow vanished at once";
    EXPECT_NE(pulse->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(QTest::qWaitFor([&] { return beyondTheRings() == resting; }, 10'000));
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

// A trash drag over the Trash item turns it towards the drop (scale, accent, ring) and opens the lid over
// 0.22 s, and turns it back when the drag leaves; with reduce motion the lid jumps while the rest animates.
TEST_F(TrashDrop, TheTrashItemAndItsLidTurnTowardsAHoveringDrag) {
    auto& prefs = ui::AccessibilityPrefs::shared();
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "motion");
        prefs.setReduceMotion(reduceMotion);
        UiHarness harness;
        auto* trash = static_cast<ui::SidebarItem*>(UiHarness::find("sidebar.trash"));
        auto drag = std::make_shared<ui::GraphTrashDrag>(&harness.window(), std::vector<std::string>{"item-1"}, [] {});
        ui::GraphTrashDrag::current() = drag;
        std::unique_ptr<QMimeData> mime(ui::makeGraphTrashMimeData(drag->token(), QUrl::fromLocalFile("/tmp/a.pdf")));
        ASSERT_EQ(UiHarness::dragEnter(trash, mime.get()), Qt::MoveAction);
        EXPECT_LT(trash->dropProgress(), 1);
        if (reduceMotion) EXPECT_EQ(trash->lidProgress(), 1);
        else EXPECT_LT(trash->lidProgress(), 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return trash->dropProgress() == 1 && trash->lidProgress() == 1; }, 10'000));
        harness.grab("sidebar", std::string("trash-targeted-") + (reduceMotion ? "reduced" : "animated"), trash);
        UiHarness::dragLeave(trash);
        EXPECT_GT(trash->dropProgress(), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return trash->dropProgress() == 0 && trash->lidProgress() == 0; }, 10'000));
        drag->ended();
    }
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

TEST(TrashDragValues, OperationMask) {
    ui::GraphTrashDrag drag(nullptr, {"a"}, nullptr);
    EXPECT_EQ(drag.operationMask(true), Qt::MoveAction);
    EXPECT_EQ(drag.operationMask(false), Qt::IgnoreAction);
    drag.canExport = true;
    EXPECT_EQ(drag.operationMask(true), Qt::CopyAction | Qt::MoveAction);
    EXPECT_EQ(drag.operationMask(false), Qt::CopyAction);
    drag.runCommit();  // no commit: accepted, moves nothing
}

// Every combination of a file to export and a collectable (graph) drag: inside the app copy-or-move whenever
// either holds, else move; outside the app copy only with a file, else nothing.
TEST(TrashDragValues, EachExportAndCollectCombinationHasItsMasks) {
    struct Row {
        bool canExport, canCollect;
        Qt::DropActions inside, outside;
    };
    const Row rows[] = {
        {false, false, Qt::MoveAction, Qt::IgnoreAction},
        {true, false, Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
        {false, true, Qt::CopyAction | Qt::MoveAction, Qt::IgnoreAction},
        {true, true, Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.canExport ? "export" : "no export") + (row.canCollect ? ", collect" : ""));
        ui::GraphTrashDrag drag(nullptr, {"a"}, nullptr);
        drag.canExport = row.canExport;
        drag.canCollect = row.canCollect;
        EXPECT_EQ(drag.operationMask(true), row.inside);
        EXPECT_EQ(drag.operationMask(false), row.outside);
    }
}

// The end of a drag switches off the highlight it switched on, and clears `current` only while it is still
// the current drag: an older drag ending late leaves the newer one in place.
TEST(TrashDragValues, AnOldDragEndingLeavesTheNewerCurrentDrag) {
    auto older = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"a"}, nullptr);
    auto newer = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"b"}, nullptr);
    std::vector<bool> highlight;
    older->targetChanged = [&](bool on) { highlight.push_back(on); };
    ui::GraphTrashDrag::current() = newer;
    older->ended();
    EXPECT_EQ(ui::GraphTrashDrag::current(), newer);
    EXPECT_EQ(highlight, std::vector<bool>{false});
    newer->ended();
    EXPECT_FALSE(ui::GraphTrashDrag::current());
}

namespace {

// The alpha of the faded image's middle pixel, 0 to 1, for an opaque preview.
double middleAlpha(const QPixmap& image) {
    const QImage pixels = image.toImage();
    return qAlpha(pixels.pixel(pixels.width() / 2, pixels.height() / 2)) / 255.0;
}

double smoothstep(double t) { return t * t * (3 - 2 * t); }

}  // namespace

// Over the Trash the drag image fades in twelve smoothstep steps to 0.5 (a drag that carries a file) or 0.35,
// and back to 1.0 or 0.75 when it leaves; every step hands out the image at the reached strength.
TEST_F(TrashDrop, TheDragImageFadesOverTheTrashAndBack) {
    struct Row {
        const char* what;
        bool canExport;
        double start, over, away;
    };
    for (const Row& row : {Row{"file browser", true, 1.0, 0.5, 1.0}, Row{"graph", false, 0.75, 0.35, 0.75}}) {
        SCOPED_TRACE(row.what);
        auto drag = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"a"}, nullptr);
        drag->canExport = row.canExport;
        drag->previewOpacity = row.start;
        drag->preview = QPixmap(40, 40);
        drag->preview.fill(Qt::red);
        ui::GraphTrashDrag::current() = drag;
        std::vector<double> steps;
        std::vector<double> alphas;
        drag->imageChanged = [&](const QPixmap& image) {
            steps.push_back(drag->previewOpacity);
            alphas.push_back(middleAlpha(image));
            EXPECT_EQ(image.size(), QSize(40, 40));
        };
        for (const auto& [over, from, to] : {std::tuple{true, row.start, row.over}, std::tuple{false, row.over, row.away}}) {
            steps.clear();
            alphas.clear();
            drag->setOverTrash(over);
            EXPECT_DOUBLE_EQ(drag->previewOpacity, from);  // nothing jumps: the fade starts where it stands
            ASSERT_TRUE(QTest::qWaitFor([&] { return !drag->isFading(); }, 10'000));
            ASSERT_EQ(steps.size(), 12u);
            for (std::size_t k = 0; k < steps.size(); ++k) {
                EXPECT_NEAR(steps[k], from + (to - from) * smoothstep((k + 1) / 12.0), 1e-9) << k;
                EXPECT_NEAR(alphas[k], steps[k], 0.01) << k;
            }
            EXPECT_DOUBLE_EQ(steps.back(), to);
        }
    }
}

// Leaving before the fade has ended starts the way back from the strength reached; a drag that is not the
// current one, or has ended, fades no further.
TEST_F(TrashDrop, AFadeStartsFromTheReachedStrengthAndStopsWithTheDrag) {
    auto drag = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"a"}, nullptr);
    ui::GraphTrashDrag::current() = drag;
    std::vector<double> steps;
    drag->imageChanged = [&](const QPixmap&) { steps.push_back(drag->previewOpacity); };
    drag->setOverTrash(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps.size() >= 3; }, 10'000));
    const double reached = drag->previewOpacity;
    EXPECT_LT(reached, 0.75);
    EXPECT_GT(reached, 0.35);
    steps.clear();
    drag->setOverTrash(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drag->isFading(); }, 10'000));
    ASSERT_EQ(steps.size(), 12u);
    EXPECT_NEAR(steps.front(), reached + (0.75 - reached) * smoothstep(1 / 12.0), 1e-9);
    EXPECT_DOUBLE_EQ(steps.back(), 0.75);

    struct Row {
        const char* what;
        std::function<void()> stop;
    };
    const Row rows[] = {{"replaced", [] { ui::GraphTrashDrag::current() = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"b"}, nullptr); }},
                        {"ended", [&] { drag->ended(); }},
                        {"dropped", [&] { drag->runCommit(); }}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ui::GraphTrashDrag::current() = drag;
        steps.clear();
        drag->setOverTrash(!drag->isOverTrash());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !steps.empty(); }, 10'000));
        row.stop();
        steps.clear();
        const double stopped = drag->previewOpacity;
        QTest::qWait(250);  // longer than a whole fade
        EXPECT_TRUE(steps.empty());
        EXPECT_DOUBLE_EQ(drag->previewOpacity, stopped);
    }
}

// Without a preview the faded image is a clear 88-point square; the follower window shows the drag's image at
// its present strength, takes what the fade hands out and keeps the pointer at the hot spot.
TEST_F(TrashDrop, TheFollowerShowsTheFadedImageAtThePointer) {
    ui::GraphTrashDrag bare(nullptr, {"a"}, nullptr);
    EXPECT_EQ(bare.fadedPreview(1).size(), QSize(88, 88));
    EXPECT_EQ(middleAlpha(bare.fadedPreview(1)), 0);

    auto drag = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"a"}, nullptr);
    drag->preview = QPixmap(30, 20);
    drag->preview.fill(Qt::blue);
    drag->previewOpacity = 0.75;
    ui::GraphTrashDrag::current() = drag;
    ui::DragImageFollower follower(*drag, QPoint(10, 12));
    EXPECT_TRUE(follower.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(follower.size(), QSize(30, 20));
    EXPECT_NEAR(middleAlpha(follower.image()), 0.75, 0.01);
    drag->imageChanged = [&](const QPixmap& image) { follower.setImage(image); };
    drag->setOverTrash(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drag->isFading(); }, 10'000));
    EXPECT_NEAR(middleAlpha(follower.image()), 0.35, 0.01);
    follower.follow(QPoint(200, 150));
    EXPECT_EQ(follower.pos(), QPoint(190, 138));
}

// A drop on the Trash shrinks the drag images into a 4 × 4 frame at the Trash's centre before the move runs; a
// refused drop lands nowhere.
TEST_F(TrashDrop, ADropShrinksTheImagesIntoTheTrashCentreBeforeTheMove) {
    UiHarness harness;
    harness.window().show();
    auto* trash = UiHarness::find("sidebar.trash");
    ASSERT_TRUE(trash);
    struct Row {
        const char* what;
        bool ownToken;
        bool lands;
    };
    for (const Row& row : {Row{"own drag", true, true}, Row{"stale token", false, false}}) {
        SCOPED_TRACE(row.what);
        std::optional<QRect> landing;
        std::optional<bool> landedBeforeMove;
        auto drag = std::make_shared<ui::GraphTrashDrag>(&harness.window(), std::vector<std::string>{"item-1"},
                                                         [&] { landedBeforeMove = landing.has_value(); });
        drag->imageLanding = [&](const QRect& target) { landing = target; };
        ui::GraphTrashDrag::current() = drag;
        std::unique_ptr<QMimeData> mime(ui::makeGraphTrashMimeData(row.ownToken ? drag->token() : QString("stale"), std::nullopt));
        UiHarness::dragEnter(trash, mime.get());
        UiHarness::drop(trash, mime.get());
        ASSERT_EQ(landing.has_value(), row.lands);
        if (row.lands) {
            EXPECT_EQ(landing->size(), QSize(4, 4));
            const QPointF centre = trash->mapToGlobal(QRectF(trash->rect()).center());
            EXPECT_NEAR(QRectF(*landing).center().x(), centre.x(), 0.5);
            EXPECT_NEAR(QRectF(*landing).center().y(), centre.y(), 0.5);
            EXPECT_EQ(landedBeforeMove, std::optional<bool>(true));
        }
        drag->ended();
    }
}

// Landing, the follower stops following the pointer and shrinks from where it is into the frame in twelve
// smoothstep steps, then hides; let go while landing, it stays until its last step, and goes at once otherwise.
TEST_F(TrashDrop, TheFollowerShrinksIntoTheTrashStepByStep) {
    auto drag = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"a"}, nullptr);
    drag->preview = QPixmap(30, 20);
    drag->preview.fill(Qt::blue);
    ui::GraphTrashDrag::current() = drag;
    const QRect target(98, 98, 4, 4);
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "let go while landing" : "held");
        ui::DragImageFollowerHandle follower(new ui::DragImageFollower(*drag, QPoint(10, 12)));
        follower->follow(QPoint(200, 150));
        const QRect start = follower->geometry();
        ASSERT_EQ(start, QRect(190, 138, 30, 20));
        follower->show();
        follower->shrinkInto(target);
        EXPECT_TRUE(follower->isLanding());
        follower->follow(QPoint(400, 400));
        EXPECT_EQ(follower->geometry(), start) << "a landing image no longer follows the pointer";
        QPointer<ui::DragImageFollower> alive(follower.get());
        ui::DragImageFollower* window = follower.get();
        if (released) follower.reset();
        ASSERT_TRUE(alive);
        for (int k = 1; k <= 12; ++k) {
            SCOPED_TRACE(k);
            window->stepLanding();
            const double s = smoothstep(k / 12.0);
            const QRect frame = window->geometry();
            EXPECT_NEAR(frame.x(), 190 + (98 - 190) * s, 0.51);
            EXPECT_NEAR(frame.y(), 138 + (98 - 138) * s, 0.51);
            EXPECT_NEAR(frame.width(), 30 + (4 - 30) * s, 0.51);
            EXPECT_NEAR(frame.height(), 20 + (4 - 20) * s, 0.51);
            EXPECT_EQ(window->isLanding(), k < 12);
        }
        EXPECT_EQ(window->geometry(), target);
        EXPECT_FALSE(window->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(alive.isNull(), released);
    }
    // Not landing, a follower let go goes at once.
    QPointer<ui::DragImageFollower> idle;
    {
        ui::DragImageFollowerHandle follower(new ui::DragImageFollower(*drag, QPoint(0, 0)));
        idle = follower.get();
    }
    EXPECT_TRUE(idle.isNull());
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

// A language switch while the toolbar stands gives its buttons' tooltips and spoken names in the new language.
TEST(PDFToolbar, TheButtonsFollowALanguageSwitch) {
    UiHarness harness;
    harness.setLanguage("zh-Hans-CN");
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    UiHarness::settle();
    const auto in = [](const char* key, const char* code) { return QString::fromStdString(L10n::localizedString(key, code)); };
    struct Case {
        const char* language;
        const char* code;
    };
    for (const Case& c : {Case{"zh-Hans-CN", "zh-Hans"}, Case{"en-US", "en"}, Case{"zh-Hans-CN", "zh-Hans"}}) {
        SCOPED_TRACE(c.language);
        harness.setLanguage(c.language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(&toolbar, &change);
        struct Button {
            PDFMarkupTool tool;
            const char* glyph;
            const char* menu;
        };
        for (const Button& b : {Button{PDFMarkupTool::highlight, "PDF Highlight", "选择高亮颜色"},
                                Button{PDFMarkupTool::underline, "PDF Underline", "选择下划线颜色"},
                                Button{PDFMarkupTool::strikeOut, "PDF Strikethrough", "选择删除线颜色"}}) {
            EXPECT_EQ(ui::attachedTooltip(toolbar.glyphButton(b.tool)), in(b.glyph, c.code));
            EXPECT_EQ(toolbar.glyphButton(b.tool)->accessibleName(), in(b.glyph, c.code));
            EXPECT_EQ(ui::attachedTooltip(toolbar.menuButton(b.tool)), in(b.menu, c.code));
            EXPECT_EQ(toolbar.menuButton(b.tool)->accessibleName(), in(b.menu, c.code));
        }
    }
    // The two languages differ, so the rows above cannot all hold by one fixed text.
    EXPECT_NE(in("PDF Highlight", "en"), in("PDF Highlight", "zh-Hans"));
}

// The active tool's button reads as selected to assistive technology, the others do not.
TEST(PDFToolbar, TheActiveToolIsSelectedForAssistiveTechnology) {
    UiHarness harness;
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    harness.shell().detailPDFPageCount = 3;
    UiHarness::settle();
    const auto selected = [&](PDFMarkupTool tool) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(toolbar.glyphButton(tool));
        return node && node->state().selected;
    };
    EXPECT_FALSE(selected(PDFMarkupTool::underline));
    harness.shell().activePDFMarkupTools = std::set<PDFMarkupTool>{PDFMarkupTool::underline};
    UiHarness::settle();
    EXPECT_TRUE(selected(PDFMarkupTool::underline));
    EXPECT_FALSE(selected(PDFMarkupTool::highlight));
    EXPECT_FALSE(selected(PDFMarkupTool::strikeOut));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(toolbar.glyphButton(PDFMarkupTool::underline))->text(QAccessible::Name),
              QString::fromStdString(L10n::localizedString("PDF Underline", L10n::currentLanguageCode())));
    harness.shell().activePDFMarkupTools = std::set<PDFMarkupTool>{};
    UiHarness::settle();
    EXPECT_FALSE(selected(PDFMarkupTool::underline));
}


// Pointing anywhere on a tool's row, its chevron included, lights the glyph button with the hover fill at 0.65;
// the active tool keeps its full fill. Over the toolbar the pointer is the arrow, whatever the page below set.
TEST(PDFToolbar, TheWholeRowLightsTheGlyphAndThePointerIsTheArrow) {
    UiHarness harness;
    QWidget page;
    page.setCursor(Qt::IBeamCursor);  // the PDF view's text cursor
    page.resize(600, 200);
    auto* toolbar = new ui::PDFAnnotationToolbar(harness.shell(), &page);
    toolbar->setGeometry(0, 0, 600, 42);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    harness.shell().detailPDFPageCount = 3;
    UiHarness::settle();
    const QColor hover = ui::palette::withOpacity(ui::palette::chromeHoverFill(), 0.65);
    const QColor full = ui::palette::chromeHoverFill();
    const auto backgroundFill = [](QWidget* glyph) -> std::optional<QColor> {
        test::PaintedPaths paths(glyph->size());
        glyph->render(&paths);
        for (const auto& painted : paths.painted())
            if (painted.filled && test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(QRectF(glyph->rect()), 9)))
                return painted.fill;
        return std::nullopt;
    };
    QToolButton* chevron = toolbar->menuButton(PDFMarkupTool::underline);
    QWidget* glyph = toolbar->glyphButton(PDFMarkupTool::underline);
    EXPECT_EQ(backgroundFill(glyph), std::nullopt);  // at rest: no fill
    // Through the window, as the pointer moves: enter and hover events follow.
    QTest::mouseMove(page.windowHandle(), QPoint(300, 150));
    QTest::mouseMove(page.windowHandle(), chevron->mapTo(&page, chevron->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return backgroundFill(glyph) == std::optional<QColor>(hover); }, 5000));
    EXPECT_EQ(backgroundFill(toolbar->glyphButton(PDFMarkupTool::highlight)), std::nullopt);  // another row stays dark
    harness.shell().activePDFMarkupTools = std::set<PDFMarkupTool>{PDFMarkupTool::underline};
    UiHarness::settle();
    EXPECT_EQ(backgroundFill(glyph), std::optional<QColor>(full));
    harness.shell().activePDFMarkupTools = std::set<PDFMarkupTool>{};
    QTest::mouseMove(page.windowHandle(), QPoint(300, 150));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backgroundFill(glyph); }, 5000));
    // The arrow over the toolbar and its controls; the page keeps its own cursor.
    for (QWidget* widget : {static_cast<QWidget*>(toolbar), glyph, static_cast<QWidget*>(chevron)})
        EXPECT_EQ(widget->cursor().shape(), Qt::ArrowCursor) << widget->objectName().toStdString();
    EXPECT_EQ(page.cursor().shape(), Qt::IBeamCursor);
}

// The underline glyph's line follows the chosen style: straight, or six half-waves starting upwards.
TEST(PDFToolbar, TheUnderlineGlyphRedrawsInTheChosenStyle) {
    UiHarness harness;
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    harness.shell().detailPDFPageCount = 3;
    UiHarness::settle();
    QWidget* glyph = toolbar.glyphButton(PDFMarkupTool::underline);
    const QColor line = ui::pdfLineColor(harness.shell().pdfTextMarkupPreferences().underlineColor);
    const auto underline = [&]() -> std::optional<QPainterPath> {
        test::PaintedPaths paths(glyph->size());
        glyph->render(&paths);
        for (const auto& painted : paths.painted())
            if (painted.stroked && painted.stroke == line) return painted.path;
        return std::nullopt;
    };
    for (const auto style : {PDFUnderlineStyle::straight, PDFUnderlineStyle::squiggly}) {
        auto preferences = harness.shell().pdfTextMarkupPreferences();
        preferences.underlineStyle = style;
        harness.shell().pdfTextMarkupPreferences = preferences;
        UiHarness::settle();
        const auto path = underline();
        ASSERT_TRUE(path) << int(style);
        if (style == PDFUnderlineStyle::straight) {
            ASSERT_EQ(path->elementCount(), 2);
            EXPECT_EQ(path->elementAt(0).y, path->elementAt(1).y);
            continue;
        }
        // A move, then six curves of three points each, alternating above and below the line.
        ASSERT_EQ(path->elementCount(), 1 + 6 * 3);
        const double baseline = path->elementAt(0).y;
        for (int wave = 0; wave < 6; ++wave) {
            const auto control = path->elementAt(1 + wave * 3);
            EXPECT_EQ(control.type, QPainterPath::CurveToElement);
            if (wave % 2 == 0)
                EXPECT_LT(control.y, baseline) << wave;
            else
                EXPECT_GT(control.y, baseline) << wave;
            EXPECT_NEAR(path->elementAt(3 + wave * 3).y, baseline, 1e-9) << wave;
        }
    }
}

// With markup of the category only in other colours, the current colour's clear item is disabled and the
// clear-all item enabled.
TEST(PDFToolbar, ClearItemsFollowTheInventoryOfTheOpenPDF) {
    UiHarness harness;
    auto& shell = harness.shell();
    ui::PDFAnnotationToolbar toolbar(shell);
    shell.activeItem = test::tabItem("p", "p.pdf");
    const auto current = shell.pdfTextMarkupPreferences().highlightColor;
    const PDFMarkupColor other = current == PDFMarkupColor::yellow ? PDFMarkupColor::green : PDFMarkupColor::yellow;
    struct Case {
        const char* name;
        std::string itemID;
        std::map<std::string, int> counts;
        bool clearColor;
        bool clearAll;
    };
    const std::string otherKey = "highlight." + std::to_string(static_cast<int>(other));
    const std::string currentKey = "highlight." + std::to_string(static_cast<int>(current));
    const std::vector<Case> cases{
        {"none", "p", {}, false, false},
        {"only another colour", "p", {{"highlight", 1}, {otherKey, 1}}, false, true},
        {"the current colour", "p", {{"highlight", 2}, {otherKey, 1}, {currentKey, 1}}, true, true},
        {"another file's", "q", {{"highlight", 1}, {currentKey, 1}}, false, false},
        {"another category", "p", {{"underline", 1}, {"underline." + std::to_string(static_cast<int>(current)), 1}}, false, false},
    };
    for (const Case& c : cases) {
        shell.pdfAnnotationInventory = PDFAnnotationInventory{c.itemID, c.counts};
        std::unique_ptr<QMenu> menu(toolbar.buildMenu(PDFMarkupTool::highlight, nullptr));
        QAction* clearColor = menu->findChild<QAction*>("preview.pdf.highlight.clearColor");
        QAction* clearAll = menu->findChild<QAction*>("preview.pdf.highlight.clearAll");
        ASSERT_TRUE(clearColor && clearAll) << c.name;
        EXPECT_EQ(clearColor->isEnabled(), c.clearColor) << c.name;
        EXPECT_EQ(clearAll->isEnabled(), c.clearAll) << c.name;
    }
}

// The active tool's background fills the whole button with continuous corners of 9; the highlight glyph's
// bar has continuous corners of 1. Every tool control shows the one chevron image made on first use.
TEST(PDFToolbar, GlyphBackgroundsUseContinuousCornersAndTheChevronIsShared) {
    UiHarness harness;
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    harness.shell().detailPDFPageCount = 3;
    harness.shell().activePDFMarkupTools = std::set<PDFMarkupTool>{PDFMarkupTool::highlight};
    UiHarness::settle();
    QWidget* glyph = toolbar.glyphButton(PDFMarkupTool::highlight);
    test::PaintedPaths paths(glyph->size());
    glyph->render(&paths);
    const QRectF frame(glyph->rect());
    // The bar is 23.4 × 9.6 at 1.8 below the glyph's centre, the glyph then stretched to 12/11 from its foot.
    const QPointF centre = frame.center();
    const double foot = centre.y() + 11;
    QTransform stretch;
    stretch.translate(centre.x(), foot);
    stretch.scale(1, 12.0 / 11.0);
    stretch.translate(-centre.x(), -foot);
    const QPainterPath bar =
        stretch.map(ui::continuousRoundedRect(QRectF(centre.x() - 11.7, centre.y() - 4.8 + 1.8, 23.4, 9.6), 1));
    int backgrounds = 0;
    int bars = 0;
    for (const auto& painted : paths.painted()) {
        if (!painted.filled) continue;
        if (test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(frame, 9))) ++backgrounds;
        if (test::PaintedPaths::sameOutline(painted.path, bar)) ++bars;
    }
    EXPECT_EQ(backgrounds, 1);
    EXPECT_EQ(bars, 1);

    const qint64 chevron = ui::pdfMenuChevronIcon().cacheKey();
    EXPECT_EQ(ui::pdfMenuChevronIcon().cacheKey(), chevron);
    for (const auto tool : {PDFMarkupTool::highlight, PDFMarkupTool::underline, PDFMarkupTool::strikeOut})
        EXPECT_EQ(toolbar.menuButton(tool)->icon().cacheKey(), chevron);
}

// The shared menu chevron is stroked in the secondary text colour of the appearance shown at that moment:
// switching between light and dark recolours the chevron of every tool control and of the note control.
TEST(PDFToolbar, TheMenuChevronFollowsTheAppearance) {
    UiHarness harness;
    ui::PDFAnnotationToolbar toolbar(harness.shell());
    toolbar.resize(600, 42);
    toolbar.show();
    harness.shell().detailPDFPageCount = 3;
    UiHarness::settle();
    // The most opaque pixel of the stroke carries the pen's own colour.
    const auto strokeColour = [](const QIcon& icon) {
        const QImage image = icon.pixmap(QSize(12, 16), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
        QColor strongest(Qt::transparent);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > strongest.alpha()) strongest = pixel;
            }
        return strongest;
    };
    const struct {
        ui::ThemeAppearance appearance;
        const char* name;
    } looks[] = {{ui::ThemeAppearance::light, "light"},
                 {ui::ThemeAppearance::dark, "dark"},
                 {ui::ThemeAppearance::light, "light again"}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        ui::setCurrentAppearance(look.appearance);
        const QColor expected = ui::palette::secondaryText(look.appearance);
        for (const auto tool : {PDFMarkupTool::highlight, PDFMarkupTool::underline, PDFMarkupTool::strikeOut}) {
            const QColor painted = strokeColour(toolbar.menuButton(tool)->icon());
            ASSERT_GT(painted.alpha(), 0);
            EXPECT_NEAR(painted.red(), expected.red(), 2);
            EXPECT_NEAR(painted.green(), expected.green(), 2);
            EXPECT_NEAR(painted.blue(), expected.blue(), 2);
            EXPECT_LE(painted.alpha(), expected.alpha() + 2);
        }
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// The sidebar item's background and the pending badge's capsule have continuous corners; the badge shows
// the count, "99+" from 100 on, and nothing at all (with the plain label) for none.
TEST(Sidebar, TheItemBackgroundAndTheBadgeHaveContinuousCorners) {
    UiHarness harness;
    harness.window().show();
    auto* shares = UiHarness::find<ui::SidebarItem>("sidebar.shares");
    ASSERT_TRUE(shares);
    const auto render = [&](int count) {
        ui::SidebarItem::State state = shares->state();
        state.isSelected = true;
        state.sharePendingCount = count;
        shares->setState(state);
        test::PaintedPaths paths(shares->size());
        shares->render(&paths);
        QImage image(shares->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        shares->render(&image);
        return std::make_pair(paths.painted(), image);
    };
    const QRectF frame(shares->rect());
    const auto [plain, plainImage] = render(0);
    EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [&](const auto& p) {
        return p.filled && test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(frame, 12));
    }));
    struct Row {
        int count;
        bool badge;
    };
    for (const Row row : {Row{0, false}, Row{7, true}, Row{100, true}}) {
        SCOPED_TRACE(row.count);
        const auto [painted, image] = render(row.count);
        const auto capsule = std::find_if(painted.begin(), painted.end(),
                                          [](const auto& p) { return p.filled && p.fill == ui::palette::red(); });
        ASSERT_EQ(capsule != painted.end(), row.badge);
        const QString title = shares->state().title;
        if (!row.badge) {
            EXPECT_EQ(shares->accessibilityLabel(), title);
            continue;
        }
        EXPECT_NE(shares->accessibilityLabel(), title);
        const QRectF bounds = capsule->path.boundingRect();
        EXPECT_NEAR(bounds.height(), 16, 0.01);
        EXPECT_NEAR(bounds.center().x(), frame.center().x() + 12, 0.01);
        EXPECT_NEAR(bounds.center().y(), frame.center().y() - 12, 0.01);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(capsule->path, ui::continuousRoundedRect(bounds, 8)));
    }
    // From 100 on the badge reads "99+" whatever the count; 99 is shown as it is.
    EXPECT_EQ(render(100).second, render(12345).second);
    EXPECT_NE(render(99).second, render(100).second);
}

// The tooltip names the page; a selected Links or Files item adds its double-click hint.
TEST(Sidebar, OnlyASelectedLinksOrFilesItemHintsAtTheDoubleClick) {
    UiHarness harness;
    struct Row {
        const char* item;
        AppPageID shown;
        const char* hint;  // none: the title alone
    };
    const Row rows[] = {
        {"sidebar.links", AppPageID::files, nullptr},
        {"sidebar.links", AppPageID::links, "双击清除筛选"},
        {"sidebar.files", AppPageID::links, nullptr},
        {"sidebar.files", AppPageID::files, "双击清除筛选并返回当前文件夹"},
        {"sidebar.shares", AppPageID::shares, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        harness.shell().showPage(row.shown);
        UiHarness::settle();
        auto* item = UiHarness::find<ui::SidebarItem>(row.item);
        ASSERT_TRUE(item);
        const QString title = item->state().title;
        ASSERT_FALSE(title.isEmpty());
        const QString hint = row.hint ? QString::fromStdString(L10n::localizedString(row.hint, L10n::currentLanguageCode())) : QString();
        EXPECT_EQ(item->tooltipText(), row.hint ? title + "\n" + hint : title);
    }
}

// A double-click on Files clears its filters, folds the tag panel and shows Files; one on Shares does only what
// a click does.
TEST(Sidebar, ADoubleClickOnFilesClearsItsFiltersAndOnSharesOnlySelects) {
    struct Row {
        const char* item;
        AppPageID page;
        bool clears;
    };
    for (const Row row : {Row{"sidebar.files", AppPageID::files, true}, Row{"sidebar.shares", AppPageID::shares, false}}) {
        SCOPED_TRACE(row.item);
        UiHarness harness;
        harness.shell().showPage(AppPageID::files);
        harness.shell().toggleFilterTag("tag-1");
        searchFacet(harness.shell()).setTagFilterPanelExpanded(true);
        UiHarness::settle();
        ASSERT_TRUE(harness.shell().hasActiveItemFilter());
        UiHarness::doubleClick(UiHarness::find(row.item));
        EXPECT_EQ(harness.shell().selectedPage(), row.page);
        EXPECT_EQ(harness.shell().hasActiveItemFilter(), !row.clears);
        EXPECT_EQ(searchFacet(harness.shell()).state().isTagFilterPanelExpanded, !row.clears);
    }
}

// The Shares badge counts the reviews of packages still being shared; one that expires stops counting at the
// column's next 15-second look at the clock, with nothing else published meanwhile.
TEST(Sidebar, AnExpiringShareLeavesTheBadgeAtTheNextLookAtTheClock) {
    UiHarness harness;
    auto& shell = harness.shell();
    const auto now = std::chrono::time_point_cast<ShareTime::duration>(harness.clock().now());
    struct Package {
        const char* id;
        const char* state;
        ShareTime expiresAt;
        int reviews;
    };
    const Package packages[] = {
        {"soon", "sharing", now + std::chrono::seconds(5), 2},
        {"later", "sharing", now + std::chrono::hours(1), 1},
        {"stopped", "stopped", now + std::chrono::hours(1), 4},
        {"past", "sharing", now - std::chrono::seconds(1), 8},
    };
    std::vector<SharePackageSummary> summaries;
    std::map<std::string, std::vector<ShareFileReview>> reviews;
    for (const Package& package : packages) {
        SharePackageSummary summary;
        summary.id = package.id;
        summary.name = package.id;
        summary.state = package.state;
        summary.expiresAt = package.expiresAt;
        summaries.push_back(summary);
        for (int i = 0; i < package.reviews; ++i)
            reviews[package.id].push_back(ShareFileReview{"n" + std::to_string(i), "f" + std::to_string(i), "changed"});
    }
    shell.sharePackages = summaries;
    shell.shareFileReviews = reviews;
    UiHarness::settle();
    auto* shares = UiHarness::find<ui::SidebarItem>("sidebar.shares");
    auto* tick = harness.view().sidebar()->findChild<QTimer*>("sidebar.clockTick");
    ASSERT_TRUE(shares && tick);
    EXPECT_EQ(tick->interval(), 15'000);
    EXPECT_TRUE(tick->isActive());
    EXPECT_EQ(shares->state().sharePendingCount, 3);
    harness.clock().advance(std::chrono::seconds(10));
    UiHarness::settle();
    EXPECT_EQ(shares->state().sharePendingCount, 3) << "nothing was published and the clock was not read again";
    ASSERT_TRUE(QMetaObject::invokeMethod(tick, "timeout"));
    EXPECT_EQ(shares->state().sharePendingCount, 1);
    EXPECT_NE(shares->accessibilityLabel(), shares->state().title);
    harness.clock().advance(std::chrono::hours(1));
    ASSERT_TRUE(QMetaObject::invokeMethod(tick, "timeout"));
    EXPECT_EQ(shares->state().sharePendingCount, 0);
    EXPECT_EQ(shares->accessibilityLabel(), shares->state().title);
}

// The Analytics item's download ring starts at 12 o'clock and runs clockwise as far as the overall progress of
// the running downloads: half way ends at 6 o'clock, a quarter at 3; a finished download still leaves the ring
// open (0.99 at most), and a paused one shows none.
TEST(Sidebar, TheDownloadRingRunsClockwiseFromTwelveOClock) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto* analytics = UiHarness::find<ui::SidebarItem>("sidebar.analytics");
    ASSERT_TRUE(analytics);
    ASSERT_EQ(analytics->size(), QSize(54, 54));
    const QPointF centre(27, 27);
    constexpr double radius = 11.25;
    struct Row {
        const char* what;
        models::DownloadArtifactStatus status;
        std::int64_t downloaded;
        std::optional<QPointF> end;  // none: no ring
    };
    const Row rows[] = {
        {"half", models::DownloadArtifactStatus::downloading, 50, centre + QPointF(0, radius)},
        {"a quarter", models::DownloadArtifactStatus::downloading, 25, centre + QPointF(radius, 0)},
        {"three quarters, verifying", models::DownloadArtifactStatus::verifying, 75, centre + QPointF(-radius, 0)},
        {"all bytes", models::DownloadArtifactStatus::downloading, 100,
         centre + QPointF(-radius * std::sin(2 * M_PI * 0.01), -radius * std::cos(2 * M_PI * 0.01))},
        {"paused", models::DownloadArtifactStatus::paused, 50, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        models::DownloadArtifactSnapshot snapshot;
        snapshot.status = row.status;
        snapshot.downloadedBytes = row.downloaded;
        snapshot.totalBytes = 100;
        shell.dependencyDownloadSnapshots = {snapshot};
        UiHarness::settle();
        test::PaintedPaths paths(analytics->size());
        analytics->render(&paths);
        std::vector<QPainterPath> rings;
        for (const auto& p : paths.painted())
            if (p.stroked && p.stroke == ui::palette::accent()) rings.push_back(p.path);
        if (!row.end) {
            EXPECT_TRUE(rings.empty());
            continue;
        }
        ASSERT_EQ(rings.size(), 1u);
        const QPainterPath& ring = rings.front();
        const auto start = ring.elementAt(0);
        const auto end = ring.elementAt(ring.elementCount() - 1);
        EXPECT_NEAR(start.x, centre.x(), 0.05);
        EXPECT_NEAR(start.y, centre.y() - radius, 0.05);
        EXPECT_NEAR(end.x, row.end->x(), 0.05);
        EXPECT_NEAR(end.y, row.end->y(), 0.05);
        // Clockwise: the first stretch leaves 12 o'clock to the right.
        EXPECT_GT(ring.pointAtPercent(0.02).x(), centre.x());
    }
}

// The search field's background is a rounded rectangle of radius 13 with continuous corners.
TEST(GlobalSearch, TheFieldBackgroundHasContinuousCorners) {
    UiHarness harness;
    harness.window().show();
    QWidget* background = UiHarness::find("global.search.field");
    ASSERT_TRUE(background);
    test::PaintedPaths paths(background->size());
    background->render(&paths, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const QPainterPath expected = ui::continuousRoundedRect(QRectF(background->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13);
    const auto& painted = paths.painted();
    ASSERT_TRUE(std::any_of(painted.begin(), painted.end(), [](const auto& p) { return p.filled; }));
    EXPECT_TRUE(std::any_of(painted.begin(), painted.end(),
                            [&](const auto& p) { return p.filled && test::PaintedPaths::sameOutline(p.path, expected); }));
}

// An empty trash draws the can without its three content strokes; one entry adds exactly those three.
TEST(SidebarIcons, TheTrashCanShowsThreeStrokesOnlyWithContents) {
    UiHarness harness;
    harness.window().show();
    auto* trash = UiHarness::find<ui::SidebarItem>("sidebar.trash");
    ASSERT_TRUE(trash);
    const auto strokes = [&](bool empty) {
        ui::SidebarItem::State state = trash->state();
        state.isSelected = false;
        state.isTrashEmpty = empty;
        trash->setState(state);
        test::PaintedPaths paths(trash->size());
        trash->render(&paths);
        int starts = 0;
        for (const auto& painted : paths.painted()) {
            if (!painted.stroked) continue;
            for (int i = 0; i < painted.path.elementCount(); ++i)
                if (painted.path.elementAt(i).isMoveTo()) ++starts;
        }
        return starts;
    };
    const int empty = strokes(true);
    ASSERT_GT(empty, 0);
    EXPECT_EQ(strokes(false), empty + 3);
}

// Both sidebar shapes sit on a 24 × 24 grid scaled uniformly into their rectangle and centred there: a wide
// or tall rectangle leaves equal room on both sides of the square, never stretching it.
TEST(SidebarIcons, TheShapesKeepTheirGridSquareAndCentred) {
    struct Row {
        const char* what;
        QRectF rect;
        QPointF origin;  // where the grid's (0, 0) lands
        double scale;
    };
    const Row rows[] = {
        {"40 × 24, wider than tall", QRectF(0, 0, 40, 24), QPointF(8, 0), 1},
        {"24 × 40, taller than wide", QRectF(0, 0, 24, 40), QPointF(0, 8), 1},
        {"30 × 30 away from the origin", QRectF(12, 12, 30, 30), QPointF(12, 12), 1.25},
    };
    const auto mapped = [](const Row& row, double x1, double y1, double x2, double y2) {
        return QRectF(row.origin + QPointF(x1, y1) * row.scale, row.origin + QPointF(x2, y2) * row.scale);
    };
    const auto near = [](const QRectF& a, const QRectF& b) {
        return std::abs(a.left() - b.left()) < 0.01 && std::abs(a.top() - b.top()) < 0.01 &&
               std::abs(a.right() - b.right()) < 0.01 && std::abs(a.bottom() - b.bottom()) < 0.01;
    };
    for (const Row& row : rows) {
        // The ring of the analytics symbol spans (3, 3)–(21, 21); the lid (4, 3.5)–(20, 7); the can with its
        // strokes (6.2, 8.5)–(17.8, 20.7).
        EXPECT_TRUE(near(ui::analyticsSidebarSymbol(row.rect).boundingRect(), mapped(row, 3, 3, 21, 21))) << row.what;
        EXPECT_TRUE(near(ui::trashOutline(row.rect, false, true).boundingRect(), mapped(row, 4, 3.5, 20, 7))) << row.what;
        const QRectF can = ui::trashOutline(row.rect, true, false).controlPointRect();
        EXPECT_TRUE(near(can, mapped(row, 6.2, 8.5, 17.8, 20.7))) << row.what;
    }
}

// The selected Trash item shows its filled picture; while a trash drag hovers it, the outline with the lid
// swung open about its left end takes the picture's place although the item stays selected.
TEST(SidebarIcons, AHoveringDragSwapsTheSelectedTrashPictureForTheOpenOutline) {
    UiHarness harness;
    harness.window().hide();  // off screen the lid moves to its end at once
    auto* trash = UiHarness::find<ui::SidebarItem>("sidebar.trash");
    ASSERT_TRUE(trash);
    for (const bool targeted : {false, true}) {
        SCOPED_TRACE(targeted ? "a drag hovers" : "no drag");
        ui::SidebarItem::State state = trash->state();
        state.isSelected = true;
        state.isTrashEmpty = false;
        state.isTrashDragTargeted = targeted;
        trash->setState(state);
        test::PaintedPaths paths(trash->size());
        trash->render(&paths);
        EXPECT_EQ(paths.pictures().size(), targeted ? 0u : 1u);
        // The lid is the one stroke shaped like it; its path opens with the bar, level while shut and with
        // its right end raised while open.
        const int lidElements = ui::trashOutline(QRectF(0, 0, 30, 30), false, true).elementCount();
        int lids = 0;
        for (const auto& painted : paths.painted()) {
            if (!painted.stroked || painted.path.elementCount() != lidElements) continue;
            ++lids;
            const auto left = painted.path.elementAt(0), right = painted.path.elementAt(1);
            EXPECT_GT(right.x, left.x);
            if (targeted) EXPECT_LT(right.y, left.y - 5);
            else EXPECT_NEAR(right.y, left.y, 0.01);
        }
        EXPECT_EQ(lids, 1);
    }
}

// The selected Backup item shows its state as a small dot of the status colour: red for an error, green while
// it works.
TEST(SidebarIcons, TheSelectedBackupItemShowsTheStatusInItsDot) {
    UiHarness harness;
    harness.window().show();
    auto* backup = UiHarness::find<ui::SidebarItem>("sidebar.backup");
    ASSERT_TRUE(backup);
    struct Row {
        BackupSidebarStatus status;
        bool red;
    };
    for (const Row row : {Row{BackupSidebarStatus::error, true}, Row{BackupSidebarStatus::working, false}}) {
        SCOPED_TRACE(static_cast<int>(row.status));
        ui::SidebarItem::State state = backup->state();
        state.isSelected = true;
        state.backupStatus = row.status;
        backup->setState(state);
        QImage image(backup->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        backup->render(&image);
        const QColor dot = image.pixelColor(37, 30);
        EXPECT_GT(dot.alpha(), 200);
        if (row.red) EXPECT_GT(dot.red(), dot.green() + 60);
        else EXPECT_GT(dot.green(), dot.red() + 60);
        // Only the 4-point dot shows: just past its edge (still inside the status image's own disc) the
        // status colour is gone.
        for (const QPoint outside : {QPoint(34, 30), QPoint(37, 33)}) {
            const QColor c = image.pixelColor(outside);
            if (row.red) EXPECT_LT(c.red(), c.green() + 60) << outside.x() << "," << outside.y();
            else EXPECT_LT(c.green(), c.red() + 60) << outside.x() << "," << outside.y();
        }
    }
}
}  // namespace
}  // namespace tessaril

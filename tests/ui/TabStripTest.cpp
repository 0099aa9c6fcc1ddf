// The document tab strip over a scripted tab source: which tabs fit and how wide, the active tab's frame,
// the hover card's timing and placement, and drag reordering.

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>

#include <algorithm>
#include <cmath>
#include <set>
#include <filesystem>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/AnimationHold.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/ContentSurface.hpp"
#include "ui/window/DocumentTabBarView.hpp"
#include "ui/window/SummaryPreviewOverlay.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/window/RecentOpenedThumbnailView.hpp"
#include "ui/window/DocumentTabPreviews.hpp"

namespace tessaril {
namespace {

using test::ScriptedTabs;
using test::UiHarness;
using namespace std::chrono_literals;

// Whether the tab menu's "close the others" and "close those to the right" entries are enabled.
std::pair<bool, bool> closeEntriesEnabledIn(QMenu* menu) {
    const auto enabled = [menu](const char* key) {
        const QString wanted = QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
        for (QAction* action : menu->actions())
            if (action->text() == wanted) return action->isEnabled();
        ADD_FAILURE() << "no menu entry " << key;
        return false;
    };
    return std::make_pair(enabled("关闭其他所有标签"), enabled("关闭右侧所有标签"));
}

void savePicture(QWidget* widget, const std::string& name) {
    const auto directory = UiHarness::artifactsDirectory() / "looks";
    std::filesystem::create_directories(directory);
    widget->grab().save(QString::fromStdString((directory / (name + ".png")).string()));
}

class TabStrip : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.useXdgSandbox(root_.path());
        environment_.set("TESSARIL_TEST_HOST", "1");
        shell_ = std::make_unique<AppShellState>(nullptr, false);
        tabs_ = std::make_shared<ScriptedTabs>();
        shell_->documentTabRequests = tabs_;
        host_.resize(1200, 400);
        host_.show();
    }
    void TearDown() override {
        delete strip_;
        shell_->teardown();
    }
    // A strip whose content width (less its 22 + 12 insets) is `width`.
    ui::DocumentTabBarView& strip(int documents, double width, std::optional<int> active = std::nullopt) {
        for (int i = 0; i < documents; ++i)
            tabs_->items.push_back(test::tabItem("d" + std::to_string(i), "Document " + std::to_string(i) + ".pdf"));
        if (active) shell_->documentTabs.modify([&](DocumentTabSession& s) { s.activeItemID = "d" + std::to_string(*active); });
        strip_ = new ui::DocumentTabBarView(*shell_, clock_, &host_);
        strip_->resize(static_cast<int>(width) + 34, 38);
        strip_->show();
        strip_->refresh();
        UiHarness::settle();
        return *strip_;
    }
    test::TempDir root_{"tab-strip"};
    test::ScopedEnvironment environment_;
    platform::FakeClock clock_;
    std::unique_ptr<AppShellState> shell_;
    std::shared_ptr<ScriptedTabs> tabs_;
    QWidget host_;
    ui::DocumentTabBarView* strip_ = nullptr;
};

TEST_F(TabStrip, FiveTabsAtSevenHundredShowFourAndTheOverflowButton) {
    auto& view = strip(5, 700);
    EXPECT_EQ(view.shownIDs().size(), 4u);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 166);
    EXPECT_TRUE(view.overflowButton()->isVisible());
    EXPECT_EQ(view.overflowButton()->x(), 22 + 4 * 166);
    EXPECT_EQ(view.tabWidget("d0")->width(), 166);
    UiHarness::click(view.overflowButton());
    ASSERT_TRUE(view.overflowList());
    EXPECT_TRUE(UiHarness::find("document.tabs.overflow.d4"));
    EXPECT_EQ(view.overflowList()->height(), 1 * 44 + 16);
    UiHarness::click(UiHarness::find("document.tabs.overflow.d4"));
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d4"});
}

// The overflow button is a plain 36-point button: the pointer over it lights nothing up. Over the whole strip
// the pointer is the arrow.
TEST_F(TabStrip, TheOverflowButtonIsPlainAndTheStripKeepsTheArrowCursor) {
    auto& view = strip(5, 700);
    ui::ChromeButton* button = view.overflowButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->width(), 36);
    QEnterEvent enter(QPointF(18, 13), QPointF(18, 13), button->mapToGlobal(QPointF(18, 13)));
    QApplication::sendEvent(button, &enter);
    UiHarness::settle();
    EXPECT_TRUE(button->isHovered());
    EXPECT_EQ(button->highlightAmount(), 0);
    EXPECT_TRUE(view.testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
}

// The list of all open files opens under its button and stays inside the window, also when the strip runs
// to the window's trailing edge or the window is narrower than the list would need beside the button.
TEST_F(TabStrip, TheListOfAllOpenFilesStaysInsideTheWindow) {
    auto& view = strip(9, 700);
    for (const int windowWidth : {1200, 760, 734}) {
        SCOPED_TRACE(windowWidth);
        host_.resize(windowWidth, 600);
        UiHarness::settle();
        UiHarness::click(view.overflowButton());
        ASSERT_TRUE(view.overflowList());
        // Both as the window system places them, frames included.
        const QRect window = host_.frameGeometry();
        const QRect list = view.overflowList()->frameGeometry();
        EXPECT_TRUE(window.contains(list)) << list.x() << "+" << list.width() << " in " << window.x() << "+" << window.width();
        // Right under the button (the offscreen window system adds its 2-pixel frame to a moved window).
        EXPECT_LE(std::abs(list.top() - view.overflowButton()->mapToGlobal(QPoint(0, view.overflowButton()->height())).y()), 2);
        view.overflowList()->close();
        UiHarness::settle();
    }
}

// The list of hidden documents grows 44 points a row up to 420 points and scrolls past that, down to the last.
TEST_F(TabStrip, TheOverflowListStopsAtFourHundredTwentyAndScrolls) {
    struct Row {
        int hidden;
        int height;
        bool scrolls;
    };
    for (const Row& row : {Row{9, 9 * 44 + 16, false}, Row{10, 420, true}, Row{20, 420, true}}) {
        SCOPED_TRACE(row.hidden);
        delete strip_;  // a new strip over a new set of documents
        strip_ = nullptr;
        tabs_->items.clear();
        auto& view = strip(4 + row.hidden, 700);
        ASSERT_EQ(view.shownIDs().size(), 4u);
        UiHarness::click(view.overflowButton());
        ASSERT_TRUE(view.overflowList());
        EXPECT_EQ(view.overflowList()->height(), row.height);
        auto* scroll = view.overflowList()->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        UiHarness::settle();
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, row.scrolls);
        const std::string last = "document.tabs.overflow.d" + std::to_string(3 + row.hidden);
        auto* lastEntry = UiHarness::find(last.c_str());
        ASSERT_TRUE(lastEntry) << last;
        scroll->ensureWidgetVisible(lastEntry);
        UiHarness::settle();
        EXPECT_EQ(scroll->verticalScrollBar()->value() > 0, row.scrolls);
        view.overflowList()->close();
        UiHarness::settle();
    }
}

// Which tabs a narrow strip shows, how wide, and what its list of the others holds: the active document takes
// the single place, a lone tab narrower than 100 is compact (no icon, no title), the search tab stands first
// while it is the active page and is otherwise reached through the list's "搜索" entry.
TEST_F(TabStrip, NarrowStripsShowTheActiveTabAndListTheRest) {
    const std::string search = ui::DocumentTabBarView::searchID;
    struct Row {
        const char* what;
        int documents;
        bool searchOpen;
        bool onSearchPage;
        double width;
        std::optional<int> active;
        std::vector<std::string> shown;
        double tabWidth;
        bool compact;
        std::vector<std::string> listed;  // entry names after "document.tabs.overflow."
    };
    const Row rows[] = {
        {"three at 150, the third active", 3, false, false, 150, 2, {"d2"}, 114, false, {"d0", "d1"}},
        {"two at 120", 2, false, false, 120, std::nullopt, {"d0"}, 84, true, {"d1"}},
        {"two at 60", 2, false, false, 60, std::nullopt, {"d0"}, 44, true, {"d1"}},
        {"the search page with two documents at 150", 2, true, true, 150, std::nullopt, {search}, 114, false, {"d0", "d1"}},
        {"the second document active beside the search tab at 150", 2, true, false, 150, 1, {"d1"}, 114, false,
         {"d0", "search"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        delete strip_;
        strip_ = nullptr;
        tabs_->items.clear();
        shell_->isSearchTabOpen = row.searchOpen;
        shell_->selectedPage = row.onSearchPage ? AppPageID::search : AppPageID::files;
        auto& view = strip(row.documents, row.width, row.active);
        EXPECT_EQ(view.shownIDs(), row.shown);
        EXPECT_DOUBLE_EQ(view.tabWidth(), row.tabWidth);
        ASSERT_TRUE(view.overflowButton()->isVisible());
        EXPECT_EQ(view.overflowButton()->x(), 22 + static_cast<int>(row.tabWidth));
        if (row.shown.front() != search) {
            // The tab's own painting, without its close button: the title unless it is compact.
            test::PaintedPaths paths(view.tabWidget(row.shown.front())->size());
            view.tabWidget(row.shown.front())->render(&paths, QPoint(), QRegion(), {});
            EXPECT_EQ(paths.texts().isEmpty(), row.compact);
            // Inside the tab's 1-point chrome padding, 6 points of side padding when compact, else 10.
            auto* close = UiHarness::find("document.tab.close." + QString::fromStdString(row.shown.front()));
            ASSERT_TRUE(close);
            EXPECT_EQ(close->x(), static_cast<int>(row.tabWidth) - 1 - (row.compact ? 6 : 10) - 22);
        }
        UiHarness::click(view.overflowButton());
        ASSERT_TRUE(view.overflowList());
        EXPECT_EQ(view.overflowList()->size(), QSize(340, static_cast<int>(row.listed.size()) * 44 + 16));
        std::vector<std::string> listed;
        for (auto* entry : view.overflowList()->findChildren<QAbstractButton*>()) {
            const std::string name = entry->objectName().toStdString();
            const std::string prefix = "document.tabs.overflow.";
            if (name.rfind(prefix, 0) == 0) listed.push_back(name.substr(prefix.size()));
        }
        EXPECT_EQ(listed, row.listed);
        view.overflowList()->close();
        UiHarness::settle();
    }
    shell_->isSearchTabOpen = false;
    shell_->selectedPage = AppPageID::links;
}

// Outside a drag, whenever more than one tab shows, each is at least 160 wide and the row with its overflow
// button fits the strip.
TEST_F(TabStrip, SeveralShownTabsAreNeverNarrowerThanOneHundredSixty) {
    auto& view = strip(6, 340);
    for (int width = 340; width <= 1300; width += 37) {
        SCOPED_TRACE(width);
        view.resize(width + 34, 38);
        UiHarness::settle();
        const std::size_t n = view.shownIDs().size();
        ASSERT_GE(n, 1u);
        const bool overflows = n < 6;
        EXPECT_EQ(view.overflowButton()->isVisible(), overflows);
        if (n > 1) EXPECT_GE(view.tabWidth(), 160);
        EXPECT_LE(static_cast<double>(n) * view.tabWidth() + (overflows ? 36 : 0), width + 1e-9);
    }
}

// The active tab's outline: 9-point rounded top corners and two feet that curve out 9 points beyond each side
// at the bottom edge, for a 200 × 38 frame wherever it stands.
TEST(ConnectedTabShape, TheOutlineFlaresNinePointsBeyondTheTabAtItsFeet) {
    for (const QPointF origin : {QPointF(0, 0), QPointF(423, 0)}) {
        SCOPED_TRACE(origin.x());
        const QPainterPath shape = ui::connectedDocumentTabShape(QRectF(origin, QSizeF(200, 38)));
        EXPECT_EQ(shape.boundingRect(), QRectF(origin + QPointF(-9, 0), QSizeF(218, 38)));
        struct Point {
            double x, y;
            bool inside;
        };
        const Point points[] = {
            {-4, 37.5, true},    {204, 37.5, true},    // the feet curving out along the bottom edge
            {-4, 36.5, false},   {204, 36.5, false},
            {-1, 20, false},     {0.5, 20, true},      {199.5, 20, true}, {201, 20, false},  // straight sides
            {-1, 29.5, false},   {201, 29.5, false},   // the feet begin 9 above the bottom
            {1, 1, false},       {199, 1, false},      // rounded top corners
            {9, 0.5, true},      {100, 0.5, true},     {191, 0.5, true},
        };
        for (const Point& p : points)
            EXPECT_EQ(shape.contains(origin + QPointF(p.x, p.y)), p.inside) << p.x << "," << p.y;
    }
}

// A sleeping tab's picture is 18 points inside a dashed outline over the 22-point frame; woken, the picture
// is 22 points again and the outline goes.
TEST_F(TabStrip, ASleepingTabDrawsItsDashedOutlineUntilItWakes) {
    tabs_->resident = {};
    auto& view = strip(1, 700, 0);
    const auto outlines = [&] {
        test::PaintedPaths paths(view.tabWidget("d0")->size());
        view.tabWidget("d0")->render(&paths, QPoint(), QRegion(), {});
        std::vector<QRectF> found;
        for (const auto& painted : paths.painted())
            if (painted.stroked && painted.stroke == ui::palette::withOpacity(ui::palette::secondaryText(), 0.55))
                found.push_back(painted.path.boundingRect());
        return found;
    };
    const auto tile = [&] {
        return view.tabWidget("d0")->findChild<ui::RecentOpenedThumbnailView*>("document.tab.thumbnail.d0");
    };
    ASSERT_TRUE(tile());
    EXPECT_EQ(tile()->side(), 18);
    // The 22-point frame 11 in, 2 above the row's centre; stroked inside it.
    EXPECT_EQ(outlines(), std::vector<QRectF>{QRectF(11.5, 6.5, 21, 21)});
    tabs_->resident = {"d0"};
    view.refresh();
    UiHarness::settle();
    EXPECT_EQ(tile()->side(), 22);
    EXPECT_TRUE(outlines().empty());
}

// With no tabs at all the strip shows nothing: no entries, no overflow button, no selected frame.
TEST_F(TabStrip, NoTabsShowNothingAndReportNoFrame) {
    std::optional<std::optional<QRectF>> reported;
    auto& view = strip(0, 700);
    view.selectedTabFrameChanged = [&](std::optional<QRectF> frame) { reported = frame; };
    view.refresh();
    UiHarness::settle();
    EXPECT_TRUE(view.shownIDs().empty());
    EXPECT_FALSE(view.activeID());
    EXPECT_FALSE(view.overflowButton()->isVisible());
    EXPECT_FALSE(view.selectedTabFrame());
    if (reported) EXPECT_FALSE(*reported);
}

TEST_F(TabStrip, WidthsStayBetweenFortyFourAndTwoHundredForty) {
    auto& view = strip(3, 2000);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 240);
    EXPECT_FALSE(view.overflowButton()->isVisible());
    view.resize(60 + 34, 38);
    UiHarness::settle();
    EXPECT_DOUBLE_EQ(view.tabWidth(), 44);
}

TEST_F(TabStrip, ActiveThirdOfFiveAtOneThousandReportsItsFrame) {
    std::optional<QRectF> reported;
    auto& view = strip(5, 1000, 2);
    view.selectedTabFrameChanged = [&](std::optional<QRectF> frame) { reported = frame; };
    EXPECT_EQ(view.selectedTabFrame(), QRectF(423, 0, 198, 38));
    // Dragging the active tab moves its frame with it.
    view.dragChanged("d2", 50);
    ASSERT_TRUE(reported);
    EXPECT_DOUBLE_EQ(reported->x(), 473);
    view.dragEnded();
}

TEST_F(TabStrip, OnlyTheSearchTabShowsWithoutADocumentSource) {
    shell_->documentTabRequests.reset();
    shell_->isSearchTabOpen = true;
    auto& view = strip(0, 700);
    EXPECT_EQ(view.shownIDs(), std::vector<std::string>{ui::DocumentTabBarView::searchID});
    EXPECT_TRUE(view.tabWidget(ui::DocumentTabBarView::searchID));
}

TEST_F(TabStrip, HoverCardShowsAfterHalfASecondAndLingers) {
    auto& view = strip(5, 1000);
    view.hoverChanged("d3", true);
    clock_.advance(400ms);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    clock_.advance(100ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    EXPECT_EQ(view.hoverCard()->objectName(), "document.tab.hoverCard");
    // Fourth of five 200-wide tabs: 280 wide at x = min(716, 560) = 560 in the row.
    EXPECT_EQ(view.hoverCardFrame(), QRect(22 + 560, 38, 280, 0));
    view.hoverChanged("d3", false);
    clock_.advance(190ms);
    view.hoverDeadlineStep();
    EXPECT_TRUE(view.hoverCard());
    clock_.advance(10ms);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    // Off before 0.5 s: never a card.
    view.hoverChanged("d1", true);
    clock_.advance(400ms);
    view.hoverChanged("d1", false);
    clock_.advance(1s);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    // A click on the strip hides a card at once.
    view.hoverChanged("d1", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    UiHarness::click(&view, QPoint(view.width() - 4, 19));
    EXPECT_FALSE(view.hoverCard());
    // On the strip or on a tab, the card goes when the click ends, not while the button is held.
    for (QWidget* target : {static_cast<QWidget*>(&view), view.tabWidget("d0")}) {
        ASSERT_TRUE(target);
        view.hoverChanged("d1", true);
        clock_.advance(500ms);
        view.hoverDeadlineStep();
        ASSERT_TRUE(view.hoverCard());
        const QPoint at = target == &view ? QPoint(view.width() - 4, 19) : QPoint(target->width() / 3, 19);
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        EXPECT_TRUE(view.hoverCard()) << target->objectName().toStdString();
        QTest::mouseRelease(target, Qt::LeftButton, {}, at);
        EXPECT_FALSE(view.hoverCard()) << target->objectName().toStdString();
    }
}

// From one tab onto another the shown card glides to its new place in 0.16 s, ease-in-out.
// Everything that resets the card hides a shown card at once and voids a pending one: the overflow button,
// another active tab, a tab opened or closed, the search tab opening, a drag starting. A pointer that leaves
// a tab and comes back within 0.2 s keeps the card.
TEST_F(TabStrip, EveryResetHidesTheCardAndVoidsAPendingOne) {
    auto& view = strip(5, 700);
    ASSERT_EQ(view.shownIDs().size(), 4u);
    const auto showCard = [&] {
        view.hoverChanged("d0", true);
        clock_.advance(500ms);
        view.hoverDeadlineStep();
        return view.hoverCard() != nullptr;
    };
    ASSERT_TRUE(showCard());
    view.hoverChanged("d0", false);
    clock_.advance(150ms);
    view.hoverDeadlineStep();
    view.hoverChanged("d0", true);
    clock_.advance(1s);
    view.hoverDeadlineStep();
    EXPECT_TRUE(view.hoverCard()) << "back within 0.2 s";
    view.resetHoverCard();

    struct Row {
        const char* what;
        std::function<void()> act;
    };
    const Row rows[] = {
        {"the overflow button", [&] {
             UiHarness::click(view.overflowButton());
             if (view.overflowList()) view.overflowList()->close();
         }},
        {"another active tab", [&] {
             shell_->documentTabs.modify([](DocumentTabSession& s) {
                 s.activeItemID = s.activeItemID == std::optional<std::string>("d1") ? "d2" : "d1";
             });
         }},
        {"a tab opened", [&] {
             tabs_->items.push_back(test::tabItem("n" + std::to_string(tabs_->items.size()), "New.pdf"));
             view.refresh();
         }},
        {"a tab closed", [&] {
             tabs_->items.pop_back();
             view.refresh();
         }},
        {"the search tab opening", [&] { shell_->isSearchTabOpen = !shell_->isSearchTabOpen(); }},
        {"a drag starting", [&] {
             view.dragChanged("d1", 10);
             view.dragEnded();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The real pointer stays off the strip, so no tab moving under it reports a hover of its own.
        QTest::mouseMove(&host_, QPoint(600, 300));
        ASSERT_TRUE(showCard());
        row.act();
        UiHarness::settle();
        EXPECT_FALSE(view.hoverCard()) << "a shown card";
        view.hoverChanged("d0", false);
        view.hoverChanged("d0", true);  // pending again
        clock_.advance(300ms);
        row.act();
        QTest::mouseMove(&host_, QPoint(600, 300));
        UiHarness::settle();
        clock_.advance(1s);
        view.hoverDeadlineStep();
        EXPECT_FALSE(view.hoverCard()) << "a pending card";
        view.hoverChanged("d0", false);
        view.resetHoverCard();
    }
}

TEST_F(TabStrip, HoverCardGlidesFromTabToTab) {
    auto& view = strip(5, 1000);
    view.hoverChanged("d3", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    QWidget* card = view.hoverCard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->graphicsEffect(); }, 10'000));  // its fade in is over
    const int fromX = card->x();
    view.hoverChanged("d3", false);
    view.hoverChanged("d1", true);  // the card switches at once
    ASSERT_EQ(view.hoverCardFrame(), QRect(22 + 160, 38, 280, 0));
    const int toX = fromX - 400;
    {
        const test::AnimationHold halfWay(card, 80);
        EXPECT_EQ(halfWay.durations(), std::vector<int>{160});
        EXPECT_NEAR(card->x(), (fromX + toX) / 2, 2);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->x() == toX; }, 10'000));
    EXPECT_EQ(view.hoverCard(), card);
}

TEST_F(TabStrip, HoverCardFadesOutOverASixthOfASecond) {
    auto& view = strip(5, 1000);
    view.hoverChanged("d1", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    QWidget* card = view.hoverCard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->graphicsEffect(); }, 10'000));  // its fade in is over
    view.resetHoverCard();
    EXPECT_FALSE(view.hoverCard());
    ASSERT_EQ(view.leavingHoverCard(), card);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    {
        const test::AnimationHold halfWay(card, 80);
        EXPECT_EQ(halfWay.durations(), std::vector<int>{160});
        EXPECT_NEAR(effect->opacity(), 0.5, 0.05);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->isHidden(); }, 10'000));
    // Back on a tab while it fades: the card comes back and counts as shown again.
    view.hoverChanged("d1", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_EQ(view.hoverCard(), card);
    view.resetHoverCard();
    view.hoverChanged("d2", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    EXPECT_EQ(view.hoverCard(), card);
    EXPECT_FALSE(view.leavingHoverCard());
    QTest::qWait(300);
    EXPECT_TRUE(card->isVisible());
    // Under reduce motion it goes at once.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    view.resetHoverCard();
    EXPECT_TRUE(card->isHidden());
}

// A tab's and its card's picture is the document's own cached thumbnail, read again when it changes;
// another document's card starts from the symbol, and a picture already in memory shows at once.
TEST_F(TabStrip, TabsAndTheirHoverCardShowEachDocumentsOwnThumbnail) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QImage red(120, 90, QImage::Format_ARGB32);
    red.fill(Qt::red);
    cache.setImage(red, "d2");
    // Each tab and card also asks the shell for its thumbnail; with no thumbnail service here the answer
    // only reads the cache again. Those answers are let in before the test changes the cache, so that a
    // late one cannot show a picture the next step puts there.
    const auto finishThumbnailRequests = [&] {
        shell_->cancelAndWaitForTasks();
        UiHarness::settle();
    };
    auto& view = strip(5, 1000, 0);
    finishThumbnailRequests();
    EXPECT_TRUE(view.tabShowsThumbnail("d2"));
    EXPECT_FALSE(view.tabShowsThumbnail("d3"));
    const auto hoverFor = [&](const char* id) {
        view.resetHoverCard();
        view.hoverChanged(id, true);
        clock_.advance(500ms);
        view.hoverDeadlineStep();
        UiHarness::settle();
        finishThumbnailRequests();
    };
    hoverFor("d3");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "nothing cached: the symbol";
    cache.setImage(red, "d3");
    thumbnails::ThumbnailChangeCenter::shared().post("d1");
    UiHarness::settle();
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "another item's change";
    thumbnails::ThumbnailChangeCenter::shared().post("d3");
    UiHarness::settle();
    EXPECT_TRUE(view.hoverCardShowsThumbnail()) << "its own change";
    EXPECT_TRUE(view.tabShowsThumbnail("d3")) << "the tab follows the change too";
    hoverFor("d1");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "the next document never shows the last one's picture";
    hoverFor("d2");
    EXPECT_TRUE(view.hoverCardShowsThumbnail()) << "in memory: at once";
    hoverFor("d0");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "the active tab's card has no preview";
    cache.clear();
}

// A document tab's picture is the item's thumbnail tile: it follows thumbnail changes, is 22 points for a
// resident document and 18 for a sleeping one, and asks the shell once per version of the item, however
// often the tab is hidden and shown again.
TEST_F(TabStrip, ATabsPictureIsAThumbnailTilePreparedOncePerVersion) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    tabs_->resident = {"d1"};
    auto& view = strip(2, 1000, 0);
    const auto tileOf = [&](const std::string& id) {
        return view.tabWidget(id)->findChild<ui::RecentOpenedThumbnailView*>(
            QString::fromStdString("document.tab.thumbnail." + id));
    };
    const auto finishThumbnailRequests = [&] {
        shell_->cancelAndWaitForTasks();
        UiHarness::settle();
    };
    finishThumbnailRequests();
    ASSERT_TRUE(tileOf("d0") && tileOf("d1"));
    EXPECT_TRUE(tileOf("d1")->observesChanges());
    struct Size {
        const char* id;
        double side;
    };
    for (const Size row : {Size{"d0", 18}, Size{"d1", 22}}) {
        EXPECT_EQ(tileOf(row.id)->side(), row.side) << row.id;
        // Centred in the 22-point frame 11 points in.
        EXPECT_EQ(tileOf(row.id)->geometry().center().x() + 1, 11 + 11) << row.id;
    }
    auto* tile = tileOf("d1");
    EXPECT_EQ(tile->preparations(), 1);
    EXPECT_FALSE(view.tabShowsThumbnail("d1"));
    // Another part of the program makes the picture: the tab shows it.
    QImage red(120, 90, QImage::Format_ARGB32);
    red.fill(Qt::red);
    cache.setImage(red, "d1");
    thumbnails::ThumbnailChangeCenter::shared().post("d1");
    UiHarness::settle();
    EXPECT_TRUE(view.tabShowsThumbnail("d1"));
    // Hidden and shown again: the same version is not asked for again.
    for (int round = 0; round < 2; ++round) {
        host_.hide();
        UiHarness::settle();
        host_.show();
        UiHarness::settle();
        finishThumbnailRequests();
    }
    EXPECT_EQ(tile->preparations(), 1);
    EXPECT_TRUE(view.tabShowsThumbnail("d1"));
    // A new version is.
    tabs_->items[1].contentVersion += 1;
    view.refresh();
    UiHarness::settle();
    finishThumbnailRequests();
    EXPECT_EQ(tileOf("d1"), tile);
    EXPECT_EQ(tile->preparations(), 2);
    cache.clear();
}

// A preparation that never reports back (cancelled before it ran, or dropped because the tile was hidden)
// leaves the version unprepared; a picture for that version arriving through the change centre then counts
// as prepared, so showing the tile again asks nothing more until the version changes.
TEST_F(TabStrip, AThumbnailTileWhosePreparationNeverEndedTakesTheChangedPictureAsPrepared) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QWidget holder;
    auto item = test::tabItem("d7", "Document 7.pdf");
    auto* tile = new ui::RecentOpenedThumbnailView(*shell_, item, true, 22, &holder);
    holder.show();
    // Hidden before the event loop runs: the first preparation's answer is dropped.
    holder.hide();
    shell_->cancelAndWaitForTasks();
    UiHarness::settle();
    ASSERT_EQ(tile->preparations(), 1);
    ASSERT_FALSE(tile->preparedVersion().has_value());
    QImage red(120, 90, QImage::Format_ARGB32);
    red.fill(Qt::red);
    cache.setImage(red, "d7");
    thumbnails::ThumbnailChangeCenter::shared().post("d7");
    UiHarness::settle();
    EXPECT_TRUE(tile->hasImage());
    for (int round = 0; round < 2; ++round) {
        holder.show();
        UiHarness::settle();
        shell_->cancelAndWaitForTasks();
        UiHarness::settle();
        holder.hide();
        UiHarness::settle();
    }
    EXPECT_EQ(tile->preparations(), 1);
    holder.show();
    EXPECT_TRUE(tile->hasImage());
    item.contentVersion += 1;
    tile->setItem(item);
    shell_->cancelAndWaitForTasks();
    UiHarness::settle();
    EXPECT_EQ(tile->preparations(), 2) << "a new version is asked for";
    cache.clear();
}

// The overflow list's rows: a focusable button per hidden document named by the document, with its
// thumbnail when cached and the speaker mark while it sounds.
TEST_F(TabStrip, OverflowRowsCarryTheNameThumbnailAndSpeakerMark) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QImage blue(60, 80, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    cache.setImage(blue, "d5");
    tabs_->audible = {"d6"};
    auto& view = strip(7, 700);
    ASSERT_EQ(view.shownIDs().size(), 4u);
    // From the keyboard: the button takes Tab focus, Space opens the list on its first row.
    auto* overflow = UiHarness::find<QAbstractButton>("document.tabs.overflow");
    ASSERT_TRUE(overflow);
    EXPECT_NE(overflow->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_FALSE(overflow->accessibleName().isEmpty());
    overflow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(overflow, Qt::Key_Space);
    UiHarness::settle();
    ASSERT_TRUE(view.overflowList());
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "document.tabs.overflow.d4");
    struct Row {
        const char* id;
        bool thumbnail, speaking;
    };
    for (const Row row : {Row{"d4", false, false}, Row{"d5", true, false}, Row{"d6", false, true}}) {
        auto* widget = qobject_cast<ui::OverflowDocumentRow*>(
            UiHarness::find(QString("document.tabs.overflow.") + row.id));
        ASSERT_TRUE(widget) << row.id;
        EXPECT_EQ(widget->accessibleName(), QString("Document ") + (row.id + 1) + ".pdf") << row.id;
        EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0) << row.id;
        EXPECT_EQ(widget->hasThumbnail(), row.thumbnail) << row.id;
        EXPECT_EQ(widget->speaking(), row.speaking) << row.id;
        EXPECT_EQ(widget->speakerPulses(), row.speaking) << row.id << ": audible media pulses";
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "document.tabs.overflow.d5");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    UiHarness::settle();
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d5"});
    EXPECT_FALSE(view.overflowList());
    cache.clear();
}

// Whether "close the others" and "close those to the right" are enabled in the tab's context menu, read
// while the menu is up.
std::pair<bool, bool> closeEntriesEnabled(QWidget* tab) {
    std::optional<std::pair<bool, bool>> states;
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &states] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        states = closeEntriesEnabledIn(menu);
        menu->close();
        poll->deleteLater();
    });
    poll->start();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), tab->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(tab, &event);
    EXPECT_TRUE(states.has_value());
    return states.value_or(std::make_pair(false, false));
}

// Whether a context menu event on `tab` puts a menu up; a menu that does show is closed at once.
bool contextMenuOpens(QWidget* tab) {
    bool opened = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&opened] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            opened = true;
            menu->close();
        }
    });
    poll.start();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), tab->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(tab, &event);
    return opened;
}

// While a document tab is being closed, clicks, Return, the context menu and the close buttons of document
// tabs do nothing and the search tab still works; afterwards Return on a focused tab selects it, except
// while its rename popover is open.
TEST_F(TabStrip, WhileATabClosesOnlyTheSearchTabAnswers) {
    shell_->isSearchTabOpen = true;
    auto& view = strip(3, 900, 0);
    shell_->isClosingDocumentTab = true;
    UiHarness::settle();
    QWidget* tab = view.tabWidget("d1");
    ASSERT_TRUE(tab);
    UiHarness::click(tab, QPoint(40, 19));
    UiHarness::click(UiHarness::find("document.tab.close.d2"));
    tab->setFocus();
    QTest::keyClick(tab, Qt::Key_Return);
    EXPECT_FALSE(contextMenuOpens(tab));
    EXPECT_TRUE(tabs_->selected.empty());
    EXPECT_TRUE(tabs_->closed.empty());
    EXPECT_FALSE(tab->isEnabled());
    EXPECT_TRUE(view.tabWidget(ui::DocumentTabBarView::searchID)->isEnabled());

    shell_->isClosingDocumentTab = false;
    UiHarness::settle();
    UiHarness::click(view.tabWidget(ui::DocumentTabBarView::searchID), QPoint(40, 19));
    EXPECT_EQ(shell_->selectedPage(), AppPageID::search);
    EXPECT_TRUE(contextMenuOpens(tab));
    tab->setFocus();
    QTest::keyClick(tab, Qt::Key_Return);
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d1"});

    QTest::mouseDClick(tab, Qt::LeftButton, {}, QPoint(80, 19));
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("document.tab.renamePopover"));
    const auto before = tabs_->selected;  // the double click's own presses select as well
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(tab, &press);
    EXPECT_EQ(tabs_->selected, before);
    EXPECT_FALSE(press.isAccepted()) << "the tab leaves Return to the open popover";
}

TEST_F(TabStrip, TheCloseEntriesOfTheTabMenuAreEnabledOnlyWhenThereIsSomethingToClose) {
    auto& view = strip(3, 1000);
    struct Row {
        const char* what;
        std::vector<std::string> ordered;
        bool searchTab;
        std::string tab;
        bool others, right;
    };
    const std::vector<Row> rows{
        {"the only tab", {"d0"}, false, "d0", false, false},
        {"the only tab beside the search tab", {"d0"}, true, "d0", true, false},
        {"the first of three", {"d0", "d1", "d2"}, false, "d0", true, true},
        {"the middle of three", {"d0", "d1", "d2"}, false, "d1", true, true},
        {"the last of three", {"d0", "d1", "d2"}, false, "d2", true, false},
    };
    for (const auto& row : rows) {
        shell_->documentTabs.modify([&](DocumentTabSession& session) { session.orderedItemIDs = row.ordered; });
        shell_->isSearchTabOpen = row.searchTab;
        UiHarness::settle();
        ASSERT_TRUE(view.tabWidget(row.tab)) << row.what;
        EXPECT_EQ(closeEntriesEnabled(view.tabWidget(row.tab)), std::make_pair(row.others, row.right)) << row.what;
    }
}

// The close entries of a tab's open menu follow the tabs: a document opened to its right, the others closed,
// the search tab opened. `change` runs while the menu is up; the entries are read before and after it.
TEST_F(TabStrip, TheCloseEntriesOfAnOpenTabMenuFollowTheTabs) {
    auto& view = strip(3, 1000);
    using Entries = std::pair<bool, bool>;  // close the others, close those to the right
    struct Row {
        const char* what;
        std::vector<std::string> ordered;
        bool searchTab;
        std::string tab;
        std::vector<std::string> orderedAfter;
        bool searchTabAfter;
        Entries before, after;
    };
    const std::vector<Row> rows{
        {"a document opened right of the last tab", {"d0", "d1"}, false, "d1", {"d0", "d1", "d2"}, false, {true, false}, {true, true}},
        {"the other documents closed", {"d0", "d1", "d2"}, false, "d0", {"d0"}, false, {true, true}, {false, false}},
        {"the search tab opened beside the only tab", {"d0"}, false, "d0", {"d0"}, true, {false, false}, {true, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell_->documentTabs.modify([&](DocumentTabSession& session) { session.orderedItemIDs = row.ordered; });
        shell_->isSearchTabOpen = row.searchTab;
        UiHarness::settle();
        QWidget* tab = view.tabWidget(row.tab);
        ASSERT_TRUE(tab);
        std::optional<Entries> before, after;
        auto* poll = new QTimer;
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            before = closeEntriesEnabledIn(menu);
            shell_->documentTabs.modify([&](DocumentTabSession& session) { session.orderedItemIDs = row.orderedAfter; });
            shell_->isSearchTabOpen = row.searchTabAfter;
            after = closeEntriesEnabledIn(menu);
            menu->close();
            poll->deleteLater();
        });
        poll->start();
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), tab->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(tab, &event);
        ASSERT_TRUE(before && after);
        EXPECT_EQ(*before, row.before);
        EXPECT_EQ(*after, row.after);
        UiHarness::settle();
        EXPECT_EQ(tab->findChildren<QMenu*>("document.tab.menu").size(), 0);  // each menu goes once closed
    }
}

TEST_F(TabStrip, DraggingTheFirstOfFourByTwoHundredFortyLandsThird) {
    auto& view = strip(4, 640);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 160);
    view.dragChanged("d0", 120);
    view.dragChanged("d0", 240);
    EXPECT_EQ(view.shownIDs(), (std::vector<std::string>{"d1", "d2", "d0", "d3"}));
    view.dragEnded();
    ASSERT_EQ(tabs_->moves.size(), 1u);
    EXPECT_EQ(tabs_->moves[0], std::make_tuple(std::string("d0"), std::string("d2"), true));
    EXPECT_FALSE(view.draggedItemID());
}

// Drops at the ends of the strip: a document never lands before the search tab, a lone document (with or
// without the search tab) makes no move, and the last shown tab standing in for hidden ones goes right after
// its left neighbour, so A, B and the active E shown become A, B, E, C, D.
TEST_F(TabStrip, DropsAtTheEndsOfTheStripKeepTheSearchTabFirst) {
    using Move = std::tuple<std::string, std::string, bool>;
    struct Case {
        const char* name;
        bool searchTab;
        int documents;
        double width;
        std::optional<int> active;
        std::string dragged;
        double translation;
        std::vector<std::string> shownDuringDrag;
        std::vector<Move> moves;
    };
    const std::string search = ui::DocumentTabBarView::searchID;
    const Case cases[] = {
        {"left past the search tab", true, 3, 900, std::nullopt, "d0", -500, {search, "d0", "d1", "d2"},
         {Move{"d0", "d1", false}}},
        {"one document", false, 1, 900, std::nullopt, "d0", 150, {"d0"}, {}},
        {"the search tab and one document", true, 1, 900, std::nullopt, "d0", -150, {search, "d0"}, {}},
        {"the active tab in place of hidden ones", false, 5, 560, 4, "d4", 300, {"d0", "d1", "d4"},
         {Move{"d4", "d1", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete strip_;
        strip_ = nullptr;
        tabs_->items.clear();
        tabs_->moves.clear();
        shell_->documentTabs.modify([](DocumentTabSession& s) { s.activeItemID.reset(); });
        shell_->isSearchTabOpen = c.searchTab;
        auto& view = strip(c.documents, c.width, c.active);
        view.dragChanged(c.dragged, c.translation / 2);
        view.dragChanged(c.dragged, c.translation);
        EXPECT_EQ(view.shownIDs(), c.shownDuringDrag);
        view.dragEnded();
        EXPECT_EQ(tabs_->moves, c.moves);
    }
}

// A press that moves less than 6 points before its release is a click: the tab is chosen and nothing moves.
TEST_F(TabStrip, APressMovingUnderSixPointsStaysAClick) {
    auto& view = strip(3, 900);
    QWidget* first = view.tabWidget("d0");
    const QPoint start = first->rect().center();
    QTest::mousePress(first, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(first, start + QPoint(5, 0));
    QTest::mouseRelease(first, Qt::LeftButton, Qt::NoModifier, start + QPoint(5, 0));
    UiHarness::settle();
    EXPECT_TRUE(tabs_->moves.empty());
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d0"});
    EXPECT_FALSE(view.draggedItemID());
}

// In a strip 200 wide the card is 192 wide and starts at most 4 in; a presented tab that goes into the
// overflow list takes its card with it.
TEST_F(TabStrip, TheHoverCardFitsANarrowStripAndGoesWithItsTab) {
    {
        auto& narrow = strip(2, 200);
        ASSERT_FALSE(narrow.shownIDs().empty());
        narrow.hoverChanged(narrow.shownIDs().front(), true);
        clock_.advance(500ms);
        narrow.hoverDeadlineStep();
        const auto frame = narrow.hoverCardFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), 192);
        EXPECT_LE(frame->x() - 22, 4);
        EXPECT_GE(frame->x() - 22, 0);
    }
    delete strip_;
    strip_ = nullptr;
    tabs_->items.clear();
    auto& view = strip(5, 1000);
    view.hoverChanged("d3", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    view.resize(560 + 34, 38);  // three tabs fit now: d3 goes into the overflow list
    view.refresh();
    UiHarness::settle();
    ASSERT_EQ(std::find(view.shownIDs().begin(), view.shownIDs().end(), "d3"), view.shownIDs().end());
    EXPECT_FALSE(view.hoverCardFrame());
    EXPECT_FALSE(view.hoverCard());
}

TEST_F(TabStrip, OtherTabsSlideAsideDuringADragAndTheDropSettles) {
    auto& view = strip(4, 640);
    const auto x = [&](const char* id) { return view.tabWidget(id)->x(); };
    EXPECT_EQ(x("d1"), 22 + 160);
    // Past half a tab: d1 takes d0's slot, sliding there; d0 follows the pointer at once.
    view.dragChanged("d0", 100);
    EXPECT_EQ(view.shownIDs(), (std::vector<std::string>{"d1", "d0", "d2", "d3"}));
    EXPECT_EQ(view.slideAnimation("d0"), nullptr);
    EXPECT_EQ(x("d0"), 22 + 100);
    QVariantAnimation* slide = view.slideAnimation("d1");
    ASSERT_TRUE(slide);
    EXPECT_EQ(view.slideAnimation("d2"), nullptr);  // its place did not change
    slide->pause();  // stepped by hand
    struct Step {
        int milliseconds, x;
    };
    for (const Step& step : {Step{0, 182}, Step{80, 102}, Step{160, 22}}) {  // ease-in-out: halfway at half time
        slide->setCurrentTime(step.milliseconds);
        EXPECT_EQ(x("d1"), step.x) << step.milliseconds;
    }
    UiHarness::settle();
    EXPECT_EQ(view.slideAnimation("d1"), nullptr);
    // The drop: the source keeps its order here, so d0 settles back into the first slot (0.18 s, ease-out)
    // and d1 returns to the second.
    view.dragEnded();
    QVariantAnimation* settle = view.slideAnimation("d0");
    ASSERT_TRUE(settle);
    EXPECT_EQ(settle->duration(), 180);
    EXPECT_EQ(x("d0"), 22 + 100);
    settle->pause();
    settle->setCurrentTime(90);
    // Ease-out: past the halfway point at half time (it runs leftwards, 100 in all), not there yet.
    EXPECT_LT(x("d0") - 22, 50);
    EXPECT_GT(x("d0"), 22);
    settle->setCurrentTime(180);
    EXPECT_EQ(x("d0"), 22);
    ASSERT_TRUE(view.slideAnimation("d1"));
    view.slideAnimation("d1")->setCurrentTime(180);
    EXPECT_EQ(x("d1"), 182);
}

TEST_F(TabStrip, NothingSlidesUnderReduceMotion) {
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    auto& view = strip(4, 640);
    view.dragChanged("d0", 100);
    EXPECT_EQ(view.slideAnimation("d1"), nullptr);
    EXPECT_EQ(view.tabWidget("d1")->x(), 22);
    view.dragEnded();
    EXPECT_EQ(view.slideAnimation("d0"), nullptr);
    EXPECT_EQ(view.tabWidget("d0")->x(), 22);
}

TEST_F(TabStrip, DraggingWithTheMouseMovesTheTab) {
    auto& view = strip(4, 640);
    QWidget* first = view.tabWidget("d0");
    const QPoint start = first->rect().center();
    const QPoint startGlobal = first->mapToGlobal(start);
    QTest::mousePress(first, Qt::LeftButton, Qt::NoModifier, start);
    // The tab follows the pointer: each move is given where the pointer is, in the tab's coordinates of the moment.
    for (int dx = 20; dx <= 240; dx += 20) QTest::mouseMove(first, first->mapFromGlobal(startGlobal + QPoint(dx, 0)));
    QTest::mouseRelease(first, Qt::LeftButton, Qt::NoModifier, first->mapFromGlobal(startGlobal + QPoint(240, 0)));
    UiHarness::settle();
    ASSERT_EQ(tabs_->moves.size(), 1u);
    EXPECT_EQ(std::get<1>(tabs_->moves[0]), "d2");
    EXPECT_TRUE(tabs_->selected.empty());  // a drag is not a click
}

TEST_F(TabStrip, ATabWhoseItemLeftDrawsNothing) {
    auto& view = strip(3, 900);
    view.dragChanged("d0", 10);
    tabs_->items.erase(tabs_->items.begin() + 1);  // d1 closes during the drag
    view.refresh();
    UiHarness::settle();
    EXPECT_EQ(view.shownIDs().size(), 3u);  // the live order stays as it was
    EXPECT_FALSE(view.tabWidget("d1"));
    view.dragEnded();
}

TEST_F(TabStrip, ClickingATabSelectsItAndItsCloseButtonClosesIt) {
    auto& view = strip(3, 900);
    UiHarness::click(view.tabWidget("d1"), QPoint(40, 19));
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d1"});
    UiHarness::click(UiHarness::find("document.tab.close.d2"));
    ASSERT_EQ(tabs_->closed.size(), 1u);
    EXPECT_EQ(tabs_->closed[0], std::vector<std::string>{"d2"});
}

// The close button of a tab that is neither active nor hovered is drawn at 0.35 of its strength, and at full
// strength on the active tab and under the pointer.
TEST_F(TabStrip, CloseButtonsOfQuietTabsAreDimmed) {
    auto& view = strip(3, 900, 0);
    const auto strength = [&](const char* id) {
        auto* close = UiHarness::find<ui::ChromeButton>(QString("document.tab.close.") + id);
        EXPECT_TRUE(close) << id;
        return close ? close->foregroundColor().alphaF() / ui::palette::secondaryText().alphaF() : 0.0;
    };
    EXPECT_NEAR(strength("d0"), 1.0, 0.01);
    EXPECT_NEAR(strength("d1"), 0.35, 0.01);
    QEnterEvent enter(QPointF(40, 19), QPointF(40, 19), QPointF(40, 19));
    QApplication::sendEvent(view.tabWidget("d1"), &enter);
    EXPECT_NEAR(strength("d1"), 1.0, 0.01);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.tabWidget("d1"), &leave);
    EXPECT_NEAR(strength("d1"), 0.35, 0.01);
    // Still a working button while dimmed.
    UiHarness::click(UiHarness::find("document.tab.close.d2"));
    ASSERT_EQ(tabs_->closed.size(), 1u);
    EXPECT_EQ(tabs_->closed[0], std::vector<std::string>{"d2"});
}

// The search tab's close button takes the row's colour: primary while the search tab is active.
// A click on the search tab shows the search page only while the search tab is still open: in the moment
// between its closing and the strip's next layout the tab does nothing.
TEST_F(TabStrip, TheSearchTabGoesToTheSearchPageOnlyWhileItIsOpen) {
    shell_->isSearchTabOpen = true;
    shell_->selectedPage = AppPageID::files;
    auto& view = strip(1, 900);
    QWidget* tab = view.tabWidget(ui::DocumentTabBarView::searchID);
    ASSERT_TRUE(tab);
    {
        const QSignalBlocker unseen(shell_.get());  // the strip has not heard of the closing yet
        shell_->isSearchTabOpen = false;
        UiHarness::click(tab, QPoint(40, 19));
        EXPECT_EQ(shell_->selectedPage(), AppPageID::files);
        shell_->isSearchTabOpen = true;
    }
    UiHarness::click(tab, QPoint(40, 19));
    EXPECT_EQ(shell_->selectedPage(), AppPageID::search);
}

TEST_F(TabStrip, SearchCloseButtonFollowsItsRow) {
    shell_->isSearchTabOpen = true;
    shell_->selectedPage = AppPageID::search;
    auto& view = strip(1, 900);
    ASSERT_EQ(view.activeID(), ui::DocumentTabBarView::searchID);
    auto* close = UiHarness::find<ui::ChromeButton>("document.tab.close.search");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->foregroundColor(), ui::palette::primaryText());
    shell_->documentTabs.modify([](DocumentTabSession& s) { s.activeItemID = "d0"; });
    shell_->selectedPage = AppPageID::files;
    view.refresh();
    ASSERT_EQ(view.activeID(), std::optional<std::string>("d0"));
    EXPECT_EQ(close->foregroundColor(), ui::palette::secondaryText());
}

// The overflow button turns into the accent speaker while a hidden document sounds; the list is as tall as
// its rows, the search entry included.
TEST_F(TabStrip, OverflowButtonSpeaksInTheAccentAndTheListCountsTheSearchEntry) {
    shell_->isSearchTabOpen = true;
    tabs_->audible = {"d0"};
    auto& view = strip(3, 150, 2);
    ASSERT_EQ(view.shownIDs(), std::vector<std::string>{"d2"});
    EXPECT_EQ(view.overflowButton()->symbol(), "speaker.wave.2.fill");
    // The speaker pulses while the sound plays, so only its colour is compared, not the opacity of the moment.
    QColor speaker = view.overflowButton()->foregroundColor();
    speaker.setAlphaF(1);
    EXPECT_EQ(speaker, ui::palette::accent());
    UiHarness::click(view.overflowButton());
    ASSERT_TRUE(view.overflowList());
    EXPECT_EQ(view.overflowList()->height(), 3 * 44 + 16);
    auto* search = UiHarness::find<QAbstractButton>("document.tabs.overflow.search");
    ASSERT_TRUE(search);
    UiHarness::settle();
    // A plain text button, its title padded 11 across and 9 down, at the list's leading edge.
    const QFontMetrics metrics(search->font());
    EXPECT_EQ(search->size(), QSize(metrics.horizontalAdvance(search->text()) + 22, metrics.height() + 18));
    EXPECT_EQ(search->x(), 8);
    EXPECT_EQ(search->text(), QString::fromStdString(L10n::localizedString("搜索", L10n::currentLanguageCode())));
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(look);
        view.overflowList()->update();
        UiHarness::settle();
        savePicture(view.overflowList(), look == ui::ThemeAppearance::dark ? "overflow-search-dark" : "overflow-search-light");
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    view.overflowList()->close();
    const auto pulses = [&] { return view.findChild<QTimer*>("document.tabs.overflow.pulse")->isActive(); };
    EXPECT_TRUE(pulses()) << "audible media pulses";
    // Read aloud while the reader prepares: the speaker stands still; once it plays it pulses.
    tabs_->audible.clear();
    tabs_->speaking = {"d1"};
    view.refresh();
    EXPECT_EQ(view.overflowButton()->symbol(), "speaker.wave.2.fill");
    EXPECT_FALSE(pulses());
    EXPECT_EQ(view.overflowButton()->foregroundColor(), ui::palette::accent());
    tabs_->readingPlays = true;
    view.refresh();
    EXPECT_TRUE(pulses());
    tabs_->speaking.clear();
    view.refresh();
    EXPECT_FALSE(pulses());
    EXPECT_EQ(view.overflowButton()->symbol(), "chevron.down");
    EXPECT_EQ(view.overflowButton()->foregroundColor(), ui::palette::secondaryText());
}

// Assistive technology sees each document tab as a page tab named after its document, the active one
// selected, and pressing one activates it.
TEST_F(TabStrip, DocumentTabsReadAsPageTabsWithTheActiveOneSelected) {
    auto& view = strip(3, 900, 1);
    const auto node = [&](const char* id) { return QAccessible::queryAccessibleInterface(view.tabWidget(id)); };
    ASSERT_TRUE(node("d0") && node("d1"));
    EXPECT_EQ(node("d0")->role(), QAccessible::PageTab);
    EXPECT_EQ(node("d0")->text(QAccessible::Name), "Document 0.pdf");
    EXPECT_TRUE(node("d1")->state().selected);
    EXPECT_FALSE(node("d0")->state().selected);
    ASSERT_TRUE(node("d2")->actionInterface());
    node("d2")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_FALSE(tabs_->selected.empty());
    EXPECT_EQ(tabs_->selected.back(), "d2");
}

// Renaming from a double click on the title: the draft is the name without its extension, which stands
// beside the field; one request however often Save is pressed while it runs; a refusal stays in red under
// the field with the popover open and editable; success closes it.
TEST_F(TabStrip, RenamePopoverEditsTheBaseNameAndKeepsARefusalInView) {
    tabs_->items.push_back(test::tabItem("q", "Quarterly report.final.pdf"));
    tabs_->holdRenames = true;
    auto& view = strip(1, 900);
    QTest::mouseDClick(view.tabWidget("q"), Qt::LeftButton, {}, QPoint(80, 19));
    UiHarness::settle();
    auto* popover = UiHarness::find("document.tab.renamePopover");
    ASSERT_TRUE(popover);
    EXPECT_TRUE(shell_->isDocumentRenamePresented());
    auto* field = UiHarness::find<QLineEdit>("document.tab.rename");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), "Quarterly report.final");
    auto* extension = UiHarness::find<QLabel>("document.tab.rename.extension");
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->text(), ".pdf");
    EXPECT_EQ(extension->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    savePicture(popover, "tab-rename-popover-light-en");
    field->setText("Q3");
    QAbstractButton* save = nullptr;
    for (auto* button : popover->findChildren<QAbstractButton*>())
        if (button->text() == QString::fromStdString(L10n::localizedString("保存", L10n::currentLanguageCode()))) save = button;
    ASSERT_TRUE(save);
    save->click();
    save->click();
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(tabs_->renames.size(), 1u);
    EXPECT_EQ(tabs_->renames[0], (std::pair<std::string, std::string>{"q", "Q3"}));
    EXPECT_FALSE(popover->isEnabled());
    ASSERT_TRUE(tabs_->pendingRename);
    std::exchange(tabs_->pendingRename, nullptr)(std::string("A file with this name already exists."));
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("document.tab.renamePopover"));
    EXPECT_TRUE(popover->isEnabled());
    auto* error = UiHarness::find<QLabel>("document.tab.rename.error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "A file with this name already exists.");
    EXPECT_EQ(error->palette().color(QPalette::WindowText), ui::palette::red());
    savePicture(popover, "tab-rename-popover-error-light-en");
    save->click();
    ASSERT_EQ(tabs_->renames.size(), 2u);
    std::exchange(tabs_->pendingRename, nullptr)(std::nullopt);
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find("document.tab.renamePopover"));
    EXPECT_FALSE(shell_->isDocumentRenamePresented());
    // A tab that goes while its popover is open takes the flag down with it.
    QTest::mouseDClick(view.tabWidget("q"), Qt::LeftButton, {}, QPoint(80, 19));
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("document.tab.renamePopover"));
    EXPECT_TRUE(shell_->isDocumentRenamePresented());
    tabs_->items.erase(std::remove_if(tabs_->items.begin(), tabs_->items.end(), [](const VaultItem& i) { return i.id == "q"; }),
                       tabs_->items.end());
    view.refresh();
    UiHarness::settle();
    EXPECT_FALSE(view.tabWidget("q"));
    EXPECT_FALSE(shell_->isDocumentRenamePresented());
}

// The popover opened from the tab's menu: a hover card shown for the tab leaves after its linger time and
// stays away while the popover is open; the draft is the whole name when there is no extension, and Return
// in the field asks for the rename by itself.
TEST_F(TabStrip, RenameFromTheMenuSendsTheHoverCardAwayAndReturnSubmits) {
    // Chooses "重命名" from the tab's context menu once the menu is up inside its exec.
    const auto renameFromTheMenu = [](QWidget* tab) {
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&poll] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            poll.stop();
            QAction* chosen = nullptr;
            for (auto* action : menu->actions())
                if (action->text() == QString::fromStdString(L10n::localizedString("重命名", L10n::currentLanguageCode())))
                    chosen = action;
            menu->close();
            if (chosen) chosen->trigger();
        });
        poll.start();
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), tab->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(tab, &event);
        UiHarness::settle();
    };
    struct Row {
        const char* id;
        const char* name;
        const char* draft;
        const char* extension;
    };
    const Row rows[] = {{"m", "Makefile", "Makefile", ""}, {"n", "notes.md", "notes", ".md"}};
    for (const auto& row : rows) tabs_->items.push_back(test::tabItem(row.id, row.name));
    tabs_->holdRenames = true;
    auto& view = strip(0, 900);
    view.hoverChanged("m", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    for (const auto& row : rows) {
        renameFromTheMenu(view.tabWidget(row.id));
        ASSERT_TRUE(UiHarness::find("document.tab.renamePopover")) << row.name;
        clock_.advance(200ms);
        view.hoverDeadlineStep();
        EXPECT_FALSE(view.hoverCard()) << row.name;
        clock_.advance(1s);
        view.hoverDeadlineStep();
        EXPECT_FALSE(view.hoverCard()) << row.name;
        auto* field = UiHarness::find<QLineEdit>("document.tab.rename");
        ASSERT_TRUE(field);
        EXPECT_EQ(field->text(), row.draft);
        EXPECT_EQ(UiHarness::find<QLabel>("document.tab.rename.extension")->text(), row.extension);
        field->setText("Renamed");
        tabs_->renames.clear();
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_EQ(tabs_->renames.size(), 1u) << row.name;
        EXPECT_EQ(tabs_->renames[0], (std::pair<std::string, std::string>{row.id, "Renamed"}));
        std::exchange(tabs_->pendingRename, nullptr)(std::nullopt);
        UiHarness::settle();
        EXPECT_FALSE(UiHarness::find("document.tab.renamePopover")) << row.name;
    }
}

// The shell's own tab source: a tab shows the speaker mark while its document is read aloud or its media is
// audible, with the label of the cause; the mark moves only while sound plays, and the strip redraws when
// what the marks read changes.
TEST_F(TabStrip, SpeakerMarksFollowReadingAloudAndAudibleMedia) {
    shell_->documentTabRequests = makeShellDocumentTabRequests(*shell_);
    for (const char* id : {"d0", "d1"}) shell_->documentTabItems[id] = test::tabItem(id, std::string(id) + ".pdf");
    shell_->documentTabs.modify([](DocumentTabSession& s) { s.orderedItemIDs = {"d0", "d1"}; });
    shell_->documentResources["d1"] = std::make_shared<DocumentTabResources>("/vault/files/inbox/d1.pdf");
    std::set<std::string> audible;
    bool reading = false, playing = false;
    std::optional<std::string> source;
    shell_->audibleMediaItemIDs = [&] { return audible; };
    shell_->isReadingAloudActive = [&] { return reading; };
    shell_->isReadingAloudPlaying = [&] { return playing; };
    shell_->readingAloudSourcePath = [&] { return source; };
    strip_ = new ui::DocumentTabBarView(*shell_, clock_, &host_);
    strip_->resize(700, 38);
    strip_->show();
    UiHarness::settle();
    const auto mark = [&](const std::string& id) {
        return strip_->tabWidget(id)->findChild<QWidget*>(QString::fromStdString("document.tab.speaking." + id));
    };
    const auto moving = [&](const std::string& id) {
        return mark(id)->findChild<QTimer*>("document.tab.speaking.pulse")->isActive();
    };
    const QString playingAudio = QString::fromStdString(L10n::localizedString("正在播放音频", L10n::currentLanguageCode()));
    const QString readingAloud = QString::fromStdString(L10n::localizedString("摹音朗读", L10n::currentLanguageCode()));
    struct Row {
        const char* what;
        std::set<std::string> audible;
        bool reading, playing;
        std::optional<std::string> source;
        bool shows0, shows1, moves0, moves1;
        QString label1;
    };
    const Row rows[] = {
        {"nothing plays", {}, false, false, std::nullopt, false, false, false, false, {}},
        {"d0's media is audible", {"d0"}, false, false, std::nullopt, true, false, true, false, {}},
        {"d1 is read aloud, buffering", {}, true, false, "/vault/files/inbox/./d1.pdf", false, true, false, false, readingAloud},
        {"d1 is read aloud and plays", {}, true, true, "/vault/files/inbox/d1.pdf", false, true, false, true, readingAloud},
        {"another file is read aloud", {}, true, true, "/vault/files/inbox/other.pdf", false, false, false, false, {}},
        {"d1 audible while read aloud paused", {"d1"}, true, false, "/vault/files/inbox/d1.pdf", false, true, false, true,
         playingAudio},
        {"reading stopped, the source kept", {}, false, false, "/vault/files/inbox/d1.pdf", false, false, false, false, {}},
    };
    for (const auto& row : rows) {
        audible = row.audible;
        reading = row.reading;
        playing = row.playing;
        source = row.source;
        emit shell_->documentTabAudioChanged();
        EXPECT_EQ(mark("d0")->isVisible(), row.shows0) << row.what;
        EXPECT_EQ(mark("d1")->isVisible(), row.shows1) << row.what;
        EXPECT_EQ(moving("d0"), row.moves0) << row.what;
        EXPECT_EQ(moving("d1"), row.moves1) << row.what;
        if (row.shows0) EXPECT_EQ(mark("d0")->accessibleName(), playingAudio) << row.what;
        if (row.shows1) EXPECT_EQ(mark("d1")->accessibleName(), row.label1) << row.what;
    }
    // Pictures: d0 audible, d1 read aloud, in both looks.
    audible = {"d0"};
    emit shell_->documentTabAudioChanged();
    const auto folder = UiHarness::artifactsDirectory();
    std::filesystem::create_directories(folder);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(look);
        strip_->update();
        UiHarness::settle();
        const std::string name = look == ui::ThemeAppearance::dark ? "dark" : "light";
        EXPECT_TRUE(strip_->grab().save(QString::fromStdString((folder / ("tabs-speaking-" + name + ".png")).string())));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    // A compact tab shows the mark alone, just before its close button.
    emit shell_->documentTabAudioChanged();
    strip_->resize(34 + 80 + 36, 38);  // one tab of 80 beside the overflow button
    UiHarness::settle();
    ASSERT_LT(strip_->tabWidth(), 100);
    auto* close = UiHarness::find("document.tab.close.d0");
    ASSERT_TRUE(close);
    EXPECT_TRUE(mark("d0")->isVisible());
    EXPECT_EQ(mark("d0")->geometry().right() + 1, close->x());
    // The hidden tab's row in the overflow list carries the mark too; a silent one does not.
    ASSERT_EQ(strip_->shownIDs(), std::vector<std::string>{"d0"});
    audible = {"d1"};
    emit shell_->documentTabAudioChanged();
    EXPECT_FALSE(mark("d0")->isVisible());
    UiHarness::click(strip_->overflowButton());
    ASSERT_TRUE(strip_->overflowList());
    auto* row = strip_->overflowList()->findChild<QAbstractButton*>("document.tabs.overflow.d1");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->icon().isNull());
    strip_->toggleOverflowList();
    UiHarness::settle();
    audible = {};
    emit shell_->documentTabAudioChanged();
    UiHarness::click(strip_->overflowButton());
    ASSERT_TRUE(strip_->overflowList());
    row = strip_->overflowList()->findChild<QAbstractButton*>("document.tabs.overflow.d1");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->icon().isNull());

    // While the list stays open its rows follow the reader: paused shows the still mark, playing moves it,
    // stopped takes it away.
    auto* d1 = qobject_cast<ui::OverflowDocumentRow*>(row);
    ASSERT_TRUE(d1);
    struct Step {
        const char* what;
        bool reading, playing, speaking, pulses;
    };
    for (const Step step : {Step{"read aloud, paused", true, false, true, false}, Step{"read aloud, playing", true, true, true, true},
                            Step{"reading stopped", false, false, false, false}}) {
        reading = step.reading;
        playing = step.playing;
        source = "/vault/files/inbox/d1.pdf";
        emit shell_->documentTabAudioChanged();
        ASSERT_TRUE(strip_->overflowList()) << step.what;
        EXPECT_EQ(d1->speaking(), step.speaking) << step.what;
        EXPECT_EQ(d1->speakerPulses(), step.pulses) << step.what;
        EXPECT_EQ(d1->icon().isNull(), !step.speaking) << step.what;
        if (step.playing) {
            UiHarness::settle();
            EXPECT_TRUE(strip_->overflowList()->grab().save(
                QString::fromStdString((folder / "tabs-overflow-speaking-light.png").string())));
        }
    }
    strip_->toggleOverflowList();
}


// While a document opens, its tab turns a spinner where the thumbnail stands; the others keep theirs.
TEST_F(TabStrip, AnOpeningDocumentsTabTurnsASpinnerInPlaceOfItsIcon) {
    shell_->documentTabRequests = makeShellDocumentTabRequests(*shell_);
    for (const char* id : {"d0", "d1"}) shell_->documentTabItems[id] = test::tabItem(id, std::string(id) + ".pdf");
    shell_->documentTabs.modify([](DocumentTabSession& s) { s.orderedItemIDs = {"d0", "d1"}; });
    strip_ = new ui::DocumentTabBarView(*shell_, clock_, &host_);
    strip_->resize(700, 38);
    strip_->show();
    UiHarness::settle();
    const auto spinner = [&](const std::string& id) {
        return strip_->tabWidget(id)->findChild<ui::BusySpinner*>(QString::fromStdString("document.tab.loading." + id));
    };
    ASSERT_TRUE(spinner("d0") && spinner("d1"));
    EXPECT_FALSE(spinner("d0")->isVisible());
    EXPECT_FALSE(spinner("d1")->isVisible());
    shell_->loadingDocumentTabID = std::string("d1");
    UiHarness::settle();
    EXPECT_FALSE(spinner("d0")->isVisible());
    ASSERT_TRUE(spinner("d1")->isVisible());
    EXPECT_TRUE(spinner("d1")->isSpinning());
    // 16 × 16, centred in the 22-point icon frame 11 points in.
    EXPECT_EQ(spinner("d1")->size(), QSize(16, 16));
    EXPECT_EQ(spinner("d1")->geometry().center().x() + 1, 11 + 11);
    // It turns: two pictures a moment apart differ.
    const QImage before = spinner("d1")->grab().toImage();
    QTest::qWait(250);
    EXPECT_NE(spinner("d1")->grab().toImage(), before);
    const auto folder = UiHarness::artifactsDirectory() / "looks";
    std::filesystem::create_directories(folder);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(look);
        UiHarness::settle();
        strip_->grab().save(QString::fromStdString(
            (folder / (std::string("tabs-loading-") + (look == ui::ThemeAppearance::dark ? "dark" : "light") + ".png")).string()));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    shell_->loadingDocumentTabID = std::nullopt;
    UiHarness::settle();
    EXPECT_FALSE(spinner("d1")->isVisible());
    EXPECT_FALSE(spinner("d1")->isSpinning());
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// The separators of a strip of five with the third active: none beside the active tab or after the last one;
// the tab under the pointer shows its pill and drops its own separator, the active tab shows no pill.
TEST_F(TabStrip, SeparatorsStandBetweenPlainTabsAndGiveWayToTheHoveredOne) {
    auto& view = strip(5, 1100, 2);
    const QColor separatorColour = ui::palette::withOpacity(ui::palette::primaryText(), 0.16);
    const auto chromeOf = [&](const std::string& id) { return QRectF(view.tabWidget(id)->geometry()).adjusted(1, 0, -1, 0); };
    const auto hover = [&](const std::string& id, bool inside) {
        QWidget* tab = view.tabWidget(id);
        if (inside) {
            QEnterEvent enter(QPointF(20, 19), QPointF(20, 19), QPointF(20, 19));
            QApplication::sendEvent(tab, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(tab, &leave);
        }
        UiHarness::settle();
    };
    struct Case {
        const char* what;
        std::optional<std::string> hovered;
        std::set<std::string> separators;  // tabs with a separator at their trailing edge
    };
    const Case cases[] = {
        {"no pointer", std::nullopt, {"d0", "d3"}},
        {"pointer on the first tab", "d0", {"d3"}},
        {"pointer on the tab after the active one", "d3", {"d0"}},
        {"pointer on the active tab", "d2", {"d0", "d3"}},
    };
    for (const Case& c : cases) {
        if (c.hovered) hover(*c.hovered, true);
        test::PaintedPaths paths(view.size());
        view.render(&paths);
        std::set<std::string> separators;
        for (const auto& p : paths.painted()) {
            const QRectF bounds = p.path.boundingRect();
            if (!p.filled || p.fill != separatorColour || std::abs(bounds.width() - 1) > 0.25 ||
                std::abs(bounds.height() - 16) > 0.25)
                continue;
            EXPECT_NEAR(bounds.top(), 11, 0.25) << c.what;
            for (int i = 0; i < 5; ++i)
                if (const auto id = "d" + std::to_string(i); std::abs(chromeOf(id).right() - bounds.left()) < 0.25)
                    separators.insert(id);
        }
        EXPECT_EQ(separators, c.separators) << c.what;
        if (c.hovered) {
            const QRectF chrome = chromeOf(*c.hovered);
            const auto pill = ui::continuousRoundedRect(chrome.adjusted(4, 2, -4, -6), 9);
            bool pillShown = false;
            for (const auto& p : paths.painted())
                if (test::PaintedPaths::sameOutline(p.path, pill)) pillShown = true;
            EXPECT_EQ(pillShown, *c.hovered != "d2") << c.what;
            hover(*c.hovered, false);
        }
    }
}

// The window's rounded shapes are drawn with continuous corners: the hover pill of a tab, the dashed outline
// of a sleeping tab's picture and the summary preview's panel with its inner border.
TEST_F(TabStrip, RoundedShapesOfTheWindowHaveContinuousCorners) {
    tabs_->resident = {"d0"};
    auto& view = strip(3, 900, 0);
    QWidget* hoveredTab = view.tabWidget("d1");
    QEnterEvent enter(QPointF(40, 19), QPointF(40, 19), QPointF(40, 19));
    QApplication::sendEvent(hoveredTab, &enter);
    const QRectF chrome = QRectF(hoveredTab->geometry()).adjusted(1, 0, -1, 0);
    QWidget* sleepingTab = view.tabWidget("d2");  // its content sits 2 points up in the tab
    const QRectF sleepingIcon =
        QRectF(11, (sleepingTab->height() - 22) / 2.0 - 2, 22, 22).translated(sleepingTab->mapTo(&view, QPoint(0, 0))).adjusted(0.5, 0.5, -0.5, -0.5);

    ui::SummaryPreviewOverlay preview("The vault keeps files.", [] {}, nullptr);
    preview.resize(1000, 700);
    preview.show();
    UiHarness::settle();
    QWidget* panel = preview.panel();

    struct Case {
        const char* name;
        QWidget* painted;
        QRectF shape;
        double radius;
    };
    const Case cases[] = {
        {"hovered tab pill", &view, QRectF(chrome.left() + 4, 2, chrome.width() - 8, 30), 9},
        {"sleeping tab picture", &view, sleepingIcon, 5.5},
        {"summary panel", panel, QRectF(panel->rect()), 16},
        {"summary panel border", panel, QRectF(panel->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5},
    };
    for (const Case& c : cases) {
        test::PaintedPaths paths(c.painted->size());
        c.painted->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        bool found = false;
        for (const auto& p : paths.painted()) {
            if (!test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(c.shape, c.radius))) continue;
            found = true;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

// The hover card and a hovered overflow row are drawn with continuous corners; a row that only has the
// keyboard focus (as the first one has when the list opens) carries no highlight.
// The card's picture: a portrait thumbnail fills the card's width and keeps its top; without a thumbnail the
// 28-point symbol ("note.text" for a note, "doc" otherwise) stands centred on the hover fill. A new version of
// the document (saved while its card shows) reads the picture again.
TEST_F(TabStrip, TheHoverCardsPictureFillsFromTheTopAndFollowsANewVersion) {
    ui::AccessibilityPrefs::shared().setReduceMotion(true);  // the card shows at once, without its fade
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QImage portrait(60, 80, QImage::Format_ARGB32);
    portrait.fill(Qt::blue);
    cache.setImage(portrait, "d1");
    for (int i = 0; i < 4; ++i)
        tabs_->items.push_back(test::tabItem("d" + std::to_string(i), "Document " + std::to_string(i) + ".pdf"));
    tabs_->items[2].itemKind = "note";
    tabs_->items[2].name = "Plan.md";
    auto& view = strip(0, 1000, 0);
    const auto finishThumbnailRequests = [&] {
        shell_->cancelAndWaitForTasks();
        UiHarness::settle();
    };
    const auto hoverFor = [&](const char* id) {
        view.resetHoverCard();
        view.hoverChanged(id, true);
        clock_.advance(500ms);
        view.hoverDeadlineStep();
        UiHarness::settle();
        finishThumbnailRequests();
        return view.hoverCard();
    };
    const auto cardRect = [](QWidget* card) {
        test::PaintedPaths paths(card->size());
        card->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        for (const auto& p : paths.painted())
            if (p.filled && p.fill == ui::palette::themeChromeColor()) return p.path.boundingRect();
        return QRectF();
    };

    QWidget* card = hoverFor("d1");
    ASSERT_TRUE(card && view.hoverCardShowsThumbnail());
    const QRectF frame = cardRect(card);
    ASSERT_FALSE(frame.isEmpty());
    test::PaintedPaths paths(card->size());
    card->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
    // Beside the card's shadow, the one picture: the thumbnail, as wide as the card, from its top.
    std::vector<QRectF> pictures;
    for (const QRectF& picture : paths.pictures())
        if (picture != QRectF(card->rect())) pictures.push_back(picture);
    EXPECT_EQ(pictures, std::vector<QRectF>{QRectF(frame.topLeft(), QSizeF(frame.width(), frame.width() * 80 / 60))});

    for (const auto& [id, symbol] : {std::pair{"d2", "note.text"}, std::pair{"d3", "doc"}}) {
        SCOPED_TRACE(id);
        card = hoverFor(id);
        ASSERT_TRUE(card && !view.hoverCardShowsThumbnail());
        const QRectF area = cardRect(card);
        QImage shown(card->size(), QImage::Format_ARGB32_Premultiplied);
        shown.fill(Qt::transparent);
        card->render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage expected(static_cast<int>(area.width()), 140, QImage::Format_ARGB32_Premultiplied);
        expected.fill(ui::palette::chromeHoverFill());
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            ui::Symbols::paint(painter, QRectF(expected.rect()), symbol, 28, ui::palette::secondaryText(), 1.2);
        }
        // The symbol's square at the centre of the 140-point area.
        const QRect box(expected.width() / 2 - 16, 70 - 16, 32, 32);
        int differing = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (shown.pixel(x + static_cast<int>(area.left()), y + static_cast<int>(area.top())) != expected.pixel(x, y))
                    ++differing;
        EXPECT_EQ(differing, 0);
    }

    // Saved while its card shows: the picture made meanwhile is read for the new version.
    card = hoverFor("d3");
    ASSERT_TRUE(card && !view.hoverCardShowsThumbnail());
    cache.setImage(portrait, "d3");  // no change notice: only a new version reads it
    view.refresh();
    UiHarness::settle();
    EXPECT_FALSE(view.hoverCardShowsThumbnail());
    tabs_->items[3].contentVersion += 1;
    view.refresh();
    UiHarness::settle();
    EXPECT_TRUE(view.hoverCardShowsThumbnail());
    cache.clear();
}

// An overflow row's highlight under the pointer: the primary colour at 18 % in the dark look, white 0.93 in
// the light one. Its speaker stands still while the reading is paused and pulses once it plays.
TEST_F(TabStrip, OverflowRowsHighlightByTheLookAndPulseOnlyWhileReadingPlays) {
    tabs_->speaking = {"d5"};
    auto& view = strip(6, 700);
    ASSERT_EQ(view.shownIDs().size(), 4u);
    UiHarness::click(view.overflowButton());
    ASSERT_TRUE(view.overflowList());
    auto* row = qobject_cast<ui::OverflowDocumentRow*>(UiHarness::find("document.tabs.overflow.d5"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->speaking());
    EXPECT_FALSE(row->speakerPulses()) << "read aloud, paused";
    tabs_->readingPlays = true;
    view.refresh();
    EXPECT_TRUE(row->speakerPulses());
    QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), QPointF(20, 10));
    QApplication::sendEvent(row, &enter);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(look == ui::ThemeAppearance::dark ? "dark" : "light");
        ui::setCurrentAppearance(look);
        const QColor expected = look == ui::ThemeAppearance::dark ? ui::palette::withOpacity(ui::palette::primaryText(), 0.18)
                                                                  : QColor::fromRgbF(0.93, 0.93, 0.93);
        test::PaintedPaths paths(row->size());
        row->render(&paths, QPoint(), QRegion(), {});
        std::vector<QColor> fills;
        for (const auto& p : paths.painted())
            if (p.filled && p.path.boundingRect() == QRectF(row->rect())) fills.push_back(p.fill);
        EXPECT_EQ(fills, std::vector<QColor>{expected});
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    view.overflowList()->close();
}

TEST_F(TabStrip, HoverCardAndOverflowRowsHaveContinuousCorners) {
    ui::AccessibilityPrefs::shared().setReduceMotion(true);  // the card shows at once, without its fade
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    auto& view = strip(7, 700);
    view.hoverChanged("d1", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    QWidget* card = view.hoverCard();
    test::PaintedPaths cardPaths(card->size());
    card->render(&cardPaths, QPoint(), QRegion(), QWidget::DrawChildren);
    bool cardFound = false;
    for (const auto& p : cardPaths.painted())
        if (p.filled && p.fill == ui::palette::themeChromeColor() &&
            test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(p.path.boundingRect(), 9)))
            cardFound = true;
    EXPECT_TRUE(cardFound) << "hover card";

    UiHarness::click(view.overflowButton());
    ASSERT_TRUE(view.overflowList());
    auto* focused = qobject_cast<ui::OverflowDocumentRow*>(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    const auto highlights = [](QWidget* row) {
        test::PaintedPaths paths(row->size());
        row->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QPainterPath> found;
        for (const auto& p : paths.painted())
            if (p.filled && p.path.boundingRect() == QRectF(row->rect())) found.push_back(p.path);
        return found;
    };
    EXPECT_TRUE(highlights(focused).empty()) << "focused, not hovered";
    QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), QPointF(20, 10));
    QApplication::sendEvent(focused, &enter);
    const auto hovered = highlights(focused);
    ASSERT_EQ(hovered.size(), 1u);
    EXPECT_TRUE(test::PaintedPaths::sameOutline(hovered.front(), ui::continuousRoundedRect(QRectF(focused->rect()), 6)));
}

}  // namespace
}  // namespace tessaril

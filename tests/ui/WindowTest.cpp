// The root view and the chrome around the pages: page switching by the sidebar and its shortcuts, the
// history steps, the geometry of the bars, the retention of Files and Links, the tooltips and the blocking
// of the main content.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCursor>

#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <QElapsedTimer>
#include <QVariantAnimation>

#include <cstdlib>
#include <functional>
#include <set>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/ContentSurface.hpp"
#include "ui/window/DocumentTabBarView.hpp"
#include "ui/window/GlobalActionsView.hpp"
#include "ui/window/MainAreaView.hpp"
#include "ui/window/PageStateStore.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/ShortLivedPageCache.hpp"
#include "ui/window/SidebarView.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "ui/window/TopBarView.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril {
namespace {

using test::UiHarness;
using namespace std::chrono_literals;

// The divider between top-bar control groups: a bar 1 wide and 18 high in the primary colour at 0.18, with
// 8.5 on either side, in the appearance of the moment it paints.
TEST(TopBarDivider, IsAThinBarInThePrimaryColourOfTheAppearance) {
    ui::TopBarDivider divider;
    EXPECT_EQ(divider.size(), QSize(18, 18));
    for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        test::PaintedPaths paths(divider.size());
        divider.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        ASSERT_EQ(paths.painted().size(), 1u);
        const auto& bar = paths.painted().front();
        EXPECT_TRUE(bar.filled);
        EXPECT_EQ(bar.path.boundingRect(), QRectF(8.5, 0, 1, 18));
        EXPECT_EQ(bar.fill, ui::palette::withOpacity(ui::palette::primaryText(appearance), 0.18));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

TEST(RootWindow, SidebarShortcutsShowEachPage) {
    UiHarness harness;
    const std::vector<std::pair<int, AppPageID>> rows{{Qt::Key_2, AppPageID::files},   {Qt::Key_3, AppPageID::backup},
                                                      {Qt::Key_4, AppPageID::trash},   {Qt::Key_5, AppPageID::shares},
                                                      {Qt::Key_6, AppPageID::analytics}, {Qt::Key_1, AppPageID::links}};
    for (const auto& [key, page] : rows) {
        harness.key(key, Qt::ControlModifier);
        EXPECT_EQ(harness.shell().selectedPage(), page) << app_page::rawValue(page);
        EXPECT_TRUE(harness.view().mainArea()->pageView(page)) << app_page::rawValue(page);
        EXPECT_TRUE(harness.view().mainArea()->pageView(page)->isVisible()) << app_page::rawValue(page);
    }
    // A page not built yet shows its title and an empty state.
    harness.key(Qt::Key_3, Qt::ControlModifier);
    EXPECT_TRUE(UiHarness::find("page.backup"));
}

TEST(RootWindow, BackAndForwardWalkTheHistory) {
    UiHarness harness;
    auto* back = UiHarness::find("navigation.back");
    auto* forward = UiHarness::find("navigation.forward");
    ASSERT_TRUE(back && forward);
    EXPECT_FALSE(back->isEnabled());
    UiHarness::click(UiHarness::find("sidebar.files"));
    UiHarness::click(UiHarness::find("sidebar.trash"));
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::trash);
    EXPECT_TRUE(back->isEnabled());
    EXPECT_FALSE(forward->isEnabled());
    UiHarness::click(back);
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::files);
    UiHarness::click(back);
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::links);
    EXPECT_FALSE(back->isEnabled());
    UiHarness::click(back);  // disabled: nothing happens
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::links);
    UiHarness::click(forward);
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::files);
    EXPECT_TRUE(forward->isEnabled());
    // Going somewhere new drops the forward entries.
    UiHarness::click(UiHarness::find("sidebar.analytics"));
    EXPECT_FALSE(forward->isEnabled());
    EXPECT_EQ(harness.shell().navigationHistory.size(), 3u);
    // Clicking Links while the graph already shows records nothing.
    UiHarness::click(UiHarness::find("sidebar.links"));
    const auto entries = harness.shell().navigationHistory.size();
    UiHarness::click(UiHarness::find("sidebar.links"));
    EXPECT_EQ(harness.shell().navigationHistory.size(), entries);
}

// Each history button follows its flag: the arrow in the primary colour while it can step, the secondary
// colour at 38 % while it cannot; the hover fill shows only on an enabled button under the pointer. The
// tooltip and the spoken name are the entries of "后退" and "前进" in the interface language.
TEST(RootWindow, BackAndForwardShowTheirFlagInColourAndHoverFill) {
    UiHarness harness;  // English
    auto& shell = harness.shell();
    auto* back = UiHarness::find<ui::ChromeButton>("navigation.back");
    auto* forward = UiHarness::find<ui::ChromeButton>("navigation.forward");
    ASSERT_TRUE(back && forward);
    struct Row {
        ui::ChromeButton* button;
        bool enabled;
        bool hovered;
    };
    const Row rows[] = {{back, false, true}, {back, true, true}, {back, true, false},
                        {forward, false, true}, {forward, true, true}, {forward, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button->objectName().toStdString() + (row.enabled ? " enabled" : " disabled") +
                     (row.hovered ? " hovered" : ""));
        shell.canNavigateBack = row.button == back && row.enabled;
        shell.canNavigateForward = row.button == forward && row.enabled;
        UiHarness::settle();
        EXPECT_EQ(row.button->isEnabled(), row.enabled);
        if (row.hovered) UiHarness::hover(row.button);
        else UiHarness::unhover(row.button);
        const QColor expected = row.enabled ? ui::palette::primaryText()
                                            : ui::palette::withOpacity(ui::palette::secondaryText(), 0.38);
        EXPECT_EQ(row.button->foregroundColor(), expected);
        test::PaintedPaths paths(row.button->size());
        row.button->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        int fills = 0;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.path.boundingRect() == QRectF(row.button->rect())) {
                ++fills;
                EXPECT_EQ(painted.fill, ui::palette::chromeHoverFill());
            }
        EXPECT_EQ(fills, row.enabled && row.hovered ? 1 : 0);
        UiHarness::unhover(row.button);
    }
    EXPECT_EQ(back->accessibleName(), QString("Back"));
    EXPECT_EQ(ui::attachedTooltip(back), QString("Back"));
    EXPECT_EQ(forward->accessibleName(), QString("Forward"));
    EXPECT_EQ(ui::attachedTooltip(forward), QString("Forward"));
    shell.canNavigateBack = false;
    shell.canNavigateForward = false;
}

TEST(RootWindow, BarsAndSidebarHaveTheirHeights) {
    UiHarness harness;
    auto& main = *harness.view().mainArea();
    EXPECT_EQ(main.topBar()->height(), 64);
    EXPECT_EQ(harness.view().sidebar()->width(), 78);
    EXPECT_EQ(harness.view().sidebar()->item(AppPageID::links)->y(), 78);
    {
        // The foot of the column: the Trash item, 12 free, the settings button, 32 free; the arrow cursor
        // everywhere over the column.
        auto* sidebar = harness.view().sidebar();
        auto* settings = sidebar->findChild<QWidget*>("sidebar.vault-summary");
        ASSERT_TRUE(settings);
        EXPECT_EQ(sidebar->height() - (settings->geometry().bottom() + 1), 32);
        EXPECT_EQ(settings->y() - (sidebar->item(AppPageID::trash)->geometry().bottom() + 1), 12);
        EXPECT_EQ(settings->cursor().shape(), Qt::ArrowCursor);
    }
    EXPECT_FALSE(main.tabStrip()->isVisible());
    EXPECT_EQ(main.surface()->geometry().top(), 64);
    harness.shell().isSearchTabOpen = true;
    UiHarness::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !main.isStripAnimating(); }, 10'000));  // the strip slides in
    EXPECT_EQ(main.topBar()->height(), 48);
    EXPECT_TRUE(main.tabStrip()->isVisible());
    EXPECT_EQ(main.tabStrip()->geometry().top(), 48);
    EXPECT_EQ(main.surface()->geometry().top(), 86);
    EXPECT_EQ(main.surface()->geometry().bottom() + 1, main.height() - 9);
    // The sidebar's first item glides to 96.
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.view().sidebar()->item(AppPageID::links)->y() == 96; }, 10'000));
}

TEST(RootWindow, TabStripRowSlidesInAndOutWithTheBars) {
    UiHarness harness;
    auto& main = *harness.view().mainArea();
    const auto stripOpacity = [&]() -> double {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(main.tabStrip()->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    harness.shell().isSearchTabOpen = true;
    harness.shell().showPage(AppPageID::search);
    ASSERT_TRUE(main.isStripAnimating());
    auto& animation = main.stripAnimation();
    animation.pause();  // stepped by hand below
    struct Step {
        int milliseconds;
        int topBar, strip, surface;
        double opacity;
    };
    // Ease-in-out is symmetric: half the time is half the way.
    for (const Step& step : {Step{0, 64, 26, 64, 0.0}, Step{100, 56, 37, 75, 0.5}, Step{200, 48, 48, 86, 1.0}}) {
        SCOPED_TRACE(step.milliseconds);
        animation.setCurrentTime(step.milliseconds);
        EXPECT_EQ(main.topBar()->height(), step.topBar);
        EXPECT_EQ(main.tabStrip()->geometry().top(), step.strip);
        EXPECT_EQ(main.surface()->geometry().top(), step.surface);
        EXPECT_NEAR(stripOpacity(), step.opacity, 1e-9);
        // Rows stack top bar, surface, strip from below: the sliding strip draws over both.
        const QObjectList rows = main.children();
        EXPECT_GT(rows.indexOf(main.tabStrip()), rows.indexOf(main.topBar()));
        EXPECT_GT(rows.indexOf(main.tabStrip()), rows.indexOf(main.surface()));
        // The shadow follows the rows: the selected search tab sits on the surface.
        ASSERT_TRUE(main.tabRect());
        EXPECT_EQ(main.tabRect()->top(), step.strip);
        EXPECT_EQ(main.contentRect().top(), step.surface);
    }
    EXPECT_FALSE(main.isStripAnimating());
    EXPECT_EQ(main.tabStrip()->graphicsEffect(), nullptr);  // no effect once the strip is in
    // Closing slides it out again; it is hidden only at the end.
    harness.shell().closeSearchTab();
    ASSERT_TRUE(main.isStripAnimating());
    animation.pause();
    animation.setCurrentTime(100);
    EXPECT_TRUE(main.tabStrip()->isVisible());
    EXPECT_EQ(main.surface()->geometry().top(), 75);
    animation.setCurrentTime(200);
    EXPECT_FALSE(main.tabStrip()->isVisible());
    EXPECT_EQ(main.surface()->geometry().top(), 64);
    EXPECT_EQ(main.topBar()->height(), 64);
}

TEST(RootWindow, TabStripOnlyFadesUnderReduceMotion) {
    auto& prefs = ui::AccessibilityPrefs::shared();
    prefs.setReduceMotion(true);
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    UiHarness harness;
    auto& main = *harness.view().mainArea();
    // Checked before the event loop runs again, so the 0.2 s fade cannot be over yet.
    harness.shell().isSearchTabOpen = true;
    EXPECT_EQ(main.stripAnimation().state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(main.topBar()->height(), 48);  // the rows jump
    EXPECT_EQ(main.tabStrip()->geometry().top(), 48);
    EXPECT_EQ(main.surface()->geometry().top(), 86);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(main.tabStrip()->graphicsEffect());
    ASSERT_TRUE(effect);  // and the strip fades in
    EXPECT_LT(effect->opacity(), 1.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !main.isStripAnimating(); }, 10'000));
    EXPECT_EQ(main.tabStrip()->graphicsEffect(), nullptr);
    harness.shell().isSearchTabOpen = false;
    EXPECT_EQ(main.stripAnimation().state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(main.surface()->geometry().top(), 64);  // the rows jump back
    EXPECT_EQ(main.topBar()->height(), 64);
    EXPECT_FALSE(main.tabRect());
    // The strip fades out where it was, then goes.
    EXPECT_TRUE(main.tabStrip()->isVisible());
    EXPECT_EQ(main.tabStrip()->geometry().top(), 48);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !main.tabStrip()->isVisible(); }, 10'000));
    EXPECT_FALSE(main.isStripAnimating());
    EXPECT_EQ(main.tabStrip()->graphicsEffect(), nullptr);
}

TEST(RootWindow, FilesStaysTheSameWidgetWithinRetention) {
    UiHarness harness;
    auto& main = *harness.view().mainArea();
    harness.key(Qt::Key_2, Qt::ControlModifier);
    QPointer<QWidget> files = main.pageView(AppPageID::files);
    ASSERT_TRUE(files);
    harness.key(Qt::Key_1, Qt::ControlModifier);
    EXPECT_TRUE(files);
    EXPECT_FALSE(files->isVisible());
    harness.clock().advance(179s);
    main.pageCache().evictDue();
    harness.key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(main.pageView(AppPageID::files), files.data());
    EXPECT_TRUE(files->isVisible());
    // Left for longer than 180 s: rebuilt on return. Pages that are not retained never are.
    harness.key(Qt::Key_4, Qt::ControlModifier);
    EXPECT_TRUE(main.pageCache().hasPendingEviction(AppPageID::files));
    EXPECT_FALSE(main.pageCache().mounted().contains(AppPageID::trash));
    harness.clock().advance(181s);
    main.pageCache().evictDue();
    UiHarness::settle();
    EXPECT_FALSE(files);
    EXPECT_FALSE(main.pageView(AppPageID::files));
    harness.key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_TRUE(main.pageView(AppPageID::files));
}

// While an item opens from the Files page, the page stays in sight but takes no clicks and leaves the
// accessible tree; a page that is never retained (the trash) stays as it was.
TEST(RootWindow, APageAnItemOpensFromTakesNoClicksAndLeavesTheAccessibleTree) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto& main = *harness.view().mainArea();
    const auto inAccessibleTree = [](QWidget* page) {
        QAccessibleInterface* parent = QAccessible::queryAccessibleInterface(page->parentWidget());
        for (int child = 0; parent && child < parent->childCount(); ++child)
            if (parent->child(child)->object() == page) return true;
        return false;
    };
    for (const AppPageID page : {AppPageID::files, AppPageID::trash}) {
        SCOPED_TRACE(app_page::rawValue(page));
        const bool retained = page == AppPageID::files;
        shell.showPage(page);
        UiHarness::settle();
        QWidget* view = main.pageView(page);
        ASSERT_TRUE(view);
        EXPECT_TRUE(inAccessibleTree(view));
        shell.isOpeningDetailItem = true;
        UiHarness::settle();
        ASSERT_EQ(main.pageView(page), view);
        EXPECT_TRUE(view->isVisible());
        EXPECT_EQ(view->testAttribute(Qt::WA_TransparentForMouseEvents), retained);
        EXPECT_EQ(inAccessibleTree(view), !retained);
        shell.isOpeningDetailItem = false;
        UiHarness::settle();
        EXPECT_FALSE(view->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_TRUE(inAccessibleTree(view));
    }
}

// The chrome's purely visual pieces (the top bar's dividers, the shadow around the content surface, the drag
// areas of the top bar and the search row) are left out of the accessible tree, while the
// controls beside them stay in it.
TEST(RootWindow, DecorativeLayersOfTheChromeStayOutOfTheAccessibleTree) {
    UiHarness harness;
    harness.shell().showPage(AppPageID::files);
    UiHarness::settle();
    QWidget& root = harness.view();
    const auto inAccessibleTree = [](QWidget* widget) {
        QAccessibleInterface* parent = QAccessible::queryAccessibleInterface(widget->parentWidget());
        for (int child = 0; parent && child < parent->childCount(); ++child)
            if (parent->child(child)->object() == widget) return true;
        return false;
    };
    // Some of these classes carry no meta-object of their own, so they are told apart by their C++ type.
    const auto ofType = [&root](auto* typed) {
        std::vector<QWidget*> found;
        for (QWidget* widget : root.findChildren<QWidget*>())
            if (dynamic_cast<std::remove_pointer_t<decltype(typed)>*>(widget)) found.push_back(widget);
        return found;
    };
    const auto within = [&root, ofType](const char* holder) {
        return [&root, ofType, holder] {
            std::vector<QWidget*> found;
            for (QWidget* region : ofType(static_cast<ui::WindowDragRegion*>(nullptr)))
                for (QWidget* up = region->parentWidget(); up && up != &root; up = up->parentWidget())
                    if (up->objectName() == QLatin1String(holder)) {
                        found.push_back(region);
                        break;
                    }
            return found;
        };
    };
    struct Row {
        const char* what;
        std::function<std::vector<QWidget*>()> hidden;
        std::size_t atLeast;
    };
    const std::vector<Row> rows{
        {"top bar dividers", [&] { return ofType(static_cast<ui::TopBarDivider*>(nullptr)); }, 2},
        {"content shadow", [&] { return ofType(static_cast<ui::ConnectedContentShadow*>(nullptr)); }, 1},
        {"top bar drag areas", within("top-bar"), 4},
        {"search row drag area", within("global.actions"), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto widgets = row.hidden();
        EXPECT_GE(widgets.size(), row.atLeast);
        for (QWidget* widget : widgets) EXPECT_FALSE(inAccessibleTree(widget)) << widget->objectName().toStdString();
    }
    for (QWidget* widget : {UiHarness::find("navigation.back"), UiHarness::find("content-surface")}) {
        ASSERT_TRUE(widget);
        EXPECT_TRUE(inAccessibleTree(widget)) << widget->objectName().toStdString();
    }
}

// A click into the content surface counts once, when it is let go; a press that travels as far as a drag, or a
// click outside the surface, does not count.
TEST(RootWindow, AClickIntoTheContentCountsOnceWhenLetGo) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto& main = *harness.view().mainArea();
    shell.showPage(AppPageID::trash);
    UiHarness::settle();
    QWidget* page = main.pageView(AppPageID::trash);
    ASSERT_TRUE(page);
    const int drag = QApplication::startDragDistance();
    struct Row {
        const char* what;
        bool inSurface;
        QPoint travel;
        int counted;
    };
    const Row rows[] = {
        {"a click", true, {0, 0}, 1},
        {"a click that wobbles", true, {drag / 2, 0}, 1},
        {"a drag", true, {drag * 3, drag * 3}, 0},
        {"a click on the top bar", false, {0, 0}, 0},
    };
    for (const Row& row : rows) {
        QWidget* target = row.inSurface ? page : main.topBar();
        const QPoint at = target->rect().center();
        const int before = shell.contentAreaTapID();
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        QTest::mouseRelease(target, Qt::LeftButton, {}, at + row.travel);
        UiHarness::settle();
        EXPECT_EQ(shell.contentAreaTapID() - before, row.counted) << row.what;
    }
}

TEST(PageCache, PinsHoldAPageAndActivatingTwiceChangesNothing) {
    platform::FakeClock clock;
    ui::ShortLivedPageCache cache(clock);
    cache.activate(AppPageID::files);
    cache.activate(AppPageID::files);
    EXPECT_FALSE(cache.hasPendingEviction(AppPageID::files));
    cache.pin(AppPageID::files);
    cache.activate(AppPageID::trash);
    clock.advance(1h);
    cache.evictDue();
    EXPECT_TRUE(cache.mounted().contains(AppPageID::files));  // pinned while the detail shows
    cache.pin(std::nullopt);
    clock.advance(179s);
    cache.evictDue();
    EXPECT_TRUE(cache.mounted().contains(AppPageID::files));
    clock.advance(2s);
    cache.evictDue();
    EXPECT_FALSE(cache.mounted().contains(AppPageID::files));
    cache.pin(AppPageID::trash);  // not retainable: clears the pin
    EXPECT_FALSE(cache.pinnedPage());
}

// Which role changes start a page's timer, which cancel it, and which leave everything as it was: after each
// row's steps, the pages mounted, the pages with a pending eviction, the pin and the mounted-set announcements.
TEST(PageCache, EachRoleChangeStartsCancelsOrSparesTheTimersItShould) {
    using Steps = std::function<void(ui::ShortLivedPageCache&, platform::FakeClock&)>;
    using Pages = std::set<AppPageID>;
    const AppPageID files = AppPageID::files, links = AppPageID::links, trash = AppPageID::trash;
    struct Row {
        const char* what;
        Steps steps;
        Pages mounted;
        Pages pending;
        std::optional<AppPageID> pinned;
        int announcements;  // after the set-up of the first two pages
    };
    const Row rows[] = {
        {"files, links, back to files within 180 s",
         [&](auto& c, auto& clock) {
             clock.advance(179s);
             c.activate(files);
             clock.advance(2s);
         },
         {files, links}, {links}, std::nullopt, 0},
        {"files, links and no return",
         [&](auto& c, auto& clock) {
             clock.advance(180s);
             c.evictDue();
         },
         {links}, {}, std::nullopt, 1},
        {"links left for trash, which is never mounted",
         [&](auto& c, auto&) { c.activate(trash); }, {files, links}, {files, links}, std::nullopt, 0},
        {"links activated twice", [&](auto& c, auto&) { c.activate(links); }, {files, links}, {files},
         std::nullopt, 0},
        {"none pinned when nothing is", [&](auto& c, auto&) { c.pin(std::nullopt); }, {files, links}, {files},
         std::nullopt, 0},
        {"files pinned twice while links is active",
         [&](auto& c, auto&) {
             c.pin(files);
             c.pin(files);
         },
         {files, links}, {}, files, 0},
        {"a page that is never mounted pinned over files",
         [&](auto& c, auto&) {
             c.pin(files);
             c.pin(trash);
         },
         {files, links}, {files}, std::nullopt, 0},
        {"a page that is never mounted pinned over the active page",
         [&](auto& c, auto&) {
             c.pin(links);
             c.pin(trash);
         },
         {files, links}, {files}, std::nullopt, 0},
        {"files pinned, left pinned for an hour, then unpinned",
         [&](auto& c, auto& clock) {
             c.pin(files);
             c.activate(trash);
             clock.advance(1h);
             c.evictDue();
             c.pin(std::nullopt);
             clock.advance(179s);
             c.evictDue();
         },
         {files}, {files}, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        platform::FakeClock clock;
        ui::ShortLivedPageCache cache(clock);
        cache.activate(files);
        cache.activate(links);
        int announcements = 0;
        QObject::connect(&cache, &ui::ShortLivedPageCache::mountedChanged, &cache, [&] { ++announcements; });
        row.steps(cache, clock);
        EXPECT_EQ(cache.mounted(), row.mounted) << row.what;
        Pages pending;
        for (const AppPageID page : {files, links, trash})
            if (cache.hasPendingEviction(page)) pending.insert(page);
        EXPECT_EQ(pending, row.pending) << row.what;
        EXPECT_EQ(cache.pinnedPage(), row.pinned) << row.what;
        EXPECT_EQ(announcements, row.announcements) << row.what;
    }
}

TEST(PageCache, TimeTheMachineSpendsAsleepCountsTowardsTheRetention) {
    platform::FakeClock clock;
    ui::ShortLivedPageCache cache(clock);
    cache.activate(AppPageID::files);
    cache.activate(AppPageID::links);
    clock.suspend(100s);
    clock.advance(79s);
    cache.evictDue();
    EXPECT_TRUE(cache.mounted().contains(AppPageID::files));
    clock.advance(2s);
    cache.evictDue();
    EXPECT_FALSE(cache.mounted().contains(AppPageID::files));
    EXPECT_TRUE(cache.mounted().contains(AppPageID::links));
}

TEST(Tooltips, SidebarItemShowsOneBubbleToItsRightAndAClickStillLands) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* files = UiHarness::find("sidebar.files");
    UiHarness::hover(files);
    ASSERT_TRUE(presenter.isShowing());
    QWidget* bubble = presenter.bubble();
    EXPECT_EQ(presenter.shownText(), QString("Folders"));
    const QRect anchor(files->mapToGlobal(QPoint(0, 0)), files->size());
    EXPECT_EQ(bubble->geometry().left(), anchor.right() + 1 + 8);
    int bubbles = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "tooltip.bubble" && top->isVisible()) ++bubbles;
    EXPECT_EQ(bubbles, 1);
    UiHarness::click(files);
    EXPECT_FALSE(presenter.isShowing());
    EXPECT_EQ(harness.shell().selectedPage(), AppPageID::files);
    // Selected, the tooltip gains the double-click hint.
    UiHarness::unhover(files);
    UiHarness::hover(files);
    EXPECT_TRUE(presenter.shownText().contains('\n'));
    UiHarness::unhover(files);
    EXPECT_FALSE(presenter.isShowing());
}

// An open menu decides nothing about bubbles: the click or key that opens one hides the bubble, a menu opened
// otherwise leaves it, and a control hovered while the menu is open still shows its own.
TEST(Tooltips, AnOpenMenuLeavesTheBubbleToTheClickKeyOrScrollThatHidesIt) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* own = new QToolButton(&harness.view());
    own->setObjectName("more.own");
    own->setGeometry(200, 200, 28, 28);
    ui::attachTooltip(own, "More", ui::TooltipPlacement::bottom);
    auto* qtText = new QToolButton(&harness.view());
    qtText->setObjectName("more.qt");
    qtText->setGeometry(260, 200, 28, 28);
    qtText->setToolTip("More");
    for (QToolButton* button : {own, qtText}) {
        SCOPED_TRACE(button->objectName().toStdString());
        auto* menu = new QMenu(button);
        menu->addAction("First");
        button->show();
        UiHarness::hover(button);
        ASSERT_TRUE(presenter.isShowing());
        menu->popup(button->mapToGlobal(QPoint(0, button->height() + 120)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == menu; }, 5'000));
        EXPECT_TRUE(presenter.isShowing());
        UiHarness::unhover(button);
        UiHarness::hover(button);
        EXPECT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.owner(), button);
        QTest::keyClick(menu, Qt::Key_Down);
        EXPECT_FALSE(presenter.isShowing());
        menu->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !QApplication::activePopupWidget(); }, 5'000));
        UiHarness::unhover(button);
    }
}

// A key going down hides the bubble; a modifier pressed alone does not.
TEST(Tooltips, KeysHideTheBubbleButAModifierAloneLeavesIt) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* control = new QToolButton(&harness.view());
    control->setGeometry(200, 200, 28, 28);
    ui::attachTooltip(control, "More", ui::TooltipPlacement::bottom);
    control->show();
    UiHarness::settle();
    const struct {
        Qt::Key key;
        bool hides;
    } keys[] = {{Qt::Key_Shift, false}, {Qt::Key_Control, false}, {Qt::Key_Alt, false}, {Qt::Key_Meta, false},
                {Qt::Key_A, true},      {Qt::Key_Escape, true},   {Qt::Key_Down, true}};
    for (const auto& each : keys) {
        UiHarness::hover(control);
        ASSERT_TRUE(presenter.isShowing());
        QTest::keyPress(&harness.view(), each.key);
        EXPECT_EQ(presenter.isShowing(), !each.hides) << int(each.key);
        QTest::keyRelease(&harness.view(), each.key);
        UiHarness::unhover(control);
    }
}

// A bubble that a click, a key or a scroll hid comes back as soon as the pointer moves within its control; a
// move with a button held, or over a part of the control that is clipped away, shows nothing.
TEST(Tooltips, MovingWithinTheControlShowsTheBubbleAgainAfterItWasHidden) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* clip = new QWidget(&harness.view());
    clip->setGeometry(200, 200, 40, 28);  // the control's right 20 points lie outside its parent
    auto* control = new QToolButton(clip);
    control->setGeometry(0, 0, 60, 28);
    ui::attachTooltip(control, "More", ui::TooltipPlacement::bottom);
    clip->show();
    control->show();
    UiHarness::settle();
    const auto move = [&](QPointF to, QPointF from) {
        QHoverEvent hover(QEvent::HoverMove, to, control->mapToGlobal(to), from);
        QApplication::sendEvent(control, &hover);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> hiders{
        {"click", [&] { QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10)); }},
        {"key", [&] { QTest::keyClick(&harness.view(), Qt::Key_A); }},
        {"scroll",
         [&] {
             QWheelEvent wheel(QPointF(10, 10), control->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(control, &wheel);
         }},
    };
    for (const auto& [what, hide] : hiders) {
        SCOPED_TRACE(what);
        UiHarness::hover(control);
        ASSERT_TRUE(presenter.isShowing());
        hide();
        // (The test platform may report the pointer entering again after a release; hidden is hidden.)
        UiHarness::settle();
        presenter.hide();
        move({12, 10}, {10, 10});
        EXPECT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.owner(), control);
        // Held down, the pointer moves a press along, not a tooltip.
        QTest::mousePress(control, Qt::LeftButton, Qt::NoModifier, QPoint(12, 10));
        presenter.hide();
        move({14, 10}, {12, 10});
        EXPECT_FALSE(presenter.isShowing());
        QTest::mouseRelease(control, Qt::LeftButton, Qt::NoModifier, QPoint(14, 10));
        UiHarness::settle();
        UiHarness::unhover(control);
    }
    // Over the clipped-away part nothing shows; back over the visible part it does.
    presenter.hide();
    move({50, 10}, {20, 10});
    EXPECT_FALSE(presenter.isShowing());
    move({20, 10}, {50, 10});
    EXPECT_TRUE(presenter.isShowing());
    UiHarness::unhover(control);
}

// The bubble's room is the screen's visible frame inset by 8, not the control's window: a control at the
// window's edge shows its bubble on its requested side even where that lies beyond the window.
TEST(Tooltips, ABubbleIsPlacedWithinTheScreenNotWithinItsWindow) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    QWidget window;
    window.setGeometry(120, 120, 320, 220);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect usable = window.screen()->availableGeometry().adjusted(8, 8, -8, -8);
    const QString text = "Cancel and discard this transcription";
    for (const QPoint corner : {QPoint(320 - 28, 0), QPoint(0, 220 - 28), QPoint(320 - 28, 220 - 28)}) {
        for (const bool ownTooltip : {true, false}) {
            auto* control = new QToolButton(&window);
            control->setGeometry(QRect(corner, QSize(28, 28)));
            control->show();
            if (ownTooltip) ui::attachTooltip(control, text, ui::TooltipPlacement::bottom);
            else control->setToolTip(text);
            UiHarness::hover(control);
            ASSERT_TRUE(presenter.isShowing());
            const QRect anchor(control->mapToGlobal(QPoint(0, 0)), control->size());
            const QSize size = ui::tooltipBubbleSize(text, usable.size());
            const QRect bubble = presenter.bubble()->geometry();
            EXPECT_EQ(bubble, ui::tooltipFrame(ui::TooltipPlacement::bottom, anchor, size, usable))
                << corner.x() << "," << corner.y() << (ownTooltip ? " own" : " Qt text");
            EXPECT_EQ(bubble.top(), anchor.bottom() + 1 + 8);
            EXPECT_FALSE(QRect(window.mapToGlobal(QPoint(0, 0)), window.size()).contains(bubble));
            UiHarness::unhover(control);
            delete control;
        }
    }
}

TEST(Tooltips, NothingBehindAModalFrameShowsOne) {
    UiHarness harness;
    auto* content = new QWidget;
    auto* overlay = new ui::StandardModalOverlay({[] {}, 21, nullptr, 400, 300}, content, &harness.view());
    overlay->show();
    UiHarness::settle();
    UiHarness::hover(UiHarness::find("sidebar.files"));
    EXPECT_FALSE(ui::TooltipPresenter::shared().isShowing());
    // Inside the frame tooltips work.
    auto* inside = new QWidget(content);
    inside->setObjectName("inside");
    inside->setGeometry(10, 10, 40, 40);
    inside->show();
    ui::attachTooltip(inside, "Inside", ui::TooltipPlacement::bottom);
    UiHarness::hover(inside);
    EXPECT_TRUE(ui::TooltipPresenter::shared().isShowing());
    delete overlay;
    EXPECT_FALSE(ui::TooltipPresenter::shared().isShowing());
    UiHarness::hover(UiHarness::find("sidebar.files"));
    EXPECT_TRUE(ui::TooltipPresenter::shared().isShowing());
    UiHarness::unhover(UiHarness::find("sidebar.files"));
}

// A sheet over the main window silences that window's tooltips only: a control of another window of the app
// still shows its own, and the main window's come back when the sheet closes.
TEST(Tooltips, ASheetSilencesOnlyTheWindowItIsAttachedTo) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    QWidget other;
    other.setGeometry(900, 100, 200, 120);
    auto* control = new QWidget(&other);
    control->setGeometry(20, 20, 60, 30);
    ui::attachTooltip(control, "Elsewhere", ui::TooltipPlacement::bottom);
    other.show();
    UiHarness::settle();
    auto* sheet = new QMessageBox(QMessageBox::Question, "t", "m", QMessageBox::Ok, &harness.window());
    sheet->open();
    UiHarness::settle();
    UiHarness::hover(UiHarness::find("sidebar.files"));
    EXPECT_FALSE(presenter.isShowing());
    UiHarness::hover(control);
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), QString("Elsewhere"));
    UiHarness::unhover(control);
    sheet->close();
    delete sheet;
    UiHarness::settle();
    UiHarness::hover(UiHarness::find("sidebar.files"));
    EXPECT_TRUE(presenter.isShowing());
    UiHarness::unhover(UiHarness::find("sidebar.files"));
}

// Document content (a note's controls) shows its tooltips while no modal is open and stays silent while one
// is, even inside the modal's own scope; other controls of that scope still show theirs.
TEST(Tooltips, DocumentContentIsSilentWhileAnyModalIsOpen) {
    UiHarness harness;
    auto* note = new QWidget(harness.view().chrome());
    ui::setTooltipDocumentContent(note, true);
    note->setGeometry(300, 300, 200, 100);
    auto* imageControl = new QWidget(note);
    imageControl->setGeometry(10, 10, 30, 30);
    note->show();
    ui::attachTooltip(imageControl, "Enlarge", ui::TooltipPlacement::top);
    UiHarness::settle();
    UiHarness::hover(imageControl);
    EXPECT_TRUE(ui::TooltipPresenter::shared().isShowing());
    EXPECT_TRUE(ui::TooltipPresenter::shared().showingDocumentContent());
    UiHarness::unhover(imageControl);

    auto* content = new QWidget;
    auto* overlay = new ui::StandardModalOverlay({[] {}, 21, nullptr, 400, 300}, content, &harness.view());
    auto* preview = new QWidget(content);
    ui::setTooltipDocumentContent(preview, true);
    preview->setGeometry(10, 10, 100, 60);
    auto* previewControl = new QWidget(preview);
    previewControl->setGeometry(5, 5, 30, 30);
    auto* plain = new QWidget(content);
    plain->setGeometry(150, 10, 40, 40);
    ui::attachTooltip(previewControl, "Copy", ui::TooltipPlacement::bottom);
    ui::attachTooltip(plain, "Close", ui::TooltipPlacement::bottom);
    overlay->show();
    UiHarness::settle();
    UiHarness::hover(previewControl);
    EXPECT_FALSE(ui::TooltipPresenter::shared().isShowing());
    UiHarness::unhover(previewControl);
    UiHarness::hover(plain);
    EXPECT_TRUE(ui::TooltipPresenter::shared().isShowing());
    EXPECT_FALSE(ui::TooltipPresenter::shared().showingDocumentContent());
    UiHarness::unhover(plain);
    delete overlay;
    UiHarness::hover(imageControl);
    EXPECT_TRUE(ui::TooltipPresenter::shared().isShowing());
    UiHarness::unhover(imageControl);
    delete note;
}

// A blank text takes a control's tooltip away, its accessible description with it; the presenter itself
// refuses only an empty text and shows what a caller gives otherwise.
TEST(Tooltips, ABlankTextRemovesTheTooltipAndThePresenterRefusesOnlyAnEmptyOne) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* control = new QWidget(harness.view().chrome());
    control->setGeometry(400, 300, 40, 40);
    control->show();
    UiHarness::settle();
    ui::attachTooltip(control, "Rename", ui::TooltipPlacement::bottom);
    EXPECT_EQ(control->accessibleDescription(), QString("Rename"));
    UiHarness::hover(control);
    EXPECT_TRUE(presenter.isShowing());
    UiHarness::unhover(control);
    ui::attachTooltip(control, "   ", ui::TooltipPlacement::bottom);
    EXPECT_EQ(ui::attachedTooltip(control), QString());
    EXPECT_EQ(control->accessibleDescription(), QString());
    UiHarness::hover(control);
    EXPECT_FALSE(presenter.isShowing());
    UiHarness::unhover(control);
    const QRect anchor(control->mapToGlobal(QPoint(0, 0)), control->size());
    const struct {
        QString text;
        bool shows;
    } cases[] = {{QString(), false}, {QStringLiteral("  "), true}, {QStringLiteral("Rename"), true}};
    for (const auto& each : cases) {
        presenter.show(each.text, anchor, control->window(), control, std::nullopt, ui::TooltipPlacement::bottom);
        EXPECT_EQ(presenter.isShowing(), each.shows) << each.text.toStdString();
        if (each.shows) EXPECT_EQ(presenter.shownText(), each.text);
        presenter.hide();
    }
    // A description the control was given on its own stays when its tooltip goes.
    ui::attachTooltip(control, "Rename", ui::TooltipPlacement::bottom);
    control->setAccessibleDescription("Renames the file");
    ui::attachTooltip(control, QString(), ui::TooltipPlacement::bottom);
    EXPECT_EQ(control->accessibleDescription(), QString("Renames the file"));
}

// A new text for the control whose bubble shows replaces the bubble where it is while the pointer is over
// the control; the same text changes nothing. Moving to another control with the same text gives the bubble to that control, under it.
TEST(Tooltips, ATextChangeReplacesTheShowingBubbleAndAnotherOwnerTakesTheSameText) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* first = new QWidget(harness.view().chrome());
    first->setGeometry(300, 300, 40, 40);
    auto* second = new QWidget(harness.view().chrome());
    second->setGeometry(500, 300, 40, 40);
    for (QWidget* control : {first, second}) {
        ui::attachTooltip(control, "Rename", ui::TooltipPlacement::bottom);
        control->show();
    }
    UiHarness::settle();
    QCursor::setPos(first->mapToGlobal(first->rect().center()));
    UiHarness::settle();
    UiHarness::hover(first);
    ASSERT_TRUE(presenter.isShowing());
    const QRect shownFirst = presenter.bubble()->geometry();
    const struct {
        const char* text;
        const char* shown;
    } updates[] = {{"Rename", "Rename"}, {"Rename the file", "Rename the file"}, {"Rename", "Rename"}};
    for (const auto& update : updates) {
        SCOPED_TRACE(update.text);
        ui::attachTooltip(first, update.text, ui::TooltipPlacement::bottom);
        ASSERT_TRUE(presenter.isShowing());
        EXPECT_EQ(presenter.owner(), first);
        EXPECT_EQ(presenter.shownText(), QString(update.shown));
        EXPECT_EQ(presenter.bubble()->geometry().center().x(), shownFirst.center().x());
        EXPECT_EQ(presenter.bubble()->geometry().top(), shownFirst.top());
    }
    // With the pointer gone from the control (its leaving not yet told), a new text leaves the bubble as it is.
    QCursor::setPos(harness.view().chrome()->mapToGlobal(QPoint(420, 420)));
    UiHarness::settle();
    UiHarness::hover(first);
    ASSERT_EQ(presenter.owner(), first);
    ui::attachTooltip(first, "Rename the file", ui::TooltipPlacement::bottom);
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), QString("Rename"));
    UiHarness::unhover(first);
    UiHarness::hover(first);
    UiHarness::hover(second);
    ASSERT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.owner(), second);
    EXPECT_EQ(presenter.shownText(), QString("Rename"));
    const QRect anchor(second->mapToGlobal(QPoint(0, 0)), second->size());
    EXPECT_EQ(presenter.bubble()->geometry().center().x(), anchor.center().x());
    EXPECT_NE(presenter.bubble()->geometry().center().x(), shownFirst.center().x());
    // Leaving the first control afterwards leaves the second one's bubble.
    UiHarness::unhover(first);
    EXPECT_TRUE(presenter.isShowing());
    UiHarness::unhover(second);
    EXPECT_FALSE(presenter.isShowing());
}

// A "label<tab>value" tooltip shows its bubble at the measured size (picture: two columns, wrapped values
// staying in the second).
TEST(Tooltips, TabbedTextShowsInTwoColumns) {
    UiHarness harness;
    auto* control = new QWidget(harness.view().chrome());
    control->setGeometry(400, 300, 40, 40);
    control->show();
    const QString text = "Name\tQuarterly report.pdf\nFolder\tRoot/Work/Plans for the next quarter and the one after";
    ui::attachTooltip(control, text, ui::TooltipPlacement::bottom);
    UiHarness::settle();
    UiHarness::hover(control);
    ASSERT_TRUE(ui::TooltipPresenter::shared().isShowing());
    QWidget* bubble = ui::TooltipPresenter::shared().bubble();
    EXPECT_EQ(bubble->size(), ui::tooltipBubbleSize(text, QSize(1424, 884)));
    harness.grab("window", "tooltip-tabbed", bubble);
    UiHarness::unhover(control);
}

// A highlighted menu entry with any non-empty text, even blank-looking, shows it centred below the mouse,
// whether the pointer or the keyboard moved the highlight; an entry without one takes the bubble away.
TEST(Tooltips, AMenuEntrysTextShowsBelowTheMouseWhateverMovedTheHighlight) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    QMenu menu;
    ui::followMenuTooltips(&menu);
    QAction* described = menu.addAction("Described");
    ui::setMenuItemTooltip(described, "Why this entry is off");
    QAction* blank = menu.addAction("Blank");
    ui::setMenuItemTooltip(blank, "   ");
    QAction* bare = menu.addAction("Bare");
    menu.popup(QPoint(400, 400));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 5'000));
    const QRect usable = menu.screen()->availableGeometry().adjusted(8, 8, -8, -8);
    const QPoint offMenu = menu.geometry().topLeft() - QPoint(150, 150);
    const struct {
        const char* name;
        QAction* action;
        bool byKeyboard;
        const char* expected;  // nullptr: no bubble
        QAction* from = nullptr;  // highlighted first, its bubble showing, when given
    } rows[] = {{"pointer on a described entry", described, false, "Why this entry is off"},
                {"keyboard on a described entry, pointer away", described, true, "Why this entry is off"},
                {"keyboard on a blank-looking text", blank, true, "   "},
                {"pointer on a blank-looking text", blank, false, "   "},
                {"keyboard on an entry without a text", bare, true, nullptr},
                {"keyboard from a described entry to one without a text", bare, true, nullptr, described},
                {"pointer from a described entry to one without a text", bare, false, nullptr, described},
                {"keyboard from a described entry to a blank-looking one", blank, true, "   ", described}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        presenter.hide();
        menu.setActiveAction(nullptr);
        if (row.from) {
            menu.setActiveAction(row.from);
            ASSERT_TRUE(presenter.isShowing());
        }
        QPoint mouse;
        if (row.byKeyboard) {
            QCursor::setPos(offMenu);
            mouse = QCursor::pos();
            menu.setActiveAction(row.action);
        } else {
            const QPoint at = menu.actionGeometry(row.action).center();
            mouse = menu.mapToGlobal(at);
            QCursor::setPos(mouse);
            QMouseEvent move(QEvent::MouseMove, at, mouse, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&menu, &move);
        }
        ASSERT_EQ(presenter.isShowing(), row.expected != nullptr);
        if (!row.expected) continue;
        EXPECT_EQ(presenter.shownText(), QString(row.expected));
        EXPECT_EQ(presenter.owner(), &menu);
        const QRect pointer(mouse, QSize(1, 1));
        EXPECT_EQ(presenter.bubble()->geometry(),
                  ui::tooltipFrame(ui::TooltipPlacement::bottom, pointer,
                                   ui::tooltipBubbleSize(QString(row.expected), usable.size()), usable));
    }
    menu.hide();
    EXPECT_FALSE(presenter.isShowing());
}

// A control that only has a Qt tooltip text, or a menu entry with one in a menu that shows them, gets it
// in the app's bubble below it when Qt asks for its tooltip: never Qt's own tooltip, and nothing behind a
// modal frame or in a subtree whose tooltips are off.
TEST(Tooltips, QtTooltipTextsShowInTheAppsBubble) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* host = new QWidget(&harness.view());
    host->setGeometry(300, 300, 300, 120);
    auto* button = new QPushButton("Plain", host);
    button->setGeometry(10, 10, 80, 30);
    button->setToolTip("What the plain button does");
    auto* child = new QLabel("child", button);  // a child without a text answers with its parent's
    child->setGeometry(5, 5, 30, 20);
    auto* silent = new QPushButton("Silent", host);
    silent->setGeometry(100, 10, 80, 30);
    host->show();
    UiHarness::settle();
    const auto ask = [](QWidget* widget, QPoint at) {
        QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &help);
    };
    const struct {
        const char* name;
        QWidget* widget;
        const char* expected;  // nullptr: no bubble
    } rows[] = {{"a button with a text", button, "What the plain button does"},
                {"its child", child, "What the plain button does"},
                {"a button without one", silent, nullptr}};
    for (const auto& row : rows) {
        presenter.hide();
        ask(row.widget, QPoint(3, 3));
        EXPECT_EQ(presenter.isShowing(), row.expected != nullptr) << row.name;
        if (!row.expected) continue;
        EXPECT_EQ(presenter.shownText(), QString(row.expected)) << row.name;
        EXPECT_EQ(presenter.owner(), button) << row.name;
        EXPECT_EQ(presenter.bubble()->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y() + 8) << row.name;
        EXPECT_FALSE(QToolTip::isVisible()) << row.name;
    }
    // Leaving the control takes it away; entering it shows it at once, without waiting for Qt.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(presenter.isShowing());
    UiHarness::hover(button);
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), QString("What the plain button does"));
    UiHarness::unhover(button);
    EXPECT_FALSE(presenter.isShowing());
    UiHarness::hover(silent);
    EXPECT_FALSE(presenter.isShowing());
    // Tooltips off for the subtree, or a modal frame above: nothing.
    ui::setTooltipsAllowed(host, false);
    ask(button, QPoint(3, 3));
    EXPECT_FALSE(presenter.isShowing());
    ui::setTooltipsAllowed(host, true);
    auto* overlay = new ui::StandardModalOverlay({[] {}, 21, nullptr, 400, 300}, new QWidget, &harness.view());
    overlay->show();
    UiHarness::settle();
    ask(button, QPoint(3, 3));
    EXPECT_FALSE(presenter.isShowing());
    delete overlay;
    // A menu that shows its entries' tooltips: the entry's text, beside the pointer; a title alone shows none.
    QMenu menu;
    menu.setToolTipsVisible(true);
    QAction* described = menu.addAction("Described");
    described->setToolTip("What the entry does");
    QAction* bare = menu.addAction("Bare");
    menu.popup(QPoint(400, 400));
    UiHarness::settle();
    ask(&menu, menu.actionGeometry(described).center());
    EXPECT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.shownText(), QString("What the entry does"));
    presenter.hide();
    ask(&menu, menu.actionGeometry(bare).center());
    EXPECT_FALSE(presenter.isShowing());
    menu.hide();
    delete host;
}

// An item view's items with a tooltip of their own show it below their cell, when Qt asks and at once as the
// pointer moves over them; the bubble belongs to the view. Where no item has one, the view's own text shows
// as for any widget.
TEST(Tooltips, ItemTooltipsShowBelowTheirCell) {
    UiHarness harness;
    auto& presenter = ui::TooltipPresenter::shared();
    auto* list = new QListWidget(&harness.view());
    list->setGeometry(300, 300, 240, 200);
    list->setToolTip("The whole list");
    auto* described = new QListWidgetItem("Described", list);
    described->setToolTip("What the first entry is");
    auto* other = new QListWidgetItem("Other", list);
    other->setToolTip("What the second entry is");
    auto* bare = new QListWidgetItem("Bare", list);
    list->show();
    UiHarness::settle();
    const auto cellOf = [&](QListWidgetItem* item) { return list->visualItemRect(item); };
    const QPoint belowRows(20, cellOf(bare).bottom() + 40);
    const struct {
        const char* name;
        QPoint at;
        const char* expected;  // nullptr: no bubble
        QListWidgetItem* cell;  // the bubble's anchor; nullptr: the view
    } rows[] = {
        {"an item with a text", cellOf(described).center(), "What the first entry is", described},
        {"another item", cellOf(other).center(), "What the second entry is", other},
        {"an item without one", cellOf(bare).center(), nullptr, nullptr},
        {"below the items", belowRows, nullptr, nullptr},
    };
    for (const bool askedByQt : {true, false}) {
        for (const auto& row : rows) {
            const std::string trace = std::string(row.name) + (askedByQt ? " (asked)" : " (moved)");
            presenter.hide();
            if (askedByQt) {
                QHelpEvent help(QEvent::ToolTip, row.at, list->viewport()->mapToGlobal(row.at));
                QApplication::sendEvent(list->viewport(), &help);
            } else {
                QMouseEvent move(QEvent::MouseMove, QPointF(row.at), QPointF(list->viewport()->mapToGlobal(row.at)),
                                 Qt::NoButton, Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(list->viewport(), &move);
            }
            // Asked by Qt where no item has a text, the list's own text shows, as for any widget.
            const char* expected = row.expected ? row.expected : askedByQt ? "The whole list" : nullptr;
            EXPECT_EQ(presenter.isShowing(), expected != nullptr) << trace;
            if (!expected) continue;
            EXPECT_EQ(presenter.shownText(), QString(expected)) << trace;
            EXPECT_EQ(presenter.owner(), list) << trace;
            const QRect anchor = row.cell ? QRect(list->viewport()->mapToGlobal(cellOf(row.cell).topLeft()), cellOf(row.cell).size())
                                          : QRect(list->mapToGlobal(QPoint(0, 0)), list->size());
            EXPECT_EQ(presenter.bubble()->geometry().top(), anchor.bottom() + 1 + 8) << trace;
            EXPECT_FALSE(QToolTip::isVisible()) << trace;
        }
    }
    // Moving from an item onto one without a text, or out of the list, takes the bubble away.
    const auto moveTo = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
    };
    moveTo(cellOf(described).center());
    ASSERT_TRUE(presenter.isShowing());
    moveTo(cellOf(bare).center());
    EXPECT_FALSE(presenter.isShowing());
    moveTo(cellOf(other).center());
    ASSERT_TRUE(presenter.isShowing());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &leave);
    EXPECT_FALSE(presenter.isShowing());
    // Tooltips off for the list: nothing from its items either.
    ui::setTooltipsAllowed(list, false);
    moveTo(cellOf(described).center());
    EXPECT_FALSE(presenter.isShowing());
    delete list;
}

TEST(RootWindow, ABlockingSheetDisablesTheChromeUntilItCloses) {
    UiHarness harness;
    harness.shell().isSettingsPresented = true;
    UiHarness::settle();
    EXPECT_TRUE(harness.view().isMainContentBlocked());
    EXPECT_FALSE(harness.view().sidebar()->isEnabled());
    UiHarness::hover(UiHarness::find("sidebar.files"));
    EXPECT_FALSE(ui::TooltipPresenter::shared().isShowing());
    harness.shell().isSettingsPresented = false;
    UiHarness::settle();
    EXPECT_TRUE(harness.view().sidebar()->isEnabled());
    // The summary preview does not block.
    harness.shell().summaryState.modify([](ItemSummaryState& state) { state.summaryText = "A short summary."; });
    harness.shell().isSummaryPreviewPresented = true;
    UiHarness::settle();
    EXPECT_TRUE(harness.view().layers().layer("layer.summaryPreview"));
    EXPECT_FALSE(harness.view().isMainContentBlocked());
}

TEST(RootWindow, EverySheetThatTakesTheWindowBlocksTheChrome) {
    UiHarness harness;
    auto& shell = harness.shell();
    struct Row {
        const char* blocker;
        std::function<void(bool)> present;
    };
    VaultItem relay = test::tabItem("r1", "Relay.md");
    relay.itemKind = "note";
    const Row rows[] = {
        {"isMeaningEditorPresented", [&](bool on) { shell.isMeaningEditorPresented = on; }},
        {"isSettingsPresented", [&](bool on) { shell.isSettingsPresented = on; }},
        {"isRelayCreationPresented", [&](bool on) { shell.isRelayCreationPresented = on; }},
        {"isShareCreationPresented", [&](bool on) { shell.isShareCreationPresented = on; }},
        {"isBackupDiagnosticPickerPresented", [&](bool on) { shell.isBackupDiagnosticPickerPresented = on; }},
        {"isBackupRestorePresented", [&](bool on) { shell.isBackupRestorePresented = on; }},
        {"isBackupTargetRemovalConfirmationPresented",
         [&](bool on) { shell.isBackupTargetRemovalConfirmationPresented = on; }},
        // Off: an operation on another relay than the open note leaves the window alone.
        {"relayBusyIDs",
         [&](bool on) {
             shell.relayBusyIDs = on ? std::set<std::string>{"r0", "r1"} : std::set<std::string>{"r0"};
             shell.activeNote = relay;
         }},
    };
    for (const auto& row : rows) {
        row.present(true);
        UiHarness::settle();
        EXPECT_EQ(ui::mainContentBlocker(shell), QString(row.blocker)) << row.blocker;
        EXPECT_FALSE(harness.view().sidebar()->isEnabled()) << row.blocker;
        EXPECT_FALSE(ui::tooltipsAllowed(harness.view().chrome())) << row.blocker;
        row.present(false);
        UiHarness::settle();
        EXPECT_TRUE(harness.view().sidebar()->isEnabled()) << row.blocker;
    }
    // The voice management overlay lies over the window from outside the layer table and says so through the
    // overlay flags.
    for (const bool shown : {true, false}) {
        ui::EditorOverlayFlags::shared().voiceManagementShown = shown;
        ui::EditorOverlayFlags::cursorsChanged();
        UiHarness::settle();
        EXPECT_EQ(harness.view().isMainContentBlocked(), shown);
        EXPECT_EQ(harness.view().sidebar()->isEnabled(), !shown);
        EXPECT_EQ(ui::tooltipsAllowed(harness.view().chrome()), !shown);
    }
}

TEST(RootWindow, StartupViewShowsUntilTheSessionIsResolved) {
    UiHarness harness;
    harness.shell().startupSessionResolved = false;
    UiHarness::settle();
    EXPECT_TRUE(harness.view().startupView()->isVisible());
    EXPECT_FALSE(harness.view().chrome()->isVisible());
    harness.shell().startupSessionResolved = true;
    UiHarness::settle();
    EXPECT_FALSE(harness.view().startupView()->isVisible());
    EXPECT_TRUE(harness.view().chrome()->isVisible());
}

// The restored start-up document keeps the loading view up until its opening ends; any other opening does not.
TEST(RootWindow, StartupViewStaysWhileTheRestoredDocumentOpens) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.startupSessionResolved = true;
    shell.startupDocumentRequestID = shell.detailOpenRequestID;
    shell.isOpeningDetailItem = true;
    UiHarness::settle();
    EXPECT_TRUE(harness.view().startupView()->isVisible());
    EXPECT_FALSE(harness.view().chrome()->isVisible());
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        harness.grab("window", appearance == ui::ThemeAppearance::dark ? "startup-dark" : "startup-light");
    }
    harness.setAppearance(ui::ThemeAppearance::light);
    shell.isOpeningDetailItem = false;
    UiHarness::settle();
    EXPECT_FALSE(harness.view().startupView()->isVisible());
    EXPECT_TRUE(harness.view().chrome()->isVisible());
    // A later opening (another request) is no start-up any more.
    shell.detailOpenRequestID = "another-request";
    shell.isOpeningDetailItem = true;
    UiHarness::settle();
    EXPECT_FALSE(harness.view().startupView()->isVisible());
    EXPECT_TRUE(harness.view().chrome()->isVisible());
}

namespace {

// The ease-in-out Bézier (0.42, 0), (0.58, 1) at time t, solved from its control points.
double easeInOutBezier(double t) {
    const auto bezier = [](double a, double b, double s) { return 3 * (1 - s) * (1 - s) * s * a + 3 * (1 - s) * s * s * b + s * s * s; };
    double low = 0, high = 1;
    for (int i = 0; i < 60; ++i) {
        const double s = (low + high) / 2;
        (bezier(0.42, 0.58, s) < t ? low : high) = s;
    }
    return bezier(0, 1, (low + high) / 2);
}

struct ReduceMotionRestore {
    ~ReduceMotionRestore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
};

}  // namespace

// The logo swings between 0.56 and full strength on the ease-in-out curve, 1.25 s each way; under reduce motion
// it stands still at full strength. Read from the painted centre of a pure red logo on the grey chrome colour.
TEST(RootWindow, TheStartupLogoBreathesUnlessMotionIsReduced) {
    ReduceMotionRestore restore;
    QImage logo(40, 40, QImage::Format_ARGB32_Premultiplied);
    logo.fill(QColor(255, 0, 0));
    // How far the painted centre is from the logo's own red.
    const auto offRed = [](ui::StartupLoadingView& view) {
        const QColor centre = view.grab().toImage().pixelColor(view.width() / 2, view.height() / 2);
        return (255 - centre.red()) + centre.green() + centre.blue();
    };
    struct Row {
        bool reduceMotion;
        bool breathes;
    };
    for (const Row row : {Row{false, true}, Row{true, false}}) {
        SCOPED_TRACE(row.reduceMotion ? "reduce motion" : "motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(row.reduceMotion);
        ui::StartupLoadingView view(logo);
        view.resize(300, 240);
        view.show();
        EXPECT_FALSE(view.spinner());
        auto& breathing = view.breathing();
        EXPECT_EQ(breathing.state() == QAbstractAnimation::Running, row.breathes);
        if (!row.breathes) {
            EXPECT_DOUBLE_EQ(view.paintedOpacity(), 1.0);
            EXPECT_LE(offRed(view), 3);
            continue;
        }
        EXPECT_EQ(breathing.loopCount(), -1);
        // Up over 1.25 s, straight back down over the next 1.25 s (no jump to dim at the top), and up again.
        struct Sample {
            int milliseconds;
            double opacity;
        };
        const Sample samples[] = {{0, 0.56},
                                  {500, 0.56 + 0.44 * easeInOutBezier(0.4)},
                                  {1250, 1.0},
                                  {1260, 0.56 + 0.44 * easeInOutBezier(1 - 10 / 1250.0)},
                                  {1250 + 500, 0.56 + 0.44 * easeInOutBezier(0.6)},
                                  {2500 + 750, 0.56 + 0.44 * easeInOutBezier(0.6)},
                                  {2500 + 2500 + 1250, 1.0}};
        for (const Sample& sample : samples) {
            breathing.setCurrentTime(sample.milliseconds);
            EXPECT_NEAR(view.paintedOpacity(), sample.opacity, 0.002) << sample.milliseconds;
        }
        breathing.setCurrentTime(0);
        EXPECT_GT(offRed(view), 60);
        breathing.setCurrentTime(1250);
        EXPECT_LE(offRed(view), 3);
        view.hide();
        EXPECT_EQ(breathing.state(), QAbstractAnimation::Stopped);
    }
}

// Without the logo resource the view shows the kit's busy spinner, centred and turning while shown.
TEST(RootWindow, WithoutItsLogoTheStartupViewSpins) {
    ui::StartupLoadingView view{QImage()};
    view.resize(300, 240);
    view.show();
    auto* spinner = view.findChild<ui::BusySpinner*>();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(view.spinner(), spinner);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->isSpinning());
    EXPECT_EQ(spinner->geometry().center(), view.rect().center());
    view.resize(500, 400);
    EXPECT_EQ(spinner->geometry().center(), view.rect().center());
    view.hide();
    EXPECT_FALSE(spinner->isSpinning());
}

// Player mode takes the window only with the video's file at hand; without it the sidebar and main area stay.
TEST(RootWindow, PlayerModeWithoutTheFileKeepsTheSidebarAndMainArea) {
    ui::registerVideoPlayerModeView([](AppShellState&, QWidget* parent) {
        auto* player = new QWidget(parent);
        player->setObjectName("test.player-mode");
        return player;
    });
    struct RestoreFactory {
        ~RestoreFactory() { ui::registerVideoPlayerModeView({}); }
    } restoreFactory;
    UiHarness harness;
    auto& shell = harness.shell();
    shell.startupSessionResolved = true;
    shell.activeItem = test::tabItem("v", "clip.mp4");
    shell.videoPlayerModeItemID = std::string("v");
    const auto player = [&] { return harness.view().findChild<QWidget*>("test.player-mode"); };
    struct Row {
        const char* what;
        std::optional<std::filesystem::path> file;
        bool playerShown;
    };
    const Row rows[] = {{"no file yet", std::nullopt, false},
                        {"the file arrives", harness.root() / "clip.mp4", true},
                        {"the file goes", std::nullopt, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shell.detailFileURL = row.file;
        UiHarness::settle();
        EXPECT_EQ(player() && player()->isVisible(), row.playerShown);
        EXPECT_EQ(harness.view().chrome()->isVisible(), !row.playerShown);
        EXPECT_EQ(harness.view().sidebar()->isVisible(), !row.playerShown);
        EXPECT_EQ(harness.view().mainArea()->isVisible(), !row.playerShown);
    }
}

// The preview window goes when the page changes or an item starts to open, not when an opening ends.
TEST(RootWindow, QuickLookClosesWithAPageChangeAndWhenAnItemOpens) {
    struct ScriptedPresenter final : QuickLookPresenter {
        bool shown = false;
        void present(const std::filesystem::path&, bool) override { shown = true; }
        void dismiss() override { shown = false; }
        bool isPresented() const override { return shown; }
    };
    UiHarness harness;
    auto& shell = harness.shell();
    auto presenter = std::make_shared<ScriptedPresenter>();
    shell.installQuickLookPresenter(presenter);
    struct Row {
        const char* what;
        std::function<void()> act;
        bool staysOpen;
    };
    const Row rows[] = {
        {"another page", [&] { shell.selectedPage = AppPageID::trash; }, false},
        {"an item starts to open", [&] { shell.isOpeningDetailItem = true; }, false},
        {"an opening ends", [&] { shell.isOpeningDetailItem = false; }, true},
        {"the search tab opens", [&] { shell.isSearchTabOpen = true; }, true},
    };
    for (const auto& row : rows) {
        shell.showQuickLook("/vault/files/inbox/a.txt");
        ASSERT_TRUE(shell.isQuickLookVisible()) << row.what;
        row.act();
        UiHarness::settle();
        EXPECT_EQ(shell.isQuickLookVisible(), row.staysOpen) << row.what;
    }
}

// A detail open when the main area is made holds the page it came from; a detail closed and opened again
// within the cross-fade waits its own 0.1 s before its origin page turns inactive.
TEST(RootWindow, TheDetailOriginIsPinnedFromTheStartAndEachFadeRunsItsOwnCourse) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.selectedPage = AppPageID::files;
    shell.detailOrigin = DetailOrigin{AppPageID::files, "inbox"};
    shell.activeItem = test::tabItem("a", "a.txt");
    UiHarness::settle();
    {
        ui::MainAreaView fresh(shell);
        EXPECT_EQ(fresh.pageCache().pinnedPage(), std::optional<AppPageID>(AppPageID::files));
    }
    auto* mainArea = harness.view().mainArea();
    shell.activeItem = std::nullopt;
    UiHarness::settle();
    EXPECT_FALSE(mainArea->detailFadeFinished());
    QElapsedTimer clock;
    clock.start();
    shell.activeItem = test::tabItem("a", "a.txt");
    QTest::qWait(50);
    shell.activeItem = std::nullopt;
    shell.activeItem = test::tabItem("b", "b.txt");
    const qint64 reopened = clock.elapsed();
    QTest::qWait(70);  // past the first fade's end, short of the second's
    if (clock.elapsed() - reopened < 95) EXPECT_FALSE(mainArea->detailFadeFinished()) << "the first fade ended the second";
    EXPECT_TRUE(QTest::qWaitFor([&] { return mainArea->detailFadeFinished(); }, 10'000));
    shell.activeItem = std::nullopt;
    UiHarness::settle();
}

// A detail opening over the page or closing off it cross-fades over 0.1 s on the ease-in-out curve, with reduce
// motion on or off: the picture of the surface as it was lies above the new content and fades out. Switching
// straight from one detail to another fades nothing.
TEST(RootWindow, ADetailCrossFadesInAndOutOverATenthOfASecondWhateverTheMotionSetting) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.selectedPage = AppPageID::files;
    UiHarness::settle();
    auto* mainArea = harness.view().mainArea();
    auto* fade = mainArea->findChild<QVariantAnimation*>("main-area.detail-cross-fade");
    auto* picture = mainArea->findChild<QWidget*>("main-area.detail-cross-fade");
    ASSERT_TRUE(fade && picture);
    struct Step {
        const char* what;
        std::function<void()> act;
        bool fades;
    };
    const Step steps[] = {
        {"opening a detail", [&] { shell.activeItem = test::tabItem("a", "a.txt"); }, true},
        {"switching straight to another detail", [&] { shell.activeItem = test::tabItem("b", "b.txt"); }, false},
        {"closing the detail", [&] { shell.activeItem = std::nullopt; }, true},
    };
    for (const bool reduceMotion : {false, true}) {
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        // Light with full motion, dark with reduced motion: a picture of each halfway through the opening.
        harness.setAppearance(reduceMotion ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.what) + (reduceMotion ? ", reduce motion" : ""));
            step.act();
            if (!step.fades) {
                EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
                EXPECT_FALSE(picture->isVisible());
                continue;
            }
            EXPECT_EQ(fade->state(), QAbstractAnimation::Running);
            EXPECT_EQ(fade->duration(), 100);
            EXPECT_EQ(fade->startValue().toDouble(), 1.0);
            EXPECT_EQ(fade->endValue().toDouble(), 0.0);
            for (const double t : {0.2, 0.5, 0.8})
                EXPECT_NEAR(fade->easingCurve().valueForProgress(t), easeInOutBezier(t), 0.01) << t;
            EXPECT_TRUE(picture->isVisible());
            EXPECT_EQ(picture->geometry(), mainArea->surface()->rect());
            EXPECT_TRUE(picture->testAttribute(Qt::WA_TransparentForMouseEvents));
            // Above the detail and the pages it fades over.
            const auto layers = mainArea->surface()->children();
            if (auto* detail = mainArea->detailView()) EXPECT_GT(layers.indexOf(picture), layers.indexOf(detail));
            if (auto* files = mainArea->pageView(AppPageID::files)) EXPECT_GT(layers.indexOf(picture), layers.indexOf(files));
            if (&step == &steps[0]) {
                fade->setCurrentTime(50);
                harness.grab("window", std::string("detail-cross-fade-") + (reduceMotion ? "dark" : "light"));
            }
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return fade->state() == QAbstractAnimation::Stopped; }, 10'000));
            EXPECT_FALSE(picture->isVisible());
        }
    }
    harness.setAppearance(ui::ThemeAppearance::light);
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// The bars and the sidebar are drawn in the chrome colour, so the search field's own fill stands out on them.
TEST(RootWindow, TheBarsAndTheSidebarAreDrawnInTheChromeColour) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        UiHarness harness({.appearance = appearance});
        UiHarness::settle();
        const QColor chrome = ui::palette::themeChromeColor(appearance);
        auto* topBar = UiHarness::find("top-bar");
        auto* sidebar = UiHarness::find("sidebar");
        ASSERT_TRUE(topBar && sidebar);
        const QImage bar = topBar->grab().toImage();
        EXPECT_EQ(bar.pixelColor(bar.width() / 2, bar.height() / 2), chrome);
        const QImage column = sidebar->grab().toImage();
        EXPECT_EQ(column.pixelColor(2, column.height() / 2), chrome);
        EXPECT_NE(chrome, ui::palette::chromeFieldFill(appearance));
        // Below the content surface the window's own background shows: the chrome background grey.
        auto* surface = UiHarness::find("content-surface");
        ASSERT_TRUE(surface);
        const QImage window = harness.view().grab().toImage();
        const QPoint below = harness.view().mapFromGlobal(surface->mapToGlobal(QPoint(surface->width() / 2, surface->height() + 6)));
        const QColor background = ui::palette::chromeBackground(appearance);
        const QColor seen = window.pixelColor(below);
        EXPECT_LE(std::abs(seen.red() - background.red()), 3) << seen.name().toStdString();
        EXPECT_LE(std::abs(seen.green() - background.green()), 3) << seen.name().toStdString();
        harness.grab("window", std::string("chrome-") + (appearance == ui::ThemeAppearance::light ? "light" : "dark"));
    }
}

// The surface under the Files page turns the field grey while the tag filter panel is open there and no
// detail shows; any detail, any other page or a closed panel gives the chrome colour. What the window shows
// follows the panel at once, without waiting for another repaint.
TEST(RootWindow, TheSurfaceTakesTheFieldColourUnderTheFilesPageWithItsTagPanelOpen) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto* surface = UiHarness::find("content-surface");
    ASSERT_TRUE(surface);
    enum class Detail { none, item, note };
    struct Row {
        const char* what;
        AppPageID page;
        bool panel;
        Detail detail;
        ui::ThemeAppearance appearance;
        bool field;
    };
    const Row rows[] = {
        {"files, panel open", AppPageID::files, true, Detail::none, ui::ThemeAppearance::light, true},
        {"files, panel open, dark", AppPageID::files, true, Detail::none, ui::ThemeAppearance::dark, true},
        {"files, panel closed", AppPageID::files, false, Detail::none, ui::ThemeAppearance::light, false},
        {"files, panel open, an item's detail", AppPageID::files, true, Detail::item, ui::ThemeAppearance::light, false},
        {"files, panel open, a note", AppPageID::files, true, Detail::note, ui::ThemeAppearance::light, false},
        {"trash, panel open", AppPageID::trash, true, Detail::none, ui::ThemeAppearance::light, false},
        {"links, panel open", AppPageID::links, true, Detail::none, ui::ThemeAppearance::dark, false},
    };
    // The surface's own fill, without the page laid over it.
    const auto ownFill = [&] {
        QImage image(surface->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        surface->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        harness.setAppearance(row.appearance);
        shell.activeItem = std::nullopt;
        shell.activeNote = std::nullopt;
        shell.showPage(row.page);
        searchFacet(shell).setTagFilterPanelExpanded(row.panel);
        if (row.detail == Detail::item) shell.activeItem = test::tabItem("a", "a.txt");
        if (row.detail == Detail::note) {
            VaultItem note = test::tabItem("n", "Plan.md");
            note.itemKind = "note";
            shell.activeNote = note;
        }
        UiHarness::settle();
        EXPECT_EQ(ownFill(), row.field ? ui::palette::chromeFieldFill(row.appearance)
                                       : ui::palette::themeChromeColor(row.appearance));
    }
    shell.activeNote = std::nullopt;
    shell.activeItem = std::nullopt;
    harness.setAppearance(ui::ThemeAppearance::light);
    shell.showPage(AppPageID::files);
    searchFacet(shell).setTagFilterPanelExpanded(false);
    UiHarness::settle();
    // The window as last painted, below anything the page lists.
    const auto shown = [&] {
        const QImage window =
            QGuiApplication::primaryScreen()->grabWindow(harness.window().winId()).toImage();
        const QPoint at = surface->mapTo(&harness.window(), QPoint(surface->width() - 40, surface->height() - 40));
        return window.pixelColor(at * window.devicePixelRatio());
    };
    harness.grab("window", "files-tag-panel-closed");
    EXPECT_EQ(shown(), ui::palette::themeChromeColor(ui::ThemeAppearance::light));
    searchFacet(shell).setTagFilterPanelExpanded(true);
    UiHarness::settle();
    harness.grab("window", "files-tag-panel-open");
    EXPECT_EQ(shown(), ui::palette::chromeFieldFill(ui::ThemeAppearance::light));
    searchFacet(shell).setTagFilterPanelExpanded(false);
    UiHarness::settle();
    EXPECT_EQ(shown(), ui::palette::themeChromeColor(ui::ThemeAppearance::light));
}

// Opening a note swaps the search field for the note's controls with a 0.12 s cross-fade; with reduce motion
// the controls swap at once. Clicks reach the new controls during the fade.
TEST(TopBar, ANoteOpeningCrossFadesTheControlsUnlessMotionIsReduced) {
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        UiHarness harness;
        auto& shell = harness.shell();
        auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
        ASSERT_TRUE(topBar);
        VaultItem note = test::tabItem("n", "Plan.md");
        note.itemKind = "note";
        shell.activeNote = note;
        auto* fade = topBar->findChild<QWidget*>("top-bar.crossfade");
        ASSERT_TRUE(fade);
        EXPECT_EQ(fade->isVisible(), !reduceMotion);
        EXPECT_EQ(topBar->crossFadeAnimation().state() == QAbstractAnimation::Running, !reduceMotion);
        EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fade->isVisible(); }, 10'000));
        EXPECT_TRUE(topBar->findChild<QWidget*>("document.inspector.toggle")->isVisible());
        shell.activeNote = std::nullopt;
        EXPECT_EQ(fade->isVisible(), !reduceMotion) << "closing the note fades as well";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fade->isVisible(); }, 10'000));
    }
}

// The layout toggle names and shows what a click turns to, and a click flips the stored choice: an Excel
// sheet between the original preview and the table, a Numbers sheet between the cells and the sheet layout.
TEST(TopBar, TheLayoutToggleNamesWhatAClickShows) {
    UiHarness harness;
    auto& shell = harness.shell();
    struct Row {
        const char* name;
        bool showsOriginal;  // before the click
        const char* key;
        const char* symbol;
    };
    const Row rows[] = {
        {"Budget.XLS", false, "原始表格预览", "tablecells"},
        {"Budget.XLS", true, "表格", "doc.text"},
        {"Plan.numbers", false, "查看工作表布局", "chart.bar.xaxis"},
        {"Plan.numbers", true, "查看单元格", "tablecells"},
    };
    const auto localized = [](const char* key) {
        return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.showsOriginal ? " original" : " layout"));
        shell.activeItem = test::tabItem("s", row.name);
        shell.previewSpreadsheetReady = true;
        shell.previewSpreadsheetShowsOriginal = row.showsOriginal;
        UiHarness::settle();
        auto* toggle = qobject_cast<ui::ChromeButton*>(UiHarness::find("preview.spreadsheet.toggle"));
        ASSERT_TRUE(toggle && toggle->isVisible());
        EXPECT_EQ(toggle->accessibleName(), localized(row.key));
        EXPECT_EQ(toggle->symbol(), row.symbol);
        UiHarness::click(toggle);
        EXPECT_EQ(shell.previewSpreadsheetShowsOriginal(), !row.showsOriginal);
    }
    // A second click returns to the first pair.
    shell.activeItem = test::tabItem("s", "Budget.XLS");
    shell.previewSpreadsheetShowsOriginal = false;
    UiHarness::settle();
    auto* toggle = qobject_cast<ui::ChromeButton*>(UiHarness::find("preview.spreadsheet.toggle"));
    ASSERT_TRUE(toggle);
    UiHarness::click(toggle);
    UiHarness::settle();
    EXPECT_EQ(toggle->accessibleName(), localized("表格"));
    EXPECT_EQ(toggle->symbol(), "doc.text");
    UiHarness::click(toggle);
    UiHarness::settle();
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());
    EXPECT_EQ(toggle->accessibleName(), localized("原始表格预览"));
    EXPECT_EQ(toggle->symbol(), "tablecells");
}

// Only a ready spreadsheet, whatever the case of its extension, gets the layout toggle: not a CSV file, not a
// spreadsheet whose preview is still loading. The inspector toggle stays filled while the inspector shows, with
// the pointer elsewhere, and reads "隐藏信息栏"; two clicks bring the inspector back to where it was.
TEST(TopBar, TheLayoutToggleIsForReadySpreadsheetsAndTheInspectorToggleShowsItsState) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.isDocumentInspectorVisible = false;
    const auto localized = [](const char* key) {
        return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
    };
    struct Case {
        const char* name;
        bool ready;
        bool toggle;
    };
    for (const Case c : {Case{"Budget.XLSX", true, true}, Case{"Figures.numbers", true, true},
                         Case{"data.csv", true, false}, Case{"Budget.xlsx", false, false}}) {
        SCOPED_TRACE(c.name);
        shell.activeItem = test::tabItem("s", c.name);
        shell.previewSpreadsheetReady = c.ready;
        UiHarness::settle();
        auto* layoutToggle = UiHarness::find("preview.spreadsheet.toggle");
        ASSERT_TRUE(layoutToggle);
        EXPECT_EQ(layoutToggle->isVisible(), c.toggle);
    }
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    ASSERT_TRUE(topBar);
    auto* inspector = qobject_cast<ui::ChromeButton*>(topBar->findChild<QWidget*>("document.inspector.toggle"));
    ASSERT_TRUE(inspector);
    for (const bool visible : {true, false}) {
        UiHarness::click(inspector);
        UiHarness::unhover(inspector);
        UiHarness::settle();
        EXPECT_EQ(shell.isDocumentInspectorVisible(), visible);
        EXPECT_EQ(inspector->isActive(), visible);
        EXPECT_EQ(ui::attachedTooltip(inspector), localized(visible ? "隐藏信息栏" : "显示信息栏"));
    }
    shell.activeItem = std::nullopt;
    shell.previewSpreadsheetReady = false;
}

// The page's own actions hear whether the search field is expanded only on Links and Files; every other page is
// told false even while it is expanded. Actions narrower than 96 still take 96, at the leading edge; wider ones
// keep their own width.
TEST(TopBar, PageActionsHearTheSearchFieldOnLinksAndFilesOnlyAndTakeAtLeast96) {
    struct Actions final : QWidget {
        Actions(int width, QWidget* parent) : QWidget(parent), width_(width) {
            setObjectName("test.pageActions");
            setFixedWidth(width);
        }
        QSize sizeHint() const override { return {width_, 28}; }
        int width_;
    };
    // Outside this test the pages still have no actions: the factories give none unless it listens.
    static bool listening = false;
    static int actionsWidth = 40;
    static std::vector<std::pair<AppPageID, bool>> told;
    const AppPageID pages[] = {AppPageID::shares, AppPageID::backup, AppPageID::analytics, AppPageID::trash,
                               AppPageID::search, AppPageID::links,  AppPageID::files};
    for (const AppPageID page : pages)
        ui::registerPageActions(page, [page](ui::PageStateStore&, AppShellState&, bool expanded, QWidget* parent) -> QWidget* {
            if (!listening) return nullptr;
            told.emplace_back(page, expanded);
            return new Actions(actionsWidth, parent);
        });
    listening = true;
    UiHarness harness;
    auto& shell = harness.shell();
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    ASSERT_TRUE(topBar);
    for (const bool expanded : {false, true}) {
        for (const AppPageID page : pages) {
            SCOPED_TRACE(std::string(app_page::rawValue(page)) + (expanded ? " expanded" : ""));
            const bool hearsField = page == AppPageID::links || page == AppPageID::files;
            told.clear();
            shell.selectedPage = page;  // a new page collapses the field
            UiHarness::settle();
            topBar->searchField()->setSearchExpanded(expanded);
            UiHarness::settle();
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back(), std::make_pair(page, expanded && hearsField));
        }
    }
    topBar->searchField()->setSearchExpanded(false);
    auto* host = topBar->findChild<QWidget*>("top-bar.page-actions");
    ASSERT_TRUE(host);
    for (const auto& [width, taken] : {std::pair{40, 96}, std::pair{96, 96}, std::pair{230, 230}}) {
        SCOPED_TRACE(width);
        actionsWidth = width;
        shell.selectedPage = AppPageID::trash;
        UiHarness::settle();
        shell.selectedPage = AppPageID::files;
        UiHarness::settle();
        auto* actions = host->findChild<QWidget*>("test.pageActions");
        ASSERT_TRUE(actions);
        EXPECT_EQ(host->width(), taken);
        EXPECT_EQ(actions->geometry(), QRect(0, 0, width, host->height()));
    }
    listening = false;
    shell.selectedPage = AppPageID::links;
    UiHarness::settle();
}

// The spreadsheet layout toggle shows the pressed fill (the primary text colour at 14 %) while it is held down,
// with or without the pointer over it, and no fill when idle.
TEST(TopBar, TheLayoutToggleShowsThePressedFillWithoutHover) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.activeItem = test::tabItem("s", "Budget.xlsx");
    shell.previewSpreadsheetReady = true;
    UiHarness::settle();
    auto* toggle = qobject_cast<ui::ChromeButton*>(UiHarness::find("preview.spreadsheet.toggle"));
    ASSERT_TRUE(toggle && toggle->isVisible());
    UiHarness::unhover(toggle);
    const auto backgroundFills = [&] {
        test::PaintedPaths paths(toggle->size());
        toggle->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QColor> fills;
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.path.boundingRect() == QRectF(toggle->rect())) fills.push_back(painted.fill);
        return fills;
    };
    EXPECT_TRUE(backgroundFills().empty());
    toggle->setDown(true);
    EXPECT_EQ(backgroundFills(), std::vector<QColor>{ui::palette::withOpacity(ui::palette::primaryText(), 0.14)});
    toggle->setDown(false);
    shell.activeItem = std::nullopt;
    shell.previewSpreadsheetReady = false;
}

// With a ready spreadsheet open, the layout toggle stands 18 (the divider) left of the inspector toggle while
// the inspector is hidden, and just left of the inspector once it shows, moving there over 0.2 s.
TEST(TopBar, TheLayoutToggleMovesBesideTheInspectorWhenItShows) {
    UiHarness harness;
    auto& shell = harness.shell();
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 100.0);  // clamped to 260
    shell.isDocumentInspectorVisible = false;
    shell.activeItem = test::tabItem("s", "Budget.XLSX");
    shell.previewSpreadsheetReady = true;
    UiHarness::settle();
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    auto* layoutToggle = UiHarness::find("preview.spreadsheet.toggle");
    ASSERT_TRUE(topBar && layoutToggle && layoutToggle->isVisible());
    const auto toggleX = [&] { return layoutToggle->mapTo(topBar, QPoint(0, 0)).x(); };
    const int w = topBar->width();
    EXPECT_EQ(toggleX(), w - 16 - 40 - 18 - 40);
    harness.grab("top-bar", "spreadsheet-inspector-hidden", topBar);
    UiHarness::click(topBar->findChild<QWidget*>("document.inspector.toggle"));
    EXPECT_TRUE(shell.isDocumentInspectorVisible());
    EXPECT_LT(topBar->inspectorProgress(), 1) << "the cluster moves, it does not jump";
    EXPECT_TRUE(QTest::qWaitFor([&] { return topBar->inspectorProgress() == 1; }, 10'000));
    EXPECT_EQ(toggleX(), w - 16 - 40 - (260 - 56) - 40);
    harness.grab("top-bar", "spreadsheet-inspector-shown", topBar);
    shell.isDocumentInspectorVisible = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return topBar->inspectorProgress() == 0; }, 10'000));
    EXPECT_EQ(toggleX(), w - 16 - 40 - 18 - 40);
    shell.activeItem = std::nullopt;
    platform::SettingsStore::standard()->remove("itemDetailInspectorWidth");
}

// The inspector width the trailing cluster lines up with: the stored width clamped to 260…520, the live width
// of a dragged edge as it is; the spacer left of the inspector toggle is that width less 56, never below 0.
TEST(TopBar, TheTrailingClusterLinesUpWithTheClampedOrLiveInspectorWidth) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    ASSERT_TRUE(topBar);
    struct Row {
        const char* what;
        std::optional<double> stored;
        std::optional<double> live;
        double width;
        int spacer;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, std::nullopt, 301, 245},
        {"stored 100", 100.0, std::nullopt, 260, 204},
        {"stored 900", 900.0, std::nullopt, 520, 464},
        {"dragged to 700", 300.0, 700.0, 700, 644},
        {"dragged to 200", 300.0, 200.0, 200, 144},
        {"dragged to 40", 300.0, 40.0, 40, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.stored) platform::SettingsStore::standard()->set("itemDetailInspectorWidth", *row.stored);
        else platform::SettingsStore::standard()->remove("itemDetailInspectorWidth");
        shell.activeItem = std::nullopt;
        shell.isDocumentInspectorVisible = true;  // shown before the item opens: the cluster does not glide
        shell.activeItem = test::tabItem("s", "Budget.xlsx");
        shell.previewSpreadsheetReady = true;
        shell.documentInspectorLiveWidth = row.live;
        UiHarness::settle();
        EXPECT_DOUBLE_EQ(topBar->inspectorWidth(), row.width);
        auto* layoutToggle = UiHarness::find("preview.spreadsheet.toggle");
        ASSERT_TRUE(layoutToggle && layoutToggle->isVisible());
        const int x = layoutToggle->mapTo(topBar, QPoint(0, 0)).x();
        EXPECT_EQ(x, topBar->width() - 16 - 40 - row.spacer - 40);
    }
    shell.isDocumentInspectorVisible = false;
    UiHarness::settle();
    EXPECT_EQ(topBar->inspectorWidth(), 0);
    shell.documentInspectorLiveWidth = std::nullopt;
    shell.activeItem = std::nullopt;
    shell.previewSpreadsheetReady = false;
    platform::SettingsStore::standard()->remove("itemDetailInspectorWidth");
}

// What the row holds after back and forward, for a page or an open document: the divider (not on Analytics or
// Trash, nor beside a document), the search field (pages only), the note's controls (a note only) and the
// trailing cluster (an item only).
TEST(TopBar, TheRowShowsThePartsEachPageOrDocumentCallsFor) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    ASSERT_TRUE(topBar);
    std::vector<ui::TopBarDivider*> dividers;  // the class has no meta-object of its own: found by its type
    for (QObject* child : topBar->children())
        if (auto* divider = dynamic_cast<ui::TopBarDivider*>(child)) dividers.push_back(divider);
    ASSERT_EQ(dividers.size(), 1u);
    QWidget* noteControls = topBar->findChild<QWidget*>("document.inspector.toggle", Qt::FindDirectChildrenOnly);
    QWidget* trailing = topBar->findChild<QWidget*>("top-bar.trailing", Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(noteControls && trailing);
    VaultItem note = test::tabItem("n", "Plan.md");
    note.itemKind = "note";
    struct Row {
        const char* what;
        AppPageID page;
        std::optional<VaultItem> note;
        std::optional<VaultItem> item;
        bool divider, search, noteShown, trailingShown;
    };
    const Row rows[] = {
        {"the Files page", AppPageID::files, std::nullopt, std::nullopt, true, true, false, false},
        {"the Links page", AppPageID::links, std::nullopt, std::nullopt, true, true, false, false},
        {"the Search page", AppPageID::search, std::nullopt, std::nullopt, true, true, false, false},
        {"the Analytics page", AppPageID::analytics, std::nullopt, std::nullopt, false, true, false, false},
        {"the Trash page", AppPageID::trash, std::nullopt, std::nullopt, false, true, false, false},
        {"a note opened on the Files page", AppPageID::files, note, std::nullopt, false, false, true, false},
        {"an item opened on the Files page", AppPageID::files, std::nullopt, test::tabItem("a", "a.pdf"), false, false,
         false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shell.selectedPage = row.page;
        shell.activeNote = row.note;
        shell.activeItem = row.item;
        UiHarness::settle();
        EXPECT_EQ(dividers.front()->isVisible(), row.divider);
        EXPECT_EQ(topBar->searchField()->isVisible(), row.search);
        EXPECT_EQ(noteControls->isVisible(), row.noteShown);
        EXPECT_EQ(trailing->isVisible(), row.trailingShown);
    }
    shell.activeNote = std::nullopt;
    shell.activeItem = std::nullopt;
    shell.selectedPage = AppPageID::links;
    UiHarness::settle();
}

// While an item opens or a tab closes, the document area, the note's controls and the trailing cluster take no
// input; the window-drag areas stay live.
TEST(TopBar, WhileADocumentIsBusyOnlyTheDragAreasStayLive) {
    UiHarness harness;
    auto& shell = harness.shell();
    auto* topBar = static_cast<ui::TopBarView*>(UiHarness::find("top-bar"));
    ASSERT_TRUE(topBar);
    QWidget* documentArea = topBar->findChild<QWidget*>("top-bar.document-area");
    QWidget* noteControls = topBar->findChild<QWidget*>("document.inspector.toggle", Qt::FindDirectChildrenOnly);
    QWidget* trailing = topBar->findChild<QWidget*>("top-bar.trailing", Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(documentArea && noteControls && trailing);
    VaultItem note = test::tabItem("n", "Plan.md");
    note.itemKind = "note";
    shell.activeNote = note;
    shell.activeItem = test::tabItem("a", "a.pdf");
    struct Row {
        const char* what;
        bool opening, closing;
    };
    for (const Row& row : {Row{"idle", false, false}, Row{"an item opening", true, false}, Row{"a tab closing", false, true}}) {
        SCOPED_TRACE(row.what);
        shell.isOpeningDetailItem = row.opening;
        shell.isClosingDocumentTab = row.closing;
        UiHarness::settle();
        const bool busy = row.opening || row.closing;
        EXPECT_EQ(documentArea->isEnabled(), !busy);
        EXPECT_EQ(noteControls->isEnabled(), !busy);
        EXPECT_EQ(trailing->isEnabled(), !busy);
        for (auto* region : topBar->findChildren<ui::WindowDragRegion*>(QString(), Qt::FindDirectChildrenOnly))
            if (region != documentArea) EXPECT_TRUE(region->isEnabled());
    }
    shell.isOpeningDetailItem = false;
    shell.isClosingDocumentTab = false;
    shell.activeNote = std::nullopt;
    shell.activeItem = std::nullopt;
    UiHarness::settle();
}

// The search field, expanded, asks for the smaller of the bar's width less 320 and half the bar's width; the
// field itself never gets narrower than its collapsed 269.
TEST(TopBar, TheExpandedSearchFieldTakesTheSmallerOfWidthLess320AndHalfTheWidth) {
    UiHarness harness;
    ui::PageStateStore pageStates;
    for (const auto& [barWidth, field] : {std::pair{1200, 600}, std::pair{800, 400}, std::pair{1000, 500}, std::pair{600, 280},
                                              std::pair{500, 269}}) {
        SCOPED_TRACE(barWidth);
        ui::TopBarView bar(harness.shell(), pageStates);
        bar.resize(barWidth, 64);
        bar.searchField()->setSearchExpanded(true);
        EXPECT_EQ(bar.searchField()->fieldWidth(), field);
    }
}

// The Files page's first screen is warmed once, from the first moment another page shows with items.
TEST(RootWindow, TheFilesGalleryIsWarmedOnceFromAnotherPageWithItems) {
    int asked = 0;
    ui::registerInitialGalleryEntries([&](ui::PageStateStore&, AppShellState& shell, const QRect& frame) {
        ++asked;
        EXPECT_FALSE(frame.isEmpty());
        return shell.items();
    });
    UiHarness harness;
    auto& shell = harness.shell();
    auto* mainArea = harness.view().mainArea();
    EXPECT_FALSE(mainArea->didScheduleInitialGalleryPrewarm()) << "no items yet";
    shell.selectedPage = AppPageID::files;
    shell.items = std::vector<VaultItem>{test::tabItem("a", "a.pdf")};
    UiHarness::settle();
    EXPECT_FALSE(mainArea->didScheduleInitialGalleryPrewarm()) << "the Files page shows its own";
    shell.selectedPage = AppPageID::links;
    UiHarness::settle();
    EXPECT_FALSE(mainArea->didScheduleInitialGalleryPrewarm()) << "a page change alone schedules nothing";
    shell.items = std::vector<VaultItem>{test::tabItem("a", "a.pdf"), test::tabItem("b", "b.pdf")};
    UiHarness::settle();
    EXPECT_TRUE(mainArea->didScheduleInitialGalleryPrewarm()) << "the item count changed on another page";
    mainArea->prewarmInitialGallery();
    EXPECT_EQ(asked, 1);
    ui::registerInitialGalleryEntries({});
}

// Before the vault is open only the loading view shows, but a sheet asked for meanwhile comes above it.
TEST(RootWindow, ASheetAskedForDuringStartUpShowsAboveTheLoadingView) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.startupSessionResolved = false;
    shell.summaryState.modify([](ItemSummaryState& state) { state.summaryText = "A short summary."; });
    shell.isSummaryPreviewPresented = true;
    UiHarness::settle();
    QWidget* layer = harness.view().layers().layer("layer.summaryPreview");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->isVisible());
    EXPECT_TRUE(harness.view().startupView()->isVisible());
    const auto children = harness.view().children();
    EXPECT_GT(children.indexOf(layer), children.indexOf(harness.view().startupView())) << "drawn above the loading view";
}

}  // namespace
}  // namespace tessaril

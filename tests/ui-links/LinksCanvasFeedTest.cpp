// What the Links page hands its scene on each refresh: a connection or disconnection record is played once
// however often the page refreshes, a zoom request acts once, and the Links filter is in place before the
// graph input is applied.

#include <QGraphicsItem>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/search/AppShellStateSearch.hpp"
#include "tests/ui-links/LinksViewFixture.hpp"
#include "ui/graph/RelationshipScene.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;

class LinksCanvasFeed : public LinksView {
protected:
    int countNamed(const char* name) {
        const auto items = view->scene().items();
        return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const QGraphicsItem* item) {
            return !item->parentItem() && ui::canvas::spriteName(item) == QLatin1String(name);
        }));
    }
    // Refreshes the page several times over, each in its own turn of the event loop.
    void refreshAgainAndAgain() {
        for (int i = 0; i < 4; ++i) {
            view->scheduleRefresh();
            settle();
        }
    }
    void advanceScene(std::chrono::milliseconds by) {
        clock.advance(by);
        view->scene().actions().tick();
        settle();
    }
    std::string linkBetween(const std::string& a, const std::string& b) {
        for (const auto& shown : view->scene().displayedLinks())
            if ((shown.sourceItemID == a && shown.targetItemID == b) || (shown.sourceItemID == b && shown.targetItemID == a))
                return shown.id;
        ADD_FAILURE() << "no link " << a << " " << b;
        return {};
    }
};

// A record left in the page is handed to the scene once: later refreshes neither replay it while it runs nor
// after it has finished; a new record (a new id) plays again.
TEST_F(LinksCanvasFeed, ALinkRecordIsPlayedOnceHoweverOftenThePageRefreshes) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    link(ids[0], ids[2]);
    reloadOrganization();
    open();
    finishAnimations();
    ASSERT_EQ(view->scene().displayedLinks().size(), 2u);

    page().celebrateConnection(ids[0], {ids[1]}, std::nullopt);
    settle();
    ASSERT_TRUE(page().connectionCelebration());
    const auto first = page().connectionCelebration()->id;
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1);
    refreshAgainAndAgain();
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1) << "replayed while it runs";
    advanceScene(1s);
    ASSERT_EQ(countNamed("connectionPulseCenter"), 0);
    ASSERT_TRUE(page().connectionCelebration());
    EXPECT_EQ(page().connectionCelebration()->id, first);
    refreshAgainAndAgain();
    EXPECT_EQ(countNamed("connectionPulseCenter"), 0) << "replayed after it finished";
    page().celebrateConnection(ids[0], {ids[2]}, std::nullopt);
    settle();
    EXPECT_NE(page().connectionCelebration()->id, first);
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1);

    // The same for a retraction: the removed line draws back once.
    page().disconnectManualLink(linkBetween(ids[0], ids[1]));
    ASSERT_TRUE(idle());
    settle();
    ASSERT_TRUE(page().disconnectionRetraction());
    EXPECT_EQ(countNamed("connectionRetraction"), 1);
    refreshAgainAndAgain();
    EXPECT_EQ(countNamed("connectionRetraction"), 1) << "replayed while it runs";
    advanceScene(700ms);
    ASSERT_EQ(countNamed("connectionRetraction"), 0);
    ASSERT_TRUE(page().disconnectionRetraction());  // the page keeps the record for two seconds
    refreshAgainAndAgain();
    EXPECT_EQ(countNamed("connectionRetraction"), 0) << "replayed after it finished";
}

// A zoom request acts once: factor 0 resets the scale to 1, a factor scales the camera by it, and refreshes
// with the same request leave a camera moved since then alone.
TEST_F(LinksCanvasFeed, AZoomRequestActsOnceAndFactorZeroResetsTheScale) {
    make({"a.txt", "b.txt"});
    open();
    finishAnimations();
    auto& scene = view->scene();
    const struct {
        double factor;
        double from;
        double to;
    } requests[] = {{0, 1.8, 1.0}, {0.5, 2.0, 1.0}, {2, 0.6, 1.2}};
    for (const auto& request : requests) {
        scene.setCamera({scene.camera().position, request.from});
        page().requestZoom(request.factor);
        settle();
        EXPECT_NEAR(scene.camera().scale, request.to, 1e-9) << request.factor;
        scene.setCamera({scene.camera().position, 1.7});
        refreshAgainAndAgain();
        EXPECT_NEAR(scene.camera().scale, 1.7, 1e-9) << request.factor;
    }
}

// Turning a Links filter on hands the scene the filter before the graph input: every visibility report the
// scene makes from then on counts only the items the filter lets through (none here).
TEST_F(LinksCanvasFeed, TheLinksFilterStandsBeforeTheGraphInputIsApplied) {
    const auto ids = make({"a.txt", "b.txt", "c.txt"});
    link(ids[0], ids[1]);
    link(ids[1], ids[2]);
    reloadOrganization();
    open();
    finishAnimations();
    auto& scene = view->scene();
    ASSERT_EQ(scene.displayedLinks().size(), 2u);
    std::vector<int> totals;
    auto report = scene.viewportVisibilityChanged;
    ASSERT_TRUE(report);
    scene.viewportVisibilityChanged = [&](int count, int total, bool final) {
        totals.push_back(total);
        report(count, total, final);
    };
    searchFacet(*shell).setLinkFavoritesOnly(true);  // no item is a favourite
    settle();
    ASSERT_TRUE(shell->hasActiveLinkFilter());
    EXPECT_TRUE(scene.displayedLinks().empty());
    advanceScene(1s);  // the settled report comes 0.3 s after the last refresh
    ASSERT_FALSE(totals.empty());
    for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], 0) << "report " << i;
    EXPECT_TRUE(scene.renderedIDs().empty());
}

}  // namespace
}  // namespace tessaril

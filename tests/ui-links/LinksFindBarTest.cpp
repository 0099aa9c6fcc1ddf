// The Links page's find bar host: the bar's width on surfaces of any width, its close button clearing the
// shared find state before the bar leaves, and each new session starting from an empty bar.

#include <QAbstractButton>
#include <QApplication>

#include "tests/ui-links/LinksViewFixture.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"

namespace tessaril {
namespace {

class LinksFind : public LinksView {
protected:
    // Asks the shell for the find bar, as the window's find command does, and lets it come down.
    ui::RelationshipGraphFindBar* present() {
        shell->graphFindRequestID = shell->graphFindRequestID() + 1;
        settle();
        finishAnimations();
        QWidget* host = find("links.findHost");
        return host ? host->findChild<ui::RelationshipGraphFindBar*>() : nullptr;
    }
};

// A third of the surface, at least 360, but never wider than the surface less 32, nor narrower than 200.
TEST_F(LinksFind, TheBarTakesAThirdOfTheSurfaceWithinItsBounds) {
    furnish();
    open({1200, 800});
    finishAnimations();
    ASSERT_TRUE(present());
    QWidget* host = find("links.findHost");
    struct Case {
        int surface;
        int bar;
    };
    for (const Case c : {Case{1500, 500}, Case{900, 360}, Case{300, 268}, Case{150, 200}}) {
        view->resize(c.surface, 800);
        settle();
        ASSERT_EQ(view->surface().width(), c.surface);
        EXPECT_EQ(host->width(), c.bar) << c.surface;
        EXPECT_EQ(host->x(), (c.surface - c.bar) / 2) << c.surface;
    }
}

// The bar's close button empties the shared find state at once, while the bar is still leaving, so the
// canvas stops marking matches; the next session's bar starts with an empty query.
TEST_F(LinksFind, ClosingClearsTheSearchAtOnceAndTheNextSessionStartsEmpty) {
    furnish();
    open();
    finishAnimations();
    auto* bar = present();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->hasIndex(); }, 30'000));
    bar->setQuery("report");
    shellClock.advance(180ms);  // the bar's pause before it searches
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page().findBridge.matchingIDs().empty(); }, 30'000));
    auto* close = bar->findChild<QAbstractButton*>("find.close");
    ASSERT_TRUE(close);
    close->click();
    settle();
    EXPECT_EQ(page().findBridge.query(), "");
    EXPECT_TRUE(page().findBridge.matchingIDs().empty());
    EXPECT_FALSE(page().findBridge.currentID().has_value());
    EXPECT_TRUE(find("links.findHost")->isVisible()) << "still leaving";
    finishAnimations();
    EXPECT_FALSE(find("links.findHost")->isVisible());
    auto* next = present();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->query().isEmpty());
    EXPECT_TRUE(next->counterText().isEmpty());
}

}  // namespace
}  // namespace tessaril

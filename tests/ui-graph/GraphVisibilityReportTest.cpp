// The canvas's report of whether the graph is still in view: a node in the middle of the view answers at
// once that it is; an empty middle is reported with the count of nodes meeting the view only after 0.3 s
// without another refresh, and never for the frames of a camera glide.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"
#include "tests/ui-graph/GraphCanvasFixture.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;

struct Report {
    int count;
    int total;
    bool final;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << "(" << report.count << ", " << report.total << ", " << (report.final ? "true" : "false") << ")";
}

class GraphVisibilityReport : public GraphCanvasTest {
protected:
    // Shows the items and then listens to the reports only.
    void showAndListen(const std::vector<VaultItem>& items, const std::vector<graph::Point>& positions,
                       QSize size = {900, 650}) {
        show(items, positions, {}, {}, size);
        ASSERT_EQ(view->viewport()->size(), size);
        reports.clear();
        scene->viewportVisibilityChanged = [this](int count, int total, bool final) {
            reports.push_back({count, total, final});
        };
    }
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        scene->actions().tick();
    }
    bool pending() const { return scene->actions().has("viewportVisibility"); }

    std::vector<Report> reports;
};

// The middle of the view is 72 % of its width and 42 % of its height, at most 420 × 220 points; a node
// whose disc reaches into it by any amount fills it.
TEST_F(GraphVisibilityReport, TheMiddleOfTheViewIsAtMost420By220Points) {
    const double r = graph::RelationshipMapLayout::nodeDiameter(std::nullopt) / 2;
    struct Case {
        const char* what;
        QSize size;
        graph::Point node;
        bool filled;
    };
    const Case cases[] = {
        {"wide: the disc reaches 210 across", {900, 650}, {210 + r - 0.5, 0}, true},
        {"wide: the disc stops short of 210", {900, 650}, {210 + r + 0.5, 0}, false},
        {"wide: the disc reaches 110 up", {900, 650}, {0, 110 + r - 0.5}, true},
        {"wide: the disc stops short of 110", {900, 650}, {0, -(110 + r + 0.5)}, false},
        {"narrow: the disc reaches 180 across", {500, 400}, {-(180 + r - 0.5), 0}, true},
        {"narrow: the disc stops short of 180", {500, 400}, {180 + r + 0.5, 0}, false},
        {"narrow: the disc reaches 84 down", {500, 400}, {0, -(84 + r - 0.5)}, true},
        {"narrow: the disc stops short of 84", {500, 400}, {0, 84 + r + 0.5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        showAndListen({item(1, "a.txt")}, {c.node}, c.size);
        scene->refreshVisibleElements(true);
        if (c.filled) {
            EXPECT_EQ(reports, (std::vector<Report>{{0, 1, false}}));
            EXPECT_FALSE(pending());
        } else {
            EXPECT_TRUE(reports.empty());
            advance(300ms);
            EXPECT_EQ(reports, (std::vector<Report>{{1, 1, true}}));
        }
    }
}

// Nodes at (400, 0) and (0, 300) meet the view beside its empty middle; one at (2000, 0) lies outside.
TEST_F(GraphVisibilityReport, AnEmptyMiddleIsReportedOnceTheRefreshesHaveBeenQuietFor300Milliseconds) {
    showAndListen({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{400, 0}, {0, 300}, {2000, 0}});
    struct Step {
        const char* what;
        std::chrono::milliseconds wait;  // before the refresh (or the look, when `refresh` is false)
        bool refresh;
        std::vector<Report> reports;  // all reports so far
    };
    const Step steps[] = {
        {"a first refresh", 0ms, true, {}},
        {"a second one 0.1 s later", 100ms, true, {}},
        {"a third one 0.1 s later", 100ms, true, {}},
        {"0.3 s after the first", 100ms, false, {}},
        {"just before 0.3 s after the last", 199ms, false, {}},
        {"0.3 s after the last", 1ms, false, {{2, 3, true}}},
        {"and nothing more", 1000ms, false, {{2, 3, true}}},
    };
    for (const auto& step : steps) {
        advance(step.wait);
        if (step.refresh) scene->refreshVisibleElements(true);
        EXPECT_EQ(reports, step.reports) << step.what;
    }

    // A node coming into the middle answers at once and drops the pending report.
    reports.clear();
    scene->refreshVisibleElements(true);
    advance(100ms);
    scene->setCamera({{400, 0}, 1});
    scene->refreshVisibleElements(true);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 3, false}}));
    advance(1000ms);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 3, false}}));

    // Hidden items neither fill the middle nor count; the total is the number of items shown.
    reports.clear();
    scene->setVisibleItemIDs(std::set<std::string>{uuid(2), uuid(3)});
    EXPECT_TRUE(reports.empty());
    advance(300ms);
    EXPECT_EQ(reports, (std::vector<Report>{{1, 2, true}}));
}

// The frames of a glide schedule nothing, even over an empty middle; the refresh at its end does, and a
// view left without nodes reports none of them.
TEST_F(GraphVisibilityReport, AGlidesFramesScheduleNoReportItsEndDoes) {
    showAndListen({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {0, 2000}});
    scene->glideCamera({0, 1000}, 1, 0.5, "glide");
    for (int frame = 0; frame < 9; ++frame) {
        advance(50ms);
        ASSERT_TRUE(scene->actions().has("glide")) << frame;
        EXPECT_FALSE(pending()) << frame;
    }
    for (const auto& report : reports) EXPECT_FALSE(report.final) << report;
    reports.clear();
    advance(50ms);  // the glide ends
    EXPECT_FALSE(scene->actions().has("glide"));
    EXPECT_TRUE(pending());
    EXPECT_TRUE(reports.empty());
    advance(300ms);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 2, true}}));
}

}  // namespace
}  // namespace tessaril::test::graphcanvas

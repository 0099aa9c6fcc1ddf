// The scene's animations on a fake clock: a node resized in place by a spring when its importance changes,
// crowns arriving and retiring, reading-progress bars, the connection pulse after the drop slide, link
// retractions, the entrance fade and the camera commands.

#include <QGraphicsPathItem>

#include <chrono>
#include <cmath>
#include <set>

#include "tests/ui-graph/GraphCanvasFixture.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/graph/SceneCoordinates.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;

class GraphAnimationsTest : public GraphCanvasTest {
protected:
    void step(std::chrono::milliseconds by) {
        clock.advance(by);
        scene->actions().tick();
    }
    int countNamed(const char* name) {
        int count = 0;
        for (QGraphicsItem* top : scene->items())
            if (!top->parentItem() && ui::canvas::spriteName(top) == QLatin1String(name)) ++count;
        return count;
    }
    // The first graph input of a fresh scene: one item at the origin; waits for its layout to be applied.
    void feedOneItemAndWaitForItsLayout() {
        RelationshipScene::GraphInput input;
        input.items = {item(1, "a.txt")};
        input.restoredPositions[uuid(1)] = {0, 0};
        input.refreshRevision = 1;
        bool applied = false;
        scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { applied = true; };
        scene->applyGraphInput(input);
        ASSERT_TRUE(waitFor([&] { return applied; }));
    }
};

TEST_F(GraphAnimationsTest, ANodeResizesInPlaceBySpringAndItsCrownArrivesAndRetires) {
    const std::vector<VaultItem> items{item(1, "a.pdf"), item(2, "b.txt")};
    show(items, {{0, 0}, {200, 0}}, {}, {{uuid(1), 0.0}, {uuid(2), 0.05}});
    QGraphicsItem* node = scene->sprite(uuid(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(childNamed(node, names::importanceCrown), nullptr);
    // 0 → 1 doubles the diameter: the same sprite shows at half scale and springs to 1, overshooting.
    reimport(items, {{uuid(1), 1.0}, {uuid(2), 0.05}});
    ASSERT_EQ(scene->sprite(uuid(1)), node);
    EXPECT_DOUBLE_EQ(node->scale(), 0.5);
    EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(node, names::base))->rect().width(), 108);
    QGraphicsItem* crown = childNamed(node, names::importanceCrown);
    ASSERT_NE(crown, nullptr);
    EXPECT_EQ(crown->opacity(), 0);
    EXPECT_EQ(crown->scale(), 0.25);
    step(260ms);
    EXPECT_GT(node->scale(), 1.0);
    EXPECT_NEAR(node->scale(), 0.5 + 0.5 * graph::springCurve(0.5), 1e-9);
    EXPECT_EQ(crown->opacity(), 1);
    step(300ms);
    EXPECT_EQ(node->scale(), 1);
    EXPECT_EQ(crown->scale(), 1);
    // Equal values do nothing; the crown retires in 0.22 s when another item outranks this one.
    reimport(items, {{uuid(1), 1.0}, {uuid(2), 0.05}});
    EXPECT_FALSE(scene->actions().has("importanceResize:" + uuid(1)));
    reimport(items, {{uuid(1), 1.0}, {uuid(2), 2.0}});
    EXPECT_EQ(childNamed(node, names::importanceCrown), nullptr);
    QGraphicsItem* retiring = childNamed(node, "retiringCrown");
    ASSERT_EQ(retiring, crown);
    step(110ms);
    EXPECT_NEAR(retiring->opacity(), 0.5, 1e-9);
    // Regaining the crown during the fade takes the same crown back.
    reimport(items, {{uuid(1), 3.0}, {uuid(2), 2.0}});
    EXPECT_EQ(childNamed(node, names::importanceCrown), crown);
    step(600ms);
    EXPECT_EQ(crown->opacity(), 1);
    EXPECT_EQ(crown->scale(), 1);
    // With reduced motion everything jumps.
    scene->reduceMotion = true;
    reimport(items, {{uuid(1), 0.0}, {uuid(2), 2.0}});
    EXPECT_EQ(node->scale(), 1);
    EXPECT_EQ(childNamed(node, names::importanceCrown), nullptr);
    EXPECT_EQ(childNamed(node, "retiringCrown"), nullptr);
}

TEST_F(GraphAnimationsTest, ReadingProgressBarsFillByPage) {
    VaultItem pdf = item(1, "report.pdf");
    show({pdf, item(2, "notes.md")}, {{0, 0}, {200, 0}});
    const auto fillWidth = [&](const std::string& id) -> std::optional<double> {
        QGraphicsItem* bar = childNamed(scene->sprite(id), names::readingProgress);
        if (!bar) return std::nullopt;
        return childNamed(bar, "readingProgressFill")->boundingRect().width();
    };
    // d = 54: the bar is 0.53 × 54 − 9.23 = 19.39 wide; page 2 of 4 fills half of it (less the outline).
    struct Case {
        DocumentReadingProgress progress;
        std::optional<double> fill;
    };
    const double w = 0.53 * 54 - 9.23;
    const std::vector<Case> cases{
        {{pdf.contentVersion, 1, 4}, w / 2},
        {{pdf.contentVersion, 9, 4}, w},        // past the end: full
        {{pdf.contentVersion, -3, 4}, w / 4},   // before the start: the first page
        {{pdf.contentVersion + 1, 1, 4}, std::nullopt},  // made for another version
        {{pdf.contentVersion, 0, 0}, std::nullopt},      // no pages
    };
    for (const auto& c : cases) {
        scene->setReadingProgress({{pdf.id, c.progress}, {uuid(2), {1, 1, 2}}});
        const auto width = fillWidth(pdf.id);
        ASSERT_EQ(width.has_value(), c.fill.has_value()) << c.progress.pageIndex;
        if (c.fill) {
            EXPECT_NEAR(*width, *c.fill, 1.31) << c.progress.pageIndex;
        }
        EXPECT_FALSE(fillWidth(uuid(2)).has_value());  // notes have no pages
    }
    scene->setReadingProgress({{pdf.id, {pdf.contentVersion, 1, 4}}});
    grab("graph-reading-progress");
}

TEST_F(GraphAnimationsTest, AConnectionPulsesAfterTheDroppedNodeSlidClear) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {30, 0}});
    std::vector<RelationshipScene::PositionMap> moved;
    scene->movedBatch = [&](const RelationshipScene::PositionMap& positions) { moved.push_back(positions); };
    ui::canvas::RelationshipConnectionCelebration celebration{"c1", uuid(1), {uuid(2)},
                                                              graph::RelationshipDropSeparation{uuid(2), {200, 0}}};
    // Handed over before the link is drawn: it waits.
    scene->celebrate(celebration);
    EXPECT_TRUE(scene->hasPendingCelebration());
    EXPECT_EQ(countNamed("connectionPulseCenter"), 0);
    reimport(items, {}, {link("l1", uuid(1), uuid(2))});
    EXPECT_FALSE(scene->hasPendingCelebration());
    EXPECT_TRUE(scene->actions().has("dropSeparation"));
    const graph::Point start = scene->graph().nodes.at(uuid(2)).position;
    step(450ms);
    const graph::Point end = scene->graph().nodes.at(uuid(2)).position;
    EXPECT_GT(graph::distance(start, end), 1);
    EXPECT_GE(graph::distance(end, {0, 0}), 74);  // clear of its partner
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at(uuid(2)), end);
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1);
    EXPECT_EQ(countNamed("connectionPulseLine"), 1);
    for (QGraphicsItem* top : scene->items())
        if (!top->parentItem() && ui::canvas::spriteName(top) == QLatin1String("connectionPulseLine"))
            EXPECT_EQ(static_cast<QGraphicsPathItem*>(top)->pen().capStyle(), Qt::FlatCap) << "the line ends square at its node";
    const auto centreOpacity = [&] {
        for (QGraphicsItem* top : scene->items())
            if (!top->parentItem() && ui::canvas::spriteName(top) == QLatin1String("connectionPulseCenter"))
                return top->opacity();
        return -1.0;
    };
    // Two rounds: up to 0.95 in 0.13 s, down to 0.08 in 0.18 s; the second rise starts from 0.08.
    step(130ms);
    EXPECT_NEAR(centreOpacity(), 0.95, 0.02);
    step(180ms);
    EXPECT_NEAR(centreOpacity(), 0.08, 0.02);
    step(65ms);
    EXPECT_NEAR(centreOpacity(), (0.08 + 0.95) / 2, 0.02);
    // After its two rounds (0.62 s) the circle is gone while the lines finish (0.74 s).
    step(255ms);
    EXPECT_EQ(countNamed("connectionPulseCenter"), 0);
    EXPECT_EQ(countNamed("connectionPulseLine"), 1);
    step(800ms);
    EXPECT_EQ(countNamed("connectionPulseCenter"), 0);
    EXPECT_EQ(countNamed("connectionPulseLine"), 0);
    // Without targets the centre pulses at once.
    scene->celebrate({"c2", uuid(1), {}, std::nullopt});
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1);
}

// A celebration waits while the scene holds no link at all, even one without targets; the first link lets it play.
TEST_F(GraphAnimationsTest, ACelebrationWaitsForTheScenesFirstLinkEvenWithoutTargets) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {300, 0}});
    scene->celebrate({"c1", uuid(1), {}, std::nullopt});
    EXPECT_TRUE(scene->hasPendingCelebration());
    EXPECT_EQ(countNamed("connectionPulseCenter"), 0);
    reimport(items, {}, {link("l1", uuid(1), uuid(2))});
    EXPECT_FALSE(scene->hasPendingCelebration());
    EXPECT_EQ(countNamed("connectionPulseCenter"), 1);
    EXPECT_EQ(countNamed("connectionPulseLine"), 0);
}

TEST_F(GraphAnimationsTest, AManualAndASemanticLinkOfOnePairLie225PointsApart) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}},
         {link("m", uuid(1), uuid(2)), link("s", uuid(2), uuid(1), ItemLink::Kind::semantic)});
    const auto yOf = [&](const char* id) { return scene->edgeItem(id)->path().elementAt(0).y; };
    EXPECT_DOUBLE_EQ(std::abs(yOf("m") - yOf("s")), 2.25);
    EXPECT_EQ(scene->edgeItem("s")->pen().dashPattern(), (QList<qreal>{5, 4}));
    EXPECT_TRUE(scene->edgeItem("m")->pen().dashPattern().isEmpty() ||
                scene->edgeItem("m")->pen().style() == Qt::SolidLine);
}

// The lines a disconnection pulls back stop at 120, the ones with the smallest link ids; the lines a trash
// of many items takes along stop at 240 over the whole selection, in ascending item id order.
TEST_F(GraphAnimationsTest, PulledBackLinesStopAt120ForANodeAnd240ForATrash) {
    // A hub with 130 drawn manual links, its neighbours on a ring around it.
    std::vector<VaultItem> items{item(1, "hub.txt")};
    std::vector<graph::Point> positions{{0, 0}};
    std::vector<ItemLink> links;
    for (int i = 0; i < 130; ++i) {
        items.push_back(item(2 + i, "n" + std::to_string(i) + ".txt"));
        const double angle = 2 * M_PI * i / 130;
        positions.push_back({260 * std::cos(angle), 260 * std::sin(angle)});
        // Listed from the largest id down, so that only the sorting puts the smallest first.
        links.push_back(link("m" + std::to_string(999 - i), uuid(1), uuid(2 + i)));
    }
    show(items, positions, links);
    std::size_t drawn = 0;
    for (const auto& l : links) drawn += scene->edgeItem(l.id) != nullptr;
    ASSERT_EQ(drawn, 130u);
    const auto retractions = scene->linkRetractions(uuid(1), std::nullopt);
    ASSERT_EQ(retractions.size(), 120u);
    EXPECT_EQ(retractions.front().linkID, "m870");
    EXPECT_EQ(retractions.back().linkID, "m989");

    // 300 items in 150 linked pairs: every item has one drawn line.
    items.clear();
    positions.clear();
    links.clear();
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        items.push_back(item(10 + i, "t" + std::to_string(i) + ".txt"));
        positions.push_back({-400.0 + 40 * (i % 20), -280.0 + 38 * (i / 20)});
        ids.insert(uuid(10 + i));
        if (i % 2) links.push_back(link("p" + std::to_string(i), uuid(9 + i), uuid(10 + i)));
    }
    show(items, positions, links);
    drawn = 0;
    for (const auto& l : links) drawn += scene->edgeItem(l.id) != nullptr;
    ASSERT_EQ(drawn, 150u);
    std::vector<std::string> trashed;
    std::vector<ui::canvas::RelationshipTrashRetractionSnapshot> snapshots;
    scene->trash = [&](const std::vector<std::string>& passed,
                       const std::vector<ui::canvas::RelationshipTrashRetractionSnapshot>& taken) {
        trashed = passed;
        snapshots = taken;
    };
    scene->setSelection(ids);
    scene->trashSelectedItems();
    EXPECT_EQ(trashed.size(), 300u);
    ASSERT_EQ(snapshots.size(), 240u);
    EXPECT_EQ(snapshots.front().removedItemID, uuid(10));
    EXPECT_EQ(snapshots.back().removedItemID, uuid(10 + 239));
    for (std::size_t i = 1; i < snapshots.size(); ++i)
        EXPECT_LE(snapshots[i - 1].removedItemID, snapshots[i].removedItemID);
}

TEST_F(GraphAnimationsTest, RemovedLinksArePulledBackOnceTheyAreGone) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    const std::vector<ItemLink> links{link("l1", uuid(1), uuid(2)), link("l2", uuid(1), uuid(3), ItemLink::Kind::semantic)};
    show(items, {{0, 0}, {200, 0}, {0, 200}}, links);
    // A node's retractions take every drawn link of it, either kind, each with its own kind.
    const auto drawn = scene->linkRetractions(uuid(1), std::nullopt);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].linkID, "l1");
    EXPECT_EQ(drawn[0].kind, ItemLink::Kind::manual);
    EXPECT_EQ(drawn[0].remote, (graph::Point{200, 0}));
    EXPECT_EQ(drawn[1].linkID, "l2");
    EXPECT_EQ(drawn[1].kind, ItemLink::Kind::semantic);
    EXPECT_EQ(drawn[1].remote, (graph::Point{0, 200}));
    const auto toC = scene->linkRetractions(uuid(1), std::set<std::string>{uuid(3)});
    ASSERT_EQ(toC.size(), 1u);
    EXPECT_EQ(toC[0].linkID, "l2");
    EXPECT_TRUE(scene->linkRetractions(uuid(1), std::set<std::string>{}).empty());
    auto semantic = scene->retractionSnapshot("l2");
    ASSERT_TRUE(semantic.has_value());
    EXPECT_EQ(semantic->kind, ItemLink::Kind::semantic);
    // Trashing b takes its drawn link along: pulled from b towards a, like a manual one.
    const auto trashed = scene->trashSnapshots({uuid(2)});
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].removedItemID, uuid(2));
    EXPECT_EQ(trashed[0].link.center, (graph::Point{0, 0}));
    EXPECT_EQ(trashed[0].link.remote, (graph::Point{200, 0}));
    EXPECT_EQ(scene->trashSnapshots({uuid(1)}).size(), 2u);  // its semantic link too
    scene->retract({"r1", {drawn[0], *semantic}});
    EXPECT_TRUE(scene->hasPendingRetraction());  // both links are still drawn
    reimport(items, {}, {});
    EXPECT_FALSE(scene->hasPendingRetraction());
    ASSERT_EQ(countNamed("connectionRetraction"), 2);
    QGraphicsPathItem* grey = nullptr;
    for (QGraphicsItem* top : scene->items())
        if (ui::canvas::spriteName(top) == QLatin1String("connectionRetraction"))
            if (auto* line = static_cast<QGraphicsPathItem*>(top); line->pen().style() == Qt::CustomDashLine) grey = line;
    ASSERT_NE(grey, nullptr);
    step(380ms);  // under 0.7 of 0.56 s: still opaque
    EXPECT_EQ(grey->opacity(), 1);
    step(96ms);  // 0.85: half faded
    EXPECT_NEAR(grey->opacity(), 0.5, 1e-6);
    step(200ms);
    EXPECT_EQ(countNamed("connectionRetraction"), 0);
}

TEST_F(GraphAnimationsTest, TheFirstLayoutFadesInAndAPressEndsTheFade) {
    show({item(1, "a.txt")}, {{0, 0}});
    EXPECT_EQ(scene->sceneOpacity(), 1);  // the fixture let the fade run out
    // A fresh scene: opacity 0 until the first frame, then 0.3 s ease-out.
    freshView();
    feedOneItemAndWaitForItsLayout();
    if (HasFatalFailure()) return;
    EXPECT_EQ(scene->sceneOpacity(), 0);
    view->viewport()->repaint();
    EXPECT_TRUE(scene->actions().has("initialEntrance"));
    step(150ms);
    EXPECT_NEAR(scene->sceneOpacity(), 0.75, 1e-9);
    grab("graph-entrance-half");
    press(viewPoint({300, 200}));
    EXPECT_EQ(scene->sceneOpacity(), 1);
    EXPECT_FALSE(scene->actions().has("initialEntrance"));
}

// Leaving the page before the graph has faded in ends the fade: coming back shows the graph at once.
TEST_F(GraphAnimationsTest, LeavingThePageEndsTheOpeningFade) {
    freshView();
    view->setActive(false);
    feedOneItemAndWaitForItsLayout();
    if (HasFatalFailure()) return;
    ASSERT_EQ(scene->sceneOpacity(), 0);  // waiting for its first frame
    view->setActive(true);
    view->setActive(false);
    EXPECT_EQ(scene->sceneOpacity(), 1);
    view->setActive(true);
    view->viewport()->repaint();
    EXPECT_FALSE(scene->actions().has("initialEntrance"));
    EXPECT_EQ(scene->sceneOpacity(), 1);
}

TEST_F(GraphAnimationsTest, CameraCommandsZoomRecallAndMoveTheSelection) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt"), item(4, "d.txt")};
    show(items, {{0, 0}, {200, 0}, {30, 60}, {1200, 0}}, {}, {{uuid(2), 0.9}, {uuid(3), 0.9}});
    std::vector<std::pair<graph::Point, double>> reports;
    scene->cameraChanged = [&](graph::Point p, double s) { reports.emplace_back(p, s); };
    scene->setCamera({{0, 0}, 2}, false);
    scene->zoomBy(10);
    EXPECT_EQ(scene->camera().scale, 2.4);
    scene->zoomBy(1.00001);
    EXPECT_EQ(reports.size(), 1u);
    scene->resetZoom();
    EXPECT_EQ(scene->camera().scale, 1);
    // Recall glides for 1.1 s to the most important item, the smaller id on a tie, and reports once.
    reports.clear();
    scene->recall();
    step(550ms);
    EXPECT_TRUE(reports.empty());
    step(600ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, (graph::Point{200, 0}));
    // Arrow right from a: b (200 to the right, in the cone) beats c (outside it); the camera stays put while
    // b is well inside the view, and jumps to d, far to the right.
    scene->setCamera({{0, 0}, 1});
    scene->setSelection({uuid(1)});
    key(view.get(), Qt::Key_Right);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
    EXPECT_EQ(scene->camera().position, (graph::Point{0, 0}));
    key(view.get(), Qt::Key_Right);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(4)});
    EXPECT_EQ(scene->camera().position, (graph::Point{1200, 0}));
    scene->setSelection({uuid(1), uuid(2)});
    key(view.get(), Qt::Key_Left);
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1), uuid(2)}));
}

// Zooming out stops short of a viewport that would take in more than 350 nodes; zooming in always works.
TEST_F(GraphAnimationsTest, ZoomingOutIsRefusedOverMoreThan350Nodes) {
    struct Case {
        int nodes;
        double factor;
        double scale;  // after the zoom, from 1
        std::size_t reports;
    };
    for (const auto& c : {Case{350, 1.25, 1.25, 1}, Case{351, 1.25, 1, 0}, Case{351, 0.8, 0.8, 1}}) {
        SCOPED_TRACE(std::to_string(c.nodes) + " x" + std::to_string(c.factor));
        std::vector<VaultItem> items;
        std::vector<graph::Point> positions;
        for (int n = 0; n < c.nodes; ++n) {
            items.push_back(item(n + 1, "n" + std::to_string(n) + ".txt"));
            positions.push_back({-150 + 10.0 * (n % 30), -100 + 10.0 * (n / 30)});  // well inside the view
        }
        show(items, positions);
        // The page's zoom command, then a pinch anchored at the pointer.
        for (const bool anchored : {false, true}) {
            SCOPED_TRACE(anchored);
            scene->setCamera({{0, 0}, 1}, false);
            std::size_t reports = 0;
            scene->cameraChanged = [&](graph::Point, double) { ++reports; };
            if (anchored)
                scene->zoom(c.factor, QPointF(300, 200));
            else
                scene->zoomBy(c.factor);
            EXPECT_DOUBLE_EQ(scene->camera().scale, c.scale);
            EXPECT_EQ(reports, c.reports);
            scene->cameraChanged = nullptr;
        }
    }
}

// A recall made while reduced motion is on jumps, and ends a recall glide that was still running.
TEST_F(GraphAnimationsTest, ARecallJumpEndsTheRunningRecallGlide) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    show(items, {{0, 0}, {200, 0}, {30, 60}}, {}, {{uuid(2), 0.9}, {uuid(3), 0.5}});
    std::vector<graph::Point> reports;
    scene->cameraChanged = [&](graph::Point p, double) { reports.push_back(p); };
    scene->recall();
    step(550ms);
    ASSERT_NEAR(scene->camera().position.x, 100, 1e-6);
    scene->reduceMotion = true;
    scene->setVisibleItemIDs(std::set<std::string>{uuid(1), uuid(3)});
    reports.clear();
    scene->recall();
    EXPECT_FALSE(scene->actions().has("recall"));
    EXPECT_EQ(scene->camera().position, (graph::Point{30, 60}));
    step(600ms);
    EXPECT_EQ(scene->camera().position, (graph::Point{30, 60}));
    EXPECT_EQ(reports, std::vector<graph::Point>{(graph::Point{30, 60})});
}

TEST_F(GraphAnimationsTest, TooltipsNameCrownsReadingPositionsAndShortenedNames) {
    const VaultItem pdf = item(1, "report.pdf");
    const std::string longName = "A rather long English file name for the label.txt";
    show({pdf, item(2, longName), item(3, "short.txt")}, {{0, 0}, {250, 0}, {-250, 0}}, {}, {{uuid(1), 1.0}});
    scene->setReadingProgress({{pdf.id, {pdf.contentVersion, 1, 5}}});
    scene->applyGroups({GraphGroup{"g1", "Inbox\nLater", 0, 250, 0, 0}, GraphGroup{"g2", "季度报告与全部附录材料以及会议纪要和其他文件", 0, -250, 0, 0}},
                       {});
    // d = 108: the crown sits at (43.2, 38.88).
    auto crown = scene->tooltipAt({43.2, 38.88});
    ASSERT_TRUE(crown.has_value());
    EXPECT_EQ(crown->first, "Most important file");
    // The reading bar: x = −0.2 d + 9.23 = −12.37, y = −0.2 d − 4.5 = −26.1, 5 high.
    auto reading = scene->tooltipAt({-12, -23});
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->first, "Page 2 of 5");
    // A shortened label shows the full name; a short one shows none.
    const QRectF label = childNamed(scene->sprite(uuid(2)), names::label)->sceneBoundingRect();
    auto named = scene->tooltipAt(ui::canvas::coordinates::fromQt(label.center()));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->first.toStdString(), longName);
    const QRectF shortLabel = childNamed(scene->sprite(uuid(3)), names::label)->sceneBoundingRect();
    EXPECT_FALSE(scene->tooltipAt(ui::canvas::coordinates::fromQt(shortLabel.center())));
    // A group name on two lines shows no tooltip; one cut with "…" shows the whole name.
    EXPECT_FALSE(scene->tooltipAt({0, 254}));
    auto groupName = scene->tooltipAt({0, -250 + 10.75});
    ASSERT_TRUE(groupName.has_value());
    EXPECT_EQ(groupName->first, "季度报告与全部附录材料以及会议纪要和其他文件");
    // The heart grows under the pointer, except where the reading bar covers it.
    const double r = 54;
    const graph::Point heart{-0.4 * r, -0.4 * r};
    scene->pointerMoved({heart.x - 6, heart.y + 6});
    EXPECT_EQ(scene->hoveredFavoriteID(), std::optional<std::string>(uuid(1)));
    step(200ms);
    QGraphicsItem* mark = childNamed(childNamed(scene->sprite(uuid(1)), names::favoriteBadge), names::favoriteMark);
    EXPECT_EQ(mark->scale(), 1.25);
    EXPECT_TRUE(childNamed(mark, names::favoriteHoverOutline)->isVisible());
    scene->pointerMoved({-12, -23});  // on the heart and on the bar: the bar wins
    EXPECT_EQ(scene->hoveredFavoriteID(), std::nullopt);
    step(200ms);
    EXPECT_EQ(mark->scale(), 1);

    // Ending the hover from outside (as the page does when a drawer opens) hides the canvas's tooltip and
    // lets the heart settle.
    const QPoint onLabel = viewPoint(ui::canvas::coordinates::fromQt(label.center()));
    mouse(QEvent::MouseMove, onLabel, Qt::NoButton, Qt::NoButton);
    auto& presenter = ui::TooltipPresenter::shared();
    ASSERT_EQ(presenter.owner(), view.get());
    ASSERT_TRUE(presenter.isShowing());
    scene->pointerMoved({heart.x - 6, heart.y + 6});
    ASSERT_EQ(scene->hoveredFavoriteID(), std::optional<std::string>(uuid(1)));
    scene->clearHover();
    EXPECT_FALSE(presenter.isShowing());
    EXPECT_EQ(scene->hoveredFavoriteID(), std::nullopt);
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
}

// An animated layout starts from no hover: the canvas's tooltip goes and the grown heart settles.
TEST_F(GraphAnimationsTest, AnAnimatedLayoutEndsTheTooltipAndTheHeartHover) {
    const VaultItem favourite = item(1, "report.pdf", true);
    const VaultItem named = item(2, "A rather long English file name for the label.txt");
    show({favourite, named}, {{0, 0}, {250, 0}}, {}, {{uuid(1), 1.0}});
    const QRectF label = childNamed(scene->sprite(uuid(2)), names::label)->sceneBoundingRect();
    mouse(QEvent::MouseMove, viewPoint(ui::canvas::coordinates::fromQt(label.center())), Qt::NoButton, Qt::NoButton);
    auto& presenter = ui::TooltipPresenter::shared();
    ASSERT_EQ(presenter.owner(), view.get());
    ASSERT_TRUE(presenter.isShowing());
    const double r = 54;
    scene->pointerMoved({-0.4 * r - 6, -0.4 * r + 6});
    ASSERT_EQ(scene->hoveredFavoriteID(), std::optional<std::string>(uuid(1)));
    step(200ms);

    graph::RelationshipMapLayout::Result next;
    next.nodes[uuid(1)] = {favourite, 1.0, {0, 100}};
    next.nodes[uuid(2)] = {named, std::nullopt, {250, 100}};
    next.order = {uuid(1), uuid(2)};
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : next.nodes) grid.insert(id, node.position);
    scene->applyLayout(next, grid, true, true, false, false, {0, 0}, 1);
    ASSERT_TRUE(scene->isReflowing());
    EXPECT_FALSE(presenter.isShowing());
    EXPECT_EQ(scene->hoveredFavoriteID(), std::nullopt);
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
    step(900ms);
    QGraphicsItem* mark = childNamed(childNamed(scene->sprite(uuid(1)), names::favoriteBadge), names::favoriteMark);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->scale(), 1);
    EXPECT_FALSE(childNamed(mark, names::favoriteHoverOutline)->isVisible());
}

// The pointer leaving the view ends the whole hover: a grown heart settles as the node's hover goes.
TEST_F(GraphAnimationsTest, ThePointerLeavingTheViewLetsAGrownHeartSettle) {
    show({item(1, "report.pdf", true)}, {{0, 0}}, {}, {{uuid(1), 1.0}});
    const double r = 54;
    scene->pointerMoved({-0.4 * r - 6, -0.4 * r + 6});
    ASSERT_EQ(scene->hoveredFavoriteID(), std::optional<std::string>(uuid(1)));
    step(200ms);
    QGraphicsItem* mark = childNamed(childNamed(scene->sprite(uuid(1)), names::favoriteBadge), names::favoriteMark);
    ASSERT_NE(mark, nullptr);
    ASSERT_EQ(mark->scale(), 1.25);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_EQ(scene->hoveredFavoriteID(), std::nullopt);
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
    step(200ms);
    EXPECT_EQ(mark->scale(), 1);
    EXPECT_FALSE(childNamed(mark, names::favoriteHoverOutline)->isVisible());
}

}  // namespace
}  // namespace tessaril::test::graphcanvas

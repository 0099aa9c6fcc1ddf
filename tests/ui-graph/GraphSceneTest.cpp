// The relationship scene offscreen: culling to the 350 nearest nodes, the sprite tree and its pictures,
// the reflow on a fake clock, stale layouts dropped, find marks and the glide to a match, and the menus.

#include <QAction>
#include <QFile>
#include <QFontMetricsF>
#include <QLabel>
#include <QGraphicsPixmapItem>
#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "localization/L10n.hpp"
#include "tests/ui-graph/GraphCanvasFixture.hpp"
#include "ui/graph/GraphInteractionHelp.hpp"
#include "ui/graph/SceneItems.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;

// 1,000 items on a 40 × 25 lattice 20 points apart, all inside the view at scale 1.
struct Lattice {
    std::vector<VaultItem> items;
    std::vector<graph::Point> positions;
};
Lattice lattice() {
    Lattice value;
    for (int i = 0; i < 1000; ++i) {
        value.items.push_back(item(i, "n" + std::to_string(i) + ".md"));
        value.positions.push_back({(i % 40 - 19.5) * 20, (i / 40 - 12) * 20.0});
    }
    return value;
}

TEST_F(GraphCanvasTest, CullingKeepsThe350NearestAndAFindMatchBeyondThem) {
    const auto graph = lattice();
    show(graph.items, graph.positions);
    std::vector<std::pair<double, std::string>> byDistance;
    for (std::size_t i = 0; i < graph.items.size(); ++i)
        byDistance.emplace_back(std::hypot(graph.positions[i].x, graph.positions[i].y), graph.items[i].id);
    std::sort(byDistance.begin(), byDistance.end());
    const auto rendered = scene->renderedIDs();
    ASSERT_EQ(rendered.size(), 350u);
    for (std::size_t i = 0; i < 350; ++i) EXPECT_EQ(rendered[i], byDistance[i].second) << i;
    int sprites = 0;
    for (QGraphicsItem* top : scene->items())
        if (!top->parentItem() && top->zValue() == 1) ++sprites;
    EXPECT_EQ(sprites, 350);

    // The current find match, far from the camera, takes the 350th place. Storing the find only restyles
    // what is drawn; the match is drawn from the next refresh (the focus on it, or any camera move).
    const std::string far = byDistance.back().second;
    scene->applyFind("n", {far}, far);
    EXPECT_EQ(scene->sprite(far), nullptr);
    EXPECT_EQ(scene->renderedIDs(), rendered);
    scene->refreshVisibleElements();
    const auto withMatch = scene->renderedIDs();
    ASSERT_EQ(withMatch.size(), 350u);
    EXPECT_EQ(withMatch[349], far);
    EXPECT_EQ(withMatch[348], byDistance[348].second);
    EXPECT_NE(scene->sprite(far), nullptr);
    EXPECT_EQ(scene->sprite(byDistance[349].second), nullptr);
}

TEST_F(GraphCanvasTest, CullingMarginIs180PointsAroundTheView) {
    // View 900 × 650 at scale 1 around (0, 0): the view spans x ±450 and y ±325.
    struct Case {
        graph::Point at;
        bool rendered;
    };
    const std::vector<Case> cases{
        {{-630, 0}, true},   {{-631, 0}, false},  // left: 180 in, 181 out
        {{0, -505}, true},   {{0, -506}, false},  // bottom
        {{629, 100}, true},  {{631, 100}, false}, // right edge is exclusive
        {{-100, 504}, true}, {{-100, 506}, false},
    };
    std::vector<VaultItem> items;
    std::vector<graph::Point> positions;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        items.push_back(item(static_cast<int>(i), "edge" + std::to_string(i) + ".txt"));
        positions.push_back(cases[i].at);
    }
    show(items, positions);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(scene->sprite(items[i].id) != nullptr, cases[i].rendered) << cases[i].at.x << "," << cases[i].at.y;
}

// Lines exist only between two drawn nodes; a hovered node that is culled is no longer hovered.
TEST_F(GraphCanvasTest, CulledNodesTakeTheirLinesAndTheirHoverWithThem) {
    const std::vector<VaultItem> items{item(1, "near.txt"), item(2, "beside.txt"), item(3, "far.txt")};
    const std::vector<graph::Point> positions{{0, 0}, {200, 0}, {2000, 0}};
    show(items, positions, {link("near-beside", uuid(1), uuid(2)), link("near-far", uuid(1), uuid(3))});
    ASSERT_NE(scene->sprite(uuid(1)), nullptr);
    ASSERT_EQ(scene->sprite(uuid(3)), nullptr);
    EXPECT_NE(scene->edgeItem("near-beside"), nullptr);
    EXPECT_EQ(scene->edgeItem("near-far"), nullptr);  // one end culled
    scene->setHoveredID(uuid(2));
    // Between the two ends of the long link: the far node is drawn, the near one is not.
    scene->setCamera({{1500, 0}, 1});
    scene->refreshVisibleElements(true);
    EXPECT_EQ(scene->sprite(uuid(1)), nullptr);
    EXPECT_NE(scene->sprite(uuid(3)), nullptr);
    EXPECT_EQ(scene->edgeItem("near-far"), nullptr);
    EXPECT_EQ(scene->edgeItem("near-beside"), nullptr);
    EXPECT_FALSE(scene->hoveredID().has_value());
    // Both ends in view: the line comes back.
    scene->setCamera({{1000, 0}, 2.4});
    scene->refreshVisibleElements(true);
    ASSERT_NE(scene->sprite(uuid(1)), nullptr);
    ASSERT_NE(scene->sprite(uuid(3)), nullptr);
    EXPECT_NE(scene->edgeItem("near-far"), nullptr);
}

TEST_F(GraphCanvasTest, AtScale18OnlySelectedAndCurrentLabelsShow) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    show(items, {{-100, 0}, {0, 0}, {100, 0}});
    const auto labelShown = [&](int n) { return childNamed(scene->sprite(uuid(n)), names::label)->isVisible(); };
    EXPECT_TRUE(labelShown(1) && labelShown(2) && labelShown(3));
    scene->setSelection({uuid(1)});
    scene->applyFind("c", {uuid(3)}, uuid(3));
    scene->setCamera({{0, 0}, 1.8});
    scene->refreshVisibleElements(true);
    EXPECT_TRUE(labelShown(1));
    EXPECT_FALSE(labelShown(2));
    EXPECT_TRUE(labelShown(3));
    scene->setCamera({{0, 0}, 1.79});
    EXPECT_TRUE(labelShown(2));
}

TEST_F(GraphCanvasTest, NodeSpriteTreeHasTheNamedChildrenInPlace) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        const std::vector<VaultItem> items{item(1, "季度报告-最终版-含附录与全部图表说明.pdf", true), item(2, "notes.md"),
                                           item(3, "A rather long English file name for the label.txt")};
        show(items, {{0, 0}, {-170, 60}, {250, -60}},
             {link("l1", uuid(1), uuid(2)), link("l2", uuid(1), uuid(3), ItemLink::Kind::semantic)},
             {{uuid(1), 1.0}, {uuid(2), 0.3}});
        scene->setCamera({{0, 0}, 0.6});
        scene->setSelection({uuid(2)});
        QGraphicsItem* root = scene->sprite(uuid(1));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->zValue(), 1);
        EXPECT_EQ(ui::canvas::spriteName(root), QString::fromStdString(uuid(1)));
        for (const char* name : {names::hoverShadow, names::base, names::thumbnail, names::ring, names::importanceCrown,
                                 names::favoriteBadge, names::label})
            EXPECT_NE(childNamed(root, name), nullptr) << name;
        // d = 108 for importance 1: crown upper right at (43.2, 38.88) turned 10° clockwise, heart lower left.
        QGraphicsItem* crown = childNamed(root, names::importanceCrown);
        EXPECT_NEAR(crown->pos().x(), 43.2, 1e-9);
        EXPECT_NEAR(crown->pos().y(), -38.88, 1e-9);
        EXPECT_NEAR(crown->rotation(), 10, 1e-9);
        EXPECT_EQ(crown->zValue(), 3);
        QGraphicsItem* badge = childNamed(root, names::favoriteBadge);
        EXPECT_NEAR(badge->pos().x(), -21.6, 1e-9);
        EXPECT_NEAR(badge->pos().y(), 21.6, 1e-9);
        EXPECT_EQ(badge->zValue(), 4);
        QGraphicsItem* mark = childNamed(badge, names::favoriteMark);
        ASSERT_NE(mark, nullptr);
        EXPECT_FALSE(childNamed(mark, names::favoriteHoverOutline)->isVisible());
        auto* heart = static_cast<QGraphicsPathItem*>(childNamed(mark, names::favoriteHeartGlyph));
        EXPECT_NE(heart->brush().style(), Qt::NoBrush);  // a favourite's heart is filled
        EXPECT_EQ(static_cast<QGraphicsPathItem*>(
                      childNamed(childNamed(childNamed(scene->sprite(uuid(2)), names::favoriteBadge), names::favoriteMark),
                                 names::favoriteHeartGlyph))
                      ->brush()
                      .style(),
                  Qt::NoBrush);
        QGraphicsItem* label = childNamed(root, names::label);
        EXPECT_NEAR(label->pos().y(), 54 + 8, 1e-9);  // below the node
        // Only the crowned item wears a crown; the selected one has a 4-point ring.
        EXPECT_EQ(childNamed(scene->sprite(uuid(2)), names::importanceCrown), nullptr);
        auto* ring = static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(2)), names::ring));
        EXPECT_EQ(ring->pen().widthF(), 4);
        EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(root, names::ring))->pen().style(), Qt::NoPen);
        // A manual link at a selected end is emphasised; the semantic one keeps width 1.
        EXPECT_DOUBLE_EQ(scene->edgeItem("l1")->pen().widthF(), 2.2);
        EXPECT_DOUBLE_EQ(scene->edgeItem("l2")->pen().widthF(), 1);
        grab(std::string("graph-node-") + (appearance == ui::ThemeAppearance::dark ? "dark" : "light"));
    }
}

TEST_F(GraphCanvasTest, HoverSwellsANodeAndSettlesItExactly) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    QGraphicsItem* node = scene->sprite(uuid(1));
    node->setScale(0.9);  // a sprite left at another scale still ends at exactly 1
    scene->setHoveredID(uuid(1));
    clock.advance(140ms);
    scene->actions().tick();
    EXPECT_GT(node->scale(), 1.0);
    EXPECT_LT(node->rotation(), 0);  // tilted counter-clockwise on screen
    clock.advance(2s);
    scene->actions().tick();
    EXPECT_EQ(node->scale(), 1);
    EXPECT_EQ(node->rotation(), 0);
    // With reduced motion hovering changes nothing.
    scene->reduceMotion = true;
    scene->setHoveredID(uuid(2));
    EXPECT_FALSE(scene->actions().has("bubbleHover:" + uuid(2)));
    EXPECT_EQ(scene->sprite(uuid(2))->scale(), 1);
}

TEST_F(GraphCanvasTest, ANodeGrowingWithItsImportanceIsNotSwelledByHover) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    scene->applyImportance({{uuid(1), 1.0}});
    ASSERT_TRUE(scene->actions().has("importanceResize:" + uuid(1)));
    scene->setHoveredID(uuid(1));
    EXPECT_FALSE(scene->actions().has("bubbleHover:" + uuid(1)));
    // A node not resizing still swells.
    scene->setHoveredID(uuid(2));
    EXPECT_TRUE(scene->actions().has("bubbleHover:" + uuid(2)));
}

// A new layout keeps the sprites whose size stays and changes them in place (a new name's label, a
// favourite's heart); a node whose diameter changed gets a new sprite.
TEST_F(GraphCanvasTest, ANewLayoutRefreshesSpritesOfTheSameSizeInPlace) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    show(items, {{0, 0}, {200, 0}, {0, 200}});
    constexpr int marker = 4711;
    for (int i = 1; i <= 3; ++i) scene->sprite(uuid(i))->setData(marker, QStringLiteral("kept"));
    const double labelWidth = childNamed(scene->sprite(uuid(1)), names::label)->sceneBoundingRect().width();
    graph::RelationshipMapLayout::Result next;
    VaultItem renamed = items[0];
    renamed.name = "a much longer name.txt";
    VaultItem favourite = items[1];
    favourite.isFavorite = true;
    next.nodes[uuid(1)] = {renamed, std::nullopt, {0, 0}};
    next.nodes[uuid(2)] = {favourite, std::nullopt, {200, 0}};
    next.nodes[uuid(3)] = {items[2], 1.0, {0, 200}};  // 108 across now
    next.order = {uuid(1), uuid(2), uuid(3)};
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : next.nodes) grid.insert(id, node.position);
    scene->applyLayout(next, grid, true, true, false, false, {0, 0}, 1);
    ASSERT_TRUE(scene->isReflowing());
    clock.advance(900ms);
    scene->actions().tick();
    ASSERT_FALSE(scene->isReflowing());
    QGraphicsItem* first = scene->sprite(uuid(1));
    QGraphicsItem* second = scene->sprite(uuid(2));
    QGraphicsItem* third = scene->sprite(uuid(3));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->data(marker).toString(), "kept");
    EXPECT_GT(childNamed(first, names::label)->sceneBoundingRect().width(), labelWidth + 20);
    EXPECT_EQ(second->data(marker).toString(), "kept");
    auto* heart = static_cast<QGraphicsPathItem*>(
        childNamed(childNamed(childNamed(second, names::favoriteBadge), names::favoriteMark), names::favoriteHeartGlyph));
    ASSERT_NE(heart, nullptr);
    EXPECT_EQ(heart->brush().color(), ui::palette::accent());
    EXPECT_TRUE(third->data(marker).isNull());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(third, names::base))->rect().width(), 108);
}

TEST_F(GraphCanvasTest, ReflowMovesOnTheClockAndAClickEndsItOnce) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {200, 0}}, {link("l12", uuid(1), uuid(2))});
    ASSERT_NE(scene->edgeItem("l12"), nullptr);
    const double edgeLeft = scene->edgeItem("l12")->path().boundingRect().left();
    int applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    graph::RelationshipMapLayout::Result next;
    const VaultItem added = item(3, "c.txt");
    next.nodes[uuid(1)] = {items[0], std::nullopt, {100, 0}};
    next.nodes[uuid(2)] = {items[1], std::nullopt, {200, 0}};
    next.nodes[uuid(3)] = {added, std::nullopt, {0, 150}};
    next.order = {uuid(1), uuid(2), uuid(3)};
    graph::RelationshipSpatialGrid grid(240);
    for (const auto& [id, node] : next.nodes) grid.insert(id, node.position);
    scene->applyLayout(next, grid, true, true, false, false, {0, 0}, 1);
    ASSERT_TRUE(scene->isReflowing());
    clock.advance(400ms);
    scene->actions().tick();
    EXPECT_NEAR(scene->graph().nodes.at(uuid(1)).position.x, 50, 1e-6);  // halfway at t = 0.5
    // The drawn link follows its moving end.
    ASSERT_NE(scene->edgeItem("l12"), nullptr);
    EXPECT_NEAR(scene->edgeItem("l12")->path().boundingRect().left() - edgeLeft, 50, 1);
    ASSERT_NE(scene->sprite(uuid(3)), nullptr);
    EXPECT_NEAR(scene->sprite(uuid(3))->opacity(), 0.5, 1e-6);
    EXPECT_EQ(applied, 0);
    click(viewPoint({-300, -250}));
    EXPECT_FALSE(scene->isReflowing());
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{100, 0}));
    EXPECT_EQ(scene->sprite(uuid(3))->opacity(), 1);
    clock.advance(1s);
    scene->actions().tick();
    EXPECT_EQ(applied, 1);
}

// Saved positions and camera hold for the page's first layout; a later revision lays everything out anew
// from the origin, whether forced or not.
TEST_F(GraphCanvasTest, ALaterRevisionLaysOutAnewWhileTheFirstKeepsWhatWasSaved) {
    freshView();
    const std::vector<VaultItem> items = {item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")};
    RelationshipScene::GraphInput input;
    input.items = items;
    input.links = {link("l1", uuid(1), uuid(2)), link("l2", uuid(2), uuid(3))};
    input.restoredPositions = {{uuid(1), {4000, 3000}}, {uuid(2), {4100, 3000}}, {uuid(3), {4200, 3000}}};
    input.initialCamera = {4150, 3050};
    input.refreshRevision = 1;
    int applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] { return applied == 1; }));
    EXPECT_EQ(scene->camera().position, (graph::Point{4150, 3050}));
    for (const auto& [id, at] : input.restoredPositions) EXPECT_EQ(scene->graph().nodes.at(id).position, at) << id;

    input.refreshRevision = 2;
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] {
        clock.advance(100ms);
        scene->actions().tick();
        return applied == 2;
    }));
    EXPECT_EQ(scene->camera().position, (graph::Point{0, 0}));
    EXPECT_EQ(scene->camera().scale, 1);
    for (const auto& [id, at] : input.restoredPositions) {
        const graph::Point now = scene->graph().nodes.at(id).position;
        EXPECT_LT(graph::distance(now, graph::Point{0, 0}), 1500) << id;  // laid out around the origin
    }
}

// A first layout that picks its own opening (links, nothing saved, the camera at the origin) opens on its leading
// node but keeps the positions the layout made: only a layout asked to be optimised moves nodes for their labels.
TEST_F(GraphCanvasTest, AFirstLayoutNobodyAskedToOptimiseKeepsThePositionsAsLaidOut) {
    namespace RML = graph::RelationshipMapLayout;
    freshView();
    RelationshipScene::GraphInput input;
    for (int n = 1; n <= 8; ++n) input.items.push_back(item(n, "quarterly report draft " + std::to_string(n) + ".md"));
    for (int n = 2; n <= 8; ++n) input.links.push_back(link("l" + std::to_string(n), uuid(1), uuid(n)));
    input.refreshRevision = 1;
    // The same layout worked out here, as laid out and as the label optimiser would leave it.
    RML::LayoutInput request;
    request.items = input.items;
    request.links = input.links;
    request.canvasSize = {double(view->viewport()->width()), double(view->viewport()->height())};
    request.placement = scene->makeCanvasPlacement({0, 0}, 1);
    request.obstacleLinks = input.links;
    RML::LayoutLimits limits;
    limits.clock = &clock;
    const RML::Result laidOut = RML::layout(request, limits);
    std::unordered_map<std::string, graph::Size> sizes;
    const QFontMetricsF metrics(ui::uiFont(11));
    for (const auto& i : input.items) {
        const std::string shown = graph::graphShortName(i.name);
        sizes[shown] = {metrics.horizontalAdvance(QString::fromStdString(shown)), metrics.height()};
    }
    auto optimised = laidOut.nodes;
    RML::optimizeLabelClearance(
        optimised, laidOut.edges, laidOut.order,
        [&](const std::string& text) { return sizes.contains(text) ? sizes.at(text) : graph::Size{0, 0}; }, limits);
    ASSERT_TRUE(std::any_of(optimised.begin(), optimised.end(), [&](const auto& entry) {
        return !(entry.second.position == laidOut.nodes.at(entry.first).position);
    }));  // the optimiser would move something here

    int applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    scene->applyGraphInput(input);
    ASSERT_TRUE(waitFor([&] { return applied == 1; }));
    ASSERT_EQ(scene->graph().nodes.size(), laidOut.nodes.size());
    for (const auto& [id, node] : laidOut.nodes) EXPECT_EQ(scene->graph().nodes.at(id).position, node.position) << id;
    ASSERT_FALSE(laidOut.order.empty());
    EXPECT_EQ(scene->camera().position, laidOut.nodes.at(laidOut.order.front()).position);
}

// After the first layout, also one of an empty graph, new items of the same revision are placed into the
// shown graph at once rather than laid out anew; while that first layout runs, each input starts it again.
TEST_F(GraphCanvasTest, AfterAnEmptyFirstLayoutNewItemsOfTheSameRevisionArePlacedAtOnce) {
    freshView();
    int applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    RelationshipScene::GraphInput input;
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    input.items = {item(1, "a.txt")};  // arrives while the first layout still runs
    scene->applyGraphInput(input);
    EXPECT_EQ(scene->layoutGeneration(), 2);
    ASSERT_TRUE(waitFor([&] { return applied == 1 && !scene->hasRunningLayout(); }));
    ASSERT_EQ(scene->graph().nodes.size(), 1u);

    freshView();
    applied = 0;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    RelationshipScene::GraphInput empty;
    empty.refreshRevision = 1;
    scene->applyGraphInput(empty);
    ASSERT_TRUE(waitFor([&] { return applied == 1 && !scene->hasRunningLayout(); }));
    EXPECT_TRUE(scene->graph().nodes.empty());
    RelationshipScene::GraphInput added = empty;
    added.items = {item(1, "a.txt"), item(2, "b.txt")};
    scene->applyGraphInput(added);
    EXPECT_EQ(scene->layoutGeneration(), 1);
    EXPECT_FALSE(scene->hasRunningLayout());
    EXPECT_EQ(scene->graph().nodes.size(), 2u);
}

TEST_F(GraphCanvasTest, OfTwoQuickInputsOnlyTheSecondIsInstalled) {
    show({item(1, "a.txt")}, {{0, 0}});
    std::vector<RelationshipScene::PositionMap> installed;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap& positions, bool) { installed.push_back(positions); };
    RelationshipScene::GraphInput first;
    first.items = {item(1, "a.txt"), item(2, "b.txt")};
    first.refreshRevision = 2;
    RelationshipScene::GraphInput second;
    second.items = {item(1, "a.txt"), item(3, "c.txt"), item(4, "d.txt")};
    second.links = {link("l", uuid(3), uuid(4))};
    second.refreshRevision = 3;
    scene->applyGraphInput(first);
    scene->applyGraphInput(second);
    // The reflow of the installed layout runs on the fake clock.
    ASSERT_TRUE(waitFor([&] {
        clock.advance(100ms);
        scene->actions().tick();
        return !installed.empty();
    }));
    // A late result of the first run, had it been kept, would arrive and be installed now.
    for (int i = 0; i < 10; ++i) {
        settle();
        clock.advance(1s);
        scene->actions().tick();
    }
    settle();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].size(), 3u);
    EXPECT_TRUE(installed[0].count(uuid(4)));
    EXPECT_FALSE(scene->graph().nodes.count(uuid(2)));
}

TEST_F(GraphCanvasTest, InputWaitsUntilTheViewIs400By300) {
    view.reset();
    scene = std::make_unique<RelationshipScene>(clock);
    view = std::make_unique<GraphView>(*scene, clock);
    view->resize(900, 290);
    view->show();
    settle();
    RelationshipScene::GraphInput input;
    input.items = {item(1, "a.txt")};
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    input.items.push_back(item(2, "b.txt"));  // a second small call replaces the first
    scene->applyGraphInput(input);
    EXPECT_TRUE(scene->hasPendingLayout());
    EXPECT_EQ(scene->layoutGeneration(), 0);
    view->resize(900, 300);
    settle();
    EXPECT_FALSE(scene->hasPendingLayout());
    EXPECT_EQ(scene->layoutGeneration(), 1);
    ASSERT_TRUE(waitFor([&] { return scene->graph().nodes.size() == 2; }));
}

TEST_F(GraphCanvasTest, FindMarksFoldedMatchesAndGlidesToTheCurrentOne) {
    const std::vector<VaultItem> items{item(1, "Café.md"), item(2, "ＣＡＦＥ"), item(3, "other.txt")};
    show(items, {{0, 0}, {300, 150}, {-150, 0}});
    ui::RelationshipGraphFindBridge bridge;
    // The bridge holds its scene weakly; the test owns the scene.
    std::shared_ptr<ui::RelationshipFindScene> findScene(scene.get(), [](ui::RelationshipFindScene*) {});
    bridge.attach(findScene);
    ui::RelationshipFilenameSearchIndex index({{uuid(1), "Café.md"}, {uuid(2), "ＣＡＦＥ"}, {uuid(3), "other.txt"}});
    const auto matches = index.search("cafe", std::nullopt);
    ASSERT_EQ(matches.size(), 2u);
    bridge.setQuery("cafe");
    bridge.setMatchingIDs({matches.begin(), matches.end()});
    bridge.pushToScene();
    for (int n : {1, 2}) EXPECT_NE(childNamed(scene->sprite(uuid(n)), names::findHalo), nullptr) << n;
    EXPECT_EQ(childNamed(scene->sprite(uuid(3)), names::findHalo), nullptr);

    grab("graph-find-marks-light");
    // Return on the bar makes one current: the scene selects it and glides there in 0.38 s.
    scene->focusFindMatch(uuid(2), true);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
    auto* halo = static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(2)), names::findHalo));
    EXPECT_DOUBLE_EQ(halo->pen().widthF(), 3);
    clock.advance(190ms);
    scene->actions().tick();
    EXPECT_NEAR(scene->camera().position.x, 150, 1e-6);  // smoothstep(0.5) = 0.5
    clock.advance(190ms);
    scene->actions().tick();
    EXPECT_EQ(scene->camera().position, (graph::Point{300, 150}));
    grab("graph-find-light");

    // A match hidden by the filter changes nothing.
    scene->setVisibleItemIDs(std::set<std::string>{uuid(2), uuid(3)});
    const auto camera = scene->camera();
    scene->focusFindMatch(uuid(1), true);
    EXPECT_EQ(scene->camera(), camera);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
    EXPECT_FALSE(scene->actions().has("findNavigation"));
}

// Reduced motion may come on while a glide to an earlier match runs (the page hands the setting over with
// every input): the jump to the next match ends that glide, and is reported once the target is drawn.
TEST_F(GraphCanvasTest, AJumpToAMatchEndsTheRunningGlideAndReportsAfterDrawing) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt"), item(3, "far.txt")};
    show(items, {{0, 0}, {300, 150}, {5000, 0}});
    ASSERT_EQ(scene->sprite(uuid(3)), nullptr);
    struct Report {
        graph::Point position;
        bool targetDrawn;
    };
    std::vector<Report> reports;
    scene->cameraChanged = [&](graph::Point p, double) { reports.push_back({p, scene->sprite(uuid(3)) != nullptr}); };
    scene->focusFindMatch(uuid(2), false);
    clock.advance(190ms);
    scene->actions().tick();
    ASSERT_NEAR(scene->camera().position.x, 150, 1e-6);
    ASSERT_TRUE(reports.empty());

    scene->reduceMotion = true;
    scene->focusFindMatch(uuid(3), false);
    EXPECT_FALSE(scene->actions().has("findNavigation"));
    EXPECT_EQ(scene->camera().position, (graph::Point{5000, 0}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].position, (graph::Point{5000, 0}));
    EXPECT_TRUE(reports[0].targetDrawn) << "the camera is reported after the visible elements are refreshed";
    clock.advance(400ms);
    scene->actions().tick();
    EXPECT_EQ(scene->camera().position, (graph::Point{5000, 0}));
    EXPECT_EQ(reports.size(), 1u);
}

struct MenuCase {
    const char* language;
    std::vector<QString> expected;
};

TEST_F(GraphCanvasTest, NodeMenuCountsManualNeighboursAndSelection) {
    const std::vector<MenuCase> cases{
        {"en-US", {"Disconnect All (2)", "Disconnect Selected (1)", "Connect Remaining (1)", "Move 3 Items to Trash"}},
        {"zh-Hans-CN", {"断开全部连接（2）", "断开所选连接（1）", "连接其余项目（1）", "将 3 项移到回收站"}},
    };
    for (const auto& c : cases) {
        setLanguage(c.language);
        // n with manual neighbours a and c; b is unlinked; a semantic link from n to b.
        const std::vector<VaultItem> items{item(1, "n.txt"), item(2, "a.txt"), item(3, "b.txt"), item(4, "c.txt")};
        show(items, {{0, 0}, {150, 0}, {0, 150}, {-150, 0}},
             {link("na", uuid(1), uuid(2)), link("nc", uuid(4), uuid(1)),
              link("nb", uuid(1), uuid(3), ItemLink::Kind::semantic)});
        scene->setSelection({uuid(1), uuid(2), uuid(3)});
        auto menu = scene->buildContextMenu({5, 5});
        ASSERT_NE(menu, nullptr);
        std::vector<QString> texts;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) texts.push_back(action->text());
        for (const auto& expected : c.expected)
            EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << c.language << " " << expected.toStdString();
        // A semantic link opens no menu; neither does the heart.
        EXPECT_EQ(scene->buildContextMenu({0, 75}), nullptr) << c.language;
        EXPECT_EQ(scene->selectedEdgeID(), std::optional<std::string>("nb"));
        EXPECT_EQ(scene->buildContextMenu({-10.8, -10.8}), nullptr) << c.language;
    }
}

// The node menu's linking entries stand between separators, the connect entry set apart from the disconnect
// entries above it; with nothing above it, the one separator serves.
TEST_F(GraphCanvasTest, NodeMenuSetsTheConnectEntryApart) {
    struct SeparatorCase {
        std::set<std::string> selection;
        std::vector<std::string> expected;  // from "Adjust Tags…" to the group entry, "—" for a separator
    };
    const std::vector<SeparatorCase> cases{
        {{uuid(1), uuid(2), uuid(3)},
         {"Adjust Tags…", "—", "Disconnect All (2)", "Disconnect Selected (1)", "—", "Connect Remaining (1)", "—",
          "New Group from Selection"}},
        {{uuid(1), uuid(3)}, {"Adjust Tags…", "—", "Disconnect All (2)", "—", "Connect", "—", "New Group from Selection"}},
        {{uuid(1), uuid(2)}, {"Adjust Tags…", "—", "Disconnect All (2)", "Disconnect Selected (1)", "—",
                              "New Group from Selection"}},
    };
    const std::vector<VaultItem> items{item(1, "n.txt"), item(2, "a.txt"), item(3, "b.txt"), item(4, "c.txt")};
    show(items, {{0, 0}, {150, 0}, {0, 150}, {-150, 0}}, {link("na", uuid(1), uuid(2)), link("nc", uuid(4), uuid(1))});
    for (const auto& c : cases) {
        scene->setSelection(c.selection);
        auto menu = scene->buildContextMenu({5, 5});
        ASSERT_NE(menu, nullptr);
        std::vector<std::string> lines;
        bool inside = false;
        for (QAction* action : menu->actions()) {
            const std::string line = action->isSeparator() ? "—" : action->text().toStdString();
            if (line == "Adjust Tags…") inside = true;
            if (inside) lines.push_back(line);
            if (line == "New Group from Selection") break;
        }
        EXPECT_EQ(lines, c.expected) << c.selection.size() << " selected";
    }
}

// The node menu's disconnect commands hand the page the lines to pull back: each drawn link of the node, of
// either kind and with its kind, retracting into the node whichever end it is, in link id order, only towards
// the chosen targets.
TEST_F(GraphCanvasTest, NodeMenuDisconnectsRetractLinesIntoTheNode) {
    const std::vector<VaultItem> items{item(1, "n.txt"), item(2, "a.txt"), item(3, "b.txt"), item(4, "c.txt")};
    // "nc" runs from c to n, so its source is not the node; "na" sorts before "nc" though listed after it.
    show(items, {{0, 0}, {150, 0}, {0, 150}, {-150, 0}},
         {link("nc", uuid(4), uuid(1)), link("na", uuid(1), uuid(2)),
          link("nb", uuid(1), uuid(3), ItemLink::Kind::semantic)});
    struct Call {
        std::string node;
        std::optional<std::vector<std::string>> targets;
        std::vector<ui::canvas::RelationshipLinkRetraction> lines;
    };
    std::vector<Call> calls;
    scene->disconnectMany = [&](const std::string& node, const std::optional<std::vector<std::string>>& targets,
                                const std::vector<ui::canvas::RelationshipLinkRetraction>& lines) {
        calls.push_back({node, targets, lines});
    };
    scene->setSelection({uuid(1), uuid(2), uuid(3)});
    const auto trigger = [&](const QString& title) {
        auto menu = scene->buildContextMenu({5, 5});
        ASSERT_NE(menu, nullptr);
        QAction* found = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == title) found = action;
        ASSERT_NE(found, nullptr) << title.toStdString();
        found->trigger();
    };
    trigger("Disconnect All (2)");
    trigger("Disconnect Selected (1)");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].node, uuid(1));
    EXPECT_FALSE(calls[0].targets.has_value());
    const graph::Point node{0, 0};
    const struct {
        const char* linkID;
        graph::Point remote;
        ItemLink::Kind kind;
    } expectedLines[] = {{"na", {150, 0}, ItemLink::Kind::manual},
                         {"nb", {0, 150}, ItemLink::Kind::semantic},
                         {"nc", {-150, 0}, ItemLink::Kind::manual}};
    ASSERT_EQ(calls[0].lines.size(), std::size(expectedLines));
    for (std::size_t i = 0; i < std::size(expectedLines); ++i) {
        const auto& line = calls[0].lines[i];
        EXPECT_EQ(line.linkID, expectedLines[i].linkID);
        EXPECT_EQ(line.remote, expectedLines[i].remote) << line.linkID;
        EXPECT_EQ(line.kind, expectedLines[i].kind) << line.linkID;
        EXPECT_EQ(line.center, node) << line.linkID;
        EXPECT_GT(line.lineWidth, 0);
    }
    EXPECT_EQ(calls[1].targets, (std::optional<std::vector<std::string>>(std::vector<std::string>{uuid(2)})));
    ASSERT_EQ(calls[1].lines.size(), 1u);
    EXPECT_EQ(calls[1].lines[0].linkID, "na");
    EXPECT_EQ(calls[1].lines[0].center, node);
}

// A click hits a link within 7 screen points of the line as drawn: measured to the segment (not the infinite
// line), scaled by the zoom, and to the side-shifted line where a manual and a semantic link share a pair.
TEST_F(GraphCanvasTest, LinkClicksHitWithinSevenScreenPointsOfTheDrawnLine) {
    // a–b carries a manual and a semantic link; c–d only a manual one; e's link leads to an item without a node.
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt"), item(4, "d.txt")},
         {{0, 0}, {200, 0}, {0, -300}, {200, -300}},
         {link("m", uuid(1), uuid(2)), link("s", uuid(1), uuid(2), ItemLink::Kind::semantic),
          link("cd", uuid(3), uuid(4)), link("gone", uuid(3), uuid(9))});
    const auto byID = [&](const std::string& id) {
        for (const auto& l : scene->displayedLinks())
            if (l.id == id) return l;
        return ItemLink{};
    };
    struct Case {
        const char* link;
        double scale;
        graph::Point p;
        std::optional<double> distance;  // none: no hit
    };
    const std::vector<Case> cases{
        {"cd", 2, {100, -287}, 13},      // zoomed out: 13 scene points are 6.5 on screen
        {"cd", 2, {100, -285}, std::nullopt},
        {"cd", 0.5, {100, -296}, std::nullopt},  // zoomed in: 4 scene points are 8 on screen
        {"cd", 0.5, {100, -297}, 3},
        {"cd", 1, {205, -300}, 5},       // beyond the end: to the end point
        {"cd", 1, {206, -304}, std::nullopt},  // 7.2 from the end, 4 from the line
        {"gone", 1, {0, -300}, std::nullopt},
        // The manual line lies 1.125 below the centres' line, the semantic one 1.125 above.
        {"m", 1, {100, -8}, 6.875},
        {"m", 1, {100, 6}, std::nullopt},
        {"s", 1, {100, 8}, 6.875},
        {"s", 1, {100, -6}, std::nullopt},
    };
    for (const auto& c : cases) {
        scene->setCamera({{100, -150}, c.scale});
        ItemLink target = byID(c.link);
        if (target.id.empty()) target = link(c.link, uuid(3), uuid(9));
        const auto hit = scene->edgeHit(target, c.p);
        ASSERT_EQ(hit.has_value(), c.distance.has_value()) << c.link << " at " << c.p.x << "," << c.p.y;
        if (hit) EXPECT_NEAR(hit->second, *c.distance, 1e-9) << c.link;
    }
}

// A click finds a link through the nodes near it: the links of the nodes in the grid cells of the 544-point
// square around the pointer. The middle of a long line whose ends both lie outside those cells is no hit,
// though it is on the line.
TEST_F(GraphCanvasTest, LinkClicksLookOnlyAtTheLinksOfNearbyNodes) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{-600, 0}, {600, 0}}, {link("ab", uuid(1), uuid(2))});
    scene->setCamera({{0, 0}, 1});
    scene->refreshVisibleElements(true);
    ASSERT_NE(scene->edgeItem("ab"), nullptr);
    const struct {
        graph::Point p;
        bool hit;
    } cases[] = {{{-400, -3}, true}, {{350, -3}, true}, {{0, -3}, false}, {{200, -3}, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(scene->edgeHit(scene->displayedLinks().front(), c.p)) << c.p.x;  // on the drawn line
        const auto link = scene->edgeAtPoint(c.p);
        EXPECT_EQ(link.has_value(), c.hit) << c.p.x;
        if (link) EXPECT_EQ(link->id, "ab");
    }
}

// A selected link that the page no longer hands over is forgotten: when it comes back it is not selected.
TEST_F(GraphCanvasTest, ASelectedLinkThatGoesIsNoLongerSelected) {
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {200, 0}}, {link("ab", uuid(1), uuid(2))});
    click(viewPoint({100, -1}));
    ASSERT_EQ(scene->selectedEdgeID(), std::optional<std::string>("ab"));
    const auto handOver = [&](std::vector<ItemLink> links) {
        RelationshipScene::GraphInput input;
        input.items = items;
        input.links = std::move(links);
        input.refreshRevision = 1;
        scene->applyGraphInput(input);
        settle();
    };
    handOver({link("ab", uuid(1), uuid(2)), link("ba", uuid(2), uuid(1))});
    EXPECT_EQ(scene->selectedEdgeID(), std::optional<std::string>("ab"));  // still there: still selected
    handOver({link("ba", uuid(2), uuid(1))});
    EXPECT_EQ(scene->selectedEdgeID(), std::nullopt);
    handOver({link("ab", uuid(1), uuid(2))});
    EXPECT_EQ(scene->selectedEdgeID(), std::nullopt);
}

// While the first layout and its pictures are being prepared the canvas draws and reports nothing, whatever
// asks it to refresh; it speaks once the layout is in.
TEST_F(GraphCanvasTest, NothingIsDrawnOrReportedWhileTheFirstPicturesAreMade) {
    freshView();
    int reports = 0;
    int applied = 0;
    scene->viewportVisibilityChanged = [&](int, int, bool) { ++reports; };
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
    RelationshipScene::GraphInput input;
    input.items = {item(1, "a.txt"), item(2, "b.txt")};
    input.restoredPositions = {{uuid(1), {2000, 0}}, {uuid(2), {2200, 0}}};
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    scene->refreshVisibleElements(true);
    clock.advance(std::chrono::milliseconds(400));
    scene->actions().tick();
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(scene->renderedIDs().empty());
    ASSERT_TRUE(waitFor([&] { return applied > 0; }));
    clock.advance(std::chrono::milliseconds(400));
    scene->actions().tick();
    EXPECT_GT(reports, 0);
}

// The placeholder disc: the icon scaled to cover the disc (a wide one fills the height and is cut at the
// sides), clipped to the circle, replacing what was there.
TEST(GraphIconDisc, AnIconCoversTheDiscAndIsClippedToIt) {
    QImage wide(200, 100, QImage::Format_ARGB32_Premultiplied);
    wide.fill(QColor(0, 0, 255));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 40; ++x) wide.setPixelColor(x, y, QColor(255, 0, 0));  // red left fifth
    QImage disc(128, 128, QImage::Format_ARGB32_Premultiplied);
    disc.fill(QColor(0, 255, 0));
    QPainter painter(&disc);
    ui::canvas::items::drawIconDisc(painter, wide, QRectF(0, 0, 128, 128));
    painter.end();
    // Scaled by 1.28 to 256 × 128 and centred: the red fifth (51 points) starts 64 points left of the disc.
    EXPECT_EQ(disc.pixelColor(64, 2), QColor(0, 0, 255));    // top of the disc: the icon reaches it
    EXPECT_EQ(disc.pixelColor(64, 125), QColor(0, 0, 255));  // and the bottom
    EXPECT_EQ(disc.pixelColor(2, 64), QColor(0, 0, 255));    // the red part lies outside, cut off
    EXPECT_EQ(disc.pixelColor(3, 3).alpha(), 255);           // outside the circle the old pixels stay
    EXPECT_EQ(disc.pixelColor(3, 3), QColor(0, 255, 0));
    // A transparent icon replaces, not blends: the disc becomes clear.
    QImage clear(64, 64, QImage::Format_ARGB32_Premultiplied);
    clear.fill(Qt::transparent);
    QImage over(128, 128, QImage::Format_ARGB32_Premultiplied);
    over.fill(QColor(0, 255, 0));
    QPainter second(&over);
    ui::canvas::items::drawIconDisc(second, clear, QRectF(0, 0, 128, 128));
    second.end();
    EXPECT_EQ(over.pixelColor(64, 64).alpha(), 0);
}

// Writes a red thumbnail file for the item as the thumbnail service would, made for `contentVersion`.
void writeThumbnail(const std::filesystem::path& root, const VaultItem& item, std::int64_t contentVersion) {
    const thumbnails::ThumbnailCacheLayout layout{root};
    QImage image(200, 160, QImage::Format_ARGB32);
    image.fill(QColor(220, 20, 20));
    thumbnails::ThumbnailMetadata metadata;
    metadata.itemID = item.id;
    metadata.contentVersion = contentVersion;
    metadata.pixelWidth = image.width();
    metadata.pixelHeight = image.height();
    metadata.sourceKind = "imageio";
    const auto bytes = thumbnails::encodeThumbnailPNG(image, metadata);
    ASSERT_TRUE(bytes.has_value());
    const auto path = *layout.thumbnailURL(item.id);
    std::filesystem::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*bytes);
}

TEST_F(GraphCanvasTest, NodesShowTheirCachedThumbnailOnceRead) {
    const VaultItem photo = item(1, "photo.png");
    const VaultItem stale = item(2, "older.png");
    writeThumbnail(root.path() / "thumbnails", photo, photo.contentVersion);
    writeThumbnail(root.path() / "thumbnails", stale, stale.contentVersion + 1);  // made for another version
    const VaultItem log = item(4, "server.log");  // listed by no kind: the service may still find it text
    const VaultItem song = item(5, "song.mp3");
    show({photo, stale, item(3, "notes.md"), log, song}, {{-80, 0}, {80, 0}, {0, 120}, {-80, 120}, {80, 120}});
    std::vector<std::string> asked;
    ASSERT_TRUE(waitFor([&] { return scene->hasNodeThumbnail(photo.id) && !scene->isLoadingThumbnail(); }));
    EXPECT_FALSE(scene->hasNodeThumbnail(stale.id));
    const auto pictureOf = [&](const std::string& id) {
        return static_cast<QGraphicsPixmapItem*>(childNamed(scene->sprite(id), names::thumbnail))->pixmap().toImage();
    };
    // The thumbnail fills the disc; the placeholder keeps the light icon disc.
    EXPECT_EQ(pictureOf(photo.id).pixelColor(64, 64), QColor(220, 20, 20));
    EXPECT_NE(pictureOf(stale.id).pixelColor(64, 64), QColor(220, 20, 20));
    // A rebuilt sprite takes the picture from the memory cache without reading again.
    scene->setCamera({{5000, 5000}, 1});
    scene->refreshVisibleElements(true);
    EXPECT_EQ(scene->sprite(photo.id), nullptr);
    scene->ensureThumbnail = [&](const VaultItem& item) { asked.push_back(item.id); };
    scene->setCamera({{0, 0}, 1});
    scene->refreshVisibleElements(true);
    EXPECT_EQ(pictureOf(photo.id).pixelColor(64, 64), QColor(220, 20, 20));
    EXPECT_FALSE(scene->hasNodeThumbnail(stale.id));
    // The stale one was asked for under its key already: coming back into view, it keeps its placeholder
    // without asking or reading again. The note has none to ask for.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), stale.id), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), photo.id), 0);
    EXPECT_FALSE(scene->isLoadingThumbnail());
    // Once its thumbnail changed it is asked for and read once more.
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(stale.id));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), stale.id), 1);
    EXPECT_TRUE(scene->isLoadingThumbnail());
    // A file of an unlisted kind asks too once its thumbnail changed; audio never does.
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(log.id));
    thumbnails::ThumbnailChangeCenter::shared().post(QString::fromStdString(song.id));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), log.id), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), song.id), 0);
    ASSERT_TRUE(waitFor([&] { return !scene->isLoadingThumbnail(); }));
    grab("graph-thumbnails-light");
}

// The first layout reads the pictures of the nodes its first frame shows (around the camera it installs,
// here the one the page saved with the positions) before any sprite exists: nothing is drawn as a placeholder
// first.
TEST_F(GraphCanvasTest, TheFirstLayoutReadsThePicturesOfItsFirstFrameBeforeDrawing) {
    auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
    memory.cache().clear();
    const VaultItem lead = item(11, "lead.png");
    const VaultItem cached = item(12, "cached.png");
    const VaultItem song = item(13, "song.mp3");
    const VaultItem far = item(14, "far.png");
    for (const auto& each : {lead, song, far}) writeThumbnail(root.path() / "thumbnails", each, each.contentVersion);
    QImage blue(128, 128, QImage::Format_ARGB32_Premultiplied);
    blue.fill(QColor(20, 20, 220));
    memory.cache().setImage(blue, memory.cacheKey(cached));

    scene = std::make_unique<RelationshipScene>(clock);
    scene->setThumbnailLayout({root.path() / "thumbnails"});
    view = std::make_unique<GraphView>(*scene, clock);
    view->resize(900, 650);
    view->show();
    settle();
    RelationshipScene::GraphInput input;
    input.items = {lead, cached, song, far};
    input.importance = {{lead.id, 0.9}};
    input.restoredPositions = {{lead.id, {-2000, 0}}, {cached.id, {-1900, 100}}, {song.id, {-2100, 0}}, {far.id, {0, 0}}};
    input.refreshRevision = 1;
    input.initialCamera = {-1950, 50};  // where the user left the page, off the leading node
    struct AtInstall {
        graph::Point camera;
        std::vector<std::string> rendered;
        bool leadPicture = false, cachedPicture = false, songPicture = false, farPicture = false, loading = true;
    };
    std::optional<AtInstall> seen;
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) {
        const auto colour = [&](const std::string& id) {
            auto* picture = static_cast<QGraphicsPixmapItem*>(childNamed(scene->sprite(id), names::thumbnail));
            return picture ? picture->pixmap().toImage().pixelColor(64, 64) : QColor();
        };
        seen = AtInstall{scene->camera().position, scene->renderedIDs(), colour(lead.id) == QColor(220, 20, 20),
                         colour(cached.id) == QColor(20, 20, 220), scene->hasNodeThumbnail(song.id),
                         scene->hasNodeThumbnail(far.id), scene->isLoadingThumbnail()};
    };
    testing::internal::CaptureStderr();
    scene->applyGraphInput(input);
    const bool installed = waitFor([&] { return seen.has_value(); });
    const std::string output = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(installed);
    EXPECT_EQ(seen->camera, (graph::Point{-1950, 50}));
    EXPECT_EQ(seen->rendered.size(), 3u);  // the far node is out of view
    EXPECT_TRUE(seen->leadPicture);
    EXPECT_TRUE(seen->cachedPicture);
    EXPECT_FALSE(seen->songPicture);  // audio shows its icon
    EXPECT_FALSE(seen->farPicture);
    EXPECT_FALSE(seen->loading);
    // Three candidates; the cached one and the song are not read from disk.
    EXPECT_NE(output.find("Initial thumbnail preparation: "), std::string::npos) << output;
    EXPECT_NE(output.find("candidates: 3, disk requests: 1, disk hits: 1"), std::string::npos) << output;
    EXPECT_NE(output.find("Initial layout + cached thumbnails + node creation: "), std::string::npos) << output;
    EXPECT_NE(output.find("rendered nodes: 3"), std::string::npos) << output;
    EXPECT_TRUE(memory.cache().image(memory.cacheKey(lead)).has_value());
    EXPECT_FALSE(memory.cache().image(memory.cacheKey(far)).has_value());
    memory.cache().clear();
}

// The scene keeps every node picture it made, with no count or size limit: a node culled and brought back
// into view is drawn from it without reading again, even after the shared memory cache let its image go.
// Four 16 MiB pictures hold more than the shared cache (48 MiB) does.
TEST_F(GraphCanvasTest, NodePicturesOutliveCullingWithoutAnyLimit) {
    auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
    memory.cache().clear();
    QImage red(2048, 2048, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(220, 20, 20));
    std::vector<VaultItem> items;
    std::vector<graph::Point> positions;
    for (int n = 0; n < 5; ++n) {
        items.push_back(item(40 + n, "photo" + std::to_string(n) + ".png"));
        positions.push_back({3000.0 * n, 0});  // one node per screen
    }
    show(items, positions);
    const std::size_t one = ui::canvas::NodePictureCache::cost(QPixmap::fromImage(red));
    ASSERT_GE(one, std::size_t(16) << 20);
    const auto visit = [&](int n) {
        scene->setCamera({positions[n], 1});
        scene->refreshVisibleElements(true);
        EXPECT_EQ(scene->renderedIDs(), std::vector<std::string>{items[n].id}) << n;
        EXPECT_TRUE(scene->hasNodeThumbnail(items[n].id)) << n;
        auto* picture = static_cast<QGraphicsPixmapItem*>(childNamed(scene->sprite(items[n].id), names::thumbnail));
        const QImage shown = picture->pixmap().toImage();
        EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(220, 20, 20)) << n;
        EXPECT_FALSE(scene->isLoadingThumbnail()) << n;
    };
    // The first node was drawn with its icon (no image anywhere yet); its read comes back empty.
    ASSERT_TRUE(waitFor([&] { return !scene->isLoadingThumbnail(); }));
    for (int n = 0; n < 5; ++n) {
        // Each image is in the shared cache only while its node is first drawn.
        scene->setCamera({{1500, 4000}, 1});
        scene->refreshVisibleElements(true);
        ASSERT_TRUE(scene->renderedIDs().empty());
        memory.cache().clear();
        memory.cache().setImage(red, memory.cacheKey(items[n]));
        visit(n);
    }
    memory.cache().clear();
    EXPECT_EQ(scene->nodePictures().size(), 5u);
    EXPECT_EQ(scene->nodePictures().bytes(), 5 * one);
    for (int n = 0; n < 5; ++n) visit(n);  // culled meanwhile, drawn again from the scene's own pictures
    // A removed item leaves nothing behind.
    RelationshipScene::GraphInput input;
    input.items = {items.begin(), items.end() - 1};
    for (int n = 0; n < 4; ++n) input.restoredPositions[items[n].id] = positions[n];
    input.refreshRevision = 1;
    scene->applyGraphInput(input);
    settle();
    EXPECT_FALSE(scene->hasNodeThumbnail(items[4].id));
    EXPECT_EQ(scene->nodePictures().bytes(), 4 * one);
    memory.cache().clear();
}

// Items selected in the open drawer join the node menu's connections (one already linked, one not); a Ctrl
// press on the canvas keeps that selection, a plain press ends it and selects only the pressed node.
TEST_F(GraphCanvasTest, TheDrawersSelectionJoinsTheNodeMenuAndAPlainPressEndsIt) {
    setLanguage("en-US");
    // n and a on the canvas, manually linked; d (linked to n) and e (not) selected in the drawer.
    show({item(1, "n.txt"), item(2, "a.txt")}, {{0, 0}, {150, 0}}, {link("na", uuid(1), uuid(2))});
    scene->setExistingManualPairs({graph::RelationshipLinkPair::of(uuid(1), uuid(2)), graph::RelationshipLinkPair::of(uuid(1), uuid(3))});
    std::set<std::string> drawer{uuid(3), uuid(4)};
    int cleared = 0;
    scene->drawerSelection = [&] { return drawer; };
    scene->clearDrawerSelection = [&] {
        ++cleared;
        drawer.clear();
    };
    std::vector<std::string> connected;
    scene->connect = [&](const std::string& centre, const std::vector<std::string>& ids,
                         const std::optional<graph::RelationshipDropSeparation>&) {
        connected = ids;
        connected.insert(connected.begin(), centre);
    };
    scene->setSelection({uuid(1)});
    auto menu = scene->buildContextMenu({5, 5});
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text();
    EXPECT_FALSE(texts.contains("Disconnect All (2)")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("Disconnect Selected (1)")) << texts.join("|").toStdString();
    ASSERT_TRUE(texts.contains("Connect Remaining (1)")) << texts.join("|").toStdString();
    for (QAction* action : menu->actions())
        if (action->text() == "Connect Remaining (1)") action->trigger();
    EXPECT_EQ(connected, (std::vector<std::string>{uuid(1), uuid(4)}));
    EXPECT_EQ(cleared, 0);

    click(viewPoint({150, 0}), Qt::ControlModifier);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1), uuid(2)}));
    // A plain press on a node of the selection: the drawer's selection ends and the node is selected alone.
    click(viewPoint({150, 0}));
    EXPECT_EQ(cleared, 1);
    scene->setSelection({uuid(1), uuid(2)});
    drawer = {uuid(3)};
    click(viewPoint({0, 0}));
    EXPECT_EQ(cleared, 2);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
}

TEST_F(GraphCanvasTest, NodeMenuOffersOpenWithSharingTagsGroupAndStash) {
    for (const auto& [language, titles] : std::vector<std::pair<std::string, QStringList>>{
             {"en-US", {"Open", "Open With", "Show in Folder", "Show in Files", "Quick Look", "Rename", "Duplicate",
                        "Share", "Adjust Tags…", "New Group from Selection", "Move to Stash", "Move to Trash"}},
             {"zh-Hans-CN", {"打开", "打开方式", "打开所在文件夹", "在文件管理器中显示", "快速预览", "重命名", "制作副本",
                             "Share", "调整标签…", "用所选项目新建分组", "移到收纳箱", "移到回收站"}}}) {
        setLanguage(language);
        const auto localized = [&](const char* key) {
            return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
        };
        const std::vector<VaultItem> items{item(1, "n.pdf"), item(2, "a.txt")};
        show(items, {{0, 0}, {150, 0}});
        platform::ApplicationInfo viewer{"viewer.desktop", "Document Viewer", "", "/usr/share/applications/viewer.desktop"};
        platform::ApplicationInfo editor{"editor.desktop", "Text Editor", "", "/usr/share/applications/editor.desktop"};
        std::vector<std::string> calls;
        std::optional<ui::OpenWithChoices> offered = ui::OpenWithChoices{viewer, {editor}};
        scene->openWithOptions = [&](const VaultItem& item) {
            calls.push_back("apps " + item.name);
            return *offered;
        };
        scene->openWithDefaultApplication = [&](const VaultItem& item) { calls.push_back("default " + item.name); };
        scene->openWith = [&](const VaultItem& item, const platform::ApplicationInfo& app) {
            calls.push_back("with " + app.name + " " + item.name);
        };
        scene->chooseApplication = [&](const VaultItem& item) { calls.push_back("choose " + item.name); };
        scene->openContainingFolder = [&](const VaultItem& item) { calls.push_back("folder " + item.name); };
        scene->revealInFileManager = [&](const std::vector<VaultItem>& shown) {
            std::string names;
            for (const auto& each : shown) names += " " + each.name;
            calls.push_back("reveal" + names);
        };
        scene->quickLook = [&](const VaultItem& item, bool toggles) {
            calls.push_back(std::string(toggles ? "look " : "follow ") + item.name);
        };
        scene->duplicate = [&](const VaultItem& item) { calls.push_back("duplicate " + item.name); };
        std::vector<std::string> shared;
        scene->shareMenu = [&](const std::vector<std::string>& ids, QWidget* parent) {
            shared = ids;
            return new QMenu(QStringLiteral("Share"), parent);
        };
        scene->adjustTags = [&](const std::vector<std::string>& ids) { calls.push_back("tags " + std::to_string(ids.size())); };
        scene->createGroup = [&](const std::vector<std::string>& ids) { calls.push_back("group " + std::to_string(ids.size())); };
        scene->stash = [&](const std::vector<std::string>& ids) { calls.push_back("stash " + std::to_string(ids.size())); };
        auto menu = scene->buildContextMenu({5, 5});
        ASSERT_NE(menu, nullptr);
        QStringList shown;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) shown << action->text();
        EXPECT_EQ(shown, titles) << language;
        EXPECT_EQ(shared, std::vector<std::string>{uuid(1)});
        const auto submenuTitles = [](QMenu* submenu) {
            QStringList entries;
            for (QAction* action : submenu->actions())
                if (!action->isSeparator()) entries << action->text();
            return entries;
        };
        auto* openWith = menu->findChild<QMenu*>(QStringLiteral("links.graph.openWithMenu"));
        ASSERT_NE(openWith, nullptr);
        const QString defaultTitle = QString::fromStdString(L10n::fillPlaceholders(
            L10n::localizedTemplate("graph.defaultApp", L10n::currentLanguageCode(), {"Document Viewer"}), {"Document Viewer"}));
        EXPECT_EQ(submenuTitles(openWith), (QStringList{defaultTitle, "Text Editor", localized("选择其他应用…")}));
        for (QAction* action : openWith->actions()) action->trigger();
        for (QAction* action : menu->actions()) {
            const QString title = action->text();
            if (title == titles[2] || title == titles[3] || title == titles[4] || title == titles[6] ||
                title == titles[8] || title == titles[9] || title == titles[10])
                action->trigger();
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"apps n.pdf", "default n.pdf", "with Text Editor n.pdf", "choose n.pdf",
                                                   "folder n.pdf", "reveal n.pdf", "look n.pdf", "duplicate n.pdf",
                                                   "tags 1", "group 1", "stash 1"}))
            << language;
        // Pictures of the menu and its Open With submenu in both looks.
        const auto directory = std::filesystem::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "ui-graph";
        std::filesystem::create_directories(directory);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            const std::string suffix = std::string(appearance == ui::ThemeAppearance::dark ? "dark-" : "light-") +
                                       (language == "en-US" ? "en" : "zh-Hans");
            auto pictured = scene->buildContextMenu({5, 5});
            for (QMenu* each : {pictured.get(), pictured->findChild<QMenu*>(QStringLiteral("links.graph.openWithMenu"))}) {
                each->ensurePolished();
                each->adjustSize();
                const std::string name = each == pictured.get() ? "graph-node-menu-" : "graph-node-open-with-";
                each->grab().save(QString::fromStdString((directory / (name + suffix + ".png")).string()));
            }
        }
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        // With two selected: no rename, copy, folder or Quick Look; the file manager, tags, group and stash take
        // both. No application for the file: the default entry, a disabled line, then the chooser.
        offered = ui::OpenWithChoices{};
        scene->setSelection({uuid(1), uuid(2)});
        calls.clear();
        menu = scene->buildContextMenu({5, 5});
        for (QAction* action : menu->actions()) {
            for (int forbidden : {2, 4, 5, 6}) EXPECT_NE(action->text(), titles[forbidden]);
            if (action->text() == titles[3] || action->text() == titles[10]) action->trigger();
        }
        openWith = menu->findChild<QMenu*>(QStringLiteral("links.graph.openWithMenu"));
        ASSERT_NE(openWith, nullptr);
        EXPECT_EQ(submenuTitles(openWith),
                  (QStringList{localized("用默认应用打开"), localized("没有其他可用应用"), localized("选择其他应用…")}));
        for (QAction* action : openWith->actions())
            if (action->text() == localized("没有其他可用应用")) EXPECT_FALSE(action->isEnabled());
        EXPECT_EQ(shared, (std::vector<std::string>{uuid(1), uuid(2)}));
        EXPECT_EQ(calls, (std::vector<std::string>{"apps n.pdf", "reveal n.pdf a.txt", "stash 2"}));
    }
}

TEST_F(GraphCanvasTest, TheHelpCardListsThirteenRowsWithAFixedGestureColumn) {
    for (const auto& [language, appearance, title] :
         std::vector<std::tuple<std::string, ui::ThemeAppearance, QString>>{
             {"en-US", ui::ThemeAppearance::light, "Graph Controls"},
             {"zh-Hans-CN", ui::ThemeAppearance::dark, "连接图操作"},
             {"zh-Hant-TW", ui::ThemeAppearance::light, "連接圖操作"}}) {
        setLanguage(language);
        ui::setCurrentAppearance(appearance);
        ui::canvas::GraphInteractionHelp help;
        help.show();
        settle();
        EXPECT_EQ(help.width(), 330);
        EXPECT_EQ(help.findChild<QLabel*>("links.graph.help.title")->text(), title);
        int explanationsLeft = -1;
        for (int row = 0; row < 13; ++row) {
            auto* gesture = help.findChild<QLabel*>(QStringLiteral("links.graph.help.gesture.%1").arg(row));
            auto* explanation = help.findChild<QLabel*>(QStringLiteral("links.graph.help.explanation.%1").arg(row));
            ASSERT_TRUE(gesture && explanation) << row;
            EXPECT_EQ(gesture->width(), 65);
            // Every row is translated (none shows its key), and the explanations start at one x.
            if (language != "zh-Hans-CN") {
                EXPECT_NE(explanation->text(), QString::fromUtf8(ui::canvas::GraphInteractionHelp::rows()[row].second)) << row;
            }
            if (explanationsLeft < 0) explanationsLeft = explanation->x();
            EXPECT_EQ(explanation->x(), explanationsLeft);
            // Long explanations wrap and show in full.
            EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width()));
            EXPECT_LE(explanation->geometry().right(), 330 - 16);
        }
        // Linux keys: Ctrl, not Command.
        EXPECT_TRUE(help.findChild<QLabel*>("links.graph.help.explanation.0")->text().contains("Ctrl"));
        const auto directory = std::filesystem::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "ui-graph";
        std::filesystem::create_directories(directory);
        help.grab().save(QString::fromStdString(
            (directory / ("graph-help-" + language + (appearance == ui::ThemeAppearance::dark ? "-dark" : "-light") + ".png"))
                .string()));
    }
}

}  // namespace
}  // namespace tessaril::test::graphcanvas

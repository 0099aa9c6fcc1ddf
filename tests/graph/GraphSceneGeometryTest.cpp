/*
 * Checks the functions that turn node positions, links and ids into answers for the graph scene:
 * where a dropped node goes, what an arrow or rectangle reaches, which links are drawn and which
 * nodes come first. Most tests run a table of named cases and print the name of one that fails.
 * Functions that search by position get the nodes twice, as a map by id and as a spatial grid, so
 * the two must be filled with the same ids and points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "graph/scene/SceneGeometry.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

// Importance stays empty, which gives the plain radius of 27 that the rectangle and overlap tests
// count on.
RML::Node node(const std::string& id, Point p) {
    VaultItem item;
    item.id = id;
    item.name = id;
    return {item, std::nullopt, p};
}

// The answer lies 96 from the centre, first in the direction of the preferred point. If that spot
// is blocked, the direction turns by 30 degrees, counter-clockwise before clockwise. With x at
// (96, -40), the spot (96, 0) is only 40 away from it, while (83.1, 48) is about 89 away and wins.
// With x at (96, 40), that second spot is about 15 away, so (83.1, -48) is next.
TEST(GraphSceneGeometry, DropSeparation) {
    const double pi = std::numbers::pi;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Point>> others;
        // Gives a direction, not a distance: (300, 0) still leads to a spot at 96. At (0.5, 0.5)
        // it is too near the centre to give one, and the answer falls back to straight right.
        Point preferred;
        Point expected;
    } cases[] = {
        {"dragged from the centre: to the right", {}, {0.5, 0.5}, {96, 0}},
        {"dragged from above", {}, {0, 300}, {0, 96}},
        {"drop side blocked: 30 degrees counter-clockwise next", {{"x", {96, -40}}}, {300, 0},
         {96 * std::cos(pi / 6), 96 * std::sin(pi / 6)}},
        {"drop side and counter-clockwise blocked: clockwise", {{"x", {96, 40}}}, {300, 0}, {96 * std::cos(-pi / 6), 96 * std::sin(-pi / 6)}},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, RML::Node> nodes{{"anchor", node("anchor", {0, 0})}, {"centre", node("centre", {0, 0})}};
        RelationshipSpatialGrid grid;
        grid.insert("anchor", {0, 0});
        grid.insert("centre", {0, 0});
        for (const auto& [id, p] : c.others) {
            nodes[id] = node(id, p);
            grid.insert(id, p);
        }
        const auto spot = dropSeparationPosition("anchor", "centre", nodes, grid, c.preferred);
        ASSERT_TRUE(spot) << c.name;
        EXPECT_NEAR(spot->x, c.expected.x, 1e-9) << c.name;
        EXPECT_NEAR(spot->y, c.expected.y, 1e-9) << c.name;
    }
    // An anchor that is not in the map has no answer, although the centre is known.
    std::unordered_map<std::string, RML::Node> nodes{{"centre", node("centre", {0, 0})}};
    EXPECT_FALSE(dropSeparationPosition("anchor", "centre", nodes, RelationshipSpatialGrid(), {0, 0}));
}

TEST(GraphSceneGeometry, DropSeparationWhenEverythingIsCrowded) {
    // A dense field of nodes: no candidate is free, the least crowded one is answered.
    std::unordered_map<std::string, RML::Node> nodes{{"anchor", node("anchor", {0, 0})}, {"centre", node("centre", {0, 0})}};
    RelationshipSpatialGrid grid;
    // The lattice reaches 480 on every side in steps of 40, so a point inside it is at most 28.3
    // (20 times the root of 2) from some node.
    for (int x = -12; x <= 12; ++x) {
        for (int y = -12; y <= 12; ++y) {
            if (x == 0 && y == 0) continue;
            const std::string id = std::to_string(x) + "," + std::to_string(y);
            nodes[id] = node(id, {40.0 * x, 40.0 * y});
            grid.insert(id, {40.0 * x, 40.0 * y});
        }
    }
    const auto spot = dropSeparationPosition("anchor", "centre", nodes, grid, {100, 0});
    ASSERT_TRUE(spot);
    EXPECT_GE(distance(*spot, {0, 0}), 96 - 1e-9);
    EXPECT_LE(distance(*spot, {0, 0}), 516 + 1e-9);
}

// The radius is compared with the distance from the node's centre to the nearest point of the
// rectangle, and equality counts as touching. At a corner that distance is diagonal: (-19, -19) is
// 26.87 away and touches, (-20, -20) is 28.28 away and does not. Importance widens the radius to
// 27 × (1 + importance), capped at 1, so 0.5 gives 40.5 and 3.0 gives 54.
TEST(GraphSceneGeometry, ANodeTouchesARectangleUpToItsRadius) {
    const Rect rect{0, 0, 100, 50};
    const auto withImportance = [](Point p, std::optional<double> importance) {
        RML::Node n = node("n", p);
        n.importance = importance;
        return n;
    };
    const struct {
        const char* name;
        Point centre;
        std::optional<double> importance;
        bool touches;
    } cases[] = {
        {"inside", {50, 25}, std::nullopt, true},
        {"left at exactly the radius", {-27, 25}, std::nullopt, true},
        {"left just beyond the radius", {-27.0001, 25}, std::nullopt, false},
        {"above, 28 away", {50, 78}, std::nullopt, false},
        {"below, 29 away", {50, -29}, std::nullopt, false},
        {"corner, diagonal within 27", {-19, -19}, std::nullopt, true},
        {"corner, diagonal beyond 27", {-20, -20}, std::nullopt, false},
        {"negative importance keeps radius 27", {-28, 25}, -0.5, false},
        {"importance 0.5 gives radius 40.5", {-40.5, 25}, 0.5, true},
        {"importance 0.5, just beyond", {-40.6, 25}, 0.5, false},
        {"importance above 1 is capped at radius 54", {-54, 25}, 3.0, true},
        {"importance above 1, beyond 54", {-54.1, 25}, 3.0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nodeTouchesRect(withImportance(c.centre, c.importance), rect), c.touches) << c.name;
}

// The other selected ids are split by their links to n: first those without one, then those with
// one. n is left out of its own selection, so selecting only n equals selecting nothing. A pair
// counts whichever way round it was made, as c before n shows.
TEST(GraphSceneGeometry, SelectionLinks) {
    const LinkPairSet pairs{RelationshipLinkPair::of("n", "a"), RelationshipLinkPair::of("c", "n"),
                            RelationshipLinkPair::of("a", "b")};
    EXPECT_EQ(selectionLinks("n", {"n", "a", "b"}, pairs), (RelationshipSelectionLinks{{"b"}, {"a"}}));
    EXPECT_EQ(selectionLinks("n", {"d", "c", "a", "b"}, pairs), (RelationshipSelectionLinks{{"b", "d"}, {"a", "c"}}));
    EXPECT_EQ(selectionLinks("n", {}, pairs), RelationshipSelectionLinks{});
    EXPECT_EQ(selectionLinks("n", {"n"}, pairs), RelationshipSelectionLinks{});
}

// Writing gives each id once, in sorted order. Reading is all or nothing: empty parts are skipped,
// but a single part that is not a UUID rejects the whole text, and so does a space after a comma,
// as parts are not trimmed. The id without dashes is padded to 36 characters, the length of a real
// UUID, so a check of the length alone would let it pass.
TEST(GraphSceneGeometry, GraphItemsText) {
    const std::string a = "0a1b2c3d-0000-4000-8000-000000000001";
    const std::string b = "0a1b2c3d-0000-4000-8000-000000000002";
    const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000F";
    EXPECT_EQ(graphItemsText({b, a, b}), "tessaril-graph-items:" + a + "," + b);
    // This does not survive a round trip: reading the bare prefix gives no value, not an empty
    // list.
    EXPECT_EQ(graphItemsText({}), "tessaril-graph-items:");
    const struct {
        const char* name;
        std::string text;
        std::optional<std::vector<std::string>> expected;
    } cases[] = {
        {"round trip", graphItemsText({a, b}), std::vector<std::string>{a, b}},
        {"repeats and order", "tessaril-graph-items:" + b + "," + a + "," + b, std::vector<std::string>{a, b}},
        {"empty parts dropped", "tessaril-graph-items:," + a + ",,", std::vector<std::string>{a}},
        {"upper case kept", "tessaril-graph-items:" + upper, std::vector<std::string>{upper}},
        {"nothing after the prefix", "tessaril-graph-items:", std::nullopt},
        {"only commas", "tessaril-graph-items:,,,", std::nullopt},
        {"one id with a space", "tessaril-graph-items:" + a + ", " + b, std::nullopt},
        {"one id not a UUID", "tessaril-graph-items:" + a + ",note-7", std::nullopt},
        {"UUID without dashes", "tessaril-graph-items:0a1b2c3d000040008000000000000001xxxx", std::nullopt},
        {"other prefix", "tessaril-items:" + a, std::nullopt},
        {"prefix in other case", "Tessaril-Graph-Items:" + a, std::nullopt},
        {"plain text", "hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(graphItemIDs(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace tessaril::graph

namespace tessaril::graph {
namespace {

// The ids sharing the highest importance are crowned, provided it is above 0.1: exactly 0.1 crowns
// nobody, 0.1001 crowns a. Infinite and not-a-number values are passed over before the highest is
// picked; otherwise infinity would beat the 0.5 of b.
TEST(GraphSceneGeometry, CrownedItems) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        RML::ImportanceMap importance;
        std::unordered_set<std::string> expected;
    } cases[] = {
        {"ties all crowned", {{"a", 0.8}, {"b", 0.8}, {"c", 0.3}}, {"a", "b"}},
        {"too small", {{"a", 0.1}}, {}},
        {"just above the floor", {{"a", 0.1001}, {"b", 0.05}}, {"a"}},
        {"infinite ignored", {{"a", inf}, {"b", 0.5}}, {"b"}},
        {"not a number ignored", {{"a", nan}, {"b", 0.5}}, {"b"}},
        {"none positive", {{"a", 0.0}, {"b", -2.0}}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(crownedItemIDs(c.importance), c.expected) << c.name;
}

TEST(GraphSceneGeometry, SpringCurve) {
    EXPECT_EQ(springCurve(-0.1), 0);
    EXPECT_EQ(springCurve(0), 0);
    EXPECT_EQ(springCurve(1), 1);
    EXPECT_EQ(springCurve(3), 1);
    // cos(1.25π) is about -0.707 and exp(-4) about 0.018, so the curve stands near 1.013 halfway
    // through.
    EXPECT_NEAR(springCurve(0.5), 1 - std::exp(-4) * std::cos(1.25 * std::numbers::pi), 1e-12);
    EXPECT_GT(springCurve(0.5), 1);  // it overshoots on the way
}

// Nodes in a cone around the arrow's direction win whatever their distance: far at 200 beats side,
// which is 67 away but some 63 degrees off. A node outside the cone counts only when the cone is
// empty, and one point ahead is too little to count at all. Equal candidates go to the smaller id,
// so the answer does not hang on the unspecified order of the map.
TEST(GraphSceneGeometry, ArrowNeighbour) {
    using A = ArrowDirection;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Point>> others;
        A arrow;
        std::optional<std::string> expected;
    } cases[] = {
        {"cone beats a nearer node outside it", {{"far", {200, 0}}, {"side", {30, 60}}}, A::right, "far"},
        {"outside the cone when nothing is inside", {{"side", {30, 60}}}, A::right, "side"},
        {"one point ahead never", {{"close", {1, 0}}}, A::right, std::nullopt},
        {"up is larger y", {{"above", {0, 100}}, {"below", {0, -50}}}, A::up, "above"},
        {"down", {{"above", {0, 100}}, {"below", {0, -50}}}, A::down, "below"},
        {"left", {{"l", {-80, 10}}, {"r", {80, 0}}}, A::left, "l"},
        {"ties to the smaller id", {{"b", {100, 10}}, {"a", {100, -10}}}, A::right, "a"},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, RML::Node> nodes{{"me", node("me", {0, 0})}};
        for (const auto& [id, p] : c.others) nodes[id] = node(id, p);
        EXPECT_EQ(neighborInDirection("me", c.arrow, nodes), c.expected) << c.name;
    }
    EXPECT_EQ(neighborInDirection("absent", A::up, {{"x", node("x", {0, 100})}}), std::nullopt);
}

// The target is the node that p's circle overlaps most. Dragged ids, nodes hidden by the filter
// and nodes already linked to every dragged item are ruled out, even when they overlap more. A
// link to p alone does not rule x out, because x and q are still unlinked.
TEST(GraphSceneGeometry, ConnectionTarget) {
    // Two plain circles of radius 27 merely touch at 54 apart, which is no overlap. On the same
    // point they share the full circle, about 2290.
    EXPECT_EQ(nodeOverlapArea(node("a", {0, 0}), node("b", {54, 0})), 0);
    EXPECT_GT(nodeOverlapArea(node("a", {0, 0}), node("b", {53, 0})), 0);
    EXPECT_NEAR(nodeOverlapArea(node("a", {0, 0}), node("b", {0, 0})), std::numbers::pi * 27 * 27, 1e-9);

    const struct {
        const char* name;
        std::vector<std::pair<std::string, Point>> others;
        // Its ids need not be in the map: q is dragged in two cases without having a node.
        std::unordered_set<std::string> dragged;
        LinkPairSet pairs;
        std::optional<std::unordered_set<std::string>> visible;
        std::optional<std::string> expected;
    } cases[] = {
        {"most overlap", {{"near", {10, 0}}, {"edge", {40, 0}}}, {"p"}, {}, std::nullopt, "near"},
        {"equal overlap: plain id order", {{"b", {20, 0}}, {"a", {-20, 0}}}, {"p"}, {}, std::nullopt, "a"},
        {"54 apart: none", {{"x", {54, 0}}}, {"p"}, {}, std::nullopt, std::nullopt},
        {"linked to every dragged item", {{"x", {10, 0}}}, {"p", "q"},
         {RelationshipLinkPair::of("p", "x"), RelationshipLinkPair::of("x", "q")}, std::nullopt, std::nullopt},
        {"linked to one of two", {{"x", {10, 0}}}, {"p", "q"}, {RelationshipLinkPair::of("p", "x")}, std::nullopt, "x"},
        {"dragged ids are no candidates", {{"q", {5, 0}}, {"x", {30, 0}}}, {"p", "q"}, {}, std::nullopt, "x"},
        {"hidden by the filter", {{"x", {10, 0}}}, {"p"}, {}, std::unordered_set<std::string>{"p"}, std::nullopt},
        {"nothing dragged", {{"x", {10, 0}}}, {}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, RML::Node> nodes{{"p", node("p", {0, 0})}};
        RelationshipSpatialGrid grid;
        grid.insert("p", {0, 0});
        for (const auto& [id, p] : c.others) {
            nodes[id] = node(id, p);
            grid.insert(id, p);
        }
        EXPECT_EQ(connectionTarget("p", c.dragged, nodes, grid, c.pairs, c.visible), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tessaril::graph

namespace tessaril::graph {
namespace {

// A link made without a score ranks after every scored one.
ItemLink displayed(std::string id, std::string source, std::string target, ItemLink::Kind kind,
                   std::optional<double> score = std::nullopt) {
    ItemLink l;
    l.id = std::move(id);
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    l.kind = kind;
    l.score = score;
    return l;
}

// Manual links come first and do not count towards the maximum, not even one from an item to
// itself. A semantic link from an item to itself is dropped whatever its score. The others are
// taken by falling score, then by id, each only while both of its ends are below the maximum.
TEST(GraphSceneGeometry, DisplayedLinks) {
    using K = ItemLink::Kind;
    const std::vector<ItemLink> links{
        displayed("m1", "A", "X", K::manual),          displayed("s-ac", "A", "C", K::semantic, 0.8),
        displayed("s-ab", "A", "B", K::semantic, 0.9), displayed("m2", "A", "A", K::manual),
        displayed("s-cd", "C", "D", K::semantic, 0.7), displayed("s-self", "E", "E", K::semantic, 1.0),
        displayed("s-z", "E", "F", K::semantic),       displayed("s-y", "G", "H", K::semantic),
        displayed("s-ba", "B", "A", K::semantic, 0.5),
    };
    auto ids = [](const std::vector<ItemLink>& list) {
        std::vector<std::string> out;
        for (const auto& l : list) out.push_back(l.id);
        return out;
    };
    const struct {
        const char* name;
        // With 1, s-ab fills A and B, so s-ac is skipped, which leaves C free for s-cd. With 2,
        // s-ab and s-ac fill A and shut out s-ba. With 3, A still has room for it.
        int maximum;
        std::vector<std::string> expected;
    } cases[] = {
        {"hidden", 0, {"m1", "m2"}},
        {"below zero", -3, {"m1", "m2"}},
        {"one each: greedy by rank", 1, {"m1", "m2", "s-ab", "s-cd", "s-y", "s-z"}},
        {"two each: A is full before B–A", 2, {"m1", "m2", "s-ab", "s-ac", "s-cd", "s-y", "s-z"}},
        {"three each: both directions drawn", 3, {"m1", "m2", "s-ab", "s-ac", "s-cd", "s-ba", "s-y", "s-z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(displayedGraphLinks(links, c.maximum)), c.expected) << c.name;
    EXPECT_TRUE(displayedGraphLinks({}, 3).empty());
}

TEST(GraphSceneGeometry, DampedSpringsStartAtRestAndSettleOnTheTarget) {
    struct Case {
        DampedSpring spring;
        double target;
        double velocity;
    };
    for (const auto& c : std::vector<Case>{{graphSpringQuick, 1, 0}, {graphSpringSoft, -1, 3.5}, {{0.3, 1.0}, 2, 0}}) {
        EXPECT_NEAR(c.spring.value(c.target, c.velocity, 0), 0, 1e-12);
        EXPECT_NEAR(c.spring.velocity(c.target, c.velocity, 0), c.velocity, 1e-9);
        const double settled = c.spring.settlingDuration();
        EXPECT_GT(settled, 0);
        EXPECT_NEAR(c.spring.value(c.target, c.velocity, settled * 2), c.target, 1e-3 * std::abs(c.target) + 1e-3);
        // The velocity is the value's slope.
        const double t = 0.05;
        // A central difference over 1e-6 on either side of t. The tolerance below grows with the
        // slope, so steep and flat moments are judged alike.
        const double slope = (c.spring.value(c.target, c.velocity, t + 1e-6) - c.spring.value(c.target, c.velocity, t - 1e-6)) / 2e-6;
        EXPECT_NEAR(c.spring.velocity(c.target, c.velocity, t), slope, 1e-3 * (1 + std::abs(slope)));
    }
    // An under-damped spring overshoots its target; a critically damped one from rest does not.
    double highest = 0;
    for (double t = 0; t < 1; t += 0.005) highest = std::max(highest, graphSpringQuick.value(1, 0, t));
    EXPECT_GT(highest, 1.05);
    double critical = 0;
    for (double t = 0; t < 2; t += 0.005) critical = std::max(critical, DampedSpring{0.3, 1.0}.value(1, 0, t));
    EXPECT_LE(critical, 1 + 1e-9);
}

}  // namespace
}  // namespace tessaril::graph

namespace tessaril::graph {
namespace {

// The first frame's pictures: a 400 × 300 view around (0, 0) sees x in ±(200s + 180) and y in ±(150s + 180).
TEST(GraphSceneGeometry, WarmUpCandidatesAreTheNearestVisibleNodesOfTheFirstFrame) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Point>> nodes;
        // Held between 0.45 and 2.4 before it stretches the view: 0.2 reaches 200 × 0.45 + 180 =
        // 270, between the nodes at 269 and 271, and 5 reaches 200 × 2.4 + 180 = 660.
        double scale;
        std::vector<std::string> hidden;
        std::vector<std::string> expected;
    } cases[] = {
        {"margin 180: inside at 379, outside at 380", {{"in", {379, 0}}, {"out", {380, 0}}, {"top", {0, 329}}}, 1, {},
         {"top", "in"}},
        {"nearest first, equal distances by id", {{"c", {100, 0}}, {"b", {0, -100}}, {"a", {50, 0}}, {"d", {-100, 0}}},
         1, {}, {"a", "b", "c", "d"}},
        {"scale 0.2 sees what 0.45 sees", {{"in", {269, 0}}, {"out", {271, 0}}}, 0.2, {}, {"in"}},
        {"scale 5 sees what 2.4 sees", {{"in", {659, 0}}, {"out", {661, 0}}}, 5, {}, {"in"}},
        {"hidden nodes are skipped", {{"a", {10, 0}}, {"b", {20, 0}}}, 1, {"a"}, {"b"}},
        {"no nodes", {}, 1, {}, {}},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, RML::Node> nodes;
        RelationshipSpatialGrid grid;
        for (const auto& [id, p] : c.nodes) {
            nodes.emplace(id, node(id, p));
            grid.insert(id, p);
        }
        const auto visible = [&](const std::string& id) {
            return std::find(c.hidden.begin(), c.hidden.end(), id) == c.hidden.end();
        };
        EXPECT_EQ(warmUpCandidates(nodes, grid, visible, {0, 0}, c.scale, {400, 300}), c.expected) << c.name;
    }
    // At most 350, the nearest: of 600 nodes in a row the 350 closest to the centre (x from −174 to 175).
    std::unordered_map<std::string, RML::Node> row;
    RelationshipSpatialGrid grid;
    for (int i = 0; i < 600; ++i) {
        // Counting from 1000 keeps four digits in each id, so text order, which settles ties,
        // follows the row.
        const std::string id = "n" + std::to_string(1000 + i);
        const Point p{static_cast<double>(i - 300), 0};
        row.emplace(id, node(id, p));
        grid.insert(id, p);
    }
    // An empty visibility function hides nothing. The view spans -379.5 to 380.5 and the row only
    // -300 to 299, so the limit of 350 alone decides who is left out.
    const auto chosen = warmUpCandidates(row, grid, {}, {0.5, 0}, 1, {400, 300});
    ASSERT_EQ(chosen.size(), 350u);
    EXPECT_EQ(chosen.front(), "n1300");
    EXPECT_EQ(chosen[1], "n1301");
    double farthest = 0;
    for (const auto& id : chosen) farthest = std::max(farthest, std::abs(row.at(id).position.x - 0.5));
    // Exact equality works because these halves have no rounding error in a double. Both ends,
    // -174 and 175, are 174.5 from the centre.
    EXPECT_EQ(farthest, 174.5);
}

}  // namespace
}  // namespace tessaril::graph

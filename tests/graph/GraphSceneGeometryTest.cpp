#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "graph/scene/SceneGeometry.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

RML::Node node(const std::string& id, Point p) {
    VaultItem item;
    item.id = id;
    item.name = id;
    return {item, std::nullopt, p};
}

TEST(GraphSceneGeometry, DropSeparation) {
    const double pi = std::numbers::pi;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Point>> others;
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
    std::unordered_map<std::string, RML::Node> nodes{{"centre", node("centre", {0, 0})}};
    EXPECT_FALSE(dropSeparationPosition("anchor", "centre", nodes, RelationshipSpatialGrid(), {0, 0}));
}

TEST(GraphSceneGeometry, DropSeparationWhenEverythingIsCrowded) {
    // A dense field of nodes: no candidate is free, the least crowded one is answered.
    std::unordered_map<std::string, RML::Node> nodes{{"anchor", node("anchor", {0, 0})}, {"centre", node("centre", {0, 0})}};
    RelationshipSpatialGrid grid;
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

TEST(GraphSceneGeometry, SelectionLinks) {
    const LinkPairSet pairs{RelationshipLinkPair::of("n", "a"), RelationshipLinkPair::of("c", "n"),
                            RelationshipLinkPair::of("a", "b")};
    EXPECT_EQ(selectionLinks("n", {"n", "a", "b"}, pairs), (RelationshipSelectionLinks{{"b"}, {"a"}}));
    EXPECT_EQ(selectionLinks("n", {"d", "c", "a", "b"}, pairs), (RelationshipSelectionLinks{{"b", "d"}, {"a", "c"}}));
    EXPECT_EQ(selectionLinks("n", {}, pairs), RelationshipSelectionLinks{});
    EXPECT_EQ(selectionLinks("n", {"n"}, pairs), RelationshipSelectionLinks{});
}

TEST(GraphSceneGeometry, GraphItemsText) {
    const std::string a = "0a1b2c3d-0000-4000-8000-000000000001";
    const std::string b = "0a1b2c3d-0000-4000-8000-000000000002";
    const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000F";
    EXPECT_EQ(graphItemsText({b, a, b}), "tessaril-graph-items:" + a + "," + b);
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

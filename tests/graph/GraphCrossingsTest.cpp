/*
 * Checks how crossings between links are counted and how reduceCrossings removes them by moving
 * nodes. The counting tests give a position map and links straight to linkCrossingCount. The
 * reduction tests build nodes at fixed points, let the layout change them in place, and then
 * compare the positions with a crossing count or with a copy taken before. The counter also serves
 * as the judge of the reduction, so a fault in it would blur both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

// The limits keep only the address of the clock, so the clock must outlive them.
RML::LayoutLimits on(const platform::Clock& clock) {
    RML::LayoutLimits limits;
    limits.clock = &clock;
    return limits;
}

ItemLink link(std::string source, std::string target) {
    ItemLink l;
    // Built before the moves below, which would leave source and target without their text.
    l.id = source + ">" + target;
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    return l;
}

TEST(GraphCrossings, LinkCrossingCount) {
    const RML::PositionMap square{{"a", {0, 0}}, {"b", {100, 0}}, {"c", {100, 100}}, {"d", {0, 100}}};
    // Links that share an item, touch at an end or overlap along one line count as no crossing. In
    // the shared item row only a–c and b–d count, as c–b shares an end with both. Three links
    // through (50, 50) give three pairs, so 3.
    const struct {
        const char* name;
        RML::PositionMap positions;
        std::vector<ItemLink> links;
        int expected;
    } cases[] = {
        {"no positions", {}, {link("a", "c"), link("b", "d")}, 0},
        {"no links", square, {}, 0},
        {"missing ends", square, {link("a", "x"), link("y", "z"), link("b", "d")}, 0},
        {"diagonals", square, {link("a", "c"), link("b", "d")}, 1},
        {"opposite sides", square, {link("a", "b"), link("c", "d")}, 0},
        {"shared item", square, {link("a", "c"), link("c", "b"), link("b", "d")}, 1},
        {"T shape", {{"a", {0, 0}}, {"b", {100, 0}}, {"c", {50, 0}}, {"d", {50, 100}}}, {link("a", "b"), link("c", "d")}, 0},
        {"collinear overlap", {{"a", {0, 0}}, {"b", {100, 0}}, {"c", {50, 0}}, {"d", {150, 0}}},
         {link("a", "b"), link("c", "d")}, 0},
        {"same point ends", {{"a", {0, 0}}, {"b", {100, 100}}, {"c", {100, 0}}, {"d", {100, 100}}},
         {link("a", "b"), link("c", "d")}, 0},
        {"self link", square, {link("a", "a"), link("b", "d")}, 0},
        {"three mutually crossing",
         {{"a", {0, 0}}, {"b", {100, 100}}, {"c", {100, 0}}, {"d", {0, 100}}, {"e", {50, -10}}, {"f", {50, 110}}},
         {link("a", "b"), link("c", "d"), link("e", "f")}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(RML::linkCrossingCount(c.positions, c.links), c.expected) << c.name;
}

RML::Node node(const std::string& id, Point p) {
    VaultItem item;
    item.id = id;
    item.name = id;
    return {item, std::nullopt, p};
}

TEST(GraphCrossings, ReductionUntangles) {
    // A square whose diagonals cross: one node moves so that they no longer do.
    std::unordered_map<std::string, RML::Node> nodes{
        {"a", node("a", {0, 0})}, {"b", node("b", {300, 0})}, {"c", node("c", {300, 300})}, {"d", node("d", {0, 300})}};
    // Both diagonals pass through (150, 150), so the count starts at 1.
    const std::vector<ItemLink> links{link("a", "c"), link("b", "d")};
    const std::vector<std::string> order{"a", "b", "c", "d"};
    platform::FakeClock clock;
    RML::reduceCrossings(nodes, links, order, on(clock));
    RML::PositionMap after;
    // The reduction works on nodes but the counter takes plain positions, so they are copied out
    // after the move. Which node moved is left open.
    for (const auto& [id, n] : nodes) after[id] = n.position;
    EXPECT_EQ(RML::linkCrossingCount(after, links), 0);
}

TEST(GraphCrossings, ReductionLeavesUncrossedGraphsAlone) {
    // Links that could be much shorter but cross nothing stay as they are.
    std::unordered_map<std::string, RML::Node> nodes{
        {"a", node("a", {0, 0})}, {"b", node("b", {2000, 0})}, {"c", node("c", {0, 500})}, {"d", node("d", {2000, 500})}};
    const auto before = nodes;
    platform::FakeClock clock;
    // Two parallel links, each 2000 long and 500 apart, plus a self link: with no crossing to
    // remove, even the self link must not cause a move.
    RML::reduceCrossings(nodes, {link("a", "b"), link("c", "d"), link("a", "a")}, {"a", "b", "c", "d"}, on(clock));
    // Compares exactly, without a tolerance, because an untouched node keeps its very coordinates.
    for (const auto& [id, n] : before) EXPECT_EQ(nodes.at(id).position, n.position) << id;
}

}  // namespace
}  // namespace tessaril::graph

/*
 * Checks where placeGroups puts a group, given its stored point, its members' links and the nodes
 * already laid out. A membership leads from a link end to a group, and the node at the other end
 * becomes the group's anchor; without an anchor the stored point itself is the start. The tests
 * then check exact points where the result is determined, and distances to nodes and other groups
 * where several spots would do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

RML::Node node(const std::string& id, Point p) {
    VaultItem item;
    item.id = id;
    item.name = id;
    return {item, std::nullopt, p};
}

// The stored point is a wish: it gives the direction from an anchor, or the place itself when
// there is none.
GraphGroup group(const std::string& id, Point stored) {
    GraphGroup g;
    g.id = id;
    g.name = id;
    g.x = stored.x;
    g.y = stored.y;
    return g;
}

ItemLink link(std::string source, std::string target, ItemLink::Kind kind = ItemLink::Kind::manual) {
    ItemLink l;
    l.id = source + ">" + target;
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    l.kind = kind;
    return l;
}

TEST(GraphGroupPlacement, Cases) {
    const std::unordered_map<std::string, RML::Node> nodes{{"n", node("n", {0, 0})}, {"s", node("s", {1000, 0})}};
    // Members: m1 in g1, m2 in g2; the members themselves need no node.
    const std::unordered_map<std::string, std::string> memberships{{"m1", "g1"}, {"m2", "g2"}};
    // An anchored group stands 96 from its node, on the side of the stored point: from n at 0
    // towards 500 gives 96, from s at 1000 towards 500 gives 904. In the last row the manual link
    // ends at an item without a node, so the semantic link decides.
    const struct {
        const char* name;
        std::vector<GraphGroup> groups;
        std::vector<ItemLink> links;
        std::vector<std::pair<std::string, Point>> expected;
    } cases[] = {
        {"no anchor, clear point kept", {group("g1", {400.5, 300.25})}, {}, {{"g1", {400.5, 300.25}}}},
        {"linked node: ring 4 towards the stored point", {group("g1", {500, 0})}, {link("m1", "n")}, {{"g1", {96, 0}}}},
        {"target side member", {group("g1", {500, 0})}, {link("n", "m1")}, {{"g1", {96, 0}}}},
        {"manual before semantic", {group("g1", {500, 0})},
         {link("m1", "s", ItemLink::Kind::semantic), link("m1", "n")}, {{"g1", {96, 0}}}},
        {"semantic when no manual anchor", {group("g1", {500, 0})},
         {link("m1", "s", ItemLink::Kind::semantic), link("m1", "gone")}, {{"g1", {904, 0}}}},
    };
    for (const auto& c : cases) {
        const auto placed = RML::placeGroups(c.groups, memberships, c.links, nodes);
        // Stops here on a wrong count, before the lookups below, which throw for a missing id.
        ASSERT_EQ(placed.size(), c.groups.size()) << c.name;
        for (const auto& [id, p] : c.expected) {
            EXPECT_NEAR(placed.at(id).x, p.x, 1e-9) << c.name;
            EXPECT_NEAR(placed.at(id).y, p.y, 1e-9) << c.name;
        }
    }
    EXPECT_TRUE(RML::placeGroups({}, memberships, {}, nodes).empty());
    // No anchor and a stored point on a node: the first clear ring around the stored point (radius 96).
    const auto moved = RML::placeGroups({group("g1", {0, 10})}, memberships, {}, nodes);
    EXPECT_NEAR(distance(moved.at("g1"), {0, 10}), 96, 1e-9);
    EXPECT_GE(distance(moved.at("g1"), {0, 0}), 95);
}

TEST(GraphGroupPlacement, GroupsOnOneNodeKeepApart) {
    const std::unordered_map<std::string, RML::Node> nodes{{"n", node("n", {0, 0})}};
    const std::unordered_map<std::string, std::string> memberships{{"m1", "g1"}, {"m2", "g2"}};
    const auto placed = RML::placeGroups({group("g1", {300, 0}), group("g2", {300, 0})}, memberships,
                                         {link("m1", "n"), link("m2", "n")}, nodes);
    // Both groups want the same spot beside n, so one has to give way. Only the distances are
    // fixed here, not which group moves or where to.
    EXPECT_GE(distance(placed.at("g1"), placed.at("g2")), 116);
    for (const auto& [id, p] : placed) EXPECT_GE(distance(p, {0, 0}), 95) << id;
}

}  // namespace
}  // namespace tessaril::graph

/*
 * Checks the layout that keeps known positions and fits new items in among them. Most tests fill a
 * LayoutInput and call layout; the last one calls placeIncrementally with nodes and a spatial grid
 * it has filled itself. Items are handled in order of importance, and each takes the first clear
 * candidate, starting from the centre or from the rings around a linked item. Earlier placements
 * therefore decide later ones, and the expected points hold only for the order given. Groups,
 * nodes and links all keep candidates away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

VaultItem item(const std::string& id) {
    VaultItem v;
    v.id = id;
    v.name = id;
    return v;
}

ItemLink link(std::string source, std::string target, ItemLink::Kind kind = ItemLink::Kind::manual) {
    ItemLink l;
    l.id = source + ">" + target;
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    l.kind = kind;
    return l;
}

// Ring r has radius 145r and 10r slots, counted from the positive x axis. On ring 1 the slots are
// 36 degrees apart, so slot 0 around the origin is (145, 0) and slot 2 about (44.8, 137.9).
Point onRing(Point centre, int ring, int slot) {
    const double theta = 2 * std::numbers::pi * slot / (10.0 * ring);
    return {centre.x + 145.0 * ring * std::cos(theta), centre.y + 145.0 * ring * std::sin(theta)};
}

// The tolerance absorbs rounding in sine and cosine; restored points are compared exactly instead.
void expectNear(Point got, Point expected, const std::string& what) {
    EXPECT_NEAR(got.x, expected.x, 1e-9) << what;
    EXPECT_NEAR(got.y, expected.y, 1e-9) << what;
}

TEST(GraphIncremental, EntryKeepsRestoredPositionsAndPlacesTheRest) {
    RML::LayoutInput input;
    // Importance fixes the layout order: kept first, then the new items n1, n2.
    input.items = {item("n2"), item("kept"), item("n1")};
    input.importance = {{"kept", 1.0}, {"n1", 0.5}, {"n2", 0.4}};
    // An entry without an item, such as gone, must not produce a node.
    input.restoredPositions = {{"kept", {1000, 1000}}, {"gone", {5, 5}}};
    // The offset is added to the restored point: 1000 + 10 and 1000 - 10 give (1010, 990).
    input.offsets = {{"kept", {10, -10}}};
    input.center = {0, 0};
    const auto result = RML::layout(input);
    EXPECT_EQ(result.order, (std::vector<std::string>{"kept", "n1", "n2"}));
    EXPECT_EQ(result.nodes.at("kept").position, (Point{1010, 990}));
    EXPECT_EQ(result.nodes.at("n1").position, (Point{0, 0}));  // the first unanchored item takes the centre
    // n1 already sits on the centre, so n2 goes to the first slot of the first ring, (145, 0).
    expectNear(result.nodes.at("n2").position, onRing({0, 0}, 1, 0), "n2");
    EXPECT_FALSE(result.nodes.contains("gone"));
}

TEST(GraphIncremental, EveryNodeCarriesItsWholeRecordAndImportanceWhicheverWayItWasPlaced) {
    // The layout moves the records it was handed into its nodes: each node must hold its own item's every
    // field (what the scene draws and opens), whether restored, placed among them or laid out afresh.
    auto record = [](const std::string& id, int index) {
        VaultItem v = item(id);
        v.name = "A name long enough to live on the heap " + id + ".pdf";
        v.fileExtension = "pdf";
        v.managedPath = "inbox/folder with a long name/" + v.name;
        // The index makes the records differ in more than their names, so fields mixed up between
        // two items would show.
        v.contentVersion = 3 + index;
        v.fileModifiedAt = 1'700'000'000'000 + index;
        v.isFavorite = index % 2 == 0;
        v.meaning = "meaning of " + id;
        return v;
    };
    const std::vector<VaultItem> items = {record("c", 0), record("a", 1), record("b", 2), record("d", 3)};
    const struct {
        const char* name;
        RML::PositionMap restored;
    } cases[] = {
        {"laid out afresh", {}},
        {"some restored, the rest placed", {{"a", {400, 0}}, {"d", {-400, 0}}}},
        {"all restored", {{"a", {1, 1}}, {"b", {300, 1}}, {"c", {600, 1}}, {"d", {900, 1}}}},
    };
    for (const auto& c : cases) {
        RML::LayoutInput input;
        input.items = items;
        input.links = {link("a", "b"), link("c", "d")};
        // b and d have no importance and must come after a and c in the order, although c stands
        // first in the input.
        input.importance = {{"a", 0.9}, {"c", 0.2}};
        input.restoredPositions = c.restored;
        input.canvasSize = {1200, 800};
        const auto result = RML::layout(input);
        ASSERT_EQ(result.nodes.size(), items.size()) << c.name;
        for (const auto& expected : items) {
            const auto found = result.nodes.find(expected.id);
            ASSERT_NE(found, result.nodes.end()) << c.name << ": " << expected.id;
            EXPECT_EQ(found->second.item, expected) << c.name << ": " << expected.id;
            const auto importance = input.importance.find(expected.id);
            // An item without an entry has to stay without a value; a stored 0 would fail here.
            EXPECT_EQ(found->second.importance, importance == input.importance.end()
                                                    ? std::nullopt
                                                    : std::optional<double>(importance->second))
                << c.name << ": " << expected.id;
        }
        EXPECT_EQ(result.order, (std::vector<std::string>{"a", "c", "b", "d"})) << c.name;
        // Restored nodes stay exactly where they were, even though links join them to items placed
        // later.
        for (const auto& [id, at] : c.restored) EXPECT_EQ(result.nodes.at(id).position, at) << c.name << ": " << id;
    }
}

TEST(GraphIncremental, ItemsGatherAroundTheirManualAnchor) {
    const struct {
        const char* name;
        bool semantic;
        ItemLink::Kind kind;
        bool anchored;
    } cases[] = {{"manual layout, manual links", false, ItemLink::Kind::manual, true},
                 {"semantic layout: unanchored", true, ItemLink::Kind::semantic, false}};
    for (const auto& c : cases) {
        RML::LayoutInput input;
        input.items = {item("hub"), item("a"), item("b")};
        input.importance = {{"hub", 1.0}, {"a", 0.5}, {"b", 0.4}};
        // The two links point in opposite directions, so the hub must act as anchor from either
        // end.
        input.links = {link("a", "hub", c.kind), link("hub", "b", c.kind)};
        input.semantic = c.semantic;
        // The hub is far from the centre, which tells the two outcomes apart: a lands at (1145, 0)
        // when anchored and at (0, 0) when not.
        input.restoredPositions = {{"hub", {1000, 0}}};
        input.center = {0, 0};
        const auto result = RML::layout(input);
        if (c.anchored) {
            expectNear(result.nodes.at("a").position, onRing({1000, 0}, 1, 0), c.name);
            // Slot 1 lies 89 points from a: the next clear point of the same ring is slot 2.
            expectNear(result.nodes.at("b").position, onRing({1000, 0}, 1, 2), c.name);
        } else {
            expectNear(result.nodes.at("a").position, {0, 0}, c.name);
            expectNear(result.nodes.at("b").position, onRing({0, 0}, 1, 0), c.name);
        }
        // The links are kept as edges even where they do not serve as anchors.
        EXPECT_EQ(result.edges.size(), 2u) << c.name;
    }
}

TEST(GraphIncremental, GroupsAndNodesKeepCandidatesAway) {
    // The minimum distance is 122 to a group and 112 to a node, and exactly that distance is
    // enough. With the group at 121.9, slot 0 is 23.1 from it, slot 1 about 85 and slot 2 about
    // 158, so slot 2 is the first clear one.
    const struct {
        const char* name;
        std::vector<Point> groups;
        RML::PositionMap restored;
        Point expected;
    } cases[] = {
        {"group on the centre", {{0, 0}}, {}, onRing({0, 0}, 1, 0)},
        {"group exactly 122 away is clear", {{122, 0}}, {}, {0, 0}},
        {"group 121.9 away", {{121.9, 0}}, {}, onRing({0, 0}, 1, 2)},  // slots 0 and 1 lie too near
        {"node 111.9 away", {}, {{"old", {111.9, 0}}}, onRing({0, 0}, 1, 2)},
        {"node exactly 112 away is clear", {}, {{"old", {112, 0}}}, {0, 0}},
    };
    for (const auto& c : cases) {
        RML::LayoutInput input;
        input.items = {item("new")};
        for (const auto& [id, p] : c.restored) input.items.push_back(item(id));
        input.groupCenters = c.groups;
        input.restoredPositions = c.restored;
        // Without any restored position the items would be laid out afresh. This entry belongs to
        // no item, so it keeps the input on the incremental path without taking up space.
        if (input.restoredPositions.empty()) input.restoredPositions = {{"elsewhere", {9000, 9000}}};
        const auto result = RML::layout(input);
        expectNear(result.nodes.at("new").position, c.expected, c.name);
    }
}

TEST(GraphIncremental, PlacedItemsAreSkippedAndLinksAvoided) {
    RML::Result result;
    RelationshipSpatialGrid grid;
    result.nodes["p"] = RML::Node{item("p"), std::nullopt, {0, 0}};
    result.nodes["q"] = RML::Node{item("q"), std::nullopt, {0, 1000}};
    // The grid must match the nodes on entry, as the caller fills the two separately.
    grid.insert("p", {0, 0});
    grid.insert("q", {0, 1000});
    // The link p–q runs up the y axis; an unanchored item keeps 32 points off it.
    result.edges = {link("p", "q")};
    // p is passed although it already has a node. The centre (0, 500) lies right on the link, so x
    // has to leave it.
    RML::placeIncrementally({item("p"), item("x")}, result, grid, {link("p", "q")}, {}, std::nullopt, {}, {0, 500});
    EXPECT_EQ(result.nodes.at("p").position, (Point{0, 0}));
    // Only newly placed items are added to the order.
    EXPECT_EQ(result.order, (std::vector<std::string>{"x"}));
    expectNear(result.nodes.at("x").position, onRing({0, 500}, 1, 0), "x");
    // The new item must be in the grid as well, or the next one could be placed on top of it. The
    // square from (140, 495) to (150, 505) contains (145, 500).
    EXPECT_EQ(grid.itemIDs({140, 495, 10, 10}).count("x"), 1u);
}

}  // namespace
}  // namespace tessaril::graph

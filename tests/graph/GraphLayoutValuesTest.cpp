/*
 * Pins the numbers behind the relationship map layout: diameters, ring and island coordinates,
 * packing, the lattice for loose nodes, occupied cells, overlap separation, sort orders and the
 * spatial grid. Most tests run a table of cases through one stage and compare with values worked
 * out by hand, so a changed constant shows up at the stage that owns it. The test of the whole
 * fresh layout rebuilds its expected result from the stages: ranks and diameters, sorted
 * neighbours, an island around its hub, the packing and then the loose nodes. Items are mostly
 * numbered so that their index serves as their rank. In these coordinates a larger y is higher up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/layout/GraphOrderings.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

VaultItem item(std::string id, std::string name) {
    VaultItem v;
    v.id = std::move(id);
    v.name = std::move(name);
    return v;
}

ItemLink link(std::string source, std::string target, ItemLink::Kind kind = ItemLink::Kind::manual) {
    ItemLink l;
    // The id has to be built before the two strings are moved from. Links with the same ends in
    // the same direction share an id.
    l.id = source + ">" + target;
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    l.kind = kind;
    return l;
}

std::vector<VaultItem> numberedItems(int count) {
    std::vector<VaultItem> items;
    for (int i = 0; i < count; ++i) {
        char id[16];
        // The zero padding makes the text order equal to the number order, so i002 comes before
        // i010 and the index can be used as the rank.
        std::snprintf(id, sizeof id, "i%03d", i);
        items.push_back(item(id, id));
    }
    return items;
}

Point positionOf(const RML::Island& island, const std::string& id) {
    for (const auto& [member, p] : island.positions)
        if (member == id) return p;
    // Records the failure and goes on with a default point, so the remaining checks of the case
    // still run and report.
    ADD_FAILURE() << "no position for " << id;
    return {};
}

// The diameter grows linearly from 54 at importance 0 to 108 at 1 and is clamped outside that
// range: 0.5 gives 54 + 0.5 · 54 = 81. A missing value and NaN count as 0.
TEST(GraphLayoutValues, NodeDiameterFollowsImportance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> importance;
        double diameter;
    } cases[] = {{std::nullopt, 54}, {0.0, 54}, {0.5, 81}, {1.0, 108}, {3.0, 108},
                 {-0.5, 54},         {nan, 54}, {inf, 108}, {-inf, 54}};
    // The -99 only labels the missing importance in a failure message; it is not passed to the
    // function.
    for (const auto& c : cases)
        EXPECT_EQ(RML::nodeDiameter(c.importance), c.diameter) << c.importance.value_or(-99);
    // The clearance is the sum of the two radii plus 20: 27 + 27 + 20 = 74 and 54 + 27 + 20 = 101.
    // The search margin of a node of 54 equals its clearance to a node of the largest diameter.
    EXPECT_EQ(RML::clearance(54, 54), 74);
    EXPECT_EQ(RML::clearance(108, 54), 101);
    EXPECT_EQ(RML::searchMargin(54), 101);
}

TEST(GraphLayoutValues, RingLayoutWhenNothingIsLinked) {
    // 24 items are just enough to begin a third ring: one in the centre, 8 on the ring of radius
    // 170, 14 on the ring of radius 310 and the last on radius 450.
    const auto items = numberedItems(24);
    // Only a self link and a dangling one: neither makes a neighbour.
    const std::vector<ItemLink> links{link("i000", "i000"), link("i001", "missing")};
    // The self link gives i000 a degree of 2, so the choice of the ring layout cannot rest on the
    // degrees alone.
    const auto positions = RML::freshLayout(items, links, RML::layoutDegrees(links), {}, 900, 650);
    // A ring begins straight below the centre and turns towards positive x. On the first ring the
    // step is 45 degrees, so i002 lies at 170 · cos 45° = 120.21 on both axes, and i008 mirrors it
    // as the last of the ring.
    const struct {
        const char* id;
        double x, y;
    } cases[] = {{"i000", 0, 0},           {"i001", 0, -170},       {"i002", 120.21, -120.21},
                 {"i008", -120.21, -120.21}, {"i009", 0, -310},       {"i022", -134.50, -279.30},
                 {"i023", 0, -450}};
    ASSERT_EQ(positions.size(), 24u);
    for (const auto& c : cases) {
        EXPECT_NEAR(positions.at(c.id).x, c.x, 0.01) << c.id;
        EXPECT_NEAR(positions.at(c.id).y, c.y, 0.01) << c.id;
    }
}

// Guards the two smallest inputs: no items give an empty map, and a single item takes the centre.
TEST(GraphLayoutValues, EmptyAndSingleItem) {
    EXPECT_TRUE(RML::freshLayout({}, {}, {}, {}, 900, 650).empty());
    const auto one = RML::freshLayout(numberedItems(1), {}, {}, {}, 900, 650);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.at("i000"), (Point{0, 0}));
}

// The fresh layout over linked items, against its steps taken by hand: each island is built around the
// member the layout should choose as its hub, packed on the canvas floored at 900 × 650, and the loose
// nodes placed after it in rank order.
TEST(GraphLayoutValues, FreshLayoutBuildsEachIslandAroundItsMostLinkedMember) {
    struct Case {
        const char* what;
        int count;  // items i000…
        std::vector<std::pair<const char*, const char*>> links;
        double width, height;
        // The walk starts at the member of lowest rank, which need not be the hub: in the second
        // case it starts at i000 and reaches i002 and i003 through i001.
        std::vector<std::string> component;  // the island's members in the order of the walk
        // The member with the highest degree, or the lower rank when degrees are equal. In the
        // second case i001 has three links and wins over i000, which has one.
        std::string hub;
        double W, H;  // the canvas the packing and the lattice use
    };
    const Case cases[] = {
        {"one link among ten: the lower rank of equal degrees", 10, {{"i007", "i003"}}, 900, 650, {"i003", "i007"},
         "i003", 900, 650},
        {"the most linked member though another has a lower rank", 6,
         {{"i001", "i000"}, {"i001", "i002"}, {"i003", "i001"}}, 900, 650, {"i000", "i001", "i002", "i003"}, "i001",
         900, 650},
        {"a canvas below 900 × 650 counts as 900 × 650", 10, {{"i007", "i003"}}, 300, 200, {"i003", "i007"}, "i003",
         900, 650},
        {"a larger canvas is used as it is", 10, {{"i007", "i003"}}, 2400, 1800, {"i003", "i007"}, "i003", 2400,
         1800},
    };
    for (const auto& c : cases) {
        const auto items = numberedItems(c.count);
        std::vector<ItemLink> links;
        for (const auto& [a, b] : c.links) links.push_back(link(a, b));
        const auto degree = RML::layoutDegrees(links);
        const auto positions = RML::freshLayout(items, links, degree, {}, c.width, c.height);

        RML::RankMap rank;
        RML::DiameterMap diameters;
        std::unordered_map<std::string, std::unordered_set<std::string>> adjacency;
        std::vector<std::string> loose;
        // Goes through the items in rank order, so loose ends up in rank order too. That matters
        // because the nodes take their lattice points one after another.
        for (std::size_t i = 0; i < items.size(); ++i) {
            rank[items[i].id] = static_cast<int>(i);
            diameters[items[i].id] = 54;
            if (std::find(c.component.begin(), c.component.end(), items[i].id) == c.component.end())
                loose.push_back(items[i].id);
        }
        // A link counts in both directions, so i007 linked to i003 gives the same island as the
        // reverse. Items without links get no entry.
        for (const auto& l : links) {
            adjacency[l.sourceItemID].insert(l.targetItemID);
            adjacency[l.targetItemID].insert(l.sourceItemID);
        }
        const auto neighbours = RML::sortedNeighbors(adjacency, degree, rank);
        const std::vector<RML::Island> islands{RML::buildIsland(c.component, c.hub, neighbours, rank, diameters)};
        // The packing must come first: placeLooseNodes adds to the same map and has to find the
        // island's nodes there to keep clear of them.
        RML::PositionMap expected = RML::choosePacking(islands, c.W, c.H).positions;
        RML::placeLooseNodes(expected, links, loose, diameters, c.W, c.H, islands.front().width,
                             islands.front().height);

        ASSERT_EQ(positions.size(), items.size()) << c.what;
        for (const auto& v : items) {
            ASSERT_TRUE(expected.contains(v.id)) << c.what << " " << v.id;
            // Exact equality is right here, because both sides run the same arithmetic on the same
            // input. A tolerance could hide a step taken in another order.
            EXPECT_EQ(positions.at(v.id), expected.at(v.id)) << c.what << " " << v.id;
        }
    }
}

struct IslandCase {
    const char* name;
    int leaves;           // a star: the hub i000 linked to this many leaves
    bool radial;
};

// Four to eighteen neighbours of the hub give a fan, fewer or more give a tree. The cases sit on
// both sides of the two bounds.
TEST(GraphLayoutValues, HubNeighbourCountChoosesTreeOrFan) {
    const IslandCase cases[] = {{"three", 3, false}, {"four", 4, true}, {"eighteen", 18, true}, {"nineteen", 19, false}};
    for (const auto& c : cases) {
        const auto items = numberedItems(c.leaves + 1);
        std::vector<ItemLink> links;
        for (int i = 1; i <= c.leaves; ++i) links.push_back(link("i000", items[i].id));
        const auto degree = RML::layoutDegrees(links);
        RML::RankMap rank;
        RML::DiameterMap diameters;
        std::vector<std::string> component;
        std::unordered_map<std::string, std::unordered_set<std::string>> adjacency;
        for (int i = 0; i <= c.leaves; ++i) {
            rank[items[i].id] = i;
            diameters[items[i].id] = 54;
            component.push_back(items[i].id);
        }
        for (const auto& l : links) {
            adjacency[l.sourceItemID].insert(l.targetItemID);
            adjacency[l.targetItemID].insert(l.sourceItemID);
        }
        const auto island = RML::buildIsland(component, "i000", RML::sortedNeighbors(adjacency, degree, rank), rank,
                                             diameters);
        // Recognises the tree by its box: 130 of width for a leaf and two levels of 130, so three
        // leaves measure 390 × 260. The fan of four measures about 341.60 × 228.23 instead of 520
        // × 260. The comparison can be exact because these are whole numbers.
        const bool tree = island.width == 130.0 * c.leaves && island.height == 260;
        EXPECT_EQ(!tree, c.radial) << c.name;
        EXPECT_EQ(island.size, c.leaves + 1) << c.name;
        EXPECT_EQ(island.bestRank, 0) << c.name;
    }
}

// Builds an island directly from a hub named by the caller, without the choice the layout would
// make. All items become members in the given order, with their index as rank and a diameter of
// 54.
RML::Island islandOf(const std::vector<VaultItem>& items, const std::vector<ItemLink>& links, const std::string& hub) {
    const auto degree = RML::layoutDegrees(links);
    RML::RankMap rank;
    RML::DiameterMap diameters;
    std::vector<std::string> component;
    std::unordered_map<std::string, std::unordered_set<std::string>> adjacency;
    for (std::size_t i = 0; i < items.size(); ++i) {
        rank[items[i].id] = static_cast<int>(i);
        diameters[items[i].id] = 54;
        component.push_back(items[i].id);
    }
    for (const auto& l : links) {
        adjacency[l.sourceItemID].insert(l.targetItemID);
        adjacency[l.targetItemID].insert(l.sourceItemID);
    }
    return RML::buildIsland(component, hub, RML::sortedNeighbors(adjacency, degree, rank), rank, diameters);
}

TEST(GraphLayoutValues, IslandShapes) {
    const auto items = numberedItems(5);
    const struct {
        const char* name;
        std::vector<VaultItem> members;
        std::vector<ItemLink> links;
        std::string hub;
        double width, height;
        // Positions are relative to the centre of the island's box. In a tree the hub stands at 65
        // and its leaves at -65, in columns 130 apart.
        std::vector<std::pair<std::string, Point>> expected;
    } cases[] = {
        {"pair", {items[0], items[1]}, {link("i000", "i001")}, "i000", 130, 260,
         {{"i000", {0, 65}}, {"i001", {0, -65}}}},
        {"chain", {items[0], items[1], items[2]}, {link("i000", "i001"), link("i001", "i002")}, "i001", 260, 260,
         {{"i001", {0, 65}}, {"i000", {-65, -65}}, {"i002", {65, -65}}}},
        {"four-leaf fan", items, {link("i000", "i001"), link("i000", "i002"), link("i000", "i003"), link("i000", "i004")},
         "i000", 341.60, 228.23,
         {{"i000", {0, 44.12}}, {"i003", {-100.80, 39.07}}, {"i001", {-49.00, -44.12}}, {"i002", {49.00, -44.12}},
          {"i004", {100.80, 39.07}}}},
    };
    // In the fan all leaves lie about 100.93 from the hub: √(49.00² + 88.24²) for i001 and
    // √(100.80² + 5.05²) for i003. The lower ranks take the middle and the higher ones the
    // outside. The box adds 70 on all sides: 2 · 100.80 + 140 = 341.60.
    for (const auto& c : cases) {
        const auto island = islandOf(c.members, c.links, c.hub);
        EXPECT_NEAR(island.width, c.width, 0.01) << c.name;
        EXPECT_NEAR(island.height, c.height, 0.01) << c.name;
        for (const auto& [id, p] : c.expected) {
            EXPECT_NEAR(positionOf(island, id).x, p.x, 0.01) << c.name << " " << id;
            EXPECT_NEAR(positionOf(island, id).y, p.y, 0.01) << c.name << " " << id;
        }
    }
}

// The keys apply in turn: importance from high to low, degree from high to low, name with numbers
// read as values, then id. An item with an importance, even a negative one, comes before one
// without, and NaN counts as missing. In most cases the ids run against the expected order, so a
// sort by id alone would fail.
TEST(GraphLayoutValues, LayoutOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<VaultItem> items;
        RML::ImportanceMap importance;
        RML::DegreeMap degree;
        std::vector<std::string> expected;
    } cases[] = {
        {"numbers by value", {item("a", "Note 10"), item("b", "Note 2")}, {}, {}, {"b", "a"}},
        {"same name by id", {item("b", "Same"), item("a", "Same")}, {}, {}, {"a", "b"}},
        {"importance first", {item("a", "A"), item("b", "B")}, {{"b", 0.2}}, {{"a", 5}}, {"b", "a"}},
        {"missing after zero", {item("a", "A"), item("b", "B")}, {{"b", 0.0}}, {}, {"b", "a"}},
        {"not a number like missing", {item("a", "A"), item("b", "B"), item("c", "C")},
         {{"a", nan}, {"c", 0.0}}, {}, {"c", "a", "b"}},
        {"negative before missing", {item("a", "A"), item("b", "B")}, {{"b", -0.5}}, {}, {"b", "a"}},
        {"degree second", {item("a", "A"), item("b", "B")}, {}, {{"b", 2}, {"a", 1}}, {"b", "a"}},
        {"CJK and emoji", {item("b", "笔记"), item("a", "📄 file")}, {}, {}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& v : RML::sortedInLayoutOrder(c.items, c.importance, c.degree)) got.push_back(v.id);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(GraphLayoutValues, LayoutDegreesCountPairsOnce) {
    const auto degree = RML::layoutDegrees(
        {link("a", "b"), link("b", "a"), link("a", "b"), link("c", "c"), link("a", "c")});
    // The three links between a and b, in either direction, count as one pair, which together with
    // c makes 2. For c the pair with a gives 1 and the self pair 2.
    EXPECT_EQ(degree.at("a"), 2);
    EXPECT_EQ(degree.at("b"), 1);
    EXPECT_EQ(degree.at("c"), 3);  // a self pair counts twice
}

TEST(GraphLayoutValues, PackingCandidatesAndLattice) {
    RML::Island first;
    first.width = 300;
    first.height = 200;
    // The centre comes first, then the four corners with a gap of 24 to the canvas edge: 450 - 150
    // - 24 = 276 and 325 - 100 - 24 = 201.
    EXPECT_EQ(RML::firstIslandCandidates(first, 900, 650),
              (std::vector<Point>{{0, 0}, {-276, 201}, {276, 201}, {-276, -201}, {276, -201}}));
    // An island 48 smaller than the canvas fills it up to the gaps: 450 - 426 - 24 = 0. All
    // corners fall on the centre and the repeats are dropped.
    first.width = 900 - 48;
    first.height = 650 - 48;
    EXPECT_EQ(RML::firstIslandCandidates(first, 900, 650), (std::vector<Point>{{0, 0}}));

    const auto lattice = RML::looseLattice(900, 650);
    // The lattice has a spacing of 70, with 11 columns from -360 to 340 and 7 rows from -225 to
    // 195, which makes 77 points. They are ordered outward from the centre, and the loose nodes
    // rely on that order.
    ASSERT_EQ(lattice.size(), 77u);
    EXPECT_EQ(std::vector<Point>(lattice.begin(), lattice.begin() + 6),
              (std::vector<Point>{{-10, -15}, {60, -15}, {-10, 55}, {-80, -15}, {60, 55}, {-80, 55}}));
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (const auto p : lattice) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    EXPECT_EQ((std::vector<double>{minX, maxX, minY, maxY}), (std::vector<double>{-360, 340, -225, 195}));
}

// An island with a single member at its own centre, so the position packed for the member is also
// the centre of the island's rectangle.
RML::Island squareIsland(const std::string& id, double side, int rank) {
    RML::Island island;
    island.positions = {{id, {0, 0}}};
    island.width = island.height = side;
    island.size = 1;
    island.bestRank = rank;
    return island;
}

TEST(GraphLayoutValues, IslandPacking) {
    const Rect canvas{-450, -325, 900, 650};
    // Ring search: the centre when nothing is placed; around a 100-point square the nearest free ring point,
    // the first in ring order of equally near ones (ring 3, below the centre).
    EXPECT_EQ(RML::ringSearchCenter({}, 10, 10, 24, canvas), (Point{0, 0}));
    // The new square needs at least 50 + 24 + 5 = 79 from the centre, so ring points closer than
    // that are rejected.
    EXPECT_EQ(RML::ringSearchCenter({Rect::centered({0, 0}, 100, 100)}, 10, 10, 24, canvas), (Point{0, -108}));

    // One island that fits (the top left candidate of a 300-point square): contained and visible count it.
    const std::vector<RML::Island> one{squareIsland("a", 300, 0)};
    // The start follows from the same sum as the corner candidates: 450 - 150 - 24 = 276 and 325 -
    // 150 - 24 = 151.
    const auto single = RML::packIslands(one, {-276, 151}, 24, canvas);
    EXPECT_EQ(single.positions.at("a"), (Point{-276, 151}));
    const auto score = RML::scorePacking(single.positions, single.placed, one, canvas);
    EXPECT_EQ(score.contained, 1);
    EXPECT_EQ(score.visible, 1);
    EXPECT_EQ(score.spread, 1);

    // Islands after the 81st go into shelf rows from the canvas's left edge, 24 below the lowest rectangle.
    std::vector<RML::Island> many;
    // 83 islands leave two for the shelf, which tests both its start and the step to the next
    // place in the row.
    for (int i = 0; i < 83; ++i) many.push_back(squareIsland("m" + std::to_string(i), 10, i));
    const auto packed = RML::packIslands(many, {0, 0}, 24, canvas);
    ASSERT_EQ(packed.placed.size(), 83u);
    double lowest = 0;
    for (std::size_t i = 0; i < 81; ++i) {
        // Starting from 0 is enough, because the first island sits at the centre and already
        // reaches down to -5.
        lowest = std::min(lowest, packed.placed[i].minY());
        EXPECT_TRUE(canvas.containsRect(packed.placed[i])) << i;  // found by the scan inside the canvas
    }
    // Half a side is added to go from edge to centre: -450 + 5 = -445 across, and 24 + 5 below the
    // lowest edge. The next island follows after its own side of 10 and the gap of 24.
    EXPECT_EQ(packed.positions.at("m81"), (Point{-445, lowest - 24 - 5}));
    EXPECT_EQ(packed.positions.at("m82"), (Point{-445 + 10 + 24, lowest - 24 - 5}));
}

TEST(GraphLayoutValues, LooseNodes) {
    const auto lattice = RML::looseLattice(900, 650);
    // Returns lattice.size() for a point that is not on the lattice, and the loop below uses that
    // as its sign for the grid. Exact comparison works because lattice points are handed out
    // unchanged.
    auto indexOf = [&](Point p) {
        return static_cast<std::size_t>(std::find(lattice.begin(), lattice.end(), p) - lattice.begin());
    };
    // No island: loose nodes of diameter 54 take lattice points at least 112 apart, each after the last one
    // tried (a point rejected for one node is not offered to the next).
    std::vector<std::string> loose;
    RML::DiameterMap diameters;
    for (int i = 0; i < 40; ++i) {
        loose.push_back("l" + std::to_string(i));
        diameters[loose.back()] = 54;
    }
    RML::PositionMap positions;
    // No island exists here, but the width 700 and height 200 still decide at which ring the grid
    // begins once the lattice is used up.
    RML::placeLooseNodes(positions, {}, loose, diameters, 900, 650, 700, 200);
    ASSERT_EQ(positions.size(), loose.size());
    EXPECT_EQ(positions.at("l0"), lattice.front());
    std::size_t lastIndex = 0;
    bool onGrid = false;
    for (std::size_t i = 0; i < loose.size(); ++i) {
        const Point p = positions.at(loose[i]);
        const std::size_t at = indexOf(p);
        if (at == lattice.size()) {
            // Past the lattice: cells of the grid from ring ⌈max(700/300, 200/330)⌉ = 3 outward.
            onGrid = true;
            // Rounding recovers the cell, and multiplying back has to give the same point exactly,
            // so a node that is merely near a cell centre fails.
            const int cx = static_cast<int>(std::lround(p.x / 150)), cy = static_cast<int>(std::lround(p.y / 165));
            EXPECT_EQ(p, (Point{150.0 * cx, 165.0 * cy})) << loose[i];
            EXPECT_GE(std::max(std::abs(cx), std::abs(cy)), 3) << loose[i];
            continue;
        }
        EXPECT_FALSE(onGrid) << loose[i] << " back on the lattice";
        // The first node is left out because its index 0 cannot be greater than the starting
        // value. After it the index must rise strictly, since the search does not go back.
        if (i > 0) EXPECT_GT(at, lastIndex) << loose[i];
        lastIndex = at;
        // Neighbouring lattice points are 70 apart, or 99 on the diagonal, both under 112. The
        // distance is checked only between nodes that are both on the lattice.
        for (std::size_t j = 0; j < i; ++j)
            if (indexOf(positions.at(loose[j])) != lattice.size())
                EXPECT_GE(distance(p, positions.at(loose[j])), 112) << loose[i] << " " << loose[j];
    }
    // No two nodes can share a block of 2 × 2 lattice points, and 6 × 4 such blocks cover the
    // lattice. At most 24 of the 40 nodes can stay on it.
    EXPECT_TRUE(onGrid);  // 40 nodes 112 apart do not fit on a 900 × 650 lattice
}

TEST(GraphLayoutValues, RingCellsAndOccupiedCells) {
    using C = RML::Cell;
    EXPECT_EQ(RML::ringCells(1), (std::vector<C>{{-1, -1}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 1}}));
    const auto ring2 = RML::ringCells(2);
    ASSERT_EQ(ring2.size(), 16u);
    // The last six cells are the left and right sides, row by row from -1 to 1. The order is
    // pinned because a search that takes the first free cell depends on it.
    EXPECT_EQ(std::vector<C>(ring2.begin() + 10, ring2.end()),
              (std::vector<C>{{-2, -1}, {2, -1}, {-2, 0}, {2, 0}, {-2, 1}, {2, 1}}));

    // Links alone: what they mark beyond their end nodes' own cells.
    const RML::PositionMap far{{"a", {0, 0}}, {"b", {110, 0}}, {"c", {3000, 0}}, {"d", {3000, 0}}};
    const auto nodesOnly = RML::occupiedCells(far, {});
    const auto withLinks = RML::occupiedCells(far, {link("a", "b"), link("c", "d")});
    EXPECT_EQ(nodesOnly, withLinks);  // both links' samples fall in cells their ends already mark
    const RML::PositionMap single{{"a", {0, 0}}};
    // A node marks the cells whose centre is within 125 across and 135 up or down. Cells are 150 ×
    // 165, so a node in the middle of a cell marks that cell alone.
    const auto cells = RML::occupiedCells(single, {});
    EXPECT_TRUE(cells.contains(C{0, 0}));
    EXPECT_FALSE(cells.contains(C{1, 0}));  // 150 away: not within 125
    EXPECT_FALSE(cells.contains(C{0, 1}));  // 165 away: not within 135
    const RML::PositionMap near{{"a", {70, 0}}};
    EXPECT_TRUE(RML::occupiedCells(near, {}).contains(C{1, 0}));  // 80 from cell (1, 0)
}

TEST(GraphLayoutValues, LinkSamplesMarkCells) {
    using C = RML::Cell;
    // A link 110 long from (0, 0): samples at 0, 55 and 110 mark the cells (0, 0) and (1, 0) only.
    RML::PositionMap positions{{"a", {0, 0}}, {"b", {110, 0}}};
    const auto cells = RML::occupiedCells(positions, {link("a", "b")});
    EXPECT_TRUE(cells.contains(C{0, 0}));
    EXPECT_TRUE(cells.contains(C{1, 0}));
    // A long link marks the cells along its way, which its ends alone do not.
    RML::PositionMap longLink{{"a", {0, 0}}, {"b", {1500, 0}}};
    const auto alone = RML::occupiedCells(longLink, {});
    const auto sampled = RML::occupiedCells(longLink, {link("a", "b")});
    // The centre of cell 5 is at 750, halfway between the ends and far outside the reach of
    // either, so only the samples along the link can mark it.
    EXPECT_FALSE(alone.contains(C{5, 0}));
    EXPECT_TRUE(sampled.contains(C{5, 0}));
}

TEST(GraphLayoutValues, OverlapSeparation) {
    // The map has no order of its own, which is why the order of treatment is passed separately.
    auto nodesAt = [](std::vector<std::tuple<std::string, Point, std::optional<double>>> spec) {
        std::unordered_map<std::string, RML::Node> nodes;
        for (auto& [id, p, importance] : spec) nodes[id] = RML::Node{item(id, id), importance, p};
        return nodes;
    };
    const struct {
        const char* name;
        std::vector<std::tuple<std::string, Point, std::optional<double>>> nodes;
        std::vector<std::string> order;
        // A node that is too close goes to the first free spot on a ring of radius 140 around its
        // own place, beginning at positive x: 73.9 + 140 = 213.9. A node at exactly the clearance
        // stays, so the test for overlap is strict.
        Point secondAfter;
    } cases[] = {
        {"same point", {{"a", {0, 0}, {}}, {"b", {0, 0}, {}}}, {"a", "b"}, {140, 0}},
        {"exactly the clearance", {{"a", {0, 0}, {}}, {"b", {74, 0}, {}}}, {"a", "b"}, {74, 0}},
        {"just inside", {{"a", {0, 0}, {}}, {"b", {73.9, 0}, {}}}, {"a", "b"}, {213.9, 0}},
        {"large node needs 101", {{"a", {0, 0}, 1.0}, {"b", {100.9, 0}, {}}}, {"a", "b"}, {240.9, 0}},
        {"large node clear at 101", {{"a", {0, 0}, 1.0}, {"b", {101, 0}, {}}}, {"a", "b"}, {101, 0}},
    };
    for (const auto& c : cases) {
        auto nodes = nodesAt(c.nodes);
        // The first node in the order has to keep its place exactly, so its position is read
        // before the call.
        const Point first = nodes.at(c.order[0]).position;
        RML::separateOverlaps(nodes, c.order);
        EXPECT_EQ(nodes.at(c.order[0]).position, first) << c.name;
        EXPECT_NEAR(nodes.at(c.order[1]).position.x, c.secondAfter.x, 1e-9) << c.name;
        EXPECT_NEAR(nodes.at(c.order[1]).position.y, c.secondAfter.y, 1e-9) << c.name;
    }
    // Ring 1 full: a node boxed in by twelve others moves on to ring 2 (radius 280).
    std::vector<std::tuple<std::string, Point, std::optional<double>>> spec{{"centre", {0, 0}, {}}};
    std::vector<std::string> order{"centre"};
    for (int i = 0; i < 12; ++i) {
        // Neighbours on this circle are 2 · 140 · sin 15° ≈ 72.5 apart, a little under the
        // clearance of 74. Widening the circle or using fewer nodes could open a free spot on ring
        // 1 and change the result.
        const double t = 2 * M_PI * i / 12;
        spec.emplace_back("r" + std::to_string(i), Point{140 * std::cos(t), 140 * std::sin(t)}, std::nullopt);
        order.push_back("r" + std::to_string(i));
    }
    spec.emplace_back("late", Point{0, 0}, std::nullopt);
    order.push_back("late");
    auto boxed = nodesAt(spec);
    RML::separateOverlaps(boxed, order);
    // Only the distance is pinned, not the direction, so the node may take any free spot on ring
    // 2.
    EXPECT_NEAR(distance(boxed.at("late").position, {0, 0}), 280, 1e-9);
}

TEST(GraphLayoutValues, Orderings) {
    ItemLink w = link("1", "2"), x = link("3", "4"), y = link("5", "6");
    w.id = "w", x.id = "x", y.id = "y";
    w.score = 0.5, x.score = 0.5;
    std::vector<ItemLink> links{y, x, w};
    orderings::sortLinksByRank(links);
    // w and x have the same score and are ordered by id; y was given no score and comes last.
    EXPECT_EQ((std::vector<std::string>{links[0].id, links[1].id, links[2].id}), (std::vector<std::string>{"w", "x", "y"}));

    std::vector<std::string> ids{"pos", "missing", "neg", "zero"};
    orderings::sortByValueMap(ids, {{"pos", 1.0}, {"neg", -1.0}, {"zero", 0.0}});
    // Values go from low to high and a missing one counts as 0. It ties with zero, and the id then
    // decides.
    EXPECT_EQ(ids, (std::vector<std::string>{"neg", "missing", "zero", "pos"}));

    // With half axes 2 and 1 the points (0, 1), (2, 0) and (-2, 0) all lie on the ellipse, at a
    // measure of 1. Such ties go to the smaller x, which keeps the order the same from run to run.
    EXPECT_TRUE(orderings::ellipseBefore({0, 1}, {2, 0}, 2, 1));
    EXPECT_TRUE(orderings::ellipseBefore({-2, 0}, {2, 0}, 2, 1));
    EXPECT_FALSE(orderings::ellipseBefore({2, 0}, {-2, 0}, 2, 1));

    std::vector<RML::Island> islands(3);
    islands[0].size = 3, islands[0].bestRank = 2;
    islands[1].size = 5, islands[1].bestRank = 7;
    islands[2].size = 5, islands[2].bestRank = 1;
    // Larger islands come first, and the better rank decides between equal sizes. So the two
    // islands of size 5 come out as ranks 1 and 7, and the one of size 3 is last although its rank
    // is 2.
    RML::sortIslands(islands);
    EXPECT_EQ((std::vector<int>{islands[0].bestRank, islands[1].bestRank, islands[2].bestRank}),
              (std::vector<int>{1, 7, 2}));

    // Compares by character code and not by alphabet, so capitals come before small letters.
    EXPECT_TRUE(orderings::stringBefore("Z", "a"));
    // Neither form may come before the other. A comparison of the bytes would put the decomposed
    // form first, since it begins with a plain e.
    EXPECT_FALSE(orderings::stringBefore("e\xCC\x81", "\xC3\xA9"));  // decomposed é equals precomposed é
    EXPECT_FALSE(orderings::stringBefore("\xC3\xA9", "e\xCC\x81"));
}

TEST(GraphLayoutValues, SpatialGrid) {
    using G = RelationshipSpatialGrid;
    EXPECT_EQ(G::cellKey({240, 0}, 240)->x, 1);
    // The cell is rounded down, not towards zero. Truncation would put -0.0001 in cell 0, and the
    // cells around the axes would be twice as wide as the others.
    EXPECT_EQ(G::cellKey({-0.0001, 0}, 240)->x, -1);
    EXPECT_EQ(G::cellKey({239.99, -0.5}, 240), (G::Cell{0, -1}));
    // The key is optional: a coordinate that is not a number, or whose cell number is too large to
    // hold, has no cell.
    EXPECT_FALSE(G::cellKey({std::numeric_limits<double>::quiet_NaN(), 0}, 240));
    EXPECT_FALSE(G::cellKey({1e300, 0}, 240));

    G grid;
    grid.insert("a", {10, 10});
    // Both points fall in the same cell and an id is held once per cell, so nothing is added.
    grid.insert("a", {20, 20});
    EXPECT_EQ(grid.cells().size(), 1u);
    // The query works by cells. The empty rectangle at (5, 5) still finds a, which is not at that
    // point but in the same cell, so a caller that needs exact hits has to test further.
    EXPECT_EQ(grid.itemIDs({5, 5, 0, 0}), (std::unordered_set<std::string>{"a"}));
    grid.move("ghost", {1, 1}, {2, 2});  // one cell: nothing happens, not even a check
    EXPECT_EQ(grid.cells().size(), 1u);
    // The old position has to lead to the cell that holds the id, because the grid finds the entry
    // through it. The emptied cell is dropped, so one cell remains: 500 / 240 rounds down to 2.
    grid.move("a", {10, 10}, {500, 10});
    ASSERT_EQ(grid.cells().size(), 1u);
    EXPECT_EQ(grid.cells().begin()->first, (G::Cell{2, 0}));
    grid.insert("b", {-10, -10});
    // The rectangle runs from -1 to 599 across and from -1 to 1 upwards, so it touches the cells
    // -1 to 2 and -1 to 0. That takes in b in cell (-1, -1) as well as a in cell (2, 0).
    EXPECT_EQ(grid.itemIDs({-1, -1, 600, 2}), (std::unordered_set<std::string>{"a", "b"}));
    // The area spans over eight million cells along each axis. The query can finish only if it
    // does not visit them one by one.
    EXPECT_EQ(grid.itemIDs({-1e9, -1e9, 2e9, 2e9}), (std::unordered_set<std::string>{"a", "b"}));
    // Takes the current position, not the one from the insert. The cell that is left belongs to b.
    grid.remove("a", {500, 10});
    EXPECT_EQ(grid.cells().size(), 1u);
    grid.insert("c", {std::numeric_limits<double>::infinity(), 0});  // refused
    EXPECT_EQ(grid.cells().size(), 1u);

    RML::Result layout;
    layout.nodes["n"] = RML::Node{item("n", "n"), std::nullopt, {-27, 50}};
    // The node has a radius of 27, so at x = -27 it just reaches the left edge, and touching
    // counts. The next check moves it by 0.0001 and it no longer does.
    EXPECT_TRUE(RML::nodeTouchesRect(layout, "n", {0, 0, 100, 100}));
    layout.nodes["n"].position = {-27.0001, 50};
    EXPECT_FALSE(RML::nodeTouchesRect(layout, "n", {0, 0, 100, 100}));
    // An id that is not in the layout gives false instead of an error.
    EXPECT_FALSE(RML::nodeTouchesRect(layout, "other", {0, 0, 100, 100}));
}

}  // namespace
}  // namespace tessaril::graph

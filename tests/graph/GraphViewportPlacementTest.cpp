/*
 * Checks how new nodes find a place on the canvas without covering nodes, labels or links that are
 * already there. A placement holds the viewport, a text measurer and the rectangles and segments
 * taken so far; it turns a node into a footprint of body and label and looks for the nearest
 * centre where that footprint is free. placeInViewport adds each new node to the result and its
 * space to the placement, so later nodes avoid earlier ones.
 */
#include <gtest/gtest.h>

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

RML::RelationshipCanvasPlacement placementIn(Rect viewport) {
    RML::RelationshipCanvasPlacement placement;
    placement.viewport = viewport;
    // A fixed 6.5 per character and a height of 14 make the label sizes independent of installed
    // fonts.
    placement.measurer = [](const std::string& text) { return Size{6.5 * static_cast<double>(text.size()), 14}; };
    return placement;
}

// Both rectangles are relative to the node's centre. The label is the measured text plus 6 in each
// direction, centred on x = 0: "abcd" is 26 × 14, giving 32 × 20. The second argument is the width
// of the label as drawn, and the larger width wins, so 100 gives 106 while 0 leaves the measured
// one.
TEST(GraphViewportPlacement, Footprint) {
    const auto placement = placementIn({});
    const RML::Node plain{item("abcd"), std::nullopt, {}};
    const auto [body, label] = placement.footprint(plain, 0);
    EXPECT_EQ(body, (Rect{-37, -40, 74, 77}));
    EXPECT_EQ(label, (Rect{-16, -52, 32, 20}));  // "abcd": 26 wide, 14 high
    EXPECT_EQ(placement.footprint(plain, 100).second, (Rect{-53, -52, 106, 20}));  // the drawn label is wider
    const RML::Node large{item("abcd"), 1.0, {}};
    // Full importance lifts the label by 27, from -52 to -79, and leaves its size alone.
    EXPECT_EQ(placement.labelFrame(large), (Rect{-16, -79, 32, 20}));
    EXPECT_NEAR(placement.footprint(large, 0).first.width, 64 + 66.2, 1e-9);  // the crown reaches past the halo
}

// The body reaches 37 to either side of the centre. The right edge at 500 therefore holds the
// centre at 463, and an obstacle or link at x = 100 with a gap of 6 pushes it to 100 - 6 - 37 =
// 57. A gap of exactly 6 is enough. A body of 74 × 77 cannot fit into 10 × 10, so there is no
// answer.
TEST(GraphViewportPlacement, NearestFreeCentre) {
    const struct {
        const char* name;
        Rect viewport;
        std::vector<Rect> occupied;
        std::vector<RML::RelationshipCanvasPlacement::Segment> segments;
        Point preferred;
        std::optional<Point> expected;
    } cases[] = {
        {"empty canvas: the preferred point", {-500, -500, 1000, 1000}, {}, {}, {10, 20}, Point{10, 20}},
        {"clamped into the viewport", {-500, -500, 1000, 1000}, {}, {}, {10000, 0}, Point{463, 0}},
        {"exactly 6 from an obstacle is free", {-500, -500, 1000, 1000}, {{100, -1000, 50, 2000}}, {}, {100, 0},
         Point{57, 0}},
        {"exactly 6 from a link is free", {-500, -500, 1000, 1000}, {}, {{{100, -1000}, {100, 1000}}}, {100, 0},
         Point{57, 0}},
        {"footprint larger than the area", {0, 0, 10, 10}, {}, {}, {5, 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto placement = placementIn(c.viewport);
        placement.occupied = c.occupied;
        placement.segments = c.segments;
        const auto footprint = placement.footprint(RML::Node{item("abcd"), std::nullopt, {}}, 0);
        EXPECT_EQ(placement.nearestFreeCenter(c.preferred, c.viewport, 6, footprint), c.expected) << c.name;
    }
}

TEST(GraphViewportPlacement, NewItemsFillTheViewport) {
    RML::Result result;
    RelationshipSpatialGrid grid;
    result.nodes["old"] = RML::Node{item("old"), std::nullopt, {0, 0}};
    grid.insert("old", {0, 0});
    auto placement = placementIn({-400, -300, 800, 600});
    ItemLink link;
    link.sourceItemID = "new1";
    link.targetItemID = "old";
    // "old" is passed in again but already has a node, so it keeps its position and stays out of
    // the order, which lists just the newly placed ids.
    RML::placeInViewport({item("old"), item("new1"), item("new2")}, result, grid, {}, placement, {link}, {0, 0});
    EXPECT_EQ(result.order, (std::vector<std::string>{"new1", "new2"}));
    EXPECT_EQ(result.nodes.at("old").position, (Point{0, 0}));
    // Each new node's footprint misses the others' by 6 points or more and stays inside the viewport.
    std::vector<std::pair<Rect, Rect>> footprints;
    for (const char* id : {"old", "new1", "new2"}) {
        const RML::Node& node = result.nodes.at(id);
        auto [body, label] = placement.footprint(node, 0);
        for (Rect* r : {&body, &label}) r->x += node.position.x, r->y += node.position.y;
        footprints.emplace_back(body, label);
        if (std::string(id) != "old") {
            EXPECT_TRUE(placement.viewport.containsRect(body)) << id;
            EXPECT_TRUE(placement.viewport.containsRect(label)) << id;
        }
    }
    // Growing by 5.999 instead of 6 lets a gap of exactly 6 pass despite rounding.
    for (std::size_t i = 0; i < footprints.size(); ++i)
        for (std::size_t j = i + 1; j < footprints.size(); ++j)
            for (const Rect& a : {footprints[i].first, footprints[i].second})
                for (const Rect& b : {footprints[j].first, footprints[j].second})
                    EXPECT_FALSE(a.grown(5.999).intersects(b)) << i << " " << j;
    // Reserved: the old node and both new ones; a link segment from new1 to old.
    EXPECT_EQ(placement.occupied.size(), 6u);
    EXPECT_EQ(placement.segments.size(), 1u);
}

// Past a full viewport, new nodes go on rings outward from the preferred point, nearest ring first, each
// keeping its footprint 6 points clear of every other node and label.
TEST(GraphViewportPlacement, ItemsBeyondAFullViewportGoOutwardAndKeepClearOfEachOther) {
    RML::Result result;
    RelationshipSpatialGrid grid;
    // Far too small on purpose: 160 bodies of 74 × 77 need about 912,000 square units, and the
    // viewport has 240,000.
    auto placement = placementIn({-300, -200, 600, 400});
    std::vector<VaultItem> items;
    std::vector<ItemLink> links;
    for (int n = 0; n < 160; ++n) {
        items.push_back(item("n" + std::to_string(n) + std::string(n % 4, 'x')));
        if (n > 0 && n % 3 == 0) {
            ItemLink link;
            link.sourceItemID = items.back().id;
            // n / 2 is below n, so the target is already in the list: item 9 links to item 4.
            link.targetItemID = items[n / 2].id;
            links.push_back(link);
        }
    }
    const Point preferred{20, -10};
    RML::placeInViewport(items, result, grid, {}, placement, links, preferred);
    ASSERT_EQ(result.order.size(), items.size());
    std::vector<std::pair<Rect, Rect>> footprints;
    double lastOutside = 0;
    for (const auto& id : result.order) {
        const RML::Node& node = result.nodes.at(id);
        auto [body, label] = placement.footprint(node, 0);
        for (Rect* r : {&body, &label}) r->x += node.position.x, r->y += node.position.y;
        footprints.emplace_back(body, label);
        // A node counts as outside once its body or its label crosses the edge. Walking in
        // placement order, the distance of such nodes must not shrink, which is what filling the
        // nearest ring first means.
        if (!placement.viewport.containsRect(body) || !placement.viewport.containsRect(label)) {
            const double d = distance(node.position, preferred);
            EXPECT_GE(d, lastOutside - 1e-9) << id;
            lastOutside = d;
        }
    }
    EXPECT_GT(lastOutside, 0);  // the viewport held only some of them
    for (std::size_t i = 0; i < footprints.size(); ++i)
        for (std::size_t j = i + 1; j < footprints.size(); ++j)
            for (const Rect& a : {footprints[i].first, footprints[i].second})
                for (const Rect& b : {footprints[j].first, footprints[j].second})
                    EXPECT_FALSE(a.grown(5.999).intersects(b)) << result.order[i] << " " << result.order[j];
}

TEST(GraphViewportPlacement, EntryUsesTheViewportWithoutLinks) {
    RML::LayoutInput input;
    input.items = {item("a"), item("b")};
    input.placement = placementIn({1000, 1000, 800, 600});
    input.center = {1400, 1300};
    const auto result = RML::layout(input);
    // With nothing in the way the first node lands exactly on the requested centre. The viewport
    // lies far from the origin, so a layout around (0, 0) would fail here.
    EXPECT_EQ(result.nodes.at(result.order.front()).position, (Point{1400, 1300}));
    for (const auto& [id, node] : result.nodes) EXPECT_TRUE(input.placement->viewport.contains(node.position)) << id;
}

}  // namespace
}  // namespace tessaril::graph

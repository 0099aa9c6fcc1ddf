/*
 * Checks rules that the relationship map layout must keep on generated graphs, such as repeatable
 * positions, clearance between nodes and crossing counts that do not rise. Graphs come from fixed
 * seeds through seededGraph, become layout input through inputOf and go through RML::layout, or
 * through its stages one at a time where a test needs the state in between. Clocks and limits are
 * passed in, so time stands still or advances by a known step and the cut-off tests do not depend
 * on the speed of the machine. Several tests also count how often something moved, because a stage
 * that did nothing would keep the other rules too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

// The limits hold the address of the clock, so the clock has to outlive them; the tests keep it in
// a local variable for that reason. The default token can never ask for a stop, and the deadline
// stays at the default of LayoutLimits.
RML::LayoutLimits on(const platform::Clock& clock, std::stop_token stop = {}, std::int64_t work = 8'000'000) {
    RML::LayoutLimits limits;
    limits.clock = &clock;
    limits.stop = std::move(stop);
    limits.crossingWorkLimit = work;
    return limits;
}

// A small fixed generator: the same graphs on every platform.
struct Seeded {
    std::uint64_t state;
    std::uint64_t next() {
        // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is the same
        // everywhere. The shift drops the low 33 bits, the least random ones in a generator of
        // this form, and leaves a value below 2^31.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
    // Needs n above zero, since n is the divisor. The result lies in 0 to n - 1, so below(1) is 0
    // but still advances the state.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// The multiplier is odd, so different n give different first groups, and the ids do not sort in
// the order of n. For n = 1 the text is 9e3779b1-0000-4000-8000-000000000001. It has 36
// characters, which fit in the buffer with the terminator.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(n * 2654435761u), n);
    return text;
}

struct Graph {
    std::vector<VaultItem> items;
    std::vector<ItemLink> links;
    // A list rather than a map, so that a test can choose the order in which the layout's map is
    // filled.
    std::vector<std::pair<std::string, double>> importance;  // in insertion order
};

// Items with Latin, CJK, emoji and long names; importance missing, ordinary, negative, NaN or infinite;
// manual links in islands of every size, some semantic ones, self links and links to missing items.
Graph seededGraph(int count, int linkCount, std::uint64_t seed) {
    Seeded random{seed};
    Graph graph;
    const char* stems[] = {"Note ", "笔记 ", "📄 report ", "Café ", "A very long file name that goes on and on "};
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = uuid(i);
        // The number is drawn from about a third of the item count, 0 to 21 for 60 items, so names
        // can repeat and the layout order then has to fall back on the id. The + 2 keeps the bound
        // positive for a single item.
        item.name = stems[random.below(5)] + std::to_string(random.below(count / 3 + 2)) + ".md";
        graph.items.push_back(item);
        // One draw in seven leaves the item without an entry, which is not the same as an
        // importance of zero. The negative values run from -0.0 to -1.0 in quarters, and the
        // ordinary ones from 0 to 1.49, which goes past 1.0, where the node diameter stops
        // growing.
        switch (random.below(7)) {
            case 0: break;
            case 1: graph.importance.emplace_back(item.id, std::numeric_limits<double>::quiet_NaN()); break;
            case 2: graph.importance.emplace_back(item.id, -0.25 * random.below(5)); break;
            case 3: graph.importance.emplace_back(item.id, std::numeric_limits<double>::infinity()); break;
            default: graph.importance.emplace_back(item.id, random.below(150) / 100.0); break;
        }
    }
    // The test on count keeps below(0), a division by zero, from being reached when there are no
    // items.
    for (int l = 0; l < linkCount && count > 0; ++l) {
        ItemLink link;
        // Link ids start at 100000, far above the item numbers used here, so a link never shares
        // an id with an item.
        link.id = uuid(100000 + l);
        const int source = random.below(count);
        // Mostly near neighbours, so that islands of many sizes form.
        const int target = std::min(count - 1, source + 1 + random.below(std::max(1, count / 40)));
        link.sourceItemID = graph.items[source].id;
        link.targetItemID = graph.items[target].id;
        // Nine of the twelve outcomes leave the link as built. The missing target needs an id that
        // no item can have, and the word in front of the number ensures that.
        switch (random.below(12)) {
            case 0: link.targetItemID = link.sourceItemID; break;
            case 1: link.targetItemID = "missing-" + std::to_string(l); break;
            case 2: link.kind = ItemLink::Kind::semantic; link.score = 0.5; break;
            default: break;
        }
        graph.links.push_back(link);
    }
    return graph;
}

RML::LayoutInput inputOf(const Graph& graph) {
    RML::LayoutInput input;
    input.items = graph.items;
    input.links = graph.links;
    // Assigning through the index fills the map in list order, so reversing the list changes the
    // history of the map but not its content.
    for (const auto& [id, value] : graph.importance) input.importance[id] = value;
    input.canvasSize = {1200, 800};
    return input;
}

struct GraphSize {
    int items;
    int links;
};
// The sizes without links reach the ring layout, the others mix islands with loose nodes. The
// largest one makes the pairwise check of FreshLayoutKeepsNodesApart look at 4,498,500 pairs, so a
// larger entry would cost time quadratically.
const GraphSize kSizes[] = {{1, 0}, {9, 0}, {9, 3}, {60, 40}, {400, 200}, {3000, 1800}};

// Item order and the internal order of the importance map must not reach the result. The links
// stay in their order, so this test says nothing about shuffled links.
TEST(GraphLayoutProperties, ShuffledInputGivesBitIdenticalPositions) {
    platform::FakeClock clock;
    for (const auto& size : kSizes) {
        const Graph graph = seededGraph(size.items, size.links, 7 + size.items);
        const auto first = RML::layout(inputOf(graph), on(clock));

        Graph shuffled = graph;
        Seeded random{99};
        // A Fisher-Yates shuffle from the back: i is the number of items not yet settled, and the
        // partner may be the item itself. Stopping at 1 also keeps the unsigned index from
        // wrapping when the list is empty.
        for (std::size_t i = shuffled.items.size(); i > 1; --i)
            std::swap(shuffled.items[i - 1], shuffled.items[random.below(static_cast<int>(i))]);
        std::reverse(shuffled.importance.begin(), shuffled.importance.end());
        RML::LayoutInput input = inputOf(shuffled);
        // A hash map iterates in an order that depends on its bucket count. With 8 entries this
        // one asks for at least 59 buckets, so a sum or a tie that followed the iteration order
        // would come out differently here.
        RML::ImportanceMap refilled(input.importance.size() * 7 + 3);  // another bucket layout
        for (auto it = shuffled.importance.rbegin(); it != shuffled.importance.rend(); ++it) refilled[it->first] = it->second;
        input.importance = std::move(refilled);
        const auto second = RML::layout(input, on(clock));

        ASSERT_EQ(first.order, second.order) << size.items;
        ASSERT_EQ(first.nodes.size(), static_cast<std::size_t>(size.items));
        for (const auto& [id, node] : first.nodes) {
            const Point p = node.position;
            const Point q = second.nodes.at(id).position;
            EXPECT_TRUE(isFinite(p)) << id;
            // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0. Such a
            // difference shows that the two runs took different steps.
            EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << size.items << " " << id;
        }
    }
}

TEST(GraphLayoutProperties, FreshLayoutKeepsNodesApart) {
    platform::FakeClock clock;
    for (const auto& size : kSizes) {
        const Graph graph = seededGraph(size.items, size.links, 31 + size.items);
        const auto result = RML::layout(inputOf(graph), on(clock));
        // The pointers stay valid because result is const and is not changed while they are in
        // use. They save a hash lookup in the inner loop.
        std::vector<const RML::Node*> nodes;
        for (const auto& id : result.order) nodes.push_back(&result.nodes.at(id));
        double worst = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const double di = RML::nodeDiameter(nodes[i]->importance);
            for (std::size_t j = i + 1; j < nodes.size(); ++j) {
                const double dj = RML::nodeDiameter(nodes[j]->importance);
                // Keeps the smallest spare room over all pairs. Two nodes of diameter 54 need 74
                // between their centres, so at a distance of 80 they leave 6, and at 70 they would
                // give -4 and fail the check below.
                worst = std::min(worst, distance(nodes[i]->position, nodes[j]->position) - RML::clearance(di, dj));
            }
        }
        if (nodes.size() > 1) {
            // The tolerance allows for rounding when two nodes stand at exactly the clearance. A
            // single node has no pair, so there is nothing to compare.
            EXPECT_GE(worst, -1e-9) << size.items;
        }
    }
}

TEST(GraphLayoutProperties, EdgesAreTheLinksBetweenLaidOutItems) {
    platform::FakeClock clock;
    const Graph graph = seededGraph(60, 60, 5);
    const auto result = RML::layout(inputOf(graph), on(clock));
    std::vector<std::string> expected;
    for (const auto& link : graph.links)
        if (result.nodes.contains(link.sourceItemID) && result.nodes.contains(link.targetItemID))
            expected.push_back(link.id);
    std::vector<std::string> got;
    for (const auto& edge : result.edges) got.push_back(edge.id);
    // Comparing the lists also fixes the order: edges come in the order of the input links. Self
    // links and semantic links stay, because both of their ends are laid out.
    EXPECT_EQ(got, expected);
    EXPECT_LT(got.size(), graph.links.size());  // the dangling ones are left out
}

// Positions after the fresh layout and overlap separation, before crossing reduction.
std::unordered_map<std::string, RML::Node> separatedNodes(const Graph& graph, std::vector<ItemLink>& kept,
                                                          std::vector<std::string>& order) {
    // Takes the layout's stages one by one. Both reference parameters are outputs and are emptied
    // first; kept receives the manual links, including self links and those to missing items.
    RML::LayoutInput input = inputOf(graph);
    kept.clear();
    for (const auto& link : graph.links)
        if (link.kind == ItemLink::Kind::manual) kept.push_back(link);
    // The degrees have to come first, because the sort uses them to break ties of importance and
    // the fresh layout takes the sorted items.
    const auto degree = RML::layoutDegrees(kept);
    const auto items = RML::sortedInLayoutOrder(input.items, input.importance, degree);
    const auto fresh = RML::freshLayout(items, kept, degree, input.importance, 900, 650);
    std::unordered_map<std::string, RML::Node> nodes;
    order.clear();
    for (const auto& item : items) {
        // Stays empty for an item without an entry, so that a missing importance is not mistaken
        // for zero.
        std::optional<double> importance;
        if (auto found = input.importance.find(item.id); found != input.importance.end()) importance = found->second;
        nodes[item.id] = RML::Node{item, importance, fresh.at(item.id)};
        order.push_back(item.id);
    }
    // The order decides who gives way: of two nodes that overlap, the earlier one keeps its place.
    RML::separateOverlaps(nodes, order);
    return nodes;
}

RML::PositionMap positionsOf(const std::unordered_map<std::string, RML::Node>& nodes) {
    RML::PositionMap positions;
    for (const auto& [id, node] : nodes) positions[id] = node.position;
    return positions;
}

// Two rows of nodes with every top node linked to the mirrored bottom node: every pair of links crosses.
std::pair<std::unordered_map<std::string, RML::Node>, std::vector<ItemLink>> crossedRows(int linkCount) {
    std::unordered_map<std::string, RML::Node> nodes;
    std::vector<ItemLink> links;
    for (int i = 0; i < linkCount; ++i) {
        for (const char* row : {"t", "b"}) {
            VaultItem item;
            item.id = std::string(row) + uuid(i);
            item.name = item.id;
            // Columns are 200 apart and rows 1000, well over the clearance of 74, so the start has
            // no overlap and a later move comes from the reduction.
            nodes[item.id] = RML::Node{item, std::nullopt, {200.0 * i, row[0] == 't' ? 0.0 : 1000.0}};
        }
    }
    for (int i = 0; i < linkCount; ++i) {
        ItemLink link;
        link.id = uuid(i);
        link.sourceItemID = "t" + uuid(i);
        // With the bottom row mirrored, top nodes i < j lead to bottom nodes in the opposite
        // order, so their links must cross. That gives n(n - 1) / 2 crossings, 780 for 40 links.
        link.targetItemID = "b" + uuid(linkCount - 1 - i);
        links.push_back(link);
    }
    return {nodes, links};
}

// The iteration order of the hash map differs between standard libraries, so the ids are sorted to
// give the reduction the same order everywhere.
std::vector<std::string> sortedIds(const std::unordered_map<std::string, RML::Node>& nodes) {
    std::vector<std::string> ids;
    for (const auto& [id, node] : nodes) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(GraphLayoutProperties, CrossingCountNeverRisesThroughReduction) {
    platform::FakeClock clock;
    int reduced = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // The seeds give 50 to 160 items and 42 to 174 links, which stays below the 300 links up
        // to which the reduction works.
        const Graph graph = seededGraph(40 + static_cast<int>(seed) * 10, 30 + static_cast<int>(seed) * 12, seed);
        std::vector<ItemLink> kept;
        std::vector<std::string> order;
        auto nodes = separatedNodes(graph, kept, order);
        // Shake the separated layout so that links cross, then separate again.
        Seeded random{seed};
        for (const auto& id : order) {
            nodes[id].position.x += random.below(600) - 300;
            nodes[id].position.y += random.below(600) - 300;
        }
        // The shake can put nodes on top of each other. Separating before the first count means
        // that the comparison below measures the reduction and not this step.
        RML::separateOverlaps(nodes, order);
        const int before = RML::linkCrossingCount(positionsOf(nodes), kept);
        RML::reduceCrossings(nodes, kept, order, on(clock));
        const int after = RML::linkCrossingCount(positionsOf(nodes), kept);
        EXPECT_LE(after, before) << seed;
        if (after < before) ++reduced;
    }
    // A reduction that never moved a node would satisfy the check in the loop, so at least one
    // seed has to improve.
    EXPECT_GT(reduced, 0);
}

TEST(GraphLayoutProperties, MoreThanThreeHundredLinksAreNotReduced) {
    platform::FakeClock clock;
    // Tests both sides of the bound: 300 links are still reduced, 301 leave all positions exactly
    // as they were.
    for (const int count : {300, 301}) {
        auto [nodes, links] = crossedRows(count);
        const auto before = nodes;
        RML::reduceCrossings(nodes, links, sortedIds(nodes), on(clock));
        int moved = 0;
        for (const auto& [id, node] : before) moved += nodes.at(id).position == node.position ? 0 : 1;
        if (count == 300) {
            EXPECT_GT(moved, 0);
        } else {
            EXPECT_EQ(moved, 0);
        }
    }
}

// A clock that moves forward by a fixed step every time it is read.
class SteppingClock final : public platform::Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    WallTime now() const override { return WallTime{}; }
    // The counter goes up after its use, so the first reading is 0 and reading k is (k - 1) steps.
    // It is mutable because the interface makes reading the clock a const call.
    SteadyTime steadyNow() const override { return SteadyTime{} + step_ * reads_++; }
    bool sleepUntil(SteadyTime, const std::stop_token&) const override { return true; }
    int reads() const { return reads_; }

private:
    std::chrono::milliseconds step_;
    mutable int reads_ = 0;
};

int movedNodes(const std::unordered_map<std::string, RML::Node>& before,
               const std::unordered_map<std::string, RML::Node>& after) {
    int moved = 0;
    // Compares exactly, so the smallest shift counts as a move. A node missing from after makes
    // at() throw and fails the test.
    for (const auto& [id, node] : before) moved += after.at(id).position == node.position ? 0 : 1;
    return moved;
}

TEST(GraphLayoutProperties, ReductionStopsAtItsLimits) {
    // These defaults are pinned because the readings expected below are worked out from the 1.5 s.
    EXPECT_EQ(RML::LayoutLimits{}.crossingWorkLimit, 8'000'000);
    EXPECT_EQ(RML::LayoutLimits{}.crossingDeadline, std::chrono::milliseconds(1500));
    auto [start, links] = crossedRows(40);
    const auto order = sortedIds(start);

    // A clock that never moves: the passes run.
    platform::FakeClock frozen;
    auto free = start;
    RML::reduceCrossings(free, links, order, on(frozen));
    EXPECT_GT(movedNodes(start, free), 0);

    // The deadline is 1.5 s after the passes begin: a clock at 1.5 s by its second reading stops before any move.
    SteppingClock late(std::chrono::milliseconds(1500));
    auto stopped = start;
    RML::reduceCrossings(stopped, links, order, on(late));
    EXPECT_EQ(movedNodes(start, stopped), 0);
    // The readings are 0 and 1500 ms. The first sets the deadline and the second equals it, so
    // reaching the deadline already counts as too late.
    EXPECT_EQ(late.reads(), 2);

    // Just short of it: one reading more, then the stop.
    SteppingClock almost(std::chrono::milliseconds(750));
    auto once = start;
    RML::reduceCrossings(once, links, order, on(almost));
    // The readings are 0, 750 and 1500 ms. The check at 750 passes, yet no node has moved, so the
    // clock is read again before the first move.
    EXPECT_EQ(almost.reads(), 3);
    EXPECT_EQ(movedNodes(start, once), 0);

    // Many small steps: the reduction stops as soon as 1.5 s have passed, whatever is left.
    SteppingClock ticking(std::chrono::milliseconds(1));
    auto partial = start;
    RML::reduceCrossings(partial, links, order, on(ticking));
    // The exact count holds only while 40 crossed links give the reduction more work than 1500
    // checks; with a smaller graph it could finish first.
    EXPECT_EQ(ticking.reads(), 1501);  // the deadline reading at 0 ms, then 1 ms to 1500 ms

    // A stop request, and a spent work budget, stop it before the first move as well.
    std::stop_source source;
    source.request_stop();
    auto cancelled = start;
    // The frozen clock cannot reach the deadline, so a stop here can come only from the token, and
    // in the next two calls only from the work budget.
    RML::reduceCrossings(cancelled, links, order, on(frozen, source.get_token()));
    EXPECT_EQ(movedNodes(start, cancelled), 0);
    auto spent = start;
    RML::reduceCrossings(spent, links, order, on(frozen, {}, 0));
    EXPECT_EQ(movedNodes(start, spent), 0);
    // A budget of a single candidate's work allows at most one move.
    auto little = start;
    RML::reduceCrossings(little, links, order, on(frozen, {}, 1));
    EXPECT_LE(movedNodes(start, little), 1);
}

TEST(GraphLayoutProperties, LayoutFollowsTheChosenKindOfLink) {
    platform::FakeClock clock;
    Graph graph;
    for (int i = 0; i < 6; ++i) {
        VaultItem item;
        item.id = uuid(i);
        item.name = "Item " + std::to_string(i);
        graph.items.push_back(item);
    }
    ItemLink semantic;
    semantic.id = "s";
    semantic.sourceItemID = uuid(4);
    semantic.targetItemID = uuid(5);
    semantic.kind = ItemLink::Kind::semantic;
    graph.links.push_back(semantic);
    RML::LayoutInput input = inputOf(graph);
    // Manual layout: nothing is linked, so the ring layout puts the first item at the origin.
    const auto manual = RML::layout(input, on(clock));
    EXPECT_EQ(manual.nodes.at(manual.order.front()).position, (Point{0, 0}));
    EXPECT_EQ(manual.edges.size(), 1u);  // edges hold both kinds
    // Semantic layout: the linked pair leads the order (higher degree) and forms an island.
    input.semantic = true;
    const auto semanticLayout = RML::layout(input, on(clock));
    // Both linked items have degree 1 and the others 0. Between the two, the name decides: Item 4
    // comes before Item 5.
    EXPECT_EQ(semanticLayout.order.front(), uuid(4));
    const Point a = semanticLayout.nodes.at(uuid(4)).position;
    const Point b = semanticLayout.nodes.at(uuid(5)).position;
    EXPECT_DOUBLE_EQ(a.x, b.x);
    // A pair stands 65 above and 65 below the centre of its island. Only the difference is tested,
    // because packing may shift the whole island.
    EXPECT_DOUBLE_EQ(a.y - b.y, 130);
}

TEST(GraphLayoutProperties, OffsetsMoveNodesBeforeSeparation) {
    platform::FakeClock clock;
    Graph graph = seededGraph(3, 0, 3);
    // Without importance all three nodes have diameter 54 and are ranked by name and id alone.
    graph.importance.clear();
    RML::LayoutInput input = inputOf(graph);
    const auto plain = RML::layout(input, on(clock));
    const std::string last = plain.order.back();
    // The shift is far larger than any clearance, so the separation that follows has no reason to
    // move the node again and the sum can be compared exactly.
    input.offsets[last] = {1000, -500};
    input.offsets["unknown"] = {5, 5};
    input.offsets[plain.order.front()] = {std::numeric_limits<double>::quiet_NaN(), 0};  // refused
    const auto moved = RML::layout(input, on(clock));
    EXPECT_EQ(moved.nodes.at(last).position.x, plain.nodes.at(last).position.x + 1000);
    EXPECT_EQ(moved.nodes.at(last).position.y, plain.nodes.at(last).position.y - 500);
    EXPECT_EQ(moved.nodes.at(plain.order.front()).position, plain.nodes.at(plain.order.front()).position);
}

}  // namespace
}  // namespace tessaril::graph

namespace tessaril::graph {
namespace {

TEST(GraphLayoutProperties, OptimiserKeepsCrossingsAndClearance) {
    platform::FakeClock clock;
    const RML::LabelMeasurer measurer = [](const std::string& text) {
        // The width counts bytes, not characters: a two-character CJK name of six bytes measures
        // 39.
        return Size{6.5 * static_cast<double>(text.size()), 14};
    };
    int movedGraphs = 0;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const Graph graph = seededGraph(80 * static_cast<int>(seed), 70 * static_cast<int>(seed), 50 + seed);
        auto result = RML::layout(inputOf(graph), on(clock));
        // Crowd the layout so that labels lie under neighbours, then separate again.
        for (auto& [id, node] : result.nodes) node.position = {node.position.x * 0.6, node.position.y * 0.6};
        RML::separateOverlaps(result.nodes, result.order);
        // Taken after the separation, so that movedGraphs counts moves of the optimiser alone.
        const auto before = result.nodes;
        RML::PositionMap positions;
        for (const auto& [id, node] : result.nodes) positions[id] = node.position;
        const int crossingsBefore = RML::linkCrossingCount(positions, result.edges);
        RML::optimizeLabelClearance(result.nodes, result.edges, result.order, measurer, on(clock));
        for (const auto& [id, node] : result.nodes) positions[id] = node.position;
        EXPECT_LE(RML::linkCrossingCount(positions, result.edges), crossingsBefore) << seed;
        bool moved = false;
        for (const auto& [id, node] : before) moved |= !(result.nodes.at(id).position == node.position);
        movedGraphs += moved ? 1 : 0;
        for (const auto& [id, node] : result.nodes) {
            for (const auto& [otherId, other] : result.nodes) {
                // Skips the node itself and takes a pair once. The largest graph, with 480 nodes,
                // still gives 114,960 pairs.
                if (id >= otherId) continue;
                EXPECT_GE(distance(node.position, other.position) + 1e-9,
                          RML::clearance(RML::nodeDiameter(node.importance), RML::nodeDiameter(other.importance)))
                    << seed << " " << id << " " << otherId;
            }
        }
    }
    EXPECT_GT(movedGraphs, 0);
}

}  // namespace
}  // namespace tessaril::graph

namespace tessaril::graph {
namespace {

TEST(GraphLayoutProperties, IncrementalPlacementIsDeterministicAndClear) {
    platform::FakeClock clock;
    for (const int count : {40, 400}) {
        const Graph graph = seededGraph(count, count, 77 + count);
        const auto fresh = RML::layout(inputOf(graph), on(clock));
        RML::LayoutInput input = inputOf(graph);
        // Every second item keeps its place; the others are placed around them.
        for (std::size_t i = 0; i < fresh.order.size(); i += 2)
            input.restoredPositions[fresh.order[i]] = fresh.nodes.at(fresh.order[i]).position;
        // With an even count the last item has an odd index, so the loop gave it no place. The
        // entry that is not finite must act as if it were absent, and the item still gets a finite
        // position.
        input.restoredPositions[fresh.order.back()] = {std::numeric_limits<double>::quiet_NaN(), 0};  // refused
        const auto first = RML::layout(input, on(clock));
        std::reverse(input.items.begin(), input.items.end());
        const auto second = RML::layout(input, on(clock));
        ASSERT_EQ(first.nodes.size(), static_cast<std::size_t>(count));
        for (const auto& [id, node] : first.nodes) {
            EXPECT_TRUE(isFinite(node.position)) << id;
            EXPECT_EQ(std::memcmp(&node.position, &second.nodes.at(id).position, sizeof(Point)), 0) << id;
            // Leaves out the refused entry, whose NaN would not equal anything.
            if (input.restoredPositions.contains(id) && isFinite(input.restoredPositions.at(id))) {
                EXPECT_EQ(node.position, input.restoredPositions.at(id)) << id;
            }
        }
    }
}

}  // namespace
}  // namespace tessaril::graph

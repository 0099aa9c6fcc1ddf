// The layout entry and a forced run's label optimiser on seeded graphs of 2,000 and 10,000 items, against
// Graphviz sfdp (gvLayout timed alone) on the same graphs. Counters: clearance violations (pairs of nodes
// closer than their clearance), link crossings and the bounding-box area in square points.
//   build-bench/bench/graph/tessaril_graph_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <graphviz/gvc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::graph;
namespace RML = RelationshipMapLayout;

// The enumerators' integer values travel through the benchmark arguments and into the random seed,
// so reordering them changes both the reported argument numbers and the generated graphs.
enum class Shape { islands, star, unlinked };

// A linear congruential generator whose state wraps modulo 2^64. The low bits of such a state
// repeat with short periods, so next() drops 33 of them and returns the upper 31, which also fit a
// non-negative int.
struct Seeded {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
    // Ranges over [0, 1) in steps of one millionth; 1 itself is never returned, at most 0.999999.
    double unit() { return static_cast<double>(next() % 1000000) / 1000000.0; }
};

// 60 % of the items in islands whose sizes follow a power law, each island a preferential-attachment tree
// with a few extra links; the rest loose. A star links every item to the first. Unlinked has no links.
RML::LayoutInput seededInput(int count, Shape shape) {
    // The seed depends only on count and shape, so all three benchmarks get the same graph for the
    // same arguments: 2,000 items as a star start from 2000 * 7919 + 1 = 15838001.
    Seeded random{static_cast<std::uint64_t>(count) * 7919 + static_cast<int>(shape)};
    RML::LayoutInput input;
    input.canvasSize = {1400, 900};
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        char id[40];
        // The unsigned product wraps modulo 2^32 and scatters the prefixes, so the ids do not sort
        // in creation order; item 1 starts with 9e3779b1.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(i * 2654435761u), i);
        item.id = id;
        item.name = "Document " + std::to_string(i) + ".pdf";
        input.items.push_back(item);
        // About a third of the items get an importance; the others stay out of the map, which
        // measure() passes on as nullopt. Each draw shifts all later ones, so adding or moving one
        // changes the links too.
        if (random.next() % 3 == 0) input.importance[item.id] = random.unit();
    }
    auto addLink = [&](int a, int b) {
        ItemLink link;
        link.id = std::to_string(input.links.size());
        link.sourceItemID = input.items[a].id;
        link.targetItemID = input.items[b].id;
        input.links.push_back(link);
    };
    if (shape == Shape::star) {
        for (int i = 1; i < count; ++i) addLink(0, i);
    } else if (shape == Shape::islands) {
        const int linked = count * 6 / 10;
        int at = 0;
        while (at < linked) {
            // A draw of 0 gives size 2, 0.5 gives 4, and the factor 0.99 keeps the base above
            // 0.01, which caps an island at 502. The last island is cut to the items left and may
            // be a single item without links.
            const int size = std::min(linked - at, std::max(2, static_cast<int>(2 / std::pow(1 - random.unit() * 0.99, 1.2))));
            std::vector<int> degree(size, 0);
            for (int k = 1; k < size; ++k) {
                // The parent comes from the k items already joined, so the island stays connected
                // with size - 1 links. Half the time the draw is replaced by the item of highest
                // degree, the earliest on a tie, which grows hubs.
                int parent = static_cast<int>(random.next() % k);
                if (random.next() % 2 == 0) parent = static_cast<int>(std::max_element(degree.begin(), degree.begin() + k) - degree.begin());
                addLink(at + parent, at + k);
                ++degree[parent];
                ++degree[k];
            }
            // Islands under 8 items get no extra link; one of 20 gets 2 on top of its 19 tree
            // links.
            for (int extra = 0; extra < size / 8; ++extra)
                addLink(at + static_cast<int>(random.next() % size), at + static_cast<int>(random.next() % size));
            at += size;
        }
    }
    return input;
}

struct Quality {
    double violations = 0;
    double crossings = 0;
    double area = 0;
};

// Judges both engines' positions by the same node diameters and clearances, taken from the input's
// importance.
Quality measure(const std::vector<std::pair<std::string, Point>>& positions, const RML::LayoutInput& input) {
    Quality q;
    RML::PositionMap map;
    RelationshipSpatialGrid grid;
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (const auto& [id, p] : positions) {
        map[id] = p;
        grid.insert(id, p);
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    auto diameter = [&](const std::string& id) {
        auto found = input.importance.find(id);
        return RML::nodeDiameter(found == input.importance.end() ? std::nullopt : std::optional<double>(found->second));
    };
    for (const auto& [id, p] : positions) {
        const double d = diameter(id);
        // The window reaches 128 points to each side, so it has to stay at least as wide as the
        // largest clearance. Comparing ids counts each pair once and skips the node itself.
        for (const auto& other : grid.itemIDs({p.x - 128, p.y - 128, 256, 256}))
            if (id < other && distance(p, map.at(other)) < RML::clearance(d, diameter(other))) ++q.violations;
    }
    q.crossings = RML::linkCrossingCount(map, input.links);
    q.area = positions.empty() ? 0 : (maxX - minX) * (maxY - minY);
    return q;
}

void report(benchmark::State& state, const Quality& q) {
    state.counters["violations"] = q.violations;
    state.counters["crossings"] = q.crossings;
    state.counters["area"] = q.area;
}

void OursLayout(benchmark::State& state) {
    const auto input = seededInput(static_cast<int>(state.range(0)), static_cast<Shape>(state.range(1)));
    RML::Result result;
    for (auto _ : state) result = RML::layout(input);
    std::vector<std::pair<std::string, Point>> positions;
    for (const auto& [id, node] : result.nodes) positions.emplace_back(id, node.position);
    report(state, measure(positions, input));
}

void OursOptimiser(benchmark::State& state) {
    const auto input = seededInput(static_cast<int>(state.range(0)), static_cast<Shape>(state.range(1)));
    const RML::Result laidOut = RML::layout(input);
    // A fixed width per byte stands in for font metrics, so the result does not depend on
    // installed fonts: "Document 12.pdf" measures 93 by 13.
    const RML::LabelMeasurer measurer = [](const std::string& text) {
        return Size{6.2 * static_cast<double>(text.size()), 13};
    };
    RML::Result result;
    for (auto _ : state) {
        state.PauseTiming();
        // The optimiser moves the nodes in place, so every iteration starts again from the
        // untouched layout; otherwise the second would time an already optimised one. The copy is
        // made with the timer paused.
        result = laidOut;
        state.ResumeTiming();
        RML::optimizeLabelClearance(result.nodes, result.edges, result.order, measurer);
    }
    std::vector<std::pair<std::string, Point>> positions;
    for (const auto& [id, node] : result.nodes) positions.emplace_back(id, node.position);
    report(state, measure(positions, input));
}

void GraphvizSfdp(benchmark::State& state) {
    const auto input = seededInput(static_cast<int>(state.range(0)), static_cast<Shape>(state.range(1)));
    GVC_t* gvc = gvContext();
    std::vector<std::pair<std::string, Point>> positions;
    for (auto _ : state) {
        state.PauseTiming();
        // The graph is undirected but not strict, so repeated links remain separate edges. It is
        // rebuilt for each iteration and receives only ids and links, not importance.
        Agraph_t* g = agopen(const_cast<char*>("g"), Agundirected, nullptr);
        std::vector<Agnode_t*> nodes;
        for (const auto& item : input.items) nodes.push_back(agnode(g, const_cast<char*>(item.id.c_str()), 1));
        std::unordered_map<std::string, Agnode_t*> byId;
        for (std::size_t i = 0; i < nodes.size(); ++i) byId[input.items[i].id] = nodes[i];
        for (const auto& link : input.links) agedge(g, byId.at(link.sourceItemID), byId.at(link.targetItemID), nullptr, 1);
        state.ResumeTiming();
        gvLayout(gvc, g, "sfdp");
        state.PauseTiming();
        positions.clear();
        // Coordinates live in the layout data, so they are copied out before gvFreeLayout; nodes
        // shares the index order of input.items.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            positions.emplace_back(input.items[i].id, Point{ND_coord(nodes[i]).x, ND_coord(nodes[i]).y});
        gvFreeLayout(gvc, g);
        agclose(g);
        // The loop expects a running timer when an iteration ends, hence the resume after the
        // cleanup.
        state.ResumeTiming();
    }
    gvFreeContext(gvc);
    report(state, measure(positions, input));
}

void Arguments(benchmark::internal::Benchmark* b) {
    // Six runs per benchmark, read back as range(0) for the count and range(1) for the shape, each
    // with a fixed three iterations.
    for (const int count : {2000, 10000})
        for (const Shape shape : {Shape::islands, Shape::star, Shape::unlinked})
            b->Args({count, static_cast<int>(shape)});
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(OursLayout)->Apply(Arguments);
BENCHMARK(OursOptimiser)->Apply(Arguments);
BENCHMARK(GraphvizSfdp)->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();

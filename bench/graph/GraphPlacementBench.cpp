// New items placed into a shown graph (RelationshipMapLayout.placeInViewport, what the scene runs when items
// arrive): 1,000 nodes already in a 1,400 × 900 view, then 1,000 / 5,000 / 20,000 / 100,000 new ones, a
// third of them linked to a node placed before. Counter: the number of footprint pairs that overlap
// (always 0: each placement keeps its 6-point gap).
//   build/bench/graph/tessaril_graph_placement_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace {

using namespace tessaril;
using namespace tessaril::graph;
namespace RML = RelationshipMapLayout;

VaultItem itemNumber(int n) {
    VaultItem item;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(n * 2654435761u), n);
    item.id = id;
    item.name = "Note " + std::to_string(n) + (n % 3 == 0 ? " with a longer title.md" : ".md");
    return item;
}

struct Scene {
    RML::Result graph;
    RelationshipSpatialGrid grid;
    std::vector<VaultItem> added;
    std::vector<ItemLink> links;
};

Scene sceneWith(int existing, int added) {
    Scene scene;
    // The existing nodes on a loose lattice around the origin.
    for (int n = 0; n < existing; ++n) {
        const Point p{static_cast<double>(n % 40) * 160 - 3200, static_cast<double>(n / 40) * 150 - 1900};
        scene.graph.nodes.emplace(itemNumber(n).id, RML::Node{itemNumber(n), std::nullopt, p});
        scene.graph.order.push_back(itemNumber(n).id);
        scene.grid.insert(itemNumber(n).id, p);
    }
    for (int n = existing; n < existing + added; ++n) {
        scene.added.push_back(itemNumber(n));
        if (n % 3 == 0) {
            ItemLink link;
            link.sourceItemID = itemNumber(n).id;
            link.targetItemID = itemNumber(n / 2 + n % 97).id;  // an item numbered lower
            link.kind = ItemLink::Kind::manual;
            scene.links.push_back(link);
        }
    }
    return scene;
}

RML::RelationshipCanvasPlacement viewport() {
    RML::RelationshipCanvasPlacement placement;
    placement.viewport = Rect::centered({0, 0}, 1400, 900);
    placement.measurer = [](const std::string& text) { return Size{6.5 * static_cast<double>(text.size()), 14}; };
    return placement;
}

void BM_PlaceNewItems(benchmark::State& state) {
    const int added = static_cast<int>(state.range(0));
    std::size_t overlaps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Scene scene = sceneWith(1000, added);
        auto placement = viewport();
        state.ResumeTiming();
        RML::placeInViewport(scene.added, scene.graph, scene.grid, {}, placement, scene.links, {0, 0});
        state.PauseTiming();
        // Overlapping footprints among the new nodes, by the grid (neighbours within 400 points).
        for (const auto& item : scene.added) {
            const auto& node = scene.graph.nodes.at(item.id);
            auto [body, label] = placement.footprint(node, 0);
            body.x += node.position.x, body.y += node.position.y;
            for (const auto& other : scene.grid.itemIDs(Rect::centered(node.position, 400, 400))) {
                if (other <= item.id) continue;
                const auto& near = scene.graph.nodes.at(other);
                auto [otherBody, otherLabel] = placement.footprint(near, 0);
                otherBody.x += near.position.x, otherBody.y += near.position.y;
                if (body.intersects(otherBody)) ++overlaps;
            }
        }
        state.ResumeTiming();
    }
    state.counters["body_overlaps"] = static_cast<double>(overlaps);
}

BENCHMARK(BM_PlaceNewItems)->Arg(1000)->Arg(5000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

/*
 * Settles nodes one by one in the given order, so that each keeps its clearance from those settled
 * before it. A node whose spot is taken moves to the first free point on widening rings, and the
 * grid and the settled map grow together to serve the next test.
 */
#include <cmath>
#include <numbers>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

void separateOverlaps(std::unordered_map<std::string, Node>& nodes, std::vector<std::string> order) {
    std::unordered_map<std::string, std::pair<Point, double>> settled;
    settled.reserve(nodes.size());
    RelationshipSpatialGrid grid;
    auto isFree = [&](Point q, double d) {
        // The margin finds neighbours with diameters up to 108; a distance equal to the clearance
        // counts as free.
        const double m = searchMargin(d);
        for (const auto& id : grid.itemIDs({q.x - m, q.y - m, 2 * m, 2 * m})) {
            auto other = settled.find(id);
            if (other == settled.end()) continue;
            if (distance(q, other->second.first) < clearance(d, other->second.second)) return false;
        }
        return true;
    };
    for (const auto& id : order) {
        auto found = nodes.find(id);
        if (found == nodes.end()) continue;
        Node& node = found->second;
        const Point p = node.position;
        const double d = nodeDiameter(node.importance);
        Point chosen = p;
        if (!isFree(p, d)) {
            bool placed = false;
            // No upper bound is needed: settled nodes are finite in number, so a wide enough ring
            // has a free point.
            for (int k = 1; !placed; ++k) {
                // Points grow with the radius, 12 at 140 and 24 at 280, which keeps them about 73
                // points apart along the ring.
                const int count = 12 * k;
                const double r = 140.0 * k;
                for (int i = 0; i < count; ++i) {
                    const double theta = 2 * std::numbers::pi * i / count;
                    const Point q{p.x + r * std::cos(theta), p.y + r * std::sin(theta)};
                    if (isFree(q, d)) {
                        chosen = q;
                        placed = true;
                        break;
                    }
                }
            }
        }
        node.position = chosen;
        settled[id] = {chosen, d};
        grid.insert(id, chosen);
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

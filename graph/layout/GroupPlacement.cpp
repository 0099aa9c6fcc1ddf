/*
 * Finds a clear point for groups, one after another in input order. A group is drawn to the linked
 * node nearest its own position G, with manual links preferred over semantic ones; without such a
 * node it stays at G if that is clear. Otherwise growing rings around the chosen base are
 * searched. Points already given out are obstacles for later groups, so input order affects the
 * result.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

std::vector<Point> groupAnchorCandidates(ItemLink::Kind kind, const std::vector<ItemLink>& anchorLinks,
                                         const std::unordered_map<std::string, std::string>& memberships,
                                         const GraphGroup& group, const std::unordered_map<std::string, Node>& nodes) {
    auto belongs = [&](const std::string& id) {
        auto found = memberships.find(id);
        return found != memberships.end() && found->second == group.id;
    };
    std::vector<Point> points;
    for (const auto& link : anchorLinks) {
        if (link.kind != kind) continue;
        // The source is tested first, so a link with both ends in the group yields its target's
        // position.
        if (belongs(link.sourceItemID)) {
            if (auto target = nodes.find(link.targetItemID); target != nodes.end()) points.push_back(target->second.position);
        } else if (belongs(link.targetItemID)) {
            if (auto source = nodes.find(link.sourceItemID); source != nodes.end()) points.push_back(source->second.position);
        }
    }
    return points;
}

std::unordered_map<std::string, Point> placeGroups(const std::vector<GraphGroup>& groups,
                                                   const std::unordered_map<std::string, std::string>& memberships,
                                                   const std::vector<ItemLink>& anchorLinks,
                                                   const std::unordered_map<std::string, Node>& nodes) {
    RelationshipSpatialGrid grid;
    for (const auto& [id, node] : nodes) grid.insert(id, node.position);
    std::unordered_map<std::string, Point> placed;
    std::vector<Point> placedPoints;
    auto isClear = [&](Point p) {
        // The box must reach as far as the clearance asked for below: 122 - 68 = 54, which covers
        // node diameters up to 108.
        for (const auto& id : grid.itemIDs({p.x - 122, p.y - 122, 244, 244})) {
            const Node& node = nodes.at(id);
            if (distance(p, node.position) < nodeDiameter(node.importance) / 2 + 68) return false;
        }
        for (const Point other : placedPoints)
            if (distance(p, other) < 116) return false;
        return true;
    };
    for (const auto& group : groups) {
        const Point G{group.x, group.y};
        auto candidates = groupAnchorCandidates(ItemLink::Kind::manual, anchorLinks, memberships, group, nodes);
        // Semantic links count only when the manual ones gave no position at all; the two kinds
        // are not mixed.
        if (candidates.empty())
            candidates = groupAnchorCandidates(ItemLink::Kind::semantic, anchorLinks, memberships, group, nodes);
        Point result = G;
        std::optional<Point> base;
        if (!candidates.empty()) {
            base = candidates.front();
            for (const Point c : candidates)
                if (distance(c, G) < distance(*base, G)) base = c;
        } else if (!isClear(G)) {
            base = G;
        }
        if (base) {
            bool found = false;
            // The search has no ring limit; it ends because the obstacles are finite while the
            // radius grows by 24 a round. Ring 0 is the base itself, which fails when the base is
            // a node's centre.
            for (int ring = 0; !found; ++ring) {
                // Ring 1 gets 24 points, ring 5 gets 60, and from ring 8 on the count stays at 96.
                const int count = ring == 0 ? 1 : std::clamp(12 * ring, 24, 96);
                std::vector<Point> points;
                for (int k = 0; k < count; ++k) {
                    const double theta = 2 * std::numbers::pi * k / count;
                    points.push_back({base->x + 24.0 * ring * std::cos(theta), base->y + 24.0 * ring * std::sin(theta)});
                }
                // Within a ring the point nearest G wins, so the group leans towards its own
                // position; ties keep angle order.
                std::stable_sort(points.begin(), points.end(),
                                 [&](Point a, Point b) { return distance(a, G) < distance(b, G); });
                for (const Point p : points) {
                    if (isClear(p)) {
                        result = p;
                        found = true;
                        break;
                    }
                }
            }
        }
        placed[group.id] = result;
        placedPoints.push_back(result);
    }
    return placed;
}

}  // namespace tessaril::graph::RelationshipMapLayout

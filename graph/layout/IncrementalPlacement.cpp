/*
 * Adds new items to an existing layout without moving the nodes already there. With a viewport
 * placement the work goes to placeInViewport; otherwise an item is tried on rings around an
 * already placed neighbour, or around the centre. A candidate must keep clear of group centres and
 * nodes, and should also avoid manual link lines. An accepted item goes into the result, the grid
 * and, if anchored, the segments, so later items see it as an obstacle and may anchor to it.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// Bounds the manual edges examined and the growth of the segment list, since candidates are tested
// against the segments one by one.
constexpr std::size_t kMostSegments = 2000;
constexpr int kMostConflicts = 40;

// The next slot to try around one ring centre. It is kept between items, so siblings continue
// where the last one stopped instead of testing used slots again.
struct IncrementalCursor {
    long ring = 0;
    long slot = 0;
};

// Cross product whose sign tells on which side of the line p to q the point r lies; 0 means on the
// line.
double orientation(Point p, Point q, Point r) { return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x); }

double segmentDistance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double lengthSquared = dx * dx + dy * dy;
    if (lengthSquared == 0) return distance(p, a);
    // Clamping keeps the nearest point within the segment. For a (0, 0), b (10, 0) and p (13, 4),
    // t falls from 1.3 to 1 and the distance is 5.
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

}  // namespace

void placeIncrementally(const std::vector<VaultItem>& items, Result& result, RelationshipSpatialGrid& grid,
                        const std::vector<ItemLink>& links, const ImportanceMap& importance,
                        const std::optional<std::string>& preferredAnchor, const std::vector<Point>& groupCenters,
                        Point center, const std::optional<RelationshipCanvasPlacement>& placement,
                        const std::vector<ItemLink>& obstacleLinks) {
    if (placement) {
        RelationshipCanvasPlacement copy = *placement;
        placeInViewport(items, result, grid, importance, copy, obstacleLinks, center);
        return;
    }
    std::unordered_map<std::string, std::vector<std::string>> adjacency;
    for (const auto& link : links) {
        if (link.kind != ItemLink::Kind::manual) continue;
        adjacency[link.sourceItemID].push_back(link.targetItemID);
        adjacency[link.targetItemID].push_back(link.sourceItemID);
    }
    std::vector<std::pair<Point, Point>> segments;
    std::size_t looked = 0;
    for (const auto& edge : result.edges) {
        if (edge.kind != ItemLink::Kind::manual) continue;
        if (looked++ >= kMostSegments) break;
        auto s = result.nodes.find(edge.sourceItemID);
        auto t = result.nodes.find(edge.targetItemID);
        if (s != result.nodes.end() && t != result.nodes.end()) segments.emplace_back(s->second.position, t->second.position);
    }
    std::unordered_map<std::string, IncrementalCursor> cursors;

    for (const auto& item : items) {
        // Keeps existing positions, and also skips a repeated item once its first occurrence has
        // been placed.
        if (result.nodes.contains(item.id)) continue;
        std::optional<std::string> anchor;
        if (auto list = adjacency.find(item.id); list != adjacency.end()) {
            // The first placed neighbour in link order becomes the anchor. Nodes added earlier in
            // this loop count too, so item order matters.
            for (const auto& id : list->second) {
                if (result.nodes.contains(id)) {
                    anchor = id;
                    break;
                }
            }
        }
        // A preferred anchor that is in the layout overrides the neighbour found above, even if no
        // link joins it to the item.
        if (preferredAnchor && result.nodes.contains(*preferredAnchor)) anchor = preferredAnchor;
        const Point ringCentre = anchor ? result.nodes.at(*anchor).position : center;
        const std::string key = anchor ? *anchor : std::string();
        auto stored = cursors.find(key);
        // Anchored items start on ring 1 because ring 0 is the anchor's own position; without an
        // anchor the centre itself may be taken.
        IncrementalCursor cursor = stored != cursors.end() ? stored->second
                                                           : IncrementalCursor{anchor ? 1 : 0, 0};
        int attempts = 0;
        std::optional<Point> fallback;
        Point accepted{};
        while (true) {
            // Ring 1 has 10 slots at radius 145 and ring 2 has 20 at 290, so the spacing along the
            // arc stays near 91.
            const long count = cursor.ring == 0 ? 1 : 10 * cursor.ring;
            const long ring = cursor.ring, slot = cursor.slot;
            // Advancing before the tests lets a plain continue move on to the next slot, and
            // leaves the cursor past the accepted one.
            if (++cursor.slot == count) {
                ++cursor.ring;
                cursor.slot = 0;
            }
            const double theta = 2 * std::numbers::pi * static_cast<double>(slot) / static_cast<double>(count);
            const Point candidate{ringCentre.x + 145.0 * ring * std::cos(theta),
                                  ringCentre.y + 145.0 * ring * std::sin(theta)};
            bool rejected = false;
            for (const Point group : groupCenters) {
                if (distance(candidate, group) < 122) {
                    rejected = true;
                    break;
                }
            }
            if (rejected) continue;
            for (const auto& id : grid.itemIDs({candidate.x - 150, candidate.y - 150, 300, 300})) {
                auto found = result.nodes.find(id);
                if (found == result.nodes.end()) continue;
                // The 300-wide query box reaches 150 from the candidate, so it covers required
                // distances up to that.
                const double needed = std::max(searchMargin(nodeDiameter(found->second.importance)), 112.0);
                if (distance(candidate, found->second.position) < needed) {
                    rejected = true;
                    break;
                }
            }
            if (rejected) continue;
            if (segments.empty()) {
                accepted = candidate;
                break;
            }
            // Only candidates that passed the group and node tests count as attempts; those two
            // tests are not relaxed by the limit.
            ++attempts;
            bool conflict = false;
            for (const auto& [from, to] : segments) {
                // With an anchor, the line from anchor to candidate must not cross a segment.
                // Segments sharing an end are skipped by exact comparison, which works because the
                // positions are copies. The strict signs mean that mere touching is no crossing.
                // Without an anchor there is no new line, so the candidate itself has to stay 32
                // away from the segments.
                if (anchor) {
                    const Point a = ringCentre;
                    if (from == a || to == a || from == candidate || to == candidate) continue;
                    if (orientation(a, candidate, from) * orientation(a, candidate, to) < 0 &&
                        orientation(from, to, a) * orientation(from, to, candidate) < 0) {
                        conflict = true;
                        break;
                    }
                } else if (segmentDistance(candidate, from, to) < 32) {
                    conflict = true;
                    break;
                }
            }
            if (!conflict) {
                accepted = candidate;
                break;
            }
            // The first clear candidate is nearest in ring order, so it is the one taken once 40
            // candidates have conflicted with link lines.
            if (!fallback) fallback = candidate;
            if (attempts >= kMostConflicts) {
                accepted = *fallback;
                break;
            }
        }
        cursors[key] = cursor;
        Node node{item, std::nullopt, accepted};
        if (auto found = importance.find(item.id); found != importance.end()) node.importance = found->second;
        result.nodes.emplace(item.id, std::move(node));
        result.order.push_back(item.id);
        grid.insert(item.id, accepted);
        // The line to the anchor becomes an obstacle for later items, although no edge is added to
        // the result here.
        if (anchor && segments.size() < kMostSegments) segments.emplace_back(ringCentre, accepted);
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

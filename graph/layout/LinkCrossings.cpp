/*
 * Counts crossing link pairs by turning links into segments and testing each pair once. Links
 * without a position at both ends are left out, and the work grows with the square of the number
 * of segments.
 */
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

double cross(Point u, Point v) { return u.x * v.y - u.y * v.x; }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Points into the caller's link vector, which must stay unchanged while segments are in use.
struct Segment {
    const ItemLink* link;
    Point from;
    Point to;
};

}  // namespace

int linkCrossingCount(const PositionMap& positions, const std::vector<ItemLink>& links) {
    if (positions.empty()) return 0;
    std::vector<Segment> segments;
    segments.reserve(links.size());
    for (const auto& link : links) {
        auto source = positions.find(link.sourceItemID);
        if (source == positions.end()) continue;
        auto target = positions.find(link.targetItemID);
        if (target == positions.end()) continue;
        segments.push_back({&link, source->second, target->second});
    }
    int count = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& a = segments[i];
        const Point d = minus(a.to, a.from);
        for (std::size_t j = i + 1; j < segments.size(); ++j) {
            const Segment& b = segments[j];
            const auto& as = a.link->sourceItemID;
            const auto& at = a.link->targetItemID;
            const auto& bs = b.link->sourceItemID;
            const auto& bt = b.link->targetItemID;
            // Links sharing an item meet at its node, which is no crossing.
            if (as == bs || as == bt || at == bs || at == bt) continue;
            if (a.from == b.from || a.from == b.to || a.to == b.from || a.to == b.to) continue;
            // For a from (0, 0) to (10, 0) and b from (5, -5) to (5, 5) the factors are -50 and
            // 50, so the test goes on. A link ending on the line, or one of zero length, gives
            // zero or more and is skipped.
            if (cross(d, minus(b.from, a.from)) * cross(d, minus(b.to, a.from)) >= 0) continue;
            const Point e = minus(b.to, b.from);
            // The first test treats a as an endless line. With b at x 20 it passes, but here the
            // factors are 200 and 100, so the pair is dropped.
            if (cross(e, minus(a.from, b.from)) * cross(e, minus(a.to, b.from)) >= 0) continue;
            ++count;
        }
    }
    return count;
}

}  // namespace tessaril::graph::RelationshipMapLayout

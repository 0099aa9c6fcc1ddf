/*
 * Moves linked nodes a short way so that their labels stop lying under other nodes. The pass takes
 * nodes in layout order, finds the circles over a node's label, then tries points leading away
 * from one of them and accepts a point only when fewer circles cover the label there. A spatial
 * grid narrows the lookups and has to mirror the node map, while a size cache spares repeated text
 * measuring. An accepted move is seen by the nodes handled after it, so the order affects the
 * result.
 */
#include <algorithm>
#include <cmath>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// The sign tells on which side of the line from p to q the point r lies; zero means the three are
// in line.
double orientation(Point p, Point q, Point r) { return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x); }

}  // namespace

// The node map is held by reference, so it must outlive this object.
LabelClearance::LabelClearance(const std::unordered_map<std::string, Node>& nodes, LabelMeasurer measurer)
    : nodes_(nodes), measurer_(std::move(measurer)) {}

// Only the text size is cached, so one id can be asked for at many trial positions. A 60 by 14
// text over a node of diameter 40 at (0, 0) gives x -33, y -45, 66 by 20: it ends at y -25, 5
// points short of the circle.
Rect LabelClearance::labelRect(const std::string& id, Point position) {
    auto node = nodes_.find(id);
    if (node == nodes_.end()) return {};
    auto cached = sizes_.find(id);
    if (cached == sizes_.end())
        cached = sizes_.emplace(id, measurer_ ? measurer_(graphShortName(node->second.item.name)) : Size{}).first;
    const auto [w, h] = cached->second;
    const double d = nodeDiameter(node->second.importance);
    return {position.x - w / 2 - 3, position.y - d / 2 - 8 - h - 3, w + 6, h + 6};
}

// Clamping the centre into the rectangle gives the rectangle's nearest point. A diameter of 40
// reaches 23 points, so a gap of 22 meets and one of exactly 23 does not.
bool circleMeetsRect(const Node& node, const Rect& rect) {
    const Point c = node.position;
    const double dx = c.x - std::clamp(c.x, rect.minX(), rect.maxX());
    const double dy = c.y - std::clamp(c.y, rect.minY(), rect.maxY());
    return std::hypot(dx, dy) < nodeDiameter(node.importance) / 2 + 3;
}

// Links at `id` are measured from the given position and never from the stored one, so a trial
// point needs no change to the map. Both ends of every link need a node, since at() throws
// otherwise.
int incidentCrossingCount(const std::string& id, Point position, const std::unordered_map<std::string, Node>& nodes,
                          const std::vector<ItemLink>& validLinks) {
    int count = 0;
    for (const auto& own : validLinks) {
        if (own.sourceItemID != id && own.targetItemID != id) continue;
        const std::string& other = own.sourceItemID == id ? own.targetItemID : own.sourceItemID;
        const Point x = nodes.at(other).position;
        for (const auto& link : validLinks) {
            const auto& s = link.sourceItemID;
            const auto& t = link.targetItemID;
            if (s == id || t == id || s == other || t == other) continue;
            const Point sp = nodes.at(s).position;
            const Point tp = nodes.at(t).position;
            // Different nodes can stand on the same point; links meeting there do not count as
            // crossing.
            if (position == sp || position == tp || x == sp || x == tp) continue;
            // Each link must have its ends strictly on both sides of the other. An end lying
            // exactly on the other line makes a product zero and is not counted.
            if (orientation(position, x, sp) * orientation(position, x, tp) < 0 &&
                orientation(sp, tp, position) * orientation(sp, tp, x) < 0)
                ++count;
        }
    }
    return count;
}

void optimizeLabelClearance(std::unordered_map<std::string, Node>& nodes, const std::vector<ItemLink>& links,
                            const std::vector<std::string>& order, const LabelMeasurer& measurer,
                            const LayoutLimits& limits) {
    RelationshipSpatialGrid grid;
    for (const auto& [id, node] : nodes) grid.insert(id, node.position);
    std::vector<ItemLink> valid;
    std::unordered_set<std::string> linked;
    for (const auto& link : links) {
        if (link.sourceItemID == link.targetItemID) continue;
        if (!nodes.contains(link.sourceItemID) || !nodes.contains(link.targetItemID)) continue;
        valid.push_back(link);
        linked.insert(link.sourceItemID);
        linked.insert(link.targetItemID);
    }
    if (linked.empty()) return;
    const platform::Clock& clock = limits.clock ? *limits.clock : platform::systemClock();
    const auto deadline = clock.steadyNow() + limits.optimiserDeadline;
    // Polled before each linked node and each trial point. Moves already applied stay when it
    // fires, but a partial improvement still held in `chosen` is dropped.
    auto mustStop = [&] { return limits.stop.stop_requested() || clock.steadyNow() >= deadline; };
    LabelClearance labels(nodes, measurer);

    auto blockersOf = [&](const std::string& id, const Rect& label) {
        std::vector<std::string> blockers;
        // The margin of 54 covers a circle's reach, radius plus 3, for diameters up to 102.
        for (const auto& other : grid.itemIDs(label.grown(54))) {
            if (other == id) continue;
            auto found = nodes.find(other);
            if (found != nodes.end() && circleMeetsRect(found->second, label)) blockers.push_back(other);
        }
        // Sorting makes the first blocker, which sets the direction of the move, independent of
        // the grid's listing order.
        std::sort(blockers.begin(), blockers.end());
        return blockers;
    };
    auto apply = [&](const std::string& id, Point from, Point to) {
        // Map and grid change together; otherwise later queries would look for the node at its old
        // place.
        nodes.at(id).position = to;
        grid.move(id, from, to);
    };

    for (const auto& id : order) {
        if (!linked.contains(id)) continue;
        if (mustStop()) return;
        Node& node = nodes.at(id);
        const Point P = node.position;
        const auto blockers = blockersOf(id, labels.labelRect(id, P));
        if (blockers.empty()) continue;
        const Point B = nodes.at(blockers.front()).position;
        const double U = distance(P, B);
        // Direction from the blocker to the node. The floor of 1 avoids dividing by zero: for
        // coinciding centres v is zero, every Q equals P, and the node stays.
        const Point v{(P.x - B.x) / std::max(U, 1.0), (P.y - B.y) / std::max(U, 1.0)};
        std::size_t best = blockers.size();
        const int baseCrossings = incidentCrossingCount(id, P, nodes, valid);
        const double D = nodeDiameter(node.importance);
        std::optional<Point> chosen;
        bool done = false;
        for (int step = 1; step <= 9 && !done; ++step) {
            const double d = 16.0 * step;
            // Straight away first, then turned by a quarter radian to either side, at distances
            // from 16 to 144 points.
            for (const double a : {0.0, -0.25, 0.25}) {
                if (mustStop()) return;
                const Point Q{P.x + d * (v.x * std::cos(a) - v.y * std::sin(a)),
                              P.y + d * (v.x * std::sin(a) + v.y * std::cos(a))};
                // Clearance is both radii plus 20, so a margin of 74 finds neighbours with
                // diameters up to 108.
                const double r = D / 2 + 74;
                bool clear = true;
                for (const auto& other : grid.itemIDs({Q.x - r, Q.y - r, 2 * r, 2 * r})) {
                    if (other == id) continue;
                    const Node& o = nodes.at(other);
                    if (distance(Q, o.position) < clearance(D, nodeDiameter(o.importance))) {
                        clear = false;
                        break;
                    }
                }
                if (!clear) continue;
                const Rect around{std::min(P.x, Q.x) - 220, std::min(P.y, Q.y) - 220, std::fabs(Q.x - P.x) + 440,
                                  std::fabs(Q.y - P.y) + 440};
                int coveredBefore = 0, coveredAfter = 0;
                // The trial works on a copy, leaving the stored node where it is.
                Node moved = node;
                moved.position = Q;
                for (const auto& other : grid.itemIDs(around)) {
                    if (other == id) continue;
                    const Rect theirs = labels.labelRect(other, nodes.at(other).position);
                    coveredBefore += circleMeetsRect(node, theirs) ? 1 : 0;
                    coveredAfter += circleMeetsRect(moved, theirs) ? 1 : 0;
                }
                // Only the counts are compared: a move may cover another label if it uncovers one
                // in exchange.
                if (coveredBefore < coveredAfter) continue;
                const auto blockersThere = blockersOf(id, labels.labelRect(id, Q));
                if (blockersThere.size() >= best) continue;
                if (incidentCrossingCount(id, Q, nodes, valid) > baseCrossings) continue;
                if (blockersThere.empty()) {
                    apply(id, P, Q);
                    // An earlier partial choice must be cleared, or the step after the loops would
                    // move the node again, starting from P, which it has left.
                    chosen.reset();
                    done = true;
                    break;
                }
                // Fewer blockers but not none: the search goes on, and only a strictly lower count
                // replaces this point, so the earlier one wins a tie.
                chosen = Q;
                best = blockersThere.size();
            }
        }
        if (chosen) apply(id, P, *chosen);
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

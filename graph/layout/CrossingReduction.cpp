/*
 * Untangles a placed graph by moving one node at a time to a free spot where its links cross fewer
 * others, or cross as many and are shorter. Items and links are first turned into integer indices;
 * after that the position array, the spatial grid and the caller's nodes change together with each
 * move, so later searches see earlier moves. Passes differ in how far they reach. A stop request,
 * the deadline or the work limit can end the run between candidates, and the moves made by then
 * stay.
 */
#include <cmath>
#include <numbers>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// With more usable links than this the layout is left as it is, because scoring one candidate
// tests each link of the item against the whole link list.
constexpr std::size_t kMostLinks = 300;

double cross(Point u, Point v) { return u.x * v.y - u.y * v.x; }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Both ends are indices into ids, positions, diameters and incident, which share one numbering.
struct WorkingLink {
    int source;
    int target;
};

// The local flag picks the stall flag a pass uses and whether items without crossings are tried
// too; wide passes skip those.
struct Pass {
    bool local;
    const std::vector<double>* radii;
    int directions;
};

}  // namespace

void reduceCrossings(std::unordered_map<std::string, Node>& nodes, const std::vector<ItemLink>& links,
                     const std::vector<std::string>& order, const LayoutLimits& limits) {
    // Items by index: the ids of the order first, then any other node in id order, so that nothing below
    // depends on the iteration order of the node map.
    std::vector<std::string> ids;
    std::unordered_map<std::string, int> index;
    // Ignores repeats and ids without a node: with nodes a and b, the order b, x, b gives b index
    // 0, drops x, and a follows as index 1.
    auto add = [&](const std::string& id) {
        if (index.contains(id) || !nodes.contains(id)) return;
        index[id] = static_cast<int>(ids.size());
        ids.push_back(id);
    };
    for (const auto& id : order) add(id);
    std::vector<std::string> rest;
    for (const auto& [id, node] : nodes)
        if (!index.contains(id)) rest.push_back(id);
    std::sort(rest.begin(), rest.end());
    for (const auto& id : rest) add(id);

    std::vector<WorkingLink> working;
    std::vector<ItemLink> workingLinks;
    // Self-links and links with an unplaced end are dropped, so the indices kept here are valid
    // for the arrays below.
    for (const auto& link : links) {
        if (link.sourceItemID == link.targetItemID) continue;
        auto s = index.find(link.sourceItemID);
        auto t = index.find(link.targetItemID);
        if (s == index.end() || t == index.end()) continue;
        working.push_back({s->second, t->second});
        workingLinks.push_back(link);
    }
    if (working.empty() || working.size() > kMostLinks) return;

    std::vector<Point> positions(ids.size());
    std::vector<double> diameters(ids.size());
    PositionMap positionMap;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Node& node = nodes.at(ids[i]);
        positions[i] = node.position;
        diameters[i] = nodeDiameter(node.importance);
        positionMap[ids[i]] = node.position;
    }
    if (linkCrossingCount(positionMap, workingLinks) == 0) return;

    RelationshipSpatialGrid grid;
    for (std::size_t i = 0; i < ids.size(); ++i) grid.insert(ids[i], positions[i]);
    // For each item, the links that touch it. Moving an item changes only these, so its score
    // needs no full recount.
    std::vector<std::vector<int>> incident(ids.size());
    for (std::size_t l = 0; l < working.size(); ++l) {
        incident[working[l].source].push_back(static_cast<int>(l));
        incident[working[l].target].push_back(static_cast<int>(l));
    }

    const platform::Clock& clock = limits.clock ? *limits.clock : platform::systemClock();
    const auto deadline = clock.steadyNow() + limits.crossingDeadline;
    std::int64_t work = 0;
    // Asked before each candidate, so a long search of one item can be cut short. The best spot
    // found so far for that item is then discarded, as it is written only after the whole search.
    auto mustStop = [&] {
        return limits.stop.stop_requested() || clock.steadyNow() >= deadline || work >= limits.crossingWorkLimit;
    };

    // Scores item x as if it stood at c: the summed length of its links and the number of links
    // they cross. A crossing pairs one link of x with one that does not touch x, so it is counted
    // once, and a drop here is an equal drop in the total.
    auto score = [&](int x, Point c) {
        CrossingScore result;
        for (int l : incident[x]) {
            const int n = working[l].source == x ? working[l].target : working[l].source;
            const Point np = positions[n];
            result.length += distance(c, np);
            const Point d = minus(np, c);
            for (const auto& other : working) {
                // Links that share an end with this one meet it at that node, which is no
                // crossing; this also skips the link itself.
                if (other.source == x || other.target == x || other.source == n || other.target == n) continue;
                const Point v = positions[other.source];
                const Point w = positions[other.target];
                if (c == v || c == w || np == v || np == w) continue;
                // The ends v and w must lie strictly on opposite sides of the line through c and
                // np. With c (0,0), np (10,0), v (5,-5) and w (5,5) the products are -50 and 50,
                // so the test goes on; a zero means touching and does not count.
                if (cross(d, minus(v, c)) * cross(d, minus(w, c)) >= 0) continue;
                const Point e = minus(w, v);
                // The same test the other way round. Without it, a link whose line is crossed
                // beyond its own end would count.
                if (cross(e, minus(c, v)) * cross(e, minus(np, v)) >= 0) continue;
                ++result.crossings;
            }
        }
        return result;
    };
    auto blocked = [&](int x, Point c) {
        const double m = searchMargin(diameters[x]);
        // The grid only narrows the search and the distance below decides. The margin must
        // therefore reach as far as the largest clearance, or a node that is too close could be
        // missed.
        for (const auto& id : grid.itemIDs({c.x - m, c.y - m, 2 * m, 2 * m})) {
            auto found = index.find(id);
            if (found == index.end() || found->second == x) continue;
            const int o = found->second;
            if (distance(c, positions[o]) < clearance(diameters[x], diameters[o])) return true;
        }
        return false;
    };

    static const std::vector<double> localRadii{0, 120, 200, 300};
    static const std::vector<double> wideRadii{80, 160, 240, 400, 600, 800, 1200, 1600, 2400};
    // A local pass tries up to 49 spots around each of two centres (radius 0 once, three radii in
    // 16 directions); a wide pass tries 9 * 128 = 1152 around each.
    const Pass passes[] = {{true, &localRadii, 16}, {true, &localRadii, 16}, {true, &localRadii, 16},
                           {false, &wideRadii, 128}, {false, &wideRadii, 128}, {false, &wideRadii, 128},
                           {true, &localRadii, 16}};
    bool localStalled = false;
    bool wideStalled = false;
    const auto linkCount = static_cast<std::int64_t>(working.size());
    for (int number = 0; number < 7; ++number) {
        const Pass& pass = passes[number];
        // Once a kind of pass has moved nothing, its further passes are skipped, except the last
        // local one, which runs regardless to tidy up after the wide moves.
        if (number < 6 && (pass.local ? localStalled : wideStalled)) continue;
        bool moved = false;
        // Only items named in the order are moved. Other nodes stay put but still block spots and
        // count in crossings.
        for (const auto& id : order) {
            auto found = index.find(id);
            if (found == index.end()) continue;
            const int x = found->second;
            if (incident[x].empty()) continue;
            if (mustStop()) return;
            const Point p = positions[x];
            const CrossingScore here = score(x, p);
            if (!pass.local && here.crossings == 0) continue;
            Point best = p;
            int bestCrossings = here.crossings;
            double bestLength = here.length;
            // The second centre is the average position of the linked neighbours, a spot that
            // tends to shorten the links. The division is defined because items without links were
            // skipped above.
            Point mean{};
            for (int l : incident[x]) {
                const int n = working[l].source == x ? working[l].target : working[l].source;
                mean.x += positions[n].x;
                mean.y += positions[n].y;
            }
            mean.x /= static_cast<double>(incident[x].size());
            mean.y /= static_cast<double>(incident[x].size());
            for (const Point centre : {p, mean}) {
                for (const double r : *pass.radii) {
                    const int directions = r == 0 ? 1 : pass.directions;
                    for (int k = 0; k < directions; ++k) {
                        if (mustStop()) return;
                        const double theta = 2 * std::numbers::pi * k / directions;
                        const Point c{centre.x + r * std::cos(theta), centre.y + r * std::sin(theta)};
                        if (blocked(x, c)) continue;
                        // An upper bound on the segment tests of one score: 3 links on the item
                        // and 40 in all add 120. Blocked spots cost nothing here.
                        work += static_cast<std::int64_t>(incident[x].size()) * linkCount;
                        const CrossingScore candidate = score(x, c);
                        // Fewer crossings win whatever the length. At equal crossings the links
                        // must shrink by more than 2, so from 100 a length of 97 is taken and 98
                        // is not; this keeps tiny gains from moving nodes and prolonging the
                        // passes.
                        if (candidate.crossings < bestCrossings ||
                            (candidate.crossings == bestCrossings && candidate.length + 2 < bestLength)) {
                            best = c;
                            bestCrossings = candidate.crossings;
                            bestLength = candidate.length;
                        }
                    }
                }
            }
            if (!(best == p)) {
                // All three copies must change together, and the grid needs the old point p to
                // find the entry.
                positions[x] = best;
                nodes.at(id).position = best;
                grid.move(id, p, best);
                moved = true;
            }
        }
        if (!moved) (pass.local ? localStalled : wideStalled) = true;
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

/*
 * Turns a connected set of nodes into an island: positions relative to its centre, plus the size
 * and rank used when packing. buildIsland walks breadth-first from the hub over the lists from
 * sortedNeighbors, then draws a half-circle fan or a layered tree depending on the hub's child
 * count. Both shapes use the walk backwards to total up subtrees before their parents, and both
 * let depth grow towards negative y from the hub.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <unordered_map>

#include "graph/layout/GraphOrderings.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// Width given to a leaf and height given to a depth level in the tree shape.
constexpr double kTreeUnit = 130;
constexpr double kPi = std::numbers::pi;

template <typename Map, typename Key>
auto valueOr(const Map& map, const Key& key, typename Map::mapped_type fallback) {
    auto found = map.find(key);
    return found == map.end() ? fallback : found->second;
}

// The spanning tree found from the hub. Parents come before their children in bfs, so a reverse
// pass sees children first; the shapes below depend on that.
struct Walk {
    std::vector<std::string> bfs;
    std::unordered_map<std::string, std::vector<std::string>> children;
    std::unordered_map<std::string, int> depth;
};

Walk breadthFirst(const std::string& hub, const NeighbourLists& neighbours) {
    Walk walk;
    walk.bfs.push_back(hub);
    walk.depth[hub] = 0;
    for (std::size_t at = 0; at < walk.bfs.size(); ++at) {
        // A copy, because pushing into walk.bfs inside the loop can reallocate it and would
        // invalidate a reference.
        const std::string v = walk.bfs[at];
        auto list = neighbours.find(v);
        if (list == neighbours.end()) continue;
        for (const auto& u : list->second) {
            // Depth doubles as the visited mark: a node belongs to the first parent that reaches
            // it, which makes cycles harmless.
            if (walk.depth.contains(u)) continue;
            walk.depth[u] = walk.depth[v] + 1;
            walk.children[v].push_back(u);
            walk.bfs.push_back(u);
        }
    }
    return walk;
}

// The lowest rank wins; an id without a rank counts as 0, and so does an empty component.
int bestRankOf(const std::vector<std::string>& component, const RankMap& rank) {
    int best = 0;
    bool first = true;
    for (const auto& id : component) {
        const int r = valueOr(rank, id, 0);
        if (first || r < best) best = r;
        first = false;
    }
    return best;
}

const std::vector<std::string>& childrenOf(const std::unordered_map<std::string, std::vector<std::string>>& children,
                                           const std::string& id) {
    // A shared empty list lets leaves return a reference without adding an entry to the map.
    static const std::vector<std::string> none;
    auto found = children.find(id);
    return found == children.end() ? none : found->second;
}

Island treeIsland(const std::vector<std::string>& component, const Walk& walk, const RankMap& rank) {
    std::unordered_map<std::string, double> weight;
    int largestDepth = 0;
    for (auto it = walk.bfs.rbegin(); it != walk.bfs.rend(); ++it) {
        double sum = 0;
        for (const auto& child : childrenOf(walk.children, *it)) sum += weight[child];
        // A leaf weighs 1 and a parent the sum of its children, so the weight is the number of
        // leaves below.
        weight[*it] = std::max(sum, 1.0);
        largestDepth = std::max(largestDepth, walk.depth.at(*it));
    }
    const std::string& hub = walk.bfs.front();
    std::unordered_map<std::string, Point> placed;
    std::deque<std::pair<std::string, double>> queue{{hub, 0.0}};
    while (!queue.empty()) {
        auto [member, offset] = queue.front();
        queue.pop_front();
        // A node sits in the middle of its span and its children divide that span from left to
        // right. A hub with three leaves has weight 3 and lands at x 195, with the leaves at 65,
        // 195 and 325.
        placed[member] = {(offset + weight[member] / 2) * kTreeUnit, -kTreeUnit * walk.depth.at(member)};
        double cursor = offset;
        for (const auto& child : childrenOf(walk.children, member)) {
            queue.emplace_back(child, cursor);
            cursor += weight[child];
        }
    }
    Island island;
    island.width = weight[hub] * kTreeUnit;
    island.height = (largestDepth + 1) * kTreeUnit;
    // Moves the drawing so that its centre is the origin. In the three-leaf case dx is -195 and dy
    // is 65, which puts the hub at (0, 65) and the leaves at y -65.
    const double dx = -island.width / 2;
    const double dy = (island.height - kTreeUnit) / 2;
    for (const auto& id : walk.bfs) {
        const Point p = placed[id];
        island.positions.emplace_back(id, Point{p.x + dx, p.y + dy});
    }
    island.size = static_cast<int>(component.size());
    island.bestRank = bestRankOf(component, rank);
    return island;
}

// Takes the walk by value because it reorders the hub's children. The hub must have children, as
// their count divides the half circle; buildIsland ensures at least 4.
Island radialIsland(const std::vector<std::string>& component, Walk walk, const RankMap& rank,
                    const DiameterMap& diameters) {
    const std::string hub = walk.bfs.front();
    std::unordered_map<std::string, int> height;
    int largestDepth = 0;
    for (auto it = walk.bfs.rbegin(); it != walk.bfs.rend(); ++it) {
        int h = 0;
        const auto& kids = childrenOf(walk.children, *it);
        for (const auto& child : kids) h = std::max(h, height[child] + 1);
        height[*it] = kids.empty() ? 0 : h;
        largestDepth = std::max(largestDepth, walk.depth.at(*it));
    }

    // The hub's children, tallest subtree first, arranged centre-out over the slots.
    std::vector<std::string> sorted = walk.children[hub];
    std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
        if (height[a] != height[b]) return height[a] > height[b];
        return valueOr(rank, a, 0) < valueOr(rank, b, 0);
    });
    const int n = static_cast<int>(sorted.size());
    const int mid = (n - 1) / 2;
    std::vector<std::string> slots(n);
    // Fills the slots from the middle outwards, alternating sides. For n = 5, mid is 2 and the
    // sorted children go to slots 2, 3, 1, 4, 0, so the tallest subtrees point straight away from
    // the hub.
    for (int i = 0; i < n; ++i) slots[i % 2 == 1 ? mid + (i + 1) / 2 : mid - i / 2] = sorted[i];
    walk.children[hub] = slots;

    std::unordered_map<std::string, double> angle;
    // The children share the half circle from -pi to 0. With n = 4 a sector is 45 degrees and slot
    // 0 is centred on -157.5.
    const double s = kPi / n;
    for (int j = 0; j < n; ++j) {
        std::vector<std::string> leaves;
        // The stack pops the last child first, so leaves of later children receive the smaller
        // angles.
        std::vector<std::string> stack{slots[j]};
        while (!stack.empty()) {
            const std::string member = stack.back();
            stack.pop_back();
            const auto& kids = childrenOf(walk.children, member);
            if (kids.empty())
                leaves.push_back(member);
            else
                stack.insert(stack.end(), kids.begin(), kids.end());
        }
        const auto count = static_cast<double>(leaves.size());
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            // t runs from -0.5 to 0.5, spreading the leaves over 80 percent of the sector and
            // leaving a gap to its neighbours. A single leaf takes the middle, which also avoids
            // dividing by zero.
            const double t = leaves.size() == 1 ? 0.0 : static_cast<double>(i) / (count - 1) - 0.5;
            angle[leaves[i]] = -kPi + s * (j + 0.5) + 0.8 * s * t;
        }
    }
    // Going backwards means the children's angles exist before their parent takes the midpoint
    // between its first and last child.
    for (auto it = walk.bfs.rbegin(); it != walk.bfs.rend(); ++it) {
        const auto& kids = childrenOf(walk.children, *it);
        if (angle.contains(*it) || kids.empty()) continue;
        angle[*it] = (valueOr(angle, kids.front(), 0.0) + valueOr(angle, kids.back(), 0.0)) / 2;
    }

    std::vector<double> radius(largestDepth + 1, 0.0);
    for (int k = 1; k <= largestDepth; ++k) {
        std::vector<std::string> ring;
        double a = 0;
        for (const auto& id : walk.bfs) {
            const int d = walk.depth.at(id);
            if (d == k) ring.push_back(id);
            // Here a is the largest diameter on the ring inside and b the largest on this one. A
            // member without a diameter makes at() throw.
            if (d == k - 1) a = std::max(a, diameters.at(id));
        }
        // The gaps below are between neighbours on the ring, so it must be in angle order first.
        orderings::sortByValueMap(ring, angle);
        double b = 0;
        for (const auto& id : ring) b = std::max(b, diameters.at(id));
        std::vector<double> gaps;
        double G = 0;
        for (std::size_t i = 1; i < ring.size(); ++i) {
            gaps.push_back((diameters.at(ring[i - 1]) + diameters.at(ring[i])) / 2 + 44);
            G = std::max(G, gaps.back());
        }
        // Rings lie at least 90 apart, and further for big nodes: diameters of 100 and 80 need 90
        // + 18 = 108.
        double R = radius[k - 1] + std::max((a + b) / 2 + 18, 90.0);
        const auto m = static_cast<double>(ring.size());
        // Makes the half circle, less 0.05 at both ends, long enough for m nodes at the widest
        // gap, using chord = 2R sin(angle / 2). Five nodes with a gap of 100 need a radius of
        // about 135. A single node is left out, since m - 1 would be 0.
        if (ring.size() >= 2) R = std::max(R, G / (2 * std::sin((kPi - 0.1) / (2 * (m - 1)))));
        std::vector<double> theta(ring.size());
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const double wish = valueOr(angle, ring[i], 0.0);
            // A node takes its wished angle unless that is too close to the one before; then it is
            // pushed on by the angle whose chord equals the gap. The bound of 1 keeps asin within
            // its domain.
            theta[i] = i == 0 ? std::max(-kPi + 0.05, wish)
                              : std::max(theta[i - 1] + 2 * std::asin(std::min(gaps[i - 1] / (2 * R), 1.0)), wish);
        }
        // If the pushing carried the last node past -0.05, the whole ring turns back by the
        // excess, which keeps the gaps intact.
        const double shift = ring.empty() ? 0.0 : std::max(theta.back() + 0.05, 0.0);
        for (std::size_t i = 0; i < ring.size(); ++i) angle[ring[i]] = theta[i] - shift;
        radius[k] = R;
    }

    std::vector<Point> placed;
    placed.reserve(walk.bfs.size());
    // Starting at 0 includes the hub, which sits at the origin of the fan.
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const auto& id : walk.bfs) {
        const int d = walk.depth.at(id);
        Point p{};
        if (d > 0) {
            const double th = valueOr(angle, id, 0.0);
            p = {radius[d] * std::cos(th), radius[d] * std::sin(th)};
        }
        placed.push_back(p);
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // Packing expects positions around the island's centre, so the middle of the bounding box
    // becomes the origin and the hub moves off it.
    const double cx = (minX + maxX) / 2;
    const double cy = (minY + maxY) / 2;
    Island island;
    for (std::size_t i = 0; i < walk.bfs.size(); ++i)
        island.positions.emplace_back(walk.bfs[i], Point{placed[i].x - cx, placed[i].y - cy});
    // The bounds cover node centres only; 140 adds 70 on either side for the nodes themselves.
    island.width = (maxX - minX) + 140;
    island.height = (maxY - minY) + 140;
    island.size = static_cast<int>(component.size());
    island.bestRank = bestRankOf(component, rank);
    return island;
}

}  // namespace

NeighbourLists sortedNeighbors(const std::unordered_map<std::string, std::unordered_set<std::string>>& adjacency,
                               const DegreeMap& degree, const RankMap& rank) {
    NeighbourLists lists;
    for (const auto& [id, set] : adjacency) {
        std::vector<std::string> list(set.begin(), set.end());
        // The sets have no order of their own, so equal degrees need distinct ranks for a
        // repeatable result. Better connected neighbours come first and become the earlier
        // children in the walk.
        std::sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
            const int da = valueOr(degree, a, 0), db = valueOr(degree, b, 0);
            if (da != db) return da > db;
            return valueOr(rank, a, 0) < valueOr(rank, b, 0);
        });
        lists.emplace(id, std::move(list));
    }
    return lists;
}

Island buildIsland(const std::vector<std::string>& component, const std::string& hub,
                   const NeighbourLists& neighbours, const RankMap& rank, const DiameterMap& diameters) {
    Walk walk = breadthFirst(hub, neighbours);
    const auto hubChildren = childrenOf(walk.children, hub).size();
    // Fans suit 4 to 18 children; a hub with 3 or 19 gets the tree. The count was taken beforehand
    // because the walk is moved away here.
    if (hubChildren >= 4 && hubChildren <= 18) return radialIsland(component, std::move(walk), rank, diameters);
    return treeIsland(component, walk, rank);
}

}  // namespace tessaril::graph::RelationshipMapLayout

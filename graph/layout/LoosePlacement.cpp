/*
 * Finds places for nodes outside the packed islands. Each one first tries points of a lattice
 * inside the canvas, ordered by an ellipse rule, that keep clear of circles and links. Once the
 * lattice is used up, nodes go to free cells on growing square rings around the origin. The set of
 * taken cells links both stages: it starts with the packed nodes and links, and lattice placements
 * are added to it.
 */
#include <algorithm>
#include <cmath>

#include "graph/layout/GraphOrderings.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

constexpr double kCellWidth = 150;
constexpr double kCellHeight = 165;

// Centred on the origin, inset by 90 at the sides and 100 above and below. A 1000 by 800 canvas
// gives x -410, y -300, 820 by 600.
Rect latticeRect(double W, double H) { return {-W / 2 + 90, -H / 2 + 100, W - 180, H - 200}; }

// Rounding centres cell (i, j) on (150i, 165j), the same point at which a ring node is placed.
Cell cellOf(Point p) {
    return {static_cast<int>(std::round(p.x / kCellWidth)), static_cast<int>(std::round(p.y / kCellHeight))};
}

// Marks the cells whose centres are too near to p for another node. A point at (75, 0) marks (0,
// 0) and (1, 0), both 75 away; one at (0, 0) marks just its own cell.
void markAround(CellSet& cells, Point p) {
    const Cell centre = cellOf(p);
    for (int i = centre.x - 1; i <= centre.x + 1; ++i)
        for (int j = centre.y - 1; j <= centre.y + 1; ++j)
            if (std::fabs(kCellWidth * i - p.x) < 125 && std::fabs(kCellHeight * j - p.y) < 135) cells.insert({i, j});
}

// Clamping t keeps the nearest point between the ends. The ends must differ, because equal ones
// would divide zero by zero.
double segmentDistance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

struct Circle {
    Point centre;
    double diameter;
};

}  // namespace

std::vector<Point> looseLattice(double W, double H) {
    const Rect L = latticeRect(W, H);
    std::vector<Point> lattice;
    for (int a = 0;; ++a) {
        // Multiplying instead of adding up steps keeps rounding errors from growing along the
        // lattice.
        const double x = L.minX() + 70.0 * a;
        if (x > L.maxX()) break;
        for (int b = 0;; ++b) {
            const double y = L.minY() + 70.0 * b;
            if (y > L.maxY()) break;
            lattice.push_back({x, y});
        }
    }
    std::stable_sort(lattice.begin(), lattice.end(),
                     [&](Point p, Point q) { return orderings::ellipseBefore(p, q, W, H); });
    return lattice;
}

CellSet occupiedCells(const PositionMap& positions, const std::vector<ItemLink>& links) {
    CellSet cells;
    for (const auto& [id, p] : positions) markAround(cells, p);
    for (const auto& link : links) {
        auto source = positions.find(link.sourceItemID);
        auto target = positions.find(link.targetItemID);
        if (source == positions.end() || target == positions.end()) continue;
        const Point p = source->second, q = target->second;
        const int n = static_cast<int>(std::ceil(distance(p, q) / 55));
        // Samples lie at most 55 points apart: a link of length 200 gets 4 steps of 50. The floor
        // of 1 avoids dividing by zero when both ends coincide.
        const int s = std::max(n, 1);
        for (int t = 0; t <= s; ++t) {
            const double f = static_cast<double>(t) / s;
            cells.insert(cellOf({p.x + (q.x - p.x) * f, p.y + (q.y - p.y) * f}));
        }
    }
    return cells;
}

std::vector<Cell> ringCells(int k) {
    std::vector<Cell> ring;
    for (int x = -k; x <= k; ++x) {
        ring.push_back({x, -k});
        ring.push_back({x, k});
    }
    if (k >= 2) {
        // The sides leave out the corners, which the rows already list; k = 2 gives 10 row cells
        // and 6 side cells.
        for (int y = -k + 1; y <= k - 1; ++y) {
            ring.push_back({-k, y});
            ring.push_back({k, y});
        }
    }
    return ring;
}

void placeLooseNodes(PositionMap& packed, const std::vector<ItemLink>& links, const std::vector<std::string>& loose,
                     const DiameterMap& diameters, double W, double H, double firstWidth, double firstHeight) {
    const Rect L = latticeRect(W, H);
    const std::vector<Point> lattice = looseLattice(W, H);
    std::vector<Circle> circles;
    // Circles further out cannot matter as long as two radii plus 22 stay within 150.
    const Rect near = L.grown(150);
    for (const auto& [id, p] : packed) {
        // Membership tests only: the order in which circles are listed never changes a result.
        if (p.x >= near.minX() && p.x <= near.maxX() && p.y >= near.minY() && p.y <= near.maxY())
            circles.push_back({p, diameters.at(id)});
    }
    std::vector<std::pair<Point, Point>> segments;
    for (const auto& link : links) {
        auto source = packed.find(link.sourceItemID);
        auto target = packed.find(link.targetItemID);
        if (source == packed.end() || target == packed.end()) continue;
        const Point p = source->second, q = target->second;
        const Rect box = Rect{std::min(p.x, q.x), std::min(p.y, q.y), std::fabs(q.x - p.x), std::fabs(q.y - p.y)}.grown(100);
        if (box.intersects(L)) segments.emplace_back(p, q);
    }
    CellSet cells = occupiedCells(packed, links);
    // Starts near the edge of the first island: a 900 by 700 island gives 3 and 2.12, so ring 3.
    int k = std::max(1, static_cast<int>(std::ceil(std::max(firstWidth / 300, firstHeight / 330))));
    std::vector<Cell> ring = ringCells(k);
    std::size_t ringIndex = 0;
    // The cursor never goes back: a point refused for one node is not tried for the next, so the
    // whole lattice is walked at most once.
    std::size_t cursor = 0;

    for (const auto& id : loose) {
        const double d = diameters.at(id);
        std::optional<Point> spot;
        while (!spot && cursor < lattice.size()) {
            const Point p = lattice[cursor++];
            bool clear = true;
            for (const auto& circle : circles) {
                // Diameters 40 and 60 would need 72, so the floor of 112 applies; two of 100 need
                // 122.
                if (distance(p, circle.centre) < std::max((d + circle.diameter) / 2 + 22, 112.0)) {
                    clear = false;
                    break;
                }
            }
            for (std::size_t s = 0; clear && s < segments.size(); ++s) {
                const auto& [a, b] = segments[s];
                // Skips links of zero length, for which segmentDistance has no defined result.
                if (a == b) continue;
                if (segmentDistance(p, a, b) < d / 2 + 25) clear = false;
            }
            if (clear) spot = p;
        }
        if (spot) {
            // Later lattice tests read the circles and the ring stage reads the cells, so the new
            // node goes into both.
            circles.push_back({*spot, d});
            markAround(cells, *spot);
            packed[id] = *spot;
            continue;
        }
        // Reached only with the lattice used up, so ring nodes need no circle. It ends because the
        // taken cells are finite while the rings keep growing.
        while (true) {
            if (ringIndex >= ring.size()) {
                ring = ringCells(++k);
                ringIndex = 0;
            }
            const Cell cell = ring[ringIndex++];
            // The insertion both tests the cell and claims it.
            if (cells.insert(cell).second) {
                packed[id] = {kCellWidth * cell.x, kCellHeight * cell.y};
                break;
            }
        }
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

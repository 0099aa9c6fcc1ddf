/*
 * Arranges islands, rectangles holding nodes at positions relative to their centre, on a canvas
 * centred on the origin. choosePacking tries several centres for the first island, lets
 * packIslands place the others around it, and keeps the packing that scorePacking rates best.
 * Placement goes from costly to cheap: a grid scan inside the canvas, then spots beside placed
 * islands, then square rings, with plain rows for islands late in the list.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

constexpr double kStep = 36;
constexpr double kMargin = 24;
// Islands with index 1 to 80 get a full search, whose cost grows with the number already placed;
// later ones go into rows.
constexpr std::size_t kSearchedIslands = 80;

bool isFree(const std::vector<Rect>& placed, Point c, double w, double h, double m) {
    // Both rectangles grow by half the margin, so together they demand the whole margin as a gap:
    // 12 + 12 for a margin of 24.
    const Rect candidate = Rect::centered(c, w, h).grown(m / 2);
    for (const auto& rect : placed)
        if (candidate.intersects(rect.grown(m / 2))) return false;
    return true;
}

}  // namespace

std::vector<Point> firstIslandCandidates(const Island& first, double W, double H) {
    // With W 1000 and a width of 400, dx is 300 - 24 = 276, which leaves the margin at the canvas
    // edge. An island too large for that is held at 0 on the axis, and corners that collapse onto
    // the centre are dropped below.
    const double dx = std::max((W - first.width) / 2 - kMargin, 0.0);
    const double dy = std::max((H - first.height) / 2 - kMargin, 0.0);
    std::vector<Point> candidates{{0, 0}};
    for (Point p : {Point{-dx, dy}, Point{dx, dy}, Point{-dx, -dy}, Point{dx, -dy}})
        if (!(p.x == 0 && p.y == 0)) candidates.push_back(p);
    return candidates;
}

Point ringSearchCenter(const std::vector<Rect>& placed, double w, double h, double margin, const Rect& canvas) {
    const Point c{canvas.midX(), canvas.midY()};
    double t = 0;
    // The largest horizontal or vertical distance from the centre to an edge of a placed
    // rectangle.
    for (const auto& r : placed)
        t = std::max({t, std::fabs(r.minX() - c.x), std::fabs(r.maxX() - c.x), std::fabs(r.minY() - c.y),
                      std::fabs(r.maxY() - c.y)});
    // Enough rings to get past everything placed. For w 100, h 80, t 200 and margin 24 the sum is
    // 360, so n is 10 and the last ring lies 360 out, where a half width of 50 still leaves more
    // than the margin.
    const int n = static_cast<int>(std::ceil((std::max(w, h) + t + margin + kStep) / kStep));
    for (int i = 0; i <= n; ++i) {
        std::vector<Point> ring;
        if (i == 0) {
            ring.push_back(c);
        } else {
            // Top and bottom rows, corners included; the side columns below therefore leave the
            // corners out.
            for (int j = -i; j <= i; ++j) {
                ring.push_back({c.x + kStep * j, c.y - kStep * i});
                ring.push_back({c.x + kStep * j, c.y + kStep * i});
            }
            if (i >= 2) {
                for (int k = -i + 1; k <= i - 1; ++k) {
                    ring.push_back({c.x - kStep * i, c.y + kStep * k});
                    ring.push_back({c.x + kStep * i, c.y + kStep * k});
                }
            }
        }
        std::optional<Point> best;
        double bestDistance = 0;
        for (const Point p : ring) {
            if (!isFree(placed, p, w, h, margin)) continue;
            const double d = distance(p, c);
            // The ring is square, so its points differ in distance from the centre; the nearest
            // free one wins and ties keep the earlier point.
            if (!best || d < bestDistance) {
                best = p;
                bestDistance = d;
            }
        }
        if (best) return *best;
    }
    return {c.x + kStep * (n + 1), c.y};
}

Point placeIslandRect(const std::vector<Rect>& placed, double w, double h, double margin, const Rect& canvas) {
    const double W = canvas.width;
    const double H = canvas.height;
    const Rect U = canvas.grown(-kMargin);
    // The scan runs only if the island fits inside the canvas less its margin; otherwise the spots
    // beside placed islands come next.
    if (w <= U.width && h <= U.height) {
        std::optional<Point> best;
        double bestScore = 0;
        // The first centre puts the island against the minimum corner of U, and the loop limits
        // stop it at the opposite edges.
        const double x0 = U.minX() + w / 2;
        const double y0 = U.minY() + h / 2;
        for (int i = 0;; ++i) {
            const double x = x0 + kStep * i;
            if (x > U.maxX() - w / 2) break;
            for (int j = 0;; ++j) {
                const double y = y0 + kStep * j;
                if (y > U.maxY() - h / 2) break;
                if (!isFree(placed, {x, y}, w, h, margin)) continue;
                // Dividing by the canvas size makes nearness follow its shape: a quarter of the
                // width counts as much as a quarter of the height. This relies on the canvas being
                // centred on the origin.
                const double score = std::hypot(x / W, y / H);
                if (!best || score < bestScore) {
                    best = Point{x, y};
                    bestScore = score;
                }
            }
        }
        if (best) return *best;
    }
    std::optional<Point> best;
    double bestScore = 0;
    for (const auto& P : placed) {
        // Eight spots a margin away from P: four centred on its sides and four lined up with one
        // of its edges. With nothing placed there are none, and the ring search takes over.
        const Point candidates[] = {
            {P.maxX() + margin + w / 2, P.midY()},           {P.minX() - margin - w / 2, P.midY()},
            {P.midX(), P.maxY() + margin + h / 2},           {P.midX(), P.minY() - margin - h / 2},
            {P.maxX() + margin + w / 2, P.maxY() - h / 2},   {P.minX() - margin - w / 2, P.minY() + h / 2},
            {P.maxX() - w / 2, P.maxY() + margin + h / 2},   {P.minX() + w / 2, P.minY() - margin - h / 2},
        };
        for (const Point c : candidates) {
            if (!isFree(placed, c, w, h, margin)) continue;
            const double inside = Rect::centered(c, w, h).intersectionArea(canvas);
            // Area outside the canvas costs up to 4, so an island half outside pays 2. A centre on
            // the canvas scores at most about 0.71 for distance, so staying inside usually
            // outweighs being central. The lower bound of 1 avoids dividing by zero.
            const double score = std::hypot(c.x / W, c.y / H) + 4 * (1 - inside / std::max(w * h, 1.0));
            if (!best || score < bestScore) {
                best = c;
                bestScore = score;
            }
        }
    }
    if (best) return *best;
    return ringSearchCenter(placed, w, h, margin, canvas);
}

Packing packIslands(const std::vector<Island>& islands, Point firstCenter, double margin, const Rect& canvas) {
    Packing packing;
    if (islands.empty()) return packing;
    auto place = [&](const Island& island, Point centre) {
        // Rectangles are appended in island order; scorePacking relies on placed[i] belonging to
        // islands[i].
        packing.placed.push_back(Rect::centered(centre, island.width, island.height));
        for (const auto& [id, p] : island.positions) packing.positions[id] = {p.x + centre.x, p.y + centre.y};
    };
    place(islands.front(), firstCenter);
    bool shelfStarted = false;
    double rowTop = 0, rowHeight = 0, cursor = 0;
    const double halfW = canvas.width / 2;
    for (std::size_t i = 1; i < islands.size(); ++i) {
        const Island& island = islands[i];
        if (i <= kSearchedIslands) {
            place(island, placeIslandRect(packing.placed, island.width, island.height, margin, canvas));
            continue;
        }
        if (!shelfStarted) {
            // Rows start a margin below the lowest placed edge and run towards smaller y, so they
            // cannot overlap the searched islands.
            double lowest = std::numeric_limits<double>::infinity();
            for (const auto& r : packing.placed) lowest = std::min(lowest, r.minY());
            rowTop = lowest - margin;
            rowHeight = 0;
            cursor = -halfW;
            shelfStarted = true;
        }
        double start = cursor;
        // A row breaks only after it holds something, so an island wider than the canvas still
        // gets a row of its own. With halfW 500 and the cursor at 300, a width of 250 would end at
        // 550 and wraps.
        if (cursor > -halfW && cursor + island.width > halfW) {
            rowTop -= margin + rowHeight;
            rowHeight = 0;
            start = -halfW;
        }
        place(island, {start + island.width / 2, rowTop - island.height / 2});
        cursor = start + island.width + margin;
        rowHeight = std::max(rowHeight, island.height);
    }
    return packing;
}

PackingScore scorePacking(const PositionMap& positions, const std::vector<Rect>& placed,
                          const std::vector<Island>& islands, const Rect& canvas) {
    PackingScore score;
    // A wholly visible island counts with its number of nodes, so a large one outweighs several
    // tiny ones.
    for (std::size_t i = 0; i < islands.size() && i < placed.size(); ++i)
        if (canvas.containsRect(placed[i])) score.contained += islands[i].size;
    std::set<int> cells;
    for (const auto& [id, p] : positions) {
        if (!canvas.contains(p)) continue;
        ++score.visible;
        // Spread counts the occupied cells of a 4 by 4 grid. For a width of 1000, x = -100 gives
        // 1.6 and so column 1; a point on the far edge gives 4 and is held in column 3.
        const int column = std::clamp(static_cast<int>(std::floor(4 * (p.x - canvas.minX()) / canvas.width)), 0, 3);
        const int row = std::clamp(static_cast<int>(std::floor(4 * (p.y - canvas.minY()) / canvas.height)), 0, 3);
        cells.insert(row * 4 + column);
    }
    score.spread = static_cast<int>(cells.size());
    return score;
}

Packing choosePacking(const std::vector<Island>& sortedIslands, double W, double H) {
    Packing kept;
    if (sortedIslands.empty()) return kept;
    const Rect canvas{-W / 2, -H / 2, W, H};
    std::optional<PackingScore> keptScore;
    for (const Point candidate : firstIslandCandidates(sortedIslands.front(), W, H)) {
        Packing packing = packIslands(sortedIslands, candidate, kMargin, canvas);
        const PackingScore score = scorePacking(packing.positions, packing.placed, sortedIslands, canvas);
        // Only a strictly better score replaces the kept packing, so on a tie the earlier
        // candidate stays, the centre being first.
        if (!keptScore || score > *keptScore) {
            kept = std::move(packing);
            keptScore = score;
        }
    }
    return kept;
}

}  // namespace tessaril::graph::RelationshipMapLayout

/*
 * Finds positions for items that have none yet, close to a preferred point and clear of node
 * bodies, labels and link lines. placeInViewport first records what is already on the canvas, then
 * for each new item searches the viewport with nearestFreeCenter and, failing that, walks outward
 * with OutwardCursor. Each placement is appended to `occupied` and `segments`, so later items
 * avoid earlier ones and the order of the items matters. Both searches look up obstacles through a
 * cell index that updateIndex extends on demand, which expects those two vectors to be appended to
 * and not edited in place.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// Clearance kept between a footprint and each obstacle or link line. isFree and nearestFreeCenter
// must use the same value, as must the rectangles put into the index.
constexpr double kGap = 6;
// Each widening doubles the step; past this many the area spans more than any canvas, and the preferred
// point itself is used.
constexpr int kMostWidenings = 48;

Rect unionOf(const Rect& a, const Rect& b) {
    const double minX = std::min(a.minX(), b.minX()), minY = std::min(a.minY(), b.minY());
    return {minX, minY, std::max(a.maxX(), b.maxX()) - minX, std::max(a.maxY(), b.maxY()) - minY};
}

// The x extent of the part of a segment with bottom ≤ y ≤ top; none when no part lies there.
std::optional<std::pair<double, double>> clippedExtent(const RelationshipCanvasPlacement::Segment& s, double bottom,
                                                       double top) {
    const Point a = s.from, b = s.to;
    // Level segments, including those whose two ends coincide, would divide by zero below.
    if (a.y == b.y) {
        if (a.y < bottom || a.y > top) return std::nullopt;
        return std::pair{std::min(a.x, b.x), std::max(a.x, b.x)};
    }
    // t runs from 0 at `a` to 1 at `b`. For (0,0) to (100,50) and a band of 10 to 20, t0 = 0.2 and
    // t1 = 0.4, giving the extent 20 to 40.
    double t0 = (bottom - a.y) / (b.y - a.y);
    double t1 = (top - a.y) / (b.y - a.y);
    // A segment running towards smaller y meets the top of the band first, so the two swap.
    if (t0 > t1) std::swap(t0, t1);
    t0 = std::max(t0, 0.0);
    t1 = std::min(t1, 1.0);
    // After clamping, a segment wholly outside the band has its ends crossed: for the same segment
    // and a band of 60 to 70, t0 = 1.2 and t1 = 1.
    if (t0 > t1) return std::nullopt;
    const double x0 = a.x + (b.x - a.x) * t0, x1 = a.x + (b.x - a.x) * t1;
    return std::pair{std::min(x0, x1), std::max(x0, x1)};
}

constexpr double kCellSize = RelationshipSpatialGrid::kDefaultCellSize;
// A segment is listed in the cells of its pieces of at most one cell's length; longer than this many pieces,
// it is kept apart and looked at by every search.
constexpr double kMostSegmentPieces = 4096;

using Cells = RelationshipCanvasPlacement::CellIndex::Cells;
using Cell = RelationshipSpatialGrid::Cell;

// Adds `value` to every cell the rectangle covers; false (nothing added) when the rectangle has no cells.
bool addToCells(Cells& cells, const Rect& rect, std::uint32_t value) {
    const auto low = RelationshipSpatialGrid::cellKey({rect.minX(), rect.minY()}, kCellSize);
    const auto high = RelationshipSpatialGrid::cellKey({rect.maxX(), rect.maxY()}, kCellSize);
    if (!low || !high) return false;
    // Also refuses rectangles covering more than 64 cells, so one huge obstacle cannot flood the
    // map: 7 by 9 cells are listed, 8 by 9 are not. The caller must keep a refused value in its
    // unbounded list, or searches would miss it.
    if ((static_cast<double>(high->x - low->x) + 1) * (static_cast<double>(high->y - low->y) + 1) > 64) return false;
    for (std::int64_t x = low->x; x <= high->x; ++x)
        for (std::int64_t y = low->y; y <= high->y; ++y) {
            auto& list = cells[Cell{x, y}];
            // Values arrive in ascending order, so a repeat can only be the last entry. It happens
            // when neighbouring pieces of one segment share a cell.
            if (list.empty() || list.back() != value) list.push_back(value);
        }
    return true;
}

// The values of the cells the rectangle covers, ascending and once each.
std::vector<std::uint32_t> valuesNear(const Cells& cells, const Rect& rect) {
    std::vector<std::uint32_t> found;
    const auto low = RelationshipSpatialGrid::cellKey({rect.minX(), rect.minY()}, kCellSize);
    const auto high = RelationshipSpatialGrid::cellKey({rect.maxX(), rect.maxY()}, kCellSize);
    if (!low || !high || cells.empty()) return found;
    const double span = (static_cast<double>(high->x - low->x) + 1) * (static_cast<double>(high->y - low->y) + 1);
    // Scans whichever is smaller, the covered cells or the filled ones. A very large rectangle
    // therefore costs no more than one pass over the map.
    if (span > static_cast<double>(cells.size())) {
        for (const auto& [cell, values] : cells)
            if (cell.x >= low->x && cell.x <= high->x && cell.y >= low->y && cell.y <= high->y)
                found.insert(found.end(), values.begin(), values.end());
    } else {
        for (std::int64_t x = low->x; x <= high->x; ++x)
            for (std::int64_t y = low->y; y <= high->y; ++y)
                if (auto list = cells.find(Cell{x, y}); list != cells.end())
                    found.insert(found.end(), list->second.begin(), list->second.end());
    }
    // One obstacle may be listed in several cells, and the map's order is arbitrary; sorting makes
    // the result repeatable and lets unique drop the repeats.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

Rect boundsOf(Point a, Point b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

// Lattice points on rings around the preferred point, 24 points apart, nearest ring first; within a ring
// counter-clockwise from the right. The walk remembers where it stopped.
class OutwardCursor {
public:
    // Returns the first free point at or after the remembered slot. A hit does not advance the
    // slot, so the next call tests the same point again, by then normally taken by the item placed
    // there. The stored ring and slot only make sense while the placement and `p` stay the same,
    // so a cursor serves a single placeInViewport call.
    std::optional<Point> next(const RelationshipCanvasPlacement& placement, Point p, const std::pair<Rect, Rect>& f) {
        for (long walked = 0; walked < kMostLatticePoints; ++walked) {
            // Ring 0 is the preferred point alone; the formula would give it no slots and the next
            // line would divide by zero. Rings 1, 2 and 3 get 6, 12 and 18 slots, which keeps
            // neighbours on a ring at least 24 apart along the arc.
            const long count = ring_ == 0 ? 1 : static_cast<long>(std::floor(2 * std::numbers::pi * ring_));
            const double theta = 2 * std::numbers::pi * static_cast<double>(slot_) / static_cast<double>(count);
            const Point c{p.x + kStep * ring_ * std::cos(theta), p.y + kStep * ring_ * std::sin(theta)};
            if (placement.isFree(c, f)) return c;
            if (++slot_ >= count) {
                ++ring_;
                slot_ = 0;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr double kStep = 24;
    // Far past any canvas: about 40,000 rings.
    static constexpr long kMostLatticePoints = 5'000'000'000;
    long ring_ = 0;
    long slot_ = 0;
};

}  // namespace

// Indexes only what was appended since the last call, which keeps repeated lookups cheap while
// items are being placed. A vector shorter than its indexed count means entries were removed, and
// the whole index is rebuilt. An entry changed in place is not noticed.
void RelationshipCanvasPlacement::updateIndex() const {
    if (occupied.size() < index.indexedRects || segments.size() < index.indexedSegments) index = CellIndex{};
    for (; index.indexedRects < occupied.size(); ++index.indexedRects) {
        const auto at = static_cast<std::uint32_t>(index.indexedRects);
        const Rect& r = occupied[at];
        // Listed with the gap already added, so a lookup also finds obstacles that are merely too
        // close. Refused rectangles go to a list that each lookup returns in full.
        if (!addToCells(index.rects, r.grown(kGap), at)) index.unboundedRects.push_back(at);
    }
    for (; index.indexedSegments < segments.size(); ++index.indexedSegments) {
        const auto at = static_cast<std::uint32_t>(index.indexedSegments);
        const Segment& s = segments[at];
        const double length = distance(s.from, s.to);
        // A long slanted line has a bounding box full of cells it never enters; boxes around short
        // pieces follow the line closely. A length of 500 gives ceil(2.08) = 3 pieces.
        const double pieces = std::ceil(length / kCellSize);
        // Tested before the cast to int below, which is undefined for a non-finite or oversized
        // value.
        if (!std::isfinite(length) || pieces > kMostSegmentPieces) {
            index.unboundedSegments.push_back(at);
            continue;
        }
        // A zero-length segment gives 0 pieces but still needs one to be listed.
        const int count = std::max(1, static_cast<int>(pieces));
        bool listed = true;
        for (int k = 0; k < count && listed; ++k) {
            const double t0 = static_cast<double>(k) / count, t1 = static_cast<double>(k + 1) / count;
            const Point a{s.from.x + (s.to.x - s.from.x) * t0, s.from.y + (s.to.y - s.from.y) * t0};
            const Point b{s.from.x + (s.to.x - s.from.x) * t1, s.from.y + (s.to.y - s.from.y) * t1};
            listed = addToCells(index.segments, boundsOf(a, b).grown(kGap), at);
        }
        // Pieces listed before the refused one stay in their cells, so the segment may be found
        // both ways; segmentsNear removes the repeat.
        if (!listed) index.unboundedSegments.push_back(at);
    }
}

// Indices into `occupied`, ascending, for everything that might lie near the rectangle. Cells are
// coarse, so callers must still test each rectangle exactly.
std::vector<std::uint32_t> RelationshipCanvasPlacement::obstaclesNear(const Rect& rect) const {
    updateIndex();
    auto found = valuesNear(index.rects, rect);
    if (!index.unboundedRects.empty()) {
        found.insert(found.end(), index.unboundedRects.begin(), index.unboundedRects.end());
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return found;
}

std::vector<std::uint32_t> RelationshipCanvasPlacement::segmentsNear(const Rect& rect) const {
    updateIndex();
    auto found = valuesNear(index.segments, rect);
    if (!index.unboundedSegments.empty()) {
        found.insert(found.end(), index.unboundedSegments.begin(), index.unboundedSegments.end());
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return found;
}

// `c` is a candidate centre and F holds the body and label rectangles relative to it. Each must
// stay kGap away from the occupied rectangles and from the link lines.
bool RelationshipCanvasPlacement::isFree(Point c, const std::pair<Rect, Rect>& F) const {
    for (const Rect& f : {F.first, F.second}) {
        const Rect placed{c.x + f.x, c.y + f.y, f.width, f.height};
        const Rect near = placed.grown(kGap);
        for (const auto at : obstaclesNear(near))
            if (occupied[at].grown(kGap).intersects(placed)) return false;
        const double bottom = placed.minY() - kGap, top = placed.maxY() + kGap;
        // Clipping the line to the band of y values the rectangle blocks, then comparing x
        // extents, tells whether it enters the rectangle grown by the gap. The strict comparisons
        // leave a line exactly kGap to the side free, which matches the interval ends that
        // nearestFreeCenter offers.
        for (const auto at : segmentsNear(near)) {
            auto extent = clippedExtent(segments[at], bottom, top);
            if (extent && extent->first - kGap < placed.maxX() && extent->second + kGap > placed.minX()) return false;
        }
    }
    return true;
}

// Label rectangle relative to the node's centre, on the side of smaller y, with a margin of 3
// around the text. For a diameter of 54 and text of 100 by 14 it is {-53, -52, 106, 20}, ending 5
// short of the circle. Without a measurer only the margins remain, a 6 by 6 frame.
Rect RelationshipCanvasPlacement::labelFrame(const Node& node) const {
    const Size size = measurer ? measurer(graphShortName(node.item.name)) : Size{};
    const double d = nodeDiameter(node.importance);
    return {-size.width / 2 - 3, -(d / 2) - 8 - size.height - 3, size.width + 6, size.height + 6};
}

std::pair<Rect, Rect> RelationshipCanvasPlacement::footprint(const Node& node, double labelWidth) const {
    const double d = nodeDiameter(node.importance);
    // For a diameter of 54, f = 37, gx = 34.6 and gy = 32.44, so the body is {-37, -40, 74, 77}.
    // gx exceeds f only above a diameter of about 82, and gy only above about 155.
    const double f = d / 2 + 10;
    const double gx = 0.4 * d + 10 * d / 54 + 3;
    const double gy = 0.36 * d + 10 * d / 54 + 3;
    const Rect body{-f, -3 - f, f + std::max(gx, f), f + 3 + std::max(gy, f)};
    Rect label = labelFrame(node);
    // A wider displayed label stretches the frame, which is then centred again: a measured 100 and
    // a displayed 130 give a width of 136 starting at -68. Passing 0 keeps the measured width.
    label.width = std::max(label.width, labelWidth + 6);
    label.x = -label.width / 2;
    return {body, label};
}

// Turns the footprint into canvas coordinates, so the node's position must be final before this
// call.
void RelationshipCanvasPlacement::reserve(const Node& node) {
    auto width = displayedLabelWidths.find(node.item.id);
    auto [body, label] = footprint(node, width == displayedLabelWidths.end() ? 0.0 : width->second);
    for (Rect r : {body, label}) {
        r.x += node.position.x;
        r.y += node.position.y;
        occupied.push_back(r);
    }
}

// Scans horizontal lines of candidate centres, nearest line first. On each line it works out the
// blocked x ranges exactly and offers the closest point of each gap. It returns none when the
// footprint does not fit in A or each line tried is blocked. `spacing` must be positive, or the
// loop that generates the lines would not end.
std::optional<Point> RelationshipCanvasPlacement::nearestFreeCenter(Point p, const Rect& A, double spacing,
                                                                    const std::pair<Rect, Rect>& F) const {
    const Rect U = unionOf(F.first, F.second);
    // Range of centres that keeps the whole footprint inside A: with A from 0 to 800 and a
    // footprint from -53 to 53, x may run from 53 to 747.
    const double xmin = A.minX() - U.minX(), xmax = A.maxX() - U.maxX();
    const double ymin = A.minY() - U.minY(), ymax = A.maxY() - U.maxY();
    if (xmin > xmax || ymin > ymax) return std::nullopt;

    // Only what lies near the area: the cells it covers list a superset, checked exactly here.
    std::vector<Rect> obstacles;
    for (const auto at : obstaclesNear(A.grown(kGap)))
        if (occupied[at].grown(kGap).intersects(A)) obstacles.push_back(occupied[at]);
    std::vector<Segment> relevant;
    for (const auto at : segmentsNear(A.grown(kGap))) {
        const Segment& s = segments[at];
        auto extent = clippedExtent(s, A.minY() - kGap, A.maxY() + kGap);
        if (extent && extent->second >= A.minX() - kGap && extent->first <= A.maxX() + kGap) relevant.push_back(s);
    }

    std::vector<double> ys{std::clamp(p.y, ymin, ymax), ymin, ymax};
    for (int k = 1;; ++k) {
        const double y = ymin + k * spacing;
        if (y >= ymax) break;
        ys.push_back(y);
    }
    // Lines on which a footprint rectangle sits exactly kGap from an obstacle. The evenly spaced
    // lines could step over a narrow slot that fits only there.
    for (const auto& R : obstacles) {
        for (const Rect& f : {F.first, F.second}) {
            for (const double y : {R.minY() - kGap - f.maxY(), R.maxY() + kGap - f.minY()})
                if (y >= ymin && y <= ymax) ys.push_back(y);
        }
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    // Nearest line first, which the early exit below depends on; of two equally distant lines the
    // one with larger y wins.
    std::stable_sort(ys.begin(), ys.end(), [&](double a, double b) {
        const double da = std::fabs(a - p.y), db = std::fabs(b - p.y);
        if (da != db) return da < db;
        return a > b;
    });

    double best = std::numeric_limits<double>::infinity();
    std::optional<Point> bestPoint;
    const double xc = std::clamp(p.x, xmin, xmax);
    std::vector<std::pair<double, double>> intervals;
    for (const double y : ys) {
        // No point on a line is closer than the line itself, so once a line is no nearer than the
        // best point, neither are the rest.
        if (!(std::fabs(y - p.y) < best)) break;
        intervals.clear();
        for (const Rect& f : {F.first, F.second}) {
            const double bottom = y + f.minY() - kGap, top = y + f.maxY() + kGap;
            for (const auto& R : obstacles)
                if (R.minY() < top && R.maxY() > bottom)
                    intervals.emplace_back(R.minX() - kGap - f.maxX(), R.maxX() + kGap - f.minX());
            for (const auto& s : relevant)
                if (auto extent = clippedExtent(s, bottom, top))
                    intervals.emplace_back(extent->first - kGap - f.maxX(), extent->second + kGap - f.minX());
        }
        std::sort(intervals.begin(), intervals.end());
        auto offer = [&](double x) {
            const double d = std::hypot(x - p.x, y - p.y);
            if (d < best) {
                best = d;
                bestPoint = Point{x, y};
            }
        };
        // Everything from xmin up to `cursor` has been dealt with. With xmin = 53, the range 57 to
        // 243 blocked and xc = 200, the sweep offers 57, then 243 from the last gap, and 243 wins
        // when p.x is also 200.
        double cursor = xmin;
        for (const auto& [lo, hi] : intervals) {
            if (hi <= cursor) continue;
            if (cursor <= lo) offer(std::min(std::max(cursor, xc), std::min(lo, xmax)));
            cursor = std::max(cursor, hi);
            if (cursor > xmax) break;
        }
        if (cursor <= xmax) offer(std::max(cursor, xc));
    }
    return bestPoint;
}

void placeInViewport(const std::vector<VaultItem>& items, Result& result, RelationshipSpatialGrid& grid,
                     const ImportanceMap& importance, RelationshipCanvasPlacement& placement,
                     const std::vector<ItemLink>& links, Point preferred) {
    if (!isFinite(preferred)) preferred = {};
    // An unusable viewport shrinks to a point that no footprint fits in, so placement goes
    // straight to the outward walk.
    if (!std::isfinite(placement.viewport.x) || !std::isfinite(placement.viewport.y) ||
        !std::isfinite(placement.viewport.width) || !std::isfinite(placement.viewport.height))
        placement.viewport = {preferred.x, preferred.y, 0, 0};
    // Held in both directions and as sets, so repeated links between two items yield one line.
    std::unordered_map<std::string, std::set<std::string>> neighbours;
    for (const auto& link : links) {
        neighbours[link.sourceItemID].insert(link.targetItemID);
        neighbours[link.targetItemID].insert(link.sourceItemID);
    }
    std::vector<std::string> placedIDs;
    for (const auto& [id, node] : result.nodes) placedIDs.push_back(id);
    // Sorted so that obstacles are recorded in the same order whatever order the node container
    // yields.
    std::sort(placedIDs.begin(), placedIDs.end());
    for (const auto& id : placedIDs) {
        const Node& node = result.nodes.at(id);
        placement.reserve(node);
        for (const auto& other : neighbours[id]) {
            auto found = result.nodes.find(other);
            // Each pair is recorded once, from its smaller id; a link from an item to itself adds
            // no line.
            if (found != result.nodes.end() && id < other)
                placement.segments.push_back({node.position, found->second.position});
        }
    }
    // Footprints for which the viewport had no free centre. Obstacles and links only accumulate, so a footprint
    // holding one of these (each rectangle containing its counterpart) finds none there either: the two
    // viewport searches are skipped for it.
    std::vector<std::pair<Rect, Rect>> fullViewport;
    const auto viewportKnownFull = [&](const std::pair<Rect, Rect>& f) {
        return std::any_of(fullViewport.begin(), fullViewport.end(), [&](const auto& full) {
            return f.first.containsRect(full.first) && f.second.containsRect(full.second);
        });
    };
    OutwardCursor outward;
    for (const auto& item : items) {
        // Also skips a repeated id in `items`, because the first occurrence has been added to the
        // nodes by then.
        if (result.nodes.contains(item.id)) continue;
        Node node{item, std::nullopt, {0, 0}};
        if (auto found = importance.find(item.id); found != importance.end()) node.importance = found->second;
        const auto footprint = placement.footprint(node, 0);
        std::optional<Point> spot;
        if (!viewportKnownFull(footprint)) {
            spot = placement.nearestFreeCenter(preferred, placement.viewport, 6, footprint);
            // The finer scan tries many more lines, so it runs only when steps of 6 found nothing.
            if (!spot) spot = placement.nearestFreeCenter(preferred, placement.viewport, 1, footprint);
            if (!spot) {
                // Whatever contains a larger recorded footprint also contains this smaller one, so
                // the larger records are redundant.
                std::erase_if(fullViewport, [&](const auto& full) {
                    return full.first.containsRect(footprint.first) && full.second.containsRect(footprint.second);
                });
                fullViewport.push_back(footprint);
            }
        }
        // Past the viewport: the free lattice point nearest the preferred point, rings outward. The rings
        // already passed in this call hold no room for a footprint of their size, so the walk goes on from
        // where the last placement ended: each ring is walked once per call, not once per item.
        if (!spot) spot = outward.next(placement, preferred, footprint);
        // If the walk gives up too, the item goes on the preferred point even though that point
        // may be taken.
        const Point at = spot.value_or(preferred);
        // Only neighbours that already have a position get a line now; the others add theirs when
        // they are placed. The lines are added after the spot is chosen, so an item's own links do
        // not push it away.
        if (auto list = neighbours.find(item.id); list != neighbours.end()) {
            for (const auto& other : list->second)
                if (auto found = result.nodes.find(other); found != result.nodes.end())
                    placement.segments.push_back({at, found->second.position});
        }
        node.position = at;
        // Must come before the move below, which leaves `node` without its contents.
        placement.reserve(node);
        result.nodes.emplace(item.id, std::move(node));
        result.order.push_back(item.id);
        grid.insert(item.id, at);
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

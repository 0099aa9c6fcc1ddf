#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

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
    if (a.y == b.y) {
        if (a.y < bottom || a.y > top) return std::nullopt;
        return std::pair{std::min(a.x, b.x), std::max(a.x, b.x)};
    }
    double t0 = (bottom - a.y) / (b.y - a.y);
    double t1 = (top - a.y) / (b.y - a.y);
    if (t0 > t1) std::swap(t0, t1);
    t0 = std::max(t0, 0.0);
    t1 = std::min(t1, 1.0);
    if (t0 > t1) return std::nullopt;
    const double x0 = a.x + (b.x - a.x) * t0, x1 = a.x + (b.x - a.x) * t1;
    return std::pair{std::min(x0, x1), std::max(x0, x1)};
}

}  // namespace

Rect RelationshipCanvasPlacement::labelFrame(const Node& node) const {
    const Size size = measurer ? measurer(graphShortName(node.item.name)) : Size{};
    const double d = nodeDiameter(node.importance);
    return {-size.width / 2 - 3, -(d / 2) - 8 - size.height - 3, size.width + 6, size.height + 6};
}

std::pair<Rect, Rect> RelationshipCanvasPlacement::footprint(const Node& node, double labelWidth) const {
    const double d = nodeDiameter(node.importance);
    const double f = d / 2 + 10;
    const double gx = 0.4 * d + 10 * d / 54 + 3;
    const double gy = 0.36 * d + 10 * d / 54 + 3;
    const Rect body{-f, -3 - f, f + std::max(gx, f), f + 3 + std::max(gy, f)};
    Rect label = labelFrame(node);
    label.width = std::max(label.width, labelWidth + 6);
    label.x = -label.width / 2;
    return {body, label};
}

void RelationshipCanvasPlacement::reserve(const Node& node) {
    auto width = displayedLabelWidths.find(node.item.id);
    auto [body, label] = footprint(node, width == displayedLabelWidths.end() ? 0.0 : width->second);
    for (Rect r : {body, label}) {
        r.x += node.position.x;
        r.y += node.position.y;
        occupied.push_back(r);
    }
}

std::optional<Point> RelationshipCanvasPlacement::nearestFreeCenter(Point p, const Rect& A, double spacing,
                                                                    const std::pair<Rect, Rect>& F) const {
    const Rect U = unionOf(F.first, F.second);
    const double xmin = A.minX() - U.minX(), xmax = A.maxX() - U.maxX();
    const double ymin = A.minY() - U.minY(), ymax = A.maxY() - U.maxY();
    if (xmin > xmax || ymin > ymax) return std::nullopt;

    std::vector<Rect> obstacles;
    for (const auto& r : occupied)
        if (r.grown(kGap).intersects(A)) obstacles.push_back(r);
    std::vector<Segment> relevant;
    for (const auto& s : segments) {
        auto extent = clippedExtent(s, A.minY() - kGap, A.maxY() + kGap);
        if (extent && extent->second >= A.minX() - kGap && extent->first <= A.maxX() + kGap) relevant.push_back(s);
    }

    std::vector<double> ys{std::clamp(p.y, ymin, ymax), ymin, ymax};
    for (int k = 1;; ++k) {
        const double y = ymin + k * spacing;
        if (y >= ymax) break;
        ys.push_back(y);
    }
    for (const auto& R : obstacles) {
        for (const Rect& f : {F.first, F.second}) {
            for (const double y : {R.minY() - kGap - f.maxY(), R.maxY() + kGap - f.minY()})
                if (y >= ymin && y <= ymax) ys.push_back(y);
        }
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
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
    if (!std::isfinite(placement.viewport.x) || !std::isfinite(placement.viewport.y) ||
        !std::isfinite(placement.viewport.width) || !std::isfinite(placement.viewport.height))
        placement.viewport = {preferred.x, preferred.y, 0, 0};
    std::unordered_map<std::string, std::set<std::string>> neighbours;
    for (const auto& link : links) {
        neighbours[link.sourceItemID].insert(link.targetItemID);
        neighbours[link.targetItemID].insert(link.sourceItemID);
    }
    std::vector<std::string> placedIDs;
    for (const auto& [id, node] : result.nodes) placedIDs.push_back(id);
    std::sort(placedIDs.begin(), placedIDs.end());
    for (const auto& id : placedIDs) {
        const Node& node = result.nodes.at(id);
        placement.reserve(node);
        for (const auto& other : neighbours[id]) {
            auto found = result.nodes.find(other);
            if (found != result.nodes.end() && id < other)
                placement.segments.push_back({node.position, found->second.position});
        }
    }
    for (const auto& item : items) {
        if (result.nodes.contains(item.id)) continue;
        Node node{item, std::nullopt, {0, 0}};
        if (auto found = importance.find(item.id); found != importance.end()) node.importance = found->second;
        const auto footprint = placement.footprint(node, 0);
        auto spot = placement.nearestFreeCenter(preferred, placement.viewport, 6, footprint);
        if (!spot) spot = placement.nearestFreeCenter(preferred, placement.viewport, 1, footprint);
        Rect area = placement.viewport;
        double widen = 48;
        for (int round = 0; !spot && round < kMostWidenings; ++round, widen *= 2) {
            area = area.grown(widen);
            spot = placement.nearestFreeCenter(preferred, area, 6, footprint);
        }
        const Point at = spot.value_or(preferred);
        if (auto list = neighbours.find(item.id); list != neighbours.end()) {
            for (const auto& other : list->second)
                if (auto found = result.nodes.find(other); found != result.nodes.end())
                    placement.segments.push_back({at, found->second.position});
        }
        node.position = at;
        placement.reserve(node);
        result.nodes.emplace(item.id, std::move(node));
        result.order.push_back(item.id);
        grid.insert(item.id, at);
    }
}

}  // namespace tessaril::graph::RelationshipMapLayout

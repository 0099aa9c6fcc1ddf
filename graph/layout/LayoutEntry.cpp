/*
 * Turns items and links into placed nodes, and answers whether a placed node touches a rectangle.
 * Links of one kind steer the layout, and items are sorted before anything is placed. One path
 * keeps restored positions and fits the remaining items around them; the other computes every
 * position, then separates overlaps and reduces crossings. Records are moved from the item list
 * into the nodes, so ids are read from the separate order list afterwards.
 */
#include <algorithm>
#include <cmath>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

// Squared lengths are compared, which needs no root. A node of diameter 40 at (0, 0) touches a
// rectangle whose nearest edge is at x 20, since 400 <= 400.
bool nodeTouchesRect(const Result& layout, const std::string& id, const Rect& rect) {
    auto found = layout.nodes.find(id);
    if (found == layout.nodes.end()) return false;
    const double radius = nodeDiameter(found->second.importance) / 2;
    const Point c = found->second.position;
    const double dx = c.x - std::clamp(c.x, rect.minX(), rect.maxX());
    const double dy = c.y - std::clamp(c.y, rect.minY(), rect.maxY());
    return dx * dx + dy * dy <= radius * radius;
}

Result layout(LayoutInput input, const LayoutLimits& limits) {
    const ItemLink::Kind kind = input.semantic ? ItemLink::Kind::semantic : ItemLink::Kind::manual;
    std::vector<ItemLink> kept;
    for (const auto& link : input.links)
        if (link.kind == kind) kept.push_back(link);
    const DegreeMap degree = layoutDegrees(kept);
    std::vector<VaultItem> items = sortedInLayoutOrder(std::move(input.items), input.importance, degree);
    // The order is taken first: each record then moves into its node instead of being copied.
    std::vector<std::string> order;
    order.reserve(items.size());
    for (const auto& item : items) order.push_back(item.id);

    // An item without an entry gets no value rather than zero, so nodeDiameter can tell the two
    // apart.
    auto importanceOf = [&](const std::string& id) -> std::optional<double> {
        auto found = input.importance.find(id);
        if (found == input.importance.end()) return std::nullopt;
        return found->second;
    };
    // Offsets that are not finite would carry a node off every grid and out of every comparison.
    auto offsetOf = [&](const std::string& id) -> std::optional<Size> {
        auto found = input.offsets.find(id);
        if (found == input.offsets.end()) return std::nullopt;
        if (!std::isfinite(found->second.width) || !std::isfinite(found->second.height)) return std::nullopt;
        return found->second;
    };

    Result result;
    // The last case tests the links of both kinds: with a placement, items are fitted
    // incrementally only when the input has no link at all.
    if (!input.restoredPositions.empty() || !input.groupCenters.empty() || (input.links.empty() && input.placement)) {
        RelationshipSpatialGrid grid;
        for (std::size_t index = 0; index < items.size(); ++index) {
            const std::string& id = order[index];
            auto restored = input.restoredPositions.find(id);
            // A saved position that is not finite counts as none: the item is placed anew.
            if (restored == input.restoredPositions.end() || !isFinite(restored->second)) continue;
            Point p = restored->second;
            // The offset is added before the point enters the grid, so items placed later keep
            // clear of the shifted spot.
            if (auto offset = offsetOf(id)) p = {p.x + offset->width, p.y + offset->height};
            grid.insert(id, p);
            // A repeated id keeps its first record, as emplace does.
            if (result.nodes.contains(id)) continue;
            result.nodes.emplace(id, Node{std::move(items[index]), importanceOf(id), p});
        }
        // This needs the first pass to be complete: whatever has no node by now still owns its
        // record and can be moved out.
        std::vector<VaultItem> unplaced;
        for (std::size_t index = 0; index < items.size(); ++index)
            if (!result.nodes.contains(order[index])) unplaced.push_back(std::move(items[index]));
        items.clear();
        if (!unplaced.empty()) {
            // A centre that is not finite is replaced by the default point, and such group centres
            // are dropped, so the search gets finite points.
            const Point center = isFinite(input.center) ? input.center : Point{};
            const std::vector<Point> groups = [&] {
                std::vector<Point> finite;
                for (const Point p : input.groupCenters)
                    if (isFinite(p)) finite.push_back(p);
                return finite;
            }();
            placeIncrementally(unplaced, result, grid, kept, input.importance, std::nullopt, groups, center,
                               input.placement, input.obstacleLinks);
        }
    } else {
        const PositionMap fresh =
            freshLayout(items, kept, degree, input.importance, input.canvasSize.width, input.canvasSize.height);
        for (std::size_t index = 0; index < items.size(); ++index) {
            const std::string& id = order[index];
            Node node{std::move(items[index]), importanceOf(id), {0, 0}};
            // An id that the fresh layout did not place stays at (0, 0) before its offset is
            // added.
            if (auto found = fresh.find(id); found != fresh.end()) node.position = found->second;
            if (auto offset = offsetOf(id)) {
                node.position.x += offset->width;
                node.position.y += offset->height;
            }
            result.nodes.emplace(id, std::move(node));
        }
        items.clear();
        // Offsets are already included here and can push nodes onto each other, so overlaps are
        // resolved before crossings are reduced. Both passes read `order`, which is why it is
        // handed to the result only afterwards.
        separateOverlaps(result.nodes, order);
        reduceCrossings(result.nodes, kept, order, limits);
    }
    result.order = std::move(order);
    // Taken from all input links, not just the kept kind: a link of the other kind has no part in
    // the fresh layout but is still returned when both ends have nodes.
    for (const auto& link : input.links)
        if (result.nodes.contains(link.sourceItemID) && result.nodes.contains(link.targetItemID))
            result.edges.push_back(link);
    return result;
}

}  // namespace tessaril::graph::RelationshipMapLayout

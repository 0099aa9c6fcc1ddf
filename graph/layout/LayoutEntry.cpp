#include <algorithm>
#include <cmath>

#include "graph/layout/RelationshipMapLayout.hpp"

namespace tessaril::graph::RelationshipMapLayout {

bool nodeTouchesRect(const Result& layout, const std::string& id, const Rect& rect) {
    auto found = layout.nodes.find(id);
    if (found == layout.nodes.end()) return false;
    const double radius = nodeDiameter(found->second.importance) / 2;
    const Point c = found->second.position;
    const double dx = c.x - std::clamp(c.x, rect.minX(), rect.maxX());
    const double dy = c.y - std::clamp(c.y, rect.minY(), rect.maxY());
    return dx * dx + dy * dy <= radius * radius;
}

Result layout(const LayoutInput& input, const LayoutLimits& limits) {
    const ItemLink::Kind kind = input.semantic ? ItemLink::Kind::semantic : ItemLink::Kind::manual;
    std::vector<ItemLink> kept;
    for (const auto& link : input.links)
        if (link.kind == kind) kept.push_back(link);
    const DegreeMap degree = layoutDegrees(kept);
    const std::vector<VaultItem> items = sortedInLayoutOrder(input.items, input.importance, degree);

    Result result;
    const PositionMap fresh =
        freshLayout(items, kept, degree, input.importance, input.canvasSize.width, input.canvasSize.height);
    for (const auto& item : items) {
        Node node{item, std::nullopt, {0, 0}};
        if (auto found = input.importance.find(item.id); found != input.importance.end())
            node.importance = found->second;
        if (auto found = fresh.find(item.id); found != fresh.end()) node.position = found->second;
        result.nodes.emplace(item.id, std::move(node));
        result.order.push_back(item.id);
    }
    for (const auto& [id, offset] : input.offsets) {
        // Offsets that are not finite would carry the node off every grid and out of every comparison.
        if (!std::isfinite(offset.width) || !std::isfinite(offset.height)) continue;
        auto found = result.nodes.find(id);
        if (found == result.nodes.end()) continue;
        found->second.position.x += offset.width;
        found->second.position.y += offset.height;
    }
    separateOverlaps(result.nodes, result.order);
    reduceCrossings(result.nodes, kept, result.order, limits);
    for (const auto& link : input.links)
        if (result.nodes.contains(link.sourceItemID) && result.nodes.contains(link.targetItemID))
            result.edges.push_back(link);
    return result;
}

}  // namespace tessaril::graph::RelationshipMapLayout

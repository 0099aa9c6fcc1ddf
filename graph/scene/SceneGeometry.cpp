#include "graph/scene/SceneGeometry.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <set>

namespace tessaril::graph {

namespace RML = RelationshipMapLayout;

namespace {

constexpr std::string_view kGraphItemsPrefix = "tessaril-graph-items:";

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::optional<Point> dropSeparationPosition(const std::string& anchorID, const std::string& centerID,
                                            const std::unordered_map<std::string, RML::Node>& nodes,
                                            const RelationshipSpatialGrid& grid, Point preferred) {
    auto anchor = nodes.find(anchorID);
    auto centre = nodes.find(centerID);
    if (anchor == nodes.end() || centre == nodes.end()) return std::nullopt;
    const Point c = centre->second.position;
    const double dA = RML::nodeDiameter(anchor->second.importance);
    const double dC = RML::nodeDiameter(centre->second.importance);
    const double m = RML::searchMargin(dA);
    const double base = distance(c, preferred) > 1 ? std::atan2(preferred.y - c.y, preferred.x - c.x) : 0.0;
    constexpr double pi = std::numbers::pi;
    const double offsets[] = {0, pi / 6, -pi / 6, pi / 3, -pi / 3, pi / 2, -pi / 2, 2 * pi / 3, -2 * pi / 3, pi};
    std::optional<Point> best;
    double bestOverlap = 0;
    for (int step = 0; step <= 10; ++step) {
        const double reach = (dA + dC) / 2 + 42 + 42.0 * step;
        for (const double o : offsets) {
            const Point candidate{c.x + reach * std::cos(base + o), c.y + reach * std::sin(base + o)};
            double overlap = 0;
            for (const auto& id : grid.itemIDs({candidate.x - m, candidate.y - m, 2 * m, 2 * m})) {
                if (id == anchorID) continue;
                auto other = nodes.find(id);
                if (other == nodes.end()) continue;
                const double needed = RML::clearance(dA, RML::nodeDiameter(other->second.importance));
                overlap += std::max(needed - distance(candidate, other->second.position), 0.0);
            }
            if (overlap == 0) return candidate;
            if (!best || overlap < bestOverlap) {
                best = candidate;
                bestOverlap = overlap;
            }
        }
    }
    return best;
}

RelationshipSelectionLinks selectionLinks(const std::string& nodeID, const std::unordered_set<std::string>& selected,
                                          const LinkPairSet& linkedPairs) {
    std::vector<std::string> others;
    for (const auto& id : selected)
        if (id != nodeID) others.push_back(id);
    std::sort(others.begin(), others.end());
    RelationshipSelectionLinks result;
    for (const auto& id : others)
        (linkedPairs.contains(RelationshipLinkPair::of(nodeID, id)) ? result.existing : result.missing).push_back(id);
    return result;
}

std::string graphItemsText(const std::vector<std::string>& ids) {
    const std::set<std::string> sorted(ids.begin(), ids.end());
    std::string text(kGraphItemsPrefix);
    bool first = true;
    for (const auto& id : sorted) {
        if (!first) text += ',';
        text += id;
        first = false;
    }
    return text;
}

std::optional<std::vector<std::string>> graphItemIDs(std::string_view text) {
    if (!text.starts_with(kGraphItemsPrefix)) return std::nullopt;
    text.remove_prefix(kGraphItemsPrefix.size());
    std::set<std::string> ids;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        if (!part.empty()) {
            if (!isUUID(part)) return std::nullopt;
            ids.emplace(part);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (ids.empty()) return std::nullopt;
    return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace tessaril::graph

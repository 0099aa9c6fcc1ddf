#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/layout/RelationshipMapLayout.hpp"

// Qt-free pieces of the graph scene's connection workflow.
namespace tessaril::graph {

struct RelationshipDropSeparation {
    std::string anchorID;
    Point preferredPosition;
    bool operator==(const RelationshipDropSeparation&) const = default;
};

struct RelationshipSelectionLinks {
    std::vector<std::string> missing;
    std::vector<std::string> existing;
    bool operator==(const RelationshipSelectionLinks&) const = default;
};

using LinkPairSet = std::unordered_set<RelationshipLinkPair, RelationshipLinkPairHash>;

// Where a dropped node settles beside the node it was dropped on, on the side it came from: the first
// uncrowded spot of 110 candidates, else the least crowded one. None when either node is missing.
std::optional<Point> dropSeparationPosition(const std::string& anchorID, const std::string& centerID,
                                            const std::unordered_map<std::string, RelationshipMapLayout::Node>& nodes,
                                            const RelationshipSpatialGrid& grid, Point preferred);

// The selected items seen from node `nodeID`: those without a link to it and those with one, each ascending.
RelationshipSelectionLinks selectionLinks(const std::string& nodeID, const std::unordered_set<std::string>& selected,
                                          const LinkPairSet& linkedPairs);

// The text that carries dragged graph items inside the app: "tessaril-graph-items:" and the ids, ascending,
// each once, joined by ",".
std::string graphItemsText(const std::vector<std::string>& ids);
// The ids of a graph-items text, each once and ascending; none unless every id is a UUID.
std::optional<std::vector<std::string>> graphItemIDs(std::string_view text);

}  // namespace tessaril::graph

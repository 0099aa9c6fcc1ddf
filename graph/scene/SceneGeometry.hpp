#pragma once

#include <cstdint>
#include <functional>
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

// Whether a node's disc (radius half its diameter) touches a rectangle: the nearest point of the rectangle
// lies at most the radius from the centre. The scene's marquee, centre and visibility queries use it.
bool nodeTouchesRect(const RelationshipMapLayout::Node& node, const Rect& rect);

// The selected items seen from node `nodeID`: those without a link to it and those with one, each ascending.
RelationshipSelectionLinks selectionLinks(const std::string& nodeID, const std::unordered_set<std::string>& selected,
                                          const LinkPairSet& linkedPairs);

// The items that wear the importance crown: those with the largest finite importance above 0, when that
// value exceeds 0.100001 (ties all wear it).
std::unordered_set<std::string> crownedItemIDs(const RelationshipMapLayout::ImportanceMap& importance);

// A damped spring given by its response (the period of the undamped oscillation, in seconds) and damping
// ratio (0 < ratio ≤ 1), moving from 0 towards `target` with an initial velocity: its value and velocity at
// time t, and the time after which it stays within 0.1 % of the distance it travels.
struct DampedSpring {
    double response = 0.5;
    double dampingRatio = 0.8;
    double value(double target, double initialVelocity, double t) const;
    double velocity(double target, double initialVelocity, double t) const;
    double settlingDuration() const;
};
// The shared springs of the graph's hover bubble: quick (0.2 s, 0.55) and soft (0.34 s, 0.45).
inline constexpr DampedSpring graphSpringQuick{0.2, 0.55};
inline constexpr DampedSpring graphSpringSoft{0.34, 0.45};

// The damped spring of resizes and crown arrivals: 1 − e^(−8a)·cos(2.5πa) over 0 ≤ a < 1, 0 before, 1 after.
double springCurve(double a);

enum class ArrowDirection { up, down, left, right };
// The node an arrow key moves the selection to: the best-scoring node ahead inside the 60° cone, else the
// best ahead at all; ties go to the smaller id. None when `id` is not among the nodes or nothing lies ahead.
std::optional<std::string> neighborInDirection(const std::string& id, ArrowDirection arrow,
                                               const std::unordered_map<std::string, RelationshipMapLayout::Node>& nodes);

// The area two node circles share.
double nodeOverlapArea(const RelationshipMapLayout::Node& a, const RelationshipMapLayout::Node& b);
// The node a dragged node would connect to: the nearby node it overlaps most that is not yet linked to every
// dragged item; ties by plain id order. `visible`, when present, limits the candidates.
std::optional<std::string> connectionTarget(const std::string& pressedID, const std::unordered_set<std::string>& draggedIDs,
                                            const std::unordered_map<std::string, RelationshipMapLayout::Node>& nodes,
                                            const RelationshipSpatialGrid& grid, const LinkPairSet& linkedPairs,
                                            const std::optional<std::unordered_set<std::string>>& visible);

// The links the graph draws: every manual link in input order, then semantic links taken greedily in rank
// order while neither end has reached `semanticMaximum` of them; self semantic links never.
std::vector<ItemLink> displayedGraphLinks(const std::vector<ItemLink>& links, int semanticMaximum);
// The same rule over links held elsewhere whose ends carry numbers below `idCount` (`ends[i]` for
// `links[i]`, equal ids equal numbers); the result points into the links.
struct LinkEnds {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
};
std::vector<const ItemLink*> displayedGraphLinkPointers(const std::vector<const ItemLink*>& links,
                                                       const std::vector<LinkEnds>& ends, std::size_t idCount,
                                                       int semanticMaximum);
// Every link with its ends numbered in order of appearance.
struct NumberedLinks {
    std::vector<const ItemLink*> links;
    std::vector<LinkEnds> ends;
    std::size_t idCount = 0;
};
NumberedLinks numberLinkEnds(const std::vector<ItemLink>& links);

// The nodes whose pictures the first frame seen from `center` at `scale` needs, read before any sprite exists:
// those passing `isVisible` whose position lies in the area a `viewSize` view shows at the scale clamped to
// 0.45…2.4, grown by 180 on every side; nearest the centre first (equal distances by id), at most `limit`.
// Looked up through the grid's cells, not through every node.
std::vector<std::string> warmUpCandidates(const std::unordered_map<std::string, RelationshipMapLayout::Node>& nodes,
                                          const RelationshipSpatialGrid& grid,
                                          const std::function<bool(const std::string&)>& isVisible, Point center,
                                          double scale, Size viewSize, std::size_t limit = 350);

// The text that carries dragged graph items inside the app: "tessaril-graph-items:" and the ids, ascending,
// each once, joined by ",".
std::string graphItemsText(const std::vector<std::string>& ids);
// The ids of a graph-items text, each once and ascending; none unless every id is a UUID.
std::optional<std::vector<std::string>> graphItemIDs(std::string_view text);

}  // namespace tessaril::graph

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/layout/Geometry.hpp"
#include "graph/layout/RelationshipLinkPair.hpp"
#include "graph/layout/RelationshipSpatialGrid.hpp"
#include "platform/Clock.hpp"
#include "vault/Records.hpp"
#include "vault/LocalizedNameComparer.hpp"

// The relationship graph's layout: where every item's node stands. Every function is pure: it works on the
// values handed to it, keeps nothing between calls, uses no randomness and never lets the iteration order
// of a hash map reach its result. Ties are broken by an item's rank in layout order.
namespace tessaril::graph {

namespace RelationshipMapLayout {

using PositionMap = std::unordered_map<std::string, Point>;
using ImportanceMap = std::unordered_map<std::string, double>;
using DegreeMap = std::unordered_map<std::string, int>;

struct Node {
    VaultItem item;
    std::optional<double> importance;
    Point position;
};

struct Result {
    std::unordered_map<std::string, Node> nodes;
    std::vector<std::string> order;
    std::vector<ItemLink> edges;
};

// What bounds the passes that may run long: the clock their deadlines are read from, the task's stop
// request, and the work budget of crossing reduction.
struct LayoutLimits {
    const platform::Clock* clock = nullptr;  // the system clock when null
    std::stop_token stop;
    std::int64_t crossingWorkLimit = 8'000'000;
    std::chrono::milliseconds crossingDeadline{1500};
    std::chrono::milliseconds optimiserDeadline{1000};
};

// The size of a label's text as drawn (11-point system font); injected so that the layout needs no fonts.
using LabelMeasurer = std::function<Size(const std::string& text)>;

// Node geometry shared by every layout step and the scene.
double nodeDiameter(std::optional<double> importance);
inline double clearance(double d1, double d2) { return (d1 + d2) / 2 + 20; }
inline double searchMargin(double diameter) { return diameter / 2 + 74; }

// Layout order: higher importance, then higher layout degree, then names in the Finder-like order, then ids.
// This form reads the app locale on every call; sorts use the one taking a comparer made once.
bool precedes(const VaultItem& a, const VaultItem& b, const ImportanceMap& importance, const DegreeMap& degree);
bool precedes(const VaultItem& a, const VaultItem& b, const ImportanceMap& importance, const DegreeMap& degree,
              const unicode_text::LocalizedNameComparer& names);
// A stably sorted copy of the items in layout order; the second form sorts the items handed over in place.
std::vector<VaultItem> sortedInLayoutOrder(const std::vector<VaultItem>& items, const ImportanceMap& importance,
                                           const DegreeMap& degree);
std::vector<VaultItem> sortedInLayoutOrder(std::vector<VaultItem>&& items, const ImportanceMap& importance,
                                           const DegreeMap& degree);
// The layout degree of every item of the given links: distinct pairs, a self pair counting twice.
DegreeMap layoutDegrees(const std::vector<ItemLink>& links);

// One connected component laid out alone, centred on the origin.
struct Island {
    std::vector<std::pair<std::string, Point>> positions;  // members in breadth-first order from the hub
    double width = 0;
    double height = 0;
    int size = 0;
    int bestRank = 0;
};

using NeighbourLists = std::unordered_map<std::string, std::vector<std::string>>;
using RankMap = std::unordered_map<std::string, int>;
using DiameterMap = std::unordered_map<std::string, double>;

NeighbourLists sortedNeighbors(const std::unordered_map<std::string, std::unordered_set<std::string>>& adjacency,
                               const DegreeMap& degree, const RankMap& rank);
// Island order: greater size first, then the smaller best rank (stable).
void sortIslands(std::vector<Island>& islands);
Island buildIsland(const std::vector<std::string>& component, const std::string& hub,
                   const NeighbourLists& neighbours, const RankMap& rank, const DiameterMap& diameters);

// Island packing.
struct Packing {
    PositionMap positions;
    std::vector<Rect> placed;
};
struct PackingScore {
    int contained = 0;
    int visible = 0;
    int spread = 0;
    auto operator<=>(const PackingScore&) const = default;
};
std::vector<Point> firstIslandCandidates(const Island& first, double W, double H);
Packing packIslands(const std::vector<Island>& islands, Point firstCenter, double margin, const Rect& canvas);
Point placeIslandRect(const std::vector<Rect>& placed, double w, double h, double margin, const Rect& canvas);
Point ringSearchCenter(const std::vector<Rect>& placed, double w, double h, double margin, const Rect& canvas);
PackingScore scorePacking(const PositionMap& positions, const std::vector<Rect>& placed,
                          const std::vector<Island>& islands, const Rect& canvas);
Packing choosePacking(const std::vector<Island>& sortedIslands, double W, double H);

// Loose-node placement.
struct Cell {
    int x = 0;
    int y = 0;
    bool operator==(const Cell&) const = default;
};
struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
        return std::hash<long long>()((static_cast<long long>(c.x) << 32) ^ static_cast<unsigned>(c.y));
    }
};
using CellSet = std::unordered_set<Cell, CellHash>;
std::vector<Point> looseLattice(double W, double H);
CellSet occupiedCells(const PositionMap& positions, const std::vector<ItemLink>& links);
std::vector<Cell> ringCells(int k);
void placeLooseNodes(PositionMap& packed, const std::vector<ItemLink>& links, const std::vector<std::string>& loose,
                     const DiameterMap& diameters, double W, double H, double firstWidth, double firstHeight);

// The fresh layout: islands around hubs, packed, then loose nodes; rings when nothing is linked.
PositionMap freshLayout(const std::vector<VaultItem>& items, const std::vector<ItemLink>& links,
                        const DegreeMap& degree, const ImportanceMap& importance, double width, double height);

// Moves later nodes in layout order off earlier ones, on rings of 140 points around their spot.
void separateOverlaps(std::unordered_map<std::string, Node>& nodes, std::vector<std::string> order);

// The number of pairs of links that properly cross for the given positions.
int linkCrossingCount(const PositionMap& positions, const std::vector<ItemLink>& links);

struct CrossingScore {
    int crossings = 0;
    double length = 0;
};
// Moves single nodes to free nearby points with fewer crossings or shorter links; at most 300 links.
void reduceCrossings(std::unordered_map<std::string, Node>& nodes, const std::vector<ItemLink>& links,
                     const std::vector<std::string>& order, const LayoutLimits& limits = {});

// Whether the node of `id` in the layout touches the rectangle (its circle against the rectangle, edges
// included); false when the layout has no such node. The exact test after a grid query.
bool nodeTouchesRect(const Result& layout, const std::string& id, const Rect& rect);

// Label clearance: linked nodes whose labels lie under other nodes step a little away from the first of them
// when that uncovers the label, keeps clear of other nodes, covers no more neighbour labels and adds no
// crossings. Bounded by the optimiser deadline and the stop request.
class LabelClearance {
public:
    LabelClearance(const std::unordered_map<std::string, Node>& nodes, LabelMeasurer measurer);
    // The label rectangle of `id` centred at `position`; a null (zero) rectangle for an id without node.
    Rect labelRect(const std::string& id, Point position);

private:
    const std::unordered_map<std::string, Node>& nodes_;
    LabelMeasurer measurer_;
    std::unordered_map<std::string, Size> sizes_;
};
bool circleMeetsRect(const Node& node, const Rect& rect);
int incidentCrossingCount(const std::string& id, Point position, const std::unordered_map<std::string, Node>& nodes,
                          const std::vector<ItemLink>& validLinks);
void optimizeLabelClearance(std::unordered_map<std::string, Node>& nodes, const std::vector<ItemLink>& links,
                            const std::vector<std::string>& order, const LabelMeasurer& measurer,
                            const LayoutLimits& limits = {});

// What the viewport placement of new nodes keeps clear of: the visible area searched first, the space taken
// by nodes, labels and crowns, the drawn links, and the label widths as drawn. The measurer sizes labels.
struct RelationshipCanvasPlacement {
    struct Segment {
        Point from;
        Point to;
    };
    // `occupied` and `segments` by grid cells, so that a search reads only what lies near its area. Brought up
    // to date at each search with what was appended since; rebuilt when a list got shorter.
    struct CellIndex {
        using Cells = std::unordered_map<RelationshipSpatialGrid::Cell, std::vector<std::uint32_t>,
                                         RelationshipSpatialGrid::CellHash>;
        Cells rects;
        Cells segments;
        std::vector<std::uint32_t> unboundedRects;     // too large to list by cell (or not finite)
        std::vector<std::uint32_t> unboundedSegments;  // too long to list by cell (or not finite)
        std::size_t indexedRects = 0;
        std::size_t indexedSegments = 0;
    };
    Rect viewport;
    std::vector<Rect> occupied;
    std::vector<Segment> segments;
    std::unordered_map<std::string, double> displayedLabelWidths;
    LabelMeasurer measurer;

    // The label under a node, relative to its centre.
    Rect labelFrame(const Node& node) const;
    // The node's body (with halo and crown) and label rectangles, relative to its centre.
    std::pair<Rect, Rect> footprint(const Node& node, double labelWidth) const;
    // Marks the node's footprint at its position as taken.
    void reserve(const Node& node);
    // The free centre nearest to `preferred` whose footprint lies inside `area`, off every obstacle and link.
    std::optional<Point> nearestFreeCenter(Point preferred, const Rect& area, double spacing,
                                           const std::pair<Rect, Rect>& footprint) const;
    // Whether the footprint centred at `center` keeps 6 points clear of every obstacle and link.
    bool isFree(Point center, const std::pair<Rect, Rect>& footprint) const;
    // The indexes of the obstacles and of the segments whose cells meet the rectangle (a superset of those
    // that touch it), ascending.
    std::vector<std::uint32_t> obstaclesNear(const Rect& rect) const;
    std::vector<std::uint32_t> segmentsNear(const Rect& rect) const;

    mutable CellIndex index;

private:
    void updateIndex() const;
};

// Places new items inside the viewport, nearest the preferred point, widening the area when it is full.
void placeInViewport(const std::vector<VaultItem>& items, Result& result, RelationshipSpatialGrid& grid,
                     const ImportanceMap& importance, RelationshipCanvasPlacement& placement,
                     const std::vector<ItemLink>& links, Point preferred);

// Places the items without a node around the kept ones: next to a manually linked placed node, on rings of
// 145 points, or on rings around `center`; clear of groups (122) and nodes, and off existing links.
void placeIncrementally(const std::vector<VaultItem>& items, Result& result, RelationshipSpatialGrid& grid,
                        const std::vector<ItemLink>& links, const ImportanceMap& importance,
                        const std::optional<std::string>& preferredAnchor, const std::vector<Point>& groupCenters,
                        Point center, const std::optional<RelationshipCanvasPlacement>& placement = std::nullopt,
                        const std::vector<ItemLink>& obstacleLinks = {});

// Group placement after a full layout: each group near the placed node its members are linked to (manual
// links first) nearest its stored point, else at its stored point when clear; clear of nodes and groups.
std::vector<Point> groupAnchorCandidates(ItemLink::Kind kind, const std::vector<ItemLink>& anchorLinks,
                                         const std::unordered_map<std::string, std::string>& memberships,
                                         const GraphGroup& group, const std::unordered_map<std::string, Node>& nodes);
std::unordered_map<std::string, Point> placeGroups(const std::vector<GraphGroup>& groups,
                                                   const std::unordered_map<std::string, std::string>& memberships,
                                                   const std::vector<ItemLink>& anchorLinks,
                                                   const std::unordered_map<std::string, Node>& nodes);

// The entry: keeps the links of the laid-out kind, sorts the items and either lays them out afresh or, when
// positions were restored or groups stand on the canvas, places only the items that have none.
struct LayoutInput {
    std::vector<VaultItem> items;
    std::vector<ItemLink> links;
    ImportanceMap importance;
    std::unordered_map<std::string, Size> offsets;
    PositionMap restoredPositions;
    bool semantic = false;
    std::vector<Point> groupCenters;
    std::optional<RelationshipCanvasPlacement> placement;
    Size canvasSize;
    Point center;
    std::vector<ItemLink> obstacleLinks;
};
// Takes the input over: its items become the nodes' records instead of being copied once more (a vault of
// 100,000 items holds ~50 MB in them).
Result layout(LayoutInput input, const LayoutLimits& limits = {});

}  // namespace RelationshipMapLayout
}  // namespace tessaril::graph

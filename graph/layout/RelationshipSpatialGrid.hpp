#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "graph/layout/Geometry.hpp"

namespace tessaril::graph {

// Item ids by square cells: which items might lie near a rectangle. Holds ids only; whoever registers an id
// remembers the point it registered it under. Every grid of the graph uses cells of 240 points.
class RelationshipSpatialGrid {
public:
    struct Cell {
        std::int64_t x = 0;
        std::int64_t y = 0;
        bool operator==(const Cell&) const = default;
    };
    struct CellHash {
        std::size_t operator()(const Cell& c) const noexcept {
            const auto h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c.y);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    using Cells = std::unordered_map<Cell, std::unordered_set<std::string>, CellHash>;

    static constexpr double kDefaultCellSize = 240;

    explicit RelationshipSpatialGrid(double cellSize = kDefaultCellSize) : cellSize_(cellSize) {}

    // The cell of a point; none for a non-finite point or one whose cell index does not fit in 64 bits.
    static std::optional<Cell> cellKey(Point point, double cellSize);

    // Points without a cell (non-finite or astronomically far) are refused: nothing is registered.
    void insert(const std::string& id, Point point);
    void move(const std::string& id, Point from, Point to);
    void remove(const std::string& id, Point point);
    // Every id registered in the cells the rectangle covers, edges included; a superset of the items touching it.
    std::unordered_set<std::string> itemIDs(const Rect& rect) const;

    double cellSize() const { return cellSize_; }
    const Cells& cells() const { return cells_; }

private:
    double cellSize_;
    Cells cells_;
};

}  // namespace tessaril::graph

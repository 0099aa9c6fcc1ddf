/*
 * Buckets ids by the square cell their point falls in, so a rectangle query reads a few buckets
 * instead of testing each item. Registration and lookup both go through cellKey, which keeps them
 * in agreement about cell borders. The grid stores no points, so move and remove must be given the
 * point the id was last registered under. Emptied buckets are erased, and itemIDs relies on that
 * when it takes cells_.size() as the number of filled cells.
 */
#include "graph/layout/RelationshipSpatialGrid.hpp"

#include <cmath>

namespace tessaril::graph {

namespace {

// Cell indices stay well inside 64 bits so that a query's cell span can be counted without overflow.
constexpr double kLargestIndex = 4.0e18;

}  // namespace

std::optional<RelationshipSpatialGrid::Cell> RelationshipSpatialGrid::cellKey(Point point, double cellSize) {
    // floor, not truncation: with cells of 240, x = -10 lands in cell -1 and x = 10 in cell 0,
    // where a plain cast would put both in 0.
    const double x = std::floor(point.x / cellSize);
    const double y = std::floor(point.y / cellSize);
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kLargestIndex || std::fabs(y) > kLargestIndex)
        return std::nullopt;
    return Cell{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)};
}

void RelationshipSpatialGrid::insert(const std::string& id, Point point) {
    if (auto cell = cellKey(point, cellSize_)) cells_[*cell].insert(id);
}

void RelationshipSpatialGrid::move(const std::string& id, Point from, Point to) {
    const auto oldCell = cellKey(from, cellSize_);
    const auto newCell = cellKey(to, cellSize_);
    // Also true when neither point has a cell, since two empty optionals compare equal.
    if (oldCell == newCell) return;
    if (oldCell) {
        if (auto found = cells_.find(*oldCell); found != cells_.end()) {
            found->second.erase(id);
            if (found->second.empty()) cells_.erase(found);
        }
    }
    if (newCell) cells_[*newCell].insert(id);
}

void RelationshipSpatialGrid::remove(const std::string& id, Point point) {
    const auto cell = cellKey(point, cellSize_);
    if (!cell) return;
    if (auto found = cells_.find(*cell); found != cells_.end()) {
        found->second.erase(id);
        if (found->second.empty()) cells_.erase(found);
    }
}

std::unordered_set<std::string> RelationshipSpatialGrid::itemIDs(const Rect& rect) const {
    std::unordered_set<std::string> result;
    const auto low = cellKey({rect.minX(), rect.minY()}, cellSize_);
    const auto high = cellKey({rect.maxX(), rect.maxY()}, cellSize_);
    if (!low || !high || cells_.empty()) return result;
    // For x from 0 to 500 and y from 0 to 100 with cells of 240, this is 3 * 1 = 3 cells.
    const double span = (static_cast<double>(high->x - low->x) + 1) * (static_cast<double>(high->y - low->y) + 1);
    if (span > static_cast<double>(cells_.size())) {
        // A query wider than the grid's filled cells walks those cells instead of every covered one.
        for (const auto& [cell, ids] : cells_) {
            if (cell.x >= low->x && cell.x <= high->x && cell.y >= low->y && cell.y <= high->y)
                result.insert(ids.begin(), ids.end());
        }
        return result;
    }
    for (std::int64_t x = low->x; x <= high->x; ++x) {
        for (std::int64_t y = low->y; y <= high->y; ++y) {
            if (auto found = cells_.find(Cell{x, y}); found != cells_.end())
                result.insert(found->second.begin(), found->second.end());
        }
    }
    return result;
}

}  // namespace tessaril::graph

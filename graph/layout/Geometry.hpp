/*
 * Small value types with exact, component-wise equality, and the overlap, containment and distance
 * tests the layout builds on. A Rect is its lower-left corner and a size, and its tests expect
 * neither width nor height to be negative.
 */
#pragma once

#include <algorithm>
#include <cmath>

// Points and rectangles of the graph's scene, y growing upwards.
namespace tessaril::graph {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static Rect centered(Point c, double w, double h) { return {c.x - w / 2, c.y - h / 2, w, h}; }
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // Moves each edge out by the given amount, so both sides gain twice that; a negative amount
    // shrinks the rectangle.
    Rect grown(double by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
    // Overlap with a positive area; rectangles that only touch along an edge do not intersect.
    bool intersects(const Rect& o) const {
        return minX() < o.maxX() && o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY();
    }
    // Shared edges are allowed, so a rectangle contains itself.
    bool containsRect(const Rect& o) const {
        return o.minX() >= minX() && o.maxX() <= maxX() && o.minY() >= minY() && o.maxY() <= maxY();
    }
    // Lower edges inside, upper edges outside.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    double intersectionArea(const Rect& o) const {
        const double w = std::min(maxX(), o.maxX()) - std::max(minX(), o.minX());
        const double h = std::min(maxY(), o.maxY()) - std::max(minY(), o.minY());
        // Both extents are checked because two negative ones, from rectangles apart on both axes,
        // would multiply to a positive area.
        return w > 0 && h > 0 ? w * h : 0.0;
    }
    bool operator==(const Rect&) const = default;
};

// std::hypot avoids the overflow that squaring large differences could cause.
inline double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
inline bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace tessaril::graph

#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/layout/Geometry.hpp"
#include "vault/Records.hpp"

// The graph's orderings. Each is a strict "a before b" rule applied with a stable sort, so that the same data
// always gives the same layout and the same choices.
namespace tessaril::graph::orderings {

// String order: canonically composed code points, case-sensitive, no locale.
bool stringBefore(std::string_view a, std::string_view b);

// Semantic link rank: a scored link before an unscored one, higher scores first; ties by id.
bool semanticLinkBefore(const ItemLink& a, const ItemLink& b);
// Link id order.
bool linkIdBefore(const ItemLink& a, const ItemLink& b);
// Ellipse order over points with half-axes rx, ry: smaller (x/rx)² + (y/ry)², then larger y, then smaller x.
bool ellipseBefore(Point a, Point b, double rx, double ry);
// Centre distance order: nearer to c first (ties keep input order under a stable sort).
bool centreDistanceBefore(Point a, Point b, Point c);

// Stable sorts for the orderings whose tie-break is the input order or needs extra data.
void sortByValueMap(std::vector<std::string>& ids, const std::unordered_map<std::string, double>& values);
void sortPlainIds(std::vector<std::string>& ids);
void sortLinksByRank(std::vector<ItemLink>& links);

}  // namespace tessaril::graph::orderings

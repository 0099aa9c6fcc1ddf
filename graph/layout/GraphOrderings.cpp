/*
 * Comparison rules for strings, links and points, with the stable sorts that apply them. The link
 * rules end in the id order of stringBefore, so two links tie only when their ids compare equal.
 */
#include "graph/layout/GraphOrderings.hpp"

#include <algorithm>

#include "vault/UnicodeText.hpp"

namespace tessaril::graph::orderings {

bool stringBefore(std::string_view a, std::string_view b) { return unicode_text::compareCodePoints(a, b) < 0; }

bool semanticLinkBefore(const ItemLink& a, const ItemLink& b) {
    // When neither link has a score, both score tests fall through and the id decides.
    if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
    if (a.score && b.score && *a.score != *b.score) return *a.score > *b.score;
    return stringBefore(a.id, b.id);
}

bool linkIdBefore(const ItemLink& a, const ItemLink& b) { return stringBefore(a.id, b.id); }

bool ellipseBefore(Point a, Point b, double rx, double ry) {
    // Both half-axes must be non-zero. With rx 2 and ry 1, the points (2, 0) and (0, 1) both
    // measure 1, so the larger y puts (0, 1) first.
    const double va = (a.x / rx) * (a.x / rx) + (a.y / ry) * (a.y / ry);
    const double vb = (b.x / rx) * (b.x / rx) + (b.y / ry) * (b.y / ry);
    if (va != vb) return va < vb;
    if (a.y != b.y) return a.y > b.y;
    return a.x < b.x;
}

bool centreDistanceBefore(Point a, Point b, Point c) { return distance(a, c) < distance(b, c); }

void sortByValueMap(std::vector<std::string>& ids, const std::unordered_map<std::string, double>& values) {
    auto value = [&](const std::string& id) {
        // An id without a value sorts as 0, so it lands between negative and positive ones.
        auto found = values.find(id);
        return found == values.end() ? 0.0 : found->second;
    };
    std::stable_sort(ids.begin(), ids.end(),
                     [&](const std::string& a, const std::string& b) { return value(a) < value(b); });
}

void sortPlainIds(std::vector<std::string>& ids) {
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return stringBefore(a, b); });
}

void sortLinksByRank(std::vector<ItemLink>& links) { std::stable_sort(links.begin(), links.end(), semanticLinkBefore); }

}  // namespace tessaril::graph::orderings

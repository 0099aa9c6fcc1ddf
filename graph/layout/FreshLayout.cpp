/*
 * Computes starting positions from the items, their links and their importance. The item list must
 * already be in layout order, as sortedInLayoutOrder leaves it, because freshLayout takes an
 * item's place in the list as its rank. Without usable links the items go on rings around the
 * first one. Otherwise each connected group becomes an island around its hub, the islands are
 * sorted and packed, and unlinked items are placed last around the result.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/layout/GraphOrderings.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril::graph::RelationshipMapLayout {

namespace {

// An importance that is not a number orders like a missing one: otherwise it would compare unequal to
// everything and before nothing, which is no order at all.
double orderingImportance(const ImportanceMap& importance, const std::string& id) {
    auto found = importance.find(id);
    if (found == importance.end() || std::isnan(found->second)) return -1;
    return found->second;
}

int degreeOf(const DegreeMap& degree, const std::string& id) {
    auto found = degree.find(id);
    return found == degree.end() ? 0 : found->second;
}

// Unlike orderingImportance this passes a NaN on unchanged; nodeDiameter copes with it.
std::optional<double> importanceOf(const ImportanceMap& importance, const std::string& id) {
    auto found = importance.find(id);
    if (found == importance.end()) return std::nullopt;
    return found->second;
}

}  // namespace

double nodeDiameter(std::optional<double> importance) {
    // Grows from 54 at importance 0 through 81 at 0.5 to 108 at 1 and above. A NaN fails the
    // comparison and gets 54, like a missing or negative value.
    if (importance && *importance >= 0) return 54 + 54 * std::min(*importance, 1.0);
    return 54;
}

// Builds a comparer for each call, so a sort should use the overload that takes one.
bool precedes(const VaultItem& a, const VaultItem& b, const ImportanceMap& importance, const DegreeMap& degree) {
    return precedes(a, b, importance, degree, unicode_text::LocalizedNameComparer());
}

// Higher importance comes first, then higher degree, then name. The id settles what is left, so
// two items with different ids do not tie and the order does not depend on how the input was
// arranged.
bool precedes(const VaultItem& a, const VaultItem& b, const ImportanceMap& importance, const DegreeMap& degree,
              const unicode_text::LocalizedNameComparer& names) {
    const double ia = orderingImportance(importance, a.id);
    const double ib = orderingImportance(importance, b.id);
    if (ia != ib) return ia > ib;
    const int ca = degreeOf(degree, a.id);
    const int cb = degreeOf(degree, b.id);
    if (ca != cb) return ca > cb;
    const int byName = names(a.name, b.name);
    if (byName != 0) return byName < 0;
    return a.id < b.id;
}

std::vector<VaultItem> sortedInLayoutOrder(const std::vector<VaultItem>& items, const ImportanceMap& importance,
                                           const DegreeMap& degree) {
    // The explicit copy selects the rvalue overload; passing items directly would call this same
    // function without end.
    return sortedInLayoutOrder(std::vector<VaultItem>(items), importance, degree);
}

std::vector<VaultItem> sortedInLayoutOrder(std::vector<VaultItem>&& items, const ImportanceMap& importance,
                                           const DegreeMap& degree) {
    std::vector<VaultItem> sorted = std::move(items);
    const unicode_text::LocalizedNameComparer names;  // the locale is read once for the whole sort
    std::stable_sort(sorted.begin(), sorted.end(), [&](const VaultItem& a, const VaultItem& b) {
        return precedes(a, b, importance, degree, names);
    });
    return sorted;
}

DegreeMap layoutDegrees(const std::vector<ItemLink>& links) {
    std::unordered_set<RelationshipLinkPair, RelationshipLinkPairHash> pairs;
    DegreeMap degree;
    for (const auto& link : links) {
        auto pair = RelationshipLinkPair::of(link.sourceItemID, link.targetItemID);
        // Several links with an equal pair add to the degrees once, so a degree counts linked
        // pairs and not links.
        if (!pairs.insert(pair).second) continue;
        ++degree[pair.first];
        ++degree[pair.second];
    }
    return degree;
}

// Larger islands first, then the one with the lower bestRank.
void sortIslands(std::vector<Island>& islands) {
    std::stable_sort(islands.begin(), islands.end(), [](const Island& a, const Island& b) {
        if (a.size != b.size) return a.size > b.size;
        return a.bestRank < b.bestRank;
    });
}

PositionMap freshLayout(const std::vector<VaultItem>& items, const std::vector<ItemLink>& links,
                        const DegreeMap& degree, const ImportanceMap& importance, double width, double height) {
    PositionMap result;
    if (items.empty()) return result;
    RankMap rank;
    DiameterMap diameters;
    // The index becomes the rank, so an unsorted list would change the item at the centre, the
    // hubs chosen on a tie and the order of the islands.
    for (std::size_t i = 0; i < items.size(); ++i) {
        rank[items[i].id] = static_cast<int>(i);
        diameters[items[i].id] = nodeDiameter(importanceOf(importance, items[i].id));
    }
    std::unordered_map<std::string, std::unordered_set<std::string>> adjacency;
    for (const auto& link : links) {
        if (link.sourceItemID == link.targetItemID) continue;
        // Links to items outside the list are ignored, so the ids in adjacency all have a rank and
        // a diameter.
        if (!rank.contains(link.sourceItemID) || !rank.contains(link.targetItemID)) continue;
        adjacency[link.sourceItemID].insert(link.targetItemID);
        adjacency[link.targetItemID].insert(link.sourceItemID);
    }
    const NeighbourLists neighbours = sortedNeighbors(adjacency, degree, rank);

    // Ring 0 holds 8 items at radius 170, ring 1 holds 14 at 310, ring 2 holds 20 at 450. Ten
    // items give one at the centre, eight on ring 0 and one on ring 1. Neighbours on ring 0 are
    // about 130 apart, more than the largest diameter of 108; a change of capacity or radius must
    // keep that gap.
    if (adjacency.empty()) {
        result[items.front().id] = {0, 0};
        std::size_t index = 1;
        for (int ring = 0; index < items.size(); ++ring) {
            const int capacity = 8 + 6 * ring;
            const double radius = 170.0 + 140.0 * ring;
            for (int slot = 0; slot < capacity && index < items.size(); ++slot, ++index) {
                // Slot 0 points along negative y, and the angle grows from there.
                const double angle = 2 * std::numbers::pi * slot / capacity - std::numbers::pi / 2;
                result[items[index].id] = {radius * std::cos(angle), radius * std::sin(angle)};
            }
        }
        return result;
    }

    std::unordered_set<std::string> visited;
    std::vector<Island> islands;
    std::vector<std::string> loose;
    for (const auto& item : items) {
        if (visited.contains(item.id)) continue;
        auto own = neighbours.find(item.id);
        visited.insert(item.id);
        if (own == neighbours.end() || own->second.empty()) {
            loose.push_back(item.id);
            continue;
        }
        std::vector<std::string> component{item.id};
        // The component serves as its own queue: it grows while being walked, hence the index, as
        // push_back can invalidate iterators. The walk follows the neighbour lists and not the
        // unordered sets.
        for (std::size_t at = 0; at < component.size(); ++at) {
            auto list = neighbours.find(component[at]);
            if (list == neighbours.end()) continue;
            for (const auto& u : list->second)
                if (visited.insert(u).second) component.push_back(u);
        }
        std::string hub = component.front();
        for (const auto& id : component) {
            const int d = degreeOf(degree, id), dh = degreeOf(degree, hub);
            // The hub has the highest degree; on a tie the lower rank wins, so the choice does not
            // depend on the walk.
            if (d > dh || (d == dh && rank.at(id) < rank.at(hub))) hub = id;
        }
        islands.push_back(buildIsland(component, hub, neighbours, rank, diameters));
    }
    sortIslands(islands);
    // The area is at least 900 by 650: 600 by 800 becomes 900 by 800. The finite test is needed
    // because std::max would return a NaN width unchanged.
    const double W = std::isfinite(width) ? std::max(width, 900.0) : 900.0;
    const double H = std::isfinite(height) ? std::max(height, 650.0) : 650.0;
    Packing packing = choosePacking(islands, W, H);
    // Adjacency is not empty here, so there is at least one island and front() is valid; after the
    // sort it is the largest. Loose nodes need the packed positions, so they come last.
    placeLooseNodes(packing.positions, links, loose, diameters, W, H, islands.front().width, islands.front().height);
    return packing.positions;
}

}  // namespace tessaril::graph::RelationshipMapLayout

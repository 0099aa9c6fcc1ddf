/*
 * Answers geometric, link and ordering questions about graph nodes from the arguments alone,
 * keeping no state between calls. Position queries ask the spatial grid for ids near a spot and
 * then look each one up in the node map, skipping ids the map lacks, so the map decides positions
 * and sizes. Hash containers have no fixed iteration order, so results are sorted or ties settled
 * by id where order matters. Link display first numbers the link ends and then ranks and counts by
 * number, while a spring's value and velocity share one set of terms.
 */
#include "graph/scene/SceneGeometry.hpp"

#include "graph/layout/GraphOrderings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <set>

namespace tessaril::graph {

namespace RML = RelationshipMapLayout;

namespace {

// Written by graphItemsText and required by graphItemIDs, so the two must keep sharing it.
constexpr std::string_view kGraphItemsPrefix = "tessaril-graph-items:";

// Checks the shape only: 36 characters, dashes at the four fixed places, hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isxdigit is undefined for the negative values a plain char
        // can hold.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

// Tries ten directions on each of eleven rings, nearest ring first, and stops at the first
// candidate without overlap. Crowded candidates are ranked by the clearance they lack, summed over
// their neighbours.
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
    // Within 1 unit of the centre the direction to `preferred` is too unsteady to use, so the
    // search starts along +x.
    const double base = distance(c, preferred) > 1 ? std::atan2(preferred.y - c.y, preferred.x - c.x) : 0.0;
    constexpr double pi = std::numbers::pi;
    // The directions fan out to alternate sides of the base, so each ring tries the preferred side
    // first and the opposite side last.
    const double offsets[] = {0, pi / 6, -pi / 6, pi / 3, -pi / 3, pi / 2, -pi / 2, 2 * pi / 3, -2 * pi / 3, pi};
    std::optional<Point> best;
    double bestOverlap = 0;
    for (int step = 0; step <= 10; ++step) {
        // Diameters of 60 and 80 give a reach of 112 at step 0 and 532 at step 10.
        const double reach = (dA + dC) / 2 + 42 + 42.0 * step;
        for (const double o : offsets) {
            const Point candidate{c.x + reach * std::cos(base + o), c.y + reach * std::sin(base + o)};
            double overlap = 0;
            for (const auto& id : grid.itemIDs({candidate.x - m, candidate.y - m, 2 * m, 2 * m})) {
                // The anchor is the node being placed, so its present position must not count
                // against it. The centre node counts like any other neighbour.
                if (id == anchorID) continue;
                auto other = nodes.find(id);
                if (other == nodes.end()) continue;
                const double needed = RML::clearance(dA, RML::nodeDiameter(other->second.importance));
                overlap += std::max(needed - distance(candidate, other->second.position), 0.0);
            }
            // Comparing with exactly 0 works because every term is cut off at 0 once its clearance
            // is met.
            if (overlap == 0) return candidate;
            // Strictly less keeps the earlier candidate on a tie, which means the nearer ring,
            // then the smaller turn.
            if (!best || overlap < bestOverlap) {
                best = candidate;
                bestOverlap = overlap;
            }
        }
    }
    return best;
}

// Clamping the centre into the rectangle gives the rectangle's nearest point; a centre inside
// gives distance 0 and always touches. For a rectangle ending at (10, 10) and a node at (13, 14),
// the offsets 3 and 4 give 25, so a radius of 5 just touches.
bool nodeTouchesRect(const RelationshipMapLayout::Node& node, const Rect& rect) {
    const double radius = RelationshipMapLayout::nodeDiameter(node.importance) / 2;
    const double dx = node.position.x - std::clamp(node.position.x, rect.minX(), rect.maxX());
    const double dy = node.position.y - std::clamp(node.position.y, rect.minY(), rect.maxY());
    return dx * dx + dy * dy <= radius * radius;
}

RelationshipSelectionLinks selectionLinks(const std::string& nodeID, const std::unordered_set<std::string>& selected,
                                          const LinkPairSet& linkedPairs) {
    std::vector<std::string> others;
    for (const auto& id : selected)
        if (id != nodeID) others.push_back(id);
    // Sorting before the split leaves both lists ascending, whatever order the set yields.
    std::sort(others.begin(), others.end());
    RelationshipSelectionLinks result;
    for (const auto& id : others)
        (linkedPairs.contains(RelationshipLinkPair::of(nodeID, id)) ? result.existing : result.missing).push_back(id);
    return result;
}

// The first pass finds the largest usable value, the second collects its holders. Values of 0.5,
// 0.5 and 0.2 crown the first two items; a largest value of 0.1 crowns nobody.
std::unordered_set<std::string> crownedItemIDs(const RML::ImportanceMap& importance) {
    double largest = 0;
    bool any = false;
    for (const auto& [id, value] : importance) {
        if (!std::isfinite(value) || value <= 0) continue;
        largest = any ? std::max(largest, value) : value;
        any = true;
    }
    std::unordered_set<std::string> crowned;
    if (!any || largest <= 0.100001) return crowned;
    // Exact equality is right here, since `largest` is a copy of one of these values; NaN and
    // infinity can never match it.
    for (const auto& [id, value] : importance)
        if (value == largest) crowned.insert(id);
    return crowned;
}

// The curve overshoots: at a = 0.4 it is 1 + e^(−3.2), about 1.04. The cosine is 0 at a = 1, so
// the switch to the constant 1 causes no jump.
double springCurve(double a) {
    if (a < 0) return 0;
    if (a >= 1) return 1;
    return 1 - std::exp(-8 * a) * std::cos(2.5 * std::numbers::pi * a);
}

std::optional<std::string> neighborInDirection(const std::string& id, ArrowDirection arrow,
                                               const std::unordered_map<std::string, RML::Node>& nodes) {
    auto current = nodes.find(id);
    if (current == nodes.end()) return std::nullopt;
    const Point origin = current->second.position;
    struct Winner {
        std::optional<std::string> id;
        double score = 0;
        // Nodes arrive in hash order, so the id decides equal scores to keep the answer the same
        // from run to run.
        void offer(const std::string& candidate, double s) {
            if (!id || s < score || (s == score && orderings::stringBefore(candidate, *id))) {
                id = candidate;
                score = s;
            }
        }
    } overall, cone;
    for (const auto& [otherID, node] : nodes) {
        if (otherID == id) continue;
        const double dx = node.position.x - origin.x;
        const double dy = node.position.y - origin.y;
        double forward = 0, lateral = 0;
        switch (arrow) {
            // Up is towards larger y in these coordinates.
            case ArrowDirection::up: forward = dy, lateral = std::fabs(dx); break;
            case ArrowDirection::down: forward = -dy, lateral = std::fabs(dx); break;
            case ArrowDirection::left: forward = -dx, lateral = std::fabs(dy); break;
            case ArrowDirection::right: forward = dx, lateral = std::fabs(dy); break;
        }
        // Nodes level with the origin, or at most 1 unit ahead, do not count as lying in the
        // arrow's direction.
        if (forward <= 1) continue;
        // Sideways distance is charged twice, in the straight distance and again at 0.6: a node 60
        // ahead and 80 aside scores 48 + 100 = 148, worse than one 140 straight ahead.
        const double score = 0.6 * lateral + std::hypot(forward, lateral);
        overall.offer(otherID, score);
        // The factor is about tan 60°, so the cone reaches 60° to either side of the arrow. Its
        // winner is preferred even when a node outside scores better.
        if (lateral <= 1.732 * forward) cone.offer(otherID, score);
    }
    return cone.id ? cone.id : overall.id;
}

// Adds the two circular sectors cut off by the shared chord and subtracts the kite between the
// centres and the crossing points. Two radii of 10 at distance 10 share about 209.4 − 86.6 =
// 122.8.
double nodeOverlapArea(const RML::Node& a, const RML::Node& b) {
    const double r1 = RML::nodeDiameter(a.importance) / 2;
    const double r2 = RML::nodeDiameter(b.importance) / 2;
    const double d = distance(a.position, b.position);
    if (d >= r1 + r2) return 0;
    // The smaller disc lies wholly inside the larger. Returning here also keeps zero distances and
    // zero radii out of the divisions below.
    if (d <= std::fabs(r1 - r2)) return std::numbers::pi * std::min(r1, r2) * std::min(r1, r2);
    // Rounding near the touching distances can push the cosine just past ±1, where std::acos gives
    // NaN; the max around `k` guards the square root likewise.
    const double c1 = std::clamp((r1 * r1 + d * d - r2 * r2) / (2 * r1 * d), -1.0, 1.0);
    const double c2 = std::clamp((r2 * r2 + d * d - r1 * r1) / (2 * r2 * d), -1.0, 1.0);
    const double k = (r2 + r1 + d) * (r2 + d - r1) * (r2 + r1 - d) * (r1 + d - r2);
    return r1 * r1 * std::acos(c1) + r2 * r2 * std::acos(c2) - 0.5 * std::sqrt(std::max(0.0, k));
}

std::optional<std::string> connectionTarget(const std::string& pressedID, const std::unordered_set<std::string>& draggedIDs,
                                            const std::unordered_map<std::string, RML::Node>& nodes,
                                            const RelationshipSpatialGrid& grid, const LinkPairSet& linkedPairs,
                                            const std::optional<std::unordered_set<std::string>>& visible) {
    auto pressed = nodes.find(pressedID);
    // An empty dragged set must stop here, because std::all_of over nothing is true and would
    // reject every candidate anyway.
    if (pressed == nodes.end() || draggedIDs.empty()) return std::nullopt;
    const Point p = pressed->second.position;
    std::optional<std::string> best;
    double bestArea = 0;
    for (const auto& candidate : grid.itemIDs({p.x - 108, p.y - 108, 216, 216})) {
        // The pressed node is kept from being its own target only by its membership in
        // `draggedIDs`.
        if (draggedIDs.contains(candidate)) continue;
        if (visible && !visible->contains(candidate)) continue;
        auto node = nodes.find(candidate);
        if (node == nodes.end()) continue;
        // A candidate linked to just some of the dragged items stays eligible, since a connection
        // would still add links.
        const bool linkedToAll = std::all_of(draggedIDs.begin(), draggedIDs.end(), [&](const std::string& g) {
            return linkedPairs.contains(RelationshipLinkPair::of(g, candidate));
        });
        if (linkedToAll) continue;
        const double area = nodeOverlapArea(pressed->second, node->second);
        if (area <= 0) continue;
        // Equal areas do occur: a small node lying wholly inside two larger ones shares its full
        // area with both.
        if (!best || area > bestArea || (area == bestArea && orderings::stringBefore(candidate, *best))) {
            best = candidate;
            bestArea = area;
        }
    }
    return best;
}

// `ends` must run parallel to `links`, with every number below `idCount`, as both are indexed
// unchecked. Manual links use up none of the semantic allowance.
std::vector<const ItemLink*> displayedGraphLinkPointers(const std::vector<const ItemLink*>& links,
                                                       const std::vector<LinkEnds>& ends, std::size_t idCount,
                                                       int semanticMaximum) {
    // Ranked as small records (score and position) and counted per numbered item: no string is hashed or
    // copied here, and the sort touches the links' ids only to break ties.
    struct Ranked {
        // The flag keeps a missing score apart from a real 0: unscored links rank below every
        // scored one, negative scores included.
        double score;
        bool scored;
        std::uint32_t index;
    };
    std::vector<const ItemLink*> result;
    std::vector<Ranked> semantic;
    result.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const ItemLink* link = links[i];
        if (link->kind == ItemLink::Kind::manual)
            result.push_back(link);
        else if (semanticMaximum >= 1 && ends[i].source != ends[i].target)
            semantic.push_back({link->score.value_or(0), link->score.has_value(), static_cast<std::uint32_t>(i)});
    }
    if (semantic.empty()) return result;
    std::stable_sort(semantic.begin(), semantic.end(), [&](const Ranked& a, const Ranked& b) {
        if (a.scored != b.scored) return a.scored;
        if (a.scored && a.score != b.score) return a.score > b.score;
        return orderings::stringBefore(links[a.index]->id, links[b.index]->id);
    });
    std::vector<int> counts(idCount, 0);
    for (const Ranked& ranked : semantic) {
        int& source = counts[ends[ranked.index].source];
        int& target = counts[ends[ranked.index].target];
        // A refused link uses no allowance at either end. With a maximum of 1 and links A–B, B–C,
        // C–D in rank order, B–C fails because B is full, and C–D is still taken.
        if (source >= semanticMaximum || target >= semanticMaximum) continue;
        ++source;
        ++target;
        result.push_back(links[ranked.index]);
    }
    return result;
}

// The returned pointers refer into `links`, which must outlive them and not be resized. Links a–b
// and b–c give ends {0, 1} and {1, 2} and an idCount of 3.
NumberedLinks numberLinkEnds(const std::vector<ItemLink>& links) {
    NumberedLinks numbered;
    numbered.links.reserve(links.size());
    numbered.ends.reserve(links.size());
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    const auto number = [&](const std::string& id) {
        // The map's size before insertion is the next free number; a known id keeps the one it
        // has.
        return numbers.try_emplace(id, static_cast<std::uint32_t>(numbers.size())).first->second;
    };
    for (const auto& link : links) {
        numbered.links.push_back(&link);
        const std::uint32_t source = number(link.sourceItemID);
        numbered.ends.push_back({source, number(link.targetItemID)});
    }
    numbered.idCount = numbers.size();
    return numbered;
}

std::vector<ItemLink> displayedGraphLinks(const std::vector<ItemLink>& links, int semanticMaximum) {
    const NumberedLinks numbered = numberLinkEnds(links);
    std::vector<ItemLink> result;
    const auto chosen = displayedGraphLinkPointers(numbered.links, numbered.ends, numbered.idCount, semanticMaximum);
    result.reserve(chosen.size());
    for (const ItemLink* link : chosen) result.push_back(*link);
    return result;
}

std::vector<std::string> warmUpCandidates(const std::unordered_map<std::string, RML::Node>& nodes,
                                          const RelationshipSpatialGrid& grid,
                                          const std::function<bool(const std::string&)>& isVisible, Point center,
                                          double scale, Size viewSize, std::size_t limit) {
    // The finite check must come first, because std::clamp passes NaN through.
    const double s = std::clamp(std::isfinite(scale) ? scale : 1.0, 0.45, 2.4);
    // The scale multiplies the view size, so a larger scale covers more: 0.2 is raised to 0.45,
    // and a 1000 × 800 view becomes 450 × 360, then 810 × 720 once grown.
    const Rect area = Rect::centered(center, s * viewSize.width, s * viewSize.height).grown(180);
    std::vector<std::pair<double, const std::string*>> found;
    for (const auto& id : grid.itemIDs(area)) {
        const auto node = nodes.find(id);
        if (node == nodes.end() || !area.contains(node->second.position) || (isVisible && !isVisible(id))) continue;
        found.emplace_back(distance(node->second.position, center), &node->first);
    }
    const std::size_t kept = std::min(limit, found.size());
    const auto nearer = [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; };
    // Only the part that is returned gets sorted; the rest stays in unspecified order.
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(), nearer);
    std::vector<std::string> result;
    result.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) result.push_back(*found[i].second);
    return result;
}

// The set makes the text independent of input order and repeats. An empty list gives the bare
// prefix, which graphItemIDs rejects.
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
        // Empty parts, as from a trailing comma, are skipped, but one malformed id rejects the
        // whole text.
        if (!part.empty()) {
            if (!isUUID(part)) return std::nullopt;
            ids.emplace(part);
        }
        // This must precede the removal below: npos + 1 wraps to 0, and the loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (ids.empty()) return std::nullopt;
    return std::vector<std::string>(ids.begin(), ids.end());
}

namespace {
// y(t) = e^(−ζω₀t)(c₁ cos ω_d t + c₂ sin ω_d t) is the displacement from the target (critical damping: the
// limit ω_d → 0, c₁ + c₂ t).
struct SpringTerms {
    double zw, wd, c1, c2;
};
// The bounds avoid division by zero and treat ratios above 1 as critical damping. `c2` follows
// from the initial velocity and has a different meaning in the critical case, so the 1e-9
// threshold must match the one in value() and velocity().
SpringTerms springTerms(const DampedSpring& spring, double target, double initialVelocity) {
    const double w0 = 2 * std::numbers::pi / std::max(spring.response, 1e-6);
    const double zeta = std::clamp(spring.dampingRatio, 1e-6, 1.0);
    const double zw = zeta * w0;
    const double wd = w0 * std::sqrt(std::max(1 - zeta * zeta, 0.0));
    const double y0 = -target;
    return {zw, wd, y0, wd > 1e-9 ? (initialVelocity + zw * y0) / wd : initialVelocity + zw * y0};
}
}  // namespace

double DampedSpring::value(double target, double initialVelocity, double t) const {
    const auto s = springTerms(*this, target, initialVelocity);
    const double decay = std::exp(-s.zw * t);
    if (s.wd <= 1e-9) return target + decay * (s.c1 + s.c2 * t);
    return target + decay * (s.c1 * std::cos(s.wd * t) + s.c2 * std::sin(s.wd * t));
}

// The time derivative of value(), so the two must change together. At t = 0 it reduces to the
// initial velocity.
double DampedSpring::velocity(double target, double initialVelocity, double t) const {
    const auto s = springTerms(*this, target, initialVelocity);
    const double decay = std::exp(-s.zw * t);
    if (s.wd <= 1e-9) return decay * (s.c2 - s.zw * (s.c1 + s.c2 * t));
    const double c = std::cos(s.wd * t);
    const double n = std::sin(s.wd * t);
    return decay * ((s.c2 * s.wd - s.zw * s.c1) * c - (s.c1 * s.wd + s.zw * s.c2) * n);
}

// Solves e^(−ζω₀t) = 1/1000 with the same bounds as springTerms; target and initial velocity play
// no part. Response 0.5 and ratio 0.8 give about 6.91 / 10.05 = 0.69 s.
double DampedSpring::settlingDuration() const {
    const double w0 = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::clamp(dampingRatio, 1e-6, 1.0);
    return std::log(1000.0) / (zeta * w0);
}

}  // namespace tessaril::graph

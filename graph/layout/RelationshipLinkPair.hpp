// The direction-free identity of a link, shared by the graph's layout and scene and the shell's sets of pairs.
#pragma once

#include <compare>
#include <functional>
#include <string>

namespace tessaril::graph {

// The lesser id first, in ordinary string order (for two equal ids both fields hold it).
struct RelationshipLinkPair {
    std::string first;
    std::string second;

    static RelationshipLinkPair of(const std::string& a, const std::string& b) {
        return a < b ? RelationshipLinkPair{a, b} : RelationshipLinkPair{b, a};
    }
    bool operator==(const RelationshipLinkPair&) const = default;
    auto operator<=>(const RelationshipLinkPair&) const = default;
};

struct RelationshipLinkPairHash {
    std::size_t operator()(const RelationshipLinkPair& pair) const noexcept {
        const std::hash<std::string> hash;
        return hash(pair.first) * 31 ^ hash(pair.second);
    }
};

}  // namespace tessaril::graph

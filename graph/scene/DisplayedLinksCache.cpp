#include "graph/scene/DisplayedLinksCache.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "graph/scene/SceneGeometry.hpp"

namespace tessaril::graph {

const std::vector<ItemLink>& GraphDisplayedLinksCache::links(
    const std::vector<ItemLink>& sourceLinks, const std::optional<std::set<std::string>>& visibleIDs,
    bool manual, bool semantic, int maximumPerNode, const ManualLinkPairs& temporaryPairs) {
    if (hasValue_ && manual == manual_ && semantic == semantic_ && maximumPerNode == maximumPerNode_ &&
        visibleIDs == visibleIDs_ && temporaryPairs == temporaryPairs_ && sourceLinks == sourceLinks_)
        return result_;
    sourceLinks_ = sourceLinks;
    visibleIDs_ = visibleIDs;
    manual_ = manual;
    semantic_ = semantic;
    maximumPerNode_ = maximumPerNode;
    temporaryPairs_ = temporaryPairs;
    hasValue_ = true;
    ++computations_;

    std::vector<ItemLink> kept;
    kept.reserve(sourceLinks.size());
    if (visibleIDs) {
        // Hashed once: two lookups per link.
        const std::unordered_set<std::string_view> visible(visibleIDs->begin(), visibleIDs->end());
        for (const auto& link : sourceLinks)
            if (visible.count(link.sourceItemID) && visible.count(link.targetItemID)) kept.push_back(link);
    } else {
        kept = sourceLinks;
    }
    auto limited = displayedGraphLinks(kept, semantic ? std::max(maximumPerNode, 1) : 0);
    if (!manual) {
        std::erase_if(limited, [&](const ItemLink& link) {
            if (link.kind != ItemLink::Kind::manual) return false;
            const auto pair = link.sourceItemID < link.targetItemID
                                  ? std::make_pair(link.sourceItemID, link.targetItemID)
                                  : std::make_pair(link.targetItemID, link.sourceItemID);
            return temporaryPairs.count(pair) == 0;
        });
    }
    result_ = std::move(limited);
    return result_;
}

}  // namespace tessaril::graph

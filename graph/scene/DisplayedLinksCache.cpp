/*
 * Returns the links to display and recomputes them only when an argument differs from the previous
 * call. links() compares its arguments with a private copy, replaces that copy through keepInputs
 * on a mismatch, then filters and ranks. The ids in the copy are ranges of one shared string,
 * text_, which avoids a separate string for each id. The returned reference points at result_, so
 * its contents change with the next recomputation.
 */
#include "graph/scene/DisplayedLinksCache.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "graph/scene/SceneGeometry.hpp"

namespace tessaril::graph {

GraphDisplayedLinksCache::StoredText GraphDisplayedLinksCache::store(const std::string& text) {
    // The offset is taken before appending: storing "ab" and then "cde" gives {0, 2} and {2, 3}.
    // Offsets stay valid when text_ reallocates, where pointers would not.
    const StoredText stored{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_ += text;
    return stored;
}

bool GraphDisplayedLinksCache::stored(StoredText text, const std::string& other) const {
    return std::string_view(text_).substr(text.offset, text.length) == other;
}

bool GraphDisplayedLinksCache::sameInputs(const std::vector<ItemLink>& sourceLinks,
                                          const std::optional<std::set<std::string>>& visibleIDs) const {
    // No set and an empty set are different inputs: without a set no link is filtered by
    // visibility, while an empty one lets none through.
    if (sourceLinks.size() != sourceLinks_.size() || visibleIDs.has_value() != hasVisibleIDs_) return false;
    if (visibleIDs) {
        if (visibleIDs->size() != visibleIDs_.size()) return false;
        // keepInputs stored the ids in the set's sorted order, so walking both in step is enough.
        // The size check above keeps `kept` within range.
        auto kept = visibleIDs_.begin();
        for (const auto& id : *visibleIDs)
            if (!stored(*kept++, id)) return false;
    }
    // Compared position by position, so the same links in another order count as a change.
    for (std::size_t i = 0; i < sourceLinks.size(); ++i) {
        const ItemLink& link = sourceLinks[i];
        const StoredLink& kept = sourceLinks_[i];
        if (link.createdAt != kept.createdAt || link.kind != kept.kind || link.score != kept.score ||
            !stored(kept.id, link.id) || !stored(kept.source, link.sourceItemID) || !stored(kept.target, link.targetItemID))
            return false;
    }
    return true;
}

void GraphDisplayedLinksCache::keepInputs(const std::vector<ItemLink>& sourceLinks,
                                          const std::optional<std::set<std::string>>& visibleIDs) {
    text_.clear();
    sourceLinks_.clear();
    visibleIDs_.clear();
    // Adding up the lengths first lets text_ grow in a single allocation.
    std::size_t length = 0;
    for (const auto& link : sourceLinks) length += link.id.size() + link.sourceItemID.size() + link.targetItemID.size();
    if (visibleIDs)
        for (const auto& id : *visibleIDs) length += id.size();
    text_.reserve(length);
    sourceLinks_.reserve(sourceLinks.size());
    for (const auto& link : sourceLinks) {
        StoredLink kept;
        kept.id = store(link.id);
        kept.source = store(link.sourceItemID);
        kept.target = store(link.targetItemID);
        kept.createdAt = link.createdAt;
        kept.kind = link.kind;
        kept.score = link.score;
        sourceLinks_.push_back(kept);
    }
    hasVisibleIDs_ = visibleIDs.has_value();
    if (visibleIDs) {
        visibleIDs_.reserve(visibleIDs->size());
        for (const auto& id : *visibleIDs) visibleIDs_.push_back(store(id));
    }
}

const std::vector<ItemLink>& GraphDisplayedLinksCache::links(
    const std::vector<ItemLink>& sourceLinks, const std::optional<std::set<std::string>>& visibleIDs,
    bool manual, bool semantic, int maximumPerNode, const ManualLinkPairs& temporaryPairs) {
    // The cheap comparisons come first; the walk over links and ids runs only when those all
    // match.
    if (hasValue_ && manual == manual_ && semantic == semantic_ && maximumPerNode == maximumPerNode_ &&
        temporaryPairs == temporaryPairs_ && sameInputs(sourceLinks, visibleIDs))
        return result_;
    keepInputs(sourceLinks, visibleIDs);
    manual_ = manual;
    semantic_ = semantic;
    maximumPerNode_ = maximumPerNode;
    temporaryPairs_ = temporaryPairs;
    hasValue_ = true;
    ++computations_;

    // Every item gets a number once (the visible ones up front); links are then filtered and ranked as
    // pointers with numbered ends, and only the result is copied.
    NumberedLinks numbered;
    if (visibleIDs) {
        // The keys are views into the strings of visibleIDs, which outlive this map.
        std::unordered_map<std::string_view, std::uint32_t> numbers;
        numbers.reserve(visibleIDs->size());
        for (const auto& id : *visibleIDs) numbers.emplace(id, static_cast<std::uint32_t>(numbers.size()));
        numbered.links.reserve(sourceLinks.size());
        numbered.ends.reserve(sourceLinks.size());
        // A link stays only if both of its ends are visible. `links` and `ends` are filled
        // together, so the same index refers to the same link in both.
        for (const auto& link : sourceLinks) {
            const auto source = numbers.find(link.sourceItemID);
            if (source == numbers.end()) continue;
            const auto target = numbers.find(link.targetItemID);
            if (target == numbers.end()) continue;
            numbered.links.push_back(&link);
            numbered.ends.push_back({source->second, target->second});
        }
        numbered.idCount = numbers.size();
    } else {
        numbered = numberLinkEnds(sourceLinks);
    }
    // With semantic links on, a limit of 0 or less is raised to 1; 0 is passed only when they are
    // off.
    auto chosen = displayedGraphLinkPointers(numbered.links, numbered.ends, numbered.idCount,
                                             semantic ? std::max(maximumPerNode, 1) : 0);
    if (!manual) {
        std::erase_if(chosen, [&](const ItemLink* link) {
            if (link->kind != ItemLink::Kind::manual) return false;
            // Pairs are looked up with the smaller id first, so a link from B to A matches the
            // entry (A, B). With manual links off, only those in temporaryPairs stay.
            const auto pair = link->sourceItemID < link->targetItemID
                                  ? std::make_pair(link->sourceItemID, link->targetItemID)
                                  : std::make_pair(link->targetItemID, link->sourceItemID);
            return temporaryPairs.count(pair) == 0;
        });
    }
    result_.clear();
    result_.reserve(chosen.size());
    // The chosen pointers refer to the caller's sourceLinks, so the links are copied to outlast
    // that vector.
    for (const ItemLink* link : chosen) result_.push_back(*link);
    return result_;
}

}  // namespace tessaril::graph

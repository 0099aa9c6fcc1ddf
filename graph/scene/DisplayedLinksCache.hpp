#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vault/Records.hpp"

// The Links page's one-entry memo of the links its canvas draws. The page is rebuilt on every change of its
// many state values while the link list changes rarely, so comparing the inputs (linear in the links)
// stands in for the filtering, hashing and sorting of a fresh computation. Main thread only.
namespace tessaril::graph {

// Manual link pairs shown while manual links are hidden, each as (smaller id, larger id).
using ManualLinkPairs = std::set<std::pair<std::string, std::string>>;

class GraphDisplayedLinksCache {
public:
    // The links to draw: those with both ends among `visibleIDs` (all when absent), manual links first in
    // input order, then at most `maximumPerNode` semantic links per item (values below 1 count as 1; none
    // while `semantic` is off), strongest first; while `manual` is off only the manual links whose pair is
    // among `temporaryPairs` stay. Equal inputs return the stored result without computing.
    const std::vector<ItemLink>& links(const std::vector<ItemLink>& sourceLinks,
                                       const std::optional<std::set<std::string>>& visibleIDs, bool manual,
                                       bool semantic, int maximumPerNode,
                                       const ManualLinkPairs& temporaryPairs);
    bool hasValue() const { return hasValue_; }
    // How many times the links were computed rather than reused.
    int computations() const { return computations_; }

private:
    // The inputs behind the stored result, held flat: every id in one buffer, so that keeping and comparing
    // 30,000 links allocates nothing per link.
    struct StoredText {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    struct StoredLink {
        StoredText id, source, target;
        EpochMilliseconds createdAt = 0;
        ItemLink::Kind kind = ItemLink::Kind::manual;
        std::optional<double> score;
    };
    StoredText store(const std::string& text);
    bool stored(StoredText text, const std::string& other) const;
    bool sameInputs(const std::vector<ItemLink>& sourceLinks, const std::optional<std::set<std::string>>& visibleIDs) const;
    void keepInputs(const std::vector<ItemLink>& sourceLinks, const std::optional<std::set<std::string>>& visibleIDs);

    std::string text_;
    std::vector<StoredLink> sourceLinks_;
    bool hasVisibleIDs_ = false;
    std::vector<StoredText> visibleIDs_;
    bool manual_ = false;
    bool semantic_ = false;
    int maximumPerNode_ = 0;
    ManualLinkPairs temporaryPairs_;
    std::vector<ItemLink> result_;
    bool hasValue_ = false;
    int computations_ = 0;
};

}  // namespace tessaril::graph

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/search/SearchFacet.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// What the search page shows, read from the shell in one go: the search facet's published state and the
// few shell values the page and its list need. The views render from this value only.
namespace tessaril::ui {

struct SearchPageState {
    search::SearchState search;
    bool hasPendingSearchPlan = false;
    bool isSearchTextStale = false;
    bool isEmbeddingModelInstalled = false;
    bool isInstallingEmbeddingModel = false;
    bool hasStore = false;
    bool isShareCreationPresented = false;
    std::map<std::string, GraphItemPlacement> graphItemPlacements;
    std::vector<GraphGroup> graphGroups;

    // `searchResults` while a search is active, none otherwise.
    const std::vector<SemanticSearchResult>& shownResults() const;
};

SearchPageState makeSearchPageState(AppShellState& shell);

// Where an item sits on the Links page: none on the canvas, "连接页面 · 收纳箱" in the stash, the group's
// name (or "分组" for a group that no longer exists) otherwise.
std::optional<std::string> graphLocationLabel(const std::string& itemID,
                                              const std::map<std::string, GraphItemPlacement>& placements,
                                              const std::vector<GraphGroup>& groups);

// The header's count text: none while searching, with a prompt or failure notice, or below 1 result.
std::optional<std::string> resultCountText(std::size_t count, bool isSearching, bool hasNotice);

// The rename draft: the name without its last extension ("report.final.pdf" -> "report.final").
std::string renameDraft(const std::string& name);

}  // namespace tessaril::ui

#pragma once

// What the search facet needs of the shell that owns it: a main-thread executor, the services of the opened
// vault, the settings store, page navigation and the item lists other facets keep. The shell state
// implements it; tests use a small host of their own.
//
// Thread affinity: every member is called on the main thread, except `runOnMainThread`, which may be called
// from any thread.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "index/query/QueryPlanModelRefiner.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/SettingsStore.hpp"
#include "vault/Records.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::search {

// The services a search runs on. Any of them is null while the vault opens or when its subsystem is absent.
struct SearchServices {
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<semantic::SemanticIndexPipeline> semanticPipeline;
    std::shared_ptr<models::ModelScheduler> modelScheduler;
    std::shared_ptr<QueryPlanModelRefinerV1> queryPlanRefiner;
    // The semantic pipeline's embedding model (asked whether its files are installed).
    std::shared_ptr<models::ScheduledEmbeddingModel> embeddingModel;
    // The summary pipeline's language model; set exactly when the shell has a summary pipeline.
    std::shared_ptr<models::ScheduledSummaryModel> summaryModel;
};

// The published properties of the search facet; the host hears of every assignment, also when the value
// did not change.
enum class SearchProperty {
    globalSearchText,
    submittedSearchText,
    recentSearches,
    hasActiveSearch,
    isSearching,
    searchResults,
    searchResultMetadata,
    executedSearchPlan,
    searchPlanNotice,
    searchFailureNotice,
    searchPlanSuggestion,
    searchModeNotice,
    searchProgressText,
    filterTags,
    favoritesOnly,
    recentOnly,
    selectedFilterTagIDs,
    isTagFilterPanelExpanded,
    linkFavoritesOnly,
    linkRecentOnly,
    selectedLinkFilterTagIDs,
    isLinkTagFilterPanelExpanded,
};

// The property's name as the shell publishes it ("globalSearchText", ...).
std::string_view rawValue(SearchProperty property);

class SearchHost {
public:
    virtual ~SearchHost() = default;

    // Runs `work` on the main thread after the work already queued there. Callable from any thread.
    virtual void runOnMainThread(std::function<void()> work) = 0;

    // A published property of the facet was assigned.
    virtual void searchPropertyDidChange(SearchProperty property) = 0;

    // The services as they stand now.
    virtual SearchServices searchServices() = 0;
    // The user defaults that keep "recentSearches".
    virtual std::shared_ptr<platform::SettingsStore> searchSettings() = 0;

    // Navigation.
    virtual bool isSearchTabOpen() = 0;
    // Shows the search tab in the tab strip.
    virtual void openSearchTab() = 0;
    virtual bool isSearchPageSelected() = 0;
    // Shows the search page: remembers the page before search (unless the search page is already shown),
    // records the history entry of the search page and selects it, then schedules the session save.
    virtual void openSearchPage() = 0;
    // Steps back out of the search page: when the current history entry is the search page and not the first
    // entry, the history index moves back by one; the page before search is selected; the session save is
    // scheduled.
    virtual void leaveSearchPage() = 0;
    // Closes the search tab (tab strip); it calls SearchFacet::setGlobalSearchText("") when done.
    virtual void closeSearchTab() = 0;
    virtual void scheduleDocumentSessionSave() = 0;
    // Shows the Files page.
    virtual void showFilesPage() = 0;
    // Sets the folder the Files page shows; the observer of the folder runs.
    virtual void setCurrentDirectory(const std::string& managedPath) = 0;

    // Item lists of the other facets, read by the item filters.
    virtual const std::vector<VaultItem>& items() = 0;
    virtual const std::vector<VaultTag>& allTags() = 0;
    virtual const std::map<std::string, std::set<std::string>>& itemTagIDs() = 0;
    virtual const std::vector<ItemLink>& allLinks() = 0;
    // Items placed in a graph group or in the stash.
    virtual bool isPlacedInGraph(const std::string& itemID) = 0;
};

}  // namespace tessaril::search

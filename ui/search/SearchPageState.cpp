/*
 * Gathers the shell's values into one plain state value for the search page and derives the page's
 * texts from plain arguments. Nothing here is kept between calls, so a state is a snapshot: a
 * later change in the shell shows up only after makeSearchPageState() runs again.
 */
#include "ui/search/SearchPageState.hpp"

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"

namespace tessaril::ui {

namespace {
std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
}  // namespace

const std::vector<SemanticSearchResult>& SearchPageState::shownResults() const {
    // The function returns a reference, so the empty case needs an object that outlives the call.
    // The other branch refers into this state and is valid only as long as the state is.
    static const std::vector<SemanticSearchResult> none;
    return search.hasActiveSearch ? search.searchResults : none;
}

SearchPageState makeSearchPageState(AppShellState& shell) {
    SearchPageState state;
    state.search = searchFacet(shell).state();
    state.hasPendingSearchPlan = shell.hasPendingSearchPlan();
    state.isSearchTextStale = shell.isSearchTextStale();
    state.isEmbeddingModelInstalled = shell.isEmbeddingModelInstalled();
    state.isInstallingEmbeddingModel = shell.isInstallingEmbeddingModel();
    state.hasStore = shell.store != nullptr;
    state.isShareCreationPresented = shell.isShareCreationPresented();
    state.graphItemPlacements = shell.graphItemPlacements();
    state.graphGroups = shell.graphGroups();
    return state;
}

std::optional<std::string> graphLocationLabel(const std::string& itemID,
                                              const std::map<std::string, GraphItemPlacement>& placements,
                                              const std::vector<GraphGroup>& groups) {
    const auto placement = placements.find(itemID);
    if (placement == placements.end()) return std::nullopt;
    if (placement->second.location == GraphItemPlacement::Location::stash) return text("连接页面 · 收纳箱");
    // This general name stays when the placement has no group id or when no group in the list
    // matches it.
    std::string name = text("分组");
    if (placement->second.groupID) {
        for (const auto& group : groups) {
            if (group.id == *placement->second.groupID) {
                name = group.name;
                break;
            }
        }
    }
    return L10n::fillPlaceholders(L10n::localizedTemplate("graph.groupLocation", L10n::currentLanguageCode(), {name}),
                                  {name});
}

std::optional<std::string> resultCountText(std::size_t count, bool isSearching, bool hasNotice) {
    // A count of 0 gives no text, so the template is filled with 1 or more.
    if (isSearching || hasNotice || count < 1) return std::nullopt;
    const std::vector<std::string> arguments{std::to_string(count)};
    return L10n::fillPlaceholders(L10n::localizedTemplate("search.resultCount", L10n::currentLanguageCode(), arguments),
                                  arguments);
}

std::string renameDraft(const std::string& name) {
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".gitignore" stays whole, while ".config.json"
    // becomes ".config". A name without a dot is returned unchanged.
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace tessaril::ui

// AppShellState's search members: the facet holder (the shell's side of SearchHost) and the operations of
// the search facet under their shell names.
#include "app/search/AppShellStateSearch.hpp"

namespace tessaril {

// MARK: The holder

AppShellState::SearchFacetHolder* AppShellState::makeSearchFacet(AppShellState* shell) {
    // The caller owns the raw pointer and gives it back through destroySearchFacet. The holder
    // keeps a plain reference to the shell, and making it also makes the facet, which may already
    // call back into the holder.
    return new SearchFacetHolder(*shell);
}

// Deleted here because the holder's type is complete in this file, so its destructor runs and
// takes the facet with it.
void AppShellState::destroySearchFacet(SearchFacetHolder* holder) { delete holder; }

void AppShellState::SearchFacetHolder::runOnMainThread(std::function<void()> work) {
    shell.postToMain(std::move(work));
}

void AppShellState::SearchFacetHolder::searchPropertyDidChange(search::SearchProperty property) {
    // Only the pointer is passed on, without a length, so the name has to end in a null character.
    shell.propertyPublished(search::rawValue(property).data());  // the names are literals
}

search::SearchServices AppShellState::SearchFacetHolder::searchServices() {
    // The quit cancels a running search before the scheduler stops. Registered on first use: the hooks do
    // not exist yet while the facet is made.
    if (!shutdownHookRegistered) {
        // Set before the hook is added, so later calls skip the registration and the quit cancels
        // the searches through one hook. The hook captures this holder, which must therefore still
        // exist when the shutdown hooks run.
        shutdownHookRegistered = true;
        shell.addShutdownHook([this] { facet.cancelRunningSearches(); });
    }
    // Filled from the shell's members on each call, so a service the shell publishes or replaces
    // later is seen by the next call, not by a bundle handed out earlier.
    search::SearchServices services;
    services.store = shell.store;
    services.semanticPipeline = shell.semanticPipeline;
    services.modelScheduler = shell.modelScheduler;
    services.queryPlanRefiner = shell.queryPlanRefiner;
    services.embeddingModel = shell.embeddingModel;
    // The summaries' language model is asked only once the summary pipeline is published.
    services.summaryModel = shell.summaryPipeline ? shell.textOrganizationModel : nullptr;
    return services;
}

std::shared_ptr<platform::SettingsStore> AppShellState::SearchFacetHolder::searchSettings() {
    return platform::SettingsStore::standard();
}

bool AppShellState::SearchFacetHolder::isSearchTabOpen() { return shell.isSearchTabOpen.get(); }

// Sets just the tab's flag; the move to the search page is openSearchPage's work.
void AppShellState::SearchFacetHolder::openSearchTab() { shell.isSearchTabOpen = true; }

bool AppShellState::SearchFacetHolder::isSearchPageSelected() { return shell.selectedPage.get() == AppPageID::search; }

void AppShellState::SearchFacetHolder::openSearchPage() {
    // The page to return to is noted only when coming from elsewhere. Opening search while already
    // on it would otherwise store the search page itself, and leaveSearchPage would lead nowhere.
    if (shell.selectedPage.get() != AppPageID::search) shell.pageBeforeSearch = shell.selectedPage.get();
    shell.recordNavigation(NavigationDestination::forPage(AppPageID::search));
    shell.selectedPage = AppPageID::search;
    scheduleDocumentSessionSave();
}

void AppShellState::SearchFacetHolder::leaveSearchPage() {
    const auto& history = shell.navigationHistory;
    const int index = shell.navigationHistoryIndex;
    // Steps back only if the current history entry is the search page and has one before it: with
    // Files, Search and index 1, the index becomes 0. The entry itself stays in the list. The
    // upper bound is checked before the index is used on the list.
    if (index > 0 && index < static_cast<int>(history.size()) &&
        history[static_cast<std::size_t>(index)] == NavigationDestination::forPage(AppPageID::search)) {
        shell.navigationHistoryIndex = index - 1;
        shell.updateNavigationAvailability();
    }
    // The page comes from pageBeforeSearch, not from the history entry just stepped back to, so
    // leaving works even when the index did not move.
    shell.selectedPage = shell.pageBeforeSearch;
    scheduleDocumentSessionSave();
}

void AppShellState::SearchFacetHolder::closeSearchTab() {
    // An emptied search field closes the tab the way its close button does.
    shell.closeSearchTab();
}

void AppShellState::SearchFacetHolder::scheduleDocumentSessionSave() {
    shell.scheduleDocumentSessionSave();
}

void AppShellState::SearchFacetHolder::showFilesPage() {
    // The shell's own page switch: it saves or closes what the open document needs and records a Files
    // destination in the history.
    shell.showPage(AppPageID::files);
}

void AppShellState::SearchFacetHolder::setCurrentDirectory(const std::string& managedPath) {
    // Changes the directory alone, with no page switch and no check of the path. The facet passes
    // an empty string for an item whose path has no folder part.
    shell.currentDirectory = managedPath;
}

// The lists and maps below are handed out by reference to spare a copy at each filter pass. A
// caller should use them at once and copy what it must keep past a change in the shell.
const std::vector<VaultItem>& AppShellState::SearchFacetHolder::items() { return shell.items.get(); }
const std::vector<VaultTag>& AppShellState::SearchFacetHolder::allTags() { return shell.allTags.get(); }
const std::map<std::string, std::set<std::string>>& AppShellState::SearchFacetHolder::itemTagIDs() {
    return shell.itemTagIDs.get();
}
const std::vector<ItemLink>& AppShellState::SearchFacetHolder::allLinks() { return shell.allLinks.get(); }
bool AppShellState::SearchFacetHolder::isPlacedInGraph(const std::string& itemID) {
    // Having an entry is what counts; the placement stored under the id is not looked at.
    return shell.graphItemPlacements.get().contains(itemID);
}

// MARK: The search operations

void AppShellState::submitSearch(const std::string& text, bool isVoiceInput, const std::vector<std::string>& asrAlternatives,
                                 bool primaryTranscriptConfirmed, bool transcriptChangedAfterSubmission) {
    // The members from here on hold no logic of their own and pass their arguments to the facet.
    // Those that go through searchFacet_ do so without a null check, so the holder must exist
    // before they are called.
    searchFacet_->facet.submitSearch(text, isVoiceInput, asrAlternatives, primaryTranscriptConfirmed,
                                     transcriptChangedAfterSubmission);
}
void AppShellState::setGlobalSearchText(const std::string& text) { searchFacet_->facet.setGlobalSearchText(text); }
void AppShellState::globalSearchTextDidChange() { searchFacet_->facet.globalSearchTextDidChange(); }
bool AppShellState::isSearchTextStale() { return searchFacet_->facet.isSearchTextStale(); }
bool AppShellState::searchTextMatchesTranscript(const std::string& text, const std::optional<std::string>& transcript) {
    // Static in the facet: the comparison depends on its two arguments alone and needs no holder.
    return search::SearchFacet::searchTextMatchesTranscript(text, transcript);
}
void AppShellState::acceptSearchSuggestion() { searchFacet_->facet.acceptSearchSuggestion(); }
void AppShellState::searchCurrentText() { searchFacet_->facet.searchCurrentText(); }
bool AppShellState::hasPendingSearchPlan() const { return searchFacet_->facet.hasPendingSearchPlan(); }
void AppShellState::refreshFilterTags() { searchFacet_->facet.refreshFilterTags(); }
void AppShellState::clearItemFilters() { searchFacet_->facet.clearItemFilters(); }
void AppShellState::toggleFilterTag(const std::string& tagID) { searchFacet_->facet.toggleFilterTag(tagID); }
void AppShellState::toggleLinkFilterTag(const std::string& tagID) { searchFacet_->facet.toggleLinkFilterTag(tagID); }
// Item filters and link filters are kept as separate state, so one can be active while the other
// is not.
bool AppShellState::hasActiveItemFilter() const { return searchFacet_->facet.hasActiveItemFilter(); }
bool AppShellState::hasActiveLinkFilter() const { return searchFacet_->facet.hasActiveLinkFilter(); }
std::vector<VaultItem> AppShellState::quickFilteredItems() { return searchFacet_->facet.quickFilteredItems(); }
std::vector<VaultItem> AppShellState::tagFilteredItems(const std::vector<VaultItem>& items) {
    // Applies the tag selection alone, to whatever list is given; the favourite and recent filters
    // belong to quickFilteredItems.
    return searchFacet_->facet.tagFilteredItems(items);
}
std::string AppShellState::activeFilterLabels() { return searchFacet_->facet.activeFilterLabels(); }
void AppShellState::showItemDirectory(const VaultItem& item) { searchFacet_->facet.showItemDirectory(item); }
void AppShellState::showFilesTagged(const std::string& tagID, int usageCount) {
    // A count of zero or less makes this a no-op: neither the page nor the filters change.
    searchFacet_->facet.showFilesTagged(tagID, usageCount);
}
std::set<std::string> AppShellState::linkFilteredItemIDs() { return searchFacet_->facet.linkFilteredItemIDs(); }
// Worked out anew at each call, from the same item ids that linkFilteredItemIDs returns, so the
// links and the items shown agree.
std::vector<ItemLink> AppShellState::linkFilteredLinks() { return searchFacet_->facet.linkFilteredLinks(); }
std::vector<VaultTag> AppShellState::linkFilterTags() { return searchFacet_->facet.linkFilterTags(); }
void AppShellState::addTrashedSearchItemIDs(const std::vector<std::string>& itemIDs) {
    searchFacet_->facet.addTrashedSearchItemIDs(itemIDs);
}
void AppShellState::removeTrashedSearchItemIDs(const std::vector<std::string>& itemIDs) {
    searchFacet_->facet.removeTrashedSearchItemIDs(itemIDs);
}

}  // namespace tessaril

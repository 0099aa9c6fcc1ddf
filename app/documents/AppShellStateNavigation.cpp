// Page switching and the page and Files-folder steps of the back/forward history: a facet of AppShellState,
// compiled into the shell library. The document branches (leaving a note that must be saved first, opening
// an item again on a history step) belong to the documents-and-tabs facet; here a step to a document entry
// returns to where it started.

#include <algorithm>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"

namespace tessaril {

void AppShellState::showPage(AppPageID page) {
    if (isClosingDocumentTab()) return;
    documentTabOperationID = freshIdentifier();
    navigationRestoreRequestID = freshIdentifier();
    isRestoringNavigation = false;
    detailOpenRequestID = freshIdentifier();
    isOpeningDetailItem = false;
    loadingDocumentTabID = std::nullopt;
    updateNavigationAvailability();
    performPageSwitch(page);
}

void AppShellState::performPageSwitch(AppPageID page) {
    if (activeNote()) activeNote = std::nullopt;
    if (activeItem()) activeItem = std::nullopt;
    detailOrigin.reset();
    if (documentTabs().activeItemID) documentTabs.modify([](DocumentTabSession& session) { session.activeItemID.reset(); });
    loadingDocumentTabID = std::nullopt;
    isOpeningDetailItem = false;
    if (page == AppPageID::search && selectedPage() != AppPageID::search) pageBeforeSearch = selectedPage();
    selectedPage = page;
    recordNavigation(page == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                              : NavigationDestination::forPage(page));
    updateNavigationAvailability();
    if (store) reloadOrganizationData(false);
    switch (page) {
    case AppPageID::shares: refreshShareReviews(); break;
    case AppPageID::trash:
        if (store) reloadTrashEntries(store);
        break;
    case AppPageID::search: {
        auto& facet = searchFacet(*this);
        if (facet.restoredSearchNeedsSubmission()) {
            facet.setRestoredSearchNeedsSubmission(false);
            submitSearch(facet.state().submittedSearchText, false, {}, false, false);
        }
        break;
    }
    default: break;
    }
}

void AppShellState::selectSidebarPage(AppPageID page) {
    if (page == AppPageID::links && selectedPage() == AppPageID::links && !activeItem() && !activeNote() &&
        !isOpeningDetailItem())
        return;
    showPage(page);
}

void AppShellState::showLinksPageWithoutFilters() {
    auto& facet = searchFacet(*this);
    facet.setLinkFavoritesOnly(false);
    facet.setLinkRecentOnly(false);
    for (const std::string& tagID : std::set<std::string>(facet.state().selectedLinkFilterTagIDs))
        facet.toggleLinkFilterTag(tagID);
    if (selectedPage() != AppPageID::links) showPage(AppPageID::links);
}

void AppShellState::goBack() {
    if (!canNavigateBack()) return;
    navigationRestoreOriginIndex = navigationHistoryIndex;
    navigationRestoreDirection = -1;
    navigationHistoryIndex -= 1;
    updateNavigationAvailability();
    restoreNavigation(navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)]);
}

void AppShellState::goForward() {
    if (!canNavigateForward()) return;
    navigationRestoreOriginIndex = navigationHistoryIndex;
    navigationRestoreDirection = +1;
    navigationHistoryIndex += 1;
    updateNavigationAvailability();
    restoreNavigation(navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)]);
}

void AppShellState::restoreNavigation(const NavigationDestination& destination) {
    navigationRestoreRequestID = freshIdentifier();
    isRestoringNavigation = true;
    updateNavigationAvailability();
    const auto endRestore = [this] {
        isRestoringNavigation = false;
        navigationRestoreDirection = 0;
        updateNavigationAvailability();
    };
    // Nothing here waits (no note is left on the way), so the step completes at once.
    const auto leaveDetail = [this] {
        if (activeNote()) activeNote = std::nullopt;
        if (activeItem()) activeItem = std::nullopt;
        detailOrigin.reset();
    };
    switch (destination.kind) {
    case NavigationDestination::Kind::page:
        leaveDetail();
        if (destination.page == AppPageID::search && selectedPage() != AppPageID::search) pageBeforeSearch = selectedPage();
        selectedPage = destination.page;
        break;
    case NavigationDestination::Kind::files: {
        leaveDetail();
        const auto& folders = directoryPaths();
        const bool known = destination.value == "inbox" || folders.empty() ||
                           std::find(folders.begin(), folders.end(), destination.value) != folders.end();
        // The observer of the folder records nothing while the restore runs.
        currentDirectory = known ? destination.value : std::string("inbox");
        selectedPage = AppPageID::files;
        break;
    }
    case NavigationDestination::Kind::detail:
        // Opening a document again is the documents facet's; without it the step goes back to its origin.
        navigationHistoryIndex = std::min(navigationRestoreOriginIndex, static_cast<int>(navigationHistory.size()) - 1);
        break;
    }
    endRestore();
}

void AppShellState::closeSearchTab() {
    auto& facet = searchFacet(*this);
    facet.cancelRunningSearches();
    const NavigationDestination searchEntry = NavigationDestination::forPage(AppPageID::search);
    std::vector<NavigationDestination> kept;
    int index = navigationHistoryIndex;
    for (int position = 0; position < static_cast<int>(navigationHistory.size()); ++position) {
        if (navigationHistory[static_cast<std::size_t>(position)] == searchEntry) {
            if (position <= navigationHistoryIndex) index -= 1;
            continue;
        }
        kept.push_back(navigationHistory[static_cast<std::size_t>(position)]);
    }
    if (kept.empty()) kept.push_back(NavigationDestination::forPage(pageBeforeSearch));
    navigationHistory = std::move(kept);
    navigationHistoryIndex = std::clamp(index, 0, static_cast<int>(navigationHistory.size()) - 1);
    const bool wasOnSearch = selectedPage() == AppPageID::search;
    // The facet clears the text with the tab closed, which leaves the search page for the page before it.
    searchFacetHolder().closeSearchTab();
    if (wasOnSearch && selectedPage() != AppPageID::search) {
        recordNavigation(selectedPage() == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                                             : NavigationDestination::forPage(selectedPage()));
    }
    updateNavigationAvailability();
}

void AppShellState::closeActiveTab() {
    if (closeTopmostModal && closeTopmostModal()) return;
    if (selectedPage() == AppPageID::search && isSearchTabOpen() && !activeItem() && !activeNote()) closeSearchTab();
}

}  // namespace tessaril

// Page switching and the steps of the back/forward history: a facet of AppShellState, compiled into the
// shell library. A step to a document entry reads the item again and opens it; a document that is gone
// leaves the history.

#include <algorithm>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

#include <QTimer>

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
    const bool mustWait = activeNote() && (noteHasUnsavedChanges() || noteIsSaving() ||
                                           (prepareDocumentForNavigation && !prepareDocumentForNavigation()));
    if (!mustWait) return performPageSwitch(page);
    // A note with changes is saved (or refuses) before the page changes.
    const std::string operationID = documentTabOperationID;
    prepareToLeaveDocument([this, page, operationID](std::exception_ptr error) {
        if (error) {
            activePresentation = WindowPresentation::error(
                L10n::localizedString("无法离开文档", L10n::currentLanguageCode()), L10n::userMessage(error));
            return;
        }
        if (documentTabOperationID == operationID) performPageSwitch(page);
    });
}

void AppShellState::performPageSwitch(AppPageID page) {
    captureActiveDocumentPosition();
    // A note's text, save state and summary tasks go with its detail; read-aloud carries on either way.
    if (activeNote()) resetDetailState(true);
    if (activeItem()) closeItemDetail(true);
    // The tabs lose their active one, also when none was active; their assignment saves the session.
    documentTabs.modify([](DocumentTabSession& session) { session.activeItemID.reset(); });
    if (documentCache.activeID) {
        if (auto entry = documentCache.entries.find(*documentCache.activeID); entry != documentCache.entries.end())
            entry->second.lastActive = documentUptime();
        documentCache.activeID.reset();
    }
    loadingDocumentTabID = std::nullopt;
    isOpeningDetailItem = false;
    // The page before the search is the submission's to remember: showing the search page again keeps it.
    selectedPage = page;
    scheduleDocumentSessionSave();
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
    facet.setLinkTagFilterPanelExpanded(false);
    if (selectedPage() != AppPageID::links) showPage(AppPageID::links);
}

void AppShellState::focusItemInGraph(const std::string& itemID) {
    showLinksPageWithoutFilters();
    graphFocusItemID = itemID;
    // A new request every time, so the page centres again on the item it already shows.
    graphFocusRequestID = freshIdentifier();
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
    if (destination.kind == NavigationDestination::Kind::detail) {
        if (store) return restoreDetailNavigation(navigationRestoreRequestID, destination.value);
        return endRestore();
    }
    // A page or folder step leaves an open note first (a changed note is saved), then shows its place.
    const std::string requestID = navigationRestoreRequestID;
    const auto current = [this, requestID] { return navigationRestoreRequestID == requestID; };
    const auto arrive = [=, this](std::exception_ptr leaveError) {
        if (leaveError) {
            if (!current()) return;
            returnToNavigationOrigin();
            endRestore();
            activePresentation = WindowPresentation::error(
                L10n::localizedString("无法返回页面", L10n::currentLanguageCode()), L10n::userMessage(leaveError));
            return;
        }
        if (!current()) return;
        if (activeNote()) resetDetailState(true);
        if (activeItem()) closeItemDetail(true);
        if (destination.kind == NavigationDestination::Kind::page) {
            selectedPage = destination.page;
            scheduleDocumentSessionSave();
            updateNavigationAvailability();
            // Landing on the trash by going back or forward purges what is due and reads the list, as opening it does.
            if (destination.page == AppPageID::trash && store) reloadTrashEntries(store);
        } else {
            const auto& folders = directoryPaths();
            const bool known = destination.value == "inbox" || folders.empty() ||
                               std::find(folders.begin(), folders.end(), destination.value) != folders.end();
            // The observer of the folder records nothing while the restore runs.
            currentDirectory = known ? destination.value : std::string("inbox");
            selectedPage = AppPageID::files;
            scheduleDocumentSessionSave();
        }
        endRestore();
    };
    if (activeNote()) prepareToLeaveDocument(arrive);
    else arrive(nullptr);
}

// A document entry: the item is read again and opened without recording; a document that is gone leaves the
// history and the step goes on in the same direction.
void AppShellState::restoreDetailNavigation(const std::string& requestID, const std::string& itemID) {
    const auto current = [this, requestID] { return navigationRestoreRequestID == requestID; };
    const auto endRestore = [this] {
        isRestoringNavigation = false;
        navigationRestoreDirection = 0;
        updateNavigationAvailability();
    };
    const auto failed = [=, this](std::exception_ptr error) {
        if (!current()) return;
        bool missing = false;
        try {
            std::rethrow_exception(error);
        } catch (const VaultStore::StoreError& failure) {
            missing = failure.errorCase() == VaultStore::StoreError::Case::itemNotFound;
        } catch (...) {
        }
        if (missing) {
            // The entry is found again by its item: a trash that landed during the fetch may already have taken
            // it out and moved the index, and the entry now at the index is another place the user was.
            const auto isFetched = [&](int position) {
                const auto& entry = navigationHistory[static_cast<std::size_t>(position)];
                return entry.kind == NavigationDestination::Kind::detail && entry.value == itemID;
            };
            const int count = static_cast<int>(navigationHistory.size());
            int position = -1;
            for (int distance = 0; position < 0 && distance < count; ++distance) {
                if (navigationHistoryIndex + distance < count && isFetched(navigationHistoryIndex + distance))
                    position = navigationHistoryIndex + distance;
                else if (navigationHistoryIndex - distance >= 0 && isFetched(navigationHistoryIndex - distance))
                    position = navigationHistoryIndex - distance;
            }
            // Without the entry the index stands on the one before the place it had.
            const bool found = position >= 0;
            if (found) navigationHistory.erase(navigationHistory.begin() + position);
            else position = navigationHistoryIndex + 1;
            const int candidate = navigationRestoreDirection < 0 ? position - 1 : position;
            if (candidate >= 0 && candidate < static_cast<int>(navigationHistory.size())) {
                navigationHistoryIndex = candidate;
                return restoreNavigation(navigationHistory[static_cast<std::size_t>(candidate)]);
            }
            if (found && navigationRestoreOriginIndex > position) navigationRestoreOriginIndex -= 1;
            returnToNavigationOrigin();
            return endRestore();
        }
        returnToNavigationOrigin();
        endRestore();
        activePresentation = WindowPresentation::error(
            L10n::localizedString("无法打开历史文件", L10n::currentLanguageCode()), L10n::userMessage(error));
    };
    const auto leaveThen = [this](std::function<void(std::exception_ptr)> next) {
        if (activeNote()) prepareToLeaveDocument(std::move(next));
        else next(nullptr);
    };
    leaveThen([=, this](std::exception_ptr leaveError) {
        if (leaveError) return failed(leaveError);
        auto vaultStore = store;
        startTask([this, vaultStore, itemID, failed, current, endRestore](platform::TaskContext&) {
            try {
                auto item = vaultStore->fetchItem(itemID);
                postToMain([this, item, itemID, current, endRestore] {
                    if (!current()) return;
                    openItem(item, std::nullopt, std::nullopt, false, {});
                    // Waits for the open to end, looking again every 10 ms.
                    // The poll holds itself weakly; the pending timer owns it between looks.
                    auto poll = std::make_shared<std::function<void()>>();
                    *poll = [this, itemID, current, endRestore, weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
                        if (isOpeningDetailItem()) {
                            QTimer::singleShot(10, this, [poll = weakPoll.lock()] { (*poll)(); });
                            return;
                        }
                        if (!current()) return;
                        const auto& shown = detailItem();
                        if (shown && shown->id == itemID) trimDetailBackStack(itemID);
                        else returnToNavigationOrigin();
                        endRestore();
                    };
                    (*poll)();
                });
            } catch (...) {
                auto error = std::current_exception();
                postToMain([failed, error] { failed(error); });
            }
        });
    });
}

void AppShellState::returnToNavigationOrigin() {
    navigationHistoryIndex =
        std::clamp(navigationRestoreOriginIndex, 0, std::max(0, static_cast<int>(navigationHistory.size()) - 1));
}

void AppShellState::replaceCurrentDetailNavigation(const std::string& itemID) {
    if (isRestoringNavigation) return;
    if (navigationHistoryIndex < 0 || navigationHistoryIndex >= static_cast<int>(navigationHistory.size())) return;
    auto& entry = navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)];
    if (entry.kind != NavigationDestination::Kind::detail) return;
    entry = NavigationDestination::forDetail(itemID);
}

void AppShellState::rewindNavigation(const NavigationDestination& destination) {
    if (navigationHistoryIndex < 0 || navigationHistoryIndex >= static_cast<int>(navigationHistory.size())) return;
    for (int position = navigationHistoryIndex; position >= 0; --position) {
        if (navigationHistory[static_cast<std::size_t>(position)] == destination) {
            navigationHistoryIndex = position;
            updateNavigationAvailability();
            return;
        }
    }
}

void AppShellState::focusNavigationHistory(const NavigationDestination& destination) {
    std::optional<int> nearest;
    for (int position = 0; position < static_cast<int>(navigationHistory.size()); ++position) {
        if (!(navigationHistory[static_cast<std::size_t>(position)] == destination)) continue;
        if (!nearest || std::abs(position - navigationHistoryIndex) < std::abs(*nearest - navigationHistoryIndex))
            nearest = position;
    }
    if (nearest) {
        navigationHistoryIndex = *nearest;
    } else {
        const int at = std::min(navigationHistoryIndex + 1, static_cast<int>(navigationHistory.size()));
        navigationHistory.insert(navigationHistory.begin() + at, destination);
        navigationHistoryIndex = at;
    }
    updateNavigationAvailability();
}

void AppShellState::trimDetailBackStack(const std::string& itemID) {
    const auto& stack = detailBackStack();
    for (int position = static_cast<int>(stack.size()) - 1; position >= 0; --position) {
        if (stack[static_cast<std::size_t>(position)].itemID != itemID) continue;
        detailBackStack.modify([&](auto& entries) { entries.resize(static_cast<std::size_t>(position)); });
        return;
    }
}

void AppShellState::closeSearchTab() {
    if (!isSearchTabOpen()) return;
    isSearchTabOpen = false;
    scheduleDocumentSessionSave();
    searchFacet(*this).cancelRunningSearches();
    // The search page's entries go; neighbours that the removal brings together merge into one, and the
    // index follows the last survivor at or before it.
    const NavigationDestination searchEntry = NavigationDestination::forPage(AppPageID::search);
    std::vector<NavigationDestination> kept;
    int index = 0;
    for (int position = 0; position < static_cast<int>(navigationHistory.size()); ++position) {
        const auto& entry = navigationHistory[static_cast<std::size_t>(position)];
        if (entry == searchEntry) continue;
        if (kept.empty() || !(kept.back() == entry)) kept.push_back(entry);
        if (position <= navigationHistoryIndex) index = static_cast<int>(kept.size()) - 1;
    }
    if (kept.empty()) kept.push_back(NavigationDestination::forPage(pageBeforeSearch));
    navigationHistory = std::move(kept);
    navigationHistoryIndex = std::min(index, static_cast<int>(navigationHistory.size()) - 1);
    navigationRestoreOriginIndex = navigationHistoryIndex;
    if (selectedPage() == AppPageID::search) {
        if (isClosingDocumentTab()) performPageSwitch(pageBeforeSearch);
        else showPage(pageBeforeSearch);
    }
    setGlobalSearchText("");
    updateNavigationAvailability();
}

void AppShellState::closeActiveTab() {
    if (closeTopmostModal && closeTopmostModal()) return;
    if (!canCloseActiveTab()) return;
    if (const auto active = documentTabs().activeItemID) return closeDocumentTabs({*active}, false, std::nullopt);
    if (selectedPage() == AppPageID::search) closeSearchTab();
}

}  // namespace tessaril

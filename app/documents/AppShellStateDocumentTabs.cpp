// The documents facet of AppShellState, second half: selecting and moving tabs, the search completions,
// closing tabs, discarding a closed tab, closing the item detail, the tab session kept in the vault and its restore at start-up, and
// the history's clean-up for closed tabs. Compiled into the shell library; main thread only.

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/documents/DetailNavigationError.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/documents/DocumentsLog.hpp"
#include "app/shell/AppShellState.hpp"
#include "app/shell/StoreTask.hpp"
#include "platform/Log.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

using documents::describe;
using documents::localized;
using documents::logLine;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The history without the dropped entries, neighbours that became equal merged; the index follows the
// reference entry, else the nearest earlier survivor, else the first entry.
std::pair<std::vector<NavigationDestination>, int> cleanedHistory(
    const std::vector<NavigationDestination>& history, int reference,
    const std::function<bool(const NavigationDestination&)>& drops) {
    // Example: for [A, X, A, B] with reference 3 and X dropped, the second A merges into the first
    // and B lands at 1, so the result is [A, B] with index 1. For [A, X, B] with reference 1, X
    // itself is dropped and the index stays on A, at 0.
    std::vector<NavigationDestination> kept;
    int index = 0;
    for (int position = 0; position < static_cast<int>(history.size()); ++position) {
        const auto& entry = history[static_cast<std::size_t>(position)];
        if (drops(entry)) continue;
        if (kept.empty() || !(kept.back() == entry)) kept.push_back(entry);
        // This runs for a merged entry too, since the survivor it merged into is then the last one
        // kept. Positions past the reference no longer move the index.
        if (position <= reference) index = static_cast<int>(kept.size()) - 1;
    }
    // std::clamp needs a lower bound that does not exceed the upper one, and an empty result would
    // give 0 and -1, so that case is answered with 0 beforehand.
    index = kept.empty() ? 0 : std::clamp(index, 0, static_cast<int>(kept.size()) - 1);
    return {std::move(kept), index};
}

}  // namespace

// MARK: Selecting and moving

std::vector<VaultItem> AppShellState::openDocumentTabItems() const {
    // The current record in items() wins; the copy in documentTabItems serves a tab whose item is
    // not in that list. An id found in neither place is skipped, so the result can be shorter than
    // the tab order.
    std::vector<VaultItem> open;
    const auto& all = items();
    for (const auto& id : documentTabs().orderedItemIDs) {
        const auto live = std::find_if(all.begin(), all.end(), [&](const VaultItem& each) { return each.id == id; });
        if (live != all.end()) {
            open.push_back(*live);
        } else if (const auto kept = documentTabItems.find(id); kept != documentTabItems.end()) {
            open.push_back(kept->second);
        }
    }
    return open;
}

// A tab comes back in one of two ways: at once from its resident resources, or through a full
// openItem. Unknown ids and clicks during a close are ignored.
void AppShellState::selectDocumentTab(const std::string& itemID) {
    if (isClosingDocumentTab()) return;
    const auto open = openDocumentTabItems();
    const auto found = std::find_if(open.begin(), open.end(), [&](const VaultItem& each) { return each.id == itemID; });
    if (found == open.end()) return;
    const VaultItem item = *found;
    const auto& shown = detailItem();
    // Clicking the tab already shown does nothing, unless an open is still under way; then the
    // click goes on and starts an open of its own.
    if (shown && shown->id == itemID && !isOpeningDetailItem()) return;
    documentSwitchTiming = std::make_pair(itemID, DocumentSwitchTiming::begin());
    const DocumentSwitchTiming timing = documentSwitchTiming->second;
    double stage = timing.logStage("tab-click");
    // Resident fast path: the kept detail comes back at once when nothing holds the shown document and the
    // tab's file has not changed.
    const auto resident = [&] {
        // The callback may refuse the switch, so it is asked only after the flags have passed. Any
        // false here is no error: it only sends the click to the full open below.
        if (isOpeningDetailItem() || noteHasUnsavedChanges() || noteIsSaving()) return false;
        if (prepareDocumentForNavigation && !prepareDocumentForNavigation()) return false;
        const auto resources = documentResources.find(itemID);
        if (resources == documentResources.end()) return false;
        // The signature is computed anew from the file and compared with the one kept with the
        // resources, so a file changed on disk is opened afresh instead of being shown from the
        // kept detail.
        if (documentFileSignature(resources->second->url) != resources->second->signature) return false;
        return static_cast<bool>(resources->second->restoreDetail);
    };
    if (resident()) {
        const auto resources = documentResources.at(itemID);
        stage = timing.logStage("resident-hit", stage);
        // The position has to be captured before restore() replaces the shown document, and the
        // cancelled tasks belong to the document being left.
        captureActiveDocumentPosition();
        if (summaryObservationTask) summaryObservationTask->cancel();
        if (thumbnailTask) thumbnailTask->cancel();
        if (autosaveTask) autosaveTask->cancel();
        // A new request id makes this switch the latest one. It also ends the start-up loading
        // state, because isStartupLoadingVisible compares this id with the one of the start-up
        // open.
        detailOpenRequestID = freshIdentifier();
        navigationRestoreRequestID = freshIdentifier();
        isRestoringNavigation = false;
        documentTabOperationID = detailOpenRequestID;
        rememberDetailOrigin();
        // The closure and the path are copied out before the call, so both stay valid whatever
        // restore() does to the tab's entry.
        const auto restore = resources->restoreDetail;
        const auto url = resources->url;
        restore();
        recordNavigation(NavigationDestination::forDetail(itemID));
        activateDocumentTab(item, url);
        updateNavigationAvailability();
        timing.logStage("detail-published");
        startSummaryObservation(itemID);
        emit detailOpenEnded(QString::fromStdString(itemID), true);
        recordDocumentUsage(itemID);
        return;
    }
    timing.logStage("full-open", stage);
    openItem(item, std::nullopt, std::nullopt, true, {});
}

void AppShellState::moveDocumentTab(const std::string& itemID, const std::string& targetID, bool after) {
    // The order is frozen during a close, whose steps work from a copy of the tabs taken earlier.
    if (isClosingDocumentTab()) return;
    auto moved = documentTabs();
    moved.move(itemID, targetID, after);
    documentTabs = moved;
    scheduleDocumentSessionSave();
}

// MARK: Search completions

std::vector<std::string> AppShellState::searchCompletionTerms() const {
    // Most used tags first, then the most recently opened items (never opened counts as 0); equal keys keep
    // their stored order. The first of equal texts wins, and the first 100 are offered.
    std::vector<VaultTag> tags = allTags();
    std::stable_sort(tags.begin(), tags.end(),
                     [](const VaultTag& a, const VaultTag& b) { return a.usageCount > b.usageCount; });
    std::vector<VaultItem> byOpening = items();
    std::stable_sort(byOpening.begin(), byOpening.end(), [](const VaultItem& a, const VaultItem& b) {
        return a.lastOpenedAt.value_or(0) > b.lastOpenedAt.value_or(0);
    });
    std::vector<std::string> out;
    std::set<std::string> taken;
    auto take = [&](const std::string& term) {
        // The size test comes first, so once 100 terms are held nothing more enters the set and
        // the rest of both loops has no effect. As tags are offered before items, a tag and an
        // item of equal text give one entry at the tag's place.
        if (out.size() < 100 && taken.insert(term).second) out.push_back(term);
    };
    for (const auto& tag : tags) take(tag.name);
    for (const auto& item : byOpening) {
        // Examples: "report.final.pdf" becomes "report.final"; ".profile" stays because its dot is
        // at 0; "notes." stays because nothing follows the dot; "v1.2/plan" stays because a slash
        // comes after the last dot.
        std::string name = item.name;
        // The last dot and what follows it, as path-extension removal does (a leading dot is no extension).
        if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size() &&
                                               name.find('/', dot) == std::string::npos)
            name.erase(dot);
        take(name);
    }
    return out;
}

// MARK: Closing

void AppShellState::closeItemDetail(bool keepsSpeech) {
    // Leaves the shown item but keeps its tab. The position is captured first, while the document
    // and its callbacks are still in place, because both are cleared further down.
    if (videoPlayerModeItemID()) videoPlayerModeItemID = std::nullopt;
    captureActiveDocumentPosition();
    // Only the active mark goes; orderedItemIDs is untouched, so the tab stays in the bar and can
    // be selected again.
    if (documentTabs().activeItemID) documentTabs.modify([](DocumentTabSession& session) { session.activeItemID.reset(); });
    scheduleDocumentSessionSave();
    // The cache entry is kept and stamped with the moment its document stopped being the active
    // one. The lookup is needed because activeID may name an entry that is no longer in the map.
    if (documentCache.activeID) {
        if (auto entry = documentCache.entries.find(*documentCache.activeID); entry != documentCache.entries.end())
            entry->second.lastActive = documentUptime();
    }
    documentCache.activeID.reset();
    captureDocumentPosition = nullptr;
    prepareDocumentForNavigation = nullptr;
    loadingDocumentTabID = std::nullopt;
    // performCloseDocumentTabs passes true here: it has already ended the reading of a closing
    // tab, and the reading of a tab that stays open must go on.
    if (!keepsSpeech) stopReadingAloudIfActive();
    resetPreviewState();
    // An inspector batch still running finds no shown item and publishes nothing; its pending ids stay for
    // the next open to replace.
    detailOpenRequestID = freshIdentifier();
    // Left set, this flag would bar the resident fast path in selectDocumentTab.
    isOpeningDetailItem = false;
    if (summaryObservationTask) summaryObservationTask->cancel();
    if (thumbnailTask) thumbnailTask->cancel();
    linkPickerRequest = std::nullopt;
    tagPickerRequest = std::nullopt;
    isTagManagerPresented = false;
    isMeaningEditorPresented = false;
    // Only the item detail closes here; a shown note is left through the note reset, which also drops its text.
    if (activeItem()) activeItem = std::nullopt;
    detailImportance = std::nullopt;
    meaningDraft = std::string();
    meaningHasUnsavedChanges = false;
    detailTags = {};
    detailCustomLinks = {};
    detailSemanticLinks = {};
    detailFileURL = std::nullopt;
    detailFallbackPreview = std::nullopt;
    resetPDFReaderState();
    detailNavigationIDs = {};
    documentInspectorLiveWidth = std::nullopt;
    pdfSummaryProgress = std::nullopt;
    summaryState = ItemSummaryState{};
    detailVisualDescription = VisualDescriptionState{
        std::nullopt, L10n::localizedString("暂无视觉描述", L10n::currentLanguageCode()), VisualDescriptionPhase::idle};
    detailBackStack = {};
    // Callers that need the page or folder to return to must read detailOrigin before calling this
    // method, as performCloseDocumentTabs does.
    detailOrigin.reset();
}

// Checks a close request and then either carries it out or parks it in the pending fields until
// confirmPendingTabClose or cancelPendingTabClose answers. Ids without an open tab are dropped,
// and if nothing is left the request ends silently.
void AppShellState::closeDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab,
                                      const std::optional<std::string>& activate) {
    // Refusing a second request while the question is open keeps the parked one from being
    // overwritten.
    if (isClosingDocumentTab() || pendingSpeechTabCloseID()) return;
    if (itemIDs.empty() && !includingSearchTab) return;
    std::vector<std::string> ids;
    for (const auto& id : itemIDs)
        if (contains(documentTabs().orderedItemIDs, id)) ids.push_back(id);
    if (ids.empty() && !includingSearchTab) return;
    // A tab whose document is being read aloud (or whose images are being described) closes only once the
    // user agrees; the first such tab asks.
    for (const auto& id : ids) {
        if (!isReadingSourceTab(id)) continue;
        if ((isReadingAloudActive && isReadingAloudActive()) ||
            (isReadingAloudImageDescriptions && isReadingAloudImageDescriptions())) {
            // The whole request is parked, not just the tab that asks, so agreeing closes
            // everything that was asked for. The id that signals the question is set last, when
            // the other fields are already filled in.
            pendingDocumentTabCloseIDs = ids;
            pendingCloseSearchTab = includingSearchTab;
            pendingPreferredDocumentTabID = activate;
            pendingSpeechTabCloseID = id;
            return;
        }
        // There is one reading source, so the first tab that matches it settles the matter; if
        // nothing is being read or described at this moment, no question is needed.
        break;
    }
    performCloseDocumentTabs(ids, includingSearchTab, activate);
}

void AppShellState::confirmPendingTabClose() {
    const auto pending = pendingSpeechTabCloseID();
    if (!pending) return;
    // All pending fields are copied out and cleared before the close starts, so that nothing of
    // this request is left over for a later one. An empty list falls back to the tab that asked.
    pendingSpeechTabCloseID = std::nullopt;
    auto ids = pendingDocumentTabCloseIDs.empty() ? std::vector<std::string>{*pending} : pendingDocumentTabCloseIDs;
    const bool includingSearchTab = pendingCloseSearchTab;
    const auto activate = pendingPreferredDocumentTabID;
    pendingDocumentTabCloseIDs.clear();
    pendingCloseSearchTab = false;
    pendingPreferredDocumentTabID.reset();
    performCloseDocumentTabs(ids, includingSearchTab, activate);
}

void AppShellState::cancelPendingTabClose() {
    if (pendingSpeechTabCloseID()) pendingSpeechTabCloseID = std::nullopt;
    pendingDocumentTabCloseIDs.clear();
    pendingCloseSearchTab = false;
    pendingPreferredDocumentTabID.reset();
}

bool AppShellState::canCloseActiveTab() const {
    if (isClosingDocumentTab() || pendingSpeechTabCloseID()) return false;
    // An active document tab can be closed from whatever page is selected; the search tab counts
    // only while its own page is selected.
    if (documentTabs().activeItemID) return true;
    return isSearchTabOpen() && selectedPage() == AppPageID::search;
}

// Runs in stages that may each wait: leave the shown document if needed, find what to show next
// (from the store or by walking back through the history), then remove the tabs in finish. Nothing
// is removed before finish, so a failure up to then leaves the tabs as they were.
void AppShellState::performCloseDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab,
                                             const std::optional<std::string>& activate) {
    if (isClosingDocumentTab()) return;
    // The ids are filtered again because tabs may have gone while the speech question was open.
    std::vector<std::string> ids;
    for (const auto& id : itemIDs)
        if (contains(documentTabs().orderedItemIDs, id)) ids.push_back(id);
    if (ids.empty() && !includingSearchTab) return;

    // From here until endClose, or until finish hands over to the next open, selecting, moving and
    // closing tabs are refused. A path that ended without clearing the flag would block the tabs
    // for good.
    isClosingDocumentTab = true;
    // Later stages compare this id with documentTabOperationID. If another operation has replaced
    // it meanwhile, this close stops without removing anything.
    const std::string operationID = freshIdentifier();
    documentTabOperationID = operationID;
    navigationRestoreRequestID = freshIdentifier();
    detailOpenRequestID = freshIdentifier();
    isOpeningDetailItem = false;
    loadingDocumentTabID = std::nullopt;
    isRestoringNavigation = false;

    const std::set<std::string> closing(ids.begin(), ids.end());
    const auto endClose = [this] {
        isClosingDocumentTab = false;
        updateNavigationAvailability();
    };
    const auto& shown = detailItem();
    const bool closesCurrent = shown && closing.count(shown->id);
    // The shown document has to be left in two cases: its own tab closes, or the search tab closes
    // while a document is shown with the search page selected. Closing a background tab needs
    // neither, and the screen stays as it is.
    const bool mustLeave = closesCurrent || (includingSearchTab && selectedPage() == AppPageID::search && shown);

    const auto afterLeave = [=, this](std::exception_ptr leaveError) {
        if (leaveError) {
            activePresentation = WindowPresentation::error(localized("无法关闭标签"), L10n::userMessage(leaveError));
            return endClose();
        }
        // Identity and revision are noted after leaving has succeeded. The next item or the
        // history is looked up after this, and finish checks that the document was not changed
        // during that wait.
        std::optional<std::string> snapshotID;
        if (activeNote()) snapshotID = activeNote()->id;
        else if (activeItem()) snapshotID = activeItem()->id;
        const int revision = editorRevision;
        if (documentTabOperationID != operationID) return endClose();
        // The return page and folder are read now because closeItemDetail resets detailOrigin. If
        // the return page is the search page that is closing, the page used before the search
        // takes its place.
        AppPageID returnPage = detailOrigin ? detailOrigin->page : selectedPage();
        const std::string returnDirectory = detailOrigin ? detailOrigin->directory : currentDirectory();
        if (includingSearchTab && returnPage == AppPageID::search) returnPage = pageBeforeSearch;
        // A trial copy: the published tabs stay unchanged until finish. Its active id serves below
        // as the tab to open again when just the search tab closes.
        DocumentTabSession remaining = documentTabs();
        for (const auto& id : ids) remaining.remove(id);

        const auto finish = [=, this](std::optional<VaultItem> next, NavigationFallback fallback) {
            if (documentTabOperationID != operationID) return endClose();
            if (mustLeave) {
                try {
                    verifyDocumentUnchanged(snapshotID, revision);
                } catch (...) {
                    activePresentation =
                        WindowPresentation::error(localized("无法关闭标签"), L10n::userMessage(std::current_exception()));
                    return endClose();
                }
            }
            // Reading aloud of a closing tab's document ends with the tab.
            for (const auto& id : ids) {
                if (!isClosingTabReadingSource(id, snapshotID)) continue;
                if (stopAndDiscardReadingAloud) stopAndDiscardReadingAloud();
                else if (stopReadingAloud) stopReadingAloud();
                break;
            }
            if (mustLeave) {
                if (activeNote()) resetDetailState(true);
                else closeItemDetail(true);
                selectedPage = returnPage;
                scheduleDocumentSessionSave();
                // The folder may have disappeared since the document was opened from it, in which
                // case the inbox is shown. "inbox" is accepted without looking it up in
                // directoryPaths().
                const auto& folders = directoryPaths();
                const std::string folder =
                    returnDirectory == "inbox" || contains(folders, returnDirectory) ? returnDirectory : "inbox";
                currentDirectory = folder;
            }
            for (const auto& id : ids)
                if (contains(documentTabs().orderedItemIDs, id)) discardDocumentTabState(id);
            if (includingSearchTab) closeSearchTab();
            // Has to follow the discards: forgetItemsNavigation rewrites the same history fields,
            // and the fallback was worked out as a complete replacement with the closing entries
            // already dropped.
            if (fallback) {
                navigationHistory = fallback->first;
                navigationHistoryIndex = fallback->second;
                navigationRestoreOriginIndex = fallback->second;
                navigationRestoreDirection = -1;
                // This path returns without endClose, so the flag is cleared by hand before the
                // restore starts.
                isClosingDocumentTab = false;
                restoreNavigation(navigationHistory[static_cast<std::size_t>(navigationHistoryIndex)]);
                return;
            }
            const auto openNext = [this](const VaultItem& item) {
                // The flag is cleared before openItem, so the new open does not run under the
                // close. The callback given to openItem then moves the history focus to the opened
                // item.
                isClosingDocumentTab = false;
                const std::string nextID = item.id;
                openItem(item, std::nullopt, std::nullopt, false,
                         [this, nextID] { focusNavigationHistory(NavigationDestination::forDetail(nextID)); });
            };
            if (mustLeave) {
                focusNavigationHistory(returnPage == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                                                      : NavigationDestination::forPage(returnPage));
                if (next) openNext(*next);
                return endClose();
            }
            // The shown document was not among those closed, so it keeps the focus. The tab named
            // by the caller is opened only if no document is shown.
            const auto& current = detailItem();
            if (current) focusNavigationHistory(NavigationDestination::forDetail(current->id));
            else if (next && activate) openNext(*next);
            endClose();
        };

        // Without an id or a store the close goes on with nothing to open next. A failed fetch is
        // treated the same way: the item stays empty and the tabs still close.
        const auto fetchThen = [=, this](std::optional<std::string> id) {
            if (!id || !store) return finish(std::nullopt, std::nullopt);
            auto vaultStore = store;
            const std::string fetched = *id;
            startTask([this, vaultStore, fetched, finish](platform::TaskContext&) {
                std::optional<VaultItem> item;
                try {
                    item = vaultStore->fetchItem(fetched);
                } catch (...) {
                }
                postToMain([finish, item] { finish(item, std::nullopt); });
            });
        };
        // Three cases. If the shown document closes, the caller's tab comes next, or else the
        // history decides. If only the search page beneath it goes, the caller's tab or the
        // remaining active tab is opened again. If nothing is left, only a tab named by the caller
        // is looked up.
        if (mustLeave && closesCurrent) {
            if (activate) return fetchThen(activate);
            navigationFallbackAfterClose(closing, includingSearchTab,
                                         [finish](NavigationFallback fallback) { finish(std::nullopt, fallback); });
        } else if (mustLeave) {
            fetchThen(activate ? activate : remaining.activeItemID);
        } else {
            fetchThen(activate);
        }
    };
    if (mustLeave) prepareToLeaveDocument(afterLeave);
    else afterLeave(nullptr);
}

void AppShellState::discardDocumentTabState(const std::string& itemID) { discardDocumentTabStates({itemID}); }

// One pass for any number of items (a trashed folder's thousand files): every property is published once and
// the session is saved once, whatever the count. Observers see the steps in this order: the tabs first, then
// the sidebars, the resident set and the history. A pending reading-progress save is left to land: the page
// last turned in a closed tab is still the place to come back to.
void AppShellState::discardDocumentTabStates(const std::set<std::string>& itemIDs) {
    // An empty set would otherwise still publish every property and schedule a save.
    if (itemIDs.empty()) return;
    // A discarded document no longer plays in the video player mode.
    if (videoPlayerModeItemID() && itemIDs.count(*videoPlayerModeItemID())) videoPlayerModeItemID = std::nullopt;
    // Audio and players are stopped first, because the stopAudio closure lives in the resource
    // entry that is erased below.
    for (const auto& itemID : itemIDs) {
        if (const auto resources = documentResources.find(itemID);
            resources != documentResources.end() && resources->second->stopAudio)
            resources->second->stopAudio();
        if (releaseMediaPlayers) releaseMediaPlayers(itemID);
    }
    documentTabs.modify([&](DocumentTabSession& session) {
        for (const auto& itemID : itemIDs) session.remove(itemID);
    });
    // The snapshot is taken inside this call, so it must come after the tabs have been changed.
    scheduleDocumentSessionSave();
    for (const auto& itemID : itemIDs) {
        documentTabItems.erase(itemID);
        documentPositions.erase(itemID);
    }
    pdfReaderSidebars.modify([&](auto& sidebars) {
        for (const auto& itemID : itemIDs) sidebars.erase(itemID);
    });
    for (const auto& itemID : itemIDs) {
        markdownPositionCaptures.erase(itemID);
        documentResources.erase(itemID);
    }
    for (const auto& itemID : itemIDs) {
        documentCache.entries.erase(itemID);
        // An activeID that named an erased entry would mark a document as active that the cache no
        // longer holds.
        if (documentCache.activeID == itemID) documentCache.activeID.reset();
    }
    residentDocumentIDs = cachedDocumentIDs();
    if (documentTabs().orderedItemIDs.empty()) stopDocumentCacheMaintenance();
    forgetItemsNavigation(itemIDs);
}

// MARK: Renaming

namespace {

// Replaces the record in place, so the list keeps its order. If the id is not in the list, modify
// is not called and nothing is published.
void replaceFirst(Published<std::vector<VaultItem>>& items, const VaultItem& fresh) {
    const auto& all = items();
    const auto found = std::find_if(all.begin(), all.end(), [&](const VaultItem& each) { return each.id == fresh.id; });
    if (found == all.end()) return;
    const auto index = static_cast<std::size_t>(found - all.begin());
    items.modify([&](auto& list) { list[index] = fresh; });
}

}  // namespace

void AppShellState::renameDocumentTab(const std::string& itemID, const std::string& newName, DocumentCompletion done) {
    // With no store or no such tab there is nothing to rename, and the caller gets the same answer
    // as after a success.
    if (!store || !contains(documentTabs().orderedItemIDs, itemID)) return done(nullptr);
    // Drops the tab's resident state and registers the shown document again at its new place.
    const auto dropResidentState = [this, itemID] {
        // The resources were registered for the old path, so they are released instead of being
        // carried over. A tab that is not shown simply loses its resident state and gets a full
        // open on its next selection.
        releaseDocumentResources(itemID);
        documentCache.entries.erase(itemID);
        if (documentCache.activeID == itemID) documentCache.activeID.reset();
        const auto& shown = detailItem();
        if (shown && shown->id == itemID && detailFileURL()) return activateDocumentTab(*shown, *detailFileURL());
        residentDocumentIDs = cachedDocumentIDs();
    };
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return done(leaveError);
        // The shown document is looked up here, after leaving, and not at the call. If it is the
        // tab's own document, the rename goes through renameCurrentDocument, which also updates
        // the note or item on screen.
        const auto& shown = detailItem();
        if (shown && shown->id == itemID) {
            return renameCurrentDocument(newName, [done, dropResidentState](std::exception_ptr error) {
                if (error) return done(error);
                dropResidentState();
                done(nullptr);
            });
        }
        // The open note follows a renamed file it shows as an image.
        const auto noteURL = detailFileURL();
        const int revision = editorRevision;
        auto vaultStore = store;
        startTask([=, this](platform::TaskContext&) {
            try {
                // The old location must be asked for before the rename, since afterwards the store
                // answers with the new one. The pair of both is what the note fix-up works from.
                const auto before = vaultStore->itemFileURL(itemID);
                const VaultItem updated = vaultStore->renameItem(itemID, newName);
                const auto after = vaultStore->itemFileURL(itemID);
                postToMain([=, this] {
                    updateOpenNoteAfterMove({{before, after}}, noteURL, revision, [=, this] {
                        // Both copies are renewed, because openDocumentTabItems falls back to
                        // documentTabItems for a tab whose item is not in items().
                        documentTabItems[itemID] = updated;
                        replaceFirst(items, updated);
                        dropResidentState();
                        done(nullptr);
                    });
                });
            } catch (...) {
                const auto error = std::current_exception();
                postToMain([done, error] { done(error); });
            }
        });
    });
}

void AppShellState::renameCurrentDocument(const std::string& newName, DocumentCompletion done) {
    const auto& shown = detailItem();
    if (!shown || !store) return done(nullptr);
    // The id is copied because shown refers to published state that can change before the
    // callbacks run.
    const std::string itemID = shown->id;
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return done(leaveError);
        const auto noteURL = detailFileURL();
        const int revision = editorRevision;
        auto vaultStore = store;
        startTask([=, this](platform::TaskContext&) {
            try {
                const auto before = vaultStore->itemFileURL(itemID);
                vaultStore->renameItem(itemID, newName);
                const auto location = vaultStore->itemFileURL(itemID);
                postToMain([=, this] {
                    // A shown note takes its new file, and its images stay linked, through the move fix-up.
                    updateOpenNoteAfterMove({{before, location}}, noteURL, revision, [=, this] {
                        onStore<VaultItem>(
                            *this, vaultStore, [itemID](VaultStore& vault) { return vault.fetchItem(itemID); },
                            [=, this](VaultItem fresh) {
                                // The store was asked off the main thread, so another document may
                                // be shown by now; the ids are compared before anything on screen
                                // is replaced.
                                if (activeNote() && activeNote()->id == fresh.id) activeNote = fresh;
                                if (activeItem() && activeItem()->id == fresh.id) {
                                    activeItem = fresh;
                                    resetPreviewState();
                                    detailFileURL = location;
                                }
                                replaceFirst(items, fresh);
                                refreshFilterTags();
                                done(nullptr);
                            },
                            [done](std::exception_ptr error) { done(error); });
                    });
                });
            } catch (...) {
                const auto error = std::current_exception();
                postToMain([done, error] { done(error); });
            }
        });
    });
}

// MARK: History clean-up

void AppShellState::forgetItemsNavigation(const std::set<std::string>& itemIDs) {
    // Drops the detail entries of these items and leaves pages and folders alone. Example: for
    // [links, X, files] with index 1 and X forgotten, the history becomes [links, files] with
    // index 0, the nearest earlier survivor.
    auto [history, index] = cleanedHistory(navigationHistory, navigationHistoryIndex, [&](const NavigationDestination& entry) {
        return entry.kind == NavigationDestination::Kind::detail && itemIDs.count(entry.value) > 0;
    });
    // The history is never left empty, so the index refers to an entry; the page now selected
    // stands in.
    if (history.empty()) {
        history.push_back(NavigationDestination::forPage(selectedPage()));
        index = 0;
    }
    navigationHistory = std::move(history);
    navigationHistoryIndex = index;
    detailBackStack.modify([&](auto& stack) {
        std::erase_if(stack, [&](const DetailHistoryEntry& entry) { return itemIDs.count(entry.itemID) > 0; });
    });
    navigationRestoreOriginIndex = navigationHistoryIndex;
    updateNavigationAvailability();
}

void AppShellState::navigationFallbackAfterClose(std::set<std::string> closingIDs, bool includingSearchTab,
                                                 std::function<void(NavigationFallback)> done) {
    // The state of one walk, shared by the closures because the walk may pause for a store check
    // and go on in a later main-thread call.
    struct Walk {
        std::set<std::string> closing;
        bool includingSearchTab;
        std::function<void(NavigationFallback)> done;
        int position;
        // The history the positions refer to; a trash during a store check rewrites it.
        std::vector<NavigationDestination> history;
    };
    // The walk starts one entry behind the current one: index 3 starts at 2, and index 0 starts at
    // -1, which ends at once with no fallback.
    auto walk = std::make_shared<Walk>(Walk{std::move(closingIDs), includingSearchTab, std::move(done),
                                            std::clamp(navigationHistoryIndex, 0, static_cast<int>(navigationHistory.size())) - 1,
                                            navigationHistory});
    // The target is a position in the uncleaned history. cleanedHistory turns it into the index
    // that the same entry has once the closing tabs, and the search page if it closes too, are
    // dropped.
    auto answer = [this, walk](int target) {
        const auto drops = [&](const NavigationDestination& entry) {
            if (entry.kind == NavigationDestination::Kind::detail && walk->closing.count(entry.value)) return true;
            return walk->includingSearchTab && entry.kind == NavigationDestination::Kind::page &&
                   entry.page == AppPageID::search;
        };
        walk->done(cleanedHistory(navigationHistory, target, drops));
    };
    // The step holds itself only weakly: while a store check is out, its task owns the step, and the walk
    // and its closures go away on whichever path it ends.
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, walk, answer, weakStep = std::weak_ptr<std::function<void()>>(step)] {
        for (; walk->position >= 0; --walk->position) {
            const auto entry = navigationHistory[static_cast<std::size_t>(walk->position)];
            switch (entry.kind) {
            case NavigationDestination::Kind::page:
                // Any page but search is a valid goal. The search page counts only if its tab is
                // open and is not being closed by this request.
                if (entry.page != AppPageID::search || (!walk->includingSearchTab && isSearchTabOpen()))
                    return answer(walk->position);
                break;
            case NavigationDestination::Kind::files:
                if (entry.value == "inbox" || contains(directoryPaths(), entry.value)) return answer(walk->position);
                break;
            case NavigationDestination::Kind::detail: {
                // An entry that is closing, has no tab any more or cannot be checked for lack of a
                // store is passed over; the break leaves only the switch, and the loop moves on to
                // the next older entry.
                if (walk->closing.count(entry.value) || !contains(documentTabs().orderedItemIDs, entry.value) || !store)
                    break;
                // The store is asked off the main thread; the walk goes on when it answers.
                auto vaultStore = store;
                const std::string itemID = entry.value;
                startTask([this, vaultStore, itemID, walk, answer, step = weakStep.lock()](platform::TaskContext&) {
                    bool valid = false;
                    try {
                        // A document is a valid goal only if its file exists; an error thrown
                        // while looking counts as missing.
                        valid = std::filesystem::exists(vaultStore->itemFileURL(itemID));
                    } catch (...) {
                    }
                    postToMain([this, walk, answer, step, valid] {
                        // The history changed meanwhile (items were trashed): its positions no longer hold,
                        // so the walk starts again behind the current entry of the history as it is now.
                        if (navigationHistory != walk->history) {
                            walk->history = navigationHistory;
                            walk->position =
                                std::clamp(navigationHistoryIndex, 0, static_cast<int>(navigationHistory.size())) - 1;
                            return (*step)();
                        }
                        if (valid) return answer(walk->position);
                        // The return after startTask skipped the loop's own decrement, so the
                        // rejected entry is stepped over by hand. Without this the same entry
                        // would be checked again and again.
                        --walk->position;
                        (*step)();
                    });
                });
                return;
            }
            }
        }
        // No entry qualified, so the caller gets no fallback and shows the return page instead.
        walk->done(std::nullopt);
    };
    (*step)();
}

// MARK: The saved session

SavedDocumentTabSession AppShellState::makeSavedDocumentTabSession() const {
    SavedDocumentTabSession saved;
    saved.itemIDs = documentTabs().orderedItemIDs;
    saved.activeItemID = documentTabs().activeItemID;
    saved.page = std::string(app_page::rawValue(selectedPage()));
    saved.directory = currentDirectory();
    // The query is set only while the search tab is open, and restoreDocumentSession takes its
    // presence as the sign to open that tab again.
    if (isSearchTabOpen()) saved.searchQuery = searchFacet(*this).state().submittedSearchText;
    return saved;
}

bool AppShellState::isStartupLoadingVisible() const {
    // Loading counts as visible until the saved session is settled, and after that only while the
    // start-up document is still opening. As soon as any newer request replaces
    // detailOpenRequestID, it is over.
    if (!startupSessionResolved()) return true;
    if (!startupDocumentRequestID || *startupDocumentRequestID != detailOpenRequestID) return false;
    return isOpeningDetailItem();
}

void AppShellState::scheduleDocumentSessionSave() {
    // Counted even when the save itself is skipped, because restoreDocumentSession uses the count
    // to notice changes made before or during its read.
    documentSessionRevision += 1;
    // Before the restore is done, a save would replace the stored session with a state that does
    // not contain it yet.
    if (!didRestoreDocumentSession || isStartupLoadingVisible() || !store) return;
    const auto snapshot = makeSavedDocumentTabSession();
    auto vaultStore = store;
    // Each write waits for the one before it, so the rows land in call order.
    auto previous = documentSessionWriteTask;
    // The task works on copies taken on the main thread and never reads the shell's state. A
    // failed write is only logged, and the next scheduled save tries again with newer data.
    documentSessionWriteTask = startTask([vaultStore, snapshot, previous](platform::TaskContext&) {
        if (previous) previous->wait();
        try {
            vaultStore->saveDocumentTabSession(snapshot);
        } catch (...) {
            logLine("Tessaril: unable to save document tabs: " + describe(std::current_exception()));
        }
    });
}

void AppShellState::saveDocumentTabSession(DocumentCompletion done) {
    // Skipped saves are reported as success, so a caller waiting for done is not held up.
    if (isStartupLoadingVisible()) return done(nullptr);
    // A session that was never read back (the start-up sequence ended early) is not overwritten by the empty one.
    if (!didRestoreDocumentSession) return done(nullptr);
    auto previous = documentSessionWriteTask;
    // The snapshot is taken on the main thread once the earlier write has finished, so a change published
    // while it ran is in what is written last; a write scheduled meanwhile is waited for as well.
    startTask([this, previous, done](platform::TaskContext&) {
        if (previous) previous->wait();
        postToMain([this, done] {
            if (!store) return done(nullptr);
            auto vaultStore = store;
            const auto snapshot = makeSavedDocumentTabSession();
            auto pending = documentSessionWriteTask;
            startTask([this, vaultStore, snapshot, pending, done](platform::TaskContext&) {
                if (pending) pending->wait();
                std::exception_ptr failure;
                // Unlike the scheduled save, this one hands its failure to the caller.
                try {
                    vaultStore->saveDocumentTabSession(snapshot);
                } catch (...) {
                    failure = std::current_exception();
                }
                postToMain([done, failure] { done(failure); });
            });
        });
    });
}

void AppShellState::restoreDocumentSession() {
    // The session is restored at most once: one flag covers a finished restore, the other a read
    // still under way.
    if (didRestoreDocumentSession || isReadingDocumentSession || !store) return;
    isReadingDocumentSession = true;
    restoresStartupSession = true;
    const int startRevision = documentSessionRevision;
    auto vaultStore = store;
    const auto settle = [this] {
        if (!startupSessionResolved()) startupSessionResolved = true;
    };
    // Gives up the saved session and keeps the present state. The flag and settle come before the
    // save, because scheduleDocumentSessionSave writes nothing while either is outstanding.
    const auto giveUp = [this, settle] {
        didRestoreDocumentSession = true;
        settle();
        scheduleDocumentSessionSave();
        isReadingDocumentSession = false;
    };
    // The saved session may be applied only onto an untouched shell. Example: a tab moved during
    // the read raises the count from 0 to 1, and the saved tabs are then not applied over it.
    const auto unchanged = [this, startRevision] {
        return documentSessionRevision == startRevision && startRevision == 0 && !isOpeningDetailItem() &&
               !activeNote() && !activeItem();
    };
    struct Read {
        std::optional<SavedDocumentTabSession> saved;
        std::set<std::string> openable;  // saved ids whose file exists
    };
    startTask([=, this](platform::TaskContext&) {
        Read read;
        try {
            read.saved = vaultStore->fetchDocumentTabSession();
        } catch (...) {
            const auto error = std::current_exception();
            // Unlike giveUp, this path schedules no save, so a failed read does not by itself
            // overwrite what is stored.
            postToMain([=, this] {
                logLine("Tessaril: unable to restore document tabs: " + describe(error));
                didRestoreDocumentSession = true;
                isReadingDocumentSession = false;
                settle();
            });
            return;
        }
        if (read.saved) {
            // The files are checked here, off the main thread. An id whose file is missing or
            // whose lookup throws just stays out of the set, and the other tabs are still
            // restored.
            for (const auto& id : read.saved->itemIDs) {
                try {
                    if (std::filesystem::exists(vaultStore->itemFileURL(id))) read.openable.insert(id);
                } catch (...) {
                }
            }
        }
        postToMain([=, this] {
            // The restore may have been marked as done while the read was running; its result is
            // then dropped.
            if (didRestoreDocumentSession) {
                isReadingDocumentSession = false;
                settle();
                return;
            }
            if (!read.saved || !unchanged()) return giveUp();
            const auto& saved = *read.saved;
            // A saved id is kept if its item is known and its file exists, and only at its first
            // occurrence. Example: [a, b, a, c] with the file of b missing gives the tabs a, c.
            std::vector<VaultItem> kept;
            for (const auto& id : saved.itemIDs) {
                const auto& all = items();
                const auto found = std::find_if(all.begin(), all.end(), [&](const VaultItem& each) { return each.id == id; });
                if (found == all.end() || !read.openable.count(id)) continue;
                if (std::none_of(kept.begin(), kept.end(), [&](const VaultItem& each) { return each.id == id; }))
                    kept.push_back(*found);
            }
            std::vector<std::string> keptIDs;
            for (const auto& item : kept) keptIDs.push_back(item.id);
            documentTabs = DocumentTabSession::fromItemIDs(keptIDs);
            // Until didRestoreDocumentSession is set further down, these calls only raise the
            // revision and write nothing.
            scheduleDocumentSessionSave();
            documentTabItems.clear();
            for (const auto& item : kept) documentTabItems[item.id] = item;
            const auto& folders = directoryPaths();
            currentDirectory = contains(folders, saved.directory) ? saved.directory : std::string("inbox");
            // A page name that is not recognised falls back to the links page, as a missing folder
            // falls back to the inbox above.
            selectedPage = app_page::fromRawValue(saved.page).value_or(AppPageID::links);
            scheduleDocumentSessionSave();
            auto& facet = searchFacet(*this);
            if (saved.searchQuery) {
                isSearchTabOpen = true;
                scheduleDocumentSessionSave();
                facet.restoreSearchQuery(*saved.searchQuery);
            }
            // A session saved on the search page but without a query has no search tab to show, so
            // the links page takes its place.
            if (selectedPage() == AppPageID::search && !isSearchTabOpen()) {
                selectedPage = AppPageID::links;
                scheduleDocumentSessionSave();
            }
            // The history starts anew with one entry, the restored page or folder; the saved
            // session holds no earlier history.
            navigationHistory = {selectedPage() == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                                                    : NavigationDestination::forPage(selectedPage())};
            navigationHistoryIndex = 0;
            updateNavigationAvailability();
            didRestoreDocumentSession = true;
            // The saved active tab is looked for among the kept ones, so a tab that was filtered
            // out is not opened.
            const auto active = std::find_if(kept.begin(), kept.end(), [&](const VaultItem& each) {
                return saved.activeItemID && each.id == *saved.activeItemID;
            });
            if (active != kept.end()) {
                openItem(*active, std::nullopt, std::nullopt, true, {});
                // Read after openItem has been called, so that isStartupLoadingVisible can
                // recognise this open as the start-up one.
                startupDocumentRequestID = detailOpenRequestID;
            } else if (selectedPage() == AppPageID::search && saved.searchQuery) {
                submitSearch(*saved.searchQuery, false, {}, false, false);
            }
            // Settling comes after the request id is stored; the other way round, the loading
            // state would end before the start-up document was tied to it.
            settle();
            scheduleDocumentSessionSave();
            isReadingDocumentSession = false;
        });
    });
}

// MARK: Speaker mark

namespace {

// A path or file URL in one comparable form.
std::filesystem::path standardizedFile(std::string location) {
    if (location.rfind("file://", 0) == 0) location.erase(0, 7);
    return std::filesystem::path(location).lexically_normal();
}

}  // namespace

bool AppShellState::isDocumentTabSpeaking(const std::string& itemID) const {
    if (!isReadingAloudActive || !isReadingAloudActive()) return false;
    return isReadingSourceTab(itemID);
}

bool AppShellState::isReadingSourceTab(const std::string& itemID) const {
    // A shown note takes precedence over a shown item. Its id lets the check below use
    // detailFileURL for the tab on screen.
    const auto& shown = activeNote() ? activeNote() : activeItem();
    return isClosingTabReadingSource(itemID, shown ? std::optional<std::string>(shown->id) : std::nullopt);
}

bool AppShellState::isClosingTabReadingSource(const std::string& itemID, const std::optional<std::string>& currentID) const {
    if (!readingAloudSourcePath) return false;
    const auto source = readingAloudSourcePath();
    if (!source || source->empty()) return false;
    std::optional<std::filesystem::path> tabURL;
    // The tab's file comes from its resident resources or, for the document on screen, from
    // detailFileURL. A background tab without resources has no known path and is reported as not
    // being read.
    if (const auto resources = documentResources.find(itemID); resources != documentResources.end() && resources->second)
        tabURL = resources->second->url;
    else if (currentID && *currentID == itemID)
        tabURL = detailFileURL();
    if (!tabURL || tabURL->empty()) return false;
    return standardizedFile(tabURL->string()) == standardizedFile(*source);
}

}  // namespace tessaril

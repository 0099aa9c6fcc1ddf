// The documents facet of AppShellState, detail page side: following a linked file and coming back through
// the detail back stack, returning to the page the detail was entered from, the adjacent items of the list
// an item was opened from, and moving the shown document to the trash. Compiled into the shell library;
// main thread only.

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

// The Chinese source text serves as the lookup key, and the language is read on each call.
std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Builds the store's error without throwing it, so a check on the main thread can use the same
// `fail` path as an error caught in a task.
std::exception_ptr itemNotFound() {
    return std::make_exception_ptr(VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound));
}

}  // namespace

// MARK: Linked files and the back stack

void AppShellState::openLinkedFile(const ItemLink& link) {
    // Opens the other end of a link shown on the detail page. The link is checked against the
    // lists on display, the current document is left, the store is asked again, and only then does
    // the target open. Each step can be overtaken by a newer open, which the request id reveals.
    const auto& shown = detailItem();
    if (isOpeningDetailItem() || !store || !shown) return;
    const bool semantic = link.kind == ItemLink::Kind::semantic;
    const auto& list = semantic ? detailSemanticLinks() : detailCustomLinks();
    const auto match = std::find_if(list.begin(), list.end(), [&](const CustomLinkDetail& each) { return each.link.id == link.id; });
    if (match == list.end()) return;
    // Marks this attempt. A newer open stores its own id, so a step that finds a different one
    // knows it is stale.
    const std::string requestID = freshIdentifier();
    detailOpenRequestID = requestID;
    isOpeningDetailItem = true;
    // Copied because the steps below run later, when `shown` may refer to another document or to
    // none.
    const VaultItem document = *shown;
    const std::string linkID = link.id;
    const std::string otherID = match->otherItemID;
    const auto fail = [this, requestID](std::exception_ptr error) {
        // A stale attempt shows no error and leaves the opening flag alone, since it now belongs
        // to the newer request.
        if (detailOpenRequestID != requestID) return;
        isOpeningDetailItem = false;
        updateNavigationAvailability();
        activePresentation = WindowPresentation::error(localized("无法打开连接文件"), L10n::userMessage(error));
    };
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return fail(leaveError);
        // The handle is copied on the main thread, so the task does not read the shell's `store`
        // member.
        auto vaultStore = store;
        startTask([=, this](platform::TaskContext&) {
            try {
                const auto fresh = semantic ? vaultStore->fetchSemanticLinkDetails(document.id)
                                            : vaultStore->fetchManualLinkDetails(document.id);
                // The link may have been removed or pointed elsewhere while the document was being
                // left, so both its id and its other end must still match.
                const bool present = std::any_of(fresh.begin(), fresh.end(), [&](const CustomLinkDetail& each) {
                    return each.link.id == linkID && each.otherItemID == otherID;
                });
                if (!present) throw VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound);
                const VaultItem target = vaultStore->fetchItem(otherID);
                postToMain([=, this] {
                    const auto& now = detailItem();
                    // If a newer request has replaced the document, `fail` returns silently; the
                    // error shows only while this request is still the current one.
                    if (!now || now->id != document.id) return fail(itemNotFound());
                    if (detailOpenRequestID != requestID) return;
                    // The list and page are read just before the open replaces them, so going back
                    // returns to where the reader was at that moment, not at the click.
                    const auto navigationIDs = detailNavigationIDs();
                    const auto page = detailPDFPageIndex();
                    // The back entry is pushed only when the open publishes.
                    openItem(target, std::nullopt, std::nullopt, true, [this, document, navigationIDs, page] {
                        detailBackStack.modify([&](auto& stack) {
                            stack.push_back(DetailHistoryEntry{document.id, document.name, navigationIDs, page});
                        });
                    });
                });
            } catch (...) {
                // The exception is carried to the main thread as a pointer, because `fail` changes
                // state that belongs there.
                const auto error = std::current_exception();
                postToMain([fail, error] { fail(error); });
            }
        });
    });
}

// Goes one step back: to the newest entry of the back stack if there is one and a store to read it
// from, otherwise to the page the detail was entered from.
void AppShellState::navigateBackFromDetail() {
    if (isOpeningDetailItem()) return;
    if (!detailBackStack().empty() && store) {
        const auto& shown = detailItem();
        if (!shown) return;
        // A copy, compared with the top of the stack later to find out whether the stack changed
        // in the meantime.
        const DetailHistoryEntry entry = detailBackStack().back();
        const std::string currentID = shown->id;
        const std::string requestID = freshIdentifier();
        detailOpenRequestID = requestID;
        isOpeningDetailItem = true;
        const auto fail = [this, requestID](std::exception_ptr error) {
            if (detailOpenRequestID != requestID) return;
            isOpeningDetailItem = false;
            updateNavigationAvailability();
            activePresentation = WindowPresentation::error(localized("无法返回上一个文件"), L10n::userMessage(error));
        };
        prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
            if (leaveError) return fail(leaveError);
            if (detailOpenRequestID != requestID) return;
            const auto& now = detailItem();
            // The document or the stack has changed while leaving, so this step back no longer
            // applies. It ends without an error, but must release the opening flag.
            if (!now || now->id != currentID || detailBackStack().empty() || !(detailBackStack().back() == entry)) {
                isOpeningDetailItem = false;
                updateNavigationAvailability();
                return;
            }
            auto vaultStore = store;
            startTask([=, this](platform::TaskContext&) {
                try {
                    // If the file cannot be fetched, the entry stays on the stack, because it is
                    // popped only once the open publishes.
                    const VaultItem item = vaultStore->fetchItem(entry.itemID);
                    postToMain([=, this] {
                        if (detailOpenRequestID != requestID) return;
                        openItem(item, entry.pdfPageIndex, entry.navigationIDs, false, [this, entry] {
                            // Checked again when the document is shown, so that only this entry is
                            // popped. With the stack [A, B] and C shown, going back shows B and
                            // leaves [A].
                            if (detailBackStack().empty() || !(detailBackStack().back() == entry)) return;
                            detailBackStack.modify([](auto& stack) { stack.pop_back(); });
                            rewindNavigation(NavigationDestination::forDetail(entry.itemID));
                        });
                    });
                } catch (...) {
                    const auto error = std::current_exception();
                    postToMain([fail, error] { fail(error); });
                }
            });
        });
        return;
    }
    // Without a recorded origin, the page and folder selected now take its place.
    const DetailOrigin origin = detailOrigin.value_or(DetailOrigin{selectedPage(), currentDirectory()});
    // With nothing to save and no objection from the hook, the return happens within this call;
    // otherwise it waits for `prepareToLeaveDocument`, with the opening flag keeping further steps
    // out.
    if (!noteHasUnsavedChanges() && !noteIsSaving() && (!prepareDocumentForNavigation || prepareDocumentForNavigation()))
        return returnToOriginPage(origin);
    const std::string requestID = freshIdentifier();
    detailOpenRequestID = requestID;
    isOpeningDetailItem = true;
    prepareToLeaveDocument([this, requestID, origin](std::exception_ptr error) {
        if (detailOpenRequestID != requestID) return;
        // No flag is reset on this path because `returnToOriginPage` clears it itself.
        if (!error) return returnToOriginPage(origin);
        // Leaving failed, so the document stays open and its navigation is made available again
        // before the error shows.
        isOpeningDetailItem = false;
        updateNavigationAvailability();
        activePresentation = WindowPresentation::error(localized("无法返回页面"), L10n::userMessage(error));
    });
}

void AppShellState::returnToOriginPage(const DetailOrigin& origin) {
    // A note's text, save state and summary tasks go with its detail; read-aloud carries on.
    if (activeNote()) resetDetailState(true);
    else closeItemDetail(true);
    selectedPage = origin.page;
    scheduleDocumentSessionSave();
    const auto& folders = directoryPaths();
    // The folder may have gone while the document was open. The inbox is accepted without a
    // lookup, and a folder no longer listed is replaced by it.
    const bool known = origin.directory == "inbox" ||
                       std::find(folders.begin(), folders.end(), origin.directory) != folders.end();
    currentDirectory = known ? origin.directory : std::string("inbox");
    isOpeningDetailItem = false;
    // Uses the folder just set rather than the origin's, so the history points at what is on
    // screen even after the fallback to the inbox.
    focusNavigationHistory(origin.page == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                                           : NavigationDestination::forPage(origin.page));
}

// MARK: Adjacent items

std::optional<VaultItem> AppShellState::adjacentItem(int offset) const {
    // Only single steps are answered. There is no neighbour while another open is running or when
    // the active item is not in the list it was opened from.
    if (isOpeningDetailItem() || !activeItem() || (offset != 1 && offset != -1)) return std::nullopt;
    const auto& ids = detailNavigationIDs();
    const auto at = std::find(ids.begin(), ids.end(), activeItem()->id);
    if (at == ids.end()) return std::nullopt;
    // Indexes the items by id for the walk below. The pointers refer to the shell's own list and
    // do not outlive this call; the result is a copy.
    std::map<std::string, const VaultItem*> lookup;
    for (const auto& item : items()) lookup.emplace(item.id, &item);
    // Steps over ids without an item and over notes. With [a, n, b], n being a note, a step
    // forward from a returns b, and a step back reaches -1 and ends the loop, which is why the
    // index is signed.
    for (auto j = static_cast<long>(at - ids.begin()) + offset; j >= 0 && j < static_cast<long>(ids.size()); j += offset) {
        const auto found = lookup.find(ids[static_cast<std::size_t>(j)]);
        if (found != lookup.end() && found->second->itemKind != "note") return *found->second;
    }
    return std::nullopt;
}

void AppShellState::openAdjacentItem(int offset) {
    // Hands the same id list on, so further steps move through the list the first item was opened
    // from.
    if (const auto item = adjacentItem(offset)) openItem(*item, std::nullopt, detailNavigationIDs(), false, {});
}

// MARK: Trash

void AppShellState::moveDetailItemToTrash() {
    const auto& shown = detailItem();
    if (isMovingDetailToTrash() || isOpeningDetailItem() || !shown || !store) return;
    // Blocks a second request until this one ends. Every way out below has to clear it, or the
    // command would stay blocked.
    isMovingDetailToTrash = true;
    const VaultItem trashed = *shown;
    const auto fail = [this](std::exception_ptr error) {
        activePresentation = WindowPresentation::error(localized("无法移到回收站"), L10n::userMessage(error));
        isMovingDetailToTrash = false;
    };
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return fail(leaveError);
        const auto& now = detailItem();
        // Leaving the document can take a while; if another one is shown by now, nothing is
        // trashed.
        if (!now || now->id != trashed.id || !moveManagedPathsToTrash) {
            isMovingDetailToTrash = false;
            return;
        }
        moveManagedPathsToTrash({trashed.managedPath}, [=, this](std::set<std::string> trashedIDs, std::exception_ptr error) {
            if (error) return fail(error);
            const auto& after = detailItem();
            // The detail closes only if the item really was trashed and is still the one shown;
            // otherwise the page stays as it is, without an error.
            if (!trashedIDs.count(trashed.id) || !after || after->id != trashed.id) {
                isMovingDetailToTrash = false;
                return;
            }
            // The flag stays set until the follow-up has chosen what to show next.
            leaveDetailAfterTrash([this] { isMovingDetailToTrash = false; });
        });
    });
}

// Chooses what replaces a trashed document: the newest earlier document that can still be fetched,
// or else the page of origin. The search runs in a task, the switch on the main thread.
void AppShellState::leaveDetailAfterTrash(std::function<void()> done) {
    const DetailOrigin origin = detailOrigin.value_or(DetailOrigin{selectedPage(), currentDirectory()});
    // A copy, so the task can search it without touching the shell's stack, and the main thread
    // can still use it after the detail has closed.
    const auto stack = detailBackStack();
    auto vaultStore = store;
    startTask([=, this](platform::TaskContext&) {
        // The newest earlier document that still exists.
        std::optional<std::pair<VaultItem, std::size_t>> survivor;
        // Counts down from the newest entry, and the test before the decrement keeps the unsigned
        // index from wrapping. With [A, B, C] and C gone, k = 2 throws and k = 1 yields B, so the
        // survivor is B at position 1.
        for (std::size_t k = stack.size(); k-- > 0;) {
            try {
                survivor = std::make_pair(vaultStore->fetchItem(stack[k].itemID), k);
                break;
            } catch (...) {
            }
        }
        postToMain([=, this] {
            // The trashed document's reading ends with it.
            if (activeNote()) resetDetailState(false);
            else closeItemDetail(false);
            selectedPage = origin.page;
            scheduleDocumentSessionSave();
            const auto& folders = directoryPaths();
            // A folder that is no longer listed gives way to the inbox.
            currentDirectory = std::find(folders.begin(), folders.end(), origin.directory) != folders.end()
                                   ? origin.directory
                                   : std::string("inbox");
            if (!survivor) {
                rewindNavigation(origin.page == AppPageID::files ? NavigationDestination::forFiles(origin.directory)
                                                                 : NavigationDestination::forPage(origin.page));
                // There is no document to go back to, so the page of origin is the final state.
                return done();
            }
            const auto& [item, position] = *survivor;
            const DetailHistoryEntry& entry = stack[position];
            std::vector<std::string> navigationIDs;
            // Drops ids that no longer belong to an item, such as the one just trashed, and keeps
            // the order of the rest.
            for (const auto& id : entry.navigationIDs)
                if (std::any_of(items().begin(), items().end(), [&](const VaultItem& each) { return each.id == id; }))
                    navigationIDs.push_back(id);
            // The entries older than the survivor: for B at position 1 of [A, B, C] that is [A].
            const std::vector<DetailHistoryEntry> before(stack.begin(), stack.begin() + static_cast<long>(position));
            const std::string itemID = item.id;
            openItem(item, entry.pdfPageIndex, navigationIDs, false, [this, before, itemID] {
                // Replaces the stack only once the survivor is shown, which removes its own entry
                // and the newer ones that could not be fetched.
                detailBackStack = before;
                rewindNavigation(NavigationDestination::forDetail(itemID));
            });
            // Called right after the open is requested, so the trash flag does not depend on how
            // that open ends.
            done();
        });
    });
}

}  // namespace tessaril

namespace tessaril {

// MARK: New notes and folders

void AppShellState::createMarkdownNote(const std::string& folder, bool forLinks) {
    // Creates a note and opens it in one operation. `isCreatingNote` covers the whole of it, while
    // the request id covers only the right to change the detail page, so a newer open can take
    // over the page while the creation runs to its end.
    if (!store || isCreatingNote() || isClosingDocumentTab()) return;
    const std::string requestID = freshIdentifier();
    detailOpenRequestID = requestID;
    documentTabOperationID = requestID;
    // Replaces the restore's request id and clears its flag, so this creation takes over from a
    // restore under way.
    navigationRestoreRequestID = freshIdentifier();
    isRestoringNavigation = false;
    isCreatingNote = true;
    isOpeningDetailItem = true;
    updateNavigationAvailability();
    // Taken at the request, so a note asked for just before midnight keeps that day even if
    // leaving the current document runs past it.
    const auto date = std::chrono::system_clock::now();
    // Remembers the document on show before it is left; it stays empty when the note is created
    // from a page without one.
    std::optional<DetailHistoryEntry> previous;
    if (const auto& shown = detailItem())
        previous = DetailHistoryEntry{shown->id, shown->name, detailNavigationIDs(), detailPDFPageIndex()};
    const auto finish = [this, requestID] {
        isCreatingNote = false;
        // After a newer open has taken over, the opening flag is that open's to clear; the
        // creation flag above is cleared in any case.
        if (detailOpenRequestID == requestID) isOpeningDetailItem = false;
        updateNavigationAvailability();
    };
    // Unlike the opens above, this reports the error even when a newer open has taken over,
    // because the creation itself has failed.
    const auto fail = [this, finish](std::exception_ptr error) {
        activePresentation = WindowPresentation::error(localized("无法新建 Markdown"), L10n::userMessage(error));
        finish();
    };
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return fail(leaveError);
        auto vaultStore = store;
        startTask([=, this](platform::TaskContext&) {
            try {
                // For the Links path `folder` is ignored, and the dated inbox folder is made first
                // if it is not there.
                const std::string target = forLinks ? vaultStore->ensureInboxDateDirectory(date) : folder;
                const VaultItem note = vaultStore->createNote(target);
                postToMain([=, this] {
                    // The note already exists in the vault here. When a newer open owns the page,
                    // the creation just ends and the note is not opened.
                    if (detailOpenRequestID != requestID) return finish();
                    // The note opens under this creation's request; once shown it takes the focus, and the
                    // document left behind is one step back.
                    loadNoteDetail(
                        requestID, note, false,
                        [this, note, previous] {
                            // Runs only once the note is shown, so a failed open leaves the back
                            // stack and the navigation history unchanged.
                            pendingNewNoteEditorFocusID = note.id;
                            if (previous) detailBackStack.modify([&](auto& stack) { stack.push_back(*previous); });
                            recordNavigation(NavigationDestination::forDetail(note.id));
                        },
                        // The creation stays under way until the open has ended; a failed open is reported as
                        // the creation's failure.
                        [this, fail, finish, forLinks, vaultStore](bool, std::exception_ptr error) {
                            if (error) return fail(error);
                            const auto done = [this, finish] {
                                refreshVaultSummary();
                                finish();
                            };
                            // Only the Links path can have added a folder, so other notes finish
                            // without reading the list again.
                            if (!forLinks) return done();
                            // The Links path may have made this month's folder; the list is read once the
                            // note has been opened (or given way to a newer open).
                            startTask([=, this](platform::TaskContext&) {
                                try {
                                    const auto folders = vaultStore->fetchDirectoryPaths();
                                    postToMain([=, this] {
                                        directoryPaths = folders;
                                        // Follows the new folder list, so the list is in place
                                        // before the creation counts as finished.
                                        done();
                                    });
                                } catch (...) {
                                    const auto listError = std::current_exception();
                                    // An error in reading the list also goes through `fail`, so
                                    // the creation flag is cleared on this path too.
                                    postToMain([fail, listError] { fail(listError); });
                                }
                            });
                        });
                });
            } catch (...) {
                const auto error = std::current_exception();
                postToMain([fail, error] { fail(error); });
            }
        });
    });
}

// Makes the folder and rereads the folder list in one task, then reports back on the main thread.
void AppShellState::createFolder(const std::string& name, const std::string& parent, DocumentCompletion done) {
    if (!store) return done(nullptr);
    auto vaultStore = store;
    startTask([=, this](platform::TaskContext&) {
        try {
            vaultStore->createDirectory(name, parent);
            // Read after the folder was made, so the new folder is part of the list.
            const auto folders = vaultStore->fetchDirectoryPaths();
            postToMain([this, folders, done] {
                // Published before `done`, so the caller finds the new folder in `directoryPaths`
                // when it is called.
                directoryPaths = folders;
                done(nullptr);
            });
        } catch (...) {
            const auto error = std::current_exception();
            postToMain([this, error, done] {
                activePresentation = WindowPresentation::error(localized("无法新建文件夹"), L10n::userMessage(error));
                // The error is both shown here and handed to the caller, which therefore need not
                // present it again.
                done(error);
            });
        }
    });
}

}  // namespace tessaril

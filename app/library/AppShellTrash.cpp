// The library facet's trash: moving files and folders to the trash with the clean-up of every list that could
// still show them, restoring and deleting entries for good, the reload when the Trash page opens and the
// daily purge.

#include <algorithm>
#include <unordered_set>

#include "app/library/LibraryFacet.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "localization/L10n.hpp"

namespace tessaril {
using library::localized;
using library::localizedTemplate;

// MARK: Move to trash

void AppShellState::moveToTrash(const std::vector<std::string>& paths,
                                std::function<void(std::vector<std::string>)> onTrashed,
                                std::function<void(std::set<std::string>, std::exception_ptr)> completion) {
    // Without an open store the answer comes at once, on the caller's own thread: an empty set and
    // no error. The other endings call completion through flow.main.
    if (!store) {
        if (completion) completion({}, nullptr);
        return;
    }
    // The job keeps to the store that was open at the call, even if the shell gets another one
    // before the job ends.
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, paths, onTrashed, completion](LibraryFlow& flow) {
        VaultStore::TrashResult result;
        try {
            // Two kinds of failure exist. A throw means the move as a whole failed: completion
            // gets the error and the lists are left alone. Paths that failed singly come back in
            // result, next to the ids that did move, and are reported at the end.
            result = vaultStore->moveToTrash(paths);
        } catch (const LibraryFlow::Stopped&) {
            // Stopped has to get past the catch-all below, which would report it to completion as
            // a failed move. runBody in LibraryFacet.cpp ends the job quietly on it, and
            // completion is not called.
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] {
                if (completion) completion({}, failure);
            });
            return;
        }
        // The set serves the lookups and is what completion receives; onTrashed gets the vector,
        // in the order the store returned it.
        const std::set<std::string> trashed(result.itemIDs.begin(), result.itemIDs.end());
        if (!trashed.empty()) {
            // All lists are pruned in one step on the main thread, before the slower re-read, so
            // the trashed items vanish together. The lambda may capture locals by reference
            // because flow.main returns only after it has run.
            flow.main([&] {
                // This has to come before the pruning: the callback can still find the trashed
                // items and their neighbours in items().
                if (onTrashed) onTrashed(result.itemIDs);
                const std::unordered_set<std::string> gone(trashed.begin(), trashed.end());
                if (visibleQuickLookURLHook && closeQuickLookHook) {
                    if (const auto shown = visibleQuickLookURLHook()) {
                        const auto text = shown->string();
                        const auto showsPath = [&](const std::string& path) {
                            // The leading slash makes the match start at a whole path component.
                            // For "a/b.pdf" the suffix is "/a/b.pdf" with 8 characters;
                            // "/vault/a/b.pdf" has 14, so the comparison starts at 6 and matches,
                            // while "/vault/xa/b.pdf" does not. The size test keeps the
                            // subtraction from wrapping below zero on a shorter text.
                            const auto suffix = "/" + path;
                            return text.size() >= suffix.size() &&
                                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
                        };
                        bool shownIsGone = false;
                        // The preview only gives a path, so it is traced back to an item through
                        // items() and the search results. Both must still hold the trashed items
                        // here, which is why the check precedes the pruning.
                        for (const auto& item : items())
                            if (!shownIsGone && gone.count(item.id) && showsPath(item.managedPath)) shownIsGone = true;
                        for (const auto& searchResult : searchFacet(*this).state().searchResults)
                            if (!shownIsGone && gone.count(searchResult.item.id) && showsPath(searchResult.item.managedPath))
                                shownIsGone = true;
                        if (shownIsGone) closeQuickLookHook();
                    }
                }
                // Only the items that stay are copied.
                std::vector<VaultItem> remaining;
                remaining.reserve(items().size());
                for (const auto& item : items())
                    if (!gone.count(item.id)) remaining.push_back(item);
                items = std::move(remaining);
                // A link goes when either end is gone: with A trashed, A to B and C to A are
                // dropped and B to C stays.
                allLinks.modify([&](auto& list) {
                    std::erase_if(list, [&](const ItemLink& link) {
                        return gone.count(link.sourceItemID) > 0 || gone.count(link.targetItemID) > 0;
                    });
                });
                searchFacet(*this).removeResultsOfItems(trashed);
                // These ids stay marked as trashed for the search until restoreTrashEntries takes
                // them out through removeTrashedSearchItemIDs.
                addTrashedSearchItemIDs(result.itemIDs);
                // The navigation list and the back stack hold ids of their own; left as they are,
                // stepping through the details could lead to a trashed item.
                detailNavigationIDs.modify(
                    [&](auto& ids) { std::erase_if(ids, [&](const std::string& id) { return gone.count(id) > 0; }); });
                detailBackStack.modify([&](auto& stack) {
                    std::erase_if(stack, [&](const DetailHistoryEntry& entry) { return gone.count(entry.itemID) > 0; });
                });
                if (discardDocumentTabStatesHook) discardDocumentTabStatesHook(trashed);
                // The summary is counted from items(), so it has to follow the assignment of the
                // remaining items.
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
        }
        // The lists are read again whole, also when nothing moved: work that ran while the store was busy may
        // have changed them too.
        bool reread = true;
        // Results are gathered in locals and published only if all four reads succeed. If the
        // third one throws, the first two are discarded as well, so the shell never mixes fresh
        // lists with older ones from this step.
        std::vector<VaultItem> allItems;
        std::vector<ItemLink> links;
        std::vector<std::string> folders;
        std::vector<VaultTrashEntry> entries;
        try {
            allItems = vaultStore->fetchAllItems();
            links = vaultStore->fetchLinks();
            folders = vaultStore->fetchDirectoryPaths();
            entries = vaultStore->fetchTrashEntries();
        } catch (const std::exception& error) {
            reread = false;
            library::logError("ManualLinks", std::string("Trash succeeded but view reconciliation failed: ") + error.what());
        } catch (...) {
            // Any error ends the re-read; the lists keep what the move left in them.
            reread = false;
            library::logError("ManualLinks", "Trash succeeded but view reconciliation failed: " +
                                                 L10n::userMessage(std::current_exception()));
        }
        flow.main([&] {
            if (reread) {
                // The locals are not used after this step, so the lists are moved rather than
                // copied.
                items = std::move(allItems);
                allLinks = std::move(links);
                directoryPaths = std::move(folders);
                trashEntries = std::move(entries);
                // The open folder may have gone with the move. The search for the nearest one left
                // uses the folder list just published, so it must follow that assignment.
                const auto target = library::nearestRemainingFolder(currentDirectory(), directoryPaths());
                if (target != currentDirectory()) currentDirectory = target;
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            }
            // The importance refresh is background work: it runs below the user's own operations and the
            // move does not wait for it.
            if (!trashed.empty())
                library::startFlow(
                    *this, [vaultStore](LibraryFlow& later) { library::refreshImportance(later, vaultStore, false); },
                    library::utilityPriority);
            // A partial failure still counts as a completed move. If 2 of 5 paths fail, the
            // alert's title is filled with "2" and completion gets the ids that moved, with a null
            // error.
            if (result.failureMessage)
                activePresentation = WindowPresentation::error(
                    localizedTemplate("app.trashFailures", {std::to_string(result.failedPaths.size())}),
                    *result.failureMessage);
            // Completion comes last, so it sees the final lists, and an alert it sets is not
            // overwritten by the one above.
            if (completion) completion(trashed, nullptr);
        });
    });
}

// For callers that only need to know when it is over. A thrown error becomes an alert here; single
// failed paths were already reported by moveToTrash. In both cases done still runs, and it also
// runs, without an alert, when there is no store.
void AppShellState::moveToTrashShowingErrors(const std::vector<std::string>& paths,
                                             std::function<void(std::vector<std::string>)> onTrashed,
                                             std::function<void()> done) {
    moveToTrash(paths, std::move(onTrashed), [this, done](std::set<std::string>, std::exception_ptr failure) {
        if (failure) activePresentation = library::errorAlert("无法移到回收站", failure);
        if (done) done();
    });
}

void AppShellState::moveToTrash(const std::string& path) { moveToTrashShowingErrors({path}, nullptr); }

// MARK: Restore and permanent deletion

void AppShellState::restoreTrashEntries(const std::vector<std::string>& entryIDs, std::function<void()> done) {
    // With no store nothing is started and done is not called.
    if (!store) return;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, entryIDs, done](LibraryFlow& flow) {
        int failures = 0;
        std::exception_ptr firstError;
        // Each entry is tried on its own, so one failure does not hold back the rest. If the
        // second of three fails, the other two are restored, and a single alert at the end gives
        // the count 1 with the first error's text.
        for (const auto& id : entryIDs) {
            try {
                vaultStore->restoreTrashEntry(id);
            } catch (...) {
                ++failures;
                if (!firstError) firstError = std::current_exception();
            }
        }
        std::exception_ptr readError;
        try {
            // Here each list is published as soon as it is read, unlike in moveToTrash: if a later
            // read fails, the earlier lists stay updated.
            auto all = vaultStore->fetchAllItems();
            flow.main([&] {
                items = all;
                std::vector<std::string> restored;
                for (const auto& item : all) restored.push_back(item.id);
                // The ids of all present items are passed, not just the restored ones: whatever
                // the store lists as an item is no longer in the trash.
                removeTrashedSearchItemIDs(restored);
            });
            auto links = vaultStore->fetchLinks();
            flow.main([&] { allLinks = links; });
            auto folders = vaultStore->fetchDirectoryPaths();
            flow.main([&] { directoryPaths = folders; });
            auto entries = vaultStore->fetchTrashEntries();
            flow.main([&] {
                trashEntries = entries;
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
            library::refreshImportance(flow, vaultStore, true);
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            readError = std::current_exception();
        }
        flow.main([&] {
            // Both errors can occur in one run. There is one presentation slot, so the later
            // assignment wins and the failed entries take precedence over the failed re-read.
            if (readError) activePresentation = library::errorAlert("无法恢复文件", readError);
            if (firstError)
                activePresentation = WindowPresentation::error(
                    localizedTemplate("app.restoreFailures", {std::to_string(failures)}), L10n::userMessage(firstError));
            if (done) done();
        });
    });
}

void AppShellState::deleteTrashEntriesPermanently(const std::vector<std::string>& entryIDs, std::function<void()> done) {
    if (!store) return;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, entryIDs, done](LibraryFlow& flow) {
        int failures = 0;
        std::exception_ptr firstError;
        for (const auto& id : entryIDs) {
            std::vector<std::string> itemIDs;
            try {
                itemIDs = vaultStore->deleteTrashEntryPermanently(id);
            } catch (...) {
                ++failures;
                if (!firstError) firstError = std::current_exception();
                // A failed entry gave no item ids, so there are no thumbnails to remove for it.
                continue;
            }
            // The hook is shell state and is therefore read on the main thread, but the copy is
            // called here on the job's thread. Whatever is installed as the hook must cope with
            // that.
            const auto removeThumbnail = flow.main([&] { return removeThumbnailHook; });
            if (removeThumbnail)
                for (const auto& itemID : itemIDs) removeThumbnail(itemID);
        }
        std::exception_ptr readError;
        try {
            // Only the trash list is read again: moveToTrash took these items out of the other
            // lists when they were trashed.
            auto entries = vaultStore->fetchTrashEntries();
            flow.main([&] { trashEntries = entries; });
            library::refreshImportance(flow, vaultStore, true);
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            readError = std::current_exception();
        }
        flow.main([&] {
            if (readError) activePresentation = library::errorAlert("无法永久删除", readError);
            if (firstError)
                activePresentation = WindowPresentation::error(
                    localizedTemplate("app.deleteFailures", {std::to_string(failures)}), L10n::userMessage(firstError));
            if (done) done();
        });
    });
}

// MARK: Reload and the daily purge

namespace {

// One purge of the due entries with their thumbnails, then the fresh list; throws the store's error.
void purgeAndRepublish(LibraryFlow& flow, VaultStore& store) {
    auto& shell = flow.shell();
    // The due date is judged by the shell's own clock, the same one that drives the daily timer,
    // so a substituted clock governs both.
    const auto now = flow.main([&] { return shell.libraryClock->now(); });
    const auto purged = store.purgeDueTrashEntries(now);
    if (!purged.empty()) {
        const auto removeThumbnail = flow.main([&] { return shell.removeThumbnailHook; });
        if (removeThumbnail)
            for (const auto& itemID : purged) removeThumbnail(itemID);
    }
    // The list is read even if nothing was purged, because reloadTrashEntries relies on this
    // function to fill the Trash page.
    auto entries = store.fetchTrashEntries();
    flow.main([&] { shell.trashEntries = entries; });
}

}  // namespace

void AppShellState::reloadTrashEntries(std::shared_ptr<VaultStore> vaultStore, std::function<void()> done) {
    if (!vaultStore) return;
    library::startFlow(*this, [this, vaultStore, done](LibraryFlow& flow) {
        try {
            purgeAndRepublish(flow, *vaultStore);
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法读取回收站", failure); });
        }
        // This runs after a failed reload too. The test matters because calling an empty
        // std::function throws.
        if (done) flow.main(done);
    });
}

void AppShellState::startTrashMaintenance(std::shared_ptr<VaultStore> vaultStore) {
    auto& facet = *libraryFacet_;
    // A purge still running for an earlier call is cancelled before the store is exchanged.
    if (trashMaintenanceTask) trashMaintenanceTask->cancel();
    // The loop sleeps on its own timer thread, holding no worker; each wake-up runs one purge as a job and
    // arms the timer for the next day. Errors are dropped: the next attempt is the next day's.
    {
        // The timer's action reads this pointer on its own thread, hence the lock on both sides.
        std::lock_guard lock(facet.mutex);
        facet.trashLoopStore = vaultStore;
    }
    if (!facet.trashLoop) {
        // The call object is created once and reused; a later startTrashMaintenance only changes
        // the store it will find. The action holds references to the shell and the facet, so the
        // timer must be destroyed before either of them.
        facet.trashLoop = std::make_unique<platform::DelayedCall>(*libraryClock, [this, &facet] {
            std::shared_ptr<VaultStore> loopStore;
            {
                // The store is looked up at each wake-up, so an exchanged one is picked up without
                // a new timer. The lock covers just the copy.
                std::lock_guard lock(facet.mutex);
                loopStore = facet.trashLoopStore;
            }
            if (!loopStore || facet.stop.stop_requested()) return;
            // The task handle belongs to the main thread, so the timer thread posts the start
            // there instead of starting the job itself.
            postToMain([this, &facet, loopStore] {
                trashMaintenanceTask = library::startFlow(*this, [loopStore, &facet](LibraryFlow& flow) {
                    try {
                        purgeAndRepublish(flow, *loopStore);
                    } catch (const LibraryFlow::Stopped&) {
                        throw;
                    } catch (const std::exception&) {
                    }
                    // A cancelled run must not arm the timer: the startTrashMaintenance call that
                    // cancelled it does so itself. The pointer is empty once stopLibraryFacet has
                    // reset it, which ends the loop.
                    if (!flow.isCancelled() && facet.trashLoop)
                        facet.trashLoop->schedule(flow.shell().trashMaintenanceInterval);
                });
            });
        });
    }
    // The first purge of the loop comes one full interval from now; opening the Trash page purges
    // independently of it.
    facet.trashLoop->schedule(trashMaintenanceInterval);
}

}  // namespace tessaril

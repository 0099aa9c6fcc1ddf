// The shell's sharing facet: the package list and its reviews, the package changes and their thumbnails,
// creation, reset, deletion and the access log. Main thread only; every store call runs on the worker pool
// and comes back through postToMain, where results are applied only after the package is looked up again.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Log.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "thumbnails/ThumbnailService.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
void logLine(const std::string& line) { platform::log(platform::LogLevel::error, "sharing", line); }

// The pointer leads into the given list, so it must not outlive it or a change to it. Callers that
// go on to a worker copy the package first.
const SharePackageSummary* findPackage(const std::vector<SharePackageSummary>& packages, const std::string& id) {
    for (const auto& package : packages)
        if (package.id == id) return &package;
    return nullptr;
}

// The ids of file nodes whose approved content differs between the two trees (new nodes do not count).
std::set<std::string> changedFileNodeIDs(const SharePackageSummary& before, const SharePackageSummary& after) {
    // Holds pointers into `before`, which stays alive for the whole call.
    std::map<std::string, const SharePackageNode*> old;
    for (const auto* node : shareFileNodes(before.roots)) old.emplace(node->id, node);
    std::set<std::string> changed;
    for (const auto* node : shareFileNodes(after.roots)) {
        auto found = old.find(node->id);
        if (found == old.end()) continue;
        if (found->second->approvedChunks != node->approvedChunks || found->second->sizeBytes != node->sizeBytes)
            changed.insert(node->id);
    }
    return changed;
}

}  // namespace

// MARK: Shared helpers

std::optional<std::string> AppShellState::shareLinkURL(const std::string& packageID) const {
    const auto* package = findPackage(sharePackages.get(), packageID);
    // There is no link while the package is not in the list or the service has no address yet.
    if (!package || !shareServiceAddress.get()) return std::nullopt;
    return "http://" + *shareServiceAddress.get() + ":49821/share/" + package->publicToken;
}

// MARK: Review refresh

namespace {

// The reaction to a changed manifest, on a worker: thumbnails carried forward, then the changed files and the
// missing ones exported.
void reactToManifestChange(VaultStore& vault, thumbnails::ThumbnailService* service, const SharePackageSummary& before,
                           const SharePackageSummary& after, std::stop_token stop) {
    // The order matters. Carrying forward fills the new version with the old pictures, and the
    // export then renders only what is missing or changed. The other way round, each file would be
    // rendered again, because the new version starts without pictures.
    AppShellState::carryForwardShareThumbnails(vault, before, after);
    AppShellState::exportShareThumbnails(vault, service, after, true, changedFileNodeIDs(before, after), stop);
}

}  // namespace

// Reloads the package list and then the reviews of each active package, in one job that replaces
// the one before. A stop is checked on the worker between steps and again in each posted block,
// because a newer refresh can cancel this one while its block is still waiting for the main
// thread.
void AppShellState::refreshShareReviews() {
    if (!store) return;
    if (shareReviewRefreshTask) shareReviewRefreshTask->cancel();
    // Taken on the main thread, so the job keeps to this store and service even if the shell's
    // members change meanwhile.
    auto vault = store;
    auto service = thumbnailService;
    // A snapshot of the list before the reload; the manifest versions in it tell which packages
    // have changed since.
    auto listed = sharePackages.get();
    ++shareJobsRunning;
    // Counted down when the job's closure goes, also when a newer refresh cancelled it before it started.
    std::shared_ptr<void> done(nullptr, [this](void*) { postToMain([this] { --shareJobsRunning; }); });
    shareReviewRefreshTask = startTask([this, vault, service, listed, done](platform::TaskContext& context) {
        std::vector<SharePackageSummary> fetched;
        try {
            fetched = vault->fetchSharePackages();
        } catch (...) {
            auto error = std::current_exception();
            if (context.stop.stop_requested()) return;
            postToMain([this, error, stop = context.stop] {
                if (stop.stop_requested()) return;
                activePresentation = WindowPresentation::error(text("无法读取分享包"), L10n::userMessage(error));
            });
            return;
        }
        if (context.stop.stop_requested()) return;
        for (const auto& package : fetched) {
            const auto* old = findPackage(listed, package.id);
            // A package that was not listed before has no earlier version to compare with or to
            // carry pictures from, so nothing is done for it here.
            if (old && old->manifestVersion != package.manifestVersion)
                reactToManifestChange(*vault, service.get(), *old, package, context.stop);
        }
        if (context.stop.stop_requested()) return;
        std::vector<SharePackageSummary> active;
        // Only packages in state "sharing" whose expiry is still ahead get their reviews read. One
        // that expires exactly now no longer counts.
        const auto now = shareClock->now();
        for (const auto& package : fetched)
            if (package.state == "sharing" && now < package.expiresAt) active.push_back(package);
        postToMain([this, fetched, active, stop = context.stop] {
            if (stop.stop_requested()) return;
            sharePackages = fetched;
            std::set<std::string> ids;
            for (const auto& package : active) ids.insert(package.id);
            // Reviews of packages that are no longer active are dropped. Those of active ones stay
            // on show until their new reviews arrive from the loop below.
            auto reviews = shareFileReviews.get();
            std::erase_if(reviews, [&](const auto& entry) { return !ids.count(entry.first); });
            shareFileReviews = reviews;
        });
        // Each package posts its own result, so its reviews appear without waiting for the rest. A
        // failure is only logged and the loop goes on with the next package.
        for (const auto& package : active) {
            if (context.stop.stop_requested()) return;
            ShareReviewsResult result;
            try {
                result = vault->fetchShareReviews(package);
            } catch (const std::exception& error) {
                logLine(std::string("Tessaril: share review refresh failed: ") + L10n::userMessage(error));
                continue;
            }
            if (context.stop.stop_requested()) return;
            // Reading the reviews can return the package with a new manifest version. The
            // thumbnails for that version are made before the result is posted.
            if (result.package.manifestVersion != package.manifestVersion) {
                reactToManifestChange(*vault, service.get(), package, result.package, context.stop);
                if (context.stop.stop_requested()) return;
            }
            postToMain([this, result, stop = context.stop] {
                if (stop.stop_requested()) return;
                auto packages = sharePackages.get();
                auto position = std::find_if(packages.begin(), packages.end(),
                                             [&](const auto& p) { return p.id == result.package.id; });
                // The list may have moved on while this result was on its way. A result at version
                // 4 is dropped if the list already holds 5; an equal version is applied. A package
                // no longer listed is not put back.
                if (position == packages.end() || result.package.manifestVersion < position->manifestVersion) return;
                *position = result.package;
                sharePackages = packages;
                auto reviews = shareFileReviews.get();
                reviews[result.package.id] = result.reviews;
                shareFileReviews = reviews;
            });
        }
    });
}

// MARK: Fronts of the package changes

void AppShellState::addShareRoots(const std::string& packageID, const std::vector<std::string>& paths) {
    if (!store) return;
    // The package as listed before the change, copied into the update so that its version can
    // serve as the source of the thumbnails. If it is not listed, the update still runs, only
    // without pictures to carry forward. The other fronts below work the same way.
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID, paths](VaultStore& vault) { return vault.updateShareRoots(packageID, paths, {}); },
                       true, true, std::nullopt);
}

// The mirror of addShareRoots: same store call with the path in the list of removals. Both ask for
// open transfers to be closed and the thumbnails brought up to date.
void AppShellState::removeShareRoot(const std::string& packageID, const std::string& managedPath) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(
        packageID, previous ? std::optional(*previous) : std::nullopt,
        [packageID, managedPath](VaultStore& vault) { return vault.updateShareRoots(packageID, {}, {managedPath}); },
        true, true, std::nullopt);
}

// The approved node is passed on as forced, so that if it is a file its picture is made anew.
// Otherwise the one carried forward from the earlier version would count as present and stay.
void AppShellState::approveShareReviews(const std::string& packageID, const std::string& nodeID, bool autoShareUpdates) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID, nodeID, autoShareUpdates](VaultStore& vault) {
                           return vault.approveShareReviews(packageID, nodeID, autoShareUpdates);
                       },
                       true, true, nodeID);
}

// A new name leaves running transfers and the thumbnails alone, hence both flags are false.
void AppShellState::renameSharePackage(const std::string& packageID, const std::string& name) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID, name](VaultStore& vault) { return vault.renameSharePackage(packageID, name); },
                       false, false, std::nullopt);
}

// Transfers are closed, so downloads begun under the earlier password setting do not simply run
// on. The files stay the same, so no thumbnail work follows.
void AppShellState::setSharePassword(const std::string& packageID, bool required) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID, required](VaultStore& vault) { return vault.setSharePassword(packageID, required); },
                       true, false, std::nullopt);
}

void AppShellState::stopSharePackage(const std::string& packageID) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID](VaultStore& vault) { return vault.stopSharePackage(packageID); }, true, false,
                       std::nullopt);
}

// Neither transfers nor thumbnails are touched when a package resumes, unlike stopSharePackage,
// which has the transfers closed.
void AppShellState::resumeSharePackage(const std::string& packageID) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID](VaultStore& vault) { return vault.resumeSharePackage(packageID); }, false, false,
                       std::nullopt);
}

void AppShellState::moveShareNode(const std::string& packageID, const std::optional<std::string>& parentID,
                                  const std::string& nodeID, const std::string& targetID, bool after) {
    if (!store) return;
    const auto* previous = findPackage(sharePackages.get(), packageID);
    performShareUpdate(packageID, previous ? std::optional(*previous) : std::nullopt,
                       [packageID, parentID, nodeID, targetID, after](VaultStore& vault) {
                           // The roots are edited inside the store's callback, on the manifest the
                           // store hands over and not on the copy in the list.
                           return vault.updateShareManifest(packageID, [&](std::vector<SharePackageNode>& roots) {
                               // A node dropped on itself changes nothing, and false reports that.
                               if (nodeID == targetID) return false;
                               // The namespace is needed: inside this class the plain name would
                               // find the member function and not the free function that moves the
                               // node in the tree.
                               return tessaril::moveShareNode(roots, nodeID, targetID, after, parentID);
                           });
                       },
                       true, true, std::nullopt);
}

// MARK: The change runner

void AppShellState::performShareUpdate(const std::string& packageID, std::optional<SharePackageSummary> previous,
                                       ShareUpdateOperation operation, bool closesTransfers, bool contentChanged,
                                       std::optional<std::string> forcedNodeID) {
    if (!store) return;
    auto vault = store;
    auto service = thumbnailService;
    auto server = shareHTTPServer;
    ++shareJobsRunning;
    // The captures are copies, since the job outlives this call. The task's handle is not kept
    // here, so a later change does not cancel this one through it.
    startTask([=, this](platform::TaskContext& context) {
        // Lowers the counter however the job ends, including the early returns. The destructor
        // runs on the worker, so the counter itself is changed in a posted block. It is posted
        // after the job's last block, as the object dies at the end of the body.
        struct Done {
            AppShellState* shell;
            ~Done() { shell->postToMain([s = shell] { --s->shareJobsRunning; }); }
        } done{this};
        SharePackageSummary changed;
        try {
            // If the change fails, nothing else happens: no transfer is closed, no picture is
            // made, and the list stays as it was.
            changed = operation(*vault);
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                activePresentation = WindowPresentation::error(text("无法更新分享包"), L10n::userMessage(error));
            });
            return;
        }
        // The server's call only queues work on its own thread.
        if (closesTransfers && server) server->closeTransfers(packageID);
        if (contentChanged) {
            // Pictures come before the list is read and published, so the new version has its
            // thumbnails by the time the window hears of it. The forced set holds at most the one
            // approved node; for the rest a picture already present is kept.
            carryForwardShareThumbnails(*vault, previous, changed);
            std::set<std::string> forced;
            if (forcedNodeID) forced.insert(*forcedNodeID);
            exportShareThumbnails(*vault, service.get(), changed, true, forced, context.stop);
        }
        std::vector<SharePackageSummary> list;
        try {
            list = vault->fetchSharePackages();
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                activePresentation = WindowPresentation::error(text("无法更新分享包"), L10n::userMessage(error));
            });
            return;
        }
        postToMain([this, list, packageID, changed, contentChanged] {
            sharePackages = list;
            // Comes after the new list is in place, because the check drops its result for a
            // package the list does not hold.
            checkShareFiles(packageID);
            if (contentChanged) pruneShareThumbnailsLater(packageID, changed);
        });
    });
}

// Removes the thumbnails of earlier versions a little later, so the old pictures do not vanish at
// the moment the list changes. The work passes from a worker to the main thread and back to a
// worker. The job counter is raised once for the whole chain and lowered at whichever end is
// reached.
void AppShellState::pruneShareThumbnailsLater(const std::string& packageID, const SharePackageSummary& produced) {
    if (!store) return;
    auto vault = store;
    const auto* clock = shareClock;
    ++shareJobsRunning;
    startTask([this, vault, clock, packageID, produced](platform::TaskContext& context) {
        clock->sleepFor(std::chrono::seconds(1), context.stop);
        postToMain([this, vault, packageID, produced] {
            const auto* current = findPackage(sharePackages.get(), packageID);
            // The list is asked again after the wait. If this update produced version 7 and the
            // list is at 8 by now, nothing is pruned here; the newer update has its own turn.
            if (!current || current->manifestVersion != produced.manifestVersion) {
                --shareJobsRunning;
                return;
            }
            startTask([this, vault, packageID, version = produced.manifestVersion](platform::TaskContext&) {
                try {
                    vault->pruneShareThumbnails(packageID, version);
                } catch (const std::exception&) {
                    // Old version folders simply stay.
                }
                postToMain([this] { --shareJobsRunning; });
            });
        });
    });
}

// MARK: File check, access log, reset, deletion

void AppShellState::checkShareFiles(const std::string& packageID) {
    if (!store) return;
    // One check per package at a time. The set is read and changed only on the main thread, so
    // marking the package before the task starts is enough to turn a second request away.
    if (shareReviewsLoading.count(packageID)) return;
    shareReviewsLoading.insert(packageID);
    auto vault = store;
    auto service = thumbnailService;
    ++shareJobsRunning;
    startTask([this, vault, service, packageID](platform::TaskContext& context) {
        std::optional<ShareReviewsResult> result;
        std::exception_ptr failure;
        std::optional<SharePackageSummary> fetched;
        try {
            // Read afresh from the store, so the check works on the current version even if the
            // list is behind. No package means it was deleted, and the result then stays empty.
            fetched = vault->fetchSharePackage(packageID);
            if (fetched) result = vault->fetchShareReviews(*fetched);
        } catch (...) {
            // The error is carried to the main thread instead of being shown from here, so one
            // block clears the loading mark and the counter in success and failure alike.
            failure = std::current_exception();
        }
        // Compared with the package read just above, not with the list: the question is whether
        // reading the reviews itself brought a new version.
        if (result && fetched && result->package.manifestVersion != fetched->manifestVersion)
            reactToManifestChange(*vault, service.get(), *fetched, result->package, context.stop);
        postToMain([this, packageID, result, failure] {
            shareReviewsLoading.erase(packageID);
            --shareJobsRunning;
            if (failure) {
                activePresentation = WindowPresentation::error(text("无法检查分享文件"), L10n::userMessage(failure));
                return;
            }
            if (!result) return;  // deleted meanwhile
            auto packages = sharePackages.get();
            auto position = std::find_if(packages.begin(), packages.end(),
                                         [&](const auto& p) { return p.id == packageID; });
            // As in refreshShareReviews, a result older than the listed version is dropped, and a
            // package that left the list stays out.
            if (position == packages.end() || result->package.manifestVersion < position->manifestVersion) return;
            *position = result->package;
            sharePackages = packages;
            auto reviews = shareFileReviews.get();
            reviews[packageID] = result->reviews;
            shareFileReviews = reviews;
        });
    });
}

// Reads the access log of one package and replaces that package's entry alone. An error leaves the
// entries already loaded in place.
void AppShellState::loadShareAccessEvents(const std::string& packageID) {
    if (!store) return;
    auto vault = store;
    ++shareJobsRunning;
    startTask([this, vault, packageID](platform::TaskContext&) {
        try {
            auto events = vault->fetchShareAccessEvents(packageID);
            postToMain([this, packageID, events] {
                --shareJobsRunning;
                // The map is copied only now, on the main thread. A copy taken before the read
                // could overwrite entries that other loads have added meanwhile.
                auto all = shareAccessEvents.get();
                all[packageID] = events;
                shareAccessEvents = all;
            });
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法读取访问记录"), L10n::userMessage(error));
            });
        }
    });
}

void AppShellState::resetSharePackage(const std::string& packageID, std::int64_t expirySeconds) {
    if (!store) return;
    auto vault = store;
    auto server = shareHTTPServer;
    ++shareJobsRunning;
    startTask([this, vault, server, packageID, expirySeconds](platform::TaskContext&) {
        std::vector<SharePackageSummary> list;
        try {
            // The reset comes before the closing. Closed first, a client could connect again on
            // the old credentials before they are replaced.
            vault->resetShareCredentials(packageID, expirySeconds);
            if (server) server->closeTransfers(packageID);
            list = vault->fetchSharePackages();
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法重置分享"), L10n::userMessage(error));
            });
            return;
        }
        postToMain([this, list] {
            --shareJobsRunning;
            sharePackages = list;
            // Must follow the assignment, because the refresh takes its snapshot for comparison
            // from the list.
            refreshShareReviews();
            // The server serving now, which may have taken over while the reset ran.
            if (shareHTTPServer) shareHTTPServer->refreshAddress();
        });
    });
}

void AppShellState::deleteSharePackage(const std::string& packageID) {
    if (!store) return;
    auto vault = store;
    auto server = shareHTTPServer;
    ++shareJobsRunning;
    startTask([this, vault, server, packageID](platform::TaskContext&) {
        try {
            // The deletion stands alone in its handler: if it fails, the transfers, the events,
            // the reviews and the list are all left untouched.
            vault->deleteSharePackage(packageID);
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法删除分享包"), L10n::userMessage(error));
            });
            return;
        }
        if (server) server->closeTransfers(packageID);
        // Posted before the list is read again, so the package's events and reviews are gone even
        // if that read fails.
        postToMain([this, packageID] {
            auto events = shareAccessEvents.get();
            events.erase(packageID);
            shareAccessEvents = events;
            auto reviews = shareFileReviews.get();
            reviews.erase(packageID);
            shareFileReviews = reviews;
        });
        // A failure here concerns only the reload; the package itself has already been deleted.
        // Both outcomes lower the counter, which covers the whole job.
        try {
            auto list = vault->fetchSharePackages();
            postToMain([this, list] {
                --shareJobsRunning;
                sharePackages = list;
            });
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法删除分享包"), L10n::userMessage(error));
            });
        }
    });
}

// MARK: Shareable files and creation

void AppShellState::loadShareableFiles(std::function<void()> done) {
    // Without a store nothing starts and `done` is not called. Otherwise it runs once, on the main
    // thread, after both reads or after the first that fails. An empty function is allowed.
    if (!store) return;
    auto vault = store;
    ++shareJobsRunning;
    startTask([this, vault, done](platform::TaskContext&) {
        std::vector<VaultItem> loadedItems;
        try {
            loadedItems = vault->fetchAllItems();
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error, done] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法读取文件列表"), L10n::userMessage(error));
                if (done) done();
            });
            return;
        }
        // The items are published before the folders are read, so they stay even if the second
        // read fails. The counter is left alone here because the job goes on.
        postToMain([this, loadedItems] { items = loadedItems; });
        try {
            auto paths = vault->fetchDirectoryPaths();
            postToMain([this, paths, done] {
                --shareJobsRunning;
                directoryPaths = paths;
                if (done) done();
            });
        } catch (...) {
            auto error = std::current_exception();
            postToMain([this, error, done] {
                --shareJobsRunning;
                activePresentation = WindowPresentation::error(text("无法读取文件列表"), L10n::userMessage(error));
                if (done) done();
            });
        }
    });
}

void AppShellState::createSharePackage(const std::string& name, std::int64_t expirySeconds,
                                       std::optional<std::string> code, const std::vector<std::string>& paths,
                                       const std::vector<std::string>& excluded, ShareCreationCompletion completion) {
    if (!store) {
        // The caller hears of a missing store at once, within this call. In the other cases the
        // completion comes later, from a block posted to the main thread.
        completion(std::nullopt, std::make_exception_ptr(SharePackageError(SharePackageError::Case::invalidState)));
        return;
    }
    // Set before the job starts and cleared on both ways out before the completion is called, so
    // the completion already sees the operation as finished.
    shareOperationInProgress = true;
    auto vault = store;
    auto service = thumbnailService;
    ++shareJobsRunning;
    startTask([=, this](platform::TaskContext& context) {
        // The single way out for errors: it lowers the counter, clears the progress flag and hands
        // over the error with no result. Each failing step returns right after it, so the
        // completion is not called twice.
        const auto fail = [this, completion](std::exception_ptr error) {
            postToMain([this, error, completion] {
                --shareJobsRunning;
                shareOperationInProgress = false;
                completion(std::nullopt, error);
            });
        };
        ShareCreationResult result;
        try {
            result = vault->createSharePackage(name, paths, code, std::set<std::string>(excluded.begin(), excluded.end()), expirySeconds);
        } catch (...) {
            return fail(std::current_exception());
        }
        // A new package has no earlier pictures, so this is a full export with nothing forced. It
        // runs before the list is published, and a file without a picture does not make the
        // creation fail.
        exportShareThumbnails(*vault, service.get(), result.package, false, {}, context.stop);
        std::vector<SharePackageSummary> list;
        try {
            list = vault->fetchSharePackages();
        } catch (...) {
            return fail(std::current_exception());
        }
        postToMain([this, list, result, completion] {
            --shareJobsRunning;
            sharePackages = list;
            // Started after the list holds the new package, so the refresh finds it in its
            // snapshot.
            refreshShareReviews();
            shareOperationInProgress = false;
            completion(result, nullptr);
        });
    });
}

// MARK: Thumbnails

void AppShellState::exportShareThumbnails(VaultStore& vault, thumbnails::ThumbnailService* service,
                                          const SharePackageSummary& package, bool incremental,
                                          const std::set<std::string>& forcedNodeIDs, std::stop_token stop) {
    // Writes a picture for each file node of the package into the folder of its manifest version.
    // It works from its arguments alone and reads no state of the shell, so workers can call it
    // directly. Without a thumbnail service there is nothing to do.
    if (!service) return;
    std::vector<VaultItem> all;
    try {
        all = vault.fetchAllItems();
    } catch (const std::exception&) {
        // Treated as no items.
    }
    // For nodes that name no source item, the managed path finds the item. Notes are left out, so
    // a note is never matched by its path.
    std::map<std::string, VaultItem> byPath;
    for (const auto& item : all)
        if (item.itemKind != "note") byPath[item.managedPath] = item;
    for (const auto* node : shareFileNodes(package.roots)) {
        // A stop returns from the whole method, so the pruning at the end is skipped as well and
        // earlier versions keep their folders.
        if (stop.stop_requested()) return;
        std::optional<VaultItem> item;
        // The item is looked up by id where the node has one, otherwise by path. A node whose item
        // cannot be found is passed over and the others go on.
        if (node->sourceItemID) {
            try {
                item = vault.fetchItem(*node->sourceItemID);
            } catch (const std::exception&) {
                continue;
            }
        } else {
            auto found = byPath.find(node->managedPath);
            if (found == byPath.end()) continue;
            item = found->second;
        }
        fs::path fileURL;
        try {
            fileURL = vault.itemFileURL(item->id);
        } catch (const std::exception&) {
            continue;
        }
        auto location = vault.shareThumbnailURL(package.id, package.manifestVersion, node->id);
        if (!location) continue;
        std::error_code ignored;
        // An incremental run skips a file whose picture exists, unless it is forced. With three
        // files, two of them having pictures and one of those two forced, it renders the forced
        // one and the missing one.
        if (incremental && !forcedNodeIDs.count(node->id) && fs::exists(*location, ignored)) continue;
        try {
            service->exportThumbnail(*item, fileURL, *location, stop);
        } catch (const std::exception&) {
            // A file without a picture is skipped.
        }
    }
    // Only a full export prunes here and now. Incremental runs leave earlier versions in place;
    // after a change of content, pruneShareThumbnailsLater takes care of them.
    if (!incremental) {
        try {
            vault.pruneShareThumbnails(package.id, package.manifestVersion);
        } catch (const std::exception&) {
        }
    }
}

// Copies pictures from the previous version's folder to the updated one, matched by node id. With
// no previous package or an unchanged version there is nothing to copy.
void AppShellState::carryForwardShareThumbnails(VaultStore& vault, const std::optional<SharePackageSummary>& previous,
                                                const SharePackageSummary& updated) {
    if (!previous || previous->manifestVersion == updated.manifestVersion) return;
    // The ids come from the updated tree, so pictures of files that were removed from the package
    // are not taken along.
    for (const auto& id : shareFileNodeIDs(updated.roots)) {
        auto oldPath = vault.shareThumbnailURL(updated.id, previous->manifestVersion, id);
        auto newPath = vault.shareThumbnailURL(updated.id, updated.manifestVersion, id);
        if (!oldPath || !newPath) continue;
        std::error_code error;
        // A file without an old picture is skipped, and a picture already made for the new version
        // is not replaced by an older one.
        if (!fs::exists(*oldPath, error) || fs::exists(*newPath, error)) continue;
        platform::makePrivateFolder(newPath->parent_path(), {}, error);
        // Copied only if the folder is there. The skip option covers a picture that another job
        // wrote since the check above. A failure is logged and the loop goes on; the export that
        // follows in both callers treats the picture as missing and tries to make it.
        if (!error) fs::copy_file(*oldPath, *newPath, fs::copy_options::skip_existing, error);
        if (error) logLine("Tessaril: share thumbnail carry-forward failed: " + error.message());
    }
}

void AppShellState::refreshShareThumbnails(const std::string& packageID) {
    if (!store) return;
    const auto* package = findPackage(sharePackages.get(), packageID);
    if (!package) return;
    auto vault = store;
    auto service = thumbnailService;
    ++shareJobsRunning;
    // The package is copied into the job because the pointer leads into the list, which may be
    // replaced while the job runs.
    startTask([this, vault, service, copy = *package](platform::TaskContext& context) {
        // Incremental with nothing forced: only the missing pictures of the listed version are
        // made, and existing ones are kept.
        exportShareThumbnails(*vault, service.get(), copy, true, {}, context.stop);
        std::optional<std::vector<SharePackageSummary>> list;
        try {
            list = vault->fetchSharePackages();
        } catch (const std::exception&) {
        }
        postToMain([this, list] {
            --shareJobsRunning;
            // Observers hear of the list once more even when the reload failed.
            sharePackages = list ? *list : sharePackages.get();
        });
    });
}

// MARK: Sharing menu

void AppShellState::sendAirDrop(const std::vector<std::string>&) {
    // No Linux service sends files to nearby devices: every send ends in the alert.
    activePresentation = WindowPresentation::error(text("share.airdrop.errorTitle"), text("share.airdrop.unavailable"));
}

void AppShellState::presentLocalShareCreation(const std::vector<std::string>& paths) {
    // The paths are set before the flag, so whatever reacts to the flag finds them in place.
    pendingSharePaths = paths;
    isShareCreationPresented = true;
}

}  // namespace tessaril

// The library facet's machinery (jobs, chains, the idle wait), its shared helpers, the toast, the importance
// refresh and the organisation reload with the graph readiness gate.

#include "app/library/LibraryFacet.hpp"

#include <atomic>
#include <chrono>

#include "localization/L10n.hpp"
#include "platform/Concurrency.hpp"
#include "platform/Log.hpp"

namespace tessaril {

// MARK: Machinery

AppShellState::LibraryFacet::~LibraryFacet() {
    // The stop comes before the timers go, so a trash wake-up already under way sees the request
    // and returns without posting a job.
    stop.request_stop();
    // The timers go first: their actions reach the shell.
    cameraSave.reset();
    undoExpiry.reset();
    trashLoop.reset();
}

void AppShellState::LibraryFacet::flowStarted() {
    std::lock_guard lock(mutex);
    ++runningFlows;
}

void AppShellState::LibraryFacet::flowEnded() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex);
        // Only the last flow to end releases the waiters: from 2 to 1 returns here, from 1 to 0
        // goes on. They are swapped out under the lock and posted after it is released, so no
        // outside code runs while the mutex is held.
        if (--runningFlows > 0) return;
        waiters.swap(idleWaiters);
    }
    for (auto& waiter : waiters) shell->postToMain(std::move(waiter));
}

std::shared_ptr<AppShellState::LibraryFacet> AppShellState::makeLibraryFacet(AppShellState* shell) {
    return std::make_shared<LibraryFacet>(shell);
}

// Does the destructor's teardown early, while others may still hold the shared facet. The
// destructor can safely repeat it, as resetting an empty pointer does nothing.
void AppShellState::stopLibraryFacet() {
    libraryFacet_->stop.request_stop();
    libraryFacet_->cameraSave.reset();
    libraryFacet_->undoExpiry.reset();
    libraryFacet_->trashLoop.reset();
}

void AppShellState::whenLibraryIdle(std::function<void()> done) {
    auto& facet = *libraryFacet_;
    {
        // The test and the queueing share one lock. Otherwise the last flow could end between
        // them, and the callback would wait for an end that has already passed.
        std::lock_guard lock(facet.mutex);
        if (facet.runningFlows > 0) {
            facet.idleWaiters.push_back(std::move(done));
            return;
        }
    }
    postToMain(std::move(done));
}

namespace library {
namespace {

// Counts a job from its start until its body (or the job itself, when it never ran) is gone.
struct FlowCount {
    AppShellState::LibraryFacet* facet;
    explicit FlowCount(AppShellState::LibraryFacet* facet) : facet(facet) { facet->flowStarted(); }
    ~FlowCount() { facet->flowEnded(); }
};

// The last stop for a job's exceptions. Stopped and CancellationError are normal endings and leave
// no trace; other standard exceptions are only logged. A body that wants the user to see an error
// must catch it and present it itself.
void runBody(AppShellState& shell, LibraryFlow& flow, const std::function<void(LibraryFlow&)>& body) {
    try {
        body(flow);
    } catch (const LibraryFlow::Stopped&) {
    } catch (const platform::CancellationError&) {
    } catch (const std::exception& error) {
        logError("ManualLinks", std::string("Library operation ended unexpectedly: ") + error.what());
    }
    (void)shell;
}

}  // namespace

AppShellState::Task startFlow(AppShellState& shell, std::function<void(LibraryFlow&)> body, int priority) {
    // Counted before the task is handed over, so whenLibraryIdle called right after startFlow
    // already waits for it. The count is shared because std::function copies its callable; it ends
    // when the last copy is destroyed, even if the task never ran.
    auto count = std::make_shared<FlowCount>(&shell.libraryFacet());
    return shell.startTask(
        [&shell, body = std::move(body), count](platform::TaskContext& context) {
            LibraryFlow flow(shell, context.stop);
            runBody(shell, flow, body);
        },
        priority);
}

void startChainedFlow(AppShellState& shell, platform::SerialExecutor& chain, std::function<void(LibraryFlow&)> body) {
    auto count = std::make_shared<FlowCount>(&shell.libraryFacet());
    chain.post([&shell, body = std::move(body), count] {
        // A default stop token never signals a stop, so a chained job cannot be cancelled singly.
        // The isStopping test lets jobs still queued at shutdown pass without running their body.
        LibraryFlow flow(shell, std::stop_token());
        if (flow.isStopping()) return;
        runBody(shell, flow, body);
    });
}

std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

std::string localizedTemplate(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

WindowPresentation errorAlert(const char* titleKey, const std::exception_ptr& error) {
    return WindowPresentation::error(localized(titleKey), L10n::userMessage(error));
}

void logError(const char* category, const std::string& line) {
    platform::log(platform::LogLevel::error, std::string("Tessaril.") + category, line);
}

// Counts afresh from items() instead of adjusting the old totals, so it must be called after the
// list has changed, and on the main thread.
void refreshVaultSummary(AppShellState& shell) {
    VaultSummary summary;
    for (const auto& item : shell.items()) {
        ++summary.itemCount;
        summary.totalBytes += item.sizeBytes;
    }
    shell.vaultSummary = summary;
}

void startOrganizationReload(AppShellState& shell) {
    if (shell.store) shell.reloadOrganizationData(false);
}

// Store errors are not caught here but reach the calling flow; if the folder read fails, the items
// are already published.
void republishListing(LibraryFlow& flow, VaultStore& store, bool folders) {
    auto all = store.fetchAllItems();
    flow.main([&] { flow.shell().items = all; });
    if (!folders) return;
    auto paths = store.fetchDirectoryPaths();
    flow.main([&] { flow.shell().directoryPaths = paths; });
}

// Runs on the calling flow's thread: store work happens here, and shell state is read and written
// only inside flow.main. Standard exceptions end in the log, so a failed update does not fail the
// operation that asked for it.
void refreshImportance(LibraryFlow& flow, const std::shared_ptr<VaultStore>& store, bool showsNotices) {
    auto& shell = flow.shell();
    if (!store) return;
    try {
        const auto pending = store->fetchImportancePendingWork();
        if (pending.kind == ImportanceUpdateCoordinator::PendingWork::Kind::none) return;
        std::optional<platform::Clock::SteadyTime> started;
        const platform::Clock& clock = *shell.libraryClock;
        // The start time is set only when the opening notice is shown; the closing one uses it to
        // decide whether to wait.
        if (pending.kind == ImportanceUpdateCoordinator::PendingWork::Kind::full && showsNotices) {
            started = clock.steadyNow();
            flow.main([&] {
                shell.postLibraryNotification(LightNotificationKind::info, localized("正在进行全量重要指数计算"), 10.0);
            });
        }
        const auto outcome = store->recomputeImportance();
        const auto detail = flow.main([&] { return shell.detailItem(); });
        if (detail) {
            const auto score = store->fetchImportanceScore(detail->id);
            flow.main([&] {
                // The user may have opened another item while the score was read. Without
                // comparing the ids, the old item's level would appear on the new one.
                const auto current = shell.detailItem();
                if (current && current->id == detail->id) shell.detailImportance = importanceLevel(score);
            });
        }
        const auto ids = flow.main([&] {
            std::vector<std::string> listed;
            listed.reserve(shell.items().size());
            for (const auto& item : shell.items()) listed.push_back(item.id);
            return listed;
        });
        std::map<std::string, double> scores;
        // With no items listed the query is skipped and the empty map is published, which clears
        // older scores.
        if (!ids.empty()) scores = store->fetchImportanceScores(ids);
        flow.main([&] {
            shell.linkImportanceScores = scores;
            // An item opened meanwhile whose own opening read its score before this recomputation would
            // keep showing that older level: it takes its recomputed one here (never the level of the item
            // read above, which is no longer shown).
            const auto current = shell.detailItem();
            if (!current || (detail && current->id == detail->id)) return;
            if (const auto found = scores.find(current->id); found != scores.end())
                shell.detailImportance = importanceLevel(found->second);
        });
        // The outcome decides here, not the pending kind read at the start: only a recomputation
        // that really was full is announced as one.
        if (showsNotices && outcome == ImportanceRecomputeOutcome::full) {
            // Keeps the opening notice up for at least 1.5 seconds. If the work took 400 ms, this
            // waits about 1.1 s more; after 3 s the deadline has passed and there is no wait.
            if (started) clock.sleepUntil(*started + std::chrono::milliseconds(1500), flow.jobStop());
            flow.main([&] {
                shell.postLibraryNotification(LightNotificationKind::success, localized("全量重要指数更新完成"));
            });
        }
    } catch (const LibraryFlow::Stopped&) {
        throw;
    } catch (const std::exception& error) {
        logError("ManualLinks", std::string("Importance update failed: ") + error.what());
        if (showsNotices)
            flow.main([&] {
                shell.postLibraryNotification(LightNotificationKind::warning, localized("重要指数暂未更新，稍后将重试"), 6.0);
            });
    }
}

}  // namespace library

// MARK: Toasts and the detail item

void AppShellState::postLibraryNotification(LightNotificationKind kind, const std::string& text,
                                            std::optional<double> duration) {
    // Without the kinded hook the text takes the plain route and is not checked here.
    if (!postKindedLightNotification) {
        postLightNotification(kind, text, duration);
        return;
    }
    try {
        // Built only to validate the parameters; the result is dropped. An invalid notice is
        // logged and not posted.
        LightNotification::make(kind, text, duration);
    } catch (const LightNotification::ValidationError& error) {
        library::logError("ManualLinks", "Invalid light notification parameters: " + error.localizedDescription());
        return;
    }
    postKindedLightNotification(kind, text, duration);
}

std::optional<VaultItem> AppShellState::detailItem() const {
    // An open note takes precedence over the active item.
    if (activeNote()) return activeNote();
    return activeItem();
}

// MARK: Importance

void AppShellState::refreshImportance(bool showsNotices, std::function<void()> done) {
    if (!store) {
        if (done) done();
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [vaultStore, showsNotices, done](LibraryFlow& flow) {
        library::refreshImportance(flow, vaultStore, showsNotices);
        // Also reached when the update failed with a standard exception, since the library
        // function has dealt with that.
        if (done) flow.main(done);
    });
}

// Completion is called without a test, so it must not be empty. No store and a failed read both
// give nullopt, and the caller cannot tell them apart.
void AppShellState::loadImportanceBreakdown(const std::string& itemID,
                                            std::function<void(std::optional<ImportanceBreakdown>)> completion) {
    if (!store) {
        completion(std::nullopt);
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [vaultStore, itemID, completion](LibraryFlow& flow) {
        std::optional<ImportanceBreakdown> breakdown;
        try {
            breakdown = vaultStore->fetchImportanceBreakdown(itemID);
        } catch (const std::exception&) {
            breakdown.reset();
        }
        flow.main([&] { completion(breakdown); });
    });
}

// MARK: Organisation reload and graph readiness

void AppShellState::reloadOrganizationData(bool notifyLayout) {
    if (!store) return;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, notifyLayout](LibraryFlow& flow) {
        try {
            // The links, the tag assignments and the item ids are read while the tags are.
            library::ConcurrentRead<std::vector<ItemLink>> linksRead([vaultStore] { return vaultStore->fetchLinks(); });
            library::ConcurrentRead<std::vector<ItemTagAssignment>> assignmentsRead(
                [vaultStore] { return vaultStore->fetchItemTagAssignments(); });
            library::ConcurrentRead<std::vector<std::string>> idsRead([vaultStore] { return vaultStore->fetchAllItemIDs(); });
            auto tags = vaultStore->fetchTagsWithUsage();
            // The tags are published ahead of the rest, so they stay updated even if one of the
            // reads below fails.
            flow.main([&] { allTags = tags; });
            auto links = linksRead.get();
            auto ids = idsRead.get();
            std::map<std::string, double> scores;
            if (!ids.empty()) scores = vaultStore->fetchImportanceScores(ids);
            auto assignments = assignmentsRead.get();
            flow.main([&] {
                allLinks = links;
                linkImportanceScores = scores;
                // A selected item missing from the ids just read no longer exists in the store, so
                // the selection is cleared.
                if (selectedLinkedItemID() &&
                    std::find(ids.begin(), ids.end(), *selectedLinkedItemID()) == ids.end())
                    selectedLinkedItemID = std::nullopt;
                // Assignments (i1,t1), (i1,t2), (i2,t1) become i1 with {t1,t2} and i2 with {t1}.
                // Repeated pairs collapse in the set, and an item without tags gets no entry.
                std::map<std::string, std::set<std::string>> grouped;
                for (const auto& assignment : assignments) grouped[assignment.itemID].insert(assignment.tagID);
                itemTagIDs = grouped;
                refreshFilterTags();
                // Set only after all reads succeeded: a first load that fails leaves the graph
                // gate closed.
                hasLoadedGraphOrganization = true;
                updateGraphReadiness();
                if (notifyLayout) {
                    // The new number differs from the last one even if links and scores came back
                    // unchanged, so the request still shows as a change.
                    relationshipGraphRefreshRevision = relationshipGraphRefreshRevision() + 1;
                    postLibraryNotification(LightNotificationKind::success, library::localized("连接布局已优化"));
                }
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法读取组织数据", failure); });
        }
    });
}

void AppShellState::updateGraphReadiness() {
    // The three loads may finish in any order; the gate opens on the call that finds all flags
    // set, and nothing here closes it again.
    if (!hasLoadedGraphItems || !hasLoadedGraphOrganization || !hasLoadedGraphPositions) return;
    isGraphDataReady = true;
    // An empty vault has no nodes to place, so its layout counts as ready at once.
    if (items().empty()) isGraphLayoutReady = true;
}

}  // namespace tessaril

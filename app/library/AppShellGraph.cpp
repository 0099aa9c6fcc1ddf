// The library facet's graph data: loading positions, groups, placements and the camera; the optimise request
// and the acceptance of a computed layout with its crossing check; position and camera saves; groups,
// placements and the single placement undo that lasts 8 seconds.

#include <chrono>
#include <cmath>
#include <ctime>

#include "app/library/LibraryFacet.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {
using library::localized;
using library::localizedTemplate;

namespace {

// Counted from the latest camera change, since updateGraphCamera restarts the timer on every call.
// Changes at 0, 100 and 200 ms lead to one write at about 600 ms, holding the last camera.
constexpr auto cameraSaveDelay = std::chrono::milliseconds(400);
constexpr auto placementUndoLifetime = std::chrono::seconds(8);
// Inclusive: with 300 candidate links the crossings are still counted, with 301 applyGraphLayout
// posts the info notice instead.
constexpr std::size_t crossingCheckLimit = 300;

// Should two placements carry the same itemID, the later one in the vector wins.
std::map<std::string, GraphItemPlacement> placementsByItem(const std::vector<GraphItemPlacement>& placements) {
    std::map<std::string, GraphItemPlacement> byItem;
    for (const auto& placement : placements) byItem[placement.itemID] = placement;
    return byItem;
}

// Monotonic rather than wall-clock time, so a clock adjustment cannot distort a measured duration.
// The value has no meaning as a date; use it only for differences.
double uptimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Re-reads the groups and placements; a failure is shown and never stops the caller.
void reloadGraphCollections(LibraryFlow& flow, const std::shared_ptr<VaultStore>& store) {
    auto& shell = flow.shell();
    if (!store) return;
    try {
        auto [groups, placements] = store->fetchGraphCollections();
        // Groups and placements are published in one main step, so nothing on the main side can
        // see new groups next to old placements.
        flow.main([&] {
            shell.graphGroups = groups;
            shell.graphItemPlacements = placementsByItem(placements);
        });
    } catch (const LibraryFlow::Stopped&) {
        // Stopped is the one exception that still reaches the caller. Caught by the handler below,
        // it would be shown as a read failure and the caller would carry on with its follow-up.
        throw;
    } catch (...) {
        const auto failure = std::current_exception();
        flow.main([&] { shell.activePresentation = library::errorAlert("无法读取连接分组", failure); });
    }
}

// One operation of the collection chain: store work, then the re-read and the follow-up; a failure shows its
// alert and skips both.
void runCollectionOperation(AppShellState& shell, const char* alertTitle, std::function<void(VaultStore&)> work,
                            std::function<void(LibraryFlow&)> followUp = {}) {
    // The copied pointer keeps this store alive for the flow and ties the operation to the store
    // that was open when it was requested, even if shell.store changes meanwhile.
    auto store = shell.store;
    if (!store) return;
    // The flow keeps alertTitle as a bare pointer and may read it long after this function has
    // returned, so callers must pass a string literal or other static text.
    library::startChainedFlow(shell, shell.libraryFacet().collectionChain,
                              [store, alertTitle, work, followUp](LibraryFlow& flow) {
                                  try {
                                      // The work receives just the store and runs outside
                                      // flow.main, so it must not touch shell state; anything that
                                      // does belongs in followUp.
                                      work(*store);
                                  } catch (...) {
                                      const auto failure = std::current_exception();
                                      flow.main([&] {
                                          flow.shell().activePresentation = library::errorAlert(alertTitle, failure);
                                      });
                                      return;
                                  }
                                  reloadGraphCollections(flow, store);
                                  // An empty std::function would throw when called, hence the
                                  // test. The follow-up also runs when the re-read failed, because
                                  // reloadGraphCollections shows that failure and returns
                                  // normally.
                                  if (followUp) followUp(flow);
                              });
}

// Must run on the main side, as it reads shell state. Items without a placement are left out, so
// the result can be shorter than itemIDs: for {a, b} with only a placed it holds just a. That is
// why the undo record keeps the full ID list beside it.
std::vector<GraphItemPlacement> previousPlacements(AppShellState& shell, const std::vector<std::string>& itemIDs) {
    std::vector<GraphItemPlacement> previous;
    for (const auto& id : itemIDs) {
        const auto found = shell.graphItemPlacements().find(id);
        if (found != shell.graphItemPlacements().end()) previous.push_back(found->second);
    }
    return previous;
}

}  // namespace

// MARK: Loading

void AppShellState::loadGraphLayout() {
    if (!store) return;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore](LibraryFlow& flow) {
        try {
            auto positions = vaultStore->fetchGraphNodePositions();
            // Each part is published as soon as it is read. If a later read fails, what was
            // already assigned stays in place and the alert is shown.
            flow.main([&] { graphNodePositions = positions; });
            auto [groups, placements] = vaultStore->fetchGraphCollections();
            flow.main([&] {
                graphGroups = groups;
                graphItemPlacements = placementsByItem(placements);
            });
            const auto camera = vaultStore->fetchGraphCamera();
            flow.main([&] {
                // Without a stored camera the current position and scale are left untouched.
                if (camera) {
                    relationshipGraphCamera = GraphPoint{camera->x, camera->y};
                    relationshipGraphScale = camera->scale;
                }
                // Reached only after all three reads have succeeded; a failure in any of them
                // leaves the flag and the readiness as they were.
                hasLoadedGraphPositions = true;
                updateGraphReadiness();
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法读取连接布局", failure); });
        }
    });
}

// MARK: Layout

void AppShellState::optimizeGraphLayout() {
    // This only raises the request; no layout is computed here. The optimising flag set below
    // blocks further requests until applyGraphLayout clears it.
    if (!isGraphDataReady() || !isGraphLayoutReady() || isGraphOptimizing() || items().empty()) return;
    isGraphOptimizing = true;
    auto& facet = *libraryFacet_;
    // A camera save still waiting from an earlier pan would otherwise write the old view after the
    // reset below. The reset camera is stored later, together with the layout, if applyGraphLayout
    // is asked to persist.
    if (facet.cameraSave) facet.cameraSave->cancel();
    selectedLinkedItemID = std::nullopt;
    relationshipGraphCamera = GraphPoint{0, 0};
    relationshipGraphScale = 1.0;
    // Raised last, so whatever reacts to the new revision finds the flag, selection and camera
    // already reset. A counter makes repeated requests distinguishable.
    relationshipGraphRefreshRevision = relationshipGraphRefreshRevision() + 1;
}

void AppShellState::applyGraphLayout(const std::map<std::string, GraphPoint>& positions, bool persist,
                                     const std::vector<ItemLink>& links) {
    // Must be read before the flag is cleared below; it decides whether the user is told about the
    // result.
    const bool wasOptimizing = isGraphOptimizing();
    // Old positions survive only for items that still have a placement, and new positions override
    // them. With old {a, b, c}, placements for a and b, and new {a, d}, the result is the new a,
    // the old b and the new d; c is dropped.
    std::map<std::string, GraphPoint> merged;
    for (const auto& [id, point] : graphNodePositions())
        if (graphItemPlacements().count(id)) merged[id] = point;
    for (const auto& [id, point] : positions) merged[id] = point;
    graphNodePositions = merged;
    isGraphLayoutReady = true;
    isGraphOptimizing = false;

    if (wasOptimizing) {
        // Crossings are judged on the freshly computed positions, not on the merged map, so a link
        // counts only if both of its ends were part of this layout.
        std::vector<ItemLink> candidates;
        for (const auto& link : links)
            if (positions.count(link.sourceItemID) && positions.count(link.targetItemID)) candidates.push_back(link);
        if (candidates.size() <= crossingCheckLimit) {
            const int crossings = library::crossingCount(positions, candidates);
            if (crossings == 0)
                postLibraryNotification(LightNotificationKind::success, localized("连接布局已优化"));
            else
                postLibraryNotification(LightNotificationKind::warning,
                                        localizedTemplate("app.layoutCrossings", {std::to_string(crossings)}), 6.0);
        } else {
            postLibraryNotification(LightNotificationKind::info, localized("布局已优化；连接较多，未逐一核验交叉"), 6.0);
        }
    }

    if (!persist || !store) return;
    // Taken before the flow is queued, so the logged time covers the wait behind earlier position
    // saves as well as the write.
    const double started = uptimeSeconds();
    // Captured now rather than inside the flow, so the camera saved is the one that goes with this
    // layout even if the user pans while the save is waiting.
    const auto camera = GraphCamera{relationshipGraphCamera.x, relationshipGraphCamera.y, relationshipGraphScale};
    const auto count = positions.size();
    auto vaultStore = store;
    library::startChainedFlow(*this, libraryFacet_->positionChain, [vaultStore, merged, camera, started, count](LibraryFlow& flow) {
        try {
            // Passes true with the whole merged map and a camera, whereas saveGraphNodePositions
            // passes false with just the moved nodes and no camera.
            vaultStore->saveGraphLayout(true, merged, camera);
            platform::log(platform::LogLevel::info, "Tessaril.GraphLayout",
                          "Saved " + std::to_string(count) + " graph positions in " +
                              std::to_string(uptimeSeconds() - started) + " seconds including queue wait");
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { flow.shell().activePresentation = library::errorAlert("无法保存连接布局", failure); });
        }
    });
}

void AppShellState::saveGraphNodePositions(const std::map<std::string, GraphPoint>& positions) {
    if (positions.empty() || !store) return;
    // Memory is updated at once, ahead of the write, so the nodes show their new place
    // immediately. A failed write raises an alert but does not move them back.
    graphNodePositions.modify([&](auto& current) {
        for (const auto& [id, point] : positions) current[id] = point;
    });
    auto vaultStore = store;
    // Shares positionChain with applyGraphLayout, so a node moved after an optimisation is saved
    // behind that layout and is not overwritten by it.
    library::startChainedFlow(*this, libraryFacet_->positionChain, [vaultStore, positions](LibraryFlow& flow) {
        try {
            vaultStore->saveGraphLayout(false, positions, std::nullopt);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { flow.shell().activePresentation = library::errorAlert("无法保存节点位置", failure); });
        }
    });
}

void AppShellState::updateGraphCamera(double x, double y, double scale) {
    relationshipGraphCamera = GraphPoint{x, y};
    relationshipGraphScale = scale;
    auto& facet = *libraryFacet_;
    if (facet.cameraSave) facet.cameraSave->cancel();
    if (!store) return;
    {
        // The timer callback reads these two fields outside the main side, hence the lock. Storing
        // the store with the camera makes sure a delayed write goes to the store the camera was
        // set for.
        std::lock_guard lock(facet.mutex);
        facet.pendingCamera = GraphCamera{x, y, scale};
        facet.cameraStore = store;
    }
    // The call object is built once and reused, so its callback reads the pending values from the
    // facet when it fires; captured values would stay those of the first change.
    if (!facet.cameraSave) {
        facet.cameraSave = std::make_unique<platform::DelayedCall>(*libraryClock, [this, &facet] {
            std::optional<GraphCamera> camera;
            std::shared_ptr<VaultStore> vaultStore;
            {
                // The values are copied under the lock and written after it is released, so a slow
                // write cannot hold up updateGraphCamera.
                std::lock_guard lock(facet.mutex);
                camera = facet.pendingCamera;
                vaultStore = facet.cameraStore;
            }
            if (!camera || !vaultStore || facet.stop.stop_requested()) return;
            try {
                vaultStore->saveGraphCamera(camera->x, camera->y, camera->scale);
            } catch (...) {
                const auto failure = std::current_exception();
                postToMain([this, failure] { activePresentation = library::errorAlert("无法保存画布位置", failure); });
            }
        });
    }
    facet.cameraSave->schedule(cameraSaveDelay);
}

// MARK: Groups

void AppShellState::createGraphGroup(const std::string& name, const std::vector<std::string>& itemIDs, double x, double y) {
    // A group is not created without items; the call ends silently, with no alert.
    if (itemIDs.empty()) return;
    // The arguments are captured by copy because the work runs after this call has returned. The
    // returned value is dropped, since the new group reaches the shell through the re-read.
    runCollectionOperation(*this, "无法创建分组",
                           [=](VaultStore& vaultStore) { (void)vaultStore.createGraphGroup(name, x, y, itemIDs); });
}

void AppShellState::renameGraphGroup(const std::string& groupID, const std::string& name) {
    runCollectionOperation(*this, "无法重命名分组",
                           [=](VaultStore& vaultStore) { vaultStore.renameGraphGroup(groupID, name); });
}

// A non-finite point writes nothing, yet the collections are still read again.
void AppShellState::moveGraphGroup(const std::string& groupID, double x, double y) {
    runCollectionOperation(*this, "无法移动分组",
                           [=](VaultStore& vaultStore) { vaultStore.setGraphGroupPosition(groupID, x, y); });
}

void AppShellState::moveGraphGroups(const std::map<std::string, GraphPoint>& positions) {
    // All positions go to the store in one call, followed by a single re-read, instead of one
    // operation per group.
    if (positions.empty()) return;
    runCollectionOperation(*this, "无法移动分组",
                           [=](VaultStore& vaultStore) { vaultStore.saveGraphGroupPositions(positions); });
}

void AppShellState::dissolveGraphGroup(const std::string& groupID) {
    // A pending undo is dropped once the group is gone, because its recorded placements may refer
    // to that group. If the deletion fails, the follow-up is skipped and the undo stays available.
    runCollectionOperation(
        *this, "无法解散分组", [=](VaultStore& vaultStore) { vaultStore.deleteGraphGroup(groupID); },
        [](LibraryFlow& flow) { flow.main([&] { flow.shell().graphPlacementUndo = std::nullopt; }); });
}

// MARK: Placements and undo

void AppShellState::placeGraphItems(const std::vector<std::string>& itemIDs,
                                    std::optional<GraphItemPlacement::Location> location,
                                    const std::optional<std::string>& groupID) {
    if (!store || itemIDs.empty()) return;
    auto vaultStore = store;
    library::startChainedFlow(*this, libraryFacet_->collectionChain, [vaultStore, itemIDs, location, groupID](LibraryFlow& flow) {
        auto& shell = flow.shell();
        // Taken inside the chained flow, not at the time of the call, so it includes the result of
        // operations queued earlier. If an item is moved from A to B and at once to C, the second
        // undo leads back to B.
        const auto previous = flow.main([&] { return previousPlacements(shell, itemIDs); });
        try {
            vaultStore->setGraphItemsLocation(itemIDs, location, groupID);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { shell.activePresentation = library::errorAlert("无法整理连接页面", failure); });
            return;
        }
        reloadGraphCollections(flow, vaultStore);
        // Recorded only after the store accepted the change; a failure returns above and leaves an
        // earlier undo record in place.
        flow.main([&] { shell.recordGraphPlacementUndo(itemIDs, previous); });
    });
}

void AppShellState::moveGraphItems(const std::vector<std::string>& itemIDs, const std::string& targetItemID) {
    if (!store || itemIDs.empty()) return;
    // Items cannot be placed before one of themselves: moving {a, b} before b is silently ignored.
    if (std::find(itemIDs.begin(), itemIDs.end(), targetItemID) != itemIDs.end()) return;
    auto vaultStore = store;
    library::startChainedFlow(*this, libraryFacet_->collectionChain, [vaultStore, itemIDs, targetItemID](LibraryFlow& flow) {
        auto& shell = flow.shell();
        const auto previous = flow.main([&] { return previousPlacements(shell, itemIDs); });
        try {
            vaultStore->moveGraphItemsBefore(itemIDs, targetItemID);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { shell.activePresentation = library::errorAlert("无法调整文件顺序", failure); });
            return;
        }
        reloadGraphCollections(flow, vaultStore);
        flow.main([&] { shell.recordGraphPlacementUndo(itemIDs, previous); });
    });
}

void AppShellState::recordGraphPlacementUndo(const std::vector<std::string>& itemIDs,
                                             const std::vector<GraphItemPlacement>& previous) {
    // A fresh ID per record lets the expiry below tell this record from one that replaced it.
    const auto id = platform::randomUUID();
    graphPlacementUndo = GraphPlacementUndo{id, itemIDs, previous};
    // One timer serves every record: rescheduling it gives the newest record its full 8 seconds, and an older
    // record has been replaced by then anyway.
    auto& facet = *libraryFacet_;
    {
        std::lock_guard lock(facet.mutex);
        facet.undoExpiryID = id;
    }
    if (!facet.undoExpiry) {
        facet.undoExpiry = std::make_unique<platform::DelayedCall>(*libraryClock, [this, &facet] {
            std::string expiring;
            {
                std::lock_guard lock(facet.mutex);
                expiring = facet.undoExpiryID;
            }
            postToMain([this, expiring] {
                // The comparison happens on the main side because the record may have changed
                // since the timer fired. If the timer picked up r1 and r2 was recorded before this
                // step ran, the IDs differ and r2 stays.
                if (graphPlacementUndo() && graphPlacementUndo()->id == expiring) graphPlacementUndo = std::nullopt;
            });
        });
    }
    facet.undoExpiry->schedule(placementUndoLifetime);
}

void AppShellState::undoGraphPlacement() {
    if (!store || !graphPlacementUndo()) return;
    // Copied before it is cleared. Clearing it up front makes a second undo request a no-op while
    // the first is still queued, but a failed restore does not bring the record back.
    const auto record = *graphPlacementUndo();
    graphPlacementUndo = std::nullopt;
    auto vaultStore = store;
    library::startChainedFlow(*this, libraryFacet_->collectionChain, [vaultStore, record](LibraryFlow& flow) {
        try {
            const std::set<std::string> ids(record.itemIDs.begin(), record.itemIDs.end());
            // Both the full ID set and the earlier placements are passed, so items that had no
            // placement before can be told apart from those that had one. The restore records no
            // undo of its own.
            vaultStore->restoreGraphPlacements(ids, record.previous);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { flow.shell().activePresentation = library::errorAlert("无法撤销整理", failure); });
            return;
        }
        reloadGraphCollections(flow, vaultStore);
    });
}

}  // namespace tessaril

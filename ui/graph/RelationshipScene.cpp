#include "ui/graph/RelationshipScene.hpp"

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QFontMetricsF>
#include <QGraphicsPathItem>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "graph/layout/GraphLabelText.hpp"
#include "vault/RecordDigest.hpp"
#include "graph/layout/GraphOrderings.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/graph/SceneItems.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/DecimalText.hpp"
#include "platform/Log.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/kit/Theme.hpp"

// The scene's input, layout runs, reflow, camera and culling. Its other parts live beside this file:
// SceneSprites.cpp, SceneGestures.cpp, SceneMenuAndKeys.cpp, GroupBubbles.cpp, NodePictures.cpp and
// SceneAnimations.cpp.
namespace tessaril::ui::canvas {

namespace RML = graph::RelationshipMapLayout;
using coordinates::offsetToQt;
using coordinates::toQt;
using graph::Point;
using namespace items;

namespace {

constexpr std::size_t kRenderLimit = 350;
constexpr double kRenderMargin = 180;
constexpr double kReflowSeconds = 0.8;

}  // namespace

RelationshipScene::RelationshipScene(const platform::Clock& clock, QObject* parent)
    : QGraphicsScene(parent), clock_(clock), actions_(clock) {
    setSceneRect(-5e6, -5e6, 1e7, 1e7);
    setItemIndexMethod(QGraphicsScene::NoIndex);
    QObject::connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange,
                     this, [this](const QString& itemID) { thumbnailChanged(itemID.toStdString()); });
}

RelationshipScene::~RelationshipScene() {
    layoutTask_.request_stop();
    for (auto& task : retiredTasks_) task.request_stop();
    if (layoutTask_.joinable()) layoutTask_.join();
    for (auto& task : retiredTasks_)
        if (task.joinable()) task.join();
}

void RelationshipScene::setViewportSize(QSizeF size) {
    if (size == viewportSize_) return;
    viewportSize_ = size;
    if (pendingLayout_ && size.width() >= 400 && size.height() >= 300) {
        auto pending = std::move(*pendingLayout_);
        pendingLayout_.reset();
        applyGraphInput(std::move(pending));
    }
    refreshVisibleElements(true);
}

bool RelationshipScene::isVisible(const std::string& id) const { return !visibleItemIDs_ || visibleItemIDs_->count(id); }

std::vector<std::string> RelationshipScene::visibleNodeOrder() const {
    std::vector<std::string> ordered;
    for (const auto& id : graph_.order)
        if (graph_.nodes.contains(id) && isVisible(id)) ordered.push_back(id);
    return ordered;
}

void RelationshipScene::setVisibleItemIDs(std::optional<std::set<std::string>> ids) {
    if (ids == visibleItemIDs_) return;
    visibleItemIDs_ = std::move(ids);
    if (visibleItemIDs_) {
        // Hidden items leave the selection (so the keys and menus never act on what is not shown); a hover
        // over anything the filter does not name ends, a group bubble's too.
        std::set<std::string> kept;
        for (const auto& id : selectedIDs_)
            if (visibleItemIDs_->count(id)) kept.insert(id);
        if (kept != selectedIDs_) setSelection(std::move(kept));
        if (hoveredID_ && !visibleItemIDs_->count(*hoveredID_)) clearHover();
    }
    for (auto it = renderedNodes_.begin(); it != renderedNodes_.end();) {
        if (isVisible(it->first)) {
            ++it;
            continue;
        }
        delete it->second;
        it = renderedNodes_.erase(it);
    }
    refreshVisibleElements(true);
    updateNodeHighlights();
}

// MARK: input and layout runs

void RelationshipScene::applyGraphInput(GraphInput input) {
    if (input.itemChanges) {
        applyItemChanges(std::move(input));
        return;
    }
    if (viewportSize_.width() < 400 || viewportSize_.height() < 300) {
        pendingLayout_ = std::move(input);
        lastItemsToken_.reset();
        return;
    }
    pendingLayout_.reset();
    ++wholeItemListInputs_;
    const int old = lastRefreshRevision_;
    const bool linksChanged = input.links != lastLinks_;
    const bool importanceChanged = input.importance != lastImportance_;
    const std::uint64_t listDigest = itemListDigest(input.items);
    const bool dataEqual = lastItemListDigest_ == listDigest && !linksChanged && !importanceChanged;
    const bool revisionChanged = input.refreshRevision != old;
    lastItemsToken_ = input.itemsToken;
    if (!revisionChanged && dataEqual) return;
    // A new revision lays everything out anew from the origin when it is forced or follows an earlier one;
    // otherwise the saved positions and the page's camera are kept.
    const bool resetPositions = revisionChanged && (input.forceOptimize || old >= 0);
    // A first layout with nothing saved to go by opens on its leading node.
    const bool autoOptimize = input.forceOptimize ||
                              (graph_.nodes.empty() && input.restoredPositions.empty() && groupPositions_.empty() &&
                               !input.links.empty() && input.initialCamera == Point{});
    auto oldDigests = std::move(lastItemDigests_);
    lastRefreshRevision_ = input.refreshRevision;
    rememberItems(input.items, listDigest);
    lastLinks_ = input.links;  // the page hands the links it displays
    lastImportance_ = input.importance;
    crownedIDs_ = graph::crownedItemIDs(input.importance);
    // Once the first layout's pictures are ready, the same revision only patches the nodes (also an empty graph).
    if (!revisionChanged && !preparingInitialTextures_) {
        std::vector<std::string> removed;
        for (const auto& [id, digest] : oldDigests)
            if (!lastItemDigests_.contains(id)) removed.push_back(id);
        std::vector<const VaultItem*> candidates;
        candidates.reserve(input.items.size());
        for (const auto& item : input.items) candidates.push_back(&item);
        updateNodes(removed, candidates, input.importance, input.restoredPositions, linksChanged,
                    importanceChanged);
        return;
    }
    if (resetPositions) setCamera({{0, 0}, 1});
    else setCamera({input.initialCamera, clampScale(input.initialScale)});
    const bool forceOptimize = input.forceOptimize;
    startLayout(std::move(input), resetPositions, autoOptimize, forceOptimize);
}

std::uint64_t RelationshipScene::itemListDigest(const std::vector<VaultItem>& items) {
    // The records' digests folded in order (FNV-1a over 64-bit words), so that a reordered list differs too.
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const auto& item : items) digest = (digest ^ recordDigest(item)) * 0x100000001b3ULL;
    return (digest ^ static_cast<std::uint64_t>(items.size())) * 0x100000001b3ULL;
}

void RelationshipScene::rememberItems(const std::vector<VaultItem>& items, std::uint64_t listDigest) {
    lastItemDigests_.clear();
    lastItemDigests_.reserve(items.size());
    for (const auto& item : items) lastItemDigests_[item.id] = recordDigest(item);
    lastItemCount_ = items.size();
    lastItemListDigest_ = listDigest;
}

bool RelationshipScene::takesItemChanges(std::uint64_t itemsToken, int refreshRevision) const {
    return lastItemsToken_ == itemsToken && refreshRevision == lastRefreshRevision_ && !pendingLayout_ &&
           viewportSize_.width() >= 400 && viewportSize_.height() >= 300 && !graph_.nodes.empty() &&
           graph_.nodes.size() == lastItemCount_ && lastItemDigests_.size() == lastItemCount_ &&
           !hasRunningLayout();
}

void RelationshipScene::applyItemChanges(GraphInput input) {
    // Only the changed items are looked at; what the scene keeps of the list is patched in place (its order
    // is not kept: nothing here depends on it, and a whole list handed later counts as different).
    auto& changes = *input.itemChanges;
    lastItemsToken_ = input.itemsToken;
    std::vector<std::string> removed;
    for (const auto& id : changes.removed) {
        const auto found = lastItemDigests_.find(id);
        if (found == lastItemDigests_.end()) continue;
        lastItemDigests_.erase(found);
        --lastItemCount_;
        removed.push_back(id);
    }
    std::vector<const VaultItem*> candidates;
    for (auto& item : changes.changed) {
        const std::uint64_t digest = recordDigest(item);
        const auto found = lastItemDigests_.find(item.id);
        if (found == lastItemDigests_.end()) {
            lastItemDigests_.emplace(item.id, digest);
            ++lastItemCount_;
        } else {
            found->second = digest;
        }
        candidates.push_back(&item);
    }
    if (!removed.empty() || !candidates.empty()) lastItemListDigest_.reset();
    const bool linksChanged = input.links != lastLinks_;
    const bool importanceChanged = input.importance != lastImportance_;
    if (removed.empty() && candidates.empty() && !linksChanged && !importanceChanged) return;
    lastLinks_ = input.links;
    lastImportance_ = input.importance;
    crownedIDs_ = graph::crownedItemIDs(input.importance);
    updateNodes(removed, candidates, input.importance, input.restoredPositions, linksChanged, importanceChanged);
}

void RelationshipScene::updateNodes(const std::vector<std::string>& removed,
                                    const std::vector<const VaultItem*>& candidates, const ImportanceMap& importance,
                                    const PositionMap& restored, bool linksChanged, bool importanceChanged) {
    if (!removed.empty()) {
        const std::unordered_set<std::string> gone(removed.begin(), removed.end());
        const auto previousSelection = selectedIDs_;
        for (const auto& id : removed) {
            removeSprite(id);
            textures_.erase(id);
            placeholderKeys_.erase(id);
            if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) {
                grid_.remove(id, found->second.position);
                graph_.nodes.erase(found);
            }
            selectedIDs_.erase(id);
        }
        // The graph's order keeps the removed ids (it only grows until the next full layout); its readers skip
        // ids without a node. The page hears of the smaller selection; nothing stays hovered or targeted, and
        // an open menu's node commands no longer act on a node that has gone.
        publishSelectionChange(previousSelection);
        if (hoveredID_ && gone.contains(*hoveredID_)) clearHover();
        if (candidateCenterID_ && gone.contains(*candidateCenterID_)) candidateCenterID_.reset();
        if (contextNodeID_ && gone.contains(*contextNodeID_)) contextNodeID_.reset();
    }
    // Changed items first; the new ones are only gathered, in the items' order.
    std::vector<const VaultItem*> missing;
    for (const VaultItem* candidate : candidates) {
        const VaultItem& item = *candidate;
        auto found = graph_.nodes.find(item.id);
        if (found == graph_.nodes.end()) {
            missing.push_back(candidate);
            continue;
        }
        if (found->second.item == item) continue;
        const VaultItem before = std::move(found->second.item);
        found->second.item = item;
        // The drawn node stays: only what changed is redrawn (a new modification time keeps the picture).
        updateDrawnItem(item.id, before);
    }
    // Changed importance resizes the drawn nodes in place, before new nodes look for room among them.
    if (importanceChanged) applyImportance(importance);
    std::vector<VaultItem> added;
    PositionMap placed;
    // New nodes are placed among the final positions of a running reflow, not its passing ones. A drop's
    // point serves this one insertion, whether or not any new item still needs a place.
    std::optional<Point> dropPoint;
    if (!missing.empty()) {
        applyLayoutReflow();
        dropPoint = std::exchange(pendingExternalDropPoint_, std::nullopt);
    }
    for (const VaultItem* candidate : missing) {
        const VaultItem& item = *candidate;
        // An item with a saved position (one dropped back from a drawer, say) goes exactly there.
        if (auto at = restored.find(item.id); at != restored.end() && graph::isFinite(at->second)) {
            RML::Node node{item, std::nullopt, at->second};
            if (auto value = importance.find(item.id); value != importance.end()) node.importance = value->second;
            graph_.nodes.emplace(item.id, std::move(node));
            graph_.order.push_back(item.id);
            grid_.insert(item.id, at->second);
            placed[item.id] = at->second;
            continue;
        }
        added.push_back(item);
    }
    // Edges are rebuilt only when there is something new to draw between.
    const bool rebuild = linksChanged || !removed.empty() || !missing.empty();
    if (!added.empty()) {
        // The other new items go into the view, nearest a file drop's point or else the camera, clear of
        // groups, drawers, the stash button, nodes, labels and links.
        const Point preferred = dropPoint.value_or(camera_.position);
        auto placement = makeCanvasPlacement(camera_.position, camera_.scale);
        std::vector<ItemLink> links = layoutLinks(lastLinks_);
        // Placed before the call returns, however many arrive (5,000 new notes take about 0.16 s), so the
        // page hears of every new position in the same batch as the restored ones.
        RML::placeInViewport(added, graph_, grid_, importance, placement, links, preferred);
        for (const auto& item : added)
            if (auto found = graph_.nodes.find(item.id); found != graph_.nodes.end())
                placed[item.id] = found->second.position;
    }
    if (!placed.empty()) reportMoved(placed);
    if (rebuild) rebuildEdges();
    if (importanceChanged) updateCrowns();
    refreshVisibleElements(true);
    runPendingCelebration();
    runPendingRetraction();
}

bool RelationshipScene::hasRunningLayout() const { return layoutTask_.joinable(); }

std::vector<ItemLink> RelationshipScene::layoutLinks(const std::vector<ItemLink>& links) const {
    std::vector<ItemLink> result;
    for (const auto& link : groupAnchorLinks_.value_or(std::vector<ItemLink>{}))
        if (link.kind == ItemLink::Kind::manual) result.push_back(link);
    result.insert(result.end(), links.begin(), links.end());
    return result;
}

void RelationshipScene::startLayout(GraphInput input, bool resetPositions, bool autoOptimize, bool forceOptimize) {
    const int generation = ++layoutGeneration_;
    RML::LayoutInput request;
    request.links = input.links;
    request.importance = input.importance;
    if (!resetPositions) request.restoredPositions = input.restoredPositions;
    request.semantic = useSemanticLayout;
    request.canvasSize = {viewportSize_.width(), viewportSize_.height()};
    request.center = camera_.position;
    // Groups standing on the canvas, the view and the drawn links are kept clear of unless everything is laid
    // out and optimised anew (groups) or the camera goes back to the origin (the view).
    if (!forceOptimize)
        for (const auto& [id, centre] : groupPositions_) request.groupCenters.push_back(centre);
    if (!resetPositions) request.placement = makeCanvasPlacement(input.initialCamera, input.initialScale);
    request.obstacleLinks = layoutLinks(input.links);
    // Label sizes are measured here, on the main thread, and handed to the worker as plain values.
    auto sizes = std::make_shared<std::unordered_map<std::string, graph::Size>>();
    const bool optimize = forceOptimize;
    if (optimize) {
        const QFontMetricsF metrics(uiFont(11));
        for (const auto& item : input.items) {
            const std::string shown = graph::graphShortName(item.name);
            (*sizes)[shown] = {metrics.horizontalAdvance(QString::fromStdString(shown)), metrics.height()};
        }
    }
    // The records go to the worker as they are: the scene keeps only their digests.
    request.items = std::move(input.items);
    const bool firstLayout = graph_.nodes.empty();
    preparingInitialTextures_ = firstLayout;
    LayoutInstall install;
    install.animated = !firstLayout;
    install.focusFirstNode = autoOptimize;
    install.optimized = forceOptimize;
    install.camera = camera_;
    install.started = clock_.steadyNow();
    if (layoutTask_.joinable()) {
        layoutTask_.request_stop();
        retiredTasks_.push_back(std::move(layoutTask_));
    }
    QPointer<RelationshipScene> self(this);
    const platform::Clock* clock = &clock_;
    const ItemLink::Kind laidOut = useSemanticLayout ? ItemLink::Kind::semantic : ItemLink::Kind::manual;
    layoutTask_ = std::jthread([self, request = std::move(request), sizes, optimize, laidOut, generation, firstLayout,
                                install, clock](std::stop_token stop) mutable {
        RML::LayoutLimits limits;
        limits.clock = clock;
        limits.stop = stop;
        RML::Result result = RML::layout(std::move(request), limits);
        if (optimize && !stop.stop_requested()) {
            // The optimiser follows the links the layout was made along.
            std::vector<ItemLink> kept;
            for (const auto& link : result.edges)
                if (link.kind == laidOut) kept.push_back(link);
            const auto measurer = [sizes](const std::string& text) {
                auto found = sizes->find(text);
                return found == sizes->end() ? graph::Size{0, 0} : found->second;
            };
            RML::optimizeLabelClearance(result.nodes, kept, result.order, measurer, limits);
        }
        graph::RelationshipSpatialGrid grid(240);
        for (const auto& id : result.order)
            if (auto found = result.nodes.find(id); found != result.nodes.end()) grid.insert(id, found->second.position);
        if (stop.stop_requested()) return;
        // Queued to the application's thread; dropped when the scene is gone or a newer layout started meanwhile.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, result = std::move(result), grid = std::move(grid), generation, firstLayout, install]() mutable {
                if (!self || self->layoutGeneration_ != generation) return;
                if (self->layoutTask_.joinable()) self->layoutTask_.join();
                if (firstLayout)
                    self->prepareInitialThumbnails(std::move(result), std::move(grid), generation, install);
                else
                    self->installLayout(std::move(result), grid, install, false);
            },
            Qt::QueuedConnection);
    });
}

void RelationshipScene::prepareInitialThumbnails(RML::Result result, graph::RelationshipSpatialGrid grid, int generation,
                                                 LayoutInstall install) {
    const auto started = clock_.steadyNow();
    // The area the install's camera will show, and the nodes in it the memory cache cannot picture yet.
    const GraphCamera first = plannedCamera(result, install);
    auto candidates = graph::warmUpCandidates(
        result.nodes, grid, [this](const std::string& id) { return isVisible(id); }, first.position, first.scale,
        {viewportSize_.width(), viewportSize_.height()});
    auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
    std::vector<VaultItem> requests;
    auto keys = std::make_shared<std::unordered_map<std::string, QString>>();
    for (const auto& id : candidates) {
        const VaultItem& item = result.nodes.at(id).item;
        std::string extension = item.fileExtension;
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (!thumbnails::showsPreviewImage(extension)) continue;
        const QString key = memory.cacheKey(item);
        if (memory.cache().image(key)) continue;
        (*keys)[id] = key;
        requests.push_back(item);
    }
    // The files are read off the main thread; a newer layout or the scene's end stops the reads.
    QPointer<RelationshipScene> self(this);
    layoutTask_ = std::jthread([self, requests = std::move(requests), keys, layout = thumbnailLayout_,
                                result = std::move(result), grid = std::move(grid), candidates = std::move(candidates),
                                generation, install, started](std::stop_token stop) mutable {
        auto loaded = thumbnails::loadGraphThumbnails(requests, layout, stop);
        if (stop.stop_requested()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, loaded = std::move(loaded), keys, requestCount = requests.size(), result = std::move(result),
             grid = std::move(grid), candidates = std::move(candidates), generation, install, started]() mutable {
                if (!self || self->layoutGeneration_ != generation) return;
                if (self->layoutTask_.joinable()) self->layoutTask_.join();
                auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
                for (const auto& [id, image] : loaded)
                    if (auto key = keys->find(id); key != keys->end()) memory.cache().setImage(image, key->second);
                // The sprites made by the install below find these pictures instead of placeholders.
                for (const auto& id : candidates) {
                    const QString key = memory.cacheKey(result.nodes.at(id).item);
                    if (auto image = memory.cache().image(key)) self->storeNodePicture(id, key, QPixmap::fromImage(*image));
                }
                const double seconds = std::chrono::duration<double>(self->clock_.steadyNow() - started).count();
                platform::log(platform::LogLevel::info, "GraphStartup",
                              "Initial thumbnail preparation: " + platform::fixedDecimal(seconds, 3) +
                                  " s, candidates: " + std::to_string(candidates.size()) +
                                  ", disk requests: " + std::to_string(requestCount) +
                                  ", disk hits: " + std::to_string(loaded.size()));
                self->installLayout(std::move(result), grid, install, true);
            },
            Qt::QueuedConnection);
    });
}

void RelationshipScene::installLayout(RML::Result result, const graph::RelationshipSpatialGrid& grid,
                                      const LayoutInstall& install, bool initial) {
    preparingInitialTextures_ = false;
    applyLayout(std::move(result), grid, install.animated, true, install.focusFirstNode, install.optimized, install.camera.position,
                install.camera.scale);
    // The layout's thread and the replaced nodes leave their records' memory free in the heap's arenas.
    platform::requestHeapTrim();
    if (!initial) return;
    const double seconds = std::chrono::duration<double>(clock_.steadyNow() - install.started).count();
    platform::log(platform::LogLevel::info, "GraphStartup",
                  "Initial layout + cached thumbnails + node creation: " + platform::fixedDecimal(seconds, 3) +
                      " s, rendered nodes: " + std::to_string(renderedNodes_.size()));
}

GraphCamera RelationshipScene::plannedCamera(const RML::Result& result, const LayoutInstall& install) const {
    GraphCamera plan;
    if (install.optimized) {
        std::vector<Point> focus;
        for (const auto& [id, node] : result.nodes)
            if (isVisible(id)) focus.push_back(node.position);
        if (focus.empty())
            for (const auto& [id, node] : result.nodes) focus.push_back(node.position);
        plan = {{0, 0}, 1};
        if (!focus.empty() && viewportSize_.width() > 0 && viewportSize_.height() > 0) {
            double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
            for (const Point& p : focus) {
                minX = std::min(minX, p.x);
                maxX = std::max(maxX, p.x);
                minY = std::min(minY, p.y);
                maxY = std::max(maxY, p.y);
            }
            plan.position = {(minX + maxX) / 2, (minY + maxY) / 2};
        }
        return plan;
    }
    plan.position = install.camera.position;
    if (install.focusFirstNode && !result.order.empty())
        if (auto found = result.nodes.find(result.order.front()); found != result.nodes.end())
            plan.position = found->second.position;
    plan.scale = clampScale(install.camera.scale);
    return plan;
}

// MARK: installation and reflow

void RelationshipScene::applyLayout(RML::Result result, const graph::RelationshipSpatialGrid& grid, bool animated,
                                    bool report, bool focusFirstNode, bool optimized, Point cameraPoint,
                                    double cameraScale) {
    applyLayoutReflow();
    if (animated) clearHover();
    actions_.remove("dropSeparation");
    PositionMap oldPositions;
    for (const auto& [id, node] : graph_.nodes) oldPositions[id] = node.position;
    const bool animate = animated && !oldPositions.empty() && !views().isEmpty() && !reduceMotion;
    std::set<std::string> renderSet;
    if (result.nodes.size() > 2500) {
        for (const auto& [id, sprite] : renderedNodes_) renderSet.insert(id);
    } else {
        for (const auto& [id, node] : result.nodes) renderSet.insert(id);
    }
    const GraphCamera cameraStart = camera_;
    PositionMap targets;
    for (const auto& [id, node] : result.nodes) targets[id] = node.position;
    // A forced, optimised layout places the groups again around the new nodes.
    if (optimized) placeGroupsAfterLayout(result);
    LayoutInstall install;
    install.focusFirstNode = focusFirstNode;
    install.optimized = optimized;
    install.camera = {cameraPoint, cameraScale};
    const GraphCamera plan = plannedCamera(result, install);
    // The old nodes are moved aside, not copied: the reflow below only compares them with the new ones.
    const auto old = std::move(graph_.nodes);
    graph_ = std::move(result);
    if (animate) {
        for (auto it = renderedNodes_.begin(); it != renderedNodes_.end();) {
            const auto target = targets.find(it->first);
            const auto before = old.find(it->first);
            const bool resized = target != targets.end() && before != old.end() &&
                                 RML::nodeDiameter(before->second.importance) !=
                                     RML::nodeDiameter(graph_.nodes.at(it->first).importance);
            if (target == targets.end()) {
                QGraphicsItem* sprite = it->second;
                it = renderedNodes_.erase(it);
                actions_.run("fadeOut." + spriteName(sprite).toStdString(), 0.2,
                             [sprite](double e) { sprite->setOpacity(1 - e / 0.2); }, [sprite] { delete sprite; });
                continue;
            }
            if (resized || before == old.end()) {
                delete it->second;
                it = renderedNodes_.erase(it);
                continue;
            }
            // A sprite of the same size stays and takes the item's changes in place.
            updateDrawnItem(it->first, before->second.item);
            ++it;
        }
        graph::RelationshipSpatialGrid startGrid(240);
        for (auto& [id, node] : graph_.nodes) {
            const auto before = oldPositions.find(id);
            if (renderSet.count(id) && before != oldPositions.end()) node.position = before->second;
            startGrid.insert(id, node.position);
        }
        grid_ = std::move(startGrid);
    } else {
        grid_ = grid;
        for (auto& [id, sprite] : renderedNodes_) delete sprite;
        renderedNodes_.clear();
        for (auto& [id, edge] : renderedEdges_) delete edge;
        renderedEdges_.clear();
    }
    setSelectedGroupIDs({});
    const auto previous = selectedIDs_;
    selectedIDs_.clear();
    publishSelectionChange(previous);
    selectedEdgeID_.reset();
    if (!animate) {
        // Only a first layout that drew something fades in; an empty one leaves the scene as it is.
        if (oldPositions.empty() && !graph_.nodes.empty() && !views().isEmpty()) {
            initialEntrancePending_ = true;
            setSceneOpacity(reduceMotion ? 1 : 0);
        }
        setCamera(plan);
        rebuildEdges();
        refreshVisibleElements(true);
        runPendingCelebration();
        runPendingRetraction();
        if (layoutApplied) layoutApplied(targets, report);
        return;
    }
    rebuildEdges();
    updateCrowns();
    pendingLayoutCompletion_ = std::make_pair(targets, report);
    LayoutReflow reflow;
    for (const auto& [id, p] : targets) {
        if (!renderSet.count(id)) continue;
        reflow.targets[id] = p;
        if (auto before = oldPositions.find(id); before != oldPositions.end()) reflow.starts[id] = before->second;
        else reflow.newIDs.insert(id);
    }
    // Nodes outside the render set jump straight to their targets.
    for (const auto& [id, p] : targets)
        if (!renderSet.count(id)) moveNode(id, p);
    reflow.cameraStart = cameraStart;
    reflow.cameraTarget = plan;
    reflow_ = std::move(reflow);
    refreshVisibleElements(false);
    for (const auto& id : reflow_->newIDs)
        if (auto sprite = renderedNodes_.find(id); sprite != renderedNodes_.end()) sprite->second->setOpacity(0);
    actions_.run(
        "layoutReflow", kReflowSeconds,
        [this](double elapsed) { stepLayoutReflow(std::clamp(elapsed / kReflowSeconds, 0.0, 1.0)); },
        [this] { applyLayoutReflow(); });
}

void RelationshipScene::moveNode(const std::string& id, Point to) {
    auto found = graph_.nodes.find(id);
    if (found == graph_.nodes.end()) return;
    grid_.move(id, found->second.position, to);
    found->second.position = to;
    if (auto sprite = renderedNodes_.find(id); sprite != renderedNodes_.end()) sprite->second->setPos(toQt(to));
}

void RelationshipScene::stepLayoutReflow(double t) {
    if (!reflow_) return;
    const double e = smoothstep(std::clamp(t, 0.0, 1.0));
    for (const auto& [id, target] : reflow_->targets) {
        const auto start = reflow_->starts.find(id);
        moveNode(id, start == reflow_->starts.end() ? target : lerp(start->second, target, e));
    }
    const auto& a = reflow_->cameraStart;
    const auto& b = reflow_->cameraTarget;
    setCamera({lerp(a.position, b.position, e), a.scale + e * (b.scale - a.scale)}, false);
    // Restyles every drawn edge against the moved nodes in one pass over the links.
    refreshVisibleElements(true);
    for (const auto& id : reflow_->newIDs)
        if (auto sprite = renderedNodes_.find(id); sprite != renderedNodes_.end()) sprite->second->setOpacity(t);
}

void RelationshipScene::applyLayoutReflow() {
    if (!reflow_) return;
    actions_.remove("layoutReflow");
    stepLayoutReflow(1);
    reflow_.reset();
    if (cameraChanged) cameraChanged(camera_.position, camera_.scale);
    if (pendingLayoutCompletion_) {
        auto completion = std::move(*pendingLayoutCompletion_);
        pendingLayoutCompletion_.reset();
        if (layoutApplied) layoutApplied(completion.first, completion.second);
    }
}

// MARK: camera

void RelationshipScene::setCamera(GraphCamera camera, bool report) {
    camera.scale = clampScale(camera.scale);
    if (!graph::isFinite(camera.position)) return;
    const bool scaleChanged = camera.scale != camera_.scale;
    camera_ = camera;
    emit cameraMoved();
    if (scaleChanged)
        for (const auto& [id, sprite] : renderedNodes_) updateNodeLabel(sprite, id);
    if (report && cameraChanged) cameraChanged(camera_.position, camera_.scale);
}

void RelationshipScene::glideCamera(Point to, double scale, double duration, const std::string& key,
                                    JumpReport jumpReport) {
    // An earlier glide must not carry on after a jump: it would pull the camera back and report again.
    actions_.remove(key);
    const GraphCamera start = camera_;
    const GraphCamera target{to, clampScale(scale)};
    if (reduceMotion || duration <= 0) {
        const bool reportFirst = jumpReport == JumpReport::beforeRefresh;
        setCamera(target, reportFirst);
        refreshVisibleElements(true);
        if (!reportFirst && cameraChanged) cameraChanged(camera_.position, camera_.scale);
        return;
    }
    actions_.run(
        key, duration,
        [this, start, target, duration](double elapsed) {
            const double e = smoothstep(std::clamp(elapsed / duration, 0.0, 1.0));
            setCamera({lerp(start.position, target.position, e), start.scale + e * (target.scale - start.scale)}, false);
            refreshVisibleElements(false);
        },
        [this] {
            if (cameraChanged) cameraChanged(camera_.position, camera_.scale);
            refreshVisibleElements(true);
        });
}

void RelationshipScene::finishEntranceAndReflow() {
    endEntrance();
    applyLayoutReflow();
}

void RelationshipScene::zoom(double factor, QPointF viewAnchor) {
    finishEntranceAndReflow();
    const double scale = clampScale(camera_.scale * factor);
    if (std::abs(scale - camera_.scale) <= 0.0001) return;
    // Refuse a zoom out that would bring more than the render limit into the new viewport's cells.
    if (scale > camera_.scale) {
        const graph::Rect next = graph::Rect::centered(camera_.position, viewportSize_.width() * scale,
                                                       viewportSize_.height() * scale);
        if (grid_.itemIDs(next).size() > kRenderLimit) return;
    }
    // The scene point under the anchor stays put.
    const double ax = viewAnchor.x() - viewportSize_.width() / 2;
    const double ay = viewportSize_.height() / 2 - viewAnchor.y();
    const Point fixed{camera_.position.x + ax * camera_.scale, camera_.position.y + ay * camera_.scale};
    setCamera({{fixed.x - ax * scale, fixed.y - ay * scale}, scale});
    refreshVisibleElements(true);
}

void RelationshipScene::scrollCamera(double dx, double dy) {
    finishEntranceAndReflow();
    setCamera({{camera_.position.x - dx * camera_.scale, camera_.position.y + dy * camera_.scale}, camera_.scale});
    refreshVisibleElements(true);
}

// MARK: culling

graph::Rect RelationshipScene::visibleRect(double margin) const {
    return graph::Rect::centered(camera_.position, viewportSize_.width() * camera_.scale,
                                 viewportSize_.height() * camera_.scale)
        .grown(margin);
}

void RelationshipScene::refreshVisibleElements(bool final) {
    // The first layout draws and reports its nodes itself once their pictures are ready.
    if (preparingInitialTextures_ || viewportSize_.isEmpty()) return;
    const graph::Rect rect = visibleRect(kRenderMargin);
    std::vector<std::string> candidates;
    for (const auto& id : grid_.itemIDs(rect)) {
        if (!isVisible(id)) continue;
        auto found = graph_.nodes.find(id);
        if (found != graph_.nodes.end() && rect.contains(found->second.position)) candidates.push_back(id);
    }
    const Point c = camera_.position;
    std::sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
        const double da = graph::distance(graph_.nodes.at(a).position, c);
        const double db = graph::distance(graph_.nodes.at(b).position, c);
        if (da != db) return da < db;
        return graph::orderings::stringBefore(a, b);
    });
    if (candidates.size() > kRenderLimit) {
        const bool currentBeyond = findCurrentID_ &&
                                   std::find(candidates.begin() + kRenderLimit, candidates.end(), *findCurrentID_) !=
                                       candidates.end();
        candidates.resize(kRenderLimit);
        if (currentBeyond) candidates.back() = *findCurrentID_;
    }
    const std::set<std::string> keep(candidates.begin(), candidates.end());
    // A hovered node that is no longer drawn is no longer under the pointer's care.
    if (hoveredID_ && !keep.count(*hoveredID_) && !groupVisuals_.count(*hoveredID_)) clearHover();
    for (auto it = renderedNodes_.begin(); it != renderedNodes_.end();) {
        if (keep.count(it->first)) {
            ++it;
            continue;
        }
        delete it->second;
        it = renderedNodes_.erase(it);
    }
    for (const auto& id : candidates) {
        if (renderedNodes_.count(id)) continue;
        QGraphicsItem* sprite = makeNodeSprite(graph_.nodes.at(id));
        addItem(sprite);
        renderedNodes_[id] = sprite;
    }
    renderedOrder_ = std::move(candidates);
    // Edges between two drawn nodes: a hub's links to culled nodes would otherwise fill the view.
    for (const auto& link : lastLinks_) {
        const bool drawn = renderedNodes_.count(link.sourceItemID) && renderedNodes_.count(link.targetItemID);
        auto edge = renderedEdges_.find(link.id);
        if (drawn && edge == renderedEdges_.end()) {
            auto* item = new QGraphicsPathItem();
            item->setZValue(-1);
            addItem(item);
            renderedEdges_[link.id] = item;
            updateEdgePath(item, link);
        } else if (!drawn && edge != renderedEdges_.end()) {
            delete edge->second;
            renderedEdges_.erase(edge);
        } else if (drawn) {
            updateEdgePath(edge->second, link);
        }
    }
    updateConnectionHint();
    if (drawerSelectedItemID_) publishDrawerInspection();
    // Whether the middle of the view shows any node.
    const graph::Rect centre = graph::Rect::centered(
        camera_.position, camera_.scale * std::min(0.72 * viewportSize_.width(), 420.0),
        camera_.scale * std::min(0.42 * viewportSize_.height(), 220.0));
    bool centreEmpty = true;
    for (const auto& id : grid_.itemIDs(centre.grown(54))) {
        if (!isVisible(id)) continue;
        auto found = graph_.nodes.find(id);
        if (found != graph_.nodes.end() && graph::nodeTouchesRect(found->second, centre)) {
            centreEmpty = false;
            break;
        }
    }
    const int total = visibleItemIDs_ ? static_cast<int>(visibleItemIDs_->size()) : static_cast<int>(graph_.nodes.size());
    if (!centreEmpty) {
        actions_.remove("viewportVisibility");
        if (viewportVisibilityChanged) viewportVisibilityChanged(0, total, false);
    } else if (final) {
        actions_.after("viewportVisibility", 0.3, [this] {
            const graph::Rect shown = visibleRect(0);
            int count = 0;
            for (const auto& id : grid_.itemIDs(shown.grown(54))) {
                auto found = graph_.nodes.find(id);
                if (isVisible(id) && found != graph_.nodes.end() && graph::nodeTouchesRect(found->second, shown)) ++count;
            }
            const int all = visibleItemIDs_ ? static_cast<int>(visibleItemIDs_->size()) : static_cast<int>(graph_.nodes.size());
            if (viewportVisibilityChanged) viewportVisibilityChanged(count, all, true);
        });
    }
}

void RelationshipScene::pruneDetachedNodes() {
    for (auto it = renderedNodes_.begin(); it != renderedNodes_.end();) {
        if (it->second->scene() == this) {
            ++it;
            continue;
        }
        // The scene made this sprite and is its only owner, also once it is out of the scene.
        delete it->second;
        it = renderedNodes_.erase(it);
    }
    refreshVisibleElements(true);
}

std::vector<std::string> RelationshipScene::renderedIDs() const { return renderedOrder_; }

QGraphicsItem* RelationshipScene::sprite(const std::string& id) const {
    auto found = renderedNodes_.find(id);
    return found == renderedNodes_.end() ? nullptr : found->second;
}

QGraphicsPathItem* RelationshipScene::edgeItem(const std::string& linkID) const {
    auto found = renderedEdges_.find(linkID);
    return found == renderedEdges_.end() ? nullptr : found->second;
}

void RelationshipScene::removeSprite(const std::string& id) {
    auto found = renderedNodes_.find(id);
    if (found == renderedNodes_.end()) return;
    delete found->second;
    renderedNodes_.erase(found);
}

}  // namespace tessaril::ui::canvas

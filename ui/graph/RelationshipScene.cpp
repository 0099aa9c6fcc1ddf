#include "ui/kit/ApplicationIcon.hpp"
#include "ui/graph/RelationshipScene.hpp"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QMenu>
#include <QPainter>
#include <QRadialGradient>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/GraphOrderings.hpp"
#include "localization/L10n.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/graph/SceneItems.hpp"
#include "platform/Log.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas {

namespace RML = graph::RelationshipMapLayout;
using coordinates::offsetToQt;
using coordinates::toQt;
using graph::Point;
using namespace items;

namespace {

constexpr std::size_t kRenderLimit = 350;
constexpr double kRenderMargin = 180;
constexpr double kMinScale = 0.45;
constexpr double kMaxScale = 2.4;
constexpr double kReflowSeconds = 0.8;

double clampScale(double s) { return std::clamp(std::isfinite(s) ? s : 1.0, kMinScale, kMaxScale); }
// A node's label: the shown name centred under the node, with the selection pill and the find mark drawn
// behind it ("filenameSelection" and "filenameFindHighlight" are parts of this one item).
class NodeLabelItem final : public QGraphicsItem {
public:
    explicit NodeLabelItem(QGraphicsItem* parent) : QGraphicsItem(parent) {}
    void set(const QString& shown, std::optional<std::pair<int, int>> highlight, bool selected) {
        prepareGeometryChange();
        text_ = shown;
        highlight_ = highlight;
        selected_ = selected;
        const QFontMetricsF metrics(uiFont(11));
        width_ = metrics.horizontalAdvance(text_);
        height_ = metrics.height();
        update();
    }
    const QString& text() const { return text_; }
    const std::optional<std::pair<int, int>>& highlight() const { return highlight_; }
    bool isSelected() const { return selected_; }
    // The item's origin is the top centre of the text.
    QRectF boundingRect() const override { return QRectF(-width_ / 2 - 6, -2, width_ + 12, height_ + 4); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setRenderHint(QPainter::Antialiasing);
        const QFont font = uiFont(11);
        QFont bold = font;
        bold.setBold(true);
        const QRectF textRect(-width_ / 2, 0, width_, height_);
        if (selected_) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(systemBlue());
            painter->drawRoundedRect(textRect.adjusted(-5, -1, 5, 1), (height_ + 2) / 2, (height_ + 2) / 2);
        }
        const QColor color = selected_ ? QColor(Qt::white) : palette::primaryText();
        painter->setFont(font);
        if (!highlight_) {
            painter->setPen(color);
            painter->drawText(textRect, Qt::AlignCenter, text_);
            return;
        }
        const auto [location, length] = *highlight_;
        const QString before = text_.left(location);
        const QString match = text_.mid(location, length);
        const QString after = text_.mid(location + length);
        const QFontMetricsF plain(font);
        const QFontMetricsF strong(bold);
        const double total = plain.horizontalAdvance(before) + strong.horizontalAdvance(match) + plain.horizontalAdvance(after);
        double x = -total / 2;
        const double baseline = plain.ascent();
        painter->setPen(color);
        painter->drawText(QPointF(x, baseline), before);
        x += plain.horizontalAdvance(before);
        const QRectF mark(x - 1, 0, strong.horizontalAdvance(match) + 2, height_);
        painter->setPen(Qt::NoPen);
        painter->setBrush(findYellow());
        painter->drawRoundedRect(mark, 3, 3);
        painter->setFont(bold);
        painter->setPen(Qt::black);
        painter->drawText(QPointF(x, baseline), match);
        x += strong.horizontalAdvance(match);
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(QPointF(x, baseline), after);
    }

private:
    QString text_;
    std::optional<std::pair<int, int>> highlight_;
    bool selected_ = false;
    double width_ = 0;
    double height_ = 0;
};

double radiusOf(const RML::Node& node) { return RML::nodeDiameter(node.importance) / 2; }

}  // namespace

QString spriteName(const QGraphicsItem* item) { return item ? item->data(nameKey).toString() : QString(); }

QGraphicsItem* childNamed(const QGraphicsItem* parent, const char* name) {
    if (!parent) return nullptr;
    for (QGraphicsItem* child : parent->childItems())
        if (child->data(nameKey).toString() == QLatin1String(name)) return child;
    return nullptr;
}

QPainterPath favoriteHeartPath() {
    QPainterPath path;
    path.moveTo(0, -5);
    path.cubicTo(-2, -3.5, -5, -1, -5, 0);
    path.cubicTo(-5, 2.7, -5.5, 4.4, -4, 4);
    path.cubicTo(-2.4, 5.8, -0.7, 4.6, 0, 3.2);
    path.cubicTo(0.7, 4.6, 2.4, 5.8, 4, 4);
    path.cubicTo(5.5, 4.4, 5, 2.7, 5, 0);
    path.cubicTo(5, -1, 2, -3.5, 0, -5);
    path.closeSubpath();
    return path;
}

QPainterPath crownPath(double diameter) {
    const double u = diameter * 20.0 / 54.0 / 24.0;
    QPainterPath path;
    path.moveTo(0, 6 * u);
    path.lineTo(4 * u, 0);
    path.lineTo(9 * u, 4 * u);
    path.lineTo(7 * u, -6 * u);
    path.lineTo(-7 * u, -6 * u);
    path.lineTo(-9 * u, 4 * u);
    path.lineTo(-4 * u, 0);
    path.closeSubpath();
    return path;
}

RelationshipScene::RelationshipScene(const platform::Clock& clock, QObject* parent)
    : QGraphicsScene(parent), clock_(clock), actions_(clock) {
    setSceneRect(-5e6, -5e6, 1e7, 1e7);
    setItemIndexMethod(QGraphicsScene::NoIndex);
    QObject::connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange,
                     this, [this](const QString& itemID) { thumbnailChanged(itemID.toStdString()); });
}

RelationshipScene::~RelationshipScene() {
    placementTask_.request_stop();
    if (placementTask_.joinable()) placementTask_.join();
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

void RelationshipScene::setVisibleItemIDs(std::optional<std::set<std::string>> ids) {
    if (ids == visibleItemIDs_) return;
    visibleItemIDs_ = std::move(ids);
    for (auto it = renderedNodes_.begin(); it != renderedNodes_.end();) {
        if (isVisible(it->first)) {
            ++it;
            continue;
        }
        delete it->second;
        it = renderedNodes_.erase(it);
    }
    refreshVisibleElements(true);
}

// MARK: input and layout runs

void RelationshipScene::applyGraphInput(GraphInput input) {
    if (viewportSize_.width() < 400 || viewportSize_.height() < 300) {
        pendingLayout_ = std::move(input);
        return;
    }
    pendingLayout_.reset();
    const int old = lastRefreshRevision_;
    const bool dataEqual = input.items == lastItems_ && input.links == lastLinks_ && input.importance == lastImportance_;
    const bool revisionChanged = input.refreshRevision != old;
    if (!revisionChanged && dataEqual) return;
    bool fresh = false;
    bool resetCamera = false;
    std::optional<bool> optimize;
    if (revisionChanged && input.forceOptimize) {
        fresh = resetCamera = true;
        optimize = true;
    } else if (revisionChanged && old >= 0) {
        resetCamera = true;
    } else if (input.forceOptimize) {
        fresh = true;
        optimize = true;
    }
    if (!optimize)
        optimize = graph_.nodes.empty() && input.restoredPositions.empty() && !input.links.empty() &&
                   input.initialCamera == Point{};
    std::set<std::string> oldIDs;
    for (const auto& item : lastItems_) oldIDs.insert(item.id);
    lastRefreshRevision_ = input.refreshRevision;
    lastItems_ = input.items;
    lastLinks_ = input.links;  // the page hands the links it displays
    lastImportance_ = input.importance;
    crownedIDs_ = graph::crownedItemIDs(input.importance);
    if (!revisionChanged && !graph_.nodes.empty()) {
        std::set<std::string> newIDs;
        for (const auto& item : input.items) newIDs.insert(item.id);
        for (const auto& id : oldIDs) {
            if (newIDs.count(id)) continue;
            removeSprite(id);
            textures_.erase(id);
            if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) {
                grid_.remove(id, found->second.position);
                graph_.nodes.erase(found);
            }
            graph_.order.erase(std::remove(graph_.order.begin(), graph_.order.end(), id), graph_.order.end());
            selectedIDs_.erase(id);
        }
        std::vector<VaultItem> added;
        for (const auto& item : input.items) {
            auto found = graph_.nodes.find(item.id);
            if (found == graph_.nodes.end()) {
                added.push_back(item);
                continue;
            }
            if (found->second.item == item) continue;
            found->second.item = item;
            removeSprite(item.id);  // rebuilt with the new name and picture by the refresh below
        }
        // Changed importance resizes the drawn nodes in place; crowns follow.
        applyImportance(input.importance);
        updateCrowns();
        if (!added.empty()) {
            // New items go into the view, nearest a file drop's point or else the camera, clear of groups,
            // drawers, the stash button, nodes, labels and links.
            const Point preferred = pendingExternalDropPoint_.value_or(camera_.position);
            pendingExternalDropPoint_.reset();
            auto placement = makeCanvasPlacement(camera_.position, camera_.scale);
            std::vector<ItemLink> links;
            for (const auto& link : groupAnchorLinks_.value_or(std::vector<ItemLink>{}))
                if (link.kind == ItemLink::Kind::manual) links.push_back(link);
            links.insert(links.end(), lastLinks_.begin(), lastLinks_.end());
            // A placement still running holds items that are new here too: this one supersedes it.
            ++placementGeneration_;
            if (added.size() > mostItemsPlacedOnTheMainThread) {
                // Thousands of new items at once are placed on a worker; they appear when it is done.
                startPlacement(std::move(added), std::move(placement), std::move(links), preferred);
                rebuildEdges();
                refreshVisibleElements(true);
                return;
            }
            RML::placeInViewport(added, graph_, grid_, input.importance, placement, links, preferred);
            PositionMap placed;
            for (const auto& item : added)
                if (auto found = graph_.nodes.find(item.id); found != graph_.nodes.end())
                    placed[item.id] = found->second.position;
            if (!placed.empty()) reportMoved(placed);
        }
        rebuildEdges();
        refreshVisibleElements(true);
        runPendingCelebration();
        runPendingRetraction();
        return;
    }
    if (resetCamera) setCamera({{0, 0}, 1});
    else setCamera({input.initialCamera, clampScale(input.initialScale)});
    startLayout(input, fresh, *optimize, resetCamera);
}

bool RelationshipScene::hasRunningLayout() const { return layoutTask_.joinable(); }

bool RelationshipScene::hasRunningPlacement() const { return placementTask_.joinable(); }

void RelationshipScene::startPlacement(std::vector<VaultItem> added, RML::RelationshipCanvasPlacement placement,
                                       std::vector<ItemLink> links, Point preferred) {
    const int generation = placementGeneration_;
    const int layoutGeneration = layoutGeneration_;
    // The worker places into a copy of the shown nodes; the main thread keeps drawing meanwhile.
    auto shown = std::make_shared<RML::Result>();
    shown->nodes = graph_.nodes;
    if (placementTask_.joinable()) {
        placementTask_.request_stop();
        retiredTasks_.push_back(std::move(placementTask_));
    }
    QPointer<RelationshipScene> self(this);
    placementTask_ = std::jthread([self, shown, added = std::move(added), importance = lastImportance_,
                                   placement = std::move(placement), links = std::move(links), preferred, generation,
                                   layoutGeneration](std::stop_token stop) mutable {
        graph::RelationshipSpatialGrid scratch;
        RML::placeInViewport(added, *shown, scratch, importance, placement, links, preferred);
        if (stop.stop_requested()) return;
        PositionMap placed;
        for (const auto& item : added)
            if (auto found = shown->nodes.find(item.id); found != shown->nodes.end())
                placed[item.id] = found->second.position;
        // Dropped when the scene is gone, or a newer placement or layout started meanwhile.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, added = std::move(added), placed = std::move(placed), generation, layoutGeneration] {
                if (!self || self->placementGeneration_ != generation || self->layoutGeneration_ != layoutGeneration)
                    return;
                if (self->placementTask_.joinable()) self->placementTask_.join();
                self->installPlacedNodes(added, placed);
            },
            Qt::QueuedConnection);
    });
}

void RelationshipScene::installPlacedNodes(const std::vector<VaultItem>& added, const PositionMap& placed) {
    // Items removed meanwhile stay out; an item that got a node another way keeps it.
    std::unordered_map<std::string, const VaultItem*> shownItems;
    for (const auto& item : lastItems_) shownItems.emplace(item.id, &item);
    PositionMap reported;
    for (const auto& item : added) {
        auto current = shownItems.find(item.id);
        auto at = placed.find(item.id);
        if (current == shownItems.end() || at == placed.end() || graph_.nodes.contains(item.id)) continue;
        RML::Node node{*current->second, std::nullopt, at->second};
        if (auto importance = lastImportance_.find(item.id); importance != lastImportance_.end())
            node.importance = importance->second;
        graph_.nodes.emplace(item.id, std::move(node));
        graph_.order.push_back(item.id);
        grid_.insert(item.id, at->second);
        reported[item.id] = at->second;
    }
    if (!reported.empty()) reportMoved(reported);
    rebuildEdges();
    refreshVisibleElements(true);
    runPendingCelebration();
    runPendingRetraction();
}

void RelationshipScene::startLayout(const GraphInput& input, bool fresh, bool optimize, bool resetCamera) {
    const int generation = ++layoutGeneration_;
    RML::LayoutInput request;
    request.items = input.items;
    request.links = input.links;
    request.importance = input.importance;
    if (!fresh) request.restoredPositions = input.restoredPositions;
    request.canvasSize = {viewportSize_.width(), viewportSize_.height()};
    request.center = camera_.position;
    // Label sizes are measured here, on the main thread, and handed to the worker as plain values.
    auto sizes = std::make_shared<std::unordered_map<std::string, graph::Size>>();
    if (optimize) {
        const QFontMetricsF metrics(uiFont(11));
        for (const auto& item : input.items) {
            const std::string shown = graph::graphShortName(item.name);
            (*sizes)[shown] = {metrics.horizontalAdvance(QString::fromStdString(shown)), metrics.height()};
        }
    }
    const bool firstLayout = graph_.nodes.empty();
    LayoutInstall install;
    install.animated = !firstLayout;
    install.focusFirstNode = firstLayout && !resetCamera;
    install.optimized = optimize && resetCamera;
    install.camera = camera_;
    install.started = clock_.steadyNow();
    if (layoutTask_.joinable()) {
        layoutTask_.request_stop();
        retiredTasks_.push_back(std::move(layoutTask_));
    }
    QPointer<RelationshipScene> self(this);
    const platform::Clock* clock = &clock_;
    layoutTask_ = std::jthread([self, request = std::move(request), sizes, optimize, generation, firstLayout, install,
                                clock](std::stop_token stop) {
        RML::LayoutLimits limits;
        limits.clock = clock;
        limits.stop = stop;
        RML::Result result = RML::layout(request, limits);
        if (optimize && !stop.stop_requested()) {
            std::vector<ItemLink> manual;
            for (const auto& link : result.edges)
                if (link.kind == ItemLink::Kind::manual) manual.push_back(link);
            const auto measurer = [sizes](const std::string& text) {
                auto found = sizes->find(text);
                return found == sizes->end() ? graph::Size{0, 0} : found->second;
            };
            RML::optimizeLabelClearance(result.nodes, manual, result.order, measurer, limits);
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
                    self->installLayout(result, grid, install, false);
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
             grid = std::move(grid), candidates = std::move(candidates), generation, install, started] {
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
                char line[200];
                std::snprintf(line, sizeof line,
                              "Initial thumbnail preparation: %.3f s, candidates: %zu, disk requests: %zu, disk hits: %zu",
                              seconds, candidates.size(), requestCount, loaded.size());
                platform::log(platform::LogLevel::info, "GraphStartup", line);
                self->installLayout(result, grid, install, true);
            },
            Qt::QueuedConnection);
    });
}

void RelationshipScene::installLayout(const RML::Result& result, const graph::RelationshipSpatialGrid& grid,
                                      const LayoutInstall& install, bool initial) {
    applyLayout(result, grid, install.animated, true, install.focusFirstNode, install.optimized, install.camera.position,
                install.camera.scale);
    if (!initial) return;
    const double seconds = std::chrono::duration<double>(clock_.steadyNow() - install.started).count();
    char line[200];
    std::snprintf(line, sizeof line, "Initial layout + cached thumbnails + node creation: %.3f s, rendered nodes: %zu",
                  seconds, renderedNodes_.size());
    platform::log(platform::LogLevel::info, "GraphStartup", line);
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

void RelationshipScene::applyLayout(const RML::Result& result, const graph::RelationshipSpatialGrid& grid, bool animated,
                                    bool report, bool focusFirstNode, bool optimized, Point cameraPoint,
                                    double cameraScale) {
    applyLayoutReflow();
    if (animated) setHoveredID(std::nullopt);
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
    const auto old = graph_.nodes;
    graph_ = result;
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
            if (resized || before == old.end() || before->second.item != graph_.nodes.at(it->first).item) {
                delete it->second;
                it = renderedNodes_.erase(it);
                continue;
            }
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
    const auto previous = selectedIDs_;
    selectedIDs_.clear();
    selectedEdgeID_.reset();
    publishSelectionChange(previous);
    setSelectedGroupIDs({});
    if (!animate) {
        if (oldPositions.empty() && !views().isEmpty()) {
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
    refreshVisibleElements(true);
    for (const auto& id : reflow_->newIDs)
        if (auto sprite = renderedNodes_.find(id); sprite != renderedNodes_.end()) sprite->second->setOpacity(t);
    for (const auto& [linkID, edge] : renderedEdges_) {
        for (const auto& link : lastLinks_)
            if (link.id == linkID) styleEdge(edge, link);
    }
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

void RelationshipScene::glideCamera(Point to, double scale, double duration, const std::string& key) {
    const GraphCamera start = camera_;
    const GraphCamera target{to, clampScale(scale)};
    if (reduceMotion || duration <= 0) {
        setCamera(target);
        refreshVisibleElements(true);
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
    if (viewportSize_.isEmpty()) return;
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
    // Pictures kept past the bound for nodes just culled may go now.
    textures_.trim([this](const std::string& id) { return isDrawn(id); });
    // Edges between two drawn nodes: a hub's links to culled nodes would otherwise fill the view.
    for (const auto& link : lastLinks_) {
        const bool drawn = renderedNodes_.count(link.sourceItemID) && renderedNodes_.count(link.targetItemID);
        auto edge = renderedEdges_.find(link.id);
        if (drawn && edge == renderedEdges_.end()) {
            auto* item = new QGraphicsPathItem();
            item->setZValue(0);
            addItem(item);
            renderedEdges_[link.id] = item;
            styleEdge(item, link);
        } else if (!drawn && edge != renderedEdges_.end()) {
            delete edge->second;
            renderedEdges_.erase(edge);
        } else if (drawn) {
            styleEdge(edge->second, link);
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
        if (found != graph_.nodes.end() && RML::circleMeetsRect(found->second, centre)) {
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
                if (isVisible(id) && found != graph_.nodes.end() && RML::circleMeetsRect(found->second, shown)) ++count;
            }
            const int all = visibleItemIDs_ ? static_cast<int>(visibleItemIDs_->size()) : static_cast<int>(graph_.nodes.size());
            if (viewportVisibilityChanged) viewportVisibilityChanged(count, all, true);
        });
    }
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

// MARK: sprites

QGraphicsItem* RelationshipScene::makeNodeSprite(const Node& node) {
    const std::string& id = node.item.id;
    const double d = RML::nodeDiameter(node.importance);
    const double r = d / 2;
    const bool hovered = hoveredID_ == id;
    auto* root = new ContainerItem();
    root->setData(nameKey, QString::fromStdString(id));
    root->setPos(toQt(node.position));
    root->setZValue(1);

    makeShadow(root, d, hovered);

    auto* base = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(-r, -r, d, d, root), names::base);
    base->setBrush(QColor(Qt::white));
    base->setPen(Qt::NoPen);

    auto* thumbnail = named<QGraphicsPixmapItem>(new QGraphicsPixmapItem(nodePicture(node.item), root), names::thumbnail);
    thumbnail->setTransformationMode(Qt::SmoothTransformation);
    thumbnail->setOffset(-64, -64);
    thumbnail->setScale((d - 6) / 128);

    auto* ring = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(-r, -r, d, d, root), names::ring);
    ring->setBrush(Qt::NoBrush);
    ring->setZValue(2);

    if (crownedIDs_.count(id)) makeCrown(node)->setParentItem(root);

    auto* badge = named<ContainerItem>(new ContainerItem(root), names::favoriteBadge);
    badge->setPos(offsetToQt(-0.4 * r, -0.4 * r));
    badge->setZValue(4);
    auto* mark = named<ContainerItem>(new ContainerItem(badge), names::favoriteMark);
    const QPainterPath heart = coordinates::toQt(favoriteHeartPath());
    auto* outline = named<QGraphicsPathItem>(new QGraphicsPathItem(heart, mark), names::favoriteHoverOutline);
    QColor outlineColor = systemGrey();
    outlineColor.setAlphaF(0.8);
    outline->setPen(QPen(outlineColor, 3.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    outline->setVisible(false);
    auto* glyph = named<QGraphicsPathItem>(new QGraphicsPathItem(heart, mark), names::favoriteHeartGlyph);
    glyph->setZValue(1);
    if (node.item.isFavorite) {
        glyph->setBrush(palette::accent());
        glyph->setPen(QPen(palette::accent(), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    } else {
        glyph->setBrush(Qt::NoBrush);
        // The disc is white in both appearances: the outline keeps the light appearance's secondary colour.
        glyph->setPen(QPen(palette::secondaryText(ThemeAppearance::light), 1.3, Qt::SolidLine, Qt::RoundCap,
                           Qt::RoundJoin));
    }

    drawReadingProgress(root, node);
    auto* label = named<NodeLabelItem>(new NodeLabelItem(root), names::label);
    label->setPos(offsetToQt(0, -r - 8));
    updateFindHighlights(root, id);
    styleNodeMarks(root, node);
    return root;
}

void RelationshipScene::updateNodeLabel(QGraphicsItem* sprite, const std::string& id) {
    auto* label = static_cast<NodeLabelItem*>(childNamed(sprite, names::label));
    auto found = graph_.nodes.find(id);
    if (!label || found == graph_.nodes.end()) return;
    const bool selected = selectedIDs_.count(id) > 0;
    const bool current = findCurrentID_ == id;
    if (!findQuery_.empty() && findMatchingIDs_.count(id)) {
        const auto shown = graphFindLabel(QString::fromStdString(found->second.item.name),
                                          QString::fromStdString(findQuery_), 0, true);
        label->set(shown.text, shown.highlightedRange, selected);
    } else {
        label->set(QString::fromStdString(graph::graphShortName(found->second.item.name)), std::nullopt, selected);
    }
    label->setZValue(selected ? 30 : 0);
    label->setVisible(renaming_ && selected ? false : (camera_.scale < 1.8 || selected || current));
}

void RelationshipScene::updateFindHighlights(QGraphicsItem* sprite, const std::string& id) {
    updateNodeLabel(sprite, id);
    auto found = graph_.nodes.find(id);
    if (found == graph_.nodes.end()) return;
    QGraphicsItem* halo = childNamed(sprite, names::findHalo);
    if (findQuery_.empty() || !findMatchingIDs_.count(id)) {
        delete halo;
        return;
    }
    const double radius = found->second.importance ? radiusOf(found->second) + 5 : 32;
    auto* ellipse = static_cast<QGraphicsEllipseItem*>(halo);
    if (!ellipse) {
        ellipse = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(sprite), names::findHalo);
        ellipse->setZValue(2.5);
        ellipse->setBrush(Qt::NoBrush);
    }
    ellipse->setRect(-radius, -radius, 2 * radius, 2 * radius);
    const bool current = findCurrentID_ == id;
    QColor color = palette::accent();
    color.setAlphaF(current ? 0.95 : 0.55);
    ellipse->setPen(QPen(color, current ? 3 : 1.5));
}

void RelationshipScene::styleNodeMarks(QGraphicsItem* root, const Node& node) {
    const std::string& id = node.item.id;
    const bool selected = selectedIDs_.count(id) > 0;
    const bool candidate = candidateCenterID_ == id;
    // Selected nodes stand above the others while they are dragged (alone or with groups).
    const bool raised = selected && (dragMode_ == DragMode::node || !draggedGroupStarts_.empty());
    root->setZValue(raised ? 20 : 1);
    if (auto* ring = static_cast<QGraphicsEllipseItem*>(childNamed(root, names::ring))) {
        if (candidate) ring->setPen(QPen(systemBlue(), 5));
        else if (selected) ring->setPen(QPen(systemBlue(), 4));
        else ring->setPen(Qt::NoPen);
    }
    QGraphicsItem* halo = childNamed(root, names::candidateHalo);
    if (candidate && !halo) {
        makeCandidateHalo(root, node.importance && *node.importance >= 0 ? radiusOf(node) + 7 : 34);
    } else if (!candidate) {
        delete halo;
    }
}

void RelationshipScene::restyleNode(const std::string& id) {
    QGraphicsItem* root = sprite(id);
    if (!root) return;
    const bool hovered = hoveredID_ == id;
    auto found = graph_.nodes.find(id);
    if (found != graph_.nodes.end()) styleNodeMarks(root, found->second);
    if (found != graph_.nodes.end())
        styleShadow(childNamed(root, names::hoverShadow), RML::nodeDiameter(found->second.importance), hovered);
    updateNodeLabel(root, id);
}

// MARK: edges

void RelationshipScene::rebuildEdges() {
    for (auto& [id, edge] : renderedEdges_) delete edge;
    renderedEdges_.clear();
    incidentEdges_.clear();
    linkedPairs_.clear();
    semanticPairs_.clear();
    for (const auto& link : lastLinks_) {
        if (!graph_.nodes.count(link.sourceItemID) || !graph_.nodes.count(link.targetItemID)) continue;
        incidentEdges_[link.sourceItemID].push_back(link.id);
        if (link.targetItemID != link.sourceItemID) incidentEdges_[link.targetItemID].push_back(link.id);
        if (link.kind == ItemLink::Kind::manual)
            linkedPairs_.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
        else
            semanticPairs_.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
    }
}

void RelationshipScene::styleEdge(QGraphicsPathItem* edge, const ItemLink& link) {
    auto a = graph_.nodes.find(link.sourceItemID);
    auto b = graph_.nodes.find(link.targetItemID);
    if (a == graph_.nodes.end() || b == graph_.nodes.end()) {
        edge->setVisible(false);
        return;
    }
    Point from = a->second.position;
    Point to = b->second.position;
    // A manual and a semantic link between the same two items lie 2.25 points apart.
    const auto pair = graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID);
    if (linkedPairs_.count(pair) && semanticPairs_.count(pair) && !(from == to)) {
        const Point first = graph_.nodes.at(pair.first).position;
        const Point second = graph_.nodes.at(pair.second).position;
        const double length = graph::distance(first, second);
        const Point n{-(second.y - first.y) / length, (second.x - first.x) / length};
        const double side = link.kind == ItemLink::Kind::manual ? -1.125 : 1.125;
        from = {from.x + side * n.x, from.y + side * n.y};
        to = {to.x + side * n.x, to.y + side * n.y};
    }
    QPainterPath path(toQt(from));
    path.lineTo(toQt(to));
    edge->setPath(path);
    const bool emphasised = selectedEdgeID_ == link.id || selectedIDs_.count(link.sourceItemID) ||
                            selectedIDs_.count(link.targetItemID) || hoveredID_ == link.sourceItemID ||
                            hoveredID_ == link.targetItemID;
    QPen pen;
    pen.setCapStyle(Qt::RoundCap);
    pen.setCosmetic(false);
    if (link.kind == ItemLink::Kind::semantic) {
        QColor color = systemGrey();
        color.setAlphaF(emphasised ? 0.75 : 0.38);
        pen.setColor(color);
        pen.setWidthF(1);
        pen.setDashPattern({5, 4});
    } else {
        QColor color = systemBlue();
        color.setAlphaF(emphasised ? 0.9 : 0.48);
        pen.setColor(color);
        pen.setWidthF(selectedEdgeID_ == link.id ? 3.5 : emphasised ? 2.2 : 1.5);
        // A link made but not stored yet is dashed like a semantic one.
        if (temporaryManualLinkPairs_.count(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID)))
            pen.setDashPattern({5 / pen.widthF(), 4 / pen.widthF()});
    }
    edge->setPen(pen);
    edge->setData(nameKey, QString::fromStdString(link.id));
    edge->setVisible(!linkEndHiddenByDrawer(link));
}

void RelationshipScene::updateEdgesOf(const std::string& id) {
    auto incident = incidentEdges_.find(id);
    if (incident == incidentEdges_.end()) return;
    for (const auto& linkID : incident->second) {
        auto edge = renderedEdges_.find(linkID);
        if (edge == renderedEdges_.end()) continue;
        for (const auto& link : lastLinks_)
            if (link.id == linkID) styleEdge(edge->second, link);
    }
}

std::optional<std::pair<ItemLink, double>> RelationshipScene::edgeHit(const ItemLink& link, Point p) const {
    auto a = graph_.nodes.find(link.sourceItemID);
    auto b = graph_.nodes.find(link.targetItemID);
    if (a == graph_.nodes.end() || b == graph_.nodes.end()) return std::nullopt;
    const Point A = a->second.position;
    const Point B = b->second.position;
    const double lengthSquared = (B.x - A.x) * (B.x - A.x) + (B.y - A.y) * (B.y - A.y);
    if (lengthSquared == 0) return std::nullopt;
    const double t = std::clamp(((p.x - A.x) * (B.x - A.x) + (p.y - A.y) * (B.y - A.y)) / lengthSquared, 0.0, 1.0);
    const double distance = graph::distance(p, {A.x + t * (B.x - A.x), A.y + t * (B.y - A.y)});
    if (distance > 7 * camera_.scale) return std::nullopt;
    return std::make_pair(link, distance);
}

std::optional<ItemLink> RelationshipScene::edgeAtPoint(Point p) const {
    std::optional<std::pair<ItemLink, double>> best;
    for (const auto& link : lastLinks_) {
        auto hit = edgeHit(link, p);
        if (hit && (!best || hit->second < best->second)) best = hit;
    }
    if (!best) return std::nullopt;
    return best->first;
}

// MARK: hit tests

std::optional<std::string> RelationshipScene::nodeAt(Point p) const {
    std::optional<std::string> best;
    double bestDistance = INFINITY;
    for (const auto& id : grid_.itemIDs(graph::Rect::centered(p, 140, 140))) {
        if (!isVisible(id)) continue;
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        const double distance = graph::distance(found->second.position, p);
        if (distance <= radiusOf(found->second) &&
            (distance < bestDistance || (distance == bestDistance && graph::orderings::stringBefore(id, *best)))) {
            best = id;
            bestDistance = distance;
        }
    }
    return best;
}

std::optional<std::string> RelationshipScene::labelAt(Point p) const {
    const QPointF q = toQt(p);
    for (const auto& id : renderedOrder_) {
        auto* label = childNamed(sprite(id), names::label);
        if (label && label->isVisible() && label->sceneBoundingRect().contains(q)) return id;
    }
    return std::nullopt;
}

bool RelationshipScene::favoriteBadgeContains(const Node& node, Point p) const {
    const double r = radiusOf(node);
    const Point badge{node.position.x - 0.4 * r, node.position.y - 0.4 * r};
    return graph::distance(p, node.position) <= r && graph::distance(p, badge) <= 11.5;
}

// MARK: selection, hover, find

void RelationshipScene::publishSelectionChange(const std::set<std::string>& previous) {
    if (previous == selectedIDs_) return;
    for (const auto& id : previous)
        if (!selectedIDs_.count(id)) {
            restyleNode(id);
            updateEdgesOf(id);
        }
    for (const auto& id : selectedIDs_)
        if (!previous.count(id)) {
            restyleNode(id);
            updateEdgesOf(id);
        }
    if (canvasSelectionChanged) canvasSelectionChanged(selectedIDs_);
}

void RelationshipScene::setSelection(std::set<std::string> ids) {
    const auto previous = selectedIDs_;
    selectedIDs_ = std::move(ids);
    publishSelectionChange(previous);
}

void RelationshipScene::setHoveredID(std::optional<std::string> id) {
    if (id == hoveredID_) return;
    const auto previous = hoveredID_;
    hoveredID_ = std::move(id);
    for (const auto& changed : {previous, hoveredID_}) {
        if (!changed) continue;
        restyleNode(*changed);
        updateEdgesOf(*changed);
    }
    if ((previous && groupVisuals_.count(*previous)) || (hoveredID_ && groupVisuals_.count(*hoveredID_))) updateGroupVisuals();
    if (hoveredID_) {
        QGraphicsItem* hovered = sprite(*hoveredID_);
        if (!hovered) hovered = groupVisual(*hoveredID_);
        if (hovered) playHoverBubble(hovered, *hoveredID_);
    }
}

void RelationshipScene::playHoverBubble(QGraphicsItem* target, const std::string& id) {
    if (reduceMotion || !target) return;
    constexpr double swell = 0.14;
    constexpr double swellScale = 1.06;
    const double swellAngle = std::numbers::pi / 120;
    const double l = target->scale();
    const double m = -target->rotation() * std::numbers::pi / 180;  // back to y-up radians
    const auto& S = graph::graphSpringQuick;
    const auto& R = graph::graphSpringSoft;
    const double u = S.value(1, 0, swell);
    const double v = S.velocity(1, 0, swell);
    const double endScale = l + (swellScale - l) * u;
    const double endAngle = m + (swellAngle - m) * u;
    const double handOver = u != 0 ? v / u : 0;
    const double total = R.settlingDuration() + swell;
    // The sprite is looked up on every frame: culling may have dropped it meanwhile.
    const auto apply = [this, id](double scale, double angle) {
        QGraphicsItem* current = sprite(id);
        if (!current) current = groupVisual(id);
        if (current) {
            current->setScale(scale);
            current->setRotation(coordinates::rotationToQt(angle));
        }
    };
    actions_.run(
        "bubbleHover:" + id, total,
        [=](double t) {
            if (t <= swell) {
                const double k = S.value(1, 0, t);
                apply(l + (swellScale - l) * k, m + (swellAngle - m) * k);
            } else {
                const double k = R.value(-1, handOver, t - swell);
                apply((endScale - 1) * (k + 1) + 1, endAngle * (k + 1));
            }
        },
        [=] { apply(1, 0); });
}

void RelationshipScene::applyFind(const std::string& query, const std::set<std::string>& matchingIDs,
                                  const std::optional<std::string>& currentID) {
    if (query == findQuery_ && matchingIDs == findMatchingIDs_ && currentID == findCurrentID_) return;
    findQuery_ = query;
    findMatchingIDs_ = matchingIDs;
    findCurrentID_ = currentID;
    for (const auto& [id, sprite] : renderedNodes_) updateFindHighlights(sprite, id);
    if (findCurrentID_ && !renderedNodes_.count(*findCurrentID_)) refreshVisibleElements(true);
}

void RelationshipScene::focusFindMatch(const std::string& id, bool select) {
    auto found = graph_.nodes.find(id);
    if (found == graph_.nodes.end() || !isVisible(id)) return;
    findCurrentID_ = id;
    if (select) setSelection({id});
    for (const auto& [rendered, sprite] : renderedNodes_) updateFindHighlights(sprite, rendered);
    glideCamera(found->second.position, camera_.scale, 0.38, "findNavigation");
}

// MARK: gestures

void RelationshipScene::pointerPressed(Point p, int clicks, Qt::KeyboardModifiers modifiers) {
    finishEntranceAndReflow();
    if (actions_.has("dropSeparation")) return;
    dragMode_ = DragMode::none;
    if (drawerRect().contains(viewPointOf(p))) return;
    if (auto id = nodeAt(p); id && clicks == 1 && favoriteBadgeContains(graph_.nodes.at(*id), p)) {
        if (favorite) favorite(*id);
        return;
    }
    mouseDownPoint_ = lastMousePoint_ = p;
    setHoveredID(std::nullopt);
    const bool additive = clicks == 1 && (modifiers & Qt::ControlModifier);
    // A plain press moves the selection from the drawer to the canvas; Ctrl keeps both, to link them.
    const bool drawerSelected = drawerSelection && !drawerSelection().empty();
    if (!additive && clearDrawerSelection) clearDrawerSelection();
    if (auto group = groupAt(p)) {
        if (!selectedGroupIDs_.count(*group) || drawerSelected || clicks != 1) {
            setSelection({});
            setSelectedGroupIDs({*group});
        }
        clearSelectedEdge();
        if (clicks < 2) {
            beginPositionSelectionDrag(*group);
        } else if (openGroup) {
            openGroup(*group);
        }
        return;
    }
    const auto onLabel = labelAt(p);
    const auto hit = onLabel ? onLabel : nodeAt(p);
    if (hit && clicks == 1 && !additive && !drawerSelected && selectedIDs_.count(*hit) && !selectedGroupIDs_.empty()) {
        clearSelectedEdge();
        beginPositionSelectionDrag(std::nullopt);
        return;
    }
    setSelectedGroupIDs({});
    if (hit) {
        const std::string id = *hit;
        const bool plain = !(modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (onLabel && clicks == 1 && plain && selectedIDs_ == std::set<std::string>{id}) {
            beginRename(id);
            dragMode_ = DragMode::none;
            return;
        }
        if (clicks > 1) {
            setSelection({id});
            selectedEdgeID_.reset();
            std::vector<std::string> visibleOrder;
            for (const auto& ordered : graph_.order)
                if (isVisible(ordered)) visibleOrder.push_back(ordered);
            if (open) open(graph_.nodes.at(id).item, visibleOrder);
            dragMode_ = DragMode::none;
            return;
        }
        if (additive && selectedIDs_.count(id)) {
            auto next = selectedIDs_;
            next.erase(id);
            setSelection(next);
            dragMode_ = DragMode::none;
            draggedNodeStarts_.clear();
            candidateCenterID_.reset();
            return;
        }
        if (additive) {
            auto next = selectedIDs_;
            next.insert(id);
            setSelection(next);
        } else if (drawerSelected || !selectedIDs_.count(id)) {
            setSelection({id});
        }
        if (selectedEdgeID_) {
            auto previous = *selectedEdgeID_;
            selectedEdgeID_.reset();
            for (const auto& link : lastLinks_)
                if (link.id == previous)
                    if (auto edge = edgeItem(previous)) styleEdge(edge, link);
        }
        dragMode_ = DragMode::node;
        pressedID_ = id;
        draggedNodeStarts_.clear();
        for (const auto& selected : selectedIDs_)
            if (auto found = graph_.nodes.find(selected); found != graph_.nodes.end())
                draggedNodeStarts_[selected] = found->second.position;
        candidateCenterID_.reset();
        updateNodeHighlights();
        return;
    }
    if (auto link = edgeAtPoint(p)) {
        if (additive && clearDrawerSelection) clearDrawerSelection();
        setSelection({});
        selectedEdgeID_ = link->id;
        for (const auto& drawn : lastLinks_)
            if (auto edge = edgeItem(drawn.id)) styleEdge(edge, drawn);
        dragMode_ = DragMode::none;
        // A double click asks to remove a manual link.
        if (clicks > 1 && link->kind == ItemLink::Kind::manual && disconnectMany)
            disconnectMany(link->sourceItemID, std::vector<std::string>{link->targetItemID});
        return;
    }
    setSelection({});
    if (selectedEdgeID_) {
        selectedEdgeID_.reset();
        for (const auto& drawn : lastLinks_)
            if (auto edge = edgeItem(drawn.id)) styleEdge(edge, drawn);
    }
    // Empty canvas: Alt pans, otherwise a selection rectangle.
    dragMode_ = modifiers & Qt::AltModifier ? DragMode::camera : DragMode::marquee;
    marqueeWithControl_ = modifiers & Qt::ControlModifier;
}

void RelationshipScene::pointerDragged(Point p) {
    if (dragMode_ == DragMode::marquee) {
        dragMarquee(p);
        return;
    }
    if (dragMode_ == DragMode::positionSelection) {
        dragPositionSelection(p);
        return;
    }
    lastMousePoint_ = p;
    if (dragMode_ != DragMode::node || !pressedID_) return;
    if (trackTagPanel(p)) return;
    // Moves under 4 view points are a click, not a drag.
    const double moved = graph::distance(p, mouseDownPoint_) / camera_.scale;
    if (moved <= 4 && draggedNodeStarts_.size() && graph_.nodes.count(*pressedID_) &&
        graph_.nodes.at(*pressedID_).position == draggedNodeStarts_.at(*pressedID_))
        return;
    const double dx = p.x - mouseDownPoint_.x;
    const double dy = p.y - mouseDownPoint_.y;
    std::vector<std::string> ids;
    for (const auto& [id, start] : draggedNodeStarts_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
        const Point start = draggedNodeStarts_.at(id);
        moveNode(id, {start.x + dx, start.y + dy});
        updateEdgesOf(id);
    }
    trackDrawerDrag();
    std::optional<std::string> group;
    if (!drawerContact_)
        for (const auto& [groupID, centre] : groupPositions_)
            if (isWithinReachOfDraggedNode(centre)) {
                group = groupID;
                break;
            }
    setCandidateGroup(group);
    const auto previous = candidateCenterID_;
    candidateCenterID_ = drawerContact_ || group ? std::nullopt : currentConnectionTarget();
    if (previous != candidateCenterID_) {
        if (previous) restyleNode(*previous);
        if (candidateCenterID_) restyleNode(*candidateCenterID_);
    }
    updateNodeHighlights();
}

std::optional<std::string> RelationshipScene::currentConnectionTarget() const {
    if (!pressedID_) return std::nullopt;
    std::unordered_set<std::string> dragged;
    for (const auto& [id, start] : draggedNodeStarts_) dragged.insert(id);
    std::optional<std::unordered_set<std::string>> visible;
    if (visibleItemIDs_) visible = std::unordered_set<std::string>(visibleItemIDs_->begin(), visibleItemIDs_->end());
    return graph::connectionTarget(*pressedID_, dragged, graph_.nodes, grid_, linkedPairs_, visible);
}

void RelationshipScene::releaseNodeDrag(Point p) {
    std::vector<std::string> sorted;
    for (const auto& [id, start] : draggedNodeStarts_) sorted.push_back(id);
    graph::orderings::sortPlainIds(sorted);
    const auto movedPositions = [&] {
        PositionMap positions;
        for (const auto& id : sorted)
            if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) positions[id] = found->second.position;
        return positions;
    };
    const auto place = [&](const std::vector<std::string>& ids, GraphItemPlacement::Location location,
                           const std::optional<std::string>& group) {
        if (placeItems) placeItems(ids, location, group);
    };
    using Location = GraphItemPlacement::Location;
    // Into the open drawer: only the items not already in it.
    if (drawerDropReady_) {
        std::vector<std::string> ids;
        for (const auto& id : sorted) {
            if (openGroupID_) {
                auto membership = groupMemberships_.find(id);
                if (membership == groupMemberships_.end() || membership->second != *openGroupID_) ids.push_back(id);
            } else if (!stashedItemIDs_.count(id)) {
                ids.push_back(id);
            }
        }
        if (!ids.empty()) {
            place(ids, openGroupID_ ? Location::group : Location::stash, openGroupID_);
            return;
        }
    }
    if (drawerContact_) {
        reportMoved(movedPositions());
        return;
    }
    const QPointF v = viewPointOf(p);
    const QRectF stashArea = coordinates::designRectToQt(
        QRectF(126, 0, std::max(viewportSize_.width() - 126, 0.0), stashDrawerHeight_), QRectF(QPointF(0, 0), viewportSize_));
    if (stashDrawerHeight_ > 0 && v.x() >= stashArea.left() && v.y() >= stashArea.top() && v.y() <= stashArea.bottom() &&
        !sorted.empty()) {
        place(sorted, Location::stash, std::nullopt);
        return;
    }
    const auto group = candidateGroupID_ ? candidateGroupID_ : groupAt(p);
    if (group && !sorted.empty()) {
        place(sorted, Location::group, group);
        return;
    }
    // The stash button shows only while no drawer is open.
    if (!openGroupID_ && stashDrawerHeight_ == 0 && !views().isEmpty()) {
        const QPointF button = coordinates::stashButtonCenter(QRectF(QPointF(0, 0), viewportSize_));
        for (const auto& id : sorted) {
            auto found = graph_.nodes.find(id);
            if (found == graph_.nodes.end()) continue;
            const QPointF w = viewPointOf(found->second.position);
            const double d = RML::nodeDiameter(found->second.importance);
            if (std::hypot(w.x() - button.x(), w.y() - button.y()) <= d / (2 * camera_.scale) + 43 + 8) {
                place(sorted, Location::stash, std::nullopt);
                return;
            }
        }
    }
    if (isOverTagPanel_) {
        std::optional<std::string> tag;
        for (const auto& [id, frame] : tagTargetFrames_)
            if (frame.contains(v)) {
                tag = id;
                break;
            }
        if (tag && tagDrop && !sorted.empty()) tagDrop(sorted, *tag);
        isOverTagPanel_ = false;
        tagDragTargetID_.reset();
        if (tagTargetChanged) tagTargetChanged(tag);
        return;
    }
    auto start = draggedNodeStarts_.find(*pressedID_);
    auto pressed = graph_.nodes.find(*pressedID_);
    if (start == draggedNodeStarts_.end() || pressed == graph_.nodes.end() ||
        graph::distance(pressed->second.position, start->second) <= 4)
        return;
    reportMoved(movedPositions());
    const auto target = currentConnectionTarget();
    if (!target) return;
    std::vector<std::string> sources;
    for (const auto& id : sorted)
        if (!linkedPairs_.count(graph::RelationshipLinkPair::of(id, *target))) sources.push_back(id);
    if (!sources.empty() && connect) connect(*target, sources, graph::RelationshipDropSeparation{*pressedID_, start->second});
}

bool RelationshipScene::trackTagPanel(Point p) {
    const QPointF v = viewPointOf(p);
    bool over = false;
    for (const auto& [id, frame] : tagTargetFrames_)
        if (frame.adjusted(-4, -4, 4, 4).contains(v)) over = true;
    // Above the view counts as over the panel, which lies above it.
    if (!over && !tagTargetFrames_.empty() && v.y() < 0) over = true;
    if (over) {
        for (const auto& [id, start] : draggedNodeStarts_) {
            moveNode(id, start);
            updateEdgesOf(id);
        }
        isOverTagPanel_ = true;
        std::optional<std::string> target;
        for (const auto& [id, frame] : tagTargetFrames_)
            if (frame.contains(v)) {
                target = id;
                break;
            }
        setTagDragTarget(target);
        setCandidateGroup(std::nullopt);
        setCandidateCenter(std::nullopt);
        refreshVisibleElements(true);
        return true;
    }
    if (isOverTagPanel_) {
        // Just left the panel: nothing moves on this event.
        isOverTagPanel_ = false;
        setTagDragTarget(std::nullopt);
        return true;
    }
    return false;
}

void RelationshipScene::setTagDragTarget(std::optional<std::string> tagID) {
    if (tagID == tagDragTargetID_) return;
    tagDragTargetID_ = std::move(tagID);
    if (tagTargetChanged) tagTargetChanged(tagDragTargetID_);
}

void RelationshipScene::dragMarquee(Point p) {
    const graph::Rect r{std::min(mouseDownPoint_.x, p.x), std::min(mouseDownPoint_.y, p.y), std::abs(p.x - mouseDownPoint_.x),
                        std::abs(p.y - mouseDownPoint_.y)};
    if (!marquee_) {
        marquee_ = new QGraphicsPathItem();
        marquee_->setZValue(60);
        QColor fill = systemBlue();
        fill.setAlphaF(0.08f);
        marquee_->setBrush(fill);
        QPen pen(systemBlue(), 1);
        pen.setCosmetic(true);
        marquee_->setPen(pen);
        addItem(marquee_);
    }
    QPainterPath path;
    path.addRect(coordinates::toQt(r));
    marquee_->setPath(path);
    std::set<std::string> result;
    std::set<std::string> groups;
    if (r.width > 4 || r.height > 4) {
        for (const auto& id : grid_.itemIDs(r.grown(54))) {
            auto found = graph_.nodes.find(id);
            if (found != graph_.nodes.end() && isVisible(id) && RML::circleMeetsRect(found->second, r)) result.insert(id);
        }
        for (const auto& [id, centre] : groupPositions_) {
            const double dx = std::max({r.x - centre.x, 0.0, centre.x - (r.x + r.width)});
            const double dy = std::max({r.y - centre.y, 0.0, centre.y - (r.y + r.height)});
            if (dx * dx + dy * dy <= 48 * 48) groups.insert(id);
        }
    }
    setSelectedGroupIDs(groups);
    setSelection(result);
}

void RelationshipScene::pointerReleased(Point p) {
    lastMousePoint_ = p;
    if (dragMode_ == DragMode::marquee) {
        const bool click = std::abs(p.x - mouseDownPoint_.x) <= 4 && std::abs(p.y - mouseDownPoint_.y) <= 4;
        if (!click) dragMarquee(p);
        else if ((openGroupID_ || stashDrawerHeight_ > 0) && !marqueeWithControl_ && closeGroup) closeGroup();
        delete marquee_;
        marquee_ = nullptr;
    }
    if (dragMode_ == DragMode::positionSelection) releasePositionSelection(p);
    else if (dragMode_ == DragMode::node && pressedID_) releaseNodeDrag(p);
    const auto candidate = candidateCenterID_;
    dragMode_ = DragMode::none;
    pressedID_.reset();
    draggedNodeStarts_.clear();
    candidateCenterID_.reset();
    updateDrawerDropPreview();
    setCandidateGroup(std::nullopt);
    isOverTagPanel_ = false;
    tagDragTargetID_.reset();
    if (candidate) restyleNode(*candidate);
    updateNodeHighlights();
    refreshVisibleElements(true);
}

graph::RelationshipMapLayout::RelationshipCanvasPlacement RelationshipScene::makeCanvasPlacement(Point cameraPoint,
                                                                                              double cameraScale) const {
    RML::RelationshipCanvasPlacement placement;
    const double c = clampScale(cameraScale);
    const double W = viewportSize_.width();
    const double H = viewportSize_.height();
    placement.viewport = graph::Rect::centered(cameraPoint, c * W, c * H);
    const graph::Rect& v = placement.viewport;
    for (const auto& [id, centre] : groupPositions_) placement.occupied.push_back(graph::Rect::centered(centre, 116, 116));
    if (stashDrawerHeight_ == 0)
        placement.occupied.push_back({v.x + v.width - 61 * c - 55 * c, v.y + 61 * c - 55 * c, 110 * c, 110 * c});
    // Drawer rectangles come in Qt view points; the placement wants them y-up from the view's bottom.
    const auto fromView = [&](const QRectF& qt) {
        const QRectF r = coordinates::qtRectToDesign(qt, QRectF(QPointF(0, 0), viewportSize_));
        return graph::Rect{v.x + c * r.x(), v.y + c * r.y(), c * r.width(), c * r.height()};
    };
    if (const QRectF drawer = drawerRect(); !drawer.isEmpty()) placement.occupied.push_back(fromView(drawer));
    if (stashDrawerHeight_ > 0 && W > 126)
        placement.occupied.push_back({v.x + c * 126, v.y, c * (W - 126), c * stashDrawerHeight_});
    // The drawer's inspection lines, from the tile to the linked nodes (view points, origin top left).
    if (drawerInspectionSource_) {
        const auto toScene = [&](QPointF q) { return Point{v.minX() + c * q.x(), v.maxY() - c * q.y()}; };
        for (const auto& segment : publishedInspectionSegments_)
            placement.segments.push_back({toScene(*drawerInspectionSource_), toScene(segment.target)});
    }
    for (const auto& [id, root] : renderedNodes_)
        if (QGraphicsItem* label = childNamed(root, names::label))
            placement.displayedLabelWidths[id] = label->boundingRect().width();
    const QFont font = uiFont(11);
    placement.measurer = [font](const std::string& shown) {
        const QFontMetricsF metrics(font);
        return graph::Size{metrics.horizontalAdvance(QString::fromStdString(shown)), metrics.height()};
    };
    return placement;
}

void RelationshipScene::setCandidateCenter(std::optional<std::string> id) {
    if (id == candidateCenterID_) return;
    const auto previous = candidateCenterID_;
    candidateCenterID_ = std::move(id);
    if (previous) restyleNode(*previous);
    if (candidateCenterID_) restyleNode(*candidateCenterID_);
}

void RelationshipScene::clearSelectedEdge() {
    if (!selectedEdgeID_) return;
    const auto previous = *selectedEdgeID_;
    selectedEdgeID_.reset();
    for (const auto& link : lastLinks_)
        if (link.id == previous)
            if (auto edge = edgeItem(previous)) styleEdge(edge, link);
}

void RelationshipScene::pointerMoved(Point p) {
    if (dragMode_ != DragMode::none) return;
    // Over the open drawer nothing on the canvas is hovered.
    if (drawerRect().contains(viewPointOf(p))) {
        setHoveredID(std::nullopt);
        updateFavoriteHover(std::nullopt);
        return;
    }
    auto hovered = groupAt(p);
    if (!hovered) hovered = labelAt(p);
    if (!hovered) hovered = nodeAt(p);
    setHoveredID(hovered);
    updateFavoriteHover(favoriteBadgeNodeAt(p));
}

void RelationshipScene::updateNodeHighlights() {
    for (const auto& id : selectedIDs_) {
        auto node = graph_.nodes.find(id);
        if (QGraphicsItem* root = sprite(id); root && node != graph_.nodes.end()) styleNodeMarks(root, node->second);
    }
    updateConnectionHint();
}

void RelationshipScene::updateConnectionHint() {
    const bool applies = dragMode_ == DragMode::node && candidateCenterID_ && graph_.nodes.count(*candidateCenterID_) &&
                         !views().isEmpty();
    if (!applies) {
        delete connectionHint_;
        connectionHint_ = nullptr;
        connectionHintTargetID_.reset();
        return;
    }
    const Node& node = graph_.nodes.at(*candidateCenterID_);
    const QFont font = uiFont(13, QFont::Medium);
    if (connectionHintTargetID_ != candidateCenterID_) {
        delete connectionHint_;
        const QString caption = text("松手即建立手动连接");
        connectionHintWidth_ = std::max(QFontMetricsF(font).horizontalAdvance(caption) + 26, 174.0);
        auto* hint = new ContainerItem();
        hint->setFlag(QGraphicsItem::ItemIgnoresTransformations);
        hint->setZValue(100);
        auto* content = new ContainerItem(hint);
        auto* pointer = named<QGraphicsPathItem>(new QGraphicsPathItem(content), names::connectionHintPointer);
        pointer->setBrush(systemBlue());
        pointer->setPen(Qt::NoPen);
        const double W = connectionHintWidth_;
        QPainterPath bubblePath;
        bubblePath.addRoundedRect(QRectF(-W / 2, -18, W, 36), 18, 18);
        auto* bubble = new QGraphicsPathItem(bubblePath, content);
        bubble->setBrush(systemBlue());
        bubble->setPen(Qt::NoPen);
        auto* caption_ = new QGraphicsSimpleTextItem(caption, content);
        caption_->setFont(font);
        caption_->setBrush(Qt::white);
        const QRectF bounds = caption_->boundingRect();
        caption_->setPos(-bounds.width() / 2, -bounds.height() / 2);
        caption_->setData(nameKey, QStringLiteral("connectionHintText"));
        addItem(hint);
        connectionHint_ = hint;
        connectionHintTargetID_ = candidateCenterID_;
        if (!reduceMotion) {
            content->setOpacity(0);
            actions_.run("connectionHintPopIn", 0.29, [content](double e) {
                content->setOpacity(std::min(e / 0.18, 1.0));
                content->setScale(e < 0.17 ? 0.72 + (1.1 - 0.72) * (e / 0.17) : 1.1 - 0.1 * ((e - 0.17) / 0.12));
            });
        }
    }
    // Placement in view points (y up from the candidate), then back into the scene.
    const double s = camera_.scale;
    const double W = connectionHintWidth_;
    const double w = viewportSize_.width();
    const double x = (node.position.x - camera_.position.x) / s + w / 2;
    const double c = viewportSize_.height() / 2 - (node.position.y - camera_.position.y) / s;
    const double rho = RML::nodeDiameter(node.importance) / (2 * s);
    const double clamped = std::clamp(x, W / 2 + 8, std::max(W / 2 + 8, w - W / 2 - 8));
    const double dx = (w < W + 16 ? w - W / 2 - 8 : clamped) - x;
    double ox = dx, oy;
    if (c >= rho + 54) oy = rho + 30;
    else if (rho + W + 14 <= w - x) ox = rho + W / 2 + 12, oy = 0;
    else if (rho + W + 14 <= x) ox = -rho - W / 2 - 12, oy = 0;
    else oy = -30 - rho;
    auto* content = connectionHint_->childItems().value(0);
    if (auto* pointer = static_cast<QGraphicsPathItem*>(childNamed(content, names::connectionHintPointer))) {
        QPolygonF triangle;
        const double tip = std::clamp(-ox, -W / 2 + 22, W / 2 - 22);
        if (oy > 0) triangle << QPointF(tip - 7, -17) << QPointF(tip + 7, -17) << QPointF(tip, -28);
        else if (oy < 0) triangle << QPointF(tip - 7, 17) << QPointF(tip + 7, 17) << QPointF(tip, 28);
        else if (ox > 0) triangle << QPointF(-W / 2 + 1, -7) << QPointF(-W / 2 + 1, 7) << QPointF(-W / 2 - 10, 0);
        else triangle << QPointF(W / 2 - 1, -7) << QPointF(W / 2 - 1, 7) << QPointF(W / 2 + 10, 0);
        QPainterPath path;
        path.addPolygon(coordinates::toQt([&] {
            QPainterPath yUp;
            yUp.addPolygon(triangle);
            yUp.closeSubpath();
            return yUp;
        }()).toFillPolygon());
        pointer->setPath(path);
    }
    connectionHint_->setPos(toQt(Point{node.position.x + ox * s, node.position.y + oy * s}));
}

std::vector<std::string> RelationshipScene::manualNeighbours(const std::string& id) const {
    std::set<std::string> result;
    for (const auto& link : lastLinks_) {
        if (link.kind != ItemLink::Kind::manual) continue;
        if (link.sourceItemID == id && link.targetItemID != id) result.insert(link.targetItemID);
        if (link.targetItemID == id && link.sourceItemID != id) result.insert(link.sourceItemID);
    }
    return {result.begin(), result.end()};
}

// MARK: menus, keys and rename

std::unique_ptr<QMenu> RelationshipScene::buildContextMenu(Point p) {
    contextNodeID_.reset();
    contextEdgeID_.reset();
    contextMissingTargetIDs_.clear();
    contextLinkedTargetIDs_.clear();
    if (auto group = groupAt(p)) return buildGroupMenu(*group);
    const auto hit = nodeAt(p);
    if (hit && !favoriteBadgeContains(graph_.nodes.at(*hit), p)) {
        const std::string node = *hit;
        if (!selectedIDs_.count(node)) {
            if (clearDrawerSelection) clearDrawerSelection();
            setSelection({node});
        }
        selectedEdgeID_.reset();
        contextNodeID_ = node;
        // Items selected in the open drawer count as targets of the node's connections.
        const std::set<std::string> drawerIDs = drawerSelection ? drawerSelection() : std::set<std::string>{};
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("links.graph.menu"));
        std::vector<std::string> contextIDs(selectedIDs_.begin(), selectedIDs_.end());
        graph::orderings::sortPlainIds(contextIDs);
        const VaultItem contextItem = graph_.nodes.at(node).item;
        menu->addAction(text("打开"), [this, node] {
            if (open && graph_.nodes.count(node)) open(graph_.nodes.at(node).item, graph_.order);
        });
        // Open With: the default application, the others (or a disabled line saying there are none), then the
        // chooser.
        QMenu* openWithMenu = menu->addMenu(text("打开方式"));
        openWithMenu->setObjectName(QStringLiteral("links.graph.openWithMenu"));
        const OpenWithChoices choices = openWithOptions ? openWithOptions(contextItem) : OpenWithChoices{};
        const auto& defaultApp = choices.defaultApplication;
        QAction* defaultEntry = openWithMenu->addAction(
            defaultApp ? QString::fromStdString(L10n::fillPlaceholders(
                             L10n::localizedTemplate("graph.defaultApp", L10n::currentLanguageCode(), {defaultApp->name}),
                             {defaultApp->name}))
                       : text("用默认应用打开"),
            [this, node] {
                if (openWithDefaultApplication && graph_.nodes.count(node))
                    openWithDefaultApplication(graph_.nodes.at(node).item);
            });
        if (defaultApp) defaultEntry->setIcon(ui::applicationIcon(defaultApp->iconName, defaultApp->name));
        openWithMenu->addSeparator();
        for (const auto& application : choices.otherApplications) {
            QAction* action = openWithMenu->addAction(ui::applicationIcon(application.iconName, application.name),
                                                      QString::fromStdString(application.name));
            QObject::connect(action, &QAction::triggered, [this, node, application] {
                if (openWith && graph_.nodes.count(node)) openWith(graph_.nodes.at(node).item, application);
            });
        }
        if (choices.otherApplications.empty()) openWithMenu->addAction(text("没有其他可用应用"))->setEnabled(false);
        openWithMenu->addSeparator();
        openWithMenu->addAction(text("选择其他应用…"), [this, node] {
            if (chooseApplication && graph_.nodes.count(node)) chooseApplication(graph_.nodes.at(node).item);
        });
        if (selectedIDs_.size() == 1)
            menu->addAction(text("打开所在文件夹"), [this, node] {
                if (openContainingFolder && graph_.nodes.count(node)) openContainingFolder(graph_.nodes.at(node).item);
            });
        menu->addAction(text("在 Finder 中显示"), [this, contextIDs] {
            std::vector<VaultItem> items;
            for (const auto& id : contextIDs)
                if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) items.push_back(found->second.item);
            if (revealInFileManager && !items.empty()) revealInFileManager(items);
        });
        if (selectedIDs_.size() == 1)
            menu->addAction(text("快速预览"), [this, node] {
                if (quickLook && graph_.nodes.count(node)) quickLook(graph_.nodes.at(node).item, true);
            });
        menu->addSeparator();
        if (selectedIDs_.size() == 1) {
            menu->addAction(text("重命名"), [this, node] { beginRename(node); });
            menu->addAction(text("制作副本"), [this, node] {
                if (duplicate && graph_.nodes.count(node)) duplicate(graph_.nodes.at(node).item);
            });
        }
        if (shareMenu)
            if (QMenu* sharing = shareMenu(contextIDs, menu.get())) menu->addMenu(sharing);
        menu->addAction(text("调整标签…"), [this, contextIDs] {
            if (adjustTags && !contextIDs.empty()) adjustTags(contextIDs);
        });
        menu->addSeparator();
        // The stored manual neighbours when the page gave them, else the drawn manual links'.
        std::vector<std::string> neighbours;
        if (existingManualPairs_) {
            if (auto found = existingManualNeighbors_.find(node); found != existingManualNeighbors_.end())
                neighbours.assign(found->second.begin(), found->second.end());
        } else {
            neighbours = manualNeighbours(node);
        }
        if (drawerIDs.empty() && !neighbours.empty())
            menu->addAction(countText("graph.disconnectAll", neighbours.size()), [this, node] {
                if (disconnectMany) disconnectMany(node, std::nullopt);
            });
        std::unordered_set<std::string> targets(selectedIDs_.begin(), selectedIDs_.end());
        targets.insert(drawerIDs.begin(), drawerIDs.end());
        if (targets.size() >= 2) {
            const auto links = graph::selectionLinks(node, targets, existingManualPairs_ ? *existingManualPairs_ : linkedPairs_);
            contextMissingTargetIDs_ = links.missing;
            contextLinkedTargetIDs_ = links.existing;
            std::size_t neighboursSelected = 0;
            for (const auto& id : neighbours)
                if (id != node && selectedIDs_.count(id)) ++neighboursSelected;
            const bool someSelected =
                drawerIDs.empty() ? neighboursSelected > 0 && neighboursSelected < neighbours.size()
                                  : !contextLinkedTargetIDs_.empty();
            if (someSelected) {
                const auto targets = contextLinkedTargetIDs_;
                menu->addAction(countText("graph.disconnectSelected", targets.size()), [this, node, targets] {
                    if (disconnectMany) disconnectMany(node, targets);
                });
            }
            if (!contextMissingTargetIDs_.empty()) {
                const auto missing = contextMissingTargetIDs_;
                const QString title = contextLinkedTargetIDs_.empty() ? text("建立连接")
                                                                      : countText("graph.createRemaining", missing.size());
                menu->addAction(title, [this, node, missing] {
                    if (connect) connect(node, missing, std::nullopt);
                });
            }
        }
        if (!menu->actions().last()->isSeparator()) menu->addSeparator();
        menu->addAction(text("graph.createGroup.menu"), [this, contextIDs] {
            if (createGroup) createGroup(contextIDs);
        });
        menu->addAction(text("移到收纳箱"), [this, contextIDs] {
            if (stash) stash(contextIDs);
        });
        menu->addSeparator();
        menu->addAction(selectedIDs_.size() == 1 ? text("移到回收站") : countText("graph.trashSelected", selectedIDs_.size()),
                        [this] { trashSelectedItems(); });
        return menu;
    }
    if (auto link = edgeAtPoint(p)) {
        if (clearDrawerSelection) clearDrawerSelection();
        setSelection({});
        selectedEdgeID_ = contextEdgeID_ = link->id;
        if (auto edge = edgeItem(link->id)) styleEdge(edge, *link);
        if (link->kind != ItemLink::Kind::manual) return nullptr;
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("links.graph.menu"));
        const std::string source = link->sourceItemID;
        const std::vector<std::string> target{link->targetItemID};
        menu->addAction(text("断开连接"), [this, source, target] {
            if (disconnectMany) disconnectMany(source, target);
        });
        return menu;
    }
    return nullptr;
}

void RelationshipScene::trashSelectedItems() {
    std::vector<std::string> ids(selectedIDs_.begin(), selectedIDs_.end());
    graph::orderings::sortPlainIds(ids);
    if (!ids.empty() && trash) trash(ids);
}

bool RelationshipScene::handleKey(int key, Qt::KeyboardModifiers modifiers, bool isRepeat) {
    finishEntranceAndReflow();
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool others = modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && ctrl && !others) {
        if (renaming_ || selectedIDs_.empty()) return false;
        if (!isRepeat) trashSelectedItems();
        return true;
    }
    if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    if (selectedIDs_.size() != 1) return false;
    const std::string id = *selectedIDs_.begin();
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        beginRename(id);
        return true;
    case Qt::Key_Space:
        if (!isRepeat && quickLook && graph_.nodes.count(id)) quickLook(graph_.nodes.at(id).item, true);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        moveSelection(key == Qt::Key_Left    ? graph::ArrowDirection::left
                      : key == Qt::Key_Right ? graph::ArrowDirection::right
                      : key == Qt::Key_Up    ? graph::ArrowDirection::up
                                             : graph::ArrowDirection::down,
                      isQuickLookVisible && isQuickLookVisible());
        return true;
    default:
        return false;
    }
}

void RelationshipScene::beginRename(const std::string& id) {
    if (views().isEmpty() || !graph_.nodes.count(id)) return;
    setSelection({id});
    selectedEdgeID_.reset();
    QGraphicsItem* root = sprite(id);
    QGraphicsItem* label = childNamed(root, names::label);
    if (!label) return;
    const std::string name = graph_.nodes.at(id).item.name;
    const auto dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const QString base = QString::fromStdString(hasExtension ? name.substr(0, dot) : name);
    const QString extension = hasExtension ? QString::fromStdString(name.substr(dot)) : QString();
    renaming_ = true;
    label->setVisible(false);
    emit renameRequested(QString::fromStdString(id), base, extension, label->sceneBoundingRect());
}

void RelationshipScene::finishRename(const std::string& id, const std::optional<QString>& text) {
    if (!renaming_) return;
    renaming_ = false;
    if (QGraphicsItem* root = sprite(id)) updateNodeLabel(root, id);
    auto found = graph_.nodes.find(id);
    if (!text || text->isEmpty() || found == graph_.nodes.end()) return;
    const std::string name = found->second.item.name;
    const auto dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    if (text->toStdString() == base) return;
    if (rename) rename(found->second.item, text->toStdString());
}

}  // namespace tessaril::ui::canvas

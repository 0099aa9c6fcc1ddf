#include "ui/graph/LinksPageView.hpp"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "localization/L10n.hpp"
#include "localization/PercentText.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/ContentViewportEdgeFade.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/graph/SceneShellWiring.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareViews.hpp"

// The page itself: its layers on the surface, the scene's callbacks, feeding the scene from the model and
// the shell, the inspection and drag-preview overlays, the find bar and the placing of the layers. The
// drawers, the stash button, the floating controls, the motion, the dialogs and the top-bar actions live
// beside this file (LinksPageDrawers.cpp, LinksStashButton.cpp, LinksPageControls.cpp,
// LinksPageAnimations.cpp, LinksPageDialogs.cpp, LinksPageActions.cpp).
namespace tessaril::ui::links {

namespace fs = std::filesystem;
using namespace view_detail;

namespace {

graph::ArrowDirection graphArrow(tessaril::BrowserArrow arrow) {
    switch (arrow) {
    case tessaril::BrowserArrow::up: return graph::ArrowDirection::up;
    case tessaril::BrowserArrow::down: return graph::ArrowDirection::down;
    case tessaril::BrowserArrow::left: return graph::ArrowDirection::left;
    case tessaril::BrowserArrow::right: break;
    }
    return graph::ArrowDirection::right;
}

// A fraction as a whole percentage in the system locale's own percent form ("50%", "%50", "50 %").
QString receivingPercentText(double fraction) { return QString::fromStdString(L10n::wholePercentString(fraction)); }

class InspectionOverlay;

// The strokes around the manual inspection lines: the only part of the inspection that takes clicks (double
// click or menu: disconnect). It paints nothing; its mask is the strokes, so clicks elsewhere reach the canvas.
class InspectionHits final : public QWidget {
public:
    InspectionHits(InspectionOverlay& lines, QWidget* parent) : QWidget(parent), lines_(lines) {
        setObjectName("links.inspectionHits");
        setAttribute(Qt::WA_TranslucentBackground);
        hide();
    }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    InspectionOverlay& lines_;
};

// The link-inspection lines from the selected drawer tile to the nodes its file is linked to: every line is
// painted, manual ones solid and semantic ones dashed; the painting itself takes no input.
class InspectionOverlay final : public QWidget {
public:
    InspectionOverlay(LinksPageModel& model, QWidget* parent)
        : QWidget(parent), model_(model), hits_(new InspectionHits(*this, parent)) {
        setObjectName("links.inspection");
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setLines(QPointF anchor, QRectF tile, std::vector<DrawerInspectionSegment> segments, QRectF clip) {
        anchor_ = anchor;
        tile_ = tile;
        segments_ = std::move(segments);
        clip_ = clip;
        QRegion region;
        for (const auto& segment : segments_)
            if (segment.isManual) region += hitPath(segment).toFillPolygon().toPolygon();
        hits_->setGeometry(geometry());
        if (region.isEmpty()) {
            hits_->hide();
        } else {
            hits_->setMask(region);
            hits_->setVisible(isVisible());
        }
        update();
    }
    std::optional<std::string> manualAt(QPointF p) const {
        for (const auto& segment : segments_)
            if (segment.isManual && hitPath(segment).contains(p)) return segment.linkID;
        return std::nullopt;
    }
    LinksPageModel& model() const { return model_; }
    const std::vector<DrawerInspectionSegment>& segments() const { return segments_; }
    std::pair<QPointF, QPointF> ends(const DrawerInspectionSegment& segment) const {
        const QPointF delta = segment.target - anchor_;
        const double distance = std::max(std::hypot(delta.x(), delta.y()), 1.0);
        const QPointF unit = delta / distance;
        const QPointF start(anchor_.x() + unit.x() * tile_.width() * 0.5,
                            anchor_.y() + unit.y() * tile_.height() * 0.5);
        return {start, segment.target - unit * segment.targetRadius};
    }

protected:
    bool event(QEvent* event) override {
        // The strokes follow the lines' place and presence.
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize) hits_->setGeometry(geometry());
        if (event->type() == QEvent::Hide) hits_->hide();
        return QWidget::event(event);
    }
    QPainterPath hitPath(const DrawerInspectionSegment& segment) const {
        const auto [from, to] = ends(segment);
        QPainterPath line(from);
        line.lineTo(to);
        QPainterPathStroker stroker;
        stroker.setWidth(14);
        return stroker.createStroke(line);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (const auto& segment : segments_) {
            const auto [from, to] = ends(segment);
            QPen pen(segment.isManual ? withOpacity(canvas::items::systemBlue(), 0.85)
                                      : withOpacity(canvas::items::systemGrey(), 0.75),
                     2.5);
            pen.setCapStyle(Qt::FlatCap);
            pen.setJoinStyle(Qt::MiterJoin);
            pen.setMiterLimit(10);
            if (!segment.isManual) pen.setDashPattern({5 / 2.5, 4 / 2.5});
            p.setPen(pen);
            p.drawLine(from, to);
        }
    }

private:
    LinksPageModel& model_;
    InspectionHits* hits_;
    QPointF anchor_;
    QRectF tile_;
    QRectF clip_;
    std::vector<DrawerInspectionSegment> segments_;
};

void InspectionHits::mouseDoubleClickEvent(QMouseEvent* event) {
    if (const auto id = lines_.manualAt(event->position())) lines_.model().disconnectManualLink(*id);
}

void InspectionHits::contextMenuEvent(QContextMenuEvent* event) {
    const auto id = lines_.manualAt(event->pos());
    if (!id) return;
    QMenu menu(this);
    menu.setObjectName("links.inspectionMenu");
    menu.addAction(text("断开连接"), this, [this, linkID = *id] { lines_.model().disconnectManualLink(linkID); });
    menu.exec(event->globalPos());
}

// The dragged nodes while they touch a drawer: their links as lines and their pictures at their on-screen
// size, over the drawers, in the canvas's view points shifted by `offset`. Takes no input.
class DrawerDragPreviewOverlay final : public QWidget {
public:
    explicit DrawerDragPreviewOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName("links.drawerDragPreview");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        hide();
    }
    // `ready`: the drawer under the drag takes it (a "+" on the first picture); `clip`: the open drawer, in
    // this widget's points (zero-wide when none is open, so nothing shows).
    void setPreview(std::vector<canvas::GraphDrawerDragPreview> previews, bool ready,
                    std::vector<canvas::GraphDrawerDragLine> lines, QPointF offset, QRectF clip) {
        previews_ = std::move(previews);
        ready_ = ready;
        lines_ = std::move(lines);
        offset_ = offset;
        clip_ = clip;
        // Guide lines go with the pictures: without a picture nothing is drawn.
        setVisible(!previews_.empty());
        raise();
        update();
    }
    const std::vector<canvas::GraphDrawerDragPreview>& previews() const { return previews_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Only what lies over the open drawer shows, halos included.
        p.setClipRect(clip_);
        p.translate(offset_);
        const QColor blue = canvas::items::systemBlue();
        for (const auto& line : lines_) {
            QPen pen(line.color, line.width);
            pen.setCapStyle(Qt::FlatCap);
            pen.setJoinStyle(Qt::MiterJoin);
            pen.setMiterLimit(10);
            if (!line.dash.empty() && line.width > 0) {
                QList<qreal> pattern;
                for (double d : line.dash) pattern.push_back(d / line.width);
                pen.setDashPattern(pattern);
            }
            p.setPen(pen);
            p.drawLine(line.from, line.to);
        }
        for (const auto& preview : previews_) {
            const QRectF r = preview.frame;
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(withOpacity(blue, 0.2), 6));
            p.drawEllipse(r.adjusted(-7, -7, 7, 7));
            p.setPen(Qt::NoPen);
            p.setBrush(themeChromeColor());
            p.drawEllipse(r);
            p.drawImage(r, preview.image);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(blue, 4));
            p.drawEllipse(r);
        }
        if (ready_ && !previews_.empty()) {
            const QRectF r = previews_.front().frame;
            const QRectF badge(r.right() - 8, r.bottom() - 8, 18, 18);
            p.setPen(Qt::NoPen);
            p.setBrush(blue);
            p.drawEllipse(badge);
            p.setPen(Qt::white);
            p.setFont(uiFont(16, QFont::Medium));
            p.drawText(badge, Qt::AlignCenter, QStringLiteral("+"));
        }
    }

private:
    std::vector<canvas::GraphDrawerDragPreview> previews_;
    std::vector<canvas::GraphDrawerDragLine> lines_;
    QPointF offset_;
    QRectF clip_;
    bool ready_ = false;
};

LinkRetraction linkRetraction(const canvas::RelationshipLinkRetraction& drawn) {
    return {drawn.linkID, drawn.center, drawn.remote, drawn.lineWidth, drawn.kind};
}

// What the model reaches of the drawn scene.
class SceneAccess final : public LinksSceneAccess {
public:
    explicit SceneAccess(canvas::RelationshipScene& scene) : scene_(scene) {}
    // The drawn line's ends and width; none for a link the scene does not draw.
    std::optional<LinkRetraction> retractionSnapshot(const std::string& linkID) override {
        const auto snapshot = scene_.retractionSnapshot(linkID);
        if (!snapshot) return std::nullopt;
        return linkRetraction(*snapshot);
    }
    void clearSelection() override { scene_.clearSelection(); }
    void clearHover() override { scene_.clearHover(); }
    void focusItem(const std::string& id, bool) override { scene_.focusFindMatch(id, true); }

private:
    canvas::RelationshipScene& scene_;
};

// The scene shared with the find bridge, which holds it weakly.
std::shared_ptr<canvas::RelationshipScene> sharedScene(std::unique_ptr<canvas::RelationshipScene>& owned) {
    return std::shared_ptr<canvas::RelationshipScene>(owned.get(), [](canvas::RelationshipScene*) {});
}

}  // namespace

// MARK: surface

GraphSurface::GraphSurface(LinksPageView& page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName("links.surface");
}

QPainterPath GraphSurface::shape(const QRectF& rect) {
    return continuousRoundedRect(rect, CornerRadii{8, 0, 0, 8});
}

void GraphSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(shape(rect()), themeChromeColor());
}

void GraphSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Every layer is cut to the leading rounded corners, the canvas and the loading wash too.
    setMask(QRegion(shape(rect()).toFillPolygon().toPolygon()));
    page_.model().graphViewportSize = size();
    page_.placeLayers();
    page_.scheduleRefresh();
}

// MARK: page

void LinksPageView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), themeCanvasBackgroundColor());
}

LinksPageView::LinksPageView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("page.links");
    model_ = std::make_unique<LinksPageModel>(shell, clock, this);
    // The desktop's reduce-motion setting, followed while the page lives.
    model_->reduceMotion = AccessibilityPrefs::shared().reduceMotion();
    AccessibilityPrefs::shared().observe([page = QPointer<LinksPageView>(this)] {
        if (!page) return;
        page->model_->reduceMotion = AccessibilityPrefs::shared().reduceMotion();
        page->scheduleRefresh();
    });
    auto& runner = model_->actions();
    const auto repaintButton = [this] {
        if (stashButton_) stashButton_->update();
    };
    const auto replace = [this] {
        if (!findHost_) return;  // the layers are still being made
        placeLayers();
        updateOverlays();
    };
    stashHover_ = std::make_unique<SpringValue>(runner, "view.stashHover", 1, repaintButton);
    stashTilt_ = std::make_unique<SpringValue>(runner, "view.stashTilt", 0, repaintButton);
    stashReceipt_ = std::make_unique<SpringValue>(runner, "view.stashReceipt", 1, repaintButton);
    stashCount_ = std::make_unique<SpringValue>(runner, "view.stashCount", 1, repaintButton);
    stashPresence_ = std::make_unique<SpringValue>(runner, "view.stashPresence", 0, replace);
    groupPresence_ = std::make_unique<SpringValue>(runner, "view.groupDrawer", 0, replace);
    stashDrawerPresence_ = std::make_unique<SpringValue>(runner, "view.stashDrawer", 0, replace);
    stashResizeSettle_ = std::make_unique<SpringValue>(runner, "view.stashResizeSettle", 0, replace);
    groupResizeSettle_ = std::make_unique<SpringValue>(runner, "view.groupResizeSettle", 0, replace);
    tagPresence_ = std::make_unique<SpringValue>(runner, "view.tagPanel", 0, [this] {
        if (tagPanel_) updateTagPanel();
    });
    settingsPresence_ = std::make_unique<SpringValue>(runner, "view.settingsPanel", 0, replace);
    noticePresence_ = std::make_unique<SpringValue>(runner, "view.notice", 0, replace);
    findPresence_ = std::make_unique<SpringValue>(runner, "view.findBar", 0, replace);
    scene_ = std::make_unique<canvas::RelationshipScene>(clock);
    sceneAccess_ = std::make_shared<SceneAccess>(*scene_);
    model_->scene = sceneAccess_.get();
    thumbnails_ = std::make_unique<browser::BrowserThumbnails>(shell);
    model_->findBridge.attach(sharedScene(scene_));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tagPanel_ = new files::TagFilterInlinePanel(shell_, this, true);
    tagPanel_->setObjectName("links.tags.panel");
    layout->addWidget(tagPanel_);
    surface_ = new GraphSurface(*this, this);
    layout->addWidget(surface_, 1);

    canvas_ = new canvas::GraphView(*scene_, clock, surface_);
    // The canvas's edges fade into the surface, right above the canvas and under every other layer. It
    // covers the surface as the canvas does and takes no pointer.
    canvasEdgeFade_ = new browser::ContentViewportEdgeFade(surface_);
    canvasEdgeFade_->setObjectName("links.canvas.edgeFade");
    canvas_->stackUnder(canvasEdgeFade_);
    buildStatusLayers();
    buildSettingsPanel();
    buildZoomCluster();
    loading_ = new QWidget(surface_);
    loading_->setObjectName("links.loading");
    loading_->setAutoFillBackground(true);
    loadingPanel_ = new LoadingIndicatorPanel(text("正在加载…"), loading_);
    notice_->raise();
    groupDrawer_ = new DrawerPanel(*this, false, surface_);
    stashDrawer_ = new DrawerPanel(*this, true, surface_);
    stashButton_ = new StashButton(*this, surface_);
    inspection_ = new InspectionOverlay(*model_, surface_);
    dragPreview_ = new DrawerDragPreviewOverlay(surface_);
    findHost_ = new QWidget(surface_);
    findHost_->setObjectName("links.findHost");
    new QVBoxLayout(findHost_);
    findHost_->layout()->setContentsMargins(0, 0, 0, 0);
    // The bar hangs from the top edge: square top corners, 16-point bottom ones, its shadow below it.
    findShadow_ = new SoftShadow(
        *findHost_,
        [](const QRectF& r) {
            QPainterPath shape;
            shape.moveTo(r.topLeft());
            shape.lineTo(r.topRight());
            shape.lineTo(r.right(), r.bottom() - 16);
            shape.quadTo(r.bottomRight(), QPointF(r.right() - 16, r.bottom()));
            shape.lineTo(r.left() + 16, r.bottom());
            shape.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - 16));
            shape.closeSubpath();
            return shape;
        },
        10, 0.15, QPoint(0, 5), surface_);
    undoCapsule_->raise();
    // A tile dragged out of a drawer draws its lines, preview and badge over every other layer, the find bar
    // and the undo capsule included.
    dragPreview_->raise();

    // Scene callbacks.
    auto& scene = *scene_;
    scene.connect = [this](const std::string& center, const std::vector<std::string>& ids,
                           const std::optional<graph::RelationshipDropSeparation>& separation) {
        model_->connectItems(center, ids, separation);
    };
    scene.disconnect = [this](const ItemLink& link) { model_->disconnect(link); };
    scene.disconnectMany = [this](const std::string& node, const std::optional<std::vector<std::string>>& targets,
                                  const std::vector<canvas::RelationshipLinkRetraction>& drawn) {
        std::vector<LinkRetraction> retractions;
        for (const auto& line : drawn) retractions.push_back(linkRetraction(line));
        model_->proposeBulkDisconnection(node, targets, std::move(retractions));
    };
    // The drawn links of trashed items are taken before they go and pulled back once they are gone; a drag
    // to the trash brings the ones taken as it left the canvas.
    const auto moveToTrash = [this](const std::vector<std::string>& ids,
                                    const std::vector<canvas::RelationshipTrashRetractionSnapshot>& drawn) {
        std::vector<TrashRetractionSnapshot> snapshots;
        for (const auto& snapshot : drawn) snapshots.push_back({snapshot.removedItemID, linkRetraction(snapshot.link)});
        model_->moveItemsToTrash(ids, snapshots);
    };
    scene.trash = moveToTrash;
    scene.trashDrop = moveToTrash;
    scene.rename = [this](const VaultItem& item, const std::string& name) {
        if (shell_.store) shell_.renameItem(item, name, shell_.store);
    };
    scene.open = [this](const VaultItem& item, const std::vector<std::string>& order) {
        shell_.openItem(item, std::nullopt, order);
    };
    scene.favorite = [this](const std::string& id) { shell_.toggleFavorite(id); };
    scene.layoutApplied = [this](const canvas::RelationshipScene::PositionMap& positions, bool report) {
        std::map<std::string, GraphPoint> placed;
        for (const auto& [id, p] : positions) placed[id] = GraphPoint{p.x, p.y};
        std::vector<ItemLink> kept;
        const auto kind = model_->showManualLinks() ? ItemLink::Kind::manual : ItemLink::Kind::semantic;
        for (const auto& link : scene_->displayedLinks())
            if (link.kind == kind) kept.push_back(link);
        shell_.applyGraphLayout(placed, report, kept);
    };
    scene.cameraChanged = [this](graph::Point position, double scale) {
        model_->cameraChanged(position.x, position.y, scale);
    };
    scene.viewportVisibilityChanged = [this](int count, int total, bool final) {
        model_->viewportVisibilityChanged(count, total, final);
    };
    scene.canvasSelectionChanged = [this](const std::set<std::string>& selected) {
        model_->setCanvasSelection(selected);
    };
    scene.drawerSelection = [this] { return model_->selectedDrawerItemIDs(); };
    scene.clearDrawerSelection = [this] { model_->resetDrawerSelection(); };
    // The preview's arrow keys walk the graph as the canvas's own arrow keys do, the preview following.
    QPointer<canvas::RelationshipScene> previewed(&scene);
    scene.quickLook = [this, previewed](const VaultItem& item, bool togglesWhenVisible) {
        shell_.toggleQuickLook(item.managedPath, togglesWhenVisible, [previewed](tessaril::BrowserArrow arrow) {
            if (previewed) previewed->moveSelection(graphArrow(arrow), true);
        });
    };
    scene.isQuickLookVisible = [this] { return shell_.isQuickLookVisible(); };
    canvas_->externalDrop = [this](const std::vector<fs::path>& files,
                                   const std::optional<std::string>& target) {
        return model_->externalDrop(files, std::nullopt, target);
    };
    canvas_->externalImageDrop = [this](const QImage& image, const std::optional<std::string>& target) {
        return !image.isNull() && model_->externalDrop({}, image, target);
    };
    canvas_->restoreItem = [this](const std::vector<std::string>& ids, graph::Point at) {
        model_->restoreItems(ids, at, std::nullopt);
    };
    canvas_->restoreItemToGroup = [this](const std::vector<std::string>& ids, graph::Point at,
                                         const std::string& groupID) { model_->restoreItems(ids, at, groupID); };
    // Groups and drawers.
    scene.placeItems = [this](const std::vector<std::string>& ids, GraphItemPlacement::Location location,
                              const std::optional<std::string>& groupID) {
        model_->placeItems(ids, location, groupID);
    };
    // A drag moves some nodes: only theirs are merged into the stored positions.
    scene.movedBatch = [this](const canvas::RelationshipScene::PositionMap& positions) {
        std::map<std::string, GraphPoint> moved;
        for (const auto& [id, p] : positions) moved[id] = GraphPoint{p.x, p.y};
        shell_.saveGraphNodePositions(moved);
    };
    scene.moveGroups = [this](const std::map<std::string, graph::Point>& positions) {
        std::map<std::string, GraphPoint> moved;
        for (const auto& [id, p] : positions) moved[id] = GraphPoint{p.x, p.y};
        shell_.moveGraphGroups(moved);
    };
    scene.moveGroup = [this](const std::string& groupID, graph::Point p) {
        shell_.moveGraphGroup(groupID, p.x, p.y);
    };
    scene.openGroup = [this](const std::string& groupID) { model_->openGroupDrawer(groupID); };
    scene.closeGroup = [this] { model_->closeDrawers(); };
    scene.renameGroup = [this](const std::string& groupID) { model_->beginGroupRename(groupID, ""); };
    scene.dissolveGroup = [this](const std::string& groupID) { model_->deleteGroup(groupID); };
    // Dragged nodes touching the open drawer light its edge.
    scene.drawerContactChanged = [this](bool contact) {
        model_->groupDrawerEdgeContact = contact;
        groupDrawer_->update();
        stashDrawer_->update();
    };
    // With no drawer open, nodes dragged towards the stash (they show previews) raise the stash button.
    scene.drawerDragPreviewChanged = [this](const std::vector<canvas::GraphDrawerDragPreview>& previews,
                                            bool ready, const std::vector<canvas::GraphDrawerDragLine>& lines) {
        const QPointF offset = canvas_->viewport()->mapTo(surface_, QPoint(0, 0));
        static_cast<DrawerDragPreviewOverlay*>(dragPreview_)
            ->setPreview(previews, ready, lines, offset, model_->openDrawerRect());
        const bool targeted = !model_->stashIsOpen() && !model_->openGroupID() && !previews.empty();
        if (model_->stashDropTargeted != targeted) {
            model_->stashDropTargeted = targeted;
            model_->setStashHovered(targeted);
        }
    };
    scene.inspectionSegmentsChanged = [this](const std::vector<canvas::DrawerInspectionSegment>& segments) {
        const QPointF offset = canvas_->viewport()->mapTo(surface_, QPoint(0, 0));
        sceneInspectionSegments_.clear();
        for (const auto& segment : segments)
            sceneInspectionSegments_.push_back(
                {segment.linkID, segment.target + offset, segment.targetRadius, segment.isManual});
        updateInspectionSegments();
    };
    scene.tagDrop = [this](const std::vector<std::string>& ids, const std::string& tagID) {
        model_->tagDrop(ids, tagID);
    };
    scene.tagTargetChanged = [this](const std::optional<std::string>& tagID) { model_->tagTargetChanged(tagID); };
    // The node menu's page entries: a new group around the nodes, the stash.
    scene.createGroup = [this](const std::vector<std::string>& ids) {
        graph::Point centre;
        int count = 0;
        for (const auto& id : ids)
            if (auto node = scene_->graph().nodes.find(id); node != scene_->graph().nodes.end()) {
                centre.x += node->second.position.x;
                centre.y += node->second.position.y;
                ++count;
            }
        if (count == 0) return;
        model_->proposeGroup(ids, {centre.x / count, centre.y / count});
    };
    scene.stash = [this](const std::vector<std::string>& ids) {
        model_->placeItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    };
    // A right click on empty canvas offers the creation menu; groups, nodes, names and links keep the scene's.
    scene.emptyContextMenu = [this] { return buildCreationMenu(); };
    // Open With, a copy, sharing, tags, pictures and reading progress are the shell's.
    wireSceneToShell(scene, shell_, this);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("allLinks") || name == QLatin1String("temporaryGraphManualLinkPairs"))
            feedManualPairs();
        if (name == QLatin1String("isLinkTagFilterPanelExpanded")) updateTagPanel();
    });
    feedManualPairs();
    updateTagPanel();
    connect(scene_.get(), &canvas::RelationshipScene::cameraMoved, this,
            [this] { updateInspectionSegments(); });
    canvas_->viewport()->installEventFilter(this);
    // Animations start when the state changes, not with the coalesced repaint after it.
    connect(model_.get(), &LinksPageModel::changed, this, &LinksPageView::followAnimations);
    connect(model_.get(), &LinksPageModel::changed, this, &LinksPageView::scheduleRefresh);
    connect(model_.get(), &LinksPageModel::changed, this, [this] {
        if (model_->showManualLinks() != fedShowManualLinks_) feedManualPairs();
    });
    connect(thumbnails_.get(), &browser::BrowserThumbnails::changed, this, [this] {
        groupDrawer_->body()->update();
        stashDrawer_->body()->update();
    });
    // The organisation is reloaded when the page appears, without the layout notice.
    if (shell_.store) shell_.reloadOrganizationData(false);
    model_->appeared();
    // The controls' own texts follow a change of the interface language; the rest comes from refresh().
    retranslateOnLanguageChange(this, [this] {
        const auto named = [this](const char* name) { return surface_->findChild<QPushButton*>(name); };
        if (QPushButton* collapse = named("links.collapseSettings")) collapse->setAccessibleName(text("收起连接设置"));
        const std::pair<const char*, const char*> tips[] = {{"links.expandSettings", "展开连接设置"},
                                                            {"links.zoomIn", "放大连接图"},
                                                            {"links.zoomOut", "缩小连接图"}};
        for (const auto& [name, key] : tips)
            if (QPushButton* button = named(name)) {
                button->setToolTip(text(key));
                button->setAccessibleName(text(key));
            }
        if (QPushButton* undo = named("links.undo")) undo->setText(text("撤销"));
        if (auto* recall = surface_->findChild<QAbstractButton*>("links.recall")) {
            recall->setText(text("一键召回"));
            recall->setAccessibleDescription(text("平移画布到最重要的文件，不改变缩放或布局"));
        }
        showManual_->setAccessibleName(text("显示手动连接"));
        showSemantic_->setAccessibleName(text("显示语义连接"));
        if (helpButton_) {
            helpButton_->setToolTip(text("帮助"));
            helpButton_->setAccessibleName(text("连接图操作说明"));
        }
        stashButton_->setAccessibleName(text("收纳箱"));
        stashButton_->update();
        // The texts first, then the panels take the width of the new texts.
        refreshNow();
        if (auto* row = settingsContent_->layout()) row->activate();
        placeLayers();
    });
}

LinksPageView::~LinksPageView() {
    model_->scene = nullptr;
    model_->findBridge.reset();
    // Only a running optimisation is ended: publishing from here reaches views that are being torn down
    // with the window.
    if (shell_.isGraphOptimizing()) shell_.isGraphOptimizing = false;
    delete surface_;
    surface_ = nullptr;
    scene_.reset();
}

void LinksPageView::setPageActive(bool active) {
    model_->setActive(active);
    canvas_->setActive(active);
}

QWidget* LinksPageView::tagPanel() const { return tagPanel_; }

void LinksPageView::updateTagPanel() {
    const bool expanded = searchFacet(shell_).state().isLinkTagFilterPanelExpanded;
    const bool wasExpanded = model_->isTagPanelExpanded;
    model_->isTagPanelExpanded = expanded;
    if (expanded && !wasExpanded) tagPanel_->rebuild();
    // The flip of the tag button's flag: an ease-in-out of 0.22 s.
    tagPresence_->ease(expanded ? 1 : 0, 0.22, model_->reduceMotion || !animationsPrimed_);
    // It comes down from the top edge as it fades in, and goes back up as it fades out.
    const double presence = std::clamp(tagPresence_->value(), 0.0, 1.0);
    tagPanel_->setVisible(expanded || presence > 0.001);
    tagPanel_->setMaximumHeight(presence >= 0.999 ? QWIDGETSIZE_MAX
                                                  : static_cast<int>(std::lround(tagPanel_->sizeHint().height() * presence)));
    applyPresence(tagPanel_, presence);
    if (auto* column = qobject_cast<QVBoxLayout*>(layout()))
        column->setSpacing(static_cast<int>(std::lround(10 * presence)));
    updateTagTargetFrames();
}

void LinksPageView::updateTagTargetFrames() {
    std::map<std::string, QRectF> frames;
    if (model_->isTagPanelExpanded && tagPanel_->isVisible()) {
        QWidget* view = canvas_->viewport();
        for (const auto& [id, frame] : tagPanel_->chipFrames())
            frames[id] = QRectF(QRect(view->mapFromGlobal(tagPanel_->mapToGlobal(frame.topLeft())), frame.size()));
    }
    scene_->setTagTargetFrames(std::move(frames));
}

bool LinksPageView::eventFilter(QObject* watched, QEvent* event) {
    // A press may start a node drag towards the tag chips: they are measured where they are now.
    if (watched == canvas_->viewport() && event->type() == QEvent::MouseButtonPress) updateTagTargetFrames();
    return QWidget::eventFilter(watched, event);
}


void LinksPageView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(
        this, [this] { refreshNow(); }, Qt::QueuedConnection);
}

void LinksPageView::refreshNow() {
    refreshPending_ = false;
    if (!surface_) return;
    tagPanel_->setDropTargetTagID(model_->dropTargetTagID());
    tagPanel_->setFlashTagID(model_->flashingTagID());
    followAnimations();
    model_->graphCanvasFrame = QRectF(surface_->geometry());
    CanvasFilter visible;
    if (shell_.hasActiveLinkFilter()) visible = shell_.linkFilteredItemIDs();
    // The groups first: a layout started by the graph input keeps clear of the bubbles already standing.
    feedGroups(visible);
    feedScene(visible);
    playLinkRecords();
    applyCanvasRequests();
    updateOverlays();
    placeLayers();
    updateInspectionSegments();
    updateDialogs();
    // Every update of the canvas is watched for frames that stop arriving.
    canvas_->armRenderProbe();
}

namespace {

// The canvas items as changes over the list the scene took last (the shell's list at `fedRevision` less the
// items placed by `fedPlacements`), when the shell's last item change, or none, is all that happened since.
std::optional<canvas::RelationshipScene::GraphInput::ItemChanges> canvasItemChanges(
    const AppShellState& shell, const canvas::RelationshipScene& scene, std::uint64_t fedRevision,
    const std::map<std::string, GraphItemPlacement>& fedPlacements, int refreshRevision) {
    const auto revision = shell.itemsRevision;
    if (shell.graphItemPlacements.get() != fedPlacements) return std::nullopt;
    canvas::RelationshipScene::GraphInput::ItemChanges changes;
    if (revision == fedRevision) {
        if (!scene.takesItemChanges(revision, refreshRevision)) return std::nullopt;
        return changes;
    }
    const auto& update = shell.lastItemsUpdate;
    if (!update || update->to != revision || update->from != fedRevision ||
        !scene.takesItemChanges(update->from, refreshRevision))
        return std::nullopt;
    const auto& items = shell.items.get();
    const auto& placements = shell.graphItemPlacements.get();
    for (const auto index : update->freshAt) {
        if (index >= items.size()) return std::nullopt;
        const auto& item = items[index];
        if (placements.count(item.id)) changes.removed.push_back(item.id);
        else changes.changed.push_back(item);
    }
    changes.removed.insert(changes.removed.end(), update->vanished.begin(), update->vanished.end());
    return changes;
}

}  // namespace

void LinksPageView::feedScene(const CanvasFilter& visible) {
    if (!shell_.isGraphDataReady.get()) return;
    canvas::RelationshipScene::GraphInput input;
    input.refreshRevision = shell_.relationshipGraphRefreshRevision.get();
    input.itemsToken = shell_.itemsRevision;
    // After a batch of changed items only those are handed over: the scene keeps the rest as it is.
    input.itemChanges =
        canvasItemChanges(shell_, *scene_, fedItemsRevision_, fedPlacements_, input.refreshRevision);
    if (input.itemChanges) {
        for (const auto& id : input.itemChanges->removed) fedCanvasIDs_.erase(id);
        // Items coming back to the canvas with a saved position (a drawer tile dropped on it) return there.
        const auto& saved = shell_.graphNodePositions.get();
        for (const auto& item : input.itemChanges->changed) {
            if (!fedCanvasIDs_.contains(item.id))
                if (auto at = saved.find(item.id); at != saved.end())
                    input.restoredPositions[item.id] = {at->second.x, at->second.y};
            fedCanvasIDs_.insert(item.id);
        }
    } else {
        input.items = model_->canvasItems();
        fedCanvasIDs_.clear();
        fedCanvasIDs_.reserve(input.items.size());
        for (const auto& item : input.items) fedCanvasIDs_.insert(item.id);
        fedPlacements_ = shell_.graphItemPlacements.get();
        for (const auto& [id, point] : shell_.graphNodePositions.get())
            input.restoredPositions[id] = {point.x, point.y};
    }
    fedItemsRevision_ = shell_.itemsRevision;
    // The Links filters narrow the links; without one no link is held back (the scene draws only those whose
    // two ends it shows).
    input.links = model_->displayedLinks(visible);
    for (const auto& [id, score] : shell_.linkImportanceScores.get()) input.importance[id] = score;
    input.forceOptimize = shell_.isGraphOptimizing.get();
    input.initialCamera = {shell_.relationshipGraphCamera.x, shell_.relationshipGraphCamera.y};
    input.initialScale = shell_.relationshipGraphScale;
    scene_->reduceMotion = model_->reduceMotion;
    scene_->useSemanticLayout = !model_->showManualLinks() && model_->showSemanticLinks();
    scene_->applyGraphInput(std::move(input));
    canvas_->canAcceptExternalDrop = model_->canAcceptExternalDrop();
    canvas_->blocksKeyboardInput = shell_.isShareCreationPresented.get();
}

void LinksPageView::feedGroups(const CanvasFilter& visible) {
    std::map<std::string, std::string> memberships;
    std::set<std::string> stashed;
    for (const auto& [id, placement] : shell_.graphItemPlacements.get()) {
        if (placement.location == GraphItemPlacement::Location::stash) stashed.insert(id);
        // A placement naming a group counts as that group's member wherever it lies.
        if (placement.groupID) memberships[id] = *placement.groupID;
    }
    scene_->setGroupMemberships(std::move(memberships));
    scene_->setStashedItemIDs(std::move(stashed));
    scene_->setGroupAnchorLinks(shell_.allLinks.get());
    // The filter stands before the groups and the graph input arrive, so whatever they refresh, place or
    // report already leaves out what it hides.
    scene_->setVisibleItemIDs(visible);
    scene_->applyGroups(shell_.graphGroups.get(), model_->groupItemCounts());
    // The drawer the page shows (its size follows in placeLayers).
    scene_->setOpenGroupID(model_->openGroupID());
}

void LinksPageView::feedManualPairs() {
    graph::LinkPairSet stored;
    for (const auto& link : shell_.allLinks.get())
        if (link.kind == ItemLink::Kind::manual)
            stored.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
    scene_->setExistingManualPairs(std::move(stored));
    // Pairs made while manual links were hidden only matter then; with manual links shown none is marked.
    fedShowManualLinks_ = model_->showManualLinks();
    if (fedShowManualLinks_) {
        scene_->setTemporaryManualLinkPairs({});
        return;
    }
    const auto& temporary = shell_.temporaryGraphManualLinkPairs.get();
    scene_->setTemporaryManualLinkPairs(graph::LinkPairSet(temporary.begin(), temporary.end()));
}

void LinksPageView::playLinkRecords() {
    if (const auto& celebration = model_->connectionCelebration();
        celebration && celebration->id != playedCelebrationID_) {
        playedCelebrationID_ = celebration->id;
        scene_->celebrate({celebration->id, celebration->centerID, celebration->targetIDs, celebration->separation});
    }
    if (const auto& retraction = model_->disconnectionRetraction();
        retraction && retraction->id != playedRetractionID_) {
        playedRetractionID_ = retraction->id;
        canvas::RelationshipDisconnectionRetraction record{retraction->id, {}};
        for (const auto& link : retraction->links)
            record.links.push_back({link.linkID, link.center, link.remote, link.lineWidth, link.kind});
        scene_->retract(std::move(record));
    }
}

void LinksPageView::applyCanvasRequests() {
    if (model_->externalDropCancelRevision() != appliedExternalDropCancelRevision_) {
        appliedExternalDropCancelRevision_ = model_->externalDropCancelRevision();
        // A cancelled import leaves no drop point for later items and no node marked as its target.
        scene_->setPendingExternalDropPoint(std::nullopt);
        scene_->setCandidateCenter(std::nullopt);
    }
    if (model_->zoomRevision() != appliedZoomRevision_) {
        appliedZoomRevision_ = model_->zoomRevision();
        // The page's zoom has no pointer to keep in place: the camera scales about its centre.
        if (model_->zoomFactor() == 0) scene_->resetZoom();
        else scene_->zoomBy(model_->zoomFactor());
        canvas_->applyCamera();
    }
    if (model_->recallRevision() != appliedRecallRevision_) {
        appliedRecallRevision_ = model_->recallRevision();
        scene_->recall();
    }
}

void LinksPageView::updateInspectionSegments() {
    auto* overlay = static_cast<InspectionOverlay*>(inspection_);
    const auto inspected = model_->inspectionDrawerItemID();
    const bool drawerOpen = model_->openGroupID() || model_->stashIsOpen();
    // The scene hears of the inspected tile whenever a drawer is open and of its links whenever one is
    // inspected; only the point the lines start from waits for the tile to be in sight in its drawer.
    const std::optional<std::string> selection = drawerOpen ? inspected : std::nullopt;
    scene_->setDrawerSelection(selection, model_->drawerInspectionLinks());
    std::vector<DrawerInspectionSegment> segments;
    std::optional<QPointF> source;
    QPointF anchor;
    QRectF tile;
    QRectF disc;
    if (model_->isActive() && selection && model_->selectedDrawerItemID() == inspected) {
        DrawerPanel* panel = model_->stashIsOpen() ? stashDrawer_ : groupDrawer_;
        const auto& items = panel->body()->items();
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            if (items[static_cast<std::size_t>(i)].id != *inspected) continue;
            const QRectF frame = panel->body()->tileRect(i);
            tile = QRectF(panel->body()->mapTo(surface_, frame.topLeft().toPoint()), frame.size());
            disc = panel->body()->thumbnailRect(i).translated(QPointF(panel->body()->mapTo(surface_, QPoint(0, 0))));
        }
        // The lines leave the centre of the tile's thumbnail disc.
        anchor = disc.center();
        // The scene reports the lines to the linked nodes it shows outside the drawer.
        if (!tile.isEmpty() && model_->openDrawerRect().contains(anchor)) {
            source = anchor;
            segments = sceneInspectionSegments_;
        }
    }
    scene_->setDrawerInspectionSource(source);
    if (!selection) sceneInspectionSegments_.clear();
    model_->drawerInspectionSegments = segments;
    overlay->setVisible(!segments.empty());
    overlay->setLines(anchor, tile, std::move(segments), model_->openDrawerRect());
}

void LinksPageView::updateOverlays() {
    const auto& model = *model_;
    const bool active = model.isActive();
    // Layout and optimisation.
    const bool loading = !shell_.isGraphLayoutReady.get() || shell_.isGraphOptimizing.get();
    loading_->setVisible(loading);
    if (loading) {
        QPalette palette = loading_->palette();
        palette.setColor(QPalette::Window, shell_.isGraphOptimizing.get()
                                               ? withOpacity(themeChromeColor(), 0.18)
                                               : themeChromeColor());
        loading_->setPalette(palette);
        const QString title = text(shell_.isGraphOptimizing.get() ? "正在优化布局…" : "正在加载…");
        if (!loadingPanel_ || loadingPanel_->title() != title) {
            delete loadingPanel_;
            loadingPanel_ = new LoadingIndicatorPanel(title, loading_);
            centreLoadingPanel();
            loadingPanel_->show();
        }
    }
    canvas_->setVisible(shell_.isGraphDataReady.get());
    canvasEdgeFade_->setVisible(canvas_->isVisibleTo(surface_));
    // Drawers.
    const bool groupOpen = active && model.openGroupID() &&
                           std::any_of(shell_.graphGroups->begin(), shell_.graphGroups->end(),
                                       [&](const GraphGroup& g) { return g.id == *model.openGroupID(); });
    // Drawers and the stash button slide and fade in and out; a closing drawer keeps its last content.
    groupDrawer_->setVisible(groupOpen || (active && groupPresence_->value() > 0.001));
    if (groupOpen) groupDrawer_->refresh();
    applyPresence(groupDrawer_, groupPresence_->value(), 0.9);
    stashDrawer_->setVisible((active && model.stashIsOpen()) || (active && stashDrawerPresence_->value() > 0.001));
    if (model.stashIsOpen()) stashDrawer_->refresh();
    applyPresence(stashDrawer_, stashDrawerPresence_->value(), 0.9);
    stashButton_->setVisible(active && (!model.stashIsOpen() || stashPresence_->value() > 0.001));
    stashButton_->setAttribute(Qt::WA_TransparentForMouseEvents, model.stashIsOpen());
    // While the stash is open the button is on its way out: no click, no Tab stop.
    stashButton_->setFocusPolicy(model.stashIsOpen() ? Qt::NoFocus : Qt::TabFocus);
    stashButton_->update();
    // Undo capsule.
    const auto organized = model.organizedFilesText();
    undoCapsule_->setVisible(active && organized.has_value());
    if (organized) undoText_->setText(qs(*organized));
    // Off-screen notice or the empty state.
    const bool showsNotice = active && shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get() &&
                             model.offscreenGraphFileCount().has_value();
    notice_->setVisible(showsNotice || (active && noticePresence_->value() > 0.001));
    applyScaledPresence(notice_, noticePresence_->value(), 0.96);
    if (showsNotice)
        noticeText_->setText(
            templated("links.outOfView", {std::to_string(*model.offscreenGraphFileCount())}));
    const auto empty = active && !showsNotice ? model.emptyState() : std::nullopt;
    emptyState_->setVisible(empty.has_value());
    if (empty) {
        emptyTitle_->setText(qs(empty->first));
        emptyHint_->setText(qs(empty->second));
        emptyHint_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name(QColor::HexArgb)));
        emptyTitle_->setStyleSheet(QStringLiteral("color: %1;").arg(primaryText().name()));
    }
    // Receiving badge.
    const bool receiving = model.isReceivingGraphDrop() || model.isImportingGraphDrop();
    receivingBadge_->setVisible(receiving);
    if (receiving) {
        // While the files still arrive the ring turns and the text is fixed; then the shell's import speaks.
        const std::optional<double> progress =
            model.isReceivingGraphDrop() ? std::nullopt : shell_.importReceptionProgress.get();
        QString status = text("正在接收拖入文件…");
        if (!model.isReceivingGraphDrop() && shell_.importStatus.get())
            status = qs(shell_.importStatus.get()->text());
        receivingText_->setText(status);
        receivingRing_->setProgress(progress);
        receivingPercent_->setVisible(progress.has_value());
        if (progress) receivingPercent_->setText(receivingPercentText(*progress));
    }
    // Find bar.
    if (active && model.isFindPresented())
        openFindBar();
    else
        closeFindBar();
    // Settings panel.
    const auto [manual, semantic] = model.filteredLinkCounts();
    manualCount_->setText(templated("links.manualCount", {std::to_string(manual)}));
    semanticCount_->setText(templated("links.semanticCount", {std::to_string(semantic)}));
    if (semanticLimit_->text() != qs(model.semanticLimitLabel())) {
        semanticLimit_->setText(qs(model.semanticLimitLabel()));
        semanticLimit_->updateGeometry();
    }
    semanticLimit_->setAccessibleName(templated("links.semanticAccessibility", {model.semanticLimitLabel()}));
    showManual_->setChecked(model.showManualLinks());
    showSemantic_->setChecked(model.showSemanticLinks());
    // The content fades in as the panel widens; the expand button belongs to the collapsed panel and fades
    // out as the panel widens (taking no click meanwhile) and back in as it folds.
    settingsContent_->setVisible(model.isLinkPanelExpanded || settingsPresence_->value() > 0.001);
    applyPresence(settingsContent_, settingsPresence_->value());
    const double expandPresence = 1 - settingsPresence_->value();
    expandSettings_->setVisible(!model.isLinkPanelExpanded || expandPresence > 0.001);
    expandSettings_->setAttribute(Qt::WA_TransparentForMouseEvents, model.isLinkPanelExpanded);
    applyPresence(expandSettings_, expandPresence);
    // Zoom.
    resetZoom_->setEnabled(!model.isOriginalZoom());
    const QString zoomText = text(model.isOriginalZoom() ? "当前比例 1:1" : "恢复原始比例");
    resetZoom_->setToolTip(zoomText);
    resetZoom_->setAccessibleName(zoomText);
}

void LinksPageView::openFindBar() {
    if (findBar_ && findBarSession_ == model_->findSessionID()) return;
    delete findBar_;
    findBarLeaving_ = false;
    findBarSession_ = model_->findSessionID();
    findBar_ = new RelationshipGraphFindBar(
        shell_, std::nullopt, false, model_->findBridge,
        [this](const std::string& id) { model_->focusGraphItem(id, true); }, [this] { model_->closeFind(); },
        findHost_);
    findHost_->layout()->addWidget(findBar_);
    findHost_->show();
    findBar_->setFocus();
    findPresence_->set(0);  // every opening comes down from the top edge, also one cutting a closing short
    findPresence_->ease(1, 0.22, model_->reduceMotion);
}

void LinksPageView::closeFindBar() {
    if (!findBar_) {
        findHost_->hide();
        return;
    }
    if (findBarLeaving_) return;
    findBarLeaving_ = true;
    // The bar rises out of the top edge as it fades, and goes once it is out.
    findPresence_->easeIn(0, 0.18, model_->reduceMotion, [this] {
        findBarLeaving_ = false;
        delete findBar_;
        findHost_->hide();
    });
}

void LinksPageView::followDrawerResize(bool stash) {
    (stash ? stashResizeSettle_ : groupResizeSettle_)->set(0);
    placeLayers();
}

void LinksPageView::settleDrawerResize(bool stash, double offset) {
    // The released drawer springs from where the pointer left it to its whole rows or columns.
    SpringValue& settle = stash ? *stashResizeSettle_ : *groupResizeSettle_;
    settle.set(offset);
    settle.follow(0, graph::DampedSpring{0.32, 0.76}, model_->reduceMotion);
    placeLayers();
}

// The card keeps its own size, centred on the page.
void LinksPageView::centreLoadingPanel() {
    if (!loadingPanel_ || !loading_) return;
    const QRect r = loading_->rect();
    loadingPanel_->move(r.left() + (r.width() - loadingPanel_->width()) / 2, r.top() + (r.height() - loadingPanel_->height()) / 2);
}

void LinksPageView::placeLayers() {
    if (!surface_) return;
    const auto& model = *model_;
    const QRect r = surface_->rect();
    const int W = r.width();
    const int H = r.height();
    canvas_->setGeometry(r);
    loading_->setGeometry(r);
    centreLoadingPanel();
    inspection_->setGeometry(r);
    dragPreview_->setGeometry(r);
    // The group drawer hangs below y 90 from the left edge; the stash rises in the bottom right.
    // The scene keeps dragged nodes and new items clear of the drawers, also while one is being resized.
    scene_->setGroupDrawerWidth(model.groupDrawerWidth());
    scene_->setStashDrawerHeight(model.stashDrawerHeight());
    const double groupCell = model.groupCellSize();
    const int groupWidth =
        static_cast<int>(std::max(model.groupDrawerWidth() + groupResizeSettle_->value(), groupCell + 24));
    const double groupIn = std::clamp(groupPresence_->value(), 0.0, 1.0);
    groupDrawer_->setGeometry(static_cast<int>(std::lround(-(1 - groupIn) * groupWidth)), 90, groupWidth,
                              static_cast<int>(std::max(H - 216.0, 132.0)));
    const double stashCell = model.stashCellSize();
    const int stashWidth = static_cast<int>(std::max(stashCell + 36, W - 126.0));
    const int stashHeight = static_cast<int>(std::max(model.stashDrawerHeight() + stashResizeSettle_->value(), 0.0));
    const double stashIn = std::clamp(stashDrawerPresence_->value(), 0.0, 1.0);
    stashDrawer_->setGeometry(W - stashWidth, H - stashHeight + static_cast<int>(std::lround((1 - stashIn) * stashHeight)),
                              stashWidth, stashHeight);
    stashButton_->move(W - 18 - 86 - 9, H - 18 - 86 - 9);
    undoCapsule_->adjustSize();
    undoCapsule_->move((W - undoCapsule_->width()) / 2, 60);
    notice_->adjustSize();
    notice_->move((W - notice_->width()) / 2, (H - notice_->height()) / 2);
    emptyState_->adjustSize();
    emptyState_->move((W - emptyState_->width()) / 2, (H - emptyState_->height()) / 2);
    receivingBadge_->adjustSize();
    receivingBadge_->move(W - 18 - receivingBadge_->width(), 18);
    // The find bar comes down from the top edge as it fades in.
    const int findWidth = static_cast<int>(LinksPageModel::findBarWidth(W));
    const int findHeight = findHost_->sizeHint().height();
    const double findIn = std::clamp(findPresence_->value(), 0.0, 1.0);
    findHost_->setGeometry((W - findWidth) / 2, static_cast<int>(std::lround(-(1 - findIn) * findHeight)), findWidth,
                           findHeight);
    if (findHost_->isVisible()) applyPresence(findHost_, findIn);
    // The settings panel: 48 wide collapsed, its content's natural width expanded, eased in between.
    const QSize content = settingsContent_->sizeHint();
    const double expanded = std::clamp(settingsPresence_->value(), 0.0, 1.0);
    const int panelWidth = 48 + static_cast<int>(std::lround((std::max(content.width(), 48) - 48) * expanded));
    settingsPanel_->setGeometry(18, 18, panelWidth, std::max(content.height(), 46));
    settingsContent_->setGeometry(0, 0, content.width(), std::max(content.height(), 46));
    expandSettings_->setFixedSize(48, std::max(content.height(), 46));
    expandSettings_->move(0, 0);
    zoomCluster_->adjustSize();
    zoomCluster_->move(18, H - 18 - zoomCluster_->height());
}

}  // namespace tessaril::ui::links

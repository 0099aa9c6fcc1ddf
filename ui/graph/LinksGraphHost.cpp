/*
 * Joins the relationship scene to the app shell and shows it in a widget. Data goes in through
 * feed and feedGroups, which run at construction and again when the shell publishes certain names.
 * Edits come out through callbacks set on the scene and the view, which turn canvas actions into
 * shell calls. Completions passed to the shell hold the scene weakly, so they do not prolong its
 * life. The help button and the find bar are child widgets placed by hand above the view.
 */
#include "ui/graph/LinksGraphHost.hpp"

#include <QMenu>
#include <QToolButton>
#include <QResizeEvent>

#include "app/shell/AppShellState.hpp"
#include "platform/Clock.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "platform/OpenWith.hpp"
#include "platform/Uuid.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "localization/L10n.hpp"
#include "ui/graph/GraphInteractionHelp.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui::canvas {

// The callbacks are set before the first feed, so a layout that this feed sets off already finds
// layoutApplied in place.
LinksGraphHost::LinksGraphHost(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName(QStringLiteral("page.links"));
    scene_ = std::make_shared<RelationshipScene>(platform::systemClock());
    if (shell_.thumbnailService) scene_->setThumbnailLayout(shell_.thumbnailService->layout());
    view_ = std::make_unique<GraphView>(*scene_, platform::systemClock(), this);
    // Installed layouts go through the shell's layout step (it merges, stores and marks the layout ready).
    scene_->layoutApplied = [this](const RelationshipScene::PositionMap& positions, bool report) {
        std::map<std::string, GraphPoint> placed;
        for (const auto& [id, p] : positions) placed[id] = GraphPoint{p.x, p.y};
        shell_.applyGraphLayout(placed, report, scene_->displayedLinks());
    };
    // Groups: items dropped near a bubble join it, moved bubbles and dissolved groups are stored.
    scene_->placeItems = [this](const std::vector<std::string>& ids, GraphItemPlacement::Location location,
                                const std::optional<std::string>& groupID) {
        shell_.placeGraphItems(ids, location, groupID);
    };
    scene_->moveGroups = [this](const std::map<std::string, graph::Point>& positions) {
        std::map<std::string, GraphPoint> moved;
        for (const auto& [id, p] : positions) moved[id] = GraphPoint{p.x, p.y};
        shell_.moveGraphGroups(moved);
    };
    scene_->dissolveGroup = [this](const std::string& groupID) { shell_.dissolveGraphGroup(groupID); };
    // The drop point stays unnamed because the shell call takes only the ids, the location and the
    // group.
    view_->restoreItemToGroup = [this](const std::vector<std::string>& ids, graph::Point, const std::string& groupID) {
        shell_.placeGraphItems(ids, GraphItemPlacement::Location::group, groupID);
    };
    // Manual links made and removed on the canvas; the scene pulses or pulls the lines once the shell's
    // links show the change.
    scene_->connect = [this](const std::string& center, const std::vector<std::string>& ids,
                             const std::optional<graph::RelationshipDropSeparation>& separation) {
        // If the completion runs after the host is gone, lock gives null and nothing is drawn.
        std::weak_ptr<RelationshipScene> scene = scene_;
        // The completion names the new links; the celebration names the items linked to the centre.
        shell_.createGraphManualLinks(shell_.store, center, ids, [scene, center, ids, separation](std::vector<std::string>) {
            if (auto strong = scene.lock()) strong->celebrate({platform::randomUUID(), center, ids, separation});
        });
    };
    scene_->disconnectMany = [this](const std::string& node, const std::optional<std::vector<std::string>>& targets) {
        // A missing target list stays unset instead of becoming an empty set, so the scene can
        // tell "no list given" from "an empty list".
        std::optional<std::set<std::string>> targetSet;
        if (targets) targetSet = std::set<std::string>(targets->begin(), targets->end());
        // Taken before the shell removes the links, while the scene still has the lines to
        // describe. The completion uses these snapshots and not the links it is handed.
        auto snapshots = scene_->manualLinkRetractions(node, targetSet);
        std::weak_ptr<RelationshipScene> scene = scene_;
        shell_.removeManualLinks(shell_.store, node, targets, [scene, snapshots](std::vector<ItemLink>) {
            if (auto strong = scene.lock()) strong->retract({platform::randomUUID(), snapshots});
        });
    };
    // The node menu's file entries.
    scene_->open = [this](const VaultItem& item, const std::vector<std::string>&) { shell_.openItem(item); };
    scene_->openWithApplications = [this](const VaultItem& item) {
        const auto url = shell_.managedFileURL(item.managedPath);
        // A path that gives no file URL yields an empty list of applications.
        return url ? platform::applicationsForFile(*url) : std::vector<platform::ApplicationInfo>{};
    };
    scene_->openWith = [this](const VaultItem& item, const platform::ApplicationInfo& application) {
        shell_.openItemWithApplication(item, application.desktopFile);
    };
    scene_->chooseApplication = [this](const VaultItem& item) { shell_.chooseApplicationForItem(item); };
    scene_->duplicate = [this](const VaultItem& item) { shell_.duplicateEntry(item.managedPath, shell_.store); };
    scene_->shareMenu = [this](const std::vector<std::string>& ids, QWidget* parent) -> QMenu* {
        std::vector<std::string> paths;
        for (const auto& id : ids)
            if (auto found = scene_->graph().nodes.find(id); found != scene_->graph().nodes.end())
                paths.push_back(found->second.item.managedPath);
        // Ids without a node in the graph add no path. When none is left the result is null, so
        // the caller has to check it before showing a menu.
        return paths.empty() ? nullptr : makeFileSharingMenu(shell_, paths, parent);
    };
    // The tag picker edits one item at a time: the first of the selection.
    scene_->adjustTags = [this](const std::vector<std::string>& ids) {
        if (!ids.empty()) shell_.tagPickerRequest = TagPickerRequest::make(ids.front());
    };
    scene_->stash = [this](const std::vector<std::string>& ids) {
        shell_.placeGraphItems(ids, GraphItemPlacement::Location::stash, std::nullopt);
    };
    // Trashed items' links are pulled back once they are gone.
    const auto trashIDs = [this](const std::vector<std::string>& ids) {
        std::vector<std::string> paths;
        for (const auto& id : ids)
            if (auto found = scene_->graph().nodes.find(id); found != scene_->graph().nodes.end())
                paths.push_back(found->second.item.managedPath);
        // With no known node among the ids, nothing is moved and no line is pulled back.
        if (paths.empty()) return;
        RelationshipDisconnectionRetraction retraction{platform::randomUUID(), {}};
        // The link data is copied before the move, because the nodes may have left the graph by
        // the time the completion runs.
        for (const auto& snapshot : scene_->trashSnapshots(std::set<std::string>(ids.begin(), ids.end())))
            retraction.links.push_back(snapshot.link);
        std::weak_ptr<RelationshipScene> scene = scene_;
        shell_.moveToTrashShowingErrors(paths, [scene, retraction](std::vector<std::string>) {
            if (auto strong = scene.lock()) strong->retract(retraction);
        });
    };
    scene_->trash = trashIDs;
    scene_->trashDrop = trashIDs;
    scene_->favorite = [this](const std::string& id) { shell_.toggleFavorite(id); };
    // Node pictures come from the thumbnail service's cache; missing ones are asked for once per item.
    scene_->ensureThumbnail = [this](const VaultItem& item) { shell_.requestGraphThumbnail(item); };
    // isGraphDataReady is among the names because feed does nothing until it is true; its
    // publication brings the first real input. feed also reads graphNodePositions and
    // isGraphOptimizing, but a change to either alone does not run it.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("items") || name == QLatin1String("allLinks") ||
            name == QLatin1String("relationshipGraphRefreshRevision") || name == QLatin1String("isGraphDataReady"))
            feed();
        if (name == QLatin1String("graphGroups") || name == QLatin1String("graphItemPlacements")) feedGroups();
        if (name == QLatin1String("readingProgress")) scene_->setReadingProgress(shell_.readingProgress.get());
    });
    // The handler above hears only later publications, so the present state is pushed once here.
    // If the graph data is not ready yet, only the groups and the reading progress go in now.
    feed();
    feedGroups();
    scene_->setReadingProgress(shell_.readingProgress.get());
    // Find: the bar writes the query and matches into the bridge, which marks them in the scene.
    findBridge_.attach(scene_);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("graphFindRequestID") && shell_.selectedPage() == AppPageID::links) presentFind();
    });
    auto* help = new QToolButton(this);
    help->setObjectName(QStringLiteral("links.graph.helpButton"));
    help->setAutoRaise(true);
    help->setFixedSize(28, 28);
    help->setIconSize(QSize(18, 18));
    help->setIcon(QIcon(Symbols::pixmap("questionmark.circle", 18, palette::secondaryText(), devicePixelRatioF())));
    help->setToolTip(QString::fromStdString(L10n::localizedString("帮助", L10n::currentLanguageCode())));
    help->setAccessibleName(QString::fromStdString(L10n::localizedString("连接图操作说明", L10n::currentLanguageCode())));
    connect(help, &QToolButton::clicked, this, [this] {
        // The popup deletes itself on closing and the QPointer then turns null, so a set pointer
        // means it is still there and this click closes it.
        if (helpPopup_) {
            helpPopup_->close();
            return;
        }
        auto* popup = new GraphInteractionHelp();
        popup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        // The popup's right edge lines up with the button's, 4 pixels below it. With the button's
        // right edge at x = 1000 and a popup 360 wide, it starts at x = 640.
        const QPoint below = helpButton_->mapToGlobal(QPoint(helpButton_->width(), helpButton_->height() + 4));
        popup->move(below.x() - popup->width(), below.y());
        popup->show();
        helpPopup_ = popup;
    });
    helpButton_ = help;
    placeOverlays();
}

LinksGraphHost::~LinksGraphHost() {
    // The view was built on a reference to the scene, so it goes first. It is also a child widget:
    // deleting it here takes it off the host's child list, and QWidget's destructor does not
    // delete it a second time.
    view_.reset();
    scene_.reset();
}

void LinksGraphHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the view, so it is stretched over the whole host by hand.
    view_->setGeometry(rect());
    placeOverlays();
}

// Both overlays are siblings of the view and have to be raised to stay above it. The find bar is
// raised last and so covers the help button where they overlap. In a host 800 wide, the 28-pixel
// help button sits at x = 760, and a find bar of 500 would start at x = 150.
void LinksGraphHost::placeOverlays() {
    if (helpButton_) {
        helpButton_->move(width() - helpButton_->width() - 12, 12);
        helpButton_->raise();
    }
    if (findBar_) {
        const int barWidth = ui::findBarWidth(width());
        findBar_->setGeometry((width() - barWidth) / 2, 0, barWidth, findBar_->sizeHint().height());
        findBar_->raise();
    }
}

// Calling this while a bar is open replaces it with a new one, after resetting the bridge that
// both share.
void LinksGraphHost::presentFind() {
    findBridge_.reset();
    if (findBar_) findBar_->deleteLater();
    QPointer<LinksGraphHost> self(this);
    findBar_ = new ui::RelationshipGraphFindBar(
        shell_, std::nullopt, false, findBridge_,
        [self](const std::string& id) {
            if (!self) return;
            // The bridge learns the current match before the scene moves to it.
            self->findBridge_.setCurrentID(id);
            self->scene_->focusFindMatch(id, true);
        },
        [self] {
            if (self) self->closeFind();
        },
        this);
    placeOverlays();
    // A child added to a parent that is already visible stays hidden until it is shown.
    findBar_->show();
    // The field is looked up by its object name; if the name does not match, focus stays where it
    // was.
    if (auto* field = findBar_->findChild<QWidget*>(QStringLiteral("links.graph.find"))) field->setFocus();
}

void LinksGraphHost::closeFind() {
    findBridge_.reset();
    // The bar's own callback can lead here, so it is deleted later, once its handler has returned.
    if (findBar_) findBar_->deleteLater();
    // Cleared at once, since the QPointer would keep pointing at the old bar until the deferred
    // deletion happens.
    findBar_ = nullptr;
    // Keyboard input goes back to the canvas.
    view_->setFocus();
}

void LinksGraphHost::feed() {
    // Until the saved positions are loaded a layout would replace them.
    if (!shell_.isGraphDataReady.get()) return;
    RelationshipScene::GraphInput input;
    input.items = shell_.items.get();
    // Only manual links go into the graph input; links of other kinds reach the scene through
    // setGroupAnchorLinks below.
    for (const auto& link : shell_.allLinks.get())
        if (link.kind == ItemLink::Kind::manual) input.links.push_back(link);
    for (const auto& [id, point] : shell_.graphNodePositions.get()) input.restoredPositions[id] = {point.x, point.y};
    input.refreshRevision = shell_.relationshipGraphRefreshRevision.get();
    input.forceOptimize = shell_.isGraphOptimizing.get();
    input.initialCamera = {shell_.relationshipGraphCamera.x, shell_.relationshipGraphCamera.y};
    input.initialScale = shell_.relationshipGraphScale;
    // Set before the input, so the anchor links are up to date when it is applied.
    scene_->setGroupAnchorLinks(shell_.allLinks.get());
    scene_->applyGraphInput(std::move(input));
}

// Splits the placements into stashed items and group members, and counts the members. With a and b
// in group g and c stashed, the result is a and b mapped to g, a count of 2 for g, and c in the
// stash set. Unlike feed, this does not wait for the graph data to be ready.
void LinksGraphHost::feedGroups() {
    std::map<std::string, int> counts;
    std::map<std::string, std::string> memberships;
    std::set<std::string> stashed;
    for (const auto& [id, placement] : shell_.graphItemPlacements.get()) {
        // The stash is tested first, so a stashed item that still carries a group id is not
        // counted as a member.
        if (placement.location == GraphItemPlacement::Location::stash) {
            stashed.insert(id);
        } else if (placement.groupID) {
            memberships[id] = *placement.groupID;
            ++counts[*placement.groupID];
        }
    }
    scene_->setGroupMemberships(std::move(memberships));
    scene_->setStashedItemIDs(std::move(stashed));
    // The groups go in last, when the scene already has the new memberships and stash. A group
    // without members has no entry in the counts.
    scene_->applyGroups(shell_.graphGroups.get(), counts);
}

void registerLinksGraphHost() {
    // Nothing is built at registration; each call of the factory makes a new host under the given
    // parent.
    registerPageView(AppPageID::links, [](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new LinksGraphHost(shell, parent);
    });
}

}  // namespace tessaril::ui::canvas

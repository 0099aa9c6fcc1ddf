// The scene's context menus on nodes and links, its keyboard commands, and the in-place rename of a node.

#include <QAction>
#include <QMenu>

#include "graph/layout/GraphOrderings.hpp"
#include "localization/L10n.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/kit/ApplicationIcon.hpp"

namespace tessaril::ui::canvas {

using graph::Point;
using namespace items;

// MARK: menus, keys and rename

bool RelationshipScene::beginContextClick(Point p) {
    // A right click ends the entrance and any reflow, as a press does; on a heart it opens nothing.
    finishEntranceAndReflow();
    // False makes buildContextMenu return before it resets the recorded context ids, so those of
    // the previous menu stay as they were.
    return !favoriteBadgeNodeAt(p);
}

// Tries what lies under the point in a fixed order: group, label, node, link, empty canvas. The
// caller owns the returned menu, and null means that none is to be shown. Most entries capture ids
// rather than items and look them up again when triggered, because the graph may change while the
// menu is open.
std::unique_ptr<QMenu> RelationshipScene::buildContextMenu(Point p) {
    if (!beginContextClick(p)) return nullptr;
    // The menu commands read these fields when they are triggered, so leftovers from an earlier
    // click would make them act on the wrong items.
    contextNodeID_.reset();
    contextEdgeID_.reset();
    contextMissingTargetIDs_.clear();
    contextLinkedTargetIDs_.clear();
    contextTagItemIDs_.clear();
    if (auto group = groupAt(p)) return buildGroupMenu(*group);
    // Labels are tested before discs, so a label lying over another node's disc wins the click.
    auto hit = labelAt(p);
    if (!hit) hit = nodeAt(p);
    if (hit) {
        const std::string node = *hit;
        // A click inside the selection keeps it, one outside replaces it: with a, b and c
        // selected, clicking b leaves all three as targets, while clicking d leaves d alone. The
        // drawer's selection is cleared in the second case, before it is read below.
        if (!selectedIDs_.count(node)) {
            if (clearDrawerSelection) clearDrawerSelection();
            setSelection({node});
        }
        clearSelectedEdge();
        contextNodeID_ = node;
        // Items selected in the open drawer count as targets of the node's connections.
        const std::set<std::string> drawerIDs = drawerSelection ? drawerSelection() : std::set<std::string>{};
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("links.graph.menu"));
        // A sorted copy taken now. The entries that capture it act on what was selected when the
        // menu opened, even if the selection changes before the click.
        std::vector<std::string> contextIDs(selectedIDs_.begin(), selectedIDs_.end());
        graph::orderings::sortPlainIds(contextIDs);
        contextTagItemIDs_ = contextIDs;
        // at() throws for an unknown id, so the hit tests must only return nodes that are in
        // graph_.
        const VaultItem contextItem = graph_.nodes.at(node).item;
        menu->addAction(text("打开"), [this, node] {
            if (!open || !graph_.nodes.count(node)) return;
            open(graph_.nodes.at(node).item, visibleNodeOrder());
        });
        // Open With: the default application, the others (or a disabled line saying there are none), then the
        // chooser.
        QMenu* openWithMenu = menu->addMenu(text("打开方式"));
        openWithMenu->setObjectName(QStringLiteral("links.graph.openWithMenu"));
        const OpenWithChoices choices = openWithOptions ? openWithOptions(contextItem) : OpenWithChoices{};
        const auto& defaultApp = choices.defaultApplication;
        // This entry is added in either case; without a known default application it only loses
        // the name and the icon.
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
            // The scene as context: the caller owns the menu, which may outlive the scene.
            QObject::connect(action, &QAction::triggered, this, [this, node, application] {
                if (openWith && graph_.nodes.count(node)) openWith(graph_.nodes.at(node).item, application);
            });
        }
        if (choices.otherApplications.empty()) openWithMenu->addAction(text("没有其他可用应用"))->setEnabled(false);
        openWithMenu->addSeparator();
        openWithMenu->addAction(text("选择其他应用…"), [this] { chooseContextNodeApplication(); });
        // Entries that make sense for one item only are left out of a multiple selection. Open and
        // Open With stay, and act on the clicked node alone.
        if (selectedIDs_.size() == 1)
            menu->addAction(text("打开所在文件夹"), [this, node] {
                if (openContainingFolder && graph_.nodes.count(node)) openContainingFolder(graph_.nodes.at(node).item);
            });
        // Items that have gone since the menu opened are skipped: if one of three is missing, the
        // other two are still shown, and if none is left nothing is called.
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
            menu->addAction(text("制作副本"), [this] { duplicateContextNode(); });
        }
        if (shareMenu)
            if (QMenu* sharing = shareMenu(contextIDs, menu.get())) menu->addMenu(sharing);
        menu->addAction(text("调整标签…"), [this] { adjustSelectionTags(); });
        menu->addSeparator();
        // The stored manual neighbours when the page gave them, else the drawn manual links'.
        std::vector<std::string> neighbours;
        if (existingManualPairs_) {
            if (auto found = existingManualNeighbors_.find(node); found != existingManualNeighbors_.end())
                neighbours.assign(found->second.begin(), found->second.end());
        } else {
            neighbours = manualNeighbours(node);
        }
        // Left out while the drawer has a selection, since the entries below then deal with
        // exactly those targets.
        if (drawerIDs.empty() && !neighbours.empty())
            menu->addAction(countText("graph.disconnectAll", neighbours.size()), [this] { disconnectAllNodes(); });
        // A set, so an item selected both on the canvas and in the drawer counts once. The clicked
        // node is in it through the selection, hence two ids are needed before there is another
        // item to link to.
        std::unordered_set<std::string> targets(selectedIDs_.begin(), selectedIDs_.end());
        targets.insert(drawerIDs.begin(), drawerIDs.end());
        if (targets.size() >= 2) {
            // Splits the targets by whether a link to the clicked node exists. connectSelection
            // later reads the missing ones and disconnectSelectedNodes the existing ones.
            const auto links = graph::selectionLinks(node, targets, existingManualPairs_ ? *existingManualPairs_ : linkedPairs_);
            contextMissingTargetIDs_ = links.missing;
            contextLinkedTargetIDs_ = links.existing;
            std::size_t neighboursSelected = 0;
            for (const auto& id : neighbours)
                if (id != node && selectedIDs_.count(id)) ++neighboursSelected;
            // Without drawer items this needs some but not all neighbours: 2 of 5 selected shows
            // the entry, while 5 of 5 does not, as the disconnect-all entry already covers that.
            // With drawer items that entry is absent, so one existing link is enough.
            const bool someSelected =
                drawerIDs.empty() ? neighboursSelected > 0 && neighboursSelected < neighbours.size()
                                  : !contextLinkedTargetIDs_.empty();
            if (someSelected)
                menu->addAction(countText("graph.disconnectSelected", contextLinkedTargetIDs_.size()),
                                [this] { disconnectSelectedNodes(); });
            if (!contextMissingTargetIDs_.empty()) {
                // Avoids two separators in a row. last() is valid because the menu already holds
                // the open entry.
                if (!menu->actions().last()->isSeparator()) menu->addSeparator();
                // The counted title appears once part of the links exist: with one linked and two
                // missing it is filled with 2.
                const QString title = contextLinkedTargetIDs_.empty()
                                          ? text("建立连接")
                                          : countText("graph.createRemaining", contextMissingTargetIDs_.size());
                menu->addAction(title, [this] { connectSelection(); });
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
        // The count is fixed here, but trashSelection reads the selection again when it is
        // triggered.
        menu->addAction(selectedIDs_.size() == 1 ? text("移到回收站") : countText("graph.trashSelected", selectedIDs_.size()),
                        [this] { trashSelection(); });
        return menu;
    }
    if (auto link = edgeAtPoint(p)) {
        if (clearDrawerSelection) clearDrawerSelection();
        setSelection({});
        // Has to come before the assignment below, which it would otherwise undo.
        clearSelectedEdge();
        selectedEdgeID_ = contextEdgeID_ = link->id;
        if (auto edge = edgeItem(link->id)) updateEdgePath(edge, *link);
        // Links of other kinds are still selected and recorded by the click, but get no menu.
        if (link->kind != ItemLink::Kind::manual) return nullptr;
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("links.graph.menu"));
        menu->addAction(text("断开连接"), [this] { disconnectSelection(); });
        return menu;
    }
    return emptyContextMenu ? emptyContextMenu() : nullptr;
}

// Shared by the menu and the keyboard. The snapshots are arguments, so they are taken before the
// callback can change the graph.
void RelationshipScene::trashSelectedItems() {
    std::vector<std::string> ids(selectedIDs_.begin(), selectedIDs_.end());
    graph::orderings::sortPlainIds(ids);
    if (ids.empty() || !trash) return;
    trash(ids, trashSnapshots(selectedIDs_));
}

// MARK: menu commands

void RelationshipScene::performContextNodeItemAction(const std::function<void(const VaultItem&)>& action) {
    // Does nothing when no node was recorded, when it has left the graph since, or when the
    // callback is not set.
    if (!contextNodeID_) return;
    auto node = graph_.nodes.find(*contextNodeID_);
    if (node == graph_.nodes.end()) return;
    if (action) action(node->second.item);
}

void RelationshipScene::chooseContextNodeApplication() { performContextNodeItemAction(chooseApplication); }

void RelationshipScene::duplicateContextNode() { performContextNodeItemAction(duplicate); }

void RelationshipScene::adjustSelectionTags() {
    // Uses the ids recorded when the menu was built, not the present selection.
    if (!contextTagItemIDs_.empty() && adjustTags) adjustTags(contextTagItemIDs_);
}

// The recorded ids are passed as the menu left them, even when the node has gone since.
void RelationshipScene::connectSelection() {
    if (contextNodeID_ && connect) connect(*contextNodeID_, contextMissingTargetIDs_, std::nullopt);
}

void RelationshipScene::disconnectSelectedNodes() {
    if (!contextNodeID_ || !disconnectMany) return;
    const std::set<std::string> targets(contextLinkedTargetIDs_.begin(), contextLinkedTargetIDs_.end());
    disconnectMany(*contextNodeID_, contextLinkedTargetIDs_, linkRetractions(*contextNodeID_, targets));
}

void RelationshipScene::disconnectAllNodes() {
    if (!contextNodeID_ || !disconnectMany) return;
    // Passes no id list, unlike disconnectSelectedNodes, so the request is not limited to the
    // selected targets.
    disconnectMany(*contextNodeID_, std::nullopt, linkRetractions(*contextNodeID_, std::nullopt));
}

void RelationshipScene::trashSelection() { trashSelectedItems(); }

// Only a manual link that is still drawn: a semantic one is never passed.
void RelationshipScene::disconnectSelection() {
    if (!contextEdgeID_ || !disconnect) return;
    // Looks the link up again by id, so the callback gets it as it is drawn now. Returning at once
    // also keeps the loop from going on over lastLinks_ after the callback has run.
    for (const auto& drawn : lastLinks_)
        if (drawn.id == *contextEdgeID_ && drawn.kind == ItemLink::Kind::manual) return disconnect(drawn);
}

// True means the key was used up here, false leaves it to the caller. Entrance and reflow are
// ended even for keys that are then refused.
bool RelationshipScene::handleKey(int key, Qt::KeyboardModifiers modifiers, bool isRepeat) {
    finishEntranceAndReflow();
    // With a group selected the keys belong to the window, not to the items.
    if (!selectedGroupIDs_.empty()) return false;
    // On macOS Qt reports the Command key as ControlModifier by default.
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool others = modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (key == Qt::Key_Backspace && ctrl && !others) {
        if (renaming_ || selectedIDs_.empty()) return false;
        // A held key is swallowed without trashing again, so one long press cannot go on to
        // whatever is selected next.
        if (!isRepeat) trashSelectedItems();
        return true;
    }
    // The keypad modifier is not in this list, so Enter on the keypad still starts a rename.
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
        // Repeats are not filtered here, so a held arrow key keeps moving the selection.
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
    // Sent while renaming_ is still true, because finishRename ignores calls once the flag is
    // cleared; the earlier name can then be committed before this one starts.
    if (renaming_) emit openRenameCommitRequested();
    setSelection({id});
    clearSelectedEdge();
    QGraphicsItem* root = sprite(id);
    QGraphicsItem* label = childNamed(root, names::label);
    if (!label) return;
    const std::string name = graph_.nodes.at(id).item.name;
    const auto dot = name.find_last_of('.');
    // The last dot counts only with text on both sides: "report.tar.gz" splits into "report.tar"
    // and ".gz", while ".env" and "notes." have no extension and are edited whole.
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const QString base = QString::fromStdString(hasExtension ? name.substr(0, dot) : name);
    const QString extension = hasExtension ? QString::fromStdString(name.substr(dot)) : QString();
    renaming_ = true;
    label->setVisible(false);
    emit renameRequested(QString::fromStdString(id), base, extension, labelSceneFrame(label));
}

void RelationshipScene::finishRename(const std::string& id, const std::optional<QString>& text) {
    if (!renaming_) return;
    // Cleared first, so a second call for the same edit ends at the guard above. The label is then
    // updated before the text is checked, which covers cancelled edits too.
    renaming_ = false;
    if (QGraphicsItem* root = sprite(id)) updateNodeLabel(root, id);
    auto found = graph_.nodes.find(id);
    if (!text || text->isEmpty() || found == graph_.nodes.end()) return;
    const std::string name = found->second.item.name;
    // Must split as beginRename does, or an unchanged name would look edited. For "report.txt",
    // typing "report" changes nothing, and typing "summary" passes "summary" to the callback
    // without the extension.
    const auto dot = name.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    if (text->toStdString() == base) return;
    if (rename) rename(found->second.item, text->toStdString());
}

}  // namespace tessaril::ui::canvas

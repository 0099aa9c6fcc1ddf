// The scene's pointer input and selection: selection, hover and find marks, presses, node drags with the
// connection hint and the drops they end in (links, drawers, the stash, tag chips), the marquee, and where
// new items are placed on the canvas.

#include <QFontMetricsF>
#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QPointer>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/layout/GraphOrderings.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas {

namespace RML = graph::RelationshipMapLayout;
using coordinates::offsetToQt;
using coordinates::toQt;
using graph::Point;
using namespace items;

// MARK: selection, hover, find

void RelationshipScene::publishSelectionChange(const std::set<std::string>& previous) {
    // The caller has already stored the new selection and passes the old one. Equal sets end here,
    // so a repeated selection neither restyles nor notifies.
    if (previous == selectedIDs_) return;
    // Only ids that left or joined are redrawn: going from {a, b} to {b, c} touches a and c and
    // leaves b alone.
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
    // The page hears of it on the next turn of the event loop, with the selection current then: every
    // change posts one call, and none of them runs inside the scene's own event handling.
    QPointer<RelationshipScene> self(this);
    QMetaObject::invokeMethod(
        this, [self] {
            if (self && self->canvasSelectionChanged) self->canvasSelectionChanged(self->selectedIDs_);
        },
        Qt::QueuedConnection);
}

void RelationshipScene::setSelection(std::set<std::string> ids) {
    // The old set has to be copied before the move replaces it, since publishSelectionChange works
    // from the difference.
    const auto previous = selectedIDs_;
    selectedIDs_ = std::move(ids);
    publishSelectionChange(previous);
}

void RelationshipScene::setHoveredID(std::optional<std::string> id) {
    if (id == hoveredID_) return;
    const auto previous = hoveredID_;
    hoveredID_ = std::move(id);
    // The member already holds the new id here, so both the old and the new item are restyled
    // against the current state. Either side may be empty, when the pointer comes from or goes to
    // bare canvas.
    for (const auto& changed : {previous, hoveredID_}) {
        if (!changed) continue;
        restyleNode(*changed);
        updateEdgesOf(*changed);
    }
    if ((previous && groupVisuals_.count(*previous)) || (hoveredID_ && groupVisuals_.count(*hoveredID_))) updateGroupVisuals();
    // The id may name a node or a group, so the sprite is tried first and the group's visual
    // second. An id with neither gets no bubble.
    if (hoveredID_) {
        QGraphicsItem* hovered = sprite(*hoveredID_);
        if (!hovered) hovered = groupVisual(*hoveredID_);
        if (hovered) playHoverBubble(hovered, *hoveredID_);
    }
}

// Plays a two-part wobble: for 0.14 the quick spring swells the item towards scale 1.06 and a tilt
// of π/120 radians (1.5°), then the soft spring brings it back to scale 1 and no tilt. It starts
// from the item's present scale and rotation, so hovering again in mid-bubble doesn't make it
// jump.
void RelationshipScene::playHoverBubble(QGraphicsItem* target, const std::string& id) {
    if (reduceMotion || !target) return;
    // A resize or a group's received-items bump owns the sprite's scale until it ends.
    if (actions_.has("importanceResize:" + id) || actions_.has("receivedItems:" + id)) return;
    constexpr double swell = 0.14;
    constexpr double swellScale = 1.06;
    const double swellAngle = std::numbers::pi / 120;
    const double l = target->scale();
    const double m = -target->rotation() * std::numbers::pi / 180;  // back to y-up radians
    const auto& S = graph::graphSpringQuick;
    const auto& R = graph::graphSpringSoft;
    // The first spring is sampled at the hand-over moment, and the second part starts from the
    // scale and angle reached there.
    const double u = S.value(1, 0, swell);
    const double v = S.velocity(1, 0, swell);
    const double endScale = l + (swellScale - l) * u;
    const double endAngle = m + (swellAngle - m) * u;
    // The second part works in units of the deviation still to undo, so the speed is divided by u.
    // From scale 1 the deviation is 0.06·u and changes at 0.06·v, a ratio of v / u. A u of zero
    // would divide by zero, hence the test.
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
                // With k at 0 the item has endScale and endAngle, so the parts join; with k at −1
                // it has scale 1 and angle 0.
                const double k = R.value(-1, handOver, t - swell);
                apply((endScale - 1) * (k + 1) + 1, endAngle * (k + 1));
            }
        },
        [=] { apply(1, 0); });
}

void RelationshipScene::applyFind(const std::string& query, const std::set<std::string>& matchingIDs,
                                  const std::optional<std::string>& currentID) {
    // The comparison must come before the members are overwritten below; an unchanged find costs
    // nothing further.
    if (query == findQuery_ && matchingIDs == findMatchingIDs_ && currentID == findCurrentID_) return;
    const auto oldMatches = std::move(findMatchingIDs_);
    const auto oldCurrent = findCurrentID_;
    findQuery_ = query;
    findMatchingIDs_ = matchingIDs;
    findCurrentID_ = currentID;
    // Only the nodes whose marking can change are restyled, so a find over a large graph stays cheap.
    for (const auto& [id, sprite] : renderedNodes_)
        if (oldMatches.count(id) || findMatchingIDs_.count(id) || oldCurrent == id || findCurrentID_ == id)
            updateFindHighlights(sprite, id);
}

void RelationshipScene::focusFindMatch(const std::string& id, bool select) {
    // Hidden or unknown ids are ignored, which also makes the at() lookup below valid.
    if (!isVisible(id)) return;
    if (!graph_.nodes.count(id)) return;
    // The target must be the node's final place.
    applyLayoutReflow();
    const Point target = graph_.nodes.at(id).position;
    // Moves only the mark of the current match; the query and the set of matches stay as applyFind
    // left them. The member changes first, so both redraws see the new current id.
    if (findCurrentID_ != id) {
        const auto previous = findCurrentID_;
        findCurrentID_ = id;
        if (previous)
            if (QGraphicsItem* node = sprite(*previous)) updateFindHighlights(node, *previous);
        if (QGraphicsItem* node = sprite(id)) updateFindHighlights(node, id);
    }
    if (select) {
        // The found node becomes the whole selection: groups and a selected edge are dropped too.
        setSelectedGroupIDs({});
        setSelection({id});
        clearSelectedEdge();
        updateNodeHighlights();
    }
    glideCamera(target, camera_.scale, 0.38, "findNavigation", JumpReport::afterRefresh);
}

// MARK: gestures

void RelationshipScene::pointerPressed(Point p, int clicks, Qt::KeyboardModifiers modifiers) {
    // The order of the tests below decides what a press means: drawer, heart, group, label or
    // node, edge, then empty canvas. The first that applies ends the method.
    endEntrance();
    // A press while a dropped node slides clear of its partner is ignored (the reflow runs on too).
    if (actions_.has("dropSeparation")) return;
    // The reflow runs before the hit tests and before start positions are recorded, so a drag
    // doesn't begin from places that the reflow would still change.
    applyLayoutReflow();
    dragMode_ = DragMode::none;
    if (drawerRect().contains(viewPointOf(p))) return;
    // The heart takes single clicks only; a double click on it does nothing else either.
    if (auto id = favoriteBadgeNodeAt(p)) {
        if (clicks == 1 && favorite) favorite(*id);
        return;
    }
    // A press that is the canvas's own gives it the keyboard focus; the drawer's and the heart's leave it.
    if (!views().isEmpty()) views().front()->setFocus(Qt::MouseFocusReason);
    // Both points start at the press: mouseDownPoint_ stays there for the distance tests and the
    // marquee's corner, while lastMousePoint_ advances so that a drag can move by steps.
    mouseDownPoint_ = lastMousePoint_ = p;
    setHoveredID(std::nullopt);
    // Ctrl adds only on a single click. A Ctrl double click counts as not additive, so it opens
    // the item rather than toggling it.
    const bool additive = clicks == 1 && (modifiers & Qt::ControlModifier);
    // A plain press moves the selection from the drawer to the canvas; Ctrl keeps both, to link them.
    const bool drawerSelected = drawerSelection && !drawerSelection().empty();
    // drawerSelected was read above because this call empties what it looks at, and the branches
    // below still need the earlier answer.
    if (!additive && clearDrawerSelection) clearDrawerSelection();
    if (auto group = groupAt(p)) {
        // A single press on a group that is already selected keeps the whole selection, so several
        // groups and nodes can be dragged by any one of the groups. Otherwise the group becomes
        // the only selection.
        if (!selectedGroupIDs_.count(*group) || drawerSelected || clicks != 1) {
            setSelection({});
            setSelectedGroupIDs({*group});
        }
        clearSelectedEdge();
        // Only a single press starts a drag. On a double click dragMode_ stays none, so moves
        // after it don't carry the group along.
        if (clicks < 2) {
            beginPositionSelectionDrag(*group);
        } else if (openGroup) {
            openGroup(*group);
        }
        updateNodeHighlights();
        return;
    }
    const auto onLabel = labelAt(p);
    const auto hit = onLabel ? onLabel : nodeAt(p);
    // A selected node pressed while groups are selected too drags the mixed selection. This has to
    // come before the group selection is cleared below, or the groups would be left behind. No
    // group is passed because the press was on a node.
    if (hit && clicks == 1 && !additive && !drawerSelected && selectedIDs_.count(*hit) && !selectedGroupIDs_.empty()) {
        clearSelectedEdge();
        beginPositionSelectionDrag(std::nullopt);
        updateNodeHighlights();
        return;
    }
    setSelectedGroupIDs({});
    if (hit) {
        const std::string id = *hit;
        // Any modifier rules out renaming, so Ctrl on the label of the only selected node toggles
        // it instead.
        const bool plain = !(modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        // The name of the only selected node renames it, whatever the click count: the second press of a
        // double click there renames again rather than opening the item.
        if (onLabel && plain && selectedIDs_ == std::set<std::string>{id}) {
            beginRename(id);
            dragMode_ = DragMode::none;
            return;
        }
        if (clicks > 1) {
            setSelection({id});
            clearSelectedEdge();
            if (open) open(graph_.nodes.at(id).item, visibleNodeOrder());
            dragMode_ = DragMode::none;
            return;
        }
        // Ctrl on a selected node takes it out of the selection and starts no drag; with the mode
        // at none, the release has nothing to drop or save.
        if (additive && selectedIDs_.count(id)) {
            auto next = selectedIDs_;
            next.erase(id);
            setSelection(next);
            dragMode_ = DragMode::none;
            draggedNodeStarts_.clear();
            candidateCenterID_.reset();
            return;
        }
        // A plain press on a node that is already selected matches neither branch and keeps the
        // selection, which is how several nodes are dragged together.
        if (additive) {
            auto next = selectedIDs_;
            next.insert(id);
            setSelection(next);
        } else if (drawerSelected || !selectedIDs_.count(id)) {
            setSelection({id});
        }
        // The id is cleared before the redraw, so the edge is updated when it no longer counts as
        // selected.
        if (selectedEdgeID_) {
            auto previous = *selectedEdgeID_;
            selectedEdgeID_.reset();
            for (const auto& link : lastLinks_)
                if (link.id == previous)
                    if (auto edge = edgeItem(previous)) updateEdgePath(edge, link);
        }
        dragMode_ = DragMode::node;
        pressedID_ = id;
        // The start of each selected node is kept for the whole gesture. It serves the 4 point
        // threshold, the return to place over the tag panel and the separation passed on when a
        // link is made.
        draggedNodeStarts_.clear();
        for (const auto& selected : selectedIDs_)
            if (auto found = graph_.nodes.find(selected); found != graph_.nodes.end())
                draggedNodeStarts_[selected] = found->second.position;
        candidateCenterID_.reset();
        updateNodeHighlights();
        return;
    }
    // Edges are tested after groups, labels and nodes, so a line passing under a node can't take
    // its press. A Ctrl press didn't clear the drawer's selection above, and an edge can't be
    // combined with it, so it is cleared here.
    if (auto link = edgeAtPoint(p)) {
        if (additive && clearDrawerSelection) clearDrawerSelection();
        setSelectedGroupIDs({});
        setSelection({});
        selectedEdgeID_ = link->id;
        // Each drawn edge is updated, which covers the one selected before as well as the new one.
        for (const auto& drawn : lastLinks_)
            if (auto edge = edgeItem(drawn.id)) updateEdgePath(edge, drawn);
        dragMode_ = DragMode::none;
        // A double click asks to remove the link, of either kind.
        if (clicks > 1 && disconnect) disconnect(*link);
        return;
    }
    setSelectedGroupIDs({});
    setSelection({});
    if (selectedEdgeID_) {
        selectedEdgeID_.reset();
        for (const auto& drawn : lastLinks_)
            if (auto edge = edgeItem(drawn.id)) updateEdgePath(edge, drawn);
    }
    setCandidateCenter(std::nullopt);
    // Empty canvas: Alt pans, otherwise a selection rectangle.
    dragMode_ = modifiers & Qt::AltModifier ? DragMode::pan : DragMode::marquee;
}

// Routes a move by the mode that pointerPressed chose. In a node drag the tag panel is asked
// first, since over it the items must not follow the pointer; then come the threshold, the move
// itself and the search for a drop target.
void RelationshipScene::pointerDragged(Point p) {
    if (dragMode_ == DragMode::marquee) {
        dragMarquee(p);
        return;
    }
    if (dragMode_ == DragMode::positionSelection) {
        dragPositionSelection(p);
        return;
    }
    if (dragMode_ != DragMode::node || !pressedID_) {
        lastMousePoint_ = p;
        return;
    }
    if (trackTagPanel(p)) {
        lastMousePoint_ = p;
        return;
    }
    // A node follows only once it would leave its start by more than the 4 scene points under which the
    // release saves nothing, so a small drag never leaves a node moved but unsaved, at any zoom. The last
    // point stays where it was, so the first move carries the whole way.
    const double moved = graph::distance(p, mouseDownPoint_);
    // With a press at x 100, a move to 103 returns here and lastMousePoint_ stays 100; a move to
    // 106 then shifts the node by 6. Once the pressed node has left its start, the position test
    // fails, so coming back within 4 points still moves it.
    if (moved <= 4 && draggedNodeStarts_.size() && graph_.nodes.count(*pressedID_) &&
        graph_.nodes.at(*pressedID_).position == draggedNodeStarts_.at(*pressedID_))
        return;
    // The items move by the pointer's step since the last event: after a visit to the tag panel, where they
    // wait at their starts, they carry on from there rather than jump under the pointer.
    const double dx = p.x - lastMousePoint_.x;
    const double dy = p.y - lastMousePoint_.y;
    lastMousePoint_ = p;
    std::vector<std::string> ids;
    for (const auto& [id, start] : draggedNodeStarts_) ids.push_back(id);
    graph::orderings::sortPlainIds(ids);
    for (const auto& id : ids) {
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        // The step is added to the node's present position rather than its start, because dx
        // covers only the way since the last event.
        const Point at = found->second.position;
        moveNode(id, {at.x + dx, at.y + dy});
        updateEdgesOf(id);
    }
    trackDrawerDrag();
    // The targets exclude each other: contact with the drawer rules out a group, and either of
    // them rules out a link to a node. So one kind of target is marked at a time. If several
    // groups are in reach, the first in the map's order wins.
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
    // Both nodes are restyled after the member has changed, and only if it did, since this runs on
    // each move.
    if (previous != candidateCenterID_) {
        if (previous) restyleNode(*previous);
        if (candidateCenterID_) restyleNode(*candidateCenterID_);
    }
    updateNodeHighlights();
}

// Finds the node that the drag would link to. The drag and the release both ask here, so the hint
// and the link made follow the same rule.
std::optional<std::string> RelationshipScene::currentConnectionTarget() const {
    if (!pressedID_) return std::nullopt;
    std::unordered_set<std::string> dragged;
    for (const auto& [id, start] : draggedNodeStarts_) dragged.insert(id);
    // No filter and an empty filter differ: without visibleItemIDs_ the optional stays empty,
    // while an empty set of visible items is passed on as an empty set.
    std::optional<std::unordered_set<std::string>> visible;
    if (visibleItemIDs_) visible = std::unordered_set<std::string>(visibleItemIDs_->begin(), visibleItemIDs_->end());
    return graph::connectionTarget(*pressedID_, dragged, graph_.nodes, grid_, connectionPairs(), visible);
}

// Tries the drop targets in a fixed order: the open drawer, the stash area, a group, the stash
// button, the tag panel, and last a plain move that may link. The first that applies returns, so
// one drop has one result. It relies on pressedID_ and the starts, which pointerReleased clears
// only afterwards.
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
        // If the items are all in the drawer already, ids stays empty and nothing is placed; the
        // drop goes on to the tests below.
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
    // A drop touching the drawer without having been placed in it saves the positions and stops,
    // so it makes no link.
    if (drawerContact_) {
        reportMoved(movedPositions());
        return;
    }
    const QPointF v = viewPointOf(p);
    // The open stash covers the view from x 126 to the right edge, up from the bottom. In an 800
    // by 600 view with a drawer 200 tall that is y 400 to 600 in Qt points. The max keeps the
    // width from going negative in a view narrower than 126.
    const QRectF stashArea = coordinates::designRectToQt(
        QRectF(126, 0, std::max(viewportSize_.width() - 126, 0.0), stashDrawerHeight_), QRectF(QPointF(0, 0), viewportSize_));
    if (stashDrawerHeight_ > 0 && v.x() >= stashArea.left() && v.y() >= stashArea.top() && v.y() <= stashArea.bottom() &&
        !sorted.empty()) {
        place(sorted, Location::stash, std::nullopt);
        return;
    }
    // The group marked during the drag goes first, because it can be in reach of the dragged node
    // while the pointer itself is beside it.
    const auto group = candidateGroupID_ ? candidateGroupID_ : groupAt(p);
    if (group && !sorted.empty()) {
        place(sorted, Location::group, group);
        return;
    }
    // The stash button in the view's corner, whichever drawer is open.
    if (!views().isEmpty()) {
        const QPointF button = coordinates::stashButtonCenter(QRectF(QPointF(0, 0), viewportSize_));
        for (const auto& id : sorted) {
            auto found = graph_.nodes.find(id);
            if (found == graph_.nodes.end()) continue;
            const QPointF w = viewPointOf(found->second.position);
            const double d = RML::nodeDiameter(found->second.importance);
            // The node's radius is converted to view points, so the reach suits the zoom: a
            // diameter of 60 at scale 2 gives 15 + 43 + 8 = 66. One dragged node in reach sends
            // all of them to the stash.
            if (std::hypot(w.x() - button.x(), w.y() - button.y()) <= d / (2 * camera_.scale) + 43 + 8) {
                place(sorted, Location::stash, std::nullopt);
                return;
            }
        }
    }
    // trackTagPanel has put the nodes back at their starts, so there are no moves to report. A
    // drop between the chips finds no tag: nothing is tagged, but the listener still hears that
    // there is no target.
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
    // The pressed node stands for the whole drag: if it ended within 4 scene points of its start,
    // nothing is saved or linked.
    auto start = draggedNodeStarts_.find(*pressedID_);
    auto pressed = graph_.nodes.find(*pressedID_);
    if (start == draggedNodeStarts_.end() || pressed == graph_.nodes.end() ||
        graph::distance(pressed->second.position, start->second) <= 4)
        return;
    // The positions are reported before any link is made, and a drop that links nothing still
    // keeps its move.
    reportMoved(movedPositions());
    const auto target = currentConnectionTarget();
    if (!target) return;
    // Sources already linked to the target are left out. If that leaves none, connect isn't
    // called.
    std::vector<std::string> sources;
    for (const auto& id : sorted)
        if (!connectionPairs().count(graph::RelationshipLinkPair::of(id, *target))) sources.push_back(id);
    if (!sources.empty() && connect) connect(*target, sources, graph::RelationshipDropSeparation{*pressedID_, start->second});
}

// Returns true when it has used up the event, and pointerDragged then moves nothing. Nearness and
// aim are tested separately: 3 points outside a chip is over the panel, by the margin of 4, but
// picks no tag.
bool RelationshipScene::trackTagPanel(Point p) {
    const QPointF v = viewPointOf(p);
    bool over = false;
    for (const auto& [id, frame] : tagTargetFrames_)
        if (frame.adjusted(-4, -4, 4, 4).contains(v)) over = true;
    // Above the view counts as over the panel, which lies above it.
    if (!over && !tagTargetFrames_.empty() && v.y() < 0) over = true;
    if (over) {
        // The items wait at their starts while the pointer is over the panel, as tagging doesn't
        // move them.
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
    // The listener is called only on a change, though this runs on each move over the panel.
    if (tagID == tagDragTargetID_) return;
    tagDragTargetID_ = std::move(tagID);
    if (tagTargetChanged) tagTargetChanged(tagDragTargetID_);
}

// Redraws the rectangle and works out the selection anew for each event, so items drop out again
// when the marquee shrinks away from them.
void RelationshipScene::dragMarquee(Point p) {
    // The corners are ordered so that dragging in any direction works: a press at (100, 50) with
    // the pointer at (40, 80) gives x 40, y 50, width 60, height 30. As y grows upwards, r.y is
    // the lower edge.
    const graph::Rect r{std::min(mouseDownPoint_.x, p.x), std::min(mouseDownPoint_.y, p.y), std::abs(p.x - mouseDownPoint_.x),
                        std::abs(p.y - mouseDownPoint_.y)};
    // Created on the first move and reused until the release deletes it.
    if (!marquee_) {
        marquee_ = new QGraphicsPathItem();
        marquee_->setZValue(60);
        QColor fill = systemBlue();
        fill.setAlphaF(0.08f);
        marquee_->setBrush(fill);
        marquee_->setPen(QPen(systemBlue(), 1));
        addItem(marquee_);
    }
    QPainterPath path;
    path.addRect(coordinates::toQt(r));
    marquee_->setPath(path);
    std::set<std::string> result;
    std::set<std::string> groups;
    // While both sides are at most 4 the result stays empty, which clears the selection just as a
    // click on empty canvas does.
    if (r.width > 4 || r.height > 4) {
        // The grown query is a coarse pass that brings in nodes from just outside the rectangle;
        // nodeTouchesRect then decides against the exact one.
        for (const auto& id : grid_.itemIDs(r.grown(54))) {
            auto found = graph_.nodes.find(id);
            if (found != graph_.nodes.end() && isVisible(id) && graph::nodeTouchesRect(found->second, r)) result.insert(id);
        }
        for (const auto& [id, centre] : groupPositions_) {
            // dx and dy are the distances from the centre to the rectangle, zero where it lies
            // inside the span. A group 30 off sideways and 30 off upwards counts (1800 ≤ 2304); at
            // 30 and 40 it doesn't (2500).
            const double dx = std::max({r.x - centre.x, 0.0, centre.x - (r.x + r.width)});
            const double dy = std::max({r.y - centre.y, 0.0, centre.y - (r.y + r.height)});
            if (dx * dx + dy * dy <= 48 * 48) groups.insert(id);
        }
    }
    setSelectedGroupIDs(groups);
    setSelection(result);
}

// Ends the gesture for each mode: the drop runs first while the drag's state is intact, then the
// state is reset, and last the hover and the visible elements are brought up to date.
void RelationshipScene::pointerReleased(Point p, Qt::KeyboardModifiers modifiers) {
    lastMousePoint_ = p;
    if (dragMode_ == DragMode::marquee) {
        // Each axis is tested by itself, the same bound under which dragMarquee selects nothing.
        // No button press without a move creates a marquee, and deleting the null pointer below is
        // harmless.
        const bool click = std::abs(p.x - mouseDownPoint_.x) <= 4 && std::abs(p.y - mouseDownPoint_.y) <= 4;
        // Control held as the click ends keeps the drawer open.
        if (!click) dragMarquee(p);
        else if ((openGroupID_ || stashDrawerHeight_ > 0) && !(modifiers & Qt::ControlModifier) && closeGroup)
            closeGroup();
        delete marquee_;
        marquee_ = nullptr;
    }
    if (dragMode_ == DragMode::positionSelection) releasePositionSelection(p);
    else if (dragMode_ == DragMode::node && pressedID_) releaseNodeDrag(p);
    // Kept because the member is reset before the node is restyled; otherwise the node would keep
    // its look as a link target.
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
    // What the pointer rests on once the gesture is over: a group, else a node.
    auto hovered = groupAt(p);
    if (!hovered) hovered = nodeAt(p);
    setHoveredID(hovered);
    updateFavoriteHover(favoriteBadgeNodeAt(p));
    updateNodeHighlights();
    refreshVisibleElements(true);
}

// Gathers what new items have to keep clear of, in y-up scene points, for a camera passed in
// rather than the current one. Sizes on screen are multiplied by c, the scene points per view
// point.
graph::RelationshipMapLayout::RelationshipCanvasPlacement RelationshipScene::makeCanvasPlacement(Point cameraPoint,
                                                                                              double cameraScale) const {
    RML::RelationshipCanvasPlacement placement;
    const double c = clampScale(cameraScale);
    const double W = viewportSize_.width();
    const double H = viewportSize_.height();
    // An 800 wide view at scale 2 shows 1600 scene points.
    placement.viewport = graph::Rect::centered(cameraPoint, c * W, c * H);
    const graph::Rect& v = placement.viewport;
    for (const auto& [id, centre] : groupPositions_) placement.occupied.push_back(graph::Rect::centered(centre, 116, 116));
    // While the stash is closed its button takes up space: a square with sides of 110·c, centred
    // 61·c in from the right and bottom edges. An open stash is added as a drawer further down
    // instead.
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
        // These points have y down from the top, so y is subtracted from the viewport's upper
        // edge, unlike in fromView, whose rectangles have been flipped already.
        const auto toScene = [&](QPointF q) { return Point{v.minX() + c * q.x(), v.maxY() - c * q.y()}; };
        for (const auto& segment : publishedInspectionSegments_)
            placement.segments.push_back({toScene(*drawerInspectionSource_), toScene(segment.target)});
    }
    // Only rendered nodes that have a label item contribute a width; the others have no entry.
    for (const auto& [id, root] : renderedNodes_)
        if (QGraphicsItem* label = childNamed(root, names::label))
            placement.displayedLabelWidths[id] = labelFrame(label).width();
    const QFont font = uiFont(11);
    // The font is captured by value because the measurer leaves with the placement and is used
    // after this method's locals are gone.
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
    // The link is looked up again because updateEdgePath needs its data, not just the id. An edge
    // no longer among lastLinks_ is simply not redrawn.
    for (const auto& link : lastLinks_)
        if (link.id == previous)
            if (auto edge = edgeItem(previous)) updateEdgePath(edge, link);
}

void RelationshipScene::pointerMoved(Point p) {
    // During a gesture the hover stays off; pointerReleased sets it again from the pointer's final
    // place.
    if (dragMode_ != DragMode::none) return;
    // Over the open drawer nothing on the canvas is hovered.
    if (drawerRect().contains(viewPointOf(p))) {
        setHoveredID(std::nullopt);
        updateFavoriteHover(std::nullopt);
        return;
    }
    // A group goes before a label and a label before a node, the same order in which a press picks
    // its target.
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

// Shows, moves or removes the bubble beside the node that a drop would link to. It is built once
// per target; later calls with the same target only place it again, so the pop-in isn't restarted
// on each move.
void RelationshipScene::updateConnectionHint() {
    const bool applies = dragMode_ == DragMode::node && candidateCenterID_ && graph_.nodes.count(*candidateCenterID_) &&
                         !views().isEmpty();
    if (!applies) {
        // The pop-in animates the hint's content: it goes with the hint.
        actions_.remove("connectionHintPopIn");
        delete connectionHint_;
        connectionHint_ = nullptr;
        connectionHintTargetID_.reset();
        return;
    }
    const Node& node = graph_.nodes.at(*candidateCenterID_);
    const QFont font = uiFont(13, QFont::Medium);
    if (connectionHintTargetID_ != candidateCenterID_) {
        // The running animation holds a plain pointer into the old hint, so it must be stopped
        // before the hint is deleted.
        actions_.remove("connectionHintPopIn");
        delete connectionHint_;
        const QString caption = text("松手即建立手动连接");
        // A caption 120 wide gives the minimum of 174; one 160 wide gives 186.
        connectionHintWidth_ = std::max(QFontMetricsF(font).horizontalAdvance(caption) + 26, 174.0);
        auto* hint = new ContainerItem();
        // The hint ignores the zoom, so its sizes are view points. The content is a separate
        // child, which lets the pop-in scale it about its centre without touching the hint's own
        // placement.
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
                // The scale runs from 0.72 to 1.1 at 0.17 and back to 1 at 0.29, while the opacity
                // is full from 0.18.
                content->setScale(e < 0.17 ? 0.72 + (1.1 - 0.72) * (e / 0.17) : 1.1 - 0.1 * ((e - 0.17) / 0.12));
            });
        }
    }
    // Placement in view points (y up from the candidate), then back into the scene.
    const double s = camera_.scale;
    const double W = connectionHintWidth_;
    const double w = viewportSize_.width();
    // x and c are the candidate's distances from the view's left and top edges, and rho is its
    // radius, all in view points.
    const double x = (node.position.x - camera_.position.x) / s + w / 2;
    const double c = viewportSize_.height() / 2 - (node.position.y - camera_.position.y) / s;
    const double rho = RML::nodeDiameter(node.importance) / (2 * s);
    // Keeps the bubble 8 points inside both edges: with W 174 in an 800 wide view, a node at x 50
    // gets its bubble centred at 95, so dx is 45. The inner max keeps the upper bound from falling
    // below the lower one, which std::clamp requires.
    const double clamped = std::clamp(x, W / 2 + 8, std::max(W / 2 + 8, w - W / 2 - 8));
    const double dx = (w < W + 16 ? w - W / 2 - 8 : clamped) - x;
    double ox = dx, oy;
    // Tries above, then right, then left, and falls back to below. With rho 20 the place above
    // needs 74 points over the node's centre; the bubble then sits 50 up, its lower edge at 32 and
    // the pointer's tip at 22, just clear of the node.
    if (c >= rho + 54) oy = rho + 30;
    else if (rho + W + 14 <= w - x) ox = rho + W / 2 + 12, oy = 0;
    else if (rho + W + 14 <= x) ox = -rho - W / 2 - 12, oy = 0;
    else oy = -30 - rho;
    auto* content = connectionHint_->childItems().value(0);
    if (auto* pointer = static_cast<QGraphicsPathItem*>(childNamed(content, names::connectionHintPointer))) {
        QPolygonF triangle;
        // The tip moves against the bubble's shift so that it still points at the node: a shift of
        // 45 puts it at −45. It stays 22 short of the ends, where the corners are round.
        const double tip = std::clamp(-ox, -W / 2 + 22, W / 2 - 22);
        // The base lies one point inside the bubble's edge at 18, so no gap shows between the two
        // shapes.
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
    // The offsets are view points and are multiplied by the scale to become scene points before y
    // is flipped.
    connectionHint_->setPos(toQt(Point{node.position.x + ox * s, node.position.y + oy * s}));
}

// The set gives each neighbour once and in sorted order, even when several links join the same
// pair. A link from an item to itself adds nothing.
std::vector<std::string> RelationshipScene::manualNeighbours(const std::string& id) const {
    std::set<std::string> result;
    for (const auto& link : lastLinks_) {
        if (link.kind != ItemLink::Kind::manual) continue;
        if (link.sourceItemID == id && link.targetItemID != id) result.insert(link.targetItemID);
        if (link.targetItemID == id && link.sourceItemID != id) result.insert(link.sourceItemID);
    }
    return {result.begin(), result.end()};
}

}  // namespace tessaril::ui::canvas

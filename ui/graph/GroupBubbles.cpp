// The scene's groups and drawers: group bubbles with their rolling counts, group selection, hit test and
// stacking, moving selected groups with the selected items, and the feedback while dragged nodes touch
// the open drawer or the stash button.

#include <QFontMetricsF>
#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

#include "graph/layout/GraphOrderings.hpp"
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

namespace {

// Keeps each group's bubble, position, count and highlight in step with the input from applyGroups
// and with the selection, candidate and open-group state, which updateGroupVisuals turns into
// rings, halos and stacking. A selection drag starts in beginPositionSelectionDrag, which records
// start positions, goes on in dragPositionSelection and ends in releasePositionSelection, which
// reports the move or treats the press as a click. drawerRect derives the covered part of the
// viewport from the open group or the stash height, and the drag and inspection code tests nodes
// against it in view coordinates. News about drawers goes out through queued calls, so listeners
// run after the current handler has returned.
constexpr double kGroupRadius = 48;
constexpr double kLabelWidth = 72;
constexpr double kCountY = -21;

QFont groupFont(double size) { return uiFont(size); }

// Accepts an optional sign followed by digits. Empty text, other characters and values outside the
// int range give no value: "12" gives 12, while "99999999999" passes the pattern but fails in
// toInt.
std::optional<int> readDecimal(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (text.isEmpty() || !pattern.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

// Returns one or two lines. Characters fill the first line up to kLabelWidth, then the second;
// whatever is left after that is cut and marked with an ellipsis. An empty name gives one empty
// line, so callers can count on a first entry.
QStringList groupLabelLines(const QString& name) {
    const QFontMetricsF metrics(groupFont(11));
    const auto fits = [&](const QString& line) { return metrics.horizontalAdvance(line) <= kLabelWidth; };
    QStringList lines{QString()};
    bool overflow = false;
    // Whole user-perceived characters, so that an emoji or a combined letter is never split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    int start = 0;
    for (int end = finder.toNextBoundary(); end != -1 && !overflow; end = finder.toNextBoundary()) {
        const QString character = name.mid(start, end - start);
        start = end;
        // A CR LF pair is a single grapheme, so it counts as one break. The first break opens the
        // second line; another one is overflow, even when no text follows it.
        if (character == QLatin1String("\n") || character == QLatin1String("\r\n") || character == QLatin1String("\r")) {
            if (lines.size() == 1) lines.append(QString());
            else overflow = true;
            continue;
        }
        if (fits(lines.last() + character)) lines.last() += character;
        else if (lines.size() == 1) lines.append(character);
        else overflow = true;
    }
    if (overflow) {
        QString& second = lines.last();
        // Removes whole graphemes from the end until the ellipsis fits as well. The test for an
        // empty line ends the loop even if the ellipsis alone were wider than the label.
        while (!second.isEmpty() && !fits(second + QStringLiteral("…"))) {
            QTextBoundaryFinder back(QTextBoundaryFinder::Grapheme, second);
            back.toEnd();
            second.truncate(back.toPreviousBoundary());
        }
        second += QStringLiteral("…");
    }
    return lines;
}

// MARK: bubbles

QGraphicsItem* RelationshipScene::groupVisual(const std::string& groupID) const {
    auto found = groupVisuals_.find(groupID);
    return found == groupVisuals_.end() ? nullptr : found->second;
}

// Makes the bubbles match the given groups: stale ones are deleted, new ones built, kept ones
// updated in place. A group without an entry in counts shows 0.
void RelationshipScene::applyGroups(const std::vector<GraphGroup>& groups, const std::map<std::string, int>& counts) {
    // The comparison is with the last input, not with the positions on screen, so repeating the
    // same input does not pull back a bubble that was dragged since. Any difference, even in one
    // count, sets all bubbles to the positions in the input.
    if (lastGroupInput_ && *lastGroupInput_ == groups && lastGroupInputCounts_ == counts) return;
    // Ids come from the store's primary keys; a repeated one keeps its first entry.
    std::vector<GraphGroup> unique;
    // A group whose x or y is not finite is left out altogether: it gets no bubble and no hit
    // area, and it cannot be selected.
    std::set<std::string> seen;
    for (const auto& group : groups)
        if (seen.insert(group.id).second && std::isfinite(group.x) && std::isfinite(group.y)) unique.push_back(group);
    lastGroupInput_ = groups;
    lastGroupInputCounts_ = counts;
    currentGroups_.clear();
    for (const auto& group : unique) currentGroups_[group.id] = group;
    // Selection and candidate may name only groups that still exist. They are written directly
    // here, without the setters, because updateGroupVisuals runs at the end of this method anyway.
    std::set<std::string> keptSelection;
    for (const auto& id : selectedGroupIDs_)
        if (currentGroups_.count(id)) keptSelection.insert(id);
    selectedGroupIDs_ = std::move(keptSelection);
    if (candidateGroupID_ && !currentGroups_.count(*candidateGroupID_)) candidateGroupID_.reset();
    for (auto it = groupVisuals_.begin(); it != groupVisuals_.end();) {
        if (currentGroups_.count(it->first)) {
            ++it;
            continue;
        }
        // Hover and the keyed actions go before the bubble does. The actions find their bubble by
        // id, so one left running would act on a later bubble with the same id.
        if (hoveredID_ == it->first) clearHover();
        actions_.remove("countRoll:" + it->first);
        actions_.remove("receivedItems:" + it->first);
        actions_.remove("bubbleHover:" + it->first);
        groupPositions_.erase(it->first);
        // Without this, a group that comes back with the same count would hit the unchanged-count
        // shortcut below and its new bubble would keep an empty count.
        lastGroupCounts_.erase(it->first);
        delete it->second;
        it = groupVisuals_.erase(it);
    }
    const QColor textColor = groupTextColor();
    for (const auto& group : unique) {
        const Point at{group.x, group.y};
        groupPositions_[group.id] = at;
        // For a new id the map entry starts as a null pointer, which is the sign to build the
        // bubble. Binding a reference stores the new item straight into the map.
        QGraphicsItem*& bubble = groupVisuals_[group.id];
        if (!bubble) {
            bubble = new ContainerItem();
            bubble->setData(nameKey, QString::fromStdString(group.id));
            bubble->setZValue(5);
            makeShadow(bubble, 2 * kGroupRadius, false);
            auto* base = named<QGraphicsEllipseItem>(
                new QGraphicsEllipseItem(-kGroupRadius, -kGroupRadius, 2 * kGroupRadius, 2 * kGroupRadius, bubble),
                names::base);
            base->setBrush(QColor::fromRgbF(0.84f, 0.91f, 1.0f, 1.0f));
            base->setPen(Qt::NoPen);
            auto* label = named<CenteredTextItem>(new CenteredTextItem(QString(), groupFont(11), textColor, bubble), names::label);
            label->setPos(offsetToQt(0, 4));
            auto* count = named<CenteredTextItem>(new CenteredTextItem(QString(), groupFont(15), textColor, bubble), names::count);
            count->setPos(offsetToQt(0, kCountY));
            count->setZValue(4);
            auto* ring = named<QGraphicsEllipseItem>(
                new QGraphicsEllipseItem(-kGroupRadius, -kGroupRadius, 2 * kGroupRadius, 2 * kGroupRadius, bubble),
                names::ring);
            ring->setBrush(Qt::NoBrush);
            ring->setZValue(2);
            addItem(bubble);
        }
        bubble->setPos(toQt(at));
        const QStringList lines = groupLabelLines(QString::fromStdString(group.name));
        auto* label = static_cast<CenteredTextItem*>(childNamed(bubble, names::label));
        label->setText(lines.value(0));
        // Two lines sit at 10.75 and -2.75, which is 13.5 apart with the midpoint at 4, the place
        // of a single line. The name therefore stays centred on the same spot in both cases.
        label->setPos(offsetToQt(0, lines.size() == 2 ? 10.75 : 4));
        QGraphicsItem* second = childNamed(bubble, names::labelSecondLine);
        if (lines.size() == 2) {
            if (!second)
                second = named<CenteredTextItem>(new CenteredTextItem(QString(), groupFont(11), textColor, bubble),
                                                 names::labelSecondLine);
            static_cast<CenteredTextItem*>(second)->setText(lines.value(1));
            second->setPos(offsetToQt(0, -2.75));
        } else {
            // The second line exists only while the name needs it, so a shorter name removes the
            // item; deleting a null pointer does nothing.
            delete second;
        }
        const auto countEntry = counts.find(group.id);
        const int next = countEntry == counts.end() ? 0 : countEntry->second;
        // The last count is the target of a roll, stored when the roll starts. A repeated call
        // with the same count therefore lets a running roll go on instead of starting it again.
        if (auto last = lastGroupCounts_.find(group.id); last != lastGroupCounts_.end() && last->second == next) continue;
        auto* count = static_cast<CenteredTextItem*>(childNamed(bubble, names::count));
        actions_.remove("countRoll:" + group.id);
        // The roll starts from the number shown, not from the last target: if the text reads 4 and
        // the new count is 8, it steps through 5, 6, 7 and 8. A new bubble has empty text, gives
        // no value here, and gets its count at once.
        const auto previous = readDecimal(count->text());
        // Only a rising count is animated. A falling count, or any change under reduced motion, is
        // written directly, with position and opacity restored in case a roll was stopped halfway.
        if (previous && *previous < next && !reduceMotion) {
            rollGroupCount(bubble, *previous, next);
        } else {
            count->setText(QString::number(next));
            count->setPos(offsetToQt(0, kCountY));
            count->setOpacity(1);
        }
        lastGroupCounts_[group.id] = next;
    }
    updateGroupVisuals();
}

// Needs next to be greater than previous, as applyGroups checks; otherwise steps is empty and the
// index limit below wraps around. The bump at the end runs once per roll, not once per step.
void RelationshipScene::rollGroupCount(QGraphicsItem* bubble, int previous, int next) {
    const std::string id = spriteName(bubble).toStdString();
    std::vector<int> steps;
    // A rise of more than 20 is shown as one step, which bounds the duration. From 3 to 5 takes
    // two steps of 0.48 s, 0.96 s in all; from 3 to 30 takes a single 0.48 s step; the longest
    // roll has 20 steps and lasts 9.6 s.
    if (next - previous > 20) steps.push_back(next);
    else
        for (int value = previous + 1; value <= next; ++value) steps.push_back(value);
    constexpr double out = 0.16, in = 0.24, pause = 0.08, step = out + in + pause;
    // One sequence: the label drops away (−21 → −15, fading), the next value comes in from −27.
    actions_.run(
        "countRoll:" + id, step * steps.size(),
        [this, id, steps](double elapsed) {
            // The bubble is looked up by id on each tick rather than captured, because applyGroups
            // may delete it while the animation is pending.
            QGraphicsItem* current = groupVisual(id);
            auto* count = current ? static_cast<CenteredTextItem*>(childNamed(current, names::count)) : nullptr;
            if (!count) return;
            // At the very end elapsed / step can equal the number of steps, so the index is held
            // at the last one. For example, 0.5 s gives index 1 with 0.02 s spent in that step.
            const std::size_t index = std::min(static_cast<std::size_t>(elapsed / step), steps.size() - 1);
            const double t = elapsed - index * step;
            if (t < out) {
                const double e = t / out;
                count->setPos(offsetToQt(0, kCountY + 6 * e));
                count->setOpacity(1 - e);
                return;
            }
            // The digits change only after the fade-out phase, so the old value never switches
            // while it is still fading. The comparison avoids setting the same text on every tick.
            if (count->text() != QString::number(steps[index])) count->setText(QString::number(steps[index]));
            // The fade-in is complete 0.40 s into the step; holding e at 1 keeps the number still
            // at -21 for the remaining 0.08 s pause.
            const double e = std::min((t - out) / in, 1.0);
            count->setPos(offsetToQt(0, -27 + 6 * e));
            count->setOpacity(e);
        },
        [this, id, next] {
            // Writes the exact end state, since the last tick need not fall on the end of the
            // sequence.
            if (QGraphicsItem* current = groupVisual(id)) {
                auto* count = static_cast<CenteredTextItem*>(childNamed(current, names::count));
                count->setText(QString::number(next));
                count->setPos(offsetToQt(0, kCountY));
                count->setOpacity(1);
            }
        });
    // The bubble bumps: to 1.08 in 0.12 s, back to 1 in 0.2 s.
    actions_.remove("bubbleHover:" + id);
    bubble->setRotation(0);
    actions_.run(
        "receivedItems:" + id, 0.32,
        [this, id](double elapsed) {
            // Both halves meet at 1.08 when 0.12 s have passed. Halfway back, at 0.22 s, the scale
            // is 1.04.
            if (QGraphicsItem* current = groupVisual(id))
                current->setScale(elapsed < 0.12 ? 1 + 0.08 * (elapsed / 0.12) : 1.08 - 0.08 * ((elapsed - 0.12) / 0.2));
        },
        [this, id] {
            if (QGraphicsItem* current = groupVisual(id)) current->setScale(1);
        });
}

// Derives the look of each bubble from the candidate, selection, open and hover state alone, so it
// can be called after any change to them and in any order.
void RelationshipScene::updateGroupVisuals() {
    const QColor blue = systemBlue();
    // A group at rest is ringed in the nodes' base colour.
    const QColor& nodeBase = nodeBaseColor_;
    for (const auto& [id, bubble] : groupVisuals_) {
        const bool candidate = candidateGroupID_ == id;
        const bool selected = selectedGroupIDs_.count(id) > 0;
        const bool open = openGroupID_ == id;
        // Any of the three states turns the ring blue, and the width tells them apart: 5 for a
        // drop candidate, which wins over the others, 4 for selected or open, 3 at rest.
        if (auto* ring = static_cast<QGraphicsEllipseItem*>(childNamed(bubble, names::ring)))
            ring->setPen(QPen(selected || candidate || open ? blue : nodeBase, candidate ? 5 : selected || open ? 4 : 3));
        // The raised value also matters for hit testing: groupAt prefers the greater z, so where
        // bubbles overlap a selected one is hit first.
        bubble->setZValue(selected ? 21 : 5);
        QGraphicsItem* halo = childNamed(bubble, names::candidateHalo);
        // A halo that is already there is kept while the group stays the candidate, so repeated
        // updates do not stack up new ones.
        if (candidate && !halo) {
            makeCandidateHalo(bubble, 55, 3);
        } else if (!candidate) {
            delete halo;
        }
        styleShadow(childNamed(bubble, names::hoverShadow), 2 * kGroupRadius, hoveredID_ == id);
    }
}

// Hit test in scene coordinates; a point exactly on the rim, 48 from the centre, still counts. If
// "a" and "b" overlap at rest, both have z 5 and "a" is returned; once "b" is selected it has z 21
// and wins.
std::optional<std::string> RelationshipScene::groupAt(Point p) const {
    std::optional<std::string> best;
    double bestZ = 0;
    for (const auto& [id, centre] : groupPositions_) {
        if (graph::distance(centre, p) > kGroupRadius) continue;
        const QGraphicsItem* bubble = groupVisual(id);
        const double z = bubble ? bubble->zValue() : 0;
        // Ids are visited in ascending order: a later id wins only with a greater z.
        if (!best || z > bestZ) {
            best = id;
            bestZ = z;
        }
    }
    return best;
}

// Unknown ids are dropped before the comparison, so a set that differs only in them counts as
// unchanged and causes no update.
void RelationshipScene::setSelectedGroupIDs(std::set<std::string> ids) {
    std::set<std::string> kept;
    for (const auto& id : ids)
        if (currentGroups_.count(id)) kept.insert(id);
    if (kept == selectedGroupIDs_) return;
    selectedGroupIDs_ = std::move(kept);
    updateGroupVisuals();
}

void RelationshipScene::setCandidateGroup(std::optional<std::string> groupID) {
    if (groupID == candidateGroupID_) return;
    candidateGroupID_ = std::move(groupID);
    updateGroupVisuals();
}

// Returns the group that a drop at p would go to. Only groups that would gain at least one of the
// items are considered, so an empty id list never finds one, and the nearest of those must also be
// within reach.
std::optional<std::string> RelationshipScene::dropCandidateGroup(Point p, const std::vector<std::string>& ids) const {
    std::optional<std::string> nearest;
    double nearestDistance = INFINITY;
    for (const auto& [groupID, centre] : groupPositions_) {
        // One newcomer is enough: dragging an item already in the group together with one outside
        // it still makes the group a candidate.
        const bool gains = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
            auto membership = groupMemberships_.find(id);
            return membership == groupMemberships_.end() || membership->second != groupID;
        });
        if (!gains) continue;
        const double distance = graph::distance(centre, p);
        if (distance < nearestDistance) {
            nearest = groupID;
            nearestDistance = distance;
        }
    }
    // The camera scale is scene units per view unit, so the extra margin stays 24 view units at
    // any zoom. The reach is 72 scene units at scale 1 and 96 at scale 2.
    if (nearest && nearestDistance <= kGroupRadius + 24 * camera_.scale) return nearest;
    return std::nullopt;
}

// The caller owns the menu, but its entries capture the scene, which must outlive it. Callbacks
// are tested when an entry is chosen, not when the menu is built, so an unset one makes the entry
// do nothing. The id is captured by value because the argument is only a reference.
std::unique_ptr<QMenu> RelationshipScene::buildGroupMenu(const std::string& groupID) {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("links.graph.menu"));
    menu->addAction(text("打开分组"), [this, groupID] {
        if (openGroup) openGroup(groupID);
    });
    menu->addAction(text("graph.renameGroup.menu"), [this, groupID] {
        if (renameGroup) renameGroup(groupID);
    });
    menu->addAction(text("解散分组"), [this, groupID] {
        if (dissolveGroup) dissolveGroup(groupID);
    });
    return menu;
}

// MARK: moving selected groups and items

void RelationshipScene::beginPositionSelectionDrag(std::optional<std::string> groupID) {
    // Start positions are recorded for all selected groups and nodes, since each move is computed
    // from them. The selection must be final before this call, and mouseDownPoint_ must hold the
    // press point before the first move.
    draggedGroupStarts_.clear();
    for (const auto& id : selectedGroupIDs_)
        if (auto found = groupPositions_.find(id); found != groupPositions_.end()) draggedGroupStarts_[id] = found->second;
    draggedNodeStarts_.clear();
    for (const auto& id : selectedIDs_)
        if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) draggedNodeStarts_[id] = found->second.position;
    positionSelectionDidDrag_ = false;
    dragMode_ = DragMode::positionSelection;
    // Set when the press was on a group. It is used only if the press ends without a drag, where
    // it makes the release a click on that group.
    pressedGroupID_ = std::move(groupID);
    setCandidateGroup(std::nullopt);
    candidateCenterID_.reset();
    // A tag highlight left from an earlier drag goes before this one starts.
    isOverTagPanel_ = false;
    tagDragTargetID_.reset();
    if (tagTargetChanged) tagTargetChanged(std::nullopt);
    updateDrawerDropPreview();
}

void RelationshipScene::dragPositionSelection(Point p) {
    if (!positionSelectionDidDrag_) {
        // Dividing by the scale measures the distance on screen: more than 4 view units are
        // needed, which is 8 scene units at scale 2. Once passed, the threshold is not tested
        // again, so moving back to the press point is still a drag.
        if (graph::distance(p, mouseDownPoint_) / camera_.scale <= 4) return;
        positionSelectionDidDrag_ = true;
    }
    // The offset is always taken from the press point and added to the recorded starts, so no
    // error builds up over many moves. With a press at (10, 10) and the pointer at (30, 5), a
    // group that began at (100, 50) goes to (120, 45).
    const double dx = p.x - mouseDownPoint_.x;
    const double dy = p.y - mouseDownPoint_.y;
    for (const auto& [id, start] : draggedGroupStarts_) {
        auto found = groupPositions_.find(id);
        if (found == groupPositions_.end()) continue;
        found->second = {start.x + dx, start.y + dy};
        if (QGraphicsItem* bubble = groupVisual(id)) bubble->setPos(toQt(found->second));
    }
    for (const auto& [id, start] : draggedNodeStarts_) {
        // The node moves first, because its edges are then updated from the new position.
        moveNode(id, {start.x + dx, start.y + dy});
        updateEdgesOf(id);
    }
    lastMousePoint_ = p;
    refreshVisibleElements(true);
    // The moving nodes stand above the others while groups move with them.
    updateNodeHighlights();
}

// Ends the gesture in one of three ways: a drag reports the new positions, a press on a group
// selects and opens it, and a press on a selected item narrows the selection to that item.
void RelationshipScene::releasePositionSelection(Point p) {
    if (positionSelectionDidDrag_) {
        std::map<std::string, Point> movedGroups;
        // Final positions are read from the live state that the last move wrote, not computed
        // again from p. Groups and nodes that disappeared during the drag are skipped.
        for (const auto& [id, start] : draggedGroupStarts_)
            if (auto found = groupPositions_.find(id); found != groupPositions_.end()) movedGroups[id] = found->second;
        PositionMap movedNodes;
        for (const auto& [id, start] : draggedNodeStarts_)
            if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) movedNodes[id] = found->second.position;
        if (!movedGroups.empty()) {
            // The batch callback is preferred and the single one is a fallback; they are never
            // both called for one drag.
            if (moveGroups) {
                moveGroups(movedGroups);
            } else if (moveGroup) {
                for (const auto& [id, position] : movedGroups) moveGroup(id, position);
            }
        }
        if (!movedNodes.empty()) reportMoved(movedNodes);
    } else if (pressedGroupID_) {
        setSelection({});
        setSelectedGroupIDs({*pressedGroupID_});
        if (openGroup) openGroup(*pressedGroupID_);
    } else {
        // A node under the point takes precedence over a label. Narrowing the selection waits for
        // the release, because a press on one of several selected items may also begin a drag of
        // all of them.
        auto hit = nodeAt(p);
        if (!hit) hit = labelAt(p);
        if (hit && selectedIDs_.count(*hit)) {
            setSelectedGroupIDs({});
            setSelection({*hit});
        }
    }
    // These starts also tell the edge, drawer and reach tests which nodes are being dragged, so
    // they must be emptied when the gesture ends.
    draggedNodeStarts_.clear();
    draggedGroupStarts_.clear();
    positionSelectionDidDrag_ = false;
    pressedGroupID_.reset();
}

void RelationshipScene::reportMoved(const PositionMap& positions) {
    // Moved or placed nodes are the batch report's alone: a finished layout is another report.
    if (movedBatch) movedBatch(positions);
}

// MARK: drawers

void RelationshipScene::setOpenGroupID(std::optional<std::string> groupID) {
    if (groupID == openGroupID_) return;
    // The new id must be stored first: the published segments and the rings below are both derived
    // from it.
    openGroupID_ = std::move(groupID);
    clearHover();
    publishDrawerInspection();
    updateGroupVisuals();
}

// A drawer that changes size may now cover the hovered node or an inspected link's end.
void RelationshipScene::setGroupDrawerWidth(double width) {
    // A NaN would never equal the stored width and would end up in the drawer rectangle, so
    // non-finite values are ignored. Negative widths become 0, which means that nothing is
    // covered.
    if (!std::isfinite(width)) return;
    width = std::max(width, 0.0);
    if (width == groupDrawerWidth_) return;
    groupDrawerWidth_ = width;
    clearHover();
    publishDrawerInspection();
}

void RelationshipScene::setStashDrawerHeight(double height) {
    if (!std::isfinite(height)) return;
    height = std::max(height, 0.0);
    if (height == stashDrawerHeight_) return;
    stashDrawerHeight_ = height;
    clearHover();
    publishDrawerInspection();
}

// Only stores the map. Nothing is redrawn or published here; the new memberships take effect the
// next time a drop, drag or drawer selection is evaluated.
void RelationshipScene::setGroupMemberships(std::map<std::string, std::string> memberships) {
    groupMemberships_ = std::move(memberships);
}

void RelationshipScene::setStashedItemIDs(std::set<std::string> ids) { stashedItemIDs_ = std::move(ids); }

std::optional<std::string> RelationshipScene::groupMembershipOf(const std::string& itemID) const {
    auto found = groupMemberships_.find(itemID);
    return found == groupMemberships_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Gives the covered area in view coordinates, or an empty rectangle when there is no view or no
// drawer. An open group takes precedence over the stash. For a viewport 800 high, the group drawer
// is 584 high; the limit at 0 makes the result empty in small viewports instead of negative in
// size.
QRectF RelationshipScene::drawerRect() const {
    if (views().isEmpty()) return {};
    const QRectF bounds(QPointF(0, 0), viewportSize_);
    if (openGroupID_)
        return coordinates::designRectToQt(QRectF(0, 126, groupDrawerWidth_, std::max(bounds.height() - 216, 0.0)), bounds);
    if (stashDrawerHeight_ > 0)
        return coordinates::designRectToQt(QRectF(126, 0, std::max(bounds.width() - 126, 0.0), stashDrawerHeight_), bounds);
    return {};
}

QPointF RelationshipScene::viewPointOf(Point p) const {
    return coordinates::sceneToView(p, camera_.position, camera_.scale, viewportSize_);
}

// Tests only the node's centre, so a disc that is partly under the drawer still counts as visible.
// An unknown id or a scene without a view gives false.
bool RelationshipScene::isNodeVisibleOutsideDrawer(const std::string& id) const {
    auto found = graph_.nodes.find(id);
    if (found == graph_.nodes.end() || views().isEmpty()) return false;
    const QPointF q = viewPointOf(found->second.position);
    const QRectF bounds(QPointF(0, 0), viewportSize_);
    return bounds.contains(q) && !drawerRect().contains(q);
}

// Applies only to links with exactly one dragged end, and hides them when the end that stays put
// is off the view or under the drawer. Links between two dragged nodes stay shown.
bool RelationshipScene::isEdgeHiddenByDrag(const ItemLink& link) const {
    if (dragMode_ != DragMode::node || drawerRect().isEmpty()) return false;
    const bool source = draggedNodeStarts_.count(link.sourceItemID) > 0;
    const bool target = draggedNodeStarts_.count(link.targetItemID) > 0;
    if (source && !target) return !isNodeVisibleOutsideDrawer(link.targetItemID);
    if (target && !source) return !isNodeVisibleOutsideDrawer(link.sourceItemID);
    return false;
}

// The flag changes at once while the listener hears of it later, so code in this class can rely on
// the new value right away. Repeated values are not reported.
void RelationshipScene::setDrawerContact(bool contact) {
    if (contact == drawerContact_) return;
    drawerContact_ = contact;
    QPointer<RelationshipScene> self(this);
    QMetaObject::invokeMethod(
        this, [self, contact] {
            if (self && self->drawerContactChanged) self->drawerContactChanged(contact);
        },
        Qt::QueuedConnection);
}

void RelationshipScene::trackDrawerDrag() {
    const QRectF drawer = drawerRect();
    const QRectF bounds(QPointF(0, 0), viewportSize_);
    const bool hasView = !views().isEmpty();
    // The stash button is a target only while neither a group nor the stash drawer is open.
    const bool button = !openGroupID_ && stashDrawerHeight_ == 0 && hasView;
    const QPointF buttonCentre = coordinates::stashButtonCenter(bounds);
    const double s = camera_.scale;
    bool contact = false;
    bool ready = false;
    for (const auto& [id, start] : draggedNodeStarts_) {
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        // Nodes that already belong to the target, be it the open group or the stash, cannot cause
        // contact or readiness. They still get a preview below if another dragged node does.
        if (openGroupID_) {
            auto membership = groupMemberships_.find(id);
            if (membership != groupMemberships_.end() && membership->second == *openGroupID_) continue;
        } else if (stashedItemIDs_.count(id)) {
            continue;
        }
        const QPointF p = viewPointOf(found->second.position);
        // Radius on screen: a diameter of 40 gives 20 at scale 1 and 10 at scale 2.
        const double rv = RML::nodeDiameter(found->second.importance) / (2 * s);
        const bool touchesButton = button && std::hypot(p.x() - buttonCentre.x(), p.y() - buttonCentre.y()) <= rv + 43 + 8;
        const QRectF square(p.x() - rv - 8, p.y() - rv - 8, 2 * (rv + 8), 2 * (rv + 8));
        // Compares the node's bounding square, widened by 8 on each side, with the drawer. Edges
        // that merely meet do not count as overlap.
        const bool near = !drawer.isEmpty() && square.left() < drawer.right() && square.right() > drawer.left() &&
                          square.top() < drawer.bottom() && square.bottom() > drawer.top();
        const bool inside = !drawer.isEmpty() && drawer.contains(p);
        // Coming near the drawer is contact only; the drop is ready once the node's centre is
        // inside. With a radius of 20 and the centre 25 outside the edge, the square reaches 28
        // and makes contact, yet the drop is not ready. Touching the button gives both at once.
        if (inside) {
            contact = ready = true;
        } else {
            contact = contact || near || touchesButton;
            ready = ready || touchesButton;
        }
    }
    setDrawerContact(contact);
    drawerDropReady_ = ready;
    std::vector<GraphDrawerDragPreview> previews;
    for (const auto& [id, start] : draggedNodeStarts_) {
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        QGraphicsItem* root = sprite(id);
        // Contact by one node hides all dragged sprites, since the previews take their place. The
        // same line brings them back on the first move without contact.
        if (root) root->setVisible(!contact);
        if (!contact) continue;
        const double side = RML::nodeDiameter(found->second.importance) / s;
        const QPointF centre = viewPointOf(found->second.position);
        GraphDrawerDragPreview preview;
        preview.itemID = id;
        preview.frame = QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side);
        // The picture is scaled to the node's size on screen, with at least one pixel per side so
        // that a far zoom-out does not ask for an empty image.
        preview.image = nodePicture(found->second.item).toImage().scaled(
            std::max(1, qRound(side)), std::max(1, qRound(side)), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        previews.push_back(std::move(preview));
    }
    std::vector<GraphDrawerDragLine> lines;
    if (contact) {
        for (const auto& link : lastLinks_) {
            const bool source = draggedNodeStarts_.count(link.sourceItemID) > 0;
            const bool target = draggedNodeStarts_.count(link.targetItemID) > 0;
            if (!source && !target) continue;
            // The same rule as in isEdgeHiddenByDrag, so the preview shows no line that the canvas
            // hides. The two must be changed together.
            if (dragMode_ == DragMode::node && !drawer.isEmpty() && !(source && target) &&
                !isNodeVisibleOutsideDrawer(source ? link.targetItemID : link.sourceItemID))
                continue;
            QGraphicsPathItem* edge = edgeItem(link.id);
            const auto ends = edgeSegment(link);
            if (!edge || !ends) continue;
            GraphDrawerDragLine line;
            line.linkID = link.id;
            line.from = viewPointOf(ends->first);
            line.to = viewPointOf(ends->second);
            line.color = edge->pen().color();
            // Pen widths are in scene units, so they are divided by the scale to match the view
            // coordinates of the end points; the dash lengths below are treated likewise.
            line.width = edge->pen().widthF() / s;
            // Dashed as on the canvas: semantic links and manual ones not stored yet.
            if (link.kind == ItemLink::Kind::semantic ||
                temporaryManualLinkPairs_.count(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID)))
                line.dash = {5 / s, 4 / s};
            lines.push_back(std::move(line));
        }
    }
    QPointer<RelationshipScene> self(this);
    // Sent on each call, also without contact: the lists are then empty, which tells the listener
    // to drop an earlier preview.
    QMetaObject::invokeMethod(
        this, [self, previews = std::move(previews), ready, lines = std::move(lines)] {
            if (self && self->drawerDragPreviewChanged) self->drawerDragPreviewChanged(previews, ready, lines);
        },
        Qt::QueuedConnection);
}

// Resets the drag feedback: no contact, not ready, an empty preview. It shows all rendered nodes,
// not just the dragged ones, because trackDrawerDrag may have hidden sprites whose drag record is
// already gone.
void RelationshipScene::updateDrawerDropPreview() {
    drawerDropReady_ = false;
    setDrawerContact(false);
    for (const auto& [id, root] : renderedNodes_) root->setVisible(true);
    QPointer<RelationshipScene> self(this);
    QMetaObject::invokeMethod(
        this, [self] {
            if (self && self->drawerDragPreviewChanged) self->drawerDragPreviewChanged({}, false, {});
        },
        Qt::QueuedConnection);
}

// Accepts the item only if it lies in the drawer now open: a member of the open group or, with no
// group open, a stashed item while the stash has a height. Otherwise the selection is cleared; the
// links are stored but yield no segments.
void RelationshipScene::setDrawerSelection(std::optional<std::string> itemID, std::vector<ItemLink> links) {
    if (itemID) {
        const bool inDrawer = openGroupID_ ? groupMembershipOf(*itemID) == openGroupID_
                                           : stashDrawerHeight_ > 0 && stashedItemIDs_.count(*itemID) > 0;
        if (!inDrawer) itemID.reset();
    }
    const bool changed = itemID != drawerSelectedItemID_ || links != drawerInspectionLinks_;
    drawerSelectedItemID_ = std::move(itemID);
    drawerInspectionLinks_ = std::move(links);
    if (changed) publishDrawerInspection();
}

// Recomputes the links from the drawer's selected item to nodes on the canvas. It reads the
// drawer, camera and node state afresh, so it has to run again after any of them changes.
void RelationshipScene::publishDrawerInspection() {
    std::vector<DrawerInspectionSegment> segments;
    const QRectF drawer = drawerRect();
    if (drawerSelectedItemID_ && !drawer.isEmpty()) {
        const graph::Rect shown = visibleRect(0);
        for (const auto& link : drawerInspectionLinks_) {
            // Takes the end that is not the selected item, which presumes that each link in the
            // list touches that item.
            const std::string& other = link.sourceItemID == *drawerSelectedItemID_ ? link.targetItemID : link.sourceItemID;
            auto node = graph_.nodes.find(other);
            // The partner needs a sprite and a centre within the visible area; one whose centre
            // lies behind the drawer is skipped below as well.
            if (!sprite(other) || node == graph_.nodes.end() || !shown.contains(node->second.position)) continue;
            const QPointF q = viewPointOf(node->second.position);
            if (drawer.contains(q)) continue;
            segments.push_back({link.id, q, RML::nodeDiameter(node->second.importance) / 2 / camera_.scale,
                                link.kind == ItemLink::Kind::manual});
        }
    }
    // Only a changed list is sent. When the selection or the drawer goes away, the list becomes
    // empty and is sent once, which removes the old segments.
    if (segments == publishedInspectionSegments_) return;
    publishedInspectionSegments_ = segments;
    QPointer<RelationshipScene> self(this);
    QMetaObject::invokeMethod(
        this, [self, segments = std::move(segments)] {
            if (self && self->inspectionSegmentsChanged) self->inspectionSegmentsChanged(segments);
        },
        Qt::QueuedConnection);
}

void RelationshipScene::placeGroupsAfterLayout(const RML::Result& result) {
    if (currentGroups_.empty()) return;
    std::vector<GraphGroup> groups;
    for (const auto& [id, group] : currentGroups_) {
        GraphGroup placed = group;
        // The position on screen replaces the one from the last input, because a drag may have
        // moved the group without the input having caught up.
        if (auto at = groupPositions_.find(id); at != groupPositions_.end()) {
            placed.x = at->second.x;
            placed.y = at->second.y;
        }
        groups.push_back(placed);  // in group id order (the map's)
    }
    const std::unordered_map<std::string, std::string> memberships(groupMemberships_.begin(), groupMemberships_.end());
    // Uses the anchor links if they are set, otherwise the links last drawn.
    const auto points = RML::placeGroups(groups, memberships, groupAnchorLinks_.value_or(lastLinks_), result.nodes);
    std::map<std::string, Point> moved;
    for (const auto& [id, point] : points) {
        auto current = groupPositions_.find(id);
        // Groups that stay where they are do not enter the report, so a layout that moves none of
        // them causes no write at all.
        if (current != groupPositions_.end() && current->second == point) continue;
        groupPositions_[id] = point;
        if (QGraphicsItem* bubble = groupVisual(id)) bubble->setPos(toQt(point));
        moved[id] = point;
    }
    if (moved.empty()) return;
    // One write for all of them where the page takes a batch: the collections are read again after each
    // write, and a reload between two single moves would put the groups not yet written back for a moment.
    if (moveGroups) {
        moveGroups(moved);
    } else if (moveGroup) {
        for (const auto& [id, point] : moved) moveGroup(id, point);
    }
}

void RelationshipScene::applyAppearance(ThemeAppearance appearance) {
    const QColor background = palette::themeChromeColor(appearance);
    const QColor base = palette::themeRaisedSurfaceColor(appearance);
    const QColor label = palette::themeStrongLabelColor(appearance);
    // Must be read before appearance_ is overwritten. Two appearances could share all three
    // colours, and the favourite marks would still have to be redrawn.
    const bool favouritesChange = appearance_ != appearance;
    appearance_ = appearance;
    if (background == backgroundColor_ && base == nodeBaseColor_ && label == nodeLabelColor_ && !favouritesChange)
        return;
    backgroundColor_ = background;
    nodeBaseColor_ = base;
    nodeLabelColor_ = label;
    // Drawn nodes are recoloured where they stand, so their thumbnails, hover and running animations stay.
    for (auto& [id, root] : renderedNodes_) {
        if (auto* disc = static_cast<QGraphicsEllipseItem*>(childNamed(root, names::base))) disc->setBrush(nodeBaseColor_);
        if (findMatchingIDs_.count(id)) updateFindHighlights(root, id);
        else updateNodeLabel(root, id);
        auto found = graph_.nodes.find(id);
        // A sprite whose node is no longer in the graph gets its disc and label recoloured but
        // nothing that depends on the item's data.
        if (found == graph_.nodes.end()) continue;
        items::applyFavoriteAppearance(root, found->second.item.isFavorite, appearance);
        drawReadingProgress(root, found->second);
        styleNodeMarks(root, found->second);  // selection rings take the appearance's accent
    }
    for (const auto& link : lastLinks_)
        if (auto* edge = edgeItem(link.id)) updateEdgePath(edge, link);
    for (const auto& [id, bubble] : groupVisuals_) {
        // The second label line exists only for names that need two, so a missing child is normal
        // here.
        for (const char* name : {names::label, names::labelSecondLine, names::count})
            if (auto* text = static_cast<CenteredTextItem*>(childNamed(bubble, name))) text->setColor(groupTextColor());
    }
    // Comes after the new base colour is stored, since the rings of groups at rest are drawn in
    // it.
    updateGroupVisuals();
    emit backgroundChanged();
}

void RelationshipScene::clearSelection() {
    if (selectedIDs_.empty() && selectedGroupIDs_.empty() && !selectedEdgeID_) return;
    setSelectedGroupIDs({});
    setSelection({});
    clearSelectedEdge();
}

// Whether a manual link is dashed depends on this set, so the drawn edges are updated at once
// rather than at the next redraw.
void RelationshipScene::setTemporaryManualLinkPairs(graph::LinkPairSet pairs) {
    if (pairs == temporaryManualLinkPairs_) return;
    temporaryManualLinkPairs_ = std::move(pairs);
    for (const auto& link : lastLinks_)
        if (auto* edge = edgeItem(link.id)) updateEdgePath(edge, link);
}

// The stored set is optional, so a first call with an empty set is still recorded and differs from
// never having been called.
void RelationshipScene::setExistingManualPairs(graph::LinkPairSet pairs) {
    if (existingManualPairs_ && *existingManualPairs_ == pairs) return;
    existingManualNeighbors_.clear();
    for (const auto& pair : pairs) {
        // Entered in both directions, so neighbours can be looked up from either end: the pair (a,
        // b) puts b under a and a under b. This must be done before the set is moved away below.
        existingManualNeighbors_[pair.first].insert(pair.second);
        existingManualNeighbors_[pair.second].insert(pair.first);
    }
    existingManualPairs_ = std::move(pairs);
}

// Tells whether a bubble centred at q would touch a dragged node's disc, in scene units and
// independent of zoom. For a node of diameter 40 the limit is 20 + 48 = 68, inclusive. With no
// drag in progress the result is false.
bool RelationshipScene::isWithinReachOfDraggedNode(Point q) const {
    for (const auto& [id, start] : draggedNodeStarts_) {
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        if (graph::distance(found->second.position, q) <= RML::nodeDiameter(found->second.importance) / 2 + kGroupRadius)
            return true;
    }
    return false;
}

}  // namespace tessaril::ui::canvas

// The scene's animations besides the layout reflow: nodes resized in place when their importance changes,
// crowns arriving and retiring, reading-progress bars, the pulse of a new connection (after the dropped node
// slid clear of its partner), links pulled back when they are removed, the entrance fade of the first
// layout, and the camera commands (reset, zoom, recall, moving the selection by arrow).

#include <QGraphicsEllipseItem>
#include <QGraphicsView>
#include <QGraphicsPathItem>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/layout/GraphOrderings.hpp"
#include "graph/scene/SceneGeometry.hpp"
#include "graph/layout/GraphLabelText.hpp"
#include "localization/L10n.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/kit/Tooltip.hpp"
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

// Serves both as the length of the resize and crown-arrival actions and as the divisor that turns
// elapsed seconds into the 0 to 1 input of springCurve, so the two stay in step when it changes.
constexpr double kSpringSeconds = 0.52;
// Caps the lines drawn by one connection pulse or one retraction, and the snapshots
// linkRetractions returns.
constexpr std::size_t kAnimatedLinkLimit = 120;
// A crown on its way out carries this name instead of names::importanceCrown. Lookups for a live
// crown then miss it while it fades, and updateCrowns can still find it if the crown is wanted
// back.
constexpr const char* kRetiringCrown = "retiringCrown";

// Compares without regard to case and expects no leading dot: "PDF" matches, ".pdf" does not. The
// unsigned char parameter matters because std::tolower is undefined for negative char values.
bool hasReadingProgress(const std::string& extension) {
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const std::set<std::string> kinds{"pdf", "doc", "docx", "pages", "ppt", "pptx", "odp", "key"};
    return kinds.count(lower) > 0;
}

// A rounded bar filled and outlined in one colour, as the reading-progress track and fill.
QGraphicsPathItem* makeCapsule(const QColor& color, const QRectF& yUpRect, QGraphicsItem* parent) {
    // The stroke is centred on its path, so the path is inset by half the line width to keep the
    // painted bar inside yUpRect. A bar 5 high gets a 1.3 line and a path 3.7 high; the line thins
    // when either side is shorter than 1.3.
    const double line = std::min({yUpRect.height(), yUpRect.width(), 1.3});
    const QRectF inset = yUpRect.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    QPainterPath path;
    path.addRoundedRect(inset, std::min(inset.width(), inset.height()) / 2, inset.height() / 2);
    auto* shape = new QGraphicsPathItem(coordinates::toQt(path), parent);
    shape->setBrush(color);
    shape->setPen(QPen(color, line));
    return shape;
}

QGraphicsItem* namedChild(QGraphicsItem* parent, const char* name) { return childNamed(parent, name); }

}  // namespace

// MARK: crowns and importance

QGraphicsItem* RelationshipScene::makeImportanceCrown(const Node& node) {
    // Every measure follows the node's diameter, so a resized node needs newly built parts. At a
    // diameter of 54 the crown sits 21.6 across and 19.44 up from the centre, and the amber line
    // is about 1.67 wide. The crown is returned without a parent; the caller attaches it or
    // deletes it.
    const double d = RML::nodeDiameter(node.importance);
    auto* crown = named<ContainerItem>(new ContainerItem(), names::importanceCrown);
    crown->setPos(offsetToQt(0.4 * d, 0.36 * d));
    crown->setRotation(coordinates::rotationToQt(-std::numbers::pi / 18));
    crown->setZValue(3);
    const double w = 2 * (d * 20.0 / 54.0 / 24.0);
    const QPainterPath outline = coordinates::toQt(crownPath(d));
    // Round caps, mitred joins: the crown keeps its three sharp points.
    const auto pen = [](const QColor& color, double width) {
        QPen stroke(color, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        // Qt's default miter limit of 2 would bevel the narrow angles despite the mitred join.
        stroke.setMiterLimit(10);
        return stroke;
    };
    // The white copy is 2 units wider and lies beneath the amber one, which leaves a light rim of
    // 1 unit on each side of the line.
    auto* light = new QGraphicsPathItem(outline, crown);
    light->setPen(pen(Qt::white, w + 2));
    auto* amber = new QGraphicsPathItem(outline, crown);
    amber->setPen(pen(QColor::fromRgbF(0.86f, 0.59f, 0.0f), w));
    amber->setZValue(1);
    return crown;
}

// Stores the new importance of every graph node, an id absent from the map becoming unset, and
// rebuilds a sprite only when its diameter really changes. Nodes without a sprite still take the
// new value.
void RelationshipScene::applyImportance(const ImportanceMap& importance) {
    const bool animate = !views().isEmpty() && !reduceMotion;
    for (auto& [id, node] : graph_.nodes) {
        auto entry = importance.find(id);
        const std::optional<double> next =
            entry == importance.end() ? std::nullopt : std::optional<double>(entry->second);
        if (next == node.importance || (next && node.importance && *next == *node.importance)) continue;
        // NaN never equals itself, so the comparison above would report a change on each call. Two
        // non-finite values count as the same here.
        if (next && !std::isfinite(*next) && node.importance && !std::isfinite(*node.importance)) continue;
        const double d0 = RML::nodeDiameter(node.importance);
        node.importance = next;
        const double d1 = RML::nodeDiameter(node.importance);
        QGraphicsItem* root = sprite(id);
        if (d0 == d1 || !root) continue;
        // Read before the rebuild, because the sprite may be in the middle of a hover or resize
        // and the new animation has to begin at the size now on screen.
        const double s = root->scale();
        actions_.remove("bubbleHover:" + id);
        actions_.remove("importanceResize:" + id);
        root->setRotation(0);
        QGraphicsItem* oldCrown = namedChild(root, names::importanceCrown);
        if (!oldCrown) oldCrown = namedChild(root, kRetiringCrown);
        // Detached so that the loop deleting the sprite's children spares it. The container keeps
        // its name, opacity and scale, which lets a running arrival or retirement carry on across
        // the rebuild.
        if (oldCrown) oldCrown->setParentItem(nullptr);
        // The sprite keeps its identity and place; its children are those of a fresh sprite of the new size.
        QGraphicsItem* fresh = makeNodeSprite(node);
        QGraphicsItem* freshCrown = namedChild(fresh, names::importanceCrown);
        for (QGraphicsItem* child : root->childItems()) delete child;
        // The rest of the new sprite's children move over to the old root. A fresh crown stays
        // behind and goes with fresh, so a node that had no crown does not gain one here;
        // updateCrowns decides that.
        for (QGraphicsItem* child : fresh->childItems())
            if (child != freshCrown) child->setParentItem(root);
        if (oldCrown) {
            // Only the drawn parts and the position are exchanged, since they depend on the
            // diameter. Without a fresh crown, the old one keeps its parts as they are.
            if (freshCrown) {
                for (QGraphicsItem* part : oldCrown->childItems()) delete part;
                for (QGraphicsItem* part : freshCrown->childItems()) part->setParentItem(oldCrown);
                oldCrown->setPos(freshCrown->pos());
            }
            oldCrown->setParentItem(root);
        }
        delete fresh;
        if (animate) {
            // Chosen so that the new diameter times c equals the old size on screen. With d0 = 40,
            // s = 1.1 and d1 = 55, c is 0.8, and 55 * 0.8 = 44 = 40 * 1.1, so the node does not
            // jump on the first frame.
            const double c = d0 * s / d1;
            root->setScale(c);
            actions_.run("importanceResize:" + id, kSpringSeconds, [this, id, c](double e) {
                // The sprite is looked up by id on each tick instead of being captured, as it may
                // be gone before the animation ends.
                if (QGraphicsItem* current = sprite(id)) current->setScale(c + (1 - c) * graph::springCurve(e / kSpringSeconds));
            });
        } else {
            root->setScale(1);
        }
        // The rebuild replaced the sprite's children, so a node that matches the find gets its
        // highlights applied again.
        if (findMatchingIDs_.count(id)) updateFindHighlights(root, id);
    }
    // Rings, halos and the connection hint follow the rebuilt sizes.
    updateNodeHighlights();
}

// Brings the crowns on the rendered sprites in line with crownedIDs_. A missing crown arrives, a
// surplus one retires, and a sprite already in the right state is left alone.
void RelationshipScene::updateCrowns() {
    const bool animate = !views().isEmpty() && !reduceMotion;
    for (const auto& [id, root] : renderedNodes_) {
        QGraphicsItem* crown = namedChild(root, names::importanceCrown);
        if (crownedIDs_.count(id)) {
            // A crown still arriving already bears the live name, so repeated calls do not restart
            // its animation.
            if (crown) continue;
            auto node = graph_.nodes.find(id);
            if (node == graph_.nodes.end()) continue;
            QGraphicsItem* fresh = makeImportanceCrown(node->second);
            double start = 0.25;
            // A crown wanted back during its retirement is revived in place: the old container
            // gets fresh parts and the live name, and goes on from its current scale and opacity.
            // If it had faded from 1 to 0.5, it rises again from 0.5.
            if (QGraphicsItem* retiring = namedChild(root, kRetiringCrown)) {
                start = retiring->scale();
                actions_.remove("crownRetire:" + id);
                for (QGraphicsItem* part : retiring->childItems()) delete part;
                for (QGraphicsItem* part : fresh->childItems()) part->setParentItem(retiring);
                retiring->setPos(fresh->pos());
                retiring->setData(nameKey, QString::fromLatin1(names::importanceCrown));
                delete fresh;
                fresh = retiring;
            } else {
                fresh->setParentItem(root);
                if (animate) {
                    // Set before the first tick so that the crown never shows at full size and
                    // opacity ahead of its arrival.
                    fresh->setOpacity(0);
                    fresh->setScale(start);
                }
            }
            // A revived crown can be half faded, so both values are put to their end state even
            // though a new crown already has them.
            if (!animate) {
                fresh->setOpacity(1);
                fresh->setScale(1);
                continue;
            }
            const double from = fresh->opacity();
            actions_.run("crownArrival:" + id, kSpringSeconds, [this, id, start, from](double e) {
                QGraphicsItem* current = sprite(id);
                QGraphicsItem* badge = current ? namedChild(current, names::importanceCrown) : nullptr;
                if (!badge) return;
                // The opacity is complete after 0.18 s while the scale follows the spring for the
                // full 0.52 s. A new crown is half opaque at 0.09 s.
                badge->setOpacity(from + (1 - from) * std::min(e / 0.18, 1.0));
                badge->setScale(start + (1 - start) * graph::springCurve(e / kSpringSeconds));
            });
        } else if (crown) {
            actions_.remove("crownArrival:" + id);
            if (!animate) {
                delete crown;
                continue;
            }
            // The rename takes effect at once: tooltipAt no longer reports this crown, and another
            // updateCrowns call does not retire it a second time.
            crown->setData(nameKey, QString::fromLatin1(kRetiringCrown));
            // A crown interrupted during its arrival fades from the opacity it had reached, not
            // from 1.
            const double from = crown->opacity();
            actions_.run(
                "crownRetire:" + id, 0.22,
                [this, id, from](double e) {
                    QGraphicsItem* current = sprite(id);
                    if (QGraphicsItem* badge = current ? namedChild(current, kRetiringCrown) : nullptr)
                        badge->setOpacity(from * (1 - e / 0.22));
                },
                [this, id] {
                    // Deletes by the retiring name only, so a crown that has since been revived is
                    // not hit; with no such child the delete does nothing.
                    if (QGraphicsItem* current = sprite(id)) delete namedChild(current, kRetiringCrown);
                });
        }
    }
}

// MARK: reading progress

void RelationshipScene::setReadingProgress(std::map<std::string, DocumentReadingProgress> progress) {
    if (progress == readingProgress_) return;
    // Collects the ids whose entry was removed, altered or added, so that only these bars are
    // drawn again. The first loop finds removals and alterations, the second finds additions.
    std::set<std::string> changed;
    for (const auto& [id, value] : readingProgress_)
        if (auto other = progress.find(id); other == progress.end() || !(other->second == value)) changed.insert(id);
    for (const auto& [id, value] : progress)
        if (!readingProgress_.count(id)) changed.insert(id);
    // Must happen before the redraw, because drawReadingProgress reads its values from this
    // member.
    readingProgress_ = std::move(progress);
    for (const auto& id : changed) {
        // A changed id may have no sprite or no node at the moment. Its progress is stored all the
        // same and only the drawing is skipped.
        QGraphicsItem* root = sprite(id);
        auto node = graph_.nodes.find(id);
        if (root && node != graph_.nodes.end()) drawReadingProgress(root, node->second);
    }
}

void RelationshipScene::drawReadingProgress(QGraphicsItem* root, const Node& node) {
    // The old bar goes first, so each early return below leaves the node without one.
    delete namedChild(root, names::readingProgress);
    if (!hasReadingProgress(node.item.fileExtension)) return;
    auto entry = readingProgress_.find(node.item.id);
    // Progress recorded for another content version is not shown, since its page numbers may not
    // fit the present document.
    if (entry == readingProgress_.end() || entry->second.contentVersion != node.item.contentVersion) return;
    const auto& progress = entry->second;
    // Without pages there is nothing to fill.
    if (progress.pageCount < 1) return;
    // At a diameter of 54 the bar starts at x = -1.57 and is 19.39 wide, ending at 17.82, which is
    // 0.33 of the diameter. Small nodes would give a negative width, hence the floor of 0. The
    // result is y-up, relative to the node's centre, and must agree with readingBarRect.
    const double d = RML::nodeDiameter(node.importance);
    const double x = -0.2 * d + 9.23;
    const double y = -0.2 * d - 4.5;
    const double w = std::max(0.53 * d - 9.23, 0.0);
    // pageIndex counts from zero and the current page counts as read: index 4 of 10 pages fills
    // 5/10. An index past the end is clamped and fills the whole bar.
    const double f = (std::clamp(progress.pageIndex, 0, progress.pageCount - 1) + 1) / double(progress.pageCount);
    auto* bar = named<ContainerItem>(new ContainerItem(root), names::readingProgress);
    bar->setZValue(3);
    // The opacity is set on the track alone; on the container it would dim the fill as well.
    makeCapsule(systemGrey(), QRectF(x, y, w, 5), bar)->setOpacity(0.25);
    makeCapsule(palette::accent(), QRectF(x, y, w * f, 5), bar)->setData(nameKey, QStringLiteral("readingProgressFill"));
}

// Repeats the conditions and the geometry of drawReadingProgress for hit tests. A change to one
// has to be made in the other, or the pointer would react beside the visible bar.
std::optional<QRectF> RelationshipScene::readingBarRect(const Node& node) const {
    if (!hasReadingProgress(node.item.fileExtension)) return std::nullopt;
    auto entry = readingProgress_.find(node.item.id);
    if (entry == readingProgress_.end() || entry->second.contentVersion != node.item.contentVersion ||
        entry->second.pageCount < 1)
        return std::nullopt;
    const double d = RML::nodeDiameter(node.importance);
    const double x = -0.2 * d + 9.23;
    return QRectF(x, -0.2 * d - 4.5, std::max(0.33 * d - x, 0.0), 5);  // y-up, relative to the centre
}

// MARK: tooltips and the heart under the pointer

std::optional<std::string> RelationshipScene::favoriteBadgeNodeAt(Point p) const {
    const auto id = nodeAt(p);
    if (!id) return std::nullopt;
    const Node& node = graph_.nodes.at(*id);
    if (!favoriteBadgeContains(node, p)) return std::nullopt;
    // Where the bar overlaps the heart, the bar wins. The point is made relative to the node's
    // centre because the rectangle is.
    if (const auto bar = readingBarRect(node); bar && bar->contains(QPointF(p.x - node.position.x, p.y - node.position.y)))
        return std::nullopt;
    return id;
}

void RelationshipScene::clearHover() {
    auto& presenter = TooltipPresenter::shared();
    // The presenter is shared, so a tooltip is hidden only when one of this scene's own views owns
    // it.
    for (QGraphicsView* view : views())
        if (presenter.owner() == view) presenter.hide();
    updateFavoriteHover(std::nullopt);
    setHoveredID(std::nullopt);
}

// Keeps at most one heart enlarged: the one left shrinks back to 1 and the one entered grows to
// 1.25. Either may be absent, as when the pointer comes from or goes to empty space.
void RelationshipScene::updateFavoriteHover(std::optional<std::string> id) {
    if (id == hoveredFavoriteID_) return;
    const auto previous = hoveredFavoriteID_;
    hoveredFavoriteID_ = std::move(id);
    for (const auto& [changed, on] : {std::pair{previous, false}, std::pair{hoveredFavoriteID_, true}}) {
        if (!changed) continue;
        QGraphicsItem* badge = childNamed(sprite(*changed), names::favoriteBadge);
        QGraphicsItem* mark = childNamed(badge, names::favoriteMark);
        if (!mark) continue;
        if (QGraphicsItem* outline = childNamed(mark, names::favoriteHoverOutline)) outline->setVisible(on);
        // Starting from the current scale makes a quick reversal smooth: a heart left at 1.1
        // shrinks from 1.1, not from 1.25.
        const double from = mark->scale();
        const double to = on ? 1.25 : 1;
        const std::string nodeID = *changed;
        actions_.run("favoriteHover:" + nodeID, reduceMotion ? 0 : 0.12, [this, nodeID, from, to](double e) {
            QGraphicsItem* current = childNamed(childNamed(sprite(nodeID), names::favoriteBadge), names::favoriteMark);
            if (current) current->setScale(from + (to - from) * std::min(e / 0.12, 1.0));
        });
    }
}

std::optional<std::pair<QString, QRectF>> RelationshipScene::tooltipAt(Point p) const {
    // The order of the tests is the order of precedence: crown, reading bar, shortened node label,
    // shortened group label. p is in y-up graph coordinates, q is the same point in Qt's, and each
    // returned rectangle is in scene coordinates.
    const QPointF q = toQt(p);
    for (const auto& id : renderedOrder_) {
        QGraphicsItem* root = sprite(id);
        QGraphicsItem* crown = childNamed(root, names::importanceCrown);
        if (!crown || !root->isVisible() || !graph_.nodes.count(id)) continue;
        const double size = 20 * RML::nodeDiameter(graph_.nodes.at(id).importance) / 54;
        // The target square extends 6 units beyond the crown and is never less than 24 wide. At a
        // diameter of 54 the crown is 20 and the half side 16; at 27 it is 10, and the half side
        // is raised from 11 to 12.
        const double half = std::max(size / 2 + 6, 12.0);
        const QPointF centre = crown->scenePos();
        if (QRectF(centre.x() - half, centre.y() - half, 2 * half, 2 * half).contains(q))
            return std::make_pair(text("重要指数最高的文件"), crown->sceneBoundingRect());
    }
    if (const auto id = nodeAt(p); id && sprite(*id)) {
        const Node& node = graph_.nodes.at(*id);
        if (const auto bar = readingBarRect(node)) {
            const QPointF local(p.x - node.position.x, p.y - node.position.y);
            // The thin bar reacts 3 units above and below itself, 11 in all instead of 5. The
            // returned frame is that of the bar without this margin.
            if (bar->adjusted(0, -3, 0, 3).contains(local)) {
                const auto& progress = readingProgress_.at(*id);
                const QString shown = QString::fromStdString(L10n::format(
                    "reading.progress.position",
                    {std::to_string(std::clamp(progress.pageIndex, 0, progress.pageCount - 1) + 1),
                     std::to_string(progress.pageCount)}));
                return std::make_pair(shown, coordinates::toQt(graph::Rect{node.position.x + bar->x(),
                                                                           node.position.y + bar->y(), bar->width(),
                                                                           bar->height()}));
            }
        }
    }
    for (const auto& id : renderedOrder_) {
        QGraphicsItem* root = sprite(id);
        QGraphicsItem* label = childNamed(root, names::label);
        auto node = graph_.nodes.find(id);
        if (!label || !label->isVisible() || !root->isVisible() || node == graph_.nodes.end()) continue;
        // A name shown in full needs no tooltip.
        if (graph::graphShortName(node->second.item.name) == node->second.item.name) continue;
        if (const QRectF frame = labelSceneFrame(label); frame.contains(q))
            return std::make_pair(QString::fromStdString(node->second.item.name), frame);
    }
    for (const auto& [id, bubble] : groupVisuals_) {
        auto group = currentGroups_.find(id);
        auto* label = static_cast<CenteredTextItem*>(childNamed(bubble, names::label));
        if (group == currentGroups_.end() || !label) continue;
        auto* second = static_cast<CenteredTextItem*>(childNamed(bubble, names::labelSecondLine));
        QString name = QString::fromStdString(group->second.name);
        name.remove(QLatin1Char('\n'));
        // The visible lines are joined and compared with the name without its line breaks, so a
        // mere wrap is not taken for a shortening: "Tax" and "Forms" match "Tax\nForms", and no
        // tooltip appears.
        if (label->text() + (second ? second->text() : QString()) == name) continue;
        QRectF frame = label->sceneBoundingRect();
        if (second) frame = frame.united(second->sceneBoundingRect());
        if (frame.contains(q)) return std::make_pair(QString::fromStdString(group->second.name), frame);
    }
    return std::nullopt;
}

// MARK: connections made and removed

void RelationshipScene::celebrate(RelationshipConnectionCelebration celebration) {
    // Kept as pending because the links may reach the scene later. A newer celebration replaces
    // one that is still waiting.
    pendingCelebration_ = std::move(celebration);
    runPendingCelebration();
}

void RelationshipScene::retract(RelationshipDisconnectionRetraction retraction) {
    // Held until the links have left the scene, and likewise replaced by a newer retraction.
    pendingRetraction_ = std::move(retraction);
    runPendingRetraction();
}

// Returns with the celebration still pending until the centre node exists and each target is
// linked to it, so it can be called again whenever the graph changes.
void RelationshipScene::runPendingCelebration() {
    if (!pendingCelebration_) return;
    const auto centre = graph_.nodes.find(pendingCelebration_->centerID);
    if (centre == graph_.nodes.end()) return;
    // The links have not arrived while the scene holds none at all, also for a celebration without targets.
    if (linkedPairs_.empty()) return;
    for (const auto& target : pendingCelebration_->targetIDs)
        if (!linkedPairs_.count(graph::RelationshipLinkPair::of(pendingCelebration_->centerID, target))) return;
    // Taken out of the member before anything runs, so that a further call cannot start the same
    // celebration twice.
    const auto celebration = std::move(*pendingCelebration_);
    pendingCelebration_.reset();
    const auto& separation = celebration.separation;
    // The dropped node moves aside only if it is itself one of the newly connected targets.
    if (separation &&
        std::find(celebration.targetIDs.begin(), celebration.targetIDs.end(), separation->anchorID) !=
            celebration.targetIDs.end()) {
        auto anchor = graph_.nodes.find(separation->anchorID);
        const auto q = anchor == graph_.nodes.end()
                           ? std::nullopt
                           : graph::dropSeparationPosition(separation->anchorID, celebration.centerID, graph_.nodes,
                                                           grid_, separation->preferredPosition);
        // A move of 1 unit or less is not worth an animation, and the pulse starts directly. A
        // value in q also implies that anchor is valid.
        if (q && graph::distance(anchor->second.position, *q) > 1) {
            const std::string id = separation->anchorID;
            const Point p = anchor->second.position;
            // Holds its own copies because it can run after this function has returned. The move
            // is reported once, at the final position, and the pulse comes last because it reads
            // the node positions when it starts.
            const auto finish = [this, id, q = *q, celebration] {
                moveNode(id, q);
                updateEdgesOf(id);
                PositionMap moved{{id, q}};
                reportMoved(moved);
                refreshVisibleElements(true);
                playConnectionPulse(celebration);
            };
            if (reduceMotion) {
                finish();
                return;
            }
            actions_.run(
                "dropSeparation", 0.45,
                [this, id, p, q = *q](double e) {
                    // g is the share of the way still to go, falling as a cube: fast at first,
                    // then gentle. Halfway through, at 0.225 s, it is 0.125, so the node has
                    // covered 87.5 percent.
                    const double g = std::pow(1 - std::min(e / 0.45, 1.0), 3);
                    moveNode(id, lerp(p, q, 1 - g));
                    updateEdgesOf(id);
                },
                finish);
            return;
        }
    }
    playConnectionPulse(celebration);
}

// Draws a circle on the centre and a line to each rendered target, then hands them to pulseItems_
// until the action ends. With reduced motion the same items stand still for 0.75 s and are
// removed.
void RelationshipScene::playConnectionPulse(const RelationshipConnectionCelebration& celebration) {
    const auto centre = graph_.nodes.find(celebration.centerID);
    if (centre == graph_.nodes.end()) return;
    const bool still = reduceMotion;
    const Point c = centre->second.position;
    // The circle lies 11 units outside the node. An importance that is unset, negative or NaN
    // fails the test and gives 38, the same radius a diameter of 54 would.
    const double r = centre->second.importance && *centre->second.importance >= 0 ? RML::nodeDiameter(centre->second.importance) / 2 + 11 : 38;
    const QColor blue = systemBlue();
    QColor fill = blue;
    fill.setAlphaF(0.15f);
    QColor stroke = blue;
    stroke.setAlphaF(0.85f);
    auto* circle = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(-r, -r, 2 * r, 2 * r), "connectionPulseCenter");
    circle->setPos(toQt(c));
    circle->setBrush(fill);
    circle->setPen(QPen(stroke, 3));
    circle->setZValue(12);
    circle->setOpacity(still ? 0.8 : 0.1);
    addItem(circle);
    const std::string key = "connectionPulse:" + celebration.id;
    QPointer<QGraphicsScene> guard(this);
    std::vector<QGraphicsPathItem*> lines;
    std::size_t drawn = 0;
    for (const auto& target : celebration.targetIDs) {
        if (!renderedNodes_.count(target)) continue;
        // Only rendered targets count towards the limit.
        if (drawn++ >= kAnimatedLinkLimit) break;
        auto node = graph_.nodes.find(target);
        if (node == graph_.nodes.end()) continue;
        QPainterPath path;
        path.moveTo(0, 0);
        // The path starts at the item's own origin, which is placed on the centre node, so that
        // scaling the item makes the line grow outwards from there.
        path.lineTo(toQt(node->second.position) - toQt(c));
        auto* line = named<QGraphicsPathItem>(new QGraphicsPathItem(path), "connectionPulseLine");
        line->setPos(toQt(c));
        line->setPen(QPen(blue, 3.5, Qt::SolidLine, Qt::FlatCap));
        line->setZValue(0);
        line->setOpacity(still ? 0.75 : 0);
        // Close to zero but not zero, as a zero scale would give a transform that cannot be
        // inverted.
        if (!still) line->setScale(0.001);
        addItem(line);
        lines.push_back(line);
    }
    // The circle has to come first: the tick treats the front entry as the circle and those from
    // index 1 as lines.
    pulseItems_[key] = {circle};
    for (auto* line : lines) pulseItems_[key].push_back(line);
    // Deletes what is left under the key. The circle's slot may be null by then, which delete
    // ignores.
    const auto done = [this, key] {
        for (QGraphicsItem* item : pulseItems_[key]) delete item;
        pulseItems_.erase(key);
    };
    if (still) {
        actions_.after(key, 0.75, done);
        return;
    }
    // The centre pulses twice (up in 0.13 s, down in 0.18 s); the lines grow twice (0.24 s) and fade (0.13 s).
    actions_.run(
        key, 0.74,
        [this, key](double e) {
            auto& items = pulseItems_[key];
            if (items.empty()) return;
            // The second rise starts from where the first fall ended; after both the circle is gone.
            const double round = std::fmod(std::min(e, 0.6199), 0.31);
            const double low = e < 0.31 ? 0.1 : 0.08;
            const double a = round < 0.13 ? low + (0.95 - low) * (round / 0.13) : 0.95 + (0.08 - 0.95) * ((round - 0.13) / 0.18);
            if (e < 0.62) {
                items.front()->setOpacity(a);
            } else if (items.front()) {
                // The circle's two rounds are over: it leaves while the lines finish theirs.
                delete items.front();
                // The slot is nulled, not erased, so the lines keep their indices and the circle
                // is not deleted again.
                items.front() = nullptr;
            }
            // Same cap for the lines' rounds of 0.37 s. At 0.12 s a line has half its length and
            // an opacity of 0.475; at 0.305 s it has full length and has faded back to 0.475.
            const double lineRound = std::fmod(std::min(e, 0.7399), 0.37);
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (lineRound < 0.24) {
                    items[i]->setScale(std::max(0.001, lineRound / 0.24));
                    items[i]->setOpacity(0.95 * lineRound / 0.24);
                } else {
                    items[i]->setScale(1);
                    items[i]->setOpacity(0.95 * (1 - (lineRound - 0.24) / 0.13));
                }
            }
        },
        done);
}

void RelationshipScene::runPendingRetraction() {
    if (!pendingRetraction_) return;
    // Waits while any of the links is still shown between two existing nodes; otherwise the
    // pulled-back line would run on top of the real edge.
    for (const auto& link : pendingRetraction_->links)
        if (std::any_of(lastLinks_.begin(), lastLinks_.end(), [&](const ItemLink& shown) {
                return shown.id == link.linkID && graph_.nodes.count(shown.sourceItemID) &&
                       graph_.nodes.count(shown.targetItemID);
            }))
            return;
    const auto retraction = std::move(*pendingRetraction_);
    pendingRetraction_.reset();
    const bool still = reduceMotion;
    const std::string key = "connectionRetraction:" + retraction.id;
    // Each line is paired with a copy of its link data, because the ticks need the end points
    // after the local retraction is gone.
    std::vector<std::pair<QGraphicsPathItem*, RelationshipLinkRetraction>> lines;
    for (std::size_t i = 0; i < std::min(retraction.links.size(), kAnimatedLinkLimit); ++i) {
        const auto& link = retraction.links[i];
        QPainterPath path(toQt(link.center));
        path.lineTo(toQt(link.remote));
        auto* line = named<QGraphicsPathItem>(new QGraphicsPathItem(path), "connectionRetraction");
        QPen pen(link.kind == ItemLink::Kind::semantic ? systemGrey() : systemBlue(), link.lineWidth, Qt::SolidLine,
                 Qt::RoundCap);
        // Qt measures dashes in pen widths, so dividing by the width gives dashes of 5 and gaps of
        // 4 units at any thickness. A width of 2 yields 2.5 and 2. The floor of 0.1 prevents a
        // division by zero.
        if (link.kind == ItemLink::Kind::semantic) pen.setDashPattern({5 / std::max(link.lineWidth, 0.1), 4 / std::max(link.lineWidth, 0.1)});
        line->setPen(pen);
        line->setZValue(0);
        addItem(line);
        lines.emplace_back(line, link);
    }
    for (const auto& [line, link] : lines) pulseItems_[key].push_back(line);
    const auto done = [this, key] {
        for (QGraphicsItem* item : pulseItems_[key]) delete item;
        pulseItems_.erase(key);
    };
    const double duration = still ? 0.22 : 0.56;
    actions_.run(
        key, duration,
        [this, key, lines, still](double e) {
            // The tick holds raw pointers to the lines, whereas done deletes them and erases the
            // key. A missing key therefore means that the pointers must not be touched.
            if (!pulseItems_.count(key)) return;
            for (const auto& [line, link] : lines) {
                if (still) {
                    line->setOpacity(1 - e / 0.22);
                    continue;
                }
                const double h = std::clamp(e / 0.56, 0.0, 1.0);
                // k is the share of the length that remains, a damped cosine from 1 to 0. It
                // crosses zero at about h = 0.36 and turns negative: at h = 0.5 it is about -0.07,
                // so the lerp weight rises to 1.07 before it settles at 1.
                const double k = std::cos(1.4 * std::numbers::pi * h) * std::pow(1 - h, 3);
                const Point end = lerp(link.remote, link.center, 1 - k);
                QPainterPath path(toQt(link.center));
                path.lineTo(toQt(end));
                line->setPath(path);
                // Fully opaque for the first 70 percent, then fading evenly: at h = 0.85 the
                // opacity is 0.5.
                line->setOpacity(h < 0.7 ? 1 : std::max((1 - h) / 0.3, 0.0));
            }
        },
        done);
}

// Has to be taken before the link is removed, since it reads the drawn edge's width and the
// present node positions. It yields nothing when the edge or either end is gone.
std::optional<RelationshipLinkRetraction> RelationshipScene::retractionSnapshot(const std::string& linkID) const {
    QGraphicsPathItem* edge = edgeItem(linkID);
    if (!edge) return std::nullopt;
    for (const auto& link : lastLinks_) {
        if (link.id != linkID) continue;
        auto a = graph_.nodes.find(link.sourceItemID);
        auto b = graph_.nodes.find(link.targetItemID);
        if (a == graph_.nodes.end() || b == graph_.nodes.end()) return std::nullopt;
        return RelationshipLinkRetraction{link.id, a->second.position, b->second.position, edge->pen().widthF(), link.kind};
    }
    return std::nullopt;
}

// Snapshots of the node's drawn links, for pulling them back towards it. Without targets all its
// links qualify; an empty set lets none through. The pointers collected below refer to lastLinks_
// and are used only within this call.
std::vector<RelationshipLinkRetraction> RelationshipScene::linkRetractions(
    const std::string& nodeID, const std::optional<std::set<std::string>>& targets) const {
    std::vector<RelationshipLinkRetraction> result;
    auto node = graph_.nodes.find(nodeID);
    if (node == graph_.nodes.end()) return result;
    std::vector<const ItemLink*> links;
    for (const auto& link : lastLinks_)
        if (link.sourceItemID == nodeID || link.targetItemID == nodeID) links.push_back(&link);
    // Sorting by id makes the choice independent of the order of lastLinks_ when the node has more
    // links than the limit.
    std::stable_sort(links.begin(), links.end(),
                     [](const ItemLink* a, const ItemLink* b) { return graph::orderings::stringBefore(a->id, b->id); });
    for (const ItemLink* link : links) {
        QGraphicsPathItem* edge = edgeItem(link->id);
        if (!edge) continue;
        const std::string& remote = link->sourceItemID == nodeID ? link->targetItemID : link->sourceItemID;
        if (targets && !targets->count(remote)) continue;
        auto other = graph_.nodes.find(remote);
        if (other == graph_.nodes.end()) continue;
        result.push_back({link->id, node->second.position, other->second.position, edge->pen().widthF(), link->kind});
        if (result.size() == kAnimatedLinkLimit) break;
    }
    return result;
}

std::vector<RelationshipTrashRetractionSnapshot> RelationshipScene::trashSnapshots(const std::set<std::string>& ids) const {
    std::vector<RelationshipTrashRetractionSnapshot> result;
    for (const auto& id : ids) {  // a std::set is in ascending string order
        auto item = graph_.nodes.find(id);
        if (item == graph_.nodes.end()) continue;
        for (const auto& link : lastLinks_) {
            // A link between two trashed items is recorded twice, once from each side.
            if (link.sourceItemID != id && link.targetItemID != id) continue;
            QGraphicsPathItem* edge = edgeItem(link.id);
            const std::string& neighbour = link.sourceItemID == id ? link.targetItemID : link.sourceItemID;
            auto other = graph_.nodes.find(neighbour);
            if (!edge || other == graph_.nodes.end()) continue;
            // Pulled back like a manual link, from the trashed item towards its neighbour.
            result.push_back({id, {link.id, other->second.position, item->second.position, edge->pen().widthF(),
                                   ItemLink::Kind::manual}});
            // The limit covers the whole result and not each item, so ids late in the order may
            // get no lines.
            if (result.size() == 240) return result;
        }
    }
    return result;
}

// MARK: entrance

void RelationshipScene::startEntranceIfPending() {
    if (!initialEntrancePending_) return;
    // Cleared first so that the entrance plays once, with or without motion.
    initialEntrancePending_ = false;
    if (reduceMotion) {
        setSceneOpacity(1);
        return;
    }
    actions_.run("initialEntrance", 0.3, [this](double e) {
        const double t = std::clamp(e / 0.3, 0.0, 1.0);
        // Eases out: half the time brings 75 percent of the opacity.
        setSceneOpacity(1 - (1 - t) * (1 - t));
    });
}

// Cuts a running entrance short, and also cancels one that has not started yet.
void RelationshipScene::endEntrance() {
    initialEntrancePending_ = false;
    actions_.remove("initialEntrance");
    setSceneOpacity(1);
}

void RelationshipScene::setSceneOpacity(double opacity) {
    // Avoids a repaint of the whole scene when nothing changed.
    if (opacity == sceneOpacity_) return;
    sceneOpacity_ = opacity;
    update();
}

// MARK: dragging items out

std::optional<RelationshipScene::DragOut> RelationshipScene::beginDragOut() {
    // Valid only during a node drag that has recorded start positions. The drag state is cleared
    // at the end, so a second call returns nothing.
    if (dragMode_ != DragMode::node || !pressedID_ || !graph_.nodes.count(*pressedID_) || draggedNodeStarts_.empty())
        return std::nullopt;
    DragOut out;
    for (const auto& [id, start] : draggedNodeStarts_) out.ids.push_back(id);
    graph::orderings::sortPlainIds(out.ids);
    // The nodes go back to where the drag began before the snapshots are taken, because
    // trashSnapshots records current positions.
    for (const auto& id : out.ids) {
        moveNode(id, draggedNodeStarts_.at(id));
        updateEdgesOf(id);
    }
    out.snapshots = trashSnapshots(std::set<std::string>(out.ids.begin(), out.ids.end()));
    out.trashDrop = trashDrop;
    // The pressed item leads and the others follow in sorted order, which makes its picture the
    // first preview.
    std::vector<std::string> order{*pressedID_};
    for (const auto& id : out.ids)
        if (id != *pressedID_) order.push_back(id);
    if (managedFileURL) out.fileURL = managedFileURL(graph_.nodes.at(*pressedID_).item);
    // Looks at the first three items only. One without a node or a picture is left out and not
    // replaced by a fourth.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, order.size()); ++i) {
        auto node = graph_.nodes.find(order[i]);
        if (node == graph_.nodes.end()) continue;
        const QPixmap picture = nodePicture(node->second.item);
        if (picture.isNull()) continue;
        out.previews.push_back(picture.toImage().scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    // Copied before the state is cleared, because the candidate is restyled only once
    // candidateCenterID_ is empty.
    const auto candidate = candidateCenterID_;
    draggedNodeStarts_.clear();
    dragMode_ = DragMode::none;
    pressedID_.reset();
    candidateCenterID_.reset();
    if (candidate) restyleNode(*candidate);
    setCandidateGroup(std::nullopt);
    updateDrawerDropPreview();
    isOverTagPanel_ = false;
    tagDragTargetID_.reset();
    if (tagTargetChanged) tagTargetChanged(std::nullopt);
    refreshVisibleElements(true);
    updateNodeHighlights();
    return out;
}

// MARK: camera commands

void RelationshipScene::resetZoom() {
    finishEntranceAndReflow();
    // Keeps the centre and changes the scale alone.
    setCamera({camera_.position, 1});
    refreshVisibleElements(true);
}

void RelationshipScene::zoomBy(double factor) {
    finishEntranceAndReflow();
    // The visible area is the viewport times the scale, so a factor above 1 zooms out: 1000 units
    // of viewport at scale 2 show 2000 of the graph. A factor that is not finite leaves the scale
    // as it is.
    const double target = std::clamp(std::isfinite(factor) ? factor * camera_.scale : camera_.scale, 0.45, 2.4);
    // Also ends the call when the scale already sits at its limit.
    if (std::abs(target - camera_.scale) <= 0.0001) return;
    if (target > camera_.scale) {
        const graph::Rect next = graph::Rect::centered(camera_.position, viewportSize_.width() * target,
                                                       viewportSize_.height() * target);
        // Zooming out is refused when the new view would take in more than 350 grid items; exactly
        // 350 is still accepted. Zooming in needs no such test.
        if (grid_.itemIDs(next).size() > 350) return;
    }
    setCamera({camera_.position, target});
    refreshVisibleElements(true);
}

// Glides to the visible item of highest importance at the current scale. Equal values are decided
// by id, so the same graph gives the same target.
void RelationshipScene::recall() {
    actions_.remove("viewportVisibility");
    std::optional<std::string> chosen;
    double best = -INFINITY;
    for (const auto& id : graph_.order) {
        if (!isVisible(id)) continue;
        // An id the graph keeps without a node (removed since the layout) counts as least important.
        auto node = graph_.nodes.find(id);
        // NaN is mapped to negative infinity because it would fail each comparison below, and once
        // taken as best it could never be replaced.
        const double value = node == graph_.nodes.end() || !node->second.importance ||
                                     std::isnan(*node->second.importance)
                                 ? -INFINITY
                                 : *node->second.importance;
        // The test for an empty choice lets the first visible item in even at negative infinity,
        // so a graph without any importance still has a target.
        if (!chosen || value > best || (value == best && graph::orderings::stringBefore(id, *chosen))) {
            chosen = id;
            best = value;
        }
    }
    if (!chosen || !graph_.nodes.count(*chosen)) return;
    glideCamera(graph_.nodes.at(*chosen).position, camera_.scale, 1.1, "recall");
}

// Works from exactly one selected node; with none or several the arrow does nothing.
void RelationshipScene::moveSelection(graph::ArrowDirection arrow, bool showQuickLook) {
    if (selectedIDs_.size() != 1) return;
    // Only visible nodes are offered to the search, so the selection cannot land on a hidden one.
    std::unordered_map<std::string, Node> visible;
    for (const auto& [id, node] : graph_.nodes)
        if (isVisible(id)) visible.emplace(id, node);
    const auto next = graph::neighborInDirection(*selectedIDs_.begin(), arrow, visible);
    if (!next || !graph_.nodes.count(*next)) return;
    setSelection({*next});
    clearSelectedEdge();
    const Point p = graph_.nodes.at(*next).position;
    // The camera stays put while the new node lies at least 50 units inside the view; otherwise it
    // centres on the node at the same scale.
    if (!visibleRect(0).grown(-50).contains(p)) setCamera({p, camera_.scale});
    refreshVisibleElements(true);
    if (showQuickLook && quickLook) quickLook(graph_.nodes.at(*next).item, false);
}

}  // namespace tessaril::ui::canvas

// The scene's sprites: a node's disc, label, badges and marks and their restyling, the drawn links and their
// looks, and the hit tests on nodes, labels, badges and links.

#include <QFontMetricsF>
#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/GraphOrderings.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas {

namespace RML = graph::RelationshipMapLayout;
using coordinates::offsetToQt;
using coordinates::toQt;
using graph::Point;
using namespace items;

namespace {

// A node's label: the shown name centred under the node, with the selection pill and the find mark drawn
// behind it ("filenameSelection" and "filenameFindHighlight" are parts of this one item).
class NodeLabelItem final : public QGraphicsItem {
public:
    explicit NodeLabelItem(QGraphicsItem* parent) : QGraphicsItem(parent) {}
    // The range in highlight is a start and a length counted in the shown text, not in the item's
    // full name. Width and height are measured here once, because frame(), boundingRect() and the
    // label hit test all read them without a painter.
    void set(const QString& shown, std::optional<std::pair<int, int>> highlight, bool selected, const QColor& color) {
        // Has to come before the size changes: Qt still needs the old bounding rectangle to clear
        // the old area and keep the scene's index right.
        prepareGeometryChange();
        text_ = shown;
        highlight_ = highlight;
        selected_ = selected;
        color_ = color;
        const QFontMetricsF metrics(uiFont(11));
        width_ = metrics.horizontalAdvance(text_);
        height_ = metrics.height();
        update();
    }
    const QString& text() const { return text_; }
    const std::optional<std::pair<int, int>>& highlight() const { return highlight_; }
    bool isSelected() const { return selected_; }
    const QColor& color() const { return color_; }
    // The item's origin is the top centre of the text; the frame is the text's own rectangle.
    QRectF frame() const { return QRectF(-width_ / 2, 0, width_, height_); }
    // Leaves room for the selection pill, which reaches 4 past the text at the sides and 1 above
    // and below. A text 60 wide has a pill from -34 to 34 and bounds from -36 to 36.
    QRectF boundingRect() const override { return QRectF(-width_ / 2 - 6, -2, width_ + 12, height_ + 4); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setRenderHint(QPainter::Antialiasing);
        const QFont font = uiFont(11);
        QFont bold = font;
        bold.setBold(true);
        const QRectF textRect(-width_ / 2, 0, width_, height_);
        // Painted first so that the text and the find mark land on top of it.
        if (selected_) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(systemBlue());
            painter->drawPath(continuousRoundedRect(textRect.adjusted(-4, -1, 4, 1), 4));
        }
        const QColor color = selected_ ? QColor(Qt::white) : color_;
        painter->setFont(font);
        if (!highlight_) {
            painter->setPen(color);
            painter->drawText(textRect, Qt::AlignCenter, text_);
            return;
        }
        // The match is bold and so wider than in the plain face, which is why the three pieces are
        // measured again and placed by hand. With widths 20, 15 and 25 the total is 60: the row
        // starts at -30, the match at -10 and the rest at 5, still centred on the origin.
        const auto [location, length] = *highlight_;
        const QString before = text_.left(location);
        const QString match = text_.mid(location, length);
        const QString after = text_.mid(location + length);
        const QFontMetricsF plain(font);
        const QFontMetricsF strong(bold);
        const double total = plain.horizontalAdvance(before) + strong.horizontalAdvance(match) + plain.horizontalAdvance(after);
        double x = -total / 2;
        // Drawing text at a point takes the baseline, not the top, so the ascent puts the top of
        // the letters' line at y = 0 as in the branch without a match.
        const double baseline = plain.ascent();
        painter->setPen(color);
        painter->drawText(QPointF(x, baseline), before);
        x += plain.horizontalAdvance(before);
        const QRectF mark = QRectF(x, 0, strong.horizontalAdvance(match), height_).adjusted(-1, -1, 1, 1);
        painter->setPen(Qt::NoPen);
        painter->setBrush(findYellow());
        painter->drawRoundedRect(mark, 2, 2);
        painter->setFont(bold);
        // Black on yellow also when the label is selected; the white of a selected label is used
        // for the text around the match.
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
    QColor color_;
    double width_ = 0;
    double height_ = 0;
};

// Half the layout's diameter, so hit tests and halos use the same size as the disc drawn by
// makeNodeSprite.
double radiusOf(const RML::Node& node) { return RML::nodeDiameter(node.importance) / 2; }

}  // namespace

// In the label's own coordinates. Null, or an item that is not a label, gives an empty rectangle.
// The label class is local to this file, so code elsewhere reads labels through this function and
// the two below.
QRectF labelFrame(const QGraphicsItem* label) {
    const auto* text = dynamic_cast<const NodeLabelItem*>(label);
    return text ? text->frame() : QRectF();
}

// The same rectangle with the positions and scales of the label and its parents applied.
QRectF labelSceneFrame(const QGraphicsItem* label) {
    const auto* text = dynamic_cast<const NodeLabelItem*>(label);
    return text ? text->mapRectToScene(text->frame()) : QRectF();
}

// An invalid colour stands for "not a label".
QColor labelColor(const QGraphicsItem* label) {
    const auto* text = dynamic_cast<const NodeLabelItem*>(label);
    return text ? text->color() : QColor();
}

// Recolours the existing heart and builds nothing: accent fill and line for a favourite, an
// unfilled grey outline otherwise.
void items::applyFavoriteAppearance(QGraphicsItem* node, bool favorite, ThemeAppearance appearance) {
    // Accepts a node's root or the badge itself. The lookups pass null along, so a missing badge
    // or mark ends at the null check on the glyph.
    QGraphicsItem* badge = spriteName(node) == QLatin1String(names::favoriteBadge) ? node : childNamed(node, names::favoriteBadge);
    auto* glyph = dynamic_cast<QGraphicsPathItem*>(childNamed(childNamed(badge, names::favoriteMark), names::favoriteHeartGlyph));
    if (!glyph) return;
    if (favorite) {
        glyph->setBrush(palette::accent(appearance));
        glyph->setPen(QPen(palette::accent(appearance), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    } else {
        glyph->setBrush(Qt::NoBrush);
        glyph->setPen(QPen(palette::secondaryText(appearance), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
}

// A node's root holds its item id under this key, a drawn link its link id, and the parts of a
// node their fixed names.
QString spriteName(const QGraphicsItem* item) { return item ? item->data(nameKey).toString() : QString(); }

// Looks at direct children, not deeper, and returns the first match. A null parent gives null, so
// calls can be nested without a check between them.
QGraphicsItem* childNamed(const QGraphicsItem* parent, const char* name) {
    if (!parent) return nullptr;
    for (QGraphicsItem* child : parent->childItems())
        if (child->data(nameKey).toString() == QLatin1String(name)) return child;
    return nullptr;
}

// Written with y growing upward: the tip is at (0, -5) and the notch between the lobes at (0,
// 3.2). The caller converts it to Qt's downward y. The right half mirrors the left, so a control
// point changed on one side needs the same change on the other.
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
    // One unit of a 24-unit grid that spans 20/54 of the diameter, so the crown grows with its
    // node. At diameter 54 a unit is 0.83, and the crown, 18 units wide and 12 high, measures 15
    // by 10 around the origin.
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

// MARK: sprites

QGraphicsItem* RelationshipScene::makeNodeSprite(const Node& node) {
    // Later updates find the parts again by name and parent instead of keeping pointers, so a part
    // that is renamed or moved to another parent here must be changed in those lookups too.
    const std::string& id = node.item.id;
    const double d = RML::nodeDiameter(node.importance);
    const double r = d / 2;
    const bool hovered = hoveredID_ == id;
    // Made without a parent and not added to the scene here. The parts are its children, so
    // deleting the root deletes them as well.
    auto* root = new ContainerItem();
    root->setData(nameKey, QString::fromStdString(id));
    root->setPos(toQt(node.position));
    root->setZValue(1);

    makeShadow(root, d, hovered);

    auto* base = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(-r, -r, d, d, root), names::base);
    base->setBrush(nodeBaseColor_);
    base->setPen(Qt::NoPen);

    auto* thumbnail = named<QGraphicsPixmapItem>(new QGraphicsPixmapItem(nodePicture(node.item), root), names::thumbnail);
    thumbnail->setTransformationMode(Qt::SmoothTransformation);
    // Offset and scale treat the picture as 128 units square and centre it on the node. The scale
    // leaves a rim of 3 around it: for d = 54 it is 48 / 128 = 0.375, so the picture is 48 across.
    thumbnail->setOffset(-64, -64);
    thumbnail->setScale((d - 6) / 128);

    auto* ring = named<QGraphicsEllipseItem>(new QGraphicsEllipseItem(-r, -r, d, d, root), names::ring);
    ring->setBrush(Qt::NoBrush);
    // Order within the node: base and picture at 0, ring at 2, find halo at 2.5, favourite badge
    // at 4.
    ring->setZValue(2);

    if (crownedIDs_.count(id)) makeImportanceCrown(node)->setParentItem(root);

    auto* badge = named<ContainerItem>(new ContainerItem(root), names::favoriteBadge);
    // Left of and below the centre, as offsets here have y upward. favoriteBadgeContains works out
    // the same spot, so the two factors of 0.4 must stay equal.
    badge->setPos(offsetToQt(-0.4 * r, -0.4 * r));
    badge->setZValue(4);
    auto* mark = named<ContainerItem>(new ContainerItem(badge), names::favoriteMark);
    const QPainterPath heart = coordinates::toQt(favoriteHeartPath());
    auto* outline = named<QGraphicsPathItem>(new QGraphicsPathItem(heart, mark), names::favoriteHoverOutline);
    QColor outlineColor = systemGrey();
    outlineColor.setAlphaF(0.8);
    // The outline is 2 wider than the glyph's 1.3 line and lies behind it, which shows as a grey
    // edge 1 wide on each side.
    outline->setPen(QPen(outlineColor, 3.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A sprite built while its heart is under the pointer shows the heart hovered.
    const bool heartHovered = hoveredFavoriteID_ == id;
    // Scaling the mark enlarges outline and glyph together and leaves the badge where it is.
    mark->setScale(heartHovered ? 1.25 : 1);
    outline->setVisible(heartHovered);
    auto* glyph = named<QGraphicsPathItem>(new QGraphicsPathItem(heart, mark), names::favoriteHeartGlyph);
    glyph->setZValue(1);
    // Needs the badge, mark and glyph in place; before that it would find no glyph and return
    // without colouring anything.
    applyFavoriteAppearance(root, node.item.isFavorite, appearance_.value_or(currentAppearance()));

    drawReadingProgress(root, node);
    auto* label = named<NodeLabelItem>(new NodeLabelItem(root), names::label);
    // The top of the text sits 8 below the disc: 35 under the centre for a radius of 27.
    label->setPos(offsetToQt(0, -r - 8));
    // Also fills in the label's text, so the label must already be a child of the root. It looks
    // the node up in graph_ by id; for a node not yet there the label stays empty.
    updateFindHighlights(root, id);
    // Gives the ring its pen. Until this call the ring has Qt's default black line.
    styleNodeMarks(root, node);
    return root;
}

// Derives text, colour, stacking and visibility from the current selection, find and camera state,
// so it can be repeated after any of them changes. Without a label or a graph node it does
// nothing.
void RelationshipScene::updateNodeLabel(QGraphicsItem* sprite, const std::string& id) {
    auto* label = static_cast<NodeLabelItem*>(childNamed(sprite, names::label));
    auto found = graph_.nodes.find(id);
    if (!label || found == graph_.nodes.end()) return;
    const bool selected = selectedIDs_.count(id) > 0;
    const bool current = findCurrentID_ == id;
    // A match gets the text made by graphFindLabel together with the range to mark in that text;
    // other nodes get the short name with no mark.
    if (!findQuery_.empty() && findMatchingIDs_.count(id)) {
        const auto shown = graphFindLabel(QString::fromStdString(found->second.item.name),
                                          QString::fromStdString(findQuery_), 0, true);
        label->set(shown.text, shown.highlightedRange, selected, nodeLabelColor_);
    } else {
        label->set(QString::fromStdString(graph::graphShortName(found->second.item.name)), std::nullopt, selected,
                   nodeLabelColor_);
    }
    // Counts among the parts of this node. Against other nodes the z value of the root decides.
    label->setZValue(selected ? 30 : 0);
    // At a scale of 1.8 or more the labels of ordinary nodes are hidden, while selected ones and
    // the current find match stay. During a rename the selected label is hidden at any scale.
    label->setVisible(renaming_ && selected ? false : (camera_.scale < 1.8 || selected || current));
}

// The node in graph_ must hold the new item already; before is the old one, used to tell which
// parts need redoing. An item that is not drawn is skipped.
void RelationshipScene::updateDrawnItem(const std::string& id, const VaultItem& before) {
    QGraphicsItem* root = sprite(id);
    auto found = graph_.nodes.find(id);
    if (!root || found == graph_.nodes.end()) return;
    const VaultItem& item = found->second.item;
    drawReadingProgress(root, found->second);
    if (item.name != before.name) updateNodeLabel(root, id);
    if (item.fileExtension != before.fileExtension || item.contentVersion != before.contentVersion) {
        // Both entries belong to the old content, so they are dropped before nodePicture is asked
        // for the new picture.
        textures_.erase(id);
        placeholderKeys_.erase(id);
        if (auto* picture = dynamic_cast<QGraphicsPixmapItem*>(childNamed(root, names::thumbnail)))
            picture->setPixmap(nodePicture(item));
    }
    if (item.isFavorite != before.isFavorite)
        items::applyFavoriteAppearance(root, item.isFavorite, appearance_.value_or(currentAppearance()));
}

// Refreshes the label first, because that is needed whether or not the node matches, then adds,
// updates or removes the halo.
void RelationshipScene::updateFindHighlights(QGraphicsItem* sprite, const std::string& id) {
    updateNodeLabel(sprite, id);
    auto found = graph_.nodes.find(id);
    if (found == graph_.nodes.end()) return;
    QGraphicsItem* halo = childNamed(sprite, names::findHalo);
    if (findQuery_.empty() || !findMatchingIDs_.count(id)) {
        // Deleting the item also takes it out of its parent and the scene; with no halo this is a
        // delete of null, which does nothing.
        delete halo;
        return;
    }
    // 5 outside the disc. The fixed 32, for a node without an importance, equals that for a
    // diameter of 54: 27 + 5.
    const double radius = found->second.importance ? radiusOf(found->second) + 5 : 32;
    auto* ellipse = static_cast<QGraphicsEllipseItem*>(halo);
    // A halo that exists is reused, and just its size and pen are set again below.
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

// Sets stacking, ring and candidate halo from the scene's state. Since the raised z value is not
// undone by itself, this has to run again once a drag has ended.
void RelationshipScene::styleNodeMarks(QGraphicsItem* root, const Node& node) {
    const std::string& id = node.item.id;
    const bool selected = selectedIDs_.count(id) > 0;
    const bool candidate = candidateCenterID_ == id;
    // Selected nodes stand above the others while they are dragged (alone or with groups).
    const bool raised = selected && (dragMode_ == DragMode::node || !draggedGroupStarts_.empty());
    root->setZValue(raised ? 20 : 1);
    if (auto* ring = static_cast<QGraphicsEllipseItem*>(childNamed(root, names::ring))) {
        // Being the candidate centre wins over being selected, so a node that is both gets the
        // wider ring.
        if (candidate) ring->setPen(QPen(systemBlue(), 5));
        else if (selected) ring->setPen(QPen(systemBlue(), 4));
        else ring->setPen(Qt::NoPen);
    }
    QGraphicsItem* halo = childNamed(root, names::candidateHalo);
    if (candidate && !halo) {
        // The halo is made once and kept while the node remains the candidate. It lies 7 outside
        // the disc, or at 34 when the importance is unset or negative.
        makeCandidateHalo(root, node.importance && *node.importance >= 0 ? radiusOf(node) + 7 : 34);
    } else if (!candidate) {
        delete halo;
    }
}

// Updates the looks that depend on hover and selection without rebuilding the sprite. The find
// halo is left alone; updateFindHighlights handles that.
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
    // The drawn items are deleted before the map that holds their pointers is cleared. This
    // function then refills the lookup tables but draws no lines, so renderedEdges_ is empty when
    // it returns.
    for (auto& [id, edge] : renderedEdges_) delete edge;
    renderedEdges_.clear();
    incidentEdges_.clear();
    edgeIndex_.clear();
    linkedPairs_.clear();
    semanticPairs_.clear();
    for (std::size_t i = 0; i < lastLinks_.size(); ++i) {
        const ItemLink& link = lastLinks_[i];
        // A link with an end outside the graph enters none of the tables and so can be neither hit
        // nor kept selected.
        if (!graph_.nodes.count(link.sourceItemID) || !graph_.nodes.count(link.targetItemID)) continue;
        // The value is a position in lastLinks_, so the tables must be rebuilt whenever that list
        // changes.
        edgeIndex_.emplace(link.id, i);
        incidentEdges_[link.sourceItemID].push_back(link.id);
        // A link from an item to itself is listed once, not twice, under that item.
        if (link.targetItemID != link.sourceItemID) incidentEdges_[link.targetItemID].push_back(link.id);
        if (link.kind == ItemLink::Kind::manual)
            linkedPairs_.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
        else
            semanticPairs_.insert(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
    }
    // A selected link that is gone stays unselected, also if a link of that id comes back later.
    if (selectedEdgeID_ && !edgeIndex_.count(*selectedEdgeID_)) selectedEdgeID_.reset();
}

// The line in graph coordinates, shared by drawing and hit testing so that both agree. Empty when
// either end is not in the graph.
std::optional<std::pair<Point, Point>> RelationshipScene::edgeSegment(const ItemLink& link) const {
    auto a = graph_.nodes.find(link.sourceItemID);
    auto b = graph_.nodes.find(link.targetItemID);
    if (a == graph_.nodes.end() || b == graph_.nodes.end()) return std::nullopt;
    Point from = a->second.position;
    Point to = b->second.position;
    // A manual and a semantic link between the same two items lie 2.25 points apart.
    const auto pair = graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID);
    // Nodes at the same position are left out because the distance between them, used as a divisor
    // below, would be zero.
    if (linkedPairs_.count(pair) && semanticPairs_.count(pair) && !(from == to)) {
        const Point first = graph_.nodes.at(pair.first).position;
        const Point second = graph_.nodes.at(pair.second).position;
        const double length = graph::distance(first, second);
        // The unit normal, taken from the order of the pair and not from the link's own direction,
        // so both links measure their side from the same normal. For ends at (0, 0) and (10, 0) it
        // is (0, 1): the manual link runs at y = -1.125, the semantic one at 1.125.
        const Point n{-(second.y - first.y) / length, (second.x - first.x) / length};
        const double side = link.kind == ItemLink::Kind::manual ? -1.125 : 1.125;
        from = {from.x + side * n.x, from.y + side * n.y};
        to = {to.x + side * n.x, to.y + side * n.y};
    }
    return std::make_pair(from, to);
}

void RelationshipScene::updateEdgePath(QGraphicsPathItem* edge, const ItemLink& link) {
    const auto segment = edgeSegment(link);
    if (!segment) {
        edge->setVisible(false);
        return;
    }
    const auto [from, to] = *segment;
    QPainterPath path(toQt(from));
    path.lineTo(toQt(to));
    edge->setPath(path);
    // Runs last, as it also decides visibility again and so brings back a line hidden earlier for
    // want of a segment.
    applyEdgeStyle(edge, link);
}

void RelationshipScene::applyEdgeStyle(QGraphicsPathItem* edge, const ItemLink& link) {
    const bool emphasised = selectedEdgeID_ == link.id || selectedIDs_.count(link.sourceItemID) ||
                            selectedIDs_.count(link.targetItemID) || hoveredID_ == link.sourceItemID ||
                            hoveredID_ == link.targetItemID;
    QPen pen;
    pen.setCapStyle(Qt::RoundCap);
    // Widths are in scene units, so lines get thicker and thinner with the zoom.
    pen.setCosmetic(false);
    if (link.kind == ItemLink::Kind::semantic) {
        QColor color = systemGrey();
        color.setAlphaF(emphasised ? 0.75 : 0.38);
        pen.setColor(color);
        pen.setWidthF(1);
        // Qt counts dashes in pen widths; at width 1 this is 5 drawn and 4 left open.
        pen.setDashPattern({5, 4});
    } else {
        QColor color = systemBlue();
        color.setAlphaF(emphasised ? 0.9 : 0.48);
        pen.setColor(color);
        // Must be set before the dash pattern below, which divides by it to keep the dashes the
        // same length at each width: at 1.5, 5 / 1.5 widths come out as 5 units again.
        pen.setWidthF(selectedEdgeID_ == link.id ? 3.5 : emphasised ? 2.2 : 1.5);
        // A link made but not stored yet is dashed like a semantic one.
        if (temporaryManualLinkPairs_.count(graph::RelationshipLinkPair::of(link.sourceItemID, link.targetItemID)))
            pen.setDashPattern({5 / pen.widthF(), 4 / pen.widthF()});
    }
    edge->setPen(pen);
    edge->setData(nameKey, QString::fromStdString(link.id));
    edge->setVisible(!isEdgeHiddenByDrag(link));
}

// Returns a copy, and an empty list for an item without links.
std::vector<std::string> RelationshipScene::incidentLinkIDs(const std::string& id) const {
    auto incident = incidentEdges_.find(id);
    return incident == incidentEdges_.end() ? std::vector<std::string>{} : incident->second;
}

// Paths are built from the positions in graph_, so a moved node's new position must be stored
// there before this call.
void RelationshipScene::updateEdgesOf(const std::string& id) {
    for (const auto& linkID : incidentLinkIDs(id)) {
        auto edge = renderedEdges_.find(linkID);
        if (edge == renderedEdges_.end()) continue;
        for (const auto& link : lastLinks_)
            if (link.id == linkID) updateEdgePath(edge->second, link);
    }
}

std::optional<std::pair<ItemLink, double>> RelationshipScene::edgeHit(const ItemLink& link, Point p) const {
    // Measured to the segment as drawn, so a click lands on the line the user sees.
    const auto segment = edgeSegment(link);
    if (!segment) return std::nullopt;
    const auto [A, B] = *segment;
    const double lengthSquared = (B.x - A.x) * (B.x - A.x) + (B.y - A.y) * (B.y - A.y);
    // Ends in the same place give no line to measure and would divide by zero below. A link from
    // an item to itself falls here too.
    if (lengthSquared == 0) return std::nullopt;
    // How far along the line the nearest point lies, held between the two ends. For a line from
    // (0, 0) to (10, 0) and p = (12, 3) the raw value 1.2 becomes 1, so the distance is taken to
    // the end point: about 3.6.
    const double t = std::clamp(((p.x - A.x) * (B.x - A.x) + (p.y - A.y) * (B.y - A.y)) / lengthSquared, 0.0, 1.0);
    const double distance = graph::distance(p, {A.x + t * (B.x - A.x), A.y + t * (B.y - A.y)});
    // The reach follows the camera scale: 7 graph units at scale 1, 14 at scale 2.
    if (distance > 7 * camera_.scale) return std::nullopt;
    return std::make_pair(link, distance);
}

std::optional<ItemLink> RelationshipScene::edgeAtPoint(Point p) const {
    // Only the links of the nodes near p are measured, never every link: the 24-point square around p grown
    // by 260 on each side. Only drawn lines can be hit: a link with a culled end is not on screen.
    std::set<std::string> candidates;
    for (const auto& id : grid_.itemIDs(graph::Rect::centered(p, 544, 544))) {
        const auto incident = incidentEdges_.find(id);
        if (incident == incidentEdges_.end()) continue;
        for (const auto& linkID : incident->second)
            if (renderedEdges_.count(linkID)) candidates.insert(linkID);
    }
    std::optional<std::pair<ItemLink, double>> best;
    for (const auto& linkID : candidates) {
        const auto index = edgeIndex_.find(linkID);
        // The index is checked against the list, here and by id below, so an outdated entry is
        // passed over instead of giving a wrong link.
        if (index == edgeIndex_.end() || index->second >= lastLinks_.size()) continue;
        const ItemLink& link = lastLinks_[index->second];
        if (link.id != linkID) continue;
        auto hit = edgeHit(link, p);
        // Candidates run in id order and a later one must be strictly nearer, so of two links
        // equally far away the one with the lower id wins.
        if (hit && (!best || hit->second < best->second)) best = hit;
    }
    if (!best) return std::nullopt;
    return best->first;
}

// MARK: hit tests

std::optional<std::string> RelationshipScene::nodeAt(Point p) const {
    std::optional<std::string> best;
    double bestDistance = INFINITY;
    // The square reaches 70 from p on each side and just narrows the search; the disc test below
    // decides.
    for (const auto& id : grid_.itemIDs(graph::Rect::centered(p, 140, 140))) {
        if (!isVisible(id)) continue;
        auto found = graph_.nodes.find(id);
        if (found == graph_.nodes.end()) continue;
        const double distance = graph::distance(found->second.position, p);
        // Equal distances are settled by id, so the result does not depend on the order the grid
        // returns. Reading best is valid there: the starting distance is infinite, so a tie needs
        // an earlier hit.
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
    // The first hit in drawing order is returned; overlapping labels are not compared.
    for (const auto& id : renderedOrder_) {
        QGraphicsItem* root = sprite(id);
        if (!root || !root->isVisible() || !isVisible(id)) continue;
        auto* label = childNamed(root, names::label);
        // The margin makes small text easier to hit: a frame of 60 by 14 accepts points in 70 by
        // 22. Labels hidden by zoom or rename are not hit.
        if (label && label->isVisible() && labelSceneFrame(label).adjusted(-5, -4, 5, 4).contains(q)) return id;
    }
    return std::nullopt;
}

bool RelationshipScene::favoriteBadgeContains(const Node& node, Point p) const {
    // The point must be on the disc as well as near the heart. With r = 25 and the node at (100,
    // 100) the badge is at (90, 90); (82, 82) is 11.3 from it but 25.5 from the centre, so it does
    // not count.
    const double r = radiusOf(node);
    const Point badge{node.position.x - 0.4 * r, node.position.y - 0.4 * r};
    return graph::distance(p, node.position) <= r && graph::distance(p, badge) <= 11.5;
}

}  // namespace tessaril::ui::canvas

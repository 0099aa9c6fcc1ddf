// The Links page's drawers: the painted grid of tiles of a group or of the stash (selection, marquee, arrow
// keys, in-place rename, the tile menu, drags out and drops of graph items) and the panel around it with its
// header, scroll area and resize grip.

#include <QContextMenuEvent>
#include <QDrag>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainterPathStroker>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/AppShellState.hpp"
#include "platform/OpenWith.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/graph/DrawerResizeHandle.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui::links {

using namespace view_detail;

// MARK: drawer body

namespace {
// The padding surrounds the whole grid, and the spacing lies between rows only: tiles within a row
// touch each other. tileRect, setItems and tileRange all build on these two numbers, which keeps
// painting, hit testing and the body's height in step. The arrow-key resize in DrawerPanel writes
// the 24 out itself and has to change with it.
constexpr double kGridPadding = 18;
constexpr double kRowSpacing = 24;

// The indices [first, end) of the tiles in the rows that meet `area`, with a row's margin on either side.
std::pair<int, int> tileRange(const QRect& area, double cell, int columns, int count) {
    // With cells of 100 points the pitch is 124. For an area from 400 to 700, four columns and 30
    // items, the first row is 3 - 1 = 2 and the last 5 + 1 = 6, so the result is [8, 28).
    const double pitch = cell + kRowSpacing;
    const int firstRow = std::max(0, static_cast<int>((area.top() - kGridPadding) / pitch) - 1);
    const int lastRow = static_cast<int>((area.bottom() - kGridPadding) / pitch) + 1;
    // The end is capped at the item count but the start is not, so an area below the last row can
    // give a start beyond the end. The loops that use the range then simply do not run.
    return {firstRow * columns, std::min(count, (lastRow + 1) * columns)};
}
}  // namespace

DrawerBody::DrawerBody(LinksPageView& page, bool isStash, QWidget* parent)
    : QWidget(parent), page_(page), isStash_(isStash) {
    setObjectName(isStash ? "links.stashDrawer.body" : "links.groupDrawer.body");
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setMouseTracking(true);
    // File names that match a find are marked like the graph's labels.
    auto& bridge = page_.model().findBridge;
    // The query changes which letters are marked and the matching IDs change which items are;
    // neither moves a tile, so a repaint is enough.
    for (auto signal : {&RelationshipGraphFindBridge::queryChanged, &RelationshipGraphFindBridge::matchingIDsChanged})
        connect(&bridge, signal, this, [this] { update(); });
}

// An empty result stands for the stash, but also for a group drawer while no group is open. The
// menu and the drop handlers pass it to the model as it is.
std::optional<std::string> DrawerBody::groupID() const {
    return isStash_ ? std::nullopt : page_.model().openGroupID();
}

// The items, the cell size and the column count are replaced together because tileRect combines
// them; an index found before this call may name another item afterwards. At least one column is
// kept, since the count is used as a divisor.
void DrawerBody::setItems(std::vector<VaultItem> items, double cell, int columns) {
    items_ = std::move(items);
    cell_ = cell;
    columns_ = std::max(columns, 1);
    // Rounds up so that a part-filled last row counts: 7 items in 3 columns give (7 + 2) / 3 = 3
    // rows. With cells of 100 the height is then 36 + 300 + 2 × 24 = 384. The scroll area takes
    // its range from this minimum height, and an empty drawer keeps just the padding.
    const int rows = (static_cast<int>(items_.size()) + columns_ - 1) / columns_;
    setMinimumHeight(static_cast<int>(2 * kGridPadding + rows * cell_ + std::max(rows - 1, 0) * kRowSpacing));
    update();
}

// The shadow a disc casts: the disc in `color` blurred by a Gaussian of standard deviation `deviation` (a
// view's shadow radius), as a radial gradient. Across the rim the blur of a disc much wider than the
// deviation is the blur of a straight edge, the normal distribution's tail.
static void paintDiscShadow(QPainter& p, const QRectF& disc, double deviation, const QColor& color) {
    const double radius = disc.width() / 2;
    const double outer = radius + 3 * deviation;
    QRadialGradient gradient(disc.center(), outer);
    // Gives the shadow's strength at a distance from the centre. At the rim erfc(0) is 1, so half
    // of the colour's opacity remains; well inside it approaches the full value, and three
    // deviations outside about a thousandth is left.
    const auto shade = [&](double distance) {
        QColor c = color;
        c.setAlphaF(static_cast<float>(color.alphaF() * 0.5 * std::erfc((distance - radius) / (deviation * std::sqrt(2.0)))));
        return c;
    };
    gradient.setColorAt(0, shade(0));
    for (int step = 0; step <= 12; ++step) {
        // Thirteen stops, half a deviation apart, cover the band where the strength changes. For a
        // radius of 30 and a deviation of 3 they run from 21 to 39. In a disc smaller than three
        // deviations the innermost stops would fall below 0 and are held at the centre.
        const double distance = std::max(0.0, radius - 3 * deviation + step * deviation / 2);
        gradient.setColorAt(distance / outer, shade(distance));
    }
    gradient.setColorAt(1, Qt::transparent);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(disc.center(), outer, outer);
    p.restore();
}

// Body coordinates, counted row by row from the top left. With 3 columns and cells of 100, index 5
// is row 1, column 2 and starts at (218, 142). setItems has to have run with the columns in use.
QRectF DrawerBody::tileRect(int index) const {
    const int row = index / columns_;
    const int column = index % columns_;
    return {kGridPadding + column * cell_, kGridPadding + row * (cell_ + kRowSpacing), cell_, cell_};
}

// The disc, the 8-point gap and the 18-point name are centred in the tile as one block. In a cell
// of 100 a disc of 60 leaves 14 points, so it starts 7 below the tile's top and the name ends 7
// above its bottom. The diameter is the model's size for that item, so discs in one row can
// differ. The index must be valid.
QRectF DrawerBody::thumbnailRect(int index) const {
    const QRectF tile = tileRect(index);
    const double d = page_.model().nodeDiameter(items_[static_cast<std::size_t>(index)].id);
    const double top = tile.top() + (tile.height() - d - 8 - 18) / 2;
    return {tile.center().x() - d / 2, top, d, d};
}

// The whole cell counts as the tile, including the space around the disc and the name. The outer
// padding and the gaps between rows give no index, and that is where a marquee or a clearing click
// can begin.
std::optional<int> DrawerBody::indexAt(QPointF point) const {
    for (int i = 0; i < static_cast<int>(items_.size()); ++i)
        if (tileRect(i).contains(point)) return i;
    return std::nullopt;
}

void DrawerBody::recordFrames(int index) {
    // Only laid-out (painted) tiles report their frames, as a lazily built grid would.
    auto& store = page_.model().drawerFrameStore;
    const auto& id = items_[static_cast<std::size_t>(index)].id;
    const QRectF cell = tileRect(index);
    // Tile and thumbnail frames are stored in body coordinates, so scrolling does not change them.
    // DrawerPanel::refresh reads the tile's frame to tell whether an item needs scrolling to.
    store.tile[id] = cell;
    const QRectF disc = thumbnailRect(index);
    store.thumbnail[id] = disc;
    // The item's frame is its thumbnail disc in page coordinates: the inspection lines start at its centre.
    page_.model().recordDrawerItemFrame(id, disc.translated(QPointF(mapTo(&page_, QPoint(0, 0)))));
}

// Collects the items whose tiles meet the part of the body that is not clipped or covered. A
// hidden drawer has an empty region and so shows none. The picture cache gets this set as its test
// for what is on screen.
std::unordered_set<std::string> DrawerBody::shownIDs() const {
    std::unordered_set<std::string> ids;
    const QRect area = visibleRegion().boundingRect();
    if (area.isEmpty()) return ids;
    const auto [first, end] = tileRange(area, cell_, columns_, static_cast<int>(items_.size()));
    for (int i = first; i < end; ++i)
        if (tileRect(i).intersects(area)) ids.insert(items_[static_cast<std::size_t>(i)].id);
    return ids;
}

// The set is taken once before the limit is applied, so the cache's test is a plain lookup and
// does not work out the visible region for every picture.
void DrawerBody::setDiscByteLimit(std::size_t bytes) {
    const auto shown = shownIDs();
    discs_.setByteLimit(bytes, [&](const std::string& id) { return shown.count(id) > 0; });
}

void DrawerBody::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The body is marked as painting opaquely, so Qt does not clear it beforehand. This fill has
    // to cover the whole update area, or old pixels would remain between the tiles.
    p.fillRect(event->rect(), themePanelSurfaceColor());
    p.setRenderHint(QPainter::Antialiasing);
    auto& model = page_.model();
    const QRect visible = event->rect();
    const QColor plate = themeRaisedSurfaceColor();
    // Only the rows in the painted area.
    const auto [first, end] = tileRange(visible, cell_, columns_, static_cast<int>(items_.size()));
    std::optional<std::unordered_set<std::string>> shown;  // asked for only when a picture is made
    for (int i = first; i < end; ++i) {
        const QRectF tile = tileRect(i);
        // tileRange adds a spare row at either end; tiles of those rows that do not reach the
        // painted area are dropped here and report no frame.
        if (!tile.intersects(visible)) continue;
        recordFrames(i);
        const auto& item = items_[static_cast<std::size_t>(i)];
        const bool selected = model.selectedDrawerItemIDs().count(item.id) > 0;
        const QRectF disc = thumbnailRect(i);
        p.setPen(Qt::NoPen);
        paintDiscShadow(p, disc.translated(0, 2), 3, QColor::fromRgbF(0, 0, 0, 0.08f));
        p.setBrush(plate);
        p.drawEllipse(disc);
        // The picture sits 3 points inside the plate, which stays visible around it as a rim.
        const QRectF inner = disc.adjusted(3, 3, -3, -3);
        if (const auto image = page_.thumbnails().image(item)) {
            // The round picture is made once per picture and size, then only drawn.
            const QSize size = inner.size().toSize();
            // The image's cache key changes when its contents do, so a new thumbnail for the same
            // item makes the stored round picture stale. The size is compared as well, because the
            // disc's diameter can change while the image stays the same.
            const QString key = QString::number(image->cacheKey());
            const auto* cached = discs_.use(item.id);
            if (!cached || cached->key != key || cached->picture.size() != size) {
                QPixmap disc(size);
                disc.fill(Qt::transparent);
                QPainter painter(&disc);
                painter.setRenderHint(QPainter::Antialiasing);
                QPainterPath clip;
                clip.addEllipse(QRectF(QPointF(0, 0), QSizeF(size)));
                painter.setClipPath(clip);
                // The image is scaled to cover the square and its overhang is cut evenly on both
                // sides: 200 × 100 pixels into 54 × 54 becomes 108 × 54, drawn 27 to the left of
                // the edge.
                const QImage scaled =
                    image->scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                painter.drawImage(
                    QPointF((size.width() - scaled.width()) / 2.0, (size.height() - scaled.height()) / 2.0),
                    scaled);
                painter.end();
                if (!shown) shown = shownIDs();
                discs_.insert(item.id, key, disc, [&](const std::string& id) { return shown->count(id) > 0; });
                // `cached` was null or stood for the outdated picture, so the entry is looked up
                // again after the insert and before it is drawn.
                cached = discs_.peek(item.id);
            }
            p.drawPixmap(inner.topLeft(), cached->picture);
        } else {
            // Until a thumbnail exists: the document symbol, a quarter of the disc in from every side.
            const double inset = disc.width() * 0.25;
            const QRectF symbol = inner.adjusted(inset, inset, -inset, -inset);
            // What remains for the symbol is half the diameter less the 6 points of rim, so a disc
            // of 12 points or less has no room for one.
            if (symbol.width() > 0)
                Symbols::paint(p, symbol, "doc.fill", symbol.width(), secondaryText());
        }
        if (selected) {
            // The 4-point pen runs 1 point outside the disc, so the ring reaches from 1 point
            // inside its edge to 3 points outside.
            p.setPen(QPen(accent(), 4));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(disc.adjusted(-1, -1, 1, 1));
        }
        if (model.renamingDrawerItemID() == item.id) continue;  // the rename field covers the name
        // The gap of 8 and the height of 18 are the ones thumbnailRect reserved; changing them
        // here alone would push the name off centre or out of its tile.
        QRectF name(tile.left() + 5, disc.bottom() + 8, tile.width() - 10, 18);
        const QFont font = uiFont(11);
        p.setFont(font);
        const auto& bridge = model.findBridge;
        const auto found = canvas::highlightedFilename(item.name, bridge.matchingIDs().count(item.id) > 0,
                                                       bridge.query(), tile.width() - 18);
        if (found.highlightedRange) {
            // Before the match, the match in black on the find yellow, after it; centred as one line, on the
            // accent capsule in white while the tile is selected.
            const auto [location, length] = *found.highlightedRange;
            // The three parts are measured and drawn one after another, each starting where the
            // last one ended, because the middle one has its own background and colour. The match
            // may lie at either end, which leaves an empty part of no width.
            const QString runs[] = {found.text.left(location), found.text.mid(location, length),
                                    found.text.mid(location + length)};
            const QFontMetricsF metrics(font);
            const double total = metrics.horizontalAdvance(runs[0]) + metrics.horizontalAdvance(runs[1]) +
                                 metrics.horizontalAdvance(runs[2]);
            if (selected) {
                p.setPen(Qt::NoPen);
                p.setBrush(accent());
                p.drawRoundedRect(QRectF(name.center().x() - (total + 8) / 2, name.top(), total + 8, name.height()), 4, 4);
            }
            const QColor plain = selected ? themeWhiteColor() : primaryText();
            double x = name.center().x() - total / 2;
            // These calls place text by its baseline and not in a rectangle, so the line is first
            // centred in the name's height and then lowered by the ascent.
            const double baseline = name.top() + (name.height() - metrics.height()) / 2 + metrics.ascent();
            p.setPen(plain);
            p.drawText(QPointF(x, baseline), runs[0]);
            x += metrics.horizontalAdvance(runs[0]);
            const double w = metrics.horizontalAdvance(runs[1]);
            p.fillRect(QRectF(x, baseline - metrics.ascent(), w, metrics.height()), canvas::items::findYellow());
            p.setPen(Qt::black);
            p.drawText(QPointF(x, baseline), runs[1]);
            p.setPen(plain);
            p.drawText(QPointF(x + w, baseline), runs[2]);
            continue;
        }
        const QString elided =
            QFontMetricsF(font).elidedText(qs(item.name), Qt::ElideMiddle, tile.width() - 18);
        if (selected) {
            const double w = QFontMetricsF(font).horizontalAdvance(elided) + 8;
            p.setPen(Qt::NoPen);
            p.setBrush(accent());
            p.drawRoundedRect(QRectF(name.center().x() - w / 2, name.top(), w, name.height()), 4, 4);
            p.setPen(Qt::white);
        } else {
            p.setPen(primaryText());
        }
        p.drawText(name, Qt::AlignCenter, elided);
    }
    // Drawn after the tiles so that the tinted rectangle lies over them. It is in body coordinates
    // like the tiles.
    if (const auto& marquee = model.marqueeRect()) {
        p.setPen(QPen(accent(), 1));
        p.setBrush(withOpacity(accent(), 0.12));
        p.drawRect(*marquee);
    }
}

void DrawerBody::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) return;
    pressPoint_ = event->position();
    pressIndex_ = indexAt(event->position());
    dragging_ = false;
    movedPastSlop_ = false;
    auto& model = page_.model();
    if (!pressIndex_) return;
    const auto& item = items_[static_cast<std::size_t>(*pressIndex_)];
    // Taken before the selection changes below. A first click on a name selects the item, and only
    // a further plain click on the name of the sole selected item begins the rename.
    const bool wasOnlySelection = model.selectedDrawerItemIDs() == std::set<std::string>{item.id};
    // The name's zone begins halfway into the 8-point gap under the disc and takes the tile's full
    // width, so a click beside a short name counts too.
    const bool onName = event->position().y() > thumbnailRect(*pressIndex_).bottom() + 4;
    if (onName && wasOnlySelection && event->modifiers() == Qt::NoModifier) {
        model.beginDrawerRename(item);
        return;
    }
    model.selectDrawerItem(item.id, event->modifiers() & Qt::ControlModifier, true);
}

void DrawerBody::mouseMoveEvent(QMouseEvent* event) {
    // Without a recorded press there is nothing to follow. That holds as well after a drag out of
    // the drawer, where the press is cleared below.
    if (!pressPoint_ || !(event->buttons() & Qt::LeftButton)) return;
    // The 6-point slop only starts the gesture; once started it follows the pointer wherever it goes.
    if (!movedPastSlop_) {
        const QPointF delta = event->position() - *pressPoint_;
        if (std::hypot(delta.x(), delta.y()) < 6) return;
        movedPastSlop_ = true;
    }
    // Where the press began decides the gesture: on a tile it drags items out, on empty space it
    // draws a marquee. startDrag returns when the drag is over, and the drag takes the mouse
    // release with it, so the press is cleared here instead of in mouseReleaseEvent.
    if (pressIndex_ && !dragging_) {
        dragging_ = true;
        startDrag(*pressIndex_);
        pressPoint_.reset();
        return;
    }
    // The marquee is offered all the drawer's items, not just the ones on screen.
    std::set<std::string> shown;
    for (const auto& item : items_) shown.insert(item.id);
    page_.model().updateDrawerMarquee(*pressPoint_, event->position(),
                                      event->modifiers() & Qt::ControlModifier, shown);
    update();
}

void DrawerBody::mouseReleaseEvent(QMouseEvent* event) {
    auto& model = page_.model();
    // A finished marquee has to be tested first: it too began on empty space, and the next branch
    // would take its release for a click and clear what it has just selected.
    if (model.isMarqueeDragging()) {
        model.endDrawerMarquee(items_);
    } else if (pressPoint_ && !pressIndex_ && event->button() == Qt::LeftButton) {
        // A click on empty drawer space clears both selections.
        model.resetDrawerSelection();
        if (model.scene) model.scene->clearSelection();
    } else {
        model.endDrawerMarquee(items_);
    }
    pressPoint_.reset();
    pressIndex_.reset();
    update();
}

void DrawerBody::mouseDoubleClickEvent(QMouseEvent* event) {
    const auto index = indexAt(event->position());
    // Only the thumbnail opens on a double click; anywhere else the second click is a click of its own, so
    // on the name of the item it has just selected it begins the rename.
    if (!index || event->button() != Qt::LeftButton || !thumbnailRect(*index).contains(event->position()))
        return mousePressEvent(event);
    // A copy, since selecting and opening go through the model and the shell, and a reference into
    // items_ would not survive a setItems call made on the way.
    const auto item = items_[static_cast<std::size_t>(*index)];
    page_.model().selectDrawerItem(item.id, false, true);
    page_.shell().openItem(item, std::nullopt, std::vector<std::string>{item.id});
}


void DrawerBody::keyPressEvent(QKeyEvent* event) {
    auto& model = page_.model();
    // While a name is being edited, the drawer's own keys would open the preview or move the
    // selection, so they do nothing.
    if (model.renamingDrawerItemID()) return;
    const auto selected = model.selectedDrawerItemID();
    // Stays at the end when nothing is selected or the selected item is not in this drawer. Space
    // and Return then fall through to the lines below.
    const auto current = std::find_if(items_.begin(), items_.end(),
                                      [&](const VaultItem& i) { return selected && i.id == *selected; });
    if (event->key() == Qt::Key_Space && current != items_.end()) {
        page_.shell().toggleQuickLook(current->managedPath, true);
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && current != items_.end()) {
        model.beginDrawerRename(*current);
        return;
    }
    // The arrow keys move the selection only when pressed without a modifier. Space and Return
    // have been dealt with above and work with modifiers too. The keypad flag is not in the list,
    // so arrows that carry it still count.
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return;
    std::optional<MoveDirection> direction;
    switch (event->key()) {
        case Qt::Key_Up:
            direction = MoveDirection::up;
            break;
        case Qt::Key_Down:
            direction = MoveDirection::down;
            break;
        case Qt::Key_Left:
            direction = MoveDirection::left;
            break;
        case Qt::Key_Right:
            direction = MoveDirection::right;
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    // The column count is passed along because up and down are steps of a whole row in the grid as
    // it is laid out now.
    model.moveDrawerSelection(*direction, items_, columns_);
}

// Brings the rename field in line with the model: it appears when one of these items is being
// renamed and goes when the renaming ends or the item leaves the drawer. It needs the current
// items_ and columns_, so refresh() calls it after setItems.
void DrawerBody::syncRenameField() {
    auto& model = page_.model();
    const auto& renaming = model.renamingDrawerItemID();
    std::optional<int> index;
    for (int i = 0; renaming && i < static_cast<int>(items_.size()); ++i)
        if (items_[static_cast<std::size_t>(i)].id == *renaming) index = i;
    if (!index) {
        // deleteLater and not delete, because this can be reached from the field's own commit or
        // cancel signal, while its code is still on the stack.
        if (renameField_) renameField_->deleteLater();
        renameField_ = nullptr;
        return;
    }
    // A field that is already open is left alone, so a refresh in the middle of typing loses
    // neither the text nor the cursor.
    if (renameField_) return;
    // The file browser's rename view, 220 wide, centred under the disc from the name's top, with the
    // extension that is not edited beneath the field.
    const auto& item = items_[static_cast<std::size_t>(*index)];
    auto* view = new browser::BrowserInlineRenameView(this);
    view->setObjectName("links.drawerRename");
    view->field()->setObjectName("links.drawerRenameField");
    view->field()->setAccessibleName(text("重命名"));
    view->extensionLabel()->setObjectName("links.drawerRenameExtension");
    // The model's draft follows every edit, and commitDrawerRename() takes no text of its own.
    connect(view->field(), &QPlainTextEdit::textChanged, this,
            [this, view] { page_.model().drawerRenameDraft = view->field()->text().toStdString(); });
    connect(view, &browser::BrowserInlineRenameView::commitRequested, this, [this] {
        if (page_.model().renamingDrawerItemID()) page_.model().commitDrawerRename();  // once per rename
    });
    connect(view, &browser::BrowserInlineRenameView::cancelRequested, this, [this] {
        if (page_.model().renamingDrawerItemID()) page_.model().cancelDrawerRename();
    });
    renameField_ = view;
    const int width = browser::BrowserInlineRenameView::gridWidth;
    const QRectF tile = tileRect(*index);
    view->begin(qs(model.drawerRenameDraft), qs(item.dottedExtension()), width,
                QPoint(qRound(tile.center().x() - width / 2.0), qRound(thumbnailRect(*index).bottom() + 8)));
}

std::unique_ptr<QMenu> DrawerBody::buildMenu(int index) {
    auto& model = page_.model();
    // A copy, because the menu's actions hold on to the item and may run after items_ has been
    // replaced.
    const auto item = items_[static_cast<std::size_t>(index)];
    auto entries = model.drawerMenu(item, items_, groupID());
    auto owned = std::make_unique<QMenu>(this);
    QMenu& menu = *owned;
    menu.setObjectName("links.drawerMenu");
    // A std::function because it calls itself for nested submenus, which a lambda held in an auto
    // variable could not do by name. It is used up within buildMenu, so capturing locals by
    // reference is enough; the open-with actions that outlive the call capture the item and path
    // by value.
    std::function<void(QMenu&, const std::vector<DrawerMenuEntry>&)> fill = [&](QMenu& target,
                                                                                const auto& list) {
        for (const auto& entry : list) {
            switch (entry.kind) {
                case DrawerMenuEntry::Kind::divider:
                    target.addSeparator();
                    break;
                case DrawerMenuEntry::Kind::disabled:
                    target.addAction(qs(entry.title))->setEnabled(false);
                    break;
                case DrawerMenuEntry::Kind::action: {
                    auto* action = target.addAction(qs(entry.title));
                    action->setObjectName(qs("links.menu." + entry.id));
                    QObject::connect(action, &QAction::triggered, &target, entry.action);
                    break;
                }
                case DrawerMenuEntry::Kind::submenu: {
                    QMenu* sub = nullptr;
                    if (entry.id == "share") {
                        std::vector<std::string> paths;
                        // Sharing covers all the items the model names as targets for this one,
                        // not necessarily just the one clicked. Their IDs are turned into paths
                        // through items_, and an ID that is not in the drawer adds no path.
                        for (const auto& id : model.actionTargets(item.id, items_))
                            for (const auto& candidate : items_)
                                if (candidate.id == id) paths.push_back(candidate.managedPath);
                        sub = makeFileSharingMenu(page_.shell(), paths, &target);
                        sub->setTitle(qs(entry.title));
                        target.addMenu(sub);
                    } else if (entry.id == "openWith") {
                        sub = target.addMenu(qs(entry.title));
                        AppShellState& shell = page_.shell();
                        auto& cache = model.drawerOpenWithCache();
                        const auto choices = cache.options(item, [&shell, &item] {
                            return OpenWithCache::choicesForFile(shell.managedFileURL(item.managedPath));
                        });
                        const auto& defaultApp = choices.defaultApplication;
                        // The entry names the default application when one is known and has a
                        // general wording otherwise. It is there in either case, while the list of
                        // other applications below may be empty and then shows a disabled line.
                        sub->addAction(defaultApp ? templated("graph.defaultApp", {cache.applicationName(*defaultApp).toStdString()})
                                                  : text("用默认应用打开"),
                                       [&shell, item] { shell.openItemInDefaultApplication(item); });
                        sub->addSeparator();
                        if (choices.otherApplications.empty()) {
                            sub->addAction(text("没有其他可用应用"))->setEnabled(false);
                        } else {
                            for (const auto& application : choices.otherApplications) {
                                QAction* entry = sub->addAction(cache.applicationIcon(application),
                                                                cache.applicationName(application),
                                                                [&shell, item, path = application.desktopFile] {
                                                                    shell.openItemWithApplication(item, path);
                                                                });
                                entry->setData(QString::fromStdString(application.desktopFile.string()));
                            }
                        }
                        sub->addSeparator();
                        sub->addAction(text("选择其他应用…"),
                                       [&shell, item] { shell.chooseApplicationForItem(item); });
                    } else {
                        sub = target.addMenu(qs(entry.title));
                        fill(*sub, entry.entries);
                    }
                    sub->setObjectName(qs("links.menu." + entry.id));
                    break;
                }
            }
        }
    };
    fill(menu, entries);
    return owned;
}

void DrawerBody::openMenu(int index, QPoint globalPosition) {
    // exec() blocks until the menu closes, and the menu is deleted on return. The index is used
    // only for building, so a change of the items while the menu is open does not redirect its
    // actions.
    const auto menu = buildMenu(index);
    menu->exec(globalPosition);
}

void DrawerBody::contextMenuEvent(QContextMenuEvent* event) {
    if (const auto index = indexAt(event->pos())) openMenu(*index, event->globalPos());
}

QPixmap DrawerBody::dragPreview(int index) {
    const auto& item = items_[static_cast<std::size_t>(index)];
    // The picture: the tile's round thumbnail ringed in the accent colour over its name, 10 points of margin.
    const double d = thumbnailRect(index).width();
    const double nameWidth = std::max(cell_ - 10, 1.0);
    const QFont nameFont = uiFont(11);
    const QFontMetricsF metrics(nameFont);
    // The content is as wide as the larger of disc and name. With a cell of 100, a disc of 60 and
    // a line height of 14 it is 90 × 78, and the margins make it 110 × 98 points. The pixmap is
    // multiplied by the screen's ratio to stay sharp, while the drawing below is in points.
    const QSizeF content(std::max(d, nameWidth), d + 4 + metrics.height());
    const qreal ratio = devicePixelRatioF();
    QPixmap preview((content + QSizeF(20, 20)).toSize() * ratio);
    preview.setDevicePixelRatio(ratio);
    preview.fill(Qt::transparent);
    {
        QPainter p(&preview);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(10 + (content.width() - d) / 2, 10, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(themeRaisedSurfaceColor());
        p.drawEllipse(disc);
        const QRectF inner = disc.adjusted(3, 3, -3, -3);
        if (const auto image = page_.thumbnails().image(item)) {
            QPainterPath clip;
            clip.addEllipse(inner);
            p.save();
            p.setClipPath(clip);
            const QImage scaled =
                image->scaled(inner.size().toSize(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            p.drawImage(QPointF(inner.center().x() - scaled.width() / 2.0, inner.center().y() - scaled.height() / 2.0),
                        scaled);
            p.restore();
        } else {
            const double inset = d * 0.25;
            const QRectF symbol = inner.adjusted(inset, inset, -inset, -inset);
            if (symbol.width() > 0) Symbols::paint(p, symbol, "doc.fill", symbol.width(), secondaryText());
        }
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(accent(), 1.5));
        p.drawEllipse(disc);
        p.setFont(nameFont);
        p.setPen(primaryText());
        const QRectF name(10 + (content.width() - nameWidth) / 2, disc.bottom() + 4, nameWidth, metrics.height());
        p.drawText(name, Qt::AlignCenter, metrics.elidedText(qs(item.name), Qt::ElideMiddle, nameWidth));
    }
    return preview;
}

void DrawerBody::startDrag(int index) {
    auto& model = page_.model();
    const auto& item = items_[static_cast<std::size_t>(index)];
    std::vector<std::string> ids;
    // Dragging a selected tile takes the whole selection along; dragging an unselected one takes
    // that item alone.
    if (model.selectedDrawerItemIDs().count(item.id))
        ids.assign(model.selectedDrawerItemIDs().begin(), model.selectedDrawerItemIDs().end());
    else
        ids = {item.id};
    const auto payload = graph::graphItemsText(ids);
    auto* mime = new QMimeData;
    // The same payload goes in twice: under the graph's own type, which the drop handlers here
    // read, and as plain text for targets that accept only that.
    mime->setData(kGraphItemsMime, QByteArray::fromStdString(payload));
    mime->setText(qs(payload));
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    const QPixmap preview = dragPreview(index);
    // Puts the pointer on the centre of the pictured disc: 10 points of margin plus half the
    // diameter down, and halfway across.
    drag->setHotSpot(QPoint(static_cast<int>(preview.deviceIndependentSize().width() / 2),
                            static_cast<int>(10 + thumbnailRect(index).height() / 2)));
    drag->setPixmap(preview);
    // exec() runs the drag to its end, so the model knows the dragged IDs exactly while a drop can
    // happen. They are cleared on return whether or not the items were taken.
    model.currentGraphDragItemIDs = ids;
    drag->exec(Qt::CopyAction | Qt::MoveAction);
    model.currentGraphDragItemIDs.clear();
}

void DrawerBody::dragEnterEvent(QDragEnterEvent* event) {
    // Two conditions: the data has to hold graph items, and the model has to know of a drag under
    // way. Data of the right type alone is not enough.
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerBody::dragMoveEvent(QDragMoveEvent* event) {
    // Tiles take any graph items (they are placed at the tile's item); the panel takes incoming ones.
    proposeGraphDrop(event, page_.model().isGraphDragIncoming(groupID()), indexAt(event->position()).has_value());
}

void DrawerBody::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    const std::string payload = event->mimeData()->data(kGraphItemsMime).toStdString();
    model.groupDrawerDropTargeted = false;
    bool taken = false;
    const bool incoming = model.isGraphDragIncoming(groupID());
    const auto index = indexAt(event->position());
    // A tile under the pointer has precedence over the drawer. On a tile the model decides without
    // the incoming test; beside the tiles only items that are incoming for this drawer are handed
    // over.
    if (index)
        taken = model.receiveTileDrop(payload, items_[static_cast<std::size_t>(*index)].id);
    else if (incoming)
        taken = model.receiveDrawerDrop(payload, groupID());
    // The drop is accepted only after the model has taken it, so a refused one is reported to the
    // drag's source as ignored.
    if (taken)
        proposeGraphDrop(event, incoming, index.has_value());
    else
        event->ignore();
}

// MARK: drawer panel

// The fade along the stash's bottom edge (24 points) or a group's leading edge (10 points), in the chrome
// colour, over the tiles; it takes no input.
DrawerEdgeFade::DrawerEdgeFade(bool isStash, QWidget* parent) : QWidget(parent), isStash_(isStash) {
    setObjectName(isStash ? "links.stashDrawer.fade" : "links.groupDrawer.fade");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void DrawerEdgeFade::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor colour = themeChromeColor();
    // The stash fades from top to bottom and a group from left to right. Both ends use the chrome
    // colour and differ in opacity alone, so the tint stays the same along the fade.
    QLinearGradient gradient = isStash_ ? QLinearGradient(0, 0, 0, height()) : QLinearGradient(0, 0, width(), 0);
    gradient.setColorAt(0, isStash_ ? withOpacity(colour, 0) : colour);
    gradient.setColorAt(1, isStash_ ? colour : withOpacity(colour, 0));
    p.fillRect(rect(), gradient);
}

// The shadow is a widget of its own that follows `source` through an event filter. It copies the
// source's geometry and is stacked under it, so `parent` must be the source's own parent. It
// starts hidden until the source gives a sign of being visible.
SoftShadow::SoftShadow(QWidget& source, std::function<QPainterPath(const QRectF&)> shape, int spread,
                       double strength, QPoint offset, QWidget* parent)
    : QWidget(parent), source_(source), shape_(std::move(shape)), spread_(spread), strength_(strength), offset_(offset) {
    setObjectName(source.objectName() + QStringLiteral(".shadow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
    source.installEventFilter(this);
}

bool SoftShadow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &source_) {
        // Paint is among the events because a change of the source's opacity brings no move or
        // resize. The filter just looks on and never holds an event back from the source.
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::Paint:
                follow();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SoftShadow::follow() {
    const bool shows = source_.isVisible() && !source_.size().isEmpty();
    // The source's rectangle grown by the spread on every side and moved by the offset: for 300 ×
    // 200 at (10, 20), a spread of 8 and an offset of (0, 3) it is 316 × 216 at (2, 15).
    const QRect target = source_.geometry().adjusted(-spread_, -spread_, spread_, spread_).translated(offset_);
    // follow() runs on each paint of the source, so geometry, opacity and visibility are touched
    // only when they differ. Setting them regardless could keep the two widgets repainting.
    if (geometry() != target) setGeometry(target);
    // It fades with its layer.
    double opacity = 1;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(source_.graphicsEffect())) opacity = effect->opacity();
    if (opacity != opacity_) {
        opacity_ = opacity;
        update();
    }
    if (shows != isVisible()) setVisible(shows);
    if (shows) stackUnder(&source_);
}

void SoftShadow::paintEvent(QPaintEvent*) {
    // Drawn once per size: rings of falling strength out to the spread give a soft edge without an off-screen
    // blur, and the layer's own area is left clear. Each ring replaces what the wider one left, so the shadow
    // is its full strength along the layer's edge (stacked translucent rings would never add up to it).
    if (picture_.size() != size() * devicePixelRatioF()) {
        picture_ = QPixmap(size() * devicePixelRatioF());
        picture_.setDevicePixelRatio(devicePixelRatioF());
        picture_.fill(Qt::transparent);
        QPainter p(&picture_);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF core = QRectF(rect()).adjusted(spread_, spread_, -spread_, -spread_);
        const QPainterPath inner = shape_(QRectF(QPointF(0, 0), core.size())).translated(core.topLeft());
        QPainterPath outside;
        outside.addRect(QRectF(rect()));
        // The shadow is shifted against its layer, so the layer's area within the shadow is the
        // core moved back by the offset. Clipping it out keeps a translucent layer from being
        // darkened from behind.
        p.setClipPath(outside.subtracted(inner.translated(-offset_)));
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (int k = spread_; k >= 1; --k) {
            // The strength rises as the rings narrow: for 0.12 and a spread of 8 the widest ring
            // gets 0.12 × 1 / 8 = 0.015 and the last one 0.12 × 8 / 8 = 0.12.
            p.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(strength_ * (spread_ - k + 1) / spread_)));
            QPainterPathStroker stroker;
            // A stroke lies half on either side of its path, so a width of 2k reaches k points
            // outwards. Joining it with the shape fills the inside as well.
            stroker.setWidth(2.0 * k);
            stroker.setJoinStyle(Qt::RoundJoin);
            p.drawPath(stroker.createStroke(inner).united(inner));
        }
    }
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, picture_);
}

DrawerPanel::DrawerPanel(LinksPageView& page, bool isStash, QWidget* parent)
    : QWidget(parent), page_(page), isStash_(isStash) {
    setObjectName(isStash ? "links.stashDrawer" : "links.groupDrawer");
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, isStash ? 0 : 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 14, 14, 14);
    title_ = label(isStash ? "links.stashDrawer.title" : "links.groupDrawer.title", {}, 17, header,
                   isStash ? QFont::DemiBold : QFont::Normal);
    count_ = label(isStash ? "links.stashDrawer.count" : "links.groupDrawer.count", {}, 13, header);
    count_->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name(QColor::HexArgb)));
    close_ = new SymbolButton(
        isStash ? "links.stashDrawer.close" : "links.groupDrawer.close", "xmark.circle.fill", 18, text("关闭"), header,
        [] { return secondaryText(); }, [] { return accent(); }, 1.16);
    // Asked through a function, so the button reads the model's current setting and not the one
    // from the time it was built.
    static_cast<SymbolButton*>(close_)->reduceMotion = [this] { return page_.model().reduceMotion; };
    close_->setAccessibleName(text("关闭"));
    row->addWidget(title_);
    row->addSpacing(6);
    row->addWidget(count_);
    row->addStretch(1);
    row->addWidget(close_);
    layout->addWidget(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(
        QStringLiteral("color: %1;").arg(withOpacity(secondaryText(), 0.2).name(QColor::HexArgb)));
    layout->addWidget(divider);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(isStash ? "links.stashDrawer.scroll" : "links.groupDrawer.scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    // The body takes the viewport's width and grows to at least the minimum height that setItems
    // gives it, which is what produces the vertical scrolling.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_ = new DrawerBody(page, isStash, scroll_);
    // The body is opaque (it fills with the panel's colour), so that scrolling repaints only the body and not
    // the canvas and the panel behind it.
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    body_->setAttribute(Qt::WA_OpaquePaintEvent);
    scroll_->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    scroll_->setWidget(body_);
    // While a marquee is dragged the drawer holds still, so the rectangle keeps covering what it was drawn over.
    scroll_->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
    // A group's body leaves the strip along its trailing edge to the resize grip; the header spans the panel.
    auto* bodyRow = new QHBoxLayout;
    bodyRow->setContentsMargins(0, 0, isStash ? 0 : 28, 0);
    bodyRow->addWidget(scroll_);
    layout->addLayout(bodyRow, 1);
    fades_ = new DrawerEdgeFade(isStash, this);
    // Made with the panel's parent, which makes it a sibling that can lie beneath the panel; as a
    // child it would be drawn on top of it and clipped to it.
    shadow_ = new SoftShadow(
        *this, [this](const QRectF& r) { return shape(r); }, 16, 0.14, QPoint(2, 5), parentWidget());
    connect(close_, &QPushButton::clicked, this, [this] { page_.model().closeDrawers(); });
    title_->installEventFilter(this);
    setMouseTracking(true);
    // The grip: the drawer follows a drag at once and snaps to whole rows or columns on release; the arrow
    // keys step one at a time.
    resize_ = new DrawerResizeHandle(isStash, this);
    resize_->setObjectName(isStash ? "links.stashDrawer.resize" : "links.groupDrawer.resize");
    resize_->setAccessibleName(text(isStash ? "调整收纳箱高度" : "调整分组宽度"));
    resize_->setToolTip(resize_->accessibleName());
    // During the drag the model's chosen size stays as it is. Just the translation is recorded,
    // and the page is told to follow it.
    resize_->dragged = [this](double translation) {
        auto& model = page_.model();
        (isStash_ ? model.stashResizeTranslation : model.groupResizeTranslation) = translation;
        page_.followDrawerResize(isStash_);
    };
    // The size is read on both sides of the model's rounding, so the page learns what the release
    // really changed and not how far the pointer went. The difference is positive when the drawer
    // became smaller: from 500 to 376 it is 124.
    resize_->released = [this](double translation) {
        auto& model = page_.model();
        const double before = isStash_ ? model.stashDrawerHeight() : model.groupDrawerWidth();
        isStash_ ? model.endStashResize(translation) : model.endGroupResize(translation);
        const double after = isStash_ ? model.stashDrawerHeight() : model.groupDrawerWidth();
        page_.settleDrawerResize(isStash_, before - after);
    };
    resize_->stepped = [this](int steps) {
        auto& model = page_.model();
        // A step is turned into the distance of one row or column and sent down the same path as a
        // released drag. Rows are 24 points apart and columns are not, so with cells of 100 two
        // steps are 248 for the stash and 200 for a group.
        isStash_ ? model.endStashResize(steps * (model.stashCellSize() + 24))
                 : model.endGroupResize(steps * model.groupCellSize());
    };
}

bool DrawerPanel::eventFilter(QObject* watched, QEvent* event) {
    auto& model = page_.model();
    // The marquee is kept in body coordinates, and scrolling would slide the tiles away under the
    // pointer. Wheel and key events are therefore swallowed at both the scroll area and its
    // viewport.
    if ((watched == scroll_ || watched == scroll_->viewport()) && model.isMarqueeDragging() &&
        (event->type() == QEvent::Wheel || event->type() == QEvent::KeyPress)) {
        event->accept();
        return true;
    }
    if (watched == title_ && !isStash_ && model.openGroupID()) {
        // Copied, because the menu below runs its own event loop and the open group may change or
        // close before an entry is chosen.
        const auto groupID = *model.openGroupID();
        if (event->type() == QEvent::MouseButtonDblClick) {
            model.beginGroupRename(groupID, title_->text().toStdString());
            return true;
        }
        if (event->type() == QEvent::ContextMenu) {
            QMenu menu(this);
            menu.setObjectName("links.groupMenu");
            menu.addAction(text("重命名分组"), this, [this, groupID] {
                page_.model().beginGroupRename(groupID, title_->text().toStdString());
            });
            menu.addAction(text("解散分组"), this, [this, groupID] { page_.model().deleteGroup(groupID); });
            menu.exec(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Reads the items and the cell size from the model again and passes them to the body. It runs on
// every resize as well, so it has to be cheap to repeat and must not scroll or take the focus
// without a new cause.
void DrawerPanel::refresh() {
    auto& model = page_.model();
    std::vector<VaultItem> items;
    std::optional<std::string> groupID;
    double cell = model.stashCellSize();
    if (isStash_) {
        items = model.stashItems();
        title_->setText(text("收纳箱"));
    } else if (model.openGroupID()) {
        groupID = model.openGroupID();
        items = model.itemsInGroup(*groupID);
        cell = model.groupCellSize();
        for (const auto& group : model.shell().graphGroups.get())
            if (group.id == *groupID) title_->setText(qs(group.name));
    }
    count_->setText(QLocale().toString(static_cast<int>(items.size())));
    // A group's grid gives up the same 28 points that the constructor leaves free for the resize
    // grip. The two have to agree, or the columns would not fit the body.
    const double gridWidth = isStash_ ? width() : width() - 28;
    // When the first items arrive in an empty drawer, the body takes the keyboard, so the arrow
    // keys work without a click. Later refreshes leave the focus where it is. The test has to come
    // before setItems replaces the old list.
    if (body_->items().empty() && !items.empty()) body_->setFocus();
    body_->setItems(std::move(items), cell, LinksPageModel::gridColumnCount(gridWidth, cell, kGridPadding));
    body_->syncRenameField();
    // A keyboard move or a focus request scrolls its tile into view unless it is already visible.
    if (const auto& request = model.drawerKeyboardRevealRequest();
        request && request->token != revealedToken_) {
        const auto& shown = body_->items();
        for (int i = 0; i < static_cast<int>(shown.size()); ++i) {
            // The token is noted only once the item is found. A request for an item that is not in
            // the drawer yet stays open for a later refresh, and one that has been met does not
            // pull the view back after the user scrolls away.
            if (shown[static_cast<std::size_t>(i)].id != request->id) continue;
            revealedToken_ = request->token;
            const QRectF tile = body_->tileRect(i);
            // Visible when its reported frame lies within the drawer's height less 60; a tile that has not
            // reported a frame yet is scrolled to in any case.
            const auto& frames = model.drawerFrameStore.tile;
            const auto reported = frames.find(request->id);
            const int top = scroll_->verticalScrollBar()->value();
            // Scrolled to 200 in a panel 400 high, a tile from 218 to 318 lies at 18 to 118,
            // within 0 to 340, and nothing moves.
            const bool visible = reported != frames.end() && reported->second.top() - top >= 0 &&
                                 reported->second.bottom() - top <= height() - 60;
            if (!visible)
                scroll_->ensureVisible(static_cast<int>(tile.center().x()),
                                       static_cast<int>(tile.center().y()), 0,
                                       scroll_->viewport()->height() / 2);
        }
    }
    update();
}

// The grip sits in the middle of the edge that moves, the top for the stash and the trailing side
// for a group. In a stash 400 wide it spans 165 to 235.
QRect DrawerPanel::gripRect() const {
    if (isStash_) return {width() / 2 - 35, 0, 70, 28};
    return {width() - 28, height() / 2 - 35, 28, 70};
}

// The path is left open along the left edge, so stroking it draws no line there. The two rounded
// corners are curves with the corner point itself as control point.
QPainterPath groupDrawerOutline(const QRectF& r) {
    QPainterPath outline;
    outline.moveTo(r.topLeft());
    outline.lineTo(r.right() - 18, r.top());
    outline.quadTo(r.topRight(), QPointF(r.right(), r.top() + 18));
    outline.lineTo(r.right(), r.bottom() - 18);
    outline.quadTo(r.bottomRight(), QPointF(r.right() - 18, r.bottom()));
    outline.lineTo(r.bottomLeft());
    return outline;
}

// Left open along the right and bottom edges. It ends at the top right corner, which matters to
// whoever closes the path.
QPainterPath stashDrawerOutline(const QRectF& r) {
    QPainterPath outline;
    outline.moveTo(r.bottomLeft());
    outline.lineTo(r.left(), r.top() + 16);
    outline.quadTo(r.topLeft(), QPointF(r.left() + 16, r.top()));
    outline.lineTo(r.topRight());
    return outline;
}

QPainterPath DrawerPanel::shape(const QRectF& r) const {
    QPainterPath shape = isStash_ ? stashDrawerOutline(r) : groupDrawerOutline(r);
    // The stash's outline ends at the top right and began at the bottom left. Closing it directly
    // would cut across the panel, so the bottom right corner is added first.
    if (isStash_) shape.lineTo(r.bottomRight());
    shape.closeSubpath();
    return shape;
}

void DrawerPanel::paintEvent(QPaintEvent*) {
    // Drawn opaque: the page shows the whole panel, handle and tiles included, at 0.9.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a point in from the edge, so that the 1-point outline falls on whole pixels and is not
    // cut in half by the widget's border.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The outline runs along the inner edges only: the stash's left and top, the group's top, right and
    // bottom (the other edges lie against the window's sides). Closed, it is the panel's shape.
    const QPainterPath outline = isStash_ ? stashDrawerOutline(r) : groupDrawerOutline(r);
    const QPainterPath shape = this->shape(r);
    p.fillPath(shape, themePanelSurfaceColor());
    paintGlass(p, shape, themePanelSurfaceColor(), GlassRole::navigation);
    const auto& model = page_.model();
    // Items hovering over the drawer and contact with its edge light the same thick accent
    // outline, so either flag keeps it lit.
    const bool lit = model.groupDrawerDropTargeted || model.groupDrawerEdgeContact;
    p.setPen(QPen(lit ? accent() : withOpacity(secondaryText(), 0.2), lit ? 3 : 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}

void DrawerPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fades_->setGeometry(isStash_ ? QRect(0, height() - 24, width(), 24) : QRect(0, 0, 10, height()));
    // The order of the two raise() calls leaves the grip above the fade, and both above the tiles.
    fades_->raise();
    resize_->move(gripRect().topLeft());
    resize_->raise();
    // The number of columns depends on the width, so the grid is laid out again with each new
    // size.
    refresh();
}

void DrawerPanel::enterEvent(QEnterEvent*) {
    // The panel covers part of the graph, and a node hovered just before the pointer came over
    // would otherwise stay highlighted beneath it.
    if (page_.model().scene) page_.model().scene->clearHover();
}

void DrawerPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void DrawerPanel::dragMoveEvent(QDragMoveEvent* event) {
    auto& model = page_.model();
    const auto groupID = isStash_ ? std::nullopt : model.openGroupID();
    const bool incoming = model.isGraphDragIncoming(groupID);
    // Move events come in a steady stream, so the outline is repainted only when the answer
    // changes.
    if (model.groupDrawerDropTargeted != incoming) {
        model.groupDrawerDropTargeted = incoming;
        update();
    }
    proposeGraphDrop(event, incoming, false);
}

void DrawerPanel::dragLeaveEvent(QDragLeaveEvent*) {
    page_.model().groupDrawerDropTargeted = false;
    update();
}

void DrawerPanel::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    model.groupDrawerDropTargeted = false;
    const auto groupID = isStash_ ? std::nullopt : model.openGroupID();
    // Here the pointer is over the panel but not handled as a tile, so only incoming items are
    // taken. receiveDrawerDrop runs after the incoming test has passed, and the drop is accepted
    // only if it reports success.
    if (model.isGraphDragIncoming(groupID) &&
        model.receiveDrawerDrop(event->mimeData()->data(kGraphItemsMime).toStdString(), groupID))
        proposeGraphDrop(event, true, false);
    else
        event->ignore();
    update();
}

}  // namespace tessaril::ui::links

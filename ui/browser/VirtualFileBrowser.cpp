/*
 * Shows a list or grid of any length without a widget per entry: cell positions are computed from
 * the index, and a Source supplies the count, the painting and the texts. Setters go through
 * reload, which places the header, then derives columns and scroll range. Painting draws the cells
 * of visibleRange and records their frames for idsIntersecting. The mouse handlers sort a press
 * into click, double click, drag or marquee and report it by signal, leaving selection to the
 * listener. The accessible classes at the end expose the same visible cells to assistive tools.
 */
#include "ui/browser/VirtualFileBrowser.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::browser {

VirtualFileBrowser::VirtualFileBrowser(QWidget* parent) : QAbstractScrollArea(parent) {
    installBrowserAccessibility();
    setObjectName("browser.scroll");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    // The content scrolls by wheel, keys and reveal requests; no scroll indicators are shown.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves arrive only while a button is held, and neither the hover nor the
    // tooltips would follow the pointer.
    viewport()->setMouseTracking(true);
    verticalScrollBar()->setSingleStep(24);
}

void VirtualFileBrowser::setSource(Source source) {
    source_ = std::move(source);
    reload();
}

void VirtualFileBrowser::setMode(FilesViewMode mode) {
    if (mode_ == mode) return;
    mode_ = mode;
    reload();
}

void VirtualFileBrowser::setGridItemHeight(int height) {
    gridItemHeight_ = height;
    reload();
}

void VirtualFileBrowser::setHeaderHeight(int height) {
    if (headerHeight_ == height) return;
    headerHeight_ = height;
    reload();
}

void VirtualFileBrowser::setHeaderWidget(QWidget* header) {
    if (header_ == header) return;
    header_ = header;
    // As a child of the viewport the header is placed in viewport coordinates and clipped with the
    // cells.
    if (header_) header_->setParent(viewport());
    reload();
}

int VirtualFileBrowser::topInset() const {
    return mode_ == FilesViewMode::grid ? layout::gridTopInset : layout::listTopInset;
}

void VirtualFileBrowser::placeHeader() {
    if (!header_) return;
    // The page shows or hides the header and then reloads; a hidden header takes no room.
    const bool fixed = header_->minimumHeight() == header_->maximumHeight();
    // isVisibleTo ignores whether the browser itself is on screen yet, so a header gets its room
    // before the first show. While a header widget is set, this replaces the height given to
    // setHeaderHeight.
    headerHeight_ = !header_->isVisibleTo(viewport()) ? 0 : fixed ? header_->minimumHeight() : header_->sizeHint().height();
    header_->setGeometry(layout::sideInset, topInset() - verticalScrollBar()->value(),
                         std::max(0, viewport()->width() - 2 * layout::sideInset), headerHeight_);
}

void VirtualFileBrowser::reload() {
    // Has to come before updateLayout, because the content height includes the header height
    // measured here.
    placeHeader();
    updateLayout();
    placeHeader();  // the range may have moved the scroll position
    viewport()->update();
}

int VirtualFileBrowser::columnWidth() const {
    if (mode_ == FilesViewMode::list) return std::max(0, viewport()->width() - 2 * layout::sideInset);
    // There is one gap fewer than there are columns: three columns leave two gaps to subtract. The
    // clamp below may leave spare room on the right of a wide viewport.
    const int inner = viewport()->width() - 2 * layout::sideInset - (columns_ - 1) * layout::columnSpacing;
    return std::clamp(inner / std::max(columns_, 1), layout::minimumColumnWidth, layout::maximumColumnWidth);
}

int VirtualFileBrowser::contentHeight() const {
    const int n = cellCount();
    const int top = topInset();
    int body = 0;
    if (n > 0) {
        if (mode_ == FilesViewMode::list) {
            body = n * layout::listRowHeight;
        } else {
            // Rounds up so that a partly filled last row counts: 7 cells in 3 columns make 3 rows,
            // with 2 gaps between them.
            const int rows = (n + columns_ - 1) / columns_;
            body = rows * gridItemHeight_ + (rows - 1) * layout::rowSpacing;
        }
    }
    return top + headerHeight_ + body + layout::bottomInset;
}

void VirtualFileBrowser::updateLayout() {
    // Set first, since the content height and every grid position depend on the column count.
    columns_ = browserColumnCount(viewport()->width(), mode_);
    // The page hears the count once the browser is on screen, then at every change; a width the browser had
    // before it was shown is never reported.
    if (isVisible() && (!reportedColumns_ || *reportedColumns_ != columns_)) {
        // Stored before the signal, so a slot that lays the browser out again does not cause the
        // same count to be reported twice.
        reportedColumns_ = columns_;
        emit columnsChanged(columns_);
    }
    // The range is the part that does not fit: content of 900 in a viewport of 600 scrolls from 0
    // to 300. Content that fits gives 0, which also brings an old scroll position back to the top.
    const int overflow = std::max(0, contentHeight() - viewport()->height());
    verticalScrollBar()->setRange(0, overflow);
    verticalScrollBar()->setPageStep(viewport()->height());
}

// The rectangle is in content coordinates, unaffected by scrolling, and the index is not checked
// against the count. In a grid of 3 columns index 7 lands in row 2, column 1, both counted from 0.
QRect VirtualFileBrowser::cellRect(int index) const {
    const int top = topInset() + headerHeight_;
    if (mode_ == FilesViewMode::list)
        return QRect(layout::sideInset, top + index * layout::listRowHeight, columnWidth(), layout::listRowHeight);
    const int row = index / columns_, column = index % columns_;
    const int width = columnWidth();
    return QRect(layout::sideInset + column * (width + layout::columnSpacing),
                 top + row * (gridItemHeight_ + layout::rowSpacing), width, gridItemHeight_);
}

QPoint VirtualFileBrowser::contentOffset() const { return QPoint(0, verticalScrollBar()->value()); }

QRect VirtualFileBrowser::cellRectInViewport(int index) const { return cellRect(index).translated(-contentOffset()); }

// Returns a half-open range, first included and last excluded, worked out from the scroll position
// alone. Painting, hit testing and the accessible children all rely on it, so they agree on which
// cells are in view.
std::pair<int, int> VirtualFileBrowser::visibleRange() const {
    const int n = cellCount();
    if (n == 0) return {0, 0};
    const int top = topInset() + headerHeight_;
    // Measured from the top of the first cell, so y0 is negative while the inset or header is
    // still in view; the clamps below turn that into cell or row 0.
    const int y0 = verticalScrollBar()->value() - top, y1 = y0 + viewport()->height();
    if (mode_ == FilesViewMode::list) {
        const int first = std::clamp(y0 / layout::listRowHeight, 0, n);
        // The added 1 makes the end exclusive and keeps a row that is only partly in view. With
        // rows 30 high and y1 at 100, 100 / 30 + 1 gives 4, so rows up to 3 are included.
        const int last = std::clamp(y1 / layout::listRowHeight + 1, 0, n);
        return {first, last};
    }
    const int stride = gridItemHeight_ + layout::rowSpacing;
    const int firstRow = std::max(0, y0 / stride);
    const int lastRow = std::max(0, y1 / stride + 1);
    // Whole rows are taken and then cut to the count: with 10 cells in 3 columns, a last row of 4
    // gives 12, clamped to 10.
    return {std::clamp(firstRow * columns_, 0, n), std::clamp(lastRow * columns_, 0, n)};
}

std::optional<int> VirtualFileBrowser::indexAt(const QPoint& viewportPoint) const {
    const auto [first, last] = visibleRange();
    for (int i = first; i < last; ++i) {
        const QRect cell = cellRectInViewport(i);
        if (!cell.contains(viewportPoint)) continue;
        if (mode_ == FilesViewMode::grid && gridHitCornerRadius_ > 0) {
            const QPainterPath shape = continuousRoundedRect(QRectF(cell), gridHitCornerRadius_);
            // Tests the centre of the pixel against the rounded shape. A point in a cut-off corner
            // is a miss at once, as no other cell covers it.
            if (!shape.contains(QPointF(viewportPoint) + QPointF(0.5, 0.5))) return std::nullopt;
        }
        return i;
    }
    return std::nullopt;
}

// Works on the frames of the latest paint, in content coordinates, so the given rectangle must be
// in content coordinates too.
std::set<std::string> VirtualFileBrowser::idsIntersecting(const QRect& contentRect) const {
    std::set<std::string> hits;
    for (const auto& [id, frame] : frames_)
        if (frame.intersects(contentRect)) hits.insert(id);
    return hits;
}

void VirtualFileBrowser::reveal(const BrowserRevealRequest& request) {
    if (request.index < 0 || request.index >= cellCount()) return;
    const int index = request.index;
    QPointer<VirtualFileBrowser> self(this);
    // On the next turn of the event loop, after the listing the request belongs to is laid out.
    QTimer::singleShot(0, this, [self, index] {
        // Checked again because the listing may have become shorter before this runs.
        if (!self || index >= self->cellCount()) return;
        const QRect cell = self->cellRect(index);
        // Centres the cell: a centre at 500 in a viewport of 400 scrolls to 300. The scroll bar
        // limits the value, so cells near either end stay off centre.
        self->verticalScrollBar()->setValue(cell.center().y() - self->viewport()->height() / 2);
    });
}

void VirtualFileBrowser::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette::themeChromeColor());
    painter.setRenderHint(QPainter::Antialiasing);
    // Frames are reported only for the cells in view: an entry without a frame counts as not hit.
    const auto [first, last] = visibleRange();
    const BrowserItemIdentities identities{last, source_.itemID};
    std::map<std::string, QRect> frames;
    for (int i = first; i < last; ++i) {
        const QRect cell = cellRectInViewport(i);
        // Recorded in content coordinates, although the cell is painted in viewport coordinates,
        // so that a frame can be compared with the marquee. If an id occurs twice in view, the
        // first frame is kept.
        if (source_.itemID) frames.emplace(identities[i].id, cellRect(i));
        // The callback is copied, so it stays alive even if the source is replaced during the
        // call; save and restore keep its painter settings from reaching the next cell.
        if (const auto paintCell = source_.paintCell) {
            painter.save();
            paintCell(painter, i, cell, hovered_ == i);
            painter.restore();
        }
    }
    frames_ = std::move(frames);
    if (const auto paintOverlay = source_.paintOverlay) {
        painter.save();
        paintOverlay(painter, contentOffset());
        painter.restore();
    }
    if (marquee_) {
        // The marquee is kept in content coordinates and shifted only for drawing, so it stays
        // with the cells when the view scrolls.
        const QRectF band = QRectF(marquee_->translated(-contentOffset()));
        painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.55), 1));
        painter.setBrush(palette::withOpacity(palette::accent(), 0.1));
        // The half-pixel inset puts the one-pixel outline on pixel centres, inside the band.
        painter.drawRect(band.adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

void VirtualFileBrowser::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    placeHeader();
    updateLayout();
}

void VirtualFileBrowser::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    placeHeader();
    updateLayout();
}

void VirtualFileBrowser::scrollContentsBy(int, int) {
    placeHeader();
    // Everything is repainted rather than shifted, which also rebuilds the recorded frames for the
    // new position.
    viewport()->update();
    emit scrolled();
}

void VirtualFileBrowser::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) return;
    const auto index = indexAt(event->position().toPoint());
    // A third (or later) click of a run means nothing on a cell; Qt reports it as a plain press.
    if (index && countClick(event, *index) > 2) return;
    if (index) {
        // The press is only remembered here; a later move may make it a drag, and the release
        // decides whether it was a click.
        pressedIndex_ = index;
        cellPressPoint_ = event->position();
        // Read before the signal, because a slot may change the selection in response. The release
        // passes this earlier state on with cellClicked.
        pressedWasSelected_ = source_.isSelected && source_.isSelected(*index);
        emit cellPressed(*index, event->modifiers(), pressedWasSelected_);
        return;
    }
    // Only a press on empty space sets this point, which is what allows a marquee to begin. It is
    // in content coordinates, so the corner stays on the content if the view scrolls during the
    // drag.
    pressPoint_ = event->position().toPoint() + contentOffset();
}

void VirtualFileBrowser::mouseMoveEvent(QMouseEvent* event) {
    const auto index = indexAt(event->position().toPoint());
    if (index != hovered_) {
        hovered_ = index;
        viewport()->update();
        if (!(event->buttons() & Qt::LeftButton)) showCellTooltip(index, event->position().toPoint());
    } else if (index && source_.toolTipArea && !(event->buttons() & Qt::LeftButton) &&
               tooltipAnchor(*index, event->position().toPoint()) != shownTooltipAnchor_) {
        showCellTooltip(index, event->position().toPoint());  // into or out of the part that has it
    }
    if (pressedIndex_ && (event->buttons() & Qt::LeftButton)) {
        const QPointF moved = event->position() - cellPressPoint_;
        // A drag needs 6 px in a straight line: 4 across and 5 down is about 6.4 and starts one.
        // Exactly 5 starts none, and is also too far for the click test in mouseReleaseEvent.
        if (std::hypot(moved.x(), moved.y()) >= 6) {
            const int index = *pressedIndex_;
            pressedIndex_.reset();  // the press becomes a drag, not a click
            emit dragRequested(index, cellPressPoint_.toPoint());
        }
        return;
    }
    if (!pressPoint_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPoint now = event->position().toPoint() + contentOffset();
    // Dragging up or left would give a negative size, so the corners are put in order before the
    // band is drawn or reported.
    const QRect band = QRect(*pressPoint_, now).normalized();
    // A marquee begins once the pointer has moved 6 px from the press; less stays a click on empty space.
    const QPoint travelled = now - *pressPoint_;
    // Tested only before the marquee exists: once begun, it continues even when the pointer comes
    // back close to the press.
    if (!marquee_ && std::hypot(double(travelled.x()), double(travelled.y())) < 6) return;
    // Whether the marquee adds to the selection is read from the keys held when it begins, then kept.
    if (!marquee_) marqueeAdditive_ = event->modifiers() & Qt::ControlModifier;
    marquee_ = band;
    viewport()->update();
    emit marqueeChanged(band, marqueeAdditive_);
}

void VirtualFileBrowser::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Has to be tested before the press point, which is still set during a marquee; otherwise its
    // end would be reported as a click on empty space.
    if (marquee_) {
        marquee_.reset();
        pressPoint_.reset();
        viewport()->update();
        emit marqueeEnded();
        return;
    }
    if (pressPoint_) {
        pressPoint_.reset();
        // A tap on the header (beside its titles) is no tap on empty space; a drag from there still draws a marquee.
        const bool onHeader = header_ && header_->isVisible() && header_->geometry().contains(event->position().toPoint());
        if (!onHeader) emit emptySpaceClicked();
        return;
    }
    if (doubleClickedIndex_) {
        const int pressed = *doubleClickedIndex_;
        doubleClickedIndex_.reset();
        lastReleasePoint_ = event->position().toPoint();
        // The double click is reported on release, and only if the pointer is still over the same
        // cell; letting go elsewhere cancels it.
        if (indexAt(lastReleasePoint_) == pressed) emit cellDoubleClicked(pressed);
        return;
    }
    if (pressedIndex_) {
        lastReleasePoint_ = event->position().toPoint();
        const auto index = indexAt(event->position().toPoint());
        // A click is let go in the cell it was pressed in and less than 5 px from the press, measured on the
        // pointer's own (fractional) positions: 4.9 is a click, 5 is not.
        const QPointF moved = event->position() - cellPressPoint_;
        // pressedIndex_ is set here, so equality also means that index holds a value and may be
        // dereferenced.
        if (index == pressedIndex_ && std::hypot(moved.x(), moved.y()) < 5)
            emit cellClicked(*index, event->modifiers(), pressedWasSelected_);
        pressedIndex_.reset();
    }
}

void VirtualFileBrowser::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto index = indexAt(event->position().toPoint());
    // A double click on empty space sets no press point, so its release reports nothing and a drag
    // from it draws no marquee.
    if (!index) return;
    if (countClick(event, *index) > 2) return;  // Qt's "double click" of a fourth press
    // pressedIndex_ stays unset, so this second press can become neither a drag nor another single
    // click.
    doubleClickedIndex_ = index;
    // The second press of a double click never counts as a press on a selected entry: it opens, not renames.
    emit cellPressed(*index, event->modifiers(), false);
}

// Returns the place of this press in a run on one cell. Four quick presses count 1, 2, 3, 4
// although Qt delivers them as press, double click, press, double click, which lets the callers
// drop everything after the second.
int VirtualFileBrowser::countClick(const QMouseEvent* event, int index) {
    const auto* hints = QGuiApplication::styleHints();
    const QPoint at = event->position().toPoint();
    const QPoint moved = at - clickRun_.point;
    // A run continues only on the same cell, within the system's double click time and distance.
    // The timestamps are unsigned, so their order is tested before they are subtracted.
    const bool continues = clickRun_.count > 0 && clickRun_.index == index &&
                           event->timestamp() >= clickRun_.timestamp &&
                           event->timestamp() - clickRun_.timestamp <= quint64(hints->mouseDoubleClickInterval()) &&
                           moved.manhattanLength() <= hints->mouseDoubleClickDistance();
    // The run is stored anew at each press, so time and distance are measured from the previous
    // press, not the first. A double click that continues no run counts as 2, since Qt has already
    // paired it with an earlier press.
    clickRun_ = {index, continues ? clickRun_.count + 1 : (event->type() == QEvent::MouseButtonDblClick ? 2 : 1),
                 event->timestamp(), at};
    return clickRun_.count;
}

void VirtualFileBrowser::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard) {
        emit keyboardContextMenuRequested();
        return;
    }
    emit contextMenuRequested(indexAt(viewport()->mapFrom(this, event->pos())), event->globalPos());
}

void VirtualFileBrowser::keyPressEvent(QKeyEvent* event) {
    // Key events arrive accepted. Clearing that first means that acceptance after the signal shows
    // a slot handled the key; otherwise the scroll area gets it for its own scrolling. The slot
    // has to run directly, as the event does not outlive this call.
    event->ignore();
    emit keyPressed(event);
    if (!event->isAccepted()) QAbstractScrollArea::keyPressEvent(event);
}

// Gives the rectangle the tooltip belongs to: the whole cell when the source names no area for it,
// the area while the pointer is inside it, and nothing when the pointer is outside or unknown.
std::optional<QRect> VirtualFileBrowser::tooltipAnchor(int index, std::optional<QPoint> pointer) const {
    const QRect cell = cellRectInViewport(index);
    if (!source_.toolTipArea) return cell;
    const auto area = source_.toolTipArea(index, cell);
    if (!area) return cell;
    if (!pointer || !area->contains(*pointer)) return std::nullopt;
    return *area;
}

void VirtualFileBrowser::showCellTooltip(std::optional<int> index, std::optional<QPoint> pointer) {
    auto& presenter = TooltipPresenter::shared();
    const QString tip = index ? cellToolTip(*index) : QString();
    const std::optional<QRect> anchor = index ? tooltipAnchor(*index, pointer) : std::nullopt;
    // Stored even when nothing is shown, so mouseMoveEvent calls again only when the pointer
    // crosses into or out of the area.
    shownTooltipAnchor_ = anchor;
    if (tip.trimmed().isEmpty() || !anchor || !tooltipsAllowed(this)) {
        // The presenter is shared, so a tooltip that another widget owns is left alone.
        if (presenter.owner() == viewport()) presenter.hide();
        return;
    }
    // Cut to the part in view, so the tooltip of a half-scrolled cell sits against what can be
    // seen of it.
    const QRect cell = anchor->intersected(viewport()->rect());
    presenter.show(tip, QRect(viewport()->mapToGlobal(cell.topLeft()), cell.size()), window(), viewport(),
                   tooltipScope(this), TooltipPlacement::bottom);
}

void VirtualFileBrowser::leaveEvent(QEvent* event) {
    hovered_.reset();
    viewport()->update();
    QAbstractScrollArea::leaveEvent(event);
}

bool VirtualFileBrowser::viewportEvent(QEvent* event) {
    // The pointer moves over the viewport, a child widget, so its leaving is handled here;
    // otherwise the last cell would stay highlighted and its tooltip open.
    if (event->type() == QEvent::Leave) {
        hovered_.reset();
        viewport()->update();
        showCellTooltip(std::nullopt);
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// MARK: accessibility

namespace {

// One visible cell: a button with the entry's name and selection, whose press is the cell's default action.
class BrowserCellAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Stands for a position, not an entry: after the listing changes, the same object describes
    // whatever is at that index. The guarded pointer becomes null when the browser is destroyed.
    BrowserCellAccessible(VirtualFileBrowser* browser, int index) : browser_(browser), index_(index) {}
    bool isValid() const override { return browser_ && index_ < browser_->visibleRange().second; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return browser_ ? browser_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(browser_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!browser_) return {};
        const QRect cell = browser_->cellRectInViewport(index_);
        return QRect(browser_->viewport()->mapToGlobal(cell.topLeft()), cell.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters because the class has two bases: the returned void pointer must address
        // the action part, not the start of the object.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Assistive tools may keep this object after the view has changed, so the cell is checked
        // again before it is activated.
        if (name == pressAction() && isValid()) browser_->activateCell(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.focusable = true;
        s.selected = selected();
        return s;
    }
    bool selected() const;
    int index() const { return index_; }

private:
    QPointer<VirtualFileBrowser> browser_;
    int index_;
};

// The browser: a list whose children are its visible cells.
class BrowserAccessible : public QAccessibleWidget {
public:
    explicit BrowserAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::List) {}
    VirtualFileBrowser* browser() const { return static_cast<VirtualFileBrowser*>(widget()); }
    int childCount() const override {
        const auto [first, last] = browser()->visibleRange();
        return last - first;
    }
    QAccessibleInterface* child(int index) const override {
        const auto [first, last] = browser()->visibleRange();
        if (index < 0 || first + index >= last) return nullptr;
        // Child numbers count from the first visible cell: with the range starting at 12, child 3
        // is cell 15. The same child number therefore means another cell after scrolling.
        const int cell = first + index;
        auto& cache = cells_[cell];
        // Cached by cell number and held as an id rather than a pointer, since Qt manages
        // registered interfaces. If the id no longer leads to one, a new interface is registered.
        if (!cache || !QAccessible::accessibleInterface(cache)) {
            cache = QAccessible::registerAccessibleInterface(new BrowserCellAccessible(browser(), cell));
        }
        return QAccessible::accessibleInterface(cache);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* cell = dynamic_cast<const BrowserCellAccessible*>(child);
        if (!cell) return -1;
        // Reverses the offset used in child, so cell 15 is child 3 again while the range starts at
        // 12.
        return cell->index() - browser()->visibleRange().first;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = browser()->viewport()->mapFromGlobal(QPoint(x, y));
        // The hit test gives an absolute cell number, which has to be made relative to the first
        // visible cell before child can use it.
        if (auto index = browser()->indexAt(local)) return child(*index - browser()->visibleRange().first);
        return nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return browser()->accessibleName();
        return QAccessibleWidget::text(t);
    }

private:
    mutable std::map<int, QAccessible::Id> cells_;
};

QString BrowserCellAccessible::text(QAccessible::Text t) const {
    if (!browser_ || index_ >= browser_->visibleRange().second) return {};
    if (t == QAccessible::Name) return browser_->cellAccessibleName(index_);
    if (t == QAccessible::UserText) return browser_->cellAccessibleIdentifier(index_);
    return {};
}

bool BrowserCellAccessible::selected() const { return browser_ && browser_->cellIsSelected(index_); }

QAccessibleInterface* browserAccessibleFactory(const QString& className, QObject* object) {
    // The name must match the class with its namespaces, so renaming or moving the class means
    // changing this string. For any other class the null result lets Qt go on looking.
    if (className == QLatin1String("tessaril::ui::browser::VirtualFileBrowser") && object->isWidgetType())
        return new BrowserAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

void VirtualFileBrowser::activateCell(int index) {
    // An index from an assistive tool may be older than the listing, so it is checked against the
    // current count, and a source without a count activates nothing.
    if (index < 0 || !source_.count || index >= source_.count()) return;
    emit cellActivated(index);
}

void installBrowserAccessibility() {
    static bool installed = false;
    // Each browser's constructor calls this, but the factory serves the whole application and is
    // installed once.
    if (installed) return;
    installed = true;
    QAccessible::installFactory(browserAccessibleFactory);
}

}  // namespace tessaril::ui::browser

/*
 * Shows a workbook as a scrollable grid with headers and sheet tabs, and falls back to a converted
 * PDF or a picture when its sheets cannot be read. ExcelDocumentView reads the sheets on a worker
 * and hands them to SpreadsheetWorkbookContent, which builds a SpreadsheetGridContainer for the
 * selected sheet. The canvas and the headers of a grid share one geometry object, and the canvas's
 * scroll bars hold the scroll position for all of them. A press on a cell with text lays a
 * transparent text view over it for selecting and copying. Workers return their results through a
 * QFutureWatcher, whose finished handler builds the widgets.
 */
#include "ui/previews/SpreadsheetGridView.hpp"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextFrame>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "extraction/OfficeConverter.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ChoiceButtonAccessibility.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/WordPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"

namespace tessaril::ui::previews {

using thumbnails::kSpreadsheetGutterWidth;
using thumbnails::kSpreadsheetHeaderHeight;
using thumbnails::SpreadsheetGridGeometry;

// Looked up again at each paint, so a change of theme needs no more than a repaint. The surface is
// replaced by the chrome colour, which makes the area around the cells match the strip and the PDF
// preview's background.
thumbnails::SpreadsheetPalette currentSpreadsheetPalette() {
    auto palette = currentAppearance() == ThemeAppearance::dark ? thumbnails::SpreadsheetPalette::dark()
                                                                 : thumbnails::SpreadsheetPalette::light();
    palette.surface = palette::themeChromeColor();
    return palette;
}

// MARK: the selection overlay

namespace {

// The text view that lies over the selected cell. SpreadsheetCanvas creates it in pressAt, places
// it in layoutSelectionView and discards it in clearSelection. QTextEdit knows no scale, so at a
// scale other than 1 this class draws the document itself and converts the pointer positions to
// match.
class CellSelectionView : public QTextEdit {
    Q_OBJECT

public:
    explicit CellSelectionView(QWidget* parent) : QTextEdit(parent) {
        setObjectName("spreadsheet.selection");
        setReadOnly(true);
        // Set after setReadOnly, which resets these flags itself; selecting by keyboard needs the
        // second one.
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        // Broken into lines as the canvas paints the cell's text.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        // QTextDocument has a margin of its own by default, which would shift the text. The
        // margins come from layoutSelectionView alone.
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    }

    // The cell's text scale (SpreadsheetTextAttributes::fontScale): the document is laid out in its font's
    // own units and drawn and hit `scale` times larger, as the canvas draws the cell, so that the text keeps
    // its place and size when it becomes selectable.
    void setTextScale(double scale) {
        scale_ = scale;
        viewport()->update();
    }
    double textScale() const { return scale_; }

public slots:
    // Also what the Edit menu's Copy sends to the focused widget (by name, so this one is found before
    // QTextEdit's): with nothing selected the whole cell goes to the clipboard.
    void copy() {
        // toPlainText gives the text of the whole document, which pressAt filled from the cell.
        if (!textCursor().hasSelection()) QApplication::clipboard()->setText(toPlainText());
        else QTextEdit::copy();
    }

protected:
    // The key is caught here because QTextEdit would handle it with its own copy, which does
    // nothing when no text is selected.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->matches(QKeySequence::Copy)) {
            copy();
            event->accept();
            return;
        }
        QTextEdit::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent* event) override {
        // At scale 1 QTextEdit's own painting is already right. Otherwise the document's layout is
        // drawn directly through a scaled painter.
        if (scale_ == 1) {
            QTextEdit::paintEvent(event);
            return;
        }
        QPainter painter(viewport());
        const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
        painter.translate(-offset);
        painter.scale(scale_, scale_);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = palette();
        // The clip is needed in document units, so the exposed rectangle is moved by the scroll
        // offset and divided by the scale. At scale 2 without an offset, an exposed 40 x 20 area
        // at (20, 10) becomes 20 x 10 at (10, 5).
        context.clip = QRectF(QRectF(event->rect()).translated(offset).topLeft() / scale_, QRectF(event->rect()).size() / scale_);
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        // Without a cursor position the layout draws no caret, so one can appear only while the
        // view has the focus.
        if (hasFocus()) context.cursorPosition = textCursor().position();
        // The layout knows nothing of the widget's selection. It has to be passed along with its
        // colours, or selected text would look like the rest.
        if (textCursor().hasSelection()) {
            QAbstractTextDocumentLayout::Selection selection;
            selection.cursor = textCursor();
            selection.format.setBackground(palette().brush(group, QPalette::Highlight));
            selection.format.setForeground(palette().brush(group, QPalette::HighlightedText));
            context.selections.append(selection);
        }
        document()->documentLayout()->draw(&painter, context);
    }
    void mousePressEvent(QMouseEvent* event) override {
        forward(event, [this](QMouseEvent* e) { QTextEdit::mousePressEvent(e); });
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        forward(event, [this](QMouseEvent* e) { QTextEdit::mouseMoveEvent(e); });
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        forward(event, [this](QMouseEvent* e) { QTextEdit::mouseReleaseEvent(e); });
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        forward(event, [this](QMouseEvent* e) { QTextEdit::mouseDoubleClickEvent(e); });
    }

private:
    // A pointer event in the document's own units.
    template <typename Handler>
    void forward(QMouseEvent* event, Handler handler) {
        if (scale_ == 1) {
            handler(event);
            return;
        }
        const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
        // QTextEdit adds the scroll offset to a position to reach the document, so the offset is
        // added before the division and taken off again afterwards. At scale 2 and offset 0, a
        // press at (40, 10) reaches the text at (20, 5). The scene and global positions stay as
        // they were.
        QMouseEvent scaled(event->type(), (event->position() + offset) / scale_ - offset, event->scenePosition(),
                           event->globalPosition(), event->button(), event->buttons(), event->modifiers());
        handler(&scaled);
        // The handler saw only the scaled copy, so its verdict is carried back to the real event.
        event->setAccepted(scaled.isAccepted());
    }

    double scale_ = 1;
};

}  // namespace

// MARK: headers

class SpreadsheetColumnHeader : public QWidget {
public:
    explicit SpreadsheetColumnHeader(SpreadsheetGridContainer* owner) : QWidget(owner), owner_(owner) {
        setObjectName("spreadsheet.columnHeader");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!owner_) return;
        QPainter painter(this);
        thumbnails::paintSpreadsheetColumnHeader(painter, *owner_->geometry_, QRectF(rect()), owner_->scrollOrigin().x(),
                                                 currentSpreadsheetPalette());
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (!owner_) return;
        const double x = event->position().x() + owner_->scrollOrigin().x();
        const auto& geometry = *owner_->geometry_;
        // The right edge of the column under the pointer is the one that can be dragged.
        // `columnOffsets()[column + 1]` is that edge, and the minimum keeps the index at
        // columnCount() at most.
        const int column = geometry.column(x);
        const double edge = geometry.columnOffsets()[static_cast<std::size_t>(std::min(column + 1, geometry.columnCount()))];
        // A press within 6 pixels of the edge starts a drag. With the edge at 200, a press at 195
        // does and one at 190 does not; then `dragged_` stays empty and the moves that follow are
        // ignored.
        if (std::abs(x - edge) <= 6) {
            dragged_ = column;
            dragStartX_ = x;
            dragStartWidth_ = geometry.widths()[static_cast<std::size_t>(column)];
        }
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!owner_ || !dragged_) return;
        // In grid coordinates, like the start position, so that the difference stays right if the
        // grid has scrolled meanwhile.
        const double x = event->position().x() + owner_->scrollOrigin().x();
        // Measured from the start of the drag instead of the last move, so rounding does not add
        // up. A column 80 wide, pressed at 200 and dragged to 230, is asked to be 80 + 30 = 110.
        owner_->geometry_->setWidth(dragStartWidth_ + (x - dragStartX_), *dragged_);
        // The canvas shares the geometry but is not told of the change here. The overlay has to
        // follow its cell, the scroll ranges the new total width, and both the cells and this
        // header need a repaint.
        owner_->canvas_->layoutSelectionView();
        owner_->canvas_->updateScrollRanges();
        owner_->canvas_->viewport()->update();
        update();
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragged_.reset(); }

private:
    // Becomes null when the container is destroyed; the handlers that read it test it first.
    QPointer<SpreadsheetGridContainer> owner_;
    std::optional<int> dragged_;
    double dragStartX_ = 0, dragStartWidth_ = 0;
};

// The counterpart for the rows. It follows the vertical scroll position and only paints: it
// handles no mouse events, so rows are not resized here.
class SpreadsheetRowHeader : public QWidget {
public:
    explicit SpreadsheetRowHeader(SpreadsheetGridContainer* owner) : QWidget(owner), owner_(owner) {
        setObjectName("spreadsheet.rowHeader");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!owner_) return;
        QPainter painter(this);
        thumbnails::paintSpreadsheetRowHeader(painter, *owner_->geometry_, QRectF(rect()), owner_->scrollOrigin().y(),
                                              currentSpreadsheetPalette());
    }

private:
    QPointer<SpreadsheetGridContainer> owner_;
};

namespace {

class CornerView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        thumbnails::paintSpreadsheetCorner(painter, QRectF(rect()), currentSpreadsheetPalette());
    }
};

}  // namespace

// MARK: the canvas

SpreadsheetCanvas::SpreadsheetCanvas(std::shared_ptr<SpreadsheetGridGeometry> geometry, QWidget* parent)
    : QAbstractScrollArea(parent), geometry_(std::move(geometry)) {
    setObjectName("spreadsheet.canvas");
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setFocusPolicy(Qt::ClickFocus);
    setFocusPolicy(Qt::ClickFocus);
    horizontalScrollBar()->setSingleStep(24);
    verticalScrollBar()->setSingleStep(24);
}

// Call after the geometry's widths or the viewport's size change. The total is rounded up so that
// the last fraction of a pixel can still be scrolled into view: a grid 1000.4 wide in a viewport
// of 600 gets the range 0 to 401. A grid smaller than the viewport gets the range 0 to 0.
void SpreadsheetCanvas::updateScrollRanges() {
    const QSize page = viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(geometry_->totalWidth())) - page.width()));
    horizontalScrollBar()->setPageStep(page.width());
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(geometry_->totalHeight())) - page.height()));
    verticalScrollBar()->setPageStep(page.height());
}

// The grid point shown at the viewport's top left corner. Adding it turns a viewport position into
// a grid position: scrolled to (100, 50), the viewport's (30, 20) is (130, 70) in the grid.
// Subtracting it goes the other way.
QPointF SpreadsheetCanvas::origin() const { return QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value()); }

void SpreadsheetCanvas::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF shift = origin();
    painter.translate(-shift);
    // Only the exposed rectangle, in grid coordinates.
    const QRectF dirty = QRectF(event->rect()).translated(shift);
    const auto palette = currentSpreadsheetPalette();
    // The surface goes down first, because the exposed area can reach beyond the last row or
    // column, where no cell covers it.
    painter.fillRect(dirty, palette.surface);
    thumbnails::paintSpreadsheetCells(painter, *geometry_, dirty, selected_, palette, &textCache_);
}

// Shifts the pixels already painted, so only the uncovered strip is drawn again. QWidget::scroll
// moves child widgets too; layoutSelectionView then sets the overlay from its cell's position. The
// signal makes the headers repaint, as they are separate widgets.
void SpreadsheetCanvas::scrollContentsBy(int dx, int dy) {
    viewport()->scroll(dx, dy);
    layoutSelectionView();
    emit scrolled();
}

void SpreadsheetCanvas::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRanges();
}

void SpreadsheetCanvas::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) viewport()->update();
}

namespace {

// Sends a copy of a mouse event to `to`, with the position converted to that widget. `from` must
// be an ancestor of `to`, as mapFrom requires. The position is rounded to whole pixels on the way.
// sendEvent delivers before it returns, so the copy can live on the stack.
void passOn(QMouseEvent* event, QWidget* from, QWidget* to) {
    QMouseEvent forwarded(event->type(), QPointF(to->mapFrom(from, event->position().toPoint())), event->globalPosition(),
                          event->button(), event->buttons(), event->modifiers());
    QApplication::sendEvent(to, &forwarded);
}

}  // namespace

void SpreadsheetCanvas::mousePressEvent(QMouseEvent* event) {
    // pressAt must run first: it may create, keep or remove the overlay, and what it leaves behind
    // decides whether the press is passed on.
    pressAt(event->position() + origin());
    pressPassedOn_ = overlay_ != nullptr;
    // The press goes on to the overlay, so a drag selects text at once.
    if (overlay_) passOn(event, viewport(), overlay_->viewport());
}

void SpreadsheetCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Qt keeps sending the moves of a press to the widget that received it, here the viewport,
    // even when the new overlay lies under the pointer. They are therefore forwarded until the
    // release.
    if (pressPassedOn_ && overlay_) passOn(event, viewport(), overlay_->viewport());
}

void SpreadsheetCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (pressPassedOn_ && overlay_) passOn(event, viewport(), overlay_->viewport());
    pressPassedOn_ = false;
}

// Selects the cell at a point given in grid coordinates. A cell with text gets a text view laid
// over it, while a press on the selected cell keeps the view it has, along with the text selected
// in it.
void SpreadsheetCanvas::pressAt(QPointF point) {
    // A press beyond the last row or column changes nothing; the present selection stays.
    if (point.x() < 0 || point.y() < 0 || point.x() >= geometry_->totalWidth() || point.y() >= geometry_->totalHeight()) return;
    const int r = geometry_->row(point.y()), c = geometry_->column(point.x());
    int targetRow = r, targetColumn = c;
    const extraction::SpreadsheetCell* cell = geometry_->cellAt(r, c);
    // A press inside a merged area counts for the cell that holds it, at the merge's own row and
    // column. With a merge of 2 rows and 3 columns at row 4, column 1, a press on row 5, column 3
    // selects (4, 1).
    for (const auto& merge : geometry_->merges(r, r)) {
        if (geometry_->cellRect(merge.row, merge.column, merge.cell.rowSpan, merge.cell.columnSpan).contains(point)) {
            targetRow = merge.row;
            targetColumn = merge.column;
            cell = geometry_->cellAt(merge.row, merge.column);
            break;
        }
    }
    // There is no text to select here, so the old selection goes. The focus moves to the viewport,
    // because the overlay that may have held it is about to be deleted.
    if (!cell || cell->isCovered || cell->text.empty()) {
        clearSelection();
        viewport()->setFocus(Qt::MouseFocusReason);
        return;
    }
    if (!selected_ || *selected_ != std::make_pair(targetRow, targetColumn)) {
        clearSelection();
        auto* overlay = new CellSelectionView(viewport());
        const auto attributes = thumbnails::spreadsheetCellTextAttributes(geometry_->style(cell->styleName), cell->text,
                                                                           currentSpreadsheetPalette());
        overlay->setFont(attributes.font);
        overlay->setTextScale(attributes.fontScale);
        QPalette colours = overlay->palette();
        colours.setColor(QPalette::Text, attributes.colour);
        overlay->setPalette(colours);
        overlay->setPlainText(QString::fromStdString(cell->text));
        QTextCursor all(overlay->document());
        // setPlainText makes a block of each line of the cell's text, so the alignment is merged
        // into the whole document. This has to come after the text is set.
        all.select(QTextCursor::Document);
        QTextBlockFormat block;
        block.setAlignment(attributes.alignment);
        all.mergeBlockFormat(block);
        // Both members have to be set before layoutSelectionView, which returns at once if either
        // is missing. The view is shown only after that, so it never appears at its default place.
        overlay_ = overlay;
        selected_ = {targetRow, targetColumn};
        layoutSelectionView();
        overlay->show();
        viewport()->update();
    }
    // The overlay exists at this point: it was either created just above or belongs to the cell
    // that was already selected.
    overlay_->setFocus(Qt::MouseFocusReason);
}

void SpreadsheetCanvas::clearSelection() {
    if (!selected_) return;
    // Deleted once control is back in the event loop, so events being handled now do not lose
    // their widget. Clearing `overlay_` at once keeps the other methods away from it.
    if (overlay_) overlay_->deleteLater();
    overlay_ = nullptr;
    selected_.reset();
    viewport()->update();
}

// Places the overlay over the selected cell and sets the document's margins. Called when the
// overlay is created, after scrolling and while a column is being resized; without a selection it
// does nothing.
void SpreadsheetCanvas::layoutSelectionView() {
    if (!selected_ || !overlay_) return;
    const auto* cell = geometry_->cellAt(selected_->first, selected_->second);
    if (!cell) return;
    const QRectF rect = geometry_->cellRect(selected_->first, selected_->second, cell->rowSpan, cell->columnSpan);
    const auto attributes =
        thumbnails::spreadsheetCellTextAttributes(geometry_->style(cell->styleName), cell->text, currentSpreadsheetPalette());
    const QRectF text = thumbnails::spreadsheetTextRect(rect, QString::fromStdString(cell->text), attributes);
    // The cell's rectangle less an inset of 4 at the sides and 2 at the top and bottom, moved into
    // viewport coordinates. toAlignedRect grows it to whole pixels: a left edge of 10.4 becomes
    // 10, and the remaining 0.4 goes into the left margin.
    const QRectF frame = rect.adjusted(4, 2, -4, -2).translated(-origin());
    const QRect placed = frame.toAlignedRect();
    overlay_->setGeometry(placed);
    // The text sits exactly where the canvas painted it: the same inset, centred the same way. The widget
    // lies on whole pixels, so the margins take up the fraction the cell's rectangle has beyond them and
    // the text wraps at the same width as the painted one. The document is laid out in its font's own
    // units (see CellSelectionView::setTextScale): the margins are too, and the line width is the cell's
    // text width in those units.
    const double scale = attributes.fontScale;
    const double left = std::max(0.0, frame.left() - placed.left()) / scale;
    QTextFrameFormat format = overlay_->document()->rootFrame()->frameFormat();
    // The distance from the widget's top to the painted text, in document units. If the text
    // starts 3 pixels below the widget's top, the margin is 1.5 at scale 2.
    format.setTopMargin(std::max(0.0, text.top() - origin().y() - placed.top()) / scale);
    format.setLeftMargin(left);
    // The document is laid out as wide as the widget, `placed.width()` units, so the right margin
    // takes what the line must not use. With a widget and a frame 92 wide, no left margin and
    // scale 2, it is 92 - 46 = 46; the 46 units left are drawn 92 pixels wide. The result is held
    // at 0 or more.
    format.setRightMargin(std::max(0.0, placed.width() - left - frame.width() / scale));
    overlay_->document()->rootFrame()->setFrameFormat(format);
}

// MARK: the container

SpreadsheetGridContainer::SpreadsheetGridContainer(extraction::SpreadsheetSheet sheet, int selectionID, QWidget* parent)
    : QWidget(parent), selectionID_(selectionID), geometry_(std::make_shared<SpreadsheetGridGeometry>(std::move(sheet))) {
    setObjectName("spreadsheet.grid");
    // The canvas gets the container's own geometry object, not a copy, so a width set through the
    // column header is the width the canvas paints.
    canvas_ = new SpreadsheetCanvas(geometry_, this);
    columnHeader_ = new SpreadsheetColumnHeader(this);
    rowHeader_ = new SpreadsheetRowHeader(this);
    corner_ = new CornerView(this);
    corner_->setObjectName("spreadsheet.corner");
    connect(canvas_, &SpreadsheetCanvas::scrolled, this, [this] {
        columnHeader_->update();
        rowHeader_->update();
    });
}

QPointF SpreadsheetGridContainer::scrollOrigin() const { return canvas_->origin(); }

// The column header has the canvas's left edge and width, and the row header its top edge and
// height. That is why the headers can paint with the scroll position alone, without a further
// offset. In a container smaller than the gutter or the header, the sizes stop at 0.
void SpreadsheetGridContainer::layoutParts() {
    const int w = std::max(width() - static_cast<int>(kSpreadsheetGutterWidth), 0);
    const int h = std::max(height() - static_cast<int>(kSpreadsheetHeaderHeight), 0);
    const int gutter = static_cast<int>(kSpreadsheetGutterWidth), header = static_cast<int>(kSpreadsheetHeaderHeight);
    canvas_->setGeometry(gutter, header, w, h);
    columnHeader_->setGeometry(gutter, 0, w, header);
    rowHeader_->setGeometry(0, header, gutter, h);
    corner_->setGeometry(0, 0, gutter, header);
    canvas_->updateScrollRanges();
}

void SpreadsheetGridContainer::resizeEvent(QResizeEvent*) { layoutParts(); }

// Painted from the geometry at the container's size; neither the scroll position nor the selection
// is passed on.
QImage SpreadsheetGridContainer::snapshotImage() const {
    return thumbnails::spreadsheetGridSnapshot(*geometry_, size(), currentSpreadsheetPalette());
}

// MARK: the workbook

namespace {

// The tabs do not exclude one another. A click toggles the clicked tab, and showSelected then sets
// the checked state of them all, which also checks the current tab again after a click on it.
class SheetTab : public QAbstractButton {
public:
    SheetTab(const QString& name, QWidget* parent) : QAbstractButton(parent) {
        makeChoiceButton(this);  // a tab: a button selected while its sheet shows, not a check box
        setText(name);
        setCheckable(true);
        setAutoExclusive(false);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        QFont font = uiFont(11);
        // The 24 are the two insets of 12 that paintEvent leaves beside the name, and both use the
        // same font size. A name 50 pixels wide gives a tab of 74 x 28; if only one of the two
        // places is changed, names are cut off or sit in too much room.
        return QSize(QFontMetrics(font).horizontalAdvance(text()) + 24, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            QColor fill = palette::accent();
            fill.setAlphaF(0.15f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawPath(continuousRoundedRect(QRectF(rect()), 7));
        }
        painter.setPen(palette::primaryText());
        painter.setFont(uiFont(11));
        painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

class ChromeStrip : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::themeChromeColor());
        // The divider between the grid and the tabs.
        painter.fillRect(QRect(0, 0, width(), 1), palette::separatorColor());
    }
};

}  // namespace

SpreadsheetWorkbookContent::SpreadsheetWorkbookContent(std::filesystem::path url, std::vector<extraction::SpreadsheetSheet> sheets,
                                                       QWidget* parent)
    : QWidget(parent), url_(std::move(url)), sheets_(std::move(sheets)) {
    setObjectName("spreadsheet.workbook");
    // By default a sheet's selection ID is its index; replaceSheet can give it another.
    for (std::size_t i = 0; i < sheets_.size(); ++i) selectionIDs_.push_back(static_cast<int>(i));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new QWidget(this);
    header_->setObjectName("spreadsheet.header");
    auto* headerColumn = new QVBoxLayout(header_);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(0);
    header_->hide();
    column->addWidget(header_);
    auto* strip = new ChromeStrip(this);
    strip->setObjectName("spreadsheet.tabs");
    // 1 for the divider, 28 for a tab and 4 above and below it: 1 + 4 + 28 + 4 = 37. The handler
    // below starts from the same number.
    strip->setFixedHeight(37);
    auto* scroller = new QScrollArea(strip);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* row = new QWidget;
    auto* tabs = new QHBoxLayout(row);
    tabs->setContentsMargins(10, 4, 10, 4);
    tabs->setSpacing(4);
    for (std::size_t i = 0; i < sheets_.size(); ++i) {
        auto* tab = new SheetTab(QString::fromStdString(sheets_[i].name), row);
        tab->setObjectName(QStringLiteral("spreadsheet-tab-%1").arg(i));
        tab->setAccessibleName(QString::fromStdString(sheets_[i].name));
        connect(tab, &QAbstractButton::clicked, this, [this, i] { selectTable(static_cast<int>(i)); });
        tabs->addWidget(tab);
    }
    tabs->addStretch(1);
    // The scroll area takes ownership of the row, which was made without a parent. The row's
    // layout has to be in place by now.
    scroller->setWidget(row);
    // Names wider than the bar scroll it; its scroll bar then goes below the tabs instead of over them.
    connect(scroller->horizontalScrollBar(), &QScrollBar::rangeChanged, strip, [strip, scroller](int, int maximum) {
        strip->setFixedHeight(37 + (maximum > 0 ? scroller->horizontalScrollBar()->sizeHint().height() : 0));
    });
    auto* stripLayout = new QVBoxLayout(strip);
    // The pixel at the top stays free for the divider that ChromeStrip paints.
    stripLayout->setContentsMargins(0, 1, 0, 0);
    stripLayout->addWidget(scroller);
    tabs_ = row;
    strip_ = strip;
    column->addStretch(1);  // the grid goes in front of this
    column->addWidget(strip);
    // Needs at least one sheet, since a grid is built right away. It also relies on the order
    // above: header, stretch, tab strip.
    showSelected();
}

// The new grid is in place before the signal goes out, so a receiver already finds the chosen
// sheet.
void SpreadsheetWorkbookContent::selectTable(int index) {
    selected_ = index;
    showSelected();
    emit tableSelected(index);
}

// Swaps in other contents for one sheet; an index out of range is ignored. The grid is rebuilt
// only when that sheet is showing, while another one is picked up when its tab is selected.
void SpreadsheetWorkbookContent::replaceSheet(int index, extraction::SpreadsheetSheet sheet, int selectionID) {
    if (index < 0 || index >= static_cast<int>(sheets_.size())) return;
    sheets_[static_cast<std::size_t>(index)] = std::move(sheet);
    selectionIDs_[static_cast<std::size_t>(index)] = selectionID;
    if (index == selected_) showSelected();
}

void SpreadsheetWorkbookContent::showSelected() {
    const int index = std::min(selected_, static_cast<int>(sheets_.size()) - 1);
    // A fresh grid per file and sheet: no scroll position or selection carries over.
    auto* grid = new SpreadsheetGridContainer(sheets_[static_cast<std::size_t>(index)], selectionIDs_[static_cast<std::size_t>(index)], this);
    // The file's URL and the sheet's index, ending in "#0" for the first sheet.
    grid->setProperty("identity", QString::fromStdString(extraction::fileURLString(url_, false)) + u'#' + QString::number(index));
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Later calls replace the old grid in its place in the layout. The first call has none yet and
    // takes the place of the stretch at index 1.
    if (grid_) {
        column->replaceWidget(grid_, grid);
        grid_->deleteLater();
    } else {
        delete column->takeAt(1);  // the stretch after the header
        column->insertWidget(1, grid, 1);
    }
    grid_ = grid;
    // A child added to a parent that is already visible stays hidden until it is shown.
    grid_->show();
    for (std::size_t i = 0; i < sheets_.size(); ++i)
        if (auto* tab = tabs_->findChild<QAbstractButton*>(QStringLiteral("spreadsheet-tab-%1").arg(i)))
            tab->setChecked(static_cast<int>(i) == selected_);
}

// MARK: the Excel viewer

ExcelDocumentView::ExcelDocumentView(AppShellState* shell, std::filesystem::path url, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(std::move(url)) {
    setObjectName("spreadsheet.excel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // `current_` is the widget that fills the view: first this progress display, later the
    // workbook or the fallback.
    current_ = makeLocalizedPreviewProgress("正在载入 Excel 表格…", this);
    column->addWidget(current_);
    setReady(false);
    using Outcome = std::optional<std::vector<extraction::SpreadsheetSheet>>;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    // Connected before setFuture, so a read that finishes at once is not missed. The watcher is a
    // child of the view: once the view is gone, this handler no longer runs.
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        Outcome sheets = watcher->result();
        watcher->deleteLater();
        loading_ = false;
        // An empty list goes to the fallback as well, because the workbook content cannot be built
        // without a sheet.
        if (sheets && !sheets->empty()) showSheets(std::move(*sheets));
        else showFallback();
    });
    // The worker gets copies of the path and the stop token and never `this`, since it can outlive
    // the view.
    watcher->setFuture(QtConcurrent::run([url = url_, stop = stop_.get_token()]() -> Outcome {
        try {
            return extraction::LibreOfficeSpreadsheetReader::readSheets(url, stop);
        } catch (const std::exception&) {
            return std::nullopt;  // the fallback has its own messages
        }
    }));
}

// Asks a running worker to give up. The destructor does not wait for it.
ExcelDocumentView::~ExcelDocumentView() { stop_.request_stop(); }

void ExcelDocumentView::setReady(bool ready) {
    if (shell_) shell_->setSpreadsheetPreviewReady(url_, ready);
}

// Puts the workbook where the progress display was, then reports the preview as ready. The old
// widget is replaced in the layout before it is deleted, so that the new one takes over its place.
void ExcelDocumentView::showSheets(std::vector<extraction::SpreadsheetSheet> sheets) {
    workbook_ = new SpreadsheetWorkbookContent(url_, std::move(sheets), this);
    layout()->replaceWidget(current_, workbook_);
    delete current_;
    current_ = workbook_;
    workbook_->show();
    setReady(true);
    // The shell's "original" switch shows the workbook as the converter lays it out.
    if (shell_)
        connect(shell_, &AppShellState::published, this, [this](const QString& name) {
            // The signal carries the name of what changed; other names are ignored.
            if (name == QLatin1String("previewSpreadsheetShowsOriginal")) showOriginal(shell_ && shell_->previewSpreadsheetShowsOriginal());
        });
}

// Switches between the workbook and its converted PDF. The conversion starts the first time the
// PDF is asked for. `original_` holds the progress display from then on, so switching back and
// forth meanwhile starts no second conversion.
void ExcelDocumentView::showOriginal(bool original) {
    if (!workbook_) return;
    if (!original) {
        if (original_) original_->hide();
        workbook_->show();
        return;
    }
    workbook_->hide();
    if (original_) {
        original_->show();
        return;
    }
    original_ = makeLocalizedPreviewProgress("正在载入预览…", this);
    layout()->addWidget(original_);
    original_->show();
    // The converted PDF is read on the worker too, so the main thread only shows it.
    struct Outcome {
        std::optional<std::filesystem::path> first;
        QString second;
        std::shared_ptr<pdf::PDFMarkupDocument> document;
    };
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        QWidget* next = nullptr;
        if (outcome.first && outcome.document) {
            auto* pdf = new PDFDocumentView(this);
            pdf->setObjectName("spreadsheet.layout");
            // A PDF that does not open leaves `next` null, and the message below takes its place.
            if (pdf->openFile(QString::fromStdString(outcome.first->string()), outcome.document)) next = pdf;
            else delete pdf;
        }
        if (!next)
            next = new OfficeFallbackView(url_, false,
                                          outcome.second.isEmpty() ? previewText("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。")
                                                                   : outcome.second,
                                          this);
        // If the user has switched back during the conversion, the progress display is hidden by
        // now, and the result is put in place hidden too instead of appearing beside the workbook.
        const bool shown = original_->isVisible();
        layout()->replaceWidget(original_, next);
        delete original_;
        original_ = next;
        original_->setVisible(shown);
    });
    watcher->setFuture(QtConcurrent::run([url = url_, stop = stop_.get_token()]() -> Outcome {
        try {
            const auto converted = extraction::WordPDFPreviewConverter::convertedPDF(
                url, "SpreadsheetPreviews", extraction::spreadsheetLayoutFilter, stop);
            std::shared_ptr<pdf::PDFMarkupDocument> document(pdf::PDFMarkupDocument::load(QString::fromStdString(converted.string())));
            return {converted, QString(), std::move(document)};
        } catch (const std::exception& error) {
            // The exception is turned into text on the worker, so the main thread receives an
            // ordinary result with a message to show.
            return {std::nullopt, QString::fromStdString(L10n::userMessage(error)), nullptr};
        }
    }));
}

// Used when the sheets could not be read. In order of preference it shows the converted PDF, the
// workbook's own picture with a notice, or the failure message.
void ExcelDocumentView::showFallback() {
    // The converter's PDF of the workbook (every sheet one page), else the failure in place.
    struct Outcome {
        std::optional<std::filesystem::path> pdf;
        QSizeF pageSize;
        bool picture = false;
        QString failure;
        std::shared_ptr<pdf::PDFMarkupDocument> document;  // read on the worker
    };
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        QWidget* next = nullptr;
        if (outcome.pdf) {
            // The preview may fail to open the PDF even after the worker has read it. It is then
            // deleted, and the code below treats the case like a failed conversion.
            auto* preview = new SpreadsheetPDFPreview(*outcome.pdf, outcome.pageSize, outcome.document, this);
            if (preview->isOpen()) next = preview;
            else delete preview;
        }
        // True only when the PDF is showing and there is a picture to switch to. If the picture
        // itself is the fallback, there is nothing to switch between, and the view is reported as
        // not ready.
        fallbackHasPicture_ = next && outcome.picture;
        if (!next) {
            // The workbook's own picture when it carries one, else its icon; the converter's words below (a PDF
            // the view could not open after all is a failed conversion too).
            // The fixed notice under the picture follows a language switch; a converter's failure keeps the
            // words it was reported in.
            if (outcome.picture) {
                next = new OfficeFallbackView(url_, true, OfficeFallbackView::MessageKey{"使用系统预览；若内容无法显示，请用默认应用打开。"}, this);
            } else {
                const QString failure = outcome.failure.isEmpty()
                                            ? previewText("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。")
                                            : outcome.failure;
                next = new OfficeFallbackView(url_, false, QString::fromStdString(L10n::format("item.previewError", {failure.toStdString()})),
                                              this);
            }
            next->setObjectName("item.previewError");
        }
        layout()->replaceWidget(current_, next);
        delete current_;
        current_ = fallback_ = next;
        next->show();
        // The "original" switch is offered only where there is a picture of the workbook itself.
        setReady(fallbackHasPicture_);
        if (fallbackHasPicture_ && shell_)
            connect(shell_, &AppShellState::published, this, [this](const QString& name) {
                if (name == QLatin1String("previewSpreadsheetShowsOriginal")) showFallbackOriginal(shell_ && shell_->previewSpreadsheetShowsOriginal());
            });
    });
    watcher->setFuture(QtConcurrent::run([url = url_, stop = stop_.get_token()]() -> Outcome {
        Outcome outcome;
        try {
            const auto pdf = extraction::WordPDFPreviewConverter::convertedPDF(
                url, "SpreadsheetPreviews", extraction::spreadsheetLayoutFilter, stop);
            // Poppler is used here for the size of the first page, which the preview needs for its
            // scale. A locked or empty document leaves `page` null and ends in the failure below.
            const auto document = Poppler::Document::load(QString::fromStdString(pdf.string()));
            std::unique_ptr<Poppler::Page> page;
            if (document && !document->isLocked() && document->numPages() > 0) page = document->page(0);
            // The PDF view reads its pages through the markup document: a PDF without pages, or one it cannot
            // read, fails as a failed conversion.
            std::shared_ptr<pdf::PDFMarkupDocument> pages;
            if (page) pages = pdf::PDFMarkupDocument::load(QString::fromStdString(pdf.string()));
            if (!pages || pages->pageCount() < 1)
                throw extraction::WordPDFPreviewConverter::Failure(
                    extraction::WordPDFPreviewConverter::Failure::Case::conversionFailed);
            outcome.pdf = pdf;
            // `page` is set here: `pages` is loaded only when there is a first page, and without
            // `pages` the code above has thrown.
            outcome.pageSize = page->pageSizeF();
            outcome.document = std::move(pages);
        } catch (const std::exception& error) {
            outcome.failure = QString::fromStdString(L10n::userMessage(error));
        }
        if (stop.stop_requested()) return outcome;  // nobody waits for it any more
        // Looked up after a failed conversion too, because the picture is then what the view
        // shows.
        outcome.picture = hasContentThumbnail(url);
        return outcome;
    }));
}

// Switches between the PDF and the workbook's picture. The picture view is built when it is first
// asked for and kept afterwards, so later switches only show and hide the two.
void ExcelDocumentView::showFallbackOriginal(bool original) {
    if (!fallback_) return;
    fallback_->setVisible(!original);
    if (!original) {
        if (original_) original_->hide();
        return;
    }
    if (!original_) {
        original_ = new OfficeFallbackView(url_, true, OfficeFallbackView::MessageKey{"原始表格预览；宽表可在这里横向浏览。"}, this);
        layout()->addWidget(original_);
    }
    original_->show();
}

// MARK: the PDF preview

SpreadsheetPDFPreview::SpreadsheetPDFPreview(const std::filesystem::path& pdf, QSizeF pageSize,
                                             std::shared_ptr<pdf::PDFMarkupDocument> document, QWidget* parent)
    : QWidget(parent), pageSize_(pageSize) {
    setObjectName("spreadsheet.pdfPreview");
    pdf_ = new PDFDocumentView(this);
    pdf_->setAutoScales(false);  // fitted to the first page by the preview itself
    pdf_->setObjectName("spreadsheet.pdfPreview.pdf");
    if (!document || !pdf_->openFile(QString::fromStdString(pdf.string()), std::move(document))) {
        // A null `pdf_` marks the failure: isOpen then returns false, and resizeEvent leaves
        // early.
        delete pdf_;
        pdf_ = nullptr;
    }
}

bool SpreadsheetPDFPreview::isOpen() const { return pdf_ && pdf_->pageCount() > 0; }

void SpreadsheetPDFPreview::resizeEvent(QResizeEvent*) {
    if (!pdf_) return;
    // Leaves 8 pixels free on either side. In a view 816 wide and 500 high, a page of 400 x 300
    // gets the width 800 and the scale 2. Its height would be 300 * 2 + 16 = 616 but is limited to
    // 500 - 8 = 492. The lower bounds of 1 keep the scale above zero in a tiny view and avoid a
    // division by zero for a page without width.
    const double width = std::max(this->width() - 16.0, 1.0);
    const double scale = width / std::max(pageSize_.width(), 1.0);
    pdf_->setScaleFactor(scale);
    // As tall as the first page at that scale (and 16 points), never taller than the view less 8 points.
    const double height = std::min(std::max(this->height() - 8.0, 1.0), pageSize_.height() * scale + 16);
    pdf_->setGeometry(8, 8, static_cast<int>(width), static_cast<int>(std::round(height)));
}

// Fills the margin around the PDF, and the area below it when the page is shorter than the view.
void SpreadsheetPDFPreview::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

}  // namespace tessaril::ui::previews

#include "SpreadsheetGridView.moc"

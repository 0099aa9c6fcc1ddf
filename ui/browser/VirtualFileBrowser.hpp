#pragma once

// The scrolling surface every browser page shows its listing on: a grid of tiles or a list of rows in one
// QAbstractScrollArea that paints only the cells in the visible region. The page supplies the count, an id
// per position and the painting of a cell; the browser lays the cells out, reports the column count, scrolls
// an entry into view on request, records the frames of the cells it painted (the selection surface hit-tests
// marquees against them) and turns mouse input into cell clicks, double clicks, empty-space clicks and a
// marquee rectangle. A child widget exists only for the cell being renamed (the page places it). Each visible
// cell is exposed to screen readers as a button child of the browser's accessible object, pressable.

#include <QAbstractScrollArea>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ui/browser/BrowserValues.hpp"

namespace tessaril::ui::browser {

class VirtualFileBrowser : public QAbstractScrollArea {
    Q_OBJECT
public:
    // What the page tells the browser about its entries.
    struct Source {
        std::function<int()> count;
        std::function<std::string(int)> itemID;
        // Paints the cell of `index` into `cell` (viewport coordinates).
        std::function<void(QPainter&, int index, const QRect& cell, bool hovered)> paintCell;
        // Screen-reader text of a cell.
        std::function<QString(int)> accessibleName;
        // The cell's accessibility identifier (empty: none); its accessible interface gives it as its user text.
        std::function<QString(int)> accessibleIdentifier;
        std::function<bool(int)> isSelected;
        // The tooltip of a cell (empty: none), shown under the cell.
        std::function<QString(int)> toolTip;
        // Where in the cell (viewport coordinates) the tooltip belongs, when only part of it carries one: it
        // shows while the pointer is there, under that part. Nothing: the whole cell.
        std::function<std::optional<QRect>(int index, const QRect& cell)> toolTipArea;
        // Painted over the cells (drop markers); gets the offset of the scrolled content.
        std::function<void(QPainter&, const QPoint& contentOffset)> paintOverlay;
    };

    explicit VirtualFileBrowser(QWidget* parent = nullptr);

    void setSource(Source source);
    void setMode(FilesViewMode mode);
    FilesViewMode mode() const { return mode_; }  // test seam
    void setGridItemHeight(int height);
    // The corner radius of a grid tile's hit shape: a point in a cell's corner outside that rounding is empty
    // space. 0 (the default) hit-tests whole cells.
    void setGridHitCornerRadius(int radius) { gridHitCornerRadius_ = radius; }
    // Height of the header band above the items (the page places its header widget there).
    void setHeaderHeight(int height);
    // A header widget that scrolls with the items: laid into the header band inside the side insets, its
    // height the band's. None (or a hidden widget) leaves the band empty.
    void setHeaderWidget(QWidget* header);
    int columnCount() const { return columns_; }  // test seam
    // Call after the listing changed: relayout and repaint.
    void reload();
    void reveal(const BrowserRevealRequest& request);

    // Geometry (content coordinates: y from the top of the scrolled content).
    QRect cellRect(int index) const;
    QRect cellRectInViewport(int index) const;
    std::optional<int> indexAt(const QPoint& viewportPoint) const;
    std::pair<int, int> visibleRange() const;  // [first, last) of the cells in view
    // The frames the last paint reported, by entry id (content coordinates).
    const std::map<std::string, QRect>& reportedFrames() const { return frames_; }
    // The entry ids whose frames a content rectangle touches.
    std::set<std::string> idsIntersecting(const QRect& contentRect) const;
    std::optional<QRect> marqueeRect() const { return marquee_; }  // test seam
    // The cell under the pointer, none when the pointer is elsewhere.
    std::optional<int> hoveredIndex() const { return hovered_; }
    QPoint contentOffset() const;
    // Where the last click on a cell was let go (viewport coordinates).
    QPoint lastReleasePoint() const { return lastReleasePoint_; }
    // What screen readers hear of a cell.
    QString cellAccessibleName(int index) const {
        return source_.accessibleName ? source_.accessibleName(index) : QString();
    }
    QString cellAccessibleIdentifier(int index) const {
        return source_.accessibleIdentifier ? source_.accessibleIdentifier(index) : QString();
    }
    bool cellIsSelected(int index) const { return source_.isSelected && source_.isSelected(index); }
    QString cellToolTip(int index) const { return source_.toolTip ? source_.toolTip(index) : QString(); }
    // A screen reader pressed a cell (its default action): reported as `cellActivated`.
    void activateCell(int index);

signals:
    void columnsChanged(int columns);
    void cellPressed(int index, Qt::KeyboardModifiers modifiers, bool wasSelected);
    void cellClicked(int index, Qt::KeyboardModifiers modifiers, bool wasSelected);
    // The second press of a double click on a cell is reported as a press that was not on a selected entry;
    // the double click itself when that second press is let go in the same cell.
    void cellDoubleClicked(int index);
    // The default accessibility action of a cell; the page reads the keyboard's modifiers itself.
    void cellActivated(int index);
    // A press and release less than 5 px apart inside the same cell is a click; the pointer moving 6 px or
    // more with the button held since a press on a cell asks the page to start a drag.
    void dragRequested(int index, const QPoint& viewportPoint);
    void emptySpaceClicked();
    void contextMenuRequested(std::optional<int> index, const QPoint& globalPosition);
    // The menu key (or Shift+F10): the page opens the menu of its active entry.
    void keyboardContextMenuRequested();
    // While a marquee is dragged: the rectangle in content coordinates and whether Ctrl was held at its start.
    void marqueeChanged(const QRect& contentRect, bool additive);
    void marqueeEnded();
    void keyPressed(QKeyEvent* event);
    void scrolled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    // The app's tooltip of the cell under the pointer (below it), or none.
    void showCellTooltip(std::optional<int> index, std::optional<QPoint> pointer = std::nullopt);
    // The part of the cell the tooltip is shown under, or nothing while the pointer is outside it.
    std::optional<QRect> tooltipAnchor(int index, std::optional<QPoint> pointer) const;
    std::optional<QRect> shownTooltipAnchor_;
    void updateLayout();
    int contentHeight() const;
    int columnWidth() const;
    int cellCount() const { return source_.count ? source_.count() : 0; }
    int topInset() const;
    void placeHeader();

    Source source_;
    FilesViewMode mode_ = FilesViewMode::grid;
    int gridItemHeight_ = 210;
    int gridHitCornerRadius_ = 0;
    int headerHeight_ = 0;
    int columns_ = 1;
    std::optional<int> reportedColumns_;  // the count the page last heard
    std::optional<int> hovered_;
    std::map<std::string, QRect> frames_;
    std::optional<QPoint> pressPoint_;  // content coordinates of a press on empty space
    std::optional<int> pressedIndex_;
    QPointF cellPressPoint_;  // viewport coordinates of a press on a cell
    QPoint lastReleasePoint_;
    bool pressedWasSelected_ = false;
    std::optional<int> doubleClickedIndex_;  // the cell of a double click's second press, until it is let go
    // The presses of one run of clicks on a cell: a press soon after and near the last one counts on.
    int countClick(const QMouseEvent* event, int index);
    struct ClickRun {
        int index = -1;
        int count = 0;
        quint64 timestamp = 0;
        QPoint point;
    } clickRun_;
    bool marqueeAdditive_ = false;
    std::optional<QRect> marquee_;
    QPointer<QWidget> header_;
};

// Registers the accessibility factory of the browser (done once by the first browser).
void installBrowserAccessibility();

}  // namespace tessaril::ui::browser

/*
 * Turns a pointer position into a table size and hands it to two callbacks. Move, enter and show
 * events all go through updateHover, which stores the size in rows_ and columns_, repaints and
 * calls onSelect. A press works out its size afresh from its own position and calls onInsert,
 * leaving the stored size alone. Painting reads the stored pair.
 */
#include "ui/editor/MarkdownTableSizeGrid.hpp"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace {
constexpr int kCount = 8;
// Seven pitches and one square give the widget's side, 7 * 25 + 22 = 197, with a gap of 3 between
// squares.
constexpr double kPitch = 25;
constexpr double kSquare = 22;
}  // namespace

MarkdownTableSizeGrid::MarkdownTableSizeGrid(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("markdown.tableSizeGrid"));
    setMouseTracking(true);
    setFixedSize(197, 197);
    setCursor(Qt::ArrowCursor);
}

void MarkdownTableSizeGrid::setSize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    update();
}

std::optional<std::pair<int, int>> MarkdownTableSizeGrid::gridSize(QPointF point) const {
    // The right and bottom edges lie outside.
    if (point.x() < 0 || point.y() < 0 || point.x() >= width() || point.y() >= height()) return std::nullopt;
    // A point in a gap belongs to the square before it: y = 24 gives int(0.96) + 1 = row 1, y = 25
    // gives row 2.
    const int rows = std::min(kCount, int(point.y() / kPitch) + 1);
    const int columns = std::min(kCount, int(point.x() / kPitch) + 1);
    return std::make_pair(rows, columns);
}

void MarkdownTableSizeGrid::updateHover(QPointF point) {
    const auto size = gridSize(point);
    // An unchanged size returns early, so moves inside one square neither repaint nor call
    // onSelect.
    if (!size || (size->first == rows_ && size->second == columns_)) return;
    rows_ = size->first;
    columns_ = size->second;
    update();
    if (onSelect) onSelect(rows_, columns_);
}

void MarkdownTableSizeGrid::mouseMoveEvent(QMouseEvent* event) { updateHover(event->position()); }

void MarkdownTableSizeGrid::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    updateHover(event->position());
}

// A popover that opens under a resting pointer shows, and reports, the size under it at once.
void MarkdownTableSizeGrid::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QPointer<MarkdownTableSizeGrid> self(this);
    // Runs from the event loop after the show, and checks again that the field is still visible by
    // then.
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible()) self->updateHover(self->mapFromGlobal(QCursor::pos()));
    });
}

void MarkdownTableSizeGrid::mousePressEvent(QMouseEvent* event) {
    if (const auto size = gridSize(event->position()); size && onInsert) onInsert(size->first, size->second);
    event->accept();
}

void MarkdownTableSizeGrid::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor on = palette::withOpacity(palette::accent(), 0.8);
    const QColor off = palette::withOpacity(palette::secondaryText(), 0.16);
    for (int r = 0; r < kCount; ++r) {
        for (int c = 0; c < kCount; ++c) {
            QPainterPath square;
            square.addRoundedRect(QRectF(kPitch * c, kPitch * r, kSquare, kSquare), 3, 3);
            painter.fillPath(square, r < rows_ && c < columns_ ? on : off);
        }
    }
}

}  // namespace tessaril::ui::editor

/*
 * Places layout items in a grid by one walk, arrange, which serves both measuring and placing.
 * heightForWidth and sizeHint run it with apply off to learn the height, and setGeometry runs it
 * again with apply on, so the measured and the placed rows come from the same arithmetic.
 */
#include "ui/overview/AdaptiveGridLayout.hpp"

#include <QWidget>

namespace tessaril::ui {

AdaptiveGridLayout::AdaptiveGridLayout(int minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent)
    : QLayout(parent), minimumColumnWidth_(minimumColumnWidth), columnSpacing_(columnSpacing), rowSpacing_(rowSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items still held; an item handed out by takeAt has left the list and belongs
// to the caller.
AdaptiveGridLayout::~AdaptiveGridLayout() {
    for (auto* item : items_) delete item;
}

// With a minimum of 150 and a spacing of 12, a width of 636 gives 648 / 162 = 4 columns, and 635
// gives 3.
int AdaptiveGridLayout::columnsForWidth(int width) const {
    if (fixedColumns_ > 0) return fixedColumns_;
    return std::max(1, (width + columnSpacing_) / (minimumColumnWidth_ + columnSpacing_));
}

void AdaptiveGridLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* AdaptiveGridLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* AdaptiveGridLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    auto* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize AdaptiveGridLayout::sizeHint() const { return {minimumColumnWidth_, heightForWidth(minimumColumnWidth_)}; }

QSize AdaptiveGridLayout::minimumSize() const { return {minimumColumnWidth_, 0}; }

int AdaptiveGridLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void AdaptiveGridLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int AdaptiveGridLayout::arrange(const QRect& rect, bool apply) const {
    const int columns = columnsForWidth(rect.width());
    // Kept fractional so that rounding does not add up over the columns: width 501, three columns
    // and spacing 16 give 156.33, placed at 0, 172 and 344.
    const double cellWidth = (rect.width() - columnSpacing_ * (columns - 1)) / static_cast<double>(columns);
    int y = rect.y();
    std::size_t index = 0;
    std::vector<QLayoutItem*> visible;
    for (auto* item : items_)
        if (!item->isEmpty()) visible.push_back(item);
    while (index < visible.size()) {
        int rowHeight = 0;
        const std::size_t end = std::min(visible.size(), index + static_cast<std::size_t>(columns));
        for (std::size_t i = index; i < end; ++i) {
            auto* item = visible[i];
            const int w = static_cast<int>(cellWidth);
            const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height();
            rowHeight = std::max({rowHeight, h, item->minimumSize().height()});
        }
        for (std::size_t i = index; i < end && apply; ++i) {
            const int column = static_cast<int>(i - index);
            const int x = rect.x() + static_cast<int>(column * (cellWidth + columnSpacing_));
            visible[i]->setGeometry(QRect(x, y, static_cast<int>(cellWidth), rowHeight));
        }
        y += rowHeight;
        index = end;
        // Spacing goes between rows only, so no items give a height of 0.
        if (index < visible.size()) y += rowSpacing_;
    }
    return y - rect.y();
}

}  // namespace tessaril::ui

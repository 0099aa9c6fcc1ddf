/*
 * Builds the header as a row of title cells and replaces the whole row on each setColumns call.
 * Indices listed as sortable become buttons whose click only emits sortRequested; the others
 * become plain labels. The header does not change its own sort state, so the arrow moves when the
 * owner calls setColumns again with the new column and direction. Colours are read while painting,
 * so a change of look shows at the next repaint.
 */
#include "ui/browser/FileBrowserListHeader.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::browser {

namespace {

// One sortable title: the title and, while sorted by it, the direction's arrow.
class HeaderSortButton final : public QAbstractButton {
public:
    HeaderSortButton(const QString& title, bool active, BrowserSortDirection direction, QWidget* parent)
        : QAbstractButton(parent), active_(active), direction_(direction) {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        const std::vector<std::string> values{title.toStdString()};
        attachTooltip(this,
                      QString::fromStdString(L10n::fillPlaceholders(
                          L10n::localizedTemplate("files.sortBy", L10n::currentLanguageCode(), values), values)),
                      TooltipPlacement::bottom);
        setAccessibleName(title);
        // The arrow is only painted, so the direction is also given as text for assistive tools.
        if (active) setAccessibleDescription(direction == BrowserSortDirection::ascending ? "↑" : "↓");
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(uiFont(11, active_ ? QFont::DemiBold : QFont::Normal));
        // The extra 12 matches what paintEvent uses beyond the title: 1 of slack, a gap of 3 and
        // the arrow's 8. Both must measure with the same font, or the title is elided at its own
        // preferred width.
        return {metrics.horizontalAdvance(text()) + (active_ ? 12 : 0), 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(uiFont(11, active_ ? QFont::DemiBold : QFont::Normal));
        const QColor colour = active_ ? palette::withOpacity(palette::primaryText(), 0.62) : palette::secondaryText();
        painter.setPen(colour);
        // Room for the gap and arrow is set aside before eliding, so a long title never pushes the
        // arrow out: a width of 60 leaves 49 for text, and the arrow ends at 49 + 3 + 8 = 60 at
        // the furthest.
        const int available = width() - (active_ ? 11 : 0);
        const QString shown = painter.fontMetrics().elidedText(text(), Qt::ElideRight, available);
        // Measured on the elided text, so the arrow follows the visible title instead of sitting
        // at the cell's right edge.
        const int textWidth = std::min(painter.fontMetrics().horizontalAdvance(shown) + 1, available);
        painter.drawText(QRect(0, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        if (!active_) return;
        // The direction's arrow, 8 points, 3 after the title, in the title's weight and colour.
        const QRectF arrow(textWidth + 3, height() / 2.0 - 4, 8, 8);
        Symbols::paint(painter, arrow, direction_ == BrowserSortDirection::ascending ? "arrow.up" : "arrow.down", 8,
                       colour, 3);
    }

private:
    bool active_;
    BrowserSortDirection direction_;
};

// A title that does not sort, in the secondary colour of the look in force when it paints.
class HeaderTitleLabel final : public QLabel {
public:
    HeaderTitleLabel(const QString& title, QWidget* parent) : QLabel(title, parent) { setFont(uiFont(11)); }

protected:
    void paintEvent(QPaintEvent* event) override {
        // Before "::" the name can only mean the palette namespace, while palette() below is the
        // widget's own method.
        const QColor colour = palette::secondaryText();
        // Setting a palette can itself ask for a repaint, so it is set only when the colour
        // differs; the next paint then finds it equal and stops there.
        if (palette().color(QPalette::WindowText) != colour) {
            QPalette colours = palette();
            colours.setColor(QPalette::WindowText, colour);
            setPalette(colours);
        }
        QLabel::paintEvent(event);
    }
};

}  // namespace

FileBrowserListHeader::FileBrowserListHeader(QWidget* parent) : QWidget(parent) {
    setObjectName("files.listHeader");
    setFixedHeight(28);
    row_ = new QHBoxLayout(this);
    row_->setSpacing(12);
}

void FileBrowserListHeader::setColumns(const QString& nameTitle, const std::vector<QString>& columns,
                                       const std::vector<int>& widths, const std::set<int>& sortableColumns,
                                       std::optional<int> selectedColumn, BrowserSortDirection direction, int leading,
                                       int trailing) {
    // Deleted later, not at once: the owner may call this while handling sortRequested, when the
    // clicked button is still emitting its signal.
    for (auto* cell : cells_) cell->deleteLater();
    // Pointers handed out by cell() before this call must not be kept. The loop below frees the
    // layout items only, which do not own their widgets.
    cells_.clear();
    while (QLayoutItem* item = row_->takeAt(0)) delete item;
    row_->setContentsMargins(leading + 50, 0, trailing + 12, 0);
    std::vector<QString> titles = {nameTitle};
    titles.insert(titles.end(), columns.begin(), columns.end());
    for (int index = 0; index < int(titles.size()); ++index) {
        QWidget* cell;
        if (sortableColumns.count(index)) {
            // An empty selectedColumn equals no index, so no title is active then. A selected
            // column that is not sortable gets a label and shows no arrow.
            auto* button = new HeaderSortButton(titles[size_t(index)], selectedColumn == index, direction, this);
            connect(button, &QAbstractButton::clicked, this, [this, index] { emit sortRequested(index); });
            cell = button;
        } else {
            cell = new HeaderTitleLabel(titles[size_t(index)], this);
        }
        cell->setObjectName(QStringLiteral("files.listHeader.%1").arg(index));
        if (index == 0) {
            row_->addWidget(cell, 1);
        } else {
            // The name has no entry in widths, so the index shifts by one: title 2 takes
            // widths[1]. The caller must pass at least one width per column, since the access is
            // unchecked.
            cell->setFixedWidth(widths[size_t(index - 1)]);
            row_->addWidget(cell, 0);
        }
        cells_.push_back(cell);
    }
}

QWidget* FileBrowserListHeader::cell(int index) const {
    // With two columns the valid indices are 0 to 2; anything else, or any index before the first
    // setColumns, gives null.
    return index >= 0 && index < int(cells_.size()) ? cells_[size_t(index)] : nullptr;
}

void FileBrowserListHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::withOpacity(palette::primaryText(), 0.035));
}

}  // namespace tessaril::ui::browser

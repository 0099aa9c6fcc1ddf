/*
 * Builds the filtered tag list and draws its rows. makeTagRowList() and makeTagListPanel() put the
 * widgets together; TagRowListing::refresh() then filters the tags through tagMatchesSearch() and
 * either sets the row count anew or hands the rows already made to the caller's mark function.
 * TagCheckRow paints one row. The rows use one shared TooltipPresenter, so a row hides a tooltip
 * only while it is the presenter's owner.
 */
#include "ui/window/SheetRows.hpp"

#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/search/SearchText.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/VisibleRowList.hpp"

namespace tessaril::ui {

QString sheetText(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

QString sheetTemplate(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

bool tagMatchesSearch(const std::string& name, const std::string& search) {
    // Case-insensitive as the user's locale folds case.
    return search.empty() ||
           search::text::caseFoldedInSystemLocale(name).find(search::text::caseFoldedInSystemLocale(search)) != std::string::npos;
}

VisibleRowList* makeTagRowList(const QString& prefix, const QString& accessibleName, QWidget* parent) {
    VisibleRowList::Metrics metrics;
    metrics.rowHeight = 32;
    metrics.spacing = 2;
    metrics.padding = QMargins(12, 12, 12, 12);
    auto* list = new VisibleRowList(metrics, parent);
    list->setObjectName(prefix + ".list");
    list->setAccessibleName(accessibleName);
    // The panel behind the list paints the fill.
    list->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    list->viewport()->setAutoFillBackground(false);
    list->content()->setObjectName(prefix + ".rows");
    // The selector names this one widget, with the dot escaped because a bare dot would start a
    // class selector; a plain rule would cascade to the rows inside.
    list->content()->setStyleSheet(QString("QWidget#%1\\.rows { background: transparent; }").arg(prefix));
    return list;
}

QWidget* makeTagListPanel(VisibleRowList* list, const QString& prefix, QWidget* parent) {
    auto* panel = new ContinuousCornerFrame(8, parent);
    panel->setObjectName(prefix + ".panel");
    panel->setFill([] { return palette::withOpacity(palette::primaryText(), 0.035); });
    panel->setBackdrop([] { return palette::themeChromeColor(); });
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    list->setParent(panel);
    column->addWidget(list);
    return panel;
}

// shown_ holds indexes into tags: with the tags alpha, beta, gamma and the search "et" it becomes
// {1}, and tagIndex(0) returns 1. It is rebuilt only for another search or after reset(), so
// reset() has to come before the first refresh with different tags, or the old indexes would be
// used on the new ones.
void TagRowListing::refresh(VisibleRowList& list, const std::vector<VaultTag>& tags, const std::string& search,
                            bool isLoading, QWidget& spinner, QLabel& empty, const Mark& mark) {
    const bool searchChanged = !listed_ || listed_->search != search;
    if (searchChanged) {
        shown_.clear();
        for (std::size_t index = 0; index < tags.size(); ++index)
            if (tagMatchesSearch(tags[index].name, search)) shown_.push_back(index);
    }
    const bool anyShown = !shown_.empty();
    spinner.setVisible(isLoading);
    empty.setVisible(!isLoading && !anyShown);
    const bool endShown = isLoading || !anyShown;
    // Reading listed_ is allowed here because searchChanged is true whenever it is empty.
    if (searchChanged || listed_->endShown != endShown) {
        list.footer()->setVisible(endShown);
        // The same search keeps the place (only the end below changed); another one starts from the top.
        list.setRowCount(static_cast<int>(shown_.size()), listed_ && listed_->search == search);
        listed_ = Listed{search, endShown};
        return;
    }
    // The rows stay as they are and only their marks change. The tagIndex property has to hold the
    // position in tags, not in the filtered list; a row without it would read as 0 and get the
    // first tag's mark.
    for (auto* row : list.madeRows()) mark(static_cast<TagCheckRow*>(row), tags[row->property("tagIndex").toULongLong()]);
}

TagCheckRow::TagCheckRow(QWidget* parent) : QAbstractButton(parent) {
    setFixedHeight(32);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
}

void TagCheckRow::setSymbol(const std::string& symbol, bool accented) {
    // Marks are set again on later refreshes, so an unchanged one returns without a repaint.
    if (symbol == symbol_ && accented == accented_) return;
    symbol_ = symbol;
    accented_ = accented;
    update();
}

void TagCheckRow::setTrailing(const QString& text, const QString& tooltip) {
    trailing_ = text;
    trailingTooltip_ = tooltip;
    // Not the row's own tooltip: that would show over the whole row. Moves over the text show it instead.
    setMouseTracking(!tooltip.isEmpty());
    update();
}

QRect TagCheckRow::trailingRect() const {
    if (trailing_.isEmpty()) return {};
    // The font must be the one paintEvent() uses for this text, or the width kept for it and the
    // tooltip's area no longer fit. The 4 extra points lie left of the right-aligned text.
    const int trailingWidth = QFontMetrics(uiFont(11)).horizontalAdvance(trailing_) + 4;
    return QRect(width() - trailingWidth, 0, trailingWidth, height());
}

void TagCheckRow::followPointer(const QPoint& position) {
    auto& presenter = TooltipPresenter::shared();
    const QRect anchor = trailingRect();
    if (trailingTooltip_.isEmpty() || !anchor.contains(position)) {
        if (presenter.owner() == this) presenter.hide();
        return;
    }
    // Further moves over the text leave a showing tooltip alone instead of starting it again.
    if (presenter.owner() == this && presenter.isShowing()) return;
    presenter.show(trailingTooltip_, QRect(mapToGlobal(anchor.topLeft()), anchor.size()), window(), this,
                   tooltipScope(this), TooltipPlacement::bottom);
}

void TagCheckRow::mouseMoveEvent(QMouseEvent* event) {
    followPointer(event->position().toPoint());
    QAbstractButton::mouseMoveEvent(event);
}

void TagCheckRow::leaveEvent(QEvent* event) {
    if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
    QAbstractButton::leaveEvent(event);
}

// A row hidden under a resting pointer would otherwise leave its tooltip up.
void TagCheckRow::hideEvent(QHideEvent* event) {
    if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
    QAbstractButton::hideEvent(event);
}

QSize TagCheckRow::sizeHint() const { return {300, 32}; }

void TagCheckRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    const QColor symbolColour =
        accented_ ? palette::accent() : palette::withOpacity(palette::secondaryText(), 0.7);
    Symbols::paint(painter, QRectF(0, 0, 22, height()), symbol_, 16, symbolColour);
    QFont trailingFont = uiFont(11);
    const QRect trailingArea = trailingRect();
    const int trailingWidth = trailingArea.width();
    // The name starts after the 22-point symbol column and a gap of 10, and keeps 10 free before
    // the trailing text: a 300-wide row with a trailing width of 40 leaves 300 - 32 - 40 - 10 =
    // 218.
    const QRect nameRect(32, 0, width() - 32 - trailingWidth - 10, height());
    painter.setFont(uiFont(13));
    painter.setPen(palette::primaryText());
    painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, nameRect.width()));
    if (!trailing_.isEmpty()) {
        painter.setFont(trailingFont);
        painter.setPen(palette::secondaryText());
        painter.drawText(trailingArea, Qt::AlignVCenter | Qt::AlignRight, trailing_);
    }
}

void paintPickerFolderArtwork(QPainter& painter, const QRectF& frame, double opacity) {
    static const QIcon icon = QIcon::fromTheme("folder");
    painter.save();
    // Multiplies into the painter's opacity: a painter at 0.5 and an argument of 0.5 give 0.25.
    painter.setOpacity(painter.opacity() * opacity);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre = frame.center();
    const double scale = frame.width() / 32.0;
    if (!icon.isNull()) {
        // Fitted within 32 × 28, then 1.25 times that about the centre.
        const QSizeF fitted = QSizeF(32, 28) * scale * 1.25;
        // A 32 × 32 frame gives a box of 40 × 35, so the icon can reach 4 past the frame on the
        // left and right and 1.5 above and below; the caller needs that room.
        icon.paint(&painter, QRectF(centre - QPointF(fitted.width() / 2, fitted.height() / 2), fitted).toRect());
    } else {
        Symbols::paint(painter, frame, "folder", 28 * scale, palette::accent());
    }
    painter.restore();
}

}  // namespace tessaril::ui

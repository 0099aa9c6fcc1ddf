#include "ui/kit/VisibleRowList.hpp"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>

#include <algorithm>
#include <optional>

namespace tessaril::ui {

namespace {

// The widgets of a row that Tab stops at, in the order they were made.
std::vector<QWidget*> focusStops(QWidget* row) {
    std::vector<QWidget*> stops;
    if (row->focusPolicy() & Qt::TabFocus) stops.push_back(row);
    for (auto* child : row->findChildren<QWidget*>())
        if (child->focusPolicy() & Qt::TabFocus) stops.push_back(child);
    return stops;
}

bool holds(QWidget* row, QWidget* widget) { return widget && (widget == row || row->isAncestorOf(widget)); }

}  // namespace

VisibleRowList::VisibleRowList(Metrics metrics, QWidget* parent) : QScrollArea(parent), metrics_(metrics) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(this);
    content_->setAutoFillBackground(false);
    setWidget(content_);
    content_->installEventFilter(this);
    viewport()->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeRows(); });
    // A row reached with the keyboard comes into view, which makes its neighbours for the next key. A click
    // leaves the list still, or the button would move away from under the pointer before the release.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now || !content_->isAncestorOf(now) || restoringFocus_) return;
        if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
        for (const auto& [index, row] : made_)
            if (holds(row, now)) return scrollToRow(index);
    });
}

void VisibleRowList::setRowCount(int count, bool keepPlace) {
    const auto focused = keepPlace ? focusSpot() : FocusSpot();
    for (auto& [index, row] : made_) retire(row);
    made_.clear();
    count_ = std::max(0, count);
    const int height = contentHeight();
    content_->setMinimumHeight(height);
    content_->resize(viewport()->width(), std::max(height, viewport()->height()));
    if (!keepPlace) verticalScrollBar()->setValue(0);
    placeRows();
    restoreFocus(focused);
}

void VisibleRowList::remakeRows() {
    const auto focused = focusSpot();
    for (auto& [index, row] : made_) retire(row);
    made_.clear();
    placeRows();
    restoreFocus(focused);
}

VisibleRowList::FocusSpot VisibleRowList::focusSpot() const {
    QWidget* focus = QApplication::focusWidget();
    for (const auto& [index, row] : made_) {
        if (!holds(row, focus)) continue;
        const auto stops = focusStops(row);
        const auto at = std::find(stops.begin(), stops.end(), focus);
        return std::make_pair(index, static_cast<std::size_t>(at - stops.begin()));
    }
    return std::nullopt;
}

void VisibleRowList::restoreFocus(const FocusSpot& spot) {
    // The same stop of the row made again, or the last one when the row has fewer now.
    if (!spot) return;
    const auto found = made_.find(spot->first);
    if (found == made_.end()) return;
    const auto stops = focusStops(found->second);
    if (stops.empty()) return;
    // The row is where it was: the list stays still.
    restoringFocus_ = true;
    stops[std::min(spot->second, stops.size() - 1)]->setFocus(Qt::OtherFocusReason);
    restoringFocus_ = false;
}

QWidget* VisibleRowList::row(int index) const {
    const auto found = made_.find(index);
    return found == made_.end() ? nullptr : found->second;
}

std::vector<QWidget*> VisibleRowList::madeRows() const {
    std::vector<QWidget*> rows;
    rows.reserve(made_.size());
    for (const auto& [index, row] : made_) rows.push_back(row);
    return rows;
}

void VisibleRowList::scrollToRow(int index) {
    if (index < 0 || index >= count_) return;
    auto* bar = verticalScrollBar();
    const int top = rowTop(index);
    const int bottom = top + metrics_.rowHeight;
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height())
        bar->setValue(bottom - viewport()->height());
}

void VisibleRowList::setFooter(QWidget* footer) {
    if (footer_ && footer_ != footer) footer_->deleteLater();
    footer_ = footer;
    if (footer_) footer_->setParent(content_);
    setRowCount(count_, true);
}

bool VisibleRowList::eventFilter(QObject* watched, QEvent* event) {
    // A new width lays the rows out again; a taller list shows more of them.
    if (event->type() == QEvent::Resize && (watched == content_ || watched == viewport())) placeRows();
    return QScrollArea::eventFilter(watched, event);
}

int VisibleRowList::contentHeight() const {
    if (footer_ && !footer_->isHidden())
        return (count_ > 0 ? rowTop(count_) : metrics_.padding.top()) +
               std::max(footer_->minimumHeight(), footer_->sizeHint().height()) + metrics_.padding.bottom();
    return (count_ > 0 ? rowTop(count_ - 1) + metrics_.rowHeight : metrics_.padding.top()) + metrics_.padding.bottom();
}

void VisibleRowList::retire(QWidget* row) {
    // The row may hold the button being clicked, so it goes once the event is done; until then it stands
    // outside the sheet, where no lookup by name finds it. A focus inside it stays in the list rather than
    // jumping to the next control.
    if (holds(row, QApplication::focusWidget()) && focusPolicy() != Qt::NoFocus) setFocus(Qt::OtherFocusReason);
    row->setProperty("retired", true);
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
}

void VisibleRowList::placeRows() {
    const qreal step = metrics_.rowHeight + metrics_.spacing;
    const int width = std::max(0, content_->width() - metrics_.padding.left() - metrics_.padding.right());
    const int top = verticalScrollBar()->value() - metrics_.padding.top();
    const int first = std::max(0, static_cast<int>(top / step) - metrics_.rowsBeyondView);
    const int last = std::min(count_ - 1, static_cast<int>((top + viewport()->height()) / step) + metrics_.rowsBeyondView);
    for (auto it = made_.begin(); it != made_.end();) {
        if (it->first >= first && it->first <= last) {
            ++it;
            continue;
        }
        retire(it->second);
        it = made_.erase(it);
    }
    bool madeAny = false;
    for (int index = first; index <= last && makeRow; ++index) {
        QWidget*& row = made_[index];
        if (!row) {
            row = makeRow(index, content_);
            madeAny = true;
        }
        row->setGeometry(metrics_.padding.left(), rowTop(index), width, metrics_.rowHeight);
        row->show();
    }
    if (madeAny) orderFocus();
    if (footer_ && !footer_->isHidden()) {
        const int footerTop = count_ > 0 ? rowTop(count_) : metrics_.padding.top();
        footer_->setGeometry(metrics_.padding.left(), footerTop, width,
                             std::max(footer_->minimumHeight(), footer_->sizeHint().height()));
    }
}

void VisibleRowList::orderFocus() {
    // Rows are made in the order they scroll into view; Tab takes them in the list's order, right after the list.
    if (focusPolicy() == Qt::NoFocus) return;
    QWidget* previous = this;
    for (const auto& [index, row] : made_)
        for (auto* stop : focusStops(row)) {
            QWidget::setTabOrder(previous, stop);
            previous = stop;
        }
}

}  // namespace tessaril::ui

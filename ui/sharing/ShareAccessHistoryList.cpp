/*
 * Turns a list of access events into painted rows that open their address for copying. Events
 * enter through setEvents, which keeps a formatted text set beside each event; the delegate reads
 * both through data() by role and draws them. A left click on an address makes the list open the
 * delegate's editor over the painted text, so painting, hit testing and editor placement share one
 * font and one geometry. The two vectors in the model must stay the same length and order, because
 * a row number indexes both.
 */
#include "ui/sharing/ShareAccessHistoryList.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

// Compares the contents as well as the id, so an event delivered again with a new duration or byte
// count counts as changed and setEvents does not skip it.
bool sameEvent(const SharePackageAccessEvent& a, const SharePackageAccessEvent& b) {
    return a.id == b.id && a.occurredAt == b.occurredAt && a.remoteAddress == b.remoteAddress &&
           a.eventType == b.eventType && a.durationMilliseconds == b.durationMilliseconds && a.bytesSent == b.bytesSent;
}

// Used for painting, for the height of addressRect, for the click width and for the editor. A
// different font in one of them would make the click area or the opened field disagree with the
// painted address.
QFont addressFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

}  // namespace

// Formatted once per event and stored, so painting a row while scrolling does no date formatting.
// The price is that the texts go stale when the language changes, which refreshTexts repairs.
ShareAccessEventModel::Texts ShareAccessEventModel::textsOf(const SharePackageAccessEvent& event) {
    return {QString::fromStdString(shareDateText(event.occurredAt)), QString::fromStdString(shareTimeText(event.occurredAt)),
            QString::fromStdString(event.detailText())};
}

void ShareAccessEventModel::setEvents(const std::vector<SharePackageAccessEvent>& events) {
    const auto same = [](const auto& a, const auto& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameEvent);
    };
    // Returning here avoids a model reset, which would lose the current row and close an open
    // address field on a reload that brought nothing new.
    if (same(events, events_)) return;
    // Newer events in front of the known ones (a reload after new visits): only they are added.
    if (!events_.empty() && events.size() > events_.size()) {
        // With 3 known events and 5 delivered, added is 2: delivered events 2 to 4 must equal the
        // known 0 to 2, and rows 0 to 1 are inserted. A list that gains a new event but drops its
        // oldest keeps its size, so it takes the reset below.
        const std::size_t added = events.size() - events_.size();
        if (std::equal(events_.begin(), events_.end(), events.begin() + static_cast<std::ptrdiff_t>(added), sameEvent)) {
            // The last row is inclusive, hence the minus one. Both vectors must be extended before
            // endInsertRows, since views may ask for the new rows' data from then on.
            beginInsertRows({}, 0, static_cast<int>(added) - 1);
            events_.insert(events_.begin(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(added));
            std::vector<Texts> texts;
            for (std::size_t i = 0; i < added; ++i) texts.push_back(textsOf(events[i]));
            texts_.insert(texts_.begin(), texts.begin(), texts.end());
            endInsertRows();
            return;
        }
    }
    beginResetModel();
    events_ = events;
    texts_.clear();
    texts_.reserve(events_.size());
    for (const auto& event : events_) texts_.push_back(textsOf(event));
    endResetModel();
}

void ShareAccessEventModel::refreshTexts() {
    for (std::size_t i = 0; i < events_.size(); ++i) texts_[i] = textsOf(events_[i]);
    // An empty model has no first or last index to report, so the signal is left out. No roles are
    // named, which tells views that all of them may have changed.
    if (!events_.empty()) emit dataChanged(index(0), index(static_cast<int>(events_.size()) - 1));
}

int ShareAccessEventModel::rowCount(const QModelIndex& parent) const {
    // A flat list: an item has no children, so a valid parent yields 0.
    return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

// Editable only so that the address can open as selectable text; nothing is ever written back.
Qt::ItemFlags ShareAccessEventModel::flags(const QModelIndex& index) const {
    return QAbstractListModel::flags(index) | (index.isValid() ? Qt::ItemIsEditable : Qt::NoItemFlags);
}

QVariant ShareAccessEventModel::data(const QModelIndex& index, int role) const {
    // An index kept from before a reset may point past the end; it gets an empty value instead of
    // an out-of-range read.
    if (!index.isValid() || index.row() >= static_cast<int>(events_.size())) return {};
    const auto row = static_cast<std::size_t>(index.row());
    switch (role) {
        case dateRole: return texts_[row].date;
        case timeRole: return texts_[row].time;
        case addressRole: return QString::fromStdString(events_[row].remoteAddress);
        case detailRole: return texts_[row].detail;
        case idRole: return QString::fromStdString(events_[row].id);
        case Qt::AccessibleTextRole:
        case Qt::DisplayRole:
            // The whole row as one sentence, in the form "date time, address, detail". The
            // delegate paints from the separate roles instead.
            return texts_[row].date + " " + texts_[row].time + ", " + QString::fromStdString(events_[row].remoteAddress) +
                   ", " + texts_[row].detail;
        default: return {};
    }
}

void ShareAccessEventDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The view hands the same painter to row after row, so the font and pen set here are restored
    // at the end.
    painter->save();
    const QRect r = option.rect;
    const QRect inner = r.adjusted(12, 10, -12, -10);
    const QRect timeColumn(inner.left(), inner.top(), 82, inner.height());
    // QRect::right() is the last pixel inside, hence the +1. For a row 300 wide at 0, inner spans
    // 12 to 287, the time column 12 to 93 and the detail column 110 to 287, which is 178 wide.
    const QRect detailColumn(timeColumn.right() + 1 + 16, inner.top(), inner.right() - timeColumn.right() - 16, inner.height());
    const auto line = [&](const QRect& column, int y, const QFont& font, const QColor& colour, const QString& text) {
        painter->setFont(font);
        painter->setPen(colour);
        const QFontMetrics metrics(font);
        const QRect box(column.left(), y, column.width(), metrics.height());
        painter->drawText(box, Qt::AlignLeft | Qt::AlignTop, metrics.elidedText(text, Qt::ElideRight, column.width()));
        // Returns the top of the next line, 4 pixels below this one, so the second line of a
        // column follows the height of the first line's font.
        return box.bottom() + 1 + 4;
    };
    int y = line(timeColumn, inner.top(), uiFont(11, QFont::Medium), primaryText(), index.data(ShareAccessEventModel::dateRole).toString());
    line(timeColumn, y, uiFont(10), secondaryText(), index.data(ShareAccessEventModel::timeRole).toString());
    y = line(detailColumn, inner.top(), addressFont(), primaryText(), index.data(ShareAccessEventModel::addressRole).toString());
    line(detailColumn, y, uiFont(10), secondaryText(), index.data(ShareAccessEventModel::detailRole).toString());
    painter->setPen(withOpacity(secondaryText(), 0.25));
    painter->drawLine(r.left() + 22, r.bottom(), r.right(), r.bottom());
    painter->restore();
}

// Must give the same left edge and width as the detail column in paint: for a row 300 wide, 12 +
// 82 + 16 = 110 and 287 - 110 + 1 = 178. Change the margins, the 82 or the 16 in both places.
QRect ShareAccessEventDelegate::addressRect(const QRect& row) {
    const QRect inner = row.adjusted(12, 10, -12, -10);
    const int left = inner.left() + 82 + 16;
    return QRect(left, inner.top(), inner.right() - left + 1, QFontMetrics(addressFont()).height());
}

// Frame, margins and background are taken away so that the field sits in the row like painted
// text. Read-only still allows selecting and copying.
QWidget* ShareAccessEventDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* field = new QLineEdit(parent);
    field->setObjectName("shares.history.address");
    field->setReadOnly(true);
    field->setFrame(false);
    field->setFont(addressFont());
    field->setTextMargins(0, 0, 0, 0);
    field->setContentsMargins(0, 0, 0, 0);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, primaryText());
    field->setPalette(palette);
    return field;
}

void ShareAccessEventDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* field = qobject_cast<QLineEdit*>(editor)) field->setText(index.data(ShareAccessEventModel::addressRole).toString());
}

// Deliberately empty: the view commits an editor's contents when it closes, and the inherited
// version would pass them to the model.
void ShareAccessEventDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void ShareAccessEventDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const {
    editor->setGeometry(addressRect(option.rect));
}

QSize ShareAccessEventDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The same height for each row, which setUniformItemSizes in the list relies on: the view
    // measures one item and assumes the rest match.
    return {option.rect.width(), rowHeight};
}

ShareAccessHistoryList::ShareAccessHistoryList(QWidget* parent) : QListView(parent), model_(new ShareAccessEventModel(this)) {
    setModel(model_);
    setItemDelegate(new ShareAccessEventDelegate(this));
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows are read, not chosen: only the address is selectable, as text.
    setSelectionMode(QAbstractItemView::NoSelection);
    // Only a click on an address opens it (mousePressEvent); nothing else is editable.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
}

void ShareAccessHistoryList::keyPressEvent(QKeyEvent* event) {
    // The address is the one text worth taking along.
    if (event->matches(QKeySequence::Copy) && currentIndex().isValid()) {
        // Handled before the base class, whose own copy would put the row's whole display text on
        // the clipboard. The current index still moves under NoSelection, so it names the row to
        // copy from.
        QApplication::clipboard()->setText(currentIndex().data(ShareAccessEventModel::addressRole).toString());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void ShareAccessHistoryList::mousePressEvent(QMouseEvent* event) {
    // The base class runs first so that the pressed row becomes current before an editor opens on
    // it.
    QListView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) return;
    const QString address = index.data(ShareAccessEventModel::addressRole).toString();
    QRect text = ShareAccessEventDelegate::addressRect(visualRect(index));
    // Narrows the click area from the full column to the text: in a column 178 wide, an address
    // measuring 90 reacts over 92 pixels. A longer, elided address keeps the column's width.
    text.setWidth(std::min(text.width(), QFontMetrics(addressFont()).horizontalAdvance(address) + 2));
    if (!text.contains(event->position().toPoint())) return;
    // The field opens under the pointer with the address selected, ready for the system's copy.
    edit(index);
    // edit() returns no widget, so the open editor is fetched by its index; the cast also covers
    // the case where none was opened.
    if (auto* field = qobject_cast<QLineEdit*>(indexWidget(index))) {
        field->setFocus(Qt::MouseFocusReason);
        field->selectAll();
    }
}

void ShareAccessHistoryList::changeEvent(QEvent* event) {
    // The model stores finished strings, so they are formatted again here rather than waiting for
    // the next setEvents.
    if (event->type() == QEvent::LanguageChange) model_->refreshTexts();
    QListView::changeEvent(event);
}

}  // namespace tessaril::ui

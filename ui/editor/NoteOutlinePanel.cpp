#include "ui/editor/NoteOutlinePanel.hpp"

#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"

namespace tessaril::ui::editor {

namespace {

QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

constexpr int kAnchorRole = Qt::UserRole;
constexpr int kLevelRole = Qt::UserRole + 1;
constexpr int kSelectedRole = Qt::UserRole + 2;
constexpr int kIdentifierRole = Qt::UserRole + 3;

// One heading: its text on one line at its level's indentation, the accent colour when it was chosen last,
// a soft highlight under the pointer.
class OutlineRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // Each row is 33 high with 1 point between rows; its width is the list's, whatever that is now (a width
        // given here would stay, since every row is the same size).
        return QSize(0, NoteOutlinePanel::kRowHeight + 1);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The shared hover highlight (label colour, 10 %) sits 10 points in from the leading edge, as the row's
        // button; the column's trailing padding lies outside the rows.
        const QRectF cell(option.rect.x(), option.rect.y(), option.rect.width(), NoteOutlinePanel::kRowHeight);
        const QRectF row = cell.adjusted(10, 0, 0, 0);
        if (option.state & QStyle::State_MouseOver)
            paintPresentationControlHover(*painter, row, palette::primaryText());
        const int indent = NoteOutlinePanel::indentation(index.data(kLevelRole).toInt());
        const QRectF text = cell.adjusted(10 + indent, 0, -12, 0);
        painter->setFont(uiFont(13));
        painter->setPen(index.data(kSelectedRole).toBool() ? palette::accent() : palette::primaryText());
        const QString title = painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                                 static_cast<int>(std::max(0.0, text.width())));
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, title);
        painter->restore();
    }
};

}  // namespace

int NoteOutlinePanel::indentation(int level) { return 14 + 16 * std::clamp(level - 1, 0, 8); }

NoteOutlinePanel::NoteOutlinePanel(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("markdown.outline"));
    setAutoFillBackground(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    // One column scrolls as a whole: title, empty text and rows, 1 apart, with 7 to spare at the trailing
    // edge and 14 below the last row.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("markdown.outlineContent"));
    auto* column = new QVBoxLayout(content);
    // (Each row carries its 1-point gap below it, so the last row's gap is the first point of the 14.)
    column->setContentsMargins(0, 0, 7, 13);
    column->setSpacing(1);
    title_ = new QLabel(content);
    title_->setObjectName(QStringLiteral("markdown.outline.title"));
    title_->setContentsMargins(14, 15, 14, 10);
    title_->setFont(uiFont(12));
    column->addWidget(title_);
    empty_ = new QLabel(content);
    empty_->setObjectName(QStringLiteral("markdown.outlineEmpty"));
    empty_->setContentsMargins(14, 0, 14, 0);
    empty_->setWordWrap(true);
    empty_->setFont(uiFont(13));
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(empty_);
    // The rows never scroll on their own: the list is as tall as its rows, and a wheel over it, which it
    // cannot use, goes on to the column.
    list_ = new QListWidget(content);
    list_->setObjectName(QStringLiteral("markdown.outlineList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setAutoScroll(false);
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setSpacing(0);
    list_->setItemDelegate(new OutlineRowDelegate(list_));
    list_->viewport()->setAutoFillBackground(false);
    column->addWidget(list_);
    column->addStretch();
    setWidget(content);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* row) {
        const QString anchor = row->data(kAnchorRole).toString();
        setSelectedHeading(anchor);
        emit headingChosen(anchor);
    });
    // The row the keys move to comes into view, as the list would scroll to it on its own.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* row) {
        if (!row) return;
        const QRect place = list_->visualItemRect(row).translated(list_->pos());
        ensureVisible(place.center().x(), place.center().y(), 0, place.height() / 2 + 1);
    });
    refresh();
}

void NoteOutlinePanel::setEntries(const QList<markdown::MarkdownOutlineEntry>& entries) {
    entries_ = entries;
    refresh();
}

void NoteOutlinePanel::setSelectedHeading(std::optional<QString> anchor) {
    selected_ = std::move(anchor);
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* row = list_->item(i);
        row->setData(kSelectedRole, selected_ && row->data(kAnchorRole).toString() == *selected_);
    }
}

void NoteOutlinePanel::refresh() {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    setPalette(colours);
    QPalette listColours = list_->palette();
    listColours.setColor(QPalette::Base, palette::themeChromeColor());
    list_->setPalette(listColours);
    for (QLabel* label : {title_, empty_}) {
        QPalette secondary = label->palette();
        secondary.setColor(QPalette::WindowText, palette::secondaryText());
        label->setPalette(secondary);
    }
    title_->setText(l10n("大纲"));
    empty_->setText(l10n("markdown.outline.empty"));
    list_->clear();
    for (const auto& entry : entries_) {
        const QString title = entry.title.isEmpty() ? l10n("markdown.outline.untitled") : entry.title;
        auto* row = new QListWidgetItem(title, list_);
        row->setData(kAnchorRole, entry.anchor);
        row->setData(kLevelRole, entry.level);
        row->setData(kIdentifierRole, QStringLiteral("markdown.outline.") + entry.anchor);
        row->setData(Qt::AccessibleTextRole, title);
        row->setToolTip(title);
    }
    setSelectedHeading(selected_);
    // Exactly as tall as its rows (33 and the gap below each), so that it has nothing to scroll itself.
    list_->setFixedHeight(static_cast<int>(entries_.size()) * (kRowHeight + 1));
    list_->setVisible(!entries_.isEmpty());
    empty_->setVisible(entries_.isEmpty());
}

NoteOutlineResizeHandle::NoteOutlineResizeHandle(std::function<double()> storedWidth, std::function<void(double)> setWidth,
                                                 QWidget* parent)
    : QFrame(parent), storedWidth_(std::move(storedWidth)), setWidth_(std::move(setWidth)) {
    setObjectName(QStringLiteral("markdown.outlineHandle"));
    retranslateOnLanguageChange(this, [this] { setAccessibleName(l10n("调整大纲宽度")); });
    setFixedWidth(9);
    setCursor(Qt::SplitHCursor);
}

void NoteOutlineResizeHandle::follow(QWidget* edge) {
    edge_ = edge;
    edge->installEventFilter(this);
}

bool NoteOutlineResizeHandle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edge_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
            setGeometry(edge_->x() - 4, edge_->y(), 9, edge_->height());
            setVisible(edge_->isVisible());
            raise();
            break;
        case QEvent::Hide: hide(); break;
        default: break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void NoteOutlineResizeHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRectF(width() / 2.0 - 0.5, 0, 1, height()), palette::separatorColor());
}

void NoteOutlineResizeHandle::mousePressEvent(QMouseEvent* event) {
    pressX_ = event->globalPosition().x();
    dragStart_.reset();
}

void NoteOutlineResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const double dx = event->globalPosition().x() - pressX_;
    if (!dragStart_ && std::abs(dx) < 2) return;
    // From the width stored at the start, even one outside the bounds that the panel is drawn within.
    if (!dragStart_) dragStart_ = storedWidth_();
    setWidth_(std::clamp(*dragStart_ + dx, 150.0, 420.0));
}

void NoteOutlineResizeHandle::mouseReleaseEvent(QMouseEvent*) { dragStart_.reset(); }

}  // namespace tessaril::ui::editor

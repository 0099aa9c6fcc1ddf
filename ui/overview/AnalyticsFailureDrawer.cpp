/*
 * Turns a list of failures into painted cards and lays real text labels over the card under the
 * pointer. setFailures hands the list to the model, whose reset clears the delegate's cached
 * heights and the drawer's record of the open row. Measuring, painting and the overlay start from
 * the same layoutEntry result, so their spacing has to change together. Mouse moves over the list
 * reach the drawer's event filter, which opens a persistent editor on the hovered row; painting
 * then leaves out the two texts that this editor shows.
 */
#include "ui/overview/AnalyticsFailureDrawer.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

QString localizedText(std::string_view key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// kPadding lies inside a card, kSide beside the cards and around the header, kGap between two
// cards.
constexpr int kPadding = 14;
constexpr int kSide = 22;
constexpr int kGap = 12;

// Lines of `text` laid out in `width`, at most `maxLines`; the last kept line is cut with an ellipsis.
QStringList wrappedLines(const QString& text, const QFont& font, double width, int maxLines) {
    // A maxLines of 0 means no limit. The result has at least one line, so an empty text still
    // counts as one line in the sums of layoutEntry.
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The line is broken when its width is set, so its length can be read only after this
        // call.
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
        if (maxLines > 0 && lines.size() == maxLines) {
            // If text is left over, everything from this line's start is elided, not just the
            // line, or no ellipsis would appear. With a limit of 2 and text for three lines, line
            // two is rebuilt from its own start to the end of the text and cut to the width.
            if (line.textStart() + line.textLength() < text.size()) {
                const QFontMetricsF metrics(font);
                lines.back() = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            }
            break;
        }
    }
    layout.endLayout();
    if (lines.isEmpty()) lines << QString();
    return lines;
}

struct EntryLayout {
    QStringList name, message, action;
    double height = 0;
};

EntryLayout layoutEntry(const AnalyticsFailure& failure, double width) {
    EntryLayout entry;
    const double inner = width - 2 * kPadding;
    const QFont nameFont = uiFont(13, QFont::Medium);
    // The task name is drawn on the first name line at the right, so the name wraps in what
    // remains. With inner at 428 and a task text 72 wide, the name gets 428 − 80 = 348; a very
    // long task name still leaves it 60.
    const double taskWidth = QFontMetricsF(uiFont(11)).horizontalAdvance(QString::fromStdString(failure.taskName)) + 8;
    entry.name = wrappedLines(QString::fromStdString(failure.itemName), nameFont, std::max(60.0, inner - taskWidth), 2);
    entry.message = wrappedLines(failureText(failure, "message"), uiFont(12), inner, 0);
    entry.action = wrappedLines(failureText(failure, "action"), uiFont(12), inner, 0);
    const double nameLine = QFontMetricsF(nameFont).lineSpacing();
    const double line = QFontMetricsF(uiFont(12)).lineSpacing();
    // From top to bottom: padding, name, title and code on one line, message, action, padding,
    // with 8 between the blocks. Two name lines of 16, three message lines and one action line of
    // 15 give 14 + 32 + 8 + 15 + 8 + 45 + 8 + 15 + 14 = 159.
    entry.height = kPadding + entry.name.size() * nameLine + 8 + line + 8 + entry.message.size() * line + 8 +
                   entry.action.size() * line + kPadding;
    return entry;
}

// Where the explanation and the action of an entry lie, relative to the entry's rectangle.
struct SelectableLines {
    QRectF message, action;
};

SelectableLines selectableLines(const EntryLayout& entry) {
    const QFontMetricsF nameMetrics(uiFont(13, QFont::Medium));
    const QFontMetricsF metrics(uiFont(12));
    // x counts from the row's left edge, not the card's, so it includes kSide; y retraces the sum
    // of layoutEntry down to the message. The widths stay 0 because SelectableEntry::set supplies
    // the text width.
    const double x = kSide + kPadding;
    double y = kPadding + entry.name.size() * nameMetrics.lineSpacing() + 8 + metrics.lineSpacing() + 8;
    SelectableLines lines;
    lines.message = QRectF(x, y, 0, entry.message.size() * metrics.lineSpacing());
    y += lines.message.height() + 8;
    lines.action = QRectF(x, y, 0, entry.action.size() * metrics.lineSpacing());
    return lines;
}

// Laid over the entry under the pointer: the explanation and the action as text that can be selected and
// copied, in the lines the painted entry has. Only one entry has it at a time, so a long list stays painted.
class SelectableEntry final : public QWidget {
public:
    explicit SelectableEntry(QWidget* parent) : QWidget(parent) {
        setObjectName("analytics.failure.selectable");
        message_ = line("analytics.failure.message");
        action_ = line("analytics.failure.action");
    }
    // Takes the width of the whole row, so both margins and both paddings come off: 500 gives 500
    // − 2 × 36 = 428, which is also the inner width layoutEntry wraps to for a card of 456.
    void set(const EntryLayout& entry, double width) {
        const auto lines = selectableLines(entry);
        const double textWidth = width - 2 * (kSide + kPadding);
        place(message_, entry.message, lines.message, textWidth, palette::secondaryText());
        place(action_, entry.action, lines.action, textWidth, palette::accent());
    }
    // The drawer's event filter asks this before closing the editor, because closing it would lose
    // the selection.
    bool hasSelection() const { return message_->hasSelectedText() || action_->hasSelectedText(); }

private:
    QLabel* line(const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        // Without this the label would guess the format and could read markup in the text as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        label->setFont(uiFont(12));
        label->setMargin(0);
        label->setContentsMargins(0, 0, 0, 0);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setCursor(Qt::IBeamCursor);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    static void place(QLabel* label, const QStringList& lines, const QRectF& frame, double width, const QColor& colour) {
        // The line breaks are the ones wrappedLines chose, and word wrap stays off in the label,
        // so the overlay cannot break the text at other places than the painted entry does.
        const QString text = lines.join('\n');
        // Setting a label's text drops its selection, so equal text is left alone when the view
        // merely places the editor again.
        if (label->text() != text) label->setText(text);
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, colour);
        colours.setColor(QPalette::Text, colour);  // the role selectable text is drawn in
        label->setPalette(colours);
        // The 2 extra pixels leave slack at the right and bottom, on top of the outward rounding
        // to whole pixels.
        label->setGeometry(QRectF(frame.x(), frame.y(), width + 2, frame.height() + 2).toAlignedRect());
    }

    QLabel* message_;
    QLabel* action_;
};

// Measures and paints the cards and supplies the text overlay as the view's editor. The index's
// model is cast without a check, so the list must hold a FailureListModel directly, with no proxy
// model in between.
class FailureDelegate final : public QStyledItemDelegate {
public:
    explicit FailureDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        return new SelectableEntry(parent);
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        const auto* model = static_cast<const FailureListModel*>(index.model());
        const auto& failure = model->failures()[static_cast<std::size_t>(index.row())];
        const double width = view_->viewport()->width();
        // The same floor of 200 as in sizeHint, so the overlay wraps its lines as they were
        // measured; a viewport of 500 gives a card of 456.
        const double cardWidth = std::max(200.0, width) - 2 * kSide;
        static_cast<SelectableEntry*>(editor)->set(layoutEntry(failure, cardWidth), std::max(200.0, width));
    }
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        editor->setGeometry(option.rect);
        // The wrapping depends on the width, so a new geometry has to rebuild the lines as well as
        // move the widget.
        setEditorData(editor, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const FailureListModel*>(index.model());
        // Heights are kept per row for the current width; a new list or width lays the rows out again.
        if (option.rect.width() != cachedWidth_ || model->failures().size() != heights_.size()) {
            cachedWidth_ = option.rect.width();
            // The −1 marks a row not measured yet. A row is wrapped and measured when its height
            // is first asked for, and later calls reuse the number.
            heights_.assign(model->failures().size(), -1);
        }
        int& height = heights_[static_cast<std::size_t>(index.row())];
        if (height < 0) {
            const double width = std::max(200, option.rect.width()) - 2 * kSide;
            // Rounded up so that the last line and the padding keep their full room. The gap below
            // counts as part of the row's height, and paint takes it off the card again.
            height = static_cast<int>(std::ceil(layoutEntry(model->failures()[static_cast<std::size_t>(index.row())], width).height)) +
                     gapBelow(index);
        }
        return {option.rect.width(), height};
    }
    // The check in sizeHint cannot tell a new list from an old one of the same length. Emptying
    // the cache on a model reset makes the sizes differ, so the next sizeHint starts over.
    void forget() const { heights_.clear(); }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const FailureListModel*>(index.model());
        const auto& failure = model->failures()[static_cast<std::size_t>(index.row())];
        const QRectF card = QRectF(option.rect).adjusted(kSide, 0, -kSide, -gapBelow(index));
        const auto entry = layoutEntry(failure, card.width());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = continuousRoundedRect(card, 10);
        painter->fillPath(shape, palette::withOpacity(palette::primaryText(), 0.035));
        const double x = card.left() + kPadding;
        const double width = card.width() - 2 * kPadding;
        double y = card.top() + kPadding;
        const QFont nameFont = uiFont(13, QFont::Medium);
        const QFontMetricsF nameMetrics(nameFont);
        painter->setFont(uiFont(11));
        painter->setPen(palette::secondaryText());
        painter->drawText(QRectF(x, y, width, nameMetrics.lineSpacing()), Qt::AlignRight | Qt::AlignVCenter,
                          QString::fromStdString(failure.taskName));
        painter->setFont(nameFont);
        painter->setPen(palette::primaryText());
        for (const auto& line : entry.name) {
            // Drawing at a point takes the baseline, so the ascent is added to the top of the
            // line; the calls with a rectangle take the line's box instead.
            painter->drawText(QPointF(x, y + nameMetrics.ascent()), line);
            y += nameMetrics.lineSpacing();
        }
        y += 8;
        const QFontMetricsF metrics(uiFont(12));
        painter->setFont(uiFont(12, QFont::Medium));
        painter->drawText(QPointF(x, y + metrics.ascent()), failureText(failure, "title"));
        // The code shares its line with the title on the left, so y moves on once, after both are
        // drawn.
        QFont code = QFont("DejaVu Sans Mono");
        code.setPixelSize(12);
        painter->setFont(code);
        painter->setPen(palette::secondaryText());
        painter->drawText(QRectF(x, y, width, metrics.lineSpacing()), Qt::AlignRight | Qt::AlignVCenter,
                          QString::fromStdString(failure.errorCode));
        y += metrics.lineSpacing() + 8;
        // The entry under the pointer shows these two as selectable text of its own.
        if (view_->isPersistentEditorOpen(index)) {
            // This early way out has to balance the save above, or the next row would inherit this
            // one's pen and font.
            painter->restore();
            return;
        }
        painter->setFont(uiFont(12));
        for (const auto& line : entry.message) {
            painter->drawText(QPointF(x, y + metrics.ascent()), line);
            y += metrics.lineSpacing();
        }
        y += 8;
        painter->setPen(palette::accent());
        for (const auto& line : entry.action) {
            painter->drawText(QPointF(x, y + metrics.ascent()), line);
            y += metrics.lineSpacing();
        }
        painter->restore();
    }

private:
    // 12 points between entries, and the list's 22 points of padding below the last one.
    static int gapBelow(const QModelIndex& index) {
        // With three rows, rows 0 and 1 get 12 and row 2 gets 22.
        return index.row() + 1 == index.model()->rowCount() ? kSide : kGap;
    }

    QListView* view_;
    // Mutable because the const sizeHint fills this cache: a height in heights_ holds only for the
    // width in cachedWidth_.
    mutable int cachedWidth_ = -1;
    mutable std::vector<int> heights_;
};

}  // namespace

QString failureText(const AnalyticsFailure& failure, const char* part) {
    return localizedText("error." + failure.errorCode + "." + part);
}

void FailureListModel::setFailures(std::vector<AnalyticsFailure> failures) {
    // The reset makes the view drop its indexes and the open editor. The drawer listens to both of
    // its signals: the one before it forgets the open row, the one after it clears the cached
    // heights.
    beginResetModel();
    failures_ = std::move(failures);
    endResetModel();
}

int FailureListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children, so a valid parent has to give 0.
    return parent.isValid() ? 0 : static_cast<int>(failures_.size());
}

QVariant FailureListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& failure = failures_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return QString::fromStdString(failure.itemName);
    // The cards are painted and hold no widgets for their words, so a screen reader gets name,
    // task, code and title from this role as one string.
    if (role == Qt::AccessibleTextRole)
        return QString::fromStdString(failure.itemName + " " + failure.taskName + " " + failure.errorCode) + " " +
               failureText(failure, "title");
    return {};
}

AnalyticsFailureDrawer::AnalyticsFailureDrawer(QWidget* parent) : QWidget(parent), model_(new FailureListModel(this)) {
    setObjectName("analytics.failure.drawer");
    setFixedWidth(drawerWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(kSide, kSide, kSide, kSide);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(5);
    title_ = new QLabel(localizedText("失败详情"), header);
    title_->setObjectName("analytics.failure.title");
    title_->setFont(uiFont(20, QFont::DemiBold));
    count_ = new QLabel(header);
    count_->setObjectName("analytics.failure.count");
    count_->setFont(uiFont(12));
    titles->addWidget(title_);
    titles->addWidget(count_);
    headerLayout->addLayout(titles);
    headerLayout->addStretch(1);
    auto* close = new QToolButton(header);
    close->setObjectName("analytics.failure.close");
    close->setAccessibleName(localizedText("关闭"));
    close->setAutoRaise(true);
    close->setFixedSize(28, 28);
    close->setIcon(QIcon(Symbols::pixmap("xmark", 12, palette::secondaryText(), 2.0)));
    // onClose is read at the time of the click, so the owner can set it after construction.
    connect(close, &QToolButton::clicked, this, [this] {
        if (onClose) onClose();
    });
    headerLayout->addWidget(close);
    layout->addWidget(header);

    body_ = new QStackedWidget(this);
    empty_ = new QWidget(body_);
    empty_->setObjectName("analytics.failure.empty");
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel(empty_);
    emptyIcon->setPixmap(Symbols::pixmap("checkmark.circle", 34, palette::secondaryText(), 2.0));
    emptyIcon->setAlignment(Qt::AlignHCenter);
    auto* emptyTitle = new QLabel(localizedText("暂时没有失败记录"), empty_);
    emptyTitle->setObjectName("analytics.failure.emptyTitle");
    emptyTitle->setFont(uiFont(17, QFont::DemiBold));
    emptyTitle->setAlignment(Qt::AlignHCenter);
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addStretch(1);
    body_->addWidget(empty_);
    list_ = new QListView(body_);
    list_->setObjectName("analytics.failure.list");
    list_->setModel(model_);
    auto* delegate = new FailureDelegate(list_);
    list_->setItemDelegate(delegate);
    // The delegate is a child of list_, and naming list_ as the receiver ends the connection
    // together with the list.
    connect(model_, &QAbstractItemModel::modelReset, list_, [delegate] { delegate->forget(); });
    // Rows are laid out in batches, so a long list paints its first screen at once.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(100);
    list_->setUniformItemSizes(false);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setStyleSheet("QListView{background:transparent;}");
    // No click or key starts an editor; the overlay opens through openPersistentEditor in
    // eventFilter alone.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without tracking, moves arrive only while a mouse button is held, and hovering could not
    // open the overlay.
    list_->setMouseTracking(true);
    // The mouse events of a scroll area go to its viewport, so the filter has to sit there and not
    // on list_ itself.
    list_->viewport()->installEventFilter(this);
    // The reset destroys the open overlay, so its row number has to go too. A stale number could
    // match the next row under the pointer, which would then stay without selectable text.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { selectableRow_ = -1; });
    body_->addWidget(list_);
    layout->addWidget(body_, 1);
    // Comes last because it uses the labels, the model and the stack made above; it leaves the
    // drawer on its empty page with a count of 0.
    setFailures({});
}

void AnalyticsFailureDrawer::setFailures(std::vector<AnalyticsFailure> failures) {
    const std::vector<std::string> arguments{std::to_string(failures.size())};
    count_->setText(QString::fromStdString(L10n::fillPlaceholders(
        L10n::localizedTemplate("analytics.failureCount", L10n::currentLanguageCode(), arguments), arguments)));
    // Read before the move below, after which the content of the list cannot be relied on.
    const bool none = failures.empty();
    model_->setFailures(std::move(failures));
    body_->setCurrentWidget(none ? empty_ : static_cast<QWidget*>(list_));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, palette::primaryText());
    title_->setPalette(colours);
    colours.setColor(QPalette::WindowText, palette::secondaryText());
    count_->setPalette(colours);
}

// The entry under the pointer gets selectable text; a selection is kept until another entry is reached with
// nothing selected. Moves over the open entry go to its texts, not here.
bool AnalyticsFailureDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport() && event->type() == QEvent::MouseMove) {
        const QModelIndex index = list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (index.isValid() && index.row() != selectableRow_) {
            // An open overlay with selected text wins over the row under the pointer: moving from
            // row 2 to row 5 leaves selectableRow_ at 2. Each further move asks again, so row 5
            // opens on the first move after the selection is gone.
            bool keep = false;
            if (selectableRow_ >= 0) {
                const QModelIndex previous = model_->index(selectableRow_);
                auto* open = static_cast<SelectableEntry*>(list_->indexWidget(previous));
                keep = open && open->hasSelection();
                if (!keep) list_->closePersistentEditor(previous);
            }
            if (!keep) {
                selectableRow_ = index.row();
                list_->openPersistentEditor(index);
            }
        }
    }
    // The move is watched and not consumed, so the list still receives it.
    return QWidget::eventFilter(watched, event);
}

void AnalyticsFailureDrawer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
}

}  // namespace tessaril::ui

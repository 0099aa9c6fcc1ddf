#include "ui/overview/AnalyticsFailureDrawer.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

QString localizedText(std::string_view key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

constexpr int kPadding = 14;
constexpr int kSide = 22;
constexpr int kGap = 12;

// Lines of `text` laid out in `width`, at most `maxLines`; the last kept line is cut with an ellipsis.
QStringList wrappedLines(const QString& text, const QFont& font, double width, int maxLines) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
        if (maxLines > 0 && lines.size() == maxLines) {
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
    const double taskWidth = QFontMetricsF(uiFont(11)).horizontalAdvance(QString::fromStdString(failure.taskName)) + 8;
    entry.name = wrappedLines(QString::fromStdString(failure.itemName), nameFont, std::max(60.0, inner - taskWidth), 2);
    entry.message = wrappedLines(failureText(failure, "message"), uiFont(12), inner, 0);
    entry.action = wrappedLines(failureText(failure, "action"), uiFont(12), inner, 0);
    const double nameLine = QFontMetricsF(nameFont).lineSpacing();
    const double line = QFontMetricsF(uiFont(12)).lineSpacing();
    entry.height = kPadding + entry.name.size() * nameLine + 8 + line + 8 + entry.message.size() * line + 8 +
                   entry.action.size() * line + kPadding;
    return entry;
}

class FailureDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const FailureListModel*>(index.model());
        // Heights are kept per row for the current width; a new list or width lays the rows out again.
        if (option.rect.width() != cachedWidth_ || model->failures().size() != heights_.size()) {
            cachedWidth_ = option.rect.width();
            heights_.assign(model->failures().size(), -1);
        }
        int& height = heights_[static_cast<std::size_t>(index.row())];
        if (height < 0) {
            const double width = std::max(200, option.rect.width()) - 2 * kSide;
            height = static_cast<int>(std::ceil(layoutEntry(model->failures()[static_cast<std::size_t>(index.row())], width).height)) + kGap;
        }
        return {option.rect.width(), height};
    }
    void forget() const { heights_.clear(); }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const FailureListModel*>(index.model());
        const auto& failure = model->failures()[static_cast<std::size_t>(index.row())];
        const QRectF card = QRectF(option.rect).adjusted(kSide, 0, -kSide, -kGap);
        const auto entry = layoutEntry(failure, card.width());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(card, 10, 10);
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
            painter->drawText(QPointF(x, y + nameMetrics.ascent()), line);
            y += nameMetrics.lineSpacing();
        }
        y += 8;
        const QFontMetricsF metrics(uiFont(12));
        painter->setFont(uiFont(12, QFont::Medium));
        painter->drawText(QPointF(x, y + metrics.ascent()), failureText(failure, "title"));
        QFont code = QFont("DejaVu Sans Mono");
        code.setPixelSize(12);
        painter->setFont(code);
        painter->setPen(palette::secondaryText());
        painter->drawText(QRectF(x, y, width, metrics.lineSpacing()), Qt::AlignRight | Qt::AlignVCenter,
                          QString::fromStdString(failure.errorCode));
        y += metrics.lineSpacing() + 8;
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
    mutable int cachedWidth_ = -1;
    mutable std::vector<int> heights_;
};

}  // namespace

QString failureText(const AnalyticsFailure& failure, const char* part) {
    return localizedText("error." + failure.errorCode + "." + part);
}

void FailureListModel::setFailures(std::vector<AnalyticsFailure> failures) {
    beginResetModel();
    failures_ = std::move(failures);
    endResetModel();
}

int FailureListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(failures_.size());
}

QVariant FailureListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto& failure = failures_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return QString::fromStdString(failure.itemName);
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
    body_->addWidget(list_);
    layout->addWidget(body_, 1);
    setFailures({});
}

void AnalyticsFailureDrawer::setFailures(std::vector<AnalyticsFailure> failures) {
    const std::vector<std::string> arguments{std::to_string(failures.size())};
    count_->setText(QString::fromStdString(L10n::fillPlaceholders(
        L10n::localizedTemplate("analytics.failureCount", L10n::currentLanguageCode(), arguments), arguments)));
    const bool none = failures.empty();
    model_->setFailures(std::move(failures));
    body_->setCurrentWidget(none ? empty_ : static_cast<QWidget*>(list_));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, palette::primaryText());
    title_->setPalette(colours);
    colours.setColor(QPalette::WindowText, palette::secondaryText());
    count_->setPalette(colours);
}

void AnalyticsFailureDrawer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (int i = 1; i <= 5; ++i)
        painter.fillRect(QRect(-i, 0, 1, height()), QColor(0, 0, 0, 23 - 4 * i));
    painter.fillRect(rect(), palette::themeChromeColor());
}

}  // namespace tessaril::ui

/*
 * Shows how many semantic links are excluded and, in a modal list, the excluded pairs with a
 * button to restore each. Pane and list hold no copy of the data: they read the shell's entries,
 * loaded flag and error, ask it to load, and redraw when it publishes a change. The pane updates
 * its two labels in place, while the list replaces its whole middle part. Opening and closing go
 * through one flag on the shell, which the buttons and the overlay's dismissal set. The list
 * itself keeps only the ids whose removal is still running.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/settings/LinkSettingsPane.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The colour goes into the label's palette as WindowText, the role that ElidingLabel reads when it
// paints its text itself.
QLabel* label(const QString& text, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(text, parent);
    l->setFont(uiFont(size, weight));
    QPalette colours = l->palette();
    colours.setColor(QPalette::WindowText, colour);
    l->setPalette(colours);
    return l;
}

class Card final : public TintedPanel {
public:
    explicit Card(QWidget* parent = nullptr) : TintedPanel(10, 0.045, parent) {}
};

// The excluded-link mark between the two names.
class ExcludedMark : public QWidget {
public:
    explicit ExcludedMark(QWidget* parent) : QWidget(parent) {
        setObjectName("exclusions.mark");
        setFixedSize(20, 20);
        setAccessibleName(qtext("已排除的语义连接"));
    }

protected:
    // The link at 13 points with a 7-point cross laid over its centre on a chrome disc (2 points round the
    // cross), all in the secondary colour.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, rect(), "link", 13, secondaryText());
        // The disc is 7 + 2 * 2 = 11 across. Centred in the 20 by 20 widget it runs from 4.5 to
        // 15.5 both ways; QRectF is needed for that, since the whole-number QRect would put the
        // centre at 9 instead of 10.
        const QRectF disc(QPointF(0, 0), QSizeF(7 + 2 * 2, 7 + 2 * 2));
        QRectF centred = disc;
        centred.moveCenter(QRectF(rect()).center());
        // Painted after the link and before the cross: the disc clears the middle of the link so
        // that the cross stands out on it. Without a pen it gets no outline.
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeChromeColor());
        painter.drawEllipse(centred);
        Symbols::paint(painter, centred, "xmark", 7, secondaryText(), 3);
    }
};

// Cuts the text only while painting, to the width of that moment: a narrow cell may show
// "quarter…ort.pdf" for "quarterly-report.pdf", and more of it once widened. text() stays whole.
// The name is drawn as plain text, so markup in a file name is not interpreted as QLabel might do.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
    }
};

}  // namespace

// Year, abbreviated month, day, hour (the locale's own cycle) and minute in the interface locale and the
// system's zone, arranged as the locale arranges them ("Dec 30, 2026, 6:23 AM", "2026年12月30日 06:23").
QString exclusionTimeText(std::int64_t milliseconds) {
    // The j in the skeleton stands for the hour in the locale's preferred cycle, which is why no
    // fixed 12 or 24 hour field is asked for.
    return QString::fromStdString(formatLocaleDateTimeSkeleton(milliseconds, L10n::appLocale().identifier, "yMMMdjmm"));
}

namespace {

}  // namespace

// MARK: Pane

LinkSettingsPane::LinkSettingsPane(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("settings.pane.link");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);
    column->addWidget(label(qtext("Link"), 22, primaryText(), this, QFont::DemiBold));
    auto* section = new QVBoxLayout;
    section->setSpacing(10);
    section->addWidget(label(qtext("语义连接"), 16, primaryText(), this, QFont::DemiBold));
    auto* card = new Card(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(8);
    row->addWidget(label(qtext("已排除的语义连接"), 13, primaryText(), card));
    count_ = label(QStringLiteral("—"), 13, secondaryText(), card);
    count_->setObjectName("settings.link.count");
    row->addWidget(count_);
    row->addStretch();
    auto* manage = new KitButton(ButtonStyle::hoverLink, qtext("管理"), card);
    manage->setObjectName("settings.link.manage");
    // Only raises the flag; the pane neither creates nor owns the list.
    connect(manage, &QAbstractButton::clicked, this, [this] { shell_.isSemanticLinkExclusionsPresented = true; });
    row->addWidget(manage);
    section->addWidget(card);
    column->addLayout(section);
    error_ = label(QString(), 12, red(), this);
    error_->setObjectName("settings.link.error");
    error_->setWordWrap(true);
    column->addWidget(error_);
    column->addStretch();
    // The prefix also covers longer names such as "semanticLinkExclusionsError". The loaded flag
    // begins differently and needs its own test, and "isSemanticLinkExclusionsPresented" matches
    // neither, so opening the list causes no refresh.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name.startsWith(QLatin1String("semanticLinkExclusions")) || name == QLatin1String("hasLoadedSemanticLinkExclusions"))
            refresh();
    });
    // Connected first, then filled from what the shell already holds, then loaded: a change
    // published during the load is not missed.
    refresh();
    shell_.loadSemanticLinkExclusions();
}

void LinkSettingsPane::refresh() {
    // The dash means not loaded yet, whereas a loaded empty list shows 0. The number follows the
    // system's locale, not the interface language: 1234 reads "1,234" under US English.
    count_->setText(shell_.hasLoadedSemanticLinkExclusions()
                        ? QLocale::system().toString(static_cast<qlonglong>(shell_.semanticLinkExclusions().size()))
                        : QStringLiteral("—"));
    const auto& error = shell_.semanticLinkExclusionsError();
    // Set independently of the count, so an error can stand below a number that was loaded
    // earlier.
    error_->setText(error ? QString::fromStdString(*error) : QString());
    error_->setVisible(error.has_value());
}

// MARK: List

SemanticLinkExclusionsView::SemanticLinkExclusionsView(AppShellState& shell, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName("modal.semantic-link-exclusions");
    setFixedHeight(420);
    auto* headerPart = new QWidget(this);
    auto* header = new QHBoxLayout(headerPart);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(20);
    header->addWidget(label(qtext("已排除的语义连接"), 19, primaryText(), this, QFont::DemiBold));
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭"), this);
    close->setObjectName("exclusions.close");
    // Closing only lowers the shell's flag, here as with "完成"; the view does not delete itself.
    connect(close, &QAbstractButton::clicked, this, [this] { shell_.isSemanticLinkExclusionsPresented = false; });
    header->addWidget(close);
    content_ = new QWidget(this);
    auto* footerPart = new QWidget(this);
    auto* footer = new QHBoxLayout(footerPart);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(20);
    footer->addStretch();
    auto* done = makeModalActionButton(qtext("完成"), true, this);
    done->setObjectName("exclusions.done");
    if (auto* push = qobject_cast<QPushButton*>(done)) push->setDefault(true);
    connect(done, &QAbstractButton::clicked, this, [this] { shell_.isSemanticLinkExclusionsPresented = false; });
    footer->addWidget(done);
    // "完成" is the list's default action: Return closes the list, wherever the focus lies within it.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Key_Return and Key_Enter, the keypad's key, are distinct in Qt, so each gets a shortcut.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, done, &QAbstractButton::click);
    }
    // Waits for the event loop, because the view is not yet in its window while the constructor
    // runs. With the button as context, the call is dropped if the button is destroyed first.
    QTimer::singleShot(0, done, [done] { done->setFocus(Qt::OtherFocusReason); });
    // The shared modal layout holds the three parts.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeStandardModalContent(headerPart, content_, footerPart, this));
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (!(name.startsWith(QLatin1String("semanticLinkExclusions")) || name == QLatin1String("hasLoadedSemanticLinkExclusions")) ||
            rebuildQueued_)
            return;
        // Gathers several changes into one rebuild: if a load publishes an error, the loaded flag
        // and the entries in one go, the first queues the work and the others return early.
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the rebuild, so a change published during it queues another one
            // instead of being lost.
            rebuildQueued_ = false;
            rebuild();
        });
    });
    rebuild();
    shell_.loadSemanticLinkExclusions();
}

// Picks exactly one of four states, in this order: error, still loading, empty, list. An error
// therefore hides entries that are already loaded. Nothing of the old content is carried over, the
// scroll position included; what must outlast a rebuild belongs in a member, as removingIDs_ does.
void SemanticLinkExclusionsView::rebuild() {
    auto* old = content_;
    content_ = new QWidget(this);
    content_->setObjectName("exclusions.content");
    // The content is the middle part of the modal layout: the new one takes the old one's place there.
    old->parentWidget()->layout()->replaceWidget(old, content_);
    // Deleted later, not at once, because a rebuild can come from a removal's callback while the
    // clicked button inside the old content is still handling its click.
    old->deleteLater();
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);  // the error and its retry button
    if (const auto& error = shell_.semanticLinkExclusionsError()) {
        column->addStretch();
        auto* text = label(QString::fromStdString(*error), 13, secondaryText(), content_);
        text->setObjectName("exclusions.error");
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        column->addWidget(text);
        auto* retry = new KitButton(ButtonStyle::secondary, qtext("重试"), content_);
        retry->setObjectName("exclusions.retry");
        // Nothing is redrawn here; the outcome arrives through the shell's published signal.
        connect(retry, &QAbstractButton::clicked, this, [this] { shell_.loadSemanticLinkExclusions(); });
        column->addWidget(retry, 0, Qt::AlignHCenter);
        column->addStretch();
        return;
    }
    if (!shell_.hasLoadedSemanticLinkExclusions()) {
        column->addStretch();
        auto* busy = new QProgressBar(content_);
        busy->setObjectName("exclusions.loading");
        // An equal minimum and maximum of 0 makes the bar a busy indicator without a percentage.
        busy->setRange(0, 0);
        busy->setFixedWidth(120);
        column->addWidget(busy, 0, Qt::AlignHCenter);
        column->addStretch();
        return;
    }
    const auto& entries = shell_.semanticLinkExclusions();
    if (entries.empty()) {
        column->addStretch();
        auto* empty = label(qtext("暂无已排除的语义连接"), 13, secondaryText(), content_);
        empty->setObjectName("exclusions.empty");
        column->addWidget(empty, 0, Qt::AlignHCenter);
        column->addStretch();
        return;
    }
    auto* scroll = new QScrollArea(content_);
    scroll->setObjectName("exclusions.list");
    // Lets the rows follow the width of the viewport, on which the shared widths of the two names
    // depend.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 8, 0);
    rows->setSpacing(0);
    for (const auto& entry : entries) {
        // A copy, because the click may come after the shell has replaced its entries; the handler
        // below captures this copy and the id, never the loop's reference.
        const auto exclusion = entry.exclusion;
        const std::string identity = exclusion.id();
        auto* rowWidget = new QWidget(list);
        rowWidget->setObjectName(QString::fromStdString("exclusions.row." + identity));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 8, 0, 8);
        row->setSpacing(14);
        // Each end: the item's thumbnail (32, with its hover preview) and its name cut in the middle.
        auto cell = [&](const VaultItem& item) {
            auto* box = new QWidget(rowWidget);
            box->setObjectName("exclusions.cell");
            auto* line = new QHBoxLayout(box);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(8);
            std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout;
            // Without a thumbnail service the layout stays empty and is handed on that way.
            if (shell_.thumbnailService) cacheLayout = shell_.thumbnailService->layout();
            auto* thumbnail = new DetailLinkedFileThumbnail(
                item.id, QString::fromStdString(item.name), shell_.managedFileURL(item.managedPath),
                [&shell = shell_, item](std::function<void()> done) {
                    // Done once the graph's load of the picture is over, so the thumbnail reads the cache after it.
                    shell.requestGraphThumbnail(item, std::move(done));
                },
                true, 32, box, cacheLayout);
            thumbnail->setObjectName("exclusions.thumbnail");
            line->addWidget(thumbnail);
            auto* name = new ElidingLabel(QString::fromStdString(item.name), box);
            name->setFont(uiFont(11));
            // Ignored keeps a long name from setting a minimum width. The cell does the same
            // below, so with a stretch of 1 on each side both ends get equal room and the name is
            // cut instead of pushing the row wider.
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            // The whole name stays readable here when the label shows it cut.
            attachTooltip(name, name->text(), TooltipPlacement::bottom);
            line->addWidget(name, 1);
            box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            return box;
        };
        auto* pair = new QHBoxLayout;
        pair->setSpacing(8);
        pair->addWidget(cell(entry.source), 1);
        pair->addWidget(new ExcludedMark(rowWidget));
        pair->addWidget(cell(entry.target), 1);
        row->addLayout(pair, 1);
        auto* side = new QVBoxLayout;
        side->setSpacing(5);
        auto* time = label(exclusionTimeText(exclusion.createdAt), 11, secondaryText(), rowWidget);
        time->setObjectName("exclusions.time");
        time->setAlignment(Qt::AlignRight);
        side->addWidget(time);
        auto* restore = new QPushButton(qtext("取消排除"), rowWidget);
        restore->setObjectName("exclusions.restore");
        restore->setFont(uiFont(11));
        // A rebuild makes new buttons, so a removal that is still running is looked up by id;
        // otherwise the button would come back enabled and the same removal could be sent twice.
        restore->setEnabled(!removingIDs_.count(identity));
        QPointer<SemanticLinkExclusionsView> guard(this);
        connect(restore, &QPushButton::clicked, this, [this, guard, exclusion, identity, restore] {
            removingIDs_.insert(identity);
            restore->setEnabled(false);
            // The guard covers an answer that arrives after the list was closed. The callback
            // leaves the button alone, as a rebuild may have deleted it meanwhile. Success and
            // failure are handled alike: the id is released and the rows are built from the
            // shell's entries, so a pair that is still excluded returns with an enabled button.
            shell_.removeSemanticLinkExclusion(exclusion, [guard, identity](bool) {
                if (!guard) return;
                guard->removingIDs_.erase(identity);
                guard->rebuild();
            });
        });
        side->addWidget(restore, 0, Qt::AlignRight);
        row->addLayout(side);
        rows->addWidget(rowWidget);
        auto* divider = new QFrame(list);
        divider->setFrameShape(QFrame::HLine);
        // HexArgb writes the alpha into the colour's name; the plain name would drop it and draw
        // the line at full strength.
        divider->setStyleSheet(QStringLiteral("color: %1;").arg(withOpacity(primaryText(), 0.1).name(QColor::HexArgb)));
        rows->addWidget(divider);
    }
    // Takes up the spare height, so a few rows stay together at the top.
    rows->addStretch();
    // Set only once the list has its layout, since a layout added after this call would leave the
    // list invisible. The scroll area owns the list from here.
    scroll->setWidget(list);
    column->addWidget(scroll);
}

// Dismissing the overlay lowers the same flag as the list's own buttons. The callback holds the
// shell through a guarded pointer and does nothing once the shell is gone. maxHeight repeats the
// view's fixed height of 420; change the two together.
QWidget* makeSemanticLinkExclusionsLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard) guard->isSemanticLinkExclusionsPresented = false;
    };
    options.closePriority = 41;
    options.width = 680;
    options.maxHeight = 420;
    return new StandardModalOverlay(options, new SemanticLinkExclusionsView(shell), parent);
}

}  // namespace tessaril::ui

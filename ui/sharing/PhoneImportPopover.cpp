// The phone import popover: the upload link as a QR code with its countdown and renewal, the link text, the
// destination and the batches phones send. Everything comes from the phone import model.

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

QString qtext(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
// The arguments go in twice, once to choose the template and once to fill it, with one language
// code for both steps.
QString filled(const char* key, const std::vector<std::string>& args) {
    const auto code = L10n::currentLanguageCode();
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, code, args), args));
}
// Changes the WindowText role alone, the one labels draw their text with and MiddleElidedLabel
// reads when it paints.
void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The batch's ring: gray track, blue (red when failed) arc from the top, the letter in the middle.
class ProgressRing : public QWidget {
public:
    // Keeps its own copy of the snapshot, so a ring never changes after it is made; render
    // replaces it with a new one to show progress.
    ProgressRing(const PhoneTransferSnapshot& snapshot, QWidget* parent) : QWidget(parent), snapshot_(snapshot) {
        setFixedSize(35, 35);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pen is 4 wide and reaches 2 beyond the circle, so the inset of 2 keeps the ring
        // within the 35 by 35 widget.
        const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(QColor(128, 128, 128, 51), 4));
        painter.drawEllipse(circle);
        const double fraction = phoneTransferFraction(snapshot_);
        QPen arc(snapshot_.status == PhoneTransferStatus::failed ? red() : QColor(10, 132, 255), 4);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. 90 *
        // 16 starts at the top and the negative span runs clockwise: a fraction of 0.25 gives
        // -1440, a quarter turn. Zero is left out because the round cap could still leave a dot.
        if (fraction > 0) painter.drawArc(circle, 90 * 16, -static_cast<int>(fraction * 360 * 16));
        painter.setPen(primaryText());
        painter.setFont(uiFont(11, QFont::Bold));
        painter.drawText(rect(), Qt::AlignCenter, QString::fromStdString(snapshot_.letter));
    }

private:
    PhoneTransferSnapshot snapshot_;
};

// The link on one line, cut in the middle when it does not fit.
class MiddleElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // A width of 0 keeps a long link from asking for more room than the popover has; the stretch
    // in its row gives the label its real width.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(0, QLabel::sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        // The cut happens at paint time for the current width, and text() keeps the whole link.
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
    }
};

// A hairline across the popover, 12 in from both sides.
QWidget* insetDivider(QWidget* parent) {
    // The holder supplies the side margins, and hiding it hides line and margins together.
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(12, 0, 12, 0);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(themeBorderColor().name()));
    row->addWidget(line);
    return holder;
}

}  // namespace

// Adds 45 for a row without a message, 65 for one with, and 10 for each gap. Three batches of
// which one has a message give 45 + 45 + 65 + 20 = 175. The test for an empty list keeps the
// unsigned size() - 1 from wrapping.
int phoneTransferListEstimate(const std::vector<PhoneTransferSnapshot>& transfers) {
    int estimate = 0;
    for (const auto& snapshot : transfers) estimate += snapshot.message.empty() ? 45 : 65;
    if (!transfers.empty()) estimate += 10 * static_cast<int>(transfers.size() - 1);
    return estimate;
}

// Cuts fractions off, so 59.9 seconds left show as 59, and an expired link stays at 0 instead of
// counting below it.
std::int64_t phoneCountdownSeconds(platform::Clock::WallTime expiresAt, platform::Clock::WallTime now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
    return std::max<std::int64_t>(seconds, 0);
}

// Chooses between three texts: the root for exactly "inbox", the path below the root for any other
// target, and the current month's folder when there is no target.
std::string phoneDestinationText(const std::optional<std::string>& targetDirectory, platform::Clock::WallTime now) {
    const auto code = L10n::currentLanguageCode();
    if (targetDirectory && *targetDirectory == "inbox") return L10n::localizedString("根目录", code);
    // Drops the first six characters, the length of "inbox/", without comparing them: "inbox/trip"
    // leaves "trip". The min keeps substr from throwing on a shorter string, which leaves the
    // prefix alone.
    if (targetDirectory) return L10n::localizedString("phone.rootPrefix", code) + targetDirectory->substr(std::min<std::size_t>(6, targetDirectory->size()));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char month[48];
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give "2025/2025-03". The month is
    // that of the computer's local time zone.
    std::snprintf(month, sizeof month, "%04d/%04d-%02d", local.tm_year + 1900, local.tm_year + 1900, local.tm_mon + 1);
    return L10n::fillPlaceholders(L10n::localizedTemplate("phone.rootMonth", code, {month}), {month});
}

// 50 of 200 bytes give 0.25, and more bytes than announced still give 1. With a total of 0 there
// is nothing to divide by, so only a completed batch counts as full.
double phoneTransferFraction(const PhoneTransferSnapshot& snapshot) {
    if (snapshot.totalBytes != 0)
        return std::min(static_cast<double>(snapshot.receivedBytes) / static_cast<double>(snapshot.totalBytes), 1.0);
    return snapshot.status == PhoneTransferStatus::completed ? 1.0 : 0.0;
}

// Builds the fixed widgets once and leaves their changing texts and visibility to render. Shell
// and model are kept by reference and must outlive the popover; a null clock means the system
// clock.
PhoneImportPopover::PhoneImportPopover(AppShellState& shell, PhoneImportModel& model,
                                       std::optional<std::string> directory, const platform::Clock* clock,
                                       QWidget* parent)
    : QWidget(parent), shell_(shell), model_(model), directory_(std::move(directory)), clock_(clock ? clock : &platform::systemClock()) {
    setObjectName("phone.popover");
    // 280 for the content and 18 for the margin on each side.
    setFixedWidth(280 + 36);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 34);
    layout->setSpacing(12);
    auto* title = new QLabel(qtext("从手机导入"), this);
    title->setFont(uiFont(13, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    // The link block: the code, the hint and the renewal; a spinner in their place while there is no code.
    qr_ = new ShareQRCodeView(this);
    qr_->setObjectName("phone.qr");
    qr_->setFixedSize(196, 196);
    qr_->setAccessibleName(qtext("手机导入二维码"));
    layout->addWidget(qr_, 0, Qt::AlignHCenter);
    hint_ = new QLabel(qtext("手机与本电脑必须连接在同一局域网后使用"), this);
    hint_->setFont(uiFont(11));
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignCenter);
    colour(hint_, secondaryText());
    layout->addWidget(hint_);
    refresh_ = new QPushButton(this);
    refresh_->setObjectName("phone.refresh");
    refresh_->setFixedWidth(196);
    refresh_->setFont(uiFont(11));
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // The server is looked up at the click, and without one the click does nothing. The
        // renewal runs on the server's queue, so the server has to live until that work is done.
        if (auto* server = model_.server()) performOnServerQueue(*server, [server] { server->refreshToken(); });
    });
    layout->addWidget(refresh_, 0, Qt::AlignHCenter);
    spinner_ = new BusySpinner(this);
    spinner_->setObjectName("phone.spinner");
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
    linkDivider_ = insetDivider(this);
    layout->addWidget(linkDivider_);

    // The destination block: the link with its copy button, then where the files go.
    auto* place = new QVBoxLayout;
    place->setSpacing(0);
    auto* caption = new QLabel(qtext("网址"), this);
    caption->setFont(uiFont(11));
    colour(caption, secondaryText());
    place->addWidget(caption);
    place->addSpacing(2);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(6);
    link_ = new MiddleElidedLabel(this);
    link_->setObjectName("phone.link");
    // The system's monospaced face at 10, in pixels like every other size of the app.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(10);
    link_->setFont(mono);
    linkRow->addWidget(link_, 1);
    copy_ = new QPushButton(this);
    copy_->setObjectName("phone.copy");
    copy_->setFlat(true);
    copy_->setFixedSize(20, 20);
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (!model_.url()) return;
        QGuiApplication::clipboard()->setText(QString::fromStdString(*model_.url()));
        // Turns the icon, name and tooltip to their copied state in the render below; copyReset_
        // turns them back after a second.
        isURLCopied_ = true;
        copyReset_->start();  // a second copy within the second starts the wait again
        render();
    });
    linkRow->addWidget(copy_);
    place->addLayout(linkRow);
    place->addSpacing(14);
    auto* target = new QLabel(qtext("目标"), this);
    target->setFont(uiFont(11));
    colour(target, secondaryText());
    place->addWidget(target);
    place->addSpacing(5);
    destination_ = new QLabel(this);
    destination_->setObjectName("phone.destination");
    destination_->setFont(uiFont(11));
    destination_->setWordWrap(true);
    place->addWidget(destination_);
    layout->addLayout(place);

    status_ = new QLabel(this);
    status_->setObjectName("phone.status");
    status_->setFont(uiFont(11));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    // The transfers block.
    transfersDivider_ = insetDivider(this);
    transfersDivider_->setObjectName("phone.transfersDivider");
    layout->addWidget(transfersDivider_);
    // The heading and the rows, 10 apart.
    auto* transfers = new QVBoxLayout;
    transfers->setSpacing(10);
    heading_ = new QLabel(this);
    heading_->setObjectName("phone.heading");
    heading_->setFont(uiFont(11));
    colour(heading_, secondaryText());
    transfers->addWidget(heading_);
    rowsScroll_ = new QScrollArea(this);
    rowsScroll_->setObjectName("phone.rowsScroll");
    rowsScroll_->setFrameShape(QFrame::NoFrame);
    // Lets the rows take the viewport's width, so long messages wrap, which the missing horizontal
    // bar makes necessary.
    rowsScroll_->setWidgetResizable(true);
    rowsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rowsScroll_->viewport()->setAutoFillBackground(false);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    rows_ = new QWidget;
    rows_->setObjectName("phone.rows");
    rows_->setAutoFillBackground(false);
    auto* rowsLayout = new QVBoxLayout(rows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(10);
    rowsScroll_->setWidget(rows_);
    transfers->addWidget(rowsScroll_);
    layout->addLayout(transfers);

    copyReset_ = new QTimer(this);
    copyReset_->setSingleShot(true);
    copyReset_->setInterval(1000);
    connect(copyReset_, &QTimer::timeout, this, [this] {
        isURLCopied_ = false;
        render();
    });
    // Drives the countdown, which changes without any news from the model. The same tick moves the
    // month in the destination on when there is no target directory.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_->start();
    QPointer<PhoneImportPopover> self(this);
    // The observer is in place before start, so changes reported while starting are not missed,
    // and every widget and timer that render uses already exists. The final render draws the first
    // state even if start reports nothing.
    observer_ = model_.addObserver([self] {
        if (self) self->render();
    });
    model_.start(shell_.phoneImportShell, directory_);
    render();
}

// Takes off the observer and no more; the model started by the constructor is not stopped here.
PhoneImportPopover::~PhoneImportPopover() { model_.removeObserver(observer_); }

void PhoneImportPopover::tick() { render(); }

// Redraws everything from the model, on each tick, each model change and each change of the copy
// state. The time is read once, so countdown and destination belong to the same moment.
void PhoneImportPopover::render() {
    const auto now = clock_->now();
    const auto& url = model_.url();
    const bool serving = url.has_value();
    // The link goes in before showsCode is asked, so the answer concerns this link and not the
    // previous one.
    if (serving) qr_->setValue(*url);
    // A link without a drawable code keeps the spinner, while its text and the copy button already
    // work. The status line below depends on the link alone.
    const bool showsCode = serving && qr_->showsCode();
    qr_->setVisible(showsCode);
    hint_->setVisible(showsCode);
    refresh_->setVisible(showsCode);
    spinner_->setVisible(!showsCode);
    refresh_->setText(filled("phone.refreshCountdown", {std::to_string(phoneCountdownSeconds(model_.expiresAt(), now))}));
    link_->setText(serving ? QString::fromStdString(*url) : QString::fromUtf8("\u2014"));
    link_->update();
    copy_->setEnabled(serving);
    copy_->setIcon(QIcon(Symbols::pixmap(isURLCopied_ ? "checkmark" : "square.on.square", 11, secondaryText(), 2)));
    copy_->setAccessibleName(qtext(isURLCopied_ ? "网址已复制" : "复制网址"));
    attachTooltip(copy_, qtext(isURLCopied_ ? "已复制" : "复制网址"), TooltipPlacement::bottom);
    destination_->setText(filled("phone.destinationDescription", {phoneDestinationText(model_.targetDirectory(), now)}));
    status_->setVisible(!serving);
    status_->setText(qtext(model_.status()));
    const auto& transfers = model_.transfers();
    // The heading stays after the last batch has left the list, as long as something was received.
    const bool hasTransfers = !transfers.empty() || model_.receivedCount() > 0;
    transfersDivider_->setVisible(hasTransfers);
    heading_->setVisible(hasTransfers);
    heading_->setText(model_.receivedCount() ? filled("phone.importedCountTitle", {std::to_string(model_.receivedCount())})
                                             : qtext("手机传输"));
    auto* layout = static_cast<QVBoxLayout*>(rows_->layout());
    // takeAt hands over the layout item, which does not own its widget, so both are deleted. Rows
    // live only until the next render, at most about a second while the ticker runs; keep no
    // pointers to them.
    while (auto* child = layout->takeAt(0)) {
        delete child->widget();
        delete child;
    }
    for (const auto& snapshot : transfers) {
        auto* row = new QWidget(rows_);
        row->setObjectName(QString::fromStdString("phone.row." + snapshot.letter));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(9);
        line->addWidget(new ProgressRing(snapshot, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* progress = new QLabel(filled("phone.transferProgress", {std::to_string(snapshot.completedFiles),
                                                                       std::to_string(snapshot.totalFiles),
                                                                       transferStatusLabel(snapshot.status)}),
                                    row);
        progress->setObjectName("phone.row.progress");
        progress->setFont(uiFont(11));
        texts->addWidget(progress);
        auto* bytes = new QLabel(filled("common.countLimit", {L10n::byteCountString(snapshot.receivedBytes),
                                                              L10n::byteCountString(snapshot.totalBytes)}),
                                 row);
        bytes->setFont(uiFont(10));
        colour(bytes, secondaryText());
        texts->addWidget(bytes);
        if (!snapshot.message.empty()) {
            auto* message = new QLabel(qtext(snapshot.message), row);
            message->setObjectName("phone.row.message");
            message->setFont(uiFont(10));
            message->setWordWrap(true);
            colour(message, snapshot.status == PhoneTransferStatus::failed ? red() : secondaryText());
            texts->addWidget(message);
        }
        line->addLayout(texts, 1);
        // Batches in any other state get no button.
        if (snapshot.status == PhoneTransferStatus::transferring || snapshot.status == PhoneTransferStatus::failed) {
            auto* action = new QPushButton(row);
            action->setObjectName("phone.row.action");
            action->setFlat(true);
            action->setFixedSize(20, 20);
            action->setIcon(QIcon(Symbols::pixmap("xmark.circle.fill", 14, secondaryText(), 2)));
            const QString tip = qtext(snapshot.status == PhoneTransferStatus::failed ? "关闭失败记录" : "取消此批传输");
            action->setAccessibleName(tip);
            attachTooltip(action, tip, TooltipPlacement::bottom);
            // The id and the failed state are copied because the snapshot is a reference into the
            // model's list, which may have changed by the time of the click. The state as drawn
            // decides between dismissing and cancelling, matching the tooltip.
            connect(action, &QPushButton::clicked, this, [this, id = snapshot.id, failed = snapshot.status == PhoneTransferStatus::failed] {
                auto* server = model_.server();
                if (!server) return;
                performOnServerQueue(*server, [server, id, failed] {
                    if (failed) server->dismissBatch(id);
                    else server->cancelBatch(id);
                });
            });
            line->addWidget(action);
        }
        layout->addWidget(row);
        // Shown before the height is measured below, since a layout leaves hidden widgets out of
        // its size hint.
        row->show();
    }
    // Above the estimate's limit the rows scroll in a view of that height; a new batch first shows the top.
    rowsScroll_->setVisible(!transfers.empty());
    // An estimate exactly at the limit does not scroll yet. The estimate decides only this;
    // without scrolling, the height comes from the rows' real size hint, so wrapped messages are
    // not cut to the estimate.
    const bool scrolls = phoneTransferListEstimate(transfers) > phoneTransferListHeight;
    rowsScroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    rows_->adjustSize();
    rowsScroll_->setFixedHeight(scrolls ? phoneTransferListHeight : rows_->sizeHint().height());
    // Only a change of the first id resets the scroll position, so the rebuild on every tick
    // leaves the reader's place alone. An emptied list clears the id, and the next batch then
    // counts as new.
    const std::optional<std::string> first = transfers.empty() ? std::nullopt : std::optional(transfers.front().id);
    if (first != firstRowID_) {
        firstRowID_ = first;
        rowsScroll_->verticalScrollBar()->setValue(0);
    }
    // The width is fixed, so this fits the height to the blocks now visible.
    adjustSize();
}

}  // namespace tessaril::ui

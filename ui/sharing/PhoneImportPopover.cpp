// The phone import popover: the upload link as a QR code with its countdown and renewal, the link text, the
// destination and the batches phones send. Everything comes from the phone import model.

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/PhoneImportPopover.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

QString qtext(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString filled(const char* key, const std::vector<std::string>& args) {
    const auto code = L10n::currentLanguageCode();
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, code, args), args));
}
void colour(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The batch's ring: gray track, blue (red when failed) arc from the top, the letter in the middle.
class ProgressRing : public QWidget {
public:
    ProgressRing(const PhoneTransferSnapshot& snapshot, QWidget* parent) : QWidget(parent), snapshot_(snapshot) {
        setFixedSize(35, 35);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(QColor(128, 128, 128, 51), 4));
        painter.drawEllipse(circle);
        const double fraction = phoneTransferFraction(snapshot_);
        QPen arc(snapshot_.status == PhoneTransferStatus::failed ? red() : QColor(10, 132, 255), 4);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        if (fraction > 0) painter.drawArc(circle, 90 * 16, -static_cast<int>(fraction * 360 * 16));
        painter.setPen(primaryText());
        painter.setFont(uiFont(11, QFont::Bold));
        painter.drawText(rect(), Qt::AlignCenter, QString::fromStdString(snapshot_.letter));
    }

private:
    PhoneTransferSnapshot snapshot_;
};

}  // namespace

std::int64_t phoneCountdownSeconds(platform::Clock::WallTime expiresAt, platform::Clock::WallTime now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
    return std::max<std::int64_t>(seconds, 0);
}

std::string phoneDestinationText(const std::optional<std::string>& targetDirectory, platform::Clock::WallTime now) {
    const auto code = L10n::currentLanguageCode();
    if (targetDirectory && *targetDirectory == "inbox") return L10n::localizedString("根目录", code);
    if (targetDirectory) return L10n::localizedString("phone.rootPrefix", code) + targetDirectory->substr(std::min<std::size_t>(6, targetDirectory->size()));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char month[32];
    std::snprintf(month, sizeof month, "%04d/%04d-%02d", local.tm_year + 1900, local.tm_year + 1900, local.tm_mon + 1);
    return L10n::fillPlaceholders(L10n::localizedTemplate("phone.rootMonth", code, {month}), {month});
}

double phoneTransferFraction(const PhoneTransferSnapshot& snapshot) {
    if (snapshot.totalBytes != 0)
        return std::min(static_cast<double>(snapshot.receivedBytes) / static_cast<double>(snapshot.totalBytes), 1.0);
    return snapshot.status == PhoneTransferStatus::completed ? 1.0 : 0.0;
}

PhoneImportPopover::PhoneImportPopover(AppShellState& shell, PhoneImportModel& model,
                                       std::optional<std::string> directory, const platform::Clock* clock,
                                       QWidget* parent)
    : QWidget(parent), shell_(shell), model_(model), directory_(std::move(directory)), clock_(clock) {
    setObjectName("phone.popover");
    setFixedWidth(280 + 36);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 34);
    layout->setSpacing(12);
    auto* title = new QLabel(qtext("从手机导入"), this);
    title->setFont(uiFont(14, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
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
    connect(refresh_, &QPushButton::clicked, this, [this] {
        if (auto* server = model_.server()) performOnServerQueue(*server, [server] { server->refreshToken(); });
    });
    layout->addWidget(refresh_, 0, Qt::AlignHCenter);
    spinner_ = new QLabel(QString::fromUtf8("\u2026"), this);
    spinner_->setObjectName("phone.spinner");
    spinner_->setAlignment(Qt::AlignCenter);
    layout->addWidget(spinner_);
    auto* caption = new QLabel(qtext("网址"), this);
    caption->setFont(uiFont(11));
    colour(caption, secondaryText());
    layout->addWidget(caption);
    auto* linkRow = new QHBoxLayout;
    link_ = new QLabel(this);
    link_->setObjectName("phone.link");
    link_->setFont(QFont("monospace", 9));
    linkRow->addWidget(link_, 1);
    copy_ = new QPushButton(this);
    copy_->setObjectName("phone.copy");
    copy_->setFlat(true);
    copy_->setFixedSize(24, 24);
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (!model_.url()) return;
        QGuiApplication::clipboard()->setText(QString::fromStdString(*model_.url()));
        isURLCopied_ = true;
        copyReset_->start();
        render();
    });
    linkRow->addWidget(copy_);
    layout->addLayout(linkRow);
    auto* target = new QLabel(qtext("目标"), this);
    target->setFont(uiFont(11));
    colour(target, secondaryText());
    layout->addWidget(target);
    destination_ = new QLabel(this);
    destination_->setObjectName("phone.destination");
    destination_->setFont(uiFont(11));
    destination_->setWordWrap(true);
    layout->addWidget(destination_);
    status_ = new QLabel(this);
    status_->setObjectName("phone.status");
    status_->setFont(uiFont(11));
    status_->setWordWrap(true);
    layout->addWidget(status_);
    heading_ = new QLabel(this);
    heading_->setObjectName("phone.heading");
    heading_->setFont(uiFont(11));
    colour(heading_, secondaryText());
    layout->addWidget(heading_);
    rows_ = new QWidget(this);
    rows_->setObjectName("phone.rows");
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rows_);

    copyReset_ = new QTimer(this);
    copyReset_->setSingleShot(true);
    copyReset_->setInterval(1000);
    connect(copyReset_, &QTimer::timeout, this, [this] {
        isURLCopied_ = false;
        render();
    });
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_->start();
    QPointer<PhoneImportPopover> self(this);
    model_.setOnChange([self] {
        if (self) self->render();
    });
    model_.start(shell_.phoneImportShell, directory_);
    render();
}

PhoneImportPopover::~PhoneImportPopover() { model_.setOnChange({}); }

void PhoneImportPopover::tick() { render(); }

std::string PhoneImportPopover::countdownText() const {
    return refresh_->text().toStdString();
}

void PhoneImportPopover::render() {
    const auto now = clock_->now();
    const auto& url = model_.url();
    const bool serving = url.has_value();
    if (serving) qr_->setValue(*url);
    const bool showsCode = serving && qr_->showsCode();
    qr_->setVisible(showsCode);
    hint_->setVisible(showsCode);
    refresh_->setVisible(showsCode);
    spinner_->setVisible(!showsCode);
    refresh_->setText(filled("phone.refreshCountdown", {std::to_string(phoneCountdownSeconds(model_.expiresAt(), now))}));
    link_->setText(serving ? QString::fromStdString(*url) : QString::fromUtf8("\u2014"));
    copy_->setEnabled(serving);
    copy_->setIcon(QIcon(Symbols::pixmap(isURLCopied_ ? "checkmark" : "square.on.square", 12, secondaryText(), 2)));
    copy_->setAccessibleName(qtext(isURLCopied_ ? "网址已复制" : "复制网址"));
    destination_->setText(filled("phone.destinationDescription", {phoneDestinationText(model_.targetDirectory(), now)}));
    status_->setVisible(!serving);
    status_->setText(qtext(model_.status()));
    const bool hasTransfers = !model_.transfers().empty() || model_.receivedCount() > 0;
    heading_->setVisible(hasTransfers);
    heading_->setText(model_.receivedCount() ? filled("phone.importedCountTitle", {std::to_string(model_.receivedCount())})
                                             : qtext("手机传输"));
    auto* layout = static_cast<QVBoxLayout*>(rows_->layout());
    while (auto* child = layout->takeAt(0)) {
        delete child->widget();
        delete child;
    }
    for (const auto& snapshot : model_.transfers()) {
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
            message->setFont(uiFont(10));
            message->setWordWrap(true);
            colour(message, snapshot.status == PhoneTransferStatus::failed ? red() : secondaryText());
            texts->addWidget(message);
        }
        line->addLayout(texts, 1);
        if (snapshot.status == PhoneTransferStatus::transferring || snapshot.status == PhoneTransferStatus::failed) {
            auto* action = new QPushButton(QString::fromUtf8("\u2715"), row);
            action->setObjectName("phone.row.action");
            action->setFlat(true);
            attachTooltip(action, qtext(snapshot.status == PhoneTransferStatus::failed ? "关闭失败记录" : "取消此批传输"),
                          TooltipPlacement::bottom);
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
        row->show();
    }
    adjustSize();
}

}  // namespace tessaril::ui

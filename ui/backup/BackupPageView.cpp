#include "ui/backup/BackupPageView.hpp"

#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QStringList>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/backup/BackupFolderChecks.hpp"
#include "app/backup/BackupPageValues.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"
#include "ui/backup/BackupRestoreWizard.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/PanelMessage.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;

namespace fs = std::filesystem;

namespace {

constexpr const char* namesVisibleKey = "备份文件夹中的文件内容已加密，但文件名和文件夹名仍可读。";

QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString qfilled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(uiFont(size, weight));
    QPalette colours = l->palette();
    colours.setColor(QPalette::WindowText, colour);
    l->setPalette(colours);
    return l;
}

QString countText(std::int64_t count) { return QLocale::system().toString(static_cast<qlonglong>(count)); }

// The abbreviated date and the short time of day, as the interface language writes them.
QString lastBackupText(const std::optional<std::int64_t>& milliseconds) {
    if (!milliseconds) return QStringLiteral("—");
    return QString::fromStdString(formatLocaleDateTime(*milliseconds, L10n::appLocale().identifier, DateTimeStyle::mediumStyle,
                                                       DateTimeStyle::shortStyle));
}

const QColor orangeTone(255, 149, 0);
const QColor yellowTone(255, 204, 0);

// A button that is only its text (no chrome), in a given size and colour.
class PlainTextButton : public QAbstractButton {
public:
    PlainTextButton(const QString& title, double size, std::function<QColor()> colour, QWidget* parent)
        : QAbstractButton(parent), colour_(std::move(colour)) {
        setText(title);
        setAccessibleName(title);
        setFont(uiFont(size));
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(isDown() ? 0.7 : 1);
        painter.setPen(colour_());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    std::function<QColor()> colour_;
};

// The diagnostics action: white semibold text on an accent capsule of radius 16, darker while pressed or
// hovered, faded while disabled.
class DiagnosticActionButton : public QAbstractButton {
public:
    explicit DiagnosticActionButton(QWidget* parent) : QAbstractButton(parent) {
        setFont(uiFont(12, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {std::max(96, QFontMetrics(font()).horizontalAdvance(text()) + 32), 36};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        painter.setOpacity(enabled ? 1 : disabledOpacity);
        const double lowered = isDown() ? 0.16 : (hovered_ && enabled) ? 0.08 : 0;
        QColor fill = accent();
        fill.setHsvF(fill.hsvHueF(), fill.hsvSaturationF(), std::max(0.0, fill.valueF() - lowered), fill.alphaF());
        const QPainterPath path = continuousRoundedRect(QRectF(rect()), 16);
        painter.fillPath(path, fill);
        painter.setPen(Qt::white);
        painter.setFont(font());
        painter.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignCenter, text());
    }
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }

private:
    bool hovered_ = false;
};

// The target card's rounded tinted background.
class CardFrame : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath path = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12);
        painter.fillPath(path, withOpacity(primaryText(), 0.032));
        painter.setPen(QPen(withOpacity(primaryText(), 0.07), 1));
        painter.drawPath(path);
    }
};

// The choice mark of a check option: an accent ring with its dot while the option is chosen, a grey ring
// otherwise. It follows the option's checked state.
class ChoiceMark : public QWidget {
public:
    explicit ChoiceMark(QAbstractButton* option) : QWidget(option), option_(option) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(18, 18);
        connect(option, &QAbstractButton::toggled, this, [this] { update(); });
    }
    bool isChosen() const { return option_->isChecked(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        painter.setPen(QPen(isChosen() ? accent() : secondaryText(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        if (isChosen()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(accent());
            painter.drawEllipse(ring.center(), 4.5, 4.5);
        }
    }

private:
    QAbstractButton* option_;
};

// The orange banner of a recovery key that is not backed up yet.
class WarningBanner : public QAbstractButton {
public:
    explicit WarningBanner(QWidget* parent) : QAbstractButton(parent) {
        setObjectName("backup.recovery-key-warning");
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(42);
        setAccessibleName(qtext("恢复密钥尚未备份。若恢复密钥丢失，将无法恢复加密备份。"));
        attachTooltip(this, qtext("打开备份安全设置"), TooltipPlacement::bottom);
    }
    QSize sizeHint() const override { return {600, 42}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath path = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9);
        const QColor orange = orangeTone;
        painter.fillPath(path, withOpacity(yellowTone, 0.14));
        painter.setPen(QPen(withOpacity(orange, 0.28), 1));
        painter.drawPath(path);
        Symbols::paint(painter, QRectF(14, (height() - 16) / 2.0, 16, 16), "exclamationmark.triangle.fill", 14, orange);
        painter.setFont(uiFont(12));
        painter.setPen(primaryText());
        const QString action = qtext("备份恢复密钥");
        QFont bold = uiFont(12, QFont::DemiBold);
        const int actionWidth = QFontMetrics(bold).horizontalAdvance(action);
        const QRect textRect(40, 0, width() - 40 - actionWidth - 48, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(uiFont(12)).elidedText(accessibleName(), Qt::ElideRight, textRect.width()));
        painter.setFont(bold);
        painter.setPen(accent());
        painter.drawText(QRect(width() - actionWidth - 32, 0, actionWidth, height()), Qt::AlignVCenter, action);
        Symbols::paint(painter, QRectF(width() - 26, (height() - 12) / 2.0, 12, 12), "chevron.right", 10, accent());
    }
};

KitButton* primaryButton(const QString& title, const char* name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::pagePrimary, title, parent);
    button->setObjectName(name);
    button->setAccessibleName(title);
    return button;
}

void chooseAndSave(AppShellState& shell, BackupPageState& state) {
    std::optional<fs::path> root;
    if (shell.store) root = shell.store->rootURL();
    QPointer<AppShellState> guard(&shell);
    state.chooseBackupFolder(root, [guard](const fs::path& folder) {
        if (!guard) return;
        guard->setBackupFolderTarget(folder);
        guard->presentSettings(TessarilSettingsSection::backup);
    });
}

}  // namespace

// MARK: Page state

void BackupPageState::setValidationMessage(std::optional<QString> message) {
    validationMessage_ = std::move(message);
    emit changed();
}

std::function<std::optional<fs::path>()>& BackupPageState::folderPanel() {
    static std::function<std::optional<fs::path>()> panel;
    return panel;
}

void BackupPageState::chooseBackupFolder(const std::optional<fs::path>& vaultRoot,
                                         const std::function<void(const fs::path&)>& onTargetSelected) {
    setValidationMessage(std::nullopt);
    if (!vaultRoot) {
        setValidationMessage(qtext("Tessaril 仍在准备本地资料目录，请稍后再试。"));
        return;
    }
    const auto root = *vaultRoot;
    QPointer<BackupPageState> self(this);
    // The choice is checked when the panel answers; a state object gone by then is left alone.
    const auto finish = [self, root, onTargetSelected](const fs::path& chosen) {
        try {
            backupfacet::validateBackupFolderTarget(chosen, root);
        } catch (const std::exception& error) {
            if (self) self->setValidationMessage(QString::fromStdString(L10n::userMessage(error)));
            return;
        }
        if (self) self->setValidationMessage(std::nullopt);
        onTargetSelected(chosen.lexically_normal());
    };
    if (folderPanel()) {
        if (const auto chosen = folderPanel()()) finish(*chosen);
        return;
    }
    // Not modal: the window stays usable while the panel is open.
    auto* dialog = new QFileDialog(nullptr, qtext("选择备份文件夹"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Like the system panel: it starts in the home folder, not in the folder the app was started from.
    dialog->setDirectory(QDir::homePath());
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, qtext("选择"));
    setPanelMessage(*dialog, qtext("选择一个不在 Tessaril 资料目录内的文件夹。"));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [finish](const QString& file) {
        if (!file.isEmpty()) finish(fs::path(file.toStdString()));
    });
    dialog->show();
}

// MARK: Page view

BackupPageView::BackupPageView(AppShellState& shell, BackupPageState& state, QWidget* parent)
    : QScrollArea(parent), shell_(shell), state_(state) {
    setObjectName("page.backup");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    rebuild();
    const auto queue = [this] {
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshQueued_ = false;
            refresh();
        });
    };
    connect(&shell_, &AppShellState::published, this, [queue](const QString& name) {
        if (name.contains(QLatin1String("ackup")) || name == QLatin1String("vaultSummary")) queue();
    });
    connect(&state_, &BackupPageState::changed, this, queue);
}

namespace {

// The orange capsule over the security button's corner: a dot as wide as it is high.
class BackupSecurityBadgeDot final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xFF, 0x95, 0x00));
        painter.drawEllipse(QRectF(rect()));
    }
};

// Which of the status row's forms the card shows.
enum class StatusForm { none, keyNotSaved, keyNotSet, paused, running };

StatusForm statusForm(const AppShellState& shell, bool hasIssue) {
    if (hasIssue || (shell.isBackupRecoveryKeyBackedUp() && !shell.backupLastError() && !shell.isBackupRunning()))
        return StatusForm::none;
    if (!shell.isBackupRecoveryKeyBackedUp())
        return shell.backupRecoveryKey().has_value() ? StatusForm::keyNotSaved : StatusForm::keyNotSet;
    return shell.backupLastError() ? StatusForm::paused : StatusForm::running;
}

// Whether the diagnostics row ends with the green result line.
bool showsDiagnosticResult(const AppShellState& shell, bool hasIssue) {
    const auto& report = shell.backupDiagnosticReport();
    return !shell.isBackupDiagnosing() && !hasIssue && !shell.isBackupRepairing() && !shell.backupDiagnosticError() && report &&
           report->issues.empty();
}

}  // namespace

QString BackupPageView::shape() const {
    const auto issue = backupKeyIssue(shell_);
    const auto& report = shell_.backupDiagnosticReport();
    QStringList parts;
    parts << state_.validationMessage().value_or(QStringLiteral("-"));
    parts << QString::number(shell_.backupRecoveryKey() && !shell_.isBackupRecoveryKeyBackedUp());
    parts << (shell_.backupFolderTargetURL() ? QString::fromStdString(shell_.backupFolderTargetURL()->string())
                                             : QStringLiteral("-"));
    parts << QString::number(issue ? static_cast<int>(*issue) : -1);
    parts << QString::number(static_cast<int>(statusForm(shell_, issue.has_value())));
    parts << QString::fromStdString(shell_.backupLastError().value_or("-"));
    parts << QString::fromStdString(shell_.backupDiagnosticError().value_or("-"));
    // A report with issues lists them; a clean one only changes texts.
    parts << (report && !report->issues.empty() ? QString::number(report->issues.size()) + QLatin1Char('@') +
                                                      QString::number(report->checkedAt.time_since_epoch().count())
                                                : QStringLiteral("-"));
    parts << QString::number(expanded_);
    return parts.join(QLatin1Char('|'));
}

void BackupPageView::refresh() {
    if (shape() != builtShape_) return rebuild();
    updateValues();
}

void BackupPageView::updateValues() {
    const auto setText = [](QLabel* label, const QString& text) {
        if (label && label->text() != text) label->setText(text);
    };
    const auto& metrics = shell_.backupMetrics();
    setText(values_.local, countText(shell_.vaultSummary().itemCount));
    setText(values_.backedUp, countText(metrics.backedUpCount));
    setText(values_.pending, countText(metrics.pendingCount));
    setText(values_.lastBackup, lastBackupText(metrics.lastSuccessAt));
    const auto& report = shell_.backupDiagnosticReport();
    setText(values_.lastCheck,
            report ? lastBackupText(
                         std::chrono::duration_cast<std::chrono::milliseconds>(report->checkedAt.time_since_epoch()).count())
                   : QStringLiteral("—"));
    if (values_.health) {
        const auto state = backupHealth(shell_);
        const QColor tone = state.tone == BackupHealthTone::red      ? red()
                            : state.tone == BackupHealthTone::orange ? QColor(255, 149, 0)
                            : state.tone == BackupHealthTone::green  ? QColor(52, 199, 89)
                                                                     : secondaryText();
        setText(values_.health, QString::fromStdString(state.text));
        QPalette colours = values_.health->palette();
        if (colours.color(QPalette::WindowText) != tone) {
            colours.setColor(QPalette::WindowText, tone);
            values_.health->setPalette(colours);
        }
    }
    if (values_.stop) values_.stop->setVisible(shell_.isBackupDiagnosing());
    if (values_.result) {
        values_.result->setVisible(showsDiagnosticResult(shell_, backupKeyIssue(shell_).has_value()));
        const auto& repaired = shell_.backupDiagnosticRepairedCount();
        setText(values_.result, !repaired        ? qtext("一切正常")
                                : *repaired == 0 ? qtext("备份清单已修复")
                                                 : qfilled("backup.repairedFiles", {std::to_string(*repaired)}));
    }
    if (values_.action) {
        const bool hasIssue = backupKeyIssue(shell_).has_value();
        QString title;
        if (shell_.isBackupDiagnosing()) {
            const auto& progress = shell_.backupDiagnosticProgress();
            title = qfilled("backup.diagnosing",
                            {std::to_string(backup::diagnosticProgressPercent(shell_.backupDiagnosticMode(), progress.checkedFiles,
                                                                              progress.totalFiles, progress.processedBytes,
                                                                              progress.totalBytes))});
        } else if (shell_.isBackupRepairing()) {
            title = qtext("正在修复");
        } else if (report && !report->issues.empty()) {
            title = qtext("修复问题");
        } else {
            title = qtext("备份诊断");
        }
        if (values_.action->text() != title) {
            values_.action->setText(title);
            values_.action->setAccessibleName(title);
            values_.action->updateGeometry();
        }
        values_.action->setEnabled(!shell_.isBackupDiagnosing() && !shell_.isBackupRepairing() && !shell_.isBackupRunning() &&
                                   shell_.backupMetrics().pendingCount == 0 && !shell_.isBackupKeyOperationInProgress() &&
                                   !hasIssue);
    }
}

void BackupPageView::rebuild() {
    ++buildCount_;
    builtShape_ = shape();
    values_ = {};
    auto* body = new QWidget;
    body->setObjectName("backup.body");
    QPalette colours = body->palette();
    colours.setColor(QPalette::Window, themeChromeColor());
    body->setPalette(colours);
    body->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(10);

    auto* title = label(qtext("备份"), 24, QFont::DemiBold, primaryText(), body);
    title->setObjectName("backup.title");
    column->addWidget(title);
    auto* description = label(qtext("本地资料将被加密后备份到指定位置并保持自动更新，在需要时可以完整恢复"), 13,
                              QFont::Normal, secondaryText(), body);
    description->setWordWrap(true);
    column->addWidget(description);
    // The containers are named after the files they hold: whoever opens the backup folder sees the names.
    auto* namesNote = label(qtext(namesVisibleKey), 12, QFont::Normal, secondaryText(), body);
    namesNote->setObjectName("backup.namesNote");
    namesNote->setWordWrap(true);
    column->addWidget(namesNote);

    if (const auto message = state_.validationMessage()) {
        column->addSpacing(8);
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(new SymbolView("exclamationmark.triangle", 12, [] { return red(); }, body));
        auto* text = label(*message, 12, QFont::Normal, red(), body);
        text->setObjectName("backup.validationMessage");
        text->setWordWrap(true);
        row->addWidget(text, 1);
        column->addLayout(row);
    }

    const bool warns = shell_.backupRecoveryKey() && !shell_.isBackupRecoveryKeyBackedUp();
    if (warns) {
        column->addSpacing(10);
        auto* banner = new WarningBanner(body);
        QObject::connect(banner, &QAbstractButton::clicked, this,
                         [this] { shell_.presentSettings(TessarilSettingsSection::backup); });
        column->addWidget(banner);
    }

    if (!shell_.backupFolderTargetURL()) {
        column->addSpacing(26);
        auto* empty = new QWidget(body);
        empty->setObjectName("backup.emptyState");
        empty->setMinimumHeight(350);
        auto* stack = new QVBoxLayout(empty);
        stack->setSpacing(14);
        stack->addStretch();
        auto* icon = new SymbolView("externaldrive.badge.plus", 38, [] { return withOpacity(primaryText(), 0.3); }, empty);
        stack->addWidget(icon, 0, Qt::AlignHCenter);
        stack->addWidget(label(qtext("尚未设置备份"), 18, QFont::DemiBold, primaryText(), empty), 0, Qt::AlignHCenter);
        stack->addWidget(label(qtext("将数据加密后，备份到指定文件夹"), 13, QFont::Normal, secondaryText(), empty), 0,
                         Qt::AlignHCenter);
        auto* choose = primaryButton(qtext("备份到指定文件夹"), "backup.choose-folder", empty);
        QObject::connect(choose, &QAbstractButton::clicked, this, [this] { chooseAndSave(shell_, state_); });
        stack->addWidget(choose, 0, Qt::AlignHCenter);
        stack->addStretch();
        column->addWidget(empty);
        column->addStretch();
        setWidget(body);
        return;
    }

    // Like the rows above, the card's distance is added to the column's spacing.
    column->addSpacing(warns ? 8 : 18);
    auto* card = new CardFrame(body);
    card->setObjectName("backup.targetCard");
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(20, 20, 20, 20);
    rows->setSpacing(0);

    // Header: the target and its menu.
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView("externaldrive", 15, [] { return primaryText(); }, card));
    header->addWidget(label(qtext("备份到指定文件夹"), 15, QFont::DemiBold, primaryText(), card));
    header->addStretch();
    auto* menuButton = new QToolButton(card);
    menuButton->setObjectName("backup.targetMenu");
    menuButton->setAutoRaise(true);
    menuButton->setAccessibleName(qtext("移除此备份目标"));
    menuButton->setFixedSize(28, 24);
    // The symbol is drawn over the button and lets the clicks through to it.
    new SymbolView("ellipsis", 14, [] { return primaryText(); }, QSize(28, 24), menuButton);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    auto* menu = new QMenu(menuButton);
    auto* remove = menu->addAction(qtext("移除此备份目标"));
    remove->setObjectName("backup.removeTarget");
    QObject::connect(remove, &QAction::triggered, this, [this] { shell_.isBackupTargetRemovalConfirmationPresented = true; });
    menuButton->setMenu(menu);
    header->addWidget(menuButton);
    rows->addLayout(header);

    rows->addSpacing(7);
    auto* path = label(QString::fromStdString(shell_.backupFolderTargetURL()->string()), 11, QFont::Normal,
                       secondaryText(), card);
    path->setObjectName("backup.targetPath");
    path->setWordWrap(true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setMaximumHeight(QFontMetrics(path->font()).lineSpacing() * 2 + 2);
    rows->addWidget(path);

    rows->addSpacing(18);
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(withOpacity(primaryText(), 0.12).name(QColor::HexArgb)));
    rows->addWidget(divider);
    rows->addSpacing(18);

    // The metrics and the health share one grid, so that "上次诊断" stands under "上次备份".
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(5);
    for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);
    const auto metric = [&](int row, int column, const char* titleKey, const char* name) {
        grid->addWidget(label(qtext(titleKey), 11, QFont::Normal, secondaryText(), card), row, column);
        auto* v = label(QString(), 11, QFont::Normal, primaryText(), card);
        v->setFont(withMonospacedDigits(v->font()));
        v->setObjectName(name);
        grid->addWidget(v, row + 1, column);
        return v;
    };
    values_.local = metric(0, 0, "本地文件", "backup.metric.local");
    values_.backedUp = metric(0, 1, "已备份", "backup.metric.backedUp");
    values_.pending = metric(0, 2, "待处理任务", "backup.metric.pending");
    values_.lastBackup = metric(0, 3, "上次备份", "backup.metric.lastBackup");
    grid->setRowMinimumHeight(2, 13);
    grid->addWidget(label(qtext("备份健康"), 11, QFont::Normal, secondaryText(), card), 3, 0);
    auto* healthRow = new QHBoxLayout;
    healthRow->setSpacing(8);
    values_.health = label(QString(), 11, QFont::Normal, secondaryText(), card);
    values_.health->setObjectName("backup.health.text");
    healthRow->addWidget(values_.health);
    const auto issue = backupKeyIssue(shell_);
    if (issue) {
        auto* keyButton = new PlainTextButton(qtext(*issue == BackupKeyIssue::keyLocked ? "解锁密钥" : "设置密钥"), 11,
                                              [] { return accent(); }, card);
        keyButton->setObjectName("backup.health.set-key");
        QObject::connect(keyButton, &QAbstractButton::clicked, this,
                         [this] { shell_.presentSettings(TessarilSettingsSection::backup); });
        healthRow->addWidget(keyButton);
    }
    healthRow->addStretch();
    grid->addLayout(healthRow, 4, 0, 1, 3);
    values_.lastCheck = metric(3, 3, "上次诊断", "backup.metric.lastCheck");
    rows->addLayout(grid);

    // Backup status.
    const auto form = statusForm(shell_, issue.has_value());
    if (form != StatusForm::none) {
        rows->addSpacing(18);
        auto* status = new QWidget(card);
        status->setObjectName("backup.status");
        auto* row = new QHBoxLayout(status);
        row->setContentsMargins(0, 0, 0, 0);
        if (form == StatusForm::keyNotSaved || form == StatusForm::keyNotSet) {
            row->setSpacing(12);
            row->addWidget(new SymbolView("key.viewfinder", 14, [] { return QColor(255, 149, 0); }, status));
            const bool hasKey = form == StatusForm::keyNotSaved;
            auto* text = label(qtext(hasKey ? "请先安全保存恢复密钥，之后将自动开始首次备份" : "完成恢复密钥设置后，将自动开始首次备份"),
                               11, QFont::Normal, secondaryText(), status);
            text->setObjectName("backup.status.text");
            row->addWidget(text, 1);
            auto* button = primaryButton(qtext(hasKey ? "备份恢复密钥" : "设置密钥"), "backup.first-backup-key", status);
            QObject::connect(button, &QAbstractButton::clicked, this,
                             [this] { shell_.presentSettings(TessarilSettingsSection::backup); });
            row->addWidget(button);
        } else {
            row->setSpacing(8);
            const bool paused = form == StatusForm::paused;
            row->addWidget(new SymbolView(paused ? "exclamationmark.triangle" : "checkmark.shield", 11,
                                          [] { return secondaryText(); }, status));
            auto* text = label(paused ? qfilled("backup.paused", {*shell_.backupLastError()}) : qtext("正在加密并备份文件"),
                               11, QFont::Normal, secondaryText(), status);
            text->setObjectName("backup.status.text");
            text->setWordWrap(true);
            row->addWidget(text, 1);
        }
        rows->addWidget(status);
    }

    // Diagnostics.
    const auto& report = shell_.backupDiagnosticReport();
    if (shell_.isBackupRecoveryKeyBackedUp() || issue) {
        rows->addSpacing(16);
        auto* divider2 = new QFrame(card);
        divider2->setFrameShape(QFrame::HLine);
        divider2->setStyleSheet(divider->styleSheet());
        rows->addWidget(divider2);
        rows->addSpacing(16);
        auto* diagnostics = new QWidget(card);
        diagnostics->setObjectName("backup.diagnostics");
        auto* stack = new QVBoxLayout(diagnostics);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(9);
        if (!issue && shell_.backupDiagnosticError()) {
            auto* error = label(QString::fromStdString(*shell_.backupDiagnosticError()), 11, QFont::Normal, red(), diagnostics);
            error->setObjectName("backup.diagnostics.error");
            error->setWordWrap(true);
            stack->addWidget(error);
        }
        if (!issue && report && !report->issues.empty()) {
            const auto& issues = report->issues;
            const auto issueRow = [](const backup::BackupDiagnosticIssue& entry, QWidget* parent) {
                auto* text = label(QString::fromStdString(entry.message()), 11, QFont::Normal, orangeTone, parent);
                text->setObjectName("backup.diagnostics.issue");
                text->setWordWrap(true);
                text->setTextInteractionFlags(Qt::TextSelectableByMouse);
                return text;
            };
            for (std::size_t i = 0; i < std::min<std::size_t>(issues.size(), 3); ++i) stack->addWidget(issueRow(issues[i], diagnostics));
            if (issues.size() > 3) {
                auto* toggle = new PlainTextButton(
                    expanded_ ? qtext("收起问题") : qfilled("backup.otherIssues", {std::to_string(issues.size() - 3)}), 11,
                    [] { return secondaryText(); }, diagnostics);
                toggle->setObjectName("backup.diagnostics.toggle");
                QObject::connect(toggle, &QAbstractButton::clicked, this, [this] {
                    expanded_ = !expanded_;
                    rebuild();
                });
                stack->addWidget(toggle, 0, Qt::AlignLeft);
                if (expanded_) {
                    // The rest scroll within a bounded height, however many there are.
                    auto* more = new QWidget;
                    more->setAutoFillBackground(false);
                    auto* moreRows = new QVBoxLayout(more);
                    moreRows->setContentsMargins(0, 0, 0, 0);
                    moreRows->setSpacing(6);
                    for (std::size_t i = 3; i < issues.size(); ++i) moreRows->addWidget(issueRow(issues[i], more));
                    moreRows->addStretch();
                    auto* scroll = new QScrollArea(diagnostics);
                    scroll->setObjectName("backup.diagnostics.moreIssues");
                    scroll->setFrameShape(QFrame::NoFrame);
                    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                    scroll->setWidgetResizable(true);
                    scroll->viewport()->setAutoFillBackground(false);
                    scroll->setWidget(more);
                    scroll->setMaximumHeight(180);
                    scroll->setFixedHeight(std::min(180, more->sizeHint().height()));
                    stack->addWidget(scroll);
                }
            }
        }
        auto* actionRow = new QHBoxLayout;
        actionRow->setSpacing(10);
        auto* action = new DiagnosticActionButton(diagnostics);
        action->setObjectName("backup.diagnostics.action");
        QObject::connect(action, &QAbstractButton::clicked, this, [this] {
            const auto& current = shell_.backupDiagnosticReport();
            if (current && !current->issues.empty()) shell_.repairBackup();
            else shell_.isBackupDiagnosticPickerPresented = true;
        });
        values_.action = action;
        actionRow->addWidget(action);
        // The stop link while a check runs, the green result after a clean one; shown and hidden in place.
        auto* stop = new KitButton(ButtonStyle::hoverLink, qtext("停止"), diagnostics);
        stop->setObjectName("backup.diagnostics.stop");
        QObject::connect(stop, &QAbstractButton::clicked, this, [this] {
            if (shell_.backupDiagnosticTask) shell_.backupDiagnosticTask->cancel();
        });
        values_.stop = stop;
        actionRow->addWidget(stop);
        values_.result = label(QString(), 11, QFont::Normal, QColor(52, 199, 89), diagnostics);
        values_.result->setObjectName("backup.diagnostics.result");
        actionRow->addWidget(values_.result);
        actionRow->addStretch();
        stack->addLayout(actionRow);
        rows->addWidget(diagnostics);
    }

    column->addWidget(card);
    column->addStretch();
    updateValues();
    setWidget(body);
}

// MARK: Top-bar actions

QWidget* makeBackupPageActions(AppShellState& shell, BackupPageState& state, QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName("backup.actions");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QPointer<AppShellState> guard(&shell);

    ChromeButton::Look look;
    look.symbol = "externaldrive.badge.plus";
    look.symbolSize = 17;
    look.foreground = [](bool, bool) { return secondaryText(); };
    look.hoverFill = [] { return withOpacity(primaryText(), 0.045); };
    auto* add = new ChromeButton("backup.add-target", look, bar);
    add->setAccessibleName(qtext("添加备份目标"));
    auto* addMenu = new QMenu(add);
    auto* addItem = addMenu->addAction(qtext(shell.backupFolderTarget() ? "备份到指定文件夹（已添加）" : "备份到指定文件夹"));
    addItem->setObjectName("backup.add-target.item");
    {
        QPixmap mark(32, 32);
        mark.setDevicePixelRatio(2);
        mark.fill(Qt::transparent);
        QPainter painter(&mark);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(0, 0, 16, 16), "folder.badge.plus", 13, primaryText());
        painter.end();
        addItem->setIcon(QIcon(mark));
    }
    addItem->setEnabled(!shell.backupFolderTarget());
    QObject::connect(addItem, &QAction::triggered, bar, [guard, pageState = QPointer<BackupPageState>(&state)] {
        if (guard && pageState) chooseAndSave(*guard, *pageState);
    });
    QObject::connect(add, &QAbstractButton::clicked, bar, [add, addMenu] { addMenu->popup(add->mapToGlobal(QPoint(0, add->height()))); });
    attachTooltip(add, qtext(shell.backupFolderTarget() ? "已添加文件夹备份" : "添加备份目标"), TooltipPlacement::bottom);
    row->addWidget(add);

    look.symbol = "tray.and.arrow.down";
    look.symbolSize = 15;
    auto* restore = new ChromeButton("backup.restore", look, bar);
    restore->setAccessibleName(qtext("从备份恢复"));
    attachTooltip(restore, qtext("从备份恢复"), TooltipPlacement::bottom);
    QObject::connect(restore, &QAbstractButton::clicked, bar, [guard] {
        if (guard) guard->isBackupRestorePresented = true;
    });
    row->addWidget(restore);

    look.symbol = "key.viewfinder";
    look.symbolSize = 17;
    auto* security = new ChromeButton("backup.security", look, bar);
    const QString securityTitle = QString::fromStdString(backupSecurityActionTitle(shell));
    security->setAccessibleName(securityTitle);
    attachTooltip(security, securityTitle, TooltipPlacement::bottom);
    QObject::connect(security, &QAbstractButton::clicked, bar, [guard] {
        if (guard) guard->presentSettings(TessarilSettingsSection::backup);
    });
    row->addWidget(security);
    // The orange badge of a recovery key not yet saved elsewhere.
    auto* badge = new BackupSecurityBadgeDot(security);
    badge->setObjectName("backup.security.badge");
    badge->setGeometry(40 - 7 - 7, 7, 7, 7);
    badge->setVisible(showsBackupSecurityBadge(shell));
    // The titles, the badge and the menu item follow the shell.
    QObject::connect(&shell, &AppShellState::published, bar, [guard, security, badge, addItem, add](const QString& name) {
        if (!guard || !name.contains(QLatin1String("ackup"))) return;
        const QString title = QString::fromStdString(backupSecurityActionTitle(*guard));
        security->setAccessibleName(title);
        attachTooltip(security, title, TooltipPlacement::bottom);
        badge->setVisible(showsBackupSecurityBadge(*guard));
        const bool hasTarget = guard->backupFolderTarget().has_value();
        addItem->setText(qtext(hasTarget ? "备份到指定文件夹（已添加）" : "备份到指定文件夹"));
        addItem->setEnabled(!hasTarget);
        attachTooltip(add, qtext(hasTarget ? "已添加文件夹备份" : "添加备份目标"), TooltipPlacement::bottom);
    });
    return bar;
}

// MARK: Removal confirmation

QWidget* makeBackupTargetRemovalLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    auto* content = new QWidget;
    content->setObjectName("modal.backup-remove-target");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 32);
    column->setSpacing(18);
    auto* title = label(qtext("移除此备份目标？"), 19, QFont::DemiBold, primaryText(), content);
    column->addWidget(title);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(8);
    for (const char* key : {"移除后将停止向此文件夹自动备份，仅删除应用中的备份设置；", "该文件夹中已备份的文件不会被删除或改动；",
                            "若要继续备份，重新添加同一文件夹即可。"}) {
        auto* line = label(qtext(key), 13, QFont::Normal, primaryText(), content);
        line->setWordWrap(true);
        lines->addWidget(line);
    }
    column->addLayout(lines);
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* cancel = makeModalActionButton(qtext("取消"), false, content);
    cancel->setObjectName("backup.remove.cancel");
    auto* confirm = makeModalDestructiveActionButton(qtext("移除备份目标"), content);
    confirm->setObjectName("backup.remove.confirm");
    QObject::connect(cancel, &QAbstractButton::clicked, content, [guard] {
        if (guard) guard->isBackupTargetRemovalConfirmationPresented = false;
    });
    QObject::connect(confirm, &QAbstractButton::clicked, content, [guard] {
        if (!guard) return;
        guard->isBackupTargetRemovalConfirmationPresented = false;
        guard->setBackupFolderTarget(std::nullopt);
    });
    footer->addWidget(cancel);
    footer->addWidget(confirm);
    column->addLayout(footer);

    StandardModalOptions options;
    options.onDismiss = [guard] {
        if (guard) guard->isBackupTargetRemovalConfirmationPresented = false;
    };
    options.closePriority = 43;
    options.width = 640;
    options.maxHeight = 260;
    options.usesContentHeight = true;
    return new StandardModalOverlay(options, content, parent);
}

// MARK: Diagnostic picker

QWidget* makeBackupDiagnosticPickerLayer(AppShellState& shell, QWidget* parent) {
    QPointer<AppShellState> guard(&shell);
    auto* content = new QWidget;
    content->setObjectName("modal.backup-diagnostics");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 32);
    column->setSpacing(18);
    column->addWidget(label(qtext("诊断方式"), 19, QFont::DemiBold, primaryText(), content));
    auto mode = std::make_shared<backup::BackupDiagnosticMode>(backup::BackupDiagnosticMode::quick);
    std::vector<QAbstractButton*> options;
    const std::pair<backup::BackupDiagnosticMode, std::pair<const char*, const char*>> rows[] = {
        {backup::BackupDiagnosticMode::quick, {"快速诊断", "检查文件是否存在、大小和加密文件头。"}},
        {backup::BackupDiagnosticMode::full,
         {"完整诊断", "读取并认证全部加密数据；云盘文件可能需要下载，可能会消耗较长时间。"}},
    };
    for (const auto& [optionMode, texts] : rows) {
        auto* option = new QPushButton(content);
        option->setObjectName(optionMode == backup::BackupDiagnosticMode::quick ? "backup.diagnostics.quick"
                                                                                 : "backup.diagnostics.full");
        option->setCheckable(true);
        option->setChecked(optionMode == *mode);
        option->setFlat(true);
        option->setMinimumHeight(64);
        option->setAccessibleName(qtext(texts.first));
        auto* inner = new QVBoxLayout(option);
        inner->setContentsMargins(40, 12, 12, 12);
        inner->setSpacing(4);
        auto* mark = new ChoiceMark(option);
        mark->setObjectName(option->objectName() + ".mark");
        mark->move(12, 12);
        auto* title = label(qtext(texts.first), 13, QFont::Medium, primaryText(), option);
        auto* detail = label(qtext(texts.second), 11, QFont::Normal, secondaryText(), option);
        detail->setWordWrap(true);
        detail->setObjectName(option->objectName() + ".detail");
        title->setObjectName(option->objectName() + ".title");
        // The option's style sheet would otherwise give both texts the button's own colour.
        title->setStyleSheet(QStringLiteral("color: %1;").arg(primaryText().name(QColor::HexArgb)));
        detail->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText().name(QColor::HexArgb)));
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        detail->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(title);
        inner->addWidget(detail);
        // The chosen option stands out by a slightly stronger tint only.
        option->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 8px; background: %1; }"
                                             "QPushButton:checked { background: %2; }")
                                  .arg(withOpacity(primaryText(), 0.025).name(QColor::HexArgb),
                                       withOpacity(primaryText(), 0.05).name(QColor::HexArgb)));
        options.push_back(option);
        QObject::connect(option, &QAbstractButton::clicked, content, [mode, optionMode = optionMode] { *mode = optionMode; });
        column->addWidget(option);
    }
    // One option checked at a time.
    for (auto* option : options)
        QObject::connect(option, &QAbstractButton::clicked, content, [option, options] {
            for (auto* other : options) other->setChecked(other == option);
        });
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* cancel = makeModalActionButton(qtext("取消"), false, content);
    cancel->setObjectName("backup.diagnostics.cancel");
    auto* start = makeModalActionButton(qtext("开始诊断"), true, content);
    start->setObjectName("backup.diagnostics.start");
    QObject::connect(cancel, &QAbstractButton::clicked, content, [guard] {
        if (guard) guard->isBackupDiagnosticPickerPresented = false;
    });
    QObject::connect(start, &QAbstractButton::clicked, content, [guard, mode] {
        if (guard) guard->startBackupDiagnostics(*mode);
    });
    footer->addWidget(cancel);
    footer->addWidget(start);
    column->addLayout(footer);

    StandardModalOptions options2;
    options2.onDismiss = [guard] {
        if (guard) guard->isBackupDiagnosticPickerPresented = false;
    };
    options2.closePriority = 41;
    options2.width = 460;
    options2.maxHeight = 360;
    options2.usesContentHeight = true;
    return new StandardModalOverlay(options2, content, parent);
}

void registerBackupPage() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // A fresh state (no refused folder) per main area, shared by the page and its top-bar actions.
    PageStateStore::registerState<BackupPageState>(AppPageID::backup, [] { return std::make_unique<BackupPageState>(); });
    registerPageView(AppPageID::backup, [](PageStateStore& states, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new BackupPageView(shell, states.state<BackupPageState>(AppPageID::backup), parent);
    });
    registerPageActions(AppPageID::backup, [](PageStateStore& states, AppShellState& shell, bool, QWidget* parent) -> QWidget* {
        return makeBackupPageActions(shell, states.state<BackupPageState>(AppPageID::backup), parent);
    });
    registerRootLayer(RootLayerRow{
        23, "layer.backupRemoveTarget", 43, true,
        [](const AppShellState& shell) { return shell.isBackupTargetRemovalConfirmationPresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeBackupTargetRemovalLayer(shell, parent); }, nullptr,
        nullptr, nullptr});
    registerRootLayer(RootLayerRow{
        22, "layer.backupRestore", 42, true, [](const AppShellState& shell) { return shell.isBackupRestorePresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeBackupRestoreLayer(shell, parent); }, nullptr, nullptr,
        nullptr});
    registerRootLayer(RootLayerRow{
        21, "layer.backupDiagnostics", 41, true,
        [](const AppShellState& shell) { return shell.isBackupDiagnosticPickerPresented(); },
        [](AppShellState& shell, QWidget* parent) { return makeBackupDiagnosticPickerLayer(shell, parent); }, nullptr,
        nullptr, nullptr});
}

}  // namespace tessaril::ui

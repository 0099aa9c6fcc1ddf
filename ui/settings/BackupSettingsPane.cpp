#include "ui/settings/BackupSettingsPane.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QLabel* text(const QString& value, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(value, parent);
    label->setFont(uiFont(size, weight));
    label->setWordWrap(true);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
    return label;
}

class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, withOpacity(primaryText(), 0.035));
    }
};

QPushButton* bordered(const QString& title, const char* name, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(uiFont(12));
    return button;
}

}  // namespace

BackupSettingsPane::BackupSettingsPane(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("settings.pane.backup");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    column->addWidget(text(qtext("备份"), 22, primaryText(), this, QFont::DemiBold));
    column->addWidget(text(qtext("密钥管理"), 16, primaryText(), this, QFont::DemiBold));
    rebuild();
    column->addStretch();
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (!name.contains(QLatin1String("ackup")) || rebuildQueued_) return;
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            rebuildQueued_ = false;
            rebuild();
        });
    });
}

QString BackupSettingsPane::keyStatusText(const AppShellState& shell) {
    if (shell.backupKeyDataInvalid()) return qtext("本机密钥数据无效，请重新配置密钥。");
    if (shell.backupRepositoryKeyRejected()) return qtext("当前密钥无法解密备份，请导入正确密钥或重新备份。");
    if (shell.isBackupMasterKeyLocked()) return qtext("本机备份密钥已锁定");
    if (shell.needsBackupKeyUnlock()) return qtext("本机未找到密钥");
    return qtext("尚未设置备份密钥");
}

void BackupSettingsPane::copyRecoveryInformation() {
    if (!shell_.backupRecoveryKey()) return;
    QApplication::clipboard()->setText(QString::fromStdString(*shell_.backupRecoveryKey()));
    shell_.hasExportedBackupRecoveryKey = true;
}

void BackupSettingsPane::rebuild() {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    auto* card = new Card(this);
    panel_ = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    const bool busy = shell_.isBackupKeyOperationInProgress();

    if (shell_.backupRecoveryKey() && !shell_.backupRepositoryKeyRejected()) {
        const bool done = shell_.isBackupRecoveryKeyBackedUp();
        if (!done) {
            card->setObjectName("settings.backup.safety");
            column->addWidget(text(qtext("请立即备份恢复密钥"), 14, QColor(255, 149, 0), card, QFont::DemiBold));
            column->addWidget(text(qtext("如果恢复密钥和本机钥匙串同时丢失，将无法恢复加密备份。"), 12, secondaryText(), card));
            auto* key = text(QString::fromStdString(*shell_.backupRecoveryKey()), 14, primaryText(), card, QFont::Medium);
            key->setObjectName("settings.backup.recoveryKey");
            key->setFont([] {
                QFont mono("DejaVu Sans Mono");
                mono.setPixelSize(14);
                return mono;
            }());
            key->setTextInteractionFlags(Qt::TextSelectableByMouse);
            key->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 8px; padding: 12px;")
                                   .arg(themeChromeColor().name(), withOpacity(primaryText(), 0.12).name(QColor::HexArgb)));
            column->addWidget(key);
        } else {
            card->setObjectName("settings.backup.done");
            column->addWidget(text(qtext("安全设置已完成"), 12, QColor(52, 199, 89), card, QFont::Medium));
            column->addWidget(text(qtext(shell_.backupFolderTarget() ? "恢复密钥已确认安全保存。请在备份页面查看重新备份的进度。"
                                                                     : "恢复密钥已确认安全保存。添加备份目标后，将自动开始备份。"),
                                   12, secondaryText(), card));
        }
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* copy = bordered(qtext("复制恢复信息"), "settings.backup.copy", card);
        copy->setEnabled(!busy);
        connect(copy, &QPushButton::clicked, this, [this] { copyRecoveryInformation(); });
        row->addWidget(copy);
        row->addStretch();
        column->addLayout(row);
        if (!done) {
            if (shell_.hasExportedBackupRecoveryKey())
                column->addWidget(text(qtext("已经复制或导出恢复密钥"), 11, QColor(52, 199, 89), card));
            auto* confirm = new QCheckBox(qtext("我已将恢复密钥安全保存在其他位置"), card);
            confirm->setObjectName("settings.backup.confirmSafeStorage");
            confirm->setFont(uiFont(12));
            confirm->setEnabled(shell_.hasExportedBackupRecoveryKey());
            confirm->setChecked(confirmsSafeStorage_);
            column->addWidget(confirm);
            auto* finish = new KitButton(ButtonStyle::pagePrimary, qtext("完成安全设置"), card);
            finish->setObjectName("settings.backup.finish");
            finish->setEnabled(shell_.hasExportedBackupRecoveryKey() && confirmsSafeStorage_);
            connect(confirm, &QCheckBox::toggled, this, [this, finish](bool on) {
                confirmsSafeStorage_ = on;
                finish->setEnabled(shell_.hasExportedBackupRecoveryKey() && on);
            });
            connect(finish, &QAbstractButton::clicked, this, [this] { shell_.completeBackupSecuritySetup(); });
            column->addWidget(finish, 0, Qt::AlignLeft);
        } else {
            column->addWidget(text(qtext("恢复流程测试"), 12, primaryText(), card, QFont::DemiBold));
            column->addWidget(text(qtext("清除后，本机只能凭此前导出的恢复密钥文件找回原密钥。"), 11, secondaryText(), card));
            if (busy) column->addWidget(text(qtext("密钥操作进行中，请稍候…"), 11, secondaryText(), card));
            if (!confirmsLocalKeyClear_) {
                auto* clear = bordered(qtext("清除本机 Keychain 中的密钥"), "settings.backup.clearLocalKey", card);
                clear->setEnabled(!busy);
                connect(clear, &QPushButton::clicked, this, [this] {
                    confirmsLocalKeyClear_ = true;
                    rebuild();
                });
                column->addWidget(clear, 0, Qt::AlignLeft);
            } else {
                column->addWidget(text(qtext("确定清除本机保存的密钥？备份将暂停。请先确认恢复文件已保存在其他位置，否则旧备份可能无法恢复。"),
                                       11, red(), card));
                auto* buttons = new QHBoxLayout;
                buttons->setSpacing(8);
                auto* cancel = bordered(qtext("取消"), "settings.backup.clearCancel", card);
                auto* confirmClear = bordered(qtext("确认清除"), "settings.backup.clearConfirm", card);
                confirmClear->setEnabled(!busy);
                connect(cancel, &QPushButton::clicked, this, [this] {
                    confirmsLocalKeyClear_ = false;
                    rebuild();
                });
                connect(confirmClear, &QPushButton::clicked, this, [this] {
                    confirmsLocalKeyClear_ = false;
                    shell_.clearLocalBackupKey();
                });
                buttons->addWidget(cancel);
                buttons->addWidget(confirmClear);
                buttons->addStretch();
                column->addLayout(buttons);
            }
        }
    } else {
        card->setObjectName("settings.backup.configure");
        auto* status = text(keyStatusText(shell_), 12, primaryText(), card);
        status->setObjectName("settings.backup.status");
        column->addWidget(status);
        if (shell_.isBackupMasterKeyLocked()) {
            column->addWidget(text(qtext("请先解锁备份密钥。"), 12, secondaryText(), card));
            auto* unlock = new KitButton(ButtonStyle::pagePrimary, qtext("解锁密钥"), card);
            unlock->setObjectName("settings.backup.unlock");
            unlock->setEnabled(!busy);
            connect(unlock, &QAbstractButton::clicked, this, [this] { shell_.refreshBackupKeyState(); });
            column->addWidget(unlock, 0, Qt::AlignLeft);
        }
        if (busy) column->addWidget(text(qtext("正在处理密钥…"), 11, secondaryText(), card));
    }
    if (shell_.backupKeyTransitionError())
        column->addWidget(text(QString::fromStdString(*shell_.backupKeyTransitionError()), 11, red(), card));
    layout->insertWidget(2, card);
}

}  // namespace tessaril::ui

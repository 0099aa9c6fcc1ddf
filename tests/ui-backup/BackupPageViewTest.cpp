// The backup page over the shell's published backup state, offscreen, found by object names: the empty
// state and its folder choice (refused and accepted), a target card running, locked and paused, the top-bar
// security button, the removal confirmation; pictures in both looks and languages.

#include <gtest/gtest.h>
#include <QApplication>
#include <QTimer>

#include <functional>
#include <QFileDialog>
#include <QDir>
#include <QFontInfo>

#include <QAbstractButton>
#include <QAction>
#include <QGraphicsEffect>
#include <QPointer>
#include <QScopeGuard>
#include <QLabel>
#include <QScrollArea>
#include <QLocale>
#include <QTest>
#include <QToolButton>

#include "app/shell/AppShellState.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/backup/BackupPageView.hpp"
#include "ui/window/MainAreaView.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::UiHarness;

std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

QString labelText(const char* name) {
    auto* label = UiHarness::find<QLabel>(name);
    return label ? label->text() : QString("<none: %1>").arg(name);
}

std::vector<std::uint8_t> key32() { return std::vector<std::uint8_t>(32, 7); }

struct Look {
    const char* language;
    ui::ThemeAppearance appearance;
    const char* suffix;
};
const Look looks[] = {{"zh-Hans-CN", ui::ThemeAppearance::light, "zh-light"},
                      {"en-US", ui::ThemeAppearance::dark, "en-dark"},
                      {"zh-Hans-CN", ui::ThemeAppearance::dark, "zh-dark"},
                      {"en-US", ui::ThemeAppearance::light, "en-light"}};

class BackupPage : public ::testing::Test {
protected:
    void open(const Look& look) {
        harness = std::make_unique<UiHarness>(UiHarness::Options{false, look.language, look.appearance});
        store = std::make_shared<VaultStore>(harness->root() / "vault");
        harness->shell().store = store;
        harness->shell().showPage(AppPageID::backup);
        UiHarness::settle();
        ASSERT_TRUE(UiHarness::find("page.backup"));
    }
    void TearDown() override {
        ui::BackupPageState::folderPanel() = nullptr;
        harness.reset();
        store.reset();
    }
    // The page's state, as the main area keeps it.
    ui::BackupPageState& backupState() {
        auto* area = harness->window().findChild<ui::MainAreaView*>();
        return area->pageStateStore().state<ui::BackupPageState>(AppPageID::backup);
    }
    // A target with a long path, shown as the shell publishes it.
    fs::path publishTarget() {
        const auto folder = harness->root() / "Backups on the external drive" / "A rather long folder name for the nightly backup of every document";
        fs::create_directories(folder);
        BackupTargetRecord record;
        record.id = "t";
        record.displayName = folder.filename().string();
        auto& shell = harness->shell();
        shell.backupFolderTarget = record;
        shell.backupFolderTargetURL = folder;
        return folder;
    }
    std::unique_ptr<UiHarness> harness;
    std::shared_ptr<VaultStore> store;
};

TEST_F(BackupPage, TheFolderPanelStartsInTheHomeFolder) {
    open(looks[0]);
    ui::BackupPageState::folderPanel() = nullptr;
    const auto shownPanel = [] () -> QFileDialog* {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<QFileDialog*>(top); panel && panel->isVisible()) return panel;
        return nullptr;
    };
    // Only a panel that held the window would still be open when this fires; it is let go then, so that the
    // click comes back and the test fails instead of hanging.
    QObject releaseScope;
    QTimer::singleShot(30'000, &releaseScope, [shownPanel] {
        if (auto* panel = shownPanel()) panel->reject();
    });
    UiHarness::click(UiHarness::find("backup.choose-folder"));
    // The click comes back with the panel still open: the panel does not hold the window.
    QFileDialog* panel = shownPanel();
    ASSERT_NE(panel, nullptr) << "the folder panel was not open when the click came back";
    EXPECT_FALSE(panel->isModal());
    const std::optional<QString> shownFolder = panel->directory().absolutePath();
    panel->reject();
    EXPECT_EQ(fs::path(shownFolder->toStdString()), fs::path(QDir::homePath().toStdString()));
    EXPECT_NE(fs::path(shownFolder->toStdString()), fs::current_path());
    EXPECT_FALSE(harness->shell().backupFolderTargetURL().has_value());
}

TEST_F(BackupPage, EmptyStateRefusesTheVaultFolderThenAcceptsAFolderAndOpensKeySettings) {
    open(looks[0]);
    auto& shell = harness->shell();
    ASSERT_TRUE(UiHarness::find("backup.emptyState"));
    EXPECT_FALSE(UiHarness::find("backup.targetCard"));
    harness->grab("backup", "backup-empty-zh-light");

    ui::BackupPageState::folderPanel() = [&] { return std::optional<fs::path>(store->rootURL() / "files"); };
    UiHarness::click(UiHarness::find("backup.choose-folder"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.validationMessage") != nullptr; }, 5000));
    EXPECT_EQ(labelText("backup.validationMessage").toStdString(),
              zh("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。"));
    EXPECT_FALSE(shell.isSettingsPresented());
    harness->grab("backup", "backup-refused-zh-light");

    const auto folder = harness->root() / "target";
    fs::create_directories(folder);
    ui::BackupPageState::folderPanel() = [&] { return std::optional<fs::path>(folder / "." / ".." / "target"); };
    UiHarness::click(UiHarness::find("backup.choose-folder"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.backupFolderTargetURL().has_value(); }, 30'000));
    EXPECT_EQ(*shell.backupFolderTargetURL(), folder);
    EXPECT_TRUE(shell.isSettingsPresented());
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::backup);
    EXPECT_FALSE(backupState().validationMessage());
}

// The refused folder's message lives in the main area's page states: it outlives the page view, and a new
// main area starts without it.
TEST_F(BackupPage, TheRefusalOutlivesThePageViewButNotTheMainArea) {
    open(looks[0]);
    auto& shell = harness->shell();
    ui::BackupPageState::folderPanel() = [&] { return std::optional<fs::path>(store->rootURL() / "files"); };
    UiHarness::click(UiHarness::find("backup.choose-folder"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.validationMessage") != nullptr; }, 5000));
    QPointer<QWidget> page = UiHarness::find("page.backup");
    shell.showPage(AppPageID::trash);
    UiHarness::settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page; }, 5000));  // the page view is gone
    shell.showPage(AppPageID::backup);
    UiHarness::settle();
    ASSERT_NE(UiHarness::find("page.backup"), nullptr);
    EXPECT_NE(UiHarness::find("page.backup"), page.data());
    EXPECT_NE(UiHarness::find("backup.validationMessage"), nullptr);
    EXPECT_TRUE(backupState().validationMessage());

    harness.reset();
    store.reset();
    open(looks[0]);
    EXPECT_FALSE(backupState().validationMessage());
    EXPECT_EQ(UiHarness::find("backup.validationMessage"), nullptr);
}

TEST_F(BackupPage, TheCardShowsRunningLockedAndPausedStatesInBothLooks) {
    for (const auto& look : looks) {
        open(look);
        auto& shell = harness->shell();
        publishTarget();
        // Running: the key is held and its recovery key confirmed.
        shell.installBackupKey(key32(), "KEY", true);
        shell.backupMetrics = BackupMetrics{1234, 5, 1'700'000'000'000};
        shell.isBackupRunning = true;
        UiHarness::settle();
        ASSERT_TRUE(UiHarness::find("backup.targetCard")) << look.suffix;
        EXPECT_EQ(labelText("backup.metric.backedUp"), QLocale::system().toString(1234));
        EXPECT_EQ(labelText("backup.status.text").toStdString(), L10n::localizedString("正在加密并备份文件", L10n::currentLanguageCode()));
        EXPECT_FALSE(UiHarness::find("backup.health.set-key"));
        harness->grab("backup", std::string("backup-running-") + look.suffix);

        // Locked: no key in memory, the unlock failed.
        shell.isBackupRunning = false;
        shell.backupKeyMemory = nullptr;
        shell.isBackupMasterKeyLocked = true;
        UiHarness::settle();
        EXPECT_EQ(labelText("backup.health.text").toStdString(), L10n::localizedString("密钥未解锁", L10n::currentLanguageCode()));
        auto* unlock = UiHarness::find<QAbstractButton>("backup.health.set-key");
        ASSERT_TRUE(unlock);
        EXPECT_EQ(unlock->text().toStdString(), L10n::localizedString("解锁密钥", L10n::currentLanguageCode()));
        EXPECT_FALSE(UiHarness::find("backup.status"));
        // Only the contents are encrypted: the page says that the names can be read in the folder.
        EXPECT_EQ(labelText("backup.namesNote").toStdString(),
                  L10n::localizedString("备份文件夹中的文件内容已加密，但文件名和文件夹名仍可读。", L10n::currentLanguageCode()));
        EXPECT_NE(labelText("backup.namesNote").contains("readable"), std::string(look.language).rfind("zh", 0) == 0);
        harness->grab("backup", std::string("backup-locked-") + look.suffix);

        // Paused by an error.
        shell.installBackupKey(key32(), "KEY", true);
        shell.backupLastError = std::string("备份文件夹当前不可访问。");
        UiHarness::settle();
        EXPECT_TRUE(labelText("backup.status.text").contains(QString::fromStdString("备份文件夹当前不可访问。")));
        harness->grab("backup", std::string("backup-error-") + look.suffix);
        harness.reset();
    }
}

// The top bar's target menu: its one item and tooltip say whether a folder is added, and follow the target's
// removal; the restore button presents the wizard.
TEST_F(BackupPage, TheTargetMenuFollowsTheTargetAndTheRestoreButtonOpensTheWizard) {
    open(looks[0]);
    auto& shell = harness->shell();
    const auto item = [] {
        auto* add = UiHarness::find("backup.add-target");
        return add ? add->findChild<QAction*>("backup.add-target.item") : nullptr;
    };
    const auto expectMenu = [&](bool added) {
        auto* add = UiHarness::find("backup.add-target");
        ASSERT_TRUE(add && item());
        EXPECT_EQ(item()->isEnabled(), !added);
        EXPECT_EQ(item()->text().toStdString(), zh(added ? "备份到指定文件夹（已添加）" : "备份到指定文件夹"));
        EXPECT_EQ(ui::attachedTooltip(add).toStdString(), zh(added ? "已添加文件夹备份" : "添加备份目标"));
        EXPECT_EQ(add->accessibleName().toStdString(), zh("添加备份目标"));
    };
    expectMenu(false);
    publishTarget();
    UiHarness::settle();
    expectMenu(true);
    shell.backupFolderTarget = std::nullopt;
    shell.backupFolderTargetURL = std::nullopt;
    UiHarness::settle();
    expectMenu(false);
    EXPECT_FALSE(shell.isBackupRestorePresented());
    UiHarness::click(UiHarness::find("backup.restore"));
    EXPECT_TRUE(shell.isBackupRestorePresented());
}

// The page's two dialogs and the recovery-key warning in the other languages and looks: each opens in the
// language the app runs in (pictures for the tour).
TEST_F(BackupPage, TheDialogsAndTheKeyWarningSpeakTheAppsLanguageInEveryLook) {
    for (const Look& look : {looks[1], looks[2], looks[3]}) {
        SCOPED_TRACE(look.suffix);
        // The previous window goes first: its harness puts the settings it changed back as it ends.
        harness.reset();
        store.reset();
        open(look);
        auto& shell = harness->shell();
        const std::string code = std::string(look.language).rfind("zh", 0) == 0 ? "zh-Hans" : "en";
        publishTarget();
        shell.installBackupKey(key32(), "KEY", false);
        UiHarness::settle();
        auto* warning = UiHarness::find("backup.recovery-key-warning");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->accessibleName().toStdString(), L10n::localizedString("恢复密钥尚未备份。若恢复密钥丢失，将无法恢复加密备份。", code));
        EXPECT_EQ(ui::attachedTooltip(warning).toStdString(), L10n::localizedString("打开备份安全设置", code));
        harness->grab("backup", std::string("backup-first-key-") + look.suffix);
        shell.isBackupDiagnosticPickerPresented = true;
        UiHarness::settle();
        ASSERT_TRUE(UiHarness::find("modal.backup-diagnostics"));
        EXPECT_EQ(UiHarness::find("backup.diagnostics.full")->accessibleName().toStdString(), L10n::localizedString("完整诊断", code));
        // Each option carries its choice mark; a click moves the choice from the quick check to the full one.
        auto* quickMark = UiHarness::find("backup.diagnostics.quick.mark");
        auto* fullMark = UiHarness::find("backup.diagnostics.full.mark");
        ASSERT_TRUE(quickMark && fullMark);
        EXPECT_TRUE(quickMark->isVisible() && fullMark->isVisible());
        EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.diagnostics.quick")->isChecked());
        UiHarness::click(UiHarness::find("backup.diagnostics.full"));
        EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.diagnostics.full")->isChecked());
        EXPECT_FALSE(UiHarness::find<QAbstractButton>("backup.diagnostics.quick")->isChecked());
        harness->grab("backup", std::string("backup-diagnostic-picker-") + look.suffix);
        UiHarness::click(UiHarness::find("backup.diagnostics.cancel"));
        EXPECT_FALSE(shell.isBackupDiagnosticPickerPresented());
        shell.isBackupTargetRemovalConfirmationPresented = true;
        UiHarness::settle();
        ASSERT_TRUE(UiHarness::find("modal.backup-remove-target"));
        EXPECT_EQ(UiHarness::find<QAbstractButton>("backup.remove.confirm")->text().toStdString(),
                  L10n::localizedString("移除备份目标", code));
        harness->grab("backup", std::string("backup-remove-") + look.suffix);
        UiHarness::click(UiHarness::find("backup.remove.cancel"));
        EXPECT_FALSE(shell.isBackupTargetRemovalConfirmationPresented());
        EXPECT_TRUE(shell.backupFolderTarget().has_value());
    }
}

// The backup sheets stand above the settings (they can be raised from there), in their table order, each
// fading, and Ctrl+W closes the one drawn highest first.
TEST_F(BackupPage, TheBackupSheetsStackAboveTheSettingsAndCloseFromTheTop) {
    open(looks[3]);
    auto& shell = harness->shell();
    publishTarget();
    shell.presentSettings(TessarilSettingsSection::backup);
    shell.isBackupDiagnosticPickerPresented = true;
    shell.isBackupRestorePresented = true;
    shell.isBackupTargetRemovalConfirmationPresented = true;
    UiHarness::settle();
    const auto& host = harness->view().layers();
    const struct {
        const char* layer;
        std::function<bool()> shown;
    } rows[] = {
        {"layer.settings", [&] { return shell.isSettingsPresented(); }},
        {"layer.backupDiagnostics", [&] { return shell.isBackupDiagnosticPickerPresented(); }},
        {"layer.backupRestore", [&] { return shell.isBackupRestorePresented(); }},
        {"layer.backupRemoveTarget", [&] { return shell.isBackupTargetRemovalConfirmationPresented(); }},
    };
    const auto stacked = host.stackedLayers();
    ASSERT_EQ(stacked.size(), std::size(rows));
    for (std::size_t at = 0; at < stacked.size(); ++at) {
        const auto* row = ui::rootLayerRow(rows[at].layer);
        ASSERT_TRUE(row) << rows[at].layer;
        EXPECT_EQ(stacked[at], host.layer(rows[at].layer)) << rows[at].layer;
        auto* overlay = qobject_cast<ui::StandardModalOverlay*>(stacked[at]);
        ASSERT_TRUE(overlay) << rows[at].layer;
        EXPECT_EQ(overlay->options().closePriority, row->z) << rows[at].layer;
        EXPECT_EQ(row->fades, at > 0) << rows[at].layer;
    }
    ASSERT_TRUE(shell.closeTopmostModal);
    for (std::size_t at = std::size(rows); at-- > 1;) {
        EXPECT_TRUE(shell.closeTopmostModal()) << rows[at].layer;
        UiHarness::settle();
        EXPECT_FALSE(rows[at].shown()) << rows[at].layer;
        EXPECT_TRUE(rows[at - 1].shown()) << rows[at - 1].layer;
    }
}

// Of the fading backup sheets, the diagnostics and the target removal fade because their flags are among the
// values an update animates on; the restore sheet appears and goes at once, unless it comes or goes in the same
// turn as one of those.
TEST_F(BackupPage, OnlyTheAnimatedFlagsFadeTheirSheets) {
    open(looks[0]);
    auto& shell = harness->shell();
    publishTarget();
    UiHarness::settle();
    const auto& host = harness->view().layers();
    const auto fading = [&](const char* layer) {
        QWidget* widget = host.layer(layer);
        return widget && widget->graphicsEffect() != nullptr;
    };
    // Waits for every fade to end, so that each step starts at rest.
    const auto rest = [&] {
        for (const char* layer : {"layer.backupDiagnostics", "layer.backupRestore", "layer.backupRemoveTarget"})
            EXPECT_TRUE(QTest::qWaitFor([&] { return !fading(layer); }, 5'000)) << layer;
        UiHarness::settle();
    };
    const struct {
        const char* step;
        std::function<void()> change;
        const char* layer;
        bool shown;
        bool fades;
    } rows[] = {
        {"restore opens", [&] { shell.isBackupRestorePresented = true; }, "layer.backupRestore", true, false},
        {"diagnostics open", [&] { shell.isBackupDiagnosticPickerPresented = true; }, "layer.backupDiagnostics", true, true},
        {"restore closes", [&] { shell.isBackupRestorePresented = false; }, "layer.backupRestore", false, false},
        {"diagnostics close", [&] { shell.isBackupDiagnosticPickerPresented = false; }, "layer.backupDiagnostics", false,
         true},
        {"removal and restore open together",
         [&] {
             shell.isBackupTargetRemovalConfirmationPresented = true;
             shell.isBackupRestorePresented = true;
         },
         "layer.backupRestore", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        QPointer<QWidget> before = host.layer(row.layer);
        row.change();
        if (row.shown) {
            ASSERT_TRUE(host.layer(row.layer));
            EXPECT_EQ(fading(row.layer), row.fades);
        } else {
            EXPECT_FALSE(host.layer(row.layer));
            ASSERT_TRUE(before);
            // A fading layer stays in the picture while it fades; one that goes at once is hidden already.
            EXPECT_EQ(before->isVisible(), row.fades);
        }
        rest();
    }
}

TEST_F(BackupPage, TheSecurityButtonAndTheFirstBackupRowFollowTheRecoveryKey) {
    open(looks[0]);
    auto& shell = harness->shell();
    publishTarget();
    shell.installBackupKey(key32(), "KEY", false);
    shell.showPage(AppPageID::links);
    shell.showPage(AppPageID::backup);
    UiHarness::settle();
    auto* security = UiHarness::find("backup.security");
    ASSERT_TRUE(security);
    EXPECT_EQ(security->accessibleName().toStdString(), zh("备份恢复密钥"));
    auto* badge = UiHarness::find("backup.security.badge");
    EXPECT_TRUE(badge->isVisible());
    {
        // A 7-point orange capsule: full in the middle, its corners left open.
        QImage dot(badge->size(), QImage::Format_ARGB32_Premultiplied);
        dot.fill(Qt::transparent);
        badge->render(&dot, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(dot.size(), QSize(7, 7));
        EXPECT_EQ(dot.pixelColor(3, 3), QColor(0xFF, 0x95, 0x00));
        for (const QPoint corner : {QPoint(1, 0), QPoint(0, 1), QPoint(5, 0), QPoint(6, 5), QPoint(1, 6)})
            EXPECT_LT(dot.pixelColor(corner).alpha(), 128) << corner.x() << "," << corner.y();
    }
    auto* warning = UiHarness::find("backup.recovery-key-warning");
    ASSERT_TRUE(warning);
    EXPECT_EQ(ui::attachedTooltip(warning).toStdString(), zh("打开备份安全设置"));
    EXPECT_EQ(labelText("backup.status.text").toStdString(), zh("请先安全保存恢复密钥，之后将自动开始首次备份"));
    harness->grab("backup", "backup-first-key-zh-light");
    UiHarness::click(UiHarness::find("backup.first-backup-key"));
    EXPECT_TRUE(shell.isSettingsPresented());
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::backup);
}

TEST_F(BackupPage, TheDiagnosticsSectionListsIssuesAndOffersTheRightAction) {
    open(looks[0]);
    auto& shell = harness->shell();
    publishTarget();
    shell.installBackupKey(key32(), "KEY", true);
    backup::BackupDiagnosticReport report;
    report.mode = backup::BackupDiagnosticMode::full;
    report.checkedAt = std::chrono::system_clock::now();
    for (int i = 0; i < 4; ++i)
        report.issues.push_back({i == 3 ? backup::BackupDiagnosticIssueKind::fileMissing : backup::BackupDiagnosticIssueKind::fileDamaged,
                                 "item-" + std::to_string(i), "inbox/file " + std::to_string(i) + ".txt", std::nullopt});
    shell.backupDiagnosticReport = report;
    UiHarness::settle();
    const auto issues = UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue");
    EXPECT_EQ(issues.size(), 3);
    auto* toggle = UiHarness::find<QAbstractButton>("backup.diagnostics.toggle");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.otherIssues", "zh-Hans", {"1"}), {"1"}));
    auto* action = UiHarness::find<QAbstractButton>("backup.diagnostics.action");
    EXPECT_EQ(action->text().toStdString(), zh("修复问题"));
    EXPECT_TRUE(action->isEnabled());
    harness->grab("backup", "backup-issues-zh-light");
    UiHarness::click(toggle);
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue").size(), 4);
    // The rows beyond the third scroll in their own bounded area; every row is orange and can be selected.
    auto* more = UiHarness::find<QScrollArea>("backup.diagnostics.moreIssues");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->findChildren<QLabel*>("backup.diagnostics.issue").size(), 1);
    EXPECT_LE(more->maximumHeight(), 180);
    EXPECT_EQ(UiHarness::find<QAbstractButton>("backup.diagnostics.toggle")->text().toStdString(), zh("收起问题"));
    for (auto* row : UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue")) {
        EXPECT_EQ(row->palette().color(QPalette::WindowText), QColor(255, 149, 0));
        EXPECT_TRUE(row->textInteractionFlags() & Qt::TextSelectableByMouse);
    }

    // Pending work disables the action; a clean report after a repair names the repaired files.
    shell.backupMetrics.modify([](BackupMetrics& m) { m.pendingCount = 1; });
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find<QAbstractButton>("backup.diagnostics.action")->isEnabled());
    shell.backupMetrics.modify([](BackupMetrics& m) { m.pendingCount = 0; });
    report.issues.clear();
    shell.backupDiagnosticReport = report;
    shell.backupDiagnosticRepairedCount = 5;
    UiHarness::settle();
    EXPECT_EQ(labelText("backup.diagnostics.result").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.repairedFiles", "zh-Hans", {"5"}), {"5"}));
    EXPECT_EQ(labelText("backup.health.text").toStdString(), zh("完整健康"));
    // A repair that mended nothing file by file still says the manifest was mended; without a repair the
    // clean report says all is well.
    struct Repaired {
        std::optional<int> count;
        const char* result;
    };
    for (const auto& [count, result] : {Repaired{0, "备份清单已修复"}, Repaired{std::nullopt, "一切正常"}}) {
        SCOPED_TRACE(result);
        shell.backupDiagnosticRepairedCount = count;
        UiHarness::settle();
        EXPECT_EQ(labelText("backup.diagnostics.result").toStdString(), zh(result));
    }
    // Exactly three issues: all are listed and there is no toggle.
    report.issues.clear();
    for (int i = 0; i < 3; ++i)
        report.issues.push_back({backup::BackupDiagnosticIssueKind::fileDamaged, "item-" + std::to_string(i),
                                 "inbox/file " + std::to_string(i) + ".txt", std::nullopt});
    shell.backupDiagnosticReport = report;
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue").size(), 3);
    EXPECT_FALSE(UiHarness::find("backup.diagnostics.toggle"));
    // A locked key hides the check's error and its issues, although the report holds some.
    shell.backupDiagnosticError = std::string("The check stopped.");
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("backup.diagnostics.error"));
    const auto heldKey = shell.backupKeyMemory;
    shell.backupKeyMemory = nullptr;
    shell.isBackupMasterKeyLocked = true;
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find("backup.diagnostics.error"));
    EXPECT_TRUE(UiHarness::find("backup.diagnostics") == nullptr ||
                UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue").isEmpty());
    shell.backupKeyMemory = heldKey;
    shell.isBackupMasterKeyLocked = false;
    shell.backupDiagnosticError = std::nullopt;
    report.issues.clear();
    shell.backupDiagnosticReport = report;
    shell.backupDiagnosticRepairedCount = std::nullopt;
    UiHarness::settle();
    UiHarness::click(UiHarness::find("backup.diagnostics.action"));
    EXPECT_TRUE(shell.isBackupDiagnosticPickerPresented());
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("modal.backup-diagnostics"));
    harness->grab("backup", "backup-diagnostic-picker-zh-light");
    UiHarness::click(UiHarness::find("backup.diagnostics.cancel"));
    EXPECT_FALSE(shell.isBackupDiagnosticPickerPresented());
}

TEST_F(BackupPage, ProgressAndCountsChangeInPlaceAndTheLastCheckStandsUnderTheLastBackup) {
    open(looks[1]);
    auto& shell = harness->shell();
    publishTarget();
    shell.installBackupKey(key32(), "KEY", true);
    UiHarness::settle();
    auto* page = UiHarness::find<ui::BackupPageView>("page.backup");
    ASSERT_TRUE(page);
    // A check under way: its progress and the worker's counts only change texts, the widgets stay.
    shell.backupDiagnosticMode = backup::BackupDiagnosticMode::full;
    shell.isBackupDiagnosing = true;
    UiHarness::settle();
    auto* action = UiHarness::find<QAbstractButton>("backup.diagnostics.action");
    auto* backedUp = UiHarness::find<QLabel>("backup.metric.backedUp");
    auto* stop = UiHarness::find<QAbstractButton>("backup.diagnostics.stop");
    ASSERT_TRUE(action && backedUp && stop);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_FALSE(UiHarness::find("backup.diagnostics.result")->isVisible());
    const int builds = page->buildCount();
    for (const std::int64_t bytes : {std::int64_t{250}, std::int64_t{500}, std::int64_t{990}}) {
        shell.backupDiagnosticProgress = backup::BackupDiagnosticProgress{1, 4, bytes, 1000};
        shell.backupMetrics = BackupMetrics{bytes, 0, std::nullopt};
        UiHarness::settle();
        const auto percent = std::to_string(backup::diagnosticProgressPercent(backup::BackupDiagnosticMode::full, 1, 4, bytes, 1000));
        EXPECT_EQ(action->text().toStdString(), L10n::fillPlaceholders(L10n::localizedTemplate("backup.diagnosing", "en", {percent}), {percent}));
        EXPECT_FALSE(action->isEnabled());
        EXPECT_EQ(backedUp->text(), QLocale::system().toString(static_cast<qlonglong>(bytes)));
    }
    EXPECT_EQ(page->buildCount(), builds);
    EXPECT_EQ(UiHarness::find<QAbstractButton>("backup.diagnostics.action"), action);

    // A clean end too: the stop link gives way to the result in place.
    backup::BackupDiagnosticReport report;
    report.mode = backup::BackupDiagnosticMode::full;
    report.checkedAt = std::chrono::system_clock::now();
    shell.backupDiagnosticReport = report;
    shell.isBackupDiagnosing = false;
    UiHarness::settle();
    EXPECT_EQ(page->buildCount(), builds);
    EXPECT_FALSE(stop->isVisible());
    EXPECT_TRUE(UiHarness::find("backup.diagnostics.result")->isVisible());
    EXPECT_EQ(labelText("backup.diagnostics.result").toStdString(), L10n::localizedString("一切正常", "en"));

    // A report with issues lists them: that is a new shape.
    report.issues.push_back({backup::BackupDiagnosticIssueKind::fileMissing, "item", "inbox/gone.txt", std::nullopt});
    shell.backupDiagnosticReport = report;
    UiHarness::settle();
    EXPECT_EQ(page->buildCount(), builds + 1);
    EXPECT_EQ(UiHarness::find("backup.diagnostics")->findChildren<QLabel*>("backup.diagnostics.issue").size(), 1);
    EXPECT_FALSE(UiHarness::find("backup.diagnostics.result")->isVisible());
    report.issues.clear();
    shell.backupDiagnosticReport = report;
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.diagnostics.action")->isEnabled());
    auto* lastBackup = UiHarness::find<QLabel>("backup.metric.lastBackup");
    auto* lastCheck = UiHarness::find<QLabel>("backup.metric.lastCheck");
    ASSERT_TRUE(lastBackup && lastCheck);
    EXPECT_EQ(lastCheck->mapTo(page, QPoint()).x(), lastBackup->mapTo(page, QPoint()).x());
    harness->grab("backup", "backup-checked-en-dark");
}

TEST_F(BackupPage, ThePickerStartsAtTheQuickCheckEachTimeAndStartsTheChosenOne) {
    open(looks[0]);
    auto& shell = harness->shell();
    publishTarget();
    shell.installBackupKey(key32(), "KEY", true);
    UiHarness::settle();
    const auto openPicker = [&] {
        UiHarness::click(UiHarness::find("backup.diagnostics.action"));
        UiHarness::settle();
        return UiHarness::find("modal.backup-diagnostics") != nullptr;
    };
    ASSERT_TRUE(openPicker());
    // Each description is drawn in the secondary colour, clearly lighter than its title above it.
    const auto darkestGrey = [](const char* name) {
        auto* text = UiHarness::find<QLabel>(name);
        if (!text) return -1;
        const QImage picture = text->grab().toImage();
        int darkest = 255;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) darkest = std::min(darkest, qGray(picture.pixel(x, y)));
        return darkest;
    };
    for (const std::string option : {"backup.diagnostics.quick", "backup.diagnostics.full"}) {
        const int title = darkestGrey((option + ".title").c_str());
        const int detail = darkestGrey((option + ".detail").c_str());
        ASSERT_GE(title, 0) << option;
        ASSERT_GE(detail, 0) << option;
        EXPECT_GT(detail - title, 60) << option << ": title " << title << ", description " << detail;
    }
    UiHarness::click(UiHarness::find("backup.diagnostics.full"));
    UiHarness::click(UiHarness::find("backup.diagnostics.cancel"));
    EXPECT_FALSE(shell.isBackupDiagnosticPickerPresented());
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("modal.backup-diagnostics") == nullptr; }, 5000));
    ASSERT_TRUE(openPicker());
    EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.diagnostics.quick")->isChecked());
    EXPECT_FALSE(UiHarness::find<QAbstractButton>("backup.diagnostics.full")->isChecked());

    // A backup that started since the picker opened: the check is refused and the picker stays.
    UiHarness::click(UiHarness::find("backup.diagnostics.full"));
    shell.isBackupRunning = true;
    UiHarness::click(UiHarness::find("backup.diagnostics.start"));
    UiHarness::settle();
    EXPECT_TRUE(shell.isBackupDiagnosticPickerPresented());
    EXPECT_FALSE(shell.isBackupDiagnosing());
    EXPECT_EQ(shell.backupDiagnosticMode(), backup::BackupDiagnosticMode::quick);
    shell.isBackupRunning = false;
    UiHarness::click(UiHarness::find("backup.diagnostics.start"));
    EXPECT_FALSE(shell.isBackupDiagnosticPickerPresented());
    EXPECT_EQ(shell.backupDiagnosticMode(), backup::BackupDiagnosticMode::full);
    // The made-up target cannot be checked; the check ends with its error.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isBackupDiagnosing(); }, 30'000));
    EXPECT_TRUE(shell.backupDiagnosticError());
}

TEST_F(BackupPage, TheLastBackupReadsAsAnAbbreviatedDateInTheAppsLanguage) {
    struct Row {
        const Look* look;
        const char* datePart;
    };
    // Noon UTC, so that the day is the same in every time zone the tests may run in.
    const std::int64_t march5 = 1772712000000;
    for (const auto& row : {Row{&looks[1], "Mar 5, 2026"}, Row{&looks[0], "2026年3月5日"}}) {
        open(*row.look);
        auto& shell = harness->shell();
        publishTarget();
        shell.installBackupKey(key32(), "KEY", true);
        UiHarness::settle();
        EXPECT_EQ(labelText("backup.metric.lastBackup").toStdString(), "—");
        shell.backupMetrics.modify([&](BackupMetrics& m) { m.lastSuccessAt = march5; });
        UiHarness::settle();
        EXPECT_TRUE(labelText("backup.metric.lastBackup").contains(QString::fromUtf8(row.datePart)))
            << labelText("backup.metric.lastBackup").toStdString();
        harness.reset();
        store.reset();
    }
}

// The metric values keep every digit at one width, so that a count or a time that changes does not shift;
// a font whose digits differ (the serif CJK face) gets digits from a family where they do not.
TEST_F(BackupPage, TheMetricValuesUseMonospacedDigits) {
    open(looks[0]);
    auto& shell = harness->shell();
    publishTarget();
    shell.installBackupKey(key32(), "KEY", true);
    shell.backupMetrics.modify([&](BackupMetrics& m) {
        m.backedUpCount = 1111;
        m.lastSuccessAt = 1772712000000;
    });
    UiHarness::settle();
    for (const char* name : {"backup.metric.local", "backup.metric.backedUp", "backup.metric.pending",
                             "backup.metric.lastBackup", "backup.metric.lastCheck"}) {
        SCOPED_TRACE(name);
        auto* value = UiHarness::find<QLabel>(name);
        ASSERT_TRUE(value);
        EXPECT_TRUE(ui::hasMonospacedDigits(value->font()));
        EXPECT_EQ(value->font().pixelSize(), 11);
    }
    QFont serif("Noto Serif CJK SC");
    serif.setPixelSize(11);
    ASSERT_EQ(QFontInfo(serif).family(), "Noto Serif CJK SC") << "the serif CJK face comes with fonts-noto-cjk";
    ASSERT_FALSE(ui::hasMonospacedDigits(serif));
    const QFont mended = ui::withMonospacedDigits(serif);
    EXPECT_TRUE(ui::hasMonospacedDigits(mended));
    EXPECT_EQ(mended.pixelSize(), 11);
    EXPECT_TRUE(mended.families().contains("Noto Serif CJK SC"));
}

// The three counts are grouped as the system locale groups numbers, whatever the interface language (the
// widgets' default locale). Qt reads the system locale's name from LC_ALL and takes its rules from its own
// locale data, so a copy of this test runs under each one, installed on the machine or not.
TEST_F(BackupPage, TheCountsAreGroupedAsTheSystemLocaleGroupsThem) {
    const QString chosen = qEnvironmentVariable("TESSARIL_TEST_BACKUP_COUNT_LOCALE");
    if (chosen.isEmpty()) {
        struct Case {
            const char* systemLocale;
            const char* local;
            const char* backedUp;
            const char* pending;
        };
        for (const Case& c : {Case{"de_DE.UTF-8", "12.345", "1.234.567", "2.000"},
                              Case{"en_US.UTF-8", "12,345", "1,234,567", "2,000"}}) {
            SCOPED_TRACE(c.systemLocale);
            platform::ProcessOptions options;
            options.environment["TESSARIL_TEST_BACKUP_COUNT_LOCALE"] = c.systemLocale;
            options.environment["TESSARIL_TEST_BACKUP_COUNTS"] = std::string(c.local) + " " + c.backedUp + " " + c.pending;
            options.environment["LC_ALL"] = c.systemLocale;
            options.environment["LANG"] = c.systemLocale;
            const auto child = platform::runProcess(
                {"/proc/self/exe", "--gtest_filter=BackupPage.TheCountsAreGroupedAsTheSystemLocaleGroupsThem"}, options);
            EXPECT_TRUE(child.succeeded()) << child.standardOutput << child.standardError;
            EXPECT_NE(child.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << child.standardOutput;
        }
        return;
    }
    ASSERT_EQ(QLocale::system().name() + ".UTF-8", chosen);
    const QStringList written = qEnvironmentVariable("TESSARIL_TEST_BACKUP_COUNTS").split(' ');
    ASSERT_EQ(written.size(), 3);
    for (const Look& look : {looks[0], looks[1]}) {
        SCOPED_TRACE(look.suffix);
        open(look);
        // The widgets' default locale is the interface one, as the app makes it at start-up.
        QLocale::setDefault(QLocale(QString::fromStdString(L10n::appLocale().identifier)));
        const auto restoreDefault = qScopeGuard([] { QLocale::setDefault(QLocale::system()); });
        auto& shell = harness->shell();
        publishTarget();
        shell.installBackupKey(key32(), "KEY", true);
        shell.vaultSummary = VaultSummary{12345, 0};
        shell.backupMetrics = BackupMetrics{1234567, 2000, std::nullopt};
        UiHarness::settle();
        EXPECT_EQ(labelText("backup.metric.local"), written[0]);
        EXPECT_EQ(labelText("backup.metric.backedUp"), written[1]);
        EXPECT_EQ(labelText("backup.metric.pending"), written[2]);
    }
}

TEST_F(BackupPage, RemovalIsConfirmedInItsModalAndLeavesTheFolderAlone) {
    open(looks[0]);
    auto& shell = harness->shell();
    const auto folder = harness->root() / "kept";
    fs::create_directories(folder / "tlenc");
    test::writeFile(folder / "tlenc" / "repository.json", "{}");
    shell.setBackupFolderTarget(folder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isBackupTargetOperationInProgress(); }, 30'000));
    ASSERT_TRUE(shell.backupFolderTargetURL());
    UiHarness::settle();
    auto* menuButton = qobject_cast<QToolButton*>(UiHarness::find("backup.targetMenu"));
    ASSERT_TRUE(menuButton);
    // The menu shows the ellipsis symbol, not a typed character.
    EXPECT_TRUE(menuButton->text().isEmpty());
    auto* symbol = menuButton->findChild<ui::SymbolView*>();
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->symbol(), "ellipsis");
    auto* remove = menuButton->findChild<QAction*>("backup.removeTarget");
    ASSERT_TRUE(remove);
    remove->trigger();
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("modal.backup-remove-target"));
    harness->grab("backup", "backup-remove-zh-light");
    UiHarness::click(UiHarness::find("backup.remove.confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.backupFolderTarget().has_value(); }, 30'000));
    EXPECT_FALSE(shell.isBackupTargetRemovalConfirmationPresented());
    EXPECT_TRUE(fs::is_regular_file(folder / "tlenc" / "repository.json"));
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("backup.emptyState"));
}

}  // namespace
}  // namespace tessaril

// The settings overlay and its general pane, offscreen, found by object names: the backdrop guard, Escape,
// the sections and their panes, the language and theme settings and the login item (also in a folder that
// cannot be written); pictures of every section in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QEnterEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QVariantAnimation>

#include <fstream>
#include <set>
#include <sys/stat.h>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "backup/MasterKeyStore.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "ui/settings/BackupSettingsPane.hpp"
#include "ui/settings/GeneralSettingsPane.hpp"
#include "ui/settings/SettingsSwitch.hpp"
#include "vault/VaultStore.hpp"
#include "ui/settings/SettingsOverlay.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::UiHarness;

double uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ui::StandardModalOverlay* overlay() {
    auto* view = UiHarness::find("settings.view");
    for (QWidget* w = view; w; w = w->parentWidget())
        if (auto* frame = qobject_cast<ui::StandardModalOverlay*>(w)) return frame;
    return nullptr;
}

// A click on the backdrop, outside the panel.
void clickBackdrop() {
    auto* frame = overlay();
    ASSERT_TRUE(frame);
    UiHarness::click(frame, QPoint(4, 4));
}

TEST(SettingsOverlay, TheBackdropWaitsHalfASecondAndEscapeClosesAtOnce) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.view"));
    // As 0.4 s after opening: the guard has not ended yet (set far ahead, so a slow machine stays inside it).
    shell.settingsBackdropDismissAllowedAt = uptime() + 60;
    clickBackdrop();
    EXPECT_TRUE(shell.isSettingsPresented());
    // As 0.6 s after opening: the guard ended 0.1 s ago.
    shell.settingsBackdropDismissAllowedAt = uptime() - 0.1;
    clickBackdrop();
    EXPECT_FALSE(shell.isSettingsPresented());

    shell.presentSettings(TessarilSettingsSection::link);
    UiHarness::settle();
    ASSERT_TRUE(shell.isSettingsPresented());
    harness.key(Qt::Key_Escape);
    EXPECT_FALSE(shell.isSettingsPresented());
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::link);  // kept for the next opening
}

TEST(SettingsOverlay, PresentingWhileOpenSwitchesTheSectionAndKeepsTheGuard) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::general);
    const double guard = shell.settingsBackdropDismissAllowedAt;
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    EXPECT_EQ(shell.settingsBackdropDismissAllowedAt, guard);
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::backup);
    auto* row = UiHarness::find<QAbstractButton>("settings.section.backup");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isChecked());
    UiHarness::click(UiHarness::find("settings.section.general"));
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::general);
    EXPECT_TRUE(UiHarness::find("settings.pane.general"));
    UiHarness::click(UiHarness::find("settings.close"));
    EXPECT_FALSE(shell.isSettingsPresented());
}

TEST(SettingsOverlay, TheSectionRowTheKeyboardIsOnShowsARing) {
    UiHarness harness;
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    auto* row = UiHarness::find<QAbstractButton>("settings.section.link");
    ASSERT_TRUE(row);
    // The ring runs along the row's outer edge, where neither the icon nor the title is drawn.
    const auto edgeIsAccent = [row] {
        const QColor edge = row->grab().toImage().pixelColor(0, row->height() / 2);
        const QColor ring = ui::palette::accent();
        return std::abs(edge.red() - ring.red()) < 40 && std::abs(edge.green() - ring.green()) < 40 &&
               std::abs(edge.blue() - ring.blue()) < 40;
    };
    EXPECT_FALSE(edgeIsAccent());
    row->setFocus(Qt::TabFocusReason);
    UiHarness::settle();
    ASSERT_TRUE(row->hasFocus());
    EXPECT_TRUE(edgeIsAccent());
    harness.key(Qt::Key_Space);  // the keyboard chooses the row it is on
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::link);
    harness.grab("settings", "settings-section-focus-en-light");
    UiHarness::find("settings.section.general")->setFocus(Qt::TabFocusReason);
    UiHarness::settle();
    EXPECT_FALSE(edgeIsAccent());
}

// The chosen section's row is filled on continuous corners of 7.
TEST(SettingsOverlay, TheChosenSectionRowHasContinuousCorners) {
    UiHarness harness;
    harness.shell().presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    auto* row = UiHarness::find<QAbstractButton>("settings.section.general");
    ASSERT_TRUE(row);
    test::PaintedPaths paths(row->size());
    row->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor chosen = ui::palette::withOpacity(ui::palette::accent(), 0.14);
    int fills = 0;
    for (const auto& p : paths.painted()) {
        if (!p.filled || p.fill != chosen) continue;
        ++fills;
        EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(QRectF(row->rect()), 7)));
    }
    EXPECT_EQ(fills, 1);
}

TEST(SettingsOverlay, WhileShownItRaisesItsCursorFlagAndTellsTheViews) {
    UiHarness harness;
    auto& shell = harness.shell();
    static std::vector<bool> seen;  // the flag each time the views were told
    static const bool added = [] {
        ui::EditorOverlayFlags::addCursorRefresher([] { seen.push_back(ui::EditorOverlayFlags::shared().settingsOverlayShown); });
        return true;
    }();
    (void)added;
    seen.clear();
    shell.presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.view"));
    EXPECT_TRUE(ui::EditorOverlayFlags::shared().settingsOverlayShown);
    EXPECT_EQ(seen, std::vector<bool>{true});
    UiHarness::click(UiHarness::find("settings.close"));
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find("settings.view"));
    EXPECT_FALSE(ui::EditorOverlayFlags::shared().settingsOverlayShown);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(SettingsOverlay, EverySectionInBothLooksAndLanguages) {
    const std::pair<const char*, ui::ThemeAppearance> looks[] = {{"zh-Hans-CN", ui::ThemeAppearance::light},
                                                                 {"en-US", ui::ThemeAppearance::dark}};
    for (const auto& [language, appearance] : looks) {
        UiHarness harness(UiHarness::Options{false, language, appearance});
        auto& shell = harness.shell();
        const std::string suffix = std::string(language).substr(0, 2) + (appearance == ui::ThemeAppearance::dark ? "-dark" : "-light");
        for (const auto section : settings_section::allCases()) {
            shell.presentSettings(section);
            UiHarness::settle();
            auto* row = UiHarness::find<QAbstractButton>(
                QStringLiteral("settings.section.%1").arg(QString::fromUtf8(settings_section::rawValue(section).data())));
            ASSERT_TRUE(row);
            EXPECT_TRUE(row->isChecked());
            EXPECT_EQ(row->text().toStdString(), settings_section::title(section));
            harness.grab("settings", "settings-" + std::string(settings_section::rawValue(section)) + "-" + suffix);
        }
    }
}

TEST(BackupKeyPane, CopyingTheKeyEnablesTheConfirmationThenTheFinish) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    shell.installBackupKey(std::vector<std::uint8_t>(32, 9), "KEY", false);
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.backup.safety"));
    auto* confirm = UiHarness::find<QCheckBox>("settings.backup.confirmSafeStorage");
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_FALSE(UiHarness::find("settings.backup.finish")->isEnabled());
    harness.grab("settings", "settings-backup-safety-zh-light");
    // The key in the monospaced face at medium weight.
    auto* keyText = UiHarness::find<QLabel>("settings.backup.recoveryKey");
    ASSERT_TRUE(keyText);
    EXPECT_EQ(keyText->font().weight(), QFont::Medium);
    EXPECT_EQ(keyText->font().pixelSize(), 14);
    UiHarness::click(UiHarness::find("settings.backup.copy"));
    UiHarness::settle();
    EXPECT_EQ(backup::decodeRecoveryKeyDocument(QApplication::clipboard()->text().toStdString()).masterKey,
              std::vector<std::uint8_t>(32, 9));
    EXPECT_TRUE(shell.hasExportedBackupRecoveryKey());
    // The exported mark carries the filled check circle.
    auto* exportedMark = UiHarness::find("settings.backup.exportedMark");
    ASSERT_TRUE(exportedMark);
    auto* markIcon = exportedMark->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(markIcon);
    EXPECT_EQ(markIcon->pixmap().toImage(),
              ui::Symbols::pixmap("checkmark.circle.fill", 11, QColor(52, 199, 89), exportedMark->devicePixelRatioF())
                  .toImage());
    confirm = UiHarness::find<QCheckBox>("settings.backup.confirmSafeStorage");
    ASSERT_TRUE(confirm);
    EXPECT_TRUE(confirm->isEnabled());
    UiHarness::click(confirm, QPoint(8, confirm->height() / 2));
    EXPECT_TRUE(confirm->isChecked());
    EXPECT_TRUE(UiHarness::find("settings.backup.finish")->isEnabled());
    harness.grab("settings", "settings-backup-copied-zh-light");
    // Away to another section and back: the confirmation starts unticked again, the export is still known.
    shell.presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    confirm = UiHarness::find<QCheckBox>("settings.backup.confirmSafeStorage");
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isChecked());
    EXPECT_TRUE(confirm->isEnabled());
    EXPECT_TRUE(UiHarness::find("settings.backup.exportedMark"));
    EXPECT_FALSE(UiHarness::find("settings.backup.finish")->isEnabled());
    UiHarness::click(confirm, QPoint(8, confirm->height() / 2));
    EXPECT_TRUE(UiHarness::find("settings.backup.finish")->isEnabled());

    // Set up: where the old backup was kept, how the key is unlocked after a restart, and a failed key switch
    // below the panel.
    shell.isBackupRecoveryKeyBackedUp = true;
    shell.backupLastArchivedURL = fs::path("/backups/Tessaril/archive-1");
    shell.backupKeyTransitionError = std::string("switch failed");
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.backup.done"));
    // The done mark carries the filled shield with its check, an artwork of its own beside the outline one.
    auto* doneMark = UiHarness::find("settings.backup.doneMark");
    ASSERT_TRUE(doneMark);
    auto* doneIcon = doneMark->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(doneIcon);
    EXPECT_TRUE(ui::Symbols::exists("checkmark.shield.fill"));
    const auto shield = [&](const char* name) {
        return ui::Symbols::pixmap(name, 12, QColor(52, 199, 89), doneMark->devicePixelRatioF()).toImage();
    };
    EXPECT_EQ(doneIcon->pixmap().toImage(), shield("checkmark.shield.fill"));
    EXPECT_NE(shield("checkmark.shield.fill"), shield("checkmark.shield"));
    auto* preserved = UiHarness::find<QLabel>("settings.backup.oldPreserved");
    ASSERT_TRUE(preserved);
    EXPECT_EQ(preserved->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedString("backup.oldPreserved", "zh-Hans"), {"/backups/Tessaril/archive-1"}));
    EXPECT_TRUE(UiHarness::find("settings.backup.unlockInfo"));
    auto* transition = UiHarness::find<QLabel>("settings.backup.transitionError");
    ASSERT_TRUE(transition && transition->isVisible());
    EXPECT_EQ(transition->text().toStdString(), "switch failed");
    EXPECT_FALSE(UiHarness::find("settings.backup.done")->isAncestorOf(transition));
    harness.grab("settings", "settings-backup-done-zh-light");
    // A long archive folder takes at most two lines, cut in the middle, and leaves the pane as wide as before.
    const int paneWidth = UiHarness::find("settings.pane.backup")->width();
    const std::string longFolder = "/backups/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/" +
                                   std::string(60, 'c') + "/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/archive-2";
    shell.backupLastArchivedURL = fs::path(longFolder);
    UiHarness::settle();
    preserved = UiHarness::find<QLabel>("settings.backup.oldPreserved");
    ASSERT_TRUE(preserved);
    EXPECT_NE(preserved->text().toStdString().find(longFolder), std::string::npos);
    EXPECT_LE(preserved->height(), 2 * preserved->fontMetrics().lineSpacing() + 2);
    EXPECT_GT(preserved->height(), preserved->fontMetrics().lineSpacing());
    EXPECT_EQ(UiHarness::find("settings.pane.backup")->width(), paneWidth);
    harness.grab("settings", "settings-backup-done-long-folder-zh-light");
    // The clearing asks once more; while a key operation runs both of its buttons rest.
    UiHarness::click(UiHarness::find("settings.backup.clearLocalKey"));
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.backup.clearCancel"));
    shell.isBackupKeyOperationInProgress = true;
    UiHarness::settle();
    for (const char* name : {"settings.backup.clearCancel", "settings.backup.clearConfirm"})
        EXPECT_FALSE(UiHarness::find(name)->isEnabled()) << name;
    shell.isBackupKeyOperationInProgress = false;
    UiHarness::settle();
    UiHarness::click(UiHarness::find("settings.backup.clearCancel"));
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("settings.backup.clearLocalKey"));
    shell.backupKeyTransitionError = std::nullopt;
    shell.backupLastArchivedURL = std::nullopt;
    shell.isBackupRecoveryKeyBackedUp = false;

    // A locked key: the configuration panel with its unlock button.
    shell.backupKeyMemory = nullptr;
    shell.backupRecoveryKey = std::nullopt;
    shell.isBackupMasterKeyLocked = true;
    UiHarness::settle();
    auto* status = UiHarness::find<QLabel>("settings.backup.status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text().toStdString(), L10n::localizedString("本机备份密钥已锁定", "zh-Hans"));
    EXPECT_TRUE(UiHarness::find("settings.backup.unlock"));
    harness.grab("settings", "settings-backup-locked-zh-light");
    auto* hint = UiHarness::find<QLabel>("settings.backup.lockedHint");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text().toStdString(), L10n::localizedString("请先解锁备份密钥。", "zh-Hans"));

    // The status line of the configuration panel: invalid key data wins over a rejected repository, which wins
    // over a locked key; a key id without its key is a key not found here; no key id at all is no key set up.
    struct Status {
        bool invalidData, rejected, locked;
        std::optional<std::string> keyID;
        const char* text;
    };
    for (const auto& row : std::vector<Status>{
             {true, true, true, "KEY", "本机密钥数据无效，请重新配置密钥。"},
             {false, true, true, "KEY", "当前密钥无法解密备份，请导入正确密钥或重新备份。"},
             {false, false, true, "KEY", "本机备份密钥已锁定"},
             {false, false, false, "KEY", "本机未找到密钥"},
             {false, false, false, std::nullopt, "尚未设置备份密钥"},
         }) {
        SCOPED_TRACE(row.text);
        shell.backupKeyDataInvalid = row.invalidData;
        shell.backupRepositoryKeyRejected = row.rejected;
        shell.isBackupMasterKeyLocked = row.locked;
        shell.backupMasterKeyID = row.keyID;
        UiHarness::settle();
        auto* line = UiHarness::find<QLabel>("settings.backup.status");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text().toStdString(), L10n::localizedString(row.text, "zh-Hans"));
    }
}

TEST(BackupKeyPane, ALockedKeySaysToUnlockItInEnglishToo) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::dark});
    auto& shell = harness.shell();
    shell.backupMasterKeyID = std::string("KEY");
    shell.isBackupMasterKeyLocked = true;
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    auto* hint = UiHarness::find<QLabel>("settings.backup.lockedHint");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text().toStdString(), L10n::localizedString("请先解锁备份密钥。", "en"));
    EXPECT_NE(hint->text().toStdString(), "请先解锁备份密钥。");
    harness.grab("settings", "settings-backup-locked-en-dark");
}

// A destination is checked only when it can be told whether it is a link: where nothing is (no entry, or a
// file in place of a folder on the way) it passes, while an unreadable path fails with the system's error.
TEST(BackupKeyPane, ADestinationWhoseLinkStatusCannotBeReadIsRefused) {
    test::TempDir root{"key-destination"};
    const auto target = root / "target";
    const auto outside = root / "keys";
    fs::create_directories(target);
    fs::create_directories(outside);
    fs::create_symlink("loop", outside / "loop");
    test::writeFile(outside / "plain.txt", "x");
    struct Row {
        fs::path destination;
        int error;  // 0: accepted
    };
    const std::vector<Row> rows = {
        {outside / "new.tessarilkey", 0},
        {outside / "plain.txt" / "new.tessarilkey", 0},
        {outside / "loop" / "new.tessarilkey", ELOOP},
        {outside / (std::string(300, 'k') + ".tessarilkey"), ENAMETOOLONG},
    };
    for (const auto& row : rows) {
        int raised = 0;
        try {
            ui::validateRecoveryKeyDestination(row.destination, target);
        } catch (const fs::filesystem_error& error) {
            raised = error.code().value();
        }
        EXPECT_EQ(raised, row.error) << row.destination;
        // Without a backup target every place passes.
        EXPECT_NO_THROW(ui::validateRecoveryKeyDestination(row.destination, std::nullopt)) << row.destination;
    }
}

// The key panels start in Documents, else Desktop, else the home folder: the first of them the key file may be
// saved in, and in none of them when all lie inside the backup target.
TEST(BackupKeyPane, TheExportPanelStartsInTheFirstFolderOutsideTheTarget) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::dark});
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    shell.store = store;
    shell.installBackupKey(std::vector<std::uint8_t>(32, 3), "KEY", false);
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    ui::BackupSettingsPane::savePanel() = nullptr;
    const auto target = harness.root() / "target";
    const auto outside = harness.root() / "outside";
    const auto config = harness.root() / "places-config";
    struct Row {
        const char* what;
        bool withTarget;
        fs::path home, documents, desktop;
        std::optional<fs::path> start;
    };
    const std::vector<Row> rows = {
        {"no backup target", false, outside, outside / "Documents", outside / "Desktop", outside / "Documents"},
        {"Documents outside the target", true, outside, outside / "Documents", outside / "Desktop", outside / "Documents"},
        {"Documents inside the target", true, outside, target / "Documents", outside / "Desktop", outside / "Desktop"},
        {"Documents and Desktop inside the target", true, outside, target / "Documents", target / "Desktop", outside},
        {"all three inside the target", true, target / "home", target / "home" / "Documents", target / "home" / "Desktop",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& folder : {row.home, row.documents, row.desktop}) fs::create_directories(folder);
        test::writeFile(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + row.documents.string() + "\"\nXDG_DESKTOP_DIR=\"" +
                                                       row.desktop.string() + "\"\n");
        test::ScopedEnvironment environment;
        environment.set("HOME", row.home.string());
        environment.set("XDG_CONFIG_HOME", config.string());
        if (row.withTarget) {
            fs::create_directories(target);
            shell.backupFolderTargetURL = target;
        } else {
            shell.backupFolderTargetURL = std::nullopt;
        }
        UiHarness::settle();
        UiHarness::click(UiHarness::find("settings.backup.export"));
        auto* panel = UiHarness::find<QFileDialog>("settings.backup.exportPanel");
        ASSERT_TRUE(panel);
        const fs::path shown = panel->directory().absolutePath().toStdString();
        if (row.start) {
            EXPECT_EQ(shown, *row.start);
        } else {
            for (const auto& candidate : {row.home, row.documents, row.desktop}) EXPECT_NE(shown, candidate);
        }
        QPointer<QFileDialog> closing(panel);
        panel->reject();
        EXPECT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 5'000));
    }
}

TEST(BackupKeyPane, ExportRefusesTheTargetAndLinksAndImportAsksBeforeReplacing) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::dark});
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    shell.store = store;
    const auto target = harness.root() / "target";
    fs::create_directories(target / "inner");
    shell.backupFolderTargetURL = target;
    shell.installBackupKey(std::vector<std::uint8_t>(32, 3), "KEY", false);
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    auto* pane = UiHarness::find<ui::BackupSettingsPane>("settings.pane.backup");
    ASSERT_TRUE(pane);
    const auto outside = harness.root() / "keys";
    fs::create_directories(outside);
    test::writeFile(target / "inner" / "old.tessarilkey", "{}");
    fs::create_symlink(outside / "elsewhere.tessarilkey", outside / "linked.tessarilkey");
    struct Row {
        fs::path destination;
        std::string message;
    };
    const auto exportError = [](const std::string& inner) {
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.exportKeyError", "zh-Hans", {inner}), {inner});
    };
    const std::vector<Row> rows = {
        {target / "k.tessarilkey", exportError(L10n::localizedString("恢复密钥不能保存到备份目标或其子文件夹。", "zh-Hans"))},
        {target / "inner" / "k.tessarilkey", exportError(L10n::localizedString("恢复密钥不能保存到备份目标或其子文件夹。", "zh-Hans"))},
        {outside / "linked.tessarilkey",
         exportError(L10n::fillPlaceholders(L10n::localizedTemplate("backup.keySymlinkError", "zh-Hans",
                                                                    {(outside / "linked.tessarilkey").string()}),
                                            {(outside / "linked.tessarilkey").string()}))},
        {outside / "saved.tessarilkey", ""},
    };
    for (const auto& row : rows) {
        ui::BackupSettingsPane::savePanel() = [&] { return std::optional<fs::path>(row.destination); };
        UiHarness::click(UiHarness::find("settings.backup.export"));
        UiHarness::settle();
        EXPECT_EQ(pane->exportError().value_or("").toStdString(), row.message) << row.destination;
    }
    EXPECT_FALSE(fs::exists(target / "k.tessarilkey"));
    EXPECT_FALSE(fs::exists(outside / "elsewhere.tessarilkey"));
    ASSERT_TRUE(fs::is_regular_file(outside / "saved.tessarilkey"));
    EXPECT_EQ(backup::decodeRecoveryKeyDocument(test::readFile(outside / "saved.tessarilkey")).masterKey,
              std::vector<std::uint8_t>(32, 3));
    EXPECT_TRUE(shell.hasExportedBackupRecoveryKey());
    harness.grab("settings", "settings-backup-exported-zh-dark");

    // The real save panel refuses a file in the backup target when it is chosen, says why and stays open.
    ui::BackupSettingsPane::savePanel() = nullptr;
    UiHarness::click(UiHarness::find("settings.backup.export"));
    auto* panel = UiHarness::find<QFileDialog>("settings.backup.exportPanel");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isVisible(); }, 5'000));
    // The target and the folders below it are greyed out; other folders are not.
    auto* folders = qobject_cast<QSortFilterProxyModel*>(panel->proxyModel());
    ASSERT_TRUE(folders);
    auto* files = qobject_cast<QFileSystemModel*>(folders->sourceModel());
    ASSERT_TRUE(files);
    const auto enabled = [&](const fs::path& folder) {
        const QModelIndex index = folders->mapFromSource(files->index(QString::fromStdString(folder.string())));
        return index.isValid() && (folders->flags(index) & Qt::ItemIsEnabled);
    };
    EXPECT_FALSE(enabled(target));
    EXPECT_FALSE(enabled(target / "inner"));
    EXPECT_TRUE(enabled(outside));
    // So is a file in the target; a file elsewhere is not.
    EXPECT_FALSE(enabled(target / "inner" / "old.tessarilkey"));
    EXPECT_TRUE(enabled(outside / "saved.tessarilkey"));
    panel->setDirectory(QString::fromStdString(harness.root().string()));
    panel->resize(720, 460);
    UiHarness::settle();
    harness.grab("settings", "settings-backup-export-panel-zh-dark", panel);
    panel->selectFile(QString::fromStdString((target / "inner" / "k.tessarilkey").string()));
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    UiHarness::settle();
    EXPECT_TRUE(panel->isVisible());
    auto* refusal = UiHarness::find<QMessageBox>("settings.backup.destinationRefused");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text().toStdString(), L10n::localizedString("恢复密钥不能保存到备份目标或其子文件夹。", "zh-Hans"));
    EXPECT_EQ(refusal->informativeText().toStdString(), L10n::localizedString("请选择不属于当前备份目标的其他本地位置。", "zh-Hans"));
    refusal->close();
    EXPECT_FALSE(fs::exists(target / "inner" / "k.tessarilkey"));
    // A place outside the target is written.
    panel->selectFile(QString::fromStdString((outside / "chosen.tessarilkey").string()));
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    UiHarness::settle();
    EXPECT_TRUE(fs::is_regular_file(outside / "chosen.tessarilkey"));

    // Another key's file: the pane asks before replacing the current key; "取消" keeps it.
    test::writeFile(outside / "other.json", backup::encodeRecoveryKeyDocument(std::vector<std::uint8_t>(32, 4)));
    ui::BackupSettingsPane::openPanel() = [&] { return std::optional<fs::path>(outside / "other.json"); };
    UiHarness::click(UiHarness::find("settings.backup.import"));
    QMessageBox* question = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (question = UiHarness::find<QMessageBox>("settings.backup.replaceKeyQuestion")) && question->isVisible(); },
        30'000));
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(pane->pendingImportedKey().has_value());
    UiHarness::click(UiHarness::find("settings.backup.replaceKeyQuestion.cancel"));
    UiHarness::settle();
    EXPECT_FALSE(pane->pendingImportedKey().has_value());
    EXPECT_EQ(UiHarness::find("settings.backup.replaceKeyQuestion"), nullptr);
    EXPECT_FALSE(shell.isBackupKeyOperationInProgress());
    EXPECT_TRUE(shell.isCurrentBackupKey(backup::decodeRecoveryKeyDocument(test::readFile(outside / "saved.tessarilkey"))));
    // A file that is no recovery key.
    test::writeFile(outside / "broken.json", "{\"format\":\"DWRK1\"}");
    ui::BackupSettingsPane::openPanel() = [&] { return std::optional<fs::path>(outside / "broken.json"); };
    UiHarness::click(UiHarness::find("settings.backup.import"));
    UiHarness::settle();
    EXPECT_EQ(pane->exportError().value_or("").left(6).toStdString(),
              QString::fromStdString(L10n::localizedTemplate("backup.importKeyError", "zh-Hans", {"x"})).left(6).toStdString());
    ui::BackupSettingsPane::savePanel() = nullptr;
    ui::BackupSettingsPane::openPanel() = nullptr;
}

// The question before replacing the key waits without a loop of its own: the settings can close under it,
// which drops the imported key and changes nothing; opened again, "替换" adopts the imported key.
TEST(BackupKeyPane, ClosingTheSettingsUnderTheReplaceQuestionDropsTheImportedKey) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    shell.store = store;
    const auto target = harness.root() / "target";
    fs::create_directories(target);
    shell.backupFolderTargetURL = target;
    const std::vector<std::uint8_t> current(32, 3), imported(32, 4);
    shell.installBackupKey(current, "KEY", false);
    const auto file = harness.root() / "other.tessarilkey";
    test::writeFile(file, backup::encodeRecoveryKeyDocument(imported));
    ui::BackupSettingsPane::openPanel() = [&] { return std::optional<fs::path>(file); };
    auto material = [](const std::vector<std::uint8_t>& bytes) {
        backup::RecoveryKeyMaterial key;
        key.format = std::string(backup::recoveryKeyFormatTag);
        key.masterKey.assign(bytes.begin(), bytes.end());
        return key;
    };
    const auto currentKey = material(current), importedKey = material(imported);
    ASSERT_TRUE(shell.isCurrentBackupKey(currentKey));

    auto ask = [&]() -> QPointer<QMessageBox> {
        shell.presentSettings(TessarilSettingsSection::backup);
        UiHarness::settle();
        auto* import = UiHarness::find("settings.backup.import");
        if (!import) return nullptr;
        UiHarness::click(import);
        QMessageBox* question = nullptr;
        (void)QTest::qWaitFor(
            [&] { return (question = UiHarness::find<QMessageBox>("settings.backup.replaceKeyQuestion")) && question->isVisible(); },
            30'000);
        return question;
    };
    QPointer<QMessageBox> question = ask();
    ASSERT_TRUE(question);
    QPointer<ui::BackupSettingsPane> pane = UiHarness::find<ui::BackupSettingsPane>("settings.pane.backup");
    ASSERT_TRUE(pane);
    EXPECT_TRUE(pane->pendingImportedKey().has_value());
    shell.dismissSettings();
    EXPECT_FALSE(shell.isSettingsPresented());
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane.isNull() && question.isNull(); }, 5'000));  // once faded out
    QTest::qWait(200);
    EXPECT_TRUE(shell.isCurrentBackupKey(currentKey));
    EXPECT_FALSE(shell.isCurrentBackupKey(importedKey));
    EXPECT_FALSE(shell.activePresentation().has_value());  // no import was started
    EXPECT_FALSE(shell.isBackupKeyOperationInProgress());

    // Opened again: the earlier import is gone, and the answer "Replace" adopts the new one.
    question = ask();
    ASSERT_TRUE(question);
    pane = UiHarness::find<ui::BackupSettingsPane>("settings.pane.backup");
    ASSERT_TRUE(pane);
    harness.grab("settings", "settings-backup-replace-question-en-light");
    auto* replace = UiHarness::find<QAbstractButton>("settings.backup.replaceKeyQuestion.replace");
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->window(), question.data());
    UiHarness::click(replace);
    EXPECT_TRUE(question.isNull() || !question->isVisible());
    EXPECT_FALSE(pane->pendingImportedKey().has_value());
    // The shell takes the key over: adopted where a keyring answers, else its import fails with the keyring's
    // message (these tests have no keyring session); either way the answer reached it.
    const auto importFailure = L10n::localizedString("无法导入恢复密钥", "en");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shell.isCurrentBackupKey(importedKey) ||
                   (shell.activePresentation() && shell.activePresentation()->title == importFailure);
        },
        10'000));
    EXPECT_FALSE(pane->pendingImportedKey().has_value());
    ui::BackupSettingsPane::openPanel() = nullptr;
}

TEST(BackupKeyPane, TheConfigurationPanelWaitsWhileAKeyOperationRuns) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("settings.backup.configure"));
    EXPECT_TRUE(UiHarness::find("settings.backup.configure")->isEnabled());
    shell.isBackupKeyOperationInProgress = true;
    UiHarness::settle();
    auto* panel = UiHarness::find("settings.backup.configure");
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_FALSE(UiHarness::find("settings.backup.newKey")->isEnabled());
    shell.isBackupKeyOperationInProgress = false;
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("settings.backup.configure")->isEnabled());
}

// A backup folder that holds a repository (only its notice file), and the new-key button pressed in the
// backup pane: the folder is looked at off the main thread, and its answer brings the rebuild choices. The pane,
// or null when the choices did not come.
ui::BackupSettingsPane* openRebuildChoices(UiHarness& harness) {
    auto& shell = harness.shell();
    const auto target = harness.root() / "target";
    fs::create_directories(target);
    test::writeFile(target / "tlenc.md", "notice");
    shell.backupFolderTargetURL = target;
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    auto* pane = UiHarness::find<ui::BackupSettingsPane>("settings.pane.backup");
    if (!pane) return nullptr;
    UiHarness::click(UiHarness::find("settings.backup.newKey"));
    if (!QTest::qWaitFor([&] { return pane->showsRebuildChoices(); }, 10'000)) return nullptr;
    UiHarness::settle();
    return pane;
}

// Each of the rebuild choices eases its hover look over 0.12 s on the shared ease-out curve, told from the steeper
// cubic a quarter of the way.
TEST(BackupKeyPane, TheRebuildChoicesEaseTheirHoverOnTheSharedCurve) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    harness.shell().store = std::make_shared<VaultStore>(harness.root() / "vault");
    ASSERT_TRUE(openRebuildChoices(harness));
    QWidget* choices = UiHarness::find("settings.backup.rebuildChoices");
    ASSERT_TRUE(choices);
    int eased = 0;
    for (auto* button : choices->findChildren<QAbstractButton*>())
        for (auto* hover : button->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly)) {
            ++eased;
            EXPECT_EQ(hover->duration(), 120) << button->text().toStdString();
            for (const double t : {0.25, 0.75})
                EXPECT_NEAR(hover->easingCurve().valueForProgress(t), ui::easeOutCurve().valueForProgress(t), 1e-4)
                    << button->text().toStdString() << " at " << t;
        }
    EXPECT_EQ(eased, 3);
}

TEST(BackupKeyPane, ARepositoryLeadsToTheRebuildChoicesAndABusyKeyStopsTheNewKeySave) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    shell.store = store;
    auto* pane = openRebuildChoices(harness);
    ASSERT_TRUE(pane);
    ASSERT_TRUE(UiHarness::find("settings.backup.rebuildChoices"));
    // The choices say what happens to the backup under the old key.
    auto* rebuildTitle = UiHarness::find<QLabel>("settings.backup.rebuildTitle");
    ASSERT_TRUE(rebuildTitle);
    EXPECT_EQ(rebuildTitle->text().toStdString(), L10n::localizedString("如何处理当前备份？", "en"));
    auto* rebuildExplanation = UiHarness::find<QLabel>("settings.backup.rebuildExplanation");
    ASSERT_TRUE(rebuildExplanation);
    EXPECT_EQ(rebuildExplanation->text().toStdString(),
              L10n::localizedString("应用会在当前文件夹中归档旧备份，再用新密钥完整备份本机现有资料。旧备份仍需旧密钥才能读取，并会占用额外空间。", "en"));
    harness.grab("settings", "settings-backup-rebuild-choices-en-light");
    // The dimming lies over the sidebar too: a click there lands on it, not on a section, while the
    // settings' close button stays above it.
    QWidget* window = UiHarness::find("settings.view")->window();
    const auto topAt = [&](QWidget* widget) {
        return window->childAt(widget->mapTo(window, widget->rect().center()));
    };
    const auto inChoices = [](QWidget* widget) {
        for (; widget; widget = widget->parentWidget())
            if (widget->objectName() == QLatin1String("settings.backup.rebuildChoices")) return true;
        return false;
    };
    auto* generalRow = UiHarness::find("settings.section.general");
    ASSERT_TRUE(generalRow);
    EXPECT_TRUE(inChoices(topAt(generalRow)));
    EXPECT_TRUE(inChoices(topAt(pane)));
    auto* closeButton = UiHarness::find("settings.close");
    ASSERT_TRUE(closeButton);
    EXPECT_FALSE(inChoices(topAt(closeButton)));
    auto* card = UiHarness::find("settings.backup.rebuildCard");
    ASSERT_TRUE(card);
    const QPoint paneCentre = pane->mapToGlobal(pane->rect().center());
    EXPECT_LE(std::abs(card->mapToGlobal(card->rect().center()).x() - paneCentre.x()), 1);
    QWidget* overSidebar = topAt(generalRow);
    UiHarness::click(overSidebar, overSidebar->mapFrom(window, generalRow->mapTo(window, generalRow->rect().center())));
    UiHarness::settle();
    EXPECT_FALSE(pane->showsRebuildChoices());
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::backup);
    UiHarness::click(UiHarness::find("settings.backup.newKey"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->showsRebuildChoices(); }, 10'000));
    UiHarness::settle();
    // A click on the dimmed layer beside the card lets the choices go; the button brings them back.
    UiHarness::click(UiHarness::find("settings.backup.rebuildChoices"), QPoint(4, 4));
    UiHarness::settle();
    EXPECT_FALSE(pane->showsRebuildChoices());
    EXPECT_FALSE(UiHarness::find("settings.backup.rebuildChoices"));
    UiHarness::click(UiHarness::find("settings.backup.newKey"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->showsRebuildChoices(); }, 10'000));
    UiHarness::settle();
    // Deleting the old backup first takes the choices away, then asks; "取消" leaves everything as it was.
    UiHarness::click(UiHarness::find("settings.backup.deleteOld"));
    EXPECT_FALSE(pane->showsRebuildChoices());
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("settings.backup.deleteOldQuestion") != nullptr; }, 5'000));
    EXPECT_FALSE(UiHarness::find("settings.backup.rebuildChoices"));
    UiHarness::click(UiHarness::find("settings.backup.deleteOldQuestion.cancel"));
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find("settings.backup.deleteOldQuestion"));
    UiHarness::click(UiHarness::find("settings.backup.newKey"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->showsRebuildChoices(); }, 10'000));
    UiHarness::settle();

    // A choice's hover colour eases in and out rather than switching at once.
    auto* keep = UiHarness::find("settings.backup.keepOld");
    ASSERT_TRUE(keep);
    const auto keepFill = [&] { return keep->grab().toImage().pixelColor(6, keep->height() / 2); };
    const QColor resting = keepFill();
    const QPointF inside(6, keep->height() / 2.0);
    QEnterEvent enter(inside, inside, keep->mapToGlobal(inside));
    QApplication::sendEvent(keep, &enter);
    EXPECT_EQ(keepFill(), resting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return keepFill() != resting; }, 5'000));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(keep, &leave);
    ASSERT_TRUE(QTest::qWaitFor([&] { return keepFill() == resting; }, 5'000));

    // Another key operation starts while the save panel is open: nothing is written and the user is told.
    const auto destination = harness.root() / "new.tessarilkey";
    ui::BackupSettingsPane::savePanel() = [&] {
        shell.isBackupKeyOperationInProgress = true;
        return std::optional<fs::path>(destination);
    };
    UiHarness::click(UiHarness::find("settings.backup.keepOld"));
    UiHarness::settle();
    EXPECT_FALSE(fs::exists(destination));
    const std::string busy = L10n::localizedString("另一项密钥操作正在进行，新密钥没有保存。请稍后再试。", "en");
    EXPECT_EQ(pane->exportError().value_or("").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.saveNewKeyError", "en", {busy}), {busy}));
    harness.grab("settings", "settings-backup-busy-en-light");
    ui::BackupSettingsPane::savePanel() = nullptr;

    // The choices in the other look and language, to look at.
    shell.isBackupKeyOperationInProgress = false;
    harness.setLanguage("zh-Hans-CN");
    harness.setAppearance(ui::ThemeAppearance::dark);
    shell.dismissSettings();
    UiHarness::settle();
    shell.presentSettings(TessarilSettingsSection::backup);
    UiHarness::settle();
    pane = UiHarness::find<ui::BackupSettingsPane>("settings.pane.backup");
    ASSERT_TRUE(pane);
    UiHarness::click(UiHarness::find("settings.backup.newKey"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->showsRebuildChoices(); }, 10'000));
    UiHarness::settle();
    harness.grab("settings", "settings-backup-rebuild-choices-zh-dark");
    harness.setAppearance(ui::ThemeAppearance::light);
    harness.setLanguage("en-US");
}

// A choice's label is one line in 12 medium: offered less room it shrinks until it fits, down to 0.85 of its
// size, and only past that is it cut.
TEST(BackupKeyPane, ARebuildChoiceLabelShrinksToItsRoomDownTo085) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    shell.store = std::make_shared<VaultStore>(harness.root() / "vault");
    ASSERT_TRUE(openRebuildChoices(harness));
    auto* keep = UiHarness::find<QAbstractButton>("settings.backup.keepOld");
    ASSERT_TRUE(keep);
    const QFont full = ui::uiFont(12, QFont::Medium);
    const double natural = QFontMetricsF(full).horizontalAdvance(keep->text());
    const auto pixels = [&] { return keep->font().pointSizeF() * keep->logicalDpiY() / 72.0; };
    const auto advance = [&] { return QFontMetricsF(keep->font()).horizontalAdvance(keep->text()); };
    struct Case {
        double share;  // of the label's natural width offered as room
        double size;   // the label's expected pixel size
    };
    for (const Case& c : {Case{1.2, 12.0}, Case{0.92, 12.0 * 0.92}, Case{0.5, 12.0 * 0.85}}) {
        const int room = static_cast<int>(std::ceil(natural * c.share));
        keep->resize(room + 24, keep->height());
        if (c.share >= 1) {
            EXPECT_EQ(keep->font().pixelSize(), 12) << c.share;
        } else {
            EXPECT_NEAR(pixels(), c.size, 0.1) << c.share;
        }
        EXPECT_EQ(keep->font().weight(), QFont::Medium);
        if (c.share >= 0.85) EXPECT_LE(advance(), room + 1.0) << c.share;
    }
}

class GeneralPane : public ::testing::Test {
protected:
    void TearDown() override {
        if (immutableFolder) platform::runProcess({"chattr", "-i", immutableFolder->string()});
    }
    std::optional<fs::path> immutableFolder;
};

TEST_F(GeneralPane, ASystemLanguageBecomesConcreteAndTheThemeIsWritten) {
    UiHarness harness;
    auto settings = platform::SettingsStore::standard();
    settings->set("appLanguage", "system");
    ::setenv("LANGUAGE", "zh_CN", 1);
    harness.shell().presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    EXPECT_EQ(settings->string("appLanguage"), "zh-Hans-CN");
    auto* language = UiHarness::find<QComboBox>("settings.general.language");
    ASSERT_TRUE(language);
    EXPECT_EQ(language->currentData().toString(), "zh-Hans-CN");
    ::unsetenv("LANGUAGE");

    auto* theme = UiHarness::find<ui::AppSegmentedPicker>("settings.general.theme");
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->selection(), 0);  // absent: follows the system
    UiHarness::click(theme, theme->segmentRect(2).center().toPoint());
    EXPECT_EQ(settings->string("tessaril.appearance"), "dark");
    UiHarness::click(theme, theme->segmentRect(1).center().toPoint());
    EXPECT_EQ(settings->string("tessaril.appearance"), "light");

    // A value that is no choice stays as it is and selects nothing.
    settings->set("appLanguage", "fr-FR");
    harness.shell().dismissSettings();
    harness.shell().presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    EXPECT_EQ(settings->string("appLanguage"), "fr-FR");
    EXPECT_EQ(UiHarness::find<QComboBox>("settings.general.language")->currentIndex(), -1);
}

TEST_F(GeneralPane, TheLoginSwitchWritesAValidAutostartEntryAndReportsAFolderItCannotWrite) {
    UiHarness harness;
    harness.shell().presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    // The settings' switch, as the assistant rows use it, not a check box.
    auto* toggle = UiHarness::find<QAbstractButton>("settings.general.launchAtLogin");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(dynamic_cast<ui::SettingsSwitch*>(toggle));
    EXPECT_FALSE(qobject_cast<QCheckBox*>(toggle));
    EXPECT_FALSE(toggle->isChecked());
    const auto entry = platform::configHome() / "autostart" / "com.tessaril.app.desktop";
    // After each change the switch rests while the entry is read again off the main thread.
    const auto refreshed = [&] { return QTest::qWaitFor([&] { return toggle->isEnabled(); }, 10'000); };
    ASSERT_TRUE(refreshed());
    toggle->click();
    EXPECT_FALSE(toggle->isEnabled());
    ASSERT_TRUE(refreshed());
    EXPECT_TRUE(fs::is_regular_file(entry));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(platform::runProcess({"desktop-file-validate", entry.string()}).exitCode, 0);
    harness.grab("settings", "settings-general-on-en-light");
    UiHarness::click(toggle);
    ASSERT_TRUE(refreshed());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(toggle->isChecked());

    // An autostart folder nobody may write: the switch falls back to off under the error line.
    const auto folder = entry.parent_path();
    ::chmod(folder.c_str(), 0555);
    if (platform::runProcess({"chattr", "+i", folder.string()}).exitCode == 0) immutableFolder = folder;
    UiHarness::click(toggle);
    ASSERT_TRUE(refreshed());
    EXPECT_FALSE(toggle->isChecked());
    auto* error = UiHarness::find<QLabel>("settings.general.error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    const std::string prefix = L10n::localizedTemplate("backup.loginItemError", "en", {"x"}).substr(0, 10);
    EXPECT_EQ(error->text().toStdString().substr(0, prefix.size()), prefix);
    harness.grab("settings", "settings-general-error-en-light");
}

// Leaving the general section while its switch is still being read: the answer that comes back later
// finds no pane and touches nothing. The entry is a FIFO here, so the read waits until the test writes.
TEST_F(GeneralPane, ARefreshThatOutlivesThePaneWritesNothing) {
    UiHarness harness;
    const auto entry = platform::configHome() / "autostart" / "com.tessaril.app.desktop";
    fs::create_directories(entry.parent_path());
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    const auto threads = [] {
        std::set<std::string> ids;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename().string());
        return ids;
    };
    const auto before = threads();
    harness.shell().presentSettings(TessarilSettingsSection::general);
    UiHarness::settle();
    QPointer<ui::GeneralSettingsPane> pane;
    for (auto* widget : QApplication::allWidgets())
        if (auto* general = qobject_cast<ui::GeneralSettingsPane*>(widget)) pane = general;
    ASSERT_TRUE(pane);
    // The reader: the new thread that waits for the FIFO's writer.
    std::string reader;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& id : threads()) {
            if (before.count(id)) continue;
            std::ifstream wchan("/proc/self/task/" + id + "/wchan");
            std::string where;
            std::getline(wchan, where);
            if (where.find("partner") != std::string::npos || where.find("fifo") != std::string::npos) reader = id;
        }
        return !reader.empty();
    }, 10'000));
    harness.shell().settingsSection = TessarilSettingsSection::backup;
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.isNull(); }, 10'000));
    {
        std::ofstream writer(entry);
        writer << "[Desktop Entry]\nType=Application\nName=Tessaril\nExec=tessaril\n";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return threads().count(reader) == 0; }, 10'000));
    // The reader posted its answer before it ended; delivering it must not reach the deleted pane.
    QCoreApplication::processEvents();
    UiHarness::settle();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_FALSE(fs::is_regular_file(entry));
    fs::remove(entry);
}

// Opening on the backup section, and a click on its row, re-check the key only when a key id is recorded
// and no key is in memory. A re-check shows as the key operation starting.
TEST(SettingsOverlay, TheBackupSectionRechecksALockedKeyOnOpeningAndOnItsRow) {
    struct Row {
        const char* name;
        bool keyID;
        bool keyInMemory;
        int rechecks;  // on opening, and again on the row click
    };
    const std::vector<Row> rows = {
        {"key in memory", true, true, 0},
        {"key id without the key", true, false, 1},
        {"no key id", false, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UiHarness harness;
        auto& shell = harness.shell();
        shell.store = std::make_shared<VaultStore>(harness.root() / "vault");
        if (row.keyInMemory) shell.installBackupKey(std::vector<std::uint8_t>(32, 7), "KEY", true);
        if (row.keyID) shell.backupMasterKeyID = std::string("KEY");
        int rechecks = 0;
        QObject listener;
        QObject::connect(&shell, &AppShellState::published, &listener, [&](const QString& name) {
            if (name == QLatin1String("isBackupKeyOperationInProgress") && shell.isBackupKeyOperationInProgress()) ++rechecks;
        });
        const auto settled = [&] { return QTest::qWaitFor([&] { return !shell.isBackupKeyOperationInProgress(); }, 10'000); };

        shell.presentSettings(TessarilSettingsSection::backup);
        ASSERT_TRUE(settled());
        UiHarness::settle();
        EXPECT_EQ(rechecks, row.rechecks) << "on opening";
        shell.activePresentation = std::nullopt;  // an alert of a failed re-check would cover the overlay
        UiHarness::settle();

        auto* backupRow = UiHarness::find<QAbstractButton>("settings.section.backup");
        ASSERT_TRUE(backupRow);
        UiHarness::click(backupRow);
        ASSERT_TRUE(settled());
        EXPECT_EQ(rechecks, 2 * row.rechecks) << "on the row click";
    }
}

}  // namespace
}  // namespace tessaril

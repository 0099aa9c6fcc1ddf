// The restore wizard over a real vault and a real backup made by the shell's worker: the active target is
// refused, a copy of the backup asks for its key, the key pasted as DWRK1 text opens it, the plan's counts
// are those of the summary and the review line, and the missing file comes back byte for byte; a file changed
// since the backup is a conflict that keeps "确认恢复" disabled.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QPointer>
#include <QTest>

#include <fstream>
#include <functional>

#include "app/shell/AppShellState.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "localization/L10n.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/backup/BackupRestoreWizard.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::UiHarness;

QString labelText(const char* name) {
    auto* label = UiHarness::find<QLabel>(name);
    return label ? label->text() : QString("<none: %1>").arg(name);
}

// A vault of three pages backed up by the shell's worker into "target", a separate copy of that backup in
// "copy of the backup", the worker stopped and no key held any more: the state in which a person restores
// from another backup.
struct BackedUpVault {
    std::shared_ptr<VaultStore> store;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 42);
    fs::path target;
    fs::path copy;
    std::string shownKey;  // the recovery key as the shell publishes it for the settings to show

    fs::path page(int i) const { return store->filesURL() / "inbox" / ("page " + std::to_string(i) + ".txt"); }

    // `beforeBackup` may change the recorded vault before the worker backs it up.
    explicit BackedUpVault(UiHarness& harness, const std::function<void(VaultStore&)>& beforeBackup = {}) {
        auto& shell = harness.shell();
        store = std::make_shared<VaultStore>(harness.root() / "vault");
        for (int i = 0; i < 3; ++i) test::writeFile(page(i), "text " + std::to_string(i));
        store->reconcileWithFileSystem();
        if (beforeBackup) beforeBackup(*store);
        shell.store = store;
        shell.installBackupKey(key, "KEY-W", true);
        shownKey = shell.backupRecoveryKey().value_or("");
        target = harness.root() / "target";
        fs::create_directories(target);
        shell.setBackupFolderTarget(target);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell.backupMetrics().backedUpCount == 3; }, 60'000));
        bool stopped = false;
        shell.stopBackupTasks([&] { stopped = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60'000));
        copy = harness.root() / "copy of the backup";
        fs::create_directories(copy);
        fs::copy(target / "tlenc", copy / "tlenc", fs::copy_options::recursive);
        fs::copy(target / "tlenc.md", copy / "tlenc.md");
        shell.backupKeyMemory = nullptr;
        shell.backupRecoveryKey = std::nullopt;
    }
};

// On every step the wizard is its 420-point column, centred in the standard frame of 560 that is as tall as
// the step; the frame follows the wizard's content, not the window.
void expectTheFrameHoldsTheColumn(const char* step) {
    auto* wizard = UiHarness::find("modal.backup-restore");
    ASSERT_TRUE(wizard) << step;
    QWidget* holder = wizard;
    while (holder && !qobject_cast<ui::StandardModalOverlay*>(holder)) holder = holder->parentWidget();
    auto* overlay = qobject_cast<ui::StandardModalOverlay*>(holder);
    ASSERT_TRUE(overlay) << step;
    const auto& options = overlay->options();
    EXPECT_EQ(options.width, 560) << step;
    EXPECT_EQ(options.maxHeight, 520) << step;
    EXPECT_TRUE(options.usesContentHeight) << step;
    EXPECT_FALSE(options.constrainsToViewport) << step;
    EXPECT_EQ(options.closePriority, 42) << step;
    EXPECT_EQ(overlay->panel()->width(), 560) << step;
    EXPECT_EQ(wizard->width(), 420) << step;
    EXPECT_EQ(wizard->mapTo(overlay->panel(), QPoint(0, 0)), QPoint(70, 0)) << step;
    const int ideal = wizard->hasHeightForWidth() ? wizard->heightForWidth(420) : wizard->sizeHint().height();
    EXPECT_EQ(overlay->panel()->height(), ideal) << step;
    EXPECT_EQ(wizard->height(), ideal) << step;
}

// Opens the wizard from the backup page and walks to the folder step.
void openWizardAtFolderStep(AppShellState& shell) {
    shell.showPage(AppPageID::backup);
    UiHarness::settle();
    UiHarness::click(UiHarness::find("backup.restore"));
    ASSERT_TRUE(shell.isBackupRestorePresented());
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("modal.backup-restore"));
}

// From the backup page to the review of the vault's backup copy: the folder chosen, the key typed, the plan read.
void reachTheReviewOf(AppShellState& shell, const BackedUpVault& vault) {
    openWizardAtFolderStep(shell);
    if (::testing::Test::HasFatalFailure()) return;
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    ui::BackupRestoreWizard::folderPanel() = [&] { return std::optional<fs::path>(vault.copy); };
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    ui::BackupRestoreWizard::folderPanel() = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.keyInput") != nullptr; }, 60'000));
    UiHarness::find<QLineEdit>("backup.restore.keyInput")
        ->setText(QString::fromStdString(backup::portableRecoveryKeyText(vault.key)));
    UiHarness::click(UiHarness::find("backup.restore.retry"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.committedAt") != nullptr; }, 60'000));
    UiHarness::settle();
}

TEST(RestoreWizard, AKeyPastedAsTextRestoresTheMissingFile) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    // A private temporary folder, so that the work folders of other tests running beside this one never count.
    test::ScopedEnvironment environment;
    fs::create_directories(harness.root() / "tmp");
    environment.set("TMPDIR", (harness.root() / "tmp").string());
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto& key = vault.key;
    const auto& target = vault.target;
    const auto& copy = vault.copy;
    const auto lost = vault.page(2);
    fs::remove(lost);

    openWizardAtFolderStep(shell);
    if (::testing::Test::HasFatalFailure()) return;
    // The one backup type is the chosen one for a screen reader as well.
    QAccessibleInterface* option = QAccessible::queryAccessibleInterface(UiHarness::find("backup.restore.type.folder"));
    ASSERT_TRUE(option);
    EXPECT_TRUE(option->state().selected);
    EXPECT_EQ(option->role(), QAccessible::Button);
    harness.grab("backup", "backup-restore-type-zh-light");
    expectTheFrameHoldsTheColumn("type");
    UiHarness::click(UiHarness::find("backup.restore.primary"));

    ui::BackupRestoreWizard::folderPanel() = [&] { return std::optional<fs::path>(target.parent_path()); };
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    EXPECT_EQ(labelText("backup.restore.error").toStdString(),
              L10n::localizedString("不能从当前正在写入的备份目标或其上、下级文件夹恢复；请先选择另一份独立的备份。", "zh-Hans"));
    harness.grab("backup", "backup-restore-refused-zh-light");

    ui::BackupRestoreWizard::folderPanel() = [&] { return std::optional<fs::path>(copy); };
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.keyInput") != nullptr; }, 60'000));
    EXPECT_FALSE(UiHarness::find<QAbstractButton>("backup.restore.primary")->isEnabled());
    harness.grab("backup", "backup-restore-key-zh-light");
    auto* field = UiHarness::find<QLineEdit>("backup.restore.keyInput");
    field->setText(QString::fromStdString("  " + backup::portableRecoveryKeyText(key) + "\n"));
    UiHarness::click(UiHarness::find("backup.restore.retry"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.committedAt") != nullptr; }, 60'000));
    UiHarness::settle();
    EXPECT_EQ(labelText("backup.restore.importable"), "1");
    EXPECT_EQ(labelText("backup.restore.unchanged"), "2");
    EXPECT_EQ(labelText("backup.restore.conflicts"), "0");
    EXPECT_EQ(labelText("backup.restore.items"), "3");
    EXPECT_EQ(labelText("backup.restore.status").toStdString(), L10n::localizedString("通过", "zh-Hans"));
    // The details scroll inside a box of fixed height rather than stretching the wizard.
    auto* summary = UiHarness::find("backup.restore.summary");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->height(), 190);
    EXPECT_TRUE(summary->findChild<QScrollArea*>());
    EXPECT_EQ(labelText("backup.restore.verified").toStdString(),
              L10n::localizedString("备份仓库中的数据已通过完整认证。下一步可检查导入计划；真正冲突不会被自动覆盖。", "zh-Hans"));
    harness.grab("backup", "backup-restore-checked-zh-light");
    expectTheFrameHoldsTheColumn("checked");

    UiHarness::click(UiHarness::find("backup.restore.primary"));
    EXPECT_EQ(labelText("backup.restore.preflight").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.restorePreflight", "zh-Hans", {"0", "1", "2"}), {"0", "1", "2"}));
    harness.grab("backup", "backup-restore-review-zh-light");
    // Clicked without letting the events run on, so the import is still under way when looked at: while the
    // files are checked and written, a spinner turns beside the line that says so.
    QTest::mouseClick(UiHarness::find("backup.restore.primary"), Qt::LeftButton);
    auto* importing = UiHarness::find("backup.restore.importing");
    ASSERT_TRUE(importing);
    EXPECT_TRUE(importing->findChild<ui::BusySpinner*>());
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.result") != nullptr; }, 60'000));
    EXPECT_TRUE(labelText("backup.restore.result")
                    .contains(QString::fromStdString(
                        L10n::fillPlaceholders(L10n::localizedTemplate("backup.restoredFiles", "zh-Hans", {"1"}), {"1"}))));
    ASSERT_TRUE(fs::is_regular_file(lost));
    EXPECT_EQ(test::readFile(lost), "text 2");
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().rfind("dw-recovery-", 0) == 0) ++leftovers;
    EXPECT_EQ(leftovers, 0);
    harness.grab("backup", "backup-restore-done-zh-light");
    expectTheFrameHoldsTheColumn("done");
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    EXPECT_FALSE(shell.isBackupRestorePresented());
    ui::BackupRestoreWizard::folderPanel() = nullptr;
}

TEST(RestoreWizard, AConflictKeepsTheRestoreDisabled) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::dark});
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // One page lost, one changed on disk behind the vault's back: the backed-up copy of the changed page may
    // not overwrite it, so the plan holds one conflict beside the missing file.
    const auto lost = vault.page(2);
    fs::remove(lost);
    test::writeFile(vault.page(1), "edited after the backup");

    openWizardAtFolderStep(shell);
    if (::testing::Test::HasFatalFailure()) return;
    // The wizard's only key is Escape: Return neither moves on a step nor opens the folder panel.
    auto* wizard = UiHarness::find<ui::BackupRestoreWizard>("modal.backup-restore");
    ASSERT_TRUE(wizard);
    harness.key(Qt::Key_Return);
    EXPECT_EQ(wizard->step(), ui::BackupRestoreWizard::Step::backupType);
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    EXPECT_EQ(wizard->step(), ui::BackupRestoreWizard::Step::folder);
    int panelsOpened = 0;
    ui::BackupRestoreWizard::folderPanel() = [&] {
        ++panelsOpened;
        return std::optional<fs::path>(vault.copy);
    };
    harness.key(Qt::Key_Return);
    EXPECT_EQ(panelsOpened, 0);
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    EXPECT_EQ(panelsOpened, 1);
    ui::BackupRestoreWizard::folderPanel() = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.keyInput") != nullptr; }, 60'000));
    UiHarness::settle();
    // The key field has the focus; Return in it checks nothing, the button does.
    auto* field = UiHarness::find<QLineEdit>("backup.restore.keyInput");
    EXPECT_EQ(field->window()->focusWidget(), field);
    field->setText(QString::fromStdString(backup::portableRecoveryKeyText(vault.key)));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(UiHarness::find("backup.restore.summary"));
    EXPECT_TRUE(UiHarness::find("backup.restore.keyInput"));
    UiHarness::click(UiHarness::find("backup.restore.retry"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.committedAt") != nullptr; }, 60'000));
    UiHarness::settle();
    EXPECT_EQ(labelText("backup.restore.importable"), "1");
    EXPECT_EQ(labelText("backup.restore.unchanged"), "1");
    EXPECT_EQ(labelText("backup.restore.conflicts"), "1");
    // The folder step lets the person look at the plan; only the review step refuses it.
    EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.restore.primary")->isEnabled());
    harness.grab("backup", "backup-restore-checked-conflict-en-dark");

    UiHarness::click(UiHarness::find("backup.restore.primary"));
    EXPECT_EQ(labelText("backup.restore.conflictCount").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.restoreConflicts", "en", {"1"}), {"1"}));
    EXPECT_EQ(labelText("backup.restore.conflict").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.conflictPaths", "en", {"inbox/page 1.txt", "inbox/page 1.txt"}),
                                     {"inbox/page 1.txt", "inbox/page 1.txt"}));
    auto* restore = UiHarness::find<QAbstractButton>("backup.restore.primary");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->text().toStdString(), L10n::localizedString("确认恢复", "en"));
    EXPECT_FALSE(restore->isEnabled());
    harness.grab("backup", "backup-restore-review-conflict-en-dark");

    // Pressing it (or Return) anyway imports nothing: the wizard stays on the review step and the lost page stays lost.
    UiHarness::click(restore);
    harness.key(Qt::Key_Return);
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find<ui::BackupRestoreWizard>("modal.backup-restore"), wizard);
    EXPECT_EQ(wizard->step(), ui::BackupRestoreWizard::Step::review);
    EXPECT_FALSE(UiHarness::find("backup.restore.result"));
    EXPECT_FALSE(fs::exists(lost));
    EXPECT_EQ(test::readFile(vault.page(1)), "edited after the backup");
}

// A file of the backup whose path the restore cannot use (its recorded path key is not its path's) is left
// out and the review says how many; the rest of the plan still restores.
TEST(RestoreWizard, AFileSetAsideIsCountedInTheReviewAndTheRestRestores) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    const BackedUpVault vault(harness, [](VaultStore& store) {
        store.database().write([](sqlite::Connection& c) {
            c.execute("UPDATE items SET path_key = 'inbox/PAGE 0.txt' WHERE managed_path = 'inbox/page 0.txt'");
        });
    });
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto lost = vault.page(2);
    fs::remove(lost);

    reachTheReviewOf(shell, vault);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(labelText("backup.restore.importable"), "1");
    EXPECT_EQ(labelText("backup.restore.unchanged"), "1");
    EXPECT_EQ(labelText("backup.restore.conflicts"), "0");

    UiHarness::click(UiHarness::find("backup.restore.primary"));
    EXPECT_EQ(labelText("backup.restore.setAside").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.restoreSetAside", "en", {"1"}), {"1"}));
    EXPECT_EQ(UiHarness::find<QLabel>("backup.restore.setAside")->toolTip(), "inbox/page 0.txt");
    harness.grab("backup", "backup-restore-review-set-aside-en-light");
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.result") != nullptr; }, 60'000));
    EXPECT_EQ(test::readFile(lost), "text 2");
    UiHarness::click(UiHarness::find("backup.restore.primary"));
}

// The frame's close takes the sheet away even while the files are being restored: the import goes on without
// it and still brings the missing file back.
TEST(RestoreWizard, ClosingTheSheetWhileImportingLeavesTheImportToFinish) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::ScopedEnvironment environment;
    fs::create_directories(harness.root() / "tmp");
    environment.set("TMPDIR", (harness.root() / "tmp").string());
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto lost = vault.page(2);
    fs::remove(lost);
    reachTheReviewOf(shell, vault);
    if (::testing::Test::HasFatalFailure()) return;
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    QPointer<QWidget> wizard = UiHarness::find("modal.backup-restore");
    QWidget* holder = wizard;
    while (holder && !qobject_cast<ui::StandardModalOverlay*>(holder)) holder = holder->parentWidget();
    auto* overlay = qobject_cast<ui::StandardModalOverlay*>(holder);
    ASSERT_TRUE(overlay);
    // Started without letting the events run on, then closed at once, before the import can end.
    QTest::mouseClick(UiHarness::find("backup.restore.primary"), Qt::LeftButton);
    ASSERT_TRUE(UiHarness::find("backup.restore.importing"));
    overlay->options().onDismiss();
    EXPECT_FALSE(shell.isBackupRestorePresented());
    // The task ends by removing its work folder; the file is read only then, since it is copied in place and
    // may be seen half written before.
    const auto workFolders = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(harness.root() / "tmp"))
            if (entry.path().filename().string().rfind("dw-recovery-", 0) == 0) ++count;
        return count;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::is_regular_file(lost) && !wizard && workFolders() == 0; }, 60'000));
    EXPECT_EQ(test::readFile(lost), "text 2");
}

// The key as the backup settings show it (without checksum) opens the backup; a mistyped one asks for the key
// again, and one that is no key at all says why.
TEST(RestoreWizard, TheRecoveryKeyAsShownOpensTheBackup) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(vault.shownKey.rfind("DWRK1-", 0), 0u);
    openWizardAtFolderStep(shell);
    if (::testing::Test::HasFatalFailure()) return;
    UiHarness::click(UiHarness::find("backup.restore.primary"));
    ui::BackupRestoreWizard::folderPanel() = [&] { return std::optional<fs::path>(vault.copy); };
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    ui::BackupRestoreWizard::folderPanel() = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.keyInput") != nullptr; }, 60'000));
    const auto typeKey = [](const std::string& text) {
        UiHarness::find<QLineEdit>("backup.restore.keyInput")->setText(QString::fromStdString(text));
        UiHarness::click(UiHarness::find("backup.restore.retry"));
        // The check ends with the key section again, an error, or the backup's details.
        return QTest::qWaitFor(
            [] {
                return UiHarness::find("backup.restore.committedAt") || UiHarness::find("backup.restore.error") ||
                       (UiHarness::find("backup.restore.keyInput") && !UiHarness::find("backup.restore.summary"));
            },
            60'000);
    };

    // One Base58 digit changed: still a key, but not this backup's.
    std::string mistyped = vault.shownKey;
    mistyped.back() = mistyped.back() == '2' ? '3' : '2';
    ASSERT_TRUE(typeKey(mistyped));
    UiHarness::settle();
    EXPECT_TRUE(UiHarness::find("backup.restore.keyInput"));
    EXPECT_FALSE(UiHarness::find("backup.restore.committedAt"));
    EXPECT_EQ(labelText("backup.restore.error").left(6), QString("<none:"));

    ASSERT_TRUE(typeKey("DWRK1-0OIl"));
    UiHarness::settle();
    const auto invalid = backup::RecoveryKeyCodecError(backup::RecoveryKeyCodecError::Case::invalidBase58).localizedDescription();
    EXPECT_EQ(labelText("backup.restore.error").toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("backup.invalidKey", "en", {invalid}), {invalid}));

    ASSERT_TRUE(typeKey(vault.shownKey));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.committedAt") != nullptr; }, 60'000));
    UiHarness::settle();
    EXPECT_EQ(labelText("backup.restore.items"), "3");
    EXPECT_EQ(labelText("backup.restore.status").toStdString(), L10n::localizedString("通过", "en"));
    EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.restore.primary")->isEnabled());
    harness.grab("backup", "backup-restore-shown-key-en-light");
}

// The key from a key file fills the field in its DWRK1 form without checking by itself; the key document's JSON
// pasted into the field opens the backup as well.
TEST(RestoreWizard, AKeyFileFillsTheFieldAndAPastedKeyDocumentOpensTheBackup) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string document = backup::encodeRecoveryKeyDocument(vault.key);
    const fs::path keyFile = vault.copy.parent_path() / "recovery-key.json";
    { std::ofstream(keyFile, std::ios::binary) << document; }
    struct Way { const char* name; bool fromFile; };
    for (const auto& [name, fromFile] : std::vector<Way>{{"key file", true}, {"pasted document", false}}) {
        openWizardAtFolderStep(shell);
        if (::testing::Test::HasFatalFailure()) return;
        UiHarness::click(UiHarness::find("backup.restore.primary"));
        ui::BackupRestoreWizard::folderPanel() = [&] { return std::optional<fs::path>(vault.copy); };
        UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
        ui::BackupRestoreWizard::folderPanel() = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.keyInput") != nullptr; }, 60'000)) << name;
        if (fromFile) {
            ui::BackupRestoreWizard::keyFilePanel() = [&] { return std::optional<fs::path>(keyFile); };
            UiHarness::click(UiHarness::find("backup.restore.importKey"));
            ui::BackupRestoreWizard::keyFilePanel() = nullptr;
            UiHarness::settle();
            auto* field = UiHarness::find<QLineEdit>("backup.restore.keyInput");
            ASSERT_TRUE(field) << name;
            EXPECT_EQ(field->text().toStdString(), backup::portableRecoveryKeyText(vault.key)) << name;
            EXPECT_TRUE(field->text().startsWith("DWRK1-")) << name;
            // No check of its own: the backup's details wait for "再次校验".
            EXPECT_FALSE(UiHarness::find("backup.restore.committedAt")) << name;
            EXPECT_FALSE(UiHarness::find("backup.restore.error")) << name;
        } else {
            UiHarness::find<QLineEdit>("backup.restore.keyInput")->setText(QString::fromStdString(document));
        }
        UiHarness::click(UiHarness::find("backup.restore.retry"));
        ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("backup.restore.committedAt") != nullptr; }, 60'000)) << name;
        UiHarness::settle();
        EXPECT_EQ(labelText("backup.restore.items"), "3") << name;
        EXPECT_TRUE(UiHarness::find<QAbstractButton>("backup.restore.primary")->isEnabled()) << name;
        UiHarness::click(UiHarness::find("backup.restore.cancel"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isBackupRestorePresented(); }, 10'000)) << name;
        UiHarness::settle();
    }
}

// The folder panel is window-modal and runs no loop of its own: the wizard can close under it, which takes the
// panel away and changes nothing; opened again, a folder chosen in the panel reaches the wizard's own check.
TEST(RestoreWizard, EscapeCancelsTheWizard) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    openWizardAtFolderStep(shell);
    if (::testing::Test::HasFatalFailure()) return;
    auto* wizard = UiHarness::find("modal.backup-restore");
    wizard->activateWindow();
    wizard->setFocus();
    UiHarness::settle();
    QTest::keyClick(wizard, Qt::Key_Escape);
    EXPECT_FALSE(shell.isBackupRestorePresented());
}

TEST(RestoreWizard, TheFolderPanelGoesAwayWithTheWizard) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    test::ScopedEnvironment environment;
    fs::create_directories(harness.root() / "tmp");
    environment.set("TMPDIR", (harness.root() / "tmp").string());
    auto& shell = harness.shell();
    const BackedUpVault vault(harness);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ui::BackupRestoreWizard::folderPanel() = nullptr;

    auto openPanel = [&]() -> QPointer<QFileDialog> {
        openWizardAtFolderStep(shell);
        if (::testing::Test::HasFatalFailure()) return nullptr;
        UiHarness::click(UiHarness::find("backup.restore.primary"));
        UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
        QFileDialog* panel = nullptr;
        (void)QTest::qWaitFor(
            [&] { return (panel = UiHarness::find<QFileDialog>("backup.restore.folderPanel")) && panel->isVisible(); }, 10'000);
        return panel;
    };
    QPointer<QFileDialog> panel = openPanel();
    ASSERT_TRUE(panel);
    // The panel does not hold the window, and a second click brings the same panel forward.
    EXPECT_EQ(panel->windowModality(), Qt::NonModal);
    UiHarness::click(UiHarness::find("backup.restore.chooseFolder"));
    UiHarness::settle();
    int panels = 0;
    for (auto* shown : UiHarness::find("modal.backup-restore")->findChildren<QFileDialog*>("backup.restore.folderPanel"))
        if (shown->isVisible()) ++panels;
    EXPECT_EQ(panels, 1);
    shell.isBackupRestorePresented = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, 5'000));  // once the layer has faded out
    EXPECT_EQ(UiHarness::find("modal.backup-restore"), nullptr);
    EXPECT_EQ(labelText("backup.restore.error").left(6), QString("<none:"));

    panel = openPanel();
    ASSERT_TRUE(panel);
    panel->selectFile(QString::fromStdString(vault.target.parent_path().string()));
    static_cast<QDialog*>(panel.data())->accept();  // as the panel's own button does
    UiHarness::settle();
    EXPECT_TRUE(panel.isNull());
    EXPECT_EQ(labelText("backup.restore.error").toStdString(),
              L10n::localizedString("不能从当前正在写入的备份目标或其上、下级文件夹恢复；请先选择另一份独立的备份。", "zh-Hans"));
}

}  // namespace
}  // namespace tessaril

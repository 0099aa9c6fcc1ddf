// The delegate's quit sequence, the window's hide-on-close, the menus and the window's minimum size.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <set>

#include "app/AppMenus.hpp"
#include "app/AppStatusIcon.hpp"
#include "app/ApplicationDelegate.hpp"
#include "app/MainWindow.hpp"
#include "app/SettingsMonitor.hpp"
#include "app/shell/AppShellState.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "platform/Clock.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "localization/L10n.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ShownAsTyped.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;

class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        delegate.setQuitAction([this] { ++quits; });
    }
    // The main window's quit confirmation, while it exists.
    static QMessageBox* quitAlert(const MainWindow& window) {
        return window.findChild<QMessageBox*>("quitConfirmation");
    }
    // Asks to quit; true once the window shows its quit confirmation.
    bool quitShowsTheAlert(const MainWindow& window) {
        delegate.requestTermination();
        return QTest::qWaitFor([&] { return quitAlert(window) && quitAlert(window)->isVisible(); }, 5000);
    }
    test::TempDir root{"shell-delegate"};
    test::ScopedEnvironment environment;
    TessarilApplicationDelegate delegate;
    int quits = 0;
};

TEST_F(DelegateTest, AQuitWithNothingRunningEndsOnceEvenWhenAskedTwice) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    delegate.requestTermination();
    delegate.requestTermination();
    EXPECT_TRUE(delegate.terminationRequested());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(quits, 1);
}

// pdf reader: a highlight record for the fixture's first page.
pdf::PDFMarkupMutation highlightRecord() {
    pdf::PDFMarkupMutation m;
    m.bounds = QRectF(72, 700, 100, 14);
    m.rects = {m.bounds};
    m.name = QStringLiteral("tessaril-markup-00000000-0000-4000-8000-00000000000A");
    return m;
}

TEST_F(DelegateTest, PendingMarkupIsWrittenBeforeTheWindowHides) {
    platform::FakeClock clock;
    pdf::PDFMarkupPersistence queue(clock);
    delegate.setPendingSaves([&](auto completion) { queue.flushPendingSaves(std::move(completion)); });
    const QString file = pdf::test::writeTextPDF(root / "read.pdf");
    queue.enqueue({highlightRecord()}, file, {});
    std::optional<bool> allowed;
    delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
    EXPECT_TRUE(*allowed);
    EXPECT_EQ(pdf::readAnnotationsFromFile(file).at(0).size(), 1u);
}

// A file that cannot be written stops both the hide and the quit, every time it is tried: its marks stay
// pending, its reading page hears of the failure through its own callback, and the delegate shows nothing.
TEST_F(DelegateTest, AFileThatCannotBeWrittenStopsTheHideAndTheQuitWithoutAQuestion) {
    enum class Attempt { hide, quit };
    for (const Attempt attempt : {Attempt::hide, Attempt::quit, Attempt::quit}) {
        SCOPED_TRACE(attempt == Attempt::hide ? "hide" : "quit");
        platform::FakeClock clock;
        pdf::PDFMarkupPersistence queue(clock);
        delegate.setPendingSaves([&](auto completion) { queue.flushPendingSaves(std::move(completion)); });
        const QString gone = pdf::test::writeTextPDF(root / "gone.pdf");
        int pageAlerts = 0;
        queue.enqueue({highlightRecord()}, gone, [&] { ++pageAlerts; });
        QFile::remove(gone);
        AppShellState shell(nullptr, false);
        delegate.setShellState(&shell);
        std::optional<bool> allowed;
        if (attempt == Attempt::hide) {
            delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
            EXPECT_FALSE(*allowed);
        } else {
            delegate.requestTermination();
            ASSERT_TRUE(QTest::qWaitFor([&] { return pageAlerts > 0 && !delegate.terminationRequested(); }, 10'000));
        }
        QTest::qWait(50);
        EXPECT_EQ(pageAlerts, 1);
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(delegate.terminationRequested());
        EXPECT_TRUE(queue.hasPendingChanges(gone));
        for (QWidget* widget : QApplication::topLevelWidgets())
            EXPECT_EQ(qobject_cast<QMessageBox*>(widget), nullptr) << widget->objectName().toStdString();
        delegate.setPendingSaves({});
    }
}

TEST_F(DelegateTest, ModelWorkThatDoesNotStopCancelsTheQuitWithoutAMessage) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    AppShellState shell(store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 60'000));
    shell.shutdownIdleTimeout = 200ms;
    shell.modelScheduler->acquire("held", models::ModelScheduler::Model::language,
                                  models::ModelScheduler::Priority::userInitiated, "test", 1, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    delegate.requestTermination();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 10'000));
    QTest::qWait(100);
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(platform::QuitConfirmationCoordinator::shared().terminationApproved());
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(top) && top->isVisible()) << top->objectName().toStdString();
    EXPECT_TRUE(window.findChildren<QMessageBox*>().isEmpty());

    // Once the work has ended, a later quit runs the whole sequence and ends the app.
    shell.modelScheduler->finish("held", models::ModelScheduler::Model::language, false);
    delegate.requestTermination();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 10'000));
    EXPECT_EQ(quits, 1);
}

// read aloud: a registered reason asks first; the alert follows the reasons and closes by itself.
TEST_F(DelegateTest, AQuitWhileReadingAloudAsksFirst) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& coordinator = platform::QuitConfirmationCoordinator::shared();
    const std::string reading = coordinator.registerReason("正在朗读文档，退出将停止朗读。");

    auto alert = [&window] { return quitAlert(window); };
    ASSERT_TRUE(quitShowsTheAlert(window));
    EXPECT_EQ(alert()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert()->text(), QString::fromStdString(L10n::localizedString("quit.confirm.title", "zh-Hans")));
    EXPECT_EQ(alert()->informativeText(), QString::fromStdString("正在朗读文档，退出将停止朗读。"));
    // Two buttons: cancel (the default, under Return) and quit.
    const auto* cancel = alert()->findChild<QAbstractButton*>("quitConfirmationCancel");
    const auto* leave = alert()->findChild<QAbstractButton*>("quitConfirmationQuit");
    ASSERT_TRUE(cancel && leave);
    EXPECT_EQ(cancel->text(), QString::fromStdString(L10n::localizedString("取消", "zh-Hans")));
    EXPECT_EQ(leave->text(), QString::fromStdString(L10n::localizedString("quit.confirm.exit", "zh-Hans")));
    EXPECT_NE(leave->text(), QString("quit.confirm.exit"));
    EXPECT_EQ(alert()->buttons().size(), 2);
    EXPECT_EQ(alert()->defaultButton(), cancel);
    const auto artifacts = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(artifacts);
    alert()->grab().save(QString::fromStdString((artifacts / "quit-confirmation-zh-Hans.png").string()));

    // Return is the cancel button: the app keeps running and a later quit asks again.
    QTest::keyClick(alert(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 5000));
    EXPECT_FALSE(coordinator.terminationApproved());
    QTest::qWait(50);
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alert(); }, 5000));

    ASSERT_TRUE(quitShowsTheAlert(window));
    // A second quit request while the question is open adds no second alert.
    delegate.requestTermination();
    QTest::qWait(50);
    EXPECT_EQ(window.findChildren<QMessageBox*>("quitConfirmation").size(), 1);
    const std::string recording = coordinator.registerReason("recording");
    EXPECT_EQ(alert()->informativeText(), "recording");
    coordinator.remove(recording);
    EXPECT_EQ(alert()->informativeText(), QString::fromStdString("正在朗读文档，退出将停止朗读。"));
    // The reading ends while the alert is open: it closes and the quit goes ahead.
    coordinator.remove(reading);
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 5000));
    EXPECT_TRUE(coordinator.terminationApproved());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alert() || !alert()->isVisible(); }, 5000));
    coordinator.setTerminationApproved(false);
}

// read aloud: Escape on the alert cancels the quit, Escape in another window is that window's own; over a
// dialog already open on the main window the alert is shown on that dialog, and goes with it.
TEST_F(DelegateTest, EscapeCancelsOnTheAlertAndTheAlertGoesAboveAnOpenDialog) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& coordinator = platform::QuitConfirmationCoordinator::shared();
    const std::string reading = coordinator.registerReason("正在朗读文档，退出将停止朗读。");
    auto alert = [&window] { return quitAlert(window); };

    // Another window keeps its Escape; the alert stays.
    QDialog other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    int otherRejections = 0;
    QObject::connect(&other, &QDialog::rejected, &other, [&] { ++otherRejections; });
    ASSERT_TRUE(quitShowsTheAlert(window));
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_EQ(otherRejections, 1);
    EXPECT_TRUE(alert() && alert()->isVisible());
    EXPECT_TRUE(delegate.terminationRequested());
    // Escape on the alert cancels.
    QTest::keyClick(alert(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 5000));
    EXPECT_FALSE(coordinator.terminationApproved());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alert(); }, 5000));
    EXPECT_EQ(quits, 0);

    // A dialog open on the main window: the alert is shown on it, as the one modal window on top.
    auto* sheet = new QMessageBox(QMessageBox::Information, "open", "an open dialog", QMessageBox::Ok, &window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(quitShowsTheAlert(window));
    EXPECT_EQ(alert()->parentWidget(), sheet);
    EXPECT_EQ(alert()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(QApplication::activeModalWidget(), alert());
    QTest::keyClick(alert(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 5000));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(quits, 0);
    // The dialog goes while the alert is open on it: the quit is cancelled, not left waiting.
    ASSERT_TRUE(quitShowsTheAlert(window));
    delete sheet;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 5000));
    EXPECT_FALSE(coordinator.terminationApproved());
    EXPECT_EQ(quits, 0);
    coordinator.remove(reading);
    coordinator.setTerminationApproved(false);
}

// read aloud: the speech service's shutdown is the quit sequence's last step; the app ends once it is done.
TEST_F(DelegateTest, TheFinalStepRunsAfterTheServicesAndBeforeTheEnd) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    std::function<void()> finish;
    int approvals = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&delegate, &TessarilApplicationDelegate::terminationApproved, &listener, [&] { ++approvals; });
    delegate.setFinalTerminationStep([&finish](std::function<void()> done) { finish = std::move(done); });
    delegate.requestTermination();
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(finish); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(approvals, 0);
    finish();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(approvals, 1);
    platform::QuitConfirmationCoordinator::shared().setTerminationApproved(false);
}

// Without a status area nothing could bring a hidden window back: the close button quits, through the whole
// quit sequence, once.
TEST_F(DelegateTest, WithoutAStatusIconClosingTheWindowQuits) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_FALSE(delegate.hidesWindowOnClose());
    window.close();
    window.close();
    EXPECT_TRUE(delegate.terminationRequested());
    EXPECT_FALSE(delegate.mainWindowVisibility().hideInProgress());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(quits, 1);
    platform::QuitConfirmationCoordinator::shared().setTerminationApproved(false);
}

// With the status icon the close button only hides; the icon's menu brings the window back or quits.
TEST_F(DelegateTest, TheStatusIconShowsTheHiddenWindowAndQuits) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    {
        AppStatusIcon icon(delegate);
        EXPECT_TRUE(delegate.hidesWindowOnClose());
        const auto action = [&](const char* name) { return icon.menu()->findChild<QAction*>(name); };
        ASSERT_NE(action("statusIconShow"), nullptr);
        EXPECT_EQ(action("statusIconShow")->text(), "显示 Tessaril");
        EXPECT_EQ(action("statusIconQuit")->text(), "退出 Tessaril");
        window.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
        EXPECT_EQ(quits, 0);
        action("statusIconShow")->trigger();
        EXPECT_TRUE(window.isVisible());
        action("statusIconQuit")->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 5000));
    }
    EXPECT_FALSE(delegate.hidesWindowOnClose());
    platform::QuitConfirmationCoordinator::shared().setTerminationApproved(false);
}

TEST_F(DelegateTest, ClosingTheWindowHidesItOnceAndReopeningShowsIt) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    delegate.setHidesWindowOnClose(true);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.close();
    window.close();  // a second click while the first hide runs does nothing more
    EXPECT_TRUE(delegate.mainWindowVisibility().hideInProgress());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    EXPECT_FALSE(delegate.mainWindowVisibility().hideInProgress());
    EXPECT_EQ(quits, 0);  // the app keeps running

    delegate.handleReopen();
    EXPECT_TRUE(window.isVisible());

    // Reopening while a hide is pending keeps the window on screen.
    window.close();
    delegate.handleReopen();
    QTest::qWait(50);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(delegate.mainWindowVisibility().hideInProgress());
}

// Reopening while the save check of a hide still runs: the check finishes, the window stays on screen and no
// hide is left in progress.
TEST_F(DelegateTest, ReopeningDuringTheSaveCheckKeepsTheWindowUp) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    delegate.setHidesWindowOnClose(true);
    MainWindow window;
    window.bind(shell, delegate);
    std::function<void(bool)> pendingAnswer;
    int checks = 0;
    delegate.mainWindowVisibility().attach(&window, [&](std::function<void(bool)> answer) {
        ++checks;
        pendingAnswer = std::move(answer);
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks == 1; }, 5000));
    EXPECT_TRUE(delegate.mainWindowVisibility().hideInProgress());
    delegate.handleReopen();
    pendingAnswer(true);
    QTest::qWait(50);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(delegate.mainWindowVisibility().hideInProgress());
    EXPECT_EQ(checks, 1);
}

// A dialog shown over the window (an open panel, an alert) keeps the window up: the close button does nothing
// until it is gone, and the save check does not run meanwhile.
TEST_F(DelegateTest, TheCloseButtonDoesNothingWhileADialogIsShownOverTheWindow) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    delegate.setHidesWindowOnClose(true);
    MainWindow window;
    window.bind(shell, delegate);
    int checks = 0;
    delegate.mainWindowVisibility().attach(&window, [&checks](std::function<void(bool)> answer) {
        ++checks;
        answer(true);
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* sheet = new QMessageBox(QMessageBox::Information, "sheet", "sheet", QMessageBox::Ok, &window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == sheet; }, 10'000));
    window.close();
    QTest::qWait(50);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(delegate.mainWindowVisibility().hideInProgress());
    EXPECT_EQ(checks, 0);

    sheet->close();
    delete sheet;
    window.close();
    window.close();  // the second click while the check runs adds nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    EXPECT_EQ(checks, 1);
}

TEST_F(DelegateTest, AMinimizedWindowComesBackAsItWasBefore) {
    AppShellState shell(nullptr, false);
    delegate.setShellState(&shell);
    MainWindow window;
    window.bind(shell, delegate);
    window.showMaximized();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.setWindowState(window.windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(window.isMinimized());
    delegate.handleReopen();
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isMaximized());  // not brought back at its normal size
    EXPECT_TRUE(window.isVisible());
}

TEST_F(DelegateTest, TheShellsAlertIsShownByTheWindow) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    window.show();
    shell.activePresentation = WindowPresentation::error("无法打开 Tessaril", "bad vault");
    auto* alert = window.findChild<QMessageBox*>("openFailure");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "无法打开 Tessaril");
    EXPECT_EQ(alert->informativeText(), "bad vault");
    alert->accept();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.activePresentation(); }, 10'000));
}

TEST_F(DelegateTest, MinimumWidthFollowsTheDocumentAndTheInspector) {
    AppShellState shell(nullptr, false);
    EXPECT_EQ(mainWindowMinimumWidth(shell, 301), 1024);
    EXPECT_EQ(mainWindowMinimumHeight(shell), 700);
    VaultItem item;
    item.id = "doc";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    struct Row {
        std::optional<double> stored;
        double expected;
    };
    for (const Row& row : {Row{200, 1178}, Row{600, 1438}, Row{400, 1318}, Row{301, 1219}, Row{std::nullopt, 1024}})
        EXPECT_EQ(mainWindowMinimumWidth(shell, row.stored), row.expected);
    shell.documentInspectorLiveWidth = 100.0;
    EXPECT_EQ(mainWindowMinimumWidth(shell, 301), 1024);
    shell.documentInspectorLiveWidth = 700.0;
    EXPECT_EQ(mainWindowMinimumWidth(shell, 301), 1618);

    // A window 1100 wide grows at once when a document opens with the stored width 301.
    shell.documentInspectorLiveWidth = std::nullopt;
    shell.activeItem = std::nullopt;
    MainWindow window;
    window.bind(shell, delegate);
    window.resize(1100, 800);
    window.show();
    shell.activeItem = item;
    EXPECT_EQ(window.width(), 1219);
    EXPECT_EQ(window.height(), 800);
    // A stored width that is not a number counts as none: the minimum falls back to 1024.
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", "wide");
    window.refreshWindowConstraints();
    EXPECT_EQ(window.minimumWidth(), 1024);
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 600);
    window.refreshWindowConstraints();
    EXPECT_EQ(window.minimumWidth(), 1438);
    // A new stored width alone, with nothing else published, moves the minimum and widens the window.
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 400);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.minimumWidth() == 1318; }, 5000)) << window.minimumWidth();
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", 500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.minimumWidth() == 1418; }, 5000)) << window.minimumWidth();
    EXPECT_GE(window.width(), 1418);
}

TEST_F(DelegateTest, MenusCarryOnlyWorkingCommands) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    AppMenus menus(window, shell, delegate);
    QStringList opened;
    menus.openAddress = [&](const QString& address) { opened << address; };

    auto action = [&](const char* name) { return window.menuBar()->findChild<QAction*>(name); };
    for (const char* name : {"menu.about", "menu.settings", "menu.quit", "menu.newNote", "menu.importFiles",
                             "menu.closeTab", "menu.saveMarkdown", "menu.copy", "menu.pasteAsPlainText", "menu.find",
                             "menu.back", "menu.forward", "menu.minimize", "menu.zoom", "menu.bringAllToFront",
                             "menu.website", "menu.privacyPolicy", "menu.support"})
        EXPECT_NE(action(name), nullptr) << name;
    EXPECT_EQ(action("menu.quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    action("menu.settings")->trigger();
    EXPECT_TRUE(shell.isSettingsPresented());

    // Find: on the Links page it looks in the graph.
    EXPECT_TRUE(action("menu.find")->isEnabled());
    action("menu.find")->trigger();
    EXPECT_EQ(shell.graphFindRequestID(), 1);
    shell.selectedPage = AppPageID::files;
    EXPECT_FALSE(action("menu.find")->isEnabled());
    shell.selectedPage = AppPageID::trash;
    EXPECT_TRUE(action("menu.find")->isEnabled());
    action("menu.find")->trigger();
    EXPECT_EQ(shell.trashFindRequestID(), 1);
    VaultItem pdf;
    pdf.id = "p";
    pdf.fileExtension = "pdf";
    shell.activeItem = pdf;
    action("menu.find")->trigger();
    EXPECT_EQ(shell.documentFindRequestID(), 1);

    action("menu.privacyPolicy")->trigger();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], "https://tessaril.com/en-us/privacy/");

    action("menu.quit")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 5000));
}

// The menu bar's six menus, in order, with their titles in the interface language.
TEST_F(DelegateTest, TheMenuBarHoldsSixMenusInTheInterfaceLanguage) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    AppMenus menus(window, shell, delegate);
    const auto titles = [&] {
        QStringList list;
        for (QAction* top : window.menuBar()->actions()) list << top->text();
        return list;
    };
    EXPECT_EQ(titles(), (QStringList{"Tessaril", "文件", "编辑", "导航", "窗口", "帮助"}));
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    menus.rebuild();
    EXPECT_EQ(titles(), (QStringList{"Tessaril", "File", "Edit", "Navigate", "Window", "Help"}));
    auto action = [&](const char* name) { return window.menuBar()->findChild<QAction*>(name); };
    const std::pair<const char*, QKeySequence> shortcuts[] = {
        {"menu.newNote", QKeySequence(Qt::CTRL | Qt::Key_N)},       {"menu.importFiles", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"menu.closeTab", QKeySequence(Qt::CTRL | Qt::Key_W)},      {"menu.saveMarkdown", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"menu.back", QKeySequence(Qt::CTRL | Qt::Key_BracketLeft)}, {"menu.forward", QKeySequence(Qt::CTRL | Qt::Key_BracketRight)},
        {"menu.pasteAsPlainText", QKeySequence()},                  {"menu.minimize", QKeySequence(Qt::CTRL | Qt::Key_M)},
    };
    for (const auto& [name, shortcut] : shortcuts) EXPECT_EQ(action(name)->shortcut(), shortcut) << name;
    EXPECT_EQ(action("menu.closeTab")->text(), "Close Tab");
    EXPECT_EQ(action("menu.saveMarkdown")->text(), "Save Markdown");
    EXPECT_EQ(action("menu.pasteAsPlainText")->text(), "Paste as Plain Text");
    EXPECT_EQ(action("menu.back")->text(), "Back");
    EXPECT_EQ(action("menu.forward")->text(), "Forward");
}

TEST_F(DelegateTest, TheFileEditAndNavigateCommandsFollowTheShell) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    AppMenus menus(window, shell, delegate);
    auto enabled = [&](const char* name) { return window.menuBar()->findChild<QAction*>(name)->isEnabled(); };
    // No vault: no new note, no import; the settings still open.
    EXPECT_FALSE(enabled("menu.newNote"));
    EXPECT_FALSE(enabled("menu.importFiles"));
    EXPECT_TRUE(enabled("menu.settings"));
    shell.store = std::make_shared<VaultStore>(root / "vault");
    shell.isCreatingNote = false;  // any published change refreshes the commands
    EXPECT_TRUE(enabled("menu.newNote"));
    EXPECT_TRUE(enabled("menu.importFiles"));
    shell.isCreatingNote = true;
    EXPECT_FALSE(enabled("menu.newNote"));
    shell.isCreatingNote = false;
    shell.isClosingDocumentTab = true;
    EXPECT_FALSE(enabled("menu.newNote"));
    shell.isClosingDocumentTab = false;

    // Save and paste as plain text need a note; a PDF is not enough.
    VaultItem pdf;
    pdf.id = "p";
    pdf.fileExtension = "pdf";
    shell.activeItem = pdf;
    EXPECT_FALSE(enabled("menu.saveMarkdown"));
    EXPECT_FALSE(enabled("menu.pasteAsPlainText"));
    VaultItem note;
    note.id = "n";
    note.fileExtension = "md";
    shell.activeNote = note;
    EXPECT_TRUE(enabled("menu.saveMarkdown"));
    EXPECT_TRUE(enabled("menu.pasteAsPlainText"));

    // Back and forward follow the history; closing a tab needs an open tab.
    EXPECT_FALSE(enabled("menu.back"));
    EXPECT_FALSE(enabled("menu.forward"));
    shell.canNavigateBack = true;
    EXPECT_TRUE(enabled("menu.back"));
    EXPECT_FALSE(enabled("menu.forward"));
    shell.canNavigateForward = true;
    EXPECT_TRUE(enabled("menu.forward"));
    EXPECT_FALSE(enabled("menu.closeTab"));
    DocumentTabSession tabs = DocumentTabSession::fromItemIDs({"p"});
    tabs.activeItemID = "p";
    shell.documentTabs = tabs;
    ASSERT_TRUE(shell.canCloseActiveTab());
    EXPECT_TRUE(enabled("menu.closeTab"));
}

// The find item's title, state and request per case: a searchable document first, then the Trash page, then
// the graph.
TEST_F(DelegateTest, TheFindItemNamesWhereItSearches) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    AppMenus menus(window, shell, delegate);
    QAction* find = window.menuBar()->findChild<QAction*>("menu.find");
    ASSERT_NE(find, nullptr);
    enum class Request { none, document, trash, graph };
    struct Row {
        AppPageID page;
        const char* openExtension;  // nullptr: nothing open
        const char* title;
        bool enabled;
        Request request;
    };
    const Row rows[] = {
        {AppPageID::files, nullptr, "在连接图中查找", false, Request::none},
        {AppPageID::links, nullptr, "在连接图中查找", true, Request::graph},
        {AppPageID::trash, nullptr, "查找文件", true, Request::trash},
        {AppPageID::trash, "docx", "查找文件", false, Request::none},
        {AppPageID::links, "docx", "在连接图中查找", false, Request::none},
        {AppPageID::trash, "pdf", "查找内容", true, Request::document},
        {AppPageID::files, "pdf", "查找内容", true, Request::document},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.title) + " / " + (row.openExtension ? row.openExtension : "-"));
        shell.selectedPage = row.page;
        if (row.openExtension) {
            VaultItem item;
            item.id = "open";
            item.fileExtension = row.openExtension;
            shell.activeItem = item;
        } else {
            shell.activeItem = std::nullopt;
        }
        EXPECT_EQ(find->text(), QString::fromUtf8(row.title));
        EXPECT_EQ(find->isEnabled(), row.enabled);
        const int document = shell.documentFindRequestID();
        const int trash = shell.trashFindRequestID();
        const int graph = shell.graphFindRequestID();
        if (find->isEnabled()) find->trigger();
        EXPECT_EQ(shell.documentFindRequestID() - document, row.request == Request::document ? 1 : 0);
        EXPECT_EQ(shell.trashFindRequestID() - trash, row.request == Request::trash ? 1 : 0);
        EXPECT_EQ(shell.graphFindRequestID() - graph, row.request == Request::graph ? 1 : 0);
    }
}

// Ctrl+N puts the new note beside the open note whatever folder the Files page shows, else into that folder.
TEST_F(DelegateTest, TheNewNoteGoesBesideTheOpenNoteElseIntoTheShownFolder) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    test::writeFile(store->filesURL() / "inbox" / "alpha" / "plan.md", "# Plan\n");
    std::filesystem::create_directories(store->filesURL() / "inbox" / "archive");
    store->reconcileWithFileSystem();
    std::optional<VaultItem> plan;
    for (const auto& item : store->fetchAllItems())
        if (item.name == "plan.md") plan = item;
    ASSERT_TRUE(plan);
    struct Row {
        bool noteOpen;
        const char* currentDirectory;
        const char* expectedFolder;
    };
    for (const Row& row : {Row{true, "inbox/archive", "inbox/alpha"}, Row{false, "inbox/archive", "inbox/archive"}}) {
        SCOPED_TRACE(row.expectedFolder);
        AppShellState shell(nullptr, false);
        shell.store = store;
        shell.currentDirectory = row.currentDirectory;
        if (row.noteOpen) {
            shell.activeItem = *plan;
            shell.activeNote = *plan;
        }
        MainWindow window;
        window.bind(shell, delegate);
        AppMenus menus(window, shell, delegate);
        QAction* newNote = window.menuBar()->findChild<QAction*>("menu.newNote");
        ASSERT_TRUE(newNote && newNote->isEnabled());
        std::set<std::string> before;
        for (const auto& item : store->fetchAllItems()) before.insert(item.id);
        newNote->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchAllItems().size() > before.size(); }, 10'000))
            << (shell.activePresentation() ? shell.activePresentation()->title + ": " + shell.activePresentation()->message : "");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isCreatingNote(); }, 10'000));
        std::vector<std::string> folders;
        for (const auto& item : store->fetchAllItems())
            if (!before.count(item.id)) folders.push_back(item.managedPath.substr(0, item.managedPath.rfind('/')));
        EXPECT_EQ(folders, std::vector<std::string>{row.expectedFolder});
        shell.teardown();
    }
}

TEST_F(DelegateTest, ALanguageChangeIsNoticedAndTheMenusFollowIt) {
    AppShellState shell(nullptr, false);
    MainWindow window;
    window.bind(shell, delegate);
    AppMenus menus(window, shell, delegate);
    auto quitTitle = [&] { return window.menuBar()->findChild<QAction*>("menu.quit")->text(); };
    EXPECT_EQ(quitTitle(), "退出 Tessaril");
    std::vector<std::string> changes;
    SettingsMonitor monitor({"appLanguage"}, [&](const std::string& key, const std::optional<std::string>& value) {
        changes.push_back(key + "=" + value.value_or("-"));
        menus.rebuild();
    });
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changes.empty(); }, 5000));
    EXPECT_EQ(changes.front(), "appLanguage=en-US");
    EXPECT_EQ(quitTitle(), "Quit Tessaril");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");  // unchanged: no second call
    QTest::qWait(300);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(DelegateTest, HelpPagesOpenOnlyOverHttps) {
    platform::SettingsStore::standard()->set("tessaril.siteAddress", "http://example.com");
    EXPECT_TRUE(helpPageAddress("/en-us/").isEmpty());
    platform::SettingsStore::standard()->set("tessaril.siteAddress", "https://example.com/");
    EXPECT_EQ(helpPageAddress("/en-us/support/"), "https://example.com/en-us/support/");
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace tessaril {
namespace {

// A vault holding one note open in the shell, with text typed but not saved yet.
struct OpenChangedNote {
    explicit OpenChangedNote(const std::filesystem::path& root) : store(std::make_shared<VaultStore>(root / "vault")) {
        const auto file = store->filesURL() / "inbox" / "plan.md";
        std::filesystem::create_directories(file.parent_path());
        test::writeFile(file, "# Plan\n");
        store->reconcileWithFileSystem();
        for (const auto& item : store->fetchAllItems())
            if (item.name == "plan.md") note = item;
        path = file;
        // The autosave waits on a clock that never moves, so only the steps under test save the note.
        shell.documentClock = &clock;
        shell.store = store;
        shell.activeNote = note;
        shell.noteText = "# Plan\n";
        shell.noteSavedText = "# Plan\n";
        shell.noteText = "# Plan\n\nTyped just before the window closed.\n";
        shell.noteTextDidChange();
    }
    std::shared_ptr<VaultStore> store;
    platform::FakeClock clock;
    AppShellState shell{nullptr, false};
    VaultItem note;
    std::filesystem::path path;
};

TEST_F(DelegateTest, HidingTheWindowSavesTheChangedNoteAndAFailedSaveKeepsItUp) {
    OpenChangedNote open(root.path());
    ASSERT_FALSE(open.note.id.empty());
    delegate.setShellState(&open.shell);
    std::optional<bool> allowed;
    delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
    EXPECT_TRUE(*allowed);
    EXPECT_EQ(test::readFile(open.path), "# Plan\n\nTyped just before the window closed.\n");
    EXPECT_FALSE(open.shell.noteHasUnsavedChanges());

    // The shown document refuses to be left: the window stays and the note says why.
    open.shell.noteText = "# Plan\n\nMore.\n";
    open.shell.noteTextDidChange();
    open.shell.prepareDocumentForNavigation = [] { return false; };
    allowed.reset();
    delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
    EXPECT_FALSE(*allowed);
    EXPECT_TRUE(open.shell.noteSaveError().has_value());
}

// A hide the shown document refused can be tried again once the document lets go, without typing first: the
// error the refusal left on the note does not make the next save look failed.
TEST_F(DelegateTest, AHideRefusedByTheDocumentSucceedsWhenTriedAgain) {
    OpenChangedNote open(root.path());
    delegate.setShellState(&open.shell);
    open.shell.prepareDocumentForNavigation = [] { return false; };
    std::optional<bool> allowed;
    delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
    EXPECT_FALSE(*allowed);
    EXPECT_TRUE(open.shell.noteSaveError().has_value());

    open.shell.prepareDocumentForNavigation = nullptr;
    allowed.reset();
    delegate.prepareForWindowHide([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 10'000));
    EXPECT_TRUE(*allowed);
    EXPECT_EQ(test::readFile(open.path), "# Plan\n\nTyped just before the window closed.\n");
    EXPECT_FALSE(open.shell.noteSaveError().has_value());
    EXPECT_FALSE(open.shell.noteHasUnsavedChanges());
}

TEST_F(DelegateTest, QuittingSavesTheChangedNoteBeforeTheAppEndsAndAFailedSaveCancelsIt) {
    OpenChangedNote open(root.path());
    delegate.setShellState(&open.shell);
    open.shell.prepareDocumentForNavigation = [] { return false; };
    delegate.requestTermination();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.terminationRequested(); }, 10'000));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(open.shell.noteSaveError().has_value());
    EXPECT_EQ(test::readFile(open.path), "# Plan\n");

    // The user types on after reading the error, then quits again: the note is saved and the app ends.
    open.shell.prepareDocumentForNavigation = nullptr;
    open.shell.noteText = open.shell.noteText() + "Then quit.\n";
    open.shell.noteTextDidChange();
    delegate.requestTermination();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits > 0; }, 10'000));
    EXPECT_EQ(test::readFile(open.path), "# Plan\n\nTyped just before the window closed.\nThen quit.\n");
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// Coming back to the app counts as opening the document on screen again.
TEST_F(DelegateTest, BecomingActiveRecordsTheShownDocumentAsOpened) {
    OpenChangedNote open(root.path());
    delegate.setShellState(&open.shell);
    open.shell.startupSessionResolved = true;
    ASSERT_FALSE(open.store->fetchItem(open.note.id).lastOpenedAt.has_value());
    // Not the active tab: nothing is recorded.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    QTest::qWait(200);
    EXPECT_FALSE(open.store->fetchItem(open.note.id).lastOpenedAt.has_value());
    DocumentTabSession tabs = DocumentTabSession::fromItemIDs({open.note.id});
    tabs.activeItemID = open.note.id;
    open.shell.documentTabs = tabs;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QTest::qWait(100);
    EXPECT_FALSE(open.store->fetchItem(open.note.id).lastOpenedAt.has_value());
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.store->fetchItem(open.note.id).lastOpenedAt.has_value(); }, 5000));
}

}  // namespace
}  // namespace tessaril

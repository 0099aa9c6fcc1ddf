/*
 * Builds the whole application window over a temporary vault filled from vaultEntries(), and gives
 * tests ways to find widgets, press keys, switch language and take pictures. SetUp works from the
 * bottom up: settings, store, rows, shell state, window, pages, menus. TearDown releases them from
 * the top down. The helpers that change the interface end in settle(), so a test sees the result
 * of its action and not a half-processed queue.
 */
#include "tests/app-window/AppWindowFixture.hpp"

#include <QPainter>

#include <cstdlib>
#include <set>

#include "platform/SettingsStore.hpp"
#include "ui/backup/BackupPageView.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/search/SearchResultsPageView.hpp"
#include "ui/settings/SettingsOverlay.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/trash/TrashPageView.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::test {

void AppWindow::SetUp() {
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    platform::SettingsStore::standard()->set("appLanguage", language());
    store = std::make_shared<VaultStore>(root / "vault");
    // The folders the entries lie in, made the way the Files page makes them.
    std::set<std::string> folders;
    // Walks from each folder towards the top and stops at a path without a parent: "inbox/A/B"
    // adds "inbox/A/B" and "inbox/A" but not "inbox". The set drops folders shared by several
    // entries.
    for (const auto& entry : vaultEntries())
        for (auto folder = std::filesystem::path(entry.folder); folder.has_parent_path(); folder = folder.parent_path())
            folders.insert(folder.generic_string());
    for (const auto& folder : folders) {  // parents first: "inbox/A" sorts before "inbox/A/B"
        const auto path = std::filesystem::path(folder);
        store->createDirectory(path.filename().string(), path.parent_path().generic_string());
    }
    int index = 0;
    for (const auto& entry : vaultEntries()) {
        const std::string id = "item-" + std::to_string(++index);
        const std::string path = entry.folder + "/" + entry.name;
        const auto dot = entry.name.rfind('.');
        // Takes what follows the last dot: "a.tar.gz" gives "gz", and a name without a dot gives
        // an empty extension.
        const std::string extension = dot == std::string::npos ? "" : entry.name.substr(dot + 1);
        store->database().write([&](sqlite::Connection& c) {
            // ?4 is bound once and used twice, so path_key equals managed_path. The modification
            // times run 1001, 1002 and so on in entry order, while the other times are equal. Only
            // the row is written here, no file.
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " content_version, imported_at, updated_at, file_modified_at) VALUES (?1, ?2, ?3, ?4, ?4,"
                      " 'app_import', 1, 1, 1, ?5)",
                      id, entry.name, extension, path, 1000 + index);
        });
    }
    // Created after the rows are in, so its startup work already finds the filled vault.
    shell = std::make_unique<AppShellState>(store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->maintenanceFinished; }, 60'000));
    if (!shell->startupSessionResolved()) shell->startupSessionResolved = true;
    delegate = std::make_unique<TessarilApplicationDelegate>();
    delegate->setShellState(shell.get());
    window = std::make_unique<MainWindow>();
    window->bind(*shell, *delegate);
    ui::registerTrashPage();
    ui::links::registerLinksPageView();
    ui::registerDetailView(ui::makeDetailPage);
    ui::editor::registerNoteEditorPage();
    ui::registerBackupPage();
    ui::registerSettingsOverlay();
    ui::files::registerFilesPage();
    ui::registerSearchPage();
    ui::registerAnalyticsPage();
    ui::registerSharePages();
    window->setRootView(new ui::AppShellView(*shell));
    menus = std::make_unique<AppMenus>(*window, *shell, *delegate);
    languageFollower = std::make_unique<InterfaceLanguageFollower>(*shell, *menus, [this] { ++languageChanges; });
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The result is ignored: a window that is never activated costs two seconds but doesn't fail
    // the test, and key() can still fall back to the window.
    QTest::qWaitForWindowActive(window.get(), 2000);
    settle();
}

// Each object goes before those it was given references to: the follower before the menus, the
// menus before the window. Events left by the window are settled while the shell still lives.
// GoogleTest calls this even after a failed SetUp, hence the check for a null shell.
void AppWindow::TearDown() {
    languageFollower.reset();
    menus.reset();
    window.reset();
    settle();
    if (shell) shell->teardown();
    shell.reset();
    delegate.reset();
    store.reset();
}

// Prefers a visible match in any top-level widget, then the first hidden one, then null.
// findChildren leaves out the widget it is called on, so a matching top-level widget is added by
// hand.
QWidget* AppWindow::find(const QString& objectName) {
    QWidget* hidden = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> candidates = top->findChildren<QWidget*>(objectName);
        if (top->objectName() == objectName) candidates.prepend(top);
        for (QWidget* widget : candidates) {
            if (widget->isVisible()) return widget;
            if (!hidden) hidden = widget;
        }
    }
    return hidden;
}

void AppWindow::settle() {
    // Handling one event can post others, so several rounds are run. Deferred deletions are sent
    // explicitly because processEvents alone may leave them waiting for an outer event loop.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void AppWindow::key(int key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = QApplication::focusWidget();
    if (!target) target = window.get();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    settle();
}

void AppWindow::switchLanguage(const std::string& appLanguage) {
    // Read before the setting is written, so a change announced during the write itself is counted
    // too.
    const int before = languageChanges;
    platform::SettingsStore::standard()->set("appLanguage", appLanguage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return languageChanges > before; }, 10'000)) << appLanguage;
    settle();
}

std::filesystem::path AppWindow::grab(const std::string& name) {
    QTest::qWait(300);
    settle();
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "app-window";
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    QPixmap picture = window->grab();
    QPainter painter(&picture);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window.get() || !top->isVisible()) continue;
        // Menus and dialogs are windows of their own and missing from window->grab(), so they are
        // painted on top. With the window at (100, 200), a menu at (340, 260) lands at (240, 60);
        // parts beyond the window's edge are cut off.
        painter.drawPixmap(top->geometry().topLeft() - window->mapToGlobal(QPoint(0, 0)), top->grab());
    }
    painter.end();
    picture.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

}  // namespace tessaril::test

/*
 * Runs the gallery view against a real vault on disk, so tests can put files there, open a folder,
 * send keys and read back what is listed. SetUp builds the store and a shell on top of it; a test
 * then usually calls make(), which writes files and republishes the listing, and open(), which
 * shows a folder under inbox/. The view works on the shell and the page state by reference, so it
 * has to go before either of them. Free helpers turn menus into comparable titles and send double
 * clicks.
 */
#pragma once

// The Files page over a real vault in temporary XDG folders, offscreen: the fixture the page's tests share
// and the reading of its menus.

#include <gtest/gtest.h>
#include <QAccessible>
#include <QDragMoveEvent>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QToolButton>
#include <QMimeData>
#include <QPushButton>
#include <QPainter>
#include <QFileDialog>
#include <QPdfWriter>
#include <QTest>
#include <QToolTip>
#include <QUrl>
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

namespace fs = std::filesystem;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;

class FilesPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before language(), which already writes to the standard settings store and should
        // do so inside the sandbox.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        language("en-US");
        store = std::make_shared<VaultStore>(root / "vault");
        makeShell();
    }
    void TearDown() override {
        // The view goes first because it was built on references to the shell and the state. The
        // shell then gets up to a minute to finish its library work before it and the store are
        // released.
        view.reset();
        if (shell) {
            bool idle = false;
            shell->whenLibraryIdle([&] { idle = true; });
            QTest::qWaitFor([&] { return idle; }, 60'000);
        }
        shell.reset();
        store.reset();
        // The appearance outlives the fixture, so a test that switched it would otherwise pass its
        // theme on to the next one.
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void language(const std::string& code) { platform::SettingsStore::standard()->set("appLanguage", code); }
    // Can be called again to start a fresh shell on the same store, but reset the view first: it
    // refers to the shell replaced here.
    void makeShell() {
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->libraryClock = &clock;
    }
    // Files (a dot in the name) and folders under the vault's files folder, then the listing republished.
    void make(const std::vector<std::string>& paths, const std::string& folder = "x") {
        for (const auto& path : paths) {
            const fs::path full = store->filesURL() / "inbox" / folder / path;
            // A dot anywhere in the path makes it a file, so "v1.0/sub" would be written as a file
            // named sub.
            if (path.find('.') == std::string::npos) {
                fs::create_directories(full);
            } else {
                fs::create_directories(full.parent_path());
                // The size follows the path's length: "a.txt" has 5 characters and gets 100 + 5 *
                // 37 = 285 bytes. Paths of equal length give equal sizes.
                test::writeFile(full, std::string(100 + path.size() * 37, 'x'));
            }
        }
        reload();
    }
    void reload() {
        // Reconciling comes first so that the two fetches below see what was just written to disk.
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        shell->directoryPaths = store->fetchDirectoryPaths();
    }
    FilesGalleryView& open(const std::string& folder = "x", QSize size = {1000, 640}) {
        shell->currentDirectory = "inbox/" + folder;
        // The state survives a second open(), so a reopened page keeps it while the view is new.
        // The returned reference is good until the next open() or TearDown.
        if (!state) state = std::make_unique<FilesPageState>(platform::SettingsStore::standard());
        view = std::make_unique<FilesGalleryView>(*shell, *state);
        view->resize(size);
        view->show();
        QTest::qWaitFor([&] { return !view->isManualOrderLoading(); }, 60'000);
        QTest::qWait(20);
        return *view;
    }
    // The managed path of a path under inbox/.
    static std::string in(const std::string& path) { return "inbox/" + path; }
    std::vector<std::string> listed() {
        std::vector<std::string> keys;
        // Drops the six characters of "inbox/", so "inbox/x/a.txt" is listed as "x/a.txt".
        for (const auto& entry : view->visibleEntries()) keys.push_back(entry.orderKey().substr(6));
        return keys;
    }
    void waitIdle() {
        bool idle = false;
        shell->whenLibraryIdle([&] { idle = true; });
        // A timeout fails the test but returns only from this helper; the caller's next lines
        // still run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle; }, 60'000));
    }
    void picture(const std::string& name) {
        // Pictures go to the source tree, not the temporary root, so they remain after the run and
        // the same name overwrites the earlier one.
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(60);
        ASSERT_TRUE(view->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }
    // Selects the file of that name, as a click on it would.
    void selectFileNamed(const std::string& name) {
        for (const auto& item : store->fetchAllItems())
            if (item.name == name) view->selectEntry("file:" + item.id);
    }
    // Delivers a press without a release straight to the browser view, and the handler has run by
    // the time this returns.
    void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
        QKeyEvent press(QEvent::KeyPress, code, modifiers, QString(), autoRepeat);
        QApplication::sendEvent(view->browserView(), &press);
    }

    // Members are destroyed in reverse order, so the folder outlasts everything using it, and the
    // clock outlasts the shell that holds its address.
    test::TempDir root{"files-page"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<FilesPageState> state;
    std::unique_ptr<FilesGalleryView> view;
};

// The entries of a menu as titles: "-" for a separator, ">" after a submenu, "(off)" after a disabled one.
inline std::vector<QString> entries(const QMenu& menu) {
    std::vector<QString> shown;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            shown.push_back("-");
            continue;
        }
        // Both marks can apply: a disabled submenu "Sort" reads "Sort>(off)".
        shown.push_back(action->text() + (action->menu() ? ">" : "") + (action->isEnabled() ? "" : "(off)"));
    }
    return shown;
}
// Finds the first exact match at the top level, without entering submenus; null when there is
// none.
inline QAction* entryNamed(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title) return action;
    return nullptr;
}

// A double click as the window system sends it: a click, then a press that is a double click, then its release.
inline void doubleClickAt(QWidget* widget, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::mouseClick(widget, Qt::LeftButton, modifiers, at);
    QTest::mouseDClick(widget, Qt::LeftButton, modifiers, at);
    QTest::mouseRelease(widget, Qt::LeftButton, modifiers, at);
}

}  // namespace tessaril::test

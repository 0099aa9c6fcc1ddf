#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Clock.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"

class QMimeData;

namespace tessaril {
class AppShellState;
class VaultStore;
namespace ui {
class AppShellView;
}
}  // namespace tessaril

// An offscreen main window with a real shell state, for view tests: temporary XDG folders (settings, vault,
// caches), the test host flag, a fake clock for the chrome's timers, and the root view as the window's
// central widget. With `openVault` the shell configures its services over a real vault in the temporary
// folder (slower); without, it stays empty and only its start-up session is marked resolved.
//
// Widgets are found by objectName anywhere in the application (windows, popups, bubbles). grab() writes
// PNGs into <source>/test-artifacts/<suite>/ to look at; nothing compares pixels.
namespace tessaril::test {

class UiHarness {
public:
    struct Options {
        bool openVault = false;
        std::string language = "en-US";  // the "appLanguage" setting
        ui::ThemeAppearance appearance = ui::ThemeAppearance::light;
        QSize windowSize{1280, 820};
    };

    explicit UiHarness(Options options);
    UiHarness() : UiHarness(Options{}) {}
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    AppShellState& shell() { return *shell_; }
    ui::AppShellView& view() { return *view_; }
    QMainWindow& window() { return *window_; }
    platform::FakeClock& clock() { return clock_; }
    const std::shared_ptr<VaultStore>& store() const { return store_; }
    const std::filesystem::path& root() const { return root_.path(); }

    // The first widget of that objectName anywhere in the application (visible ones first); nullptr if none.
    static QWidget* find(const QString& objectName);
    template <typename T>
    static T* find(const QString& objectName) {
        return qobject_cast<T*>(find(objectName));
    }

    // Input through QTest.
    static void click(QWidget* widget, QPoint at = QPoint(-1, -1));
    static void doubleClick(QWidget* widget);
    // Sends the key to the window's focus widget (shortcuts go through the shortcut map first).
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // The pointer enters and leaves a widget (enter and leave events as the window system sends them).
    static void hover(QWidget* widget);
    static void unhover(QWidget* widget);
    // Prepared drag-and-drop events: enter (+ move) and drop; the accepted drop action is returned.
    static Qt::DropAction dragEnter(QWidget* target, const QMimeData* mime);
    static Qt::DropAction drop(QWidget* target, const QMimeData* mime);
    static void dragLeave(QWidget* target);

    // Processes pending events (and deferred calls) a few times over.
    static void settle();
    void resize(QSize size);
    // Switches the appearance and repaints.
    void setAppearance(ui::ThemeAppearance appearance);
    void setLanguage(const std::string& appLanguage);

    // Writes a PNG of the widget (the whole window by default) to test-artifacts/<folder>/<name>.png and
    // returns its path.
    std::filesystem::path grab(const std::string& folder, const std::string& name, QWidget* widget = nullptr);
    static std::filesystem::path artifactsDirectory();

private:
    TempDir root_{"ui-harness"};
    ScopedEnvironment environment_;
    platform::FakeClock clock_;
    std::shared_ptr<VaultStore> store_;
    std::unique_ptr<AppShellState> shell_;
    std::unique_ptr<QMainWindow> window_;
    ui::AppShellView* view_ = nullptr;
};

}  // namespace tessaril::test

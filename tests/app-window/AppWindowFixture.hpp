#pragma once

// The main window as app/main.cpp puts it together: the shell over a real vault in temporary XDG folders,
// the delegate, the MainWindow with the root view, the pages main.cpp registers, the menu bar and the
// interface-language follower. Offscreen; input goes through QTest. PNGs go to test-artifacts/app-window/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/AppMenus.hpp"
#include "app/ApplicationDelegate.hpp"
#include "app/InterfaceLanguage.hpp"
#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

class AppWindow : public ::testing::Test {
protected:
    // The vault's items before the shell opens it: name → managed folder ("inbox" or below).
    struct Entry {
        std::string name;
        std::string folder = "inbox";
    };
    virtual std::vector<Entry> vaultEntries() const { return {}; }
    virtual std::string language() const { return "zh-Hans-CN"; }

    void SetUp() override;
    void TearDown() override;

    // The first widget with that objectName (visible ones first), anywhere in the application.
    static QWidget* find(const QString& objectName);
    template <typename T>
    static T* find(const QString& objectName) {
        return qobject_cast<T*>(find(objectName));
    }
    static void settle();
    // A key press and release to the focused widget (the window's shortcut map first), as the keyboard does.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Chooses an interface language the way the settings pane does (writes "appLanguage") and waits until
    // the app has followed it.
    void switchLanguage(const std::string& appLanguage);
    std::filesystem::path grab(const std::string& name);

    TempDir root{"app-window"};
    ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<TessarilApplicationDelegate> delegate;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<AppMenus> menus;
    std::unique_ptr<InterfaceLanguageFollower> languageFollower;
    int languageChanges = 0;
};

}  // namespace tessaril::test

#pragma once

#include <QObject>

#include <functional>

#include "app/SettingsMonitor.hpp"

// What a change of the interface language ("appLanguage") does to the running app, in this order: the shell
// re-aligns its per-language work, the menus are rebuilt, every window retranslates its widgets, and then
// `also` runs (the assistants' identity files, the voice library). Nothing needs a restart. Main thread.
namespace tessaril {

class AppMenus;
class AppShellState;

// Sends QEvent::LanguageChange to every top-level widget at once; Qt hands it on to every child, and the
// widgets that set their texts once set them again.
void announceLanguageChange();

class InterfaceLanguageFollower : public QObject {
    Q_OBJECT
public:
    InterfaceLanguageFollower(AppShellState& shell, AppMenus& menus, std::function<void()> also = {},
                              QObject* parent = nullptr);
private:
    void languageChanged();

    AppShellState& shell_;
    AppMenus& menus_;
    std::function<void()> also_;
    SettingsMonitor monitor_;
};

}  // namespace tessaril

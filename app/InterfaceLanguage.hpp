#pragma once

#include <QObject>

#include <functional>

#include "app/SettingsMonitor.hpp"

// What a change of the interface language ("appLanguage") does to the running app, in this order: the shell
// re-aligns its per-language work, the widgets take the new locale, `also` runs (the assistants' identity
// files, the voice library), the menus are rebuilt and every window retranslates its widgets. Nothing needs
// a restart. Main thread.
namespace tessaril {

class AppMenus;
class AppShellState;

// Makes the locale of the chosen interface language the default of every widget (numbers, dates, the
// toolkit's panels); "system" resolves to the system's language as the string tables do.
void applyInterfaceLocale();

// Loads the toolkit's own texts (the buttons and labels of file panels and message boxes) in the interface
// language, replacing those of the language before; English needs none.
void installToolkitTranslations();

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

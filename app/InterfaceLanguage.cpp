#include "app/InterfaceLanguage.hpp"

#include <QApplication>
#include <QEvent>
#include <QPointer>

#include "app/AppMenus.hpp"
#include "app/shell/AppShellState.hpp"

namespace tessaril {

void announceLanguageChange() {
    // A window opened while the event goes round is built in the new language already.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows.push_back(window);
    for (const QPointer<QWidget>& window : windows) {
        if (!window || window->windowType() == Qt::Desktop) continue;
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window, &event);
    }
}

InterfaceLanguageFollower::InterfaceLanguageFollower(AppShellState& shell, AppMenus& menus, std::function<void()> also,
                                                     QObject* parent)
    : QObject(parent),
      shell_(shell),
      menus_(menus),
      also_(std::move(also)),
      monitor_({"appLanguage"}, [this](const std::string&, const std::optional<std::string>&) { languageChanged(); }) {}

void InterfaceLanguageFollower::languageChanged() {
    shell_.refreshLocalizedWork();
    menus_.rebuild();
    announceLanguageChange();
    if (also_) also_();
}

}  // namespace tessaril

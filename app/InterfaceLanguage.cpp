/*
 * Puts the interface language into effect for the whole process: the default locale, the toolkit's
 * translator and a LanguageChange event to the top-level widgets. The follower does the first two
 * once when it is built and repeats them from its settings monitor's callback. There the events go
 * out last, so that widgets set their texts again with the locale, the menus and the translator
 * already replaced.
 */
#include "app/InterfaceLanguage.hpp"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include <memory>

#include "app/AppMenus.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"

namespace tessaril {

void applyInterfaceLocale() {
    QLocale::setDefault(QLocale(QString::fromStdString(L10n::appLocale().identifier)));
}

void installToolkitTranslations() {
    // Qt keeps a plain pointer to an installed translator and takes no ownership, so the object
    // has to live on between calls.
    static std::unique_ptr<QTranslator> installed;
    const std::string code = L10n::currentLanguageCode();
    const QString name = code == "zh-Hans" ? "qtbase_zh_CN" : code == "zh-Hant" ? "qtbase_zh_TW" : QString();
    auto next = std::make_unique<QTranslator>();
    // A language without a file name here, or a file that fails to load, leaves no translator, and
    // the toolkit shows its built-in English.
    if (name.isEmpty() || !next->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) next.reset();
    if (installed) QCoreApplication::removeTranslator(installed.get());
    installed = std::move(next);
    if (installed) QCoreApplication::installTranslator(installed.get());
}

void announceLanguageChange() {
    // A window opened while the event goes round is built in the new language already.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows.push_back(window);
    for (const QPointer<QWidget>& window : windows) {
        // A handler may delete another window of the list; its pointer is then null.
        if (!window || window->windowType() == Qt::Desktop) continue;
        QEvent event(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window, &event);
    }
}

// The monitor takes the value stored now as already seen, so the first locale and translator are
// set in the body.
InterfaceLanguageFollower::InterfaceLanguageFollower(AppShellState& shell, AppMenus& menus, std::function<void()> also,
                                                     QObject* parent)
    : QObject(parent),
      shell_(shell),
      menus_(menus),
      also_(std::move(also)),
      monitor_({"appLanguage"}, [this](const std::string&, const std::optional<std::string>&) { languageChanged(); }) {
    applyInterfaceLocale();
    installToolkitTranslations();
}

void InterfaceLanguageFollower::languageChanged() {
    shell_.refreshLocalizedWork();
    // The search mode notice is kept as text: it takes the new language's words with the rest of the window.
    searchFacet(shell_).relocalizeSearchModeNotice();
    applyInterfaceLocale();
    if (also_) also_();
    menus_.rebuild();
    installToolkitTranslations();
    announceLanguageChange();
}

}  // namespace tessaril

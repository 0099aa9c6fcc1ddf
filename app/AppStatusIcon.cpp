/*
 * Puts an icon in the desktop's status area and ties the window's close behaviour to its
 * existence. installIfAvailable() creates the object only where such an area exists; the
 * constructor then turns hiding on close on, and the destructor turns it off again. Clicks and
 * menu entries go straight to the delegate, which must outlive the icon.
 */
#include "app/AppStatusIcon.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "app/ApplicationDelegate.hpp"
#include "localization/L10n.hpp"

namespace tessaril {
namespace {

QString localizedText(const char* key) {
    const auto text = L10n::localizedString(key, L10n::currentLanguageCode());
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::unique_ptr<AppStatusIcon> AppStatusIcon::installIfAvailable(TessarilApplicationDelegate& delegate) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        delegate.setHidesWindowOnClose(false);
        return nullptr;
    }
    return std::make_unique<AppStatusIcon>(delegate);
}

AppStatusIcon::AppStatusIcon(TessarilApplicationDelegate& delegate)
    : delegate_(delegate), menu_(std::make_unique<QMenu>()) {
    // The texts stay empty until retranslate() fills them, finding each action by its object name.
    auto* show = menu_->addAction(QString());
    show->setObjectName("statusIconShow");
    connect(show, &QAction::triggered, &delegate_, &TessarilApplicationDelegate::handleReopen);
    menu_->addSeparator();
    auto* quit = menu_->addAction(QString());
    quit->setObjectName("statusIconQuit");
    connect(quit, &QAction::triggered, &delegate_, &TessarilApplicationDelegate::requestTermination);
    retranslate();

    const QIcon fallback = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon::fromTheme("com.tessaril.app", fallback));
    icon_->setToolTip("Tessaril");
    // The tray icon does not take ownership of the menu, so the menu must stay alive as long as
    // the icon uses it.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, &delegate_, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click opens the context menu by itself, and a middle click is ignored.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) delegate_.handleReopen();
    });
    icon_->show();
    // Set last, so that closing hides the window only once the icon that can bring it back has
    // been shown.
    delegate_.setHidesWindowOnClose(true);
}

AppStatusIcon::~AppStatusIcon() { delegate_.setHidesWindowOnClose(false); }

void AppStatusIcon::retranslate() {
    const auto actions = menu_->actions();
    // The separator has no object name, so it matches neither test.
    for (QAction* action : actions) {
        if (action->objectName() == "statusIconShow") action->setText(localizedText("statusIcon.show"));
        else if (action->objectName() == "statusIconQuit") action->setText(localizedText("menu.quit"));
    }
}

}  // namespace tessaril

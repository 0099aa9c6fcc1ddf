#include "app/AppMenus.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "app/ApplicationDelegate.hpp"
#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"

namespace tessaril {

namespace {

QString text(const char* key) {
    const auto value = L10n::localizedString(key, L10n::currentLanguageCode());
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Sends a standard editing action (a slot such as "copy") to the focused widget when it has one.
void sendToFocused(const char* slot) {
    QWidget* focused = QApplication::focusWidget();
    if (!focused) return;
    const QByteArray signature = QByteArray(slot) + "()";
    if (focused->metaObject()->indexOfSlot(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focused, slot);
}

}  // namespace

QString productSiteAddress() {
    const auto stored = platform::SettingsStore::standard()->string("tessaril.siteAddress");
    return QString::fromStdString(stored.value_or("https://tessaril.com"));
}

QString helpPageAddress(const QString& path) {
    QUrl site(productSiteAddress());
    if (!site.isValid() || site.scheme() != "https" || site.host().isEmpty()) return {};
    QString base = site.toString();
    while (base.endsWith('/')) base.chop(1);
    return base + path;
}

AppMenus::AppMenus(QMainWindow& window, AppShellState& shell, TessarilApplicationDelegate& delegate)
    : QObject(&window), window_(window), shell_(shell), delegate_(delegate) {
    openAddress = [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "activeItem" || name == "activeNote" || name == "selectedPage") updateFindAction();
    });
    rebuild();
}

void AppMenus::triggerFind() {
    if (shell_.canFindInDocument()) shell_.documentFindRequestID = shell_.documentFindRequestID() + 1;
    else if (shell_.selectedPage() == AppPageID::trash) shell_.trashFindRequestID = shell_.trashFindRequestID() + 1;
    else shell_.graphFindRequestID = shell_.graphFindRequestID() + 1;
}

void AppMenus::updateFindAction() {
    if (!find_) return;
    const char* key = "在连接图中查找";
    bool enabled = !shell_.activeItem() && shell_.selectedPage() == AppPageID::links;
    if (shell_.canFindInDocument()) {
        key = "查找内容";
        enabled = true;
    } else if (shell_.selectedPage() == AppPageID::trash) {
        key = "查找文件";
        enabled = !shell_.activeItem();
    }
    find_->setText(text(key));
    find_->setEnabled(enabled);
}

void AppMenus::rebuild() {
    QMenuBar* bar = window_.menuBar();
    bar->clear();
    qDeleteAll(bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));

    // The application menu.
    QMenu* application = bar->addMenu("Tessaril");
    application->setObjectName("menu.application");
    QAction* about = application->addAction(text("menu.about"));
    about->setObjectName("menu.about");
    connect(about, &QAction::triggered, &window_, [this] {
        QMessageBox::about(&window_, "Tessaril", "Tessaril");
    });
    QAction* settings = application->addAction(text("menu.settings"));
    settings->setObjectName("menu.settings");
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] { shell_.presentSettings(TessarilSettingsSection::general); });
    application->addSeparator();
    QAction* quit = application->addAction(text("menu.quit"));
    quit->setObjectName("menu.quit");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, &delegate_, [this] { delegate_.requestTermination(); });

    // Edit: the standard actions go to the focused widget; Find follows the shell's state.
    QMenu* edit = bar->addMenu(text("menu.edit"));
    edit->setObjectName("menu.edit");
    const std::pair<const char*, QKeySequence::StandardKey> standards[] = {
        {"undo", QKeySequence::Undo}, {"redo", QKeySequence::Redo},   {"cut", QKeySequence::Cut},
        {"copy", QKeySequence::Copy}, {"paste", QKeySequence::Paste}, {"selectAll", QKeySequence::SelectAll},
    };
    for (const auto& [slot, shortcut] : standards) {
        const std::string key = std::string("menu.") + slot;
        QAction* action = edit->addAction(text(key.c_str()));
        action->setObjectName(QString::fromStdString(key));
        action->setShortcut(shortcut);
        const char* name = slot;
        connect(action, &QAction::triggered, this, [name] { sendToFocused(name); });
        if (std::string_view(slot) == "redo") edit->addSeparator();
    }
    edit->addSeparator();
    find_ = edit->addAction(QString());
    find_->setObjectName("menu.find");
    find_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(find_, &QAction::triggered, this, [this] { triggerFind(); });
    updateFindAction();


    // Window.
    QMenu* windowMenu = bar->addMenu(text("menu.window"));
    windowMenu->setObjectName("menu.window");
    // Close: the front-most modal first, then the search tab (Ctrl+W reaches the modal close coordinator
    // ahead of this shortcut, so without a modal the key ends here).
    QAction* close = windowMenu->addAction(text("menu.close"));
    close->setObjectName("menu.close");
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(close, &QAction::triggered, this, [this] { shell_.closeActiveTab(); });
    QAction* minimize = windowMenu->addAction(text("menu.minimize"));
    minimize->setObjectName("menu.minimize");
    minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(minimize, &QAction::triggered, &window_, [this] { window_.showMinimized(); });
    QAction* zoom = windowMenu->addAction(text("menu.zoom"));
    zoom->setObjectName("menu.zoom");
    connect(zoom, &QAction::triggered, &window_, [this] {
        if (window_.isMaximized()) window_.showNormal();
        else window_.showMaximized();
    });
    windowMenu->addSeparator();
    QAction* front = windowMenu->addAction(text("menu.bringAllToFront"));
    front->setObjectName("menu.bringAllToFront");
    connect(front, &QAction::triggered, this, [this] { delegate_.handleReopen(); });

    // Help: the English pages of the product site.
    QMenu* help = bar->addMenu(text("menu.help"));
    help->setObjectName("menu.help");
    const std::pair<const char*, const char*> pages[] = {
        {"menu.website", "/en-us/"}, {"menu.privacyPolicy", "/en-us/privacy/"}, {"menu.support", "/en-us/support/"}};
    for (const auto& [key, path] : pages) {
        QAction* action = help->addAction(text(key));
        action->setObjectName(key);
        const QString address = helpPageAddress(QString::fromLatin1(path));
        action->setEnabled(!address.isEmpty());
        connect(action, &QAction::triggered, this, [this, address] { openAddress(address); });
    }
    for (QMenu* menu : bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) menu->installEventFilter(this);
}

bool AppMenus::eventFilter(QObject* watched, QEvent* event) {
    // Escape in one of the bar's menus closes it and gives the keys back to the window, as the system's menu
    // bar does; Qt's bar would keep the keyboard, so that the next keys moved through its titles.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        qobject_cast<QMenu*>(watched)) {
        QPointer<QMenuBar> bar = window_.menuBar();
        QTimer::singleShot(0, bar, [bar] {
            if (!bar || !bar->hasFocus() || QApplication::activePopupWidget()) return;
            QKeyEvent leave(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(bar, &leave);  // back to the widget that had the keys
            if (bar->hasFocus()) bar->clearFocus();
        });
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tessaril

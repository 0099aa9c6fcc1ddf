/*
 * Fills the main window's menu bar and keeps its items in step with the shell. rebuild() makes the
 * menus and actions from scratch and wires the actions to the shell, the delegate, the window or
 * the focused widget; those whose state changes later are also kept in guarded pointers. The
 * shell's published signal and the opening of a menu both run updateFindAction and
 * updateCommandStates, which read the shell afresh. Commands flow the other way, as calls or
 * raised request numbers on the shell. The shell and the delegate are held by reference, so they
 * must outlive this object.
 */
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

// Looks the key up in the language current at the moment of the call. A title already set on an
// action keeps its old language until rebuild() or updateFindAction() asks again.
QString text(const char* key) {
    const auto value = L10n::localizedString(key, L10n::currentLanguageCode());
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Sends a standard editing action (a slot or invokable such as "copy") to the focused widget when it has
// one; a widget without it ignores the command.
void sendToFocused(const char* slot) {
    QWidget* focused = QApplication::focusWidget();
    if (!focused) return;
    // indexOfMethod needs the full signature, such as "copy()", while invokeMethod below takes the
    // bare name "copy". Checking first avoids Qt's runtime warning for a widget that has no such
    // method.
    const QByteArray signature = QByteArray(slot) + "()";
    if (focused->metaObject()->indexOfMethod(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focused, slot);
}

}  // namespace

QString productSiteAddress() {
    // The default applies only when nothing is stored. A stored text is returned as it stands, and
    // helpPageAddress decides whether it can be used.
    const auto stored = platform::SettingsStore::standard()->string("tessaril.siteAddress");
    return QString::fromStdString(stored.value_or("https://tessaril.com"));
}

QString helpPageAddress(const QString& path) {
    QUrl site(productSiteAddress());
    if (!site.isValid() || site.scheme() != "https" || site.host().isEmpty()) return {};
    // The paths passed in begin with a slash, so slashes at the end of the site are dropped first:
    // a site ending in "/" joined to "/en-us/" would otherwise contain "//en-us/".
    QString base = site.toString();
    while (base.endsWith('/')) base.chop(1);
    return base + path;
}

// A function-local static is created on first use, so a presenter can be registered before any
// AppMenus exists, whatever the initialisation order. It is shared by all instances, and a later
// registration replaces the earlier one.
static AppMenus::ImportPanelPresenter& importPanelPresenter() {
    static AppMenus::ImportPanelPresenter presenter;
    return presenter;
}

void AppMenus::setImportPanelPresenter(ImportPanelPresenter presenter) { importPanelPresenter() = std::move(presenter); }

// The window is the QObject parent and deletes this object with itself. The signals are connected
// before rebuild() makes the actions, which is harmless because both update methods accept null
// action pointers.
AppMenus::AppMenus(QMainWindow& window, AppShellState& shell, TessarilApplicationDelegate& delegate)
    : QObject(&window), window_(window), shell_(shell), delegate_(delegate) {
    // The Help items read this member when clicked, so a function assigned later takes effect
    // without a rebuild.
    openAddress = [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
    // Every published change may enable or disable a command (its shortcut with it); the checks are cheap.
    connect(&shell_, &AppShellState::published, this, [this] {
        updateFindAction();
        updateCommandStates();
    });
    connect(&shell_, &AppShellState::startupMaintenanceFinished, this, [this] { updateCommandStates(); });
    rebuild();
}

void AppMenus::triggerFind() {
    // The order of the tests matches updateFindAction, so the search that starts is the one the
    // title names. Each request raises a number, say from 4 to 5, so that asking twice in a row
    // still gives a new value; a flag would already be set the second time.
    if (shell_.canFindInDocument()) shell_.documentFindRequestID = shell_.documentFindRequestID() + 1;
    else if (shell_.selectedPage() == AppPageID::trash) shell_.trashFindRequestID = shell_.trashFindRequestID() + 1;
    else shell_.graphFindRequestID = shell_.graphFindRequestID() + 1;
}

void AppMenus::createNote() {
    // A new note goes beside the open note, else into the folder the Files page shows.
    std::string folder = shell_.currentDirectory();
    if (const auto& note = shell_.activeNote(); note) {
        // The folder is whatever stands before the last slash: "work/plans/a.md" gives
        // "work/plans", while "a.md" has no slash and gives an empty folder.
        const auto slash = note->managedPath.rfind('/');
        folder = slash == std::string::npos ? std::string() : note->managedPath.substr(0, slash);
    }
    shell_.createMarkdownNote(folder);
}

// Starts with the graph title, enabled only on the links page with no item open, then lets a
// searchable document or the trash page replace both values. On the trash page with an open item
// that cannot be searched, the title is the trash one but the command is disabled.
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

void AppMenus::updateCommandStates() {
    const bool hasStore = shell_.store != nullptr;
    const bool noteOpen = shell_.activeNote().has_value();
    // The pointer is null before the first build and after the old menus are deleted, so it is
    // tested first. An action already in the wanted state is left alone, as this runs on every
    // published change.
    const auto enable = [](const QPointer<QAction>& action, bool enabled) {
        if (action && action->isEnabled() != enabled) action->setEnabled(enabled);
    };
    // Also off while a note is being created or a tab is closing, so that a repeated Ctrl+N cannot
    // start another creation in the middle of either.
    enable(newNote_, hasStore && !shell_.isCreatingNote() && !shell_.isClosingDocumentTab());
    enable(importFiles_, hasStore);
    enable(closeTab_, shell_.canCloseActiveTab());
    enable(save_, noteOpen);
    enable(pastePlain_, noteOpen);
    enable(back_, shell_.canNavigateBack());
    enable(forward_, shell_.canNavigateForward());
}

void AppMenus::rebuild() {
    QMenuBar* bar = window_.menuBar();
    bar->clear();
    // clear() only takes the entries off the bar; the menus made by addMenu remain its children.
    // Deleting them also deletes their actions and connections, which sets the guarded pointers to
    // null and keeps old shortcuts from clashing with the new ones.
    qDeleteAll(bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));
    const auto addAction = [](QMenu* menu, const char* key, const char* name, QKeySequence shortcut = {}) {
        QAction* action = menu->addAction(text(key));
        // The object name stays the same in every language, unlike the text, so an item can be
        // found by it after a rebuild.
        action->setObjectName(name);
        if (!shortcut.isEmpty()) action->setShortcut(shortcut);
        return action;
    };

    // The application menu.
    QMenu* application = bar->addMenu("Tessaril");
    application->setObjectName("menu.application");
    QAction* about = addAction(application, "menu.about", "menu.about");
    connect(about, &QAction::triggered, &window_, [this] {
        // The standard About box: the app's name, no credits.
        QMessageBox::about(&window_, "Tessaril", "Tessaril");
    });
    QAction* settings = addAction(application, "menu.settings", "menu.settings", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] { shell_.presentSettings(TessarilSettingsSection::general); });
    application->addSeparator();
    QAction* quit = addAction(application, "menu.quit", "menu.quit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    // The default context needs the menu's own window to be active; this one lets Ctrl+Q work from
    // the app's other windows too.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, &delegate_, [this] { delegate_.requestTermination(); });

    // File: a new note, the import panel, closing the tab, saving the note.
    QMenu* file = bar->addMenu(text("menu.file"));
    file->setObjectName("menu.file");
    newNote_ = addAction(file, "menu.newNote", "menu.newNote", QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newNote_, &QAction::triggered, this, [this] { createNote(); });
    importFiles_ = addAction(file, "menu.importFiles", "menu.importFiles", QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(importFiles_, &QAction::triggered, this, [this] {
        if (!shell_.store) return;
        // The presenter is looked up at each click, so it may be registered after the menus were
        // built. An empty one fails the test and nothing happens.
        if (const auto& present = importPanelPresenter()) present(shell_, &window_);
    });
    file->addSeparator();
    // Ctrl+W reaches the modal close coordinator ahead of this shortcut, so a shown modal closes first.
    closeTab_ = addAction(file, "关闭标签", "menu.closeTab", QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeTab_, &QAction::triggered, this, [this] { shell_.closeActiveTab(); });
    file->addSeparator();
    save_ = addAction(file, "Save Markdown", "menu.saveMarkdown", QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(save_, &QAction::triggered, this, [this] { shell_.saveActiveNote(); });

    // Edit: the standard actions go to the focused widget; paste as plain text and Find follow the shell.
    QMenu* edit = bar->addMenu(text("menu.edit"));
    edit->setObjectName("menu.edit");
    const std::pair<const char*, QKeySequence::StandardKey> standards[] = {
        {"undo", QKeySequence::Undo}, {"redo", QKeySequence::Redo},   {"cut", QKeySequence::Cut},
        {"copy", QKeySequence::Copy}, {"paste", QKeySequence::Paste}, {"selectAll", QKeySequence::SelectAll},
    };
    for (const auto& [slot, shortcut] : standards) {
        // One text serves as both the translation key and the object name: "copy" becomes
        // "menu.copy" for each.
        const std::string key = std::string("menu.") + slot;
        QAction* action = addAction(edit, key.c_str(), key.c_str(), QKeySequence(shortcut));
        // Copies the pointer into an ordinary variable for the lambda to capture. It points to a
        // string literal, so it stays valid after the local table is gone.
        const char* name = slot;
        connect(action, &QAction::triggered, this, [name] { sendToFocused(name); });
        if (std::string_view(slot) == "redo") edit->addSeparator();
    }
    pastePlain_ = addAction(edit, "粘贴为纯文本", "menu.pasteAsPlainText");
    connect(pastePlain_, &QAction::triggered, this, [] { sendToFocused("pasteAsPlainText"); });
    edit->addSeparator();
    // Created without a title because the title depends on the page; updateFindAction() below sets
    // it together with the enabled state.
    find_ = edit->addAction(QString());
    find_->setObjectName("menu.find");
    find_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(find_, &QAction::triggered, this, [this] { triggerFind(); });
    updateFindAction();

    // Navigate: back and forward through the shell's history.
    QMenu* navigate = bar->addMenu(text("Navigate"));
    navigate->setObjectName("menu.navigate");
    back_ = addAction(navigate, "Back", "menu.back", QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    connect(back_, &QAction::triggered, this, [this] { shell_.goBack(); });
    forward_ = addAction(navigate, "menu.forward", "menu.forward", QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
    connect(forward_, &QAction::triggered, this, [this] { shell_.goForward(); });

    // Window.
    QMenu* windowMenu = bar->addMenu(text("menu.window"));
    windowMenu->setObjectName("menu.window");
    QAction* minimize = addAction(windowMenu, "menu.minimize", "menu.minimize", QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(minimize, &QAction::triggered, &window_, [this] { window_.showMinimized(); });
    QAction* zoom = addAction(windowMenu, "menu.zoom", "menu.zoom");
    connect(zoom, &QAction::triggered, &window_, [this] {
        if (window_.isMaximized()) window_.showNormal();
        else window_.showMaximized();
    });
    windowMenu->addSeparator();
    QAction* front = addAction(windowMenu, "menu.bringAllToFront", "menu.bringAllToFront");
    connect(front, &QAction::triggered, this, [this] { delegate_.handleReopen(); });

    // Help: the English pages of the product site.
    QMenu* help = bar->addMenu(text("menu.help"));
    help->setObjectName("menu.help");
    const std::pair<const char*, const char*> pages[] = {
        {"menu.website", "/en-us/"}, {"menu.privacyPolicy", "/en-us/privacy/"}, {"menu.support", "/en-us/support/"}};
    for (const auto& [key, path] : pages) {
        QAction* action = addAction(help, key, key);
        // The address is worked out here and copied into the handler, so a changed site setting
        // shows only after the next rebuild. An unusable site gives an empty address and a
        // disabled item.
        const QString address = helpPageAddress(QString::fromLatin1(path));
        action->setEnabled(!address.isEmpty());
        connect(action, &QAction::triggered, this, [this, address] { openAddress(address); });
    }
    // The old menus are already deleted, so this finds just the new ones. Refreshing in
    // aboutToShow makes the states right as the menu opens, even after a change that came without
    // a published signal.
    for (QMenu* menu : bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
        menu->installEventFilter(this);
        connect(menu, &QMenu::aboutToShow, this, [this] {
            updateFindAction();
            updateCommandStates();
        });
    }
    updateCommandStates();
}

bool AppMenus::eventFilter(QObject* watched, QEvent* event) {
    // Escape in one of the bar's menus closes it and gives the keys back to the window, as the system's menu
    // bar does; Qt's bar would keep the keyboard, so that the next keys moved through its titles.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        qobject_cast<QMenu*>(watched)) {
        QPointer<QMenuBar> bar = window_.menuBar();
        // Runs on the next turn of the event loop, once the menu has handled this Escape itself
        // and closed. With the bar as context the call is dropped if the bar is destroyed first.
        QTimer::singleShot(0, bar, [bar] {
            // Nothing is left to do if the bar has already lost the focus, and a popup that is
            // still open must keep the keys.
            if (!bar || !bar->hasFocus() || QApplication::activePopupWidget()) return;
            QKeyEvent leave(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // This filter sits on the menus and not on the bar, so the event sent here does not
            // pass through it again.
            QCoreApplication::sendEvent(bar, &leave);  // back to the widget that had the keys
            if (bar->hasFocus()) bar->clearFocus();
        });
    }
    // The key is passed on and not consumed; the menu needs it to close.
    return QObject::eventFilter(watched, event);
}

}  // namespace tessaril

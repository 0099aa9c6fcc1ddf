#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMainWindow;
class QMenuBar;

// The app's own menu bar, six menus in this order: the application menu (About, Settings, Quit); File (new
// note, import, close tab, save); Edit (the standard editing actions sent to the focused widget, paste as
// plain text, Find); Navigate (back and forward); Window (minimise, zoom, bring to front); Help (the product
// site's English pages). Titles are looked up in the interface language each time the menus are built; the
// enabled states follow the shell's published state.
namespace tessaril {

class AppShellState;
class TessarilApplicationDelegate;

// The product site's address (scheme and host), from the setting "tessaril.siteAddress"; only https
// addresses are used.
QString productSiteAddress();
// The site address followed by the path, or an empty text when the address is not a valid https address.
QString helpPageAddress(const QString& path);

class AppMenus : public QObject {
    Q_OBJECT
public:
    AppMenus(QMainWindow& window, AppShellState& shell, TessarilApplicationDelegate& delegate);
    // Builds (or rebuilds, after a language change) the menu bar.
    void rebuild();
    // Opens a web address with the desktop's handler; used by the Help items (replaceable in tests).
    std::function<void(const QString&)> openAddress;

    // The Find item's title and state follow the page and the open document.
    void updateFindAction();
    // The enabled states of the commands that depend on the shell (vault, open note, history, tabs).
    void updateCommandStates();

    // The open panel of the import command (files chosen there are imported into the shell's current
    // folder); registered by the Files page, which owns the panel. Without one the command does nothing.
    using ImportPanelPresenter = std::function<void(AppShellState& shell, QWidget* parent)>;
    static void setImportPanelPresenter(ImportPanelPresenter presenter);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void triggerFind();
    void createNote();
    QPointer<QAction> find_;
    QPointer<QAction> newNote_;
    QPointer<QAction> importFiles_;
    QPointer<QAction> closeTab_;
    QPointer<QAction> save_;
    QPointer<QAction> pastePlain_;
    QPointer<QAction> back_;
    QPointer<QAction> forward_;

    QMainWindow& window_;
    AppShellState& shell_;
    TessarilApplicationDelegate& delegate_;
};

}  // namespace tessaril

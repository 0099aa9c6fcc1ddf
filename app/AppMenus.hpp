#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMainWindow;
class QMenuBar;

// The app's own menu bar. Its first menu holds About, Settings and Quit; the Edit menu sends the standard
// editing actions to the focused widget and adds Find; the Window menu minimises, zooms and raises the
// window; the Help menu opens the product site. A command appears only when its operation exists. Titles
// are looked up in the interface language each time the menus are built.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void triggerFind();
    QPointer<QAction> find_;

    QMainWindow& window_;
    AppShellState& shell_;
    TessarilApplicationDelegate& delegate_;
};

}  // namespace tessaril

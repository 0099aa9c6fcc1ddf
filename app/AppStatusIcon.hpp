#pragma once

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

// Linux has no dock to bring a closed window back. Where the desktop shows status icons, the app puts one
// there (a click shows the window, its menu shows it or quits) and closing the window only hides it; without
// a status area nothing could bring the window back, so closing it quits through the quit sequence.
namespace tessaril {

class TessarilApplicationDelegate;

class AppStatusIcon : public QObject {
    Q_OBJECT
public:
    // The icon when the desktop has a status area, else nothing; the delegate then hides on close.
    static std::unique_ptr<AppStatusIcon> installIfAvailable(TessarilApplicationDelegate& delegate);
    explicit AppStatusIcon(TessarilApplicationDelegate& delegate);
    ~AppStatusIcon() override;

    // The menu's texts follow the interface language.
    void retranslate();
    QMenu* menu() const { return menu_.get(); }  // test seam

private:
    TessarilApplicationDelegate& delegate_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace tessaril

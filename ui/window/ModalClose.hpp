#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>

// Ctrl+W and the close command close the front-most thing the user sees: an in-window modal of the main
// window, a window-modal dialog (a "sheet") or one of the app's floating panels, before any document tab.
//
// In-window modals take part by holding a ModalCloseShortcutHost (StandardModalOverlay does this): the
// coordinator keeps the hosts that are shown and picks the one with the highest priority, the latest
// registered among equals. A floating panel takes part by implementing ModalCloseRequestHandling.
// The key monitor is an application event filter that looks at ShortcutOverride (ahead of the menus'
// shortcuts) and key presses: exactly Ctrl+W is taken when it closed something; anything else passes.
//
// Main thread only. Hosts and windows are held weakly.
namespace tessaril::ui {

class ModalCloseRequestHandling {
public:
    virtual ~ModalCloseRequestHandling() = default;
    // Asks the panel to close itself in its own way.
    virtual void requestModalClose() = 0;
};

// An invisible child that registers its modal with the coordinator while it is shown.
class ModalCloseShortcutHost : public QWidget {
    Q_OBJECT
public:
    ModalCloseShortcutHost(int priority, std::function<void()> onClose, QWidget* parent);
    ~ModalCloseShortcutHost() override;

    int priority() const { return priority_; }
    void close() const {
        // Closing may delete this host, and the closure with it, while it runs.
        if (const auto onClose = onClose_) onClose();
    }

protected:
    bool event(QEvent* event) override;

private:
    int priority_;
    std::function<void()> onClose_;
};

class ModalCloseCoordinator : public QObject {
    Q_OBJECT
public:
    static ModalCloseCoordinator& shared();

    void installKeyMonitorIfNeeded();
    void updateRegistration(ModalCloseShortcutHost* host);
    void forget(ModalCloseShortcutHost* host);
    // Closes the front-most modal, sheet or panel of `window` (the active window when none is given);
    // true when it closed something. The main window itself is never closed here.
    bool closeTopmostModal(QWidget* window = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ModalCloseCoordinator() = default;
    struct Entry {
        QPointer<ModalCloseShortcutHost> host;
        std::uint64_t order = 0;
    };
    std::map<const ModalCloseShortcutHost*, Entry> entries_;
    std::uint64_t sequence_ = 0;
    bool monitorInstalled_ = false;
    bool swallowNextKeyPress_ = false;
};

}  // namespace tessaril::ui

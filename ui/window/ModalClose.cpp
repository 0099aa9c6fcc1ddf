#include "ui/window/ModalClose.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMessageBox>

namespace tessaril::ui {

namespace {

bool isCtrlW(const QKeyEvent* key) {
    const Qt::KeyboardModifiers relevant =
        key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    return relevant == Qt::ControlModifier && key->key() == Qt::Key_W;
}

// Depth first, children in their order, not inside buttons: the first enabled button answering Escape.
QAbstractButton* escapeButton(QWidget* root) {
    for (QObject* child : root->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget) continue;
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (button->isEnabled() && button->shortcut() == QKeySequence(Qt::Key_Escape)) return button;
            continue;
        }
        if (QAbstractButton* found = escapeButton(widget)) return found;
    }
    return nullptr;
}

}  // namespace

ModalCloseShortcutHost::ModalCloseShortcutHost(int priority, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), priority_(priority), onClose_(std::move(onClose)) {
    setObjectName("modal.closeHost");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    resize(0, 0);
    ModalCloseCoordinator::shared().installKeyMonitorIfNeeded();
}

ModalCloseShortcutHost::~ModalCloseShortcutHost() {
    onClose_ = nullptr;
    ModalCloseCoordinator::shared().forget(this);
}

bool ModalCloseShortcutHost::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange: ModalCloseCoordinator::shared().updateRegistration(this); break;
    default: break;
    }
    return QWidget::event(event);
}

ModalCloseCoordinator& ModalCloseCoordinator::shared() {
    static ModalCloseCoordinator* coordinator = new ModalCloseCoordinator;
    return *coordinator;
}

void ModalCloseCoordinator::installKeyMonitorIfNeeded() {
    if (monitorInstalled_ || !QCoreApplication::instance()) return;
    QCoreApplication::instance()->installEventFilter(this);
    monitorInstalled_ = true;
}

void ModalCloseCoordinator::updateRegistration(ModalCloseShortcutHost* host) {
    if (!host->isVisible()) {
        entries_.erase(host);
    } else if (!entries_.contains(host)) {
        entries_.emplace(host, Entry{host, ++sequence_});
    }
    installKeyMonitorIfNeeded();
}

void ModalCloseCoordinator::forget(ModalCloseShortcutHost* host) { entries_.erase(host); }

bool ModalCloseCoordinator::closeTopmostModal(QWidget* window) {
    QWidget* start = window ? window->window() : QApplication::activeWindow();
    if (!start) {
        // Without an active window, the app's main window, never a modal of some other window.
        for (QWidget* topLevel : QApplication::topLevelWidgets())
            if (qobject_cast<QMainWindow*>(topLevel) && topLevel->isVisible()) {
                start = topLevel;
                break;
            }
    }
    if (!start) return false;
    // The root window: up through the sheets (modal dialogs) to the window that owns them. A dialog that is
    // not modal is a window of its own (a child window), not a sheet of its parent.
    QWidget* root = start;
    while (auto* dialog = qobject_cast<QDialog*>(root)) {
        if (!dialog->parentWidget() || dialog->windowModality() == Qt::NonModal) break;
        root = dialog->parentWidget()->window();
    }
    // The front-most window: a visible window-modal dialog over the root, then one over that, and so on.
    QWidget* front = root;
    for (bool descended = true; descended;) {
        descended = false;
        for (QObject* child : front->children()) {
            auto* dialog = qobject_cast<QDialog*>(child);
            if (dialog && dialog->isVisible() && dialog->isWindow() && dialog->windowModality() != Qt::NonModal) {
                front = dialog;
                descended = true;
                break;
            }
        }
    }
    if (auto* handler = dynamic_cast<ModalCloseRequestHandling*>(front)) {
        handler->requestModalClose();
        return true;
    }
    if (front == root) {
        // In-window modals of the root window.
        const ModalCloseShortcutHost* best = nullptr;
        std::uint64_t bestOrder = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->second.host || !it->second.host->isVisible()) {
                it = entries_.erase(it);
                continue;
            }
            const ModalCloseShortcutHost* host = it->second.host;
            if (host->window() == root &&
                (!best || host->priority() > best->priority() ||
                 (host->priority() == best->priority() && it->second.order > bestOrder))) {
                best = host;
                bestOrder = it->second.order;
            }
            ++it;
        }
        if (best) {
            QPointer<const ModalCloseShortcutHost> guard(best);
            best->close();
            return true;
        }
        // A utility window or a child window of the app closes itself.
        if (start->windowType() == Qt::Tool || (start != root && start->isWindow()) ||
            (start->parentWidget() && start->isWindow())) {
            start->close();
            return true;
        }
        return false;
    }
    // A sheet: a file dialog is cancelled; a message box's escape button is clicked; another dialog clicks
    // its first enabled button answering Escape, else it is rejected.
    if (auto* files = qobject_cast<QFileDialog*>(front)) {
        files->reject();
        return true;
    }
    if (auto* box = qobject_cast<QMessageBox*>(front)) {
        if (QAbstractButton* button = box->escapeButton()) {
            button->click();
            return true;
        }
    }
    if (QAbstractButton* button = escapeButton(front)) {
        button->click();
        return true;
    }
    if (auto* dialog = qobject_cast<QDialog*>(front)) dialog->reject();
    else front->close();
    return true;
}

bool ModalCloseCoordinator::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!isCtrlW(key)) return false;
    if (event->type() == QEvent::KeyPress && swallowNextKeyPress_) {
        swallowNextKeyPress_ = false;
        return true;
    }
    QWidget* window = nullptr;
    if (auto* widget = qobject_cast<QWidget*>(watched)) window = widget->window();
    else if (QWidget* focus = QApplication::focusWidget()) window = focus->window();
    if (!closeTopmostModal(window)) return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        swallowNextKeyPress_ = true;
    }
    return true;
}

}  // namespace tessaril::ui

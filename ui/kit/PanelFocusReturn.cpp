#include "ui/kit/PanelFocusReturn.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>

namespace tessaril::ui {

void returnFocusWhenPanelCloses(QDialog& panel) {
    QWidget* owner = panel.parentWidget() ? panel.parentWidget()->window() : nullptr;
    if (!owner) return;
    QPointer<QWidget> window(owner);
    QPointer<QWidget> focused(QApplication::focusWidget());
    if (focused && focused->window() != owner) focused = nullptr;
    QObject::connect(&panel, &QDialog::finished, owner, [window, focused] {
        if (!window || !window->isVisible()) return;
        window->activateWindow();
        // An active window without a focus widget still takes Tab, from the start of its chain.
        if (focused && focused->isVisible() && focused->isEnabled()) focused->setFocus(Qt::OtherFocusReason);
    });
}

}  // namespace tessaril::ui

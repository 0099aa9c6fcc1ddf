#include "ui/window/WindowDragRegion.hpp"

#include <QMouseEvent>
#include <QWindow>

namespace tessaril::ui {

WindowDragRegion::WindowDragRegion(QWidget* parent) : QWidget(parent) {
    setObjectName("window.dragRegion");
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void WindowDragRegion::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
}

void WindowDragRegion::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    QWidget* top = window();
    if (top->isMaximized()) top->showNormal();
    else top->showMaximized();
}

}  // namespace tessaril::ui

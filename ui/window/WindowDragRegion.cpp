/*
 * A left press only arms movePending_; the first move with the button still down clears it and
 * hands the drag over, so one press starts at most one move.
 */
#include "ui/window/WindowDragRegion.hpp"

#include <QMouseEvent>
#include <QWindow>

namespace tessaril::ui {

WindowDragRegion::WindowDragRegion(QWidget* parent) : QWidget(parent) {
    setObjectName("window.dragRegion");
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

// The function is a static local returned by reference, so assigning to it changes the move for
// every region in the process.
std::function<bool(QWindow*)>& WindowDragRegion::systemMove() {
    static std::function<bool(QWindow*)> move = [](QWindow* window) { return window->startSystemMove(); };
    return move;
}

void WindowDragRegion::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    movePending_ = true;
}

void WindowDragRegion::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!movePending_ || !(event->buttons() & Qt::LeftButton)) return;
    movePending_ = false;
    // windowHandle() is null until the top-level widget has a native window; the drag is then
    // dropped.
    if (QWindow* handle = window()->windowHandle()) systemMove()(handle);
}

void WindowDragRegion::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton) movePending_ = false;
}

void WindowDragRegion::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    event->accept();
    // The press that made the double click moves nothing.
    movePending_ = false;
    QWidget* top = window();
    if (top->isMaximized()) top->showNormal();
    else top->showMaximized();
}

}  // namespace tessaril::ui

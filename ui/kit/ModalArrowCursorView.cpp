/*
 * Stretches a cursor-setting widget under its siblings, following the parent's resizes through an
 * event filter, and ignores mouse and wheel events so that they travel on.
 */
#include "ui/kit/ModalArrowCursorView.hpp"

#include <QEvent>

namespace tessaril::ui {

// The parent must not be null: its size is read and the filter installed on it here.
ModalArrowCursorView::ModalArrowCursorView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::ArrowCursor);
    setMouseTracking(true);
    setGeometry(parent->rect());
    lower();
    parent->installEventFilter(this);
}

bool ModalArrowCursorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        lower();
    }
    // The resize is only observed; the parent still handles it.
    return QWidget::eventFilter(watched, event);
}

bool ModalArrowCursorView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        // Not taken: Qt hands the event on to the widget beneath.
        event->ignore();
        return false;
    default: return QWidget::event(event);
    }
}

}  // namespace tessaril::ui

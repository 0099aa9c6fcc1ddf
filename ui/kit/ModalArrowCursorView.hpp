#pragma once

#include <QWidget>

namespace tessaril::ui {

// A backdrop that keeps the arrow cursor over its area (behind a dialog's footer or a modal's controls) while
// every click on it goes on to the widgets around it: it takes no mouse event itself. It covers its parent,
// below the parent's other children, and follows the parent's size. Its owner names it and may hide it.
class ModalArrowCursorView : public QWidget {
public:
    explicit ModalArrowCursorView(QWidget* parent);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tessaril::ui

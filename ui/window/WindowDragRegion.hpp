#pragma once

#include <QWidget>

#include <functional>

class QWindow;

// An empty area that moves the window when dragged and toggles it maximised on a double click. The window
// keeps its native decorations; the chrome places these regions behind and between its controls.
//
// Qt reports the second press of a double click as a plain press first, so the move is handed to the window
// system only once the pointer moves with the button down: a double click zooms and never starts a move, a
// third click (a press again, not a double click) drags. Main thread only.
namespace tessaril::ui {

class WindowDragRegion : public QWidget {
    Q_OBJECT
public:
    explicit WindowDragRegion(QWidget* parent = nullptr);

    // Hands the move of `window` to the window system (QWindow::startSystemMove unless replaced).
    static std::function<bool(QWindow*)>& systemMove();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool movePending_ = false;  // a press that has not yet moved, zoomed or been released
};

}  // namespace tessaril::ui

#pragma once

#include <QWidget>

// An empty area that moves the window when dragged and toggles it maximised on a double click. The window
// keeps its native decorations; the chrome places these regions behind and between its controls.
namespace tessaril::ui {

class WindowDragRegion : public QWidget {
    Q_OBJECT
public:
    explicit WindowDragRegion(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace tessaril::ui

#pragma once

// The grip along a drawer's inner edge that changes how many rows (the stash, dragged up and down) or columns
// (a group, dragged left and right) the drawer shows. A drag reports its live distance, positive for a
// taller or wider drawer, and its final one on release; with the keyboard focus, the arrow keys along the
// grip's direction add or take away one row or column at a time. Main thread.

#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>

namespace tessaril::ui::links {

class DrawerResizeHandle final : public QWidget {
public:
    // `vertical`: the stash's handle on its top edge (70 × 28); otherwise a group's on its trailing edge (28 × 70).
    DrawerResizeHandle(bool vertical, QWidget* parent);

    std::function<void(double translation)> dragged;
    std::function<void(double translation)> released;
    std::function<void(int steps)> stepped;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    double translation(QPointF global) const;

    bool vertical_;
    std::optional<QPointF> start_;
};

}  // namespace tessaril::ui::links

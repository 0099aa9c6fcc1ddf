/*
 * Intersects a screen's usable area with the opener's window and clamps the frame's corner into
 * the result.
 */
#include "ui/kit/PopupPlacement.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tessaril::ui {

QPoint popupOriginInside(const QRect& frame, const QWidget* opener) {
    QRect area;
    if (const QScreen* screen = QGuiApplication::screenAt(frame.center()) ? QGuiApplication::screenAt(frame.center())
                                : opener ? opener->screen()
                                         : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (opener) {
        const QWidget* window = opener->window();
        const QRect windowArea(window->mapToGlobal(QPoint(0, 0)), window->size());
        area = area.isValid() ? (area & windowArea) : windowArea;
    }
    // Where window and screen do not overlap, the place asked for stands.
    if (!area.isValid() || area.isEmpty()) return frame.topLeft();
    // With an area 400 wide from x 100, a frame 150 wide asked for at 420 lands at 350; one 500
    // wide would get 0, and the outer max puts it at 100.
    const int x = std::max(std::min(frame.x(), area.x() + area.width() - frame.width()), area.x());
    const int y = std::max(std::min(frame.y(), area.y() + area.height() - frame.height()), area.y());
    return {x, y};
}

}  // namespace tessaril::ui

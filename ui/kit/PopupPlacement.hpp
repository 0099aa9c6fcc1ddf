#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

// Where a popup of the app goes: the place asked for, moved as little as needed to stay inside the window of
// the control that opens it (and the screen's usable area), so a list opened near the window's edge never
// hangs beside the window. Main thread only.
namespace tessaril::ui {

// The top-left corner, in global coordinates, of `frame` (global) kept inside `opener`'s window and screen.
// A frame larger than the window keeps its leading or top edge at the window's.
QPoint popupOriginInside(const QRect& frame, const QWidget* opener);

}  // namespace tessaril::ui

/*
 * Draws a two-bar grip and turns mouse drags and arrow keys into callbacks, leaving the resizing
 * itself to whoever set them. A left press stores the starting point, moves report the distance
 * from it, and the release reports the final distance and clears it. The stored point doubles as
 * the sign that a drag is running. Keys bypass that state and report single steps.
 */
#include "ui/graph/DrawerResizeHandle.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::links {

DrawerResizeHandle::DrawerResizeHandle(bool vertical, QWidget* parent) : QWidget(parent), vertical_(vertical) {
    setFixedSize(vertical ? QSize(70, 28) : QSize(28, 70));
    setCursor(vertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Reads the stored start without a check, so callers must first make sure a drag is running.
// Screen coordinates keep the distance right even if the grip itself moves while its drawer is
// resized.
double DrawerResizeHandle::translation(QPointF global) const {
    const QPointF delta = global - *start_;
    return vertical_ ? -delta.y() : delta.x();  // up makes the stash taller, right makes a group wider
}

void DrawerResizeHandle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    if (hasFocus()) {
        p.setPen(QPen(palette::accent(), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 6, 6);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(palette::withOpacity(palette::secondaryText(), 0.45));
    if (vertical_) {
        // With the centre at y = 14 the bars cover 11 to 13 and 15 to 17, leaving a gap of 2
        // around the centre.
        p.drawPath(continuousRoundedRect(QRectF(c.x() - 21, c.y() - 3, 42, 2), 1));
        p.drawPath(continuousRoundedRect(QRectF(c.x() - 21, c.y() + 1, 42, 2), 1));
    } else {
        p.drawPath(continuousRoundedRect(QRectF(c.x() - 3, c.y() - 21, 2, 42), 1));
        p.drawPath(continuousRoundedRect(QRectF(c.x() + 1, c.y() - 21, 2, 42), 1));
    }
}

void DrawerResizeHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    start_ = event->globalPosition();
}

void DrawerResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    if (start_ && dragged) dragged(translation(event->globalPosition()));
}

void DrawerResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (!start_) return;
    // The distance needs the start point, so it is taken before the reset; the reset comes before
    // the callback, which thus runs with the drag already over.
    const double distance = translation(event->globalPosition());
    start_.reset();
    if (released) released(distance);
}

void DrawerResizeHandle::keyPressEvent(QKeyEvent* event) {
    int steps = 0;
    if (vertical_ && event->key() == Qt::Key_Up) steps = 1;
    if (vertical_ && event->key() == Qt::Key_Down) steps = -1;
    if (!vertical_ && event->key() == Qt::Key_Right) steps = layoutDirection() == Qt::RightToLeft ? -1 : 1;
    if (!vertical_ && event->key() == Qt::Key_Left) steps = layoutDirection() == Qt::RightToLeft ? 1 : -1;
    if (steps == 0 || event->modifiers() != Qt::NoModifier) return QWidget::keyPressEvent(event);
    if (stepped) stepped(steps);
}

}  // namespace tessaril::ui::links

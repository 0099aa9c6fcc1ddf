/*
 * Paints a checkable button as a pill whose fill and knob position follow the checked state,
 * jumping between the two ends without animation.
 */
#include "ui/settings/SettingsSwitch.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

using namespace palette;

SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
}

QSize SettingsSwitch::sizeHint() const { return {38, 22}; }

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.45);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath pill;
    pill.addRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.fillPath(pill, isChecked() ? accent() : withOpacity(primaryText(), 0.18));
    // At 38 by 22 the track is 36 by 20 and the knob 16 wide: its left edge is 3 when off and 37 -
    // 16 - 2 = 19 when on.
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(withOpacity(Qt::black, 0.12));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

}  // namespace tessaril::ui

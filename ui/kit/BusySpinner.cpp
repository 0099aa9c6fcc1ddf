/*
 * Draws a ring of fading spokes and turns it with a timer that runs only between show and hide
 * events. Each tick advances the phase by one spoke and schedules a repaint, and the free paint
 * function turns that phase into the picture, so other painters can use it with a phase of their
 * own.
 */
#include "ui/kit/BusySpinner.hpp"

#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

void paintBusySpinner(QPainter& painter, const QPointF& centre, double diameter, int phase, const QColor& ink) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double outer = diameter / 2, inner = outer * 0.45;
    for (int i = 0; i < kBusySpinnerSpokes; ++i) {
        // Counts how many steps ago the leading spoke stood here; adding the spoke count keeps the
        // remainder from going negative. At phase 2, spoke 2 has age 0 and full ink, spoke 1 has
        // 0.875, and spoke 3 has age 7, whose 0.125 is lifted to 0.15.
        const int age = (phase - i + kBusySpinnerSpokes) % kBusySpinnerSpokes;
        QColor spoke = ink;
        spoke.setAlphaF(std::max(0.15, 1.0 - age / double(kBusySpinnerSpokes)) * ink.alphaF());
        painter.setPen(QPen(spoke, std::max(1.2, diameter / 9), Qt::SolidLine, Qt::RoundCap));
        const double turn = 2 * M_PI * i / kBusySpinnerSpokes;
        // Spoke 0 points up and the rest follow clockwise, since y grows downwards.
        const QPointF direction(std::sin(turn), -std::cos(turn));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
    painter.restore();
}

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintBusySpinner(painter, QRectF(rect()).center(), 16, phase_, palette::secondaryText());
}

void BusySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_) return QWidget::timerEvent(event);
    phase_ = (phase_ + 1) % kBusySpinnerSpokes;
    update();
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A second show event must not start a second timer. Eight steps of 80 ms make a turn of 640
    // ms.
    if (timer_ == 0) timer_ = startTimer(80);
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (timer_ != 0) killTimer(timer_);
    // Zero marks that no timer runs, which showEvent() and isSpinning() rely on.
    timer_ = 0;
}

}  // namespace tessaril::ui

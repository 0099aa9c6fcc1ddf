#include "ui/browser/ImportReceptionRing.hpp"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

constexpr int kTurnStepMilliseconds = 33;  // about 30 frames a second: one turn per second
constexpr double kLineWidth = 2.5;

}  // namespace

ImportReceptionRing::ImportReceptionRing(QWidget* parent) : QWidget(parent) {
    setObjectName("files.importRing");
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    spin_ = new QTimer(this);
    spin_->setInterval(kTurnStepMilliseconds);
    connect(spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 360 * kTurnStepMilliseconds / 1000) % 360;
        update();
    });
}

void ImportReceptionRing::setProgress(std::optional<double> progress) {
    if (progress && !std::isfinite(*progress)) progress = 0.0;
    progress_ = progress;
    updateSpinning();
    update();
}

double ImportReceptionRing::drawnFraction() const { return progress_ ? std::clamp(*progress_, 0.0, 1.0) : 0.0; }

bool ImportReceptionRing::isSpinning() const { return spin_->isActive(); }

void ImportReceptionRing::updateSpinning() {
    if (!progress_ && isVisible()) {
        if (!spin_->isActive()) spin_->start();
    } else {
        spin_->stop();
    }
}

void ImportReceptionRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateSpinning();
}

void ImportReceptionRing::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    spin_->stop();
}

void ImportReceptionRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // 14 × 14 inside a 2-point padding; the pen is centred on the circle.
    const QRectF circle = QRectF(rect()).adjusted(2 + kLineWidth / 2, 2 + kLineWidth / 2, -2 - kLineWidth / 2,
                                                  -2 - kLineWidth / 2);
    painter.setBrush(Qt::NoBrush);
    QPen track(palette::withOpacity(palette::secondaryText(), 0.22), kLineWidth, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(track);
    painter.drawEllipse(circle);
    QPen arc(palette::accent(), kLineWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Qt's angles run anticlockwise from three o'clock, in sixteenths of a degree.
    if (!progress_) {
        painter.drawArc(circle, (90 - angle_) * 16, -90 * 16);
        return;
    }
    const double fraction = drawnFraction();
    if (fraction <= 0) return;
    painter.drawArc(circle, 90 * 16, -int(std::lround(fraction * 360 * 16)));
}

}  // namespace tessaril::ui::browser

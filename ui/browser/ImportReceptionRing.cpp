/*
 * Draws a progress ring and, apart from it, the blurred glow of a reorder gap. For the ring,
 * setProgress and the show event lead to updateSpinning, which decides from the progress, the
 * visibility and the reduce motion setting whether the timer runs. A tick only works out the angle
 * from the clock and asks for a repaint; paintEvent then reads the stored progress and angle. The
 * glow keeps no state: it is rendered into its own image, blurred there and drawn onto the
 * caller's painter.
 */
#include "ui/browser/ImportReceptionRing.hpp"

#include <QEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

#include <QImage>
#include <QRadialGradient>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

constexpr int kFrameMilliseconds = 33;  // about 30 frames a second
constexpr int kTurnMilliseconds = 1000;
constexpr double kLineWidth = 2.5;

}  // namespace

ImportReceptionRing::ImportReceptionRing(QWidget* parent) : QWidget(parent) {
    setObjectName("files.importRing");
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hideFromAssistiveTools();
    spin_ = new QTimer(this);
    spin_->setInterval(kFrameMilliseconds);
    connect(spin_, &QTimer::timeout, this, [this] {
        if (AccessibilityPrefs::shared().reduceMotion()) {  // turned on while turning: rest at the top
            // Reads the setting again, puts the angle back to 0 and stops this timer, so no
            // further tick follows.
            updateSpinning();
            update();
            return;
        }
        angle_ = arcAngle(turning_.elapsed());
        update();
    });
}

void ImportReceptionRing::setProgress(std::optional<double> progress) {
    // NaN would pass through std::clamp unchanged and reach the rounding in paintEvent. Either
    // infinity becomes 0 as well, while a finite value such as 1.5 is stored as it is and clamped
    // only when drawn.
    if (progress && !std::isfinite(*progress)) progress = 0.0;
    progress_ = progress;
    updateSpinning();
    update();
}

double ImportReceptionRing::drawnFraction() const { return progress_ ? std::clamp(*progress_, 0.0, 1.0) : 0.0; }

bool ImportReceptionRing::isSpinning() const { return spin_->isActive(); }

int ImportReceptionRing::arcAngle(std::int64_t elapsedMilliseconds) {
    // The second modulo brings a negative time into range: -250 gives -250, then 750, which is 270
    // degrees.
    const std::int64_t into = ((elapsedMilliseconds % kTurnMilliseconds) + kTurnMilliseconds) % kTurnMilliseconds;
    // Multiplied before dividing to keep the whole degrees: 250 ms gives 90, and 999 ms gives 359,
    // the largest result.
    return int(into * 360 / kTurnMilliseconds);
}

void ImportReceptionRing::updateSpinning() {
    // With reduce motion the unknown progress is a still quarter on the top right of the ring.
    if (AccessibilityPrefs::shared().reduceMotion()) angle_ = 0;
    if (!progress_ && isVisible() && !AccessibilityPrefs::shared().reduceMotion()) {
        // A ring that already turns keeps its clock, so repeated calls with unknown progress do
        // not throw the arc back to the top.
        if (!spin_->isActive()) {
            angle_ = 0;
            turning_.start();
            spin_->start();
        }
    } else {
        spin_->stop();
    }
}

// A drawn indicator with nothing to say: left out of its parent's accessible tree.
void ImportReceptionRing::hideFromAssistiveTools() {
    if (auto* parent = parentWidget()) letChildrenHideFromAccessibility(parent);
    setHiddenFromAccessibility(this, true);
}

bool ImportReceptionRing::event(QEvent* event) {
    // The constructor reached only the parent of that moment; under a new parent the hiding has to
    // be set up again.
    if (event->type() == QEvent::ParentChange) hideFromAssistiveTools();
    return QWidget::event(event);
}

void ImportReceptionRing::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateSpinning();
}

void ImportReceptionRing::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The progress is kept, so showEvent can start the turning again, from angle 0.
    spin_->stop();
}

void ImportReceptionRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 14-point circle inside a 2-point padding; the pen is centred on it, its outer half in the padding.
    const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setBrush(Qt::NoBrush);
    QPen track(palette::withOpacity(palette::secondaryText(), 0.22), kLineWidth, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(track);
    painter.drawEllipse(circle);
    QPen arc(palette::accent(), kLineWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Qt's angles run anticlockwise from three o'clock, in sixteenths of a degree.
    if (!progress_) {
        // Starts at the top less the angle turned and runs a quarter clockwise: at angle 90 it
        // goes from three o'clock to six o'clock.
        painter.drawArc(circle, (90 - angle_) * 16, -90 * 16);
        return;
    }
    const double fraction = drawnFraction();
    if (fraction <= 0) return;
    // The negative span runs clockwise; a fraction of 0.25 gives -1440 sixteenths, a quarter of
    // the ring.
    painter.drawArc(circle, 90 * 16, -int(std::lround(fraction * 360 * 16)));
}

namespace {

// One pass of a box blur of `radius` pixels along rows (or columns) of a premultiplied image.
void boxBlurPass(QImage& image, int radius, bool horizontal) {
    const int w = image.width(), h = image.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    // The line is copied out first because the result is written back over the same pixels.
    std::vector<QRgb> line(static_cast<size_t>(length)), out(static_cast<size_t>(length));
    const int span = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = horizontal ? reinterpret_cast<const QRgb*>(image.constScanLine(l))[i]
                                         : reinterpret_cast<const QRgb*>(image.constScanLine(i))[l];
        int sums[4] = {0, 0, 0, 0};
        const auto add = [&](int i, int sign) {
            // Pixels beyond the edge add nothing, yet the divisor stays the full span, so the
            // image fades towards its border.
            if (i < 0 || i >= length) return;
            const QRgb p = line[size_t(i)];
            sums[0] += sign * qAlpha(p);
            sums[1] += sign * qRed(p);
            sums[2] += sign * qGreen(p);
            sums[3] += sign * qBlue(p);
        };
        // Fills the window for pixel 0; with radius 2 that is pixels 0 to 2, as -2 and -1 are
        // skipped.
        for (int i = -radius; i <= radius; ++i) add(i, 1);
        for (int i = 0; i < length; ++i) {
            out[size_t(i)] = qRgba(sums[1] / span, sums[2] / span, sums[3] / span, sums[0] / span);
            // Slides the window by one pixel, so the cost does not grow with the radius: after
            // pixel 5 with radius 2, pixel 3 leaves and pixel 8 enters.
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
        for (int i = 0; i < length; ++i) {
            if (horizontal) reinterpret_cast<QRgb*>(image.scanLine(l))[i] = out[size_t(i)];
            else reinterpret_cast<QRgb*>(image.scanLine(i))[l] = out[size_t(i)];
        }
    }
}

}  // namespace

void paintBrowserReorderGapMarker(QPainter& painter, const QRectF& frame, const QColor& accent) {
    if (frame.width() <= 0 || frame.height() <= 0) return;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    constexpr double kBlur = 3;
    const double margin = 2 * kBlur;
    // The image is sized in device pixels with room for the blur on each side: a 100 by 40 frame
    // at ratio 2 needs 224 by 104.
    const QSize pixels(int(std::ceil((frame.width() + 2 * margin) * ratio)), int(std::ceil((frame.height() + 2 * margin) * ratio)));
    QImage glow(pixels, QImage::Format_ARGB32_Premultiplied);
    glow.fill(Qt::transparent);
    {
        QPainter local(&glow);
        local.setRenderHint(QPainter::Antialiasing);
        local.scale(ratio, ratio);
        const double m = std::max(frame.width(), frame.height());
        QRadialGradient gradient(QPointF(0, 0), m * 0.5);
        gradient.setColorAt(0, palette::withOpacity(accent, 0.65));
        gradient.setColorAt(0.25, palette::withOpacity(accent, 0.36));
        gradient.setColorAt(0.6, palette::withOpacity(accent, 0.08));
        gradient.setColorAt(1, palette::withOpacity(accent, 0));
        local.translate(margin + frame.width() * 0.5, margin + frame.height() * 0.5);
        // Applied to the circle before the translation above, so it is squeezed about its own
        // centre: for a 100 by 40 frame the factors are 1 and 0.4.
        local.scale(frame.width() / m, frame.height() / m);
        local.setPen(Qt::NoPen);
        local.setBrush(gradient);
        local.drawEllipse(QPointF(0, 0), m * 0.5, m * 0.5);
    }
    // Three box passes each way come close to a Gaussian blur of the given radius.
    const int box = std::max(1, int(std::lround(kBlur * ratio / std::sqrt(3.0))));
    // At ratio 1 the box radius is 2, so three passes spread the glow by 6 pixels, just the margin
    // left for it.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurPass(glow, box, true);
        boxBlurPass(glow, box, false);
    }
    // Set only after the drawing, since the local painter scaled itself by the ratio and would
    // otherwise scale twice.
    glow.setDevicePixelRatio(ratio);
    painter.drawImage(frame.topLeft() - QPointF(margin, margin), glow);
}

}  // namespace tessaril::ui::browser

/*
 * Paints rounded boxes, given in the widget's own coordinates, with a halo whose strength follows
 * an eased audio level. Setting the boxes or the colour schedules a repaint; setFollowsAudio
 * starts or stops the timer, whose glowTick polls the level provider, moves glowLevel_ and
 * invalidates the area around each box. paintEvent only reads this state. The margin of 117
 * appears in both glowTick and paintEvent and has to cover the widest halo, which reaches 45
 * beyond a box, or parts of the glow would stay behind.
 */
#include "ui/pdf/DocumentSpeechHighlightView.hpp"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tessaril::ui {

DocumentSpeechHighlightView::DocumentSpeechHighlightView(QWidget* parent) : QWidget(parent) {
    setObjectName("pdf.speechHighlight");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    animationTimer_.setInterval(1000 / 30);
    connect(&animationTimer_, &QTimer::timeout, this, &DocumentSpeechHighlightView::glowTick);
}

void DocumentSpeechHighlightView::setHighlightRects(std::vector<QRectF> rects) {
    highlightRects_ = std::move(rects);
    update();
}

void DocumentSpeechHighlightView::setHighlightColor(const QColor& color) {
    if (color == highlightColor_) return;
    highlightColor_ = color;
    update();
}

void DocumentSpeechHighlightView::setFollowsAudio(bool follows) {
    if (follows == followsAudio_) return;
    followsAudio_ = follows;
    animationTimer_.stop();
    if (follows) {
        animationTimer_.start();
    } else {
        // The glow drops to 0 at once: with the timer stopped no further tick would fade it.
        glowLevel_ = 0;
        update();
    }
}

void DocumentSpeechHighlightView::glowTick() {
    double level = audioLevelProvider_ ? audioLevelProvider_() : 0;
    // A NaN would pass through clamp unchanged, since its comparisons are false, and would then
    // stay in glowLevel_ through each later step.
    if (!std::isfinite(level)) level = 0;
    level = std::clamp(level, 0.0, 1.0);
    // The glow rises faster than it falls. From 0 towards 1 it goes 0.42, then about 0.66; from 1
    // towards 0 it goes 0.76, then about 0.58.
    const double k = glowLevel_ < level ? 0.42 : 0.24;
    glowLevel_ += (level - glowLevel_) * k;
    for (const QRectF& r : highlightRects_) update(r.adjusted(-117, -117, 117, 117).toAlignedRect());
}

void DocumentSpeechHighlightView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = highlightColor_;
    fill.setAlphaF(0.2f);
    QColor stroke = highlightColor_;
    stroke.setAlphaF(0.58f);
    for (const QRectF& r : highlightRects_) {
        // Tested with the halo's margin, because a box outside the exposed area can still throw
        // its glow into it.
        if (!r.intersects(QRectF(event->rect()).adjusted(-117, -117, 117, 117))) continue;
        QPainterPath path;
        path.addRoundedRect(r, 17, 17);
        if (glowLevel_ > 0.01) {
            // The halo: soft rings of the colour outside the box, stronger with the voice.
            const double g = std::sqrt(glowLevel_);
            // The square root lifts quiet voices: a level of 0.25 gives g = 0.5 and a blur of
            // 37.5.
            const double blur = 30 + 15 * g;
            painter.save();
            QPainterPath outside;
            outside.addRect(QRectF(rect()));
            painter.setClipPath(outside.subtracted(path));  // the halo lies outside the box only
            for (int ring = 6; ring >= 1; --ring) {
                const double grow = blur * ring / 6.0;
                QPainterPath halo;
                halo.addRoundedRect(r.adjusted(-grow, -grow, grow, grow), 17 + grow, 17 + grow);
                QColor c = highlightColor_;
                // The rings overlap, so their alphas build up towards the box. The innermost has
                // 0.164 * g, the outermost a sixth of that.
                c.setAlphaF(static_cast<float>(0.984 * g / 6.0 * (1.0 - (ring - 1) / 6.0)));
                painter.fillPath(halo, c);
            }
            painter.restore();
        }
        // Body with a faint shadow of its own colour.
        for (int ring = 3; ring >= 1; --ring) {
            QPainterPath shadow;
            shadow.addRoundedRect(r.adjusted(-ring * 2.5, -ring * 2.5, ring * 2.5, ring * 2.5), 17 + ring, 17 + ring);
            QColor c = highlightColor_;
            c.setAlphaF(0.14f / 3);
            // The box is cut out of the shadow because the body is translucent and would show it
            // through.
            painter.fillPath(shadow.subtracted(path), c);
        }
        painter.fillPath(path, fill);
        QLinearGradient sheen(r.bottomLeft(), r.topLeft());
        sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.13f));
        sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.015f));
        painter.fillPath(path, sheen);
        painter.setPen(QPen(stroke, 2.5));
        painter.drawPath(path);
    }
}

}  // namespace tessaril::ui

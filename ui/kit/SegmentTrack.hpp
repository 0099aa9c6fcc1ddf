#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QVariantAnimation>

class QPainter;
class QWidget;

// What the app's segmented controls share: a rounded track on the panel surface, the faint fill of a hovered
// segment, the chrome-coloured highlight of the chosen one (corners of 16), and that highlight's slide from one
// segment to another (0.22 s, eased in and out). Each control keeps its own geometry, title text, keys and
// focus ring. Main thread only.
namespace tessaril::ui {

// The track on the panel surface unless a control names its own fill.
void paintSegmentTrack(QPainter& painter, const QRectF& track, double radius, const QColor& fill = QColor());
void paintSegmentHover(QPainter& painter, const QRectF& segment);
// The highlight's outline, for a focus ring drawn on it.
QPainterPath paintSegmentHighlight(QPainter& painter, const QRectF& highlight);
// The rounded shape of one segment (corners of 16), which the hover fill and the highlight fill; a
// control that takes clicks only on its segments tests points against it.
QPainterPath segmentShape(const QRectF& segment);

// Where the highlight is drawn now; every step of a slide repaints the owner, which must outlive it.
class SegmentHighlightSlide {
public:
    static constexpr int durationMilliseconds = 220;

    explicit SegmentHighlightSlide(QWidget* owner);
    SegmentHighlightSlide(const SegmentHighlightSlide&) = delete;
    SegmentHighlightSlide& operator=(const SegmentHighlightSlide&) = delete;

    const QRectF& rect() const { return rect_; }
    bool isSliding() const { return animation_.state() == QAbstractAnimation::Running; }
    QEasingCurve curve() const { return animation_.easingCurve(); }  // test seam
    int duration() const { return animation_.duration(); }           // test seam
    // Stands the highlight at `rect` (a slide under way stops).
    void place(const QRectF& rect);
    // Slides it from `from` to `to` over `milliseconds`, from the start again when a slide is under way.
    void slide(QRectF from, QRectF to, int milliseconds = durationMilliseconds);

private:
    QWidget* owner_;
    QRectF rect_;
    QVariantAnimation animation_;
};

}  // namespace tessaril::ui

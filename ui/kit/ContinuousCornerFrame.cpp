/*
 * Rounds a frame's corners without clipping its children. The frame paints its fill below them,
 * and a cover widget, kept as the topmost child, paints backdrop and border over them. Both take
 * their outlines from the frame, so the edges agree. Changes of size or border must go through
 * placeCover, which refits the cover's geometry and mask.
 */
#include "ui/kit/ContinuousCornerFrame.hpp"

#include <QChildEvent>
#include <QPainter>
#include <QRegion>

#include <cmath>

#include "ui/kit/ContinuousCorners.hpp"

namespace tessaril::ui {

namespace {

// The layer above the children: the backdrop outside the outline and the border. Its mask keeps it to the
// corners and the border's strips, so the children's own repaints rarely reach it. Takes no clicks.
class ContinuousCornerCover final : public QWidget {
public:
    explicit ContinuousCornerCover(ContinuousCornerFrame* frame) : QWidget(frame), frame_(frame) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    void fit() {
        setGeometry(frame_->rect());
        // Rounded up with a pixel to spare, so the mask doesn't cut the curve: radius 10 reaches
        // about 15.29, giving 16 + 1 = 17.
        const int corner = static_cast<int>(std::ceil(continuousCornerReach(frame_->radius()))) + 1;
        const int strip = static_cast<int>(std::ceil(frame_->borderWidth()));
        const int w = width(), h = height();
        QRegion area;
        for (const QPoint at : {QPoint(0, 0), QPoint(w - corner, 0), QPoint(0, h - corner), QPoint(w - corner, h - corner)})
            area += QRect(at, QSize(corner, corner));
        // Without a border colour borderWidth() is 0, and the mask keeps the corners only.
        if (strip > 0) {
            area += QRect(0, 0, w, strip);
            area += QRect(0, h - strip, w, strip);
            area += QRect(0, 0, strip, h);
            area += QRect(w - strip, 0, strip, h);
        }
        setMask(area);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outside;
        outside.addRect(QRectF(rect()));
        // Fills only what lies between the rectangle and the outline, leaving the children visible
        // inside.
        painter.fillPath(outside.subtracted(frame_->outline()), frame_->backdropColor());
        if (frame_->borderWidth() > 0)
            painter.strokePath(frame_->borderOutline(), QPen(frame_->borderColor(), frame_->borderWidth()));
    }

private:
    ContinuousCornerFrame* frame_;
};

}  // namespace

ContinuousCornerFrame::ContinuousCornerFrame(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    // The cover's own ChildAdded arrives while cover_ is still null, which is why childEvent
    // checks it.
    cover_ = new ContinuousCornerCover(this);
    placeCover();
}

void ContinuousCornerFrame::setFill(std::function<QColor()> fill) {
    fill_ = std::move(fill);
    update();
}

void ContinuousCornerFrame::setBackdrop(std::function<QColor()> backdrop) {
    backdrop_ = std::move(backdrop);
    // Only the cover paints the backdrop, so the frame itself needs no repaint.
    cover_->update();
}

void ContinuousCornerFrame::setBorder(std::function<QColor()> color, double width) {
    border_ = std::move(color);
    borderWidth_ = width;
    // A new width, or a colour gained or lost, changes the mask, so a repaint alone would not do.
    placeCover();
}

QPainterPath ContinuousCornerFrame::outline() const { return continuousRoundedRect(QRectF(rect()), radius_); }

QPainterPath ContinuousCornerFrame::borderOutline() const {
    // A stroke is centred on its path, so the path moves in by half the width. Width 2 and radius
    // 12 give an inset of 1 and radius 11, and the line fills the outer 2 px.
    const double half = borderWidth() / 2;
    return continuousRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius_ - half);
}

void ContinuousCornerFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline(), fillColor());
}

void ContinuousCornerFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCover();
}

void ContinuousCornerFrame::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // A child added later still lies below the cover.
    if (event->type() == QEvent::ChildAdded && cover_ && event->child() != cover_) cover_->raise();
}

void ContinuousCornerFrame::placeCover() {
    static_cast<ContinuousCornerCover*>(cover_)->fit();
    cover_->raise();
    cover_->update();
}

}  // namespace tessaril::ui

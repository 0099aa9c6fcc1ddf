#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QWidget>

// The soft shadows of the previews: the card behind a video or an image, and the shadow of a small rounded
// picture (the video's frame preview). Main thread only.
namespace tessaril::ui::previews {

// The card behind a preview's content: `contentRect` filled with the chrome colour under a soft shadow of
// black at 16 %, no offset, blur 14. It never takes clicks; an empty rectangle draws nothing. Owners place it
// behind their content, as large as the area the shadow may fall on.
class PreviewContentShadow : public QWidget {
    Q_OBJECT
public:
    static constexpr double shadowBlur = 14;
    static constexpr double shadowOpacity = 0.16;

    explicit PreviewContentShadow(QWidget* parent = nullptr);
    QRectF contentRect() const { return contentRect_; }  // test seam
    // In this view's coordinates; the view is redrawn only when the rectangle changed.
    void setContentRect(const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF contentRect_;
};

// How far (logical pixels) a soft shadow of blur `blur` reaches beyond its shape: three standard deviations
// (the deviation is half the blur), rounded up.
int previewShadowReach(double blur);

// The shadow of a rounded rectangle of `size`: its coverage blurred by a Gaussian whose standard deviation is
// half of `blur`, tinted with `color` (its alpha included). The picture is `size` grown by
// previewShadowReach(blur) on every side, at `devicePixelRatio`.
QImage roundedRectShadow(QSizeF size, double cornerRadius, double blur, const QColor& color, double devicePixelRatio);

}  // namespace tessaril::ui::previews

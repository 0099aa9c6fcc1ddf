#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// The frame of item artwork tiles: a fixed size, continuous rounded corners and a soft shadow below. The picture fills
// the frame with its proportions kept (what overflows is cropped); without one a symbol stands in, centred,
// in the secondary colour. Main thread only.
namespace tessaril::ui {

class ShareImageArtworkFrame : public QWidget {
    Q_OBJECT
public:
    ShareImageArtworkFrame(double width, double height, double cornerRadius, QWidget* parent = nullptr);

    double cornerRadius() const { return cornerRadius_; }  // test seam
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }  // test seam

    // Draws `image` (or the placeholder symbol) into `frame`, clipped to its rounded corners.
    static void paintArtwork(QPainter& painter, const QRectF& frame, double cornerRadius, const QImage& image,
                             const QString& placeholderSymbol);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent*) override;

private:
    double width_, height_, cornerRadius_;
    QImage image_;
    const QString placeholder_ = QStringLiteral("photo");
};

}  // namespace tessaril::ui

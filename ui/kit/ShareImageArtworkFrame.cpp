/*
 * Shows a picture, or a symbol while the image is null, in a fixed frame with rounded corners.
 * paintEvent passes the stored measures and image to the static paintArtwork, which works with any
 * painter and touches no widget. The shadow is a graphics effect on the widget, so drawing through
 * paintArtwork alone brings none.
 */
#include "ui/kit/ShareImageArtworkFrame.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

ShareImageArtworkFrame::ShareImageArtworkFrame(double width, double height, double cornerRadius, QWidget* parent)
    : QWidget(parent), width_(width), height_(height), cornerRadius_(cornerRadius) {
    // Widget sizes are whole numbers, so 40.5 becomes 41, while painting still uses the exact
    // 40.5.
    setFixedSize(int(std::ceil(width)), int(std::ceil(height)));
    setAttribute(Qt::WA_TranslucentBackground);
    // The shadow falls outside the clip: black at 14 %, 3 blurred, 2 down.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 36));
    shadow->setBlurRadius(3);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);
}

void ShareImageArtworkFrame::setImage(const QImage& image) {
    image_ = image;
    update();
}

void ShareImageArtworkFrame::paintArtwork(QPainter& painter, const QRectF& frame, double cornerRadius, const QImage& image,
                                          const QString& placeholderSymbol) {
    // The clip and hints set below must not leak into the caller's later drawing; restore() at the
    // end undoes them.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape = continuousRoundedRect(frame, cornerRadius);
    shape.setFillRule(Qt::WindingFill);
    painter.setClipPath(shape);
    if (!image.isNull() && image.width() > 0 && image.height() > 0) {
        // Scaled to fill, centred; the clip crops the overflow.
        const double scale = std::max(frame.width() / image.width(), frame.height() / image.height());
        // A 200 by 100 image in a 100 by 100 frame has scale max(0.5, 1) = 1, so 50 is cropped at
        // the left and at the right.
        QRectF shown(QPointF(), QSizeF(image.width() * scale, image.height() * scale));
        shown.moveCenter(frame.center());
        painter.drawImage(shown, image);
    } else {
        // Only the symbol: the shadow then falls from its outline, as it does from a picture's.
        Symbols::paint(painter, frame, placeholderSymbol.toStdString(), std::min(frame.height() * 0.4, 28.0),
                       palette::secondaryText());
    }
    painter.restore();
}

void ShareImageArtworkFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintArtwork(painter, QRectF(0, 0, width_, height_), cornerRadius_, image_, placeholder_);
}

void ShareImageArtworkFrame::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The symbol's colour is looked up while painting, so a repaint is enough to renew it.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) update();
}

}  // namespace tessaril::ui

/*
 * Draws the two signs of an invalid name: a speech bubble with the message and a red outline over
 * the field. A new message or offered width resizes the bubble through sizeForWidth, which
 * measures the wrapped text; paintEvent then draws the shape and puts the text in textRect, which
 * takes the same margins off again. Measuring and painting must therefore share the font and the
 * spacing constants. The outline copies the field's geometry through an event filter.
 */
#include "ui/sharing/ShareNameBubble.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>

#include <algorithm>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

constexpr int sidePadding = 20;
constexpr int verticalPadding = 14;
// The shadow reaches past the shape; the widget leaves room for it so it is not cut.
constexpr int shadowRoom = 10;

QFont messageFont() { return uiFont(11, QFont::Medium); }

}  // namespace

ShareNameValidationBubble::ShareNameValidationBubble(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, qRound(0.14 * 255)));
    shadow->setBlurRadius(14);  // Qt's blur radius is about twice a 7-point shadow radius
    shadow->setOffset(0, 3);
    setGraphicsEffect(shadow);
}

// The update is needed besides the resize: two messages can need the same size, and resizing to
// the current size repaints nothing.
void ShareNameValidationBubble::setMessage(const QString& message) {
    if (message == message_) return;
    message_ = message;
    setAccessibleName(message);
    resize(sizeHint());
    update();
}

// Traced clockwise from the top left. In a rect from 0 to 230 the tail leaves the body at 149.5,
// peaks at 165.6 on the top edge and returns at 177.1.
QPainterPath ShareNameValidationBubble::bubblePath(const QRectF& rect) {
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom(), w = rect.width();
    const double r = 16, t = minY + tailHeight;
    QPainterPath path;
    path.moveTo(minX + r, t);
    path.lineTo(minX + 0.65 * w, t);
    path.lineTo(minX + 0.72 * w, minY);
    path.lineTo(minX + 0.77 * w, t);
    path.lineTo(maxX - r, t);
    path.quadTo(maxX, t, maxX, t + r);
    path.lineTo(maxX, maxY - r);
    path.quadTo(maxX, maxY, maxX - r, maxY);
    path.lineTo(minX + r, maxY);
    path.quadTo(minX, maxY, minX, maxY - r);
    path.lineTo(minX, t + r);
    path.quadTo(minX, t, minX + r, t);
    path.closeSubpath();
    return path;
}

// The lower bound, 41, leaves a text column of 1 point. Offered 300, the body is 230 wide and the
// text wraps within 190; a text 14 high gives 11 + 28 + 14 = 53, so the widget is 240 × 63.
QSize ShareNameValidationBubble::sizeForWidth(int offeredWidth) const {
    const int width = std::clamp(offeredWidth, 2 * sidePadding + 1, maximumWidth);
    const QFontMetrics metrics(messageFont());
    const QRect wrapped =
        metrics.boundingRect(QRect(0, 0, width - 2 * sidePadding, 10000), Qt::TextWordWrap | Qt::AlignLeft, message_);
    const int height = tailHeight + 2 * verticalPadding + wrapped.height();
    return {width + shadowRoom, height + shadowRoom};
}

void ShareNameValidationBubble::setOfferedWidth(int width) {
    if (width == offeredWidth_) return;
    offeredWidth_ = width;
    resize(sizeHint());
    update();
}

QRect ShareNameValidationBubble::textRect() const {
    return QRect(sidePadding, tailHeight + verticalPadding, width() - shadowRoom - 2 * sidePadding,
                 height() - shadowRoom - tailHeight - 2 * verticalPadding);
}

void ShareNameValidationBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a point in, so that the 1-point stroke centred on the path is not cut at the widget's
    // left and top edges.
    const QRectF shape = QRectF(0.5, 0.5, width() - shadowRoom - 1, height() - shadowRoom - 1);
    const QPainterPath path = bubblePath(shape);
    painter.fillPath(path, palette::themeErrorFillColor());
    QPen pen(palette::themeErrorStrokeColor(), 1);
    pen.setMiterLimit(10);
    painter.strokePath(path, pen);
    painter.setFont(messageFont());
    painter.setPen(palette::red());
    painter.drawText(textRect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, message_);
}

// The outline is a sibling of the field, so both geometries share one coordinate system; the field
// must already be in its parent.
ShareFieldErrorOutline::ShareFieldErrorOutline(QWidget* field) : QWidget(field->parentWidget()), field_(field) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    field->installEventFilter(this);
    setGeometry(field->geometry());
    hide();
}

bool ShareFieldErrorOutline::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        setGeometry(field_->geometry());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void ShareFieldErrorOutline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::red(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5));
}

}  // namespace tessaril::ui

#include "ui/graph/SceneItems.hpp"

#include <QFontMetricsF>
#include <QGraphicsEllipseItem>
#include <QPen>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include "localization/L10n.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas::items {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QString countText(const char* key, std::size_t count) {
    return QString::fromStdString(L10n::format(key, {std::to_string(count)}));
}

QColor systemBlue() { return currentAppearance() == ThemeAppearance::dark ? QColor(10, 132, 255) : QColor(0, 122, 255); }
QColor systemGrey() { return QColor(142, 142, 147); }
QColor findYellow() { return QColor::fromRgbF(1, 0.88f, 0.2f); }
QColor groupTextColor() { return QColor::fromRgbF(0.08f, 0.28f, 0.58f, 1.0f); }

double smoothstep(double t) { return t * t * (3 - 2 * t); }

CenteredTextItem::CenteredTextItem(const QString& text, const QFont& font, const QColor& color, QGraphicsItem* parent)
    : QGraphicsItem(parent), font_(font), color_(color) {
    setText(text);
}

void CenteredTextItem::setText(const QString& text) {
    prepareGeometryChange();
    text_ = text;
    const QFontMetricsF metrics(font_);
    width_ = metrics.horizontalAdvance(text_);
    height_ = metrics.height();
    update();
}

void CenteredTextItem::setColor(const QColor& color) {
    color_ = color;
    update();
}

QRectF CenteredTextItem::boundingRect() const { return QRectF(-width_ / 2 - 1, -height_ / 2, width_ + 2, height_); }

void CenteredTextItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(font_);
    painter->setPen(color_);
    painter->drawText(QRectF(-width_ / 2 - 1, -height_ / 2, width_ + 2, height_), Qt::AlignCenter, text_);
}

const QPixmap& shadowTexture(bool hovered) {
    static const auto make = [](double a, double b) {
        QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QRadialGradient gradient(QPointF(64, 64), 64);
        gradient.setColorAt(0, QColor(0, 0, 0, 255));
        gradient.setColorAt(a, QColor(0, 0, 0, 255));
        gradient.setColorAt(b, QColor(0, 0, 0, 89));
        gradient.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillRect(image.rect(), gradient);
        return QPixmap::fromImage(image);
    };
    static const QPixmap normal = make(0.86, 0.96);
    static const QPixmap hover = make(0.72, 0.90);
    return hovered ? hover : normal;
}

QGraphicsItem* makeShadow(QGraphicsItem* parent, double diameter, bool hovered) {
    auto* shadow = new QGraphicsPixmapItem(parent);
    shadow->setData(nameKey, QStringLiteral("hoverShadow"));
    shadow->setOffset(-64, -64);
    shadow->setTransformationMode(Qt::SmoothTransformation);
    shadow->setZValue(-1);
    styleShadow(shadow, diameter, hovered);
    return shadow;
}

void styleShadow(QGraphicsItem* shadow, double diameter, bool hovered) {
    auto* picture = dynamic_cast<QGraphicsPixmapItem*>(shadow);
    if (!picture) return;
    picture->setPixmap(shadowTexture(hovered));
    picture->setScale((hovered ? diameter + 16 : diameter + 8) / 128);
    picture->setPos(coordinates::offsetToQt(0, hovered ? -4 : -2));
    picture->setOpacity(hovered ? 0.12 : 0.08);
}

QGraphicsItem* makeCandidateHalo(QGraphicsItem* parent, double radius) {
    auto* circle = new QGraphicsEllipseItem(-radius, -radius, 2 * radius, 2 * radius, parent);
    circle->setData(nameKey, QStringLiteral("candidateHalo"));
    QColor fill = systemBlue();
    fill.setAlphaF(0.12f);
    QColor stroke = systemBlue();
    stroke.setAlphaF(0.65f);
    circle->setBrush(fill);
    circle->setPen(QPen(stroke, 2));
    circle->setZValue(1.5);
    return circle;
}

}  // namespace tessaril::ui::canvas::items

/*
 * Supplies the small parts that scene sprites are put together from: centred text, soft shadows,
 * round icons and drag halos, with their colours and localized strings. The shadow and halo
 * factories name the child through nameKey, set its stacking order and hang it under the given
 * parent. Shadows share two textures that are rendered once, then scaled, moved and faded per
 * item. Text and halos are laid out around their own origin, and their painting must stay inside
 * the bounding rectangle they report.
 */
#include "ui/graph/SceneItems.hpp"

#include <QFontMetricsF>
#include <QGraphicsEllipseItem>
#include <QPen>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>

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
QColor findYellow() { return QColor::fromRgbF(1.0f, 0.88f, 0.2f); }
QColor groupTextColor() { return QColor::fromRgbF(0.08f, 0.28f, 0.58f, 1.0f); }

// Eases 0 to 1 with a flat start and end: 0.25 gives 0.15625 and 0.5 gives 0.5. The input is not
// clamped, so callers keep t within 0 to 1.
double smoothstep(double t) { return t * t * (3 - 2 * t); }

CenteredTextItem::CenteredTextItem(const QString& text, const QFont& font, const QColor& color, QGraphicsItem* parent)
    : QGraphicsItem(parent), font_(font), color_(color) {
    setText(text);
}

void CenteredTextItem::setText(const QString& text) {
    // Must run before the size changes, so that the scene can still find and clear the area the
    // old text covered.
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

QPixmap makeShadowTexture(double a, double b) {
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QRadialGradient gradient(QPointF(64, 64), 64);
    gradient.setColorAt(0, QColor(0, 0, 0, 255));
    gradient.setColorAt(a, QColor(0, 0, 0, 255));
    gradient.setColorAt(b, QColor::fromRgbF(0, 0, 0, 0.35f));
    gradient.setColorAt(1, QColor(0, 0, 0, 0));
    painter.fillRect(image.rect(), gradient);
    return QPixmap::fromImage(image);
}

const QPixmap& shadowTexture(bool hovered) {
    // Rendered on first use and kept until exit; a QPixmap needs the application object, so the
    // first call must come after that exists.
    static const QPixmap normal = makeShadowTexture(0.86, 0.96);
    static const QPixmap hover = makeShadowTexture(0.72, 0.90);
    return hovered ? hover : normal;
}

QGraphicsItem* makeShadow(QGraphicsItem* parent, double diameter, bool hovered) {
    auto* shadow = new QGraphicsPixmapItem(parent);
    shadow->setData(nameKey, QStringLiteral("hoverShadow"));
    // Puts the centre of the 128-pixel texture on the item's origin, so that scaling grows the
    // shadow evenly around it.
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
    // Turns the wanted width into a factor of the 128-pixel texture: a disc of 56 gives 64 / 128 =
    // 0.5 at rest and 72 / 128 = 0.5625 while hovered.
    picture->setScale((hovered ? diameter + 16 : diameter + 8) / 128);
    picture->setPos(coordinates::offsetToQt(0, hovered ? -4 : -2));
    picture->setOpacity(hovered ? 0.12 : 0.08);
}

void drawIconDisc(QPainter& painter, const QImage& image, const QRectF& rect) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath oval;
    oval.addEllipse(rect);
    painter.setClipPath(oval);
    // Scaled to cover the disc: a wide icon fills its height and is cut at the sides.
    const double iw = image.width();
    const double ih = image.height();
    // The larger ratio wins, so no gap is left: a 200 by 100 image in a 50 by 50 rect gets
    // max(0.25, 0.5) = 0.5, is drawn 100 by 50 and loses 25 on each side. The floor of 1 avoids
    // dividing by a null image's zero size.
    const double s = std::max(rect.width() / std::max(iw, 1.0), rect.height() / std::max(ih, 1.0));
    const QSizeF size(iw * s, ih * s);
    const QRectF target(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2, size.width(),
                        size.height());
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1);
    painter.drawImage(target, image);
    painter.restore();
}

namespace {
constexpr double kHaloLineWidth = 2;
}  // namespace

CandidateHaloItem::CandidateHaloItem(double radius, double glowWidth, QGraphicsItem* parent)
    : QGraphicsItem(parent), radius_(radius), glowWidth_(std::max(glowWidth, 0.0)) {}

QRectF CandidateHaloItem::boundingRect() const {
    // Half the stroke lies outside the radius, then come the glow and one point for antialiasing:
    // radius 30 with glow 4 gives 36.
    const double r = radius_ + kHaloLineWidth / 2 + glowWidth_ + 1;
    return {-r, -r, 2 * r, 2 * r};
}

void CandidateHaloItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF circle(-radius_, -radius_, 2 * radius_, 2 * radius_);
    QColor stroke = systemBlue();
    stroke.setAlphaF(0.65f);
    if (glowWidth_ > 0) {
        // The glow: rings that widen by a point at a time and fade with the distance from the stroke,
        // stacked so that the light is strongest where it touches the line.
        painter->setBrush(Qt::NoBrush);
        const int steps = std::max(1, static_cast<int>(std::ceil(glowWidth_)));
        // Widest and faintest first. With a glow of 4, i = 4 draws a pen 10 wide at alpha 0.065
        // and i = 1 a pen 4 wide at 0.26; the widest reaches 1 + 4 past the circle, as
        // boundingRect allows.
        for (int i = steps; i >= 1; --i) {
            QColor glow = stroke;
            glow.setAlphaF(static_cast<float>(0.65 * 0.5 * (steps - i + 1) / (steps + 1)));
            painter->setPen(QPen(glow, kHaloLineWidth + 2 * glowWidth_ * i / steps));
            painter->drawEllipse(circle);
        }
    }
    QColor fill = systemBlue();
    fill.setAlphaF(0.12f);
    painter->setBrush(fill);
    painter->setPen(QPen(stroke, kHaloLineWidth));
    painter->drawEllipse(circle);
    painter->restore();
}

CandidateHaloItem* makeCandidateHalo(QGraphicsItem* parent, double radius, double glowWidth) {
    auto* halo = new CandidateHaloItem(radius, glowWidth, parent);
    halo->setData(nameKey, QStringLiteral("candidateHalo"));
    halo->setZValue(1.5);
    return halo;
}

}  // namespace tessaril::ui::canvas::items

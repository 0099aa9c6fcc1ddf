#pragma once

#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QGraphicsPixmapItem>
#include <QPixmap>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "graph/layout/Geometry.hpp"
#include "ui/kit/Theme.hpp"

// Small pieces the scene's source files share: the name key of sprite children, texts from the string
// tables, the system colours, the camera's scale bounds and the item kinds that draw nothing or one centred
// line. Main thread.
class QPainter;

namespace tessaril::ui::canvas::items {

inline constexpr int nameKey = 0;

// The text of a key in the interface language, and a template filled with a count.
QString text(const char* key);
QString countText(const char* key, std::size_t count);

// Names a child (QGraphicsItem data key 0) and hands it back typed.
template <typename T>
T* named(QGraphicsItem* item, const char* name) {
    item->setData(nameKey, QString::fromLatin1(name));
    return static_cast<T*>(item);
}

QColor systemBlue();
QColor systemGrey();
QColor findYellow();
// The blue of group names, calibrated RGB (0.08, 0.28, 0.58), in both appearances.
QColor groupTextColor();

double smoothstep(double t);
inline graph::Point lerp(graph::Point a, graph::Point b, double e) { return {a.x + e * (b.x - a.x), a.y + e * (b.y - a.y)}; }

// The camera's zoom range; a scale that is not finite counts as 1.
inline constexpr double kMinScale = 0.45;
inline constexpr double kMaxScale = 2.4;
inline double clampScale(double s) { return std::clamp(std::isfinite(s) ? s : 1.0, kMinScale, kMaxScale); }

// A node of the item tree that draws nothing itself (sprite roots, badges, marks, bubbles).
class ContainerItem final : public QGraphicsItem {
public:
    using QGraphicsItem::QGraphicsItem;
    QRectF boundingRect() const override { return {}; }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
};

// One line of text centred on the item's origin, horizontally and vertically.
class CenteredTextItem final : public QGraphicsItem {
public:
    CenteredTextItem(const QString& text, const QFont& font, const QColor& color, QGraphicsItem* parent);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }  // test seam
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    double width_ = 0;
    double height_ = 0;
};

// The soft shadow under a node or a bubble: a radial gradient, black, made once per kind and shared.
QPixmap makeShadowTexture(double a, double b);  // black at 1 to `a`, 0.35 at `b`, clear at the edge
const QPixmap& shadowTexture(bool hovered);
// The "hoverShadow" child under a disc `diameter` wide: d + 8 across at rest, d + 16, lower and darker while
// hovered; `styleShadow` switches an existing one.
QGraphicsItem* makeShadow(QGraphicsItem* parent, double diameter, bool hovered);
void styleShadow(QGraphicsItem* shadow, double diameter, bool hovered);
// The "candidateHalo" of the node or group a drag would connect to or join: a light blue disc of `radius`
// with a 2-point stroke; a `glowWidth` above 0 lets a fading glow of the stroke's colour reach that far
// past the stroke's outer edge.
class CandidateHaloItem final : public QGraphicsItem {
public:
    CandidateHaloItem(double radius, double glowWidth, QGraphicsItem* parent);
    double radius() const { return radius_; }  // test seam
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

private:
    double radius_;
    double glowWidth_;
};
CandidateHaloItem* makeCandidateHalo(QGraphicsItem* parent, double radius, double glowWidth = 0);
// Draws an image into the oval inscribed in `rect`, scaled to cover it and centred, replacing what lies
// beneath (the placeholder discs of node pictures).
void drawIconDisc(QPainter& painter, const QImage& image, const QRectF& rect);
// Colours the heart of a node sprite (or of its badge) for an appearance: filled in the accent colour for a
// favourite, outlined in the secondary text colour otherwise. Nothing when the sprite has no heart.
void applyFavoriteAppearance(QGraphicsItem* node, bool favorite, ThemeAppearance appearance);

}  // namespace tessaril::ui::canvas::items

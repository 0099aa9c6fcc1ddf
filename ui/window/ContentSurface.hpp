#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <QImage>
#include <QRect>

#include <functional>
#include <optional>
#include <vector>

#include "ui/kit/Theme.hpp"

// The rounded surface that shows the selected page or the detail, and the shadow that joins the selected
// document tab to it. Main thread only.
namespace tessaril::ui {

// A rectangle with its top-left and bottom-left corners rounded (continuous corners of radius 16), the right
// corners square.
QPainterPath contentSurfaceShape(const QRectF& rect);
// The active tab's outline in `rect`: 9-pixel rounded top corners and 9-pixel feet flaring outwards along
// the bottom edge (it leaves the rectangle by 9 pixels on each side at the bottom).
QPainterPath connectedDocumentTabShape(const QRectF& rect);

// The surface: fills its shape and holds the page layers (children laid out to fill it).
class ContentSurfaceView : public QWidget {
    Q_OBJECT
public:
    explicit ContentSurfaceView(QWidget* parent = nullptr);
    // The fill colour, resolved at paint time.
    void setBackground(std::function<QColor()> background);
    // The two rounded corners are drawn above the page layers; call after raising a layer.
    void keepCornersOnTop();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    std::function<QColor()> background_;
    QWidget* corners_[2] = {nullptr, nullptr};
};

// One soft shadow: a Gaussian blur of the caster's outline (sigma = radius / 2), tinted, shifted sideways.
struct SoftShadow {
    QColor color;
    double opacity = 0, radius = 0, dx = 0;
};
// The connected shadow's set: two faint black shadows in the light appearance, one darker one in the dark.
std::vector<SoftShadow> connectedShadowSet(ThemeAppearance appearance);
// How far (logical pixels) the set reaches outside the outline that casts it.
int softShadowReach(const std::vector<SoftShadow>& shadows);

// The shadows cast by `silhouette` (one after the other: each later shadow is cast by the silhouette together
// with the earlier ones), with the silhouette's own inside cut away, rendered for the logical rectangle
// `area` (whole pixels) at `devicePixelRatio`. This is the exact picture the faster nine-patch painting of
// ConnectedContentShadow must match.
QImage renderSoftShadow(const QPainterPath& silhouette, const QRect& area, const std::vector<SoftShadow>& shadows,
                        double devicePixelRatio);

// Draws only the soft shadow around the surface and the selected tab taken as one silhouette; the inside of
// the silhouette is left clear. Takes no clicks.
//
// Painting is cheap at any window size: the surface's shadow is a nine-patch cut from a small picture
// rendered once per appearance and pixel ratio (corners as they are, edges stretched); only the patch around
// the selected tab is rendered for the rectangles at hand. The widget's mask leaves out the inside of the
// surface, so repaints of the page beneath never pass through it.
class ConnectedContentShadow : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedContentShadow(QWidget* parent = nullptr);
    // Rectangles in this widget's coordinates.
    void setRects(const QRectF& contentRect, const std::optional<QRectF>& tabRect);
    QRectF contentRect() const { return contentRect_; }  // test seam
    std::optional<QRectF> tabRect() const { return tabRect_; }  // test seam
    QPainterPath silhouette() const;
    // Paints the shadow for the current rectangles (paintEvent's work, callable on any painter whose
    // coordinates are this widget's).
    void paintShadow(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Template {
        ThemeAppearance appearance = ThemeAppearance::light;
        double ratio = 0;
        QImage image;  // the shadow of a small surface; corners of `corner` logical pixels
        int corner = 0, reach = 0;
    };
    // The picture of the patch around the selected tab and what it was rendered for: sliced, a narrow tab's
    // patch keyed by its distances from the surface's ends, its height and depth; else the exact patch.
    struct TabPatch {
        ThemeAppearance appearance = ThemeAppearance::light;
        double ratio = 0;
        bool sliced = false;
        QRectF content, tab;
        QRect area;
        QImage image;
    };
    const Template& surfaceTemplate(ThemeAppearance appearance, double ratio);
    void updateMask();

    QRectF contentRect_;
    std::optional<QRectF> tabRect_;
    Template template_;
    TabPatch tabPatch_;
};

}  // namespace tessaril::ui

#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <optional>

// The rounded surface that shows the selected page or the detail, and the shadow that joins the selected
// document tab to it. Main thread only.
namespace tessaril::ui {

// A rectangle with its top-left and bottom-left corners rounded (radius 16), the right corners square.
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

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<QColor()> background_;
};

// Draws only the soft shadow around the surface and the selected tab taken as one silhouette; the inside of
// the silhouette is left clear. Takes no clicks.
class ConnectedContentShadow : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedContentShadow(QWidget* parent = nullptr);
    // Rectangles in this widget's coordinates.
    void setRects(const QRectF& contentRect, const std::optional<QRectF>& tabRect);
    QRectF contentRect() const { return contentRect_; }
    std::optional<QRectF> tabRect() const { return tabRect_; }
    QPainterPath silhouette() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF contentRect_;
    std::optional<QRectF> tabRect_;
};

}  // namespace tessaril::ui

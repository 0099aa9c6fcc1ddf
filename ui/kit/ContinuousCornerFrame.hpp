#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <functional>

// A frame whose fill, inside border and clip follow one rounded rectangle with continuous corners. It paints
// its fill behind its children; a layer above them paints the colour behind the frame outside the outline and
// the border along its inside, so children are cut off at the rounded corners as if clipped. Colours are
// resolved at paint time. Main thread only.
namespace tessaril::ui {

class ContinuousCornerFrame : public QWidget {
    Q_OBJECT
public:
    ContinuousCornerFrame(double radius, QWidget* parent = nullptr);

    void setFill(std::function<QColor()> fill);
    // The colour around the frame, painted outside the outline over whatever the children drew there.
    void setBackdrop(std::function<QColor()> backdrop);
    // A border of `width` along the inside of the outline; no colour, no border.
    void setBorder(std::function<QColor()> color, double width = 1);

    double radius() const { return radius_; }
    QPainterPath outline() const;
    QPainterPath borderOutline() const;
    QColor fillColor() const { return fill_ ? fill_() : QColor(Qt::transparent); }
    QColor backdropColor() const { return backdrop_ ? backdrop_() : QColor(Qt::transparent); }
    QColor borderColor() const { return border_ ? border_() : QColor(Qt::transparent); }
    double borderWidth() const { return border_ ? borderWidth_ : 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    void placeCover();

    double radius_;
    std::function<QColor()> fill_;
    std::function<QColor()> backdrop_;
    std::function<QColor()> border_;
    double borderWidth_ = 1;
    QWidget* cover_ = nullptr;
};

}  // namespace tessaril::ui

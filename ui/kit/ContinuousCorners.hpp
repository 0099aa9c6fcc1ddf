#pragma once

#include <QPainterPath>
#include <QRectF>

// Rounded rectangles with continuous corners: the curvature eases in along each edge instead of starting
// abruptly as a quarter circle does, so a corner of radius r reaches about 1.53 r along both edges. Used
// where a design asks for the continuous corner style.
namespace tessaril::ui {

// The closed outline of `rect` with continuous corners of `radius`. The radius shrinks when the rectangle is
// too small for the whole curve; zero or less gives the plain rectangle.
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);

// The same with a radius per corner; a corner of radius zero or less stays square.
struct CornerRadii {
    double topLeft = 0;
    double topRight = 0;
    double bottomRight = 0;
    double bottomLeft = 0;
};
QPainterPath continuousRoundedRect(const QRectF& rect, CornerRadii radii);

// How far along each edge a corner of `radius` curves before the edge runs straight.
double continuousCornerReach(double radius);

}  // namespace tessaril::ui

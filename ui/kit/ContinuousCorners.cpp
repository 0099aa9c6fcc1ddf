#include "ui/kit/ContinuousCorners.hpp"

#include <algorithm>
#include <array>

namespace tessaril::ui {

namespace {

// How far along both edges the curve of one corner reaches, in radii.
constexpr double kReach = 1.52866483;

// One corner as offsets in radii: `along` back along the edge that arrives at the corner, `across` along
// the edge that leaves it. Two cubic pieces joined by a short straight piece around a circular middle.
struct CornerPoint {
  double along;
  double across;
};
constexpr std::array<CornerPoint, 11> kCorner{{
    {kReach, 0},
    {1.08849323, 0}, {0.86840689, 0}, {0.66993427, 0.06549600},
    {0.63149399, 0.07491100},
    {0.37282392, 0.16905899}, {0.16906013, 0.37282401}, {0.07491176, 0.63149399},
    {0.06549569, 0.66993493},
    {0, 0.86840701}, {0, 1.08849299},
}};

}  // namespace

double continuousCornerReach(double radius) { return std::max(0.0, radius) * kReach; }

QPainterPath continuousRoundedRect(const QRectF& rect, double radius) {
  return continuousRoundedRect(rect, CornerRadii{radius, radius, radius, radius});
}

QPainterPath continuousRoundedRect(const QRectF& rect, CornerRadii radii) {
  QPainterPath path;
  const QRectF box = rect.normalized();
  const double largest = std::min(box.width(), box.height()) / 2 / kReach;
  const auto fitted = [largest](double radius) { return std::max(0.0, std::min(radius, largest)); };
  struct Corner {
    QPointF at;
    QPointF back;  // unit vector back along the arriving edge
    QPointF on;    // unit vector along the leaving edge
    double r;
  };
  // Clockwise on screen (y down), starting with the top right corner.
  const Corner corners[] = {
      {box.topRight(), {-1, 0}, {0, 1}, fitted(radii.topRight)},
      {box.bottomRight(), {0, -1}, {-1, 0}, fitted(radii.bottomRight)},
      {box.bottomLeft(), {1, 0}, {0, -1}, fitted(radii.bottomLeft)},
      {box.topLeft(), {0, 1}, {1, 0}, fitted(radii.topLeft)},
  };
  if (std::all_of(std::begin(corners), std::end(corners), [](const Corner& c) { return c.r <= 0; })) {
    path.addRect(box);
    return path;
  }
  const auto point = [](const Corner& corner, CornerPoint p) {
    return corner.at + corner.back * (p.along * corner.r) + corner.on * (p.across * corner.r);
  };
  path.moveTo(point(corners[3], {0, kReach}));
  for (const Corner& corner : corners) {
    if (corner.r <= 0) {
      path.lineTo(corner.at);
      continue;
    }
    path.lineTo(point(corner, kCorner[0]));
    path.cubicTo(point(corner, kCorner[1]), point(corner, kCorner[2]), point(corner, kCorner[3]));
    path.lineTo(point(corner, kCorner[4]));
    path.cubicTo(point(corner, kCorner[5]), point(corner, kCorner[6]), point(corner, kCorner[7]));
    path.lineTo(point(corner, kCorner[8]));
    path.cubicTo(point(corner, kCorner[9]), point(corner, kCorner[10]), point(corner, {0, kReach}));
  }
  path.closeSubpath();
  return path;
}

}  // namespace tessaril::ui

/*
 * Paints a shape's background in one of two ways, chosen from the accessibility settings on every
 * call: a plain fill with a stronger border, or two translucent layers with a hairline. Painter
 * state is saved and restored around it.
 */
#include "ui/kit/Glass.hpp"

#include <QPainter>
#include <QPen>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// A border of `width` along the inside of `shape`: stroked at twice the width and clipped to the shape.
void strokeInside(QPainter& painter, const QPainterPath& shape, const QColor& colour, double width) {
    painter.save();
    // Half of the doubled stroke falls outside the shape and is clipped away: a width of 0.5
    // strokes 1 and shows 0.5. Intersecting keeps a clip the caller has already set.
    painter.setClipPath(shape, Qt::IntersectClip);
    QPen pen(colour, 2 * width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.strokePath(shape, pen);
    painter.restore();
}

}  // namespace

QColor glassMaterialColor() { return palette::withOpacity(palette::themeChromeColor(), 0.6); }

void paintGlass(QPainter& painter, const QPainterPath& shape, const QColor& base, GlassRole role) {
    const auto& prefs = AccessibilityPrefs::shared();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (prefs.reduceTransparency() || prefs.increaseContrast()) {
        painter.fillPath(shape, base);
        strokeInside(painter, shape, palette::withOpacity(palette::primaryText(), prefs.increaseContrast() ? 0.6 : 0.16), 1);
    } else {
        // With opaque colours, navigation lets 0.2 × 0.4 = 0.08 of the backdrop through, floating
        // 0.65 × 0.4 = 0.26.
        painter.fillPath(shape, palette::withOpacity(base, role == GlassRole::navigation ? 0.8 : 0.35));
        painter.fillPath(shape, glassMaterialColor());
        strokeInside(painter, shape, palette::withOpacity(palette::primaryText(), 0.1), 0.5);
    }
    painter.restore();
}

}  // namespace tessaril::ui

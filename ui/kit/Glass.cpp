#include "ui/kit/Glass.hpp"

#include <QPainter>
#include <QPen>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

void paintGlass(QPainter& painter, const QPainterPath& shape, const QColor& base, GlassRole role) {
    const auto& prefs = AccessibilityPrefs::shared();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (prefs.reduceTransparency() || prefs.increaseContrast()) {
        painter.fillPath(shape, base);
        QPen border(palette::withOpacity(palette::primaryText(), prefs.increaseContrast() ? 0.6 : 0.16), 1);
        painter.strokePath(shape, border);
    } else {
        painter.fillPath(shape, palette::withOpacity(base, role == GlassRole::navigation ? 0.96 : 0.8));
        QPen hairline(palette::withOpacity(palette::primaryText(), 0.1), 0.5);
        painter.strokePath(shape, hairline);
    }
    painter.restore();
}

}  // namespace tessaril::ui

/*
 * Lays a child widget over its whole parent and resizes it with the parent through an event
 * filter, while each repaint draws one gradient band per edge in the chrome colour read at that
 * moment.
 */
#include "ui/browser/ContentViewportEdgeFade.hpp"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

ContentViewportEdgeFade::ContentViewportEdgeFade(QWidget* parent) : QWidget(parent) {
    setObjectName("browser.edgeFade");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Decoration only: assistive tools read the content under it, never the fade itself.
    letChildrenHideFromAccessibility(parent);
    setHiddenFromAccessibility(this, true);
    // A child gets no event when its parent is resized, so the filter is what keeps the fade on
    // the edges.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    lower();  // the page's own controls on the content (rename field, heart) stay above it
    show();
}

QColor ContentViewportEdgeFade::edgeColor() { return palette::themeChromeColor(); }

bool ContentViewportEdgeFade::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void ContentViewportEdgeFade::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor full = edgeColor();
    // Same colour at alpha 0, so only the opacity changes along a band.
    QColor clear = full;
    clear.setAlpha(0);
    const QRect area = rect();
    // Half the width and height cap the bands so opposite ones never overlap: an area of 200 × 30
    // gives min(24, 100, 15) = 15. An area under 2 points either way gives 0 and draws nothing.
    const int length = std::min({fadeLength, area.width() / 2, area.height() / 2});
    if (length <= 0) return;
    const auto fade = [&](const QRect& band, QPointF from, QPointF to) {
        QLinearGradient gradient(from, to);
        gradient.setColorAt(0, full);
        gradient.setColorAt(1, clear);
        painter.fillRect(band, gradient);
    };
    const QRect top(area.left(), area.top(), area.width(), length);
    // QRect::bottom() is the last row inside, hence the + 1: at height 100 and length 24 the band
    // starts at 99 + 1 - 24 = 76.
    const QRect bottom(area.left(), area.bottom() + 1 - length, area.width(), length);
    const QRect leading(area.left(), area.top(), length, area.height());
    const QRect trailing(area.right() + 1 - length, area.top(), length, area.height());
    fade(top, top.topLeft(), top.bottomLeft());
    fade(bottom, QPointF(bottom.left(), bottom.bottom() + 1), bottom.topLeft());
    fade(leading, leading.topLeft(), leading.topRight());
    fade(trailing, QPointF(trailing.right() + 1, trailing.top()), trailing.topLeft());
}

}  // namespace tessaril::ui::browser

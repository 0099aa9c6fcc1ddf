/*
 * The constructor installs this widget as an event filter on its pane, and from then on resizes,
 * new children and shows of the pane reposition or restack it with no call from outside. Painting
 * then covers whatever the pane and its other children drew in the corners.
 */
#include "ui/editor/MarkdownPaneOutline.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

MarkdownPaneOutline::MarkdownPaneOutline(QWidget* pane, double radius, double borderOpacity)
    : QWidget(pane), radius_(radius), borderOpacity_(borderOpacity) {
    // The name is derived here once, so the pane needs its own object name before the outline is
    // made.
    setObjectName(pane->objectName() + QStringLiteral(".outline"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(pane->rect());
    pane->installEventFilter(this);
    raise();
}

bool MarkdownPaneOutline::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent()) {
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        // Scroll bars and other children made later must stay below the outline.
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::Show) raise();
    }
    return QWidget::eventFilter(watched, event);
}

void MarkdownPaneOutline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), radius_);
    QPainterPath whole;
    whole.addRect(QRectF(rect()));
    // The card the pane sits on shows in the corners.
    painter.fillPath(whole.subtracted(shape), palette::themeChromeColor());
    if (borderOpacity_ <= 0) return;
    // The 1-wide pen is centred on its path: set in by 0.5, the line fills exactly the outermost
    // point instead of losing half its width at the widget's edge. The radius shrinks by the same
    // 0.5.
    const QPainterPath inner = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5);
    painter.setPen(QPen(palette::withOpacity(palette::primaryText(), borderOpacity_), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(inner);
}

}  // namespace tessaril::ui::editor

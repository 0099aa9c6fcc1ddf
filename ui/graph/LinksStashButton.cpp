// The Links page's stash button: the round count in the bottom right corner with its swell and tilt, and a
// drop target for graph items.

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/graph/LinksPageView_impl.hpp"

namespace tessaril::ui::links {

using namespace view_detail;

StashButton::StashButton(LinksPageView& page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName("links.stashButton");
    setAttribute(Qt::WA_TranslucentBackground);
    setAcceptDrops(true);
    setFixedSize(104, 104);
    setMouseTracking(true);
    setAccessibleName(text("收纳箱"));
    setFocusPolicy(Qt::TabFocus);
}

void StashButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    auto& model = page_.model();
    // While the stash drawer is open the button shrinks into the bottom-right corner and fades.
    const double presence = page_.stashButtonPresence();
    p.setOpacity(std::clamp(presence, 0.0, 1.0));
    p.translate(width() + 18 * (1 - presence), height() + 18 * (1 - presence));
    p.scale(std::max(presence, 0.01), std::max(presence, 0.01));
    p.translate(-width(), -height());
    const double scale = page_.stashButtonScale();
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    p.rotate(page_.stashButtonRotation());
    const QRectF circle(-43, -43, 86, 86);
    // The soft shadow disc under the glass: wider, darker and lower while the pointer or a drag is over it.
    const bool raised = hovered_ || model.stashDropTargeted;
    const double shadowRadius = raised ? 51 : 47;
    const double shadowOpacity = raised ? 0.12 : 0.08;
    const QPointF shadowCentre(0, raised ? 4 : 2);
    QRadialGradient shadow(shadowCentre, shadowRadius);
    const auto black = [&](double alpha) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha * shadowOpacity)); };
    shadow.setColorAt(0, black(1));
    shadow.setColorAt(raised ? 0.72 : 0.86, black(1));
    shadow.setColorAt(raised ? 0.9 : 0.96, black(0.35));
    shadow.setColorAt(1, black(0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(shadowCentre, shadowRadius, shadowRadius);
    QPainterPath path;
    path.addEllipse(circle);
    paintGlass(p, path, themePanelSurfaceColor(), GlassRole::floating);
    if (model.stashDropTargeted) {
        p.setPen(QPen(accent(), 4));
        p.drawEllipse(circle);
        p.setPen(QPen(withOpacity(accent(), 0.65), 2));
        p.drawEllipse(QRectF(-50, -50, 100, 100));
    } else if (hasFocus()) {
        p.setPen(QPen(accent(), 2));
        p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    } else {
        p.setPen(QPen(withOpacity(secondaryText(), 0.16), 0.5));
        p.drawEllipse(circle);
    }
    p.setPen(primaryText());
    p.setFont(uiFont(15));
    paintCount(p, QRectF(-43, -22, 86, 22));
    p.setFont(uiFont(11, QFont::DemiBold));
    p.drawText(QRectF(-43, 3, 86, 18), Qt::AlignHCenter | Qt::AlignTop, text("收纳箱"));
}

// The count as a numeric text changing upwards: the digits that differ from the number before rise out while
// the new ones rise in from below, the others slide to their new places; a number of another length is
// replaced whole. Progress comes from the page's spring (it passes 1 briefly; the fades hold at their ends).
void StashButton::paintCount(QPainter& p, const QRectF& box) const {
    const auto transition = page_.stashCountTransition();
    const QString to = QLocale().toString(transition.to);
    const QString from = QLocale().toString(transition.from);
    const double t = transition.progress;
    const QFontMetricsF metrics(p.font());
    const double baseline = box.bottom() - metrics.descent();
    // Where each character of a centred text starts.
    const auto starts = [&](const QString& text) {
        std::vector<double> x;
        double at = box.center().x() - metrics.horizontalAdvance(text) / 2;
        for (const QChar c : text) {
            x.push_back(at);
            at += metrics.horizontalAdvance(c);
        }
        return x;
    };
    if (t == 1.0) {
        p.drawText(QPointF(starts(to).front(), baseline), to);
        return;
    }
    p.save();
    p.setClipRect(box.adjusted(0, -4, 0, 4));
    const double rise = metrics.height() * 0.7;
    const double fadeIn = std::clamp(t, 0.0, 1.0);
    const QColor ink = p.pen().color();
    const auto drawAt = [&](const QString& text, double x, double dy, double opacity) {
        QColor colour = ink;
        colour.setAlphaF(static_cast<float>(ink.alphaF() * opacity));
        p.setPen(colour);
        p.drawText(QPointF(x, baseline + dy), text);
    };
    const auto toX = starts(to);
    const auto fromX = starts(from);
    const bool sameLength = to.size() == from.size();
    for (qsizetype i = 0; i < to.size(); ++i) {
        if (sameLength && to[i] == from[i]) {
            drawAt(to[i], fromX[i] + (toX[i] - fromX[i]) * t, 0, 1);
        } else {
            drawAt(to[i], toX[i], rise * (1 - t), fadeIn);
            if (sameLength) drawAt(from[i], fromX[i], -rise * t, 1 - fadeIn);
        }
    }
    if (!sameLength)
        for (qsizetype i = 0; i < from.size(); ++i) drawAt(from[i], fromX[i], -rise * t, 1 - fadeIn);
    p.restore();
}

bool StashButton::onCircle(QPointF point) const {
    return std::hypot(point.x() - width() / 2.0, point.y() - height() / 2.0) <= 43;
}

void StashButton::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    if (hovered)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    page_.model().setStashHovered(hovered);
}

void StashButton::enterEvent(QEnterEvent* event) {
    setHovered(onCircle(event->position()));
}
void StashButton::leaveEvent(QEvent*) {
    setHovered(false);
}
void StashButton::mouseMoveEvent(QMouseEvent* event) {
    setHovered(onCircle(event->position()));
}

void StashButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onCircle(event->position())) page_.model().openStashDrawer();
}

void StashButton::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!press || event->modifiers() != Qt::NoModifier || event->isAutoRepeat()) return QWidget::keyPressEvent(event);
    page_.model().openStashDrawer();
}

void StashButton::dragEnterEvent(QDragEnterEvent* event) {
    if (droppedGraphItems(event->mimeData()) && !page_.model().activeGraphDragItemIDs().empty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void StashButton::dragMoveEvent(QDragMoveEvent* event) {
    auto& model = page_.model();
    const bool incoming = model.isGraphDragIncoming(std::nullopt);
    if (incoming != model.stashDropTargeted) {
        model.stashDropTargeted = incoming;
        model.setStashHovered(incoming);
    }
    update();
    proposeGraphDrop(event, incoming, false);
}

void StashButton::dragLeaveEvent(QDragLeaveEvent*) {
    endDropTarget();
    update();
}

void StashButton::endDropTarget() {
    // The wiggle follows "hovered or targeted": a drag that leaves lets the button ease back.
    auto& model = page_.model();
    if (!model.stashDropTargeted) return;
    model.stashDropTargeted = false;
    model.setStashHovered(hovered_);
}

void StashButton::dropEvent(QDropEvent* event) {
    auto& model = page_.model();
    endDropTarget();
    if (model.isGraphDragIncoming(std::nullopt) &&
        model.receiveDrawerDrop(event->mimeData()->data(kGraphItemsMime).toStdString(), std::nullopt))
        proposeGraphDrop(event, true, false);
    else
        event->ignore();
    update();
}

}  // namespace tessaril::ui::links

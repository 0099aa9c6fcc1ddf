#include "ui/browser/QuickFavoriteButton.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

QString localizedText(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

}  // namespace

QuickFavoriteButton::QuickFavoriteButton(QWidget* parent) : QToolButton(parent) {
    setObjectName("item.favorite.quick");
    setFixedSize(sizeHint());
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setState(false, false);
}

void QuickFavoriteButton::setState(bool isFavorite, bool isPending) {
    const QString action = localizedText(isFavorite ? "取消收藏" : "收藏");
    const QString description = localizedText(isFavorite ? "已收藏" : "未收藏");
    // The page sets the state on each of its repaints: a repaint of the button would repaint the page beneath
    // it, so an unchanged state changes nothing.
    if (isFavorite == isFavorite_ && isPending == testAttribute(Qt::WA_ForceDisabled) && toolTip() == action &&
        accessibleName() == action && accessibleDescription() == description)
        return;
    isFavorite_ = isFavorite;
    setEnabled(!isPending);
    setToolTip(action);
    setAccessibleName(action);
    setAccessibleDescription(description);
    update();
}

void QuickFavoriteButton::mouseDoubleClickEvent(QMouseEvent* event) {
    // The first click of the pair already toggled: the release that ends the pair clicks nothing.
    swallowRelease_ = true;
    event->accept();
}

void QuickFavoriteButton::mouseReleaseEvent(QMouseEvent* event) {
    if (swallowRelease_ && event->button() == Qt::LeftButton) {
        swallowRelease_ = false;
        setDown(false);
        event->accept();
        return;
    }
    QToolButton::mouseReleaseEvent(event);
}

void QuickFavoriteButton::enterEvent(QEnterEvent* event) {
    QToolButton::enterEvent(event);
    hovered_ = true;
    update();
}

void QuickFavoriteButton::leaveEvent(QEvent* event) {
    QToolButton::leaveEvent(event);
    hovered_ = false;
    update();
}

void QuickFavoriteButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = isFavorite_ ? palette::accent() : palette::secondaryText();
    // A soft disc behind the heart keeps it readable over any picture.
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::withOpacity(palette::themeChromeColor(), hovered_ || hasFocus() ? 0.95 : 0.8));
    painter.drawEllipse(QRectF(rect()).adjusted(3, 3, -3, -3));
    if (hasFocus()) {
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    // The heart on a 24-unit grid, 12 points (15 while hovered) wide, filled for a favourite.
    const double size = hovered_ ? 15 : 12;
    painter.save();
    painter.translate(QPointF(rect().center()) + QPointF(0.5, 0.5) - QPointF(size / 2, size / 2));
    painter.scale(size / 24.0, size / 24.0);
    const QPainterPath heart = heartGlyphPath();
    const QColor shown = isEnabled() ? tint : palette::withOpacity(tint, 0.5);
    painter.setPen(QPen(shown, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(isFavorite_ ? QBrush(shown) : QBrush(Qt::NoBrush));
    painter.drawPath(heart);
    painter.restore();
}

}  // namespace tessaril::ui::browser

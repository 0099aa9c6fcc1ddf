#include "ui/browser/QuickFavoriteButton.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "localization/L10n.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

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
    hoverAnimation_ = new QVariantAnimation(this);
    hoverAnimation_->setEasingCurve(easeOutCurve());
    connect(hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        hover_ = value.toDouble();
        update();
    });
    setState(false, false);
}

void QuickFavoriteButton::setState(bool isFavorite, bool isPending) {
    const QString action = localizedText(isFavorite ? "取消收藏" : "收藏");
    const QString description = localizedText(isFavorite ? "已收藏" : "未收藏");
    // The page sets the state on each of its repaints: a repaint of the button would repaint the page beneath
    // it, so an unchanged state changes nothing.
    if (isFavorite == isFavorite_ && isPending == testAttribute(Qt::WA_ForceDisabled) && attachedTooltip(this) == action &&
        accessibleName() == action && accessibleDescription() == description)
        return;
    isFavorite_ = isFavorite;
    setEnabled(!isPending);
    attachTooltip(this, action, TooltipPlacement::bottom);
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
    animateHover(true);
}

void QuickFavoriteButton::leaveEvent(QEvent* event) {
    QToolButton::leaveEvent(event);
    hovered_ = false;
    animateHover(false);
}

void QuickFavoriteButton::animateHover(bool hovered) {
    // Eased out over 0.12 s in every setting, reduce motion included: the heart grows in place and goes
    // nowhere, and a jump would be the harsher change.
    hoverAnimation_->stop();
    hoverAnimation_->setStartValue(hover_);
    hoverAnimation_->setEndValue(hovered ? 1.0 : 0.0);
    hoverAnimation_->setDuration(120);
    hoverAnimation_->start();
}

void QuickFavoriteButton::paintHeart(QPainter& painter, const QRectF& frame, bool isFavorite, bool isEnabled,
                                     double hover) {
    const QColor tint = isFavorite ? palette::accent() : palette::secondaryText();
    const QColor shown = isEnabled ? tint : palette::withOpacity(tint, 0.5);
    // The heart glyph on its 24-unit grid, 12 points wide at rest, scaled by up to 1.25 about the centre.
    const double size = 12 * (1 + 0.25 * hover);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(frame.center() - QPointF(size / 2, size / 2));
    painter.scale(size / 24.0, size / 24.0);
    const QPainterPath heart = heartGlyphPath();
    const double unit = 24.0 / size;  // one point in glyph units
    if (hover > 0) {
        // A grey shadow of radius 1 around the heart, as strong as the hover has come.
        QColor grey(128, 128, 128);
        grey.setAlphaF(float(0.8 * hover * 0.5));
        painter.setPen(QPen(grey, 2.4 + 2 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(grey);
        painter.drawPath(heart);
        painter.setPen(QPen(grey, 2.4 + unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(heart);
    }
    painter.setPen(QPen(shown, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(isFavorite ? QBrush(shown) : QBrush(Qt::NoBrush));
    painter.drawPath(heart);
    painter.restore();
}

void QuickFavoriteButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hasFocus()) {  // the keyboard's place; the pointer's look is the hover
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    paintHeart(painter, QRectF(rect()), isFavorite_, isEnabled(), hover_);
}

}  // namespace tessaril::ui::browser

/*
 * Draws and hit-tests a small symbol button whose colours follow from two inputs, Qt's pressed
 * state and a hover flag kept by the enter and leave handlers. Painting and hit testing build the
 * same rounded path from the widget's rectangle, so a click counts where the fill is drawn. A
 * change of symbol or hover just asks for a repaint, and painting works out the colours anew.
 */
#include "ui/kit/RelationshipFindActionStyle.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {
constexpr int kSide = 24;
constexpr double kCornerRadius = 6;
constexpr double kSymbolSize = 12;
// Medium weight: the lucide stroke (2 on its 24 grid) thickened as the kit draws medium symbols elsewhere.
constexpr double kMediumSymbolStroke = 2.4;
constexpr double kDisabledOpacity = 0.45;
}  // namespace

RelationshipFindActionButton::RelationshipFindActionButton(std::string symbol, const QString& label, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setFixedSize(kSide, kSide);
    attachTooltip(this, label, TooltipPlacement::bottom);
    setAccessibleName(label);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void RelationshipFindActionButton::setSymbol(const std::string& symbol) {
    // An equal symbol returns early, so a caller may set it repeatedly without causing repaints.
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

QColor RelationshipFindActionButton::backgroundColor() const {
    if (isDown()) return palette::withOpacity(palette::accent(), 0.16);
    return palette::withOpacity(palette::primaryText(), hovered_ ? 0.10 : 0.045);
}

QColor RelationshipFindActionButton::foregroundColor() const {
    return isDown() ? palette::accent() : palette::secondaryText();
}

void RelationshipFindActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity holds for what is painted after it, so fill and symbol fade together.
    if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), kCornerRadius), backgroundColor());
    Symbols::paint(painter, QRectF(rect()), symbol_, kSymbolSize, foregroundColor(), kMediumSymbolStroke);
}

bool RelationshipFindActionButton::hitButton(const QPoint& pos) const {
    // Half a pixel is added to test the pixel's centre: pixel (0, 0) is tested at (0.5, 0.5),
    // which the rounded corner cuts away.
    return continuousRoundedRect(QRectF(rect()), kCornerRadius).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void RelationshipFindActionButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RelationshipFindActionButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace tessaril::ui

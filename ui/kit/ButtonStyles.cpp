/*
 * Implements one button class whose style value selects its metrics, colours, outline and hover
 * behaviour. Size hints are built from the label font, the title and a padding per style; painting
 * and hit testing then work from the actual size, eliding or wrapping the title when the button is
 * narrower than its hint. Hover is tracked against the drawn outline and not the rectangle, and it
 * feeds the tint, the cursor and the shadow. A new style needs a case in each of the switches,
 * which have to agree on padding and corner radius.
 */
#include "ui/kit/ButtonStyles.hpp"

#include <QEvent>
#include <QEnterEvent>
#include <QHoverEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

QPainterPath rounded(const QRectF& rect, double radius) { return continuousRoundedRect(rect, radius); }

}  // namespace

KitButton::KitButton(ButtonStyle style, const QString& title, QWidget* parent) : QAbstractButton(parent), style_(style) {
    setText(title);
    setAccessibleName(title);
    // Makes Qt send the hover moves that event() uses to follow the pointer across the outline.
    setAttribute(Qt::WA_Hover);
    // Reached with Tab only, so a click does not take the focus from where the user was typing.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (style == ButtonStyle::pagePrimary) {
        // Only this style gets an effect; for the others shadow_ stays null, which updateShadow()
        // checks first. The button owns the effect once it is set.
        shadow_ = new QGraphicsDropShadowEffect(this);
        shadow_->setBlurRadius(5);
        shadow_->setOffset(0, 1);
        setGraphicsEffect(shadow_);
        updateShadow();
    }
}

void KitButton::updateShadow() {
    if (!shadow_) return;
    // The accent is read again on each call, so a theme change reaches the shadow through
    // changeEvent().
    shadow_->setColor(palette::withOpacity(palette::accent(), 0.24));
    shadow_->setEnabled(hovered_ && isEnabled());
}

void KitButton::setSymbol(const std::string& symbol, double size) {
    if (symbol == symbol_ && size == symbolSize_) return;
    // Measured before the members change, so that layout is redone only when the reserved width
    // differs. Swapping one symbol for another of the same size just repaints.
    const int room = symbolRoom();
    symbol_ = symbol;
    symbolSize_ = size;
    if (symbolRoom() != room) updateGeometry();
    update();
}

// The width kept for a symbol beside the title: its size rounded up plus a gap of 5, so the
// default 12 gives 17 and 13.5 gives 19. The icon style draws its symbol without a title and
// reserves nothing here.
int KitButton::symbolRoom() const {
    if (style_ != ButtonStyle::compactSecondary || symbol_.empty()) return 0;
    return static_cast<int>(std::ceil(symbolSize_ > 0 ? symbolSize_ : 12)) + 5;
}

void KitButton::setLabelFont(const QFont& font) {
    labelFont_ = font;
    updateGeometry();
    update();
}

QFont KitButton::labelFont() const {
    // A font set through setLabelFont() wins over both the link's own font and the style's.
    if (labelFont_) return *labelFont_;
    // A link takes the font its caller gives it.
    if (style_ == ButtonStyle::hoverLink && testAttribute(Qt::WA_SetFont)) return font();
    switch (style_) {
    case ButtonStyle::compactSecondary: return uiFont(12, QFont::Medium);
    case ButtonStyle::smallControl: return uiFont(11, QFont::Medium);
    case ButtonStyle::pagePrimary: return uiFont(12, QFont::DemiBold);
    default: return uiFont(13, QFont::Medium);
    }
}

// The width added to the text here has to match titlePadding(), because eliding and wrapping
// subtract it again. A compact button with a title 50 wide and a symbol of 12 asks for 50 + 26 +
// 17 = 93, above its minimum of 68.
QSize KitButton::sizeHint() const {
    const int textWidth = QFontMetrics(labelFont()).horizontalAdvance(text());
    const int textHeight = QFontMetrics(labelFont()).height();
    switch (style_) {
    case ButtonStyle::secondary:
    case ButtonStyle::destructive: return {std::max(90, textWidth + 24), 36};
    case ButtonStyle::compactSecondary: return {std::max(68, textWidth + 26 + symbolRoom()), 26};
    case ButtonStyle::icon: return {28, 28};
    case ButtonStyle::hoverLink: return {textWidth, textHeight};
    case ButtonStyle::smallControl: return {textWidth + 18, textHeight + 8};
    case ButtonStyle::pagePrimary: return {textWidth + 32, 28};
    }
    return {};
}

QSize KitButton::minimumSizeHint() const {
    // Wrapping is tested before eliding, so a button with both set may shrink to its longest word.
    if (wrapsTitle_) {
        // As narrow as the longest word.
        int widest = 0;
        const QFontMetrics metrics(labelFont());
        for (const QString& word : text().split(u' ', Qt::SkipEmptyParts)) widest = std::max(widest, metrics.horizontalAdvance(word));
        const QSize full = sizeHint();
        // Capped at the full width, so the minimum does not exceed the size hint when one word is
        // the whole title.
        return {std::min(full.width(), widest + titlePadding()), full.height()};
    }
    if (!elidesTitle_) return QAbstractButton::minimumSizeHint();
    // Room for a few letters and the ellipsis.
    const QSize full = sizeHint();
    const int least = QFontMetrics(labelFont()).horizontalAdvance(QStringLiteral("MM…")) + titlePadding();
    // A title shorter than the sample text keeps its full width as the minimum.
    return {std::min(full.width(), least), full.height()};
}

void KitButton::setTitleAlignment(Qt::Alignment alignment) {
    titleAlignment_ = alignment;
    update();
}

// The part of sizeHint()'s width that is not title, both sides together; painting uses half of it
// at each side.
int KitButton::titlePadding() const {
    switch (style_) {
    case ButtonStyle::secondary:
    case ButtonStyle::destructive: return 24;
    case ButtonStyle::compactSecondary: return 26 + symbolRoom();
    case ButtonStyle::smallControl: return 18;
    case ButtonStyle::pagePrimary: return 32;
    default: return 0;
    }
}

void KitButton::setElidesTitle(bool elides) {
    if (elides == elidesTitle_) return;
    elidesTitle_ = elides;
    // A fixed policy would hold the button at its hint; Preferred lets a layout squeeze it, which
    // is when eliding starts.
    setSizePolicy(elides ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
    updateElisionTooltip();
    update();
}

void KitButton::setWrapsTitle(bool wraps) {
    if (wraps == wrapsTitle_) return;
    wrapsTitle_ = wraps;
    QSizePolicy policy(wraps ? QSizePolicy::Preferred : QSizePolicy::Fixed, wraps ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    // Layouts ask heightForWidth() only when the policy carries this flag.
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

QRect KitButton::wrappedTitleBounds(int width) const {
    // At least 1, so that a button narrower than its padding still gives a valid rectangle.
    const int room = std::max(1, width - titlePadding());
    // The rectangle is far taller than a title needs, so only the width decides where lines break.
    return QFontMetrics(labelFont()).boundingRect(QRect(0, 0, room, 100000), Qt::AlignHCenter | Qt::TextWordWrap, text());
}

bool KitButton::hasHeightForWidth() const { return wrapsTitle_; }

int KitButton::heightForWidth(int width) const {
    const int single = sizeHint().height();
    if (!wrapsTitle_ || width >= sizeHint().width()) return single;
    // The style's height for one line; each further line adds a line of text.
    const int lineHeight = QFontMetrics(labelFont()).lineSpacing();
    // A page button 28 high with a line spacing of 15 and three lines becomes 28 + 2 × 15 = 58.
    return single + (std::max(1, titleLineCount(width)) - 1) * lineHeight;
}

int KitButton::titleLineCount() const { return titleLineCount(width()); }

int KitButton::titleLineCount(int width) const {
    if (!wrapsTitle_ || width >= sizeHint().width()) return 1;
    const int lineHeight = QFontMetrics(labelFont()).lineSpacing();
    // Half a line is added so that the division rounds to the nearest count: bounds 44 high with a
    // spacing of 15 give 51 / 15 = 3, where plain division would give 2.
    return std::max(1, (wrappedTitleBounds(width).height() + lineHeight / 2) / lineHeight);
}

QString KitButton::shownTitle() const {
    // At the hinted width or wider the title fits as it is, so no rounding in the metrics can cut
    // it.
    if (!elidesTitle_ || width() >= sizeHint().width()) return text();
    return QFontMetrics(labelFont()).elidedText(text(), Qt::ElideRight, std::max(0, width() - titlePadding()));
}

void KitButton::updateElisionTooltip() {
    if (!elidesTitle_) return;
    // The tooltip carries the full title only while the button shows a shortened one; otherwise
    // the text passed is empty.
    attachTooltip(this, shownTitle() != text() ? text() : QString(), TooltipPlacement::bottom);
}

void KitButton::resizeEvent(QResizeEvent* event) {
    // The width decides whether the title is cut, so each resize has to refresh the tooltip.
    updateElisionTooltip();
    QAbstractButton::resizeEvent(event);
}

// Strength of the overlay that paintLook() lays over the fill, with pressed taking precedence over
// hovered. A small control has no pressed value here because paintLook() shows the press as a
// change of brightness.
double KitButton::tintOpacity() const {
    const bool enabled = isEnabled();
    switch (style_) {
    case ButtonStyle::secondary:
    case ButtonStyle::destructive:
    case ButtonStyle::icon: return !enabled ? 0 : isDown() ? 0.16 : hovered_ ? 0.10 : 0;
    case ButtonStyle::compactSecondary: return !enabled ? 0 : isDown() ? 0.18 : hovered_ ? 0.12 : 0;
    case ButtonStyle::smallControl: return hovered_ ? 0.14 : 0.08;
    case ButtonStyle::pagePrimary: return isDown() ? 0.16 : hovered_ ? 0.08 : 0;  // darkening of the capsule
    case ButtonStyle::hoverLink: return 0;
    }
    return 0;
}

void KitButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A link is painted directly even when disabled, so it does not get the faded layer below.
    if (isEnabled() || style_ == ButtonStyle::hoverLink) {
        painter.setRenderHint(QPainter::Antialiasing);
        paintLook(painter);
        return;
    }
    // A disabled button fades as one picture: where its label lies over its fill, the two together are drawn
    // at the disabled strength, not each of them on its own.
    const qreal ratio = devicePixelRatioF();
    // The layer is sized in device pixels to stay sharp: 100 × 28 at a ratio of 1.5 becomes 150 ×
    // 42. Setting the same ratio on it lets paintLook() go on working in logical units.
    QImage layer((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the layer is drawn onto the button.
        QPainter look(&layer);
        look.setRenderHint(QPainter::Antialiasing);
        paintLook(look);
    }
    painter.setOpacity(disabledOpacity);
    painter.drawImage(QPointF(0, 0), layer);
}

void KitButton::paintLook(QPainter& painter) {
    const QRectF frame(rect());
    const double tint = tintOpacity();
    QColor textColour = palette::primaryText();
    switch (style_) {
    case ButtonStyle::secondary: {
        painter.fillPath(rounded(frame, 16), palette::themeChromeColor());
        painter.fillPath(rounded(frame, 16), palette::withOpacity(palette::primaryText(), tint));
        // A pen of width 1 is centred on its path, so the path moves in by half a pixel to keep
        // the border inside the widget; the radius shrinks by the same half to stay parallel to
        // the fill.
        painter.strokePath(rounded(frame.adjusted(0.5, 0.5, -0.5, -0.5), 15.5), QPen(palette::themeBorderColor(), 1));
        break;
    }
    case ButtonStyle::compactSecondary:
        painter.fillPath(rounded(frame, 13), palette::themePanelSurfaceColor());
        painter.fillPath(rounded(frame, 13), palette::withOpacity(palette::primaryText(), tint));
        break;
    case ButtonStyle::destructive:
        painter.fillPath(rounded(frame, 16), palette::themeChromeColor());
        painter.fillPath(rounded(frame, 16), palette::withOpacity(palette::red(), tint));
        painter.strokePath(rounded(frame.adjusted(0.5, 0.5, -0.5, -0.5), 15.5), QPen(palette::withOpacity(palette::red(), 0.7), 1));
        textColour = palette::red();
        break;
    case ButtonStyle::icon:
        painter.fillPath(rounded(frame, 9), palette::withOpacity(palette::primaryText(), tint));
        Symbols::paint(painter, frame, symbol_, symbolSize_ > 0 ? symbolSize_ : 16, palette::primaryText());
        // Leaves before the label code, so an icon button's title serves only as text and
        // accessible name.
        return;
    case ButtonStyle::hoverLink: {
        QColor link = palette::accent();
        if (hovered_) link = palette::withBrightness(link, -0.12);
        // Pressing fades the text alone; the opacity goes back to 1 before the underline is drawn.
        painter.setOpacity(isDown() ? 0.75 : 1);
        painter.setPen(link);
        painter.setFont(labelFont());
        painter.drawText(frame, Qt::AlignCenter, shownTitle());
        if (hovered_) {
            painter.setOpacity(1);
            painter.fillRect(QRectF(0, frame.bottom() - 1, frame.width(), 1), palette::accent());
        }
        return;
    }
    case ButtonStyle::smallControl: {
        // Pressing darkens label, fill and border alike.
        const double brightness = isDown() ? -0.08 : 0;
        // The border is centred on the outline the fill covers.
        const QPainterPath shape = rounded(frame, 5);
        painter.fillPath(shape, palette::withBrightness(palette::withOpacity(palette::primaryText(), tint), brightness));
        painter.strokePath(shape, QPen(palette::withBrightness(palette::withOpacity(palette::themeBorderColor(), hovered_ ? 0.75 : 0.4),
                                                               brightness),
                                       1));
        textColour = palette::withBrightness(palette::primaryText(), brightness);
        break;
    }
    case ButtonStyle::pagePrimary: {
        // The tint is negated because for this style it is an amount of darkening, and a radius of
        // half the height makes the ends round.
        painter.fillPath(rounded(frame, frame.height() / 2), palette::withBrightness(palette::accent(), -tint));
        textColour = Qt::white;
        break;
    }
    }
    painter.setPen(textColour);
    painter.setFont(labelFont());
    // Several lines show the whole title, neither elided nor accompanied by a symbol. A wrapping
    // title that fits on one line falls through to the cases below.
    if (wrapsTitle_ && titleLineCount() > 1) {
        const double padding = titlePadding() / 2.0;
        painter.drawText(frame.adjusted(padding, 0, -padding, 0), Qt::AlignCenter | Qt::TextWordWrap, text());
        return;
    }
    if (const int room = symbolRoom(); room > 0) {
        // The symbol and the title centred as one group.
        const double side = room - 5;
        const QString title = shownTitle();
        // Limited to the width inside the padding. With a frame 100 wide, room 17 and a title of
        // 50, the group is 67, starts at 16.5, and its title starts at 33.5.
        const double group = std::min<double>(frame.width() - 26, room + QFontMetricsF(labelFont()).horizontalAdvance(title));
        const double left = frame.left() + (frame.width() - group) / 2;
        Symbols::paint(painter, QRectF(left, frame.center().y() - side / 2, side, side), symbol_, side, textColour);
        painter.drawText(QRectF(left + room, frame.top(), group - room, frame.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        return;
    }
    // Reached only for a single line without a symbol, so the alignment has no effect on the
    // layouts above.
    if (titleAlignment_ & (Qt::AlignLeft | Qt::AlignRight)) {
        const double padding = titlePadding() / 2.0;
        painter.drawText(frame.adjusted(padding, 0, -padding, 0), (titleAlignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter,
                         shownTitle());
        return;
    }
    painter.drawText(frame, Qt::AlignCenter, shownTitle());
}

// Repeats the outlines that paintLook() fills; a radius changed in one has to change in the other,
// or clicks and hover stop matching the picture. A link has no outline and takes its whole
// rectangle.
QPainterPath KitButton::hitShape() const {
    const QRectF frame(rect());
    switch (style_) {
    case ButtonStyle::secondary:
    case ButtonStyle::destructive: return rounded(frame, 16);
    case ButtonStyle::compactSecondary: return rounded(frame, 13);
    case ButtonStyle::icon: return rounded(frame, 9);
    case ButtonStyle::smallControl: return rounded(frame, 5);
    case ButtonStyle::pagePrimary: return rounded(frame, frame.height() / 2);
    case ButtonStyle::hoverLink: break;
    }
    QPainterPath whole;
    whole.addRect(frame);
    return whole;
}

bool KitButton::insideHitShape(const QPointF& position) const {
    // A pixel belongs to the shape when its centre does.
    return hitShape().contains(QPointF(std::floor(position.x()), std::floor(position.y())) + QPointF(0.5, 0.5));
}

bool KitButton::hitButton(const QPoint& position) const { return insideHitShape(position); }

void KitButton::setHovered(bool hovered) {
    // Pointer moves call this over and over, so an unchanged state must not cause a repaint.
    if (hovered == hovered_) return;
    hovered_ = hovered;
    if (style_ == ButtonStyle::smallControl) setCursor(hovered ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateShadow();
    update();
}

bool KitButton::event(QEvent* event) {
    // The pointer can cross a corner outside the shape before it reaches the shape itself.
    if (event->type() == QEvent::HoverMove) setHovered(insideHitShape(static_cast<QHoverEvent*>(event)->position()));
    return QAbstractButton::event(event);
}

void KitButton::enterEvent(QEnterEvent* event) {
    // Entering the rectangle is not yet hovering: at a rounded corner the pointer may still be
    // outside the outline.
    setHovered(insideHitShape(event->position()));
    QAbstractButton::enterEvent(event);
}

void KitButton::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void KitButton::changeEvent(QEvent* event) {
    // Enabling and a theme change both reach the shadow.
    updateShadow();
    if (event->type() == QEvent::EnabledChange) update();
    // A link can take its label font from the widget, so a new font changes its size hint; the
    // other styles do not read the widget's font.
    if (event->type() == QEvent::FontChange && style_ == ButtonStyle::hoverLink) {
        updateGeometry();
        update();
    }
    QAbstractButton::changeEvent(event);
}

}  // namespace tessaril::ui

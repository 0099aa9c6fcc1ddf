#pragma once

#include <QAbstractButton>
#include <QPainterPath>

#include <optional>
#include <string>

// The app's shared button looks, painted from the palette: no state change animates; a disabled button is
// drawn at 0.45 (with the exceptions each style names).
//   secondary         13 medium, 12 padding, at least 90 × 36, chrome fill tinted 0.10 hover / 0.16 pressed, border
//   compactSecondary  12 medium, 13 padding, at least 68 × 26, panel fill tinted 0.12 / 0.18, no border; an
//                     optional symbol before the title
//   destructive       red text, chrome fill tinted red, red border at 0.7
//   icon              28 × 28 symbol, radius 9, tinted 0.10 / 0.16, no base fill
//   hoverLink         accent text, underline while hovered, no disabled look of its own
//   smallControl      11 medium, 9 × 4 padding, radius 5, fill 0.14 hover / 0.08 (also disabled), border 0.75 / 0.4,
//                     pointing hand
//   pagePrimary       12 semibold white on an accent capsule 28 high, darker while hovered or pressed
class QGraphicsDropShadowEffect;

namespace tessaril::ui {

enum class ButtonStyle { secondary, compactSecondary, destructive, icon, hoverLink, smallControl, pagePrimary };

class KitButton : public QAbstractButton {
    Q_OBJECT
public:
    KitButton(ButtonStyle style, const QString& title, QWidget* parent = nullptr);
    // For the icon style: the design's symbol name, drawn at `size` (0: 16). The compact style draws it before
    // its title, in a square of `size` (0: the style's own 12) with 5 between them; an empty name draws none.
    void setSymbol(const std::string& symbol, double size = 0);
    const std::string& symbol() const { return symbol_; }  // test seam
    ButtonStyle style() const { return style_; }  // test seam
    bool isHovered() const { return hovered_; }
    // The outline that takes clicks and the pointer: the style's rounded shape, the whole label for a link.
    QPainterPath hitShape() const;
    // The tint opacity the look uses now (0 when disabled, pressed, hovered values as the style says).
    double tintOpacity() const;

    // Lets a row narrower than the title shrink the button: the title is then elided at its end and the
    // full title becomes the button's tooltip. Off by default (the button keeps its size).
    void setElidesTitle(bool elides);
    // Lets a row narrower than the title shrink the button by wrapping the title onto more lines at word
    // breaks; the button grows in height instead (for a button that stands alone in a narrow column).
    void setWrapsTitle(bool wraps);
    // Where the title sits between the style's paddings: centred unless told (a list of choices reads from
    // the leading edge).
    void setTitleAlignment(Qt::Alignment alignment);
    // The title's font in place of the style's own (a caller that gives the size and weight); QWidget's
    // font is not read by the styles.
    void setLabelFont(const QFont& font);
    // The font the title is drawn in.
    QFont labelFont() const;
    // The title as painted at the current width.
    QString shownTitle() const;
    // How many lines the title takes at the current width.
    int titleLineCount() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool hitButton(const QPoint& position) const override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void paintLook(QPainter& painter);  // the whole look at full strength
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int titlePadding() const;
    std::optional<QFont> labelFont_;
    Qt::Alignment titleAlignment_ = Qt::AlignCenter;
    void updateElisionTooltip();
    QRect wrappedTitleBounds(int width) const;
    int titleLineCount(int width) const;
    bool elidesTitle_ = false;
    bool wrapsTitle_ = false;
    ButtonStyle style_;
    std::string symbol_;
    double symbolSize_ = 0;
    bool hovered_ = false;
    // Hovered is true only while the pointer is over the hit shape.
    void setHovered(bool hovered);
    bool insideHitShape(const QPointF& position) const;
    // The page primary capsule's shadow, cast by capsule and label together while hovered and enabled.
    QGraphicsDropShadowEffect* shadow_ = nullptr;
    void updateShadow();
    // The room the compact style's symbol takes beside its title (0 without one).
    int symbolRoom() const;
};

}  // namespace tessaril::ui

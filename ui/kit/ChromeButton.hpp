#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QVariantAnimation>

#include <QSizeF>
#include <functional>
#include <string>

#include "ui/kit/Tooltip.hpp"

// The chrome's square symbol button: a symbol centred in a fixed frame (40 × 40 by default) on a rounded
// background (radius 9) filled with chromeHoverFill while hovered or active, and with the primary colour at
// 14 % while pressed when `showsPressedFill` is set. The tooltip, looked up by the caller, is also the
// accessible name. Hover changes the look at once unless the look gives a highlight fade.
namespace tessaril::ui {

class ChromeButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        std::string symbol;
        double symbolSize = 15;
        int side = 40;
        int height = 0;  // 0: square
        double cornerRadius = 9;
        double strokeWidth = 2.2;
        bool showsPressedFill = false;
        // Foregrounds; none means the primary text colour.
        std::function<QColor(bool enabled, bool hovered)> foreground;
        // Whether the hover fill shows on a disabled button (it never does for the chrome's buttons).
        bool hoverFillWhenDisabled = false;
        // The hover fill's opacity (1 = chromeHoverFill).
        double hoverFillOpacity = 1.0;
        // A hover fill of its own in place of chromeHoverFill (the opacity above is then not applied).
        std::function<QColor()> hoverFill;
        // The filled shape's size, centred in the button; empty: the whole button.
        QSizeF fillSize;
        // When above 0, the hover highlight (fill and foreground) eases in and out over this many
        // milliseconds instead of switching.
        int highlightFadeMilliseconds = 0;
        // Whether the pointer may highlight the button now; none: always. Call refreshHighlight() when
        // the answer changes.
        std::function<bool()> highlightable;
    };

    ChromeButton(const QString& objectName, Look look, QWidget* parent = nullptr);

    void setSymbol(const std::string& symbol);
    const std::string& symbol() const { return look_.symbol; }  // test seam
    // A permanently filled look (the inspector toggle while the inspector shows, an active tool).
    void setActive(bool active);
    bool isActive() const { return active_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam
    // The symbol's colour as it is painted now.
    QColor foregroundColor() const;
    // How far the hover highlight shows now, 0 … 1.
    double highlightAmount() const { return highlight_; }  // test seam
    // Follows a change of the look's `highlightable` answer.
    void refreshHighlight() { followHighlight(); }
    // Forgets that the pointer is over the button, as if it had left (a control that ends its own group).
    void clearHover();
    // Tooltip and accessible name in one.
    void setTooltipText(const QString& text, TooltipPlacement placement = TooltipPlacement::bottom);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool highlightTarget() const;
    bool hoverHighlights() const { return hovered_ && (!look_.highlightable || look_.highlightable()); }
    void followHighlight();

    Look look_;
    bool active_ = false;
    bool hovered_ = false;
    double highlight_ = 0;
    QVariantAnimation* highlightFade_ = nullptr;
};

}  // namespace tessaril::ui

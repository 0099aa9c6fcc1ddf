/*
 * Draws a small clickable text link on top of QAbstractButton, which supplies the text, the
 * pressed state and the clicked signal. The constructor fixes the text, symbol and policies;
 * sizeHint measures them and paintEvent lays out the same pieces from the same constants, so a
 * change to padding, symbol size or spacing reaches both. The enter and leave events keep hovered_
 * and request a repaint, which reads it.
 */
#pragma once

#include <QAbstractButton>
#include <QPainter>

#include <string>

#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

// The link of the assistant settings' help and guide entries: the kit's hover link look (accent text, darker
// and underlined while hovered) in the system font at 13 points regular, an optional leading symbol 6 points
// before the text, padded by 6 points horizontally and 5 vertically, with the arrow cursor. Main thread only.
namespace tessaril::ui {

class AssistantHelpLink final : public QAbstractButton {
public:
    AssistantHelpLink(const QString& text, std::string symbol, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setText(text);
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::TabFocus);
        // Fixed in both directions, so a layout keeps the link at its sizeHint and the clickable
        // area does not stretch past the padded text.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAttribute(Qt::WA_Hover);
    }
    const std::string& symbol() const { return symbol_; }  // test seam
    QSize sizeHint() const override {
        const QFontMetrics metrics(font13());
        // An empty symbol reserves no space. With a symbol and a text 40 wide the total is 13 + 6
        // + 40 + 2 * 6 = 71; without one it is 52.
        const int content = (symbol_.empty() ? 0 : kSymbolSize + kSymbolSpacing) + metrics.horizontalAdvance(text());
        return {content + 2 * kHorizontalPadding, metrics.height() + 2 * kVerticalPadding};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor colour = palette::accent();
        if (hovered_) colour = colour.darker(112);
        // Disabled is tested first, so it wins over the pressed state.
        painter.setOpacity(!isEnabled() ? 0.45 : isDown() ? 0.75 : 1);
        const QRectF content = QRectF(rect()).adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding,
                                                       -kVerticalPadding);
        double x = content.left();
        if (!symbol_.empty()) {
            Symbols::paint(painter, QRectF(x, content.center().y() - kSymbolSize / 2.0, kSymbolSize, kSymbolSize),
                           symbol_, kSymbolSize, colour);
            x += kSymbolSize + kSymbolSpacing;
        }
        const QRectF textRect(x, content.top(), content.right() - x, content.height());
        painter.setPen(colour);
        painter.setFont(font13());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());
        // The underline is a filled strip at the bottom of the text area, not a font underline, so
        // it leaves out the symbol. A disabled link gets none.
        if (hovered_ && isEnabled())
            painter.fillRect(QRectF(textRect.left(), textRect.bottom() - 1, textRect.width(), 1), colour);
    }
    void enterEvent(QEnterEvent* event) override {
        hovered_ = true;
        setCursor(Qt::ArrowCursor);
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }

private:
    static constexpr int kHorizontalPadding = 6;
    static constexpr int kVerticalPadding = 5;
    static constexpr int kSymbolSize = 13;
    static constexpr int kSymbolSpacing = 6;
    static QFont font13() { return uiFont(13, QFont::Normal); }
    std::string symbol_;
    bool hovered_ = false;
};

}  // namespace tessaril::ui

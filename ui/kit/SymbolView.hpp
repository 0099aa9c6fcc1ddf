#pragma once

#include <QPainter>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>

#include "ui/kit/Symbols.hpp"

namespace tessaril::ui {

// A symbol of the set painted centred in a widget of a fixed size. The colour is asked for at every paint, so
// a colour of the theme follows the appearance. It takes no pointer input: what lies under it does.
class SymbolView final : public QWidget {
public:
    SymbolView(std::string symbol, double size, std::function<QColor()> colour, QSize frame, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), size_(size), colour_(std::move(colour)) {
        setFixedSize(frame);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A frame two points wider than the symbol on every side.
    SymbolView(std::string symbol, double size, std::function<QColor()> colour, QWidget* parent)
        : SymbolView(std::move(symbol), size, std::move(colour),
                     QSize(static_cast<int>(size + 4), static_cast<int>(size + 4)), parent) {}
    SymbolView(std::string symbol, double size, QColor colour, QSize frame, QWidget* parent)
        : SymbolView(std::move(symbol), size, [colour] { return colour; }, frame, parent) {}
    const std::string& symbol() const { return symbol_; }  // test seam
    // A heavier or lighter stroke than the set's own (0 keeps it).
    void setStrokeWidth(double width) {
        strokeWidth_ = width;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QRectF(rect()), symbol_, size_, colour_(), strokeWidth_);
    }

private:
    std::string symbol_;
    double size_;
    std::function<QColor()> colour_;
    double strokeWidth_ = 0;
};

}  // namespace tessaril::ui

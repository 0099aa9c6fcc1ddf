#pragma once

// The small controls and helpers the audio and video players share (internal to ui/previews).

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::previews {

inline double uptimeSeconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

inline double secondsOf(qint64 milliseconds) { return milliseconds > 0 ? static_cast<double>(milliseconds) / 1000.0 : 0.0; }

inline qint64 millisecondsOf(double seconds) { return static_cast<qint64>(std::llround(seconds * 1000.0)); }

inline bool hasBlockingModifier(const QKeyEvent* event) {
    return event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

inline QColor white(double level, double alpha = 1.0) {
    QColor color = QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level));
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// MARK: Small controls

// A symbol button of the players: the symbol tinted by hover, a hover fill, its label as tooltip.
class MediaSymbolButton : public QAbstractButton {
public:
    enum class Look { bar, overlay };
    MediaSymbolButton(Look look, double symbolSize, QSize size, QWidget* parent)
        : QAbstractButton(parent), look_(look), symbolSize_(symbolSize) {
        setFixedSize(size);
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::ArrowCursor);
        setAttribute(Qt::WA_Hover);
    }
    void setSymbol(const std::string& symbol, const QString& label) {
        if (symbol_ == symbol && label_ == label) return;
        symbol_ = symbol;
        label_ = label;
        setAccessibleName(label);
        setToolTip(label);
        update();
    }
    const std::string& symbol() const { return symbol_; }  // test seam

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse();
        QColor tint;
        if (look_ == Look::overlay) {
            if (hovered) painter.setBrush(white(1, 0.09));
            tint = white(hovered ? 1.0 : 0.78);  // grey levels, opaque
        } else {
            if (hovered) painter.setBrush(palette::withOpacity(palette::primaryText(), 0.1));
            tint = palette::primaryText();
        }
        painter.setPen(Qt::NoPen);
        if (look_ == Look::overlay) {
            // Over the video: continuous corners of 6, the symbol at semibold weight (the set's stroke heavier).
            if (hovered) painter.drawPath(continuousRoundedRect(QRectF(rect()), 6));
            Symbols::paint(painter, QRectF(rect()), symbol_, symbolSize_, tint, 2.6);
            return;
        }
        if (hovered) painter.drawPath(continuousRoundedRect(QRectF(rect()), 7));
        Symbols::paint(painter, QRectF(rect()), symbol_, symbolSize_, tint);
    }

private:
    Look look_;
    double symbolSize_;
    std::string symbol_;
    QString label_;
};

// A thin slider: a 2-point track, its progress and an 8-point knob. A drag shows its own value and reports once
// when it ends, or, when `continuous`, at the press and at every step of the drag; hovering reports the value
// under the pointer.
class ThinMediaSlider : public QWidget {
public:
    enum class Look { overlay, bar };
    bool continuous = false;
    ThinMediaSlider(Look look, QWidget* parent) : QWidget(parent), look_(look) {
        setFixedHeight(16);
        setMouseTracking(true);
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::NoFocus);
    }
    void setValues(double value, double maximum) {
        if (value_ == value && maximum_ == maximum) return;
        value_ = value;
        maximum_ = maximum;
        update();
    }
    double value() const { return value_; }  // test seam
    double maximum() const { return maximum_; }  // test seam
    bool isDragging() const { return dragged_.has_value(); }
    std::function<void(double)> onChange;
    std::function<void(double, QPoint)> onHover;  // value and the point on the top edge, in this widget
    std::function<void()> onExit;

protected:
    double valueAt(double x) const { return std::clamp(maximum_ * x / std::max(width(), 1), 0.0, std::max(maximum_, 0.0)); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double shown = dragged_.value_or(value_);
        const double fraction = std::clamp(shown / std::max(maximum_, 0.001), 0.0, 1.0);
        const bool hovered = underMouse() && isEnabled();
        const double w = width(), mid = height() / 2.0;
        QColor track, progress, knob;
        if (look_ == Look::overlay) {
            // Opaque grey levels: the bar's own colour does not show through the thin track.
            track = white(hovered ? 0.6 : 0.48);
            progress = white(hovered ? 0.9 : 0.76);
            knob = white(hovered ? 1.0 : 0.82);
        } else {
            track = palette::withOpacity(palette::primaryText(), 0.18);
            progress = palette::withOpacity(palette::primaryText(), isEnabled() ? 0.7 : 0.25);
            knob = isEnabled() ? palette::primaryText() : palette::withOpacity(palette::primaryText(), 0.3);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(track);
        painter.drawRoundedRect(QRectF(0, mid - 1, w, 2), 1, 1);
        painter.setBrush(progress);
        painter.drawRoundedRect(QRectF(0, mid - 1, std::max(fraction * w, 0.0), 2), 1, 1);
        painter.setBrush(knob);
        painter.drawEllipse(QRectF(std::max(std::min(fraction * w - 4, w - 8), 0.0), mid - 4, 8, 8));
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        dragged_ = valueAt(event->position().x());
        update();
        report(*dragged_);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragged_) {
            dragged_ = valueAt(event->position().x());
            update();
            report(*dragged_);
        }
        if (onHover && maximum_ > 0 && width() > 0) {
            const double x = std::clamp(event->position().x(), 0.0, static_cast<double>(width()));
            onHover(maximum_ * x / width(), QPoint(static_cast<int>(x), 0));
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (!dragged_) return;
        dragged_.reset();
        const double value = valueAt(event->position().x());
        update();
        if (!continuous) {
            if (onChange) onChange(value);
        } else if (value != reported_) {
            report(value);
        }
        reported_.reset();
    }
    void leaveEvent(QEvent*) override {
        update();
        if (onExit) onExit();
    }

private:
    // A continuous slider reports every new value while the user drags it.
    void report(double value) {
        if (!continuous || value == reported_) return;
        reported_ = value;
        if (onChange) onChange(value);
    }
    Look look_;
    double value_ = 0, maximum_ = 1;
    std::optional<double> dragged_, reported_;
};

// A one-line text painted in a fixed box.
class TimeLabel : public QWidget {
public:
    TimeLabel(const QFont& font, Qt::Alignment alignment, QWidget* parent) : QWidget(parent), alignment_(alignment) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFont(font);
    }
    void setText(const QString& text) {
        if (text == text_) return;
        text_ = text;
        setAccessibleName(text);
        update();
    }
    const QString& text() const { return text_; }
    std::function<QColor()> color = [] { return palette::secondaryText(); };

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(color());
        painter.drawText(rect(), static_cast<int>(alignment_ | Qt::AlignVCenter), text_);
    }

private:
    Qt::Alignment alignment_;
    QString text_;
};

// The monospaced design of the interface: every character, not only the digits, one advance.
inline QFont monospacedDesign(double size) {
    QFont font = uiFont(size, QFont::Normal);
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    return font;
}

inline QFont monospacedDigits(double size, QFont::Weight weight) {
    // Digits of one advance, so the times do not jitter as they count (the interface font as it is when its
    // digits already share one).
    return withMonospacedDigits(uiFont(size, weight));
}

}  // namespace tessaril::ui::previews

#pragma once

#include <QFontMetricsF>
#include <QLabel>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

// A one-line label of the overview page whose text, when too wide, first shrinks to no less than a given share
// of its font size and only then is cut at the end. Its height stays that of the full-size font, so the lines
// below it keep their place while it shrinks.
namespace tessaril::ui {

class ShrinkingLabel final : public QLabel {
public:
    ShrinkingLabel(const QFont& font, double smallestScale, QWidget* parent)
        : QLabel(parent), base_(font), smallestScale_(smallestScale) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(0);
        setFixedHeight(QFontMetrics(base_).height());
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        QLabel::setFont(base_);
    }
    void setFullText(const QString& text) {
        if (text == full_) return;
        full_ = text;
        setAccessibleName(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    void fit() {
        const double room = std::max(1, width());
        QFont font = base_;
        const int size = base_.pixelSize();
        const double natural = QFontMetricsF(base_).horizontalAdvance(full_);
        if (natural > room && size > 0) {
            const int smallest = static_cast<int>(std::ceil(size * smallestScale_));
            font.setPixelSize(std::max(smallest, static_cast<int>(std::floor(size * room / natural))));
        }
        if (QLabel::font() != font) QLabel::setFont(font);
        const QString shown = QFontMetricsF(font).elidedText(full_, Qt::ElideRight, room);
        if (text() != shown) setText(shown);
    }

    QFont base_;
    double smallestScale_;
    QString full_;
};

}  // namespace tessaril::ui

/*
 * Keeps a changing number from shifting the text around it by giving each digit the same advance,
 * the widest one among 0 to 9. The text is cut into runs of digits and non-digits; measuring and
 * painting walk the same runs with the same cell width, so the size hint matches what is drawn.
 * Alignment in painting uses the measured width too, so a change to one walk has to be made in the
 * other.
 */
#include "ui/kit/TabularDigitsLabel.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace tessaril::ui {

namespace {

// Only ASCII digits count; digits of other scripts keep their natural width.
bool isDigit(QChar character) { return character >= u'0' && character <= u'9'; }

double digitCell(const QFontMetricsF& metrics) {
    double widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    return widest;
}

// Calls `run` for each stretch of the text that is all digits or has none, in order.
template <typename Run>
void forEachRun(const QString& text, Run run) {
    // "Ln 12, Col 7" gives "Ln ", "12", ", Col " and "7". An empty text makes no call.
    qsizetype start = 0;
    while (start < text.size()) {
        const bool digits = isDigit(text[start]);
        qsizetype end = start + 1;
        while (end < text.size() && isDigit(text[end]) == digits) ++end;
        run(text.mid(start, end - start), digits);
        start = end;
    }
}

}  // namespace

// Plain text, because painting draws text() character by character and would show markup as it
// stands.
TabularDigitsLabel::TabularDigitsLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

double TabularDigitsLabel::textWidth(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    const double cell = digitCell(metrics);
    double width = 0;
    forEachRun(text, [&](const QString& part, bool digits) {
        width += digits ? cell * double(part.size()) : metrics.horizontalAdvance(part);
    });
    return width;
}

QSize TabularDigitsLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    const QFontMetricsF metrics(font());
    return {int(std::ceil(textWidth(text(), font()))) + margins.left() + margins.right(),
            int(std::ceil(metrics.height())) + margins.top() + margins.bottom()};
}

QSize TabularDigitsLabel::minimumSizeHint() const { return sizeHint(); }

void TabularDigitsLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QFontMetricsF metrics(font());
    const double cell = digitCell(metrics);
    const QRectF area = QRectF(contentsRect());
    // Centres the font's height in the area, then goes down by the ascent, since drawText at a
    // point takes the baseline.
    const double baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    double x = area.left();
    if (alignment() & Qt::AlignRight) x = area.right() - textWidth(text(), font());
    else if (alignment() & Qt::AlignHCenter) x = area.left() + (area.width() - textWidth(text(), font())) / 2;
    forEachRun(text(), [&](const QString& part, bool digits) {
        if (!digits) {
            painter.drawText(QPointF(x, baseline), part);
            x += metrics.horizontalAdvance(part);
            return;
        }
        // Each digit centred in its cell.
        for (const QChar digit : part) {
            painter.drawText(QPointF(x + (cell - metrics.horizontalAdvance(digit)) / 2, baseline), QString(digit));
            x += cell;
        }
    });
}

}  // namespace tessaril::ui

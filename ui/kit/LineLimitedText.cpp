// Text over a bounded number of lines, the last cut with an ellipsis.

#include "ui/kit/LineLimitedText.hpp"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace tessaril::ui {

LineLimitedText::LineLimitedText(const QFont& font, const QColor& color, int maximumLines, QWidget* parent)
    : QWidget(parent), color_(color), maximumLines_(maximumLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes layouts ask `heightForWidth`, since a narrower widget wraps into more lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

// Lays the text out afresh on each call; measuring and painting both use it, so the height asked
// for matches the lines drawn.
QStringList LineLimitedText::shownLines(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text the line takes, so it is set before the start and length
        // are read.
        line.setLineWidth(width);
        // With a maximum of 3, two stored lines mean this is the third; it is elided only if text
        // remains after it. A maximum of 0 never gets here.
        if (maximumLines_ > 0 && lines.size() == maximumLines_ - 1 && line.textStart() + line.textLength() < text_.size()) {
            // The last line allowed takes the rest of the text, cut with an ellipsis.
            lines << fontMetrics().elidedText(text_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        // Drops the space left at the wrap point.
        lines << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int LineLimitedText::heightForWidth(int width) const {
    // Empty text or a width of zero gives no lines but still takes the height of one.
    return std::max<int>(1, static_cast<int>(shownLines(width).size())) * fontMetrics().height();
}

QSize LineLimitedText::sizeHint() const {
    // The preferred width is that of the whole text on a single line.
    const int width = fontMetrics().horizontalAdvance(text_);
    return {width, fontMetrics().height()};
}

// Zero width lets a layout squeeze the text, which then wraps or is elided.
QSize LineLimitedText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void LineLimitedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(textColour());
    const QStringList lines = shownLines(width());
    // Two lines of 16 in a height of 50 start at (50 − 32) / 2 = 9; lines taller than the widget
    // start at 0, so the first stays visible.
    const int lineHeight = fontMetrics().height();
    // The lines sit in the middle of the height the layout gave.
    int y = std::max(0, (height() - static_cast<int>(lines.size()) * lineHeight) / 2);
    for (const auto& line : lines) {
        painter.drawText(QRect(0, y, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

}  // namespace tessaril::ui

/*
 * Cuts a filename into the text before, inside and after a find match and draws the pieces side by
 * side, with a mark behind the middle one. The painting measures with its own font and hands that
 * measure to the fitting step, so the text is shortened by the same widths it is later placed by.
 * Without a usable match the text is drawn in one piece.
 */
#include "ui/browser/FilenameFindText.hpp"

#include <QFontMetricsF>

#include <algorithm>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

FilenameFindPresentation filenameFindPresentation(const QString& name, const QString& query, double width,
                                                  const canvas::LabelWidth& measure) {
    const auto label = canvas::graphFindLabel(name, query, width, false, measure);
    FilenameFindPresentation presentation{label.text, std::nullopt};
    if (!label.highlightedRange) return presentation;
    const auto [start, length] = *label.highlightedRange;
    // left and mid clamp a bad range silently, so one outside the text is turned down here; the
    // three runs, when present, join up to exactly the text. Range (7, 3) in "report.pdf" gives
    // "report.", "pdf" and an empty run.
    if (start < 0 || length <= 0 || start + length > label.text.size()) return presentation;
    presentation.runs = FilenameFindRuns{label.text.left(start), label.text.mid(start, length), label.text.mid(start + length)};
    return presentation;
}

QColor filenameFindMarkColor() { return QColor::fromRgbF(1.0, 0.88, 0.2); }

void paintFilenameFindText(QPainter& painter, const QRectF& frame, const QString& name, const QString& query,
                           Qt::Alignment alignment) {
    painter.save();
    const QFont font = uiFont(11);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const auto presentation = filenameFindPresentation(name, query, frame.width(),
                                                       [&](const QString& text) { return metrics.horizontalAdvance(text); });
    const Qt::Alignment horizontal = alignment & Qt::AlignHorizontal_Mask;
    if (!presentation.runs) {
        painter.drawText(frame, horizontal | Qt::AlignVCenter | Qt::TextSingleLine, presentation.text);
        painter.restore();
        return;
    }
    const auto& runs = *presentation.runs;
    const double before = metrics.horizontalAdvance(runs.before);
    const double match = metrics.horizontalAdvance(runs.match);
    const double after = metrics.horizontalAdvance(runs.after);
    const double total = before + match + after;
    double x = frame.left();
    // Runs 60 wide in total, centred in a frame of 100, start 20 in; runs wider than the frame
    // start at its left edge.
    if (horizontal & Qt::AlignHCenter) x += std::max(0.0, (frame.width() - total) / 2);
    else if (horizontal & Qt::AlignRight) x += std::max(0.0, frame.width() - total);
    // Read before the pen turns black for the match, as the last run needs it again.
    const QColor text = painter.pen().color();
    const QRectF marked(x + before, frame.top() + (frame.height() - metrics.height()) / 2, match, metrics.height());
    painter.fillRect(marked, filenameFindMarkColor());
    const auto run = [&](double left, double width, const QString& value) {
        // The extra unit of width leaves room for rounding, so a run is not clipped at its own
        // measured width.
        painter.drawText(QRectF(left, frame.top(), width + 1, frame.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         value);
    };
    run(x, before, runs.before);
    painter.setPen(Qt::black);
    run(x + before, match, runs.match);
    painter.setPen(text);
    run(x + before + match, after, runs.after);
    painter.restore();
}

}  // namespace tessaril::ui::browser

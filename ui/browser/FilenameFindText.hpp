#pragma once

// The filename while a page's find bar has a query: one line in the 11-point interface font showing the name,
// or a window of it that keeps the match visible (the graph's find-label rule, fitted to the width offered), with
// the match in black on a yellow mark. Main thread (fonts).

#include <QPainter>
#include <QRectF>
#include <QString>

#include <optional>

#include "ui/graph/GraphLabelText.hpp"

namespace tessaril::ui::browser {

struct FilenameFindRuns {
    QString before;
    QString match;
    QString after;
    bool operator==(const FilenameFindRuns&) const = default;
};

struct FilenameFindPresentation {
    QString text;
    // The text cut around the match; none without a match or when the match does not map onto the text.
    std::optional<FilenameFindRuns> runs;
};

FilenameFindPresentation filenameFindPresentation(const QString& name, const QString& query, double width,
                                                  const canvas::LabelWidth& measure = canvas::graphLabelTextWidth);

// The yellow behind the match.
QColor filenameFindMarkColor();

// Draws the find text into `frame` (all of it offered), horizontally aligned by `alignment` and centred
// vertically; the text takes the painter's pen colour, the match is black on the mark.
void paintFilenameFindText(QPainter& painter, const QRectF& frame, const QString& name, const QString& query,
                           Qt::Alignment alignment);

}  // namespace tessaril::ui::browser

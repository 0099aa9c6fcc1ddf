#pragma once

#include <QFont>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>

// The label texts of the graph that need fonts: how many wrapped lines a name takes, and the find label,
// the piece of a long name shown around a find match with the range to mark. Pure, main thread (fonts).
namespace tessaril::ui::canvas {

// The lines `text` wraps into (by words) at `width` points in `font`: 1 to `maximumLines`, at least 1.
int graphLabelLineCount(const QString& text, const QFont& font, int maximumLines, double width);

struct RelationshipFilenameFindLabel {
    QString text;
    // Location and length in UTF-16 units of `text`; none when nothing is marked.
    std::optional<std::pair<int, int>> highlightedRange;
    bool operator==(const RelationshipFilenameFindLabel&) const = default;
};

// The width of a text as a label draws it; the 11-point interface font unless a test injects another.
using LabelWidth = std::function<double(const QString&)>;
double graphLabelTextWidth(const QString& text);

// What a node's label shows for a find query: the short name, or a window of the full name around the first
// match (case, diacritics and width ignored), narrowed to `maximumWidth` unless `ignoresWidth`.
RelationshipFilenameFindLabel graphFindLabel(const QString& fullName, const QString& query, double maximumWidth,
                                             bool ignoresWidth, const LabelWidth& width = graphLabelTextWidth);

// A file name the Links page draws itself, marked like the graph's labels while a find matches the item: the
// full name when the item is not a match; otherwise its find label (narrowed to `maximumWidth`) with the
// range to mark, none when nothing can be marked.
RelationshipFilenameFindLabel highlightedFilename(const std::string& name, bool isMatch, const std::string& query,
                                                  double maximumWidth, const LabelWidth& width = graphLabelTextWidth);

}  // namespace tessaril::ui::canvas

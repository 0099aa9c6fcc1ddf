/*
 * Measures how graph labels wrap and cuts long names down to a piece around a search match. Names
 * are split into user-perceived characters first, and matching, cutting and trimming work on
 * indexes into that list, so a cut can't split an emoji or an accented letter. Only at the end is
 * the match turned into a UTF-16 range of the text that is shown. Width is measured through a
 * function passed in by the caller.
 */
#include "ui/graph/GraphLabelText.hpp"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <string>
#include <vector>

#include "graph/layout/GraphLabelText.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas {

namespace {

// The user-perceived characters of a text.
std::vector<QString> characters(const QString& text) {
    std::vector<QString> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int previous = 0;
    // The finder reports the end of the text as its last boundary before it returns -1, so the
    // last character is included. An empty text gives an empty list.
    for (int at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        result.push_back(text.mid(previous, at - previous));
        previous = at;
    }
    return result;
}

QString joined(const std::vector<QString>& chars, std::size_t from, std::size_t to) {
    QString text;
    for (std::size_t i = from; i < to && i < chars.size(); ++i) text += chars[i];
    return text;
}

// The first match of `query` in `chars` under find folding, as a character range [m, n); none when absent.
// Each character folds on its own, so a match is always a whole run of characters.
std::optional<std::pair<std::size_t, std::size_t>> findMatch(const std::vector<QString>& chars, const QString& query) {
    const std::string folded = foldedFindName(query.toStdString());
    // An empty needle would be found at 0, and the index of its last byte below would then wrap
    // around.
    if (folded.empty()) return std::nullopt;
    std::string haystack;
    std::vector<std::size_t> owner;  // byte → character
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string piece = foldedFindName(chars[i].toStdString());
        haystack += piece;
        // A character that folds to two bytes enters its index twice, and one that folds to
        // nothing leaves no entry. Any byte of the haystack thus leads back to its character.
        owner.insert(owner.end(), piece.size(), i);
    }
    const auto at = haystack.find(folded);
    if (at == std::string::npos) return std::nullopt;
    return std::make_pair(owner[at], owner[at + folded.size() - 1] + 1);
}

// Characters can take several UTF-16 units: with an emoji of two units in front, a match on the
// second character starts at 2, not 1.
std::optional<std::pair<int, int>> utf16Range(const std::vector<QString>& chars, std::size_t m, std::size_t n) {
    int location = 0;
    for (std::size_t i = 0; i < m; ++i) location += static_cast<int>(chars[i].size());
    int length = 0;
    for (std::size_t i = m; i < n; ++i) length += static_cast<int>(chars[i].size());
    return std::make_pair(location, length);
}

RelationshipFilenameFindLabel marked(const QString& text, const QString& query) {
    const auto chars = characters(text);
    const auto match = findMatch(chars, query);
    if (!match) return {text, std::nullopt};
    return {text, utf16Range(chars, match->first, match->second)};
}

}  // namespace

int graphLabelLineCount(const QString& text, const QFont& font, int maximumLines, double width) {
    const int maximum = std::max(maximumLines, 1);
    if (text.isEmpty()) return 1;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    while (count < maximum) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(width, 1.0));
        ++count;
    }
    layout.endLayout();
    return std::clamp(count, 1, maximum);
}

double graphLabelTextWidth(const QString& text) { return QFontMetricsF(uiFont(11)).horizontalAdvance(text); }

RelationshipFilenameFindLabel graphFindLabel(const QString& fullName, const QString& query, double maximumWidth,
                                             bool ignoresWidth, const LabelWidth& width) {
    const QString trimmed = query.trimmed();
    const QString shown = QString::fromStdString(graph::graphShortName(fullName.toStdString()));
    if (trimmed.isEmpty()) return {shown, std::nullopt};
    const auto chars = characters(fullName);
    const auto match = findMatch(chars, trimmed);
    if (!match) return {shown, std::nullopt};
    const auto fits = [&](const QString& text) { return ignoresWidth || width(text) <= maximumWidth; };
    if (fits(shown)) {
        // The short name may have lost the part that matches; in that case the window around the
        // match is built instead.
        auto inShown = marked(shown, trimmed);
        if (inShown.highlightedRange) return inShown;
    }
    const std::size_t m = match->first;
    const std::size_t n = match->second;
    const std::size_t L = n - m;
    const std::size_t C = chars.size();
    // The window aims at 22 characters, with up to 6 of them before the match. For a match [30,
    // 35) in 50 characters, B is 17, the start 24 and the end 46. For [45, 50) the end stops at 50
    // and the start moves back to 28 to fill the window.
    const std::size_t B = L < 22 ? 22 - L : 0;
    const std::size_t start0 = m - std::min({m, B, std::size_t{6}});
    std::size_t end = std::min(start0 + B + L, C);
    std::size_t start = end >= B + L ? end - B - L : 0;
    const auto windowText = [&] {
        return QString(start > 0 ? QStringLiteral("\u2026") : QString()) + joined(chars, start, end) +
               (end < C ? QStringLiteral("\u2026") : QString());
    };
    QString text = windowText();
    if (!ignoresWidth) {
        while (!fits(text) && !(start >= m && end <= n)) {
            // Trims the side with more context left, the right one on a tie, until the text fits
            // or just the match remains. The window starts out containing the match, so neither
            // unsigned difference can wrap.
            if (end - n >= m - start) --end;
            else ++start;
            text = windowText();
        }
    }
    // If even the match with its ellipses is too wide, it is shown bare, whatever its width.
    if (!fits(text)) text = joined(chars, m, n);
    // Searches again in the final text, because the cut and a leading ellipsis have shifted the
    // range.
    return marked(text, trimmed);
}

RelationshipFilenameFindLabel highlightedFilename(const std::string& name, bool isMatch, const std::string& query,
                                                  double maximumWidth, const LabelWidth& width) {
    const QString full = QString::fromStdString(name);
    if (!isMatch) return {full, std::nullopt};
    auto label = graphFindLabel(full, QString::fromStdString(query), maximumWidth, false, width);
    if (label.highlightedRange) {
        const auto [location, length] = *label.highlightedRange;
        if (location < 0 || length <= 0 || location + length > label.text.size()) label.highlightedRange.reset();
    }
    return label;
}

}  // namespace tessaril::ui::canvas

/*
 * Builds a page's text together with a box and a line number for each UTF-16 unit, then answers
 * geometric questions from those lists. The text, glyph and line lists grow in step, one entry
 * each per unit, so one index works in all three; inserted separators get an empty box to keep
 * that true. Line numbers never decrease along the text, which lets the queries group by line in a
 * single pass. Both builders must keep these two rules, since the queries index one list with
 * positions from another.
 */
#include "pdf/PDFPageText.hpp"

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tessaril::pdf {

PDFPageText PDFPageText::fromPage(const Poppler::Page& page) {
    PDFPageText result;
    result.pageSize_ = page.pageSizeF();
    const double height = result.pageSize_.height();
    const auto boxes = page.textList();
    int line = 0;
    for (const auto& box : boxes) {
        if (!box) continue;
        const QString word = box->text();
        for (qsizetype i = 0; i < word.size(); ++i) {
            // The index counts UTF-16 units of the word, and the box is flipped with the page
            // height: on a page 792 high, a box at y 100 with height 12 lands at y 680.
            QRectF r = box->charBoundingBox(static_cast<int>(i));
            // poppler measures from the top left; page space grows upwards.
            r = QRectF(r.x(), height - r.y() - r.height(), r.width(), r.height());
            const QChar c = word[i];
            if (c.unicode() >= 0xFB00 && c.unicode() <= 0xFB06) {
                // A ligature ("ﬁ") becomes its letters so find and markup see "fi"; they share its box.
                const QString letters = QString(c).normalized(QString::NormalizationForm_KC);
                // The box is cut into equal parts, so a 12 point wide "ffi" ligature gives three
                // letters of 4 points each. From here on the text is longer than poppler's word,
                // so indexes into the two no longer agree.
                const double part = r.width() / letters.size();
                for (qsizetype k = 0; k < letters.size(); ++k) {
                    result.text_.append(letters[k]);
                    result.glyphs_.emplace_back(r.x() + part * k, r.y(), part, r.height());
                    result.lines_.push_back(line);
                }
                continue;
            }
            result.text_.append(c);
            result.glyphs_.push_back(r);
            result.lines_.push_back(line);
        }
        // A word without a successor ends its line. The line break still belongs to the line it
        // closes, so the number goes up only after it is stored.
        if (box->nextWord() == nullptr) {
            result.text_.append(u'\n');
            result.glyphs_.emplace_back();
            result.lines_.push_back(line);
            ++line;
        } else if (box->hasSpaceAfter()) {
            result.text_.append(u' ');
            result.glyphs_.emplace_back();
            result.lines_.push_back(line);
        }
    }
    return result;
}

PDFPageText PDFPageText::fromLines(const std::vector<std::vector<Word>>& lines, QSizeF pageSize) {
    PDFPageText result;
    result.pageSize_ = pageSize;
    int lineIndex = 0;
    for (const auto& words : lines) {
        for (size_t w = 0; w < words.size(); ++w) {
            const Word& word = words[w];
            for (qsizetype i = 0; i < word.text.size(); ++i) {
                result.text_.append(word.text[i]);
                // A word with fewer boxes than units gets empty boxes for the rest, which keeps
                // the lists equally long.
                result.glyphs_.push_back(i < static_cast<qsizetype>(word.glyphs.size()) ? word.glyphs[i] : QRectF());
                result.lines_.push_back(lineIndex);
            }
            const bool last = w + 1 == words.size();
            if (last || word.spaceAfter) {
                result.text_.append(last ? u'\n' : u' ');
                result.glyphs_.emplace_back();
                result.lines_.push_back(lineIndex);
            }
        }
        // A line without words adds no text but still uses up a number.
        ++lineIndex;
    }
    return result;
}

QRectF PDFPageText::glyphRect(int index) const {
    if (index < 0 || index >= static_cast<int>(glyphs_.size())) return {};
    return glyphs_[index];
}

int PDFPageText::lineOf(int index) const {
    if (index < 0 || index >= static_cast<int>(lines_.size())) return -1;
    return lines_[index];
}

// Walks the range once and closes a rectangle whenever the line number changes. A range that runs
// past the end of the text gives nothing rather than a shortened result.
std::vector<QRectF> PDFPageText::selectionLineRects(PDFTextRange range) const {
    std::vector<QRectF> result;
    if (range.location < 0 || range.length < 1 || range.end() > text_.size()) return result;
    int currentLine = -1;
    QRectF current;
    bool any = false;
    for (int i = range.location; i < range.end(); ++i) {
        const int line = lines_[i];
        if (line != currentLine) {
            if (currentLine >= 0) result.push_back(current);
            currentLine = line;
            current = QRectF();
            any = false;
        }
        const QRectF g = glyphs_[i];
        // Separators have neither width nor height and are passed over; a glyph lacking just one
        // of the two still counts.
        if (g.width() <= 0 && g.height() <= 0) continue;
        current = any ? current.united(g) : g;
        any = true;
    }
    // The loop pushes a line only when the next one begins, so the last is pushed here.
    if (currentLine >= 0) result.push_back(current);
    // A line that only holds the separator closing the previous one adds nothing visible.
    result.erase(std::remove_if(result.begin(), result.end(), [](const QRectF& r) { return r.isNull(); }), result.end());
    return result;
}

std::vector<QRectF> PDFPageText::linesUnder(const QRectF& bounds) const {
    std::vector<QRectF> result;
    int currentLine = -1;
    for (size_t i = 0; i < glyphs_.size(); ++i) {
        const QRectF& g = glyphs_[i];
        if (g.width() <= 0 || g.height() <= 0) continue;
        const QPointF c = g.center();
        // The test is half-open: a centre exactly on the right or larger-y edge is outside, so of
        // two rectangles sharing an edge only one claims the glyph.
        if (c.x() < bounds.left() || c.x() >= bounds.right() || c.y() < bounds.top() || c.y() >= bounds.bottom()) continue;
        if (lines_[i] != currentLine) {
            currentLine = lines_[i];
            result.push_back(g);
        } else {
            result.back() = result.back().united(g);
        }
    }
    return result;
}

std::optional<int> PDFPageText::characterIndexAt(const QPointF& point, bool nearest) const {
    std::optional<int> best;
    double bestDistance = std::numeric_limits<double>::max();
    for (size_t i = 0; i < glyphs_.size(); ++i) {
        const QRectF& g = glyphs_[i];
        if (g.width() <= 0 || g.height() <= 0) continue;
        if (g.contains(point)) return static_cast<int>(i);
        if (!nearest) continue;
        // Distance to the glyph box, vertical distance weighted so the pointer's line wins.
        const double dx = std::max({g.left() - point.x(), 0.0, point.x() - g.right()});
        const double dy = std::max({g.top() - point.y(), 0.0, point.y() - g.bottom()});
        // A glyph 30 points away on the pointer's own line scores 30 and beats one 10 points
        // straight above, which scores 40. On a tie the earlier unit stays.
        const double distance = dx + dy * 4;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

std::vector<PDFTextRange> PDFPageText::rangesInRect(const QRectF& rect) const {
    std::vector<PDFTextRange> result;
    int currentLine = -1;
    for (size_t i = 0; i < glyphs_.size(); ++i) {
        const QRectF& g = glyphs_[i];
        if (g.width() <= 0 || g.height() <= 0 || !rect.contains(g.center())) continue;
        if (lines_[i] == currentLine && !result.empty()) {
            // The range stretches to the current unit and takes in all between, spaces included:
            // hits at 4 and 9 on one line give location 4 and length 6.
            result.back().length = static_cast<int>(i) + 1 - result.back().location;
        } else {
            currentLine = lines_[i];
            result.push_back({static_cast<int>(i), 1});
        }
    }
    return result;
}

}  // namespace tessaril::pdf

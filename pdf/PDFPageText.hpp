#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

namespace Poppler {
class Page;
}

// One page's text as a QString with the place of every UTF-16 unit, built once from poppler's word list and
// shared by markup, find and read aloud. Words are joined by a space where poppler saw one and lines end with
// "\n". Geometry is in page space (points, origin lower left, y up).
namespace tessaril::pdf {

struct PDFTextRange {
    int location = 0;
    int length = 0;
    int end() const { return location + length; }
    bool operator==(const PDFTextRange&) const = default;
};

class PDFPageText {
public:
    PDFPageText() = default;
    // Reads the page's words; a page without text gives an empty text.
    static PDFPageText fromPage(const Poppler::Page& page);
    // For tests and fixtures: lines of words with their boxes already known.
    struct Word {
        QString text;
        std::vector<QRectF> glyphs;  // one per UTF-16 unit of text
        bool spaceAfter = true;
    };
    static PDFPageText fromLines(const std::vector<std::vector<Word>>& lines, QSizeF pageSize);

    const QString& text() const { return text_; }
    QSizeF pageSize() const { return pageSize_; }
    // The glyph box of a unit (empty for separators the text inserted).
    QRectF glyphRect(int index) const;
    int lineOf(int index) const;
    // The selection of a range split by line: one rectangle per line touched, in text order (zero-size lines
    // kept so callers can compare counts). Empty for a range outside the text.
    std::vector<QRectF> selectionLineRects(PDFTextRange range) const;
    // The text lines whose glyph centres lie inside a rectangle, one rectangle per line.
    std::vector<QRectF> linesUnder(const QRectF& bounds) const;
    // The unit nearest to a point (for drags); none on an empty page.
    std::optional<int> characterIndexAt(const QPointF& point, bool nearest = true) const;
    // The ranges of a rectangle selection: units whose glyph centres lie inside it, one range per line.
    std::vector<PDFTextRange> rangesInRect(const QRectF& rect) const;

private:
    QString text_;
    std::vector<QRectF> glyphs_;
    std::vector<int> lines_;
    QSizeF pageSize_;
};

}  // namespace tessaril::pdf

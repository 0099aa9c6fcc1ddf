#pragma once

#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "pdf/PDFPageText.hpp"

// Turning runs of marked text into annotations and back: ranges are UTF-16 positions in a page's text
// (PDFPageText); geometry is in page space.
namespace tessaril::pdf {

// One run of markup of one tool on one page.
struct PDFHighlightSpan {
    PDFTextRange range;
    PDFMarkupColor color = PDFMarkupColor::yellow;
    PDFUnderlineStyle underlineStyle = PDFUnderlineStyle::straight;
    bool operator==(const PDFHighlightSpan&) const = default;
};

namespace PDFMarkupAnnotationFactory {

struct TextGeometry {
    PDFTextRange range;  // one user-perceived character
    QRectF bounds;
};

struct LineGeometry {
    std::vector<QRectF> lineRects;
    QRectF bounds;
};

// The range without white space at either end; none when empty, out of the text, or only white space.
std::optional<PDFTextRange> trimmedTextRange(PDFTextRange range, const PDFPageText& page);
// Every visible character of the page with its box, in text order.
std::vector<TextGeometry> textGeometry(const PDFPageText& page);
// The text an existing annotation covers: from the first to the last character whose centre lies in one of
// its line rectangles.
std::optional<PDFTextRange> textRange(const PDFAnnotation& annotation, const PDFPageText& page,
                                      const std::vector<TextGeometry>* geometry = nullptr);
// What a reader sees of overlapping runs: later runs win, equal neighbours merge, gaps stay.
std::vector<PDFHighlightSpan> flattenedSpans(const std::vector<PDFHighlightSpan>& spans);
bool isFullyMarked(const std::vector<PDFTextRange>& selectedRanges, const std::vector<PDFHighlightSpan>& spans,
                   PDFMarkupTool tool, bool acceptsAnyUnderline, PDFMarkupColor color, PDFUnderlineStyle underlineStyle);
// The line rectangles and bounds of a new annotation over a range (a squiggly's bounds 8 points taller).
std::optional<LineGeometry> lineRects(PDFTextRange range, const PDFPageText& page, PDFMarkupTool tool,
                                      PDFUnderlineStyle underlineStyle);
PDFAnnotation makeAnnotation(PDFMarkupTool tool, PDFUnderlineStyle underlineStyle, PDFMarkupColor color,
                             const QRectF& bounds, const std::vector<QRectF>& lineRects,
                             const std::optional<QString>& name);
// "tessaril-markup-" and an upper-case UUID: 52 characters.
QString freshMarkupName();

}  // namespace PDFMarkupAnnotationFactory
}  // namespace tessaril::pdf

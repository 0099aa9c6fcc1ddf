#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"

// The entries of the reading page's annotation list: every annotation of one markup tool, or every text
// annotation (sticky notes, also other programs' own), page by page in reading order (higher on the page
// first, then further left), each with a short snippet: the marked text with white space collapsed, or the
// note's contents as stored. The index reads the document and never changes it.
namespace tessaril::pdf {

struct PDFAnnotationIndexEntry {
    const PDFAnnotation* id = nullptr;  // the annotation object of the live document
    int pageIndex = 0;
    QRectF bounds;
    QColor color;
    PDFUnderlineStyle underlineStyle = PDFUnderlineStyle::straight;
    QString snippet;
    bool snippetIsPlaceholder = false;
    std::vector<QRectF> textRects;
};

// `tool` absent: the sticky notes. Empty snippets become "空白便笺" or "无可提取的标注文字" (localised).
std::vector<PDFAnnotationIndexEntry> annotationIndexEntries(const PDFMarkupDocument& document, std::optional<PDFMarkupTool> tool);
// The entries of one page, in reading order (the list loads page by page).
std::vector<PDFAnnotationIndexEntry> annotationIndexEntries(const PDFMarkupDocument& document, int pageIndex,
                                                            std::optional<PDFMarkupTool> tool);

}  // namespace tessaril::pdf

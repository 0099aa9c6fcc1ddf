#include "pdf/PDFAnnotationIndex.hpp"

#include <QRegularExpression>

#include <algorithm>


namespace tessaril::pdf {

std::vector<PDFAnnotationIndexEntry> annotationIndexEntries(const PDFMarkupDocument& document, std::optional<PDFMarkupTool> tool) {
    std::vector<PDFAnnotationIndexEntry> entries;
    for (int i = 0; i < document.pageCount(); ++i) {
        auto page = annotationIndexEntries(document, i, tool);
        entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    }
    return entries;
}

std::vector<PDFAnnotationIndexEntry> annotationIndexEntries(const PDFMarkupDocument& document, int i,
                                                            std::optional<PDFMarkupTool> tool) {
    std::vector<PDFAnnotationIndexEntry> entries;
    // White space of every script: the ideographic space and the no-break space collapse as the plain one does.
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    if (i < 0 || i >= document.pageCount()) return entries;
    std::vector<const PDFAnnotationRef*> kept;
    for (const auto& a : document.page(i).annotations) {
        const bool wanted = tool ? annotationMatchesTool(*a, *tool) : normalizedSubtype(a->subtype) == u"text";
        if (wanted) kept.push_back(&a);
    }
    // Reading order: the greater middle y first (page space grows upwards), then the smaller x; stable.
    std::stable_sort(kept.begin(), kept.end(), [](const PDFAnnotationRef* a, const PDFAnnotationRef* b) {
        const QRectF ra = standardized((*a)->bounds), rb = standardized((*b)->bounds);
        if (ra.center().y() != rb.center().y()) return ra.center().y() > rb.center().y();
        return ra.left() < rb.left();
    });
    if (kept.empty()) return entries;
    // The page's text is read only for pages that have entries, and only for markup.
    const PDFPageText* text = tool ? &document.text(i) : nullptr;
    for (const PDFAnnotationRef* ref : kept) {
        const PDFAnnotation& a = **ref;
        PDFAnnotationIndexEntry entry;
        entry.id = ref->get();
        entry.pageIndex = i;
        entry.bounds = a.bounds;
        entry.color = a.color.value_or(QColor(255, 229, 126));
        entry.underlineStyle = isSquigglyAnnotation(a) ? PDFUnderlineStyle::squiggly : PDFUnderlineStyle::straight;
        if (!tool) {
            entry.snippet = a.contents.value_or(QString());
        } else {
            entry.textRects = markupLineRects(a, [&](const QRectF& b) { return document.linesUnder(i, b); });
            QStringList pieces;
            for (const QRectF& rect : entry.textRects) {
                // A rectangle over several lines reads them as separate lines, not run together.
                QStringList lines;
                for (const auto& range : text->rangesInRect(rect)) lines << text->text().mid(range.location, range.length);
                const QString under = lines.join(u'\n');
                if (!under.isEmpty()) pieces << under;
            }
            entry.snippet = pieces.join(u' ').split(whiteSpace, Qt::SkipEmptyParts).join(u' ');
        }
        if (entry.snippet.isEmpty()) {
            entry.snippet = localizedText(tool ? "无可提取的标注文字" : "空白便笺");
            entry.snippetIsPlaceholder = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tessaril::pdf

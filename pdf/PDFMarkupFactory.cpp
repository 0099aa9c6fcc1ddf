/*
 * Converts between ranges of page text and markup annotations. One direction trims a range, takes
 * its line rectangles and builds an annotation from them; the other finds which characters lie
 * under an annotation's rectangles and returns their range. Between the two, overlapping runs are
 * flattened to what is visible, which also answers whether a selection is already marked. The
 * functions keep no state, and all ranges are half-open: end() is the first position after the
 * run.
 */
#include "pdf/PDFMarkupFactory.hpp"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <set>

#include "platform/Uuid.hpp"

namespace tessaril::pdf::PDFMarkupAnnotationFactory {

namespace {

// Half of a surrogate pair never counts as white space, so trimming can't cut a pair in two.
bool isTrimmable(QChar c) { return !c.isSurrogate() && c.isSpace(); }

// Ranges that merely touch don't intersect: for 0–5 and 5–9 the test is 5 < 5.
bool intersects(PDFTextRange a, PDFTextRange b) {
    return std::max(a.location, b.location) < std::min(a.end(), b.end());
}

}  // namespace

std::optional<PDFTextRange> trimmedTextRange(PDFTextRange range, const PDFPageText& page) {
    if (range.location < 0 || range.length < 1) return std::nullopt;
    const QString& text = page.text();
    if (text.isEmpty() || text.size() < range.location + range.length) return std::nullopt;
    int start = range.location;
    int length = range.length;
    // The length check inside the loop keeps start within the range. For "  ab " with range 0,
    // length 5, start moves to 2, the end moves back from 5 to 4, and the result is location 2,
    // length 2.
    while (isTrimmable(text[start])) {
        ++start;
        --length;
        if (length == 0) return std::nullopt;
    }
    int end = start + length;
    while (end > start && isTrimmable(text[end - 1])) --end;
    return PDFTextRange{start, end - start};
}

std::vector<TextGeometry> textGeometry(const PDFPageText& page) {
    std::vector<TextGeometry> result;
    const QString& text = page.text();
    if (text.isEmpty()) return result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    while (start < text.size()) {
        finder.setPosition(start);
        int end = static_cast<int>(finder.toNextBoundary());
        // The finder returns -1 when it has no further boundary; stepping one position on keeps
        // the loop from standing still.
        if (end <= start) end = start + 1;
        if (!text.mid(start, end - start).trimmed().isEmpty()) {
            QRectF box;
            // A character can take several UTF-16 units, such as a letter with a combining accent,
            // so their boxes are united. Empty boxes are skipped, and a character left with none
            // is dropped from the result.
            for (int i = start; i < end; ++i) {
                const QRectF g = page.glyphRect(i);
                if (g.width() > 0 && g.height() > 0) box = box.isNull() ? g : box.united(g);
            }
            box = box.normalized();
            if (box.width() > 0 && box.height() > 0) result.push_back({{start, end - start}, box});
        }
        start = end;
    }
    return result;
}

std::optional<PDFTextRange> textRange(const PDFAnnotation& annotation, const PDFPageText& page,
                                      const std::vector<TextGeometry>* geometry) {
    const auto rects = markupLineRects(annotation, [&](const QRectF& b) { return page.linesUnder(b); });
    std::vector<TextGeometry> computed;
    // A caller looking up many annotations on one page can pass the geometry in and have it
    // computed once.
    if (geometry == nullptr) {
        computed = textGeometry(page);
        geometry = &computed;
    }
    std::optional<int> first;
    int last = 0;
    for (const TextGeometry& g : *geometry) {
        const QPointF c = g.bounds.center();
        const bool inside = std::any_of(rects.begin(), rects.end(), [&](const QRectF& r) {
            // Left and top edges count as inside, right and bottom ones don't, so a centre on the
            // edge shared by two rectangles belongs to just one.
            return c.x() >= r.left() && c.x() < r.right() && c.y() >= r.top() && c.y() < r.bottom();
        });
        if (!inside) continue;
        if (!first) first = g.range.location;
        // Overwritten by each later match, so text between matches is included: characters at 3, 4
        // and 9 give location 3, length 7.
        last = g.range.end();
    }
    if (!first) return std::nullopt;
    return PDFTextRange{*first, last - *first};
}

std::vector<PDFHighlightSpan> flattenedSpans(const std::vector<PDFHighlightSpan>& spans) {
    // Between two neighbouring boundaries no span starts or ends, so one span decides each piece.
    // Yellow 0–10 followed by blue 4–6 gives boundaries 0, 4, 6, 10 and the pieces yellow 0–4,
    // blue 4–6, yellow 6–10.
    std::set<int> boundarySet;
    for (const auto& s : spans) {
        boundarySet.insert(s.range.location);
        boundarySet.insert(s.range.end());
    }
    const std::vector<int> boundaries(boundarySet.begin(), boundarySet.end());
    std::vector<PDFHighlightSpan> result;
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const int a = boundaries[i];
        const int b = boundaries[i + 1];
        const PDFHighlightSpan* found = nullptr;
        // Searched from the back because the later span lies on top.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->range.location <= a && it->range.end() >= b) {
                found = &*it;
                break;
            }
        }
        if (found == nullptr) continue;
        // The last condition keeps equal runs on either side of a gap apart.
        if (!result.empty() && result.back().color == found->color &&
            result.back().underlineStyle == found->underlineStyle && result.back().range.end() == a) {
            result.back().range.length = b - result.back().range.location;
        } else {
            result.push_back({{a, b - a}, found->color, found->underlineStyle});
        }
    }
    return result;
}

bool isFullyMarked(const std::vector<PDFTextRange>& selectedRanges, const std::vector<PDFHighlightSpan>& spans,
                   PDFMarkupTool tool, bool acceptsAnyUnderline, PDFMarkupColor color, PDFUnderlineStyle underlineStyle) {
    if (selectedRanges.empty()) return true;
    for (const PDFTextRange& r : selectedRanges) {
        if (r.length < 1) return false;
        const auto flat = flattenedSpans(spans);
        // cursor is the end of the part proven marked so far. For a selection 2–8 with matching
        // spans 0–5 and 5–9 it goes 2, 5, 9 and the selection is covered; with spans 0–4 and 5–9
        // it stops at 4 < 5, a gap. The spans must all belong to the tool asked about, since they
        // carry no tool of their own.
        int cursor = r.location;
        bool covered = false;
        for (const auto& span : flat) {
            if (!intersects(span.range, r)) continue;
            if (cursor < span.range.location) return false;
            if (!(tool == PDFMarkupTool::underline && acceptsAnyUnderline) &&
                (span.color != color || span.underlineStyle != underlineStyle))
                return false;
            cursor = std::max(cursor, span.range.end());
            if (cursor >= r.end()) {
                covered = true;
                break;
            }
        }
        if (!covered) return false;
    }
    return true;
}

std::optional<LineGeometry> lineRects(PDFTextRange range, const PDFPageText& page, PDFMarkupTool tool,
                                      PDFUnderlineStyle underlineStyle) {
    const auto trimmed = trimmedTextRange(range, page);
    if (!trimmed) return std::nullopt;
    LineGeometry result;
    for (const QRectF& line : page.selectionLineRects(*trimmed)) {
        const QRectF r = line.normalized();
        if (r.width() > 0 && r.height() > 0) result.lineRects.push_back(r);
    }
    if (result.lineRects.empty()) return std::nullopt;
    result.bounds = result.lineRects.front();
    for (const QRectF& r : result.lineRects) result.bounds = result.bounds.united(r);
    // The same 4 points that adoptSquigglyAnnotations adds, so new and rebuilt squigglies have
    // equal bounds. The line rectangles stay unwidened.
    if (tool == PDFMarkupTool::underline && underlineStyle == PDFUnderlineStyle::squiggly)
        result.bounds.adjust(0, -4, 0, 4);
    return result;
}

PDFAnnotation makeAnnotation(PDFMarkupTool tool, PDFUnderlineStyle underlineStyle, PDFMarkupColor color,
                             const QRectF& bounds, const std::vector<QRectF>& lineRects,
                             const std::optional<QString>& name) {
    PDFAnnotation annotation;
    const bool squiggly = tool == PDFMarkupTool::underline && underlineStyle == PDFUnderlineStyle::squiggly;
    switch (tool) {
        case PDFMarkupTool::highlight: annotation.subtype = QStringLiteral("Highlight"); break;
        case PDFMarkupTool::underline: annotation.subtype = squiggly ? QStringLiteral("Squiggly") : QStringLiteral("Underline"); break;
        case PDFMarkupTool::strikeOut: annotation.subtype = QStringLiteral("StrikeOut"); break;
    }
    // Taken as given: the room for a wave must already be in the bounds, as lineRects returns
    // them.
    annotation.bounds = bounds;
    // Page y grows upwards, so bottom() is the upper edge. A line at x 10, y 100, 50 wide and 12
    // high gives (10,112), (60,112), (10,100), (60,100).
    for (const QRectF& r : lineRects) {
        annotation.quadPoints.emplace_back(r.left(), r.bottom());   // top left (maximum y)
        annotation.quadPoints.emplace_back(r.right(), r.bottom());  // top right
        annotation.quadPoints.emplace_back(r.left(), r.top());      // bottom left
        annotation.quadPoints.emplace_back(r.right(), r.top());     // bottom right
    }
    if (squiggly) {
        annotation.ownSquiggly = true;
        // Keeps the exact lines with the annotation, so they needn't be worked out from the page
        // text again.
        if (auto json = encodeLineRects(lineRects)) annotation.contents = *json;
    }
    annotation.userName = QString::fromLatin1(kMarkupAuthor);
    annotation.name = name;
    annotation.color = tool == PDFMarkupTool::highlight ? highlightAnnotationColor(color) : lineColor(color);
    return annotation;
}

QString freshMarkupName() {
    // A unique name lets a later removal find exactly this mark among others over the same words.
    return QStringLiteral("tessaril-markup-") + QString::fromStdString(platform::randomUUIDUppercase());
}

}  // namespace tessaril::pdf::PDFMarkupAnnotationFactory

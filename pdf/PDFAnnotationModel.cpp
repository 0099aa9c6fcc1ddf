/*
 * Interprets annotation records without touching the PDF: which markup a subtype means, which line
 * rectangles it covers, and whether two sets of rectangles are the same lines. Rectangles lie in a
 * space whose y grows upwards, so a greater y is higher on the page. Squiggly lines are the
 * special case: their rectangles travel as JSON in the annotation's contents, written by
 * encodeLineRects and read back by storedLineRects.
 */
#include "pdf/PDFAnnotationModel.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tessaril::pdf {

QRectF standardized(const QRectF& rect) { return rect.normalized(); }

// Strips slashes at both ends only and lowers the case, so "/Highlight/" and "highlight" compare
// equal. A string of slashes alone becomes empty.
QString normalizedSubtype(const QString& subtype) {
    qsizetype start = 0;
    qsizetype end = subtype.size();
    while (start < end && subtype[start] == u'/') ++start;
    while (end > start && subtype[end - 1] == u'/') --end;
    return subtype.mid(start, end - start).toLower();
}

PDFMarkupKind markupKind(const PDFAnnotation& annotation) {
    const QString type = normalizedSubtype(annotation.subtype);
    if (type == u"highlight") return PDFMarkupKind::highlight;
    if (type == u"underline") return PDFMarkupKind::underline;
    if (type == u"squiggly") return PDFMarkupKind::squiggly;
    if (type == u"strikeout") return PDFMarkupKind::strikeOut;
    if (type == u"text") return PDFMarkupKind::note;
    return PDFMarkupKind::none;
}

bool annotationMatchesTool(const PDFAnnotation& annotation, PDFMarkupTool tool) {
    const PDFMarkupKind kind = markupKind(annotation);
    switch (tool) {
        case PDFMarkupTool::highlight: return kind == PDFMarkupKind::highlight;
        // Both line styles belong to the one underline tool.
        case PDFMarkupTool::underline: return kind == PDFMarkupKind::underline || kind == PDFMarkupKind::squiggly;
        case PDFMarkupTool::strikeOut: return kind == PDFMarkupKind::strikeOut;
    }
    return false;
}

bool isSquigglyAnnotation(const PDFAnnotation& annotation) { return normalizedSubtype(annotation.subtype) == u"squiggly"; }
bool isTextAnnotation(const PDFAnnotation& annotation) { return normalizedSubtype(annotation.subtype) == u"text"; }

PDFMarkupColor nearestMarkupColor(const PDFAnnotation& annotation) {
    return annotation.color ? nearestMarkupColor(*annotation.color) : PDFMarkupColor::yellow;
}

// A non-finite number has no form in JSON, so a single one refuses the whole list. An empty list
// encodes as "[]", which storedLineRects reads as nothing stored.
std::optional<QString> encodeLineRects(const std::vector<QRectF>& rects) {
    QJsonArray array;
    for (const QRectF& r : rects) {
        if (!std::isfinite(r.x()) || !std::isfinite(r.y()) || !std::isfinite(r.width()) || !std::isfinite(r.height()))
            return std::nullopt;
        array.append(QJsonObject{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}});
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Contents may just as well be a typed comment, so anything but a non-empty array of objects with
// four numeric members gives nullopt. Callers take that as "no rectangles stored", not as an
// error.
std::optional<std::vector<QRectF>> storedLineRects(const PDFAnnotation& annotation) {
    if (!annotation.contents || annotation.contents->isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(annotation.contents->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    const QJsonArray array = document.array();
    if (array.isEmpty()) return std::nullopt;
    std::vector<QRectF> result;
    for (const QJsonValue& value : array) {
        if (!value.isObject()) return std::nullopt;
        const QJsonObject object = value.toObject();
        double numbers[4];
        const char* keys[] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            const QJsonValue member = object.value(QLatin1String(keys[i]));
            if (!member.isDouble()) return std::nullopt;
            numbers[i] = member.toDouble();
        }
        // Rectangles without area are dropped, not treated as bad data. If all of them go, the
        // result is an empty list rather than nullopt.
        if (numbers[2] > 0 && numbers[3] > 0) result.emplace_back(numbers[0], numbers[1], numbers[2], numbers[3]);
    }
    return result;
}

std::vector<QRectF> markupLineRects(const PDFAnnotation& annotation, const PageLinesProvider& pageLines) {
    if (normalizedSubtype(annotation.subtype).contains(u"squiggly")) {
        // Stored rectangles come first; the page's own lines under the bounds are asked for only
        // when there are none, and without a provider the answer is empty.
        if (auto stored = storedLineRects(annotation)) return *stored;
        if (!pageLines) return {};
        std::vector<QRectF> result;
        for (const QRectF& line : pageLines(annotation.bounds)) {
            const QRectF r = standardized(line);
            if (r.width() > 0 && r.height() > 0) result.push_back(r);
        }
        return result;
    }
    const auto& points = annotation.quadPoints;
    // Fewer than four points make no quadrilateral, so the bounds stand in as a single line.
    if (points.size() < 4) return {standardized(annotation.bounds)};
    std::vector<QRectF> result;
    // Four points make one line, and one to three left over are ignored: ten points give two
    // rectangles. Taking the smallest and largest coordinates makes the order of the corners
    // irrelevant, so (10,50), (110,50), (10,20), (110,20) gives x 10, y 20, width 100, height 30.
    for (size_t start = 0; start + 4 <= points.size(); start += 4) {
        double minX = points[start].x(), maxX = minX, minY = points[start].y(), maxY = minY;
        for (size_t i = start + 1; i < start + 4; ++i) {
            minX = std::min(minX, points[i].x());
            maxX = std::max(maxX, points[i].x());
            minY = std::min(minY, points[i].y());
            maxY = std::max(maxY, points[i].y());
        }
        result.emplace_back(minX, minY, maxX - minX, maxY - minY);
    }
    return result;
}

std::vector<QRectF> sortedInReadingOrder(std::vector<QRectF> rects) {
    // A stable sort keeps rectangles with the same middle and left edge in the order given.
    std::stable_sort(rects.begin(), rects.end(), [](const QRectF& a, const QRectF& b) {
        const double ma = a.center().y();
        const double mb = b.center().y();
        if (ma != mb) return ma > mb;  // the top line first (y grows upwards)
        return a.x() < b.x();
    });
    return rects;
}

bool lineRectsMatch(const std::vector<QRectF>& a, const std::vector<QRectF>& b) {
    // Two empty lists do not match: without lines there is nothing to be the same.
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    // Both sides are sorted first, so the order in which the lines were collected does not matter.
    const auto sa = sortedInReadingOrder(a);
    const auto sb = sortedInReadingOrder(b);
    for (size_t i = 0; i < sa.size(); ++i) {
        const QRectF& x = sa[i];
        const QRectF& y = sb[i];
        // Each edge may differ by up to 1.5 on its own: left edges of 10 and 11.5 still match, 10
        // and 11.6 do not.
        if (std::abs(x.left() - y.left()) > 1.5 || std::abs(x.right() - y.right()) > 1.5 ||
            std::abs(x.top() - y.top()) > 1.5 || std::abs(x.bottom() - y.bottom()) > 1.5)
            return false;
    }
    return true;
}

SquigglyWave squigglyWave(const QRectF& line) {
    SquigglyWave wave;
    // Two units under the rectangle's lower edge, as y grows upwards.
    wave.start = QPointF(line.x(), line.y() - 2);
    wave.length = line.width();
    const double h = line.height();
    const double step = std::clamp(h * 0.18, 2.2, 4.0);
    // At least one segment, even for a line of no width.
    wave.segments = std::max(1, static_cast<int>(std::ceil(wave.length / step)));
    wave.amplitude = std::clamp(h * 0.075, 0.7, 1.5);
    return wave;
}

}  // namespace tessaril::pdf

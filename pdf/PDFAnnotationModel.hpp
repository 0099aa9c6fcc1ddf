#pragma once

#include <QColor>
#include <QDateTime>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/PDFMarkupVocabulary.hpp"

// The app's own model of a page's annotations, read from the file's /Annots (see PDFAnnotationFile). Geometry is
// in page space: the page as shown (PDFPageGeometry), points, origin at its lower left, y growing upwards; a
// QRectF's y() is its minimum y and its bottom() its maximum y. Quadrilateral points are absolute, in the file's
// order (top left, top right, bottom left, bottom right per line).
namespace tessaril::pdf {

// The keys the app keeps on its sticky notes.
inline constexpr const char* kNoteIDKey = "TessarilNoteID";
inline constexpr const char* kNoteBoundsKey = "TessarilNoteBounds";
inline constexpr const char* kNoteEditorSizeKey = "TessarilNoteEditorSize";
// The author the app writes on its markup.
inline constexpr const char* kMarkupAuthor = "Tessaril";

struct PDFAnnotation {
    QString subtype;  // without the leading "/": "Highlight", "Squiggly", "Text", "Link", …
    QRectF bounds;
    std::vector<QPointF> quadPoints;
    std::optional<QColor> color;
    std::optional<QString> contents;
    std::optional<QString> name;      // /NM
    std::optional<QString> userName;  // /T
    // Sticky-note keys, as stored (absent when the key is missing or not of the expected type).
    std::optional<QString> noteID;
    std::optional<std::vector<double>> noteBounds;      // raw numbers; validated by the readers
    std::optional<std::vector<double>> noteEditorSize;  // raw numbers
    bool noteKeysMalformed = false;
    bool hasAppearance = false;
    bool hasPopup = false;
    // Where the annotation sits in the file's /Annots of its page when it was read; -1 when made here.
    int fileIndex = -1;
    // Where its pop-up sat in the same /Annots when it was read; -1 without one found there.
    int popupFileIndex = -1;
    // The bounds the file stored before normalising (for notes written by other programs).
    std::optional<QRectF> storedBounds;
    // The app's own squiggly underline, drawn as a wave (made here, or rebuilt from the file's when it was shown).
    bool ownSquiggly = false;
};

using PDFAnnotationRef = std::shared_ptr<PDFAnnotation>;

// "/Highlight" → "highlight": slashes trimmed from both ends, lower case.
QString normalizedSubtype(const QString& subtype);

enum class PDFMarkupKind { none, highlight, underline, squiggly, strikeOut, note };
PDFMarkupKind markupKind(const PDFAnnotation& annotation);
bool annotationMatchesTool(const PDFAnnotation& annotation, PDFMarkupTool tool);
bool isSquigglyAnnotation(const PDFAnnotation& annotation);
bool isTextAnnotation(const PDFAnnotation& annotation);
// The markup colour that best explains the annotation's colour; yellow for one without a colour, as the view
// draws it, so counting, clearing and editing classify it alike.
PDFMarkupColor nearestMarkupColor(const PDFAnnotation& annotation);

// The squiggly underline's line rectangles kept as JSON in its contents.
std::optional<QString> encodeLineRects(const std::vector<QRectF>& rects);
std::optional<std::vector<QRectF>> storedLineRects(const PDFAnnotation& annotation);

// A page's text lines under a rectangle, for squiggly annotations without stored rectangles.
using PageLinesProvider = std::function<std::vector<QRectF>(const QRectF& bounds)>;
// The line rectangles of a markup annotation (stored JSON, quadrilateral points, or the page's lines).
std::vector<QRectF> markupLineRects(const PDFAnnotation& annotation, const PageLinesProvider& pageLines = {});
std::vector<QRectF> sortedInReadingOrder(std::vector<QRectF> rects);
bool lineRectsMatch(const std::vector<QRectF>& a, const std::vector<QRectF>& b);

// One wave per line under a squiggly annotation (page space), as the view strokes it.
struct SquigglyWave {
    QPointF start;
    double length = 0;
    int segments = 0;
    double amplitude = 0;
};
SquigglyWave squigglyWave(const QRectF& line);

// Standardised rectangle from two corners.
QRectF standardized(const QRectF& rect);

}  // namespace tessaril::pdf

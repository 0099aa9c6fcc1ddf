/*
 * Prepares sticky notes for display and writes note edits into a PDF page's objects. For display,
 * normalizeStickyNotes swaps a page's text annotations for fixed-size copies. For saving,
 * applyNoteMutation looks for the note by identity or, when it has none, by place, then deletes
 * it, rewrites its dictionary or appends a new one. Both paths take a note's corner from
 * noteOrigin, which prefers the stored note bounds to the annotation's rectangle.
 */
#include "pdf/PDFNotes.hpp"

#include <QTextBoundaryFinder>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cmath>
#include <memory>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFPageGeometry.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::pdf {

namespace {

// The values are x, y, width and height; a side that is zero or negative makes the whole array
// count as absent.
bool validNoteBounds(const std::optional<std::vector<double>>& b) {
    return b && b->size() == 4 && std::all_of(b->begin(), b->end(), [](double v) { return std::isfinite(v); }) &&
           (*b)[2] > 0 && (*b)[3] > 0;
}

// Writes at most four decimals and trims trailing zeros: 12.34567 becomes 12.3457.
QPDFObjectHandle realNumber(double value) { return QPDFObjectHandle::newReal(value, 4, true); }

QPDFObjectHandle numberArray(std::initializer_list<double> values) {
    auto array = QPDFObjectHandle::newArray();
    for (double v : values) array.appendItem(realNumber(v));
    return array;
}

std::string pdfDate(const QDateTime& time) {
    // Converted to UTC because the closing Z declares it: 14:30:05 at two hours ahead of UTC ends
    // in 123005Z.
    return "D:" + time.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")).toStdString() + "Z";
}

}  // namespace

QSizeF noteEditorSize(const PDFAnnotation& annotation) {
    const auto& s = annotation.noteEditorSize;
    // A missing or malformed size falls back to 300 × 240; a usable one is clamped per side, so
    // 1000 × 50 becomes 800 × 130.
    if (!s || s->size() != 2 || !std::isfinite((*s)[0]) || !std::isfinite((*s)[1])) return {300, 240};
    return {std::clamp((*s)[0], 180.0, 800.0), std::clamp((*s)[1], 130.0, 700.0)};
}

QPointF noteOrigin(const PDFAnnotation& annotation) {
    if (validNoteBounds(annotation.noteBounds)) return {(*annotation.noteBounds)[0], (*annotation.noteBounds)[1]};
    return annotation.bounds.topLeft();  // page space: x and minimum y
}

PDFAnnotation normalizedNote(const PDFAnnotation& annotation) {
    PDFAnnotation note = annotation;
    const QPointF origin = noteOrigin(annotation);
    // Keeps the former rectangle and also marks the copy as made over, so normalizeStickyNotes
    // leaves it alone on a later run.
    note.storedBounds = annotation.bounds;
    note.bounds = QRectF(origin.x(), origin.y(), kNoteSide, kNoteSide);
    note.hasAppearance = false;
    return note;
}

// Each note made over replaces its old annotation as a new object added to the page: it goes after every other
// annotation (drawn and hit above them), the notes in their page order. The old object is left as it was, and
// the other annotations keep their objects and their order.
int normalizeStickyNotes(std::vector<PDFAnnotationRef>& page) {
    std::vector<PDFAnnotationRef> kept, madeOver;
    kept.reserve(page.size());
    for (const auto& annotation : page) {
        if (!isTextAnnotation(*annotation) || annotation->storedBounds) kept.push_back(annotation);
        else madeOver.push_back(std::make_shared<PDFAnnotation>(normalizedNote(*annotation)));
    }
    // page is still unchanged here. Otherwise [note A, highlight, note B] becomes [highlight, new
    // A, new B] and the result is 2.
    if (madeOver.empty()) return 0;
    const int changed = static_cast<int>(madeOver.size());
    kept.insert(kept.end(), madeOver.begin(), madeOver.end());
    page = std::move(kept);
    return changed;
}

std::vector<QString> noteIconCharacters(const QString& contents) {
    QString letters;
    for (const QChar c : contents)
        if (!c.isSpace()) letters += c;
    std::vector<QString> characters;
    // Counting graphemes keeps a letter and its combining accent together. "Buy milk" gives B, u,
    // y and m.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, letters);
    qsizetype start = 0;
    while (characters.size() < 4 && start < letters.size()) {
        graphemes.setPosition(start);
        const qsizetype end = graphemes.toNextBoundary();
        if (end <= start) break;
        characters.push_back(letters.mid(start, end - start));
        start = end;
    }
    return characters;
}

QString freshNoteIdentifier() { return QString::fromStdString(platform::randomUUIDUppercase()); }

void applyNoteMutation(QPDF& pdf, QPDFObjectHandle page, const PDFNoteMutation& change, const QDateTime& now) {
    auto annots = page.getKey("/Annots");
    int found = -1;
    if (annots.isArray()) {
        const auto annotations = readPageAnnotations(page);
        for (const PDFAnnotation& a : annotations) {
            if (!isTextAnnotation(a)) continue;
            if (a.noteID) {
                if (*a.noteID == change.name) {
                    found = a.fileIndex;
                    break;
                }
                continue;  // a note with another identity never matches by place
            }
            const QPointF origin = noteOrigin(a);
            if (std::abs(origin.x() - change.previousBounds.x()) <= 0.01 &&
                std::abs(origin.y() - change.previousBounds.y()) <= 0.01) {
                found = a.fileIndex;
                break;
            }
        }
    }
    if (change.deletes) {
        // A deletion that finds no note changes nothing.
        if (found >= 0) removeAnnotationAt(page, found, true);
        return;
    }
    QPDFObjectHandle dictionary;
    if (found >= 0) {
        // A found note is edited in place, so it keeps its position in /Annots and the entries not
        // set or removed below.
        dictionary = annots.getArrayItem(found);
    } else {
        dictionary = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
        dictionary.replaceKey("/Subtype", QPDFObjectHandle::newName("/Text"));
        dictionary.replaceKey("/P", page);
    }
    // The note's place on the page as shown, in the page's own user space; readers keep a note upright,
    // pinned at the upper-left corner of its /Rect.
    const QRectF b = PDFPageGeometry::of(page).fileRectUnturned(change.bounds);
    // /Rect takes two corners, the app's own key an origin and size: a side of 20 at (100, 700)
    // gives 100 700 120 720 here and 100 700 20 20 below.
    dictionary.replaceKey("/Rect", numberArray({b.left(), b.top(), b.right(), b.bottom()}));
    dictionary.replaceKey(std::string("/") + kNoteBoundsKey, numberArray({b.x(), b.y(), b.width(), b.height()}));
    dictionary.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(change.contents.toStdString()));
    const QColor rgb = change.color.toRgb();
    dictionary.replaceKey("/C", numberArray({rgb.redF(), rgb.greenF(), rgb.blueF()}));
    dictionary.replaceKey("/Name", QPDFObjectHandle::newName("/Note"));
    // An old appearance stream could go on showing the former look after the text or colour has
    // changed.
    dictionary.removeKey("/AP");
    dictionary.replaceKey("/M", QPDFObjectHandle::newString(pdfDate(now)));
    // Also gives a note matched by place an identity, so later changes find it by name.
    dictionary.replaceKey(std::string("/") + kNoteIDKey, QPDFObjectHandle::newUnicodeString(change.name.toStdString()));
    dictionary.replaceKey(std::string("/") + kNoteEditorSizeKey,
                          numberArray({change.editorSize.width(), change.editorSize.height()}));
    if (found < 0) {
        // An /Annots that is absent or not an array is replaced. The handle shares the array with
        // the page, so the append below reaches the page.
        if (!annots.isArray()) {
            annots = QPDFObjectHandle::newArray();
            page.replaceKey("/Annots", annots);
        }
        annots.appendItem(dictionary);
    }
}

}  // namespace tessaril::pdf

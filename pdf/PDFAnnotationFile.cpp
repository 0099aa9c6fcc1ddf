/*
 * Converts between annotation dictionaries held by qpdf and PDFAnnotation records, in both
 * directions. Reading goes page by page: a dictionary is parsed in the file's user space, moved
 * into the page as shown and tagged with its place in /Annots. Appending runs the inverse
 * transform on a copy and adds a new object at the end, while removal works from the place alone.
 * Erasing an entry shifts those after it, so places read before a removal no longer hold for them.
 */
#include "pdf/PDFAnnotationFile.hpp"

#include <map>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf/PDFPageGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace tessaril::pdf {

namespace {

std::optional<double> number(QPDFObjectHandle object) {
    if (!object.isNumber()) return std::nullopt;
    const double value = object.getNumericValue();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Takes the array whole or not at all: one entry that is not a finite number rejects it. A missing
// key arrives as null and gives nullopt without setting the flag. The flag is only ever set here,
// never cleared, so callers can gather several reads in it or must reset it between them.
std::optional<std::vector<double>> numbers(QPDFObjectHandle array, bool& malformed) {
    if (!array.isArray()) {
        if (!array.isNull()) malformed = true;
        return std::nullopt;
    }
    std::vector<double> result;
    const int count = array.getArrayNItems();
    // Bounds the work and memory a single array in a file can demand.
    if (count > 100000) {
        malformed = true;
        return std::nullopt;
    }
    for (int i = 0; i < count; ++i) {
        const auto value = number(array.getArrayItem(i));
        if (!value) {
            malformed = true;
            return std::nullopt;
        }
        result.push_back(*value);
    }
    return result;
}

std::optional<QString> text(QPDFObjectHandle object) {
    if (!object.isString()) return std::nullopt;
    return QString::fromStdString(object.getUTF8Value());
}

// The number of components decides the colour space: one is grey, three RGB, four CMYK. Any other
// count, the empty array included, means no colour. Components outside 0 to 1 are clamped rather
// than rejected.
std::optional<QColor> color(QPDFObjectHandle array) {
    bool malformed = false;
    const auto c = numbers(array, malformed);
    if (!c) return std::nullopt;
    auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    switch (c->size()) {
        case 1: return QColor::fromRgbF(unit((*c)[0]), unit((*c)[0]), unit((*c)[0]));
        case 3: return QColor::fromRgbF(unit((*c)[0]), unit((*c)[1]), unit((*c)[2]));
        case 4: {
            // Black scales down what each ink leaves: 0, 0.5, 1, 0.2 gives red 1 × 0.8 = 0.8,
            // green 0.5 × 0.8 = 0.4 and blue 0.
            const double k = (*c)[3];
            return QColor::fromRgbF(unit((1 - (*c)[0]) * (1 - k)), unit((1 - (*c)[1]) * (1 - k)),
                                    unit((1 - (*c)[2]) * (1 - k)));
        }
        default: return std::nullopt;
    }
}

// Four decimal places, trailing zeros trimmed: 12.5 is written as 12.5 and a third as 0.3333.
QPDFObjectHandle realNumber(double value) { return QPDFObjectHandle::newReal(value, 4, true); }

// Writes two corners, not an origin and a size: x 10, y 20, width 100, height 30 becomes 10 20 110
// 50. In user space y grows upwards, so top(), the smaller y, is the lower edge.
QPDFObjectHandle rectArray(const QRectF& r) {
    auto array = QPDFObjectHandle::newArray();
    for (double v : {r.left(), r.top(), r.right(), r.bottom()}) array.appendItem(realNumber(v));
    return array;
}

// The squiggly line rectangles the app keeps in /Contents follow the rest of the geometry.
void mapStoredLineRects(PDFAnnotation& a, const QTransform& transform) {
    if (!isSquigglyAnnotation(a)) return;
    // Contents that do not parse as line rectangles are ordinary text and stay untouched.
    auto rects = storedLineRects(a);
    if (!rects) return;
    // mapRect returns the upright box around the result, so a quarter turn swaps width and height.
    for (QRectF& r : *rects) r = transform.mapRect(r);
    if (auto json = encodeLineRects(*rects)) a.contents = *json;
}

// The annotation's geometry from the file's user space into the page as shown.
void toPageSpace(PDFAnnotation& a, const PDFPageGeometry& geometry) {
    if (geometry.isIdentity()) return;
    // A sticky note keeps its size and stands upright; markup turns with the page.
    const bool note = isTextAnnotation(a);
    const auto shownRect = [&](const QRectF& r) { return note ? geometry.displayRectUnturned(r) : geometry.displayRect(r); };
    a.bounds = shownRect(a.bounds);
    a.quadPoints = geometry.displayPoints(a.quadPoints);
    if (a.noteBounds && a.noteBounds->size() == 4 &&
        std::all_of(a.noteBounds->begin(), a.noteBounds->end(), [](double v) { return std::isfinite(v); })) {
        const auto& b = *a.noteBounds;
        // The note's bounds are stored as x, y, width and height, unlike /Rect with its two
        // corners.
        const QRectF shown = shownRect(QRectF(b[0], b[1], b[2], b[3]));
        a.noteBounds = std::vector<double>{shown.x(), shown.y(), shown.width(), shown.height()};
    }
    mapStoredLineRects(a, geometry.toDisplay());
}

}  // namespace

PDFAnnotation readAnnotation(QPDFObjectHandle dictionary) {
    PDFAnnotation a;
    if (!dictionary.isDictionary()) return a;
    auto subtype = dictionary.getKey("/Subtype");
    // qpdf returns names with their slash; mid(1) makes "/Highlight" into "Highlight".
    if (subtype.isName()) a.subtype = QString::fromStdString(subtype.getName()).mid(1);
    bool malformed = false;
    if (auto rect = numbers(dictionary.getKey("/Rect"), malformed); rect && rect->size() == 4) {
        // A file may give any two opposite corners: 110 50 10 20 becomes x 10, y 20, width 100,
        // height 30.
        a.bounds = QRectF(QPointF((*rect)[0], (*rect)[1]), QPointF((*rect)[2], (*rect)[3])).normalized();
    }
    malformed = false;
    if (auto quad = numbers(dictionary.getKey("/QuadPoints"), malformed)) {
        // Pairs the numbers into points, eight of them giving four; an odd last number is dropped.
        for (size_t i = 0; i + 1 < quad->size(); i += 2) a.quadPoints.emplace_back((*quad)[i], (*quad)[i + 1]);
    }
    a.color = color(dictionary.getKey("/C"));
    a.contents = text(dictionary.getKey("/Contents"));
    a.name = text(dictionary.getKey("/NM"));
    a.userName = text(dictionary.getKey("/T"));
    a.noteID = text(dictionary.getKey(std::string("/") + kNoteIDKey));
    // Cleared so that a bad /Rect or /QuadPoints does not count against the note keys. The next
    // two reads share the flag, so either one can set noteKeysMalformed.
    malformed = false;
    a.noteBounds = numbers(dictionary.getKey(std::string("/") + kNoteBoundsKey), malformed);
    a.noteEditorSize = numbers(dictionary.getKey(std::string("/") + kNoteEditorSizeKey), malformed);
    a.noteKeysMalformed = malformed;
    a.hasAppearance = dictionary.hasKey("/AP");
    a.hasPopup = dictionary.getKey("/Popup").isDictionary();
    return a;
}

std::vector<PDFAnnotation> readPageAnnotations(QPDFObjectHandle page) {
    std::vector<PDFAnnotation> result;
    auto annots = page.getKey("/Annots");
    if (!annots.isArray()) return result;
    const PDFPageGeometry geometry = PDFPageGeometry::of(page);
    const int count = annots.getArrayNItems();
    // The entries by object, made once a note names a pop-up, so that the note knows where its pop-up sits.
    std::map<QPDFObjGen, int> entries;
    bool indexed = false;
    // Gives the place of an object in /Annots, or -1 when it is a direct object or not listed. The
    // map spares a scan of the whole array for each pop-up.
    const auto entryOf = [&](QPDFObjectHandle object) {
        if (!object.isIndirect()) return -1;
        if (!indexed) {
            indexed = true;
            // Walking backwards lets the first place win when an object is listed twice.
            for (int j = count - 1; j >= 0; --j) {
                auto entry = annots.getArrayItem(j);
                if (entry.isIndirect()) entries[entry.getObjGen()] = j;
            }
        }
        const auto found = entries.find(object.getObjGen());
        return found == entries.end() ? -1 : found->second;
    };
    for (int i = 0; i < count; ++i) {
        try {
            auto item = annots.getArrayItem(i);
            if (!item.isDictionary()) continue;
            PDFAnnotation a = readAnnotation(item);
            toPageSpace(a, geometry);
            // The place in /Annots, not in the result: if entry 0 is skipped, the first record
            // carries 1. This is the index removeAnnotationAt expects.
            a.fileIndex = i;
            if (a.hasPopup) a.popupFileIndex = entryOf(item.getKey("/Popup"));
            result.push_back(std::move(a));
        } catch (const std::exception&) {
            // A broken entry is left out of the model; the file keeps it as it is.
        }
    }
    return result;
}

std::vector<std::vector<PDFAnnotation>> readAnnotations(QPDF& pdf) {
    std::vector<std::vector<PDFAnnotation>> result;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        try {
            result.push_back(readPageAnnotations(page.getObjectHandle()));
        } catch (const std::exception&) {
            // An empty list holds the page's place, so that the result's index stays the page
            // index.
            result.emplace_back();
        }
    }
    return result;
}

void appendMarkupAnnotation(QPDF& pdf, QPDFObjectHandle page, const PDFAnnotation& shown) {
    // Made on the page as shown; written in the page's own user space.
    const PDFPageGeometry geometry = PDFPageGeometry::of(page);
    PDFAnnotation a = shown;
    if (!geometry.isIdentity()) {
        a.bounds = geometry.fileRect(a.bounds);
        a.quadPoints = geometry.filePoints(a.quadPoints);
        mapStoredLineRects(a, geometry.toFile());
    }
    auto dictionary = QPDFObjectHandle::newDictionary();
    dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    dictionary.replaceKey("/Subtype", QPDFObjectHandle::newName("/" + a.subtype.toStdString()));
    dictionary.replaceKey("/Rect", rectArray(a.bounds));
    if (!a.quadPoints.empty()) {
        auto quad = QPDFObjectHandle::newArray();
        for (const QPointF& p : a.quadPoints) {
            quad.appendItem(realNumber(p.x()));
            quad.appendItem(realNumber(p.y()));
        }
        dictionary.replaceKey("/QuadPoints", quad);
    }
    if (a.color) {
        auto c = QPDFObjectHandle::newArray();
        // Converted first so that a colour held in another model still yields three components,
        // which color() reads back as RGB.
        const QColor rgb = a.color->toRgb();
        for (double v : {rgb.redF(), rgb.greenF(), rgb.blueF()}) c.appendItem(realNumber(v));
        dictionary.replaceKey("/C", c);
    }
    if (a.contents) dictionary.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(a.contents->toStdString()));
    if (a.userName) dictionary.replaceKey("/T", QPDFObjectHandle::newUnicodeString(a.userName->toStdString()));
    if (a.name) dictionary.replaceKey("/NM", QPDFObjectHandle::newUnicodeString(a.name->toStdString()));
    dictionary.replaceKey("/P", page);
    // As an indirect object the annotation is held in /Annots by reference and has an identity of
    // its own.
    auto indirect = pdf.makeIndirectObject(dictionary);
    auto annots = page.getKey("/Annots");
    // Also replaces an /Annots value that is not an array. Appending at the end leaves the places
    // of existing entries unchanged.
    if (!annots.isArray()) {
        annots = QPDFObjectHandle::newArray();
        page.replaceKey("/Annots", annots);
    }
    annots.appendItem(indirect);
}

void removeAnnotationAt(QPDFObjectHandle page, int index, bool withPopup) {
    auto annots = page.getKey("/Annots");
    if (!annots.isArray() || index < 0 || index >= annots.getArrayNItems()) return;
    // Fetched before the erase, since the pop-up is found through the removed annotation. An index
    // out of range changes nothing.
    auto item = annots.getArrayItem(index);
    annots.eraseItem(index);
    if (!withPopup || !item.isDictionary()) return;
    auto popup = item.getKey("/Popup");
    if (!popup.isDictionary()) return;
    // Backwards, so that an erase does not make the loop skip the next entry. With note, pop-up
    // and highlight, removing 0 moves the pop-up to 0, where it is erased, and the highlight ends
    // at 0.
    for (int i = annots.getArrayNItems() - 1; i >= 0; --i) {
        if (annots.getArrayItem(i).isSameObjectAs(popup)) annots.eraseItem(i);
    }
}

// Failing to open or parse the file throws out of here, whereas a single page that cannot be read
// only comes back empty.
std::vector<std::vector<PDFAnnotation>> readAnnotationsFromFile(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.toLocal8Bit().constData());
    return readAnnotations(pdf);
}

// Throws for a file that cannot be processed instead of returning a special count.
int pageCountOfFile(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.toLocal8Bit().constData());
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

}  // namespace tessaril::pdf

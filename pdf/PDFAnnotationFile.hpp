#pragma once

#include <QString>

#include <memory>
#include <vector>

#include "pdf/PDFAnnotationModel.hpp"

class QPDF;
class QPDFObjectHandle;

// Reading and writing the annotations of a PDF through qpdf: each page's /Annots becomes a list of the app's
// own PDFAnnotation records (the file's absolute QuadPoints, /C as a colour, /Contents, /NM, /T, /Popup and the
// note keys), and records become annotation dictionaries again. Malformed entries are skipped, never trusted.
namespace tessaril::pdf {

// Every page's annotations, in the file's order; pages whose /Annots cannot be read hold none.
std::vector<std::vector<PDFAnnotation>> readAnnotations(QPDF& pdf);
// One page's annotations (page objects from QPDFPageDocumentHelper), in the page space of the page as shown.
std::vector<PDFAnnotation> readPageAnnotations(QPDFObjectHandle page);
// One annotation dictionary, its geometry as the file stores it (user space); fileIndex is set by the caller.
PDFAnnotation readAnnotation(QPDFObjectHandle dictionary);

// Writes a markup annotation's fields into a new dictionary (subtype, rect, quadpoints, colour, author, name,
// contents) and appends it to the page's /Annots; its geometry, in page space, goes into the page's user space.
void appendMarkupAnnotation(QPDF& pdf, QPDFObjectHandle page, const PDFAnnotation& annotation);
// Removes the /Annots entry at an index (and its pop-up when `withPopup`).
void removeAnnotationAt(QPDFObjectHandle page, int index, bool withPopup);

// Reads the annotations of a file on disk (for tests, the index and the live document); throws on failure.
std::vector<std::vector<PDFAnnotation>> readAnnotationsFromFile(const QString& path);
int pageCountOfFile(const QString& path);

}  // namespace tessaril::pdf

// libFuzzer target: the annotation reader over arbitrary /Annots arrays and whole files, and the squiggly
// underline's stored JSON. Nothing may crash, hang or read out of bounds.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFNotes.hpp"

// The first byte picks the route by its remainder modulo 3 and the rest is that route's payload: a
// leading 0x04 gives 4 % 3 = 1, so the remaining bytes become the page's /Annots. The results are
// discarded, since a run fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte to read, and size - 1 would wrap around to a huge
    // length.
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace tessaril::pdf;
    switch (data[0] % 3) {
        case 0: {
            PDFAnnotation squiggly;
            squiggly.subtype = QStringLiteral("Squiggly");
            // fromUtf8 replaces ill-formed sequences, so any bytes can serve as contents. No try
            // block surrounds this case: an exception from markupLineRects ends the run as a
            // crash.
            squiggly.contents = QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size()));
            (void)markupLineRects(squiggly);
            break;
        }
        case 1: {
            try {
                QPDF pdf;
                pdf.setSuppressWarnings(true);
                pdf.emptyPDF();
                auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [ 0 0 612 792 ] >>");
                QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
                // The page is fetched back from the document, so the key below lands on the object
                // that the page tree refers to.
                auto pageObject = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
                // The payload may parse as any kind of PDF object, not just an array; text that
                // does not parse throws and ends in the catch below.
                pageObject.replaceKey("/Annots", QPDFObjectHandle::parse(input));
                std::vector<PDFAnnotationRef> annotations;
                for (const auto& annotation : readAnnotations(pdf).at(0))
                    annotations.push_back(std::make_shared<PDFAnnotation>(annotation));
                // Runs before the loop, so that the rectangles and editor sizes are computed from
                // the normalized notes.
                normalizeStickyNotes(annotations);
                for (const auto& annotation : annotations) {
                    (void)markupLineRects(*annotation);
                    (void)noteEditorSize(*annotation);
                }
            } catch (const std::exception&) {
            }
            break;
        }
        default: {
            try {
                QPDF pdf;
                pdf.setSuppressWarnings(true);
                // qpdf reads from this buffer without copying it, so input has to outlive pdf,
                // which the inner scope ensures.
                pdf.processMemoryFile("fuzz.pdf", input.data(), input.size());
                (void)readAnnotations(pdf);
            } catch (const std::exception&) {
            }
            break;
        }
    }
    return 0;
}

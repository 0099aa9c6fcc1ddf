#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/PDFAnnotationModel.hpp"
#include "pdf/PDFPageText.hpp"

// The live document the reader shows and edits on the main thread: every page's annotations in the app's own
// model (read from the file by qpdf, notes normalised) and each page's text, read from poppler the first time
// it is asked for. Edits change this model at once; the save queue writes them into the file later.
namespace tessaril::pdf {

// A selection: per page, text ranges in the page's text.
struct PDFSelectionPage {
    int pageIndex = 0;
    std::vector<PDFTextRange> ranges;
};
using PDFSelection = std::vector<PDFSelectionPage>;

class PDFMarkupDocument {
public:
    struct Page {
        std::vector<PDFAnnotationRef> annotations;
        QSizeF size;
        // The media box in page space; empty when it is the page itself.
        QRectF mediaBox;
    };
    using TextProvider = std::function<PDFPageText(int pageIndex)>;

    // Reads the file; none when qpdf cannot read it at all. Text comes from poppler on demand. Touches no
    // widget: views read long files on a worker with it and hand the document to the main thread.
    static std::unique_ptr<PDFMarkupDocument> load(const QString& path);
    // Tests: told of every file read, on the reading thread (none to stop).
    static void setLoadObserver(std::function<void(const QString& path)> observer);
    // A document made from known pages and texts (tests, fixtures).
    PDFMarkupDocument(std::vector<Page> pages, TextProvider text);

    int pageCount() const { return static_cast<int>(pages_.size()); }
    Page& page(int index) { return pages_.at(index); }
    const Page& page(int index) const { return pages_.at(index); }
    const PDFPageText& text(int index) const;
    // The page's lines under a rectangle (for squiggly annotations without stored rectangles).
    std::vector<QRectF> linesUnder(int pageIndex, const QRectF& bounds) const;
    void removeAnnotation(int pageIndex, const PDFAnnotationRef& annotation);
    // Squiggly underlines read from the file become the app's own before the document is shown: their lines are
    // fixed from the bounds as read and kept in the contents, and the bounds make room for the wave (4 points
    // below and above). Each page's rebuilt annotations move to the end of its list. Only this document changes,
    // never the file; annotations already the app's own are left alone, so calling it again changes nothing.
    void adoptSquigglyAnnotations();
    // Text annotations not yet made over become the app's 36 × 36 notes, each moved after the other annotations
    // of its page (load runs it after adoptSquigglyAnnotations). Notes already made over are left alone.
    void normalizeNotes();
    // Increased by every edit (views repaint and lists rebuild when it moves).
    int revision() const { return revision_; }
    void touch() { ++revision_; }

private:
    std::vector<Page> pages_;
    TextProvider textProvider_;
    mutable std::vector<std::optional<PDFPageText>> texts_;
    int revision_ = 0;
};

}  // namespace tessaril::pdf

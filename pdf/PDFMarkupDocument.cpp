/*
 * Builds the in-memory model of a PDF from two readers: qpdf gives the annotations and page sizes,
 * poppler the text. load collects the pages, passes them with a text provider to the constructor,
 * then rebuilds squigglies before making over notes. Text is fetched per page on first use and
 * cached, and rebuilding a squiggly can trigger that fetch through linesUnder. Everything here
 * changes the model alone and writes nothing to disk.
 */
#include "pdf/PDFMarkupDocument.hpp"

#include <poppler-qt6.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <QFile>

#include <algorithm>
#include <mutex>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFNotes.hpp"
#include "pdf/PDFPageGeometry.hpp"

namespace tessaril::pdf {

namespace {

// Guards the observer, which load calls with this lock held: an observer must not call load or
// setLoadObserver itself, or it would wait for its own lock.
std::mutex observerLock;
std::function<void(const QString&)>& loadObserver() {
    static std::function<void(const QString&)> observer;
    return observer;
}

}  // namespace

void PDFMarkupDocument::setLoadObserver(std::function<void(const QString& path)> observer) {
    const std::lock_guard<std::mutex> hold(observerLock);
    loadObserver() = std::move(observer);
}

std::unique_ptr<PDFMarkupDocument> PDFMarkupDocument::load(const QString& path) {
    {
        const std::lock_guard<std::mutex> hold(observerLock);
        if (loadObserver()) loadObserver()(path);
    }
    std::vector<Page> pages;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(QFile::encodeName(path).constData());
        auto annotations = readAnnotations(pdf);
        auto helpers = QPDFPageDocumentHelper(pdf).getAllPages();
        // Index i stands for the same page in both lists, so annotations and geometry must come
        // from the same QPDF in page order.
        for (size_t i = 0; i < annotations.size(); ++i) {
            Page page;
            for (auto& a : annotations[i]) page.annotations.push_back(std::make_shared<PDFAnnotation>(std::move(a)));
            // The page as shown (crop box, turned): the space of the annotations read above and of poppler.
            const PDFPageGeometry geometry = PDFPageGeometry::of(helpers[i].getObjectHandle());
            page.size = geometry.displaySize();
            page.mediaBox = geometry.displayMediaBox();
            pages.push_back(std::move(page));
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    // poppler reads the text; one document for this loader, used from the thread that owns the model.
    std::shared_ptr<Poppler::Document> poppler(Poppler::Document::load(path).release());
    // The shared pointer keeps the poppler document alive as long as any copy of the provider. A
    // file poppler can't open or unlock still loads, with empty text on its pages.
    TextProvider text = [poppler](int index) {
        if (!poppler || poppler->isLocked()) return PDFPageText();
        std::unique_ptr<Poppler::Page> page(poppler->page(index));
        if (!page) return PDFPageText();
        return PDFPageText::fromPage(*page);
    };
    auto document = std::make_unique<PDFMarkupDocument>(std::move(pages), std::move(text));
    // Squigglies are rebuilt first and the notes made over after them, so a made-over note ends above every
    // annotation of its page, the rebuilt squigglies included.
    document->adoptSquigglyAnnotations();
    document->normalizeNotes();
    return document;
}

void PDFMarkupDocument::normalizeNotes() {
    for (Page& page : pages_) normalizeStickyNotes(page.annotations);
}

PDFMarkupDocument::PDFMarkupDocument(std::vector<Page> pages, TextProvider text)
    : pages_(std::move(pages)), textProvider_(std::move(text)), texts_(pages_.size()) {}

const PDFPageText& PDFMarkupDocument::text(int index) const {
    // An index outside the pages throws. Empty text is cached too, so the provider is asked once
    // per page, and the returned reference stays good because texts_ is never resized.
    auto& slot = texts_.at(index);
    if (!slot) slot = textProvider_ ? textProvider_(index) : PDFPageText();
    return *slot;
}

std::vector<QRectF> PDFMarkupDocument::linesUnder(int pageIndex, const QRectF& bounds) const {
    return text(pageIndex).linesUnder(bounds);
}

void PDFMarkupDocument::adoptSquigglyAnnotations() {
    for (int index = 0; index < pageCount(); ++index) {
        auto& list = pages_[index].annotations;
        std::vector<PDFAnnotationRef> adopted;
        for (auto it = list.begin(); it != list.end();) {
            // A reference into the object the list owns, so every field must be copied before the
            // erase below.
            const PDFAnnotation& old = **it;
            if (old.ownSquiggly || !old.subtype.toLower().contains(u"squiggly")) {
                ++it;
                continue;
            }
            const auto lines = markupLineRects(old, [&](const QRectF& bounds) { return linesUnder(index, bounds); });
            auto fresh = std::make_shared<PDFAnnotation>();
            fresh->subtype = QStringLiteral("Squiggly");
            // Widened only after the lines were worked out from the old bounds: y 100 with height
            // 12 becomes y 96 with height 20.
            fresh->bounds = old.bounds.adjusted(0, -4, 0, 4);
            fresh->color = old.color;
            fresh->userName = old.userName;
            fresh->contents = old.contents;
            fresh->name = old.name;
            fresh->quadPoints = old.quadPoints;
            // Where it sits in the file is bookkeeping for the notes, not part of the annotation: it is kept.
            fresh->fileIndex = old.fileIndex;
            fresh->ownSquiggly = true;
            // Without any lines the contents copied from the old annotation stay.
            if (!lines.empty()) {
                if (auto json = encodeLineRects(lines)) fresh->contents = *json;
            }
            adopted.push_back(std::move(fresh));
            it = list.erase(it);
        }
        // Added after the loop, so order is kept within both groups: squiggly A, highlight,
        // squiggly B becomes highlight, A, B.
        list.insert(list.end(), adopted.begin(), adopted.end());
    }
}

void PDFMarkupDocument::removeAnnotation(int pageIndex, const PDFAnnotationRef& annotation) {
    auto& list = pages_.at(pageIndex).annotations;
    // Compares pointers, not values: an equal copy removes nothing. The revision stays as it is,
    // so the caller calls touch.
    list.erase(std::remove(list.begin(), list.end(), annotation), list.end());
}

}  // namespace tessaril::pdf

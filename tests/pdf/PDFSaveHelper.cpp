// A separate process that saves one highlight into a PDF the way the save queue does, so a test can kill it
// part-way: tessaril_pdf_save_helper <file.pdf> <phrase of the first page>.


#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "tests/pdf/PDFFixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace tessaril::pdf;
    const QString path = QString::fromLocal8Bit(argv[1]);
    auto document = PDFMarkupDocument::load(path);
    if (!document) return 3;
    const auto selection = test::select(*document, 0, QString::fromLocal8Bit(argv[2]));
    if (selection.empty()) return 4;
    const auto geometry = PDFMarkupAnnotationFactory::lineRects(selection[0].ranges[0], document->text(0), PDFMarkupTool::highlight,
                                                                PDFUnderlineStyle::straight);
    if (!geometry) return 5;
    PDFMarkupMutation change;
    change.bounds = geometry->bounds;
    change.rects = geometry->lineRects;
    change.name = PDFMarkupAnnotationFactory::freshMarkupName();
    return rewritePDFWithChanges(path, {change}) ? 0 : 1;
}

// Run by hand: tessaril_pdf_reader_bench [folder]. Prints, for each case, our time, the tool's time and the ratio.
//  1. First page painted of a 500-page PDF (open, lay out, render the visible page) against
//     `pdftoppm -f 1 -l 1` at the same resolution: target within 1.5×.
//  2. One mark saved in a 50 MB PDF (replay, write, check, rename) against `qpdf in.pdf out.pdf`: within 1.3×.

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

using namespace tessaril;

namespace {

double seconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

// Pages of text; with `pictureSide`, each page also carries a noisy picture so the file grows to size.
QString writeFixture(const std::filesystem::path& file, int pages, int pictureSide) {
    const QString path = QString::fromStdString(file.string());
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QImage noise(pictureSide, pictureSide, QImage::Format_RGB32);
    for (int p = 0; p < pages; ++p) {
        if (p > 0) writer.newPage();
        for (int i = 0; i < 20; ++i) painter.drawText(QPointF(72, 100 + i * 24), QString("Page %1 line %2 of the benchmark text").arg(p).arg(i));
        if (pictureSide > 0) {
            for (int y = 0; y < pictureSide; ++y)
                for (int x = 0; x < pictureSide; ++x) noise.setPixel(x, y, QRandomGenerator::global()->generate());
            painter.drawImage(QRectF(72, 600, 200, 200), noise);
        }
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "tessaril-pdf-bench";
    std::filesystem::create_directories(folder);

    // 1. First page.
    const QString big = writeFixture(folder / "pages500.pdf", 500, 0);
    const double scale = 1.5;
    // The window is already on screen when a document is opened in it.
    ui::PDFDocumentView view;
    view.resize(1000, 1300);
    view.show();
    (void)QTest::qWaitForWindowExposed(&view);
    view.setScaleFactor(scale);
    double ours = seconds([&] {
        view.openFile(big);
        (void)QTest::qWaitFor([&] { return view.visiblePagesRendered(); }, 60000);
    });
    double tool = seconds([&] {
        pdf::test::run("pdftoppm", {"-r", QString::number(72 * scale), "-f", "1", "-l", "1", "-png", big,
                                    QString::fromStdString((folder / "first").string())});
    });
    std::printf("first page, 500 pages: ours %.3f s, pdftoppm %.3f s, ratio %.2f (target 1.5)\n", ours, tool, ours / tool);

    // 2. One mark in a 50 MB file.
    const QString heavy = writeFixture(folder / "heavy.pdf", 300, 380);
    std::printf("heavy file: %.1f MB\n", std::filesystem::file_size(heavy.toStdString()) / 1e6);
    auto document = pdf::PDFMarkupDocument::load(heavy);
    const auto& text = document->text(0);
    const auto geometry = pdf::PDFMarkupAnnotationFactory::lineRects({0, 4}, text, pdf::PDFMarkupTool::highlight,
                                                                    pdf::PDFUnderlineStyle::straight);
    pdf::PDFMarkupMutation mark;
    mark.bounds = geometry->bounds;
    mark.rects = geometry->lineRects;
    mark.name = pdf::PDFMarkupAnnotationFactory::freshMarkupName();
    ours = seconds([&] { pdf::rewritePDFWithChanges(heavy, {mark}); });
    tool = seconds([&] { pdf::test::run("qpdf", {heavy, QString::fromStdString((folder / "copy.pdf").string())}); });
    std::printf("one mark, heavy file: ours %.3f s, qpdf %.3f s, ratio %.2f (target 1.3)\n", ours, tool, ours / tool);
    return 0;
}

// Usage: tessaril_extraction_bench [pdf-pages] [ocr-pages] [soffice-runs]
// Prints one line per figure. Needs pdftotext (poppler-utils), Tesseract's eng/chi_sim/chi_tra data and soffice.

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "extraction/OfficeConverter.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "platform/Process.hpp"
#include "platform/Uuid.hpp"

using namespace tessaril;
using Clock = std::chrono::steady_clock;

namespace {

// Measures three stages in turn on inputs it generates in a temporary folder with a random name:
// the PDF route beside pdftotext, page recognition per language set, and soffice conversion with
// fresh and reused profiles. The helpers supply the test PDF, the page bitmap and the elapsed
// time, while main runs the stages and prints after each. Work that happens only once, such as
// loading models or creating the reused profile, is done before the clock starts.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// At 72 dpi one painter unit is one point, so the last baseline, 50 + 44 x 16 = 754, still fits on
// an A4 page. The painter is destroyed before the writer, which completes the file by the time the
// function returns.
void writeTextPdf(const std::filesystem::path& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font("DejaVu Sans");
    font.setPointSize(10);
    painter.setFont(font);
    for (int p = 0; p < pages; ++p) {
        // The writer already starts on a first page, so a new one is needed only from the second
        // on.
        if (p) writer.newPage();
        // The last number varies the text: 7919 and 10007 are both prime, so it does not repeat
        // within 10,007 lines, about 222 pages. The first lines get 0, 7919 and 5831.
        for (int line = 0; line < 45; ++line)
            painter.drawText(50, 50 + line * 16,
                             QString("Page %1 line %2: the quarterly figures show steady growth in every region %3.")
                                 .arg(p + 1).arg(line + 1).arg((p * 45 + line) * 7919 % 10007));
    }
}

extraction::Bitmap scannedPage(bool chinese) {
    QImage image(2000, 2600, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(34);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int line = 0; line < 40; ++line) {
        const QString text = chinese ? QString::fromUtf8("第%1行：本季度各地区的销售额稳定增长，預算會議定於週五舉行。").arg(line + 1)
                                     : QString("Line %1: the quarterly figures show steady growth in every region.").arg(line + 1);
        painter.drawText(120, 120 + line * 60, text);
    }
    painter.end();
    extraction::Bitmap bitmap{image.width(), image.height(), {}};
    // Copied row by row because QImage may pad scan lines to a multiple of four bytes while the
    // bitmap is packed. At this width a row is 6000 bytes and has no padding, but another width
    // could.
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        bitmap.rgb.insert(bitmap.rgb.end(), row, row + image.width() * 3);
    }
    return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    // atoi gives 0 for text that is not a number, and a count of 0 skips the recognition or
    // soffice stage.
    const int pdfPages = argc > 1 ? std::atoi(argv[1]) : 200;
    const int ocrPages = argc > 2 ? std::atoi(argv[2]) : 2;
    const int sofficeRuns = argc > 3 ? std::atoi(argv[3]) : 2;
    const auto folder = std::filesystem::temp_directory_path() / ("tessaril-extraction-bench-" + platform::randomUUID());
    std::filesystem::create_directories(folder);

    // 1. Text PDF: the whole route (hash, text and geometry per page, scoring, acceptance) against pdftotext.
    const auto pdf = folder / "text.pdf";
    writeTextPdf(pdf, pdfPages);
    VaultItem item;
    item.id = "bench";
    // The best of five runs each, alternating, so that a busy machine hurts both sides alike.
    platform::ProcessOptions quiet;
    // pdftotext writes to standard output because of the "-" argument; capturing it provides the
    // byte count printed below.
    quiet.captureOutput = true;
    // Starting values larger than any real round, so the first round replaces them.
    double ours = 1e9, theirs = 1e9;
    extraction::DocumentParseOutput output;
    platform::ProcessResult reference;
    auto start = Clock::now();
    for (int round = 0; round < 5; ++round) {
        start = Clock::now();
        output = extraction::PDFKitDocumentParser::runPdfRoute(item, pdf, "pdfkit_vision", "2.0.0", {});
        ours = std::min(ours, seconds(start));
        start = Clock::now();
        reference = platform::runProcess({"pdftotext", pdf.string(), "-"}, quiet);
        // This time includes starting the pdftotext process, whereas the route runs inside this
        // one.
        theirs = std::min(theirs, seconds(start));
    }
    // A ratio above 1 means the route is faster. With 200 pages, 2 s for the route and 1 s for
    // pdftotext print 100 and 200 pages/s and a ratio of 0.50.
    std::printf("text PDF, %d pages: route %.2f pages/s, pdftotext %.2f pages/s, ratio %.2f (characters %lld vs %zu bytes)\n",
                pdfPages, pdfPages / ours, pdfPages / theirs, theirs / ours,
                static_cast<long long>(output.document.characterCount), reference.standardOutput.size());

    // 2. Text recognition of a dense 2000 × 2600 page.
    for (const char* languages : {"eng", "chi_sim+chi_tra+eng"}) {
        // Leaves before the division by ocrPages below.
        if (ocrPages <= 0) break;
        ::setenv("TESSARIL_OCR_LANGUAGES", languages, 1);
        const auto page = scannedPage(std::string(languages) != "eng");
        extraction::recognizeTextObservations(page);  // loads the models
        start = Clock::now();
        for (int i = 0; i < ocrPages; ++i) extraction::recognizeTextObservations(page);
        // The projection is linear: 2.5 s per page prints 250 s for 100 pages, and 9 s per page
        // would reach the 900 s limit.
        const double perPage = seconds(start) / ocrPages;
        std::printf("recognition %-20s %.2f s per page; 100 pages ~ %.0f s (parse step limit 900 s)\n", languages,
                    perPage, perPage * 100);
    }

    // 3. soffice: a fresh profile per run (as the app does) against one profile reused.
    const auto fodt = folder / "doc.fodt";
    // Flat ODF is a single XML file, so the input can be written as plain text without building a
    // zip package.
    std::FILE* f = std::fopen(fodt.c_str(), "w");
    std::fputs("<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
               "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\" "
               "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
               "<text:p>Benchmark paragraph.</text:p></office:text></office:body></office:document>", f);
    std::fclose(f);
    const auto soffice = extraction::locateSofficeExecutable();
    // Also keeps the averages below from dividing by zero.
    if (sofficeRuns <= 0) return 0;
    if (!soffice) {
        std::printf("soffice: not installed\n");
        return 0;
    }
    start = Clock::now();
    for (int i = 0; i < sofficeRuns; ++i)
        extraction::convertWithOffice(*soffice, fodt, "html:XHTML Writer File:UTF8", "html", "Tessaril-Bench-", false, {});
    const double cold = seconds(start) / sofficeRuns;
    const auto profile = folder / "profile";
    // UserInstallation points soffice at the same profile directory on each call, so later calls
    // find the one the first call created. Output goes to a folder of its own, where repeated runs
    // write the same file name.
    auto reuse = [&] {
        platform::ProcessOptions options;
        options.captureOutput = false;
        platform::runProcess({soffice->string(), "-env:UserInstallation=" + extraction::fileURLString(profile, true),
                              "--headless", "--convert-to", "html:XHTML Writer File:UTF8", "--outdir",
                              (folder / "out").string(), fodt.string()},
                             options);
    };
    reuse();  // creates the profile
    start = Clock::now();
    for (int i = 0; i < sofficeRuns; ++i) reuse();
    const double warm = seconds(start) / sofficeRuns;
    std::printf("soffice XHTML conversion: cold profile %.2f s, reused profile %.2f s\n", cold, warm);
    std::filesystem::remove_all(folder);
    return 0;
}

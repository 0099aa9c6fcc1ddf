// Usage: tessaril_scanned_pdf_bench [pages] [thread counts, comma separated]
// A scanned PDF made the way a scanner makes one: a text PDF of Simplified Chinese with some English is
// written, its pages are rendered to pictures by pdftoppm (150 dpi), and the pictures become the pages of a
// PDF without a text layer. The PDF route then parses it with page recognition on each thread count, beside
// one Tesseract instance reading the same rendered pages one after another in this process with the former
// language set (chi_sim+chi_tra+eng), as the route did before. Prints one line per figure.
// Run it on the cores you may use, for example: taskset -c 2-7 tessaril_scanned_pdf_bench 100 2,8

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
#include <sstream>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>

#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/DeviceConditions.hpp"
#include "platform/Process.hpp"
#include "platform/Uuid.hpp"

extern "C" void omp_set_num_threads(int count);

using namespace tessaril;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* const sentences[] = {
    "本季度各地区的销售额稳定增长，编辑器团队完成了三个版本的发布。",
    "项目经理请大家在周五之前把这些文档发送给审阅小组。",
    "这个软件可以打开简体中文的说明书，并且自动保存每一个版本。",
    "会议讨论了开发计划、预算安排和下一阶段的测试工作。",
    "The quarterly report lists every warehouse and its open orders.",
};

void writeTextPdf(const fs::path& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font("Noto Sans CJK SC");
    font.setPointSize(11);
    painter.setFont(font);
    for (int p = 0; p < pages; ++p) {
        if (p) writer.newPage();
        for (int line = 0; line < 30; ++line) {
            const QString text = QString::fromUtf8("%1-%2 ").arg(p + 1).arg(line + 1) +
                                 QString::fromUtf8(sentences[(p * 7 + line) % std::size(sentences)]);
            painter.drawText(50, 60 + line * 24, text);
        }
    }
}

// The pictures pdftoppm made, in page order, drawn as the pages of a PDF without text.
void writeScannedPdf(const fs::path& path, const std::vector<fs::path>& pictures) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(150);
    QPainter painter(&writer);
    for (std::size_t p = 0; p < pictures.size(); ++p) {
        if (p) writer.newPage();
        const QImage image(QString::fromStdString(pictures[p].string()));
        painter.drawImage(QRect(0, 0, writer.width(), writer.height()), image);
    }
}

std::vector<int> threadCounts(const char* argument) {
    std::vector<int> counts;
    std::stringstream list(argument ? argument : "2,8");
    for (std::string item; std::getline(list, item, ',');)
        if (int n = std::atoi(item.c_str()); n > 0) counts.push_back(n);
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const auto counts = threadCounts(argc > 2 ? argv[2] : nullptr);
    const fs::path folder = fs::temp_directory_path() / ("tessaril-scanned-pdf-bench-" + platform::randomUUID());
    fs::create_directories(folder / "pictures");

    writeTextPdf(folder / "text.pdf", pages);
    platform::ProcessOptions quiet;
    quiet.captureOutput = true;
    quiet.timeout = std::chrono::seconds(1800);
    const auto rendered = platform::runProcess(
        {"pdftoppm", "-r", "150", "-png", (folder / "text.pdf").string(), (folder / "pictures" / "page").string()}, quiet);
    if (rendered.exitCode != 0) {
        std::fprintf(stderr, "pdftoppm failed\n");
        return 1;
    }
    std::vector<fs::path> pictures;
    for (const auto& entry : fs::directory_iterator(folder / "pictures")) pictures.push_back(entry.path());
    std::sort(pictures.begin(), pictures.end());
    writeScannedPdf(folder / "scan.pdf", pictures);
    std::printf("scanned PDF: %d pages rendered by pdftoppm at 150 dpi; %d processors available to this process\n",
                pages, extraction::availableProcessorCount());

    // The former way: one Tesseract instance, every page in turn, all three language data at once.
    {
        const auto pdf = extraction::PdfFile::open(folder / "scan.pdf");
        tesseract::TessBaseAPI api;
        if (api.Init(nullptr, "chi_sim+chi_tra+eng", tesseract::OEM_LSTM_ONLY) != 0) return 1;
        if (__builtin_cpu_supports("avx2")) api.SetVariable("dotproduct", "avx2");
        api.SetVariable("debug_file", "/dev/null");
        api.SetPageSegMode(tesseract::PSM_AUTO);
        omp_set_num_threads(1);
        std::size_t characters = 0;
        const auto start = Clock::now();
        for (int i = 0; i < pages; ++i) {
            const auto image = pdf->page(i)->render(extraction::recognitionImageWidth, extraction::recognitionImageHeight);
            api.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
            api.SetSourceResolution(200);
            std::unique_ptr<char[]> text(api.GetUTF8Text());
            if (text) characters += std::strlen(text.get());
            api.Clear();
        }
        const double total = seconds(start);
        std::printf("one Tesseract, page by page (chi_sim+chi_tra+eng): %.1f s, %.2f s per page, %zu bytes of text\n",
                    total, total / pages, characters);
    }

    VaultItem item;
    item.id = "bench";
    const platform::FixedDeviceConditions conditions(64ull << 30);
    for (int threads : counts) {
        extraction::ParseContext context;
        context.deviceConditions = &conditions;
        context.maximumRecognitionWorkers = threads;
        const int used = extraction::recognitionWorkerCount(conditions, extraction::availableProcessorCount(), pages);
        const auto start = Clock::now();
        const auto output = extraction::PDFKitDocumentParser::runPdfRoute(item, folder / "scan.pdf", "pdfkit_vision",
                                                                         "2.0.0", context);
        const double total = seconds(start);
        std::printf("PDF route, %d threads asked (%d used): %.1f s, %.2f s per page, %lld characters, language %s\n",
                    threads, std::min(threads, used), total, total / pages,
                    static_cast<long long>(output.document.characterCount), output.document.languageCode.c_str());
    }
    fs::remove_all(folder);
    return 0;
}

// Starting a PDF reading from a later page (run by hand: ./pdf_reading_start_bench --benchmark_counters_tabular=true),
// over a 300-page document of 40 lines a page:
// - the text of a start at page 150, cut from the text the readability check kept, against reading pages
//   150 to the end from the file again;
// - the readability check reading the whole text from the first page, against looking only for the first page
//   with any text, and against the same check of the unchanged file opened again (answered from the kept checks).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>

#include <poppler-qt6.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/reading/PDFReadabilityCache.hpp"
#include "app/reading/PDFSpeechText.hpp"

namespace {

using namespace tessaril;
namespace fs = std::filesystem;

constexpr int kPages = 300;
constexpr int kLinesPerPage = 40;
constexpr int kStartPage = 150;

const QString& document() {
    static const QString path = [] {
        const fs::path file = fs::temp_directory_path() / ("pdf-reading-start-bench-" + std::to_string(::getpid()) + ".pdf");
        QPdfWriter writer(QString::fromStdString(file.string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 10));
        for (int p = 0; p < kPages; ++p) {
            if (p > 0) writer.newPage();
            for (int l = 0; l < kLinesPerPage; ++l)
                painter.drawText(60, 60 + 17 * l, QString("Page %1, line %2: the quick brown fox jumps over the lazy dog.").arg(p + 1).arg(l + 1));
        }
        return QString::fromStdString(file.string());
    }();
    return path;
}

// What a reading needs of the file from a page on (the start's extraction before, the check's now from 0).
pdf::PDFSpeechSnapshot extractFrom(int first) {
    std::unique_ptr<Poppler::Document> file(Poppler::Document::load(document()));
    std::vector<pdf::PDFPageText> pages;
    for (int i = first; i < file->numPages(); ++i) {
        std::unique_ptr<Poppler::Page> page(file->page(i));
        pages.push_back(page ? pdf::PDFPageText::fromPage(*page) : pdf::PDFPageText());
    }
    return reading::makePDFSpeechSnapshot(pages, first);
}

void startByExtractingAgain(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(extractFrom(kStartPage));
    state.counters["lines"] = static_cast<double>(extractFrom(kStartPage).lines.size());
}

void startByCuttingTheCheckedText(benchmark::State& state) {
    const auto checked = extractFrom(0);
    for (auto _ : state) benchmark::DoNotOptimize(reading::snapshotFromPage(checked, kStartPage));
    state.counters["lines"] = static_cast<double>(reading::snapshotFromPage(checked, kStartPage)->lines.size());
}

void checkReadingTheWholeText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(extractFrom(0));
}

void checkLookingForTheFirstPageWithText(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<Poppler::Document> file(Poppler::Document::load(document()));
        bool readable = false;
        for (int i = 0; i < file->numPages() && !readable; ++i) {
            std::unique_ptr<Poppler::Page> page(file->page(i));
            readable = page && !page->text(QRectF()).trimmed().isEmpty();
        }
        benchmark::DoNotOptimize(readable);
    }
}

void checkAnUnchangedFileAgain(benchmark::State& state) {
    auto& cache = reading::PDFReadabilityCache::shared();
    const std::string path = document().toStdString();
    cache.store(*reading::PDFReadabilityCache::stampOf(path), {extractFrom(0)});
    for (auto _ : state) {
        const auto stamp = reading::PDFReadabilityCache::stampOf(path);
        benchmark::DoNotOptimize(cache.find(*stamp));
    }
}

BENCHMARK(startByExtractingAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(startByCuttingTheCheckedText)->Unit(benchmark::kMillisecond);
BENCHMARK(checkReadingTheWholeText)->Unit(benchmark::kMillisecond);
BENCHMARK(checkLookingForTheFirstPageWithText)->Unit(benchmark::kMillisecond);
BENCHMARK(checkAnUnchangedFileAgain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove(document().toStdString(), ignored);
    return 0;
}

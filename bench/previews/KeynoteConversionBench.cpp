// A Keynote '09 deck through the program's renderer page, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/previews/tessaril_keynote_conversion_bench [slides, default 24] [runs, default 3] [heavy]
//
// The deck has a title, a text shape and a 1024 × 768 JPEG per slide (plain, or noise with "heavy": a deck of
// several megabytes). Each run converts it into an empty cache
// (page load, the deck handed over, a snapshot per four slides, cutting and checking the PDF) and a warm run
// reuses the cached file. Printed: the median and worst cold time, per slide, the PDF's size, and the longest
// stall of the GUI thread during a cold run (the largest gap between ticks of a 5 ms timer), which the viewer
// must keep short since the web page lives on that thread.

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ZipPackage.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"

using tessaril::ui::previews::KeynotePDFConverter;

namespace {

// A photograph-like picture (noise) when `heavy`, which makes a deck of several megabytes.
std::string jpeg(int index, bool heavy) {
    QImage image(1024, 768, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((index * 47) % 360, 160, 220));
    if (heavy) {
        std::uint32_t state = 2166136261u + std::uint32_t(index);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                line[x] = qRgb(state >> 24, (state >> 16) & 255, (state >> 8) & 255);
            }
        }
    }
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.setFont(QFont("DejaVu Sans", 160));
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(index + 1));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes.toStdString();
}

std::string box(int x, int y, int w, int h) {
    return "<sf:geometry><sf:size sfa:w=\"" + std::to_string(w) + "\" sfa:h=\"" + std::to_string(h) + "\"/><sf:position sfa:x=\"" +
           std::to_string(x) + "\" sfa:y=\"" + std::to_string(y) + "\"/></sf:geometry>";
}

bool writeDeck(const std::filesystem::path& path, int slides, bool heavy) {
    std::string list;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < slides; ++i) {
        const std::string name = "picture-" + std::to_string(i) + ".jpg";
        entries.emplace_back(name, jpeg(i, heavy));
        list += "<key:slide><key:title-placeholder>" + box(60, 30, 904, 110) +
                "<sf:text><sf:text-body><sf:p>Slide " + std::to_string(i + 1) +
                " title</sf:p></sf:text-body></sf:text></key:title-placeholder><key:page><sf:layers><sf:layer><sf:drawables>"
                "<sf:shape>" + box(60, 160, 420, 500) +
                "<sf:text><sf:text-body><sf:p>First point of the slide</sf:p><sf:p>Second point, a little longer than the first"
                "</sf:p><sf:p>第三点</sf:p></sf:text-body></sf:text></sf:shape><sf:media>" + box(520, 160, 440, 330) +
                "<sf:content><sf:image-media><sf:filtered-image><sf:unfiltered><sf:data sf:path=\"" + name +
                "\"/></sf:unfiltered></sf:filtered-image></sf:image-media></sf:content></sf:media>"
                "</sf:drawables></sf:layer></sf:layers></key:page></key:slide>";
    }
    entries.emplace_back("index.apxl",
                         "<?xml version=\"1.0\"?><key:presentation xmlns:key=\"http://developer.apple.com/namespaces/keynote2\" "
                         "xmlns:sf=\"http://developer.apple.com/namespaces/sf\" xmlns:sfa=\"http://developer.apple.com/namespaces/sfa\">"
                         "<key:size sfa:w=\"1024\" sfa:h=\"768\"/><key:slide-list>" + list + "</key:slide-list></key:presentation>");
    return tessaril::test::writeZip(path, entries);
}

struct Run {
    double milliseconds = 0;
    double longestStall = 0;
    double stallAt = 0;  // ms after the start, when the longest stall ended
    std::optional<std::filesystem::path> pdf;
};

Run convert(const std::filesystem::path& deck) {
    Run run;
    bool done = false;
    QElapsedTimer clock, tick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (tick.nsecsElapsed() / 1e6 > run.longestStall) {
            run.longestStall = tick.nsecsElapsed() / 1e6;
            run.stallAt = clock.nsecsElapsed() / 1e6;
        }
        tick.restart();
    });
    clock.start();
    tick.start();
    ticker.start();
    KeynotePDFConverter::pdfURL(deck, {}, [&](std::optional<std::filesystem::path> pdf, std::exception_ptr) {
        run.pdf = pdf;
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    run.milliseconds = clock.nsecsElapsed() / 1e6;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int slides = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto root = std::filesystem::temp_directory_path() / ("tessaril-keynote-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    const auto deck = root / "deck.key";
    const bool heavy = argc > 3 && std::string(argv[3]) == "heavy";
    if (!writeDeck(deck, slides, heavy)) return std::fprintf(stderr, "could not write the deck\n"), 1;
    std::vector<double> times, stalls, stallTimes;
    std::uintmax_t size = 0;
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove_all(KeynotePDFConverter::cacheFolder());
        const Run run = convert(deck);
        if (!run.pdf) return std::fprintf(stderr, "the conversion failed\n"), 1;
        times.push_back(run.milliseconds);
        stalls.push_back(run.longestStall);
        stallTimes.push_back(run.stallAt);
        size = std::filesystem::file_size(*run.pdf);
    }
    const Run warm = convert(deck);
    std::sort(times.begin(), times.end());
    std::printf("deck: %d slides, %.1f MB\n", slides, std::filesystem::file_size(deck) / 1e6);
    std::printf("cold: median %.0f ms, worst %.0f ms, %.1f ms per slide; PDF %.1f MB\n", times[times.size() / 2], times.back(),
                times[times.size() / 2] / slides, size / 1e6);
    const auto worst = std::max_element(stalls.begin(), stalls.end()) - stalls.begin();
    std::printf("longest GUI-thread stall in a cold run: %.1f ms, ending %.0f ms into the run (worst of %d runs)\n", stalls[worst],
                stallTimes[worst], runs);
    std::printf("stall per run (the first includes the web engine's start):");
    for (std::size_t i = 0; i < stalls.size(); ++i) std::printf(" %.1f ms at %.0f ms;", stalls[i], stallTimes[i]);
    std::printf("\n");
    std::printf("warm (cached): %.1f ms\n", warm.milliseconds);
    std::filesystem::remove_all(root);
    return 0;
}

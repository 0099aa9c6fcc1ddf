// Run by hand: tessaril_pdf_open_bench [folder]. Opens a generated 300-page PDF (text on every page, four
// marks per page) in a shown PDF view and prints, for the read on a worker and for the read on the main
// thread: the time from asking to open until the first page is painted, and the main thread's longest stall
// meanwhile, measured by a 1 ms timer that records the gaps between its ticks. Target: first page within
// 1 s, longest stall of the worker read under 50 ms.

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "pdf/PDFMarkupPersistence.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

using namespace tessaril;

namespace {

QString writeFixture(const std::filesystem::path& file, int pages) {
    const QString path = QString::fromStdString(file.string());
    {
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(72);
        QPainter painter(&writer);
        for (int p = 0; p < pages; ++p) {
            if (p > 0) writer.newPage();
            for (int i = 0; i < 30; ++i)
                painter.drawText(QPointF(72, 90 + i * 22), QString("Page %1 line %2 of the text the reader opens").arg(p).arg(i));
        }
    }
    std::vector<pdf::PDFMarkupMutation> marks;
    for (int p = 0; p < pages; ++p) {
        for (int i = 0; i < 4; ++i) {
            pdf::PDFMarkupMutation mark;
            mark.pageIndex = p;
            mark.bounds = QRectF(72, 700 - i * 44, 200, 14);
            mark.rects = {mark.bounds};
            mark.name = QString("mark-%1-%2").arg(p).arg(i);
            marks.push_back(mark);
        }
    }
    pdf::rewritePDFWithChanges(path, marks);
    return path;
}

struct Stalls {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    Stalls() {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start() {
        clock.start();
        last = 0;
        longest = 0;
        timer.start();
    }
    double longestMs() const { return longest / 1e6; }
};

// Opens the file in a fresh view and waits for its first page; returns seconds and the longest stall.
std::pair<double, double> openOnce(const QString& file, bool background) {
    ui::PDFDocumentView view;
    view.resize(1000, 1300);
    view.show();
    (void)QTest::qWaitForWindowExposed(&view);
    view.setScaleFactor(1.5);
    Stalls stalls;
    QElapsedTimer total;
    // The timer ticks once before the open so the first gap starts at the request.
    stalls.start();
    QTest::qWait(20);
    stalls.start();
    total.start();
    if (background) {
        view.openFileInBackground(file);
    } else {
        view.openFile(file);
    }
    (void)QTest::qWaitFor([&] { return view.pageCount() > 0 && view.visiblePagesRendered(); }, 60000);
    const double seconds = total.nsecsElapsed() / 1e9;
    // The gap still open when the page arrived counts too.
    stalls.longest = std::max(stalls.longest, stalls.clock.nsecsElapsed() - stalls.last);
    stalls.timer.stop();
    QThreadPool::globalInstance()->waitForDone();
    return {seconds, stalls.longestMs()};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "tessaril-pdf-open-bench";
    std::filesystem::create_directories(folder);
    const QString file = writeFixture(folder / "pages300.pdf", 300);
    std::printf("300 pages, %.1f MB\n", std::filesystem::file_size(file.toStdString()) / 1e6);
    openOnce(file, true);  // warms the file cache and the fonts
    for (int run = 0; run < 3; ++run) {
        const auto worker = openOnce(file, true);
        const auto main = openOnce(file, false);
        std::printf("run %d: worker read: first page %.3f s, longest stall %.1f ms | main-thread read: first page %.3f s, "
                    "longest stall %.1f ms\n",
                    run + 1, worker.first, worker.second, main.first, main.second);
    }
    return 0;
}

// Frame times of scrolling a sheet of 512 × 5,000 cells, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/previews/tessaril_spreadsheet_grid_bench [frames, default 600]
//
// The grid viewer (a scroll area that paints only the exposed cells) scrolls down and right by 37 × 11 points
// a frame and repaints synchronously; the reference is a bare QPainter loop filling and labelling the same
// visible cells into a picture of the viewport's size. p50, p95 and p99 are printed for both, measured in
// alternating blocks so that a busy machine weighs on both alike. Target: p95 ≤ 16 ms.

#include <QApplication>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/previews/SpreadsheetGridView.hpp"

using Clock = std::chrono::steady_clock;

namespace {

tessaril::extraction::SpreadsheetSheet bigSheet() {
    tessaril::extraction::SpreadsheetSheet sheet;
    sheet.name = "Bench";
    sheet.rows.resize(5000);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        sheet.rows[r].resize(504);
        for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) sheet.rows[r][c].text = std::to_string(r * 1000 + c);
    }
    return sheet;
}

void report(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[static_cast<std::size_t>(q * double(times.size() - 1))]; };
    std::printf("%-10s p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms\n", name, at(0.50), at(0.95), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    tessaril::ui::previews::SpreadsheetGridContainer grid(bigSheet(), 0);
    grid.resize(1200, 800);
    grid.show();
    QApplication::processEvents();
    auto* canvas = grid.canvas();
    QImage reference(canvas->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> viewer, bare;
    for (int block = 0; block < frames / 50; ++block) {
        for (int i = 0; i < 50; ++i) {
            const int frame = block * 50 + i;
            const auto start = Clock::now();
            canvas->verticalScrollBar()->setValue(frame * 37 % canvas->verticalScrollBar()->maximum());
            canvas->horizontalScrollBar()->setValue(frame * 11 % std::max(1, canvas->horizontalScrollBar()->maximum()));
            canvas->viewport()->repaint();
            viewer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        for (int i = 0; i < 50; ++i) {
            const int frame = block * 50 + i;
            const auto start = Clock::now();
            QPainter painter(&reference);
            painter.fillRect(reference.rect(), Qt::white);
            const int top = frame * 37 % 100'000, left = frame * 11 % 60'000;
            for (int y = -(top % 24); y < reference.height(); y += 24)
                for (int x = -(left % 120); x < reference.width(); x += 120) {
                    painter.setPen(QColor(226, 228, 232));
                    painter.drawRect(x, y, 120, 24);
                    painter.setPen(Qt::black);
                    painter.drawText(QRect(x + 4, y + 2, 112, 20), Qt::AlignRight | Qt::AlignVCenter, QString::number(x * 7 + y));
                }
            painter.end();
            bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    report("grid", viewer);
    report("bare", bare);
    return 0;
}

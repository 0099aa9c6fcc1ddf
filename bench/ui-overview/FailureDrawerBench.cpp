// Frame times of the overview page's failure drawer with 10,000 failures, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/ui-overview/tessaril_failure_drawer_bench [frames, default 300]
//
// Opening (the list handed to the drawer and its first paint), then scrolling: each frame moves the list by
// 120 pixels and repaints it synchronously; p50/p95 against a bare QListView of the same 10,000 rows (their
// item names) scrolled the same way in the same run. The target is a p95 of at most 8 ms.

#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsFailureDrawer.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::pair<double, double> percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.5), at(0.95)};
}

std::vector<double> scrollFrames(QListView& list, int frames) {
    std::vector<double> samples;
    auto* bar = list.verticalScrollBar();
    for (int i = 0; i < frames; ++i) {
        const auto start = Clock::now();
        bar->setValue((bar->value() + 120) % std::max(1, bar->maximum()));
        list.viewport()->repaint();
        samples.push_back(milliseconds(Clock::now() - start));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::vector<tessaril::AnalyticsFailure> failures;
    QStringList names;
    for (int i = 0; i < 10'000; ++i) {
        const auto name = "Quarterly report " + std::to_string(i) + ".pdf";
        failures.push_back({"f" + std::to_string(i), name, "内容提取", "m", 1, i % 2 ? "E90002" : "E70001"});
        names << QString::fromStdString(name);
    }

    tessaril::ui::AnalyticsFailureDrawer drawer;
    drawer.resize(500, 900);
    drawer.show();
    QTest::qWait(50);
    const auto openStart = Clock::now();
    drawer.setFailures(failures);
    drawer.repaint();
    const double open = milliseconds(Clock::now() - openStart);

    QListView bare;
    QStringListModel model(names);
    bare.setModel(&model);
    bare.setUniformItemSizes(false);
    bare.resize(500, 900);
    bare.show();
    QTest::qWait(50);
    const auto bareOpenStart = Clock::now();
    bare.repaint();
    const double bareOpen = milliseconds(Clock::now() - bareOpenStart);

    // The two lists take turns in blocks, so a busy machine weighs on both alike.
    std::vector<double> drawerFrames, bareFrames;
    for (int block = 0; block < 5; ++block) {
        auto d = scrollFrames(drawer.list(), frames / 5);
        drawerFrames.insert(drawerFrames.end(), d.begin(), d.end());
        auto b = scrollFrames(bare, frames / 5);
        bareFrames.insert(bareFrames.end(), b.begin(), b.end());
    }
    const auto [drawerP50, drawerP95] = percentiles(drawerFrames);
    const auto [bareP50, bareP95] = percentiles(bareFrames);
    std::printf("open: drawer %.1f ms, bare list %.1f ms\n", open, bareOpen);
    std::printf("scroll: drawer p50 %.2f ms p95 %.2f ms; bare list p50 %.2f ms p95 %.2f ms (%d frames each)\n",
                drawerP50, drawerP95, bareP50, bareP95, static_cast<int>(drawerFrames.size()));
    std::printf("target p95 <= 8 ms: %s\n", drawerP95 <= 8.0 ? "met" : "missed");
    return 0;
}

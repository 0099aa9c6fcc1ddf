// Frame times of the window chrome, run by hand under a real X server (Xvfb):
//
//   xvfb-run -a -s "-screen 0 2600x1500x24" build/bench/ui/tessaril_window_chrome_bench [frames, default 200]
//
// 1. Resizing the main window around 2560 × 1440 with 12 document tabs, the search tab and the connected
//    shadow: each frame is a resize and a synchronous repaint; p50/p95 against a bare QMainWindow holding a
//    QTabBar of 12 tabs, resized the same way.
// 2. Ctrl+2 after Ctrl+1: the time to show and paint the retained Files page, against a cold rebuild (the
//    page evicted first) in the same run.

#include <QApplication>
#include <QMainWindow>
#include <QTabBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/MainAreaView.hpp"
#include "ui/window/ShortLivedPageCache.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

struct Figures {
    double p50 = 0, p95 = 0, worst = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.5), at(0.95), samples.back()};
}

std::vector<double> resizeFrames(QWidget& window, int frames) {
    std::vector<double> samples;
    for (int frame = 0; frame < frames; ++frame) {
        const QSize size(2560 - (frame % 20) * 8, 1440 - (frame % 10) * 6);
        const auto start = Clock::now();
        window.resize(size);
        QCoreApplication::sendPostedEvents();
        window.repaint();
        QCoreApplication::processEvents();
        samples.push_back(milliseconds(Clock::now() - start));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 200;

    tessaril::test::UiHarness harness({.windowSize = QSize(2560, 1440)});
    auto tabs = std::make_shared<tessaril::test::ScriptedTabs>();
    for (int i = 0; i < 12; ++i)
        tabs->items.push_back(tessaril::test::tabItem("d" + std::to_string(i), "Document " + std::to_string(i) + ".pdf"));
    harness.shell().documentTabRequests = tabs;
    harness.shell().isSearchTabOpen = true;
    harness.shell().documentTabs.modify([](tessaril::DocumentTabSession& session) { session.activeItemID = "d3"; });
    tessaril::test::UiHarness::settle();
    resizeFrames(harness.window(), 20);  // warm up
    const Figures chrome = figures(resizeFrames(harness.window(), frames));

    QMainWindow bare;
    auto* bar = new QTabBar;
    for (int i = 0; i < 12; ++i) bar->addTab(QString("Document %1.pdf").arg(i));
    bare.setMenuWidget(bar);
    bare.setCentralWidget(new QWidget);
    bare.resize(2560, 1440);
    bare.show();
    QTest::qWaitForWindowExposed(&bare);
    resizeFrames(bare, 20);
    const Figures baseline = figures(resizeFrames(bare, frames));
    bare.hide();

    std::printf("resize frame at 2560x1440, %d frames (ms): chrome p50 %.2f p95 %.2f max %.2f | bare QTabBar p50 %.2f p95 %.2f max %.2f\n",
                frames, chrome.p50, chrome.p95, chrome.worst, baseline.p50, baseline.p95, baseline.worst);

    // Retained Files against a cold rebuild.
    harness.shell().documentTabRequests.reset();
    harness.shell().isSearchTabOpen = false;
    harness.resize(QSize(1280, 820));
    auto& main = *harness.view().mainArea();
    std::vector<double> retained, cold;
    for (int round = 0; round < 30; ++round) {
        harness.shell().showPage(tessaril::AppPageID::links);
        tessaril::test::UiHarness::settle();
        if (round % 2 == 1) {  // evicted: the next show builds the page anew
            harness.clock().advance(181s);
            main.pageCache().evictDue();
            tessaril::test::UiHarness::settle();
        }
        const auto start = Clock::now();
        harness.shell().showPage(tessaril::AppPageID::files);
        harness.window().repaint();
        (round % 2 == 1 ? cold : retained).push_back(milliseconds(Clock::now() - start));
    }
    const Figures warm = figures(retained), rebuilt = figures(cold);
    std::printf("Ctrl+2 after Ctrl+1 (ms): retained Files p50 %.2f p95 %.2f | cold rebuild p50 %.2f p95 %.2f\n", warm.p50,
                warm.p95, rebuilt.p50, rebuilt.p95);
    return 0;
}
